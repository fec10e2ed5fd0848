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
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "matrix.h"
#include "standin.h"
#include "test_bits.h"

namespace {

using MexFunction = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A value no projection writes (it stores only positive values or +0.0), so a
// refused call that touched the storage shows.
constexpr double untouched = -7.25;

// Stands in for the result slot's prior content, to see whether it was set.
mxArray* const unset_slot = reinterpret_cast<mxArray*>(static_cast<std::uintptr_t>(0x5e5e));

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

// Calls a gateway as the host does, with a fresh record; true when the call
// returned, false when it raised an error (the stand-in's error function
// throws, and the exception crosses both libraries).
bool call_through(MexFunction gateway, int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    standin_clear_record();
    try {
        gateway(nlhs, plhs, nrhs, prhs);
        return true;
    } catch (...) {
        return false;
    }
}

bool call_module(int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    return call_through(module_gateway(), nlhs, plhs, nrhs, prhs);
}

struct ArrayDeleter {
    void operator()(mxArray* a) const { standin_destroy_array(a); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

// A stand-in array with the given extents, filled with `values` (one per
// element) without going through the recorded queries.
Array make_array(mxClassID class_id, mxComplexity complexity, bool sparse, const std::vector<std::int64_t>& dims,
                 const std::vector<double>& values) {
    Array a(standin_create_array(class_id, complexity, sparse, static_cast<int>(dims.size()), dims.data(), true));
    if (!values.empty()) std::memcpy(standin_storage(a.get()), values.data(), values.size() * sizeof(double));
    return a;
}

// The storage of an array of `count` elements, read without recording.
std::vector<double> storage_of(const Array& a, std::size_t count) {
    const double* p = standin_storage(a.get());
    return p ? std::vector<double>(p, p + count) : std::vector<double>{};
}

bool recorded(const char* name) {
    for (int k = 0; k < standin_record_size(); ++k)
        if (std::strcmp(standin_record_name(k), name) == 0) return true;
    return false;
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
        const Array a = make_array(mxDOUBLE_CLASS, mxREAL, false, {1, 1, 3}, {10.0, 0.0, 0.0});
        const Array refused = make_array(mxINT32_CLASS, mxREAL, false, {1, 1, 1}, {untouched});
        mxArray* plhs[1] = {unset_slot};
        const mxArray* accepted_args[1] = {a.get()};
        const mxArray* refused_args[1] = {refused.get()};
        EXPECT_TRUE(call_through(gateway, 1, plhs, 1, accepted_args)) << "round " << round;
        EXPECT_TRUE(same_bits(storage_of(a, 3), {1.0, 0.0, 0.0})) << "round " << round;
        EXPECT_FALSE(call_through(gateway, 1, plhs, 1, refused_args)) << "round " << round;
        ASSERT_TRUE(unload_module(module)) << "round " << round;
        EXPECT_FALSE(module_is_loaded()) << "round " << round;
    }
}

TEST(Module, LoadsAndExportsItsGateway) {
    ASSERT_NE(module_gateway(), nullptr) << "loading the module or finding mexFunction failed: " << load_error();
}

// Accepted calls: the argument comes back in the first slot, projected in its
// own storage, to the bit.
struct ResultCase {
    const char* name;
    std::vector<std::int64_t> dims;
    std::vector<double> input;
    std::vector<double> expected;
};

void PrintTo(const ResultCase& c, std::ostream* out) { *out << c.name; }

class ModuleResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ModuleResults, ProjectsInPlaceAndReturnsTheArgument) {
    const ResultCase& c = GetParam();
    ASSERT_NE(module_gateway(), nullptr);
    const Array a = make_array(mxDOUBLE_CLASS, mxREAL, false, c.dims, c.input);
    mxArray* plhs[1] = {unset_slot};
    const mxArray* prhs[1] = {a.get()};

    ASSERT_TRUE(call_module(1, plhs, 1, prhs)) << standin_error_id() << ": " << standin_error_message();

