// Queries the device, its limits and its kernels as programs do, and checks every answer against
// what the CPU device documents; the case is named by the first argument. Exit status 0 means the
// case behaved. Built as users build programs: nvcc and the shared runtime.
#include <cuda_profiler_api.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

// Adds `offset` to each of `count` integers, one a thread.
__global__ void addOffset(int *data, int count, int offset) {
  int index = blockIdx.x * blockDim.x + threadIdx.x;
  if (index < count)
    data[index] += offset;
}

// Passes each thread's value through 1 KiB of static shared memory, and the block's first value
// through the last word of its dynamic shared memory (`words` long), so that both must be real.
__global__ void sharedStage(int *data, int words) {
  __shared__ int stage[256];
  extern __shared__ int dynamic[];
  int t = threadIdx.x;
  stage[t % 256] = data[t] * 2;
  if (t == 0 && words > 0)
    dynamic[words - 1] = data[0] + 1000;
  __syncthreads();
  data[t] = stage[t % 256];
  if (t == 0 && words > 0)
    data[0] = dynamic[words - 1];
}

// Sums 1..n by recursion, each level keeping a small array alive across its call, so that every
// level needs a stack frame of its own.
__device__ __noinline__ int recursiveSum(int n, int *below) {
  int here[8];
  for (int k = 0; k < 8; ++k)
    here[k] = below ? below[k] + n : n;
  if (n == 0)
    return 0;
  return n + recursiveSum(n - 1, here) - here[n % 8] + here[(n + 1) % 8];
}

__global__ void deepRecursion(int *out, int depth) {
  out[threadIdx.x] = recursiveSum(depth, nullptr);
}

__global__ void __launch_bounds__(256) boundedKernel(int *data) { data[threadIdx.x] = 1; }

namespace {

int failures = 0;

void expect(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "device_queries: FAILED: %s\n", what);
    ++failures;
  }
}

void expect_status(cudaError_t actual, cudaError_t expected, const char *what) {
  if (actual != expected) {
    std::fprintf(stderr, "device_queries: FAILED: %s gave %s, expected %s\n", what,
                 cudaGetErrorName(actual), cudaGetErrorName(expected));
    ++failures;
  }
}

template <typename T> void expect_value(T actual, T expected, const char *what) {
  if (actual != expected) {
    std::fprintf(stderr, "device_queries: FAILED: %s is %lld, expected %lld\n", what,
                 static_cast<long long>(actual), static_cast<long long>(expected));
    ++failures;
  }
}

constexpr int kDefaultShared = 48 * 1024;
constexpr int kOptInShared = 163 * 1024;
constexpr int kSharedPerMultiprocessor = 164 * 1024;

int host_marker; // an address that is no kernel

