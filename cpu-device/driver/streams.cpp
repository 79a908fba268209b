// Driver stream and event calls: the device's streams and events, which the runtime's calls
// see as well.
#include <mutex>
#include <unordered_map>

#include "core/streams.h"
#include "driver/contexts.h"
#include "driver/driver.h"

using namespace driver;
using runtime::DefaultStream;

namespace {

// The context each stream the driver made was current at; a stream the runtime made belongs to
// the primary context.
struct StreamContexts {
  std::mutex mutex;
  std::unordered_map<CUstream, Context *> of;
};
StreamContexts &stream_contexts() {
  static StreamContexts *contexts = new StreamContexts; // outlives exit-time calls
  return *contexts;
}

// CU_STREAM_NON_BLOCKING is the runtime's cudaStreamNonBlocking.
Result create(CUstream *phStream, unsigned flags, int priority) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && (phStream == nullptr || (flags & ~runtime::cudaStreamNonBlocking)))
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::create_stream(phStream, flags, priority));
  if (result == CUDA_SUCCESS) {
    StreamContexts &c = stream_contexts();
    std::lock_guard lock(c.mutex);
    c.of[*phStream] = from_handle(current_context());
  }
  return result;
}

// The stream a handle names, in the form the call was made with.
Result stream_of(CUstream handle, DefaultStream form, runtime::Stream **stream) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && (*stream = runtime::resolve_stream(handle, form)) == nullptr)
    result = CUDA_ERROR_INVALID_HANDLE;
  return result;
}

Result event_of(CUevent handle, runtime::Event **event) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && (*event = runtime::resolve_event(handle)) == nullptr)
    result = CUDA_ERROR_INVALID_HANDLE;
  return result;
}

} // namespace

