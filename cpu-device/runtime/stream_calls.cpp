// Exported stream, event, host-callback, capture and graph calls, in both the legacy and the
// per-thread default-stream forms (_ptsz), over the machinery of streams.cpp.
#include "core/context.h"
#include "core/device_model.h"
#include "core/graphs.h"
#include "core/streams.h"

using namespace runtime;

namespace {

// Null handles are the reason for two forms. With kLegacy a null stream handle names the
// device-wide legacy stream, with kPerThread the calling thread's own default stream. A handle the
// program created resolves to the same stream under either form.
constexpr DefaultStream kLegacy = DefaultStream::Legacy, kPerThread = DefaultStream::PerThread;

// Drops const so that a handle can be passed for %p in a trace. The helpers below have a parameter
// of the same name that hides this function, so it is within reach only in the exported calls.
void *handle(const void *pointer) { return const_cast<void *>(pointer); }

// The stream a call names, or the error to return: the sticky error first, then a bad handle.
Status stream_for(cudaStream_t handle, DefaultStream form, Stream **stream) {
  // With a sticky error pending, even a valid handle is refused and *stream stays as it was.
  // Callers therefore start from nullptr and use the stream only after cudaSuccess.
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  *stream = resolve_stream(handle, form);
  // resolve_stream answers null for a handle that is not a live stream, for instance one already
  // destroyed, so the handle is looked up rather than dereferenced.
  return *stream ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

// The counterpart of stream_for for events: same order of checks and same error for an unknown
// handle. Events have no default, so a null handle gets no special meaning here and goes through
// the ordinary lookup.
Status event_for(cudaEvent_t handle, Event **event) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  *event = resolve_event(handle);
  return *event ? cudaSuccess : cudaErrorInvalidResourceHandle;
}

// Does not go through stream_for, which would return on a sticky error before waiting. Here a
// valid stream is waited for even then, so queued work has finished by the time the caller sees
// the error.
Status stream_synchronize(cudaStream_t handle, DefaultStream form) {
  Stream *stream = nullptr;
  // The sticky error is what a synchronisation reports, so resolve without it first.
  if (!(stream = resolve_stream(handle, form)))
    return sticky_error() != cudaSuccess ? sticky_error() : cudaErrorInvalidResourceHandle;
  // The wait ends by returning the sticky error, so a failure in work that ran during the wait
  // reaches the caller through this status.
  return synchronize_stream(stream);
}

Status stream_query(cudaStream_t handle, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  // cudaErrorNotReady from query_stream passes through here unchanged. The exported calls must
  // tell it apart from real errors before they record it.
  return status == cudaSuccess ? query_stream(stream) : status;
}

// Makes later work on the stream follow the event, without blocking the host. The stream is
// checked before the event, so when both handles are bad the stream decides the result; the flags
// are left to wait_event.
Status stream_wait_event(cudaStream_t handle, cudaEvent_t event_handle, unsigned flags,
                         DefaultStream form) {
  Stream *stream = nullptr;
  Event *event = nullptr;
  Status status = stream_for(handle, form, &stream);
  if (status == cudaSuccess)
    status = event_for(event_handle, &event);
  return status == cudaSuccess ? wait_event(stream, event, flags) : status;
}

// Queues the callback as ordinary stream work and returns without waiting for it. Later work on
// this stream starts only once the callback has returned, since a stream runs its queue in order.
Status add_callback(cudaStream_t handle, cudaStreamCallback_t callback, void *data, unsigned flags,
                    DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  if (status != cudaSuccess)
    return status;
  // The handle was checked first, so a bad stream with a null callback reports the stream. No flag
  // bits are accepted: flags must be exactly 0.
  if (callback == nullptr || flags != 0)
    return cudaErrorInvalidValue;
  // The callback hears the device's state when the stream reaches it.
  return enqueue(
      stream,
      [callback, data, handle] {
        flush_device_output(); // as a GPU does before a stream callback
        // The callback gets the handle as the program passed it, which may be null for a default
        // stream, and not the resolved Stream pointer. The sticky error is read when the callback
        // runs, so it includes failures of work queued earlier.
        callback(handle, sticky_error(), data);
      },
      false, "callback");
}

// Differs from add_callback in that the function receives only its data: no stream, no status, and
// no flush of device output beforehand.
Status launch_host_func(cudaStream_t handle, cudaHostFn_t function, void *data,
                        DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  if (status != cudaSuccess)
    return status;
  if (function == nullptr)
    return cudaErrorInvalidValue;
  // This is a local whose address goes to enqueue, so it is valid only until that call returns.
  // Anything needed later has to be copied out of it; the queued lambda holds its own copies of
  // function and data.
  NodeWork described; // what a captured host node says of itself
  described.host = {function, data};
  return enqueue(
      stream, [function, data] { function(data); }, false, "host function", {}, nullptr,
      &described);
}

// Checks the event, then the stream, then the flags, and the first failure is the one returned.
// Nothing is recorded unless the three checks pass, so a refused call leaves the event's previous
// record in place.
Status event_record(cudaEvent_t event_handle, cudaStream_t handle, unsigned flags,
                    DefaultStream form) {
  Stream *stream = nullptr;
  Event *event = nullptr;
  Status status = event_for(event_handle, &event);
  if (status == cudaSuccess)
    status = stream_for(handle, form, &stream);
  // Clears the one permitted bit and rejects whatever is left. With cudaEventRecordExternal equal
  // to 1, flags 1 leaves 0 and passes, while flags 3 leaves 2 and is refused.
  if (status == cudaSuccess && (flags & ~unsigned(cudaEventRecordExternal)) != 0)
    status = cudaErrorInvalidValue;
  return status == cudaSuccess ? record_event(event, stream) : status;
}

// The mode is checked by begin_capture, which also refuses the legacy stream. A null handle is
// thus refused in the legacy form, but in the _ptsz form it captures the calling thread's default
// stream.
Status begin(cudaStream_t handle, int mode, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  return status == cudaSuccess ? begin_capture(stream, mode) : status;
}

Status begin_to_graph(cudaStream_t handle, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                      const cudaGraphEdgeData *edges, size_t count, int mode,
                      DefaultStream form) {
  (void)edges; // every edge is a full dependency
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  return status == cudaSuccess ? begin_capture_to_graph(stream, graph, dependencies, count, mode)
                               : status;
}

// The stream must be the one the capture began on; end_capture refuses a stream that merely joined
// it through an event.
Status end(cudaStream_t handle, cudaGraph_t *graph, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  return status == cudaSuccess ? end_capture(stream, graph) : status;
}

// The return value says whether the question could be answered, and *status_out holds the answer.
// An invalidated capture is still cudaSuccess here, with the invalidated state in *status_out.
Status is_capturing_call(cudaStream_t handle, int *status_out, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  return status == cudaSuccess ? capture_status(stream, status_out) : status;
}

// The exec handle is validated by launch_graph after the stream, so a bad stream takes precedence.
// The graph then occupies a single place in the stream's queue.
Status graph_launch(cudaGraphExec_t exec, cudaStream_t handle, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  return status == cudaSuccess ? launch_graph(exec, stream) : status;
}

} // namespace