void device_properties() {
  int count = -1;
  expect_status(cudaGetDeviceCount(&count), cudaSuccess, "cudaGetDeviceCount");
  expect_value(count, 1, "device count");
  cudaDeviceProp p;
  std::memset(&p, 0x55, sizeof p);
  expect_status(cudaGetDeviceProperties(&p, 0), cudaSuccess, "cudaGetDeviceProperties");
  expect(std::strstr(p.name, "CPU device") != nullptr, "the name says it is the CPU device");
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned long long physical =
      static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  expect(p.totalGlobalMem > 0 && p.totalGlobalMem <= physical,
         "global memory is what the host can back");
  struct Row {
    const char *what;
    long long actual, expected;
  };
  const Row rows[] = {
      {"warpSize", p.warpSize, 32},
      {"maxThreadsPerBlock", p.maxThreadsPerBlock, 1024},
      {"maxThreadsDim[0]", p.maxThreadsDim[0], 1024},
      {"maxThreadsDim[1]", p.maxThreadsDim[1], 1024},
      {"maxThreadsDim[2]", p.maxThreadsDim[2], 64},
      {"maxGridSize[0]", p.maxGridSize[0], 2147483647},
      {"maxGridSize[1]", p.maxGridSize[1], 65535},
      {"maxGridSize[2]", p.maxGridSize[2], 65535},
      {"sharedMemPerBlock", static_cast<long long>(p.sharedMemPerBlock), kDefaultShared},
      {"sharedMemPerBlockOptin", static_cast<long long>(p.sharedMemPerBlockOptin), kOptInShared},
      {"sharedMemPerMultiprocessor", static_cast<long long>(p.sharedMemPerMultiprocessor),
       kSharedPerMultiprocessor},
      {"reservedSharedMemPerBlock", static_cast<long long>(p.reservedSharedMemPerBlock), 0},
      {"regsPerBlock", p.regsPerBlock, 65536},
      {"regsPerMultiprocessor", p.regsPerMultiprocessor, 65536},
      {"maxThreadsPerMultiProcessor", p.maxThreadsPerMultiProcessor, 2048},
      {"maxBlocksPerMultiProcessor", p.maxBlocksPerMultiProcessor, 32},
      {"major", p.major, 8},
      {"minor", p.minor, 0},
      {"multiProcessorCount", p.multiProcessorCount, static_cast<long long>(cores)},
      {"totalConstMem", static_cast<long long>(p.totalConstMem), 65536},
      {"integrated", p.integrated, 1},
      {"unifiedAddressing", p.unifiedAddressing, 1},
      {"pciBusID", p.pciBusID, 0},
      {"clusterLaunch", p.clusterLaunch, 0},
      {"reserved[55]", p.reserved[55], 0},
  };
  for (const Row &row : rows)
    expect_value(row.actual, row.expected, row.what);

  // Every attribute that mirrors a property gives the same value.
  const Row attributes[] = {
      {"cudaDevAttrMaxThreadsPerBlock", cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
      {"cudaDevAttrMaxBlockDimZ", cudaDevAttrMaxBlockDimZ, p.maxThreadsDim[2]},
      {"cudaDevAttrMaxGridDimX", cudaDevAttrMaxGridDimX, p.maxGridSize[0]},
      {"cudaDevAttrMaxSharedMemoryPerBlock", cudaDevAttrMaxSharedMemoryPerBlock,
       static_cast<long long>(p.sharedMemPerBlock)},
      {"cudaDevAttrMaxSharedMemoryPerBlockOptin", cudaDevAttrMaxSharedMemoryPerBlockOptin,
       static_cast<long long>(p.sharedMemPerBlockOptin)},
      {"cudaDevAttrMaxSharedMemoryPerMultiprocessor", cudaDevAttrMaxSharedMemoryPerMultiprocessor,
       static_cast<long long>(p.sharedMemPerMultiprocessor)},
      {"cudaDevAttrWarpSize", cudaDevAttrWarpSize, p.warpSize},
      {"cudaDevAttrMultiProcessorCount", cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
      {"cudaDevAttrComputeCapabilityMajor", cudaDevAttrComputeCapabilityMajor, p.major},
      {"cudaDevAttrComputeCapabilityMinor", cudaDevAttrComputeCapabilityMinor, p.minor},
      {"cudaDevAttrMaxRegistersPerBlock", cudaDevAttrMaxRegistersPerBlock, p.regsPerBlock},
      {"cudaDevAttrMaxThreadsPerMultiProcessor", cudaDevAttrMaxThreadsPerMultiProcessor,
       p.maxThreadsPerMultiProcessor},
      {"cudaDevAttrMaxBlocksPerMultiprocessor", cudaDevAttrMaxBlocksPerMultiprocessor,
       p.maxBlocksPerMultiProcessor},
      {"cudaDevAttrL2CacheSize", cudaDevAttrL2CacheSize, p.l2CacheSize},
      {"cudaDevAttrIntegrated", cudaDevAttrIntegrated, p.integrated},
      {"cudaDevAttrUnifiedAddressing", cudaDevAttrUnifiedAddressing, p.unifiedAddressing},
      {"cudaDevAttrTotalConstantMemory", cudaDevAttrTotalConstantMemory,
       static_cast<long long>(p.totalConstMem)},
      {"cudaDevAttrHostNumaId", cudaDevAttrHostNumaId, p.hostNumaId},
      {"cudaDevAttrReservedSharedMemoryPerBlock", cudaDevAttrReservedSharedMemoryPerBlock,
       static_cast<long long>(p.reservedSharedMemPerBlock)},
      {"cudaDevAttrCooperativeLaunch", cudaDevAttrCooperativeLaunch, p.cooperativeLaunch},
      {"cudaDevAttrManagedMemory", cudaDevAttrManagedMemory, p.managedMemory},
      {"cudaDevAttrMemoryPoolsSupported", cudaDevAttrMemoryPoolsSupported, p.memoryPoolsSupported},
      {"cudaDevAttrCanMapHostMemory", cudaDevAttrCanMapHostMemory, p.canMapHostMemory},
  };
  for (const Row &row : attributes) {
    int value = -12345;
    expect_status(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(row.actual), 0),
                  cudaSuccess, row.what);
    expect_value<long long>(value, row.expected, row.what);
  }

  // Refusals: a missing pointer, another device, an attribute that does not exist.
  int value = 0;
  expect_status(cudaGetDeviceProperties(nullptr, 0), cudaErrorInvalidValue, "no properties");
  expect_status(cudaGetDeviceProperties(&p, 1), cudaErrorInvalidDevice, "properties of device 1");
  expect_status(cudaGetDeviceProperties(&p, -1), cudaErrorInvalidDevice, "properties of device -1");
  expect_status(cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue,
                "attribute into nowhere");
  expect_status(cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice,
                "attribute of device 1");
  for (int missing : {0, 44, 102, 146, 1000, -1})
    expect_status(cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(missing), 0),
                  cudaErrorInvalidValue, "an attribute that does not exist");
  expect_status(cudaGetLastError(), cudaErrorInvalidValue, "the last error is the last refusal");
  expect_status(cudaGetLastError(), cudaSuccess, "taking the last error resets it");
}

