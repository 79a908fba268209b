// What the compiler (libcpu-device-compiler.so, loaded only when a kernel is compiled) offers
// the executor: one call that translates a decoded kernel to native code and returns an engine
// that runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "exec/program/program.h"
#include "exec/scheduler/engine.h"

namespace exec {

// Where a kernel's code came from: translated now, compiled before in this process (from
// another module carrying the same kernel), or the cache of compiled kernels on disk.
enum class CompiledFrom : uint8_t { Translation, Process, DiskCache };

struct CompileResult {
  std::shared_ptr<const Engine> engine; // null when the kernel is not compiled
  std::string unsupported;              // then the first form the compiler does not translate yet
  std::string error;                    // or why the translation failed
  double seconds = 0;                   // time spent translating or loading the code
  CompiledFrom from = CompiledFrom::Translation;
  std::vector<std::string> notes; // what to tell the user of the kernel cache, a line each
  uint32_t call_outs = 0;               // instructions left to the interpreter's handlers
};

// The name of the entry point and its type, for dlsym.
constexpr const char *kCompileEntryName = "cpu_device_compile_kernel";
using CompileEntry = void (*)(const Program &program, CompileResult &result);

// The interpreter's execution of one instruction (exec::run_instruction), which compiled code
// calls for the forms it does not translate itself, so that they behave as they do on the
// interpreter. The executor hands it over once, through the second entry point, before it
// compiles anything; without it such forms are not compiled.
using InstructionCall = uint32_t (*)(const BlockEnv &env, WarpState &warp, WarpFault &fault,
                                     uint32_t mask);
constexpr const char *kInterpreterEntryName = "cpu_device_compiler_use_interpreter";
using InterpreterEntry = void (*)(InstructionCall call);

} // namespace exec
