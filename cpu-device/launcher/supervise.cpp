// Spawning the program, forwarding signals to it, waiting, and reading the shared counts.
#include "launcher/supervise.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace launcher {
namespace {

volatile sig_atomic_t child_pid = 0;

void forward_signal(int signal) {
  if (child_pid > 0)
    kill(child_pid, signal);
}

// Only ends the sigsuspend of the wait for the program.
void note_child_ended(int) {}

constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCONT};
constexpr int kLeftToTheProgram[] = {SIGINT, SIGQUIT, SIGPIPE};

// A sealed memfd holding the counts; -1 when none can be made (the run goes on uncounted).
int make_findings_channel(runtime::FindingCounts *&counts) {
  counts = nullptr;
  const int fd = memfd_create("cpu-device-findings", MFD_ALLOW_SEALING); // inherited
  if (fd < 0)
    return -1;
  if (ftruncate(fd, sizeof(runtime::FindingCounts)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  void *mapped =
      mmap(nullptr, sizeof(runtime::FindingCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return -1;
  }
  // A fresh memfd reads as zeros: every count is 0 and every report slot empty.
  counts = static_cast<runtime::FindingCounts *>(mapped);
  counts->magic = runtime::FindingCounts::kMagic;
  return fd;
}

// A field the program's process wrote, as text: up to its first NUL, never past its end.
template <size_t N> std::string field_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The complete reports the program left in the channel, each copied once into our memory.
std::vector<runtime::FindingReport> read_reports(const runtime::FindingCounts &counts) {
  std::vector<runtime::FindingReport> reports;
  const uint32_t claimed = std::min(counts.reports_claimed.load(std::memory_order_acquire),
                                    runtime::FindingCounts::kMaxReports);
  for (uint32_t k = 0; k < claimed; ++k) {
    const runtime::SharedFinding &in = counts.reports[k];
    if (in.state.load(std::memory_order_acquire) != runtime::SharedFinding::Complete)
      continue;
    runtime::FindingReport out;
    out.has_thread = in.has_thread != 0;
    out.has_address = in.has_address != 0;
    out.line = in.line;
    for (int d = 0; d < 3; ++d) {
      out.block[d] = in.block[d];
      out.thread[d] = in.thread[d];
    }
    out.address = in.address;
    out.size = in.size;
    out.kind = field_text(in.kind);
    out.kernel = field_text(in.kernel);
    out.file = field_text(in.file);
    out.instruction = field_text(in.instruction);
    out.message = field_text(in.message);
    reports.push_back(std::move(out));
  }
  return reports;
}

// vfork: the child borrows this process's memory until execve, so starting it costs no copy;
// it only asks for SIGTERM when run-on-cpu dies and restores the signal mask. A failed execve
// comes back in `error`, with the child's pid (already exited) or -1. The child tells it
// through a pipe that a successful execve closes, not through memory: where vfork is a fork
// (ThreadSanitizer makes it one), the child's writes never reach this process.
__attribute__((noinline)) pid_t start_child(const char *path, char *const *argv,
                                            const sigset_t *mask, const int *output_fds,
                                            int &error) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t pid = vfork();
  if (pid == 0) {
    // If run-on-cpu itself is killed (SIGKILL cannot be passed on), the program goes too.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigprocmask(SIG_SETMASK, mask, nullptr);
    if (output_fds != nullptr &&
        (dup2(output_fds[0], STDOUT_FILENO) < 0 || dup2(output_fds[1], STDERR_FILENO) < 0)) {
      const int failure = errno;
      if (write(report[1], &failure, sizeof failure) < 0) {
      }
      _exit(127);
    }
    execve(path, argv, environ);
    const int failure = errno;
    if (write(report[1], &failure, sizeof failure) < 0) {
      // Nothing more can be told: the parent then sees the exit status alone.
    }
    _exit(127);
  }
  error = pid < 0 ? errno : 0;
  close(report[1]);
  if (pid > 0) {
    int failure = 0;
    ssize_t got;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    if (got == sizeof failure)
      error = failure;
  }
  close(report[0]);
  return pid;
}

} // namespace

Outcome run_program(const std::string &path, const std::vector<char *> &argv,
                    const int *output_fds) {
  Outcome outcome;
  runtime::FindingCounts *counts = nullptr;
  const int channel = make_findings_channel(counts);
  if (channel >= 0)
    setenv(runtime::kFindingsFdVariable, std::to_string(channel).c_str(), 1);
  else
    unsetenv(runtime::kFindingsFdVariable);

  // Signals stay blocked from before the spawn until the handlers are in place, so none is
  // lost or acted on by run-on-cpu itself; the child starts with the mask run-on-cpu had.
  sigset_t handled, original;
  sigemptyset(&handled);
  for (int signal : kForwardedSignals)
    sigaddset(&handled, signal);
  for (int signal : kLeftToTheProgram)
    sigaddset(&handled, signal);
  sigaddset(&handled, SIGCHLD);
  sigprocmask(SIG_BLOCK, &handled, &original);

  int error = 0;
  const pid_t pid = start_child(path.c_str(), argv.data(), &original, output_fds, error);
  if (channel >= 0)
    close(channel);
  if (error != 0) {
    if (pid > 0)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    sigprocmask(SIG_SETMASK, &original, nullptr);
    outcome.start_error = error;
    return outcome;
  }
  outcome.started = true;
  child_pid = pid;
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int signal : kForwardedSignals)
    sigaction(signal, &forward, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : kLeftToTheProgram)
    sigaction(signal, &ignore, nullptr);
  // The wait: SIGCHLD stays blocked except inside sigsuspend, which any handled signal ends.
  // A blocking waitpid would do in a plain build, but ThreadSanitizer holds a signal back until
  // the call it arrives in returns, so SIGTERM would reach the program only after it exited.
  struct sigaction child_ended {};
  child_ended.sa_handler = note_child_ended;
  sigemptyset(&child_ended.sa_mask);
  struct sigaction previous_child {};
  sigaction(SIGCHLD, &child_ended, &previous_child);
  sigset_t waiting = original, suspended = original;
  sigaddset(&waiting, SIGCHLD);
  sigdelset(&suspended, SIGCHLD);
  sigprocmask(SIG_SETMASK, &waiting, nullptr);

  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR))
      break;
    if (ended == 0)
      sigsuspend(&suspended);
  }
  child_pid = 0;
  sigaction(SIGCHLD, &previous_child, nullptr);
  sigprocmask(SIG_SETMASK, &original, nullptr);
  if (WIFSIGNALED(status)) {
    outcome.signaled = true;
    outcome.signal = WTERMSIG(status);
  } else {
    outcome.exit_status = WEXITSTATUS(status);
  }
  if (counts != nullptr) {
    for (unsigned k = 0; k < static_cast<unsigned>(runtime::Finding::Count); ++k)
      outcome.counts[k] = counts->counts[k].load();
    outcome.reports = read_reports(*counts);
    outcome.reports_claimed = counts->reports_claimed.load();
    munmap(counts, sizeof(runtime::FindingCounts));
  }
  return outcome;
}

void end_like(const Outcome &outcome, int status) {
  if (outcome.signaled) {
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(outcome.signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, outcome.signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(outcome.signal);
    // A signal that does not end a process (SIGCHLD, SIGCONT) cannot be repeated: the shell
    // convention for a death by signal is the best that is left.
    _exit(128 + outcome.signal);
  }
  std::exit(status);
}

} // namespace launcher