void device_selection() {
  int device = -1;
  expect_status(cudaSetDevice(0), cudaSuccess, "cudaSetDevice(0)");
  expect_status(cudaSetDevice(1), cudaErrorInvalidDevice, "cudaSetDevice(1)");
  expect_status(cudaSetDevice(-1), cudaErrorInvalidDevice, "cudaSetDevice(-1)");
  expect_status(cudaGetDevice(&device), cudaSuccess, "cudaGetDevice");
  expect_value(device, 0, "current device");

  cudaDeviceProp wanted;
  std::memset(&wanted, 0, sizeof wanted);
  wanted.major = 9;
  device = -1;
  expect_status(cudaChooseDevice(&device, &wanted), cudaSuccess, "cudaChooseDevice");
  expect_value(device, 0, "chosen device");
  expect_status(cudaChooseDevice(&device, nullptr), cudaErrorInvalidValue, "choose without wishes");

  // No PCI bus: no address names the device and it has none to give.
  char bus_id[32] = "unchanged";
  expect_status(cudaDeviceGetByPCIBusId(&device, "0000:01:00.0"), cudaErrorInvalidDevice,
                "cudaDeviceGetByPCIBusId");
  expect_status(cudaDeviceGetByPCIBusId(&device, nullptr), cudaErrorInvalidValue,
                "cudaDeviceGetByPCIBusId without an address");
  expect_status(cudaDeviceGetPCIBusId(bus_id, sizeof bus_id, 0), cudaErrorNotSupported,
                "cudaDeviceGetPCIBusId");
  expect(std::strcmp(bus_id, "unchanged") == 0, "no bus address is written");
  expect_status(cudaDeviceGetPCIBusId(bus_id, sizeof bus_id, 1), cudaErrorInvalidDevice,
                "cudaDeviceGetPCIBusId of device 1");

  struct FlagRow {
    unsigned flags;
    cudaError_t status;
  };
  const FlagRow flag_rows[] = {
      {cudaDeviceScheduleAuto, cudaSuccess},
      {cudaDeviceScheduleBlockingSync | cudaDeviceMapHost, cudaSuccess},
      {cudaDeviceScheduleSpin | cudaDeviceLmemResizeToMax, cudaSuccess},
      {cudaDeviceScheduleSpin | cudaDeviceScheduleYield, cudaErrorInvalidValue},
      {0x100, cudaErrorInvalidValue},
  };
  // cudaSetDeviceFlags and cudaInitDevice, when told its flags are valid, take the same flags.
  unsigned last_accepted = 0;
  for (bool through_init : {false, true}) {
    for (const FlagRow &row : flag_rows) {
      expect_status(through_init ? cudaInitDevice(0, row.flags, cudaInitDeviceFlagsAreValid)
                                 : cudaSetDeviceFlags(row.flags),
                    row.status, through_init ? "cudaInitDevice" : "cudaSetDeviceFlags");
      if (row.status == cudaSuccess)
        last_accepted = row.flags;
      unsigned flags = 0xdead;
      expect_status(cudaGetDeviceFlags(&flags), cudaSuccess, "cudaGetDeviceFlags");
      expect_value(flags, last_accepted, "flags read back: the last accepted");
    }
  }
  expect_status(cudaInitDevice(0, 0x100, 0), cudaSuccess, "flags not marked valid are ignored");
  expect_status(cudaInitDevice(1, 0, 0), cudaErrorInvalidDevice, "cudaInitDevice(1)");
  expect_status(cudaInitDevice(0, 0, 2), cudaErrorInvalidValue, "an unknown initialisation flag");
  unsigned flags = 0;
  cudaGetDeviceFlags(&flags);
  expect_value(flags, last_accepted, "flags unchanged by refused initialisations");
}

