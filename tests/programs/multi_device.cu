// Several CPU devices as one-node multi-GPU code uses them: the count, each host thread's current
// device, allocations that know their device, peer access and copies between devices, kernels on
// each, and what each device keeps of its own: default streams, streams and events, memory pools
// and the access other devices have to them, the sticky error of a fault. The first argument
// names the case; the second is the device count the run asked for.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "program_checks.h"

using namespace checks;

// Sets each of `count` integers to its index times `scale` plus `offset`.
__global__ void fill(int *data, int count, int scale, int offset) {
  int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count)
    data[index] = index * scale + offset;
}

__global__ void addOne(int *data, int count) {
  int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count)
    data[index] += 1;
}

int expected_count = 1;

void count_and_selection() {
  int count = -1, device = -1;
  expect_status(cudaGetDeviceCount(&count), cudaSuccess, "cudaGetDeviceCount");
  expect(count == expected_count, "the device count is the one asked for");
  expect_status(cudaGetDevice(&device), cudaSuccess, "cudaGetDevice");
  expect(device == 0, "device 0 is current at first");
  const int last = expected_count - 1;
  expect_status(cudaSetDevice(last), cudaSuccess, "cudaSetDevice(last)");
  expect_status(cudaSetDevice(expected_count), cudaErrorInvalidDevice, "cudaSetDevice(count)");
  expect_status(cudaSetDevice(-1), cudaErrorInvalidDevice, "cudaSetDevice(-1)");
  expect_status(cudaGetLastError(), cudaErrorInvalidDevice, "the refusal is the last error");
  expect_status(cudaGetDevice(&device), cudaSuccess, "cudaGetDevice");
  expect(device == last, "a refused cudaSetDevice keeps the current device");
  cudaDeviceProp p;
  expect_status(cudaGetDeviceProperties(&p, last), cudaSuccess, "properties of the last device");
  expect_status(cudaGetDeviceProperties(&p, expected_count), cudaErrorInvalidDevice,
                "properties of a device past the last");
  cudaGetLastError();
  // Each host thread has its own current device, device 0 until it sets another.
  int seen_by_thread = -1, set_by_thread = -1;
  std::thread other([&] {
    cudaGetDevice(&seen_by_thread);
    cudaSetDevice(0);
    cudaGetDevice(&set_by_thread);
  });
  other.join();
  expect(seen_by_thread == 0 && set_by_thread == 0, "a new thread starts on device 0");
  expect_status(cudaGetDevice(&device), cudaSuccess, "cudaGetDevice");
  expect(device == last, "another thread's cudaSetDevice leaves this thread's device");
}

void allocations_know_their_device() {
  std::vector<int *> buffers(expected_count);
  for (int d = 0; d < expected_count; ++d) {
    cudaSetDevice(d);
    expect_status(cudaMalloc(&buffers[d], 64), cudaSuccess, "cudaMalloc");
  }
  cudaSetDevice(0);
  for (int d = 0; d < expected_count; ++d) {
    cudaPointerAttributes a;
    expect_status(cudaPointerGetAttributes(&a, buffers[d] + 3), cudaSuccess,
                  "cudaPointerGetAttributes");
    expect(a.type == cudaMemoryTypeDevice && a.device == d,
           "an allocation reports the device current when it was made");
  }
  for (int d = 0; d < expected_count; ++d)
    expect(d == 0 || buffers[d] != buffers[d - 1], "allocations of the devices are distinct");
  for (int *buffer : buffers)
    expect_status(cudaFree(buffer), cudaSuccess, "cudaFree from another device");
}

