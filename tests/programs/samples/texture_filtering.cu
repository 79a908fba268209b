// Texture objects as image programs use them: a bilinear resize of an 8-bit RGBA image through
// a CUDA array (clamped, linear filtering, texels read as normalised floats), checked bit for
// bit against a host reference that weighs texels as the texture unit does (8 fractional bits);
// the wrap, mirror and border address modes on normalised coordinates; a 1D lookup table in
// linear memory; integer texels in pitched memory; 3D and layered textures; a gather; texture
// and surface objects destroyed while a kernel queued before still uses them.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sample_check.h"

namespace {

sample::Mismatches wrong("texture_filtering");

cudaTextureObject_t make_texture(const cudaResourceDesc &resource, cudaTextureAddressMode mode,
                                 cudaTextureFilterMode filter, cudaTextureReadMode read,
                                 bool normalized) {
  cudaTextureDesc desc = {};
  desc.addressMode[0] = desc.addressMode[1] = desc.addressMode[2] = mode;
  desc.filterMode = filter;
  desc.readMode = read;
  desc.normalizedCoords = normalized;
  desc.borderColor[0] = desc.borderColor[1] = desc.borderColor[2] = 0.25f;
  desc.borderColor[3] = 0.5f;
  cudaTextureObject_t texture = 0;
  CUDA_CHECK(cudaCreateTextureObject(&texture, &resource, &desc, nullptr));
  return texture;
}

cudaResourceDesc array_resource(cudaArray_t array) {
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = array;
  return resource;
}

// ---- Bilinear resize ----

__global__ void resize(cudaTextureObject_t image, float4 *out, int width, int height, float sx,
                       float sy) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x < width && y < height)
    out[y * width + x] = tex2D<float4>(image, (x + 0.5f) * sx, (y + 0.5f) * sy);
}

float weight_of(float fraction) { return std::nearbyint(fraction * 256.0f) / 256.0f; }

// What the texture unit returns for a clamped bilinear fetch at (x, y) in texels.
float4 bilinear_reference(const std::vector<uchar4> &image, int width, int height, float x,
                          float y) {
  const float xb = x - 0.5f, yb = y - 0.5f;
  const int i = int(std::floor(xb)), j = int(std::floor(yb));
  const float a = weight_of(xb - std::floor(xb)), b = weight_of(yb - std::floor(yb));
  float sum[4] = {0, 0, 0, 0};
  for (int corner = 0; corner < 4; ++corner) {
    const int dx = corner & 1, dy = corner >> 1;
    const int tx = std::min(std::max(i + dx, 0), width - 1);
    const int ty = std::min(std::max(j + dy, 0), height - 1);
    const float w = (1.0f * (dx ? a : 1.0f - a)) * (dy ? b : 1.0f - b);
    const uchar4 t = image[ty * width + tx];
    const float channels[4] = {t.x / 255.0f, t.y / 255.0f, t.z / 255.0f, t.w / 255.0f};
    for (int c = 0; c < 4; ++c)
      sum[c] += w * channels[c];
  }
  return float4{sum[0], sum[1], sum[2], sum[3]};
}

