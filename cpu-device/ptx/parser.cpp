// Recursive-descent parser from PTX tokens to the module form of module.h.
#include "ptx/parser.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ptx/constant_expression.h"
#include "ptx/lexer.h"

namespace ptx {
namespace {

// Deepest nesting of `{ }` blocks in a body and of braces in an initializer; deeper input is
// rejected rather than risking the stack.
constexpr int kMaxBlockDepth = 256;
constexpr int kMaxInitializerDepth = 64;

struct ParseFailure {
  ParseError error;
};

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool is_type_name(std::string_view word) {
  return is_one_of(word, {"s8",   "s16",    "s32",    "s64",  "u8",     "u16",        "u32",
                          "u64",  "f16",    "f16x2",  "f32",  "f64",    "b8",         "b16",
                          "b32",  "b64",    "b128",   "pred", "bf16",   "bf16x2",     "e4m3",
                          "e5m2", "e4m3x2", "e5m2x2", "tf32", "texref", "samplerref", "surfref"});
}

bool is_module_space(std::string_view directive) {
  return is_one_of(directive, {".global", ".const", ".shared", ".local", ".tex"});
}

bool is_body_space(std::string_view directive) {
  return is_one_of(directive, {".reg", ".local", ".shared", ".param"});
}

// Where a declaration appears decides what it may contain.
enum class DeclContext {
  Module,    // module-scope variable: linkage, initializers, comma lists
  Body,      // inside a function body: comma lists, %r<N>
  Parameter, // one entry of a parameter list
  Prototype, // one entry of a .callprototype list: the name may be `_`
};

// The `.reg` names one block declares, kept in hash tables so that telling a register from a
// symbol costs the same however many registers a body declares.
struct RegisterScope {
  std::unordered_set<std::string> plain;                  // .reg .b32 x;
  std::unordered_map<std::string, int32_t> parameterized; // .reg .b32 %r<8>: "%r" -> 8

  void declare(const std::string &name, int32_t parameterized_count) {
    if (parameterized_count < 0) {
      plain.insert(name);
    } else {
      int32_t &count = parameterized[name];
      count = std::max(count, parameterized_count);
    }
  }

  // `name` is a plain name declared here, or prefix + decimal index below a declared count.
  bool declares(std::string_view name) const {
    std::string key(name);
    if (plain.count(key))
      return true;
    if (parameterized.empty())
      return false;
    size_t digits_start = name.size();
    while (digits_start > 0 && name[digits_start - 1] >= '0' && name[digits_start - 1] <= '9')
      --digits_start;
    // The prefix may itself end in digits (q1<4> declares q10 .. q13): try every split.
    for (size_t split = std::max(digits_start, size_t{1}); split < name.size(); ++split) {
      std::string_view index = name.substr(split);
      if (index.size() > 10 || (index.size() > 1 && index[0] == '0'))
        continue;
      auto found = parameterized.find(key.substr(0, split));
      if (found != parameterized.end() && std::stoll(std::string(index)) < found->second)
        return true;
    }
    return false;
  }
};

class Parser {
public:
  explicit Parser(TokenStream &tokens) : tokens_(tokens) {}

  Module parse() {
    Module module;
    while (peek().kind != Token::Kind::End)
      parse_module_directive(module);
    return module;
  }

private:
  // --- Token access -------------------------------------------------------------------------

  // Tokens are small and copied out, so that one held stays valid after the stream moves on.
  Token peek(size_t ahead = 0) { return tokens_.peek(ahead); }
  Token take() { return tokens_.take(); }
  bool accept_punct(std::string_view text) {
    if (!peek().is_punct(text))
      return false;
    take();
    return true;
  }
  bool accept_directive(std::string_view text) {
    if (!peek().is_directive(text))
      return false;
    take();
    return true;
  }

  static std::string describe(const Token &token) {
    switch (token.kind) {
    case Token::Kind::End:
      return "end of input";
    case Token::Kind::String:
      return "a string";
    default:
      return "'" + std::string(token.text) + "'";
    }
  }

  [[noreturn]] static void fail(const Token &at, const std::string &message) {
    throw ParseFailure{make_error(at.location, message)};
  }
  [[noreturn]] static void fail_expected(const Token &at, const std::string &what) {
    fail(at, "expected " + what + ", found " + describe(at));
  }

