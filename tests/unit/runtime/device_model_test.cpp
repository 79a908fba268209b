// The device model's tables: occupancy limits, dynamic shared memory that fits, the register
// count kernels are modelled with, and attributes against properties.
#include <gtest/gtest.h>

#include <set>

#include "core/device_model.h"
#include "runtime/device_properties.h"

namespace {

using runtime::BlockDemand;

struct OccupancyCase {
  const char *what;
  BlockDemand demand;
  int blocks;
};

TEST(DeviceModel, ResidentBlocksTakeTheTightestLimit) {
  const OccupancyCase cases[] = {
      {"no threads", {0, 0, 0}, 0},
      {"more than a block may have", {1025, 0, 0}, 0},
      {"one thread: the block limit", {1, 0, 0}, 32},
      {"64 threads: both limits meet", {64, 0, 0}, 32},
      {"96 threads: three warps", {96, 0, 0}, 21},
      {"1,024 threads", {1024, 0, 0}, 2},
      {"32 registers never bind", {256, 32, 0}, 8},
      {"64 registers: 4 warps of 256 threads per 64 Ki", {256, 64, 0}, 4},
      {"65 registers round up to 72 a thread", {256, 65, 0}, 3},
      {"255 registers, one warp", {32, 255, 0}, 8},
      {"255 registers, 1,024 threads never fit", {1024, 255, 0}, 0},
      {"one byte of shared memory takes 128", {32, 0, 1}, 32},
      {"41 KiB of shared memory: 4 in 164 KiB", {32, 0, 41 * 1024}, 4},
      {"41 KiB and a byte: 3", {32, 0, 41 * 1024 + 1}, 3},
      {"all of the opt-in maximum", {32, 0, 163 * 1024}, 1},
      {"more than a multiprocessor has", {32, 0, 165 * 1024}, 0},
      {"threads, registers and shared memory: shared memory binds", {128, 16, 20 * 1024}, 8},
  };
  for (const OccupancyCase &c : cases)
    EXPECT_EQ(runtime::resident_blocks(c.demand), c.blocks) << c.what;
}

TEST(DeviceModel, DynamicSharedMemoryThatLetsBlocksReside) {
  struct Case {
    const char *what;
    BlockDemand demand; // shared_bytes: the static part
    int blocks;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"one block: the opt-in maximum", {128, 0, 0}, 1, 163 * 1024},
      {"one block with 1 KiB static", {128, 0, 1024}, 1, 162 * 1024},
      {"two blocks share 164 KiB", {128, 0, 0}, 2, 82 * 1024},
      {"three blocks: whole 128-byte units", {128, 0, 0}, 3, 55936},
      {"static memory alone too large", {128, 0, 60 * 1024}, 3, 0},
      {"more blocks than threads allow", {1024, 0, 0}, 3, 0},
      {"more blocks than registers allow", {256, 64, 0}, 5, 0},
      {"no blocks", {128, 0, 0}, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(runtime::dynamic_shared_for(c.demand, c.blocks), c.bytes) << c.what;
}

TEST(DeviceModel, RegistersAreBoundedByTheLargestBlock) {
  struct Case {
    uint32_t counted, max_threads;
    int modelled;
  };
  const Case cases[] = {
      {10, 1024, 10},  {200, 1024, 64}, {200, 256, 200}, {300, 32, 255},
      {100, 512, 100}, {200, 512, 128}, {0, 1024, 0},    {50, 0, 50},
  };
  for (const Case &c : cases)
    EXPECT_EQ(runtime::registers_per_thread(c.counted, c.max_threads), c.modelled)
        << c.counted << " registers, " << c.max_threads << " threads";
}

// With every optional part present, so that those attributes are compared with their fields too.
runtime::DeviceFacts facts_with_every_part() {
  runtime::DeviceFacts facts = runtime::read_host_facts();
  facts.cooperative_launch = facts.managed_memory = facts.memory_pools = true;
  facts.mapped_host_memory = facts.host_register = true;
  return facts;
}

TEST(DeviceModel, AttributesAgreeWithProperties) {
  const runtime::DeviceFacts facts = facts_with_every_part();
  runtime::DeviceProp p;
  runtime::fill_properties(facts, p);
  EXPECT_STREQ(p.name, "CPU device");
  EXPECT_GE(facts.multiprocessors, 1);
  EXPECT_GT(p.totalGlobalMem, 0u);
  struct Case {
    int attribute;
    long long property;
  };
  const Case cases[] = {
      {1, p.maxThreadsPerBlock},
      {2, p.maxThreadsDim[0]},
      {4, p.maxThreadsDim[2]},
      {5, p.maxGridSize[0]},
      {8, long(p.sharedMemPerBlock)},
      {9, long(p.totalConstMem)},
      {10, p.warpSize},
      {11, long(p.memPitch)},
      {12, p.regsPerBlock},
      {14, long(p.textureAlignment)},
      {16, p.multiProcessorCount},
      {18, p.integrated},
      {38, p.l2CacheSize},
      {39, p.maxThreadsPerMultiProcessor},
      {41, p.unifiedAddressing},
      {51, long(p.texturePitchAlignment)},
      {75, p.major},
      {76, p.minor},
      {81, long(p.sharedMemPerMultiprocessor)},
      {82, p.regsPerMultiprocessor},
      {97, long(p.sharedMemPerBlockOptin)},
      {106, p.maxBlocksPerMultiProcessor},
      {111, long(p.reservedSharedMemPerBlock)},
      {131, p.deviceNumaId},
      {134, p.hostNumaId},
      {95, p.cooperativeLaunch},
  };
  for (const Case &c : cases) {
    std::optional<int> value = runtime::attribute_value(facts, c.attribute);
    ASSERT_TRUE(value) << "attribute " << c.attribute;
    EXPECT_EQ(*value, c.property) << "attribute " << c.attribute;
  }
  for (int missing : {0, 44, 102, 103, 104, 105, 107, 110, 136, 137, 146, 148, -1})
    EXPECT_FALSE(runtime::attribute_value(facts, missing)) << "attribute " << missing;
}

// The driver answers every code CUdevice_attribute defines (1 to 147): the runtime's and the
// ones only the driver has, which the runtime leaves out; nothing past them.
TEST(DeviceModel, DriverAnswersEveryDefinedAttribute) {
  const runtime::DeviceFacts facts = runtime::read_host_facts();
  const std::set<int> driver_only = {44, 102, 103, 104, 105, 107, 110, 136, 137, 146};
  for (int attribute = 1; attribute <= 147; ++attribute) {
    EXPECT_TRUE(runtime::driver_attribute_value(facts, attribute)) << "attribute " << attribute;
    EXPECT_EQ(bool(runtime::attribute_value(facts, attribute)), !driver_only.count(attribute))
        << "attribute " << attribute;
  }
  EXPECT_EQ(runtime::driver_attribute_value(facts, 102), 0) << "no virtual memory management";
  for (int missing : {0, 148, -1})
    EXPECT_FALSE(runtime::driver_attribute_value(facts, missing)) << "attribute " << missing;
}

// Optional parts read 1 exactly when present; the host's facts alone have none of them.
TEST(DeviceModel, OptionalPartsReachTheirAttributes) {
  const runtime::DeviceFacts none = runtime::read_host_facts();
  const runtime::DeviceFacts all = facts_with_every_part();
  for (int attribute : {19, 83, 95, 99, 115}) {
    EXPECT_EQ(runtime::attribute_value(none, attribute), 0) << "attribute " << attribute;
    EXPECT_EQ(runtime::attribute_value(all, attribute), 1) << "attribute " << attribute;
  }
}

} // namespace
