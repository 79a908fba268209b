// The decoder: turns one PTX entry of the intermediate form into an executable kernel, resolving
// registers to slots, labels to instruction indices, names to offsets and modifiers to enums.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "exec/decode_tables.h"
#include "exec/device_memory.h"
#include "exec/kernel.h"
#include "exec/program.h"
#include "ptx/printer.h"

namespace exec {

namespace {

// --- the decoder ----------------------------------------------------------------------------

class Decoder {
public:
  Decoder(const ptx::Module &module, const ptx::Function &entry) : module_(module), entry_(entry) {}
  DecodeResult run();

private:
  struct Register {
    uint32_t slot;
    bool is_pred;
    uint32_t bytes; // of its declared type
  };
  struct Symbol {
    Space space;
    uint64_t offset;
  };
  // What a non-type modifier list of one instruction still holds while it is being decoded.
  struct Modifiers {
    std::vector<std::string> words;
    std::vector<ValueType> types;
    bool take(std::string_view word) {
      auto it = std::find(words.begin(), words.end(), word);
      if (it == words.end())
        return false;
      words.erase(it);
      return true;
    }
    std::optional<std::string> take_first_of(std::initializer_list<std::string_view> options) {
      for (auto it = words.begin(); it != words.end(); ++it)
        if (std::find(options.begin(), options.end(), *it) != options.end()) {
          std::string word = *it;
          words.erase(it);
          return word;
        }
      return std::nullopt;
    }
  };

  bool fail(DecodeResult::Status status, const std::string &reason);
  bool invalid(const std::string &reason) { return fail(DecodeResult::Status::Invalid, reason); }
  bool unsupported(const std::string &reason) {
    return fail(DecodeResult::Status::Unsupported, reason);
  }

  bool lay_out_params();
  bool lay_out_variable(const ptx::Variable &variable, bool module_scope);
  bool collect(const std::vector<ptx::Statement> &body);
  bool collect_symbol_uses(const ptx::Operand &operand);
  bool lay_out_module_shared();
  bool walk(const std::vector<ptx::Statement> &body);
  bool declare_registers(const ptx::Variable &variable);
  bool decode(const ptx::Instruction &instruction);
  bool decode_operation(const ptx::Instruction &in, Modifiers &m, Instr &out);
  bool decode_memory(const ptx::Instruction &in, Modifiers &m, Instr &out, bool is_store);
  bool decode_address(const ptx::Operand &operand, Space space, uint32_t access_bytes, Instr &out);
  bool select(std::string_view key, ValueType a, ValueType b, Instr &out);

  std::optional<uint32_t> source(const ptx::Operand &operand, bool want_pred,
                                 bool *negated = nullptr);
  std::optional<uint32_t> destination(const ptx::Operand &operand, bool want_pred);
  std::optional<uint32_t> destination_name(const std::string &name, bool want_pred);
  const Register *find_register(const std::string &name) const;
  uint32_t constant(uint64_t bits);
  uint32_t special(Special which);

  const ptx::Module &module_;
  const ptx::Function &entry_;
  Kernel kernel_;
  Program program_;
  // What is being decoded, for error messages: an instruction, else a declaration's line.
  const ptx::Instruction *current_ = nullptr;
  int declaration_line_ = 0;
  DecodeResult::Status status_ = DecodeResult::Status::Ok;
  std::string message_;

