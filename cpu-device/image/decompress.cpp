// Decompression of fat binary payloads through liblz4 and libzstd, with every bound checked.
#include "image/decompress.h"

#include <climits>

#include <lz4.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_createDCtx_advanced and ZSTD_customMem
#include <zstd.h>
#include <zstd_errors.h>

namespace image {
namespace {

Decompressed ok() { return {DecompressStatus::Ok, {}}; }
Decompressed corrupt(std::string message) {
  return {DecompressStatus::Corrupt, std::move(message)};
}

} // namespace

// Saturates instead of wrapping: the division tests for overflow before the product is formed. 10
// compressed bytes give a limit of 2550; anything above UINT64_MAX / 255 gives UINT64_MAX, so a
// huge input never yields a small limit.
uint64_t lz4_max_output(uint64_t compressed_size) {
  return compressed_size > UINT64_MAX / 255 ? UINT64_MAX : compressed_size * 255;
}

uint64_t zstd_max_output(uint64_t compressed_size) {
  // 131072 / 4 = 32768 output bytes for each input byte.
  constexpr uint64_t kMaxRatio = (128 * 1024) / 4;
  return compressed_size > UINT64_MAX / kMaxRatio ? UINT64_MAX : compressed_size * kMaxRatio;
}

Decompressed lz4_decompress(const uint8_t *in, size_t in_size, std::string &out) {
  // liblz4 takes both sizes as int, so larger ones must be refused before the casts below narrow
  // them.
  if (in_size > INT_MAX || out.size() > INT_MAX)
    return corrupt("LZ4 block of " + std::to_string(in_size) + " bytes to " +
                   std::to_string(out.size()) + " is larger than LZ4 allows");
  // Safe decoding never reads past the input nor writes past the output capacity.
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char *>(in), out.data(),
                                           static_cast<int>(in_size), static_cast<int>(out.size()));
  // A negative result encodes the input position as -(position) - 1, so -11 reports byte 10.
  // Widening first keeps the negation from overflowing.
  if (produced < 0)
    return corrupt("corrupt LZ4 data (decoding stopped at input byte " +
                   std::to_string(-static_cast<long long>(produced) - 1) + ")");
  // Decoding may succeed and still fill only part of `out`, leaving a tail that was never decoded.
  if (static_cast<size_t>(produced) != out.size())
    return corrupt("LZ4 data decompresses to " + std::to_string(produced) +
                   " bytes, the header says " + std::to_string(out.size()));
  return ok();
}

Decompressed zstd_decompress(const uint8_t *in, size_t in_size, std::string &out,
                             const ZstdMemory &memory) {
  const unsigned long long content_size = ZSTD_getFrameContentSize(in, in_size);
  if (content_size == ZSTD_CONTENTSIZE_ERROR)
    return corrupt("corrupt zstd data: no valid frame header");
  // A frame may omit its size; that case passes here and is settled by the comparison after
  // decoding.
  if (content_size != ZSTD_CONTENTSIZE_UNKNOWN && content_size != out.size())
    return corrupt("zstd frame declares " + std::to_string(content_size) +
                   " bytes, the header says " + std::to_string(out.size()));
  ZSTD_customMem custom = {memory.allocate, memory.release, memory.opaque};
  // `allocate` alone decides: when it is null, `release` and `opaque` go unused.
  ZSTD_DCtx *context = memory.allocate ? ZSTD_createDCtx_advanced(custom) : ZSTD_createDCtx();
  if (context == nullptr)
    return {DecompressStatus::OutOfMemory, "no memory for the zstd decompressor"};
  const size_t produced = ZSTD_decompressDCtx(context, out.data(), out.size(), in, in_size);
  // Freed before the result is examined, so no return below can leak the context; `produced` is a
  // plain number and stays valid.
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(produced)) {
    // Kept apart from corruption because the fat binary reader reports the two under different
    // statuses.
    if (ZSTD_getErrorCode(produced) == ZSTD_error_memory_allocation)
      return {DecompressStatus::OutOfMemory,
              std::string("no memory for zstd decompression: ") + ZSTD_getErrorName(produced)};
    return corrupt(std::string("corrupt zstd data: ") + ZSTD_getErrorName(produced));
  }
  if (produced != out.size())
    return corrupt("zstd data decompresses to " + std::to_string(produced) +
                   " bytes, the header says " + std::to_string(out.size()));
  return ok();
}

} // namespace image
