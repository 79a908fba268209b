// Device memory and events shared between processes, as multi-process CUDA code shares them: a
// parent forks its workers before it touches the device, exports a buffer and an event through
// a block of shared host memory, and each worker opens them, waits for the parent's event,
// works on its slice and closes them again; the same through graphs' event nodes. Also the
// refusals: handles of the opening process itself, forged or stale handles, memory and events
// that cannot be shared, exports past the descriptor limit; and the check of an opened buffer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "program_checks.h"

using namespace checks;

constexpr int kWorkers = 2;
constexpr int kCount = 4096; // integers in the shared buffer, a slice for each worker

__global__ void fill(int *data, int count, int offset) {
  int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count)
    data[index] = index + offset;
}

// Adds `amount` to each of the slice's integers, counting those that held what fill wrote.
__global__ void addToSlice(int *data, int first, int count, int offset, int amount, int *matched) {
  int index = first + blockIdx.x * blockDim.x + threadIdx.x;
  if (index < first + count) {
    if (data[index] == index + offset)
      atomicAdd(matched, 1);
    data[index] += amount;
  }
}

__global__ void writeAt(int *data, int index) { data[index] = 1; }

// What the processes share: the handles, and counters each side waits on.
struct Shared {
  cudaIpcMemHandle_t memory;
  cudaIpcEventHandle_t event;
  std::atomic<int> published; // 1 once the handles are in place
  std::atomic<int> queried;   // workers that saw the event not yet happened
  std::atomic<int> finished;  // workers done with the buffer
  std::atomic<int> released;  // 1 once the parent is done
  int matched[kWorkers];
};

Shared *make_shared_block() {
  void *block =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return new (block) Shared();
}

// Waits until `counter` reaches `value`; false (and a failed check) after ten seconds.
bool wait_for(const std::atomic<int> &counter, int value, const char *what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load() < value) {
    if (std::chrono::steady_clock::now() > deadline) {
      expect(false, what);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `body` in a child process and returns its pid; the child's exit status is its checks'.
template <typename Body> pid_t spawn(Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    _exit(failures == 0 ? 0 : 1);
  }
  expect(pid > 0, "fork");
  return pid;
}

void expect_clean_exit(pid_t pid, const char *what) {
  int status = 0;
  expect(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, what);
}

void worker(Shared *shared, int rank) {
  if (!wait_for(shared->published, 1, "the parent publishes its handles"))
    return;
  int *buffer = nullptr;
  cudaEvent_t ready;
  expect_status(cudaIpcOpenMemHandle(reinterpret_cast<void **>(&buffer), shared->memory,
                                     cudaIpcMemLazyEnablePeerAccess),
                cudaSuccess, "cudaIpcOpenMemHandle");
  expect_status(cudaIpcOpenEventHandle(&ready, shared->event), cudaSuccess,
                "cudaIpcOpenEventHandle");
  if (failures)
    return;
  // The same handle again gives the same mapping, which then needs two closes.
  int *again = nullptr;
  expect_status(cudaIpcOpenMemHandle(reinterpret_cast<void **>(&again), shared->memory,
                                     cudaIpcMemLazyEnablePeerAccess),
                cudaSuccess, "cudaIpcOpenMemHandle again");
  expect(again == buffer, "an open handle opened again gives the same pointer");
  cudaPointerAttributes attributes;
  expect_status(cudaPointerGetAttributes(&attributes, buffer + 5), cudaSuccess,
                "cudaPointerGetAttributes");
  expect(attributes.type == cudaMemoryTypeDevice, "an opened buffer is device memory");
  expect_status(cudaFree(buffer), cudaErrorInvalidValue, "cudaFree of an opened buffer");
  // The parent holds its stream, so its record has not happened yet.
  expect_status(cudaEventQuery(ready), cudaErrorNotReady, "cudaEventQuery before the record");
  shared->queried.fetch_add(1);

  cudaStream_t stream;
  int *matched = nullptr;
  cudaStreamCreate(&stream);
  cudaMalloc(&matched, sizeof(int));
  cudaMemsetAsync(matched, 0, sizeof(int), stream);
  expect_status(cudaStreamWaitEvent(stream, ready, 0), cudaSuccess, "cudaStreamWaitEvent");
  const int slice = kCount / kWorkers;
  addToSlice<<<(slice + 255) / 256, 256, 0, stream>>>(buffer, rank * slice, slice, 7,
                                                      1000 * (rank + 1), matched);
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "the worker's kernel");
  expect_status(cudaEventSynchronize(ready), cudaSuccess, "cudaEventSynchronize");
  expect_status(cudaEventQuery(ready), cudaSuccess, "cudaEventQuery after the record");
  cudaMemcpy(&shared->matched[rank], matched, sizeof(int), cudaMemcpyDeviceToHost);
  expect_status(cudaIpcCloseMemHandle(buffer), cudaSuccess, "cudaIpcCloseMemHandle");
  expect_status(cudaIpcCloseMemHandle(buffer), cudaSuccess, "the second cudaIpcCloseMemHandle");
  expect_status(cudaIpcCloseMemHandle(buffer), cudaErrorInvalidValue,
                "cudaIpcCloseMemHandle of a closed buffer");
  expect_status(cudaEventDestroy(ready), cudaSuccess, "cudaEventDestroy of an opened event");
  cudaFree(matched);
  cudaStreamDestroy(stream);
  shared->finished.fetch_add(1);
}

