// What the driver makes of an image handed to it (a module, a library, a linker input): the
// PTX text it carries, or why the CPU device cannot use it.
#pragma once

#include <cstddef>
#include <string>

#include "driver/driver.h"

namespace driver {

// The PTX text of an image: PTX text itself, a fat binary container, or the wrapper nvcc puts
// around one (in memory only: it holds a pointer). `size` is what is known of the image's
// extent, SIZE_MAX for an image in memory. Machine code or LTO-IR alone is refused with a
// message that says to embed PTX; every failure is said on standard error.
Result ptx_of(const void *data, size_t size, std::string *ptx);

} // namespace driver
