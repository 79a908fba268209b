// Tests of the device runtime's calls in the engine: the names they go by, the arguments a
// launch from the device passes (as PTX written by hand passes them, and as nvcc's headers do),
// what comes back, and the calls with no runtime behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <variant>
#include <vector>

#include "exec/executor.h"
#include "exec_test_support.h"
#include "ptx/parser.h"

namespace {

// The declarations of the calls a kernel makes, under the name prefix `prefix` ("" for the
// documented names, "__cudaCDP2" with the "cuda" taken off for the toolkit's), and `suffix`.
std::string declarations(const std::string &prefix, const std::string &suffix) {
  auto name = [&](const std::string &documented) {
    return (prefix.empty() ? documented : prefix + documented.substr(4)) + suffix;
  };
  return ".extern .func (.param .b64 r) " + name("cudaGetParameterBufferV2") +
         "(.param .b64 f, .param .align 4 .b8 g[12], .param .align 4 .b8 b[12], .param .b32 s);\n"
         ".extern .func (.param .b32 r) " +
         name("cudaLaunchDeviceV2") + "(.param .b64 p, .param .b64 s);\n" +
         ".extern .func (.param .b32 r) " + name("cudaGetLastError") + "();\n";
}

// A kernel `parent(out)` that launches `child` in a grid of (2,3,4) blocks of (5,6,7) threads
// with 96 bytes of shared memory into stream 0x5d0, passing 41 in the buffer; it stores the
// buffer's address, the launch's status and the last error at out[0], out[1] and out[2].
std::string launching_module(const std::string &prefix, const std::string &suffix) {
  auto name = [&](const std::string &documented) {
    return (prefix.empty() ? documented : prefix + documented.substr(4)) + suffix;
  };
  return ".version 9.0\n.target sm_75\n.address_size 64\n" + declarations(prefix, suffix) +
         ".visible .entry child(.param .u32 v)\n{\n  ret;\n}\n"
         ".visible .entry parent(.param .u64 out)\n{\n"
         "  .reg .pred %p<2>;\n  .reg .b32 %r<4>;\n  .reg .b64 %rd<8>;\n"
         "  ld.param.u64 %rd0, [out];\n  mov.u64 %rd1, child;\n"
         "  {\n  .param .b64 f;\n  st.param.b64 [f], %rd1;\n"
         "  .param .align 4 .b8 g[12];\n  st.param.b32 [g], 2;\n  st.param.b32 [g+4], 3;\n"
         "  st.param.b32 [g+8], 4;\n"
         "  .param .align 4 .b8 b[12];\n  st.param.b32 [b], 5;\n  st.param.b32 [b+4], 6;\n"
         "  st.param.b32 [b+8], 7;\n"
         "  .param .b32 s;\n  st.param.b32 [s], 96;\n  .param .b64 r;\n"
         "  call.uni (r), " +
         name("cudaGetParameterBufferV2") +
         ", (f, g, b, s);\n  ld.param.b64 %rd2, [r];\n  }\n"
         "  st.u64 [%rd0], %rd2;\n"
         "  setp.eq.s64 %p1, %rd2, 0;\n  @%p1 bra done;\n"
         "  st.u32 [%rd2], 41;\n"
         "  {\n  .param .b64 p;\n  st.param.b64 [p], %rd2;\n  .param .b64 s;\n"
         "  st.param.b64 [s], 0x5d0;\n  .param .b32 r;\n"
         "  call.uni (r), " +
         name("cudaLaunchDeviceV2") +
         ", (p, s);\n  ld.param.b32 %r1, [r];\n  }\n"
         "  st.u32 [%rd0+8], %r1;\n"
         "done:\n"
         "  {\n  .param .b32 r;\n  call.uni (r), " +
         name("cudaGetLastError") +
         ", ();\n  ld.param.b32 %r2, [r];\n  }\n"
         "  st.u32 [%rd0+12], %r2;\n  ret;\n}\n";
}

// A runtime that hands out one buffer and records what it is asked.
class RecordingRuntime final : public exec::DeviceRuntime {
public:
  explicit RecordingRuntime(exec::DeviceMemory &memory) : memory_(memory) {}
  uint64_t parameter_buffer(const Caller &, uint64_t function_asked, const Shape &asked) override {
    function = function_asked;
    shape = asked;
    buffer = memory_.allocate(4);
    return reinterpret_cast<uint64_t>(buffer);
  }
  uint64_t parameter_buffer(const Caller &, uint64_t, uint64_t) override { return 0; }
  int launch(const Caller &caller, uint64_t launched_buffer, uint64_t launched_stream) override {
    std::memcpy(&parameter, buffer, 4);
    launched = launched_buffer;
    stream = launched_stream;
    thread = caller.thread;
    return 7;
  }
  int launch(const Caller &, uint64_t, uint64_t, const Shape &, uint64_t) override { return 0; }
  int copy(const Caller &, uint64_t, uint64_t, uint64_t, int, uint64_t) override { return 0; }
  int set(const Caller &, uint64_t, int, uint64_t, uint64_t) override { return 0; }
  int create_stream(const Caller &, uint32_t, uint64_t &) override { return 0; }
  int destroy_stream(const Caller &, uint64_t) override { return 0; }
  int wait_event(const Caller &, uint64_t, uint64_t, uint32_t) override { return 0; }
  int create_event(const Caller &, uint32_t, uint64_t &) override { return 0; }
  int record_event(const Caller &, uint64_t, uint64_t, uint32_t) override { return 0; }
  int destroy_event(const Caller &, uint64_t) override { return 0; }
  int last_error(const Caller &, bool peek) override { return peek ? 0 : 9; }
  int fail(const Caller &, int status) override { return status; }
  int occupancy(const Caller &, uint64_t, int, uint64_t, uint32_t, int &) override { return 0; }
  int attribute(int, int, int &) override { return 0; }
  int limit(int, uint64_t &) override { return 0; }
  int cache_config() override { return 0; }
  int shared_memory_config() override { return 0; }
  int device() override { return 0; }
  int device_count() override { return 1; }