void bilinear_resize() {
  const int width = 45, height = 29, out_width = 70, out_height = 20;
  std::vector<uchar4> image(width * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image[y * width + x] = uchar4{uint8_t(x * 5), uint8_t(y * 8), uint8_t((x * y) & 0xff),
                                    uint8_t(255 - x)};
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<uchar4>();
  cudaArray_t array;
  CUDA_CHECK(cudaMallocArray(&array, &desc, width, height));
  CUDA_CHECK(cudaMemcpy2DToArray(array, 0, 0, image.data(), width * sizeof(uchar4),
                                 width * sizeof(uchar4), height, cudaMemcpyHostToDevice));
  cudaTextureObject_t texture = make_texture(array_resource(array), cudaAddressModeClamp,
                                             cudaFilterModeLinear, cudaReadModeNormalizedFloat,
                                             false);
  sample::DeviceBuffer<float4> out(out_width * out_height);
  const float sx = float(width) / out_width, sy = float(height) / out_height;
  dim3 block(16, 8), grid((out_width + 15) / 16, (out_height + 7) / 8);
  resize<<<grid, block>>>(texture, out.get(), out_width, out_height, sx, sy);
  CUDA_CHECK_LAUNCH();
  std::vector<float4> result;
  out.download(result);
  for (int y = 0; y < out_height; ++y)
    for (int x = 0; x < out_width; ++x) {
      const float4 expected =
          bilinear_reference(image, width, height, (x + 0.5f) * sx, (y + 0.5f) * sy);
      const float4 got = result[y * out_width + x];
      if (std::memcmp(&got, &expected, sizeof got) != 0)
        wrong.report("resize (%d,%d): (%.9g,%.9g,%.9g,%.9g), expected (%.9g,%.9g,%.9g,%.9g)", x,
                     y, got.x, got.y, got.z, got.w, expected.x, expected.y, expected.z,
                     expected.w);
    }
  // The object reports what it was made of.
  cudaResourceDesc back;
  CUDA_CHECK(cudaGetTextureObjectResourceDesc(&back, texture));
  if (back.resType != cudaResourceTypeArray || back.res.array.array != array)
    wrong.report("cudaGetTextureObjectResourceDesc: type %d", back.resType);
  CUDA_CHECK(cudaDestroyTextureObject(texture));
  CUDA_CHECK(cudaFreeArray(array));
}

// ---- Address modes ----

__global__ void fetch_points(cudaTextureObject_t texture, const float2 *at, float *out, int n) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k < n)
    out[k] = tex2D<float>(texture, at[k].x, at[k].y);
}

void address_modes() {
  const int width = 4, height = 2;
  std::vector<float> texels(width * height);
  for (int i = 0; i < width * height; ++i)
    texels[i] = float(i + 1);
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t array;
  CUDA_CHECK(cudaMallocArray(&array, &desc, width, height));
  CUDA_CHECK(cudaMemcpy2DToArray(array, 0, 0, texels.data(), width * sizeof(float),
                                 width * sizeof(float), height, cudaMemcpyHostToDevice));
  // Normalised coordinates along x at row 0 (y = 0.25 is row 0's centre): texel k at x in
  // [k/4, (k+1)/4).
  const std::vector<float2> points = {{0.1f, 0.25f},  {0.9f, 0.25f},  {1.1f, 0.25f},
                                      {-0.1f, 0.25f}, {1.6f, 0.25f},  {-1.1f, 0.25f},
                                      {2.3f, 0.75f},  {0.6f, -0.25f}};
  struct Mode {
    cudaTextureAddressMode mode;
    const char *name;
    float expected[8];
  };
  const Mode modes[] = {
      {cudaAddressModeWrap, "wrap", {1, 4, 1, 4, 3, 4, 6, 7}},
      {cudaAddressModeClamp, "clamp", {1, 4, 4, 1, 4, 1, 8, 3}},
      {cudaAddressModeMirror, "mirror", {1, 4, 4, 1, 2, 4, 6, 3}},
      {cudaAddressModeBorder, "border", {1, 4, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f}},
  };
  sample::DeviceBuffer<float2> at(points.size());
  at.upload(points);
  sample::DeviceBuffer<float> out(points.size());
  for (const Mode &mode : modes) {
    cudaTextureObject_t texture = make_texture(array_resource(array), mode.mode,
                                               cudaFilterModePoint, cudaReadModeElementType, true);
    fetch_points<<<1, 32>>>(texture, at.get(), out.get(), int(points.size()));
    CUDA_CHECK_LAUNCH();
    std::vector<float> got;
    out.download(got);
    for (size_t k = 0; k < points.size(); ++k)
      if (got[k] != mode.expected[k])
        wrong.report("%s at (%g,%g): %g, expected %g", mode.name, points[k].x, points[k].y,
                     got[k], mode.expected[k]);
    CUDA_CHECK(cudaDestroyTextureObject(texture));
  }
  CUDA_CHECK(cudaFreeArray(array));
}

// ---- A lookup table in linear memory ----

__global__ void lookup(cudaTextureObject_t table, const int *index, float *out, int n) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k < n)
    out[k] = tex1Dfetch<float>(table, index[k]);
}

