"""tavrel for PyTorch: the projections of CPU tensors, with gradients.

project_simplex(t, dim=-1, *, radius=1.0), project_l1_ball(t, dim=-1, *,
radius=1.0) and sparsemax(t, dim=-1), the simplex at radius 1, with their
in-place forms project_simplex_, project_l1_ball_ and sparsemax_, and
Sparsemax(dim=-1), an nn.Module. Forward and backward both run in the
kernel's compiled code (an autograd.Function), the work shared out over
torch.get_num_threads() threads for large tensors.
"""

from __future__ import annotations

import operator
import os
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Optional, Sequence, Tuple

import numpy as np
import torch
from torch.autograd.function import once_differentiable

from . import _core, _numpy

__all__ = [
    "Sparsemax",
    "project_l1_ball",
    "project_l1_ball_",
    "project_simplex",
    "project_simplex_",
    "sparsemax",
    "sparsemax_",
]

# The dtypes served: float64 as it is, the others computed in float64 and
# rounded once to their own dtype.
_FLOAT_DTYPES = (torch.float64, torch.float32, torch.float16, torch.bfloat16)

# The fewest values a thread is given: handing work to a thread costs tens
# of microseconds, which this many values repay (docs/performance.md,
# "PyTorch").
VALUES_PER_THREAD = 1 << 16


_SIMPLEX = "simplex"
_L1_BALL = "l1_ball"


# -- The checks of a call, in torch's terms ---------------------------------


def _check_tensor(name: str, t) -> None:
    """Refuses anything but a strided floating-point CPU tensor."""
    if not isinstance(t, torch.Tensor):
        raise TypeError(f"{name}: t must be a torch.Tensor, not {type(t).__name__}")
    if t.device.type != "cpu":
        raise RuntimeError(
            f"{name}: t is on device '{t.device}'; only CPU tensors are served (move it with t.cpu())"
        )
    if t.layout != torch.strided:
        raise TypeError(f"{name}: t is a {t.layout} tensor; only dense (torch.strided) tensors are served")
    if t.dtype not in _FLOAT_DTYPES:
        what = "complex" if t.dtype.is_complex else "integer or boolean"
        raise TypeError(
            f"{name}: t holds {what} values ({t.dtype}); it accepts floating-point tensors "
            "(torch.float64, float32, float16 or bfloat16)"
        )


def _fibre_axis(name: str, t: torch.Tensor, dim) -> int:
    """dim as an index 0 ... t.dim()-1, after torch's own rule for dims."""
    try:
        dim = operator.index(dim)
    except TypeError:
        raise TypeError(f"{name}: dim must be an integer, not {type(dim).__name__}") from None
    ndim = t.dim()
    if ndim == 0:
        raise IndexError(f"{name}: dimension specified as {dim} but tensor has no dimensions")
    if not -ndim <= dim < ndim:
        raise IndexError(
            f"{name}: Dimension out of range (expected to be in range of [{-ndim}, {ndim - 1}], but got {dim})"
        )
    return dim % ndim


def _check_in_place(name: str, t: torch.Tensor) -> None:
    """Refuses to write over t where autograd would need its values, or
    where several of its elements share one memory location."""
    if torch.is_grad_enabled() and t.requires_grad:
        if t.is_leaf:
            raise RuntimeError(f"{name}: a leaf Variable that requires grad is being used in an in-place operation.")
        raise RuntimeError(
            f"{name}: t requires grad and grad mode is on, and autograd would need its values; "
            f"use {name[:-1]}(t), or project in place under torch.no_grad()"
        )
    if torch._debug_has_internal_overlap(t) == 1:
        raise RuntimeError(
            f"{name}: unsupported operation: more than one element of the written-to tensor refers to a "
            "single memory location. Please clone() the tensor before performing the operation."
        )


# -- The work, split over threads ------------------------------------------

_pool: Optional[ThreadPoolExecutor] = None
_pool_workers = 0
_pool_lock = threading.Lock()


def _forget_pool() -> None:
    # A forked child has none of the parent's threads.
    global _pool, _pool_workers
    _pool, _pool_workers = None, 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pool)


def _thread_pool(workers: int) -> ThreadPoolExecutor:
    """A pool of at least `workers` threads, kept between calls. A smaller
    one is replaced, not shut down, since another thread may still be
    handing it work; its threads end when it is collected."""
    global _pool, _pool_workers
    with _pool_lock:
        if _pool is None or _pool_workers < workers:
            _pool, _pool_workers = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="tavrel"), workers
        return _pool


