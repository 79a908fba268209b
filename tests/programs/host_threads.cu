// Several host threads using the runtime at once: concurrent first launches (the image loads
// once), copies and launches interleaved across threads, atomics and device malloc from kernels
// launched by different threads, a device variable written from several threads, work ordered as
// the default stream that all threads share orders it, and the last error kept per host thread.
// Exit 0 when every check holds; the case is the first argument.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <cuda_runtime.h>

constexpr int kHostThreads = 4;
constexpr int kRounds = 12;
constexpr int kCount = 4096;
constexpr int kBlockThreads = 128;

__device__ unsigned long long launchesSeen;

// Adds `value` to each element and counts the launch's elements in `total`.
__global__ void addAndCount(int *data, int n, int value, unsigned long long *total) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) {
    data[i] += value;
    atomicAdd(total, 1ull);
  }
  if (i == 0)
    atomicAdd(&launchesSeen, 1ull);
}

// Sets every element to `value`.
__global__ void fill(int *data, int n, int value) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] = value;
}

// Each thread takes a block from the device heap, fills it, sums it into out[i], frees it.
__global__ void heapRoundTrip(int *out, int n, int seed) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n)
    return;
  int *block = static_cast<int *>(malloc(8 * sizeof(int)));
  if (block == nullptr) {
    out[i] = -1;
    return;
  }
  for (int k = 0; k < 8; ++k)
    block[k] = seed + i + k;
  int sum = 0;
  for (int k = 0; k < 8; ++k)
    sum += block[k];
  free(block);
  out[i] = sum;
}

static std::atomic<int> failures{0};

static void fail(const char *format, int a, int b, int c) {
  if (failures.fetch_add(1) < 8) {
    std::fprintf(stderr, "host_threads: ");
    std::fprintf(stderr, format, a, b, c);
    std::fputc('\n', stderr);
  }
}

static bool ok(cudaError_t status, const char *what, int thread) {
  if (status == cudaSuccess)
    return true;
  if (failures.fetch_add(1) < 8)
    std::fprintf(stderr, "host_threads: thread %d: %s: %s\n", thread, what,
                 cudaGetErrorName(status));
  return false;
}

// Runs body(t) on kHostThreads threads that start together.
static void on_threads(const std::function<void(int)> &body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kHostThreads)
        std::this_thread::yield();
      body(t);
    });
  for (std::thread &thread : threads)
    thread.join();
}

static int verdict(const char *name) {
  if (failures.load() != 0) {
    std::fprintf(stderr, "host_threads: %s: %d failures\n", name, failures.load());
    return 1;
  }
  return 0;
}

// Every thread launches from the start (the first launches race to load the image), then copies,
// launches and copies back its own buffer round after round; all count into one total.
static int concurrent_launches() {
  unsigned long long *total = nullptr;
  if (!ok(cudaMalloc(&total, sizeof *total), "cudaMalloc", -1) ||
      !ok(cudaMemset(total, 0, sizeof *total), "cudaMemset", -1))
    return 1;
  on_threads([&](int t) {
    std::vector<int> host(kCount);
    for (int k = 0; k < kCount; ++k)
      host[k] = k * (t + 1);
    int *data = nullptr;
    if (!ok(cudaMalloc(&data, kCount * sizeof(int)), "cudaMalloc", t))
      return;
    if (!ok(cudaMemcpy(data, host.data(), kCount * sizeof(int), cudaMemcpyHostToDevice),
            "cudaMemcpy to device", t))
      return;
    for (int round = 0; round < kRounds; ++round) {
      addAndCount<<<(kCount + kBlockThreads - 1) / kBlockThreads, kBlockThreads>>>(data, kCount,
                                                                                   t + 1, total);
      if (!ok(cudaGetLastError(), "launch", t) || !ok(cudaDeviceSynchronize(), "synchronize", t))
        return;
    }
    std::vector<int> back(kCount);
    if (!ok(cudaMemcpy(back.data(), data, kCount * sizeof(int), cudaMemcpyDeviceToHost),
            "cudaMemcpy to host", t))
      return;
    for (int k = 0; k < kCount; ++k)
      if (back[k] != k * (t + 1) + kRounds * (t + 1))
        fail("thread %d: element %d is %d", t, k, back[k]);
    ok(cudaFree(data), "cudaFree", t);
  });
  unsigned long long counted = 0, launches = 0;
  if (!ok(cudaMemcpy(&counted, total, sizeof counted, cudaMemcpyDeviceToHost), "cudaMemcpy", -1) ||
      !ok(cudaMemcpyFromSymbol(&launches, launchesSeen, sizeof launches), "from symbol", -1))
    return 1;
  const unsigned long long expected = 1ull * kHostThreads * kRounds * kCount;
  if (counted != expected)
    fail("the total is %d, expected %d (%d)", int(counted), int(expected), 0);
  if (launches != 1ull * kHostThreads * kRounds)
    fail("%d launches seen, expected %d (%d)", int(launches), kHostThreads * kRounds, 0);
  cudaFree(total);
  return verdict("concurrent_launches");
}

