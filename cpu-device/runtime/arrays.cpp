// Exported CUDA array calls: allocation, release and queries of arrays and mipmapped arrays,
// and the copies to, from and between arrays, synchronous and on streams. The copies are
// pitched copies over the array's memory, so they check and order exactly as the linear ones
// do.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/context.h"
#include "core/device_model.h"
#include "runtime/arrays.h"
#include "core/copies.h"

using namespace runtime;

namespace {

// Allocation flags (driver_types.h).
constexpr unsigned kArrayLayered = 0x01, kArraySurfaceLoadStore = 0x02, kArrayCubemap = 0x04,
                   kArrayTextureGather = 0x08, kArraySparse = 0x40, kArrayDeferredMapping = 0x80;
// cudaChannelFormatKind values an array may hold.
constexpr int kChannelSigned = 0, kChannelUnsigned = 1, kChannelFloat = 2, kChannelNone = 3;

std::mutex arrays_mutex;
std::unordered_map<const void *, std::unique_ptr<ArrayRecord>> arrays; // by handle

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// The bytes of one texel: one, two or four channels from x on, of equal width (8, 16 or 32
// bits; 16 or 32 for floats).
Status texel_bytes(const ChannelFormatDesc &desc, size_t *bytes) {
  const int widths[4] = {desc.x, desc.y, desc.z, desc.w};
  int channels = 0;
  while (channels < 4 && widths[channels] != 0)
    ++channels;
  for (int rest = channels; rest < 4; ++rest)
    if (widths[rest] != 0)
      return cudaErrorInvalidChannelDescriptor; // a gap between channels
  if (channels == 0 || channels == 3)
    return cudaErrorInvalidChannelDescriptor;
  for (int c = 1; c < channels; ++c)
    if (widths[c] != widths[0])
      return cudaErrorInvalidChannelDescriptor;
  const int bits = widths[0];
  if (desc.f == kChannelFloat ? bits != 16 && bits != 32 : bits != 8 && bits != 16 && bits != 32)
    return cudaErrorInvalidChannelDescriptor;
  if (desc.f != kChannelSigned && desc.f != kChannelUnsigned && desc.f != kChannelFloat)
    return desc.f == kChannelNone || desc.f < 0 ? cudaErrorInvalidChannelDescriptor
                                                : cudaErrorNotSupported;
  *bytes = size_t(channels) * size_t(bits / 8);
  return cudaSuccess;
}

// The shapes an array may have: 1D (w), 2D (w, h), 3D (w, h, d); layered 1D (w, 0, layers) and
// 2D (w, h, layers); a cubemap (w, w, 6) and layered cubemaps (w, w, 6n).
bool is_valid_shape(cudaExtent e, unsigned flags) {
  if (e.width == 0)
    return false;
  if (flags & kArrayCubemap)
    return e.width == e.height && e.depth != 0 &&
           ((flags & kArrayLayered) ? e.depth % 6 == 0 : e.depth == 6);
  if (flags & kArrayLayered)
    return e.depth != 0;
  if ((flags & kArrayTextureGather) && (e.height == 0 || e.depth != 0))
    return false; // gathers read 2D arrays only
  return e.height != 0 || e.depth == 0;
}

// The device's limits for an array of that shape (device_model.h).
bool is_within_limits(cudaExtent e, unsigned flags) {
  const size_t w = e.width, h = e.height, d = e.depth;
  if (flags & kArrayCubemap)
    return w <= size_t(kMaxCubemapWidth) && d <= size_t(kMaxCubemapLayers);
  if (flags & kArrayLayered)
    return w <= size_t(kMaxLayeredWidth) && h <= size_t(kMaxLayeredWidth) &&
           d <= size_t(kMaxLayers);
  if (flags & kArrayTextureGather)
    return w <= size_t(kMaxTextureGather) && h <= size_t(kMaxTextureGather);
  if (d != 0)
    return w <= size_t(kMaxTexture3D) && h <= size_t(kMaxTexture3D) && d <= size_t(kMaxTexture3D);
  if (h != 0)
    return w <= size_t(kMaxTexture2DWidth) && h <= size_t(kMaxTexture2DHeight);
  return w <= size_t((flags & kArraySurfaceLoadStore) ? kMaxSurface1D : kMaxTexture1D);
}

// The checks of an array's flags, shape and limits.
Status check_array(const ChannelFormatDesc *desc, cudaExtent extent, unsigned flags,
                   unsigned allowed_flags) {
  if (desc == nullptr)
    return cudaErrorInvalidValue;
  if (flags & (kArraySparse | kArrayDeferredMapping)) {
    report("CUDA arrays with sparse or deferred mapping are not supported");
    return cudaErrorNotSupported;
  }
  if ((flags & ~allowed_flags) != 0 || !is_valid_shape(extent, flags) ||
      !is_within_limits(extent, flags))
    return cudaErrorInvalidValue;
  return cudaSuccess;
}

Status allocate_array(cudaArray_t *handle, const ChannelFormatDesc *desc, cudaExtent extent,
                      unsigned flags, unsigned allowed_flags, bool mip_level = false) {
  if (handle == nullptr)
    return cudaErrorInvalidValue;
  if (Status status = check_array(desc, extent, flags, allowed_flags); status != cudaSuccess)
    return status;
  auto record = std::make_unique<ArrayRecord>();
  record->mip_level = mip_level;
  if (Status status = texel_bytes(*desc, &record->element_bytes); status != cudaSuccess)
    return status;
  record->desc = *desc;
  record->extent = extent;
  record->flags = flags;
  record->width = extent.width;
  record->height = extent.height == 0 ? 1 : extent.height;
  record->depth = extent.depth == 0 ? 1 : extent.depth;
  const unsigned __int128 pitch = (unsigned __int128)record->width * record->element_bytes;
  const unsigned __int128 slice = pitch * record->height;
  const unsigned __int128 bytes = slice * record->depth;
  if (bytes > SIZE_MAX)
    return cudaErrorMemoryAllocation;
  void *memory = device_memory().allocate(size_t(bytes), exec::MemoryKind::Array, flags);
  if (memory == nullptr)
    return cudaErrorMemoryAllocation;
  record->address = address_of(memory);
  record->pitch = size_t(pitch);
  record->slice_pitch = size_t(slice);
  *handle = reinterpret_cast<cudaArray_t>(record.get());
  std::lock_guard lock(arrays_mutex);
  arrays.emplace(record.get(), std::move(record));
  return cudaSuccess;
}

Status free_array(cudaArray_t handle) {
  if (handle == nullptr)
    return cudaSuccess; // as the runtime does
  std::optional<ArrayRecord> array = find_array(handle);
  if (!array)
    return cudaErrorInvalidResourceHandle;
  if (array->mip_level)
    return cudaErrorInvalidValue; // cudaFreeMipmappedArray frees it
  // As cudaFree does, wait until no queued work still uses the array; a host callback may not.
  // The table is not held meanwhile: queued work may look arrays up.
  if (synchronize_device() == cudaErrorNotPermitted)
    return cudaErrorNotPermitted;
  std::unique_ptr<ArrayRecord> record;
  {
    std::lock_guard lock(arrays_mutex);
    auto found = arrays.find(handle);
    if (found == arrays.end())
      return cudaErrorInvalidResourceHandle; // freed by another thread meanwhile
    record = std::move(found->second);
    arrays.erase(found);
  }
  device_memory().release(reinterpret_cast<void *>(record->address));
  return cudaSuccess;
}

// The live mipmapped arrays by handle: each level's array, level 0 first.
std::mutex mipmapped_mutex;
std::unordered_map<const void *, std::unique_ptr<std::vector<cudaArray_t>>> mipmapped;

// Removes an array from the table and releases its memory, queued work or not: for arrays no
// work has seen yet, and for the levels of a mipmapped array once the device is idle.
void discard_array(cudaArray_t handle) {
  std::unique_ptr<ArrayRecord> record;
  {
    std::lock_guard lock(arrays_mutex);
    auto found = arrays.find(handle);
    if (found == arrays.end())
      return;
    record = std::move(found->second);
    arrays.erase(found);
  }
  device_memory().release(reinterpret_cast<void *>(record->address));
}

// A mipmapped array: `levels` arrays (clamped to 1 up to one for each halving of the widest
// dimension, the layers of a layered or cubemap array aside), each half the size of the one
// before in every dimension but the layers, and at least 1.
Status allocate_mipmapped(cudaMipmappedArray_t *handle, const ChannelFormatDesc *desc,
                          cudaExtent extent, unsigned levels, unsigned flags) {
  constexpr unsigned kAllowed =
      kArrayLayered | kArraySurfaceLoadStore | kArrayCubemap | kArrayTextureGather;
  if (handle == nullptr)
    return cudaErrorInvalidValue;
  if (Status status = check_array(desc, extent, flags, kAllowed); status != cudaSuccess)
    return status;
  const bool layered = (flags & (kArrayLayered | kArrayCubemap)) != 0;
  if (!layered && extent.depth == 0 &&
      (extent.width > size_t(kMaxMipmappedWidth) || extent.height > size_t(kMaxMipmappedWidth)))
    return cudaErrorInvalidValue;
  size_t widest = std::max(extent.width, extent.height);
  if (!layered)
    widest = std::max(widest, extent.depth);
  const unsigned most = unsigned(std::bit_width(widest)); // 1 + floor(log2(widest))
  levels = std::clamp(levels, 1u, most);
  auto list = std::make_unique<std::vector<cudaArray_t>>();
  for (unsigned l = 0; l < levels; ++l) {
    auto halve = [&](size_t n) { return n == 0 ? 0 : std::max<size_t>(n >> l, 1); };
    const cudaExtent level{halve(extent.width), halve(extent.height),
                           layered ? extent.depth : halve(extent.depth)};
    cudaArray_t array = nullptr;
    if (Status status = allocate_array(&array, desc, level, flags, kAllowed, true);
        status != cudaSuccess) {
      for (cudaArray_t done : *list)
        discard_array(done);
      return status;
    }
    list->push_back(array);
  }
  *handle = reinterpret_cast<cudaMipmappedArray_t>(list.get());
  std::lock_guard lock(mipmapped_mutex);
  mipmapped.emplace(list.get(), std::move(list));
  return cudaSuccess;
}

Status free_mipmapped(cudaMipmappedArray_t handle) {
  if (handle == nullptr)
    return cudaSuccess; // as cudaFreeArray does
  {
    std::lock_guard lock(mipmapped_mutex);
    if (mipmapped.find(handle) == mipmapped.end())
      return cudaErrorInvalidResourceHandle;
  }
  // As cudaFreeArray does, wait until no queued work still uses the levels.
  if (synchronize_device() == cudaErrorNotPermitted)
    return cudaErrorNotPermitted;
  std::unique_ptr<std::vector<cudaArray_t>> levels;
  {
    std::lock_guard lock(mipmapped_mutex);
    auto found = mipmapped.find(handle);
    if (found == mipmapped.end())
      return cudaErrorInvalidResourceHandle; // freed by another thread meanwhile
    levels = std::move(found->second);
    mipmapped.erase(found);
  }
  for (cudaArray_t level : *levels)
    discard_array(level);
  return cudaSuccess;
}

Status mipmapped_level(cudaArray_t *level_array, cudaMipmappedArray_const_t handle,
                       unsigned level) {
  if (level_array == nullptr)
    return cudaErrorInvalidValue;
  std::lock_guard lock(mipmapped_mutex);
  auto found = mipmapped.find(handle);
  if (handle == nullptr || found == mipmapped.end())
    return cudaErrorInvalidResourceHandle;
  if (level >= found->second->size())
    return cudaErrorInvalidValue;
  *level_array = (*found->second)[level];
  return cudaSuccess;
}

// The first byte of texel (x, y, z) of an array, and its rows, for a copy of `shape` bytes
// wide: cudaErrorInvalidValue when the copy would leave the array.
Status array_side(const ArrayRecord &array, size_t x_bytes, size_t y, size_t z, CopyShape shape,
                  Rows *rows) {
  if (x_bytes > array.pitch || shape.width > array.pitch - x_bytes || y > array.height ||
      shape.rows > array.height - y || z > array.depth || shape.depth > array.depth - z)
    return cudaErrorInvalidValue;
  *rows = {array.address + z * array.slice_pitch + y * array.pitch + x_bytes, array.pitch,
           array.slice_pitch};
  return cudaSuccess;
}

Status start_copy(cudaStream_t stream_handle, DefaultStream form, Stream **stream) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  *stream = resolve_stream(stream_handle, form);
  return *stream == nullptr ? cudaErrorInvalidResourceHandle : cudaSuccess;
}

