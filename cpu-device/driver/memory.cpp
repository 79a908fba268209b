// Driver memory calls: allocations in the device's one region (shared with the runtime's),
// linear and pitched copies and sets as stream work, and pointer queries.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/copies.h"
#include "core/device_model.h"
#include "core/device_settings.h"
#include "core/findings.h"
#include "core/host_registration.h"
#include "core/streams.h"
#include "driver/contexts.h"
#include "driver/driver.h"
#include "driver/driver_abi.h"

using namespace driver;
using runtime::DefaultStream;

namespace {

void *pointer_of(CUdeviceptr address) { return reinterpret_cast<void *>(address); }

Result allocate(void **pointer, size_t bytes, exec::MemoryKind kind, unsigned flags) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && (pointer == nullptr || bytes == 0))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    *pointer = runtime::device_memory().allocate(bytes, kind, flags);
    if (*pointer == nullptr)
      result = CUDA_ERROR_OUT_OF_MEMORY;
  }
  return result;
}

// Frees the allocation that starts at `pointer`, if it is of kind `kind` (managed memory counts
// as device memory, as cuMemFree frees both).
Result release(void *pointer, exec::MemoryKind kind) {
  Result result = check_context();
  if (result != CUDA_SUCCESS || pointer == nullptr)
    return result;
  std::optional<exec::Allocation> found =
      runtime::device_memory().find(reinterpret_cast<uintptr_t>(pointer));
  const bool kind_matches =
      found && (found->kind == kind ||
                (kind == exec::MemoryKind::Device && found->kind == exec::MemoryKind::Managed));
  if (!kind_matches || found->base != reinterpret_cast<uintptr_t>(pointer))
    return CUDA_ERROR_INVALID_VALUE;
  // Freeing waits for the work queued before it, as on a GPU.
  if (runtime::Status status = runtime::synchronize_device(); status != runtime::cudaSuccess)
    return to_driver(status);
  runtime::forget_allocation(reinterpret_cast<uintptr_t>(pointer));
  runtime::device_memory().release(pointer);
  return CUDA_SUCCESS;
}

Result copy(void *destination, const void *source, size_t bytes, cudaMemcpyKind kind,
            CUstream stream_handle, DefaultStream form, bool wait) {
  Result result = check_context();
  if (result != CUDA_SUCCESS)
    return result;
  runtime::Stream *stream = runtime::resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return CUDA_ERROR_INVALID_HANDLE;
  const auto address = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
  return to_driver(runtime::submit_copy(stream, {address(destination), bytes, bytes},
                                        {address(source), bytes, bytes}, {bytes, 1, 1}, kind,
                                        wait));
}

// Sets `rows` rows, `pitch` bytes apart, of `count` elements of `element_bytes` bytes each to
// `value`.
Result set(CUdeviceptr destination, size_t pitch, uint32_t value, size_t element_bytes,
           size_t count, size_t rows, CUstream stream_handle, DefaultStream form, bool wait) {
  Result result = check_context();
  if (result != CUDA_SUCCESS)
    return result;
  runtime::Stream *stream = runtime::resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return CUDA_ERROR_INVALID_HANDLE;
  if (destination % element_bytes != 0 || count > SIZE_MAX / element_bytes)
    return CUDA_ERROR_INVALID_VALUE;
  const size_t width = count * element_bytes;
  if (rows > 1 && (width > pitch || pitch % element_bytes != 0))
    return CUDA_ERROR_INVALID_VALUE;
  if (count == 0 || rows == 0)
    return CUDA_SUCCESS;
  bool same_bytes = true;
  for (size_t b = 1; b < element_bytes; ++b)
    same_bytes = same_bytes && ((value >> (8 * b)) & 0xff) == (value & 0xff);
  if (same_bytes)
    return to_driver(runtime::submit_set(stream, {destination, pitch, pitch * rows},
                                         static_cast<int>(value & 0xff), {width, rows, 1}, wait));
  // A pattern of 16 or 32 bits: the bytes of one element, repeated.
  const unsigned __int128 span = (unsigned __int128)(rows - 1) * pitch + width;
  if (span > UINT64_MAX || !runtime::device_memory().contains(destination, uint64_t(span)))
    return CUDA_ERROR_INVALID_VALUE;
  auto task = [=] {
    if (runtime::sticky_error() != runtime::cudaSuccess)
      return;
    if (!runtime::device_memory().contains(destination, uint64_t(span))) {
      runtime::report("a memory set touches memory that was freed before it ran");
      runtime::make_sticky(runtime::cudaErrorIllegalAddress);
      return;
    }
    for (size_t row = 0; row < rows; ++row) {
      auto *out = reinterpret_cast<unsigned char *>(destination + row * pitch);
      for (size_t i = 0; i < count; ++i)
        std::memcpy(out + i * element_bytes, &value, element_bytes);
    }
  };
  return to_driver(runtime::enqueue(stream, task, wait, "set"));
}

