// Operation bodies of the texture and surface instructions: tex and tld4 fetch through the
// texture object a lane's handle names (a handle that names none is an illegal instruction),
// each texel read checked like any other access of global memory; txq reads an object's
// properties; suld, sust and suq do the same for surface objects.
#pragma once

#include <cstring>
#include <string>

#include "exec/interpreter/ops_memory.h"
#include "exec/memory/textures.h"
#include "exec/program/texture.h"

namespace exec {

namespace texture_ops {

inline bool no_object(Lanes &w, uint32_t lane, uint64_t handle, const char *what, bool surface) {
  const char *kind = surface ? "surface object" : "texture object";
  w.fault.kind = Fault::Kind::IllegalInstruction;
  w.fault.lane = lane;
  w.fault.detail = std::string(what) + " of " + kind + " " + hex(handle) + ", which is no live " +
                   kind;
  return false;
}

// The texture object of each lane's handle: looked up once for a run of lanes with one handle.
class Objects {
public:
  explicit Objects(Lanes &w, bool surface = false) : w_(w), surface_(surface) {}
  const TextureObject *of(uint32_t lane, uint64_t handle, const char *what) {
    if (!found_ || handle != handle_) {
      handle_ = handle;
      found_ = w_.env.memory->textures().find(handle);
      if (!found_ || found_->surface != surface_) {
        found_.reset();
        no_object(w_, lane, handle, what, surface_);
        return nullptr;
      }
    }
    return &*found_;
  }

private:
  Lanes &w_;
  bool surface_;
  uint64_t handle_ = 0;
  std::optional<TextureObject> found_;
};

// Reads texel (x, y, z) of `t` for `lane` into `texel`, its channels widened to 32 bits; false
// after recording the fault when its memory is no live allocation.
inline bool read_texel(Lanes &w, uint32_t lane, const TextureObject &t, int64_t x, int64_t y,
                       int64_t z, texture::Texel &texel) {
  const uint32_t bytes = t.texel_bytes();
  const uint64_t address = t.address + uint64_t(z) * t.slice_pitch + uint64_t(y) * t.pitch +
                           uint64_t(x) * bytes;
  if (!w.env.memory->contains(address, bytes)) {
    fail_access(w, lane, Fault::Kind::IllegalAddress, address, bytes, false,
                "texture fetch of " + std::to_string(bytes) + " bytes at " + hex(address) +
                    " is " + w.env.memory->describe_outside(address, bytes));
    return false;
  }
  const std::byte *at = reinterpret_cast<const std::byte *>(address);
  for (uint32_t c = 0; c < t.channels; ++c) {
    const std::byte *p = at + c * t.channel_bytes;
    switch (t.channel_bytes) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, p, 1);
      texel.c[c] = t.kind == TexelKind::Signed ? uint32_t(int32_t(int8_t(v))) : v;
      break;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      texel.c[c] = t.kind == TexelKind::Signed ? uint32_t(int32_t(int16_t(v))) : v;
      break;
    }
    default:
      std::memcpy(&texel.c[c], p, 4);
    }
  }
  return true;
}

// The texel reader of texture::fetch for one lane.
struct Reader {
  Lanes &w;
  uint32_t lane;
  bool operator()(const TextureObject &level, int64_t x, int64_t y, int64_t z,
                  texture::Texel &texel) const {
    return read_texel(w, lane, level, x, y, z, texel);
  }
};

// A cubemap fetched as another geometry, or another texture fetched as a cubemap: an illegal
// instruction, as the texture's shape and the instruction's do not agree.
inline Step wrong_geometry(Lanes &w, uint32_t lane, uint64_t handle, bool cubemap,
                           const char *what = "tex") {
  w.fault.kind = Fault::Kind::IllegalInstruction;
  w.fault.lane = lane;
  w.fault.detail = (cubemap ? std::string(what) + " of a cubemap" : std::string("tex.cube")) +
                   " through texture object " + hex(handle) +
                   (cubemap ? ", which needs tex.cube or tex.acube" : ", which is no cubemap");
  return Step::Fault;
}

template <class D> inline uint64_t result_bits(uint32_t bits) {
  if constexpr (std::is_same_v<D, int32_t>)
    return widen<int32_t>(int32_t(bits));
  else
    return bits;
}

} // namespace texture_ops

