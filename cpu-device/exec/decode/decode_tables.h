// What the decoder looks up while it selects operations: the operation table keyed by mnemonic,
// modifiers and types, PTX's fundamental types and the special registers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/program/program.h"
#include "ptx/opcode.h"

namespace exec {

// The operation for `key` ("mul.wide", "ld.global") with types `a` and `b`; a u/s type with no
// row of its own falls back to the row of the b type of the same size.
std::optional<Op> find_operation(std::string_view key, ValueType a, ValueType b);

// The keys of the operations whose variants have rows of their own, generated from the list of
// the enum that selects the variant (so that they cannot disagree on an order), by enumerator.
// decode_tables.cpp checks when it is compiled that each names rows of the table.
namespace keys {
#define EXEC_KEY_TABLE(name, LIST, KEY)                                                            \
  inline constexpr std::string_view name[] = {LIST(KEY)};
#define EXEC_SPACE_KEY(prefix, word)                                                                   \
  (sizeof(word) == 1 ? std::string_view(prefix) : std::string_view(prefix "." word)),
#define EXEC_BAR_RED_KEY(name, word) "bar.red." word,
#define EXEC_MATCH_KEY(name, word) "match." word ".sync",
#define EXEC_REDUX_KEY(name, word) "redux.sync." word,
#define EXEC_MUL_KEY(name, word) "mul." word,
#define EXEC_MAD_KEY(name, word) "mad." word,
#define EXEC_LD_KEY(name, word) EXEC_SPACE_KEY("ld", word)
#define EXEC_ST_KEY(name, word) EXEC_SPACE_KEY("st", word)
#define EXEC_ATOM_KEY(name, word) EXEC_SPACE_KEY("atom", word)
#define EXEC_RED_KEY(name, word) EXEC_SPACE_KEY("red", word)
#define EXEC_WMMA_LOAD_KEY(name, word) EXEC_SPACE_KEY("wmma.load", word)
#define EXEC_WMMA_STORE_KEY(name, word) EXEC_SPACE_KEY("wmma.store", word)
#define EXEC_LDMATRIX_KEY(name, word) EXEC_SPACE_KEY("ldmatrix", word)
EXEC_KEY_TABLE(kBarRed, EXEC_BARRIER_REDUCTIONS, EXEC_BAR_RED_KEY)
EXEC_KEY_TABLE(kMatch, EXEC_MATCHES, EXEC_MATCH_KEY)
EXEC_KEY_TABLE(kRedux, EXEC_REDUX_KINDS, EXEC_REDUX_KEY)
EXEC_KEY_TABLE(kMul, EXEC_MULTIPLY_HALVES, EXEC_MUL_KEY)
EXEC_KEY_TABLE(kMad, EXEC_MULTIPLY_HALVES, EXEC_MAD_KEY)
EXEC_KEY_TABLE(kLoad, EXEC_SPACES, EXEC_LD_KEY)
EXEC_KEY_TABLE(kStore, EXEC_SPACES, EXEC_ST_KEY)
EXEC_KEY_TABLE(kAtom, EXEC_SPACES, EXEC_ATOM_KEY)
EXEC_KEY_TABLE(kRed, EXEC_SPACES, EXEC_RED_KEY)
EXEC_KEY_TABLE(kWmmaLoad, EXEC_SPACES, EXEC_WMMA_LOAD_KEY)
EXEC_KEY_TABLE(kWmmaStore, EXEC_SPACES, EXEC_WMMA_STORE_KEY)
EXEC_KEY_TABLE(kLdmatrix, EXEC_SPACES, EXEC_LDMATRIX_KEY)
#undef EXEC_KEY_TABLE
#undef EXEC_SPACE_KEY
#undef EXEC_BAR_RED_KEY
#undef EXEC_MATCH_KEY
#undef EXEC_REDUX_KEY
#undef EXEC_MUL_KEY
#undef EXEC_MAD_KEY
#undef EXEC_LD_KEY
#undef EXEC_ST_KEY
#undef EXEC_ATOM_KEY
#undef EXEC_RED_KEY
#undef EXEC_WMMA_LOAD_KEY
#undef EXEC_WMMA_STORE_KEY
#undef EXEC_LDMATRIX_KEY
// The key of variant `which` in `table`.
template <class E, size_t N>
constexpr std::string_view key_of(const std::string_view (&table)[N], E which) {
  static_assert(N == enumerator_count<E>(), "a key per enumerator");
  return table[static_cast<size_t>(which)];
}
// The operations of an opcode with one form besides its plain one ("rcp" and "rcp.approx"), and
// cvta's, by the state space word.
struct OpcodeKey {
  ptx::Opcode opcode;
  std::string_view key;
};
inline constexpr OpcodeKey kApprox[] = {
    {ptx::Opcode::Rcp, "rcp.approx"}, {ptx::Opcode::Sqrt, "sqrt.approx"},
    {ptx::Opcode::Rsqrt, "rsqrt.approx"}, {ptx::Opcode::Ex2, "ex2.approx"},
    {ptx::Opcode::Lg2, "lg2.approx"}, {ptx::Opcode::Sin, "sin.approx"},
    {ptx::Opcode::Cos, "cos.approx"}, {ptx::Opcode::Tanh, "tanh.approx"}};
constexpr std::optional<std::string_view> key_of(const OpcodeKey (&table)[8], ptx::Opcode opcode) {
  for (const OpcodeKey &row : table)
    if (row.opcode == opcode)
      return row.key;
  return std::nullopt;
}
struct CvtaKey {
  std::string_view space, to_generic, from_generic;
};
inline constexpr CvtaKey kCvta[] = {{"global", "cvta.global", "cvta.to.global"},
                                    {"shared", "cvta.shared", "cvta.to.shared"},
                                    {"shared::cta", "cvta.shared", "cvta.to.shared"},
                                    {"local", "cvta.local", "cvta.to.local"},
                                    {"const", "cvta.const", "cvta.to.const"},
                                    {"param", "cvta.param", "cvta.to.param"}};
} // namespace keys

// "u32" -> ValueType::U32; nullopt for a word that is no fundamental type.
std::optional<ValueType> parse_type(std::string_view name);
uint32_t type_bytes(ValueType type);
bool is_signed(ValueType type);
bool is_float(ValueType type);

// Elements of a `.v2`-style vector declaration: 1 without one, 0 for an unknown one.
uint64_t vector_elements(const std::string &vector);

// The bytes of an array of `element_bytes` elements with dimensions `dims` (an unsized one
// counts as 1), or nullopt when that exceeds `limit`.
std::optional<uint64_t> array_bytes(uint64_t element_bytes, const std::vector<int64_t> &dims,
                                    uint64_t limit);

uint64_t round_up(uint64_t value, uint64_t multiple);

// Local memory a thread may have, as on the GPUs this device presents itself as.
constexpr uint64_t kMaxLocalBytes = 512 * 1024;

// The special register this device provides by `name` and `component` ('x' for %tid.x, 0 for
// none), from the words of Special.
constexpr std::optional<Special> special_of(std::string_view name, char component) {
  for (size_t k = 0; k < enumerator_count<Special>(); ++k) {
    const std::string_view word = ModifierWords<Special>::words[k];
    const bool match = component == 0 ? !word.empty() && word == name
                                      : word.size() == name.size() + 2 && word.starts_with(name) &&
                                            word[name.size()] == '.' && word.back() == component;
    if (match)
      return static_cast<Special>(k);
  }
  return std::nullopt;
}

// Special registers PTX defines that this device does not provide yet.
bool is_other_special(std::string_view name);

// %clock, %clock_hi, %clock64, %globaltimer, %globaltimer_lo, %globaltimer_hi: read by an
// operation of their own, as their value moves.
std::optional<Timer> timer_of(std::string_view name);

} // namespace exec
