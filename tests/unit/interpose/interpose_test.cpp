// Tests of interposing on loaded code: the padding after functions, jumps written over entries
// (absolute, relative through a slot, refused), and the symbol tables they are found by.
#include <gtest/gtest.h>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "interpose/jumps.h"
#include "interpose/symbol_table.h"

extern "C" __attribute__((noinline, noipa)) int interpose_test_original(int value) {
  return value + 1;
}
extern "C" __attribute__((noinline, noipa)) int interpose_test_replacement(int value) {
  return value * 10;
}

namespace interpose {
namespace {

struct PaddingCase {
  const char *what;
  std::vector<uint8_t> code;
  size_t expected;
};

TEST(PaddingLength, CountsTheNoOperationsAssemblersPadWith) {
  const std::vector<PaddingCase> cases = {
      {"one-byte nops", {0x90, 0x90, 0x90}, 3},
      {"int3", {0xcc, 0xcc}, 2},
      {"xchg ax,ax", {0x66, 0x90}, 2},
      {"nopl (%rax)", {0x0f, 0x1f, 0x00}, 3},
      {"nopl 0(%rax)", {0x0f, 0x1f, 0x40, 0x00}, 4},
      {"nopl 0(%rax,%rax)", {0x0f, 0x1f, 0x44, 0x00, 0x00}, 5},
      {"nopw 0(%rax,%rax)", {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00}, 6},
      {"nopl 0L(%rax)", {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00}, 7},
      {"nopl 0L(%rax,%rax)", {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, 8},
      {"cs nopw 0L(%rax,%rax)", {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}, 10},
      {"data16 cs nopw", {0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}, 11},
      {"register form", {0x0f, 0x1f, 0xc0}, 3},
      {"several forms in a row", {0x90, 0x0f, 0x1f, 0x00, 0x66, 0x90, 0xcc}, 7},
      {"code after padding", {0x90, 0x55, 0x90}, 1},
      {"0f 1f /1 is no nop", {0x0f, 0x1f, 0x48, 0x00}, 0},
      {"truncated nop", {0x0f, 0x1f, 0x84, 0x00}, 0},
      {"prefixes alone", {0x66, 0x66}, 0},
      {"nothing", {}, 0},
  };
  for (const PaddingCase &row : cases)
    EXPECT_EQ(padding_length(row.code.data(), row.code.size()), row.expected) << row.what;
}

// Code that returns 1 (mov $1, %eax; ret), padded to `room` bytes with one-byte nops, written
// to a page of its own that is then made executable; unmapped at the end of a scope.
struct CodePage {
  uint8_t *page = nullptr;
  size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  explicit CodePage(size_t room) {
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapped, MAP_FAILED);
    page = static_cast<uint8_t *>(mapped);
    static constexpr uint8_t kReturnOne[] = {0xb8, 0x01, 0x00, 0x00, 0x00, 0xc3};
    std::memset(page, 0xcc, size);
    std::memcpy(page, kReturnOne, sizeof kReturnOne);
    for (size_t i = sizeof kReturnOne; i < room; ++i)
      page[i] = 0x90;
    EXPECT_EQ(mprotect(page, size, PROT_READ | PROT_EXEC), 0);
  }
  ~CodePage() { munmap(page, size); }
  std::vector<LoadSegment> segments() const {
    return {{reinterpret_cast<uintptr_t>(page), size, PROT_READ | PROT_EXEC}};
  }
  int call() const { return reinterpret_cast<int (*)()>(page)(); }
  uintptr_t entry() const { return reinterpret_cast<uintptr_t>(page); }
};

int return_seven() { return 7; }
int return_eight() { return 8; }

TEST(Redirect, WritesAnAbsoluteJumpWhereThereIsRoomAndARelativeOneElse) {
  for (size_t room : {size_t{6}, size_t{13}, kAbsoluteJumpSize, size_t{32}}) {
    CodePage code(room);
    ASSERT_EQ(code.call(), 1);
    std::string error;
    ASSERT_TRUE(redirect({{"f", code.entry(), room, reinterpret_cast<uintptr_t>(&return_seven)}},
                         code.segments(), 0, error))
        << "room " << room << ": " << error;
    EXPECT_EQ(code.call(), 7) << "room " << room;
    EXPECT_EQ(code.page[0], room >= kAbsoluteJumpSize ? 0xff : 0xe9) << "room " << room;
  }
}

TEST(Redirect, SeveralEntriesOfOneObject) {
  CodePage first(6), second(kAbsoluteJumpSize);
  std::vector<LoadSegment> segments = first.segments();
  segments.push_back(second.segments()[0]);
  std::string error;
  ASSERT_TRUE(redirect({{"f", first.entry(), 6, reinterpret_cast<uintptr_t>(&return_seven)},
                        {"g", second.entry(), 14, reinterpret_cast<uintptr_t>(&return_eight)}},
                       segments, 0, error))
      << error;
  EXPECT_EQ(first.call(), 7);
  EXPECT_EQ(second.call(), 8);
}

TEST(Redirect, RefusesBeforeChangingAnyEntry) {
  struct Case {
    const char *what;
    size_t room;
    bool inside;
    const char *message;
  };
  for (const Case &row : {Case{"too short", 4, true, "g has 4 bytes, too few for a jump"},
                          Case{"outside the segments", 14, false, "outside the loaded code"}}) {
    CodePage first(kAbsoluteJumpSize), second(row.room);
    std::vector<LoadSegment> segments = first.segments();
    if (row.inside)
      segments.push_back(second.segments()[0]);
    std::string error;
    EXPECT_FALSE(
        redirect({{"f", first.entry(), 14, reinterpret_cast<uintptr_t>(&return_seven)},
                  {"g", second.entry(), row.room, reinterpret_cast<uintptr_t>(&return_eight)}},
                 segments, 0, error))
        << row.what;
    EXPECT_NE(error.find(row.message), std::string::npos) << row.what << ": " << error;
    EXPECT_EQ(first.call(), 1) << row.what;
    EXPECT_EQ(second.call(), 1) << row.what;
  }
}

TEST(Redirect, RefusesCodeThatIsNotExecutable) {
  CodePage code(kAbsoluteJumpSize);
  std::vector<LoadSegment> segments = code.segments();
  segments[0].protection = PROT_READ;
  std::string error;
  EXPECT_FALSE(redirect({{"f", code.entry(), 14, reinterpret_cast<uintptr_t>(&return_seven)}},
                        segments, 0, error));
  EXPECT_EQ(code.call(), 1);
}

bool is_test_function(std::string_view name) { return name.starts_with("interpose_test_"); }

uintptr_t program_load_address() {
  uintptr_t address = 0;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        *static_cast<uintptr_t *>(data) = info->dlpi_addr;
        return 1; // the first object is the program
      },
      &address);
  return address;
}