// Kernels of several threads take from and give back to the one device heap at once.
static int device_heap() {
  on_threads([&](int t) {
    int *out = nullptr;
    if (!ok(cudaMalloc(&out, kCount * sizeof(int)), "cudaMalloc", t))
      return;
    for (int round = 0; round < kRounds / 2; ++round) {
      const int seed = t * 1000 + round;
      heapRoundTrip<<<kCount / kBlockThreads, kBlockThreads>>>(out, kCount, seed);
      if (!ok(cudaDeviceSynchronize(), "heapRoundTrip", t))
        return;
      std::vector<int> back(kCount);
      if (!ok(cudaMemcpy(back.data(), out, kCount * sizeof(int), cudaMemcpyDeviceToHost),
              "cudaMemcpy", t))
        return;
      for (int k = 0; k < kCount; ++k)
        if (back[k] != 8 * (seed + k) + 28)
          fail("thread %d: element %d is %d", t, k, back[k]);
    }
    ok(cudaFree(out), "cudaFree", t);
  });
  return verdict("device_heap");
}

// Threads write and read the device variable and allocate and free while others do the same.
static int symbols_and_memory() {
  on_threads([&](int t) {
    for (int round = 0; round < 50; ++round) {
      unsigned long long value = 1000ull * t + round, seen = 0;
      if (!ok(cudaMemcpyToSymbol(launchesSeen, &value, sizeof value), "to symbol", t) ||
          !ok(cudaMemcpyFromSymbol(&seen, launchesSeen, sizeof seen), "from symbol", t))
        return;
      // Another thread may have written in between, but only a value some thread wrote.
      if (seen % 1000 >= 50 || seen / 1000 >= kHostThreads)
        fail("thread %d: the variable holds %d, which no thread wrote (round %d)", t, int(seen),
             round);
      void *block = nullptr;
      if (!ok(cudaMalloc(&block, 64 + 64 * round), "cudaMalloc", t) ||
          !ok(cudaMemset(block, t, 64), "cudaMemset", t))
        return;
      unsigned char bytes[64];
      if (!ok(cudaMemcpy(bytes, block, sizeof bytes, cudaMemcpyDeviceToHost), "cudaMemcpy", t))
        return;
      for (unsigned char byte : bytes)
        if (byte != t) {
          fail("thread %d: a byte of its block is %d (round %d)", t, byte, round);
          break;
        }
      ok(cudaFree(block), "cudaFree", t);
    }
  });
  return verdict("symbols_and_memory");
}

// All host threads share the legacy default stream, which runs one piece of work after another:
// two threads fill one buffer with their own values while two others copy it back, and every
// copy sees the buffer as one whole fill left it, never half of one and half of another.
static int default_stream_order() {
  constexpr int n = 1 << 16;
  int *data = nullptr;
  if (!ok(cudaMalloc(&data, n * sizeof(int)), "cudaMalloc", -1) ||
      !ok(cudaMemset(data, 0, n * sizeof(int)), "cudaMemset", -1))
    return 1;
  on_threads([&](int t) {
    std::vector<int> back(n);
    for (int round = 0; round < kRounds; ++round) {
      if (t < 2) {
        fill<<<n / 256, 256>>>(data, n, 1 + t);
        if (!ok(cudaDeviceSynchronize(), "fill", t))
          return;
        continue;
      }
      if (!ok(cudaMemcpy(back.data(), data, n * sizeof(int), cudaMemcpyDeviceToHost), "cudaMemcpy",
              t))
        return;
      for (int k = 1; k < n; ++k)
        if (back[k] != back[0]) {
          fail("thread %d: a copy holds %d at 0 but %d further on", t, back[0], back[k]);
          break;
        }
    }
  });
  cudaFree(data);
  return verdict("default_stream_order");
}

// A failure is the failing thread's last error only: the others still see cudaSuccess.
static int last_error_per_thread() {
  std::atomic<int> failed{0};
  on_threads([&](int t) {
    if (t == 0) {
      int *nowhere = reinterpret_cast<int *>(0x10);
      int value = 0;
      if (cudaMemcpy(&value, nowhere, sizeof value, cudaMemcpyDeviceToHost) !=
          cudaErrorInvalidValue)
        fail("thread %d: a copy from %d bytes past null did not fail (%d)", t, 16, 0);
      failed.store(1);
    }
    while (failed.load() == 0)
      std::this_thread::yield();
    const cudaError_t expected = t == 0 ? cudaErrorInvalidValue : cudaSuccess;
    if (cudaPeekAtLastError() != expected || cudaGetLastError() != expected)
      fail("thread %d: last error is %d, expected %d", t, int(cudaPeekAtLastError()),
           int(expected));
    if (cudaGetLastError() != cudaSuccess)
      fail("thread %d: taking the last error did not reset it (%d, %d)", t, 0, 0);
  });
  return verdict("last_error_per_thread");
}

int main(int argc, char **argv) {
  struct Case {
    const char *name;
    int (*run)();
  };
  const Case cases[] = {{"concurrent_launches", concurrent_launches},
                        {"device_heap", device_heap},
                        {"symbols_and_memory", symbols_and_memory},
                        {"default_stream_order", default_stream_order},
                        {"last_error_per_thread", last_error_per_thread}};
  for (const Case &c : cases)
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0)
      return c.run();
  std::fprintf(stderr, "usage: host_threads CASE (concurrent_launches, device_heap, "
                       "symbols_and_memory, default_stream_order or last_error_per_thread)\n");
  return 2;
}
