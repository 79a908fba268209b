// The named functions of an ELF file's symbol table, and the segments it is loaded in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace interpose {

struct FunctionSymbol {
  std::string name;     // without a version suffix ("@VERSION" or "@@VERSION")
  uint64_t address = 0; // st_value: relative to the load address for a position-independent file
  uint64_t size = 0;    // st_size
  // Bytes from `address` to the next symbol or the end of its section, whichever comes first:
  // the function and the alignment padding after it.
  uint64_t extent = 0;
};

// A PT_LOAD segment: where it lies (before the load address is added) and its PROT_* flags.
struct LoadSegment {
  uint64_t address = 0, size = 0;
  int protection = 0;
};

struct ElfSymbols {
  bool is_elf = false;                   // a 64-bit little-endian ELF file this reader understood
  uint16_t machine = 0;                  // e_machine: EM_X86_64, ...
  bool has_symtab = false;               // carries a full symbol table (it is not stripped)
  std::vector<FunctionSymbol> functions; // defined functions in executable sections
  std::vector<LoadSegment> segments;
};

// Which table to read: .symtab, every symbol the link saw; or .dynsym, what the file exports.
enum class SymbolTable { Full, Exported };

// Reads the defined functions of `path` whose names `wanted` accepts from one of its tables
// (from .dynsym only those other objects may bind to), each name and address once.
ElfSymbols read_function_symbols(const std::string &path, SymbolTable table,
                                 bool (*wanted)(std::string_view name));

} // namespace interpose