void linear_lookup() {
  const int entries = 100;
  std::vector<float> table(entries);
  for (int i = 0; i < entries; ++i)
    table[i] = std::sqrt(float(i));
  sample::DeviceBuffer<float> device_table(entries);
  device_table.upload(table);
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeLinear;
  resource.res.linear.devPtr = device_table.get();
  resource.res.linear.desc = cudaCreateChannelDesc<float>();
  resource.res.linear.sizeInBytes = entries * sizeof(float);
  cudaTextureObject_t texture = make_texture(resource, cudaAddressModeClamp, cudaFilterModePoint,
                                             cudaReadModeElementType, false);
  std::vector<int> indices = {0, 1, 50, 99, 100, -1, 1000, 7};
  sample::DeviceBuffer<int> device_indices(indices.size());
  device_indices.upload(indices);
  sample::DeviceBuffer<float> out(indices.size());
  lookup<<<1, 32>>>(texture, device_indices.get(), out.get(), int(indices.size()));
  CUDA_CHECK_LAUNCH();
  std::vector<float> got;
  out.download(got);
  for (size_t k = 0; k < indices.size(); ++k) {
    const int i = indices[k];
    const float expected = i >= 0 && i < entries ? table[i] : 0.0f; // outside: zero
    if (got[k] != expected)
      wrong.report("lookup %d: %g, expected %g", i, got[k], expected);
  }
  CUDA_CHECK(cudaDestroyTextureObject(texture));
  // Memory that is not texture-aligned, or not an allocation, makes no texture.
  resource.res.linear.devPtr = device_table.get() + 1;
  cudaTextureDesc plain = {};
  cudaTextureObject_t refused;
  if (cudaCreateTextureObject(&refused, &resource, &plain, nullptr) != cudaErrorInvalidValue)
    wrong.report("an unaligned linear texture was not refused");
  cudaGetLastError();
}

// ---- Integer texels in pitched memory ----

__global__ void fetch_ints(cudaTextureObject_t texture, int2 *out, int width, int height) {
  const int x = threadIdx.x, y = threadIdx.y;
  if (x < width && y < height)
    out[y * width + x] = tex2D<int2>(texture, x + 0.5f, y + 0.5f);
}

void pitched_integers() {
  const int width = 7, height = 5;
  int2 *memory;
  size_t pitch;
  CUDA_CHECK(cudaMallocPitch(&memory, &pitch, width * sizeof(int2), height));
  std::vector<int2> host(width * height);
  for (int i = 0; i < width * height; ++i)
    host[i] = int2{i - 20, -i * 1000};
  CUDA_CHECK(cudaMemcpy2D(memory, pitch, host.data(), width * sizeof(int2), width * sizeof(int2),
                          height, cudaMemcpyHostToDevice));
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypePitch2D;
  resource.res.pitch2D.devPtr = memory;
  resource.res.pitch2D.desc = cudaCreateChannelDesc<int2>();
  resource.res.pitch2D.width = width;
  resource.res.pitch2D.height = height;
  resource.res.pitch2D.pitchInBytes = pitch;
  cudaTextureObject_t texture = make_texture(resource, cudaAddressModeClamp, cudaFilterModePoint,
                                             cudaReadModeElementType, false);
  sample::DeviceBuffer<int2> out(width * height);
  fetch_ints<<<1, dim3(8, 8)>>>(texture, out.get(), width, height);
  CUDA_CHECK_LAUNCH();
  std::vector<int2> got;
  out.download(got);
  for (int i = 0; i < width * height; ++i)
    if (got[i].x != host[i].x || got[i].y != host[i].y)
      wrong.report("pitched texel %d: (%d,%d), expected (%d,%d)", i, got[i].x, got[i].y,
                   host[i].x, host[i].y);
  // Linear filtering of integers read as integers has no meaning.
  cudaTextureDesc linear = {};
  linear.filterMode = cudaFilterModeLinear;
  cudaTextureObject_t refused;
  if (cudaCreateTextureObject(&refused, &resource, &linear, nullptr) != cudaErrorInvalidValue)
    wrong.report("linear filtering of integer texels was not refused");
  cudaGetLastError();
  CUDA_CHECK(cudaDestroyTextureObject(texture));
  CUDA_CHECK(cudaFree(memory));
}

// ---- 3D, layered and gather ----

