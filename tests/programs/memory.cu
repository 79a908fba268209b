// Memory calls run whole: page-locked, mapped and registered host memory, managed memory,
// pitched 2D and 3D copies and sets, stream-ordered allocation and pools, the memory and
// pointer queries, and many small allocations. Each case is named by the first argument.
#include <cstdint>
#include <thread>
#include <vector>

#include "program_checks.h"

using checks::expect;
using checks::expect_status;

__global__ void addValue(int *data, int n, int value) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] += value;
}

// Each thread handles one element of a pitched 2D array: row y gets y << 8 added.
__global__ void addRowNumber(int *data, size_t pitch, int width, int height) {
  int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y;
  if (x < width && y < height) {
    int *row = reinterpret_cast<int *>(reinterpret_cast<char *>(data) + y * pitch);
    row[x] += y << 8;
  }
}

__global__ void touchFirstAndLast(int **blocks, int count) {
  if (threadIdx.x == 0)
    *blocks[0] += 1;
  else
    *blocks[count - 1] += 2;
}

namespace {

constexpr int kThreads = 64;
int blocks_for(int n) { return (n + kThreads - 1) / kThreads; }

// Page-locked memory: cudaMallocHost, and cudaHostAlloc mapped for kernels to use directly.
void page_locked_and_mapped() {
  constexpr int n = 1000;
  int *pinned = nullptr, *mapped = nullptr, *device = nullptr;
  expect_status(cudaMallocHost(&pinned, n * sizeof(int)), cudaSuccess, "cudaMallocHost");
  expect_status(
      cudaHostAlloc(&mapped, n * sizeof(int), cudaHostAllocMapped | cudaHostAllocPortable),
      cudaSuccess, "cudaHostAlloc");
  expect_status(cudaMalloc(&device, n * sizeof(int)), cudaSuccess, "cudaMalloc");
  for (int k = 0; k < n; ++k)
    mapped[k] = pinned[k] = k;
  int *mapped_on_device = nullptr;
  expect_status(cudaHostGetDevicePointer(reinterpret_cast<void **>(&mapped_on_device), mapped, 0),
                cudaSuccess, "cudaHostGetDevicePointer");
  addValue<<<blocks_for(n), kThreads>>>(mapped_on_device, n, 3);
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaMemcpyAsync(device, pinned, n * sizeof(int), cudaMemcpyHostToDevice, stream),
                cudaSuccess, "cudaMemcpyAsync from page-locked memory");
  addValue<<<blocks_for(n), kThreads, 0, stream>>>(device, n, 5);
  expect_status(cudaMemcpyAsync(pinned, device, n * sizeof(int), cudaMemcpyDefault, stream),
                cudaSuccess, "cudaMemcpyAsync with cudaMemcpyDefault");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  bool all_right = true;
  for (int k = 0; k < n; ++k)
    all_right &= mapped[k] == k + 3 && pinned[k] == k + 5;
  expect(all_right, "the kernel wrote mapped memory; the copies moved page-locked memory");
  unsigned flags = 0;
  expect_status(cudaHostGetFlags(&flags, mapped), cudaSuccess, "cudaHostGetFlags");
  expect((flags & cudaHostAllocMapped) && (flags & cudaHostAllocPortable), "mapped and portable");
  expect_status(cudaHostAlloc(&mapped, 16, 0x100), cudaErrorInvalidValue, "an unknown flag");
  expect_status(cudaHostGetDevicePointer(reinterpret_cast<void **>(&mapped_on_device), device, 0),
                cudaErrorInvalidValue, "a device pointer of device memory");
  expect_status(cudaFreeHost(device), cudaErrorInvalidValue, "cudaFreeHost of device memory");
  expect_status(cudaFree(pinned), cudaErrorInvalidValue, "cudaFree of page-locked memory");
  expect_status(cudaFreeHost(pinned), cudaSuccess, "cudaFreeHost");
  expect_status(cudaFreeHost(mapped), cudaSuccess, "cudaFreeHost");
  expect_status(cudaFreeHost(nullptr), cudaSuccess, "cudaFreeHost of null");
}

