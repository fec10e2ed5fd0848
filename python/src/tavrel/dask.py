"""tavrel.project_simplex and tavrel.project_l1_ball for Dask arrays: lazy,
chunk by chunk, on any scheduler."""

from __future__ import annotations

import math

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

from . import _numpy


def _project_block(block: np.ndarray, axis: int, radius: float = 1.0, l1_ball: bool = False) -> np.ndarray:
    """One chunk, which holds whole fibres along axis; a new array, since a
    chunk may be shared with other parts of the graph."""
    project = _numpy.project_l1_ball if l1_ball else _numpy.project_simplex
    return project(block, axis, radius=radius)


def _project(x, axis, radius, l1_ball: bool, entry: str) -> da.Array:
    """The checks, when the graph is built, then one task a chunk."""
    x = da.asarray(x)
    _numpy._check_real(x.dtype, entry=entry)
    axis = _numpy._fibre_axis(x.shape, axis, entry)
    radius = _numpy._check_radius(radius, entry)
    if math.isnan(x.shape[axis]):
        raise ValueError(f"{entry}: the extent of axis {axis} is unknown; call x.compute_chunk_sizes() first")
    if len(x.chunks[axis]) > 1:
        x = x.rechunk({axis: -1})
    return x.map_blocks(
        _project_block, axis, radius, l1_ball, dtype=np.float64, meta=np.empty((0,) * x.ndim, dtype=np.float64)
    )


def project_l1_ball(x: ArrayLike, axis: int = -1, *, radius: float = 1.0) -> da.Array:
    """
    Project every fibre along an axis onto the l1 ball, lazily.

    The Dask counterpart of :func:`tavrel.project_l1_ball`, with the
    parameters, checks and chunking of :func:`project_simplex` here: the
    same bits, fibre by fibre.

    Examples
    --------
    >>> import dask.array as da
    >>> import tavrel.dask
    >>> x = da.from_array([[2.0, -2.0], [0.25, 0.5]], chunks=1)
    >>> tavrel.dask.project_l1_ball(x).compute()
    array([[ 0.5 , -0.5 ],
           [ 0.25,  0.5 ]])
    """
    return _project(x, axis, radius, True, "project_l1_ball")


def project_simplex(x: ArrayLike, axis: int = -1, *, radius: float = 1.0) -> da.Array:
    """
    Project every fibre along an axis onto the probability simplex, lazily.

    The Dask counterpart of :func:`tavrel.project_simplex`: the same bits,
    fibre by fibre, for arrays larger than one machine's memory.

    Parameters
    ----------
    x : dask.array.Array or array_like
        Real values (bool, integers, floating point); other inputs are taken
        by :func:`dask.array.asarray`.
    axis : int, optional
        The axis along which the fibres run; negative values count from the
        last. Default is -1.
    radius : float, optional
        The sum of each projected fibre, finite and positive. Default 1.

    Returns
    -------
    projected : dask.array.Array of float64
        A lazy array of `x`'s shape. Where `x` splits `axis` over several
        chunks, it is first rechunked to hold that axis whole; other axes
        keep their chunks.

    Raises
    ------
    numpy.exceptions.AxisError
        If `axis` is out of range (a 0-d array has no axis).
    ValueError
        If `x` has an unknown extent along `axis` (compute the chunk sizes
        first), or `radius` is not finite and positive.
    TypeError
        If `x` holds complex numbers, objects, strings or dates, or `radius`
        is not a real number.

    Notes
    -----
    The values are those of :func:`tavrel.project_simplex`, with its
    limits: a fibre adds up to 1 within rounding, the sum to 1 is lost for
    values near 2**53 (9.0e15), and a fibre that holds a NaN gives fixed
    values that are no projection (``da.where(da.isnan(x), -np.inf, x)``
    leaves NaN out).

    The checks are made when the graph is built, before anything runs. Each
    chunk is projected into a new array; the input's chunks are never
    written. The function sent to the workers is tavrel's own, so it runs on
    every scheduler, worker processes of ``distributed`` included, as long
    as the workers can import tavrel.

    Examples
    --------
    >>> import dask.array as da
    >>> import tavrel.dask
    >>> x = da.random.random((100_000, 10), chunks=(25_000, 5))
    >>> p = tavrel.dask.project_simplex(x)   # lazy; axis 1 rechunked whole
    >>> p.sum(axis=1).compute()[:3]          # doctest: +SKIP
    array([1., 1., 1.])
    """
    return _project(x, axis, radius, False, "project_simplex")
