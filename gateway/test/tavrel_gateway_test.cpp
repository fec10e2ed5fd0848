// The gateway against the stand-in host: the order of the host calls, the
// result slot, the shapes it accepts and every call it refuses. Built twice,
// in the host's 32-bit dimension mode (MX_COMPAT_32) and with 64-bit mwSize.
#include <omp.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "gateway_cases.h"
#include "mex.h"
#include "standin.h"
#include "test_bits.h"

namespace {

using namespace gateway_test;

#if defined(MX_COMPAT_32)
constexpr const char* dimensions_query = "mxGetDimensions_700";
constexpr const char* ndims_query = "mxGetNumberOfDimensions_700";
#else
constexpr const char* dimensions_query = "mxGetDimensions_730";
constexpr const char* ndims_query = "mxGetNumberOfDimensions_730";
#endif

std::vector<std::string> recorded_names() {
    std::vector<std::string> names;
    for (int k = 0; k < standin_record_size(); ++k) names.emplace_back(standin_record_name(k));
    return names;
}

bool call_gateway(int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    return call_through(mexFunction, nlhs, plhs, nrhs, prhs);
}

void expect_threads_set_before_every_host_call() {
    for (int k = 0; k < standin_record_size(); ++k)
        EXPECT_EQ(standin_record_threads(k), gateway_threads)
            << "at call " << k << ", " << standin_record_name(k);
    EXPECT_EQ(omp_get_max_threads(), gateway_threads);
}

TEST(Gateway, ChecksTheClassThenReadsDataThenExtentsThenReturnsTheArgument) {
    Array a(mxDOUBLE_CLASS, {2, 3, 4});
    a.fill(sample_values(24));
    const std::vector<double> want = kernel_result(a.values(), 2, 3, 4);
    mxArray* plhs[1] = {unset_slot};
    const mxArray* prhs[1] = {a.handle};

    ASSERT_TRUE(call_gateway(1, plhs, 1, prhs)) << standin_error_message();

    const std::vector<std::string> want_calls = {"mxIsDouble", "mxIsComplex",    "mxIsSparse",
                                                 "mxGetPr",    dimensions_query, ndims_query};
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
    mxArray* plhs[2] = {unset_slot, unset_slot};
    const mxArray* prhs[3] = {a.handle, extra1.handle, extra2.handle};

    ASSERT_TRUE(call_gateway(c.nlhs, plhs, c.nrhs, prhs)) << standin_error_message();

    EXPECT_EQ(plhs[0], a.handle);
    EXPECT_EQ(plhs[1], unset_slot);
    EXPECT_TRUE(same_bits(a.values(), want));
    EXPECT_TRUE(same_bits(extra1.values(), {untouched, untouched}));
    for (int k = 0; k < standin_record_size(); ++k) EXPECT_EQ(standin_record_array(k), a.handle);
}

INSTANTIATE_TEST_SUITE_P(Table, GatewaySlots,
                         ::testing::Values(SlotCase{"no_result_one_argument", 0, 1},
                                           SlotCase{"one_result_one_argument", 1, 1},
                                           SlotCase{"no_result_extra_arguments", 0, 3},
                                           SlotCase{"one_result_extra_arguments", 1, 3}),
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
    mxArray* plhs[1] = {unset_slot};
    const mxArray* prhs[1] = {a.handle};

    ASSERT_TRUE(call_gateway(1, plhs, 1, prhs)) << standin_error_message();

    EXPECT_EQ(plhs[0], a.handle);
    EXPECT_TRUE(same_bits(a.values(), want));
    EXPECT_TRUE(a.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Table, GatewayShapes,
    ::testing::Values(ShapeCase{"two_dimensional_is_one_deep", {4, 4}, 4, 4, 1},
                      ShapeCase{"four_dimensional_first_block_only", {2, 2, 3, 2}, 2, 2, 3},
                      ShapeCase{"five_dimensional_first_block_only", {1, 2, 2, 2, 2}, 1, 2, 2},
                      ShapeCase{"longest_fibre", {1, 1, 40}, 1, 1, 40}),
    case_name<ShapeCase>);

class GatewayResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(GatewayResults, ProjectsInPlaceAndReturnsTheArgument) { expect_result(mexFunction, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, GatewayResults, ::testing::ValuesIn(result_cases()), case_name<ResultCase>);

class GatewayRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(GatewayRefusals, RefusesAndLeavesTheArgumentAlone) {
    expect_refusal(mexFunction, GetParam());
    expect_threads_set_before_every_host_call();
}

INSTANTIATE_TEST_SUITE_P(Table, GatewayRefusals, ::testing::ValuesIn(refusal_cases()),
                         case_name<RefusalCase>);

}  // namespace
