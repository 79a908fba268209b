// Dynamic parallelism (built with -rdc=true and the device runtime) as programs use it: a
// quicksort whose kernels launch themselves into streams of their own, an escape-time fractal
// whose blocks subdivide their squares with child grids, a chain of tail launches, and the
// errors a device-side launch gives. Exit 0 when the CPU device behaves; the case is named by
// the first argument.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <cuda_runtime.h>

static int failures = 0;

static void expect(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "dynamic_parallelism: %s\n", what);
    ++failures;
  }
}

static void expect_status(cudaError_t status, cudaError_t expected, const char *what) {
  if (status != expected) {
    std::fprintf(stderr, "dynamic_parallelism: %s gave %s, expected %s\n", what,
                 cudaGetErrorName(status), cudaGetErrorName(expected));
    ++failures;
  }
}

// The first error a device-side launch gave, anywhere.
__device__ int firstLaunchError;

__device__ void noteLaunch() {
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess)
    atomicCAS(&firstLaunchError, 0, static_cast<int>(status));
}

static int launch_error() {
  int error = -1;
  cudaMemcpyFromSymbol(&error, firstLaunchError, sizeof error);
  return error;
}

// --- quicksort: one thread partitions, each side sorted by a grid of its own ---

constexpr int kSortDepth = 16, kSelectionBelow = 32;

__device__ void selectionSort(unsigned *data, int left, int right) {
  for (int i = left; i <= right; ++i) {
    int least = i;
    for (int j = i + 1; j <= right; ++j)
      if (data[j] < data[least])
        least = j;
    const unsigned kept = data[i];
    data[i] = data[least];
    data[least] = kept;
  }
}

__global__ void quicksort(unsigned *data, int left, int right, int depth) {
  if (depth >= kSortDepth || right - left < kSelectionBelow) {
    selectionSort(data, left, right);
    return;
  }
  const unsigned pivot = data[left + (right - left) / 2];
  int l = left, r = right;
  while (l <= r) {
    while (data[l] < pivot)
      ++l;
    while (data[r] > pivot)
      --r;
    if (l <= r) {
      const unsigned kept = data[l];
      data[l++] = data[r];
      data[r--] = kept;
    }
  }
  // Each side in a stream of its own, so that the two may run at once.
  if (left < r) {
    cudaStream_t stream;
    cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
    quicksort<<<1, 1, 0, stream>>>(data, left, r, depth + 1);
    noteLaunch();
    cudaStreamDestroy(stream);
  }
  if (l < right) {
    cudaStream_t stream;
    cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
    quicksort<<<1, 1, 0, stream>>>(data, l, right, depth + 1);
    noteLaunch();
    cudaStreamDestroy(stream);
  }
}

static int sort() {
  const int count = 5000;
  std::vector<unsigned> host(count);
  unsigned seed = 12345;
  for (unsigned &value : host) {
    seed = seed * 1103515245u + 12345u;
    value = (seed >> 8) % 100000;
  }
  unsigned *data = nullptr;
  cudaMalloc(&data, count * sizeof(unsigned));
  cudaMemcpy(data, host.data(), count * sizeof(unsigned), cudaMemcpyHostToDevice);
  quicksort<<<1, 1>>>(data, 0, count - 1, 0);
  expect_status(cudaGetLastError(), cudaSuccess, "the host's launch of quicksort");
  // The host's next call in the stream sees every grid the launch made.
  std::vector<unsigned> sorted(count);
  expect_status(cudaMemcpy(sorted.data(), data, count * sizeof(unsigned), cudaMemcpyDeviceToHost),
                cudaSuccess, "copying the sorted data back");
  std::sort(host.begin(), host.end());
  expect(sorted == host, "the data is not sorted");
  expect(launch_error() == 0, "a launch from the device failed");
  cudaFree(data);
  if (failures == 0)
    std::printf("dynamic_parallelism: sorted %d values\n", count);
  return failures == 0 ? 0 : 1;
}

// --- an escape-time fractal, subdivided: a square whose border has one dwell is filled with
// it, any other is split into a grid of squares of its own ---

constexpr int kImage = 256, kMaxDwell = 256, kSplit = 4, kSmallest = 16, kFractalDepth = 4;
constexpr int kMixed = -1;

