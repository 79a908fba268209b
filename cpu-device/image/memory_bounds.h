// The extent of readable memory around an address: how far a reader of an image may go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace image {

struct ReadableRange {
  const uint8_t *begin = nullptr;
  const uint8_t *end = nullptr; // one past the last readable byte
  std::string holder;           // what holds it, for messages: an object's segment or a mapping
};

// The loaded segment that holds `address` (found through the dynamic loader's program
// headers), or else the run of readable mappings of the process that holds it. Nothing when
// `address` lies in no readable memory.
std::optional<ReadableRange> readable_range_containing(const void *address);

} // namespace image
