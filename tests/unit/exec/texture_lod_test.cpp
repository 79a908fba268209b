// Levels of detail, cubemaps and sRGB texels: the level a fetch reads after the texture's bias
// and clamps, trilinear blending with 8 fractional bits, gradients, the face and texel a
// cubemap direction reads, sRGB-to-linear reads; and tex.level, tex.grad and tex.cube in a
// kernel, through the right and the wrong kind of texture and over freed memory.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "exec/executor.h"
#include "exec/memory/textures.h"
#include "exec_test_support.h"

namespace {

using exec::TextureObject;
using exec::texture::LevelOfDetail;
using exec::texture::Texel;

// A float texture in host memory, one vector per level; each texel's value is given by
// `value(level, x, y, layer)`. Read without checks: the sampler's arithmetic alone.
struct HostMipmap {
  TextureObject t;
  std::vector<std::vector<float>> levels;
  template <class Value>
  HostMipmap(uint32_t width, uint32_t height, uint32_t layers, uint32_t count, Value value) {
    t.dims = height > 1 ? 2 : 1;
    t.level_count = uint8_t(count);
    t.max_level = float(count - 1);
    t.layered = layers > 1;
    levels.resize(count);
    for (uint32_t l = 0; l < count; ++l) {
      const uint32_t w = std::max(width >> l, 1u), h = std::max(height >> l, 1u);
      std::vector<float> &texels = levels[l];
      texels.resize(size_t(w) * h * layers);
      for (uint32_t z = 0; z < layers; ++z)
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x)
            texels[(size_t(z) * h + y) * w + x] = value(l, x, y, z);
      exec::TextureLevel level{
          reinterpret_cast<uintptr_t>(texels.data()), w * 4ull, w * 4ull * h, w, h, layers};
      if (l == 0) {
        t.address = level.address, t.pitch = level.pitch, t.slice_pitch = level.slice_pitch;
        t.width = w, t.height = h, t.depth = layers;
      } else {
        t.mip[l - 1] = level;
      }
    }
  }
  float fetch(float x, float y, float z, int64_t layer, const LevelOfDetail &lod) const {
    auto read = [](const TextureObject &level, int64_t tx, int64_t ty, int64_t tz, Texel &texel) {
      std::memcpy(&texel.c[0],
                  reinterpret_cast<const char *>(level.address) + tz * level.slice_pitch +
                      ty * level.pitch + tx * 4,
                  4);
      return true;
    };
    Texel texel;
    const float coords[3] = {x, y, z};
    EXPECT_TRUE(exec::texture::fetch(t, coords, layer, lod, false, read, texel));
    return std::bit_cast<float>(texel.c[0]);
  }
};

LevelOfDetail level(float lod) {
  LevelOfDetail l;
  l.kind = LevelOfDetail::Kind::Level;
  l.level = lod;
  return l;
}

TEST(TextureLevels, TheLevelIsBiasedClampedAndTakenAsTheGuideSays) {
  // 8 texels wide, 4 levels; every texel of level l holds 10 l.
  struct Case {
    float lod, bias, min, max;
    bool linear;
    float expected;
  };
  const Case cases[] = {
      {0.5f, 0, 0, 3, false, 0},   // nearest: a half goes down
      {0.51f, 0, 0, 3, false, 10}, // and anything more up
      {2.6f, 0, 0, 3, false, 30},
      {7.0f, 0, 0, 3, false, 30}, // past the last level
      {-3.0f, 0, 0, 3, false, 0},
      {0.6f, 1, 0, 3, false, 20}, // biased to 1.6
      {3.0f, 0, 0, 1, false, 10}, // the maximum clamp
      {0.0f, 0, 2, 3, false, 20}, // the minimum clamp
      {NAN, 0, 1, 3, false, 10},  // a NaN level reads the minimum
      {1.25f, 0, 0, 3, true, 12.5f},
      // 0.3 weighs the upper level by round(76.8) / 256 = 77/256.
      {1.3f, 0, 0, 3, true, 3330.0f / 256.0f},
      {2.999f, 0, 0, 3, true, 30}, // a weight within 1/512 of 1 is 1
      {3.5f, 0, 0, 3, true, 30},
      {-1.0f, 0.5f, 0, 3, true, 0},
      {0.75f, 0.5f, 0, 1, true, 10}, // clamped to level 1 before blending
  };
  for (const Case &c : cases) {
    HostMipmap m(8, 1, 1, 4, [](uint32_t l, uint32_t, uint32_t, uint32_t) { return 10.0f * l; });
    m.t.level_bias = c.bias;
    m.t.min_level = c.min;
    m.t.max_level = c.max;
    m.t.mip_linear = c.linear;
    m.t.normalized_coords = true;
    EXPECT_EQ(m.fetch(0.3f, 0, 0, 0, level(c.lod)), c.expected)
        << "level " << c.lod << " bias " << c.bias << " clamps " << c.min << ", " << c.max
        << (c.linear ? " linear" : " point");
  }
}