// The parent fills the buffer behind a held stream and records the event; the workers open
// both, see the event pending, then add to their slices once it has happened.
void share_buffer_and_event() {
  Shared *shared = make_shared_block();
  pid_t workers[kWorkers];
  for (int rank = 0; rank < kWorkers; ++rank)
    workers[rank] = spawn([=] { worker(shared, rank); });

  int *buffer = nullptr;
  cudaEvent_t ready;
  cudaStream_t stream;
  expect_status(cudaMalloc(&buffer, kCount * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming | cudaEventInterprocess),
                cudaSuccess, "cudaEventCreateWithFlags(cudaEventInterprocess)");
  // An interior pointer names its whole allocation.
  expect_status(cudaIpcGetMemHandle(&shared->memory, buffer + 100), cudaSuccess,
                "cudaIpcGetMemHandle");
  expect_status(cudaIpcGetEventHandle(&shared->event, ready), cudaSuccess, "cudaIpcGetEventHandle");
  cudaStreamCreate(&stream);
  Gate gate;
  gate.hold(stream);
  fill<<<kCount / 256, 256, 0, stream>>>(buffer, kCount, 7);
  expect_status(cudaEventRecord(ready, stream), cudaSuccess, "cudaEventRecord");
  shared->published.store(1);
  wait_for(shared->queried, kWorkers, "the workers query the event");
  gate.release();
  wait_for(shared->finished, kWorkers, "the workers finish");
  for (pid_t pid : workers)
    expect_clean_exit(pid, "a worker's checks all held");

  static int host[kCount];
  cudaMemcpy(host, buffer, sizeof host, cudaMemcpyDeviceToHost);
  int wrong = 0;
  for (int k = 0; k < kCount; ++k)
    wrong += host[k] != k + 7 + 1000 * (k / (kCount / kWorkers) + 1);
  expect(wrong == 0, "every worker's additions are in the parent's buffer");
  for (int rank = 0; rank < kWorkers; ++rank)
    expect(shared->matched[rank] == kCount / kWorkers,
           "each worker's kernel saw the parent's data: it waited for the event");
  expect_status(cudaEventDestroy(ready), cudaSuccess, "cudaEventDestroy");
  expect_status(cudaFree(buffer), cudaSuccess, "cudaFree of an exported buffer");
  cudaStreamDestroy(stream);
}

