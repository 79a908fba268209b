// The decoder: turns one PTX entry of the intermediate form, and every function it calls, into an
// executable kernel, resolving registers to slots, labels to instruction indices, names to frame,
// shared or parameter offsets, immediates to typed constants and modifiers to enums.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "exec/decode/decode_tables.h"
#include "exec/decode/decoder.h"
#include "exec/decode/validate.h"
#include "exec/memory/device_memory.h"
#include "ptx/printer.h"

namespace exec::detail {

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
  program_.slot_types = {ValueType::None, ValueType::U64, ValueType::Pred}; // sink, frame, carry
  bool ok = lay_out_params() && find_functions(entry_.body);
  // Functions whose addresses the module's variables hold may be called through them.
  for (const ptx::Variable &global : module_.globals)
    for (const ptx::Operand &element : global.initializer)
      if (ok && element.kind == ptx::Operand::Kind::Symbol)
        ok = find_functions_in(element);
  for (size_t k = 0; ok && k < reachable_.size(); ++k)
    ok = find_functions(reachable_[k]->body);
  // Shared variables: module scope and every body's static ones, then the dynamic array.
  bodies_.resize(reachable_.size() + 1);
  bodies_[0].source = &entry_;
  for (size_t k = 0; k < reachable_.size(); ++k) {
    bodies_[k + 1].source = reachable_[k];
    bodies_[k + 1].index = static_cast<int32_t>(k);
  }
  program_.functions.resize(reachable_.size());
  for (size_t k = 0; ok && k < bodies_.size(); ++k)
    ok = lay_out_shared(bodies_[k].source->body, bodies_[k]);
  ok = ok && lay_out_extern_shared();
  for (size_t k = 0; ok && k < reachable_.size(); ++k) {
    program_.functions[k].name = reachable_[k]->name;
    ok = lay_out_signature(*reachable_[k], program_.functions[k]);
  }
  for (size_t k = 0; ok && k < bodies_.size(); ++k)
    ok = decode_body(bodies_[k]);
  ok = ok && finish_functions();
  declaration_line_ = 0;
  current_ = nullptr;
  if (ok && program_.local_bytes > kMaxLocalBytes)
    ok = unsupported(std::to_string(program_.local_bytes) +
                     " bytes of .local memory a thread, over the " +
                     std::to_string(kMaxLocalBytes) + " a device provides");
  if (ok) {
    const uint64_t threads = largest_block(), warps = (threads + kWarpSize - 1) / kWarpSize;
    const uint64_t bytes = uint64_t(next_slot_) * kSlotBytesPerWarp * warps +
                           uint64_t(program_.local_bytes) * warps * kWarpSize;
    if (bytes > kMaxBlockStateBytes)
      ok = unsupported("a block of " + std::to_string(threads) + " threads would need " +
                       std::to_string(bytes) + " bytes of host memory for its " +
                       std::to_string(next_slot_) + " registers and " +
                       std::to_string(program_.local_bytes) +
                       " bytes of .local memory a thread, over the " +
                       std::to_string(kMaxBlockStateBytes) + " the CPU device gives a block");
  }
  DecodeResult result;
  result.status = status_;
  result.message = message_;
  if (!ok || status_ != DecodeResult::Status::Ok)
    return result;

  program_.constants.assign(constants_.size(), 0);
  for (auto [bits, operand] : constants_)
    program_.constants[operand & ~kImmediateBit] = bits;
  for (auto [which, slot] : specials_)
    program_.specials.push_back({which, slot});
  program_.slot_count = next_slot_;
  program_.slot_types.resize(next_slot_, ValueType::None);
  find_blocks();
  collect_all_operands();
  program_.source_lines.set_files(module_.files);
  program_.function_by_module_index.assign(module_.functions.size(), -1);
  for (size_t m = 0; m < module_.functions.size(); ++m)
    if (auto it = function_indices_.find(module_.functions[m].name);
        it != function_indices_.end() && module_.functions[m].has_body)
      program_.function_by_module_index[m] = it->second;
  program_.has_calls = !program_.functions.empty();
  kernel_.static_shared_bytes = static_cast<uint32_t>(shared_end_);
  kernel_.max_threads_per_block = static_cast<uint32_t>(largest_block());
  kernel_.local_bytes = program_.local_bytes;
  // Beyond .maxnreg a GPU's compiler spills to local memory.
  kernel_.registers = entry_.maxnreg != 0 ? std::min(next_slot_, entry_.maxnreg) : next_slot_;
  if (state_ != nullptr)
    for (const auto &[name, variable] : state_->variables)
      if (variable.constant)
        kernel_.const_bytes += variable.bytes;
  kernel_.ptx_version = module_.version_major * 10 + module_.version_minor;
  for (const std::string &target : module_.targets)
    if (target.starts_with("sm_"))
      kernel_.target_arch = static_cast<uint32_t>(std::atoi(target.c_str() + 3));
  kernel_.program = std::make_shared<const Program>(std::move(program_));
  result.status = DecodeResult::Status::Ok;
  result.kernel = std::move(kernel_);
  return result;
}

