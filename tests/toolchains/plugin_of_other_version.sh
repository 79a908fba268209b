#!/bin/sh
# Builds the static-runtime plugin with clang against CUDA 12 and has a CUDA 13 program load it
# on the CPU device (--static-plugins): the plugin's calls must reach CUDA 12's library. Exit 77
# (SKIP) when clang or the CUDA 12 folder is missing.
# Usage: plugin_of_other_version.sh TOOLCHAINS_DIR RUN_ON_CPU HOST PLUGIN_SOURCE WORK_DIR
set -u
toolchains=$1 run_on_cpu=$2 host=$3 source=$4 work=$5
clang=${CLANG_CUDA:-clang++-19}
cuda=$toolchains/cuda12
command -v "$clang" >/dev/null || { echo "SKIP: $clang is not installed"; exit 77; }
[ -e "$cuda/lib64/libcudart_static.a" ] || { echo "SKIP: no CUDA 12 folder at $cuda"; exit 77; }
mkdir -p "$work"
plugin=$work/libplugin12.so
"$clang" -x cuda "$source" --cuda-path="$cuda" -isystem "$cuda/include" --cuda-gpu-arch=sm_75 \
  -O2 -Wno-unknown-cuda-version -fPIC -shared -L"$cuda/lib64" -lcudart_static -ldl -lrt \
  -pthread -o "$plugin" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
"$run_on_cpu" --static-plugins "$host" "$plugin"
