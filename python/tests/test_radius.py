"""Fibres of any length and any radius, and the l1 ball, against the tests'
own transcription of the definition (reference.py), bit for bit."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tavrel
from reference import bits, project_along, project_l1_along, project_rows

ordinary = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False, width=64)
few_values = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-300, 1e300])
any_value = st.floats(allow_nan=True, allow_infinity=True, width=64)
radii = st.one_of(
    st.sampled_from([1.0, 0.5, 2.0, 1e-6, 1e6, 5e-324, 1.7976931348623157e308]),
    st.floats(min_value=1e-6, max_value=1e6, allow_nan=False),
)


@st.composite
def stacks(draw, elements, longest=300):
    length = draw(st.integers(0, longest))
    count = draw(st.integers(0, 6))
    return draw(hnp.arrays(np.float64, (count, length), elements=elements))


@settings(max_examples=150, deadline=None)
@given(stacks(st.one_of(ordinary, few_values)), radii)
def test_nan_free_fibres_of_any_length_match_the_definition(x, radius):
    assert np.array_equal(bits(tavrel.project_simplex(x, radius=radius)), bits(project_rows(x, radius)))


@settings(max_examples=100, deadline=None)
@given(stacks(st.one_of(any_value, few_values), longest=120), radii)
def test_any_fibre_matches_the_exact_sort_at_any_radius(x, radius):
    assert np.array_equal(bits(tavrel.project_simplex(x, radius=radius)), bits(project_along(x, -1, radius)))


@settings(max_examples=150, deadline=None)
@given(stacks(st.one_of(any_value, ordinary, few_values), longest=120), radii)
def test_the_l1_ball_matches_the_definition(x, radius):
    assert np.array_equal(bits(tavrel.project_l1_ball(x, radius=radius)), bits(project_l1_along(x, -1, radius)))


@pytest.mark.parametrize("length", [41, 64, 100, 1000, 100_000])
@pytest.mark.parametrize("radius", [1.0, 0.5, 2.0, 1e-6, 1e6])
def test_long_fibres_along_either_axis_and_into_out(length, radius):
    rng = np.random.default_rng(length)
    x = rng.normal(size=(3, length))
    want = project_rows(x, radius)
    assert np.array_equal(bits(tavrel.project_simplex(x, radius=radius)), bits(want))
    # The fibres down the columns of the transposed copy, written into out.
    columns = np.ascontiguousarray(x.T)
    out = np.empty_like(columns)
    assert tavrel.project_simplex(columns, axis=0, radius=radius, out=out) is out
    assert np.array_equal(bits(out.T), bits(want))
    # In place.
    y = x.copy()
    tavrel.project_l1_ball(y, radius=radius, out=y)
    assert np.array_equal(bits(y), bits(project_l1_along(x, -1, radius)))


def test_radius_one_is_the_default():
    x = np.random.default_rng(1).normal(size=(5, 60))
    assert np.array_equal(bits(tavrel.project_simplex(x)), bits(tavrel.project_simplex(x, radius=1)))
    assert np.array_equal(bits(tavrel.project_l1_ball(x)), bits(tavrel.project_l1_ball(x, radius=np.float32(1))))


@pytest.mark.parametrize(
    "radius, accepted",
    [(5e-324, True), (0.0, False), (-0.0, False), (1.7976931348623157e308, True), (float("inf"), False),
     (np.int64(3), True), (np.float32(0.5), True)],
)
def test_the_radius_on_each_side_of_its_limits(radius, accepted):
    x = np.array([[0.25, 2.0, -1.0]])
    before = x.copy()
    for project in (tavrel.project_simplex, tavrel.project_l1_ball):
        if accepted:
            project(x, radius=radius, out=x.copy())
        else:
            with pytest.raises(ValueError, match="project_.*: radius is .*; a radius must be finite and positive"):
                project(x, radius=radius, out=x)
            assert x.tobytes() == before.tobytes()


def test_max_fibre_length_is_the_modules_limit_not_the_packages():
    assert tavrel.MAX_FIBRE_LENGTH == 40
    x = np.zeros((2, tavrel.MAX_FIBRE_LENGTH + 1))
    assert np.array_equal(tavrel.project_simplex(x), np.full(x.shape, 1.0 / x.shape[1]))
