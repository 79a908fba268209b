// Exported calls on the device variables a program declares (__device__, __constant__,
// __managed__): copies to and from them, their addresses and sizes. The host's shadow variable
// names the symbol; its device copy is the image's module variable.
#include <cstring>

#include "runtime/context.h"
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

// Host memory, or device memory when the copy says so (or lets the address decide).
bool other_side_ok(const void *pointer, size_t count, cudaMemcpyKind kind, bool device_side) {
  if (count == 0)
    return true;
  if (kind == cudaMemcpyDeviceToDevice || (kind == cudaMemcpyDefault && device_side))
    return device_memory().contains(reinterpret_cast<uint64_t>(pointer), count);
  return pointer != nullptr && !device_memory().in_region(pointer);
}

Status copy_to_symbol(const void *symbol, const void *src, size_t count, size_t offset,
                      cudaMemcpyKind kind) {
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return cudaErrorInvalidMemcpyDirection;
  std::byte *where = nullptr;
  if (Status status = symbol_range(symbol, count, offset, &where); status != cudaSuccess)
    return status;
  const bool device_side = device_memory().in_region(src);
  if (!other_side_ok(src, count, kind, device_side))
    return cudaErrorInvalidValue;
  if (count != 0)
    std::memmove(where, src, count);
  return cudaSuccess;
}

Status copy_from_symbol(void *dst, const void *symbol, size_t count, size_t offset,
                        cudaMemcpyKind kind) {
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return cudaErrorInvalidMemcpyDirection;
  std::byte *where = nullptr;
  if (Status status = symbol_range(symbol, count, offset, &where); status != cudaSuccess)
    return status;
  const bool device_side = device_memory().in_region(dst);
  if (!other_side_ok(dst, count, kind, device_side))
    return cudaErrorInvalidValue;
  if (count != 0)
    std::memmove(dst, where, count);
  return cudaSuccess;
}

} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbol(const void *symbol, const void *src, size_t count,
                                                 size_t offset, cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = copy_to_symbol(symbol, src, count, offset, kind);
  trace_call("cudaMemcpyToSymbol", status, "symbol=%p, src=%p, count=%zu, offset=%zu, kind=%d",
             symbol, src, count, offset, kind);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromSymbol(void *dst, const void *symbol, size_t count,
                                                   size_t offset, cudaMemcpyKind kind) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = copy_from_symbol(dst, symbol, count, offset, kind);
  trace_call("cudaMemcpyFromSymbol", status, "dst=%p, symbol=%p, count=%zu, offset=%zu, kind=%d",
             dst, symbol, count, offset, kind);
  return record(status);
}

// Every launch runs to its end before the launch call returns, so a copy on any stream is in
// stream order when it is made at once.
CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToSymbolAsync(const void *symbol, const void *src,
                                                      size_t count, size_t offset,
                                                      cudaMemcpyKind kind, cudaStream_t stream) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = is_default_stream(stream) ? copy_to_symbol(symbol, src, count, offset, kind)
                                       : cudaErrorInvalidResourceHandle;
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
    status = is_default_stream(stream) ? copy_from_symbol(dst, symbol, count, offset, kind)
                                       : cudaErrorInvalidResourceHandle;
  trace_call("cudaMemcpyFromSymbolAsync", status,
             "dst=%p, symbol=%p, count=%zu, offset=%zu, kind=%d, stream=%p", dst, symbol, count,
             offset, kind, static_cast<void *>(stream));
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
