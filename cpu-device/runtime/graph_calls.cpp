// Exported graph calls: graphs built by hand (each node type's parameters checked as the runtime
// checks them and made a task), their queries, copies and DOT text, instantiation with its flags,
// updates of an executable graph, and destruction. The structure lives in core/graphs.cpp.
#include <atomic>
#include <cstring>

#include "core/context.h"
#include "core/findings.h"
#include "core/graphs.h"
#include "core/copies.h"
#include "runtime/graph_calls.h"
#include "runtime/kernel_launch.h"

using namespace runtime;

namespace {

void *handle(const void *pointer) { return const_cast<void *>(pointer); }
uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// cudaMemAllocationTypePinned, cudaMemLocationTypeDevice: what an allocation node may ask for.
constexpr int kAllocationPinned = 1, kLocationDevice = 1;

Status kernel_work(const KernelNodeParams *p, NodeWork *work) {
  if (p == nullptr)
    return cudaErrorInvalidValue;
  PreparedLaunch prepared;
  Status status = prepare_launch(p->func, {p->gridDim.x, p->gridDim.y, p->gridDim.z},
                                 {p->blockDim.x, p->blockDim.y, p->blockDim.z}, p->sharedMemBytes,
                                 p->kernelParams, p->extra, &prepared);
  if (status != cudaSuccess)
    return status;
  work->task = std::move(prepared.task);
  work->kernel_name = prepared.name;
  work->arguments = prepared.parameters;
  work->argument_pointers =
      std::make_shared<std::vector<void *>>(std::move(prepared.parameter_pointers));
  work->kernel = *p;
  // The node's own copy of the arguments, as the runtime keeps one.
  work->kernel.kernelParams = work->argument_pointers->data();
  work->kernel.extra = nullptr;
  return cudaSuccess;
}

Status copy_work(const cudaMemcpy3DParms *p, NodeWork *work) {
  bool pageable = false; // a graph's copy runs when the graph does, whatever memory it reads
  Status status = prepare_copy_3d(p, &work->task, &pageable);
  if (status == cudaSuccess)
    work->copy = *p;
  return status;
}

Status copy_work_1d(void *dst, const void *src, size_t count, cudaMemcpyKind kind, NodeWork *work) {
  cudaMemcpy3DParms p{};
  p.srcPtr = {const_cast<void *>(src), count, count, 1};
  p.dstPtr = {dst, count, count, 1};
  p.extent = {count, 1, 1};
  p.kind = kind;
  bool pageable = false;
  Status status = prepare_copy({address_of(dst), count, count}, {address_of(src), count, count},
                               {count, 1, 1}, kind, &work->task, &pageable);
  if (status == cudaSuccess)
    work->copy = p;
  return status;
}

void fill(uint64_t address, unsigned value, unsigned element_size, size_t count) {
  for (size_t k = 0; k < count; ++k)
    std::memcpy(reinterpret_cast<void *>(address + k * element_size), &value, element_size);
}

Status set_work(const MemsetParams *p, NodeWork *work) {
  if (p == nullptr || (p->elementSize != 1 && p->elementSize != 2 && p->elementSize != 4))
    return cudaErrorInvalidValue;
  const MemsetParams set = *p;
  const unsigned __int128 row_bytes = (unsigned __int128)set.width * set.elementSize;
  if (set.height > 1 && set.pitch < row_bytes)
    return cudaErrorInvalidValue;
  const unsigned __int128 span = set.width == 0 || set.height == 0
                                     ? 0
                                     : (unsigned __int128)(set.height - 1) * set.pitch + row_bytes;
  if (span > UINT64_MAX ||
      (span != 0 && !device_memory().contains(address_of(set.dst), static_cast<uint64_t>(span))))
    return cudaErrorInvalidValue;
  const uint64_t bytes = static_cast<uint64_t>(span);
  work->set = set;
  work->task = [set, bytes] {
    if (sticky_error() != cudaSuccess || bytes == 0)
      return;
    if (!device_memory().contains(address_of(set.dst), bytes)) {
      report("a memory set node touches memory that was freed before it ran");
      make_sticky(cudaErrorIllegalAddress);
      return;
    }
    for (size_t row = 0; row < set.height; ++row)
      fill(address_of(set.dst) + row * set.pitch, set.value, set.elementSize, set.width);
  };
  return cudaSuccess;
}

Status host_work(const HostNodeParams *p, NodeWork *work) {
  if (p == nullptr || p->fn == nullptr)
    return cudaErrorInvalidValue;
  work->host = *p;
  auto function = p->fn;
  void *data = p->userData;
  work->task = [function, data] { function(data); };
  return cudaSuccess;
}

Status event_work(cudaEvent_t event_handle, NodeWork *work) {
  Event *event = resolve_event(event_handle);
  if (event == nullptr)
    return cudaErrorInvalidValue;
  work->event = event;
  return cudaSuccess;
}

// The memory an allocation node stands for: taken when the node is made and kept while any
// graph or executable graph holds the node, so that its address is the same at every launch.
Status allocation_work(MemAllocNodeParams *p, NodeWork *work) {
  if (p == nullptr || p->bytesize == 0 || (p->accessDescCount != 0 && p->accessDescs == nullptr))
    return cudaErrorInvalidValue;
  int allocation_type = 0, location[2] = {0, 0};
  std::memcpy(&allocation_type, p->poolProps, sizeof allocation_type);
  std::memcpy(location, p->poolProps + 8, sizeof location);
  if (allocation_type != kAllocationPinned || location[0] != kLocationDevice)
    return cudaErrorInvalidValue;
  if (location[1] != 0)
    return cudaErrorInvalidDevice;
  void *memory = device_memory().allocate(p->bytesize);
  if (memory == nullptr)
    return cudaErrorMemoryAllocation;
  keep_graph_allocation(address_of(memory));
  work->allocation = std::shared_ptr<void>(memory, [](void *pointer) {
    forget_graph_allocation(address_of(pointer));
    device_memory().release(pointer);
  });
  work->address = memory;
  work->bytes = p->bytesize;
  return cudaSuccess;
}

// A node's work from cudaGraphAddNode's parameters, for the types whose parameters are all in
// the work; false for the others.
bool work_from(const GraphNodeParams &p, NodeWork *work, Status *status) {
  switch (p.type) {
  case kNodeKernel:
    *status = kernel_work(&p.kernel, work);
    return true;
  case kNodeMemcpy: {
    cudaMemcpy3DParms copy;
    static_assert(sizeof copy == sizeof p.memcpy.copyParams, "cudaMemcpy3DParms");
    std::memcpy(&copy, p.memcpy.copyParams, sizeof copy);
    *status = p.memcpy.flags != 0 ? cudaErrorInvalidValue : copy_work(&copy, work);
    return true;
  }
  case kNodeMemset:
    *status = set_work(&p.memset, work);
    return true;
  case kNodeHost:
    *status = host_work(&p.host, work);
    return true;
  case kNodeEmpty:
    *status = cudaSuccess;
    return true;
  case kNodeWaitEvent:
    *status = event_work(static_cast<cudaEvent_t>(p.eventWait), work);
    return true;
  case kNodeEventRecord:
    *status = event_work(static_cast<cudaEvent_t>(p.eventRecord), work);
    return true;
  }
  return false;
}

// External semaphores are not supported: named once, counted every time.
Status refuse_semaphore_node() {
  static std::atomic<bool> reported{false};
  count_finding(Finding::Unsupported);
  if (!reported.exchange(true))
    report("external semaphore graph nodes are not supported");
  return cudaErrorNotSupported;
}

bool reserved_clear(const GraphNodeParams &p) {
  return p.reserved0[0] == 0 && p.reserved0[1] == 0 && p.reserved0[2] == 0 && p.reserved2 == 0;
}

// A device-side launch of a graph needs graph launches from kernels, which the CPU device does
// not run: named once, counted every time.
Status refuse_device_launch() {
  static std::atomic<bool> reported{false};
  count_finding(Finding::Unsupported);
  if (!reported.exchange(true))
    report("cudaGraphInstantiateFlagDeviceLaunch is not supported: graphs launch from the host");
  return cudaErrorNotSupported;
}

} // namespace

