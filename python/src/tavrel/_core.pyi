# The compiled binding (_core.cpp); tavrel's public functions wrap it.
import numpy as np
from numpy.typing import NDArray

MAX_FIBRE_LENGTH: int

def gradient(
    grad: NDArray[np.float64], projected: NDArray[np.float64], source: NDArray[np.float64] | None, axis: int, radius: float, /
) -> bool: ...
def gradient_float32(
    grad_in: NDArray[np.float32],
    grad: NDArray[np.float32],
    projected: NDArray[np.float32],
    x: NDArray[np.float32] | None,
    radius: float,
    threads: int,
    /,
) -> bool: ...
def project_float32(
    out: NDArray[np.float32],
    x: NDArray[np.float32],
    radius: float,
    l1_ball: bool,
    support: NDArray[np.uint8] | None,
    threads: int,
    /,
) -> bool: ...
def project_in_place(array: NDArray[np.float64], axis: int, radius: float = 1.0, l1_ball: bool = False, /) -> bool: ...
def project_into(
    out: NDArray[np.float64], x: NDArray[np.float64], axis: int, radius: float = 1.0, l1_ball: bool = False, /
) -> bool: ...
def simplex_gradient_float32(
    grad_in: NDArray[np.float32], grad: NDArray[np.float32], support: NDArray[np.uint8], threads: int, /
) -> bool: ...
def target() -> str: ...
def version() -> str: ...
