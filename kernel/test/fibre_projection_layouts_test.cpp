// The fibres entry in every layout a caller hands it: rows, padded rows, the
// stack's interleaved fibres, reversed strides, every other fibre, a column
// block of a wider matrix. Every fibre must get the bits it gets alone
// (tavrel_project_fibre_stack(fibre, 1, 1, length)), at every length, on
// every input family and every runnable target, and every double between and
// around the fibres must keep its guard value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fibre_projection.h"
#include "fibre_projection_targets.h"
#include "input_families.h"
#include "laid_out_fibres.h"
#include "tavrel.h"
#include "test_bits.h"

#if !defined(_WIN32) && __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#  include <sys/mman.h>
#  include <unistd.h>
#  define TAVREL_TEST_PAGE_EDGES 1
#else
#  define TAVREL_TEST_PAGE_EDGES 0
#endif

using namespace tavrel::detail;

namespace {

constexpr std::uint64_t seed = 28;

// One vector tile is 64 fibres: counts inside one block, one full tile, a
// tile and one fibre, several tiles with a tail.
const std::int64_t fibre_counts[] = {1, 7, 64, 65, 200};

// Many tiles, each prefetching the next, on the families where a tile's
// fibres differ most: normal values, and a NaN that sets fibres aside.
constexpr std::int64_t many_tiles = 1000;
const char* const many_tiles_families[] = {"normal", "nan_in_every_block"};

std::vector<std::int64_t> counts_of(const InputFamily& family) {
    std::vector<std::int64_t> counts(std::begin(fibre_counts), std::end(fibre_counts));
    for (const char* name : many_tiles_families) {
        if (std::string(name) == family.name) counts.push_back(many_tiles);
    }
    return counts;
}

// Fibre i of a stack of count fibres (fibre i's value k at i + k*count).
std::vector<double> fibre_of(const std::vector<double>& stack, std::int64_t count, std::int32_t length,
                             std::int64_t i) {
    std::vector<double> fibre(static_cast<std::size_t>(length));
    for (std::int32_t k = 0; k < length; ++k) fibre[k] = stack[static_cast<std::size_t>(i + k * count)];
    return fibre;
}

// A family's stack of count fibres, and each fibre with the bits it gets
// alone.
struct Fibres {
    std::vector<double> before;
    std::vector<double> alone;
};

Fibres make_fibres(const InputFamily& family, std::int64_t count, std::int32_t length) {
    Fibres fibres{family.make(static_cast<std::int32_t>(count), 1, length, seed), {}};
    fibres.alone = fibres.before;
    for (std::int64_t i = 0; i < count; ++i) {
        // The bits tavrel_project_fibre_stack(fibre, 1, 1, length) gives on
        // every target, from the reference; a vector target on one fibre at
        // a time would cost more under an emulator than the checks.
        std::vector<double> fibre = fibre_of(fibres.before, count, length, i);
        project_fibre_stack_on(CpuTarget::scalar, fibre.data(), 1, 1, length);
        for (std::int32_t k = 0; k < length; ++k)
            fibres.alone[static_cast<std::size_t>(i + k * count)] = fibre[k];
    }
    return fibres;
}

// Empty when every fibre holds its lone bits and every guard its value;
// otherwise names the first fibre or guard that does not.
std::string differences(const LaidOutFibres& got, const Fibres& fibres, std::int64_t count,
                        std::int32_t length) {
    const std::vector<double> values = got.stack();
    for (std::int64_t i = 0; i < count; ++i) {
        const ::testing::AssertionResult same =
            same_bits(fibre_of(values, count, length, i), fibre_of(fibres.alone, count, length, i));
        if (!same) {
            return "fibre " + std::to_string(i) + " " + describe(fibre_of(fibres.before, count, length, i)) +
                   "\n" + same.message();
        }
    }
    return got.changed_guard();
}

// Projects with `project` every layout at every length and count, on the
// families `wanted` (empty: every family), and checks the bits and the
// guards.
template <typename Project>
void check_every_layout(const std::string& path, Project project,
                        const std::vector<std::string>& wanted = {}) {
    for (const InputFamily& family : input_families) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), family.name) == wanted.end()) continue;
        for (std::int32_t length = 1; length <= max_fibre_length; ++length) {
            for (std::int64_t count : counts_of(family)) {
                const Fibres fibres = make_fibres(family, count, length);
                for (const FibreLayout& layout : fibre_layouts) {
                    const FibreStrides strides = layout.strides(count, length);
                    LaidOutFibres laid_out(fibres.before, count, length, strides);
                    project(laid_out.data(), count, length, strides);
                    ASSERT_EQ(differences(laid_out, fibres, count, length), "")
                        << path << ", " << layout.name << ", " << family.name << ", " << count
                        << " fibres of " << length << " values";
                }
            }
        }
    }
}

