// Programs with a planted defect each for the checking tools (--tool, --leak-check full),
// written the way people write them: a leaked allocation, frees of what was freed or never
// allocated, a barrier in divergent code, a shuffle whose mask leaves its lane out, a named
// barrier given two thread counts, reads of global and shared memory nothing wrote, a missing
// barrier between writing shared memory and reading what other warps wrote. Each case checks that the program saw what a GPU gives it; the line a report must
// name is marked "planted:" (the tests find it there).
#include "program_checks.h"

__global__ void scale(float *data, int n, float factor) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    data[i] *= factor;
}

// Each half of the block waits at a barrier of its own.
__global__ void swapHalves(int *out) {
  __shared__ int values[64];
  values[threadIdx.x] = threadIdx.x;
  if (threadIdx.x < 32) {
    __syncthreads();
    out[threadIdx.x] = values[threadIdx.x + 32];
  } else {
    __syncthreads(); // planted: divergent barrier
    out[threadIdx.x] = values[threadIdx.x - 32];
  }
}

// Lane 1's value for every lane, by a mask that leaves lane 0 out although it shuffles too.
__global__ void broadcastLaneOne(int *out) {
  int value = threadIdx.x * 3;
  value = __shfl_sync(0xfffffffeu, value, 1); // planted: mask without the lane
  out[threadIdx.x] = value;
}

// Named barrier 1, for which the first two warps ask 64 threads and the others 128.
__global__ void countedBarrier(int *out) {
  const unsigned count = threadIdx.x < 64 ? 64 : 128;
  out[threadIdx.x] = threadIdx.x;
  asm volatile("bar.sync 1, %0;" : : "r"(count) : "memory"); // planted: two thread counts
  out[threadIdx.x] += 1;
}

// Adds up all n values, of which the program set only the first half.
__global__ void sumAll(const float *data, int n, float *sum) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    atomicAdd(sum, data[i]); // planted: unwritten global
}

// Reverses a tile of which only the first warp wrote its half.
__global__ void reverseTile(int *out) {
  __shared__ int tile[64];
  if (threadIdx.x < 32)
    tile[threadIdx.x] = threadIdx.x;
  __syncthreads();
  out[threadIdx.x] = tile[63 - threadIdx.x]; // planted: unwritten shared
}

// Each thread adds its neighbour one warp on, read from the tile with no barrier after the
// tile is written: the first warp reads what the second has not written yet.
__global__ void addNeighbours(const int *in, int *out) {
  __shared__ int tile[128];
  tile[threadIdx.x] = in[threadIdx.x]; // planted: racing store
  out[threadIdx.x] = tile[threadIdx.x] + tile[(threadIdx.x + 32) % 128];
}

namespace {

// 1,000 floats, used and never freed.
void leak() {
  float *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 1000 * sizeof(float)), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaMemset(data, 0, 1000 * sizeof(float)), cudaSuccess, "cudaMemset");
  scale<<<4, 256>>>(data, 1000, 2.0f);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "scale");
}

// Freed on an error path and again at the end.
void double_free() {
  float *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 256), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaFree(data), cudaSuccess, "the first cudaFree");
  checks::expect_status(cudaFree(data), cudaErrorInvalidValue, "the second cudaFree");
}

// Freed by a pointer into the allocation instead of its start.
void invalid_free() {
  char *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 4000), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaFree(data + 12), cudaErrorInvalidValue, "cudaFree of the middle");
  checks::expect_status(cudaFree(data), cudaSuccess, "cudaFree");
}

void divergent_barrier() {
  int *out = nullptr;
  checks::expect_status(cudaMalloc(&out, 64 * sizeof(int)), cudaSuccess, "cudaMalloc");
  swapHalves<<<1, 64>>>(out);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "swapHalves");
  int first = -1;
  checks::expect_status(cudaMemcpy(&first, out, sizeof first, cudaMemcpyDeviceToHost),
                        cudaSuccess, "cudaMemcpy");
  checks::expect(first == 32, "thread 0 read thread 32's value");
  checks::expect_status(cudaFree(out), cudaSuccess, "cudaFree");
}

