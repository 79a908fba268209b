// The calls compiled code makes for the rare paths: a warp's lanes parting, meeting and
// yielding, exits, barriers, and loads and stores that need every lane checked. Each follows
// the interpreter's rules and fault reports, so that both engines give the same results.
#include "exec/compiler/warp_runtime.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "exec/scheduler/access.h"
#include "exec/scheduler/warp_groups.h"

namespace exec::compiled {
namespace {

uint32_t fail(RunContext *context, uint32_t lane, Fault::Kind kind, std::string detail) {
  WarpFault &fault = *context->fault;
  fault.kind = kind;
  fault.lane = lane;
  fault.detail = std::move(detail);
  return 1;
}

// --- accesses, checked lane by lane as the interpreter checks them (exec/scheduler/access.h) --

std::byte *fail_access(RunContext *context, uint32_t lane, Fault::Kind kind, uint64_t address,
                       uint32_t bytes, bool store, std::string detail) {
  WarpFault &fault = *context->fault;
  fault.kind = kind;
  fault.lane = lane;
  fault.address = address;
  fault.access_bytes = bytes;
  fault.is_store = store;
  fault.detail = std::move(detail);
  return nullptr;
}

std::byte *resolve(RunContext *context, Space space, uint32_t lane, uint64_t address,
                   uint32_t bytes, bool store) {
  auto fail = [&](Fault::Kind kind, std::string detail) {
    return fail_access(context, lane, kind, address, bytes, store, std::move(detail));
  };
  std::byte *local = context->warp->local + uint64_t(lane) * context->env->local_stride;
  return resolve_access(fail, *context->env, local, space, address, bytes, store);
}

// One check for the executing lanes of `mask` when their addresses are aligned and all lie in
// one live allocation (global or generic) or inside shared memory, as the interpreter checks
// them; false leaves each lane to be checked on its own (and a fault to be reported).
bool resolve_together(RunContext *context, Space space, const Instr &i, const uint64_t *base,
                      uint32_t mask, uint32_t bytes, std::byte **where) {
  if (space != Space::Global && space != Space::Generic && space != Space::Shared)
    return false;
  uint64_t address[kWarpSize];
  uint64_t low = UINT64_MAX, high = 0, bits = 0;
  for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    uint64_t at = base[l] + static_cast<uint64_t>(i.offset);
    if (i.narrow_address)
      at = static_cast<uint32_t>(at);
    address[l] = at;
    low = at < low ? at : low;
    high = at > high ? at : high;
    bits |= at;
  }
  if ((bits & (bytes - 1)) != 0)
    return false;
  if (space == Space::Shared) {
    const uint64_t size = context->env->shared_bytes;
    if (high > size || bytes > size - high)
      return false;
    for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1)
      where[lowest_lane(lanes)] = context->env->shared + address[lowest_lane(lanes)];
    return true;
  }
  // A range inside one live allocation is global memory: the windows hold no allocation.
  if (high - low >= (uint64_t(1) << 40) || !context->memory->contains(low, high - low + bytes))
    return false;
  for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1)
    where[lowest_lane(lanes)] = reinterpret_cast<std::byte *>(address[lowest_lane(lanes)]);
  return true;
}

const uint64_t *source_row(const RunContext *context, uint32_t operand) {
  return is_immediate(operand)
             ? context->env->constant_rows + uint64_t(operand & ~kImmediateBit) * kWarpSize
             : context->regs + uint64_t(operand) * kWarpSize;
}

uint64_t widen(uint64_t bits, uint32_t bytes, bool is_signed) {
  if (bytes == 8)
    return bits;
  const uint32_t shift = 64 - 8 * bytes;
  return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(bits << shift) >> shift)
                   : (bits << shift) >> shift;
}

template <class W> uint64_t load_ordered(const std::byte *at) {
  return std::atomic_ref<W>(*reinterpret_cast<W *>(const_cast<std::byte *>(at)))
      .load(std::memory_order_acquire);
}
template <class W> void store_ordered(std::byte *at, uint64_t value) {
  std::atomic_ref<W>(*reinterpret_cast<W *>(at))
      .store(static_cast<W>(value), std::memory_order_release);
}

uint64_t load_element(const std::byte *at, uint32_t bytes, bool ordered) {
  if (ordered) {
    switch (bytes) {
    case 1:
      return load_ordered<uint8_t>(at);
    case 2:
      return load_ordered<uint16_t>(at);
    case 4:
      return load_ordered<uint32_t>(at);
    default:
      return load_ordered<uint64_t>(at);
    }
  }
  uint64_t value = 0;
  std::memcpy(&value, at, bytes); // x86-64 is little-endian
  return value;
}

void store_element(std::byte *at, uint32_t bytes, bool ordered, uint64_t value) {
  if (ordered) {
    switch (bytes) {
    case 1:
      return store_ordered<uint8_t>(at, value);
    case 2:
      return store_ordered<uint16_t>(at, value);
    case 4:
      return store_ordered<uint32_t>(at, value);
    default:
      return store_ordered<uint64_t>(at, value);
    }
  }
  std::memcpy(at, &value, bytes);
}

} // namespace

