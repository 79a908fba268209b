// Which driver calls the library implements, and cuGetProcAddress's look-up.
#pragma once

namespace driver {

// True when a definition of `name` replaced its stub; false for a stub or a name not listed.
bool implemented(const char *name);

// The function cuGetProcAddress answers for `name` asked at CUDA `version`, with the
// per-thread default stream or the legacy one.
struct ProcAddressAnswer {
  // As CUdriverProcAddressQueryResult numbers them.
  enum Status { Found = 0, SymbolNotFound = 1, VersionNotSufficient = 2 };
  Status status = SymbolNotFound;
  void *function = nullptr;
};
ProcAddressAnswer find_proc_address(const char *name, int version, bool per_thread);

} // namespace driver
