// Streams and their work. Every stream keeps a queue of work and, once it has work that
// must overlap the host, a thread that runs the queue in order. Work names the earlier work it
// must follow (the legacy default stream's rule, events waited on); one lock guards the queues
// and one condition variable announces every completion. A fork child starts with idle streams.
#include "core/streams.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/devices.h"
#include "core/stream_state.h"

namespace runtime {

namespace {
std::atomic<unsigned long long> next_stream_id{1};
} // namespace
Stream::Stream() : id(next_stream_id++) {}

namespace {

constexpr int kGreatestPriority = -5; // numerically lowest, as devices report it
// How long a stream's thread waits for more work before it ends; the next work starts another.
constexpr std::chrono::milliseconds kIdleThreadLifetime{200};

bool start_thread(Stream *stream);

thread_local bool running_stream_work = false;

} // namespace

bool on_stream_thread() { return running_stream_work; }

namespace {
struct DeviceOutputBuffer {
  std::mutex mutex;
  std::string text;
};
DeviceOutputBuffer &device_output() {
  static DeviceOutputBuffer *buffer = new DeviceOutputBuffer(); // never destroyed
  return *buffer;
}
} // namespace

void keep_device_output(std::string text) {
  if (text.empty())
    return;
  DeviceOutputBuffer &buffer = device_output();
  std::lock_guard lock(buffer.mutex);
  buffer.text += text;
}

void flush_device_output() {
  DeviceOutputBuffer &buffer = device_output();
  std::string text;
  {
    std::lock_guard lock(buffer.mutex);
    text.swap(buffer.text);
  }
  if (text.empty())
    return;
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Device &device() {
  // Never destroyed: stream threads may still finish work while the program exits.
  static Device *instance = [] {
    auto *d = new Device();
    for (int k = 0; k < device_count(); ++k) {
      d->legacy[k] = new Stream();
      d->legacy[k]->legacy = true;
      d->legacy[k]->device = k;
      d->streams.insert(d->legacy[k]);
    }
    return d;
  }();
  return *instance;
}

bool is_complete(const CompletionPtr &completion) { return !completion || completion->done; }

void complete(const CompletionPtr &completion) {
  completion->at = std::chrono::steady_clock::now();
  completion->done = true;
}

// The work that work queued on `stream` now must follow besides the stream's own queue: a
// device's legacy default stream follows every blocking stream of the device and they follow
// it.
std::vector<CompletionPtr> implicit_dependencies(Device &d, Stream *stream) {
  std::vector<CompletionPtr> after;
  if (stream->legacy) {
    for (Stream *other : d.streams)
      if (other != stream && other->device == stream->device &&
          !(other->flags & cudaStreamNonBlocking) && !is_complete(other->last))
        after.push_back(other->last);
  } else if (Stream *legacy = d.legacy[stream->device];
             !(stream->flags & cudaStreamNonBlocking) && !is_complete(legacy->last)) {
    after.push_back(legacy->last);
  }
  return after;
}

Capture *capture_of(Stream *stream) { return stream ? stream->capture : nullptr; }

// Work on the legacy stream would follow a blocking stream that is being captured, which a
// capture cannot express: the work is refused and the capture spoilt.
bool follows_a_capture(Device &d, Stream *stream) {
  if (!stream->legacy)
    return false;
  bool found = false;
  for (Stream *other : d.streams)
    if (other->capture != nullptr && other->device == stream->device &&
        !(other->flags & cudaStreamNonBlocking)) {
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

Status queue_work(Device &d, Stream *stream, Work work) {
  if (!stream->has_thread && !start_thread(stream))
    return cudaErrorMemoryAllocation; // the system has no thread to give
  stream->last = work.done;
  stream->queue.push_back(std::move(work));
  d.progress.notify_all();
  return cudaSuccess;
}

namespace {

void serve(Stream *stream);

bool start_thread(Stream *stream) {
  try {
    std::thread(serve, stream).detach();
  } catch (const std::system_error &) {
    return false;
  }
  stream->has_thread = true; // set under the lock, before the thread can look at it
  return true;
}

// The stream's thread: runs queued work in order, each once the work it follows is done.
void serve(Stream *stream) {
  Device &d = device();
  std::unique_lock lock(d.mutex);
  for (;;) {
    const bool woken = await(
        d, lock,
        [&] {
          return (stream->queue.empty() && stream->destroyed) ||
                 (!stream->queue.empty() && !stream->running &&
                  std::all_of(stream->queue.front().after.begin(),
                              stream->queue.front().after.end(), is_complete));
        },
        kIdleThreadLifetime);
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
    running_stream_work = true;
    set_current_device(stream->device); // what the work does is the stream's device's
    if (work.task)
      work.task();
    running_stream_work = false;
    lock.lock();
    complete(work.done);
    stream->running = nullptr;
    d.progress.notify_all();
  }
}

// The thread's per-thread default streams, one a device, through plain pointers that outlive
// the thread's thread_local destructors: work queued after the reaper has let the streams go
// (from an atexit handler or a global destructor) gets new streams rather than those let go.
thread_local std::array<Stream *, kMaxDevices> per_thread_streams{};
thread_local struct PerThreadStreamReaper {
  ~PerThreadStreamReaper() {
    for (Stream *&slot : per_thread_streams) {
      Stream *stream = std::exchange(slot, nullptr);
      if (stream == nullptr)
        continue;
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
  }
} per_thread_stream_reaper;

// The thread's per-thread default stream of the current device.
Stream *thread_stream() {
  const int current = current_device();
  Stream *&stream = per_thread_streams[current];
  if (stream == nullptr) {
    (void)&per_thread_stream_reaper; // constructs the reaper with the thread's first stream
    Device &d = device();
    std::lock_guard lock(d.mutex);
    stream = new Stream();
    stream->per_thread = true;
    stream->device = current;
    d.streams.insert(stream);
  }
  return stream;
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

namespace {
std::atomic<uint64_t> launches_so_far{0};
std::atomic<uint64_t> launches_cancelled{0};

// At the process's exit, what was launched before it stops; launches from later exit handlers
// run.
void cancel_launches_in_flight() { launches_cancelled.store(launches_so_far.load()); }
} // namespace

uint64_t next_launch_number() {
  static const bool exit_handler = std::atexit(cancel_launches_in_flight) == 0;
  (void)exit_handler;
  return launches_so_far.fetch_add(1);
}

const std::atomic<uint64_t> &cancel_line() { return launches_cancelled; }

Stream *resolve_stream(cudaStream_t handle, DefaultStream default_stream) {
  auto value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0)
    return default_stream == DefaultStream::PerThread ? thread_stream()
                                                      : device().legacy[current_device()];
  if (value == 1)
    return device().legacy[current_device()];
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
  stream->device = current_device();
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
  if (Capture *capture = stream->capture) {
    // A stream that joined a capture leaves it: its nodes stay in the graph, and the end of the
    // capture finds them unjoined if the origin never waited for them. Without its origin the
    // capture can never end: it ends here, without a graph, and its other streams are free.
    if (capture->origin == stream) {
      discard_capture(d, capture);
    } else {
      capture->streams.erase(stream);
      stream->capture = nullptr;
      stream->frontier.clear();
    }
  }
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

int stream_device(Stream *stream) { return stream->device; }

bool is_graph_exec(cudaGraphExec_t handle) {
  std::lock_guard lock(device().mutex);
  return device().execs.count(reinterpret_cast<GraphExec *>(handle)) != 0;
}

Status synchronize_stream(Stream *stream) {
  if (on_stream_thread())
    return cudaErrorNotPermitted;
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (stream->capture != nullptr)
    return refuse_during_capture(stream);
  // The stream's own work; on the legacy stream that work followed the blocking streams'
  // earlier work already, and an empty legacy stream has nothing to wait for.
  CompletionPtr last = stream->last;
  await(d, lock, [&] { return is_complete(last); });
  lock.unlock();
  flush_device_output();
  return sticky_error_of(stream->device);
}

Status query_stream(Stream *stream) {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  if (stream->capture != nullptr)
    return refuse_during_capture(stream);
  if (!is_complete(stream->last))
    return cudaErrorNotReady;
  return sticky_error_of(stream->device);
}

Status synchronize_device() {
  if (on_stream_thread())
    return cudaErrorNotPermitted;
  Device &d = device();
  std::unique_lock lock(d.mutex);
  await(d, lock, [&] {
    for (Stream *stream : d.streams)
      if (!stream->queue.empty() || stream->running)
        return false;
    return true;
  });
  lock.unlock();
  flush_device_output();
  return sticky_error();
}

Status wait_for_device_work(int device_number) {
  if (on_stream_thread())
    return cudaErrorNotPermitted;
  Device &d = device();
  std::unique_lock lock(d.mutex);
  await(d, lock, [&] {
    for (Stream *stream : d.streams)
      if (stream->device == device_number && (!stream->queue.empty() || stream->running))
        return false;
    return true;
  });
  return cudaSuccess;
}

Status synchronize_current_device() {
  if (Status status = wait_for_device_work(current_device()); status != cudaSuccess)
    return status;
  flush_device_output();
  return sticky_error();
}

Status run_while_idle(const std::function<void()> &action) {
  if (on_stream_thread())
    return cudaErrorNotPermitted;
  Device &d = device();
  std::unique_lock lock(d.mutex);
  await(d, lock, [&] {
    for (Stream *stream : d.streams)
      if (!stream->queue.empty() || stream->running)
        return false;
    return true;
  });
  action();
  return cudaSuccess;
}

Status refuse_device_wait_during_capture() {
  Device &d = device();
  std::lock_guard lock(d.mutex);
  for (Capture *capture : d.captures)
    capture->invalidated = true;
  return d.captures.empty() ? cudaSuccess : cudaErrorStreamCaptureUnsupported;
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

Status enqueue(Stream *stream, Task task, bool wait, const char *what,
               std::vector<CompletionPtr> after, CompletionPtr *done_out,
               const NodeWork *described) {
  if (wait && on_stream_thread())
    return cudaErrorNotPermitted; // it would wait for the work that is waiting
  Device &d = device();
  std::unique_lock lock(d.mutex);
  if (Capture *capture = stream->capture) {
    if (wait)
      return refuse_during_capture(stream);
    auto node = std::make_unique<GraphNode>();
    node->type = captured_node_type(what);
    node->graph = capture->graph;
    if (described != nullptr)
      node->work = *described;
    node->work.task = std::move(task);
    node->after = stream->frontier;
    stream->frontier = {node.get()};
    d.nodes.insert(node.get());
    capture->graph->nodes.push_back(std::move(node));
    return cudaSuccess;
  }
  if (follows_a_capture(d, stream))
    return cudaErrorStreamCaptureImplicit;
  Work work{std::move(task), implicit_dependencies(d, stream), std::make_shared<Completion>(),
            what};
  work.after.insert(work.after.end(), after.begin(), after.end());
  if (done_out != nullptr)
    *done_out = work.done;
  stream->last = work.done;
  const bool ready = stream->queue.empty() && !stream->running &&
                     std::all_of(work.after.begin(), work.after.end(), is_complete);
  if (ready && (wait || !work.task)) {
    // Nothing to overlap with: run here, holding the stream's place as its thread would.
    CompletionPtr done = work.done;
    stream->running = done;
    lock.unlock();
    if (work.task) {
      // Run as on the stream's thread, with the stream's device current.
      const int caller_device = current_device();
      set_current_device(stream->device);
      work.task();
      set_current_device(caller_device);
    }
    lock.lock();
    complete(done);
    stream->running = nullptr;
    d.progress.notify_all();
    lock.unlock();
    flush_device_output();
    return cudaSuccess;
  }
  CompletionPtr done = work.done;
  if (Status status = queue_work(d, stream, std::move(work)); status != cudaSuccess)
    return status;
  if (wait) {
    await(d, lock, [&] { return done->done; });
    lock.unlock();
    flush_device_output();
  }
  return cudaSuccess;
}

} // namespace runtime
