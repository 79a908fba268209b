// A program that links with nvJitLink, as Numba-CUDA and cuda.core do: under run-on-cpu the CPU
// device's stand-in links its PTX, and the linked image loads and runs; LTO-IR is refused.
#include <cuda.h>
#include <nvJitLink.h>

#include <string>
#include <vector>

#include "program.h"

namespace {

using checks::expect;
using checks::expect_result;

void expect_link(nvJitLinkResult actual, nvJitLinkResult expected, const char *what) {
  expect(actual == expected, what);
}

std::string error_log(nvJitLinkHandle handle) {
  size_t size = 0;
  expect_link(nvJitLinkGetErrorLogSize(handle, &size), NVJITLINK_SUCCESS, "the error log's size");
  std::string log(size, '\0');
  expect_link(nvJitLinkGetErrorLog(handle, log.data()), NVJITLINK_SUCCESS, "the error log");
  return log;
}

// PTX from memory links; the "cubin" is PTX that cuModuleLoadData takes, and its kernel runs
// (scale_add: out[i] = a * in[i] + i).
void links_ptx(const char *ptx_file, const char *) {
  const std::string ptx = checks::read_file(ptx_file);
  const char *options[] = {"-arch=sm_75"};
  nvJitLinkHandle handle = nullptr;
  expect_link(nvJitLinkCreate(&handle, 1, options), NVJITLINK_SUCCESS, "nvJitLinkCreate");
  size_t size = 0;
  expect_link(nvJitLinkGetLinkedCubinSize(handle, &size), NVJITLINK_ERROR_INTERNAL,
              "the linked image's size before nvJitLinkComplete");
  expect_link(nvJitLinkAddData(handle, NVJITLINK_INPUT_PTX, ptx.data(), ptx.size(), "kernels.ptx"),
              NVJITLINK_SUCCESS, "nvJitLinkAddData of PTX");
  expect_link(nvJitLinkComplete(handle), NVJITLINK_SUCCESS, "nvJitLinkComplete");
  expect_link(nvJitLinkGetLinkedCubinSize(handle, &size), NVJITLINK_SUCCESS,
              "the linked image's size");
  std::vector<char> image(size);
  expect_link(nvJitLinkGetLinkedCubin(handle, image.data()), NVJITLINK_SUCCESS, "the linked image");
  expect(std::string(image.data()) == ptx, "the linked image is the input's PTX");
  expect(error_log(handle) == std::string(1, '\0'), "an empty error log after a link");
  expect_link(nvJitLinkDestroy(&handle), NVJITLINK_SUCCESS, "nvJitLinkDestroy");
  expect(handle == nullptr, "nvJitLinkDestroy clears the handle");
  expect_link(nvJitLinkDestroy(&handle), NVJITLINK_ERROR_NULL_INPUT, "nvJitLinkDestroy twice");

  expect_result(cuInit(0), CUDA_SUCCESS, "cuInit");
  CUdevice device = 0;
  CUcontext context = nullptr;
  expect_result(cuDeviceGet(&device, 0), CUDA_SUCCESS, "cuDeviceGet");
  expect_result(cuDevicePrimaryCtxRetain(&context, device), CUDA_SUCCESS, "primary context");
  expect_result(cuCtxSetCurrent(context), CUDA_SUCCESS, "cuCtxSetCurrent");
  CUmodule module = nullptr;
  expect_result(cuModuleLoadData(&module, image.data()), CUDA_SUCCESS,
                "cuModuleLoadData of the linked image");
  CUfunction scale_add = nullptr;
  expect_result(cuModuleGetFunction(&scale_add, module, "scale_add"), CUDA_SUCCESS,
                "cuModuleGetFunction");
  constexpr int n = 100;
  std::vector<float> in(n), out(n);
  for (int i = 0; i < n; ++i)
    in[i] = static_cast<float>(i);
  CUdeviceptr device_in = 0, device_out = 0;
  expect_result(cuMemAlloc(&device_in, n * sizeof(float)), CUDA_SUCCESS, "cuMemAlloc");
  expect_result(cuMemAlloc(&device_out, n * sizeof(float)), CUDA_SUCCESS, "cuMemAlloc");
  expect_result(cuMemcpyHtoD(device_in, in.data(), n * sizeof(float)), CUDA_SUCCESS, "copy in");
  expect_result(cuMemsetD32(device_out, 0, n), CUDA_SUCCESS, "cuMemsetD32");
  float a = 2;
  int count = n;
  void *params[] = {&device_out, &device_in, &a, &count};
  expect_result(cuLaunchKernel(scale_add, 2, 1, 1, 64, 1, 1, 0, nullptr, params, nullptr),
                CUDA_SUCCESS, "cuLaunchKernel");
  expect_result(cuMemcpyDtoH(out.data(), device_out, n * sizeof(float)), CUDA_SUCCESS, "copy out");
  bool right = true;
  for (int i = 0; i < n; ++i)
    right = right && out[i] == 2 * in[i] + static_cast<float>(i);
  expect(right, "the linked kernel's results");
}

// LTO-IR and host objects are refused, with a line in the error log saying to give PTX; two
// copies of one PTX (each name defined twice) do not link, as with the driver's linker.
void refuses(const char *ptx_file, const char *ltoir_file) {
  nvJitLinkHandle handle = nullptr;
  expect_link(nvJitLinkCreate(&handle, 0, nullptr), NVJITLINK_SUCCESS, "nvJitLinkCreate");
  expect_link(nvJitLinkAddFile(handle, NVJITLINK_INPUT_LTOIR, ltoir_file),
              NVJITLINK_ERROR_INVALID_INPUT, "nvJitLinkAddFile of LTO-IR");
  const char object[] = {0x7f, 'E', 'L', 'F'};
  expect_link(nvJitLinkAddData(handle, NVJITLINK_INPUT_OBJECT, object, sizeof object, "host.o"),
              NVJITLINK_ERROR_INVALID_INPUT, "nvJitLinkAddData of a host object");
  const std::string log = error_log(handle);
  expect(log.find("is LTO-IR, which the CPU device cannot link; give it PTX") !=
                 std::string::npos &&
             log.find("host.o is a host object") != std::string::npos,
         "the error log names the refused inputs");
  expect_link(nvJitLinkAddFile(handle, NVJITLINK_INPUT_PTX, ptx_file), NVJITLINK_SUCCESS,
              "nvJitLinkAddFile of PTX");
  expect_link(nvJitLinkAddFile(handle, NVJITLINK_INPUT_PTX, ptx_file), NVJITLINK_SUCCESS,
              "nvJitLinkAddFile of PTX again");
  expect_link(nvJitLinkComplete(handle), NVJITLINK_ERROR_INVALID_INPUT,
              "nvJitLinkComplete of inputs that define the same names");
  expect(error_log(handle).find("cuLinkComplete failed: CUDA_ERROR_INVALID_PTX") !=
             std::string::npos,
         "the error log names the driver's failure");
  expect_link(nvJitLinkAddFile(handle, NVJITLINK_INPUT_PTX, "/nonexistent.ptx"),
              NVJITLINK_ERROR_INVALID_INPUT, "nvJitLinkAddFile of a missing file");
  expect_link(nvJitLinkComplete(nullptr), NVJITLINK_ERROR_NULL_INPUT, "a null handle");
  expect_link(nvJitLinkDestroy(&handle), NVJITLINK_SUCCESS, "nvJitLinkDestroy");
}

} // namespace

int main(int argc, char **argv) {
  checks::program = "jit_linker";
  if (argc != 4) {
    std::fprintf(stderr, "usage: jit_linker CASE PTX LTOIR\n");
    return 2;
  }
  const std::string which = argv[1];
  if (which == "links_ptx")
    links_ptx(argv[2], argv[3]);
  else if (which == "refuses")
    refuses(argv[2], argv[3]);
  else {
    std::fprintf(stderr, "jit_linker: no case %s\n", argv[1]);
    return 2;
  }
  return checks::failures == 0 ? 0 : 1;
}
