/* Calls the installed tavrel from C99, built with
     cc -std=c99 consumer.c $(pkg-config --static --cflags --libs tavrel)
   the C entries on a stack, on two ranges, on the rows of a row-major
   matrix, refusals with their names, the target and the version, checked
   against known values. Exits 0 when all is as expected. */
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

    {
        /* The known fibres as the rows of a row-major 4 x 4 matrix: each
           row's values next to each other, rows known_d2 apart. */
        enum { fibres = known_d0 * known_d1 };
        double rows[fibres][known_d2];
        int i, k, code, same = 1;
        for (i = 0; i < fibres; ++i)
            for (k = 0; k < known_d2; ++k) rows[i][k] = known_input[i + k * fibres];
        code = tavrel_project_fibres(&rows[0][0], fibres, known_d2, 1, known_d2);
        printf("tavrel_project_fibres on rows: %s\n", tavrel_error_name(code));
        ok &= code == TAVREL_OK;
        for (i = 0; i < fibres; ++i)
            for (k = 0; k < known_d2; ++k)
                same &= memcmp(&rows[i][k], &known_projected[i + k * fibres], sizeof(double)) == 0;
        printf("the rows: %s\n", same ? "as known" : "DIFFER");
        ok &= same;

        code = tavrel_project_fibres(&rows[0][0], fibres, known_d2, 1, 0);
        printf("rows on one another: %s\n", tavrel_error_name(code));
        ok &= code == TAVREL_ERROR_ZERO_STRIDE;
    }

    printf("target %s\n", tavrel_target());
    ok &= strlen(tavrel_target()) > 0;
    printf("tavrel %s, headers %s (%d)\n", tavrel_version(), TAVREL_VERSION_STRING, TAVREL_VERSION_NUMBER);
    ok &= strcmp(tavrel_version(), TAVREL_VERSION_STRING) == 0;
    ok &= TAVREL_VERSION_NUMBER == TAVREL_VERSION_MAJOR * 10000 + TAVREL_VERSION_MINOR * 100 + TAVREL_VERSION_PATCH;
    return ok ? 0 : 1;
}