// --- streams ----------------------------------------------------------------------------------

CPU_DEVICE_EXPORT cudaError_t cudaStreamCreate(cudaStream_t *pStream) {
  // A pending sticky error stops creation, and *pStream is then not written. The trace shows the
  // address of the caller's variable, not the new stream's handle.
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = create_stream(pStream, 0, 0);
  trace_call("cudaStreamCreate", status, "pStream=%p", static_cast<void *>(pStream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream, unsigned flags) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = create_stream(pStream, flags, 0);
  trace_call("cudaStreamCreateWithFlags", status, "pStream=%p, flags=%#x",
             static_cast<void *>(pStream), flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaStreamCreateWithPriority(cudaStream_t *pStream, unsigned flags,
                                                           int priority) {
  // An out-of-range priority is no error: create_stream clamps it. Lower numbers mean higher
  // priority.
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = create_stream(pStream, flags, priority);
  trace_call("cudaStreamCreateWithPriority", status, "pStream=%p, flags=%#x, priority=%d",
             static_cast<void *>(pStream), flags, priority);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetStreamPriorityRange(int *leastPriority,
                                                               int *greatestPriority) {
  Status status = sticky_error();
  if (status == cudaSuccess) {
    // Either pointer may be null, and a caller who wants one bound passes just that one.
    if (leastPriority != nullptr)
      *leastPriority = kLeastStreamPriority;
    if (greatestPriority != nullptr)
      *greatestPriority = kGreatestStreamPriority;
  }
  trace_call("cudaDeviceGetStreamPriorityRange", status, "%s", "");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  Stream *resolved = nullptr;
  // There is no _ptsz form of this call, so null means the legacy stream, which destroy_stream
  // refuses as an invalid handle. Work already queued on a created stream still runs.
  Status status = stream_for(stream, kLegacy, &resolved);
  if (status == cudaSuccess)
    status = destroy_stream(resolved);
  // The stream may already be deleted at this point, so the trace prints the handle's value and
  // must not read through `resolved`.
  trace_call("cudaStreamDestroy", status, "stream=%p", handle(stream));
  return record(status);
}

// Defines a call in both forms. BODY gets the listed arguments with the form appended, so each
// helper used here takes its DefaultStream last. PARAMETERS comes in its own parentheses so that
// its commas do not split the macro's arguments, and it must name the stream parameter `stream`,
// since the trace uses that name. For cudaStreamSynchronize the second function is
// cudaStreamSynchronize_ptsz, and it traces under that name.
#define STREAM_CALL_FORMS(NAME, BODY, PARAMETERS, ...)                                             \
  CPU_DEVICE_EXPORT cudaError_t NAME PARAMETERS {                                                  \
    Status status = BODY(__VA_ARGS__, kLegacy);                                                    \
    trace_call(#NAME, status, "stream=%p", handle(stream));                                        \
    return record(status);                                                                         \
  }                                                                                                \
  CPU_DEVICE_EXPORT cudaError_t NAME##_ptsz PARAMETERS {                                           \
    Status status = BODY(__VA_ARGS__, kPerThread);                                                 \
    trace_call(#NAME "_ptsz", status, "stream=%p", handle(stream));                                \
    return record(status);                                                                         \
  }

// Calls that can answer cudaErrorNotReady are written out by hand instead, because the macro
// passes each status to record.
STREAM_CALL_FORMS(cudaStreamSynchronize, stream_synchronize, (cudaStream_t stream), stream)
// Not ready is an answer, not an error: it does not become the last error.
CPU_DEVICE_EXPORT cudaError_t cudaStreamQuery(cudaStream_t stream) {
  Status status = stream_query(stream, kLegacy);
  trace_call("cudaStreamQuery", status, "stream=%p", handle(stream));
  return status == cudaErrorNotReady ? status : record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaStreamQuery_ptsz(cudaStream_t stream) {
  Status status = stream_query(stream, kPerThread);
  trace_call("cudaStreamQuery_ptsz", status, "stream=%p", handle(stream));
  return status == cudaErrorNotReady ? status : record(status);
}
// Arguments after the parameter list follow the helper's order, not always the exported one's.
// cudaEventRecord adds a constant 0 for the flags it lacks and so shares event_record with
// cudaEventRecordWithFlags.
STREAM_CALL_FORMS(cudaStreamWaitEvent, stream_wait_event,
                  (cudaStream_t stream, cudaEvent_t event, unsigned int flags), stream, event,
                  flags)
STREAM_CALL_FORMS(cudaStreamAddCallback, add_callback,
                  (cudaStream_t stream, cudaStreamCallback_t callback, void *userData,
                   unsigned int flags),
                  stream, callback, userData, flags)
STREAM_CALL_FORMS(cudaLaunchHostFunc, launch_host_func,
                  (cudaStream_t stream, cudaHostFn_t fn, void *userData), stream, fn, userData)
STREAM_CALL_FORMS(cudaStreamBeginCapture, begin, (cudaStream_t stream, int mode), stream, mode)
STREAM_CALL_FORMS(cudaStreamBeginCaptureToGraph, begin_to_graph,
                  (cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t *dependencies,
                   const cudaGraphEdgeData *dependencyData, size_t numDependencies, int mode),
                  stream, graph, dependencies, dependencyData, numDependencies, mode)
STREAM_CALL_FORMS(cudaStreamEndCapture, end, (cudaStream_t stream, cudaGraph_t *pGraph), stream,
                  pGraph)
STREAM_CALL_FORMS(cudaStreamIsCapturing, is_capturing_call,
                  (cudaStream_t stream, int *pCaptureStatus), stream, pCaptureStatus)
STREAM_CALL_FORMS(cudaGraphLaunch, graph_launch, (cudaGraphExec_t graphExec, cudaStream_t stream),
                  graphExec, stream)
STREAM_CALL_FORMS(cudaEventRecord, event_record, (cudaEvent_t event, cudaStream_t stream), event,
                  stream, 0)
STREAM_CALL_FORMS(cudaEventRecordWithFlags, event_record,
                  (cudaEvent_t event, cudaStream_t stream, unsigned int flags), event, stream,
                  flags)

namespace {
// A null `flags` is caught by stream_flags. get_priority relies on stream_priority in the same
// way.
Status get_flags(cudaStream_t handle, unsigned *flags, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  return status == cudaSuccess ? stream_flags(stream, flags) : status;
}
Status get_priority(cudaStream_t handle, int *priority, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  return status == cudaSuccess ? stream_priority(stream, priority) : status;
}
Status get_id(cudaStream_t handle, unsigned long long *id, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  // stream_id returns its value directly and has no output pointer to check, so the null test
  // belongs here. It applies only after the stream resolved, which keeps a sticky error or bad
  // handle ahead of it.
  if (status == cudaSuccess && id == nullptr)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess)
    *id = stream_id(stream);
  return status;
}
Status get_device(cudaStream_t handle, int *device, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  // As in get_id, the output pointer is tested here because stream_device returns by value.
  if (status == cudaSuccess && device == nullptr)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess)
    *device = stream_device(stream);
  return status;
}
// Uploading prepares a graph's launch; there is nothing to prepare, but it is stream work.
Status graph_upload(cudaGraphExec_t exec, cudaStream_t handle, DefaultStream form) {
  Stream *stream = nullptr;
  Status status = stream_for(handle, form, &stream);
  if (status == cudaSuccess && !is_graph_exec(exec))
    status = cudaErrorInvalidValue;
  // Queues work with a null task, which does nothing but still takes its place in the stream's
  // order. On a stream with nothing pending it completes at once and needs no thread.
  return status == cudaSuccess ? enqueue(stream, nullptr, false, "graph upload") : status;
}
} // namespace

STREAM_CALL_FORMS(cudaStreamGetId, get_id, (cudaStream_t stream, unsigned long long *streamId),
                  stream, streamId)
STREAM_CALL_FORMS(cudaStreamGetDevice, get_device, (cudaStream_t stream, int *device), stream,
                  device)
STREAM_CALL_FORMS(cudaGraphUpload, graph_upload, (cudaGraphExec_t graphExec, cudaStream_t stream),
                  graphExec, stream)
STREAM_CALL_FORMS(cudaStreamGetFlags, get_flags, (cudaStream_t stream, unsigned int *flags), stream,
                  flags)
STREAM_CALL_FORMS(cudaStreamGetPriority, get_priority, (cudaStream_t stream, int *priority), stream,
                  priority)

// --- events -----------------------------------------------------------------------------------

CPU_DEVICE_EXPORT cudaError_t cudaEventCreate(cudaEvent_t *event) {
  // As with streams, a sticky error prevents creation and leaves *event unwritten. create_event
  // checks the pointer and flags.
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = create_event(event, 0);
  trace_call("cudaEventCreate", status, "event=%p", static_cast<void *>(event));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaEventCreateWithFlags(cudaEvent_t *event, unsigned flags) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = create_event(event, flags);
  trace_call("cudaEventCreateWithFlags", status, "event=%p, flags=%#x", static_cast<void *>(event),
             flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaEventDestroy(cudaEvent_t event) {
  Event *resolved = nullptr;
  // Resolving first means a second destroy of the same handle normally fails the lookup instead of
  // deleting twice. After destroy_event only the handle's value may be used.
  Status status = event_for(event, &resolved);
  if (status == cudaSuccess)
    status = destroy_event(resolved);
  trace_call("cudaEventDestroy", status, "event=%p", handle(event));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaEventQuery(cudaEvent_t event) {
  Event *resolved = nullptr;
  Status status = event_for(event, &resolved);
  if (status == cudaSuccess)
    status = query_event(resolved);
  trace_call("cudaEventQuery", status, "event=%p", handle(event));
  // Not ready is an answer, not an error: it does not become the last error.
  return status == cudaErrorNotReady ? status : record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  // Avoids event_for for the same reason stream_synchronize avoids stream_for: a valid event is
  // waited for even when a sticky error is pending. Only when the handle does not resolve is the
  // error chosen here, the sticky one before the invalid handle.
  Event *resolved = resolve_event(event);
  Status status = resolved                        ? synchronize_event(resolved)
                  : sticky_error() != cudaSuccess ? sticky_error()
                                                  : cudaErrorInvalidResourceHandle;
  trace_call("cudaEventSynchronize", status, "event=%p", handle(event));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaEventElapsedTime(float *ms, cudaEvent_t start, cudaEvent_t end) {
  Event *first = nullptr, *second = nullptr;
  // Both events must resolve before any time is computed, and `start` is checked first. Passing
  // the same event twice is allowed.
  Status status = event_for(start, &first);
  if (status == cudaSuccess)
    status = event_for(end, &second);
  if (status == cudaSuccess)
    status = elapsed_time(ms, first, second);
  trace_call("cudaEventElapsedTime", status, "start=%p, end=%p", handle(start), handle(end));
  // If either record is still pending, elapsed_time answers cudaErrorNotReady. That is returned
  // without being recorded, so a program can poll with this call and keep its last error intact.
  return status == cudaErrorNotReady ? status : record(status);
}
