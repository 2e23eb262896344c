#include "gamebuild/game_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plat/log.h"
#include "plat/plat.h"

namespace {

char* dup_path(const char* dir, const char* name) {
    size_t a = strlen(dir), b = strlen(name);
    char* p = (char*)malloc(a + 1 + b + 1);
    if (!p) return nullptr;
    memcpy(p, dir, a);
    p[a] = '/';
    memcpy(p + a + 1, name, b + 1);
    return p;
}

template <class T>
bool push(T*** arr, u32* count, u32* cap, T* item, u32 first_cap) {
    if (*count == *cap) {
        u32 ncap = *cap ? *cap * 2 : first_cap;
        T** n = (T**)realloc(*arr, sizeof(T*) * ncap);
        if (!n) return false;
        *arr = n;
        *cap = ncap;
    }
    (*arr)[(*count)++] = item;
    return true;
}

void free_file(ScanFile* f) {
    free(f->name);
    free(f->host_path);
    free(f);
}

bool inside(const std::string& real, const char* root) {
    size_t n = strlen(root);
    if (n == 1 && root[0] == '/') return true;
    return real.compare(0, n, root) == 0 && (real.size() == n || real[n] == '/');
}

// The real path of a path whose last parts may not exist yet: the longest existing prefix is
// resolved and the rest appended.
std::string resolve(const char* path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string rest;
    for (;;) {
        char buf[PATH_MAX];
        if (realpath(p.c_str(), buf)) {
            std::string r = buf;
            if (!rest.empty()) r += (r == "/" ? "" : "/") + rest;
            return r;
        }
        size_t slash = p.find_last_of('/');
        std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
        rest = rest.empty() ? leaf : leaf + "/" + rest;
        if (slash == std::string::npos) p = ".";
        else if (slash == 0) p = "/";
        else p = p.substr(0, slash);
    }
}

// The directory entry a path names, with its folder resolved (the entry itself may be a link).
std::string entry_of(const char* path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return resolve(".") + "/" + p;
    std::string dir = resolve(slash == 0 ? "/" : p.substr(0, slash).c_str());
    return (dir == "/" ? "" : dir) + "/" + p.substr(slash + 1);
}

bool contains(const std::string& outer, const std::string& inner) {
    if (outer == "/") return true;
    return inner.compare(0, outer.size(), outer) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

bool packed_name(const char* name) {
    size_t n = strlen(name);
    if (n < 5) return false;
    static const char* const kExt[] = {".xci", ".nsp", ".nca", ".nsz", ".xcz"};
    for (const char* e : kExt)
        if (strcasecmp(name + n - 4, e) == 0) return true;
    return false;
}

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

u64 sum_sizes(const ScanLists& l) {
    u64 total = 0;
    for (u32 i = 0; i < l.file_count; i++) total += l.files[i]->size;
    return total;
}

}  // namespace

int by_string(const void* a, const void* b) { return strcmp(*(const char* const*)a, *(const char* const*)b); }
int by_name_dir(const void* a, const void* b) {
    return strcmp((*(ScanDir* const*)a)->name, (*(ScanDir* const*)b)->name);
}
int by_name_file(const void* a, const void* b) {
    return strcmp((*(ScanFile* const*)a)->name, (*(ScanFile* const*)b)->name);
}

// ---- Tree scan ----------------------------------------------------------------------------------

namespace {

// One scan: the real path of the tree's top, and every folder already taken, so that a folder
// reached again through links (a loop, or many links to one folder) is scanned only once.
struct ScanCtx {
    std::string root;
    std::set<std::pair<u64, u64>> seen;
};

ScanDir* scan_dir(ScanCtx& ctx, const char* path, const char* name, ScanDir* parent, int depth);

// Adds one entry of dir (its name in the folder open as dfd); false only when memory ran out.
bool scan_entry(ScanCtx& ctx, ScanDir* dir, int dfd, const char* name, int depth) {
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    char* p = dup_path(dir->host_path, name);
    if (!p) return false;
    bool take = true;
    if (S_ISLNK(st.st_mode)) {
        // A link may point anywhere on the host; only what stays inside the tree is part of it.
        char real[PATH_MAX];
        take = realpath(p, real) && inside(real, ctx.root.c_str()) && stat(p, &st) == 0;
    }
    bool ok = true;
    // A folder beyond the depth bound is left out, but not marked taken: a shorter path may reach it.
    if (take && S_ISDIR(st.st_mode) && depth + 1 <= SCAN_MAX_DEPTH &&
        ctx.seen.insert({(u64)st.st_dev, (u64)st.st_ino}).second) {
        ScanDir* sub = scan_dir(ctx, p, name, dir, depth + 1);
        if (sub && !push(&dir->subdirs, &dir->subdir_count, &dir->subdir_cap, sub, 8u)) {
            free_tree(sub);
            ok = false;
        }
    } else if (take && S_ISREG(st.st_mode)) {
        auto* f = (ScanFile*)calloc(1, sizeof(ScanFile));
        if (f) {
            f->name = strdup(name);
            f->host_path = p;
            p = nullptr;
            f->size = (u64)st.st_size;
            f->parent = dir;
        }
        if (!f || !f->name || !push(&dir->files, &dir->file_count, &dir->file_cap, f, 16u)) {
            if (f) free_file(f);
            ok = false;
        }
    }
    free(p);
    return ok;
}

ScanDir* scan_dir(ScanCtx& ctx, const char* path, const char* name, ScanDir* parent, int depth) {
    if (depth > SCAN_MAX_DEPTH) return nullptr;
    int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return nullptr;
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return nullptr;
    }
    // Entries are taken in name order, so which of two links to one folder is kept does not depend
    // on the order the host lists them in.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    std::sort(names.begin(), names.end());
    auto* dir = (ScanDir*)calloc(1, sizeof(ScanDir));
    struct stat self;
    bool ok = dir && fstat(dfd, &self) == 0;
    if (dir) {
        dir->name = strdup(name ? name : "");
        dir->host_path = strdup(path);
        dir->parent = parent;
        dir->dev = ok ? (u64)self.st_dev : 0;
        dir->ino = ok ? (u64)self.st_ino : 0;
        ok = ok && dir->name && dir->host_path;
    }
    for (size_t i = 0; ok && i < names.size(); i++) ok = scan_entry(ctx, dir, dfd, names[i].c_str(), depth);
    closedir(d);
    if (!ok) {
        free_tree(dir);
        return nullptr;
    }
    return dir;
}

}  // namespace

