// Links parsed PTX modules into one: resolves each module-scope name across the modules by its
// linking directive, and renames the names a module keeps to itself where another module uses
// the same one.
#include "ptx/linker.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace ptx {
namespace {

enum class Binding {
  Internal, // no linking directive: the module's own
  Strong,   // .visible definition
  Weak,     // .weak definition
  Common,   // .common variable
  Extern,   // declared here, defined elsewhere (or by the device)
};

// One module's view of a module-scope name.
struct Symbol {
  Binding binding = Binding::Extern;
  const Variable *variable = nullptr; // set for variables
  const Function *function = nullptr; // set for functions and entries
};

using SymbolTable = std::map<std::string, Symbol>;

bool defines(Binding binding) { return binding != Binding::Extern; }

Binding binding_of_variable(const Variable &variable) {
  if (variable.linkage == "extern")
    return Binding::Extern;
  if (variable.linkage == "visible")
    return Binding::Strong;
  if (variable.linkage == "weak")
    return Binding::Weak;
  if (variable.linkage == "common")
    return Binding::Common;
  return Binding::Internal;
}

Binding binding_of_function(const Function &function) {
  if (!function.has_body)
    return Binding::Extern;
  if (function.linkage == "weak")
    return Binding::Weak;
  if (function.linkage.empty())
    return Binding::Internal;
  return Binding::Strong;
}

// Bytes a variable occupies, for choosing among weak and common definitions; 0 for unsized
// arrays and opaque types.
uint64_t variable_bytes(const Variable &variable) {
  std::string type = variable.type;
  uint64_t count = 1;
  if (type.size() > 2 && (type.ends_with("x2") || type.ends_with("x4"))) {
    count = static_cast<uint64_t>(type.back() - '0');
    type.resize(type.size() - 2);
  }
  uint64_t bits = 0;
  if (type == "pred")
    bits = 8;
  else if (const size_t digits = type.find_first_of("0123456789"); digits != std::string::npos)
    bits = std::strtoull(type.c_str() + digits, nullptr, 10);
  if (variable.vector.size() > 1)
    count *= std::strtoull(variable.vector.c_str() + 1, nullptr, 10);
  // Saturates rather than wraps: no variable comes near, and a hostile one must not look small.
  constexpr uint64_t most = uint64_t{1} << 62;
  uint64_t bytes = std::min(bits / 8, most) * std::min<uint64_t>(count, 64);
  for (int64_t dim : variable.array_dims) {
    if (dim <= 0)
      return 0;
    bytes = static_cast<uint64_t>(dim) > most / std::max<uint64_t>(bytes, 1)
                ? most
                : bytes * static_cast<uint64_t>(dim);
  }
  return bytes;
}

std::string quote(const std::string &name) { return "'" + name + "'"; }

// The module-scope names of one module, or an error for a name it defines twice.
std::variant<SymbolTable, LinkError> symbols_of(const LinkInput &input) {
  SymbolTable table;
  auto add = [&](const std::string &name, Symbol symbol) -> std::optional<LinkError> {
    auto [it, inserted] = table.emplace(name, symbol);
    if (inserted)
      return std::nullopt;
    Symbol &known = it->second;
    const bool was_function = known.function != nullptr;
    if (was_function != (symbol.function != nullptr))
      return LinkError{quote(name) + " is both a function and a variable in " + input.name};
    if (defines(known.binding) && defines(symbol.binding))
      return LinkError{quote(name) + " is defined twice in " + input.name};
    if (defines(symbol.binding))
      known = symbol; // the definition stands for the module's declarations of it
    return std::nullopt;
  };
  for (const Variable &variable : input.module.globals) {
    if (variable.linkage == "common" && variable.space != "global")
      return LinkError{quote(variable.name) + " in " + input.name + " is a ." + variable.space +
                       " variable; only .global variables may be .common"};
    if (auto error = add(variable.name, {binding_of_variable(variable), &variable, nullptr}))
      return *error;
  }
  for (const Function &function : input.module.functions)
    if (auto error = add(function.name, {binding_of_function(function), nullptr, &function}))
      return *error;
  // `.alias a, b;` defines `a`, declared without a body, with the linkage it was declared with.
  for (const auto &[alias, aliasee] : input.module.aliases) {
    auto it = table.find(alias);
    if (it == table.end() || it->second.function == nullptr || defines(it->second.binding))
      continue;
    const std::string &linkage = it->second.function->linkage;
    it->second.binding = linkage == "weak"      ? Binding::Weak
                         : linkage.empty()      ? Binding::Internal
                         : linkage == "visible" ? Binding::Strong
                                                : Binding::Extern;
  }
  return table;
}

// Renaming of a module's own names, applied everywhere the module refers to them.
class Renamer {
public:
  explicit Renamer(const std::unordered_map<std::string, std::string> &renames)
      : renames_(renames) {}

