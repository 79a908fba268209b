// The graph calls' bodies that the CUDA-major-specific forms share (cuda12_calls.cpp and
// cuda13_calls.cpp), over the graphs of the core.
#pragma once

#include "core/graphs.h"

namespace runtime {

// Instantiation with `flags` checked as the runtime checks them; cudaGraphInstantiateFlagUpload
// only where `upload_allowed` (cudaGraphInstantiateWithParams). `result` and `error_node` may be
// null.
Status instantiate_with(cudaGraphExec_t *exec, cudaGraph_t graph, unsigned long long flags,
                        bool upload_allowed, int *result, cudaGraphNode_t *error_node);
// cudaGraphAddDependencies with or without edge data (null: default edges).
Status add_dependencies_with(cudaGraph_t graph, const cudaGraphNode_t *from,
                             const cudaGraphNode_t *to, const cudaGraphEdgeData *edges,
                             size_t count);

// cudaGraphAddNode: a node of any type from its type's parameters; a conditional node's bodies
// and an allocation node's address are written back into `params`.
Status add_node_with(cudaGraphNode_t *node, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                     const cudaGraphEdgeData *edges, size_t count, GraphNodeParams *params);

// cudaStreamGetCaptureInfo in either CUDA's form (`edges` null for CUDA 12's _v2), and
// cudaStreamUpdateCaptureDependencies: the stream resolved, then the capture's answer.
Status capture_info_of(cudaStream_t stream, DefaultStream form, int *status,
                       unsigned long long *id, cudaGraph_t *graph,
                       const cudaGraphNode_t **dependencies, const cudaGraphEdgeData **edges,
                       size_t *count);
Status update_dependencies_of(cudaStream_t stream, DefaultStream form,
                              cudaGraphNode_t *dependencies, size_t count, unsigned flags);

} // namespace runtime
