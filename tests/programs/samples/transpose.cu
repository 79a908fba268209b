// Matrix transpose through shared memory in the usual form: 32 x 32 tiles padded to 33 columns
// against bank conflicts, blocks of 32 x 8 threads each moving four rows, reads and writes both
// coalesced; non-square sizes that are not multiples of the tile.
#include <vector>

#include "sample_check.h"

constexpr int kTile = 32;
constexpr int kRows = 8;

__global__ void transpose(const float *in, float *out, int width, int height) {
  __shared__ float tile[kTile][kTile + 1];
  int x = blockIdx.x * kTile + threadIdx.x;
  int y = blockIdx.y * kTile + threadIdx.y;
  for (int j = 0; j < kTile; j += kRows)
    if (x < width && y + j < height)
      tile[threadIdx.y + j][threadIdx.x] = in[(y + j) * width + x];
  __syncthreads();
  x = blockIdx.y * kTile + threadIdx.x; // the output's columns are the input's rows
  y = blockIdx.x * kTile + threadIdx.y;
  for (int j = 0; j < kTile; j += kRows)
    if (x < height && y + j < width)
      out[(y + j) * height + x] = tile[threadIdx.x][threadIdx.y + j];
}

int main() {
  sample::program_name = "transpose";
  sample::Mismatches wrong("transpose");
  struct Size {
    int width, height;
  };
  for (Size size : {Size{256, 256}, Size{1000, 37}, Size{33, 513}, Size{1, 100}}) {
    int n = size.width * size.height;
    std::vector<float> matrix(n);
    for (int i = 0; i < n; ++i)
      matrix[i] = static_cast<float>(i) * 0.5f - 7.0f;
    sample::DeviceBuffer<float> in(n), out(n);
    in.upload(matrix);
    CUDA_CHECK(cudaMemset(out.get(), 0xff, n * sizeof(float))); // NaNs where nothing is written
    dim3 block(kTile, kRows);
    dim3 grid((size.width + kTile - 1) / kTile, (size.height + kTile - 1) / kTile);
    transpose<<<grid, block>>>(in.get(), out.get(), size.width, size.height);
    CUDA_CHECK_LAUNCH();
    std::vector<float> transposed;
    out.download(transposed);
    for (int r = 0; r < size.height; ++r)
      for (int c = 0; c < size.width; ++c) {
        float expected = matrix[r * size.width + c], got = transposed[c * size.height + r];
        if (got != expected)
          wrong.report("%dx%d: out[%d][%d] = %g, expected %g", size.width, size.height, c, r,
                       static_cast<double>(got), static_cast<double>(expected));
      }
  }
  return sample::verdict(wrong.count());
}
