"""tavrel.xarray.project_simplex: labels kept, NumPy- and Dask-backed."""

import numpy as np
import pytest

import tavrel
from reference import bits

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


REFUSALS = [
    ("a dimension it lacks", lambda: (abundances(), "band"), ValueError, "not a dimension"),
    ("not a DataArray", lambda: (abundances().values, "material"), TypeError, "DataArray"),
    ("41 values", lambda: (xr.DataArray(np.zeros((41, 2)), dims=("k", "n")), "k"), ValueError, "0 to 40"),
    ("complex", lambda: (xr.DataArray(np.zeros((3, 2), dtype=complex), dims=("k", "n")), "k"), TypeError, "complex"),
]


@pytest.mark.parametrize("name, call, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals(name, call, error, message):
    source, dim = call()
    with pytest.raises(error, match=message):
        tavrel.xarray.project_simplex(source, dim)
