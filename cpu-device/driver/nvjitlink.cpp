// libnvJitLink.so.13, the CPU device's stand-in for the JIT linker: it links what the driver's
// linker links (PTX; a fat binary or nvcc's image as far as they carry PTX) and its linked
// "cubin" is that PTX, which cuModuleLoadData and cuLibraryLoadData take. So a client that
// links with nvJitLink (Numba-CUDA, cuda.core) hands the CPU device PTX, not machine code.
// LTO-IR, host objects and libraries are refused with a message in the error log.
// nvJitLinkVersion is left out on purpose: Numba-CUDA and cuda.core look for it to decide
// whether nvJitLink is usable, and with it they would compile for link-time optimisation
// (LTO-IR, which the CPU device cannot run). Without it they link PTX with the driver's
// cuLink* calls; a program that calls nvJitLink directly gets the calls below.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "core/findings.h"

namespace {

// nvJitLinkResult, nvJitLinkInputType: as nvJitLink.h numbers them.
enum Result {
  kSuccess = 0,
  kErrorInvalidInput = 3,
  kErrorInternal = 6,
  kErrorUnrecognizedInput = 8,
  kErrorNullInput = 10,
};
enum InputType { kCubin = 1, kPtx = 2, kLtoir = 3, kFatbin = 4, kObject = 5, kLibrary = 6 };

// The driver's calls this library is built on (libcuda.so.1 beside it), as cuda.h declares them.
using CUresult = int;
using CUlinkState = void *;
constexpr CUresult kCudaSuccess = 0;
// CUjitInputType
constexpr int kJitCubin = 0, kJitPtx = 1, kJitFatBinary = 2;
extern "C" {
CUresult cuInit(unsigned int flags);
CUresult cuLinkCreate_v2(unsigned int numOptions, void *options, void **optionValues,
                         CUlinkState *stateOut);
CUresult cuLinkAddData_v2(CUlinkState state, int type, void *data, size_t size, const char *name,
                          unsigned int numOptions, void *options, void **optionValues);
CUresult cuLinkAddFile_v2(CUlinkState state, int type, const char *path, unsigned int numOptions,
                          void *options, void **optionValues);
CUresult cuLinkComplete(CUlinkState state, void **cubinOut, size_t *sizeOut);
CUresult cuLinkDestroy(CUlinkState state);
CUresult cuGetErrorName(CUresult error, const char **name);
}

struct Linker {
  CUlinkState driver_state = nullptr;
  std::string output;    // the linked image (PTX text and its NUL), once complete
  std::string error_log; // what went wrong, one line per failure
  bool complete = false;
};

struct Linkers {
  std::mutex mutex;
  std::set<Linker *> live;
};
Linkers &linkers() {
  static Linkers *instance = new Linkers(); // never destroyed: exit handlers may still call
  return *instance;
}

Linker *linker_of(void *handle) {
  auto *linker = static_cast<Linker *>(handle);
  Linkers &all = linkers();
  std::lock_guard lock(all.mutex);
  return all.live.count(linker) ? linker : nullptr;
}

void log_error(Linker *linker, const std::string &line) { linker->error_log += line + "\n"; }

std::string driver_error(CUresult error) {
  const char *name = nullptr;
  return cuGetErrorName(error, &name) == kCudaSuccess && name ? name : std::to_string(error);
}

// The driver's input type for an nvJitLink one, or -1 for an input the CPU device cannot link.
int driver_type(int type) {
  switch (type) {
  case kPtx:
    return kJitPtx;
  case kCubin:
    return kJitCubin;
  case kFatbin:
    return kJitFatBinary;
  }
  return -1;
}

const char *input_kind(int type) {
  switch (type) {
  case kLtoir:
    return "LTO-IR";
  case kObject:
    return "a host object";
  case kLibrary:
    return "a host library";
  }
  return "of an unknown type";
}

// Checks an input and its type; true when the driver's linker is to take it.
bool accept_input(Linker *linker, int type, const char *name, Result *result) {
  if (driver_type(type) >= 0)
    return true;
  std::string line = std::string("input ") + (name ? name : "(unnamed)") + " is " +
                     input_kind(type) + ", which the CPU device cannot link; give it PTX";
  runtime::count_finding(runtime::Finding::Unsupported);
  runtime::report_unsupported("nvJitLinkAdd: " + line);
  log_error(linker, line);
  *result = type == kLtoir || type == kObject || type == kLibrary ? kErrorInvalidInput
                                                                  : kErrorUnrecognizedInput;
  return false;
}

Result from_driver(Linker *linker, const char *call, CUresult error) {
  if (error == kCudaSuccess)
    return kSuccess;
  log_error(linker, std::string(call) + " failed: " + driver_error(error) +
                        " (the CPU device's message is on standard error)");
  return kErrorInvalidInput;
}

Result copy_log(void *handle, const std::string Linker::*log, char *out) {
  Linker *linker = linker_of(handle);
  if (linker == nullptr || out == nullptr)
    return kErrorNullInput;
  std::memcpy(out, (linker->*log).c_str(), (linker->*log).size() + 1);
  return kSuccess;
}

Result log_size(void *handle, const std::string Linker::*log, size_t *size) {
  Linker *linker = linker_of(handle);
  if (linker == nullptr || size == nullptr)
    return kErrorNullInput;
  *size = (linker->*log).size() + 1;
  return kSuccess;
}

const std::string kNoInfo;

} // namespace