// CUDA_MEMCPY2D's side: where its first byte is, and what memory it names (CUmemorytype).
Result side_of(unsigned memory_type, const void *host, CUdeviceptr device, const void *array,
               size_t x, size_t y, size_t pitch, uint64_t *address, bool *on_device,
               bool *unified) {
  uint64_t base = 0;
  switch (memory_type) {
  case kMemoryTypeHost:
    base = reinterpret_cast<uintptr_t>(host);
    *on_device = false;
    break;
  case kMemoryTypeDevice:
    base = device;
    *on_device = true;
    break;
  case kMemoryTypeArray:
    (void)array;
    runtime::count_finding(runtime::Finding::Unsupported);
    runtime::report("cuMemcpy2D: CUDA arrays are not supported");
    return CUDA_ERROR_NOT_SUPPORTED;
  case kMemoryTypeUnified:
    base = device;
    *unified = true;
    break;
  default:
    return CUDA_ERROR_INVALID_VALUE;
  }
  const unsigned __int128 start = (unsigned __int128)y * pitch + x + base;
  if (start > UINT64_MAX)
    return CUDA_ERROR_INVALID_VALUE;
  *address = static_cast<uint64_t>(start);
  return CUDA_SUCCESS;
}

Result copy_2d(const Memcpy2D *copy, CUstream stream_handle, DefaultStream form, bool wait) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && copy == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result != CUDA_SUCCESS)
    return result;
  runtime::Stream *stream = runtime::resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return CUDA_ERROR_INVALID_HANDLE;
  uint64_t source = 0, destination = 0;
  bool source_on_device = false, destination_on_device = false, unified = false;
  if (Result side = side_of(copy->srcMemoryType, copy->srcHost, copy->srcDevice, copy->srcArray,
                            copy->srcXInBytes, copy->srcY, copy->srcPitch, &source,
                            &source_on_device, &unified);
      side != CUDA_SUCCESS)
    return side;
  if (Result side = side_of(copy->dstMemoryType, copy->dstHost, copy->dstDevice, copy->dstArray,
                            copy->dstXInBytes, copy->dstY, copy->dstPitch, &destination,
                            &destination_on_device, &unified);
      side != CUDA_SUCCESS)
    return side;
  if (copy->Height > 1 &&
      (copy->WidthInBytes > copy->srcPitch || copy->WidthInBytes > copy->dstPitch))
    return CUDA_ERROR_INVALID_VALUE;
  // A unified side says where it is by its address, as cudaMemcpyDefault does for both.
  const cudaMemcpyKind kind = unified ? runtime::cudaMemcpyDefault
                              : source_on_device
                                  ? (destination_on_device ? runtime::cudaMemcpyDeviceToDevice
                                                           : runtime::cudaMemcpyDeviceToHost)
                                  : (destination_on_device ? runtime::cudaMemcpyHostToDevice
                                                           : runtime::cudaMemcpyHostToHost);
  return to_driver(
      runtime::submit_copy(stream, {destination, copy->dstPitch, copy->dstPitch * copy->Height},
                           {source, copy->srcPitch, copy->srcPitch * copy->Height},
                           {copy->WidthInBytes, copy->Height, 1}, kind, wait));
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr *dptr, size_t bytesize) {
  void *pointer = nullptr;
  Result result = allocate(dptr ? &pointer : nullptr, bytesize, exec::MemoryKind::Device, 0);
  if (result == CUDA_SUCCESS)
    *dptr = reinterpret_cast<CUdeviceptr>(pointer);
  trace("cuMemAlloc_v2", result, "bytesize=%zu -> %p", bytesize, pointer);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuMemFree_v2(CUdeviceptr dptr) {
  Result result = release(pointer_of(dptr), exec::MemoryKind::Device);
  trace("cuMemFree_v2", result, "dptr=%#llx", dptr);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuMemAllocHost_v2(void **pp, size_t bytesize) {
  Result result = allocate(pp, bytesize, exec::MemoryKind::Host, 0);
  trace("cuMemAllocHost_v2", result, "bytesize=%zu", bytesize);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuMemFreeHost(void *p) {
  Result result = p == nullptr ? CUDA_ERROR_INVALID_VALUE : release(p, exec::MemoryKind::Host);
  trace("cuMemFreeHost", result, "p=%p", p);
  return result;
}

// CU_MEMHOSTALLOC_PORTABLE, _DEVICEMAP and _WRITECOMBINED, kept to be read back: the memory is
// the host's and the device's alike.
CPU_DEVICE_EXPORT CUresult cuMemHostAlloc(void **pp, size_t bytesize, unsigned int Flags) {
  constexpr unsigned kHostAllocFlags = runtime::cudaHostAllocPortable |
                                       runtime::cudaHostAllocMapped |
                                       runtime::cudaHostAllocWriteCombined;
  Result result = (Flags & ~kHostAllocFlags) != 0
                      ? CUDA_ERROR_INVALID_VALUE
                      : allocate(pp, bytesize, exec::MemoryKind::Host, Flags);
  trace("cuMemHostAlloc", result, "bytesize=%zu, Flags=%#x", bytesize, Flags);
  return result;
}

namespace {
// The allocation of page-locked host memory that holds `p`.
std::optional<exec::Allocation> host_allocation(const void *p) {
  std::optional<exec::Allocation> found =
      runtime::device_memory().find(reinterpret_cast<uintptr_t>(p));
  if (found && found->kind != exec::MemoryKind::Host && found->kind != exec::MemoryKind::Registered)
    return std::nullopt;
  return found;
}
} // namespace

// Host and device share one address space: the device pointer is the host pointer.
CPU_DEVICE_EXPORT CUresult cuMemHostGetDevicePointer_v2(CUdeviceptr *pdptr, void *p,
                                                        unsigned int Flags) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && (pdptr == nullptr || Flags != 0))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS && !host_allocation(p))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *pdptr = reinterpret_cast<CUdeviceptr>(p);
  trace("cuMemHostGetDevicePointer_v2", result, "p=%p, Flags=%#x", p, Flags);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuMemHostGetFlags(unsigned int *pFlags, void *p) {
  Result result = check_context();
  std::optional<exec::Allocation> found;
  if (result == CUDA_SUCCESS && (pFlags == nullptr || !(found = host_allocation(p))))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *pFlags = found->flags;
  trace("cuMemHostGetFlags", result, "p=%p", p);
  return result;
}

// CU_MEMHOSTREGISTER_PORTABLE and _DEVICEMAP: the range joins the access check, and its device
// pointer is its host pointer; _IOMEMORY and _READ_ONLY are refused (CUDA_ERROR_NOT_SUPPORTED).
CPU_DEVICE_EXPORT CUresult cuMemHostRegister_v2(void *p, size_t bytesize, unsigned int Flags) {
  Result result = check_context();
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::register_host_range(p, bytesize, Flags));
  trace("cuMemHostRegister_v2", result, "p=%p, bytesize=%zu, Flags=%#x", p, bytesize, Flags);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuMemHostRegister(void *p, size_t bytesize, unsigned int Flags) {
  return cuMemHostRegister_v2(p, bytesize, Flags);
}

CPU_DEVICE_EXPORT CUresult cuMemHostUnregister(void *p) {
  Result result = check_context();
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::unregister_host_range(p));
  trace("cuMemHostUnregister", result, "p=%p", p);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuMemGetAddressRange_v2(CUdeviceptr *pbase, size_t *psize,
                                                   CUdeviceptr dptr) {
  Result result = check_context();
  std::optional<exec::Allocation> found;
  if (result == CUDA_SUCCESS && !(found = runtime::device_memory().find(dptr)))
    result = CUDA_ERROR_NOT_FOUND;
  if (result == CUDA_SUCCESS && pbase != nullptr)
    *pbase = found->base;
  if (result == CUDA_SUCCESS && psize != nullptr)
    *psize = found->bytes;
  trace("cuMemGetAddressRange_v2", result, "dptr=%#llx", dptr);
  return result;
}

// CU_MEM_ATTACH_GLOBAL or CU_MEM_ATTACH_HOST, as cudaMallocManaged takes them.
CPU_DEVICE_EXPORT CUresult cuMemAllocManaged(CUdeviceptr *dptr, size_t bytesize,
                                             unsigned int flags) {
  void *pointer = nullptr;
  Result result =
      flags == runtime::cudaMemAttachGlobal || flags == runtime::cudaMemAttachHost
          ? allocate(dptr ? &pointer : nullptr, bytesize, exec::MemoryKind::Managed, flags)
          : CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    *dptr = reinterpret_cast<CUdeviceptr>(pointer);
  trace("cuMemAllocManaged", result, "bytesize=%zu, flags=%#x -> %p", bytesize, flags, pointer);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuMemGetInfo_v2(size_t *free, size_t *total) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && (free == nullptr || total == nullptr))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS) {
    const exec::DeviceMemory &memory = runtime::device_memory();
    *total = memory.capacity_bytes();
    // What is left of the device, but no more than the machine can still give.
    *free =
        std::min(memory.capacity_bytes() - memory.used_bytes(), runtime::system_available_bytes());
  }
  trace("cuMemGetInfo_v2", result, "%s", "");
  return result;
}

