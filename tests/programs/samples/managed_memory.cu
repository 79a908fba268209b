// Unified memory: arrays from cudaMallocManaged written on the host, updated by kernels and
// read back on the host after cudaDeviceSynchronize, with no explicit copies; a linked list
// built on the host and walked on the device through managed pointers.
#include "sample_check.h"

struct Node {
  int value;
  Node *next;
};

__global__ void triple(int *values, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n)
    values[i] *= 3;
}

__global__ void sumList(const Node *head, long long *sum) {
  long long total = 0;
  for (const Node *node = head; node; node = node->next)
    total += node->value;
  *sum = total;
}

int main() {
  sample::program_name = "managed_memory";
  sample::Mismatches wrong("managed memory");
  const int n = 100000;
  int *values = nullptr;
  CUDA_CHECK(cudaMallocManaged(&values, n * sizeof(int)));
  for (int i = 0; i < n; ++i)
    values[i] = i - n / 2;
  triple<<<(n + 255) / 256, 256>>>(values, n);
  CUDA_CHECK_LAUNCH();
  for (int i = 0; i < n; ++i)
    if (values[i] != 3 * (i - n / 2))
      wrong.report("element %d: %d, expected %d", i, values[i], 3 * (i - n / 2));

  const int length = 1000;
  Node *nodes = nullptr;
  long long *sum = nullptr;
  CUDA_CHECK(cudaMallocManaged(&nodes, length * sizeof(Node)));
  CUDA_CHECK(cudaMallocManaged(&sum, sizeof(long long)));
  long long expected = 0;
  for (int k = 0; k < length; ++k) {
    // Linked back to front, so the walk jumps around the allocation.
    nodes[k].value = k * k;
    nodes[k].next = k > 0 ? &nodes[k - 1] : nullptr;
    expected += k * k;
  }
  sumList<<<1, 1>>>(&nodes[length - 1], sum);
  CUDA_CHECK_LAUNCH();
  if (*sum != expected)
    wrong.report("list sum %lld, expected %lld", *sum, expected);
  CUDA_CHECK(cudaFree(values));
  CUDA_CHECK(cudaFree(nodes));
  CUDA_CHECK(cudaFree(sum));
  return sample::verdict(wrong.count());
}
