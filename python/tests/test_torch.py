"""tavrel.torch: bits against the NumPy entry on views and dims, dtypes,
gradients (gradcheck and the closed form), in place, refusals, threads, and
a Sparsemax layer that learns."""

import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

torch = pytest.importorskip("torch", reason="PyTorch is not installed (Debian: apt-get install python3-torch)")

import tavrel  # noqa: E402
import tavrel.torch as tt  # noqa: E402
from tavrel import _core  # noqa: E402

# Fibres wide enough for the kernel's vector blocks and tiles, with a tail.
WIDE = 67


def numpy_projection(kind, x, axis, radius=1.0):
    """The NumPy entry's float64 result on x's values."""
    values = x.detach().to(torch.float64).resolve_neg().numpy()
    entry = tavrel.project_simplex if kind == "simplex" else tavrel.project_l1_ball
    return torch.from_numpy(entry(values, axis, radius=radius))


def function_of(kind):
    return tt.project_simplex if kind == "simplex" else tt.project_l1_ball


def same_bits(a, b):
    """a and b hold the same dtype, shape and bits (+0.0 and -0.0 differ)."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    ints = {torch.float64: torch.int64, torch.float32: torch.int32, torch.float16: torch.int16,
            torch.bfloat16: torch.int16}[a.dtype]
    return torch.equal(a.contiguous().view(ints), b.contiguous().view(ints))


def spread(shape, dim, seed=0, scale=1.0, dtype=torch.float64):
    """Random fibres along dim whose values lie at least 0.03 apart (times
    scale): no ties, so gradcheck's steps change no support."""
    g = torch.Generator().manual_seed(seed)
    n = shape[dim]
    moved = list(shape)
    moved[dim], moved[-1] = moved[-1], moved[dim]
    ranks = torch.argsort(torch.rand(moved, generator=g), dim=-1).to(torch.float64)
    x = (ranks * 0.05 + 0.02 * torch.rand(moved, generator=g, dtype=torch.float64)) * scale
    return x.transpose(dim, -1).contiguous().to(dtype) if n else x.transpose(dim, -1).to(dtype)


# --- forward: the NumPy entry's bits on views and dims ----------------------

VIEWS = [
    ("rows", lambda x: x, (WIDE, 10), -1),
    ("columns", lambda x: x, (10, WIDE), 0),
    ("middle dim", lambda x: x, (5, 7, WIDE), 1),
    ("transposed", lambda x: x.t(), (10, WIDE), 1),
    ("permuted", lambda x: x.permute(2, 0, 1), (3, WIDE, 6), 0),
    ("stepped", lambda x: x[::2, 1::3], (2 * WIDE, 31), -1),
    ("flipped (torch has no negative strides)", lambda x: x.flip(0), (WIDE, 9), 1),
    ("negated view", lambda x: torch._neg_view(x), (WIDE, 5), -1),
    ("expanded", lambda x: x[:1].expand(WIDE, -1), (1, 8), -1),
    ("one fibre", lambda x: x, (40,), 0),
    ("fibres of one value", lambda x: x, (WIDE, 1), -1),
    ("no fibres", lambda x: x, (0, 4), -1),
    ("empty fibres", lambda x: x, (5, 0), -1),
]


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
@pytest.mark.parametrize("name, view, shape, dim", VIEWS, ids=[v[0] for v in VIEWS])
def test_forward_gives_the_numpy_entrys_bits_on_views(name, view, shape, dim, dtype):
    base = torch.randn(shape, dtype=dtype, generator=torch.Generator().manual_seed(1)) * 2
    x = view(base)
    got = tt.project_simplex(x, dim)
    assert same_bits(got, numpy_projection("simplex", x, dim % x.dim()).to(dtype))
    assert same_bits(tt.sparsemax(x, dim), got)
    assert same_bits(tt.Sparsemax(dim)(x), got)


def test_forward_keeps_a_dense_layout_and_leaves_the_input():
    x = torch.randn(WIDE, 6, dtype=torch.float64).t()
    before = x.clone()
    got = tt.project_simplex(x, 0)
    assert got.stride() == x.stride()
    assert same_bits(x, before)


