// Exported stream-ordered allocation calls and memory pools. An allocation is made at once and
// is usable by work queued after the call; its release is work of the stream, so it happens in
// stream order. A pool returns released memory to the device at once, so it holds no memory of
// its own: what it has reserved is what it has handed out.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core/context.h"
#include "core/devices.h"
#include "core/graphs.h"
#include "core/streams.h"
#include "runtime/leak_check.h"
#include "runtime/pools.h"

using namespace runtime;

namespace {

// cudaMemPoolAttr
enum PoolAttribute {
  kReuseFollowEventDependencies = 1,
  kReuseAllowOpportunistic = 2,
  kReuseAllowInternalDependencies = 3,
  kReleaseThreshold = 4,
  kReservedMemCurrent = 5,
  kReservedMemHigh = 6,
  kUsedMemCurrent = 7,
  kUsedMemHigh = 8,
};

struct Pool {
  int device = 0;        // the device whose memory it hands out, which always has access
  uint64_t peers = 0;    // bit d: device d was given read and write access
  int reuse[4] = {0, 1, 1, 1}; // indexed by the reuse attributes; all allowed by default
  uint64_t release_threshold = 0;
  uint64_t used = 0, used_high = 0;
  uint64_t max_bytes = 0; // 0: no limit beyond the device's
  bool destroyed = false;
  size_t outstanding = 0;
};

struct Pools {
  std::mutex mutex;
  Pool default_pools[kMaxDevices]; // indexed by device
  Pool *current[kMaxDevices];      // each device's pool for cudaMallocAsync
  std::set<Pool *> live;
  std::map<uint64_t, std::pair<Pool *, uint64_t>> allocations; // base -> (pool, bytes)

  Pools() { reset(); }
  bool is_default(const Pool *pool) const {
    return pool >= default_pools && pool < default_pools + kMaxDevices;
  }
  // Every device back to its default pool, with nothing allocated.
  void reset() {
    live.clear();
    for (int d = 0; d < kMaxDevices; ++d) {
      default_pools[d] = Pool();
      default_pools[d].device = d;
      current[d] = &default_pools[d];
      live.insert(&default_pools[d]);
    }
    allocations.clear();
  }
};

Pools &pools() {
  // Never destroyed: frees may come from exit handlers. A fork child gets the lock free.
  static Pools *instance = [] {
    pthread_atfork([] { pools().mutex.lock(); }, [] { pools().mutex.unlock(); },
                   [] { pools().mutex.unlock(); });
    return new Pools();
  }();
  return *instance;
}

Pool *resolve_pool(cudaMemPool_t handle) {
  Pools &p = pools();
  auto *pool = reinterpret_cast<Pool *>(handle);
  return p.live.count(pool) && !pool->destroyed ? pool : nullptr;
}

cudaMemPool_t handle_of(Pool *pool) { return reinterpret_cast<cudaMemPool_t>(pool); }

void forget_locked(Pools &p, uint64_t base) {
  auto it = p.allocations.find(base);
  if (it == p.allocations.end())
    return;
  Pool *pool = it->second.first;
  pool->used -= it->second.second;
  --pool->outstanding;
  p.allocations.erase(it);
  if (pool->destroyed && pool->outstanding == 0) {
    p.live.erase(pool);
    delete pool;
  }
}

// From pool `handle`, or with `streams_device` from the current pool of the stream's device.
Status allocate_from(void **pointer, size_t size, bool streams_device, cudaMemPool_t handle,
                     cudaStream_t stream_handle, DefaultStream form) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  if (pointer == nullptr)
    return cudaErrorInvalidValue;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  const int device = stream_device(stream); // before the pools' lock
  Pools &p = pools();
  std::unique_lock lock(p.mutex);
  Pool *pool = streams_device ? p.current[device] : resolve_pool(handle);
  if (pool == nullptr)
    return cudaErrorInvalidValue;
  if (size == 0) {
    *pointer = nullptr;
    return cudaSuccess;
  }
  if (pool->max_bytes != 0 && size > pool->max_bytes - std::min(pool->max_bytes, pool->used))
    return cudaErrorMemoryAllocation;
  // Counted before the allocation, so that the pool cannot go away meanwhile; the pools' lock
  // is never held together with device memory's (a fork child could inherit one held).
  pool->used += size;
  ++pool->outstanding;
  lock.unlock();
  void *allocation = device_memory().allocate(size, exec::MemoryKind::Device, 0, "cudaMallocAsync");
  lock.lock();
  if (allocation == nullptr) {
    pool->used -= size;
    --pool->outstanding;
    if (pool->destroyed && pool->outstanding == 0) {
      p.live.erase(pool);
      delete pool;
    }
    return cudaErrorMemoryAllocation;
  }
  pool->used_high = std::max(pool->used_high, pool->used);
  p.allocations[reinterpret_cast<uintptr_t>(allocation)] = {pool, size};
  remember_allocation_device(reinterpret_cast<uintptr_t>(allocation), pool->device);
  *pointer = allocation;
  return cudaSuccess;
}

