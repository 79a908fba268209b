// Reads the named functions of an ELF file's .symtab or .dynsym, with the room each one has.
#include "interpose/symbol_table.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace interpose {
namespace {

// A read-only mapping of a whole file, released at the end of a scope.
struct MappedFile {
  const uint8_t *data = nullptr;
  size_t size = 0;
  explicit MappedFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size >= static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      void *mapped =
          mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped != MAP_FAILED) {
        data = static_cast<const uint8_t *>(mapped);
        size = static_cast<size_t>(info.st_size);
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (data != nullptr)
      munmap(const_cast<uint8_t *>(data), size);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  template <typename T> bool read(uint64_t offset, T &value) const {
    if (offset > size || size - offset < sizeof(T))
      return false;
    std::memcpy(&value, data + offset, sizeof(T));
    return true;
  }
  bool holds(uint64_t offset, uint64_t length) const {
    return offset <= size && length <= size - offset;
  }
};

int protection_of(const Elf64_Phdr &segment) {
  return ((segment.p_flags & PF_R) ? PROT_READ : 0) | ((segment.p_flags & PF_W) ? PROT_WRITE : 0) |
         ((segment.p_flags & PF_X) ? PROT_EXEC : 0);
}

} // namespace

ElfSymbols read_function_symbols(const std::string &path, SymbolTable table,
                                 bool (*wanted)(std::string_view name)) {
  ElfSymbols result;
  const MappedFile file(path);
  Elf64_Ehdr header;
  if (file.data == nullptr || !file.read(0, header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB ||
      (header.e_shnum != 0 && header.e_shentsize != sizeof(Elf64_Shdr)) ||
      (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr)))
    return result;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!file.read(header.e_phoff + uint64_t{i} * sizeof(Elf64_Phdr), segment))
      return result;
    if (segment.p_type == PT_LOAD)
      result.segments.push_back({segment.p_vaddr, segment.p_memsz, protection_of(segment)});
  }
  uint64_t section_count = header.e_shnum;
  Elf64_Shdr first{};
  if (header.e_shoff != 0 && section_count == 0 && file.read(header.e_shoff, first))
    section_count = first.sh_size; // more sections than e_shnum can count
  if (section_count > file.size / sizeof(Elf64_Shdr) ||
      !file.holds(header.e_shoff, section_count * sizeof(Elf64_Shdr)))
    return result;
  std::vector<Elf64_Shdr> sections(section_count);
  for (uint64_t i = 0; i < section_count; ++i)
    file.read(header.e_shoff + i * sizeof(Elf64_Shdr), sections[i]);
  result.is_elf = true;
  result.machine = header.e_machine;

  const uint32_t wanted_type = table == SymbolTable::Full ? SHT_SYMTAB : SHT_DYNSYM;
  // Every defined symbol's address, per section, bounds the functions before it.
  std::vector<std::vector<uint64_t>> starts(section_count);
  struct Candidate {
    FunctionSymbol symbol;
    uint64_t section;
  };
  std::vector<Candidate> candidates;
  for (const Elf64_Shdr &symbols : sections) {
    result.has_symtab = result.has_symtab || symbols.sh_type == SHT_SYMTAB;
    if (symbols.sh_type != wanted_type || symbols.sh_entsize != sizeof(Elf64_Sym) ||
        symbols.sh_link >= section_count || !file.holds(symbols.sh_offset, symbols.sh_size))
      continue;
    const Elf64_Shdr &strings = sections[symbols.sh_link];
    if (!file.holds(strings.sh_offset, strings.sh_size))
      continue;
    const char *names = reinterpret_cast<const char *>(file.data + strings.sh_offset);
    for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      file.read(symbols.sh_offset + at, symbol);
      const unsigned type = ELF64_ST_TYPE(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= section_count || type == STT_SECTION ||
          type == STT_FILE)
        continue;
      const Elf64_Shdr &section = sections[symbol.st_shndx];
      if ((section.sh_flags & SHF_EXECINSTR) == 0)
        continue;
      starts[symbol.st_shndx].push_back(symbol.st_value);
      const unsigned binding = ELF64_ST_BIND(symbol.st_info);
      if (type != STT_FUNC || symbol.st_name >= strings.sh_size ||
          (table == SymbolTable::Exported && binding != STB_GLOBAL && binding != STB_WEAK))
        continue;
      std::string_view name(names + symbol.st_name,
                            strnlen(names + symbol.st_name, strings.sh_size - symbol.st_name));
      name = name.substr(0, name.find('@'));
      if (!wanted(name) || symbol.st_value < section.sh_addr ||
          symbol.st_value - section.sh_addr >= section.sh_size)
        continue;
      candidates.push_back(
          {{std::string(name), symbol.st_value, symbol.st_size, 0}, symbol.st_shndx});
    }
  }
  for (std::vector<uint64_t> &addresses : starts)
    std::sort(addresses.begin(), addresses.end());
  std::set<std::pair<std::string, uint64_t>> listed;
  for (Candidate &candidate : candidates) {
    FunctionSymbol &symbol = candidate.symbol;
    if (!listed.emplace(symbol.name, symbol.address).second)
      continue;
    const Elf64_Shdr &section = sections[candidate.section];
    const std::vector<uint64_t> &addresses = starts[candidate.section];
    uint64_t end = section.sh_addr + section.sh_size;
    auto next = std::upper_bound(addresses.begin(), addresses.end(), symbol.address);
    if (next != addresses.end())
      end = std::min(end, *next);
    symbol.extent = std::max(end - symbol.address, symbol.size);
    result.functions.push_back(std::move(symbol));
  }
  return result;
}

} // namespace interpose