#define CPU_DEVICE_EXPORT extern "C" __attribute__((visibility("default")))

// The options (the target, optimisation, LTO) have no compiler to go to: they are accepted and
// have no effect, as the driver linker's.
CPU_DEVICE_EXPORT int nvJitLinkCreate(void **handle, unsigned int numOptions,
                                      const char **options) {
  if (handle == nullptr || (numOptions > 0 && options == nullptr))
    return kErrorNullInput;
  CUresult error = cuInit(0);
  CUlinkState state = nullptr;
  if (error == kCudaSuccess)
    error = cuLinkCreate_v2(0, nullptr, nullptr, &state);
  if (error != kCudaSuccess) {
    std::fprintf(stderr, "cpu-device: nvJitLinkCreate: the driver's linker failed: %s\n",
                 driver_error(error).c_str());
    return kErrorInternal;
  }
  auto *linker = new Linker();
  linker->driver_state = state;
  Linkers &all = linkers();
  std::lock_guard lock(all.mutex);
  all.live.insert(linker);
  *handle = linker;
  return kSuccess;
}

CPU_DEVICE_EXPORT int nvJitLinkDestroy(void **handle) {
  Linker *linker = handle ? linker_of(*handle) : nullptr;
  if (linker == nullptr)
    return kErrorNullInput;
  {
    Linkers &all = linkers();
    std::lock_guard lock(all.mutex);
    all.live.erase(linker);
  }
  cuLinkDestroy(linker->driver_state);
  delete linker;
  *handle = nullptr;
  return kSuccess;
}

CPU_DEVICE_EXPORT int nvJitLinkAddData(void *handle, int type, const void *data, size_t size,
                                       const char *name) {
  Linker *linker = linker_of(handle);
  if (linker == nullptr || data == nullptr)
    return kErrorNullInput;
  Result result = kSuccess;
  if (!accept_input(linker, type, name, &result))
    return result;
  if (size == 0) {
    log_error(linker, std::string("input ") + (name ? name : "(unnamed)") + " is empty");
    return kErrorInvalidInput;
  }
  return from_driver(linker, "cuLinkAddData",
                     cuLinkAddData_v2(linker->driver_state, driver_type(type),
                                      const_cast<void *>(data), size, name, 0, nullptr, nullptr));
}

CPU_DEVICE_EXPORT int nvJitLinkAddFile(void *handle, int type, const char *fileName) {
  Linker *linker = linker_of(handle);
  if (linker == nullptr || fileName == nullptr)
    return kErrorNullInput;
  Result result = kSuccess;
  if (!accept_input(linker, type, fileName, &result))
    return result;
  return from_driver(
      linker, "cuLinkAddFile",
      cuLinkAddFile_v2(linker->driver_state, driver_type(type), fileName, 0, nullptr, nullptr));
}

