// CUDA arrays as programs fill and read them: an image put into a 2D array at an offset and read
// back, a rectangle copied between arrays, the layers of a layered array written and read with
// cudaMemcpy3D on a stream, the deprecated 1D copies, cudaArrayGetInfo, and the errors that
// wrong shapes, channel formats, offsets and handles get.
#include <cstdint>
#include <vector>

#include "sample_check.h"

namespace {

sample::Mismatches wrong("cuda_arrays");

void expect_status(cudaError_t got, cudaError_t expected, const char *what) {
  if (got != expected)
    wrong.report("%s: %s, expected %s", what, cudaGetErrorName(got), cudaGetErrorName(expected));
  cudaGetLastError(); // the expected failure is not this program's error
}

// A 2D array of uchar4 filled at an offset, read back whole and in part.
void image_round_trip() {
  const int width = 37, height = 23; // the array
  const int part_w = 20, part_h = 9, at_x = 11, at_y = 5;
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<uchar4>();
  cudaArray_t array = nullptr;
  CUDA_CHECK(cudaMallocArray(&array, &desc, width, height));
  std::vector<uchar4> zero(width * height, uchar4{0, 0, 0, 0});
  CUDA_CHECK(cudaMemcpy2DToArray(array, 0, 0, zero.data(), width * sizeof(uchar4),
                                 width * sizeof(uchar4), height, cudaMemcpyHostToDevice));
  // The part comes from a host image with a pitch wider than its rows.
  const int host_pitch = 64;
  std::vector<uchar4> part(host_pitch * part_h);
  for (int y = 0; y < part_h; ++y)
    for (int x = 0; x < host_pitch; ++x)
      part[y * host_pitch + x] = uchar4{uint8_t(x), uint8_t(y), uint8_t(x ^ y), 7};
  CUDA_CHECK(cudaMemcpy2DToArray(array, at_x * sizeof(uchar4), at_y, part.data(),
                                 host_pitch * sizeof(uchar4), part_w * sizeof(uchar4), part_h,
                                 cudaMemcpyHostToDevice));
  std::vector<uchar4> whole(width * height);
  CUDA_CHECK(cudaMemcpy2DFromArray(whole.data(), width * sizeof(uchar4), array, 0, 0,
                                   width * sizeof(uchar4), height, cudaMemcpyDeviceToHost));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool inside = x >= at_x && x < at_x + part_w && y >= at_y && y < at_y + part_h;
      const uchar4 expected = inside ? part[(y - at_y) * host_pitch + (x - at_x)] : uchar4{};
      const uchar4 got = whole[y * width + x];
      if (got.x != expected.x || got.y != expected.y || got.z != expected.z || got.w != expected.w)
        wrong.report("image (%d,%d): (%d,%d,%d,%d), expected (%d,%d,%d,%d)", x, y, got.x, got.y,
                     got.z, got.w, expected.x, expected.y, expected.z, expected.w);
    }

  // A rectangle into a second array, then through device memory with the deprecated 1D copy.
  cudaArray_t copy = nullptr;
  CUDA_CHECK(cudaMallocArray(&copy, &desc, part_w, part_h));
  CUDA_CHECK(cudaMemcpy2DArrayToArray(copy, 0, 0, array, at_x * sizeof(uchar4), at_y,
                                      part_w * sizeof(uchar4), part_h, cudaMemcpyDeviceToDevice));
  sample::DeviceBuffer<uchar4> linear(part_w * part_h);
  CUDA_CHECK(cudaMemcpyFromArray(linear.get(), copy, 0, 0, part_w * part_h * sizeof(uchar4),
                                 cudaMemcpyDeviceToDevice));
  std::vector<uchar4> back;
  linear.download(back);
  for (int y = 0; y < part_h; ++y)
    for (int x = 0; x < part_w; ++x) {
      const uchar4 expected = part[y * host_pitch + x], got = back[y * part_w + x];
      if (got.x != expected.x || got.y != expected.y || got.z != expected.z)
        wrong.report("copied part (%d,%d): (%d,%d,%d), expected (%d,%d,%d)", x, y, got.x, got.y,
                     got.z, expected.x, expected.y, expected.z);
    }
  // Row 3 of the second array rewritten from the host with the 1D copy.
  std::vector<uchar4> row(part_w, uchar4{9, 9, 9, 9});
  CUDA_CHECK(cudaMemcpyToArray(copy, 0, 3, row.data(), part_w * sizeof(uchar4),
                               cudaMemcpyHostToDevice));
  uchar4 texel;
  CUDA_CHECK(cudaMemcpy2DFromArray(&texel, sizeof texel, copy, 4 * sizeof(uchar4), 3,
                                   sizeof texel, 1, cudaMemcpyDeviceToHost));
  if (texel.x != 9 || texel.w != 9)
    wrong.report("row written with cudaMemcpyToArray reads (%d,%d)", texel.x, texel.w);

