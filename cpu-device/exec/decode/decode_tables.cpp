// The decoder's lookup tables: operations by key and types, fundamental types, special registers.
#include "exec/decode/decode_tables.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace exec {

namespace {

// Turns a key and two value types into an operation, and answers small questions about types,
// sizes and special register names. The operation rows are sorted at compile time into one
// constant array; the static assertions check the header's key lists against it, and
// find_operation searches it, first with the exact types and then with the first type reduced to
// plain bits. Nothing here reports an error: an unknown word or a missing row comes back as
// nullopt, 0 or false for the caller to judge. The two containers needed at run time are
// function-local constants, built on first use.
struct TableRow {
  std::string_view key;
  ValueType a, b;
  Op op;
  // The operation is left out of the order, so two rows with the same key and types are equivalent
  // whatever they select. lookup() relies on this to search without knowing the operation.
  constexpr bool operator<(const TableRow &other) const {
    return std::tie(key, a, b) < std::tie(other.key, other.a, other.b);
  }
};

// Each row of the list expands to +1, so three rows give 0 +1 +1 +1 = 3. The array below includes
// the same list again, which keeps its size and its contents in step.
constexpr size_t kOperationCount = 0
#define EXEC_OP(name, key, type_a, type_b, handler) +1
#include "exec/program/ops.def"
#undef EXEC_OP
    ;

// Every row of ops.def, sorted by key and types when the library is compiled: looking an
// operation up costs a binary search and the table nothing at start-up.
constexpr std::array<TableRow, kOperationCount> kOperations = [] {
  std::array<TableRow, kOperationCount> rows = {{
#define EXEC_OP(name, key, type_a, type_b, handler)                                                \
  {key, ValueType::type_a, ValueType::type_b, Op::name},
#include "exec/program/ops.def"
#undef EXEC_OP
  }};
  // Both binary searches below need this order; the rows themselves may stand in ops.def in any
  // order.
  std::sort(rows.begin(), rows.end());
  return rows;
}();

// Searches by key alone. As the rows are sorted by key first, the search lands on the first row of
// that key, whatever its types are.
constexpr bool has_rows(std::string_view key) {
  auto it = std::lower_bound(kOperations.begin(), kOperations.end(), key,
                             [](const TableRow &row, std::string_view k) { return row.key < k; });
  // When every key sorts before the wanted one the iterator is the end, so that is tested before
  // the row is read.
  return it != kOperations.end() && it->key == key;
}
// Every key of `table` has rows, but those of the enumerators `without`.
template <class E, size_t N>
constexpr bool all_have_rows(const std::string_view (&table)[N],
                             std::initializer_list<E> without = {}) {
  // The index doubles as the enumerator's value, so the table must list its keys in the order of
  // the enum, starting at 0.
  for (size_t k = 0; k < N; ++k)
    if (std::find(without.begin(), without.end(), static_cast<E>(k)) == without.end() &&
        !has_rows(table[k]))
      return false;
  return true;
}
// A key without a row stops the build here, rather than surfacing as a failed lookup when a
// program is decoded.
static_assert(all_have_rows<BarrierRed>(keys::kBarRed));
static_assert(all_have_rows<Match>(keys::kMatch));
static_assert(all_have_rows<ReduxKind>(keys::kRedux));
static_assert(all_have_rows<MultiplyHalf>(keys::kMul));
static_assert(all_have_rows<MultiplyHalf>(keys::kMad));
static_assert(all_have_rows<Space>(keys::kLoad));
static_assert(all_have_rows<Space>(keys::kStore, {Space::Param})); // st.param is a call's
// An excluded space has no guarantee of a row, so a lookup with its key may come back empty.
static_assert(all_have_rows<Space>(keys::kAtom, {Space::Local, Space::Param}));
static_assert(all_have_rows<Space>(keys::kRed, {Space::Local, Space::Param}));
static_assert(all_have_rows<Space>(keys::kWmmaLoad, {Space::Local, Space::Param}));
static_assert(all_have_rows<Space>(keys::kWmmaStore, {Space::Local, Space::Param}));
// Global is excluded as well: decode_tensor refuses .global on ldmatrix before it asks for the
// key.
static_assert(all_have_rows<Space>(keys::kLdmatrix, {Space::Global, Space::Local, Space::Param}));
// These two tables are not indexed by an enumerator, so their rows are walked directly. A cvta row
// carries two keys, one for each direction, and both need rows.
static_assert([] {
  for (const keys::OpcodeKey &row : keys::kApprox)
    if (!has_rows(row.key))
      return false;
  for (const keys::CvtaKey &row : keys::kCvta)
    if (!has_rows(row.to_generic) || !has_rows(row.from_generic))
      return false;
  return true;
}());

std::optional<Op> lookup(std::string_view key, ValueType a, ValueType b) {
  // The operation is only a filler to complete the row; the comparison ignores it.
  const TableRow wanted{key, a, b, Op{}};
  auto it = std::lower_bound(kOperations.begin(), kOperations.end(), wanted);
  // The search yields the first row that is not less than the wanted one. If the wanted row is not
  // less than it either, the two are equal in key and types; otherwise the row is absent.
  if (it == kOperations.end() || wanted < *it)
    return std::nullopt;
  return it->op;
}

// The b type of the same size, for u/s types that share a row with it.
ValueType bit_type_of(ValueType type) {
  switch (type) {
  case ValueType::U8:
  case ValueType::S8:
    return ValueType::B8;
  case ValueType::U16:
  case ValueType::S16:
    return ValueType::B16;
  case ValueType::U32:
  case ValueType::S32:
    return ValueType::B32;
  case ValueType::U64:
  case ValueType::S64:
    return ValueType::B64;
  default:
    // None means there is no second row to try. The b types land here too, so a failed search for
    // one is not repeated.
    return ValueType::None;
  }
}

} // namespace

