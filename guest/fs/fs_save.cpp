// Save mounts and their staged commits.
//
// A staged save "<save folder>/save_N" is changed only through a working tree beside it,
// "save_N.staging/work": the first change after a mount copies the committed folder there, and
// from then on every game path of the mount (reads, writes, creation, deletion, renames) resolves
// in the working tree, so the game sees its own changes at once. Commit copies the working tree
// to "save_N.staging/next", flushes it, and swaps it with the committed folder in one atomic
// exchange of two names. So a crash before the exchange leaves the last committed save, and after
// it the new one, whatever mix of data and namespace changes the commit held; a mount of a folder
// nobody has mounted drops whatever the staging folder still holds.
//
// The staging folder sits beside the mount folder, where no game path can reach (game paths stay
// inside their mount), so any name is a game file's name. Only what the staging folder holds was
// made here: a save folder without one (a backup copied back, a save copied in) is taken as it
// stands, whatever its files are called.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "guest/fs/fs_service.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[save] "

namespace {

std::atomic<bool> g_save_failed_told{false};
std::atomic<void (*)(const char*)> g_save_failed_notice{nullptr};
std::atomic<FsCommitNote> g_commit_note{nullptr};

std::string staging_of(const SaveMount* m) { return std::string(m->path) + ".staging"; }
std::string work_of(const SaveMount* m) { return staging_of(m) + "/work"; }
std::string next_of(const SaveMount* m) { return staging_of(m) + "/next"; }
std::string old_of(const SaveMount* m) { return staging_of(m) + "/old"; }
// Present while the working tree holds changes no commit has taken yet (absent, it is a copy of
// the committed save).
std::string changed_of(const SaveMount* m) { return staging_of(m) + "/changed"; }

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Removes a file or tree; a path that is not there is fine.
bool remove_tree(const std::string& p) {
    if (!exists(p)) return true;
    return plat_remove_tree(p.c_str());
}

std::string parent_of(const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// ---- Tree copies ------------------------------------------------------------------------------

bool copy_tree_at(int from, int to, bool sync);

// One entry of the folder open as from into the folder open as to. Special files are left out.
bool copy_entry_at(int from, int to, const char* name, bool sync) {
    struct stat st;
    if (fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        if (mkdirat(to, name, 0755) != 0) return false;
        int a = openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int b = a < 0 ? -1 : openat(to, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        bool ok = b >= 0 && copy_tree_at(a, b, sync);
        int err = errno;
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        errno = err;
        return ok;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t n = readlinkat(from, name, target, sizeof target - 1);
        if (n < 0) return false;
        target[n] = 0;
        return symlinkat(target, to, name) == 0;
    }
    if (!S_ISREG(st.st_mode)) return true;
    int src = openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (src < 0) return false;
    int dst = openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = dst >= 0 && fs_copy_fd(src, dst) && (!sync || fsync(dst) == 0);
    int err = errno;
    close(src);
    if (dst >= 0 && close(dst) != 0 && ok) {
        err = errno;
        ok = false;
    }
    errno = err;
    return ok;
}

bool copy_tree_at(int from, int to, bool sync) {
    int dup_from = dup(from);
    DIR* d = dup_from < 0 ? nullptr : fdopendir(dup_from);
    if (!d) {
        if (dup_from >= 0) close(dup_from);
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) {
            ok = errno == 0;  // the end, or a folder that could not be read to its end
            break;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        ok = copy_entry_at(from, to, e->d_name, sync);
    }
    int err = errno;
    closedir(d);
    if (ok && sync && fsync(to) != 0) return false;
    errno = err;
    return ok;
}

// Copies the folder from into the new folder to (which must not exist); with sync, every file and
// folder of the copy is on disk when it returns true. A failed copy leaves nothing behind.
bool copy_tree(const std::string& from, const std::string& to, bool sync) {
    if (mkdir(to.c_str(), 0755) != 0) return false;
    int a = open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int b = a < 0 ? -1 : open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = b >= 0 && copy_tree_at(a, b, sync);
    int err = errno;
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (!ok) {
        remove_tree(to);
        errno = err ? err : EIO;
    }
    return ok;
}

// Swaps the names of two folders in one step. Where the file system cannot exchange names, the
// committed folder moves aside to old first; a crash in between leaves old, which the next mount
// moves back.
bool exchange(const std::string& next, const std::string& committed, const std::string& old) {
    if (renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, committed.c_str(), RENAME_EXCHANGE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
    if (rename(committed.c_str(), old.c_str()) != 0) return false;
    plat_sync_folder(parent_of(committed).c_str());
    if (rename(next.c_str(), committed.c_str()) != 0) {
        int err = errno;
        rename(old.c_str(), committed.c_str());
        errno = err;
        return false;
    }
    return rename(old.c_str(), next.c_str()) == 0 || remove_tree(old);
}

// Brings a save folder that no mount uses to its last committed state. False with errno set.
bool recover(const SaveMount* m) {
    std::string staging = staging_of(m);
    if (!exists(staging)) {
        if (mkdir(staging.c_str(), 0755) != 0 && errno != EEXIST) return false;
        plat_sync_folder(parent_of(staging).c_str());
        return true;
    }
    // A commit that moved the committed folder aside and died before the new one took its name
    // (the mount has made an empty folder there since); when the new one did take it, old is the
    // previous save and goes below.
    if (exists(old_of(m)) && (rmdir(m->path) == 0 || errno == ENOENT) && rename(old_of(m).c_str(), m->path) != 0)
        return false;
    // A working tree no change has touched since the last commit is a copy of the save: it goes
    // without a word.
    if (exists(work_of(m)) && exists(changed_of(m))) rt_log(LOG_AREA "dropping uncommitted %s\n", work_of(m).c_str());
    if (!remove_tree(work_of(m)) || !remove_tree(changed_of(m))) return false;
    for (const std::string& p : {next_of(m), old_of(m)}) {
        if (exists(p)) rt_log(LOG_AREA "removing %s, left by an interrupted commit\n", p.c_str());
        if (!remove_tree(p)) return false;
    }
    return true;
}

}  // namespace

void fs_set_save_failed_notice(void (*notice)(const char* folder)) {
    g_save_failed_notice.store(notice, std::memory_order_release);
}

void save_failed(SaveMount* m, const char* action, const char* path, int err) {
    rt_log(LOG_AREA "SAVE FAILED: %s %s (%s) - not saved, the last committed save is kept\n", action, path,
           err ? strerror(err) : "earlier error");
    if (g_save_failed_told.exchange(true)) return;
    if (auto notice = g_save_failed_notice.load(std::memory_order_acquire)) notice(m ? m->path : nullptr);
}

bool fs_copy_fd(int src, int dst) {
    struct stat st;
    if (fstat(src, &st) != 0) return false;
    static thread_local u8 buf[65536];
    off_t size = st.st_size;
    off_t pos = 0;
    while (pos < size) {
        // Only the data is copied: holes stay holes, so a sparse file costs its data, not its size.
        off_t data = lseek(src, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        if (data < 0) data = pos;  // no hole information: copy everything
        off_t hole = lseek(src, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        for (off_t off = data; off < hole;) {
            ssize_t n = pread(src, buf, (size_t)std::min<off_t>((off_t)sizeof buf, hole - off), off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                size = hole = off;  // the file shrank meanwhile: the copy ends here
                break;
            }
            for (ssize_t done = 0; done < n;) {
                ssize_t w = pwrite(dst, buf + done, (size_t)(n - done), off + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    if (w == 0) errno = EIO;
                    return false;
                }
                done += w;
            }
            off += n;
        }
        pos = hole;
    }
    return ftruncate(dst, size) == 0;
}

std::string fs_view_root(SaveMount* m) {
    std::lock_guard<std::mutex> g(m->lock);
    return m->work_ready ? work_of(m) : std::string(m->path);
}

std::string fs_committed_name(const SaveMount* m, const char* work_path) {
    std::string work = work_of(m);
    if (strncmp(work_path, work.c_str(), work.size()) != 0) return work_path;
    return std::string(m->path) + (work_path + work.size());
}

bool fs_stage_begin(SaveMount* m) {
    if (!m->staged) return true;
    std::lock_guard<std::mutex> g(m->lock);
    if (!m->work_ready) {
        std::string work = work_of(m);
        if (!remove_tree(work) || !copy_tree(m->path, work, false)) return false;
        m->work_ready = 1;
    }
    if (!m->dirty) {
        int fd = open(changed_of(m).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        close(fd);
    }
    m->dirty = 1;
    return true;
}

// ---- Commit -------------------------------------------------------------------------------------

namespace {

// A file whose writes failed goes back to its committed content in the working tree (or away,
// when it was never committed), so the commit keeps the last committed version of it.
void drop_failed(SaveMount* m, int i) {
    const char* f = m->slots[i];
    std::string rel = f + strlen(m->path);
    std::string work = work_of(m) + rel;
    std::string tmp = staging_of(m) + "/restore";
    int src = open(f, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok;
    if (src < 0) {
        ok = errno == ENOENT && (unlink(work.c_str()) == 0 || errno == ENOENT);
    } else {
        int dst = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = dst >= 0 && fs_copy_fd(src, dst);
        if (dst >= 0) ok = close(dst) == 0 && ok;
        close(src);
        ok = ok && rename(tmp.c_str(), work.c_str()) == 0;
        if (!ok) unlink(tmp.c_str());
    }
    save_failed(m, "dropped the failed save", f, 0);
    if (!ok) rt_log(LOG_AREA "%s keeps its failed writes in the working tree until the next mount\n", f);
}

// The commit proper: the working tree becomes the committed folder in one exchange. False with
// errno set; the committed folder is then as it was.
bool publish(SaveMount* m) {
    std::string next = next_of(m);
    if (!remove_tree(next) || !copy_tree(work_of(m), next, true)) return false;
    if (!exchange(next, m->path, old_of(m))) {
        int err = errno;
        remove_tree(next);
        errno = err;
        return false;
    }
    // The save folder's entry is what must last; "next" (now the previous save) goes anyway.
    plat_sync_folder(parent_of(m->path).c_str());
    remove_tree(next);
    return true;
}

}  // namespace

void fs_set_commit_note(FsCommitNote note) { g_commit_note.store(note, std::memory_order_release); }

u32 fs_commit(SaveMount* m) {
    std::lock_guard<std::mutex> g(m->lock);
    // A change through a handle whose working tree a failed commit dropped is lost with it.
    if (!m->staged || !m->dirty || !m->work_ready) {
        m->dirty = 0;
        return 0;
    }
    if (FsCommitNote note = g_commit_note.load(std::memory_order_acquire)) note("a save commit");
    for (int i = 0; i < m->count; i++)
        if (m->failed[i]) drop_failed(m, i);
    if (publish(m)) {
        unlink(changed_of(m).c_str());
        for (int i = 0; i < m->count; i++) {
            if (m->failed[i]) continue;
            if (exists(m->slots[i])) rt_log(LOG_AREA "committed %s\n", m->slots[i]);
            else rt_log(LOG_AREA "%s is not in the committed save: renamed or deleted after it was written\n",
                        m->slots[i]);
        }
        rt_log(LOG_AREA "committed %s\n", m->path);
    } else {
        int err = errno;
        // The uncommitted work goes, as a failed write's would: the next change starts again
        // from the committed save.
        remove_tree(work_of(m));
        unlink(changed_of(m).c_str());
        m->work_ready = 0;
        save_failed(m, "could not commit", m->path, err);
    }
    m->dirty = 0;
    m->count = 0;
    m->generation++;
    return 0;
}

// ---- Mounts -------------------------------------------------------------------------------------

SaveMount* open_host_fs(const char* name) {
    if (const char* dir = getenv("YQVUZURA_SAVE_DIR"); dir && *dir) snprintf(g_save_dir, sizeof g_save_dir, "%s", dir);
    auto* m = new SaveMount{};
    int n = snprintf(m->path, sizeof m->path, "%s/%s", g_save_dir, name);
    // The staging folder's longest name must fit as well.
    if (n < 0 || (size_t)n + strlen(".staging/next") >= sizeof m->path) {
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
    m->mounts = 1;
    if (!m->staged) return m;

    std::unique_lock<std::mutex> g(g_mount_lock);
    SaveMount** free_slot = nullptr;
    for (SaveMount*& slot : g_live_mounts) {
        if (slot && strcmp(slot->path, m->path) == 0) {
            // The same save mounted again shares its staging, so neither mount loses the other's work.
            rt_log(LOG_AREA "%s is still mounted: its working copies are left alone\n", m->path);
            SaveMount* live = slot;
            live->mounts++;
            g.unlock();
            delete m;
            return live;
        }
        if (!slot && !free_slot) free_slot = &slot;
    }
    // A mount that could not be registered could not be told from a free folder later, and a
    // second mount would drop its work: refuse it instead.
    if (!free_slot) {
        g.unlock();
        rt_log(LOG_AREA "%s not mounted: %d saves are mounted already\n", m->path, FS_MAX_LIVE);
        delete m;
        errno = EMFILE;
        return nullptr;
    }
    if (!recover(m)) {
        int err = errno;
        g.unlock();
        delete m;
        errno = err;
        return nullptr;
    }
    *free_slot = m;
    m->live = 1;
    g.unlock();
    return m;
}

void fs_unmount(SaveMount* m) {
    std::unique_lock<std::mutex> g(g_mount_lock);
    if (--m->mounts > 0) return;
    for (SaveMount*& slot : g_live_mounts)
        if (slot == m) slot = nullptr;
    m->live = 0;
    bool last = m->files == 0;
    g.unlock();
    if (last) delete m;
}

void fs_mount_hold(SaveMount* m) {
    std::lock_guard<std::mutex> g(g_mount_lock);
    m->files++;
}

void fs_mount_release(SaveMount* m) {
    std::unique_lock<std::mutex> g(g_mount_lock);
    bool last = --m->files == 0 && m->mounts == 0;
    g.unlock();
    if (last) delete m;
}
