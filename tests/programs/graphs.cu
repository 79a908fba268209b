// Graphs built by hand and by capture, run whole: each case is named by the first argument and
// checks every result; exit status 0 means the case behaved as on a GPU.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

__global__ void scaleInto(const int *from, int *to, int n, int factor) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    to[i] = from[i] * factor;
}

__global__ void sumInto(const int *a, const int *b, int *to, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    to[i] = a[i] + b[i];
}

// A loop's body: counts down and keeps the loop going while the count is positive.
__global__ void countDown(int *count, int *iterations, cudaGraphConditionalHandle handle) {
  --*count;
  ++*iterations;
  cudaGraphSetConditional(handle, *count > 0);
}

__global__ void setCondition(const int *value, cudaGraphConditionalHandle handle) {
  cudaGraphSetConditional(handle, *value);
}

__global__ void store(int *to, int value) { *to = value; }

namespace {

constexpr int kThreads = 64;
unsigned blocks_for(int n) { return (n + kThreads - 1) / kThreads; }

// CUDA 13 gave the dependency calls edge data; CUDA 12 has them without.
cudaError_t add_dependency(cudaGraph_t graph, cudaGraphNode_t from, cudaGraphNode_t to) {
#if CUDART_VERSION >= 13000
  return cudaGraphAddDependencies(graph, &from, &to, nullptr, 1);
#else
  return cudaGraphAddDependencies(graph, &from, &to, 1);
#endif
}

cudaError_t remove_dependency(cudaGraph_t graph, cudaGraphNode_t from, cudaGraphNode_t to) {
#if CUDART_VERSION >= 13000
  return cudaGraphRemoveDependencies(graph, &from, &to, nullptr, 1);
#else
  return cudaGraphRemoveDependencies(graph, &from, &to, 1);
#endif
}

cudaError_t edges_of(cudaGraph_t graph, cudaGraphNode_t *from, cudaGraphNode_t *to, size_t *count) {
#if CUDART_VERSION >= 13000
  return cudaGraphGetEdges(graph, from, to, nullptr, count);
#else
  return cudaGraphGetEdges(graph, from, to, count);
#endif
}

cudaError_t dependencies_of(cudaGraphNode_t node, cudaGraphNode_t *nodes, size_t *count) {
#if CUDART_VERSION >= 13000
  return cudaGraphNodeGetDependencies(node, nodes, nullptr, count);
#else
  return cudaGraphNodeGetDependencies(node, nodes, count);
#endif
}

cudaError_t dependents_of(cudaGraphNode_t node, cudaGraphNode_t *nodes, size_t *count) {
#if CUDART_VERSION >= 13000
  return cudaGraphNodeGetDependentNodes(node, nodes, nullptr, count);
#else
  return cudaGraphNodeGetDependentNodes(node, nodes, count);
#endif
}

// cudaGraphAddNode: CUDA 13 takes edge data, CUDA 12 has that form as _v2.
cudaError_t add_node(cudaGraphNode_t *node, cudaGraph_t graph, const cudaGraphNode_t *after,
                     size_t count, cudaGraphNodeParams *params) {
#if CUDART_VERSION >= 13000
  return cudaGraphAddNode(node, graph, after, nullptr, count, params);
#else
  return cudaGraphAddNode(node, graph, after, count, params);
#endif
}

// The next captured work on `stream` follows `node` (and, with the add flag, what it did).
cudaError_t update_capture_dependencies(cudaStream_t stream, cudaGraphNode_t *node,
                                        unsigned flags) {
#if CUDART_VERSION >= 13000
  return cudaStreamUpdateCaptureDependencies(stream, node, nullptr, 1, flags);
#else
  return cudaStreamUpdateCaptureDependencies(stream, node, 1, flags);
#endif
}

// A conditional node of `type` on `handle` after `after`, with `size` bodies.
cudaError_t add_conditional(cudaGraphNode_t *node, cudaGraph_t graph, cudaGraphNode_t after,
                            cudaGraphConditionalHandle handle, cudaGraphConditionalNodeType type,
                            unsigned size, cudaGraph_t **bodies) {
  cudaGraphNodeParams params = {};
  params.type = cudaGraphNodeTypeConditional;
  params.conditional.handle = handle;
  params.conditional.type = type;
  params.conditional.size = size;
  cudaError_t status = add_node(node, graph, after ? &after : nullptr, after ? 1 : 0, &params);
  *bodies = params.conditional.phGraph_out;
  return status;
}

// A kernel node of one thread running `func` with `arguments`.
cudaError_t add_one_thread(cudaGraphNode_t *node, cudaGraph_t graph, void *func, void **arguments) {
  cudaKernelNodeParams p = {};
  p.func = func;
  p.gridDim = dim3(1);
  p.blockDim = dim3(1);
  p.kernelParams = arguments;
  return cudaGraphAddKernelNode(node, graph, nullptr, 0, &p);
}

int *device_ints(int n) {
  int *data = nullptr;
  expect_status(cudaMalloc(&data, n * sizeof(int)), cudaSuccess, "cudaMalloc");
  return data;
}

cudaKernelNodeParams kernel_params(void *func, int n, void **arguments) {
  cudaKernelNodeParams p = {};
  p.func = func;
  p.gridDim = dim3(blocks_for(n));
  p.blockDim = dim3(kThreads);
  p.kernelParams = arguments;
  return p;
}

// What the host node sees when the graph reaches it: the copy before it is done.
struct Seen {
  const int *host = nullptr;
  int first = 0, last = 0, calls = 0;
  int n = 0;
};
void CUDART_CB look(void *data) {
  auto *seen = static_cast<Seen *>(data);
  seen->first = seen->host[0];
  seen->last = seen->host[seen->n - 1];
  ++seen->calls;
}

// memset -> two kernels (fan-out) -> a kernel that joins them (fan-in) -> a child graph that adds
// to the result -> a copy to pageable memory -> a host node; launched several times with the
// executable graph's kernel and copy parameters changed between launches.
void hand_built_graph() {
  constexpr int n = 200;
  int *a = device_ints(n), *b = device_ints(n), *sum = device_ints(n);
  std::vector<int> host(n, -1), other(n, -1);
  cudaGraph_t graph = nullptr, child = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");

  cudaMemsetParams set = {};
  set.dst = a;
  set.value = 2;
  set.elementSize = sizeof(int);
  set.width = n;
  set.height = 1;
  cudaGraphNode_t set_node, scale_node, add_node, join_node, child_node, copy_node, host_node;
  expect_status(cudaGraphAddMemsetNode(&set_node, graph, nullptr, 0, &set), cudaSuccess,
                "memset node");
  int factor = 3, value = 10, count = n;
  void *scale_args[] = {&a, &b, &count, &factor};
  cudaKernelNodeParams scale = kernel_params(reinterpret_cast<void *>(scaleInto), n, scale_args);
  expect_status(cudaGraphAddKernelNode(&scale_node, graph, &set_node, 1, &scale), cudaSuccess,
                "kernel node after the memset");
  void *add_args[] = {&a, &count, &value};
  cudaKernelNodeParams add = kernel_params(reinterpret_cast<void *>(addValue), n, add_args);
  expect_status(cudaGraphAddKernelNode(&add_node, graph, nullptr, 0, &add), cudaSuccess,
                "kernel node without dependencies");
  expect_status(add_dependency(graph, set_node, add_node), cudaSuccess, "cudaGraphAddDependencies");
  // Both read `a`: the adding kernel must run after the scaling one reads it.
  expect_status(add_dependency(graph, scale_node, add_node), cudaSuccess, "scale before add");
  void *join_args[] = {&a, &b, &sum, &count};
  cudaKernelNodeParams join = kernel_params(reinterpret_cast<void *>(sumInto), n, join_args);
  cudaGraphNode_t fan_in[] = {scale_node, add_node};
  expect_status(cudaGraphAddKernelNode(&join_node, graph, fan_in, 2, &join), cudaSuccess,
                "kernel node joining two");

  expect_status(cudaGraphCreate(&child, 0), cudaSuccess, "child cudaGraphCreate");
  int one = 1;
  void *child_args[] = {&sum, &count, &one};
  cudaKernelNodeParams child_add = kernel_params(reinterpret_cast<void *>(addValue), n, child_args);
  cudaGraphNode_t first_child, second_child;
  expect_status(cudaGraphAddKernelNode(&first_child, child, nullptr, 0, &child_add), cudaSuccess,
                "child kernel node");
  expect_status(cudaGraphAddKernelNode(&second_child, child, &first_child, 1, &child_add),
                cudaSuccess, "second child kernel node");
  expect_status(cudaGraphAddChildGraphNode(&child_node, graph, &join_node, 1, child), cudaSuccess,
                "child graph node");
  // The node holds a copy: changing the child afterwards changes nothing in the graph.
  expect_status(cudaGraphDestroyNode(second_child), cudaSuccess, "destroy a child's node");

  expect_status(cudaGraphAddMemcpyNode1D(&copy_node, graph, &child_node, 1, host.data(), sum,
                                         n * sizeof(int), cudaMemcpyDeviceToHost),
                cudaSuccess, "copy node to pageable memory");
  Seen seen;
  seen.host = host.data();
  seen.n = n;
  cudaHostNodeParams look_params = {look, &seen};
  expect_status(cudaGraphAddHostNode(&host_node, graph, &copy_node, 1, &look_params), cudaSuccess,
                "host node");

  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  // a = 2, b = 3a, a += 10, sum = a + b + 2 (two child kernels), copied out.
  expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "first launch");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(host[0] == 12 + 6 + 2 && host[n - 1] == 20, "the first launch's result");
  expect(seen.calls == 1 && seen.first == 20 && seen.last == 20,
         "the host node ran after the copy before it");

