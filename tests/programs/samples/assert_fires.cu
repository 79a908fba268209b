// A device assert that fails: the kernel stops, the host's next synchronisation returns
// cudaErrorAssert, and the device stays unusable (the error is sticky). Threads whose
// assertions hold are unaffected in a launch where none fails.
// Release builds define NDEBUG, which would compile the assert away.
#undef NDEBUG
#include <cassert>
#include <vector>

#include "sample_check.h"

__global__ void checkedDivide(const int *numerators, const int *denominators, int *quotients,
                              int count) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= count)
    return;
  assert(denominators[i] != 0);
  quotients[i] = numerators[i] / denominators[i];
}

int main() {
  sample::program_name = "assert_fires";
  const int count = 256;
  std::vector<int> numerators(count), denominators(count, 3);
  for (int i = 0; i < count; ++i)
    numerators[i] = 10 * i;
  sample::DeviceBuffer<int> n(count), d(count), q(count);
  n.upload(numerators);
  d.upload(denominators);
  checkedDivide<<<count / 64, 64>>>(n.get(), d.get(), q.get(), count);
  CUDA_CHECK_LAUNCH();
  std::vector<int> quotients;
  q.download(quotients);
  sample::Mismatches wrong("quotient");
  for (int i = 0; i < count; ++i)
    if (quotients[i] != 10 * i / 3)
      wrong.report("%d / 3 gave %d", 10 * i, quotients[i]);
  // Now one denominator is zero: that thread's assert fails.
  denominators[77] = 0;
  d.upload(denominators);
  checkedDivide<<<count / 64, 64>>>(n.get(), d.get(), q.get(), count);
  // The launch itself is fine; the kernel runs on while the host goes on, so the launch's
  // check may already see the assert (the runtime may report errors of earlier launches).
  const cudaError_t launched = cudaGetLastError();
  if (launched != cudaSuccess && launched != cudaErrorAssert)
    wrong.report("the launch gave %s", cudaGetErrorName(launched));
  const cudaError_t synchronised = cudaDeviceSynchronize();
  if (synchronised != cudaErrorAssert)
    wrong.report("synchronising gave %s, not cudaErrorAssert", cudaGetErrorName(synchronised));
  const cudaError_t after = cudaMemset(q.get(), 0, sizeof(int));
  if (after != cudaErrorAssert)
    wrong.report("the next call gave %s: the assert should stick", cudaGetErrorName(after));
  // The buffers cannot be freed on a device that asserted: leave them to the process's end.
  std::printf("%s: %s\n", sample::program_name, wrong.count() == 0 ? "PASS" : "FAIL");
  std::fflush(stdout);
  std::_Exit(wrong.count() == 0 ? 0 : 1);
}
