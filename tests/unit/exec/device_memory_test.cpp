// Tests of device memory: allocation, release, and the access check at its edges.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "exec/device_memory.h"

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

} // namespace