CPU_DEVICE_EXPORT int nvJitLinkComplete(void *handle) {
  Linker *linker = linker_of(handle);
  if (linker == nullptr)
    return kErrorNullInput;
  void *image = nullptr;
  size_t size = 0;
  Result result =
      from_driver(linker, "cuLinkComplete", cuLinkComplete(linker->driver_state, &image, &size));
  if (result == kSuccess) {
    linker->output.assign(static_cast<const char *>(image), size);
    linker->complete = true;
  }
  return result;
}

// The linked image, as machine code would be handed out, and as PTX: the same text.
CPU_DEVICE_EXPORT int nvJitLinkGetLinkedCubinSize(void *handle, size_t *size) {
  Linker *linker = linker_of(handle);
  if (linker == nullptr || size == nullptr)
    return kErrorNullInput;
  if (!linker->complete)
    return kErrorInternal;
  *size = linker->output.size();
  return kSuccess;
}
CPU_DEVICE_EXPORT int nvJitLinkGetLinkedCubin(void *handle, void *cubin) {
  Linker *linker = linker_of(handle);
  if (linker == nullptr || cubin == nullptr)
    return kErrorNullInput;
  if (!linker->complete)
    return kErrorInternal;
  std::memcpy(cubin, linker->output.data(), linker->output.size());
  return kSuccess;
}
CPU_DEVICE_EXPORT int nvJitLinkGetLinkedPtxSize(void *handle, size_t *size) {
  return nvJitLinkGetLinkedCubinSize(handle, size);
}
CPU_DEVICE_EXPORT int nvJitLinkGetLinkedPtx(void *handle, char *ptx) {
  return nvJitLinkGetLinkedCubin(handle, ptx);
}

CPU_DEVICE_EXPORT int nvJitLinkGetErrorLogSize(void *handle, size_t *size) {
  return log_size(handle, &Linker::error_log, size);
}
CPU_DEVICE_EXPORT int nvJitLinkGetErrorLog(void *handle, char *log) {
  return copy_log(handle, &Linker::error_log, log);
}
// Nothing is compiled, so there is no information to give: the info log is empty.
CPU_DEVICE_EXPORT int nvJitLinkGetInfoLogSize(void *handle, size_t *size) {
  if (linker_of(handle) == nullptr || size == nullptr)
    return kErrorNullInput;
  *size = kNoInfo.size() + 1;
  return kSuccess;
}
CPU_DEVICE_EXPORT int nvJitLinkGetInfoLog(void *handle, char *log) {
  if (linker_of(handle) == nullptr || log == nullptr)
    return kErrorNullInput;
  log[0] = '\0';
  return kSuccess;
}

// The names nvJitLink.h gives the calls in a program built against CUDA 13's header.
#define CPU_DEVICE_VERSIONED(name)                                                                 \
  CPU_DEVICE_EXPORT decltype(name) __##name##_13_0 __attribute__((alias(#name)));
CPU_DEVICE_VERSIONED(nvJitLinkCreate)
CPU_DEVICE_VERSIONED(nvJitLinkDestroy)
CPU_DEVICE_VERSIONED(nvJitLinkAddData)
CPU_DEVICE_VERSIONED(nvJitLinkAddFile)
CPU_DEVICE_VERSIONED(nvJitLinkComplete)
CPU_DEVICE_VERSIONED(nvJitLinkGetLinkedCubinSize)
CPU_DEVICE_VERSIONED(nvJitLinkGetLinkedCubin)
CPU_DEVICE_VERSIONED(nvJitLinkGetLinkedPtxSize)
CPU_DEVICE_VERSIONED(nvJitLinkGetLinkedPtx)
CPU_DEVICE_VERSIONED(nvJitLinkGetErrorLogSize)
CPU_DEVICE_VERSIONED(nvJitLinkGetErrorLog)
CPU_DEVICE_VERSIONED(nvJitLinkGetInfoLogSize)
CPU_DEVICE_VERSIONED(nvJitLinkGetInfoLog)