std::optional<Op> find_operation(std::string_view key, ValueType a, ValueType b) {
  // The exact row wins, so an operation that depends on signedness can have its own u and s rows
  // while others share a b row.
  if (auto op = lookup(key, a, b))
    return op;
  // Only the first type is reduced. A key asked for with (U32, S8) and without such a row is tried
  // again as (B32, S8), never as (B32, B8).
  if (ValueType bits = bit_type_of(a); bits != ValueType::None)
    return lookup(key, bits, b);
  return std::nullopt;
}

std::optional<ValueType> parse_type(std::string_view name) {
  // The words carry no leading dot. The map's keys are string literals, so the views stay valid
  // for the whole run.
  static const std::unordered_map<std::string_view, ValueType> types = {
      {"pred", ValueType::Pred},    {"b8", ValueType::B8},     {"b16", ValueType::B16},
      {"b32", ValueType::B32},      {"b64", ValueType::B64},   {"u8", ValueType::U8},
      {"u16", ValueType::U16},      {"u32", ValueType::U32},   {"u64", ValueType::U64},
      {"s8", ValueType::S8},        {"s16", ValueType::S16},   {"s32", ValueType::S32},
      {"s64", ValueType::S64},      {"f16", ValueType::F16},   {"f32", ValueType::F32},
      {"f64", ValueType::F64},      {"bf16", ValueType::BF16}, {"f16x2", ValueType::F16X2},
      {"bf16x2", ValueType::BF16X2}};
  auto it = types.find(name);
  if (it == types.end())
    return std::nullopt;
  return it->second;
}

// The size in memory, in bytes. A packed pair such as F16X2 counts both halves, 2 + 2 = 4, and a
// predicate takes a whole byte.
uint32_t type_bytes(ValueType type) {
  switch (type) {
  case ValueType::None:
    return 0;
  case ValueType::Pred:
    return 1;
  case ValueType::B8:
  case ValueType::U8:
  case ValueType::S8:
    return 1;
  case ValueType::B16:
  case ValueType::U16:
  case ValueType::S16:
  case ValueType::F16:
  case ValueType::BF16:
    return 2;
  case ValueType::B32:
  case ValueType::U32:
  case ValueType::S32:
  case ValueType::F32:
  case ValueType::F16X2:
  case ValueType::BF16X2:
    return 4;
  case ValueType::B64:
  case ValueType::U64:
  case ValueType::S64:
  case ValueType::F64:
    return 8;
  }
  // Reached only by a value that is no enumerator. The switch has no default, so compilers can
  // warn when a new type is left out.
  return 0;
}