// The same through graphs: the parent's graph fills the buffer behind a held host node and
// records the event in a record node; the worker's graph waits for it in a wait node.
void graph_event_nodes() {
  Shared *shared = make_shared_block();
  const int count = 1024;
  const pid_t worker = spawn([=] {
    if (!wait_for(shared->published, 1, "the parent publishes its handles"))
      return;
    int *buffer = nullptr, *matched = nullptr;
    cudaEvent_t ready;
    expect_status(cudaIpcOpenMemHandle(reinterpret_cast<void **>(&buffer), shared->memory,
                                       cudaIpcMemLazyEnablePeerAccess),
                  cudaSuccess, "cudaIpcOpenMemHandle");
    expect_status(cudaIpcOpenEventHandle(&ready, shared->event), cudaSuccess,
                  "cudaIpcOpenEventHandle");
    if (failures)
      return;
    cudaMalloc(&matched, sizeof(int));
    cudaMemset(matched, 0, sizeof(int));
    expect_status(cudaEventQuery(ready), cudaErrorNotReady, "the graph's record is pending");
    cudaGraph_t graph;
    cudaGraphNode_t wait, add;
    cudaGraphCreate(&graph, 0);
    expect_status(cudaGraphAddEventWaitNode(&wait, graph, nullptr, 0, ready), cudaSuccess,
                  "cudaGraphAddEventWaitNode");
    int first = 0, offset = 7, amount = 1;
    int slice = count;
    void *arguments[] = {&buffer, &first, &slice, &offset, &amount, &matched};
    cudaKernelNodeParams kernel = {
        reinterpret_cast<void *>(addToSlice), dim3(count / 256), dim3(256), 0, arguments, nullptr};
    expect_status(cudaGraphAddKernelNode(&add, graph, &wait, 1, &kernel), cudaSuccess,
                  "cudaGraphAddKernelNode");
    cudaGraphExec_t exec;
    expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
    cudaStream_t stream;
    cudaStreamCreate(&stream);
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
    shared->queried.fetch_add(1);
    expect_status(cudaStreamSynchronize(stream), cudaSuccess, "the worker's graph");
    cudaMemcpy(&shared->matched[0], matched, sizeof(int), cudaMemcpyDeviceToHost);
    cudaIpcCloseMemHandle(buffer);
    shared->finished.fetch_add(1);
  });

  int *buffer = nullptr;
  cudaEvent_t ready;
  cudaMalloc(&buffer, count * sizeof(int));
  cudaEventCreateWithFlags(&ready, cudaEventDisableTiming | cudaEventInterprocess);
  cudaIpcGetMemHandle(&shared->memory, buffer);
  cudaIpcGetEventHandle(&shared->event, ready);
  Gate gate;
  cudaGraph_t graph;
  cudaGraphNode_t hold, fill_node, record;
  cudaGraphCreate(&graph, 0);
  cudaHostNodeParams host = {Gate::wait, &gate};
  cudaGraphAddHostNode(&hold, graph, nullptr, 0, &host);
  int total = count, offset = 7;
  void *arguments[] = {&buffer, &total, &offset};
  cudaKernelNodeParams kernel = {
      reinterpret_cast<void *>(fill), dim3(count / 256), dim3(256), 0, arguments, nullptr};
  cudaGraphAddKernelNode(&fill_node, graph, &hold, 1, &kernel);
  expect_status(cudaGraphAddEventRecordNode(&record, graph, &fill_node, 1, ready), cudaSuccess,
                "cudaGraphAddEventRecordNode");
  cudaGraphExec_t exec;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
  shared->published.store(1);
  wait_for(shared->queried, 1, "the worker launches its graph");
  std::this_thread::sleep_for(std::chrono::milliseconds(20)); // its wait node waits meanwhile
  gate.release();
  wait_for(shared->finished, 1, "the worker finishes");
  expect_clean_exit(worker, "the worker's checks all held");
  expect(shared->matched[0] == count, "the worker's graph waited for the parent's record node");
  cudaStreamSynchronize(stream);
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaEventDestroy(ready);
  cudaFree(buffer);
}

