// Tests of the PTX linker: how modules' linking directives resolve across them (extern functions
// and variables, weak, common, names a module keeps to itself) and the links it refuses.
#include <gtest/gtest.h>

#include "ptx/linker.h"
#include "ptx/printer.h"
#include "test_support.h"

namespace ptx {
namespace {

using namespace ptx::testing;

const std::string kHeader = ".version 9.0\n.target sm_75\n.address_size 64\n";

// A device function `name` returning `value`, with the linkage directive `linkage`.
std::string function(const std::string &linkage, const std::string &name, int value) {
  return (linkage.empty() ? "" : "." + linkage + " ") + ".func (.param .b32 r) " + name +
         "(.param .b32 a)\n{\n.reg .b32 %r<2>;\nmov.u32 %r1, " + std::to_string(value) +
         ";\nst.param.b32 [r], %r1;\nret;\n}\n";
}

std::string declaration(const std::string &name) {
  return ".extern .func (.param .b32 r) " + name + "(.param .b32 a);\n";
}

// A kernel `name` that stores what `callee` returns, and then the value of `variable` if any.
std::string kernel(const std::string &name, const std::string &callee,
                   const std::string &variable = "") {
  std::string text = ".visible .entry " + name +
                     "(.param .u64 p)\n{\n.reg .b32 %r<3>;\n.reg .b64 %rd<2>;\n"
                     "ld.param.u64 %rd1, [p];\n{\n.param .b32 a;\n.param .b32 r;\n"
                     "st.param.b32 [a], 0;\ncall.uni (r), " +
                     callee + ", (a);\nld.param.b32 %r1, [r];\n}\nst.global.u32 [%rd1], %r1;\n";
  if (!variable.empty())
    text += "ld.global.u32 %r2, [" + variable + "];\nst.global.u32 [%rd1+4], %r2;\n";
  return text + "ret;\n}\n";
}

struct LinkCase {
  const char *what;
  std::vector<std::string> modules; // each after kHeader, unless it has its own
  std::string error;                // text the message holds; empty when the link succeeds
  std::vector<std::string> present; // text the printed linked module holds once
  std::vector<std::string> absent;
};

void PrintTo(const LinkCase &c, std::ostream *out) { *out << c.what; }

std::variant<Module, LinkError> link(const std::vector<std::string> &sources) {
  std::vector<LinkInput> inputs;
  for (size_t i = 0; i < sources.size(); ++i)
    inputs.push_back(
        {"object " + std::to_string(i + 1),
         parse_ok(sources[i].starts_with(".version") ? sources[i] : kHeader + sources[i])});
  return link_modules(std::move(inputs), [](const std::string &name) { return name == "vprintf"; });
}

size_t occurrences(const std::string &text, const std::string &piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++count;
  return count;
}

class Linking : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Linking, ResolvesOrRefuses) {
  const LinkCase &c = GetParam();
  auto result = link(c.modules);
  if (!c.error.empty()) {
    const LinkError *error = std::get_if<LinkError>(&result);
    ASSERT_NE(error, nullptr) << "linked although it should not have:\n"
                              << print_module(std::get<Module>(result));
    EXPECT_NE(error->message.find(c.error), std::string::npos) << error->message;
    return;
  }
  const Module *module = std::get_if<Module>(&result);
  ASSERT_NE(module, nullptr) << std::get<LinkError>(result).message;
  const std::string text = print_module(*module);
  for (const std::string &piece : c.present)
    EXPECT_EQ(occurrences(text, piece), 1u) << "expected once: " << piece << "\n" << text;
  for (const std::string &piece : c.absent)
    EXPECT_EQ(occurrences(text, piece), 0u) << "not expected: " << piece << "\n" << text;
  // The linked module is one that parses: the printer's text reads back as the same module.
  EXPECT_EQ(without_locations(parse_ok(text)), without_locations(*module)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Linker, Linking,
    ::testing::Values(
        LinkCase{"extern function",
                 {declaration("f") + kernel("k", "f"), function("visible", "f", 2)},
                 "",
                 {".visible .func (.param .b32 r) f(", "mov.u32 %r1, 2;", ".entry k("},
                 {".extern"}},
        LinkCase{"extern function defined in an earlier module",
                 {function("visible", "f", 2), declaration("f") + kernel("k", "f")},
                 "",
                 {".visible .func (.param .b32 r) f(", ".entry k("},
                 {".extern"}},
        LinkCase{"extern variable",
                 {declaration("f") + ".extern .global .align 4 .u32 v;\n" + kernel("k", "f", "v"),
                  ".visible .global .align 4 .u32 v = 5;\n" + function("visible", "f", 2)},
                 "",
                 {".visible .global .align 4 .u32 v = 5;", "[v]"},
                 {".extern"}},
        LinkCase{"strong over weak, either order",
                 {function("weak", "f", 1) + kernel("k", "f"), function("visible", "f", 2),
                  function("weak", "f", 3)},
                 "",
                 {"mov.u32 %r1, 2;"},
                 {"mov.u32 %r1, 1;", "mov.u32 %r1, 3;", ".weak"}},
        LinkCase{"first of weak definitions",
                 {declaration("f") + kernel("k", "f"), function("weak", "f", 1),
                  function("weak", "f", 2)},
                 "",
                 {".weak .func (.param .b32 r) f(", "mov.u32 %r1, 1;"},
                 {"mov.u32 %r1, 2;"}},
        LinkCase{
            "largest common variable, the initialised one",
            {".common .global .align 4 .u32 c[2];\n" + function("", "f", 0) + kernel("k", "f", "c"),
             ".common .global .align 4 .u32 c[8] = {1, 2, 3, 4, 5, 6, 7, 8};\n",
             ".common .global .align 4 .u32 c[4];\n"},
            "",
            {".common .global .align 4 .u32 c[8] = {1, 2, 3, 4, 5, 6, 7, 8};"},
            {"c[2]", "c[4]"}},
        LinkCase{"strong variable over common and weak",
                 {".common .global .align 4 .u32 c[16];\n.weak .global .align 4 .u32 w = 1;\n",
                  ".visible .global .align 4 .u32 c[4];\n.visible .global .align 4 .u32 w = 2;\n"},
                 "",
                 {".visible .global .align 4 .u32 c[4];", "w = 2;"},
                 {"c[16]", "w = 1;"}},
        LinkCase{"provided functions and dynamic shared memory stay declared",
                 {".extern .func (.param .b32 r) vprintf(.param .b64 f, .param .b64 a);\n"
                  ".extern .shared .align 16 .b8 dynamic[];\n",
                  ".extern .func (.param .b32 r) vprintf(.param .b64 f, .param .b64 a);\n"
                  ".extern .shared .align 16 .b8 dynamic[];\n"},
                 "",
                 {".extern .func (.param .b32 r) vprintf(", "dynamic[]"},
                 {}},
        LinkCase{"names modules keep to themselves are kept apart",
                 {".global .align 4 .u32 v = 1;\n" + function("", "f", 1) + kernel("k1", "f", "v"),
                  ".global .align 4 .u32 v = 2;\n" + function("", "f", 2) + kernel("k2", "f", "v")},
                 "",
                 {".global .align 4 .u32 v = 1;", ".global .align 4 .u32 v$obj2 = 2;",
                  ".func (.param .b32 r) f(", ".func (.param .b32 r) f$obj2(",
                  "call.uni (r), f$obj2, (a);", "[v$obj2]"},
                 {}},
        LinkCase{"a module's own name gives way to another's external one",
                 {function("", "f", 1) + kernel("k1", "f"), declaration("f") + kernel("k2", "f"),
                  function("visible", "f", 2)},
                 "",
                 {".visible .func (.param .b32 r) f(", ".func (.param .b32 r) f$obj1(",
                  "call.uni (r), f$obj1, (a);", "call.uni (r), f, (a);"},
                 {}},
        LinkCase{"an alias defines its name",
                 {function("visible", "f", 2) +
                      ".visible .func (.param .b32 r) g(.param .b32 a);\n.alias g, f;\n",
                  declaration("g") + kernel("k", "g")},
                 "",
                 {".visible .func (.param .b32 r) g(", ".alias g, f;"},
                 {".extern"}},
        LinkCase{"duplicate strong functions",
                 {function("visible", "f", 1), function("visible", "f", 2)},
                 "multiple definition of 'f' in object 2, first defined in object 1",
                 {},
                 {}},
        LinkCase{"duplicate kernels",
                 {function("", "f", 1) + kernel("k", "f"), function("", "g", 1) + kernel("k", "g")},
                 "multiple definition of 'k' in object 2, first defined in object 1",
                 {},
                 {}},
        LinkCase{"duplicate strong variables",
                 {".visible .global .u32 v;\n", ".visible .global .u32 v = 3;\n"},
                 "multiple definition of 'v'",
                 {},
                 {}},
        LinkCase{"unresolved extern function",
                 {declaration("g") + kernel("k", "g")},
                 "undefined reference to 'g' in object 1",
                 {},
                 {}},
        LinkCase{"unresolved extern variable",
                 {function("visible", "f", 1), ".extern .global .u32 missing;\n"},
                 "undefined reference to 'missing' in object 2",
                 {},
                 {}},
        LinkCase{"every unresolved reference is named",
                 {declaration("g") + declaration("h") + kernel("k", "g"),
                  ".extern .global .u32 missing;\n"},
                 "undefined reference to 'g' in object 1; undefined reference to 'h' in object 1; "
                 "undefined reference to 'missing' in object 2",
                 {},
                 {}},
        LinkCase{"unresolved sized extern shared variable",
                 {".extern .shared .align 4 .u32 s;\n", function("visible", "f", 1)},
                 "undefined reference to 's' in object 1",
                 {},
                 {}},
        LinkCase{"a function in one module, a variable in another",
                 {function("visible", "f", 1), ".extern .global .u32 f;\n"},
                 "'f' is a function in object 1 and a variable in object 2",
                 {},
                 {}},
        LinkCase{"common initialised twice",
                 {".common .global .u32 c[2] = {1, 2};\n", ".common .global .u32 c[2] = {3, 4};\n"},
                 "common variable 'c' is initialised in object 1 and in object 2",
                 {},
                 {}},
        LinkCase{"common initialised smaller than the largest",
                 {".common .global .u32 c[2] = {1, 2};\n", ".common .global .u32 c[4];\n"},
                 "fewer than the 16",
                 {},
                 {}},
        LinkCase{"common outside the global space",
                 {".common .const .u32 c;\n", ""},
                 "only .global variables may be .common",
                 {},
                 {}},
        LinkCase{"different address sizes",
                 {"", ".version 9.0\n.target sm_75\n.address_size 32\n"},
                 ".address_size",
                 {},
                 {}}));

TEST(Linker, TakesTheHighestVersionAndTarget) {
  std::vector<LinkInput> inputs;
  inputs.push_back({"a", parse_ok(".version 8.0\n.target sm_80\n.address_size 64\n" +
                                  function("visible", "f", 1))});
  inputs.push_back({"b", parse_ok(".version 9.0\n.target sm_75\n.address_size 64\n" +
                                  function("visible", "g", 1))});
  auto result = link_modules(std::move(inputs), nullptr);
  const Module *module = std::get_if<Module>(&result);
  ASSERT_NE(module, nullptr) << std::get<LinkError>(result).message;
  EXPECT_EQ(module->version_major, 9u);
  EXPECT_EQ(module->version_minor, 0u);
  EXPECT_EQ(module->targets, std::vector<std::string>{"sm_80"});
  EXPECT_EQ(module->functions.size(), 2u);
}

TEST(Linker, NothingToLinkIsAnError) {
  auto result = link_modules({}, nullptr);
  ASSERT_TRUE(std::holds_alternative<LinkError>(result));
  EXPECT_NE(std::get<LinkError>(result).message.find("no modules"), std::string::npos);
}

} // namespace
} // namespace ptx