  void expect_punct(std::string_view text, const std::string &context) {
    if (!accept_punct(text))
      fail_expected(peek(), "'" + std::string(text) + "' " + context);
  }
  Token expect_kind(Token::Kind kind, const std::string &what) {
    if (peek().kind != kind)
      fail_expected(peek(), what);
    return take();
  }
  std::string expect_identifier(const std::string &what) {
    return std::string(expect_kind(Token::Kind::Identifier, what).text);
  }
  uint32_t expect_u32(const std::string &what) {
    const Token &token = expect_kind(Token::Kind::Integer, what);
    if (token.integer > UINT32_MAX)
      fail(token, what + " does not fit in 32 bits");
    return static_cast<uint32_t>(token.integer);
  }

  // Drops the rest of the line a directive like `.loc 1 5 3` stands on.
  void skip_line() {
    int line = peek().location.line;
    while (peek().kind != Token::Kind::End && peek().location.line == line)
      take();
  }

  // The integer `ahead` tokens on, if it stands on `line` and fits in 32 bits.
  std::optional<uint32_t> u32_on_line(size_t ahead, int line) {
    const Token &token = peek(ahead);
    if (token.kind != Token::Kind::Integer || token.location.line != line ||
        token.integer > UINT32_MAX)
      return std::nullopt;
    return static_cast<uint32_t>(token.integer);
  }

  // `.file 1 "/src/app.cu"`, with an optional timestamp and size after it; a later
  // declaration of the same number replaces the earlier one. Debug lines of another form are
  // left out: they do not change what the code does.
  void parse_file(Module &module) {
    const int line = peek().location.line;
    const std::optional<uint32_t> number = u32_on_line(1, line);
    if (number && peek(2).kind == Token::Kind::String && peek(2).location.line == line) {
      std::string name = string_contents(peek(2));
      auto known = std::find_if(module.files.begin(), module.files.end(),
                                [&](const auto &file) { return file.first == *number; });
      if (known != module.files.end())
        known->second = std::move(name);
      else
        module.files.emplace_back(*number, std::move(name));
    }
    skip_line();
  }

  // `.loc FILE LINE COLUMN`, optionally followed by `, function_name LABEL, inlined_at FILE LINE
  // COLUMN`: the source line of the instructions after it.
  void parse_loc() {
    const int line = peek().location.line;
    const std::optional<uint32_t> file = u32_on_line(1, line), source_line = u32_on_line(2, line);
    if (file && source_line) {
      SourceLine source{*file, *source_line};
      for (size_t ahead = 3;
           peek(ahead).kind != Token::Kind::End && peek(ahead).location.line == line; ++ahead)
        if (peek(ahead).kind == Token::Kind::Identifier && peek(ahead).text == "inlined_at") {
          const std::optional<uint32_t> outer_file = u32_on_line(ahead + 1, line),
                                        outer_line = u32_on_line(ahead + 2, line);
          if (outer_file && outer_line) {
            source.inlined_file = *outer_file;
            source.inlined_line = *outer_line;
          }
          break;
        }
      current_source_ = source;
    }
    skip_line();
  }

  // --- Module scope -------------------------------------------------------------------------

  void parse_module_directive(Module &module) {
    const Token &token = peek();
    if (token.kind != Token::Kind::Directive)
      fail_expected(token, "a directive at module scope");
    std::string_view word = token.text;
    if (word == ".version") {
      parse_version(module);
    } else if (word == ".target") {
      take();
      module.targets.clear();
      do
        module.targets.push_back(expect_identifier("a target name"));
      while (accept_punct(","));
    } else if (word == ".address_size") {
      take();
      const Token &size = expect_kind(Token::Kind::Integer, "an address size");
      if (size.integer != 32 && size.integer != 64)
        fail(size, "address size must be 32 or 64");
      module.address_size = static_cast<uint32_t>(size.integer);
    } else if (word == ".file") {
      parse_file(module);
    } else if (word == ".loc") {
      parse_loc();
    } else if (word == ".section") {
      skip_section();
    } else if (word == ".pragma") {
      parse_pragma(module.pragmas);
    } else if (word == ".alias") {
      take();
      std::string alias = expect_identifier("an alias name");
      expect_punct(",", "after the alias name");
      std::string aliasee = expect_identifier("the aliased function's name");
      expect_punct(";", "after .alias");
      module.aliases.emplace_back(std::move(alias), std::move(aliasee));
    } else {
      std::string linkage;
      if (is_one_of(word, {".visible", ".extern", ".weak", ".common"})) {
        linkage = std::string(word.substr(1));
        take();
      }
      const Token &what = peek();
      if (what.is_directive(".entry") || what.is_directive(".func")) {
        module.functions.push_back(parse_function(linkage));
      } else if (what.kind == Token::Kind::Directive && is_module_space(what.text)) {
        take();
        parse_declaration(what, linkage, DeclContext::Module, module.globals);
        expect_punct(";", "after a variable declaration");
      } else if (!linkage.empty()) {
        fail_expected(what, ".entry, .func or a variable declaration after ." + linkage);
      } else {
        fail(what, "unknown module-scope directive " + describe(what));
      }
    }
  }