  // A new factor for the executable graph only; the graph keeps its own.
  factor = 5;
  expect_status(cudaGraphExecKernelNodeSetParams(exec, scale_node, &scale), cudaSuccess,
                "cudaGraphExecKernelNodeSetParams");
  factor = 3; // the arguments were copied when the parameters were set
  expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "second launch");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(host[0] == 12 + 10 + 2 && seen.calls == 2, "the second launch used the new factor");

  // The scaling kernel disabled: b keeps 3a (6) from the first launch, sum = 12 + 6 + 2.
  unsigned enabled = 0;
  expect_status(cudaGraphNodeGetEnabled(exec, scale_node, &enabled), cudaSuccess, "enabled?");
  expect(enabled == 1, "nodes start enabled");
  expect_status(cudaGraphNodeSetEnabled(exec, scale_node, 0), cudaSuccess, "disable a kernel");
  expect_status(cudaGraphNodeSetEnabled(exec, host_node, 0), cudaErrorInvalidValue,
                "disable a host node");
  expect_status(cudaMemset(b, 0, n * sizeof(int)), cudaSuccess, "clear b");
  expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "launch with the kernel disabled");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(host[0] == 12 + 0 + 2 && seen.calls == 3, "a disabled kernel runs as an empty node");
  expect_status(cudaGraphNodeSetEnabled(exec, scale_node, 1), cudaSuccess, "enable it again");

  // The copy now goes to another buffer.
  cudaMemcpy3DParms copy = {};
  copy.srcPtr = make_cudaPitchedPtr(sum, n * sizeof(int), n * sizeof(int), 1);
  copy.dstPtr = make_cudaPitchedPtr(other.data(), n * sizeof(int), n * sizeof(int), 1);
  copy.extent = make_cudaExtent(n * sizeof(int), 1, 1);
  copy.kind = cudaMemcpyDeviceToHost;
  expect_status(cudaGraphExecMemcpyNodeSetParams(exec, copy_node, &copy), cudaSuccess,
                "cudaGraphExecMemcpyNodeSetParams");
  std::fill(host.begin(), host.end(), -1);
  expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "third launch");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(other[0] == 24 && other[n - 1] == 24 && host[0] == -1 && seen.calls == 4,
         "the third launch copied into the new buffer");

  // The child graph's kernels add 5 each in the exec, from another graph of the same shape.
  cudaGraph_t other_child = nullptr;
  expect_status(cudaGraphCreate(&other_child, 0), cudaSuccess, "cudaGraphCreate");
  int five = 5;
  void *five_args[] = {&sum, &count, &five};
  cudaKernelNodeParams add_five = kernel_params(reinterpret_cast<void *>(addValue), n, five_args);
  cudaGraphNode_t first_five, second_five;
  expect_status(cudaGraphAddKernelNode(&first_five, other_child, nullptr, 0, &add_five),
                cudaSuccess, "kernel node");
  expect_status(cudaGraphExecChildGraphNodeSetParams(exec, child_node, other_child),
                cudaErrorInvalidValue, "a child graph of another shape");
  expect_status(cudaGraphAddKernelNode(&second_five, other_child, &first_five, 1, &add_five),
                cudaSuccess, "kernel node");
  expect_status(cudaGraphExecChildGraphNodeSetParams(exec, child_node, other_child), cudaSuccess,
                "cudaGraphExecChildGraphNodeSetParams");
  expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "launch with the new child");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect(other[0] == 12 + 10 + 10, "the child graph node's kernels took the new parameters");
  expect_status(cudaGraphDestroy(other_child), cudaSuccess, "cudaGraphDestroy");

  // The whole graph's parameters from a copy of it with another memset value.
  cudaGraph_t clone = nullptr;
  expect_status(cudaGraphClone(&clone, graph), cudaSuccess, "cudaGraphClone");
  cudaGraphNode_t cloned_set = nullptr;
  expect_status(cudaGraphNodeFindInClone(&cloned_set, set_node, clone), cudaSuccess,
                "cudaGraphNodeFindInClone");
  set.value = 4;
  expect_status(cudaGraphMemsetNodeSetParams(cloned_set, &set), cudaSuccess,
                "cudaGraphMemsetNodeSetParams");
  cudaGraphExecUpdateResultInfo info = {};
  expect_status(cudaGraphExecUpdate(exec, clone, &info), cudaSuccess, "cudaGraphExecUpdate");
  expect(info.result == cudaGraphExecUpdateSuccess, "the update's result");
  for (int round = 0; round < 3; ++round) {
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "launch after the update");
  }
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  // a = 4, b = 12, a = 14, sum = 28; the update took the clone's copy back to `host` too.
  expect(host[0] == 28 && host[n - 1] == 28 && seen.calls == 8,
         "launches after the update used the clone's parameters");

  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(clone), cudaSuccess, "destroy the clone");
  expect_status(cudaGraphDestroy(child), cudaSuccess, "destroy the child");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaStreamDestroy(stream), cudaSuccess, "cudaStreamDestroy");
}