// In fixed point (24 fraction bits), so that host and device agree to the bit.
__host__ __device__ int dwell(int x, int y) {
  const long long one = 1 << 24;
  const long long cr = -2 * one + x * (5 * one / 2) / kImage;
  const long long ci = -5 * one / 4 + y * (5 * one / 2) / kImage;
  long long zr = 0, zi = 0;
  int n = 0;
  while (n < kMaxDwell) {
    const long long rr = zr * zr / one, ii = zi * zi / one;
    if (rr + ii >= 4 * one)
      break;
    zi = 2 * zr * zi / one + ci;
    zr = rr - ii + cr;
    ++n;
  }
  return n;
}

// The dwell common to a square's border, or kMixed.
__host__ __device__ int combine(int a, int b) { return a == b ? a : kMixed; }

__global__ void fractal(int *image, int x0, int y0, int size, int depth) {
  // Each block takes one square of its parent's.
  const int square = size / gridDim.x;
  const int x = x0 + blockIdx.x * square, y = y0 + blockIdx.y * square;
  __shared__ int border;
  const int t = threadIdx.y * blockDim.x + threadIdx.x, threads = blockDim.x * blockDim.y;
  if (t == 0)
    border = dwell(x, y);
  __syncthreads();
  for (int k = t; k < 4 * square; k += threads) {
    const int side = k / square, along = k % square;
    const int px = side == 0 ? x + along : side == 1 ? x + square - 1 : side == 2 ? x : x + along;
    const int py = side == 0 ? y : side == 1 ? y + along : side == 2 ? y + along : y + square - 1;
    const int d = dwell(px, py);
    if (d != border)
      atomicExch(&border, kMixed);
  }
  __syncthreads();
  if (border != kMixed) {
    for (int k = t; k < square * square; k += threads)
      image[(y + k / square) * kImage + x + k % square] = border;
  } else if (square > kSmallest && depth + 1 < kFractalDepth) {
    if (t == 0) {
      fractal<<<dim3(kSplit, kSplit), dim3(8, 8)>>>(image, x, y, square, depth + 1);
      noteLaunch();
    }
  } else {
    for (int k = t; k < square * square; k += threads) {
      const int px = x + k % square, py = y + k / square;
      image[py * kImage + px] = dwell(px, py);
    }
  }
}

// The same subdivision on the host.
static void fractal_on_host(std::vector<int> &image, int x, int y, int square, int depth) {
  int border = dwell(x, y);
  for (int k = 0; k < 4 * square; ++k) {
    const int side = k / square, along = k % square;
    const int px = side == 0 ? x + along : side == 1 ? x + square - 1 : side == 2 ? x : x + along;
    const int py = side == 0 ? y : side == 1 ? y + along : side == 2 ? y + along : y + square - 1;
    border = combine(border, dwell(px, py));
  }
  if (border != kMixed) {
    for (int k = 0; k < square * square; ++k)
      image[(y + k / square) * kImage + x + k % square] = border;
  } else if (square > kSmallest && depth + 1 < kFractalDepth) {
    for (int by = 0; by < kSplit; ++by)
      for (int bx = 0; bx < kSplit; ++bx)
        fractal_on_host(image, x + bx * (square / kSplit), y + by * (square / kSplit),
                        square / kSplit, depth + 1);
  } else {
    for (int k = 0; k < square * square; ++k)
      image[(y + k / square) * kImage + x + k % square] = dwell(x + k % square, y + k / square);
  }
}

static int subdivide() {
  int *image = nullptr;
  cudaMalloc(&image, kImage * kImage * sizeof(int));
  cudaMemset(image, 0xff, kImage * kImage * sizeof(int));
  fractal<<<dim3(kSplit, kSplit), dim3(8, 8)>>>(image, 0, 0, kImage, 0);
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "the fractal's launch");
  std::vector<int> device(kImage * kImage), host(kImage * kImage, -2);
  cudaMemcpy(device.data(), image, device.size() * sizeof(int), cudaMemcpyDeviceToHost);
  for (int by = 0; by < kSplit; ++by)
    for (int bx = 0; bx < kSplit; ++bx)
      fractal_on_host(host, bx * (kImage / kSplit), by * (kImage / kSplit), kImage / kSplit, 0);
  int differ = 0, interior = 0;
  for (int k = 0; k < kImage * kImage; ++k) {
    differ += device[k] != host[k];
    interior += host[k] == kMaxDwell;
  }
  expect(differ == 0, "the device's image differs from the host's");
  expect(interior > 0 && interior < kImage * kImage, "the image has no shape");
  expect(launch_error() == 0, "a launch from the device failed");
  cudaFree(image);
  if (failures == 0)
    std::printf("dynamic_parallelism: %d pixels, %d inside\n", kImage * kImage, interior);
  return failures == 0 ? 0 : 1;
}

