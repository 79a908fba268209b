// Exported calls on the device variables a program declares (__device__, __constant__,
// __managed__): copies to and from them, their addresses and sizes. The host's shadow variable
// names the symbol; its device copy is the image's module variable.
#include <cstring>

#include "core/context.h"
#include "core/copies.h"
#include "core/registry.h"
#include "core/streams.h"

using namespace runtime;

namespace {

// The variable's bytes [offset, offset + count), or why not.
Status symbol_range(const void *symbol, size_t count, size_t offset, uint64_t *where) {
  ResolvedVariable variable = resolve_variable(symbol);
  if (variable.status != cudaSuccess)
    return variable.status;
  if (offset > variable.size || count > variable.size - offset)
    return cudaErrorInvalidValue;
  *where = reinterpret_cast<uint64_t>(variable.address) + offset;
  return cudaSuccess;
}

// A copy between a variable and other memory, in stream order like any copy; with `wait` the
// call returns once it is done.
Status symbol_copy(bool to_symbol, const void *symbol, void *other, size_t count, size_t offset,
                   cudaMemcpyKind kind, cudaStream_t stream_handle, DefaultStream form, bool wait) {
  const cudaMemcpyKind allowed = to_symbol ? cudaMemcpyHostToDevice : cudaMemcpyDeviceToHost;
  if (kind != allowed && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault)
    return cudaErrorInvalidMemcpyDirection;
  uint64_t where = 0;
  if (Status status = symbol_range(symbol, count, offset, &where); status != cudaSuccess)
    return status;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  const Rows variable{where, count, count};
  const Rows memory{reinterpret_cast<uint64_t>(other), count, count};
  return to_symbol ? submit_copy(stream, variable, memory, {count, 1, 1}, kind, wait)
                   : submit_copy(stream, memory, variable, {count, 1, 1}, kind, wait);
}

Status copy_to_symbol(const void *symbol, const void *src, size_t count, size_t offset,
                      cudaMemcpyKind kind, cudaStream_t stream, bool wait) {
  return symbol_copy(true, symbol, const_cast<void *>(src), count, offset, kind, stream,
                     DefaultStream::Legacy, wait);
}

Status copy_from_symbol(void *dst, const void *symbol, size_t count, size_t offset,
                        cudaMemcpyKind kind, cudaStream_t stream, bool wait) {
  return symbol_copy(false, symbol, dst, count, offset, kind, stream, DefaultStream::Legacy, wait);
}

} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbol(const void *symbol, const void *src, size_t count,
                                                 size_t offset, cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = copy_to_symbol(symbol, src, count, offset, kind, nullptr, true);
  trace_call("cudaMemcpyToSymbol", status, "symbol=%p, src=%p, count=%zu, offset=%zu, kind=%d",
             symbol, src, count, offset, kind);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbol(void *dst, const void *symbol, size_t count,
                                                   size_t offset, cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = copy_from_symbol(dst, symbol, count, offset, kind, nullptr, true);
  trace_call("cudaMemcpyFromSymbol", status, "dst=%p, symbol=%p, count=%zu, offset=%zu, kind=%d",
             dst, symbol, count, offset, kind);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbolAsync(const void *symbol, const void *src,
                                                      size_t count, size_t offset,
                                                      cudaMemcpyKind kind, cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = copy_to_symbol(symbol, src, count, offset, kind, stream, false);
  trace_call("cudaMemcpyToSymbolAsync", status,
             "symbol=%p, src=%p, count=%zu, offset=%zu, kind=%d, stream=%p", symbol, src, count,
             offset, kind, static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbolAsync(void *dst, const void *symbol, size_t count,
                                                        size_t offset, cudaMemcpyKind kind,
                                                        cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = copy_from_symbol(dst, symbol, count, offset, kind, stream, false);
  trace_call("cudaMemcpyFromSymbolAsync", status,
             "dst=%p, symbol=%p, count=%zu, offset=%zu, kind=%d, stream=%p", dst, symbol, count,
             offset, kind, static_cast<void *>(stream));
  return record(status);
}

// The per-thread default-stream forms (--default-stream per-thread).
CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbol_ptds(const void *symbol, const void *src,
                                                      size_t count, size_t offset,
                                                      cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = symbol_copy(true, symbol, const_cast<void *>(src), count, offset, kind, nullptr,
                         DefaultStream::PerThread, true);
  trace_call("cudaMemcpyToSymbol_ptds", status, "symbol=%p, src=%p, count=%zu", symbol, src, count);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbol_ptds(void *dst, const void *symbol, size_t count,
                                                        size_t offset, cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = symbol_copy(false, symbol, dst, count, offset, kind, nullptr, DefaultStream::PerThread,
                         true);
  trace_call("cudaMemcpyFromSymbol_ptds", status, "dst=%p, symbol=%p, count=%zu", dst, symbol,
             count);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbolAsync_ptsz(const void *symbol, const void *src,
                                                           size_t count, size_t offset,
                                                           cudaMemcpyKind kind,
                                                           cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = symbol_copy(true, symbol, const_cast<void *>(src), count, offset, kind, stream,
                         DefaultStream::PerThread, false);
  trace_call("cudaMemcpyToSymbolAsync_ptsz", status, "symbol=%p, src=%p, count=%zu, stream=%p",
             symbol, src, count, static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbolAsync_ptsz(void *dst, const void *symbol,
                                                             size_t count, size_t offset,
                                                             cudaMemcpyKind kind,
                                                             cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = symbol_copy(false, symbol, dst, count, offset, kind, stream, DefaultStream::PerThread,
                         false);
  trace_call("cudaMemcpyFromSymbolAsync_ptsz", status, "dst=%p, symbol=%p, count=%zu, stream=%p",
             dst, symbol, count, static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetSymbolAddress(void **devPtr, const void *symbol) {
  Status status = devPtr == nullptr ? cudaErrorInvalidValue : sticky_error();
  if (status == cudaSuccess) {
    ResolvedVariable variable = resolve_variable(symbol);
    status = variable.status;
    if (status == cudaSuccess)
      *devPtr = variable.address;
  }
  trace_call("cudaGetSymbolAddress", status, "symbol=%p", symbol);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetSymbolSize(size_t *size, const void *symbol) {
  Status status = size == nullptr ? cudaErrorInvalidValue : sticky_error();
  if (status == cudaSuccess) {
    ResolvedVariable variable = resolve_variable(symbol);
    status = variable.status;
    if (status == cudaSuccess)
      *size = variable.size;
  }
  trace_call("cudaGetSymbolSize", status, "symbol=%p", symbol);
  return record(status);
}
