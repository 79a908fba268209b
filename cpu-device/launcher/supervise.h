// Runs the program as a child of run-on-cpu, passes signals on to it, and collects its exit
// status together with the findings the CPU device counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/findings.h"

namespace launcher {

struct Outcome {
  bool started = false;  // false: the program could not be run at all
  int start_error = 0;   // errno of that failure
  bool signaled = false; // killed by `signal`, otherwise exited with `exit_status`
  int signal = 0;
  int exit_status = 0;
  uint64_t counts[static_cast<unsigned>(runtime::Finding::Count)] = {};
  // The reports of the findings, in the order they were made, as far as the channel kept them
  // (FindingCounts::kMaxReports); the rest are counted only.
  std::vector<runtime::FindingReport> reports;
  uint64_t reports_claimed = 0; // reports made, kept or not
};

// Runs `argv` with the current environment plus the findings channel. While it runs, SIGINT
// and SIGQUIT (which a terminal sends to both) are left to it, SIGPIPE cannot end
// run-on-cpu, and the usual termination signals sent to run-on-cpu are passed on to it.
// With `output_fds` (standard output, standard error), the program writes to those instead of
// run-on-cpu's own streams.
Outcome run_program(const std::string &path, const std::vector<char *> &argv,
                    const int *output_fds = nullptr);

// Ends run-on-cpu the way the program ended: by the same signal (without a core file of its
// own), or with `status`.
[[noreturn]] void end_like(const Outcome &outcome, int status);

} // namespace launcher