// tex.{1d,2d,3d,a1d,a2d}.v4.D.C: b, c, e hold the coordinates, a layer index first for the
// layered geometries.
template <class D, class C> Step op_tex(Lanes &w, const Instr &i) {
  const uint64_t *handles = w.src(i.a);
  const uint32_t dims = i.mode & kTextureDims;
  const bool layered = (i.mode & kTextureLayered) != 0;
  const uint32_t operands[3] = {i.b, i.c, i.e};
  texture_ops::Objects objects(w);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (!((w.mask >> l) & 1))
      continue;
    const TextureObject *t = objects.of(l, handles[l], "tex");
    if (t == nullptr)
      return Step::Fault;
    if (t->cubemap)
      return texture_ops::wrong_geometry(w, l, handles[l], true);
    float coords[3] = {0, 0, 0};
    int64_t layer = 0;
    const uint32_t first = layered ? 1 : 0;
    if (layered)
      layer = int32_t(w.src(i.b)[l]);
    for (uint32_t d = 0; d < dims; ++d)
      coords[d] = float(narrow<C>(w.src(operands[first + d])[l]));
    texture::Texel texel;
    if (!texture::fetch(*t, coords, layer, texture::LevelOfDetail{}, std::is_integral_v<C>,
                        texture_ops::Reader{w, l}, texel))
      return Step::Fault;
    for (uint32_t k = 0; k < 4; ++k)
      w.dst(i.v[k])[l] = texture_ops::result_bits<D>(texel.c[k]);
  }
  return Step::Next;
}

// The cubemap, .base, .level and .grad forms of tex: tex.{1d,2d,3d,a1d,a2d,cube,acube}, its
// operands from Program::fragment_slots (program/texture.h).
template <class D, class C> Step op_tex_lod(Lanes &w, const Instr &i) {
  const uint64_t *handles = w.src(i.a);
  const uint32_t *args = &w.env.program->fragment_slots[i.target];
  auto value = [&](uint32_t k, uint32_t lane) {
    return args[k] == kNoSlot ? 0.0f : narrow<float>(w.src(args[k])[lane]);
  };
  texture::LevelOfDetail lod;
  lod.kind = (i.mode & kTextureLevel)  ? texture::LevelOfDetail::Kind::Level
             : (i.mode & kTextureGrad) ? texture::LevelOfDetail::Kind::Grad
                                       : texture::LevelOfDetail::Kind::Base;
  texture_ops::Objects objects(w);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (!((w.mask >> l) & 1))
      continue;
    const TextureObject *t = objects.of(l, handles[l], "tex");
    if (t == nullptr)
      return Step::Fault;
    if (((i.mode & kTextureCube) != 0) != t->cubemap)
      return texture_ops::wrong_geometry(w, l, handles[l], t->cubemap);
    const float coords[3] = {value(kTexArgCoords, l), value(kTexArgCoords + 1, l),
                             value(kTexArgCoords + 2, l)};
    const int64_t layer =
        args[kTexArgLayer] == kNoSlot ? 0 : int32_t(w.src(args[kTexArgLayer])[l]);
    lod.level = value(kTexArgLevel, l);
    for (uint32_t d = 0; d < 3; ++d) {
      lod.dx[d] = value(kTexArgGradX + d, l);
      lod.dy[d] = value(kTexArgGradY + d, l);
    }
    texture::Texel texel;
    if (!texture::fetch(*t, coords, layer, lod, false, texture_ops::Reader{w, l}, texel))
      return Step::Fault;
    for (uint32_t k = 0; k < 4; ++k)
      w.dst(i.v[k])[l] = texture_ops::result_bits<D>(texel.c[k]);
  }
  return Step::Next;
}

