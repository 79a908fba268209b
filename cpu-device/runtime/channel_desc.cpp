// Exported channel format call: the description of a texel format, built from its bit widths.
#include "core/context.h"
#include "runtime/device_abi.h"

using namespace runtime;

// Returns the description by value, as the toolkit's declaration does.
CPU_DEVICE_EXPORT ChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, int f) {
  trace_call("cudaCreateChannelDesc", kNoStatus, "x=%d, y=%d, z=%d, w=%d, f=%d", x, y, z, w, f);
  return ChannelFormatDesc{x, y, z, w, f};
}
