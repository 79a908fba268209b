// Texture fetches: the address modes' texel indices, the filtering and read-mode results of
// the sampler, and tex in a kernel through live, stale and freed texture objects; surface
// accesses outside the surface with each boundary mode.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "exec/executor.h"
#include "exec/memory/textures.h"
#include "exec_test_support.h"

namespace {

using exec::TextureAddress;
using exec::TextureObject;
using exec::texture::Texel;

TEST(TextureAddressing, EachModeMapsIndicesAsTheProgrammingGuideDoes) {
  constexpr int64_t kBorder = -99;
  struct Case {
    TextureAddress mode;
    bool normalized;
    int64_t index, expected; // of 4 texels; kBorder for the border colour
  };
  const Case cases[] = {
      {TextureAddress::Wrap, true, 5, 1},     {TextureAddress::Wrap, true, -1, 3},
      {TextureAddress::Wrap, true, -9, 3},    {TextureAddress::Mirror, true, 4, 3},
      {TextureAddress::Mirror, true, 7, 0},   {TextureAddress::Mirror, true, 8, 0},
      {TextureAddress::Mirror, true, -1, 0},  {TextureAddress::Mirror, true, -5, 3},
      {TextureAddress::Clamp, true, -3, 0},   {TextureAddress::Clamp, true, 9, 3},
      {TextureAddress::Border, true, 3, 3},   {TextureAddress::Border, true, 4, kBorder},
      {TextureAddress::Border, false, -1, kBorder},
      // Wrap and mirror clamp when coordinates are not normalised.
      {TextureAddress::Wrap, false, 5, 3},    {TextureAddress::Mirror, false, -2, 0},
  };
  for (const Case &c : cases) {
    std::optional<int64_t> got = exec::texture::address_index(c.index, 4, c.mode, c.normalized);
    EXPECT_EQ(got.value_or(kBorder), c.expected)
        << "mode " << int(c.mode) << (c.normalized ? " normalised" : "") << ", index " << c.index;
  }
}

// A texture over host memory, read without checks: the sampler's arithmetic alone.
struct HostTexture {
  TextureObject t;
  std::vector<uint8_t> bytes;
  bool sample(float x, float y, Texel &out) const {
    auto read = [&](int64_t tx, int64_t ty, int64_t, Texel &texel) {
      const uint8_t *at = bytes.data() + ty * t.pitch + tx * t.texel_bytes();
      for (uint32_t c = 0; c < t.channels; ++c) {
        uint32_t raw = 0;
        std::memcpy(&raw, at + c * t.channel_bytes, t.channel_bytes);
        if (t.kind == exec::TexelKind::Signed && t.channel_bytes == 1)
          raw = uint32_t(int32_t(int8_t(raw)));
        texel.c[c] = raw;
      }
      return true;
    };
    return exec::texture::sample(t, x, y, 0, 0, false, read, out);
  }
};

HostTexture float_row(std::vector<float> values) {
  HostTexture h;
  h.t.width = uint32_t(values.size());
  h.t.dims = 1;
  h.t.pitch = values.size() * 4;
  h.bytes.resize(values.size() * 4);
  std::memcpy(h.bytes.data(), values.data(), h.bytes.size());
  return h;
}

float channel(const Texel &texel, int c) { return std::bit_cast<float>(texel.c[c]); }

TEST(TextureFiltering, LinearWeightsHaveEightFractionalBits) {
  HostTexture h = float_row({0.0f, 256.0f, 512.0f});
  h.t.linear_filter = true;
  struct Case {
    float x, expected;
  };
  // x - 0.5 = 0.3 weighs texel 1 by round(76.8) / 256 = 77/256, not by 0.3.
  const Case cases[] = {{0.8f, 77.0f},   {0.5f, 0.0f},   {1.0f, 128.0f},
                        {1.4999f, 256.0f}, // a fraction within 1/512 of 1 rounds to 1
                        {0.0f, 0.0f},    // clamped: both texels are texel 0
                        {3.0f, 512.0f},  {0.502f, 1.0f}}; // 0.002 * 256 = 0.512 rounds to 1
  for (const Case &c : cases) {
    Texel texel;
    ASSERT_TRUE(h.sample(c.x, 0, texel));
    EXPECT_EQ(channel(texel, 0), c.expected) << "x = " << c.x;
    EXPECT_EQ(channel(texel, 1), 0.0f);
    EXPECT_EQ(channel(texel, 3), 1.0f) << "a missing w reads 1";
  }
}

TEST(TextureFiltering, LinearFilteringWrapsAndMirrorsAtTheEdges) {
  HostTexture h = float_row({10.0f, 20.0f, 30.0f, 40.0f});
  h.t.linear_filter = true;
  h.t.normalized_coords = true;
  struct Case {
    TextureAddress mode;
    float x, expected;
  };
  // x = 0 is texel -0.5: halfway between texel -1 and texel 0.
  const Case cases[] = {{TextureAddress::Wrap, 0.0f, 25.0f},   // texels 3 and 0
                        {TextureAddress::Mirror, 0.0f, 10.0f}, // texels 0 and 0
                        {TextureAddress::Clamp, 1.0f, 40.0f},  // texels 3 and 3
                        {TextureAddress::Border, 1.0f, 20.0f}, // texel 3 and a border of 0
                        {TextureAddress::Wrap, 1.0f, 25.0f}};
  for (const Case &c : cases) {
    h.t.address_mode[0] = c.mode;
    Texel texel;
    ASSERT_TRUE(h.sample(c.x, 0, texel));
    EXPECT_EQ(channel(texel, 0), c.expected) << "mode " << int(c.mode) << ", x = " << c.x;
  }
}

TEST(TextureFiltering, BilinearWeighsFourTexelsInOrder) {
  HostTexture h;
  h.t.width = 2;
  h.t.height = 2;
  h.t.dims = 2;
  h.t.pitch = 8;
  h.t.linear_filter = true;
  const float texels[4] = {1.0f, 2.0f, 3.0f, 5.0f};
  h.bytes.resize(16);
  std::memcpy(h.bytes.data(), texels, 16);
  Texel texel;
  ASSERT_TRUE(h.sample(1.25f, 0.75f, texel)); // weights a = 0.75 (x), b = 0.25 (y)
  const float a = 0.75f, b = 0.25f;
  const float expected =
      (1 - a) * (1 - b) * 1.0f + a * (1 - b) * 2.0f + (1 - a) * b * 3.0f + a * b * 5.0f;
  EXPECT_EQ(channel(texel, 0), expected);
}

TEST(TextureReadModes, IntegersReadAsNormalisedFloatsOrAsThemselves) {
  struct Case {
    exec::TexelKind kind;
    bool normalized;
    uint8_t raw;
    uint32_t expected_bits;
  };
  const Case cases[] = {
      {exec::TexelKind::Unsigned, true, 255, std::bit_cast<uint32_t>(1.0f)},
      {exec::TexelKind::Unsigned, true, 51, std::bit_cast<uint32_t>(51.0f / 255.0f)},
      {exec::TexelKind::Signed, true, 0x81, std::bit_cast<uint32_t>(-1.0f)}, // -127
      {exec::TexelKind::Signed, true, 0x80, std::bit_cast<uint32_t>(-1.0f)}, // -128 clamps
      {exec::TexelKind::Signed, true, 0x7f, std::bit_cast<uint32_t>(1.0f)},
      {exec::TexelKind::Signed, false, 0xfe, uint32_t(-2)},
      {exec::TexelKind::Unsigned, false, 0xfe, 254u},
  };
  for (const Case &c : cases) {
    HostTexture h;
    h.t.kind = c.kind;
    h.t.channels = 1;
    h.t.channel_bytes = 1;
    h.t.normalized_float = c.normalized;
    h.t.pitch = 1;
    h.bytes = {c.raw};
    Texel texel;
    ASSERT_TRUE(h.sample(0.5f, 0, texel));
    EXPECT_EQ(texel.c[0], c.expected_bits) << "raw " << int(c.raw);
  }
}

TEST(TextureReadModes, HalfFloatTexelsReadAsFloats) {
  HostTexture h;
  h.t.channels = 2;
  h.t.channel_bytes = 2;
  h.t.pitch = 4;
  const uint16_t halves[2] = {0x3e00 /* 1.5 */, 0x8001 /* -2^-24 */};
  h.bytes.resize(4);
  std::memcpy(h.bytes.data(), halves, 4);
  Texel texel;
  ASSERT_TRUE(h.sample(0.5f, 0, texel));
  EXPECT_EQ(channel(texel, 0), 1.5f);
  EXPECT_EQ(channel(texel, 1), -std::ldexp(1.0f, -24));
}

// tex in a kernel: a 1D float texture read at x = 1.5 (texel 1) into out[0].
class TextureLaunch : public testing::Test {
protected:
  std::optional<exec::Fault> fetch(uint64_t handle, float *out) {
    const std::string body = "  mov.u64 %rd1, " + std::to_string(handle) + R"(;
  mov.f32 %f1, 0f3FC00000;
  tex.1d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1}];
  st.global.f32 [%rd0], %f2;)";
    exec::Kernel kernel =
        exec_test::decode_ok(exec_test::one_output_kernel(body, "  .reg .f32 %f<8>;\n"));
    uint64_t pointer = reinterpret_cast<uintptr_t>(out);
    exec::LaunchShape shape;
    shape.grid.x = shape.block.x = 1;
    return exec::run_kernel(kernel, shape, &pointer, memory_, {.workers = 1});
  }
  uint64_t texture_over(void *texels, uint32_t width) {
    TextureObject t;
    t.address = reinterpret_cast<uintptr_t>(texels);
    t.width = width;
    t.pitch = width * 4;
    return memory_.textures().add(t);
  }
  exec::DeviceMemory memory_;
};

