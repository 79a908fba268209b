// Built with --default-stream per-thread: every host thread's default stream is its own, so one
// thread's held stream does not hold up another's, while the legacy stream still follows them.
#include <thread>

#include "program_checks.h"

using checks::expect;
using checks::expect_status;
using checks::Gate;

__global__ void addValue(int *data, int value) { data[threadIdx.x] += value; }

__global__ void copyPlusOne(const int *from, int *to) { to[threadIdx.x] = from[threadIdx.x] + 1; }

namespace {

void threads_have_their_own_default_streams() {
  int *first = nullptr, *second = nullptr;
  expect_status(cudaMalloc(&first, 32 * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMalloc(&second, 32 * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMemset(first, 0, 32 * sizeof(int)), cudaSuccess, "cudaMemset");
  Gate gate;
  gate.hold(0);
  addValue<<<1, 32>>>(first, 1);
  expect_status(cudaStreamQuery(0), cudaErrorNotReady, "this thread's held default stream");
  std::thread other([second] {
    expect_status(cudaMemset(second, 0, 32 * sizeof(int)), cudaSuccess, "cudaMemset");
    addValue<<<1, 32>>>(second, 2);
    int value = 0;
    // Would time out the gate if this thread's default stream were the held one.
    expect_status(cudaMemcpy(&value, second + 31, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                  "cudaMemcpy in the other thread");
    expect(value == 2, "the other thread's kernel ran while this thread's stream was held");
    expect_status(cudaStreamSynchronize(0), cudaSuccess, "the other thread's default stream");
  });
  other.join();
  gate.release();
  int value = 0;
  expect_status(cudaMemcpy(&value, first, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect(value == 1, "this thread's kernel ran once its stream was released");
}

void legacy_stream_follows_per_thread_streams() {
  int *x = nullptr, *y = nullptr;
  expect_status(cudaMalloc(&x, 32 * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMalloc(&y, 32 * sizeof(int)), cudaSuccess, "cudaMalloc");
  expect_status(cudaMemset(x, 0, 32 * sizeof(int)), cudaSuccess, "cudaMemset");
  Gate gate;
  gate.hold(cudaStreamPerThread);
  addValue<<<1, 32>>>(x, 41);
  copyPlusOne<<<1, 32, 0, cudaStreamLegacy>>>(x, y);
  expect_status(cudaStreamQuery(cudaStreamLegacy), cudaErrorNotReady,
                "the legacy stream waits for the held per-thread stream");
  gate.release();
  expect_status(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess, "cudaStreamSynchronize");
  int value = 0;
  expect_status(cudaMemcpy(&value, y + 5, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess,
                "cudaMemcpy");
  expect(value == 42, "the legacy stream's kernel ran after the per-thread stream's");
}

const checks::Case cases[] = {
    {"threads_have_their_own_default_streams", threads_have_their_own_default_streams},
    {"legacy_stream_follows_per_thread_streams", legacy_stream_follows_per_thread_streams},
};

} // namespace

int main(int argc, char **argv) {
  checks::program = "per_thread_streams";
  return checks::run_case(cases, argc, argv);
}
