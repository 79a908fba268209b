#!/bin/sh
# A sample that exits with a status no sample uses.
echo "fake: FAIL"
exit 3
