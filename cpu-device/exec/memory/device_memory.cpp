// Global memory of the CPU device. One reserved region, made readable and writable once (so the
// process keeps two memory maps however many allocations there are); memory is committed by the
// system when first touched and given back when released. A table with one entry per page of
// the region names the allocation covering that page, which makes the access check one indexed
// load and a compare, safe against allocations and releases in other threads.
#include "exec/memory/device_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace exec {
namespace {

// The windows sit at the start of the region; allocations follow them after a gap, so that a
// generic address a little before the first allocation is not taken for kernel parameters.
constexpr uint64_t kFirstAllocationOffset =
    2 * DeviceMemory::kWindowBytes + DeviceMemory::kParamWindowBytes + DeviceMemory::kNearBytes;
// Window addresses when no region could be reserved: no user pointer can have them.
constexpr uint64_t kUnreservedWindow = 0xffff'0000'0000'0000ull;

uint64_t physical_memory_bytes() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

std::atomic_ref<uint64_t> entry_at(uint64_t *table, uint64_t page) {
  return std::atomic_ref<uint64_t>(table[page]);
}

} // namespace

DeviceMemory::DeviceMemory() {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  while ((uint64_t(1) << page_shift_) < page)
    ++page_shift_;
  // As much address space as the system grants, from 256 GiB (what a table entry can address)
  // down to 4 GiB.
  for (uint64_t bytes = uint64_t(1) << kSizeBits; bytes >= (uint64_t(4) << 30); bytes /= 2) {
    void *region =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED)
      continue;
    const uint64_t table_bytes = (bytes >> page_shift_) * sizeof(uint64_t);
    void *table = mmap(nullptr, table_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (table == MAP_FAILED ||
        mprotect(static_cast<std::byte *>(region) + kFirstAllocationOffset,
                 bytes - kFirstAllocationOffset, PROT_READ | PROT_WRITE) != 0) {
      if (table != MAP_FAILED)
        munmap(table, table_bytes);
      munmap(region, bytes);
      continue;
    }
    region_ = static_cast<std::byte *>(region);
    region_base_ = reinterpret_cast<uintptr_t>(region);
    region_bytes_ = bytes;
    offset_limit_ = bytes + 1;
    table_ = static_cast<uint64_t *>(table);
    table_bytes_ = table_bytes;
    break;
  }
  next_page_ = kFirstAllocationOffset >> page_shift_;
  if (region_ != nullptr)
    capacity_bytes_ = std::min(region_bytes_ - kFirstAllocationOffset, physical_memory_bytes());
}

DeviceMemory::~DeviceMemory() {
  if (region_ != nullptr) {
    munmap(region_, region_bytes_);
    munmap(table_, table_bytes_);
  }
  if (shadow_ != nullptr)
    munmap(shadow_, region_bytes_);
  if (race_shadow_ != nullptr)
    munmap(race_shadow_, race_shadow_bytes());
}

bool DeviceMemory::enable_race_shadow() {
  std::lock_guard lock(mutex_);
  if (race_shadow_ != nullptr)
    return true;
  if (region_ == nullptr)
    return false;
  void *shadow = mmap(nullptr, race_shadow_bytes(), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shadow == MAP_FAILED)
    return false;
  // Four times the memory the kernels touch: in huge pages, far fewer faults to fill it.
  madvise(shadow, race_shadow_bytes(), MADV_HUGEPAGE);
  race_shadow_ = static_cast<uint64_t *>(shadow);
  return true;
}

uint32_t DeviceMemory::begin_race_launch() {
  // A launch advances the clock by one, and its synchronizing operations by at most the rest.
  if (race_clock() >= kRaceClockEnd / 2 && race_shadow_ != nullptr) {
    madvise(race_shadow_, race_shadow_bytes(), MADV_DONTNEED);
    race_clock_.store(1, std::memory_order_relaxed);
  }
  return advance_race_clock();
}

