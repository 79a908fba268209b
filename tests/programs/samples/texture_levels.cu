// Mipmaps, cubemaps and sRGB textures as graphics-minded programs use them: a mip chain built
// level by level on the device (each level read through a texture over the one before and
// written through a surface), sampled with tex2DLod and tex2DGrad through point and trilinear
// mipmap filtering; a cubemap and a layered cubemap looked up over all six faces, one written
// through a surface; a mipmapped cubemap read with texCubemapLod; an sRGB image read as linear
// colour. Each result is checked bit for bit against a host reference that follows the
// documented formulas: filter weights and the fraction between two levels with 8 fractional
// bits, the level of detail of gradients as log2 of the longer one, the cubemap face by the
// major axis, and the sRGB transfer function.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sample_check.h"

namespace {

sample::Mismatches wrong("texture_levels");

void expect_status(cudaError_t got, cudaError_t expected, const char *what) {
  if (got != expected)
    wrong.report("%s: %s, expected %s", what, cudaGetErrorName(got), cudaGetErrorName(expected));
  cudaGetLastError(); // the refusal is the last error; clear it
}

float weight_of(float fraction) { return std::nearbyint(fraction * 256.0f) / 256.0f; }

// ---- A mip chain built on the device ----

constexpr int kSide = 32, kLevels = 6; // 32 x 32 down to 1 x 1

// Level l + 1 from level l: each texel the mean of the four below it.
__global__ void downsample(cudaTextureObject_t below, cudaSurfaceObject_t level, int side) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x, y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= side || y >= side)
    return;
  const float a = tex2D<float>(below, 2 * x + 0.5f, 2 * y + 0.5f);
  const float b = tex2D<float>(below, 2 * x + 1.5f, 2 * y + 0.5f);
  const float c = tex2D<float>(below, 2 * x + 0.5f, 2 * y + 1.5f);
  const float d = tex2D<float>(below, 2 * x + 1.5f, 2 * y + 1.5f);
  surf2Dwrite(((a + b) + (c + d)) * 0.25f, level, x * int(sizeof(float)), y);
}

struct LodQuery {
  float u, v, lod;
};
struct GradQuery {
  float u, v, dx[2], dy[2];
};

__global__ void sample_lod(cudaTextureObject_t texture, const LodQuery *queries, int count,
                           float *out) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k < count)
    out[k] = tex2DLod<float>(texture, queries[k].u, queries[k].v, queries[k].lod);
}

__global__ void sample_grad(cudaTextureObject_t texture, const GradQuery *queries, int count,
                            float *out) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k < count) {
    const GradQuery q = queries[k];
    out[k] = tex2DGrad<float>(texture, q.u, q.v, make_float2(q.dx[0], q.dx[1]),
                              make_float2(q.dy[0], q.dy[1]));
  }
}

using Level = std::vector<float>; // side x side texels, rows packed

// A clamped bilinear fetch of `level` at normalised (u, v), as the texture unit weighs it.
float bilinear(const Level &level, int side, float u, float v) {
  const float x = u * float(side) - 0.5f, y = v * float(side) - 0.5f;
  const int i = int(std::floor(x)), j = int(std::floor(y));
  const float a = weight_of(x - std::floor(x)), b = weight_of(y - std::floor(y));
  float sum = 0;
  for (int corner = 0; corner < 4; ++corner) {
    const int dx = corner & 1, dy = corner >> 1;
    const int tx = std::clamp(i + dx, 0, side - 1), ty = std::clamp(j + dy, 0, side - 1);
    const float w = (1.0f * (dx ? a : 1.0f - a)) * (dy ? b : 1.0f - b);
    sum += w * level[ty * side + tx];
  }
  return sum;
}

