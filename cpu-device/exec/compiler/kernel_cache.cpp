// The cache of compiled kernels on disk. An entry is <digest>.kernel: a header (a magic word,
// the payload's length, its checksum and the digest again) and the object code. Writers fill a
// temporary file of their own in the folder and rename it into place, so a reader sees a whole
// entry or none; a reader checks the header against the file, and removes an entry that fails.
// Reading an entry sets its modification time, which eviction orders by.
#include "exec/compiler/kernel_cache.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include <llvm/Support/xxhash.h>

namespace exec::compiled {
namespace {

constexpr char kMagic[8] = {'c', 'p', 'u', 'd', 'k', 'r', 'n', '1'};
constexpr size_t kDigestChars = 32;
constexpr const char *kEntrySuffix = ".kernel";
constexpr const char *kTemporaryPrefix = ".tmp-";
// A temporary file older than this was left by a process that ended while writing it.
constexpr time_t kStaleTemporarySeconds = 600;

struct EntryHeader {
  char magic[8];
  uint64_t payload_bytes;
  uint64_t checksum; // xxh3 of the payload
  char digest[kDigestChars];
};
static_assert(sizeof(EntryHeader) == 56);

uint64_t checksum_of(std::string_view bytes) {
  return llvm::xxh3_64bits(
      llvm::ArrayRef(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

std::string hex(const uint8_t *bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t k = 0; k < count; ++k) {
    text += kDigits[bytes[k] >> 4];
    text += kDigits[bytes[k] & 15];
  }
  return text;
}

std::string errno_text() { return std::strerror(errno); }

// Creates `folder` and its parents (owner only: the entries are code this process runs).
bool make_folders(const std::string &folder, std::string &problem) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      problem = part + ": " + errno_text();
      return false;
    }
    if (slash == std::string::npos)
      break;
  }
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    problem = folder + ": not a folder";
    return false;
  }
  return true;
}

bool write_all(int fd, const void *data, size_t bytes) {
  const char *at = static_cast<const char *>(data);
  while (bytes > 0) {
    const ssize_t written = write(fd, at, bytes);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    at += written;
    bytes -= size_t(written);
  }
  return true;
}

// The build id note of the loaded object that starts at `base`.
struct BuildIdSearch {
  uintptr_t base;
  std::string id;
};

int find_build_id(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<BuildIdSearch *>(data);
  if (info->dlpi_addr != search->base)
    return 0;
  for (int k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr) &header = info->dlpi_phdr[k];
    if (header.p_type != PT_NOTE)
      continue;
    const auto *at = reinterpret_cast<const uint8_t *>(info->dlpi_addr + header.p_vaddr);
    const uint8_t *end = at + header.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto *note = reinterpret_cast<const ElfW(Nhdr) *>(at);
      const uint8_t *name = at + sizeof(ElfW(Nhdr));
      const uint8_t *desc = name + ((note->n_namesz + 3) & ~3u);
      if (desc + note->n_descsz > end)
        break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        search->id = hex(desc, note->n_descsz);
        return 1;
      }
      at = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1;
}

} // namespace

std::string decoded_form_text(const Program &program) {
  Program stripped = program;
  stripped.text.clear();
  stripped.line.clear();
  stripped.source_lines = SourceLines{};
  return print_program(stripped);
}

std::string cache_digest(const CacheKey &key) {
  // Each part with its length, so that no two keys join to the same bytes.
  std::string joined;
  for (const std::string *part : {&key.engine, &key.llvm, &key.cpu, &key.features,
                                  &key.decoded_form})
    joined += std::to_string(part->size()) + ":" + *part + "\n";
  const llvm::XXH128_hash_t hash = llvm::xxh3_128bits(
      llvm::ArrayRef(reinterpret_cast<const uint8_t *>(joined.data()), joined.size()));
  uint8_t bytes[16];
  for (int k = 0; k < 8; ++k) {
    bytes[k] = uint8_t(hash.high64 >> (56 - 8 * k));
    bytes[8 + k] = uint8_t(hash.low64 >> (56 - 8 * k));
  }
  return hex(bytes, sizeof bytes);
}

