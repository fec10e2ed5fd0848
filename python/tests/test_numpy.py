"""tavrel.project_simplex on NumPy arrays: bits, layouts, out=, refusals, threads."""

import sys
from pathlib import Path
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tavrel
from reference import bits, exact_sort, project_along, project_fibre, project_rows

AxisError = getattr(np, "exceptions", np).AxisError

# The kernel's vector paths take fibres in blocks of up to 8 (AVX-512) and
# tiles of several blocks: stacks of this many fibres fill them and leave a
# tail, so every layout below reaches the vector path where the kernel takes
# it and the exact path for the tail.
WIDE = 67


def lone_fibre_bits(x, axis):
    """The bits the kernel gives each fibre of x along axis alone (one
    contiguous fibre a call): what every layout must reproduce."""
    return bits(np.apply_along_axis(lambda f: tavrel.project_simplex(np.ascontiguousarray(f)), axis, x))


def hard_values(rng, shape):
    """Random normal values with ties, zeros of both signs, infinities and NaN
    in some fibres, and values large enough to absorb the -1."""
    x = rng.normal(size=shape)
    flat = x.reshape(-1)
    picks = rng.integers(0, flat.size, size=(6, max(1, flat.size // 25)))
    flat[picks[0]] = np.nan
    flat[picks[1]] = np.inf
    flat[picks[2]] = -np.inf
    flat[picks[3]] = -0.0
    flat[picks[4]] = 1.7e308
    flat[picks[5]] = flat[picks[5] // 2]
    return x


# --- the method's cases, each with the bits the method gives ----------------

METHOD_CASES = [
    ("one value", [0.5], [1.0]),
    ("one value, negative", [-3.0], [1.0]),
    ("one large value absorbs the -1", [1e17], [0.0]),
    ("on the simplex already", [0.2, 0.3, 0.5], None),
    ("one dominant", [10, 0, 0], [1.0, 0.0, 0.0]),
    ("all negative", [-1, -2, -3], [1.0, 0.0, 0.0]),
    ("tau at the third step", [0.6, 0.5, -0.2, 0.1], None),
    ("tie ends the search", [4, 3, 2, 1], [1.0, 0.0, 0.0, 0.0]),
    ("equal values", [0.4, 0.4, 0.4], None),
    ("zeros", [0, 0, 0, 0], [0.25] * 4),
    ("five equal", [5, 5, 5, 5, 5], None),
    ("NaN sorted below, never summed", [2, np.nan, 1, 0], [1.0, 0.0, 0.0, 0.0]),
    ("NaN first", [np.nan, 3, 1, 2], [0.0, 1.0, 0.0, 0.0]),
    ("NaN summed", [1, np.nan, 0.5], [0.0, 0.0, 0.0]),
    ("NaN left of the sort", [np.nan, 1, 2], [0.0, 0.0, 1.0]),
    ("NaN that stops the insertion sort", [1, np.nan, 2], [0.0, 0.0, 0.0]),
    ("+inf", [np.inf, 1, 2], [0.0, 0.0, 0.0]),
    ("-inf", [2, -np.inf, 1], [1.0, 0.0, 0.0]),
    ("absorption", [1.7e308, 1.7e308, 0, 1], [0.0, 0.0, 0.0, 0.0]),
    ("negative zero", [-0.0, 0.0, -0.0], None),
    # The limits the docstring states, with its examples.
    ("one value, 1 within rounding below", [-0.001], [0.9999999999999999]),
    ("one value, 1 within rounding above", [-1.381], [1.0000000000000002]),
    ("values near 2**53 lose the sum to 1", [3e15, 3e15, 3e15], [0.5, 0.5, 0.5]),
    ("+inf with a finite value", [np.inf, 1.0], [0.0, 0.0]),
    ("-inf alone", [-np.inf], [0.0]),
    ("NaN: the sum passes 1", [0.198, np.nan, -1.098, 0.285], [0.913, 0.0, 0.0, 1.0]),
    ("NaN: a value passes 1", [2, 0, np.nan, 4, -4], [1.0, 0.0, 0.0, 3.0, 0.0]),
]


@pytest.mark.parametrize("name, values, expected", METHOD_CASES, ids=[c[0] for c in METHOD_CASES])
def test_method_cases(name, values, expected):
    got = tavrel.project_simplex(values)
    assert bits(got).tolist() == bits(project_fibre(values)).tolist()
    if expected is not None:
        assert bits(got).tolist() == bits(expected).tolist()
    # No negative value, no -0.0 and no NaN is ever written.
    assert not np.signbit(got).any() and not np.isnan(got).any()


@pytest.mark.parametrize(
    "values",
    [[0.198, np.nan, -1.098, 0.285], [np.nan, 0.5, 0.5], [3, np.nan, np.nan, 1, -2], [np.nan, np.nan], [np.nan]],
)
def test_nan_replaced_by_minus_inf_is_left_out(values):
    # The docstring's remedy: each former NaN becomes +0.0, and the other
    # values get the bits they get without those entries; NaN alone, zeros.
    x = np.array(values, dtype=np.float64)
    nan = np.isnan(x)
    x[nan] = -np.inf
    got = tavrel.project_simplex(x)
    assert bits(got[nan]).tolist() == [0] * nan.sum()
    assert bits(got[~nan]).tolist() == bits(tavrel.project_simplex(x[~nan])).tolist()


@pytest.mark.parametrize(
    "values, expected",
    [([2, np.nan, 1, 0], [0, np.nan, 1, 2]), ([np.nan, 3, 1, 2], [np.nan, 1, 2, 3]), ([3, 1, np.nan], [1, 3, np.nan])],
)
def test_reference_sort_places_nan_as_the_kernel(values, expected):
    assert bits(exact_sort(values)).tolist() == bits(expected).tolist()


# --- property tests against the transcription -------------------------------

finite_or_not = st.floats(allow_nan=True, allow_infinity=True, width=64)
ordinary = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, width=64)
few_values = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-300, 1e300])


@st.composite
def stacks(draw, elements):
    length = draw(st.integers(0, tavrel.MAX_FIBRE_LENGTH))
    count = draw(st.integers(0, 40))
    return draw(hnp.arrays(np.float64, (count, length), elements=elements))


@settings(max_examples=200, deadline=None)
@given(stacks(st.one_of(ordinary, few_values)))
def test_nan_free_stacks_match_the_transcription(x):
    assert np.array_equal(bits(tavrel.project_simplex(x)), bits(project_rows(x)))


@settings(max_examples=200, deadline=None)
@given(stacks(st.one_of(finite_or_not, few_values)))
def test_any_stack_matches_each_fibre_alone(x):
    # NaN's place after the sort decides a fibre's result: the whole stack
    # (vector path) must give each fibre the bits of the exact sort's replay.
    assert np.array_equal(bits(tavrel.project_simplex(x)), bits(project_along(x, -1)))


@settings(max_examples=60, deadline=None)
@given(hnp.arrays(np.float64, hnp.array_shapes(min_dims=1, max_dims=4, max_side=6), elements=ordinary), st.data())
def test_any_axis_matches_the_transcription(x, data):
    axis = data.draw(st.integers(-x.ndim, x.ndim - 1))
    assert np.array_equal(bits(tavrel.project_simplex(x, axis)), bits(project_along(x, axis)))


def test_projections_lie_on_the_simplex():
    x = np.random.default_rng(1).normal(scale=3.0, size=(500, 17))
    p = tavrel.project_simplex(x)
    assert (p >= 0).all()
    np.testing.assert_allclose(p.sum(axis=1), 1.0, rtol=0, atol=1e-13)


# --- every layout gives every fibre its lone bits ----------------------------


def c_order(base):
    return base


def f_order(base):
    return np.asfortranarray(base)


def transposed(base):
    return np.ascontiguousarray(base.transpose(2, 0, 1)).transpose(1, 2, 0)


def stepped(base):
    big = np.full(tuple(2 * n + 1 for n in base.shape), -7.0)
    big[1::2, 1::2, 1::2] = base
    return big[1::2, 1::2, 1::2]


def reversed_axes(base):
    return np.ascontiguousarray(base[::-1, :, ::-1])[::-1, :, ::-1]


def stepped_reversed(base):
    big = np.full((base.shape[0], 3 * base.shape[1], base.shape[2]), -7.0)
    big[:, ::-3, :] = base
    return big[:, ::-3, :]


def big_endian(base):
    return base.astype(">f8")


def structured_field(base):
    # A field of a packed record: strides of 12 bytes, not a multiple of a double.
    records = np.zeros(base.shape, dtype=[("value", "<f8"), ("tag", "<i4")])
    records["value"] = base
    return records["value"]


def misaligned(base):
    raw = np.zeros(base.size * 8 + 1, dtype=np.uint8)
    view = raw[1:].view(np.float64).reshape(base.shape)
    view[...] = base
    return view


LAYOUTS = [c_order, f_order, transposed, stepped, reversed_axes, stepped_reversed, big_endian, structured_field,
           misaligned]
FIBRE_LENGTHS = [1, 2, 3, 4, 5, 8, 10, 17, 40]


@pytest.mark.parametrize("layout", LAYOUTS, ids=[f.__name__ for f in LAYOUTS])
@pytest.mark.parametrize("length", FIBRE_LENGTHS)
@pytest.mark.parametrize("axis", [0, 1, 2, -1])
def test_every_layout_and_axis_gives_the_lone_fibre_bits(layout, length, axis):
    rng = np.random.default_rng(length * 10 + axis)
    shape = [WIDE, 3, 5]
    shape[axis] = length
    base = hard_values(rng, shape)
    x = layout(base.copy())
    before = bits(x).copy()
    expected = lone_fibre_bits(base, axis)

    got = tavrel.project_simplex(x, axis)
    assert got.dtype == np.float64 and got.shape == x.shape
    assert np.array_equal(bits(got), expected)
    assert np.array_equal(bits(x), before), "x was written"
    assert np.array_equal(bits(project_along(base, axis)), expected)

    # In place, through the view: its base sees the result, and the values
    # outside the view (the -7 fillers of the stepped layouts) are untouched.
    owner = x.base if x.base is not None and x.base.dtype == np.float64 else x
    fillers = np.array(owner == -7.0, copy=True)
    assert tavrel.project_simplex(x, axis, out=x) is x
    assert np.array_equal(bits(x), expected)
    assert np.array_equal(owner == -7.0, fillers)


# The layouts the kernel walks as they lie (no copy), and those projected
# through a copy: byte-swapped, strides that are no multiple of a double,
# misaligned.
WALKED = {c_order, f_order, transposed, stepped, reversed_axes, stepped_reversed}


@pytest.mark.parametrize("layout", LAYOUTS, ids=[f.__name__ for f in LAYOUTS])
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_views_are_walked_without_a_copy(layout, axis):
    x = layout(np.random.default_rng(axis).normal(size=(4, 5, 6)))
    assert tavrel._core.project_in_place(x, axis) == (layout in WALKED)


@pytest.mark.parametrize("length", [3, 10, 40])
def test_a_broadcast_input_gives_each_fibre_its_bits(length):
    # Strides of 0 in x, which is only read: every fibre is the same row.
    row = hard_values(np.random.default_rng(length), (length,))
    for x, axis in ((np.broadcast_to(row, (WIDE, length)), -1), (np.broadcast_to(row[:, None], (length, WIDE)), 0)):
        got = tavrel.project_simplex(x, axis)
        assert np.array_equal(bits(got), lone_fibre_bits(x, axis))


def test_large_stacks_in_both_layouts_and_stepped():
    # Enough fibres for many of the kernel's tiles, in both layouts and
    # through stepped views of either.
    x = hard_values(np.random.default_rng(11), (3 * 16384 + 5, 4))
    for source, axis in ((x, -1), (x.T, 0), (x[::-3], -1), (x.T[:, ::2], 0)):
        assert np.array_equal(bits(tavrel.project_simplex(source, axis)), lone_fibre_bits(source, axis))


def test_merged_and_unmerged_outer_axes():
    # A 4-d array whose outer axes collapse to one stride and one whose do
    # not (a stepped middle axis): both walks give the lone bits.
    rng = np.random.default_rng(5)
    base = hard_values(rng, (6, 7, 9, 10))
    for x in (base, base[:, ::2], base.transpose(3, 1, 0, 2), base[::-1, :, ::3]):
        for axis in range(4):
            assert np.array_equal(bits(tavrel.project_simplex(x, axis)), lone_fibre_bits(x, axis))


OUT_VIEWS = [
    ("the same view", lambda a: a[::2, 1:]),
    ("reversed", lambda a: a[::-2, 1:]),
    ("transposed owner", lambda a: a.T.T[::2, 1:]),
]


@pytest.mark.parametrize("name, view", OUT_VIEWS, ids=[v[0] for v in OUT_VIEWS])
def test_a_view_as_out_writes_through_to_its_base(name, view):
    rng = np.random.default_rng(2)
    owner = rng.normal(size=(2 * WIDE, 11))
    x = rng.normal(size=view(owner).shape)
    expected = owner.copy()
    view(expected)[...] = project_along(x, -1)
    got = tavrel.project_simplex(x, out=view(owner))
    assert got.base is owner or got.base is owner.base
    assert np.array_equal(bits(owner), bits(expected))


def test_out_that_shares_storage_with_x_reads_x_first():
    rng = np.random.default_rng(3)
    a = rng.normal(size=(6, WIDE))
    expected = project_along(a, 0)[::-1]
    tavrel.project_simplex(a, axis=0, out=a[::-1])
    assert np.array_equal(bits(a), bits(expected))


@pytest.mark.parametrize("out_layout", [big_endian, structured_field, misaligned, f_order])
def test_out_of_any_storage_receives_the_bits(out_layout):
    rng = np.random.default_rng(4)
    x = hard_values(rng, (WIDE, 4, 7))
    out = out_layout(np.zeros_like(x))
    assert tavrel.project_simplex(x, 1, out=out) is out
    assert np.array_equal(bits(out), lone_fibre_bits(x, 1))


# A new array, or an out that shares no storage with x, is written in one
# pass from x: the two walks pair x's layout with out's, which may differ
# (a view of x into an array of another memory order).
@pytest.mark.parametrize("layout", LAYOUTS, ids=[f.__name__ for f in LAYOUTS])
@pytest.mark.parametrize("out_layout", [c_order, f_order, reversed_axes, stepped])
@pytest.mark.parametrize("axis", [1, 2])
def test_x_in_one_layout_into_out_in_another(layout, out_layout, axis):
    rng = np.random.default_rng(9)
    shape = [WIDE, 3, 10]
    base = hard_values(rng, shape)
    x = layout(base.copy())
    before = bits(x).copy()
    out = out_layout(np.full(shape, 5.0))
    assert tavrel.project_simplex(x, axis, out=out) is out
    assert np.array_equal(bits(out), lone_fibre_bits(base, axis))
    assert np.array_equal(bits(x), before), "x was written"


def test_out_whose_fibres_share_storage_takes_numpys_assignment():
    # Writeable strides of 0 (two rows on one storage): the kernel never sees
    # shared values; out gets x assigned, then the projection of what it holds.
    storage = np.zeros(5)
    out = np.lib.stride_tricks.as_strided(storage, shape=(3, 5), strides=(0, 8), writeable=True)
    x = np.arange(15.0).reshape(3, 5)
    tavrel.project_simplex(x, out=out)
    assert np.array_equal(bits(storage), bits(project_fibre(x[-1])))


# --- what NumPy users pass ---------------------------------------------------

INPUTS = [
    ("list", [[1, 2, 3], [0.5, 0.25, 0.25]]),
    ("int32", np.array([[3, 1, 0], [1, 1, 1]], dtype=np.int32)),
    ("uint8", np.array([[3, 1, 0]], dtype=np.uint8)),
    ("bool", np.array([[True, False, True]])),
    ("float16", np.array([[0.1, 0.7, 0.2]], dtype=np.float16)),
    ("float32", np.array([[0.1, 0.7, 0.2]], dtype=np.float32)),
    ("longdouble", np.array([[0.1, 0.7, 0.2]], dtype=np.longdouble)),
    ("big-endian float64", np.array([[0.1, 0.7, 0.2]], dtype=">f8")),
    ("python scalar in a list", [7]),
    ("numpy scalar array", np.float32(2.0).reshape(1)),
]


@pytest.mark.parametrize("name, x", INPUTS, ids=[i[0] for i in INPUTS])
def test_anything_numpy_turns_into_float64(name, x):
    as_float = np.asarray(x).astype(np.float64)
    got = tavrel.project_simplex(x)
    assert got.dtype == np.dtype(np.float64) and got.dtype.isnative
    assert np.array_equal(bits(got), bits(project_along(as_float, -1)))


def test_read_only_input_is_projected_into_a_new_array():
    x = np.random.default_rng(6).normal(size=(WIDE, 5))
    x.flags.writeable = False
    before = x.copy()
    got = tavrel.project_simplex(x)
    assert got.flags.writeable and got is not x
    assert np.array_equal(bits(x), bits(before))
    assert np.array_equal(bits(got), bits(project_along(x, -1)))


@pytest.mark.parametrize("order", ["C", "F"])
def test_the_result_keeps_the_memory_order(order):
    x = np.zeros((5, WIDE), order=order)
    got = tavrel.project_simplex(x, axis=0)
    assert got.flags.c_contiguous == (order == "C") and got.flags.f_contiguous == (order == "F")


def fortran_2d(dtype):
    return np.asfortranarray(np.arange(5.0 * WIDE).reshape(5, WIDE).astype(dtype))


def permuted_3d(dtype):
    # Neither C nor Fortran order: axis 0 has the smallest stride, axis 1 the largest.
    return np.arange(4.0 * 6 * WIDE).reshape(4, WIDE, 6).astype(dtype).transpose(2, 0, 1)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, ">f8", np.int64, np.bool_])