  std::vector<std::unordered_map<std::string, Register>> scopes_;
  std::unordered_map<std::string, Symbol> symbols_;
  std::unordered_map<std::string, uint32_t> labels_;
  std::set<std::string> module_symbols_used_;
  std::vector<const ptx::Variable *> extern_shared_;
  uint64_t shared_end_ = 0, local_end_ = 0;
  uint32_t instruction_count_ = 0;
  struct BranchFixup {
    uint32_t pc;
    const ptx::Instruction *instruction;
  };
  std::vector<BranchFixup> fixups_;
  std::map<uint64_t, uint32_t> constants_;
  std::map<Special, uint32_t> specials_;
  uint32_t next_slot_ = 2; // after the sink and zero slots
};

bool Decoder::fail(DecodeResult::Status status, const std::string &reason) {
  if (status_ != DecodeResult::Status::Ok)
    return false;
  status_ = status;
  if (current_ != nullptr)
    message_ = "line " + std::to_string(current_->location.line) + ": " + reason + " (in `" +
               ptx::print_instruction(*current_) + "`)";
  else if (declaration_line_ > 0)
    message_ = "line " + std::to_string(declaration_line_) + ": " + reason;
  else
    message_ = "kernel " + entry_.name + ": " + reason;
  return false;
}

DecodeResult Decoder::run() {
  kernel_.name = entry_.name;
  bool ok = lay_out_params() && collect(entry_.body);
  declaration_line_ = 0;
  ok = ok && lay_out_module_shared();
  if (ok) {
    scopes_.emplace_back();
    ok = walk(entry_.body);
  }
  for (const BranchFixup &fixup : fixups_) {
    if (!ok)
      break;
    const std::string &label = fixup.instruction->operands[0].name;
    auto it = labels_.find(label);
    if (it == labels_.end()) {
      current_ = fixup.instruction;
      ok = invalid("branch to unknown label " + label);
      break;
    }
    program_.code[fixup.pc].target = it->second;
  }
  if (ok && local_end_ > kMaxLocalBytes) {
    current_ = nullptr;
    declaration_line_ = 0;
    ok = unsupported(std::to_string(local_end_) + " bytes of .local memory a thread, over the " +
                     std::to_string(kMaxLocalBytes) + " a device provides");
  }
  DecodeResult result;
  result.status = status_;
  result.message = message_;
  if (!ok || status_ != DecodeResult::Status::Ok)
    return result;

  program_.initial_slots.assign(next_slot_, 0);
  for (auto [bits, slot] : constants_)
    program_.initial_slots[slot] = bits;
  for (auto [which, slot] : specials_)
    program_.specials.push_back({which, slot});
  program_.local_bytes = static_cast<uint32_t>(local_end_);
  kernel_.static_shared_bytes = static_cast<uint32_t>(shared_end_);
  auto threads = [](const std::vector<uint32_t> &dims) {
    uint64_t product = 1;
    for (uint32_t d : dims)
      product *= d;
    return product;
  };
  uint64_t limit = 1024;
  if (!entry_.maxntid.empty())
    limit = std::min(limit, threads(entry_.maxntid));
  if (!entry_.reqntid.empty())
    limit = std::min(limit, threads(entry_.reqntid));
  kernel_.max_threads_per_block = static_cast<uint32_t>(limit);
  kernel_.local_bytes = program_.local_bytes;
  kernel_.registers = next_slot_;
  kernel_.ptx_version = module_.version_major * 10 + module_.version_minor;
  for (const std::string &target : module_.targets)
    if (target.starts_with("sm_"))
      kernel_.target_arch = static_cast<uint32_t>(std::atoi(target.c_str() + 3));
  kernel_.program = std::make_shared<const Program>(std::move(program_));
  result.status = DecodeResult::Status::Ok;
  result.kernel = std::move(kernel_);
  return result;
}

// Parameters in declaration order, each at its alignment (.align N, else its natural one).
bool Decoder::lay_out_params() {
  uint64_t offset = 0;
  for (const ptx::Variable &param : entry_.params) {
    auto type = parse_type(param.type);
    if (!type || *type == ValueType::Pred)
      return unsupported("parameter " + param.name + " of type ." + param.type);
    uint64_t element_bytes = type_bytes(*type) * vector_elements(param.vector);
    if (element_bytes == 0)
      return unsupported("parameter " + param.name + " of ." + param.vector);
    for (int64_t dim : param.array_dims)
      if (dim <= 0)
        return invalid("parameter " + param.name + " has no size");
    auto size = array_bytes(element_bytes, param.array_dims, 4096);
    if (!size)
      return invalid("parameters exceed 4096 bytes");
    const uint64_t bytes = *size;
    uint64_t alignment = param.alignment != 0 ? param.alignment : element_bytes;
    offset = round_up(offset, alignment);
    if (offset + bytes > 4096)
      return invalid("parameters exceed 4096 bytes");
    kernel_.params.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes)});
    symbols_[param.name] = {Space::Param, offset};
    offset += bytes;
  }
  kernel_.param_bytes = static_cast<uint32_t>(offset);
  return true;
}

