// The interpreter: a warp's instructions executed in a dispatch loop, one decoded instruction at a
// time for the group of lanes that share a program counter.
//
// Scheduling within a warp. The running group is the set of ready lanes with the deepest call
// depth and, among those, the lowest program counter. Lanes that branch apart wait while the
// group behind them catches up, so structured code meets again at the join point and runs in
// lockstep, as on a GPU. A group that loops while other lanes of its warp wait (a lane spinning
// on a lock that a sibling holds) yields after kSpinsBeforeYield backward branches to the group
// after it, which runs for kYieldSteps instructions: independent progress, as sm_70 and later
// give. In a seeded schedule the group yielded to is any other ready group, and the number of
// backward branches before a yield and the length of the turn are drawn from the warp's
// generator, so that different seeds try different interleavings of a warp's diverged lanes.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "exec/interpreter/builtins.h"
#include "exec/interpreter/interpreter.h"
#include "exec/interpreter/ops_atomic.h"
#include "exec/interpreter/ops_bits.h"
#include "exec/interpreter/ops_float.h"
#include "exec/interpreter/ops_integer.h"
#include "exec/interpreter/ops_memory.h"
#include "exec/interpreter/ops_tensor.h"
#include "exec/interpreter/ops_texture.h"
#include "exec/scheduler/scheduler.h"
#include "exec/scheduler/warp_groups.h"

