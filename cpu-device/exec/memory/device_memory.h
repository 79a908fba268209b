// Global memory of the CPU device: allocations in a reserved address region of their own,
// host ranges registered with the device, and the lock-free check every access goes through.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exec/memory/textures.h"

#pragma GCC visibility push(default)
namespace exec {

// What an allocation is for; the check treats them alike, the runtime's queries do not.
enum class MemoryKind : uint8_t {
  Device,     // cudaMalloc and the stream-ordered allocations
  Host,       // page-locked host memory (cudaMallocHost, cudaHostAlloc)
  Managed,    // cudaMallocManaged
  Registered, // host memory the program owns and registered (cudaHostRegister)
  Array,      // the texels of a CUDA array (cudaMallocArray, cudaMalloc3DArray)
  Imported,   // device memory of another process, mapped here (cudaIpcOpenMemHandle)
};

struct Allocation {
  uint64_t base = 0, bytes = 0;
  MemoryKind kind = MemoryKind::Device;
  unsigned flags = 0; // the flags the allocating call was given
  // The runtime call that made it ("cudaMalloc"), for leak reports; null for the device's own
  // allocations (module variables, the device heap's blocks, a launch's workspace).
  const char *call = nullptr;
};

// 4000 as "4,000".
std::string with_separators(uint64_t value);

class DeviceMemory {
public:
  DeviceMemory(); // reserves the region (no memory is committed until touched)
  ~DeviceMemory();
  DeviceMemory(const DeviceMemory &) = delete;
  DeviceMemory &operator=(const DeviceMemory &) = delete;

  // Page-aligned, zero-filled; nullptr when bytes is 0, the region is exhausted or the machine
  // could not back it (see capacity_bytes).
  void *allocate(size_t bytes, MemoryKind kind = MemoryKind::Device, unsigned flags = 0,
                 const char *call = nullptr);
  // Releases the allocation that starts at `pointer`, whatever its kind; false when there is
  // none (registered ranges are not released here).
  bool release(void *pointer);
  // Releases every allocation and forgets every registered range (a device reset).
  void release_all();

  // Sharing with other processes. share() makes the live allocation starting at `base` a shared
  // mapping of a memory file named `name`, its contents kept, remembers `tag` with it, and
  // returns the file's descriptor; for an allocation shared already, its descriptor, and *tag
  // becomes the tag it was shared with. -1 with errno set when the system refuses. The caller
  // makes sure nothing accesses the allocation meanwhile. The file stays open until the release.
  int share(void *base, const char *name, uint64_t *tag);
  // The descriptor and tag of an allocation share() made shared already; -1 for another.
  int shared_file(const void *base, uint64_t *tag) const;
  // An allocation of kind Imported, `bytes` long, that maps the memory file `fd` (which the
  // caller may close afterwards); nullptr when the region has no room or the mapping fails.
  void *map_shared(int fd, size_t bytes, const char *call);
  // The live allocation or registered range that holds `address`, if any.
  std::optional<Allocation> find(uint64_t address) const;
  // The freed allocation, among the remembered ones, whose memory holds `address` and has not
  // been handed out again, if any.
  std::optional<Allocation> find_freed(uint64_t address) const;
  // The live allocations, by address (registered ranges are not among them).
  std::vector<Allocation> live_list() const;
  // Where an access of `bytes` at `address` that no live allocation holds lies, for a report:
  // "in a 256-byte allocation at 0x... that was freed (use after free)", "4 bytes past the end
  // of a 4,000-byte allocation at 0x... (offset 4,000)", "16 bytes before the start of ...",
  // or "outside every live allocation" when none is within kNearBytes.
  std::string describe_outside(uint64_t address, uint64_t bytes) const;
  static constexpr uint64_t kNearBytes = uint64_t(1) << 20;
  // How many freed allocations are remembered for describe_outside (the latest ones).
  static constexpr size_t kRememberedFrees = 1024;

  // Host memory the program owns, made visible to kernels.
  enum class Registration { Done, Invalid, Overlaps, TableFull };
  // Invalid: an empty range or one reaching into the region; Overlaps: a registered range.
  Registration register_host(void *pointer, size_t bytes, unsigned flags);
  // False when no registered range starts at `pointer`.
  bool unregister_host(void *pointer);