InstructionCall interpreter_call = nullptr;

extern "C" {

uint32_t cpu_device_rt_settle(RunContext *context, uint32_t pc, uint32_t length) {
  WarpState &warp = *context->warp;
  const uint64_t waiting_key = best_waiting_key(warp);
  if (waiting_key == UINT64_MAX)
    return 0;
  const uint64_t key = lane_key(warp.group_depth, pc);
  if (warp.spins > kSpinsBeforeYield) {
    // A group that loops while others wait yields to the next group.
    warp.spins = 0;
    park_group(warp);
    choose_group(warp, true, key);
    warp.yielding = true;
    warp.yield_steps = kYieldSteps;
    return 1;
  }
  if (warp.yielding) {
    if (warp.yield_steps > length) {
      warp.yield_steps -= length;
      if (key == waiting_key)
        join_waiting(warp, key);
      return 0;
    }
    warp.yielding = false;
  }
  if (key == waiting_key) {
    join_waiting(warp, key);
    return 0;
  }
  if (key > waiting_key) {
    park_group(warp);
    return 1;
  }
  return 0;
}

uint32_t cpu_device_rt_choose(RunContext *context) {
  WarpState &warp = *context->warp;
  if (warp.group != 0)
    return 0;
  warp.yielding = false;
  if (warp.live == 0)
    return 1 + static_cast<uint32_t>(WarpStop::Exited);
  if (waits_at_barriers(warp) || !choose_group(warp, false, 0))
    return 1 + static_cast<uint32_t>(WarpStop::Blocked);
  return 0;
}

void cpu_device_rt_diverge(RunContext *context, uint32_t pc, uint32_t taken, uint32_t target) {
  WarpState &warp = *context->warp;
  const uint32_t group = warp.group, rest = group & ~taken;
  // (Branch-free over the 32 lanes: the choice below reads them as vectors.)
  for (uint32_t l = 0; l < kWarpSize; ++l)
    warp.pc[l] = (taken >> l) & 1 ? target : (rest >> l) & 1 ? pc + 1 : warp.pc[l];
  warp.group = 0;
  // With no other lane of the warp ready, the next group is the part at the lower counter, as
  // cpu_device_rt_choose would choose: the lanes that skip an if's body wait for the others
  // at its end.
  if ((ready_lanes(warp) & ~group) == 0) {
    const bool taken_first = target < pc + 1;
    warp.group = target == pc + 1 ? group : taken_first ? taken : rest;
    warp.group_pc = taken_first ? target : pc + 1;
    warp.yielding = false;
  }
}

uint32_t cpu_device_rt_exit(RunContext *context, uint32_t pc, uint32_t mask) {
  WarpState &warp = *context->warp;
  if (mask == warp.live) {
    // The whole warp ends together (the other lanes have exited or never existed): no lane is
    // left to wait at a warp operation.
    fill_lanes(warp.state, LaneState::Exited);
    fill_lanes(warp.pc, pc);
    warp.live = 0;
    warp.group = 0;
    return 0;
  } else {
    for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1) {
      const uint32_t l = lowest_lane(lanes);
      warp.state[l] = LaneState::Exited;
      warp.pc[l] = pc;
    }
  }
  warp.live &= ~mask;
  warp.group &= ~mask;
  retry_warp_syncs(warp);
  return warp.group;
}

uint32_t cpu_device_rt_barrier(RunContext *context, uint32_t pc, uint32_t mask) {
  WarpState &warp = *context->warp;
  const Instr &i = context->env->program->code[pc];
  const uint64_t *id_row = source_row(context, i.a);
  const uint64_t *count_row = i.b != kNoSlot ? source_row(context, i.b) : nullptr;
  const uint32_t first = lowest_lane(mask);
  const uint64_t id = id_row[first];
  if (id >= kBarrierCount)
    return 1 + fail(context, first, Fault::Kind::IllegalInstruction,
                    "barrier " + std::to_string(id) + " does not exist (there are 16)");
  const uint32_t count = count_row ? static_cast<uint32_t>(count_row[first]) : 0;
  if (count_row && (count == 0 || count % kWarpSize != 0))
    return 1 + fail(context, first, Fault::Kind::IllegalInstruction,
                    "barrier thread count " + std::to_string(count) +
                        " is not a positive multiple of the warp size");
  // Immediates (as nvcc's barriers have) are the same in every lane.
  const bool same_everywhere = is_immediate(i.a) && (i.b == kNoSlot || is_immediate(i.b));
  for (uint32_t lanes = same_everywhere ? 0 : mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    if (id_row[l] != id || (count_row && count_row[l] != count))
      return 1 + fail(context, l, Fault::Kind::IllegalInstruction,
                      "lanes of one warp name different barriers or thread counts");
  }
  arrive_at_barrier(warp, mask, static_cast<uint32_t>(id), count);
  if (i.op == Op::BarArrive)
    return 0;
  warp.group_pc = pc;
  wait_at_barrier(warp, mask, static_cast<uint32_t>(id));
  return 1;
}

