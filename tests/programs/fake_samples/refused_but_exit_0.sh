#!/bin/sh
# A sample whose kernel the CPU device refused, which prints its verdict and exits 0 anyway:
# run-on-cpu turns that into 70.
echo "fake: PASS"
exit 70
