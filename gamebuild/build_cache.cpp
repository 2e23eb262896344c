// The build cache as a whole: its folder, the exclusive lock, the records and their safe reading
// and writing, opening (owner check, replay of an interrupted install, build identity) and the
// quick queries the launcher asks without opening the cache.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <openssl/evp.h>

#include "gamebuild/build_cache_internal.h"
#include "plat/plat.h"

namespace build_cache {

namespace {
CacheStepHook g_step_hook = nullptr;
}

void set_step_hook(CacheStepHook hook) { g_step_hook = hook; }
void step(const char* name) {
    if (g_step_hook) g_step_hook(name);
}

void fail(const char* message) { throw CacheError(message); }

// ---- Digest -------------------------------------------------------------------------------------

CacheSha256::CacheSha256() {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(c);
        throw std::bad_alloc();
    }
    ctx_ = c;
}

CacheSha256::~CacheSha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void CacheSha256::update(const void* data, size_t size) {
    if (size && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) != 1)
        throw std::bad_alloc();
}

std::string CacheSha256::finish() {
    unsigned char md[32];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n) != 1 || n != 32)
        throw std::bad_alloc();
    static const char hex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 32; i++) {
        out[2 * i] = hex[md[i] >> 4];
        out[2 * i + 1] = hex[md[i] & 15];
    }
    return out;
}

// ---- Paths and safety ---------------------------------------------------------------------------

fs::path game_path(const char* utf8) {
    return fs::weakly_canonical(fs::absolute(fs::u8path(utf8 ? utf8 : "")));
}

namespace {
bool is_link(const fs::path& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
}  // namespace

void plain(const fs::path& path) {
    fs::path abs = fs::absolute(path);
    fs::path prefix;
    bool inside = false;
    for (const fs::path& c : abs) {
        prefix /= c;
        if (c == ".gamebuild") inside = true;
        if (inside && is_link(prefix)) fail("The build cache cannot contain symlinks or junctions.");
    }
    if (!inside && is_link(path)) fail("Build files cannot be symlinks or junctions.");
}

void plain_tree(const fs::path& dir) {
    plain(dir);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir))) return;
    auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        if (it.depth() >= 32 || it->is_symlink()) fail("Unsafe build cache entry.");
    }
}

void sync_file(const fs::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// ---- Records ------------------------------------------------------------------------------------

std::string read(const fs::path& path, uintmax_t limit) {
    plain(path);
    if (fs::file_size(path) > limit) fail("Invalid build cache record.");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) fail("Cannot read the build cache.");
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            fail("Cannot read the build cache.");
        }
        if (n == 0) break;
        out.append(buf, (size_t)n);
        // The file may have grown since its size was taken.
        if (out.size() > limit) {
            close(fd);
            fail("Invalid build cache record.");
        }
    }
    close(fd);
    return out;
}

void write(const fs::path& path, const std::string& text) {
    plain(path);
    fs::path tmp = path;
    tmp += ".writing";
    plain(tmp);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail("Cannot write a build cache record.");
    // The record must be on disk before it replaces the old one. Not plat_replace_file: a crash
    // test stops the build between the write and the rename.
    bool ok = plat_write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok) fail("Cannot write a build cache record.");
    std::string name = "written " + path.filename().string();
    step(name.c_str());
    replace(tmp, path);
}

void replace(const fs::path& from, const fs::path& to) {
    plain(from);
    plain(to);
    sync_file(from);
    if (rename(from.c_str(), to.c_str()) != 0) fail("Cannot replace a build file.");
    plat_sync_folder(to.parent_path().c_str());
    if (from.parent_path() != to.parent_path()) plat_sync_folder(from.parent_path().c_str());
}

bool valid_object_name(std::string_view name) {
    if (name.empty() || name.size() > 63) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool library_name(std::string_view name) {
    return name == "zorvgame.dll" || name == "zorvgame.so" || name == "zorvgame.dylib" ||
           name == "yqsgame-ios.dylib";
}

// ---- Lock and recovery --------------------------------------------------------------------------

Owned acquire(const char* game_dir) {
    Owned c(new BuildCache);
    c->dir = game_path(game_dir) / ".gamebuild";
    plain(c->dir);
    fs::create_directories(c->dir);
    fs::path lock = c->dir / ".lock";
    plain(lock);
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) fail(k_lock_msg);
    // The lock belongs to this open file: a second open, in this process or another, is refused at
    // once, and the system drops it when the process ends, so a crash leaves no stale lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        fail(k_lock_msg);
    }
    c->lock_fd = fd;
    plain_tree(c->dir);
    return c;
}

