// Tests of device memory: allocation, release, and the access check at its edges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "exec/memory/device_memory.h"

namespace {

uint64_t address_of(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }

TEST(DeviceMemory, AllocationsAreAlignedZeroedAndInTheRegion) {
  exec::DeviceMemory memory;
  for (size_t bytes : {size_t(1), size_t(255), size_t(4096), size_t(100000)}) {
    auto *data = static_cast<unsigned char *>(memory.allocate(bytes));
    ASSERT_NE(data, nullptr) << bytes;
    EXPECT_EQ(address_of(data) % 256, 0u);
    EXPECT_TRUE(memory.in_region(data));
    EXPECT_TRUE(memory.in_region(data + bytes - 1));
    for (size_t k = 0; k < bytes; ++k)
      ASSERT_EQ(data[k], 0) << "byte " << k << " of " << bytes;
    std::memset(data, 0xab, bytes); // committed for writing
  }
  EXPECT_EQ(memory.live_allocations(), 4u);
  int on_stack = 0;
  EXPECT_FALSE(memory.in_region(&on_stack));
}

TEST(DeviceMemory, OverlapsRegionAtItsEdges) {
  exec::DeviceMemory memory;
  void *block = memory.allocate(64);
  ASSERT_NE(block, nullptr);
  int on_stack = 0;
  const uint64_t inside = address_of(block), outside = address_of(&on_stack);
  EXPECT_TRUE(memory.overlaps_region(inside, 1));
  EXPECT_FALSE(memory.overlaps_region(outside, 4));
  // A host range that starts below the region and runs into it, or over all of it.
  const uint64_t region_start = memory.shared_window();
  EXPECT_FALSE(memory.overlaps_region(region_start - 16, 16));
  EXPECT_TRUE(memory.overlaps_region(region_start - 16, 17));
  EXPECT_TRUE(memory.overlaps_region(region_start - 16, UINT64_MAX - region_start));
}

TEST(DeviceMemory, ZeroBytesAndExhaustionGiveNull) {
  exec::DeviceMemory memory;
  EXPECT_EQ(memory.allocate(0), nullptr);
  EXPECT_EQ(memory.allocate(size_t(1) << 62), nullptr);
  EXPECT_EQ(memory.live_allocations(), 0u);
}

TEST(DeviceMemory, ContainsCoversExactlyTheAllocation) {
  exec::DeviceMemory memory;
  const uint64_t size = 400;
  const uint64_t base = address_of(memory.allocate(size));
  ASSERT_NE(base, 0u);
  struct Case {
    uint64_t address, bytes;
    bool inside;
  } cases[] = {
      {base, size, true},          // the whole allocation
      {base + size - 4, 4, true},  // the last element
      {base + size - 3, 4, false}, // reaching one byte past the end
      {base + size, 1, false},     // one past the end
      {base + size, 0, true},      // an empty range at the end
      {base - 1, 1, false},        // just before
      {base - 1, 2, false},        // straddling the start
      {base, size + 1, false},     // one byte too long
      {UINT64_MAX - 1, 4, false},  // wraps around
  };
  for (const Case &c : cases)
    EXPECT_EQ(memory.contains(c.address, c.bytes), c.inside)
        << "offset " << int64_t(c.address - base) << ", " << c.bytes << " bytes";
}

TEST(DeviceMemory, RangeSpanningTwoAllocationsIsNotContained) {
  exec::DeviceMemory memory;
  // Whole pages, so the second allocation directly follows the first.
  const uint64_t first = address_of(memory.allocate(4096));
  const uint64_t second = address_of(memory.allocate(4096));
  ASSERT_EQ(second, first + 4096);
  EXPECT_TRUE(memory.contains(first + 4092, 4));
  EXPECT_TRUE(memory.contains(second, 4));
  EXPECT_FALSE(memory.contains(first + 4094, 4));
  EXPECT_FALSE(memory.contains(first, 8192));
}

TEST(DeviceMemory, ReleasedBlockIsNoLongerContainedEvenAfterACachedHit) {
  exec::DeviceMemory memory;
  void *data = memory.allocate(1000);
  ASSERT_NE(data, nullptr);
  ASSERT_TRUE(memory.contains(address_of(data) + 8, 4));         // warms this thread's last hit
  EXPECT_FALSE(memory.release(static_cast<char *>(data) + 256)); // not the start
  EXPECT_TRUE(memory.release(data));
  EXPECT_FALSE(memory.contains(address_of(data) + 8, 4));
  EXPECT_FALSE(memory.release(data));
  EXPECT_FALSE(memory.release(nullptr));
  EXPECT_TRUE(memory.in_region(data));
  EXPECT_EQ(memory.live_allocations(), 0u);
}

TEST(DeviceMemory, ReleasedBlockIsReusedZeroFilled) {
  exec::DeviceMemory memory;
  auto *data = static_cast<unsigned char *>(memory.allocate(5000));
  std::memset(data, 0x5a, 5000);
  ASSERT_TRUE(memory.release(data));
  auto *again = static_cast<unsigned char *>(memory.allocate(5000));
  EXPECT_EQ(again, data);
  for (size_t k = 0; k < 5000; ++k)
    ASSERT_EQ(again[k], 0) << k;
}

TEST(DeviceMemory, ContainsIsConsistentWhileOtherThreadsAllocateAndRelease) {
  exec::DeviceMemory memory;
  const uint64_t steady = address_of(memory.allocate(256));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        void *data = memory.allocate(512);
        if (!memory.contains(address_of(data), 512) || !memory.contains(steady, 256))
          ++wrong;
        if (!memory.release(data))
          ++wrong;
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

size_t memory_map_count() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  size_t count = 0;
  while (std::getline(maps, line))
    ++count;
  return count;
}

TEST(DeviceMemory, ManySmallAllocationsKeepTheMemoryMapsFewAndStartThreads) {
  exec::DeviceMemory memory;
  const size_t maps_before = memory_map_count();
  std::vector<void *> blocks;
  for (int k = 0; k < 70000; ++k) {
    void *block = memory.allocate(16);
    ASSERT_NE(block, nullptr) << k;
    static_cast<char *>(block)[0] = 1; // touched, so the system commits it
    blocks.push_back(block);
  }
  // A map per allocation would add 70,000; the host heap's own growth adds a few.
  EXPECT_LT(memory_map_count(), maps_before + 1000);
  bool ran = false;
  std::thread([&] { ran = true; }).join();
  EXPECT_TRUE(ran);
  for (void *block : blocks)
    ASSERT_TRUE(memory.release(block));
  EXPECT_EQ(memory.used_bytes(), 0u);
}

TEST(DeviceMemory, FreedNeighboursMergeIntoOneBlock) {
  exec::DeviceMemory memory;
  // A run of four pages with a live fence after it, so the run cannot shrink into the top.
  void *run[4];
  for (void *&block : run)
    block = memory.allocate(4096);
  void *fence = memory.allocate(4096);
  ASSERT_NE(fence, nullptr);
  // Freed out of order: middle, ends, then the gap that joins them.
  for (int k : {1, 3, 0, 2})
    ASSERT_TRUE(memory.release(run[k]));
  // Only a merged block of four pages can take this without new pages.
  void *merged = memory.allocate(4 * 4096);
  EXPECT_EQ(merged, run[0]);
  EXPECT_TRUE(memory.contains(reinterpret_cast<uintptr_t>(merged), 4 * 4096));
}

TEST(DeviceMemory, LargerThanTheMachineCanBackFails) {
  exec::DeviceMemory memory;
  ASSERT_GT(memory.capacity_bytes(), 0u);
  EXPECT_EQ(memory.allocate(memory.capacity_bytes() + 1), nullptr);
  // Half plus half plus a page cannot all fit.
  void *half = memory.allocate(memory.capacity_bytes() / 2);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(memory.allocate(memory.capacity_bytes() / 2 + 8192), nullptr);
  EXPECT_TRUE(memory.release(half));
  EXPECT_EQ(memory.used_bytes(), 0u);
}

TEST(DeviceMemory, FindGivesTheKindAndFlagsOfEachAllocation) {
  exec::DeviceMemory memory;
  struct Case {
    exec::MemoryKind kind;
    unsigned flags;
  } cases[] = {
      {exec::MemoryKind::Device, 0}, {exec::MemoryKind::Host, 3}, {exec::MemoryKind::Managed, 1}};
  for (const Case &c : cases) {
    auto *data = static_cast<char *>(memory.allocate(300, c.kind, c.flags));
    ASSERT_NE(data, nullptr);
    std::optional<exec::Allocation> found = memory.find(address_of(data + 299));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->base, address_of(data));
    EXPECT_EQ(found->bytes, 300u);
    EXPECT_EQ(found->kind, c.kind);
    EXPECT_EQ(found->flags, c.flags);
    EXPECT_FALSE(memory.find(address_of(data + 300)));
  }
}

