// The monitor thread: rewrites one progress line on standard error for a kernel that runs
// longer than a second (CPU_DEVICE_PROGRESS=1), gives up on a launch none of whose blocks has
// finished for CPU_DEVICE_WATCHDOG seconds, and on SIGQUIT asks the running launches where
// their warps are.
#include "core/launch_monitor.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

namespace runtime {
namespace {

using Clock = std::chrono::steady_clock;

// SIGQUIT asks where the running kernels are; the monitor thread passes the request on.
std::atomic<bool> quit_asked{false};
void note_quit(int) { quit_asked.store(true); }

struct Watched {
  exec::LaunchWatch *watch;
  std::string kernel;
  Clock::time_point started;
};

class Monitor {
public:
  static Monitor &instance() {
    static const bool registered = [] {
      // A child process has no monitor thread and must not inherit a locked mutex: it starts
      // a monitor of its own at its first launch.
      pthread_atfork([] { current()->mutex_.lock(); }, [] { current()->mutex_.unlock(); },
                     [] { current() = new Monitor(); });
      return true;
    }();
    (void)registered;
    return *current();
  }

  void add(exec::LaunchWatch *watch, const std::string &kernel) {
    std::lock_guard lock(mutex_);
    launches_.push_back({watch, kernel, Clock::now()});
    if (!started_) {
      started_ = true;
      // A program with a SIGQUIT handler of its own keeps it. One that ignores SIGQUIT (as
      // a shell's background job starts) gets the report, which does not stop it either.
      struct sigaction current {};
      if (sigaction(SIGQUIT, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
          (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
        struct sigaction quit {};
        quit.sa_handler = note_quit;
        sigemptyset(&quit.sa_mask);
        quit.sa_flags = SA_RESTART;
        sigaction(SIGQUIT, &quit, nullptr);
      }
      std::thread([this] { serve(); }).detach();
    }
  }

  void remove(exec::LaunchWatch *watch) {
    std::lock_guard lock(mutex_);
    launches_.erase(std::remove_if(launches_.begin(), launches_.end(),
                                   [&](const Watched &w) { return w.watch == watch; }),
                    launches_.end());
    if (launches_.empty() && line_shown_) {
      write_text("\r\x1b[K"); // the line goes when the last running kernel ends
      line_shown_ = false;
    }
  }

private:
  // Never destroyed: launches may come from static destructors of the program.
  static Monitor *&current() {
    static Monitor *monitor = new Monitor();
    return monitor;
  }

  static void write_text(const std::string &text) {
    if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
      // Nothing to do: the progress line is only for the eye.
    }
  }

  void serve() {
    const Settings &s = settings();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(mutex_);
      const Clock::time_point now = Clock::now();
      if (quit_asked.exchange(false)) {
        if (launches_.empty())
          report("SIGQUIT: no kernel is running");
        for (const Watched &w : launches_)
          w.watch->describe.store(true);
      }
      for (const Watched &w : launches_) {
        const int64_t last_ns = w.watch->last_block_done_ns.load(std::memory_order_relaxed);
        const Clock::time_point last =
            last_ns != 0 ? Clock::time_point(std::chrono::nanoseconds(last_ns)) : w.started;
        if (s.watchdog_seconds != 0 &&
            std::chrono::duration<double>(now - std::max(last, w.started)).count() >=
                s.watchdog_seconds)
          w.watch->give_up.store(true, std::memory_order_relaxed);
      }
      if (!s.progress || launches_.empty())
        continue;
      const Watched &w = launches_.front();
      const double elapsed = std::chrono::duration<double>(now - w.started).count();
      if (elapsed < 1.0)
        continue;
      char line[256];
      std::snprintf(line, sizeof line, "\rcpu-device: %.60s: %llu of %llu blocks done, %.0f s\x1b[K",
                    w.kernel.c_str(),
                    static_cast<unsigned long long>(w.watch->blocks_done.load()),
                    static_cast<unsigned long long>(w.watch->blocks_total.load()), elapsed);
      write_text(line);
      line_shown_ = true;
    }
  }

  std::mutex mutex_;
  std::vector<Watched> launches_;
  bool started_ = false, line_shown_ = false;
};

} // namespace

WatchedLaunch::WatchedLaunch(exec::LaunchWatch &watch, const std::string &kernel_name) {
  watch_ = &watch;
  Monitor::instance().add(watch_, kernel_name);
}

WatchedLaunch::~WatchedLaunch() {
  if (watch_ != nullptr)
    Monitor::instance().remove(watch_);
}

} // namespace runtime
