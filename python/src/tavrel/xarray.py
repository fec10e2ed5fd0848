"""tavrel.project_simplex and tavrel.project_l1_ball for xarray DataArrays,
NumPy- or Dask-backed."""

from __future__ import annotations

from typing import Hashable

import xarray as xr

from . import _numpy


def _project_last_axis(values, radius: float, l1_ball: bool):
    """The data of a DataArray with the fibres' dimension moved last: a NumPy
    array is projected now, a Dask array lazily."""
    if isinstance(values, _numpy.np.ndarray):
        project = _numpy.project_l1_ball if l1_ball else _numpy.project_simplex
        return project(values, -1, radius=radius)
    from . import dask as tavrel_dask

    project = tavrel_dask.project_l1_ball if l1_ball else tavrel_dask.project_simplex
    return project(values, -1, radius=radius)


def _project(da, dim, radius, l1_ball: bool, entry: str) -> xr.DataArray:
    """The checks, before anything is computed, then apply_ufunc."""
    if not isinstance(da, xr.DataArray):
        raise TypeError(f"{entry}: da must be an xarray.DataArray, not {type(da).__name__}")
    if dim not in da.dims:
        raise ValueError(f"{entry}: {dim!r} is not a dimension of da, whose dimensions are {da.dims}")
    _numpy._check_real(da.dtype, "da", entry)
    _numpy._check_fibre_length(da.sizes[dim], f"dim {dim!r}", entry)
    radius = _numpy._check_radius(radius, entry)
    projected = xr.apply_ufunc(
        _project_last_axis,
        da,
        kwargs={"radius": radius, "l1_ball": l1_ball},
        input_core_dims=[[dim]],
        output_core_dims=[[dim]],
        dask="allowed",
        keep_attrs=True,
    )
    return projected.transpose(*da.dims)


def project_l1_ball(da: xr.DataArray, dim: Hashable, *, radius: float = 1.0) -> xr.DataArray:
    """
    Project every fibre along a dimension onto the l1 ball.

    The xarray counterpart of :func:`tavrel.project_l1_ball`, with the
    parameters, checks and result of :func:`project_simplex` here.

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> import tavrel.xarray
    >>> w = xr.DataArray(np.array([[2.0, -2.0], [0.25, 0.5]]), dims=("pixel", "material"))
    >>> tavrel.xarray.project_l1_ball(w, "material").values
    array([[ 0.5 , -0.5 ],
           [ 0.25,  0.5 ]])
    """
    return _project(da, dim, radius, True, "project_l1_ball")


def project_simplex(da: xr.DataArray, dim: Hashable, *, radius: float = 1.0) -> xr.DataArray:
    """
    Project every fibre along a dimension onto the probability simplex.

    The xarray counterpart of :func:`tavrel.project_simplex`: the fibres run
    along the named dimension, and the result is labelled like the input.

    Parameters
    ----------
    da : xarray.DataArray
        Real values, backed by a NumPy array or by a Dask array.
    dim : hashable
        The name of the dimension along which the fibres run.
    radius : float, optional
        The sum of each projected fibre, finite and positive. Default 1.

    Returns
    -------
    projected : xarray.DataArray of float64
        A new DataArray with `da`'s dimensions in their order, its
        coordinates, its name and its attributes. A Dask-backed `da` gives a
        lazy result, with `dim` rechunked whole where it was split.

    Raises
    ------
    TypeError
        If `da` is not a DataArray, or holds complex numbers, objects,
        strings or dates, or `radius` is not a real number.
    ValueError
        If `dim` is not one of `da`'s dimensions, or `radius` is not finite
        and positive.

    Notes
    -----
    `da`'s data are never written. The checks are made before anything is
    computed. The values are those of :func:`tavrel.project_simplex`, with
    its limits: a fibre adds up to 1 within rounding, the sum to 1 is lost
    for values near 2**53 (9.0e15), and a fibre that holds a NaN gives fixed
    values that are no projection (``da.where(da.notnull(), -np.inf)``
    leaves NaN out).

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> import tavrel.xarray
    >>> w = xr.DataArray(np.array([[2.0, 0.0], [0.5, 0.5]]), dims=("pixel", "material"))
    >>> tavrel.xarray.project_simplex(w, "material").values
    array([[1. , 0. ],
           [0.5, 0.5]])
    """
    return _project(da, dim, radius, False, "project_simplex")