// A .shared or .local variable: its offset in its space. Unsized extern shared arrays are the
// dynamic shared memory and are placed after every static variable.
bool Decoder::lay_out_variable(const ptx::Variable &variable, bool module_scope) {
  if (symbols_.count(variable.name) != 0)
    return invalid("variable " + variable.name + " declared twice");
  auto type = parse_type(variable.type);
  if (!type || *type == ValueType::Pred)
    return unsupported("variable " + variable.name + " of type ." + variable.type);
  if (!variable.initializer.empty())
    return unsupported("initialised ." + variable.space + " variable " + variable.name);
  uint64_t element_bytes = type_bytes(*type) * vector_elements(variable.vector);
  if (element_bytes == 0)
    return unsupported("variable " + variable.name + " of ." + variable.vector);
  uint64_t alignment = variable.alignment != 0 ? variable.alignment : element_bytes;
  bool unsized = std::find(variable.array_dims.begin(), variable.array_dims.end(), -1) !=
                 variable.array_dims.end();
  auto size = array_bytes(element_bytes, variable.array_dims, DeviceMemory::kWindowBytes);
  if (!size)
    return unsupported("." + variable.space + " variable " + variable.name + " of over 1 GiB");
  const uint64_t bytes = *size;
  if (unsized) {
    if (variable.space != "shared" || (!module_scope && variable.linkage != "extern"))
      return invalid("variable " + variable.name + " has no size");
    extern_shared_.push_back(&variable);
    return true;
  }
  uint64_t &end = variable.space == "shared" ? shared_end_ : local_end_;
  end = round_up(end, alignment);
  symbols_[variable.name] = {variable.space == "shared" ? Space::Shared : Space::Local, end};
  end += bytes;
  if (end > DeviceMemory::kWindowBytes)
    return unsupported("." + variable.space + " space over 1 GiB");
  return true;
}

// First pass: label positions, body variables, and which module-scope names the body uses.
bool Decoder::collect(const std::vector<ptx::Statement> &body) {
  for (const ptx::Statement &statement : body) {
    switch (statement.kind) {
    case ptx::Statement::Kind::Instruction:
      for (const ptx::Operand &operand : statement.instruction.operands)
        collect_symbol_uses(operand);
      ++instruction_count_;
      break;
    case ptx::Statement::Kind::Label:
      declaration_line_ = statement.label.location.line;
      if (!labels_.emplace(statement.label.name, instruction_count_).second)
        return invalid("label " + statement.label.name + " defined twice");
      break;
    case ptx::Statement::Kind::Variable:
      declaration_line_ = statement.variable.location.line;
      if (statement.variable.space == "shared" || statement.variable.space == "local")
        if (!lay_out_variable(statement.variable, false))
          return false;
      break;
    case ptx::Statement::Kind::Block:
      if (!collect(statement.block))
        return false;
      break;
    case ptx::Statement::Kind::Pragma:
    case ptx::Statement::Kind::BranchTargets:
    case ptx::Statement::Kind::CallTargets:
    case ptx::Statement::Kind::CallPrototype:
      break;
    }
  }
  return true;
}

bool Decoder::collect_symbol_uses(const ptx::Operand &operand) {
  if (operand.kind == ptx::Operand::Kind::Symbol || operand.kind == ptx::Operand::Kind::Address)
    module_symbols_used_.insert(operand.name);
  for (const ptx::Operand &element : operand.elements)
    collect_symbol_uses(element);
  return true;
}

// Module-scope .shared variables the entry uses, then the dynamic shared memory after them.
bool Decoder::lay_out_module_shared() {
  for (const ptx::Variable &global : module_.globals) {
    if (global.space != "shared" || module_symbols_used_.count(global.name) == 0)
      continue;
    if (symbols_.count(global.name) != 0)
      continue; // shadowed by a body variable
    if (!lay_out_variable(global, true))
      return false;
  }
  if (!extern_shared_.empty()) {
    uint64_t alignment = 1;
    for (const ptx::Variable *variable : extern_shared_)
      alignment = std::max<uint64_t>(alignment, variable->alignment != 0
                                                    ? variable->alignment
                                                    : type_bytes(*parse_type(variable->type)));
    shared_end_ = round_up(shared_end_, alignment);
    for (const ptx::Variable *variable : extern_shared_)
      symbols_[variable->name] = {Space::Shared, shared_end_};
  }
  return true;
}

bool Decoder::declare_registers(const ptx::Variable &variable) {
  auto type = parse_type(variable.type);
  if (!type)
    return unsupported("registers of type ." + variable.type);
  if (!variable.vector.empty() || !variable.array_dims.empty())
    return unsupported("vector or array register " + variable.name);
  auto &scope = scopes_.back();
  auto add = [&](const std::string &name) {
    scope[name] = {next_slot_++, *type == ValueType::Pred, type_bytes(*type)};
  };
  if (variable.parameterized_count < 0)
    add(variable.name);
  else
    for (int32_t k = 0; k < variable.parameterized_count; ++k)
      add(variable.name + std::to_string(k));
  return true;
}

