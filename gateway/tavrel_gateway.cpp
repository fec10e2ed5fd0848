// The MEX gateway of tavrel: B = tavrel(A) projects every fibre of the real
// double array A along its third dimension onto the unit probability simplex,
// in A's own storage, and returns A itself.
//
// The gateway is written against the host's own mex.h and its portable names
// (mwSize, mxGetDimensions, ...), so it builds for MATLAB (in its 32-bit
// dimension mode, where mxGetDimensions is mxGetDimensions_700), for GNU Octave
// and for the stand-in host of the tests. It checks the call, then hands the
// argument to the kernel.
#include <omp.h>

#include <cstdint>
#include <limits>

#include "fibre_projection.h"
#include "mex.h"

namespace {

enum { IN_A, IN_END };
enum { OUT_B, OUT_END };

// The OpenMP runtime's thread count for parallel regions started later from
// the calling thread; set on every call.
constexpr int gateway_thread_count = 16;

// The largest extent FibreStack holds: its extents are 32-bit signed.
constexpr std::int32_t largest_extent = std::numeric_limits<std::int32_t>::max();

// True when an extent fits FibreStack. Where the host's mwSize is itself at
// most 32 bits wide the answer is known at compile time; a template keeps the
// dead comparison from being compiled (and warned about).
template <typename Size>
constexpr bool fits_fibre_stack(Size extent) {
    if constexpr (std::numeric_limits<Size>::max() <= largest_extent) {
        return true;
    } else {
        return extent <= static_cast<Size>(largest_extent);
    }
}

// The extent along the third dimension: 1 for a two-dimensional array, whose
// extent list holds only two entries.
mwSize third_extent(const mwSize* extents, mwSize ndims) {
    return ndims > 2 ? extents[2] : 1;
}

// Refuses, through the host's error function (which does not return), every
// call the kernel cannot take as it stands. Reads no data of the argument.
// The messages do not name the function: the host reports that beside them.
void check_call(int nrhs, const mxArray* prhs[]) {
    if (nrhs <= IN_A)
        mexErrMsgIdAndTxt("tavrel:missingArgument",
                          "no argument was given; tavrel takes one real, full double array.");
    const mxArray* a = prhs[IN_A];
    if (!mxIsDouble(a))
        mexErrMsgIdAndTxt("tavrel:notDouble",
                          "the argument is of class %s; tavrel accepts a real, full double array.",
                          mxGetClassName(a));
    if (mxIsComplex(a))
        mexErrMsgIdAndTxt("tavrel:complexArgument",
                          "the argument is complex; tavrel accepts a real, full double array.");
    if (mxIsSparse(a))
        mexErrMsgIdAndTxt("tavrel:sparseArgument",
                          "the argument is sparse; tavrel accepts a real, full double array.");
    const mwSize* extents = mxGetDimensions(a);
    const mwSize ndims = mxGetNumberOfDimensions(a);
    const mwSize d2 = third_extent(extents, ndims);
    if (!fits_fibre_stack(extents[0]) || !fits_fibre_stack(extents[1]) || !fits_fibre_stack(d2))
        mexErrMsgIdAndTxt("tavrel:extentTooLarge",
                          "an extent of the argument exceeds %d; tavrel accepts extents up to %d "
                          "in the first three dimensions.",
                          static_cast<int>(largest_extent), static_cast<int>(largest_extent));
    if (d2 > static_cast<mwSize>(max_fibre_length))
        mexErrMsgIdAndTxt("tavrel:fibreTooLong",
                          "the third extent of the argument is %lld; tavrel accepts at most %d "
                          "values along the third dimension.",
                          static_cast<long long>(d2), static_cast<int>(max_fibre_length));
}

// The argument as a FibreStack: first its data, then its extents. Assumes
// check_call accepted it; values past the first three dimensions are left out.
FibreStack fibre_stack_of(const mxArray* a) {
    double* data = mxGetPr(a);
    const mwSize* extents = mxGetDimensions(a);
    const mwSize ndims = mxGetNumberOfDimensions(a);
    return {data, static_cast<std::int32_t>(extents[0]), static_cast<std::int32_t>(extents[1]),
            static_cast<std::int32_t>(third_extent(extents, ndims))};
}

}  // namespace

// The module's only export. Everything else is built with hidden visibility,
// and Octave's mex.h declares mexFunction without an export attribute.
#if defined(_WIN32)
#  define TAVREL_MODULE_EXPORT __declspec(dllexport)
#else
#  define TAVREL_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Projects the first argument in place and returns it as the first result,
// also when no result was asked for. Arguments after the first are ignored.
TAVREL_MODULE_EXPORT void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    omp_set_num_threads(gateway_thread_count);
    check_call(nrhs, prhs);
    project_fibre_stack(fibre_stack_of(prhs[IN_A]));
    plhs[OUT_B] = const_cast<mxArray*>(prhs[IN_A]);
}
