// Streams, events, callbacks, graphs and launch forms, run whole: each case is named by the first
// argument and checks every result; exit status 0 means the case behaved as on a GPU.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "program_checks.h"

using checks::expect;
using checks::expect_status;
using checks::Gate;

__global__ void addValue(int *data, int n, int value) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] += value;
}

__global__ void xorValue(int *data, int n, int value) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] ^= value;
}

__global__ void copyPlusOne(const int *from, int *to, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    to[i] = from[i] + 1;
}

__global__ void storeFarOutside(int *data) { data[threadIdx.x + (1 << 28)] = 1; }

__global__ void sayValue(int value) { printf("device says %d\n", value); }

__device__ int counter;
__global__ void addToCounter(int value) { counter += value; }

namespace {

constexpr int kThreads = 64;
int blocks_for(int n) { return (n + kThreads - 1) / kThreads; }

// Zeroed, as a GPU's memory would not be by itself.
int *device_ints(int n) {
  int *data = nullptr;
  expect_status(cudaMalloc(&data, n * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMemset(data, 0, n * sizeof(int)), cudaSuccess, "cudaMemset");
  return data;
}

int *pinned_ints(int n) {
  int *data = nullptr;
  expect_status(cudaMallocHost(&data, n * sizeof(int)), cudaSuccess, "cudaMallocHost");
  return data;
}

// Four streams each copy in a slice, transform it and copy it out, timed by events.
void pipeline() {
  constexpr int kStreams = 4, kSlice = 1000, n = kStreams * kSlice;
  int *host = pinned_ints(n);
  int *device = device_ints(n);
  for (int k = 0; k < n; ++k)
    host[k] = k;
  cudaStream_t streams[kStreams];
  cudaEvent_t start[kStreams], end[kStreams];
  for (int s = 0; s < kStreams; ++s) {
    expect_status(cudaStreamCreate(&streams[s]), cudaSuccess, "cudaStreamCreate");
    expect_status(cudaEventCreate(&start[s]), cudaSuccess, "cudaEventCreate");
    expect_status(cudaEventCreate(&end[s]), cudaSuccess, "cudaEventCreate");
  }
  for (int s = 0; s < kStreams; ++s) {
    int *slice = device + s * kSlice, *host_slice = host + s * kSlice;
    expect_status(cudaEventRecord(start[s], streams[s]), cudaSuccess, "cudaEventRecord");
    expect_status(cudaMemcpyAsync(slice, host_slice, kSlice * sizeof(int), cudaMemcpyHostToDevice,
                                  streams[s]),
                  cudaSuccess, "cudaMemcpyAsync in");
    addValue<<<blocks_for(kSlice), kThreads, 0, streams[s]>>>(slice, kSlice, 100 * (s + 1));
    xorValue<<<blocks_for(kSlice), kThreads, 0, streams[s]>>>(slice, kSlice, 0x55);
    expect_status(cudaMemcpyAsync(host_slice, slice, kSlice * sizeof(int), cudaMemcpyDeviceToHost,
                                  streams[s]),
                  cudaSuccess, "cudaMemcpyAsync out");
    expect_status(cudaEventRecord(end[s], streams[s]), cudaSuccess, "cudaEventRecord");
  }
  expect_status(cudaGetLastError(), cudaSuccess, "launches");
  for (int s = 0; s < kStreams; ++s) {
    expect_status(cudaEventSynchronize(end[s]), cudaSuccess, "cudaEventSynchronize");
    expect_status(cudaEventQuery(end[s]), cudaSuccess, "cudaEventQuery after it happened");
    float ms = -1;
    expect_status(cudaEventElapsedTime(&ms, start[s], end[s]), cudaSuccess, "cudaEventElapsedTime");
    expect(ms >= 0 && ms < 60000, "elapsed time is a real, non-negative duration");
  }
  bool all_right = true;
  for (int k = 0; k < n; ++k)
    all_right &= host[k] == ((k + 100 * (k / kSlice + 1)) ^ 0x55);
  expect(all_right, "every slice went through its stream's copy, add, xor and copy back");
  for (int s = 0; s < kStreams; ++s) {
    expect_status(cudaStreamDestroy(streams[s]), cudaSuccess, "cudaStreamDestroy");
    expect_status(cudaEventDestroy(start[s]), cudaSuccess, "cudaEventDestroy");
    expect_status(cudaEventDestroy(end[s]), cudaSuccess, "cudaEventDestroy");
  }
  expect_status(cudaFree(device), cudaSuccess, "cudaFree");
  expect_status(cudaFreeHost(host), cudaSuccess, "cudaFreeHost");
}

// A launch returns while its stream is still busy; the kernel runs once the stream gets to it.
void launch_returns_before_kernel_runs() {
  constexpr int n = 256;
  int *host = pinned_ints(n), *device = device_ints(n);
  cudaStream_t stream;
  cudaEvent_t done;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaEventCreate(&done), cudaSuccess, "cudaEventCreate");
  Gate gate;
  gate.hold(stream);
  addValue<<<blocks_for(n), kThreads, 0, stream>>>(device, n, 7);
  expect_status(cudaMemcpyAsync(host, device, n * sizeof(int), cudaMemcpyDeviceToHost, stream),
                cudaSuccess, "cudaMemcpyAsync");
  expect_status(cudaEventRecord(done, stream), cudaSuccess, "cudaEventRecord");
  expect_status(cudaStreamQuery(stream), cudaErrorNotReady, "cudaStreamQuery while held");
  expect_status(cudaEventQuery(done), cudaErrorNotReady, "cudaEventQuery while held");
  float ms = 0;
  cudaEvent_t other;
  expect_status(cudaEventCreate(&other), cudaSuccess, "cudaEventCreate");
  expect_status(cudaEventRecord(other, 0), cudaSuccess, "cudaEventRecord on an idle stream");
  expect_status(cudaEventElapsedTime(&ms, other, done), cudaErrorNotReady,
                "cudaEventElapsedTime before the end happened");
  expect_status(cudaGetLastError(), cudaSuccess, "not-ready answers are not errors");
  expect(host[0] == 0 && host[n - 1] == 0, "nothing has run yet");
  gate.release();
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(host[0] == 7 && host[n - 1] == 7, "the kernel and the copy ran after the gate opened");
  expect_status(cudaStreamQuery(stream), cudaSuccess, "cudaStreamQuery when idle");
  expect_status(cudaStreamDestroy(stream), cudaSuccess, "cudaStreamDestroy");
}

// Copies to and from device variables are stream work too: they follow the kernels before them.
void symbol_copies_in_stream_order() {
  int *host = pinned_ints(1);
  host[0] = 5;
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  Gate gate;
  gate.hold(stream);
  expect_status(
      cudaMemcpyToSymbolAsync(counter, host, sizeof(int), 0, cudaMemcpyHostToDevice, stream),
      cudaSuccess, "cudaMemcpyToSymbolAsync");
  addToCounter<<<1, 1, 0, stream>>>(10);
  expect_status(
      cudaMemcpyFromSymbolAsync(host, counter, sizeof(int), 0, cudaMemcpyDeviceToHost, stream),
      cudaSuccess, "cudaMemcpyFromSymbolAsync");
  expect(host[0] == 5, "nothing ran while the stream was held");
  gate.release();
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(host[0] == 15, "the copy in, the kernel and the copy out ran in order");
  addToCounter<<<1, 1>>>(1);
  int value = 0;
  expect_status(cudaMemcpyFromSymbol(&value, counter, sizeof value), cudaSuccess,
                "cudaMemcpyFromSymbol");
  expect(value == 16, "the synchronous copy follows the kernel before it");
}

// Device printf's lines appear where the host synchronises, after what the host printed
// before, as on a GPU.
void device_output_at_synchronisation() {
  std::FILE *capture = std::tmpfile();
  expect(capture != nullptr, "tmpfile");
  if (capture == nullptr)
    return;
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  sayValue<<<1, 1>>>(1);
  while (cudaStreamQuery(0) == cudaErrorNotReady) // a query does not flush
    std::this_thread::yield();
  std::printf("host after the first launch\n");
  std::fflush(stdout);
  sayValue<<<1, 1>>>(2); // a launch flushes what the first kernel printed
  std::printf("host after the second launch\n");
  std::fflush(stdout);
  cudaError_t synchronised = cudaDeviceSynchronize();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  expect_status(synchronised, cudaSuccess, "cudaDeviceSynchronize");
  std::rewind(capture);
  char text[512] = {};
  size_t length = std::fread(text, 1, sizeof text - 1, capture);
  text[length] = '\0';
  std::fclose(capture);
  expect(std::strcmp(text, "host after the first launch\n"
                           "device says 1\n"
                           "host after the second launch\n"
                           "device says 2\n") == 0,
         "device lines come out at the next launch or synchronisation, in order");
}

// A kernel's fault is no failure of its launch; the next synchronising call reports it.
void fault_surfaces_at_synchronisation() {
  int *device = device_ints(4);
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  Gate gate;
  gate.hold(stream);
  storeFarOutside<<<1, 4, 0, stream>>>(device);
  expect_status(cudaGetLastError(), cudaSuccess, "the faulting launch itself");
  gate.release();
  expect_status(cudaStreamSynchronize(stream), cudaErrorIllegalAddress, "cudaStreamSynchronize");
  expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress, "the fault is sticky");
  expect_status(cudaMalloc(&device, 4), cudaErrorIllegalAddress, "later calls report it too");
}

