// The managed-memory checks that the calls of each runtime version share (their arguments
// changed between CUDA 12 and 13).
#pragma once

#include <cstddef>

#include "core/cuda_abi.h"
#include "core/streams.h"

namespace runtime {

// True when [pointer, pointer + count) is managed memory.
bool is_managed_range(const void *pointer, size_t count);
// A location a prefetch or advice may name: the device or the host.
bool is_known_location(cudaMemLocation location);
// Checks and queues a prefetch (it moves nothing: host and device share the memory).
Status prefetch(const void *pointer, size_t count, cudaMemLocation location, unsigned flags,
                cudaStream_t stream_handle, DefaultStream form);

} // namespace runtime
