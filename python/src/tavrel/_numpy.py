"""tavrel.project_simplex: the checks of a NumPy call, then one call of the kernel."""

from __future__ import annotations

import operator
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core

try:  # NumPy 2
    from numpy.lib.array_utils import normalize_axis_index
except ImportError:  # NumPy 1.x (Debian 12 has 1.24)
    from numpy.core.multiarray import normalize_axis_index

MAX_FIBRE_LENGTH: int = _core.MAX_FIBRE_LENGTH

# The kinds of values NumPy turns into float64 without losing their meaning:
# booleans, signed and unsigned integers, real floating point.
_REAL_KINDS = "biuf"


def _check_real(dtype: np.dtype, name: str = "x") -> None:
    """Refuses values that are not real numbers; `name` is the caller's
    parameter that holds them."""
    if dtype.kind in _REAL_KINDS:
        return
    if dtype.kind == "c":
        what = "complex values"
    elif dtype.kind == "O":
        what = "Python objects (dtype object: None, mixed types, ragged lists?)"
    else:
        what = f"values of dtype {dtype}"
    raise TypeError(
        f"project_simplex: {name} holds {what}; it accepts real numbers (bool, integer or floating-point values)"
    )


def _check_fibre_length(length: int, along: str) -> None:
    """Refuses fibres longer than MAX_FIBRE_LENGTH; `along` names their axis
    in the caller's terms ("axis 1", "dim 'band'")."""
    if length > MAX_FIBRE_LENGTH:
        raise ValueError(
            f"project_simplex: the fibres along {along} have {length} values; "
            f"fibres of 0 to {MAX_FIBRE_LENGTH} values (MAX_FIBRE_LENGTH) are accepted"
        )


def _fibre_axis(shape: tuple, axis) -> int:
    """The axis of an array of this shape as an index 0 ... ndim-1, after
    NumPy's own checks, and the limit on the fibres' length."""
    try:
        axis = operator.index(axis)
    except TypeError:
        raise TypeError(f"project_simplex: axis must be an integer, not {type(axis).__name__}") from None
    axis = normalize_axis_index(axis, len(shape))
    _check_fibre_length(shape[axis], f"axis {axis}")
    return axis


