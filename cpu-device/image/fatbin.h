// Reads the fat binary container a program registers and hands back the PTX it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace image {

enum class ImageStatus {
  Ok,
  Malformed,   // bad magic, impossible sizes, truncated entry or payload, bad compressed data
  NoPtx,       // a well-formed container without any PTX entry
  OutOfMemory, // decompressing the PTX needed memory that could not be had
};

struct PtxImage {
  ImageStatus status = ImageStatus::Malformed;
  std::string message; // why, when status is not Ok
  std::string ptx;     // the PTX text, decompressed, without trailing NULs
  uint32_t arch = 0;   // the entry's virtual architecture, 75 for compute_75
};

// From the pointer handed to __cudaRegisterFatBinary: the toolkit's wrapper (magic
// 0x466243b1) whose data pointer leads to the container. The container's own header gives
// its size, which must fit in the memory that holds it (the loaded object's segment, or else
// the process's readable mapping); nothing past that is read.
PtxImage extract_ptx_from_wrapper(const void *wrapper);

// The PTX of every object of a registered image. A device-linked image (nvcc -rdc=true; wrapper
// version 2) lists the containers of the objects it was linked from, one PTX each, in the
// order the objects registered; any other image is one object. Fails as a whole if any object
// fails, its message naming the object.
struct ObjectPtx {
  ImageStatus status = ImageStatus::Malformed;
  std::string message;
  std::vector<PtxImage> objects;
};
ObjectPtx extract_object_ptx_from_wrapper(const void *wrapper);

// From a container of `size` bytes (the contents of a .fatbin file).
PtxImage extract_ptx_from_container(const uint8_t *data, size_t size);

} // namespace image
