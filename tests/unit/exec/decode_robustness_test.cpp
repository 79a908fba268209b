// The decoder on hostile input: mutated real PTX and declarations sized to exhaust memory must
// give a clear refusal or a kernel, within bounded memory, and never crash.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <variant>

#include "exec/program/kernel.h"
#include "exec_test_support.h"
#include "ptx/parser.h"

namespace {

std::string read_sample(const std::string &name) {
  std::ifstream file(std::string(PTX_SAMPLE_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Decodes every entry of `text` that parses; each result must be a kernel or say why not.
void decode_all(const std::string &text) {
  auto parsed = ptx::parse_module(text);
  const ptx::Module *module = std::get_if<ptx::Module>(&parsed);
  if (module == nullptr)
    return;
  for (const ptx::Function &function : module->functions) {
    if (!function.is_entry || !function.has_body)
      continue;
    exec::DecodeResult result = exec::decode_kernel(*module, function);
    if (result.status == exec::DecodeResult::Status::Ok)
      EXPECT_TRUE(result.kernel.program) << function.name;
    else
      EXPECT_FALSE(result.message.empty()) << function.name;
  }
}

TEST(DecodeRobustness, RandomMutationsOfNvccsPtxDecodeOrRefuseCleanly) {
  const std::string source = read_sample("device_features.ptx");
  ASSERT_FALSE(source.empty());
  const std::string alphabet = "{}[]()<>;:,.@!|+-_=%$0123456789abcdefxXULsurbfpv\n ";
  std::mt19937 random(2026);
  for (int round = 0; round < 300; ++round) {
    std::string text = source;
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
      case 0:
        text[at] = alphabet[random() % alphabet.size()];
        break;
      case 1:
        text.insert(at, 1, alphabet[random() % alphabet.size()]);
        break;
      default:
        text.erase(at, 1 + random() % 12);
        break;
      }
    }
    decode_all(text);
    if (HasFatalFailure())
      return;
  }
}

struct Hostile {
  const char *name;
  std::string declarations;
  std::string body;
  const char *message_part;
};

void PrintTo(const Hostile &c, std::ostream *out) { *out << c.name; }

class HostileDeclarations : public testing::TestWithParam<Hostile> {};

TEST_P(HostileDeclarations, AreRefusedBeforeAnythingGrows) {
  const Hostile &c = GetParam();
  exec::DecodeResult result =
      exec_test::decode_text(exec_test::one_output_kernel(c.body, c.declarations));
  EXPECT_NE(result.status, exec::DecodeResult::Status::Ok);
  EXPECT_NE(result.message.find(c.message_part), std::string::npos) << result.message;
}

const Hostile kHostile[] = {
    {"TwoBillionRegisters", "  .reg .b32 %big<2000000000>;\n", "", "registers"},
    {"RegistersAddingUpPastTheLimit",
     "  .reg .b32 %a<70000>;\n  .reg .b32 %b<70000>;\n", "", "registers"},
    {"RegistersAndLocalMemoryPastTheBlockLimit",
     "  .reg .b32 %a<120000>;\n  .local .align 4 .b8 frame[131072];\n", "",
     "bytes of host memory for its"},
    {"HugeSharedArray", "  .shared .align 4 .b8 big[4294967296];\n", "", "over 1 GiB"},
    {"HugeLocalArray", "  .local .align 4 .b8 big[4294967296];\n", "", "bytes"},
    {"SharedArrayWhoseSizeOverflows", "  .shared .b64 big[4294967296][4294967296];\n", "",
     "over 1 GiB"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostileDeclarations, testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
