// The calls only CUDA 12's runtime has, built into libcudart.so.12 alone: the CUDA 12 layout of
// the device properties, the old thread-named calls, and refusals for the rest.
#include <atomic>
#include <cstring>
#include <optional>

#include "core/context.h"
#include "core/device_model.h"
#include "core/devices.h"
#include "core/findings.h"
#include "runtime/device_abi_12.h"
#include "runtime/device_properties.h"
#include "runtime/graph_calls.h"

using namespace runtime;

// The calls of the CPU device these forward to (the CUDA 13 names).
extern "C" {
cudaError_t cudaDeviceSynchronize(void);
cudaError_t cudaDeviceReset(void);
cudaError_t cudaDeviceSetLimit(int limit, size_t value);
cudaError_t cudaDeviceGetLimit(size_t *value, int limit);
cudaError_t cudaDeviceSetCacheConfig(int cacheConfig);
cudaError_t cudaDeviceGetCacheConfig(int *cacheConfig);
cudaError_t cudaEventElapsedTime(float *ms, void *start, void *end);
}

namespace {

// CUDA 12 fills the fields CUDA 13 keeps as CUDA 13 does; the ones it dropped answer as their
// device attributes do.
void fill_properties_12(DeviceProp12 &out) {
  DeviceProp current;
  fill_properties(device_facts(), current);
  std::memset(&out, 0, sizeof out);
#define COMMON_PROPERTY(type, name, extent)                                                        \
  static_assert(sizeof out.name == sizeof current.name, #name " differs between 12 and 13");       \
  std::memcpy(&out.name, &current.name, sizeof out.name);
#define ATTRIBUTE_PROPERTY(type, name, extent, attribute)                                          \
  out.name = attribute_value(device_facts(), attribute).value_or(0);
#define ZERO_PROPERTY(type, name, extent)
#include "runtime/device_properties_12.def"
#undef ZERO_PROPERTY
#undef ATTRIBUTE_PROPERTY
#undef COMMON_PROPERTY
}

// A CUDA 12 call the CPU device does not implement: named once, counted every time.
cudaError_t refuse(const char *name, std::atomic<bool> &reported) {
  count_finding(Finding::Unsupported);
  if (!reported.exchange(true))
    report_unsupported(std::string(name) + " is not supported");
  trace_call(name, cudaErrorNotSupported, "%s", "");
  return record(cudaErrorNotSupported);
}

} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaGetDeviceProperties_v2(DeviceProp12 *prop, int device) {
  Status status = prop == nullptr          ? cudaErrorInvalidValue
                  : !valid_device(device) ? cudaErrorInvalidDevice
                                          : cudaSuccess;
  if (status == cudaSuccess)
    fill_properties_12(*prop);
  trace_call("cudaGetDeviceProperties_v2", status, "prop=%p, device=%d", static_cast<void *>(prop),
             device);
  return record(status);
}

// The thread-named forms CUDA 13 removed: the device-named calls under their old names.
CPU_DEVICE_EXPORT cudaError_t cudaThreadSynchronize(void) { return cudaDeviceSynchronize(); }
CPU_DEVICE_EXPORT cudaError_t cudaThreadExit(void) { return cudaDeviceReset(); }
CPU_DEVICE_EXPORT cudaError_t cudaThreadSetLimit(int limit, size_t value) {
  return cudaDeviceSetLimit(limit, value);
}
CPU_DEVICE_EXPORT cudaError_t cudaThreadGetLimit(size_t *value, int limit) {
  return cudaDeviceGetLimit(value, limit);
}
CPU_DEVICE_EXPORT cudaError_t cudaThreadSetCacheConfig(int cacheConfig) {
  return cudaDeviceSetCacheConfig(cacheConfig);
}
CPU_DEVICE_EXPORT cudaError_t cudaThreadGetCacheConfig(int *cacheConfig) {
  return cudaDeviceGetCacheConfig(cacheConfig);
}
// CUDA 12.8's name for what CUDA 13 calls cudaEventElapsedTime (same arguments).
CPU_DEVICE_EXPORT cudaError_t cudaEventElapsedTime_v2(float *ms, void *start, void *end) {
  return cudaEventElapsedTime(ms, start, end);
}

// The other CUDA 12 names: refused without reading their arguments (whose types CUDA 13
// changed or dropped).
#define CUDA12_REFUSED(name)                                                                       \
  CPU_DEVICE_EXPORT cudaError_t name(void) {                                                       \
    static std::atomic<bool> reported{false};                                                      \
    return refuse(#name, reported);                                                                \
  }
// CUDA 12's forms of the calls whose arguments CUDA 13 changed (cuda13_calls.cpp has those).
CUDA12_REFUSED(cudaMemPrefetchAsync)
CUDA12_REFUSED(cudaMemPrefetchAsync_ptsz)
CUDA12_REFUSED(cudaMemAdvise)
CUDA12_REFUSED(cudaLaunchCooperativeKernelMultiDevice)
CUDA12_REFUSED(cudaMemAdvise_v2)
CUDA12_REFUSED(cudaMemPrefetchAsync_v2)
CUDA12_REFUSED(cudaMemPrefetchAsync_v2_ptsz)
CUDA12_REFUSED(cudaSetDoubleForDevice)
CUDA12_REFUSED(cudaSetDoubleForHost)
CUDA12_REFUSED(cudaSignalExternalSemaphoresAsync_v2)
CUDA12_REFUSED(cudaSignalExternalSemaphoresAsync_v2_ptsz)
CUDA12_REFUSED(cudaWaitExternalSemaphoresAsync_v2)
CUDA12_REFUSED(cudaWaitExternalSemaphoresAsync_v2_ptsz)
#undef CUDA12_REFUSED

// The graph calls in CUDA 12's forms: without edge data, and the _v2 forms with it.
CPU_DEVICE_EXPORT cudaError_t cudaGraphAddDependencies(cudaGraph_t graph,
                                                       const cudaGraphNode_t *from,
                                                       const cudaGraphNode_t *to,
                                                       size_t numDependencies) {
  Status status = early_status(Call::cudaGraphAddDependencies, true);
  if (status == cudaSuccess)
    status = add_dependencies_with(graph, from, to, nullptr, numDependencies);
  trace_call("cudaGraphAddDependencies", status, "graph=%p, numDependencies=%zu",
             static_cast<void *>(graph), numDependencies);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddDependencies_v2(cudaGraph_t graph,
                                                          const cudaGraphNode_t *from,
                                                          const cudaGraphNode_t *to,
                                                          const cudaGraphEdgeData *edgeData,
                                                          size_t numDependencies) {
  Status status = early_status(Call::cudaGraphAddDependencies_v2, true);
  if (status == cudaSuccess)
    status = add_dependencies_with(graph, from, to, edgeData, numDependencies);
  trace_call("cudaGraphAddDependencies_v2", status, "graph=%p, numDependencies=%zu",
             static_cast<void *>(graph), numDependencies);
  return record(status);
}

#define CUDA12_NODE_EDGES(NAME, DEPENDENTS)                                                        \
  CPU_DEVICE_EXPORT cudaError_t NAME(cudaGraphNode_t node, cudaGraphNode_t *nodes,                 \
                                     size_t *count) {                                              \
    Status status = early_status(Call::NAME, true);                                                \
    if (status == cudaSuccess)                                                                     \
      status = node_edges(node, DEPENDENTS, nodes, nullptr, count);                                \
    trace_call(#NAME, status, "node=%p", static_cast<void *>(node));                               \
    return record(status);                                                                         \
  }                                                                                                \
  CPU_DEVICE_EXPORT cudaError_t NAME##_v2(cudaGraphNode_t node, cudaGraphNode_t *nodes,            \
                                          cudaGraphEdgeData *edges, size_t *count) {               \
    Status status = early_status(Call::NAME, true);                                                \
    if (status == cudaSuccess)                                                                     \
      status = node_edges(node, DEPENDENTS, nodes, edges, count);                                  \
    trace_call(#NAME "_v2", status, "node=%p", static_cast<void *>(node));                         \
    return record(status);                                                                         \
  }
CUDA12_NODE_EDGES(cudaGraphNodeGetDependencies, false)
CUDA12_NODE_EDGES(cudaGraphNodeGetDependentNodes, true)
#undef CUDA12_NODE_EDGES

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddNode(cudaGraphNode_t *pGraphNode, cudaGraph_t graph,
                                               const cudaGraphNode_t *pDependencies,
                                               size_t numDependencies,
                                               GraphNodeParams *nodeParams) {
  Status status = early_status(Call::cudaGraphAddNode, true);
  if (status == cudaSuccess)
    status = add_node_with(pGraphNode, graph, pDependencies, nullptr, numDependencies, nodeParams);
  trace_call("cudaGraphAddNode", status, "graph=%p, numDependencies=%zu",
             static_cast<void *>(graph), numDependencies);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphAddNode_v2(cudaGraphNode_t *pGraphNode, cudaGraph_t graph,
                                                  const cudaGraphNode_t *pDependencies,
                                                  const cudaGraphEdgeData *dependencyData,
                                                  size_t numDependencies,
                                                  GraphNodeParams *nodeParams) {
  Status status = early_status(Call::cudaGraphAddNode, true);
  if (status == cudaSuccess)
    status = add_node_with(pGraphNode, graph, pDependencies, dependencyData, numDependencies,
                           nodeParams);
  trace_call("cudaGraphAddNode_v2", status, "graph=%p, numDependencies=%zu",
             static_cast<void *>(graph), numDependencies);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphRemoveDependencies(cudaGraph_t graph,
                                                          const cudaGraphNode_t *from,
                                                          const cudaGraphNode_t *to,
                                                          size_t numDependencies) {
  Status status = early_status(Call::cudaGraphRemoveDependencies, true);
  if (status == cudaSuccess)
    status = remove_dependencies(graph, from, to, numDependencies);
  trace_call("cudaGraphRemoveDependencies", status, "graph=%p, numDependencies=%zu",
             static_cast<void *>(graph), numDependencies);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphRemoveDependencies_v2(cudaGraph_t graph,
                                                             const cudaGraphNode_t *from,
                                                             const cudaGraphNode_t *to,
                                                             const cudaGraphEdgeData *edgeData,
                                                             size_t numDependencies) {
  Status status = early_status(Call::cudaGraphRemoveDependencies, true);
  (void)edgeData; // every edge is a full dependency
  if (status == cudaSuccess)
    status = remove_dependencies(graph, from, to, numDependencies);
  trace_call("cudaGraphRemoveDependencies_v2", status, "graph=%p, numDependencies=%zu",
             static_cast<void *>(graph), numDependencies);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t *from,
                                                cudaGraphNode_t *to, size_t *numEdges) {
  Status status = early_status(Call::cudaGraphGetEdges, true);
  if (status == cudaSuccess)
    status = graph_edges(graph, from, to, nullptr, numEdges);
  trace_call("cudaGraphGetEdges", status, "graph=%p", static_cast<void *>(graph));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGraphGetEdges_v2(cudaGraph_t graph, cudaGraphNode_t *from,
                                                   cudaGraphNode_t *to, cudaGraphEdgeData *edgeData,
                                                   size_t *numEdges) {
  Status status = early_status(Call::cudaGraphGetEdges, true);
  if (status == cudaSuccess)
    status = graph_edges(graph, from, to, edgeData, numEdges);
  trace_call("cudaGraphGetEdges_v2", status, "graph=%p", static_cast<void *>(graph));
  return record(status);
}

// The capture calls in CUDA 12's forms: the oldest cudaStreamGetCaptureInfo (status and id), its
// _v2 (no edge data) and _v3, and the dependency update without edge data and its _v2.
#define CUDA12_CAPTURE_CALLS(SUFFIX, FORM)                                                         \
  CPU_DEVICE_EXPORT cudaError_t cudaStreamGetCaptureInfo##SUFFIX(                                  \
      cudaStream_t stream, int *captureStatus_out, unsigned long long *id_out) {                   \
    Status status = capture_info_of(stream, FORM, captureStatus_out, id_out, nullptr, nullptr,     \
                                    nullptr, nullptr);                                             \
    trace_call("cudaStreamGetCaptureInfo" #SUFFIX, status, "stream=%p",                           \
               static_cast<void *>(stream));                                                       \
    return record(status);                                                                         \
  }                                                                                                \
  CPU_DEVICE_EXPORT cudaError_t cudaStreamGetCaptureInfo_v2##SUFFIX(                               \
      cudaStream_t stream, int *captureStatus_out, unsigned long long *id_out,                     \
      cudaGraph_t *graph_out, const cudaGraphNode_t **dependencies_out,                            \
      size_t *numDependencies_out) {                                                               \
    Status status = capture_info_of(stream, FORM, captureStatus_out, id_out, graph_out,            \
                                    dependencies_out, nullptr, numDependencies_out);               \
    trace_call("cudaStreamGetCaptureInfo_v2" #SUFFIX, status, "stream=%p",                        \
               static_cast<void *>(stream));                                                       \
    return record(status);                                                                         \
  }                                                                                                \
  CPU_DEVICE_EXPORT cudaError_t cudaStreamGetCaptureInfo_v3##SUFFIX(                               \
      cudaStream_t stream, int *captureStatus_out, unsigned long long *id_out,                     \
      cudaGraph_t *graph_out, const cudaGraphNode_t **dependencies_out,                            \
      const cudaGraphEdgeData **edgeData_out, size_t *numDependencies_out) {                       \
    Status status = capture_info_of(stream, FORM, captureStatus_out, id_out, graph_out,            \
                                    dependencies_out, edgeData_out, numDependencies_out);          \
    trace_call("cudaStreamGetCaptureInfo_v3" #SUFFIX, status, "stream=%p",                        \
               static_cast<void *>(stream));                                                       \
    return record(status);                                                                         \
  }                                                                                                \
  CPU_DEVICE_EXPORT cudaError_t cudaStreamUpdateCaptureDependencies##SUFFIX(                       \
      cudaStream_t stream, cudaGraphNode_t *dependencies, size_t numDependencies,                  \
      unsigned int flags) {                                                                        \
    Status status = update_dependencies_of(stream, FORM, dependencies, numDependencies, flags);    \
    trace_call("cudaStreamUpdateCaptureDependencies" #SUFFIX, status,                              \
               "stream=%p, numDependencies=%zu", static_cast<void *>(stream), numDependencies);    \
    return record(status);                                                                         \
  }                                                                                                \
  CPU_DEVICE_EXPORT cudaError_t cudaStreamUpdateCaptureDependencies_v2##SUFFIX(                    \
      cudaStream_t stream, cudaGraphNode_t *dependencies, const cudaGraphEdgeData *dependencyData, \
      size_t numDependencies, unsigned int flags) {                                                \
    (void)dependencyData; /* every edge is a full dependency */                                    \
    Status status = update_dependencies_of(stream, FORM, dependencies, numDependencies, flags);    \
    trace_call("cudaStreamUpdateCaptureDependencies_v2" #SUFFIX, status,                           \
               "stream=%p, numDependencies=%zu", static_cast<void *>(stream), numDependencies);    \
    return record(status);                                                                         \
  }
CUDA12_CAPTURE_CALLS(, DefaultStream::Legacy)
CUDA12_CAPTURE_CALLS(_ptsz, DefaultStream::PerThread)
#undef CUDA12_CAPTURE_CALLS
