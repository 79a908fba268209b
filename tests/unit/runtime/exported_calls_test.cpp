// Loads the built CPU device and checks its exported calls against the toolkit's runtime: the
// list names exactly the toolkit's functions, every one resolves under the version node, every
// one not implemented refuses as documented, and the README names the implemented ones.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kVersionNode = "libcudart.so.13";
constexpr int kNotSupported = 801; // cudaErrorNotSupported

struct Row {
  std::string name, result;
};
const std::vector<Row> &listed_calls() {
  static const std::vector<Row> rows = {
#define RUNTIME_EXPORT(name, result) {#name, #result},
#include "runtime/exported_calls.def"
#undef RUNTIME_EXPORT
  };
  return rows;
}

std::string run(const std::string &command) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return output;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, got);
  pclose(pipe);
  return output;
}

// Defined functions of a library's dynamic symbol table: name -> binding ("GLOBAL", "WEAK")
// and version ("name@@node").
struct Symbol {
  std::string binding, versioned_name;
};
std::map<std::string, Symbol> defined_functions(const std::string &library) {
  std::map<std::string, Symbol> symbols;
  std::istringstream lines(run("readelf --dyn-syms -W '" + library + "'"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, value, size, type, binding, visibility, section, name;
    if (!(fields >> number >> value >> size >> type >> binding >> visibility >> section >> name))
      continue;
    if (type != "FUNC" || section == "UND")
      continue;
    symbols[name.substr(0, name.find('@'))] = {binding, name};
  }
  return symbols;
}

std::set<std::string> implemented_calls() {
  std::set<std::string> names;
  for (const auto &[name, symbol] : defined_functions(CPU_DEVICE_LIBRARY))
    if (symbol.binding == "GLOBAL")
      names.insert(name);
  return names;
}

class ExportedCalls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    library_ = dlopen(CPU_DEVICE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  template <typename F> static F call(const char *name) {
    return reinterpret_cast<F>(dlvsym(library_, name, kVersionNode));
  }
  static void *library_;
};
void *ExportedCalls::library_ = nullptr;

TEST_F(ExportedCalls, ListNamesExactlyTheToolkitsFunctions) {
  std::map<std::string, Symbol> toolkit = defined_functions(TOOLKIT_RUNTIME_LIBRARY);
  ASSERT_FALSE(toolkit.empty()) << "no functions read from " << TOOLKIT_RUNTIME_LIBRARY;
  std::set<std::string> listed;
  for (const Row &row : listed_calls())
    listed.insert(row.name);
  for (const auto &[name, symbol] : toolkit)
    EXPECT_TRUE(listed.count(name)) << name << " is exported by the toolkit's runtime but not "
                                    << "listed: run tools/list-runtime-calls.sh";
  for (const std::string &name : listed)
    EXPECT_TRUE(toolkit.count(name)) << name << " is listed but the toolkit's runtime does not "
                                     << "export it: run tools/list-runtime-calls.sh";
}

TEST_F(ExportedCalls, EveryCallResolvesUnderTheVersionNode) {
  std::map<std::string, Symbol> ours = defined_functions(CPU_DEVICE_LIBRARY);
  for (const Row &row : listed_calls()) {
    EXPECT_NE(dlvsym(library_, row.name.c_str(), kVersionNode), nullptr) << row.name;
    EXPECT_EQ(ours[row.name].versioned_name, row.name + "@@" + kVersionNode) << row.name;
  }
}

// Each stub is called twice with no arguments (a stub reads none): both calls fail with
// cudaErrorNotSupported and set the last error, and standard error names the call once.
TEST_F(ExportedCalls, UnimplementedCallsRefuseSetTheLastErrorAndSaySoOnce) {
  using StatusCall = int (*)();
  auto get_last_error = call<StatusCall>("cudaGetLastError");
  ASSERT_NE(get_last_error, nullptr);
  const std::set<std::string> implemented = implemented_calls();
  std::vector<std::string> stubs;
  for (const Row &row : listed_calls())
    if (row.result != "own" && !implemented.count(row.name))
      stubs.push_back(row.name);
  ASSERT_FALSE(stubs.empty());

  // Standard error goes to a file while the stubs run.
  FILE *captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  fflush(stderr);
  const int saved_stderr = dup(STDERR_FILENO);
  dup2(fileno(captured), STDERR_FILENO);
  std::vector<std::string> failures;
  for (const std::string &name : stubs) {
    auto stub = call<StatusCall>(name.c_str());
    for (int round = 0; round < 2 && stub; ++round) {
      if (int status = stub(); status != kNotSupported)
        failures.push_back(name + " returned " + std::to_string(status));
      if (int last = get_last_error(); last != kNotSupported)
        failures.push_back(name + " left last error " + std::to_string(last));
    }
  }
  fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  EXPECT_EQ(get_last_error(), 0) << "taking the last error resets it";
  for (const std::string &failure : failures)
    ADD_FAILURE() << failure;

  std::string text;
  std::rewind(captured);
  for (int c; (c = std::fgetc(captured)) != EOF;)
    text += static_cast<char>(c);
  std::fclose(captured);
  std::map<std::string, int> said;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    ++said[line];
  for (const std::string &name : stubs)
    EXPECT_EQ(said["cpu-device: " + name + " is not supported"], 1) << name;
  EXPECT_EQ(said.size(), stubs.size()) << "standard error said more:\n" << text;
}

// The attributes of optional parts read 1 exactly when the library implements their calls.
TEST_F(ExportedCalls, OptionalPartsAreReportedWhenTheirCallsAreImplemented) {
  using GetAttribute = int (*)(int *, int, int);
  auto get_attribute = call<GetAttribute>("cudaDeviceGetAttribute");
  ASSERT_NE(get_attribute, nullptr);
  const std::set<std::string> implemented = implemented_calls();
  struct Row {
    const char *attribute_name;
    int attribute;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"cudaDevAttrCanMapHostMemory", 19, {"cudaHostAlloc", "cudaHostGetDevicePointer"}},
      {"cudaDevAttrManagedMemory", 83, {"cudaMallocManaged"}},
      {"cudaDevAttrCooperativeLaunch", 95, {"cudaLaunchCooperativeKernel"}},
      {"cudaDevAttrHostRegisterSupported", 99, {"cudaHostRegister"}},
      {"cudaDevAttrMemoryPoolsSupported", 115, {"cudaMallocAsync"}},
  };
  for (const Row &row : rows) {
    bool present = true;
    for (const std::string &name : row.calls)
      present = present && implemented.count(name);
    int value = -1;
    EXPECT_EQ(get_attribute(&value, row.attribute, 0), 0) << row.attribute_name;
    EXPECT_EQ(value, present ? 1 : 0) << row.attribute_name;
  }
}

// The README's list of implemented calls, between its two marker lines, is exactly the set of
// calls the library defines itself.
TEST_F(ExportedCalls, ReadmeListsTheImplementedCalls) {
  std::ifstream readme(README_FILE);
  ASSERT_TRUE(readme) << README_FILE;
  std::set<std::string> documented;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.find("<!-- implemented calls: begin -->") != std::string::npos)
      inside = true;
    else if (line.find("<!-- implemented calls: end -->") != std::string::npos)
      inside = false;
    else if (inside)
      for (size_t start, end, from = 0; (start = line.find('`', from)) != std::string::npos &&
                                        (end = line.find('`', start + 1)) != std::string::npos;
           from = end + 1)
        documented.insert(line.substr(start + 1, end - start - 1));
  }
  const std::set<std::string> implemented = implemented_calls();
  for (const std::string &name : implemented)
    EXPECT_TRUE(documented.count(name)) << name << " is implemented: list it in the README";
  for (const std::string &name : documented)
    EXPECT_TRUE(implemented.count(name)) << name << " is listed in the README as implemented "
                                         << "but the library only has its stub";
}

} // namespace
