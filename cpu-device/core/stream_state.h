// The state behind streams, events and graphs, shared by the files that implement them: the
// queues and their work, events, captures and graphs, all guarded by one device-wide lock.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/devices.h"
#include "core/graphs.h"
#include "core/ipc.h"
#include "core/streams.h"

namespace runtime {

struct Work {
  Task task;
  std::vector<CompletionPtr> after;
  CompletionPtr done;
  const char *what = "";
};

struct Capture {
  unsigned long long id = 0;
  int mode = 0;
  bool invalidated = false;
  Stream *origin = nullptr;
  Graph *graph = nullptr;
  bool into_existing = false; // cudaStreamBeginCaptureToGraph: the graph is the program's own
  size_t first_node = 0;      // the graph's nodes from this one on are the capture's
  std::set<Stream *> streams; // the origin and every stream that joined
};

struct Stream {
  Stream();
  unsigned long long id;
  unsigned flags = 0;
  int priority = 0;
  int device = 0; // the device current when the stream was made; a default stream's own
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

struct Event {
  unsigned flags = 0;
  int device = 0;         // the device current when the event was made
  CompletionPtr recorded; // the last record's marker; null before the first record
  // Recorded during a capture: the capture and the nodes the record followed.
  Capture *capture = nullptr;
  std::vector<GraphNode *> captured_nodes;
  // An interprocess event's records and their completion, which every process that opened it
  // shares; `recorded` is then unused.
  std::shared_ptr<SharedEvent> shared;
};

struct Device {
  std::mutex mutex;
  std::condition_variable progress;
  std::set<Stream *> streams; // live, including the legacy and the per-thread default streams
  std::set<Event *> events;
  std::set<Graph *> graphs;       // the program's own; a child graph node owns its graph
  std::set<Graph *> owned_graphs; // those child graph nodes own
  std::set<GraphNode *> nodes;    // every node of every graph
  std::set<GraphExec *> execs;
  std::set<Capture *> captures;
  // Each device's legacy default stream, made with the state for every device the process has.
  std::array<Stream *, kMaxDevices> legacy{};
  unsigned long long next_capture_id = 1;
};

// Never destroyed: stream threads may still finish work while the program exits.
Device &device();

// How long a waiter polls before it sleeps: a handoff between a host thread and a stream
// thread then costs neither a sleep nor a wake-up, as a GPU runtime spins before it blocks.
constexpr std::chrono::microseconds kPollBeforeSleeping{50};

// Waits, holding `lock` on d.mutex, until ready() holds (checked under the lock) or `limit`
// has passed; false when it timed out. Polls for kPollBeforeSleeping, then sleeps.
template <typename Ready>
bool await(Device &d, std::unique_lock<std::mutex> &lock, Ready ready,
           std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max()) {
  const auto start = std::chrono::steady_clock::now();
  while (!ready()) {
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= limit)
      return false;
    if (waited >= kPollBeforeSleeping) {
      if (limit == std::chrono::steady_clock::duration::max()) {
        d.progress.wait(lock, ready);
        return true;
      }
      return d.progress.wait_for(lock, limit - waited, ready);
    }
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  return true;
}

bool is_complete(const CompletionPtr &completion);
void complete(const CompletionPtr &completion);
// The work that work queued on `stream` now must follow besides the stream's own queue: the
// legacy default stream follows every blocking stream and they follow it. Under the lock.
std::vector<CompletionPtr> implicit_dependencies(Device &d, Stream *stream);
// Queues work on a stream that is not being captured, starting its thread if it has none.
// Under the lock. cudaErrorMemoryAllocation, and nothing queued, when no thread can start.
Status queue_work(Device &d, Stream *stream, Work work);
// Work on the legacy stream would follow a blocking stream that is being captured, which a
// capture cannot express: true, and every such capture is spoilt. Under the lock.
bool follows_a_capture(Device &d, Stream *stream);
// A synchronising call on a captured stream is refused and spoils the capture. Under the lock.
Status refuse_during_capture(Stream *stream);
Capture *capture_of(Stream *stream);
// Ends a capture without a graph: its streams and events leave it, and the graph goes unless the
// program gave it. Under the lock.
void discard_capture(Device &d, Capture *capture);

} // namespace runtime