__global__ void volume_and_layers(cudaTextureObject_t volume, cudaTextureObject_t layers,
                                  cudaTextureObject_t flat, cudaTextureObject_t lines,
                                  float *out) {
  out[8] = tex1DLayered<float>(lines, 2.5f, 1); // layer 1, texel 2
  out[0] = tex3D<float>(volume, 1.5f, 2.5f, 0.5f);  // texel (1, 2, 0)
  out[1] = tex3D<float>(volume, 1.0f, 2.5f, 1.5f);  // halfway between x 0 and 1 in slice 1
  out[2] = tex2DLayered<float>(layers, 2.5f, 0.5f, 2); // layer 2, texel (2, 0)
  out[3] = tex2DLayered<float>(layers, 2.5f, 0.5f, 9); // a layer past the last reads the last
  const float4 gathered = tex2Dgather<float4>(flat, 2.0f, 1.0f, 0);
  out[4] = gathered.x; // (1, 1)
  out[5] = gathered.y; // (2, 1)
  out[6] = gathered.z; // (2, 0)
  out[7] = gathered.w; // (1, 0)
}

void volumes_layers_gathers() {
  const int w = 4, h = 3, d = 3;
  std::vector<float> texels(w * h * d);
  for (int i = 0; i < w * h * d; ++i)
    texels[i] = float(i);
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t volume, layers, flat, lines;
  CUDA_CHECK(cudaMalloc3DArray(&volume, &desc, make_cudaExtent(w, h, d)));
  CUDA_CHECK(cudaMalloc3DArray(&layers, &desc, make_cudaExtent(w, h, d), cudaArrayLayered));
  CUDA_CHECK(cudaMallocArray(&flat, &desc, w, h));
  CUDA_CHECK(cudaMalloc3DArray(&lines, &desc, make_cudaExtent(w, 0, d), cudaArrayLayered));
  cudaMemcpy3DParms line_copy = {};
  line_copy.srcPtr = make_cudaPitchedPtr(texels.data(), w * sizeof(float), w, 1);
  line_copy.dstArray = lines;
  line_copy.extent = make_cudaExtent(w, 1, d);
  line_copy.kind = cudaMemcpyHostToDevice;
  CUDA_CHECK(cudaMemcpy3D(&line_copy));
  for (cudaArray_t array : {volume, layers}) {
    cudaMemcpy3DParms copy = {};
    copy.srcPtr = make_cudaPitchedPtr(texels.data(), w * sizeof(float), w, h);
    copy.dstArray = array;
    copy.extent = make_cudaExtent(w, h, d);
    copy.kind = cudaMemcpyHostToDevice;
    CUDA_CHECK(cudaMemcpy3D(&copy));
  }
  CUDA_CHECK(cudaMemcpy2DToArray(flat, 0, 0, texels.data(), w * sizeof(float), w * sizeof(float),
                                 h, cudaMemcpyHostToDevice));
  cudaTextureObject_t volume_texture =
      make_texture(array_resource(volume), cudaAddressModeClamp, cudaFilterModeLinear,
                   cudaReadModeElementType, false);
  cudaTextureObject_t layer_texture =
      make_texture(array_resource(layers), cudaAddressModeClamp, cudaFilterModePoint,
                   cudaReadModeElementType, false);
  cudaTextureObject_t flat_texture = make_texture(array_resource(flat), cudaAddressModeClamp,
                                                  cudaFilterModePoint, cudaReadModeElementType,
                                                  false);
  cudaTextureObject_t line_texture = make_texture(array_resource(lines), cudaAddressModeClamp,
                                                  cudaFilterModePoint, cudaReadModeElementType,
                                                  false);
  sample::DeviceBuffer<float> out(9);
  volume_and_layers<<<1, 1>>>(volume_texture, layer_texture, flat_texture, line_texture,
                              out.get());
  CUDA_CHECK_LAUNCH();
  std::vector<float> got;
  out.download(got);
  auto at = [&](int x, int y, int z) { return texels[(z * h + y) * w + x]; };
  const float expected[9] = {at(1, 2, 0), 0.5f * at(0, 2, 1) + 0.5f * at(1, 2, 1),
                             at(2, 0, 2), at(2, 0, 2), at(1, 1, 0), at(2, 1, 0),
                             at(2, 0, 0), at(1, 0, 0), texels[1 * w + 2]};
  const char *what[9] = {"tex3D point", "tex3D halfway", "layer 2", "layer past the last",
                         "gather (i, j+1)", "gather (i+1, j+1)", "gather (i+1, j)",
                         "gather (i, j)", "1D layer 1"};
  for (int k = 0; k < 9; ++k)
    if (got[k] != expected[k])
      wrong.report("%s: %g, expected %g", what[k], got[k], expected[k]);
  for (cudaTextureObject_t texture : {volume_texture, layer_texture, flat_texture, line_texture})
    CUDA_CHECK(cudaDestroyTextureObject(texture));
  for (cudaArray_t array : {volume, layers, flat, lines})
    CUDA_CHECK(cudaFreeArray(array));
}