namespace runtime {

Status instantiate_with(cudaGraphExec_t *exec, cudaGraph_t graph, unsigned long long flags,
                        bool upload_allowed, int *result, cudaGraphNode_t *error_node) {
  constexpr unsigned long long kKnown = kInstantiateAutoFreeOnLaunch | kInstantiateUpload |
                                        kInstantiateDeviceLaunch | kInstantiateUseNodePriority;
  int ignored_result = 0;
  cudaGraphNode_t ignored_node = nullptr;
  if (result == nullptr)
    result = &ignored_result;
  if (error_node == nullptr)
    error_node = &ignored_node;
  *result = kInstantiateError;
  if ((flags & ~kKnown) != 0 || ((flags & kInstantiateUpload) && !upload_allowed))
    return cudaErrorInvalidValue;
  if (flags & kInstantiateDeviceLaunch)
    return refuse_device_launch();
  // Freeing on relaunch holds trivially (an allocation node's memory stays the graph's), and
  // node priorities are hints: nodes run in dependency order either way.
  return instantiate_graph(exec, graph, flags, result, error_node);
}

Status instantiate_with_params(cudaGraphExec_t *exec, cudaGraph_t graph,
                               GraphInstantiateParams *params, DefaultStream form) {
  if (params == nullptr)
    return cudaErrorInvalidValue;
  int result = kInstantiateError;
  cudaGraphNode_t error_node = nullptr;
  Stream *upload = nullptr;
  if ((params->flags & kInstantiateUpload) &&
      (upload = resolve_stream(static_cast<cudaStream_t>(params->uploadStream), form)) == nullptr)
    return cudaErrorInvalidResourceHandle;
  Status status = instantiate_with(exec, graph, params->flags, true, &result, &error_node);
  params->result_out = result;
  params->errNode_out = error_node;
  // Uploading prepares a launch; there is nothing to prepare, but it is stream work.
  if (status == cudaSuccess && upload != nullptr)
    status = enqueue(upload, nullptr, false, "graph upload");
  return status;
}

Status add_node_with(cudaGraphNode_t *node, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                     const cudaGraphEdgeData *edges, size_t count, GraphNodeParams *params) {
  (void)edges; // every edge is a full dependency, as add_dependencies_with says
  if (params == nullptr || !reserved_clear(*params))
    return cudaErrorInvalidValue;
  GraphNodeParams &p = *params;
  NodeWork work;
  Status status = cudaSuccess;
  if (work_from(p, &work, &status))
    return status == cudaSuccess
               ? add_node(node, graph, dependencies, count, p.type, std::move(work), nullptr)
               : status;
  switch (p.type) {
  case kNodeGraph:
    if (p.graph.ownership != kChildGraphClone && p.graph.ownership != kChildGraphMove)
      return cudaErrorInvalidValue;
    return add_node(node, graph, dependencies, count, kNodeGraph, {},
                    static_cast<cudaGraph_t>(p.graph.graph), p.graph.ownership == kChildGraphMove);
  case kNodeMemAlloc: {
    if ((status = allocation_work(&p.alloc, &work)) != cudaSuccess)
      return status;
    void *address = work.address;
    status = add_node(node, graph, dependencies, count, kNodeMemAlloc, std::move(work), nullptr);
    if (status == cudaSuccess)
      p.alloc.dptr = address;
    return status;
  }
  case kNodeMemFree:
    work.address = p.free;
    return p.free == nullptr
               ? cudaErrorInvalidValue
               : add_node(node, graph, dependencies, count, kNodeMemFree, std::move(work), nullptr);
  case kNodeConditional: {
    cudaGraph_t *bodies = nullptr;
    status = add_conditional_node(node, graph, dependencies, count, p.conditional.handle,
                                  p.conditional.type, p.conditional.size, &bodies);
    if (status == cudaSuccess)
      p.conditional.phGraph_out = reinterpret_cast<void **>(bodies);
    return status;
  }
  case kNodeExtSemaphoreSignal:
  case kNodeExtSemaphoreWait:
    return refuse_semaphore_node();
  }
  return cudaErrorInvalidValue;
}

Status capture_info_of(cudaStream_t handle, DefaultStream form, int *status_out,
                       unsigned long long *id, cudaGraph_t *graph,
                       const cudaGraphNode_t **dependencies, const cudaGraphEdgeData **edges,
                       size_t *count) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(handle, form);
  return stream == nullptr ? cudaErrorInvalidResourceHandle
                           : capture_info(stream, status_out, id, graph, dependencies, edges,
                                          count);
}

