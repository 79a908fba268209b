// Streams of the CPU device: queues of work that run in order on a thread of their own and
// overlap the host, the legacy default stream's synchronisation with the blocking streams, a
// default stream per host thread, events as points in a stream, and stream capture into graphs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cuda_abi.h"

#pragma GCC visibility push(default)
namespace runtime {

// Set when a piece of work has run; `at` is when, for events.
struct Completion {
  bool done = false;
  std::chrono::steady_clock::time_point at;
};
using CompletionPtr = std::shared_ptr<Completion>;

struct Stream;
struct Capture;
struct GraphNode;
struct NodeWork;

// How a call names the default stream: _ptsz and _ptds call forms use the thread's own.
enum class DefaultStream { Legacy, PerThread };

// What work does when it runs; called on a stream thread (or the caller's, when synchronous),
// possibly many times if it was captured into a graph.
using Task = std::function<void()>;

// The stream a handle names, or nullptr when the handle is no live stream.
Stream *resolve_stream(cudaStream_t handle, DefaultStream default_stream);

// Stream calls' bodies. Each returns the call's status.
Status create_stream(cudaStream_t *handle, unsigned flags, int priority);
Status destroy_stream(Stream *stream);
Status stream_flags(Stream *stream, unsigned *flags);
Status stream_priority(Stream *stream, int *priority);
// A number no other stream of the process has.
unsigned long long stream_id(Stream *stream);
// The device a stream was made on; a default stream is its device's own (handle 0 names the
// current device's).
int stream_device(Stream *stream);
bool is_graph_exec(cudaGraphExec_t exec);
Status synchronize_stream(Stream *stream);
Status query_stream(Stream *stream);
// Waits for every stream; the sticky error, if any. From work running on a stream (a host
// callback), which would wait for itself: cudaErrorNotPermitted, as callbacks may not
// synchronise.
Status synchronize_device();
// Waits for the work queued on every stream of `device` (cudaErrorNotPermitted from work
// running on a stream).
Status wait_for_device_work(int device);
// cudaDeviceSynchronize: waits for the current device's streams; its sticky error, if any.
Status synchronize_current_device();
// Waits for every stream, then runs `action` holding the streams' lock, so that no work starts
// while it runs. From work running on a stream: cudaErrorNotPermitted, and `action` never runs.
Status run_while_idle(const std::function<void()> &action);
// cudaDeviceSynchronize while any stream is being captured: every capture is spoilt, and
// cudaErrorStreamCaptureUnsupported. cudaSuccess when nothing is being captured.
Status refuse_device_wait_during_capture();
// True on a stream's thread while it runs work (a host callback, for instance).
bool on_stream_thread();

// Device printf's output: kept when a kernel ends, written to standard output at the points a
// GPU flushes it (a launch, and the calls that wait for the device), so that it appears
// where the host synchronises, not at a moment of the stream thread's choosing.
void keep_device_output(std::string text);
void flush_device_output();
// For a device reset: waits for every stream, then destroys every stream the program created,
// every event, capture and graph; their handles become invalid.
void reset_streams();

// Launches queued or running when the process exits stop at their next block boundary, so that
// the process ends at once, as a GPU's context is torn down with it. Each launch takes a number
// in order; those below `cancel_line()` are to stop. The first launch registers the exit handler
// that moves the line, after the program's own constructors registered theirs.
uint64_t next_launch_number();
const std::atomic<uint64_t> &cancel_line();

// Queues `task` on `stream`, after the earlier work the stream's rules put before it. While the
// stream is being captured the task is recorded instead. With `wait` (or CUDA_LAUNCH_BLOCKING=1
// for a kernel, `blocking_launch`) the call returns once the task has run; a task the stream
// can run at once then runs on the calling thread. The task also follows `after`, unless it is
// captured; `done`, if given, is set to the work's completion (none when captured). Captured,
// the node keeps `described`'s parameters, for the graph's queries and updates.
Status enqueue(Stream *stream, Task task, bool wait, const char *what,
               std::vector<CompletionPtr> after = {}, CompletionPtr *done = nullptr,
               const NodeWork *described = nullptr);
bool launches_block(); // CUDA_LAUNCH_BLOCKING=1
// Whether the stream is being captured, as a capture status.
bool is_capturing(Stream *stream);

// Events.
struct Event;
Event *resolve_event(cudaEvent_t handle);
Status create_event(cudaEvent_t *handle, unsigned flags);
// Interprocess events: the handle of one made with cudaEventInterprocess
// (cudaErrorInvalidResourceHandle for another), and an event of this process that follows the
// one another process's handle names.
Status get_event_handle(Event *event, cudaIpcEventHandle_t *handle);
Status open_event_handle(cudaEvent_t *event, const cudaIpcEventHandle_t &handle);
Status destroy_event(Event *event);
Status record_event(Event *event, Stream *stream);
Status query_event(Event *event);
Status synchronize_event(Event *event);
Status elapsed_time(float *milliseconds, Event *start, Event *end);
Status wait_event(Stream *stream, Event *event, unsigned flags);

// Capture and graphs.
Status begin_capture(Stream *stream, int mode);
// cudaStreamBeginCaptureToGraph: captures into the program's `graph`, after `dependencies`.
Status begin_capture_to_graph(Stream *stream, cudaGraph_t graph,
                              const cudaGraphNode_t *dependencies, size_t count, int mode);
// cudaStreamUpdateCaptureDependencies: adds to (flags 0) or replaces (1) the nodes the stream's
// next captured work follows.
Status update_capture_dependencies(Stream *stream, cudaGraphNode_t *dependencies, size_t count,
                                   unsigned flags);
Status end_capture(Stream *stream, cudaGraph_t *graph);
Status capture_status(Stream *stream, int *status);
Status capture_info(Stream *stream, int *status, unsigned long long *id, cudaGraph_t *graph,
                    const cudaGraphNode_t **dependencies, const cudaGraphEdgeData **edges,
                    size_t *dependency_count);
Status launch_graph(cudaGraphExec_t exec, Stream *stream);
Status destroy_graph(cudaGraph_t graph);
Status destroy_graph_exec(cudaGraphExec_t exec);
// cudaGraphGetNodes: the count, or up to *count node handles.
Status graph_nodes(cudaGraph_t graph, cudaGraphNode_t *nodes, size_t *count);

} // namespace runtime
#pragma GCC visibility pop