// The most threads a block of the kernel may have: 1,024, or fewer by .maxntid or .reqntid.
uint64_t Decoder::largest_block() const {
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
  return std::max<uint64_t>(limit, 1);
}

// Parameters in declaration order, each at its alignment (.align N, else its natural one).
bool Decoder::lay_out_params() {
  const std::string too_many_param_bytes =
      "the parameters of " + entry_.name + " exceed " + std::to_string(kMaxKernelParamBytes) +
      " bytes, the most a kernel takes";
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
    auto size = array_bytes(element_bytes, param.array_dims, kMaxKernelParamBytes);
    if (!size)
      return invalid(too_many_param_bytes);
    const uint64_t bytes = *size;
    uint64_t alignment = param.alignment != 0 ? param.alignment : element_bytes;
    offset = round_up(offset, alignment);
    if (offset + bytes > kMaxKernelParamBytes)
      return invalid(too_many_param_bytes);
    kernel_.params.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes)});
    offset += bytes;
  }
  kernel_.param_bytes = static_cast<uint32_t>(offset);
  return true;
}

// The device's own functions: what a module may declare without defining.
// The device runtime's calls also go by __cudaCDP2<name> and <name>_ptsz (the per-thread
// default stream, which on the device is the block's, as the NULL stream is).
Builtin builtin_of(const std::string &name) {
  for (size_t k = 1; k < std::size(kBuiltins); ++k)
    if (kBuiltins[k].name == name)
      return static_cast<Builtin>(k);
  std::string documented = name;
  if (documented.ends_with("_ptsz"))
    documented.resize(documented.size() - 5);
  if (documented.starts_with("__cudaCDP2"))
    documented = "cuda" + documented.substr(10);
  if (documented == name)
    return Builtin::None;
  for (size_t k = 1; k < std::size(kBuiltins); ++k)
    if (is_device_runtime(static_cast<Builtin>(k)) && kBuiltins[k].name == documented)
      return static_cast<Builtin>(k);
  return Builtin::None;
}

// The device runtime's calls, those the device provides (see builtin_of) and those it does not
// (its memory copies and sets, occupancy, ...), and the driver's calls behind them that the
// device runtime library makes.
bool is_device_runtime_call(const std::string &name) {
  // The library's PTX names errors from a table of its own, needing nothing of the device.
  if (name == "__cudaCDP2GetErrorString" || name == "__cudaCDP2GetErrorName")
    return false;
  // The device-side synchronisation of the legacy model (CDP1), which the library has no PTX
  // for: a grid that waits for its children.
  if (name == "cudaDeviceSynchronize")
    return true;
  return name.starts_with("__cudaCDP2") || name.starts_with("cnp") ||
         name.starts_with("__cuda_syscall_") || name == "cudaLaunchDevice" ||
         name == "cudaLaunchDeviceV2" || name == "cudaGetParameterBuffer" ||
         name == "cudaGetParameterBufferV2";
}

std::optional<int32_t> Decoder::function_index(const std::string &name) {
  if (auto it = function_indices_.find(name); it != function_indices_.end())
    return it->second;
  for (const ptx::Function &function : module_.functions) {
    if (function.name != name || function.is_entry)
      continue;
    if (is_device_runtime(builtin_of(name)))
      return std::nullopt; // the device provides it, whatever body the library gives it
    if (is_device_runtime_call(name)) {
      unsupported("call of " + name + ": the CPU device does not implement this call of the " +
                  "device runtime");
      return std::nullopt;
    }
    if (!function.has_body) {
      if (module_.find_function(name) != nullptr || builtin_of(name) != Builtin::None)
        continue; // defined further on, or provided by the device itself
      unsupported("call of " + name + ", which the module declares without a body");
      return std::nullopt;
    }
    if (reachable_.size() >= kMaxFunctions) {
      unsupported("more than " + std::to_string(kMaxFunctions) + " called functions");
      return std::nullopt;
    }
    const int32_t index = static_cast<int32_t>(reachable_.size());
    reachable_.push_back(&function);
    function_indices_[name] = index;
    return index;
  }
  return std::nullopt;
}

