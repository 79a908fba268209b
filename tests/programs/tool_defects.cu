// Programs with a planted defect each for the checking tools (--tool, --leak-check full),
// written the way people write them: a leaked allocation, frees of what was freed or never
// allocated, a barrier in divergent code, a shuffle whose mask leaves its lane out, a named
// barrier given two thread counts, reads of global and shared memory nothing wrote, a missing
// barrier between writing shared memory and reading what other warps wrote, a warp reduction
// in shared memory with no __syncwarp between its steps, blocks that update one total or each
// other's values in global memory with nothing to order them, warps that share global memory
// with no barrier. Each case checks that the program saw what a GPU gives it; the line a report
// must name is marked "planted:" (the tests find it there).
#include <vector>

#include <cooperative_groups.h>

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

// Each warp's 32 values summed in shared memory by halving, as warp-synchronous code did before
// independent thread scheduling: no __syncwarp between one step's reads and the next step's
// writes, so a lane may read a value its neighbour has not yet added to, or already replaced.
__global__ void warpSums(const int *in, int *out) {
  __shared__ int values[64];
  const unsigned lane = threadIdx.x % 32;
  volatile int *mine = values + threadIdx.x / 32 * 32;
  mine[lane] = in[threadIdx.x];
  for (unsigned offset = 16; offset > 0; offset /= 2)
    if (lane < offset)
      mine[lane] += mine[lane + offset]; // planted: no __syncwarp
  if (lane == 0)
    out[threadIdx.x / 32] = mine[0];
}

// The same sums as they are written for independent thread scheduling: each step reads, waits
// for the warp, then writes, and waits again.
__global__ void warpSumsSynced(const int *in, int *out) {
  __shared__ int values[64];
  const unsigned lane = threadIdx.x % 32;
  int *mine = values + threadIdx.x / 32 * 32;
  mine[lane] = in[threadIdx.x];
  __syncwarp();
  for (unsigned offset = 16; offset > 0; offset /= 2) {
    const int other = lane < offset ? mine[lane + offset] : 0;
    __syncwarp();
    mine[lane] += other;
    __syncwarp();
  }
  if (lane == 0)
    out[threadIdx.x / 32] = mine[0];
}

// Counts the positive values: each block counts its own in shared memory, then its first
// thread adds the count to the total with a plain += instead of atomicAdd, so two blocks may
// read the same total and one addition is lost.
__global__ void countPositive(const int *values, int n, int *total) {
  __shared__ int count;
  if (threadIdx.x == 0)
    count = 0;
  __syncthreads();
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && values[i] > 0)
    atomicAdd(&count, 1);
  __syncthreads();
  if (threadIdx.x == 0)
    *total += count; // planted: unordered increment
}

// Smooths values in place, each with its right neighbour: the block's threads read before a
// barrier and write after it, but a block's last thread reads the next block's first value,
// which that block overwrites whenever it runs.
__global__ void smoothInPlace(float *values, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const float right = i + 1 < n ? values[i + 1] : 0.0f;
  __syncthreads();
  if (i + 1 < n)
    values[i] = (values[i] + right) / 2; // planted: overwrites a neighbour's input
}

// The same sums in tiles of 16 lanes, each tile synchronized on its own (a warp operation whose
// mask names half the warp).
__global__ void tileSums(const int *in, int *out) {
  __shared__ int values[64];
  const cooperative_groups::thread_block_tile<16> tile =
      cooperative_groups::tiled_partition<16>(cooperative_groups::this_thread_block());
  const unsigned lane = tile.thread_rank();
  int *mine = values + threadIdx.x / 16 * 16;
  mine[lane] = in[threadIdx.x];
  tile.sync();
  for (unsigned offset = 8; offset > 0; offset /= 2) {
    const int other = lane < offset ? mine[lane + offset] : 0;
    tile.sync();
    mine[lane] += other;
    tile.sync();
  }
  if (lane == 0)
    out[threadIdx.x / 16] = mine[0];
}

// Each thread stores its square in global scratch memory and reads the square one warp on,
// with no __syncthreads between: the other warp may have read or written first.
__global__ void nextWarpsSquares(int *scratch, int *out) {
  scratch[threadIdx.x] = threadIdx.x * threadIdx.x; // planted: no barrier in global memory
  out[threadIdx.x] = scratch[(threadIdx.x + 32) % blockDim.x];
}

// Adds one to each byte: blocks of three threads share words at their edges, each its own
// bytes of them.
__global__ void incrementBytes(char *bytes, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    bytes[i] += 1;
}

