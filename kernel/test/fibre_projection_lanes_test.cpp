// The vector path's two routes for fibres that hold a NaN, each checked
// against the exact sort (sort_ascending) itself, fibre by fibre, at every
// length it serves, so that a fault in one is named by its own test and not
// only found through whole stacks:
//   QuicksortLanes    the quicksort in the lanes (lanes/quicksort_lanes.h),
//                     2 to longest_fibre_quicksorted values, which repeats
//                     the exact sort lane by lane;
//   TopNanPlace       the bit replay (lanes/bit_replay.h), the longer fibres,
//                     which finds the place the exact sort gives a fibre's
//                     highest NaN and the values it puts above it.
// In the sanitizer build, NanContract checks that the parts that must not
// see a NaN (lanes/nan_contract.h) stop the program when they do.
// They run over the baseline layer of the architecture, which needs no flag
// of its own: SSE2 on x86-64, NEON on AArch64. The wider layers run the same
// templates; the targets' tests check them through whole stacks.
#include "fibre_projection_targets.h"

#if TAVREL_X86_VECTOR_TARGETS
#  include "layers/sse2.h"
#elif TAVREL_NEON_VECTOR_TARGET
#  include "layers/neon.h"
#endif

#if TAVREL_X86_VECTOR_TARGETS || TAVREL_NEON_VECTOR_TARGET

#  include <algorithm>
#  include <array>
#  include <cmath>
#  include <cstdint>
#  include <cstring>
#  include <limits>
#  include <set>
#  include <string>
#  include <utility>
#  include <vector>

#  include <gtest/gtest.h>

#  include "fibre_projection.h"
#  include "fibre_sort.h"
#  include "lanes/bit_replay.h"
#  include "lanes/constants.h"
#  include "lanes/networks.h"
#  include "lanes/quicksort_lanes.h"
#  include "lanes/search.h"
#  include "seeded_bits.h"
#  include "test_bits.h"

using namespace tavrel::detail;

