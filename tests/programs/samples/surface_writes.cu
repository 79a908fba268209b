// Surface objects as image kernels use them: a kernel writes a gradient into a 2D uchar4 array
// through surf2Dwrite, a second inverts it in place with surf2Dread and surf2Dwrite, and the host
// reads it back; a layered float surface written layer by layer; reads and writes outside the
// surface with the clamp and zero boundary modes; and the surfaces the runtime refuses.
#include <cstdint>
#include <vector>

#include "sample_check.h"

namespace {

sample::Mismatches wrong("surface_writes");

__global__ void gradient(cudaSurfaceObject_t surface, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < width && y < height)
    surf2Dwrite(make_uchar4(x, y, x + y, 255), surface, x * sizeof(uchar4), y);
}

__global__ void invert(cudaSurfaceObject_t surface, int width, int height) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < width && y < height) {
    uchar4 texel = surf2Dread<uchar4>(surface, x * sizeof(uchar4), y);
    texel.x = 255 - texel.x;
    texel.y = 255 - texel.y;
    texel.z = 255 - texel.z;
    surf2Dwrite(texel, surface, x * sizeof(uchar4), y);
  }
}

void image_in_place() {
  const int width = 50, height = 21;
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<uchar4>();
  cudaArray_t array;
  CUDA_CHECK(cudaMallocArray(&array, &desc, width, height, cudaArraySurfaceLoadStore));
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = array;
  cudaSurfaceObject_t surface;
  CUDA_CHECK(cudaCreateSurfaceObject(&surface, &resource));
  dim3 block(16, 16), grid((width + 15) / 16, (height + 15) / 16);
  gradient<<<grid, block>>>(surface, width, height);
  CUDA_CHECK_LAUNCH();
  invert<<<grid, block>>>(surface, width, height);
  CUDA_CHECK_LAUNCH();
  std::vector<uchar4> image(width * height);
  CUDA_CHECK(cudaMemcpy2DFromArray(image.data(), width * sizeof(uchar4), array, 0, 0,
                                   width * sizeof(uchar4), height, cudaMemcpyDeviceToHost));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uchar4 got = image[y * width + x];
      const uchar4 expected = {uint8_t(255 - x), uint8_t(255 - y), uint8_t(255 - (x + y)), 255};
      if (got.x != expected.x || got.y != expected.y || got.z != expected.z || got.w != 255)
        wrong.report("(%d,%d): (%d,%d,%d,%d), expected (%d,%d,%d,255)", x, y, got.x, got.y,
                     got.z, got.w, expected.x, expected.y, expected.z);
    }
  CUDA_CHECK(cudaDestroySurfaceObject(surface));
  CUDA_CHECK(cudaFreeArray(array));
}

__global__ void fill_layers(cudaSurfaceObject_t surface, int width, int height, int layers) {
  const int x = threadIdx.x, y = threadIdx.y;
  if (x < width && y < height)
    for (int layer = 0; layer < layers; ++layer)
      surf2DLayeredwrite(float(layer * 1000 + y * width + x), surface, x * sizeof(float), y,
                         layer);
}

// Reads and writes at coordinates outside a 4 x 2 float surface.
__global__ void outside(cudaSurfaceObject_t surface, float *out) {
  out[0] = surf2Dread<float>(surface, 7 * sizeof(float), 1, cudaBoundaryModeClamp);  // (3, 1)
  out[1] = surf2Dread<float>(surface, -1 * int(sizeof(float)), 0, cudaBoundaryModeClamp); // (0, 0)
  out[2] = surf2Dread<float>(surface, 0, 5, cudaBoundaryModeZero);
  surf2Dwrite(-1.0f, surface, 9 * sizeof(float), 0, cudaBoundaryModeZero); // dropped
  surf2Dwrite(-2.0f, surface, 1 * sizeof(float), -3, cudaBoundaryModeClamp); // lands on (1, 0)
}

