"""Every CPU target gives the package the same bits.

The kernel takes a lower target than the widest when the environment
variable TAVREL_TARGET names one (read once, when the kernel is first
called), so each target runs in a Python of its own. A target that this
kernel or this CPU cannot run, or a kernel without the variable, runs
another target: that case is skipped, not compared.
"""

import os
import subprocess
import sys

import pytest

# Projects the hard values of the layout tests along every axis of a few
# layouts and prints the target and a digest of all the bits.
PROGRAM = """
import hashlib, sys
import numpy as np
import tavrel
sys.path.insert(0, sys.argv[1])
from test_numpy import hard_values, WIDE
digest = hashlib.sha256()
rng = np.random.default_rng(12)
for length in (1, 2, 3, 5, 8, 10, 17, 33, 40):
    base = hard_values(rng, (WIDE, 3, length))
    for x in (base, np.asfortranarray(base), base[::-1, :, ::-1], base.transpose(2, 0, 1)):
        for axis in range(3):
            if x.shape[axis] <= tavrel.MAX_FIBRE_LENGTH:
                digest.update(tavrel.project_simplex(x, axis).tobytes())
print(tavrel.target(), digest.hexdigest())
"""


def run_on(target):
    env = dict(os.environ)
    env.pop("TAVREL_TARGET", None)
    if target is not None:
        env["TAVREL_TARGET"] = target
    done = subprocess.run(
        [sys.executable, "-c", PROGRAM, os.path.dirname(__file__)],
        env=env, capture_output=True, text=True, check=True,
    )
    return done.stdout.split()


@pytest.fixture(scope="module")
def widest():
    return run_on(None)


@pytest.mark.parametrize("target", ["scalar", "sse2", "avx2", "avx512", "neon"])
def test_every_target_gives_the_widest_targets_bits(widest, target):
    ran, digest = run_on(target)
    if ran != target:
        pytest.skip(f"TAVREL_TARGET={target} runs {ran} here")
    assert digest == widest[1], f"{target} gives other bits than {widest[0]}"
