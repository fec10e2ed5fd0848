#!/usr/bin/env bash
# The Python package as a user installs it: a venv of Debian's /usr/bin/python3
# (with its system site packages: NumPy, Dask, xarray, PyTorch, pytest,
# hypothesis, matplotlib from Debian), `pip install --no-build-isolation
# ./python` into it, then python/tests/ run against the installed package
# from outside the source tree (the tests' own distributed cluster of worker
# processes included), and examples/unmix.py, examples/sparsemax_classes.py
# and examples/sparsemax_torch.py at a small size, which write their
# pictures into build-python/unmix/, build-python/sparsemax_classes/ and
# build-python/sparsemax_torch/. Installs missing Debian packages when run as
# root.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
# shellcheck disable=SC2086
ensure_packages $tavrel_build_packages $tavrel_python_packages

root=$PWD
work=$root/build-python
rm -rf "$work"
mkdir -p "$work"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
python=$work/venv/bin/python

echo "-- pip install --no-build-isolation ./python"
"$python" -m pip install --quiet --no-build-isolation ./python
# From the build folder, so that nothing of python/src can be imported instead.
cd "$work"
"$python" -c "import tavrel; print('tavrel', tavrel.__version__, 'on', tavrel.target(), 'from', tavrel.__file__)"

echo "-- python/tests (pytest), and the examples of the installed package's docstrings"
"$python" -m pytest -q -p no:cacheprovider "$root/python/tests"
package_dir=$("$python" -c "import os, tavrel; print(os.path.dirname(tavrel.__file__))")
"$python" -m pytest -q -p no:cacheprovider --doctest-modules "$package_dir"

echo "-- examples/unmix.py, small"
MPLBACKEND=Agg "$python" "$root/examples/unmix.py" --small --outdir "$work/unmix"
echo "-- examples/sparsemax_classes.py, small"
MPLBACKEND=Agg "$python" "$root/examples/sparsemax_classes.py" --small --outdir "$work/sparsemax_classes"
echo "-- examples/sparsemax_torch.py, small"
MPLBACKEND=Agg "$python" "$root/examples/sparsemax_torch.py" --small --outdir "$work/sparsemax_torch"