uint32_t cpu_device_rt_access(RunContext *context, uint32_t pc, uint32_t mask) {
  if (mask == 0)
    return 0;
  const Instr &i = context->env->program->code[pc];
  const Access &access = context->access[pc];
  const uint32_t bytes = access.bytes * i.count;
  if (bytes > 8 && interpreter_call != nullptr) {
    // Wider vectors (float4, uint4, ...) move by the interpreter's own handler, which moves a
    // whole warp's elements at once, with the same checks and reports.
    context->warp->group_pc = pc;
    return interpreter_call(*context->env, *context->warp, *context->fault, mask) == 0 ? 0 : 1;
  }
  const uint64_t *base = source_row(context, i.a);
  std::byte *where[kWarpSize] = {};
  if (!resolve_together(context, access.space, i, base, mask, bytes, where))
    for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1) {
      const uint32_t l = lowest_lane(lanes);
      uint64_t address = base[l] + static_cast<uint64_t>(i.offset);
      if (i.narrow_address)
        address = static_cast<uint32_t>(address);
      where[l] = resolve(context, access.space, l, address, bytes, access.is_store);
      if (where[l] == nullptr)
        return 1;
    }
  // Lanes move their data in lane order, so when several store to one address the highest
  // lane wins. A vector of 8 bytes moves as one word, as the interpreter moves it.
  if (i.count > 1 && bytes == 8) {
    const uint32_t bits = 8 * access.bytes;
    const uint64_t element_mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1) {
      const uint32_t l = lowest_lane(lanes);
      std::atomic_ref<uint64_t> cell(*reinterpret_cast<uint64_t *>(where[l]));
      if (access.is_store) {
        uint64_t word = 0;
        for (uint32_t k = 0; k < i.count; ++k)
          word |= (source_row(context, i.v[k])[l] & element_mask) << (k * bits);
        cell.store(word, std::memory_order_relaxed);
      } else {
        const uint64_t word = cell.load(std::memory_order_relaxed);
        for (uint32_t k = 0; k < i.count; ++k)
          context->regs[uint64_t(i.v[k]) * kWarpSize + l] =
              widen((word >> (k * bits)) & element_mask, access.bytes, access.is_signed);
      }
    }
    return 0;
  }
  for (uint32_t k = 0; k < i.count; ++k) {
    const uint32_t offset = k * access.bytes;
    if (access.is_store) {
      const uint64_t *s = source_row(context, i.v[k]);
      for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1) {
        const uint32_t l = lowest_lane(lanes);
        store_element(where[l] + offset, access.bytes, access.ordered, s[l]);
      }
    } else {
      uint64_t *d = context->regs + uint64_t(i.v[k]) * kWarpSize;
      for (uint32_t lanes = mask; lanes != 0; lanes &= lanes - 1) {
        const uint32_t l = lowest_lane(lanes);
        d[l] = widen(load_element(where[l] + offset, access.bytes, access.ordered), access.bytes,
                     access.is_signed);
      }
    }
  }
  return 0;
}

uint32_t cpu_device_rt_step(RunContext *context, uint32_t pc, uint32_t mask) {
  if (mask == 0)
    return 0;
  context->warp->group_pc = pc;
  return interpreter_call(*context->env, *context->warp, *context->fault, mask);
}

bool cpu_device_rt_contains(const DeviceMemory *memory, uint64_t address, uint64_t bytes) {
  return memory->contains(address, bytes);
}

void cpu_device_rt_fault(RunContext *context, uint32_t pc) {
  WarpState &warp = *context->warp;
  warp.group_pc = pc;
  if (warp.group != 0)
    park_group(warp);
  context->fault->pc = pc;
}

void cpu_device_rt_lost(RunContext *context, uint32_t pc) {
  fail(context, lowest_lane(context->warp->group), Fault::Kind::IllegalInstruction,
       "the compiled kernel has no block starting at instruction " + std::to_string(pc) +
           " (an error of the compiler)");
  cpu_device_rt_fault(context, pc);
}

} // extern "C"

void start_warp(const BlockEnv &, WarpState &warp, uint32_t lanes) {
  start_lanes(warp, lanes);
  clear_barriers(warp);
  warp.group = warp.live;
  warp.group_pc = 0;
  warp.group_depth = 0;
  warp.spins = 0;
  warp.yielding = false;
  warp.steps = 0;
}

void release_barrier(WarpState &warp, uint32_t barrier) {
  end_barrier_phase(warp, barrier);
  if (!release_together(warp, barrier))
    release_apart(warp, barrier, [](uint32_t) {});
}

} // namespace exec::compiled
