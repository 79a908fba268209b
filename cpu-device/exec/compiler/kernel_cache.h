// The cache of compiled kernels on disk: one file of object code per kernel, named by a digest
// of everything that code depends on, checked when it is read, and written so that processes
// can fill one folder at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/program/program.h"
#include "exec/scheduler/engine.h"

namespace exec::compiled {

// Raise when the translation changes in a way the library's build id would not show (the build
// id already changes with every change to the compiler's code).
constexpr uint32_t kEngineVersion = 1;

constexpr uint64_t kDefaultCacheBytes = uint64_t(256) << 20;

// Everything a kernel's compiled code depends on.
struct CacheKey {
  std::string decoded_form; // decoded_form_text of the kernel
  std::string engine;       // kEngineVersion and the compiler library's build id
  std::string llvm;         // LLVM's version and its library's build id
  std::string cpu;          // the host CPU the code is generated for
  std::string features;     // and its features
};

// The decoded form as the compiled code depends on it: print_program's text without each
// instruction's PTX text and line (used only in reports, which read the running program's own),
// so that modules carrying the same kernel share its code.
std::string decoded_form_text(const Program &program);

// Whether `program`'s code can serve later runs, and so is kept on disk: not when it holds the
// addresses of the module's variables.
inline bool lasts_across_runs(const Program &program) { return !program.uses_module_variables; }

// 32 hexadecimal digits naming the entry of `key`.
std::string cache_digest(const CacheKey &key);

// The build id of the loaded object holding `address` (hexadecimal), or a digest of its file
// when it has none.
std::string build_id_of(const void *address);

// "v<kEngineVersion>-<build id>", the build id of the library holding this code.
std::string engine_identity();

// The cache's settings, from the environment: CPU_DEVICE_NO_CACHE (set and not 0: no cache on
// disk), else the folder CPU_DEVICE_CACHE_DIR, else $XDG_CACHE_HOME/cpu-device/kernels, else
// ~/.cache/cpu-device/kernels; CPU_DEVICE_CACHE_SIZE bounds it (bytes, or with K, M or G).
struct CacheSettings {
  std::string folder; // empty: no cache on disk
  uint64_t max_bytes = kDefaultCacheBytes;
  std::string problem; // a setting that was not understood, to say once
};
CacheSettings cache_settings_from_environment();

// Parses CPU_DEVICE_CACHE_SIZE's value: a positive number of bytes, or of KiB, MiB or GiB with
// the suffix K, M or G.
std::optional<uint64_t> parse_cache_size(std::string_view text);

// The folder's entries. Callers serialise their own calls; other processes may use the folder
// at the same time.
class DiskCache {
public:
  explicit DiskCache(CacheSettings settings) : settings_(std::move(settings)) {}

  bool enabled() const { return !settings_.folder.empty(); }
  const std::string &folder() const { return settings_.folder; }

  // The object code stored under `digest`, marked as just used; nullopt when there is none. An
  // entry that is truncated or damaged is removed, and `damaged` set.
  std::optional<std::string> load(const std::string &digest, bool &damaged);

  // Stores `object` under `digest` (through a temporary file renamed into place), then removes
  // the least recently used entries until the folder holds at most the bound. False, with
  // `problem`, when the folder cannot be written.
  bool store(const std::string &digest, std::string_view object, std::string &problem);

  // The path of the entry for `digest`.
  std::string entry_path(const std::string &digest) const;

private:
  void evict();

  CacheSettings settings_;
};

// The compiler's kernels: those compiled in this process, by digest, and the disk cache. Not
// thread-safe: the compiler calls it under its lock.
class KernelCache {
public:
  // `machine` holds every part of the key but the decoded form.
  KernelCache(CacheKey machine, CacheSettings settings);

  std::string digest(const Program &program) const;

  // The engine compiled for `digest` in this process, or null.
  std::shared_ptr<const Engine> compiled(const std::string &digest) const;
  void remember(const std::string &digest, std::shared_ptr<const Engine> engine);

  // The disk's object code for `digest`. `notes` gets what the user should hear: a damaged
  // entry, a setting not understood, a folder that cannot be written (once: then nothing more
  // is stored).
  std::optional<std::string> load(const std::string &digest, std::vector<std::string> &notes);
  void store(const std::string &digest, std::string_view object, std::vector<std::string> &notes);
  // Removes the disk's entry for `digest` (its code could not be used).
  void drop(const std::string &digest);

private:
  CacheKey machine_;
  DiskCache disk_;
  std::string settings_problem_; // said with the first note
  bool unwritable_ = false;
  std::map<std::string, std::shared_ptr<const Engine>> compiled_;
};

} // namespace exec::compiled