std::string build_id_of(const void *address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0)
    return "unknown";
  BuildIdSearch search{reinterpret_cast<uintptr_t>(info.dli_fbase), {}};
  // dlpi_addr is the load bias: the base for a shared object, 0 for a fixed executable.
  dl_iterate_phdr(find_build_id, &search);
  if (search.id.empty()) {
    search.base = 0;
    dl_iterate_phdr(find_build_id, &search);
  }
  if (!search.id.empty() || !info.dli_fname)
    return search.id;
  // No build id: a digest of the object's file.
  std::string bytes;
  if (FILE *file = std::fopen(info.dli_fname, "rb")) {
    char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      bytes.append(buffer, n);
    std::fclose(file);
  }
  return "file-" + std::to_string(checksum_of(bytes));
}

std::string engine_identity() {
  return "v" + std::to_string(kEngineVersion) + "-" +
         build_id_of(reinterpret_cast<const void *>(&engine_identity));
}

std::optional<uint64_t> parse_cache_size(std::string_view text) {
  if (text.empty() || text.size() > 24)
    return std::nullopt;
  uint64_t unit = 1;
  switch (text.back()) {
  case 'K':
  case 'k':
    unit = uint64_t(1) << 10;
    break;
  case 'M':
  case 'm':
    unit = uint64_t(1) << 20;
    break;
  case 'G':
  case 'g':
    unit = uint64_t(1) << 30;
    break;
  }
  if (unit != 1)
    text.remove_suffix(1);
  if (text.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    if (value > (UINT64_MAX - 9) / 10)
      return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value == 0 || value > UINT64_MAX / unit)
    return std::nullopt;
  return value * unit;
}

CacheSettings cache_settings_from_environment() {
  CacheSettings settings;
  auto variable = [](const char *name) -> std::string {
    const char *value = std::getenv(name);
    return value ? value : "";
  };
  if (const std::string size = variable("CPU_DEVICE_CACHE_SIZE"); !size.empty()) {
    if (const std::optional<uint64_t> bytes = parse_cache_size(size))
      settings.max_bytes = *bytes;
    else
      settings.problem = "CPU_DEVICE_CACHE_SIZE='" + size +
                         "' is not a size (bytes, or a number and K, M or G); the kernel cache "
                         "holds up to 256M";
  }
  if (const std::string off = variable("CPU_DEVICE_NO_CACHE"); !off.empty() && off != "0")
    return settings;
  auto trimmed = [](std::string folder) {
    while (folder.size() > 1 && folder.back() == '/')
      folder.pop_back();
    return folder;
  };
  // XDG_CACHE_HOME counts only when it is an absolute path, as the XDG rules say.
  if (std::string folder = variable("CPU_DEVICE_CACHE_DIR"); !folder.empty())
    settings.folder = trimmed(folder);
  else if (std::string xdg = variable("XDG_CACHE_HOME"); !xdg.empty() && xdg[0] == '/')
    settings.folder = trimmed(xdg) + "/cpu-device/kernels";
  else if (std::string home = variable("HOME"); !home.empty())
    settings.folder = trimmed(home) + "/.cache/cpu-device/kernels";
  return settings;
}

std::string DiskCache::entry_path(const std::string &digest) const {
  return settings_.folder + "/" + digest + kEntrySuffix;
}

std::optional<std::string> DiskCache::load(const std::string &digest, bool &damaged) {
  damaged = false;
  if (!enabled() || digest.size() != kDigestChars)
    return std::nullopt;
  const std::string path = entry_path(digest);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string bytes;
  struct stat info {};
  bool read_whole = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // An entry larger than the bound (a smaller bound than it was stored under) is not read; the
  // next store evicts it.
  if (read_whole && uint64_t(info.st_size) > settings_.max_bytes) {
    close(fd);
    return std::nullopt;
  }
  if (read_whole) {
    bytes.resize(size_t(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += size_t(n);
    }
    bytes.resize(done);
  }
  close(fd);
  EntryHeader header{};
  const bool sound =
      read_whole && bytes.size() >= sizeof header &&
      (std::memcpy(&header, bytes.data(), sizeof header), true) &&
      std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 &&
      header.payload_bytes == bytes.size() - sizeof header &&
      std::memcmp(header.digest, digest.data(), kDigestChars) == 0 &&
      header.checksum == checksum_of(std::string_view(bytes).substr(sizeof header));
  if (!sound) {
    damaged = true;
    unlink(path.c_str());
    return std::nullopt;
  }
  utimensat(AT_FDCWD, path.c_str(), nullptr, 0); // just used
  bytes.erase(0, sizeof header);
  return bytes;
}

bool DiskCache::store(const std::string &digest, std::string_view object, std::string &problem) {
  if (!enabled() || digest.size() != kDigestChars)
    return false;
  if (!make_folders(settings_.folder, problem))
    return false;
  std::string temporary = settings_.folder + "/" + kTemporaryPrefix + digest + "-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    problem = settings_.folder + ": " + errno_text();
    return false;
  }
  EntryHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.payload_bytes = object.size();
  header.checksum = checksum_of(object);
  std::memcpy(header.digest, digest.data(), kDigestChars);
  bool written =
      write_all(fd, &header, sizeof header) && write_all(fd, object.data(), object.size());
  if (!written)
    problem = temporary + ": " + errno_text();
  if (close(fd) != 0 && written) {
    written = false;
    problem = temporary + ": " + errno_text();
  }
  if (!written) {
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), entry_path(digest).c_str()) != 0) {
    problem = entry_path(digest) + ": " + errno_text();
    unlink(temporary.c_str());
    return false;
  }
  evict();
  return true;
}

