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

// The scratch space of one call on fibres of more than max_fibre_length
// values, each buffer null or of the call's fibre length in doubles:
// `sorted`, where a fibre is sorted (the exact path) or its candidates
// gathered and sorted (the vector routes); `values`, a fibre's values
// gathered side by side when its own are not; for the l1 ball `magnitudes`.
// Held by plain pointers, freed by release_scratch: a destructor would need
// unwinding tables, which the MATLAB module, linking the kernel without the
// C++ runtime's exceptions, cannot have.
struct LongFibreScratch {
    double* sorted = nullptr;
    double* values = nullptr;
    double* magnitudes = nullptr;
};

// The scratch of a call on fibres of `length` values: none for length <=
// max_fibre_length, which automatic storage serves. False, with nothing
// held, when the heap refused.
bool allocate_scratch(LongFibreScratch& scratch, std::int32_t length, Projection projection);

// Frees what allocate_scratch took; the buffers become null.
void release_scratch(LongFibreScratch& scratch);

}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_LONG_FIBRES_H
