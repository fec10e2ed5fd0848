// What every test of the gateway through the stand-in host shares, whether it
// links the gateway in (the stand-in tests) or loads the module file as a host
// does (the loader tests): arrays owned by a test, the call as a host makes
// it, and the tables of calls with known outcomes. The row names are the same
// as in the Octave tests (gateway/test/*_test.m).
#ifndef TAVREL_GATEWAY_TEST_GATEWAY_CASES_H
#define TAVREL_GATEWAY_TEST_GATEWAY_CASES_H

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "matrix.h"
#include "standin.h"
#include "test_bits.h"

namespace gateway_test {

using MexFunction = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A value no projection writes (it stores only positive values or +0.0), so a
// refused call that touched the storage shows.
constexpr double untouched = -7.25;

// Stands in for a result slot's prior content, to see whether it was set.
inline mxArray* const unset_slot = reinterpret_cast<mxArray*>(static_cast<std::uintptr_t>(0x5e5e));

// The thread count the gateway sets on every call, and the one each test call
// starts from, so that the record shows when it was set.
constexpr int gateway_threads = 16;
constexpr int threads_before_call = 3;

inline std::size_t element_count(const std::vector<std::int64_t>& dims) {
    std::size_t n = 1;
    for (std::int64_t d : dims) n *= static_cast<std::size_t>(d);
    return n;
}

// Distinct values in [-1, 2), ties and signs included, from a fixed sequence.
inline std::vector<double> sample_values(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<double>((k * 37) % 24) / 8.0 - 1.0;
    return v;
}

// The values the kernel gives for the stack d0 x d1 x d2 at the front of `v`.
inline std::vector<double> kernel_result(std::vector<double> v, std::int32_t d0, std::int32_t d1,
                                         std::int32_t d2) {
    project_fibre_stack(v.data(), d0, d1, d2);
    return v;
}

// A stand-in array owned by a test. Its values and guards are read and
// written without going through the recorded queries.
class Array {
public:
    Array(mxClassID class_id, const std::vector<std::int64_t>& dims, mxComplexity complexity = mxREAL,
          bool sparse = false, bool allocate = true)
        : handle(standin_create_array(class_id, complexity, sparse, static_cast<int>(dims.size()),
                                      dims.data(), allocate)),
          count_(allocate ? element_count(dims) : 0) {}
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    ~Array() { standin_destroy_array(handle); }

    std::vector<double> values() const {
        const double* p = standin_storage(handle);
        return p ? std::vector<double>(p, p + count_) : std::vector<double>{};
    }
    void fill(const std::vector<double>& v) {
        ASSERT_EQ(v.size(), count_);
        if (count_ != 0) std::memcpy(standin_storage(handle), v.data(), count_ * sizeof(double));
    }
    bool guards_intact() const { return standin_guards_intact(handle); }

    mxArray* const handle;

private:
    const std::size_t count_;
};

inline bool recorded(const char* name) {
    for (int k = 0; k < standin_record_size(); ++k)
        if (std::strcmp(standin_record_name(k), name) == 0) return true;
    return false;
}

// Calls a gateway as the host does, from a known thread setting and with a
// fresh record; true when the call returned, false when it raised an error
// (the stand-in's error function throws, and the exception unwinds through
// the gateway, across a module boundary where there is one).
inline bool call_through(MexFunction gateway, int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    omp_set_num_threads(threads_before_call);
    standin_clear_record();
    try {
        gateway(nlhs, plhs, nrhs, prhs);
        return true;
    } catch (...) {
        return false;
    }
}

// Names the rows of a table of cases in test names and failure reports.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& row) {
    return row.param.name;
}

// Accepted calls with known results: the argument comes back projected in
// its own storage, to the bit.
struct ResultCase {
    const char* name;
    std::vector<std::int64_t> dims;
    std::vector<double> input;
    std::vector<double> expected;
};

inline void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

// Runs a result case through a gateway: the argument itself in the first
// slot, its storage projected to the bit, nothing written past its end.
inline void expect_result(MexFunction gateway, const ResultCase& c) {
    Array a(mxDOUBLE_CLASS, c.dims);
    a.fill(c.input);
    mxArray* plhs[1] = {unset_slot};
    const mxArray* prhs[1] = {a.handle};

    ASSERT_TRUE(call_through(gateway, 1, plhs, 1, prhs))
        << standin_error_id() << ": " << standin_error_message();

    EXPECT_EQ(plhs[0], a.handle);
    EXPECT_TRUE(same_bits(a.values(), c.expected));
    EXPECT_TRUE(a.guards_intact());
}