    EXPECT_EQ(plhs[0], a.get());
    EXPECT_TRUE(same_bits(storage_of(a, c.input.size()), c.expected));
    // The 32-bit entry points, through the module's imports from libmx.
    EXPECT_TRUE(recorded("mxGetPr"));
    EXPECT_TRUE(recorded("mxGetDimensions_700"));
    EXPECT_FALSE(recorded("mxGetDimensions_730"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleResults,
    ::testing::Values(
        ResultCase{"tie_ends_the_search", {1, 1, 4}, {4.0, 3.0, 2.0, 1.0}, {1.0, 0.0, 0.0, 0.0}},
        ResultCase{"nan_sorted_below_the_sum", {1, 1, 4}, {2.0, nan, 1.0, 0.0}, {1.0, 0.0, 0.0, 0.0}},
        ResultCase{"nan_summed_zeroes_the_fibre", {1, 1, 3}, {1.0, nan, 0.5}, {0.0, 0.0, 0.0}},
        ResultCase{"one_value_absorbs_the_radius", {1, 1, 1}, {1e17}, {0.0}},
        ResultCase{"fibres_interleaved_in_storage", {2, 1, 3}, {10.0, -1.0, 0.0, -2.0, 0.0, -3.0},
                   {1.0, 1.0, 0.0, 0.0, 0.0, 0.0}},
        ResultCase{"two_dimensional_is_one_deep", {2, 2}, {0.5, -3.0, 7.0, 1e17}, {1.0, 1.0, 1.0, 0.0}},
        ResultCase{"four_dimensional_first_block_only", {1, 1, 2, 2}, {10.0, 0.0, 5.0, 5.0}, {1.0, 0.0, 5.0, 5.0}},
        ResultCase{"no_rows", {0, 3, 2}, {}, {}},
        ResultCase{"empty_fibres", {2, 2, 0}, {}, {}}),
    [](const ::testing::TestParamInfo<ResultCase>& row) { return std::string(row.param.name); });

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
    const Array a = make_array(mxDOUBLE_CLASS, mxREAL, false, {d0, d1, d2}, input);
    mxArray* plhs[1] = {unset_slot};
    const mxArray* prhs[1] = {a.get()};

    ASSERT_TRUE(call_module(0, plhs, 1, prhs)) << standin_error_message();

    EXPECT_EQ(plhs[0], a.get());
    EXPECT_TRUE(same_bits(storage_of(a, input.size()), want));
}

// Refused calls: the identifier reaches the host, the exception reaches this
// program, and neither the storage nor the result slot was touched.
struct RefusalCase {
    const char* name;
    int nrhs;
    mxClassID class_id;
    mxComplexity complexity;
    bool sparse;
    std::vector<std::int64_t> dims;
    const char* id;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class ModuleRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ModuleRefusals, RaisesTheErrorAcrossTheLibrariesAndLeavesTheDataAlone) {
    const RefusalCase& c = GetParam();
    ASSERT_NE(module_gateway(), nullptr);
    std::size_t count = 1;
    for (const std::int64_t d : c.dims) count *= static_cast<std::size_t>(d);
    const std::vector<double> before(count, untouched);
    const Array a = make_array(c.class_id, c.complexity, c.sparse, c.dims, before);
    mxArray* plhs[1] = {unset_slot};
    const mxArray* prhs[1] = {a.get()};

    ASSERT_FALSE(call_module(1, plhs, c.nrhs, c.nrhs ? prhs : nullptr));

    EXPECT_STREQ(standin_error_id(), c.id);
    EXPECT_FALSE(recorded("mxGetPr"));
    EXPECT_EQ(plhs[0], unset_slot);
    EXPECT_TRUE(same_bits(storage_of(a, count), before));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleRefusals,
    ::testing::Values(
        RefusalCase{"no_argument", 0, mxDOUBLE_CLASS, mxREAL, false, {1, 1, 2}, "tavrel:missingArgument"},
        RefusalCase{"single", 1, mxSINGLE_CLASS, mxREAL, false, {1, 1, 2}, "tavrel:notDouble"},
        RefusalCase{"complex", 1, mxDOUBLE_CLASS, mxCOMPLEX, false, {1, 1, 2}, "tavrel:complexArgument"},
        RefusalCase{"sparse", 1, mxDOUBLE_CLASS, mxREAL, true, {3, 3}, "tavrel:sparseArgument"},
        RefusalCase{"fibre_of_41", 1, mxDOUBLE_CLASS, mxREAL, false, {1, 1, 41}, "tavrel:fibreTooLong"}),
    [](const ::testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

// Many calls in one session, refused and accepted in turn: each refusal leaves
// the module (its static C++ and OpenMP runtimes included) fit for the next
// call, as a host session that calls it thousands of times needs.
TEST(Module, StaysUsableAcrossRepeatedCallsAndRefusals) {
    ASSERT_NE(module_gateway(), nullptr);
    constexpr int rounds = 500;
    const Array refused = make_array(mxSINGLE_CLASS, mxREAL, false, {1, 1, 2}, {untouched, untouched});
    for (int round = 0; round < rounds; ++round) {
        const Array a = make_array(mxDOUBLE_CLASS, mxREAL, false, {1, 1, 3}, {-1.0, -2.0, -3.0});
        mxArray* plhs[1] = {unset_slot};
        const mxArray* accepted_args[1] = {a.get()};
        const mxArray* refused_args[1] = {refused.get()};
        ASSERT_FALSE(call_module(1, plhs, 1, refused_args)) << "round " << round;
        ASSERT_TRUE(call_module(1, plhs, 1, accepted_args)) << "round " << round;
        ASSERT_TRUE(same_bits(storage_of(a, 3), {1.0, 0.0, 0.0})) << "round " << round;
    }
}

}  // namespace