bool Decoder::walk(const std::vector<ptx::Statement> &body) {
  for (const ptx::Statement &statement : body) {
    switch (statement.kind) {
    case ptx::Statement::Kind::Instruction:
      if (!decode(statement.instruction))
        return false;
      break;
    case ptx::Statement::Kind::Variable: {
      const ptx::Variable &variable = statement.variable;
      current_ = nullptr;
      declaration_line_ = variable.location.line;
      if (variable.space == "reg") {
        if (!declare_registers(variable))
          return false;
      } else if (variable.space != "shared" && variable.space != "local") {
        return unsupported("." + variable.space + " variable " + variable.name +
                           " in a kernel body");
      }
      break;
    }
    case ptx::Statement::Kind::Block:
      scopes_.emplace_back();
      if (!walk(statement.block))
        return false;
      scopes_.pop_back();
      break;
    case ptx::Statement::Kind::Label:
    case ptx::Statement::Kind::Pragma:
      break;
    case ptx::Statement::Kind::BranchTargets:
    case ptx::Statement::Kind::CallTargets:
    case ptx::Statement::Kind::CallPrototype:
      current_ = nullptr;
      declaration_line_ = statement.label.location.line;
      return unsupported("indirect branch and call tables (" + statement.label.name + ")");
    }
  }
  return true;
}

const Decoder::Register *Decoder::find_register(const std::string &name) const {
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope)
    if (auto it = scope->find(name); it != scope->end())
      return &it->second;
  return nullptr;
}

uint32_t Decoder::constant(uint64_t bits) {
  auto [it, inserted] = constants_.emplace(bits, next_slot_);
  if (inserted)
    ++next_slot_;
  return it->second;
}

uint32_t Decoder::special(Special which) {
  auto [it, inserted] = specials_.emplace(which, next_slot_);
  if (inserted)
    ++next_slot_;
  return it->second;
}

std::optional<uint32_t> Decoder::source(const ptx::Operand &operand, bool want_pred,
                                        bool *negated) {
  using Kind = ptx::Operand::Kind;
  if (operand.negated) {
    if (negated == nullptr || !want_pred) {
      invalid("operand !" + operand.name + " cannot be negated here");
      return std::nullopt;
    }
    *negated = true;
  }
  switch (operand.kind) {
  case Kind::Register: {
    for (const SpecialName &s : kSpecials)
      if (operand.name == s.name && operand.component == s.component) {
        if (want_pred)
          break;
        return special(s.which);
      }
    if (is_other_special(operand.name)) {
      unsupported("special register " + operand.name + " is not supported yet");
      return std::nullopt;
    }
    if (operand.name == "WARP_SZ" && !want_pred)
      return constant(32);
    const Register *reg = find_register(operand.name);
    if (reg == nullptr || operand.component != 0) {
      invalid("unknown register " + ptx::print_operand(operand));
      return std::nullopt;
    }
    if (reg->is_pred != want_pred) {
      invalid(std::string(want_pred ? "expected a predicate, not " : "predicate ") + operand.name +
              (want_pred ? "" : " used as a value"));
      return std::nullopt;
    }
    return reg->slot;
  }
  case Kind::IntegerImmediate:
    // As a predicate, any nonzero value is true.
    return constant(want_pred ? operand.integer != 0 : static_cast<uint64_t>(operand.integer));
  case Kind::FloatImmediate:
    if (want_pred)
      break;
    return constant(static_cast<uint64_t>(operand.integer));
  case Kind::Symbol: {
    if (want_pred)
      break;
    if (auto it = symbols_.find(operand.name); it != symbols_.end())
      return constant(it->second.offset);
    if (operand.name == "WARP_SZ")
      return constant(32);
    unsupported("address of " + operand.name +
                " (module variables and functions are not "
                "supported yet)");
    return std::nullopt;
  }
  case Kind::Address:
  case Kind::Vector:
  case Kind::Sink:
    break;
  }
  invalid("operand " + ptx::print_operand(operand) + " is not " +
          (want_pred ? "a predicate" : "a value"));
  return std::nullopt;
}

std::optional<uint32_t> Decoder::destination_name(const std::string &name, bool want_pred) {
  const Register *reg = find_register(name);
  if (reg == nullptr) {
    invalid("unknown or read-only destination register " + name);
    return std::nullopt;
  }
  if (reg->is_pred != want_pred) {
    invalid(std::string(want_pred ? "expected a predicate destination, not " : "predicate ") +
            name + (want_pred ? "" : " as a value destination"));
    return std::nullopt;
  }
  return reg->slot;
}