Status free_async(void *pointer, cudaStream_t stream_handle, DefaultStream form) {
  if (Status sticky = sticky_error(); sticky != cudaSuccess)
    return sticky;
  Stream *stream = resolve_stream(stream_handle, form);
  if (stream == nullptr)
    return cudaErrorInvalidResourceHandle;
  if (pointer == nullptr)
    return cudaSuccess;
  std::optional<exec::Allocation> found =
      device_memory().find(reinterpret_cast<uintptr_t>(pointer));
  if (!found || found->base != reinterpret_cast<uintptr_t>(pointer) ||
      found->kind != exec::MemoryKind::Device) {
    report_bad_free("cudaFreeAsync", pointer);
    return cudaErrorInvalidValue;
  }
  // An allocation node's memory: its graph keeps it for the node's next launch.
  if (is_graph_allocation(reinterpret_cast<uintptr_t>(pointer)))
    return enqueue(stream, nullptr, false, "free");
  // Released when the stream reaches this point, after the work queued before it.
  return enqueue(
      stream,
      [pointer] {
        const uint64_t base = reinterpret_cast<uintptr_t>(pointer);
        {
          Pools &p = pools();
          std::lock_guard lock(p.mutex);
          forget_locked(p, base);
        }
        device_memory().release(pointer);
      },
      false, "free");
}

Status check_device(int device) {
  return valid_device(device) ? cudaSuccess : cudaErrorInvalidDevice;
}

} // namespace

namespace runtime {
void forget_pool_allocation(uint64_t base) {
  Pools &p = pools();
  std::lock_guard lock(p.mutex);
  forget_locked(p, base);
}
void reset_pools() {
  Pools &p = pools();
  std::lock_guard lock(p.mutex);
  for (Pool *pool : p.live)
    if (!p.is_default(pool))
      delete pool;
  p.reset();
}
} // namespace runtime