#ifndef CUDA_FORCE_CDP1_IF_SUPPORTED // the legacy model has no tail launches
// --- tail launches: each step's tail launch runs after the step and the child it launched ---

constexpr int kSteps = 6;

__device__ void append(int *trace, int value) { trace[1 + atomicAdd(&trace[0], 1)] = value; }

__global__ void note(int *trace, int value) { append(trace, value); }

__global__ void step(int *trace, int n) {
  // Launched first, run last.
  if (n + 1 < kSteps) {
    step<<<1, 1, 0, cudaStreamTailLaunch>>>(trace, n + 1);
    noteLaunch();
  }
  append(trace, n);
  note<<<1, 1>>>(trace, 100 + n);
  noteLaunch();
  note<<<1, 1, 0, cudaStreamFireAndForget>>>(trace, 200 + n);
  noteLaunch();
}

static int tail_chain() {
  int *trace = nullptr;
  cudaMalloc(&trace, 64 * sizeof(int));
  cudaMemset(trace, 0, 64 * sizeof(int));
  step<<<1, 1>>>(trace, 0);
  int host[64] = {};
  cudaMemcpy(host, trace, sizeof host, cudaMemcpyDeviceToHost);
  expect_status(cudaGetLastError(), cudaSuccess, "the chain");
  expect(host[0] == 3 * kSteps, "not every grid of the chain ran");
  for (int n = 0; n < kSteps && host[0] == 3 * kSteps; ++n) {
    // The step, then its two children in either order, then the next step.
    const int *at = host + 1 + 3 * n;
    expect(at[0] == n, "a step ran out of order");
    expect(std::min(at[1], at[2]) == 100 + n && std::max(at[1], at[2]) == 200 + n,
           "a step's children did not run before its tail launch");
  }
  expect(launch_error() == 0, "a launch from the device failed");
  cudaFree(trace);
  if (failures == 0)
    std::printf("dynamic_parallelism: %d steps\n", kSteps);
  return failures == 0 ? 0 : 1;
}
#endif

// --- streams, events and the device's queries ---

__global__ void mark(int *marks, int k) { marks[k] = k + 1; }

__global__ void streamsAndQueries(int *marks, int *results) {
  cudaStream_t stream, blocking;
  results[0] = cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking);
  results[1] = cudaStreamCreateWithFlags(&blocking, cudaStreamDefault) == cudaErrorInvalidValue;
  cudaEvent_t event;
  results[2] = cudaEventCreateWithFlags(&event, cudaEventDisableTiming);
  mark<<<1, 1, 0, stream>>>(marks, 0);
  results[3] = cudaEventRecord(event, stream);
  results[4] = cudaStreamWaitEvent(0, event, 0);
  mark<<<1, 1>>>(marks, 1);
  results[5] = cudaEventDestroy(event);
  results[6] = cudaStreamDestroy(stream);
  results[7] = cudaStreamDestroy(stream); // twice
  results[8] = cudaGetLastError();        // the last failure, then none
  results[9] = cudaGetLastError();
  int value = 0;
  results[10] = cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 0);
  results[11] = value;
  size_t limit = 0;
  results[12] = cudaDeviceGetLimit(&limit, cudaLimitDevRuntimePendingLaunchCount);
  results[13] = static_cast<int>(limit);
  int device = -1;
  results[14] = cudaGetDevice(&device);
  results[15] = device;
  results[16] = cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 64);
  results[17] = cudaOccupancyMaxActiveBlocksPerMultiprocessor(&value, mark, 64, 0);
  results[18] = value;
  results[19] = cudaOccupancyMaxActiveBlocksPerMultiprocessor(&value, mark, 2048, 0);
  results[20] = value;
  cudaFuncCache cache = cudaFuncCachePreferNone;
  results[21] = cudaDeviceGetCacheConfig(&cache);
  results[22] = cache;
}

