// The CPU devices a process sees (run-on-cpu --devices N): each thread's current device, which
// device made each allocation, and the peer access the devices have enabled to one another. All
// devices share one device memory and one pool of worker threads.
#pragma once

#include <cstdint>

#include "core/cuda_abi.h"

#pragma GCC visibility push(default)
namespace runtime {

// The most devices --devices and CPU_DEVICE_COUNT may ask for.
constexpr int kMaxDevices = 64;

int device_count();
bool valid_device(int device);
// The calling thread's current device: 0 until it sets another.
int current_device();
// cudaErrorInvalidDevice for a device that does not exist.
Status set_current_device(int device);

// The device an allocation beginning at `base` belongs to: the device current when it was
// made. Allocations the table does not know (made before any device was chosen, or by the
// driver) belong to device 0.
void remember_allocation_device(uint64_t base, int device);
int allocation_device(uint64_t base);

// Peer access from the current device to `peer`, as the runtime's peer calls check it.
bool can_access_peer(int device, int peer);
Status enable_peer_access(int peer, unsigned flags);
Status disable_peer_access(int peer);

} // namespace runtime
#pragma GCC visibility pop
