// The sorting networks and the selection of a fibre's largest values, lane
// by lane across the vectors of a block: Batcher's merge-exchange network
// for a full sort, put in an order that keeps few rows live, and for long
// fibres a selection that sorts groups of selected_values rows and merges
// each into the largest values so far with a bitonic cleaner. Both compare
// with min and max, so no lane may hold a NaN (nan_contract.h).
#ifndef TAVREL_KERNEL_VECTOR_LANES_NETWORKS_H
#define TAVREL_KERNEL_VECTOR_LANES_NETWORKS_H

#include <cstddef>
#include <utility>

#include "constants.h"
#include "layer.h"
#include "nan_contract.h"

namespace tavrel::detail {
namespace {

// Calls visit(low, high) for each comparator of Batcher's merge-exchange
// network for n values (Knuth, TAOCP vol. 3, 5.2.2, algorithm M), one layer of
// independent comparators after another. Works for any n, not only powers of
// two; n < 2 has no comparator.
template <class Visit>
constexpr void merge_exchange(int n, Visit visit) {
    int top = 1;
    while (top < n) top *= 2;
    for (int p = top / 2; p > 0; p /= 2) {
        int q = top / 2;
        int r = 0;
        int d = p;
        for (;;) {
            for (int i = 0; i + d < n; ++i) {
                if ((i & p) == r) visit(i, i + d);
            }
            if (q == p) break;
            d = q - p;
            q /= 2;
            r = p;
        }
    }
}

constexpr int comparator_count(int n) {
    int count = 0;
    merge_exchange(n, [&count](int, int) { ++count; });
    return count;
}

struct Comparator {
    int low;
    int high;
};

// The comparators of the network for N values, as a constant table.
template <int N>
struct Network {
    static constexpr int size = comparator_count(N);
    Comparator pairs[size > 0 ? size : 1];
};

// Puts the comparators of `network` into an order that keeps few rows live at
// once. Merge-exchange runs layer after layer, and every layer of a long
// fibre touches all its rows: with more rows than registers, each layer then
// stores and reloads most of them. The new order keeps the comparators of
// each row in their order, so the network and its result are unchanged; of
// the comparators whose rows are ready, it takes first one whose rows were
// both among the last rows_in_registers used, then one with one such row,
// and among equals the earliest in layer order. With fewer rows than that
// every comparator scores alike, and the order stays the layer order. Every
// vector unit computes these orders while it compiles, so the work per step
// is kept to a scan of the rows and of the recent rows.
template <int N>
constexpr void order_for_registers(Network<N>& network) {
    constexpr int size = Network<N>::size;
    if constexpr (size > 1 && N >= rows_in_registers) {
        // head[row]: the first comparator on the row not yet taken, size for
        // none; a comparator is ready when it is the head of both its rows.
        int head[N] = {};
        int next_low[size] = {};   // the comparator after c on its low row
        int next_high[size] = {};  // the comparator after c on its high row
        for (int row = 0; row < N; ++row) head[row] = size;
        for (int c = size - 1; c >= 0; --c) {
            const Comparator pair = network.pairs[c];
            next_low[c] = head[pair.low];
            next_high[c] = head[pair.high];
            head[pair.low] = c;
            head[pair.high] = c;
        }
        // The last rows_in_registers rows used, the latest first.
        int recent_rows[rows_in_registers] = {};
        int recent_count = 0;
        bool recent[N] = {};
        const auto use = [&](int row) {
            int at = 0;
            while (at < recent_count && recent_rows[at] != row) ++at;
            if (at == recent_count) {
                if (recent_count < rows_in_registers) {
                    ++recent_count;
                } else {
                    recent[recent_rows[rows_in_registers - 1]] = false;
                }
                at = recent_count - 1;
            }
            for (; at > 0; --at) recent_rows[at] = recent_rows[at - 1];
            recent_rows[0] = row;
            recent[row] = true;
        };
        Network<N> ordered{};
        for (int step = 0; step < size; ++step) {
            // Each ready comparator is the head of its low row.
            int best = size;
            int best_score = -1;
            for (int row = 0; row < N; ++row) {
                const int c = head[row];
                if (c == size) continue;
                const Comparator pair = network.pairs[c];
                if (pair.low != row || head[pair.high] != c) continue;
                const int score = (recent[pair.low] ? 1 : 0) + (recent[pair.high] ? 1 : 0);
                if (score > best_score || (score == best_score && c < best)) {
                    best = c;
                    best_score = score;
                }
            }
            const Comparator pair = network.pairs[best];
            head[pair.low] = next_low[best];
            head[pair.high] = next_high[best];
            use(pair.low);
            use(pair.high);
            ordered.pairs[step] = pair;
        }
        network = ordered;
    }
}

template <int N>
constexpr Network<N> make_network() {
    Network<N> network{};
    int c = 0;
    merge_exchange(N, [&network, &c](int low, int high) { network.pairs[c++] = Comparator{low, high}; });
    // With the light inlining the rows of a long network live in memory
    // anyway, and the layer order saves the compiler the work of the other.
#if !defined(TAVREL_LIGHT_INLINING)
    order_for_registers(network);
#endif
    return network;
}

template <int N>
constexpr Network<N> network = make_network<N>();

// Compare-exchanges row `low` with row `high` of every vector of a block.
template <class V, int Vectors>
TAVREL_INLINE_BLOCK void compare_exchange(typename V::Vec (&low)[Vectors], typename V::Vec (&high)[Vectors]) {
    for (int b = 0; b < Vectors; ++b) {
        const typename V::Vec smaller = V::min(low[b], high[b]);
        high[b] = V::max(low[b], high[b]);
        low[b] = smaller;
    }
}

// Runs the comparators table.pairs[I]... on the rows v of a block, in order,
// as straight-line code. Assumes no lane holds a NaN. The comparators are
// expanded in a braced list, which runs them in order and, unlike a fold
// expression, has no nesting limit (clang stops at 256).
template <class V, int Vectors, const auto& table, std::size_t... I>
TAVREL_INLINE_BLOCK void run_comparators([[maybe_unused]] typename V::Vec (*v)[Vectors],
                                         std::index_sequence<I...>) {
    [[maybe_unused]] const int in_order[] = {
        0, (compare_exchange<V, Vectors>(v[table.pairs[I].low], v[table.pairs[I].high]), 0)...};
}

// Sorts each lane of the rows v[0 ... N-1] of a block ascending. No lane may
// hold a NaN: min and max would not order it as the exact sort does.
template <class V, int N, int Vectors>
TAVREL_INLINE_BLOCK void sort_lanes(typename V::Vec (*v)[Vectors]) {
    TAVREL_LANES_ASSERT((no_nan_in<V, Vectors>(v, N)), "a sorting network");
    run_comparators<V, Vectors, network<N>>(v, std::make_index_sequence<Network<N>::size>{});
}

// The comparators of a bitonic cleaner: half-cleaners of span
// selected_values / 2, ..., 2, 1, which together sort any bitonic sequence of
// selected_values rows.
struct BitonicCleaner {
    static constexpr int size = selected_values / 2 * 3;
    Comparator pairs[size];
};
static_assert(selected_values == 8, "the cleaner has log2(selected_values) = 3 layers");

constexpr BitonicCleaner make_bitonic_cleaner() {
    BitonicCleaner cleaner{};
    int c = 0;
    for (int span = selected_values / 2; span > 0; span /= 2) {
        for (int i = 0; i < selected_values; ++i) {
            if ((i & span) == 0) cleaner.pairs[c++] = Comparator{i, i + span};
        }
    }
    return cleaner;
}

constexpr BitonicCleaner bitonic_cleaner = make_bitonic_cleaner();

// Loads the Rows <= selected_values rows at `first`, sorts them, and keeps in
// top[0 ... selected_values-1] the selected_values largest values, ascending,
// of top and those rows, lane by lane. The maxima top[i] and group[Rows-1-i]
// (top[i] alone for i >= Rows) hold them as a bitonic sequence, which the
// cleaner sorts.
template <class V, int Rows, int Vectors>
TAVREL_INLINE_BLOCK void merge_group(const double* first, std::ptrdiff_t stride,
                                     typename V::Vec (*top)[Vectors]) {
    typename V::Vec group[Rows][Vectors];
    load_rows<V, Rows, Vectors>(first, stride, group);
    sort_lanes<V, Rows, Vectors>(group);
    for (int i = 0; i < Rows; ++i) {
        for (int b = 0; b < Vectors; ++b) top[i][b] = V::max(top[i][b], group[Rows - 1 - i][b]);
    }
    run_comparators<V, Vectors, bitonic_cleaner>(top, std::make_index_sequence<BitonicCleaner::size>{});
}

// top receives the selected_values largest values of each lane of the N rows
// at `first`, ascending: the first group of selected_values rows sorted, then
// every further group (the last one shorter when N is not a multiple) merged
// in. No value may be NaN. Group... numbers the further whole groups from 0.
template <class V, int N, int Vectors, std::size_t... Group>
TAVREL_INLINE_BLOCK void select_top(const double* first, std::ptrdiff_t stride,
                                    typename V::Vec (*top)[Vectors], std::index_sequence<Group...>) {
    constexpr int M = selected_values;
    load_rows<V, M, Vectors>(first, stride, top);
    sort_lanes<V, M, Vectors>(top);
    [[maybe_unused]] const int in_order[] = {
        0,
        (merge_group<V, M, Vectors>(first + (static_cast<int>(Group) + 1) * M * stride, stride, top), 0)...};
    if constexpr (N % M != 0) merge_group<V, N % M, Vectors>(first + N / M * M * stride, stride, top);
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_NETWORKS_H