// A 2D copy between an array (at byte offset w, row h) and pitched memory.
Status copy_2d_array(bool to_array, cudaArray_const_t handle, size_t w, size_t h, void *memory,
                     size_t pitch, size_t width, size_t height, cudaMemcpyKind kind,
                     cudaStream_t stream_handle, DefaultStream form, bool wait) {
  Stream *stream = nullptr;
  if (Status status = start_copy(stream_handle, form, &stream); status != cudaSuccess)
    return status;
  std::optional<ArrayRecord> array = find_array(handle);
  if (!array)
    return cudaErrorInvalidResourceHandle;
  if (width > pitch && height > 1)
    return cudaErrorInvalidPitchValue;
  const CopyShape shape{width, height, 1};
  Rows side;
  if (Status status = array_side(*array, w, h, 0, shape, &side); status != cudaSuccess)
    return status;
  const Rows linear{address_of(memory), pitch, pitch * height};
  return to_array ? submit_copy(stream, side, linear, shape, kind, wait)
                  : submit_copy(stream, linear, side, shape, kind, wait);
}

// The deprecated 1D copies: `count` bytes from byte offset w of row h, on through the rows.
Status copy_linear_array(bool to_array, cudaArray_const_t handle, size_t w, size_t h,
                         void *memory, size_t count, cudaMemcpyKind kind,
                         cudaStream_t stream_handle, DefaultStream form, bool wait) {
  Stream *stream = nullptr;
  if (Status status = start_copy(stream_handle, form, &stream); status != cudaSuccess)
    return status;
  std::optional<ArrayRecord> array = find_array(handle);
  if (!array)
    return cudaErrorInvalidResourceHandle;
  const size_t total = array->slice_pitch * array->depth;
  if (w >= array->pitch || h >= array->height * array->depth)
    return cudaErrorInvalidValue;
  const size_t offset = h * array->pitch + w;
  if (count > total - offset)
    return cudaErrorInvalidValue;
  const CopyShape shape{count, 1, 1};
  const Rows side{array->address + offset, count, count};
  const Rows linear{address_of(memory), count, count};
  return to_array ? submit_copy(stream, side, linear, shape, kind, wait)
                  : submit_copy(stream, linear, side, shape, kind, wait);
}

