// Device printf's conversions: widths and precisions, given in the format or as * arguments,
// flags, lengths and every conversion, each line compared with what the host's printf makes
// of the same format and arguments.
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "sample_check.h"

// The formats and their arguments, written once for the device and the host. A * takes its
// int argument before the value it applies to, and a negative * width justifies to the left.
#define PRINTF_FORMATS(X)                                                                          \
  X("[%d] [%5d] [%-5d] [%05d] [%+d]\n", -42, 42, 42, 42, 42)                                        \
  X("[%*d] [%-*d] [%*d]\n", 6, 7, 6, 7, -6, 7)                                                     \
  X("[%.*f] [%*.*f] [%8.3e]\n", 2, 3.14159, 10, 4, 2.71828, 12345.678)                             \
  X("[%*s] [%.*s] [%-8s]\n", 7, "abc", 2, "abcdef", "xy")                                          \
  X("[%lld] [%llu] [%#llx] [%lo]\n", -9000000000ll, 18000000000ull, 0xdeadbeefcafell, 8l)           \
  X("[%c%c] [%u] [%x] [%X] [%%]\n", 'o', 'k', 4000000000u, 255, 255)                               \
  X("[%*d] then [%d] and [%s]\n", 3, 1, 2, "end")

__global__ void print_formats() {
#define DEVICE_PRINT(format, ...) printf(format, __VA_ARGS__);
  PRINTF_FORMATS(DEVICE_PRINT)
}

int main() {
  sample::program_name = "printf_formats";
  std::FILE *capture = std::tmpfile();
  if (!capture) {
    std::perror("printf_formats: tmpfile");
    return 1;
  }
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  print_formats<<<1, 1>>>();
  cudaError_t launched = cudaGetLastError();
  cudaError_t synchronised = cudaDeviceSynchronize();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  CUDA_CHECK(launched);
  CUDA_CHECK(synchronised);

  std::vector<std::string> expected;
  char text[256];
#define HOST_PRINT(format, ...)                                                                    \
  std::snprintf(text, sizeof text, format, __VA_ARGS__);                                           \
  expected.push_back(text);
  PRINTF_FORMATS(HOST_PRINT)

  sample::Mismatches wrong("device printf");
  std::rewind(capture);
  char line[256];
  size_t k = 0;
  for (; std::fgets(line, sizeof line, capture); ++k) {
    if (k >= expected.size())
      wrong.report("an extra line '%s'", line);
    else if (expected[k] != line)
      wrong.report("printed '%s', the host prints '%s'", line, expected[k].c_str());
  }
  if (k < expected.size())
    wrong.report("%zu of %zu lines printed", k, expected.size());
  std::fclose(capture);
  return sample::verdict(wrong.count());
}
