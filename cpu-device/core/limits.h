// The device's limits as cudaLimit and CUlimit number them (alike), for the runtime's and the
// driver's calls and for the tests that compare them with the toolkit's headers.
#pragma once

namespace runtime {

enum Limit : int {
  cudaLimitStackSize = 0,
  cudaLimitPrintfFifoSize = 1,
  cudaLimitMallocHeapSize = 2,
  cudaLimitDevRuntimeSyncDepth = 3,
  cudaLimitDevRuntimePendingLaunchCount = 4,
  cudaLimitMaxL2FetchGranularity = 5,
  cudaLimitPersistingL2CacheSize = 6,
};

} // namespace runtime
