#!/usr/bin/env bash
# Installs the Debian packages of tools/debian-packages.txt that are missing (with sudo when not
# root); does nothing when all are there. The README's commands and CI run it first.
set -euo pipefail
list="$(dirname "$0")/debian-packages.txt"

missing=()
while read -r package _; do
  [[ -z "$package" || "$package" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done <"$list"

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

if ! command -v nvcc >/dev/null; then
  echo "install-deps: nvcc is not on PATH; put the CUDA toolkit's bin folder there" \
    "(for example: export PATH=/usr/local/cuda/bin:\$PATH)" >&2
  exit 1
fi

# Numba-CUDA and NumPy in build/python, for the test of Python kernels (skipped without them).
"$(dirname "$0")/install-python-deps.sh"
