#!/usr/bin/env bash
# Puts Numba-CUDA, CuPy (with CUDA 12's NVRTC) and NumPy from PyPI into a virtual environment
# (default: build/python), for the tests of Python kernels on the CPU device. Does nothing when
# they are there; when the environment cannot be made or the index cannot be reached it says so
# and succeeds, and those tests are skipped.
set -uo pipefail
venv="${1:-$(dirname "$0")/../build/python}"
packages=(numba-cuda==0.30.4 numpy==2.4.6 cupy-cuda12x==13.6.0 nvidia-cuda-nvrtc-cu12==12.9.86)

if "$venv/bin/python" -c "import numba.cuda, numpy, cupy, nvidia.cuda_nvrtc" 2>/dev/null; then
  exit 0
fi
echo "install-python-deps: installing ${packages[*]} into $venv"
if ! python3 -m venv "$venv"; then
  echo "install-python-deps: cannot make a virtual environment in $venv (is python3-venv" \
    "installed?); the Python kernel tests will be skipped" >&2
  exit 0
fi
if ! "$venv/bin/pip" install --quiet --retries 1 --timeout 30 "${packages[@]}"; then
  echo "install-python-deps: pip could not install ${packages[*]}; the Python kernel test" \
    "tests will be skipped" >&2
  exit 0
fi