// What a graph says about itself: nodes, roots, types, edges both ways, parameters read back.
void graph_queries() {
  int *data = device_ints(8);
  cudaGraph_t graph = nullptr, child = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  expect_status(cudaGraphCreate(&child, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphNode_t root, other_root, kernel, inner, child_node;
  expect_status(cudaGraphAddEmptyNode(&root, graph, nullptr, 0), cudaSuccess, "empty node");
  expect_status(cudaGraphAddEmptyNode(&other_root, graph, nullptr, 0), cudaSuccess, "empty node");
  int n = 8, value = 7;
  void *args[] = {&data, &n, &value};
  cudaKernelNodeParams p = kernel_params(reinterpret_cast<void *>(addValue), n, args);
  cudaGraphNode_t both[] = {root, other_root};
  expect_status(cudaGraphAddKernelNode(&kernel, graph, both, 2, &p), cudaSuccess, "kernel node");
  expect_status(cudaGraphAddEmptyNode(&inner, child, nullptr, 0), cudaSuccess, "empty node");
  expect_status(cudaGraphAddChildGraphNode(&child_node, graph, &kernel, 1, child), cudaSuccess,
                "child graph node");

  size_t count = 0;
  expect_status(cudaGraphGetNodes(graph, nullptr, &count), cudaSuccess, "cudaGraphGetNodes");
  expect(count == 4, "four nodes");
  cudaGraphNode_t roots[3] = {};
  count = 3;
  expect_status(cudaGraphGetRootNodes(graph, roots, &count), cudaSuccess, "cudaGraphGetRootNodes");
  expect(count == 2 && roots[0] == root && roots[1] == other_root && roots[2] == nullptr,
         "the two roots, in the order they were added");
  cudaGraphNode_t found[2] = {};
  count = 2;
  expect_status(dependencies_of(kernel, found, &count), cudaSuccess, "dependencies");
  expect(count == 2 && found[0] == root && found[1] == other_root, "the kernel's dependencies");
  count = 2;
  expect_status(dependents_of(kernel, found, &count), cudaSuccess, "dependents");
  expect(count == 1 && found[0] == child_node && found[1] == nullptr, "the kernel's dependent");

  const struct {
    cudaGraphNode_t node;
    cudaGraphNodeType type;
  } types[] = {{root, cudaGraphNodeTypeEmpty},
               {kernel, cudaGraphNodeTypeKernel},
               {child_node, cudaGraphNodeTypeGraph}};
  for (const auto &row : types) {
    cudaGraphNodeType type = cudaGraphNodeTypeCount;
    expect_status(cudaGraphNodeGetType(row.node, &type), cudaSuccess, "cudaGraphNodeGetType");
    expect(type == row.type, "a node's type");
  }

  cudaKernelNodeParams got = {};
  expect_status(cudaGraphKernelNodeGetParams(kernel, &got), cudaSuccess, "get kernel params");
  expect(got.func == reinterpret_cast<void *>(addValue) && got.gridDim.x == 1 &&
             got.blockDim.x == kThreads && got.kernelParams != nullptr &&
             *static_cast<int *>(got.kernelParams[2]) == 7 &&
             *static_cast<int **>(got.kernelParams[0]) == data,
         "the kernel node's parameters, its arguments in its own copy");
  cudaGraph_t held = nullptr;
  expect_status(cudaGraphChildGraphNodeGetGraph(child_node, &held), cudaSuccess,
                "cudaGraphChildGraphNodeGetGraph");
  count = 0;
  expect_status(cudaGraphGetNodes(held, nullptr, &count), cudaSuccess, "the held graph's nodes");
  expect(held != child && count == 1, "the node holds its own copy of the child graph");
  expect_status(cudaGraphDestroy(held), cudaErrorInvalidValue, "destroying a node's own graph");

  cudaGraphNode_t from[4] = {}, to[4] = {};
  count = 0;
  expect_status(edges_of(graph, nullptr, nullptr, &count), cudaSuccess, "the edge count");
  expect(count == 3, "three edges");
  count = 4;
  expect_status(edges_of(graph, from, to, &count), cudaSuccess, "cudaGraphGetEdges");
  expect(count == 3 && from[0] == root && to[0] == kernel && from[1] == other_root &&
             to[1] == kernel && from[2] == kernel && to[2] == child_node && from[3] == nullptr,
         "every edge, from and to");
  expect_status(remove_dependency(graph, other_root, kernel), cudaSuccess,
                "cudaGraphRemoveDependencies");
  expect_status(remove_dependency(graph, other_root, kernel), cudaErrorInvalidValue,
                "removing an edge that is gone");
  count = 2;
  expect_status(dependencies_of(kernel, found, &count), cudaSuccess, "dependencies");
  expect(count == 1 && found[0] == root, "the removed edge is gone");
  expect_status(add_dependency(graph, other_root, kernel), cudaSuccess, "the edge again");

  expect_status(cudaGraphDestroyNode(root), cudaSuccess, "cudaGraphDestroyNode");
  count = 2;
  expect_status(dependencies_of(kernel, found, &count), cudaSuccess, "dependencies");
  expect(count == 1 && found[0] == other_root, "a destroyed node's edges go with it");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaGraphNodeGetType(kernel, nullptr), cudaErrorInvalidValue,
                "a node of a destroyed graph");
  expect_status(cudaGraphDestroy(child), cudaSuccess, "cudaGraphDestroy");
}

// Event nodes order work across streams and graphs; an allocation node's memory is there for the
// nodes after it, at the same address every launch.
void events_and_memory_nodes() {
  constexpr int n = 100;
  cudaEvent_t before, after;
  expect_status(cudaEventCreate(&before), cudaSuccess, "cudaEventCreate");
  expect_status(cudaEventCreate(&after), cudaSuccess, "cudaEventCreate");
  cudaStream_t producer, stream;
  expect_status(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess, "create");
  expect_status(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess, "create");
  int *input = device_ints(n);
  int *host = nullptr;
  expect_status(cudaMallocHost(&host, n * sizeof(int)), cudaSuccess, "cudaMallocHost");

  cudaGraph_t graph = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphNode_t wait, alloc, scale, copy, free_node, record;
  expect_status(cudaGraphAddEventWaitNode(&wait, graph, nullptr, 0, before), cudaSuccess,
                "event wait node");
  cudaMemAllocNodeParams alloc_params = {};
  alloc_params.poolProps.allocType = cudaMemAllocationTypePinned;
  alloc_params.poolProps.location.type = cudaMemLocationTypeDevice;
  alloc_params.poolProps.location.id = 0;
  alloc_params.bytesize = n * sizeof(int);
  expect_status(cudaGraphAddMemAllocNode(&alloc, graph, &wait, 1, &alloc_params), cudaSuccess,
                "memory allocation node");
  int *scratch = static_cast<int *>(alloc_params.dptr);
  expect(scratch != nullptr, "the allocation node gives its address");
  int count = n, factor = 2;
  void *args[] = {&input, &scratch, &count, &factor};
  cudaKernelNodeParams p = kernel_params(reinterpret_cast<void *>(scaleInto), n, args);
  expect_status(cudaGraphAddKernelNode(&scale, graph, &alloc, 1, &p), cudaSuccess, "kernel node");
  expect_status(cudaGraphAddMemcpyNode1D(&copy, graph, &scale, 1, host, scratch, n * sizeof(int),
                                         cudaMemcpyDeviceToHost),
                cudaSuccess, "copy node");
  expect_status(cudaGraphAddMemFreeNode(&free_node, graph, &copy, 1, scratch), cudaSuccess,
                "memory free node");
  expect_status(cudaGraphAddEventRecordNode(&record, graph, &free_node, 1, after), cudaSuccess,
                "event record node");
  cudaMemAllocNodeParams read_back = {};
  expect_status(cudaGraphMemAllocNodeGetParams(alloc, &read_back), cudaSuccess, "get alloc");
  expect(read_back.dptr == scratch && read_back.bytesize == n * sizeof(int), "alloc node params");
  cudaEvent_t named = nullptr;
  expect_status(cudaGraphEventRecordNodeGetEvent(record, &named), cudaSuccess, "get event");
  expect(named == after, "the record node's event");
  cudaEvent_t spare;
  expect_status(cudaEventCreate(&spare), cudaSuccess, "cudaEventCreate");
  expect_status(cudaGraphEventWaitNodeSetEvent(wait, spare), cudaSuccess, "set the wait's event");
  expect_status(cudaGraphEventWaitNodeGetEvent(wait, &named), cudaSuccess, "get event");
  expect(named == spare, "the wait node's new event");
  expect_status(cudaGraphEventWaitNodeSetEvent(record, spare), cudaErrorInvalidValue,
                "a wait node's event for a record node");
  expect_status(cudaGraphEventWaitNodeSetEvent(wait, before), cudaSuccess, "the event back");

  cudaGraphExec_t exec = nullptr;
  expect_status(
      cudaGraphInstantiateWithFlags(&exec, graph, cudaGraphInstantiateFlagAutoFreeOnLaunch),
      cudaSuccess, "cudaGraphInstantiateWithFlags");
  float milliseconds = -1;
  expect_status(cudaEventElapsedTime(&milliseconds, spare, spare), cudaErrorInvalidResourceHandle,
                "an event never recorded");
  expect_status(cudaGraphExecEventRecordNodeSetEvent(exec, record, spare), cudaSuccess,
                "another event for the exec's record node");
  expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect_status(cudaEventElapsedTime(&milliseconds, spare, spare), cudaSuccess,
                "the exec's record node recorded the new event");
  expect_status(cudaGraphExecEventRecordNodeSetEvent(exec, record, after), cudaSuccess,
                "the event back");
  for (int round = 1; round <= 3; ++round) {
    // The producer fills the input behind a gate; the graph must wait for its event.
    checks::Gate gate;
    gate.hold(producer);
    expect_status(cudaMemsetAsync(input, round, n * sizeof(int), producer), cudaSuccess, "fill");
    expect_status(cudaEventRecord(before, producer), cudaSuccess, "cudaEventRecord");
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
    expect_status(cudaEventQuery(after), cudaErrorNotReady, "the graph waits for the producer");
    gate.release();
    expect_status(cudaEventSynchronize(after), cudaSuccess, "the graph's own record happens");
    const int byte = round * 0x01010101;
    expect(host[0] == 2 * byte && host[n - 1] == 2 * byte, "the graph read the producer's data");
  }
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaFreeHost(host), cudaSuccess, "cudaFreeHost");
}

