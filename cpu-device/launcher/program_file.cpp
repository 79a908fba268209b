// Reads a program's ELF program headers and dynamic section, and spots a static CUDA runtime
// and the symbols its calls are found by.
#include "launcher/program_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "interpose/symbol_table.h"

namespace launcher {
namespace {

// Closes a descriptor, unmaps a file, at the end of a scope.
struct FileView {
  int fd = -1;
  const uint8_t *data = nullptr;
  size_t size = 0;
  ~FileView() {
    if (data != nullptr)
      munmap(const_cast<uint8_t *>(data), size);
    if (fd >= 0)
      close(fd);
  }
};

template <typename T> bool read_at(const FileView &file, uint64_t offset, T &value) {
  if (offset > file.size || file.size - offset < sizeof(T))
    return false;
  std::memcpy(&value, file.data + offset, sizeof(T));
  return true;
}

// The file offset of virtual address `address`, through the loadable segments.
bool file_offset(const FileView &file, const Elf64_Ehdr &header, uint64_t address,
                 uint64_t &offset) {
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!read_at(file, header.e_phoff + uint64_t{i} * header.e_phentsize, segment))
      return false;
    if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
        address - segment.p_vaddr < segment.p_filesz) {
      offset = segment.p_offset + (address - segment.p_vaddr);
      return true;
    }
  }
  return false;
}

// The static runtime loads the driver by name itself, and carries its own table of the
// runtime's error names. A program on the shared runtime, or one that links the driver, has
// the driver's name in its dynamic string table only; one that loads the driver itself has the
// name but no runtime's error names.
bool carries_static_runtime(const FileView &file) {
  static constexpr char kDriverName[] = "libcuda.so.1";
  static constexpr char kRuntimeErrorName[] = "cudaErrorInsufficientDriver";
  return memmem(file.data, file.size, kDriverName, sizeof kDriverName) != nullptr &&
         memmem(file.data, file.size, kRuntimeErrorName, sizeof kRuntimeErrorName) != nullptr;
}

// Every static runtime registers images; CUDA 12's also has the thread-named calls that CUDA 13
// dropped.
constexpr std::string_view kRegistrationCall = "__cudaRegisterFatBinary",
                           kCuda12OnlyCall = "cudaThreadSynchronize";

bool is_version_telling_call(std::string_view name) {
  return name == kRegistrationCall || name == kCuda12OnlyCall;
}

// The major version of the static runtime that the symbol table of `path` lists, or 0.
int static_runtime_major(const std::string &path) {
  const interpose::ElfSymbols symbols =
      interpose::read_function_symbols(path, interpose::SymbolTable::Full, is_version_telling_call);
  bool registers = false, cuda12 = false;
  for (const interpose::FunctionSymbol &function : symbols.functions) {
    registers = registers || function.name == kRegistrationCall;
    cuda12 = cuda12 || function.name == kCuda12OnlyCall;
  }
  return !registers ? 0 : cuda12 ? 12 : 13;
}

} // namespace

std::string find_program(const std::string &name) {
  if (name.empty())
    return "";
  if (name.find('/') != std::string::npos)
    return name;
  const char *path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t colon = directories.find(':', start);
    if (colon == std::string::npos)
      colon = directories.size();
    std::string directory = directories.substr(start, colon - start);
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = colon + 1;
  }
  return "";
}

ProgramFile inspect_program(const std::string &path) {
  ProgramFile result;
  FileView file;
  file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr)))
    return result;
  file.size = static_cast<size_t>(info.st_size);
  void *mapped = mmap(nullptr, file.size, PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (mapped == MAP_FAILED)
    return result;
  file.data = static_cast<const uint8_t *>(mapped);

  Elf64_Ehdr header;
  if (!read_at(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_phentsize != sizeof(Elf64_Phdr))
    return result;
  Elf64_Phdr dynamic{};
  bool has_dynamic = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!read_at(file, header.e_phoff + uint64_t{i} * header.e_phentsize, segment))
      return result;
    if (segment.p_type == PT_DYNAMIC && !has_dynamic)
      dynamic = segment, has_dynamic = true;
    result.has_interpreter = result.has_interpreter || segment.p_type == PT_INTERP;
  }
  std::vector<uint64_t> needed_offsets;
  uint64_t strtab_address = 0, strtab_size = 0;
  for (uint64_t at = 0; has_dynamic && at + sizeof(Elf64_Dyn) <= dynamic.p_filesz;
       at += sizeof(Elf64_Dyn)) {
    Elf64_Dyn entry;
    if (!read_at(file, dynamic.p_offset + at, entry))
      return result;
    if (entry.d_tag == DT_NULL)
      break;
    if (entry.d_tag == DT_NEEDED)
      needed_offsets.push_back(entry.d_un.d_val);
    else if (entry.d_tag == DT_STRTAB)
      strtab_address = entry.d_un.d_ptr;
    else if (entry.d_tag == DT_STRSZ)
      strtab_size = entry.d_un.d_val;
  }
  uint64_t strtab = 0;
  if (!needed_offsets.empty() && (!file_offset(file, header, strtab_address, strtab) ||
                                  strtab > file.size || strtab_size > file.size - strtab))
    return result;
  for (uint64_t offset : needed_offsets) {
    if (offset >= strtab_size)
      return result;
    const char *name = reinterpret_cast<const char *>(file.data + strtab + offset);
    result.needed.emplace_back(name, strnlen(name, strtab_size - offset));
  }
  static constexpr char kJitLinkerPrefix[] = "libnvJitLink.so.";
  static constexpr char kJitLinkerVersionCall[] = "\0nvJitLinkVersion"; // with its NULs around
  for (const std::string &name : result.needed)
    if (name.rfind(kJitLinkerPrefix, 0) == 0)
      result.binds_jit_linker_version =
          memmem(file.data + strtab, strtab_size, kJitLinkerVersionCall,
                 sizeof kJitLinkerVersionCall) != nullptr;
  result.is_elf = true;
  result.is_x86_64 = header.e_machine == EM_X86_64;
  bool needs_driver = false;
  for (const std::string &name : result.needed)
    needs_driver = needs_driver || name == "libcuda.so.1";
  if (needed_cuda_runtime(result.needed) == 0 && !needs_driver)
    result.contains_static_runtime = carries_static_runtime(file);
  if (result.contains_static_runtime)
    result.static_runtime_major = static_runtime_major(path);
  return result;
}

int needed_cuda_runtime(const std::vector<std::string> &needed) {
  static constexpr char kPrefix[] = "libcudart.so.";
  for (const std::string &name : needed) {
    if (name.rfind(kPrefix, 0) != 0)
      continue;
    const std::string version = name.substr(sizeof kPrefix - 1);
    if (!version.empty() && version.size() <= 3 &&
        version.find_first_not_of("0123456789") == std::string::npos)
      return std::atoi(version.c_str());
  }
  return 0;
}

} // namespace launcher