  // Copies that would leave the array.
  expect_status(cudaMemcpy2DToArray(array, (width - 1) * sizeof(uchar4), 0, part.data(),
                                    host_pitch * sizeof(uchar4), 2 * sizeof(uchar4), 1,
                                    cudaMemcpyHostToDevice),
                cudaErrorInvalidValue, "copy past the right edge");
  expect_status(cudaMemcpy2DFromArray(whole.data(), width * sizeof(uchar4), array, 0, 1,
                                      width * sizeof(uchar4), height, cudaMemcpyDeviceToHost),
                cudaErrorInvalidValue, "copy past the last row");
  expect_status(cudaMemcpy2DToArray(array, 0, 0, part.data(), 4, 8, 2, cudaMemcpyHostToDevice),
                cudaErrorInvalidPitchValue, "rows wider than their pitch");
  expect_status(cudaMemcpyToArray(copy, 0, part_h - 1, row.data(), 2 * part_w * sizeof(uchar4),
                                  cudaMemcpyHostToDevice),
                cudaErrorInvalidValue, "1D copy past the end");

  cudaChannelFormatDesc info_desc;
  cudaExtent extent;
  unsigned flags = 99;
  CUDA_CHECK(cudaArrayGetInfo(&info_desc, &extent, &flags, array));
  if (info_desc.x != 8 || info_desc.w != 8 || info_desc.f != cudaChannelFormatKindUnsigned ||
      extent.width != size_t(width) || extent.height != size_t(height) || extent.depth != 0 ||
      flags != 0)
    wrong.report("cudaArrayGetInfo: %d bits, kind %d, (%zu,%zu,%zu), flags %u", info_desc.x,
                 info_desc.f, extent.width, extent.height, extent.depth, flags);
  CUDA_CHECK(cudaFreeArray(copy));
  CUDA_CHECK(cudaFreeArray(array));
  // A freed array is no longer a handle.
  expect_status(cudaArrayGetInfo(&info_desc, &extent, &flags, array),
                cudaErrorInvalidResourceHandle, "info of a freed array");
  expect_status(cudaFreeArray(array), cudaErrorInvalidResourceHandle, "freeing twice");
}