// Every function a body calls or takes the address of, found before anything is decoded so
// that all shared variables can be laid out first.
bool Decoder::find_functions(const std::vector<ptx::Statement> &body) {
  for (const ptx::Statement &statement : body) {
    if (statement.kind == ptx::Statement::Kind::Block) {
      if (!find_functions(statement.block))
        return false;
    } else if (statement.kind == ptx::Statement::Kind::Instruction) {
      current_ = &statement.instruction;
      for (const ptx::Operand &operand : statement.instruction.operands)
        if (!find_functions_in(operand))
          return false;
    } else if (statement.kind == ptx::Statement::Kind::CallTargets) {
      for (const std::string &name : *statement.strings)
        if (!function_index(name) && status_ != DecodeResult::Status::Ok)
          return false;
    }
  }
  current_ = nullptr;
  return true;
}

bool Decoder::find_functions_in(const ptx::Operand &operand) {
  if (operand.kind == ptx::Operand::Kind::Symbol) {
    function_index(operand.name);
    if (status_ != DecodeResult::Status::Ok)
      return false;
  }
  for (const ptx::Operand &element : operand.elements)
    if (!find_functions_in(element))
      return false;
  return true;
}

bool Decoder::lay_out_static_shared(const ptx::Variable &variable,
                                    std::unordered_map<std::string, Symbol> &symbols) {
  declaration_line_ = variable.location.line;
  if (symbols.count(variable.name) != 0)
    return invalid("variable " + variable.name + " declared twice");
  auto type = parse_type(variable.type);
  if (!type || *type == ValueType::Pred)
    return unsupported("variable " + variable.name + " of type ." + variable.type);
  if (!variable.initializer.empty())
    return unsupported("initialised .shared variable " + variable.name);
  uint64_t element_bytes = type_bytes(*type) * vector_elements(variable.vector);
  if (element_bytes == 0)
    return unsupported("variable " + variable.name + " of ." + variable.vector);
  bool unsized = std::find(variable.array_dims.begin(), variable.array_dims.end(), -1) !=
                 variable.array_dims.end();
  if (unsized) {
    extern_shared_.push_back(&variable);
    extern_owners_.push_back(&symbols);
    return true;
  }
  auto size = array_bytes(element_bytes, variable.array_dims, DeviceMemory::kWindowBytes);
  if (!size)
    return unsupported(".shared variable " + variable.name + " of over 1 GiB");
  uint64_t alignment = variable.alignment != 0 ? variable.alignment : element_bytes;
  shared_end_ = round_up(shared_end_, alignment);
  symbols[variable.name] = {SymbolKind::Shared, shared_end_, *size};
  shared_end_ += *size;
  if (shared_end_ > DeviceMemory::kWindowBytes)
    return unsupported(".shared space over 1 GiB");
  return true;
}

// The static .shared variables of a body, and the module-scope ones it names (laid out once).
bool Decoder::lay_out_shared(const std::vector<ptx::Statement> &statements, Body &owner) {
  for (const ptx::Statement &statement : statements) {
    if (statement.kind == ptx::Statement::Kind::Block) {
      if (!lay_out_shared(statement.block, owner))
        return false;
    } else if (statement.kind == ptx::Statement::Kind::Variable &&
               statement.variable->space == "shared") {
      if (!lay_out_static_shared(statement.variable, owner.symbols))
        return false;
    } else if (statement.kind == ptx::Statement::Kind::Instruction) {
      std::vector<const ptx::Operand *> pending;
      for (const ptx::Operand &operand : statement.instruction.operands)
        pending.push_back(&operand);
      while (!pending.empty()) {
        const ptx::Operand *operand = pending.back();
        pending.pop_back();
        for (const ptx::Operand &element : operand->elements)
          pending.push_back(&element);
        if ((operand->kind != ptx::Operand::Kind::Symbol &&
             operand->kind != ptx::Operand::Kind::Address) ||
            shared_symbols_.count(operand->name) != 0)
          continue;
        for (const ptx::Variable &global : module_.globals)
          if (global.space == "shared" && global.name == operand->name &&
              !lay_out_static_shared(global, shared_symbols_))
            return false;
      }
    }
  }
  declaration_line_ = 0;
  return true;
}

