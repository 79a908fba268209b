// Exported calls on the device variables a program declares (__device__, __constant__,
// __managed__): copies to and from them, their addresses and sizes. The host's shadow variable
// names the symbol; its device copy is the image's module variable.
#include <cstring>

#include "runtime/context.h"
#include "runtime/copies.h"
#include "runtime/registry.h"

using namespace runtime;

namespace {

// The variable's bytes [offset, offset + count), or why not.
Status symbol_range(const void *symbol, size_t count, size_t offset, std::byte **where) {
  ResolvedVariable variable = resolve_variable(symbol);
  if (variable.status != cudaSuccess)
    return variable.status;
  if (offset > variable.size || count > variable.size - offset)
    return cudaErrorInvalidValue;
  *where = static_cast<std::byte *>(variable.address) + offset;
  return cudaSuccess;
}

// A copy to or from a variable is stream work like any other copy: it follows the kernels
// queued before it, and the synchronous forms wait for it.
Status copy_to_symbol(const void *symbol, const void *src, size_t count, size_t offset,
                      cudaMemcpyKind kind, cudaStream_t stream_handle, DefaultStream form,
                      bool wait) {
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return cudaErrorInvalidMemcpyDirection;
  std::byte *where = nullptr;
  if (Status status = symbol_range(symbol, count, offset, &where); status != cudaSuccess)
    return status;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  const uint64_t to = reinterpret_cast<uintptr_t>(where), from = reinterpret_cast<uintptr_t>(src);
  return submit_copy(stream, {to, count, count}, {from, count, count}, {count, 1, 1}, kind, wait);
}

Status copy_from_symbol(void *dst, const void *symbol, size_t count, size_t offset,
                        cudaMemcpyKind kind, cudaStream_t stream_handle, DefaultStream form,
                        bool wait) {
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return cudaErrorInvalidMemcpyDirection;
  std::byte *where = nullptr;
  if (Status status = symbol_range(symbol, count, offset, &where); status != cudaSuccess)
    return status;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  const uint64_t to = reinterpret_cast<uintptr_t>(dst), from = reinterpret_cast<uintptr_t>(where);
  return submit_copy(stream, {to, count, count}, {from, count, count}, {count, 1, 1}, kind, wait);
}

} // namespace

#define TO_SYMBOL_TRACE(NAME)                                                                      \
  trace_call(NAME, status, "symbol=%p, src=%p, count=%zu, offset=%zu, kind=%d", symbol, src,       \
             count, offset, kind)
#define FROM_SYMBOL_TRACE(NAME)                                                                    \
  trace_call(NAME, status, "dst=%p, symbol=%p, count=%zu, offset=%zu, kind=%d", dst, symbol,       \
             count, offset, kind)

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbol(const void *symbol, const void *src, size_t count,
                                                 size_t offset, cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = copy_to_symbol(symbol, src, count, offset, kind, nullptr, DefaultStream::Legacy, true);
  TO_SYMBOL_TRACE("cudaMemcpyToSymbol");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbol_ptds(const void *symbol, const void *src,
                                                      size_t count, size_t offset,
                                                      cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status =
        copy_to_symbol(symbol, src, count, offset, kind, nullptr, DefaultStream::PerThread, true);
  TO_SYMBOL_TRACE("cudaMemcpyToSymbol_ptds");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbol(void *dst, const void *symbol, size_t count,
                                                   size_t offset, cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status =
        copy_from_symbol(dst, symbol, count, offset, kind, nullptr, DefaultStream::Legacy, true);
  FROM_SYMBOL_TRACE("cudaMemcpyFromSymbol");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbol_ptds(void *dst, const void *symbol, size_t count,
                                                        size_t offset, cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status =
        copy_from_symbol(dst, symbol, count, offset, kind, nullptr, DefaultStream::PerThread, true);
  FROM_SYMBOL_TRACE("cudaMemcpyFromSymbol_ptds");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbolAsync(const void *symbol, const void *src,
                                                      size_t count, size_t offset,
                                                      cudaMemcpyKind kind, cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = copy_to_symbol(symbol, src, count, offset, kind, stream, DefaultStream::Legacy, false);
  TO_SYMBOL_TRACE("cudaMemcpyToSymbolAsync");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbolAsync_ptsz(const void *symbol, const void *src,
                                                           size_t count, size_t offset,
                                                           cudaMemcpyKind kind,
                                                           cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status =
        copy_to_symbol(symbol, src, count, offset, kind, stream, DefaultStream::PerThread, false);
  TO_SYMBOL_TRACE("cudaMemcpyToSymbolAsync_ptsz");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbolAsync(void *dst, const void *symbol, size_t count,
                                                        size_t offset, cudaMemcpyKind kind,
                                                        cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status =
        copy_from_symbol(dst, symbol, count, offset, kind, stream, DefaultStream::Legacy, false);
  FROM_SYMBOL_TRACE("cudaMemcpyFromSymbolAsync");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbolAsync_ptsz(void *dst, const void *symbol,
                                                             size_t count, size_t offset,
                                                             cudaMemcpyKind kind,
                                                             cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status =
        copy_from_symbol(dst, symbol, count, offset, kind, stream, DefaultStream::PerThread, false);
  FROM_SYMBOL_TRACE("cudaMemcpyFromSymbolAsync_ptsz");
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
