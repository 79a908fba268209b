// What Instr::mode holds for the texture and surface instructions (tex, tld4, txq, suld, sust,
// suq), and where tex.lod finds its operands.
#pragma once

#include <cstdint>

namespace exec {

// tex and tld4: the geometry's coordinate count (1 to 3) in the low bits, whether a layer
// index comes first, and tld4's channel.
constexpr uint8_t kTextureDims = 0x03;
constexpr uint8_t kTextureLayered = 0x04;
constexpr uint8_t kGatherChannelShift = 4; // tld4.r .g .b .a: 0 to 3
// tex.lod (the cubemap, .base, .level and .grad forms of tex): the geometry as above (3
// coordinates for a cubemap) and how the level of detail is given; neither bit: level 0.
constexpr uint8_t kTextureCube = 0x08;
constexpr uint8_t kTextureLevel = 0x10; // .level: an f32 operand
constexpr uint8_t kTextureGrad = 0x20;  // .grad: two gradient vectors
// tex.lod's operands, in Program::fragment_slots from Instr::target on: the layer index, the
// three coordinates, the level, then the x and y gradients (kNoSlot where a form has none).
constexpr uint32_t kTexArgLayer = 0, kTexArgCoords = 1, kTexArgLevel = 4, kTexArgGradX = 5,
                   kTexArgGradY = 8, kTexArgCount = 11;

// suld and sust: the geometry as for tex, and what an access outside the surface does.
enum class SurfaceBoundary : uint8_t { Trap, Clamp, Zero };
constexpr uint8_t kSurfaceBoundaryShift = 4;

// txq and suq: the property it reads.
enum class TextureQuery : uint8_t { Width, Height, Depth, NormalizedCoords, FilterMode, ArraySize };

} // namespace exec