  void parse_version(Module &module) {
    take();
    // `9.0` reaches us as a decimal float token; its text holds the two numbers.
    const Token &token = peek();
    std::string_view text = token.text;
    size_t dot = text.find('.');
    auto all_digits = [](std::string_view s) {
      return !s.empty() && s.size() <= 5 &&
             std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (token.kind != Token::Kind::Float || dot == std::string_view::npos ||
        !all_digits(text.substr(0, dot)) || !all_digits(text.substr(dot + 1)))
      fail_expected(token, "a version like 9.0");
    module.version_major = static_cast<uint32_t>(std::stoul(std::string(text.substr(0, dot))));
    module.version_minor = static_cast<uint32_t>(std::stoul(std::string(text.substr(dot + 1))));
    take();
  }

  // `.section .debug_info { ... }`: debug data, skipped with everything between its braces.
  void skip_section() {
    const Token &start = take();
    while (peek().kind == Token::Kind::Directive || peek().kind == Token::Kind::Identifier)
      take();
    expect_punct("{", "to open the .section");
    int depth = 1;
    while (depth > 0) {
      const Token &token = take();
      if (token.kind == Token::Kind::End)
        fail(start, "unterminated .section");
      if (token.is_punct("{"))
        ++depth;
      if (token.is_punct("}"))
        --depth;
    }
  }

  void parse_pragma(std::vector<std::string> &out) {
    take();
    do
      out.push_back(string_contents(expect_kind(Token::Kind::String, "a pragma string")));
    while (accept_punct(","));
    expect_punct(";", "after .pragma");
  }

  // --- Declarations -------------------------------------------------------------------------

  // Everything after the state space directive `space`; appends one variable per name.
  void parse_declaration(const Token &space, const std::string &linkage, DeclContext context,
                         std::vector<Variable> &out) {
    Variable base;
    base.space = std::string(space.text.substr(1));
    base.linkage = linkage;
    base.location = space.location;
    parse_declaration_attributes(base);

    bool is_register = base.space == "reg";
    bool allows_list = context == DeclContext::Module || context == DeclContext::Body;
    do {
      Variable variable = base;
      const Token &name = peek();
      if (name.kind == Token::Kind::Identifier) {
        variable.name = std::string(name.text);
      } else if (context == DeclContext::Prototype && name.is_punct("_")) {
        variable.name = "_";
      } else {
        fail_expected(name, "a variable name");
      }
      variable.location = name.location;
      take();
      if (accept_punct("<")) {
        if (!is_register)
          fail(name, "only .reg declarations take a <count>");
        variable.parameterized_count =
            static_cast<int32_t>(std::min<uint32_t>(expect_u32("a register count"), INT32_MAX));
        if (variable.parameterized_count == INT32_MAX)
          fail(name, "register count is too large");
        expect_punct(">", "after the register count");
      }
      while (accept_punct("[")) {
        if (accept_punct("]")) {
          if (!variable.array_dims.empty())
            fail(name, "only the first array dimension may be unsized");
          variable.array_dims.push_back(-1);
          continue;
        }
        const Token &size = expect_kind(Token::Kind::Integer, "an array size");
        if (size.integer > static_cast<uint64_t>(INT64_MAX))
          fail(size, "array size is too large");
        variable.array_dims.push_back(static_cast<int64_t>(size.integer));
        expect_punct("]", "after the array size");
      }
      if (peek().is_punct("=")) {
        if (context != DeclContext::Module)
          fail(peek(), "only module-scope variables take an initializer");
        take();
        parse_initializer(variable.initializer, 0);
      }
      if (is_register && !scopes_.empty())
        scopes_.back().declare(variable.name, variable.parameterized_count);
      out.push_back(std::move(variable));
    } while (allows_list && accept_punct(","));
  }

  // .align N, .vN, the type, .ptr[.space][.align N] and .attribute(...), in any order.
  void parse_declaration_attributes(Variable &variable) {
    while (peek().kind == Token::Kind::Directive) {
      const Token &token = peek();
      std::string_view word = token.text.substr(1);
      if (word == "align") {
        take();
        variable.alignment = expect_alignment();
      } else if (word == "v2" || word == "v4" || word == "v8") {
        if (!variable.vector.empty())
          fail(token, "more than one vector size in a declaration");
        variable.vector = std::string(word);
        take();
      } else if (is_type_name(word)) {
        if (!variable.type.empty())
          fail(token, "more than one type in a declaration");
        variable.type = std::string(word);
        take();
      } else if (word == "ptr") {
        take();
        variable.ptr_attribute = true;
        if (peek().kind == Token::Kind::Directive &&
            is_one_of(peek().text, {".global", ".const", ".local", ".shared"}))
          variable.ptr_space = std::string(take().text.substr(1));
        if (accept_directive(".align"))
          variable.ptr_alignment = expect_alignment();
      } else if (word == "attribute") {
        take();
        expect_punct("(", "after .attribute");
        do {
          const Token &attribute =
              expect_kind(Token::Kind::Directive, "an attribute like .managed");
          if (peek().is_punct("("))
            fail(attribute, "attribute " + describe(attribute) + " is not supported");
          variable.attributes.push_back(std::string(attribute.text.substr(1)));
        } while (accept_punct(","));
        expect_punct(")", "after the attributes");
      } else {
        break;
      }
    }
    if (variable.type.empty())
      fail_expected(peek(), "a type in the declaration");
  }

  uint32_t expect_alignment() {
    const Token &token = peek();
    uint32_t alignment = expect_u32("an alignment");
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
      fail(token, "alignment must be a power of two");
    return alignment;
  }

  // `= 5`, `= {1, 2}`, `= {{1, 2}, {3, 4}}` (flattened), `= generic(sym)`, `= {sym+8}`.
  void parse_initializer(std::vector<Operand> &out, int depth) {
    if (!accept_punct("{")) {
      out.push_back(parse_initializer_element());
      return;
    }
    if (depth >= kMaxInitializerDepth)
      fail(peek(), "initializer braces nest too deeply");
    do
      parse_initializer(out, depth + 1);
    while (accept_punct(","));
    expect_punct("}", "to close the initializer");
  }

  Operand parse_initializer_element() {
    const Token &token = peek();
    if (starts_constant_expression(token))
      return parse_immediate();
    if (token.kind != Token::Kind::Identifier)
      fail_expected(token, "an initializer value");
    Operand symbol;
    symbol.kind = Operand::Kind::Symbol;
    take();
    if (token.text == "generic" && accept_punct("(")) {
      symbol.name = expect_identifier("a variable name in generic()");
      symbol.generic_address = true;
      expect_punct(")", "after generic(...");
    } else {
      symbol.name = std::string(token.text);
    }
    symbol.integer = static_cast<int64_t>(parse_offset_terms());
    return symbol;
  }

  // The offset after a base name: `+ expr` or `- expr` (`-4+2` is one expression, -2), or 0.
  uint64_t parse_offset_terms() {
    if (accept_punct("+") || peek().is_punct("-"))
      return parse_integer_constant("an integer offset");
    return 0;
  }

  // One constant expression, folded; its errors become parse errors.
  ConstantValue parse_constant(const std::string &what) {
    auto result = parse_constant_expression(tokens_, what);
    if (auto *error = std::get_if<ParseError>(&result))
      throw ParseFailure{*error};
    return std::get<ConstantValue>(result);
  }

  uint64_t parse_integer_constant(const std::string &what) {
    const Token &start = peek();
    ConstantValue value = parse_constant(what);
    if (!value.is_integer())
      fail(start, "expected " + what + ", found a floating-point value");
    return value.bits;
  }

  // --- Functions ----------------------------------------------------------------------------

  Function parse_function(const std::string &linkage) {
    const Token &keyword = take();
    Function function;
    current_source_ = {}; // until the body's first `.loc`
    function.is_entry = keyword.is_directive(".entry");
    function.linkage = linkage;
    function.location = keyword.location;
    if (linkage == "common")
      fail(keyword, ".common applies to variables, not functions");
    if (!function.is_entry && accept_punct("("))
      parse_parameter_list(function.returns, DeclContext::Parameter, false);
    function.name = expect_identifier("a function name");
    if (accept_punct("("))
      parse_parameter_list(function.params, DeclContext::Parameter, function.is_entry);
    parse_function_header_directives(function);

    if (accept_punct(";"))
      return function;
    if (!peek().is_punct("{"))
      fail_expected(peek(), "'{' or ';' after the header of " + function.name);
    take();
    function.has_body = true;
    scopes_.emplace_back();
    for (const auto *list : {&function.returns, &function.params})
      for (const Variable &parameter : *list)
        if (parameter.space == "reg")
          scopes_.back().declare(parameter.name, -1);
    parse_block(function.body, 1);
    scopes_.pop_back();
    return function;
  }

  // After '(' up to and including ')'.
  void parse_parameter_list(std::vector<Variable> &out, DeclContext context, bool param_only) {
    if (accept_punct(")"))
      return;
    do {
      const Token &space = peek();
      if (!space.is_directive(".param") && (param_only || !space.is_directive(".reg")))
        fail_expected(space, param_only ? "a .param declaration" : "a .param or .reg declaration");
      take();
      parse_declaration(space, "", context, out);
    } while (accept_punct(","));
    expect_punct(")", "to close the parameter list");
  }

  void parse_function_header_directives(Function &function) {
    while (peek().kind == Token::Kind::Directive) {
      const Token &token = peek();
      std::string_view word = token.text;
      if (is_one_of(word, {".maxntid", ".reqntid", ".reqnctapercluster"})) {
        take();
        std::vector<uint32_t> sizes;
        do
          sizes.push_back(expect_u32("a size"));
        while (sizes.size() < 3 && accept_punct(","));
        auto &target = word == ".maxntid"   ? function.maxntid
                       : word == ".reqntid" ? function.reqntid
                                            : function.reqnctapercluster;
        target = std::move(sizes);
      } else if (word == ".minnctapersm") {
        take();
        function.minnctapersm = expect_u32("a CTA count");
      } else if (word == ".maxnctapersm") {
        take();
        function.maxnctapersm = expect_u32("a CTA count");
      } else if (word == ".maxnreg") {
        take();
        function.maxnreg = expect_u32("a register count");
      } else if (word == ".maxclusterrank") {
        take();
        function.maxclusterrank = expect_u32("a cluster size");
      } else if (word == ".explicitcluster") {
        take();
        function.explicitcluster = true;
      } else if (word == ".noreturn") {
        if (function.is_entry)
          fail(token, ".noreturn applies to .func, not .entry");
        take();
        function.noreturn = true;
      } else if (word == ".pragma") {
        parse_pragma(function.pragmas);
      } else {
        fail(token, "unexpected " + describe(token) + " in the header of " + function.name);
      }
    }
  }

  // --- Bodies -------------------------------------------------------------------------------

  // After '{' up to and including the matching '}'.
  void parse_block(std::vector<Statement> &out, int depth) {
    while (!accept_punct("}")) {
      if (peek().kind == Token::Kind::End)
        fail(peek(), "missing '}' at end of input");
      parse_statement(out, depth);
    }
    out.shrink_to_fit();
  }

  void parse_statement(std::vector<Statement> &out, int depth) {
    const Token &token = peek();
    if (token.is_punct("{")) {
      if (depth >= kMaxBlockDepth)
        fail(token, "blocks nest too deeply");
      take();
      Statement block;
      block.kind = Statement::Kind::Block;
      scopes_.emplace_back();
      parse_block(block.block, depth + 1);
      scopes_.pop_back();
      out.push_back(std::move(block));
    } else if (token.kind == Token::Kind::Directive) {
      parse_body_directive(out);
    } else if (token.kind == Token::Kind::Identifier && peek(1).is_punct(":")) {
      Label label{std::string(token.text), token.location};
      take();
      take();
      const Token &next = peek();
      if (next.is_directive(".branchtargets") || next.is_directive(".calltargets") ||
          next.is_directive(".callprototype")) {
        out.push_back(parse_labelled_directive(std::move(label)));
      } else {
        Statement statement;
        statement.kind = Statement::Kind::Label;
        statement.label = std::move(label);
        out.push_back(std::move(statement));
      }
    } else if (token.kind == Token::Kind::Identifier || token.is_punct("@")) {
      Statement statement;
      statement.kind = Statement::Kind::Instruction;
      statement.instruction = parse_instruction();
      out.push_back(std::move(statement));
    } else {
      fail_expected(token, "a statement");
    }
  }

  void parse_body_directive(std::vector<Statement> &out) {
    const Token &token = peek();
    if (is_body_space(token.text)) {
      take();
      std::vector<Variable> variables;
      parse_declaration(token, "", DeclContext::Body, variables);
      expect_punct(";", "after a variable declaration");
      for (Variable &variable : variables) {
        Statement statement;
        statement.kind = Statement::Kind::Variable;
        statement.variable = std::move(variable);
        out.push_back(std::move(statement));
      }
    } else if (token.is_directive(".pragma")) {
      Statement statement;
      statement.kind = Statement::Kind::Pragma;
      parse_pragma(*statement.strings);
      out.push_back(std::move(statement));
    } else if (token.is_directive(".loc")) {
      parse_loc();
    } else if (token.is_directive(".file")) {
      skip_line(); // debug data places `.file` at module scope; one in a body has no meaning
    } else if (is_one_of(token.text, {".branchtargets", ".calltargets", ".callprototype"})) {
      fail(token, describe(token) + " needs a label in front of it");
    } else {
      fail(token, "unexpected " + describe(token) + " in a function body");
    }
  }

  Statement parse_labelled_directive(Label label) {
    const Token &keyword = take();
    Statement statement;
    statement.label = std::move(label);
    if (keyword.is_directive(".callprototype")) {
      statement.kind = Statement::Kind::CallPrototype;
      if (accept_punct("("))
        parse_parameter_list(*statement.proto_returns, DeclContext::Prototype, false);
      expect_punct("_", "in place of the function name in .callprototype");
      expect_punct("(", "to open the .callprototype parameters");
      parse_parameter_list(*statement.proto_params, DeclContext::Prototype, false);
    } else {
      statement.kind = keyword.is_directive(".branchtargets") ? Statement::Kind::BranchTargets
                                                              : Statement::Kind::CallTargets;
      do
        statement.strings->push_back(expect_identifier("a label or function name"));
      while (accept_punct(","));
    }
    expect_punct(";", "after " + describe(keyword));
    return statement;
  }

  // --- Instructions -------------------------------------------------------------------------

  Instruction parse_instruction() {
    Instruction instruction;
    instruction.location = peek().location;
    instruction.source = current_source_;
    if (accept_punct("@")) {
      Guard guard;
      guard.negated = accept_punct("!");
      guard.predicate = expect_identifier("a predicate after '@'");
      instruction.guard = std::move(guard);
    }
    const Token &mnemonic = expect_kind(Token::Kind::Identifier, "an instruction");
    std::optional<Opcode> opcode = opcode_from_mnemonic(mnemonic.text);
    if (!opcode)
      fail(mnemonic, "unknown instruction '" + std::string(mnemonic.text) + "'");
    instruction.opcode = *opcode;
    while (peek().kind == Token::Kind::Directive)
      instruction.modifiers.push_back(std::string(take().text.substr(1)));

    if (accept_punct(";"))
      return instruction;
    bool is_call = instruction.opcode == Opcode::Call;
    do
      instruction.operands.push_back(
          parse_operand(is_call ? OperandPlace::Call : OperandPlace::Top));
    while (accept_punct(","));
    expect_punct(";", "after the operands of " + std::string(mnemonic.text));
    // A module holds many instructions: keep no spare room in their lists.
    instruction.modifiers.shrink_to_fit();
    instruction.operands.shrink_to_fit();
    return instruction;
  }

  // Where an operand stands decides which compound forms it may take; no form nests inside
  // itself, so operand parsing cannot recurse deeply.
  enum class OperandPlace {
    Top,          // an instruction operand
    Call,         // an operand of call: parenthesised lists too
    AddressExtra, // after the base in `[tex, {a, b}]`: vectors, but no address
    Inner,        // a vector or list element: simple operands only
  };

  Operand parse_operand(OperandPlace place) {
    const Token &token = peek();
    if (token.is_punct("_")) {
      take();
      Operand sink;
      sink.kind = Operand::Kind::Sink;
      return sink;
    }
    if (token.kind == Token::Kind::Identifier)
      return parse_name_operand();
    if (token.is_punct("!") && peek(1).kind == Token::Kind::Identifier) {
      take();
      Operand operand = parse_name_operand();
      operand.negated = true;
      return operand;
    }
    // In call, '(' opens a list; everywhere else it may open a constant expression.
    if (starts_constant_expression(token) && !(token.is_punct("(") && place == OperandPlace::Call))
      return parse_immediate();
    if (place != OperandPlace::Inner) {
      if (token.is_punct("{"))
        return parse_list("{", "}");
      if (token.is_punct("[") && place != OperandPlace::AddressExtra)
        return parse_address();
      if (token.is_punct("(") && place == OperandPlace::Call)
        return parse_list("(", ")");
    }
    fail_expected(token, "an operand");
  }

  // {a, b} or, in call, (a, b) and (): a Vector of simple operands.
  Operand parse_list(std::string_view open, std::string_view close) {
    take();
    Operand list;
    list.kind = Operand::Kind::Vector;
    if (open == "(" && accept_punct(")"))
      return list;
    do
      list.elements.push_back(parse_operand(OperandPlace::Inner));
    while (accept_punct(","));
    expect_punct(close, "to close the operand list");
    return list;
  }

  Operand parse_name_operand() {
    const Token &name = take();
    Operand operand;
    operand.name = std::string(name.text);
    operand.kind = is_register_name(operand.name) ? Operand::Kind::Register : Operand::Kind::Symbol;
    const Token &next = peek();
    // %tid.x, %ntid.y ...: the component; .r .g .b .a are the same components by other names.
    if (name.text[0] == '%' && next.kind == Token::Kind::Directive && next.text.size() == 2) {
      static constexpr std::string_view kComponents = "xyzwrgba";
      size_t index = kComponents.find(next.text[1]);
      if (index != std::string_view::npos) {
        operand.component = kComponents[index % 4];
        take();
      }
    }
    if (accept_punct("|"))
      operand.pair = expect_identifier("a second predicate after '|'");
    return operand;
  }

  // 10, -1, 0x1F, 0f3F800000, -1.5, (1 << 4) - 1, 1.5 * 2.0: a constant expression, folded
  // to one integer or floating-point immediate.
  Operand parse_immediate() {
    ConstantValue value = parse_constant("a number");
    Operand operand;
    operand.kind =
        value.is_integer() ? Operand::Kind::IntegerImmediate : Operand::Kind::FloatImmediate;
    operand.is_double = value.kind == ConstantValue::Kind::Double;
    operand.integer = static_cast<int64_t>(value.bits);
    return operand;
  }

  // [%rd1], [%rd1+8], [%rd1+-4], [%rd1+(1<<3)], [sym+4], [0x100], [tex, {%f1, %f2}].
  Operand parse_address() {
    take();
    Operand address;
    address.kind = Operand::Kind::Address;
    const Token &base = peek();
    if (base.kind == Token::Kind::Integer || base.is_punct("(")) {
      address.integer = static_cast<int64_t>(parse_integer_constant("an address"));
    } else if (base.kind == Token::Kind::Identifier) {
      address.name = std::string(base.text);
      take();
      address.integer = static_cast<int64_t>(parse_offset_terms());
    } else {
      fail_expected(base, "a register, variable or address inside '[ ]'");
    }
    while (accept_punct(","))
      address.elements.push_back(parse_operand(OperandPlace::AddressExtra));
    expect_punct("]", "to close the address");
    return address;
  }

  // Names starting with '%' are registers; so are plain names an enclosing .reg declared.
  bool is_register_name(std::string_view name) const {
    if (name.empty() || name[0] == '%')
      return true;
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope)
      if (scope->declares(name))
        return true;
    return false;
  }

  TokenStream &tokens_;
  SourceLine current_source_; // from the last `.loc`, for the instructions after it
  std::vector<RegisterScope> scopes_;
};

} // namespace

std::variant<Module, ParseError> parse_module(std::string_view text) {
  try {
    TokenStream tokens(text);
    return Parser(tokens).parse();
  } catch (const ParseFailure &failure) {
    return failure.error;
  } catch (const LexFailure &failure) {
    return failure.error;
  } catch (const std::bad_alloc &) {
    return ParseError{{}, "out of memory while parsing PTX"};
  } catch (const std::exception &exception) {
    return ParseError{{}, std::string("internal error while parsing PTX: ") + exception.what()};
  }
}

} // namespace ptx