static int streams() {
  int *marks = nullptr, *results = nullptr;
  cudaMalloc(&marks, 2 * sizeof(int));
  cudaMalloc(&results, 23 * sizeof(int));
  expect_status(cudaDeviceSetCacheConfig(cudaFuncCachePreferL1), cudaSuccess,
                "cudaDeviceSetCacheConfig");
  cudaMemset(marks, 0, 2 * sizeof(int));
  expect_status(cudaDeviceSetLimit(cudaLimitDevRuntimePendingLaunchCount, 100), cudaSuccess,
                "cudaDeviceSetLimit");
  streamsAndQueries<<<1, 1>>>(marks, results);
  int host[23] = {}, done[2] = {}, resident = -1;
  expect_status(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&resident, mark, 64, 0), cudaSuccess,
                "the host's cudaOccupancyMaxActiveBlocksPerMultiprocessor");
  expect_status(cudaMemcpy(host, results, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess,
                "copying the results back");
  cudaMemcpy(done, marks, sizeof done, cudaMemcpyDeviceToHost);
  struct Row {
    const char *what;
    int expected;
  };
  const Row rows[23] = {
      {"cudaStreamCreateWithFlags", cudaSuccess},
      {"a stream that is not non-blocking refused", 1},
      {"cudaEventCreateWithFlags", cudaSuccess},
      {"cudaEventRecord", cudaSuccess},
      {"cudaStreamWaitEvent", cudaSuccess},
      {"cudaEventDestroy", cudaSuccess},
      {"cudaStreamDestroy", cudaSuccess},
      {"cudaStreamDestroy of a destroyed stream", cudaErrorInvalidResourceHandle},
      {"cudaGetLastError after it", cudaErrorInvalidResourceHandle},
      {"cudaGetLastError again", cudaSuccess},
      {"cudaDeviceGetAttribute", cudaSuccess},
      {"the warp size", 32},
      {"cudaDeviceGetLimit", cudaSuccess},
      {"the pending launch count the host set", 100},
      {"cudaGetDevice", cudaSuccess},
      {"the device", 0},
      {"cudaDeviceGetAttribute of device 64", cudaErrorInvalidDevice},
      {"cudaOccupancyMaxActiveBlocksPerMultiprocessor", cudaSuccess},
      {"the blocks of 64 threads resident, as the host has them", resident},
      {"cudaOccupancyMaxActiveBlocksPerMultiprocessor of too big a block", cudaSuccess},
      {"the blocks of 2,048 threads resident", 0},
      {"cudaDeviceGetCacheConfig", cudaSuccess},
      {"the cache preference the host set", cudaFuncCachePreferL1},
  };
  for (int k = 0; k < 23; ++k)
    if (host[k] != rows[k].expected) {
      std::fprintf(stderr, "dynamic_parallelism: %s: %d, expected %d\n", rows[k].what, host[k],
                   rows[k].expected);
      ++failures;
    }
  expect(done[0] == 1 && done[1] == 2, "the launches into the streams did not run");
  if (failures == 0)
    std::printf("dynamic_parallelism: streams, events and queries\n");
  return failures == 0 ? 0 : 1;
}

// --- a launch made with the calls themselves, as PTX written by hand makes it ---

__global__ void launchByHand(int *marks, int *statuses) {
  void *buffer = cudaGetParameterBuffer(8, 16);
  statuses[0] = buffer != nullptr;
  if (buffer == nullptr)
    return;
  int *const pointer = marks;
  const int k = 2;
  memcpy(buffer, &pointer, 8);
  memcpy(static_cast<char *>(buffer) + 8, &k, 4);
  statuses[1] = cudaLaunchDevice(reinterpret_cast<void *>(mark), buffer, dim3(1), dim3(1), 0, 0);
  // A buffer is launched once; an address that is no buffer is refused.
  statuses[2] = cudaLaunchDeviceV2(buffer, 0);
  statuses[3] = cudaLaunchDeviceV2(marks, 0);
  statuses[4] = cudaGetParameterBuffer(3, 16) == nullptr; // not a power of two
  // A buffer for something that is no kernel.
  statuses[5] = cudaGetParameterBufferV2(marks, dim3(1), dim3(1), 0) == nullptr;
  statuses[6] = cudaGetLastError();
}

