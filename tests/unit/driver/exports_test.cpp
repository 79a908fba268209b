// Loads the built libcuda.so.1 and checks its exports against the toolkit's libcuda.so stub:
// the generated list names exactly the stub's functions, every one resolves unversioned, every
// one not implemented refuses and says so once, cuGetProcAddress answers its table with
// exported calls, and the README names the implemented calls.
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

constexpr int kSuccess = 0, kNotSupported = 801; // CUDA_SUCCESS, CUDA_ERROR_NOT_SUPPORTED

const std::vector<std::string> &listed_calls() {
  static const std::vector<std::string> names = {
#define DRIVER_CALL(name) #name,
#include "driver/driver_calls.def"
#undef DRIVER_CALL
  };
  return names;
}

struct ProcRow {
  std::string name;
  int version;
  bool per_thread;
  std::string symbol;
};
const std::vector<ProcRow> &proc_rows() {
  static const std::vector<ProcRow> rows = {
#define PROC_ADDRESS(name, version, stream, symbol)                                                \
  {#name, version, std::string(#stream) == "PerThread", #symbol},
#include "driver/proc_addresses.def"
#undef PROC_ADDRESS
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

// Defined functions of a library's dynamic symbol table: name -> binding and full name.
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
  for (const auto &[name, symbol] : defined_functions(CPU_DEVICE_DRIVER_LIBRARY))
    if (symbol.binding == "GLOBAL" && name.rfind("cu", 0) == 0)
      names.insert(name);
  return names;
}

class DriverExports : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    library_ = dlopen(CPU_DEVICE_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  template <typename F> static F call(const char *name) {
    return reinterpret_cast<F>(dlsym(library_, name));
  }
  static void *library_;
};
void *DriverExports::library_ = nullptr;

TEST_F(DriverExports, ListNamesExactlyTheStubsFunctions) {
  std::map<std::string, Symbol> stub = defined_functions(TOOLKIT_DRIVER_STUB);
  ASSERT_FALSE(stub.empty()) << "no functions read from " << TOOLKIT_DRIVER_STUB;
  const std::set<std::string> listed(listed_calls().begin(), listed_calls().end());
  for (const auto &[name, symbol] : stub)
    EXPECT_TRUE(listed.count(name)) << name << " is exported by the toolkit's stub but not "
                                    << "listed: run tools/list-driver-api.py";
  for (const std::string &name : listed)
    EXPECT_TRUE(stub.count(name)) << name << " is listed but the toolkit's stub does not "
                                  << "export it: run tools/list-driver-api.py";
}

// The stub has no version nodes, and neither do the calls of ours.
TEST_F(DriverExports, EveryCallResolvesUnversioned) {
  std::map<std::string, Symbol> ours = defined_functions(CPU_DEVICE_DRIVER_LIBRARY);
  for (const std::string &name : listed_calls()) {
    EXPECT_NE(dlsym(library_, name.c_str()), nullptr) << name;
    EXPECT_EQ(ours[name].versioned_name, name) << name;
  }
  const std::string soname = run("readelf -d '" CPU_DEVICE_DRIVER_LIBRARY "'");
  EXPECT_NE(soname.find("Library soname: [libcuda.so.1]"), std::string::npos) << soname;
}

// Each stub is called twice with no arguments (a stub reads none): both calls fail with
// CUDA_ERROR_NOT_SUPPORTED, and standard error names the call once.
TEST_F(DriverExports, UnimplementedCallsRefuseAndSaySoOnce) {
  using StatusCall = int (*)();
  const std::set<std::string> implemented = implemented_calls();
  std::vector<std::string> stubs;
  for (const std::string &name : listed_calls())
    if (!implemented.count(name))
      stubs.push_back(name);
  ASSERT_FALSE(stubs.empty());
  ASSERT_LT(stubs.size(), listed_calls().size());

  FILE *captured = std::tmpfile();
  ASSERT_NE(captured, nullptr);
  fflush(stderr);
  const int saved_stderr = dup(STDERR_FILENO);
  dup2(fileno(captured), STDERR_FILENO);
  std::vector<std::string> failures;
  for (const std::string &name : stubs) {
    auto stub = call<StatusCall>(name.c_str());
    for (int round = 0; round < 2 && stub; ++round)
      if (int status = stub(); status != kNotSupported)
        failures.push_back(name + " returned " + std::to_string(status));
  }
  fflush(stderr);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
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

// Asked for each row's name at the row's version, cuGetProcAddress answers an exported call of
// that name's family: the row's own, or a per-thread or newer one of the same age.
TEST_F(DriverExports, ProcAddressesAreTheExportedCalls) {
  using Init = int (*)(unsigned);
  using GetVersion = int (*)(int *);
  using GetProcAddress = int (*)(const char *, void **, int, unsigned long long, int *);
  ASSERT_EQ(call<Init>("cuInit")(0), kSuccess);
  int driver_version = 0;
  ASSERT_EQ(call<GetVersion>("cuDriverGetVersion")(&driver_version), kSuccess);
  auto get_proc_address = call<GetProcAddress>("cuGetProcAddress_v2");
  ASSERT_NE(get_proc_address, nullptr);
  ASSERT_FALSE(proc_rows().empty());
  std::map<std::pair<std::string, bool>, int> newest; // the newest row of each name and form
  for (const ProcRow &row : proc_rows())
    newest[{row.name, row.per_thread}] = std::max(newest[{row.name, row.per_thread}], row.version);
  for (const ProcRow &row : proc_rows()) {
    void *symbol = dlsym(library_, row.symbol.c_str());
    ASSERT_NE(symbol, nullptr) << row.symbol << " is in the table but not exported";
    if (row.version != newest[{row.name, row.per_thread}])
      continue; // an older variant: a newer row of the same form wins at newer versions
    void *pfn = nullptr;
    int found = -1;
    const unsigned long long flags = row.per_thread ? 2 : 1;
    ASSERT_EQ(get_proc_address(row.name.c_str(), &pfn, driver_version, flags, &found), kSuccess)
        << row.name;
    EXPECT_EQ(found, 0) << row.name;
    EXPECT_EQ(pfn, symbol) << row.name << " at " << row.version << " should be " << row.symbol;
  }
}

// The README's list of the driver calls implemented, between its two marker lines, is exactly
// the set the library defines itself.
TEST_F(DriverExports, ReadmeListsTheImplementedCalls) {
  std::ifstream readme(README_FILE);
  ASSERT_TRUE(readme) << README_FILE;
  std::set<std::string> documented;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.find("<!-- implemented driver calls: begin -->") != std::string::npos)
      inside = true;
    else if (line.find("<!-- implemented driver calls: end -->") != std::string::npos)
      inside = false;
    else if (inside)
      for (size_t start, end, from = 0; (start = line.find('`', from)) != std::string::npos &&
                                        (end = line.find('`', start + 1)) != std::string::npos;
           from = end + 1)
        documented.insert(line.substr(start + 1, end - start - 1));
  }
  const std::set<std::string> implemented = implemented_calls();
  for (const std::string &name : implemented)
    EXPECT_TRUE(documented.count(name)) << name << " is implemented but not in the README";
  for (const std::string &name : documented)
    EXPECT_TRUE(implemented.count(name)) << name << " is in the README but not implemented";
}

} // namespace