// With CUDA_LAUNCH_BLOCKING=1 a launch returns only once its kernel has run.
void launch_blocking() {
  int *device = device_ints(4);
  // A captured launch is only recorded, so it does not wait.
  cudaStream_t stream;
  cudaGraph_t graph = nullptr;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess, "begin");
  addValue<<<1, 4, 0, stream>>>(device, 4, 1);
  expect_status(cudaStreamEndCapture(stream, &graph), cudaSuccess, "a launch captured");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  storeFarOutside<<<1, 4>>>(device);
  expect_status(cudaPeekAtLastError(), cudaErrorIllegalAddress,
                "the fault, right after the launch");
}

struct CallbackLog {
  int *mapped = nullptr;
  int seen[3] = {-1, -1, -1};
  int count = 0;
  cudaError_t status = cudaErrorUnknown;
};

void CUDART_CB note_value(cudaStream_t, cudaError_t status, void *data) {
  auto *log = static_cast<CallbackLog *>(data);
  log->status = status;
  log->seen[log->count++] = log->mapped[0];
}

// A host function that calls the runtime's waiting calls, which a callback may not make.
struct Forbidden {
  cudaStream_t stream;
  int *device;
  cudaError_t results[5];
};
void CUDART_CB call_forbidden(void *data) {
  auto *f = static_cast<Forbidden *>(data);
  int value = 0;
  f->results[0] = cudaStreamSynchronize(f->stream);
  f->results[1] = cudaDeviceSynchronize();
  f->results[2] = cudaMemcpy(&value, f->device, sizeof value, cudaMemcpyDeviceToHost);
  f->results[3] = cudaFree(f->device);
  f->results[4] = cudaDeviceReset();
}

