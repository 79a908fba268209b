// Schedule exploration: runs the program under one seeded schedule after another and stops at
// the first run whose exit status, output or findings differ from the first run's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/supervise.h"

namespace launcher {

struct Exploration {
  Outcome first;         // the first run's outcome, whose output has been passed on
  uint64_t runs = 0;     // runs made
  bool differs = false;  // a later run differed: the last one made
  uint64_t differing_seed = 0;
  std::string difference; // what differed, in words
};

// Runs `argv` with seeds first_seed, first_seed + 1, ... at most `count` times. The first
// run's standard output and error are written to run-on-cpu's own once it has ended; later
// runs' are compared and dropped. Addresses (hexadecimal numbers written with 0x) may differ
// from run to run and are not compared. A run that cannot start ends the exploration with
// `first.started` false.
Exploration explore_schedules(const std::string &path, const std::vector<char *> &argv,
                              uint64_t first_seed, uint64_t count);

// A shell command that runs `words`, each quoted where the shell would split or expand it.
std::string shell_command(const std::vector<std::string> &words);

} // namespace launcher