void recover(BuildCache* cache) {
    fs::path journal = cache->dir / "install-journal";
    plain(journal);
    if (!fs::exists(fs::symlink_status(journal))) return;
    std::istringstream in(read(journal, 256));
    std::string magic, name, f1, f2;
    in >> magic >> name >> f1 >> f2;
    auto flag = [](const std::string& t) -> int {
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
            return -1;
        int v = std::stoi(t);
        return v == 0 || v == 1 ? v : -1;
    };
    int flags[2] = {flag(f1), flag(f2)};
    if (magic != "YQSINSTALL1" || !library_name(name) || flags[0] < 0 || flags[1] < 0)
        fail("Invalid interrupted library installation.");
    fs::path game = cache->dir.parent_path();
    const fs::path targets[2] = {game / name, game / (name + ".id")};
    const char* saved[2] = {"previous-library", "previous-id"};
    for (int i = 0; i < 2; i++) {
        plain(targets[i]);
        if (flags[i] == 1) {
            fs::path restore = cache->dir / (std::string(saved[i]) + ".restore");
            plain(restore);
            fs::copy_file(cache->dir / saved[i], restore, fs::copy_options::overwrite_existing);
            replace(restore, targets[i]);
        } else if (fs::exists(fs::symlink_status(targets[i]))) {
            fs::remove(targets[i]);
            plat_sync_folder(game.c_str());
        }
    }
    fs::remove(journal);
    plat_sync_folder(cache->dir.c_str());
}

}  // namespace build_cache

using namespace build_cache;

// ---- Public operations ----------------------------------------------------------------------------

BuildCache* build_cache_open(const char* game_dir, const char* key, const char* const* inputs,
                             int count, char* err, size_t size) {
    Owned cache;
    bool ok = boundary(err, size, [&] {
        cache = acquire(game_dir);
        const fs::path& dir = cache->dir;
        fs::path owner = dir / "owner";
        if (!fs::exists(fs::symlink_status(owner))) {
            recover(cache.get());
            remove_except(dir, [](const std::string& n) { return n == ".lock"; });
            write(owner, k_magic);
        } else if (read(owner, 64) != k_magic) {
            fail("Unknown build cache; clear it from System and retry.");
        }
        recover(cache.get());

        CacheSha256 h;
        const char* k = key ? key : "";
        h.update(k, strlen(k) + 1);  // the terminating zero counts, so an empty key is one byte
        for (int i = 0; i < count; i++) {
            std::string d = digest(fs::canonical(fs::u8path(inputs[i])));
            h.update(d.data(), d.size());
        }
        std::string identity = std::string(k_magic) + h.finish() + "\n";
        fs::path id = dir / "identity";
        if (!fs::exists(fs::symlink_status(id)) || read(id, 128) != identity) {
            remove_except(dir, [](const std::string& n) { return n == ".lock" || n == "owner"; });
            write(id, identity);
        }
        write(dir / "in-progress", k_magic);
    });
    return ok ? cache.release() : nullptr;
}

void build_cache_close(BuildCache* cache) {
    if (!cache) return;
    if (cache->lock_fd >= 0) close(cache->lock_fd);
    delete cache;
}

void build_cache_failed(BuildCache* cache) {
    if (!cache) return;
    std::error_code ec;
    fs::remove(cache->dir / "in-progress", ec);
}

bool build_cache_resumable(const char* game_dir) {
    try {
        fs::path dir = game_path(game_dir) / ".gamebuild";
        return read(dir / "owner", 64) == k_magic && read(dir / "in-progress", 64) == k_magic;
    } catch (...) {
        return false;
    }
}

bool build_cache_present(const char* game_dir) {
    try {
        fs::path game = game_path(game_dir);
        if (fs::exists(fs::symlink_status(game / ".zigcache"))) return true;
        fs::path dir = game / ".gamebuild";
        if (!fs::exists(fs::symlink_status(dir))) return false;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string n = e.path().filename().string();
            if (n != ".lock" && n != "owner") return true;
        }
    } catch (...) {
    }
    return false;
}