namespace exec {
namespace {

Step fault_here(Lanes &w, uint32_t lane, Fault::Kind kind, std::string detail) {
  w.fault.kind = kind;
  w.fault.lane = lane;
  w.fault.detail = std::move(detail);
  return Step::Fault;
}

// --- control --------------------------------------------------------------------------------

Step op_branch(Lanes &w, const Instr &i) {
  WarpState &warp = w.warp;
  if (i.target <= warp.group_pc) {
    ++warp.loops;
    if (warp.group != warp.live)
      ++warp.spins;
  }
  if (w.mask == warp.group) {
    warp.group_pc = i.target;
    return Step::Jump;
  }
  for (uint32_t taken = w.mask; taken != 0; taken &= taken - 1)
    warp.pc[lowest_lane(taken)] = i.target;
  dissolve_group(warp, warp.group_pc + 1, w.mask);
  return Step::Jump;
}

Step op_exit(Lanes &w, const Instr &) {
  WarpState &warp = w.warp;
  const bool calls = w.env.program->has_calls;
  if (w.mask == warp.live && !calls) {
    // The whole warp ends together (the other lanes have exited or never existed): no lane is
    // left to wait at a warp operation.
    fill_lanes(warp.state, LaneState::Exited);
    fill_lanes(warp.pc, warp.group_pc);
    warp.live = 0;
    warp.group = 0;
    return Step::Jump;
  }
  for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
    uint32_t l = lowest_lane(lanes);
    warp.state[l] = LaneState::Exited;
    warp.pc[l] = warp.group_pc;
    if (calls) {
      warp.frames[l].clear();
      warp.saved[l].clear();
    }
  }
  warp.live &= ~w.mask;
  warp.group &= ~w.mask;
  retry_warp_syncs(warp);
  if (warp.group == 0)
    return Step::Jump;
  return Step::Next;
}

// nanosleep: a thread that waits for another to move. The warp treats it as a spin, and it
// weighs as much as 65,536 instructions in the block's turn, so that a block polling a flag
// with it is put aside after some 64 sleeps and lets the block it waits for run.
Step op_nanosleep(Lanes &w, const Instr &) {
  w.warp.spins += kSpinsBeforeYield / 8;
  w.warp.steps += 1u << 16;
  return Step::Next;
}

Step op_trap(Lanes &w, const Instr &i) {
  return fault_here(w, lowest_lane(w.mask), Fault::Kind::Trap,
                    i.mode ? "brkpt executed, with no debugger to stop in"
                           : "trap instruction executed");
}

// Copies `sizes[k]` bytes from `from[k]` to `to[k]` in one lane's local memory.
void copy_frame_bytes(std::byte *local, uint32_t from_base, const std::vector<uint32_t> &from,
                      uint32_t to_base, const std::vector<uint32_t> &to,
                      const std::vector<uint32_t> &sizes, const std::vector<uint32_t> &to_sizes) {
  for (size_t k = 0; k < from.size() && k < to.size(); ++k)
    std::memmove(local + to_base + to[k], local + from_base + from[k],
                 std::min(sizes[k], to_sizes[k]));
}

Step op_call(Lanes &w, const Instr &i) {
  WarpState &warp = w.warp;
  const Program &program = *w.env.program;
  const CallSite &site = program.call_sites[i.target];
  if (site.builtin != Builtin::None) {
    // The device's own functions run at once, lane by lane in lane order.
    const uint64_t *frame = w.src(kFrameSlot);
    for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
      const uint32_t l = lowest_lane(lanes);
      if (run_builtin(w, l, site, static_cast<uint32_t>(frame[l])) == Step::Fault)
        return Step::Fault;
    }
    return Step::Next;
  }
  const uint64_t *pointer = site.callee < 0 ? w.src(i.a) : nullptr;
  const uint32_t return_pc = warp.group_pc + 1;
  uint32_t first_entry = UINT32_MAX;
  bool uniform = true;
  for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    int32_t callee = site.callee;
    if (callee < 0) {
      uint64_t address = pointer[l];
      if (address >= kFunctionAddressBase &&
          address - kFunctionAddressBase < program.function_by_module_index.size())
        callee = program.function_by_module_index[address - kFunctionAddressBase];
      if (callee < 0)
        return fault_here(w, l, Fault::Kind::IllegalInstruction,
                          "call through " + hex(address) + ", which is no function's address");
    }
    const Function &function = program.functions[callee];
    uint64_t *frame_slot = w.dst(kFrameSlot);
    const uint32_t base = static_cast<uint32_t>(frame_slot[l]);
    const uint64_t new_base = base + uint64_t(site.caller_frame_bytes);
    if (new_base + function.frame_bytes > w.env.local_stride)
      return fault_here(w, l, Fault::Kind::StackOverflow,
                        "call of " + function.name + " needs " +
                            std::to_string(new_base + function.frame_bytes) +
                            " bytes of stack, over the " + std::to_string(w.env.local_stride) +
                            " bytes of PTX frames a thread has (" +
                            std::to_string(kPtxFramesPerStackByte) +
                            " for each byte of cudaLimitStackSize)");
    std::byte *local = warp.local + uint64_t(l) * w.env.local_stride;
    copy_frame_bytes(local, base, site.argument_offsets, static_cast<uint32_t>(new_base),
                     function.param_offsets, site.argument_sizes, function.param_sizes);
    for (uint32_t s = 0; s < function.saved_slot_count; ++s)
      warp.saved[l].push_back(w.dst(function.saved_first_slot + s)[l]);
    warp.frames[l].push_back({return_pc, i.target, callee, base});
    frame_slot[l] = new_base;
    warp.pc[l] = function.entry;
    warp.depth[l] = static_cast<uint16_t>(warp.depth[l] + 1);
    if (first_entry == UINT32_MAX)
      first_entry = function.entry;
    else if (function.entry != first_entry)
      uniform = false;
  }
  if (uniform && w.mask == warp.group) {
    warp.group_pc = first_entry;
    warp.group_depth = static_cast<uint16_t>(warp.group_depth + 1);
    return Step::Jump;
  }
  dissolve_group(warp, return_pc, w.mask);
  return Step::Jump;
}

Step op_return(Lanes &w, const Instr &i) {
  WarpState &warp = w.warp;
  const Program &program = *w.env.program;
  if (warp.group_depth == 0)
    return op_exit(w, i); // ret from the kernel itself
  uint64_t *frame_slot = w.dst(kFrameSlot);
  uint32_t first_return = UINT32_MAX;
  bool uniform = true;
  for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    const Frame frame = warp.frames[l].back();
    warp.frames[l].pop_back();
    const Function &function = program.functions[frame.function];
    const CallSite &site = program.call_sites[frame.call_site];
    std::byte *local = warp.local + uint64_t(l) * w.env.local_stride;
    const uint32_t base = static_cast<uint32_t>(frame_slot[l]);
    for (uint32_t s = function.saved_slot_count; s-- > 0;) {
      w.dst(function.saved_first_slot + s)[l] = warp.saved[l].back();
      warp.saved[l].pop_back();
    }
    copy_frame_bytes(local, base, function.return_offsets, frame.caller_base, site.result_offsets,
                     function.return_sizes, site.result_sizes);
    frame_slot[l] = frame.caller_base;
    warp.pc[l] = frame.return_pc;
    warp.depth[l] = static_cast<uint16_t>(warp.depth[l] - 1);
    if (first_return == UINT32_MAX)
      first_return = frame.return_pc;
    else if (frame.return_pc != first_return)
      uniform = false;
  }
  if (uniform && w.mask == warp.group) {
    warp.group_pc = first_return;
    warp.group_depth = static_cast<uint16_t>(warp.group_depth - 1);
    return Step::Jump;
  }
  dissolve_group(warp, warp.group_pc + 1, w.mask);
  return Step::Jump;
}