// A 2D copy between arrays, widths and offsets in bytes.
Status copy_array_to_array(cudaArray_t dst, size_t dst_w, size_t dst_h, cudaArray_const_t src,
                           size_t src_w, size_t src_h, size_t width, size_t height,
                           cudaMemcpyKind kind, DefaultStream form) {
  Stream *stream = nullptr;
  if (Status status = start_copy(nullptr, form, &stream); status != cudaSuccess)
    return status;
  std::optional<ArrayRecord> destination = find_array(dst), source = find_array(src);
  if (!destination || !source)
    return cudaErrorInvalidResourceHandle;
  const CopyShape shape{width, height, 1};
  Rows to, from;
  if (Status status = array_side(*destination, dst_w, dst_h, 0, shape, &to); status != cudaSuccess)
    return status;
  if (Status status = array_side(*source, src_w, src_h, 0, shape, &from); status != cudaSuccess)
    return status;
  return submit_copy(stream, to, from, shape, kind, true);
}

// One side of a 3D copy that involves an array: an array (position in texels) or pitched
// memory (position x in bytes).
Status side_3d(cudaArray_t handle, const cudaPitchedPtr &pointer, const cudaPos &position,
               CopyShape shape, size_t element_bytes, Rows *rows) {
  if (handle != nullptr) {
    std::optional<ArrayRecord> array = find_array(handle);
    if (!array)
      return cudaErrorInvalidResourceHandle;
    const unsigned __int128 x = (unsigned __int128)position.x * element_bytes;
    if (x > SIZE_MAX)
      return cudaErrorInvalidValue;
    return array_side(*array, size_t(x), position.y, position.z, shape, rows);
  }
  if (shape.width > pointer.pitch)
    return cudaErrorInvalidPitchValue;
  if ((shape.rows > 1 || shape.depth > 1) && position.y + shape.rows > pointer.ysize)
    return cudaErrorInvalidValue;
  const unsigned __int128 slice = (unsigned __int128)pointer.pitch * pointer.ysize;
  const unsigned __int128 start = address_of(pointer.ptr) + position.z * slice +
                                  (unsigned __int128)position.y * pointer.pitch + position.x;
  if (slice > UINT64_MAX || start > UINT64_MAX)
    return cudaErrorInvalidValue;
  *rows = {static_cast<uint64_t>(start), pointer.pitch, static_cast<size_t>(slice)};
  return cudaSuccess;
}

} // namespace