// Copies and sets, each in its legacy-stream form and the per-thread form (_ptds, _ptsz) that
// programs built with --default-stream per-thread call.
#define DRIVER_COPY(name, suffix, form, destination_type, source_type, kind, async)                \
  CPU_DEVICE_EXPORT CUresult name##suffix(destination_type dst, source_type src,                   \
                                          size_t ByteCount DRIVER_STREAM_PARAMETER_##async) {      \
    Result result = copy(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(src),       \
                         ByteCount, kind, DRIVER_STREAM_ARGUMENT_##async, form, !async);           \
    trace(#name #suffix, result, "dst=%#llx, src=%#llx, ByteCount=%zu", (unsigned long long)(dst), \
          (unsigned long long)(src), ByteCount);                                                   \
    return result;                                                                                 \
  }
#define DRIVER_STREAM_PARAMETER_0
#define DRIVER_STREAM_PARAMETER_1 , CUstream hStream
#define DRIVER_STREAM_ARGUMENT_0 nullptr
#define DRIVER_STREAM_ARGUMENT_1 hStream
#define DRIVER_COPIES(name, destination_type, source_type, kind, async, per_thread_suffix)         \
  DRIVER_COPY(name, , DefaultStream::Legacy, destination_type, source_type, kind, async)           \
  DRIVER_COPY(name, per_thread_suffix, DefaultStream::PerThread, destination_type, source_type,    \
              kind, async)

