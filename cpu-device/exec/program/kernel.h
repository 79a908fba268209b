// An executable kernel: the decoded form of one PTX entry, with its parameter layout.
// Decoding happens once per entry; launches only read the result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ptx/module.h"

namespace exec {

struct Program; // the decoded instructions; defined by the decoder, opaque to callers

struct ParamSlot {
  uint32_t offset = 0;
  uint32_t size = 0;
};

struct Kernel {
  std::string name;              // the entry's (mangled) name
  std::vector<ParamSlot> params; // one per .param of the entry, in order
  uint32_t param_bytes = 0;      // size of the parameter block: 12 for (u64, u32)
  uint32_t static_shared_bytes = 0;
  uint32_t max_threads_per_block = 1024; // lowered by .maxntid / .reqntid
  uint32_t local_bytes = 0;              // .local memory a thread needs (frame of the entry)
  uint32_t registers = 0;                // registers a thread uses, as a compiler would count them
  uint64_t const_bytes = 0;              // the module's .const variables, which every kernel sees
  uint32_t ptx_version = 0;              // of the module: 90 for .version 9.0
  uint32_t target_arch = 0;              // of the module: 75 for .target sm_75
  std::shared_ptr<const Program> program;
  // The runtime's record of the loaded image the kernel belongs to, where the kernels it
  // launches from the device are found; opaque here.
  const void *image = nullptr;
};

struct DecodeResult {
  enum class Status {
    Ok,
    Invalid,     // the PTX is wrong: unknown register, bad operand, missing label...
    Unsupported, // valid PTX that this device does not execute yet
  };
  Status status = Status::Invalid;
  std::string message; // names the instruction (as PTX text) and its line
  Kernel kernel;
};

struct ModuleState;

// Decodes entry `entry` of `module`, whose .global and .const variables (if any) `state` holds.
DecodeResult decode_kernel(const ptx::Module &module, const ptx::Function &entry,
                           const ModuleState *state = nullptr);

// True for the functions a module may declare without any module defining them: the device's
// own (vprintf, malloc, free, __assertfail), and the device runtime's (device-side launches,
// streams, events; decoding refuses those the device does not implement).
bool device_provides_function(const std::string &name);

} // namespace exec