void peer_access() {
  struct Row {
    int device, peer;
    cudaError_t status;
    int can;
  };
  const Row rows[] = {{0, 1, cudaSuccess, 1},
                      {1, 0, cudaSuccess, 1},
                      {0, 0, cudaSuccess, 0},
                      {0, expected_count, cudaErrorInvalidDevice, -1},
                      {-1, 0, cudaErrorInvalidDevice, -1}};
  for (const Row &row : rows) {
    int can = -1;
    expect_status(cudaDeviceCanAccessPeer(&can, row.device, row.peer), row.status,
                  "cudaDeviceCanAccessPeer");
    expect(can == row.can, "cudaDeviceCanAccessPeer's answer");
  }
  struct P2PRow {
    cudaDeviceP2PAttr attr;
    int src, dst;
    cudaError_t status;
    int value;
  };
  const P2PRow p2p_rows[] = {
      {cudaDevP2PAttrAccessSupported, 0, 1, cudaSuccess, 1},
      {cudaDevP2PAttrNativeAtomicSupported, 1, 0, cudaSuccess, 1},
      {cudaDevP2PAttrPerformanceRank, 0, 1, cudaSuccess, 0},
      {cudaDevP2PAttrCudaArrayAccessSupported, 0, 1, cudaSuccess, 0},
      {cudaDevP2PAttrAccessSupported, 1, 1, cudaErrorInvalidDevice, -1},
      {cudaDevP2PAttrAccessSupported, 0, expected_count, cudaErrorInvalidDevice, -1},
      {static_cast<cudaDeviceP2PAttr>(99), 0, 1, cudaErrorInvalidValue, -1}};
  for (const P2PRow &row : p2p_rows) {
    int value = -1;
    expect_status(cudaDeviceGetP2PAttribute(&value, row.attr, row.src, row.dst), row.status,
                  "cudaDeviceGetP2PAttribute");
    expect(value == row.value, "cudaDeviceGetP2PAttribute's answer");
  }
  cudaGetLastError();
  cudaSetDevice(1);
  expect_status(cudaDeviceDisablePeerAccess(0), cudaErrorPeerAccessNotEnabled,
                "disabling access never enabled");
  expect_status(cudaDeviceEnablePeerAccess(0, 1), cudaErrorInvalidValue, "flags other than 0");
  expect_status(cudaDeviceEnablePeerAccess(1, 0), cudaErrorInvalidDevice, "a device to itself");
  expect_status(cudaDeviceEnablePeerAccess(expected_count, 0), cudaErrorInvalidDevice,
                "a device past the last");
  expect_status(cudaDeviceEnablePeerAccess(0, 0), cudaSuccess, "enabling 1 -> 0");
  expect_status(cudaDeviceEnablePeerAccess(0, 0), cudaErrorPeerAccessAlreadyEnabled,
                "enabling 1 -> 0 again");
  cudaSetDevice(0);
  expect_status(cudaDeviceEnablePeerAccess(1, 0), cudaSuccess,
                "enabling 0 -> 1 is separate from 1 -> 0");
  expect_status(cudaDeviceDisablePeerAccess(1), cudaSuccess, "disabling 0 -> 1");
  cudaSetDevice(1);
  expect_status(cudaDeviceDisablePeerAccess(0), cudaSuccess, "disabling 1 -> 0");
  expect_status(cudaDeviceDisablePeerAccess(0), cudaErrorPeerAccessNotEnabled,
                "disabling 1 -> 0 twice");
  cudaGetLastError();
}

// Device 0 fills a buffer, a peer copy takes it to device 1, whose kernel changes it, and an
// asynchronous peer copy on device 1's stream brings it back; the stream knows its device.
void peer_copies() {
  constexpr int n = 1000;
  int *on0 = nullptr, *on1 = nullptr;
  cudaSetDevice(0);
  cudaMalloc(&on0, n * sizeof(int));
  fill<<<(n + 127) / 128, 128>>>(on0, n, 3, 7);
  cudaSetDevice(1);
  cudaMalloc(&on1, n * sizeof(int));
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate on device 1");
  cudaSetDevice(0);
  int stream_device = -1, default_device = -1;
  expect_status(cudaStreamGetDevice(stream, &stream_device), cudaSuccess, "cudaStreamGetDevice");
  expect_status(cudaStreamGetDevice(nullptr, &default_device), cudaSuccess,
                "cudaStreamGetDevice of the default stream");
  expect(stream_device == 1, "a stream belongs to the device current when it was made");
  expect(default_device == 0, "the default stream is the current device's");
  cudaSetDevice(1);
  expect_status(cudaMemcpyPeer(on1, 1, on0, 0, n * sizeof(int)), cudaSuccess, "cudaMemcpyPeer");
  addOne<<<(n + 127) / 128, 128, 0, stream>>>(on1, n);
  expect_status(cudaMemcpyPeerAsync(on0, 0, on1, 1, n * sizeof(int), stream), cudaSuccess,
                "cudaMemcpyPeerAsync");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  std::vector<int> host(n);
  cudaMemcpy(host.data(), on0, n * sizeof(int), cudaMemcpyDeviceToHost);
  bool all = true;
  for (int i = 0; i < n; ++i)
    all = all && host[i] == i * 3 + 8;
  expect(all, "the data made the round trip through both devices and both kernels");
  expect_status(cudaMemcpyPeer(on1, expected_count, on0, 0, 4), cudaErrorInvalidDevice,
                "a peer copy to a device past the last");
  expect_status(cudaMemcpyPeer(on1, 1, on0, -1, 4), cudaErrorInvalidDevice,
                "a peer copy from device -1");
  cudaGetLastError();
  cudaStreamDestroy(stream);
  cudaFree(on0);
  cudaFree(on1);
}