// Unsized extern .shared arrays are the dynamic shared memory, after every static variable.
bool Decoder::lay_out_extern_shared() {
  if (extern_shared_.empty())
    return true;
  uint64_t alignment = 1;
  for (const ptx::Variable *variable : extern_shared_)
    alignment = std::max<uint64_t>(alignment, variable->alignment != 0
                                                  ? variable->alignment
                                                  : type_bytes(*parse_type(variable->type)));
  shared_end_ = round_up(shared_end_, alignment);
  for (size_t k = 0; k < extern_shared_.size(); ++k)
    (*extern_owners_[k])[extern_shared_[k]->name] = {SymbolKind::Shared, shared_end_, 0};
  return true;
}

// A .local variable, or a .param variable a body declares to pass to a call: in the frame.
bool Decoder::lay_out_frame_variable(const ptx::Variable &variable) {
  declaration_line_ = variable.location.line;
  if (frame_scopes_.back().count(variable.name) != 0 ||
      (frame_scopes_.size() == 1 && body_->symbols.count(variable.name) != 0))
    return invalid("variable " + variable.name + " declared twice");
  auto type = parse_type(variable.type);
  if (!type || *type == ValueType::Pred)
    return unsupported("variable " + variable.name + " of type ." + variable.type);
  if (!variable.initializer.empty())
    return unsupported("initialised ." + variable.space + " variable " + variable.name);
  uint64_t element_bytes = type_bytes(*type) * vector_elements(variable.vector);
  if (element_bytes == 0)
    return unsupported("variable " + variable.name + " of ." + variable.vector);
  for (int64_t dim : variable.array_dims)
    if (dim < 0)
      return invalid("variable " + variable.name + " has no size");
  auto size = array_bytes(element_bytes, variable.array_dims, kMaxLocalBytes);
  if (!size)
    return unsupported("." + variable.space + " variable " + variable.name + " of over " +
                       std::to_string(kMaxLocalBytes) + " bytes");
  uint64_t alignment = variable.alignment != 0 ? variable.alignment : element_bytes;
  body_->frame_end = round_up(body_->frame_end, alignment);
  frame_scopes_.back()[variable.name] = {SymbolKind::Frame, body_->frame_end, *size};
  body_->frame_end += *size;
  if (body_->frame_end > kMaxLocalBytes)
    return unsupported("a frame of over " + std::to_string(kMaxLocalBytes) + " bytes");
  return true;
}

// A function's parameters and results, at the start of its frame.
bool Decoder::lay_out_signature(const ptx::Function &function, Function &out) {
  declaration_line_ = function.location.line;
  Body &body = bodies_[static_cast<size_t>(function_indices_.at(function.name)) + 1];
  uint64_t offset = 0;
  auto place = [&](const ptx::Variable &variable, std::vector<uint32_t> &offsets,
                   std::vector<uint32_t> &sizes) {
    auto type = parse_type(variable.type);
    if (!type || *type == ValueType::Pred || vector_elements(variable.vector) == 0)
      return unsupported("parameter " + variable.name + " of type ." + variable.type);
    uint64_t element_bytes = type_bytes(*type) * vector_elements(variable.vector);
    auto size = array_bytes(element_bytes, variable.array_dims, 4096);
    if (!size)
      return invalid("parameters of " + function.name + " exceed 4096 bytes");
    uint64_t alignment = variable.alignment != 0 ? variable.alignment : element_bytes;
    offset = round_up(offset, alignment);
    offsets.push_back(static_cast<uint32_t>(offset));
    sizes.push_back(static_cast<uint32_t>(*size));
    body.symbols[variable.name] = {SymbolKind::Frame, offset, *size};
    offset += *size;
    return offset <= 8192 || invalid("parameters of " + function.name + " exceed 4096 bytes");
  };
  for (const ptx::Variable &variable : function.params)
    if (!place(variable, out.param_offsets, out.param_sizes))
      return false;
  for (const ptx::Variable &variable : function.returns)
    if (!place(variable, out.return_offsets, out.return_sizes))
      return false;
  body.frame_end = offset;
  declaration_line_ = 0;
  return true;
}

