// The route of fibres of more than max_fibre_length values onto the simplex
// of radius z, written once over a vector layer V (layers/) and included by
// each unit fibre_projection_long_<target>.cpp after its layer. Its passes
// over a fibre read its values side by side: a fibre in another layout is
// gathered first.
//
// A fibre without NaN has its threshold tau at least (s_k - z) / k for
// every k, s_k the sum of its k largest values (tau is the largest of them),
// so only values of at least that bound can be in the support. One vector
// pass finds the largest value, the bound for k = 1 and 2 from the maxima of
// its lanes, and whether the fibre holds a NaN; a second gathers the
// candidates, the values >= that cut, and only they are sorted. Every value >= the cut is a candidate,
// ties included, so the candidates sorted are the top of the fibre sorted
// whole, and the exact search runs over them from the largest down with the
// exact path's operations in its order, reading what it reads, until it
// needs the value below the last candidate: the largest value below the cut,
// which the gather finds on its way. Should the search go on past that value
// (rounding alone could make it), the fibre is sorted whole and searched
// again by the exact path's own search. When every value is a candidate
// (a radius far above the spread of the values) this is the exact method on
// the whole fibre, with a sort that gives the same values.
//
// A fibre with a NaN takes the exact path in full, its quicksort included,
// since where a NaN lands decides which values the search adds. The
// write-back, max(x - tau, +0.0), is one vector pass where the fibre written
// lies side by side.
#ifndef TAVREL_KERNEL_VECTOR_LONG_FIBRES_H
#define TAVREL_KERNEL_VECTOR_LONG_FIBRES_H

#include <cstddef>
#include <cstdint>
#include <limits>

#include "fibre_projection.h"
#include "fibre_projection_exact.h"
#include "fibre_sort.h"
#include "lanes/layer.h"
#include "long_fibres.h"

