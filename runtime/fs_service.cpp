#include "runtime/fs_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/hle.h"
#include "runtime/log.h"

char g_save_dir[1024] = "save";
SaveMount* g_live_mounts[FS_MAX_LIVE];
std::mutex g_mount_lock;

// SEAM: a stand-in until the in-game menu is linked; it only logs.
__attribute__((weak)) void menu_save_failed(const char* folder) {
    rt_log("[menu] save-failure notice: %s\n", folder && *folder ? folder : "?");
}

namespace {

std::atomic<bool> g_save_failed_told{false};

__attribute__((format(printf, 3, 4))) bool fmt(char* buf, size_t size, const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, size, f, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

const char* err_text(int err) { return err ? strerror(err) : "earlier error"; }

void tell_menu(SaveMount* m) {
    if (!g_save_failed_told.exchange(true)) menu_save_failed(m ? m->path : nullptr);
}

void save_failed(SaveMount* m, const char* action, const char* path, int err) {
    rt_log("[save] SAVE FAILED: %s %s (%s) - not saved, the last committed save is kept\n", action, path,
           err_text(err));
    tell_menu(m);
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

bool inside(const char* real, const char* root) {
    size_t n = strlen(root);
    if (n == 1 && root[0] == '/') return true;
    return strncmp(real, root, n) == 0 && (real[n] == 0 || real[n] == '/');
}

// The host path of a game path on a mount, "%s%s%s" of the mount folder, "/" unless the path
// starts with one, and the path. Game paths are outside input: a ".." part, or a link on the way
// that leads out of the mount folder, names nothing (ENOENT), so nothing outside is ever touched.
bool host_path(const SaveMount* m, const char* guest, char out[2048]) {
    if (!guest) guest = "";
    if (!fmt(out, 2048, "%s%s%s", m->path, guest[0] == '/' ? "" : "/", guest)) return false;
    char root[PATH_MAX];
    if (!realpath(m->path, root)) return false;
    std::string cur = root;
    bool missing = false;
    const char* p = guest;
    while (*p) {
        while (*p == '/') p++;
        const char* e = p;
        while (*e && *e != '/') e++;
        std::string part(p, (size_t)(e - p));
        p = e;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            errno = ENOENT;
            return false;
        }
        cur += "/" + part;
        if (missing) continue;
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0) {
            missing = true;  // nothing below a missing entry can be a link
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            if (!realpath(cur.c_str(), real) || !inside(real, root)) {
                errno = ENOENT;
                return false;
            }
            cur = real;
        }
    }
    return true;
}

// Copies the whole of src into dst in 64 KiB pieces; false with errno set.
bool copy_fd(int src, int dst) {
    static thread_local u8 buf[65536];
    off_t off = 0;
    for (;;) {
        ssize_t n = pread(src, buf, sizeof buf, off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = pwrite(dst, buf + done, (size_t)(n - done), off + done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            if (w == 0) {
                errno = EIO;
                return false;
            }
            done += w;
        }
        off += n;
    }
}

// A throw-away copy of a committed file for a game that must not write the real one; it vanishes
// when closed. -1 with errno set on failure.
int scratch_copy(const char* path) {
    int src = open(path, O_RDONLY | O_CLOEXEC);
    if (src < 0) return -1;
    const char* tmp = getenv("TMPDIR");
    if (!tmp || !*tmp) tmp = "/tmp";
    int fd = open(tmp, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = std::string(tmp) + "/yqsXXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd >= 0 && !copy_fd(src, fd)) {
        int err = errno;
        close(fd);
        fd = -1;
        errno = err;
    }
    int err = errno;
    close(src);
    errno = err;
    return fd;
}

bool fsync_path(const char* path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    if (fsync(fd) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return false;
    }
    return close(fd) == 0;
}

// rename, then the folder's own fsync, so that the new name survives a power loss too.
bool replace(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        rt_log("[save] replace %s failed (%s)\n", to.c_str(), strerror(errno));
        errno = EIO;
        return false;
    }
    size_t slash = to.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
}

bool ends_with(const char* s, const char* suffix) {
    size_t n = strlen(s), k = strlen(suffix);
    return n >= k && strcmp(s + n - k, suffix) == 0;
}

HostFile* new_file(int fd, const char* name) {
    auto* f = new HostFile{};
    f->fd = fd;
    snprintf(f->name, sizeof f->name, "%s", name);
    f->slot = -1;
    return f;
}

// Reports a failed write, flush or resize of a save handle: the game carries on, the slot's work
// is dropped at the next Commit and the user is told once.
void handle_failed(HostFile* f, const char* what, int err) {
    if (f->slot >= 0) {
        std::lock_guard<std::mutex> g(f->mount->lock);
        f->mount->failed[f->slot] = 1;
    }
    save_failed(f->mount, what, f->name, err);
}

u64 raw_u64(const FsRequest* rq, u32 off) {
    u64 v = 0;
    if (rq->raw && off + 8 <= rq->raw_size) memcpy(&v, rq->raw + off, 8);
    return v;
}

u32 raw_u32(const FsRequest* rq, u32 off) {
    u32 v = 0;
    if (rq->raw && off + 4 <= rq->raw_size) memcpy(&v, rq->raw + off, 4);
    return v;
}

void out_bytes(FsResponse* rs, u32 off, const void* p, u32 n) {
    memcpy(rs->raw + off, p, n);
    if (rs->raw_len < off + n) rs->raw_len = off + n;
}
void out_u64(FsResponse* rs, u32 off, u64 v) { out_bytes(rs, off, &v, 8); }
void out_u32(FsResponse* rs, u32 off, u32 v) { out_bytes(rs, off, &v, 4); }
void out_zero(FsResponse* rs, u32 n) {
    if (rs->raw_len < n) rs->raw_len = n;
}

// The first buffer of two lists with a non-zero size, else the first present one.
const FsBuffer* pick(const FsBuffer* first, i32 nfirst, const FsBuffer* second, i32 nsecond) {
    if (nfirst > 0 && first[0].size) return &first[0];
    if (nsecond > 0 && second[0].size) return &second[0];
    if (nfirst > 0) return &first[0];
    if (nsecond > 0) return &second[0];
    return nullptr;
}

// A zero-terminated path from a game buffer, never read past the buffer's end.
std::string buffer_path(const FsBuffer* b) {
    if (!b || !b->addr || !b->size) return {};
    const char* p = (const char*)(uintptr_t)b->addr;
    return std::string(p, strnlen(p, b->size));
}

std::string path_arg(const FsRequest* rq, int i) {
    if (rq->nx > i) return buffer_path(&rq->x[i]);
    if (rq->na > i) return buffer_path(&rq->a[i]);
    return {};
}

}  // namespace