static int by_hand() {
  int *marks = nullptr, *statuses = nullptr;
  cudaMalloc(&marks, 3 * sizeof(int));
  cudaMalloc(&statuses, 7 * sizeof(int));
  cudaMemset(marks, 0, 3 * sizeof(int));
  launchByHand<<<1, 1>>>(marks, statuses);
  int got[7] = {}, done[3] = {};
  expect_status(cudaMemcpy(got, statuses, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess,
                "copying the statuses back");
  cudaMemcpy(done, marks, sizeof done, cudaMemcpyDeviceToHost);
  expect(got[0] == 1, "cudaGetParameterBuffer gave no buffer");
  expect_status(static_cast<cudaError_t>(got[1]), cudaSuccess, "cudaLaunchDevice");
  expect_status(static_cast<cudaError_t>(got[2]), cudaErrorInvalidValue,
                "cudaLaunchDeviceV2 of a launched buffer");
  expect_status(static_cast<cudaError_t>(got[3]), cudaErrorInvalidValue,
                "cudaLaunchDeviceV2 of no buffer");
  expect(got[4] == 1, "an alignment of 3 gave a buffer");
  expect(got[5] == 1, "a buffer for no kernel");
  expect_status(static_cast<cudaError_t>(got[6]), cudaErrorInvalidDeviceFunction,
                "cudaGetParameterBufferV2 of no kernel");
  expect(done[0] == 0 && done[1] == 0 && done[2] == 3, "the kernel launched by hand did not run");
  if (failures == 0)
    std::printf("dynamic_parallelism: launched by hand\n");
  return failures == 0 ? 0 : 1;
}

// --- copies and sets of device memory, in stream order with the launches ---

__global__ void doubleEach(int *data, int count) {
  for (int k = threadIdx.x; k < count; k += blockDim.x)
    data[k] *= 2;
}

__global__ void copiesInOrder(int *data, int *copy, int count, int *statuses) {
  statuses[0] = cudaMemsetAsync(data, 1, count * sizeof(int)); // 0x01010101 each
  doubleEach<<<1, 32>>>(data, count);
  statuses[1] = cudaMemcpyAsync(copy, data, count * sizeof(int), cudaMemcpyDeviceToDevice);
  statuses[2] = cudaMemcpyAsync(copy, data, 4, cudaMemcpyHostToDevice);
  statuses[3] = cudaMemsetAsync(nullptr, 0, 4);
  statuses[4] = cudaMemcpyAsync(copy, data, 0, cudaMemcpyDefault); // nothing to do
}

static int copies() {
  const int count = 100;
  int *data = nullptr, *copy = nullptr, *statuses = nullptr;
  cudaMalloc(&data, count * sizeof(int));
  cudaMalloc(&copy, count * sizeof(int));
  cudaMalloc(&statuses, 5 * sizeof(int));
  copiesInOrder<<<1, 1>>>(data, copy, count, statuses);
  int got[5] = {};
  std::vector<int> host(count);
  expect_status(cudaMemcpy(got, statuses, sizeof got, cudaMemcpyDeviceToHost), cudaSuccess,
                "the copies' launch");
  cudaMemcpy(host.data(), copy, count * sizeof(int), cudaMemcpyDeviceToHost);
  const cudaError_t expected[5] = {cudaSuccess, cudaSuccess, cudaErrorInvalidMemcpyDirection,
                                   cudaErrorInvalidValue, cudaSuccess};
  for (int k = 0; k < 5; ++k)
    expect_status(static_cast<cudaError_t>(got[k]), expected[k], "a copy or set on the device");
  expect(std::all_of(host.begin(), host.end(), [](int v) { return v == 0x02020202; }),
         "the set, the kernel and the copy did not run in order");
  if (failures == 0)
    std::printf("dynamic_parallelism: copies in order\n");
  return failures == 0 ? 0 : 1;
}

// A copy past the end of an allocation is the fault of the grid that asked for it.
__global__ void copyPastTheEnd(int *to, const int *from) {
  if (threadIdx.x == 1)
    cudaMemcpyAsync(to, from, 65 * sizeof(int), cudaMemcpyDeviceToDevice);
}

static int copy_fault() {
  int *from = nullptr, *to = nullptr;
  cudaMalloc(&from, 64 * sizeof(int));
  cudaMalloc(&to, 128 * sizeof(int));
  copyPastTheEnd<<<1, 2>>>(to, from);
  expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress, "the launch whose copy faults");
  return failures == 0 ? 0 : 1;
}

// --- errors of launches from the device ---

__global__ void child(int *marks, int k) {
  if (threadIdx.x == 0 && blockIdx.x == 0)
    marks[k] = 1;
}

struct BadLaunch {
  unsigned grid[3], block[3], shared;
  cudaError_t expected;
};