std::optional<uint32_t> Decoder::destination(const ptx::Operand &operand, bool want_pred) {
  if (operand.kind == ptx::Operand::Kind::Sink)
    return kSinkSlot;
  if (operand.kind != ptx::Operand::Kind::Register || operand.component != 0 || operand.negated) {
    invalid("destination " + ptx::print_operand(operand) + " is not a register");
    return std::nullopt;
  }
  return destination_name(operand.name, want_pred);
}

bool Decoder::select(std::string_view key, ValueType a, ValueType b, Instr &out) {
  if (auto op = find_operation(key, a, b)) {
    out.op = *op;
    return true;
  }
  std::string name = current_ ? std::string(ptx::mnemonic_of(current_->opcode)) : "";
  for (const std::string &word : current_->modifiers)
    name += "." + word;
  return unsupported(name + " is not supported yet");
}

bool Decoder::decode(const ptx::Instruction &in) {
  current_ = &in;
  Instr out;
  if (in.guard) {
    auto slot = destination_name(in.guard->predicate, true);
    if (!slot)
      return false;
    out.guard = *slot;
    out.guard_negated = in.guard->negated;
  }
  Modifiers m;
  for (const std::string &word : in.modifiers) {
    if (auto type = parse_type(word))
      m.types.push_back(*type);
    else
      m.words.push_back(word);
  }
  if (!decode_operation(in, m, out))
    return false;
  if (!m.words.empty()) {
    std::string rest;
    for (const std::string &word : m.words)
      rest += "." + word;
    return unsupported("modifier " + rest + " of " + std::string(ptx::mnemonic_of(in.opcode)) +
                       " is not supported yet");
  }
  program_.code.push_back(out);
  program_.text.push_back(ptx::print_instruction(in));
  program_.line.push_back(in.location.line);
  return true;
}

