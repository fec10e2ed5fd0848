"""tavrel.project_simplex against NumPy's vectorized projection and the C
library's own time, on normal random values at a fixed seed.

    python bench/bench_python.py [--library build-shared/kernel/libtavrel.so] [--repeats 7]

For each size (fibres x length) and layout, the best of --repeats runs of:
  numpy      NumPy's vectorized projection (sort, cumsum, threshold), a new array
  new        tavrel.project_simplex(x), a new array
  in place   tavrel.project_simplex(x, out=x)
  C          tavrel_project_fibres on the same array through ctypes, in place,
             from a shared build of the kernel (--library; the row is left
             out without it)
Every in-place run starts from the same values. Then long fibres (100 to
10^6 values, about 10^6 values a size) at radius 1 and 1e9, onto the
simplex, beside a NumPy projection of the same kind written here for a
radius (numpy_project_simplex_at); then the cost of one small call, and four threads on four arrays against one thread on one (a run of
calls each, in place, from calls of a few microseconds, where taking the
GIL back after each call dominates, to arrays that stream from memory,
whose bandwidth the threads share).

Layouts: "rows" are fibres along the last axis of a C-order array (values
side by side); "columns" fibres along axis 0 of a C-order array, so that
fibres lie side by side (fibre stride 1).
"""

import argparse
import ctypes
import sys
import threading
import time
from pathlib import Path

import numpy as np

import tavrel

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from unmix import numpy_project_simplex  # noqa: E402

SIZES = [(1_000_000, 3), (262_144, 10), (65_536, 40)]


def best_time(run, repeats, setup=lambda: None):
    """The shortest of `repeats` runs of run(), each after setup() untimed."""
    best = float("inf")
    for _ in range(repeats):
        setup()
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best


def c_entry(library_path):
    """tavrel_project_fibres from a shared build of the kernel, or None."""
    if library_path is None:
        return None
    library = ctypes.CDLL(str(library_path))
    entry = library.tavrel_project_fibres
    entry.restype = ctypes.c_int
    entry.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int32, ctypes.c_int64, ctypes.c_int64]
    return entry


def layout(values, name):
    """values (fibres x length) in the layout, with its axis and strides."""
    if name == "rows":
        return values.copy(), -1
    return np.ascontiguousarray(values.T), 0