// bar.sync, bar.arrive, bar.red: the executing lanes arrive at the barrier; all but bar.arrive
// wait there until the block releases them (release_barrier).
Step op_barrier(Lanes &w, const Instr &i) {
  WarpState &warp = w.warp;
  const uint64_t *id_row = w.src(i.a);
  const uint64_t *count_row = i.b != kNoSlot ? w.src(i.b) : nullptr;
  const uint32_t first = lowest_lane(w.mask);
  const uint64_t id = id_row[first];
  if (id >= kBarrierCount)
    return fault_here(w, first, Fault::Kind::IllegalInstruction,
                      "barrier " + std::to_string(id) + " does not exist (there are 16)");
  const uint32_t count = count_row ? static_cast<uint32_t>(count_row[first]) : 0;
  if (count_row && (count == 0 || count % kWarpSize != 0))
    return fault_here(w, first, Fault::Kind::IllegalInstruction,
                      "barrier thread count " + std::to_string(count) +
                          " is not a positive multiple of the warp size");
  // Immediates (as nvcc's barriers have) are the same in every lane.
  const bool same_everywhere = is_immediate(i.a) && (i.b == kNoSlot || is_immediate(i.b));
  for (uint32_t lanes = same_everywhere ? 0 : w.mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    if (id_row[l] != id || (count_row && count_row[l] != count))
      return fault_here(w, l, Fault::Kind::IllegalInstruction,
                        "lanes of one warp name different barriers or thread counts");
  }
  arrive_at_barrier(warp, w.mask, static_cast<uint32_t>(id), count);
  if (i.op == Op::BarRedAnd || i.op == Op::BarRedOr || i.op == Op::BarRedPopc)
    warp.red_true[id] |= predicate_mask(w.src(i.c), w.mask) ^ (i.negate_c ? w.mask : 0);
  if (i.op == Op::BarArrive)
    return Step::Next;
  wait_at_barrier(warp, w.mask, static_cast<uint32_t>(id));
  return Step::Jump;
}

// --- warp operations ------------------------------------------------------------------------

} // namespace

namespace {

// synccheck: a lane whose member mask leaves the lane itself out (GPUs run it all the same).
void check_member_masks(Lanes &w, const uint64_t *member_row, uint32_t lanes) {
  for (; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    const uint32_t member = static_cast<uint32_t>(member_row[l]);
    if (((member >> l) & 1) != 0)
      continue;
    if (w.env.tools->first(Fault::Kind::WarpMaskMissesLane, w.warp.group_pc, 0)) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08x", member);
      w.env.tools->note(w.warp, l, w.warp.group_pc, Fault::Kind::WarpMaskMissesLane,
                        "the member mask " + std::string(text) + " of lane " + std::to_string(l) +
                            " leaves the lane itself out");
    }
    return;
  }
}

} // namespace

