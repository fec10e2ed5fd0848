// What each part of the vector path may see of NaN, and what it does with
// it: the one place that says so. In the sanitizer build (TAVREL_CHECK_LANES)
// TAVREL_LANES_ASSERT checks each part's side of it over the lanes and
// aborts with the part's name; elsewhere it compiles to nothing.
//
// The exact path's results for a fibre that holds a NaN depend on where its
// quicksort leaves each NaN, which no network reproduces (min and max do not
// order a NaN as its comparisons do). So NaN enters the vector path at one
// door, NanRoute (nan_route.h), which a block in place calls once to load and
// sort its rows and a tile once after its copy, and which writes the fibres
// it set aside once they fill a vector and when the stack is done:
//
//   part                         NaN it may see            what it does with it
//   networks (networks.h), and   none                      -
//     so the tiles' thresholds
//   search (search.h)            only in the lanes that    adds it as the exact search
//                                the quicksort in the      does: the same operations, so
//                                lanes sorted in a block   the same threshold, NaN where
//                                in place (1-5 values,     that one is NaN
//                                NanAllowed)
//   write-back (write_back,      any, in the values and    stores +0.0 for a NaN difference
//     blocks.h; write_tile,      the threshold             (clamp_at_zero, layer.h), as the
//     tiles.h; the write-out,                              exact path stores it
//     set_aside.h)
//   the quicksort in the lanes   any                       the exact path's sequence from each
//     (quicksort_lanes.h)                                  lane's top down to its highest NaN;
//                                                          its own network gets -inf for NaN
//                                                          lanes, whose result it drops
//   the bit replay               any                       the values the exact sort puts above
//     (bit_replay.h)                                       the fibre's highest NaN
//
// What NanRoute does with a fibre that holds a NaN, by fibre length:
//   1-5     (longest_fibre_sorted_in_its_block) the vector of the block that
//           holds it is sorted by the quicksort in the lanes, and the block
//           searches and writes it back as any other: the exact path's
//           operations on the exact path's sequence give its bits, NaN or
//           not. The quicksort costs a vector little more than the network
//           at these lengths, and replacing the NaN lanes before the search
//           made the NaN families slower (docs/experiments.md, "up to 5
//           values, the rows of a lane");
//   6-8     fibres with a NaN and a number are set aside before their block
//           is sorted; every NaN lane of the block becomes -inf. Its search
//           gives -inf, and the write-back +0.0 (NaN - -inf is NaN) or +inf
//           (a number - -inf): the result of a masked fibre (NaN alone, the
//           exact path's result +0.0 everywhere), or values that the fibre
//           set aside overwrites. A vector of fibres set aside is sorted by
//           the quicksort in the lanes, and each lane's rows from its
//           highest NaN down become +inf;
//   9-40    the same in the tile buffer; a fibre set aside keeps in its lane
//           the values that the bit replay finds above its highest NaN and
//           -inf for the rest, is sorted by a network, and the rows of its
//           -inf values become +inf.
// For the fibres set aside the search then reads the values the exact
// search reads, and where that one adds the highest NaN, its sum and
// threshold NaN, this one adds +inf: its threshold is +inf, or NaN where a
// -inf lies above (-inf + inf). Either projects every value to +0.0, as the
// NaN threshold does: x - inf is -inf or NaN, and NaN - tau is NaN.
#ifndef TAVREL_KERNEL_VECTOR_LANES_NAN_CONTRACT_H
#define TAVREL_KERNEL_VECTOR_LANES_NAN_CONTRACT_H

#include <limits>

#if defined(TAVREL_CHECK_LANES)
#  include <cstdio>
#  include <cstdlib>
#endif

#include "layer.h"

#if defined(TAVREL_CHECK_LANES)
#  define TAVREL_LANES_ASSERT(condition, part) \
    ((condition) ? static_cast<void>(0) : ::tavrel::detail::lanes_assert_failed(part, __FILE__, __LINE__))
#else
#  define TAVREL_LANES_ASSERT(condition, part) static_cast<void>(0)
#endif

namespace tavrel::detail {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

#if defined(TAVREL_CHECK_LANES)
[[noreturn]] inline void lanes_assert_failed(const char* part, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: %s saw a NaN that the NaN contract (lanes/nan_contract.h) keeps from it\n",
                 file, line, part);
    std::abort();
}
#endif

// Whether no lane of the rows v[0 ... R-1] of a block holds a NaN.
template <class V, int Vectors>
inline bool no_nan_in(const typename V::Vec (*v)[Vectors], int rows) {
    return !any_nan_in<V>(&v[0][0], rows * Vectors);
}

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_NAN_CONTRACT_H
