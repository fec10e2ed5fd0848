// The stand-in host's array library (libmx): the part of the host's array
// interface that tavrel's gateway uses, written for tests of the gateway where
// no real host is available. It mirrors the host's names and its two
// dimension modes:
//   - with MX_COMPAT_32 defined, mwSize is a 32-bit int and the dimension
//     queries map to their 32-bit entry points (mxGetDimensions_700);
//   - without it, mwSize is size_t and they map to the 64-bit entry points
//     (mxGetDimensions_730).
// Both entry points are always exported, so one library serves gateways built
// in either mode. The test-side functions are declared in standin.h.
#ifndef TAVREL_STANDIN_MATRIX_H
#define TAVREL_STANDIN_MATRIX_H

#include <cstddef>

// Built as a shared library (libmx.dll on Windows, libmx.so elsewhere) the
// library exports these entry points, although the project builds with
// hidden visibility; otherwise they are plain functions of a static library.
#if defined(TAVREL_STANDIN_SHARED) && defined(_WIN32)
#  if defined(TAVREL_STANDIN_BUILDING_MX)
#    define TAVREL_MX_API __declspec(dllexport)
#  else
#    define TAVREL_MX_API __declspec(dllimport)
#  endif
#elif defined(TAVREL_STANDIN_SHARED)
#  define TAVREL_MX_API __attribute__((visibility("default")))
#else
#  define TAVREL_MX_API
#endif

#if defined(MX_COMPAT_32)
typedef int mwSize;
typedef int mwIndex;
#  define mxGetDimensions mxGetDimensions_700
#  define mxGetNumberOfDimensions mxGetNumberOfDimensions_700
#else
typedef std::size_t mwSize;
typedef std::size_t mwIndex;
#  define mxGetDimensions mxGetDimensions_730
#  define mxGetNumberOfDimensions mxGetNumberOfDimensions_730
#endif

typedef struct mxArray_tag mxArray;

typedef enum {
    mxUNKNOWN_CLASS,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

typedef enum { mxREAL, mxCOMPLEX } mxComplexity;

extern "C" {

TAVREL_MX_API bool mxIsDouble(const mxArray* a);
TAVREL_MX_API bool mxIsComplex(const mxArray* a);
TAVREL_MX_API bool mxIsSparse(const mxArray* a);
TAVREL_MX_API const char* mxGetClassName(const mxArray* a);

// The real data, column-major.
TAVREL_MX_API double* mxGetPr(const mxArray* a);

// The extents as 32-bit ints (the host's compatibility form) and their count.
TAVREL_MX_API const int* mxGetDimensions_700(const mxArray* a);
TAVREL_MX_API int mxGetNumberOfDimensions_700(const mxArray* a);

// The extents as size_t and their count.
TAVREL_MX_API const std::size_t* mxGetDimensions_730(const mxArray* a);
TAVREL_MX_API std::size_t mxGetNumberOfDimensions_730(const mxArray* a);

}  // extern "C"

#endif  // TAVREL_STANDIN_MATRIX_H