// Registered host memory is visible to kernels until it is unregistered.
void registered_host_memory() {
  constexpr int n = 500;
  std::vector<int> values(n, 1);
  expect_status(cudaHostRegister(values.data(), n * sizeof(int), cudaHostRegisterMapped),
                cudaSuccess, "cudaHostRegister");
  expect_status(cudaHostRegister(values.data() + 10, 4, 0), cudaErrorHostMemoryAlreadyRegistered,
                "registering part of it again");
  int *on_device = nullptr;
  expect_status(cudaHostGetDevicePointer(reinterpret_cast<void **>(&on_device), values.data(), 0),
                cudaSuccess, "cudaHostGetDevicePointer");
  addValue<<<blocks_for(n), kThreads>>>(on_device, n, 41);
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  expect(values[0] == 42 && values[n - 1] == 42, "the kernel wrote the registered memory");
  cudaPointerAttributes attributes{};
  expect_status(cudaPointerGetAttributes(&attributes, values.data() + 7), cudaSuccess,
                "cudaPointerGetAttributes");
  expect(attributes.type == cudaMemoryTypeHost && attributes.hostPointer == values.data() + 7,
         "registered memory is host memory");
  expect_status(cudaHostUnregister(values.data() + 1), cudaErrorHostMemoryNotRegistered,
                "unregistering from the middle");
  expect_status(cudaHostUnregister(values.data()), cudaSuccess, "cudaHostUnregister");
  expect_status(cudaHostUnregister(values.data()), cudaErrorHostMemoryNotRegistered,
                "unregistering twice");
  expect_status(cudaHostRegister(nullptr, 4, 0), cudaErrorInvalidValue, "registering null");
  expect_status(cudaHostRegister(values.data(), 0, 0), cudaErrorInvalidValue, "zero bytes");
}

// After unregistering, a kernel touching the memory faults.
void unregistered_memory_faults() {
  std::vector<int> values(64, 0);
  expect_status(cudaHostRegister(values.data(), 64 * sizeof(int), 0), cudaSuccess,
                "cudaHostRegister");
  expect_status(cudaHostUnregister(values.data()), cudaSuccess, "cudaHostUnregister");
  addValue<<<1, 64>>>(values.data(), 64, 1);
  expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress, "the kernel's fault");
  expect(values[0] == 0, "nothing was written");
}

// Managed memory, touched from the host and from kernels in turn.
void managed_memory() {
  constexpr int n = 2048;
  int *data = nullptr;
  expect_status(cudaMallocManaged(&data, n * sizeof(int)), cudaSuccess, "cudaMallocManaged");
  for (int k = 0; k < n; ++k)
    data[k] = k;
  cudaMemLocation device{cudaMemLocationTypeDevice, 0}, host{cudaMemLocationTypeHost, 0};
  expect_status(cudaMemAdvise(data, n * sizeof(int), cudaMemAdviseSetPreferredLocation, device),
                cudaSuccess, "cudaMemAdvise");
  expect_status(cudaMemPrefetchAsync(data, n * sizeof(int), device, 0, 0), cudaSuccess,
                "cudaMemPrefetchAsync to the device");
  addValue<<<blocks_for(n), kThreads>>>(data, n, 1000);
  expect_status(cudaMemPrefetchAsync(data, n * sizeof(int), host, 0, 0), cudaSuccess,
                "cudaMemPrefetchAsync to the host");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  bool all_right = true;
  for (int k = 0; k < n; ++k)
    all_right &= data[k] == k + 1000;
  expect(all_right, "the host sees what the kernel wrote over what the host wrote");
  for (int k = 0; k < n; ++k)
    data[k] *= 2;
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamAttachMemAsync(stream, data, 0, cudaMemAttachSingle), cudaSuccess,
                "cudaStreamAttachMemAsync");
  addValue<<<blocks_for(n), kThreads, 0, stream>>>(data, n, 1);
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(data[5] == 2 * 1005 + 1, "and the kernel sees the host's writes");
  expect_status(cudaStreamAttachMemAsync(stream, data + 1, 0, cudaMemAttachSingle),
                cudaErrorInvalidValue, "attaching from inside the allocation");

  int *plain = nullptr;
  expect_status(cudaMalloc(&plain, 64), cudaSuccess, "cudaMalloc");
  struct Row {
    cudaError_t actual;
    const char *what;
  } refused[] = {
      {cudaMallocManaged(&plain, 0), "zero bytes"},
      {cudaMallocManaged(&plain, 64, cudaMemAttachSingle), "attached to one stream at birth"},
      {cudaMemPrefetchAsync(plain, 64, device, 0, 0), "prefetching device memory"},
      {cudaMemPrefetchAsync(data, n * sizeof(int) + 4, device, 0, 0), "past the end"},
      {cudaMemPrefetchAsync(data, 64, cudaMemLocation{cudaMemLocationTypeDevice, 3}, 0, 0),
       "to a device that does not exist"},
      {cudaMemAdvise(data, 64, static_cast<cudaMemoryAdvise>(99), device), "unknown advice"},
  };
  for (const Row &row : refused)
    expect_status(row.actual, cudaErrorInvalidValue, row.what);
  expect_status(cudaFree(data), cudaSuccess, "cudaFree of managed memory");
}