@pytest.mark.parametrize("make", [fortran_2d, permuted_3d])
def test_a_conversion_keeps_the_memory_order(dtype, make):
    # x is converted to float64 (or read as it is, for float64) into a new
    # array laid out as x is: the float64 strides of x's layout.
    x = make(dtype)
    got = tavrel.project_simplex(x, axis=0)
    assert got.strides == make(np.float64).strides
    assert got.flags.f_contiguous == x.flags.f_contiguous
    assert np.array_equal(bits(got), bits(project_along(x.astype(np.float64), 0)))


@pytest.mark.parametrize("shape, axis", [((0, 5), -1), ((5, 0), -1), ((5, 0), 0), ((0,), 0), ((3, 0, 41), 1)])
def test_empty_arrays_come_back_empty(shape, axis):
    x = np.empty(shape)
    got = tavrel.project_simplex(x, axis)
    assert got.shape == shape and got.dtype == np.float64
    out = np.empty(shape)
    assert tavrel.project_simplex(x, axis, out=out) is out


# --- refusals: each raises and changes nothing -------------------------------

_real = np.arange(12.0).reshape(3, 4)

REFUSALS = [
    ("radius 0", np.zeros((3, 41)), {"radius": 0.0}, ValueError, "radius is .*; a radius must be finite and positive"),
    ("radius -0.0", np.zeros((3, 4)), {"radius": -0.0}, ValueError, "radius is .*; a radius must be finite and positive"),
    ("radius negative", np.zeros((3, 4)), {"radius": -1.0}, ValueError, "radius is .*; a radius must be finite and positive"),
    ("radius below the smallest subnormal", np.zeros((3, 4)), {"radius": -5e-324}, ValueError, "radius is .*; a radius must be finite"),
    ("radius nan", np.zeros((41, 3)), {"axis": 0, "radius": np.nan}, ValueError, "radius is .*; a radius must be finite and positive"),
    ("radius inf", np.zeros((0, 41)), {"radius": np.inf}, ValueError, "radius is .*; a radius must be finite and positive"),
    ("radius past the largest double", np.zeros((3, 4)), {"radius": 1e309}, ValueError, "radius is .*; a radius must be finite"),
    ("radius a string", np.zeros((3, 4)), {"radius": "1"}, TypeError, "real number"),
    ("radius None", np.zeros((3, 4)), {"radius": None}, TypeError, "real number"),
    ("radius complex", np.zeros((3, 4)), {"radius": 1j}, TypeError, "real number"),
    ("radius a bool", np.zeros((3, 4)), {"radius": True}, TypeError, "real number"),
    ("complex", np.zeros((3, 4), dtype=complex), {}, TypeError, "complex"),
    ("object", np.array([[1, None, 2]], dtype=object), {}, TypeError, "object"),
    ("strings", np.array([["1", "2"]]), {}, TypeError, "real numbers"),
    ("dates", np.array(["2026-01-01"], dtype="datetime64[D]"), {}, TypeError, "real numbers"),
    ("axis past the rank", _real, {"axis": 2}, AxisError, "out of bounds"),
    ("axis below minus the rank", _real, {"axis": -3}, AxisError, "out of bounds"),
    ("0-d has no axis", np.array(3.0), {}, AxisError, "dimension 0"),
    ("axis not an integer", _real, {"axis": 1.0}, TypeError, "integer"),
    ("axis None", _real, {"axis": None}, TypeError, "integer"),
    ("out read-only", _real, {"out": np.zeros((3, 4))}, ValueError, "read-only"),
    ("out float32", _real, {"out": np.zeros((3, 4), dtype=np.float32)}, TypeError, "float64"),
    ("out int64", _real, {"out": np.zeros((3, 4), dtype=np.int64)}, TypeError, "float64"),
    ("out complex", _real, {"out": np.zeros((3, 4), dtype=complex)}, TypeError, "float64"),
    ("out a list", _real, {"out": [[0.0] * 4] * 3}, TypeError, "NumPy array"),
    ("out of another shape", _real, {"out": np.zeros((4, 3))}, ValueError, "shape"),
    ("out that would broadcast", _real, {"out": np.zeros((1, 3, 4))}, ValueError, "shape"),
    ("out fine, radius bad", np.zeros((3, 41)), {"out": np.full((3, 41), 9.0), "radius": 0.0}, ValueError,
     "radius is .*; a radius must be finite and positive"),
    ("out fine, x complex", np.zeros((3, 4), dtype=complex), {"out": np.full((3, 4), 9.0)}, TypeError, "complex"),
    ("out fine, axis out of range", _real, {"axis": 5, "out": np.full((3, 4), 9.0)}, AxisError, "out of bounds"),
]