class EveryRunnableTarget : public ::testing::TestWithParam<CpuTarget> {};

TEST_P(EveryRunnableTarget, GivesEveryFibreItsLoneBitsInEveryLayout) {
    const CpuTarget target = GetParam();
    check_every_layout(target_name(target),
                       [target](double* data, std::int64_t count, std::int32_t length, FibreStrides s) {
                           project_fibres_on(target, data, count, length, s.value_stride, s.fibre_stride);
                       });
}

// Many rows in place (value_stride 1) are split into bands, a tile taking
// fibres from each: calls on each side of the fewest fibres banded, an even
// number of tiles (the last tile goes the usual way) and an odd one with a
// tail, rows in either order, with and without padding, at the lengths
// where tiles, the selection and a single vector a block begin.
TEST_P(EveryRunnableTarget, GivesManyRowsTheirLoneBitsInBands) {
    const CpuTarget target = GetParam();
    const std::int64_t counts[] = {4095, 4096, 65 * 64 + 37};
    const std::int32_t lengths[] = {9, 10, 16, 17, 40};
    const char* const layouts[] = {"rows", "padded_rows", "fibres_reversed"};
    for (const InputFamily& family : input_families) {
        if (std::find(std::begin(many_tiles_families), std::end(many_tiles_families), std::string(family.name)) ==
            std::end(many_tiles_families))
            continue;
        for (std::int32_t length : lengths) {
            for (std::int64_t count : counts) {
                const Fibres fibres = make_fibres(family, count, length);
                for (const FibreLayout& layout : fibre_layouts) {
                    if (std::find(std::begin(layouts), std::end(layouts), std::string(layout.name)) ==
                        std::end(layouts))
                        continue;
                    const FibreStrides strides = layout.strides(count, length);
                    LaidOutFibres laid_out(fibres.before, count, length, strides);
                    project_fibres_on(target, laid_out.data(), count, length, strides.value_stride,
                                      strides.fibre_stride);
                    ASSERT_EQ(differences(laid_out, fibres, count, length), "")
                        << target_name(target) << ", " << layout.name << ", " << family.name << ", " << count
                        << " fibres of " << length << " values";
                }
            }
        }
    }
}

#if TAVREL_TEST_PAGE_EDGES
// The fibres of a layout in pages of their own between two pages that no
// access may touch, the lowest value the fibres hold at the first double
// after the lower one, or the highest at the last double before the upper
// one: a read or write of anything past the fibres' span faults, where
// guard values see only writes. Masked loads and stores that reach past a
// fibre must leave the lanes outside it untouched in memory.
class FibresBetweenPages {
public:
    FibresBetweenPages(std::int64_t count, std::int32_t length, FibreStrides s, bool at_upper_edge) {
        const std::int64_t last_fibre = (count - 1) * s.fibre_stride;
        const std::int64_t last_value = (length - 1) * s.value_stride;
        const std::int64_t lowest =
            std::min<std::int64_t>(last_fibre, 0) + std::min<std::int64_t>(last_value, 0);
        const std::int64_t span =
            std::max<std::int64_t>(last_fibre, 0) + std::max<std::int64_t>(last_value, 0) - lowest + 1;
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t span_bytes = static_cast<std::size_t>(span) * sizeof(double);
        const std::size_t inner = (span_bytes + page_ - 1) / page_ * page_;
        size_ = inner + 2 * page_;
        void* region = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return;
        region_ = static_cast<unsigned char*>(region);
        mprotect(region_, page_, PROT_NONE);
        mprotect(region_ + page_ + inner, page_, PROT_NONE);
        auto* first = reinterpret_cast<double*>(region_ + page_ + (at_upper_edge ? inner - span_bytes : 0));
        data_ = first - lowest;
    }
    ~FibresBetweenPages() {
        if (region_ != nullptr) munmap(region_, size_);
    }
    FibresBetweenPages(const FibresBetweenPages&) = delete;
    FibresBetweenPages& operator=(const FibresBetweenPages&) = delete;

