// The data-folder move: checking a chosen folder, pointing the program at another folder, and the
// marker-protected move itself (link or copy, byte-for-byte check, commit, pointer switch).
#include "core/data_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "plat/log.h"
#include "plat/plat.h"

namespace {

std::atomic<int> g_move_cancel{0};

constexpr u64 kMargin = 64ull << 20;  // free space kept beyond the data itself

bool entry_exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool skip_name(const char* name) {
    // "._" files are macOS metadata of other files, never data of their own.
    return !strcmp(name, ".") || !strcmp(name, "..") || !strncmp(name, "._", 2);
}

void set_message(char* message, size_t size, const char* text) {
    if (message && size && !message[0]) snprintf(message, size, "%s", text);
}

void job_message(MoveJob* job, const char* text) { set_message(job->message, job->message_size, text); }

// The user cancelled the move: the job's message says so.
bool stop_cancelled(MoveJob* job) {
    if (!g_move_cancel.load(std::memory_order_relaxed)) return false;
    job_message(job, "Move cancelled.");
    return true;
}

void report(MoveJob* job) {
    if (!job->progress) return;
    double f = job->total ? (double)job->done / (double)job->total : 1.0;
    job->progress(job->phase, f > 1.0 ? 1.0 : f);
}

void report_start(MoveJob* job) {
    if (job->progress) job->progress(job->phase, job->total ? 0.0 : 1.0);
}

bool no_links() {
    static const bool value = getenv("YQVUZURA_MOVE_NO_LINKS") != nullptr;
    return value;
}

// Files a folder may hold and still count as empty: what file browsers and earlier logs leave.
bool ignorable(const char* name) {
    static const char* const kNames[] = {".", "..", ".DS_Store", ".localized", "desktop.ini", "Thumbs.db"};
    for (const char* n : kNames)
        if (!strcmp(name, n)) return true;
    size_t len = strlen(name);
    bool log_prefix = !strncmp(name, "yqsrecomp", 9) || !strncmp(name, "zorvrecomp", 10);
    return log_prefix && len >= 4 && !strcmp(name + len - 4, ".log");
}

// Every entry is ignorable; a folder that cannot be listed answers `unlisted`.
bool only_ignorable(const char* folder, bool unlisted) {
    DIR* d = opendir(folder);
    if (!d) return unlisted;
    bool ok = true;
    while (dirent* e = readdir(d))
        if (!ignorable(e->d_name)) {
            ok = false;
            break;
        }
    closedir(d);
    return ok;
}

bool has_marker(const char* folder, const char* marker) {
    char path[RESOLVE_SIZE + 64];
    return rt_fmt_whole(path, sizeof path, "%s/%s", folder, marker) && entry_exists(path);
}

bool any_entry(const char* folder) {
    char path[RESOLVE_SIZE + 64];
    for (const char* e : DATA_ENTRIES)
        if (rt_fmt_whole(path, sizeof path, "%s/%s", folder, e) && entry_exists(path)) return true;
    return false;
}

// Reads until the buffer is full or the file ends, so two files are compared chunk by chunk
// regardless of how the kernel splits the reads.
ssize_t read_full(int fd, unsigned char* buf, size_t size) {
    size_t n = 0;
    while (n < size) {
        ssize_t r = read(fd, buf + n, size - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        n += (size_t)r;
    }
    return (ssize_t)n;
}

bool copy_file(MoveJob* job, const char* src, const char* dst, const struct stat& st) {
    int in = open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        close(in);
        errno = e;
        return false;
    }
    bool ok = true;
    for (;;) {
        if (stop_cancelled(job)) {
            ok = false;
            break;
        }
        ssize_t n = read_full(in, job->buf_a, MOVE_CHUNK);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!plat_write_all(out, job->buf_a, (size_t)n)) {
            ok = false;
            break;
        }
        job->done += (u64)n;
        report(job);
        paths_step("chunk copied");
    }
    int e = errno;
    ok = fsync(out) == 0 && ok;
    ok = close(out) == 0 && ok;
    close(in);
    if (ok) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ok = utimensat(AT_FDCWD, dst, times, AT_SYMLINK_NOFOLLOW) == 0;
    } else {
        errno = e;
    }
    return ok;
}

}  // namespace

// ---- Small pieces -------------------------------------------------------------------------------

void move_fail(MoveJob* job, const char* what, const char* path) {
    if (!job->message || !job->message_size || job->message[0]) return;
    int e = errno;
    char err[256];
    const char* text = e ? strerror_r(e, err, sizeof err) : "differs";
    snprintf(job->message, job->message_size, "%s %s (%s)", what, path, text);
}

bool write_line(const char* path, const char* text) {
    std::string line = std::string(text) + "\n";
    if (!plat_replace_file(path, line.data(), line.size())) return false;
    paths_step("line renamed");
    return true;
}