@pytest.mark.parametrize("name, x, kwargs, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_change_nothing(name, x, kwargs, error, message):
    x = x.copy()
    kwargs = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in kwargs.items()}
    if name == "out read-only":
        kwargs["out"].flags.writeable = False
    x_before = x.copy()
    out = kwargs.get("out")
    out_before = out.copy() if isinstance(out, np.ndarray) else None
    for project in (tavrel.project_simplex, tavrel.project_l1_ball):
        with pytest.raises(error, match=message):
            project(x, **kwargs)
        assert x.tobytes() == x_before.tobytes()
        if out_before is not None:
            assert out.tobytes() == out_before.tobytes()


# What the docstring's entry for x and the TypeErrors may offer, each word
# with an input of that kind: every kind a text names must be accepted.
# A scalar is 0-d and has no axis: no text may offer it.
OFFERS = [
    ("array", np.array([[0.5, 2.0]])),
    ("list", [[0.5, 2]]),
    ("bool", np.array([True, False])),
    ("integer", np.array([3, 1], dtype=np.int64)),
    ("floating-point", np.array([0.5, 2.0], dtype=np.float32)),
    ("scalar", 3.0),
]


def offered(text):
    """The rows of OFFERS whose word the text names."""
    return [(word, x) for word, x in OFFERS if word in text]


