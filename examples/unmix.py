"""Unmixing a hyperspectral image with tavrel.project_simplex.

Each pixel of a hyperspectral image is a spectrum: here, a mixture of a few
materials' spectra (endmembers) weighted by the pixel's abundances, which are
non-negative and add up to one, plus noise. With the endmembers known, the
abundances are recovered by projected gradient on the least-squares misfit,
accelerated (FISTA), for every pixel at once:

    A <- project_simplex(Z - step * gradient(Z)),  Z extrapolated from the last two A

The solver keeps its abundances in one array A of shape (materials, height,
width) and projects it in place, along axis 0, every iteration:
tavrel.project_simplex(A, axis=0, out=A).

The script makes the synthetic image, solves, and writes into --outdir:
  endmembers.png   the materials' spectra
  abundances.png   the true and the recovered abundance maps
  error.png        the abundances' error and the misfit over the iterations
It prints a table of times against NumPy's vectorized projection (sort,
cumsum, threshold), then solves again on a Dask array on a cluster of worker
processes (tavrel.dask.project_simplex) and shows that the result is the
same, bit for bit.

    python3 examples/unmix.py [--small] [--outdir DIR] [--no-dask]
"""

import argparse
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import tavrel  # noqa: E402

MATERIALS = ["soil", "water", "grass", "asphalt", "roof", "sand"]


def numpy_project_simplex(x, axis=-1):
    """NumPy's vectorized projection onto the simplex along an axis: sort
    each fibre descending, find the last k with u_k > (sum of the k largest
    - 1) / k, subtract that threshold and clamp at zero."""
    v = np.moveaxis(np.asarray(x, dtype=np.float64), axis, -1)
    n = v.shape[-1]
    u = -np.sort(-v, axis=-1)
    excess = np.cumsum(u, axis=-1) - 1.0
    k = np.arange(1, n + 1)
    positive = u - excess / k > 0
    rho = n - 1 - np.argmax(positive[..., ::-1], axis=-1)
    tau = np.take_along_axis(excess, rho[..., None], axis=-1) / (rho[..., None] + 1)
    return np.moveaxis(np.maximum(v - tau, 0.0), -1, axis)


def endmember_spectra(bands, rng):
    """Smooth positive spectra, one row per material: a sloped baseline with
    a few absorption bands each."""
    wavelength = np.linspace(0.4, 2.5, bands)  # micrometres
    spectra = []
    for _ in MATERIALS:
        baseline = rng.uniform(0.2, 0.6) + rng.uniform(-0.15, 0.15) * (wavelength - 1.45)
        dips = sum(
            rng.uniform(0.05, 0.3) * np.exp(-0.5 * ((wavelength - rng.uniform(0.5, 2.4)) / rng.uniform(0.03, 0.2)) ** 2)
            for _ in range(3)
        )
        spectra.append(np.clip(baseline - dips, 0.02, None))
    return wavelength, np.array(spectra)


def abundance_maps(height, width, rng):
    """Abundances of shape (materials, height, width) on the simplex: smooth
    random fields, sharpened by a softmax, so that regions are nearly pure
    with mixed borders."""
    y, x = np.mgrid[0:height, 0:width] / max(height, width)
    logits = np.zeros((len(MATERIALS), height, width))
    for m in range(len(MATERIALS)):
        for _ in range(4):
            cy, cx, r = rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(0.08, 0.3)
            logits[m] += rng.uniform(0.5, 1.5) * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (2 * r**2))
    sharp = np.exp(6.0 * (logits - logits.max(axis=0)))
    return sharp / sharp.sum(axis=0)


def gradient(abundances, gram, correlation):
    """The misfit's gradient (E E^T) A - E Y, pixel by pixel. The sum over
    materials is written out, in one order, so that NumPy and Dask arrays
    (whatever their chunks) get the same bits."""
    total = gram[:, 0, None, None] * abundances[0]
    for k in range(1, abundances.shape[0]):
        total = total + gram[:, k, None, None] * abundances[k]
    return total - correlation


