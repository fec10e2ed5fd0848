// The stand-in host's extension interface (libmex): the gateway signature and
// the error function, for tests of tavrel's gateway without a real host.
#ifndef TAVREL_STANDIN_MEX_H
#define TAVREL_STANDIN_MEX_H

#include "matrix.h"

// Built as a shared library (libmex.dll on Windows, libmex.so elsewhere) the
// library exports its entry point; otherwise it is a plain function of a
// static library.
#if defined(TAVREL_STANDIN_SHARED) && defined(_WIN32)
#  if defined(TAVREL_STANDIN_BUILDING_MEX)
#    define TAVREL_MEX_API __declspec(dllexport)
#  else
#    define TAVREL_MEX_API __declspec(dllimport)
#  endif
#elif defined(TAVREL_STANDIN_SHARED)
#  define TAVREL_MEX_API __attribute__((visibility("default")))
#else
#  define TAVREL_MEX_API
#endif

extern "C" {

// The module's one entry point, called once per call from the host; the
// module exports it.
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// Reports an error with identifier `id` and a printf-style message, and ends
// the call: it never returns to the gateway.
TAVREL_MEX_API void mexErrMsgIdAndTxt(const char* id, const char* format, ...);

}  // extern "C"

#endif  // TAVREL_STANDIN_MEX_H
