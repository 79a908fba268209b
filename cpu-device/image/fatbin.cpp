// Reads the fat binary container nvcc embeds in a program and hands back its PTX text.
//
// Layout, as nvcc 13 writes it (all fields little-endian, offsets in bytes):
//
// Wrapper (what the program hands to __cudaRegisterFatBinary), 24 bytes on 64-bit hosts:
//   0x00 u32 magic 0x466243b1
//   0x04 u32 version: 1 for an ordinary object, 2 for the device-link object
//   0x08 pointer to the container
//   0x10 pointer, extra: version 2 (nvcc -rdc=true) points to a null-terminated array of
//        pointers to the containers of the objects the device linker joined, which keep their
//        PTX (the __nv_relfatbin section); otherwise unused
//
// Container header, 16 bytes:
//   0x00 u32 magic 0xBA55ED50
//   0x04 u16 version, 1
//   0x06 u16 header size, 16
//   0x08 u64 size of the entries that follow the header
//
// Entries follow one another without gaps; each is a header and then its payload:
//   0x00 u16 kind: 1 PTX, 2 ELF (cubin), 0x100 concatenated images; others are skipped
//   0x02 u16 entry version, 0x0101
//   0x04 u32 header size: 64 for ELF, 80 or more for PTX (options and names live in the tail)
//   0x08 u64 payload size: bytes stored after the header, padded to a multiple of 8
//   0x10 u32 compressed size: bytes of compressed data at the payload start; 0 if stored plain
//   0x14 u32 offset, from the entry start, of {u32 offset, u32 length} of the ptxas options
//        string; 0 when absent
//   0x18 u16 minor and 0x1a u16 major version of the payload (PTX ISA version for PTX)
//   0x1c u32 architecture, 75 for compute_75 / sm_75
//   0x20 u32 offset and 0x24 u32 length of the source object's name; 0 when absent
//   0x28 u64 flags: 0x1 64-bit code, 0x2 debug, 0x10 Linux host, 0x2000 LZ4-compressed,
//        0x8000 zstd-compressed (nvcc's -compress-mode=speed picks LZ4, the other modes zstd)
//   0x30 u64 zero
//   0x38 u64 uncompressed size; 0 for plain payloads
// A plain PTX payload is the text followed by NULs up to the payload size; a compressed one
// decompresses to the text and a terminating NUL. Neither compression carries a checksum.
//
// A concatenated entry (nvcc -concat, CUDA 13.5 on) packs several images of one kind in one
// compressed payload. Its header goes on after the first 64 bytes with a table of them:
//   0x40 u32 count, 0x44 u32 size of the table from 0x40 on
//   0x48 `count` image headers of equal size (80 bytes for PTX, 64 for ELF), each laid out as
//        an entry header except 0x04: u32 offset of the image in the decompressed payload,
//        with 0x08 its size (the text and NULs) and 0x10 zero
// (nvcc refuses -concat without compression, but a plain payload is read all the same.)
#include "image/fatbin.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "image/decompress.h"
#include "image/memory_bounds.h"

