// Executes one warp of a decoded program: the lanes that share a program counter run each
// instruction together, lanes that branch apart run as separate groups and meet again, and the
// warp stops when it exits, waits at a barrier, faults or has used its share of steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exec/memory/device_memory.h"
#include "exec/memory/device_services.h"
#include "exec/program/program.h"
#include "exec/scheduler/engine.h"

namespace exec {

// Sets up `warp` to start the kernel: lanes [0, lanes) live, registers from the program.
void start_warp(const BlockEnv &env, WarpState &warp, uint32_t lanes);

// Runs `warp` for at most `budget` steps.
WarpStop run_warp(const BlockEnv &env, WarpState &warp, uint64_t budget, WarpFault &fault);

// Executes the instruction at the group's position for the lanes of `mask` (at least one), as
// run_warp does, for another engine that leaves some forms to the interpreter. Returns 0 when
// the group goes on to the next instruction (the position is left to the caller), 1 when the
// instruction moved the group, parted it or let it wait, 2 when it faulted (`fault` says how;
// the caller parks the group).
uint32_t run_instruction(const BlockEnv &env, WarpState &warp, WarpFault &fault, uint32_t mask);

// Lets the lanes of `warp` that wait at `barrier` go on past it.
void release_barrier(const BlockEnv &env, WarpState &warp, uint32_t barrier,
                     const BarrierReduction &reduction);

// The interpreter as an engine the scheduler runs blocks on.
const Engine &interpreter_engine();

} // namespace exec
