"""The tests' own transcription of the projection, independent of the kernel.

Sort each fibre ascending, search the threshold tau from the largest value
down with a running sum that starts at -radius (-1 for the unit simplex),
write max(x - tau, 0) as a positive value or +0.0. The arithmetic is the
kernel's, step for step, so results are compared bit for bit. The l1 ball
(`project_l1_along`): the magnitudes summed in the fibre's order; a fibre
whose sum is at most the radius stays as it is, any other has its
magnitudes projected onto the simplex and their signs restored, a zero
written as +0.0.

For fibres without NaN any ascending sort gives the same sorted values
(-0.0 and +0.0 tie and change no sum), so `project_rows` uses NumPy's sort,
vectorised over fibres. Where a fibre holds NaN its place after the sort
decides what is summed, so `project_fibre` replays the kernel's quicksort
(median of three, insertion sort for three values or fewer) in plain Python,
whose float comparisons are false with NaN as the kernel's are.
"""

import numpy as np


def _threshold_search(sorted_rows, radius=1.0):
    """tau for each row of an ascending (fibres x n) array, n >= 1."""
    count, n = sorted_rows.shape
    acc = np.full(count, -float(radius))
    tau = np.full(count, np.nan)
    found = np.zeros(count, dtype=bool)
    for step, r in enumerate(range(n - 1, 0, -1)):
        acc = np.where(found, acc, acc + sorted_rows[:, r])
        t = acc / float(step + 1)
        now = ~found & (t >= sorted_rows[:, r - 1])
        tau = np.where(now, t, tau)
        found |= now
    fallback = (sorted_rows[:, 0] + acc) / float(n)
    return np.where(found, tau, fallback)


def _write_back(values, tau):
    d = values - tau
    with np.errstate(invalid="ignore"):
        return np.where(d > 0, d, 0.0)


def project_rows(rows, radius=1.0):
    """The projection of every row of a 2-D float64 array without NaN."""
    rows = np.asarray(rows, dtype=np.float64)
    if rows.shape[1] == 0 or rows.shape[0] == 0:
        return rows.copy()
    assert not np.isnan(rows).any(), "project_rows sorts with NumPy: NaN needs project_fibre"
    with np.errstate(over="ignore", invalid="ignore"):
        tau = _threshold_search(np.sort(rows, axis=1), radius)
        return _write_back(rows, tau[:, None])


def _insertion_sort(a, left, n):
    for p in range(left + 1, left + n):
        t = a[p]
        j = p
        while j > left and a[j - 1] > t:
            a[j] = a[j - 1]
            j -= 1
        a[j] = t


def _median_of_three(a, left, right):
    c = (left + right) // 2
    for i, j in ((left, c), (left, right), (c, right)):
        if a[i] > a[j]:
            a[i], a[j] = a[j], a[i]
    a[c], a[right - 1] = a[right - 1], a[c]
    return a[right - 1]


def _quick_sort_range(a, left, right):
    while left + 3 <= right:
        pivot = _median_of_three(a, left, right)
        i, j = left, right - 1
        while True:
            i += 1
            while a[i] < pivot:
                i += 1
            j -= 1
            while a[j] > pivot:
                j -= 1
            if i < j:
                a[i], a[j] = a[j], a[i]
            else:
                break
        a[i], a[right - 1] = a[right - 1], a[i]
        _quick_sort_range(a, left, i - 1)
        left = i + 1
    _insertion_sort(a, left, right - left + 1)


def exact_sort(values):
    """The kernel's ascending sort of one fibre, NaN placed as it places them."""
    a = [float(v) for v in values]
    _quick_sort_range(a, 0, len(a) - 1)
    return a


def project_fibre(values, radius=1.0):
    """The projection of one fibre (any values, NaN included), as a float64 array."""
    values = np.asarray(values, dtype=np.float64)
    if values.size == 0:
        return values.copy()
    with np.errstate(over="ignore", invalid="ignore"):
        tau = _threshold_search(np.array([exact_sort(values)]), radius)
        return _write_back(values, tau[0])


def _rows_along(x, axis, project):
    """project(rows) on the fibres of x along axis as the rows of a 2-D
    array, the result laid back along axis."""
    x = np.asarray(x, dtype=np.float64)
    if x.size == 0:
        return x.copy()
    moved = np.moveaxis(x, axis, -1)
    result = project(moved.reshape(-1, moved.shape[-1]))
    return np.moveaxis(result.reshape(moved.shape), -1, axis)


def project_along(x, axis, radius=1.0):
    """The projection of every fibre of x along axis, fibre by fibre."""

    def project(rows):
        has_nan = np.isnan(rows).any(axis=1)
        result = np.empty_like(rows)
        result[~has_nan] = project_rows(rows[~has_nan], radius)
        for i in np.flatnonzero(has_nan):
            result[i] = project_fibre(rows[i], radius)
        return result

    return _rows_along(x, axis, project)


def project_l1_fibre(values, radius=1.0):
    """The projection of one fibre onto the l1 ball of that radius."""
    values = np.asarray(values, dtype=np.float64)
    if values.size == 0:
        return values.copy()
    magnitudes = np.abs(values)
    # np.add.accumulate adds in order, one value at a time (np.sum pairs).
    with np.errstate(over="ignore", invalid="ignore"):
        s = np.add.accumulate(magnitudes)[-1]
    if s <= radius:
        return values.copy()
    p = project_fibre(magnitudes, radius)
    return np.where(p == 0.0, 0.0, np.where(values < 0.0, -p, p))


def project_l1_along(x, axis, radius=1.0):
    """The l1-ball projection of every fibre of x along axis."""
    return _rows_along(x, axis, lambda rows: np.array([project_l1_fibre(row, radius) for row in rows]))


def bits(a):
    """The bits of a float64 array, for comparisons that tell -0.0 from +0.0 and NaN from NaN."""
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)