bool has_own_data(const char* folder) {
    for (const char* name : {"zorvrecomp.ini", "yqrecomp.ini", MARK_MOVE_TO, MARK_MOVE_FROM})
        if (has_marker(folder, name)) return true;
    char path[RESOLVE_SIZE + 64];
    auto sub_dir = [&](const char* name) {
        return rt_fmt_whole(path, sizeof path, "%s/%s", folder, name) && is_dir(path);
    };
    return sub_dir("save") && (sub_dir("seeds") || sub_dir("extracted"));
}

bool usable_dir(const char* folder) {
    if (!is_dir(folder)) return true;
    if (has_own_data(folder) || has_marker(folder, MARK_INCOMPLETE)) return true;
    return only_ignorable(folder, true);
}

u64 entries_size(const char* folder) {
    u64 sum = 0;
    char path[RESOLVE_SIZE + 64];
    for (const char* e : DATA_ENTRIES)
        if (rt_fmt_whole(path, sizeof path, "%s/%s", folder, e)) sum += rt_tree_size(path);
    return sum;
}

bool prepare_target(const char* folder, char* message, size_t size) {
    make_dirs(folder);
    if (!is_dir(folder) || !writable(folder)) {
        char text[RESOLVE_SIZE + 64];
        snprintf(text, sizeof text, "ZORV Vuvavu can't write to %s.", folder);
        set_message(message, size, text);
        return false;
    }
    if (has_marker(folder, MARK_INCOMPLETE)) remove_partial(folder);
    char path[RESOLVE_SIZE + 64];
    if (rt_fmt_whole(path, sizeof path, "%s/%s", folder, MARK_MOVE_FROM)) unlink(path);
    return true;
}

bool point_to(const char* folder) {
    const char* home = rt_data_home();
    char pointer[RESOLVE_SIZE + 32];
    if (!rt_fmt_whole(pointer, sizeof pointer, "%s/%s", home, POINTER_FILE)) return false;
    if (same_dir(folder, home)) {
        bool ok = unlink(pointer) == 0 || errno == ENOENT;
        plat_sync_folder_of(pointer);
        paths_step("pointer removed");
        return ok;
    }
    char r[RESOLVE_SIZE];
    if (!resolve(folder, r)) return false;
    make_dirs(home);
    return write_line(pointer, r);
}

// ---- Tree walks ---------------------------------------------------------------------------------

