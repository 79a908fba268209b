// Streams, events and capture. Every stream keeps a queue of work and, once it has work that
// must overlap the host, a thread that runs the queue in order. Work names the earlier work it
// must follow (the legacy default stream's rule, events waited on); one lock guards the queues
// and one condition variable announces every completion. A fork child starts with idle streams.
#include "runtime/streams.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/context.h"

namespace runtime {

struct Work {
  Task task;
  std::vector<CompletionPtr> after;
  CompletionPtr done;
  const char *what = "";
};

// A node of a graph recorded by capture: its task and the nodes it follows.
struct GraphNode {
  Task task;
  std::vector<GraphNode *> after;
};

struct Graph {
  std::vector<std::unique_ptr<GraphNode>> nodes; // in capture order, which respects `after`
};

struct GraphExec {
  std::vector<Task> tasks; // the graph's tasks in an order that respects every dependency
};

struct Capture {
  unsigned long long id = 0;
  int mode = 0;
  bool invalidated = false;
  Stream *origin = nullptr;
  Graph *graph = nullptr;
  std::set<Stream *> streams; // the origin and every stream that joined
};

struct Stream {
  Stream();
  unsigned long long id;
  unsigned flags = 0;
  int priority = 0;
  bool legacy = false, per_thread = false, destroyed = false;
  std::deque<Work> queue;
  CompletionPtr running; // the work taken off the queue and not finished yet
  CompletionPtr last;    // the last work queued, for those who follow it
  bool has_thread = false;
  // While captured: the capture and the nodes the next node follows.
  Capture *capture = nullptr;
  std::vector<GraphNode *> frontier;
  // Kept for cudaStreamGetCaptureInfo: the handles of `frontier`, valid until the next query.
  std::vector<cudaGraphNode_t> frontier_handles;
  std::vector<cudaGraphEdgeData> frontier_edges;
};

std::atomic<unsigned long long> next_stream_id{1};
Stream::Stream() : id(next_stream_id++) {}

struct Event {
  unsigned flags = 0;
  CompletionPtr recorded; // the last record's marker; null before the first record
  // Recorded during a capture: the capture and the nodes the record followed.
  Capture *capture = nullptr;
  std::vector<GraphNode *> captured_nodes;
};

namespace {

constexpr int kGreatestPriority = -5; // numerically lowest, as devices report it
// How long a stream's thread waits for more work before it ends; the next work starts another.
constexpr std::chrono::milliseconds kIdleThreadLifetime{200};

struct Device {
  std::mutex mutex;
  std::condition_variable progress;
  std::set<Stream *> streams; // live, including the legacy and the per-thread default streams
  std::set<Event *> events;
  std::set<Graph *> graphs;
  std::set<GraphExec *> execs;
  std::set<Capture *> captures;
  Stream *legacy = nullptr;
  unsigned long long next_capture_id = 1;
};

Device &device() {
  // Never destroyed: stream threads may still finish work while the program exits.
  static Device *instance = [] {
    auto *d = new Device();
    d->legacy = new Stream();
    d->legacy->legacy = true;
    d->streams.insert(d->legacy);
    return d;
  }();
  return *instance;
}

bool is_complete(const CompletionPtr &completion) { return !completion || completion->done; }

void complete(const CompletionPtr &completion) {
  completion->at = std::chrono::steady_clock::now();
  completion->done = true;
}

// The work that work queued on `stream` now must follow besides the stream's own queue: the
// legacy default stream follows every blocking stream and they follow it.
std::vector<CompletionPtr> implicit_dependencies(Device &d, Stream *stream) {
  std::vector<CompletionPtr> after;
  if (stream->legacy) {
    for (Stream *other : d.streams)
      if (other != stream && !(other->flags & cudaStreamNonBlocking) && !is_complete(other->last))
        after.push_back(other->last);
  } else if (!(stream->flags & cudaStreamNonBlocking) && !is_complete(d.legacy->last)) {
    after.push_back(d.legacy->last);
  }
  return after;
}

void serve(Stream *stream);

void start_thread(Stream *stream) {
  stream->has_thread = true;
  std::thread(serve, stream).detach();
}

// The stream's thread: runs queued work in order, each once the work it follows is done.
void serve(Stream *stream) {
  Device &d = device();
  std::unique_lock lock(d.mutex);
  for (;;) {
    const bool woken = d.progress.wait_for(lock, kIdleThreadLifetime, [&] {
      return (stream->queue.empty() && stream->destroyed) ||
             (!stream->queue.empty() && !stream->running &&
              std::all_of(stream->queue.front().after.begin(), stream->queue.front().after.end(),
                          is_complete));
    });
    if (!woken) {
      // Idle for a while: the thread goes, so that many streams do not keep many threads.
      if (stream->queue.empty() && !stream->running) {
        stream->has_thread = false;
        return;
      }
      continue;
    }
    if (stream->queue.empty()) {
      // Destroyed and drained.
      d.streams.erase(stream);
      delete stream;
      return;
    }
    Work work = std::move(stream->queue.front());
    stream->queue.pop_front();
    stream->running = work.done;
    lock.unlock();
    if (work.task)
      work.task();
    lock.lock();
    complete(work.done);
    stream->running = nullptr;
    d.progress.notify_all();
  }
}

thread_local struct PerThreadStream {
  Stream *stream = nullptr;
  ~PerThreadStream() {
    if (stream == nullptr)
      return;
    Device &d = device();
    std::lock_guard lock(d.mutex);
    stream->destroyed = true;
    if (stream->queue.empty() && !stream->running && !stream->has_thread) {
      d.streams.erase(stream);
      delete stream;
    } else {
      d.progress.notify_all();
    }
  }
} per_thread_stream;

Stream *thread_stream() {
  if (per_thread_stream.stream == nullptr) {
    Device &d = device();
    std::lock_guard lock(d.mutex);
    per_thread_stream.stream = new Stream();
    per_thread_stream.stream->per_thread = true;
    d.streams.insert(per_thread_stream.stream);
  }
  return per_thread_stream.stream;
}

Capture *capture_of(Stream *stream) { return stream ? stream->capture : nullptr; }

// Work on the legacy stream would follow a blocking stream that is being captured, which a
// capture cannot express: the work is refused and the capture spoilt.
bool follows_a_capture(Device &d, Stream *stream) {
  if (!stream->legacy)
    return false;
  bool found = false;
  for (Stream *other : d.streams)
    if (other->capture != nullptr && !(other->flags & cudaStreamNonBlocking)) {
      other->capture->invalidated = true;
      found = true;
    }
  return found;
}

// A synchronising call on a captured stream is refused and spoils the capture.
Status refuse_during_capture(Stream *stream) {
  stream->capture->invalidated = true;
  return cudaErrorStreamCaptureUnsupported;
}

// The fork child has only the thread that forked: every queue is dropped, as work queued in
// the parent runs there, and every stream starts over without a thread.
void lock_for_fork() { device().mutex.lock(); }
void unlock_after_fork() { device().mutex.unlock(); }
void reset_in_child() {
  Device &d = device();
  for (Stream *stream : d.streams) {
    for (Work &work : stream->queue)
      complete(work.done);
    stream->queue.clear();
    if (stream->running)
      complete(stream->running);
    stream->running = nullptr;
    stream->has_thread = false;
  }
  for (Event *event : d.events)
    if (event->recorded && !event->recorded->done)
      complete(event->recorded);
  // Threads of the parent may have been waiting on the condition variable: the child gets a
  // fresh one. The lock was taken before the fork; the child's only thread owns it.
  new (&d.progress) std::condition_variable();
  d.mutex.unlock();
}

[[maybe_unused]] const int fork_handlers = [] {
  device();
  return pthread_atfork(lock_for_fork, unlock_after_fork, reset_in_child);
}();

} // namespace

Stream *resolve_stream(cudaStream_t handle, DefaultStream default_stream) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0)
    return default_stream == DefaultStream::PerThread ? thread_stream() : device().legacy;
  if (value == 1)
    return device().legacy;
  if (value == 2)
    return thread_stream();
  Device &d = device();
  std::lock_guard lock(d.mutex);
  auto *stream = reinterpret_cast<Stream *>(handle);
  return d.streams.count(stream) && !stream->destroyed && !stream->legacy && !stream->per_thread
             ? stream
             : nullptr;
}

