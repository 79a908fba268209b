// Tests of the cache of compiled kernels: what its keys depend on, its entries on disk (damage,
// eviction, folders that cannot be written) and its settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "exec/compiler/kernel_cache.h"
#include "exec_test_support.h"

namespace {

namespace fs = std::filesystem;
using exec::compiled::CacheKey;
using exec::compiled::CacheSettings;
using exec::compiled::DiskCache;
using exec::compiled::KernelCache;

const CacheKey kKey{"program: 3 instructions", "v1-0123abcd", "19.1.7", "znver4", "+avx2,+fma"};

TEST(KernelCacheKey, EveryPartNamesItsOwnEntry) {
  const std::string digest = exec::compiled::cache_digest(kKey);
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
  EXPECT_EQ(exec::compiled::cache_digest(kKey), digest);
  const std::function<void(CacheKey &)> changes[] = {
      [](CacheKey &k) { k.decoded_form += " "; },
      [](CacheKey &k) { k.engine = "v2-0123abcd"; }, // another engine version
      [](CacheKey &k) { k.engine = "v1-0123abce"; }, // another build of the compiler
      [](CacheKey &k) { k.llvm = "19.1.8"; },
      [](CacheKey &k) { k.cpu = "skylake"; },
      [](CacheKey &k) { k.features = "+avx2,-fma"; },
      // Parts do not run into each other.
      [](CacheKey &k) { k.llvm += k.cpu; k.cpu.clear(); },
  };
  std::set<std::string> digests{digest};
  for (size_t k = 0; k < std::size(changes); ++k) {
    CacheKey key = kKey;
    changes[k](key);
    EXPECT_TRUE(digests.insert(exec::compiled::cache_digest(key)).second) << "change " << k;
  }
}

TEST(KernelCacheKey, EngineIdentityHasTheVersionAndABuild) {
  const std::string identity = exec::compiled::engine_identity();
  const std::string prefix = "v" + std::to_string(exec::compiled::kEngineVersion) + "-";
  ASSERT_EQ(identity.rfind(prefix, 0), 0u) << identity;
  EXPECT_GT(identity.size(), prefix.size() + 8) << identity;
  EXPECT_EQ(exec::compiled::engine_identity(), identity);
}

const char *const kKernel = R"(.version 9.0
.target sm_80
.address_size 64
.visible .entry k(.param .u64 out)
{
  .reg .b32 %r<2>;
  .reg .b64 %rd<1>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  add.s32 %r1, %r0, 7;
  st.global.u32 [%rd0+4], %r1;
  ret;
}
)";

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The key covers what the code depends on, not where the kernel's PTX text was.
TEST(KernelCacheKey, DecodedFormLeavesOutThePtxTextAndLines) {
  const KernelCache cache(kKey, CacheSettings{});
  const exec::Kernel kernel = exec_test::decode_ok(kKernel);
  ASSERT_TRUE(kernel.program);
  const std::string digest = cache.digest(*kernel.program);
  // The same instructions further down a module, with other spacing.
  const exec::Kernel moved = exec_test::decode_ok(
      replaced(replaced(kKernel, ".address_size 64\n", ".address_size 64\n\n\n// moved\n"),
               "add.s32 %r1, %r0, 7;", "add.s32  %r1,%r0,7;"));
  ASSERT_TRUE(moved.program);
  EXPECT_NE(moved.program->line, kernel.program->line);
  EXPECT_EQ(cache.digest(*moved.program), digest);
  for (const auto &[from, to] : {std::pair{"%r0, 7;", "%r0, 8;"}, {"[%rd0+4]", "[%rd0+8]"},
                                 {"add.s32", "sub.s32"}, {"%tid.x", "%tid.y"}}) {
    const exec::Kernel other = exec_test::decode_ok(replaced(kKernel, from, to));
    ASSERT_TRUE(other.program);
    EXPECT_NE(cache.digest(*other.program), digest) << from << " -> " << to;
  }
}

