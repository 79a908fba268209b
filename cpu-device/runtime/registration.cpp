// Exported registration calls that nvcc's start-up and exit code makes for every device image.
#include <atomic>

#include "core/context.h"
#include "core/findings.h"
#include "core/registry.h"
#include "core/streams.h"

using namespace runtime;

CPU_DEVICE_EXPORT void **__cudaRegisterFatBinary(void *fatCubin) {
  Image *image = register_image(fatCubin);
  trace_call("__cudaRegisterFatBinary", kNoStatus, "fatCubin=%p -> %p", fatCubin,
             static_cast<void *>(image));
  return reinterpret_cast<void **>(image);
}

CPU_DEVICE_EXPORT void __cudaRegisterFatBinaryEnd(void **fatCubinHandle) {
  trace_call("__cudaRegisterFatBinaryEnd", kNoStatus, "fatCubinHandle=%p",
             static_cast<void *>(fatCubinHandle));
}

CPU_DEVICE_EXPORT void __cudaRegisterFunction(void **fatCubinHandle, const char *hostFun,
                                              char *deviceFun, const char *deviceName,
                                              int thread_limit, uint3 *tid, uint3 *bid, dim3 *bDim,
                                              dim3 *gDim, int *wSize) {
  (void)tid, (void)bid, (void)bDim, (void)gDim, (void)wSize;
  bool registered =
      register_function(reinterpret_cast<Image *>(fatCubinHandle), hostFun, deviceFun);
  trace_call("__cudaRegisterFunction", kNoStatus,
             "fatCubinHandle=%p, hostFun=%p, deviceFun=%s, deviceName=%s, thread_limit=%d%s",
             static_cast<void *>(fatCubinHandle), static_cast<const void *>(hostFun),
             deviceFun ? deviceFun : "(null)", deviceName ? deviceName : "(null)", thread_limit,
             registered ? "" : " (refused: unknown image or missing name)");
}

CPU_DEVICE_EXPORT void __cudaUnregisterFatBinary(void **fatCubinHandle) {
  // Queued kernels of the image must finish before its kernels go.
  synchronize_device();
  bool known = unregister_image(reinterpret_cast<Image *>(fatCubinHandle));
  trace_call("__cudaUnregisterFatBinary", kNoStatus, "fatCubinHandle=%p%s",
             static_cast<void *>(fatCubinHandle), known ? "" : " (ignored: not registered)");
}

// Loads the image now rather than at its first launch; true when it loaded.
CPU_DEVICE_EXPORT char __cudaInitModule(void **fatCubinHandle) {
  Status status = load_image(reinterpret_cast<Image *>(fatCubinHandle));
  trace_call("__cudaInitModule", status, "fatCubinHandle=%p", static_cast<void *>(fatCubinHandle));
  return status == cudaSuccess;
}

// Device variables: the host shadow names the variable in the symbol calls; a managed one's
// pointer is set to its device copy when the image loads.
CPU_DEVICE_EXPORT void __cudaRegisterVar(void **fatCubinHandle, char *hostVar, char *deviceAddress,
                                         const char *deviceName, int ext, size_t size, int constant,
                                         int global) {
  bool registered = register_variable(reinterpret_cast<Image *>(fatCubinHandle), hostVar,
                                      deviceAddress, size, nullptr);
  trace_call("__cudaRegisterVar", kNoStatus,
             "fatCubinHandle=%p, hostVar=%p, deviceAddress=%s, deviceName=%s, ext=%d, size=%zu, "
             "constant=%d, global=%d%s",
             static_cast<void *>(fatCubinHandle), static_cast<void *>(hostVar),
             deviceAddress ? deviceAddress : "(null)", deviceName ? deviceName : "(null)", ext,
             size, constant, global, registered ? "" : " (refused: unknown image or missing name)");
}

CPU_DEVICE_EXPORT void __cudaRegisterManagedVar(void **fatCubinHandle, void **hostVarPtrAddress,
                                                char *deviceAddress, const char *deviceName,
                                                int ext, size_t size, int constant, int global) {
  bool registered = register_variable(reinterpret_cast<Image *>(fatCubinHandle), hostVarPtrAddress,
                                      deviceAddress, size, hostVarPtrAddress);
  trace_call("__cudaRegisterManagedVar", kNoStatus,
             "fatCubinHandle=%p, hostVarPtrAddress=%p, deviceAddress=%s, deviceName=%s, ext=%d, "
             "size=%zu, constant=%d, global=%d%s",
             static_cast<void *>(fatCubinHandle), static_cast<void *>(hostVarPtrAddress),
             deviceAddress ? deviceAddress : "(null)", deviceName ? deviceName : "(null)", ext,
             size, constant, global, registered ? "" : " (refused: unknown image or missing name)");
}

// The toolkit's own version of this lookup finds nothing: it always returns a null pointer.
CPU_DEVICE_EXPORT void *__cudaGetProcAddress(void) {
  trace_call("__cudaGetProcAddress", kNoStatus, "-> (null)");
  return nullptr;
}

// Registration calls the toolkit does not document. The CPU device does not take part: it says
// so once and sets the last error. The null result is safe whatever the caller expects back.
namespace {
void *refuse_registration(const char *name, std::atomic<bool> &reported) {
  count_finding(Finding::Unsupported);
  if (!reported.exchange(true))
    report_unsupported(std::string(name) + " is not supported");
  trace_call(name, cudaErrorNotSupported, "%s", "");
  record(cudaErrorNotSupported);
  return nullptr;
}
} // namespace

CPU_DEVICE_EXPORT void *__cudaRegisterHostVar(void) {
  static std::atomic<bool> reported{false};
  return refuse_registration("__cudaRegisterHostVar", reported);
}

CPU_DEVICE_EXPORT void *__cudaRegisterUnifiedTable(void) {
  static std::atomic<bool> reported{false};
  return refuse_registration("__cudaRegisterUnifiedTable", reported);
}
