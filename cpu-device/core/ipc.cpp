// Interprocess handles of device memory and events: what a handle carries, how the exporting
// process keeps the memory file open for as long as the allocation or event lives, and how the
// other process finds that file through /proc, checks it is the one named, and maps it.
#include "core/ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/devices.h"
#include "core/streams.h"

namespace runtime {
namespace {

// The 64 bytes of either handle.
struct HandleFields {
  uint32_t magic;
  uint32_t kind;
  int32_t pid; // the exporting process
  int32_t fd;  // its descriptor of the memory file
  uint64_t nonce;
  uint64_t bytes; // the allocation's size; 0 for an event
  unsigned char unused[32];
};
static_assert(sizeof(HandleFields) == sizeof(cudaIpcMemHandle_t) &&
              sizeof(HandleFields) == sizeof(cudaIpcEventHandle_t));
constexpr uint32_t kHandleMagic = 0x43505549;
enum : uint32_t { kMemoryHandle = 1, kEventHandle = 2 };

uint64_t fresh_nonce() {
  uint64_t nonce = 0;
  while (nonce == 0)
    if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce)
      nonce = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              (uint64_t(getpid()) << 40);
  return nonce;
}

std::string file_name(uint64_t nonce) {
  char name[40];
  std::snprintf(name, sizeof name, "cpu-device-ipc-%016llx",
                static_cast<unsigned long long>(nonce));
  return name;
}

// A memory file's link in /proc, as readlink gives it.
std::string file_link(uint64_t nonce) { return "/memfd:" + file_name(nonce) + " (deleted)"; }

bool link_is(const std::string &path, const std::string &expected) {
  char target[128];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length > 0 && std::string(target, size_t(length)) == expected;
}

HandleFields fields_of(const void *handle) {
  HandleFields fields;
  std::memcpy(&fields, handle, sizeof fields);
  return fields;
}

// This process's own descriptor of the memory file a handle names, or -1 with *status set: a
// handle of this process, or one whose process, descriptor or file is gone or other than named.
int open_named_file(const HandleFields &fields, uint32_t kind, Status *status) {
  *status = cudaErrorInvalidResourceHandle;
  if (fields.magic != kHandleMagic || fields.kind != kind || fields.pid <= 0 || fields.fd < 0)
    return -1;
  if (fields.pid == getpid()) {
    *status = cudaErrorDeviceUninitialized; // a handle is for other processes only
    return -1;
  }
  const std::string path =
      "/proc/" + std::to_string(fields.pid) + "/fd/" + std::to_string(fields.fd);
  const std::string expected = file_link(fields.nonce);
  if (!link_is(path, expected))
    return -1;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      *status = cudaErrorMapBufferObjectFailed;
    return -1;
  }
  // The descriptor may have been closed and reused between the check and the open.
  if (!link_is("/proc/self/fd/" + std::to_string(fd), expected)) {
    close(fd);
    return -1;
  }
  *status = cudaSuccess;
  return fd;
}

uint64_t page_bytes() { return uint64_t(sysconf(_SC_PAGESIZE)); }

struct Import {
  void *pointer;
  unsigned opens;
};

// What this process opened ((process, nonce) -> its mapping here), forgotten with the
// allocation and at a device reset.
struct Tables {
  Tables() {
    add_release_handler([](uint64_t base) {
      Tables &t = tables();
      std::lock_guard lock(t.mutex);
      for (auto it = t.imports.begin(); it != t.imports.end(); ++it)
        if (reinterpret_cast<uintptr_t>(it->second.pointer) == base) {
          t.imports.erase(it);
          break;
        }
    });
    add_reset_handler([] {
      Tables &t = tables();
      std::lock_guard lock(t.mutex);
      t.imports.clear();
    });
  }
  static Tables &tables() {
    static Tables *instance = new Tables(); // never destroyed
    return *instance;
  }
  std::mutex mutex;
  std::map<std::pair<int32_t, uint64_t>, Import> imports;
};

} // namespace

SharedEvent::~SharedEvent() {
  munmap(state, page_bytes());
  if (fd >= 0)
    close(fd);
}