// Each device has its own default pool; another device is given access to one as the
// stream-ordered allocation of peer-to-peer programs does, and uses what it hands out.
void pools_between_devices() {
  constexpr int n = 256;
  cudaMemPool_t pool0 = nullptr, pool1 = nullptr, current = nullptr;
  expect_status(cudaDeviceGetDefaultMemPool(&pool0, 0), cudaSuccess, "device 0's default pool");
  expect_status(cudaDeviceGetDefaultMemPool(&pool1, 1), cudaSuccess, "device 1's default pool");
  expect(pool0 != pool1, "each device has its own default pool");
  expect_status(cudaDeviceGetDefaultMemPool(&pool1, expected_count), cudaErrorInvalidDevice,
                "the pool of a device past the last");
  expect_status(cudaDeviceSetMemPool(0, pool1), cudaErrorInvalidValue,
                "device 0 allocating from device 1's pool");
  expect_status(cudaDeviceGetMemPool(&current, 0), cudaSuccess, "cudaDeviceGetMemPool");
  expect(current == pool0, "the refused pool was not made current");
  cudaGetLastError();

  cudaMemLocation at1 = {cudaMemLocationTypeDevice, 1}, at0 = {cudaMemLocationTypeDevice, 0};
  cudaMemAccessFlags flags = cudaMemAccessFlagsProtReadWrite;
  expect_status(cudaMemPoolGetAccess(&flags, pool0, &at1), cudaSuccess, "cudaMemPoolGetAccess");
  expect(flags == cudaMemAccessFlagsProtNone, "a peer has no access until it is given some");
  cudaMemAccessDesc grant = {};
  grant.location = at1;
  grant.flags = cudaMemAccessFlagsProtReadWrite;
  expect_status(cudaMemPoolSetAccess(pool0, &grant, 1), cudaSuccess,
                "device 1 given access to device 0's pool");
  expect_status(cudaMemPoolGetAccess(&flags, pool0, &at1), cudaSuccess, "cudaMemPoolGetAccess");
  expect(flags == cudaMemAccessFlagsProtReadWrite, "the peer reads and writes the pool");
  cudaMemAccessDesc own = {at0, cudaMemAccessFlagsProtReadWrite};
  expect_status(cudaMemPoolSetAccess(pool0, &own, 1), cudaSuccess,
                "the owner's own descriptor, read and write");
  struct Refused {
    const char *what;
    cudaMemAccessDesc desc;
    cudaError_t status;
  };
  const Refused refused[] = {
      {"the owner's access taken away", {at0, cudaMemAccessFlagsProtNone}, cudaErrorInvalidValue},
      {"read-only access for a peer", {at1, cudaMemAccessFlagsProtRead}, cudaErrorInvalidValue},
      {"a device past the last",
       {{cudaMemLocationTypeDevice, expected_count}, cudaMemAccessFlagsProtReadWrite},
       cudaErrorInvalidDevice},
      {"a host location", {{cudaMemLocationTypeHost, 0}, cudaMemAccessFlagsProtReadWrite},
       cudaErrorInvalidValue},
  };
  for (const Refused &r : refused) {
    cudaMemAccessDesc list[2] = {{at1, cudaMemAccessFlagsProtNone}, r.desc};
    expect_status(cudaMemPoolSetAccess(pool0, list, 2), r.status, r.what);
    expect_status(cudaMemPoolGetAccess(&flags, pool0, &at1), cudaSuccess, "cudaMemPoolGetAccess");
    expect(flags == cudaMemAccessFlagsProtReadWrite, "a refused list changes nothing");
  }
  cudaGetLastError();

  cudaSetDevice(0);
  cudaStream_t stream0, stream1;
  expect_status(cudaStreamCreate(&stream0), cudaSuccess, "cudaStreamCreate on device 0");
  int *data = nullptr;
  expect_status(cudaMallocAsync(&data, n * sizeof(int), stream0), cudaSuccess,
                "cudaMallocAsync from device 0's pool");
  cudaPointerAttributes a;
  expect_status(cudaPointerGetAttributes(&a, data), cudaSuccess, "cudaPointerGetAttributes");
  expect(a.device == 0, "the allocation belongs to the pool's device");
  cudaSetDevice(1);
  int *from_stream = nullptr;
  expect_status(cudaMallocAsync(&from_stream, 16, stream0), cudaSuccess,
                "cudaMallocAsync on device 0's stream while device 1 is current");
  expect_status(cudaPointerGetAttributes(&a, from_stream), cudaSuccess, "cudaPointerGetAttributes");
  expect(a.device == 0, "the allocation comes from the pool of the stream's device");
  expect_status(cudaFreeAsync(from_stream, stream0), cudaSuccess, "cudaFreeAsync");
  cudaSetDevice(0);
  fill<<<(n + 127) / 128, 128, 0, stream0>>>(data, n, 2, 1);
  expect_status(cudaStreamSynchronize(stream0), cudaSuccess, "cudaStreamSynchronize");
  cudaSetDevice(1);
  expect_status(cudaStreamCreate(&stream1), cudaSuccess, "cudaStreamCreate on device 1");
  addOne<<<(n + 127) / 128, 128, 0, stream1>>>(data, n);
  expect_status(cudaStreamSynchronize(stream1), cudaSuccess, "device 1's kernel on the pool");
  std::vector<int> host(n);
  cudaMemcpy(host.data(), data, n * sizeof(int), cudaMemcpyDeviceToHost);
  bool all = true;
  for (int i = 0; i < n; ++i)
    all = all && host[i] == i * 2 + 2;
  expect(all, "both devices' kernels worked on the pool's memory");
  expect_status(cudaFreeAsync(data, stream1), cudaSuccess, "cudaFreeAsync on device 1");
  expect_status(cudaStreamSynchronize(stream1), cudaSuccess, "cudaStreamSynchronize");
  cudaStreamDestroy(stream1);
  cudaSetDevice(0);
  cudaStreamDestroy(stream0);
}