// A sum of n values in one launch, as the CUDA samples' threadFenceReduction makes it: each
// block stores its partial sum, makes it visible with __threadfence and takes a ticket; the
// block that takes the last ticket adds up the partial sums.
__global__ void sumWithLastBlock(const float *in, int n, float *partial, unsigned *tickets,
                                 float *total) {
  __shared__ float sums[128];
  __shared__ bool last;
  float sum = 0;
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    sum += in[i];
  sums[threadIdx.x] = sum;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride)
      sums[threadIdx.x] += sums[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) {
    partial[blockIdx.x] = sums[0];
    __threadfence();
    last = atomicInc(tickets, gridDim.x) == gridDim.x - 1;
  }
  __syncthreads();
  if (!last)
    return;
  sum = 0;
  for (unsigned b = threadIdx.x; b < gridDim.x; b += blockDim.x)
    sum += partial[b];
  sums[threadIdx.x] = sum;
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride)
      sums[threadIdx.x] += sums[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0)
    *total = sums[0];
}

// Doubles each value, then block 0 adds up what every block wrote, past a grid-wide barrier.
__global__ void doubleThenSum(const float *in, float *doubled, float *total) {
  cooperative_groups::grid_group grid = cooperative_groups::this_grid();
  doubled[grid.thread_rank()] = 2 * in[grid.thread_rank()];
  grid.sync();
  if (grid.thread_rank() == 0) {
    float sum = 0;
    for (unsigned long long k = 0; k < grid.size(); ++k)
      sum += doubled[k];
    *total = sum;
  }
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

// Sums of 1 .. 64, as two warps of 32 (or four tiles of 16).
void warp_sums(void (*kernel)(const int *, int *), int *sums, int groups = 2) {
  int *in = nullptr, *out = nullptr;
  int values[64];
  for (int k = 0; k < 64; ++k)
    values[k] = k + 1;
  checks::expect_status(cudaMalloc(&in, sizeof values), cudaSuccess, "cudaMalloc in");
  checks::expect_status(cudaMalloc(&out, groups * sizeof(int)), cudaSuccess, "cudaMalloc out");
  checks::expect_status(cudaMemcpy(in, values, sizeof values, cudaMemcpyHostToDevice), cudaSuccess,
                        "cudaMemcpy in");
  kernel<<<1, 64>>>(in, out);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "the warp sums");
  checks::expect_status(cudaMemcpy(sums, out, groups * sizeof(int), cudaMemcpyDeviceToHost),
                        cudaSuccess, "cudaMemcpy out");
  checks::expect_status(cudaFree(in), cudaSuccess, "cudaFree in");
  checks::expect_status(cudaFree(out), cudaSuccess, "cudaFree out");
}

void unordered_increment() {
  int *values = nullptr, *total = nullptr;
  checks::expect_status(cudaMalloc(&values, 1024 * sizeof(int)), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaMalloc(&total, sizeof(int)), cudaSuccess, "cudaMalloc total");
  checks::expect_status(cudaMemset(values, 1, 1024 * sizeof(int)), cudaSuccess, "cudaMemset");
  checks::expect_status(cudaMemset(total, 0, sizeof(int)), cudaSuccess, "cudaMemset total");
  countPositive<<<8, 128>>>(values, 1024, total);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "countPositive");
  int counted = 0;
  checks::expect_status(cudaMemcpy(&counted, total, sizeof counted, cudaMemcpyDeviceToHost),
                        cudaSuccess, "cudaMemcpy");
  checks::expect(counted > 0 && counted <= 1024, "some of the 1,024 counted");
  checks::expect_status(cudaFree(values), cudaSuccess, "cudaFree");
  checks::expect_status(cudaFree(total), cudaSuccess, "cudaFree total");
}

void neighbour_overwrite() {
  float *values = nullptr;
  checks::expect_status(cudaMalloc(&values, 512 * sizeof(float)), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaMemset(values, 0, 512 * sizeof(float)), cudaSuccess, "cudaMemset");
  smoothInPlace<<<4, 128>>>(values, 512);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "smoothInPlace");
  checks::expect_status(cudaFree(values), cudaSuccess, "cudaFree");
}

void warps_in_global() {
  int *scratch = nullptr, *out = nullptr;
  checks::expect_status(cudaMalloc(&scratch, 64 * sizeof(int)), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaMalloc(&out, 64 * sizeof(int)), cudaSuccess, "cudaMalloc out");
  nextWarpsSquares<<<1, 64>>>(scratch, out);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "nextWarpsSquares");
  checks::expect_status(cudaFree(scratch), cudaSuccess, "cudaFree");
  checks::expect_status(cudaFree(out), cudaSuccess, "cudaFree out");
}

