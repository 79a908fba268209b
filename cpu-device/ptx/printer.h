// Prints the intermediate form back as PTX text: one instruction for traces and fault reports,
// or a whole module, which parses back to the same module.
#pragma once

#include <string>

#include "ptx/module.h"

namespace ptx {

// "@!%p1 ld.global.u32 %r6, [%rd4+8];" style, without indentation or newline.
std::string print_instruction(const Instruction &instruction);
std::string print_operand(const Operand &operand);
std::string print_module(const Module &module);

} // namespace ptx
