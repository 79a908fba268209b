// The driver's statuses as cuGetErrorName and cuGetErrorString give them, against cuda.h's
// codes: every code of the generated table, the texts the driver has for the common ones, and
// codes that do not exist.
#include <cuda.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct Status {
  CUresult code;
  const char *name, *text;
};

// The name of each code is its enumerator's in cuda.h.
TEST(DriverStatuses, EveryCodeHasItsEnumeratorsName) {
  const Status table[] = {
#define DRIVER_STATUS(name, code, text) {name, #name, text},
#include "driver/driver_statuses.def"
#undef DRIVER_STATUS
  };
  ASSERT_GT(sizeof table / sizeof table[0], 90u);
  for (const Status &row : table) {
    const char *name = nullptr, *text = nullptr;
    ASSERT_EQ(cuGetErrorName(row.code, &name), CUDA_SUCCESS) << row.name;
    ASSERT_EQ(cuGetErrorString(row.code, &text), CUDA_SUCCESS) << row.name;
    EXPECT_STREQ(name, row.name);
    ASSERT_NE(text, nullptr) << row.name;
    EXPECT_STREQ(text, row.text);
    EXPECT_FALSE(std::string(text).empty()) << row.name;
  }
}

TEST(DriverStatuses, CommonCodesHaveTheDriversTexts) {
  const Status table[] = {
      {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
      {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
      {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
      {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
      {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
      {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
      {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
      {CUDA_ERROR_NO_BINARY_FOR_GPU, "CUDA_ERROR_NO_BINARY_FOR_GPU",
       "no kernel image is available for execution on the device"},
      {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
      {CUDA_ERROR_FILE_NOT_FOUND, "CUDA_ERROR_FILE_NOT_FOUND", "file not found"},
      {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
      {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
      {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
      {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS",
       "an illegal memory access was encountered"},
      {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
      {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
      {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
  };
  for (const Status &row : table) {
    const char *name = nullptr, *text = nullptr;
    EXPECT_EQ(cuGetErrorName(row.code, &name), CUDA_SUCCESS) << row.name;
    EXPECT_EQ(cuGetErrorString(row.code, &text), CUDA_SUCCESS) << row.name;
    EXPECT_STREQ(name, row.name);
    EXPECT_STREQ(text, row.text) << row.name;
  }
}

// A code cuda.h does not define: CUDA_ERROR_INVALID_VALUE and a null string, as the driver
// answers; a null destination likewise fails.
TEST(DriverStatuses, UnknownCodesAndNullDestinationsAreInvalidValues) {
  for (int code : {-1, 10, 150, 450, 998, 1000, 123456}) {
    const char *name = "set", *text = "set";
    EXPECT_EQ(cuGetErrorName(static_cast<CUresult>(code), &name), CUDA_ERROR_INVALID_VALUE) << code;
    EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(code), &text), CUDA_ERROR_INVALID_VALUE)
        << code;
    EXPECT_EQ(name, nullptr) << code;
    EXPECT_EQ(text, nullptr) << code;
  }
  EXPECT_EQ(cuGetErrorName(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuGetErrorString(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
}

// Status calls need no cuInit, unlike the rest.
TEST(DriverStatuses, NeedNoInitialisationUnlikeDeviceCalls) {
  int count = -1;
  EXPECT_EQ(cuDeviceGetCount(&count), CUDA_ERROR_NOT_INITIALIZED);
  const char *name = nullptr;
  EXPECT_EQ(cuGetErrorName(CUDA_ERROR_NOT_INITIALIZED, &name), CUDA_SUCCESS);
  EXPECT_EQ(cuInit(1), CUDA_ERROR_INVALID_VALUE) << "cuInit takes no flags";
  EXPECT_EQ(cuInit(0), CUDA_SUCCESS);
  EXPECT_EQ(cuDeviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 1);
}

} // namespace
