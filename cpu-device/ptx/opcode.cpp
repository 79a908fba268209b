// Mnemonic lookup for the opcodes listed in opcodes.def.
#include "ptx/opcode.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ptx {
namespace {

struct MnemonicEntry {
  std::string_view mnemonic;
  Opcode opcode;
};

constexpr MnemonicEntry kEntries[] = {
#define PTX_OPCODE(enumerator, mnemonic, family) {mnemonic, Opcode::enumerator},
#include "ptx/opcodes.def"
#undef PTX_OPCODE
};
constexpr size_t kEntryCount = std::size(kEntries);

// The entries sorted by mnemonic, whatever order opcodes.def lists them in.
const std::array<MnemonicEntry, kEntryCount> &sorted_entries() {
  static const std::array<MnemonicEntry, kEntryCount> sorted = [] {
    std::array<MnemonicEntry, kEntryCount> entries{};
    std::copy(std::begin(kEntries), std::end(kEntries), entries.begin());
    std::sort(entries.begin(), entries.end(), [](const MnemonicEntry &a, const MnemonicEntry &b) {
      return a.mnemonic < b.mnemonic;
    });
    return entries;
  }();
  return sorted;
}

} // namespace

std::optional<Opcode> opcode_from_mnemonic(std::string_view mnemonic) {
  const auto &entries = sorted_entries();
  auto it = std::lower_bound(
      entries.begin(), entries.end(), mnemonic,
      [](const MnemonicEntry &entry, std::string_view key) { return entry.mnemonic < key; });
  if (it == entries.end() || it->mnemonic != mnemonic)
    return std::nullopt;
  return it->opcode;
}

std::string_view mnemonic_of(Opcode opcode) {
  switch (opcode) {
#define PTX_OPCODE(enumerator, mnemonic, family)                                                           \
  case Opcode::enumerator:                                                                         \
    return mnemonic;
#include "ptx/opcodes.def"
#undef PTX_OPCODE
  case Opcode::Invalid:
    break;
  }
  return "<invalid>";
}

} // namespace ptx
