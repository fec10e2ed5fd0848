// The threshold search, lane by lane across the vectors of a block: the
// exact path's steps (simplex_threshold) with the same operations in the
// same order, on the rows of a sorted block, largest first, for the simplex
// of a radius (finite and positive), where the running sum starts. A lane that has
// found its threshold keeps it while the others go on; the search leaves
// early once every lane has found one. No row may hold a NaN, but where the
// caller says that the quicksort in the lanes sorted them (NanAllowed); a
// threshold may be NaN (nan_contract.h).
#ifndef TAVREL_KERNEL_VECTOR_LANES_SEARCH_H
#define TAVREL_KERNEL_VECTOR_LANES_SEARCH_H

#include "constants.h"
#include "layer.h"
#include "nan_contract.h"

namespace tavrel::detail {
namespace {

// acc / l for a count 1 <= l <= max_fibre_length. Dividing by a power of two
// is an exact scaling, so the product with the exact reciprocal gives the same
// bits as the division, at a fraction of its cost.
template <class V>
TAVREL_INLINE_BLOCK typename V::Vec divide_by_count(typename V::Vec acc, int l) {
    if ((l & (l - 1)) == 0) return V::mul(acc, V::broadcast(1.0 / static_cast<double>(l)));
    return V::div(acc, V::broadcast(static_cast<double>(l)));
}

// Whether the search tests for its end after `step` of the n - 1 steps of a
// fibre of n values. The last step never does: the fallback after it is a
// select, not a branch.
constexpr bool search_tests_after(int step, int n) {
    if (step >= n - 1) return false;
    if (n <= longest_fibre_tested_once) return step == steps_before_first_test;
    return step >= steps_before_first_test;
}

// The state of the threshold search for each vector of a block: the running
// sum, the threshold so far, and the lanes still searching.
template <class V, int Vectors>
struct Search {
    typename V::Vec acc[Vectors];
    typename V::Vec tau[Vectors];
    typename V::Mask open[Vectors];
};

template <class V, int Vectors>
TAVREL_INLINE_BLOCK Search<V, Vectors> start_search(double radius) {
    Search<V, Vectors> search;
    for (int b = 0; b < Vectors; ++b) {
        search.acc[b] = V::broadcast(-radius);
        search.tau[b] = search.acc[b];  // every lane is set before the end
        search.open[b] = V::all_lanes();
    }
    return search;
}

// Step l of the search (l values summed): adds `value`, the l-th largest
// value of each lane, and tests against `next`, the (l+1)-th largest.
// Returns the lanes still open. With NanAllowed a lane may hold NaN, which
// it adds as the exact search does.
template <class V, int Vectors, bool NanAllowed = false>
TAVREL_INLINE_BLOCK typename V::Mask search_step(Search<V, Vectors>& search,
                                                 const typename V::Vec (&value)[Vectors],
                                                 const typename V::Vec (&next)[Vectors], int l) {
    TAVREL_LANES_ASSERT((NanAllowed || (no_nan_in<V, Vectors>(&value, 1) && no_nan_in<V, Vectors>(&next, 1))),
                        "the search");
    typename V::Mask any_open = V::no_lanes();
    for (int b = 0; b < Vectors; ++b) {
        search.acc[b] = V::add(search.acc[b], value[b]);
        const typename V::Vec t = divide_by_count<V>(search.acc[b], l);
        // An open lane takes t; the lane that finds its threshold here
        // closes and keeps it.
        search.tau[b] = V::select(search.open[b], t, search.tau[b]);
        search.open[b] = V::but_not(search.open[b], V::at_least(t, next[b]));
        any_open = V::either(any_open, search.open[b]);
    }
    return any_open;
}

// tau[b] receives the threshold of each lane of the ascending rows
// sorted[0 ... N-1][b] for the simplex of the given radius:
// simplex_threshold, lane by lane. NanAllowed as for search_step.
template <class V, int N, int Vectors, bool NanAllowed = false>
TAVREL_INLINE_BLOCK void search_rows(const typename V::Vec (*sorted)[Vectors],
                                     typename V::Vec (&tau)[Vectors], double radius) {
    TAVREL_LANES_ASSERT((NanAllowed || no_nan_in<V, Vectors>(sorted, N)), "the search");
    Search<V, Vectors> search = start_search<V, Vectors>(radius);
    for (int r = N - 1; r >= 1; --r) {
        const typename V::Mask any_open =
            search_step<V, Vectors, NanAllowed>(search, sorted[r], sorted[r - 1], N - r);
        if (search_tests_after(N - r, N) && !V::any(any_open)) {
            for (int b = 0; b < Vectors; ++b) tau[b] = search.tau[b];
            return;
        }
    }
    for (int b = 0; b < Vectors; ++b) {
        const typename V::Vec fallback =
            V::div(V::add(sorted[0][b], search.acc[b]), V::broadcast(static_cast<double>(N)));
        tau[b] = V::select(search.open[b], fallback, search.tau[b]);
    }
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_SEARCH_H
