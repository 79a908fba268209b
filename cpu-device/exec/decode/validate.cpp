// Module-load validation: the PTX version and targets a driver knows, and each instruction
// matched against the forms of forms.def.
#include "exec/decode/validate.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "ptx/opcode.h"
#include "ptx/printer.h"

namespace exec {

namespace {

// The words that name types: an instruction's types are matched in order. TYPES in forms.def
// is every one but .pred.
constexpr std::string_view kTypeWords[] = {
    "pred",   "b8",     "b16",    "b32",    "b64",    "b128",   "u8",     "u16",
    "u32",    "u64",    "s8",     "s16",    "s32",    "s64",    "f16",    "f16x2",
    "bf16",   "bf16x2", "f32",    "f32x2",  "f64",    "tf32",   "u16x2",  "s16x2",
    "e4m3x2", "e5m2x2", "e2m3x2", "e3m2x2", "e2m1x2", "ue8m0x2"};

// The other word lists forms.def names in capitals.
constexpr std::pair<std::string_view, std::string_view> kWordLists[] = {
    {"INT", "u16|u32|u64|s16|s32|s64"},
    {"BITS", "b16|b32|b64"},
    {"ROUND", "rn|rz|rm|rp"},
    {"CMPI", "eq|ne|lt|le|gt|ge|lo|ls|hi|hs"},
    {"CMPF", "eq|ne|lt|le|gt|ge|equ|neu|ltu|leu|gtu|geu|num|nan"},
};

// This includes pred, so .pred counts as a type when modifiers are sorted into types and words,
// although the TYPES list leaves it out.
bool is_type_word(std::string_view word) {
  return std::find(std::begin(kTypeWords), std::end(kTypeWords), word) != std::end(kTypeWords);
}

// One position of a form. The words are alternatives of which an instruction may use one, and
// types is set when they are all type words, which makes mismatch match the group by position
// instead of by membership.
struct Group {
  std::vector<std::string> words;
  bool optional = false;
  bool types = false;
};
using Form = std::vector<Group>;

// Empty parts are dropped, so repeated or trailing separators do no harm: "a||b" gives a and b. At
// the last part end becomes text.size(), start then moves one past it, and the loop stops.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start)
      parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Tokens are separated by spaces, alternatives within a token by |, and braces mark a token
// optional. For example "{sat} INT" gives an optional group holding sat, then a required group of
// the six integer types.
Form parse_form(std::string_view text) {
  Form form;
  for (std::string token : split(text, ' ')) {
    Group group;
    // split returns no empty part, so front() has a character to read. The braces enclose the
    // whole token, so cutting the first and last characters leaves the alternatives.
    if (token.front() == '{') {
      group.optional = true;
      token = token.substr(1, token.size() - 2);
    }
    for (const std::string &word : split(token, '|')) {
      if (word == "TYPES") {
        for (std::string_view type : kTypeWords)
          if (type != "pred")
            group.words.emplace_back(type);
        continue;
      }
      // A capitalised list name is replaced by its words, and anything else stands for itself. A
      // token can mix the two, as in "INT|b8".
      auto list = std::find_if(std::begin(kWordLists), std::end(kWordLists),
                               [&](const auto &entry) { return entry.first == word; });
      if (list == std::end(kWordLists)) {
        group.words.push_back(word);
      } else {
        for (std::string &listed : split(list->second, '|'))
          group.words.push_back(std::move(listed));
      }
    }
    // This is worked out after the lists are expanded, since INT or BITS is itself no type word
    // while its contents are.
    group.types = std::all_of(group.words.begin(), group.words.end(),
                              [](const std::string &word) { return is_type_word(word); });
    form.push_back(std::move(group));
  }
  return form;
}

// Sizes the tables indexed by opcode value. Counting starts at one because Invalid takes a value
// without having a row of its own.
constexpr size_t kOpcodeCount = [] {
  size_t count = 1; // Invalid
#define PTX_OPCODE(enumerator, mnemonic, family) ++count;
#include "ptx/opcodes.def"
#undef PTX_OPCODE
  return count;
}();

// The table is parsed once, on the first call, and shared after that. An opcode without rows keeps
// an empty vector, which invalid_form reads as nothing to check.
const std::array<std::vector<Form>, kOpcodeCount> &forms() {
  static const auto table = [] {
    std::array<std::vector<Form>, kOpcodeCount> table;
#define PTX_FORM(opcode, text)                                                                     \
  table[static_cast<size_t>(ptx::Opcode::opcode)].push_back(parse_form(text));
#include "exec/decode/forms.def"
#undef PTX_FORM
    return table;
  }();
  return table;
}

// Built like forms(), but here a row names modifier combinations to refuse, so an opcode with an
// empty vector has nothing refused.
const std::array<std::vector<Form>, kOpcodeCount> &refusals() {
  static const auto table = [] {
    std::array<std::vector<Form>, kOpcodeCount> table;
#define PTX_REFUSAL(opcode, text)                                                                  \
  table[static_cast<size_t>(ptx::Opcode::opcode)].push_back(parse_form(text));
#include "exec/decode/refusals.def"
#undef PTX_REFUSAL
    return table;
  }();
  return table;
}

bool contains(const std::vector<std::string> &words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Spells alternatives for a message: lo and hi become ".lo, .hi".
std::string listed(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words)
    text += (text.empty() ? "." : ", .") + word;
  return text;
}

// The first thing wrong with `modifiers` against `form`, and how far off it is (a word the form
// lacks is furthest); an empty reason when they match it.
struct Mismatch {
  // Runs from 0 for a match to 3 for a word the form lacks; 2 is a wrong number of types and 1 a
  // single wrong, clashing or absent modifier. invalid_form starts from 4, so it must stay above
  // the largest value used here.
  int distance = 0;
  std::string reason;
};

// Words that are no types may come in any order and are matched by membership, while types are
// matched in sequence. The checks run from unknown or clashing words to the type count, the type
// values and finally absent required words, and the first failure is returned.
Mismatch mismatch(const Form &form, const std::vector<std::string> &modifiers,
                  const std::string &mnemonic) {
  std::vector<const Group *> type_groups;
  for (const Group &group : form)
    if (group.types)
      type_groups.push_back(&group);
  std::vector<std::string> types;
  // Two spellings for the messages, each leaving out the kind of modifier being complained about.
  // For add.sat.s32 with_words is add.sat and with_types is add.s32.
  std::string with_words = mnemonic, with_types = mnemonic;
  for (const std::string &word : modifiers)
    (is_type_word(word) ? with_types : with_words) += "." + word;
  // Holds the word that filled each group, so that a second word for the same group can be
  // reported with the first. The pointers refer into modifiers, which outlives them.
  std::vector<const std::string *> used(form.size(), nullptr);
  for (const std::string &word : modifiers) {
    if (is_type_word(word)) {
      types.push_back(word);
      continue;
    }
    // Type groups are skipped because types are checked by position further down. Reaching
    // form.size() means no group has the word.
    size_t k = 0;
    while (k < form.size() && (form[k].types || !contains(form[k].words, word)))
      ++k;
    if (k == form.size())
      return {3, with_types + " has no ." + word};
    // A group takes a single word, so mul.lo.hi fails here if lo and hi are alternatives of one
    // group, and so does the same word written twice.
    if (used[k] != nullptr)
      return {1, mnemonic + " takes one of " + listed(form[k].words) + ", not both ." +
                     *used[k] + " and ." + word};
    used[k] = &word;
  }
  size_t required_types = 0;
  for (const Group *group : type_groups)
    required_types += group->optional ? 0 : 1;
  // Optional type groups widen the accepted count into a range. This check also keeps the index
  // into type_groups below within bounds.
  if (types.size() < required_types || types.size() > type_groups.size())
    return {2, with_words + " takes " + std::to_string(type_groups.size()) +
                   (type_groups.size() == 1 ? " type" : " types") + ", not " +
                   std::to_string(types.size())};
  // The k-th type goes with the k-th type group, so when an optional type is left out, the groups
  // at the end are the ones taken as omitted.
  for (size_t k = 0; k < types.size(); ++k)
    if (!contains(type_groups[k]->words, types[k]))
      return {1, with_words + " does not take ." + types[k]};
  for (size_t k = 0; k < form.size(); ++k)
    if (!form[k].types && !form[k].optional && used[k] == nullptr)
      return {1, with_types + " needs " + (form[k].words.size() == 1 ? "" : "one of ") +
                     listed(form[k].words)};
  return {};
}

// The newest minor version of each major PTX version, 1.4 to 9.5 (CUDA 13.5's, the newest
// this device knows).
constexpr uint32_t kNewestMinor[] = {0, 4, 3, 2, 3, 0, 5, 8, 8, 5};
constexpr uint32_t kNewestMajor = std::size(kNewestMinor) - 1;

// The major version is checked before it is used as an index, so the order of the tests matters.
// With the table above 3.2 is known, while 3.3 and 5.1 are not.
bool known_version(uint32_t major, uint32_t minor) {
  return major != 0 && major <= kNewestMajor && minor <= kNewestMinor[major];
}

// Looks only past the end of the table: 9.6 and 10.0 are newer, but 8.9 is not, so validate_module
// calls that one invalid instead of unsupported.
bool newer_than_known(uint32_t major, uint32_t minor) {
  return major > kNewestMajor || (major == kNewestMajor && minor > kNewestMinor[kNewestMajor]);
}

bool known_target(std::string_view target) {
  static constexpr std::string_view kOptions[] = {"texmode_unified", "texmode_independent",
                                                  "debug", "map_f64_to_f32"};
  // Options share the .target list with architectures, so they are accepted here before any name
  // is taken apart.
  if (std::find(std::begin(kOptions), std::end(kOptions), target) != std::end(kOptions))
    return true;
  static constexpr std::string_view kArchitectures[] = {
      "sm_10",  "sm_11",  "sm_12",  "sm_13",  "sm_20",  "sm_21",  "sm_30",  "sm_32",
      "sm_35",  "sm_37",  "sm_50",  "sm_52",  "sm_53",  "sm_60",  "sm_61",  "sm_62",
      "sm_70",  "sm_72",  "sm_75",  "sm_80",  "sm_86",  "sm_87",  "sm_88",  "sm_89",
      "sm_90",  "sm_100", "sm_101", "sm_103", "sm_110", "sm_120", "sm_121"};
  auto known = [&](std::string_view name) {
    return std::find(std::begin(kArchitectures), std::end(kArchitectures), name) !=
           std::end(kArchitectures);
  };
  if (known(target))
    return true;
  // sm_90a, sm_100a, sm_100f: the architecture- and family-specific variants, from sm_90 on
  // (which has no family variant).
  const char variant = target.empty() ? 0 : target.back();
  // For an empty target size() - 1 wraps around to npos, which substr accepts and returns an empty
  // base. The variant is 0 then, so the next test rejects it.
  const std::string_view base = target.substr(0, target.size() - 1);
  if ((variant != 'a' && variant != 'f') || !known(base))
    return false;
  // Length stands in for the generation: sm_90 has five characters and sm_100 onwards six. So
  // sm_100f and sm_90a pass, while sm_90f and sm_80a do not.
  return base.size() > 5 || (base == "sm_90" && variant == 'a');
}

// Walks the statements in source order and descends into nested blocks, stopping at the first
// failure. `where` is written only when a reason is returned, and it points into `statements`,
// which must outlive its use.
std::optional<std::string> first_invalid(const std::vector<ptx::Statement> &statements,
                                         const ptx::Instruction **where) {
  for (const ptx::Statement &statement : statements) {
    if (statement.kind == ptx::Statement::Kind::Block) {
      if (auto reason = first_invalid(statement.block, where))
        return reason;
    } else if (statement.kind == ptx::Statement::Kind::Instruction) {
      if (auto reason = invalid_form(statement.instruction)) {
        *where = &statement.instruction;
        return reason;
      }
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> invalid_form(const ptx::Instruction &instruction) {
  const size_t index = static_cast<size_t>(instruction.opcode);
  // Having no forms means there is nothing to judge by, so the instruction passes.
  if (index >= kOpcodeCount || forms()[index].empty())
    return std::nullopt;
  const std::string mnemonic(ptx::mnemonic_of(instruction.opcode));
  // Report what is wrong against the form it comes closest to.
  Mismatch closest{4, ""};
  for (const Form &form : forms()[index]) {
    Mismatch found = mismatch(form, instruction.modifiers, mnemonic);
    if (found.reason.empty())
      return std::nullopt;
    // The comparison is strict, so among equally close forms the first one listed supplies the
    // message.
    if (found.distance < closest.distance)
      closest = std::move(found);
  }
  // A word no form of the opcode knows is the clearest reason of all.
  for (const std::string &word : instruction.modifiers) {
    // A word counts as known if any form has it, whether as a type or not. Only when every
    // modifier is known somewhere does the closest form's reason get used.
    bool known = false;
    for (const Form &form : forms()[index])
      for (const Group &group : form)
        known = known || contains(group.words, word);
    if (!known)
      return "invalid PTX: " + mnemonic + (is_type_word(word) ? " does not take ." : " has no .") +
             word;
  }
  return "invalid PTX: " + closest.reason;
}

// A row matches when each of its groups shares a word with the modifiers. Extra modifiers do not
// prevent a match, the optional flag is not consulted, and a row without groups refuses every form
// of its opcode.
std::optional<std::string> refused_form(const ptx::Instruction &instruction) {
  const size_t index = static_cast<size_t>(instruction.opcode);
  if (index >= kOpcodeCount)
    return std::nullopt;
  for (const Form &row : refusals()[index]) {
    const bool matches = std::all_of(row.begin(), row.end(), [&](const Group &group) {
      return std::any_of(instruction.modifiers.begin(), instruction.modifiers.end(),
                         [&](const std::string &word) { return contains(group.words, word); });
    });
    if (matches) {
      std::string name(ptx::mnemonic_of(instruction.opcode));
      for (const std::string &word : instruction.modifiers)
        name += "." + word;
      return name + " is not supported yet";
    }
  }
  return std::nullopt;
}

Validation validate_module(const ptx::Module &module) {
  Validation result;
  const std::string version =
      std::to_string(module.version_major) + "." + std::to_string(module.version_minor);
  // This has to come before known_version, which also rejects newer versions and would turn an
  // unsupported version into an invalid one.
  if (newer_than_known(module.version_major, module.version_minor)) {
    result.status = Validation::Status::UnsupportedVersion;
    result.message = "PTX .version " + version + " is newer than any this device knows (" +
                     std::to_string(kNewestMajor) + "." +
                     std::to_string(kNewestMinor[kNewestMajor]) + ")";
    return result;
  }
  // Set ahead of the checks so that each failing return below only fills in the message. Ok is
  // restored at the end, once all of them have passed.
  result.status = Validation::Status::Invalid;
  if (!known_version(module.version_major, module.version_minor)) {
    result.message = "invalid PTX: there is no PTX .version " + version;
    return result;
  }
  for (const std::string &target : module.targets)
    if (!known_target(target)) {
      result.message = "invalid PTX: .target " + target + " is no target architecture or option";
      return result;
    }
  for (const ptx::Function &function : module.functions) {
    // first_invalid sets this whenever it returns a reason, so it is dereferenced only inside the
    // branch below.
    const ptx::Instruction *where = nullptr;
    if (auto reason = first_invalid(function.body, &where)) {
      result.message = "line " + std::to_string(where->location.line) + ": " + *reason +
                       " (in `" + ptx::print_instruction(*where) + "`)";
      return result;
    }
  }
  result.status = Validation::Status::Ok;
  return result;
}

} // namespace exec