// The fetch at a level of detail: clamped to the levels, then the nearest level (a half goes
// down) or the two around it, blended with the fraction in 8 fractional bits.
float mip_reference(const std::vector<Level> &chain, bool trilinear, float u, float v, float lod) {
  lod = std::fmin(std::fmax(lod, 0.0f), float(kLevels - 1));
  auto at = [&](int l) { return bilinear(chain[l], kSide >> l, u, v); };
  if (!trilinear)
    return at(lod <= 0.5f ? 0 : int(std::ceil(lod + 0.5f)) - 1);
  const int lower = int(std::floor(lod));
  const float f = weight_of(lod - std::floor(lod));
  if (lower == kLevels - 1 || f == 0.0f)
    return at(lower);
  return (1.0f - f) * at(lower) + f * at(lower + 1);
}

// The level of detail of gradients in normalised coordinates: log2 of the longer, in texels.
float gradient_lod(const GradQuery &q) {
  const float gx[2] = {q.dx[0] * kSide, q.dx[1] * kSide},
              gy[2] = {q.dy[0] * kSide, q.dy[1] * kSide};
  const float x = gx[0] * gx[0] + gx[1] * gx[1], y = gy[0] * gy[0] + gy[1] * gy[1];
  return std::log2(std::sqrt(std::fmax(x, y)));
}

