// Tests of the mnemonic <-> opcode lookup generated from opcodes.def.
#include <gtest/gtest.h>

#include <set>

#include "ptx/opcode.h"

namespace ptx {
namespace {

TEST(OpcodeTable, EveryRowLooksUpBothWays) {
  std::set<std::string_view> seen;
#define PTX_OPCODE(enumerator, mnemonic, family)                                                           \
  EXPECT_EQ(opcode_from_mnemonic(mnemonic), Opcode::enumerator) << mnemonic;                       \
  EXPECT_EQ(mnemonic_of(Opcode::enumerator), mnemonic);                                            \
  EXPECT_TRUE(seen.insert(mnemonic).second) << "listed twice: " << mnemonic;
#include "ptx/opcodes.def"
#undef PTX_OPCODE
}

TEST(OpcodeTable, RejectsWordsThatAreNoMnemonic) {
  for (std::string_view word : {"", "LD", "ld.global", "lds", "l", "foo", "mad2", "zzz", "Abs"})
    EXPECT_EQ(opcode_from_mnemonic(word), std::nullopt) << word;
  EXPECT_EQ(mnemonic_of(Opcode::Invalid), "<invalid>");
}

} // namespace
} // namespace ptx