TEST(DeviceMemory, RegisteredHostRangesPassTheCheckUntilUnregistered) {
  exec::DeviceMemory memory;
  std::vector<int> host(100), other(10);
  const uint64_t base = address_of(host.data()), bytes = host.size() * sizeof(int);
  EXPECT_FALSE(memory.contains(base, 4));
  using Registration = exec::DeviceMemory::Registration;
  ASSERT_EQ(memory.register_host(host.data(), bytes, 2), Registration::Done);
  struct Case {
    uint64_t address, bytes;
    bool inside;
  } cases[] = {
      {base, bytes, true},  {base + bytes - 4, 4, true}, {base + bytes - 3, 4, false},
      {base - 1, 2, false}, {base + bytes, 0, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(memory.contains(c.address, c.bytes), c.inside)
        << "offset " << int64_t(c.address - base) << ", " << c.bytes << " bytes";
  EXPECT_FALSE(memory.contains(address_of(other.data()), 4));
  // Overlapping, empty, null and region ranges are refused.
  EXPECT_EQ(memory.register_host(host.data() + 50, 8, 0), Registration::Overlaps);
  EXPECT_EQ(memory.register_host(host.data() - 2, 16, 0), Registration::Overlaps);
  EXPECT_EQ(memory.register_host(other.data(), 0, 0), Registration::Invalid);
  EXPECT_EQ(memory.register_host(nullptr, 8, 0), Registration::Invalid);
  EXPECT_EQ(memory.register_host(memory.allocate(64), 64, 0), Registration::Invalid);
  std::optional<exec::Allocation> found = memory.find(base + 8);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, exec::MemoryKind::Registered);
  EXPECT_EQ(found->flags, 2u);
  EXPECT_FALSE(memory.unregister_host(host.data() + 1));
  EXPECT_TRUE(memory.unregister_host(host.data()));
  EXPECT_FALSE(memory.contains(base, 4));
  EXPECT_FALSE(memory.unregister_host(host.data()));
}

TEST(DeviceMemory, ReleaseAllForgetsEveryAllocationAndRange) {
  exec::DeviceMemory memory;
  std::vector<char> host(64);
  void *blocks[] = {memory.allocate(100), memory.allocate(5000, exec::MemoryKind::Host),
                    memory.allocate(64, exec::MemoryKind::Managed)};
  ASSERT_EQ(memory.register_host(host.data(), host.size(), 0),
            exec::DeviceMemory::Registration::Done);
  memory.release_all();
  for (void *block : blocks)
    EXPECT_FALSE(memory.contains(address_of(block), 1));
  EXPECT_FALSE(memory.contains(address_of(host.data()), 1));
  EXPECT_EQ(memory.live_allocations(), 0u);
  EXPECT_EQ(memory.used_bytes(), 0u);
  EXPECT_EQ(memory.allocate(100), blocks[0]); // the region starts over
}

TEST(DeviceMemory, RegisteredRangeTableFillsUpAndEmptiesAgain) {
  exec::DeviceMemory memory;
  std::vector<char> host(exec::DeviceMemory::kMaxRegisteredRanges + 1);
  using Registration = exec::DeviceMemory::Registration;
  for (unsigned k = 0; k < exec::DeviceMemory::kMaxRegisteredRanges; ++k)
    ASSERT_EQ(memory.register_host(&host[k], 1, 0), Registration::Done) << k;
  EXPECT_EQ(memory.register_host(&host.back(), 1, 0), Registration::TableFull);
  ASSERT_TRUE(memory.unregister_host(&host[7]));
  EXPECT_EQ(memory.register_host(&host.back(), 1, 0), Registration::Done); // the freed slot
  EXPECT_TRUE(memory.contains(address_of(&host.back()), 1));
  EXPECT_FALSE(memory.contains(address_of(&host[7]), 1));
}

// Run under ThreadSanitizer too: the check reads the tables while other threads change them.
TEST(DeviceMemory, CheckStaysExactUnderConcurrentAllocateReleaseAndRegister) {
  exec::DeviceMemory memory;
  const uint64_t steady = address_of(memory.allocate(8192));
  std::vector<char> host(64);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread checker([&] {
    while (!stop.load()) {
      if (!memory.contains(steady + 8188, 4) || memory.contains(steady + 8189, 4))
        ++wrong;
      memory.contains(address_of(host.data()), 4); // either answer; must not race
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3000; ++k) {
        const size_t bytes = 100 + 4000 * ((k + t) % 5);
        auto *data = static_cast<char *>(memory.allocate(bytes));
        if (data == nullptr || data[0] != 0 || data[bytes - 1] != 0 ||
            !memory.contains(address_of(data), bytes) ||
            memory.contains(address_of(data), bytes + 1))
          ++wrong;
        if (data != nullptr) {
          data[0] = 1; // another thread may get these pages next: they must read zero
          if (!memory.release(data))
            ++wrong;
        }
      }
    });
  for (int k = 0; k < 2000; ++k) {
    memory.register_host(host.data(), host.size(), 0);
    memory.unregister_host(host.data());
  }
  for (std::thread &thread : threads)
    thread.join();
  stop = true;
  checker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(memory.live_allocations(), 1u);
}

} // namespace

