#!/bin/sh
# The cache of compiled kernels across runs: a second run takes its kernels from it, two runs
# fill one folder at once, a damaged entry is compiled again, the size bound holds, --no-cache
# keeps nothing, and a folder that cannot be written is said once and changes nothing else.
# Usage: kernel_cache.sh RUN_ON_CPU KERNEL KERNEL_EXPECTED TWO_KERNELS VARIABLES WORK
# (TWO_KERNELS: a program with two kernels the compiler translates, printing the same each run;
# VARIABLES: one whose compiled kernel uses a module's variables.)
set -u
run_on_cpu=$1 kernel=$2 expected=$3 two_kernels=$4 variables=$5 work=$6
fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
export CPU_DEVICE_COMPILE_TIMES=1
unset CPU_DEVICE_NO_CACHE CPU_DEVICE_CACHE_SIZE CPU_DEVICE_CACHE_DIR

# run NAME OPTIONS... PROGRAM: on the compiler; standard output in NAME.out, error in NAME.err.
run() {
  name=$1
  shift
  "$run_on_cpu" --engine compiler "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  [ $status -eq 0 ] || fail "$name: exit status $status: $(cat "$work/$name.err")"
}
says() { grep -q -- "$2" "$work/$1.err" || fail "$1 does not say '$2': $(cat "$work/$1.err")"; }
never_says() { ! grep -q -- "$2" "$work/$1.err" || fail "$1 says '$2': $(cat "$work/$1.err")"; }
entries() { ls "$1" 2>/dev/null | grep -c '\.kernel$'; }

# Cold, then warm.
cache=$work/cache
run cold --cache-dir "$cache" "$kernel"
cmp -s "$work/cold.out" "$expected" || fail "cold: wrong output"
says cold "_Z10kernelTestPii compiled in"
[ "$(entries "$cache")" -eq 1 ] || fail "cold: the cache holds $(entries "$cache") entries, not 1"
run warm --cache-dir "$cache" "$kernel"
cmp -s "$work/warm.out" "$expected" || fail "warm: wrong output"
says warm "_Z10kernelTestPii loaded from the kernel cache in"
never_says warm "compiled in"

# A damaged entry (cut short, or one byte changed) is compiled again and replaced.
entry=$(ls "$cache"/*.kernel)
size=$(wc -c <"$entry")
head -c $((size / 2)) "$entry" >"$work/half" && mv "$work/half" "$entry"
run cut --cache-dir "$cache" "$kernel"
cmp -s "$work/cut.out" "$expected" || fail "cut: wrong output"
says cut "entry $entry was damaged"
says cut "_Z10kernelTestPii compiled in"
printf 'Z' | dd of="$entry" bs=1 seek=$((size - 100)) conv=notrunc 2>/dev/null
run changed --cache-dir "$cache" "$kernel"
says changed "was damaged"
says changed "compiled in"
run again --cache-dir "$cache" "$kernel"
says again "loaded from the kernel cache"
never_says again "damaged"

# Two runs fill one folder at once; both succeed, and leave whole entries behind.
shared=$work/shared
"$run_on_cpu" --engine compiler --cache-dir "$shared" "$two_kernels" >"$work/first.out" 2>"$work/first.err" &
first=$!
"$run_on_cpu" --engine compiler --cache-dir "$shared" "$two_kernels" >"$work/second.out" 2>"$work/second.err" &
second=$!
wait $first || fail "first of two at once: exit status $?: $(cat "$work/first.err")"
wait $second || fail "second of two at once: exit status $?: $(cat "$work/second.err")"
cmp -s "$work/first.out" "$work/second.out" || fail "two at once: different output"
[ "$(entries "$shared")" -eq 2 ] || fail "two at once: $(entries "$shared") entries, not 2"
[ -z "$(ls -A "$shared" | grep -v '\.kernel$')" ] || fail "two at once left $(ls -A "$shared")"
run after --cache-dir "$shared" "$two_kernels"
cmp -s "$work/after.out" "$work/first.out" || fail "after two at once: different output"
[ "$(grep -c "loaded from the kernel cache" "$work/after.err")" -eq 2 ] ||
  fail "after two at once: not both kernels from the cache: $(cat "$work/after.err")"

# A bound that holds only the larger entry keeps one of the two.
largest=$(wc -c "$shared"/*.kernel | sort -n | tail -2 | head -1 | awk '{print $1}')
bounded=$work/bounded
CPU_DEVICE_CACHE_SIZE=$largest run bounded --cache-dir "$bounded" "$two_kernels"
[ "$(entries "$bounded")" -eq 1 ] || fail "bounded at $largest: $(entries "$bounded") entries"
[ "$(cat "$bounded"/*.kernel | wc -c)" -le "$largest" ] || fail "bounded: over $largest bytes"

# A kernel holding the addresses of its module's variables (which move from run to run) is
# compiled in each run and never kept.
run variables --cache-dir "$work/variables" "$variables"
says variables "compiled in"
run variables_again --cache-dir "$work/variables" "$variables"
says variables_again "compiled in"
never_says variables_again "loaded from the kernel cache"
[ "$(entries "$work/variables")" -eq 0 ] || fail "variables: $(entries "$work/variables") entries"

# --no-cache: nothing kept, even with CPU_DEVICE_CACHE_DIR set.
CPU_DEVICE_CACHE_DIR=$work/unused run none --no-cache "$kernel"
says none "compiled in"
[ ! -e "$work/unused" ] || fail "--no-cache made $work/unused"

# A folder that cannot be made: said once, the run otherwise the same.
: >"$work/file"
run unwritable --cache-dir "$work/file/kernels" "$two_kernels"
cmp -s "$work/unwritable.out" "$work/first.out" || fail "unwritable: different output"
[ "$(grep -c "kernel cache cannot be written" "$work/unwritable.err")" -eq 1 ] ||
  fail "unwritable: not said once: $(cat "$work/unwritable.err")"
[ "$(grep -c "compiled in" "$work/unwritable.err")" -eq 2 ] || fail "unwritable: not compiled"
echo "PASS"