def type_error_message(call, x):
    with pytest.raises(TypeError) as caught:
        call(x)
    return str(caught.value)


def docstring_entry_of_x():
    doc = tavrel.project_simplex.__doc__
    return doc[doc.index("x : array_like"):doc.index("axis : int")]


OFFERING_TEXTS = [
    ("the docstring's x", docstring_entry_of_x),
    ("complex", lambda: type_error_message(tavrel.project_simplex, np.zeros(3, dtype=complex))),
    ("object", lambda: type_error_message(tavrel.project_simplex, np.array([1, None], dtype=object))),
    ("strings", lambda: type_error_message(tavrel.project_simplex, np.array(["1", "2"]))),
]


@pytest.mark.parametrize("name, text", OFFERING_TEXTS, ids=[t[0] for t in OFFERING_TEXTS])
def test_what_a_text_offers_is_accepted(name, text):
    offers = offered(text())
    assert offers, "the text names no kind of input it accepts"
    for word, x in offers:
        assert tavrel.project_simplex(x).shape == np.shape(x), word


def test_a_scalar_has_no_axis():
    with pytest.raises(AxisError, match="dimension 0"):
        tavrel.project_simplex(3.0)
    assert "0-d `x`" in tavrel.project_simplex.__doc__


@pytest.mark.parametrize("shape, axis", [((3, 40), -1), ((40, 3), 0), ((2, 3, 4), -3), ((2, 3, 4), 2)])
def test_the_limits_accept_their_last_case(shape, axis):
    x = np.random.default_rng(7).normal(size=shape)
    assert np.array_equal(bits(tavrel.project_simplex(x, axis)), bits(project_along(x, axis)))