def solve(image, spectra, iterations, project, truth=None):
    """Accelerated projected gradient (FISTA) from the uniform mixture:
    every iteration writes a gradient step from the extrapolated point into
    the abundances' array and `project(A)` projects it in place. Returns the
    abundances, their RMSE against truth after each iteration and the time
    spent in `project`."""
    materials = spectra.shape[0]
    gram = spectra @ spectra.T
    correlation = np.tensordot(spectra, image, axes=(1, 0))
    step = 1.0 / np.linalg.eigvalsh(gram).max()
    abundances = np.full((materials,) + image.shape[1:], 1.0 / materials)
    previous = abundances.copy()
    point, t = abundances.copy(), 1.0
    errors, projecting = [], 0.0
    for _ in range(iterations):
        abundances, previous = previous, abundances
        np.subtract(point, step * gradient(point, gram, correlation), out=abundances)
        started = time.perf_counter()
        project(abundances)
        projecting += time.perf_counter() - started
        t, momentum = momentum_step(t)
        point = abundances + momentum * (abundances - previous)
        if truth is not None:
            errors.append(np.sqrt(np.mean((abundances - truth) ** 2)))
    return abundances, np.array(errors), projecting


def momentum_step(t):
    """FISTA's next t and the weight of the last step in the extrapolation."""
    following = (1.0 + np.sqrt(1.0 + 4.0 * t * t)) / 2.0
    return following, (t - 1.0) / following


def tavrel_in_place(abundances):
    # The solver's own array, projected in place along the materials' axis.
    tavrel.project_simplex(abundances, axis=0, out=abundances)


def numpy_in_place(abundances):
    abundances[...] = numpy_project_simplex(abundances, axis=0)


def solve_on_dask(image, spectra, iterations, chunk):
    """The same iterations on Dask arrays chunked over pixels, on a local
    cluster of two worker processes; returns the computed abundances."""
    import dask
    import dask.array as da
    import distributed

    import tavrel.dask

    materials = spectra.shape[0]
    gram = spectra @ spectra.T
    step = 1.0 / np.linalg.eigvalsh(gram).max()
    with distributed.LocalCluster(
        processes=True, n_workers=2, threads_per_worker=1, dashboard_address=None
    ) as cluster, distributed.Client(cluster):
        correlation = da.from_array(np.tensordot(spectra, image, axes=(1, 0)), chunks=(materials, chunk, -1))
        abundances = da.full(correlation.shape, 1.0 / materials, chunks=correlation.chunks)
        point, t = abundances, 1.0
        for i in range(iterations):
            previous = abundances
            abundances = tavrel.dask.project_simplex(point - step * gradient(point, gram, correlation), axis=0)
            t, momentum = momentum_step(t)
            point = abundances + momentum * (abundances - previous)
            if i % 10 == 9:
                abundances, point = dask.persist(abundances, point)
        return abundances.compute()


def plot_endmembers(wavelength, spectra, path):
    fig, ax = plt.subplots(figsize=(8, 3.5))
    for name, spectrum in zip(MATERIALS, spectra):
        ax.plot(wavelength, spectrum, label=name)
    ax.set_xlabel("wavelength (µm)")
    ax.set_ylabel("reflectance")
    ax.set_title("Endmember spectra")
    ax.legend(fontsize=8, loc="center left", bbox_to_anchor=(1.0, 0.5))
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def plot_abundances(truth, recovered, path):
    materials = truth.shape[0]
    fig, axes = plt.subplots(2, materials, figsize=(2.0 * materials, 4.6), constrained_layout=True)
    for m in range(materials):
        for row, (maps, label) in enumerate(((truth, "true"), (recovered, "recovered"))):
            image = axes[row, m].imshow(maps[m], vmin=0.0, vmax=1.0, cmap="viridis")
            axes[row, m].set_xticks([])
            axes[row, m].set_yticks([])
            axes[row, m].set_title(f"{MATERIALS[m]}, {label}", fontsize=9)
    fig.colorbar(image, ax=axes, shrink=0.8, label="abundance")
    fig.savefig(path, dpi=100)
    plt.close(fig)


