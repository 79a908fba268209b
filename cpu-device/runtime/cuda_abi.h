// The types and constants of the CUDA runtime's C interface as nvcc-built programs pass them:
// our own declarations, laid out as the toolkit's ABI lays them out.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// A runtime status; the codes are those of status_table.def.
typedef int cudaError_t;

struct dim3 {
  unsigned int x, y, z;
};
struct uint3 {
  unsigned int x, y, z;
};

typedef struct CUstream_st *cudaStream_t;
typedef struct CUkern_st *cudaKernel_t;

typedef int cudaMemcpyKind;
}

namespace runtime {

enum Status : cudaError_t {
#define CUDA_STATUS(name, code, text) name = code,
#include "runtime/status_table.def"
#undef CUDA_STATUS
};

enum MemcpyKind : cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

// The stream handles that name the default stream.
inline bool is_default_stream(cudaStream_t stream) {
  auto value = reinterpret_cast<uintptr_t>(stream);
  return value == 0 || value == 1 /* legacy */ || value == 2 /* per-thread */;
}

} // namespace runtime
