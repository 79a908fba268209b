// The progress line, the watchdog and the SIGQUIT report of running kernels: a thread of the
// CPU device that looks at every running launch a few times a second.
#pragma once

#include <string>

#include "exec/scheduler/scheduler.h"

#pragma GCC visibility push(default)
namespace runtime {

// Watches `watch` while the launch of `kernel_name` runs: created before run_kernel, destroyed
// after it. The first one starts the monitor thread and, unless the program chose what SIGQUIT
// does, makes SIGQUIT report where the running kernels are.
class WatchedLaunch {
public:
  WatchedLaunch(exec::LaunchWatch &watch, const std::string &kernel_name);
  ~WatchedLaunch();
  WatchedLaunch(const WatchedLaunch &) = delete;
  WatchedLaunch &operator=(const WatchedLaunch &) = delete;

private:
  exec::LaunchWatch *watch_ = nullptr;
};

// The exit status of a run the watchdog ended.
constexpr int kWatchdogExitStatus = 71;

} // namespace runtime
#pragma GCC visibility pop
