// Copies and sets as stream work: the range checks every memory call makes before any byte
// moves, and their submission in stream order.
#include "core/copies.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/findings.h"
#include "core/graphs.h"

namespace runtime {

namespace {

// A host-side range must not reach into the device region: a pointer there that is no live
// allocation is a wild device pointer and must not be touched.
bool is_host_range(uint64_t address, uint64_t bytes) {
  exec::DeviceMemory &memory = device_memory();
  return !memory.overlaps_region(address, std::max<uint64_t>(bytes, 1)) ||
         memory.contains(address, bytes);
}

// The span a pitched range covers, from its first byte to the last row's end; false when that
// overflows.
bool span_of(Rows rows, CopyShape shape, uint64_t *bytes) {
  if (shape.rows == 0 || shape.width == 0 || shape.depth == 0) {
    *bytes = 0;
    return true;
  }
  const unsigned __int128 span = (unsigned __int128)(shape.depth - 1) * rows.slice_pitch +
                                 (unsigned __int128)(shape.rows - 1) * rows.pitch + shape.width +
                                 rows.address;
  if (span > UINT64_MAX)
    return false;
  *bytes = static_cast<uint64_t>(span) - rows.address;
  return true;
}

// Copies the rows; with initcheck running, the destination's bytes count as written from now
// on (what a copy of unwritten memory gives is not followed).
void copy_rows(Rows destination, Rows source, CopyShape shape) {
  for (size_t slice = 0; slice < shape.depth; ++slice)
    for (size_t row = 0; row < shape.rows; ++row) {
      const uint64_t to =
          destination.address + slice * destination.slice_pitch + row * destination.pitch;
      std::memmove(reinterpret_cast<void *>(to),
                   reinterpret_cast<const void *>(source.address + slice * source.slice_pitch +
                                                  row * source.pitch),
                   shape.width);
      device_memory().mark_written(to, shape.width);
    }
}

// Work that finds its memory gone when it runs (freed in stream order meanwhile) faults the
// device, as a GPU copy engine would.
void fault_on_freed_memory(const char *what) {
  count_finding(Finding::ProgramFault);
  FindingReport finding;
  finding.kind = "illegal-address";
  finding.message = std::string(what) + " touches memory that was freed before it ran";
  report_finding(finding);
  make_sticky(cudaErrorIllegalAddress);
}

} // namespace

Status copy_sides(const void *destination, const void *source, cudaMemcpyKind kind,
                  bool *destination_on_device, bool *source_on_device) {
  switch (kind) {
  case cudaMemcpyDefault:
    // Unified addressing: the pointers say where they are.
    *destination_on_device = device_memory().in_region(destination);
    *source_on_device = device_memory().in_region(source);
    return cudaSuccess;
  case cudaMemcpyHostToHost:
  case cudaMemcpyHostToDevice:
  case cudaMemcpyDeviceToHost:
  case cudaMemcpyDeviceToDevice:
    *destination_on_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    *source_on_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    return cudaSuccess;
  default:
    return cudaErrorInvalidMemcpyDirection;
  }
}

bool is_acceptable_range(uint64_t address, uint64_t bytes, bool on_device) {
  return on_device ? device_memory().contains(address, bytes) : is_host_range(address, bytes);
}

bool is_page_locked(uint64_t address, uint64_t bytes) {
  return device_memory().contains(address, bytes);
}

Status prepare_copy(Rows destination, Rows source, CopyShape shape, cudaMemcpyKind kind, Task *task,
                    bool *pageable) {
  *task = nullptr;
  *pageable = false;
  bool destination_on_device = false, source_on_device = false;
  Status status = copy_sides(reinterpret_cast<const void *>(destination.address),
                             reinterpret_cast<const void *>(source.address), kind,
                             &destination_on_device, &source_on_device);
  if (status != cudaSuccess)
    return status;
  if (shape.width == 0 || shape.rows == 0 || shape.depth == 0)
    return cudaSuccess;
  uint64_t destination_bytes = 0, source_bytes = 0;
  if (destination.address == 0 || source.address == 0 ||
      !span_of(destination, shape, &destination_bytes) || !span_of(source, shape, &source_bytes) ||
      !is_acceptable_range(destination.address, destination_bytes, destination_on_device) ||
      !is_acceptable_range(source.address, source_bytes, source_on_device))
    return cudaErrorInvalidValue;
  *pageable = (!destination_on_device && !is_page_locked(destination.address, destination_bytes)) ||
              (!source_on_device && !is_page_locked(source.address, source_bytes));
  *task = [=] {
    if (sticky_error() != cudaSuccess)
      return;
    if (!is_acceptable_range(destination.address, destination_bytes, destination_on_device) ||
        !is_acceptable_range(source.address, source_bytes, source_on_device))
      return fault_on_freed_memory("a copy");
    copy_rows(destination, source, shape);
  };
  return cudaSuccess;
}

Status submit_copy(Stream *stream, Rows destination, Rows source, CopyShape shape,
                   cudaMemcpyKind kind, bool wait) {
  Task task;
  bool pageable = false;
  if (Status status = prepare_copy(destination, source, shape, kind, &task, &pageable);
      status != cudaSuccess || !task)
    return status;
  // Pageable host memory may be reused by the program as soon as the call returns; captured,
  // the copy is a node that reads the memory when the graph runs, as on a GPU.
  if (pageable && !is_capturing(stream))
    wait = true;
  NodeWork described; // what a captured copy node says of itself
  described.copy.srcPtr = {reinterpret_cast<void *>(source.address), source.pitch, shape.width,
                           source.pitch == 0 ? 0 : source.slice_pitch / source.pitch};
  described.copy.dstPtr = {
      reinterpret_cast<void *>(destination.address), destination.pitch, shape.width,
      destination.pitch == 0 ? 0 : destination.slice_pitch / destination.pitch};
  described.copy.extent = {shape.width, shape.rows, shape.depth};
  described.copy.kind = kind;
  const Status status = enqueue(stream, task, wait, "copy", {}, nullptr, &described);
  // A copy that waited for earlier work returns what the device met meanwhile: a kernel's fault
  // is sticky, and the copy did not run.
  return status == cudaSuccess && wait ? sticky_error() : status;
}

Status submit_set(Stream *stream, Rows destination, int value, CopyShape shape, bool wait) {
  if (shape.width == 0 || shape.rows == 0 || shape.depth == 0)
    return cudaSuccess;
  uint64_t bytes = 0;
  if (!span_of(destination, shape, &bytes) || !device_memory().contains(destination.address, bytes))
    return cudaErrorInvalidValue;
  auto task = [=] {
    if (sticky_error() != cudaSuccess)
      return;
    if (!device_memory().contains(destination.address, bytes))
      return fault_on_freed_memory("a memory set");
    for (size_t slice = 0; slice < shape.depth; ++slice)
      for (size_t row = 0; row < shape.rows; ++row) {
        const uint64_t to =
            destination.address + slice * destination.slice_pitch + row * destination.pitch;
        std::memset(reinterpret_cast<void *>(to), value, shape.width);
        device_memory().mark_written(to, shape.width);
      }
  };
  NodeWork described; // what a captured set node says of itself
  described.set = {reinterpret_cast<void *>(destination.address),
                   destination.pitch,
                   static_cast<unsigned char>(value),
                   1,
                   shape.width,
                   shape.rows};
  const Status status = enqueue(stream, task, wait, "set", {}, nullptr, &described);
  return status == cudaSuccess && wait ? sticky_error() : status;
}

} // namespace runtime
