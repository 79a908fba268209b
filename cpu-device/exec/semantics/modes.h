// The modifiers that select a variant of a value operation (comparisons, testp's properties,
// prmt's modes, the integer atomics), each an enum generated with its PTX words from one list,
// so that the decoder's words and the engines' enumerators cannot disagree on an order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace exec {

// The PTX words of an enum made by EXEC_MODIFIER_ENUM, by enumerator ("" for one no word names),
// and the enumerators' names.
template <class E> struct ModifierWords;

// EXEC_MODIFIER_ENUM(Enum, LIST): `enum class Enum` from the rows X(Enumerator, "word") of LIST,
// and ModifierWords<Enum> from the same rows.
#define EXEC_ENUMERATOR(name, word) name,
#define EXEC_MODIFIER_WORD(name, word) word,
#define EXEC_ENUMERATOR_NAME(name, word) #name,
#define EXEC_MODIFIER_ENUM(Enum, LIST)                                                             \
  enum class Enum : uint8_t { LIST(EXEC_ENUMERATOR) };                                             \
  template <> struct ModifierWords<Enum> {                                                         \
    static constexpr std::string_view words[] = {LIST(EXEC_MODIFIER_WORD)};                       \
    static constexpr std::string_view names[] = {LIST(EXEC_ENUMERATOR_NAME)};                     \
  };

template <class E> constexpr size_t enumerator_count() {
  return std::size(ModifierWords<E>::words);
}
// "eq" for Compare::Eq.
template <class E> constexpr std::string_view word_of(E value) {
  return ModifierWords<E>::words[static_cast<size_t>(value)];
}
// "Eq" for Compare::Eq; "?" for a value past the enumerators.
template <class E> constexpr std::string_view name_of(E value) {
  const auto k = static_cast<size_t>(value);
  return k < enumerator_count<E>() ? ModifierWords<E>::names[k] : std::string_view("?");
}
// Compare::Eq for "eq"; nullopt for a word that names none.
template <class E> constexpr std::optional<E> enumerator_of(std::string_view word) {
  for (size_t k = 0; k < enumerator_count<E>(); ++k)
    if (!ModifierWords<E>::words[k].empty() && ModifierWords<E>::words[k] == word)
      return static_cast<E>(k);
  return std::nullopt;
}

// setp's comparison operators, for integers and floating point alike: ordered ones are false
// when either operand is NaN, the `u` (unordered) ones are true then; Num is "neither is NaN",
// Nan is "either is NaN". Integers have no NaN: for them each unordered one is its ordered one.
#define EXEC_COMPARES(X)                                                                           \
  X(Eq, "eq") X(Ne, "ne") X(Lt, "lt") X(Le, "le") X(Gt, "gt") X(Ge, "ge") X(Equ, "equ")            \
  X(Neu, "neu") X(Ltu, "ltu") X(Leu, "leu") X(Gtu, "gtu") X(Geu, "geu") X(Num, "num") X(Nan, "nan")
EXEC_MODIFIER_ENUM(Compare, EXEC_COMPARES)
// The unsigned comparisons of integers, by the operator they are on unsigned values.
#define EXEC_UNSIGNED_COMPARES(X) X(Lt, "lo") X(Le, "ls") X(Gt, "hi") X(Ge, "hs")

// testp's properties. Zero counts as normal, as the ISA defines.
#define EXEC_PROPERTIES(X)                                                                         \
  X(Finite, "finite") X(Infinite, "infinite") X(Number, "number") X(NotANumber, "notanumber")      \
  X(Normal, "normal") X(Subnormal, "subnormal")
EXEC_MODIFIER_ENUM(Property, EXEC_PROPERTIES)

// prmt's modes; the default one has no word.
#define EXEC_PRMT_MODES(X)                                                                         \
  X(Default, "") X(F4e, "f4e") X(B4e, "b4e") X(Rc8, "rc8") X(Ecl, "ecl") X(Ecr, "ecr") X(Rc16, "rc16")
EXEC_MODIFIER_ENUM(PrmtMode, EXEC_PRMT_MODES)

// The operations of the integer atomics.
#define EXEC_ATOMIC_OPS(X)                                                                         \
  X(Add, "add") X(And, "and") X(Or, "or") X(Xor, "xor") X(Exch, "exch") X(Min, "min")             \
  X(Max, "max") X(Inc, "inc") X(Dec, "dec")
EXEC_MODIFIER_ENUM(AtomicOp, EXEC_ATOMIC_OPS)

namespace fp {
using exec::Compare;
using exec::Property;
} // namespace fp
namespace intops {
using exec::AtomicOp;
using exec::PrmtMode;
} // namespace intops

} // namespace exec
