// A program that needs no CUDA library but opens the driver by name itself and finds its calls
// with dlsym: run-on-cpu lets that dlopen find the CPU device's libcuda.so.1.
#include <dlfcn.h>

#include <cstdio>

int main() {
  void *driver = dlopen("libcuda.so.1", RTLD_NOW);
  if (driver == nullptr) {
    std::fprintf(stderr, "dlopen_driver: FAILED: dlopen: %s\n", dlerror());
    return 1;
  }
  using Init = int (*)(unsigned);
  using DeviceGetCount = int (*)(int *);
  const auto init = reinterpret_cast<Init>(dlsym(driver, "cuInit"));
  const auto device_get_count = reinterpret_cast<DeviceGetCount>(dlsym(driver, "cuDeviceGetCount"));
  if (init == nullptr || device_get_count == nullptr) {
    std::fprintf(stderr, "dlopen_driver: FAILED: cuInit or cuDeviceGetCount is missing\n");
    return 1;
  }
  int count = -1;
  const int init_result = init(0), count_result = device_get_count(&count);
  if (init_result != 0 || count_result != 0) {
    std::fprintf(stderr, "dlopen_driver: FAILED: cuInit gave %d, cuDeviceGetCount %d\n",
                 init_result, count_result);
    return 1;
  }
  std::printf("devices: %d\n", count);
  return 0;
}
