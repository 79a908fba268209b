// Memcheck's checks of the program's frees, and at exit of the allocations it never freed
// (--leak-check full): each allocation an allocating call made and no call freed is a finding.
#include "runtime/leak_check.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/context.h"
#include "core/findings.h"

namespace runtime {
namespace {

std::string address_text(uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

std::string size_text(uint64_t bytes) {
  return exec::with_separators(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The process that loaded the library: a fork child that exits holds its parent's allocations,
// which are not its leaks.
const pid_t loading_process = getpid();

// Runs when the library is unloaded, after the program's exit handlers (which may still free).
__attribute__((destructor)) void report_leaks() {
  if (!settings().leak_check || getpid() != loading_process)
    return;
  const exec::DeviceMemory *memory = device_memory_if_made();
  if (memory == nullptr)
    return;
  for (const exec::Allocation &allocation : memory->live_list()) {
    if (allocation.call == nullptr)
      continue;
    count_finding(Finding::ProgramFault);
    FindingReport finding;
    finding.kind = "leak";
    finding.has_address = true;
    finding.address = allocation.base;
    finding.size = allocation.bytes;
    finding.instruction = allocation.call;
    finding.message = "leak: " + std::string(allocation.call) + " of " +
                      size_text(allocation.bytes) + " at " + address_text(allocation.base) +
                      " was not freed when the program exited";
    report_finding(finding);
  }
}

} // namespace

void report_bad_free(const char *call, const void *pointer) {
  if (settings().tool == Tool::None && !settings().leak_check)
    return;
  const uint64_t address = reinterpret_cast<uintptr_t>(pointer);
  count_finding(Finding::ProgramFault);
  FindingReport finding;
  finding.has_address = true;
  finding.address = address;
  finding.instruction = call;
  const std::string what = std::string(call) + "(" + address_text(address) + ")";
  if (std::optional<exec::Allocation> freed = device_memory().find_freed(address);
      freed && freed->base == address) {
    finding.kind = "double-free";
    finding.size = freed->bytes;
    finding.message =
        "double free: " + what + " frees " + size_text(freed->bytes) + " that were freed already";
  } else {
    finding.kind = "invalid-free";
    std::string where;
    if (std::optional<exec::Allocation> live = device_memory().find(address))
      where = address == live->base ? "the start of a " + exec::with_separators(live->bytes) +
                                          "-byte allocation that " + call + " does not free"
                                    : size_text(address - live->base) + " into a " +
                                          exec::with_separators(live->bytes) + "-byte" +
                                          " allocation at " + address_text(live->base);
    else
      where = device_memory().describe_outside(address, 1);
    finding.message =
        "invalid free: " + what + " is not the start of a live allocation (" + where + ")";
  }
  report_finding(finding);
}

} // namespace runtime