// ---- Objects destroyed while queued work uses them ----

constexpr int kGatedTexels = 32;
constexpr unsigned long long kGateNanoseconds = 200'000'000;

__device__ unsigned long long now_ns() {
  unsigned long long time;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(time));
  return time;
}

// Tells the host it runs, then waits until released (or the gate's time is up) before it uses
// its objects: the host destroys them meanwhile, as programs do right after a launch.
__global__ void gated_copy(cudaTextureObject_t source, cudaSurfaceObject_t destination,
                           volatile int *started, volatile int *released) {
  const int x = threadIdx.x;
  if (x == 0)
    *started = 1;
  const unsigned long long begin = now_ns();
  while (*released == 0 && now_ns() - begin < kGateNanoseconds) {
  }
  surf1Dwrite(tex1D<float>(source, x + 0.5f) * 2.0f + 1.0f, destination, x * int(sizeof(float)));
}

void destroy_while_queued() {
  const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t source, destination;
  CUDA_CHECK(cudaMallocArray(&source, &desc, kGatedTexels));
  CUDA_CHECK(cudaMallocArray(&destination, &desc, kGatedTexels, 0, cudaArraySurfaceLoadStore));
  std::vector<float> texels(kGatedTexels);
  for (int x = 0; x < kGatedTexels; ++x)
    texels[x] = float(x * 3 - 7);
  CUDA_CHECK(cudaMemcpy2DToArray(source, 0, 0, texels.data(), sizeof texels[0] * kGatedTexels,
                                 sizeof texels[0] * kGatedTexels, 1, cudaMemcpyHostToDevice));
  const cudaResourceDesc from = array_resource(source), to = array_resource(destination);
  const cudaTextureObject_t texture =
      make_texture(from, cudaAddressModeClamp, cudaFilterModePoint, cudaReadModeElementType, false);
  cudaSurfaceObject_t surface;
  CUDA_CHECK(cudaCreateSurfaceObject(&surface, &to));
  int *flags = nullptr, *device_flags = nullptr;
  CUDA_CHECK(cudaHostAlloc(&flags, 2 * sizeof(int), cudaHostAllocMapped));
  CUDA_CHECK(cudaHostGetDevicePointer(&device_flags, flags, 0));
  volatile int *started = flags, *released = flags + 1;
  *started = *released = 0;
  gated_copy<<<1, kGatedTexels>>>(texture, surface, device_flags, device_flags + 1);
  CUDA_CHECK(cudaGetLastError());
  // Destroyed once the kernel surely runs and has not yet used them.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (*started == 0 && std::chrono::steady_clock::now() < give_up) {
  }
  if (*started == 0)
    wrong.report("the gated kernel did not start");
  CUDA_CHECK(cudaDestroyTextureObject(texture));
  CUDA_CHECK(cudaDestroySurfaceObject(surface));
  *released = 1;
  CUDA_CHECK(cudaDeviceSynchronize());
  std::vector<float> got(kGatedTexels);
  CUDA_CHECK(cudaMemcpy2DFromArray(got.data(), sizeof got[0] * kGatedTexels, destination, 0, 0,
                                   sizeof got[0] * kGatedTexels, 1, cudaMemcpyDeviceToHost));
  for (int x = 0; x < kGatedTexels; ++x)
    if (got[x] != texels[x] * 2.0f + 1.0f)
      wrong.report("copy through objects destroyed after the launch, texel %d: %g, expected %g", x,
                   got[x], texels[x] * 2.0f + 1.0f);
  // Destroyed, they are gone.
  if (cudaDestroyTextureObject(texture) != cudaErrorInvalidValue ||
      cudaDestroySurfaceObject(surface) != cudaErrorInvalidValue)
    wrong.report("an object destroyed twice was not refused");
  cudaGetLastError();
  CUDA_CHECK(cudaFreeHost(flags));
  CUDA_CHECK(cudaFreeArray(source));
  CUDA_CHECK(cudaFreeArray(destination));
}

} // namespace

int main() {
  sample::program_name = "texture_filtering";
  bilinear_resize();
  address_modes();
  linear_lookup();
  pitched_integers();
  volumes_layers_gathers();
  destroy_while_queued();
  return sample::verdict(wrong.count());
}
