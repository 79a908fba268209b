// Writes jumps over function entries in loaded code: absolute where the function has room,
// otherwise relative, through a slot mapped within reach.
#include "interpose/jumps.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

namespace interpose {
namespace {

// jmp *0(%rip), followed by the 8-byte address it jumps to.
void write_absolute_jump(uint8_t *at, uintptr_t target) {
  static constexpr uint8_t kJumpThroughNextQuad[] = {0xff, 0x25, 0, 0, 0, 0};
  std::memcpy(at, kJumpThroughNextQuad, sizeof kJumpThroughNextQuad);
  std::memcpy(at + sizeof kJumpThroughNextQuad, &target, sizeof target);
}

bool within_relative_reach(uintptr_t from, uintptr_t to) {
  const int64_t distance = static_cast<int64_t>(to - (from + kRelativeJumpSize));
  return distance >= INT32_MIN && distance <= INT32_MAX;
}

// A page of slots within a relative jump of `near`, or nullptr.
uint8_t *map_slots_near(uintptr_t near, size_t page) {
  constexpr uintptr_t kStep = uintptr_t{1} << 20, kReach = (uintptr_t{1} << 31) - 2 * kStep;
  for (uintptr_t step = kStep; step < kReach; step += kStep) {
    for (bool below : {true, false}) {
      if (below && near < step)
        continue;
      const uintptr_t hint = ((below ? near - step : near + step) & ~(page - 1));
      void *mapped = mmap(reinterpret_cast<void *>(hint), page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (mapped == MAP_FAILED)
        continue;
      if (reinterpret_cast<uintptr_t>(mapped) == hint)
        return static_cast<uint8_t *>(mapped);
      munmap(mapped, page); // a kernel that does not know MAP_FIXED_NOREPLACE put it elsewhere
    }
  }
  return nullptr;
}

// The segment holding `address`, or -1 outside every one.
int segment_of(const std::vector<LoadSegment> &segments, uintptr_t load_address,
               uintptr_t address) {
  for (size_t i = 0; i < segments.size(); ++i) {
    const uintptr_t start = load_address + segments[i].address;
    if (address >= start && address - start < segments[i].size)
      return static_cast<int>(i);
  }
  return -1;
}

// Pages [first, end) of one segment that jumps are written to.
struct PageSpan {
  uintptr_t first = UINTPTR_MAX, end = 0;
  int protection = 0;
};

// Makes pages writable, keeping them executable where the system allows that.
bool make_writable(const PageSpan &span) {
  void *at = reinterpret_cast<void *>(span.first);
  return mprotect(at, span.end - span.first, PROT_READ | PROT_WRITE | PROT_EXEC) == 0 ||
         mprotect(at, span.end - span.first, PROT_READ | PROT_WRITE) == 0;
}

bool restore(const PageSpan &span) {
  return mprotect(reinterpret_cast<void *>(span.first), span.end - span.first, span.protection) ==
         0;
}

} // namespace

size_t padding_length(const uint8_t *code, size_t length) {
  size_t at = 0;
  while (at < length) {
    if (code[at] == 0x90 || code[at] == 0xcc) {
      ++at;
      continue;
    }
    // [66...] [2e] 90 or [66...] [2e] 0f 1f modrm [sib] [disp]: nop with its padding prefixes.
    size_t i = at;
    while (i < length && code[i] == 0x66)
      ++i;
    if (i < length && code[i] == 0x2e)
      ++i;
    if (i > at && i < length && code[i] == 0x90) {
      at = i + 1;
      continue;
    }
    if (length - i < 3 || code[i] != 0x0f || code[i + 1] != 0x1f)
      break;
    const uint8_t modrm = code[i + 2];
    if ((modrm & 0x38) != 0) // only /0 is a nop
      break;
    size_t size = 3;
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    if (mod != 3 && rm == 4)
      ++size; // a SIB byte
    size += mod == 1 ? 1 : mod == 2 ? 4 : (mod == 0 && rm == 5) ? 4 : 0;
    if (length - i < size)
      break;
    at = i + size;
  }
  return at;
}

bool redirect(const std::vector<Redirection> &redirections,
              const std::vector<LoadSegment> &segments, uintptr_t load_address,
              std::string &error) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Per segment, the pages the jumps touch, made writable together.
  std::map<int, PageSpan> spans;
  size_t relative_count = 0;
  uintptr_t lowest_relative = 0;
  for (const Redirection &redirection : redirections) {
    size_t size = kAbsoluteJumpSize;
    if (redirection.room < kAbsoluteJumpSize) {
      if (redirection.room < kRelativeJumpSize) {
        error = redirection.name + " has " + std::to_string(redirection.room) +
                " bytes, too few for a jump";
        return false;
      }
      size = kRelativeJumpSize;
      if (relative_count++ == 0 || redirection.entry < lowest_relative)
        lowest_relative = redirection.entry;
    }
    const int segment = segment_of(segments, load_address, redirection.entry);
    if (segment < 0 ||
        segment != segment_of(segments, load_address, redirection.entry + size - 1) ||
        (segments[segment].protection & PROT_EXEC) == 0) {
      error = redirection.name + " lies outside the loaded code";
      return false;
    }
    PageSpan &span = spans[segment];
    span.first = std::min(span.first, redirection.entry & ~(page - 1));
    span.end = std::max(span.end, (redirection.entry + size + page - 1) & ~(page - 1));
    span.protection = segments[segment].protection;
  }
  uint8_t *slots = nullptr;
  if (relative_count != 0) {
    slots = map_slots_near(lowest_relative, page);
    bool reachable = slots != nullptr && relative_count * kAbsoluteJumpSize <= page;
    for (const Redirection &redirection : redirections)
      if (reachable && redirection.room < kAbsoluteJumpSize)
        reachable =
            within_relative_reach(redirection.entry, reinterpret_cast<uintptr_t>(slots)) &&
            within_relative_reach(redirection.entry, reinterpret_cast<uintptr_t>(slots) + page);
    if (!reachable) {
      if (slots != nullptr)
        munmap(slots, page);
      error = "no memory within a relative jump of the functions too short for an absolute one";
      return false;
    }
  }
  for (auto span = spans.begin(); span != spans.end(); ++span)
    if (!make_writable(span->second)) {
      error = std::string("cannot make the code writable: ") + std::strerror(errno);
      for (auto made = spans.begin(); made != span; ++made)
        restore(made->second);
      if (slots != nullptr)
        munmap(slots, page);
      return false;
    }
  uint8_t *next_slot = slots;
  for (const Redirection &redirection : redirections) {
    uint8_t *entry = reinterpret_cast<uint8_t *>(redirection.entry);
    if (redirection.room >= kAbsoluteJumpSize) {
      write_absolute_jump(entry, redirection.target);
      continue;
    }
    write_absolute_jump(next_slot, redirection.target);
    const int32_t distance = static_cast<int32_t>(reinterpret_cast<uintptr_t>(next_slot) -
                                                  (redirection.entry + kRelativeJumpSize));
    entry[0] = 0xe9; // jmp rel32
    std::memcpy(entry + 1, &distance, sizeof distance);
    next_slot += kAbsoluteJumpSize;
  }
  bool restored = true;
  for (const auto &[segment, span] : spans)
    restored = restore(span) && restored;
  if (slots != nullptr)
    restored = mprotect(slots, page, PROT_READ | PROT_EXEC) == 0 && restored;
  if (!restored)
    error = std::string("cannot give the code its protection back: ") + std::strerror(errno);
  return restored;
}

} // namespace interpose