bool Decoder::decode_body(Body &body) {
  body_ = &body;
  const ptx::Function &function = *body.source;
  const uint32_t start = static_cast<uint32_t>(program_.code.size());
  if (body.index >= 0)
    program_.functions[body.index].entry = start;
  body.first_slot = next_slot_;
  instruction_count_ = start;
  fixups_.clear();
  if (!collect(function.body))
    return false;
  scopes_.clear();
  scopes_.emplace_back();
  frame_scopes_.clear();
  frame_scopes_.emplace_back();
  if (!walk(function.body))
    return false;
  // Running off the end of a body returns from it.
  Instr end;
  end.op = body.index < 0 ? Op::Exit : Op::Ret;
  emit(end, nullptr, body.index < 0 ? "exit; (end of kernel)" : "ret; (end of function)");
  for (const BranchFixup &fixup : fixups_) {
    const std::string &label = fixup.instruction->operands[0].name;
    auto it = body.labels.find(label);
    if (it == body.labels.end()) {
      current_ = fixup.instruction;
      return invalid("branch to unknown label " + label);
    }
    program_.code[fixup.pc].target = it->second;
  }
  body.end_slot = next_slot_;
  current_ = nullptr;
  return true;
}

// Sizes the frames, decides which functions save their registers (those that may be active
// twice on one stack), and tells every call site where the callee's frame begins.
bool Decoder::finish_functions() {
  // Functions whose address is taken may be called through a pointer from anywhere.
  std::set<int32_t> address_taken;
  for (const auto &[bits, operand] : constants_)
    if (bits >= kFunctionAddressBase && bits - kFunctionAddressBase < module_.functions.size())
      if (auto it = function_indices_.find(module_.functions[bits - kFunctionAddressBase].name);
          it != function_indices_.end())
        address_taken.insert(it->second);
  // Functions a module variable points to.
  for (const ptx::Variable &global : module_.globals)
    for (const ptx::Operand &element : global.initializer)
      if (element.kind == ptx::Operand::Kind::Symbol)
        if (auto it = function_indices_.find(element.name); it != function_indices_.end())
          address_taken.insert(it->second);
  auto callees_of = [&](const Body &body) {
    std::set<int32_t> callees = body.callees;
    if (body.calls_through_pointer)
      callees.insert(address_taken.begin(), address_taken.end());
    return callees;
  };
  for (size_t k = 1; k < bodies_.size(); ++k) {
    const int32_t self = bodies_[k].index;
    // Is `self` reachable from its own callees?
    std::set<int32_t> seen;
    const std::set<int32_t> direct = callees_of(bodies_[k]);
    std::vector<int32_t> pending(direct.begin(), direct.end());
    bool recursive = address_taken.count(self) != 0;
    while (!pending.empty() && !recursive) {
      int32_t f = pending.back();
      pending.pop_back();
      if (f == self)
        recursive = true;
      if (!seen.insert(f).second)
        continue;
      for (int32_t g : callees_of(bodies_[static_cast<size_t>(f) + 1]))
        pending.push_back(g);
    }
    Function &function = program_.functions[self];
    uint64_t frame = bodies_[k].frame_end;
    if (recursive) {
      function.saved_first_slot = bodies_[k].first_slot;
      function.saved_slot_count = bodies_[k].end_slot - bodies_[k].first_slot;
    }
    frame = round_up(std::max<uint64_t>(frame, kMinFrameBytes), 16);
    if (frame > kMaxLocalBytes) {
      declaration_line_ = bodies_[k].source->location.line;
      return unsupported("the frame of " + function.name + " is over " +
                         std::to_string(kMaxLocalBytes) + " bytes");
    }
    function.frame_bytes = static_cast<uint32_t>(frame);
  }
  program_.local_bytes = static_cast<uint32_t>(bodies_[0].frame_end);
  // The deepest stack a chain of calls needs, each function counted once per chain: a GPU's
  // driver gives every kernel at least that much, whatever cudaLimitStackSize says, so only
  // recursion runs into the limit.
  const size_t count = program_.functions.size();
  std::vector<uint64_t> need(count, 0);
  std::vector<uint8_t> visiting(count, 0); // 0 unseen, 1 on the chain, 2 done
  auto deepest = [&](auto &self, int32_t f) -> uint64_t {
    if (visiting[f] == 1)
      return 0; // recursion: the limit decides
    if (visiting[f] == 2)
      return need[f];
    visiting[f] = 1;
    uint64_t below = 0;
    for (int32_t g : callees_of(bodies_[static_cast<size_t>(f) + 1]))
      below = std::max(below, self(self, g));
    visiting[f] = 2;
    return need[f] = program_.functions[f].frame_bytes + below;
  };
  uint64_t stack = 0;
  for (int32_t f : callees_of(bodies_[0]))
    stack = std::max(stack, deepest(deepest, f));
  program_.static_stack_bytes = static_cast<uint32_t>(std::min<uint64_t>(stack, kMaxLocalBytes));
  for (const Body &body : bodies_) {
    const uint32_t frame = body.index < 0
                               ? static_cast<uint32_t>(round_up(program_.local_bytes, 16))
                               : program_.functions[body.index].frame_bytes;
    for (uint32_t site : body.call_sites)
      program_.call_sites[site].caller_frame_bytes = frame;
  }
  return true;
}

