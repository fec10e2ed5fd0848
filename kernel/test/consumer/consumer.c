/* Calls the installed tavrel from C99, built with
     cc -std=c99 consumer.c $(pkg-config --static --cflags --libs tavrel)
   the C entries on a stack, on two ranges, a refusal and the version,
   checked against known values. Exits 0 when all is as expected. */
#include <stdio.h>
#include <string.h>

#include <tavrel/tavrel.h>
#include <tavrel/version.h>

#include "known_stack.h"

static int is_known_projection(const double* stack, const char* how) {
    const int same = memcmp(stack, known_projected, sizeof known_projected) == 0;
    printf("%s: %s\n", how, same ? "as known" : "DIFFERS");
    return same;
}

int main(void) {
    double stack[known_values];
    int ok = 1;

    memcpy(stack, known_input, sizeof stack);
    ok &= tavrel_project_fibre_stack(stack, known_d0, known_d1, known_d2) == TAVREL_OK;
    ok &= is_known_projection(stack, "tavrel_project_fibre_stack");

    memcpy(stack, known_input, sizeof stack);
    ok &= tavrel_project_fibre_range(stack, known_d0, known_d1, known_d2, 1, 3) == TAVREL_OK;
    ok &= tavrel_project_fibre_range(stack, known_d0, known_d1, known_d2, 0, 1) == TAVREL_OK;
    ok &= is_known_projection(stack, "tavrel_project_fibre_range");

    {
        const int code = tavrel_project_fibre_range(stack, known_d0, known_d1, known_d2, 3, 2);
        printf("a range past the stack: code %d\n", code);
        ok &= code == TAVREL_ERROR_RANGE_OUTSIDE_STACK;
        ok &= is_known_projection(stack, "after the refusal");
    }

    printf("tavrel %s, headers %s\n", tavrel_version(), TAVREL_VERSION_STRING);
    ok &= strcmp(tavrel_version(), TAVREL_VERSION_STRING) == 0;
    return ok ? 0 : 1;
}