void versions() {
  int runtime = 0, driver = 0;
  expect_status(cudaRuntimeGetVersion(&runtime), cudaSuccess, "cudaRuntimeGetVersion");
  expect_value(runtime, CUDART_VERSION, "runtime version: that of the toolkit's headers");
  expect_status(cudaDriverGetVersion(&driver), cudaSuccess, "cudaDriverGetVersion");
  expect_value(driver, runtime, "driver version");
  expect_status(cudaRuntimeGetVersion(nullptr), cudaErrorInvalidValue, "version into nowhere");
  expect_status(cudaDriverGetVersion(nullptr), cudaErrorInvalidValue, "version into nowhere");
}

void limits() {
  struct Row {
    cudaLimit limit;
    size_t initial, set, read_back;
    cudaError_t set_status;
  };
  const Row rows[] = {
      {cudaLimitStackSize, 1024, 8192, 8192, cudaSuccess},
      {cudaLimitStackSize, 8192, (1 << 20) + 1, 8192, cudaErrorInvalidValue},
      {cudaLimitPrintfFifoSize, 1 << 20, 4 << 20, 4 << 20, cudaSuccess},
      {cudaLimitMallocHeapSize, 8 << 20, 64 << 20, 64 << 20, cudaSuccess},
      {cudaLimitMaxL2FetchGranularity, 32, 64, 64, cudaSuccess},
      {cudaLimitMaxL2FetchGranularity, 64, 256, 64, cudaErrorInvalidValue},
      {cudaLimitPersistingL2CacheSize, 0, 4096, 0, cudaSuccess},
      {cudaLimitDevRuntimeSyncDepth, 2, 3, 3, cudaSuccess},
      {cudaLimitDevRuntimePendingLaunchCount, 2048, 4096, 4096, cudaSuccess},
  };
  for (const Row &row : rows) {
    size_t value = 1;
    expect_status(cudaDeviceGetLimit(&value, row.limit), cudaSuccess, "cudaDeviceGetLimit");
    expect_value(value, row.initial, "limit before");
    expect_status(cudaDeviceSetLimit(row.limit, row.set), row.set_status, "cudaDeviceSetLimit");
    expect_status(cudaDeviceGetLimit(&value, row.limit), cudaSuccess, "cudaDeviceGetLimit");
    expect_value(value, row.read_back, "limit after");
  }
  size_t value = 0;
  for (int unsupported : {7, -1}) {
    expect_status(cudaDeviceGetLimit(&value, static_cast<cudaLimit>(unsupported)),
                  cudaErrorUnsupportedLimit, "reading an unsupported limit");
    expect_status(cudaDeviceSetLimit(static_cast<cudaLimit>(unsupported), 1),
                  cudaErrorUnsupportedLimit, "setting an unsupported limit");
  }
  expect_status(cudaDeviceGetLimit(nullptr, cudaLimitStackSize), cudaErrorInvalidValue,
                "limit into nowhere");

  // A kernel still runs with a larger stack.
  std::vector<int> host(64, 1);
  int *device = nullptr;
  expect_status(cudaMalloc(&device, host.size() * sizeof(int)), cudaSuccess, "cudaMalloc");
  cudaMemcpy(device, host.data(), host.size() * sizeof(int), cudaMemcpyHostToDevice);
  cudaGetLastError();
  addOffset<<<2, 32>>>(device, 64, 5);
  expect_status(cudaGetLastError(), cudaSuccess, "launch with an 8 KiB stack");
  cudaMemcpy(host.data(), device, host.size() * sizeof(int), cudaMemcpyDeviceToHost);
  expect(host[0] == 6 && host[63] == 6, "kernel ran");
  cudaFree(device);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations" // the bank size calls are deprecated
void cache_configs() {
  cudaFuncCache cache = cudaFuncCachePreferEqual;
  expect_status(cudaDeviceGetCacheConfig(&cache), cudaSuccess, "cudaDeviceGetCacheConfig");
  expect_value(int(cache), int(cudaFuncCachePreferNone), "cache configuration at start");
  expect_status(cudaDeviceSetCacheConfig(cudaFuncCachePreferShared), cudaSuccess,
                "cudaDeviceSetCacheConfig");
  expect_status(cudaDeviceSetCacheConfig(static_cast<cudaFuncCache>(4)), cudaErrorInvalidValue,
                "an unknown cache configuration");
  expect_status(cudaDeviceGetCacheConfig(&cache), cudaSuccess, "cudaDeviceGetCacheConfig");
  expect_value(int(cache), int(cudaFuncCachePreferShared), "cache configuration read back");

  cudaSharedMemConfig banks = cudaSharedMemBankSizeEightByte;
  expect_status(cudaDeviceGetSharedMemConfig(&banks), cudaSuccess, "cudaDeviceGetSharedMemConfig");
  expect_value(int(banks), int(cudaSharedMemBankSizeDefault), "bank size at start");
  expect_status(cudaDeviceSetSharedMemConfig(cudaSharedMemBankSizeFourByte), cudaSuccess,
                "cudaDeviceSetSharedMemConfig");
  expect_status(cudaDeviceSetSharedMemConfig(static_cast<cudaSharedMemConfig>(3)),
                cudaErrorInvalidValue, "an unknown bank size");
  expect_status(cudaDeviceGetSharedMemConfig(&banks), cudaSuccess, "cudaDeviceGetSharedMemConfig");
  expect_value(int(banks), int(cudaSharedMemBankSizeFourByte), "bank size read back");

  expect_status(cudaFuncSetCacheConfig(addOffset, cudaFuncCachePreferL1), cudaSuccess,
                "cudaFuncSetCacheConfig");
  expect_status(cudaFuncSetCacheConfig(addOffset, static_cast<cudaFuncCache>(9)),
                cudaErrorInvalidValue, "an unknown function cache configuration");
  expect_status(cudaFuncSetCacheConfig(&host_marker, cudaFuncCachePreferL1),
                cudaErrorInvalidDeviceFunction, "cache configuration of no kernel");
}
#pragma GCC diagnostic pop

void function_attributes() {
  cudaFuncAttributes a;
  std::memset(&a, 0x55, sizeof a);
  expect_status(cudaFuncGetAttributes(&a, sharedStage), cudaSuccess, "cudaFuncGetAttributes");
  expect_value<long long>(a.sharedSizeBytes, 1024, "static shared memory");
  expect_value<long long>(a.constSizeBytes, 0, "constant memory");
  expect_value(a.maxThreadsPerBlock, 1024, "threads a block");
  expect(a.numRegs > 0 && a.numRegs <= 64, "registers: counted, within what 1,024 threads allow");
  expect_value(a.ptxVersion, EXPECTED_PTX_ARCH, "PTX architecture");
  expect_value(a.binaryVersion, 80, "binary architecture");
  expect_value(a.maxDynamicSharedSizeBytes, kDefaultShared - 1024, "dynamic shared memory");
  expect_value(a.preferredShmemCarveout, -1, "carve-out");
  expect_value(a.clusterDimMustBeSet, 0, "cluster dimension");

  expect_status(cudaFuncGetAttributes(&a, boundedKernel), cudaSuccess, "bounded kernel");
  expect_value(a.maxThreadsPerBlock, 256, "threads a block under __launch_bounds__(256)");
  expect_value<long long>(a.sharedSizeBytes, 0, "no static shared memory");
  expect_status(cudaFuncGetAttributes(&a, &host_marker), cudaErrorInvalidDeviceFunction,
                "attributes of no kernel");
  expect_status(cudaFuncGetAttributes(nullptr, addOffset), cudaErrorInvalidValue,
                "attributes into nowhere");

  const char *name = nullptr;
  expect_status(cudaFuncGetName(&name, sharedStage), cudaSuccess, "cudaFuncGetName");
  expect(name != nullptr && std::strcmp(name, "_Z11sharedStagePii") == 0, "the entry's name");

  struct ParamRow {
    size_t index, offset, size;
    cudaError_t status;
  };
  const ParamRow params[] = {
      {0, 0, 8, cudaSuccess},
      {1, 8, 4, cudaSuccess},
      {2, 12, 4, cudaSuccess},
      {3, 0, 0, cudaErrorInvalidValue},
  };
  for (const ParamRow &row : params) {
    size_t offset = 99, size = 99;
    expect_status(
        cudaFuncGetParamInfo(reinterpret_cast<const void *>(addOffset), row.index, &offset, &size),
        row.status, "cudaFuncGetParamInfo");
    if (row.status == cudaSuccess) {
      expect_value(offset, row.offset, "parameter offset");
      expect_value(size, row.size, "parameter size");
    }
  }
}

// Runs sharedStage over one block of 64 threads with `dynamic_bytes` of dynamic shared memory.
cudaError_t run_shared_stage(int dynamic_bytes, std::vector<int> &values) {
  values.assign(64, 0);
  for (int k = 0; k < 64; ++k)
    values[k] = k;
  int *device = nullptr;
  expect_status(cudaMalloc(&device, 64 * sizeof(int)), cudaSuccess, "cudaMalloc");
  cudaMemcpy(device, values.data(), 64 * sizeof(int), cudaMemcpyHostToDevice);
  cudaGetLastError(); // so that the launch's own status is the one taken below
  sharedStage<<<1, 64, dynamic_bytes>>>(device, dynamic_bytes / int(sizeof(int)));
  cudaError_t status = cudaGetLastError();
  cudaMemcpy(values.data(), device, 64 * sizeof(int), cudaMemcpyDeviceToHost);
  cudaFree(device);
  return status;
}

void dynamic_shared_opt_in() {
  std::vector<int> values;
  const int wanted = 64 * 1024;
  expect_status(run_shared_stage(kDefaultShared - 1024, values), cudaSuccess,
                "everything 48 KiB leaves");
  expect(values[0] == 1000 && values[1] == 2 && values[63] == 126, "shared memory carried values");
  expect_status(run_shared_stage(kDefaultShared - 1024 + 4, values), cudaErrorInvalidValue,
                "past 48 KiB without opting in");
  expect_status(run_shared_stage(wanted, values), cudaErrorInvalidValue,
                "64 KiB without opting in");

  struct Row {
    cudaFuncAttribute attribute;
    int value;
    cudaError_t status;
  };
  const Row rows[] = {
      {cudaFuncAttributeMaxDynamicSharedMemorySize, kOptInShared - 1024 + 1, cudaErrorInvalidValue},
      {cudaFuncAttributeMaxDynamicSharedMemorySize, -1, cudaErrorInvalidValue},
      {cudaFuncAttributeMaxDynamicSharedMemorySize, wanted, cudaSuccess},
      {cudaFuncAttributePreferredSharedMemoryCarveout, 50, cudaSuccess},
      {cudaFuncAttributePreferredSharedMemoryCarveout, 101, cudaErrorInvalidValue},
      {cudaFuncAttributeRequiredClusterWidth, 2, cudaErrorNotSupported},
      {cudaFuncAttributeClusterDimMustBeSet, 1, cudaErrorInvalidValue},
      {static_cast<cudaFuncAttribute>(99), 1, cudaErrorInvalidValue},
  };
  for (const Row &row : rows)
    expect_status(cudaFuncSetAttribute(sharedStage, row.attribute, row.value), row.status,
                  "cudaFuncSetAttribute");
  expect_status(
      cudaFuncSetAttribute(&host_marker, cudaFuncAttributeMaxDynamicSharedMemorySize, 1024),
      cudaErrorInvalidDeviceFunction, "an attribute of no kernel");

  cudaFuncAttributes a;
  expect_status(cudaFuncGetAttributes(&a, sharedStage), cudaSuccess, "cudaFuncGetAttributes");
  expect_value(a.maxDynamicSharedSizeBytes, wanted, "dynamic shared memory after opting in");
  expect_value(a.preferredShmemCarveout, 50, "carve-out read back");
  expect_status(run_shared_stage(wanted, values), cudaSuccess, "64 KiB after opting in");
  expect(values[0] == 1000 && values[63] == 126, "the last word of 64 KiB carried its value");
  expect_status(run_shared_stage(wanted + 4, values), cudaErrorInvalidValue,
                "past the chosen maximum");
}

void occupancy() {
  struct Row {
    const char *what;
    const void *kernel;
    int block, dynamic_bytes, blocks;
  };
  const Row rows[] = {
      {"one warp: 32 blocks at most", reinterpret_cast<const void *>(addOffset), 32, 0, 32},
      {"33 threads take two warps", reinterpret_cast<const void *>(addOffset), 33, 0, 32},
      {"256 threads: 2,048 threads at most", reinterpret_cast<const void *>(addOffset), 256, 0, 8},
      {"1,024 threads", reinterpret_cast<const void *>(addOffset), 1024, 0, 2},
      {"1,025 threads never fit", reinterpret_cast<const void *>(addOffset), 1025, 0, 0},
      // Blocks of one warp, which registers never limit: shared memory decides.
      {"1 KiB static shared memory", reinterpret_cast<const void *>(sharedStage), 32, 0, 32},
      {"7,936 bytes of shared memory a block: 21 in 164 KiB",
       reinterpret_cast<const void *>(sharedStage), 32, 7936 - 1024, 21},
      {"7,937 bytes take 8,064 (whole 128-byte units): 20 in 164 KiB",
       reinterpret_cast<const void *>(sharedStage), 32, 7937 - 1024, 20},
      {"48 KiB of shared memory a block: 3 in 164 KiB", reinterpret_cast<const void *>(sharedStage),
       32, kDefaultShared - 1024, 3},
      {"more than the kernel allows", reinterpret_cast<const void *>(sharedStage), 32,
       kDefaultShared, 0},
      {"past __launch_bounds__", reinterpret_cast<const void *>(boundedKernel), 512, 0, 0},
      {"within __launch_bounds__", reinterpret_cast<const void *>(boundedKernel), 256, 0, 8},
  };
  for (const Row &row : rows) {
    int blocks = -1;
    expect_status(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, row.kernel, row.block,
                                                                row.dynamic_bytes),
                  cudaSuccess, row.what);
    expect_value(blocks, row.blocks, row.what);
  }
  int blocks = 0;
  expect_status(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, addOffset, 0, 0),
                cudaErrorInvalidValue, "a block of no threads");
  expect_status(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, addOffset, 64, 0,
                                                                       cudaOccupancyDefault),
                cudaSuccess, "default flags");
  expect_status(
      cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, addOffset, 64, 0, 2),
      cudaErrorInvalidValue, "an unknown flag");
  expect_status(cudaOccupancyMaxActiveBlocksPerMultiprocessor(
                    &blocks, reinterpret_cast<const void *>(&host_marker), 64, 0),
                cudaErrorInvalidDeviceFunction, "occupancy of no kernel");

  struct SharedRow {
    const char *what;
    int blocks, block;
    size_t dynamic_bytes;
  };
  const SharedRow shared_rows[] = {
      {"one block may opt in to all of 163 KiB", 1, 128, size_t(kOptInShared - 1024)},
      {"three blocks share 164 KiB", 3, 128,
       size_t(kSharedPerMultiprocessor / 3 / 128 * 128 - 1024)},
      {"17 blocks of 128 threads never fit", 17, 128, 0},
  };
  for (const SharedRow &row : shared_rows) {
    size_t bytes = 1;
    expect_status(
        cudaOccupancyAvailableDynamicSMemPerBlock(&bytes, sharedStage, row.blocks, row.block),
        cudaSuccess, row.what);
    expect_value(bytes, row.dynamic_bytes, row.what);
  }

  // The toolkit's header-only helper picks the block size from the calls above; a launch of
  // that shape then covers every element.
  int min_grid = 0, block = 0;
  expect_status(cudaOccupancyMaxPotentialBlockSize(&min_grid, &block, addOffset, 0, 0), cudaSuccess,
                "cudaOccupancyMaxPotentialBlockSize");
  cudaDeviceProp p;
  cudaGetDeviceProperties(&p, 0);
  expect_value(block, 1024, "the helper's block size");
  expect_value(min_grid, 2 * p.multiProcessorCount, "the helper's grid for full occupancy");
  const int count = 100003;
  std::vector<int> host(count);
  for (int k = 0; k < count; ++k)
    host[k] = k;
  int *device = nullptr;
  expect_status(cudaMalloc(&device, count * sizeof(int)), cudaSuccess, "cudaMalloc");
  cudaMemcpy(device, host.data(), count * sizeof(int), cudaMemcpyHostToDevice);
  cudaGetLastError();
  addOffset<<<(count + block - 1) / block, block>>>(device, count, 7);
  expect_status(cudaGetLastError(), cudaSuccess, "occupancy-sized launch");
  expect_status(cudaMemcpy(host.data(), device, count * sizeof(int), cudaMemcpyDeviceToHost),
                cudaSuccess, "cudaMemcpy to host");
  int wrong = 0;
  for (int k = 0; k < count; ++k)
    wrong += host[k] != k + 7;
  expect_value(wrong, 0, "elements the occupancy-sized launch got wrong");
  cudaFree(device);
}