// True for signed integers only; floating-point types answer false although they hold negative
// values.
bool is_signed(ValueType type) {
  return type == ValueType::S8 || type == ValueType::S16 || type == ValueType::S32 ||
         type == ValueType::S64;
}
bool is_float(ValueType type) {
  return type == ValueType::F16 || type == ValueType::F32 || type == ValueType::F64 ||
         type == ValueType::BF16 || type == ValueType::F16X2 || type == ValueType::BF16X2;
}

uint64_t vector_elements(const std::string &vector) {
  if (vector.empty())
    return 1;
  if (vector == "v2")
    return 2;
  if (vector == "v4")
    return 4;
  if (vector == "v8")
    return 8;
  return 0;
}

std::optional<uint64_t> array_bytes(uint64_t element_bytes, const std::vector<int64_t> &dims,
                                    uint64_t limit) {
  uint64_t bytes = element_bytes;
  for (int64_t dim : dims) {
    // An unsized dimension is negative and leaves the product as it is.
    if (dim < 0)
      continue;
    // Dividing the limit avoids an overflow in the product. With 4-byte elements, dims {1000,
    // 1000} and a limit of 524288, the first step passes (4 <= 524) and gives 4000; the second
    // fails (4000 > 524). Zero is tested first as it cannot divide; it makes the product 0.
    if (dim != 0 && bytes > limit / static_cast<uint64_t>(dim))
      return std::nullopt;
    bytes *= static_cast<uint64_t>(dim);
  }
  // Catches a single element larger than the limit when no dimension has been multiplied in.
  if (bytes > limit)
    return std::nullopt;
  return bytes;
}

uint64_t round_up(uint64_t value, uint64_t multiple) {
  // Works for any multiple, not just powers of two: 13 to a multiple of 8 is 20 / 8 * 8 = 16, and
  // 16 stays 16. A multiple of 0 leaves the value alone. The sum before the division must fit in
  // 64 bits.
  return multiple == 0 ? value : (value + multiple - 1) / multiple * multiple;
}

std::optional<Timer> timer_of(std::string_view name) { return enumerator_of<Timer>(name); }

bool is_other_special(std::string_view name) {
  static const std::set<std::string_view> names = {"%clock",
                                                   "%clock64",
                                                   "%clock_hi",
                                                   "%globaltimer",
                                                   "%globaltimer_lo",
                                                   "%globaltimer_hi",
                                                   "%smid",
                                                   "%nsmid",
                                                   "%nwarpid",
                                                   "%gridid",
                                                   "%envreg",
                                                   "%pm0",
                                                   "%pm1",
                                                   "%pm2",
                                                   "%pm3",
                                                   "%dynamic_smem_size",
                                                   "%total_smem_size",
                                                   "%aggr_smem_size",
                                                   "%is_explicit_cluster",
                                                   "%clusterid",
                                                   "%nclusterid",
                                                   "%cluster_ctaid",
                                                   "%cluster_nctaid",
                                                   "%cluster_ctarank",
                                                   "%cluster_nctarank",
                                                   "%reserved_smem_offset_begin",
                                                   "%reserved_smem_offset_end",
                                                   "%reserved_smem_offset_cap",
                                                   "%reserved_smem_offset_0",
                                                   "%reserved_smem_offset_1",
                                                   "%current_graph_exec"};
  // These are numbered families, so the prefix decides: %envreg31 and %pm7 match without being
  // listed.
  if (name.starts_with("%envreg") || name.starts_with("%pm"))
    return true;
  return names.count(name) != 0;
}

} // namespace exec
