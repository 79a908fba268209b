# An interpreter on the driver API: Python opens libcuda.so.1 by name, as Python libraries do,
# loads the PTX file given as its argument and runs scale_add from it, checking the results.
import ctypes
import sys

cuda = ctypes.CDLL("libcuda.so.1")
failures = []


def check(result, what):
    if result != 0:
        text = ctypes.c_char_p()
        cuda.cuGetErrorName(result, ctypes.byref(text))
        failures.append(f"{what} gave {text.value.decode() if text.value else result}")


check(cuda.cuInit(0), "cuInit")
context = ctypes.c_void_p()
check(cuda.cuDevicePrimaryCtxRetain(ctypes.byref(context), 0), "cuDevicePrimaryCtxRetain")
check(cuda.cuCtxSetCurrent(context), "cuCtxSetCurrent")
module = ctypes.c_void_p()
check(cuda.cuModuleLoad(ctypes.byref(module), sys.argv[1].encode()), "cuModuleLoad")
function = ctypes.c_void_p()
check(cuda.cuModuleGetFunction(ctypes.byref(function), module, b"scale_add"), "cuModuleGetFunction")

n = 100
values = (ctypes.c_float * n)(*[float(i) for i in range(n)])
device_in, device_out = ctypes.c_uint64(), ctypes.c_uint64()
check(cuda.cuMemAlloc_v2(ctypes.byref(device_in), ctypes.c_size_t(4 * n)), "cuMemAlloc")
check(cuda.cuMemAlloc_v2(ctypes.byref(device_out), ctypes.c_size_t(4 * n)), "cuMemAlloc")
check(cuda.cuMemcpyHtoD_v2(device_in, values, ctypes.c_size_t(4 * n)), "cuMemcpyHtoD")
a, count = ctypes.c_float(-3.0), ctypes.c_int(n)
params = (ctypes.c_void_p * 4)(*[ctypes.cast(ctypes.byref(v), ctypes.c_void_p)
                                 for v in (device_out, device_in, a, count)])
check(cuda.cuLaunchKernel(function, 2, 1, 1, 64, 1, 1, 0, None, params, None), "cuLaunchKernel")
result = (ctypes.c_float * n)()
check(cuda.cuMemcpyDtoH_v2(result, device_out, ctypes.c_size_t(4 * n)), "cuMemcpyDtoH")
wrong = [i for i in range(n) if result[i] != -3.0 * i + i]
if wrong:
    failures.append(f"scale_add is wrong at {len(wrong)} elements, first {wrong[0]}")

for failure in failures:
    print(f"ctypes_driver: FAILED: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
