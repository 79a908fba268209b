// Stream capture into graphs: captured work becomes nodes that follow the nodes before them in
// their stream (or the event they waited for).
#include <algorithm>
#include <memory>

#include "core/context.h"
#include "core/stream_state.h"

namespace runtime {

Status begin_capture(Stream *stream, int mode) {
  if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed)
    return cudaErrorInvalidValue;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (stream->legacy)
    return cudaErrorStreamCaptureUnsupported; // the legacy stream cannot be captured
  if (stream->capture != nullptr)
    return cudaErrorIllegalState;
  auto *capture = new Capture();
  capture->id = d.next_capture_id++;
  capture->mode = mode;
  capture->origin = stream;
  capture->graph = new Graph();
  capture->streams.insert(stream);
  d.captures.insert(capture);
  d.graphs.insert(capture->graph);
  stream->capture = capture;
  stream->frontier.clear();
  return cudaSuccess;
}

Status begin_capture_to_graph(Stream *stream, cudaGraph_t graph_handle,
                              const cudaGraphNode_t *dependencies, size_t count, int mode) {
  if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed)
    return cudaErrorInvalidValue;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Graph *graph = find_graph(graph_handle, true);
  std::vector<GraphNode *> after;
  if (graph == nullptr || !resolve_nodes(graph, dependencies, count, &after))
    return cudaErrorInvalidValue;
  if (stream->legacy)
    return cudaErrorStreamCaptureUnsupported;
  if (stream->capture != nullptr)
    return cudaErrorIllegalState;
  for (Capture *other : d.captures)
    if (other->graph == graph)
      return cudaErrorIllegalState; // one capture at a time into a graph
  auto *capture = new Capture();
  capture->id = d.next_capture_id++;
  capture->mode = mode;
  capture->origin = stream;
  capture->graph = graph;
  capture->into_existing = true;
  capture->first_node = graph->nodes.size();
  capture->streams.insert(stream);
  d.captures.insert(capture);
  stream->capture = capture;
  stream->frontier = std::move(after);
  return cudaSuccess;
}

Status update_capture_dependencies(Stream *stream, cudaGraphNode_t *dependencies, size_t count,
                                   unsigned flags) {
  constexpr unsigned kAdd = 0, kSet = 1;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Capture *capture = stream->capture;
  if (capture == nullptr)
    return cudaErrorIllegalState;
  std::vector<GraphNode *> nodes;
  if ((flags != kAdd && flags != kSet) ||
      !resolve_nodes(capture->graph, dependencies, count, &nodes))
    return cudaErrorInvalidValue;
  if (flags == kSet)
    stream->frontier.clear();
  for (GraphNode *node : nodes)
    if (std::find(stream->frontier.begin(), stream->frontier.end(), node) ==
        stream->frontier.end())
      stream->frontier.push_back(node);
  return cudaSuccess;
}

// A capture into a graph the program gave may end without `graph_out`: the program has the graph.
Status end_capture(Stream *stream, cudaGraph_t *graph_out) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Capture *capture = stream->capture;
  if (graph_out == nullptr && (capture == nullptr || !capture->into_existing))
    return cudaErrorInvalidValue;
  if (capture == nullptr)
    return cudaErrorIllegalState;
  if (capture->origin != stream)
    return cudaErrorStreamCaptureUnmatched;
  // Every node must lead to the origin's last nodes: else a joined stream was never joined back.
  std::set<GraphNode *> reached;
  std::vector<GraphNode *> pending = stream->frontier;
  while (!pending.empty()) {
    GraphNode *node = pending.back();
    pending.pop_back();
    if (reached.insert(node).second)
      pending.insert(pending.end(), node->after.begin(), node->after.end());
  }
  bool unjoined = false;
  for (size_t k = capture->first_node; k < capture->graph->nodes.size(); ++k)
    unjoined |= !reached.count(capture->graph->nodes[k].get());
  const bool invalidated = capture->invalidated;
  if (invalidated || unjoined) {
    discard_capture(d, capture);
    if (graph_out != nullptr)
      *graph_out = nullptr;
    return invalidated ? cudaErrorStreamCaptureInvalidated : cudaErrorStreamCaptureUnjoined;
  }
  Graph *graph = capture->graph;
  capture->into_existing = true; // the graph outlives the capture
  discard_capture(d, capture);
  if (graph_out != nullptr)
    *graph_out = reinterpret_cast<cudaGraph_t>(graph);
  return cudaSuccess;
}

void discard_capture(Device &d, Capture *capture) {
  for (Stream *member : capture->streams) {
    member->capture = nullptr;
    member->frontier.clear();
  }
  for (Event *event : d.events)
    if (event->capture == capture) {
      event->capture = nullptr;
      event->captured_nodes.clear();
    }
  d.captures.erase(capture);
  if (!capture->into_existing) { // a graph the program gave stays the program's
    d.graphs.erase(capture->graph);
    delete capture->graph;
  }
  delete capture;
}

Status capture_status(Stream *stream, int *status) {
  if (status == nullptr)
    return cudaErrorInvalidValue;
  std::lock_guard lock(device().mutex);
  Capture *capture = capture_of(stream);
  *status = capture == nullptr     ? cudaStreamCaptureStatusNone
            : capture->invalidated ? cudaStreamCaptureStatusInvalidated
                                   : cudaStreamCaptureStatusActive;
  return cudaSuccess;
}

Status capture_info(Stream *stream, int *status, unsigned long long *id, cudaGraph_t *graph,
                    const cudaGraphNode_t **dependencies, const cudaGraphEdgeData **edges,
                    size_t *dependency_count) {
  if (status == nullptr)
    return cudaErrorInvalidValue;
  std::lock_guard lock(device().mutex);
  Capture *capture = capture_of(stream);
  *status = capture == nullptr     ? cudaStreamCaptureStatusNone
            : capture->invalidated ? cudaStreamCaptureStatusInvalidated
                                   : cudaStreamCaptureStatusActive;
  if (capture == nullptr)
    return cudaSuccess;
  stream->frontier_handles.assign(stream->frontier.size(), nullptr);
  for (size_t k = 0; k < stream->frontier.size(); ++k)
    stream->frontier_handles[k] = reinterpret_cast<cudaGraphNode_t>(stream->frontier[k]);
  stream->frontier_edges.assign(stream->frontier.size(), cudaGraphEdgeData{});
  if (id != nullptr)
    *id = capture->id;
  if (graph != nullptr)
    *graph = reinterpret_cast<cudaGraph_t>(capture->graph);
  if (dependencies != nullptr)
    *dependencies = stream->frontier_handles.data();
  if (edges != nullptr)
    *edges = stream->frontier_edges.data();
  if (dependency_count != nullptr)
    *dependency_count = stream->frontier.size();
  return cudaSuccess;
}

} // namespace runtime