__constant__ BadLaunch badLaunches[5];

__global__ void launchEach(int *marks, int *statuses, int count) {
  for (int k = 0; k < count; ++k) {
    const BadLaunch &bad = badLaunches[k];
    child<<<dim3(bad.grid[0], bad.grid[1], bad.grid[2]),
            dim3(bad.block[0], bad.block[1], bad.block[2]), bad.shared>>>(marks, k);
    statuses[k] = cudaGetLastError();
  }
}

static int bad_configuration() {
  const BadLaunch cases[5] = {
      {{1, 1, 1}, {2048, 1, 1}, 0, cudaErrorInvalidConfiguration}, // too many threads
      {{0, 1, 1}, {32, 1, 1}, 0, cudaErrorInvalidConfiguration},   // no blocks
      {{1, 1, 1}, {1, 1, 65}, 0, cudaErrorInvalidConfiguration},   // block z past 64
      {{1, 1, 1}, {32, 1, 1}, 1 << 20, cudaErrorInvalidValue}, // more shared memory than allowed
      {{2, 1, 1}, {32, 1, 1}, 1024, cudaSuccess},              // and one that runs
  };
  cudaMemcpyToSymbol(badLaunches, cases, sizeof cases);
  int *marks = nullptr, *statuses = nullptr;
  cudaMalloc(&marks, 5 * sizeof(int));
  cudaMalloc(&statuses, 5 * sizeof(int));
  cudaMemset(marks, 0, 5 * sizeof(int));
  launchEach<<<1, 1>>>(marks, statuses, 5);
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "the parent of the bad launches");
  int got[5] = {}, ran[5] = {};
  cudaMemcpy(got, statuses, sizeof got, cudaMemcpyDeviceToHost);
  cudaMemcpy(ran, marks, sizeof ran, cudaMemcpyDeviceToHost);
  for (int k = 0; k < 5; ++k) {
    expect_status(static_cast<cudaError_t>(got[k]), cases[k].expected, "a launch from the device");
    expect(ran[k] == (cases[k].expected == cudaSuccess), "a child ran, or did not, wrongly");
  }
  if (failures == 0)
    std::printf("dynamic_parallelism: bad configurations refused\n");
  return failures == 0 ? 0 : 1;
}

// A parent launching more children than may be pending at once: they wait for the parent's
// end, so the launches past the limit fail.
__global__ void launchMany(int *marks, int *statuses, int count) {
  for (int k = 0; k < count; ++k) {
    child<<<1, 1>>>(marks, k);
    statuses[k] = cudaGetLastError();
  }
}

static int pending_count() {
  const int limit = 8, count = 12;
  expect_status(cudaDeviceSetLimit(cudaLimitDevRuntimePendingLaunchCount, limit), cudaSuccess,
                "cudaDeviceSetLimit");
  int *marks = nullptr, *statuses = nullptr;
  cudaMalloc(&marks, count * sizeof(int));
  cudaMalloc(&statuses, count * sizeof(int));
  cudaMemset(marks, 0, count * sizeof(int));
  launchMany<<<1, 1>>>(marks, statuses, count);
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "the parent of the many launches");
  int got[count] = {}, ran[count] = {};
  cudaMemcpy(got, statuses, sizeof got, cudaMemcpyDeviceToHost);
  cudaMemcpy(ran, marks, sizeof ran, cudaMemcpyDeviceToHost);
  for (int k = 0; k < count; ++k) {
    expect_status(static_cast<cudaError_t>(got[k]),
                  k < limit ? cudaSuccess : cudaErrorLaunchPendingCountExceeded,
                  "a launch from the device");
    expect(ran[k] == (k < limit), "a child ran, or did not, wrongly");
  }
  if (failures == 0)
    std::printf("dynamic_parallelism: %d of %d launches pending\n", limit, count);
  return failures == 0 ? 0 : 1;
}

// Grids nest 24 deep at most: the grid at depth 24 cannot launch.
__global__ void nest(int *deepest, int depth) {
  deepest[0] = depth;
  nest<<<1, 1>>>(deepest, depth + 1);
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess)
    deepest[1] = status;
}