TEST(TextureLevels, EveryLevelReadsTheSamePointOfTheImage) {
  // Level l's texel x holds 100 l + x: 8, 4, 2 and 1 texels.
  HostMipmap m(8, 1, 1, 4,
               [](uint32_t l, uint32_t x, uint32_t, uint32_t) { return 100.0f * l + x; });
  struct Case {
    bool normalized;
    float x, lod, expected;
  };
  const Case cases[] = {
      {false, 5.0f, 1, 102}, // texel 5 of 8 is texel 2.5 of 4
      {false, 7.9f, 2, 201}, {false, 5.0f, 3, 300}, {true, 0.7f, 1, 102}, // 0.7 of 4 texels
      {true, 0.7f, 0, 5},    {true, 0.99f, 2, 201},
  };
  for (const Case &c : cases) {
    m.t.normalized_coords = c.normalized;
    EXPECT_EQ(m.fetch(c.x, 0, 0, 0, level(c.lod)), c.expected)
        << (c.normalized ? "normalised " : "") << "x " << c.x << " at level " << c.lod;
  }
}

TEST(TextureLevels, GradientsGiveTheLevelOfTheLongerOne) {
  // 16 x 16, 5 levels; every texel of level l holds l.
  HostMipmap m(16, 16, 1, 5, [](uint32_t l, uint32_t, uint32_t, uint32_t) { return float(l); });
  struct Case {
    bool normalized;
    float dx[2], dy[2];
    float expected;
  };
  const Case cases[] = {
      {true, {2.0f / 16, 0}, {0, 1.0f / 16}, 1},   // 2 texels a step: level 1
      {true, {0, 0}, {0, 0}, 0},                   // no change: level 0
      {true, {3.0f / 16, 4.0f / 16}, {0, 0}, 2},   // 5 texels: log2 5 = 2.32
      {true, {1.0f / 16, 0}, {0, -11.0f / 16}, 3}, // 11 texels: 3.46
      {true, {100, 0}, {0, 0}, 4},                 // past the last level
      {false, {4, 0}, {0, 1}, 2},                  // unnormalised: in texels
      {false, {0, 0}, {1.5f, 1.5f}, 1},            // 2.12 texels: 1.08
  };
  for (const Case &c : cases) {
    m.t.normalized_coords = c.normalized;
    LevelOfDetail lod;
    lod.kind = LevelOfDetail::Kind::Grad;
    lod.dx[0] = c.dx[0], lod.dx[1] = c.dx[1], lod.dy[0] = c.dy[0], lod.dy[1] = c.dy[1];
    EXPECT_EQ(m.fetch(0.25f, 0.25f, 0, 0, lod), c.expected)
        << "dx (" << c.dx[0] << ", " << c.dx[1] << "), dy (" << c.dy[0] << ", " << c.dy[1] << ")";
  }
}

TEST(TextureCubemaps, TheMajorAxisPicksTheFaceAndItsTexel) {
  // Two cubes of 4 x 4 faces; the texel (x, y) of layer k holds 100 k + 4 y + x.
  HostMipmap m(4, 4, 12, 1, [](uint32_t, uint32_t x, uint32_t y, uint32_t layer) {
    return 100.0f * layer + 4.0f * y + x;
  });
  m.t.cubemap = true;
  struct Case {
    float x, y, z;
    int64_t cube;
    float expected;
  };
  const Case cases[] = {
      {1, 0.5f, -0.25f, 0, 6},    // +x: s = -z, t = -y; (0.625, 0.25)
      {-2, 1, 1, 0, 107},         // -x: s = z, t = -y; (0.75, 0.25)
      {0.5f, 1, -0.25f, 0, 207},  // +y: s = x, t = z; (0.75, 0.375)
      {0.5f, -1, -0.25f, 0, 311}, // -y: s = x, t = -z; (0.75, 0.625)
      {0.5f, 0.25f, 1, 0, 407},   // +z: s = x, t = -y; (0.75, 0.375)
      {0.5f, 0.25f, -1, 0, 505},  // -z: s = -x, t = -y; (0.25, 0.375)
      {1, 1, 0, 0, 211},          // a tie of x and y goes to y; s = 1 clamps to the edge
      {1, 1, 1, 0, 403},          // a tie of all three goes to z
      {0.5f, 0.25f, -1, 1, 1105}, // the second cube's -z face: layer 11
      {0.5f, 0.25f, -1, 7, 1105}, // a cube past the last clamps
      {0.5f, 0.25f, -1, -1, 505},
  };
  for (const Case &c : cases)
    EXPECT_EQ(m.fetch(c.x, c.y, c.z, c.cube, LevelOfDetail{}), c.expected)
        << "direction (" << c.x << ", " << c.y << ", " << c.z << ") of cube " << c.cube;
}

