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

typedef struct CUevent_st *cudaEvent_t;
typedef struct CUgraph_st *cudaGraph_t;
typedef struct CUgraphExec_st *cudaGraphExec_t;
typedef struct CUgraphNode_st *cudaGraphNode_t;
typedef struct CUmemPoolHandle_st *cudaMemPool_t;
typedef struct cudaArray *cudaArray_t;
typedef const struct cudaArray *cudaArray_const_t;
typedef struct cudaMipmappedArray *cudaMipmappedArray_t;
typedef const struct cudaMipmappedArray *cudaMipmappedArray_const_t;
typedef void (*cudaStreamCallback_t)(cudaStream_t stream, cudaError_t status, void *userData);
typedef void (*cudaHostFn_t)(void *userData);

// What cudaIpcGetMemHandle and cudaIpcGetEventHandle hand out, passed by value (in memory).
typedef struct cudaIpcMemHandle_st {
  char reserved[64];
} cudaIpcMemHandle_t;
typedef struct cudaIpcEventHandle_st {
  char reserved[64];
} cudaIpcEventHandle_t;

struct cudaGraphEdgeData {
  unsigned char from_port, to_port, type, reserved[5];
};

struct cudaPitchedPtr {
  void *ptr;
  size_t pitch, xsize, ysize;
};
struct cudaExtent {
  size_t width, height, depth;
};
struct cudaPos {
  size_t x, y, z;
};
struct cudaMemcpy3DParms {
  cudaArray_t srcArray;
  cudaPos srcPos;
  cudaPitchedPtr srcPtr;
  cudaArray_t dstArray;
  cudaPos dstPos;
  cudaPitchedPtr dstPtr;
  cudaExtent extent;
  cudaMemcpyKind kind;
};

struct cudaPointerAttributes {
  int type; // cudaMemoryType
  int device;
  void *devicePointer;
  void *hostPointer;
  long reserved[8];
};

struct cudaMemLocation {
  int type; // cudaMemLocationType
  int id;
};

struct cudaMemAccessDesc {
  cudaMemLocation location;
  int flags;
};
struct cudaMemPoolProps {
  int allocType;   // cudaMemAllocationType
  int handleTypes; // cudaMemAllocationHandleType
  cudaMemLocation location;
  void *win32SecurityAttributes;
  size_t maxSize;
  unsigned short usage;
  unsigned char reserved[54];
};

struct cudaLaunchAttribute {
  int id; // cudaLaunchAttributeID
  char pad[8 - sizeof(int)];
  union {
    char bytes[64];
    struct {
      void *base_ptr;
      size_t num_bytes;
      float hitRatio;
      int hitProp, missProp; // cudaAccessProperty
    } accessPolicyWindow;
    int cooperative;
    struct {
      unsigned int x, y, z;
    } clusterDim;
    int programmaticStreamSerializationAllowed;
    struct {
      cudaEvent_t event;
      int flags;
      int triggerAtBlockStart;
    } programmaticEvent;
    int priority;
    struct {
      cudaEvent_t event;
      int flags;
    } launchCompletionEvent;
  } val;
};
struct cudaLaunchConfig_t {
  dim3 gridDim, blockDim;
  size_t dynamicSmemBytes;
  cudaStream_t stream;
  cudaLaunchAttribute *attrs;
  unsigned int numAttrs;
};
}

namespace runtime {

enum Status : cudaError_t {
#define CUDA_STATUS(name, code, text) name = code,
#include "core/status_table.def"
#undef CUDA_STATUS
};

enum MemcpyKind : cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

constexpr unsigned cudaStreamNonBlocking = 0x01;
constexpr unsigned cudaEventBlockingSync = 0x01, cudaEventDisableTiming = 0x02,
                   cudaEventInterprocess = 0x04, cudaEventWaitExternal = 0x01,
                   cudaEventRecordExternal = 0x01;
constexpr unsigned cudaIpcMemLazyEnablePeerAccess = 0x01;
constexpr int cudaStreamCaptureModeGlobal = 0, cudaStreamCaptureModeRelaxed = 2;
constexpr int cudaStreamCaptureStatusNone = 0, cudaStreamCaptureStatusActive = 1,
              cudaStreamCaptureStatusInvalidated = 2;
constexpr unsigned cudaHostAllocPortable = 0x01, cudaHostAllocMapped = 0x02,
                   cudaHostAllocWriteCombined = 0x04;
constexpr unsigned cudaHostRegisterPortable = 0x01, cudaHostRegisterMapped = 0x02,
                   cudaHostRegisterIoMemory = 0x04, cudaHostRegisterReadOnly = 0x08;
constexpr unsigned cudaMemAttachGlobal = 0x01, cudaMemAttachHost = 0x02, cudaMemAttachSingle = 0x04;
// cudaMemoryType as cudaPointerGetAttributes reports it.
constexpr int cudaMemoryTypeUnregistered = 0, cudaMemoryTypeHost = 1, cudaMemoryTypeDevice = 2,
              cudaMemoryTypeManaged = 3;
constexpr int cudaCpuDeviceId = -1;
// cudaMemLocationType
constexpr int cudaMemLocationTypeInvalid = 0, cudaMemLocationTypeDevice = 1,
              cudaMemLocationTypeHost = 2, cudaMemLocationTypeHostNuma = 3,
              cudaMemLocationTypeHostNumaCurrent = 4;

// The stream handles that name the default stream.
inline bool is_default_stream(cudaStream_t stream) {
  auto value = reinterpret_cast<uintptr_t>(stream);
  return value == 0 || value == 1 /* legacy */ || value == 2 /* per-thread */;
}

} // namespace runtime