// The chain in a mipmapped array made with `flags`: with cudaArraySurfaceLoadStore or, as
// programs that build their mip chains often allocate it, without; a GPU takes a surface over a
// level either way.
void mip_chain(unsigned flags) {
  const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaMipmappedArray_t mipmap;
  // Asking for more levels than halvings gives one for each: 32 to 1 is six.
  CUDA_CHECK(cudaMallocMipmappedArray(&mipmap, &desc, make_cudaExtent(kSide, kSide, 0), 20,
                                      flags));
  std::vector<Level> chain(kLevels);
  chain[0].resize(kSide * kSide);
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      chain[0][y * kSide + x] = float((x * 7 + y * 13) % 32) + (x == y ? 100.0f : 0.0f);
  cudaArray_t level0;
  CUDA_CHECK(cudaGetMipmappedArrayLevel(&level0, mipmap, 0));
  CUDA_CHECK(cudaMemcpy2DToArray(level0, 0, 0, chain[0].data(), kSide * sizeof(float),
                                 kSide * sizeof(float), kSide, cudaMemcpyHostToDevice));
  for (int l = 1; l < kLevels; ++l) {
    cudaArray_t below, level;
    CUDA_CHECK(cudaGetMipmappedArrayLevel(&below, mipmap, l - 1));
    CUDA_CHECK(cudaGetMipmappedArrayLevel(&level, mipmap, l));
    cudaExtent extent;
    const int side = kSide >> l;
    unsigned level_flags = 0;
    CUDA_CHECK(cudaArrayGetInfo(nullptr, &extent, &level_flags, level));
    if (int(extent.width) != side || int(extent.height) != side || level_flags != flags)
      wrong.report("level %d is %zu x %zu with flags %#x, expected %d x %d with %#x", l,
                   extent.width, extent.height, level_flags, side, side, flags);
    cudaResourceDesc resource = {};
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = below;
    cudaTextureDesc point = {};
    point.addressMode[0] = point.addressMode[1] = cudaAddressModeClamp;
    point.filterMode = cudaFilterModePoint;
    point.readMode = cudaReadModeElementType;
    cudaTextureObject_t below_texture;
    CUDA_CHECK(cudaCreateTextureObject(&below_texture, &resource, &point, nullptr));
    resource.res.array.array = level;
    cudaSurfaceObject_t surface;
    CUDA_CHECK(cudaCreateSurfaceObject(&surface, &resource));
    downsample<<<dim3((side + 7) / 8, (side + 7) / 8), dim3(8, 8)>>>(below_texture, surface, side);
    CUDA_CHECK_LAUNCH();
    CUDA_CHECK(cudaDestroySurfaceObject(surface));
    CUDA_CHECK(cudaDestroyTextureObject(below_texture));
    // The host's level, the same sums in the same order, and the device's read back.
    chain[l].resize(side * side);
    const Level &b = chain[l - 1];
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const int s = side * 2;
        const float a = b[(2 * y) * s + 2 * x], bb = b[(2 * y) * s + 2 * x + 1],
                    c = b[(2 * y + 1) * s + 2 * x], d = b[(2 * y + 1) * s + 2 * x + 1];
        chain[l][y * side + x] = ((a + bb) + (c + d)) * 0.25f;
      }
    Level got(side * side);
    CUDA_CHECK(cudaMemcpy2DFromArray(got.data(), side * sizeof(float), level, 0, 0,
                                     side * sizeof(float), side, cudaMemcpyDeviceToHost));
    for (int k = 0; k < side * side; ++k)
      if (got[k] != chain[l][k])
        wrong.report("flags %#x, level %d texel %d: %g, expected %g", flags, l, k, got[k],
                     chain[l][k]);
  }
  cudaArray_t none;
  expect_status(cudaGetMipmappedArrayLevel(&none, mipmap, kLevels), cudaErrorInvalidValue,
                "a level past the last");
  expect_status(cudaGetMipmappedArrayLevel(&none, nullptr, 0), cudaErrorInvalidResourceHandle,
                "a level of no mipmapped array");

  std::vector<LodQuery> lods;
  for (float lod : {-1.0f, 0.0f, 0.3f, 0.5f, 0.75f, 1.0f, 1.6f, 2.5f, 3.2f, 4.9f, 5.0f, 9.0f})
    for (float u : {0.0f, 0.13f, 0.5f, 0.81f, 1.0f})
      lods.push_back({u, 1.0f - u * 0.7f, lod});
  std::vector<GradQuery> grads;
  for (float step : {0.0f, 0.5f, 1.0f, 1.9f, 3.0f, 6.0f, 11.0f, 40.0f})
    for (float u : {0.2f, 0.55f})
      grads.push_back(
          {u, 0.4f, {step / kSide, 0.5f / kSide}, {0.25f / kSide, step * 0.5f / kSide}});

  sample::DeviceBuffer<LodQuery> lod_queries(lods.size());
  sample::DeviceBuffer<GradQuery> grad_queries(grads.size());
  lod_queries.upload(lods);
  grad_queries.upload(grads);
  sample::DeviceBuffer<float> lod_out(lods.size()), grad_out(grads.size());
  for (bool trilinear : {false, true}) {
    cudaResourceDesc resource = {};
    resource.resType = cudaResourceTypeMipmappedArray;
    resource.res.mipmap.mipmap = mipmap;
    cudaTextureDesc sampling = {};
    sampling.addressMode[0] = sampling.addressMode[1] = cudaAddressModeClamp;
    sampling.filterMode = cudaFilterModeLinear;
    sampling.mipmapFilterMode = trilinear ? cudaFilterModeLinear : cudaFilterModePoint;
    sampling.readMode = cudaReadModeElementType;
    sampling.normalizedCoords = 1;
    sampling.maxAnisotropy = 8; // a hint
    sampling.maxMipmapLevelClamp = float(kLevels - 1);
    cudaTextureObject_t texture;
    CUDA_CHECK(cudaCreateTextureObject(&texture, &resource, &sampling, nullptr));
    sample_lod<<<1, int(lods.size())>>>(texture, lod_queries.get(), int(lods.size()),
                                        lod_out.get());
    CUDA_CHECK_LAUNCH();
    sample_grad<<<1, int(grads.size())>>>(texture, grad_queries.get(), int(grads.size()),
                                          grad_out.get());
    CUDA_CHECK_LAUNCH();
    std::vector<float> got;
    lod_out.download(got);
    for (size_t k = 0; k < lods.size(); ++k) {
      const float expected = mip_reference(chain, trilinear, lods[k].u, lods[k].v, lods[k].lod);
      if (got[k] != expected)
        wrong.report("%s tex2DLod at (%g, %g) level %g: %.9g, expected %.9g",
                     trilinear ? "trilinear" : "point", lods[k].u, lods[k].v, lods[k].lod, got[k],
                     expected);
    }
    grad_out.download(got);
    for (size_t k = 0; k < grads.size(); ++k) {
      const float expected =
          mip_reference(chain, trilinear, grads[k].u, grads[k].v, gradient_lod(grads[k]));
      if (got[k] != expected)
        wrong.report("%s tex2DGrad at (%g, %g) step %g: %.9g, expected %.9g",
                     trilinear ? "trilinear" : "point", grads[k].u, grads[k].v,
                     grads[k].dx[0] * kSide, got[k], expected);
    }
    CUDA_CHECK(cudaDestroyTextureObject(texture));
  }
  // A mipmap filter mode that does not exist is refused.
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeMipmappedArray;
  resource.res.mipmap.mipmap = mipmap;
  cudaTextureDesc bad = {};
  bad.mipmapFilterMode = cudaTextureFilterMode(7);
  cudaTextureObject_t never;
  expect_status(cudaCreateTextureObject(&never, &resource, &bad, nullptr), cudaErrorInvalidValue,
                "a mipmap filter mode of 7");
  CUDA_CHECK(cudaFreeMipmappedArray(mipmap));
  expect_status(cudaFreeMipmappedArray(mipmap), cudaErrorInvalidResourceHandle, "freeing twice");
}

