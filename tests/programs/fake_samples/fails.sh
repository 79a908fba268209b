#!/bin/sh
# A sample that finds a mismatch or a failed call.
echo "fake: cudaMalloc failed" >&2
echo "fake: FAIL"
exit 1
