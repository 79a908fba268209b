// Exported texture and surface object calls: a texture object over a CUDA array (a cubemap
// among them), a mipmapped array, linear memory or pitched 2D memory, a surface object over an
// array made for surface loads and stores, each entered in the device's table of objects that
// kernels fetch through.
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/context.h"
#include "core/device_model.h"
#include "runtime/arrays.h"
#include "runtime/device_abi.h"
#include "runtime/version.h"

using namespace runtime;

namespace {

constexpr int kChannelSigned = 0, kChannelUnsigned = 1, kChannelFloat = 2;
constexpr int kFilterPoint = 0, kFilterLinear = 1;
constexpr int kReadElementType = 0, kReadNormalizedFloat = 1;

// The descriptors each live object was created with, for the Get calls.
struct Descriptors {
  ResourceDesc resource;
  TextureDesc texture;
  bool surface;
};
std::mutex descriptors_mutex;
std::unordered_map<unsigned long long, Descriptors> descriptors;

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// A channel format of linear or pitched memory: one, two or four equal channels of 8, 16 or 32
// bits (16 or 32 for floats), as an array's.
Status texel_format(const ChannelFormatDesc &desc, exec::TextureObject &t) {
  const int widths[4] = {desc.x, desc.y, desc.z, desc.w};
  int channels = 0;
  while (channels < 4 && widths[channels] != 0)
    ++channels;
  for (int c = channels; c < 4; ++c)
    if (widths[c] != 0)
      return cudaErrorInvalidChannelDescriptor;
  if (channels == 0 || channels == 3)
    return cudaErrorInvalidChannelDescriptor;
  for (int c = 1; c < channels; ++c)
    if (widths[c] != widths[0])
      return cudaErrorInvalidChannelDescriptor;
  const int bits = widths[0];
  if (desc.f == kChannelFloat ? bits != 16 && bits != 32 : bits != 8 && bits != 16 && bits != 32)
    return cudaErrorInvalidChannelDescriptor;
  if (desc.f != kChannelSigned && desc.f != kChannelUnsigned && desc.f != kChannelFloat)
    return cudaErrorInvalidChannelDescriptor;
  t.channels = uint8_t(channels);
  t.channel_bytes = uint8_t(bits / 8);
  t.kind = desc.f == kChannelFloat    ? exec::TexelKind::Float
           : desc.f == kChannelSigned ? exec::TexelKind::Signed
                                      : exec::TexelKind::Unsigned;
  return cudaSuccess;
}

// The texels and shape of an array; a cubemap is a layered 2D array of six layers a cube.
Status array_of(const ArrayRecord &array, exec::TextureObject &t) {
  if (Status status = texel_format(array.desc, t); status != cudaSuccess)
    return status;
  t.address = array.address;
  t.pitch = array.pitch;
  t.slice_pitch = array.slice_pitch;
  t.width = uint32_t(array.width);
  t.height = uint32_t(array.height);
  t.depth = uint32_t(array.depth);
  t.cubemap = (array.flags & 0x04) != 0;                 // cudaArrayCubemap
  t.layered = (array.flags & 0x01) != 0 || t.cubemap;    // cudaArrayLayered
  t.dims = array.extent.height == 0 ? 1 : (array.extent.depth == 0 || t.layered) ? 2 : 3;
  return cudaSuccess;
}

Status resource_of(const ResourceDesc &r, exec::TextureObject &t) {
  switch (r.resType) {
  case cudaResourceTypeArray: {
    std::optional<ArrayRecord> array =
        find_array(static_cast<cudaArray_const_t>(r.res.array.array));
    if (!array)
      return cudaErrorInvalidResourceHandle;
    return array_of(*array, t);
  }
  case cudaResourceTypeMipmappedArray: {
    std::optional<std::vector<ArrayRecord>> levels =
        find_mipmapped_levels(static_cast<cudaMipmappedArray_const_t>(r.res.mipmap.mipmap));
    if (!levels || levels->empty())
      return cudaErrorInvalidResourceHandle;
    if (levels->size() > exec::kMaxTextureLevels)
      return cudaErrorInvalidValue;
    if (Status status = array_of(levels->front(), t); status != cudaSuccess)
      return status;
    t.level_count = uint8_t(levels->size());
    for (size_t l = 1; l < levels->size(); ++l) {
      const ArrayRecord &level = (*levels)[l];
      t.mip[l - 1] = {level.address,         level.pitch,           level.slice_pitch,
                      uint32_t(level.width), uint32_t(level.height), uint32_t(level.depth)};
    }
    return cudaSuccess;
  }
  case cudaResourceTypeLinear: {
    if (Status status = texel_format(r.res.linear.desc, t); status != cudaSuccess)
      return status;
    const uint64_t address = address_of(r.res.linear.devPtr);
    const size_t bytes = r.res.linear.sizeInBytes;
    if (address == 0 || address % kTextureAlignment != 0 || bytes < t.texel_bytes() ||
        bytes / t.texel_bytes() > uint64_t(kMaxTexture1DLinear) ||
        !device_memory().contains(address, bytes))
      return cudaErrorInvalidValue;
    t.address = address;
    t.width = uint32_t(bytes / t.texel_bytes());
    t.pitch = t.slice_pitch = bytes;
    t.dims = 1;
    t.linear_memory = true;
    return cudaSuccess;
  }
  case cudaResourceTypePitch2D: {
    if (Status status = texel_format(r.res.pitch2D.desc, t); status != cudaSuccess)
      return status;
    const uint64_t address = address_of(r.res.pitch2D.devPtr);
    const size_t width = r.res.pitch2D.width, height = r.res.pitch2D.height,
                 pitch = r.res.pitch2D.pitchInBytes;
    if (address == 0 || address % kTextureAlignment != 0 || width == 0 || height == 0 ||
        width > size_t(kMaxTexture2DLinearWidth) || height > size_t(kMaxTexture2DLinearHeight) ||
        pitch > size_t(kMaxTexture2DLinearPitch) || pitch % kTexturePitchAlignment != 0 ||
        width * t.texel_bytes() > pitch)
      return cudaErrorInvalidValue;
    if (!device_memory().contains(address, pitch * (height - 1) + width * t.texel_bytes()))
      return cudaErrorInvalidValue;
    t.address = address;
    t.width = uint32_t(width);
    t.height = uint32_t(height);
    t.pitch = pitch;
    t.slice_pitch = pitch * height;
    t.dims = 2;
    return cudaSuccess;
  }
  }
  return cudaErrorInvalidValue;
}

Status sampling_of(const TextureDesc &d, exec::TextureObject &t) {
  for (int k = 0; k < 3; ++k) {
    if (d.addressMode[k] < 0 || d.addressMode[k] > 3)
      return cudaErrorInvalidValue;
    t.address_mode[k] = static_cast<exec::TextureAddress>(d.addressMode[k]);
  }
  if (d.filterMode != kFilterPoint && d.filterMode != kFilterLinear)
    return cudaErrorInvalidValue;
  if (d.readMode != kReadElementType && d.readMode != kReadNormalizedFloat)
    return cudaErrorInvalidValue;
  t.normalized_float = d.readMode == kReadNormalizedFloat && t.kind != exec::TexelKind::Float;
  // sRGB texels are 8-bit unsigned ones read as normalised floats.
  t.srgb = d.sRGB != 0;
  if (t.srgb && (t.kind != exec::TexelKind::Unsigned || t.channel_bytes != 1 ||
                 !t.normalized_float))
    return cudaErrorInvalidValue;
  // Normalised reads are of 8- and 16-bit integers; linear filtering needs float results.
  if (t.normalized_float && t.channel_bytes == 4)
    return cudaErrorInvalidValue;
  t.linear_filter = d.filterMode == kFilterLinear && !t.linear_memory;
  if (d.filterMode == kFilterLinear && !exec::texture::returns_float(t))
    return cudaErrorInvalidValue;
  t.normalized_coords = d.normalizedCoords != 0;
  std::memcpy(t.border, d.borderColor, sizeof t.border);
  // Mipmap filtering; the maximum anisotropy and the trilinear optimisation are hints, which
  // the isotropic level of detail and exact blending leave aside.
  if (d.mipmapFilterMode != kFilterPoint && d.mipmapFilterMode != kFilterLinear)
    return cudaErrorInvalidValue;
  t.mip_linear = d.mipmapFilterMode == kFilterLinear;
  if (t.level_count > 1 && t.mip_linear && !exec::texture::returns_float(t))
    return cudaErrorInvalidValue;
  if (!std::isfinite(d.mipmapLevelBias) || std::isnan(d.minMipmapLevelClamp) ||
      std::isnan(d.maxMipmapLevelClamp))
    return cudaErrorInvalidValue;
  t.level_bias = d.mipmapLevelBias;
  t.min_level = d.minMipmapLevelClamp;
  t.max_level = d.maxMipmapLevelClamp;
  // Seamless cubemaps filter across the edges of faces, which the CPU device does not.
  if (t.cubemap && t.linear_filter && d.seamlessCubemap != 0) {
    report("seamless filtering of cubemaps is not supported");
    return cudaErrorNotSupported;
  }
  return cudaSuccess;
}

// A resource descriptor has the size of the caller's runtime: CUDA 12's is shorter.
size_t resource_desc_bytes() {
  return cuda_major_version() >= 13 ? sizeof(ResourceDesc) : kResourceDescBytes12;
}
ResourceDesc read_resource_desc(const ResourceDesc *caller) {
  ResourceDesc resource{};
  std::memcpy(&resource, caller, resource_desc_bytes());
  return resource;
}
void write_resource_desc(ResourceDesc *caller, const ResourceDesc &resource) {
  std::memcpy(caller, &resource, resource_desc_bytes());
}

// Destroys a texture (or surface) object. Work queued before the destroy may still use it, as
// on a GPU, so the destroy first waits for the device's queued work, as cudaFree does: simpler
// than deferring the removal until that work ends, and sound, since nothing queued later may
// use the object. A host callback may not wait (cudaErrorNotPermitted). The table is not held
// meanwhile: queued work looks objects up.
Status destroy_object(unsigned long long handle, bool surface) {
  std::optional<exec::TextureObject> found = device_memory().textures().find(handle);
  if (!found || found->surface != surface)
    return cudaErrorInvalidValue;
  if (synchronize_device() == cudaErrorNotPermitted)
    return cudaErrorNotPermitted;
  std::lock_guard lock(descriptors_mutex);
  if (descriptors.erase(handle) == 0 || !device_memory().textures().remove(handle))
    return cudaErrorInvalidValue; // destroyed by another thread meanwhile
  return cudaSuccess;
}

} // namespace

