// The NEON route of long fibres for 64-bit ARM: two values per vector, the
// AArch64 baseline. The route itself is long_fibres.h.
#include "fibre_projection_targets.h"

#if TAVREL_NEON_VECTOR_TARGET

#  include "layers/neon.h"

#  include "long_fibres.h"

void tavrel::detail::project_fibres_long_neon(double* first, std::int64_t count, std::int64_t value_stride,
                                              std::int64_t fibre_stride, const double* from,
                                              std::int64_t from_value_stride, std::int64_t from_fibre_stride,
                                              std::int32_t n, double radius, double* sorted, double* values,
                                              LongSort sort) {
    project_long_fibres<Neon>(
        first, count, static_cast<std::ptrdiff_t>(value_stride), static_cast<std::ptrdiff_t>(fibre_stride),
        from, static_cast<std::ptrdiff_t>(from_value_stride), static_cast<std::ptrdiff_t>(from_fibre_stride),
        n, radius, sorted, values, sort);
}

#endif
