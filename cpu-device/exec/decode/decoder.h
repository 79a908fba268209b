// The decoder's state while it turns one PTX entry and the functions it calls into a
// Program; shared by the files that decode declarations (decode.cpp) and instructions
// (decode_instructions.cpp).
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec/program/kernel.h"
#include "exec/decode/module_state.h"
#include "exec/program/program.h"

namespace exec::detail {

// The host memory a block's registers and .local memory may take, for the kernel's largest
// block: each register slot costs every lane of every warp 8 bytes. Huge but real kernels fit
// (a tensor-core multiply of 128 threads may declare a million registers); a hostile
// `.reg .b32 %r<2000000000>;` is refused before anything grows.
constexpr uint64_t kMaxBlockStateBytes = uint64_t(1) << 30;
constexpr uint64_t kSlotBytesPerWarp = 8 * kWarpSize;
constexpr uint32_t kMaxFunctions = 4096;
// A kernel's parameter block, as large as a GPU's (since CUDA 12.1; 4,096 bytes before).
constexpr uint32_t kMaxKernelParamBytes = 32764;
constexpr uint32_t kMinFrameBytes = 16; // a frame holds at least a return address and a link

Builtin builtin_of(const std::string &name);
bool is_device_runtime_call(const std::string &name);

class Decoder {
public:
  Decoder(const ptx::Module &module, const ptx::Function &entry, const ModuleState *state)
      : module_(module), entry_(entry), state_(state) {}
  DecodeResult run();

private:
  struct Register {
    uint32_t slot;
    ValueType type;
    uint32_t bytes; // of its declared type
  };
  enum class SymbolKind {
    KernelParam, // the entry's parameters, in the parameter block
    Frame,       // .local variables and .param variables of a function: in the lane's frame
    Shared,      // .shared variables, in the block's shared memory
    Function,    // a function; offset is its index
    Global,      // a module's .global or .const variable; offset is its device address
  };
  struct Symbol {
    SymbolKind kind;
    uint64_t offset;
    uint64_t bytes = 0;
  };
  // One function (or the entry) while it is being decoded.
  struct Body {
    const ptx::Function *source = nullptr;
    int32_t index = -1; // into program_.functions; -1 for the entry
    std::unordered_map<std::string, Symbol> symbols;
    std::unordered_map<std::string, uint32_t> labels;
    uint64_t frame_end = 0;
    std::vector<uint32_t> call_sites;
    std::set<int32_t> callees;
    bool calls_through_pointer = false;
    uint32_t first_slot = 0, end_slot = 0;
  };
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
    // The first word that names an enumerator of E (see modes.h), taken out.
    template <class E> std::optional<E> take_enum() {
      for (auto it = words.begin(); it != words.end(); ++it)
        if (auto which = enumerator_of<E>(*it)) {
          words.erase(it);
          return which;
        }
      return std::nullopt;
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

  uint64_t largest_block() const;
  bool lay_out_params();
  std::optional<int32_t> function_index(const std::string &name);
  bool find_functions(const std::vector<ptx::Statement> &body);
  bool find_functions_in(const ptx::Operand &operand);
  bool lay_out_shared(const std::vector<ptx::Statement> &body, Body &owner);
  bool lay_out_static_shared(const ptx::Variable &variable,
                             std::unordered_map<std::string, Symbol> &symbols);
  bool lay_out_extern_shared();
  bool lay_out_frame_variable(const ptx::Variable &variable);
  bool lay_out_signature(const ptx::Function &function, Function &out);
  bool decode_body(Body &body);
  bool collect(const std::vector<ptx::Statement> &statements);
  bool walk(const std::vector<ptx::Statement> &statements);
  bool declare_registers(const ptx::Variable &variable);
  bool decode(const ptx::Instruction &instruction);
  bool decode_operation(const ptx::Instruction &in, Modifiers &m, Instr &out);
  bool decode_memory(const ptx::Instruction &in, Modifiers &m, Instr &out, bool is_store);
  bool decode_address(const ptx::Operand &operand, Space &space, uint32_t access_bytes, Instr &out);
  bool decode_call(const ptx::Instruction &in, Instr &out);
  bool decode_mov(const ptx::Instruction &in, ValueType type, Instr &out);
  bool bind_pair(const ptx::Operand &destination_operand, Instr &out);
  bool bind_value_operands(const ptx::Instruction &in, size_t sources, ValueType type, Instr &out);
  bool decode_float(const ptx::Instruction &in, Modifiers &m, Instr &out);
  bool decode_float_setp(const ptx::Instruction &in, Modifiers &m, Instr &out);
  bool decode_set(const ptx::Instruction &in, Modifiers &m, Instr &out); // decode_set.cpp
  bool decode_packed(const ptx::Instruction &in, Modifiers &m, Instr &out); // decode_packed.cpp
  bool decode_float_cvt(const ptx::Instruction &in, Modifiers &m, Instr &out);
  bool decode_carry(const ptx::Instruction &in, Modifiers &m, Instr &out);
  bool decode_atomic(const ptx::Instruction &in, Modifiers &m, Instr &out);
  bool decode_bits(const ptx::Instruction &in, Modifiers &m, Instr &out);
  bool decode_tensor(const ptx::Instruction &in, Modifiers &m, Instr &out); // decode_tensor.cpp
  bool decode_texture(const ptx::Instruction &in, Modifiers &m, Instr &out); // decode_texture.cpp
  bool decode_texture_lod(const ptx::Instruction &in, const std::string &detail,
                          const std::string &geometry, ValueType result, Instr &out);
  bool select(std::string_view key, ValueType a, ValueType b, Instr &out);
  bool unsupported_form(); // the current instruction, as a form with no operation
  bool finish_functions();
  void find_blocks();          // decode_blocks.cpp
  void collect_all_operands(); // decode_blocks.cpp

  std::optional<uint32_t> source(const ptx::Operand &operand, bool want_pred,
                                 ValueType type = ValueType::None, bool *negated = nullptr);
  std::optional<uint32_t> destination(const ptx::Operand &operand, bool want_pred);
  std::optional<uint32_t> destination_name(const std::string &name, bool want_pred);
  const Register *find_register(const std::string &name) const;
  std::optional<Symbol> find_symbol(const std::string &name) const;
  std::optional<uint64_t> immediate_bits(const ptx::Operand &operand, ValueType type);
  uint32_t constant(uint64_t bits);
  uint32_t special(Special which);
  void emit(const Instr &instr, const ptx::Instruction *source_instruction, const char *text);

  const ptx::Module &module_;
  const ptx::Function &entry_;
  const ModuleState *state_;
  Kernel kernel_;
  Program program_;
  // What is being decoded, for error messages: an instruction, else a declaration's line.
  const ptx::Instruction *current_ = nullptr;
  int declaration_line_ = 0;
  DecodeResult::Status status_ = DecodeResult::Status::Ok;
  std::string message_;

  std::vector<const ptx::Function *> reachable_; // called functions, in index order
  std::unordered_map<std::string, int32_t> function_indices_;
  std::unordered_map<std::string, Symbol> shared_symbols_;           // module scope
  std::vector<std::unordered_map<std::string, Symbol>> body_shared_; // per function, entry last
  std::vector<const ptx::Variable *> extern_shared_;
  std::vector<std::unordered_map<std::string, Symbol> *> extern_owners_;
  uint64_t shared_end_ = 0;

  Body *body_ = nullptr;
  std::vector<Body> bodies_; // entry first, then the functions in index order
  std::vector<std::unordered_map<std::string, Register>> scopes_;
  // Frame variables by block: each call's `{ .param .b32 param0; ... }` has its own.
  std::vector<std::unordered_map<std::string, Symbol>> frame_scopes_;
  struct BranchFixup {
    uint32_t pc;
    const ptx::Instruction *instruction;
  };
  std::vector<BranchFixup> fixups_;
  uint32_t instruction_count_ = 0; // of the body being collected
  std::map<uint64_t, uint32_t> constants_;
  std::map<Special, uint32_t> specials_;
  uint32_t next_slot_ = kFirstRegisterSlot;
};

// Facts about types and modifiers the decoding files share.
inline bool is_half(ValueType type) {
  return type == ValueType::F16 || type == ValueType::BF16 || type == ValueType::F16X2 ||
         type == ValueType::BF16X2;
}
inline bool is_bit_type(ValueType type) {
  return type == ValueType::B8 || type == ValueType::B16 || type == ValueType::B32 ||
         type == ValueType::B64;
}
// The rounding modifier of a floating-point instruction (.rn .rz .rm .rp, or with `integral`
// .rni .rzi .rmi .rpi), taken out of `words`.
inline std::optional<Round> take_rounding(std::vector<std::string> &words, bool integral) {
  for (auto it = words.begin(); it != words.end(); ++it) {
    std::string_view word = *it;
    if (integral && !word.ends_with('i'))
      continue;
    if (integral)
      word.remove_suffix(1);
    if (auto round = enumerator_of<Round>(word)) {
      words.erase(it);
      return round;
    }
  }
  return std::nullopt;
}

} // namespace exec::detail
