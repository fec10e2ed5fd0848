// The sort of long fibres' candidates by Highway's vqsort, for the library
// built with Highway (TAVREL_WITH_VQSORT): at every length it sorts in a
// few ns a value what std::sort takes tens of ns for (docs/performance.md,
// "Long fibres"). Not in kernel/sources.txt: the modules, which keep the
// 40-value limit, stay free of Highway.
#include <cstddef>
#include <cstdint>

#include <hwy/contrib/sort/vqsort.h>

#include "fibre_sort.h"
#include "long_fibres.h"

namespace {

// Below this many values std::sort, an insertion sort there, costs less
// than a Sorter's buffer: the few candidates of most fibres at radius 1.
constexpr std::int64_t fewest_values_for_vqsort = 32;

}  // namespace

void tavrel::detail::sort_by_vqsort(double* a, std::int64_t n) {
    if (n < fewest_values_for_vqsort) return sort_without_nan(a, n);
    // A Sorter holds a buffer of its own and may not be shared between
    // threads: one a sort, whose allocation costs a few ns a fibre.
    hwy::Sorter()(a, static_cast<std::size_t>(n), hwy::SortAscending());
}
