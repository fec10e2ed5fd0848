// Calls the installed tavrel from C++: the whole stack, two ranges, the
// fibres of the stack through the strided entry, the C entry's refusal code,
// the checked entry's exception and the version, checked against known
// values. Exits 0 when all is as expected.
#include <tavrel/fibre_projection.h>
#include <tavrel/tavrel.h>
#include <tavrel/version.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "known_stack.h"

static_assert(TAVREL_VERSION_NUMBER >= 10200 && TAVREL_VERSION_MAJOR == 1, "find_package asked for 1.2");

namespace {

bool is_known_projection(const std::vector<double>& stack, const char* how) {
    const bool same = std::memcmp(stack.data(), known_projected, sizeof known_projected) == 0;
    std::printf("%s: %s\n", how, same ? "as known" : "DIFFERS");
    return same;
}

}  // namespace

int main() {
    bool ok = true;
    std::vector<double> stack(known_input, known_input + known_values);
    tavrel::project_fibre_stack(stack.data(), known_d0, known_d1, known_d2);
    ok &= is_known_projection(stack, "project_fibre_stack");

    stack.assign(known_input, known_input + known_values);
    tavrel::project_fibre_range(stack.data(), known_d0, known_d1, known_d2, 0, 3);
    tavrel::project_fibre_range(stack.data(), known_d0, known_d1, known_d2, 3, 1);
    ok &= is_known_projection(stack, "project_fibre_range");

    const int code = tavrel_project_fibre_stack(stack.data(), 1, 1, tavrel::max_fibre_length + 1);
    std::printf("a fibre too long: code %d\n", code);
    ok &= code == TAVREL_ERROR_FIBRE_TOO_LONG;

    // The stack's fibres in reverse order, through the strided entry.
    stack.assign(known_input, known_input + known_values);
    const std::ptrdiff_t fibres = known_d0 * known_d1;
    tavrel::project_fibres_checked(stack.data() + fibres - 1, fibres, known_d2, fibres, -1);
    ok &= is_known_projection(stack, "project_fibres_checked");

    try {
        tavrel::project_fibres_checked(stack.data(), fibres, known_d2, 0, 1);
        ok = false;
    } catch (const std::invalid_argument& refusal) {
        std::printf("a zero value stride: %s\n", refusal.what());
    }
    ok &= is_known_projection(stack, "after the refusal");

    std::printf("tavrel %s, headers %s\n", tavrel_version(), TAVREL_VERSION_STRING);
    ok &= std::strcmp(tavrel_version(), TAVREL_VERSION_STRING) == 0;
    return ok ? 0 : 1;
}