// A layered 2D array of floats: every layer written from pitched device memory with one
// cudaMemcpy3DAsync, one layer read back to the host.
void layered_copies() {
  const int width = 19, height = 6, layers = 4;
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t array = nullptr;
  CUDA_CHECK(cudaMalloc3DArray(&array, &desc, make_cudaExtent(width, height, layers),
                               cudaArrayLayered | cudaArraySurfaceLoadStore));
  std::vector<float> host(width * height * layers);
  for (size_t i = 0; i < host.size(); ++i)
    host[i] = float(i) * 0.25f;
  cudaPitchedPtr source;
  CUDA_CHECK(cudaMalloc3D(&source, make_cudaExtent(width * sizeof(float), height, layers)));
  cudaMemcpy3DParms up = {};
  up.srcPtr = make_cudaPitchedPtr(host.data(), width * sizeof(float), width, height);
  up.dstPtr = source;
  up.extent = make_cudaExtent(width * sizeof(float), height, layers);
  up.kind = cudaMemcpyHostToDevice;
  CUDA_CHECK(cudaMemcpy3D(&up));
  cudaStream_t stream;
  CUDA_CHECK(cudaStreamCreate(&stream));
  cudaMemcpy3DParms in = {};
  in.srcPtr = source;
  in.dstArray = array;
  in.extent = make_cudaExtent(width, height, layers); // texels, since an array takes part
  in.kind = cudaMemcpyDeviceToDevice;
  CUDA_CHECK(cudaMemcpy3DAsync(&in, stream));
  std::vector<float> layer(width * height);
  cudaMemcpy3DParms out = {};
  out.srcArray = array;
  out.srcPos = make_cudaPos(0, 0, 2);
  out.dstPtr = make_cudaPitchedPtr(layer.data(), width * sizeof(float), width, height);
  out.extent = make_cudaExtent(width, height, 1);
  out.kind = cudaMemcpyDeviceToHost;
  CUDA_CHECK(cudaMemcpy3DAsync(&out, stream));
  CUDA_CHECK(cudaStreamSynchronize(stream));
  for (int i = 0; i < width * height; ++i)
    if (layer[i] != host[2 * width * height + i])
      wrong.report("layer 2 texel %d: %g, expected %g", i, double(layer[i]),
                   double(host[2 * width * height + i]));
  // Layers 1 and 2 into a second array, from array to array, then layer 1 of it back.
  cudaArray_t second = nullptr;
  CUDA_CHECK(cudaMalloc3DArray(&second, &desc, make_cudaExtent(width, height, 2),
                               cudaArrayLayered));
  cudaMemcpy3DParms across = {};
  across.srcArray = array;
  across.srcPos = make_cudaPos(0, 0, 1);
  across.dstArray = second;
  across.extent = make_cudaExtent(width, height, 2);
  across.kind = cudaMemcpyDeviceToDevice;
  CUDA_CHECK(cudaMemcpy3D(&across));
  out.srcArray = second;
  out.srcPos = make_cudaPos(0, 0, 1);
  CUDA_CHECK(cudaMemcpy3D(&out));
  for (int i = 0; i < width * height; ++i)
    if (layer[i] != host[2 * width * height + i])
      wrong.report("copied layer texel %d: %g, expected %g", i, double(layer[i]),
                   double(host[2 * width * height + i]));
  // Arrays of texels of two sizes.
  cudaChannelFormatDesc wide = cudaCreateChannelDesc<float2>();
  cudaArray_t other = nullptr;
  CUDA_CHECK(cudaMalloc3DArray(&other, &wide, make_cudaExtent(width, height, 2),
                               cudaArrayLayered));
  across.dstArray = other;
  expect_status(cudaMemcpy3D(&across), cudaErrorInvalidValue, "arrays of two texel sizes");
  CUDA_CHECK(cudaFreeArray(other));
  CUDA_CHECK(cudaFreeArray(second));
  out.srcArray = array;

  // One layer too many, and an array and memory on one side.
  out.srcPos = make_cudaPos(0, 0, layers);
  expect_status(cudaMemcpy3D(&out), cudaErrorInvalidValue, "3D copy past the last layer");
  out.srcPos = make_cudaPos(0, 0, 0);
  out.srcPtr = source;
  expect_status(cudaMemcpy3D(&out), cudaErrorInvalidValue, "3D copy with two sources");

  unsigned flags = 0;
  cudaExtent extent;
  CUDA_CHECK(cudaArrayGetInfo(nullptr, &extent, &flags, array));
  if (flags != (cudaArrayLayered | cudaArraySurfaceLoadStore) || extent.depth != size_t(layers))
    wrong.report("layered array: flags %#x, depth %zu", flags, extent.depth);
  CUDA_CHECK(cudaStreamDestroy(stream));
  CUDA_CHECK(cudaFree(source.ptr));
  CUDA_CHECK(cudaFreeArray(array));
}