// A report of an access outside every allocation says where it lies: by the nearest
// allocation's edge, counted to the far end of the access, or in freed memory. Allocations are
// page-aligned, so one of 4,000 bytes leaves a gap before the next page.
TEST(DeviceMemory, DescribesAnAccessOutsideByTheNearestAllocation) {
  exec::DeviceMemory memory;
  auto *first = static_cast<std::byte *>(memory.allocate(4000));
  ASSERT_NE(first, nullptr);
  const uint64_t base = address_of(first);
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(base));
  const std::string of = std::string(" of a 4,000-byte allocation at ") + hex;
  struct Case {
    int64_t offset;
    uint64_t bytes;
    std::string text;
  };
  for (const Case &c : {Case{4000, 4, "4 bytes past the end" + of + " (offset 4,000)"},
                        Case{4004, 1, "5 bytes past the end" + of + " (offset 4,004)"},
                        Case{3998, 4, "2 bytes past the end" + of + " (offset 3,998)"},
                        Case{-16, 4, "16 bytes before the start" + of + " (offset -16)"},
                        Case{-2, 4, "2 bytes before the start" + of + " (offset -2)"}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(memory.describe_outside(base + c.offset, c.bytes), c.text);
  }
  // Far from every allocation.
  EXPECT_EQ(memory.describe_outside(8, 4), "outside every live allocation");

  // Freed: a use after free, until another allocation takes the pages again.
  ASSERT_TRUE(memory.release(first));
  EXPECT_EQ(memory.describe_outside(base + 100, 4), std::string("in a 4,000-byte allocation at ") +
                                                        hex + " that was freed (use after free)");
  auto *again = static_cast<std::byte *>(memory.allocate(64));
  ASSERT_EQ(address_of(again), base); // the smallest free block that fits
  EXPECT_EQ(memory.describe_outside(base + 100, 4),
            std::string("40 bytes past the end of a 64-byte allocation at ") + hex +
                " (offset 100)");
}