CPU_DEVICE_EXPORT cudaError_t cudaCreateTextureObject(unsigned long long *pTexObject,
                                                      const ResourceDesc *pResDesc,
                                                      const TextureDesc *pTexDesc,
                                                      const void *pResViewDesc) {
  Status status = sticky_error();
  exec::TextureObject object;
  if (status == cudaSuccess && (pTexObject == nullptr || pResDesc == nullptr || pTexDesc == nullptr))
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess && pResViewDesc != nullptr) {
    report("texture objects with a resource view are not supported");
    status = cudaErrorNotSupported;
  }
  const ResourceDesc resource = pResDesc != nullptr ? read_resource_desc(pResDesc) : ResourceDesc{};
  if (status == cudaSuccess)
    status = resource_of(resource, object);
  if (status == cudaSuccess)
    status = sampling_of(*pTexDesc, object);
  if (status == cudaSuccess) {
    const unsigned long long handle = device_memory().textures().add(object);
    std::lock_guard lock(descriptors_mutex);
    descriptors[handle] = {resource, *pTexDesc, false};
    *pTexObject = handle;
  }
  trace_call("cudaCreateTextureObject", status, "resType=%d",
             pResDesc != nullptr ? pResDesc->resType : -1);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDestroyTextureObject(unsigned long long texObject) {
  Status status = sticky_error();
  if (status == cudaSuccess && texObject != 0)
    status = destroy_object(texObject, false);
  trace_call("cudaDestroyTextureObject", status, "texObject=%llu", texObject);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetTextureObjectResourceDesc(ResourceDesc *pResDesc,
                                                               unsigned long long texObject) {
  Status status = sticky_error();
  if (status == cudaSuccess && pResDesc == nullptr)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(descriptors_mutex);
    auto found = descriptors.find(texObject);
    if (found == descriptors.end() || found->second.surface)
      status = cudaErrorInvalidValue;
    else
      write_resource_desc(pResDesc, found->second.resource);
  }
  trace_call("cudaGetTextureObjectResourceDesc", status, "texObject=%llu", texObject);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetTextureObjectTextureDesc(TextureDesc *pTexDesc,
                                                              unsigned long long texObject) {
  Status status = sticky_error();
  if (status == cudaSuccess && pTexDesc == nullptr)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::lock_guard lock(descriptors_mutex);
    auto found = descriptors.find(texObject);
    if (found == descriptors.end() || found->second.surface)
      status = cudaErrorInvalidValue;
    else
      *pTexDesc = found->second.texture;
  }
  trace_call("cudaGetTextureObjectTextureDesc", status, "texObject=%llu", texObject);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaCreateSurfaceObject(unsigned long long *pSurfObject,
                                                      const ResourceDesc *pResDesc) {
  Status status = sticky_error();
  exec::TextureObject object;
  if (status == cudaSuccess && (pSurfObject == nullptr || pResDesc == nullptr))
    status = cudaErrorInvalidValue;
  const ResourceDesc resource = pResDesc != nullptr ? read_resource_desc(pResDesc) : ResourceDesc{};
  // Surfaces are over arrays allocated with cudaArraySurfaceLoadStore, and over any level of a
  // mipmapped array: a GPU's driver takes a level whatever flags its mipmapped array was made
  // with, and programs that build a mip chain write each level through a surface.
  if (status == cudaSuccess && resource.resType != cudaResourceTypeArray)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::optional<ArrayRecord> array =
        find_array(static_cast<cudaArray_const_t>(resource.res.array.array));
    if (!array)
      status = cudaErrorInvalidResourceHandle;
    else if ((array->flags & 0x02) == 0 && !array->mip_level) // cudaArraySurfaceLoadStore
      status = cudaErrorInvalidValue;
  }
  if (status == cudaSuccess)
    status = resource_of(resource, object);
  if (status == cudaSuccess) {
    object.surface = true;
    const unsigned long long handle = device_memory().textures().add(object);
    std::lock_guard lock(descriptors_mutex);
    descriptors[handle] = {resource, TextureDesc{}, true};
    *pSurfObject = handle;
  }
  trace_call("cudaCreateSurfaceObject", status, "resType=%d",
             pResDesc != nullptr ? pResDesc->resType : -1);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDestroySurfaceObject(unsigned long long surfObject) {
  Status status = sticky_error();
  if (status == cudaSuccess && surfObject != 0)
    status = destroy_object(surfObject, true);
  trace_call("cudaDestroySurfaceObject", status, "surfObject=%llu", surfObject);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaGetSurfaceObjectResourceDesc(ResourceDesc *pResDesc,
                                                               unsigned long long surfObject) {
  Status status = sticky_error();
  if (status == cudaSuccess && pResDesc == nullptr)
    status = cudaErrorInvalidValue;
  if (status == cudaSuccess) {
    std::optional<exec::TextureObject> object = device_memory().textures().find(surfObject);
    std::lock_guard lock(descriptors_mutex);
    auto found = descriptors.find(surfObject);
    if (!object || !object->surface || found == descriptors.end())
      status = cudaErrorInvalidValue;
    else
      write_resource_desc(pResDesc, found->second.resource);
  }
  trace_call("cudaGetSurfaceObjectResourceDesc", status, "surfObject=%llu", surfObject);
  return record(status);
}

// The device reset forgets every texture and surface object.
void runtime::forget_textures() {
  std::lock_guard lock(descriptors_mutex);
  descriptors.clear();
  device_memory().textures().clear();
}