// A .sync warp operation can run once every lane its member masks name is there: the executing
// lanes, and those that wait at the same instruction or, as GPUs let them, at another warp
// operation (two halves of a warp at two shuffles). Lanes that have exited or were never
// launched (the rest of a block's last warp) are not waited for, and a lane outside its own
// member mask takes part with the lanes it names: GPUs run all of these. A `.aligned` operation
// (`same_instruction`) waits only for lanes at the same instruction. Returns the lanes that take
// part, or 0 after parking the executing lanes (or recording a fault in `step`).
uint32_t gather_warp(Lanes &w, const Instr &i, Step &step, bool same_instruction) {
  WarpState &warp = w.warp;
  const uint64_t *member_row = w.src(i.e);
  // Lanes let past this operation by lanes that went on from another one need nothing more.
  const uint32_t passed = w.mask & warp.sync_passed;
  warp.sync_passed &= ~passed;
  uint32_t waiting_here = 0, waiting_elsewhere = 0;
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (warp.state[l] != LaneState::AtWarpSync)
      continue;
    if (warp.pc[l] == warp.group_pc && warp.depth[l] == warp.group_depth)
      waiting_here |= 1u << l;
    else
      waiting_elsewhere |= 1u << l;
  }
  if (same_instruction)
    waiting_elsewhere = 0;
  if (w.env.checks.sync)
    check_member_masks(w, member_row, w.mask & ~passed);
  const uint32_t present = w.mask | waiting_here;
  uint32_t needed = 0;
  for (uint32_t lanes = w.mask & ~passed; lanes != 0; lanes &= lanes - 1)
    needed |= static_cast<uint32_t>(member_row[lowest_lane(lanes)]);
  needed &= warp.live;
  if ((needed & ~(present | waiting_elsewhere)) == 0) {
    for (uint32_t lanes = waiting_here; lanes != 0; lanes &= lanes - 1)
      warp.state[lowest_lane(lanes)] = LaneState::Ready;
    warp.group |= waiting_here;
    // Lanes waited for at another operation go on there without waiting again.
    const uint32_t released = needed & waiting_elsewhere;
    for (uint32_t lanes = released; lanes != 0; lanes &= lanes - 1)
      warp.state[lowest_lane(lanes)] = LaneState::Ready;
    warp.sync_passed |= released;
    if (w.env.checks.race)
      race_warp_operation(w.env, warp, present | released);
    step = Step::Next;
    return present;
  }
  for (uint32_t lanes = w.mask; lanes != 0; lanes &= lanes - 1) {
    const uint32_t l = lowest_lane(lanes);
    warp.state[l] = LaneState::AtWarpSync;
    warp.pc[l] = warp.group_pc;
  }
  dissolve_group(warp, warp.group_pc + 1, w.mask);
  step = Step::Jump;
  return 0;
}

namespace {

Step op_warp_sync(Lanes &w, const Instr &i) {
  Step step = Step::Next;
  gather_warp(w, i, step);
  return step;
}

// shfl.sync.mode.b32 d|p, a, b, c, membermask, as the ISA gives it lane by lane.
Step op_shfl(Lanes &w, const Instr &i) {
  Step step = Step::Next;
  const uint32_t lanes = gather_warp(w, i, step);
  if (lanes == 0)
    return step;
  const uint64_t *a = w.src(i.a), *b = w.src(i.b), *c = w.src(i.c);
  uint64_t value[kWarpSize], valid[kWarpSize];
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    const int32_t lane = static_cast<int32_t>(l);
    const int32_t bval = static_cast<int32_t>(b[l] & 31);
    const int32_t cval = static_cast<int32_t>(c[l] & 31);
    const int32_t segmask = static_cast<int32_t>((c[l] >> 8) & 31);
    const int32_t max_lane = (lane & segmask) | (cval & ~segmask);
    const int32_t min_lane = lane & segmask;
    int32_t j = lane;
    bool p = false;
    switch (static_cast<Shuffle>(i.mode)) {
    case Shuffle::Up:
      j = lane - bval;
      p = j >= max_lane;
      break;
    case Shuffle::Down:
      j = lane + bval;
      p = j <= max_lane;
      break;
    case Shuffle::Bfly:
      j = lane ^ bval;
      p = j <= max_lane;
      break;
    case Shuffle::Idx:
      j = min_lane | (bval & ~segmask);
      p = j <= max_lane;
      break;
    }
    if (!p)
      j = lane;
    value[l] = a[j & 31];
    valid[l] = p;
  }
  for_lanes(lanes, w.dst(i.d), [&](uint32_t l) { return static_cast<uint32_t>(value[l]); });
  for_lanes(lanes, w.dst(i.d2), [&](uint32_t l) { return valid[l]; });
  return step;
}

