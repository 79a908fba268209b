// Texture and surface objects as the device sees them: what a handle names (the texels' memory, their
// format and shape, and how a fetch addresses and filters them), the table of live handles the
// runtime fills, and the sampling every tex instruction does.
#pragma once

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
  uint32_t texel_bytes() const { return uint32_t(channels) * channel_bytes; }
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
      value[c] = channel_float(t, texel.c[c]);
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

} // namespace texture
} // namespace exec
