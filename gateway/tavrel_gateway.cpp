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
mwSize third_extent(const mwSize* extents, mwSize ndims) { return ndims > 2 ? extents[2] : 1; }

// True when some extent is 0. Such an array has no elements, even when its
// first three extents are positive (4 x 4 x 4 x 0), so nothing may be read.
bool has_no_elements(const mwSize* extents, mwSize ndims) {
    for (mwSize k = 0; k < ndims; ++k)
        if (extents[k] == 0) return true;
    return false;
}

// The ordinal of the first three dimensions, for messages.
const char* const dimension_names[] = {"first", "second", "third"};

// Refuses, through the host's error function (which does not return), a call
// whose counts or argument class the gateway cannot take. Asks only for the
// class, so that no data pointer or extent is requested for a refused class.
// The messages do not name the function: the host reports that beside them.
void check_call(int nlhs, int nrhs, const mxArray* prhs[]) {
    if (nlhs > OUT_END)
        mexErrMsgIdAndTxt("tavrel:tooManyOutputs",
                          "%d outputs were requested; tavrel returns one output, the projected array.", nlhs);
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
}

// Refuses extents the kernel cannot take: one that does not fit FibreStack's
// 32 bits, or a third extent beyond the scratch buffers. An empty array is
// held to the same limits, so that whether a shape is accepted does not depend
// on another extent being 0.
void check_extents(const mwSize* extents, mwSize ndims) {
    const mwSize first_three[] = {extents[0], extents[1], third_extent(extents, ndims)};
    for (int k = 0; k < 3; ++k) {
        if (!fits_fibre_stack(first_three[k]))
            mexErrMsgIdAndTxt("tavrel:extentTooLarge",
                              "the %s extent of the argument is %llu; tavrel accepts up to %d values "
                              "along each of the first two dimensions and up to %d along the third.",
                              dimension_names[k], static_cast<unsigned long long>(first_three[k]),
                              static_cast<int>(largest_extent), static_cast<int>(max_fibre_length));
    }
    if (first_three[2] > static_cast<mwSize>(max_fibre_length))
        mexErrMsgIdAndTxt("tavrel:fibreTooLong",
                          "the third extent of the argument is %lld; tavrel accepts at most %d "
                          "values along the third dimension.",
                          static_cast<long long>(first_three[2]), static_cast<int>(max_fibre_length));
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
TAVREL_MODULE_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // The thread count is part of what the module does to its host: later
    // OpenMP parallel regions started from this thread (by the host or by
    // other modules) see it, so it is set on every call, refused or not,
    // although the kernel itself runs on this thread alone.
    omp_set_num_threads(gateway_thread_count);
    check_call(nlhs, nrhs, prhs);
    const mxArray* a = prhs[IN_A];
    // The data pointer before the extents: Octave holds a range (1:n) or a
    // diagonal matrix without a full array of its values and makes one for
    // mxGetPr; asked for the extents first, it leaks memory on every such
    // call (about 80 bytes in Octave 7).
    double* data = mxGetPr(a);
    const mwSize* extents = mxGetDimensions(a);
    const mwSize ndims = mxGetNumberOfDimensions(a);
    check_extents(extents, ndims);
    if (!has_no_elements(extents, ndims)) {
        const FibreStack stack{data, static_cast<std::int32_t>(extents[0]),
                               static_cast<std::int32_t>(extents[1]),
                               static_cast<std::int32_t>(third_extent(extents, ndims))};
        project_fibre_stack(stack);
    }
    plhs[OUT_B] = const_cast<mxArray*>(a);
}
