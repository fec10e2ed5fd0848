// The SSE2 route of long fibres: two values per vector, the x86-64 baseline,
// built without extra flags. The route itself is long_fibres.h.
#include "fibre_projection_targets.h"

#if TAVREL_X86_VECTOR_TARGETS

#  include "layers/sse2.h"

#  include "long_fibres.h"

void tavrel::detail::project_fibres_long_sse2(double* first, std::int64_t count, std::int64_t value_stride,
                                              std::int64_t fibre_stride, const double* from,
                                              std::int64_t from_value_stride, std::int64_t from_fibre_stride,
                                              std::int32_t n, double radius, double* sorted, double* values,
                                              LongSort sort) {
    project_long_fibres<Sse2>(
        first, count, static_cast<std::ptrdiff_t>(value_stride), static_cast<std::ptrdiff_t>(fibre_stride),
        from, static_cast<std::ptrdiff_t>(from_value_stride), static_cast<std::ptrdiff_t>(from_fibre_stride),
        n, radius, sorted, values, sort);
}

#endif