def plot_error(errors, noise_floor, path):
    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.semilogy(np.arange(1, errors.size + 1), errors, label="accelerated projected gradient")
    ax.axhline(noise_floor, color="grey", linestyle="--", label="unconstrained least squares")
    ax.set_xlabel("iteration")
    ax.set_ylabel("RMSE of the abundances")
    ax.set_title("Error over the iterations")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="a 48 x 48 image and 100 iterations (for CI)")
    parser.add_argument("--outdir", default="unmix-output", help="where the pictures go")
    parser.add_argument("--no-dask", action="store_true", help="skip the solve on a Dask process cluster")
    args = parser.parse_args()
    height, width, bands, iterations = (48, 48, 60, 100) if args.small else (256, 256, 120, 300)
    os.makedirs(args.outdir, exist_ok=True)

    rng = np.random.default_rng(2026)
    wavelength, spectra = endmember_spectra(bands, rng)
    truth = abundance_maps(height, width, rng)
    clean = np.tensordot(spectra.T, truth, axes=(1, 0))  # (bands, height, width)
    noise = 0.01 * rng.standard_normal(clean.shape)
    image = clean + noise
    print(f"image: {height} x {width} pixels, {bands} bands, {len(MATERIALS)} materials, "
          f"SNR {10 * np.log10(np.sum(clean**2) / np.sum(noise**2)):.1f} dB; {iterations} iterations")

    started = time.perf_counter()
    recovered, errors, tavrel_time = solve(image, spectra, iterations, tavrel_in_place, truth)
    tavrel_total = time.perf_counter() - started
    started = time.perf_counter()
    with_numpy, _, numpy_time = solve(image, spectra, iterations, numpy_in_place)
    numpy_total = time.perf_counter() - started

    # The error an unconstrained least-squares fit of the noisy image would
    # have, for scale.
    unconstrained = np.linalg.lstsq(spectra.T, image.reshape(bands, -1), rcond=None)[0]
    floor = np.sqrt(np.mean((unconstrained.reshape(truth.shape) - truth) ** 2))
    sums = recovered.sum(axis=0)
    print(f"abundances: RMSE {errors[-1]:.4f} after {iterations} iterations (unconstrained least squares: "
          f"{floor:.4f}); every pixel's sum within {np.abs(sums - 1).max():.1e} of 1, minimum {recovered.min():.1f}")
    print(f"NumPy's projection gives the same abundances within {np.abs(with_numpy - recovered).max():.1e}")

    pixels = height * width
    print()
    print(f"| {pixels} pixels x {len(MATERIALS)} materials, {iterations} iterations | projections | whole solve |")
    print("| --- | --- | --- |")
    print(f"| tavrel.project_simplex (in place) | {tavrel_time:.3f} s | {tavrel_total:.3f} s |")
    print(f"| NumPy's vectorized projection | {numpy_time:.3f} s | {numpy_total:.3f} s |")
    print(f"| NumPy / tavrel | {numpy_time / tavrel_time:.0f}x | {numpy_total / tavrel_total:.1f}x |")
    print()

    plot_endmembers(wavelength, spectra, os.path.join(args.outdir, "endmembers.png"))
    plot_abundances(truth, recovered, os.path.join(args.outdir, "abundances.png"))
    plot_error(errors, floor, os.path.join(args.outdir, "error.png"))
    print(f"pictures: {os.path.abspath(args.outdir)} (endmembers.png, abundances.png, error.png)")

    if not args.no_dask:
        started = time.perf_counter()
        on_dask = solve_on_dask(image, spectra, iterations, chunk=max(8, height // 4))
        same = np.array_equal(on_dask.view(np.uint64), recovered.view(np.uint64))
        print(f"Dask, 2 worker processes, {time.perf_counter() - started:.1f} s: "
              f"same abundances bit for bit: {'yes' if same else 'no'}")
        if not same:
            raise SystemExit("the Dask solve gave other abundances")


if __name__ == "__main__":
    main()