// Pitched 2D memory: cudaMallocPitch, 2D copies both ways, and a 2D set.
void pitched_2d() {
  constexpr int width = 37, height = 11;
  int *device = nullptr;
  size_t pitch = 0;
  expect_status(
      cudaMallocPitch(reinterpret_cast<void **>(&device), &pitch, width * sizeof(int), height),
      cudaSuccess, "cudaMallocPitch");
  expect(pitch >= width * sizeof(int) && pitch % 512 == 0, "the pitch is aligned and wide enough");
  // Host rows of 40 ints, of which the first 37 are copied.
  constexpr int host_pitch = 40;
  std::vector<int> host(host_pitch * height, -1), back(host_pitch * height, -7);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      host[y * host_pitch + x] = x;
  expect_status(cudaMemset2D(device, pitch, 0, pitch, height), cudaSuccess, "cudaMemset2D");
  expect_status(cudaMemcpy2D(device, pitch, host.data(), host_pitch * sizeof(int),
                             width * sizeof(int), height, cudaMemcpyHostToDevice),
                cudaSuccess, "cudaMemcpy2D in");
  addRowNumber<<<dim3(1, height), 64>>>(device, pitch, width, height);
  expect_status(cudaMemcpy2D(back.data(), host_pitch * sizeof(int), device, pitch,
                             width * sizeof(int), height, cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy2D out");
  bool all_right = true;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      all_right &= back[y * host_pitch + x] == (x + (y << 8));
    for (int x = width; x < host_pitch; ++x)
      all_right &= back[y * host_pitch + x] == -7; // the padding is left alone
  }
  expect(all_right, "every row came back with its row number added, padding untouched");
  // A set of the first 3 bytes of each row, on a stream.
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaMemset2DAsync(device, pitch, 0xff, 3, height, stream), cudaSuccess,
                "cudaMemset2DAsync");
  expect_status(cudaMemcpy2DAsync(back.data(), host_pitch * sizeof(int), device, pitch,
                                  width * sizeof(int), height, cudaMemcpyDeviceToHost, stream),
                cudaSuccess, "cudaMemcpy2DAsync");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(back[0] == (0 | 0x00ffffff) &&
             back[host_pitch * (height - 1) + 1] == 1 + ((height - 1) << 8),
         "the set reached three bytes of each row only");
  struct Row {
    cudaError_t actual, expected;
    const char *what;
  } rows[] = {
      {cudaMemcpy2D(device, 8, host.data(), 400, 16, 2, cudaMemcpyHostToDevice),
       cudaErrorInvalidPitchValue, "a width wider than the destination pitch"},
      {cudaMemcpy2D(device, pitch, host.data(), 400, 16, height + 1, cudaMemcpyHostToDevice),
       cudaErrorInvalidValue, "one row more than the allocation"},
      {cudaMemset2D(device, pitch, 0, pitch, height + 1), cudaErrorInvalidValue,
       "a set one row too many"},
      {cudaMemcpy2D(device, pitch, host.data(), 400, 0, height, cudaMemcpyHostToDevice),
       cudaSuccess, "a copy of no bytes"},
  };
  for (const Row &row : rows)
    expect_status(row.actual, row.expected, row.what);
  expect_status(cudaFree(device), cudaSuccess, "cudaFree");
}

