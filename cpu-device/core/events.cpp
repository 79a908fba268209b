// Events: points in a stream that the host can wait for, time, and make other streams wait
// for; during a capture, the nodes a later wait joins.
#include <algorithm>

#include "core/context.h"
#include "core/stream_state.h"

namespace runtime {

Event *resolve_event(cudaEvent_t handle) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  auto *event = reinterpret_cast<Event *>(handle);
  return d.events.count(event) ? event : nullptr;
}

Status create_event(cudaEvent_t *handle, unsigned flags) {
  constexpr unsigned kKnownFlags = cudaEventBlockingSync | cudaEventDisableTiming;
  if (handle == nullptr || (flags & ~kKnownFlags) != 0)
    return flags & cudaEventInterprocess ? cudaErrorNotSupported : cudaErrorInvalidValue;
  auto *event = new Event();
  event->flags = flags;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  d.events.insert(event);
  *handle = reinterpret_cast<cudaEvent_t>(event);
  return cudaSuccess;
}

Status destroy_event(Event *event) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  // A record still queued keeps its marker alive through the shared completion.
  d.events.erase(event);
  delete event;
  return cudaSuccess;
}

Status record_event(Event *event, Stream *stream) {
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (Capture *capture = stream->capture) {
    event->capture = capture;
    event->captured_nodes = stream->frontier;
    event->recorded = nullptr;
    return cudaSuccess;
  }
  if (follows_a_capture(d, stream))
    return cudaErrorStreamCaptureImplicit;
  event->capture = nullptr;
  event->captured_nodes.clear();
  Work work{nullptr, implicit_dependencies(d, stream), std::make_shared<Completion>(),
            "event record"};
  const CompletionPtr marker = work.done;
  if (stream->queue.empty() && !stream->running &&
      std::all_of(work.after.begin(), work.after.end(), is_complete)) {
    complete(marker); // the stream is idle: the event happens now
    stream->last = marker;
    event->recorded = marker;
    d.progress.notify_all();
    return cudaSuccess;
  }
  Status status = queue_work(d, stream, std::move(work));
  if (status == cudaSuccess)
    event->recorded = marker;
  return status;
}

Status query_event(Event *event) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (event->capture != nullptr)
    return cudaErrorStreamCaptureUnsupported;
  return is_complete(event->recorded) ? cudaSuccess : cudaErrorNotReady;
}

Status synchronize_event(Event *event) {
  if (on_stream_thread())
    return cudaErrorNotPermitted;
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (event->capture != nullptr)
    return cudaErrorStreamCaptureUnsupported;
  CompletionPtr recorded = event->recorded;
  await(d, lock, [&] { return is_complete(recorded); });
  lock.unlock();
  flush_device_output();
  return sticky_error();
}

Status elapsed_time(float *milliseconds, Event *start, Event *end) {
  if (milliseconds == nullptr)
    return cudaErrorInvalidValue;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (!start->recorded || !end->recorded || (start->flags & cudaEventDisableTiming) ||
      (end->flags & cudaEventDisableTiming))
    return cudaErrorInvalidResourceHandle;
  if (!start->recorded->done || !end->recorded->done)
    return cudaErrorNotReady;
  *milliseconds =
      std::chrono::duration<float, std::milli>(end->recorded->at - start->recorded->at).count();
  return cudaSuccess;
}

Status wait_event(Stream *stream, Event *event, unsigned flags) {
  if (flags & ~unsigned(cudaEventWaitExternal))
    return cudaErrorInvalidValue;
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (Capture *capture = event->capture) {
    // Waiting on a point of a capture: the stream joins it (fork), or the origin merges a
    // joined stream's work back (join).
    if (capture->invalidated)
      return cudaErrorStreamCaptureInvalidated;
    if (stream->capture != nullptr && stream->capture != capture)
      return cudaErrorStreamCaptureIsolation;
    if (stream->capture == nullptr) {
      stream->capture = capture;
      capture->streams.insert(stream);
      stream->frontier.clear();
    }
    for (GraphNode *node : event->captured_nodes)
      if (std::find(stream->frontier.begin(), stream->frontier.end(), node) ==
          stream->frontier.end())
        stream->frontier.push_back(node);
    return cudaSuccess;
  }
  if (stream->capture != nullptr) {
    // An event from outside the capture: a graph cannot follow work that is still pending.
    if (is_complete(event->recorded))
      return cudaSuccess;
    stream->capture->invalidated = true;
    return cudaErrorStreamCaptureIsolation;
  }
  if (is_complete(event->recorded))
    return cudaSuccess;
  Work work{nullptr, implicit_dependencies(d, stream), std::make_shared<Completion>(),
            "event wait"};
  work.after.push_back(event->recorded);
  return queue_work(d, stream, std::move(work));
}

} // namespace runtime
