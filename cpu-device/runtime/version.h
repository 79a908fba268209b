// Which CUDA runtime this build of the CPU device stands in for (each major version is a
// library of its own, libcudart.so.N, built from the same sources).
#pragma once

namespace runtime {

// The major version N of the soname libcudart.so.N, 12 or 13.
int cuda_major_version();
// As cudaRuntimeGetVersion reports it: 1000 * major + 10 * minor, 12090 for CUDA 12.9.
int cuda_runtime_version();

} // namespace runtime