Status update_dependencies_of(cudaStream_t handle, DefaultStream form,
                              cudaGraphNode_t *dependencies, size_t count, unsigned flags) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(handle, form);
  return stream == nullptr ? cudaErrorInvalidResourceHandle
                           : update_capture_dependencies(stream, dependencies, count, flags);
}

Status add_dependencies_with(cudaGraph_t graph, const cudaGraphNode_t *from,
                             const cudaGraphNode_t *to, const cudaGraphEdgeData *edges,
                             size_t count) {
  // Every edge is a full dependency; a programmatic one (which lets the later kernel start
  // early) is then kept all the more.
  (void)edges;
  return add_dependencies(graph, from, to, count);
}

} // namespace runtime

// One exported call: the early status (sticky error, deliberate failure), the body, the trace.
#define GRAPH_CALL(NAME, PARAMETERS, BODY, FORMAT, ...)                                            \
  CPU_DEVICE_EXPORT cudaError_t NAME PARAMETERS {                                                  \
    Status status = early_status(Call::NAME, true);                                                \
    if (status == cudaSuccess)                                                                     \
      status = BODY;                                                                               \
    trace_call(#NAME, status, FORMAT, __VA_ARGS__);                                                \
    return record(status);                                                                         \
  }

// Adds a node whose parameters `MAKE(..., &work)` checks and describes.
#define ADD_NODE(NAME, TYPE, PARAMETER_DECLARATION, MAKE)                                          \
  CPU_DEVICE_EXPORT cudaError_t NAME(cudaGraphNode_t *pGraphNode, cudaGraph_t graph,               \
                                     const cudaGraphNode_t *pDependencies, size_t numDependencies, \
                                     PARAMETER_DECLARATION) {                                      \
    Status status = early_status(Call::NAME, true);                                                \
    NodeWork work;                                                                                 \
    if (status == cudaSuccess)                                                                     \
      status = MAKE;                                                                               \
    if (status == cudaSuccess)                                                                     \
      status = add_node(pGraphNode, graph, pDependencies, numDependencies, TYPE, std::move(work),  \
                        nullptr);                                                                  \
    trace_call(#NAME, status, "graph=%p, numDependencies=%zu", handle(graph), numDependencies);    \
    return record(status);                                                                         \
  }

// A node's parameters read back (GET: the out-parameter's assignment from `work`) and replaced.
#define NODE_PARAMS(GET_NAME, SET_NAME, EXEC_SET_NAME, TYPE, OUT_TYPE, IN_TYPE, GET, MAKE)         \
  GRAPH_CALL(                                                                                      \
      GET_NAME, (cudaGraphNode_t node, OUT_TYPE pNodeParams),                                      \
      [&] {                                                                                        \
        NodeWork work;                                                                             \
        Status got =                                                                               \
            pNodeParams == nullptr ? cudaErrorInvalidValue : node_work(node, TYPE, &work);         \
        if (got == cudaSuccess)                                                                    \
          GET;                                                                                     \
        return got;                                                                                \
      }(),                                                                                         \
      "node=%p", handle(node))                                                                     \
  GRAPH_CALL(                                                                                      \
      SET_NAME, (cudaGraphNode_t node, IN_TYPE pNodeParams),                                       \
      [&] {                                                                                        \
        NodeWork work;                                                                             \
        Status made = MAKE;                                                                        \
        return made == cudaSuccess ? set_node_work(node, TYPE, std::move(work)) : made;            \
      }(),                                                                                         \
      "node=%p", handle(node))                                                                     \
  GRAPH_CALL(                                                                                      \
      EXEC_SET_NAME, (cudaGraphExec_t hGraphExec, cudaGraphNode_t node, IN_TYPE pNodeParams),      \
      [&] {                                                                                        \
        NodeWork work;                                                                             \
        Status made = MAKE;                                                                        \
        return made == cudaSuccess ? exec_set_node_work(hGraphExec, node, TYPE, std::move(work))   \
                                   : made;                                                         \
      }(),                                                                                         \
      "hGraphExec=%p, node=%p", handle(hGraphExec), handle(node))

GRAPH_CALL(cudaGraphCreate, (cudaGraph_t * pGraph, unsigned int flags), create_graph(pGraph, flags),
           "pGraph=%p, flags=%#x", static_cast<void *>(pGraph), flags)

ADD_NODE(cudaGraphAddKernelNode, kNodeKernel, const KernelNodeParams *pNodeParams,
         kernel_work(pNodeParams, &work))
ADD_NODE(cudaGraphAddMemcpyNode, kNodeMemcpy, const cudaMemcpy3DParms *pCopyParams,
         copy_work(pCopyParams, &work))
ADD_NODE(cudaGraphAddMemsetNode, kNodeMemset, const MemsetParams *pMemsetParams,
         set_work(pMemsetParams, &work))
ADD_NODE(cudaGraphAddHostNode, kNodeHost, const HostNodeParams *pNodeParams,
         host_work(pNodeParams, &work))
ADD_NODE(cudaGraphAddEventRecordNode, kNodeEventRecord, cudaEvent_t event, event_work(event, &work))
ADD_NODE(cudaGraphAddEventWaitNode, kNodeWaitEvent, cudaEvent_t event, event_work(event, &work))

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddMemcpyNode1D(
    cudaGraphNode_t *pGraphNode, cudaGraph_t graph, const cudaGraphNode_t *pDependencies,
    size_t numDependencies, void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
  Status status = early_status(Call::cudaGraphAddMemcpyNode1D, true);
  NodeWork work;
  if (status == cudaSuccess)
    status = copy_work_1d(dst, src, count, kind, &work);
  if (status == cudaSuccess)
    status = add_node(pGraphNode, graph, pDependencies, numDependencies, kNodeMemcpy,
                      std::move(work), nullptr);
  trace_call("cudaGraphAddMemcpyNode1D", status, "graph=%p, dst=%p, src=%p, count=%zu",
             handle(graph), dst, src, count);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddEmptyNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph,
                                                    const cudaGraphNode_t *pDependencies,
                                                    size_t numDependencies) {
  Status status = early_status(Call::cudaGraphAddEmptyNode, true);
  if (status == cudaSuccess)
    status = add_node(pGraphNode, graph, pDependencies, numDependencies, kNodeEmpty, {}, nullptr);
  trace_call("cudaGraphAddEmptyNode", status, "graph=%p, numDependencies=%zu", handle(graph),
             numDependencies);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddChildGraphNode(cudaGraphNode_t *pGraphNode,
                                                         cudaGraph_t graph,
                                                         const cudaGraphNode_t *pDependencies,
                                                         size_t numDependencies,
                                                         cudaGraph_t childGraph) {
  Status status = early_status(Call::cudaGraphAddChildGraphNode, true);
  if (status == cudaSuccess)
    status =
        add_node(pGraphNode, graph, pDependencies, numDependencies, kNodeGraph, {}, childGraph);
  trace_call("cudaGraphAddChildGraphNode", status, "graph=%p, childGraph=%p", handle(graph),
             handle(childGraph));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddMemAllocNode(cudaGraphNode_t *pGraphNode,
                                                       cudaGraph_t graph,
                                                       const cudaGraphNode_t *pDependencies,
                                                       size_t numDependencies,
                                                       MemAllocNodeParams *nodeParams) {
  Status status = early_status(Call::cudaGraphAddMemAllocNode, true);
  NodeWork work;
  if (status == cudaSuccess)
    status = allocation_work(nodeParams, &work);
  void *address = work.address;
  if (status == cudaSuccess)
    status = add_node(pGraphNode, graph, pDependencies, numDependencies, kNodeMemAlloc,
                      std::move(work), nullptr);
  if (status == cudaSuccess)
    nodeParams->dptr = address;
  trace_call("cudaGraphAddMemAllocNode", status, "graph=%p, dptr=%p", handle(graph), address);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddMemFreeNode(cudaGraphNode_t *pGraphNode,
                                                      cudaGraph_t graph,
                                                      const cudaGraphNode_t *pDependencies,
                                                      size_t numDependencies, void *dptr) {
  Status status = early_status(Call::cudaGraphAddMemFreeNode, true);
  NodeWork work;
  work.address = dptr;
  if (status == cudaSuccess)
    status = dptr == nullptr ? cudaErrorInvalidValue
                             : add_node(pGraphNode, graph, pDependencies, numDependencies,
                                        kNodeMemFree, std::move(work), nullptr);
  trace_call("cudaGraphAddMemFreeNode", status, "graph=%p, dptr=%p", handle(graph), dptr);
  return record(status);
}

NODE_PARAMS(cudaGraphKernelNodeGetParams, cudaGraphKernelNodeSetParams,
            cudaGraphExecKernelNodeSetParams, kNodeKernel, KernelNodeParams *,
            const KernelNodeParams *, *pNodeParams = work.kernel, kernel_work(pNodeParams, &work))
NODE_PARAMS(cudaGraphMemcpyNodeGetParams, cudaGraphMemcpyNodeSetParams,
            cudaGraphExecMemcpyNodeSetParams, kNodeMemcpy, cudaMemcpy3DParms *,
            const cudaMemcpy3DParms *, *pNodeParams = work.copy, copy_work(pNodeParams, &work))
NODE_PARAMS(cudaGraphMemsetNodeGetParams, cudaGraphMemsetNodeSetParams,
            cudaGraphExecMemsetNodeSetParams, kNodeMemset, MemsetParams *, const MemsetParams *,
            *pNodeParams = work.set, set_work(pNodeParams, &work))
NODE_PARAMS(cudaGraphHostNodeGetParams, cudaGraphHostNodeSetParams, cudaGraphExecHostNodeSetParams,
            kNodeHost, HostNodeParams *, const HostNodeParams *, *pNodeParams = work.host,
            host_work(pNodeParams, &work))

GRAPH_CALL(
    cudaGraphMemcpyNodeSetParams1D,
    (cudaGraphNode_t node, void *dst, const void *src, size_t count, cudaMemcpyKind kind),
    [&] {
      NodeWork work;
      Status made = copy_work_1d(dst, src, count, kind, &work);
      return made == cudaSuccess ? set_node_work(node, kNodeMemcpy, std::move(work)) : made;
    }(),
    "node=%p, dst=%p, src=%p, count=%zu", handle(node), dst, src, count)
GRAPH_CALL(
    cudaGraphExecMemcpyNodeSetParams1D,
    (cudaGraphExec_t hGraphExec, cudaGraphNode_t node, void *dst, const void *src, size_t count,
     cudaMemcpyKind kind),
    [&] {
      NodeWork work;
      Status made = copy_work_1d(dst, src, count, kind, &work);
      return made == cudaSuccess
                 ? exec_set_node_work(hGraphExec, node, kNodeMemcpy, std::move(work))
                 : made;
    }(),
    "hGraphExec=%p, node=%p, dst=%p, src=%p, count=%zu", handle(hGraphExec), handle(node), dst, src,
    count)

GRAPH_CALL(
    cudaGraphEventRecordNodeGetEvent, (cudaGraphNode_t node, cudaEvent_t *event_out),
    [&] {
      NodeWork work;
      Status got =
          event_out == nullptr ? cudaErrorInvalidValue : node_work(node, kNodeEventRecord, &work);
      if (got == cudaSuccess)
        *event_out = reinterpret_cast<cudaEvent_t>(work.event);
      return got;
    }(),
    "node=%p", handle(node))
GRAPH_CALL(
    cudaGraphEventWaitNodeGetEvent, (cudaGraphNode_t node, cudaEvent_t *event_out),
    [&] {
      NodeWork work;
      Status got =
          event_out == nullptr ? cudaErrorInvalidValue : node_work(node, kNodeWaitEvent, &work);
      if (got == cudaSuccess)
        *event_out = reinterpret_cast<cudaEvent_t>(work.event);
      return got;
    }(),
    "node=%p", handle(node))
GRAPH_CALL(
    cudaGraphMemAllocNodeGetParams, (cudaGraphNode_t node, MemAllocNodeParams *params_out),
    [&] {
      NodeWork work;
      Status got =
          params_out == nullptr ? cudaErrorInvalidValue : node_work(node, kNodeMemAlloc, &work);
      if (got == cudaSuccess) {
        std::memset(params_out, 0, sizeof *params_out);
        std::memcpy(params_out->poolProps, &kAllocationPinned, sizeof(int));
        std::memcpy(params_out->poolProps + 8, &kLocationDevice, sizeof(int));
        params_out->bytesize = work.bytes;
        params_out->dptr = work.address;
      }
      return got;
    }(),
    "node=%p", handle(node))
GRAPH_CALL(
    cudaGraphMemFreeNodeGetParams, (cudaGraphNode_t node, void *dptr_out),
    [&] {
      NodeWork work;
      Status got =
          dptr_out == nullptr ? cudaErrorInvalidValue : node_work(node, kNodeMemFree, &work);
      if (got == cudaSuccess)
        *static_cast<void **>(dptr_out) = work.address;
      return got;
    }(),
    "node=%p", handle(node))

GRAPH_CALL(cudaGraphChildGraphNodeGetGraph, (cudaGraphNode_t node, cudaGraph_t *pGraph),
           child_graph_of(node, pGraph), "node=%p", handle(node))
GRAPH_CALL(cudaGraphGetNodes, (cudaGraph_t graph, cudaGraphNode_t *nodes, size_t *numNodes),
           graph_nodes(graph, nodes, numNodes), "graph=%p", handle(graph))
GRAPH_CALL(cudaGraphGetRootNodes,
           (cudaGraph_t graph, cudaGraphNode_t *pRootNodes, size_t *pNumRootNodes),
           root_nodes(graph, pRootNodes, pNumRootNodes), "graph=%p", handle(graph))
GRAPH_CALL(cudaGraphNodeGetType, (cudaGraphNode_t node, int *pType), node_type(node, pType),
           "node=%p", handle(node))
GRAPH_CALL(cudaGraphClone, (cudaGraph_t * pGraphClone, cudaGraph_t originalGraph),
           clone_graph(pGraphClone, originalGraph), "originalGraph=%p", handle(originalGraph))
GRAPH_CALL(cudaGraphNodeFindInClone,
           (cudaGraphNode_t * pNode, cudaGraphNode_t originalNode, cudaGraph_t clonedGraph),
           find_in_clone(pNode, originalNode, clonedGraph), "originalNode=%p, clonedGraph=%p",
           handle(originalNode), handle(clonedGraph))
GRAPH_CALL(cudaGraphDebugDotPrint, (cudaGraph_t graph, const char *path, unsigned int flags),
           write_dot(graph, path, flags), "graph=%p, path=%s, flags=%#x", handle(graph),
           path ? path : "(null)", flags)

GRAPH_CALL(cudaGraphInstantiate,
           (cudaGraphExec_t * pGraphExec, cudaGraph_t graph, unsigned long long flags),
           instantiate_with(pGraphExec, graph, flags, false, nullptr, nullptr),
           "graph=%p, flags=%#llx", handle(graph), flags)
GRAPH_CALL(cudaGraphInstantiateWithFlags,
           (cudaGraphExec_t * pGraphExec, cudaGraph_t graph, unsigned long long flags),
           instantiate_with(pGraphExec, graph, flags, false, nullptr, nullptr),
           "graph=%p, flags=%#llx", handle(graph), flags)
GRAPH_CALL(cudaGraphInstantiateWithParams,
           (cudaGraphExec_t * pGraphExec, cudaGraph_t graph, GraphInstantiateParams *params),
           instantiate_with_params(pGraphExec, graph, params, DefaultStream::Legacy), "graph=%p",
           handle(graph))
CPU_DEVICE_EXPORT cudaError_t cudaGraphInstantiateWithParams_ptsz(cudaGraphExec_t *pGraphExec,
                                                                  cudaGraph_t graph,
                                                                  GraphInstantiateParams *params) {
  Status status = early_status(Call::cudaGraphInstantiateWithParams, true);
  if (status == cudaSuccess)
    status = instantiate_with_params(pGraphExec, graph, params, DefaultStream::PerThread);
  trace_call("cudaGraphInstantiateWithParams_ptsz", status, "graph=%p", handle(graph));
  return record(status);
}
GRAPH_CALL(cudaGraphExecGetFlags, (cudaGraphExec_t graphExec, unsigned long long *flags),
           exec_flags(graphExec, flags), "graphExec=%p", handle(graphExec))
GRAPH_CALL(cudaGraphExecUpdate,
           (cudaGraphExec_t hGraphExec, cudaGraph_t hGraph, GraphExecUpdateResultInfo *resultInfo),
           exec_update(hGraphExec, hGraph, resultInfo), "hGraphExec=%p, hGraph=%p",
           handle(hGraphExec), handle(hGraph))

// Destruction needs no working device: a program tears down after a fault too.
CPU_DEVICE_EXPORT cudaError_t cudaGraphDestroyNode(cudaGraphNode_t node) {
  Status status = early_status(Call::cudaGraphDestroyNode, false);
  if (status == cudaSuccess)
    status = destroy_node(node);
  trace_call("cudaGraphDestroyNode", status, "node=%p", handle(node));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
  Status status = early_status(Call::cudaGraphExecDestroy, false);
  if (status == cudaSuccess)
    status = destroy_graph_exec(graphExec);
  trace_call("cudaGraphExecDestroy", status, "graphExec=%p", handle(graphExec));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  Status status = early_status(Call::cudaGraphDestroy, false);
  if (status == cudaSuccess)
    status = destroy_graph(graph);
  trace_call("cudaGraphDestroy", status, "graph=%p", handle(graph));
  return record(status);
}

GRAPH_CALL(
    cudaGraphConditionalHandleCreate,
    (unsigned long long *pHandle_out, cudaGraph_t graph, unsigned int defaultLaunchValue,
     unsigned int flags),
    [&] {
      uint64_t made = 0;
      Status created = pHandle_out == nullptr
                           ? cudaErrorInvalidValue
                           : create_conditional_handle(&made, graph, defaultLaunchValue, flags);
      if (created == cudaSuccess)
        *pHandle_out = made;
      return created;
    }(),
    "graph=%p, defaultLaunchValue=%u, flags=%#x", handle(graph), defaultLaunchValue, flags)

// Another node's parameters of the same type, in cudaGraphAddNode's form.
GRAPH_CALL(
    cudaGraphNodeSetParams, (cudaGraphNode_t node, GraphNodeParams *nodeParams),
    [&] {
      NodeWork work;
      Status made = cudaErrorInvalidValue;
      if (nodeParams == nullptr || !reserved_clear(*nodeParams) ||
          !work_from(*nodeParams, &work, &made) || made != cudaSuccess)
        return made;
      return set_node_work(node, nodeParams->type, std::move(work));
    }(),
    "node=%p", handle(node))
GRAPH_CALL(
    cudaGraphExecNodeSetParams,
    (cudaGraphExec_t graphExec, cudaGraphNode_t node, GraphNodeParams *nodeParams),
    [&] {
      NodeWork work;
      Status made = cudaErrorInvalidValue;
      if (nodeParams == nullptr || !reserved_clear(*nodeParams) ||
          !work_from(*nodeParams, &work, &made) || made != cudaSuccess)
        return made;
      return exec_set_node_work(graphExec, node, nodeParams->type, std::move(work));
    }(),
    "graphExec=%p, node=%p", handle(graphExec), handle(node))

// Another event for an event record or wait node, in the graph or in an executable graph.
#define EVENT_NODE_SETTERS(NAME, EXEC_NAME, TYPE)                                                  \
  GRAPH_CALL(                                                                                      \
      NAME, (cudaGraphNode_t node, cudaEvent_t event),                                             \
      [&] {                                                                                        \
        NodeWork work;                                                                             \
        Status made = event_work(event, &work);                                                    \
        return made == cudaSuccess ? set_node_work(node, TYPE, std::move(work)) : made;            \
      }(),                                                                                         \
      "node=%p, event=%p", handle(node), handle(event))                                            \
  GRAPH_CALL(                                                                                      \
      EXEC_NAME, (cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode, cudaEvent_t event),           \
      [&] {                                                                                        \
        NodeWork work;                                                                             \
        Status made = event_work(event, &work);                                                    \
        return made == cudaSuccess ? exec_set_node_work(hGraphExec, hNode, TYPE, std::move(work))  \
                                   : made;                                                         \
      }(),                                                                                         \
      "hGraphExec=%p, hNode=%p, event=%p", handle(hGraphExec), handle(hNode), handle(event))
EVENT_NODE_SETTERS(cudaGraphEventRecordNodeSetEvent, cudaGraphExecEventRecordNodeSetEvent,
                   kNodeEventRecord)
EVENT_NODE_SETTERS(cudaGraphEventWaitNodeSetEvent, cudaGraphExecEventWaitNodeSetEvent,
                   kNodeWaitEvent)
#undef EVENT_NODE_SETTERS

GRAPH_CALL(cudaGraphNodeSetEnabled,
           (cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode, unsigned int isEnabled),
           exec_set_node_enabled(hGraphExec, hNode, isEnabled != 0),
           "hGraphExec=%p, hNode=%p, isEnabled=%u", handle(hGraphExec), handle(hNode), isEnabled)
GRAPH_CALL(cudaGraphNodeGetEnabled,
           (cudaGraphExec_t hGraphExec, cudaGraphNode_t hNode, unsigned int *isEnabled),
           exec_node_enabled(hGraphExec, hNode, isEnabled), "hGraphExec=%p, hNode=%p",
           handle(hGraphExec), handle(hNode))

GRAPH_CALL(cudaGraphExecChildGraphNodeSetParams,
           (cudaGraphExec_t hGraphExec, cudaGraphNode_t node, cudaGraph_t childGraph),
           exec_set_child_graph(hGraphExec, node, childGraph),
           "hGraphExec=%p, node=%p, childGraph=%p", handle(hGraphExec), handle(node),
           handle(childGraph))