u32 errno_to_result(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return FS_RESULT_NOT_FOUND;
        case EEXIST: return FS_RESULT_EXISTS;
        case ENOTEMPTY: return FS_RESULT_NOT_EMPTY;
        default: return FS_RESULT_OTHER;
    }
}

u32 errno_result() { return errno_to_result(errno); }

// ---- Commit and recovery ------------------------------------------------------------------------

bool commit_slot(const char* f) {
    std::string data = std::string(f) + ".pending";
    std::string side = std::string(f) + ".flagsx.pending";
    struct stat st;
    bool has_side = stat(side.c_str(), &st) == 0;
    if (!has_side && errno != ENOENT) return false;
    if (has_side && !fsync_path(side.c_str())) return false;
    if (stat(data.c_str(), &st) == 0) {
        if (!fsync_path(data.c_str())) return false;
        if (!replace(data, f)) return false;
        if (!has_side) return true;
    } else {
        // Without a data working copy only a sidecar left behind by a finished data move is work.
        if (!(has_side && errno == ENOENT)) return false;
    }
    return replace(side, std::string(f) + ".flagsx");
}

bool rm_rf(const char* path, bool keep_top) {
    struct stat st;
    if (lstat(path, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return keep_top ? true : unlink(path) == 0;
    DIR* d = opendir(path);
    if (!d) return false;
    bool ok = true;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p = std::string(path) + "/" + e->d_name;
        ok = rm_rf(p.c_str(), false) && ok;
    }
    closedir(d);
    if (!keep_top) ok = rmdir(path) == 0 && ok;
    return ok;
}

SaveMount* open_host_fs(const char* name) {
    if (const char* dir = getenv("YQVUZURA_SAVE_DIR"); dir && *dir) snprintf(g_save_dir, sizeof g_save_dir, "%s", dir);
    auto* m = new SaveMount{};
    if (!fmt(m->path, sizeof m->path, "%s/%s", g_save_dir, name)) {
        delete m;
        errno = ENAMETOOLONG;
        return nullptr;
    }
    for (char* p = m->path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        mkdir(m->path, 0755);
        *p = '/';
    }
    mkdir(m->path, 0755);
    m->staged = strcmp(name, "sdcard") != 0;

    std::unique_lock<std::mutex> g(g_mount_lock);
    bool live = false;
    for (SaveMount* o : g_live_mounts) live = live || (o && strcmp(o->path, m->path) == 0);
    if (m->staged && live) {
        rt_log("[save] %s is still mounted: its working copies are left alone\n", m->path);
    } else if (m->staged) {
        DIR* d = opendir(m->path);
        if (!d) {
            int err = errno;
            g.unlock();
            delete m;
            errno = err;
            return nullptr;
        }
        // Finish commits a crash interrupted: a sidecar working copy without a data working copy
        // means the data move was done, so only the sidecar move is left.
        errno = 0;
        while (struct dirent* e = readdir(d)) {
            size_t n = strlen(e->d_name);
            if (n < 16 || !ends_with(e->d_name, ".flagsx.pending")) continue;
            std::string base = std::string(m->path) + "/" + std::string(e->d_name, n - strlen(".flagsx.pending"));
            struct stat st;
            bool ok;
            if (stat((base + ".pending").c_str(), &st) == 0) ok = unlink((base + ".flagsx.pending").c_str()) == 0;
            else ok = errno == ENOENT && commit_slot(base.c_str());
            if (!ok) {
                if (errno == 0) break;
                int err = errno;
                closedir(d);
                g.unlock();
                delete m;
                errno = err;
                return nullptr;
            }
            errno = 0;
        }
        closedir(d);
        // Drop uncommitted work: what was never committed is not part of the save.
        if ((d = opendir(m->path))) {
            while (struct dirent* e = readdir(d)) {
                if (strlen(e->d_name) < 9 || !ends_with(e->d_name, ".pending")) continue;
                std::string p = std::string(m->path) + "/" + e->d_name;
                rt_log("[save] dropping uncommitted %s\n", p.c_str());
                unlink(p.c_str());
            }
            closedir(d);
        }
    }
    if (m->staged) {
        for (SaveMount*& slot : g_live_mounts) {
            if (slot) continue;
            slot = m;
            m->live = 1;
            break;
        }
    }
    g.unlock();
    rt_log("[fs] mounted host directory %s\n", m->path);
    return m;
}

void fs_unmount(SaveMount* m) {
    std::lock_guard<std::mutex> g(g_mount_lock);
    for (SaveMount*& slot : g_live_mounts)
        if (slot == m) slot = nullptr;
    m->live = 0;
}

// ---- IFileSystem --------------------------------------------------------------------------------

#define FS_HOST_PATH(var, m, guest)                 \
    char var[2048];                                  \
    if (!host_path(m, guest, var)) return errno_result()

u32 fs_create_file(SaveMount* m, const char* path, u64 size) {
    FS_HOST_PATH(p, m, path);
    int fd = open(p, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno_result();
    u32 r = 0;
    if (ftruncate(fd, (off_t)size) != 0) r = errno_result();
    close(fd);
    return r;
}

u32 fs_delete_file(SaveMount* m, const char* path) {
    FS_HOST_PATH(p, m, path);
    return unlink(p) == 0 ? 0 : errno_result();
}

u32 fs_create_dir(SaveMount* m, const char* path) {
    FS_HOST_PATH(p, m, path);
    return mkdir(p, 0755) == 0 ? 0 : errno_result();
}

u32 fs_delete_dir(SaveMount* m, const char* path) {
    FS_HOST_PATH(p, m, path);
    return rmdir(p) == 0 ? 0 : errno_result();
}

u32 fs_delete_dir_recursive(SaveMount* m, const char* path) {
    FS_HOST_PATH(p, m, path);
    return rm_rf(p, false) ? 0 : errno_result();
}

u32 fs_rename(SaveMount* m, const char* from, const char* to) {
    FS_HOST_PATH(a, m, from);
    FS_HOST_PATH(b, m, to);
    return rename(a, b) == 0 ? 0 : errno_result();
}

u32 fs_entry_type(SaveMount* m, const char* path, u32* type) {
    char p[2048];
    struct stat st;
    if (!host_path(m, path, p) || stat(p, &st) != 0) return FS_RESULT_NOT_FOUND;
    *type = S_ISDIR(st.st_mode) ? 0 : 1;
    return 0;
}

u32 fs_clean_dir(SaveMount* m, const char* path) {
    char p[2048];
    if (host_path(m, path, p)) rm_rf(p, true);
    return 0;
}

u32 fs_open_dir(SaveMount* m, const char* path, u32 mode, HostDir** out) {
    FS_HOST_PATH(p, m, path);
    auto* hd = new HostDir{};
    if (!fmt(hd->path, sizeof hd->path, "%s", p) || !(hd->dir = opendir(p))) {
        u32 r = errno_result();
        delete hd;
        return r;
    }
    hd->mode = mode;
    *out = hd;
    return 0;
}

u32 fs_open_file(SaveMount* m, const char* path, u32 mode, HostFile** out) {
    FS_HOST_PATH(p, m, path);
    int flags = ((mode & 2) ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    bool staged_write = (mode & 2) && m->staged;
    struct stat st;
    if (stat(p, &st) != 0 || !m->staged) {
        // A write open of a missing file fails too: the game creates files with its own command.
        int fd = open(p, flags);
        if (fd < 0) return errno_result();
        *out = new_file(fd, p);
        return 0;
    }
    std::string pending = std::string(p) + ".pending";
    std::unique_lock<std::mutex> g(m->lock);
    int slot = -1;
    for (int i = 0; i < m->count; i++)
        if (strcmp(m->slots[i], p) == 0) slot = i;
    if (slot < 0 && !staged_write) {
        g.unlock();
        int fd = open(p, flags);
        if (fd < 0) return errno_result();
        *out = new_file(fd, p);
        return 0;
    }
    if (slot < 0) {
        // Stage: the game writes into a full working copy; the committed file stays as it is.
        bool ok = false;
        if (m->count >= FS_MAX_STAGED) errno = ENOSPC;
        else if (strlen(p) > 1099) errno = ENAMETOOLONG;
        else {
            int src = open(p, O_RDONLY | O_CLOEXEC);
            int dst = src < 0 ? -1 : open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ok = dst >= 0 && copy_fd(src, dst);
            int err = errno;
            if (src >= 0) close(src);
            if (dst >= 0 && close(dst) != 0) {
                if (ok) err = errno;
                ok = false;
            }
            if (!ok && dst >= 0) unlink(pending.c_str());
            errno = err;
        }
        if (ok) {
            slot = m->count++;
            m->failed[slot] = 0;
            snprintf(m->slots[slot], sizeof m->slots[slot], "%s", p);
        } else {
            int err = errno;
            g.unlock();
            save_failed(m, "could not stage", p, err);
            HostFile* f;
            int fd = scratch_copy(p);
            if (fd >= 0) {
                f = new_file(fd, (std::string(p) + " (scratch copy)").c_str());
            } else {
                save_failed(m, "could not make a scratch copy of", p, errno);
                f = new_file(open(p, O_RDONLY | O_CLOEXEC), (std::string(p) + " (writes dropped)").c_str());
                f->dropped = 1;
            }
            f->mount = m;
            f->scratch = 1;
            *out = f;
            return 0;
        }
    }
    int fd = open(pending.c_str(), flags);
    g.unlock();
    if (fd < 0) return errno_result();
    HostFile* f = new_file(fd, pending.c_str());
    if (staged_write) {
        f->mount = m;
        f->slot = slot;
    }
    *out = f;
    return 0;
}

u32 fs_commit(SaveMount* m) {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->count > 0) pace_hitch("a save commit");
    for (int i = 0; i < m->count; i++) {
        const char* f = m->slots[i];
        std::string data = std::string(f) + ".pending", side = std::string(f) + ".flagsx.pending";
        if (m->failed[i]) {
            unlink(data.c_str());
            unlink(side.c_str());
            save_failed(m, "dropped the failed save", f, 0);
            continue;
        }
        if (commit_slot(f)) {
            rt_log("[save] committed %s\n", f);
            continue;
        }
        int err = errno;
        if (!exists(data)) {
            rt_log("[save] committed %s, but not its flags sidecar yet (%s): the next mount finishes it\n", f,
                   strerror(err));
            continue;
        }
        unlink(data.c_str());
        unlink(side.c_str());
        save_failed(m, "could not commit", f, err);
    }
    m->count = 0;
    return 0;
}

// ---- IFile --------------------------------------------------------------------------------------

u32 fs_file_read(HostFile* f, i64 offset, i64 size, u8* buf, u64 buf_size, bool has_buf, u64* done) {
    *done = 0;
    if (offset < 0 || size < 0 || !has_buf) return FS_RESULT_BAD_BUFFER;
    u64 want = (u64)size < buf_size ? (u64)size : buf_size;
    if (f->fd < 0 && f->dropped) return 0;
    u64 got = 0;
    while (got < want) {
        ssize_t n = pread(f->fd, buf + got, want - got, (off_t)(offset + (i64)got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_result();
        if (n == 0) break;
        got += (u64)n;
    }
    if (got > 0 && !f->scratch && strstr(f->name, "savedata"))
        rt_log("[save] read %s off %lld size %lld -> guest %llx\n", f->name, (long long)offset, (long long)got,
               (unsigned long long)(uintptr_t)buf);
    *done = got;
    return 0;
}

u32 fs_file_write(HostFile* f, i64 offset, i64 size, const u8* buf, u64 buf_size, bool has_buf) {
    if (strstr(f->name, "savedata"))
        rt_log("[save] write %s off %lld size %lld <- guest %llx\n", f->name, (long long)offset, (long long)size,
               (unsigned long long)(uintptr_t)buf);
    if (size <= 0 || f->dropped) return 0;
    // The data comes from the game's buffer: never read past its end.
    if (!has_buf || !buf || (u64)size > buf_size) return FS_RESULT_BAD_BUFFER;
    i64 done = 0;
    while (done < size) {
        ssize_t w = pwrite(f->fd, buf + done, (size_t)(size - done), (off_t)(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO;
        if (w <= 0) {
            if (!f->mount) return errno_result();
            handle_failed(f, "write", errno);
            return 0;
        }
        done += w;
    }
    return 0;
}

u32 fs_file_flush(HostFile* f) {
    if (f->dropped) return 0;
    if (fsync(f->fd) != 0 && f->mount) handle_failed(f, "flush", errno);
    return 0;
}

u32 fs_file_set_size(HostFile* f, u64 size) {
    if (f->dropped) return 0;
    if (ftruncate(f->fd, (off_t)size) == 0) return 0;
    if (!f->mount) return errno_result();
    handle_failed(f, "resize", errno);
    return 0;
}

u64 fs_file_size(HostFile* f) {
    struct stat st;
    if (f->fd < 0 || fstat(f->fd, &st) != 0) return 0;
    return (u64)st.st_size;
}

void file_close(HostFile* f) {
    if (!f) return;
    if (f->fd >= 0) close(f->fd);
    delete f;
}

// ---- IDirectory ---------------------------------------------------------------------------------

u32 fs_dir_read(HostDir* d, u8* buf, u64 buf_size, u64* count) {
    *count = 0;
    u64 cap = buf ? buf_size / FS_DIR_ENTRY_SIZE : 0;
    while (*count < cap) {
        struct dirent* e = readdir(d->dir);
        if (!e) break;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p = std::string(d->path) + "/" + e->d_name;
        struct stat st;
        bool ok = stat(p.c_str(), &st) == 0;
        bool folder = ok && S_ISDIR(st.st_mode);
        if (folder ? !(d->mode & 1) : !(d->mode & 2)) continue;
        u8* rec = buf + *count * FS_DIR_ENTRY_SIZE;
        memset(rec, 0, FS_DIR_ENTRY_SIZE);
        memcpy(rec, e->d_name, strnlen(e->d_name, 768));
        rec[772] = folder ? 0 : 1;
        i64 size = ok ? (i64)st.st_size : 0;
        memcpy(rec + 776, &size, 8);
        ++*count;
    }
    return 0;
}

u32 fs_dir_count(HostDir* d, u64* count) {
    long pos = telldir(d->dir);
    rewinddir(d->dir);
    u64 n = 0;
    while (struct dirent* e = readdir(d->dir))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) n++;
    seekdir(d->dir, pos);
    *count = n;
    return 0;
}

void dir_close(HostDir* d) {
    if (!d) return;
    if (d->dir) closedir(d->dir);
    delete d;
}

// ---- Request routing ----------------------------------------------------------------------------

void fsp_srv_cmd(const FsRequest* rq, FsResponse* rs) {
    switch (rq->cmd) {
        case 1:
        case 22:
        case 1003:
        case 1004:
        case 1006: return;
        case 18:
        case 51:
        case 53: {
            char name[32];
            if (rq->cmd == 18) snprintf(name, sizeof name, "sdcard");
            else snprintf(name, sizeof name, "save_%u", (unsigned)(rq->raw && rq->raw_size > 32 ? rq->raw[32] : 0));
            SaveMount* m = open_host_fs(name);
            if (!m) {
                rs->result = errno_result();
                return;
            }
            rs->kind = FS_OBJ_FILESYSTEM;
            rs->object = m;
            return;
        }
        case 200: {
            u64* size = nullptr;
            rs->result = romfs_storage_open(&size);
            if (size) {
                rs->kind = FS_OBJ_STORAGE;
                rs->object = size;
            }
            return;
        }
        case 202:
            rt_log("[fs] OpenDataStorageByDataId %llx (not available)\n", (unsigned long long)raw_u64(rq, 8));
            rs->result = FS_RESULT_NO_DATA_STORAGE;
            return;
        case 1005: out_u32(rs, 0, 0); return;
        case 1011: out_zero(rs, 16); return;
        default: rt_log("[fs] fsp-srv cmd %u (ok)\n", rq->cmd); return;
    }
}

void filesystem_cmd(SaveMount* m, const FsRequest* rq, FsResponse* rs) {
    std::string p = path_arg(rq, 0);
    switch (rq->cmd) {
        case 0: rs->result = fs_create_file(m, p.c_str(), raw_u64(rq, 8)); return;
        case 1: rs->result = fs_delete_file(m, p.c_str()); return;
        case 2: rs->result = fs_create_dir(m, p.c_str()); return;
        case 3: rs->result = fs_delete_dir(m, p.c_str()); return;
        case 4: rs->result = fs_delete_dir_recursive(m, p.c_str()); return;
        case 5:
        case 6: rs->result = fs_rename(m, p.c_str(), path_arg(rq, 1).c_str()); return;
        case 7: {
            u32 type = 0;
            rs->result = fs_entry_type(m, p.c_str(), &type);
            if (rs->result == 0) out_u32(rs, 0, type);
            return;
        }
        case 8: {
            HostFile* f = nullptr;
            rs->result = fs_open_file(m, p.c_str(), raw_u32(rq, 0), &f);
            if (f) {
                rs->kind = FS_OBJ_FILE;
                rs->object = f;
            }
            return;
        }
        case 9: {
            HostDir* d = nullptr;
            rs->result = fs_open_dir(m, p.c_str(), raw_u32(rq, 0), &d);
            if (d) {
                rs->kind = FS_OBJ_DIRECTORY;
                rs->object = d;
            }
            return;
        }
        case 10: rs->result = fs_commit(m); return;
        case 11:
        case 12: out_u64(rs, 0, 0x40000000ull); return;
        case 13: rs->result = fs_clean_dir(m, p.c_str()); return;
        case 14: out_zero(rs, 32); return;
        default: rt_log("[fs] IFileSystem cmd %u (ok)\n", rq->cmd); return;
    }
}

void file_cmd(HostFile* f, const FsRequest* rq, FsResponse* rs) {
    switch (rq->cmd) {
        case 0: {
            const FsBuffer* b = pick(rq->b, rq->nb, rq->c, rq->nc);
            u64 done = 0;
            rs->result = fs_file_read(f, (i64)raw_u64(rq, 8), (i64)raw_u64(rq, 16), b ? (u8*)(uintptr_t)b->addr : nullptr,
                                      b ? b->size : 0, b != nullptr, &done);
            out_u64(rs, 0, done);
            return;
        }
        case 1: {
            const FsBuffer* b = pick(rq->a, rq->na, rq->x, rq->nx);
            rs->result = fs_file_write(f, (i64)raw_u64(rq, 8), (i64)raw_u64(rq, 16),
                                       b ? (const u8*)(uintptr_t)b->addr : nullptr, b ? b->size : 0, b != nullptr);
            return;
        }
        case 2: rs->result = fs_file_flush(f); return;
        case 3: rs->result = fs_file_set_size(f, raw_u64(rq, 0)); return;
        case 4: out_u64(rs, 0, fs_file_size(f)); return;
        default: rt_log("[fs] IFile cmd %u (ok)\n", rq->cmd); return;
    }
}

void directory_cmd(HostDir* d, const FsRequest* rq, FsResponse* rs) {
    u64 n = 0;
    if (rq->cmd == 0) {
        const FsBuffer* b = pick(rq->b, rq->nb, rq->c, rq->nc);
        rs->result = fs_dir_read(d, b ? (u8*)(uintptr_t)b->addr : nullptr, b ? b->size : 0, &n);
        out_u64(rs, 0, n);
    } else if (rq->cmd == 1) {
        rs->result = fs_dir_count(d, &n);
        out_u64(rs, 0, n);
    }
}

// ---- Reset --------------------------------------------------------------------------------------

void fs_reset() {
    romfs_reset();
    {
        std::lock_guard<std::mutex> g(g_mount_lock);
        for (SaveMount*& slot : g_live_mounts) slot = nullptr;
    }
    snprintf(g_save_dir, sizeof g_save_dir, "save");
}

RT_RESET(fs_reset, RESET_FS);