// Refusals within one process.
void refusals() {
  int *buffer = nullptr, *host = nullptr;
  cudaMalloc(&buffer, 256);
  cudaMallocHost(&host, 256);
  int on_stack = 0;
  cudaIpcMemHandle_t handle;
  struct Row {
    const void *pointer;
    const char *what;
  } rows[] = {{nullptr, "a null pointer"},
              {&on_stack, "host memory"},
              {host, "page-locked host memory"},
              {buffer + 64, "one past the end of an allocation"}};
  for (const Row &row : rows) {
    expect_status(cudaIpcGetMemHandle(&handle, const_cast<void *>(row.pointer)),
                  cudaErrorInvalidValue, row.what);
    cudaGetLastError();
  }
  expect_status(cudaIpcGetMemHandle(&handle, buffer), cudaSuccess, "cudaIpcGetMemHandle");
  cudaIpcMemHandle_t again;
  expect_status(cudaIpcGetMemHandle(&again, buffer + 10), cudaSuccess, "cudaIpcGetMemHandle again");
  expect(std::memcmp(&handle, &again, sizeof handle) == 0, "an allocation has one handle");
  void *opened = nullptr;
  expect_status(cudaIpcOpenMemHandle(&opened, handle, cudaIpcMemLazyEnablePeerAccess),
                cudaErrorDeviceUninitialized, "opening a handle in the process that made it");
  cudaIpcMemHandle_t forged;
  std::memset(&forged, 0x5a, sizeof forged);
  expect_status(cudaIpcOpenMemHandle(&opened, forged, cudaIpcMemLazyEnablePeerAccess),
                cudaErrorInvalidResourceHandle, "opening a forged handle");
  expect_status(cudaIpcOpenMemHandle(&opened, handle, 2), cudaErrorInvalidValue,
                "opening with unknown flags");
  expect_status(cudaIpcCloseMemHandle(buffer), cudaErrorInvalidValue,
                "cudaIpcCloseMemHandle of memory that was not opened");
  expect_status(cudaGetLastError(), cudaErrorInvalidValue, "a refusal is the last error");

  cudaEvent_t plain, timed;
  cudaEventCreateWithFlags(&plain, cudaEventDisableTiming);
  cudaIpcEventHandle_t event_handle;
  expect_status(cudaIpcGetEventHandle(&event_handle, plain), cudaErrorInvalidResourceHandle,
                "the handle of an event made without cudaEventInterprocess");
  expect_status(cudaEventCreateWithFlags(&timed, cudaEventInterprocess), cudaErrorInvalidValue,
                "an interprocess event that keeps timing");
  cudaEvent_t shared_event, opened_event;
  cudaEventCreateWithFlags(&shared_event, cudaEventInterprocess | cudaEventDisableTiming);
  expect_status(cudaIpcGetEventHandle(&event_handle, shared_event), cudaSuccess,
                "cudaIpcGetEventHandle");
  expect_status(cudaIpcOpenEventHandle(&opened_event, event_handle), cudaErrorDeviceUninitialized,
                "opening an event handle in the process that made it");
  float ms = 0;
  cudaEventRecord(shared_event);
  cudaEventSynchronize(shared_event);
  expect_status(cudaEventElapsedTime(&ms, shared_event, shared_event),
                cudaErrorInvalidResourceHandle, "timing an interprocess event");
  cudaGetLastError();
  cudaEventDestroy(plain);
  cudaEventDestroy(shared_event);
  cudaFreeHost(host);
  cudaFree(buffer);
}

// Handles that no longer name what they named: the allocation was freed, the event destroyed,
// the handle's number altered, the process gone.
void stale_handles() {
  Shared *shared = make_shared_block();
  const pid_t opener = spawn([=] {
    if (!wait_for(shared->published, 1, "the parent publishes its handles"))
      return;
    void *opened = nullptr;
    cudaEvent_t event;
    expect_status(cudaIpcOpenMemHandle(&opened, shared->memory, cudaIpcMemLazyEnablePeerAccess),
                  cudaErrorInvalidResourceHandle, "opening the handle of a freed allocation");
    expect_status(cudaIpcOpenEventHandle(&event, shared->event), cudaErrorInvalidResourceHandle,
                  "opening the handle of a destroyed event");
    shared->finished.fetch_add(1);
    wait_for(shared->released, 1, "the parent goes on");
  });
  int *buffer = nullptr;
  cudaEvent_t event;
  cudaMalloc(&buffer, 256);
  cudaEventCreateWithFlags(&event, cudaEventInterprocess | cudaEventDisableTiming);
  cudaIpcGetMemHandle(&shared->memory, buffer);
  cudaIpcGetEventHandle(&shared->event, event);
  cudaFree(buffer);
  cudaEventDestroy(event);
  shared->published.store(1);
  wait_for(shared->finished, 1, "the child tries the stale handles");
  shared->released.store(1);
  expect_clean_exit(opener, "the child's checks all held");

  // A live allocation's handle with a byte of what names the file changed: the magic number,
  // the kind, the process, the descriptor or the nonce.
  cudaMalloc(&buffer, 256);
  cudaIpcMemHandle_t handle;
  cudaIpcGetMemHandle(&handle, buffer);
  const pid_t checker = spawn([=] {
    for (int byte = 0; byte < 24; ++byte) {
      cudaIpcMemHandle_t changed = handle;
      changed.reserved[byte] ^= 0x10;
      void *opened = nullptr;
      const cudaError_t status =
          cudaIpcOpenMemHandle(&opened, changed, cudaIpcMemLazyEnablePeerAccess);
      // A changed process number may happen to be this process's own.
      expect(status == cudaErrorInvalidResourceHandle ||
                 (byte >= 8 && byte < 12 && status == cudaErrorDeviceUninitialized),
             "a handle with a changed byte is refused");
    }
    void *opened = nullptr;
    expect_status(cudaIpcOpenMemHandle(&opened, handle, cudaIpcMemLazyEnablePeerAccess),
                  cudaSuccess, "the unchanged handle opens");
    expect_status(cudaIpcCloseMemHandle(opened), cudaSuccess, "cudaIpcCloseMemHandle");
  });
  expect_clean_exit(checker, "the altered handles' checks all held");
  const pid_t ended = spawn([=] {
    int *own = nullptr;
    cudaMalloc(&own, 64);
    cudaIpcGetMemHandle(&shared->memory, own);
  });
  expect_clean_exit(ended, "the child that exports and ends");
  void *opened = nullptr;
  expect_status(cudaIpcOpenMemHandle(&opened, shared->memory, cudaIpcMemLazyEnablePeerAccess),
                cudaErrorInvalidResourceHandle, "opening the handle of a process that ended");
  cudaFree(buffer);
}