uint64_t SharedEvent::add_record() {
  return state->recorded.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void SharedEvent::complete(uint64_t ticket) {
  uint64_t seen = state->completed.load(std::memory_order_relaxed);
  while (seen < ticket && !state->completed.compare_exchange_weak(
                              seen, ticket, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void SharedEvent::await(uint64_t ticket) const {
  // Briefly at first, then at longer intervals.
  auto pause = std::chrono::microseconds(1);
  while (!happened(ticket)) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
}

Status get_memory_handle(const void *pointer, cudaIpcMemHandle_t *handle) {
  if (handle == nullptr || pointer == nullptr)
    return cudaErrorInvalidValue;
  const std::optional<exec::Allocation> found =
      device_memory().find(reinterpret_cast<uintptr_t>(pointer));
  if (!found || found->kind != exec::MemoryKind::Device)
    return cudaErrorInvalidValue;
  // The first time, the allocation's pages are replaced: while no work runs that could write
  // them, which is a wait for the device. Later, the nonce is the first export's.
  void *base = reinterpret_cast<void *>(found->base);
  uint64_t nonce = 0;
  int fd = device_memory().shared_file(base, &nonce), error = 0;
  if (fd < 0) {
    nonce = fresh_nonce();
    const Status idle = run_while_idle([&] {
      fd = device_memory().share(base, file_name(nonce).c_str(), &nonce);
      error = errno;
    });
    if (idle != cudaSuccess)
      return idle;
  }
  if (fd < 0)
    return error == EMFILE || error == ENFILE || error == ENOMEM ? cudaErrorMemoryAllocation
                                                                 : cudaErrorMapBufferObjectFailed;
  HandleFields fields{kHandleMagic, kMemoryHandle, getpid(), fd, nonce, found->bytes, {}};
  std::memcpy(handle, &fields, sizeof fields);
  return cudaSuccess;
}

Status open_memory_handle(const cudaIpcMemHandle_t &handle, unsigned flags, void **pointer) {
  if (pointer == nullptr || (flags & ~cudaIpcMemLazyEnablePeerAccess) != 0)
    return cudaErrorInvalidValue;
  const HandleFields fields = fields_of(&handle);
  Tables &t = Tables::tables();
  std::lock_guard lock(t.mutex);
  if (auto open = t.imports.find({fields.pid, fields.nonce});
      open != t.imports.end() && fields.magic == kHandleMagic && fields.kind == kMemoryHandle) {
    ++open->second.opens;
    *pointer = open->second.pointer;
    return cudaSuccess;
  }
  Status status;
  const int fd = open_named_file(fields, kMemoryHandle, &status);
  if (fd < 0)
    return status;
  struct stat file;
  void *mapped = nullptr;
  if (fstat(fd, &file) != 0 || fields.bytes == 0 || uint64_t(file.st_size) < fields.bytes)
    status = cudaErrorInvalidResourceHandle;
  else if ((mapped = device_memory().map_shared(fd, fields.bytes, "cudaIpcOpenMemHandle")) ==
           nullptr)
    status = cudaErrorMapBufferObjectFailed;
  close(fd);
  if (status != cudaSuccess)
    return status;
  remember_allocation_device(reinterpret_cast<uintptr_t>(mapped), current_device());
  t.imports.emplace(std::make_pair(fields.pid, fields.nonce), Import{mapped, 1});
  *pointer = mapped;
  return cudaSuccess;
}

Status close_memory_handle(void *pointer) {
  Tables &t = Tables::tables();
  {
    std::lock_guard lock(t.mutex);
    auto it = t.imports.begin();
    while (it != t.imports.end() && it->second.pointer != pointer)
      ++it;
    if (pointer == nullptr || it == t.imports.end())
      return cudaErrorInvalidValue;
    if (on_stream_thread())
      return cudaErrorNotPermitted;
    if (--it->second.opens > 0)
      return cudaSuccess;
    t.imports.erase(it);
  }
  // As a free: the work queued before it may still use the memory.
  synchronize_device();
  forget_allocation(reinterpret_cast<uintptr_t>(pointer));
  device_memory().release(pointer);
  return cudaSuccess;
}

std::shared_ptr<SharedEvent> make_shared_event(Status *status) {
  const uint64_t nonce = fresh_nonce();
  const int fd = memfd_create(file_name(nonce).c_str(), MFD_CLOEXEC);
  void *page = MAP_FAILED;
  if (fd >= 0 && ftruncate(fd, off_t(page_bytes())) == 0)
    page = mmap(nullptr, page_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) {
    *status = errno == EMFILE || errno == ENFILE || errno == ENOMEM
                  ? cudaErrorMemoryAllocation
                  : cudaErrorMapBufferObjectFailed;
    if (fd >= 0)
      close(fd);
    return nullptr;
  }
  *status = cudaSuccess;
  auto *state = new (page) SharedEventState{nonce, {0}, {0}};
  return std::make_shared<SharedEvent>(state, fd, nonce);
}

cudaIpcEventHandle_t event_handle(const SharedEvent &shared) {
  const HandleFields fields{kHandleMagic, kEventHandle, getpid(), shared.fd, shared.nonce, 0, {}};
  cudaIpcEventHandle_t handle;
  std::memcpy(&handle, &fields, sizeof fields);
  return handle;
}

std::shared_ptr<SharedEvent> open_shared_event(const cudaIpcEventHandle_t &handle, Status *status) {
  const HandleFields fields = fields_of(&handle);
  const int fd = open_named_file(fields, kEventHandle, status);
  if (fd < 0)
    return nullptr;
  struct stat file;
  void *page = MAP_FAILED;
  if (fstat(fd, &file) == 0 && uint64_t(file.st_size) >= sizeof(SharedEventState))
    page = mmap(nullptr, page_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (page == MAP_FAILED) {
    *status = cudaErrorMapBufferObjectFailed;
    return nullptr;
  }
  auto *state = static_cast<SharedEventState *>(page);
  if (state->nonce != fields.nonce) {
    munmap(page, page_bytes());
    *status = cudaErrorInvalidResourceHandle;
    return nullptr;
  }
  return std::make_shared<SharedEvent>(state, -1, fields.nonce);
}

} // namespace runtime
