#include "guest/fs/fs_service.h"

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

#include "guest/hle/hle.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[save] "

char g_save_dir[1024] = "save";
SaveMount* g_live_mounts[FS_MAX_LIVE];
std::mutex g_mount_lock;

namespace {

bool inside(const char* real, const char* root) {
    size_t n = strlen(root);
    if (n == 1 && root[0] == '/') return true;
    return strncmp(real, root, n) == 0 && (real[n] == 0 || real[n] == '/');
}

// A game path's parts joined by "/", without empty parts and "." (so "/a", "//a" and "./a" are
// one name); a ".." part names nothing (ENOENT).
bool normalise(const char* guest, std::string* rel) {
    rel->clear();
    for (const char* p = guest ? guest : ""; *p;) {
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
        if (!rel->empty()) *rel += '/';
        *rel += part;
    }
    return true;
}

// The host path of a game path on a mount: the folder the mount's paths resolve in now, "/", and
// the normalised path. Game paths are outside input: a ".." part, or a link on the way that
// leads out of that folder, names nothing (ENOENT), so nothing outside is ever touched; a path
// that cannot be checked to its end is refused with the reason.
bool host_path(SaveMount* m, const char* guest, char out[2048]) {
    std::string rel;
    if (!normalise(guest, &rel)) return false;
    std::string base = fs_view_root(m);
    if (!rt_fmt_whole(out, 2048, "%s/%s", base.c_str(), rel.c_str())) return false;
    char root[PATH_MAX];
    if (!realpath(base.c_str(), root)) return false;
    std::string cur = root;
    for (size_t at = 0; at < rel.size();) {
        size_t end = rel.find('/', at);
        if (end == std::string::npos) end = rel.size();
        cur += "/" + rel.substr(at, end - at);
        at = end + 1;
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0) {
            // Nothing below a missing entry can be a link. Any other failure (a path grown past
            // the length limit through links) leaves the rest unchecked: refuse it.
            if (errno != ENOENT) return false;
            return true;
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

// The committed name of a game path on a mount (the mount folder, "/", the normalised path).
bool committed_name(const SaveMount* m, const char* guest, std::string* out) {
    std::string rel;
    if (!normalise(guest, &rel)) return false;
    *out = std::string(m->path) + "/" + rel;
    return true;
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
    if (fd >= 0 && !fs_copy_fd(src, fd)) {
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

HostFile* new_file(int fd, const char* name) {
    auto* f = new HostFile{};
    f->fd = fd;
    snprintf(f->name, sizeof f->name, "%s", name);
    f->slot = -1;
    return f;
}

// The slot of a file opened for writing on a staged mount, by its committed name: taken when the
// file was opened for writing before since the last commit, else a new one. -1 with errno set
// when no slot can be had. Caller holds m->lock.
int take_slot_locked(SaveMount* m, const std::string& name) {
    for (int i = 0; i < m->count; i++)
        if (name == m->slots[i]) return i;
    if (m->count >= FS_MAX_STAGED) {
        errno = ENOSPC;
        return -1;
    }
    if (name.size() > sizeof m->slots[0] - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int slot = m->count++;
    m->failed[slot] = 0;
    snprintf(m->slots[slot], sizeof m->slots[slot], "%s", name.c_str());
    return slot;
}

int take_slot(SaveMount* m, const std::string& name, u32* generation) {
    std::lock_guard<std::mutex> g(m->lock);
    *generation = m->generation;
    return take_slot_locked(m, name);
}

// A change through a staged handle belongs to the next commit, also when the handle outlived a
// commit: its slot is then taken again, so a failure marks this file and no other.
void stage_touch(HostFile* f) {
    if (!f->mount || f->scratch || !f->mount->staged) return;
    SaveMount* m = f->mount;
    std::lock_guard<std::mutex> g(m->lock);
    m->dirty = 1;
    if (f->generation == m->generation) return;
    f->generation = m->generation;
    f->slot = take_slot_locked(m, fs_committed_name(m, f->name));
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

// ---- IFileSystem --------------------------------------------------------------------------------

#define FS_HOST_PATH(var, m, guest)                 \
    char var[2048];                                  \
    if (!host_path(m, guest, var)) return errno_result()

// A change of a staged mount goes to its working tree, made first when there is none.
#define FS_STAGE(m) \
    if (!fs_stage_begin(m)) return errno_result()

u32 fs_create_file(SaveMount* m, const char* path, u64 size) {
    FS_STAGE(m);
    FS_HOST_PATH(p, m, path);
    int fd = open(p, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno_result();
    u32 r = 0;
    // A size without data costs nothing: the file stays sparse here and in every copy of it.
    if (ftruncate(fd, (off_t)size) != 0) r = errno_result();
    close(fd);
    if (r) unlink(p);
    return r;
}

u32 fs_delete_file(SaveMount* m, const char* path) {
    FS_STAGE(m);
    FS_HOST_PATH(p, m, path);
    return unlink(p) == 0 ? 0 : errno_result();
}

u32 fs_create_dir(SaveMount* m, const char* path) {
    FS_STAGE(m);
    FS_HOST_PATH(p, m, path);
    return mkdir(p, 0755) == 0 ? 0 : errno_result();
}

u32 fs_delete_dir(SaveMount* m, const char* path) {
    FS_STAGE(m);
    FS_HOST_PATH(p, m, path);
    return rmdir(p) == 0 ? 0 : errno_result();
}

u32 fs_delete_dir_recursive(SaveMount* m, const char* path) {
    std::string rel;
    if (!normalise(path, &rel)) return errno_result();
    // The mount's own folder stays: emptying it is another command.
    if (rel.empty()) return errno_to_result(EBUSY);
    FS_STAGE(m);
    FS_HOST_PATH(p, m, path);
    return rm_rf(p, false) ? 0 : errno_result();
}

u32 fs_rename(SaveMount* m, const char* from, const char* to) {
    FS_STAGE(m);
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
    if (fs_stage_begin(m) && host_path(m, path, p)) rm_rf(p, true);
    return 0;
}

u32 fs_open_dir(SaveMount* m, const char* path, u32 mode, HostDir** out) {
    FS_HOST_PATH(p, m, path);
    auto* hd = new HostDir{};
    if (!rt_fmt_whole(hd->path, sizeof hd->path, "%s", p) || !(hd->dir = opendir(p))) {
        u32 r = errno_result();
        delete hd;
        return r;
    }
    hd->mode = mode;
    *out = hd;
    return 0;
}

namespace {

// A write open that could not be staged: the game writes into a throw-away copy, or, without one,
// its writes are dropped; the user is told.
HostFile* unstaged_write(SaveMount* m, const char* name, const char* path, int err) {
    save_failed(m, "could not stage", name, err);
    HostFile* f;
    int fd = scratch_copy(path);
    if (fd >= 0) {
        f = new_file(fd, (std::string(path) + " (scratch copy)").c_str());
    } else {
        save_failed(m, "could not make a scratch copy of", name, errno);
        f = new_file(open(path, O_RDONLY | O_CLOEXEC), (std::string(path) + " (writes dropped)").c_str());
        f->dropped = 1;
    }
    f->mount = m;
    fs_mount_hold(m);
    f->scratch = 1;
    return f;
}

}  // namespace

u32 fs_open_file(SaveMount* m, const char* path, u32 mode, HostFile** out) {
    int flags = ((mode & 2) ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    FS_HOST_PATH(p, m, path);
    struct stat st;
    // A write open of a missing file fails too: the game creates files with its own command.
    if (!(mode & 2) || !m->staged || stat(p, &st) != 0) {
        int fd = open(p, flags);
        if (fd < 0) return errno_result();
        *out = new_file(fd, p);
        return 0;
    }
    std::string name;
    if (!committed_name(m, path, &name)) return errno_result();
    u32 generation = 0;
    int slot = fs_stage_begin(m) ? take_slot(m, name, &generation) : -1;
    if (slot < 0) {
        // Staging failed: the path still names the file as the game sees it.
        *out = unstaged_write(m, name.c_str(), p, errno);
        return 0;
    }
    FS_HOST_PATH(w, m, path);
    int fd = open(w, flags);
    if (fd < 0) return errno_result();
    HostFile* f = new_file(fd, w);
    f->mount = m;
    fs_mount_hold(m);
    f->slot = slot;
    f->generation = generation;
    *out = f;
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
        ssize_t n = plat_pread(f->fd, buf + got, want - got, (off_t)(offset + (i64)got));
        if (n < 0) return errno_result();
        if (n == 0) break;
        got += (u64)n;
    }
    if (got > 0 && !f->scratch && strstr(f->name, "savedata"))
        rt_log(LOG_AREA "read %s off %lld size %lld -> guest %llx\n", f->name, (long long)offset, (long long)got,
               (unsigned long long)(uintptr_t)buf);
    *done = got;
    return 0;
}

u32 fs_file_write(HostFile* f, i64 offset, i64 size, const u8* buf, u64 buf_size, bool has_buf) {
    if (strstr(f->name, "savedata"))
        rt_log(LOG_AREA "write %s off %lld size %lld <- guest %llx\n", f->name, (long long)offset, (long long)size,
               (unsigned long long)(uintptr_t)buf);
    if (size <= 0 || f->dropped) return 0;
    // The data comes from the game's buffer: never read past its end.
    if (!has_buf || !buf || (u64)size > buf_size) return FS_RESULT_BAD_BUFFER;
    stage_touch(f);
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
    stage_touch(f);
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
    if (f->mount) fs_mount_release(f->mount);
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