__global__ void writeAt(int *data, int index) { data[index] = 1; }

// Each device has its own default streams: work held on device 1's does not hold device 0's.
void default_streams_per_device() {
  Gate gate;
  cudaSetDevice(1);
  gate.hold(0);
  cudaSetDevice(0);
  int *on0 = nullptr;
  cudaMalloc(&on0, 256 * sizeof(int));
  fill<<<2, 128>>>(on0, 256, 1, 0);
  expect_status(cudaStreamSynchronize(0), cudaSuccess,
                "device 0's default stream, while device 1's is held");
  fill<<<2, 128, 0, cudaStreamPerThread>>>(on0, 256, 1, 0);
  expect_status(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess,
                "device 0's per-thread stream, while device 1's default stream is held");
  expect_status(cudaDeviceSynchronize(), cudaSuccess,
                "cudaDeviceSynchronize of device 0, while device 1's default stream is held");
  int device = -1;
  cudaStreamGetDevice(cudaStreamPerThread, &device);
  expect(device == 0, "the per-thread stream is the current device's");
  cudaSetDevice(1);
  expect_status(cudaStreamQuery(0), cudaErrorNotReady, "device 1's default stream is held");
  cudaStreamGetDevice(cudaStreamPerThread, &device);
  expect(device == 1, "the per-thread stream is the current device's");
  gate.release();
  expect_status(cudaStreamSynchronize(0), cudaSuccess, "device 1's default stream");
  cudaFree(on0);
}