// First pass over a body: label positions.
bool Decoder::collect(const std::vector<ptx::Statement> &statements) {
  for (const ptx::Statement &statement : statements) {
    switch (statement.kind) {
    case ptx::Statement::Kind::Instruction:
      ++instruction_count_;
      break;
    case ptx::Statement::Kind::Label:
      declaration_line_ = statement.label->location.line;
      if (!body_->labels.emplace(statement.label->name, instruction_count_).second)
        return invalid("label " + statement.label->name + " defined twice");
      break;
    case ptx::Statement::Kind::Variable:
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
  declaration_line_ = 0;
  return true;
}

bool Decoder::declare_registers(const ptx::Variable &variable) {
  auto type = parse_type(variable.type);
  if (!type)
    return unsupported("registers of type ." + variable.type);
  if (!variable.vector.empty() || !variable.array_dims.empty())
    return unsupported("vector or array register " + variable.name);
  const uint64_t count = variable.parameterized_count < 0 ? 1 : variable.parameterized_count;
  const uint64_t warps = (largest_block() + kWarpSize - 1) / kWarpSize;
  const uint64_t max_slots = kMaxBlockStateBytes / (kSlotBytesPerWarp * warps);
  if (count > max_slots - std::min<uint64_t>(max_slots, next_slot_))
    return unsupported("more than " + std::to_string(max_slots) +
                       " registers in a kernel and the functions it calls: a block of " +
                       std::to_string(largest_block()) + " threads would need over " +
                       std::to_string(kMaxBlockStateBytes) +
                       " bytes of host memory, more than the CPU device gives a block");
  auto &scope = scopes_.back();
  auto add = [&](const std::string &name) {
    program_.slot_types.resize(next_slot_ + 1, ValueType::None);
    program_.slot_types[next_slot_] = *type;
    scope[name] = {next_slot_++, *type, type_bytes(*type)};
  };
  if (variable.parameterized_count < 0)
    add(variable.name);
  else
    for (int32_t k = 0; k < variable.parameterized_count; ++k)
      add(variable.name + std::to_string(k));
  return true;
}

bool Decoder::walk(const std::vector<ptx::Statement> &statements) {
  for (const ptx::Statement &statement : statements) {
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
      } else if (variable.space == "local" || variable.space == "param") {
        if (!lay_out_frame_variable(variable))
          return false;
      } else if (variable.space != "shared") {
        return unsupported("." + variable.space + " variable " + variable.name +
                           " in a function body");
      }
      break;
    }
    case ptx::Statement::Kind::Block:
      scopes_.emplace_back();
      frame_scopes_.emplace_back();
      if (!walk(statement.block))
        return false;
      scopes_.pop_back();
      frame_scopes_.pop_back();
      break;
    case ptx::Statement::Kind::Label:
    case ptx::Statement::Kind::Pragma:
    case ptx::Statement::Kind::CallPrototype:
    case ptx::Statement::Kind::CallTargets:
      break;
    case ptx::Statement::Kind::BranchTargets:
      current_ = nullptr;
      declaration_line_ = statement.label->location.line;
      return unsupported("indirect branch tables (" + statement.label->name + ")");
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

// A name in the body's scope: its own variables, the kernel's parameters (in the kernel),
// module-scope shared variables, then functions.
std::optional<Decoder::Symbol> Decoder::find_symbol(const std::string &name) const {
  for (auto scope = frame_scopes_.rbegin(); scope != frame_scopes_.rend(); ++scope)
    if (auto it = scope->find(name); it != scope->end())
      return it->second;
  if (auto it = body_->symbols.find(name); it != body_->symbols.end())
    return it->second;
  if (body_->index < 0)
    for (size_t k = 0; k < entry_.params.size(); ++k)
      if (entry_.params[k].name == name)
        return Symbol{SymbolKind::KernelParam, kernel_.params[k].offset, kernel_.params[k].size};
  if (auto it = shared_symbols_.find(name); it != shared_symbols_.end())
    return it->second;
  if (auto it = function_indices_.find(name); it != function_indices_.end())
    return Symbol{SymbolKind::Function, static_cast<uint64_t>(it->second), 0};
  if (state_ != nullptr)
    if (const ModuleVariable *variable = state_->find(name))
      return Symbol{SymbolKind::Global, variable->address, variable->bytes};
  return std::nullopt;
}

uint32_t Decoder::constant(uint64_t bits) {
  auto [it, inserted] =
      constants_.emplace(bits, kImmediateBit | static_cast<uint32_t>(constants_.size()));
  return it->second;
}

uint32_t Decoder::special(Special which) {
  auto [it, inserted] = specials_.emplace(which, next_slot_);
  if (inserted) {
    program_.slot_types.resize(next_slot_ + 1, ValueType::None);
    program_.slot_types[next_slot_] = which == Special::GridId ? ValueType::U64 : ValueType::U32;
    ++next_slot_;
  }
  return it->second;
}

// An immediate as the bits of `type`: floating-point literals become the instruction's
// floating-point type, and integers keep their two's-complement bits.
std::optional<uint64_t> Decoder::immediate_bits(const ptx::Operand &operand, ValueType type) {
  const bool float_type = type == ValueType::F32 || type == ValueType::F64;
  if (operand.kind == ptx::Operand::Kind::FloatImmediate) {
    const uint64_t bits = static_cast<uint64_t>(operand.integer);
    if (type == ValueType::F32)
      return operand.is_double
                 ? std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<double>(bits)))
                 : bits & 0xffffffffu;
    if (type == ValueType::F64)
      return operand.is_double ? bits
                               : std::bit_cast<uint64_t>(static_cast<double>(
                                     std::bit_cast<float>(static_cast<uint32_t>(bits))));
    if (type == ValueType::None || type_bytes(type) == (operand.is_double ? 8u : 4u))
      return operand.is_double ? bits : bits & 0xffffffffu; // a bit-typed use keeps the bits
    invalid("floating-point immediate " + ptx::print_operand(operand) + " for a ." +
            std::string(type == ValueType::F16 ? "f16" : "integer") + " operand");
    return std::nullopt;
  }
  if (float_type) {
    // An integer literal in a floating-point operation stands for its value.
    const int64_t value = operand.integer;
    return type == ValueType::F32 ? std::bit_cast<uint32_t>(static_cast<float>(value))
                                  : std::bit_cast<uint64_t>(static_cast<double>(value));
  }
  return static_cast<uint64_t>(operand.integer);
}