void DiskCache::evict() {
  DIR *folder = opendir(settings_.folder.c_str());
  if (!folder)
    return;
  struct Entry {
    std::string path;
    uint64_t bytes;
    timespec used;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  const time_t now = std::time(nullptr);
  while (dirent *item = readdir(folder)) {
    const std::string name = item->d_name;
    const bool is_entry = name.size() == kDigestChars + std::strlen(kEntrySuffix) &&
                          name.ends_with(kEntrySuffix);
    const bool is_temporary = name.starts_with(kTemporaryPrefix);
    if (!is_entry && !is_temporary)
      continue;
    const std::string path = settings_.folder + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      continue;
    if (is_temporary) {
      if (now - info.st_mtime > kStaleTemporarySeconds)
        unlink(path.c_str());
      continue;
    }
    entries.push_back({path, uint64_t(info.st_size), info.st_mtim});
    total += uint64_t(info.st_size);
  }
  closedir(folder);
  if (total <= settings_.max_bytes)
    return;
  std::sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
    return x.used.tv_sec != y.used.tv_sec ? x.used.tv_sec < y.used.tv_sec
                                          : x.used.tv_nsec < y.used.tv_nsec;
  });
  // Another process may have removed an entry already; its bytes are gone either way.
  for (const Entry &entry : entries) {
    if (total <= settings_.max_bytes)
      break;
    unlink(entry.path.c_str());
    total -= entry.bytes;
  }
}

KernelCache::KernelCache(CacheKey machine, CacheSettings settings)
    : machine_(std::move(machine)), disk_(settings), settings_problem_(settings.problem) {}

std::string KernelCache::digest(const Program &program) const {
  CacheKey key = machine_;
  key.decoded_form = decoded_form_text(program);
  return cache_digest(key);
}

std::shared_ptr<const Engine> KernelCache::compiled(const std::string &digest) const {
  const auto found = compiled_.find(digest);
  return found == compiled_.end() ? nullptr : found->second;
}

void KernelCache::remember(const std::string &digest, std::shared_ptr<const Engine> engine) {
  compiled_[digest] = std::move(engine);
}

std::optional<std::string> KernelCache::load(const std::string &digest,
                                              std::vector<std::string> &notes) {
  if (!settings_problem_.empty())
    notes.push_back(std::exchange(settings_problem_, std::string()));
  bool damaged = false;
  std::optional<std::string> object = disk_.load(digest, damaged);
  if (damaged)
    notes.push_back("the kernel cache's entry " + disk_.entry_path(digest) +
                    " was damaged; the kernel is compiled again");
  return object;
}

void KernelCache::store(const std::string &digest, std::string_view object,
                        std::vector<std::string> &notes) {
  std::string problem;
  if (!disk_.enabled() || unwritable_ || disk_.store(digest, object, problem))
    return;
  unwritable_ = true; // said once; the run goes on without storing
  notes.push_back("the kernel cache cannot be written (" + problem +
                  "); compiled kernels are kept for this run only");
}

void KernelCache::drop(const std::string &digest) {
  if (disk_.enabled())
    unlink(disk_.entry_path(digest).c_str());
}

} // namespace exec::compiled