// Only the latest frees are remembered: the oldest of one more than that is forgotten.
TEST(DeviceMemory, RemembersABoundedNumberOfFrees) {
  exec::DeviceMemory memory;
  std::vector<void *> blocks;
  for (size_t k = 0; k <= exec::DeviceMemory::kRememberedFrees; ++k)
    blocks.push_back(memory.allocate(64 + k)); // distinct sizes, one page each
  for (void *block : blocks)
    ASSERT_TRUE(memory.release(block));
  EXPECT_EQ(memory.describe_outside(address_of(blocks.front()), 4).find("freed"),
            std::string::npos);
  EXPECT_NE(memory.describe_outside(address_of(blocks[1]), 4).find("that was freed"),
            std::string::npos);
  EXPECT_NE(memory.describe_outside(address_of(blocks.back()), 4).find("that was freed"),
            std::string::npos);
  // A base freed, taken again and freed again is remembered as its latest release: the oldest
  // release of that base being forgotten does not forget it.
  exec::DeviceMemory again;
  void *reused = again.allocate(64);
  ASSERT_NE(again.allocate(64), nullptr); // stays, so that no later block merges with `reused`
  ASSERT_TRUE(again.release(reused));
  ASSERT_EQ(again.allocate(64), reused);
  ASSERT_TRUE(again.release(reused));
  // Enough releases elsewhere that the first release of `reused` is the oldest one forgotten.
  for (size_t k = 0; k + 1 < exec::DeviceMemory::kRememberedFrees; ++k)
    ASSERT_TRUE(again.release(again.allocate(1 << 20)));
  EXPECT_NE(again.describe_outside(address_of(reused), 4).find("that was freed"),
            std::string::npos);
}