DRIVER_COPIES(cuMemcpyHtoD_v2, CUdeviceptr, const void *, runtime::cudaMemcpyHostToDevice, 0, _ptds)
DRIVER_COPIES(cuMemcpyDtoH_v2, void *, CUdeviceptr, runtime::cudaMemcpyDeviceToHost, 0, _ptds)
DRIVER_COPIES(cuMemcpyDtoD_v2, CUdeviceptr, CUdeviceptr, runtime::cudaMemcpyDeviceToDevice, 0,
              _ptds)
DRIVER_COPIES(cuMemcpy, CUdeviceptr, CUdeviceptr, runtime::cudaMemcpyDefault, 0, _ptds)
DRIVER_COPIES(cuMemcpyHtoDAsync_v2, CUdeviceptr, const void *, runtime::cudaMemcpyHostToDevice, 1,
              _ptsz)
DRIVER_COPIES(cuMemcpyDtoHAsync_v2, void *, CUdeviceptr, runtime::cudaMemcpyDeviceToHost, 1, _ptsz)
DRIVER_COPIES(cuMemcpyDtoDAsync_v2, CUdeviceptr, CUdeviceptr, runtime::cudaMemcpyDeviceToDevice, 1,
              _ptsz)
DRIVER_COPIES(cuMemcpyAsync, CUdeviceptr, CUdeviceptr, runtime::cudaMemcpyDefault, 1, _ptsz)

#define DRIVER_SET(name, suffix, form, value_type, async)                                          \
  CPU_DEVICE_EXPORT CUresult name##suffix(CUdeviceptr dstDevice, value_type value,                 \
                                          size_t N DRIVER_STREAM_PARAMETER_##async) {              \
    Result result = set(dstDevice, N * sizeof(value_type), value, sizeof(value_type), N, 1,        \
                        DRIVER_STREAM_ARGUMENT_##async, form, !async);                             \
    trace(#name #suffix, result, "dstDevice=%#llx, value=%#x, N=%zu", dstDevice, unsigned(value),  \
          N);                                                                                      \
    return result;                                                                                 \
  }