  // True when [address, address + bytes) lies wholly inside one live allocation or one
  // registered range. An empty range is inside when its address is, or is one past the end.
  // Lock-free: an indexed load and a compare for the region, a scan of the few registered
  // ranges outside it.
  bool contains(uint64_t address, uint64_t bytes) const {
    const uint64_t offset = address - region_base_;
    if (bytes - 1 < offset_limit_ - offset && offset < region_bytes_) {
      // Inside the region, no wrap-around: the page's entry names the allocation covering it.
      const uint64_t entry =
          std::atomic_ref<uint64_t>(table_[offset >> page_shift_]).load(std::memory_order_acquire);
      return entry != 0 &&
             offset + bytes <= ((entry >> kSizeBits) << page_shift_) + (entry & kSizeMask);
    }
    return contains_slow(address, bytes);
  }
  // True when [address, address + bytes) shares a byte with the reserved region.
  bool overlaps_region(uint64_t address, uint64_t bytes) const {
    return region_bytes_ != 0 && address < region_base_ + region_bytes_ &&
           (address >= region_base_ || region_base_ - address < bytes);
  }
  // True when `pointer` falls inside the reserved region, live or not.
  bool in_region(const void *pointer) const;
  size_t live_allocations() const;
  // Around fork(): the bookkeeping lock is taken before and released in parent and child, so
  // that a child never inherits it held by a thread it does not have.
  void lock_for_fork() const { mutex_.lock(); }
  void unlock_after_fork() const { mutex_.unlock(); }