@pytest.mark.parametrize("kind", ["simplex", "l1_ball"])
@pytest.mark.parametrize("n", [1, 3, 40, 41, 256, 2048])
@pytest.mark.parametrize("radius", [1.0, 0.25, 7.5])
def test_forward_gives_the_numpy_entrys_bits_at_any_length_and_radius(kind, n, radius):
    x = torch.randn(WIDE, n, dtype=torch.float64, generator=torch.Generator().manual_seed(n)).t()
    got = function_of(kind)(x, 0, radius=radius)
    assert same_bits(got, numpy_projection(kind, x, 0, radius))


# float32 fibres that make the rows of a 2-D view go through the binding
# block by block; a dim inside a 3-D tensor goes through a float64 copy.
LAYOUTS = [((WIDE, 12), 1), ((12, WIDE), 0), ((4, 12, WIDE // 4), 1), ((40 * WIDE, 3), 1)]


@pytest.mark.parametrize("kind", ["simplex", "l1_ball"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16])
@pytest.mark.parametrize("shape, dim", LAYOUTS)
def test_other_dtypes_are_the_float64_result_rounded_once(kind, dtype, shape, dim):
    x = (torch.randn(shape, dtype=torch.float64) * 3).to(dtype)
    got = function_of(kind)(x, dim)
    assert got.dtype == dtype
    assert same_bits(got, numpy_projection(kind, x, dim).to(dtype))
    in_place = tt.project_simplex_ if kind == "simplex" else tt.project_l1_ball_
    assert same_bits(in_place(x.clone(), dim), got)


# --- gradients --------------------------------------------------------------

GRADCHECK = [
    ("simplex rows", "simplex", (4, 10), -1, 1.0),
    ("simplex columns", "simplex", (7, 3), 0, 1.0),
    ("simplex middle dim", "simplex", (2, 6, 3), 1, 1.0),
    ("simplex one value", "simplex", (3, 1), -1, 1.0),
    ("simplex forty", "simplex", (2, 40), -1, 1.0),
    ("simplex radius", "simplex", (4, 10), -1, 3.5),
    ("simplex long", "simplex", (2, 60), -1, 1.0),
    ("l1 rows", "l1_ball", (4, 10), -1, 1.0),
    ("l1 columns radius", "l1_ball", (9, 3), 0, 2.0),
    ("l1 long", "l1_ball", (2, 50), 1, 0.5),
]


def gradcheck_case(kind, shape, dim, radius):
    x = spread(shape, dim, seed=len(shape) + shape[dim])
    if kind == "l1_ball":
        # Both signs, and the first fibre inside the ball (kept).
        signs = torch.where(torch.rand(shape, generator=torch.Generator().manual_seed(5)) < 0.5, -1.0, 1.0)
        x = x * signs.to(torch.float64) * 3
        x.select(1 - dim % 2 if len(shape) == 2 else 0, 0).mul_(0.01 / max(1, shape[dim]))
    x.requires_grad_(True)
    f = function_of(kind)
    assert torch.autograd.gradcheck(lambda a: f(a, dim, radius=radius), (x,), eps=1e-6, atol=1e-6)


@pytest.mark.parametrize("name, kind, shape, dim, radius", GRADCHECK, ids=[c[0] for c in GRADCHECK])
def test_gradcheck(name, kind, shape, dim, radius):
    gradcheck_case(kind, shape, dim, radius)


def closed_form(kind, x, p, g, radius):
    """The gradient with respect to x from p, the projection of x, and g,
    fibre by fibre along the last dim: g - mean(g over S) on S, 0 off it;
    the signs of p on both sides for the ball, and g where x was kept."""
    out = torch.zeros_like(g)
    for i in range(x.shape[0]):
        if kind == "l1_ball" and x[i].abs().sum() <= radius:
            out[i] = g[i]
            continue
        sigma = torch.sign(p[i]) if kind == "l1_ball" else (p[i] > 0).to(g.dtype)
        support = p[i] != 0
        mean = (sigma * g[i])[support].sum() / support.sum()
        out[i] = torch.where(support, g[i] - sigma * mean, torch.zeros_like(g[i]))
    return out


@pytest.mark.parametrize(
    "kind, radius",
    [("simplex", 1.0), ("simplex", 2.5), ("l1_ball", 1.0), ("l1_ball", 4.0)],
)
def test_gradient_is_the_closed_form(kind, radius):
    gen = torch.Generator().manual_seed(11)
    x = torch.randn(WIDE, 9, dtype=torch.float64, generator=gen) * 2
    x[::5] *= 0.05  # inside the ball
    x.requires_grad_(True)
    g = torch.randn(WIDE, 9, dtype=torch.float64, generator=gen)
    p = function_of(kind)(x, radius=radius)
    p.backward(g)
    want = closed_form(kind, x.detach(), p.detach(), g, radius)
    torch.testing.assert_close(x.grad, want, rtol=0, atol=1e-14)
    # The supports differ from fibre to fibre; the ball keeps some fibres.
    sizes = (p.detach() != 0).sum(1)
    assert sizes.min() <= 2 and sizes.max() > 3
    kept = x.detach().abs().sum(1) <= radius
    assert kind == "simplex" or (kept.any() and not kept.all())


def test_gradient_takes_any_layout_of_the_incoming_gradient():
    x = spread((WIDE, 6), 0).t().requires_grad_(True)  # (6, WIDE), fibres along dim 0
    g = torch.randn(WIDE, 6, dtype=torch.float64).t()
    tt.project_simplex(x, 0).backward(g)
    want = x.grad.clone()
    x.grad = None
    tt.project_simplex(x, 0).backward(g.contiguous())
    assert same_bits(x.grad, want)
    # An expanded gradient (stride 0), as sum() gives it.
    x.grad = None
    tt.project_simplex(x, 0).sum().backward()
    assert same_bits(x.grad, torch.zeros_like(x))


@pytest.mark.parametrize("kind", ["simplex", "l1_ball"])
@pytest.mark.parametrize("shape, dim", LAYOUTS)
@pytest.mark.parametrize("expanded", [False, True], ids=["gradient dense", "gradient expanded"])
def test_float32_gradient_is_the_float64_one_rounded_once(kind, shape, dim, expanded):
    x64 = spread(shape, dim, seed=3) * (2.0 if kind == "l1_ball" else 1.0)
    g64 = torch.randn(shape, dtype=torch.float64)
    if expanded:
        g64 = g64.select(0, 0).unsqueeze(0).expand(shape)
    x32 = x64.to(torch.float32).requires_grad_(True)
    function_of(kind)(x32, dim).backward(g64.to(torch.float32))
    assert x32.grad.dtype == torch.float32
    # In float64 from the same float32 values.
    x = x32.detach().to(torch.float64).requires_grad_(True)
    function_of(kind)(x, dim).backward(g64.to(torch.float32).to(torch.float64))
    assert same_bits(x32.grad, x.grad.to(torch.float32))


@pytest.mark.parametrize("name, view, shape, dim", VIEWS[3:8], ids=[v[0] for v in VIEWS[3:8]])
def test_float32_gradient_on_views(name, view, shape, dim):
    x32 = view(spread(shape, len(shape) - 1 if dim == -1 else dim, seed=9).to(torch.float32)).requires_grad_(True)
    g32 = torch.randn(x32.shape).to(torch.float32)
    tt.sparsemax(x32, dim).backward(g32)
    x = x32.detach().to(torch.float64).requires_grad_(True)
    tt.sparsemax(x, dim).backward(g32.to(torch.float64))
    assert same_bits(x32.grad, x.grad.to(torch.float32))


# The simplex's float32 rows keep the support of the float64 result as bits,
# a row of (n + 7) // 8 bytes a fibre, and the backward reads them with the
# incoming gradient's rows: every length from 1 to 17 (the backward has a
# copy of its loop for each of 2 to 16), longer fibres that a byte or a
# word boundary cuts, and rows whose values test the sums.
SUPPORT_LENGTHS = list(range(1, 18)) + [63, 64, 65, 300]


def rows_with_edges(n, seed):
    """(x, g): WIDE float32 fibres of n values, a few of them odd: a NaN,
    ties, one value far above the rest; and a gradient with inf and NaN
    off the support, -0.0 on it, and large values whose sums round."""
    gen = torch.Generator().manual_seed(seed)
    x = (torch.randn(WIDE, n, generator=gen, dtype=torch.float64) * 2).to(torch.float32)
    g = (torch.randn(WIDE, n, generator=gen, dtype=torch.float64) * 1e3).to(torch.float32)
    x[0, n // 2] = math.nan
    x[1] = 0.25
    x[2, -1] = 1e6
    p = numpy_projection("simplex", x, 1)
    off = p == 0
    g[3][off[3]] = math.inf
    g[4][off[4]] = math.nan
    g[5][~off[5]] = -0.0
    return x, g


@pytest.mark.parametrize("n", SUPPORT_LENGTHS)
@pytest.mark.parametrize("radius", [1.0, 3.0])
def test_float32_backward_from_the_support_bits(n, radius):
    x, g = rows_with_edges(n, seed=n)
    x32 = x.clone().requires_grad_(True)
    tt.project_simplex(x32, radius=radius).backward(g)
    x64 = x.to(torch.float64).requires_grad_(True)
    tt.project_simplex(x64, radius=radius).backward(g.to(torch.float64))
    assert same_bits(x32.grad, x64.grad.to(torch.float32))
    # The rows read from another layout: through float64 blocks.
    x32.grad = None
    tt.project_simplex(x32, radius=radius).backward(g.t().contiguous().t())
    assert same_bits(x32.grad, x64.grad.to(torch.float32))


@pytest.mark.parametrize("n", SUPPORT_LENGTHS)
def test_support_bits_are_those_of_the_float64_result(n):
    x, _ = rows_with_edges(n, seed=2 * n)
    support = np.full((WIDE, (n + 7) // 8), 0xA5, dtype=np.uint8)
    out = np.empty((WIDE, n), dtype=np.float32)
    assert _core.project_float32(out, x.numpy(), 1.0, False, support, 1)
    p = numpy_projection("simplex", x, 1).numpy()
    assert np.array_equal(support, np.packbits(p > 0, axis=1, bitorder="little"))
    assert np.array_equal(out.view(np.uint32), p.astype(np.float32).view(np.uint32))


def support_misfits(fibres, n):
    """Support arrays that project_float32 and simplex_gradient_float32
    refuse for fibres x n values, with the exception raised."""
    width = (n + 7) // 8
    read_only = np.zeros((fibres, width), dtype=np.uint8)
    read_only.flags.writeable = False
    return [
        ("int16", np.zeros((fibres, width), dtype=np.int16), ValueError),
        ("a byte short", np.zeros((fibres, width - 1), dtype=np.uint8), ValueError),
        ("a byte over", np.zeros((fibres, width + 1), dtype=np.uint8), ValueError),
        ("a fibre short", np.zeros((fibres - 1, width), dtype=np.uint8), ValueError),
        ("one dimension", np.zeros(fibres * width, dtype=np.uint8), ValueError),
        ("bytes apart", np.zeros((fibres, 2 * width), dtype=np.uint8)[:, ::2], ValueError),
        ("not an array", [[0] * width] * fibres, TypeError),
        ("read-only", read_only, ValueError),
    ]


@pytest.mark.parametrize("case", range(8))
def test_support_arrays_that_do_not_fit_are_refused(case):
    fibres, n = 5, 10
    name, support, error = support_misfits(fibres, n)[case]
    x = np.random.default_rng(case).normal(size=(fibres, n)).astype(np.float32)
    out = np.full_like(x, 7.0)
    with pytest.raises(error):
        _core.project_float32(out, x, 1.0, False, support, 1)
    assert (out == 7.0).all(), name
    if name == "read-only":
        # Read, not written, by the backward: taken.
        assert _core.simplex_gradient_float32(out, x, support, 1)
        return
    with pytest.raises(error):
        _core.simplex_gradient_float32(out, x, support, 1)
    assert (out == 7.0).all(), name


def test_support_arrays_that_fit_are_taken():
    x = np.random.default_rng(0).normal(size=(5, 10)).astype(np.float32)
    out, grad_in = np.empty_like(x), np.empty_like(x)
    support = np.zeros((5, 2), dtype=np.uint8)
    assert _core.project_float32(out, x, 1.0, False, support, 1)
    assert _core.simplex_gradient_float32(grad_in, np.ones_like(x), support, 1)
    # The l1 ball keeps no support bits.
    with pytest.raises(TypeError):
        _core.project_float32(out, x, 1.0, True, support, 1)


def test_double_backward_is_refused():
    x = spread((3, 5), 1).requires_grad_(True)
    (grad,) = torch.autograd.grad(tt.sparsemax(x).pow(2).sum(), x, create_graph=True)
    with pytest.raises(RuntimeError, match="marked with @once_differentiable"):
        grad.sum().backward()


def test_gradient_binding_copies_arrays_it_cannot_walk():
    p = tt.sparsemax(spread((WIDE, 5), 1)).numpy()
    g = np.random.default_rng(0).normal(size=p.shape)
    want = g.copy()
    assert _core.gradient(want, p, None, 1, 1.0)
    swapped = g.astype(">f8")
    tt._gradient_part(swapped, p, None, 1, 1.0)
    assert np.array_equal(swapped.astype(np.float64).view(np.int64), want.view(np.int64))


# --- in place ---------------------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
def test_in_place_writes_the_projection_through_a_view(dtype):
    base = (torch.randn(2 * WIDE, 12, dtype=torch.float64) * 2).to(dtype)
    before = base.clone()
    view = base[::2].t()  # fibres along dim 0
    want = tt.project_simplex(view, 0)
    assert tt.project_simplex_(view, 0) is view
    assert same_bits(base[::2], want.t())
    assert same_bits(base[1::2], before[1::2])


def test_in_place_tells_autograd_the_tensor_changed():
    x = torch.randn(4, 6, dtype=torch.float64, requires_grad=True)
    y = x * 1.0
    z = y.pow(2)  # saves y
    with torch.no_grad():
        tt.sparsemax_(y)
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        z.sum().backward()


@pytest.mark.parametrize(
    "name, make, grad_mode, message",
    [
        ("leaf that requires grad", lambda: torch.rand(3, 4, dtype=torch.float64, requires_grad=True), True,
         "a leaf Variable that requires grad is being used in an in-place operation"),
        ("result that requires grad", lambda: torch.rand(3, 4, dtype=torch.float64, requires_grad=True) * 2,
         True, "requires grad and grad mode is on"),
        ("expanded", lambda: torch.rand(1, 4, dtype=torch.float64).expand(3, 4), False,
         "more than one element of the written-to tensor refers to a single memory location"),
    ],
)
def test_in_place_is_refused_where_torch_refuses_it(name, make, grad_mode, message):
    t = make()
    before = t.detach().clone()
    for function in (tt.project_simplex_, tt.sparsemax_):
        with torch.set_grad_enabled(grad_mode), pytest.raises(RuntimeError, match=message):
            function(t)
    assert same_bits(t.detach(), before)


def test_in_place_on_a_leaf_is_taken_without_grad_mode():
    t = torch.rand(3, 4, dtype=torch.float64, requires_grad=True)
    want = tt.sparsemax(t.detach())
    with torch.no_grad():
        tt.sparsemax_(t)
    assert same_bits(t.detach(), want)


# --- refusals ---------------------------------------------------------------

FUNCTIONS = [tt.project_simplex, tt.sparsemax, tt.project_simplex_, tt.sparsemax_]
RADIUS_FUNCTIONS = [tt.project_simplex, tt.project_simplex_, tt.project_l1_ball, tt.project_l1_ball_]


@pytest.mark.parametrize("function", FUNCTIONS + [tt.project_l1_ball], ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "t, error, message",
    [
        (torch.arange(6).reshape(2, 3), TypeError, "integer or boolean values \\(torch.int64\\)"),
        (torch.ones(2, 3, dtype=torch.bool), TypeError, "torch.bool"),
        (torch.ones(2, 3, dtype=torch.complex128), TypeError, "complex values"),
        (torch.ones(2, 3, device="meta"), RuntimeError, "only CPU tensors are served"),
        (torch.eye(3, dtype=torch.float64).to_sparse(), TypeError, "only dense"),
        (np.ones((2, 3)), TypeError, "must be a torch.Tensor"),
        (torch.tensor(2.0, dtype=torch.float64), IndexError, "tensor has no dimensions"),
    ],
    ids=["int64", "bool", "complex", "meta device", "sparse", "ndarray", "0-d"],
)
def test_refuses_what_it_does_not_serve(function, t, error, message):
    with pytest.raises(error, match=message):
        function(t)


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("dim, accepted", [(2, True), (3, False), (-3, True), (-4, False), (1.0, False)])
def test_dim_limits(function, dim, accepted):
    t = torch.rand(2, 3, 4, dtype=torch.float64)
    if accepted:
        function(t, dim)
    elif isinstance(dim, float):
        with pytest.raises(TypeError, match="dim must be an integer"):
            function(t, dim)
    else:
        with pytest.raises(IndexError, match=r"expected to be in range of \[-3, 2\], but got"):
            function(t, dim)


@pytest.mark.parametrize("function", RADIUS_FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize(
    "radius, error",
    [
        (0.0, ValueError),
        (-0.0, ValueError),
        (-1.0, ValueError),
        (math.nan, ValueError),
        (math.inf, ValueError),
        (True, TypeError),
        ("1", TypeError),
        (5e-324, None),
        (1.7976931348623157e308, None),
    ],
)
def test_radius_limits(function, radius, error):
    t = torch.rand(3, 4, dtype=torch.float64)
    before = t.clone()
    if error is None:
        function(t, radius=radius)
        return
    with pytest.raises(error, match="radius"):
        function(t, radius=radius)
    assert same_bits(t, before)


def test_import_tavrel_needs_no_torch():
    code = "import sys, tavrel; assert 'torch' not in sys.modules; import tavrel.torch; assert 'torch' in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True)


# --- threads ----------------------------------------------------------------


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
@pytest.mark.parametrize("kind", ["simplex", "l1_ball"])
@pytest.mark.parametrize("shape, dim", [((WIDE * 40, 10), -1), ((10, WIDE * 40), 0), ((9, 13, 41), 1)])
def test_threads_give_the_same_bits(monkeypatch, dtype, kind, shape, dim):
    # Parts small enough that every thread count below cuts these tensors.
    monkeypatch.setattr(tt, "VALUES_PER_THREAD", 64)
    x = (torch.randn(shape, dtype=torch.float64) * 2).to(dtype).requires_grad_(True)
    g = torch.randn(shape, dtype=torch.float64).to(dtype)
    threads = torch.get_num_threads()
    results = []
    try:
        for count in (1, 2, 3, 7):
            torch.set_num_threads(count)
            x.grad = None
            y = function_of(kind)(x, dim)
            y.backward(g)
            results.append((y.detach(), x.grad.clone()))
    finally:
        torch.set_num_threads(threads)
    for y, grad in results[1:]:
        assert same_bits(y, results[0][0]) and same_bits(grad, results[0][1])
    assert same_bits(results[0][0], numpy_projection(kind, x, dim % len(shape)).to(dtype))


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
@pytest.mark.parametrize("shape, dim", [((3 * 65_536,), 0), ((1, 3 * 65_536), 1), ((2, 3 * 65_536), 1)])
def test_a_few_long_fibres_on_threads(dtype, shape, dim):
    # Large enough for several threads, but with one or two fibres to share.
    x = torch.randn(shape, dtype=torch.float64).to(dtype).requires_grad_(True)
    y = tt.sparsemax(x, dim)
    y.backward(torch.ones_like(y))
    assert same_bits(y.detach(), numpy_projection("simplex", x, dim).to(dtype))
    assert same_bits(x.grad, torch.zeros_like(x))


def test_callers_on_several_threads_share_the_pool(monkeypatch):
    # Forward and backward, each caller's calls back to back, so that the
    # pool's threads go from one caller's rounds to another's awake.
    monkeypatch.setattr(tt, "VALUES_PER_THREAD", 64)
    inputs = [torch.randn(WIDE * 20, 10, dtype=dtype) for dtype in (torch.float64, torch.float32) * 3]
    grads = [torch.randn(x.shape, dtype=x.dtype) for x in inputs]
    want = []
    for x, g in zip(inputs, grads):
        leaf = x.clone().requires_grad_(True)
        y = tt.sparsemax(leaf)
        y.backward(g)
        want.append((y.detach(), leaf.grad))
    got = [[] for _ in inputs]

    def run(i):
        for _ in range(5):
            leaf = inputs[i].clone().requires_grad_(True)
            y = tt.sparsemax(leaf)
            y.backward(grads[i])
            got[i].append((y.detach(), leaf.grad))

    callers = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    for results, (y, grad) in zip(got, want):
        assert len(results) == 5
        assert all(same_bits(a, y) and same_bits(b, grad) for a, b in results)


def test_a_forked_child_projects_on_threads_of_its_own():
    # The parent's threads (Python's pool and the binding's) are not in a
    # forked child, which must start its own instead of waiting for them.
    # The child compares with NumPy: torch's own OpenMP threads may not
    # serve a forked child.
    code = """
import os, sys, numpy as np, torch, tavrel.torch as tt
x = torch.randn(4 * 65536, 10)
x64 = torch.randn(4 * 65536, 10, dtype=torch.float64)
want, want64 = tt.sparsemax(x).numpy(), tt.sparsemax(x64).numpy()
pid = os.fork()
if pid == 0:
    ok = np.array_equal(tt.sparsemax(x).numpy(), want) and np.array_equal(tt.sparsemax(x64).numpy(), want64)
    os._exit(0 if ok else 1)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc/self/task (Linux)")
def test_a_call_runs_on_no_more_threads_than_the_machine_runs():
    # Asked for four times the machine's threads, the binding's pool starts
    # no more than the machine runs at once, and the bits are those of one
    # thread. In a child, whose pool starts empty.
    code = """
import os, sys, numpy as np
from tavrel import _core
cpus = os.cpu_count() or 1
x = np.random.default_rng(3).normal(size=(cpus * 4 * 1024, 10)).astype(np.float32)
one, many = np.empty_like(x), np.empty_like(x)
before = len(os.listdir("/proc/self/task"))
assert _core.project_float32(one, x, 1.0, False, None, 1)
assert _core.project_float32(many, x, 1.0, False, None, 4 * cpus)
started = len(os.listdir("/proc/self/task")) - before
sys.exit(0 if np.array_equal(one.view(np.uint32), many.view(np.uint32)) and started < cpus else 1)
"""
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_a_fault_in_a_thread_reaches_the_caller(monkeypatch):
    monkeypatch.setattr(tt, "VALUES_PER_THREAD", 64)
    arrays = [np.zeros((WIDE * 8, 4))]
    calls = []

    def work(part):
        calls.append(part.shape[0])
        if len(calls) == 2:
            raise ArithmeticError("a part failed")

    torch_threads = torch.get_num_threads()
    torch.set_num_threads(4)
    try:
        with pytest.raises(ArithmeticError, match="a part failed"):
            tt._split_work(work, arrays, 1)
    finally:
        torch.set_num_threads(torch_threads)
    assert sorted(calls) == [WIDE * 2] * 4


# --- a layer that learns ----------------------------------------------------


def test_sparsemax_in_a_sequential_learns():
    torch.manual_seed(0)
    features = torch.randn(256, 8)
    labels = (features[:, :4].argmax(1)).long()
    model = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.Tanh(), torch.nn.Linear(16, 4), tt.Sparsemax(-1))
    optimiser = torch.optim.Adam(model.parameters(), lr=0.05)
    losses = []
    for _ in range(30):
        optimiser.zero_grad()
        p = model(features)
        # The sparsemax loss of Martins and Astudillo is a proper loss for
        # it; a squared error on the one-hot labels serves a test as well.
        loss = (p - torch.nn.functional.one_hot(labels, 4)).pow(2).sum(1).mean()
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
    assert losses[-1] < 0.5 * losses[0]
    assert (model(features) == 0).any()
