#!/bin/sh
# A sample that dies of a signal.
kill -SEGV $$
