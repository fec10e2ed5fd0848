// The NEON vector path for 64-bit ARM: two fibres per vector. NEON is part of
// the AArch64 baseline, so this unit is built without extra flags and runs on
// every AArch64 CPU; no run-time check is needed. Its layer builds min and
// max from a compare and a select (layers/neon.h says why).
#include "fibre_projection_targets.h"

#if TAVREL_NEON_VECTOR_TARGET

#  include "layers/neon.h"

#  include "fibre_projection_lanes.h"

void tavrel::detail::project_fibres_neon(double* first, std::int64_t count, std::int64_t value_stride,
                                         std::int64_t fibre_stride, const double* from,
                                         std::int64_t from_value_stride, std::int64_t from_fibre_stride,
                                         std::int32_t n, double radius) {
    project_fibres<Neon>(first, count, value_stride, fibre_stride, from, from_value_stride, from_fibre_stride,
                         n, radius);
}

#endif