inline std::vector<ResultCase> result_cases() {
    return {
        {"descending_tie", {1, 1, 4}, {4.0, 3.0, 2.0, 1.0}, {1.0, 0.0, 0.0, 0.0}},
        {"nan_sorted_below", {1, 1, 4}, {2.0, nan, 1.0, 0.0}, {1.0, 0.0, 0.0, 0.0}},
        {"nan_summed", {1, 1, 3}, {1.0, nan, 0.5}, {0.0, 0.0, 0.0}},
        {"plus_infinity", {1, 1, 3}, {inf, 1.0, 2.0}, {0.0, 0.0, 0.0}},
        {"single_huge_value", {1, 1, 1}, {1e17}, {0.0}},
        {"fibres_interleaved", {2, 1, 3}, {10.0, -1.0, 0.0, -2.0, 0.0, -3.0}, {1.0, 1.0, 0.0, 0.0, 0.0, 0.0}},
        {"two_dimensional", {2, 2}, {0.5, -3.0, 7.0, 1e17}, {1.0, 1.0, 1.0, 0.0}},
        {"four_dimensional", {1, 1, 2, 2}, {10.0, 0.0, 5.0, 5.0}, {1.0, 0.0, 5.0, 5.0}},
        // Arrays without elements come back unchanged, whatever their first
        // three extents: nothing is read or written, not even past the end.
        {"empty_no_rows", {0, 3, 2}, {}, {}},
        {"empty_no_columns", {3, 0, 2}, {}, {}},
        {"empty_fibres", {2, 2, 0}, {}, {}},
        {"empty_4d_1x1x1x0", {1, 1, 1, 0}, {}, {}},
        {"empty_4d_4x4x4x0", {4, 4, 4, 0}, {}, {}},
        {"empty_4d_40x40x40x0", {40, 40, 40, 0}, {}, {}},
        {"empty_5d_2x3x4x0x5", {2, 3, 4, 0, 5}, {}, {}},
        {"empty_5d_2x2x2x2x0", {2, 2, 2, 2, 0}, {}, {}},
    };
}

// Refused calls: the identifier, a phrase the message must contain, and
// whether the gateway got as far as asking for the data pointer and extents
// (a refused count or class never does). Either way the storage, its guards
// and the result slot stay untouched.
struct RefusalCase {
    const char* name;
    int nlhs;
    int nrhs;
    mxClassID class_id;
    mxComplexity complexity;
    bool sparse;
    std::vector<std::int64_t> dims;
    bool allocate;
    const char* id;
    const char* message_names;
    bool asks_for_data;
    // A second phrase the message must contain where set: the limits it names.
    const char* message_limits = nullptr;
};

