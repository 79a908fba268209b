// Sharing with other processes: handles that let another process map an allocation of device
// memory and follow an event. An exported allocation becomes a shared mapping of a memory file
// of its own; the handle names the process, its descriptor of the file and a random number
// that the file's name carries, which the other process checks before it maps the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/cuda_abi.h"

#pragma GCC visibility push(default)
namespace runtime {

// The state of an interprocess event, in a memory file every process that opened it maps:
// the records made so far, by any of them, and how many of those have happened.
struct SharedEventState {
  uint64_t nonce;
  std::atomic<uint64_t> recorded, completed;
};
// This process's mapping of it; unmapped when the last holder (the event, a queued record or
// wait) lets go.
struct SharedEvent {
  SharedEvent(SharedEventState *state, int fd, uint64_t nonce)
      : state(state), fd(fd), nonce(nonce) {}
  ~SharedEvent();
  // A new record's number; marking it happened; the latest record; whether a record has
  // happened, and waiting until it has (polled, as another process may make it happen).
  uint64_t add_record();
  void complete(uint64_t ticket);
  uint64_t latest() const { return state->recorded.load(std::memory_order_acquire); }
  bool happened(uint64_t ticket) const {
    return state->completed.load(std::memory_order_acquire) >= ticket;
  }
  void await(uint64_t ticket) const;
  SharedEventState *state;
  int fd;         // the memory file, kept open for other processes; -1 when opened from one
  uint64_t nonce; // what the handle and the file's name carry
};

// The handle of the device allocation holding `pointer` (an interior pointer names its whole
// allocation, which the other process gets from its start). cudaErrorInvalidValue for memory
// that is no device allocation of this process.
Status get_memory_handle(const void *pointer, cudaIpcMemHandle_t *handle);
// Maps the allocation another process exported. A handle already open here gives the same
// pointer again, and needs one more close. cudaErrorDeviceUninitialized for a handle of this
// very process, cudaErrorInvalidResourceHandle for one that names no live export (stale or
// forged), cudaErrorMapBufferObjectFailed when the mapping cannot be made.
Status open_memory_handle(const cudaIpcMemHandle_t &handle, unsigned flags, void **pointer);
// Unmaps what open_memory_handle gave, once every open is closed. cudaErrorInvalidValue for a
// pointer it did not give.
Status close_memory_handle(void *pointer);

// A new interprocess event's shared state; null, and *status set, when the system refuses.
std::shared_ptr<SharedEvent> make_shared_event(Status *status);
// The handle of an event made with cudaEventInterprocess.
cudaIpcEventHandle_t event_handle(const SharedEvent &shared);
// The shared state a handle of another process names; errors as for open_memory_handle.
std::shared_ptr<SharedEvent> open_shared_event(const cudaIpcEventHandle_t &handle, Status *status);

} // namespace runtime
#pragma GCC visibility pop