namespace {

// What the checking tools ask of device memory: the live allocations and the calls that made
// them, a freed allocation by any of its addresses, and initcheck's shadow, in which only the
// program's device allocations start unwritten and a reused block starts unwritten again.
TEST(DeviceMemory, KeepsWhatTheCheckingToolsAsk) {
  exec::DeviceMemory memory;
  void *internal = memory.allocate(64); // the device's own: no call
  ASSERT_TRUE(memory.enable_init_shadow());
  auto *device =
      static_cast<std::byte *>(memory.allocate(4000, exec::MemoryKind::Device, 0, "cudaMalloc"));
  void *host = memory.allocate(100, exec::MemoryKind::Host, 0, "cudaMallocHost");
  ASSERT_NE(device, nullptr);
  ASSERT_NE(host, nullptr);

  std::vector<exec::Allocation> live = memory.live_list();
  ASSERT_EQ(live.size(), 3u);
  for (const exec::Allocation &allocation : live)
    if (allocation.base == address_of(device))
      EXPECT_STREQ(allocation.call, "cudaMalloc");
    else if (allocation.base == address_of(internal))
      EXPECT_EQ(allocation.call, nullptr);

  // Written: what was there before the shadow, host memory; unwritten: the device allocation
  // until a copy marks part of it.
  EXPECT_EQ(*memory.init_shadow(address_of(internal) + 63), 1);
  EXPECT_EQ(*memory.init_shadow(address_of(host)), 1);
  EXPECT_EQ(*memory.init_shadow(address_of(device) + 3999), 0);
  memory.mark_written(address_of(device) + 8, 4);
  EXPECT_EQ(*memory.init_shadow(address_of(device) + 7), 0);
  EXPECT_EQ(*memory.init_shadow(address_of(device) + 8), 1);
  EXPECT_EQ(*memory.init_shadow(address_of(device) + 11), 1);
  EXPECT_EQ(*memory.init_shadow(address_of(device) + 12), 0);
  EXPECT_EQ(memory.init_shadow(address_of(&live)), nullptr); // outside the region
  EXPECT_NE(memory.allocation_key(address_of(device)), memory.allocation_key(address_of(host)));
  EXPECT_EQ(memory.allocation_key(address_of(device)),
            memory.allocation_key(address_of(device) + 3999));

  ASSERT_TRUE(memory.release(device));
  std::optional<exec::Allocation> freed = memory.find_freed(address_of(device) + 12);
  ASSERT_TRUE(freed.has_value());
  EXPECT_EQ(freed->base, address_of(device));
  EXPECT_EQ(freed->bytes, 4000u);
  EXPECT_FALSE(memory.find_freed(address_of(host)).has_value());
  EXPECT_EQ(memory.live_list().size(), 2u);
  // The same pages again: unwritten, and no longer freed memory.
  auto *again =
      static_cast<std::byte *>(memory.allocate(4000, exec::MemoryKind::Device, 0, "cudaMalloc"));
  ASSERT_EQ(again, device);
  EXPECT_EQ(*memory.init_shadow(address_of(again) + 8), 0);
  EXPECT_FALSE(memory.find_freed(address_of(again)).has_value());
}

// A shared allocation keeps its contents and address, and a second memory that maps its file
// (as another process does) sees the same bytes both ways, checked at its own edges; a release
// of either gives the region's own zeroed pages back and leaves the other's mapping alone.
TEST(DeviceMemory, SharedAllocationsMapTheSameBytesElsewhere) {
  exec::DeviceMemory owner, other;
  ASSERT_TRUE(owner.enable_init_shadow());
  ASSERT_TRUE(other.enable_init_shadow());
  auto *data =
      static_cast<unsigned char *>(owner.allocate(5000, exec::MemoryKind::Device, 0, "cudaMalloc"));
  ASSERT_NE(data, nullptr);
  for (int k = 0; k < 5000; ++k)
    data[k] = static_cast<unsigned char>(k * 7);
  EXPECT_EQ(*owner.init_shadow(address_of(data) + 4000), 0);
  uint64_t tag = 17;
  const int fd = owner.share(data, "device-memory-test", &tag);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(*owner.init_shadow(address_of(data) + 4000), 1)
      << "initcheck takes what other processes may write as written";
  tag = 18;
  EXPECT_EQ(owner.share(data, "device-memory-test", &tag), fd) << "the same file each time";
  EXPECT_EQ(tag, 17u) << "with the tag of the first time";
  tag = 0;
  EXPECT_EQ(owner.shared_file(data, &tag), fd);
  EXPECT_EQ(tag, 17u);
  EXPECT_EQ(owner.share(data + 1, "device-memory-test", &tag), -1)
      << "only by an allocation's start";
  int differing = 0;
  for (int k = 0; k < 5000; ++k)
    differing += data[k] != static_cast<unsigned char>(k * 7);
  EXPECT_EQ(differing, 0) << "the contents survive the change of pages";

  auto *mapped = static_cast<unsigned char *>(other.map_shared(fd, 5000, "cudaIpcOpenMemHandle"));
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped[4999], static_cast<unsigned char>(4999 * 7));
  mapped[10] = 0xee;
  data[20] = 0xdd;
  EXPECT_EQ(data[10], 0xee);
  EXPECT_EQ(mapped[20], 0xdd);
  EXPECT_TRUE(other.contains(address_of(mapped), 5000));
  EXPECT_FALSE(other.contains(address_of(mapped) + 4999, 2));
  const std::optional<exec::Allocation> found = other.find(address_of(mapped) + 100);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, exec::MemoryKind::Imported);
  EXPECT_EQ(*other.init_shadow(address_of(mapped) + 4999), 1);
  EXPECT_EQ(other.share(mapped, "device-memory-test", &tag), -1)
      << "imported memory is not shared on";
  EXPECT_EQ(other.shared_file(mapped, &tag), -1);

  ASSERT_TRUE(owner.release(data));
  EXPECT_EQ(mapped[10], 0xee) << "the other mapping outlives the owner's release";
  auto *again = static_cast<unsigned char *>(owner.allocate(5000));
  ASSERT_EQ(again, data);
  EXPECT_EQ(again[10], 0) << "the owner's region has zeroed private pages again";
  again[30] = 1;
  EXPECT_EQ(mapped[30], static_cast<unsigned char>(30 * 7));
  ASSERT_TRUE(other.release(mapped));
  auto *reused = static_cast<unsigned char *>(other.allocate(5000));
  ASSERT_EQ(reused, mapped);
  EXPECT_EQ(reused[10], 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the file closes with the shared allocation";
  EXPECT_EQ(owner.shared_file(data, &tag), -1);
}