  void apply(Module &module) {
    for (Variable &variable : module.globals)
      rename_variable(variable);
    for (Function &function : module.functions)
      rename_function(function);
    for (auto &[alias, aliasee] : module.aliases) {
      rename(alias);
      rename(aliasee);
    }
  }

private:
  const std::unordered_map<std::string, std::string> &renames_;
  std::unordered_set<std::string> locals_; // names the current function declares itself

  void rename(std::string &name) {
    if (locals_.count(name))
      return;
    if (auto it = renames_.find(name); it != renames_.end())
      name = it->second;
  }

  void rename_operand(Operand &operand) {
    // A plain name used as a value may have been read as a register; rename() leaves the
    // function's own names alone.
    if (operand.kind == Operand::Kind::Symbol || operand.kind == Operand::Kind::Address ||
        operand.kind == Operand::Kind::Register)
      rename(operand.name);
    for (Operand &element : operand.elements)
      rename_operand(element);
  }

  void rename_variable(Variable &variable) {
    rename(variable.name);
    for (Operand &element : variable.initializer)
      rename_operand(element);
  }

  void collect_locals(const std::vector<Statement> &body) {
    for (const Statement &statement : body) {
      if (statement.kind == Statement::Kind::Variable)
        locals_.insert(statement.variable->name);
      else if (statement.kind == Statement::Kind::Block)
        collect_locals(statement.block);
      else if (statement.kind != Statement::Kind::Instruction &&
               statement.kind != Statement::Kind::Pragma)
        locals_.insert(statement.label->name);
    }
  }

  void rename_body(std::vector<Statement> &body) {
    for (Statement &statement : body) {
      switch (statement.kind) {
      case Statement::Kind::Instruction:
        for (Operand &operand : statement.instruction.operands)
          rename_operand(operand);
        break;
      case Statement::Kind::Variable:
        for (Operand &element : statement.variable->initializer)
          rename_operand(element);
        break;
      case Statement::Kind::Block:
        rename_body(statement.block);
        break;
      case Statement::Kind::CallTargets:
        for (std::string &name : *statement.strings)
          rename(name);
        break;
      case Statement::Kind::Label:
      case Statement::Kind::Pragma:
      case Statement::Kind::BranchTargets:
      case Statement::Kind::CallPrototype:
        break;
      }
    }
  }

