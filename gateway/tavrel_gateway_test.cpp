// The gateway against the stand-in host: the order of the host calls, the
// result slot, the shapes it accepts and every call it refuses. Built twice,
// in the host's 32-bit dimension mode (MX_COMPAT_32) and with 64-bit mwSize.
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "mex.h"
#include "standin.h"
#include "test_bits.h"

namespace {

#if defined(MX_COMPAT_32)
constexpr const char* dimensions_query = "mxGetDimensions_700";
constexpr const char* ndims_query = "mxGetNumberOfDimensions_700";
#else
constexpr const char* dimensions_query = "mxGetDimensions_730";
constexpr const char* ndims_query = "mxGetNumberOfDimensions_730";
#endif

// What the gateway sets on every call; the tests start each call from another
// setting so that the record shows when it was set.
constexpr int gateway_threads = 16;
constexpr int threads_before_call = 3;

// A bit pattern no projection writes (projections store only positive values
// or +0.0), to see whether a refused call touched the storage.
constexpr double untouched = -7.25;

std::size_t element_count(const std::vector<std::int64_t>& dims) {
    std::size_t n = 1;
    for (std::int64_t d : dims) n *= static_cast<std::size_t>(d);
    return n;
}

// A stand-in array owned by a test; its values are read and written without
// going through the recorded queries.
class Array {
public:
    Array(mxClassID class_id, std::vector<std::int64_t> dims, mxComplexity complexity = mxREAL,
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

    mxArray* const handle;

private:
    const std::size_t count_;
};

// Distinct values in [-1, 2), ties and signs included, from a fixed sequence.
std::vector<double> sample_values(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<double>((k * 37) % 24) / 8.0 - 1.0;
    return v;
}

// The values the kernel gives for the stack d0 x d1 x d2 at the front of `v`.
std::vector<double> kernel_result(std::vector<double> v, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    project_fibre_stack(v.data(), d0, d1, d2);
    return v;
}

std::vector<std::string> recorded_names() {
    std::vector<std::string> names;
    for (int k = 0; k < standin_record_size(); ++k) names.emplace_back(standin_record_name(k));
    return names;
}

bool recorded(const char* name) {
    for (const std::string& n : recorded_names())
        if (n == name) return true;
    return false;
}

// Calls the gateway as the host would, from a known thread setting and with
// a fresh record; true when the call returned, false when it raised an error.
// Unused result slots keep `sentinel`.
bool call_gateway(int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    omp_set_num_threads(threads_before_call);
    standin_clear_record();
    try {
        mexFunction(nlhs, plhs, nrhs, prhs);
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

mxArray* const sentinel = reinterpret_cast<mxArray*>(static_cast<std::uintptr_t>(0x5e5e));

void expect_threads_set_before_every_host_call() {
    for (int k = 0; k < standin_record_size(); ++k)
        EXPECT_EQ(standin_record_threads(k), gateway_threads) << "at call " << k << ", " << standin_record_name(k);
    EXPECT_EQ(omp_get_max_threads(), gateway_threads);
}

TEST(Gateway, ChecksThenReadsDataThenExtentsThenReturnsTheArgument) {
    Array a(mxDOUBLE_CLASS, {2, 3, 4});
    a.fill(sample_values(24));
    const std::vector<double> want = kernel_result(a.values(), 2, 3, 4);
    mxArray* plhs[1] = {sentinel};
    const mxArray* prhs[1] = {a.handle};

    ASSERT_TRUE(call_gateway(1, plhs, 1, prhs)) << standin_error_message();

    const std::vector<std::string> want_calls = {"mxIsDouble", "mxIsComplex", "mxIsSparse", dimensions_query,
                                                 ndims_query,  "mxGetPr",     dimensions_query, ndims_query};
    EXPECT_EQ(recorded_names(), want_calls);
    for (int k = 0; k < standin_record_size(); ++k) EXPECT_EQ(standin_record_array(k), a.handle);
    expect_threads_set_before_every_host_call();
    EXPECT_EQ(plhs[0], a.handle);
    EXPECT_TRUE(same_bits(a.values(), want));
}

// The argument comes back in the first slot whether or not a result was asked
// for; other slots and arguments after the first are left alone.
struct SlotCase {
    const char* name;
    int nlhs;
    int nrhs;
};

void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }

class GatewaySlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(GatewaySlots, FirstSlotHoldsTheArgumentItself) {
    const SlotCase& c = GetParam();
    Array a(mxDOUBLE_CLASS, {3, 1, 5});
    Array extra1(mxDOUBLE_CLASS, {1, 1, 2});
    Array extra2(mxCHAR_CLASS, {1, 4});
    a.fill(sample_values(15));
    extra1.fill({untouched, untouched});
    const std::vector<double> want = kernel_result(a.values(), 3, 1, 5);
    mxArray* plhs[2] = {sentinel, sentinel};
    const mxArray* prhs[3] = {a.handle, extra1.handle, extra2.handle};

    ASSERT_TRUE(call_gateway(c.nlhs, plhs, c.nrhs, prhs)) << standin_error_message();

    EXPECT_EQ(plhs[0], a.handle);
    EXPECT_EQ(plhs[1], sentinel);
    EXPECT_TRUE(same_bits(a.values(), want));
    EXPECT_TRUE(same_bits(extra1.values(), {untouched, untouched}));
    for (int k = 0; k < standin_record_size(); ++k) EXPECT_EQ(standin_record_array(k), a.handle);
}

INSTANTIATE_TEST_SUITE_P(Table, GatewaySlots,
                         ::testing::Values(SlotCase{"no_result_one_argument", 0, 1},
                                           SlotCase{"one_result_one_argument", 1, 1},
                                           SlotCase{"no_result_extra_arguments", 0, 3},
                                           SlotCase{"two_results_extra_arguments", 2, 3}),
                         case_name<SlotCase>);

// Accepted shapes: the stack the kernel sees, and the values it leaves alone.
struct ShapeCase {
    const char* name;
    std::vector<std::int64_t> dims;
    std::int32_t d0, d1, d2;  // the stack handed to the kernel
};

void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

class GatewayShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(GatewayShapes, ProjectsTheFirstThreeDimensions) {
    const ShapeCase& c = GetParam();
    Array a(mxDOUBLE_CLASS, c.dims);
    a.fill(sample_values(element_count(c.dims)));
    const std::vector<double> want = kernel_result(a.values(), c.d0, c.d1, c.d2);
    mxArray* plhs[1] = {sentinel};
    const mxArray* prhs[1] = {a.handle};

    ASSERT_TRUE(call_gateway(1, plhs, 1, prhs)) << standin_error_message();

    EXPECT_EQ(plhs[0], a.handle);
    EXPECT_TRUE(same_bits(a.values(), want));
}

INSTANTIATE_TEST_SUITE_P(Table, GatewayShapes,
                         ::testing::Values(ShapeCase{"two_dimensional_is_one_deep", {4, 4}, 4, 4, 1},
                                           ShapeCase{"four_dimensional_first_block_only", {2, 2, 3, 2}, 2, 2, 3},
                                           ShapeCase{"five_dimensional_first_block_only", {1, 2, 2, 2, 2}, 1, 2, 2},
                                           ShapeCase{"longest_fibre", {1, 1, 40}, 1, 1, 40},
                                           ShapeCase{"no_rows", {0, 3, 2}, 0, 3, 2},
                                           ShapeCase{"no_columns", {3, 0, 2}, 3, 0, 2},
                                           ShapeCase{"empty_fibres", {2, 2, 0}, 2, 2, 0}),
                         case_name<ShapeCase>);

TEST(Gateway, TwoDimensionalArgumentBecomesAllOnes) {
    Array a(mxDOUBLE_CLASS, {4, 4});
    a.fill(sample_values(16));
    mxArray* plhs[1] = {sentinel};
    const mxArray* prhs[1] = {a.handle};
    ASSERT_TRUE(call_gateway(1, plhs, 1, prhs)) << standin_error_message();
    EXPECT_TRUE(same_bits(a.values(), std::vector<double>(16, 1.0)));
}

// Refused calls: the identifier, a message naming what was wrong, no data
// pointer requested, the storage and the result slot untouched.
struct RefusalCase {
    const char* name;
    int nrhs;
    mxClassID class_id;
    mxComplexity complexity;
    bool sparse;
    std::vector<std::int64_t> dims;
    bool allocate;
    const char* id;
    const char* message_names;  // a phrase the message must contain
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class GatewayRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GatewayRefusals, RefusesWithoutReadingTheData) {
    const RefusalCase& c = GetParam();
    Array a(c.class_id, c.dims, c.complexity, c.sparse, c.allocate);
    const std::vector<double> before(c.allocate ? element_count(c.dims) : 0, untouched);
    a.fill(before);
    mxArray* plhs[1] = {sentinel};
    const mxArray* prhs[1] = {a.handle};

    ASSERT_FALSE(call_gateway(1, plhs, c.nrhs, c.nrhs ? prhs : nullptr));

    EXPECT_STREQ(standin_error_id(), c.id);
    EXPECT_NE(std::string(standin_error_message()).find(c.message_names), std::string::npos)
        << standin_error_message();
    EXPECT_FALSE(recorded("mxGetPr"));
    EXPECT_EQ(plhs[0], sentinel);
    EXPECT_TRUE(same_bits(a.values(), before));
    expect_threads_set_before_every_host_call();
}

std::vector<RefusalCase> refusal_cases() {
    std::vector<RefusalCase> cases = {
        {"no_argument", 0, mxDOUBLE_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:missingArgument", "no argument"},
        {"single", 1, mxSINGLE_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:notDouble", "class single"},
        {"int32", 1, mxINT32_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:notDouble", "class int32"},
        {"uint8", 1, mxUINT8_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:notDouble", "class uint8"},
        {"logical", 1, mxLOGICAL_CLASS, mxREAL, false, {2, 2, 2}, true, "tavrel:notDouble", "class logical"},
        {"char", 1, mxCHAR_CLASS, mxREAL, false, {1, 4}, true, "tavrel:notDouble", "class char"},
        {"cell", 1, mxCELL_CLASS, mxREAL, false, {1, 2}, true, "tavrel:notDouble", "class cell"},
        {"struct", 1, mxSTRUCT_CLASS, mxREAL, false, {1, 1}, true, "tavrel:notDouble", "class struct"},
        {"function_handle", 1, mxFUNCTION_CLASS, mxREAL, false, {1, 1}, true, "tavrel:notDouble",
         "class function_handle"},
        {"complex", 1, mxDOUBLE_CLASS, mxCOMPLEX, false, {2, 2, 2}, true, "tavrel:complexArgument", "complex"},
        {"sparse", 1, mxDOUBLE_CLASS, mxREAL, true, {3, 3}, true, "tavrel:sparseArgument", "sparse"},
        {"complex_sparse", 1, mxDOUBLE_CLASS, mxCOMPLEX, true, {3, 3}, true, "tavrel:complexArgument", "complex"},
        {"fibre_of_41", 1, mxDOUBLE_CLASS, mxREAL, false, {1, 1, 41}, true, "tavrel:fibreTooLong", "is 41"},
        {"fibre_of_41_in_4d", 1, mxDOUBLE_CLASS, mxREAL, false, {2, 1, 41, 2}, true, "tavrel:fibreTooLong",
         "is 41"},
    };
#if !defined(MX_COMPAT_32)
    // Only a host with 64-bit extents can report these; the arrays have no storage.
    constexpr std::int64_t beyond_int32 = std::int64_t{1} << 31;
    // Wraps to 1 when cut to 32 bits: the extent a careless conversion would accept.
    constexpr std::int64_t wraps_to_one = (std::int64_t{1} << 32) + 1;
    const std::vector<RefusalCase> too_large = {
        {"rows_beyond_int32", 1, mxDOUBLE_CLASS, mxREAL, false, {beyond_int32, 1, 1}, false,
         "tavrel:extentTooLarge", "exceeds 2147483647"},
        {"columns_beyond_int32", 1, mxDOUBLE_CLASS, mxREAL, false, {1, beyond_int32, 1}, false,
         "tavrel:extentTooLarge", "exceeds 2147483647"},
        {"columns_wrapping_to_one", 1, mxDOUBLE_CLASS, mxREAL, false, {1, wraps_to_one}, false,
         "tavrel:extentTooLarge", "exceeds 2147483647"},
        {"third_wrapping_to_one", 1, mxDOUBLE_CLASS, mxREAL, false, {1, 1, wraps_to_one}, false,
         "tavrel:extentTooLarge", "exceeds 2147483647"},
    };
    cases.insert(cases.end(), too_large.begin(), too_large.end());
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, GatewayRefusals, ::testing::ValuesIn(refusal_cases()),
                         case_name<RefusalCase>);

}  // namespace