// ---- Cubemaps ----

constexpr int kFace = 8;

__global__ void look_up(cudaTextureObject_t cube, cudaTextureObject_t cubes, const float4 *dirs,
                        int count, float *out, float *layered_out) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k < count) {
    const float4 d = dirs[k];
    out[k] = texCubemap<float>(cube, d.x, d.y, d.z);
    layered_out[k] = texCubemapLayered<float>(cubes, d.x, d.y, d.z, int(d.w));
  }
}

// Each texel of a cube written through a surface: face f's texel (x, y) of cube n holds
// 1000 (6 n + f) + 10 y + x.
__global__ void paint_cubes(cudaSurfaceObject_t cubes, int count) {
  const int x = threadIdx.x, y = threadIdx.y;
  for (int n = 0; n < count; ++n)
    for (int face = 0; face < 6; ++face)
      surfCubemapLayeredwrite(1000.0f * (6 * n + face) + 10.0f * y + x, cubes,
                              x * int(sizeof(float)), y, 6 * n + face);
}

// The face and texel the programming guide's table gives for a direction: the major axis
// picks the face (ties are the table's open question; these directions have none), and the
// face's coordinates (s / m + 1) / 2 and (t / m + 1) / 2 pick the texel.
float cube_reference(float x, float y, float z, int layer_base) {
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  int face;
  float m, s, t;
  if (ax > ay && ax > az) {
    face = x >= 0 ? 0 : 1, m = ax, s = x >= 0 ? -z : z, t = -y;
  } else if (ay > az) {
    face = y >= 0 ? 2 : 3, m = ay, s = x, t = y >= 0 ? z : -z;
  } else {
    face = z >= 0 ? 4 : 5, m = az, s = z >= 0 ? x : -x, t = -y;
  }
  const float u = (s / m + 1.0f) * 0.5f, v = (t / m + 1.0f) * 0.5f;
  const int i = std::clamp(int(std::floor(u * kFace)), 0, kFace - 1);
  const int j = std::clamp(int(std::floor(v * kFace)), 0, kFace - 1);
  return 1000.0f * (layer_base + face) + 10.0f * j + i;
}