void layers_and_boundaries() {
  const int width = 4, height = 2, layers = 3;
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t array;
  CUDA_CHECK(cudaMalloc3DArray(&array, &desc, make_cudaExtent(width, height, layers),
                               cudaArrayLayered | cudaArraySurfaceLoadStore));
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = array;
  cudaSurfaceObject_t surface;
  CUDA_CHECK(cudaCreateSurfaceObject(&surface, &resource));
  fill_layers<<<1, dim3(width, height)>>>(surface, width, height, layers);
  CUDA_CHECK_LAUNCH();
  std::vector<float> all(width * height * layers);
  cudaMemcpy3DParms copy = {};
  copy.srcArray = array;
  copy.dstPtr = make_cudaPitchedPtr(all.data(), width * sizeof(float), width, height);
  copy.extent = make_cudaExtent(width, height, layers);
  copy.kind = cudaMemcpyDeviceToHost;
  CUDA_CHECK(cudaMemcpy3D(&copy));
  for (int layer = 0; layer < layers; ++layer)
    for (int i = 0; i < width * height; ++i)
      if (all[layer * width * height + i] != float(layer * 1000 + i))
        wrong.report("layer %d texel %d: %g", layer, i, all[layer * width * height + i]);
  CUDA_CHECK(cudaDestroySurfaceObject(surface));
  CUDA_CHECK(cudaFreeArray(array));

  // A plain 2D surface for the boundary modes.
  cudaArray_t flat;
  CUDA_CHECK(cudaMallocArray(&flat, &desc, width, height, cudaArraySurfaceLoadStore));
  std::vector<float> texels = {1, 2, 3, 4, 5, 6, 7, 8};
  CUDA_CHECK(cudaMemcpy2DToArray(flat, 0, 0, texels.data(), width * sizeof(float),
                                 width * sizeof(float), height, cudaMemcpyHostToDevice));
  resource.res.array.array = flat;
  CUDA_CHECK(cudaCreateSurfaceObject(&surface, &resource));
  sample::DeviceBuffer<float> out(3);
  outside<<<1, 1>>>(surface, out.get());
  CUDA_CHECK_LAUNCH();
  std::vector<float> got;
  out.download(got);
  const float expected[3] = {8, 1, 0};
  for (int k = 0; k < 3; ++k)
    if (got[k] != expected[k])
      wrong.report("read outside %d: %g, expected %g", k, got[k], expected[k]);
  CUDA_CHECK(cudaMemcpy2DFromArray(texels.data(), width * sizeof(float), flat, 0, 0,
                                   width * sizeof(float), height, cudaMemcpyDeviceToHost));
  const std::vector<float> after = {1, -2, 3, 4, 5, 6, 7, 8};
  for (int i = 0; i < width * height; ++i)
    if (texels[i] != after[i])
      wrong.report("after writes outside, texel %d: %g, expected %g", i, texels[i], after[i]);
  CUDA_CHECK(cudaDestroySurfaceObject(surface));

  // An array made without cudaArraySurfaceLoadStore, and memory that is not an array.
  cudaArray_t plain;
  CUDA_CHECK(cudaMallocArray(&plain, &desc, width, height));
  resource.res.array.array = plain;
  if (cudaCreateSurfaceObject(&surface, &resource) != cudaErrorInvalidValue)
    wrong.report("a surface over an array without cudaArraySurfaceLoadStore was not refused");
  cudaGetLastError();
  sample::DeviceBuffer<float> linear(64);
  cudaResourceDesc memory = {};
  memory.resType = cudaResourceTypeLinear;
  memory.res.linear.devPtr = linear.get();
  memory.res.linear.desc = desc;
  memory.res.linear.sizeInBytes = 64 * sizeof(float);
  if (cudaCreateSurfaceObject(&surface, &memory) != cudaErrorInvalidValue)
    wrong.report("a surface over linear memory was not refused");
  cudaGetLastError();
  CUDA_CHECK(cudaFreeArray(plain));
  CUDA_CHECK(cudaFreeArray(flat));
}

} // namespace

int main() {
  sample::program_name = "surface_writes";
  image_in_place();
  layers_and_boundaries();
  return sample::verdict(wrong.count());
}