TEST(TextureCubemaps, GradientsAreTakenOnTheFace) {
  // 16 x 16 faces, 5 levels; every texel of level l holds l. On the +z face at (0, 0, 1), a
  // step of 1/8 in x moves s by 1/16: one texel.
  HostMipmap m(16, 16, 6, 5, [](uint32_t l, uint32_t, uint32_t, uint32_t) { return float(l); });
  m.t.cubemap = true;
  struct Case {
    float dx, expected;
  };
  const Case cases[] = {{1.0f / 8, 0}, {4.0f / 8, 2}, {16.0f / 8, 4}};
  for (const Case &c : cases) {
    LevelOfDetail lod;
    lod.kind = LevelOfDetail::Kind::Grad;
    lod.dx[0] = c.dx;
    EXPECT_EQ(m.fetch(0, 0, 1, 0, lod), c.expected) << "dx " << c.dx;
  }
}

// The sRGB transfer function as it is published, in double precision.
float srgb_reference(uint8_t v) {
  const double c = v / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

TEST(TextureSrgb, ColourChannelsReadAsLinearAndAlphaAsItIs) {
  TextureObject t;
  t.kind = exec::TexelKind::Unsigned;
  t.channels = 4;
  t.channel_bytes = 1;
  t.normalized_float = true;
  t.srgb = true;
  t.width = 2;
  t.pitch = 8;
  const uint8_t texels[8] = {0, 10, 200, 128, 255, 255, 11, 255};
  t.address = reinterpret_cast<uintptr_t>(texels);
  auto read = [](const TextureObject &level, int64_t x, int64_t, int64_t, Texel &texel) {
    for (int c = 0; c < 4; ++c)
      texel.c[c] = reinterpret_cast<const uint8_t *>(level.address)[x * 4 + c];
    return true;
  };
  auto fetch = [&](float x) {
    Texel texel;
    const float coords[3] = {x, 0, 0};
    EXPECT_TRUE(exec::texture::fetch(t, coords, 0, LevelOfDetail{}, false, read, texel));
    return std::array<float, 4>{std::bit_cast<float>(texel.c[0]), std::bit_cast<float>(texel.c[1]),
                                std::bit_cast<float>(texel.c[2]), std::bit_cast<float>(texel.c[3])};
  };
  std::array<float, 4> got = fetch(0.5f);
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_EQ(got[1], srgb_reference(10)); // the linear part: 10 / 255 / 12.92
  EXPECT_EQ(got[2], srgb_reference(200));
  EXPECT_EQ(got[3], 128.0f / 255.0f) << "alpha is not converted";
  // Linear filtering weighs the converted texels: halfway from 0 to 1 is 0.5, where
  // converting after filtering would give 0.21.
  t.linear_filter = true;
  got = fetch(1.0f);
  EXPECT_EQ(got[0], 0.5f);
  EXPECT_EQ(got[2], 0.5f * srgb_reference(200) + 0.5f * srgb_reference(11));
}

// tex.level, tex.grad and tex.cube in a kernel, the result's x into out[0].
class TextureLodLaunch : public testing::Test {
protected:
  std::optional<exec::Fault> run(const std::string &fetch, uint64_t handle, float *out) {
    const std::string body = "  mov.u64 %rd1, " + std::to_string(handle) + R"(;
  mov.f32 %f1, 0f3E800000;
  mov.f32 %f6, 0f3F800000;
  mov.f32 %f7, 0f3E000000;
  mov.u32 %r1, 0;
)" + fetch + "\n  st.global.f32 [%rd0], %f2;";
    exec::Kernel kernel =
        exec_test::decode_ok(exec_test::one_output_kernel(body, "  .reg .f32 %f<8>;\n"));
    uint64_t pointer = reinterpret_cast<uintptr_t>(out);
    exec::LaunchShape shape;
    shape.grid.x = shape.block.x = 1;
    return exec::run_kernel(kernel, shape, &pointer, memory_, {.workers = 1});
  }
  // A 2D mipmapped float texture of 8 x 8 texels in device memory, 4 levels; level l's texels
  // hold l + 1. Its levels' allocations go to `levels`.
  uint64_t mipmap(std::vector<void *> &levels, bool cubemap = false) {
    TextureObject t;
    t.dims = 2;
    t.normalized_coords = true;
    t.level_count = 4;
    t.max_level = 3;
    t.cubemap = cubemap;
    t.layered = cubemap;
    for (uint32_t l = 0; l < 4; ++l) {
      const uint32_t side = 8 >> l, layers = cubemap ? 6 : 1;
      auto *texels = static_cast<float *>(memory_.allocate(side * side * layers * 4));
      for (uint32_t k = 0; k < side * side * layers; ++k)
        texels[k] = float(l + 1);
      levels.push_back(texels);
      const exec::TextureLevel level{
          reinterpret_cast<uintptr_t>(texels), side * 4ull, side * side * 4ull, side, side, layers};
      if (l == 0) {
        t.address = level.address, t.pitch = level.pitch, t.slice_pitch = level.slice_pitch;
        t.width = t.height = side;
        t.depth = layers;
      } else {
        t.mip[l - 1] = level;
      }
    }
    return memory_.textures().add(t);
  }
  exec::DeviceMemory memory_;
};