void cubemaps() {
  const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray_t cube, cubes;
  CUDA_CHECK(cudaMalloc3DArray(&cube, &desc, make_cudaExtent(kFace, kFace, 6), cudaArrayCubemap));
  CUDA_CHECK(cudaMalloc3DArray(&cubes, &desc, make_cudaExtent(kFace, kFace, 12),
                               cudaArrayCubemap | cudaArrayLayered | cudaArraySurfaceLoadStore));
  // The first cube from the host, face after face; the layered one painted on the device.
  std::vector<float> texels(kFace * kFace * 6);
  for (int f = 0; f < 6; ++f)
    for (int y = 0; y < kFace; ++y)
      for (int x = 0; x < kFace; ++x)
        texels[(f * kFace + y) * kFace + x] = 1000.0f * f + 10.0f * y + x;
  cudaMemcpy3DParms copy = {};
  copy.srcPtr = make_cudaPitchedPtr(texels.data(), kFace * sizeof(float), kFace, kFace);
  copy.dstArray = cube;
  copy.extent = make_cudaExtent(kFace, kFace, 6);
  copy.kind = cudaMemcpyHostToDevice;
  CUDA_CHECK(cudaMemcpy3D(&copy));
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = cubes;
  cudaSurfaceObject_t surface;
  CUDA_CHECK(cudaCreateSurfaceObject(&surface, &resource));
  paint_cubes<<<1, dim3(kFace, kFace)>>>(surface, 2);
  CUDA_CHECK_LAUNCH();
  CUDA_CHECK(cudaDestroySurfaceObject(surface));

  // Directions toward every face, off centre, of several lengths, for both cubes.
  std::vector<float4> dirs;
  const float offsets[][2] = {{0.1f, -0.3f}, {-0.8f, 0.6f}, {0.45f, 0.95f}, {-0.2f, -0.7f}};
  for (int face = 0; face < 6; ++face)
    for (const auto &o : offsets)
      for (float length : {1.0f, 3.5f}) {
        float d[3];
        const int axis = face / 2;
        d[axis] = (face % 2 ? -length : length);
        d[(axis + 1) % 3] = o[0] * length;
        d[(axis + 2) % 3] = o[1] * length;
        dirs.push_back(make_float4(d[0], d[1], d[2], float(dirs.size() % 2)));
      }
  sample::DeviceBuffer<float4> directions(dirs.size());
  directions.upload(dirs);
  sample::DeviceBuffer<float> out(dirs.size()), layered_out(dirs.size());
  cudaTextureDesc sampling = {};
  sampling.addressMode[0] = sampling.addressMode[1] = cudaAddressModeClamp;
  sampling.filterMode = cudaFilterModePoint;
  sampling.readMode = cudaReadModeElementType;
  sampling.normalizedCoords = 1;
  resource.res.array.array = cube;
  cudaTextureObject_t cube_texture, cubes_texture;
  CUDA_CHECK(cudaCreateTextureObject(&cube_texture, &resource, &sampling, nullptr));
  resource.res.array.array = cubes;
  CUDA_CHECK(cudaCreateTextureObject(&cubes_texture, &resource, &sampling, nullptr));
  look_up<<<1, int(dirs.size())>>>(cube_texture, cubes_texture, directions.get(), int(dirs.size()),
                                   out.get(), layered_out.get());
  CUDA_CHECK_LAUNCH();
  std::vector<float> got, got_layered;
  out.download(got);
  layered_out.download(got_layered);
  for (size_t k = 0; k < dirs.size(); ++k) {
    const float4 d = dirs[k];
    const float expected = cube_reference(d.x, d.y, d.z, 0);
    if (got[k] != expected)
      wrong.report("texCubemap (%g, %g, %g): %g, expected %g", d.x, d.y, d.z, got[k], expected);
    const float expected_layered = cube_reference(d.x, d.y, d.z, 6 * int(d.w));
    if (got_layered[k] != expected_layered)
      wrong.report("texCubemapLayered (%g, %g, %g) of cube %g: %g, expected %g", d.x, d.y, d.z, d.w,
                   got_layered[k], expected_layered);
  }
  CUDA_CHECK(cudaDestroyTextureObject(cube_texture));
  CUDA_CHECK(cudaDestroyTextureObject(cubes_texture));
  CUDA_CHECK(cudaFreeArray(cube));
  CUDA_CHECK(cudaFreeArray(cubes));
}

__global__ void look_up_levels(cudaTextureObject_t cube, const float4 *dirs, int count,
                               float *out) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k < count)
    out[k] = texCubemapLod<float>(cube, dirs[k].x, dirs[k].y, dirs[k].z, dirs[k].w);
}

