// Tests of the fat binary reader: nvcc's containers (plain, zstd, LZ4, cubin-only, two PTX
// architectures), the wrapper path and its bounds, the objects of a device-linked image, and
// truncated, corrupted and hand-made containers.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/fatbin.h"

namespace image {
namespace {

using Bytes = std::vector<uint8_t>;

// Container and entry layout, as documented in fatbin.cpp.
constexpr size_t kContainerHeader = 16;
// These offsets count from the start of an entry, so the entry's own offset in the container must
// be added to them.
constexpr size_t kEntryHeaderSizeField = 0x04, kEntryPayloadSizeField = 0x08,
                 kEntryCompressedSizeField = 0x10, kEntryArchField = 0x1c, kEntryFlagsField = 0x28,
                 kEntryUncompressedSizeField = 0x38;
// The plain flags contain neither compression bit. A compressed entry is made by adding one, as in
// 0x11 | 0x2000 = 0x2011.
constexpr uint64_t kFlagLz4 = 0x2000, kFlagZstd = 0x8000, kFlagsPlain = 0x11;
constexpr uint16_t kKindPtx = 1, kKindElf = 2;

// ASSERT_TRUE needs a void function, so a missing fixture is reported by EXPECT_TRUE and an empty
// vector is returned.
Bytes read_fixture(const std::string &name) {
  std::ifstream in(std::string(IMAGE_FIXTURE_DIR) + "/" + name + ".fatbin", std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open fixture " << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

PtxImage extract(const Bytes &bytes) {
  return extract_ptx_from_container(bytes.data(), bytes.size());
}

// Copies the bytes instead of casting the pointer, because a field may lie at an address that is
// not aligned for T. Nothing checks the range: offset + sizeof(T) must not exceed the size of the
// vector.
template <typename T> T get(const Bytes &bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Callers name T explicitly because it sets how many bytes are overwritten; a deduced int would
// write four bytes into a two-byte field. The range must already exist, since the vector is not
// grown.
template <typename T> void put(Bytes &bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The entries of a well-formed container, each as its header and payload bytes.
std::vector<Bytes> split_entries(const Bytes &container) {
  std::vector<Bytes> entries;
  // The field at offset 8 counts only the bytes after the 16-byte container header.
  const size_t end = kContainerHeader + get<uint64_t>(container, 8);
  for (size_t offset = kContainerHeader; offset < end;) {
    // An entry spans its header and its payload, and both sizes come from the entry itself. They
    // must add up to more than zero and stay inside the container, or the loop would not advance
    // or would read past the end.
    const size_t size = get<uint32_t>(container, offset + kEntryHeaderSizeField) +
                        get<uint64_t>(container, offset + kEntryPayloadSizeField);
    entries.emplace_back(container.begin() + offset, container.begin() + offset + size);
    offset += size;
  }
  return entries;
}

// Builds a container around the entries in the given order. An empty list gives a bare 16-byte
// header that declares zero bytes of entries, which is still well formed.
Bytes make_container(const std::vector<Bytes> &entries) {
  Bytes container(kContainerHeader);
  // On a little-endian host this is stored as the bytes 50 ED 55 BA, the same start that
  // kStaticContainer spells out.
  put<uint32_t>(container, 0, 0xBA55ED50);
  put<uint16_t>(container, 4, 1);
  put<uint16_t>(container, 6, kContainerHeader);
  for (const Bytes &entry : entries)
    container.insert(container.end(), entry.begin(), entry.end());
  // Written last, because the size is known only once all entries have been appended.
  put<uint64_t>(container, 8, container.size() - kContainerHeader);
  return container;
}

// A 64-byte entry header followed by `payload`.
Bytes make_entry(uint16_t kind, uint32_t arch, uint64_t flags, const Bytes &payload,
                 uint64_t uncompressed_size = 0) {
  // The vector is zero-filled, so every header field not set below reads as 0.
  Bytes entry(64 + payload.size());
  std::copy(payload.begin(), payload.end(), entry.begin() + 64);
  put<uint16_t>(entry, 0, kind);
  put<uint16_t>(entry, 2, 0x0101);
  put<uint32_t>(entry, kEntryHeaderSizeField, 64);
  put<uint64_t>(entry, kEntryPayloadSizeField, payload.size());
  // A plain entry keeps 0 as its compressed size. A compressed one repeats the payload size here,
  // so the two fields agree unless a test changes one.
  if (flags & (kFlagLz4 | kFlagZstd))
    put<uint32_t>(entry, kEntryCompressedSizeField, static_cast<uint32_t>(payload.size()));
  put<uint32_t>(entry, kEntryArchField, arch);
  put<uint64_t>(entry, kEntryFlagsField, flags);
  // Stored as given and not compared with the payload, which lets the LZ4 cases declare a size
  // that their block does not produce.
  put<uint64_t>(entry, kEntryUncompressedSizeField, uncompressed_size);
  return entry;
}

// Offset of the first PTX entry of a well-formed container.
size_t ptx_entry_offset(const Bytes &container) {
  size_t offset = kContainerHeader;
  for (const Bytes &entry : split_entries(container)) {
    if (get<uint16_t>(entry, 0) == kKindPtx)
      return offset;
    // split_entries returns copies without their positions, so the offset is rebuilt by adding up
    // the sizes of the entries passed over.
    offset += entry.size();
  }
  // This marks the test as failed but does not stop it; the caller goes on with the offset of the
  // first entry.
  ADD_FAILURE() << "fixture has no PTX entry";
  return kContainerHeader;
}

TEST(FatbinFixtures, EveryCompressionGivesTheSamePtx) {
  // The uncompressed fixture is the reference: its text is checked in detail here, and the
  // compressed ones then only have to equal it.
  const PtxImage plain = extract(read_fixture("plain"));
  ASSERT_EQ(plain.status, ImageStatus::Ok) << plain.message;
  EXPECT_EQ(plain.arch, IMAGE_LOW_ARCH);
  EXPECT_NE(plain.ptx.find(".entry _Z10kernelTestPii"), std::string::npos);
  EXPECT_NE(plain.ptx.find(".target sm_" + std::to_string(IMAGE_LOW_ARCH)), std::string::npos);
  // The stored text can carry NUL padding, which must not reach the returned PTX. The next check
  // makes sure that the end of the text was not cut off along with it.
  EXPECT_EQ(plain.ptx.find('\0'), std::string::npos);
  EXPECT_EQ(plain.ptx.back(), '\n');

  // Each fixture really is stored the way its name says.
  const struct {
    const char *name;
    uint64_t compression;
  } stored[] = {{"plain", 0}, {"zstd", kFlagZstd}, {"lz4", kFlagLz4}};
  for (const auto &fixture : stored) {
    SCOPED_TRACE(fixture.name);
    const Bytes bytes = read_fixture(fixture.name);
    // The flags are read from the raw bytes, not through the extractor. If the build made a
    // fixture with the wrong compression, equal PTX alone would not reveal it.
    const uint64_t flags = get<uint64_t>(bytes, ptx_entry_offset(bytes) + kEntryFlagsField);
    EXPECT_EQ(flags & (kFlagLz4 | kFlagZstd), fixture.compression);
    const PtxImage image = extract(bytes);
    ASSERT_EQ(image.status, ImageStatus::Ok) << image.message;
    EXPECT_EQ(image.arch, IMAGE_LOW_ARCH);
    EXPECT_EQ(image.ptx, plain.ptx);
  }
}

TEST(FatbinFixtures, PrefersTheHighestPtxArchitectureInAnyOrder) {
  const Bytes two_ptx = read_fixture("two_ptx");
  std::vector<Bytes> entries = split_entries(two_ptx);
  ASSERT_EQ(entries.size(), 2u);
  // Trying both orders rules out a reader that simply keeps the first or the last PTX entry, since
  // each of those would return the lower architecture in one of the rounds.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "high first" : "low first");
    // The entries are copied byte for byte, so only their order and the newly written container
    // header differ from the fixture.
    const Bytes container = reversed ? make_container({entries[1], entries[0]}) : two_ptx;
    const PtxImage image = extract(container);
    ASSERT_EQ(image.status, ImageStatus::Ok) << image.message;
    EXPECT_EQ(image.arch, IMAGE_HIGH_ARCH);
    EXPECT_NE(image.ptx.find(".target sm_" + std::to_string(IMAGE_HIGH_ARCH)), std::string::npos);
    EXPECT_NE(image.ptx.find(".entry _Z10kernelTestPii"), std::string::npos);
  }
}

TEST(FatbinFixtures, ContainersWithoutPtxAreNoPtx) {
  const PtxImage cubin = extract(read_fixture("cubin_only"));
  EXPECT_EQ(cubin.status, ImageStatus::NoPtx);
  // The message has to say what the container held instead of PTX, so that a user can see which
  // architecture it was built for.
  EXPECT_NE(cubin.message.find("ELF for sm_" + std::to_string(IMAGE_LOW_ARCH)), std::string::npos)
      << cubin.message;

  // A container with no entries is valid, so the answer is NoPtx and not Malformed.
  const PtxImage empty = extract(make_container({}));
  EXPECT_EQ(empty.status, ImageStatus::NoPtx);
  EXPECT_NE(empty.message.find("empty"), std::string::npos) << empty.message;

  // Kinds other than PTX are skipped, whatever their payload.
  const Bytes ptx_text = {'.', 'v', 'e', 'r', 's', 'i', 'o', 'n', '\n', 0, 0, 0};
  // The payload begins like PTX on purpose: a reader that judged by the text instead of the kind
  // would return Ok here.
  const PtxImage unknown = extract(make_container({make_entry(99, 80, kFlagsPlain, ptx_text)}));
  EXPECT_EQ(unknown.status, ImageStatus::NoPtx);
  EXPECT_NE(unknown.message.find("kind 99"), std::string::npos) << unknown.message;
  // LTO-IR (kind 8) is named as such.
  const PtxImage lto = extract(make_container({make_entry(8, 75, kFlagsPlain, ptx_text)}));
  EXPECT_EQ(lto.status, ImageStatus::NoPtx);
  EXPECT_NE(lto.message.find("LTO-IR for sm_75"), std::string::npos) << lto.message;
}

// Cutting a container anywhere is Malformed: with its declared size left alone (the buffer is
// short) and with the declared size shrunk to the cut (the last entry is short). A cut that
// falls exactly between entries leaves a smaller but well-formed container.
TEST(FatbinMalformed, EveryTruncationIsMalformed) {
  for (const char *name : {"plain", "zstd", "lz4", "two_ptx"}) {
    SCOPED_TRACE(name);
    const Bytes full = read_fixture(name);
    // boundaries[i] is where entry i starts, and ptx_before[i] tells whether an earlier entry is
    // PTX. A cut at boundaries[i] keeps entries 0 to i - 1, so ptx_before[i] decides between Ok
    // and NoPtx. The first boundary is 16, where no entry is left and the result is NoPtx.
    std::vector<size_t> boundaries;
    std::vector<bool> ptx_before;
    bool seen_ptx = false;
    size_t offset = kContainerHeader;
    for (const Bytes &entry : split_entries(full)) {
      boundaries.push_back(offset);
      ptx_before.push_back(seen_ptx);
      // Updated after the push, so that the stored flag leaves out the current entry.
      seen_ptx = seen_ptx || get<uint16_t>(entry, 0) == kKindPtx;
      offset += entry.size();
    }
    // The full size is left out because nothing would be cut.
    for (size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Bytes shorter(full.begin(), full.begin() + cut);
      // The header, if it survives the cut, still declares the full size, so even a cut exactly
      // between entries must fail in this first check.
      const PtxImage short_buffer = extract(shorter);
      EXPECT_EQ(short_buffer.status, ImageStatus::Malformed);
      EXPECT_FALSE(short_buffer.message.empty());
      // The size field fills bytes 8 to 15. With a shorter buffer the write below would run past
      // its end.
      if (cut < kContainerHeader)
        continue;
      // Makes the container header agree with the cut: a cut at 100 declares 84 bytes of entries.
      // Only an entry that is itself cut can now be at fault.
      put<uint64_t>(shorter, 8, cut - kContainerHeader);
      const PtxImage short_entry = extract(shorter);
      ImageStatus expected = ImageStatus::Malformed;
      for (size_t i = 0; i < boundaries.size(); ++i)
        if (boundaries[i] == cut)
          expected = ptx_before[i] ? ImageStatus::Ok : ImageStatus::NoPtx;
      EXPECT_EQ(short_entry.status, expected) << short_entry.message;
    }
  }
}

// One overwritten field of an otherwise good fixture. The low `width` bytes of `value` replace the
// bytes at `offset`.
struct CorruptField {
  const char *what;
  const char *fixture;
  bool in_ptx_entry; // offset is within the PTX entry, otherwise within the container header
  size_t offset;
  size_t width;
  uint64_t value;
  const char *message; // a fragment the error must contain
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CorruptField. Without it a failing case would be printed as raw bytes.
void PrintTo(const CorruptField &c, std::ostream *os) { *os << c.what; }

class FatbinCorruptField : public ::testing::TestWithParam<CorruptField> {};

TEST_P(FatbinCorruptField, IsMalformed) {
  const CorruptField &c = GetParam();
  Bytes bytes = read_fixture(c.fixture);
  // Fixtures may hold other entries before the PTX one, so its offset is looked up and not assumed
  // to be 16.
  const size_t at = (c.in_ptx_entry ? ptx_entry_offset(bytes) : 0) + c.offset;
  // Copying the first `width` bytes of a uint64_t takes its low-order bytes only on a
  // little-endian host. There 0xBA55ED51 with width 4 becomes 51 ED 55 BA.
  std::memcpy(bytes.data() + at, &c.value, c.width);
  const PtxImage image = extract(bytes);
  EXPECT_EQ(image.status, ImageStatus::Malformed);
  // Many faults give Malformed, so the fragment shows that the intended check refused the input
  // and not a later one.
  EXPECT_NE(image.message.find(c.message), std::string::npos) << image.message;
}

// The largest value makes careless sums wrap: a 64-byte header plus this payload size is 63 modulo
// 2^64, which would pass a bounds check written as an addition.
constexpr uint64_t kHuge = ~uint64_t{0};

// Each row damages one field. An entry header size of 63 is one below the 64-byte minimum, and
// 2^63 would be negative if it were read as signed. The 200 MiB row stays far from overflow: at
// 255 bytes per compressed byte it would need at least 822413 bytes of LZ4 data, more than the
// fixture holds. "unknown compression" clears both compression bits of an entry that still has a
// compressed size.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FatbinCorruptField,
    ::testing::Values(
        CorruptField{"container magic", "plain", false, 0, 4, 0xBA55ED51, "magic"},
        CorruptField{"container version", "plain", false, 4, 2, 2, "version"},
        CorruptField{"container header size", "plain", false, 6, 2, 8, "header of 8"},
        CorruptField{"container entries size", "plain", false, 8, 8, kHuge, "truncated"},
        CorruptField{"entry header size 0", "plain", true, 0x04, 4, 0, "fewer than"},
        CorruptField{"entry header size 63", "plain", true, 0x04, 4, 63, "fewer than"},
        CorruptField{"entry header size huge", "plain", true, 0x04, 4, 0xFFFFFFFF, "header of"},
        CorruptField{"entry payload size huge", "plain", true, 0x08, 8, kHuge, "payload of"},
        CorruptField{"entry payload size 2^63", "zstd", true, 0x08, 8, uint64_t{1} << 63,
                     "payload of"},
        CorruptField{"compressed size", "zstd", true, 0x10, 4, 0xFFFFFFFF, "compressed bytes"},
        CorruptField{"uncompressed size huge", "zstd", true, 0x38, 8, kHuge, "impossible"},
        CorruptField{"uncompressed size 0", "lz4", true, 0x38, 8, 0, "no uncompressed size"},
        CorruptField{"uncompressed size beyond what LZ4 data can expand to", "lz4", true, 0x38, 8,
                     uint64_t{200} << 20, "impossible"},
        CorruptField{"both compressions", "zstd", true, 0x28, 8, kFlagsPlain | kFlagLz4 | kFlagZstd,
                     "two compressions"},
        CorruptField{"unknown compression", "zstd", true, 0x28, 8, kFlagsPlain, "does not know"}),
    [](const auto &info) {
      // Test names may hold only letters, digits and underscores, so "entry payload size 2^63"
      // becomes entry_payload_size_2_63. Descriptions must stay distinct after this replacement,
      // because duplicate names are rejected.
      std::string name = info.param.what;
      for (char &ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
          ch = '_';
      return name;
    });

TEST(FatbinMalformed, CompressedDataThatDoesNotMatchItsHeader) {
  for (const char *name : {"zstd", "lz4"}) {
    SCOPED_TRACE(name);
    const Bytes good = read_fixture(name);
    const size_t entry = ptx_entry_offset(good);
    // The payload starts after the header size that the entry itself declares, which need not be
    // 64 in a fixture.
    const size_t payload = entry + get<uint32_t>(good, entry + kEntryHeaderSizeField);
    const uint64_t uncompressed = get<uint64_t>(good, entry + kEntryUncompressedSizeField);
    const uint32_t compressed = get<uint32_t>(good, entry + kEntryCompressedSizeField);

    // Four copies with one fault each: a declared size one too large, one too small, compressed
    // data one byte short, and a damaged first byte. The container and entry bounds stay valid, so
    // the fault has to be found during decompression.
    Bytes longer = good, shorter = good, truncated = good, bad_start = good;
    put<uint64_t>(longer, entry + kEntryUncompressedSizeField, uncompressed + 1);
    put<uint64_t>(shorter, entry + kEntryUncompressedSizeField, uncompressed - 1);
    put<uint32_t>(truncated, entry + kEntryCompressedSizeField, compressed - 1);
    bad_start[payload] ^= 0xFF; // zstd frame magic; LZ4 first token
    // Pointers keep the initializer list from copying the four containers.
    for (const Bytes *bytes : {&longer, &shorter, &truncated, &bad_start}) {
      const PtxImage image = extract(*bytes);
      EXPECT_EQ(image.status, ImageStatus::Malformed);
      EXPECT_FALSE(image.message.empty());
    }
    // The comparison goes through std::string because comparing two const char pointers would
    // compare addresses, not text.
    EXPECT_NE(extract(bad_start).message.find(name == std::string("zstd") ? "zstd" : "LZ4"),
              std::string::npos);

    // Neither format as nvcc writes it has a checksum, so a flipped data byte may go unnoticed;
    // what must hold is that no corruption reads out of bounds or yields text of another size.
    for (size_t i = payload; i < payload + compressed; ++i) {
      Bytes flipped = good;
      // XOR with a nonzero value changes the byte whatever it was, so every round really tests a
      // corruption.
      flipped[i] ^= 0x5A;
      const PtxImage image = extract(flipped);
      // The entry header is untouched and still says PTX, so damaged data may give Ok or Malformed
      // but never the claim that no PTX is there.
      ASSERT_NE(image.status, ImageStatus::NoPtx);
      // This is an upper bound and not an equality because the declared size may include NUL
      // padding that the returned text leaves out.
      if (image.status == ImageStatus::Ok)
        EXPECT_LE(image.ptx.size(), uncompressed);
      else
        EXPECT_FALSE(image.message.empty());
    }
  }
}

// Hand-made LZ4 blocks: overlapping matches, length extensions and every bound the decoder
// must hold. Each decompresses into a PTX entry that declares `size` bytes.
struct Lz4Case {
  const char *what;
  // A sequence starts with a token: the high four bits count literals, and the low four bits hold
  // the match length minus 4. A value of 15 continues in extension bytes, which are added up until
  // one is below 255. After the literals comes a two-byte little-endian match offset. The last
  // sequence has literals only.
  Bytes block;
  // Becomes the entry's uncompressed size, which the block must produce exactly, neither more nor
  // less.
  uint64_t size;
  const char *text; // expected text, or nullptr when the block is Malformed
};

void PrintTo(const Lz4Case &c, std::ostream *os) { *os << c.what; }

class FatbinLz4Block : public ::testing::TestWithParam<Lz4Case> {};

TEST_P(FatbinLz4Block, Decodes) {
  const Lz4Case &c = GetParam();
  // The block goes through a whole container, so the test uses the same path as a real image. The
  // container and entry around it are valid.
  const PtxImage image =
      extract(make_container({make_entry(kKindPtx, 75, kFlagsPlain | kFlagLz4, c.block, c.size)}));
  if (c.text == nullptr) {
    EXPECT_EQ(image.status, ImageStatus::Malformed);
    // Naming LZ4 proves that the decoder refused the block, not a check on the container around
    // it.
    EXPECT_NE(image.message.find("LZ4"), std::string::npos) << image.message;
  } else {
    ASSERT_EQ(image.status, ImageStatus::Ok) << image.message;
    EXPECT_EQ(image.ptx, c.text);
  }
}

// The parentheses matter: with braces this would be two bytes, 16 and 'x'.
const Bytes kSixteenX(16, 'x');
// Takes `a` by value and extends that copy, so the caller's vector is unchanged.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In overlapping_match, token 0x14 gives one literal and a match of 4 + 4 = 8. Offset 1 repeats
// the 'a' just written, making nine, and 0x50 adds five literals: 14 bytes. In
// match_length_extension the match is 15 + 1 + 4 = 20, so 1 + 20 + 5 = 26. offset_before_output
// reaches back 2 bytes when only 1 exists. match_past_declared_size asks for 15 + 255 + 255 + 16 +
// 4 = 545 bytes where 30 are declared.
INSTANTIATE_TEST_SUITE_P(
    Blocks, FatbinLz4Block,
    ::testing::Values(
        Lz4Case{"overlapping_match",
                {0x14, 'a', 1, 0, 0x50, 'b', 'c', 'd', 'e', 'f'},
                14,
                "aaaaaaaaabcdef"},
        Lz4Case{"literal_length_extension", cat({0xF0, 1}, kSixteenX), 16, "xxxxxxxxxxxxxxxx"},
        Lz4Case{"match_length_extension",
                {0x1F, 'a', 1, 0, 1, 0x50, 'b', 'c', 'd', 'e', 'f'},
                26,
                "aaaaaaaaaaaaaaaaaaaaabcdef"},
        // The block format keeps the last five bytes literal and lets no match start in the
        // last twelve.
        Lz4Case{"match_in_the_last_bytes", {0x13, 'a', 1, 0, 0x20, 'b', 0}, 10, nullptr},
        Lz4Case{"offset_zero", {0x13, 'a', 0, 0, 0x10, 'b'}, 9, nullptr},
        Lz4Case{"offset_before_output", {0x13, 'a', 2, 0, 0x10, 'b'}, 9, nullptr},
        Lz4Case{"truncated_offset", {0x13, 'a', 1}, 8, nullptr},
        Lz4Case{"literal_extension_past_input", {0xF0, 0xFF}, 300, nullptr},
        Lz4Case{"literals_past_input", {0x50, 'a', 'b'}, 5, nullptr},
        Lz4Case{"literals_past_declared_size", {0x30, 'a', 'b', 'c'}, 2, nullptr},
        Lz4Case{"match_past_declared_size", {0x1F, 'a', 1, 0, 0xFF, 0xFF, 0x10, 'b'}, 30, nullptr},
        Lz4Case{"shorter_than_declared", {0x20, 'a', 'b'}, 3, nullptr}),
    [](const auto &info) { return std::string(info.param.what); });

// A concatenated entry (kind 0x100) packing `images`, each {kind, arch, data}, in a plain
// payload; `stride` is the size of each image header in the table.
struct Packed {
  uint16_t kind;
  uint32_t arch;
  Bytes data;
};
Bytes make_concatenated(const std::vector<Packed> &images, uint64_t flags = kFlagsPlain,
                        size_t stride = 80) {
  // The usual 64-byte header is followed by two 4-byte fields and one image header per image. Two
  // images with a stride of 80 give 64 + 8 + 160 = 232.
  const size_t header_size = 0x40 + 8 + images.size() * stride;
  Bytes payload;
  Bytes entry(header_size);
  put<uint16_t>(entry, 0, 0x100);
  put<uint16_t>(entry, 2, 0x0101);
  put<uint32_t>(entry, kEntryHeaderSizeField, static_cast<uint32_t>(header_size));
  put<uint64_t>(entry, kEntryFlagsField, flags);
  put<uint32_t>(entry, 0x40, static_cast<uint32_t>(images.size()));
  // The table size includes its own 8 bytes of count and size, so 0x40 plus this value equals the
  // header size: 64 + 168 = 232.
  put<uint32_t>(entry, 0x44, static_cast<uint32_t>(8 + images.size() * stride));
  for (size_t i = 0; i < images.size(); ++i) {
    // Image headers begin right after the two table fields, so with a stride of 80 they lie at 72
    // and 152.
    const size_t at = 0x48 + i * stride;
    put<uint16_t>(entry, at, images[i].kind);
    put<uint16_t>(entry, at + 2, 0x0101);
    // The image's position is relative to the start of the payload. It must be taken before the
    // data is appended below, when the payload's size is still the place where this image will
    // begin.
    put<uint32_t>(entry, at + 4, static_cast<uint32_t>(payload.size()));
    put<uint64_t>(entry, at + 8, images[i].data.size());
    // Architecture and flags sit at the same offsets in an image header as in an entry header.
    // They end at byte 48, so the smaller stride of 64 has room for them too.
    put<uint32_t>(entry, at + kEntryArchField, images[i].arch);
    put<uint64_t>(entry, at + kEntryFlagsField, kFlagsPlain);
    payload.insert(payload.end(), images[i].data.begin(), images[i].data.end());
  }
  // The payload size is known only after the loop, and the payload itself is appended after the
  // header is complete.
  put<uint64_t>(entry, kEntryPayloadSizeField, payload.size());
  entry.insert(entry.end(), payload.begin(), payload.end());
  return entry;
}

Bytes text_bytes(const std::string &text) {
  Bytes bytes(text.begin(), text.end());
  // Adding 8 before rounding down leaves at least one NUL: 27 characters become 32 bytes, and 8
  // would become 16, not 8.
  bytes.resize((bytes.size() + 8) / 8 * 8, 0); // NUL-padded to a multiple of 8, as nvcc pads
  return bytes;
}

// Concatenated entries (nvcc -concat): the packed PTX of the highest architecture is taken,
// packed or not, and every place and size in the table is checked.
TEST(FatbinConcatenated, PackedPtxIsFoundAndChecked) {
  // The ELF literal is split because E is a hexadecimal digit; written as one string, the escape
  // \x7f would swallow it.
  const Bytes ptx75 = text_bytes(".version 9.5\n.target sm_75\n"),
              ptx80 = text_bytes(".version 9.5\n.target sm_80\n"),
              elf = text_bytes("\x7f"
                               "ELF");
  const Bytes two_ptx = make_concatenated({{kKindPtx, 75, ptx75}, {kKindPtx, 80, ptx80}});
  Bytes beyond_payload = two_ptx;
  // The address is the size field of the second image header. That image is the last in the
  // payload, so one extra byte already reaches beyond the end.
  put<uint64_t>(beyond_payload, 0x48 + 80 + 8, ptx80.size() + 1);
  Bytes zero_count = two_ptx;
  put<uint32_t>(zero_count, 0x40, 0);
  Bytes table_past_header = two_ptx;
  // Claims room for three image headers where two exist: 64 + 248 = 312 bytes in a header of 232.
  put<uint32_t>(table_past_header, 0x44, 8 + 3 * 80);
  Bytes uneven_table = two_ptx;
  // Leaves 159 bytes for two image headers, which cannot be divided evenly.
  put<uint32_t>(uneven_table, 0x44, 8 + 2 * 80 - 1);
  Bytes packed_compressed = two_ptx;
  // A nonzero compressed size marks an image as compressed on its own. It is set on the sm_75
  // image, which would lose to sm_80 anyway, so the error must come from a check that is not
  // limited to the chosen image.
  put<uint32_t>(packed_compressed, 0x48 + 0x10, 8);
  const Bytes plain_ptx90 = make_entry(kKindPtx, 90, kFlagsPlain, text_bytes(".target sm_90\n"));
  // The machine code row uses image headers of 64 bytes instead of 80, so the reader has to work
  // out the stride from the table: (72 - 8) / 1 = 64.
  const struct {
    const char *what;
    Bytes container;
    ImageStatus status;
    uint32_t arch;
    const char *text; // the PTX, or a fragment of the message
  } cases[] = {
      {"two packed PTX", make_container({two_ptx}), ImageStatus::Ok, 80,
       ".version 9.5\n.target sm_80\n"},
      {"a plain PTX entry of a higher architecture wins", make_container({two_ptx, plain_ptx90}),
       ImageStatus::Ok, 90, ".target sm_90\n"},
      {"machine code only",
       make_container({make_concatenated({{kKindElf, 75, elf}}, kFlagsPlain, 64)}),
       ImageStatus::NoPtx, 0, "ELF for sm_75 (concatenated)"},
      {"image beyond the payload", make_container({beyond_payload}), ImageStatus::Malformed, 0,
       "in a payload of"},
      {"no images", make_container({zero_count}), ImageStatus::Malformed, 0, "declares 0 images"},
      {"table past the header", make_container({table_past_header}), ImageStatus::Malformed, 0,
       "in a header of"},
      {"image headers of unequal size", make_container({uneven_table}), ImageStatus::Malformed, 0,
       "images in a table"},
      {"an image compressed on its own", make_container({packed_compressed}),
       ImageStatus::Malformed, 0, "compressed on its own"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const PtxImage image = extract(c.container);
    ASSERT_EQ(image.status, c.status) << image.message;
    // The architecture is compared only on success; the rows that fail just hold 0 there.
    if (c.status == ImageStatus::Ok) {
      EXPECT_EQ(image.arch, c.arch);
      EXPECT_EQ(image.ptx, c.text);
    } else {
      EXPECT_NE(image.message.find(c.text), std::string::npos) << image.message;
    }
  }
}

// What a newer nvcc writes with -concat, zstd and LZ4: present when that toolkit is installed.
TEST(FatbinConcatenated, NewerNvccContainers) {
  // The skip comes before any file is opened, because a fixture missing from a configured
  // directory counts as a failure below.
  if (std::string(IMAGE_CONCAT_FIXTURE_DIR).empty())
    GTEST_SKIP() << "no nvcc with -concat was found when the build was configured";
  const PtxImage plain = extract(read_fixture("plain"));
  ASSERT_EQ(plain.status, ImageStatus::Ok) << plain.message;
  for (const char *name : {"concat_zstd", "concat_lz4"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(IMAGE_CONCAT_FIXTURE_DIR) + "/" + name + ".fatbin",
                     std::ios::binary);
    ASSERT_TRUE(in.good());
    const Bytes bytes(std::istreambuf_iterator<char>(in), {});
    const PtxImage image = extract(bytes);
    ASSERT_EQ(image.status, ImageStatus::Ok) << image.message;
    EXPECT_EQ(image.arch, IMAGE_HIGH_ARCH);
    EXPECT_NE(image.ptx.find(".target sm_" + std::to_string(IMAGE_HIGH_ARCH)), std::string::npos);
    EXPECT_NE(image.ptx.find(".entry _Z10kernelTestPii"), std::string::npos);
    EXPECT_EQ(image.ptx.find('\0'), std::string::npos);
  }
}

// What nvcc's generated code hands to __cudaRegisterFatBinary.
struct Wrapper {
  uint32_t magic;
  uint32_t version;
  const void *data;
  // Points to the list of linked objects in a version 2 wrapper. It is null when there is no list.
  const void *extra;
};

// The container copied to 8-byte aligned storage, as it sits in a program's image.
std::vector<uint64_t> aligned(const Bytes &bytes) {
  // Rounds up to whole words: 13 bytes need two. The unused tail of the last word stays zero.
  std::vector<uint64_t> words((bytes.size() + 7) / 8);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

TEST(FatbinWrapper, LeadsToTheSamePtxAsTheContainer) {
  const Bytes zstd = read_fixture("zstd");
  // A wrapper holds only a pointer to this storage, so the vector must live, and not be resized,
  // as long as the wrapper is used.
  const std::vector<uint64_t> stored = aligned(zstd);
  const PtxImage direct = extract(zstd);
  ASSERT_EQ(direct.status, ImageStatus::Ok) << direct.message;
  // With no list attached, both wrapper versions must lead to the container in the same way.
  for (uint32_t version : {1u, 2u}) {
    const Wrapper wrapper{0x466243b1, version, stored.data(), nullptr};
    const PtxImage image = extract_ptx_from_wrapper(&wrapper);
    ASSERT_EQ(image.status, ImageStatus::Ok) << image.message;
    EXPECT_EQ(image.ptx, direct.ptx);
    EXPECT_EQ(image.arch, direct.arch);
  }
  const std::vector<uint64_t> cubin = aligned(read_fixture("cubin_only"));
  const Wrapper cubin_wrapper{0x466243b1, 2, cubin.data(), nullptr};
  EXPECT_EQ(extract_ptx_from_wrapper(&cubin_wrapper).status, ImageStatus::NoPtx);
}

// Readable pages followed by an inaccessible one, so that a read past the end would fault.
class GuardedPages {
public:
  explicit GuardedPages(size_t readable_pages) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One page more than requested is mapped, and it becomes the guard.
    size_ = (readable_pages + 1) * page_;
    void *mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A constructor cannot use the ASSERT macros, which return from the function, so failures here
    // are only recorded.
    EXPECT_NE(mapped, MAP_FAILED);
    base_ = static_cast<uint8_t *>(mapped);
    // guard() is computed from base_, size_ and page_, so protection has to come after all three
    // are set.
    EXPECT_EQ(mprotect(guard(), page_, PROT_NONE), 0);
  }
  // Unmaps the whole range, guard page included. Copying is deleted because two objects would
  // unmap the same range.
  ~GuardedPages() { munmap(base_, size_); }
  GuardedPages(const GuardedPages &) = delete;
  GuardedPages &operator=(const GuardedPages &) = delete;
  // The first inaccessible byte, one past the last readable one.
  uint8_t *guard() const { return base_ + size_ - page_; }
  // Copies `bytes` so that they end `gap` bytes before the guard page; returns where they start.
  uint8_t *place_at_end(const Bytes &bytes, size_t gap = 0) const {
    // With a gap of 0 the last byte copied touches the guard page. The bytes and the gap together
    // must fit in the readable pages, and the returned address need not be aligned.
    uint8_t *at = guard() - gap - bytes.size();
    std::memcpy(at, bytes.data(), bytes.size());
    return at;
  }

private:
  uint8_t *base_ = nullptr;
  size_t page_ = 0, size_ = 0;
};

// A container header in the program's own read-only data that claims a megabyte of entries.
alignas(8) const uint8_t kStaticContainer[32] = {0x50, 0xED, 0x55, 0xBA, 1, 0, 16, 0,
                                                 0,    0,    0x10, 0,    0, 0, 0,  0};

// Containers and wrappers that claim more memory than holds them: every read stays inside the
// loaded segment or mapping that holds the image, and the claim is refused.
TEST(FatbinWrapper, ReadsAreBoundedByTheMemoryThatHoldsTheImage) {
  const Bytes plain = read_fixture("plain");
  // Dividing rounds down, so adding 2 leaves at least one whole page to spare: 10000 bytes with
  // pages of 4096 give 4 pages.
  const size_t pages = plain.size() / sysconf(_SC_PAGESIZE) + 2;
  // Every image gets its own mapping, so each can end directly at a guard page.
  GuardedPages exact(pages), overclaimed(pages), header_only(pages), wrappers(1);
  const uint8_t *fits = exact.place_at_end(plain);
  // One PTX entry whose payload, and the container with it, claims a page more than is there.
  const Bytes ptx_text = {'.', 'v', 'e', 'r', 's',  'i', 'o', 'n',
                          ' ', '9', '.', '0', '\n', 0,   0,   0};
  Bytes claims_more = make_container({make_entry(kKindPtx, 75, kFlagsPlain, ptx_text)});
  const uint64_t page = sysconf(_SC_PAGESIZE);
  // Both the container size and the entry's payload size grow by one page, so they still agree
  // with each other. Only a comparison with the memory really there can refuse the claim.
  put<uint64_t>(claims_more, 8, get<uint64_t>(claims_more, 8) + page);
  put<uint64_t>(claims_more, kContainerHeader + kEntryPayloadSizeField, ptx_text.size() + page);
  const uint8_t *one_more = overclaimed.place_at_end(claims_more);
  // Twelve bytes end in the middle of the size field, which fills bytes 8 to 15.
  const uint8_t *cut_header = header_only.place_at_end(Bytes(plain.begin(), plain.begin() + 12));
  // A wrapper that runs into the guard page: its container pointer is not readable.
  const Wrapper good{0x466243b1, 1, fits, nullptr}, to_one_more{0x466243b1, 1, one_more, nullptr},
      to_cut_header{0x466243b1, 1, cut_header, nullptr},
      to_static{0x466243b1, 1, kStaticContainer, nullptr},
      to_guard{0x466243b1, 1, wrappers.guard(), nullptr};
  Bytes wrapper_bytes(sizeof good);
  std::memcpy(wrapper_bytes.data(), &good, sizeof good);
  // Of the 24 bytes of a wrapper only the magic, the version and half of the data pointer remain
  // in front of the guard page.
  const uint8_t *cut_wrapper =
      wrappers.place_at_end(Bytes(wrapper_bytes.begin(), wrapper_bytes.begin() + 12));

  // The rows reach the limit in different kinds of memory. The guarded pages are an anonymous
  // mapping, while kStaticContainer belongs to a loaded segment of the test program, and the
  // expected messages tell the two bounds apart.
  const struct {
    const char *what;
    const void *wrapper;
    ImageStatus status;
    const char *message;
  } cases[] = {
      {"container ends at the guard page", &good, ImageStatus::Ok, ""},
      {"container and entry claim a page more than the mapping holds", &to_one_more,
       ImageStatus::Malformed, "bytes are left in a readable mapping"},
      {"container header cut by the guard page", &to_cut_header, ImageStatus::Malformed,
       "truncated"},
      {"container claims more than the program's segment holds", &to_static, ImageStatus::Malformed,
       "a loaded segment of the program"},
      {"container in inaccessible memory", &to_guard, ImageStatus::Malformed,
       "not readable memory"},
      {"wrapper cut by the guard page", cut_wrapper, ImageStatus::Malformed,
       "does not lie in readable memory"},
      {"wrapper in inaccessible memory", wrappers.guard(), ImageStatus::Malformed,
       "does not lie in readable memory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const PtxImage image = extract_ptx_from_wrapper(c.wrapper);
    EXPECT_EQ(image.status, c.status) << image.message;
    // The Ok row expects an empty fragment, which find() locates at position 0 in any message, so
    // this line then checks nothing.
    EXPECT_NE(image.message.find(c.message), std::string::npos) << image.message;
    if (c.status == ImageStatus::Ok) {
      EXPECT_NE(image.ptx.find(".entry _Z10kernelTestPii"), std::string::npos);
    }
  }
}

TEST(FatbinWrapper, BadWrappersAreMalformed) {
  const std::vector<uint64_t> stored = aligned(read_fixture("plain"));
  std::vector<uint64_t> bad_container = stored;
  // Flips the lowest bit of the first word. On a little-endian host that is the first byte of the
  // magic, 0x50 becoming 0x51.
  bad_container[0] ^= 1;
  const struct {
    const char *what;
    Wrapper wrapper;
    const char *message;
  } cases[] = {
      {"magic", {0x466243b2, 1, stored.data(), nullptr}, "magic"},
      {"version", {0x466243b1, 3, stored.data(), nullptr}, "version 3"},
      {"null data", {0x466243b1, 1, nullptr, nullptr}, "no container"},
      {"container magic", {0x466243b1, 1, bad_container.data(), nullptr}, "leads to no container"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const PtxImage image = extract_ptx_from_wrapper(&c.wrapper);
    EXPECT_EQ(image.status, ImageStatus::Malformed);
    EXPECT_NE(image.message.find(c.message), std::string::npos) << image.message;
  }
  EXPECT_EQ(extract_ptx_from_wrapper(nullptr).status, ImageStatus::Malformed);
  // A null pointer with a nonzero size has to be refused without being read.
  EXPECT_EQ(extract_ptx_from_container(nullptr, 100).status, ImageStatus::Malformed);
}

// A device-linked image (nvcc -rdc=true): the wrapper's extra pointer leads to the
// null-terminated list of the containers of the objects it was linked from.
TEST(FatbinLinkedObjects, EveryObjectGivesItsPtxInOrder) {
  const Bytes zstd = read_fixture("zstd"), two_ptx = read_fixture("two_ptx");
  const std::vector<uint64_t> first = aligned(zstd), second = aligned(two_ptx);
  // The wrapper's own container holds machine code only, so any PTX returned must have come from
  // the list.
  const std::vector<uint64_t> linked_code = aligned(read_fixture("cubin_only"));
  // The two objects differ in their PTX and architecture, so a swapped or repeated object would be
  // noticed below.
  const void *list[] = {first.data(), second.data(), nullptr};
  const Wrapper wrapper{0x466243b1, 2, linked_code.data(), list};
  const ObjectPtx objects = extract_object_ptx_from_wrapper(&wrapper);
  ASSERT_EQ(objects.status, ImageStatus::Ok) << objects.message;
  ASSERT_EQ(objects.objects.size(), 2u);
  EXPECT_EQ(objects.objects[0].ptx, extract(zstd).ptx);
  EXPECT_EQ(objects.objects[1].ptx, extract(two_ptx).ptx);
  EXPECT_EQ(objects.objects[1].arch, static_cast<uint32_t>(IMAGE_HIGH_ARCH));
  // An image that is not device-linked is one object, whatever its extra pointer holds.
  for (const Wrapper &single : {Wrapper{0x466243b1, 1, first.data(), list},
                                Wrapper{0x466243b1, 2, first.data(), nullptr}}) {
    // The first wrapper carries the two-object list but has version 1, so following that list
    // would wrongly give two objects. The second has version 2 and a null list, and its own
    // container counts as the one object.
    const ObjectPtx one = extract_object_ptx_from_wrapper(&single);
    ASSERT_EQ(one.status, ImageStatus::Ok) << one.message;
    ASSERT_EQ(one.objects.size(), 1u);
    EXPECT_EQ(one.objects[0].ptx, extract(zstd).ptx);
  }
}

TEST(FatbinLinkedObjects, BadListsAreRefusedAndNamed) {
  const std::vector<uint64_t> good = aligned(read_fixture("plain"));
  const std::vector<uint64_t> cubin = aligned(read_fixture("cubin_only"));
  std::vector<uint64_t> bad_magic = good;
  bad_magic[0] ^= 1;
  GuardedPages pages(1);
  // A list whose last pointer ends at the guard page, with no null after it.
  const void *unterminated_pointer = good.data();
  // The list is just one pointer long. The reader finds a valid first object, and the next slot it
  // would look at lies in the guard page.
  Bytes unterminated(sizeof unterminated_pointer);
  std::memcpy(unterminated.data(), &unterminated_pointer, sizeof unterminated_pointer);
  const uint8_t *endless = pages.place_at_end(unterminated);
  const void *empty[] = {nullptr};
  // The first object is good and the second has no PTX. The call as a whole must fail, and its
  // message counts objects from 1.
  const void *no_ptx[] = {good.data(), cubin.data(), nullptr};
  const void *not_a_container[] = {bad_magic.data(), nullptr};
  const void *unreadable[] = {good.data(), pages.guard(), nullptr};
  const struct {
    const char *what;
    const void *list;
    ImageStatus status;
    const char *message;
  } cases[] = {
      {"empty list", empty, ImageStatus::Malformed, "the list of linked objects is empty"},
      {"list without end", endless, ImageStatus::Malformed, "has no end in"},
      {"list in inaccessible memory", pages.guard(), ImageStatus::Malformed,
       "is not readable memory"},
      {"object without PTX", no_ptx, ImageStatus::NoPtx, "linked object 2 of 2: "},
      {"object that is no container", not_a_container, ImageStatus::Malformed,
       "linked object 1 of 1: its pointer leads to no container"},
      {"object in inaccessible memory", unreadable, ImageStatus::Malformed,
       "linked object 2 of 2: its pointer leads to"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The wrapper itself is valid in every row, so only the list can cause the failure.
    const Wrapper wrapper{0x466243b1, 2, cubin.data(), c.list};
    const ObjectPtx objects = extract_object_ptx_from_wrapper(&wrapper);
    EXPECT_EQ(objects.status, c.status) << objects.message;
    EXPECT_NE(objects.message.find(c.message), std::string::npos) << objects.message;
    // A failure returns no objects at all, even if earlier ones in the list were good; a caller
    // never gets a partial set.
    EXPECT_TRUE(objects.objects.empty());
  }
  // This list by itself would give NoPtx, so Malformed shows that the bad wrapper magic decides
  // the outcome.
  const Wrapper bad_wrapper{0x466243b2, 2, cubin.data(), no_ptx};
  EXPECT_EQ(extract_object_ptx_from_wrapper(&bad_wrapper).status, ImageStatus::Malformed);
  EXPECT_EQ(extract_object_ptx_from_wrapper(nullptr).status, ImageStatus::Malformed);
}

} // namespace
} // namespace image
