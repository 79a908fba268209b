// Jacobi steps of the 2D Laplace equation: each interior cell becomes the mean of its four
// neighbours, read from a 16 x 16 tile in shared memory with a one-cell halo loaded by the
// tile's edge threads; boundary cells stay fixed. Several steps, ping-ponging two grids.
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "sample_check.h"

constexpr int kTile = 16;

__global__ void jacobiStep(const float *in, float *out, int width, int height) {
  __shared__ float tile[kTile + 2][kTile + 2];
  int x = blockIdx.x * kTile + threadIdx.x, y = blockIdx.y * kTile + threadIdx.y;
  int tx = threadIdx.x + 1, ty = threadIdx.y + 1;
  bool inside = x < width && y < height;
  if (inside) {
    tile[ty][tx] = in[y * width + x];
    if (threadIdx.x == 0 && x > 0)
      tile[ty][0] = in[y * width + x - 1];
    if ((threadIdx.x == kTile - 1 || x == width - 1) && x + 1 < width)
      tile[ty][tx + 1] = in[y * width + x + 1];
    if (threadIdx.y == 0 && y > 0)
      tile[0][tx] = in[(y - 1) * width + x];
    if ((threadIdx.y == kTile - 1 || y == height - 1) && y + 1 < height)
      tile[ty + 1][tx] = in[(y + 1) * width + x];
  }
  __syncthreads();
  if (!inside)
    return;
  bool boundary = x == 0 || y == 0 || x == width - 1 || y == height - 1;
  out[y * width + x] =
      boundary
          ? tile[ty][tx]
          : 0.25f * ((tile[ty - 1][tx] + tile[ty + 1][tx]) + (tile[ty][tx - 1] + tile[ty][tx + 1]));
}

// The same arithmetic in the same order: the additions round alike and the multiplication by
// 0.25 is exact, so the grids must match bit for bit.
static void hostJacobiStep(const std::vector<float> &in, std::vector<float> &out, int width,
                           int height) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float *c = &in[y * width + x];
      bool boundary = x == 0 || y == 0 || x == width - 1 || y == height - 1;
      out[y * width + x] = boundary ? *c : 0.25f * ((c[-width] + c[width]) + (c[-1] + c[1]));
    }
}

struct Case {
  int width, height, steps;
};

int main() {
  sample::program_name = "stencil";
  std::mt19937 random(5);
  int mismatches = 0;
  // Whole tiles; partial tiles on both edges; a grid narrower than one tile.
  for (Case test : {Case{256, 192, 6}, Case{257, 130, 5}, Case{9, 40, 4}}) {
    sample::Mismatches wrong("jacobi");
    // Multiples of 2^-16 in [0, 1]: a few steps keep every value a multiple of 2^-(16+2*steps),
    // far from the subnormal range, so flushing (-use_fast_math) changes nothing.
    std::uniform_int_distribution<int> fraction(0, 1 << 16);
    std::vector<float> grid(test.width * test.height);
    for (float &v : grid)
      v = std::ldexp(static_cast<float>(fraction(random)), -16);
    sample::DeviceBuffer<float> front(grid.size()), back(grid.size());
    front.upload(grid);
    std::vector<float> host = grid, next(grid.size());
    dim3 block(kTile, kTile);
    dim3 blocks((test.width + kTile - 1) / kTile, (test.height + kTile - 1) / kTile);
    float *in = front.get(), *out = back.get();
    for (int step = 0; step < test.steps; ++step) {
      jacobiStep<<<blocks, block>>>(in, out, test.width, test.height);
      CUDA_CHECK_LAUNCH();
      std::swap(in, out);
      hostJacobiStep(host, next, test.width, test.height);
      std::swap(host, next);
    }
    std::vector<float> device(grid.size());
    CUDA_CHECK(cudaMemcpy(device.data(), in, grid.size() * sizeof(float), cudaMemcpyDeviceToHost));
    for (int i = 0; i < test.width * test.height; ++i)
      if (device[i] != host[i])
        wrong.report("%dx%d, cell (%d,%d): %.9g, expected %.9g", test.width, test.height,
                     i % test.width, i / test.width, device[i], host[i]);
    mismatches += wrong.count();
  }
  return sample::verdict(mismatches);
}
