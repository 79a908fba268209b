// The graph structures of the runtime's C interface as programs pass them (node parameters,
// instantiation and update results) and their codes, declared as the toolkit lays them out (a
// unit test compares every offset with the toolkit's headers).
#pragma once

#include <cstddef>

namespace runtime {

struct GraphDim3 {
  unsigned x, y, z;
};

struct KernelNodeParams {
  void *func;
  GraphDim3 gridDim, blockDim;
  unsigned sharedMemBytes;
  void **kernelParams;
  void **extra;
};

struct MemsetParams {
  void *dst;
  size_t pitch;
  unsigned value, elementSize;
  size_t width, height;
};

struct HostNodeParams {
  void (*fn)(void *);
  void *userData;
};

struct MemAllocNodeParams {
  alignas(8) unsigned char poolProps[88]; // cudaMemPoolProps
  const void *accessDescs;
  size_t accessDescCount;
  size_t bytesize;
  void *dptr;
};

struct GraphInstantiateParams {
  unsigned long long flags;
  void *uploadStream;
  void *errNode_out;
  int result_out; // cudaGraphInstantiateResult
};

// cudaGraphAddNode's parameters: a node type and the parameters of that type.
struct MemcpyNodeParams {
  int flags;
  int reserved[3];
  alignas(8) unsigned char copyParams[160]; // cudaMemcpy3DParms
};
struct ChildGraphNodeParams {
  void *graph;
  int ownership; // cudaGraphChildGraphNodeOwnership
};
struct ConditionalNodeParams {
  unsigned long long handle;
  int type; // cudaGraphConditionalNodeType
  unsigned size;
  void **phGraph_out;
};
struct GraphNodeParams {
  int type; // cudaGraphNodeType
  int reserved0[3];
  union {
    long long reserved1[29];
    KernelNodeParams kernel;
    MemcpyNodeParams memcpy;
    MemsetParams memset;
    HostNodeParams host;
    ChildGraphNodeParams graph;
    void *eventWait;
    void *eventRecord;
    MemAllocNodeParams alloc;
    void *free;
    ConditionalNodeParams conditional;
  };
  long long reserved2;
};

struct GraphExecUpdateResultInfo {
  int result; // cudaGraphExecUpdateResult
  void *errorNode;
  void *errorFromNode;
};

// cudaGraphNodeType
enum NodeType : int {
  kNodeKernel = 0x00,
  kNodeMemcpy = 0x01,
  kNodeMemset = 0x02,
  kNodeHost = 0x03,
  kNodeGraph = 0x04,
  kNodeEmpty = 0x05,
  kNodeWaitEvent = 0x06,
  kNodeEventRecord = 0x07,
  kNodeExtSemaphoreSignal = 0x08,
  kNodeExtSemaphoreWait = 0x09,
  kNodeMemAlloc = 0x0a,
  kNodeMemFree = 0x0b,
  kNodeConditional = 0x0d,
};

// cudaGraphConditionalNodeType, cudaGraphConditionalHandleFlags
constexpr int kConditionIf = 0, kConditionWhile = 1, kConditionSwitch = 2;
constexpr unsigned kConditionAssignDefault = 1;
// cudaGraphChildGraphNodeOwnership
constexpr int kChildGraphClone = 0, kChildGraphMove = 1;

// cudaGraphInstantiateFlags
constexpr unsigned long long kInstantiateAutoFreeOnLaunch = 1, kInstantiateUpload = 2,
                             kInstantiateDeviceLaunch = 4, kInstantiateUseNodePriority = 8;
// cudaGraphInstantiateResult
constexpr int kInstantiateSuccess = 0, kInstantiateError = 1, kInstantiateInvalidStructure = 2,
              kInstantiateNodeOperationNotSupported = 3;
// cudaGraphExecUpdateResult
constexpr int kUpdateSuccess = 0, kUpdateError = 1, kUpdateTopologyChanged = 2,
              kUpdateNodeTypeChanged = 3, kUpdateParametersChanged = 5, kUpdateNotSupported = 6;
// cudaGraphDebugDotFlags: every flag the toolkit defines.
constexpr unsigned kDotFlagsVerbose = 1u << 0, kDotFlagsHandles = 1u << 10,
                   kDotFlagsKnown = 0x87fdu;

} // namespace runtime