TEST(DeviceMemory, SharingAndReleasingKeepsTheMemoryMapsAndFilesFew) {
  exec::DeviceMemory memory;
  void *neighbour = memory.allocate(100); // keeps the top of the region in place
  ASSERT_NE(neighbour, nullptr);
  const size_t maps_before = memory_map_count();
  for (int k = 0; k < 2000; ++k) {
    void *block = memory.allocate(3 * 4096);
    ASSERT_NE(block, nullptr) << k;
    uint64_t tag = uint64_t(k);
    ASSERT_GE(memory.share(block, "device-memory-test", &tag), 0) << k;
    ASSERT_TRUE(memory.release(block)) << k;
  }
  // Each release gives the pages back to the region's own mapping, and closes the file.
  EXPECT_LT(memory_map_count(), maps_before + 50);
  EXPECT_EQ(memory.used_bytes(), 4096u);
}

TEST(DeviceMemory, MappingSomethingThatIsNoFileFails) {
  exec::DeviceMemory memory;
  EXPECT_EQ(memory.map_shared(-1, 100, "cudaIpcOpenMemHandle"), nullptr);
  EXPECT_EQ(memory.live_allocations(), 0u);
  EXPECT_EQ(memory.used_bytes(), 0u);
  uint64_t tag = 1;
  EXPECT_EQ(memory.share(nullptr, "device-memory-test", &tag), -1);
}

