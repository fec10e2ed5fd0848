// The test side of the stand-in host: creating arrays, reading their storage
// without going through the recorded queries, and reading the record of the
// host calls a gateway made.
#ifndef TAVREL_STANDIN_STANDIN_H
#define TAVREL_STANDIN_STANDIN_H

#include <cstdint>

#include "matrix.h"

extern "C" {

// Creates an array of the given class, complexity, sparsity and extents. Its
// storage holds one 8-byte slot per element whatever the class, zero-filled,
// so a test can see whether anything wrote to it. With `allocate` false the
// array has no storage at all (its data pointer is null), for extents too
// large to hold.
TAVREL_MX_API mxArray* standin_create_array(mxClassID class_id, mxComplexity complexity, bool sparse,
                                            int ndims, const std::int64_t* dims, bool allocate);
TAVREL_MX_API void standin_destroy_array(mxArray* a);

// The array's storage as doubles (null without storage); not recorded. The
// elements are followed by a few guard values, also for an array with no
// elements, whose data pointer is then not null.
TAVREL_MX_API double* standin_storage(mxArray* a);

// True when nothing has written to the guard values after the elements.
TAVREL_MX_API bool standin_guards_intact(const mxArray* a);

// Forgets every recorded call and error.
TAVREL_MX_API void standin_clear_record();

// The host calls since the last clear, in order: the entry point's name, the
// array it was asked about (null for the error function) and the OpenMP
// thread count (omp_get_max_threads) at the moment of the call.
TAVREL_MX_API int standin_record_size();
TAVREL_MX_API const char* standin_record_name(int k);
TAVREL_MX_API const mxArray* standin_record_array(int k);
TAVREL_MX_API int standin_record_threads(int k);

// The identifier and message of the last reported error ("" when none).
TAVREL_MX_API const char* standin_error_id();
TAVREL_MX_API const char* standin_error_message();

// Called by the error function of libmex: records the call and the error.
TAVREL_MX_API void standin_record_error(const char* id, const char* message);

}  // extern "C"

#endif  // TAVREL_STANDIN_STANDIN_H
