// The MATLAB module file used as a host uses it: tavrel.mexw64 loaded with
// LoadLibrary on Windows, tavrel.mexa64 with dlopen on Linux, its gateway
// looked up by name, and called on arrays of the stand-in libmx, which the
// module imports by name (as it would MATLAB's). Every call crosses the
// library boundary both ways, and every refusal unwinds from the stand-in
// libmex through the module into this program.
#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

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

// The host's loader, the only part of this program that differs between
// platforms. The module is looked up in this program's own folder, which
// holds the stand-in libmx and libmex; the program already has both loaded,
// so the module shares their arrays and their record.
#if defined(_WIN32)
using ModuleHandle = HMODULE;

// Windows searches the program's folder first, for the module and its DLLs.
constexpr const char* module_file = "tavrel.mexw64";

ModuleHandle load_module() { return LoadLibraryA(module_file); }
bool unload_module(ModuleHandle module) { return FreeLibrary(module) != 0; }
bool module_is_loaded() { return GetModuleHandleA(module_file) != nullptr; }
void* find_symbol(ModuleHandle module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}
std::string load_error() { return "error " + std::to_string(GetLastError()); }
#else
using ModuleHandle = void*;

// $ORIGIN: the folder of this program. All symbols are bound at load time, and
// none of the module's is made available to later loads.
constexpr const char* module_file = "$ORIGIN/tavrel.mexa64";
constexpr int load_mode = RTLD_NOW | RTLD_LOCAL;

ModuleHandle load_module() { return dlopen(module_file, load_mode); }
bool unload_module(ModuleHandle module) { return dlclose(module) == 0; }
bool module_is_loaded() {
    ModuleHandle held = dlopen(module_file, load_mode | RTLD_NOLOAD);
    if (held != nullptr) dlclose(held);
    return held != nullptr;
}
void* find_symbol(ModuleHandle module, const char* name) { return dlsym(module, name); }
std::string load_error() {
    const char* message = dlerror();
    return message ? message : "no error reported";
}
#endif

MexFunction gateway_of(ModuleHandle module) {
    if (module == nullptr) return nullptr;
    return reinterpret_cast<MexFunction>(find_symbol(module, "mexFunction"));
}

// The module's gateway, loaded once and held for the rest of the program.
MexFunction module_gateway() {
    static const MexFunction gateway = gateway_of(load_module());
    return gateway;
}

bool call_module(int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    return call_through(module_gateway(), nlhs, plhs, nrhs, prhs);
}

// A host may unload the module between calls (MATLAB's `clear mex`) and load
// it again; its linked-in C++ and OpenMP runtimes must come and go with it.
// Defined first, so that it runs before any test holds the module loaded.
TEST(ModuleLifetime, LoadsCallsAndUnloadsRepeatedly) {
    if (module_is_loaded()) GTEST_SKIP() << "an earlier test holds the module loaded";
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        const ModuleHandle module = load_module();
        const MexFunction gateway = gateway_of(module);
        ASSERT_NE(gateway, nullptr) << "round " << round << ": " << load_error();
        Array a(mxDOUBLE_CLASS, {1, 1, 3});
        Array refused(mxINT32_CLASS, {1, 1, 1});
        a.fill({10.0, 0.0, 0.0});
        mxArray* plhs[1] = {unset_slot};
        const mxArray* accepted_args[1] = {a.handle};
        const mxArray* refused_args[1] = {refused.handle};
        EXPECT_TRUE(call_through(gateway, 1, plhs, 1, accepted_args)) << "round " << round;
        EXPECT_TRUE(same_bits(a.values(), {1.0, 0.0, 0.0})) << "round " << round;
        EXPECT_FALSE(call_through(gateway, 1, plhs, 1, refused_args)) << "round " << round;
        ASSERT_TRUE(unload_module(module)) << "round " << round;
        EXPECT_FALSE(module_is_loaded()) << "round " << round;
    }
}

TEST(Module, LoadsAndExportsItsGateway) {
    ASSERT_NE(module_gateway(), nullptr)
        << "loading the module or finding mexFunction failed: " << load_error();
}

// Accepted calls, the gateway's table through the library boundary.
class ModuleResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ModuleResults, ProjectsInPlaceAndReturnsTheArgument) {
    ASSERT_NE(module_gateway(), nullptr);
    expect_result(module_gateway(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleResults, ::testing::ValuesIn(result_cases()), case_name<ResultCase>);

// The module reads the extents through the 32-bit entry points that it
// imports from libmx, as MATLAB's 32-bit dimension mode has them.
TEST(Module, AsksForTheExtentsThroughThe32BitQuery) {
    ASSERT_NE(module_gateway(), nullptr);
    expect_result(module_gateway(), result_cases().front());
    EXPECT_TRUE(recorded("mxGetPr"));
    EXPECT_TRUE(recorded("mxGetDimensions_700"));
    EXPECT_FALSE(recorded("mxGetDimensions_730"));
}

// The module's kernel and the one linked into this program are built from the
// same sources, so a full stack must come out the same on both sides.
TEST(Module, MatchesTheKernelOnAFullStack) {
    ASSERT_NE(module_gateway(), nullptr);
    constexpr std::int32_t d0 = 7, d1 = 5, d2 = max_fibre_length;
    const std::vector<double> input = sample_values(std::size_t{d0} * d1 * d2);
    const std::vector<double> want = kernel_result(input, d0, d1, d2);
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
// exception unwinds from libmex through the module into this program.
class ModuleRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ModuleRefusals, RaisesTheErrorAcrossTheLibrariesAndLeavesTheDataAlone) {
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
