// The vector path's tuning constants, each with the reason for its value, and
// the limits the code relies on, checked where the compiler can check them.
//
// How a fibre of n values goes through the vector path:
//
//   n        block            sort                          search              memory
//   1-8      2 vectors        network on all n values       all n - 1 steps,    in place
//                                                           tested once
//   9-10     2 vectors        network on all n values       tested after every  tiles of 64
//                                                           step from the 4th   fibres
//   11-16    2 vectors        the largest 8 values;         the first 7 steps;  tiles
//                             the full network if the       the rest after the
//   17-40    1 vector         search needs more             full network
//
// A fibre that holds a NaN takes one of two routes: up to
// longest_fibre_sorted_in_its_block values the vector that holds it is
// sorted in its block by the quicksort in the lanes (quicksort_lanes.h);
// longer fibres are set aside before their block is sorted and projected a
// vector of them at a time (set_aside.h), sorted by that quicksort up to
// longest_fibre_quicksorted values and from there by a network, on the
// values that a replay of the exact sort finds above the highest NaN
// (bit_replay.h). What each part may see of NaN is in nan_contract.h. The
// measurements behind each choice are in docs/experiments.md.
#ifndef TAVREL_KERNEL_VECTOR_LANES_CONSTANTS_H
#define TAVREL_KERNEL_VECTOR_LANES_CONSTANTS_H

#include "fibre_projection.h"