// Runs step on every entry of the folder src with its counterpart under dst, stopping at the first
// failure or a cancel. The copy and the check walk through this one loop so that they always agree
// on which entries belong to the move.
static bool each_entry(MoveJob* job, const char* src, const char* dst,
                       bool (*step)(MoveJob*, const char*, const char*)) {
    DIR* d = opendir(src);
    if (!d) {
        move_fail(job, "Couldn't read", src);
        return false;
    }
    bool ok = true;
    char s[4096], t[4096];
    while (dirent* e = readdir(d)) {
        if (skip_name(e->d_name)) continue;
        if (stop_cancelled(job)) break;
        if (!rt_fmt_whole(s, sizeof s, "%s/%s", src, e->d_name) ||
            !rt_fmt_whole(t, sizeof t, "%s/%s", dst, e->d_name)) {
            errno = ENAMETOOLONG;
            move_fail(job, "Couldn't read", src);
            ok = false;
            break;
        }
        if (!step(job, s, t)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
}

bool copy_tree(MoveJob* job, const char* src, const char* dst) {
    struct stat st;
    if (lstat(src, &st) != 0) {
        move_fail(job, "Couldn't read", src);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link would carry the move outside the data folder (or duplicate what it points to).
        errno = EPERM;
        move_fail(job, "Couldn't read", src);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        unlink(dst);
        if (!no_links() && link(src, dst) == 0) {
            job->done += (u64)st.st_size;
            report(job);
            paths_step("file linked");
            return true;
        }
        if (!copy_file(job, src, dst, st)) {
            move_fail(job, "Couldn't copy", src);
            return false;
        }
        paths_step("file copied");
        return true;
    }
    if (!S_ISDIR(st.st_mode)) return true;

    if (mkdir(dst, (st.st_mode & 07777) | S_IRWXU) != 0 && !(errno == EEXIST && is_dir(dst))) {
        move_fail(job, "Couldn't create", dst);
        return false;
    }
    paths_step("folder created");
    bool ok = each_entry(job, src, dst, copy_tree);
    // The verified copy must still be there after a power cut once the move commits to it.
    if (ok && !plat_sync_folder(dst)) {
        move_fail(job, "Couldn't create", dst);
        ok = false;
    }
    return ok;
}

bool same_bytes(MoveJob* job, const char* a, const char* b) {
    int fa = open(a, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fa < 0) return false;
    int fb = open(b, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fb < 0) {
        close(fa);
        return false;
    }
    bool ok = true;
    for (;;) {
        if (stop_cancelled(job)) {
            ok = false;
            break;
        }
        ssize_t na = read_full(fa, job->buf_a, MOVE_CHUNK);
        ssize_t nb = read_full(fb, job->buf_b, MOVE_CHUNK);
        if (na < 0 || nb < 0) {
            ok = false;
            break;
        }
        if (na != nb || memcmp(job->buf_a, job->buf_b, (size_t)na) != 0) {
            errno = 0;
            ok = false;
            break;
        }
        if (na == 0) break;
        job->done += (u64)na;
        report(job);
    }
    int e = errno;
    close(fa);
    close(fb);
    errno = e;
    return ok;
}

bool check_tree(MoveJob* job, const char* src, const char* dst) {
    errno = 0;
    struct stat ss, ds;
    for (const char* p : {src, dst}) {
        struct stat& st = p == src ? ss : ds;
        if (lstat(p, &st) != 0) {
            move_fail(job, "Missing in the copy:", dst);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            errno = EPERM;
            move_fail(job, "Missing in the copy:", dst);
            return false;
        }
    }
    if (S_ISDIR(ss.st_mode) != S_ISDIR(ds.st_mode) || S_ISREG(ss.st_mode) != S_ISREG(ds.st_mode)) {
        errno = 0;
        move_fail(job, "Differs in the copy:", dst);
        return false;
    }
    if (S_ISREG(ss.st_mode)) {
        if (ss.st_size != ds.st_size) errno = 0;
        if (ss.st_size != ds.st_size || !same_bytes(job, src, dst)) {
            move_fail(job, "Differs in the copy:", dst);
            return false;
        }
        paths_step("file checked");
        return true;
    }
    if (!S_ISDIR(ss.st_mode)) return true;
    return each_entry(job, src, dst, check_tree);
}

// ---- Operations ---------------------------------------------------------------------------------

void rt_data_target(const char* chosen, DataTarget* target) {
    memset(target, 0, sizeof *target);
    snprintf(target->path, sizeof target->path, "%s", chosen);
    char r[RESOLVE_SIZE], root[RESOLVE_SIZE];
    if (!resolve(chosen, r) || !is_dir(r) || !resolve(rt_data_root(), root)) {
        snprintf(target->message, sizeof target->message, "That folder can't be opened.");
        return;
    }
    const char* home = rt_data_home();
    bool r_home = same_dir(r, home);
    bool whole = r_home || usable_dir(r)
                     ? rt_fmt_whole(target->path, sizeof target->path, "%s", r)
                     : rt_fmt_whole(target->path, sizeof target->path, "%s%s%s", r, strcmp(r, "/") ? "/" : "",
                                    "ZORV Vuvavu");
    if (!whole) {
        snprintf(target->path, sizeof target->path, "%s", r);
        snprintf(target->message, sizeof target->message, "That folder can't be opened.");
        return;
    }
    const char* path = target->path;
    bool path_home = same_dir(path, home);

    if (path_home) target->has_data = any_entry(path) && !has_marker(path, MARK_INCOMPLETE);
    else target->has_data = has_own_data(path) && !has_marker(path, MARK_INCOMPLETE);

    target->move_bytes = entries_size(rt_data_root());
    struct statvfs vfs;
    if (statvfs(r, &vfs) == 0) target->free_bytes = (u64)vfs.f_bavail * (u64)vfs.f_frsize;
    struct stat sr, sroot;
    bool same_volume = stat(r, &sr) == 0 && stat(root, &sroot) == 0 && sr.st_dev == sroot.st_dev;
    target->need_bytes = kMargin + (same_volume ? 0 : target->move_bytes);

    const char* why = nullptr;
    if (!strcmp(path, root)) why = "That's the data folder already.";
    else if (within(path, root)) why = "That folder is inside the data folder.";
    else if (within(root, path)) why = "That folder holds the data folder.";
    else if (!writable(r)) why = "ZORV Vuvavu can't write to that folder.";
    else if (!path_home && !usable_dir(path)) why = "Choose an empty folder.";
    if (why) snprintf(target->message, sizeof target->message, "%s", why);
}

bool rt_data_use(const char* folder, char* message, size_t size) {
    if (message && size) message[0] = 0;
    if (protected_dir(folder)) {
        set_message(message, size, "Choose an empty folder.");
        return false;
    }
    if (!prepare_target(folder, message, size)) return false;
    if (!point_to(folder)) {
        char text[PATHS_SIZE + 64];
        snprintf(text, sizeof text, "Couldn't save the data folder's location in %s.", rt_data_home());
        set_message(message, size, text);
        return false;
    }
    rt_log("[paths] data folder: %s from the next start\n", folder);
    return true;
}

bool rt_data_move(const char* folder, MoveProgress progress, char* message, size_t size) {
    if (message && size) message[0] = 0;
    char root[PATHS_SIZE];
    snprintf(root, sizeof root, "%s", rt_data_root());

    // Checked before anything in the target is touched: preparing a folder removes an unfinished
    // copy from it, which must never happen inside the data folder itself.
    char t[RESOLVE_SIZE];
    if (!resolve(folder, t) || overlap(t, root)) {
        set_message(message, size, "That folder is inside the data folder.");
        return false;
    }
    if (protected_dir(t)) {
        set_message(message, size, "Choose an empty folder.");
        return false;
    }
    if (!prepare_target(folder, message, size)) return false;
    if (!resolve(folder, t) || overlap(t, root)) {
        set_message(message, size, "That folder is inside the data folder.");
        return false;
    }
    bool t_home = same_dir(t, rt_data_home());
    if (any_entry(t)) {
        set_message(message, size,
                    t_home || has_own_data(t) ? "That folder already has ZORV Vuvavu data." : "Choose an empty folder.");
        return false;
    }
    // Anything else in the target would be mixed with the data and, at a later move away from
    // it, left behind in a folder the program then considers its own.
    if (!t_home && !only_ignorable(t, true)) {
        set_message(message, size, "Choose an empty folder.");
        return false;
    }

    g_move_cancel.store(0);
    std::unique_ptr<unsigned char[]> buf_a(new (std::nothrow) unsigned char[MOVE_CHUNK]);
    std::unique_ptr<unsigned char[]> buf_b(new (std::nothrow) unsigned char[MOVE_CHUNK]);
    MoveJob job{progress, 0, entries_size(root), 0, message, size, buf_a.get(), buf_b.get()};

    char mark_incomplete[RESOLVE_SIZE + 64], mark_to[PATHS_SIZE + 64], mark_from[RESOLVE_SIZE + 64];
    snprintf(mark_incomplete, sizeof mark_incomplete, "%s/%s", t, MARK_INCOMPLETE);
    snprintf(mark_to, sizeof mark_to, "%s/%s", root, MARK_MOVE_TO);
    snprintf(mark_from, sizeof mark_from, "%s/%s", t, MARK_MOVE_FROM);

    auto failure = [&]() {
        rt_log("[paths] move failed: %s\n", message && size ? message : "");
        remove_partial(t);
        unlink(mark_to);
        plat_sync_folder_of(mark_to);
        paths_step("move rolled back");
        return false;
    };

    if (!buf_a || !buf_b || !write_line(mark_incomplete, root) || !write_line(mark_to, t)) {
        if (!buf_a || !buf_b) errno = ENOMEM;
        move_fail(&job, "Couldn't write to", t);
        rt_log("[paths] moving the data (%.2f GB) from %s to %s\n", job.total / 1e9, root, t);
        return failure();
    }
    rt_log("[paths] moving the data (%.2f GB) from %s to %s\n", job.total / 1e9, root, t);

    char s[PATHS_SIZE + 64], d[RESOLVE_SIZE + 64];
    for (int phase = 0; phase < 2; phase++) {
        job.phase = phase;
        job.done = 0;
        report_start(&job);
        for (const char* entry : DATA_ENTRIES) {
            snprintf(s, sizeof s, "%s/%s", root, entry);
            snprintf(d, sizeof d, "%s/%s", t, entry);
            if (!entry_exists(s)) continue;
            bool ok = phase == 0 ? copy_tree(&job, s, d) : check_tree(&job, s, d);
            if (!ok) return failure();
            if (stop_cancelled(&job)) return failure();
        }
        if (phase == 0 && !plat_sync_folder(t)) {
            move_fail(&job, "Couldn't write to", t);
            return failure();
        }
    }
    buf_a.reset();
    buf_b.reset();
    job.buf_a = job.buf_b = nullptr;
    if (stop_cancelled(&job)) return failure();

    // Commit: from here on the copy is complete and a start that finds it will keep it.
    if (!write_line(mark_from, root) || unlink(mark_incomplete) != 0) {
        move_fail(&job, "Couldn't write to", t);
        return failure();
    }
    plat_sync_folder_of(mark_incomplete);
    paths_step("committed");
    if (!point_to(t)) {
        char text[PATHS_SIZE + 64];
        snprintf(text, sizeof text, "Couldn't save the data folder's location in %s.", rt_data_home());
        job_message(&job, text);
        return failure();
    }
    rt_log("[paths] data moved to %s\n", t);
    finish_moves(t, progress);
    return true;
}

void rt_data_move_cancel() { g_move_cancel.store(1); }

void rt_paths_restart() {
    rt_log("[paths] restarting\n");
    fflush(stderr);
    const char* start = rt_start_dir();
    if (!start[0] || chdir(start) != 0) rt_log("[paths] can't go back to %s\n", start);
    plat_exec(nullptr);
}
