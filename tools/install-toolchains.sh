#!/usr/bin/env bash
# Installs the extra toolchains that the cross-toolchain tests build programs with, into DIR
# (default: build/toolchains), from Debian (clang) and PyPI (NVIDIA's wheels):
#   DIR/cuda12        CUDA 12 for clang: headers, ptxas, libdevice, libcudart.so.12 and the
#                     static runtime
#   DIR/cuda13-clang  the system's CUDA 13 gathered for clang
#   DIR/nvcc          a newer CUDA 13 nvcc, with its own headers and runtime
# Both CUDA folders carry bin/fatbinary, a bridge from the image option clang passes to the one
# CUDA 13's fatbinary takes. Tests that find a toolchain missing report SKIP.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-build/toolchains}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

clang_package=clang-19
cuda13=${CUDA13_ROOT:-/usr/local/cuda}
cuda12_wheels=(nvidia-cuda-runtime-cu12==12.9.79 nvidia-cuda-nvcc-cu12==12.9.86)
nvcc_wheels=(nvidia-cuda-nvcc==13.5.79.post1 nvidia-cuda-runtime==13.5.76 nvidia-cuda-cccl==13.3.5.0.6
             nvidia-cuda-crt==13.5.79 nvidia-nvvm==13.5.79)

if ! command -v "$clang_package" >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "$clang_package"
fi

# pip_folder NAME WHEEL...: the wheels unpacked into DIR/pip/NAME, once.
pip_folder() {
  local name=$1
  shift
  local target="$dir/pip/$name"
  if [ ! -e "$target/.complete" ]; then
    rm -rf "$target"
    python3 -m pip install --quiet --disable-pip-version-check --no-deps --target "$target" "$@"
    touch "$target/.complete"
  fi
  echo "$target"
}

# A folder laid out as clang's --cuda-path expects it.
gather_for_clang() {
  local out=$1 version=$2 ptxas=$3 libdevice=$4 libdir=$5
  shift 5
  rm -rf "$out"
  mkdir -p "$out/bin" "$out/include" "$out/nvvm/libdevice" "$out/lib64"
  for include in "$@"; do # later folders do not replace earlier ones' files
    for entry in "$include"/*; do
      [ -e "$out/include/$(basename "$entry")" ] || ln -s "$entry" "$out/include/"
    done
  done
  ln -s "$ptxas" "$out/bin/ptxas"
  ln -s "$cuda13/bin/fatbinary" "$out/bin/fatbinary.real"
  cp "$here/fatbinary-bridge.sh" "$out/bin/fatbinary"
  chmod +x "$out/bin/fatbinary"
  ln -s "$libdevice" "$out/nvvm/libdevice/libdevice.10.bc"
  for library in "$libdir"/libcudart.so* "$libdir"/libcudart_static.a; do
    [ ! -e "$library" ] || ln -s "$library" "$out/lib64/"
  done
  [ -e "$out/lib64/libcudart.so" ] || ln -s "$(ls "$libdir"/libcudart.so.* | head -n1)" "$out/lib64/libcudart.so"
  echo "CUDA Version $version" >"$out/version.txt"
  # clang 19's CUDA wrapper still includes this header, which CUDA 13 (no texture references
  # any more) no longer has.
  [ -e "$out/include/texture_fetch_functions.h" ] ||
    echo "// Texture references are gone from CUDA 13; nothing to declare." \
      >"$out/include/texture_fetch_functions.h"
}

cuda12=$(pip_folder cuda12 "${cuda12_wheels[@]}")
gather_for_clang "$dir/cuda12" 12.9.79 "$cuda12/nvidia/cuda_nvcc/bin/ptxas" \
  "$cuda12/nvidia/cuda_nvcc/nvvm/libdevice/libdevice.10.bc" "$cuda12/nvidia/cuda_runtime/lib" \
  "$cuda12/nvidia/cuda_runtime/include" "$cuda12/nvidia/cuda_nvcc/include"

cuda13_version=$(sed -n 's/.*release \([0-9.]*\),.*/\1/p' < <("$cuda13/bin/nvcc" --version))
gather_for_clang "$dir/cuda13-clang" "$cuda13_version" "$cuda13/bin/ptxas" \
  "$cuda13/nvvm/libdevice/libdevice.10.bc" "$cuda13/lib64" "$cuda13/include"

nvcc=$(pip_folder nvcc "${nvcc_wheels[@]}")
rm -f "$dir/nvcc"
ln -s "$nvcc/nvidia/cu13" "$dir/nvcc"
echo "Toolchains in $dir: $clang_package, CUDA 12.9 for clang, CUDA $cuda13_version for clang," \
  "nvcc $("$dir/nvcc/bin/nvcc" --version | sed -n 's/.*release \([0-9.]*\),.*/\1/p')"
