"""tavrel.dask.project_simplex: lazy, rechunked where the axis is split, the
same bits on every scheduler, a distributed cluster of worker processes
included."""

import os

import dask
import dask.array as da
import numpy as np
import pytest

import tavrel
import tavrel.dask
from reference import bits

distributed = pytest.importorskip("distributed")

AxisError = getattr(np, "exceptions", np).AxisError


@pytest.fixture(scope="module")
def process_cluster():
    # Small on purpose: CI has two cores.
    with distributed.LocalCluster(
        processes=True, n_workers=2, threads_per_worker=1, dashboard_address=None
    ) as cluster, distributed.Client(cluster) as client:
        yield client


def stack(shape, seed=0):
    x = np.random.default_rng(seed).normal(size=shape)
    x.reshape(-1)[::97] = np.nan
    return x


# Each row: the array's shape, its chunks, the axis.
CHUNKINGS = [
    ("axis whole in each chunk", (1000, 10), (250, 10), -1),
    ("axis split over chunks", (1000, 10), (250, 3), 1),
    ("axis 0 split", (12, 300, 4), (5, 100, 4), 0),
    ("middle axis split, negative axis", (6, 40, 50), (3, 7, 25), -2),
    ("one chunk", (200, 3), (200, 3), -1),
]


@pytest.mark.parametrize("name, shape, chunks, axis", CHUNKINGS, ids=[c[0] for c in CHUNKINGS])
@pytest.mark.parametrize("scheduler", ["sync", "threads", "processes"])
def test_local_schedulers_give_the_numpy_bits(name, shape, chunks, axis, scheduler):
    x = stack(shape)
    lazy = tavrel.dask.project_simplex(da.from_array(x, chunks=chunks), axis)
    assert isinstance(lazy, da.Array) and lazy.dtype == np.float64 and lazy.shape == x.shape
    assert len(lazy.chunks[axis]) == 1
    with dask.config.set(scheduler=scheduler):
        got = lazy.compute()
    assert np.array_equal(bits(got), bits(tavrel.project_simplex(x, axis)))


def test_the_result_is_lazy_and_leaves_the_input_alone():
    source = np.random.default_rng(2).normal(size=(400, 5))
    before = source.copy()
    x = da.from_array(source, chunks=(100, 5))
    calls = []
    traced = x.map_blocks(lambda b: calls.append(b.size) or b, dtype=x.dtype)
    sampled = len(calls)  # dask may call once on an empty sample for the meta
    lazy = tavrel.dask.project_simplex(traced)
    assert len(calls) == sampled, "building the graph ran it"
    lazy.compute(scheduler="sync")
    assert sum(calls) == source.size
    assert np.array_equal(source, before)


def test_other_inputs_are_taken_by_dask():
    x = [[3, 1, 0], [1, 1, 1]]
    got = tavrel.dask.project_simplex(x).compute(scheduler="sync")
    assert np.array_equal(bits(got), bits(tavrel.project_simplex(x)))


REFUSALS = [
    ("radius 0", da.zeros((10, 41), chunks=(5, 20)), {"radius": 0.0}, ValueError, "radius is .*; a radius must be finite and positive"),
    ("radius inf", da.zeros((41, 50), chunks=(20, 50)), {"axis": 0, "radius": np.inf}, ValueError,
     "radius is .*; a radius must be finite and positive"),
    ("radius a string", da.zeros((10, 4)), {"radius": "1"}, TypeError, "real number"),
    ("complex", da.zeros((10, 4), dtype=complex), {}, TypeError, "x holds complex values"),
    ("axis out of range", da.zeros((10, 4)), {"axis": 2}, AxisError, "out of bounds"),
    ("0-d", da.zeros(()), {}, AxisError, "dimension 0"),
]


@pytest.mark.parametrize("name, x, kwargs, error, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_are_raised_when_the_graph_is_built(name, x, kwargs, error, message):
    for project in (tavrel.dask.project_simplex, tavrel.dask.project_l1_ball):
        with pytest.raises(error, match=message):
            project(x, **kwargs)


@pytest.mark.parametrize("length", [41, 1000])
@pytest.mark.parametrize("radius", [1.0, 0.5, 1e6])
def test_long_fibres_at_a_radius_match_numpy(length, radius):
    rng = np.random.default_rng(length)
    values = rng.normal(size=(12, length))
    x = da.from_array(values, chunks=(5, length // 3))
    for lazy, eager in ((tavrel.dask.project_simplex, tavrel.project_simplex),
                        (tavrel.dask.project_l1_ball, tavrel.project_l1_ball)):
        got = lazy(x, radius=radius).compute(scheduler="sync")
        assert np.array_equal(bits(got), bits(eager(values, radius=radius)))


def test_an_unknown_extent_along_the_axis_is_refused():
    x = da.from_array(np.ones((20, 4)), chunks=(5, 4))
    unknown = x[x[:, 0] > 0].T  # the row count is unknown until computed
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        tavrel.dask.project_simplex(unknown, axis=1)


# Last in the file: while the cluster's client is open, it is dask's default scheduler.
@pytest.mark.parametrize("name, shape, chunks, axis", CHUNKINGS[:3], ids=[c[0] for c in CHUNKINGS[:3]])
def test_a_process_cluster_gives_the_numpy_bits(process_cluster, name, shape, chunks, axis):
    x = stack(shape, seed=1)
    lazy = tavrel.dask.project_simplex(da.from_array(x, chunks=chunks), axis)
    got = process_cluster.compute(lazy).result()
    worker_pids = set(process_cluster.run(os.getpid).values())
    assert len(worker_pids) == 2 and os.getpid() not in worker_pids
    assert np.array_equal(bits(got), bits(tavrel.project_simplex(x, axis)))