TEST_F(TextureLaunch, FetchesThroughALiveObject) {
  auto *texels = static_cast<float *>(memory_.allocate(16));
  texels[1] = 42.0f;
  auto *out = static_cast<float *>(memory_.allocate(4));
  EXPECT_FALSE(fetch(texture_over(texels, 4), out));
  EXPECT_EQ(out[0], 42.0f);
}

TEST_F(TextureLaunch, AHandleOfNoLiveObjectIsAnIllegalInstruction) {
  auto *texels = memory_.allocate(16);
  auto *out = static_cast<float *>(memory_.allocate(4));
  const uint64_t handle = texture_over(texels, 4);
  ASSERT_TRUE(memory_.textures().remove(handle));
  for (uint64_t stale : {handle, uint64_t(0)}) {
    std::optional<exec::Fault> fault = fetch(stale, out);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalInstruction);
    EXPECT_NE(fault->detail.find("which is no live texture object"), std::string::npos)
        << fault->detail;
  }
}

TEST_F(TextureLaunch, AFetchFromFreedMemoryIsAnIllegalAddress) {
  void *texels = memory_.allocate(16);
  auto *out = static_cast<float *>(memory_.allocate(4));
  const uint64_t handle = texture_over(texels, 4);
  ASSERT_TRUE(memory_.release(texels));
  std::optional<exec::Fault> fault = fetch(handle, out);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalAddress);
  EXPECT_NE(fault->detail.find("texture fetch of 4 bytes"), std::string::npos) << fault->detail;
}

