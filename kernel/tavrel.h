/* tavrel's projection kernel for C and for other languages' foreign-function
   interfaces (ctypes, ccall, Rust's extern "C"): every fibre of a
   column-major d0 x d1 x d2 stack of doubles is replaced, in place, by its
   Euclidean projection onto the unit probability simplex
   {x : x_k >= 0, sum_k x_k = 1}. Fibre i (0 <= i < d0*d1,
   i = row + column*d0) is the d2 values at data[i + k*d0*d1],
   k = 0 ... d2-1.

   The fibres entries (tavrel_project_fibres, tavrel_project_simplex,
   tavrel_project_l1_ball and their _into forms) take fibres of any length
   in any layout, and a radius: the simplex {x : x_k >= 0, sum_k x_k = z}
   and the l1 ball {x : sum_k |x_k| <= z} of radius z.

   Valid C99 and C++. The entries give the same bits as the C++ entries of
   <tavrel/fibre_projection.h>; they keep no state and run on the calling
   thread. They allocate nothing for fibres of up to TAVREL_MAX_FIBRE_LENGTH
   values; for longer fibres (the fibres entries only) a call allocates its
   scratch space on the heap, about 16 bytes a value of one fibre (24 for
   the l1 ball), frees it before it returns, and reports a failure as
   TAVREL_ERROR_OUT_OF_MEMORY with nothing written. Link libtavrel (CMake:
   tavrel::tavrel; pkg-config: tavrel).

   Stack: a call's scratch space is automatic storage on the calling
   thread's stack: on the x86-64 vector targets (GCC 12) under 4 KB up to
   5 values per fibre, 55 to 60 KB from 6 to 10 values (the buffer of the
   fibres set aside for their NaN) and up to 77 KB at 40, and out of place
   (tavrel_project_fibres_into) into rows up to a tile more, 64 fibres' worth
   (20 KB at 40), and for the l1 ball 7 KB more, its batch of magnitudes;
   under 2 KB on the scalar target (8 KB for the l1 ball). A thread with a
   128 KB stack (musl's default) is enough;
   kernel_tests' SmallStack test runs every target at every length on one
   and prints the figure of its build. */
#ifndef TAVREL_TAVREL_H
#define TAVREL_TAVREL_H

#include <stdint.h>

/* The version of tavrel this header belongs to. TAVREL_VERSION_NUMBER orders
   versions for the preprocessor: #if TAVREL_VERSION_NUMBER >= 10300 holds
   from 1.3.0 on, which has tavrel_project_simplex and fibres of any length
   (10200: 1.2.0, which has tavrel_project_fibres). tavrel_version() gives the
   version of the library a program runs with. (<tavrel/version.h> defines
   the first three macros too, and TAVREL_VERSION_STRING; the build refuses
   to configure while the two headers differ.) */
#define TAVREL_VERSION_MAJOR 1
#define TAVREL_VERSION_MINOR 3
#define TAVREL_VERSION_PATCH 1
#define TAVREL_VERSION_NUMBER \
  (TAVREL_VERSION_MAJOR * 10000 + TAVREL_VERSION_MINOR * 100 + TAVREL_VERSION_PATCH)

/* The longest fibre of tavrel_project_fibre_stack, tavrel_project_fibre_range
   and the MATLAB module: the capacity, in doubles, of the kernel's scratch
   buffers in automatic storage. The fibres entries take any length. */
#define TAVREL_MAX_FIBRE_LENGTH 40

/* The entries' return codes. On any code but TAVREL_OK nothing was read or
   written. */
#define TAVREL_OK 0
/* d0, d1 or d2 is negative. */
#define TAVREL_ERROR_NEGATIVE_EXTENT 1
/* tavrel_project_fibre_stack and tavrel_project_fibre_range: d2 is above
   TAVREL_MAX_FIBRE_LENGTH. */
#define TAVREL_ERROR_FIBRE_TOO_LONG 2
/* The range is not inside the stack: first or count is negative, or
   first + count is above d0*d1. */
