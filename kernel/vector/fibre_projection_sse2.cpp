// The SSE2 vector path: two fibres per vector. SSE2 is the x86-64 baseline,
// so this unit is built without extra flags and runs on every x86-64 CPU.
#include "fibre_projection_targets.h"

#if TAVREL_X86_VECTOR_TARGETS

#  include "layers/sse2.h"

#  include "fibre_projection_lanes.h"

void tavrel::detail::project_fibres_sse2(double* first, std::int64_t count, std::int64_t value_stride,
                                         std::int64_t fibre_stride, const double* from,
                                         std::int64_t from_value_stride, std::int64_t from_fibre_stride,
                                         std::int32_t n, double radius) {
    project_fibres<Sse2>(first, count, value_stride, fibre_stride, from, from_value_stride, from_fibre_stride,
                         n, radius);
}

#endif
