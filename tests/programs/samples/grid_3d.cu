// Three-dimensional launches: blocks of 8 x 8 x 4 threads over a volume whose sides are not
// multiples of the block, each thread finding its voxel from all six index components, and a
// grid-stride loop in three dimensions with a grid smaller than the volume.
#include <vector>

#include "sample_check.h"

struct Extent {
  int x, y, z;
};

// Each voxel gets a value from its coordinates and the launch shape it was reached through.
__global__ void fillVolume(int *volume, Extent e) {
  int x = blockIdx.x * blockDim.x + threadIdx.x;
  int y = blockIdx.y * blockDim.y + threadIdx.y;
  int z = blockIdx.z * blockDim.z + threadIdx.z;
  if (x < e.x && y < e.y && z < e.z)
    volume[(z * e.y + y) * e.x + x] = x + 1000 * y + 1000000 * z;
}

__global__ void addStrided(int *volume, Extent e) {
  for (int z = blockIdx.z * blockDim.z + threadIdx.z; z < e.z; z += blockDim.z * gridDim.z)
    for (int y = blockIdx.y * blockDim.y + threadIdx.y; y < e.y; y += blockDim.y * gridDim.y)
      for (int x = blockIdx.x * blockDim.x + threadIdx.x; x < e.x; x += blockDim.x * gridDim.x)
        volume[(z * e.y + y) * e.x + x] += 7;
}

int main() {
  sample::program_name = "grid_3d";
  sample::Mismatches wrong("3D launch");
  for (Extent e : {Extent{64, 32, 16}, Extent{37, 19, 11}, Extent{1, 1, 70}, Extent{130, 3, 2}}) {
    int n = e.x * e.y * e.z;
    sample::DeviceBuffer<int> volume(n);
    CUDA_CHECK(cudaMemset(volume.get(), 0xff, n * sizeof(int)));
    dim3 block(8, 8, 4);
    dim3 grid((e.x + 7) / 8, (e.y + 7) / 8, (e.z + 3) / 4);
    fillVolume<<<grid, block>>>(volume.get(), e);
    CUDA_CHECK_LAUNCH();
    addStrided<<<dim3(2, 1, 2), dim3(4, 4, 2)>>>(volume.get(), e);
    CUDA_CHECK_LAUNCH();
    std::vector<int> got;
    volume.download(got);
    for (int z = 0; z < e.z; ++z)
      for (int y = 0; y < e.y; ++y)
        for (int x = 0; x < e.x; ++x) {
          int expected = x + 1000 * y + 1000000 * z + 7, i = (z * e.y + y) * e.x + x;
          if (got[i] != expected)
            wrong.report("%dx%dx%d, voxel (%d,%d,%d): %d, expected %d", e.x, e.y, e.z, x, y, z,
                         got[i], expected);
        }
  }
  return sample::verdict(wrong.count());
}