  // The live texture and surface objects, which the runtime creates and kernels fetch through.
  TextureTable &textures() const { return textures_; }
  // initcheck's shadow: a byte for each byte of the region, nonzero where something wrote.
  // Made before the first allocation when the tool runs, else never (the checks then cost
  // nothing). Only the allocations of the program's own allocating calls of device memory
  // start unwritten; the rest (host and managed memory the host writes directly, module
  // variables, the device's own) start written. False when the address space is not there.
  bool enable_init_shadow();
  // The shadow of `address`, or null without one or outside the region.
  uint8_t *init_shadow(uint64_t address) const {
    const uint64_t offset = address - region_base_;
    return shadow_ != nullptr && offset < region_bytes_ ? shadow_ + offset : nullptr;
  }
  // Marks [address, address + bytes) written (copies and sets), when there is a shadow.
  void mark_written(uint64_t address, uint64_t bytes);
  // racecheck's shadow of global memory: for each 4-byte granule of the region two records,
  // its last writer's and its readers' (see exec/interpreter/global_races.cpp), committed by
  // the system only where touched and given back when an allocation is freed. Made when the
  // tool runs, else never. False when the address space is not there.
  bool enable_race_shadow();
  bool has_race_shadow() const { return race_shadow_ != nullptr; }
  static constexpr uint64_t kRaceGranuleBytes = 4;
  // The two records of the granule holding `address`, or null without a shadow or outside
  // the region.
  uint64_t *race_shadow(uint64_t address) const {
    const uint64_t offset = address - region_base_;
    return race_shadow_ != nullptr && offset < region_bytes_
               ? race_shadow_ + offset / kRaceGranuleBytes * 2
               : nullptr;
  }
  // racecheck's clock, which synchronizing operations advance; records older than a launch's
  // first tick are ordered before it. A launch calls begin_race_launch first (no other launch
  // runs then), which starts the clock and the shadow over when the clock nears its end;
  // kRaceClockEnd is beyond every tick a record holds.
  static constexpr uint32_t kRaceClockEnd = uint32_t(1) << 28;
  uint32_t begin_race_launch();
  uint32_t race_clock() const { return race_clock_.load(std::memory_order_relaxed); }
  uint32_t advance_race_clock() const {
    return race_clock_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // A number that names the live allocation holding `address` (in the region), for reports
  // made once per allocation; 0 outside. Lock-free.
  uint64_t allocation_key(uint64_t address) const {
    const uint64_t offset = address - region_base_;
    return offset < region_bytes_ ? std::atomic_ref<uint64_t>(table_[offset >> page_shift_])
                                        .load(std::memory_order_relaxed)
                                  : 0;
  }

  // What the device can hold: the usable region, no more than the machine's physical memory.
  uint64_t capacity_bytes() const { return capacity_bytes_; }
  // Bytes of the region taken by live allocations (whole pages).
  uint64_t used_bytes() const { return used_bytes_.load(std::memory_order_relaxed); }

  // The generic addresses of the shared, the local and the kernel-parameter window: ranges at
  // the start of the region that no allocation ever uses, so that a generic address says which
  // space it points into.
  static constexpr uint64_t kWindowBytes = uint64_t(1) << 30;
  static constexpr uint64_t kParamWindowBytes = uint64_t(1) << 16; // holds 32,764 bytes
  uint64_t shared_window() const;
  uint64_t local_window() const;
  uint64_t param_window() const;

  // A table entry packs the allocation's first page and its size: the region and any
  // allocation are below 2^kSizeBits bytes.
  static constexpr unsigned kSizeBits = 38;
  static constexpr unsigned kMaxRegisteredRanges = 256;

private:
  static constexpr uint64_t kSizeMask = (uint64_t(1) << kSizeBits) - 1;
  bool contains_slow(uint64_t address, uint64_t bytes) const; // empty ranges, outside the region
  bool lookup_region(uint64_t address, uint64_t bytes) const;
  bool lookup_registered(uint64_t address, uint64_t bytes) const;
  void publish(uint64_t first_page, uint64_t pages, uint64_t entry);
  void free_pages(uint64_t first_page, uint64_t pages); // under mutex_

  mutable TextureTable textures_;
  std::byte *region_ = nullptr;
  uint64_t region_base_ = 0, region_bytes_ = 0;
  uint64_t offset_limit_ = 0; // region_bytes_ + 1: bytes - 1 < limit - offset keeps the range in
  unsigned page_shift_ = 12;
  uint64_t *table_ = nullptr; // one entry per page of the region; read through atomic_ref
  uint64_t table_bytes_ = 0;
  uint64_t capacity_bytes_ = 0;
  std::atomic<uint64_t> used_bytes_{0};

  struct RegisteredSlot {
    std::atomic<uint64_t> begin{0}, end{0};
  };
  RegisteredSlot registered_[kMaxRegisteredRanges];
  std::atomic<unsigned> registered_slots_used_{0}; // slots at or past this index are empty

  mutable std::mutex mutex_;                             // guards the bookkeeping below
  uint64_t next_page_ = 0;                               // first page never allocated
  std::map<uint64_t, uint64_t> free_by_page_;            // first page -> pages of a free block
  std::set<std::pair<uint64_t, uint64_t>> free_by_size_; // (pages, first page)
  std::map<uint64_t, Allocation> live_;                  // base address -> allocation
  std::map<uint64_t, Allocation> registered_info_;       // base address -> registered range
  // The latest freed allocations whose pages no allocation has taken again, by base address,
  // each with the number of its release; and (base, number) of the latest releases, oldest
  // first, some of them no longer in freed_.
  struct Freed {
    Allocation allocation;
    uint64_t release = 0;
  };
  std::map<uint64_t, Freed> freed_;
  std::deque<std::pair<uint64_t, uint64_t>> freed_order_;
  uint64_t releases_ = 0;
  uint8_t *shadow_ = nullptr; // initcheck's, region_bytes_ long
  // Allocations that map a memory file instead of the region's own pages, by base address: the
  // file's descriptor and tag for those shared with other processes, -1 for imported ones.
  struct SharedFile {
    int fd;
    uint64_t tag;
  };
  std::map<uint64_t, SharedFile> shared_;
  uint64_t *race_shadow_ = nullptr; // racecheck's, race_shadow_bytes() long
  uint64_t race_shadow_bytes() const { return region_bytes_ / kRaceGranuleBytes * 16; }
  mutable std::atomic<uint32_t> race_clock_{1};
};

} // namespace exec
#pragma GCC visibility pop