std::optional<ArrayRecord> runtime::find_array(cudaArray_const_t handle) {
  std::lock_guard lock(arrays_mutex);
  auto found = arrays.find(handle);
  if (found == arrays.end())
    return std::nullopt;
  return *found->second;
}

std::optional<std::vector<ArrayRecord>>
runtime::find_mipmapped_levels(cudaMipmappedArray_const_t handle) {
  std::vector<cudaArray_t> handles;
  {
    std::lock_guard lock(mipmapped_mutex);
    auto found = mipmapped.find(handle);
    if (found == mipmapped.end())
      return std::nullopt;
    handles = *found->second;
  }
  std::vector<ArrayRecord> levels;
  for (cudaArray_t level : handles) {
    std::optional<ArrayRecord> record = find_array(level);
    if (!record)
      return std::nullopt;
    levels.push_back(*record);
  }
  return levels;
}

void runtime::forget_arrays() {
  {
    std::lock_guard lock(mipmapped_mutex);
    mipmapped.clear();
  }
  std::lock_guard lock(arrays_mutex);
  arrays.clear();
}

// Called by cudaMemcpy3D and its forms when either side is an array: the extent is in texels
// of the array (both arrays, if both are, must have texels of one size).
Status runtime::copy_3d_with_arrays(const cudaMemcpy3DParms *p, Stream *stream, bool wait) {
  if ((p->srcArray != nullptr && p->srcPtr.ptr != nullptr) ||
      (p->dstArray != nullptr && p->dstPtr.ptr != nullptr))
    return cudaErrorInvalidValue; // each side is an array or memory, not both
  size_t element_bytes = 0;
  for (cudaArray_t handle : {p->srcArray, p->dstArray}) {
    if (handle == nullptr)
      continue;
    std::optional<ArrayRecord> array = find_array(handle);
    if (!array)
      return cudaErrorInvalidResourceHandle;
    if (element_bytes != 0 && element_bytes != array->element_bytes)
      return cudaErrorInvalidValue;
    element_bytes = array->element_bytes;
  }
  const unsigned __int128 width = (unsigned __int128)p->extent.width * element_bytes;
  if (width > SIZE_MAX)
    return cudaErrorInvalidValue;
  const CopyShape shape{size_t(width), p->extent.height, p->extent.depth};
  Rows source, destination;
  if (Status status = side_3d(p->srcArray, p->srcPtr, p->srcPos, shape, element_bytes, &source);
      status != cudaSuccess)
    return status;
  if (Status status =
          side_3d(p->dstArray, p->dstPtr, p->dstPos, shape, element_bytes, &destination);
      status != cudaSuccess)
    return status;
  return submit_copy(stream, destination, source, shape, p->kind, wait);
}