// A stream and an event belong to the device current when they were made: kernels and event
// records go to that device's streams only; copies, waits and queries work from any device.
void streams_and_events_know_their_device() {
  int *on1 = nullptr;
  cudaStream_t stream1;
  cudaEvent_t event1, event0;
  cudaSetDevice(1);
  cudaMalloc(&on1, 256 * sizeof(int));
  cudaStreamCreate(&stream1);
  cudaEventCreate(&event1);
  cudaSetDevice(0);
  cudaEventCreate(&event0);
  fill<<<2, 128, 0, stream1>>>(on1, 256, 1, 0);
  expect_status(cudaGetLastError(), cudaErrorInvalidResourceHandle,
                "a launch into another device's stream");
  expect_status(cudaEventRecord(event0, stream1), cudaErrorInvalidResourceHandle,
                "recording an event on another device's stream");
  expect_status(cudaMemsetAsync(on1, 0, 256 * sizeof(int), stream1), cudaSuccess,
                "a set on another device's stream");
  expect_status(cudaEventRecord(event1, stream1), cudaSuccess,
                "recording device 1's event on its stream, device 0 current");
  expect_status(cudaStreamWaitEvent(0, event1, 0), cudaSuccess,
                "device 0's stream waits for device 1's event");
  expect_status(cudaEventSynchronize(event1), cudaSuccess, "cudaEventSynchronize");
  expect_status(cudaEventQuery(event1), cudaSuccess, "cudaEventQuery");
  cudaEventRecord(event0, 0);
  cudaEventSynchronize(event0);
  float ms = 0;
  expect_status(cudaEventElapsedTime(&ms, event0, event1), cudaErrorInvalidResourceHandle,
                "the time between events of two devices");
  cudaGetLastError();
  cudaSetDevice(1);
  fill<<<2, 128, 0, stream1>>>(on1, 256, 1, 5);
  expect_status(cudaGetLastError(), cudaSuccess, "a launch into the current device's stream");
  expect_status(cudaStreamSynchronize(stream1), cudaSuccess, "cudaStreamSynchronize");
  cudaEventDestroy(event0);
  cudaEventDestroy(event1);
  cudaStreamDestroy(stream1);
  cudaFree(on1);
}

// A fault on device 1 is device 1's sticky error; device 0 goes on allocating and running.
void fault_stays_on_its_device() {
  int *on0 = nullptr, *on1 = nullptr;
  cudaSetDevice(1);
  cudaMalloc(&on1, 100 * sizeof(int));
  writeAt<<<1, 1>>>(on1, 100000);
  expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress, "the fault on device 1");
  expect_status(cudaMalloc(&on0, 4), cudaErrorIllegalAddress, "device 1 stays corrupted");
  cudaSetDevice(0);
  cudaGetLastError(); // the thread's last error, from device 1's calls
  expect_status(cudaGetLastError(), cudaSuccess, "device 0 has no sticky error");
  expect_status(cudaMalloc(&on0, 256 * sizeof(int)), cudaSuccess, "cudaMalloc on device 0");
  fill<<<2, 128>>>(on0, 256, 2, 1);
  expect_status(cudaGetLastError(), cudaSuccess, "a launch on device 0");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize on device 0");
  int host[256];
  expect_status(cudaMemcpy(host, on0, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy on device 0");
  bool all = true;
  for (int i = 0; i < 256; ++i)
    all = all && host[i] == 2 * i + 1;
  expect(all, "device 0's kernel ran");
  cudaSetDevice(1);
  expect_status(cudaGetLastError(), cudaErrorIllegalAddress, "device 1 keeps its sticky error");
}

int main(int argc, char **argv) {
  program = "multi_device";
  const Case cases[] = {
      {"count_and_selection", count_and_selection},
      {"allocations_know_their_device", allocations_know_their_device},
      {"peer_access", peer_access},
      {"peer_copies", peer_copies},
      {"default_streams_per_device", default_streams_per_device},
      {"streams_and_events_know_their_device", streams_and_events_know_their_device},
      {"pools_between_devices", pools_between_devices},
      {"fault_stays_on_its_device", fault_stays_on_its_device}};
  if (argc == 3) {
    expected_count = std::atoi(argv[2]);
    --argc;
  }
  return run_case(cases, argc, argv);
}
