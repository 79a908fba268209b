# CuPy arrays on the CPU device, each result checked against NumPy; exits 1 on a mismatch.
import ctypes
import os
import sys

import numpy as np

# CuPy finds NVRTC by its soname; the wheel's copy is loaded first, so that it is the one found.
import nvidia.cuda_nvrtc

nvrtc_dir = os.path.join(list(nvidia.cuda_nvrtc.__path__)[0], "lib")
ctypes.CDLL(os.path.join(nvrtc_dir, "libnvrtc.so.12"), mode=ctypes.RTLD_GLOBAL)

import cupy as cp  # noqa: E402

failures = []


def check(name, got, expected, rtol=1e-5):
    ok = np.allclose(got, expected, rtol=rtol, atol=1e-5)
    print(f"{name}: {'ok' if ok else 'MISMATCH'}")
    if not ok:
        failures.append(name)
        print(f"  got      {np.asarray(got).ravel()[:8]}\n  expected {np.asarray(expected).ravel()[:8]}")


host = np.random.RandomState(7).rand(5000).astype(np.float32)
x = cp.asarray(host)
check("elementwise", (cp.sin(x) * 2 + cp.sqrt(x)).get(), np.sin(host) * 2 + np.sqrt(host))
check("sum", float(x.sum()), float(host.sum()), rtol=1e-4)
check("max", float(x.max()), float(host.max()))
check("mean over rows", x.reshape(50, 100).mean(axis=1).get(), host.reshape(50, 100).mean(axis=1))

fma = cp.ElementwiseKernel("float32 a, float32 b", "float32 c", "c = a * b + 1", "fma_plus_one")
check("ElementwiseKernel", fma(x, x).get(), host * host + 1)

squares = cp.ReductionKernel("float32 a", "float32 s", "a * a", "a + b", "s = a", "0",
                             "sum_of_squares")
check("ReductionKernel", float(squares(x)), float((host * host).sum()), rtol=1e-4)

reverse = cp.RawKernel(r'''
extern "C" __global__ void reverse_blocks(float *a, int n) {
  __shared__ float tile[128];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  tile[threadIdx.x] = i < n ? a[i] : 0;
  __syncthreads();
  if (i < n) a[i] = tile[blockDim.x - 1 - threadIdx.x];
}''', "reverse_blocks")
blocks = cp.arange(512, dtype=cp.float32)
reverse((4,), (128,), (blocks, cp.int32(512)))
check("RawKernel with shared memory", blocks.get(),
      np.arange(512, dtype=np.float32).reshape(4, 128)[:, ::-1].ravel())

check("sort", cp.sort(x).get(), np.sort(host))
counts = cp.ones(3000, dtype=cp.int32)
check("cumsum", cp.cumsum(counts).get(), np.cumsum(np.ones(3000, dtype=np.int32)))
check("argmax", int(cp.argmax(x)), int(np.argmax(host)))

if failures:
    print("FAILED: " + ", ".join(failures))
    sys.exit(1)
print("cupy: ok")
