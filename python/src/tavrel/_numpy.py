"""tavrel.project_simplex and tavrel.project_l1_ball: the checks of a NumPy
call, then one call of the kernel."""

from __future__ import annotations

import math
import numbers
import operator
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core

try:  # NumPy 2
    from numpy.lib.array_utils import normalize_axis_index
except ImportError:  # NumPy 1.x (Debian 12 has 1.24)
    from numpy.core.multiarray import normalize_axis_index

# The longest fibre of the MATLAB module and of the C library's stack
# entries (40 values). The package itself takes fibres of any length; the
# name stays for code written against tavrel 1.2, which refused longer ones.
MAX_FIBRE_LENGTH: int = _core.MAX_FIBRE_LENGTH

# The kinds of values NumPy turns into float64 without losing their meaning:
# booleans, signed and unsigned integers, real floating point.
_REAL_KINDS = "biuf"


def _check_real(dtype: np.dtype, name: str = "x", entry: str = "project_simplex") -> None:
    """Refuses values that are not real numbers; `name` is the caller's
    parameter that holds them, `entry` the function called."""
    if dtype.kind in _REAL_KINDS:
        return
    if dtype.kind == "c":
        what = "complex values"
    elif dtype.kind == "O":
        what = "Python objects (dtype object: None, mixed types, ragged lists?)"
    else:
        what = f"values of dtype {dtype}"
    raise TypeError(
        f"{entry}: {name} holds {what}; it accepts real numbers (bool, integer or floating-point values)"
    )


# The kernel counts a fibre's values in 32 bits.
_LONGEST_FIBRE = 2**31 - 1


def _check_fibre_length(length: int, along: str, entry: str = "project_simplex") -> None:
    """Refuses fibres longer than the kernel counts; `along` names their axis
    in the caller's terms ("axis 1", "dim 'band'")."""
    if length > _LONGEST_FIBRE:
        raise ValueError(
            f"{entry}: the fibres along {along} have {length} values; "
            f"fibres of 0 to {_LONGEST_FIBRE} values are accepted"
        )


def _check_radius(radius, entry: str = "project_simplex") -> float:
    """The radius as a float: TypeError for what is not a real number,
    ValueError for one that is not finite and positive."""
    if isinstance(radius, (bool, np.bool_)) or not isinstance(radius, (numbers.Real, np.floating, np.integer)):
        raise TypeError(f"{entry}: radius must be a real number, not {type(radius).__name__}")
    value = float(radius)
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError(f"{entry}: radius is {radius!r}; a radius must be finite and positive")
    return value


def _fibre_axis(shape: tuple, axis, entry: str = "project_simplex") -> int:
    """The axis of an array of this shape as an index 0 ... ndim-1, after
    NumPy's own checks, and the limit on the fibres' length."""
    try:
        axis = operator.index(axis)
    except TypeError:
        raise TypeError(f"{entry}: axis must be an integer, not {type(axis).__name__}") from None
    axis = normalize_axis_index(axis, len(shape))
    _check_fibre_length(shape[axis], f"axis {axis}", entry)
    return axis


