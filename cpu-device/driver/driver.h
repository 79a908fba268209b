// The driver API's types as cuda.h lays them out, its statuses, and what every driver call
// shares: initialisation, the current context, the mapping of the core's statuses, tracing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"

extern "C" {
typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;
typedef struct CUctx_st *CUcontext;
typedef struct CUmod_st *CUmodule;
typedef struct CUfunc_st *CUfunction;
typedef cudaStream_t CUstream;
typedef cudaEvent_t CUevent;
}

namespace driver {

enum Result : CUresult {
#define DRIVER_STATUS(name, code, text) name = code,
#include "driver/driver_statuses.def"
#undef DRIVER_STATUS
};

// "CUDA_ERROR_INVALID_VALUE" and "invalid argument" for 1; nullptr for a code cuda.h lacks.
const char *result_name(CUresult result);
const char *result_text(CUresult result);

// The driver's code for a status of the device core (mostly the same number).
Result to_driver(runtime::Status status);

// Before cuInit (or a runtime call, which initialises the driver) every call but a few
// answers CUDA_ERROR_NOT_INITIALIZED.
bool initialized();
void initialize();

// The calling thread's current context, nullptr when none. A thread that never set one but
// made runtime calls has the primary context current, as the runtime leaves it.
CUcontext current_context();
// What a call that works in the current context returns first: CUDA_ERROR_NOT_INITIALIZED,
// CUDA_ERROR_INVALID_CONTEXT, the device's sticky error, or CUDA_SUCCESS.
Result check_context();

// A trace line when tracing: "cpu-device: NAME(ARGS) -> CUDA_ERROR_...".
void trace(const char *name, CUresult result, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace driver
