// Drives the CPU device through entry points nvcc-built programs reach only in unusual ways:
// the older configure / set-up-argument / launch sequence, and device images that are broken,
// device-linked ones included.
// It links the CPU device directly, since today's runtime no longer has the older calls.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define main kernelProgramMain
#include "../../src/kernel.cu"
#undef main

// The older launch sequence, declared as programs built by older toolkits called it.
extern "C" cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                         cudaStream_t stream);
extern "C" cudaError_t cudaSetupArgument(const void *arg, size_t size, size_t offset);
extern "C" cudaError_t cudaLaunch(const void *func);
// Registration, as nvcc's start-up code calls it.
extern "C" void **__cudaRegisterFatBinary(void *fatCubin);
extern "C" void __cudaRegisterFatBinaryEnd(void **fatCubinHandle);
extern "C" void __cudaRegisterFunction(void **fatCubinHandle, const char *hostFun, char *deviceFun,
                                       const char *deviceName, int thread_limit, uint3 *tid,
                                       uint3 *bid, dim3 *bDim, dim3 *gDim, int *wSize);
extern "C" void __cudaUnregisterFatBinary(void **fatCubinHandle);

namespace {

int failures = 0;

void expect_status(cudaError_t actual, cudaError_t expected, const char *what) {
  if (actual != expected) {
    std::fprintf(stderr, "runtime_entry_points: FAILED: %s gave %s, expected %s\n", what,
                 cudaGetErrorName(actual), cudaGetErrorName(expected));
    ++failures;
  }
}

void expect(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "runtime_entry_points: FAILED: %s\n", what);
    ++failures;
  }
}