CPU_DEVICE_EXPORT cudaError_t cudaMallocArray(cudaArray_t *array, const ChannelFormatDesc *desc,
                                              size_t width, size_t height, unsigned int flags) {
  Status status = early_status(Call::cudaMallocArray, true);
  if (status == cudaSuccess)
    status = allocate_array(array, desc, cudaExtent{width, height, 0}, flags,
                            kArraySurfaceLoadStore | kArrayTextureGather);
  trace_call("cudaMallocArray", status, "width=%zu, height=%zu, flags=%#x", width, height, flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMalloc3DArray(cudaArray_t *array, const ChannelFormatDesc *desc,
                                                cudaExtent extent, unsigned int flags) {
  Status status = early_status(Call::cudaMalloc3DArray, true);
  if (status == cudaSuccess)
    status = allocate_array(array, desc, extent, flags,
                            kArrayLayered | kArraySurfaceLoadStore | kArrayCubemap |
                                kArrayTextureGather);
  trace_call("cudaMalloc3DArray", status, "extent=(%zu,%zu,%zu), flags=%#x", extent.width,
             extent.height, extent.depth, flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFreeArray(cudaArray_t array) {
  Status status = early_status(Call::cudaFreeArray, true);
  if (status == cudaSuccess)
    status = free_array(array);
  trace_call("cudaFreeArray", status, "array=%p", static_cast<void *>(array));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMallocMipmappedArray(cudaMipmappedArray_t *mipmappedArray,
                                                       const ChannelFormatDesc *desc,
                                                       cudaExtent extent, unsigned int numLevels,
                                                       unsigned int flags) {
  Status status = early_status(Call::cudaMallocMipmappedArray, true);
  if (status == cudaSuccess)
    status = allocate_mipmapped(mipmappedArray, desc, extent, numLevels, flags);
  trace_call("cudaMallocMipmappedArray", status, "extent=(%zu,%zu,%zu), numLevels=%u, flags=%#x",
             extent.width, extent.height, extent.depth, numLevels, flags);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFreeMipmappedArray(cudaMipmappedArray_t mipmappedArray) {
  Status status = early_status(Call::cudaFreeMipmappedArray, true);
  if (status == cudaSuccess)
    status = free_mipmapped(mipmappedArray);
  trace_call("cudaFreeMipmappedArray", status, "mipmappedArray=%p",
             static_cast<void *>(mipmappedArray));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetMipmappedArrayLevel(cudaArray_t *levelArray,
                                                         cudaMipmappedArray_const_t mipmappedArray,
                                                         unsigned int level) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = mipmapped_level(levelArray, mipmappedArray, level);
  trace_call("cudaGetMipmappedArrayLevel", status, "mipmappedArray=%p, level=%u",
             static_cast<const void *>(mipmappedArray), level);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaArrayGetInfo(ChannelFormatDesc *desc, cudaExtent *extent,
                                               unsigned int *flags, cudaArray_t array) {
  Status status = sticky_error();
  std::optional<ArrayRecord> found;
  if (status == cudaSuccess && !(found = find_array(array)))
    status = cudaErrorInvalidResourceHandle;
  if (status == cudaSuccess) {
    if (desc != nullptr)
      *desc = found->desc;
    if (extent != nullptr)
      *extent = found->extent;
    if (flags != nullptr)
      *flags = found->flags;
  }
  trace_call("cudaArrayGetInfo", status, "array=%p", static_cast<void *>(array));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetChannelDesc(ChannelFormatDesc *desc, cudaArray_const_t array) {
  Status status = sticky_error();
  std::optional<ArrayRecord> found;
  if (status == cudaSuccess && desc == nullptr)
    status = cudaErrorInvalidValue;
  else if (status == cudaSuccess && !(found = find_array(array)))
    status = cudaErrorInvalidResourceHandle;
  if (status == cudaSuccess)
    *desc = found->desc;
  trace_call("cudaGetChannelDesc", status, "array=%p", static_cast<const void *>(array));
  return record(status);
}

constexpr DefaultStream kLegacy = DefaultStream::Legacy, kPerThread = DefaultStream::PerThread;

#define TO_ARRAY_2D                                                                                \
  cudaArray_t dst, size_t wOffset, size_t hOffset, const void *src, size_t spitch, size_t width,   \
      size_t height, cudaMemcpyKind kind
#define TO_ARRAY_2D_CALL(STREAM, FORM, WAIT)                                                       \
  copy_2d_array(true, dst, wOffset, hOffset, const_cast<void *>(src), spitch, width, height, kind, \
                STREAM, FORM, WAIT)
#define TO_ARRAY_2D_TRACE(NAME)                                                                    \
  trace_call(NAME, status, "dst=%p, wOffset=%zu, hOffset=%zu, src=%p, spitch=%zu, width=%zu, "     \
                           "height=%zu",                                                           \
             static_cast<void *>(dst), wOffset, hOffset, src, spitch, width, height)

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DToArray(TO_ARRAY_2D) {
  Status status = TO_ARRAY_2D_CALL(nullptr, kLegacy, true);
  TO_ARRAY_2D_TRACE("cudaMemcpy2DToArray");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DToArray_ptds(TO_ARRAY_2D) {
  Status status = TO_ARRAY_2D_CALL(nullptr, kPerThread, true);
  TO_ARRAY_2D_TRACE("cudaMemcpy2DToArray_ptds");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DToArrayAsync(TO_ARRAY_2D, cudaStream_t stream) {
  Status status = TO_ARRAY_2D_CALL(stream, kLegacy, false);
  TO_ARRAY_2D_TRACE("cudaMemcpy2DToArrayAsync");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DToArrayAsync_ptsz(TO_ARRAY_2D, cudaStream_t stream) {
  Status status = TO_ARRAY_2D_CALL(stream, kPerThread, false);
  TO_ARRAY_2D_TRACE("cudaMemcpy2DToArrayAsync_ptsz");
  return record(status);
}

#define FROM_ARRAY_2D                                                                              \
  void *dst, size_t dpitch, cudaArray_const_t src, size_t wOffset, size_t hOffset, size_t width,   \
      size_t height, cudaMemcpyKind kind
#define FROM_ARRAY_2D_CALL(STREAM, FORM, WAIT)                                                     \
  copy_2d_array(false, src, wOffset, hOffset, dst, dpitch, width, height, kind, STREAM, FORM, WAIT)
#define FROM_ARRAY_2D_TRACE(NAME)                                                                  \
  trace_call(NAME, status, "dst=%p, dpitch=%zu, src=%p, wOffset=%zu, hOffset=%zu, width=%zu, "     \
                           "height=%zu",                                                           \
             dst, dpitch, static_cast<const void *>(src), wOffset, hOffset, width, height)

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DFromArray(FROM_ARRAY_2D) {
  Status status = FROM_ARRAY_2D_CALL(nullptr, kLegacy, true);
  FROM_ARRAY_2D_TRACE("cudaMemcpy2DFromArray");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DFromArray_ptds(FROM_ARRAY_2D) {
  Status status = FROM_ARRAY_2D_CALL(nullptr, kPerThread, true);
  FROM_ARRAY_2D_TRACE("cudaMemcpy2DFromArray_ptds");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DFromArrayAsync(FROM_ARRAY_2D, cudaStream_t stream) {
  Status status = FROM_ARRAY_2D_CALL(stream, kLegacy, false);
  FROM_ARRAY_2D_TRACE("cudaMemcpy2DFromArrayAsync");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DFromArrayAsync_ptsz(FROM_ARRAY_2D, cudaStream_t stream) {
  Status status = FROM_ARRAY_2D_CALL(stream, kPerThread, false);
  FROM_ARRAY_2D_TRACE("cudaMemcpy2DFromArrayAsync_ptsz");
  return record(status);
}

#define TO_ARRAY                                                                                   \
  cudaArray_t dst, size_t wOffset, size_t hOffset, const void *src, size_t count,                  \
      cudaMemcpyKind kind
#define TO_ARRAY_CALL(STREAM, FORM, WAIT)                                                          \
  copy_linear_array(true, dst, wOffset, hOffset, const_cast<void *>(src), count, kind, STREAM,     \
                    FORM, WAIT)
#define TO_ARRAY_TRACE(NAME)                                                                       \
  trace_call(NAME, status, "dst=%p, wOffset=%zu, hOffset=%zu, src=%p, count=%zu",                  \
             static_cast<void *>(dst), wOffset, hOffset, src, count)

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToArray(TO_ARRAY) {
  Status status = TO_ARRAY_CALL(nullptr, kLegacy, true);
  TO_ARRAY_TRACE("cudaMemcpyToArray");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToArray_ptds(TO_ARRAY) {
  Status status = TO_ARRAY_CALL(nullptr, kPerThread, true);
  TO_ARRAY_TRACE("cudaMemcpyToArray_ptds");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToArrayAsync(TO_ARRAY, cudaStream_t stream) {
  Status status = TO_ARRAY_CALL(stream, kLegacy, false);
  TO_ARRAY_TRACE("cudaMemcpyToArrayAsync");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpyToArrayAsync_ptsz(TO_ARRAY, cudaStream_t stream) {
  Status status = TO_ARRAY_CALL(stream, kPerThread, false);
  TO_ARRAY_TRACE("cudaMemcpyToArrayAsync_ptsz");
  return record(status);
}

#define FROM_ARRAY                                                                                 \
  void *dst, cudaArray_const_t src, size_t wOffset, size_t hOffset, size_t count,                  \
      cudaMemcpyKind kind
#define FROM_ARRAY_CALL(STREAM, FORM, WAIT)                                                        \
  copy_linear_array(false, src, wOffset, hOffset, dst, count, kind, STREAM, FORM, WAIT)
#define FROM_ARRAY_TRACE(NAME)                                                                     \
  trace_call(NAME, status, "dst=%p, src=%p, wOffset=%zu, hOffset=%zu, count=%zu", dst,             \
             static_cast<const void *>(src), wOffset, hOffset, count)

CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromArray(FROM_ARRAY) {
  Status status = FROM_ARRAY_CALL(nullptr, kLegacy, true);
  FROM_ARRAY_TRACE("cudaMemcpyFromArray");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromArray_ptds(FROM_ARRAY) {
  Status status = FROM_ARRAY_CALL(nullptr, kPerThread, true);
  FROM_ARRAY_TRACE("cudaMemcpyFromArray_ptds");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromArrayAsync(FROM_ARRAY, cudaStream_t stream) {
  Status status = FROM_ARRAY_CALL(stream, kLegacy, false);
  FROM_ARRAY_TRACE("cudaMemcpyFromArrayAsync");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpyFromArrayAsync_ptsz(FROM_ARRAY, cudaStream_t stream) {
  Status status = FROM_ARRAY_CALL(stream, kPerThread, false);
  FROM_ARRAY_TRACE("cudaMemcpyFromArrayAsync_ptsz");
  return record(status);
}

#define ARRAY_TO_ARRAY_2D                                                                          \
  cudaArray_t dst, size_t wOffsetDst, size_t hOffsetDst, cudaArray_const_t src, size_t wOffsetSrc, \
      size_t hOffsetSrc, size_t width, size_t height, cudaMemcpyKind kind
#define ARRAY_TO_ARRAY_TRACE(NAME)                                                                 \
  trace_call(NAME, status, "dst=%p, src=%p, width=%zu, height=%zu", static_cast<void *>(dst),      \
             static_cast<const void *>(src), width, height)

CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DArrayToArray(ARRAY_TO_ARRAY_2D) {
  Status status = copy_array_to_array(dst, wOffsetDst, hOffsetDst, src, wOffsetSrc, hOffsetSrc,
                                      width, height, kind, kLegacy);
  ARRAY_TO_ARRAY_TRACE("cudaMemcpy2DArrayToArray");
  return record(status);
}
CPU_DEVICE_EXPORT cudaError_t cudaMemcpy2DArrayToArray_ptds(ARRAY_TO_ARRAY_2D) {
  Status status = copy_array_to_array(dst, wOffsetDst, hOffsetDst, src, wOffsetSrc, hOffsetSrc,
                                      width, height, kind, kPerThread);
  ARRAY_TO_ARRAY_TRACE("cudaMemcpy2DArrayToArray_ptds");
  return record(status);
}