bool launches_block() {
  static const bool blocking = [] {
    const char *value = std::getenv("CUDA_LAUNCH_BLOCKING");
    return value != nullptr && value[0] == '1';
  }();
  return blocking;
}

Status create_stream(cudaStream_t *handle, unsigned flags, int priority) {
  if (handle == nullptr || (flags & ~unsigned(cudaStreamNonBlocking)) != 0)
    return cudaErrorInvalidValue;
  auto *stream = new Stream();
  stream->flags = flags;
  // Priorities outside the device's range are clamped to it, as the runtime does.
  stream->priority = std::clamp(priority, kGreatestPriority, 0);
  Device &d = device();
  std::lock_guard lock(d.mutex);
  d.streams.insert(stream);
  *handle = reinterpret_cast<cudaStream_t>(stream);
  return cudaSuccess;
}

Status destroy_stream(Stream *stream) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (stream->legacy || stream->per_thread)
    return cudaErrorInvalidResourceHandle;
  if (stream->capture != nullptr)
    stream->capture->invalidated = true;
  // Work already queued still runs; the stream goes once it is drained.
  stream->destroyed = true;
  if (!stream->has_thread && stream->queue.empty() && !stream->running) {
    d.streams.erase(stream);
    delete stream;
  } else {
    d.progress.notify_all();
  }
  return cudaSuccess;
}