// Memory an allocation node stands for stays the graph's: freed outside the graph (by
// cudaFreeAsync, or a free node of another graph) it is there again at the next launch.
void graph_memory_freed_outside() {
  constexpr int n = 64;
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  cudaGraph_t graph = nullptr, freeing = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  expect_status(cudaGraphCreate(&freeing, 0), cudaSuccess, "cudaGraphCreate");
  cudaMemAllocNodeParams alloc_params = {};
  alloc_params.poolProps.allocType = cudaMemAllocationTypePinned;
  alloc_params.poolProps.location.type = cudaMemLocationTypeDevice;
  alloc_params.bytesize = n * sizeof(int);
  cudaGraphNode_t alloc, set_node, add, free_node;
  expect_status(cudaGraphAddMemAllocNode(&alloc, graph, nullptr, 0, &alloc_params), cudaSuccess,
                "memory allocation node");
  int *data = static_cast<int *>(alloc_params.dptr);
  cudaMemsetParams set = {};
  set.dst = data;
  set.elementSize = 4;
  set.width = n;
  set.height = 1;
  expect_status(cudaGraphAddMemsetNode(&set_node, graph, &alloc, 1, &set), cudaSuccess,
                "memset node");
  int count = n, value = 2;
  void *args[] = {&data, &count, &value};
  cudaKernelNodeParams p = kernel_params(reinterpret_cast<void *>(addValue), n, args);
  expect_status(cudaGraphAddKernelNode(&add, graph, &set_node, 1, &p), cudaSuccess, "kernel");
  expect_status(cudaGraphAddMemFreeNode(&free_node, freeing, nullptr, 0, data), cudaSuccess,
                "a free node in another graph");
  cudaGraphExec_t exec = nullptr, free_exec = nullptr;
  expect_status(
      cudaGraphInstantiateWithFlags(&exec, graph, cudaGraphInstantiateFlagAutoFreeOnLaunch),
      cudaSuccess, "instantiate");
  expect_status(cudaGraphInstantiate(&free_exec, freeing, 0), cudaSuccess, "instantiate");
  int host[n];
  for (int round = 0; round < 3; ++round) {
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
    expect_status(cudaMemcpyAsync(host, data, sizeof host, cudaMemcpyDeviceToHost, stream),
                  cudaSuccess, "copy out after the launch");
    if (round == 0)
      expect_status(cudaFreeAsync(data, stream), cudaSuccess, "cudaFreeAsync of graph memory");
    else
      expect_status(cudaGraphLaunch(free_exec, stream), cudaSuccess, "the freeing graph");
    expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
    expect(host[0] == 2 && host[n - 1] == 2, "the graph's memory is there at every launch");
  }
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphExecDestroy(free_exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaGraphDestroy(freeing), cudaSuccess, "cudaGraphDestroy");
}

// Launches of one executable graph follow each other, whatever streams they are made on.
std::atomic<int> running_copies{0};
std::atomic<bool> overlapped{false};
void CUDART_CB run_alone(void *) {
  if (++running_copies != 1)
    overlapped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  --running_copies;
}

void launches_in_order() {
  cudaGraph_t graph = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphNode_t node;
  cudaHostNodeParams host = {run_alone, nullptr};
  expect_status(cudaGraphAddHostNode(&node, graph, nullptr, 0, &host), cudaSuccess, "host node");
  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  cudaStream_t streams[3];
  for (cudaStream_t &stream : streams)
    expect_status(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess,
                  "cudaStreamCreateWithFlags");
  for (cudaStream_t stream : streams)
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  expect(!overlapped, "no launch of the exec ran while another did");
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
}

// An update refuses a graph of another shape, and says which node differs.
void exec_update_refusals() {
  cudaGraph_t graph = nullptr, fewer = nullptr, retyped = nullptr, rewired = nullptr;
  cudaGraphNode_t a, b, c;
  for (cudaGraph_t *g : {&graph, &fewer, &retyped, &rewired})
    expect_status(cudaGraphCreate(g, 0), cudaSuccess, "cudaGraphCreate");
  expect_status(cudaGraphAddEmptyNode(&a, graph, nullptr, 0), cudaSuccess, "empty");
  expect_status(cudaGraphAddEmptyNode(&b, graph, &a, 1), cudaSuccess, "empty");
  expect_status(cudaGraphAddEmptyNode(&a, fewer, nullptr, 0), cudaSuccess, "empty");
  int *data = device_ints(4);
  cudaMemsetParams set = {};
  set.dst = data;
  set.elementSize = 1;
  set.width = 16;
  set.height = 1;
  expect_status(cudaGraphAddEmptyNode(&a, retyped, nullptr, 0), cudaSuccess, "empty");
  expect_status(cudaGraphAddMemsetNode(&c, retyped, &a, 1, &set), cudaSuccess, "memset");
  cudaGraphNode_t retyped_node = c;
  expect_status(cudaGraphAddEmptyNode(&a, rewired, nullptr, 0), cudaSuccess, "empty");
  expect_status(cudaGraphAddEmptyNode(&c, rewired, nullptr, 0), cudaSuccess, "empty");
  cudaGraphNode_t rewired_node = c;

  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  const struct {
    cudaGraph_t graph;
    cudaGraphExecUpdateResult result;
    cudaGraphNode_t node;
    const char *what;
  } rows[] = {
      {fewer, cudaGraphExecUpdateErrorTopologyChanged, nullptr, "a graph with fewer nodes"},
      {retyped, cudaGraphExecUpdateErrorNodeTypeChanged, retyped_node, "a node of another type"},
      {rewired, cudaGraphExecUpdateErrorTopologyChanged, rewired_node, "a node without its edge"},
  };
  for (const auto &row : rows) {
    cudaGraphExecUpdateResultInfo info = {};
    expect_status(cudaGraphExecUpdate(exec, row.graph, &info), cudaErrorGraphExecUpdateFailure,
                  row.what);
    expect(info.result == row.result && info.errorNode == row.node, row.what);
  }
  expect_status(cudaGraphExecUpdate(exec, graph, nullptr), cudaErrorInvalidValue,
                "an update without result info");
  expect_status(cudaGraphLaunch(exec, 0), cudaSuccess, "the exec still launches");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  for (cudaGraph_t g : {graph, fewer, retyped, rewired})
    expect_status(cudaGraphDestroy(g), cudaSuccess, "cudaGraphDestroy");
}

// Instantiation flags, the parameters form and its results, and a cycle.
void instantiation() {
  cudaGraph_t graph = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphNode_t a, b;
  expect_status(cudaGraphAddEmptyNode(&a, graph, nullptr, 0), cudaSuccess, "empty");
  expect_status(cudaGraphAddEmptyNode(&b, graph, &a, 1), cudaSuccess, "empty");
  cudaGraphExec_t exec = nullptr;
  const unsigned long long flags =
      cudaGraphInstantiateFlagAutoFreeOnLaunch | cudaGraphInstantiateFlagUseNodePriority;
  expect_status(cudaGraphInstantiateWithFlags(&exec, graph, flags), cudaSuccess, "with flags");
  unsigned long long got = 0;
  expect_status(cudaGraphExecGetFlags(exec, &got), cudaSuccess, "cudaGraphExecGetFlags");
  expect(got == flags, "the exec keeps its flags");
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphInstantiateWithFlags(&exec, graph, cudaGraphInstantiateFlagUpload),
                cudaErrorInvalidValue, "upload without the parameters form");
  expect_status(cudaGraphInstantiateWithFlags(&exec, graph, 1ull << 40), cudaErrorInvalidValue,
                "an unknown flag");

  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  cudaGraphInstantiateParams params = {};
  params.flags = cudaGraphInstantiateFlagUpload;
  params.uploadStream = stream;
  params.result_out = cudaGraphInstantiateError;
  expect_status(cudaGraphInstantiateWithParams(&exec, graph, &params), cudaSuccess,
                "cudaGraphInstantiateWithParams");
  expect(params.result_out == cudaGraphInstantiateSuccess && params.errNode_out == nullptr,
         "the parameters' results");
  expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
  expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");

  expect_status(add_dependency(graph, b, a), cudaSuccess, "an edge that closes a cycle");
  params = {};
  expect_status(cudaGraphInstantiateWithParams(&exec, graph, &params), cudaErrorInvalidValue,
                "instantiating a cycle");
  expect(params.result_out == cudaGraphInstantiateInvalidStructure &&
             (params.errNode_out == a || params.errNode_out == b),
         "a cycle is an invalid structure, naming a node on it");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
}

// A device-side launch is refused, and said so.
void device_launch_refused() {
  cudaGraph_t graph = nullptr;
  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  expect_status(cudaGraphInstantiateWithFlags(&exec, graph, cudaGraphInstantiateFlagDeviceLaunch),
                cudaErrorNotSupported, "cudaGraphInstantiateFlagDeviceLaunch");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
}