// Each export holds a file descriptor: when the process may open no more, an export or an
// interprocess event fails with cudaErrorMemoryAllocation, and a free makes room again.
void descriptor_limit() {
  const pid_t limited = spawn([] {
    int *buffers[64];
    for (int *&buffer : buffers)
      cudaMalloc(&buffer, 100);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    int open_now = 0;
    for (int fd = 0; fd < 4096; ++fd)
      open_now += fcntl(fd, F_GETFD) != -1;
    limit.rlim_cur = rlim_t(open_now + 8); // room for a few exports only
    expect(setrlimit(RLIMIT_NOFILE, &limit) == 0, "setrlimit");
    cudaIpcMemHandle_t handle;
    int exported = 0;
    cudaError_t status = cudaSuccess;
    while (exported < 64 &&
           (status = cudaIpcGetMemHandle(&handle, buffers[exported])) == cudaSuccess)
      ++exported;
    expect(exported > 0 && exported < 64, "some exports succeed, then one fails");
    expect_status(status, cudaErrorMemoryAllocation, "an export past the descriptor limit");
    cudaEvent_t event;
    expect_status(cudaEventCreateWithFlags(&event, cudaEventInterprocess | cudaEventDisableTiming),
                  cudaErrorMemoryAllocation, "an interprocess event past the descriptor limit");
    expect_status(cudaIpcGetMemHandle(&handle, buffers[0]), cudaSuccess,
                  "an allocation exported already");
    cudaFree(buffers[0]);
    expect_status(cudaIpcGetMemHandle(&handle, buffers[exported]), cudaSuccess,
                  "an export once a free closed a descriptor");
  });
  expect_clean_exit(limited, "the limited child's checks all held");
}

// The opened mapping is a checked allocation: a kernel's access past its end is found.
void checked_mapping() {
  Shared *shared = make_shared_block();
  const pid_t opener = spawn([=] {
    if (!wait_for(shared->published, 1, "the parent publishes its handle"))
      return;
    int *opened = nullptr;
    expect_status(cudaIpcOpenMemHandle(reinterpret_cast<void **>(&opened), shared->memory,
                                       cudaIpcMemLazyEnablePeerAccess),
                  cudaSuccess, "cudaIpcOpenMemHandle");
    writeAt<<<1, 1>>>(opened, 1000);
    expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress,
                  "a write past the end of the opened buffer");
  });
  int *buffer = nullptr;
  cudaMalloc(&buffer, 1000 * sizeof(int));
  cudaIpcGetMemHandle(&shared->memory, buffer);
  shared->published.store(1);
  expect_clean_exit(opener, "the child's checks all held");
  cudaFree(buffer);
}

int main(int argc, char **argv) {
  program = "ipc";
  static const Case cases[] = {{"share_buffer_and_event", share_buffer_and_event},
                               {"graph_event_nodes", graph_event_nodes},
                               {"refusals", refusals},
                               {"stale_handles", stale_handles},
                               {"descriptor_limit", descriptor_limit},
                               {"checked_mapping", checked_mapping}};
  return run_case(cases, argc, argv);
}