ScanDir* scan(const char* path, const char* name, ScanDir* parent, int depth, const char* root) {
    if (!path) return nullptr;
    ScanCtx ctx;
    char buf[PATH_MAX];
    if (!realpath(root ? root : path, buf)) return nullptr;
    ctx.root = buf;
    struct stat self;
    if (stat(path, &self) != 0) return nullptr;
    ctx.seen.insert({(u64)self.st_dev, (u64)self.st_ino});
    for (const ScanDir* up = parent; up; up = up->parent) ctx.seen.insert({up->dev, up->ino});
    return scan_dir(ctx, path, name, parent, depth);
}

bool flatten(ScanDir* dir, ScanLists* l) {
    for (u32 i = 0; i < dir->file_count; i++)
        if (!push(&l->files, &l->file_count, &l->file_cap, dir->files[i], 256u)) return false;
    for (u32 i = 0; i < dir->subdir_count; i++)
        if (!push(&l->dirs, &l->dir_count, &l->dir_cap, dir->subdirs[i], 64u)) return false;
    for (u32 i = 0; i < dir->subdir_count; i++)
        if (!flatten(dir->subdirs[i], l)) return false;
    return true;
}

void free_lists(ScanLists* l) {
    free(l->dirs);
    free(l->files);
    *l = ScanLists{};
}

void free_tree(ScanDir* dir) {
    if (!dir) return;
    for (u32 i = 0; i < dir->subdir_count; i++) free_tree(dir->subdirs[i]);
    for (u32 i = 0; i < dir->file_count; i++) free_file(dir->files[i]);
    free(dir->subdirs);
    free(dir->files);
    free(dir->name);
    free(dir->host_path);
    free(dir);
}

// ---- Game-folder search -------------------------------------------------------------------------