#define TAVREL_ERROR_RANGE_OUTSIDE_STACK 3
/* data is null while there are values to project. */
#define TAVREL_ERROR_NULL_DATA 4
/* tavrel_project_fibres: count or length is negative. */
#define TAVREL_ERROR_NEGATIVE_COUNT 5
/* tavrel_project_fibres: a stride is zero where it matters (value_stride
   when length > 1, fibre_stride when count > 1). */
#define TAVREL_ERROR_ZERO_STRIDE 6
/* tavrel_project_fibres: the offset of the farthest value in bytes,
   ((count-1)*|fibre_stride| + (length-1)*|value_stride|) * sizeof(double),
   does not fit a pointer difference (ptrdiff_t: 64 bits; 32 on a 32-bit
   platform), so no array can hold the fibres. */
#define TAVREL_ERROR_STRIDE_OVERFLOW 7
/* The radius is not finite and positive: 0, -0, negative, NaN or infinite.
   The smallest positive subnormal and DBL_MAX are taken. */
#define TAVREL_ERROR_BAD_RADIUS 8
/* Fibres of more than TAVREL_MAX_FIBRE_LENGTH values: the heap refused the
   call's scratch space. */
#define TAVREL_ERROR_OUT_OF_MEMORY 9

/* TAVREL_API marks the library's public entries. The shared library is
   built with hidden visibility and exports these alone (TAVREL_SHARED set
   for it and its users, TAVREL_BUILDING_LIBRARY while it is built); in a
   static build the mark is empty. */
#if defined(TAVREL_SHARED) && defined(_WIN32)
#  if defined(TAVREL_BUILDING_LIBRARY)
#    define TAVREL_API __declspec(dllexport)
#  else
#    define TAVREL_API __declspec(dllimport)
#  endif
#elif defined(TAVREL_SHARED) && defined(__GNUC__)
#  define TAVREL_API __attribute__((visibility("default")))
#else
#  define TAVREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Projects every fibre of the stack at data, in place. data must address
   d0*d1*d2 doubles; no value beyond them is read or written. Returns
   TAVREL_OK, TAVREL_ERROR_NEGATIVE_EXTENT, TAVREL_ERROR_FIBRE_TOO_LONG or
   TAVREL_ERROR_NULL_DATA. A stack with d0*d1 == 0 or d2 == 0 has nothing to
   project: TAVREL_OK, and data may be null. */
TAVREL_API int tavrel_project_fibre_stack(double* data, int32_t d0, int32_t d1, int32_t d2);

/* Projects the fibres first ... first + count - 1 of the stack at data, in
   place, with the bits the whole-stack call gives them; the values of other
   fibres are neither read nor written. Threads may project disjoint ranges
   of one stack at the same time. Returns the codes of
   tavrel_project_fibre_stack, and TAVREL_ERROR_RANGE_OUTSIDE_STACK when
   first < 0, count < 0 or first + count > d0*d1. An empty range (count == 0)
   inside the stack returns TAVREL_OK, and data may then be null. */
TAVREL_API int tavrel_project_fibre_range(double* data, int32_t d0, int32_t d1, int32_t d2, int64_t first,
                                          int64_t count);

/* Projects count fibres of length values each, in place, in any layout:
   fibre i (0 <= i < count) is the values data[i*fibre_stride +
   k*value_stride], k = 0 ... length-1. Strides count doubles and may be
   negative, as in NumPy views and BLAS. Rows of a row-major count x length
   matrix are value_stride 1, fibre_stride length (or the row's leading
   dimension); the stack layout of tavrel_project_fibre_stack is
   value_stride d0*d1, fibre_stride 1. Every fibre gets the bits it gets
   alone (tavrel_project_fibre_stack(fibre, 1, 1, length)); values outside
   the fibres are neither read nor written.

   The fibres must not share values: with strides that make two fibres, or
   two values of one fibre, the same double, the result is undefined. The
   entry cannot check that cheaply.

   It is tavrel_project_simplex at radius 1, and takes fibres of any length
   (before 1.3.0, at most TAVREL_MAX_FIBRE_LENGTH values).

   Returns TAVREL_OK, TAVREL_ERROR_NEGATIVE_COUNT, TAVREL_ERROR_ZERO_STRIDE,
   TAVREL_ERROR_STRIDE_OVERFLOW, TAVREL_ERROR_NULL_DATA or, for fibres of
   more than TAVREL_MAX_FIBRE_LENGTH values, TAVREL_ERROR_OUT_OF_MEMORY; on
   any of them nothing is read or written. count == 0 or length == 0 has
   nothing to project: TAVREL_OK, and data may be null. */