def _check_out(out, shape) -> None:
    """Refuses an out that cannot take the result, before anything is written."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"project_simplex: out must be a NumPy array (numpy.ndarray), not {type(out).__name__}")
    if out.dtype.kind != "f" or out.dtype.itemsize != 8:
        raise TypeError(f"project_simplex: out must be a float64 array, not {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"project_simplex: out has shape {out.shape}; it must have x's shape {shape}")
    if not out.flags.writeable:
        raise ValueError("project_simplex: out is read-only; pass a writeable float64 array of x's shape")


def project_simplex(x: ArrayLike, axis: int = -1, *, out: Optional[NDArray[np.float64]] = None) -> NDArray[np.float64]:
    """
    Project every fibre along an axis onto the probability simplex.

    Each fibre of `x` along `axis` (a 1-D slice ``x[..., :, ...]``) is
    replaced by its Euclidean projection onto the unit probability simplex
    ``{p : p_k >= 0, sum_k p_k = 1}``, the nearest vector with non-negative
    entries that add up to 1, within rounding. The result is reproducible
    bit for bit: every fibre gets the same bits whatever the array's layout,
    axis order, size or CPU, NaN and infinities included.

    Parameters
    ----------
    x : array_like
        Real values, with at least one axis: a NumPy array of any dtype
        NumPy turns into float64 (bool, integers, float16/32/64,
        longdouble), any memory order and any strides, or a list of numbers
        or nested lists. Not modified, unless it is also `out`.
    axis : int, optional
        The axis along which the fibres run. Negative values count from the
        last axis. Default is -1, the last axis.
    out : ndarray, optional
        A writeable float64 array of `x`'s shape (any strides, any byte
        order) to write the result into. ``out=x`` projects `x` in place.
        It may be a view: the result is written through to its base.

    Returns
    -------
    projected : ndarray of float64
        A new array of `x`'s shape and memory order, or `out` when given.

    Raises
    ------
    numpy.exceptions.AxisError
        If `axis` is not in ``-x.ndim <= axis < x.ndim``; a 0-d `x` (such as
        ``3.0``) has no axis, as for :func:`numpy.sort`.
    ValueError
        If `x` has more than ``MAX_FIBRE_LENGTH`` (40) values along `axis`,
        even when it has no fibres; or `out` has another shape or is
        read-only.
    TypeError
        If `x` holds complex numbers, Python objects, strings or dates; or
        `out` is not a float64 ndarray; or `axis` is not an integer.

    Notes
    -----
    Every check is made before anything is written: a refused call leaves
    `x` and `out` as they were.

    **In-place writing and shared storage.** With `out`, the result is
    written into `out`'s storage, so every other view of that storage sees
    it: ``project_simplex(a[::2], out=a[::2])`` changes the rows of `a` it
    names, and ``out=x`` leaves no copy of the input. When `out` is not `x`
    but shares storage with it (``out=x[::-1]``), `x` is read in full before
    `out` is written. The kernel walks `out` without copying wherever its
    strides allow (any order, stepped, transposed, reversed); a byte-swapped
    (``'>f8'``), misaligned or self-overlapping `out` is projected through a
    temporary copy, with the same result.

    The method sorts each fibre, finds the threshold ``tau`` from the
    largest values down and writes ``max(x_k - tau, 0)``. Every written value
    is positive or +0.0. Empty fibres (length 0 along `axis`) and empty
    arrays are returned as they are.

    **Limits.**

    - Rounding: a fibre adds up to 1 within about ``8 * eps * m`` (``eps``
      is 2.2e-16, ``m`` the larger of 1 and the fibre's largest magnitude),
      up to about ``6.5 * n * eps * m`` where its ``n`` values are nearly
      equal. A fibre of one value becomes 1 within rounding:
      ``[-0.001]`` gives 0.9999999999999999 and ``[-1.381]`` gives
      1.0000000000000002.
    - Large magnitudes: as the values near 2**53 (9.0e15) the rounding
      reaches the 1 itself, and the sum to 1 is lost: ``[3e15, 3e15, 3e15]``
      gives 0.5 each, ``[1e17]`` gives 0.
    - Infinities: a fibre that holds +inf gives zeros (``[inf, 1.0]``
      gives ``[0, 0]``); a -inf value becomes 0 and the fibre's other values
      are projected as if it were not there (a fibre of -inf alone gives
      zeros).
    - NaN: a fibre that holds a NaN gives fixed bits that are no
      projection: its values may exceed 1 or be inf, and its sum may be
      anything from 0 up (``[2, 0, nan, 4, -4]`` gives ``[1, 0, 0, 3, 0]``,
      ``[0.198, nan, -1.098, 0.285]`` gives ``[0.913, 0, 0, 1]``, which sums
      to 1.913). Replace NaN first:
      ``x[np.isnan(x)] = -np.inf`` leaves those values out (they become 0,
      and a fibre of NaN alone gives zeros); ``x[np.isnan(x)] = 0`` counts
      them as 0.

    The GIL is released while the kernel runs, so threads projecting
    different arrays run at the same time.

    Examples
    --------
    >>> import numpy as np
    >>> import tavrel
    >>> tavrel.project_simplex([0.2, 0.3, 0.5])
    array([0.2, 0.3, 0.5])
    >>> tavrel.project_simplex([[10, 0, 0], [-1, -2, -3]])
    array([[1., 0., 0.],
           [1., 0., 0.]])

    Fibres along the first axis, and in place:

    >>> w = np.array([[0.5, 2.0], [0.5, 0.0]])
    >>> tavrel.project_simplex(w, axis=0, out=w) is w
    True
    >>> w
    array([[0.5, 1. ],
           [0.5, 0. ]])

    One value becomes 1 within rounding; NaN is best replaced first:

    >>> float(tavrel.project_simplex([-0.001])[0])
    0.9999999999999999
    >>> x = np.array([0.198, np.nan, -1.098, 0.285])
    >>> tavrel.project_simplex(x)
    array([0.913, 0.   , 0.   , 1.   ])
    >>> x[np.isnan(x)] = -np.inf
    >>> tavrel.project_simplex(x)
    array([0.4565, 0.    , 0.    , 0.5435])
    """
    values = np.asarray(x)
    _check_real(values.dtype)
    axis = _fibre_axis(values.shape, axis)
    if out is None:
        if values.dtype == np.float64 and values.size > 0:
            # Read x and write a new array in one pass, where the kernel
            # takes both as they lie.
            result = np.empty_like(values, dtype=np.float64, order="K")
            if _core.project_into(result, values, axis):
                return result
        result = np.array(values, dtype=np.float64, order="K")
        _core.project_in_place(result, axis)
        return result
    _check_out(out, values.shape)
    if (
        out is not values
        and values.dtype == np.float64
        and values.size > 0
        and not np.may_share_memory(out, values)
        and _core.project_into(out, values, axis)
    ):
        return out
    if out is not values:
        np.copyto(out, values, casting="unsafe")
    if not _core.project_in_place(out, axis):
        # The kernel cannot walk out's storage as it is: project a copy
        # (from out, which now holds x's values as float64) and write it back.
        result = np.array(out, dtype=np.float64, order="K")
        _core.project_in_place(result, axis)
        np.copyto(out, result)
    return out
