"""tavrel.torch.sparsemax against a sort-based sparsemax written in torch
ops, forward and forward + backward, on float32 normal random values at a
fixed seed, at torch's default thread count (or --threads).

    python bench/bench_torch.py [--repeats 7] [--threads N] [--sizes 262144x10,16384x256,2048x2048]

For each size (rows x fibre length, fibres along the last dim), the best of
--repeats runs of:
  sort        the sort-based sparsemax below (Martins and Astudillo, 2016:
              sort descending, cumulative sums, the support size k, tau);
              its backward is torch's autograd through those ops
  tavrel      tavrel.torch.sparsemax: forward and backward in the kernel
and of each, "forward" (the projection alone, no graph) and "forward +
backward" (the projection with requires_grad, then .backward() of a fixed
random gradient). Times in milliseconds, then nanoseconds per value, then
the ratio sort / tavrel. Both results are checked to agree first.
"""

import argparse
import time

import torch

import tavrel.torch as tt

SIZES = [(262_144, 10), (16_384, 256), (2_048, 2_048)]


def sort_sparsemax(z: torch.Tensor, dim: int = -1) -> torch.Tensor:
    """Sparsemax from torch ops: with z sorted descending into s and
    c_k = s_1 + ... + s_k, the support is the k with 1 + k*s_k > c_k, its
    size K the count of them, tau = (c_K - 1) / K, and the result
    max(z - tau, 0)."""
    s, _ = torch.sort(z, dim=dim, descending=True)
    shape = [1] * z.dim()
    shape[dim] = -1
    k = torch.arange(1, z.shape[dim] + 1, dtype=z.dtype).view(shape)
    cumulative = s.cumsum(dim)
    support = (1 + k * s > cumulative).sum(dim=dim, keepdim=True)
    tau = (cumulative.gather(dim, support - 1) - 1) / support.to(z.dtype)
    return torch.clamp(z - tau, min=0)


def best_time(run, repeats):
    """The shortest of `repeats` runs of run(), after one untimed."""
    run()
    best = float("inf")
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return best


def forward(function, x):
    def run():
        with torch.no_grad():
            function(x)

    return run


def forward_backward(function, x, g):
    def run():
        leaf = x.detach().requires_grad_(True)
        function(leaf).backward(g)

    return run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--threads", type=int, default=torch.get_num_threads())
    parser.add_argument("--sizes", default=",".join(f"{m}x{n}" for m, n in SIZES))
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    sizes = [tuple(int(v) for v in size.split("x")) for size in args.sizes.split(",")]
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, float32, best of {args.repeats}")
    heads = ("sort ms", "tavrel ms", "sort ns/v", "tavrel ns/v", "ratio")
    print(f"{'size':>14} {'pass':>18} " + " ".join(f"{h:>{w}}" for h, w in zip(heads, (9, 10, 10, 12, 6))))
    generator = torch.Generator().manual_seed(40)
    for rows, n in sizes:
        x = torch.randn(rows, n, generator=generator)
        g = torch.randn(rows, n, generator=generator)
        # Both sparsemaxes agree, the sort-based one in float32 arithmetic.
        torch.testing.assert_close(tt.sparsemax(x), sort_sparsemax(x), rtol=0, atol=1e-5)
        passes = (("forward", lambda f: forward(f, x)), ("forward + backward", lambda f: forward_backward(f, x, g)))
        for name, make in passes:
            sort_time = best_time(make(sort_sparsemax), args.repeats)
            tavrel_time = best_time(make(tt.sparsemax), args.repeats)
            values = rows * n
            print(
                f"{rows:>7} x {n:<5} {name:>18} {sort_time * 1e3:9.2f} {tavrel_time * 1e3:10.2f} "
                f"{sort_time * 1e9 / values:10.2f} {tavrel_time * 1e9 / values:12.2f} "
                f"{sort_time / tavrel_time:6.1f}"
            )


if __name__ == "__main__":
    main()