  void rename_function(Function &function) {
    locals_.clear();
    rename(function.name);
    for (const Variable &param : function.params)
      locals_.insert(param.name);
    for (const Variable &result : function.returns)
      locals_.insert(result.name);
    collect_locals(function.body);
    rename_body(function.body);
    locals_.clear();
  }
};

// Gives each module's own names that another module also uses a name of their own. A name some
// module links externally is renamed in every module that keeps one to itself; otherwise the
// first module that keeps it keeps its name.
std::optional<LinkError> rename_module_names(std::vector<LinkInput> &inputs,
                                             std::vector<SymbolTable> &tables) {
  std::map<std::string, std::vector<size_t>> users; // name -> modules that have it
  for (size_t i = 0; i < tables.size(); ++i)
    for (const auto &[name, symbol] : tables[i])
      users[name].push_back(i);
  std::set<std::string> taken;
  for (const auto &[name, modules] : users)
    taken.insert(name);
  std::vector<std::unordered_map<std::string, std::string>> renames(inputs.size());
  for (const auto &[name, modules] : users) {
    if (modules.size() < 2)
      continue;
    bool linked_externally = false;
    for (size_t i : modules)
      linked_externally |= tables[i].at(name).binding != Binding::Internal;
    bool kept = linked_externally;
    for (size_t i : modules) {
      if (tables[i].at(name).binding != Binding::Internal)
        continue;
      if (!kept) {
        kept = true;
        continue;
      }
      std::string fresh = name + "$obj" + std::to_string(i + 1);
      for (int n = 2; taken.count(fresh); ++n)
        fresh = name + "$obj" + std::to_string(i + 1) + "_" + std::to_string(n);
      taken.insert(fresh);
      renames[i][name] = fresh;
    }
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (renames[i].empty())
      continue;
    Renamer(renames[i]).apply(inputs[i].module);
    auto table = symbols_of(inputs[i]);
    if (auto *error = std::get_if<LinkError>(&table))
      return *error;
    tables[i] = std::move(std::get<SymbolTable>(table));
  }
  return std::nullopt;
}

struct Occurrence {
  size_t module = 0;
  Symbol symbol;
};

// A name that only declarations have, first declared in `module`.
struct Unresolved {
  size_t module = 0;
};

// What one external name resolves to: the chosen occurrence (a definition, or the declaration
// kept for a provided function or dynamic shared memory), or the error.
std::variant<Occurrence, LinkError, Unresolved> resolve(const std::string &name,
                                                        const std::vector<Occurrence> &occurrences,
                                                        const std::vector<LinkInput> &inputs,
                                                        const ProvidedFunction &provided) {
  const Occurrence &first = occurrences.front();
  const bool is_function = first.symbol.function != nullptr;
  std::vector<const Occurrence *> strong, other;
  for (const Occurrence &occurrence : occurrences) {
    if ((occurrence.symbol.function != nullptr) != is_function)
      return LinkError{quote(name) + " is a " + (is_function ? "function" : "variable") + " in " +
                       inputs[first.module].name + " and a " +
                       (is_function ? "variable" : "function") + " in " +
                       inputs[occurrence.module].name};
    if (occurrence.symbol.binding == Binding::Strong)
      strong.push_back(&occurrence);
    else if (defines(occurrence.symbol.binding))
      other.push_back(&occurrence);
  }
  if (strong.size() > 1)
    return LinkError{"multiple definition of " + quote(name) + " in " +
                     inputs[strong[1]->module].name + ", first defined in " +
                     inputs[strong[0]->module].name};
  if (!strong.empty())
    return *strong[0];
  if (!other.empty()) {
    if (is_function)
      return *other[0];
    const Occurrence *largest = other[0];
    for (const Occurrence *occurrence : other)
      if (variable_bytes(*occurrence->symbol.variable) > variable_bytes(*largest->symbol.variable))
        largest = occurrence;
    const Occurrence *initialised = nullptr;
    for (const Occurrence *occurrence : other) {
      if (occurrence->symbol.binding != Binding::Common ||
          occurrence->symbol.variable->initializer.empty())
        continue;
      if (initialised != nullptr)
        return LinkError{"common variable " + quote(name) + " is initialised in " +
                         inputs[initialised->module].name + " and in " +
                         inputs[occurrence->module].name};
      initialised = occurrence;
    }
    if (initialised == nullptr)
      return *largest;
    const uint64_t bytes = variable_bytes(*initialised->symbol.variable);
    const uint64_t most = variable_bytes(*largest->symbol.variable);
    if (bytes < most)
      return LinkError{"common variable " + quote(name) + " is initialised in " +
                       inputs[initialised->module].name + " with " + std::to_string(bytes) +
                       " bytes, fewer than the " + std::to_string(most) + " it has in " +
                       inputs[largest->module].name};
    return *initialised;
  }
  // Dynamic shared memory is an unsized .extern .shared array, which no module defines.
  if (is_function ? provided && provided(name)
                  : first.symbol.variable->space == "shared" &&
                        std::find(first.symbol.variable->array_dims.begin(),
                                  first.symbol.variable->array_dims.end(),
                                  -1) != first.symbol.variable->array_dims.end())
    return first;
  return Unresolved{first.module};
}

// No more undefined references than this are listed in one error.
constexpr size_t kMaxListedUnresolved = 8;

uint32_t target_architecture(const Module &module) {
  for (const std::string &target : module.targets)
    if (target.starts_with("sm_"))
      return static_cast<uint32_t>(std::strtoul(target.c_str() + 3, nullptr, 10));
  return 0;
}

std::variant<Module, LinkError> link(std::vector<LinkInput> inputs,
                                     const ProvidedFunction &provided) {
  if (inputs.empty())
    return LinkError{"nothing to link: no modules"};
  std::vector<SymbolTable> tables;
  for (const LinkInput &input : inputs) {
    auto table = symbols_of(input);
    if (auto *error = std::get_if<LinkError>(&table))
      return *error;
    tables.push_back(std::move(std::get<SymbolTable>(table)));
  }
  for (const LinkInput &input : inputs)
    if (input.module.address_size != inputs.front().module.address_size)
      return LinkError{input.name + " has .address_size " +
                       std::to_string(input.module.address_size) + ", " + inputs.front().name +
                       " has " + std::to_string(inputs.front().module.address_size)};
  if (auto error = rename_module_names(inputs, tables))
    return *error;

  std::map<std::string, std::vector<Occurrence>> external;
  for (size_t i = 0; i < tables.size(); ++i)
    for (const auto &[name, symbol] : tables[i])
      if (symbol.binding != Binding::Internal)
        external[name].push_back({i, symbol});
  std::set<const void *> chosen; // the Variable or Function each external name resolved to
  std::string unresolved;        // every undefined reference, listed
  size_t unresolved_count = 0;
  for (const auto &[name, occurrences] : external) {
    auto resolved = resolve(name, occurrences, inputs, provided);
    if (auto *error = std::get_if<LinkError>(&resolved))
      return *error;
    if (auto *missing = std::get_if<Unresolved>(&resolved)) {
      if (unresolved_count++ < kMaxListedUnresolved)
        unresolved += (unresolved.empty() ? "" : "; ") + std::string("undefined reference to ") +
                      quote(name) + " in " + inputs[missing->module].name;
      continue;
    }
    const Symbol &symbol = std::get<Occurrence>(resolved).symbol;
    chosen.insert(symbol.function ? static_cast<const void *>(symbol.function) : symbol.variable);
  }
  if (unresolved_count > kMaxListedUnresolved)
    unresolved += "; and " + std::to_string(unresolved_count - kMaxListedUnresolved) + " more";
  if (unresolved_count != 0)
    return LinkError{std::move(unresolved)};

  Module linked;
  const Module *highest = &inputs.front().module;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Module &module = inputs[i].module;
    if (std::pair(module.version_major, module.version_minor) >
        std::pair(linked.version_major, linked.version_minor)) {
      linked.version_major = module.version_major;
      linked.version_minor = module.version_minor;
    }
    if (target_architecture(module) > target_architecture(*highest))
      highest = &module;
    auto keeps = [&](const std::string &name, const void *item) {
      return tables[i].at(name).binding == Binding::Internal || chosen.count(item) != 0;
    };
    // Moving leaves each item where it was, so `chosen` still knows it by its address.
    for (Variable &variable : module.globals)
      if (keeps(variable.name, &variable))
        linked.globals.push_back(std::move(variable));
    for (Function &function : module.functions)
      if (keeps(function.name, &function))
        linked.functions.push_back(std::move(function));
    for (auto &alias : module.aliases)
      linked.aliases.push_back(std::move(alias));
    for (const std::string &pragma : module.pragmas)
      if (std::find(linked.pragmas.begin(), linked.pragmas.end(), pragma) == linked.pragmas.end())
        linked.pragmas.push_back(pragma);
  }
  linked.targets = highest->targets;
  linked.address_size = highest->address_size;
  return linked;
}

} // namespace

std::variant<Module, LinkError> link_modules(std::vector<LinkInput> inputs,
                                             const ProvidedFunction &provided) noexcept {
  try {
    try {
      return link(std::move(inputs), provided);
    } catch (const std::bad_alloc &) {
      return LinkError{"the PTX linker ran out of memory"};
    } catch (const std::exception &e) {
      return LinkError{std::string("the PTX linker failed: ") + e.what()};
    }
  } catch (...) {
    return LinkError{}; // building the message itself failed
  }
}

} // namespace ptx