static int depth() {
  int *deepest = nullptr;
  cudaMalloc(&deepest, 2 * sizeof(int));
  cudaMemset(deepest, 0, 2 * sizeof(int));
  nest<<<1, 1>>>(deepest, 0);
  int host[2] = {};
  expect_status(cudaMemcpy(host, deepest, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess,
                "the nested launches");
  expect(host[0] == 24, "the grids did not nest 24 deep");
  expect_status(static_cast<cudaError_t>(host[1]), cudaErrorLaunchMaxDepthExceeded,
                "the launch from depth 24");
  if (failures == 0)
    std::printf("dynamic_parallelism: %d deep\n", host[0]);
  return failures == 0 ? 0 : 1;
}

// A child's fault is the fault of the launch that made it.
__global__ void strayChild(int *data, int past) { data[past + threadIdx.x] = 1; }

__global__ void parentOfStray(int *data, int past) { strayChild<<<1, 32>>>(data, past); }

static int child_fault() {
  int *data = nullptr;
  cudaMalloc(&data, 64 * sizeof(int));
  parentOfStray<<<1, 1>>>(data, 64);
  expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress, "the launch whose child faults");
  return failures == 0 ? 0 : 1;
}

// The checking tools see into launched grids: a child reads memory nothing wrote.
__global__ void readingChild(const int *in, int *out) { out[threadIdx.x] = in[threadIdx.x]; }

__global__ void parentOfReader(const int *in, int *out) { readingChild<<<1, 4>>>(in, out); }

static int uninitialized() {
  int *in = nullptr, *out = nullptr;
  cudaMalloc(&in, 4 * sizeof(int));
  cudaMalloc(&out, 4 * sizeof(int));
  parentOfReader<<<1, 1>>>(in, out);
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "the launch whose child reads");
  return failures == 0 ? 0 : 1;
}

// A call of the device runtime the CPU device does not implement refuses the kernel.
__global__ void copyOnDevice(int *to, const int *from) {
  cudaMemcpy2DAsync(to, 4, from, 4, 4, 1, cudaMemcpyDeviceToDevice);
}

static int unimplemented() {
  int *data = nullptr;
  cudaMalloc(&data, 2 * sizeof(int));
  copyOnDevice<<<1, 1>>>(data, data + 1);
  expect_status(cudaGetLastError(), cudaErrorNotSupported, "the launch of copyOnDevice");
  return failures == 0 ? 0 : 1;
}

#ifdef CUDA_FORCE_CDP1_IF_SUPPORTED
// The legacy model's device-side synchronisation, which the CPU device does not do.
__global__ void waitForChild(int *marks) {
  child<<<1, 1>>>(marks, 0);
  cudaDeviceSynchronize();
  marks[1] = marks[0];
}

static int synchronize() {
  int *marks = nullptr;
  cudaMalloc(&marks, 2 * sizeof(int));
  waitForChild<<<1, 1>>>(marks);
  expect_status(cudaGetLastError(), cudaErrorNotSupported, "the launch of waitForChild");
  return failures == 0 ? 0 : 1;
}
#endif

int main(int argc, char **argv) {
  const char *which = argc > 1 ? argv[1] : "";
  if (std::strcmp(which, "sort") == 0)
    return sort();
  if (std::strcmp(which, "subdivide") == 0)
    return subdivide();
#ifndef CUDA_FORCE_CDP1_IF_SUPPORTED
  if (std::strcmp(which, "tail") == 0)
    return tail_chain();
#endif
  if (std::strcmp(which, "streams") == 0)
    return streams();
  if (std::strcmp(which, "by_hand") == 0)
    return by_hand();
  if (std::strcmp(which, "copies") == 0)
    return copies();
  if (std::strcmp(which, "copy_fault") == 0)
    return copy_fault();
  if (std::strcmp(which, "configuration") == 0)
    return bad_configuration();
  if (std::strcmp(which, "pending") == 0)
    return pending_count();
  if (std::strcmp(which, "depth") == 0)
    return depth();
  if (std::strcmp(which, "fault") == 0)
    return child_fault();
  if (std::strcmp(which, "uninitialized") == 0)
    return uninitialized();
  if (std::strcmp(which, "unimplemented") == 0)
    return unimplemented();
#ifdef CUDA_FORCE_CDP1_IF_SUPPORTED
  if (std::strcmp(which, "synchronize") == 0)
    return synchronize();
#endif
  std::fprintf(stderr,
               "usage: dynamic_parallelism sort|subdivide|tail|streams|by_hand|copies|copy_fault|"
               "configuration|pending|depth|fault|uninitialized|unimplemented\n");
  return 2;
}
