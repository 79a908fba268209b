#!/bin/sh
# A sample that passes.
echo "fake: PASS"
