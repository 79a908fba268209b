// Copies and sets as stream work: the range checks every memory call makes before any byte
// moves, and the submission that runs them in stream order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/cuda_abi.h"
#include "core/streams.h"

#pragma GCC visibility push(default)
namespace runtime {

// One side of a copy or a set: rows `pitch` bytes apart, slices of rows `slice_pitch` apart.
struct Rows {
  uint64_t address = 0;
  size_t pitch = 0, slice_pitch = 0;
};
// `depth` slices of `rows` rows of `width` bytes.
struct CopyShape {
  size_t width = 0, rows = 1, depth = 1;
};

// The sides of a copy, from its kind (and, for cudaMemcpyDefault, from the pointers): true when
// that side is device-visible memory. cudaErrorInvalidMemcpyDirection for an unknown kind.
Status copy_sides(const void *destination, const void *source, cudaMemcpyKind kind,
                  bool *destination_on_device, bool *source_on_device);
// A range on the side `on_device` names: inside a live allocation (or registered range), or,
// for a host side, clear of the device region.
bool is_acceptable_range(uint64_t address, uint64_t bytes, bool on_device);
// True when the host memory of a copy is page-locked (pinned, registered or managed), so that
// an asynchronous copy may really overlap the host.
bool is_page_locked(uint64_t address, uint64_t bytes);

// Checks a pitched copy and makes its task; none when it copies nothing. `pageable`: a host
// side is pageable memory.
Status prepare_copy(Rows destination, Rows source, CopyShape shape, cudaMemcpyKind kind, Task *task,
                    bool *pageable);
// cudaMemcpy3DParms checked and made a task the same way.
Status prepare_copy_3d(const cudaMemcpy3DParms *p, Task *task, bool *pageable);
// Checks and queues a pitched copy on `stream`; with `wait`, returns once it is done. A copy
// whose host side is pageable memory is always finished before the call returns, as the
// runtime does.
Status submit_copy(Stream *stream, Rows destination, Rows source, CopyShape shape,
                   cudaMemcpyKind kind, bool wait);
// Checks and queues a pitched set of device memory.
Status submit_set(Stream *stream, Rows destination, int value, CopyShape shape, bool wait);

} // namespace runtime
#pragma GCC visibility pop
