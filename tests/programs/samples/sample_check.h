// What every sample program shares: each CUDA call checked as NVIDIA's samples check them, a
// launch checked for configuration errors and for faults at the next synchronisation, and
// one verdict line on standard output with the exit status a script reads.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <cuda_runtime.h>

// Stops the program with status 1 when `call` does not return cudaSuccess.
#define CUDA_CHECK(call) sample::check((call), #call, __FILE__, __LINE__)

// After a <<<...>>> launch: a refused launch shows at once, a fault in the kernel at the
// synchronisation.
#define CUDA_CHECK_LAUNCH()                                                                        \
  do {                                                                                             \
    CUDA_CHECK(cudaGetLastError());                                                                \
    CUDA_CHECK(cudaDeviceSynchronize());                                                           \
  } while (0)

namespace sample {

inline const char *program_name = "sample";

inline void check(cudaError_t status, const char *call, const char *file, int line) {
  if (status == cudaSuccess)
    return;
  std::fprintf(stderr, "%s: %s:%d: %s: %s (%s)\n", program_name, file, line, call,
               cudaGetErrorString(status), cudaGetErrorName(status));
  std::printf("%s: FAIL\n", program_name);
  std::exit(1);
}

// Counts mismatches of one case and reports the first few on standard error.
class Mismatches {
public:
  explicit Mismatches(const char *what) : what_(what) {}
  template <typename... Args> void report(const char *format, Args... args) {
    if (count_++ < 8) {
      std::fprintf(stderr, "%s: %s: ", program_name, what_);
      std::fprintf(stderr, format, args...);
      std::fputc('\n', stderr);
    }
  }
  int count() const { return count_; }

private:
  const char *what_;
  int count_ = 0;
};

// Prints the verdict and gives the exit status: 0 when nothing mismatched, 1 otherwise.
inline int verdict(int mismatches) {
  if (mismatches == 0) {
    std::printf("%s: PASS\n", program_name);
    return 0;
  }
  std::printf("%s: FAIL (%d mismatches)\n", program_name, mismatches);
  return 1;
}

// A device buffer freed when it goes out of scope; copies checked.
template <typename T> class DeviceBuffer {
public:
  explicit DeviceBuffer(size_t count) : count_(count) {
    CUDA_CHECK(cudaMalloc(&data_, count * sizeof(T) + (count == 0)));
  }
  DeviceBuffer(const DeviceBuffer &) = delete;
  DeviceBuffer &operator=(const DeviceBuffer &) = delete;
  ~DeviceBuffer() { CUDA_CHECK(cudaFree(data_)); }
  T *get() const { return data_; }
  size_t size() const { return count_; }
  template <typename Vector> void upload(const Vector &host) {
    CUDA_CHECK(cudaMemcpy(data_, host.data(), count_ * sizeof(T), cudaMemcpyHostToDevice));
  }
  template <typename Vector> void download(Vector &host) const {
    host.resize(count_);
    CUDA_CHECK(cudaMemcpy(host.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost));
  }

private:
  T *data_ = nullptr;
  size_t count_;
};

} // namespace sample