void warp_mask() {
  int *out = nullptr;
  checks::expect_status(cudaMalloc(&out, 32 * sizeof(int)), cudaSuccess, "cudaMalloc");
  broadcastLaneOne<<<1, 32>>>(out);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "broadcastLaneOne");
  int last = -1;
  checks::expect_status(cudaMemcpy(&last, out + 31, sizeof last, cudaMemcpyDeviceToHost),
                        cudaSuccess, "cudaMemcpy");
  checks::expect(last == 3, "lane 31 got lane 1's value");
  checks::expect_status(cudaFree(out), cudaSuccess, "cudaFree");
}

void barrier_counts() {
  int *out = nullptr;
  checks::expect_status(cudaMalloc(&out, 128 * sizeof(int)), cudaSuccess, "cudaMalloc");
  countedBarrier<<<1, 128>>>(out);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "countedBarrier");
  checks::expect_status(cudaFree(out), cudaSuccess, "cudaFree");
}

void unwritten_global() {
  float *data = nullptr, *sum = nullptr;
  checks::expect_status(cudaMalloc(&data, 1000 * sizeof(float)), cudaSuccess, "cudaMalloc data");
  checks::expect_status(cudaMalloc(&sum, sizeof(float)), cudaSuccess, "cudaMalloc sum");
  checks::expect_status(cudaMemset(data, 0, 512 * sizeof(float)), cudaSuccess, "cudaMemset");
  checks::expect_status(cudaMemset(sum, 0, sizeof(float)), cudaSuccess, "cudaMemset sum");
  sumAll<<<4, 256>>>(data, 1000, sum);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "sumAll");
  checks::expect_status(cudaFree(data), cudaSuccess, "cudaFree data");
  checks::expect_status(cudaFree(sum), cudaSuccess, "cudaFree sum");
}

void unwritten_shared() {
  int *out = nullptr;
  checks::expect_status(cudaMalloc(&out, 64 * sizeof(int)), cudaSuccess, "cudaMalloc");
  reverseTile<<<1, 64>>>(out);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "reverseTile");
  int last = -1;
  checks::expect_status(cudaMemcpy(&last, out + 63, sizeof last, cudaMemcpyDeviceToHost),
                        cudaSuccess, "cudaMemcpy");
  checks::expect(last == 0, "thread 63 read thread 0's value");
  checks::expect_status(cudaFree(out), cudaSuccess, "cudaFree");
}

void missing_barrier() {
  int *in = nullptr, *out = nullptr;
  checks::expect_status(cudaMalloc(&in, 128 * sizeof(int)), cudaSuccess, "cudaMalloc in");
  checks::expect_status(cudaMalloc(&out, 128 * sizeof(int)), cudaSuccess, "cudaMalloc out");
  checks::expect_status(cudaMemset(in, 0, 128 * sizeof(int)), cudaSuccess, "cudaMemset");
  addNeighbours<<<1, 128>>>(in, out);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "addNeighbours");
  checks::expect_status(cudaFree(in), cudaSuccess, "cudaFree in");
  checks::expect_status(cudaFree(out), cudaSuccess, "cudaFree out");
}

// Everything freed, every byte written before it is read: no tool finds anything.
void clean() {
  float *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 1000 * sizeof(float)), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaMemset(data, 0, 1000 * sizeof(float)), cudaSuccess, "cudaMemset");
  scale<<<4, 256>>>(data, 1000, 2.0f);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "scale");
  checks::expect_status(cudaFree(data), cudaSuccess, "cudaFree");
}

} // namespace

int main(int argc, char **argv) {
  checks::program = "tool_defects";
  const checks::Case cases[] = {{"leak", leak},
                                {"double_free", double_free},
                                {"invalid_free", invalid_free},
                                {"divergent_barrier", divergent_barrier},
                                {"warp_mask", warp_mask},
                                {"barrier_counts", barrier_counts},
                                {"unwritten_global", unwritten_global},
                                {"unwritten_shared", unwritten_shared},
                                {"missing_barrier", missing_barrier},
                                {"clean", clean}};
  return checks::run_case(cases, argc, argv);
}