// 3D: cudaMalloc3D, a 3D copy of a sub-box in and out, and a 3D set.
void pitched_3d() {
  const cudaExtent extent = make_cudaExtent(10 * sizeof(int), 4, 3);
  cudaPitchedPtr device{};
  expect_status(cudaMalloc3D(&device, extent), cudaSuccess, "cudaMalloc3D");
  expect(device.pitch >= extent.width && device.xsize == extent.width && device.ysize == 4,
         "the pitched pointer describes the allocation");
  expect_status(cudaMemset3D(device, 0, extent), cudaSuccess, "cudaMemset3D");
  std::vector<int> host(10 * 4 * 3);
  for (size_t k = 0; k < host.size(); ++k)
    host[k] = static_cast<int>(k);
  cudaMemcpy3DParms in{};
  in.srcPtr = make_cudaPitchedPtr(host.data(), 10 * sizeof(int), 10, 4);
  in.dstPtr = device;
  in.extent = extent;
  in.kind = cudaMemcpyHostToDevice;
  expect_status(cudaMemcpy3D(&in), cudaSuccess, "cudaMemcpy3D in");
  // Out: the box from (x=2 ints, y=1, z=1), 3 ints wide, 2 rows, 2 slices.
  std::vector<int> box(3 * 2 * 2, -1);
  cudaMemcpy3DParms out{};
  out.srcPtr = device;
  out.srcPos = make_cudaPos(2 * sizeof(int), 1, 1);
  out.dstPtr = make_cudaPitchedPtr(box.data(), 3 * sizeof(int), 3, 2);
  out.extent = make_cudaExtent(3 * sizeof(int), 2, 2);
  out.kind = cudaMemcpyDeviceToHost;
  expect_status(cudaMemcpy3D(&out), cudaSuccess, "cudaMemcpy3D out");
  bool all_right = true;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        all_right &= box[(z * 2 + y) * 3 + x] == ((z + 1) * 4 + (y + 1)) * 10 + (x + 2);
  expect(all_right, "the box holds the right elements of the right rows and slices");
  cudaMemcpy3DParms too_far = out;
  too_far.srcPos = make_cudaPos(0, 3, 0); // rows 3 and 4 of a 4-row slice
  expect_status(cudaMemcpy3D(&too_far), cudaErrorInvalidValue, "rows past the slice's height");
  cudaMemcpy3DParms with_array = out;
  with_array.srcArray = reinterpret_cast<cudaArray_t>(&box);
  expect_status(cudaMemcpy3D(&with_array), cudaErrorInvalidValue, "an array and memory as source");
  with_array.srcPtr = cudaPitchedPtr{};
  expect_status(cudaMemcpy3D(&with_array), cudaErrorInvalidResourceHandle,
                "a handle that names no CUDA array");
  expect_status(cudaFree(device.ptr), cudaSuccess, "cudaFree");
}

