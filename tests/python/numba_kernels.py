# Numba-CUDA kernels run on the CPU device, each checked against NumPy; exits 1 on a mismatch.
import sys
import warnings

import numpy as np
from numba import cuda, float32
from numba.core.errors import NumbaPerformanceWarning

# Small grids and host arrays are what these checks want; Numba's advice on them is noise here.
warnings.simplefilter("ignore", NumbaPerformanceWarning)

failures = []


def check(name, got, expected):
    ok = np.allclose(got, expected, rtol=1e-5, atol=1e-5)
    print(f"{name}: {'ok' if ok else 'MISMATCH'}")
    if not ok:
        failures.append(name)
        print(f"  got      {got[:8]}\n  expected {expected[:8]}")


@cuda.jit
def vector_add(a, b, out):
    i = cuda.grid(1)
    if i < out.size:
        out[i] = a[i] + b[i]


BLOCK = 128


@cuda.jit
def block_sum(values, sums):
    partial = cuda.shared.array(BLOCK, float32)
    tid = cuda.threadIdx.x
    i = cuda.grid(1)
    partial[tid] = values[i] if i < values.size else 0
    cuda.syncthreads()
    stride = BLOCK // 2
    while stride > 0:
        if tid < stride:
            partial[tid] += partial[tid + stride]
        cuda.syncthreads()
        stride //= 2
    if tid == 0:
        sums[cuda.blockIdx.x] = partial[0]


@cuda.jit(device=True)
def clamped_square(x, limit):
    y = x * x
    return limit if y > limit else y


@cuda.jit
def squares(values, limit, out):
    i = cuda.grid(1)
    if i < out.size:
        out[i] = clamped_square(values[i], limit)


@cuda.jit
def histogram(values, bins):
    i = cuda.grid(1)
    if i < values.size:
        cuda.atomic.add(bins, values[i] % bins.size, 1)


@cuda.jit
def warp_sum(values, sums):
    i = cuda.grid(1)
    v = values[i]
    offset = 16
    while offset > 0:
        v += cuda.shfl_down_sync(0xFFFFFFFF, v, offset)
        offset //= 2
    if cuda.laneid == 0:
        sums[i // 32] = v


rng = np.random.default_rng(12)

n = 10_000
a = rng.random(n, dtype=np.float32)
b = rng.random(n, dtype=np.float32)
out = np.zeros(n, dtype=np.float32)
vector_add[(n + 255) // 256, 256](a, b, out)
check("vector add", out, a + b)

blocks = (n + BLOCK - 1) // BLOCK
sums = np.zeros(blocks, dtype=np.float32)
block_sum[blocks, BLOCK](a, sums)
padded = np.zeros(blocks * BLOCK, dtype=np.float32)
padded[:n] = a
check("shared-memory block sum", sums, padded.reshape(blocks, BLOCK).sum(axis=1))

out = np.zeros(n, dtype=np.float32)
squares[(n + 255) // 256, 256](a * 2, np.float32(1.5), out)
check("device function", out, np.minimum((a * 2) ** 2, np.float32(1.5)))

keys = rng.integers(0, 1000, n, dtype=np.int32)
bins = np.zeros(17, dtype=np.int32)
histogram[(n + 255) // 256, 256](keys, bins)
check("atomic histogram", bins, np.bincount(keys % 17, minlength=17))

ints = rng.integers(-100, 100, 32 * 64, dtype=np.int32)
warp_sums = np.zeros(64, dtype=np.int32)
warp_sum[8, 256](ints, warp_sums)
check("warp shuffle sum", warp_sums, ints.reshape(64, 32).sum(axis=1))

sys.exit(1 if failures else 0)