CPU_DEVICE_EXPORT cudaError_t cudaMallocAsync(void **devPtr, size_t size, cudaStream_t stream) {
  Status status = allocate_from(devPtr, size, true, nullptr, stream, DefaultStream::Legacy);
  trace_call("cudaMallocAsync", status, "size=%zu, stream=%p", size, static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMallocAsync_ptsz(void **devPtr, size_t size,
                                                   cudaStream_t stream) {
  Status status = allocate_from(devPtr, size, true, nullptr, stream, DefaultStream::PerThread);
  trace_call("cudaMallocAsync_ptsz", status, "size=%zu, stream=%p", size,
             static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMallocFromPoolAsync(void **ptr, size_t size,
                                                      cudaMemPool_t memPool, cudaStream_t stream) {
  Status status = allocate_from(ptr, size, false, memPool, stream, DefaultStream::Legacy);
  trace_call("cudaMallocFromPoolAsync", status, "size=%zu, memPool=%p, stream=%p", size,
             static_cast<void *>(memPool), static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMallocFromPoolAsync_ptsz(void **ptr, size_t size,
                                                           cudaMemPool_t memPool,
                                                           cudaStream_t stream) {
  Status status = allocate_from(ptr, size, false, memPool, stream, DefaultStream::PerThread);
  trace_call("cudaMallocFromPoolAsync_ptsz", status, "size=%zu, memPool=%p, stream=%p", size,
             static_cast<void *>(memPool), static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFreeAsync(void *devPtr, cudaStream_t stream) {
  Status status = free_async(devPtr, stream, DefaultStream::Legacy);
  trace_call("cudaFreeAsync", status, "devPtr=%p, stream=%p", devPtr, static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaFreeAsync_ptsz(void *devPtr, cudaStream_t stream) {
  Status status = free_async(devPtr, stream, DefaultStream::PerThread);
  trace_call("cudaFreeAsync_ptsz", status, "devPtr=%p, stream=%p", devPtr,
             static_cast<void *>(stream));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetDefaultMemPool(cudaMemPool_t *memPool, int device) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = memPool == nullptr ? cudaErrorInvalidValue : check_device(device);
  if (status == cudaSuccess)
    *memPool = handle_of(&pools().default_pools[device]);
  trace_call("cudaDeviceGetDefaultMemPool", status, "device=%d", device);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceGetMemPool(cudaMemPool_t *memPool, int device) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = memPool == nullptr ? cudaErrorInvalidValue : check_device(device);
  if (status == cudaSuccess) {
    std::lock_guard lock(pools().mutex);
    *memPool = handle_of(pools().current[device]);
  }
  trace_call("cudaDeviceGetMemPool", status, "device=%d", device);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaDeviceSetMemPool(int device, cudaMemPool_t memPool) {
  Status status = sticky_error();
  if (status == cudaSuccess)
    status = check_device(device);
  if (status == cudaSuccess) {
    std::lock_guard lock(pools().mutex);
    Pool *pool = resolve_pool(memPool);
    if (pool != nullptr && pool->device == device)
      pools().current[device] = pool;
    else
      status = cudaErrorInvalidValue; // a device allocates from its own pools only
  }
  trace_call("cudaDeviceSetMemPool", status, "device=%d, memPool=%p", device,
             static_cast<void *>(memPool));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemPoolCreate(cudaMemPool_t *memPool,
                                                const cudaMemPoolProps *poolProps) {
  constexpr int kPinned = 1, kHandleNone = 0;
  Status status = sticky_error();
  if (status != cudaSuccess) {
  } else if (memPool == nullptr || poolProps == nullptr || poolProps->allocType != kPinned ||
             poolProps->location.type != cudaMemLocationTypeDevice) {
    status = cudaErrorInvalidValue;
  } else if (!valid_device(poolProps->location.id)) {
    status = cudaErrorInvalidDevice;
  } else if (poolProps->handleTypes != kHandleNone) {
    status = cudaErrorNotSupported; // pools cannot be shared with other processes
  } else {
    auto *pool = new Pool();
    pool->max_bytes = poolProps->maxSize;
    pool->device = poolProps->location.id;
    std::lock_guard lock(pools().mutex);
    pools().live.insert(pool);
    *memPool = handle_of(pool);
  }
  trace_call("cudaMemPoolCreate", status, "%s", "");
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemPoolDestroy(cudaMemPool_t memPool) {
  Status status = sticky_error();
  if (status == cudaSuccess) {
    Pools &p = pools();
    std::lock_guard lock(p.mutex);
    Pool *pool = resolve_pool(memPool);
    if (pool == nullptr || p.is_default(pool)) {
      status = cudaErrorInvalidValue;
    } else {
      if (p.current[pool->device] == pool)
        p.current[pool->device] = &p.default_pools[pool->device];
      // Allocations still out keep the pool until they are freed.
      pool->destroyed = true;
      if (pool->outstanding == 0) {
        p.live.erase(pool);
        delete pool;
      }
    }
  }
  trace_call("cudaMemPoolDestroy", status, "memPool=%p", static_cast<void *>(memPool));
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemPoolTrimTo(cudaMemPool_t memPool, size_t minBytesToKeep) {
  Status status = sticky_error();
  if (status == cudaSuccess) {
    std::lock_guard lock(pools().mutex);
    // Nothing to trim: released memory already went back to the device.
    if (resolve_pool(memPool) == nullptr)
      status = cudaErrorInvalidValue;
  }
  trace_call("cudaMemPoolTrimTo", status, "memPool=%p, minBytesToKeep=%zu",
             static_cast<void *>(memPool), minBytesToKeep);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemPoolSetAttribute(cudaMemPool_t memPool, int attr,
                                                      void *value) {
  Status status = sticky_error();
  if (status == cudaSuccess) {
    std::lock_guard lock(pools().mutex);
    Pool *pool = resolve_pool(memPool);
    uint64_t wide = 0;
    if (pool == nullptr || value == nullptr) {
      status = cudaErrorInvalidValue;
    } else if (attr >= kReuseFollowEventDependencies && attr <= kReuseAllowInternalDependencies) {
      std::memcpy(&pool->reuse[attr], value, sizeof(int));
    } else if (attr == kReleaseThreshold) {
      std::memcpy(&pool->release_threshold, value, sizeof wide);
    } else if (attr == kReservedMemHigh || attr == kUsedMemHigh) {
      // A high-water mark may only be reset, to zero, which starts it again from now.
      std::memcpy(&wide, value, sizeof wide);
      if (wide != 0)
        status = cudaErrorInvalidValue;
      else
        pool->used_high = pool->used;
    } else {
      status = cudaErrorInvalidValue; // read-only or unknown
    }
  }
  trace_call("cudaMemPoolSetAttribute", status, "memPool=%p, attr=%d", static_cast<void *>(memPool),
             attr);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemPoolGetAttribute(cudaMemPool_t memPool, int attr,
                                                      void *value) {
  Status status = sticky_error();
  if (status == cudaSuccess) {
    std::lock_guard lock(pools().mutex);
    Pool *pool = resolve_pool(memPool);
    uint64_t wide = 0;
    if (pool == nullptr || value == nullptr) {
      status = cudaErrorInvalidValue;
    } else if (attr >= kReuseFollowEventDependencies && attr <= kReuseAllowInternalDependencies) {
      std::memcpy(value, &pool->reuse[attr], sizeof(int));
    } else if (attr >= kReleaseThreshold && attr <= kUsedMemHigh) {
      // Reserved equals used: the pool keeps no released memory.
      wide = attr == kReleaseThreshold                                ? pool->release_threshold
             : attr == kReservedMemCurrent || attr == kUsedMemCurrent ? pool->used
                                                                      : pool->used_high;
      std::memcpy(value, &wide, sizeof wide);
    } else {
      status = cudaErrorInvalidValue;
    }
  }
  trace_call("cudaMemPoolGetAttribute", status, "memPool=%p, attr=%d", static_cast<void *>(memPool),
             attr);
  return record(status);
}

// The device owning a pool always reads and writes it: its descriptor may only say so. Other
// devices are given read and write access or none; the memory is the host's, so read-only
// access could not be held to and is refused. Every descriptor is checked before any applies.
CPU_DEVICE_EXPORT cudaError_t cudaMemPoolSetAccess(cudaMemPool_t memPool,
                                                   const cudaMemAccessDesc *descList,
                                                   size_t count) {
  constexpr int kNone = 0, kReadWrite = 3;
  Status status = sticky_error();
  if (status == cudaSuccess) {
    std::lock_guard lock(pools().mutex);
    Pool *pool = resolve_pool(memPool);
    if (pool == nullptr || (count > 0 && descList == nullptr))
      status = cudaErrorInvalidValue;
    uint64_t peers = pool != nullptr ? pool->peers : 0;
    for (size_t k = 0; status == cudaSuccess && k < count; ++k) {
      const int id = descList[k].location.id, flags = descList[k].flags;
      if (descList[k].location.type != cudaMemLocationTypeDevice)
        status = cudaErrorInvalidValue;
      else if (!valid_device(id))
        status = cudaErrorInvalidDevice;
      else if (id == pool->device)
        status = flags == kReadWrite ? cudaSuccess : cudaErrorInvalidValue;
      else if (!can_access_peer(id, pool->device))
        status = cudaErrorInvalidDevice;
      else if (flags == kReadWrite)
        peers |= uint64_t(1) << id;
      else if (flags == kNone)
        peers &= ~(uint64_t(1) << id);
      else
        status = cudaErrorInvalidValue;
    }
    if (status == cudaSuccess)
      pool->peers = peers;
  }
  trace_call("cudaMemPoolSetAccess", status, "memPool=%p, count=%zu", static_cast<void *>(memPool),
             count);
  return record(status);
}

CPU_DEVICE_EXPORT cudaError_t cudaMemPoolGetAccess(int *flags, cudaMemPool_t memPool,
                                                   cudaMemLocation *location) {
  constexpr int kNone = 0, kReadWrite = 3;
  Status status = sticky_error();
  if (status == cudaSuccess) {
    std::lock_guard lock(pools().mutex);
    Pool *pool = resolve_pool(memPool);
    if (flags == nullptr || location == nullptr || pool == nullptr ||
        location->type != cudaMemLocationTypeDevice)
      status = cudaErrorInvalidValue;
    else if (!valid_device(location->id))
      status = cudaErrorInvalidDevice;
    else
      *flags = location->id == pool->device || (pool->peers >> location->id & 1) ? kReadWrite
                                                                                  : kNone;
  }
  trace_call("cudaMemPoolGetAccess", status, "memPool=%p", static_cast<void *>(memPool));
  return record(status);
}
