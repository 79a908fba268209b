// An MPI program as multi-GPU clusters run it: each rank takes the device its rank names
// (rank % device count), fills a device buffer with a kernel and hands device buffers straight
// to MPI_Allreduce, then checks the sum. Exit status 0 means every rank saw the right sum.
#include <mpi.h>

#include <cstdio>
#include <vector>

// Sets element i to `rank + 1 + i`.
__global__ void fillRank(int *data, int count, int rank) {
  int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count)
    data[index] = rank + 1 + index;
}

#define CHECK(call)                                                                                \
  do {                                                                                             \
    cudaError_t status_ = (call);                                                                  \
    if (status_ != cudaSuccess) {                                                                  \
      std::fprintf(stderr, "rank %d: %s: %s\n", rank, #call, cudaGetErrorName(status_));           \
      MPI_Abort(MPI_COMM_WORLD, 1);                                                                \
    }                                                                                              \
  } while (0)

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, ranks = 0, devices = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  CHECK(cudaGetDeviceCount(&devices));
  const int device = rank % devices;
  CHECK(cudaSetDevice(device));

  constexpr int n = 4096;
  int *send = nullptr, *sum = nullptr;
  CHECK(cudaMalloc(&send, n * sizeof(int)));
  CHECK(cudaMalloc(&sum, n * sizeof(int)));
  cudaPointerAttributes attributes;
  CHECK(cudaPointerGetAttributes(&attributes, send));
  fillRank<<<(n + 255) / 256, 256>>>(send, n, rank);
  CHECK(cudaGetLastError());
  CHECK(cudaDeviceSynchronize());
  // Device memory is host memory on the CPU device, so MPI reads and writes it directly.
  MPI_Allreduce(send, sum, n, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

  std::vector<int> host(n);
  CHECK(cudaMemcpy(host.data(), sum, n * sizeof(int), cudaMemcpyDeviceToHost));
  int wrong = 0;
  for (int i = 0; i < n; ++i)
    wrong += host[i] != ranks * (ranks + 1) / 2 + ranks * i;
  if (attributes.device != device) {
    std::fprintf(stderr, "rank %d: the buffer is on device %d, not %d\n", rank, attributes.device,
                 device);
    ++wrong;
  }
  int wrong_anywhere = 0;
  MPI_Allreduce(&wrong, &wrong_anywhere, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  if (wrong != 0)
    std::fprintf(stderr, "rank %d (device %d of %d): %d elements wrong\n", rank, device, devices,
                 wrong);
  else
    std::printf("rank %d of %d on device %d of %d: sum correct\n", rank, ranks, device, devices);
  CHECK(cudaFree(send));
  CHECK(cudaFree(sum));
  MPI_Finalize();
  return wrong_anywhere == 0 ? 0 : 1;
}
