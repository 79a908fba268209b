// cudaDeviceProp as CUDA 12 lays it out, for libcudart.so.12's cudaGetDeviceProperties_v2 (a
// unit test compares every offset with CUDA 12's headers when they are installed).
#pragma once

#include <cstddef>

#include "runtime/device_abi.h"

namespace runtime {

struct DeviceProp12 {
#define COMMON_PROPERTY(type, name, extent) type name extent;
#define ATTRIBUTE_PROPERTY(type, name, extent, attribute) type name extent;
#define ZERO_PROPERTY(type, name, extent) type name extent;
#include "runtime/device_properties_12.def"
#undef ZERO_PROPERTY
#undef ATTRIBUTE_PROPERTY
#undef COMMON_PROPERTY
};

} // namespace runtime