bool DeviceMemory::enable_init_shadow() {
  std::lock_guard lock(mutex_);
  if (shadow_ != nullptr)
    return true;
  if (region_ == nullptr)
    return false;
  void *shadow = mmap(nullptr, region_bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (shadow == MAP_FAILED)
    return false;
  shadow_ = static_cast<uint8_t *>(shadow);
  // What was allocated before counts as written.
  for (const auto &[base, allocation] : live_)
    std::memset(shadow_ + (base - region_base_), 1, allocation.bytes);
  return true;
}

void DeviceMemory::mark_written(uint64_t address, uint64_t bytes) {
  if (shadow_ == nullptr || bytes == 0)
    return;
  const uint64_t offset = address - region_base_;
  if (offset >= region_bytes_ || bytes > region_bytes_ - offset)
    return;
  for (uint64_t k = 0; k < bytes; ++k)
    std::atomic_ref<uint8_t>(shadow_[offset + k]).store(1, std::memory_order_relaxed);
}

void DeviceMemory::publish(uint64_t first_page, uint64_t pages, uint64_t entry) {
  for (uint64_t p = first_page; p < first_page + pages; ++p)
    entry_at(table_, p).store(entry, std::memory_order_release);
}

void *DeviceMemory::allocate(size_t bytes, MemoryKind kind, unsigned flags, const char *call) {
  if (bytes == 0 || region_ == nullptr || bytes > capacity_bytes_)
    return nullptr;
  const uint64_t page_bytes = uint64_t(1) << page_shift_;
  const uint64_t pages = (uint64_t(bytes) + page_bytes - 1) >> page_shift_;
  const uint64_t block_bytes = pages << page_shift_;
  std::lock_guard lock(mutex_);
  if (block_bytes > capacity_bytes_ - used_bytes_.load(std::memory_order_relaxed))
    return nullptr;
  uint64_t first;
  // The smallest free block that fits, else fresh pages past every block handed out.
  auto fit = free_by_size_.lower_bound({pages, 0});
  if (fit != free_by_size_.end()) {
    const auto [free_pages, free_first] = *fit;
    free_by_size_.erase(fit);
    free_by_page_.erase(free_first);
    first = free_first;
    if (free_pages > pages) {
      free_by_page_.emplace(first + pages, free_pages - pages);
      free_by_size_.emplace(free_pages - pages, first + pages);
    }
  } else {
    if (pages > (region_bytes_ >> page_shift_) - next_page_)
      return nullptr;
    first = next_page_;
    next_page_ += pages;
  }
  used_bytes_.fetch_add(block_bytes, std::memory_order_relaxed);
  // Freed pages were discarded and fresh ones were never touched: both read as zero.
  publish(first, pages, (first << kSizeBits) | uint64_t(bytes));
  std::byte *pointer = region_ + (first << page_shift_);
  const uint64_t base = reinterpret_cast<uintptr_t>(pointer);
  live_.emplace(base, Allocation{base, bytes, kind, flags, call});
  // The shadow of freed pages was discarded with them: only what the program's device
  // allocations hold starts unwritten.
  if (shadow_ != nullptr && (kind != MemoryKind::Device || call == nullptr))
    std::memset(shadow_ + (base - region_base_), 1, bytes);
  // Pages in use again are no longer freed memory.
  for (auto it = freed_.lower_bound(base); it != freed_.end() && it->first < base + block_bytes;)
    it = freed_.erase(it);
  if (auto it = freed_.lower_bound(base); it != freed_.begin()) {
    --it;
    if (it->first + it->second.allocation.bytes > base)
      freed_.erase(it);
  }
  return pointer;
}

void DeviceMemory::free_pages(uint64_t first, uint64_t pages) {
  // Merge with the free neighbours on both sides.
  auto after = free_by_page_.find(first + pages);
  if (after != free_by_page_.end()) {
    free_by_size_.erase({after->second, after->first});
    pages += after->second;
    free_by_page_.erase(after);
  }
  auto before = free_by_page_.lower_bound(first);
  if (before != free_by_page_.begin()) {
    --before;
    if (before->first + before->second == first) {
      free_by_size_.erase({before->second, before->first});
      first = before->first;
      pages += before->second;
      free_by_page_.erase(before);
    }
  }
  if (first + pages == next_page_) {
    next_page_ = first; // the top of the handed-out pages shrinks back
    return;
  }
  free_by_page_.emplace(first, pages);
  free_by_size_.emplace(pages, first);
}

bool DeviceMemory::release(void *pointer) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(reinterpret_cast<uintptr_t>(pointer));
  if (it == live_.end())
    return false;
  const uint64_t page_bytes = uint64_t(1) << page_shift_;
  const uint64_t pages = (it->second.bytes + page_bytes - 1) >> page_shift_;
  const uint64_t first = (it->first - reinterpret_cast<uintptr_t>(region_)) >> page_shift_;
  // Remembered for reports, the oldest forgotten; a release whose pages were taken again has
  // left freed_ already, and a later release of the same base is not the oldest one's.
  while (freed_order_.size() >= kRememberedFrees) {
    const auto [oldest_base, oldest_release] = freed_order_.front();
    if (auto old = freed_.find(oldest_base);
        old != freed_.end() && old->second.release == oldest_release)
      freed_.erase(old);
    freed_order_.pop_front();
  }
  freed_[it->first] = Freed{it->second, ++releases_};
  freed_order_.emplace_back(it->first, releases_);
  live_.erase(it);
  // Checks from now on fail; then the pages go back to the system, zero when next touched.
  publish(first, pages, 0);
  if (auto shared = shared_.find(reinterpret_cast<uintptr_t>(pointer)); shared != shared_.end()) {
    // The region's own pages take the memory file's place; other processes that map the file
    // keep their mapping.
    mmap(pointer, pages << page_shift_, PROT_READ | PROT_WRITE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (shared->second.fd >= 0)
      close(shared->second.fd);
    shared_.erase(shared);
  } else {
    madvise(pointer, pages << page_shift_, MADV_DONTNEED);
  }
  if (shadow_ != nullptr)
    madvise(shadow_ + (first << page_shift_), pages << page_shift_, MADV_DONTNEED);
  if (race_shadow_ != nullptr)
    madvise(race_shadow_ + (first << page_shift_) / kRaceGranuleBytes * 2,
            (pages << page_shift_) / kRaceGranuleBytes * 16, MADV_DONTNEED);
  used_bytes_.fetch_sub(pages << page_shift_, std::memory_order_relaxed);
  free_pages(first, pages);
  return true;
}

void DeviceMemory::release_all() {
  std::vector<void *> bases;
  {
    std::lock_guard lock(mutex_);
    for (const auto &[base, allocation] : live_)
      bases.push_back(reinterpret_cast<void *>(base));
    for (const auto &[base, range] : registered_info_)
      for (unsigned slot = 0; slot < kMaxRegisteredRanges; ++slot)
        if (registered_[slot].begin.load(std::memory_order_relaxed) == base)
          registered_[slot].begin.store(0, std::memory_order_release);
    registered_info_.clear();
  }
  for (void *base : bases)
    release(base);
}

int DeviceMemory::share(void *base, const char *name, uint64_t *tag) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(reinterpret_cast<uintptr_t>(base));
  if (it == live_.end()) {
    errno = EINVAL;
    return -1;
  }
  if (auto shared = shared_.find(it->first); shared != shared_.end()) {
    if (shared->second.fd < 0)
      errno = EINVAL; // memory another process shared is not shared on from here
    *tag = shared->second.tag;
    return shared->second.fd;
  }
  const uint64_t page_bytes = uint64_t(1) << page_shift_;
  const uint64_t block_bytes = (it->second.bytes + page_bytes - 1) & ~(page_bytes - 1);
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0)
    return -1;
  // The file gets the allocation's contents through a mapping of its own, then takes the
  // allocation's pages' place at the same address. Should that fail, the region's pages come
  // back with the contents.
  void *copy = ftruncate(fd, static_cast<off_t>(block_bytes)) == 0
                   ? mmap(nullptr, block_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  if (copy == MAP_FAILED) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  std::memcpy(copy, base, it->second.bytes);
  if (mmap(base, block_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) ==
      MAP_FAILED) {
    const int error = errno;
    mmap(base, block_bytes, PROT_READ | PROT_WRITE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    std::memcpy(base, copy, it->second.bytes);
    munmap(copy, block_bytes);
    close(fd);
    errno = error;
    return -1;
  }
  munmap(copy, block_bytes);
  // What other processes write is not seen here: initcheck takes the whole of it as written.
  if (shadow_ != nullptr)
    std::memset(shadow_ + (it->first - region_base_), 1, it->second.bytes);
  shared_.emplace(it->first, SharedFile{fd, *tag});
  return fd;
}

int DeviceMemory::shared_file(const void *base, uint64_t *tag) const {
  std::lock_guard lock(mutex_);
  auto shared = shared_.find(reinterpret_cast<uintptr_t>(base));
  if (shared == shared_.end() || shared->second.fd < 0)
    return -1;
  *tag = shared->second.tag;
  return shared->second.fd;
}

void *DeviceMemory::map_shared(int fd, size_t bytes, const char *call) {
  void *pointer = allocate(bytes, MemoryKind::Imported, 0, call);
  if (pointer == nullptr)
    return nullptr;
  const uint64_t page_bytes = uint64_t(1) << page_shift_;
  const uint64_t block_bytes = (uint64_t(bytes) + page_bytes - 1) & ~(page_bytes - 1);
  bool mapped;
  {
    std::lock_guard lock(mutex_);
    mapped = mmap(pointer, block_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) !=
             MAP_FAILED;
    // Recorded either way: a failed MAP_FIXED may leave the range unmapped, and the release
    // maps the region's pages back.
    shared_.emplace(reinterpret_cast<uintptr_t>(pointer), SharedFile{-1, 0});
  }
  if (mapped)
    return pointer;
  release(pointer);
  return nullptr;
}

std::optional<Allocation> DeviceMemory::find(uint64_t address) const {
  std::lock_guard lock(mutex_);
  for (const std::map<uint64_t, Allocation> *map : {&live_, &registered_info_}) {
    auto next = map->upper_bound(address);
    if (next == map->begin())
      continue;
    const Allocation &candidate = std::prev(next)->second;
    if (address - candidate.base < candidate.bytes)
      return candidate;
  }
  return std::nullopt;
}

std::optional<Allocation> DeviceMemory::find_freed(uint64_t address) const {
  std::lock_guard lock(mutex_);
  if (auto next = freed_.upper_bound(address); next != freed_.begin()) {
    const Allocation &freed = std::prev(next)->second.allocation;
    if (address - freed.base < freed.bytes)
      return freed;
  }
  return std::nullopt;
}

std::vector<Allocation> DeviceMemory::live_list() const {
  std::lock_guard lock(mutex_);
  std::vector<Allocation> list;
  list.reserve(live_.size());
  for (const auto &[base, allocation] : live_)
    list.push_back(allocation);
  return list;
}

std::string with_separators(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (size_t k = 0; k < digits.size(); ++k) {
    if (k > 0 && (digits.size() - k) % 3 == 0)
      out += ',';
    out += digits[k];
  }
  return out;
}

namespace {

std::string bytes_text(uint64_t bytes) {
  return with_separators(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// "a 4,000-byte allocation at 0x7f0000000000", with its kind where it is not cudaMalloc's.
std::string allocation_text(const Allocation &allocation) {
  char base[24];
  std::snprintf(base, sizeof base, "0x%llx", static_cast<unsigned long long>(allocation.base));
  const char *what = "allocation";
  switch (allocation.kind) {
  case MemoryKind::Device:
    break;
  case MemoryKind::Host:
    what = "page-locked host allocation";
    break;
  case MemoryKind::Managed:
    what = "managed allocation";
    break;
  case MemoryKind::Registered:
    what = "registered host range";
    break;
  case MemoryKind::Array:
    what = "CUDA array";
    break;
  case MemoryKind::Imported:
    what = "allocation of another process";
    break;
  }
  return "a " + with_separators(allocation.bytes) + "-byte " + what + " at " + base;
}

} // namespace

std::string DeviceMemory::describe_outside(uint64_t address, uint64_t bytes) const {
  std::lock_guard lock(mutex_);
  // Freed memory no allocation has taken again: a use after free.
  if (auto next = freed_.upper_bound(address); next != freed_.begin()) {
    const Allocation &freed = std::prev(next)->second.allocation;
    if (address - freed.base < freed.bytes)
      return "in " + allocation_text(freed) + " that was freed (use after free)";
  }
  // Otherwise the live allocation or registered range nearest to the access: the distance
  // counts from its edge to the far end of the access.
  const uint64_t last = bytes == 0 ? address : address + bytes - 1;
  std::string best = "outside every live allocation";
  uint64_t best_gap = kNearBytes;
  for (const std::map<uint64_t, Allocation> *map : {&live_, &registered_info_}) {
    auto next = map->upper_bound(address);
    if (next != map->begin()) {
      const Allocation &below = std::prev(next)->second;
      const uint64_t end = below.base + below.bytes;
      if (address < end ? last >= end : address - end < best_gap) {
        best_gap = address >= end ? address - end : 0;
        best = bytes_text(last + 1 - end) + " past the end of " + allocation_text(below) +
               " (offset " + with_separators(address - below.base) + ")";
      }
    }
    if (next != map->end()) {
      const Allocation &above = next->second;
      if (last >= above.base || above.base - last - 1 < best_gap) {
        best_gap = last < above.base ? above.base - last - 1 : 0;
        best = bytes_text(above.base - address) + " before the start of " + allocation_text(above) +
               " (offset -" + with_separators(above.base - address) + ")";
      }
    }
  }
  return best;
}

DeviceMemory::Registration DeviceMemory::register_host(void *pointer, size_t bytes,
                                                       unsigned flags) {
  const uint64_t begin = reinterpret_cast<uintptr_t>(pointer);
  const uint64_t end = begin + bytes;
  if (pointer == nullptr || bytes == 0 || end < begin)
    return Registration::Invalid;
  const uint64_t region_begin = reinterpret_cast<uintptr_t>(region_);
  if (region_ != nullptr && begin < region_begin + region_bytes_ && end > region_begin)
    return Registration::Invalid;
  std::lock_guard lock(mutex_);
  auto next = registered_info_.lower_bound(begin);
  if (next != registered_info_.end() && next->first < end)
    return Registration::Overlaps;
  if (next != registered_info_.begin() &&
      std::prev(next)->second.base + std::prev(next)->second.bytes > begin)
    return Registration::Overlaps;
  const unsigned used = registered_slots_used_.load(std::memory_order_relaxed);
  unsigned slot = 0;
  while (slot < used && registered_[slot].begin.load(std::memory_order_relaxed) != 0)
    ++slot;
  if (slot == kMaxRegisteredRanges)
    return Registration::TableFull;
  // The end first, so that a reader that sees the new start also sees its end.
  registered_[slot].end.store(end, std::memory_order_relaxed);
  registered_[slot].begin.store(begin, std::memory_order_release);
  if (slot == used)
    registered_slots_used_.store(used + 1, std::memory_order_release);
  registered_info_.emplace(begin, Allocation{begin, bytes, MemoryKind::Registered, flags});
  return Registration::Done;
}

bool DeviceMemory::unregister_host(void *pointer) {
  const uint64_t begin = reinterpret_cast<uintptr_t>(pointer);
  std::lock_guard lock(mutex_);
  auto it = registered_info_.find(begin);
  if (begin == 0 || it == registered_info_.end())
    return false;
  registered_info_.erase(it);
  const unsigned used = registered_slots_used_.load(std::memory_order_relaxed);
  for (unsigned slot = 0; slot < used; ++slot)
    if (registered_[slot].begin.load(std::memory_order_relaxed) == begin) {
      registered_[slot].begin.store(0, std::memory_order_release);
      break;
    }
  return true;
}

bool DeviceMemory::lookup_region(uint64_t address, uint64_t bytes) const {
  const uint64_t offset = address - reinterpret_cast<uintptr_t>(region_);
  const uint64_t entry =
      std::atomic_ref<uint64_t>(table_[offset >> page_shift_]).load(std::memory_order_acquire);
  if (entry == 0)
    return false;
  const uint64_t base_offset = (entry >> kSizeBits) << page_shift_;
  return offset + bytes <= base_offset + (entry & kSizeMask);
}

bool DeviceMemory::lookup_registered(uint64_t address, uint64_t bytes) const {
  const unsigned used = registered_slots_used_.load(std::memory_order_acquire);
  for (unsigned slot = 0; slot < used; ++slot) {
    const uint64_t begin = registered_[slot].begin.load(std::memory_order_acquire);
    if (begin == 0 || address < begin)
      continue;
    const uint64_t end = registered_[slot].end.load(std::memory_order_acquire);
    // A slot released and refilled meanwhile is skipped: its start changed.
    if (registered_[slot].begin.load(std::memory_order_acquire) == begin &&
        address + bytes <= end && address < end)
      return true;
  }
  return false;
}

bool DeviceMemory::contains_slow(uint64_t address, uint64_t bytes) const {
  const uint64_t end = address + bytes;
  if (end < address)
    return false;
  if (bytes == 0) // at a byte inside, or just past the last byte
    return contains(address, 1) || (address > 0 && contains(address - 1, 1));
  if (region_ != nullptr && address - reinterpret_cast<uintptr_t>(region_) < region_bytes_)
    return lookup_region(address, bytes);
  return lookup_registered(address, bytes);
}

bool DeviceMemory::in_region(const void *pointer) const {
  const auto *byte = static_cast<const std::byte *>(pointer);
  return region_ != nullptr && byte >= region_ && byte < region_ + region_bytes_;
}

size_t DeviceMemory::live_allocations() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

uint64_t DeviceMemory::shared_window() const {
  return region_ != nullptr ? reinterpret_cast<uintptr_t>(region_) : kUnreservedWindow;
}

uint64_t DeviceMemory::local_window() const { return shared_window() + kWindowBytes; }

uint64_t DeviceMemory::param_window() const { return shared_window() + 2 * kWindowBytes; }

} // namespace exec