// Stream-ordered allocation from the default pool and from a pool of our own.
void stream_ordered_allocation() {
  constexpr int n = 4096;
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  cudaMemPool_t pool = nullptr, current = nullptr;
  expect_status(cudaDeviceGetDefaultMemPool(&pool, 0), cudaSuccess, "cudaDeviceGetDefaultMemPool");
  expect_status(cudaDeviceGetMemPool(&current, 0), cudaSuccess, "cudaDeviceGetMemPool");
  expect(pool != nullptr && pool == current, "the default pool is the current one");
  uint64_t threshold = UINT64_MAX, used = 1;
  expect_status(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold),
                cudaSuccess, "cudaMemPoolSetAttribute");
  threshold = 0;
  expect_status(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold),
                cudaSuccess, "cudaMemPoolGetAttribute");
  expect(threshold == UINT64_MAX, "the release threshold reads back");

  int *data = nullptr, host[n];
  expect_status(cudaMallocAsync(&data, n * sizeof(int), stream), cudaSuccess, "cudaMallocAsync");
  expect_status(cudaMemsetAsync(data, 0, n * sizeof(int), stream), cudaSuccess, "cudaMemsetAsync");
  addValue<<<blocks_for(n), kThreads, 0, stream>>>(data, n, 6);
  expect_status(cudaMemcpyAsync(host, data, sizeof host, cudaMemcpyDeviceToHost, stream),
                cudaSuccess, "cudaMemcpyAsync");
  expect_status(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used), cudaSuccess,
                "used memory");
  expect(used >= n * sizeof(int), "the allocation counts as used");
  expect_status(cudaFreeAsync(data, stream), cudaSuccess, "cudaFreeAsync");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(host[0] == 6 && host[n - 1] == 6, "the work between allocation and free ran");
  expect_status(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used), cudaSuccess,
                "used memory");
  expect(used == 0, "freed in stream order, nothing is used");
  expect_status(cudaMemPoolTrimTo(pool, 0), cudaSuccess, "cudaMemPoolTrimTo");
  cudaMemLocation device0{cudaMemLocationTypeDevice, 0};
  cudaMemAccessFlags access = cudaMemAccessFlagsProtNone;
  expect_status(cudaMemPoolGetAccess(&access, pool, &device0), cudaSuccess, "cudaMemPoolGetAccess");
  expect(access == cudaMemAccessFlagsProtReadWrite, "the device reads and writes its pool");
  cudaMemAccessDesc grant{device0, cudaMemAccessFlagsProtReadWrite};
  expect_status(cudaMemPoolSetAccess(pool, &grant, 1), cudaSuccess, "cudaMemPoolSetAccess");
  grant.location.id = 1;
  expect_status(cudaMemPoolSetAccess(pool, &grant, 1), cudaErrorInvalidDevice,
                "access for a device that is not there");

  cudaMemPoolProps props{};
  props.allocType = cudaMemAllocationTypePinned;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = 0;
  cudaMemPool_t own = nullptr;
  expect_status(cudaMemPoolCreate(&own, &props), cudaSuccess, "cudaMemPoolCreate");
  expect_status(cudaMallocFromPoolAsync(reinterpret_cast<void **>(&data), 256, own, stream),
                cudaSuccess, "cudaMallocFromPoolAsync");
  expect_status(cudaMemPoolGetAttribute(own, cudaMemPoolAttrUsedMemHigh, &used), cudaSuccess,
                "high-water mark");
  expect(used == 256, "the pool's high-water mark");
  expect_status(cudaFreeAsync(data, stream), cudaSuccess, "cudaFreeAsync");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect_status(cudaMemPoolDestroy(own), cudaSuccess, "cudaMemPoolDestroy");

  cudaMemPoolProps host_pool = props;
  host_pool.location.type = cudaMemLocationTypeHost;
  struct Row {
    cudaError_t actual, expected;
    const char *what;
  } rows[] = {
      {cudaMemPoolDestroy(pool), cudaErrorInvalidValue, "destroying the default pool"},
      {cudaMemPoolSetAttribute(pool, cudaMemPoolAttrUsedMemCurrent, &used), cudaErrorInvalidValue,
       "setting a read-only attribute"},
      {cudaMemPoolCreate(&own, &host_pool), cudaErrorInvalidValue, "a pool on the host"},
      {cudaDeviceGetDefaultMemPool(&own, 1), cudaErrorInvalidDevice, "a device that is not there"},
      {cudaFreeAsync(host, stream), cudaErrorInvalidValue, "freeing host memory"},
  };
  for (const Row &row : rows)
    expect_status(row.actual, row.expected, row.what);
}

// The memory and pointer queries.
void memory_queries() {
  size_t free = 0, total = 0;
  expect_status(cudaMemGetInfo(&free, &total), cudaSuccess, "cudaMemGetInfo");
  expect(total > 0 && free <= total, "free memory is part of the total");
  void *too_big = nullptr;
  expect_status(cudaMalloc(&too_big, total + 1), cudaErrorMemoryAllocation,
                "an allocation larger than the device");
  expect_status(cudaGetLastError(), cudaErrorMemoryAllocation, "the last error");

  int *device = nullptr, *pinned = nullptr, *managed = nullptr, on_stack = 0;
  expect_status(cudaMalloc(&device, 64), cudaSuccess, "cudaMalloc");
  expect_status(cudaMallocHost(&pinned, 64), cudaSuccess, "cudaMallocHost");
  expect_status(cudaMallocManaged(&managed, 64), cudaSuccess, "cudaMallocManaged");
  struct Row {
    const void *pointer;
    cudaMemoryType type;
    const void *device_pointer, *host_pointer;
    const char *what;
  } rows[] = {
      {device + 3, cudaMemoryTypeDevice, device + 3, nullptr, "inside device memory"},
      {pinned, cudaMemoryTypeHost, pinned, pinned, "page-locked memory"},
      {managed + 15, cudaMemoryTypeManaged, managed + 15, managed + 15, "managed memory"},
      {&on_stack, cudaMemoryTypeUnregistered, nullptr, &on_stack, "the stack"},
  };
  for (const Row &row : rows) {
    cudaPointerAttributes attributes{};
    expect_status(cudaPointerGetAttributes(&attributes, row.pointer), cudaSuccess, row.what);
    expect(attributes.type == row.type && attributes.devicePointer == row.device_pointer &&
               attributes.hostPointer == row.host_pointer,
           row.what);
  }
  expect_status(cudaPointerGetAttributes(nullptr, device), cudaErrorInvalidValue,
                "no place for the attributes");
}

