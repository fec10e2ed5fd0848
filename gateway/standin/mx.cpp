// The stand-in host's array library: arrays, the queries on them, and the
// record of every host call a gateway makes.
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "matrix.h"
#include "standin.h"

struct mxArray_tag {
    mxClassID class_id;
    mxComplexity complexity;
    bool sparse;
    std::vector<std::size_t> dims_730;
    std::vector<int> dims_700;    // the same extents cut to 32 bits, as a 32-bit host would report them
    std::vector<double> storage;  // the elements, then guard_count guard values
    std::size_t count;            // the elements alone
};

namespace {

// Guard values after every array's elements, so that a write past the end
// shows even where no sanitizer watches; their bits are a NaN no projection
// writes.
constexpr std::size_t guard_count = 8;
constexpr std::uint64_t guard_bits = 0x7ff8dead0000beefULL;

double guard_value() {
    double v;
    std::memcpy(&v, &guard_bits, sizeof v);
    return v;
}

struct HostCall {
    const char* name;
    const mxArray* array;  // the array queried; null for the error function
    int threads;
};

std::vector<HostCall> record;
std::string error_id;
std::string error_message;

void record_call(const char* name, const mxArray* array) {
    record.push_back({name, array, omp_get_max_threads()});
}

// The host's name of each class, indexed by mxClassID.
const char* const class_names[] = {
    "unknown", "cell",  "struct", "logical", "char",   "void",  "double", "single",          "int8",
    "uint8",   "int16", "uint16", "int32",   "uint32", "int64", "uint64", "function_handle",
};

}  // namespace

extern "C" {

bool mxIsDouble(const mxArray* a) {
    record_call("mxIsDouble", a);
    return a->class_id == mxDOUBLE_CLASS;
}

bool mxIsComplex(const mxArray* a) {
    record_call("mxIsComplex", a);
    return a->complexity == mxCOMPLEX;
}

bool mxIsSparse(const mxArray* a) {
    record_call("mxIsSparse", a);
    return a->sparse;
}

const char* mxGetClassName(const mxArray* a) {
    record_call("mxGetClassName", a);
    return class_names[a->class_id];
}

double* mxGetPr(const mxArray* a) {
    record_call("mxGetPr", a);
    return a->storage.empty() ? nullptr : const_cast<double*>(a->storage.data());
}

const int* mxGetDimensions_700(const mxArray* a) {
    record_call("mxGetDimensions_700", a);
    return a->dims_700.data();
}

int mxGetNumberOfDimensions_700(const mxArray* a) {
    record_call("mxGetNumberOfDimensions_700", a);
    return static_cast<int>(a->dims_700.size());
}

const std::size_t* mxGetDimensions_730(const mxArray* a) {
    record_call("mxGetDimensions_730", a);
    return a->dims_730.data();
}

std::size_t mxGetNumberOfDimensions_730(const mxArray* a) {
    record_call("mxGetNumberOfDimensions_730", a);
    return a->dims_730.size();
}

mxArray* standin_create_array(mxClassID class_id, mxComplexity complexity, bool sparse, int ndims,
                              const std::int64_t* dims, bool allocate) {
    auto* a = new mxArray{class_id, complexity, sparse, {}, {}, {}, 0};
    std::size_t count = 1;
    for (int k = 0; k < ndims; ++k) {
        a->dims_730.push_back(static_cast<std::size_t>(dims[k]));
        a->dims_700.push_back(static_cast<int>(dims[k]));
        count *= static_cast<std::size_t>(dims[k]);
    }
    if (allocate) {
        a->count = count;
        a->storage.assign(count, 0.0);
        a->storage.insert(a->storage.end(), guard_count, guard_value());
    }
    return a;
}

void standin_destroy_array(mxArray* a) { delete a; }

double* standin_storage(mxArray* a) { return a->storage.empty() ? nullptr : a->storage.data(); }

bool standin_guards_intact(const mxArray* a) {
    for (std::size_t k = a->count; k < a->storage.size(); ++k)
        if (std::memcmp(&a->storage[k], &guard_bits, sizeof guard_bits) != 0) return false;
    return true;
}

void standin_clear_record() {
    record.clear();
    error_id.clear();
    error_message.clear();
}

int standin_record_size() { return static_cast<int>(record.size()); }

const char* standin_record_name(int k) { return record[static_cast<std::size_t>(k)].name; }

const mxArray* standin_record_array(int k) { return record[static_cast<std::size_t>(k)].array; }

int standin_record_threads(int k) { return record[static_cast<std::size_t>(k)].threads; }

const char* standin_error_id() { return error_id.c_str(); }

const char* standin_error_message() { return error_message.c_str(); }

void standin_record_error(const char* id, const char* message) {
    record_call("mexErrMsgIdAndTxt", nullptr);
    error_id = id;
    error_message = message;
}

}  // extern "C"
