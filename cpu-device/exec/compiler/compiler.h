// What the compiler (libcpu-device-compiler.so, loaded only when a kernel is compiled) offers
// the executor: one call that translates a decoded kernel to native code and returns an engine
// that runs it.
#pragma once

#include <memory>
#include <string>

#include "exec/program/program.h"
#include "exec/scheduler/engine.h"

namespace exec {

struct CompileResult {
  std::unique_ptr<Engine> engine; // null when the kernel is not compiled
  std::string unsupported;        // then the first form the compiler does not translate yet
  std::string error;              // or why the translation failed
  double seconds = 0;             // time spent translating and generating code
};

// The name of the entry point and its type, for dlsym.
constexpr const char *kCompileEntryName = "cpu_device_compile_kernel";
using CompileEntry = void (*)(const Program &program, CompileResult &result);

} // namespace exec
