// libFuzzer target: the fat binary reader over arbitrary container bytes. Any input must give a
// status (and, when Ok, PTX text), never a crash or a read outside the input.
#include <cstddef>
#include <cstdint>

#include "image/fatbin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  image::PtxImage image = image::extract_ptx_from_container(data, size);
  if (image.status == image::ImageStatus::Ok && image.ptx.empty() && image.message.empty())
    __builtin_trap(); // Ok must carry PTX
  return 0;
}