// tld4.{r,g,b,a}.2d.v4.D.f32: one channel of the four texels bilinear filtering would weigh,
// in the order the PTX ISA gives: (i, j+1), (i+1, j+1), (i+1, j), (i, j).
template <class D, class C> Step op_tld4(Lanes &w, const Instr &i) {
  const uint64_t *handles = w.src(i.a), *xs = w.src(i.b), *ys = w.src(i.c);
  const uint32_t channel = (i.mode >> kGatherChannelShift) & 3;
  texture_ops::Objects objects(w);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (!((w.mask >> l) & 1))
      continue;
    const TextureObject *t = objects.of(l, handles[l], "tld4");
    if (t == nullptr)
      return Step::Fault;
    if (t->cubemap)
      return texture_ops::wrong_geometry(w, l, handles[l], true, "tld4");
    float x = narrow<float>(xs[l]), y = narrow<float>(ys[l]);
    if (t->normalized_coords) {
      x *= float(t->width);
      y *= float(t->height);
    }
    const int64_t i0 = texture::floor_index(x - 0.5f), j0 = texture::floor_index(y - 0.5f);
    const int64_t corners[4][2] = {{i0, j0 + 1}, {i0 + 1, j0 + 1}, {i0 + 1, j0}, {i0, j0}};
    const bool float_result = texture::returns_float(*t);
    uint64_t results[4];
    for (uint32_t k = 0; k < 4; ++k) {
      const auto tx = texture::address_index(corners[k][0], t->width, t->address_mode[0],
                                             t->normalized_coords);
      const auto ty = texture::address_index(corners[k][1], t->height, t->address_mode[1],
                                             t->normalized_coords);
      uint32_t bits;
      if (!tx || !ty || channel >= t->channels) {
        const float border = channel >= t->channels ? (channel == 3 ? 1.0f : 0.0f)
                                                    : t->border[channel];
        bits = float_result ? std::bit_cast<uint32_t>(border) : uint32_t(int32_t(border));
      } else {
        texture::Texel texel;
        if (!texture_ops::read_texel(w, l, *t, *tx, *ty, 0, texel))
          return Step::Fault;
        bits = float_result ? std::bit_cast<uint32_t>(
                                  texture::texel_float(*t, texel.c[channel], int(channel)))
                            : texel.c[channel];
      }
      results[k] = texture_ops::result_bits<D>(bits);
    }
    for (uint32_t k = 0; k < 4; ++k)
      w.dst(i.v[k])[l] = results[k];
  }
  return Step::Next;
}

// One property of a texture or surface object, as txq and suq report it (a surface's width in
// texels, as CUDA's surfaces report; the decoder refuses the sampling properties for suq).
inline uint32_t object_property(const TextureObject &t, TextureQuery query) {
  switch (query) {
  case TextureQuery::Width:
    return t.width;
  case TextureQuery::Height:
    return t.dims >= 2 ? t.height : 1;
  case TextureQuery::Depth:
    return t.dims >= 3 && !t.layered ? t.depth : 1;
  case TextureQuery::NormalizedCoords:
    return t.normalized_coords ? 1 : 0;
  case TextureQuery::FilterMode:
    return t.linear_filter ? 1 : 0;
  case TextureQuery::ArraySize:
    return t.layered ? t.depth : 0;
  }
  return 0;
}

// txq / suq .{width,height,depth,...}.b32 d, [a]: the property of each lane's object.
inline Step query_objects(Lanes &w, const Instr &i, bool surface, const char *what) {
  const uint64_t *handles = w.src(i.a);
  uint64_t *d = w.dst(i.d);
  texture_ops::Objects objects(w, surface);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (!((w.mask >> l) & 1))
      continue;
    const TextureObject *t = objects.of(l, handles[l], what);
    if (t == nullptr)
      return Step::Fault;
    d[l] = object_property(*t, static_cast<TextureQuery>(i.mode));
  }
  return Step::Next;
}

// txq.{width,height,depth,normalized_coords,filter_mode,array_size}.b32 d, [a].
inline Step op_txq(Lanes &w, const Instr &i) { return query_objects(w, i, false, "txq"); }