void missing_syncwarp() {
  int sums[2];
  warp_sums(warpSums, sums);
  checks::expect(sums[0] == 528 && sums[1] == 1552, "the warps' sums (warps in step)");
}

// Everything freed, every byte written before it is read, warps synchronized: no tool finds
// anything.
void clean() {
  float *data = nullptr;
  checks::expect_status(cudaMalloc(&data, 1000 * sizeof(float)), cudaSuccess, "cudaMalloc");
  checks::expect_status(cudaMemset(data, 0, 1000 * sizeof(float)), cudaSuccess, "cudaMemset");
  scale<<<4, 256>>>(data, 1000, 2.0f);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "scale");
  incrementBytes<<<34, 3>>>(reinterpret_cast<char *>(data), 100);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "incrementBytes");
  char bytes[100];
  checks::expect_status(cudaMemcpy(bytes, data, sizeof bytes, cudaMemcpyDeviceToHost), cudaSuccess,
                        "cudaMemcpy bytes");
  checks::expect(bytes[0] == 1 && bytes[99] == 1, "each byte incremented once");
  checks::expect_status(cudaFree(data), cudaSuccess, "cudaFree");
  int sums[2];
  warp_sums(warpSumsSynced, sums);
  checks::expect(sums[0] == 528 && sums[1] == 1552, "the warps' sums");
  int tile_sums[4];
  warp_sums(tileSums, tile_sums, 4);
  checks::expect(tile_sums[0] == 136 && tile_sums[3] == 904, "the tiles' sums");
  // Blocks that pass results through a fence and an atomic ticket.
  float *in = nullptr, *partial = nullptr, *total = nullptr;
  unsigned *tickets = nullptr;
  std::vector<float> ones(3000, 1.0f);
  checks::expect_status(cudaMalloc(&in, 3000 * sizeof(float)), cudaSuccess, "cudaMalloc in");
  checks::expect_status(cudaMalloc(&partial, 8 * sizeof(float)), cudaSuccess, "cudaMalloc partial");
  checks::expect_status(cudaMalloc(&total, sizeof(float)), cudaSuccess, "cudaMalloc total");
  checks::expect_status(cudaMalloc(&tickets, sizeof(unsigned)), cudaSuccess, "cudaMalloc tickets");
  checks::expect_status(cudaMemcpy(in, ones.data(), 3000 * sizeof(float), cudaMemcpyHostToDevice),
                        cudaSuccess, "cudaMemcpy in");
  checks::expect_status(cudaMemset(tickets, 0, sizeof(unsigned)), cudaSuccess, "cudaMemset");
  sumWithLastBlock<<<8, 128>>>(in, 3000, partial, tickets, total);
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "sumWithLastBlock");
  float sum = 0;
  checks::expect_status(cudaMemcpy(&sum, total, sizeof sum, cudaMemcpyDeviceToHost), cudaSuccess,
                        "cudaMemcpy total");
  checks::expect(sum == 3000.0f, "the last block's sum");
  // Blocks that meet at a grid-wide barrier.
  float *doubled = nullptr;
  checks::expect_status(cudaMalloc(&doubled, 1024 * sizeof(float)), cudaSuccess,
                        "cudaMalloc doubled");
  void *args[] = {&in, &doubled, &total};
  checks::expect_status(cudaLaunchCooperativeKernel(reinterpret_cast<const void *>(doubleThenSum),
                                                    dim3(8), dim3(128), args, 0, nullptr),
                        cudaSuccess, "cudaLaunchCooperativeKernel");
  checks::expect_status(cudaDeviceSynchronize(), cudaSuccess, "doubleThenSum");
  checks::expect_status(cudaMemcpy(&sum, total, sizeof sum, cudaMemcpyDeviceToHost), cudaSuccess,
                        "cudaMemcpy total");
  checks::expect(sum == 2048.0f, "the sum past the grid's barrier");
  checks::expect_status(cudaFree(doubled), cudaSuccess, "cudaFree doubled");
  for (void *p : {static_cast<void *>(in), static_cast<void *>(partial), static_cast<void *>(total),
                  static_cast<void *>(tickets)})
    checks::expect_status(cudaFree(p), cudaSuccess, "cudaFree");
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
                                {"missing_syncwarp", missing_syncwarp},
                                {"unordered_increment", unordered_increment},
                                {"neighbour_overwrite", neighbour_overwrite},
                                {"warps_in_global", warps_in_global},
                                {"clean", clean}};
  return checks::run_case(cases, argc, argv);
}
