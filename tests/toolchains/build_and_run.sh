#!/bin/sh
# Builds one CUDA program with another toolchain than the project's and runs it on the CPU
# device. Exit 77 (SKIP) with the reason when that toolchain is not installed.
# Usage: build_and_run.sh TOOLCHAIN TOOLCHAINS_DIR RUN_ON_CPU WORK_DIR SOURCE EXPECTED_STDOUT
#                         CUDA_MAJOR [ARGS...]
# TOOLCHAIN is clang-cuda12, clang-cuda13, nvcc or nvcc-concat, each linking the shared runtime,
# or clang-cuda12-static, clang-cuda13-static or nvcc-static, linking the static one (nvcc's
# default); EXPECTED_STDOUT is a file, or "-" when the program checks itself and only its exit
# status counts; CUDA_MAJOR is the libcudart.so.N the built program must need, or the version
# of the static runtime linked into it (the one the CPU device must then stand in for). EXPECT_STATUS (default 0) is run-on-cpu's exit
# status the run must end with.
set -u
toolchain=$1 toolchains=$2 run_on_cpu=$3 work=$4 source=$5 expected=$6 major=$7
shift 7
skip() {
  echo "SKIP: $*; tools/install-toolchains.sh $toolchains installs it"
  exit 77
}
fail() {
  echo "build_and_run: FAILED ($toolchain, $(basename "$source")): $*" >&2
  exit 1
}
clang=${CLANG_CUDA:-clang++-19}
runtime=shared
case $toolchain in
*-static) runtime=static ;;
esac
case ${toolchain%-static} in
clang-cuda12 | clang-cuda13)
  cuda=$toolchains/cuda12
  [ "${toolchain%-static}" = clang-cuda13 ] && cuda=$toolchains/cuda13-clang
  runtime_options=-lcudart
  if [ "$runtime" = static ]; then
    [ -e "$cuda/lib64/libcudart_static.a" ] || skip "no static runtime in $cuda/lib64"
    runtime_options="-lcudart_static -ldl -lrt -pthread"
  fi
  command -v "$clang" >/dev/null || skip "$clang is not installed"
  [ -x "$cuda/bin/ptxas" ] || skip "no CUDA folder for clang at $cuda"
  # -isystem: the folder's headers come before /usr/local/include, which may hold another
  # toolkit's (host code would otherwise see CUDA 13's headers beside CUDA 12's device code).
  compile() {
    # shellcheck disable=SC2086
    "$clang" -x cuda "$source" --cuda-path="$cuda" -isystem "$cuda/include" --cuda-gpu-arch=sm_75 \
      -O2 -Wno-unknown-cuda-version -L"$cuda/lib64" $runtime_options -o "$1"
  }
  ;;
nvcc | nvcc-concat)
  nvcc=$toolchains/nvcc/bin/nvcc
  [ -x "$nvcc" ] || skip "no newer nvcc at $nvcc"
  arch_options="-arch=sm_75"
  [ "$toolchain" = nvcc-concat ] && arch_options="-gencode arch=compute_75,code=compute_75
    -gencode arch=compute_80,code=compute_80 -gencode arch=compute_75,code=sm_75 -concat"
  compile() {
    # shellcheck disable=SC2086
    "$nvcc" -cudart "$runtime" $arch_options -O3 "$source" -o "$1"
  }
  ;;
*)
  fail "unknown toolchain"
  ;;
esac

mkdir -p "$work"
program=$work/$(basename "$source" .cu)
compile "$program" >"$program.build.log" 2>&1 || fail "does not build: $(cat "$program.build.log")"
if [ "$runtime" = shared ] && ! readelf -d "$program" | grep -q "NEEDED.*\[libcudart\.so\.$major\]"; then
  fail "the program does not need libcudart.so.$major: $(readelf -d "$program" | grep NEEDED)"
fi
if [ "$runtime" = static ] && { readelf -d "$program" | grep -q "NEEDED.*\[libcudart" ||
  ! readelf -sW "$program" | grep -q " __cudaRegisterFatBinary$"; }; then
  fail "the program does not carry the static runtime"
fi
"$run_on_cpu" "$program" "$@" >"$program.out" 2>"$program.err"
status=$?
[ "$status" -eq "${EXPECT_STATUS:-0}" ] ||
  fail "exit status $status, expected ${EXPECT_STATUS:-0}; standard error: $(cat "$program.err")"
if [ "$expected" != - ] && ! cmp -s "$program.out" "$expected"; then
  fail "standard output differs from $expected: $(cat "$program.out")"
fi
echo "build_and_run: $toolchain built $(basename "$source"), which ran on the CPU device"