void find_game(const char* path, int depth, char* exefs, size_t exefs_size, char* romfs, size_t romfs_size,
               int* packed) {
    if (depth > 4 || (exefs[0] && romfs[0])) return;
    char buf[2200];
    if (!exefs[0]) {
        snprintf(buf, sizeof buf, "%s/main", path);
        bool main = exists(buf);
        snprintf(buf, sizeof buf, "%s/main.npdm", path);
        if (main && exists(buf)) snprintf(exefs, exefs_size, "%s", path);
    }
    if (!romfs[0]) {
        snprintf(buf, sizeof buf, "%s/region_common", path);
        struct stat st;
        if (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) snprintf(romfs, romfs_size, "%s", path);
    }
    DIR* d = opendir(path);
    if (!d) return;
    std::vector<std::string> subs;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (packed && packed_name(e->d_name)) *packed = 1;
        if (strcmp(e->d_name, "region_common") == 0) continue;
        snprintf(buf, sizeof buf, "%s/%s", path, e->d_name);
        struct stat st;
        if (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) subs.emplace_back(buf);
    }
    closedir(d);
    std::vector<const char*> order;
    for (auto& s : subs) order.push_back(s.c_str());
    if (!order.empty()) qsort(order.data(), order.size(), sizeof(const char*), by_string);
    for (const char* s : order) find_game(s, depth + 1, exefs, exefs_size, romfs, romfs_size, packed);
}

void romfs_find_game(const char* folder, char* exefs, size_t exefs_size, char* romfs, size_t romfs_size,
                     int* packed) {
    if (exefs_size) exefs[0] = 0;
    if (romfs_size) romfs[0] = 0;
    if (!folder || !exefs_size || !romfs_size) return;
    find_game(folder, 0, exefs, exefs_size, romfs, romfs_size, packed);
}

u64 romfs_dir_bytes(const char* folder) {
    ScanDir* root = scan(folder, "", nullptr, 0);
    if (!root) return 0;
    ScanLists l{};
    flatten(root, &l);
    u64 total = sum_sizes(l);
    free_lists(&l);
    free_tree(root);
    return total;
}

// ---- Copies -------------------------------------------------------------------------------------

