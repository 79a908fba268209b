// What the decoder looks up while it selects operations: the operation table keyed by mnemonic,
// modifiers and types, PTX's fundamental types and the special registers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/program/program.h"

namespace exec {

// The operation for `key` ("mul.wide", "ld.global") with types `a` and `b`; a u/s type with no
// row of its own falls back to the row of the b type of the same size.
std::optional<Op> find_operation(std::string_view key, ValueType a, ValueType b);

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

struct SpecialName {
  std::string_view name;
  char component;
  Special which;
};
// The special registers this device provides, by name and component.
inline constexpr SpecialName kSpecials[] = {
    {"%tid", 'x', Special::TidX},
    {"%tid", 'y', Special::TidY},
    {"%tid", 'z', Special::TidZ},
    {"%ntid", 'x', Special::NtidX},
    {"%ntid", 'y', Special::NtidY},
    {"%ntid", 'z', Special::NtidZ},
    {"%ctaid", 'x', Special::CtaidX},
    {"%ctaid", 'y', Special::CtaidY},
    {"%ctaid", 'z', Special::CtaidZ},
    {"%nctaid", 'x', Special::NctaidX},
    {"%nctaid", 'y', Special::NctaidY},
    {"%nctaid", 'z', Special::NctaidZ},
    {"%laneid", 0, Special::LaneId},
    {"%warpid", 0, Special::WarpId},
    {"%lanemask_eq", 0, Special::LanemaskEq},
    {"%lanemask_le", 0, Special::LanemaskLe},
    {"%lanemask_lt", 0, Special::LanemaskLt},
    {"%lanemask_ge", 0, Special::LanemaskGe},
    {"%lanemask_gt", 0, Special::LanemaskGt},
    {"%smid", 0, Special::SmId},
    {"%nsmid", 0, Special::NSmId},
    {"%nwarpid", 0, Special::NWarpId},
    {"%gridid", 0, Special::GridId},
    {"%dynamic_smem_size", 0, Special::DynamicSmemSize},
    {"%total_smem_size", 0, Special::TotalSmemSize},
    {"%envreg1", 0, Special::EnvReg1},
    {"%envreg2", 0, Special::EnvReg2},
};

// Special registers PTX defines that this device does not provide yet.
bool is_other_special(std::string_view name);

// %clock, %clock_hi, %clock64, %globaltimer, %globaltimer_lo, %globaltimer_hi: read by an
// operation of their own, as their value moves.
std::optional<Timer> timer_of(std::string_view name);

} // namespace exec