// Waiting calls from a host callback are refused instead of waiting for the callback itself.
void callbacks_may_not_wait() {
  Forbidden f{nullptr, device_ints(4), {}};
  expect_status(cudaStreamCreate(&f.stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaLaunchHostFunc(f.stream, call_forbidden, &f), cudaSuccess,
                "cudaLaunchHostFunc");
  expect_status(cudaStreamSynchronize(f.stream), cudaSuccess, "cudaStreamSynchronize");
  const char *what[] = {"cudaStreamSynchronize", "cudaDeviceSynchronize", "cudaMemcpy", "cudaFree",
                        "cudaDeviceReset"};
  for (int k = 0; k < 5; ++k)
    expect_status(f.results[k], cudaErrorNotPermitted, what[k]);
  expect_status(cudaFree(f.device), cudaSuccess, "the block was not freed by the callback");
}

// Callbacks run in stream order, after the work queued before them and before the work after.
void callbacks_in_stream_order() {
  CallbackLog log;
  expect_status(cudaHostAlloc(&log.mapped, sizeof(int), cudaHostAllocMapped), cudaSuccess,
                "cudaHostAlloc");
  log.mapped[0] = 1;
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  for (int value : {10, 100, 1000}) {
    addValue<<<1, 1, 0, stream>>>(log.mapped, 1, value);
    expect_status(cudaStreamAddCallback(stream, note_value, &log, 0), cudaSuccess,
                  "cudaStreamAddCallback");
  }
  expect_status(cudaStreamAddCallback(stream, note_value, &log, 1), cudaErrorInvalidValue,
                "cudaStreamAddCallback with flags");
  expect_status(cudaStreamAddCallback(stream, nullptr, &log, 0), cudaErrorInvalidValue,
                "cudaStreamAddCallback without a callback");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(log.count == 3 && log.seen[0] == 11 && log.seen[1] == 111 && log.seen[2] == 1111,
         "each callback saw exactly the kernels queued before it");
  expect_status(log.status, cudaSuccess, "the status a callback is given");
  expect_status(cudaStreamDestroy(stream), cudaSuccess, "cudaStreamDestroy");
  expect_status(cudaFreeHost(log.mapped), cudaSuccess, "cudaFreeHost");
}

// The legacy default stream waits for blocking streams' earlier work, and they for its.
void legacy_stream_waits_for_blocking_streams() {
  int *x = device_ints(1), *y = device_ints(1), *z = device_ints(1);
  int result[2] = {0, 0};
  cudaStream_t blocking, later;
  expect_status(cudaStreamCreate(&blocking), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamCreate(&later), cudaSuccess, "cudaStreamCreate");
  Gate gate;
  gate.hold(blocking);
  addValue<<<1, 1, 0, blocking>>>(x, 1, 41);
  copyPlusOne<<<1, 1>>>(x, y, 1);           // legacy stream: after the blocking stream's add
  copyPlusOne<<<1, 1, 0, later>>>(y, z, 1); // blocking stream: after the legacy stream's copy
  expect_status(cudaStreamQuery(later), cudaErrorNotReady, "a blocking stream behind the legacy");
  gate.release();
  expect_status(cudaStreamSynchronize(later), cudaSuccess, "cudaStreamSynchronize");
  expect_status(cudaMemcpy(&result[0], y, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect_status(cudaMemcpy(&result[1], z, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect(result[0] == 42 && result[1] == 43, "the three kernels ran in the legacy order");
}

// A non-blocking stream's work does not hold up the legacy default stream.
void non_blocking_stream_does_not_wait() {
  int *x = device_ints(1);
  cudaStream_t independent;
  expect_status(cudaStreamCreateWithFlags(&independent, cudaStreamNonBlocking), cudaSuccess,
                "cudaStreamCreateWithFlags");
  unsigned flags = 0;
  expect_status(cudaStreamGetFlags(independent, &flags), cudaSuccess, "cudaStreamGetFlags");
  expect(flags == cudaStreamNonBlocking, "the stream's flags");
  Gate gate;
  gate.hold(independent);
  addValue<<<1, 1>>>(x, 1, 5);
  int value = 0;
  // Would wait for the gate (and time out) if the legacy stream followed this stream.
  expect_status(cudaMemcpy(&value, x, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy on the legacy stream");
  expect(value == 5, "the legacy stream's kernel ran");
  expect_status(cudaStreamQuery(independent), cudaErrorNotReady, "the held stream");
  gate.release();
  expect_status(cudaStreamSynchronize(independent), cudaSuccess, "cudaStreamSynchronize");
}

// Events: waits across streams, and the documented answers for unusable events.
void events() {
  int *x = device_ints(1), *y = device_ints(1);
  cudaStream_t producer, consumer;
  expect_status(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess, "create");
  expect_status(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking), cudaSuccess, "create");
  cudaEvent_t produced, untimed, never_recorded, blocking;
  expect_status(cudaEventCreate(&produced), cudaSuccess, "cudaEventCreate");
  expect_status(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess,
                "cudaEventCreateWithFlags");
  expect_status(cudaEventCreate(&never_recorded), cudaSuccess, "cudaEventCreate");
  expect_status(cudaEventCreateWithFlags(&blocking, cudaEventBlockingSync), cudaSuccess,
                "cudaEventCreateWithFlags");
  Gate gate;
  gate.hold(producer);
  addValue<<<1, 1, 0, producer>>>(x, 1, 9);
  expect_status(cudaEventRecord(produced, producer), cudaSuccess, "cudaEventRecord");
  expect_status(cudaStreamWaitEvent(consumer, produced, 0), cudaSuccess, "cudaStreamWaitEvent");
  copyPlusOne<<<1, 1, 0, consumer>>>(x, y, 1);
  expect_status(cudaEventRecordWithFlags(untimed, consumer, 0), cudaSuccess,
                "cudaEventRecordWithFlags");
  expect_status(cudaStreamQuery(consumer), cudaErrorNotReady, "the consumer waits for the event");
  gate.release();
  expect_status(cudaEventSynchronize(untimed), cudaSuccess, "cudaEventSynchronize");
  int value = 0;
  expect_status(cudaMemcpy(&value, y, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect(value == 10, "the consumer's kernel ran after the producer's");

  struct Row {
    cudaEvent_t start, end;
    cudaError_t expected;
    const char *what;
  } rows[] = {
      {produced, untimed, cudaErrorInvalidResourceHandle, "an end without timing"},
      {untimed, produced, cudaErrorInvalidResourceHandle, "a start without timing"},
      {never_recorded, produced, cudaErrorInvalidResourceHandle, "a start never recorded"},
      {produced, never_recorded, cudaErrorInvalidResourceHandle, "an end never recorded"},
      {produced, produced, cudaSuccess, "the same event twice"},
  };
  for (const Row &row : rows) {
    float ms = -1;
    expect_status(cudaEventElapsedTime(&ms, row.start, row.end), row.expected, row.what);
    if (row.expected == cudaSuccess)
      expect(ms == 0, "no time between an event and itself");
  }
  expect_status(cudaEventElapsedTime(nullptr, produced, produced), cudaErrorInvalidValue,
                "cudaEventElapsedTime without a result");
  expect_status(cudaEventQuery(never_recorded), cudaSuccess, "querying an unrecorded event");
  expect_status(cudaEventSynchronize(never_recorded), cudaSuccess, "waiting for one");
  expect_status(cudaEventCreateWithFlags(&never_recorded, 0x80), cudaErrorInvalidValue,
                "an unknown event flag");
  expect_status(cudaEventDestroy(blocking), cudaSuccess, "cudaEventDestroy");
  expect_status(cudaEventQuery(blocking), cudaErrorInvalidResourceHandle, "a destroyed event");
  expect_status(cudaGetLastError(), cudaErrorInvalidResourceHandle, "the last error");
}

// Bad stream handles and arguments are refused with the runtime's errors.
void stream_errors() {
  cudaStream_t stream;
  expect_status(cudaStreamCreateWithFlags(&stream, 0x10), cudaErrorInvalidValue,
                "an unknown stream flag");
  expect_status(cudaStreamCreate(nullptr), cudaErrorInvalidValue, "no place for the handle");
  expect_status(cudaStreamCreateWithPriority(&stream, 0, -100), cudaSuccess,
                "a priority past the range");
  int least = 1, greatest = 1, priority = 1;
  expect_status(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess,
                "cudaDeviceGetStreamPriorityRange");
  expect_status(cudaStreamGetPriority(stream, &priority), cudaSuccess, "cudaStreamGetPriority");
  expect(least == 0 && greatest < 0 && priority == greatest,
         "priorities are clamped to the device's range");
  cudaStream_t second;
  expect_status(cudaStreamCreate(&second), cudaSuccess, "cudaStreamCreate");
  unsigned long long ids[3] = {0, 0, 0};
  int device_number = -1;
  expect_status(cudaStreamGetId(stream, &ids[0]), cudaSuccess, "cudaStreamGetId");
  expect_status(cudaStreamGetId(second, &ids[1]), cudaSuccess, "cudaStreamGetId");
  expect_status(cudaStreamGetId(cudaStreamLegacy, &ids[2]), cudaSuccess, "cudaStreamGetId");
  expect(ids[0] != ids[1] && ids[1] != ids[2] && ids[0] != ids[2], "every stream has its own id");
  expect_status(cudaStreamGetDevice(second, &device_number), cudaSuccess, "cudaStreamGetDevice");
  expect(device_number == 0, "streams belong to device 0");
  expect_status(cudaStreamDestroy(second), cudaSuccess, "cudaStreamDestroy");
  expect_status(cudaStreamDestroy(stream), cudaSuccess, "cudaStreamDestroy");
  struct Row {
    cudaError_t actual;
    const char *what;
  } rows[] = {
      {cudaStreamSynchronize(stream), "synchronising a destroyed stream"},
      {cudaStreamQuery(stream), "querying it"},
      {cudaStreamDestroy(stream), "destroying it again"},
      {cudaMemsetAsync(nullptr, 0, 4, stream), "queuing work on it"},
      {cudaStreamDestroy(cudaStreamLegacy), "destroying the legacy stream"},
  };
  for (const Row &row : rows)
    expect_status(row.actual, cudaErrorInvalidResourceHandle, row.what);
  int *device = device_ints(4);
  addValue<<<1, 4, 0, stream>>>(device, 4, 1);
  expect_status(cudaGetLastError(), cudaErrorInvalidResourceHandle, "a launch on it");
  expect_status(cudaStreamSynchronize(0), cudaSuccess, "the default stream");
  expect_status(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess, "the thread's stream");
}

// Work captured on a stream becomes a graph that replays it, forked and joined through events.
void captured_graph_replayed() {
  constexpr int n = 300;
  int *host = pinned_ints(n), *a = device_ints(n), *b = device_ints(n);
  cudaStream_t stream, side;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamCreate(&side), cudaSuccess, "cudaStreamCreate");
  cudaEvent_t fork, join;
  expect_status(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming), cudaSuccess, "create");
  expect_status(cudaEventCreateWithFlags(&join, cudaEventDisableTiming), cudaSuccess, "create");

  cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
  expect_status(cudaStreamIsCapturing(stream, &status), cudaSuccess, "cudaStreamIsCapturing");
  expect(status == cudaStreamCaptureStatusNone, "not capturing before the capture");
  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess,
                "cudaStreamBeginCapture");
  expect_status(cudaMemcpyAsync(a, host, n * sizeof(int), cudaMemcpyHostToDevice, stream),
                cudaSuccess, "captured copy in");
  addValue<<<blocks_for(n), kThreads, 0, stream>>>(a, n, 3);
  expect_status(cudaEventRecord(fork, stream), cudaSuccess, "captured fork");
  expect_status(cudaStreamWaitEvent(side, fork, 0), cudaSuccess, "the side stream joins");
  copyPlusOne<<<blocks_for(n), kThreads, 0, side>>>(a, b, n);
  xorValue<<<blocks_for(n), kThreads, 0, side>>>(b, n, 0xf0);
  expect_status(cudaEventRecord(join, side), cudaSuccess, "captured join");
  expect_status(cudaStreamWaitEvent(stream, join, 0), cudaSuccess, "the origin joins back");
  expect_status(cudaMemcpyAsync(host, b, n * sizeof(int), cudaMemcpyDeviceToHost, stream),
                cudaSuccess, "captured copy out");
  expect_status(cudaStreamIsCapturing(side, &status), cudaSuccess, "cudaStreamIsCapturing");
  expect(status == cudaStreamCaptureStatusActive, "the side stream is part of the capture");
  unsigned long long id = 0;
  const cudaGraphNode_t *dependencies = nullptr;
  size_t count = 0;
  cudaGraph_t building = nullptr;
  expect_status(
      cudaStreamGetCaptureInfo(stream, &status, &id, &building, &dependencies, nullptr, &count),
      cudaSuccess, "cudaStreamGetCaptureInfo");
  expect(status == cudaStreamCaptureStatusActive && id != 0 && building != nullptr && count == 1 &&
             dependencies != nullptr,
         "the capture's id, graph and single last node");
  // The side stream and the events are done with once joined back; they may go mid-capture.
  expect_status(cudaStreamDestroy(side), cudaSuccess, "the joined side stream destroyed");
  expect_status(cudaEventDestroy(fork), cudaSuccess, "the fork's event destroyed");
  expect_status(cudaEventDestroy(join), cudaSuccess, "the join's event destroyed");
  expect_status(cudaStreamIsCapturing(stream, &status), cudaSuccess, "cudaStreamIsCapturing");
  expect(status == cudaStreamCaptureStatusActive, "the capture goes on without them");
  for (int k = 0; k < n; ++k)
    host[k] = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  expect(host[0] == -1, "captured work does not run while captured");
  cudaGraph_t graph = nullptr;
  expect_status(cudaStreamEndCapture(stream, &graph), cudaSuccess, "cudaStreamEndCapture");
  size_t nodes = 0;
  expect_status(cudaGraphGetNodes(graph, nullptr, &nodes), cudaSuccess, "cudaGraphGetNodes");
  expect(nodes == 5, "five nodes: two copies and three kernels");
  cudaGraphNode_t handles[7];
  size_t room = 7;
  expect_status(cudaGraphGetNodes(graph, handles, &room), cudaSuccess, "cudaGraphGetNodes");
  expect(room == 5 && handles[0] != nullptr && handles[4] != nullptr && handles[5] == nullptr &&
             handles[6] == nullptr,
         "five handles, the rest of the array cleared");
  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  expect_status(cudaGraphUpload(exec, stream), cudaSuccess, "cudaGraphUpload");
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < n; ++k)
      host[k] = k * (round + 1);
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
    expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
    bool all_right = true;
    for (int k = 0; k < n; ++k)
      all_right &= host[k] == ((k * (round + 1) + 3 + 1) ^ 0xf0);
    expect(all_right, "each replay ran the captured copies and kernels on the new input");
  }
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaGraphDestroy(graph), cudaErrorInvalidValue, "destroying a graph twice");
}

// What a capture refuses: synchronising inside it, work left unjoined, ending elsewhere.
void capture_errors() {
  cudaStream_t stream, side;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamCreate(&side), cudaSuccess, "cudaStreamCreate");
  int *device = device_ints(4);
  cudaGraph_t graph = nullptr;

  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess, "begin");
  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaErrorIllegalState,
                "beginning twice");
  expect_status(cudaStreamSynchronize(stream), cudaErrorStreamCaptureUnsupported,
                "synchronising a capturing stream");
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  expect_status(cudaStreamIsCapturing(stream, &status), cudaSuccess, "cudaStreamIsCapturing");
  expect(status == cudaStreamCaptureStatusInvalidated, "the capture is spoilt");
  expect_status(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated, "end");
  expect(graph == nullptr, "no graph from a spoilt capture");

  cudaStream_t held;
  cudaEvent_t pending;
  expect_status(cudaStreamCreateWithFlags(&held, cudaStreamNonBlocking), cudaSuccess, "create");
  expect_status(cudaEventCreate(&pending), cudaSuccess, "cudaEventCreate");
  checks::Gate gate;
  gate.hold(held);
  expect_status(cudaEventRecord(pending, held), cudaSuccess, "cudaEventRecord");
  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess, "begin");
  expect_status(cudaStreamWaitEvent(stream, pending, 0), cudaErrorStreamCaptureIsolation,
                "waiting for uncaptured work that is still pending");
  expect_status(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated, "end");
  gate.release();
  expect_status(cudaEventSynchronize(pending), cudaSuccess, "cudaEventSynchronize");

  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess, "begin");
  expect_status(cudaStreamWaitEvent(stream, pending, 0), cudaSuccess,
                "waiting for uncaptured work that is done");
  expect_status(cudaMemset(device, 0, 16), cudaErrorStreamCaptureImplicit,
                "legacy-stream work while a blocking stream is captured");
  expect_status(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated, "end");

  cudaEvent_t fork;
  expect_status(cudaEventCreate(&fork), cudaSuccess, "cudaEventCreate");
  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed), cudaSuccess, "begin");
  expect_status(cudaEventRecord(fork, stream), cudaSuccess, "fork");
  expect_status(cudaStreamWaitEvent(side, fork, 0), cudaSuccess, "join the side stream");
  addValue<<<1, 4, 0, side>>>(device, 4, 1);
  expect_status(cudaStreamEndCapture(side, &graph), cudaErrorStreamCaptureUnmatched,
                "ending on a stream that did not begin");
  expect_status(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureUnjoined,
                "ending with the side stream's work unjoined");
  expect_status(cudaStreamEndCapture(stream, &graph), cudaErrorIllegalState,
                "ending a capture that is over");
  cudaStream_t lost;
  expect_status(cudaStreamCreate(&lost), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed), cudaSuccess, "begin");
  expect_status(cudaEventRecord(fork, stream), cudaSuccess, "fork");
  expect_status(cudaStreamWaitEvent(lost, fork, 0), cudaSuccess, "join a stream");
  addValue<<<1, 4, 0, lost>>>(device, 4, 1);
  expect_status(cudaStreamDestroy(lost), cudaSuccess, "the joined stream destroyed unjoined");
  expect_status(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureUnjoined,
                "ending with a destroyed stream's work unjoined");
  cudaStream_t origin;
  expect_status(cudaStreamCreate(&origin), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamBeginCapture(origin, cudaStreamCaptureModeRelaxed), cudaSuccess,
                "begin");
  expect_status(cudaEventRecord(fork, origin), cudaSuccess, "fork");
  expect_status(cudaStreamWaitEvent(side, fork, 0), cudaSuccess, "join the side stream");
  expect_status(cudaStreamDestroy(origin), cudaSuccess, "the capture's origin destroyed");
  expect_status(cudaStreamIsCapturing(side, &status), cudaSuccess, "cudaStreamIsCapturing");
  expect(status == cudaStreamCaptureStatusNone, "losing the origin ends the capture");
  expect_status(cudaStreamBeginCapture(cudaStreamLegacy, cudaStreamCaptureModeGlobal),
                cudaErrorStreamCaptureUnsupported, "capturing the legacy stream");
  expect_status(cudaStreamBeginCapture(stream, static_cast<cudaStreamCaptureMode>(7)),
                cudaErrorInvalidValue, "an unknown mode");
  expect_status(cudaStreamSynchronize(side), cudaSuccess, "streams work again after the capture");
}