bool romfs_copy_check(const char* source, const char* target, char* msg, size_t size) {
    if (!source || !target) return rt_msg(msg, size, "no folder given");
    std::string src = resolve(source), dst = resolve(target);
    if (src == dst) return rt_msg(msg, size, "%s is the folder being copied", target);
    // The copy deletes each target file before writing it, and callers clear the target first:
    // either folder inside the other would destroy the user's own files.
    if (contains(src, dst)) return rt_msg(msg, size, "the copy's target %s lies inside its source %s", target, source);
    if (contains(dst, src)) return rt_msg(msg, size, "the source %s lies inside the copy's target %s", source, target);
    ScanDir* root = scan(source, "", nullptr, 0);
    if (!root) return rt_msg(msg, size, "can't read %s", source);
    ScanLists l{};
    flatten(root, &l);
    u64 need = sum_sizes(l);
    // Where the target's volume is the source's, the copy is made of hard links and needs no space.
    std::string probe = dst;
    struct stat tst, sst;
    while (stat(probe.c_str(), &tst) != 0 && probe != "/") {
        size_t slash = probe.find_last_of('/');
        probe = slash == 0 ? "/" : probe.substr(0, slash);
    }
    bool ok = true;
    if (stat(source, &sst) == 0 && sst.st_dev != tst.st_dev) {
        u64 reclaim = 0;
        size_t prefix = strlen(source);
        for (u32 i = 0; i < l.file_count; i++) {
            std::string t = std::string(target) + (l.files[i]->host_path + prefix);
            struct stat st;
            if (lstat(t.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) reclaim += (u64)st.st_size;
        }
        struct statvfs vfs;
        if (statvfs(probe.c_str(), &vfs) == 0) {
            u64 avail = (u64)vfs.f_bavail * (u64)vfs.f_frsize;
            if (avail + reclaim < need)
                ok = rt_msg(msg, size, "not enough free space in %s: the copy needs %llu MB, %llu MB are free", target,
                          (unsigned long long)((need - reclaim + (1u << 20) - 1) >> 20),
                          (unsigned long long)(avail >> 20));
        }
    }
    free_lists(&l);
    free_tree(root);
    return ok;
}

namespace {

// One file into the folder open as dfd under name. The target entry is replaced, never followed:
// a link there is removed like any other file, so nothing outside the target is written.
int copy_file_at(const char* source, int dfd, const char* name, u64 size, u64* done, u64 total,
                 RomfsProgress progress) {
    if (unlinkat(dfd, name, 0) != 0 && errno != ENOENT) return 0;
    if (linkat(AT_FDCWD, source, dfd, name, AT_SYMLINK_FOLLOW) == 0) {
        *done += size;
        if (progress) progress(*done, total);
        return 1;
    }
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    int out = openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return 0;
    }
    constexpr size_t kPiece = 1u << 20;
    static std::unique_ptr<u8[]> buf;
    if (!buf) buf.reset(new (std::nothrow) u8[kPiece]);
    bool ok = buf != nullptr;
    while (ok) {
        ssize_t n = read(in, buf.get(), kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = plat_write_all(out, buf.get(), (size_t)n);
        if (!ok) break;
        *done += (u64)n;
        if (progress) progress(*done, total);
    }
    close(in);
    if (close(out) != 0) ok = false;
    return ok ? 1 : 0;
}

// The subfolder name of the folder open as parent, made when missing; a link or anything else
// that is no folder in its place is removed first. -1 when it cannot be made.
int target_dir_at(int parent, const char* name) {
    if (mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return -1;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
    if (unlinkat(parent, name, 0) != 0 || mkdirat(parent, name, 0755) != 0) return -1;
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int copy_dir_at(ScanDir* dir, int dfd, u64* done, u64 total, RomfsProgress progress) {
    for (u32 i = 0; i < dir->file_count; i++)
        if (!copy_file_at(dir->files[i]->host_path, dfd, dir->files[i]->name, dir->files[i]->size, done, total,
                          progress))
            return 0;
    for (u32 i = 0; i < dir->subdir_count; i++) {
        int sub = target_dir_at(dfd, dir->subdirs[i]->name);
        if (sub < 0) return 0;
        int ok = copy_dir_at(dir->subdirs[i], sub, done, total, progress);
        close(sub);
        if (!ok) return 0;
    }
    return 1;
}

// The folder of a target path, opened; *leaf points at the target's last part.
int open_parent(const char* target, std::string* leaf) {
    std::string p = target;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    *leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int copy_file(const char* source, const char* target, u64 size, u64* done, u64 total, RomfsProgress progress) {
    // Deleting the target must never delete the source itself (the same entry reached by another
    // path, or the file a source link points at).
    std::string t = entry_of(target);
    if (t == entry_of(source) || t == resolve(source)) return 0;
    std::string leaf;
    int dfd = open_parent(target, &leaf);
    if (dfd < 0) return 0;
    int ok = copy_file_at(source, dfd, leaf.c_str(), size, done, total, progress);
    close(dfd);
    return ok;
}

int copy_dir(ScanDir* dir, const char* target, u64* done, u64 total, RomfsProgress progress) {
    // The target folder itself is the caller's choice; below it nothing is followed.
    if (mkdir(target, 0755) != 0 && errno != EEXIST) return 0;
    int dfd = open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    int ok = copy_dir_at(dir, dfd, done, total, progress);
    close(dfd);
    return ok;
}

int romfs_copy_tree(const char* source, const char* target, RomfsProgress progress) {
    char why[1024];
    if (!romfs_copy_check(source, target, why, sizeof why)) {
        rt_log("[gamebuild] copy of %s refused: %s\n", source ? source : "", why);
        return 0;
    }
    ScanDir* root = scan(source, "", nullptr, 0);
    if (!root) return 0;
    ScanLists l{};
    flatten(root, &l);
    u64 total = sum_sizes(l), done = 0;
    free_lists(&l);
    int ok = copy_dir(root, target, &done, total, progress);
    free_tree(root);
    return ok;
}

int romfs_copy_file(const char* source, const char* target) {
    struct stat st;
    if (!source || !target || stat(source, &st) != 0) return 0;
    u64 done = 0;
    return copy_file(source, target, (u64)st.st_size, &done, (u64)st.st_size, nullptr);
}
