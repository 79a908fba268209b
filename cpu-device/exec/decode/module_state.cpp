// Module-scope variables: one allocation per variable, filled from the initializer element by
// element in the variable's type (integers keep their low bits, floating-point literals become
// the type, names become the address of a variable or function plus an offset).
#include "exec/decode/module_state.h"

#include <bit>
#include <cstring>

#include "exec/decode/decode_tables.h"

namespace exec {

namespace {

// Initialised data a module may carry in all, and one variable's most.
constexpr uint64_t kMaxVariableBytes = uint64_t(1) << 32;

bool is_module_memory(const ptx::Variable &variable) {
  return variable.space == "global" || variable.space == "const";
}

// A kernel's address, by its place in the module as a function's is; only a device-side launch
// could use it (the device runtime's tables hold some), and a call through it is a fault.
uint64_t entry_address(const ptx::Module &module, const std::string &name) {
  for (size_t k = 0; k < module.functions.size(); ++k)
    if (module.functions[k].is_entry && module.functions[k].name == name)
      return kFunctionAddressBase + k;
  return 0;
}

} // namespace

uint64_t function_address(const ptx::Module &module, const std::string &name) {
  uint64_t declared = 0;
  for (size_t k = 0; k < module.functions.size(); ++k) {
    const ptx::Function &function = module.functions[k];
    if (function.name != name || function.is_entry)
      continue;
    if (function.has_body)
      return kFunctionAddressBase + k;
    if (declared == 0)
      declared = kFunctionAddressBase + k;
  }
  return declared;
}

ModuleState create_module_state(const ptx::Module &module, DeviceMemory &memory) {
  ModuleState state;
  auto fail = [&](ModuleState::Status status, const ptx::Variable &variable,
                  const std::string &reason) {
    state.status = status;
    state.message = "line " + std::to_string(variable.location.line) + ": variable " +
                    variable.name + ": " + reason;
    release_module_state(state, memory);
    return std::move(state);
  };
  // Addresses first, so that initializers may name any variable.
  std::vector<const ptx::Variable *> defined;
  for (const ptx::Variable &variable : module.globals) {
    if (!is_module_memory(variable))
      continue;
    if (variable.linkage == "extern")
      continue; // defined in another module; a kernel that uses it is refused at decode
    auto type = parse_type(variable.type);
    if (!type || *type == ValueType::Pred)
      return fail(ModuleState::Status::Unsupported, variable, "type ." + variable.type);
    const uint64_t element = type_bytes(*type) * vector_elements(variable.vector);
    if (element == 0)
      return fail(ModuleState::Status::Unsupported, variable, "vector ." + variable.vector);
    std::vector<int64_t> dims = variable.array_dims;
    // An unsized array takes its size from the initializer.
    for (int64_t &dim : dims)
      if (dim < 0)
        dim = static_cast<int64_t>(std::max<size_t>(1, variable.initializer.size()));
    auto bytes = array_bytes(element, dims, kMaxVariableBytes);
    if (!bytes)
      return fail(ModuleState::Status::Unsupported, variable, "over 4 GiB");
    void *block = memory.allocate(std::max<uint64_t>(*bytes, 1));
    if (block == nullptr)
      return fail(ModuleState::Status::OutOfMemory, variable,
                  "no device memory for " + std::to_string(*bytes) + " bytes");
    state.blocks.push_back(block);
    if (state.variables.count(variable.name) != 0)
      return fail(ModuleState::Status::Invalid, variable, "defined twice");
    state.variables[variable.name] = {reinterpret_cast<uint64_t>(block), *bytes,
                                      variable.space == "const"};
    defined.push_back(&variable);
  }
  for (const ptx::Variable *variable : defined) {
    const ModuleVariable &where = state.variables.at(variable->name);
    const ValueType type = *parse_type(variable->type);
    const uint64_t element = type_bytes(type);
    if (variable->initializer.size() * element > where.bytes)
      return fail(ModuleState::Status::Invalid, *variable, "more initializer elements than room");
    auto *bytes = reinterpret_cast<std::byte *>(where.address);
    for (size_t k = 0; k < variable->initializer.size(); ++k) {
      const ptx::Operand &value = variable->initializer[k];
      uint64_t bits = 0;
      switch (value.kind) {
      case ptx::Operand::Kind::IntegerImmediate:
        bits = static_cast<uint64_t>(value.integer);
        if (type == ValueType::F32)
          bits = std::bit_cast<uint32_t>(static_cast<float>(value.integer));
        else if (type == ValueType::F64)
          bits = std::bit_cast<uint64_t>(static_cast<double>(value.integer));
        break;
      case ptx::Operand::Kind::FloatImmediate: {
        const uint64_t raw = static_cast<uint64_t>(value.integer);
        if (type == ValueType::F32)
          bits = value.is_double
                     ? std::bit_cast<uint32_t>(static_cast<float>(std::bit_cast<double>(raw)))
                     : raw;
        else if (type == ValueType::F64)
          bits = value.is_double ? raw
                                 : std::bit_cast<uint64_t>(static_cast<double>(
                                       std::bit_cast<float>(static_cast<uint32_t>(raw))));
        else
          bits = raw;
        break;
      }
      case ptx::Operand::Kind::Symbol: {
        if (const ModuleVariable *target = state.find(value.name))
          bits = target->address + static_cast<uint64_t>(value.integer);
        else if (uint64_t function = function_address(module, value.name); function != 0)
          bits = function + static_cast<uint64_t>(value.integer);
        else if (uint64_t entry = entry_address(module, value.name); entry != 0)
          bits = entry + static_cast<uint64_t>(value.integer);
        else
          return fail(ModuleState::Status::Unsupported, *variable,
                      "initializer names " + value.name + ", which is no variable or function");
        if (element != 8)
          return fail(ModuleState::Status::Invalid, *variable, "an address needs 64-bit elements");
        break;
      }
      default:
        return fail(ModuleState::Status::Invalid, *variable, "initializer element is no value");
      }
      std::memcpy(bytes + k * element, &bits, element);
    }
  }
  return state;
}

void release_module_state(ModuleState &state, DeviceMemory &memory) {
  for (void *block : state.blocks)
    memory.release(block);
  state.blocks.clear();
  state.variables.clear();
}

} // namespace exec
