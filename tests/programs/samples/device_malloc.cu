// Device malloc and free: each thread builds a linked list of its own in heap memory, sums it
// and frees it; one kernel allocates what a later kernel reads and frees; a request beyond the
// heap (cudaLimitMallocHeapSize) gives a null pointer, as on a GPU.
#include <vector>

#include "sample_check.h"

struct Node {
  int value;
  Node *next;
};

__global__ void listSums(int *sums, int length) {
  const int t = blockIdx.x * blockDim.x + threadIdx.x;
  Node *head = nullptr;
  for (int k = 0; k < length; ++k) {
    Node *node = static_cast<Node *>(malloc(sizeof(Node)));
    if (node == nullptr) {
      sums[t] = -1;
      return;
    }
    node->value = t * 100 + k;
    node->next = head;
    head = node;
  }
  int sum = 0;
  while (head != nullptr) {
    Node *next = head->next;
    sum += head->value;
    free(head);
    head = next;
  }
  sums[t] = sum;
}

__global__ void allocateOne(int **slot, int value) {
  int *p = static_cast<int *>(malloc(sizeof(int)));
  if (p != nullptr)
    *p = value;
  *slot = p;
}

__global__ void readAndFree(int **slot, int *out) {
  *out = **slot;
  free(*slot);
}

__global__ void tooLarge(int *got) { *got = malloc(size_t(1) << 40) != nullptr; }

int main() {
  sample::program_name = "device_malloc";
  CUDA_CHECK(cudaDeviceSetLimit(cudaLimitMallocHeapSize, 16 << 20));
  const int blocks = 8, threads = 64, length = 20;
  sample::DeviceBuffer<int> sums(blocks * threads);
  listSums<<<blocks, threads>>>(sums.get(), length);
  CUDA_CHECK_LAUNCH();
  std::vector<int> host;
  sums.download(host);
  sample::Mismatches wrong("list sum");
  for (int t = 0; t < blocks * threads; ++t) {
    const int expected = t * 100 * length + length * (length - 1) / 2;
    if (host[t] != expected)
      wrong.report("thread %d summed %d, expected %d", t, host[t], expected);
  }
  sample::DeviceBuffer<int *> slot(1);
  sample::DeviceBuffer<int> value(1);
  allocateOne<<<1, 1>>>(slot.get(), 4242);
  CUDA_CHECK_LAUNCH();
  readAndFree<<<1, 1>>>(slot.get(), value.get());
  CUDA_CHECK_LAUNCH();
  std::vector<int> read;
  value.download(read);
  if (read[0] != 4242)
    wrong.report("a block allocated in one kernel read %d in the next", read[0]);
  tooLarge<<<1, 1>>>(value.get());
  CUDA_CHECK_LAUNCH();
  value.download(read);
  if (read[0] != 0)
    wrong.report("a terabyte came from a 16 MiB heap");
  return sample::verdict(wrong.count());
}
