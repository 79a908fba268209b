// Tests of payload decompression: zstd frames and LZ4 blocks, the expansion bounds checked
// before allocation, and a zstd decompressor that gets no memory.
#include <gtest/gtest.h>

#include <lz4.h>
#include <zstd.h>

#include <string>

#include "image/decompress.h"

namespace image {
namespace {

const std::string kText = ".version 9.0\n.target sm_75\n.address_size 64\n"
                          "// a line that repeats, a line that repeats, a line that repeats\n";

// The buffer starts at zstd's worst-case size and is then cut to the count that ZSTD_compress
// returns, so the string holds exactly one frame. 19 is the compression level.
std::string zstd_frame(const std::string &text) {
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 19));
  return frame;
}

// A raw LZ4 block doesn't record its decompressed size, so the reader has to be told it. The LZ4
// API takes int sizes, hence the casts.
std::string lz4_block(const std::string &text) {
  std::string block(LZ4_compressBound(static_cast<int>(text.size())), '\0');
  block.resize(LZ4_compress_default(text.data(), block.data(), static_cast<int>(text.size()),
                                    static_cast<int>(block.size())));
  return block;
}

const uint8_t *bytes(const std::string &data) {
  return reinterpret_cast<const uint8_t *>(data.data());
}

// `memory()` passes the object itself as the opaque pointer, so it must outlive the decompression
// that uses it.
struct CountingMemory {
  int allocations = 0;
  bool refuse = false;
  static void *allocate(void *opaque, size_t size) {
    auto *self = static_cast<CountingMemory *>(opaque);
    // Counts before deciding, so a refused request is also seen by the test.
    ++self->allocations;
    return self->refuse ? nullptr : std::malloc(size);
  }
  static void release(void *, void *address) { std::free(address); }
  ZstdMemory memory() { return {allocate, release, this}; }
};

TEST(Decompress, ZstdWithoutMemoryIsOutOfMemoryNotCorrupt) {
  const std::string frame = zstd_frame(kText);
  // The two rounds differ only in `refuse`: the first shows that the frame is good, so the second
  // can fail only for lack of memory.
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "memory refused" : "memory given");
    CountingMemory counting;
    counting.refuse = refuse;
    std::string out(kText.size(), '\0');
    const Decompressed result = zstd_decompress(bytes(frame), frame.size(), out, counting.memory());
    // Without this, a decompressor that ignored the given memory would make the refusal
    // meaningless.
    EXPECT_GT(counting.allocations, 0);
    EXPECT_EQ(result.status, refuse ? DecompressStatus::OutOfMemory : DecompressStatus::Ok)
        << result.message;
    if (!refuse) {
      EXPECT_EQ(out, kText);
    }
  }
}

// Each format decodes to exactly the size it is given: one byte more or less, or a cut input,
// is corrupt.
TEST(Decompress, OnlyTheExactSizeDecodes) {
  const std::string frame = zstd_frame(kText), block = lz4_block(kText);
  const struct {
    const char *what;
    long size_change;
    size_t input_cut;
    DecompressStatus status;
  } cases[] = {
      {"exact", 0, 0, DecompressStatus::Ok},
      {"one byte more", 1, 0, DecompressStatus::Corrupt},
      {"one byte less", -1, 0, DecompressStatus::Corrupt},
      {"input cut short", 0, 3, DecompressStatus::Corrupt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The output string's size is the size the decoder must hit. A change of -1 converts to
    // unsigned and wraps, so the sum is still size() - 1.
    std::string zstd_out(kText.size() + c.size_change, '\0'), lz4_out = zstd_out;
    const Decompressed z = zstd_decompress(bytes(frame), frame.size() - c.input_cut, zstd_out);
    const Decompressed l = lz4_decompress(bytes(block), block.size() - c.input_cut, lz4_out);
    EXPECT_EQ(z.status, c.status) << z.message;
    EXPECT_EQ(l.status, c.status) << l.message;
    if (c.status == DecompressStatus::Ok) {
      EXPECT_EQ(zstd_out, kText);
      EXPECT_EQ(lz4_out, kText);
    } else {
      EXPECT_NE(z.message.find("zstd"), std::string::npos) << z.message;
      EXPECT_NE(l.message.find("LZ4"), std::string::npos) << l.message;
    }
  }
}

TEST(Decompress, ExpansionBoundsHoldForTheMostCompressibleInput) {
  // A megabyte of one byte is the best case of both formats; it stays within their bounds.
  const std::string ones(1 << 20, '1');
  const std::string frame = zstd_frame(ones), block = lz4_block(ones);
  // With 32768 bytes allowed per compressed byte, a megabyte needs a frame of at least 32 bytes.
  EXPECT_LE(ones.size(), zstd_max_output(frame.size()));
  // With 255 bytes allowed per compressed byte, a megabyte needs a block of at least 4113 bytes.
  EXPECT_LE(ones.size(), lz4_max_output(block.size()));
  const struct {
    uint64_t compressed, lz4_most, zstd_most;
  } cases[] = {
      {0, 0, 0},
      {1, 255, 32768},
      {4096, 4096 * 255, uint64_t{4096} * 32768},
      {UINT64_MAX / 2, UINT64_MAX, UINT64_MAX}, // saturates instead of wrapping
  };
  // Below saturation both bounds are linear and start at zero, so empty input may produce nothing.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.compressed);
    EXPECT_EQ(lz4_max_output(c.compressed), c.lz4_most);
    EXPECT_EQ(zstd_max_output(c.compressed), c.zstd_most);
  }
}

} // namespace
} // namespace image