TAVREL_API int tavrel_project_fibres(double* data, int64_t count, int32_t length, int64_t value_stride,
                                     int64_t fibre_stride);

/* tavrel_project_fibres out of place: the projection of the count fibres of
   `source`, fibre i's value k at source[i*source_fibre_stride +
   k*source_value_stride], is written to the fibres of data, laid out by
   value_stride and fibre_stride as in tavrel_project_fibres; source is only
   read. The two layouts may differ (rows in, a stack out, or the other way
   round), and a new array of projections costs one pass over the values, not
   a copy and then a projection. Every fibre gets the bits it gets alone. The
   fibres of data must not share a value with those of source, unless source
   is data with the same strides (then this is tavrel_project_fibres).

   Returns the codes of tavrel_project_fibres, for data's fibres first and
   then for source's (TAVREL_ERROR_ZERO_STRIDE, TAVREL_ERROR_STRIDE_OVERFLOW,
   TAVREL_ERROR_NULL_DATA for a null source); on a refusal nothing is read or
   written. count == 0 or length == 0: TAVREL_OK, and either may be null. */
TAVREL_API int tavrel_project_fibres_into(double* data, int64_t count, int32_t length, int64_t value_stride,
                                          int64_t fibre_stride, const double* source,
                                          int64_t source_value_stride, int64_t source_fibre_stride);

/* tavrel_project_fibres onto the simplex of the given radius,
   {x : x_k >= 0, sum_k x_k = radius}: the same steps, with the running sum
   of the threshold search starting at -radius. radius must be finite and
   positive, else TAVREL_ERROR_BAD_RADIUS (checked first, even when there is
   nothing to project). Returns the codes of tavrel_project_fibres besides.
   At radius 1 it gives the bits of tavrel_project_fibres. */
TAVREL_API int tavrel_project_simplex(double* data, int64_t count, int32_t length, int64_t value_stride,
                                      int64_t fibre_stride, double radius);

/* tavrel_project_simplex out of place, with the arguments and the contract
   of tavrel_project_fibres_into and the radius last. */
TAVREL_API int tavrel_project_simplex_into(double* data, int64_t count, int32_t length, int64_t value_stride,
                                           int64_t fibre_stride, const double* source,
                                           int64_t source_value_stride, int64_t source_fibre_stride,
                                           double radius);

/* Projects every fibre onto the l1 ball of the given radius,
   {x : sum_k |x_k| <= radius}, in place, with the arguments and the codes
   of tavrel_project_simplex. For a fibre x: s = |x_0| + |x_1| + ... summed
   in storage order; if s <= radius the fibre is left as it is; otherwise
   the magnitudes |x_k| are projected onto the simplex of that radius
   (tavrel_project_simplex's bits) and each result p_k is written as +0.0
   when p_k is 0, as -p_k where x_k < 0, else as p_k. A fibre that holds a
   NaN has s NaN, so its magnitudes are projected. */
TAVREL_API int tavrel_project_l1_ball(double* data, int64_t count, int32_t length, int64_t value_stride,
                                      int64_t fibre_stride, double radius);

/* tavrel_project_l1_ball out of place, with the arguments and the contract
   of tavrel_project_fibres_into and the radius last; a fibre inside the
   ball is copied as it is. */
TAVREL_API int tavrel_project_l1_ball_into(double* data, int64_t count, int32_t length, int64_t value_stride,
                                           int64_t fibre_stride, const double* source,
                                           int64_t source_value_stride, int64_t source_fibre_stride,
                                           double radius);