void handles() {
  cudaKernel_t kernel = nullptr;
  expect_status(cudaGetKernel(&kernel, addOffset), cudaSuccess, "cudaGetKernel");
  expect(kernel != nullptr, "a kernel handle");
  cudaFunction_t function = nullptr;
  expect_status(cudaGetFuncBySymbol(&function, reinterpret_cast<const void *>(addOffset)),
                cudaSuccess, "cudaGetFuncBySymbol");
  expect(function != nullptr, "a function handle");
  expect_status(cudaGetKernel(&kernel, &host_marker), cudaErrorInvalidDeviceFunction,
                "the kernel of no kernel");
  expect_status(cudaGetFuncBySymbol(&function, &host_marker), cudaErrorInvalidDeviceFunction,
                "the function of no kernel");
  expect_status(cudaGetKernel(nullptr, addOffset), cudaErrorInvalidValue, "kernel into nowhere");

  // The handle stands for the kernel in the calls that take one.
  cudaFuncAttributes a;
  expect_status(cudaFuncGetAttributes(&a, reinterpret_cast<const void *>(kernel)), cudaSuccess,
                "attributes through the kernel handle");
  expect_value<long long>(a.sharedSizeBytes, 0, "addOffset has no shared memory");
}

// Runs deepRecursion at depth 200 after setting the stack limit to `stack_bytes`; 1 KiB is too
// little for 200 frames, 64 KiB enough.
void deep_recursion(size_t stack_bytes, bool fits) {
  expect_status(cudaDeviceSetLimit(cudaLimitStackSize, stack_bytes), cudaSuccess, "stack limit");
  int *device = nullptr;
  expect_status(cudaMalloc(&device, 4 * sizeof(int)), cudaSuccess, "cudaMalloc");
  deepRecursion<<<1, 4>>>(device, 200);
  cudaError_t status = cudaDeviceSynchronize();
  expect_status(status, fits ? cudaSuccess : cudaErrorLaunchFailure, "the recursive kernel");
  if (fits) {
    int result[4] = {};
    cudaMemcpy(result, device, sizeof result, cudaMemcpyDeviceToHost);
    expect_value(result[0], 200 * 201 / 2, "sum by recursion");
  }
}
void stack_too_small() { deep_recursion(1024, false); }
void stack_large_enough() { deep_recursion(64 * 1024, true); }

