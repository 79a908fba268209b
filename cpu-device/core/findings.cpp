// Counting findings: in this process, and in the memory run-on-cpu shares, when it runs us.
#include "core/findings.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/context.h"

namespace runtime {
namespace {

std::atomic<uint64_t> local_counts[static_cast<unsigned>(Finding::Count)];

// Maps the launcher's memfd, if the environment names one that really is that: sealed
// against resizing, of the right size and marked, so that no other file is ever written into.
FindingCounts *map_shared_counts() {
  const char *variable = std::getenv(kFindingsFdVariable);
  if (variable == nullptr || *variable == '\0')
    return nullptr;
  char *end = nullptr;
  const long fd = std::strtol(variable, &end, 10);
  if (*end != '\0' || fd < 0 || fd > INT_MAX)
    return nullptr;
  const int seals = fcntl(static_cast<int>(fd), F_GET_SEALS);
  constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;
  struct stat info;
  if (seals < 0 || (seals & kSizeSeals) != kSizeSeals || fstat(static_cast<int>(fd), &info) != 0 ||
      static_cast<size_t>(info.st_size) != sizeof(FindingCounts))
    return nullptr;
  void *mapped = mmap(nullptr, sizeof(FindingCounts), PROT_READ | PROT_WRITE, MAP_SHARED,
                      static_cast<int>(fd), 0);
  if (mapped == MAP_FAILED)
    return nullptr;
  auto *counts = static_cast<FindingCounts *>(mapped);
  if (counts->magic != FindingCounts::kMagic) {
    munmap(mapped, sizeof(FindingCounts));
    return nullptr;
  }
  return counts;
}

// Taken at the first finding, so that a run without any costs nothing. The descriptor and
// the variable stay for the program's children: a script's CUDA programs all count here.
FindingCounts *shared_counts() {
  static FindingCounts *const counts = map_shared_counts();
  return counts;
}

} // namespace

void count_finding(Finding kind) {
  const auto index = static_cast<unsigned>(kind);
  if (index >= static_cast<unsigned>(Finding::Count))
    return;
  local_counts[index].fetch_add(1, std::memory_order_relaxed);
  if (FindingCounts *shared = shared_counts())
    shared->counts[index].fetch_add(1, std::memory_order_relaxed);
}

namespace {

template <size_t N> void copy_text(char (&field)[N], const std::string &text) {
  const size_t length = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

} // namespace

void record_finding(const FindingReport &report) {
  FindingCounts *shared = shared_counts();
  if (shared == nullptr)
    return;
  const uint32_t index = shared->reports_claimed.fetch_add(1, std::memory_order_relaxed);
  if (index >= FindingCounts::kMaxReports)
    return;
  SharedFinding &out = shared->reports[index];
  out.state.store(SharedFinding::Writing, std::memory_order_relaxed);
  out.has_thread = report.has_thread;
  out.has_address = report.has_address;
  out.line = report.line;
  for (int k = 0; k < 3; ++k) {
    out.block[k] = report.block[k];
    out.thread[k] = report.thread[k];
  }
  out.address = report.address;
  out.size = report.size;
  copy_text(out.kind, report.kind);
  copy_text(out.kernel, report.kernel);
  copy_text(out.file, report.file);
  copy_text(out.instruction, report.instruction);
  copy_text(out.message, report.message);
  out.state.store(SharedFinding::Complete, std::memory_order_release);
}

void report_finding(const FindingReport &report) {
  static const bool launcher_writes = [] {
    const char *variable = std::getenv(kLogToLauncherVariable);
    return variable != nullptr && std::string_view(variable) == "1" && shared_counts() != nullptr;
  }();
  record_finding(report);
  if (!launcher_writes)
    runtime::report("%s", report.message.c_str());
}

void report_unsupported(const std::string &message, const std::string &kernel) {
  FindingReport finding;
  finding.kind = "unsupported";
  finding.message = message;
  finding.kernel = demangled_name(kernel);
  report_finding(finding);
}

std::string demangled_name(const std::string &name) {
  if (!name.starts_with("_Z"))
    return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

uint64_t finding_count(Finding kind) {
  const auto index = static_cast<unsigned>(kind);
  return index < static_cast<unsigned>(Finding::Count)
             ? local_counts[index].load(std::memory_order_relaxed)
             : 0;
}

} // namespace runtime