std::optional<uint32_t> Decoder::source(const ptx::Operand &operand, bool want_pred, ValueType type,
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
    if (auto which = special_of(operand.name, operand.component); which && !want_pred)
      return special(*which);
    if (operand.name.starts_with("%envreg") && operand.component == 0 && !want_pred) {
      const int index = std::atoi(operand.name.c_str() + 7);
      if (operand.name.size() > 7 && index >= 0 && index < 32)
        return special(Special::EnvRegOther);
    }
    if (timer_of(operand.name)) {
      unsupported("special register " + operand.name + " is read by mov only");
      return std::nullopt;
    }
    if (is_other_special(operand.name)) {
      unsupported("special register " + operand.name + " is not supported yet");
      return std::nullopt;
    }
    if (operand.name == "WARP_SZ" && !want_pred)
      return constant(32);
    const Register *reg = find_register(operand.name);
    if (reg == nullptr || operand.component != 0) {
      // A plain name the parser took for a register may be a variable or function.
      if (operand.component == 0 && find_symbol(operand.name)) {
        ptx::Operand symbol = operand;
        symbol.kind = Kind::Symbol;
        return source(symbol, want_pred, type, negated);
      }
      invalid("unknown register " + ptx::print_operand(operand));
      return std::nullopt;
    }
    if ((reg->type == ValueType::Pred) != want_pred) {
      invalid(std::string(want_pred ? "expected a predicate, not " : "predicate ") + operand.name +
              (want_pred ? "" : " used as a value"));
      return std::nullopt;
    }
    return reg->slot;
  }
  case Kind::IntegerImmediate:
    // As a predicate, any nonzero value is true.
    if (want_pred)
      return constant(operand.integer != 0);
    if (auto bits = immediate_bits(operand, type))
      return constant(*bits);
    return std::nullopt;
  case Kind::FloatImmediate:
    if (want_pred)
      break;
    if (auto bits = immediate_bits(operand, type))
      return constant(*bits);
    return std::nullopt;
  case Kind::Symbol: {
    if (want_pred)
      break;
    if (std::optional<Symbol> symbol = find_symbol(operand.name)) {
      switch (symbol->kind) {
      case SymbolKind::KernelParam:
      case SymbolKind::Shared:
        return constant(symbol->offset);
      case SymbolKind::Function:
        return constant(function_address(module_, reachable_[symbol->offset]->name));
      case SymbolKind::Global:
        program_.uses_module_variables = true;
        return constant(symbol->offset);
      case SymbolKind::Frame:
        invalid("the address of frame variable " + operand.name + " needs a mov");
        return std::nullopt;
      }
    }
    if (operand.name == "WARP_SZ")
      return constant(32);
    // A kernel's address, which only a device-side launch uses.
    for (size_t k = 0; k < module_.functions.size(); ++k)
      if (module_.functions[k].is_entry && module_.functions[k].name == operand.name)
        return constant(kFunctionAddressBase + k);
    unsupported("address of " + operand.name +
                ", which is no variable, parameter or function here");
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
  if ((reg->type == ValueType::Pred) != want_pred) {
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
  return unsupported_form();
}

bool Decoder::unsupported_form() {
  std::string name = current_ ? std::string(ptx::mnemonic_of(current_->opcode)) : "";
  if (current_)
    for (const std::string &word : current_->modifiers)
      name += "." + word;
  return unsupported(name + " is not supported yet");
}

void Decoder::emit(const Instr &instr, const ptx::Instruction *source_instruction,
                   const char *text) {
  program_.code.push_back(instr);
  program_.text.push_back(source_instruction ? ptx::print_instruction(*source_instruction)
                                             : std::string(text));
  program_.line.push_back(source_instruction ? source_instruction->location.line : 0);
  // An instruction the decoder adds comes from the one being decoded.
  const ptx::Instruction *from = source_instruction ? source_instruction : current_;
  program_.source_lines.append(from ? from->source : ptx::SourceLine{});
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
  // Valid forms the device does not execute are refused by their table; otherwise the
  // decoder's own reasons for rejecting a form are the most precise, and what it would refuse
  // or accept is checked against the forms the ISA allows.
  const std::optional<std::string> invalid_reason = invalid_form(in);
  if (!invalid_reason)
    if (auto refusal = refused_form(in))
      return unsupported(*refusal);
  const bool decoded = decode_operation(in, m, out);
  if (!decoded && status_ == DecodeResult::Status::Invalid)
    return false;
  if (invalid_reason) {
    status_ = DecodeResult::Status::Ok;
    return invalid(*invalid_reason);
  }
  if (!decoded)
    return false;
  if (!m.words.empty()) {
    std::string rest;
    for (const std::string &word : m.words)
      rest += "." + word;
    return unsupported("modifier " + rest + " of " + std::string(ptx::mnemonic_of(in.opcode)) +
                       " is not supported yet");
  }
  emit(out, &in, nullptr);
  return true;
}

} // namespace exec::detail

namespace exec {

DecodeResult decode_kernel(const ptx::Module &module, const ptx::Function &entry,
                           const ModuleState *state) {
  if (!entry.is_entry || !entry.has_body) {
    DecodeResult result;
    result.status = DecodeResult::Status::Invalid;
    result.message = entry.name + " is not a kernel with a body";
    return result;
  }
  return detail::Decoder(module, entry, state).run();
}

bool device_provides_function(const std::string &name) {
  return detail::builtin_of(name) != Builtin::None || detail::is_device_runtime_call(name);
}

} // namespace exec
