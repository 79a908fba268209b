// Texture and surface objects as the device sees them: what a handle names (the texels' memory, their
// format and shape, and how a fetch addresses and filters them), the table of live handles the
// runtime fills, and the sampling every tex instruction does: levels of detail, cubemap faces,
// sRGB texels.
#pragma once

#include <array>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <unordered_map>

namespace exec {

enum class TexelKind : uint8_t { Signed, Unsigned, Float };
// cudaTextureAddressMode's values.
enum class TextureAddress : uint8_t { Wrap = 0, Clamp = 1, Mirror = 2, Border = 3 };

// A level of a mipmapped texture after the first: its memory and shape.
struct TextureLevel {
  uint64_t address = 0, pitch = 0, slice_pitch = 0;
  uint32_t width = 1, height = 1, depth = 1;
};
constexpr uint32_t kMaxTextureLevels = 18; // 1 + log2 of the widest texture, 131,072

struct TextureObject {
  uint64_t address = 0;                 // texel (0, 0, 0)
  uint64_t pitch = 0, slice_pitch = 0;  // bytes between rows and between slices or layers
  uint32_t width = 1, height = 1, depth = 1; // texels; depth counts the layers of a layered one
  uint8_t dims = 1;                     // coordinates a fetch takes: 1, 2 or 3
  bool layered = false;
  bool linear_memory = false; // over cudaMalloc memory: a fetch outside it reads zeros
  uint8_t channels = 1, channel_bytes = 4;
  TexelKind kind = TexelKind::Float;
  TextureAddress address_mode[3] = {TextureAddress::Clamp, TextureAddress::Clamp,
                                    TextureAddress::Clamp};
  bool linear_filter = false;
  bool normalized_float = false; // 8- and 16-bit integers read as floats in [0, 1] or [-1, 1]
  bool normalized_coords = false;
  float border[4] = {0, 0, 0, 0};
  bool surface = false; // a surface object (suld, sust), not a texture object (tex)
  bool cubemap = false;  // layered, six layers a cube; fetched by direction
  bool srgb = false;     // 8-bit x, y, z channels hold sRGB values, read as linear ones
  // A mipmapped texture: the fields above are level 0, `mip` the levels after it.
  uint8_t level_count = 1;
  TextureLevel mip[kMaxTextureLevels - 1];
  bool mip_linear = false; // blend the two nearest levels, or take the nearest
  float level_bias = 0, min_level = 0, max_level = 0;
  uint32_t texel_bytes() const { return uint32_t(channels) * channel_bytes; }
  // The texture as level `level` (0 to level_count - 1) of it.
  TextureObject at_level(uint32_t level) const {
    TextureObject out = *this;
    if (level == 0)
      return out;
    const TextureLevel &l = mip[level - 1];
    out.address = l.address;
    out.pitch = l.pitch;
    out.slice_pitch = l.slice_pitch;
    out.width = l.width;
    out.height = l.height;
    out.depth = l.depth;
    return out;
  }
};

// The live texture objects by handle. Handles start at 1 and are never reused, so a stale one
// is told from a live one.
class TextureTable {
public:
  uint64_t add(const TextureObject &object) {
    std::lock_guard lock(mutex_);
    const uint64_t handle = next_++;
    objects_.emplace(handle, object);
    return handle;
  }
  bool remove(uint64_t handle) {
    std::lock_guard lock(mutex_);
    return objects_.erase(handle) != 0;
  }
  // Many workers look up at once; the runtime's changes are rare.
  std::optional<TextureObject> find(uint64_t handle) const {
    std::shared_lock lock(mutex_);
    auto found = objects_.find(handle);
    if (found == objects_.end())
      return std::nullopt;
    return found->second;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    objects_.clear();
  }

private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint64_t, TextureObject> objects_;
  uint64_t next_ = 1;
};

namespace texture {

// One texel's channels as 32-bit results: floats' bits, or integers sign- or zero-extended.
struct Texel {
  uint32_t c[4] = {0, 0, 0, 0};
};

inline float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h >> 15) << 31, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  if (exponent == 0)
    return std::bit_cast<float>(sign) + (sign ? -1.0f : 1.0f) * std::ldexp(float(mantissa), -24);
  if (exponent == 31)
    return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// A channel's value as a float, for filtering or a float result: floats as they are, 8- and
// 16-bit integers normalised when the read mode says so, other integers converted.
inline float channel_float(const TextureObject &t, uint32_t raw) {
  if (t.kind == TexelKind::Float)
    return t.channel_bytes == 2 ? half_to_float(uint16_t(raw)) : std::bit_cast<float>(raw);
  const int bits = t.channel_bytes * 8;
  if (t.kind == TexelKind::Unsigned) {
    const float value = float(raw);
    return t.normalized_float ? value / float((uint64_t(1) << bits) - 1) : value;
  }
  const float value = float(int32_t(raw));
  return t.normalized_float ? std::fmax(value / float((uint64_t(1) << (bits - 1)) - 1), -1.0f)
                            : value;
}

// An 8-bit sRGB value as linear, by the sRGB transfer function.
inline float srgb_to_linear(uint32_t raw) {
  static const auto table = [] {
    std::array<float, 256> out{};
    for (int v = 0; v < 256; ++v) {
      const double c = v / 255.0;
      out[v] = float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return out;
  }();
  return table[raw & 0xff];
}

// Channel c of a texel as a float: sRGB textures convert x, y and z (never w) to linear.
inline float texel_float(const TextureObject &t, uint32_t raw, int c) {
  return t.srgb && c < 3 ? srgb_to_linear(raw) : channel_float(t, raw);
}

// A result is floats when the texture holds floats or reads integers normalised.
inline bool returns_float(const TextureObject &t) {
  return t.kind == TexelKind::Float || t.normalized_float;
}

// The texel index an address mode makes of index i along a dimension of n texels; nullopt
// for a border texel. Wrap and mirror need normalised coordinates; without them they clamp,
// as GPUs do.
inline std::optional<int64_t> address_index(int64_t i, int64_t n, TextureAddress mode,
                                            bool normalized) {
  if (!normalized && (mode == TextureAddress::Wrap || mode == TextureAddress::Mirror))
    mode = TextureAddress::Clamp;
  switch (mode) {
  case TextureAddress::Wrap:
    return ((i % n) + n) % n;
  case TextureAddress::Mirror: {
    const int64_t m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
  }
  case TextureAddress::Clamp:
    return i < 0 ? 0 : i >= n ? n - 1 : i;
  case TextureAddress::Border:
    if (i < 0 || i >= n)
      return std::nullopt;
    return i;
  }
  return std::nullopt;
}

// floor(x) as an index, kept far from overflow (a NaN reads index 0).
inline int64_t floor_index(float x) {
  if (!(x == x))
    return 0;
  const float limit = 1099511627776.0f; // 2^40
  return int64_t(std::floor(std::fmin(std::fmax(x, -limit), limit)));
}

// Linear filtering's weight: the fraction in 9-bit fixed point with 8 fractional bits, as the
// texture unit computes it.
inline float filter_weight(float fraction) { return std::nearbyint(fraction * 256.0f) / 256.0f; }

// A fetch of texture `t` at coordinates x, y, z (texels, or normalised ones in [0, 1)) and
// `layer`. `read(x, y, z, &texel)` reads one texel's raw channels and returns false when the
// read faulted; sample returns false then. The result has channels a texture lacks as 0 and
// its w as 1.
template <class Read>
bool sample(const TextureObject &t, float x, float y, float z, int64_t layer, bool integer_coords,
            Read read, Texel &result) {
  const int64_t sizes[3] = {t.width, t.height, t.layered ? 1 : t.depth};
  const float coords[3] = {x, y, z};
  const bool float_result = returns_float(t);
  if (t.layered)
    layer = layer < 0 ? 0 : layer >= int64_t(t.depth) ? int64_t(t.depth) - 1 : layer;
  // The raw channels of texel (i, j, k), the border colour outside, or zeros past the end of
  // linear memory; as floats when filtering or when the result is floats.
  auto texel_at = [&](const int64_t (&index)[3], float (&value)[4], uint32_t (&raw)[4]) {
    int64_t at[3] = {0, 0, t.layered ? layer : 0};
    for (int d = 0; d < t.dims; ++d) {
      std::optional<int64_t> i =
          t.linear_memory
              ? (index[d] >= 0 && index[d] < sizes[d] ? std::optional<int64_t>(index[d])
                                                       : std::nullopt)
              : address_index(index[d], sizes[d], t.address_mode[d],
                              t.normalized_coords && !integer_coords);
      if (!i) {
        for (int c = 0; c < 4; ++c) {
          const float border = t.linear_memory ? 0.0f : t.border[c];
          value[c] = border;
          raw[c] = float_result ? std::bit_cast<uint32_t>(border) : uint32_t(int32_t(border));
        }
        return true;
      }
      at[d] = *i;
    }
    Texel texel;
    if (!read(at[0], at[1], at[2], texel))
      return false;
    for (int c = 0; c < 4; ++c) {
      raw[c] = texel.c[c];
      value[c] = texel_float(t, texel.c[c], c);
    }
    return true;
  };
  auto finish = [&](const float (&value)[4], const uint32_t (&raw)[4]) {
    for (int c = 0; c < 4; ++c) {
      if (c >= t.channels)
        result.c[c] = c == 3 ? (float_result ? std::bit_cast<uint32_t>(1.0f) : 1u) : 0u;
      else
        result.c[c] = float_result ? std::bit_cast<uint32_t>(value[c]) : raw[c];
    }
  };
  float scaled[3];
  for (int d = 0; d < 3; ++d)
    scaled[d] = t.normalized_coords && !integer_coords ? coords[d] * float(sizes[d]) : coords[d];

  if (!t.linear_filter || integer_coords) {
    int64_t index[3] = {0, 0, 0};
    for (int d = 0; d < t.dims; ++d)
      index[d] = floor_index(scaled[d]);
    float value[4];
    uint32_t raw[4];
    if (!texel_at(index, value, raw))
      return false;
    finish(value, raw);
    return true;
  }
  // Linear: the 2, 4 or 8 texels around the point, weighted.
  int64_t base[3] = {0, 0, 0};
  float weight[3] = {0, 0, 0};
  for (int d = 0; d < t.dims; ++d) {
    const float shifted = scaled[d] - 0.5f;
    base[d] = floor_index(shifted);
    weight[d] = filter_weight(shifted - std::floor(shifted));
  }
  float sum[4] = {0, 0, 0, 0};
  const int corners = 1 << t.dims;
  for (int corner = 0; corner < corners; ++corner) {
    int64_t index[3] = {0, 0, 0};
    float w = 1.0f;
    for (int d = 0; d < t.dims; ++d) {
      const bool upper = (corner >> d) & 1;
      index[d] = base[d] + upper;
      w *= upper ? weight[d] : 1.0f - weight[d];
    }
    float value[4];
    uint32_t raw[4];
    if (!texel_at(index, value, raw))
      return false;
    for (int c = 0; c < 4; ++c)
      sum[c] += w * value[c];
  }
  const uint32_t no_raw[4] = {0, 0, 0, 0};
  finish(sum, no_raw);
  return true;
}

// How a fetch gives its level of detail: level 0 (tex and tex.base), a level (tex.level) or
// the gradients of its coordinates (tex.grad).
struct LevelOfDetail {
  enum class Kind : uint8_t { Base, Level, Grad };
  Kind kind = Kind::Base;
  float level = 0;
  float dx[3] = {0, 0, 0}, dy[3] = {0, 0, 0};
};

// The face a cubemap fetch in direction (x, y, z) reads, by its major axis as CUDA's
// programming guide tabulates it: the face's coordinates are sc / m and tc / m, m being the
// major axis's magnitude, and each of sc, tc and m is one axis of the direction, signed. The
// table leaves ties open; they go to z before y before x.
struct CubeFace {
  int face = 0;
  float sc = 0, tc = 0, m = 0;
  int s_axis = 0, t_axis = 0, m_axis = 0;
  float s_sign = 1, t_sign = 1, m_sign = 1;
};
inline CubeFace cube_face(float x, float y, float z) {
  // Per face: the axis and sign of m, of sc and of tc.
  struct Row {
    int m_axis;
    float m_sign;
    int s_axis;
    float s_sign;
    int t_axis;
    float t_sign;
  };
  static constexpr Row kFaces[6] = {
      {0, 1, 2, -1, 1, -1},  // +x: s = -z, t = -y
      {0, -1, 2, 1, 1, -1},  // -x: s = z, t = -y
      {1, 1, 0, 1, 2, 1},    // +y: s = x, t = z
      {1, -1, 0, 1, 2, -1},  // -y: s = x, t = -z
      {2, 1, 0, 1, 1, -1},   // +z: s = x, t = -y
      {2, -1, 0, -1, 1, -1}, // -z: s = -x, t = -y
  };
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  const float direction[3] = {x, y, z};
  CubeFace f;
  if (ax > ay && ax > az)
    f.face = x >= 0 ? 0 : 1;
  else if (ay > az)
    f.face = y >= 0 ? 2 : 3;
  else
    f.face = z >= 0 ? 4 : 5;
  const Row &row = kFaces[f.face];
  f.m_axis = row.m_axis, f.s_axis = row.s_axis, f.t_axis = row.t_axis;
  f.m_sign = row.m_sign, f.s_sign = row.s_sign, f.t_sign = row.t_sign;
  f.m = row.m_sign * direction[row.m_axis];
  f.sc = row.s_sign * direction[row.s_axis];
  f.tc = row.t_sign * direction[row.t_axis];
  return f;
}

// The level of detail the gradients dx and dy give, in texels of level 0 (`scale` is the
// texture's size along each dimension with normalised coordinates, else 1): log2 of the longer
// gradient. This is the isotropic rule; a texture's maximum anisotropy is not used.
inline float gradient_lod(const float (&dx)[3], const float (&dy)[3], const float (&scale)[3],
                          int dims) {
  float x = 0, y = 0;
  for (int d = 0; d < dims; ++d) {
    const float gx = dx[d] * scale[d], gy = dy[d] * scale[d];
    x += gx * gx;
    y += gy * gy;
  }
  return std::log2(std::sqrt(std::fmax(x, y)));
}

// A level of detail after the texture's bias and clamps, within its levels.
inline float clamped_lod(const TextureObject &t, float lod) {
  lod = std::fmin(std::fmax(lod + t.level_bias, t.min_level), t.max_level);
  return std::fmin(std::fmax(lod, 0.0f), float(t.level_count - 1));
}

// The level point mipmap filtering reads: the nearest, halves going down.
inline uint32_t nearest_level(float lod) {
  return lod <= 0.5f ? 0u : uint32_t(std::ceil(lod + 0.5f)) - 1u;
}

// A fetch of texture `t` at `coords` and `layer` with a level of detail: a cubemap's direction
// picks a face (a layer) and coordinates on it, clamped to its edges; a mipmapped texture's
// level of detail picks one level, or two weighed with 8 fractional bits as linear filtering
// weighs texels. `read(level, x, y, z, &texel)` reads texel (x, y, z) of `level`, a
// TextureObject of one level. With unnormalised coordinates a coordinate counts texels of
// level 0: it reads the same point of the image at every level.
template <class Read>
bool fetch(const TextureObject &t, const float (&coords)[3], int64_t layer,
           const LevelOfDetail &lod, bool integer_coords, Read read, Texel &result) {
  if (!t.cubemap && t.level_count <= 1) { // the common case, without a copy of the object
    auto read_texel = [&](int64_t x, int64_t y, int64_t z, Texel &texel) {
      return read(t, x, y, z, texel);
    };
    return sample(t, coords[0], coords[1], coords[2], layer, integer_coords, read_texel, result);
  }
  TextureObject view = t;
  float c[3] = {coords[0], coords[1], coords[2]};
  float dx[3] = {lod.dx[0], lod.dx[1], lod.dx[2]}, dy[3] = {lod.dy[0], lod.dy[1], lod.dy[2]};
  if (t.cubemap) {
    const CubeFace f = cube_face(c[0], c[1], c[2]);
    // The face coordinates' gradients, d(sc / m) = (dsc m - sc dm) / m^2, halved.
    for (float *g : {dx, dy}) {
      const float dsc = f.s_sign * g[f.s_axis], dtc = f.t_sign * g[f.t_axis],
                  dm = f.m_sign * g[f.m_axis];
      g[0] = (dsc * f.m - f.sc * dm) / (f.m * f.m) * 0.5f;
      g[1] = (dtc * f.m - f.tc * dm) / (f.m * f.m) * 0.5f;
      g[2] = 0;
    }
    c[0] = (f.sc / f.m + 1.0f) * 0.5f;
    c[1] = (f.tc / f.m + 1.0f) * 0.5f;
    c[2] = 0;
    const int64_t cubes = t.depth / 6 > 0 ? t.depth / 6 : 1;
    layer = (layer < 0 ? 0 : layer >= cubes ? cubes - 1 : layer) * 6 + f.face;
    view.dims = 2;
    view.layered = true;
    view.normalized_coords = true;
    view.address_mode[0] = view.address_mode[1] = TextureAddress::Clamp;
    integer_coords = false;
  }
  auto sample_level = [&](uint32_t level, Texel &out) {
    const TextureObject at = view.at_level(level);
    float lc[3] = {c[0], c[1], c[2]};
    const bool normalized = view.normalized_coords && !integer_coords;
    if (level != 0 && !normalized) {
      const float sizes[3][2] = {{float(at.width), float(view.width)},
                                 {float(at.height), float(view.height)},
                                 {float(at.depth), float(view.depth)}};
      for (int d = 0; d < view.dims; ++d)
        lc[d] = lc[d] * sizes[d][0] / sizes[d][1];
    }
    auto read_level = [&](int64_t x, int64_t y, int64_t z, Texel &texel) {
      return read(at, x, y, z, texel);
    };
    return sample(at, lc[0], lc[1], lc[2], layer, integer_coords, read_level, out);
  };
  if (view.level_count <= 1)
    return sample_level(0, result);

  float lambda = 0;
  if (lod.kind == LevelOfDetail::Kind::Level) {
    lambda = lod.level;
  } else if (lod.kind == LevelOfDetail::Kind::Grad) {
    const bool normalized = view.normalized_coords && !integer_coords;
    const float scale[3] = {normalized ? float(view.width) : 1.0f,
                            normalized ? float(view.height) : 1.0f,
                            normalized ? float(view.depth) : 1.0f};
    lambda = gradient_lod(dx, dy, scale, view.dims);
  }
  lambda = clamped_lod(view, lambda);
  const uint32_t last = view.level_count - 1u;
  if (!view.mip_linear || !returns_float(view))
    return sample_level(std::min(nearest_level(lambda), last), result);
  const uint32_t lower = std::min(uint32_t(std::floor(lambda)), last);
  const float weight = filter_weight(lambda - std::floor(lambda));
  if (lower == last || weight == 0.0f)
    return sample_level(lower, result);
  Texel low, high;
  if (!sample_level(lower, low) || !sample_level(lower + 1, high))
    return false;
  for (int k = 0; k < 4; ++k)
    result.c[k] = std::bit_cast<uint32_t>((1.0f - weight) * std::bit_cast<float>(low.c[k]) +
                                          weight * std::bit_cast<float>(high.c[k]));
  return true;
}

} // namespace texture
} // namespace exec
