// What the CPU device presents itself as: its fixed limits, the facts read from the host, the
// answers to attribute and property queries, and the occupancy model.
#pragma once

#include "exec/memory/device_services.h"

#include <cstdint>
#include <optional>
#include <string>

#include "exec/program/kernel.h"

#pragma GCC visibility push(default)
namespace runtime {

// Launch limits, as a device of compute capability 8.0 has them.
constexpr int kWarpSize = 32;
constexpr int kMaxThreadsPerBlock = 1024;
constexpr int kMaxBlockDim[3] = {1024, 1024, 64};
constexpr int kMaxGridDim[3] = {2147483647, 65535, 65535};
constexpr int kComputeCapabilityMajor = 8;
constexpr int kComputeCapabilityMinor = 0;
// Shared memory: 48 KiB a block by default; up to 163 KiB for a kernel that opts in with
// cudaFuncSetAttribute; 164 KiB a multiprocessor. Nothing is reserved for the system.
constexpr int kSharedBytesPerBlock = 48 * 1024;
constexpr int kSharedBytesPerBlockOptIn = 163 * 1024;
constexpr int kSharedBytesPerMultiprocessor = 164 * 1024;
constexpr int kSharedAllocationUnit = 128;
// The register file of the occupancy model, allocated to warps in units of 256 registers.
constexpr int kRegistersPerBlock = 64 * 1024;
constexpr int kRegistersPerMultiprocessor = 64 * 1024;
constexpr int kRegisterAllocationUnit = 256;
constexpr int kMaxRegistersPerThread = 255;
constexpr int kThreadsPerMultiprocessor = 2048;
constexpr int kBlocksPerMultiprocessor = 32;
constexpr int kConstantBytes = 64 * 1024;
constexpr int kMaxPitch = 2147483647;
constexpr int kTextureAlignment = 512;
constexpr int kTexturePitchAlignment = 32;
// Stream priorities, from the least to the greatest (the lowest number).
constexpr int kLeastStreamPriority = 0, kGreatestStreamPriority = -5;
// Rows of a pitched allocation start at multiples of this, as a device's texture pitch.
constexpr size_t kPitchAlignment = 512;
// The largest textures and surfaces, as on devices of compute capability 8.0: widths, heights
// and depths in texels, pitches in bytes.
constexpr int kMaxTexture1D = 131072, kMaxTexture1DLinear = 1 << 28;
constexpr int kMaxTexture2DWidth = 131072, kMaxTexture2DHeight = 65536;
constexpr int kMaxTexture2DLinearWidth = 131072, kMaxTexture2DLinearHeight = 65000,
              kMaxTexture2DLinearPitch = 2097120;
constexpr int kMaxTexture3D = 16384;
constexpr int kMaxTexture3DAltWidth = 8192, kMaxTexture3DAltDepth = 32768;
constexpr int kMaxTextureGather = 32768;
constexpr int kMaxLayeredWidth = 32768, kMaxLayers = 2048;
constexpr int kMaxSurface1D = 32768;
constexpr int kMaxCubemapWidth = 32768, kMaxCubemapLayers = 2046; // layers of layered cubemaps
constexpr int kMaxMipmappedWidth = 32768; // 1D and 2D mipmapped arrays, each way

// What the host contributes, read once.
struct DeviceFacts {
  std::string name;                // says that this is the CPU device
  uint64_t total_global_bytes = 0; // the host's physical memory
  int multiprocessors = 1;         // the host's hardware threads
  int clock_khz = 0;               // the host's highest core clock, 0 when unknown
  int l2_cache_bytes = 0;          // the host's last-level cache, 0 when unknown
  int host_numa_id = -1;           // -1 when the host has no NUMA nodes
  // Optional parts of the runtime, present when the library implements their calls.
  bool cooperative_launch = false; // cudaLaunchCooperativeKernel
  bool managed_memory = false;     // cudaMallocManaged
  bool memory_pools = false;       // cudaMallocAsync
  bool mapped_host_memory = false; // cudaHostAlloc and cudaHostGetDevicePointer
  bool host_register = false;      // cudaHostRegister
};
// The host's part of the facts; the optional parts are left absent.
DeviceFacts read_host_facts();
// The host's part, read once.
const DeviceFacts &host_facts();
// The facts the runtime answers with: the host's and the optional parts the library has
// (defined by each API's library, for the optional calls it implements).
const DeviceFacts &device_facts();

// The value of device attribute `attribute`; nullopt when there is no such attribute.
std::optional<int> attribute_value(const DeviceFacts &d, int attribute);
// The value of driver device attribute `attribute`: the runtime's attributes and those only
// CUdevice_attribute defines; nullopt when there is no such attribute.
std::optional<int> driver_attribute_value(const DeviceFacts &d, int attribute);

// The occupancy model: how many blocks of a kernel one multiprocessor holds at once, limited by
// threads (2,048), blocks (32), registers (64 Ki, 256 a warp at a time) and shared memory
// (164 KiB, 128 bytes at a time). Registers count as RegisteredKernel's registers_per_thread.
struct BlockDemand {
  int threads = 0;           // threads a block
  int registers = 0;         // registers a thread
  uint64_t shared_bytes = 0; // static plus dynamic shared memory a block
};
int resident_blocks(const BlockDemand &demand);
// The most dynamic shared memory that still lets `blocks` blocks reside on a multiprocessor,
// given the block's static shared memory in `demand.shared_bytes`; 0 when they never fit.
uint64_t dynamic_shared_for(const BlockDemand &demand, int blocks);
// What a block of `kernel` with `block_threads` threads and `dynamic_shared_bytes` needs. Blocks
// that reside at once on the whole device: resident_blocks(...) * device_facts().multiprocessors.
BlockDemand demand_of(const exec::Kernel &kernel, int block_threads, uint64_t dynamic_shared_bytes);
// The register count a kernel is modelled with: its own count, but never more than lets a block
// of its largest size fit the register file (as a compiler bounds a kernel by its block size).
int registers_per_thread(uint32_t counted, uint32_t max_threads_per_block);

// Device-wide settings the program can change.
uint64_t stack_limit_bytes();   // cudaLimitStackSize
uint64_t printf_buffer_bytes(); // cudaLimitPrintfFifoSize
// The heap device malloc takes from, of cudaLimitMallocHeapSize bytes.
exec::DeviceHeap &device_heap();

} // namespace runtime
#pragma GCC visibility pop
