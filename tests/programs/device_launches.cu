// A kernel that launches another from the device (dynamic parallelism, built with -rdc=true and
// the device runtime): the CPU device refuses that kernel, naming the device runtime's call,
// and the kernel it would launch still runs when the host launches it. Exits 0 when so.
#include <cstdio>

__global__ void child(int *out) { out[threadIdx.x] = threadIdx.x + 1; }

__global__ void parent(int *out) { child<<<1, 4>>>(out); }

int main() {
  int *out = nullptr;
  if (cudaMalloc(&out, 4 * sizeof(int)) != cudaSuccess) {
    std::fprintf(stderr, "device_launches: cudaMalloc failed\n");
    return 1;
  }
  child<<<1, 4>>>(out);
  int host[4] = {};
  if (cudaGetLastError() != cudaSuccess ||
      cudaMemcpy(host, out, sizeof host, cudaMemcpyDeviceToHost) != cudaSuccess || host[0] != 1 ||
      host[3] != 4) {
    std::fprintf(stderr, "device_launches: the host's launch of child failed\n");
    return 1;
  }
  parent<<<1, 1>>>(out);
  const cudaError_t refused = cudaGetLastError();
  if (refused != cudaErrorNotSupported) {
    std::fprintf(stderr,
                 "device_launches: parent's launch gave %s, expected cudaErrorNotSupported\n",
                 cudaGetErrorName(refused));
    return 1;
  }
  std::printf("device_launches: refused\n");
  return cudaFree(out) == cudaSuccess ? 0 : 1;
}
