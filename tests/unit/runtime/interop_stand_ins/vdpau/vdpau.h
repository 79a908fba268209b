// Stand-in for the VDPAU header the toolkit's interop header includes: only the types its
// declarations name, so that the result types of the interop calls can be checked anywhere.
#pragma once
#include <cstdint>
typedef uint32_t VdpDevice;
typedef uint32_t VdpVideoSurface;
typedef uint32_t VdpOutputSurface;
typedef int VdpGetProcAddress(uint32_t, uint32_t, void **);
