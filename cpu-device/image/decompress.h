// Decompression of fat binary payloads: raw LZ4 blocks (liblz4) and zstd frames (libzstd).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace image {

enum class DecompressStatus {
  Ok,
  Corrupt,     // the data does not decode to exactly the declared number of bytes
  OutOfMemory, // the decompressor could not get the memory it needs
};

struct Decompressed {
  DecompressStatus status = DecompressStatus::Corrupt;
  std::string message; // why, when status is not Ok
};

// Where libzstd takes its working memory; the default is malloc and free.
struct ZstdMemory {
  void *(*allocate)(void *opaque, size_t size) = nullptr;
  void (*release)(void *opaque, void *address) = nullptr;
  void *opaque = nullptr;
};

// Most bytes `compressed_size` bytes can decode to in each format. LZ4 spends at least one
// input byte per 255 output bytes; a zstd block of one repeated byte takes 4 bytes for 128 KiB.
uint64_t lz4_max_output(uint64_t compressed_size);
uint64_t zstd_max_output(uint64_t compressed_size);

// Both decode `in` into exactly `out.size()` bytes, the size `out` already has.
Decompressed lz4_decompress(const uint8_t *in, size_t in_size, std::string &out);
Decompressed zstd_decompress(const uint8_t *in, size_t in_size, std::string &out,
                             const ZstdMemory &memory = {});

} // namespace image
