#!/bin/sh
# A sample stopped by the dynamic loader for a runtime call not exported.
echo "fake: symbol lookup error: fake: undefined symbol: cudaMemcpyToSymbol, version libcudart.so.13" >&2
exit 127
