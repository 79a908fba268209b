// PTX instruction mnemonics as an enum, generated from opcodes.def, with name lookup both ways.
#pragma once

#include <optional>
#include <string_view>

namespace ptx {

enum class Opcode {
  Invalid,
#define PTX_OPCODE(enumerator, mnemonic, family) enumerator,
#include "ptx/opcodes.def"
#undef PTX_OPCODE
};

// "ld" -> Opcode::Ld; nullopt for a word that is no PTX mnemonic.
std::optional<Opcode> opcode_from_mnemonic(std::string_view mnemonic);

// Opcode::Ld -> "ld".
std::string_view mnemonic_of(Opcode opcode);

} // namespace ptx