#define DRIVER_SETS(name, value_type, async, per_thread_suffix)                                    \
  DRIVER_SET(name, , DefaultStream::Legacy, value_type, async)                                     \
  DRIVER_SET(name, per_thread_suffix, DefaultStream::PerThread, value_type, async)

DRIVER_SETS(cuMemsetD8_v2, unsigned char, 0, _ptds)
DRIVER_SETS(cuMemsetD16_v2, unsigned short, 0, _ptds)
DRIVER_SETS(cuMemsetD32_v2, unsigned int, 0, _ptds)
DRIVER_SETS(cuMemsetD8Async, unsigned char, 1, _ptsz)
DRIVER_SETS(cuMemsetD16Async, unsigned short, 1, _ptsz)
DRIVER_SETS(cuMemsetD32Async, unsigned int, 1, _ptsz)

CPU_DEVICE_EXPORT CUresult cuPointerGetAttribute(void *data, int attribute, CUdeviceptr ptr) {
  Result result = initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
  if (result == CUDA_SUCCESS && data == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  std::optional<exec::Allocation> found;
  if (result == CUDA_SUCCESS && !(found = runtime::device_memory().find(ptr)))
    result = CUDA_ERROR_INVALID_VALUE; // memory the device does not know
  if (result == CUDA_SUCCESS) {
    const bool on_host =
        found->kind != exec::MemoryKind::Device && found->kind != exec::MemoryKind::Imported;
    const bool managed = found->kind == exec::MemoryKind::Managed;
    switch (attribute) {
    case kPointerContext:
      *static_cast<CUcontext *>(data) = to_handle(&primary_context());
      break;
    case kPointerMemoryType:
      // Managed memory reports as device memory, as on a GPU.
      *static_cast<unsigned *>(data) = on_host && !managed ? kMemoryTypeHost : kMemoryTypeDevice;
      break;
    case kPointerDevicePointer:
      *static_cast<CUdeviceptr *>(data) = ptr;
      break;
    case kPointerHostPointer:
      if (on_host)
        *static_cast<void **>(data) = pointer_of(ptr);
      else
        result = CUDA_ERROR_INVALID_VALUE;
      break;
    case kPointerIsManaged:
      *static_cast<unsigned *>(data) = managed;
      break;
    case kPointerDeviceOrdinal:
      *static_cast<int *>(data) = 0;
      break;
    case kPointerRangeStart:
      *static_cast<CUdeviceptr *>(data) = found->base;
      break;
    case kPointerRangeSize:
      *static_cast<size_t *>(data) = found->bytes;
      break;
    case kPointerMapped:
      *static_cast<unsigned *>(data) = 1;
      break;
    default:
      result = CUDA_ERROR_INVALID_VALUE;
      break;
    }
  }
  trace("cuPointerGetAttribute", result, "attribute=%d, ptr=%#llx", attribute, ptr);
  return result;
}

// Several attributes at once; an attribute that does not apply leaves its slot alone.
CPU_DEVICE_EXPORT CUresult cuPointerGetAttributes(unsigned int numAttributes, int *attributes,
                                                  void **data, CUdeviceptr ptr) {
  Result result = initialized() ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
  if (result == CUDA_SUCCESS && numAttributes > 0 && (attributes == nullptr || data == nullptr))
    result = CUDA_ERROR_INVALID_VALUE;
  for (unsigned k = 0; result == CUDA_SUCCESS && k < numAttributes; ++k) {
    if (data[k] == nullptr)
      continue;
    CUresult one = cuPointerGetAttribute(data[k], attributes[k], ptr);
    // Memory the device does not know: a memory type of 0, and no other answer.
    if (one != CUDA_SUCCESS && attributes[k] == kPointerMemoryType &&
        !runtime::device_memory().find(ptr))
      *static_cast<unsigned *>(data[k]) = 0;
  }
  trace("cuPointerGetAttributes", result, "numAttributes=%u, ptr=%#llx", numAttributes, ptr);
  return result;
}

// Pitched allocations: rows at multiples of the device's pitch alignment. The element size (4,
// 8 or 16 bytes) a GPU takes into account changes nothing here.
CPU_DEVICE_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr *dptr, size_t *pPitch,
                                              size_t WidthInBytes, size_t Height,
                                              unsigned int ElementSizeBytes) {
  Result result = check_context();
  if (result == CUDA_SUCCESS &&
      (dptr == nullptr || pPitch == nullptr || WidthInBytes == 0 || Height == 0 ||
       (ElementSizeBytes != 4 && ElementSizeBytes != 8 && ElementSizeBytes != 16)))
    result = CUDA_ERROR_INVALID_VALUE;
  const size_t pitch = (WidthInBytes + runtime::kPitchAlignment - 1) / runtime::kPitchAlignment *
                       runtime::kPitchAlignment;
  const unsigned __int128 bytes = (unsigned __int128)pitch * Height;
  void *pointer = nullptr;
  if (result == CUDA_SUCCESS && (pitch < WidthInBytes || bytes > SIZE_MAX))
    result = CUDA_ERROR_OUT_OF_MEMORY;
  if (result == CUDA_SUCCESS)
    result = allocate(&pointer, size_t(bytes), exec::MemoryKind::Device, 0);
  if (result == CUDA_SUCCESS) {
    *dptr = reinterpret_cast<CUdeviceptr>(pointer);
    *pPitch = pitch;
  }
  trace("cuMemAllocPitch_v2", result, "WidthInBytes=%zu, Height=%zu, ElementSizeBytes=%u",
        WidthInBytes, Height, ElementSizeBytes);
  return result;
}

