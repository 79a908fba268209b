// Which device is current on each thread, which device owns each allocation, and the peer
// access between devices.
#include "core/devices.h"

#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/context.h"

namespace runtime {
namespace {

thread_local int current = 0;

struct DeviceTables {
  DeviceTables() {
    // The tables are never destroyed, so the handlers can always reach them.
    add_release_handler([](uint64_t base) {
      DeviceTables &t = tables();
      std::lock_guard lock(t.mutex);
      t.owners.erase(base);
    });
    add_reset_handler([] {
      DeviceTables &t = tables();
      std::lock_guard lock(t.mutex);
      t.owners.clear();
      t.peers.clear();
    });
  }
  static DeviceTables &tables();
  std::mutex mutex;
  std::unordered_map<uint64_t, int> owners;
  std::set<std::pair<int, int>> peers; // (device, peer) with access enabled
};

DeviceTables &DeviceTables::tables() {
  static DeviceTables *instance = new DeviceTables(); // never destroyed
  return *instance;
}

} // namespace

int device_count() { return static_cast<int>(settings().device_count); }

bool valid_device(int device) { return device >= 0 && device < device_count(); }

int current_device() { return current; }

Status set_current_device(int device) {
  if (!valid_device(device))
    return cudaErrorInvalidDevice;
  current = device;
  return cudaSuccess;
}

void remember_allocation_device(uint64_t base, int device) {
  if (device == 0 && device_count() == 1)
    return; // the table stays empty on a single device
  DeviceTables &t = DeviceTables::tables();
  std::lock_guard lock(t.mutex);
  t.owners[base] = device;
}

int allocation_device(uint64_t base) {
  DeviceTables &t = DeviceTables::tables();
  std::lock_guard lock(t.mutex);
  auto it = t.owners.find(base);
  return it == t.owners.end() ? 0 : it->second;
}

// All devices share the host's memory, so each reaches every other.
bool can_access_peer(int device, int peer) {
  return valid_device(device) && valid_device(peer) && device != peer;
}

// As the runtime answers: a device is no peer of itself, flags must be 0, and enabling twice
// or disabling what is not enabled is an error of its own.
Status enable_peer_access(int peer, unsigned flags) {
  if (!valid_device(peer) || peer == current)
    return cudaErrorInvalidDevice;
  if (flags != 0)
    return cudaErrorInvalidValue;
  DeviceTables &t = DeviceTables::tables();
  std::lock_guard lock(t.mutex);
  return t.peers.insert({current, peer}).second ? cudaSuccess
                                                : cudaErrorPeerAccessAlreadyEnabled;
}

Status disable_peer_access(int peer) {
  if (!valid_device(peer) || peer == current)
    return cudaErrorInvalidDevice;
  DeviceTables &t = DeviceTables::tables();
  std::lock_guard lock(t.mutex);
  return t.peers.erase({current, peer}) != 0 ? cudaSuccess : cudaErrorPeerAccessNotEnabled;
}

} // namespace runtime
