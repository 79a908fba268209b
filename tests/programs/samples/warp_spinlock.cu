// A spin lock in global memory taken by lanes of the same warp: each thread spins on atomicCAS
// until it holds the lock, updates a counter and a log without atomics, and releases the lock
// with atomicExch. The lanes that spin must not keep the holder from reaching its release
// (independent thread scheduling, since sm_70). Blocks contend for the same lock too.
#include <vector>

#include "sample_check.h"

__device__ void acquire(int *lock) {
  while (atomicCAS(lock, 0, 1) != 0) {
  }
  __threadfence();
}

__device__ void release(int *lock) {
  __threadfence();
  atomicExch(lock, 0);
}

// Each thread enters the critical section `rounds` times, appending its id to the log.
__global__ void countUnderLock(int *lock, volatile int *counter, int *log, int rounds) {
  int id = blockIdx.x * blockDim.x + threadIdx.x;
  for (int r = 0; r < rounds; ++r) {
    acquire(lock);
    int position = *counter;
    log[position] = id;
    *counter = position + 1;
    release(lock);
  }
}

struct Case {
  int blocks, threads, rounds;
};

int main() {
  sample::program_name = "warp_spinlock";
  int mismatches = 0;
  // One warp; a block of several warps; several blocks.
  for (Case test : {Case{1, 32, 4}, Case{1, 128, 2}, Case{8, 64, 2}}) {
    int threads = test.blocks * test.threads, entries = threads * test.rounds;
    sample::DeviceBuffer<int> lock(1), counter(1), log(entries);
    CUDA_CHECK(cudaMemset(lock.get(), 0, sizeof(int)));
    CUDA_CHECK(cudaMemset(counter.get(), 0, sizeof(int)));
    CUDA_CHECK(cudaMemset(log.get(), 0xff, entries * sizeof(int)));
    countUnderLock<<<test.blocks, test.threads>>>(lock.get(), counter.get(), log.get(),
                                                  test.rounds);
    CUDA_CHECK_LAUNCH();
    std::vector<int> count, entered, held;
    counter.download(count);
    log.download(entered);
    lock.download(held);
    sample::Mismatches wrong("spin lock");
    // Mutual exclusion loses no update: the counter reached every entry, and each thread
    // appears in the log exactly `rounds` times.
    if (count[0] != entries)
      wrong.report("%d threads x %d rounds: counter %d", threads, test.rounds, count[0]);
    if (held[0] != 0)
      wrong.report("the lock is still held");
    std::vector<int> times(threads, 0);
    for (int id : entered) {
      if (id < 0 || id >= threads)
        wrong.report("log entry %d is no thread", id);
      else
        ++times[id];
    }
    for (int id = 0; id < threads; ++id)
      if (times[id] != test.rounds)
        wrong.report("thread %d entered %d times, expected %d", id, times[id], test.rounds);
    mismatches += wrong.count();
  }
  return sample::verdict(mismatches);
}