// Launches through cudaLaunchKernelExC and cudaLaunchCooperativeKernel.
void launch_forms() {
  int *device = device_ints(8);
  int n = 8, value = 2;
  void *args[] = {&device, &n, &value};
  cudaLaunchAttribute attribute{};
  attribute.id = cudaLaunchAttributeCooperative;
  attribute.val.cooperative = 1;
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(1);
  config.blockDim = dim3(8);
  config.attrs = &attribute;
  config.numAttrs = 1;
  expect_status(cudaLaunchKernelExC(&config, reinterpret_cast<const void *>(addValue), args),
                cudaSuccess, "cudaLaunchKernelExC, cooperative");
  expect_status(cudaLaunchCooperativeKernel(reinterpret_cast<const void *>(addValue), dim3(1),
                                            dim3(8), args, 0, nullptr),
                cudaSuccess, "cudaLaunchCooperativeKernel");
  int host[8] = {};
  expect_status(cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect(host[0] == 4 && host[7] == 4, "both launches ran");

  struct Row {
    cudaLaunchAttributeID id;
    cudaError_t expected;
    const char *what;
  } rows[] = {
      {cudaLaunchAttributePriority, cudaSuccess, "a priority hint"},
      {cudaLaunchAttributeIgnore, cudaSuccess, "an ignored entry"},
      {cudaLaunchAttributeProgrammaticStreamSerialization, cudaSuccess,
       "programmatic serialisation"},
      {cudaLaunchAttributeSynchronizationPolicy, cudaErrorInvalidValue, "a stream-only attribute"},
      {static_cast<cudaLaunchAttributeID>(999), cudaErrorInvalidValue, "no attribute at all"},
  };
  for (const Row &row : rows) {
    cudaLaunchAttribute other{};
    other.id = row.id;
    config.attrs = &other;
    expect_status(cudaLaunchKernelExC(&config, reinterpret_cast<const void *>(addValue), args),
                  row.expected, row.what);
  }
  cudaLaunchAttribute cluster{};
  cluster.id = cudaLaunchAttributeClusterDimension;
  cluster.val.clusterDim.x = cluster.val.clusterDim.y = cluster.val.clusterDim.z = 1;
  config.attrs = &cluster;
  expect_status(cudaLaunchKernelExC(&config, reinterpret_cast<const void *>(addValue), args),
                cudaSuccess, "a cluster of one block");
  expect_status(cudaLaunchKernelExC(nullptr, reinterpret_cast<const void *>(addValue), args),
                cudaErrorInvalidValue, "no configuration");
  expect_status(cudaLaunchCooperativeKernel(reinterpret_cast<const void *>(addValue), dim3(1 << 20),
                                            dim3(1024), args, 0, nullptr),
                cudaErrorCooperativeLaunchTooLarge, "a cooperative grid too large to co-reside");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
}

// A producer and a consumer launched through cudaLaunchKernelEx with the attributes of
// programmatic dependent launch, and the events those attributes record: the consumer sees all
// the producer wrote, and each event completes once its kernel has run, not before.
void launch_attributes() {
  const int n = 1000;
  int *first = device_ints(n), *second = device_ints(n), *third = device_ints(n);
  cudaStream_t stream, other;
  expect_status(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess,
                "cudaStreamCreateWithFlags");
  expect_status(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess,
                "cudaStreamCreateWithFlags");
  cudaEvent_t programmatic, completion;
  expect_status(cudaEventCreateWithFlags(&programmatic, cudaEventDisableTiming), cudaSuccess,
                "cudaEventCreateWithFlags");
  expect_status(cudaEventCreate(&completion), cudaSuccess, "cudaEventCreate");

  Gate gate;
  gate.hold(stream);
  cudaLaunchAttribute attributes[4] = {};
  attributes[0].id = cudaLaunchAttributeProgrammaticEvent;
  attributes[0].val.programmaticEvent.event = programmatic;
  attributes[0].val.programmaticEvent.triggerAtBlockStart = 1;
  attributes[1].id = cudaLaunchAttributePriority;
  attributes[1].val.priority = -1;
  attributes[2].id = cudaLaunchAttributeAccessPolicyWindow;
  attributes[2].val.accessPolicyWindow.base_ptr = first;
  attributes[2].val.accessPolicyWindow.num_bytes = n * sizeof(int);
  attributes[2].val.accessPolicyWindow.hitRatio = 0.6f;
  attributes[2].val.accessPolicyWindow.hitProp = cudaAccessPropertyPersisting;
  attributes[2].val.accessPolicyWindow.missProp = cudaAccessPropertyStreaming;
  attributes[3].id = cudaLaunchAttributeLaunchCompletionEvent;
  attributes[3].val.launchCompletionEvent.event = completion;
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(blocks_for(n));
  config.blockDim = dim3(kThreads);
  config.stream = stream;
  config.attrs = attributes;
  config.numAttrs = 4;
  expect_status(cudaLaunchKernelEx(&config, addValue, first, n, 5), cudaSuccess,
                "the producer, with events, a priority and an access-policy window");
  expect_status(cudaEventQuery(programmatic), cudaErrorNotReady,
                "the programmatic event, before the producer ran");
  expect_status(cudaEventQuery(completion), cudaErrorNotReady,
                "the launch-completion event, before the producer ran");

  cudaLaunchAttribute serialization{};
  serialization.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  serialization.val.programmaticStreamSerializationAllowed = 1;
  config.attrs = &serialization;
  config.numAttrs = 1;
  expect_status(cudaLaunchKernelEx(&config, copyPlusOne, static_cast<const int *>(first), second,
                                   n),
                cudaSuccess, "the consumer, with programmatic stream serialisation");
  // Work in another stream that waits for the programmatic event sees the producer's results.
  expect_status(cudaStreamWaitEvent(other, programmatic, 0), cudaSuccess, "cudaStreamWaitEvent");
  copyPlusOne<<<blocks_for(n), kThreads, 0, other>>>(first, third, n);
  gate.release();
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  expect_status(cudaEventQuery(programmatic), cudaSuccess, "the programmatic event, after");
  expect_status(cudaEventQuery(completion), cudaSuccess, "the launch-completion event, after");
  std::vector<int> got(n), waited(n);
  expect_status(cudaMemcpy(got.data(), second, n * sizeof(int), cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy");
  expect_status(cudaMemcpy(waited.data(), third, n * sizeof(int), cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy");
  bool all = true;
  for (int i = 0; i < n; ++i)
    all = all && got[i] == 6 && waited[i] == 6;
  expect(all, "the consumer and the waiting stream see all the producer wrote");

  // Attributes with values a GPU refuses: nothing runs.
  struct Row {
    cudaLaunchAttribute attribute;
    const char *what;
  } rows[4] = {};
  rows[0].attribute.id = cudaLaunchAttributeAccessPolicyWindow;
  rows[0].attribute.val.accessPolicyWindow.hitRatio = 2.0f;
  rows[0].what = "an access-policy window with a hit ratio of 2";
  rows[1].attribute.id = cudaLaunchAttributeAccessPolicyWindow;
  rows[1].attribute.val.accessPolicyWindow.missProp = cudaAccessPropertyPersisting;
  rows[1].what = "an access-policy window persisting on a miss";
  rows[2].attribute.id = cudaLaunchAttributeProgrammaticEvent;
  rows[2].attribute.val.programmaticEvent.event = programmatic;
  rows[2].attribute.val.programmaticEvent.flags = cudaEventRecordExternal;
  rows[2].what = "a programmatic event recorded as external";
  rows[3].attribute.id = cudaLaunchAttributeLaunchCompletionEvent;
  rows[3].attribute.val.launchCompletionEvent.event = completion;
  rows[3].attribute.val.launchCompletionEvent.flags = 7;
  rows[3].what = "a launch-completion event with unknown flags";
  for (Row &row : rows) {
    config.attrs = &row.attribute;
    expect_status(cudaLaunchKernelEx(&config, addValue, first, n, 100), cudaErrorInvalidValue,
                  row.what);
  }
  cudaEvent_t destroyed;
  expect_status(cudaEventCreate(&destroyed), cudaSuccess, "cudaEventCreate");
  expect_status(cudaEventDestroy(destroyed), cudaSuccess, "cudaEventDestroy");
  cudaLaunchAttribute gone{};
  gone.id = cudaLaunchAttributeLaunchCompletionEvent;
  gone.val.launchCompletionEvent.event = destroyed;
  config.attrs = &gone;
  expect_status(cudaLaunchKernelEx(&config, addValue, first, n, 100),
                cudaErrorInvalidResourceHandle, "a destroyed launch-completion event");
  cudaGetLastError();
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect_status(cudaMemcpy(got.data(), first, n * sizeof(int), cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy");
  all = true;
  for (int i = 0; i < n; ++i)
    all = all && got[i] == 5;
  expect(all, "the refused launches ran nothing");
}

// Launch attributes the CPU device does not honour: each launch is refused with
// cudaErrorNotSupported, and said and counted (run-on-cpu then exits 70).
void refused_launch_attributes() {
  int *device = device_ints(8);
  int n = 8, value = 2;
  void *args[] = {&device, &n, &value};
  cudaLaunchAttribute cluster{};
  cluster.id = cudaLaunchAttributeClusterDimension;
  cluster.val.clusterDim.x = 2;
  cluster.val.clusterDim.y = cluster.val.clusterDim.z = 1;
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(2);
  config.blockDim = dim3(8);
  config.attrs = &cluster;
  config.numAttrs = 1;
  expect_status(cudaLaunchKernelExC(&config, reinterpret_cast<const void *>(addValue), args),
                cudaErrorNotSupported, "clusters of two blocks");
  cudaLaunchAttribute updatable{};
  updatable.id = cudaLaunchAttributeDeviceUpdatableKernelNode;
  config.attrs = &updatable;
  expect_status(cudaLaunchKernelEx(&config, addValue, device, n, value), cudaErrorNotSupported,
                "a kernel node device code updates");
  int host[8] = {};
  expect_status(cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect(host[0] == 0 && host[7] == 0, "the refused launches ran nothing");
}

// Host threads each drive their own stream at once; every thread's results are its own.
void concurrent_host_threads() {
  constexpr int kThreadCount = 8, n = 512, kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreadCount; ++t)
    threads.emplace_back([t, &wrong] {
      cudaStream_t stream;
      int *device = nullptr, *host = nullptr;
      if (cudaStreamCreate(&stream) != cudaSuccess || cudaMalloc(&device, n * sizeof(int)) ||
          cudaMallocHost(&host, n * sizeof(int))) {
        ++wrong;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < n; ++k)
          host[k] = k + t;
        cudaMemcpyAsync(device, host, n * sizeof(int), cudaMemcpyHostToDevice, stream);
        addValue<<<blocks_for(n), kThreads, 0, stream>>>(device, n, round);
        cudaMemcpyAsync(host, device, n * sizeof(int), cudaMemcpyDeviceToHost, stream);
        if (cudaStreamSynchronize(stream) != cudaSuccess)
          ++wrong;
        for (int k = 0; k < n; ++k)
          if (host[k] != k + t + round)
            ++wrong;
      }
      if (cudaStreamDestroy(stream) || cudaFree(device) || cudaFreeHost(host))
        ++wrong;
    });
  for (std::thread &thread : threads)
    thread.join();
  expect(wrong.load() == 0, "every thread's rounds came back right");
}

// cudaFree waits for queued work that uses the block, in this thread's streams or others'.
void free_while_work_in_flight() {
  constexpr int n = 1 << 16;
  int *source = device_ints(n), *target = device_ints(n);
  expect_status(cudaMemset(source, 0, n * sizeof(int)), cudaSuccess, "cudaMemset");
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  Gate gate;
  gate.hold(stream);
  copyPlusOne<<<blocks_for(n), kThreads, 0, stream>>>(source, target, n);
  expect_status(cudaMemcpyAsync(source, target, n * sizeof(int), cudaMemcpyDeviceToDevice, stream),
                cudaSuccess, "cudaMemcpyAsync");
  // Another host thread opens the gate a little later, while this one is in cudaFree.
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.release();
  });
  expect_status(cudaFree(target), cudaSuccess, "cudaFree of a block queued work uses");
  opener.join();
  int first = 0;
  expect_status(cudaMemcpy(&first, source, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect(first == 1, "the queued kernel and copy ran on the block before it was freed");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "no fault");
}

// A child of fork() uses the runtime while the parent's streams are busy.
void fork_child_uses_runtime() {
  constexpr int n = 64;
  int *device = device_ints(n);
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  Gate gate;
  gate.hold(stream);
  addValue<<<1, n, 0, stream>>>(device, n, 1);
  pid_t child = fork();
  if (child == 0) {
    // The parent's queued work does not run here; new work does.
    cudaStream_t own;
    int *data = nullptr, host[n] = {};
    bool ok = cudaStreamCreate(&own) == cudaSuccess && cudaMalloc(&data, sizeof host) == 0 &&
              cudaMemset(data, 0, sizeof host) == 0;
    if (ok) {
      addValue<<<1, n, 0, own>>>(data, n, 5);
      ok = cudaMemcpyAsync(host, data, sizeof host, cudaMemcpyDeviceToHost, own) == 0 &&
           cudaStreamSynchronize(own) == 0 && cudaDeviceSynchronize() == 0 && host[n - 1] == 5;
    }
    _exit(ok ? 0 : 3);
  }
  int status = -1;
  expect(child > 0 && waitpid(child, &status, 0) == child, "fork and wait");
  expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child ran its own work");
  gate.release();
  int host[n] = {};
  expect_status(cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect(host[0] == 1, "the parent's work still ran");
}

int thread_count() {
  FILE *status = std::fopen("/proc/self/status", "r");
  char line[128];
  int threads = -1;
  while (status && std::fgets(line, sizeof line, status))
    std::sscanf(line, "Threads: %d", &threads);
  if (status)
    std::fclose(status);
  return threads;
}

// Many streams with work do not keep as many threads once they are idle.
void idle_streams_keep_no_threads() {
  constexpr int kStreams = 500;
  int *device = device_ints(kStreams);
  std::vector<cudaStream_t> streams(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    expect_status(cudaStreamCreate(&streams[s]), cudaSuccess, "cudaStreamCreate");
    addValue<<<1, 1, 0, streams[s]>>>(device + s, 1, s);
  }
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  // The threads of idle streams end by themselves; wait up to ten seconds for that.
  int threads = thread_count();
  for (int tries = 0; tries < 1000 && threads > 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = thread_count();
  }
  expect(threads > 0 && threads <= 50, "idle streams' threads ended");
  // The streams still work: each gets a thread again.
  for (int s = 0; s < kStreams; ++s)
    addValue<<<1, 1, 0, streams[s]>>>(device + s, 1, 1);
  std::vector<int> host(kStreams);
  expect_status(cudaMemcpy(host.data(), device, kStreams * sizeof(int), cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy");
  bool all_right = true;
  for (int s = 0; s < kStreams; ++s)
    all_right &= host[s] == s + 1;
  expect(all_right, "every stream ran both its kernels");
}

const checks::Case cases[] = {
    {"idle_streams_keep_no_threads", idle_streams_keep_no_threads},
    {"pipeline", pipeline},
    {"launch_returns_before_kernel_runs", launch_returns_before_kernel_runs},
    {"fault_surfaces_at_synchronisation", fault_surfaces_at_synchronisation},
    {"launch_blocking", launch_blocking},
    {"callbacks_in_stream_order", callbacks_in_stream_order},
    {"callbacks_may_not_wait", callbacks_may_not_wait},
    {"symbol_copies_in_stream_order", symbol_copies_in_stream_order},
    {"device_output_at_synchronisation", device_output_at_synchronisation},
    {"legacy_stream_waits_for_blocking_streams", legacy_stream_waits_for_blocking_streams},
    {"non_blocking_stream_does_not_wait", non_blocking_stream_does_not_wait},
    {"events", events},
    {"stream_errors", stream_errors},
    {"captured_graph_replayed", captured_graph_replayed},
    {"capture_errors", capture_errors},
    {"launch_forms", launch_forms},
    {"launch_attributes", launch_attributes},
    {"refused_launch_attributes", refused_launch_attributes},
    {"concurrent_host_threads", concurrent_host_threads},
    {"free_while_work_in_flight", free_while_work_in_flight},
    {"fork_child_uses_runtime", fork_child_uses_runtime},
};

} // namespace

int main(int argc, char **argv) {
  checks::program = "streams";
  return checks::run_case(cases, argc, argv);
}
