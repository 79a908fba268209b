// printf from many threads: every thread of several blocks prints one line; the program
// catches its own standard output around the kernel and checks that each line arrived whole,
// exactly once, and nothing else did.
#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>

#include "sample_check.h"

__global__ void greet(int salt) {
  printf("block %d thread %d value %d\n", blockIdx.x, threadIdx.x,
         (blockIdx.x * blockDim.x + threadIdx.x) * salt);
}

int main() {
  sample::program_name = "printf_threads";
  const int blocks = 8, threads = 64, salt = 7;
  std::FILE *capture = std::tmpfile();
  if (!capture) {
    std::perror("printf_threads: tmpfile");
    return 1;
  }
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  greet<<<blocks, threads>>>(salt);
  cudaError_t launched = cudaGetLastError();
  cudaError_t synchronised = cudaDeviceSynchronize(); // device printf is flushed here
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  CUDA_CHECK(launched);
  CUDA_CHECK(synchronised);

  std::set<std::string> expected;
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < threads; ++t)
      expected.insert("block " + std::to_string(b) + " thread " + std::to_string(t) + " value " +
                      std::to_string((b * threads + t) * salt));
  sample::Mismatches wrong("device printf");
  std::rewind(capture);
  char line[256];
  std::set<std::string> seen;
  while (std::fgets(line, sizeof line, capture)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    else
      wrong.report("a line without its newline: '%s'", text.c_str());
    if (!expected.count(text))
      wrong.report("unexpected line '%s'", text.c_str());
    else if (!seen.insert(text).second)
      wrong.report("line '%s' printed twice", text.c_str());
  }
  if (seen.size() != expected.size())
    wrong.report("%zu of %zu lines printed", seen.size(), expected.size());
  std::fclose(capture);
  return sample::verdict(wrong.count());
}