TEST_F(TextureLaunch, TxqReadsTheObjectsProperties) {
  TextureObject t;
  t.width = 7;
  t.height = 3;
  t.dims = 2;
  t.normalized_coords = true;
  t.linear_filter = true;
  const uint64_t handle = memory_.textures().add(t);
  const std::string body = "  mov.u64 %rd1, " + std::to_string(handle) + R"(;
  txq.width.b32 %r1, [%rd1];
  txq.height.b32 %r2, [%rd1];
  txq.depth.b32 %r3, [%rd1];
  txq.normalized_coords.b32 %r4, [%rd1];
  txq.filter_mode.b32 %r5, [%rd1];
  st.global.v4.u32 [%rd0], {%r1, %r2, %r3, %r4};
  st.global.u32 [%rd0+16], %r5;)";
  exec::Kernel kernel = exec_test::decode_ok(exec_test::one_output_kernel(body));
  auto *out = static_cast<uint32_t *>(memory_.allocate(32));
  uint64_t pointer = reinterpret_cast<uintptr_t>(out);
  exec::LaunchShape shape;
  shape.grid.x = shape.block.x = 1;
  ASSERT_FALSE(exec::run_kernel(kernel, shape, &pointer, memory_, {.workers = 1}));
  const uint32_t expected[5] = {7, 3, 1, 1, 1};
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(out[k], expected[k]) << "query " << k;
}

