// What a GPU's driver checks when it loads a module: the PTX version and targets, and that every
// instruction is one of the forms the PTX ISA allows (forms.def). PTX that fails here is the
// program's fault, never work the CPU device refuses; what it refuses of valid PTX is the
// separate table of refusals.def.
#pragma once

#include <optional>
#include <string>

#include "ptx/module.h"

namespace exec {

struct Validation {
  enum class Status {
    Ok,
    Invalid,            // PTX a GPU's driver rejects
    UnsupportedVersion, // a .version newer than any this device knows
  };
  Status status = Status::Ok;
  std::string message; // "line 12: ..." naming the instruction, when not Ok
};

// Why `instruction` is not valid PTX; nullopt when it is one of its opcode's forms, or when
// the table has no forms for its opcode.
std::optional<std::string> invalid_form(const ptx::Instruction &instruction);

// Why the CPU device refuses `instruction`, a valid form it does not execute yet (refusals.def):
// "FORM is not supported yet"; nullopt when no row names it.
std::optional<std::string> refused_form(const ptx::Instruction &instruction);

// The version, the targets and every instruction of every function of `module`.
Validation validate_module(const ptx::Module &module);

} // namespace exec