/* The gradient of the simplex projection, for a backward pass: given the
   count fibres `projected` that a projection onto the simplex of any
   radius gave and the gradient `grad` of a loss with respect to them,
   writes the loss's gradient with respect to the fibres projected into
   grad_in. For each fibre, with S the values where projected_k > 0:
   grad_in_k = grad_k - m on S, where m = (e + o) / |S|, e and o the sums
   of grad_k over the k of S that are even and that are odd, each from +0.0
   in storage order; and +0.0 off S (a fibre with S empty, such as the
   zeros of a NaN fibre, gets zeros). This is the product of grad with the
   projection's Jacobian wherever the support does not change under a small
   move of the input (no ties at the threshold).

   The three arrays have the count and length of grad_in and each its own
   strides, laid out as in tavrel_project_fibres. grad_in may be grad or
   projected with the same strides (in place: each value is read before it
   is written); otherwise it must share no value with them.

   Returns TAVREL_OK, TAVREL_ERROR_NEGATIVE_COUNT, TAVREL_ERROR_ZERO_STRIDE,
   TAVREL_ERROR_STRIDE_OVERFLOW or TAVREL_ERROR_NULL_DATA, for grad_in's
   fibres first, then projected's and grad's; fibres of any length are
   taken, and nothing is allocated. On a refusal nothing is read or
   written. count == 0 or length == 0: TAVREL_OK, and any pointer may be
   null. */
TAVREL_API int tavrel_simplex_gradient(double* grad_in, int64_t count, int32_t length, int64_t value_stride,
                                       int64_t fibre_stride, const double* projected,
                                       int64_t projected_value_stride, int64_t projected_fibre_stride,
                                       const double* grad, int64_t grad_value_stride,
                                       int64_t grad_fibre_stride);

/* The gradient of the projection onto the l1 ball of the given radius
   (tavrel_project_l1_ball), from the fibres `source` that were projected,
   their projections `projected` and the gradient `grad` with respect to
   the projections. A fibre of source that the projection kept as it was,
   |source_0| + |source_1| + ... <= radius summed in storage order, passes
   grad on unchanged. For any other fibre, with S the values where
   projected_k != 0 and sigma_k the sign of projected_k there:
   grad_in_k = grad_k - sigma_k * m on S, where m is formed as in
   tavrel_simplex_gradient from the values sigma_k * grad_k, and +0.0 off S.

   The arguments are those of tavrel_simplex_gradient with source and its
   strides after grad_in's and the radius last; grad_in may be any of the
   three arrays read, with its strides. Returns TAVREL_ERROR_BAD_RADIUS
   first (even when there is nothing to do), then the codes of
   tavrel_simplex_gradient, source's after grad_in's. */
TAVREL_API int tavrel_l1_ball_gradient(double* grad_in, int64_t count, int32_t length, int64_t value_stride,
                                       int64_t fibre_stride, const double* source, int64_t source_value_stride,
                                       int64_t source_fibre_stride, const double* projected,
                                       int64_t projected_value_stride, int64_t projected_fibre_stride,
                                       const double* grad, int64_t grad_value_stride,
                                       int64_t grad_fibre_stride, double radius);

/* The CPU target the entries run on: "avx512", "avx2", "sse2" (x86-64),
   "neon" (64-bit ARM) or "scalar" (the exact path alone, which every target
   matches bit for bit). It is the widest target that the CPU can run, unless
   the environment variable TAVREL_TARGET names a lower one: TAVREL_TARGET=avx2
   on a CPU with AVX-512 runs AVX2, TAVREL_TARGET=scalar the exact path. The
   names are those above, in any case; an empty or unknown name, or a target
   that this build or this CPU cannot run, gives the widest runnable target.
   The variable is read once, on the first call of tavrel_target or of an
   entry that projects; later changes have no effect. Results are the same bits on every target. The string is
   static: never free it. */
TAVREL_API const char* tavrel_target(void);

/* The name of a return code, as this header spells it: "TAVREL_OK",
   "TAVREL_ERROR_FIBRE_TOO_LONG", ...; for a code that no entry returns,
   "unknown tavrel return code". A static string, never null. */
TAVREL_API const char* tavrel_error_name(int code);

/* The library's version, "MAJOR.MINOR.PATCH": TAVREL_VERSION_STRING of
   <tavrel/version.h> as the library was built. */
TAVREL_API const char* tavrel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVREL_TAVREL_H */