TEST(TextureDecode, FormsNotExecutedAreRefusedAndMalformedOnesInvalid) {
  using Status = exec::DecodeResult::Status;
  struct Case {
    const char *body;
    Status expected;
  };
  const Case cases[] = {
      {"  tex.2dms.v4.f32.s32 {%f1, %f2, %f3, %f4}, [%rd1, {%r1, %r2, %r3, %r4}];",
       Status::Unsupported},
      // A texel offset after the level.
      {"  tex.level.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%f5, %f6}], %f7, {%r1, %r2};",
       Status::Unsupported},
      {"  tex.level.2d.v4.f32.s32 {%f1, %f2, %f3, %f4}, [%rd1, {%r5, %r6}], %f7;",
       Status::Invalid},
      {"  tex.grad.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%f5, %f6}], {%f7, %f7};",
       Status::Invalid},
      {"  tex.grad.3d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%f5, %f6, %f7, %f7}], {%f7, %f7},"
       " {%f7, %f7};",
       Status::Invalid},
      {"  tex.cube.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%f5, %f6}];", Status::Invalid},
      {"  tex.cube.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%f5, %f6, %f7, %f7}];", Status::Ok},
      {"  tex.level.acube.v4.u32.f32 {%r1, %r2, %r3, %r4}, [%rd1, {%r5, %f5, %f6, %f7}], "
       "0f3F800000;",
       Status::Ok},
      {"  tex.grad.a2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%r5, %f5, %f6, %f6}], {%f7, %f7},"
       " {%f7, %f7};",
       Status::Ok},
      {"  tex.base.1d.v4.s32.f32 {%r1, %r2, %r3, %r4}, [%rd1, {%f5}];", Status::Ok},
      {"  suld.b.cube.b32.trap {%r1}, [%rd1, {%r5, %r6, %r7, %r7}];", Status::Unsupported},
      {"  suld.p.2d.v4.b32.trap {%r1, %r2, %r3, %r4}, [%rd1, {%r5, %r6}];", Status::Unsupported},
      {"  sured.b.add.1d.u32.trap [%rd1, {%r1}], %r2;", Status::Unsupported},
      {"  tex.2d.v4.f32.f32 {%f1, %f2}, [%rd1, {%f5, %f6}];", Status::Invalid},
      {"  tex.3d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%f5, %f6}];", Status::Invalid},
      {"  tex.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%r1, {%f5, %f6}];", Status::Invalid},
      {"  sust.b.1d.v2.b32.zero [%rd1, {%r1}], {%r2};", Status::Invalid},
      {"  tex.2d.v4.f32.f32 {%f1, %f2, %f3, %f4}, [%rd1, {%f5, %f6}];", Status::Ok},
      {"  tex.a1d.v4.s32.f32 {%r1, %r2, %r3, %r4}, [%rd1, {%r5, %f6}];", Status::Ok},
      {"  sust.b.3d.v2.b16.clamp [%rd1, {%r1, %r2, %r3, %r3}], {%h1, %h2};", Status::Ok},
  };
  for (const Case &c : cases) {
    exec::DecodeResult result = exec_test::decode_text(
        exec_test::one_output_kernel(c.body, "  .reg .f32 %f<8>;\n"));
    EXPECT_EQ(result.status, c.expected) << c.body << ": " << result.message;
  }
}

// suld.b.1d.b32 of a 4-texel float surface at byte x, with each boundary mode, into out[0].
TEST_F(TextureLaunch, SurfaceAccessesOutsideFollowTheirBoundaryMode) {
  auto *texels = static_cast<float *>(memory_.allocate(16));
  for (int k = 0; k < 4; ++k)
    texels[k] = float(k + 1);
  TextureObject t;
  t.address = reinterpret_cast<uintptr_t>(texels);
  t.width = 4;
  t.pitch = 16;
  t.surface = true;
  const uint64_t surface = memory_.textures().add(t);
  auto *out = static_cast<float *>(memory_.allocate(4));
  struct Case {
    const char *mode;
    int x_bytes;
    std::optional<exec::Fault::Kind> fault;
    float expected;
  };
  const Case cases[] = {
      {"clamp", 12, std::nullopt, 4.0f},
      {"clamp", 40, std::nullopt, 4.0f},
      {"clamp", -8, std::nullopt, 1.0f},
      {"zero", 16, std::nullopt, 0.0f},
      {"trap", 16, exec::Fault::Kind::IllegalAddress, 0.0f},
      {"trap", 6, exec::Fault::Kind::MisalignedAddress, 0.0f},
  };
  for (const Case &c : cases) {
    out[0] = -1.0f;
    const std::string body = "  mov.u64 %rd1, " + std::to_string(surface) +
                             ";\n  mov.u32 %r1, " + std::to_string(c.x_bytes) +
                             ";\n  suld.b.1d.b32." + c.mode +
                             " {%r2}, [%rd1, {%r1}];\n  st.global.u32 [%rd0], %r2;";
    exec::Kernel kernel = exec_test::decode_ok(exec_test::one_output_kernel(body));
    uint64_t pointer = reinterpret_cast<uintptr_t>(out);
    exec::LaunchShape shape;
    shape.grid.x = shape.block.x = 1;
    std::optional<exec::Fault> fault =
        exec::run_kernel(kernel, shape, &pointer, memory_, {.workers = 1});
    EXPECT_EQ(fault.has_value(), c.fault.has_value()) << c.mode << " at " << c.x_bytes;
    if (fault && c.fault)
      EXPECT_EQ(fault->kind, *c.fault) << c.mode << " at " << c.x_bytes << ": " << fault->detail;
    if (!c.fault)
      EXPECT_EQ(out[0], c.expected) << c.mode << " at " << c.x_bytes;
  }
  // A texture fetch through a surface object's handle names no texture object.
  std::optional<exec::Fault> fault = fetch(surface, out);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalInstruction);
}

} // namespace