bool Decoder::decode_operation(const ptx::Instruction &in, Modifiers &m, Instr &out) {
  using ptx::Opcode;
  const auto &ops = in.operands;
  const std::string mnemonic(ptx::mnemonic_of(in.opcode));
  auto one_type = [&]() -> std::optional<ValueType> {
    if (m.types.size() == 1)
      return m.types[0];
    invalid(mnemonic + " needs exactly one type");
    return std::nullopt;
  };
  auto operand_count = [&](size_t count) {
    if (ops.size() == count)
      return true;
    return invalid(mnemonic + " takes " + std::to_string(count) + " operands");
  };
  // d, a[, b[, c]] with the same value kind; `predicate_last` makes c a predicate (selp).
  auto plain = [&](size_t sources, bool pred, bool predicate_last = false) {
    if (!operand_count(sources + 1))
      return false;
    auto d = destination(ops[0], pred);
    if (!d)
      return false;
    out.d = *d;
    uint32_t *slots[] = {&out.a, &out.b, &out.c};
    for (size_t k = 0; k < sources; ++k) {
      bool want_pred = pred || (predicate_last && k == 2);
      auto s = source(ops[k + 1], want_pred);
      if (!s)
        return false;
      *slots[k] = *s;
    }
    return true;
  };

  switch (in.opcode) {
  case Opcode::Add:
  case Opcode::Sub: {
    if (m.take("cc"))
      return unsupported(mnemonic + ".cc (carry) is not supported yet");
    bool saturate = m.take("sat");
    auto type = one_type();
    if (!type || !plain(2, false))
      return false;
    return select(saturate ? mnemonic + ".sat" : mnemonic, *type, ValueType::None, out);
  }
  case Opcode::Mul:
  case Opcode::Mad: {
    if (m.take("cc"))
      return unsupported(mnemonic + ".cc (carry) is not supported yet");
    if (m.take("sat"))
      return unsupported(mnemonic + ".sat is not supported yet");
    auto mode = m.take_first_of({"lo", "hi", "wide"});
    auto type = one_type();
    if (!type)
      return false;
    if (!mode && !is_float(*type))
      return invalid(mnemonic + " needs .lo, .hi or .wide");
    if (!plain(in.opcode == Opcode::Mad ? 3 : 2, false))
      return false;
    return select(mode ? mnemonic + "." + *mode : mnemonic, *type, ValueType::None, out);
  }
  case Opcode::Div:
  case Opcode::Rem:
  case Opcode::Min:
  case Opcode::Max:
  case Opcode::Shl:
  case Opcode::Shr: {
    auto type = one_type();
    if (!type || !plain(2, false))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Opcode::And:
  case Opcode::Or:
  case Opcode::Xor: {
    auto type = one_type();
    if (!type || !plain(2, *type == ValueType::Pred))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Opcode::Abs:
  case Opcode::Neg:
  case Opcode::Not:
  case Opcode::Cnot: {
    auto type = one_type();
    if (!type || !plain(1, *type == ValueType::Pred))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Opcode::Mov: {
    auto type = one_type();
    if (!type)
      return false;
    if (ops.size() == 2 &&
        (ops[0].kind == ptx::Operand::Kind::Vector || ops[1].kind == ptx::Operand::Kind::Vector))
      return unsupported("mov packing or unpacking vectors is not supported yet");
    if (!plain(1, *type == ValueType::Pred))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Opcode::Selp: {
    auto type = one_type();
    if (!type || !plain(3, false, true))
      return false;
    return select(mnemonic, *type, ValueType::None, out);
  }
  case Opcode::Setp: {
    static const std::map<std::string_view, std::pair<Compare, bool>> compares = {
        {"eq", {Compare::Eq, false}}, {"ne", {Compare::Ne, false}}, {"lt", {Compare::Lt, false}},
        {"le", {Compare::Le, false}}, {"gt", {Compare::Gt, false}}, {"ge", {Compare::Ge, false}},
        {"lo", {Compare::Lt, true}},  {"ls", {Compare::Le, true}},  {"hi", {Compare::Gt, true}},
        {"hs", {Compare::Ge, true}}};
    auto compare = m.take_first_of({"eq", "ne", "lt", "le", "gt", "ge", "lo", "ls", "hi", "hs"});
    if (!compare) {
      if (m.take_first_of({"equ", "neu", "ltu", "leu", "gtu", "geu", "num", "nan"}))
        return unsupported("floating-point setp is not supported yet");
      return invalid("setp needs a comparison");
    }
    auto [which, unsigned_only] = compares.at(*compare);
    auto combine = m.take_first_of({"and", "or", "xor"});
    auto type = one_type();
    if (!type)
      return false;
    if (unsigned_only && is_signed(*type))
      return invalid("setp." + *compare + " compares unsigned values, not ." +
                     std::string(in.modifiers.back()));
    out.compare = which;
    out.combine = !combine            ? Combine::None
                  : *combine == "and" ? Combine::And
                  : *combine == "or"  ? Combine::Or
                                      : Combine::Xor;
    if (!operand_count(combine ? 4 : 3))
      return false;
    auto p = destination(ops[0], true);
    if (!p)
      return false;
    out.d = *p;
    if (!ops[0].pair.empty()) {
      auto q = ops[0].pair == "_" ? std::optional<uint32_t>(kSinkSlot)
                                  : destination_name(ops[0].pair, true);
      if (!q)
        return false;
      out.d2 = *q;
    }
    auto a = source(ops[1], false), b = a ? source(ops[2], false) : std::nullopt;
    if (!a || !b)
      return false;
    out.a = *a, out.b = *b;
    if (combine) {
      auto c = source(ops[3], true, &out.negate_c);
      if (!c)
        return false;
      out.c = *c;
    }
    return select("setp", *type, ValueType::None, out);
  }
  case Opcode::Cvt: {
    // Rounding modifiers only apply to conversions involving floating point.
    if (m.take_first_of({"rn", "rz", "rm", "rp", "rni", "rzi", "rmi", "rpi", "rna", "rs"}))
      return unsupported("floating-point cvt is not supported yet");
    if (m.take("ftz"))
      return unsupported("floating-point cvt is not supported yet");
    out.saturate = m.take("sat");
    if (m.types.size() != 2)
      return invalid("cvt needs a destination and a source type");
    if (!plain(1, false))
      return false;
    return select("cvt", m.types[0], m.types[1], out);
  }
  case Opcode::Cvta: {
    bool to = m.take("to");
    auto space = m.take_first_of({"global", "shared", "local", "const", "param", "shared::cta"});
    if (!space)
      return invalid("cvta needs a state space");
    if (*space == "shared::cta")
      *space = "shared";
    auto type = one_type();
    if (!type || !plain(1, false))
      return false;
    return select(std::string("cvta.") + (to ? "to." : "") + *space, *type, ValueType::None, out);
  }
  case Opcode::Ld:
    return decode_memory(in, m, out, false);
  case Opcode::St:
    return decode_memory(in, m, out, true);
  case Opcode::Bra: {
    m.take("uni");
    if (!operand_count(1))
      return false;
    if (ops[0].kind != ptx::Operand::Kind::Symbol)
      return invalid("bra needs a label");
    if (!m.types.empty())
      return invalid("bra takes no type");
    fixups_.push_back({static_cast<uint32_t>(program_.code.size()), &in});
    return select("bra", ValueType::None, ValueType::None, out);
  }
  case Opcode::Ret:
  case Opcode::Exit:
    m.take("uni");
    if (!operand_count(0))
      return false;
    if (!m.types.empty())
      return invalid(mnemonic + " takes no type");
    return select("exit", ValueType::None, ValueType::None, out);
  case Opcode::Trap:
    if (!operand_count(0))
      return false;
    return select("trap", ValueType::None, ValueType::None, out);
  case Opcode::Bar:
  case Opcode::Barrier: {
    m.take("cta");
    if (!m.take("sync")) {
      if (m.take("warp"))
        return unsupported("bar.warp.sync is not supported yet");
      return unsupported(mnemonic + " other than " + mnemonic + ".sync is not supported yet");
    }
    m.take("aligned");
    if (ops.empty() || ops.size() > 2)
      return invalid(mnemonic + ".sync takes 1 or 2 operands");
    if (ops[0].kind != ptx::Operand::Kind::IntegerImmediate || ops[0].integer != 0 ||
        ops.size() == 2)
      return unsupported("barriers other than barrier 0 over the whole block are not "
                         "supported yet");
    program_.uses_barrier = true;
    return select("bar.sync", ValueType::None, ValueType::None, out);
  }
  default:
    return unsupported(mnemonic + " is not supported yet");
  }
}

bool Decoder::decode_memory(const ptx::Instruction &in, Modifiers &m, Instr &out, bool is_store) {
  const std::string mnemonic = is_store ? "st" : "ld";
  const auto &ops = in.operands;
  if (m.take_first_of({"relaxed", "acquire", "release", "mmio"}))
    return unsupported("memory-ordered " + mnemonic + " is not supported yet");
  m.take("weak");
  m.take("volatile");
  // Cache operators and eviction hints change nothing here.
  while (m.take_first_of({"ca", "cg", "cs", "lu", "cv", "wb", "wt", "nc", "L1::evict_normal",
                          "L1::evict_unchanged", "L1::evict_first", "L1::evict_last",
                          "L1::no_allocate", "L2::evict_normal", "L2::evict_first",
                          "L2::evict_last", "L2::64B", "L2::128B", "L2::256B"})) {
  }
  if (m.take("L2::cache_hint"))
    return unsupported(mnemonic + " with a cache policy operand is not supported yet");
  auto space_word = m.take_first_of({"global", "shared", "shared::cta", "local", "param",
                                     "param::entry", "const", "shared::cluster", "param::func"});
  Space space = Space::Generic;
  std::string key = mnemonic;
  if (space_word) {
    if (*space_word == "global")
      space = Space::Global;
    else if (*space_word == "shared" || *space_word == "shared::cta")
      space = Space::Shared;
    else if (*space_word == "local")
      space = Space::Local;
    else if (*space_word == "param" || *space_word == "param::entry")
      space = Space::Param;
    else
      return unsupported(mnemonic + "." + *space_word + " is not supported yet");
    static const char *const names[] = {"", "global", "shared", "local", "param"};
    key += std::string(".") + names[static_cast<int>(space)];
  }
  if (is_store && space == Space::Param)
    return unsupported("st.param (parameters of called functions) is not supported yet");
  auto vector = m.take_first_of({"v2", "v4", "v8"});
  out.count = !vector ? 1 : *vector == "v2" ? 2 : *vector == "v4" ? 4 : 8;
  if (out.count == 8)
    return unsupported(mnemonic + ".v8 is not supported yet");
  if (m.types.size() != 1)
    return invalid(mnemonic + " needs exactly one type");
  ValueType type = m.types[0];
  if (type == ValueType::Pred)
    return invalid(mnemonic + " cannot move predicates");
  if (ops.size() != 2)
    return invalid(mnemonic + " takes 2 operands");

  const ptx::Operand &data = ops[is_store ? 1 : 0];
  const ptx::Operand &address = ops[is_store ? 0 : 1];
  if (address.kind != ptx::Operand::Kind::Address)
    return invalid(mnemonic + " needs an address in [ ]");
  std::vector<const ptx::Operand *> elements;
  if (data.kind == ptx::Operand::Kind::Vector)
    for (const ptx::Operand &element : data.elements)
      elements.push_back(&element);
  else
    elements.push_back(&data);
  if (elements.size() != out.count)
    return invalid(mnemonic + " moves " + std::to_string(out.count) + " elements, not " +
                   std::to_string(elements.size()));
  for (uint32_t k = 0; k < out.count; ++k) {
    auto slot = is_store ? source(*elements[k], false) : destination(*elements[k], false);
    if (!slot)
      return false;
    out.v[k] = *slot;
  }
  if (!decode_address(address, space, type_bytes(type) * out.count, out))
    return false;
  return select(key, type, ValueType::None, out);
}

// [reg], [reg+imm], [symbol+imm] or [imm]: a base slot (the zero slot when there is none) and a
// constant offset with the symbol's offset folded in.
bool Decoder::decode_address(const ptx::Operand &operand, Space space, uint32_t access_bytes,
                             Instr &out) {
  out.a = kZeroSlot;
  out.offset = operand.integer;
  if (operand.name.empty()) {
  } else if (const Register *reg = find_register(operand.name); reg != nullptr) {
    if (reg->is_pred)
      return invalid("predicate " + operand.name + " used as an address");
    out.a = reg->slot;
    out.narrow_address = reg->bytes < 8;
  } else if (auto it = symbols_.find(operand.name); it != symbols_.end()) {
    if (it->second.space != space) {
      if (space == Space::Generic)
        return unsupported("generic access to variable " + operand.name +
                           " is not supported "
                           "yet; convert its address with cvta");
      return invalid("variable " + operand.name + " is not in the space accessed");
    }
    out.offset += static_cast<int64_t>(it->second.offset);
  } else if (operand.name.starts_with("%")) {
    return invalid("unknown register " + operand.name);
  } else {
    return unsupported("access to " + operand.name +
                       " (module variables are not supported "
                       "yet)");
  }
  if (space == Space::Param && out.a == kZeroSlot &&
      (out.offset < 0 || uint64_t(out.offset) + access_bytes > kernel_.param_bytes))
    return invalid("access of " + std::to_string(access_bytes) + " bytes at offset " +
                   std::to_string(out.offset) + " lies outside the " +
                   std::to_string(kernel_.param_bytes) + "-byte parameter block");
  return true;
}

} // namespace

DecodeResult decode_kernel(const ptx::Module &module, const ptx::Function &entry) {
  if (!entry.is_entry || !entry.has_body) {
    DecodeResult result;
    result.status = DecodeResult::Status::Invalid;
    result.message = entry.name + " is not a kernel with a body";
    return result;
  }
  return Decoder(module, entry).run();
}

const char *op_name(Op op) {
  switch (op) {
#define EXEC_OP(name, key, type_a, type_b, handler)                                                \
  case Op::name:                                                                                   \
    return #name;
#include "exec/ops.def"
#undef EXEC_OP
  }
  return "?";
}

std::string print_program(const Program &program) {
  std::string out;
  auto slot = [](uint32_t s) {
    std::string text = "%";
    text += std::to_string(s);
    return text;
  };
  for (size_t pc = 0; pc < program.code.size(); ++pc) {
    const Instr &i = program.code[pc];
    out += "  " + std::to_string(pc) + ": ";
    if (i.guard != kNoSlot)
      out += std::string(i.guard_negated ? "@!" : "@") + slot(i.guard) + " ";
    out += op_name(i.op);
    out += " d=" + slot(i.d) + " d2=" + slot(i.d2) + " a=" + slot(i.a) + " b=" + slot(i.b) +
           " c=" + slot(i.c);
    if (i.count > 1 || i.v[0] != kSinkSlot) {
      out += " v={";
      for (uint32_t k = 0; k < i.count; ++k) {
        if (k > 0)
          out += ",";
        out += slot(i.v[k]);
      }
      out += "}";
    }
    if (i.offset != 0)
      out += " offset=" + std::to_string(i.offset);
    if (i.target != 0)
      out += " target=" + std::to_string(i.target);
    out += "\n";
  }
  for (size_t s = 0; s < program.initial_slots.size(); ++s)
    if (program.initial_slots[s] != 0)
      out += "  " + slot(static_cast<uint32_t>(s)) + " = " +
             std::to_string(program.initial_slots[s]) + "\n";
  return out;
}

} // namespace exec
