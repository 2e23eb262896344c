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
#include <memory>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace {

char* dup_path(const char* dir, const char* name) {
    size_t n = strlen(dir) + 1 + strlen(name) + 1;
    char* p = (char*)malloc(n);
    if (p) snprintf(p, n, "%s/%s", dir, name);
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

bool on_open_path(const ScanDir* dir, const struct stat& st) {
    for (; dir; dir = dir->parent)
        if (dir->dev == (u64)st.st_dev && dir->ino == (u64)st.st_ino) return true;
    return false;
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

__attribute__((format(printf, 3, 4))) bool say(char* msg, size_t size, const char* fmt, ...) {
    if (msg && size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, size, fmt, ap);
        va_end(ap);
    }
    return false;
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

ScanDir* scan(const char* path, const char* name, ScanDir* parent, int depth, const char* root) {
    if (depth > SCAN_MAX_DEPTH || !path) return nullptr;
    std::string root_real;
    if (!root) {
        char buf[PATH_MAX];
        if (!realpath(path, buf)) return nullptr;
        root_real = buf;
        root = root_real.c_str();
    }
    struct stat self;
    if (stat(path, &self) != 0) return nullptr;
    DIR* d = opendir(path);
    if (!d) return nullptr;
    auto* dir = (ScanDir*)calloc(1, sizeof(ScanDir));
    if (!dir) {
        closedir(d);
        return nullptr;
    }
    dir->name = strdup(name ? name : "");
    dir->host_path = strdup(path);
    dir->parent = parent;
    dir->dev = (u64)self.st_dev;
    dir->ino = (u64)self.st_ino;
    bool ok = dir->name && dir->host_path;
    while (ok) {
        struct dirent* e = readdir(d);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        char* p = dup_path(path, e->d_name);
        if (!p) {
            ok = false;
            break;
        }
        struct stat st;
        bool take = lstat(p, &st) == 0;
        if (take && S_ISLNK(st.st_mode)) {
            // A link may point anywhere on the host; only what stays inside the tree is part of it.
            char real[PATH_MAX];
            take = realpath(p, real) && inside(real, root) && stat(p, &st) == 0;
        }
        if (take && S_ISDIR(st.st_mode) && !on_open_path(dir, st)) {
            ScanDir* sub = scan(p, e->d_name, dir, depth + 1, root);
            if (sub && !push(&dir->subdirs, &dir->subdir_count, &dir->subdir_cap, sub, 8u)) {
                free_tree(sub);
                ok = false;
            }
        } else if (take && S_ISREG(st.st_mode)) {
            auto* f = (ScanFile*)calloc(1, sizeof(ScanFile));
            if (f) {
                f->name = strdup(e->d_name);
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
    }
    closedir(d);
    if (!ok) {
        free_tree(dir);
        return nullptr;
    }
    if (dir->subdir_count) qsort(dir->subdirs, dir->subdir_count, sizeof(ScanDir*), by_name_dir);
    if (dir->file_count) qsort(dir->files, dir->file_count, sizeof(ScanFile*), by_name_file);
    return dir;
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
    if (!source || !target) return say(msg, size, "no folder given");
    std::string src = resolve(source), dst = resolve(target);
    if (src == dst) return say(msg, size, "%s is the folder being copied", target);
    // The copy deletes each target file before writing it, and callers clear the target first:
    // either folder inside the other would destroy the user's own files.
    if (contains(src, dst)) return say(msg, size, "the copy's target %s lies inside its source %s", target, source);
    if (contains(dst, src)) return say(msg, size, "the source %s lies inside the copy's target %s", source, target);
    ScanDir* root = scan(source, "", nullptr, 0);
    if (!root) return say(msg, size, "can't read %s", source);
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
                ok = say(msg, size, "not enough free space in %s: the copy needs %llu MB, %llu MB are free", target,
                          (unsigned long long)((need - reclaim + (1u << 20) - 1) >> 20),
                          (unsigned long long)(avail >> 20));
        }
    }
    free_lists(&l);
    free_tree(root);
    return ok;
}

int copy_file(const char* source, const char* target, u64 size, u64* done, u64 total, RomfsProgress progress) {
    // Deleting the target must never delete the source itself (the same entry reached by another
    // path, or the file a source link points at).
    std::string t = entry_of(target);
    if (t == entry_of(source) || t == resolve(source)) return 0;
    if (unlink(target) != 0 && errno != ENOENT) return 0;
    if (linkat(AT_FDCWD, source, AT_FDCWD, target, AT_SYMLINK_FOLLOW) == 0) {
        *done += size;
        if (progress) progress(*done, total);
        return 1;
    }
    FILE* in = fopen(source, "rb");
    if (!in) return 0;
    FILE* out = fopen(target, "wb");
    if (!out) {
        fclose(in);
        return 0;
    }
    constexpr size_t kPiece = 1u << 20;
    static std::unique_ptr<u8[]> buf;
    if (!buf) buf.reset(new (std::nothrow) u8[kPiece]);
    bool ok = buf != nullptr;
    while (ok) {
        size_t n = fread(buf.get(), 1, kPiece, in);
        if (n == 0) break;
        if (fwrite(buf.get(), 1, n, out) != n) {
            ok = false;
            break;
        }
        *done += n;
        if (progress) progress(*done, total);
    }
    ok = ok && feof(in) && !ferror(in);
    fclose(in);
    if (fclose(out) != 0) ok = false;
    return ok ? 1 : 0;
}

int copy_dir(ScanDir* dir, const char* target, u64* done, u64 total, RomfsProgress progress) {
    if (mkdir(target, 0755) != 0 && errno != EEXIST) return 0;
    for (u32 i = 0; i < dir->file_count; i++) {
        std::unique_ptr<char, void (*)(void*)> t(dup_path(target, dir->files[i]->name), free);
        if (!t || !copy_file(dir->files[i]->host_path, t.get(), dir->files[i]->size, done, total, progress))
            return 0;
    }
    for (u32 i = 0; i < dir->subdir_count; i++) {
        std::unique_ptr<char, void (*)(void*)> t(dup_path(target, dir->subdirs[i]->name), free);
        if (!t || !copy_dir(dir->subdirs[i], t.get(), done, total, progress)) return 0;
    }
    return 1;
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
