// Events: points in a stream that the host can wait for, time, and make other streams wait
// for; during a capture, the nodes a later wait joins. An interprocess event keeps its records
// in state it shares with the other processes that opened it.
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

namespace {

// Whether the event's latest record has happened (in whichever process made it).
bool has_happened(const Event *event) {
  if (const SharedEvent *shared = event->shared.get())
    return shared->happened(shared->latest());
  return is_complete(event->recorded);
}

Event *add_event(unsigned flags, std::shared_ptr<SharedEvent> shared) {
  auto *event = new Event();
  event->flags = flags;
  event->device = current_device();
  event->shared = std::move(shared);
  Device &d = device();
  std::lock_guard lock(d.mutex);
  d.events.insert(event);
  return event;
}

} // namespace

Status create_event(cudaEvent_t *handle, unsigned flags) {
  constexpr unsigned kKnownFlags =
      cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
  // An interprocess event cannot be timed.
  if (handle == nullptr || (flags & ~kKnownFlags) != 0 ||
      ((flags & cudaEventInterprocess) && !(flags & cudaEventDisableTiming)))
    return cudaErrorInvalidValue;
  std::shared_ptr<SharedEvent> shared;
  if (flags & cudaEventInterprocess) {
    Status status = cudaSuccess;
    if (!(shared = make_shared_event(&status)))
      return status;
  }
  *handle = reinterpret_cast<cudaEvent_t>(add_event(flags, std::move(shared)));
  return cudaSuccess;
}

Status get_event_handle(Event *event, cudaIpcEventHandle_t *handle) {
  if (handle == nullptr)
    return cudaErrorInvalidValue;
  if (!event->shared)
    return cudaErrorInvalidResourceHandle;
  *handle = event_handle(*event->shared);
  return cudaSuccess;
}

Status open_event_handle(cudaEvent_t *event, const cudaIpcEventHandle_t &handle) {
  if (event == nullptr)
    return cudaErrorInvalidValue;
  Status status = cudaSuccess;
  std::shared_ptr<SharedEvent> shared = open_shared_event(handle, &status);
  if (!shared)
    return status;
  *event = reinterpret_cast<cudaEvent_t>(
      add_event(cudaEventInterprocess | cudaEventDisableTiming, std::move(shared)));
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
  // An event is recorded on streams of its own device only.
  if (event->device != stream->device)
    return cudaErrorInvalidResourceHandle;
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
  if (std::shared_ptr<SharedEvent> shared = event->shared) {
    const uint64_t ticket = shared->add_record();
    work.task = [shared, ticket] { shared->complete(ticket); };
  }
  const CompletionPtr marker = work.done;
  if (stream->queue.empty() && !stream->running &&
      std::all_of(work.after.begin(), work.after.end(), is_complete)) {
    if (work.task)
      work.task();
    complete(marker); // the stream is idle: the event happens now
    stream->last = marker;
    event->recorded = marker;
    d.progress.notify_all();
    return cudaSuccess;
  }
  const Task complete_record = work.task;
  Status status = queue_work(d, stream, std::move(work));
  if (status == cudaSuccess)
    event->recorded = marker;
  else if (complete_record)
    complete_record(); // a record that never runs must not hold the other processes
  return status;
}

Status query_event(Event *event) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (event->capture != nullptr)
    return cudaErrorStreamCaptureUnsupported;
  return has_happened(event) ? cudaSuccess : cudaErrorNotReady;
}

Status synchronize_event(Event *event) {
  if (on_stream_thread())
    return cudaErrorNotPermitted;
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (event->capture != nullptr)
    return cudaErrorStreamCaptureUnsupported;
  if (std::shared_ptr<SharedEvent> shared = event->shared) {
    lock.unlock();
    shared->await(shared->latest());
  } else {
    CompletionPtr recorded = event->recorded;
    await(d, lock, [&] { return is_complete(recorded); });
    lock.unlock();
  }
  flush_device_output();
  return sticky_error_of(event->device);
}

Status elapsed_time(float *milliseconds, Event *start, Event *end) {
  if (milliseconds == nullptr)
    return cudaErrorInvalidValue;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (!start->recorded || !end->recorded || (start->flags & cudaEventDisableTiming) ||
      (end->flags & cudaEventDisableTiming) || start->device != end->device)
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
    if (has_happened(event))
      return cudaSuccess;
    stream->capture->invalidated = true;
    return cudaErrorStreamCaptureIsolation;
  }
  if (has_happened(event))
    return cudaSuccess;
  if (std::shared_ptr<SharedEvent> shared = event->shared) {
    // The stream waits for the record, which another process may make happen.
    const uint64_t ticket = shared->latest();
    return queue_work(d, stream,
                      Work{[shared, ticket] { shared->await(ticket); },
                           implicit_dependencies(d, stream), std::make_shared<Completion>(),
                           "event wait"});
  }
  Work work{nullptr, implicit_dependencies(d, stream), std::make_shared<Completion>(),
            "event wait"};
  work.after.push_back(event->recorded);
  return queue_work(d, stream, std::move(work));
}

} // namespace runtime