namespace {

#  if TAVREL_X86_VECTOR_TARGETS
using Layer = Sse2;
#  else
using Layer = Neon;
#  endif
using Vec = Layer::Vec;
using Mask = Layer::Mask;
constexpr int lanes = Layer::lanes;

constexpr double inf = std::numeric_limits<double>::infinity();

// Two NaNs that differ in sign and payload, taken in turn where a fibre has
// several, so that a NaN that lands in another NaN's place shows in the bits.
double nan_number(int which) {
    constexpr std::uint64_t kinds[] = {0x7ff8000000000000u, 0xfff8000000000123u};
    double v;
    std::memcpy(&v, &kinds[which % 2], sizeof v);
    return v;
}

// The values a fibre of n values is made from, before its NaNs go in: value
// k of n.
struct Base {
    const char* name;
    double (*value)(int k, int n);
};

const Base bases[] = {
    {"ascending", [](int k, int) { return k + 1.0; }},
    {"descending", [](int k, int n) { return static_cast<double>(n - k); }},
    {"pipe_organ", [](int k, int n) { return static_cast<double>(std::min(k, n - 1 - k)); }},
    {"scattered", [](int k, int n) { return static_cast<double>((k * 7 + 3) % (n + 1)) - n / 2.0; }},
    {"two_values", [](int k, int) { return k * 5 % 3 == 0 ? 2.0 : 1.0; }},
    {"all_equal", [](int, int) { return 0.25; }},
    {"signed_zeros", [](int k, int) { return k % 3 == 0   ? -0.0
                                             : k % 3 == 1 ? 0.0
                                                          : (k % 2 ? 1.0 : -1.0); }},
    {"infinities_and_ties", [](int k, int) { return k % 4 == 0   ? inf
                                                    : k % 4 == 1 ? -inf
                                                                 : 1.0; }},
};

// The places of a fibre of n values that hold a NaN, as sets of places.
struct NanPlaces {
    const char* name;
    std::vector<std::vector<int>> (*sets)(int n, bool every_pair);
};

std::vector<int> places_where(int n, bool (*holds)(int k, int n)) {
    std::vector<int> places;
    for (int k = 0; k < n; ++k) {
        if (holds(k, n)) places.push_back(k);
    }
    return places;
}

const NanPlaces nan_places[] = {
    {"none", [](int, bool) { return std::vector<std::vector<int>>{{}}; }},
    {"one_at_every_place",
     [](int n, bool) {
         std::vector<std::vector<int>> sets;
         for (int k = 0; k < n; ++k) sets.push_back({k});
         return sets;
     }},
    // Every pair where the fibres are short; for long ones the neighbours
    // and the mirrored places, which cover every gap between two NaNs.
    {"two",
     [](int n, bool every_pair) {
         std::vector<std::vector<int>> sets;
         for (int j = 0; j < n; ++j) {
             for (int k = j + 1; k < n; ++k) {
                 if (every_pair || k == j + 1 || k == n - 1 - j) sets.push_back({j, k});
             }
         }
         return sets;
     }},
    {"all_but_one",
     [](int n, bool) {
         std::vector<std::vector<int>> sets;
         for (int skip = 0; skip < n; ++skip) {
             std::vector<int> places;
             for (int k = 0; k < n; ++k) {
                 if (k != skip) places.push_back(k);
             }
             sets.push_back(places);
         }
         return sets;
     }},
    {"every_other",
     [](int n, bool) {
         return std::vector<std::vector<int>>{places_where(n, [](int k, int) { return k % 2 == 1; })};
     }},
    {"every_third",
     [](int n, bool) {
         return std::vector<std::vector<int>>{places_where(n, [](int k, int) { return k % 3 == 0; })};
     }},
    {"everywhere",
     [](int n, bool) {
         return std::vector<std::vector<int>>{places_where(n, [](int, int) { return true; })};
     }},
};

struct Fibre {
    std::string name;
    std::vector<double> values;
};

// Every base crossed with every set of NaN places, each fibre once; then
// `random` seeded fibres, each value drawn from ten of which two are NaN.
std::vector<Fibre> fibres_of(int n, bool every_pair, int random) {
    std::vector<Fibre> fibres;
    std::set<std::vector<std::uint64_t>> seen;
    const auto add = [&](std::string name, std::vector<double> values) {
        std::vector<std::uint64_t> bits(values.size());
        std::transform(values.begin(), values.end(), bits.begin(), bits_of);
        if (seen.insert(bits).second) fibres.push_back({std::move(name), std::move(values)});
    };
    for (const Base& base : bases) {
        for (const NanPlaces& places : nan_places) {
            for (const std::vector<int>& set : places.sets(n, every_pair)) {
                std::vector<double> values(n);
                for (int k = 0; k < n; ++k) values[k] = base.value(k, n);
                std::string name = std::string(base.name) + ", NaN " + places.name;
                for (std::size_t s = 0; s < set.size(); ++s) {
                    values[set[s]] = nan_number(static_cast<int>(s));
                    name += (s == 0 ? " at " : ", ") + std::to_string(set[s]);
                }
                add(name, values);
            }
        }
    }
    const double drawn[] = {nan_number(0), nan_number(1), -inf, inf, -0.0, 0.0, -1.0, 0.5, 0.5, 2.0};
    SeededBits bits(20260301u + static_cast<std::uint64_t>(n));
    for (int r = 0; r < random; ++r) {
        std::vector<double> values(n);
        for (double& v : values) v = drawn[bits() % std::size(drawn)];
        add("seeded " + std::to_string(r), values);
    }
    return fibres;
}

std::vector<double> sorted_exactly(std::vector<double> values) {
    sort_ascending(values.data(), static_cast<std::int32_t>(values.size()));
    return values;
}

int highest_nan_place(const std::vector<double>& values) {
    for (int k = static_cast<int>(values.size()) - 1; k >= 0; --k) {
        if (std::isnan(values[k])) return k;
    }
    return -1;
}

// values[from ... to-1], ordered by their bits: equal when two ranges hold
// the same values, in whatever order.
std::vector<double> as_multiset(const std::vector<double>& values, int from, int to) {
    std::vector<double> part(values.begin() + from, values.begin() + to);
    std::sort(part.begin(), part.end(), [](double x, double y) { return bits_of(x) < bits_of(y); });
    return part;
}

// values with every zero made +0.0. From 6 values the quicksort in the lanes sorts the
// lanes and parts without NaN by the network, whose minimum and maximum keep
// one of two equal values twice: -0.0 and +0.0 may swap signs there, which
// no threshold and no written value depends on (the running sum starts at
// -1.0, comparisons treat the two zeros alike, and the write-back reads the
// fibre's own values).
std::vector<double> with_zeros_folded(std::vector<double> values) {
    for (double& v : values) {
        if (v == 0.0) v = 0.0;
    }
    return values;
}

// The lanes of a mask, as "lanes {0, 1} selected".
std::string selected_lanes_name(unsigned mask) {
    std::string name = "lanes {";
    for (int l = 0; l < lanes; ++l) {
        if (mask >> l & 1u) name += (name.back() == '{' ? "" : ", ") + std::to_string(l);
    }
    return name + "} selected";
}

// What a check of the quicksort in the lanes looks at: the selected lanes, or the
// others.
enum class Lanes { selected, others };

// Checks one vector's worth of fibres of N values, fibre l in lane l, sorted
// by the quicksort in the lanes with the lanes of `mask` selected. A selected lane
// holds the exact sort's bits from the top row down to its highest NaN (every
// row up to longest_fibre_sorted_in_its_block values, and every row of a lane
// without NaN) and the exact sort's other values below it, from 6 values up
// to the signs of zeros; a lane outside holds its own values, in some order.
template <int N>
void check_lanes(const std::vector<const Fibre*>& fibres, unsigned mask, Lanes checked) {
    alignas(16) double rows[N][lanes];
    alignas(16) double in_selected[lanes];
    for (int l = 0; l < lanes; ++l) {
        for (int k = 0; k < N; ++k) rows[k][l] = fibres[l]->values[k];
        in_selected[l] = (mask >> l & 1u) ? 1.0 : 0.0;
    }
    Vec v[N];
    for (int k = 0; k < N; ++k) v[k] = Layer::load(rows[k]);
    const Mask selected = Layer::equal(Layer::load(in_selected), Layer::broadcast(1.0));
    quicksort_lanes<Layer, N>(v, selected);
    for (int k = 0; k < N; ++k) Layer::store(rows[k], v[k]);

    for (int l = 0; l < lanes; ++l) {
        const bool lane_selected = (mask >> l & 1u) != 0;
        if (lane_selected != (checked == Lanes::selected)) continue;
        const std::vector<double>& input = fibres[l]->values;
        std::vector<double> got(N);
        for (int k = 0; k < N; ++k) got[k] = rows[k][l];
        const std::string where = fibres[l]->name + " " + describe(input) + ", lane " + std::to_string(l) +
                                  ", " + selected_lanes_name(mask);
        if (!lane_selected) {
            EXPECT_TRUE(same_bits(as_multiset(got, 0, N), as_multiset(input, 0, N)))
                << where << ": a lane not selected keeps its values";
            continue;
        }
        const bool in_block = N <= longest_fibre_sorted_in_its_block;
        const std::vector<double> exact_sort = sorted_exactly(input);
        const std::vector<double> want = in_block ? exact_sort : with_zeros_folded(exact_sort);
        if (!in_block) got = with_zeros_folded(got);
        const int top_nan = in_block ? 0 : std::max(highest_nan_place(want), 0);
        EXPECT_TRUE(same_bits({got.begin() + top_nan, got.end()}, {want.begin() + top_nan, want.end()}))
            << where << ": rows " << top_nan << " ... " << N - 1 << " as the exact sort gives them";
        EXPECT_TRUE(same_bits(as_multiset(got, 0, top_nan), as_multiset(want, 0, top_nan)))
            << where << ": the values below row " << top_nan;
    }
}

// Every fibre of N values in every lane, beside other fibres, with every
// choice of the selected lanes; stops at the first vector that fails.
template <int N>
void check_quicksort_lanes(Lanes checked) {
    const std::vector<Fibre> fibres = fibres_of(N, true, 400);
    const auto count = static_cast<int>(fibres.size());
    for (int shift = 0; shift < lanes; ++shift) {
        for (int first = 0; first < count; first += lanes) {
            std::vector<const Fibre*> vector_of_fibres;
            for (int l = 0; l < lanes; ++l) vector_of_fibres.push_back(&fibres[(first + l + shift) % count]);
            for (unsigned mask = 0; mask < (1u << lanes); ++mask) {
                check_lanes<N>(vector_of_fibres, mask, checked);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

template <std::size_t... I>
constexpr std::array<void (*)(Lanes), sizeof...(I)> quicksort_lanes_by_length(std::index_sequence<I...>) {
    return {&check_quicksort_lanes<static_cast<int>(I) + 2>...};
}

constexpr auto quicksort_lanes_of_length =
    quicksort_lanes_by_length(std::make_index_sequence<longest_fibre_quicksorted - 1>{});

class QuicksortLanes : public ::testing::TestWithParam<int> {};

TEST_P(QuicksortLanes, GivesTheExactSortInTheSelectedLanes) {
    quicksort_lanes_of_length[GetParam() - 2](Lanes::selected);
}

// The lanes not selected are not sorted, but the steps run on the whole
// vector: each step must leave such a lane holding the values it had.
TEST_P(QuicksortLanes, LeavesTheOtherLanesTheirValues) {
    quicksort_lanes_of_length[GetParam() - 2](Lanes::others);
}

INSTANTIATE_TEST_SUITE_P(Lengths, QuicksortLanes, ::testing::Range(2, longest_fibre_quicksorted + 1),
                         [](const auto& row) { return "values_" + std::to_string(row.param); });

// Every fibre of n values with a NaN, replayed in a buffer padded with +0.0
// to whole vectors, as the route pads it: the place it returns is the place
// the exact sort gives the highest NaN, and the values above it are the exact
// sort's values above that place.
class TopNanPlace : public ::testing::TestWithParam<int> {};

TEST_P(TopNanPlace, FindsTheHighestNanAndTheValuesAboveIt) {
    const int n = GetParam();
    const int padded = (n + lanes - 1) / lanes * lanes;
    for (const Fibre& fibre : fibres_of(n, false, 200)) {
        std::uint64_t nan = 0;
        for (int k = 0; k < n; ++k) nan |= std::uint64_t{std::isnan(fibre.values[k])} << k;
        if (nan == 0) continue;
        std::vector<double> a(padded, 0.0);
        std::copy(fibre.values.begin(), fibre.values.end(), a.begin());
        const int place = top_nan_place<Layer>(a.data(), padded, n, nan);
        const std::vector<double> want = sorted_exactly(fibre.values);
        const int want_place = highest_nan_place(want);
        const std::string where = fibre.name + " " + describe(fibre.values);
        ASSERT_EQ(place, want_place) << where;
        ASSERT_TRUE(same_bits(as_multiset(a, place + 1, n), as_multiset(want, place + 1, n)))
            << where << ": the values above place " << place;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, TopNanPlace,
                         ::testing::Range(longest_fibre_quicksorted + 1, max_fibre_length + 1),
                         [](const auto& row) { return "values_" + std::to_string(row.param); });

#  if defined(TAVREL_CHECK_LANES)
// The parts that the NaN contract keeps NaN from stop the program, naming
// themselves, when a lane holds one anyway: a network, and the search.
TEST(NanContractDeathTest, ANetworkStopsOnANan) {
    Vec rows[2][1] = {{Layer::broadcast(1.0)}, {Layer::broadcast(std::numeric_limits<double>::quiet_NaN())}};
    EXPECT_DEATH((sort_lanes<Layer, 2, 1>(rows)), "a sorting network saw a NaN");
}

TEST(NanContractDeathTest, TheSearchStopsOnANan) {
    const Vec rows[3][1] = {{Layer::broadcast(0.0)},
                            {Layer::broadcast(std::numeric_limits<double>::quiet_NaN())},
                            {Layer::broadcast(2.0)}};
    Vec tau[1];
    EXPECT_DEATH((search_rows<Layer, 3, 1>(rows, tau, 1.0)), "the search saw a NaN");
}
#  endif

}  // namespace

#endif
