// What run-on-cpu learns from a program's file before running it: which CUDA runtime it needs.
#pragma once

#include <string>
#include <vector>

namespace launcher {

// The file execvp would run for `name`: itself when it has a '/', else the first executable
// match on PATH. Empty when there is none.
std::string find_program(const std::string &name);

struct ProgramFile {
  bool is_elf = false;                  // a 64-bit ELF file this reader understood
  std::vector<std::string> needed;      // its DT_NEEDED libraries, in order
  bool contains_static_runtime = false; // carries its own copy of the CUDA runtime
  bool has_interpreter = false;         // started by the dynamic loader, which loads libraries
  bool is_x86_64 = false;               // e_machine is EM_X86_64
  // Needs a libnvJitLink.so.N and binds nvJitLinkVersion, which the CPU device's stand-in for
  // the JIT linker leaves out: only the real library lets it load.
  bool binds_jit_linker_version = false;
  // For a program carrying the static runtime: the CUDA major version of that runtime if its
  // symbol table lists the runtime's calls (which the CPU device finds them by), else 0.
  int static_runtime_major = 0;
};

// Reads the ELF headers of `path` (and, for a program that needs no CUDA runtime library,
// looks for the runtime linked into it and its symbols). Anything unreadable gives is_elf = false.
ProgramFile inspect_program(const std::string &path);

// The major version N of the libcudart.so.N among `needed`, or 0 if it needs none.
int needed_cuda_runtime(const std::vector<std::string> &needed);

} // namespace launcher