TEST(SymbolTable, FindsThisProgramsFunctionsAndRedirectsOne) {
  const ElfSymbols symbols =
      read_function_symbols("/proc/self/exe", SymbolTable::Full, is_test_function);
  ASSERT_TRUE(symbols.is_elf);
  EXPECT_TRUE(symbols.has_symtab);
  const FunctionSymbol *original = nullptr;
  for (const FunctionSymbol &function : symbols.functions)
    if (function.name == "interpose_test_original")
      original = &function;
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(symbols.functions.size(), 2u);
  EXPECT_GT(original->size, 0u);
  EXPECT_GE(original->extent, original->size);
  const uintptr_t load_address = program_load_address();
  const uintptr_t entry = load_address + original->address;
  ASSERT_EQ(entry, reinterpret_cast<uintptr_t>(&interpose_test_original));

  const auto *code = reinterpret_cast<const uint8_t *>(entry);
  const size_t room =
      original->size + padding_length(code + original->size, original->extent - original->size);
  int (*volatile call)(int) = interpose_test_original;
  ASSERT_EQ(call(4), 5);
  std::string error;
  ASSERT_TRUE(redirect(
      {{original->name, entry, room, reinterpret_cast<uintptr_t>(&interpose_test_replacement)}},
      symbols.segments, load_address, error))
      << error;
  EXPECT_EQ(call(4), 40);
}

TEST(SymbolTable, ExportedTableHoldsOnlyWhatOtherObjectsMayBindTo) {
  // The program is not linked with -rdynamic: its functions are in .symtab only.
  const ElfSymbols symbols =
      read_function_symbols("/proc/self/exe", SymbolTable::Exported, is_test_function);
  EXPECT_TRUE(symbols.is_elf);
  EXPECT_TRUE(symbols.functions.empty());
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SymbolTable, DamagedOrForeignFilesGiveNothing) {
  const std::string program = file_bytes("/proc/self/exe");
  ASSERT_GT(program.size(), 4096u);
  std::string bad_section_offset = program;
  const uint64_t far = uint64_t{1} << 62;
  std::memcpy(bad_section_offset.data() + offsetof(Elf64_Ehdr, e_shoff), &far, sizeof far);
  struct Case {
    const char *what;
    std::string bytes;
  };
  for (const Case &row : {Case{"text", "not an ELF file at all\n"}, Case{"empty", ""},
                          Case{"header only", program.substr(0, sizeof(Elf64_Ehdr))},
                          Case{"truncated", program.substr(0, 4096)},
                          Case{"section headers past the end", bad_section_offset}}) {
    const std::string path = ::testing::TempDir() + "interpose_damaged";
    std::ofstream(path, std::ios::binary) << row.bytes;
    const ElfSymbols symbols = read_function_symbols(path, SymbolTable::Full, is_test_function);
    EXPECT_FALSE(symbols.is_elf) << row.what;
    EXPECT_TRUE(symbols.functions.empty()) << row.what;
    unlink(path.c_str());
  }
  EXPECT_FALSE(read_function_symbols("/no/such/file", SymbolTable::Full, is_test_function).is_elf);
}

TEST(SymbolTable, TellsTheMachine) {
  EXPECT_EQ(read_function_symbols("/proc/self/exe", SymbolTable::Full, is_test_function).machine,
            EM_X86_64);
  std::string program = file_bytes("/proc/self/exe");
  const uint16_t aarch64 = EM_AARCH64;
  std::memcpy(program.data() + offsetof(Elf64_Ehdr, e_machine), &aarch64, sizeof aarch64);
  const std::string path = ::testing::TempDir() + "interpose_other_machine";
  std::ofstream(path, std::ios::binary) << program;
  EXPECT_EQ(read_function_symbols(path, SymbolTable::Full, is_test_function).machine, EM_AARCH64);
  unlink(path.c_str());
}

} // namespace
} // namespace interpose
