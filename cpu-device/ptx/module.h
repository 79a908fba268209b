// The intermediate form of a PTX module: what the parser produces, the printer prints and the
// decoder turns into an executable kernel. Names are still strings here; nothing is resolved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ptx/opcode.h"

namespace ptx {

// Where a source construct came from, for error messages.
struct SourceLocation {
  int line = 0;
  int column = 0;
  bool operator==(const SourceLocation &) const = default;
};

// A member most values leave empty, kept on the heap so that it costs a pointer: copies are
// deep, equality compares the values, and an empty box reads as a default value.
template <typename T> class Boxed {
public:
  Boxed() = default;
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed &other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed &&) noexcept = default;
  Boxed &operator=(const Boxed &other) {
    if (this != &other)
      value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed &operator=(Boxed &&) noexcept = default;
  Boxed &operator=(T value) {
    value_ = std::make_unique<T>(std::move(value));
    return *this;
  }

  const T &operator*() const { return value_ ? *value_ : empty_value(); }
  const T *operator->() const { return &**this; }
  operator const T &() const { return **this; }
  T &operator*() {
    if (!value_)
      value_ = std::make_unique<T>();
    return *value_;
  }
  T *operator->() { return &**this; }
  bool operator==(const Boxed &other) const { return **this == *other; }

private:
  static const T &empty_value() {
    static const T value{};
    return value;
  }
  std::unique_ptr<T> value_;
};

// One instruction operand, or one element of a variable's initializer.
//
// `call` keeps its parenthesised lists as Vector operands: `call (r), f, (a, b), proto;` has the
// operands {Vector(r), Symbol f, Vector(a, b), Symbol proto}; without a return list the first
// operand is the callee, and an empty argument list `()` is a Vector with no elements.
// Names that start with `%`, and plain names declared by an enclosing `.reg`, are Registers;
// every other name is a Symbol.
struct Operand {
  enum class Kind {
    Register,         // %r1, %tid.x (component kept apart), also a plain identifier used as a value
    IntegerImmediate, // 10, -1, 0x1F, 077, 0b101, (1<<4)-1 (folded value held in `integer`)
    FloatImmediate,   // 0f3F800000, 0d3FF0000000000000, 1.5, 1.5*2.0 (bits in `integer`, see
                      // `is_double`; a folded expression is always double)
    Symbol,           // a label, function, variable or parameter name used as a value
    Address, // [base], [base+off], [base-off], [imm]; base is a register or symbol or empty
    Vector,  // {a, b, c, d}; elements in `elements`
    Sink,    // _
  };
  Kind kind = Kind::Register;
  char component = 0;            // Register: 'x','y','z','w' for %tid.x and the like, 0 for none
  bool negated = false;          // !%p as a predicate source
  bool is_double = false;        // FloatImmediate: 64-bit (0d or decimal) rather than 32-bit (0f)
  bool generic_address = false;  // Symbol in an initializer written generic(sym)
  std::string name;              // Register / Symbol / Address base ("" for an absolute address)
  Boxed<std::string> pair;       // %p|%q destination: the second predicate name, else empty
  int64_t integer = 0;           // IntegerImmediate value (two's complement bits), Address offset,
                                 // FloatImmediate bits, or the offset of `sym+8` in an initializer
  std::vector<Operand> elements; // Vector elements; `[tex, {a, b}]`: the operands after the base
  bool operator==(const Operand &) const = default;
};

// `@%p` or `@!%p` in front of an instruction.
struct Guard {
  std::string predicate;
  bool negated = false;
  bool operator==(const Guard &) const = default;
};

// The program's source line an instruction was compiled from, by the `.loc` before it (present
// with -lineinfo and -G): file and line 0 when unknown; line 0 alone marks code the compiler
// added. Inlined code keeps its own line and where it was inlined.
struct SourceLine {
  uint32_t file = 0, line = 0;
  uint32_t inlined_file = 0, inlined_line = 0; // `inlined_at`; 0 when not inlined
  bool operator==(const SourceLine &) const = default;
};

struct Instruction {
  std::optional<Guard> guard;
  Opcode opcode = Opcode::Invalid;
  // The dotted suffixes after the mnemonic, without their dots and in source order:
  // "ld.global.v2.u32" gives {"global", "v2", "u32"}; "cp.async.ca.shared::cta" keeps
  // "shared::cta" as one modifier.
  std::vector<std::string> modifiers;
  std::vector<Operand> operands;
  SourceLocation location;
  SourceLine source;
  bool operator==(const Instruction &) const = default;
};

// A `.reg`, `.local`, `.shared`, `.global`, `.const` or `.param` declaration.
struct Variable {
  std::string space;      // "reg", "local", "shared", "global", "const", "param", "tex", ...
  std::string type;       // "u32", "b64", "pred", "f32", ... (without the dot)
  std::string vector;     // "", "v2", "v4", "v8"
  std::string linkage;    // "", "visible", "extern", "weak", "common"
  uint32_t alignment = 0; // from .align N, 0 when not given
  std::string name;       // for `%r<8>` the prefix "%r"
  int32_t parameterized_count = -1;    // %r<8> gives 8 (names %r0 .. %r7); -1 for one plain name
  std::vector<int64_t> array_dims;     // [4][8] gives {4, 8}; an unsized [] gives -1
  std::vector<Operand> initializer;    // = {1, 2, 3} or = 5, flattened; empty when none
  bool ptr_attribute = false;          // .ptr (on kernel parameters)
  std::string ptr_space;               // .ptr.global and the like: "global"
  uint32_t ptr_alignment = 0;          // .ptr.align N
  std::vector<std::string> attributes; // .attribute(.managed) gives {"managed"}
  SourceLocation location;
  bool operator==(const Variable &) const = default;
};

struct Label {
  std::string name;
  SourceLocation location;
  bool operator==(const Label &) const = default;
};

// A statement inside a function body. Nested `{ }` blocks are kept as blocks so that
// register scopes survive; `.loc` lines become each instruction's SourceLine, and `.file`,
// `.section` and other debug data never reach here.
struct Statement {
  enum class Kind {
    Instruction,
    Label,
    Variable,
    Block,
    Pragma,
    BranchTargets,
    CallTargets,
    CallPrototype
  };
  Kind kind = Kind::Instruction;
  // Most statements are instructions; what the others carry is boxed, to keep the common one
  // small.
  Instruction instruction;  // Kind::Instruction
  Boxed<Label> label;       // Kind::Label, and the list's own label for *Targets and CallPrototype
  Boxed<Variable> variable; // Kind::Variable
  std::vector<Statement> block;               // Kind::Block
  Boxed<std::vector<std::string>> strings;    // Pragma strings; BranchTargets / CallTargets names
  Boxed<std::vector<Variable>> proto_returns; // CallPrototype
  Boxed<std::vector<Variable>> proto_params;  // CallPrototype
  bool operator==(const Statement &) const = default;
};

// An `.entry` kernel or a `.func` device function.
struct Function {
  bool is_entry = false;
  std::string linkage; // "", "visible", "extern", "weak"
  std::string name;
  std::vector<Variable> returns; // .func only: the ( .param ... ) before the name
  std::vector<Variable> params;
  bool has_body = false; // false for a prototype ending in ';'
  bool noreturn = false;
  // Performance-tuning directives; empty or 0 when absent.
  std::vector<uint32_t> maxntid, reqntid, reqnctapercluster;
  uint32_t minnctapersm = 0, maxnctapersm = 0, maxnreg = 0, maxclusterrank = 0;
  bool explicitcluster = false;
  std::vector<std::string> pragmas;
  std::vector<Statement> body;
  SourceLocation location;
  bool operator==(const Function &) const = default;
};

struct Module {
  uint32_t version_major = 0, version_minor = 0; // .version 9.0
  std::vector<std::string> targets;              // .target sm_75, texmode_independent, ...
  uint32_t address_size = 64;                    // .address_size, 64 unless stated
  std::vector<Variable> globals;                 // module-scope variables, in order
  std::vector<Function> functions;               // entries and functions, in order
  // `.alias fAlias, fAliasee;`
  std::vector<std::pair<std::string, std::string>> aliases;
  std::vector<std::string> pragmas; // module-scope `.pragma "...";` strings
  // `.file 1 "/src/app.cu"`: the source files that SourceLine::file numbers.
  std::vector<std::pair<uint32_t, std::string>> files;
  bool operator==(const Module &) const = default;

  const Function *find_function(const std::string &name) const {
    for (const Function &f : functions)
      if (f.name == name && f.has_body)
        return &f;
    return nullptr;
  }
};

} // namespace ptx