def _split_work(work: Callable[..., None], arrays: Sequence[np.ndarray], axis: int) -> None:
    """Runs work(*parts) on parts of the arrays (of one shape) that hold
    whole fibres along axis, cut along the longest other axis: one part per
    thread, at most torch.get_num_threads() of them and no fewer than
    VALUES_PER_THREAD values each, this thread running one. A fibre's bits
    do not depend on the part it is in, so the result is the same for every
    thread count."""
    shape = arrays[0].shape
    threads = min(torch.get_num_threads(), arrays[0].size // VALUES_PER_THREAD)
    others = [d for d in range(len(shape)) if d != axis]
    cut = max(others, key=lambda d: shape[d]) if others else axis
    parts = min(threads, shape[cut]) if others else 1
    if parts < 2:
        work(*arrays)
        return
    bounds = [shape[cut] * i // parts for i in range(parts + 1)]
    index = [slice(None)] * len(shape)

    def part(i: int) -> list:
        index[cut] = slice(bounds[i], bounds[i + 1])
        return [a[tuple(index)] for a in arrays]

    pool = _thread_pool(parts - 1)
    futures = [pool.submit(work, *part(i)) for i in range(1, parts)]
    try:
        work(*part(0))
    finally:
        for future in futures:
            future.result()


def _project_arrays(kind: str, source: np.ndarray, out: np.ndarray, axis: int, radius: float) -> None:
    """Projects source's fibres along axis into out (float64 arrays of one
    shape; out may be source, in place) with tavrel's NumPy entry."""
    function = _numpy.project_simplex if kind == _SIMPLEX else _numpy.project_l1_ball
    if out is source:
        _split_work(lambda o: function(o, axis, radius=radius, out=o), [out], axis)
    else:
        _split_work(lambda s, o: function(s, axis, radius=radius, out=o), [source, out], axis)


def _native(a: np.ndarray) -> np.ndarray:
    """a's values as a C-ordered float64 array of this machine's byte order."""
    return np.ascontiguousarray(a, dtype=np.float64)


def _gradient_part(grad: np.ndarray, projected: np.ndarray, source: Optional[np.ndarray], axis: int,
                   radius: float) -> None:
    """The kernel's gradient over grad, through contiguous copies where it
    cannot take the arrays as they lie."""
    if _core.gradient(grad, projected, source, axis, radius):
        return
    copy = _native(grad)
    source = None if source is None else _native(source)
    if not _core.gradient(copy, _native(projected), source, axis, radius):
        raise RuntimeError("tavrel.torch: the kernel refused contiguous arrays for the gradient")
    grad[...] = copy


def _rows(t: torch.Tensor, axis: int) -> Optional[torch.Tensor]:
    """t as a 2-D view whose rows are its fibres along axis, or None where
    its strides do not allow one (a dim inside a dense tensor of three dims
    or more, or no values)."""
    if t.numel() == 0:
        return None
    try:
        return t.movedim(axis, -1).view(-1, t.shape[axis])
    except RuntimeError:
        return None


def _run_float32(entry: Callable[..., bool], arrays: Sequence[np.ndarray], *args) -> None:
    """entry(*arrays, *args, threads), a float32 entry of the binding on the
    rows of 2-D arrays, which it shares out over `threads` threads of its
    own: torch.get_num_threads(), or fewer for fewer than VALUES_PER_THREAD
    values each."""
    threads = max(1, min(torch.get_num_threads(), arrays[0].size // VALUES_PER_THREAD))
    if not entry(*arrays, *args, threads):
        raise RuntimeError("tavrel.torch: the kernel cannot walk these float32 rows")


def _float64_view(t: torch.Tensor) -> np.ndarray:
    """The values of a float64 tensor as a NumPy array, without a copy."""
    return t.detach().resolve_neg().numpy()


_float32_view = _float64_view


def _forward(kind: str, t: torch.Tensor, axis: int, radius: float):
    """(projected, source): the float64 projection of t's fibres along axis
    and the float64 fibres it was computed from (t itself, or its float64
    copy)."""
    if t.dtype == torch.float64:
        source = t
        projected = torch.empty_like(t, memory_format=torch.preserve_format)
        _project_arrays(kind, _float64_view(t), projected.numpy(), axis, radius)
        return projected, source
    source = t.detach().to(torch.float64)
    if kind == _SIMPLEX:
        # The simplex's backward needs no input: project the copy in place.
        array = source.numpy()
        _project_arrays(kind, array, array, axis, radius)
        return source, None
    projected = torch.empty_like(source)
    _project_arrays(kind, source.numpy(), projected.numpy(), axis, radius)
    return projected, source


def _laid_out_alike(a: torch.Tensor, b: torch.Tensor) -> bool:
    return all(n == 1 or sa == sb for n, sa, sb in zip(a.shape, a.stride(), b.stride()))


def _backward(kind: str, grad: torch.Tensor, projected: torch.Tensor, source: Optional[torch.Tensor], axis: int,
              radius: float) -> torch.Tensor:
    """The float64 gradient with respect to the fibres projected, laid out
    as projected, from the gradient with respect to the projections."""
    grad_in = torch.empty_like(projected)
    grad_in.copy_(grad)
    arrays = [grad_in.numpy(), _float64_view(projected)]
    if kind == _L1_BALL:
        if not _laid_out_alike(source, projected):
            source = torch.empty_like(projected).copy_(source)
        arrays.append(_float64_view(source))
    _split_work(lambda g, p, *s: _gradient_part(g, p, s[0] if s else None, axis, radius), arrays, axis)
    return grad_in


def _project_float32_rows(
    kind: str, t: torch.Tensor, axis: int, radius: float, with_support: bool = False
) -> Optional[Tuple[torch.Tensor, Optional[torch.Tensor]]]:
    """The float32 projection of a float32 t whose fibres make the rows of a
    2-D view (as is that of a new tensor laid out as t), through float64
    block by block, and with_support, the simplex's support as bits for the
    backward (a uint8 tensor, a row of (n + 7) // 8 bytes a fibre, else
    None); None for any other layout."""
    projected = torch.empty_like(t, memory_format=torch.preserve_format)
    rows, projected_rows = _rows(t, axis), _rows(projected, axis)
    if rows is None or projected_rows is None:
        return None
    arrays = [projected_rows.numpy(), _float32_view(rows)]
    support = torch.empty((rows.shape[0], (rows.shape[1] + 7) // 8), dtype=torch.uint8) if with_support else None
    _run_float32(_core.project_float32, arrays, radius, kind == _L1_BALL, None if support is None else support.numpy())
    return projected, support


class _Projection(torch.autograd.Function):
    """A projection whose forward and backward both run in the kernel."""

    # float32 whose fibres make rows of a 2-D view (float32_rows) go through
    # float64 block by block in the binding and keep, for the backward, the
    # simplex's support as bits, or the l1 ball's float32 result and input;
    # float64 keeps its result (and input); float16, bfloat16 and float32
    # in other layouts keep float64 copies.

    @staticmethod
    def forward(ctx, t: torch.Tensor, axis: int, kind: str, radius: float) -> torch.Tensor:
        ctx.axis, ctx.kind, ctx.radius = axis, kind, radius
        ctx.float32_rows = False
        needs_grad = ctx.needs_input_grad[0]
        done = None
        if t.dtype == torch.float32:
            done = _project_float32_rows(kind, t, axis, radius, needs_grad and kind == _SIMPLEX)
        if done is not None:
            projected, support = done
            if needs_grad:
                if kind == _SIMPLEX:
                    ctx.save_for_backward(support, None)
                else:
                    ctx.save_for_backward(projected, t)
                ctx.float32_rows, ctx.strides = True, projected.stride()
            return projected
        projected, source = _forward(kind, t, axis, radius)
        if needs_grad:
            ctx.save_for_backward(projected, source if kind == _L1_BALL else None)
        return projected if t.dtype == torch.float64 else projected.to(t.dtype)

    @staticmethod
    @once_differentiable
    def backward(ctx, grad: torch.Tensor):
        if ctx.float32_rows:
            saved, t = ctx.saved_tensors
            # The gradient is laid out as the result was.
            grad_in = torch.empty_strided(grad.shape, ctx.strides, dtype=torch.float32)
            grad_rows = _rows(grad, ctx.axis)
            if grad_rows is None:
                grad_rows = _rows(torch.empty_like(grad_in).copy_(grad), ctx.axis)
            arrays = [_rows(grad_in, ctx.axis).numpy(), _float32_view(grad_rows)]
            if t is None:
                _run_float32(_core.simplex_gradient_float32, arrays, saved.numpy())
            else:
                arrays += [_rows(saved, ctx.axis).numpy(), _float32_view(_rows(t, ctx.axis))]
                _run_float32(_core.gradient_float32, arrays, ctx.radius)
            return grad_in, None, None, None
        projected, source = ctx.saved_tensors
        grad_in = _backward(ctx.kind, grad, projected, source, ctx.axis, ctx.radius)
        return grad_in.to(grad.dtype), None, None, None


def _project(name: str, kind: str, t: torch.Tensor, dim, radius) -> torch.Tensor:
    _check_tensor(name, t)
    axis = _fibre_axis(name, t, dim)
    return _Projection.apply(t, axis, kind, _numpy._check_radius(radius, name))


def _project_(name: str, kind: str, t: torch.Tensor, dim, radius) -> torch.Tensor:
    _check_tensor(name, t)
    axis = _fibre_axis(name, t, dim)
    radius = _numpy._check_radius(radius, name)
    _check_in_place(name, t)
    with torch.no_grad():
        if t.dtype == torch.float64 and not t.is_neg():
            array = t.detach().numpy()
            _project_arrays(kind, array, array, axis, radius)
            # Written through NumPy: tell autograd that t has changed, as
            # an in-place op of torch's own does (t.narrow shares its
            # version counter).
            t.narrow(axis, 0, 0).zero_()
        else:
            done = _project_float32_rows(kind, t, axis, radius) if t.dtype == torch.float32 else None
            projected = done[0] if done is not None else _forward(kind, t, axis, radius)[0]
            t.copy_(projected)
    return t


# -- The public functions ----------------------------------------------------


def project_simplex(t: torch.Tensor, dim: int = -1, *, radius: float = 1.0) -> torch.Tensor:
    """
    Project every fibre of a tensor along a dim onto the simplex.

    Each fibre of `t` along `dim` is replaced by its Euclidean projection
    onto the simplex ``{p : p_k >= 0, sum_k p_k = radius}``, computed by
    tavrel's kernel with the same bits on every layout, thread count and
    CPU. The result is differentiable: on the support ``S`` of a fibre's
    result (``p_k > 0``) the gradient is ``g_k - mean(g over S)``, and 0 off
    it, computed in the kernel too.

    Parameters
    ----------
    t : torch.Tensor
        A CPU tensor of float64, float32, float16 or bfloat16 values, with at
        least one dim, any strides. Not modified.
    dim : int, optional
        The dim along which the fibres run; negative values count from the
        last. Default is -1.
    radius : float, optional
        The sum of every fibre of the result: finite and positive. Default 1.

    Returns
    -------
    projected : torch.Tensor
        A new tensor of `t`'s shape and dtype, laid out as `t` where `t` is
        dense.

    Raises
    ------
    TypeError
        If `t` is not a tensor, or holds complex, integer or boolean values,
        or is sparse; or `dim` or `radius` is not a number.
    ValueError
        If `radius` is not finite and positive.
    IndexError
        If `dim` is not in ``-t.dim() <= dim < t.dim()``, or `t` is 0-d.
    RuntimeError
        If `t` is not on the CPU: only CPU tensors are served.

    Notes
    -----
    float64 tensors are projected as they are: the bits of the NumPy entry
    (:func:`tavrel.project_simplex`) on the same values. float32, float16
    and bfloat16 tensors are computed in float64 and the float64 result is
    rounded once to the input's dtype; so are their gradients. float32
    fibres that make the rows of a 2-D view (the last dim, or any dim of a
    2-D tensor) are converted a block at a time, others through a float64
    copy of the tensor. For the backward of the first, the forward keeps
    the support of the float64 result as bits (one bit a value, not the
    result itself).

    Double backward is not offered: differentiating the gradient raises an
    error. A tensor of at least twice 65,536 values is shared out in parts
    of whole fibres over up to ``torch.get_num_threads()`` threads; the bits
    do not depend on the thread count.

    Examples
    --------
    >>> import torch
    >>> from tavrel.torch import project_simplex
    >>> project_simplex(torch.tensor([0.5, 2.0, -1.0], dtype=torch.float64))
    tensor([0., 1., 0.], dtype=torch.float64)
    >>> project_simplex(torch.tensor([[3.0, 1.0], [1.0, 1.0]]), dim=0, radius=2.0)
    tensor([[2., 1.],
            [0., 1.]])
    """
    return _project("project_simplex", _SIMPLEX, t, dim, radius)


def project_l1_ball(t: torch.Tensor, dim: int = -1, *, radius: float = 1.0) -> torch.Tensor:
    """
    Project every fibre of a tensor along a dim onto the l1 ball.

    Each fibre ``x`` of `t` along `dim` is replaced by its Euclidean
    projection onto ``{y : sum_k |y_k| <= radius}``: kept as it is where
    ``sum_k |x_k| <= radius``, else the projection of its magnitudes onto
    the simplex of that radius with the signs of ``x`` put back. The
    gradient is the identity on a kept fibre, else that of the simplex with
    the signs applied on both sides; forward and backward run in the kernel.

    Parameters
    ----------
    t, dim
        As for :func:`project_simplex`.
    radius : float, optional
        The radius of the ball: finite and positive. Default 1.

    Returns
    -------
    projected : torch.Tensor
        A new tensor of `t`'s shape and dtype.

    Raises
    ------
    TypeError, ValueError, IndexError, RuntimeError
        As :func:`project_simplex`.

    Notes
    -----
    float64 tensors get the bits of the NumPy entry
    (:func:`tavrel.project_l1_ball`) on the same values; the other dtypes
    and the threads are as for :func:`project_simplex`.

    Examples
    --------
    >>> import torch
    >>> from tavrel.torch import project_l1_ball
    >>> project_l1_ball(torch.tensor([[0.25, -0.5], [3.0, -1.0]]))
    tensor([[ 0.2500, -0.5000],
            [ 1.0000,  0.0000]])
    """
    return _project("project_l1_ball", _L1_BALL, t, dim, radius)


def sparsemax(t: torch.Tensor, dim: int = -1) -> torch.Tensor:
    """
    Sparsemax (Martins and Astudillo, 2016): :func:`project_simplex` at
    radius 1, a sparse alternative to :func:`torch.softmax`.

    Examples
    --------
    >>> import torch
    >>> from tavrel.torch import sparsemax
    >>> sparsemax(torch.tensor([[1.0, 0.5, -1.0], [0.1, 0.2, 0.3]]))
    tensor([[0.7500, 0.2500, 0.0000],
            [0.2333, 0.3333, 0.4333]])
    """
    return _project("sparsemax", _SIMPLEX, t, dim, 1.0)


def project_simplex_(t: torch.Tensor, dim: int = -1, *, radius: float = 1.0) -> torch.Tensor:
    """
    :func:`project_simplex` in place: `t`'s values are replaced by their
    projection (in float64, then rounded once to `t`'s dtype) and `t` is
    returned. Refused with a RuntimeError, as torch's own in-place ops are,
    when `t` requires grad in grad mode, or when several of its elements
    share one memory location (an expanded tensor).
    """
    return _project_("project_simplex_", _SIMPLEX, t, dim, radius)


def project_l1_ball_(t: torch.Tensor, dim: int = -1, *, radius: float = 1.0) -> torch.Tensor:
    """:func:`project_l1_ball` in place, refused as :func:`project_simplex_` is."""
    return _project_("project_l1_ball_", _L1_BALL, t, dim, radius)


def sparsemax_(t: torch.Tensor, dim: int = -1) -> torch.Tensor:
    """:func:`sparsemax` in place, refused as :func:`project_simplex_` is."""
    return _project_("sparsemax_", _SIMPLEX, t, dim, 1.0)


class Sparsemax(torch.nn.Module):
    """
    Sparsemax as a module: ``Sparsemax(dim)(t)`` is ``sparsemax(t, dim)``.

    Examples
    --------
    >>> import torch
    >>> from tavrel.torch import Sparsemax
    >>> layer = torch.nn.Sequential(torch.nn.Linear(4, 3), Sparsemax(dim=-1))
    >>> layer
    Sequential(
      (0): Linear(in_features=4, out_features=3, bias=True)
      (1): Sparsemax(dim=-1)
    )
    """

    def __init__(self, dim: int = -1) -> None:
        super().__init__()
        self.dim = dim

    def forward(self, input: torch.Tensor) -> torch.Tensor:
        return sparsemax(input, self.dim)

    def extra_repr(self) -> str:
        return f"dim={self.dim}"
