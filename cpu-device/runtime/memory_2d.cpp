// Exported pitched-memory calls: cudaMallocPitch and cudaMalloc3D, and the 2D and 3D copies and
// sets over linear memory, synchronous and on streams (those with arrays are in arrays.cpp).
#include <cstdint>

#include "core/context.h"
#include "core/copies.h"
#include "core/device_model.h"
#include "core/devices.h"
#include "core/graphs.h"
#include "runtime/arrays.h"

using namespace runtime;

namespace {

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// `call`: the call allocating, for leak reports.
Status allocate_pitched(void **pointer, size_t *pitch, size_t width, size_t rows, size_t depth,
                        const char *call) {
  if (pointer == nullptr || pitch == nullptr)
    return cudaErrorInvalidValue;
  const size_t rounded = (width + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  if (rounded < width)
    return cudaErrorMemoryAllocation;
  *pitch = rounded;
  const unsigned __int128 bytes = (unsigned __int128)rounded * rows * depth;
  if (bytes == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  void *allocation =
      bytes > SIZE_MAX ? nullptr
                       : device_memory().allocate(size_t(bytes), exec::MemoryKind::Device, 0, call);
  if (allocation == nullptr)
    return cudaErrorMemoryAllocation;
  remember_allocation_device(address_of(allocation), current_device());
  *pointer = allocation;
  return cudaSuccess;
}

Status copy_2d(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
               size_t height, cudaMemcpyKind kind, cudaStream_t stream_handle, DefaultStream form,
               bool wait) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  if (width > dpitch || width > spitch)
    return cudaErrorInvalidPitchValue;
  return submit_copy(stream, {address_of(dst), dpitch, dpitch * height},
                     {address_of(src), spitch, spitch * height}, {width, height, 1}, kind, wait);
}

Status set_2d(void *dst, size_t pitch, int value, size_t width, size_t height,
              cudaStream_t stream_handle, DefaultStream form, bool wait) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  if (width > pitch && height > 1)
    return cudaErrorInvalidPitchValue;
  return submit_set(stream, {address_of(dst), pitch, pitch * height}, value, {width, height, 1},
                    wait);
}

// The first byte a 3D side addresses, and its row and slice pitches; false on overflow.
bool side_of(const cudaPitchedPtr &pointer, const cudaPos &position, Rows *rows) {
  const unsigned __int128 slice = (unsigned __int128)pointer.pitch * pointer.ysize;
  const unsigned __int128 start = address_of(pointer.ptr) + position.z * slice +
                                  (unsigned __int128)position.y * pointer.pitch + position.x;
  if (slice > UINT64_MAX || start > UINT64_MAX)
    return false;
  *rows = {static_cast<uint64_t>(start), pointer.pitch, static_cast<size_t>(slice)};
  return true;
}

Status copy_3d(const cudaMemcpy3DParms *p, cudaStream_t stream_handle, DefaultStream form,
               bool wait) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  if (p == nullptr)
    return cudaErrorInvalidValue;
  if (p->srcArray != nullptr || p->dstArray != nullptr)
    return copy_3d_with_arrays(p, stream, wait);
  Task task;
  bool pageable = false;
  if (Status status = prepare_copy_3d(p, &task, &pageable); status != cudaSuccess || !task)
    return status;
  if (pageable && !is_capturing(stream))
    wait = true;      // as submit_copy does
  NodeWork described; // what a captured copy node says of itself
  described.copy = *p;
  return enqueue(stream, task, wait, "copy", {}, nullptr, &described);
}

Status set_3d(cudaPitchedPtr pointer, int value, cudaExtent extent, cudaStream_t stream_handle,
              DefaultStream form, bool wait) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  if (extent.width > pointer.pitch)
    return cudaErrorInvalidPitchValue;
  if (extent.depth > 1 && extent.height > pointer.ysize)
    return cudaErrorInvalidValue;
  Rows destination;
  if (!side_of(pointer, cudaPos{0, 0, 0}, &destination))
    return cudaErrorInvalidValue;
  return submit_set(stream, destination, value, {extent.width, extent.height, extent.depth}, wait);
}

constexpr DefaultStream kLegacy = DefaultStream::Legacy, kPerThread = DefaultStream::PerThread;

} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaMallocPitch(void **devPtr, size_t *pitch, size_t width,
                                              size_t height) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = allocate_pitched(devPtr, pitch, width, height, 1, "cudaMallocPitch");
  trace_call("cudaMallocPitch", status, "width=%zu, height=%zu", width, height);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMalloc3D(cudaPitchedPtr *pitchedDevPtr, cudaExtent extent) {
  Status status = sticky_error();
  if (status == cudaSuccess && pitchedDevPtr == nullptr)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    void *pointer = nullptr;
    size_t pitch = 0;
    status = allocate_pitched(&pointer, &pitch, extent.width, extent.height, extent.depth,
                              "cudaMalloc3D");
    if (status == cudaSuccess)
      *pitchedDevPtr = {pointer, pitch, extent.width, extent.height};
  }
  trace_call("cudaMalloc3D", status, "extent=(%zu,%zu,%zu)", extent.width, extent.height,
             extent.depth);
  return record(status);
}

#define COPY_2D_PARAMETERS                                                                         \
  void *dst, size_t dpitch, const void *src, size_t spitch, size_t width, size_t height,           \
      cudaMemcpyKind kind