    // Fibre 0's first value; null where the pages could not be mapped.
    double* data() const { return region_ == nullptr ? nullptr : data_; }

private:
    std::size_t page_ = 0;
    std::size_t size_ = 0;
    unsigned char* region_ = nullptr;
    double* data_ = nullptr;
};

// Every layout at every length, its span's ends at either page edge: the
// call must not fault, and the fibres get their lone bits. The counts end
// the span with a whole tile and whole blocks, and with a tail.
TEST_P(EveryRunnableTarget, TouchesNothingPastTheFibresAtPageEdges) {
    const CpuTarget target = GetParam();
    const InputFamily& family = input_families[0];
    for (std::int32_t length = 1; length <= max_fibre_length; ++length) {
        for (std::int64_t count : {std::int64_t{7}, std::int64_t{64}, std::int64_t{200}}) {
            const Fibres fibres = make_fibres(family, count, length);
            for (const FibreLayout& layout : fibre_layouts) {
                const FibreStrides s = layout.strides(count, length);
                for (bool at_upper_edge : {false, true}) {
                    FibresBetweenPages pages(count, length, s, at_upper_edge);
                    ASSERT_NE(pages.data(), nullptr);
                    for (std::int64_t i = 0; i < count; ++i) {
                        for (std::int32_t k = 0; k < length; ++k)
                            pages.data()[i * s.fibre_stride + k * s.value_stride] =
                                fibres.before[static_cast<std::size_t>(i + k * count)];
                    }
                    project_fibres_on(target, pages.data(), count, length, s.value_stride, s.fibre_stride);
                    for (std::int64_t i = 0; i < count; ++i) {
                        for (std::int32_t k = 0; k < length; ++k) {
                            const double got = pages.data()[i * s.fibre_stride + k * s.value_stride];
                            const double alone = fibres.alone[static_cast<std::size_t>(i + k * count)];
                            ASSERT_EQ(bits_of(got), bits_of(alone))
                                << target_name(target) << ", " << layout.name << ", fibre " << i << " value "
                                << k << " of " << length << ", " << count << " fibres"
                                << (at_upper_edge ? ", at the upper edge" : ", at the lower edge");
                        }
                    }
                }
            }
        }
    }
}
#endif

// Every target this build holds and this CPU runs, scalar included.
std::vector<CpuTarget> runnable_targets() {
    std::vector<CpuTarget> targets;
    for (CpuTarget target : all_cpu_targets) {
        if (is_runnable(target)) targets.push_back(target);
    }
    return targets;
}

INSTANTIATE_TEST_SUITE_P(Targets, EveryRunnableTarget, ::testing::ValuesIn(runnable_targets()),
                         [](const auto& row) { return std::string(target_name(row.param)); });

// Out of place: every fibre written gets its lone bits, the fibres read
// keep their values, and every guard of both keeps its own. Each layout is
// read into the rows of a matrix and into a stack (the two layouts the
// Python package writes new arrays in), and the rows are written into each
// layout.
TEST_P(EveryRunnableTarget, ProjectsIntoAnotherLayoutLeavingTheSourceAlone) {
    const CpuTarget target = GetParam();
    const auto layout_named = [](const std::string& name) {
        for (const FibreLayout& layout : fibre_layouts) {
            if (name == layout.name) return layout;
        }
        return fibre_layouts[0];
    };
    std::vector<std::pair<FibreLayout, FibreLayout>> pairs;
    for (const FibreLayout& layout : fibre_layouts) {
        pairs.push_back({layout, layout_named("rows")});
        pairs.push_back({layout, layout_named("interleaved")});
        pairs.push_back({layout_named("rows"), layout});
    }
    for (const char* family_name : {"normal", "few_distinct", "nan_in_every_block"}) {
        const InputFamily* family = nullptr;
        for (const InputFamily& f : input_families) {
            if (std::string(f.name) == family_name) family = &f;
        }
        ASSERT_NE(family, nullptr) << family_name;
        for (std::int32_t length = 1; length <= max_fibre_length; ++length) {
            for (std::int64_t count : fibre_counts) {
                const Fibres fibres = make_fibres(*family, count, length);
                for (const auto& [from_layout, to_layout] : pairs) {
                    const FibreStrides from = from_layout.strides(count, length);
                    const FibreStrides to = to_layout.strides(count, length);
                    LaidOutFibres source(fibres.before, count, length, from);
                    LaidOutFibres written(std::vector<double>(fibres.before.size(), 7.0), count, length, to);
                    project_fibres_into_on(target, written.data(), count, length, to.value_stride,
                                           to.fibre_stride, source.data(), from.value_stride,
                                           from.fibre_stride);
                    const std::string where = std::string(target_name(target)) + ", " + from_layout.name +
                                              " into " + to_layout.name + ", " + family->name + ", " +
                                              std::to_string(count) + " fibres of " + std::to_string(length);
                    ASSERT_EQ(differences(written, fibres, count, length), "") << where;
                    ASSERT_TRUE(same_bits(source.stack(), fibres.before)) << where << ": the source changed";
                    ASSERT_EQ(source.changed_guard(), "") << where;
                }
            }
        }
    }
}