def test_read_only_x_with_out_x_is_refused():
    x = np.ones((3, 4))
    x.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        tavrel.project_simplex(x, out=x)
    assert (x == 1).all()


# --- threads -------------------------------------------------------------------


# The calls that reach the kernel without a NumPy copy on the way: in place,
# into a new array, into another array (the kernel's out-of-place entry).
GIL_CALLS = [
    ("out=x", lambda x, other: tavrel.project_simplex(x, out=x)),
    ("a new array", lambda x, other: tavrel.project_simplex(x)),
    ("out another array", lambda x, other: tavrel.project_simplex(x, out=other)),
]


@pytest.mark.parametrize("name, call", GIL_CALLS, ids=[c[0] for c in GIL_CALLS])
def test_the_kernel_runs_without_the_gil(name, call):
    # A helper thread counts while the main thread is in the kernel. The
    # switch interval is set far beyond the test's length, so the main thread
    # gives the GIL up only where the kernel releases it: the count moves
    # during a call only if the GIL was released. None of the calls goes
    # through NumPy's own copies, which release the GIL too.
    x = np.random.default_rng(8).normal(size=(400_000, 10))
    other = np.empty_like(x)
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    helper = threading.Thread(target=counter)
    sys.setswitchinterval(60.0)
    try:
        helper.start()
        moved = False
        for _ in range(20):
            before = count[0]
            call(x, other)
            if count[0] != before:
                moved = True
                break
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        helper.join()
    assert moved, "no other thread ran while the kernel ran: the GIL was held"


def test_threads_on_separate_arrays_give_the_serial_bits():
    rng = np.random.default_rng(9)
    arrays = [hard_values(rng, (20_000, k)) for k in (3, 10, 40, 7)]
    expected = [bits(tavrel.project_simplex(a)) for a in arrays]
    results = [None] * len(arrays)
    start = threading.Barrier(len(arrays))

    def work(i):
        start.wait()
        for _ in range(5):
            results[i] = bits(tavrel.project_simplex(arrays[i], out=arrays[i].copy()))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(arrays))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        assert np.array_equal(got, want)


# --- the package's names -----------------------------------------------------


def test_package_names():
    assert tavrel.MAX_FIBRE_LENGTH == 40
    project = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    if project.is_file():  # run from the source tree: the version is the project's
        assert f"project(tavrel VERSION {tavrel.__version__} " in project.read_text()
    assert tavrel.target() in ("avx512", "avx2", "sse2", "neon", "scalar")
    assert tavrel.__version__.count(".") == 2 and all(p.isdigit() for p in tavrel.__version__.split("."))
    assert "Parameters" in tavrel.project_simplex.__doc__ and "Raises" in tavrel.project_simplex.__doc__