// vote.sync.all/any/uni.pred and vote.sync.ballot.b32 over the lanes of the member mask.
Step op_vote(Lanes &w, const Instr &i) {
  Step step = Step::Next;
  const uint32_t lanes = gather_warp(w, i, step);
  if (lanes == 0)
    return step;
  const uint32_t truth = predicate_mask(w.src(i.a), lanes) ^ (i.negate_c ? lanes : 0);
  const uint64_t *member_row = w.src(i.e);
  for_lanes(lanes, w.dst(i.d), [&](uint32_t l) -> uint64_t {
    const uint32_t member = static_cast<uint32_t>(member_row[l]) & lanes;
    const uint32_t set = truth & member;
    switch (static_cast<Vote>(i.mode)) {
    case Vote::All:
      return set == member;
    case Vote::Any:
      return set != 0;
    case Vote::Uni:
      return set == 0 || set == member;
    case Vote::Ballot:
      return set;
    }
    return set;
  });
  return step;
}

Step op_activemask(Lanes &w, const Instr &i) {
  const uint32_t active = w.warp.group;
  for_lanes(w.mask, w.dst(i.d), [&](uint32_t) { return active; });
  return Step::Next;
}

template <class T, bool All> Step op_match(Lanes &w, const Instr &i) {
  Step step = Step::Next;
  const uint32_t lanes = gather_warp(w, i, step);
  if (lanes == 0)
    return step;
  const uint64_t *a = w.src(i.a), *member_row = w.src(i.e);
  uint64_t result[kWarpSize] = {}, all_equal[kWarpSize] = {};
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (((lanes >> l) & 1) == 0)
      continue;
    const uint32_t member = static_cast<uint32_t>(member_row[l]) & lanes;
    uint32_t same = 0;
    for (uint32_t m = member; m != 0; m &= m - 1)
      if (narrow<T>(a[lowest_lane(m)]) == narrow<T>(a[l]))
        same |= 1u << lowest_lane(m);
    all_equal[l] = same == member;
    result[l] = All ? (same == member ? member : 0) : same;
  }
  for_lanes(lanes, w.dst(i.d), [&](uint32_t l) { return result[l]; });
  if (All)
    for_lanes(lanes, w.dst(i.d2), [&](uint32_t l) { return all_equal[l]; });
  return step;
}

template <class T, ReduxKind K> Step op_redux(Lanes &w, const Instr &i) {
  Step step = Step::Next;
  const uint32_t lanes = gather_warp(w, i, step);
  if (lanes == 0)
    return step;
  const uint64_t *a = w.src(i.a), *member_row = w.src(i.e);
  uint64_t result[kWarpSize] = {};
  for (uint32_t l = 0; l < kWarpSize; ++l) {
    if (((lanes >> l) & 1) == 0)
      continue;
    const uint32_t member = static_cast<uint32_t>(member_row[l]) & lanes;
    T total = narrow<T>(a[lowest_lane(member)]);
    for (uint32_t m = member & (member - 1); m != 0; m &= m - 1) {
      const T x = narrow<T>(a[lowest_lane(m)]);
      if constexpr (K == ReduxKind::Add)
        total = wrap_add(total, x);
      else if constexpr (K == ReduxKind::Min)
        total = x < total ? x : total;
      else if constexpr (K == ReduxKind::Max)
        total = x > total ? x : total;
      else if constexpr (K == ReduxKind::And)
        total &= x;
      else if constexpr (K == ReduxKind::Or)
        total |= x;
      else
        total ^= x;
    }
    result[l] = widen<T>(total);
  }
  for_lanes(lanes, w.dst(i.d), [&](uint32_t l) { return result[l]; });
  return step;
}

// --- scheduling -----------------------------------------------------------------------------

