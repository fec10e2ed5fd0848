/*
 * Hands the whole stack straight to the exact projection, choosing no CPU target here.
 */
#include "fibre_projection.h"

#include "fibre_projection_exact.h"

void project_fibre_stack(double* data, std::int32_t d0, std::int32_t d1, std::int32_t d2) {
    project_fibre_stack_exact(data, d0, d1, d2);
}