// A call the CPU device does not implement refuses, sets the last error, and names itself once.
void unimplemented_call() {
  for (int round = 0; round < 2; ++round) {
    expect_status(cudaGraphicsMapResources(1, nullptr, 0), cudaErrorNotSupported,
                  "cudaGraphicsMapResources");
    expect_status(cudaGetLastError(), cudaErrorNotSupported, "its last error");
    expect_status(cudaGetLastError(), cudaSuccess, "then none");
  }
  // What needs no device is real: profiling markers (no profiler attaches) and a channel
  // description.
  expect_status(cudaProfilerStart(), cudaSuccess, "cudaProfilerStart");
  expect_status(cudaProfilerStop(), cudaSuccess, "cudaProfilerStop");
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<int2>();
  expect(desc.x == 32 && desc.y == 32 && desc.z == 0 && desc.w == 0 &&
             desc.f == cudaChannelFormatKindSigned,
         "channel description of int2");
  desc = cudaCreateChannelDesc(8, 16, 0, 0, cudaChannelFormatKindUnsigned);
  expect(desc.x == 8 && desc.y == 16 && desc.f == cudaChannelFormatKindUnsigned,
         "channel description from widths");
}

struct Case {
  const char *name;
  void (*body)();
};
const Case cases[] = {
    {"device_properties", device_properties},
    {"device_selection", device_selection},
    {"versions", versions},
    {"limits", limits},
    {"cache_configs", cache_configs},
    {"function_attributes", function_attributes},
    {"dynamic_shared_opt_in", dynamic_shared_opt_in},
    {"occupancy", occupancy},
    {"handles", handles},
    {"stack_too_small", stack_too_small},
    {"stack_large_enough", stack_large_enough},
    {"unimplemented_call", unimplemented_call},
};

} // namespace

int main(int argc, char **argv) {
  for (const Case &c : cases) {
    if (argc == 2 && std::strcmp(argv[1], c.name) == 0) {
      c.body();
      return failures == 0 ? 0 : 1;
    }
  }
  std::fprintf(stderr, "device_queries: name a case:");
  for (const Case &c : cases)
    std::fprintf(stderr, " %s", c.name);
  std::fprintf(stderr, "\n");
  return 2;
}