def bench_sizes(entry, repeats):
    rng = np.random.default_rng(2026)
    print("| fibres x length | layout | NumPy | tavrel, new array | tavrel, in place | C library, in place "
          "| NumPy / new | in place / C |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for count, length in SIZES:
        values = rng.standard_normal((count, length))
        for name in ("rows", "columns"):
            source, axis = layout(values, name)
            work = source.copy()
            restore = lambda: np.copyto(work, source)  # noqa: E731
            t_numpy = best_time(lambda: numpy_project_simplex(source, axis), max(3, repeats // 2))
            t_new = best_time(lambda: tavrel.project_simplex(source, axis), repeats)
            t_in_place = best_time(lambda: tavrel.project_simplex(work, axis, out=work), repeats, restore)
            cells = [f"{count:,} x {length}", name, ms(t_numpy), ms(t_new), ms(t_in_place)]
            if entry is not None:
                value_stride, fibre_stride = (1, length) if name == "rows" else (count, 1)
                pointer = work.ctypes.data
                t_c = best_time(lambda: entry(pointer, count, length, value_stride, fibre_stride), repeats, restore)
                cells += [ms(t_c), f"{t_numpy / t_new:.0f}x", f"{t_in_place / t_c:.2f}"]
            else:
                cells += ["-", f"{t_numpy / t_new:.0f}x", "-"]
            print("| " + " | ".join(cells) + " |")


def ms(seconds):
    return f"{seconds * 1e3:.2f} ms"


def numpy_project_simplex_at(v, radius):
    """NumPy's vectorized projection of the rows of v onto the simplex of
    that radius: sort each row descending, find the last k with u_k >
    (sum of the k largest - radius) / k, subtract that threshold and clamp."""
    n = v.shape[-1]
    u = -np.sort(-v, axis=-1)
    excess = np.cumsum(u, axis=-1) - radius
    positive = u - excess / np.arange(1, n + 1) > 0
    rho = n - 1 - np.argmax(positive[..., ::-1], axis=-1)
    tau = np.take_along_axis(excess, rho[..., None], axis=-1) / (rho[..., None] + 1)
    return np.maximum(v - tau, 0.0)


LONG_SIZES = [(10_000, 100), (1_000, 1_000), (100, 10_000), (10, 100_000), (1, 1_000_000)]


def bench_long_fibres(repeats):
    rng = np.random.default_rng(39)
    print()
    print("| fibres x length | radius | NumPy | tavrel, new array | NumPy / tavrel |")
    print("| --- | --- | --- | --- | --- |")
    for count, length in LONG_SIZES:
        values = rng.standard_normal((count, length))
        for radius in (1.0, 1e9):
            t_numpy = best_time(lambda: numpy_project_simplex_at(values, radius), max(3, repeats // 2))
            t_tavrel = best_time(lambda: tavrel.project_simplex(values, radius=radius), repeats)
            print(f"| {count:,} x {length:,} | {radius:g} | {ms(t_numpy)} | {ms(t_tavrel)} | "
                  f"{t_numpy / t_tavrel:.0f}x |")


def bench_small_call(repeats):
    x = np.array([0.6, 0.5, -0.2])
    out = np.empty_like(x)
    loops = 20_000
    print()
    print("| one small call (3 values) | time per call |")
    print("| --- | --- |")
    for label, call in (
        ("tavrel.project_simplex(x)", lambda: tavrel.project_simplex(x)),
        ("tavrel.project_simplex(x, out=out)", lambda: tavrel.project_simplex(x, out=out)),
        ("NumPy's vectorized projection", lambda: numpy_project_simplex(x)),
    ):
        def run():
            for _ in range(loops):
                call()

        print(f"| {label} | {best_time(run, repeats) / loops * 1e6:.2f} µs |")


def bench_threads(repeats, threads=4, values_per_thread=20_000_000):
    """One thread projecting its array in place again and again (about
    `values_per_thread` values in all), against `threads` threads each doing
    the same on an array of its own at the same time; fibres of 10 side by
    side (axis 0), from calls so short that taking the GIL back dominates to
    arrays that stream from memory."""
    print()
    print(f"| {threads} threads on {threads} arrays, in place, fibres of 10 | calls per thread | one thread | "
          f"{threads} threads | {threads} threads / one |")
    print("| --- | --- | --- | --- | --- |")
    rng = np.random.default_rng(7)
    length = 10
    for count in (4_096, 16_384, 65_536, 262_144):
        works = [rng.standard_normal((length, count)) for _ in range(threads)]
        calls = max(5, values_per_thread // (count * length))

        def project(w):
            for _ in range(calls):
                tavrel.project_simplex(w, axis=0, out=w)

        def together():
            barrier = threading.Barrier(threads)

            def work(w):
                barrier.wait()
                project(w)

            pool = [threading.Thread(target=work, args=(w,)) for w in works]
            for t in pool:
                t.start()
            for t in pool:
                t.join()

        one = best_time(lambda: project(works[0]), repeats)
        all_of_them = best_time(together, repeats)
        print(f"| {count:,} fibres ({count * length * 8 / 2**20:.2f} MiB each, "
              f"{count * length * 8 / 2**20 * threads:.1f} MiB in all) | {calls} | {ms(one)} | "
              f"{ms(all_of_them)} | {threads * one / all_of_them:.1f}x |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", type=Path, help="libtavrel.so of a shared build, for the C library's times")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    print(f"tavrel {tavrel.__version__}, target {tavrel.target()}, NumPy {np.__version__}")
    print()
    bench_sizes(c_entry(args.library), args.repeats)
    bench_long_fibres(args.repeats)
    bench_small_call(args.repeats)
    bench_threads(args.repeats)


if __name__ == "__main__":
    main()
