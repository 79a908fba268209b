// The calls in CUDA 13's form, built into libcudart.so.13 alone: the managed-memory calls (CUDA
// 12's calls of the same names take a device number, not a cudaMemLocation, and libcudart.so.12
// refuses them) and the graph calls that take edge data.
#include "core/context.h"
#include "core/streams.h"
#include "runtime/graph_calls.h"
#include "runtime/managed_memory.h"

using namespace runtime;

CPU_DEVICE_EXPORT cudaError_t cudaMemPrefetchAsync(const void *devPtr, size_t count,
                                                   cudaMemLocation location, unsigned int flags,
                                                   cudaStream_t stream) {
  Status status = prefetch(devPtr, count, location, flags, stream, DefaultStream::Legacy);
  trace_call("cudaMemPrefetchAsync", status, "devPtr=%p, count=%zu, location=(%d,%d)", devPtr,
             count, location.type, location.id);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemPrefetchAsync_ptsz(const void *devPtr, size_t count,
                                                        cudaMemLocation location,
                                                        unsigned int flags, cudaStream_t stream) {
  Status status = prefetch(devPtr, count, location, flags, stream, DefaultStream::PerThread);
  trace_call("cudaMemPrefetchAsync_ptsz", status, "devPtr=%p, count=%zu, location=(%d,%d)", devPtr,
             count, location.type, location.id);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemAdvise(const void *devPtr, size_t count, int advice,
                                            cudaMemLocation location) {
  constexpr int kSetReadMostly = 1, kUnsetAccessedBy = 6;
  Status status = sticky_error();
  // Read-mostly advice ignores the location; the others must name the device or the host.
  if (status == cudaSuccess &&
      (devPtr == nullptr || count == 0 || advice < kSetReadMostly || advice > kUnsetAccessedBy ||
       (advice > 2 && !is_known_location(location)) || !is_managed_range(devPtr, count)))
    status = cudaErrorInvalidValue;
  // Accepted: one memory serves host and device, so no advice changes where data lives.
  trace_call("cudaMemAdvise", status, "devPtr=%p, count=%zu, advice=%d", devPtr, count, advice);
  return record(status);
}

// The graph calls whose CUDA 13 forms take edge data (CUDA 12's forms of these names do not).
CPU_DEVICE_EXPORT cudaError_t cudaGraphAddDependencies(cudaGraph_t graph,
                                                       const cudaGraphNode_t *from,
                                                       const cudaGraphNode_t *to,
                                                       const cudaGraphEdgeData *edgeData,
                                                       size_t numDependencies) {
  Status status = early_status(Call::cudaGraphAddDependencies, true);
  if (status == cudaSuccess)
    status = add_dependencies_with(graph, from, to, edgeData, numDependencies);
  trace_call("cudaGraphAddDependencies", status, "graph=%p, numDependencies=%zu",
             static_cast<void *>(graph), numDependencies);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node,
                                                           cudaGraphNode_t *pDependencies,
                                                           cudaGraphEdgeData *edgeData,
                                                           size_t *pNumDependencies) {
  Status status = early_status(Call::cudaGraphNodeGetDependencies, true);
  if (status == cudaSuccess)
    status = node_edges(node, false, pDependencies, edgeData, pNumDependencies);
  trace_call("cudaGraphNodeGetDependencies", status, "node=%p", static_cast<void *>(node));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node,
                                                             cudaGraphNode_t *pDependentNodes,
                                                             cudaGraphEdgeData *edgeData,
                                                             size_t *pNumDependentNodes) {
  Status status = early_status(Call::cudaGraphNodeGetDependentNodes, true);
  if (status == cudaSuccess)
    status = node_edges(node, true, pDependentNodes, edgeData, pNumDependentNodes);
  trace_call("cudaGraphNodeGetDependentNodes", status, "node=%p", static_cast<void *>(node));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph,
                                               const cudaGraphNode_t *pDependencies,
                                               const cudaGraphEdgeData *dependencyData,
                                               size_t numDependencies,
                                               GraphNodeParams *nodeParams) {
  Status status = early_status(Call::cudaGraphAddNode, true);
  if (status == cudaSuccess)
    status = add_node_with(pGraphNode, graph, pDependencies, dependencyData, numDependencies,
                           nodeParams);
  trace_call("cudaGraphAddNode", status, "graph=%p, numDependencies=%zu, type=%d",
             static_cast<void *>(graph), numDependencies, nodeParams ? nodeParams->type : -1);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphRemoveDependencies(cudaGraph_t graph,
                                                          const cudaGraphNode_t *from,
                                                          const cudaGraphNode_t *to,
                                                          const cudaGraphEdgeData *edgeData,
                                                          size_t numDependencies) {
  Status status = early_status(Call::cudaGraphRemoveDependencies, true);
  (void)edgeData; // every edge is a full dependency
  if (status == cudaSuccess)
    status = remove_dependencies(graph, from, to, numDependencies);
  trace_call("cudaGraphRemoveDependencies", status, "graph=%p, numDependencies=%zu",
             static_cast<void *>(graph), numDependencies);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t *from,
                                                cudaGraphNode_t *to, cudaGraphEdgeData *edgeData,
                                                size_t *numEdges) {
  Status status = early_status(Call::cudaGraphGetEdges, true);
  if (status == cudaSuccess)
    status = graph_edges(graph, from, to, edgeData, numEdges);
  trace_call("cudaGraphGetEdges", status, "graph=%p", static_cast<void *>(graph));
  return record(status);
}

// The capture calls whose CUDA 12 forms of the same names take other arguments.
#define CUDA13_CAPTURE_CALLS(SUFFIX, FORM)                                                         \
  CPU_DEVICE_EXPORT cudaError_t cudaStreamGetCaptureInfo##SUFFIX(                                  \
      cudaStream_t stream, int *captureStatus_out, unsigned long long *id_out,                     \
      cudaGraph_t *graph_out, const cudaGraphNode_t **dependencies_out,                            \
      const cudaGraphEdgeData **edgeData_out, size_t *numDependencies_out) {                       \
    Status status = capture_info_of(stream, FORM, captureStatus_out, id_out, graph_out,            \
                                    dependencies_out, edgeData_out, numDependencies_out);          \
    trace_call("cudaStreamGetCaptureInfo" #SUFFIX, status, "stream=%p",                           \
               static_cast<void *>(stream));                                                       \
    return record(status);                                                                         \
  }                                                                                                \
  CPU_DEVICE_EXPORT cudaError_t cudaStreamUpdateCaptureDependencies##SUFFIX(                       \
      cudaStream_t stream, cudaGraphNode_t *dependencies, const cudaGraphEdgeData *dependencyData, \
      size_t numDependencies, unsigned int flags) {                                                \
    (void)dependencyData; /* every edge is a full dependency */                                    \
    Status status = update_dependencies_of(stream, FORM, dependencies, numDependencies, flags);    \
    trace_call("cudaStreamUpdateCaptureDependencies" #SUFFIX, status,                              \
               "stream=%p, numDependencies=%zu", static_cast<void *>(stream), numDependencies);    \
    return record(status);                                                                         \
  }
CUDA13_CAPTURE_CALLS(, DefaultStream::Legacy)
CUDA13_CAPTURE_CALLS(_ptsz, DefaultStream::PerThread)
#undef CUDA13_CAPTURE_CALLS
