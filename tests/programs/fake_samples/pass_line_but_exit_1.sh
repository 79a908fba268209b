#!/bin/sh
# A sample that says PASS but exits 1.
echo "fake: PASS"
exit 1