Status stream_flags(Stream *stream, unsigned *flags) {
  if (flags == nullptr)
    return cudaErrorInvalidValue;
  *flags = stream->flags;
  return cudaSuccess;
}

Status stream_priority(Stream *stream, int *priority) {
  if (priority == nullptr)
    return cudaErrorInvalidValue;
  *priority = stream->priority;
  return cudaSuccess;
}

unsigned long long stream_id(Stream *stream) { return stream->id; }

bool is_graph_exec(cudaGraphExec_t handle) {
  std::lock_guard lock(device().mutex);
  return device().execs.count(reinterpret_cast<GraphExec *>(handle)) != 0;
}

Status synchronize_stream(Stream *stream) {
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (stream->capture != nullptr)
    return refuse_during_capture(stream);
  CompletionPtr last = stream->last;
  // The legacy stream also waits for what it would follow.
  std::vector<CompletionPtr> after = implicit_dependencies(d, stream);
  if (!stream->legacy)
    after.clear();
  d.progress.wait(lock, [&] {
    return is_complete(last) && std::all_of(after.begin(), after.end(), is_complete);
  });
  return sticky_error();
}

Status query_stream(Stream *stream) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (stream->capture != nullptr)
    return refuse_during_capture(stream);
  if (!is_complete(stream->last))
    return cudaErrorNotReady;
  return sticky_error();
}

Status synchronize_device() {
  Device &d = device();
  std::unique_lock lock(d.mutex);
  d.progress.wait(lock, [&] {
    for (Stream *stream : d.streams)
      if (!stream->queue.empty() || stream->running)
        return false;
    return true;
  });
  return sticky_error();
}

void reset_streams() {
  synchronize_device();
  Device &d = device();
  std::lock_guard lock(d.mutex);
  for (Capture *capture : d.captures) {
    for (Stream *member : capture->streams) {
      member->capture = nullptr;
      member->frontier.clear();
    }
    delete capture;
  }
  d.captures.clear();
  for (auto it = d.streams.begin(); it != d.streams.end();) {
    Stream *stream = *it;
    if (stream->legacy || stream->per_thread) {
      ++it;
      continue;
    }
    stream->destroyed = true;
    if (stream->has_thread) { // its thread deletes it once woken
      ++it;
      continue;
    }
    it = d.streams.erase(it);
    delete stream;
  }
  for (Event *event : d.events)
    delete event;
  d.events.clear();
  for (Graph *graph : d.graphs)
    delete graph;
  d.graphs.clear();
  for (GraphExec *exec : d.execs)
    delete exec;
  d.execs.clear();
  d.progress.notify_all();
}

bool is_capturing(Stream *stream) {
  std::lock_guard lock(device().mutex);
  return stream->capture != nullptr;
}

Status enqueue(Stream *stream, Task task, bool wait, const char *what) {
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (Capture *capture = stream->capture) {
    if (wait)
      return refuse_during_capture(stream);
    auto node = std::make_unique<GraphNode>();
    node->task = std::move(task);
    node->after = stream->frontier;
    stream->frontier = {node.get()};
    capture->graph->nodes.push_back(std::move(node));
    return cudaSuccess;
  }
  if (follows_a_capture(d, stream))
    return cudaErrorStreamCaptureImplicit;
  Work work{std::move(task), implicit_dependencies(d, stream), std::make_shared<Completion>(),
            what};
  stream->last = work.done;
  const bool ready = stream->queue.empty() && !stream->running &&
                     std::all_of(work.after.begin(), work.after.end(), is_complete);
  if (ready && (wait || !work.task)) {
    // Nothing to overlap with: run here, holding the stream's place as its thread would.
    CompletionPtr done = work.done;
    stream->running = done;
    lock.unlock();
    if (work.task)
      work.task();
    lock.lock();
    complete(done);
    stream->running = nullptr;
    d.progress.notify_all();
    return cudaSuccess;
  }
  CompletionPtr done = work.done;
  stream->queue.push_back(std::move(work));
  if (!stream->has_thread)
    start_thread(stream);
  d.progress.notify_all();
  if (wait)
    d.progress.wait(lock, [&] { return done->done; });
  return cudaSuccess;
}