// A fresh folder per test.
class KernelCacheFolder : public testing::Test {
protected:
  void SetUp() override {
    folder_ = fs::path(testing::TempDir()) /
              ("kernel_cache_" + std::string(testing::UnitTest::GetInstance()
                                                 ->current_test_info()
                                                 ->name()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  DiskCache disk(uint64_t max_bytes = exec::compiled::kDefaultCacheBytes) const {
    return DiskCache(CacheSettings{(folder_ / "a" / "b").string(), max_bytes, ""});
  }
  static std::string digest(char c) { return std::string(32, c); }
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static void write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static void set_used(const std::string &path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  fs::path folder_;
};

TEST_F(KernelCacheFolder, StoresAndLoadsInAFolderItCreates) {
  DiskCache cache = disk();
  bool damaged = true;
  EXPECT_FALSE(cache.load(digest('a'), damaged));
  EXPECT_FALSE(damaged);
  const std::string object("\x7f" "ELF object code\0with a zero", 28);
  std::string problem;
  ASSERT_TRUE(cache.store(digest('a'), object, problem)) << problem;
  EXPECT_EQ(fs::status(cache.folder()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(cache.load(digest('a'), damaged), object);
  EXPECT_FALSE(damaged);
  EXPECT_FALSE(cache.load(digest('b'), damaged));
  // Storing again replaces the entry; no temporary file stays behind.
  ASSERT_TRUE(cache.store(digest('a'), "other code", problem)) << problem;
  EXPECT_EQ(cache.load(digest('a'), damaged), "other code");
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.folder()), fs::directory_iterator()), 1);
}

TEST_F(KernelCacheFolder, DamagedEntriesAreRemovedNotLoaded) {
  const std::string object(1000, 'x');
  const std::function<std::string(std::string, const std::string &)> damages[] = {
      [](std::string, const std::string &) { return std::string(); },
      [](std::string bytes, const std::string &) { return bytes.substr(0, 20); }, // in the header
      [](std::string bytes, const std::string &) { return bytes.substr(0, 56); }, // no payload
      [](std::string bytes, const std::string &) { return bytes.substr(0, bytes.size() - 1); },
      [](std::string bytes, const std::string &) { return bytes + "y"; },
      [](std::string bytes, const std::string &) { return bytes.replace(500, 1, "z"); },
      [](std::string bytes, const std::string &) { return bytes.replace(0, 1, "C"); }, // magic
      // Another kernel's entry under this one's name.
      [](std::string, const std::string &other) { return other; },
  };
  for (size_t k = 0; k < std::size(damages); ++k) {
    SCOPED_TRACE("damage " + std::to_string(k));
    DiskCache cache = disk();
    std::string problem;
    ASSERT_TRUE(cache.store(digest('a'), object, problem)) << problem;
    ASSERT_TRUE(cache.store(digest('b'), object, problem)) << problem;
    const std::string path = cache.entry_path(digest('a'));
    write(path, damages[k](read(path), read(cache.entry_path(digest('b')))));
    bool damaged = false;
    EXPECT_FALSE(cache.load(digest('a'), damaged));
    EXPECT_TRUE(damaged);
    EXPECT_FALSE(fs::exists(path));
    // Stored again, it loads.
    ASSERT_TRUE(cache.store(digest('a'), object, problem)) << problem;
    EXPECT_EQ(cache.load(digest('a'), damaged), object);
  }
}

TEST_F(KernelCacheFolder, EvictsTheLeastRecentlyUsedPastItsBound) {
  const std::string object(1000, 'x');
  const uint64_t entry_bytes = 1000 + 56;
  DiskCache cache = disk(3 * entry_bytes);
  std::string problem;
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(cache.store(digest(c), object, problem)) << problem;
  set_used(cache.entry_path(digest('a')), 1000);
  set_used(cache.entry_path(digest('b')), 2000);
  set_used(cache.entry_path(digest('c')), 3000);
  // A stale temporary file goes too; a fresh one (another process's store) stays.
  const std::string stale = cache.folder() + "/.tmp-" + digest('e') + "-abcdef";
  const std::string fresh = cache.folder() + "/.tmp-" + digest('f') + "-abcdef";
  write(stale, "half");
  write(fresh, "half");
  set_used(stale, 1000);
  bool damaged = false;
  ASSERT_TRUE(cache.load(digest('a'), damaged)); // used now: the most recent
  ASSERT_TRUE(cache.store(digest('d'), object, problem)) << problem;
  EXPECT_TRUE(fs::exists(cache.entry_path(digest('a'))));
  EXPECT_FALSE(fs::exists(cache.entry_path(digest('b'))));
  EXPECT_TRUE(fs::exists(cache.entry_path(digest('c'))));
  EXPECT_TRUE(fs::exists(cache.entry_path(digest('d'))));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  // Under a bound smaller than an entry, the entry is not read, and the next store evicts it, as
  // it does an entry larger than the whole bound.
  DiskCache small = disk(100);
  damaged = true;
  EXPECT_FALSE(small.load(digest('a'), damaged));
  EXPECT_FALSE(damaged);
  EXPECT_TRUE(fs::exists(cache.entry_path(digest('a'))));
  ASSERT_TRUE(small.store(digest('g'), object, problem)) << problem;
  EXPECT_FALSE(fs::exists(small.entry_path(digest('g'))));
  EXPECT_FALSE(fs::exists(small.entry_path(digest('a'))));
}

TEST_F(KernelCacheFolder, AFolderThatCannotBeWrittenIsSaidOnce) {
  fs::create_directories(folder_);
  write((folder_ / "file").string(), "not a folder");
  KernelCache cache(kKey, CacheSettings{(folder_ / "file" / "kernels").string(),
                                        exec::compiled::kDefaultCacheBytes, ""});
  std::vector<std::string> notes;
  EXPECT_FALSE(cache.load(digest('a'), notes));
  EXPECT_TRUE(notes.empty());
  cache.store(digest('a'), "code", notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("the kernel cache cannot be written ("), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find((folder_ / "file").string()), std::string::npos) << notes[0];
  cache.store(digest('b'), "code", notes);
  EXPECT_EQ(notes.size(), 1u);
}

TEST_F(KernelCacheFolder, SaysWhichEntryWasDamaged) {
  KernelCache cache(kKey, CacheSettings{folder_.string(), exec::compiled::kDefaultCacheBytes,
                                        "CPU_DEVICE_CACHE_SIZE='x' is not a size"});
  std::vector<std::string> notes;
  cache.store(digest('a'), "code", notes);
  EXPECT_TRUE(notes.empty());
  write((folder_ / (digest('a') + ".kernel")).string(), "junk");
  EXPECT_FALSE(cache.load(digest('a'), notes));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "CPU_DEVICE_CACHE_SIZE='x' is not a size");
  EXPECT_NE(notes[1].find(digest('a') + ".kernel was damaged"), std::string::npos) << notes[1];
  notes.clear();
  EXPECT_FALSE(cache.load(digest('a'), notes)); // gone now, and the setting said once
  EXPECT_TRUE(notes.empty());
}

// A kernel's code stored by one compiler is not found by another version, LLVM or CPU.
TEST_F(KernelCacheFolder, AnotherKeyMissesTheSameKernel) {
  const exec::Kernel kernel = exec_test::decode_ok(kKernel);
  ASSERT_TRUE(kernel.program);
  const CacheSettings settings{folder_.string(), exec::compiled::kDefaultCacheBytes, ""};
  std::vector<std::string> notes;
  {
    KernelCache cache(kKey, settings);
    cache.store(cache.digest(*kernel.program), "code of v1", notes);
  }
  KernelCache same(kKey, settings);
  EXPECT_EQ(same.load(same.digest(*kernel.program), notes), "code of v1");
  const std::function<void(CacheKey &)> changes[] = {
      [](CacheKey &k) { k.engine = "v2-0123abcd"; },
      [](CacheKey &k) { k.llvm = "19.1.8"; },
      [](CacheKey &k) { k.features = "+avx2,-fma"; },
  };
  for (const auto &change : changes) {
    CacheKey key = kKey;
    change(key);
    KernelCache other(key, settings);
    EXPECT_FALSE(other.load(other.digest(*kernel.program), notes)) << key.engine << key.llvm;
  }
  EXPECT_TRUE(notes.empty());
}

TEST(KernelCacheSettings, SizesInBytesAndUnits) {
  const std::pair<const char *, std::optional<uint64_t>> cases[] = {
      {"1", 1},          {"4096", 4096}, {"4K", 4096},          {"4k", 4096},
      {"256M", 256u << 20}, {"2G", uint64_t(2) << 30}, {"0", std::nullopt}, {"", std::nullopt},
      {"M", std::nullopt}, {"12X", std::nullopt}, {"-1", std::nullopt}, {"1.5M", std::nullopt},
      {" 1", std::nullopt}, {"18446744073709551616", std::nullopt}, {"17179869184G", std::nullopt},
  };
  for (const auto &[text, bytes] : cases)
    EXPECT_EQ(exec::compiled::parse_cache_size(text), bytes) << "'" << text << "'";
}

// Sets the cache's variables for one case and puts them back after.
class CacheEnvironment {
public:
  CacheEnvironment(std::initializer_list<std::pair<const char *, const char *>> values) {
    for (const char *name : kNames) {
      const char *old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (const auto &[name, value] : values)
      setenv(name, value, 1);
  }
  ~CacheEnvironment() {
    for (const auto &[name, value] : saved_)
      value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }

private:
  static constexpr const char *kNames[] = {"CPU_DEVICE_NO_CACHE", "CPU_DEVICE_CACHE_DIR",
                                           "XDG_CACHE_HOME", "HOME", "CPU_DEVICE_CACHE_SIZE"};
  std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

TEST(KernelCacheSettings, FolderFromTheEnvironment) {
  struct Case {
    std::initializer_list<std::pair<const char *, const char *>> variables;
    std::string folder;
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.cache/cpu-device/kernels"},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x/cache/"}}, "/x/cache/cpu-device/kernels"},
      // A relative XDG_CACHE_HOME is not used, as the XDG rules say.
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "cache"}}, "/home/u/.cache/cpu-device/kernels"},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x"}, {"CPU_DEVICE_CACHE_DIR", "/c/k/"}},
       "/c/k"},
      {{{"CPU_DEVICE_CACHE_DIR", "/c"}, {"CPU_DEVICE_NO_CACHE", "1"}}, ""},
      {{{"CPU_DEVICE_CACHE_DIR", "/c"}, {"CPU_DEVICE_NO_CACHE", "0"}}, "/c"},
      {{}, ""},
  };
  for (const Case &c : cases) {
    CacheEnvironment environment(c.variables);
    const CacheSettings settings = exec::compiled::cache_settings_from_environment();
    EXPECT_EQ(settings.folder, c.folder);
    EXPECT_EQ(settings.max_bytes, exec::compiled::kDefaultCacheBytes);
    EXPECT_TRUE(settings.problem.empty()) << settings.problem;
  }
  {
    CacheEnvironment environment({{"CPU_DEVICE_CACHE_DIR", "/c"}, {"CPU_DEVICE_CACHE_SIZE", "8M"}});
    EXPECT_EQ(exec::compiled::cache_settings_from_environment().max_bytes, uint64_t(8) << 20);
  }
  CacheEnvironment environment({{"CPU_DEVICE_CACHE_DIR", "/c"}, {"CPU_DEVICE_CACHE_SIZE", "lots"}});
  const CacheSettings settings = exec::compiled::cache_settings_from_environment();
  EXPECT_EQ(settings.max_bytes, exec::compiled::kDefaultCacheBytes);
  EXPECT_NE(settings.problem.find("CPU_DEVICE_CACHE_SIZE='lots'"), std::string::npos);
}

} // namespace