  uint64_t function = 0, launched = 0, stream = 0;
  Shape shape;
  void *buffer = nullptr;
  uint32_t parameter = 0, thread = 99;

private:
  exec::DeviceMemory &memory_;
};

exec::Kernel decode_entry(const std::string &text, const std::string &entry, uint64_t *address) {
  auto parsed = ptx::parse_module(text);
  EXPECT_TRUE(std::holds_alternative<ptx::Module>(parsed));
  const ptx::Module &module = std::get<ptx::Module>(parsed);
  for (size_t k = 0; k < module.functions.size(); ++k)
    if (module.functions[k].name == entry) {
      if (address != nullptr)
        for (size_t c = 0; c < module.functions.size(); ++c)
          if (module.functions[c].name == "child")
            *address = exec::kFunctionAddressBase + c;
      exec::DecodeResult result = exec::decode_kernel(module, module.functions[k]);
      EXPECT_EQ(result.status, exec::DecodeResult::Status::Ok) << result.message;
      return result.kernel;
    }
  ADD_FAILURE() << "no entry " << entry;
  return {};
}

struct Naming {
  const char *label, *prefix, *suffix;
};

class DeviceLaunch : public testing::TestWithParam<Naming> {};

TEST_P(DeviceLaunch, PassesTheKernelShapeBufferAndStreamAndGivesBackTheStatuses) {
  exec::DeviceMemory memory;
  uint64_t child = 0;
  exec::Kernel parent =
      decode_entry(launching_module(GetParam().prefix, GetParam().suffix), "parent", &child);
  ASSERT_TRUE(parent.program);
  RecordingRuntime runtime(memory);
  auto *out = static_cast<uint32_t *>(memory.allocate(16));
  const uint64_t pointer = reinterpret_cast<uintptr_t>(out);
  exec::LaunchShape shape;
  shape.block.x = 1;
  EXPECT_FALSE(exec::run_kernel(parent, shape, &pointer, memory,
                                {.workers = 1, .device_runtime = &runtime}));
  EXPECT_EQ(runtime.function, child);
  const uint32_t grid[3] = {2, 3, 4}, block[3] = {5, 6, 7};
  EXPECT_EQ(0, std::memcmp(runtime.shape.grid, grid, sizeof grid));
  EXPECT_EQ(0, std::memcmp(runtime.shape.block, block, sizeof block));
  EXPECT_EQ(runtime.shape.shared_bytes, 96u);
  EXPECT_EQ(runtime.launched, reinterpret_cast<uint64_t>(runtime.buffer));
  EXPECT_EQ(runtime.parameter, 41u);
  EXPECT_EQ(runtime.stream, 0x5d0u);
  EXPECT_EQ(runtime.thread, 0u);
  uint64_t buffer = 0;
  std::memcpy(&buffer, out, 8);
  EXPECT_EQ(buffer, reinterpret_cast<uint64_t>(runtime.buffer));
  EXPECT_EQ(out[2], 7u); // the launch's status
  EXPECT_EQ(out[3], 9u); // the last error
}

INSTANTIATE_TEST_SUITE_P(EveryName, DeviceLaunch,
                         testing::Values(Naming{"Documented", "", ""},
                                         Naming{"Toolkit", "__cudaCDP2", ""},
                                         Naming{"ToolkitPerThread", "__cudaCDP2", "_ptsz"},
                                         Naming{"DocumentedPerThread", "", "_ptsz"}),
                         [](const testing::TestParamInfo<Naming> &info) {
                           return std::string(info.param.label);
                         });

TEST(DeviceLaunch, WithoutARuntimeTheCallsFail) {
  exec::DeviceMemory memory;
  exec::Kernel parent = decode_entry(launching_module("__cudaCDP2", ""), "parent", nullptr);
  ASSERT_TRUE(parent.program);
  auto *out = static_cast<uint32_t *>(memory.allocate(16));
  std::memset(out, 0xff, 16);
  const uint64_t pointer = reinterpret_cast<uintptr_t>(out);
  exec::LaunchShape shape;
  EXPECT_FALSE(exec::run_kernel(parent, shape, &pointer, memory, {.workers = 1}));
  EXPECT_EQ(out[0], 0u); // no buffer
  EXPECT_EQ(out[1], 0u);
  EXPECT_EQ(out[2], 0xffffffffu); // no launch made
  EXPECT_EQ(out[3], 801u);        // cudaErrorNotSupported
}

// The calls the CPU device does not implement refuse the kernel by name; so does a call with
// the wrong arguments.
TEST(DeviceLaunch, UnimplementedCallsAndWrongArgumentsAreRefused) {
  struct Row {
    const char *declaration, *call;
    exec::DecodeResult::Status status;
    const char *message;
  };
  const Row rows[] = {
      {".extern .func (.param .b32 r) __cudaCDP2RuntimeGetVersion(.param .b64 p);\n",
       "  { .param .b64 p; .param .b32 r;\n"
       "  call.uni (r), __cudaCDP2RuntimeGetVersion, (p); }",
       exec::DecodeResult::Status::Unsupported,
       "call of __cudaCDP2RuntimeGetVersion: the CPU device does not implement this call of the "
       "device runtime"},
      {".extern .func (.param .b32 r) __cuda_syscall_cnpv2LaunchDeviceV2(.param .b64 p);\n",
       "  { .param .b64 p; .param .b32 r;\n"
       "  call.uni (r), __cuda_syscall_cnpv2LaunchDeviceV2, (p); }",
       exec::DecodeResult::Status::Unsupported,
       "call of __cuda_syscall_cnpv2LaunchDeviceV2: the CPU device does not implement"},
      {".extern .func (.param .b32 r) __cudaCDP2LaunchDeviceV2(.param .b64 p);\n",
       "  { .param .b64 p; .param .b32 r;\n  call.uni (r), __cudaCDP2LaunchDeviceV2, (p); }",
       exec::DecodeResult::Status::Invalid,
       "call of __cudaCDP2LaunchDeviceV2 with the wrong arguments"},
  };
  for (const Row &row : rows) {
    const std::string text = ".version 9.0\n.target sm_75\n.address_size 64\n" +
                             std::string(row.declaration) + ".visible .entry t()\n{\n" + row.call +
                             "\n  ret;\n}\n";
    exec::DecodeResult result = exec_test::decode_text(text);
    EXPECT_EQ(result.status, row.status) << row.call;
    EXPECT_NE(result.message.find(row.message), std::string::npos) << result.message;
  }
}

} // namespace