TEST_F(TextureLodLaunch, LevelsAndGradientsPickTheLevelRead) {
  std::vector<void *> levels;
  const uint64_t handle = mipmap(levels);
  auto *out = static_cast<float *>(memory_.allocate(4));
  struct Case {
    const char *fetch;
    float expected;
  };
  const Case cases[] = {
      {"  tex.level.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}], %f6;", 2},
      {"  tex.level.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}], 0f40400000;", 4},
      {"  tex.base.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}];", 1},
      {"  tex.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}];", 1},
      // Gradients of (2, 1) texels and (1, 1): log2 of sqrt 5 is 1.16, level 1.
      {"  tex.grad.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}], {%f1, %f7}, {%f7, "
       "%f7};",
       2},
      // (8, 1) texels: log2 of sqrt 65 is 3.01, level 3.
      {"  tex.grad.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}], {%f6, %f7}, {%f7, "
       "%f7};",
       4},
  };
  for (const Case &c : cases) {
    out[0] = -1;
    ASSERT_FALSE(run(c.fetch, handle, out)) << c.fetch;
    EXPECT_EQ(out[0], c.expected) << c.fetch;
  }
}

TEST_F(TextureLodLaunch, ACubemapFetchNeedsACubemapAndTheOtherWayRound) {
  std::vector<void *> levels;
  const uint64_t plain = mipmap(levels), cube = mipmap(levels, true);
  auto *out = static_cast<float *>(memory_.allocate(4));
  const std::string cube_fetch =
      "  tex.level.cube.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f6, %f1, %f1}], %f6;";
  ASSERT_FALSE(run(cube_fetch, cube, out));
  EXPECT_EQ(out[0], 2.0f);
  struct Case {
    std::string fetch;
    uint64_t handle;
    const char *says;
  };
  const Case cases[] = {
      {cube_fetch, plain, "which is no cubemap"},
      {"  tex.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}];", cube,
       "which needs tex.cube"},
      {"  tld4.r.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}];", cube,
       "tld4 of a cubemap"},
  };
  for (const Case &c : cases) {
    std::optional<exec::Fault> fault = run(c.fetch, c.handle, out);
    ASSERT_TRUE(fault) << c.fetch;
    EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalInstruction);
    EXPECT_NE(fault->detail.find(c.says), std::string::npos) << fault->detail;
  }
}

TEST_F(TextureLodLaunch, AFetchFromAFreedLevelIsAnIllegalAddress) {
  std::vector<void *> levels;
  const uint64_t handle = mipmap(levels);
  auto *out = static_cast<float *>(memory_.allocate(4));
  ASSERT_TRUE(memory_.release(levels[1]));
  const std::string level_one =
      "  tex.level.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}], %f6;";
  std::optional<exec::Fault> fault = run(level_one, handle, out);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->kind, exec::Fault::Kind::IllegalAddress);
  EXPECT_NE(fault->detail.find("texture fetch"), std::string::npos) << fault->detail;
  // The levels still live read as before.
  ASSERT_FALSE(
      run("  tex.level.2d.v4.f32.f32 {%f2, %f3, %f4, %f5}, [%rd1, {%f1, %f1}], 0f40000000;", handle,
          out));
  EXPECT_EQ(out[0], 3.0f);
}

} // namespace