// --- events -----------------------------------------------------------------------------------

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
  event->recorded = work.done;
  stream->last = work.done;
  if (stream->queue.empty() && !stream->running &&
      std::all_of(work.after.begin(), work.after.end(), is_complete)) {
    complete(work.done); // the stream is idle: the event happens now
    d.progress.notify_all();
    return cudaSuccess;
  }
  stream->queue.push_back(std::move(work));
  if (!stream->has_thread)
    start_thread(stream);
  d.progress.notify_all();
  return cudaSuccess;
}

Status query_event(Event *event) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (event->capture != nullptr)
    return cudaErrorStreamCaptureUnsupported;
  return is_complete(event->recorded) ? cudaSuccess : cudaErrorNotReady;
}

Status synchronize_event(Event *event) {
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (event->capture != nullptr)
    return cudaErrorStreamCaptureUnsupported;
  CompletionPtr recorded = event->recorded;
  d.progress.wait(lock, [&] { return is_complete(recorded); });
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
  stream->last = work.done;
  stream->queue.push_back(std::move(work));
  if (!stream->has_thread)
    start_thread(stream);
  d.progress.notify_all();
  return cudaSuccess;
}

// --- capture and graphs -------------------------------------------------------------------------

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

Status end_capture(Stream *stream, cudaGraph_t *graph_out) {
  if (graph_out == nullptr)
    return cudaErrorInvalidValue;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  Capture *capture = stream->capture;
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
  const bool unjoined = reached.size() != capture->graph->nodes.size();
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
  Graph *graph = capture->graph;
  const bool invalidated = capture->invalidated;
  delete capture;
  if (invalidated || unjoined) {
    d.graphs.erase(graph);
    delete graph;
    *graph_out = nullptr;
    return invalidated ? cudaErrorStreamCaptureInvalidated : cudaErrorStreamCaptureUnjoined;
  }
  *graph_out = reinterpret_cast<cudaGraph_t>(graph);
  return cudaSuccess;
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

Status instantiate_graph(cudaGraphExec_t *exec_out, cudaGraph_t handle) {
  if (exec_out == nullptr)
    return cudaErrorInvalidValue;
  Device &d = device();
  std::lock_guard lock(d.mutex);
  auto *graph = reinterpret_cast<Graph *>(handle);
  if (!d.graphs.count(graph))
    return cudaErrorInvalidValue;
  bool being_captured = false;
  for (Capture *capture : d.captures)
    being_captured |= capture->graph == graph;
  if (being_captured)
    return cudaErrorInvalidValue;
  auto *exec = new GraphExec();
  // Capture order already puts every node after the nodes it follows.
  for (const std::unique_ptr<GraphNode> &node : graph->nodes)
    exec->tasks.push_back(node->task);
  d.execs.insert(exec);
  *exec_out = reinterpret_cast<cudaGraphExec_t>(exec);
  return cudaSuccess;
}

Status launch_graph(cudaGraphExec_t handle, Stream *stream) {
  std::shared_ptr<std::vector<Task>> tasks;
  {
    Device &d = device();
    std::lock_guard lock(d.mutex);
    auto *exec = reinterpret_cast<GraphExec *>(handle);
    if (!d.execs.count(exec))
      return cudaErrorInvalidResourceHandle;
    tasks = std::make_shared<std::vector<Task>>(exec->tasks);
  }
  // The whole graph is one piece of work on the stream; its nodes run one after another.
  return enqueue(
      stream,
      [tasks] {
        for (const Task &task : *tasks)
          task();
      },
      false, "graph");
}

Status destroy_graph(cudaGraph_t handle) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  auto *graph = reinterpret_cast<Graph *>(handle);
  if (!d.graphs.count(graph))
    return cudaErrorInvalidValue;
  for (Capture *capture : d.captures)
    if (capture->graph == graph)
      return cudaErrorIllegalState;
  d.graphs.erase(graph);
  delete graph;
  return cudaSuccess;
}

Status destroy_graph_exec(cudaGraphExec_t handle) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  auto *exec = reinterpret_cast<GraphExec *>(handle);
  if (!d.execs.count(exec))
    return cudaErrorInvalidValue;
  d.execs.erase(exec); // a launch already queued holds its own copy of the tasks
  delete exec;
  return cudaSuccess;
}

Status graph_node_count(cudaGraph_t handle, size_t *count) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  auto *graph = reinterpret_cast<Graph *>(handle);
  if (!d.graphs.count(graph) || count == nullptr)
    return cudaErrorInvalidValue;
  *count = graph->nodes.size();
  return cudaSuccess;
}

} // namespace runtime
