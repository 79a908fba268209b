// The calls that fill a structure whose size differs between CUDA 12 and 13 (pointer attributes,
// resource descriptors) write the structure the program's own headers declare, and no byte past
// it. Exit status 0 means every answer is right and every guard byte intact.
#include <cstdio>
#include <cstring>

#include <cuda_runtime.h>

namespace {

int failures = 0;

void expect(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "struct_sizes: FAILED: %s\n", what);
    ++failures;
  }
}

// A structure followed by guard bytes, all set to one pattern before a call fills it.
template <typename T> struct Guarded {
  T value;
  unsigned char after[128];
  Guarded() { std::memset(this, 0xA5, sizeof *this); }
  bool intact() const {
    for (unsigned char byte : after)
      if (byte != 0xA5)
        return false;
    return true;
  }
};

} // namespace

int main() {
  float *device = nullptr;
  expect(cudaMalloc(&device, 64 * sizeof(float)) == cudaSuccess, "cudaMalloc");

  Guarded<cudaPointerAttributes> attributes;
  expect(cudaPointerGetAttributes(&attributes.value, device + 3) == cudaSuccess,
         "cudaPointerGetAttributes");
  expect(attributes.value.type == cudaMemoryTypeDevice, "device memory's type");
  expect(attributes.value.devicePointer == device + 3, "the device pointer");
  expect(attributes.intact(), "cudaPointerGetAttributes writes past the structure");

  cudaResourceDesc resource;
  std::memset(&resource, 0, sizeof resource);
  resource.resType = cudaResourceTypeLinear;
  resource.res.linear.devPtr = device;
  resource.res.linear.desc = cudaCreateChannelDesc<float>();
  resource.res.linear.sizeInBytes = 64 * sizeof(float);
  cudaTextureDesc texture;
  std::memset(&texture, 0, sizeof texture);
  texture.readMode = cudaReadModeElementType;
  cudaTextureObject_t object = 0;
  expect(cudaCreateTextureObject(&object, &resource, &texture, nullptr) == cudaSuccess,
         "cudaCreateTextureObject");
  Guarded<cudaResourceDesc> read_back;
  expect(cudaGetTextureObjectResourceDesc(&read_back.value, object) == cudaSuccess,
         "cudaGetTextureObjectResourceDesc");
  expect(read_back.value.resType == cudaResourceTypeLinear &&
             read_back.value.res.linear.devPtr == device &&
             read_back.value.res.linear.sizeInBytes == 64 * sizeof(float),
         "the texture's resource");
  expect(read_back.intact(), "cudaGetTextureObjectResourceDesc writes past the structure");
  expect(cudaDestroyTextureObject(object) == cudaSuccess, "cudaDestroyTextureObject");

  cudaChannelFormatDesc channel = cudaCreateChannelDesc<float>();
  cudaArray_t array = nullptr;
  expect(cudaMallocArray(&array, &channel, 8, 8, cudaArraySurfaceLoadStore) == cudaSuccess,
         "cudaMallocArray");
  std::memset(&resource, 0, sizeof resource);
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = array;
  cudaSurfaceObject_t surface = 0;
  expect(cudaCreateSurfaceObject(&surface, &resource) == cudaSuccess, "cudaCreateSurfaceObject");
  Guarded<cudaResourceDesc> surface_resource;
  expect(cudaGetSurfaceObjectResourceDesc(&surface_resource.value, surface) == cudaSuccess,
         "cudaGetSurfaceObjectResourceDesc");
  expect(surface_resource.value.resType == cudaResourceTypeArray &&
             surface_resource.value.res.array.array == array,
         "the surface's resource");
  expect(surface_resource.intact(), "cudaGetSurfaceObjectResourceDesc writes past the structure");
  expect(cudaDestroySurfaceObject(surface) == cudaSuccess, "cudaDestroySurfaceObject");
  expect(cudaFreeArray(array) == cudaSuccess, "cudaFreeArray");
  expect(cudaFree(device) == cudaSuccess, "cudaFree");
  if (failures == 0)
    std::printf("struct_sizes: every structure written as the program declares it\n");
  return failures == 0 ? 0 : 1;
}