inline void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// Rows laid out by hand, one call a row.
// clang-format off
inline std::vector<RefusalCase> refusal_cases() {
    std::vector<RefusalCase> cases = {
        {"no_argument", 1, 0, mxDOUBLE_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:missingArgument",
         "no argument", false},
        {"two_outputs", 2, 1, mxDOUBLE_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:tooManyOutputs",
         "2 outputs", false},
        {"three_outputs", 3, 1, mxDOUBLE_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:tooManyOutputs",
         "3 outputs", false},
        {"single", 1, 1, mxSINGLE_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:notDouble", "class single", false},
        {"int32", 1, 1, mxINT32_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:notDouble", "class int32", false},
        {"uint8", 1, 1, mxUINT8_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:notDouble", "class uint8", false},
        {"logical", 1, 1, mxLOGICAL_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:notDouble", "class logical",
         false},
        {"char", 1, 1, mxCHAR_CLASS, mxREAL, false, {1, 4}, true, "tavrel:notDouble", "class char", false},
        {"cell", 1, 1, mxCELL_CLASS, mxREAL, false, {1, 2}, true, "tavrel:notDouble", "class cell", false},
        {"struct", 1, 1, mxSTRUCT_CLASS, mxREAL, false, {1, 1}, true, "tavrel:notDouble", "class struct", false},
        {"function_handle", 1, 1, mxFUNCTION_CLASS, mxREAL, false, {1, 1}, true, "tavrel:notDouble",
         "class function_handle", false},
        {"complex", 1, 1, mxDOUBLE_CLASS, mxCOMPLEX, false, {2, 2, 2}, true, "tavrel:complexArgument", "complex",
         false},
        {"sparse", 1, 1, mxDOUBLE_CLASS, mxREAL, true, {3, 3}, true, "tavrel:sparseArgument", "sparse", false},
        {"complex_sparse", 1, 1, mxDOUBLE_CLASS, mxCOMPLEX, true, {3, 3}, true, "tavrel:complexArgument",
         "complex", false},
        {"fibre_of_41", 1, 1, mxDOUBLE_CLASS, mxREAL, false, {1, 1, 41}, true, "tavrel:fibreTooLong", "is 41",
         true},
        {"fibre_of_41_in_4d", 1, 1, mxDOUBLE_CLASS, mxREAL, false, {2, 1, 41, 2}, true, "tavrel:fibreTooLong",
         "is 41", true},
        // An empty array is held to the same limit on its third extent.
        {"empty_fibre_of_41", 1, 1, mxDOUBLE_CLASS, mxREAL, false, {0, 1, 41}, true, "tavrel:fibreTooLong",
         "is 41", true},
    };
#if !defined(MX_COMPAT_32)
    // Only a host with 64-bit extents can report these; the arrays have no storage.
    constexpr std::int64_t beyond_int32 = std::int64_t{1} << 31;
    // Wraps to 1 when cut to 32 bits: the extent a careless conversion would accept.
    constexpr std::int64_t wraps_to_one = (std::int64_t{1} << 32) + 1;
    // Every extent refusal names the limit of each of the three extents.
    constexpr const char* limits =
        "tavrel accepts up to 2147483647 values along each of the first two dimensions and up to 40 along the third";
    const std::vector<RefusalCase> too_large = {
        {"rows_beyond_int32", 1, 1, mxDOUBLE_CLASS, mxREAL, false, {beyond_int32, 1, 1}, false,
         "tavrel:extentTooLarge", "first extent of the argument is 2147483648", true, limits},
        {"columns_beyond_int32", 1, 1, mxDOUBLE_CLASS, mxREAL, false, {1, beyond_int32, 1}, false,
         "tavrel:extentTooLarge", "second extent of the argument is 2147483648", true, limits},
        {"wraps_to_one", 1, 1, mxDOUBLE_CLASS, mxREAL, false, {1, wraps_to_one}, false, "tavrel:extentTooLarge",
         "second extent of the argument is 4294967297", true, limits},
        {"third_beyond_int32", 1, 1, mxDOUBLE_CLASS, mxREAL, false, {1, 1, beyond_int32}, false,
         "tavrel:extentTooLarge", "third extent of the argument is 2147483648", true, limits},
        {"third_wraps_to_one", 1, 1, mxDOUBLE_CLASS, mxREAL, false, {1, 1, wraps_to_one}, false,
         "tavrel:extentTooLarge", "third extent of the argument is 4294967297", true, limits},
    };
    cases.insert(cases.end(), too_large.begin(), too_large.end());
#endif
    return cases;
}
// clang-format on

// Runs a refusal case through a gateway and checks everything a refusal
// promises: its identifier and message, no data pointer asked for before the
// class was checked, and the storage, its guards and the result slot untouched.
inline void expect_refusal(MexFunction gateway, const RefusalCase& c) {
    Array a(c.class_id, c.dims, c.complexity, c.sparse, c.allocate);
    const std::vector<double> before(c.allocate ? element_count(c.dims) : 0, untouched);
    a.fill(before);
    mxArray* plhs[3] = {unset_slot, unset_slot, unset_slot};
    const mxArray* prhs[1] = {a.handle};

    ASSERT_FALSE(call_through(gateway, c.nlhs, plhs, c.nrhs, c.nrhs ? prhs : nullptr));

    EXPECT_STREQ(standin_error_id(), c.id);
    EXPECT_NE(std::string(standin_error_message()).find(c.message_names), std::string::npos)
        << standin_error_message();
    if (c.message_limits) {
        EXPECT_NE(std::string(standin_error_message()).find(c.message_limits), std::string::npos)
            << standin_error_message();
    }
    const std::string message = standin_error_message();
    EXPECT_TRUE(message.find("tavrel accepts") != std::string::npos ||
                message.find("tavrel takes") != std::string::npos ||
                message.find("tavrel returns") != std::string::npos)
        << "the message does not say what is accepted: " << message;
    EXPECT_EQ(recorded("mxGetPr"), c.asks_for_data);
    for (mxArray* slot : plhs) EXPECT_EQ(slot, unset_slot);
    EXPECT_TRUE(same_bits(a.values(), before));
    EXPECT_TRUE(a.guards_intact());
}

}  // namespace gateway_test

#endif  // TAVREL_GATEWAY_TEST_GATEWAY_CASES_H