// Launches kernelTest over `count` elements the old way, with `length` at `length_offset`.
std::vector<int> legacy_run(int count, size_t length_offset, cudaError_t expected_setup) {
  std::vector<int> host(count);
  for (int k = 0; k < count; ++k)
    host[k] = k;
  int *device = nullptr;
  expect_status(cudaMalloc(&device, count * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMemcpy(device, host.data(), count * sizeof(int), cudaMemcpyHostToDevice),
                cudaSuccess, "cudaMemcpy to device");
  expect_status(cudaConfigureCall(dim3(2), dim3(4), 0, 0), cudaSuccess, "cudaConfigureCall");
  cudaError_t setup = cudaSetupArgument(&device, sizeof device, 0);
  if (setup == cudaSuccess)
    setup = cudaSetupArgument(&count, sizeof count, length_offset);
  expect_status(setup, expected_setup, "cudaSetupArgument");
  // As the generated stub does: a failed set-up returns before the launch.
  if (setup == cudaSuccess)
    expect_status(cudaLaunch(reinterpret_cast<const void *>(kernelTest)), cudaSuccess,
                  "cudaLaunch");
  expect_status(cudaMemcpy(host.data(), device, count * sizeof(int), cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy to host");
  cudaFree(device);
  return host;
}

void legacy_sequence() {
  std::vector<int> result = legacy_run(8, 8, cudaSuccess);
  for (int k = 0; k < 8; ++k)
    expect(result[k] == k + 10, "the older sequence runs the kernel");
}

void legacy_argument_outside_parameter_space() {
  expect_status(cudaLaunch(reinterpret_cast<const void *>(kernelTest)),
                cudaErrorMissingConfiguration, "cudaLaunch without configuration");
  std::vector<int> result = legacy_run(8, 4096 - 2, cudaErrorInvalidValue);
  for (int k = 0; k < 8; ++k)
    expect(result[k] == k, "a refused argument means no launch");
}

// The toolkit's wrapper around a fat binary container.
struct Wrapper {
  int magic;
  int version;
  const void *data;
  void *unused;
};
constexpr int kWrapperMagic = 0x466243b1;

void hostSideStandIn() {}

// Registers `container` under a stand-in function and returns what launching it gives. With a
// list (version 2, a device-linked image), the list's containers are the objects linked.
cudaError_t launch_image(const void *container, int magic = kWrapperMagic,
                         void *linked_objects = nullptr) {
  static Wrapper wrappers[8];
  static int used = 0;
  Wrapper &wrapper = wrappers[used++ % 8];
  wrapper = {magic, linked_objects ? 2 : 1, container, linked_objects};
  void **handle = __cudaRegisterFatBinary(&wrapper);
  char name[] = "_Z10kernelTestPii";
  __cudaRegisterFunction(handle, reinterpret_cast<const char *>(&hostSideStandIn), name, name, -1,
                         nullptr, nullptr, nullptr, nullptr, nullptr);
  __cudaRegisterFatBinaryEnd(handle);
  int *device = nullptr;
  int length = 0;
  void *arguments[] = {&device, &length};
  cudaError_t status = cudaLaunchKernel(reinterpret_cast<const void *>(&hostSideStandIn), dim3(1),
                                        dim3(1), arguments, 0, nullptr);
  __cudaUnregisterFatBinary(handle);
  return status;
}

std::vector<unsigned long long> read_container(const char *path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<unsigned long long> words((bytes.size() + 7) / 8);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

void broken_images(const char *cubin_only_path) {
  unsigned long long garbage[8] = {0x0123456789abcdefull, 1, 2, 3, 4, 5, 6, 7};
  expect_status(launch_image(garbage, 0x12345678), cudaErrorInvalidKernelImage,
                "a wrapper with a wrong magic");
  expect_status(launch_image(garbage), cudaErrorInvalidKernelImage,
                "a container with a wrong magic");

  std::vector<unsigned long long> cubin_only = read_container(cubin_only_path);
  expect(!cubin_only.empty(), "the machine-code-only image is readable");
  expect_status(launch_image(cubin_only.data()), cudaErrorNoKernelImageForDevice,
                "an image with machine code and no PTX");

  // The first entry claims a payload far past the container's end.
  std::vector<unsigned long long> overrun = cubin_only;
  overrun[3] = 0x7fffffffffffull;
  expect_status(launch_image(overrun.data()), cudaErrorInvalidKernelImage,
                "an entry whose payload runs past its container");
  expect_status(cudaGetLastError(), cudaErrorInvalidKernelImage, "the last error");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "a bad image does not corrupt the device");
}

// Device-linked images whose objects cannot be used: each refused with the runtime's status for
// it, and a list that is fine runs.
void broken_linked_images(const char *cubin_only_path, const char *ptx_path,
                          const char *unresolved_path) {
  std::vector<unsigned long long> cubin_only = read_container(cubin_only_path);
  std::vector<unsigned long long> ptx = read_container(ptx_path);
  std::vector<unsigned long long> unresolved = read_container(unresolved_path);
  expect(!cubin_only.empty() && !ptx.empty() && !unresolved.empty(), "the images are readable");
  const void *alone[] = {ptx.data(), nullptr};
  expect_status(launch_image(cubin_only.data(), kWrapperMagic, alone), cudaSuccess,
                "one object's PTX, the linked machine code aside");
  const void *twice[] = {ptx.data(), ptx.data(), nullptr};
  expect_status(launch_image(cubin_only.data(), kWrapperMagic, twice), cudaErrorInvalidPtx,
                "two objects defining the same kernel");
  const void *undefined[] = {ptx.data(), unresolved.data(), nullptr};
  expect_status(launch_image(cubin_only.data(), kWrapperMagic, undefined), cudaErrorInvalidPtx,
                "an object calling a function nothing defines");
  const void *without_ptx[] = {ptx.data(), cubin_only.data(), nullptr};
  expect_status(launch_image(cubin_only.data(), kWrapperMagic, without_ptx),
                cudaErrorNoKernelImageForDevice, "an object of machine code only");
  unsigned long long garbage[4] = {0x0123456789abcdefull, 1, 2, 0};
  const void *not_containers[] = {garbage, nullptr};
  expect_status(launch_image(cubin_only.data(), kWrapperMagic, not_containers),
                cudaErrorInvalidKernelImage, "an object that is no container");
  const void *empty[] = {nullptr};
  expect_status(launch_image(cubin_only.data(), kWrapperMagic, empty), cudaErrorInvalidKernelImage,
                "an empty list of objects");
  expect_status(cudaGetLastError(), cudaErrorInvalidKernelImage, "the last error");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "bad images do not corrupt the device");
}

// PTX a driver would not load: a version newer than any it knows, a target that does not exist.
void rejected_ptx_images(const char *too_new_version_path, const char *unknown_target_path) {
  std::vector<unsigned long long> too_new = read_container(too_new_version_path);
  std::vector<unsigned long long> unknown_target = read_container(unknown_target_path);
  expect(!too_new.empty() && !unknown_target.empty(), "the PTX images are readable");
  expect_status(launch_image(too_new.data()), cudaErrorUnsupportedPtxVersion,
                "an image of PTX .version 99.0");
  expect_status(launch_image(unknown_target.data()), cudaErrorInvalidPtx,
                "an image of PTX for .target sm_1000");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "rejected PTX does not corrupt the device");
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "legacy_sequence") == 0)
    legacy_sequence();
  else if (argc == 2 && std::strcmp(argv[1], "legacy_argument_outside_parameter_space") == 0)
    legacy_argument_outside_parameter_space();
  else if (argc == 3 && std::strcmp(argv[1], "broken_images") == 0)
    broken_images(argv[2]);
  else if (argc == 5 && std::strcmp(argv[1], "broken_linked_images") == 0)
    broken_linked_images(argv[2], argv[3], argv[4]);
  else if (argc == 4 && std::strcmp(argv[1], "rejected_ptx_images") == 0)
    rejected_ptx_images(argv[2], argv[3]);
  else {
    std::fprintf(stderr, "usage: runtime_entry_points legacy_sequence | "
                         "legacy_argument_outside_parameter_space | broken_images CUBIN_FATBIN | "
                         "broken_linked_images CUBIN_FATBIN PTX_FATBIN UNRESOLVED_FATBIN | "
                         "rejected_ptx_images TOO_NEW_FATBIN UNKNOWN_TARGET_FATBIN\n");
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