// Many small allocations must not use up the process's memory maps: a thread still starts.
void many_small_allocations() {
  constexpr int kCount = 70000;
  std::vector<int *> blocks(kCount);
  for (int k = 0; k < kCount; ++k)
    if (cudaMalloc(&blocks[k], 16) != cudaSuccess) {
      expect(false, "cudaMalloc of a small block");
      return;
    }
  bool started = false;
  std::thread([&] { started = true; }).join();
  expect(started, "a thread starts after 70,000 allocations");
  int **table = nullptr;
  expect_status(cudaMalloc(&table, kCount * sizeof(int *)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMemcpy(table, blocks.data(), kCount * sizeof(int *), cudaMemcpyHostToDevice),
                cudaSuccess, "cudaMemcpy");
  expect_status(cudaMemset(blocks[0], 0, 16), cudaSuccess, "cudaMemset");
  expect_status(cudaMemset(blocks[kCount - 1], 0, 16), cudaSuccess, "cudaMemset");
  touchFirstAndLast<<<1, 2>>>(table, kCount);
  int first = 0, last = 0;
  expect_status(cudaMemcpy(&first, blocks[0], 4, cudaMemcpyDeviceToHost), cudaSuccess, "copy");
  expect_status(cudaMemcpy(&last, blocks[kCount - 1], 4, cudaMemcpyDeviceToHost), cudaSuccess,
                "copy");
  expect(first == 1 && last == 2, "a kernel reaches the first and the last block");
  for (int *block : blocks)
    if (cudaFree(block) != cudaSuccess) {
      expect(false, "cudaFree of a small block");
      return;
    }
  // Freed blocks merge: one allocation as large as all of them together fits where they were.
  int *merged = nullptr;
  expect_status(cudaMalloc(&merged, size_t(kCount) * 4096), cudaSuccess, "cudaMalloc of it all");
  expect(merged == blocks[0], "the merged blocks are reused from the first one on");
}

// cudaDeviceReset waits for queued work, then everything the program made is gone.
void device_reset() {
  std::vector<int> host(16, 0);
  expect_status(cudaHostRegister(host.data(), 16 * sizeof(int), 0), cudaSuccess,
                "cudaHostRegister");
  int *device = nullptr, *pinned = nullptr;
  expect_status(cudaMalloc(&device, 64), cudaSuccess, "cudaMalloc");
  expect_status(cudaMallocHost(&pinned, 64), cudaSuccess, "cudaMallocHost");
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  checks::Gate gate;
  gate.hold(stream);
  addValue<<<1, 16, 0, stream>>>(host.data(), 16, 9);
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.release();
  });
  expect_status(cudaDeviceReset(), cudaSuccess, "cudaDeviceReset");
  opener.join();
  expect(host[15] == 9, "the queued kernel ran before the reset");
  struct Row {
    cudaError_t actual, expected;
    const char *what;
  } rows[] = {
      {cudaFree(device), cudaErrorInvalidValue, "freeing device memory from before"},
      {cudaFreeHost(pinned), cudaErrorInvalidValue, "freeing page-locked memory from before"},
      {cudaHostUnregister(host.data()), cudaErrorHostMemoryNotRegistered, "unregistering"},
      {cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle, "a stream from before"},
  };
  for (const Row &row : rows)
    expect_status(row.actual, row.expected, row.what);
  expect_status(cudaMalloc(&device, 64), cudaSuccess, "the device works after the reset");
}

const checks::Case cases[] = {
    {"device_reset", device_reset},
    {"page_locked_and_mapped", page_locked_and_mapped},
    {"registered_host_memory", registered_host_memory},
    {"unregistered_memory_faults", unregistered_memory_faults},
    {"managed_memory", managed_memory},
    {"pitched_2d", pitched_2d},
    {"pitched_3d", pitched_3d},
    {"stream_ordered_allocation", stream_ordered_allocation},
    {"memory_queries", memory_queries},
    {"many_small_allocations", many_small_allocations},
};

} // namespace

int main(int argc, char **argv) {
  checks::program = "memory";
  return checks::run_case(cases, argc, argv);
}