// racecheck's shadow: two records for each 4-byte granule, none outside the region, records
// that start empty and are emptied again when their allocation is freed; and its clock, which a
// launch and each synchronizing operation advance by one.
TEST(DeviceMemory, KeepsRacecheckRecordsPerGranule) {
  exec::DeviceMemory memory;
  EXPECT_FALSE(memory.has_race_shadow());
  EXPECT_EQ(memory.race_shadow(0), nullptr);
  ASSERT_TRUE(memory.enable_race_shadow());
  auto *device =
      static_cast<std::byte *>(memory.allocate(4000, exec::MemoryKind::Device, 0, "cudaMalloc"));
  ASSERT_NE(device, nullptr);
  uint64_t *first = memory.race_shadow(address_of(device));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(memory.race_shadow(address_of(device) + 3), first);
  EXPECT_EQ(memory.race_shadow(address_of(device) + 4), first + 2);
  EXPECT_EQ(memory.race_shadow(address_of(device) + 3999), first + 2 * 999);
  int outside = 0;
  EXPECT_EQ(memory.race_shadow(address_of(&outside)), nullptr);
  EXPECT_EQ(first[0], 0u);
  EXPECT_EQ(first[1], 0u);
  first[0] = 1;
  first[2 * 999 + 1] = 2;

  const uint32_t launch = memory.begin_race_launch();
  EXPECT_EQ(memory.race_clock(), launch);
  EXPECT_EQ(memory.advance_race_clock(), launch + 1);
  EXPECT_EQ(memory.begin_race_launch(), launch + 2);

  ASSERT_TRUE(memory.release(device));
  auto *again =
      static_cast<std::byte *>(memory.allocate(4000, exec::MemoryKind::Device, 0, "cudaMalloc"));
  ASSERT_EQ(again, device);
  EXPECT_EQ(first[0], 0u);
  EXPECT_EQ(first[2 * 999 + 1], 0u);
}

} // namespace
