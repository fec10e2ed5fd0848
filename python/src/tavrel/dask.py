"""tavrel.project_simplex for Dask arrays: lazy, chunk by chunk, on any scheduler."""

from __future__ import annotations

import math

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

from . import _numpy


def _project_block(block: np.ndarray, axis: int) -> np.ndarray:
    """One chunk, which holds whole fibres along axis; a new array, since a
    chunk may be shared with other parts of the graph."""
    return _numpy.project_simplex(block, axis)


def project_simplex(x: ArrayLike, axis: int = -1) -> da.Array:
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
        If `x` has more than ``MAX_FIBRE_LENGTH`` (40) values along `axis`,
        or an unknown extent along it (compute the chunk sizes first).
    TypeError
        If `x` holds complex numbers, objects, strings or dates.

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
    x = da.asarray(x)
    _numpy._check_real(x.dtype)
    axis = _numpy._fibre_axis(x.shape, axis)
    if math.isnan(x.shape[axis]):
        raise ValueError(
            f"project_simplex: the extent of axis {axis} is unknown; call x.compute_chunk_sizes() first"
        )
    if len(x.chunks[axis]) > 1:
        x = x.rechunk({axis: -1})
    return x.map_blocks(_project_block, axis, dtype=np.float64, meta=np.empty((0,) * x.ndim, dtype=np.float64))