// Where a surface access of `bytes` at byte x and texels y, z (layer) lands, after the boundary
// mode: nullopt for an access outside that reads zeros or is dropped; false after recording
// the fault for .trap.
struct SurfaceTarget {
  bool ok = true;
  std::optional<uint64_t> address;
};
inline SurfaceTarget surface_target(Lanes &w, uint32_t lane, const Instr &i,
                                    const TextureObject &t, uint32_t bytes, bool store) {
  const uint32_t dims = i.mode & kTextureDims;
  const bool layered = (i.mode & kTextureLayered) != 0;
  const auto boundary = static_cast<SurfaceBoundary>(i.mode >> kSurfaceBoundaryShift);
  const uint32_t operands[3] = {i.b, i.c, i.e};
  // x in bytes, counted in accesses; then rows, slices or the layer.
  int64_t at[3] = {0, 0, 0};
  int64_t sizes[3] = {int64_t(uint64_t(t.width) * t.texel_bytes() / bytes), t.height,
                      t.layered ? 1 : t.depth};
  const uint32_t first = layered ? 1 : 0;
  int64_t x_bytes = int32_t(w.src(operands[first])[lane]);
  if (x_bytes % bytes != 0) {
    fail_access(w, lane, Fault::Kind::MisalignedAddress, t.address + uint64_t(x_bytes), bytes,
                store,
                std::string(store ? "sust" : "suld") + " of " + std::to_string(bytes) +
                    " bytes at byte " + std::to_string(x_bytes) + " of a row is not aligned");
    return {false, std::nullopt};
  }
  at[0] = x_bytes / int64_t(bytes);
  for (uint32_t d = 1; d < dims; ++d)
    at[d] = int32_t(w.src(operands[first + d])[lane]);
  if (layered) {
    at[dims] = int32_t(w.src(i.b)[lane]);
    sizes[dims] = t.depth;
  }
  const uint32_t used = dims + (layered ? 1 : 0);
  for (uint32_t d = 0; d < used; ++d) {
    if (at[d] >= 0 && at[d] < sizes[d])
      continue;
    switch (boundary) {
    case SurfaceBoundary::Trap:
      fail_access(w, lane, Fault::Kind::IllegalAddress, t.address, bytes, store,
                  std::string(store ? "sust" : "suld") + ".trap at (" + std::to_string(x_bytes) +
                      " bytes, " + std::to_string(at[1]) + ", " + std::to_string(at[2]) +
                      ") is outside the surface");
      return {false, std::nullopt};
    case SurfaceBoundary::Clamp:
      at[d] = at[d] < 0 ? 0 : sizes[d] - 1;
      break;
    case SurfaceBoundary::Zero:
      return {true, std::nullopt};
    }
  }
  const uint64_t address = t.address + uint64_t(at[2]) * t.slice_pitch +
                           uint64_t(at[1]) * t.pitch + uint64_t(at[0]) * bytes;
  if (!w.env.memory->contains(address, bytes)) {
    fail_access(w, lane, Fault::Kind::IllegalAddress, address, bytes, store,
                std::string(store ? "surface store" : "surface load") + " of " +
                    std::to_string(bytes) + " bytes at " + hex(address) + " is " +
                    w.env.memory->describe_outside(address, bytes));
    return {false, std::nullopt};
  }
  return {true, address};
}

// suld.b.geometry{.v2,.v4}.T.boundary: `count` elements of T from the surface.
template <class T> Step op_suld(Lanes &w, const Instr &i) {
  const uint64_t *handles = w.src(i.a);
  texture_ops::Objects objects(w, true);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (!((w.mask >> l) & 1))
      continue;
    const TextureObject *t = objects.of(l, handles[l], "suld");
    if (t == nullptr)
      return Step::Fault;
    const SurfaceTarget target = surface_target(w, l, i, *t, uint32_t(sizeof(T)) * i.count, false);
    if (!target.ok)
      return Step::Fault;
    for (uint32_t k = 0; k < i.count; ++k) {
      T value = 0;
      if (target.address)
        std::memcpy(&value, reinterpret_cast<const std::byte *>(*target.address) + k * sizeof(T),
                    sizeof(T));
      w.dst(i.v[k])[l] = value;
    }
  }
  return Step::Next;
}

// sust.b.geometry{.v2,.v4}.T.boundary: `count` elements of T into the surface.
template <class T> Step op_sust(Lanes &w, const Instr &i) {
  const uint64_t *handles = w.src(i.a);
  texture_ops::Objects objects(w, true);
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (!((w.mask >> l) & 1))
      continue;
    const TextureObject *t = objects.of(l, handles[l], "sust");
    if (t == nullptr)
      return Step::Fault;
    const SurfaceTarget target = surface_target(w, l, i, *t, uint32_t(sizeof(T)) * i.count, true);
    if (!target.ok)
      return Step::Fault;
    if (!target.address)
      continue; // .zero: an access outside is dropped
    for (uint32_t k = 0; k < i.count; ++k) {
      const T value = static_cast<T>(w.src(i.v[k])[l]);
      std::memcpy(reinterpret_cast<std::byte *>(*target.address) + k * sizeof(T), &value,
                  sizeof(T));
    }
  }
  return Step::Next;
}

// suq.{width,height,depth,array_size}.b32 d, [a].
inline Step op_suq(Lanes &w, const Instr &i) { return query_objects(w, i, true, "suq"); }

} // namespace exec
