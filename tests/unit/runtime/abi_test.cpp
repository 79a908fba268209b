// Compares the CPU device's declarations of the runtime's interface with the toolkit's headers:
// structure layouts, attribute and limit codes, and the result type of every exported call.
#define CUDA_API_PER_THREAD_DEFAULT_STREAM // declares the _ptds and _ptsz forms too
#include <cuda_runtime_api.h>
// The interop headers pull in the C++ overloads of cuda_runtime.h, whose overload sets the
// result check below cannot take the address of; the C declarations are all it needs.
#define __CUDA_RUNTIME_H__
#include <cuda_egl_interop.h>
#include <cuda_gl_interop.h>
#include <cuda_profiler_api.h>
#include <cuda_vdpau_interop.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "core/graph_abi.h"
#include "runtime/device_abi.h"

namespace {

// Every status-returning call of the list returns cudaError_t by its toolkit declaration; a
// call listed wrongly fails to compile here, naming itself.
template <class R, class... A> R result_of_call(R (*)(A...));
#define RUNTIME_EXPORT(name, result) RUNTIME_EXPORT_##result(name)
#define RUNTIME_EXPORT_status(name)                                                                \
  static_assert(std::is_same_v<decltype(result_of_call(&::name)), cudaError_t>,                    \
                #name " returns something other than cudaError_t: list it as own");
#define RUNTIME_EXPORT_internal(name)
#define RUNTIME_EXPORT_own(name)
#include "runtime/exported_calls.def"
#undef RUNTIME_EXPORT_own
#undef RUNTIME_EXPORT_internal
#undef RUNTIME_EXPORT_status
#undef RUNTIME_EXPORT

// The calls listed as own that headers declare do return something else.
static_assert(!std::is_same_v<decltype(result_of_call(&::cudaGetErrorName)), cudaError_t>);
static_assert(
    std::is_same_v<decltype(result_of_call(&::cudaCreateChannelDesc)), cudaChannelFormatDesc>);

TEST(RuntimeAbi, DevicePropertiesHaveTheToolkitsLayout) {
  EXPECT_EQ(sizeof(runtime::DeviceProp), sizeof(::cudaDeviceProp));
#define DEVICE_PROPERTY(type, name, extent)                                                        \
  EXPECT_EQ(offsetof(runtime::DeviceProp, name), offsetof(::cudaDeviceProp, name)) << #name;       \
  EXPECT_EQ(sizeof(runtime::DeviceProp::name), sizeof(::cudaDeviceProp::name)) << #name;
#include "runtime/device_properties.def"
#undef DEVICE_PROPERTY
}

TEST(RuntimeAbi, FunctionAttributesHaveTheToolkitsLayout) {
  EXPECT_EQ(sizeof(runtime::FuncAttributes), sizeof(::cudaFuncAttributes));
#define FIELD(name)                                                                                \
  EXPECT_EQ(offsetof(runtime::FuncAttributes, name), offsetof(::cudaFuncAttributes, name)) << #name;
  FIELD(sharedSizeBytes)
  FIELD(constSizeBytes)
  FIELD(localSizeBytes)
  FIELD(maxThreadsPerBlock)
  FIELD(numRegs)
  FIELD(ptxVersion)
  FIELD(binaryVersion)
  FIELD(cacheModeCA)
  FIELD(maxDynamicSharedSizeBytes)
  FIELD(preferredShmemCarveout)
  FIELD(clusterDimMustBeSet)
  FIELD(requiredClusterWidth)
  FIELD(requiredClusterHeight)
  FIELD(requiredClusterDepth)
  FIELD(clusterSchedulingPolicyPreference)
  FIELD(nonPortableClusterSizeAllowed)
  FIELD(reserved)
#undef FIELD
}

TEST(RuntimeAbi, TextureDescriptorsHaveTheToolkitsLayout) {
  EXPECT_EQ(sizeof(runtime::ResourceDesc), sizeof(::cudaResourceDesc));
#define FIELD(name)                                                                                \
  EXPECT_EQ(offsetof(runtime::ResourceDesc, name), offsetof(::cudaResourceDesc, name)) << #name;
  FIELD(resType)
  FIELD(res.array.array)
  FIELD(res.linear.devPtr)
  FIELD(res.linear.desc)
  FIELD(res.linear.sizeInBytes)
  FIELD(res.pitch2D.devPtr)
  FIELD(res.pitch2D.desc)
  FIELD(res.pitch2D.width)
  FIELD(res.pitch2D.height)
  FIELD(res.pitch2D.pitchInBytes)
  FIELD(flags)
#undef FIELD
  EXPECT_EQ(sizeof(runtime::TextureDesc), sizeof(::cudaTextureDesc));
#define FIELD(name)                                                                                \
  EXPECT_EQ(offsetof(runtime::TextureDesc, name), offsetof(::cudaTextureDesc, name)) << #name;
  FIELD(addressMode)
  FIELD(filterMode)
  FIELD(readMode)
  FIELD(sRGB)
  FIELD(borderColor)
  FIELD(normalizedCoords)
  FIELD(maxAnisotropy)
  FIELD(mipmapFilterMode)
  FIELD(mipmapLevelBias)
  FIELD(minMipmapLevelClamp)
  FIELD(maxMipmapLevelClamp)
  FIELD(disableTrilinearOptimization)
  FIELD(seamlessCubemap)
#undef FIELD
}

TEST(RuntimeAbi, ChannelFormatDescHasTheToolkitsLayout) {
  EXPECT_EQ(sizeof(runtime::ChannelFormatDesc), sizeof(::cudaChannelFormatDesc));
  EXPECT_EQ(offsetof(runtime::ChannelFormatDesc, w), offsetof(::cudaChannelFormatDesc, w));
  EXPECT_EQ(offsetof(runtime::ChannelFormatDesc, f), offsetof(::cudaChannelFormatDesc, f));
}

TEST(RuntimeAbi, AttributeCodesAreTheToolkits) {
#define DEVICE_ATTRIBUTE(name, code, value) EXPECT_EQ(int(::name), code) << #name;
#include "core/device_attributes.def"
#undef DEVICE_ATTRIBUTE
  // The table ends where the toolkit's list does.
  EXPECT_EQ(int(::cudaDevAttrMax), 148);
}

TEST(RuntimeAbi, LimitAndFunctionAttributeCodesAreTheToolkits) {
  struct Row {
    int ours, toolkits;
  };
  const Row rows[] = {
      {runtime::cudaLimitStackSize, ::cudaLimitStackSize},
      {runtime::cudaLimitPrintfFifoSize, ::cudaLimitPrintfFifoSize},
      {runtime::cudaLimitMallocHeapSize, ::cudaLimitMallocHeapSize},
      {runtime::cudaLimitDevRuntimeSyncDepth, ::cudaLimitDevRuntimeSyncDepth},
      {runtime::cudaLimitDevRuntimePendingLaunchCount, ::cudaLimitDevRuntimePendingLaunchCount},
      {runtime::cudaLimitMaxL2FetchGranularity, ::cudaLimitMaxL2FetchGranularity},
      {runtime::cudaLimitPersistingL2CacheSize, ::cudaLimitPersistingL2CacheSize},
      {runtime::cudaFuncAttributeMaxDynamicSharedMemorySize,
       ::cudaFuncAttributeMaxDynamicSharedMemorySize},
      {runtime::cudaFuncAttributePreferredSharedMemoryCarveout,
       ::cudaFuncAttributePreferredSharedMemoryCarveout},
      {runtime::cudaFuncAttributeClusterDimMustBeSet, ::cudaFuncAttributeClusterDimMustBeSet},
      {runtime::cudaFuncAttributeRequiredClusterWidth, ::cudaFuncAttributeRequiredClusterWidth},
      {runtime::cudaFuncAttributeRequiredClusterHeight, ::cudaFuncAttributeRequiredClusterHeight},
      {runtime::cudaFuncAttributeRequiredClusterDepth, ::cudaFuncAttributeRequiredClusterDepth},
      {runtime::cudaFuncAttributeNonPortableClusterSizeAllowed,
       ::cudaFuncAttributeNonPortableClusterSizeAllowed},
      {runtime::cudaFuncAttributeClusterSchedulingPolicyPreference,
       ::cudaFuncAttributeClusterSchedulingPolicyPreference},
      {int(runtime::kDeviceScheduleMask), cudaDeviceScheduleMask},
      {int(runtime::kDeviceFlagsMask), cudaDeviceMask},
      {int(runtime::kOccupancyDisableCachingOverride), cudaOccupancyDisableCachingOverride},
      {runtime::kLastFuncCache, ::cudaFuncCachePreferEqual},
      {runtime::kLastSharedMemConfig, ::cudaSharedMemBankSizeEightByte},
  };
  for (size_t k = 0; k < std::size(rows); ++k)
    EXPECT_EQ(rows[k].ours, rows[k].toolkits) << "row " << k;
}

// Each graph structure: its size and every field's offset, ours against the toolkit's.
TEST(RuntimeAbi, GraphStructuresHaveTheToolkitsLayout) {
#define SAME_SIZE(ours, theirs) EXPECT_EQ(sizeof(runtime::ours), sizeof(::theirs)) << #theirs;
#define FIELD(ours, theirs, name)                                                                  \
  EXPECT_EQ(offsetof(runtime::ours, name), offsetof(::theirs, name)) << #theirs "::" #name;
  SAME_SIZE(KernelNodeParams, cudaKernelNodeParams)
  FIELD(KernelNodeParams, cudaKernelNodeParams, func)
  FIELD(KernelNodeParams, cudaKernelNodeParams, gridDim)
  FIELD(KernelNodeParams, cudaKernelNodeParams, blockDim)
  FIELD(KernelNodeParams, cudaKernelNodeParams, sharedMemBytes)
  FIELD(KernelNodeParams, cudaKernelNodeParams, kernelParams)
  FIELD(KernelNodeParams, cudaKernelNodeParams, extra)
  SAME_SIZE(MemsetParams, cudaMemsetParams)
  FIELD(MemsetParams, cudaMemsetParams, dst)
  FIELD(MemsetParams, cudaMemsetParams, pitch)
  FIELD(MemsetParams, cudaMemsetParams, value)
  FIELD(MemsetParams, cudaMemsetParams, elementSize)
  FIELD(MemsetParams, cudaMemsetParams, width)
  FIELD(MemsetParams, cudaMemsetParams, height)
  SAME_SIZE(HostNodeParams, cudaHostNodeParams)
  FIELD(HostNodeParams, cudaHostNodeParams, fn)
  FIELD(HostNodeParams, cudaHostNodeParams, userData)
  SAME_SIZE(MemAllocNodeParams, cudaMemAllocNodeParams)
  FIELD(MemAllocNodeParams, cudaMemAllocNodeParams, poolProps)
  FIELD(MemAllocNodeParams, cudaMemAllocNodeParams, accessDescs)
  FIELD(MemAllocNodeParams, cudaMemAllocNodeParams, accessDescCount)
  FIELD(MemAllocNodeParams, cudaMemAllocNodeParams, bytesize)
  FIELD(MemAllocNodeParams, cudaMemAllocNodeParams, dptr)
  // The allocation node reads the pool's type and location at these offsets.
  EXPECT_EQ(offsetof(::cudaMemPoolProps, allocType), 0u);
  EXPECT_EQ(offsetof(::cudaMemPoolProps, location), 8u);
  SAME_SIZE(GraphInstantiateParams, cudaGraphInstantiateParams)
  FIELD(GraphInstantiateParams, cudaGraphInstantiateParams, flags)
  FIELD(GraphInstantiateParams, cudaGraphInstantiateParams, uploadStream)
  FIELD(GraphInstantiateParams, cudaGraphInstantiateParams, errNode_out)
  FIELD(GraphInstantiateParams, cudaGraphInstantiateParams, result_out)
  SAME_SIZE(GraphNodeParams, cudaGraphNodeParams)
  FIELD(GraphNodeParams, cudaGraphNodeParams, type)
  FIELD(GraphNodeParams, cudaGraphNodeParams, reserved0)
  FIELD(GraphNodeParams, cudaGraphNodeParams, kernel)
  FIELD(GraphNodeParams, cudaGraphNodeParams, memcpy)
  FIELD(GraphNodeParams, cudaGraphNodeParams, memset)
  FIELD(GraphNodeParams, cudaGraphNodeParams, host)
  FIELD(GraphNodeParams, cudaGraphNodeParams, graph)
  FIELD(GraphNodeParams, cudaGraphNodeParams, eventWait)
  FIELD(GraphNodeParams, cudaGraphNodeParams, eventRecord)
  FIELD(GraphNodeParams, cudaGraphNodeParams, alloc)
  FIELD(GraphNodeParams, cudaGraphNodeParams, free)
  FIELD(GraphNodeParams, cudaGraphNodeParams, conditional)
  FIELD(GraphNodeParams, cudaGraphNodeParams, reserved2)
  SAME_SIZE(MemcpyNodeParams, cudaMemcpyNodeParams)
  FIELD(MemcpyNodeParams, cudaMemcpyNodeParams, flags)
  FIELD(MemcpyNodeParams, cudaMemcpyNodeParams, copyParams)
  SAME_SIZE(ChildGraphNodeParams, cudaChildGraphNodeParams)
  FIELD(ChildGraphNodeParams, cudaChildGraphNodeParams, graph)
  FIELD(ChildGraphNodeParams, cudaChildGraphNodeParams, ownership)
  SAME_SIZE(ConditionalNodeParams, cudaConditionalNodeParams)
  FIELD(ConditionalNodeParams, cudaConditionalNodeParams, handle)
  FIELD(ConditionalNodeParams, cudaConditionalNodeParams, type)
  FIELD(ConditionalNodeParams, cudaConditionalNodeParams, size)
  FIELD(ConditionalNodeParams, cudaConditionalNodeParams, phGraph_out)
  EXPECT_EQ(sizeof(runtime::MemcpyNodeParams::copyParams), sizeof(::cudaMemcpy3DParms));
  SAME_SIZE(GraphExecUpdateResultInfo, cudaGraphExecUpdateResultInfo)
  FIELD(GraphExecUpdateResultInfo, cudaGraphExecUpdateResultInfo, result)
  FIELD(GraphExecUpdateResultInfo, cudaGraphExecUpdateResultInfo, errorNode)
  FIELD(GraphExecUpdateResultInfo, cudaGraphExecUpdateResultInfo, errorFromNode)
#undef FIELD
#undef SAME_SIZE
}

TEST(RuntimeAbi, GraphCodesAreTheToolkits) {
  struct Row {
    long long ours, toolkits;
  };
  const Row rows[] = {
      {runtime::kNodeKernel, cudaGraphNodeTypeKernel},
      {runtime::kNodeMemcpy, cudaGraphNodeTypeMemcpy},
      {runtime::kNodeMemset, cudaGraphNodeTypeMemset},
      {runtime::kNodeHost, cudaGraphNodeTypeHost},
      {runtime::kNodeGraph, cudaGraphNodeTypeGraph},
      {runtime::kNodeEmpty, cudaGraphNodeTypeEmpty},
      {runtime::kNodeWaitEvent, cudaGraphNodeTypeWaitEvent},
      {runtime::kNodeEventRecord, cudaGraphNodeTypeEventRecord},
      {runtime::kNodeExtSemaphoreSignal, cudaGraphNodeTypeExtSemaphoreSignal},
      {runtime::kNodeExtSemaphoreWait, cudaGraphNodeTypeExtSemaphoreWait},
      {runtime::kNodeMemAlloc, cudaGraphNodeTypeMemAlloc},
      {runtime::kNodeMemFree, cudaGraphNodeTypeMemFree},
      {runtime::kNodeConditional, cudaGraphNodeTypeConditional},
      {(long long)runtime::kInstantiateAutoFreeOnLaunch, cudaGraphInstantiateFlagAutoFreeOnLaunch},
      {(long long)runtime::kInstantiateUpload, cudaGraphInstantiateFlagUpload},
      {(long long)runtime::kInstantiateDeviceLaunch, cudaGraphInstantiateFlagDeviceLaunch},
      {(long long)runtime::kInstantiateUseNodePriority, cudaGraphInstantiateFlagUseNodePriority},
      {runtime::kInstantiateSuccess, cudaGraphInstantiateSuccess},
      {runtime::kInstantiateError, cudaGraphInstantiateError},
      {runtime::kInstantiateInvalidStructure, cudaGraphInstantiateInvalidStructure},
      {runtime::kInstantiateNodeOperationNotSupported,
       cudaGraphInstantiateNodeOperationNotSupported},
      {runtime::kUpdateSuccess, cudaGraphExecUpdateSuccess},
      {runtime::kUpdateError, cudaGraphExecUpdateError},
      {runtime::kUpdateTopologyChanged, cudaGraphExecUpdateErrorTopologyChanged},
      {runtime::kUpdateNodeTypeChanged, cudaGraphExecUpdateErrorNodeTypeChanged},
      {runtime::kUpdateParametersChanged, cudaGraphExecUpdateErrorParametersChanged},
      {runtime::kUpdateNotSupported, cudaGraphExecUpdateErrorNotSupported},
      {runtime::kConditionIf, cudaGraphCondTypeIf},
      {runtime::kConditionWhile, cudaGraphCondTypeWhile},
      {runtime::kConditionSwitch, cudaGraphCondTypeSwitch},
      {runtime::kConditionAssignDefault, cudaGraphCondAssignDefault},
      {runtime::kChildGraphClone, cudaGraphChildGraphOwnershipClone},
      {runtime::kChildGraphMove, cudaGraphChildGraphOwnershipMove},
      {runtime::kDotFlagsVerbose, cudaGraphDebugDotFlagsVerbose},
      {runtime::kDotFlagsHandles, cudaGraphDebugDotFlagsHandles},
  };
  for (size_t k = 0; k < std::size(rows); ++k)
    EXPECT_EQ(rows[k].ours, rows[k].toolkits) << "row " << k;
  // Every flag the toolkit defines, and no other.
  const unsigned all =
      cudaGraphDebugDotFlagsVerbose | cudaGraphDebugDotFlagsKernelNodeParams |
      cudaGraphDebugDotFlagsMemcpyNodeParams | cudaGraphDebugDotFlagsMemsetNodeParams |
      cudaGraphDebugDotFlagsHostNodeParams | cudaGraphDebugDotFlagsEventNodeParams |
      cudaGraphDebugDotFlagsExtSemasSignalNodeParams |
      cudaGraphDebugDotFlagsExtSemasWaitNodeParams | cudaGraphDebugDotFlagsKernelNodeAttributes |
      cudaGraphDebugDotFlagsHandles | cudaGraphDebugDotFlagsConditionalNodeParams;
  EXPECT_EQ(runtime::kDotFlagsKnown, all);
}

} // namespace
