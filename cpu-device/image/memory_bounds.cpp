// Finds the readable memory around an address: loaded segments first, then /proc/self/maps.
#include "image/memory_bounds.h"

#include <link.h>

#include <cinttypes>
#include <cstdio>

namespace image {
namespace {

struct SegmentSearch {
  uintptr_t address = 0;
  std::optional<ReadableRange> found;
};

int find_segment(dl_phdr_info *info, size_t, void *data) {
  auto &search = *static_cast<SegmentSearch *>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || !(header.p_flags & PF_R))
      continue;
    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    const uintptr_t end = begin + header.p_memsz;
    if (search.address < begin || search.address >= end)
      continue;
    const char *name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "the program";
    search.found = ReadableRange{reinterpret_cast<const uint8_t *>(begin),
                                 reinterpret_cast<const uint8_t *>(end),
                                 std::string("a loaded segment of ") + name};
    return 1;
  }
  return 0;
}

// Memory outside every loaded object (the heap, a mapping the program made): the readable
// mappings that follow one another without a gap, around `address`.
std::optional<ReadableRange> mapping_containing(uintptr_t address) {
  FILE *maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr)
    return std::nullopt;
  bool found = false;
  uintptr_t run_begin = 0, run_end = 0; // the current run of contiguous readable mappings
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    uintptr_t begin = 0, end = 0;
    char permissions[8] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &begin, &end, permissions) != 3)
      continue;
    const bool readable = permissions[0] == 'r';
    const bool continues_run = readable && run_end != 0 && begin == run_end;
    if (found && !continues_run)
      break;
    if (!readable)
      run_begin = run_end = 0;
    else if (continues_run)
      run_end = end;
    else
      run_begin = begin, run_end = end;
    found = found || (address >= run_begin && address < run_end);
  }
  std::fclose(maps);
  if (!found)
    return std::nullopt;
  return ReadableRange{reinterpret_cast<const uint8_t *>(run_begin),
                       reinterpret_cast<const uint8_t *>(run_end),
                       "a readable mapping of the process"};
}

} // namespace

std::optional<ReadableRange> readable_range_containing(const void *address) {
  SegmentSearch search;
  search.address = reinterpret_cast<uintptr_t>(address);
  dl_iterate_phdr(find_segment, &search);
  if (search.found)
    return search.found;
  return mapping_containing(search.address);
}

} // namespace image