// The out-of-place entry refuses what the in-place one refuses, for the
// fibres written and for the fibres read, and writes nothing then.
TEST(ProjectFibresInto, RefusesABadSourceAndWritesNothing) {
    const double guard = GuardedStack::guard;
    struct Call {
        const char* name;
        bool null_source;
        std::int64_t source_value_stride, source_fibre_stride;
        int code;
    };
    const Call calls[] = {
        {"a null source", true, 1, 3, TAVREL_ERROR_NULL_DATA},
        {"a zero value stride in the source", false, 0, 3, TAVREL_ERROR_ZERO_STRIDE},
        {"a zero fibre stride in the source", false, 1, 0, TAVREL_ERROR_ZERO_STRIDE},
        {"a source stride past any array", false, 1, INT64_MAX, TAVREL_ERROR_STRIDE_OVERFLOW},
        {"a good source", false, 1, 3, TAVREL_OK},
    };
    for (const Call& c : calls) {
        std::vector<double> source = {0.5, 2.0, -1.0, 3.0, 3.0, 3.0};
        const std::vector<double> source_before = source;
        std::vector<double> data(6, guard);
        const int code =
            tavrel_project_fibres_into(data.data(), 2, 3, 1, 3, c.null_source ? nullptr : source.data(),
                                       c.source_value_stride, c.source_fibre_stride);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_TRUE(same_bits(source, source_before)) << c.name;
        if (c.code != TAVREL_OK) {
            EXPECT_TRUE(same_bits(data, std::vector<double>(6, guard))) << c.name;
        } else {
            std::vector<double> want = source_before;
            ASSERT_EQ(tavrel_project_fibres(want.data(), 2, 3, 1, 3), TAVREL_OK);
            EXPECT_TRUE(same_bits(data, want)) << c.name;
        }
    }
    // The fibres written are checked first, as in the in-place entry.
    std::vector<double> data(6, guard);
    EXPECT_EQ(tavrel_project_fibres_into(data.data(), 2, 3, 0, 3, nullptr, 1, 3), TAVREL_ERROR_ZERO_STRIDE);
    EXPECT_EQ(tavrel_project_fibres_into(nullptr, 0, 3, 1, 3, nullptr, 1, 3), TAVREL_OK);
}

// The public entry on the dispatched target, which TAVREL_TARGET chooses:
// CTest runs this test once for each target's name. The test above has
// checked each target on every family; here the families that reach the
// vector path's special cases are enough (ties, a NaN set aside).
TEST(DispatchedTarget, GivesEveryFibreItsLoneBitsInEveryLayout) {
    const char* requested = std::getenv("TAVREL_TARGET");
    std::cout << "[ target   ] TAVREL_TARGET=" << (requested ? requested : "(unset)") << ": "
              << tavrel_target() << "\n";
    check_every_layout(
        "tavrel_project_fibres",
        [](double* data, std::int64_t count, std::int32_t length, FibreStrides s) {
            ASSERT_EQ(tavrel_project_fibres(data, count, length, s.value_stride, s.fibre_stride), TAVREL_OK);
        },
        {"normal", "few_distinct", "nan_in_every_block"});
}

}  // namespace
