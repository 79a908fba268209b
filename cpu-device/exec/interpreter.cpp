// The interpreter: one thread's instructions executed in a dispatch loop, with every operation
// body written once per family as a template over its operand type.
//
// Register slots are 64 bits. An operation reads only the low bits of its type and writes its
// result sign-extended (signed types) or zero-extended (all others) to 64 bits.
//
// Where the CPU device knowingly differs from a GPU:
// - Integer division by zero, which PTX leaves machine-specific, gives a quotient with every bit
//   set and a remainder equal to the dividend, for signed and unsigned types alike.
// - The most negative value divided by -1 wraps to itself; its remainder is 0.
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "exec/interpreter.h"

namespace exec {
namespace {

enum class Step { Next, Jump, Exit, Barrier, Fault };

// What an operation body sees of the running thread.
struct Thread {
  uint64_t *slots;
  const BlockEnv &env;
  std::byte *local;
  ThreadFault &fault;
};

template <class T> inline T get(const Thread &thread, uint32_t slot) {
  if constexpr (std::is_same_v<T, bool>)
    return (thread.slots[slot] & 1) != 0;
  else
    return static_cast<T>(thread.slots[slot]);
}

template <class T> inline void put(Thread &thread, uint32_t slot, T value) {
  if constexpr (std::is_signed_v<T>)
    thread.slots[slot] = static_cast<uint64_t>(static_cast<int64_t>(value));
  else
    thread.slots[slot] = static_cast<uint64_t>(value);
}

template <class T> using Unsigned = std::make_unsigned_t<T>;

// The type twice as wide as T, with T's signedness.
template <class T>
using Wider =
    std::conditional_t<sizeof(T) == 2, std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>,
                       std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;

// Wrap-around arithmetic on T, done in a 64-bit unsigned type so nothing overflows.
template <class T> inline T wrap_add(T a, T b) {
  return static_cast<T>(uint64_t(Unsigned<T>(a)) + uint64_t(Unsigned<T>(b)));
}
template <class T> inline T wrap_sub(T a, T b) {
  return static_cast<T>(uint64_t(Unsigned<T>(a)) - uint64_t(Unsigned<T>(b)));
}
template <class T> inline T wrap_mul(T a, T b) {
  return static_cast<T>(uint64_t(Unsigned<T>(a)) * uint64_t(Unsigned<T>(b)));
}
// The upper half of the full 2N-bit product.
template <class T> inline T high_half(T a, T b) {
  if constexpr (sizeof(T) == 8) {
    using W = std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>;
    return static_cast<T>((W(a) * W(b)) >> 64);
  } else {
    using W = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    return static_cast<T>((W(a) * W(b)) >> (8 * sizeof(T)));
  }
}
// The full product in the wider type.
template <class T> inline Wider<T> wide_product(T a, T b) {
  return static_cast<Wider<T>>(Wider<T>(a) * Wider<T>(b));
}

// --- integer arithmetic ---------------------------------------------------------------------

template <class T> Step op_add(Thread &t, const Instr &i) {
  put(t, i.d, wrap_add(get<T>(t, i.a), get<T>(t, i.b)));
  return Step::Next;
}
template <class T> Step op_sub(Thread &t, const Instr &i) {
  put(t, i.d, wrap_sub(get<T>(t, i.a), get<T>(t, i.b)));
  return Step::Next;
}
inline int32_t clamp_to_s32(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}
Step op_add_saturated(Thread &t, const Instr &i) {
  put(t, i.d, clamp_to_s32(int64_t(get<int32_t>(t, i.a)) + get<int32_t>(t, i.b)));
  return Step::Next;
}
Step op_sub_saturated(Thread &t, const Instr &i) {
  put(t, i.d, clamp_to_s32(int64_t(get<int32_t>(t, i.a)) - get<int32_t>(t, i.b)));
  return Step::Next;
}
template <class T> Step op_mul_lo(Thread &t, const Instr &i) {
  put(t, i.d, wrap_mul(get<T>(t, i.a), get<T>(t, i.b)));
  return Step::Next;
}
template <class T> Step op_mul_hi(Thread &t, const Instr &i) {
  put(t, i.d, high_half(get<T>(t, i.a), get<T>(t, i.b)));
  return Step::Next;
}
template <class T> Step op_mul_wide(Thread &t, const Instr &i) {
  put(t, i.d, wide_product(get<T>(t, i.a), get<T>(t, i.b)));
  return Step::Next;
}
template <class T> Step op_mad_lo(Thread &t, const Instr &i) {
  put(t, i.d, wrap_add(wrap_mul(get<T>(t, i.a), get<T>(t, i.b)), get<T>(t, i.c)));
  return Step::Next;
}
template <class T> Step op_mad_hi(Thread &t, const Instr &i) {
  put(t, i.d, wrap_add(high_half(get<T>(t, i.a), get<T>(t, i.b)), get<T>(t, i.c)));
  return Step::Next;
}
template <class T> Step op_mad_wide(Thread &t, const Instr &i) {
  using W = Wider<T>;
  put(t, i.d, wrap_add<W>(wide_product(get<T>(t, i.a), get<T>(t, i.b)), get<W>(t, i.c)));
  return Step::Next;
}
template <class T> Step op_div(Thread &t, const Instr &i) {
  T a = get<T>(t, i.a), b = get<T>(t, i.b);
  T quotient;
  if (b == 0)
    quotient = static_cast<T>(~Unsigned<T>(0));
  else if (std::is_signed_v<T> && a == std::numeric_limits<T>::min() && b == T(-1))
    quotient = a;
  else
    quotient = static_cast<T>(a / b);
  put(t, i.d, quotient);
  return Step::Next;
}
template <class T> Step op_rem(Thread &t, const Instr &i) {
  T a = get<T>(t, i.a), b = get<T>(t, i.b);
  T remainder;
  if (b == 0)
    remainder = a;
  else if (std::is_signed_v<T> && b == T(-1))
    remainder = 0;
  else
    remainder = static_cast<T>(a % b);
  put(t, i.d, remainder);
  return Step::Next;
}
template <class T> Step op_min(Thread &t, const Instr &i) {
  T a = get<T>(t, i.a), b = get<T>(t, i.b);
  put(t, i.d, b < a ? b : a);
  return Step::Next;
}
template <class T> Step op_max(Thread &t, const Instr &i) {
  T a = get<T>(t, i.a), b = get<T>(t, i.b);
  put(t, i.d, a < b ? b : a);
  return Step::Next;
}
// |most negative| is the most negative value again, as on the GPU.
template <class T> Step op_abs(Thread &t, const Instr &i) {
  T a = get<T>(t, i.a);
  put(t, i.d, a < 0 ? wrap_sub<T>(0, a) : a);
  return Step::Next;
}
template <class T> Step op_neg(Thread &t, const Instr &i) {
  put(t, i.d, wrap_sub<T>(0, get<T>(t, i.a)));
  return Step::Next;
}

// --- logic and shifts -----------------------------------------------------------------------

template <class T> Step op_and(Thread &t, const Instr &i) {
  put(t, i.d, static_cast<T>(get<T>(t, i.a) & get<T>(t, i.b)));
  return Step::Next;
}
template <class T> Step op_or(Thread &t, const Instr &i) {
  put(t, i.d, static_cast<T>(get<T>(t, i.a) | get<T>(t, i.b)));
  return Step::Next;
}
template <class T> Step op_xor(Thread &t, const Instr &i) {
  put(t, i.d, static_cast<T>(get<T>(t, i.a) ^ get<T>(t, i.b)));
  return Step::Next;
}
template <class T> Step op_not(Thread &t, const Instr &i) {
  if constexpr (std::is_same_v<T, bool>)
    put(t, i.d, !get<bool>(t, i.a));
  else
    put(t, i.d, static_cast<T>(~get<T>(t, i.a)));
  return Step::Next;
}
template <class T> Step op_cnot(Thread &t, const Instr &i) {
  put(t, i.d, static_cast<T>(get<T>(t, i.a) == 0 ? 1 : 0));
  return Step::Next;
}
// Shift amounts are unsigned 32-bit values; amounts past the width clamp to the width.
template <class T> Step op_shl(Thread &t, const Instr &i) {
  uint32_t amount = get<uint32_t>(t, i.b);
  T a = get<T>(t, i.a);
  put(t, i.d, amount >= 8 * sizeof(T) ? T(0) : static_cast<T>(uint64_t(a) << amount));
  return Step::Next;
}
template <class T> Step op_shr(Thread &t, const Instr &i) {
  constexpr uint32_t width = 8 * sizeof(T);
  uint32_t amount = get<uint32_t>(t, i.b);
  T a = get<T>(t, i.a);
  // Signed shifts fill with the sign bit (C++20 >> is arithmetic); unsigned ones with zeros.
  T past_width = std::is_signed_v<T> && a < 0 ? T(-1) : T(0);
  put(t, i.d, amount < width ? static_cast<T>(a >> amount) : past_width);
  return Step::Next;
}

// --- comparison and selection ---------------------------------------------------------------

template <class T> Step op_setp(Thread &t, const Instr &i) {
  T a = get<T>(t, i.a), b = get<T>(t, i.b);
  bool result = false;
  switch (i.compare) {
  case Compare::Eq:
    result = a == b;
    break;
  case Compare::Ne:
    result = a != b;
    break;
  case Compare::Lt:
    result = a < b;
    break;
  case Compare::Le:
    result = a <= b;
    break;
  case Compare::Gt:
    result = a > b;
    break;
  case Compare::Ge:
    result = a >= b;
    break;
  }
  bool p = result, q = !result;
  if (i.combine != Combine::None) {
    bool c = get<bool>(t, i.c) != i.negate_c;
    switch (i.combine) {
    case Combine::None:
      break;
    case Combine::And:
      p = p && c, q = q && c;
      break;
    case Combine::Or:
      p = p || c, q = q || c;
      break;
    case Combine::Xor:
      p = p != c, q = q != c;
      break;
    }
  }
  put(t, i.d, p);
  put(t, i.d2, q);
  return Step::Next;
}
template <class T> Step op_selp(Thread &t, const Instr &i) {
  put(t, i.d, get<bool>(t, i.c) ? get<T>(t, i.a) : get<T>(t, i.b));
  return Step::Next;
}

// --- moves and conversions ------------------------------------------------------------------

template <class T> Step op_mov(Thread &t, const Instr &i) {
  put(t, i.d, get<T>(t, i.a));
  return Step::Next;
}
// Integer conversion: extension follows the source's signedness, narrowing keeps the low bits,
// and .sat clamps to the destination's range instead.
template <class D, class S> Step op_cvt(Thread &t, const Instr &i) {
  S source = get<S>(t, i.a);
  D result;
  if (i.saturate && std::cmp_less(source, std::numeric_limits<D>::min()))
    result = std::numeric_limits<D>::min();
  else if (i.saturate && std::cmp_greater(source, std::numeric_limits<D>::max()))
    result = std::numeric_limits<D>::max();
  else
    result = static_cast<D>(source);
  put(t, i.d, result);
  return Step::Next;
}
template <Space S> uint64_t window_of(const BlockEnv &env) {
  return S == Space::Shared ? env.shared_window : env.local_window;
}
template <Space S> Step op_cvta_to_generic(Thread &t, const Instr &i) {
  put(t, i.d, get<uint64_t>(t, i.a) + window_of<S>(t.env));
  return Step::Next;
}
template <Space S> Step op_cvta_from_generic(Thread &t, const Instr &i) {
  put(t, i.d, get<uint64_t>(t, i.a) - window_of<S>(t.env));
  return Step::Next;
}

// --- memory ---------------------------------------------------------------------------------

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::byte *fail(Thread &t, Fault::Kind kind, uint64_t address, uint32_t bytes, bool store,
                std::string detail) {
  t.fault.kind = kind;
  t.fault.address = address;
  t.fault.access_bytes = bytes;
  t.fault.is_store = store;
  t.fault.detail = std::move(detail);
  return nullptr;
}

// "store of 4 bytes at 0x1000": the start of every access fault's detail.
std::string access_text(uint64_t address, uint32_t bytes, bool store) {
  return std::string(store ? "store of " : "load of ") + std::to_string(bytes) +
         (bytes == 1 ? " byte at " : " bytes at ") + hex(address);
}

// A range inside a buffer of `size` bytes that belongs to one block or thread.
std::byte *in_buffer(Thread &t, std::byte *base, uint32_t size, uint64_t offset, uint64_t address,
                     uint32_t bytes, bool store, const char *space) {
  if (offset <= size && bytes <= size - offset)
    return base + offset;
  return fail(t, Fault::Kind::IllegalAddress, address, bytes, store,
              access_text(address, bytes, store) + " is outside the " + std::to_string(size) +
                  " bytes of " + space + " memory");
}

std::byte *in_global(Thread &t, uint64_t address, uint32_t bytes, bool store) {
  if (t.env.memory->contains(address, bytes))
    return reinterpret_cast<std::byte *>(address);
  return fail(t, Fault::Kind::IllegalAddress, address, bytes, store,
              access_text(address, bytes, store) + " is outside every live allocation");
}

// Where an access of `bytes` (a power of two) at `address` in space S lands, or nullptr after
// recording the fault.
template <Space S> std::byte *resolve(Thread &t, uint64_t address, uint32_t bytes, bool store) {
  if ((address & (bytes - 1)) != 0)
    return fail(t, Fault::Kind::MisalignedAddress, address, bytes, store,
                access_text(address, bytes, store) + " is not aligned to " + std::to_string(bytes) +
                    " bytes");
  const BlockEnv &env = t.env;
  if constexpr (S == Space::Global) {
    return in_global(t, address, bytes, store);
  } else if constexpr (S == Space::Shared) {
    return in_buffer(t, env.shared, env.shared_bytes, address, address, bytes, store, "shared");
  } else if constexpr (S == Space::Local) {
    return in_buffer(t, t.local, env.local_bytes, address, address, bytes, store, "local");
  } else if constexpr (S == Space::Param) {
    return in_buffer(t, const_cast<std::byte *>(env.params), env.param_bytes, address, address,
                     bytes, store, "parameter");
  } else {
    if (address - env.shared_window < DeviceMemory::kWindowBytes)
      return in_buffer(t, env.shared, env.shared_bytes, address - env.shared_window, address, bytes,
                       store, "shared");
    if (address - env.local_window < DeviceMemory::kWindowBytes)
      return in_buffer(t, t.local, env.local_bytes, address - env.local_window, address, bytes,
                       store, "local");
    return in_global(t, address, bytes, store);
  }
}

// Register plus offset; with a 32-bit register the sum wraps at 32 bits.
inline uint64_t address_of(const Thread &t, const Instr &i) {
  uint64_t address = t.slots[i.a] + static_cast<uint64_t>(i.offset);
  return i.narrow_address ? static_cast<uint32_t>(address) : address;
}

template <Space S, class T> Step op_load(Thread &t, const Instr &i) {
  uint64_t address = address_of(t, i);
  const std::byte *data = resolve<S>(t, address, sizeof(T) * i.count, false);
  if (data == nullptr)
    return Step::Fault;
  for (uint32_t k = 0; k < i.count; ++k) {
    T value;
    std::memcpy(&value, data + k * sizeof(T), sizeof(T));
    put(t, i.v[k], value);
  }
  return Step::Next;
}
template <Space S, class T> Step op_store(Thread &t, const Instr &i) {
  uint64_t address = address_of(t, i);
  std::byte *data = resolve<S>(t, address, sizeof(T) * i.count, true);
  if (data == nullptr)
    return Step::Fault;
  for (uint32_t k = 0; k < i.count; ++k) {
    T value = get<T>(t, i.v[k]);
    std::memcpy(data + k * sizeof(T), &value, sizeof(T));
  }
  return Step::Next;
}

// --- control --------------------------------------------------------------------------------

Step op_branch(Thread &, const Instr &) { return Step::Jump; }
Step op_exit(Thread &, const Instr &) { return Step::Exit; }
Step op_barrier(Thread &, const Instr &) { return Step::Barrier; }
Step op_trap(Thread &t, const Instr &) {
  fail(t, Fault::Kind::Trap, 0, 0, false, "trap instruction executed");
  return Step::Fault;
}

} // namespace

ThreadStop run_thread(const BlockEnv &env, ThreadState &state, ThreadFault &fault) {
  const Program &program = *env.program;
  const Instr *code = program.code.data();
  const uint32_t size = static_cast<uint32_t>(program.code.size());
  Thread thread{state.slots, env, state.local, fault};
  uint32_t pc = state.pc;
  while (pc < size) {
    const Instr &instr = code[pc];
    if (instr.guard != kNoSlot && ((thread.slots[instr.guard] & 1) != 0) == instr.guard_negated) {
      ++pc;
      continue;
    }
    Step step = Step::Next;
    switch (instr.op) {
#define EXEC_OP(name, key, type_a, type_b, handler)                                                \
  case Op::name:                                                                                   \
    step = handler(thread, instr);                                                                 \
    break;
#include "exec/ops.def"
#undef EXEC_OP
    }
    switch (step) {
    case Step::Next:
      ++pc;
      break;
    case Step::Jump:
      pc = instr.target;
      break;
    case Step::Exit:
      state.pc = pc;
      return ThreadStop::Exited;
    case Step::Barrier:
      state.pc = pc + 1;
      return ThreadStop::AtBarrier;
    case Step::Fault:
      state.pc = pc;
      return ThreadStop::Faulted;
    }
  }
  // Running off the end of the body returns from the kernel.
  state.pc = pc;
  return ThreadStop::Exited;
}

} // namespace exec