namespace tavrel::detail {
namespace {

constexpr double minus_infinity = -std::numeric_limits<double>::infinity();

// The fewest candidates sorted by the call's sort: below, an insertion sort
// here costs less than the call.
constexpr std::int32_t fewest_candidates_sorted_by_the_call = 16;

// The search's first steps, one at a time: most searches on fibres with
// values outside the support end within them. Later steps go by blocks.
constexpr std::int32_t steps_searched_one_at_a_time = 16;
// The steps of a block, whose divisions and tests are made a vector at a
// time: whole vectors of every layer.
constexpr int search_block = 64;
static_assert(search_block % 8 == 0, "a block is whole vectors of every layer");

// The largest of the lanes of v.
template <class V>
inline double largest_lane(typename V::Vec v) {
    double lanes[V::lanes];
    V::store(lanes, v);
    double largest = lanes[0];
    for (int j = 1; j < V::lanes; ++j) largest = lanes[j] > largest ? lanes[j] : largest;
    return largest;
}

// The smallest of the lanes of v.
template <class V>
inline double smallest_lane(typename V::Vec v) {
    double lanes[V::lanes];
    V::store(lanes, v);
    double smallest = lanes[0];
    for (int j = 1; j < V::lanes; ++j) smallest = lanes[j] < smallest ? lanes[j] : smallest;
    return smallest;
}

// The cut of a fibre whose largest value is `largest`, for the simplex of
// the given radius: (s_k - radius) / k for k = 1, and for k = 2 with
// `second` (at most the fibre's second largest value) in place of it, so a
// bound below tau; never above `largest`, which is thus a candidate (a sum
// that overflows, or inf - inf, gives no bound and is left out).
inline double candidate_cut(double largest, double second, double radius) {
    double cut = largest - radius;
    const double by_two = (largest + second - radius) / 2.0;
    if (by_two > cut) cut = by_two;
    return cut <= largest ? cut : largest;
}

// What the first pass over a fibre without NaN finds: the cut, and the
// smallest value, so that a cut below every value copies the fibre whole
// rather than gathering it value by value.
struct FirstPass {
    double cut;
    double smallest;
};

// The cut (candidate_cut) and the smallest value of the n >= 1 values at p,
// none of them NaN; false, and `found` unset, when one is NaN. Two vectors a
// step, so that two chains of maxima run at once, and one unordered compare
// tests both; the second largest of their lanes' maxima stands for the
// second value.
template <class V>
inline bool first_pass_without_nan(const double* p, std::int32_t n, double radius, FirstPass& found) {
    using Vec = typename V::Vec;
    const Vec none = V::broadcast(minus_infinity);
    Vec high_a = none;
    Vec high_b = none;
    Vec low = V::broadcast(-minus_infinity);
    typename V::Mask nan = V::no_lanes();
    std::int32_t k = 0;
    for (; k + 2 * V::lanes <= n; k += 2 * V::lanes) {
        const Vec a = V::load(p + k);
        const Vec b = V::load(p + k + V::lanes);
        nan = V::either(nan, V::unordered(a, b));
        high_a = V::max(high_a, a);
        high_b = V::max(high_b, b);
        low = V::min(low, V::min(a, b));
    }
    for (; k < n; k += V::lanes) {
        const int left = n - k < V::lanes ? static_cast<int>(n - k) : V::lanes;
        const Vec a = V::load_first(p + k, left, none);
        nan = V::either(nan, V::unordered(a, a));
        high_a = V::max(high_a, a);
        low = V::min(low, V::load_first(p + k, left, V::broadcast(-minus_infinity)));
    }
    if (V::any(nan)) return false;
    double lanes[2 * V::lanes];
    V::store(lanes, high_a);
    V::store(lanes + V::lanes, high_b);
    double largest = minus_infinity;
    double second = minus_infinity;
    // By maxima and minima, without jumps to mispredict.
    for (double v : lanes) {
        const double lower = v < largest ? v : largest;
        largest = v > largest ? v : largest;
        second = lower > second ? lower : second;
    }
    found.cut = candidate_cut(largest, second, radius);
    found.smallest = smallest_lane<V>(low);
    return true;
}

// What the gather of a fibre's candidates finds: their count, and the
// largest value below the cut, which the search's step past the last
// candidate tests (-inf when every value is a candidate).
struct Gathered {
    std::int32_t count;
    double largest_below;
};

// Copies the values >= cut of the n values at p, none of them NaN, to
// candidates[0 ...], in storage order; candidates holds n doubles. The
// compares of 64 values at a time set the bits of one word, whose set bits
// are then read off: one jump a candidate, predicted but for the word's
// last, where a jump a vector was mispredicted as often as not in a short
// fibre.
template <class V>
inline Gathered gather_candidates(const double* p, std::int32_t n, double cut, double* candidates) {
    using Vec = typename V::Vec;
    static_assert(64 % V::lanes == 0, "a word holds the bits of whole vectors");
    const Vec none = V::broadcast(minus_infinity);
    const Vec cuts = V::broadcast(cut);
    Vec below = none;
    std::int32_t found = 0;
    for (std::int32_t first = 0; first < n; first += 64) {
        const std::int32_t end = n - first < 64 ? n : first + 64;
        std::uint64_t word = 0;
        std::int32_t k = first;
        for (; k + V::lanes <= end; k += V::lanes) {
            const Vec v = V::load(p + k);
            const typename V::Mask passes = V::at_least(v, cuts);
            word |= static_cast<std::uint64_t>(V::lane_bits(passes)) << (k - first);
            below = V::max(below, V::select(passes, none, v));
        }
        if (k < end) {
            // The lanes past the fibre hold the cut itself, which passes
            // and is no value below it: they are masked off.
            const int left = static_cast<int>(end - k);
            const Vec v = V::load_first(p + k, left, cuts);
            const typename V::Mask passes = V::at_least(v, cuts);
            word |= static_cast<std::uint64_t>(V::lane_bits(passes) & ((1u << left) - 1u)) << (k - first);
            below = V::max(below, V::select(passes, none, v));
        }
        for (; word != 0; word &= word - 1) candidates[found++] = p[first + lowest_bit(word)];
    }
    return {found, largest_lane<V>(below)};
}

// The search's state: the running sum and the count of values in it.
struct SearchState {
    double acc;
    std::int32_t l;
};

// simplex_threshold's steps r = m-1 down to 1 over the ascending
// candidates sorted[0 ... m-1]: each adds sorted[r] to the running sum and
// ends the search with tau = acc / l when that is >= sorted[r-1]. Returns
// true with tau when one does; false, with the state after the last step,
// when none does. The first steps run one at a time, as most searches end
// within them; past those, the sums of a block of steps are taken one after
// another, as they must be, and the block's divisions and tests are made a
// vector at a time, which matters where every value is in the support.
template <class V>
inline bool search_candidates(const double* sorted, std::int32_t m, SearchState& state, double& tau) {
    std::int32_t r = m - 1;
    for (; r >= 1 && r > m - 1 - steps_searched_one_at_a_time; --r) {
        state.acc += sorted[r];
        const double t = state.acc / static_cast<double>(state.l);
        if (t >= sorted[r - 1]) {
            tau = t;
            return true;
        }
        ++state.l;
    }
    alignas(64) double sums[search_block];
    alignas(64) double counts[search_block];
    alignas(64) double next[search_block];
    while (r >= 1) {
        const int steps = r < search_block ? static_cast<int>(r) : search_block;
        double acc = state.acc;
        for (int i = 0; i < steps; ++i) {
            acc += sorted[r - i];
            sums[i] = acc;
            counts[i] = static_cast<double>(state.l + i);
            next[i] = sorted[r - i - 1];
        }
        for (int i = 0; i < steps; i += V::lanes) {
            const int left = steps - i < V::lanes ? steps - i : V::lanes;
            const typename V::Vec one = V::broadcast(1.0);
            const typename V::Vec t =
                V::div(V::load_first(sums + i, left, one), V::load_first(counts + i, left, one));
            // Lanes past the block hold 1 / 1 against +inf, and fail.
            const unsigned ends =
                V::lane_bits(V::at_least(t, V::load_first(next + i, left, V::broadcast(-minus_infinity))));
            if (ends != 0) {
                const int at = i + lowest_bit(ends);
                tau = sums[at] / counts[at];
                return true;
            }
        }
        state.acc = acc;
        state.l += steps;
        r -= steps;
    }
    return false;
}

// Sorts the n values at a ascending by insertion.
inline void insertion_sort_candidates(double* a, std::int32_t n) {
    for (std::int32_t i = 1; i < n; ++i) {
        const double held = a[i];
        std::int32_t j = i;
        for (; j > 0 && a[j - 1] > held; --j) a[j] = a[j - 1];
        a[j] = held;
    }
}

// The threshold of the simplex of the given radius for the n values at p,
// none of them NaN, with what their first pass found (a cut at most their
// largest value);
// `sorted` holds n doubles, and `sort` sorts them. simplex_threshold's
// steps, bit for bit, over the candidates alone as long as they last.
template <class V>
inline double long_fibre_threshold(const double* p, std::int32_t n, FirstPass first, double radius,
                                   double* sorted, LongSort sort) {
    Gathered gathered = {n, minus_infinity};
    if (first.cut <= first.smallest) {
        for (std::int32_t k = 0; k < n; ++k) sorted[k] = p[k];
    } else {
        gathered = gather_candidates<V>(p, n, first.cut, sorted);
    }
    const std::int32_t m = gathered.count;
    if (m < fewest_candidates_sorted_by_the_call) {
        insertion_sort_candidates(sorted, m);
    } else {
        sort(sorted, m);
    }
    // sorted[0 ... m-1] is the fibre sorted whole, sorted_whole[n-m ... n-1];
    // sorted[r] here is sorted_whole[r + n - m] there.
    SearchState state = {-radius, 1};
    double tau;
    if (search_candidates<V>(sorted, m, state, tau)) return tau;
    double acc = state.acc;
    const std::int32_t l = state.l;
    if (m == n) return (sorted[0] + acc) / static_cast<double>(n);
    // The step at sorted_whole[n-m], whose test reads the value below it.
    acc += sorted[0];
    const double t = acc / static_cast<double>(l);
    if (t >= gathered.largest_below) return t;
    for (std::int32_t k = 0; k < n; ++k) sorted[k] = p[k];
    sort(sorted, n);
    return simplex_threshold(sorted, n, radius);
}

// Writes max(p[k] - tau, +0.0) to to[k] for the n values at p, value k read
// before value k is written (p may be to).
template <class V>
inline void write_side_by_side(const double* p, double tau, double* to, std::int32_t n) {
    using Vec = typename V::Vec;
    const Vec taus = V::broadcast(tau);
    std::int32_t k = 0;
    for (; k + V::lanes <= n; k += V::lanes) V::store(to + k, clamp_at_zero<V>(V::sub(V::load(p + k), taus)));
    if (k < n) {
        const int left = static_cast<int>(n - k);
        V::store_first(to + k, clamp_at_zero<V>(V::sub(V::load_first(p + k, left, taus), taus)), left);
    }
}

// The count fibres of n > max_fibre_length values at from[i *
// from_fibre_stride + k * from_value_stride], projected onto the simplex of
// the given radius into first[i * fibre_stride + k * value_stride] (from ==
// first with the same strides: in place); `sorted` and `values` hold n
// doubles each, and `sort` sorts the candidates.
template <class V>
void project_long_fibres(double* first, std::int64_t count, std::ptrdiff_t value_stride,
                         std::ptrdiff_t fibre_stride, const double* from, std::ptrdiff_t from_value_stride,
                         std::ptrdiff_t from_fibre_stride, std::int32_t n, double radius, double* sorted,
                         double* values, LongSort sort) {
    for (std::int64_t i = 0; i < count; ++i) {
        const double* source = from + i * from_fibre_stride;
        double* to = first + i * fibre_stride;
        const double* p = source;
        if (from_value_stride != 1) {
            for (std::int32_t k = 0; k < n; ++k) values[k] = source[k * from_value_stride];
            p = values;
        }
        FirstPass pass;
        if (!first_pass_without_nan<V>(p, n, radius, pass)) {
            project_fibre_into(p, 1, to, value_stride, n, radius, sorted);
            continue;
        }
        const double tau = long_fibre_threshold<V>(p, n, pass, radius, sorted, sort);
        if (value_stride == 1) {
            write_side_by_side<V>(p, tau, to, n);
        } else {
            for (std::int32_t k = 0; k < n; ++k) {
                const double d = p[k] - tau;
                to[k * value_stride] = d > 0.0 ? d : 0.0;
            }
        }
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LONG_FIBRES_H
