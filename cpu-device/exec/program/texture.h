// What Instr::mode holds for the texture and surface instructions (tex, tld4, txq, suld, sust,
// suq).
#pragma once

#include <cstdint>

namespace exec {

// tex and tld4: the geometry's coordinate count (1 to 3) in the low bits, whether a layer
// index comes first, and tld4's channel.
constexpr uint8_t kTextureDims = 0x03;
constexpr uint8_t kTextureLayered = 0x04;
constexpr uint8_t kGatherChannelShift = 4; // tld4.r .g .b .a: 0 to 3

// suld and sust: the geometry as for tex, and what an access outside the surface does.
enum class SurfaceBoundary : uint8_t { Trap, Clamp, Zero };
constexpr uint8_t kSurfaceBoundaryShift = 4;

// txq and suq: the property it reads.
enum class TextureQuery : uint8_t { Width, Height, Depth, NormalizedCoords, FilterMode, ArraySize };

} // namespace exec
