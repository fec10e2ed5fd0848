// The exact scalar path of the projection: the reference that every faster
// path must match bit for bit, the path of every fibre where no vector target
// runs, and of a lone fibre of up to longest_lone_fibre_on_the_exact_path
// values (a call on one such fibre, or the one left over after whole blocks
// or buffers of fibres). Other fibres left over go through a vector buffer.
#ifndef TAVREL_KERNEL_FIBRE_PROJECTION_EXACT_H
#define TAVREL_KERNEL_FIBRE_PROJECTION_EXACT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrel::detail {

// |x| by its sign bit alone, without a branch on it: -0.0 gives +0.0, and a
// NaN stays a NaN (whose sign no result shows: the projection never writes
// a NaN, and no comparison or sum reads its sign).
inline double magnitude(double x) { return std::fabs(x); }

// The threshold tau of an ascending fibre sorted[0 ... n-1], 1 <= n, for
// the simplex of the given radius {x : x_k >= 0, sum_k x_k = radius}.
// The running sum starts at -radius (the radius enters only there) and
// adds values from the largest down; the search ends at the first r with
// sum / l >= sorted[r - 1], ties included. If it runs out, the smallest value
// is added last and the sum is divided by n. A NaN in the sum makes every test
// false, so tau comes out NaN.
double simplex_threshold(const double* sorted, std::int32_t n, double radius);

// Projects the n values from[0], from[from_stride], ... into to[0],
// to[to_stride], ...: the two fibres are the same (in place) or share no
// value. n outside 1 ... max_fibre_length does nothing.
void project_fibre_into(const double* from, std::ptrdiff_t from_stride, double* to, std::ptrdiff_t to_stride,
                        std::int32_t n);

// project_fibre_into onto the simplex of the given radius (finite and
// positive), for any n >= 1: a fibre of more than max_fibre_length values is
// sorted in `sorted`, which must hold n doubles (below that it may be null),
// by sort_without_nan when it holds no NaN, by sort_ascending_any_length when
// it does. n < 1 does nothing.
void project_fibre_into(const double* from, std::ptrdiff_t from_stride, double* to, std::ptrdiff_t to_stride,
                        std::int32_t n, double radius, double* sorted);

// The first step of the l1-ball projection of the n values from[0],
// from[from_stride], ...: their magnitudes |from[k]| into magnitudes[0 ...
// n-1], and whether the fibre lies in the ball of the given radius,
// {x : sum_k |x_k| <= radius}, with the sum taken in storage order.
inline bool gather_magnitudes(const double* from, std::ptrdiff_t from_stride, std::int32_t n, double radius,
                              double* magnitudes) {
    double s = 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
        magnitudes[k] = magnitude(from[k * from_stride]);
        s += magnitudes[k];
    }
    return s <= radius;
}

// The last step: the magnitudes' simplex projection p into to[0],
// to[to_stride], ..., each p as +0.0 when it is 0, as -p where the fibre's
// value from[k * from_stride] is negative, else as p. Value k of from is
// read before value k of to is written, so the two may be one fibre.
inline void write_signed_projection(const double* projected, const double* from, std::ptrdiff_t from_stride,
                                    double* to, std::ptrdiff_t to_stride, std::int32_t n) {
    for (std::int32_t k = 0; k < n; ++k) {
        // p is positive or +0.0: -p where x < 0 and p is not 0. The two
        // selects compile without a branch on the signs, which are as
        // unpredictable as the input.
        const double p = projected[k];
        const double x = from[k * from_stride];
        const double negated = x < 0.0 ? -p : p;
        to[k * to_stride] = p == 0.0 ? p : negated;
    }
}

// Copies the n values of a fibre that lies in the ball, unless from is to.
inline void copy_kept_fibre(const double* from, std::ptrdiff_t from_stride, double* to, std::ptrdiff_t to_stride,
                            std::int32_t n) {
    if (from == to) return;
    for (std::int32_t k = 0; k < n; ++k) to[k * to_stride] = from[k * from_stride];
}

// Projects the n values from[0], from[from_stride], ... onto the l1 ball of
// the given radius into to[0], to[to_stride], ...: a fibre in the ball
// (gather_magnitudes) is copied unchanged (in place: nothing is written);
// otherwise its magnitudes, gathered in `magnitudes` (n doubles), are
// projected onto the simplex of that radius by `project_simplex` and
// written back with the fibre's signs (write_signed_projection).
// project_simplex(values, n) projects n contiguous values in place.
template <typename ProjectSimplex>
void project_l1_fibre_into(const double* from, std::ptrdiff_t from_stride, double* to,
                           std::ptrdiff_t to_stride, std::int32_t n, double radius, double* magnitudes,
                           ProjectSimplex project_simplex) {
    if (gather_magnitudes(from, from_stride, n, radius, magnitudes)) {
        return copy_kept_fibre(from, from_stride, to, to_stride, n);
    }
    project_simplex(magnitudes, n);
    write_signed_projection(magnitudes, from, from_stride, to, to_stride, n);
}

// A single fibre of up to this many values costs less on this path than in
// a vector block of fibres whose other lanes are filled up
// (docs/experiments.md, "a lone fibre through a buffer or on the exact
// path"): every vector target leaves such a fibre, and only it, to this
// path, and a call on it comes here straight.
constexpr std::int32_t longest_lone_fibre_on_the_exact_path = 6;

// Projects the n values first[0], first[stride], ..., first[(n-1)*stride] in
// place. n outside 1 ... max_fibre_length does nothing.
inline void project_fibre(double* first, std::ptrdiff_t stride, std::int32_t n) {
    project_fibre_into(first, stride, first, stride, n);
}

// The whole stack through project_fibre, fibre after fibre; the same contract
// as project_fibre_stack.
void project_fibre_stack_exact(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2);

// The fibres [first, first + count) of a projectable stack through
// project_fibre, fibre after fibre. Assumes the range lies inside the stack.
void project_fibre_range_exact(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2,
                               std::int64_t first, std::int64_t count);

}  // namespace tavrel::detail

#endif  // TAVREL_KERNEL_FIBRE_PROJECTION_EXACT_H
