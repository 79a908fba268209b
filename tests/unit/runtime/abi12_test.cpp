// Compares libcudart.so.12's declaration of cudaDeviceProp with CUDA 12's own headers.
#include <cuda_runtime_api.h>

#include <gtest/gtest.h>

#include <cstddef>

#include "core/graph_abi.h"
#include "runtime/device_abi_12.h"

static_assert(CUDART_VERSION >= 12000 && CUDART_VERSION < 13000, "built against CUDA 12");

TEST(RuntimeAbi12, DevicePropertiesHaveCuda12sLayout) {
  EXPECT_EQ(sizeof(runtime::DeviceProp12), sizeof(::cudaDeviceProp));
#define FIELD(name)                                                                                \
  EXPECT_EQ(offsetof(runtime::DeviceProp12, name), offsetof(::cudaDeviceProp, name)) << #name;     \
  EXPECT_EQ(sizeof(runtime::DeviceProp12::name), sizeof(::cudaDeviceProp::name)) << #name;
#define COMMON_PROPERTY(type, name, extent) FIELD(name)
#define ATTRIBUTE_PROPERTY(type, name, extent, attribute) FIELD(name)
#define ZERO_PROPERTY(type, name, extent) FIELD(name)
#include "runtime/device_properties_12.def"
#undef ZERO_PROPERTY
#undef ATTRIBUTE_PROPERTY
#undef COMMON_PROPERTY
#undef FIELD
}

TEST(RuntimeAbi12, DroppedFieldsAnswerAsTheirAttributes) {
  // The attribute codes the CUDA 12 fields stand for, as CUDA 12 numbers them.
  struct Row {
    int ours, cuda12s;
  } rows[] = {
#define COMMON_PROPERTY(type, name, extent)
#define ATTRIBUTE_PROPERTY(type, name, extent, attribute) {attribute, -1},
#define ZERO_PROPERTY(type, name, extent)
#include "runtime/device_properties_12.def"
#undef ZERO_PROPERTY
#undef ATTRIBUTE_PROPERTY
#undef COMMON_PROPERTY
  };
  const int expected[] = {cudaDevAttrClockRate,
                          cudaDevAttrGpuOverlap,
                          cudaDevAttrKernelExecTimeout,
                          cudaDevAttrComputeMode,
                          cudaDevAttrMaxTexture1DLinearWidth,
                          cudaDevAttrMemoryClockRate,
                          cudaDevAttrSingleToDoublePrecisionPerfRatio};
  ASSERT_EQ(std::size(rows), std::size(expected));
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(rows[i].ours, expected[i]) << "row " << i;
}

// libcudart.so.12 reads cudaGraphAddNode's parameters with the same declarations as .so.13.
TEST(RuntimeAbi12, GraphNodeParametersHaveCuda12sLayout) {
#define FIELD(ours, theirs, name)                                                                  \
  EXPECT_EQ(offsetof(runtime::ours, name), offsetof(::theirs, name)) << #theirs "::" #name;
  EXPECT_EQ(sizeof(runtime::GraphNodeParams), sizeof(::cudaGraphNodeParams));
  FIELD(GraphNodeParams, cudaGraphNodeParams, kernel)
  FIELD(GraphNodeParams, cudaGraphNodeParams, memcpy)
  FIELD(GraphNodeParams, cudaGraphNodeParams, memset)
  FIELD(GraphNodeParams, cudaGraphNodeParams, host)
  FIELD(GraphNodeParams, cudaGraphNodeParams, graph)
  FIELD(GraphNodeParams, cudaGraphNodeParams, alloc)
  FIELD(GraphNodeParams, cudaGraphNodeParams, conditional)
  FIELD(GraphNodeParams, cudaGraphNodeParams, reserved2)
  EXPECT_EQ(sizeof(runtime::KernelNodeParams), sizeof(::cudaKernelNodeParamsV2));
  EXPECT_EQ(sizeof(runtime::MemsetParams), sizeof(::cudaMemsetParamsV2));
  EXPECT_EQ(sizeof(runtime::MemAllocNodeParams), sizeof(::cudaMemAllocNodeParamsV2));
  EXPECT_EQ(sizeof(runtime::ConditionalNodeParams), sizeof(::cudaConditionalNodeParams));
  FIELD(ConditionalNodeParams, cudaConditionalNodeParams, phGraph_out)
  EXPECT_EQ(sizeof(runtime::MemcpyNodeParams::copyParams), sizeof(::cudaMemcpy3DParms));
#undef FIELD
}