// A mipmapped cubemap, each level's faces filled from the host: face f of level l holds
// 100 l + f everywhere, so a lookup tells the level and the face it read.
void cubemap_levels() {
  const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaMipmappedArray_t mipmap;
  CUDA_CHECK(cudaMallocMipmappedArray(&mipmap, &desc, make_cudaExtent(kFace, kFace, 6), 4,
                                      cudaArrayCubemap));
  for (int l = 0; l < 4; ++l) {
    const int side = kFace >> l;
    cudaArray_t level;
    CUDA_CHECK(cudaGetMipmappedArrayLevel(&level, mipmap, l));
    std::vector<float> texels(side * side * 6);
    for (size_t k = 0; k < texels.size(); ++k)
      texels[k] = 100.0f * l + float(k / (side * side));
    cudaMemcpy3DParms copy = {};
    copy.srcPtr = make_cudaPitchedPtr(texels.data(), side * sizeof(float), side, side);
    copy.dstArray = level;
    copy.extent = make_cudaExtent(side, side, 6);
    copy.kind = cudaMemcpyHostToDevice;
    CUDA_CHECK(cudaMemcpy3D(&copy));
  }
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeMipmappedArray;
  resource.res.mipmap.mipmap = mipmap;
  cudaTextureDesc sampling = {};
  sampling.addressMode[0] = sampling.addressMode[1] = cudaAddressModeClamp;
  sampling.filterMode = cudaFilterModeLinear;
  sampling.mipmapFilterMode = cudaFilterModeLinear;
  sampling.readMode = cudaReadModeElementType;
  sampling.normalizedCoords = 1;
  sampling.mipmapLevelBias = 0.25f;
  sampling.maxMipmapLevelClamp = 2.5f;
  cudaTextureObject_t texture;
  CUDA_CHECK(cudaCreateTextureObject(&texture, &resource, &sampling, nullptr));
  std::vector<float4> dirs;
  const float levels[] = {-2.0f, 0.0f, 0.5f, 1.1f, 1.75f, 2.0f, 3.0f};
  for (int face = 0; face < 6; ++face)
    for (float lod : levels) {
      float d[3];
      const int axis = face / 2;
      d[axis] = face % 2 ? -2.0f : 2.0f;
      d[(axis + 1) % 3] = 0.3f;
      d[(axis + 2) % 3] = -1.1f;
      dirs.push_back(make_float4(d[0], d[1], d[2], lod));
    }
  sample::DeviceBuffer<float4> directions(dirs.size());
  directions.upload(dirs);
  sample::DeviceBuffer<float> out(dirs.size());
  look_up_levels<<<1, int(dirs.size())>>>(texture, directions.get(), int(dirs.size()), out.get());
  CUDA_CHECK_LAUNCH();
  std::vector<float> got;
  out.download(got);
  for (size_t k = 0; k < dirs.size(); ++k) {
    const int face = int(k) / int(std::size(levels));
    // Biased by 0.25, clamped to 2.5, blended between the two levels around it.
    const float lod = std::fmin(std::fmax(dirs[k].w + 0.25f, 0.0f), 2.5f);
    const int lower = int(std::floor(lod));
    const float f = weight_of(lod - std::floor(lod));
    const float low = 100.0f * lower + face, high = 100.0f * (lower + 1) + face;
    const float expected = f == 0.0f ? low : (1.0f - f) * low + f * high;
    if (got[k] != expected)
      wrong.report("texCubemapLod face %d level %g: %.9g, expected %.9g", face, dirs[k].w, got[k],
                   expected);
  }
  CUDA_CHECK(cudaDestroyTextureObject(texture));
  CUDA_CHECK(cudaFreeMipmappedArray(mipmap));
}

// ---- sRGB ----

__global__ void read_srgb(cudaTextureObject_t image, const float2 *points, int count, float4 *out) {
  const int k = blockIdx.x * blockDim.x + threadIdx.x;
  if (k < count)
    out[k] = tex2D<float4>(image, points[k].x, points[k].y);
}

