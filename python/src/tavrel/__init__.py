"""tavrel: bit-reproducible projection of vectors onto the simplex and the l1 ball.

Every fibre of an array along one axis (mixture weights, abundances per
pixel, a distribution per row, sparsemax scores over classes) is replaced
by its Euclidean projection onto the simplex {p : p_k >= 0, sum_k p_k = r}
or the l1 ball {p : sum_k |p_k| <= r} of radius r (default 1), by a
compiled kernel that gives the same bits on every layout and CPU. Fibres
may have any length.

project_simplex(x, axis=-1, *, radius=1.0, out=None)
project_l1_ball(x, axis=-1, *, radius=1.0, out=None)
    NumPy arrays, in place with out=.
tavrel.dask.project_simplex(x, axis=-1, *, radius=1.0), ...project_l1_ball
    Dask arrays, lazily, on any scheduler.
tavrel.xarray.project_simplex(da, dim, *, radius=1.0), ...project_l1_ball
    xarray DataArrays, NumPy- or Dask-backed.
tavrel.torch.project_simplex(t, dim=-1), tavrel.torch.sparsemax(t, dim=-1), ...
    PyTorch CPU tensors, with gradients.

MAX_FIBRE_LENGTH (40) is the longest fibre of the MATLAB module, kept for
code written against tavrel 1.2; the package takes any length. target()
names the CPU target the kernel runs on; __version__ is tavrel's version.
"""

from __future__ import annotations

import importlib

from . import _core
from ._numpy import MAX_FIBRE_LENGTH, project_l1_ball, project_simplex

__version__: str = _core.version()

__all__ = ["MAX_FIBRE_LENGTH", "__version__", "project_l1_ball", "project_simplex", "target"]


def target() -> str:
    """
    The CPU target the kernel runs on.

    Returns
    -------
    name : str
        ``"avx512"``, ``"avx2"`` or ``"sse2"`` on x86-64, ``"neon"`` on 64-bit
        ARM, ``"scalar"`` elsewhere: the widest vector path this CPU runs,
        chosen once at run time. Every target gives the same bits.
    """
    return _core.target()


def __getattr__(name: str):
    # tavrel.dask, tavrel.xarray and tavrel.torch are imported when first
    # used, so that `import tavrel` needs neither Dask, xarray nor PyTorch.
    if name in ("dask", "xarray", "torch"):
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
