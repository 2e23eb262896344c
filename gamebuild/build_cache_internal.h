// Private parts shared by the build cache's source files: the record, the primitives every cache
// operation is made of (each throws CacheError or a filesystem error with the message the public
// operation reports), and the digest.
#pragma once
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gamebuild/build_cache.h"
#include "plat/types.h"

namespace fs = std::filesystem;

struct BuildCache {
    fs::path dir;      // <game folder>/.gamebuild, absolute and weakly canonical
    int lock_fd = -1;  // the open ".lock" holding the exclusive lock, -1 when none
};

namespace build_cache {

struct CacheError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const char* message);

inline constexpr const char* k_magic = "YQSBUILD3\n";
inline constexpr const char* k_lock_msg = "This game folder is already being compiled by another process.";

struct Closer {
    void operator()(BuildCache* c) const { build_cache_close(c); }
};
using Owned = std::unique_ptr<BuildCache, Closer>;

// SHA-256 over OpenSSL's implementation; finish() gives the 64 lower-case hexadecimal digits.
class CacheSha256 {
public:
    CacheSha256();
    ~CacheSha256();
    CacheSha256(const CacheSha256&) = delete;
    CacheSha256& operator=(const CacheSha256&) = delete;
    void update(const void* data, size_t size);
    std::string finish();

private:
    void* ctx_;
};

fs::path game_path(const char* utf8);         // absolute, weakly canonical
Owned acquire(const char* game_dir);          // folder created, lock taken, tree checked
std::string read(const fs::path& path, uintmax_t limit);
void write(const fs::path& path, const std::string& text);
void replace(const fs::path& from, const fs::path& to);
void plain(const fs::path& path);
void plain_tree(const fs::path& dir);
void recover(BuildCache* cache);
std::string digest(const fs::path& path);     // content digest; throws on a missing or bad file
// Deletes every entry of the cache folder whose name keep() rejects, folders as whole trees.
template <class Keep>
void remove_except(const fs::path& dir, Keep keep) {
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) {
        std::string name = it->path().filename().string();
        if (!keep(name)) fs::remove_all(it->path());
    }
}
bool valid_object_name(std::string_view name);
bool library_name(std::string_view name);
void clear_old_zig_cache(BuildCache* cache);
void sync_file(const fs::path& path);

// Runs fn, turning anything it throws into false and the message in err.
template <class Fn>
bool boundary(char* err, size_t size, Fn fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        if (err && size) snprintf(err, size, "%s", e.what());
    } catch (...) {
        if (err && size) snprintf(err, size, "%s", "Unexpected build cache failure.");
    }
    return false;
}

// Test seam: called with a short name at each point where publishing changes what is on disk, so
// a test can end the process at each one in turn. Null by default.
using CacheStepHook = void (*)(const char* step);
void set_step_hook(CacheStepHook hook);
void step(const char* name);

}  // namespace build_cache
