// What the entries share for fibres of more than max_fibre_length values,
// which automatic storage of fixed size cannot hold: the scratch space,
// allocated on the heap once a call and reused by each of its fibres, and
// the projections a fibre can take.
#ifndef TAVREL_KERNEL_LONG_FIBRES_H
#define TAVREL_KERNEL_LONG_FIBRES_H

#include <cstdint>

namespace tavrel::detail {

// The set a fibre is projected onto: the simplex of radius z,
// {x : x_k >= 0, sum_k x_k = z}, or the l1 ball of radius z,
// {x : sum_k |x_k| <= z}.
enum class Projection { simplex, l1_ball };

// True for a radius the entries take: finite and positive (NaN, infinities,
// zeros of either sign and negative values are refused).
constexpr bool is_valid_radius(double radius) { return radius > 0.0 && radius <= 1.7976931348623157e308; }

// A sort of n values without NaN, ascending, that any correct sort may be:
// sort_without_nan (std::sort), or where the library is built with
// Highway, its vqsort (sort_by_vqsort).
using LongSort = void (*)(double* a, std::int64_t n);

// The scratch space of one call on fibres of more than max_fibre_length
// values, each buffer null or of the call's fibre length in doubles:
// `sorted`, where a fibre is sorted (the exact path) or its candidates
// gathered and sorted (the vector routes); `values`, a fibre's values
// gathered side by side when its own are not; for the l1 ball `magnitudes`;
// and `sort`, which sorts a long fibre's candidates.
// Held by plain pointers, freed by release_scratch: a destructor would need
// unwinding tables, which the MATLAB module, linking the kernel without the
// C++ runtime's exceptions, cannot have.
struct LongFibreScratch {
    double* sorted = nullptr;
    double* values = nullptr;
    double* magnitudes = nullptr;
    LongSort sort = nullptr;
};

// The sort of the C entries: sort_by_vqsort where the library has it,
// otherwise sort_without_nan. Defined with the C entries, in the library
// only: the modules, which keep the 40-value limit, never link it.
LongSort library_long_sort();

// Highway's vqsort of the n values at a; only where the library is built
// with Highway (TAVREL_WITH_VQSORT).
void sort_by_vqsort(double* a, std::int64_t n);

// The scratch of a call on fibres of `length` values: none for length <=
// max_fibre_length, which automatic storage serves. False, with nothing
// held, when the heap refused.
bool allocate_scratch(LongFibreScratch& scratch, std::int32_t length, Projection projection);

// Frees what allocate_scratch took; the buffers become null.
void release_scratch(LongFibreScratch& scratch);

}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_LONG_FIBRES_H