// The sRGB transfer function as it is published.
float srgb_to_linear(uint8_t v) {
  const double c = v / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

void srgb() {
  const int w = 16, h = 12;
  std::vector<uchar4> image(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image[y * w + x] = uchar4{uint8_t(x * 17), uint8_t(y * 23), uint8_t((x * y * 5) & 0xff),
                                uint8_t(255 - x * 9)};
  const cudaChannelFormatDesc desc = cudaCreateChannelDesc<uchar4>();
  cudaArray_t array;
  CUDA_CHECK(cudaMallocArray(&array, &desc, w, h));
  CUDA_CHECK(cudaMemcpy2DToArray(array, 0, 0, image.data(), w * sizeof(uchar4), w * sizeof(uchar4),
                                 h, cudaMemcpyHostToDevice));
  cudaResourceDesc resource = {};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = array;
  cudaTextureDesc sampling = {};
  sampling.addressMode[0] = sampling.addressMode[1] = cudaAddressModeClamp;
  sampling.filterMode = cudaFilterModeLinear;
  sampling.readMode = cudaReadModeNormalizedFloat;
  sampling.sRGB = 1;
  cudaTextureObject_t texture;
  CUDA_CHECK(cudaCreateTextureObject(&texture, &resource, &sampling, nullptr));
  // sRGB is a format of 8-bit colour channels: float texels refuse it.
  const cudaChannelFormatDesc float_desc = cudaCreateChannelDesc<float4>();
  cudaArray_t floats;
  CUDA_CHECK(cudaMallocArray(&floats, &float_desc, w, h));
  resource.res.array.array = floats;
  sampling.readMode = cudaReadModeElementType;
  cudaTextureObject_t never;
  expect_status(cudaCreateTextureObject(&never, &resource, &sampling, nullptr),
                cudaErrorInvalidValue, "sRGB float texels");
  CUDA_CHECK(cudaFreeArray(floats));
  std::vector<float2> points;
  for (float y : {0.5f, 1.0f, 3.3f, 7.77f, 11.9f})
    for (float x : {0.5f, 2.0f, 5.25f, 9.6f, 15.5f, 16.0f})
      points.push_back(make_float2(x, y));
  sample::DeviceBuffer<float2> where(points.size());
  where.upload(points);
  sample::DeviceBuffer<float4> out(points.size());
  read_srgb<<<1, int(points.size())>>>(texture, where.get(), int(points.size()), out.get());
  CUDA_CHECK_LAUNCH();
  std::vector<float4> got;
  out.download(got);
  for (size_t k = 0; k < points.size(); ++k) {
    // Each texel converted, then weighed as linear filtering does; alpha as it is.
    const float xb = points[k].x - 0.5f, yb = points[k].y - 0.5f;
    const int i = int(std::floor(xb)), j = int(std::floor(yb));
    const float a = weight_of(xb - std::floor(xb)), b = weight_of(yb - std::floor(yb));
    float sum[4] = {0, 0, 0, 0};
    for (int corner = 0; corner < 4; ++corner) {
      const int dx = corner & 1, dy = corner >> 1;
      const uchar4 t = image[std::clamp(j + dy, 0, h - 1) * w + std::clamp(i + dx, 0, w - 1)];
      const float wgt = (1.0f * (dx ? a : 1.0f - a)) * (dy ? b : 1.0f - b);
      const float c[4] = {srgb_to_linear(t.x), srgb_to_linear(t.y), srgb_to_linear(t.z),
                          t.w / 255.0f};
      for (int ch = 0; ch < 4; ++ch)
        sum[ch] += wgt * c[ch];
    }
    const float g[4] = {got[k].x, got[k].y, got[k].z, got[k].w};
    for (int ch = 0; ch < 4; ++ch)
      if (g[ch] != sum[ch])
        wrong.report("sRGB at (%g, %g) channel %d: %.9g, expected %.9g", points[k].x, points[k].y,
                     ch, g[ch], sum[ch]);
  }
  CUDA_CHECK(cudaDestroyTextureObject(texture));
  CUDA_CHECK(cudaFreeArray(array));
}

} // namespace

int main() {
  sample::program_name = "texture_levels";
  mip_chain(cudaArraySurfaceLoadStore);
  mip_chain(0);
  cubemaps();
  cubemap_levels();
  srgb();
  return sample::verdict(wrong.count());
}