#define COPY_2D_TRACE(NAME)                                                                        \
  trace_call(NAME, status, "dst=%p, dpitch=%zu, src=%p, spitch=%zu, width=%zu, height=%zu", dst,   \
             dpitch, src, spitch, width, height)

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2D(COPY_2D_PARAMETERS) {
  Status status = copy_2d(dst, dpitch, src, spitch, width, height, kind, nullptr, kLegacy, true);
  COPY_2D_TRACE("cudaMemcpy2D");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2D_ptds(COPY_2D_PARAMETERS) {
  Status status = copy_2d(dst, dpitch, src, spitch, width, height, kind, nullptr, kPerThread, true);
  COPY_2D_TRACE("cudaMemcpy2D_ptds");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DAsync(COPY_2D_PARAMETERS, cudaStream_t stream) {
  Status status = copy_2d(dst, dpitch, src, spitch, width, height, kind, stream, kLegacy, false);
  COPY_2D_TRACE("cudaMemcpy2DAsync");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DAsync_ptsz(COPY_2D_PARAMETERS, cudaStream_t stream) {
  Status status = copy_2d(dst, dpitch, src, spitch, width, height, kind, stream, kPerThread, false);
  COPY_2D_TRACE("cudaMemcpy2DAsync_ptsz");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy3D(const cudaMemcpy3DParms *p) {
  Status status = copy_3d(p, nullptr, kLegacy, true);
  trace_call("cudaMemcpy3D", status, "p=%p", static_cast<const void *>(p));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy3D_ptds(const cudaMemcpy3DParms *p) {
  Status status = copy_3d(p, nullptr, kPerThread, true);
  trace_call("cudaMemcpy3D_ptds", status, "p=%p", static_cast<const void *>(p));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy3DAsync(const cudaMemcpy3DParms *p, cudaStream_t stream) {
  Status status = copy_3d(p, stream, kLegacy, false);
  trace_call("cudaMemcpy3DAsync", status, "p=%p", static_cast<const void *>(p));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy3DAsync_ptsz(const cudaMemcpy3DParms *p,
                                                     cudaStream_t stream) {
  Status status = copy_3d(p, stream, kPerThread, false);
  trace_call("cudaMemcpy3DAsync_ptsz", status, "p=%p", static_cast<const void *>(p));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset2D(void *devPtr, size_t pitch, int value, size_t width,
                                           size_t height) {
  Status status = set_2d(devPtr, pitch, value, width, height, nullptr, kLegacy, true);
  trace_call("cudaMemset2D", status, "devPtr=%p, pitch=%zu, width=%zu, height=%zu", devPtr, pitch,
             width, height);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset2D_ptds(void *devPtr, size_t pitch, int value, size_t width,
                                                size_t height) {
  Status status = set_2d(devPtr, pitch, value, width, height, nullptr, kPerThread, true);
  trace_call("cudaMemset2D_ptds", status, "devPtr=%p", devPtr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset2DAsync(void *devPtr, size_t pitch, int value, size_t width,
                                                size_t height, cudaStream_t stream) {
  Status status = set_2d(devPtr, pitch, value, width, height, stream, kLegacy, false);
  trace_call("cudaMemset2DAsync", status, "devPtr=%p", devPtr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset2DAsync_ptsz(void *devPtr, size_t pitch, int value,
                                                     size_t width, size_t height,
                                                     cudaStream_t stream) {
  Status status = set_2d(devPtr, pitch, value, width, height, stream, kPerThread, false);
  trace_call("cudaMemset2DAsync_ptsz", status, "devPtr=%p", devPtr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset3D(cudaPitchedPtr pitchedDevPtr, int value,
                                           cudaExtent extent) {
  Status status = set_3d(pitchedDevPtr, value, extent, nullptr, kLegacy, true);
  trace_call("cudaMemset3D", status, "ptr=%p", pitchedDevPtr.ptr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset3D_ptds(cudaPitchedPtr pitchedDevPtr, int value,
                                                cudaExtent extent) {
  Status status = set_3d(pitchedDevPtr, value, extent, nullptr, kPerThread, true);
  trace_call("cudaMemset3D_ptds", status, "ptr=%p", pitchedDevPtr.ptr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset3DAsync(cudaPitchedPtr pitchedDevPtr, int value,
                                                cudaExtent extent, cudaStream_t stream) {
  Status status = set_3d(pitchedDevPtr, value, extent, stream, kLegacy, false);
  trace_call("cudaMemset3DAsync", status, "ptr=%p", pitchedDevPtr.ptr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemset3DAsync_ptsz(cudaPitchedPtr pitchedDevPtr, int value,
                                                     cudaExtent extent, cudaStream_t stream) {
  Status status = set_3d(pitchedDevPtr, value, extent, stream, kPerThread, false);
  trace_call("cudaMemset3DAsync_ptsz", status, "ptr=%p", pitchedDevPtr.ptr);
  return record(status);
}

Status runtime::prepare_copy_3d(const cudaMemcpy3DParms *p, Task *task, bool *pageable) {
  if (p == nullptr)
    return cudaErrorInvalidValue;
  if (p->srcArray != nullptr || p->dstArray != nullptr)
    return cudaErrorNotSupported; // CUDA arrays
  const cudaExtent &extent = p->extent;
  if (extent.width > p->srcPtr.pitch || extent.width > p->dstPtr.pitch)
    return cudaErrorInvalidPitchValue;
  // Rows past a side's height would land in the next slice.
  if ((extent.height > 1 || extent.depth > 1) && (p->srcPos.y + extent.height > p->srcPtr.ysize ||
                                                  p->dstPos.y + extent.height > p->dstPtr.ysize))
    return cudaErrorInvalidValue;
  Rows source, destination;
  if (!side_of(p->srcPtr, p->srcPos, &source) || !side_of(p->dstPtr, p->dstPos, &destination))
    return cudaErrorInvalidValue;
  return prepare_copy(destination, source, {extent.width, extent.height, extent.depth}, p->kind,
                      task, pageable);
}
