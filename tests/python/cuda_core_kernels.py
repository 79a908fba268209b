# cuda-python's cuda.core on the CPU device: CUDA C++ compiled to PTX by NVRTC, loaded and
# launched through the driver, each result checked against NumPy (a fused multiply-add may round
# differently from NumPy's product and sum); a kernel's fault reaches the program as cuda.core's
# error. Exits 1 on a mismatch.
import sys

import numpy as np
from cuda.core import Device, LaunchConfig, LegacyPinnedMemoryResource, Program, ProgramOptions
from cuda.core import launch

SOURCE = r"""
extern "C" __global__ void saxpy(float a, const float *x, float *y, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    y[i] = a * x[i] + y[i];
}

template <int Block> __global__ void block_sums(const int *values, int n, int *total) {
  __shared__ int partial[Block];
  int i = blockIdx.x * Block + threadIdx.x;
  partial[threadIdx.x] = i < n ? values[i] : 0;
  __syncthreads();
  for (int stride = Block / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride)
      partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0)
    atomicAdd(total, partial[0]);
}
template __global__ void block_sums<128>(const int *, int, int *);

extern "C" __global__ void write_past(int *out, int n) { out[n + threadIdx.x] = 1; }
"""

failures = []


def check(name, ok, detail=""):
    print(f"{name}: {'ok' if ok else 'MISMATCH'}")
    if not ok:
        failures.append(name)
        print(f"  {detail}")


device = Device()
device.set_current()
stream = device.create_stream()
arch = "".join(str(v) for v in device.compute_capability)
program = Program(SOURCE, code_type="c++", options=ProgramOptions(arch=f"sm_{arch}", std="c++17"))
module = program.compile("ptx", name_expressions=("block_sums<128>",))
pinned = LegacyPinnedMemoryResource()


def host_array(count, dtype):
    buffer = pinned.allocate(count * np.dtype(dtype).itemsize)
    return buffer, np.from_dlpack(buffer).view(dtype)


def to_device(host_buffer):
    buffer = device.allocate(host_buffer.size, stream=stream)
    buffer.copy_from(host_buffer, stream=stream)
    return buffer


n = 10_000
hx, x = host_array(n, np.float32)
hy, y = host_array(n, np.float32)
x[:] = np.linspace(-3, 3, n, dtype=np.float32)
y[:] = 1
expected = np.float32(2.5) * x + y
dx, dy = to_device(hx), to_device(hy)
launch(stream, LaunchConfig(grid=8, block=128), module.get_kernel("saxpy"), np.float32(2.5), dx,
       dy, np.int32(n))
dy.copy_to(hy, stream=stream)
stream.sync()
check("saxpy", np.allclose(y, expected, atol=1e-5), f"got {y[:4]}, expected {expected[:4]}")

hv, values = host_array(n, np.int32)
values[:] = np.arange(n, dtype=np.int32) % 97 - 40
ht, total = host_array(1, np.int32)
total[0] = 0
dv, dt = to_device(hv), to_device(ht)
launch(stream, LaunchConfig(grid=(n + 127) // 128, block=128),
       module.get_kernel("block_sums<128>"), dv, np.int32(n), dt)
dt.copy_to(ht, stream=stream)
stream.sync()
check("block sums", int(total[0]) == int(values.sum()), f"got {total[0]}, expected {values.sum()}")

# Last: a fault leaves the device unusable, as on a GPU.
small = device.allocate(16, stream=stream)
launch(stream, LaunchConfig(grid=1, block=4), module.get_kernel("write_past"), small,
       np.int32(4))
try:
    stream.sync()
    check("fault reported", False, "a write past the allocation went unreported")
except Exception as error:
    check("fault reported", "CUDA_ERROR_ILLEGAL_ADDRESS" in str(error), str(error))

sys.exit(1 if failures else 0)