// A seeded schedule's choice: a ready group, other than the one at `key` when there is one,
// drawn at random.
bool choose_seeded_group(WarpState &warp, uint64_t key) {
  uint32_t candidates = 0, others = 0;
  for (uint32_t l = 0; l < kWarpSize; ++l)
    if (warp.state[l] == LaneState::Ready) {
      candidates |= 1u << l;
      if (lane_key(warp.depth[l], warp.pc[l]) != key)
        others |= 1u << l;
    }
  if (others != 0)
    candidates = others;
  if (candidates == 0)
    return false;
  uint32_t pick = static_cast<uint32_t>(warp.random.below(std::popcount(candidates)));
  while (pick-- > 0)
    candidates &= candidates - 1;
  const uint32_t chosen = lowest_lane(candidates);
  const uint64_t best = lane_key(warp.depth[chosen], warp.pc[chosen]);
  warp.group = 0;
  for (uint32_t l = 0; l < kWarpSize; ++l)
    if (warp.state[l] == LaneState::Ready && lane_key(warp.depth[l], warp.pc[l]) == best)
      warp.group |= 1u << l;
  warp.group_pc = warp.pc[chosen];
  warp.group_depth = warp.depth[chosen];
  return true;
}

// Backward branches before a group of a seeded warp yields: up to twice the usual count.
uint32_t seeded_yield_after(WarpState &warp) {
  return static_cast<uint32_t>(warp.random.turn_length(2 * kSpinsBeforeYield));
}

// Lanes waiting at the group's position join it, and the next waiting key is found again.
void join_waiting(WarpState &warp, uint64_t key, uint64_t &waiting_key) {
  exec::join_waiting(warp, key);
  waiting_key = best_waiting_key(warp);
}

// The handler of `instr` for the executing lanes.
inline Step execute(Lanes &lanes, const Instr &instr) {
  switch (instr.op) {
#define EXEC_OP(name, key, type_a, type_b, handler)                                                \
  case Op::name:                                                                                   \
    return handler(lanes, instr);
#include "exec/program/ops.def"
#undef EXEC_OP
  }
  return Step::Next;
}

} // namespace

uint32_t run_instruction(const BlockEnv &env, WarpState &warp, WarpFault &fault, uint32_t mask) {
  Lanes lanes{warp.regs, env.constant_rows, mask, env, warp, fault};
  switch (execute(lanes, env.program->code[warp.group_pc])) {
  case Step::Next:
    return 0;
  case Step::Jump:
    return 1;
  case Step::Fault:
    return 2;
  }
  return 2;
}

void start_warp(const BlockEnv &env, WarpState &warp, uint32_t lanes) {
  start_lanes(warp, lanes);
  if (env.program->has_calls)
    for (uint32_t l = 0; l < kWarpSize; ++l) {
      warp.frames[l].clear();
      warp.saved[l].clear();
    }
  clear_barriers(warp);
  warp.sync_passed = 0;
  warp.group = warp.live;
  warp.group_pc = 0;
  warp.group_depth = 0;
  warp.spins = 0;
  warp.loops = 0;
  warp.yielding = false;
  warp.steps = 0;
  warp.race_tick = 0;
  warp.race_last_sync = 0;
  if (env.checks.race)
    std::fill(std::begin(warp.race_synced), std::end(warp.race_synced), 0u);
  if (warp.seeded)
    warp.yield_after = seeded_yield_after(warp);
}

void release_barrier(const BlockEnv &env, WarpState &warp, uint32_t barrier,
                     const BarrierReduction &reduction) {
  const Program &program = *env.program;
  end_barrier_phase(warp, barrier);
  // What a bar.red at `pc` gives its lanes.
  auto reduced = [&](uint32_t pc, uint64_t &value) {
    const Instr &instr = program.code[pc];
    value = instr.op == Op::BarRedPopc  ? reduction.popc
            : instr.op == Op::BarRedAnd ? reduction.all
                                        : reduction.any;
    return instr.op == Op::BarRedPopc || instr.op == Op::BarRedAnd || instr.op == Op::BarRedOr
               ? warp.regs + uint64_t(instr.d) * kWarpSize
               : nullptr;
  };
  const uint32_t pc = warp.group_pc, lanes = warp.live;
  if (release_together(warp, barrier)) {
    uint64_t value = 0;
    if (uint64_t *d = reduced(pc, value))
      for (uint32_t l = 0; l < kWarpSize; ++l)
        d[l] = ((lanes >> l) & 1) ? value : d[l];
    return;
  }
  release_apart(warp, barrier, [&](uint32_t l) {
    uint64_t value = 0;
    if (uint64_t *d = reduced(warp.pc[l], value))
      d[l] = value;
  });
}