#define DRIVER_COPY_2D(name, form)                                                                 \
  CPU_DEVICE_EXPORT CUresult name(const Memcpy2D *pCopy) {                                         \
    Result result = copy_2d(pCopy, nullptr, form, true);                                           \
    trace(#name, result, "%s", "");                                                                \
    return result;                                                                                 \
  }
DRIVER_COPY_2D(cuMemcpy2D_v2, DefaultStream::Legacy)
DRIVER_COPY_2D(cuMemcpy2D_v2_ptds, DefaultStream::PerThread)
DRIVER_COPY_2D(cuMemcpy2DUnaligned_v2, DefaultStream::Legacy)
DRIVER_COPY_2D(cuMemcpy2DUnaligned_v2_ptds, DefaultStream::PerThread)

#define DRIVER_COPY_2D_ASYNC(name, form)                                                           \
  CPU_DEVICE_EXPORT CUresult name(const Memcpy2D *pCopy, CUstream hStream) {                       \
    Result result = copy_2d(pCopy, hStream, form, false);                                          \
    trace(#name, result, "hStream=%p", static_cast<void *>(hStream));                              \
    return result;                                                                                 \
  }
DRIVER_COPY_2D_ASYNC(cuMemcpy2DAsync_v2, DefaultStream::Legacy)
DRIVER_COPY_2D_ASYNC(cuMemcpy2DAsync_v2_ptsz, DefaultStream::PerThread)

#define DRIVER_SET_2D(name, suffix, form, value_type, async)                                       \
  CPU_DEVICE_EXPORT CUresult name##suffix(CUdeviceptr dstDevice, size_t dstPitch,                  \
                                          value_type value, size_t Width,                          \
                                          size_t Height DRIVER_STREAM_PARAMETER_##async) {         \
    Result result = set(dstDevice, dstPitch, value, sizeof(value_type), Width, Height,             \
                        DRIVER_STREAM_ARGUMENT_##async, form, !async);                             \
    trace(#name #suffix, result,                                                                   \
          "dstDevice=%#llx, dstPitch=%zu, value=%#x, Width=%zu, Height=%zu", dstDevice, dstPitch,  \
          unsigned(value), Width, Height);                                                         \
    return result;                                                                                 \
  }
#define DRIVER_SETS_2D(name, value_type, async, per_thread_suffix)                                 \
  DRIVER_SET_2D(name, , DefaultStream::Legacy, value_type, async)                                  \
  DRIVER_SET_2D(name, per_thread_suffix, DefaultStream::PerThread, value_type, async)

DRIVER_SETS_2D(cuMemsetD2D8_v2, unsigned char, 0, _ptds)
DRIVER_SETS_2D(cuMemsetD2D16_v2, unsigned short, 0, _ptds)
DRIVER_SETS_2D(cuMemsetD2D32_v2, unsigned int, 0, _ptds)
DRIVER_SETS_2D(cuMemsetD2D8Async, unsigned char, 1, _ptsz)
DRIVER_SETS_2D(cuMemsetD2D16Async, unsigned short, 1, _ptsz)
DRIVER_SETS_2D(cuMemsetD2D32Async, unsigned int, 1, _ptsz)
