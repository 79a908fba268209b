// Host memory registered for the device's use (cudaHostRegister, cuMemHostRegister): the range
// joins the access check, and is page-locked for copies.
#pragma once

#include <cstddef>

#include "core/cuda_abi.h"

#pragma GCC visibility push(default)
namespace runtime {

// Registers `bytes` bytes at `pointer` with the flags cudaHostRegisterPortable and
// cudaHostRegisterMapped (the driver's CU_MEMHOSTREGISTER_ bits are the same); the sticky error
// first, cudaErrorInvalidValue for no memory or an unknown flag, cudaErrorNotSupported for I/O
// or read-only memory, cudaErrorHostMemoryAlreadyRegistered when part of it is already known.
Status register_host_range(void *pointer, size_t bytes, unsigned flags);
// Forgets the range registered at `pointer`, after the work queued before it;
// cudaErrorHostMemoryNotRegistered when no range starts there.
Status unregister_host_range(void *pointer);

} // namespace runtime
#pragma GCC visibility pop