namespace tavrel::detail {
namespace {

// Rows that the network's order tries to keep in registers: fewer than the
// 16 vector registers of AVX2, which leaves room for the comparators' work.
constexpr int rows_in_registers = 12;

// The search runs this many steps before it first tests whether every lane
// has found its threshold. Most 8-lane blocks of 10 normal random values end
// within 4 steps, and a first test after 4 steps beats one after 6: the
// steps saved outweigh the mispredicted exits (docs/experiments.md, "first
// exit test of the search").
constexpr int steps_before_first_test = 4;

// Fibres up to this length test only once, after steps_before_first_test
// steps, and then run the few steps left without a test: their blocks are
// short, and an exit mispredicted on fibres whose search ends at varying
// steps (near the simplex, few distinct values) cost them much of their
// time (docs/experiments.md, "the search's end tested once"). Longer fibres
// test after every step from then on.
constexpr int longest_fibre_tested_once = 8;

// Vectors per block: for short fibres two vectors of work interleaved give the
// CPU more to do while a division or the search's chain of sums is in flight.
// From 17 values on one vector already needs more registers than there are,
// and a second one only adds spills.
constexpr int longest_fibre_of_two_vectors = 16;

// Values of each lane that the selection keeps: the largest selected_values
// values, ascending, decide the search's first selected_values - 1 steps,
// within which nearly every 4-lane block of normal random fibres of 40
// values ends its search (docs/experiments.md, "selection of the 8
// largest").
// A power of two, so that a bitonic cleaner sorts the merged values.
constexpr int selected_values = 8;

// The shortest fibres for which the selection pays off. For 10 values a full
// sort takes 31 compare-exchanges and the selection 32 plus 2 maxima; the
// selection is slower at 10 values and faster from 11 on.
constexpr int shortest_selected_fibre = 11;

// Fibres per tile: 512 bytes of each of a tile's rows, whole cache lines and
// whole vectors of every target. A tile of the longest fibres (20 KiB) stays
// in the L1 cache.
constexpr int tile_fibres = 64;

// The shortest fibres worth a tile. A block's rows of up to 8 values fit the
// ways of an 8-way L1 cache even when the stride maps them all to one set, so
// shorter fibres are projected in place and save the copy into the buffer.
// A tile slows fibres of 3 values down and speeds those of 40 up; at 10
// values it is faster on a 64 x 64 stack and slower on a 512 x 512 one.
constexpr int shortest_tiled_fibre = 9;

// One tile that mostly needed the full sort sends this many tiles after it
// straight to the full sort, past the selection; the tile after them tries
// the selection again.
constexpr int tiles_sorted_fully_after = 16;

// How many tiles ahead of the one being written a tile prefetches the
// stack's rows; also how many tiles' worth of fibres ahead blocks in place
// (fewest_prefetched_block_values) and row blocks prefetch theirs. A tile's
// prefetches go to the L2 cache on x86-64 (the layers' prefetch): its rows
// compete for a few sets of the L1 cache (for a stride of a power of two,
// all of its rows for one set), so that lines brought there a tile ahead
// were mostly evicted again before they were read. The blocks' prefetches,
// a few kilobytes ahead, go to the L1 cache (prefetch_to_l1). At 20 and 40
// values 2 tiles ahead is as fast as 3 or 4; one tile ahead, in one burst
// after the copy, was no faster than no prefetch at all.
constexpr int tiles_prefetched_ahead = 2;

// Fibres one after another in place (value_stride 1), fewest_banded_fibres
// of them or more, are split into tile_bands bands, read and written all at
// once: a tile takes tile_fibres / tile_bands fibres from each (layouts.h).
// One core moves memory faster along several places at once than along one:
// the prefetchers run ahead in each page being read, and a single pass has
// one such page at a time (docs/experiments.md, "rows of 9 values or more in
// place").
constexpr int tile_bands = 8;

// Below this many fibres of shortest_tiled_fibre values or more, a call's
// fibres fit the L2 cache, where bands neither help nor hurt.
constexpr int fewest_banded_fibres = 64 * tile_fibres;

// Fibres side by side of up to 8 values, in stacks of this many values or
// more, are prefetched a few tiles ahead into the L1 cache as their blocks
// are read (project_blocks): faster at 512 x 512, read from memory; smaller
// stacks are in the L2 cache already, where the prefetch made the blocks
// slower (docs/experiments.md, "the stack's blocks prefetched").
constexpr std::int64_t fewest_prefetched_block_values = std::int64_t{1} << 18;

// Doubles per cache line, the step of the prefetches.
constexpr int line_doubles = 8;

// The longest fibres whose NaN is sorted in their block: up to 5 values the
// exact path's quicksort takes at most one partition step, a few compares and
// selects per vector; from 6 values its steps cost a vector as much as
// setting its NaN fibres aside.
constexpr int longest_fibre_sorted_in_its_block = 5;

// The longest fibres set aside for their NaN that a vector of them sorts by
// the quicksort in the lanes. Its steps cost a vector about as much as the
// replay costs one fibre at 6 values; from 9 values on they grow with the
// parts of the partition, and each length's steps are code of its own.
constexpr int longest_fibre_quicksorted = 8;

// The fibres set aside for their NaN from 9 values on are sorted by a
// network for their length rounded up to a multiple of this: four networks
// (16, 24, 32 and 40 rows) serve those lengths, and none sorts many more
// rows than its fibres have.
constexpr int short_set_aside_rows = 8;

// The widest layer: AVX-512, 8 doubles per vector.
constexpr int widest_lanes = 8;

static_assert((selected_values & (selected_values - 1)) == 0, "a bitonic cleaner needs a power of two");
static_assert(selected_values < shortest_selected_fibre, "the selection keeps fewer values than a fibre has");
static_assert(longest_fibre_tested_once < shortest_tiled_fibre &&
                  shortest_tiled_fibre <= shortest_selected_fibre &&
                  shortest_selected_fibre <= longest_fibre_of_two_vectors,
              "the regimes of the table above follow each other in this order");
static_assert(tile_fibres % (2 * widest_lanes) == 0, "a tile holds whole blocks of every layer");
static_assert(longest_fibre_sorted_in_its_block < longest_fibre_quicksorted &&
                  longest_fibre_quicksorted < shortest_tiled_fibre,
              "the quicksort in the lanes sorts a block's vector, then a vector of fibres set aside from "
              "blocks in place");
static_assert(max_fibre_length % short_set_aside_rows == 0,
              "the longest fibres set aside fill their network");
static_assert(tile_fibres <= 64 && max_fibre_length <= 64,
              "a tile's fibres and a fibre's values are bits of a 64-bit word (bit_replay.h)");
static_assert(tile_fibres % line_doubles == 0, "a tile's row is whole cache lines");
static_assert(tile_bands % widest_lanes == 0 && tile_fibres % tile_bands == 0,
              "a square's fibres lie in bands of their own, and a tile takes as many fibres from each");
static_assert(max_fibre_length * tile_fibres * sizeof(double) <= 20 * 1024,
              "a tile of the longest fibres fits the L1 cache");

}  // namespace
}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_VECTOR_LANES_CONSTANTS_H