WarpStop run_warp(const BlockEnv &env, WarpState &warp, uint64_t budget, WarpFault &fault) {
  const Program &program = *env.program;
  const Instr *code = program.code.data();
  const uint32_t size = static_cast<uint32_t>(program.code.size());
  Lanes lanes{warp.regs, env.constant_rows, 0, env, warp, fault};
  // Instructions executed, counted in a register and added to the warp's count on the way out.
  uint64_t executed = 0;
  struct AddSteps {
    WarpState &warp;
    uint64_t &executed;
    ~AddSteps() { warp.steps += executed; }
  } add_steps{warp, executed};
  uint64_t waiting_key = UINT64_MAX;
  if (warp.group != 0 && warp.group != warp.live)
    waiting_key = best_waiting_key(warp);
  for (uint64_t step_count = 0; step_count < budget; ++step_count) {
    if (warp.group == 0) {
      warp.yielding = false;
      if (warp.live == 0)
        return WarpStop::Exited;
      if (waits_at_barriers(warp) || !choose_group(warp, false, 0))
        return WarpStop::Blocked;
      waiting_key = best_waiting_key(warp);
    }
    const uint32_t pc = warp.group_pc;
    if (pc >= size) {
      // Running off the end of the body returns from the kernel.
      lanes.mask = warp.group;
      op_exit(lanes, code[0]);
      continue;
    }
    const Instr &instr = code[pc];
    uint32_t mask = warp.group;
    if (instr.guard != kNoSlot) {
      mask = predicate_mask(warp.regs + uint64_t(instr.guard) * kWarpSize, mask);
      if (instr.guard_negated)
        mask ^= warp.group;
    }
    ++executed;
    if (mask == 0) {
      ++warp.group_pc;
    } else {
      lanes.mask = mask;
      switch (execute(lanes, instr)) {
      case Step::Next:
        ++warp.group_pc;
        break;
      case Step::Jump:
        break;
      case Step::Fault:
        if (warp.group != 0)
          park_group(warp);
        fault.pc = pc;
        return WarpStop::Faulted;
      }
    }
    // With no other lane ready there is nobody to meet, yield to or wait for.
    if (warp.group == 0 || waiting_key == UINT64_MAX)
      continue;
    // A group that loops while others wait yields to the next group, which runs until it
    // loops in turn.
    if (warp.spins > (warp.seeded ? warp.yield_after : kSpinsBeforeYield) &&
        waiting_key != UINT64_MAX) {
      warp.spins = 0;
      const uint64_t key = lane_key(warp.group_depth, warp.group_pc);
      park_group(warp);
      warp.yielding = true;
      if (warp.seeded) {
        choose_seeded_group(warp, key);
        warp.yield_steps = static_cast<uint32_t>(warp.random.turn_length(kYieldSteps));
        warp.yield_after = seeded_yield_after(warp);
      } else {
        choose_group(warp, true, key);
        warp.yield_steps = kYieldSteps;
      }
      waiting_key = best_waiting_key(warp);
      continue;
    }
    const uint64_t key = lane_key(warp.group_depth, warp.group_pc);
    if (warp.yielding) {
      // A group that runs in another's stead does so for a while (long enough to leave a
      // critical section and release its lock), unless it ends or splits first.
      if (--warp.yield_steps > 0) {
        if (key == waiting_key)
          join_waiting(warp, key, waiting_key);
        continue;
      }
      warp.yielding = false;
    }
    if (key == waiting_key)
      join_waiting(warp, key, waiting_key);
    else if (key > waiting_key)
      park_group(warp);
  }
  return WarpStop::Yield;
}

namespace {

class Interpreter final : public Engine {
public:
  void start_warp(const BlockEnv &env, WarpState &warp, uint32_t lanes) const override {
    exec::start_warp(env, warp, lanes);
  }
  WarpStop run_warp(const BlockEnv &env, WarpState &warp, uint64_t budget,
                    WarpFault &fault) const override {
    return exec::run_warp(env, warp, budget, fault);
  }
  void release_barrier(const BlockEnv &env, WarpState &warp, uint32_t barrier,
                       const BarrierReduction &reduction) const override {
    exec::release_barrier(env, warp, barrier, reduction);
  }
};

} // namespace

const Engine &interpreter_engine() {
  static const Interpreter interpreter;
  return interpreter;
}

} // namespace exec
