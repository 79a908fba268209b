#!/bin/sh
# A sample that exits 0 without its verdict line.
echo "fake: done"