// Shapes and formats an array may not have.
void refused_arrays() {
  cudaArray_t array = nullptr;
  cudaChannelFormatDesc good = cudaCreateChannelDesc<float2>();
  cudaChannelFormatDesc three = cudaCreateChannelDesc(8, 8, 8, 0, cudaChannelFormatKindUnsigned);
  cudaChannelFormatDesc mixed = cudaCreateChannelDesc(8, 16, 0, 0, cudaChannelFormatKindSigned);
  cudaChannelFormatDesc byte_float = cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaChannelFormatDesc none = cudaCreateChannelDesc(0, 0, 0, 0, cudaChannelFormatKindNone);
  expect_status(cudaMallocArray(&array, &three, 4, 4), cudaErrorInvalidChannelDescriptor,
                "three channels");
  expect_status(cudaMallocArray(&array, &mixed, 4, 4), cudaErrorInvalidChannelDescriptor,
                "channels of two widths");
  expect_status(cudaMallocArray(&array, &byte_float, 4, 4), cudaErrorInvalidChannelDescriptor,
                "8-bit floats");
  expect_status(cudaMallocArray(&array, &none, 4, 4), cudaErrorInvalidChannelDescriptor,
                "no channels");
  expect_status(cudaMallocArray(&array, &good, 0, 4), cudaErrorInvalidValue, "no width");
  cudaDeviceProp prop;
  CUDA_CHECK(cudaGetDeviceProperties(&prop, 0));
  expect_status(cudaMallocArray(&array, &good, prop.maxTexture2D[0] + 1, 1),
                cudaErrorInvalidValue, "wider than maxTexture2D");
  expect_status(cudaMalloc3DArray(&array, &good,
                                  make_cudaExtent(4, 4, prop.maxTexture2DLayered[2] + 1),
                                  cudaArrayLayered),
                cudaErrorInvalidValue, "more layers than maxTexture2DLayered");
  expect_status(cudaMallocArray(nullptr, &good, 4, 4), cudaErrorInvalidValue, "no handle");
  expect_status(cudaMallocArray(&array, &good, 4, 4, cudaArrayLayered), cudaErrorInvalidValue,
                "layered 2D array from cudaMallocArray");
  expect_status(cudaMalloc3DArray(&array, &good, make_cudaExtent(4, 0, 3), 0),
                cudaErrorInvalidValue, "depth without height");
  expect_status(cudaMalloc3DArray(&array, &good, make_cudaExtent(4, 5, 6), cudaArrayCubemap),
                cudaErrorInvalidValue, "cubemap with unequal sides");
  expect_status(cudaMalloc3DArray(&array, &good, make_cudaExtent(4, 4, 12), cudaArrayCubemap),
                cudaErrorInvalidValue, "cubemap of 12 faces unlayered");
  expect_status(cudaMalloc3DArray(&array, &good, make_cudaExtent(4, 4, 0), cudaArrayLayered),
                cudaErrorInvalidValue, "layered array without layers");
  // The shapes that are allowed.
  struct Shape {
    cudaExtent extent;
    unsigned flags;
  };
  for (Shape shape : {Shape{make_cudaExtent(8, 0, 0), 0}, Shape{make_cudaExtent(8, 0, 3),
                                                                  cudaArrayLayered},
                      Shape{make_cudaExtent(8, 4, 2), 0}, Shape{make_cudaExtent(8, 8, 6),
                                                                  cudaArrayCubemap},
                      Shape{make_cudaExtent(8, 8, 12), cudaArrayCubemap | cudaArrayLayered}}) {
    CUDA_CHECK(cudaMalloc3DArray(&array, &good, shape.extent, shape.flags));
    CUDA_CHECK(cudaFreeArray(array));
  }
  CUDA_CHECK(cudaFreeArray(nullptr)); // nothing to do
}

} // namespace

int main() {
  sample::program_name = "cuda_arrays";
  image_round_trip();
  layered_copies();
  refused_arrays();
  return sample::verdict(wrong.count());
}
