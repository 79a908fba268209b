// Running the program under a sequence of seeded schedules, capturing and comparing its output.
#include "launcher/explore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

namespace launcher {
namespace {

// What one run left: its status, its two streams and its findings, addresses masked.
struct RunRecord {
  Outcome outcome;
  std::string out, err, findings;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  if (lseek(fd, 0, SEEK_SET) != 0)
    return text;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

void write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    done += static_cast<size_t>(written);
  }
}

std::string without_addresses(const std::string &text) {
  static const std::regex address("0x[0-9a-fA-F]+");
  return std::regex_replace(text, address, "0x?");
}

std::string findings_text(const Outcome &outcome) {
  std::string text;
  for (const runtime::FindingReport &report : outcome.reports)
    text += report.kind + " " + report.message + "\n";
  return without_addresses(text);
}

std::string status_text(const Outcome &outcome) {
  return outcome.signaled ? "signal " + std::to_string(outcome.signal)
                          : "exit status " + std::to_string(outcome.exit_status);
}

// The first line where two texts differ, shown both ways.
std::string first_difference(const std::string &was, const std::string &now) {
  size_t line = 1, start = 0;
  while (start < was.size() && start < now.size()) {
    const size_t end_was = was.find('\n', start), end_now = now.find('\n', start);
    const std::string a = was.substr(start, end_was - start), b = now.substr(start, end_now - start);
    if (a != b || end_was != end_now)
      return "line " + std::to_string(line) + ": '" + b + "' instead of '" + a + "'";
    if (end_was == std::string::npos)
      break;
    start = end_was + 1;
    ++line;
  }
  return was.size() < now.size() ? "more lines" : "fewer lines";
}

RunRecord run_once(const std::string &path, const std::vector<char *> &argv, uint64_t seed) {
  setenv("CPU_DEVICE_SCHEDULE", std::to_string(seed).c_str(), 1);
  RunRecord record;
  const int fds[2] = {memfd_create("run-on-cpu-stdout", MFD_CLOEXEC),
                      memfd_create("run-on-cpu-stderr", MFD_CLOEXEC)};
  if (fds[0] < 0 || fds[1] < 0) {
    record.outcome.start_error = errno;
    for (int fd : fds)
      if (fd >= 0)
        close(fd);
    return record;
  }
  record.outcome = run_program(path, argv, fds);
  record.out = read_all(fds[0]);
  record.err = read_all(fds[1]);
  close(fds[0]);
  close(fds[1]);
  record.findings = findings_text(record.outcome);
  return record;
}

} // namespace

Exploration explore_schedules(const std::string &path, const std::vector<char *> &argv,
                              uint64_t first_seed, uint64_t count) {
  Exploration exploration;
  RunRecord first = run_once(path, argv, first_seed);
  exploration.first = first.outcome;
  exploration.runs = 1;
  if (!first.outcome.started)
    return exploration;
  write_all(STDOUT_FILENO, first.out);
  write_all(STDERR_FILENO, first.err);
  const std::string first_err = without_addresses(first.err);
  const std::string first_out = without_addresses(first.out);
  for (uint64_t k = 1; k < count; ++k) {
    const uint64_t seed = first_seed + k;
    RunRecord run = run_once(path, argv, seed);
    ++exploration.runs;
    std::string difference;
    if (!run.outcome.started)
      difference = "it could not start";
    else if (status_text(run.outcome) != status_text(first.outcome))
      difference = "its " + status_text(run.outcome) + " instead of " + status_text(first.outcome);
    else if (const std::string out = without_addresses(run.out); out != first_out)
      difference = "its standard output, " + first_difference(first_out, out);
    else if (run.findings != first.findings)
      difference = "its findings, " + first_difference(first.findings, run.findings);
    else if (const std::string err = without_addresses(run.err); err != first_err)
      difference = "its standard error, " + first_difference(first_err, err);
    if (!difference.empty()) {
      exploration.differs = true;
      exploration.differing_seed = seed;
      exploration.difference = difference;
      break;
    }
  }
  return exploration;
}

std::string shell_command(const std::vector<std::string> &words) {
  std::string command;
  for (const std::string &word : words) {
    if (!command.empty())
      command += ' ';
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789_-+=./:,@%") == std::string::npos;
    if (plain) {
      command += word;
      continue;
    }
    command += '\'';
    for (char c : word)
      command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += '\'';
  }
  return command;
}

} // namespace launcher
