// tavrel.mexw64 used as a Windows host uses it: loaded with LoadLibrary, its
// gateway looked up with GetProcAddress, and called on arrays of the stand-in
// libmx.dll, which the module imports by name (as it would MATLAB's). Every
// call crosses the DLL boundary both ways, and every refusal unwinds from
// libmex.dll through the module into this program.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "gateway_cases.h"
#include "standin.h"
#include "test_bits.h"

namespace {

using namespace gateway_test;

// Windows looks for the module, and for the libmx.dll and libmex.dll it
// imports, in this program's own folder first; the program already holds
// libmx.dll, so the module shares its arrays and its record.
constexpr const char* module_file = "tavrel.mexw64";

MexFunction gateway_of(HMODULE module) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<MexFunction>(reinterpret_cast<void*>(GetProcAddress(module, "mexFunction")));
}

// The module's gateway, loaded once and held for the rest of the program.
MexFunction module_gateway() {
    static const MexFunction gateway = gateway_of(LoadLibraryA(module_file));
    return gateway;
}

bool call_module(int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    return call_through(module_gateway(), nlhs, plhs, nrhs, prhs);
}

// A host may unload the module between calls (MATLAB's `clear mex`) and load
// it again; its linked-in C++ and OpenMP runtimes must come and go with it.
// Defined first, so that it runs before any test holds the module loaded.
TEST(ModuleLifetime, LoadsCallsAndUnloadsRepeatedly) {
    if (GetModuleHandleA(module_file) != nullptr) GTEST_SKIP() << "an earlier test holds the module loaded";
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        const HMODULE module = LoadLibraryA(module_file);
        const MexFunction gateway = gateway_of(module);
        ASSERT_NE(gateway, nullptr) << "round " << round << ", error " << GetLastError();
        Array a(mxDOUBLE_CLASS, {1, 1, 3});
        Array refused(mxINT32_CLASS, {1, 1, 1});
        a.fill({10.0, 0.0, 0.0});
        mxArray* plhs[1] = {unset_slot};
        const mxArray* accepted_args[1] = {a.handle};
        const mxArray* refused_args[1] = {refused.handle};
        EXPECT_TRUE(call_through(gateway, 1, plhs, 1, accepted_args)) << "round " << round;
        EXPECT_TRUE(same_bits(a.values(), {1.0, 0.0, 0.0})) << "round " << round;
        EXPECT_FALSE(call_through(gateway, 1, plhs, 1, refused_args)) << "round " << round;
        ASSERT_TRUE(FreeLibrary(module)) << "round " << round;
        EXPECT_EQ(GetModuleHandleA(module_file), nullptr) << "round " << round;
    }
}

TEST(Module, LoadsAndExportsItsGateway) {
    ASSERT_NE(module_gateway(), nullptr) << "LoadLibrary/GetProcAddress failed, error " << GetLastError();
}

// Accepted calls, the gateway's table through the DLL boundary.
class ModuleResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ModuleResults, ProjectsInPlaceAndReturnsTheArgument) {
    ASSERT_NE(module_gateway(), nullptr);
    expect_result(module_gateway(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleResults, ::testing::ValuesIn(result_cases()), case_name<ResultCase>);

// The module reads the extents through the 32-bit entry points that it
// imports from libmx.dll, as MATLAB's 32-bit dimension mode has them.
TEST(Module, AsksForTheExtentsThroughThe32BitQuery) {
    ASSERT_NE(module_gateway(), nullptr);
    expect_result(module_gateway(), result_cases().front());
    EXPECT_TRUE(recorded("mxGetPr"));
    EXPECT_TRUE(recorded("mxGetDimensions_700"));
    EXPECT_FALSE(recorded("mxGetDimensions_730"));
}

// Values in [-2, 4.25] with ties and both signs, from a fixed sequence.
std::vector<double> stack_values(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<double>(k % 7) - 2.0 + 0.125 * static_cast<double>(k % 3);
    return v;
}

// The module's kernel and the one linked into this program are built from the
// same sources, so a full stack must come out the same on both sides.
TEST(Module, MatchesTheKernelOnAFullStack) {
    ASSERT_NE(module_gateway(), nullptr);
    constexpr std::int32_t d0 = 7, d1 = 5, d2 = max_fibre_length;
    const std::vector<double> input = stack_values(std::size_t{d0} * d1 * d2);
    std::vector<double> want = input;
    project_fibre_stack(want.data(), d0, d1, d2);
    Array a(mxDOUBLE_CLASS, {d0, d1, d2});
    a.fill(input);
    mxArray* plhs[1] = {unset_slot};
    const mxArray* prhs[1] = {a.handle};

    ASSERT_TRUE(call_module(0, plhs, 1, prhs)) << standin_error_message();

    EXPECT_EQ(plhs[0], a.handle);
    EXPECT_TRUE(same_bits(a.values(), want));
    EXPECT_TRUE(a.guards_intact());
}

// Refused calls, the gateway's table: the identifier reaches the host, the
// exception unwinds from libmex.dll through the module into this program.
class ModuleRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ModuleRefusals, RaisesTheErrorAcrossTheDllsAndLeavesTheDataAlone) {
    ASSERT_NE(module_gateway(), nullptr);
    expect_refusal(module_gateway(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleRefusals, ::testing::ValuesIn(refusal_cases()), case_name<RefusalCase>);

// Many calls in one session, refused and accepted in turn: each refusal leaves
// the module (its static C++ and OpenMP runtimes included) fit for the next
// call, as a host session that calls it thousands of times needs.
TEST(Module, StaysUsableAcrossRepeatedCallsAndRefusals) {
    ASSERT_NE(module_gateway(), nullptr);
    constexpr int rounds = 500;
    Array refused(mxSINGLE_CLASS, {1, 1, 2});
    for (int round = 0; round < rounds; ++round) {
        Array a(mxDOUBLE_CLASS, {1, 1, 3});
        a.fill({-1.0, -2.0, -3.0});
        mxArray* plhs[1] = {unset_slot};
        const mxArray* accepted_args[1] = {a.handle};
        const mxArray* refused_args[1] = {refused.handle};
        ASSERT_FALSE(call_module(1, plhs, 1, refused_args)) << "round " << round;
        ASSERT_TRUE(call_module(1, plhs, 1, accepted_args)) << "round " << round;
        ASSERT_TRUE(same_bits(a.values(), {1.0, 0.0, 0.0})) << "round " << round;
    }
}

}  // namespace
