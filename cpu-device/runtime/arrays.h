// CUDA arrays: device memory in a layout of the CPU device's choosing (texels row after row,
// rows packed, slices or layers after one another) behind an opaque handle; mipmapped arrays,
// an array for each level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/cuda_abi.h"
#include "core/streams.h"
#include "runtime/device_abi.h"

namespace runtime {

// What a live cudaArray_t stands for.
struct ArrayRecord {
  ChannelFormatDesc desc{};
  cudaExtent extent{}; // as the allocating call was given it (0 for a dimension it lacks)
  unsigned flags = 0;
  uint64_t address = 0;     // the first texel
  size_t element_bytes = 0; // one texel, every channel
  size_t width = 1, height = 1, depth = 1; // in texels; layers or cubemap faces count as depth
  size_t pitch = 0, slice_pitch = 0;       // bytes between rows and between slices
  bool mip_level = false; // a level of a mipmapped array, freed with it
};

// The array a handle names, if it is live.
std::optional<ArrayRecord> find_array(cudaArray_const_t handle);
// The levels of the mipmapped array a handle names, if it is live, level 0 first.
std::optional<std::vector<ArrayRecord>> find_mipmapped_levels(cudaMipmappedArray_const_t handle);
// A cudaMemcpy3D whose source or destination (or both) is an array: checks and queues it on
// `stream`. The extent and an array side's position are in texels of the array.
Status copy_3d_with_arrays(const cudaMemcpy3DParms *p, Stream *stream, bool wait);
// Forgets every array and mipmapped array (a device reset, which frees their memory).
void forget_arrays();
// Forgets every texture object (a device reset); textures.cpp.
void forget_textures();

} // namespace runtime