// The DOT text names every node with its type and parameters, and every edge.
void dot_print() {
  int *data = device_ints(4);
  cudaGraph_t graph = nullptr, child = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  expect_status(cudaGraphCreate(&child, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphNode_t kernel, copy, inner, child_node;
  int n = 4, value = 1;
  void *args[] = {&data, &n, &value};
  cudaKernelNodeParams p = kernel_params(reinterpret_cast<void *>(addValue), n, args);
  expect_status(cudaGraphAddKernelNode(&kernel, graph, nullptr, 0, &p), cudaSuccess, "kernel");
  int host[4];
  expect_status(cudaGraphAddMemcpyNode1D(&copy, graph, &kernel, 1, host, data, sizeof host,
                                         cudaMemcpyDeviceToHost),
                cudaSuccess, "copy");
  expect_status(cudaGraphAddEmptyNode(&inner, child, nullptr, 0), cudaSuccess, "empty");
  expect_status(cudaGraphAddChildGraphNode(&child_node, graph, &copy, 1, child), cudaSuccess,
                "child");
  char path[] = "/tmp/graphs_dot_XXXXXX";
  int fd = mkstemp(path);
  expect(fd >= 0, "mkstemp");
  close(fd);
  expect_status(cudaGraphDebugDotPrint(graph, path, cudaGraphDebugDotFlagsVerbose), cudaSuccess,
                "cudaGraphDebugDotPrint");
  std::string text;
  if (std::FILE *file = std::fopen(path, "r")) {
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      text.append(buffer, got);
    std::fclose(file);
  }
  std::remove(path);
  for (const char *part :
       {"digraph", "KERNEL", "_Z8addValuePiii", "grid (1,1,1) block (64,1,1)", "MEMCPY",
        "CHILD_GRAPH", "EMPTY", "\"graph_1_node_0\" -> \"graph_1_node_1\"",
        "\"graph_1_node_1\" -> \"graph_1_node_2\"", "subgraph cluster_graph_1_2"})
    expect(text.find(part) != std::string::npos, part);
  expect_status(cudaGraphDebugDotPrint(graph, "/nonexistent-directory/graph.dot", 0),
                cudaErrorOperatingSystem, "a path that cannot be written");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaGraphDestroy(child), cudaSuccess, "cudaGraphDestroy");
}

// Bad arguments get the runtime's errors, never a crash.
void invalid_arguments() {
  int *data = device_ints(16);
  int host[16];
  cudaGraph_t graph = nullptr, other = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  expect_status(cudaGraphCreate(&other, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphNode_t node = nullptr, elsewhere = nullptr, out = nullptr;
  expect_status(cudaGraphAddEmptyNode(&node, graph, nullptr, 0), cudaSuccess, "empty");
  expect_status(cudaGraphAddEmptyNode(&elsewhere, other, nullptr, 0), cudaSuccess, "empty");
  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  cudaEvent_t event;
  expect_status(cudaEventCreate(&event), cudaSuccess, "cudaEventCreate");

  int n = 16, value = 1;
  void *args[] = {&data, &n, &value};
  cudaKernelNodeParams kernel = kernel_params(reinterpret_cast<void *>(addValue), n, args);
  cudaKernelNodeParams no_function = kernel;
  no_function.func = reinterpret_cast<void *>(&invalid_arguments);
  cudaKernelNodeParams empty_block = kernel;
  empty_block.blockDim = dim3(0);
  cudaKernelNodeParams huge_block = kernel;
  huge_block.blockDim = dim3(2048);
  cudaKernelNodeParams both_forms = kernel;
  void *extra[] = {nullptr};
  both_forms.extra = extra;
  cudaMemsetParams set = {};
  set.dst = data;
  set.elementSize = 4;
  set.width = 16;
  set.height = 1;
  cudaMemsetParams odd_element = set;
  odd_element.elementSize = 3;
  cudaMemsetParams too_wide = set;
  too_wide.width = 17;
  cudaMemsetParams short_pitch = set;
  short_pitch.width = 4;
  short_pitch.height = 4;
  short_pitch.pitch = 8;
  cudaHostNodeParams no_host_function = {nullptr, nullptr};
  cudaMemcpy3DParms wide_copy = {};
  wide_copy.srcPtr = make_cudaPitchedPtr(data, 64, 64, 1);
  wide_copy.dstPtr = make_cudaPitchedPtr(host, 64, 64, 1);
  wide_copy.extent = make_cudaExtent(128, 1, 1);
  wide_copy.kind = cudaMemcpyDeviceToHost;
  cudaMemAllocNodeParams no_bytes = {};
  no_bytes.poolProps.allocType = cudaMemAllocationTypePinned;
  no_bytes.poolProps.location.type = cudaMemLocationTypeDevice;
  cudaMemAllocNodeParams host_pool = no_bytes;
  host_pool.bytesize = 64;
  host_pool.poolProps.location.type = cudaMemLocationTypeHost;
  cudaGraphNode_t twice[] = {node, node};
  cudaGraphExecUpdateResultInfo info;
  cudaGraphConditionalHandle handle = 0;
  cudaGraphNodeParams unknown_handle = {};
  unknown_handle.type = cudaGraphNodeTypeConditional;
  unknown_handle.conditional.handle = 12345;
  unknown_handle.conditional.type = cudaGraphCondTypeIf;
  unknown_handle.conditional.size = 1;
  cudaGraphNodeParams bad_ownership = {};
  bad_ownership.type = cudaGraphNodeTypeGraph;
  bad_ownership.graph.graph = other;
  bad_ownership.graph.ownership = static_cast<cudaGraphChildGraphNodeOwnership>(5);

  const struct {
    cudaError_t status, expected;
    const char *what;
  } rows[] = {
      {cudaGraphCreate(nullptr, 0), cudaErrorInvalidValue, "cudaGraphCreate without a result"},
      {cudaGraphCreate(&other, 1), cudaErrorInvalidValue, "cudaGraphCreate with a flag"},
      {cudaGraphAddEmptyNode(nullptr, graph, nullptr, 0), cudaErrorInvalidValue,
       "a node without a result"},
      {cudaGraphAddEmptyNode(&out, nullptr, nullptr, 0), cudaErrorInvalidValue, "no graph"},
      {cudaGraphAddEmptyNode(&out, graph, nullptr, 1), cudaErrorInvalidValue,
       "a dependency count without dependencies"},
      {cudaGraphAddEmptyNode(&out, graph, &elsewhere, 1), cudaErrorInvalidValue,
       "a dependency in another graph"},
      {cudaGraphAddEmptyNode(&out, graph, twice, 2), cudaErrorInvalidValue,
       "a dependency named twice"},
      {cudaGraphAddKernelNode(&out, graph, nullptr, 0, nullptr), cudaErrorInvalidValue,
       "a kernel node without parameters"},
      {cudaGraphAddKernelNode(&out, graph, nullptr, 0, &no_function),
       cudaErrorInvalidDeviceFunction, "a function that is no kernel"},
      {cudaGraphAddKernelNode(&out, graph, nullptr, 0, &empty_block), cudaErrorInvalidConfiguration,
       "an empty block"},
      {cudaGraphAddKernelNode(&out, graph, nullptr, 0, &huge_block), cudaErrorInvalidConfiguration,
       "a block of 2048 threads"},
      {cudaGraphAddKernelNode(&out, graph, nullptr, 0, &both_forms), cudaErrorInvalidValue,
       "arguments in both forms"},
      {cudaGraphAddMemsetNode(&out, graph, nullptr, 0, &odd_element), cudaErrorInvalidValue,
       "a memset of 3-byte elements"},
      {cudaGraphAddMemsetNode(&out, graph, nullptr, 0, &too_wide), cudaErrorInvalidValue,
       "a memset past the allocation"},
      {cudaGraphAddMemsetNode(&out, graph, nullptr, 0, &short_pitch), cudaErrorInvalidValue,
       "a memset pitch shorter than its rows"},
      {cudaGraphAddHostNode(&out, graph, nullptr, 0, &no_host_function), cudaErrorInvalidValue,
       "a host node without a function"},
      {cudaGraphAddMemcpyNode(&out, graph, nullptr, 0, nullptr), cudaErrorInvalidValue,
       "a copy node without parameters"},
      {cudaGraphAddMemcpyNode(&out, graph, nullptr, 0, &wide_copy), cudaErrorInvalidPitchValue,
       "a copy wider than its pitch"},
      {cudaGraphAddMemcpyNode1D(&out, graph, nullptr, 0, host, data, 128, cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue, "a copy past the allocation"},
      {cudaGraphAddMemcpyNode1D(&out, graph, nullptr, 0, host, data, 4,
                                static_cast<cudaMemcpyKind>(9)),
       cudaErrorInvalidMemcpyDirection, "a copy of an unknown kind"},
      {cudaGraphAddEventRecordNode(&out, graph, nullptr, 0, nullptr), cudaErrorInvalidValue,
       "a record node without an event"},
      {cudaGraphAddChildGraphNode(&out, graph, nullptr, 0, graph), cudaErrorInvalidValue,
       "a graph as its own child"},
      {cudaGraphAddChildGraphNode(&out, graph, nullptr, 0, nullptr), cudaErrorInvalidValue,
       "a child graph node without a graph"},
      {cudaGraphAddMemAllocNode(&out, graph, nullptr, 0, nullptr), cudaErrorInvalidValue,
       "an allocation node without parameters"},
      {cudaGraphAddMemAllocNode(&out, graph, nullptr, 0, &no_bytes), cudaErrorInvalidValue,
       "an allocation of no bytes"},
      {cudaGraphAddMemAllocNode(&out, graph, nullptr, 0, &host_pool), cudaErrorInvalidValue,
       "an allocation in host memory"},
      {cudaGraphAddMemFreeNode(&out, graph, nullptr, 0, data), cudaErrorInvalidValue,
       "freeing memory no allocation node made"},
      {add_dependency(graph, node, node), cudaErrorInvalidValue, "an edge from a node to itself"},
      {add_dependency(graph, node, elsewhere), cudaErrorInvalidValue,
       "an edge to another graph's node"},
      {cudaGraphGetNodes(graph, nullptr, nullptr), cudaErrorInvalidValue, "no count"},
      {cudaGraphGetRootNodes(nullptr, nullptr, nullptr), cudaErrorInvalidValue, "no graph"},
      {cudaGraphNodeGetType(nullptr, nullptr), cudaErrorInvalidValue, "no node"},
      {cudaGraphKernelNodeGetParams(node, &kernel), cudaErrorInvalidValue,
       "kernel parameters of an empty node"},
      {cudaGraphMemsetNodeSetParams(node, &set), cudaErrorInvalidValue,
       "memset parameters for an empty node"},
      {cudaGraphChildGraphNodeGetGraph(node, &other), cudaErrorInvalidValue,
       "the child graph of an empty node"},
      {cudaGraphClone(nullptr, graph), cudaErrorInvalidValue, "a clone without a result"},
      {cudaGraphNodeFindInClone(&out, elsewhere, graph), cudaErrorInvalidValue,
       "a node that is not in the clone"},
      {cudaGraphInstantiate(nullptr, graph, 0), cudaErrorInvalidValue,
       "instantiating without a result"},
      {cudaGraphInstantiate(&exec, nullptr, 0), cudaErrorInvalidValue, "instantiating no graph"},
      {cudaGraphInstantiateWithParams(&exec, graph, nullptr), cudaErrorInvalidValue,
       "instantiating without parameters"},
      {cudaGraphExecKernelNodeSetParams(exec, elsewhere, &kernel), cudaErrorInvalidValue,
       "an exec update of a node from another graph"},
      {cudaGraphExecKernelNodeSetParams(exec, node, &kernel), cudaErrorInvalidValue,
       "kernel parameters for an empty node of the exec"},
      {cudaGraphExecUpdate(nullptr, graph, &info), cudaErrorInvalidValue, "updating no exec"},
      {cudaGraphExecGetFlags(exec, nullptr), cudaErrorInvalidValue, "flags without a result"},
      {cudaGraphLaunch(nullptr, 0), cudaErrorInvalidResourceHandle, "launching no exec"},
      {cudaGraphDebugDotPrint(graph, nullptr, 0), cudaErrorInvalidValue, "no path"},
      {cudaGraphDebugDotPrint(graph, "/tmp/never-written.dot", 1u << 30), cudaErrorInvalidValue,
       "an unknown DOT flag"},
      {cudaGraphConditionalHandleCreate(nullptr, graph, 0, 0), cudaErrorInvalidValue,
       "a conditional handle without a result"},
      {cudaGraphConditionalHandleCreate(&handle, nullptr, 0, 0), cudaErrorInvalidValue,
       "a conditional handle for no graph"},
      {add_node(&out, graph, nullptr, 0, nullptr), cudaErrorInvalidValue,
       "cudaGraphAddNode without parameters"},
      {add_node(&out, graph, nullptr, 0, &unknown_handle), cudaErrorInvalidValue,
       "a conditional node on a handle no graph made"},
      {add_node(&out, graph, nullptr, 0, &bad_ownership), cudaErrorInvalidValue,
       "a child graph of unknown ownership"},
      {cudaGraphNodeSetParams(node, nullptr), cudaErrorInvalidValue,
       "cudaGraphNodeSetParams without parameters"},
      {cudaGraphDestroyNode(nullptr), cudaErrorInvalidValue, "destroying no node"},
      {cudaGraphExecDestroy(nullptr), cudaErrorInvalidValue, "destroying no exec"},
      {cudaGraphDestroy(nullptr), cudaErrorInvalidValue, "destroying no graph"},
  };
  for (const auto &row : rows)
    expect_status(row.status, row.expected, row.what);
  // Nothing above added a node.
  size_t count = 0;
  expect_status(cudaGraphGetNodes(graph, nullptr, &count), cudaSuccess, "cudaGraphGetNodes");
  expect(count == 1, "refused nodes are not added");
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaGraphDestroy(other), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaEventDestroy(event), cudaSuccess, "cudaEventDestroy");
}

// A copy from or to pageable memory during a capture is a copy node that reads and writes that
// memory each time the graph runs.
void capture_pageable_copies() {
  constexpr int n = 256;
  std::vector<int> in(n), out(n, -1);
  int *a = device_ints(n);
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess, "begin");
  expect_status(cudaMemcpyAsync(a, in.data(), n * sizeof(int), cudaMemcpyHostToDevice, stream),
                cudaSuccess, "a captured copy from pageable memory");
  addValue<<<blocks_for(n), kThreads, 0, stream>>>(a, n, 5);
  expect_status(cudaMemcpyAsync(out.data(), a, n * sizeof(int), cudaMemcpyDeviceToHost, stream),
                cudaSuccess, "a captured copy to pageable memory");
  cudaGraph_t graph = nullptr;
  expect_status(cudaStreamEndCapture(stream, &graph), cudaSuccess, "cudaStreamEndCapture");
  expect(out[0] == -1, "captured copies do not run while captured");
  cudaGraphNode_t nodes[3];
  size_t count = 3;
  expect_status(cudaGraphGetNodes(graph, nodes, &count), cudaSuccess, "cudaGraphGetNodes");
  const cudaGraphNodeType expected[] = {cudaGraphNodeTypeMemcpy, cudaGraphNodeTypeKernel,
                                        cudaGraphNodeTypeMemcpy};
  for (size_t k = 0; k < 3 && k < count; ++k) {
    cudaGraphNodeType type = cudaGraphNodeTypeCount;
    expect_status(cudaGraphNodeGetType(nodes[k], &type), cudaSuccess, "cudaGraphNodeGetType");
    expect(type == expected[k], "copy, kernel, copy nodes");
  }
  // Captured nodes describe themselves as hand-built ones do.
  cudaMemcpy3DParms copy = {};
  expect_status(cudaGraphMemcpyNodeGetParams(nodes[0], &copy), cudaSuccess, "copy parameters");
  expect(copy.srcPtr.ptr == in.data() && copy.dstPtr.ptr == a &&
             copy.extent.width == n * sizeof(int) && copy.kind == cudaMemcpyHostToDevice,
         "the captured copy's parameters");
  cudaKernelNodeParams kernel = {};
  expect_status(cudaGraphKernelNodeGetParams(nodes[1], &kernel), cudaSuccess, "kernel parameters");
  expect(kernel.func == reinterpret_cast<void *>(addValue) && kernel.blockDim.x == kThreads &&
             kernel.gridDim.x == blocks_for(n) && *static_cast<int *>(kernel.kernelParams[2]) == 5,
         "the captured launch's parameters");
  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  // The kernel adds 7 in the executable graph from its second launch on.
  int seven = 7;
  void *arguments[] = {kernel.kernelParams[0], kernel.kernelParams[1], &seven};
  kernel.kernelParams = arguments;
  for (int round = 0; round < 3; ++round) {
    if (round == 1)
      expect_status(cudaGraphExecKernelNodeSetParams(exec, nodes[1], &kernel), cudaSuccess,
                    "new arguments for the captured launch");
    for (int k = 0; k < n; ++k)
      in[k] = k * round;
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
    expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
    bool all_right = true;
    for (int k = 0; k < n; ++k)
      all_right &= out[k] == k * round + (round == 0 ? 5 : 7);
    expect(all_right, "each launch copied the pageable input and output anew");
  }
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
}

// cudaDeviceSynchronize while a stream is being captured is refused and spoils the capture.
void device_synchronize_during_capture() {
  int *a = device_ints(4);
  for (cudaStreamCaptureMode mode : {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeThreadLocal,
                                     cudaStreamCaptureModeRelaxed}) {
    cudaStream_t stream;
    expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
    expect_status(cudaStreamBeginCapture(stream, mode), cudaSuccess, "begin");
    addValue<<<1, 4, 0, stream>>>(a, 4, 1);
    expect_status(cudaDeviceSynchronize(), cudaErrorStreamCaptureUnsupported,
                  "cudaDeviceSynchronize during a capture");
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    expect_status(cudaStreamIsCapturing(stream, &status), cudaSuccess, "cudaStreamIsCapturing");
    expect(status == cudaStreamCaptureStatusInvalidated, "the capture is spoilt");
    cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(1);
    expect_status(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated, "end");
    expect(graph == nullptr, "no graph from a spoilt capture");
    expect_status(cudaGetLastError(), cudaErrorStreamCaptureInvalidated, "the last error");
    expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize after the capture");
    expect_status(cudaStreamDestroy(stream), cudaSuccess, "cudaStreamDestroy");
  }
}

// Conditional nodes decided by kernels: a loop that runs until its body stops it, if/else and
// switch nodes on a value the graph reads, a default assigned at each launch.
void conditional_nodes() {
  int *values = device_ints(8); // count, iterations, chosen, if result, switch result
  int host[8];
  cudaStream_t stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  cudaGraph_t graph = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphConditionalHandle loop = 0, choice = 0, branch = 0;
  expect_status(cudaGraphConditionalHandleCreate(&loop, graph, 1, cudaGraphCondAssignDefault),
                cudaSuccess, "a handle that starts at 1 each launch");
  expect_status(cudaGraphConditionalHandleCreate(&choice, graph, 0, 0), cudaSuccess, "handle");
  expect_status(cudaGraphConditionalHandleCreate(&branch, graph, 0, 0), cudaSuccess, "handle");

  // while (count > 0) { --count; ++iterations; }
  cudaGraphNode_t while_node, if_node, switch_node, set_choice, set_branch, body_node;
  cudaGraph_t *bodies = nullptr;
  expect_status(
      add_conditional(&while_node, graph, nullptr, loop, cudaGraphCondTypeWhile, 1, &bodies),
      cudaSuccess, "a while node");
  if (bodies == nullptr)
    return;
  int *count = values, *iterations = values + 1, *chosen = values + 2;
  void *loop_args[] = {&count, &iterations, &loop};
  expect_status(
      add_one_thread(&body_node, bodies[0], reinterpret_cast<void *>(countDown), loop_args),
      cudaSuccess, "the loop's body");
  // if (chosen) store 10 else store 20, after the loop.
  void *branch_args[] = {&chosen, &branch};
  cudaKernelNodeParams p = {};
  p.func = reinterpret_cast<void *>(setCondition);
  p.gridDim = p.blockDim = dim3(1);
  p.kernelParams = branch_args;
  expect_status(cudaGraphAddKernelNode(&set_branch, graph, &while_node, 1, &p), cudaSuccess,
                "the kernel deciding the if");
  expect_status(
      add_conditional(&if_node, graph, set_branch, branch, cudaGraphCondTypeIf, 2, &bodies),
      cudaSuccess, "an if node with an else body");
  int *if_result = values + 3, ten = 10, twenty = 20;
  void *then_args[] = {&if_result, &ten}, *else_args[] = {&if_result, &twenty};
  expect_status(add_one_thread(&body_node, bodies[0], reinterpret_cast<void *>(store), then_args),
                cudaSuccess, "the if body");
  expect_status(add_one_thread(&body_node, bodies[1], reinterpret_cast<void *>(store), else_args),
                cudaSuccess, "the else body");
  // switch (chosen) over three bodies, each storing its number.
  void *choice_args[] = {&chosen, &choice};
  p.kernelParams = choice_args;
  expect_status(cudaGraphAddKernelNode(&set_choice, graph, &if_node, 1, &p), cudaSuccess,
                "the kernel deciding the switch");
  expect_status(
      add_conditional(&switch_node, graph, set_choice, choice, cudaGraphCondTypeSwitch, 3, &bodies),
      cudaSuccess, "a switch node");
  int *switch_result = values + 4, numbers[3] = {100, 101, 102};
  void *case_args[3][2];
  for (int k = 0; k < 3; ++k) {
    case_args[k][0] = &switch_result;
    case_args[k][1] = &numbers[k];
    expect_status(
        add_one_thread(&body_node, bodies[k], reinterpret_cast<void *>(store), case_args[k]),
        cudaSuccess, "a switch body");
  }
  cudaGraphNodeType type = cudaGraphNodeTypeCount;
  expect_status(cudaGraphNodeGetType(switch_node, &type), cudaSuccess, "cudaGraphNodeGetType");
  expect(type == cudaGraphNodeTypeConditional, "a conditional node's type");

  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  const struct {
    int count, chosen;
    int iterations, if_result, switch_result;
  } rows[] = {{5, 1, 5, 10, 101}, {1, 0, 1, 20, 100}, {3, 2, 3, 10, 102}, {2, 7, 2, 10, -1}};
  for (const auto &row : rows) {
    const int start[5] = {row.count, 0, row.chosen, -1, -1};
    expect_status(cudaMemcpy(values, start, sizeof start, cudaMemcpyHostToDevice), cudaSuccess,
                  "cudaMemcpy");
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
    expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
    expect_status(cudaMemcpy(host, values, 5 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                  "cudaMemcpy");
    expect(host[0] == 0 && host[1] == row.iterations, "the loop ran until its body stopped it");
    expect(host[3] == row.if_result, "the if node took the branch its value names");
    expect(host[4] == row.switch_result, "the switch node ran the body its value names");
  }

  // What a conditional node refuses.
  cudaGraph_t other = nullptr;
  expect_status(cudaGraphCreate(&other, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphNode_t refused = nullptr;
  expect_status(add_conditional(&refused, other, nullptr, loop, cudaGraphCondTypeWhile, 1, &bodies),
                cudaErrorInvalidValue, "a handle made for another graph");
  expect_status(add_conditional(&refused, graph, nullptr, loop, cudaGraphCondTypeWhile, 2, &bodies),
                cudaErrorInvalidValue, "a while node with two bodies");
  expect_status(add_conditional(&refused, graph, nullptr, loop, cudaGraphCondTypeIf, 3, &bodies),
                cudaErrorInvalidValue, "an if node with three bodies");
  expect_status(cudaGraphConditionalHandleCreate(&loop, graph, 0, 2), cudaErrorInvalidValue,
                "an unknown handle flag");
  expect_status(add_conditional(&refused, graph, nullptr, branch, cudaGraphCondTypeIf, 1, &bodies),
                cudaSuccess, "an if node");
  if (bodies == nullptr)
    return;
  cudaHostNodeParams host_params = {[](void *) {}, nullptr};
  expect_status(cudaGraphAddHostNode(&body_node, bodies[0], nullptr, 0, &host_params),
                cudaErrorInvalidValue, "a host node in a conditional body");
  cudaEvent_t event;
  expect_status(cudaEventCreate(&event), cudaSuccess, "cudaEventCreate");
  expect_status(cudaGraphAddEventRecordNode(&body_node, bodies[0], nullptr, 0, event),
                cudaErrorInvalidValue, "an event node in a conditional body");
  expect_status(cudaGraphDestroy(bodies[0]), cudaErrorInvalidValue, "destroying a body");
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
  expect_status(cudaGraphDestroy(other), cudaSuccess, "cudaGraphDestroy");
}

// A loop captured as programs capture one: the conditional node added to the graph being
// captured, the stream made to follow it, and its body captured from another stream.
void captured_loop() {
  int *values = device_ints(2); // count, iterations
  int *count = values, *iterations = values + 1;
  cudaStream_t stream, body_stream;
  expect_status(cudaStreamCreate(&stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamCreate(&body_stream), cudaSuccess, "cudaStreamCreate");
  expect_status(cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed), cudaSuccess,
                "cudaStreamBeginCapture");
  expect_status(cudaMemsetAsync(iterations, 0, sizeof(int), stream), cudaSuccess, "captured set");
  cudaStreamCaptureStatus status;
  cudaGraph_t graph = nullptr;
  const cudaGraphNode_t *dependencies = nullptr;
  size_t count_of_dependencies = 0;
#if CUDART_VERSION >= 13000
  expect_status(cudaStreamGetCaptureInfo(stream, &status, nullptr, &graph, &dependencies, nullptr,
                                         &count_of_dependencies),
                cudaSuccess, "cudaStreamGetCaptureInfo");
#else
  expect_status(cudaStreamGetCaptureInfo(stream, &status, nullptr, &graph, &dependencies,
                                         &count_of_dependencies),
                cudaSuccess, "cudaStreamGetCaptureInfo");
#endif
  expect(status == cudaStreamCaptureStatusActive && count_of_dependencies == 1,
         "the capture's graph and its last node");
  cudaGraphConditionalHandle handle = 0;
  expect_status(cudaGraphConditionalHandleCreate(&handle, graph, 1, cudaGraphCondAssignDefault),
                cudaSuccess, "a handle for the graph being captured");
  cudaGraphNodeParams params = {};
  params.type = cudaGraphNodeTypeConditional;
  params.conditional.handle = handle;
  params.conditional.type = cudaGraphCondTypeWhile;
  params.conditional.size = 1;
  cudaGraphNode_t loop = nullptr;
  expect_status(add_node(&loop, graph, dependencies, count_of_dependencies, &params), cudaSuccess,
                "a while node in the graph being captured");
  expect_status(update_capture_dependencies(stream, &loop, cudaStreamSetCaptureDependencies),
                cudaSuccess, "the stream follows the loop");
  cudaGraph_t body = params.conditional.phGraph_out[0];
  expect_status(cudaStreamBeginCaptureToGraph(body_stream, body, nullptr, nullptr, 0,
                                              cudaStreamCaptureModeRelaxed),
                cudaSuccess, "cudaStreamBeginCaptureToGraph");
  countDown<<<1, 1, 0, body_stream>>>(count, iterations, handle);
  // A capture into a graph the program gave needs no graph back.
  expect_status(cudaStreamEndCapture(body_stream, nullptr), cudaSuccess,
                "the body's capture, ended without a graph back");
  expect_status(cudaStreamIsCapturing(body_stream, &status), cudaSuccess, "cudaStreamIsCapturing");
  expect(status == cudaStreamCaptureStatusNone, "the body's capture ended");
  int host[2] = {-1, -1};
  expect_status(cudaMemcpyAsync(host, values, sizeof host, cudaMemcpyDeviceToHost, stream),
                cudaSuccess, "captured copy out");
  expect_status(cudaStreamEndCapture(stream, nullptr), cudaErrorInvalidValue,
                "a capture into a new graph, ended without a place for it");
  expect_status(cudaStreamIsCapturing(stream, &status), cudaSuccess, "cudaStreamIsCapturing");
  expect(status == cudaStreamCaptureStatusActive, "the refused end leaves the capture going");
  cudaGraph_t whole = nullptr;
  expect_status(cudaStreamEndCapture(stream, &whole), cudaSuccess, "cudaStreamEndCapture");
  expect(whole == graph, "the captured graph");
  expect_status(update_capture_dependencies(stream, &loop, cudaStreamAddCaptureDependencies),
                cudaErrorIllegalState, "updating a stream that is not capturing");

  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, whole, 0), cudaSuccess, "cudaGraphInstantiate");
  for (int start : {4, 1, 9}) {
    expect_status(cudaMemcpy(count, &start, sizeof start, cudaMemcpyHostToDevice), cudaSuccess,
                  "cudaMemcpy");
    expect_status(cudaGraphLaunch(exec, stream), cudaSuccess, "cudaGraphLaunch");
    expect_status(cudaStreamSynchronize(stream), cudaSuccess, "cudaStreamSynchronize");
    expect(host[0] == 0 && host[1] == start, "the captured loop ran its body until it stopped");
  }
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(whole), cudaSuccess, "cudaGraphDestroy");
}

// A kernel setting a value through a handle that names none faults, as an illegal address.
void conditional_unknown_handle() {
  int *value = device_ints(1);
  expect_status(cudaMemset(value, 0, sizeof(int)), cudaSuccess, "cudaMemset");
  setCondition<<<1, 1>>>(value, 0x77);
  // The launch itself is fine; the kernel runs on while the host goes on, so the launch's check
  // may already see its fault (the runtime may report errors of earlier launches).
  const cudaError_t launched = cudaGetLastError();
  expect(launched == cudaSuccess || launched == cudaErrorIllegalAddress, "the launch");
  expect_status(cudaDeviceSynchronize(), cudaErrorIllegalAddress, "the fault, at synchronisation");
}

// cudaGraphAddNode makes every other node type from its parameters too.
void nodes_from_parameters() {
  constexpr int n = 32;
  int *data = device_ints(n);
  std::vector<int> host(n, -1);
  cudaGraph_t graph = nullptr, child = nullptr;
  expect_status(cudaGraphCreate(&graph, 0), cudaSuccess, "cudaGraphCreate");
  expect_status(cudaGraphCreate(&child, 0), cudaSuccess, "cudaGraphCreate");
  cudaGraphNode_t set_node, kernel_node, child_node, copy_node, inner;
  cudaGraphNodeParams p = {};
  p.type = cudaGraphNodeTypeMemset;
  p.memset.dst = data;
  p.memset.value = 7;
  p.memset.elementSize = 4;
  p.memset.width = n;
  p.memset.height = 1;
  expect_status(add_node(&set_node, graph, nullptr, 0, &p), cudaSuccess, "a memset node");
  int count = n, value = 3;
  void *args[] = {&data, &count, &value};
  p = {};
  p.type = cudaGraphNodeTypeKernel;
  p.kernel.func = reinterpret_cast<void *>(addValue);
  p.kernel.gridDim = dim3(blocks_for(n));
  p.kernel.blockDim = dim3(kThreads);
  p.kernel.kernelParams = args;
  expect_status(add_node(&kernel_node, graph, &set_node, 1, &p), cudaSuccess, "a kernel node");
  int one = 1;
  void *child_args[] = {&data, &count, &one};
  p.kernel.kernelParams = child_args;
  expect_status(add_node(&inner, child, nullptr, 0, &p), cudaSuccess, "the child's kernel");
  p = {};
  p.type = cudaGraphNodeTypeGraph;
  p.graph.graph = child;
  p.graph.ownership = cudaGraphChildGraphOwnershipMove;
  expect_status(add_node(&child_node, graph, &kernel_node, 1, &p), cudaSuccess,
                "a child graph node that takes its graph");
  p = {};
  p.type = cudaGraphNodeTypeMemcpy;
  p.memcpy.copyParams.srcPtr = make_cudaPitchedPtr(data, n * sizeof(int), n * sizeof(int), 1);
  p.memcpy.copyParams.dstPtr =
      make_cudaPitchedPtr(host.data(), n * sizeof(int), n * sizeof(int), 1);
  p.memcpy.copyParams.extent = make_cudaExtent(n * sizeof(int), 1, 1);
  p.memcpy.copyParams.kind = cudaMemcpyDeviceToHost;
  expect_status(add_node(&copy_node, graph, &child_node, 1, &p), cudaSuccess, "a copy node");
  p.reserved0[1] = 1;
  expect_status(add_node(&inner, graph, nullptr, 0, &p), cudaErrorInvalidValue,
                "reserved fields set");
  p = {};
  p.type = static_cast<cudaGraphNodeType>(0x7f);
  expect_status(add_node(&inner, graph, nullptr, 0, &p), cudaErrorInvalidValue, "no such type");

  cudaGraphExec_t exec = nullptr;
  expect_status(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess, "cudaGraphInstantiate");
  expect_status(cudaGraphLaunch(exec, 0), cudaSuccess, "cudaGraphLaunch");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  expect(host[0] == 11 && host[n - 1] == 11, "memset 7, add 3, the child adds 1");
  // A new value for the kernel node in the exec, through the generic form.
  value = 5;
  p = {};
  p.type = cudaGraphNodeTypeKernel;
  p.kernel.func = reinterpret_cast<void *>(addValue);
  p.kernel.gridDim = dim3(blocks_for(n));
  p.kernel.blockDim = dim3(kThreads);
  p.kernel.kernelParams = args;
  expect_status(cudaGraphExecNodeSetParams(exec, kernel_node, &p), cudaSuccess,
                "cudaGraphExecNodeSetParams");
  expect_status(cudaGraphLaunch(exec, 0), cudaSuccess, "cudaGraphLaunch");
  expect_status(cudaDeviceSynchronize(), cudaSuccess, "cudaDeviceSynchronize");
  expect(host[0] == 13, "the exec's kernel node adds 5 now");
  expect_status(cudaGraphExecDestroy(exec), cudaSuccess, "cudaGraphExecDestroy");
  expect_status(cudaGraphDestroy(child), cudaErrorInvalidValue, "a moved child is the node's");
  expect_status(cudaGraphDestroy(graph), cudaSuccess, "cudaGraphDestroy");
}

const checks::Case cases[] = {
    {"hand_built_graph", hand_built_graph},
    {"graph_queries", graph_queries},
    {"events_and_memory_nodes", events_and_memory_nodes},
    {"graph_memory_freed_outside", graph_memory_freed_outside},
    {"launches_in_order", launches_in_order},
    {"exec_update_refusals", exec_update_refusals},
    {"instantiation", instantiation},
    {"device_launch_refused", device_launch_refused},
    {"dot_print", dot_print},
    {"invalid_arguments", invalid_arguments},
    {"capture_pageable_copies", capture_pageable_copies},
    {"device_synchronize_during_capture", device_synchronize_during_capture},
    {"conditional_nodes", conditional_nodes},
    {"conditional_unknown_handle", conditional_unknown_handle},
    {"captured_loop", captured_loop},
    {"nodes_from_parameters", nodes_from_parameters},
};

} // namespace

int main(int argc, char **argv) {
  checks::program = "graphs";
  return checks::run_case(cases, argc, argv);
}
