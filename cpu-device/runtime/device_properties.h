// The runtime's device properties (cudaDeviceProp) as the device model answers them.
#pragma once

#include "core/device_model.h"
#include "runtime/device_abi.h"

namespace runtime {

void fill_properties(const DeviceFacts &d, DeviceProp &properties);

} // namespace runtime
