"""tavrel.xarray.project_simplex: labels kept, NumPy- and Dask-backed."""

import numpy as np
import pytest

import tavrel
from reference import bits
from test_numpy import offered

xr = pytest.importorskip("xarray")
da = pytest.importorskip("dask.array")
import tavrel.xarray  # noqa: E402


def abundances(dim_order=("material", "y", "x")):
    sizes = {"material": 4, "y": 30, "x": 20}
    values = np.random.default_rng(0).normal(size=[sizes[d] for d in dim_order])
    return xr.DataArray(
        values,
        dims=dim_order,
        coords={
            "material": ["soil", "water", "grass", "road"],
            "y": np.arange(sizes["y"]) * 10.0,
            "x": np.arange(sizes["x"]) * 10.0,
            "sensor": "hyper-1",
        },
        attrs={"units": "fraction", "source": "synthetic"},
        name="abundance",
    )


def assert_labelled_like(got, source):
    assert got.dims == source.dims
    assert got.name == source.name
    assert got.attrs == source.attrs
    assert set(got.coords) == set(source.coords)
    for name in source.coords:
        assert got.coords[name].equals(source.coords[name])


@pytest.mark.parametrize("dim_order", [("material", "y", "x"), ("y", "x", "material"), ("y", "material", "x")])
def test_numpy_backed_keeps_dims_coords_attrs(dim_order):
    source = abundances(dim_order)
    before = source.copy(deep=True)
    got = tavrel.xarray.project_simplex(source, "material")
    assert_labelled_like(got, source)
    axis = source.get_axis_num("material")
    assert np.array_equal(bits(got.values), bits(tavrel.project_simplex(source.values, axis)))
    assert source.identical(before)


@pytest.mark.parametrize("chunks", [{"y": 10}, {"material": 2, "y": 15}])
def test_dask_backed_is_lazy_and_gives_the_same_bits(chunks):
    source = abundances(("y", "material", "x")).chunk(chunks)
    got = tavrel.xarray.project_simplex(source, "material")
    assert isinstance(got.data, da.Array)
    assert_labelled_like(got, source)
    expected = tavrel.project_simplex(source.values, source.get_axis_num("material"))
    assert np.array_equal(bits(got.compute(scheduler="sync").values), bits(expected))


# Fibres along one dim, another dim longer than the fibres may be: only the
# dim named is held to the limit, in every position and either backing.
SHORT_FIBRES = [
    ("dim first", {"band": 5, "pixel": 41}, "band"),
    ("dim last", {"pixel": 41, "band": 5}, "band"),
    ("dim in the middle", {"row": 3, "band": 40, "pixel": 100}, "band"),
]


@pytest.mark.parametrize("name, sizes, dim", SHORT_FIBRES, ids=[s[0] for s in SHORT_FIBRES])
@pytest.mark.parametrize("backing", ["numpy", "dask"])
def test_only_the_named_dim_is_held_to_the_limit(name, sizes, dim, backing):
    values = np.random.default_rng(1).normal(size=list(sizes.values()))
    source = xr.DataArray(values, dims=tuple(sizes))
    if backing == "dask":
        source = source.chunk({d: 7 for d in sizes})
    got = tavrel.xarray.project_simplex(source, dim)
    axis = source.get_axis_num(dim)
    assert np.array_equal(bits(got.compute().values), bits(tavrel.project_simplex(values, axis)))


def long_band(n, backing="numpy"):
    source = xr.DataArray(np.zeros((3, n)), dims=("pixel", "band"))
    return (source.chunk({"pixel": 1}) if backing == "dask" else source), "band"


REFUSALS = [
    ("a dimension it lacks", lambda: (abundances(), "band"), ValueError, "not a dimension"),
    ("not a DataArray", lambda: (abundances().values, "material"), TypeError, "DataArray"),
    ("radius 0", lambda: long_band(41) + ({"radius": 0.0},), ValueError, "radius is .*; a radius must be finite and positive"),
    ("radius nan, dask-backed", lambda: long_band(41, "dask") + ({"radius": np.nan},), ValueError,
     "radius is .*; a radius must be finite and positive"),
    ("radius None", lambda: long_band(3) + ({"radius": None},), TypeError, "real number"),
    ("complex", lambda: (xr.DataArray(np.zeros((3, 2), dtype=complex), dims=("k", "n")), "k"), TypeError,
     "da holds complex values"),
    ("strings", lambda: (xr.DataArray(np.array([["a", "b"]]), dims=("k", "n")), "n"), TypeError, "da holds"),
]


@pytest.mark.parametrize("name, call, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(name, call, error, message):
    source, dim, *options = call()
    for project in (tavrel.xarray.project_simplex, tavrel.xarray.project_l1_ball):
        with pytest.raises(error, match=message):
            project(source, dim, **(options[0] if options else {}))


@pytest.mark.parametrize("backing", ["numpy", "dask"])
@pytest.mark.parametrize("length", [40, 41, 1000])
def test_fibres_of_any_length_along_the_named_dim_at_a_radius(backing, length):
    rng = np.random.default_rng(length)
    values = rng.normal(size=(3, length))
    source = xr.DataArray(values, dims=("pixel", "band"))
    if backing == "dask":
        source = source.chunk({"pixel": 1})
    for lazy, eager in ((tavrel.xarray.project_simplex, tavrel.project_simplex),
                        (tavrel.xarray.project_l1_ball, tavrel.project_l1_ball)):
        got = lazy(source, "band", radius=2.5)
        assert got.dims == ("pixel", "band")
        assert np.array_equal(bits(np.asarray(got.values)), bits(eager(values, radius=2.5)))


def test_what_a_refusal_offers_is_accepted():
    # The TypeError names the kinds of values it accepts: each is, as a DataArray.
    source = xr.DataArray(np.zeros((3, 2), dtype=complex), dims=("k", "n"))
    with pytest.raises(TypeError) as caught:
        tavrel.xarray.project_simplex(source, "k")
    offers = offered(str(caught.value))
    assert offers
    for word, x in offers:
        values = np.atleast_1d(np.asarray(x))
        dims = tuple(f"d{i}" for i in range(values.ndim))
        assert tavrel.xarray.project_simplex(xr.DataArray(values, dims=dims), dims[-1]).shape == values.shape, word