CPU_DEVICE_EXPORT CUresult cuStreamCreate(CUstream *phStream, unsigned int Flags) {
  Result result = create(phStream, Flags, 0);
  trace("cuStreamCreate", result, "Flags=%#x", Flags);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuStreamCreateWithPriority(CUstream *phStream, unsigned int flags,
                                                      int priority) {
  Result result = create(phStream, flags, priority);
  trace("cuStreamCreateWithPriority", result, "flags=%#x, priority=%d", flags, priority);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuStreamDestroy_v2(CUstream hStream) {
  runtime::Stream *stream = nullptr;
  Result result = runtime::is_default_stream(hStream)
                      ? CUDA_ERROR_INVALID_HANDLE
                      : stream_of(hStream, DefaultStream::Legacy, &stream);
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::destroy_stream(stream));
  if (result == CUDA_SUCCESS) {
    StreamContexts &c = stream_contexts();
    std::lock_guard lock(c.mutex);
    c.of.erase(hStream);
  }
  trace("cuStreamDestroy_v2", result, "hStream=%p", static_cast<void *>(hStream));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuStreamDestroy(CUstream hStream) { return cuStreamDestroy_v2(hStream); }

#define DRIVER_STREAM_QUERY(name, form, type, out, body)                                           \
  CPU_DEVICE_EXPORT CUresult name(CUstream hStream, type *out) {                                   \
    runtime::Stream *stream = nullptr;                                                             \
    Result result = stream_of(hStream, form, &stream);                                             \
    if (result == CUDA_SUCCESS && out == nullptr)                                                  \
      result = CUDA_ERROR_INVALID_VALUE;                                                           \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(body(stream, out));                                                       \
    trace(#name, result, "hStream=%p", static_cast<void *>(hStream));                              \
    return result;                                                                                 \
  }
DRIVER_STREAM_QUERY(cuStreamGetFlags, DefaultStream::Legacy, unsigned int, flags,
                    runtime::stream_flags)
DRIVER_STREAM_QUERY(cuStreamGetFlags_ptsz, DefaultStream::PerThread, unsigned int, flags,
                    runtime::stream_flags)
DRIVER_STREAM_QUERY(cuStreamGetPriority, DefaultStream::Legacy, int, priority,
                    runtime::stream_priority)
DRIVER_STREAM_QUERY(cuStreamGetPriority_ptsz, DefaultStream::PerThread, int, priority,
                    runtime::stream_priority)

namespace {

// The context of a stream: a default stream's is the current one; CUDA_ERROR_INVALID_HANDLE for a
// stream whose context was destroyed, as its streams go with it on a GPU.
Result context_of_stream(CUstream hStream, DefaultStream form, CUcontext *pctx) {
  runtime::Stream *stream = nullptr;
  Result result = stream_of(hStream, form, &stream);
  if (result == CUDA_SUCCESS && pctx == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result != CUDA_SUCCESS)
    return result;
  if (runtime::is_default_stream(hStream)) {
    *pctx = current_context();
    return CUDA_SUCCESS;
  }
  Context *context = &primary_context();
  {
    StreamContexts &c = stream_contexts();
    std::lock_guard lock(c.mutex);
    if (auto made = c.of.find(hStream); made != c.of.end())
      context = made->second;
  }
  if (context == nullptr || from_handle(to_handle(context)) == nullptr)
    return CUDA_ERROR_INVALID_HANDLE;
  *pctx = to_handle(context);
  return CUDA_SUCCESS;
}

} // namespace

#define DRIVER_STREAM_GET_CTX(name, form)                                                          \
  CPU_DEVICE_EXPORT CUresult name(CUstream hStream, CUcontext *pctx) {                             \
    Result result = context_of_stream(hStream, form, pctx);                                        \
    trace(#name, result, "hStream=%p", static_cast<void *>(hStream));                              \
    return result;                                                                                 \
  }
DRIVER_STREAM_GET_CTX(cuStreamGetCtx, DefaultStream::Legacy)
DRIVER_STREAM_GET_CTX(cuStreamGetCtx_ptsz, DefaultStream::PerThread)

// The _v2 forms also answer the green context, which the CPU device has none of.
#define DRIVER_STREAM_GET_CTX_V2(name, form)                                                       \
  CPU_DEVICE_EXPORT CUresult name(CUstream hStream, CUcontext *pCtx, void **pGreenCtx) {           \
    Result result = context_of_stream(hStream, form, pCtx);                                        \
    if (result == CUDA_SUCCESS && pGreenCtx != nullptr)                                            \
      *pGreenCtx = nullptr;                                                                        \
    trace(#name, result, "hStream=%p", static_cast<void *>(hStream));                              \
    return result;                                                                                 \
  }
DRIVER_STREAM_GET_CTX_V2(cuStreamGetCtx_v2, DefaultStream::Legacy)
DRIVER_STREAM_GET_CTX_V2(cuStreamGetCtx_v2_ptsz, DefaultStream::PerThread)

#define DRIVER_STREAM_CALL(name, form, body)                                                       \
  CPU_DEVICE_EXPORT CUresult name(CUstream hStream) {                                              \
    runtime::Stream *stream = nullptr;                                                             \
    Result result = stream_of(hStream, form, &stream);                                             \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(body(stream));                                                            \
    trace(#name, result, "hStream=%p", static_cast<void *>(hStream));                              \
    return result;                                                                                 \
  }
DRIVER_STREAM_CALL(cuStreamSynchronize, DefaultStream::Legacy, runtime::synchronize_stream)
DRIVER_STREAM_CALL(cuStreamSynchronize_ptsz, DefaultStream::PerThread, runtime::synchronize_stream)
DRIVER_STREAM_CALL(cuStreamQuery, DefaultStream::Legacy, runtime::query_stream)
DRIVER_STREAM_CALL(cuStreamQuery_ptsz, DefaultStream::PerThread, runtime::query_stream)

#define DRIVER_STREAM_WAIT_EVENT(name, form)                                                       \
  CPU_DEVICE_EXPORT CUresult name(CUstream hStream, CUevent hEvent, unsigned int Flags) {          \
    runtime::Stream *stream = nullptr;                                                             \
    runtime::Event *event = nullptr;                                                               \
    Result result = stream_of(hStream, form, &stream);                                             \
    if (result == CUDA_SUCCESS)                                                                    \
      result = event_of(hEvent, &event);                                                           \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(runtime::wait_event(stream, event, Flags));                               \
    trace(#name, result, "hStream=%p, hEvent=%p, Flags=%#x", static_cast<void *>(hStream),         \
          static_cast<void *>(hEvent), Flags);                                                     \
    return result;                                                                                 \
  }
DRIVER_STREAM_WAIT_EVENT(cuStreamWaitEvent, DefaultStream::Legacy)
DRIVER_STREAM_WAIT_EVENT(cuStreamWaitEvent_ptsz, DefaultStream::PerThread)

// Host work in stream order: a function, or a callback that hears the device's state when the
// stream reaches it.
#define DRIVER_LAUNCH_HOST_FUNC(name, form)                                                        \
  CPU_DEVICE_EXPORT CUresult name(CUstream hStream, void (*fn)(void *), void *userData) {          \
    runtime::Stream *stream = nullptr;                                                             \
    Result result = stream_of(hStream, form, &stream);                                             \
    if (result == CUDA_SUCCESS && fn == nullptr)                                                   \
      result = CUDA_ERROR_INVALID_VALUE;                                                           \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(runtime::enqueue(                                                         \
          stream, [fn, userData] { fn(userData); }, false, "host function"));                      \
    trace(#name, result, "hStream=%p", static_cast<void *>(hStream));                              \
    return result;                                                                                 \
  }
DRIVER_LAUNCH_HOST_FUNC(cuLaunchHostFunc, DefaultStream::Legacy)
DRIVER_LAUNCH_HOST_FUNC(cuLaunchHostFunc_ptsz, DefaultStream::PerThread)

using StreamCallback = void (*)(CUstream, CUresult, void *);
#define DRIVER_STREAM_ADD_CALLBACK(name, form)                                                     \
  CPU_DEVICE_EXPORT CUresult name(CUstream hStream, StreamCallback callback, void *userData,       \
                                  unsigned int flags) {                                            \
    runtime::Stream *stream = nullptr;                                                             \
    Result result = stream_of(hStream, form, &stream);                                             \
    if (result == CUDA_SUCCESS && (callback == nullptr || flags != 0))                             \
      result = CUDA_ERROR_INVALID_VALUE;                                                           \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(runtime::enqueue(                                                         \
          stream,                                                                                  \
          [callback, userData, hStream] {                                                          \
            runtime::flush_device_output(); /* as a GPU does before a stream callback */           \
            callback(hStream, to_driver(runtime::sticky_error()), userData);                       \
          },                                                                                       \
          false, "callback"));                                                                     \
    trace(#name, result, "hStream=%p, flags=%#x", static_cast<void *>(hStream), flags);            \
    return result;                                                                                 \
  }
DRIVER_STREAM_ADD_CALLBACK(cuStreamAddCallback, DefaultStream::Legacy)
DRIVER_STREAM_ADD_CALLBACK(cuStreamAddCallback_ptsz, DefaultStream::PerThread)

// CU_EVENT_* flags are the runtime's cudaEvent* flags.
CPU_DEVICE_EXPORT CUresult cuEventCreate(CUevent *phEvent, unsigned int Flags) {
  Result result = check_context();
  if (result == CUDA_SUCCESS && phEvent == nullptr)
    result = CUDA_ERROR_INVALID_VALUE;
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::create_event(phEvent, Flags));
  trace("cuEventCreate", result, "Flags=%#x", Flags);
  return result;
}

CPU_DEVICE_EXPORT CUresult cuEventDestroy_v2(CUevent hEvent) {
  runtime::Event *event = nullptr;
  Result result = event_of(hEvent, &event);
  if (result == CUDA_SUCCESS)
    result = to_driver(runtime::destroy_event(event));
  trace("cuEventDestroy_v2", result, "hEvent=%p", static_cast<void *>(hEvent));
  return result;
}

CPU_DEVICE_EXPORT CUresult cuEventDestroy(CUevent hEvent) { return cuEventDestroy_v2(hEvent); }

#define DRIVER_EVENT_RECORD(name, form)                                                            \
  CPU_DEVICE_EXPORT CUresult name(CUevent hEvent, CUstream hStream) {                              \
    runtime::Stream *stream = nullptr;                                                             \
    runtime::Event *event = nullptr;                                                               \
    Result result = event_of(hEvent, &event);                                                      \
    if (result == CUDA_SUCCESS)                                                                    \
      result = stream_of(hStream, form, &stream);                                                  \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(runtime::record_event(event, stream));                                    \
    trace(#name, result, "hEvent=%p, hStream=%p", static_cast<void *>(hEvent),                     \
          static_cast<void *>(hStream));                                                           \
    return result;                                                                                 \
  }
DRIVER_EVENT_RECORD(cuEventRecord, DefaultStream::Legacy)
DRIVER_EVENT_RECORD(cuEventRecord_ptsz, DefaultStream::PerThread)

#define DRIVER_EVENT_CALL(name, body)                                                              \
  CPU_DEVICE_EXPORT CUresult name(CUevent hEvent) {                                                \
    runtime::Event *event = nullptr;                                                               \
    Result result = event_of(hEvent, &event);                                                      \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(body(event));                                                             \
    trace(#name, result, "hEvent=%p", static_cast<void *>(hEvent));                                \
    return result;                                                                                 \
  }
DRIVER_EVENT_CALL(cuEventSynchronize, runtime::synchronize_event)
DRIVER_EVENT_CALL(cuEventQuery, runtime::query_event)

#define DRIVER_ELAPSED_TIME(name)                                                                  \
  CPU_DEVICE_EXPORT CUresult name(float *pMilliseconds, CUevent hStart, CUevent hEnd) {            \
    runtime::Event *start = nullptr, *end = nullptr;                                               \
    Result result = event_of(hStart, &start);                                                      \
    if (result == CUDA_SUCCESS)                                                                    \
      result = event_of(hEnd, &end);                                                               \
    if (result == CUDA_SUCCESS && pMilliseconds == nullptr)                                        \
      result = CUDA_ERROR_INVALID_VALUE;                                                           \
    if (result == CUDA_SUCCESS)                                                                    \
      result = to_driver(runtime::elapsed_time(pMilliseconds, start, end));                        \
    trace(#name, result, "hStart=%p, hEnd=%p", static_cast<void *>(hStart),                        \
          static_cast<void *>(hEnd));                                                              \
    return result;                                                                                 \
  }
DRIVER_ELAPSED_TIME(cuEventElapsedTime)
DRIVER_ELAPSED_TIME(cuEventElapsedTime_v2)