def _check_out(out, shape, entry: str = "project_simplex") -> None:
    """Refuses an out that cannot take the result, before anything is written."""
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{entry}: out must be a NumPy array (numpy.ndarray), not {type(out).__name__}")
    if out.dtype.kind != "f" or out.dtype.itemsize != 8:
        raise TypeError(f"{entry}: out must be a float64 array, not {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"{entry}: out has shape {out.shape}; it must have x's shape {shape}")
    if not out.flags.writeable:
        raise ValueError(f"{entry}: out is read-only; pass a writeable float64 array of x's shape")


def _project(x, axis, radius, out, l1_ball: bool, entry: str):
    """project_simplex or project_l1_ball: every check, then the kernel."""
    values = np.asarray(x)
    _check_real(values.dtype, entry=entry)
    axis = _fibre_axis(values.shape, axis, entry)
    radius = _check_radius(radius, entry)
    if out is None:
        if values.dtype == np.float64 and values.size > 0:
            # Read x and write a new array in one pass, where the kernel
            # takes both as they lie.
            result = np.empty_like(values, dtype=np.float64, order="K")
            if _core.project_into(result, values, axis, radius, l1_ball):
                return result
        result = np.array(values, dtype=np.float64, order="K")
        _core.project_in_place(result, axis, radius, l1_ball)
        return result
    _check_out(out, values.shape, entry)
    if (
        out is not values
        and values.dtype == np.float64
        and values.size > 0
        and not np.may_share_memory(out, values)
        and _core.project_into(out, values, axis, radius, l1_ball)
    ):
        return out
    if out is not values:
        np.copyto(out, values, casting="unsafe")
    if not _core.project_in_place(out, axis, radius, l1_ball):
        # The kernel cannot walk out's storage as it is: project a copy
        # (from out, which now holds x's values as float64) and write it back.
        result = np.array(out, dtype=np.float64, order="K")
        _core.project_in_place(result, axis, radius, l1_ball)
        np.copyto(out, result)
    return out


def project_simplex(
    x: ArrayLike, axis: int = -1, *, radius: float = 1.0, out: Optional[NDArray[np.float64]] = None
) -> NDArray[np.float64]:
    """
    Project every fibre along an axis onto the probability simplex.

    Each fibre of `x` along `axis` (a 1-D slice ``x[..., :, ...]``) is
    replaced by its Euclidean projection onto the simplex of the given
    radius ``{p : p_k >= 0, sum_k p_k = radius}`` (by default the unit
    probability simplex), the nearest vector with non-negative entries that
    add up to `radius`, within rounding. Fibres of any length are taken. The
    result is reproducible bit for bit: every fibre gets the same bits
    whatever the array's layout, axis order, size or CPU, NaN and infinities
    included.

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
    radius : float, optional
        The sum of each projected fibre, finite and positive. Default 1.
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
        If `radius` is not finite and positive (0, -0.0, negative, NaN,
        inf); or `out` has another shape or is read-only.
    TypeError
        If `x` holds complex numbers, Python objects, strings or dates; or
        `out` is not a float64 ndarray; or `axis` is not an integer; or
        `radius` is not a real number.
    MemoryError
        If fibres of more than ``MAX_FIBRE_LENGTH`` (40) values find no
        memory for their scratch space (two doubles a value of one fibre).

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
    largest values down, with a running sum that starts at ``-radius``, and
    writes ``max(x_k - tau, 0)``. Every written value is positive or +0.0.
    Empty fibres (length 0 along `axis`) and empty arrays are returned as
    they are. ``MAX_FIBRE_LENGTH`` (40) is the MATLAB module's limit, not
    the package's: longer fibres take a route of their own, which sorts only
    the values that can be in the support, with the same bits.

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
    return _project(x, axis, radius, out, False, "project_simplex")


def project_l1_ball(
    x: ArrayLike, axis: int = -1, *, radius: float = 1.0, out: Optional[NDArray[np.float64]] = None
) -> NDArray[np.float64]:
    """
    Project every fibre along an axis onto the l1 ball.

    Each fibre of `x` along `axis` is replaced by its Euclidean projection
    onto the l1 ball of the given radius ``{p : sum_k |p_k| <= radius}``:
    a fibre inside the ball is left as it is; otherwise its magnitudes are
    projected onto the simplex of that radius (as :func:`project_simplex`
    does) and take back their signs. Bit for bit: the sum
    ``|x_0| + |x_1| + ...`` is taken in the fibre's order, and a result of
    zero is written as +0.0.

    Parameters
    ----------
    x : array_like
        Real values, with at least one axis, as for :func:`project_simplex`.
    axis : int, optional
        The axis along which the fibres run. Default is -1, the last axis.
    radius : float, optional
        The radius of the ball, finite and positive. Default 1.
    out : ndarray, optional
        A writeable float64 array of `x`'s shape to write the result into;
        ``out=x`` projects `x` in place.

    Returns
    -------
    projected : ndarray of float64
        A new array of `x`'s shape and memory order, or `out` when given.

    Raises
    ------
    numpy.exceptions.AxisError, ValueError, TypeError, MemoryError
        As :func:`project_simplex`, with its checks, all made before
        anything is written.

    Notes
    -----
    A fibre that holds a NaN has a NaN sum, so its magnitudes are projected
    onto the simplex, with the fixed values :func:`project_simplex` gives
    them; replace NaN first (``x[np.isnan(x)] = 0`` counts them as 0).

    Examples
    --------
    >>> import tavrel
    >>> tavrel.project_l1_ball([0.25, -0.5])
    array([ 0.25, -0.5 ])
    >>> tavrel.project_l1_ball([2.0, -2.0])
    array([ 0.5, -0.5])
    >>> tavrel.project_l1_ball([3.0, -1.0, 0.5], radius=2.0)
    array([2., 0., 0.])
    """
    return _project(x, axis, radius, out, True, "project_l1_ball")
