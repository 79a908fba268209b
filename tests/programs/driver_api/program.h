// Checks shared by the driver-API programs: each failed check prints one line, and the run's
// exit status says whether every check of the chosen case held.
#pragma once

#include <cuda.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace checks {

inline int failures = 0;
inline const char *program = "program";

inline void expect(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "%s: FAILED: %s\n", program, what);
    ++failures;
  }
}

inline void expect_result(CUresult actual, CUresult expected, const char *what) {
  if (actual != expected) {
    const char *actual_name = nullptr, *expected_name = nullptr;
    cuGetErrorName(actual, &actual_name);
    cuGetErrorName(expected, &expected_name);
    std::fprintf(stderr, "%s: FAILED: %s gave %s, expected %s\n", program, what,
                 actual_name ? actual_name : "?", expected_name ? expected_name : "?");
    ++failures;
  }
}

inline std::string read_file(const char *path) {
  std::ifstream file(path, std::ios::binary);
  expect(file.is_open(), "the input file opens");
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct Case {
  const char *name;
  void (*body)(const char *input);
};

// PROGRAM CASE INPUT: runs the case on the input file.
template <size_t N> int run_case(const Case (&cases)[N], int argc, char **argv) {
  for (const Case &c : cases)
    if (argc == 3 && std::strcmp(argv[1], c.name) == 0) {
      c.body(argv[2]);
      return failures == 0 ? 0 : 1;
    }
  std::fprintf(stderr, "usage: %s CASE INPUT; cases:", program);
  for (const Case &c : cases)
    std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, "\n");
  return 2;
}

} // namespace checks