namespace image {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the container is little-endian and is read in place");

constexpr uint32_t kWrapperMagic = 0x466243b1;
constexpr uint32_t kContainerMagic = 0xBA55ED50;
constexpr size_t kWrapperSize = 8 + 2 * sizeof(void *);
constexpr size_t kContainerHeaderSize = 16;
constexpr size_t kMinEntryHeaderSize = 64; // every field this reader uses lies below 0x40

constexpr uint16_t kKindPtx = 1;
constexpr uint16_t kKindElf = 2;
constexpr uint16_t kKindLtoIr = 8;            // intermediate code for link-time optimisation
constexpr uint16_t kKindConcatenated = 0x100; // several images packed in one payload

constexpr uint64_t kFlagLz4 = 0x2000;
constexpr uint64_t kFlagZstd = 0x8000;

// No PTX text comes near this; a larger claimed size is corruption, not something to allocate.
constexpr uint64_t kMaxPtxSize = uint64_t{256} << 20;

template <typename T> T read_le(const uint8_t *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

struct EntryHeader {
  size_t offset = 0; // of the entry within the container
  uint16_t kind = 0;
  uint32_t header_size = 0;
  uint64_t payload_size = 0;
  uint32_t compressed_size = 0;
  uint32_t arch = 0;
  uint64_t flags = 0;
  uint64_t uncompressed_size = 0;
  const uint8_t *payload = nullptr;
};

PtxImage failure(ImageStatus status, std::string message) {
  PtxImage image;
  image.status = status;
  image.message = std::move(message);
  return image;
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string entry_name(const EntryHeader &entry) {
  return "entry at offset " + std::to_string(entry.offset);
}

// Reads the header of the entry at `offset`; `end` is the end of the container's entries.
// Returns an empty string on success, otherwise what is wrong.
std::string read_entry(const uint8_t *data, size_t offset, size_t end, EntryHeader &entry) {
  entry.offset = offset;
  const size_t room = end - offset;
  if (room < kMinEntryHeaderSize)
    return entry_name(entry) + " is truncated: " + std::to_string(room) +
           " bytes left, an entry header needs " + std::to_string(kMinEntryHeaderSize);
  const uint8_t *at = data + offset;
  entry.kind = read_le<uint16_t>(at + 0x00);
  entry.header_size = read_le<uint32_t>(at + 0x04);
  entry.payload_size = read_le<uint64_t>(at + 0x08);
  entry.compressed_size = read_le<uint32_t>(at + 0x10);
  entry.arch = read_le<uint32_t>(at + 0x1c);
  entry.flags = read_le<uint64_t>(at + 0x28);
  entry.uncompressed_size = read_le<uint64_t>(at + 0x38);
  if (entry.header_size < kMinEntryHeaderSize)
    return entry_name(entry) + " declares a header of " + std::to_string(entry.header_size) +
           " bytes, fewer than the " + std::to_string(kMinEntryHeaderSize) + " it must have";
  if (entry.header_size > room)
    return entry_name(entry) + " declares a header of " + std::to_string(entry.header_size) +
           " bytes, only " + std::to_string(room) + " are left in the container";
  if (entry.payload_size > room - entry.header_size)
    return entry_name(entry) + " declares a payload of " + std::to_string(entry.payload_size) +
           " bytes, only " + std::to_string(room - entry.header_size) +
           " are left in the container";
  entry.payload = at + entry.header_size;
  return {};
}

// The payload of `entry` in `text`, decompressed if need be. Returns status Ok, or the failure.
PtxImage decode_payload(const EntryHeader &entry, std::string &text) {
  const bool zstd = entry.flags & kFlagZstd;
  const bool lz4 = entry.flags & kFlagLz4;
  if (zstd && lz4)
    return failure(ImageStatus::Malformed, entry_name(entry) +
                                               " claims two compressions at once (flags " +
                                               hex(entry.flags) + ")");
  if (zstd || lz4) {
    if (entry.compressed_size > entry.payload_size)
      return failure(ImageStatus::Malformed,
                     entry_name(entry) + " declares " + std::to_string(entry.compressed_size) +
                         " compressed bytes in a payload of " + std::to_string(entry.payload_size));
    if (entry.uncompressed_size == 0)
      return failure(ImageStatus::Malformed,
                     entry_name(entry) + " is compressed but declares no uncompressed size");
    // Checked before anything is allocated: the size must be one the compressed bytes can
    // produce, and one that PTX text can have.
    const uint64_t most =
        zstd ? zstd_max_output(entry.compressed_size) : lz4_max_output(entry.compressed_size);
    if (entry.uncompressed_size > kMaxPtxSize || entry.uncompressed_size > most)
      return failure(ImageStatus::Malformed,
                     entry_name(entry) + " declares an impossible uncompressed size of " +
                         std::to_string(entry.uncompressed_size) + " bytes for " +
                         std::to_string(entry.compressed_size) + " compressed bytes");
    text.resize(entry.uncompressed_size);
    const Decompressed result = zstd ? zstd_decompress(entry.payload, entry.compressed_size, text)
                                     : lz4_decompress(entry.payload, entry.compressed_size, text);
    if (result.status == DecompressStatus::OutOfMemory)
      return failure(ImageStatus::OutOfMemory, entry_name(entry) + ": " + result.message);
    if (result.status != DecompressStatus::Ok)
      return failure(ImageStatus::Malformed, entry_name(entry) + " has " + result.message);
  } else if (entry.compressed_size != 0) {
    return failure(ImageStatus::Malformed,
                   entry_name(entry) + " is compressed with a method this reader does not " +
                       "know (flags " + hex(entry.flags) + ")");
  } else {
    text.assign(reinterpret_cast<const char *>(entry.payload), entry.payload_size);
  }
  PtxImage done;
  done.status = ImageStatus::Ok;
  return done;
}

// `text` without its trailing NULs as the PTX of architecture `arch`, or a failure naming `what`.
PtxImage ptx_text(std::string text, uint32_t arch, const std::string &what) {
  const size_t last = text.find_last_not_of('\0');
  if (last == std::string::npos)
    return failure(ImageStatus::Malformed, what + " is a PTX entry without text");
  text.resize(last + 1);
  PtxImage image;
  image.status = ImageStatus::Ok;
  image.ptx = std::move(text);
  image.arch = arch;
  return image;
}

// One image packed in a concatenated entry: its header lies in the entry's header, its data
// in the entry's (decompressed) payload.
struct PackedImage {
  uint16_t kind = 0;
  uint32_t arch = 0;
  uint64_t offset = 0; // of its data within the payload
  uint64_t size = 0;
};

// Reads the table of images that a concatenated entry's header carries after its first 64
// bytes: u32 count, u32 size of the table (these 8 bytes included), then `count` headers of
// equal size laid out as an entry's, except that 0x04 holds the data's offset in the payload
// and 0x10 must be 0 (the entry as a whole is compressed, not its parts).
std::string read_packed_images(const EntryHeader &entry, const uint8_t *header,
                               std::vector<PackedImage> &images) {
  const std::string name = entry_name(entry) + " (concatenated images)";
  constexpr size_t kTableStart = 0x40;
  if (entry.header_size < kTableStart + 8)
    return name + " has no room for its table of images";
  const uint32_t count = read_le<uint32_t>(header + kTableStart);
  const uint32_t table_size = read_le<uint32_t>(header + kTableStart + 4);
  if (table_size < 8 || table_size > entry.header_size - kTableStart)
    return name + " declares a table of " + std::to_string(table_size) + " bytes in a header of " +
           std::to_string(entry.header_size);
  if (count == 0 || (table_size - 8) % count != 0 || (table_size - 8) / count < kMinEntryHeaderSize)
    return name + " declares " + std::to_string(count) + " images in a table of " +
           std::to_string(table_size) + " bytes";
  const size_t stride = (table_size - 8) / count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *at = header + kTableStart + 8 + i * stride;
    PackedImage image;
    image.kind = read_le<uint16_t>(at + 0x00);
    image.offset = read_le<uint32_t>(at + 0x04);
    image.size = read_le<uint64_t>(at + 0x08);
    image.arch = read_le<uint32_t>(at + 0x1c);
    if (read_le<uint32_t>(at + 0x10) != 0)
      return name + ": image " + std::to_string(i) + " is compressed on its own";
    if (image.size > kMaxPtxSize || image.offset > kMaxPtxSize)
      return name + ": image " + std::to_string(i) + " declares an impossible place";
    images.push_back(image);
  }
  return {};
}

// The PTX of packed image `image`, from the decompressed payload of its entry.
PtxImage decode_packed_ptx(const EntryHeader &entry, const PackedImage &image) {
  std::string payload;
  if (PtxImage status = decode_payload(entry, payload); status.status != ImageStatus::Ok)
    return status;
  const std::string name = entry_name(entry) + " (concatenated images)";
  if (image.offset > payload.size() || image.size > payload.size() - image.offset)
    return failure(ImageStatus::Malformed,
                   name + " places an image at " + std::to_string(image.offset) + ", " +
                       std::to_string(image.size) + " bytes long, in a payload of " +
                       std::to_string(payload.size()));
  return ptx_text(payload.substr(image.offset, image.size), image.arch, name);
}

std::string describe(uint16_t kind, uint32_t arch) {
  if (kind == kKindElf)
    return "ELF for sm_" + std::to_string(arch);
  if (kind == kKindLtoIr)
    return "LTO-IR for sm_" + std::to_string(arch);
  return "kind " + std::to_string(kind);
}

PtxImage extract_from_container(const uint8_t *data, size_t size) {
  if (data == nullptr)
    return failure(ImageStatus::Malformed, "no fat binary container (null)");
  if (size < kContainerHeaderSize)
    return failure(ImageStatus::Malformed,
                   "fat binary container is truncated: " + std::to_string(size) +
                       " bytes, its header needs " + std::to_string(kContainerHeaderSize));
  const uint32_t magic = read_le<uint32_t>(data);
  const uint16_t version = read_le<uint16_t>(data + 4);
  const uint16_t header_size = read_le<uint16_t>(data + 6);
  const uint64_t entries_size = read_le<uint64_t>(data + 8);
  if (magic != kContainerMagic)
    return failure(ImageStatus::Malformed, "not a fat binary container: magic " + hex(magic) +
                                               ", expected " + hex(kContainerMagic));
  if (version != 1)
    return failure(ImageStatus::Malformed,
                   "unsupported fat binary container version " + std::to_string(version));
  if (header_size < kContainerHeaderSize || header_size > size)
    return failure(ImageStatus::Malformed, "fat binary container declares a header of " +
                                               std::to_string(header_size) + " bytes in " +
                                               std::to_string(size));
  if (entries_size > size - header_size)
    return failure(ImageStatus::Malformed, "fat binary container is truncated: it declares " +
                                               std::to_string(entries_size) +
                                               " bytes of entries, " +
                                               std::to_string(size - header_size) + " are there");

  // Rule for several PTX entries: the highest architecture wins, the first of equals. The CPU
  // device runs PTX of any architecture. A GPU driver differs: it takes the highest one that
  // does not exceed the device's compute capability.
  const size_t end = header_size + static_cast<size_t>(entries_size);
  EntryHeader best_entry;
  std::optional<PackedImage> best_packed; // set when the best PTX is packed in best_entry
  uint32_t best_arch = 0;
  bool found_ptx = false;
  std::string other_entries;
  auto consider = [&](const EntryHeader &entry, std::optional<PackedImage> packed) {
    const uint32_t arch = packed ? packed->arch : entry.arch;
    if (!found_ptx || arch > best_arch)
      best_entry = entry, best_packed = packed, best_arch = arch;
    found_ptx = true;
  };
  auto note_other = [&](const std::string &what) {
    other_entries += (other_entries.empty() ? "" : ", ") + what;
  };
  for (size_t offset = header_size; offset < end;) {
    EntryHeader entry;
    std::string error = read_entry(data, offset, end, entry);
    if (!error.empty())
      return failure(ImageStatus::Malformed, std::move(error));
    if (entry.kind == kKindPtx) {
      consider(entry, std::nullopt);
    } else if (entry.kind == kKindConcatenated) {
      std::vector<PackedImage> packed;
      error = read_packed_images(entry, data + offset, packed);
      if (!error.empty())
        return failure(ImageStatus::Malformed, std::move(error));
      for (const PackedImage &image : packed) {
        if (image.kind == kKindPtx)
          consider(entry, image);
        else
          note_other(describe(image.kind, image.arch) + " (concatenated)");
      }
    } else {
      note_other(describe(entry.kind, entry.arch));
    }
    offset += entry.header_size + static_cast<size_t>(entry.payload_size);
  }
  if (!found_ptx)
    return failure(ImageStatus::NoPtx,
                   other_entries.empty()
                       ? "the fat binary container is empty"
                       : "the fat binary container holds no PTX, only: " + other_entries);
  if (best_packed)
    return decode_packed_ptx(best_entry, *best_packed);
  std::string payload;
  if (PtxImage status = decode_payload(best_entry, payload); status.status != ImageStatus::Ok)
    return status;
  return ptx_text(std::move(payload), best_entry.arch, entry_name(best_entry));
}

std::string address(const void *at) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", at);
  return text;
}

// The container at `container`, whose header states its size; `what` names the pointer that led
// there, for messages.
PtxImage extract_from_container_at(const uint8_t *container, const std::string &what) {
  if (container == nullptr)
    return failure(ImageStatus::Malformed, what + " has no container (null)");
  const std::optional<ReadableRange> memory = readable_range_containing(container);
  if (!memory)
    return failure(ImageStatus::Malformed,
                   what + " leads to " + address(container) + ", which is not readable memory");
  const size_t available = static_cast<size_t>(memory->end - container);
  if (available < kContainerHeaderSize)
    return failure(ImageStatus::Malformed, "fat binary container at " + address(container) +
                                               " is truncated: " + std::to_string(available) +
                                               " bytes are left in " + memory->holder);
  const uint32_t container_magic = read_le<uint32_t>(container);
  if (container_magic != kContainerMagic)
    return failure(ImageStatus::Malformed, what + " leads to no container: magic " +
                                               hex(container_magic) + ", expected " +
                                               hex(kContainerMagic));
  const uint16_t header_size = read_le<uint16_t>(container + 6);
  const uint64_t entries_size = read_le<uint64_t>(container + 8);
  if (entries_size > available || header_size > available - entries_size)
    return failure(ImageStatus::Malformed,
                   "fat binary container at " + address(container) + " declares " +
                       std::to_string(entries_size) + " bytes of entries after a header of " +
                       std::to_string(header_size) + ", only " + std::to_string(available) +
                       " bytes are left in " + memory->holder);
  return extract_from_container(container, header_size + static_cast<size_t>(entries_size));
}

struct Wrapper {
  uint32_t version = 0;
  const uint8_t *container = nullptr;
  const void *extra = nullptr; // version 2: the null-terminated list of pre-linked containers
};

// Reads the wrapper's fields; an empty string, or what is wrong with it.
std::string read_wrapper(const void *wrapper, Wrapper &fields) {
  if (wrapper == nullptr)
    return "no fat binary wrapper (null)";
  // The wrapper carries no size and the container's header states its own: every read is
  // bounded by the memory that actually holds them, not by what they claim.
  const std::optional<ReadableRange> wrapper_memory = readable_range_containing(wrapper);
  const auto *bytes = static_cast<const uint8_t *>(wrapper);
  if (!wrapper_memory || static_cast<size_t>(wrapper_memory->end - bytes) < kWrapperSize)
    return "fat binary wrapper at " + address(wrapper) + " does not lie in readable memory";
  const uint32_t magic = read_le<uint32_t>(bytes);
  fields.version = read_le<uint32_t>(bytes + 4);
  fields.container = read_le<const uint8_t *>(bytes + 8);
  fields.extra = read_le<const void *>(bytes + 8 + sizeof(void *));
  if (magic != kWrapperMagic)
    return "not a fat binary wrapper: magic " + hex(magic) + ", expected " + hex(kWrapperMagic);
  if (fields.version != 1 && fields.version != 2)
    return "unsupported fat binary wrapper version " + std::to_string(fields.version);
  return {};
}

PtxImage extract_from_wrapper(const void *wrapper) {
  Wrapper fields;
  if (std::string error = read_wrapper(wrapper, fields); !error.empty())
    return failure(ImageStatus::Malformed, std::move(error));
  return extract_from_container_at(fields.container, "fat binary wrapper");
}

// No program links anywhere near this many objects; a longer list is corruption.
constexpr size_t kMaxLinkedObjects = size_t{1} << 16;

ObjectPtx object_failure(ImageStatus status, std::string message) {
  ObjectPtx result;
  result.status = status;
  result.message = std::move(message);
  return result;
}

ObjectPtx extract_objects_from_wrapper(const void *wrapper) {
  Wrapper fields;
  if (std::string error = read_wrapper(wrapper, fields); !error.empty())
    return object_failure(ImageStatus::Malformed, std::move(error));
  ObjectPtx result;
  if (fields.version == 1 || fields.extra == nullptr) {
    PtxImage image = extract_from_container_at(fields.container, "fat binary wrapper");
    if (image.status != ImageStatus::Ok)
      return object_failure(image.status, std::move(image.message));
    result.objects.push_back(std::move(image));
    result.status = ImageStatus::Ok;
    return result;
  }
  // The device linker's own container holds machine code only (or nothing, when the objects
  // carry PTX only); each object's container keeps its PTX.
  const std::optional<ReadableRange> memory = readable_range_containing(fields.extra);
  if (!memory)
    return object_failure(ImageStatus::Malformed, "the list of linked objects at " +
                                                      address(fields.extra) +
                                                      " is not readable memory");
  const auto *list = static_cast<const uint8_t *>(fields.extra);
  const size_t room = static_cast<size_t>(memory->end - list) / sizeof(void *);
  std::vector<const uint8_t *> containers;
  for (size_t i = 0;; ++i) {
    if (i == room || i == kMaxLinkedObjects)
      return object_failure(ImageStatus::Malformed, "the list of linked objects at " +
                                                        address(fields.extra) + " has no end in " +
                                                        memory->holder);
    const auto *container = read_le<const uint8_t *>(list + i * sizeof(void *));
    if (container == nullptr)
      break;
    containers.push_back(container);
  }
  if (containers.empty())
    return object_failure(ImageStatus::Malformed, "the list of linked objects is empty");
  for (size_t i = 0; i < containers.size(); ++i) {
    const std::string name =
        "linked object " + std::to_string(i + 1) + " of " + std::to_string(containers.size());
    PtxImage image = extract_from_container_at(containers[i], "its pointer");
    if (image.status != ImageStatus::Ok)
      return object_failure(image.status, name + ": " + image.message);
    result.objects.push_back(std::move(image));
  }
  result.status = ImageStatus::Ok;
  return result;
}

// Keeps every failure, allocation included, on this side of the library boundary.
template <typename Result, typename Extract> Result guarded(Extract extract) noexcept {
  try {
    std::string reason = "unknown error";
    try {
      return extract();
    } catch (const std::bad_alloc &) {
      Result result;
      result.status = ImageStatus::OutOfMemory;
      result.message = "fat binary reader ran out of memory";
      return result;
    } catch (const std::exception &e) {
      reason = e.what();
    } catch (...) {
    }
    Result result;
    result.status = ImageStatus::Malformed;
    result.message = "fat binary reader failed: " + reason;
    return result;
  } catch (...) {
    return Result{}; // Malformed; building the message itself failed
  }
}

} // namespace

PtxImage extract_ptx_from_wrapper(const void *wrapper) {
  return guarded<PtxImage>([&] { return extract_from_wrapper(wrapper); });
}

ObjectPtx extract_object_ptx_from_wrapper(const void *wrapper) {
  return guarded<ObjectPtx>([&] { return extract_objects_from_wrapper(wrapper); });
}

PtxImage extract_ptx_from_container(const uint8_t *data, size_t size) {
  return guarded<PtxImage>([&] { return extract_from_container(data, size); });
}

} // namespace image
