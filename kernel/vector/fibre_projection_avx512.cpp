// The AVX-512 vector path: eight fibres per vector, with mask registers for
// the lane masks. Built with AVX-512F and AVX-512VL enabled for this unit
// only; it is called only when the CPU and the OS support both.
#include "fibre_projection_targets.h"

#if TAVREL_X86_VECTOR_TARGETS

#  include "layers/avx512.h"

#  include "fibre_projection_lanes.h"

void tavrel::detail::project_fibres_avx512(double* first, std::int64_t count, std::int64_t value_stride,
                                           std::int64_t fibre_stride, const double* from,
                                           std::int64_t from_value_stride, std::int64_t from_fibre_stride,
                                           std::int32_t n, double radius) {
    project_fibres<Avx512>(first, count, value_stride, fibre_stride, from, from_value_stride,
                           from_fibre_stride, n, radius);
}

#endif
