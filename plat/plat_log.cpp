// Session log, its publication as "zorvrecomp.log", pruning of old logs, console output for the
// command-line export and the processor check at start.
//
// Every start that has no terminal, file or pipe on standard error writes its output into a
// backup file of its own ("zorvrecomp-backup-<time>-<pid>.log") in the program's folder and makes
// "zorvrecomp.log" a hard link to it, so users always find the newest session under one name
// while the last few sessions stay around. Processes of the same folder serialise set-up and
// publication with an flock on a lock file; a running process marks its log as in use with a
// shared open-file-description lock on its last possible byte, so pruning never deletes it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "plat/log.h"
#include "plat/plat.h"

char g_log_path[PLAT_PATH_MAX];
char g_log_latest[PLAT_PATH_MAX];
char g_log_tag[PLAT_PATH_MAX + 16];

namespace {

int g_log_lock = -1;  // lock file shared by the processes of one log folder; kept for our life
int g_log_fd = -1;    // our session log; holds the in-use mark
u64 g_log_time = 0;   // file time of this session's start (names of its files)
bool g_legacy_unkept = false;  // an older "zorvrecomp.log" could not be copied aside

bool g_cli = false;
bool g_cli_attached = false;
bool g_cli_console = false;
int g_cli_out = -1;

constexpr off_t IN_USE_BYTE = 0x7FFFFFFFFFFFFFFFLL;
constexpr int LOCK_WAIT_MS = 5000;
constexpr int KEEP_BACKUPS = 5;
constexpr char BACKUP_PREFIX[] = "zorvrecomp-backup";
constexpr char CPU_TEXT[] =
    "ZORV Vuvavu needs a CPU with AVX2 (Intel Haswell / 2013 or newer, AMD Excavator / Zen or "
    "newer).";

// Times in log names are Windows file times (100 ns units since 1601), so names and their order
// read the same on every build of the program.
constexpr u64 FILETIME_UNIX_EPOCH = 116444736000000000ULL;

u64 filetime_of(i64 sec, i64 nsec) {
    return (u64)sec * 10000000ULL + (u64)nsec / 100 + FILETIME_UNIX_EPOCH;
}

u64 filetime_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return filetime_of(ts.tv_sec, ts.tv_nsec);
}

// Descriptors we keep must never land on 0-2: standard output and error are redirected onto the
// log later, which would silently close them.
int keep_high(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int hi = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    close(fd);
    errno = e;
    return hi;
}

int open_high(const char* path, int flags, mode_t mode = 0644) {
    int fd;
    do fd = open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return keep_high(fd);
}

// The byte a live process holds shared; an exclusive lock on it succeeds only for a dead log.
bool mark_lock(int fd, short type) {
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = IN_USE_BYTE;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool lock_folder() {
    if (g_log_lock < 0) return false;
    for (int waited = 0;; waited += 10) {
        if (flock(g_log_lock, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (waited >= LOCK_WAIT_MS) return false;
        usleep(10000);
    }
}

void unlock_folder() {
    if (g_log_lock >= 0) flock(g_log_lock, LOCK_UN);
}

void sync_folder(const char* folder) {
    int d = open_high(folder, O_RDONLY | O_DIRECTORY);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
}

u64 fnv1a(const char* s) {
    u64 h = 0xcbf29ce484222325ULL;
    for (; *s; s++) h = (h ^ (u8)*s) * 0x100000001b3ULL;
    return h;
}

// Creation time as a file time: the birth time where the file system records one, else the time
// in a backup's name, else the last change of its contents.
bool creation_time(int dirfd, const char* name, bool use_name, u64* out) {
    struct statx sx{};
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return false;
    if (sx.stx_mask & STATX_BTIME) {
        *out = filetime_of(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
        return true;
    }
    unsigned long long t = 0;
    char c = 0;
    if (use_name && sscanf(name, "zorvrecomp-backup-%16llx%c", &t, &c) == 2 && c == '-') {
        *out = t;
        return true;
    }
    *out = filetime_of(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    return true;
}

bool has_birth_time(int dirfd, const char* name, u64* out) {
    struct statx sx{};
    if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) return false;
    if (!(sx.stx_mask & STATX_BTIME)) return false;
    *out = filetime_of(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return true;
}

bool backup_name(const char* name) {
    size_t n = strlen(name), p = sizeof BACKUP_PREFIX - 1;
    if (n < p + 1 + 4 || strncmp(name, BACKUP_PREFIX, p) != 0 || strcmp(name + n - 4, ".log") != 0)
        return false;
    for (size_t i = p; i < n - 4; i++)
        if (!strchr("-0123456789abcdef", name[i])) return false;
    return true;
}

// Copies src (from its start) into a new file dst; false (and no dst left) on any failure.
bool copy_to_new(int src, const char* dst, bool exclusive) {
    int out = open_high(dst, O_WRONLY | O_CREAT | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC));
    if (out < 0) return false;
    char buf[65536];
    off_t off = 0;
    bool ok = true;
    for (;;) {
        ssize_t r = pread(src, buf, sizeof buf, off);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        if (!plat_write_all(out, buf, (size_t)r)) {
            ok = false;
            break;
        }
        off += r;
    }
    if (ok && fsync(out) != 0) ok = false;
    if (close(out) != 0) ok = false;
    if (!ok) unlink(dst);
    return ok;
}

bool folder_writable(const char* folder) { return access(folder, W_OK | X_OK) == 0; }

bool make_folders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where logs go when the program's own folder cannot take them (installed read-only): the
// user's state folder, so the log is never lost silently.
bool state_folder(std::string* out) {
    const char* xdg = getenv("XDG_STATE_HOME");
    std::string base;
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = getenv("HOME");
        if (!home || home[0] != '/') return false;
        base = std::string(home) + "/.local/state";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    *out = base + "/zorvrecomp";
    return make_folders(*out);
}

// A terminal, a file or a pipe on standard error means someone reads it; a closed descriptor,
// /dev/null or a socket (desktop launchers, the journal) means nobody will.
bool stderr_is_read() {
    struct stat st{};
    if (fstat(2, &st) != 0) return false;
    if (isatty(2)) return true;
    return S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode);
}

void cpu_check() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
        __builtin_cpu_supports("bmi2"))
        return;
    rt_log("%s\n", CPU_TEXT);
    const char* ok[] = {"OK"};
    plat_message_box(2, "ZORV Vuvavu", CPU_TEXT, ok, 1, 0, 0);
    exit(1);
}

// Replaces "zorvrecomp.log" by a hard link to our log; where links are impossible, by a file
// holding our tag, which publish_log fills at exit.
void publish_at_start(const char* folder) {
    char tmp[PLAT_PATH_MAX];
    int n = snprintf(tmp, sizeof tmp, "%szorvrecomp-current-%016llx-%lu.tmp", folder,
                     (unsigned long long)g_log_time, (unsigned long)getpid());
    if (n < 0 || (size_t)n >= sizeof tmp) return;
    bool ready = link(g_log_path, tmp) == 0;
    if (!ready) {
        int fd = open_high(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
        if (fd >= 0) {
            ready = plat_write_all(fd, g_log_tag, strlen(g_log_tag));
            if (close(fd) != 0) ready = false;
        }
    }
    if (ready && rename(tmp, g_log_latest) == 0) sync_folder(folder);
    unlink(tmp);
}

void fail(const char* why, const char* what) {
    rt_log("[plat] no session log: %s %s (%s)\n", why, what, strerror(errno));
}

}  // namespace

void plat_init() {
    // abort() needs nothing here: it already ends the process without a dialog.
    const char* inherited = getenv("YQSVUZURA_LOG_FILE");
    bool inherit = inherited && inherited[0];
    if (!inherit && !g_cli && stderr_is_read()) {
        cpu_check();
        return;
    }
    std::string folder, note;
    char exe[PLAT_PATH_MAX];
    if (!plat_exe_path(exe, sizeof exe)) {
        fail("cannot find the program's file", "/proc/self/exe");
    } else {
        folder.assign(exe, strrchr(exe, '/') + 1);
        if (!folder_writable(folder.c_str())) {
            std::string state;
            if (state_folder(&state)) {
                note = "[plat] the program folder " + folder +
                       " is not writable; session logs are kept in " + state + "\n";
                folder = state + "/";
            } else {
                fail("the program folder is not writable and there is no state folder:",
                     folder.c_str());
                folder.clear();
            }
        }
    }
    while (!folder.empty()) {  // one pass; break ends the set-up
        int n = snprintf(g_log_latest, sizeof g_log_latest, "%szorvrecomp.log", folder.c_str());
        if (n < 0 || (size_t)n >= sizeof g_log_latest) {
            errno = ENAMETOOLONG;
            fail("the folder's path is too long:", folder.c_str());
            g_log_latest[0] = 0;
            break;
        }
        char lock_path[PLAT_PATH_MAX];
        n = snprintf(lock_path, sizeof lock_path, "%sYQSVuzura.logs.%016llx.lock", folder.c_str(),
                     (unsigned long long)fnv1a(g_log_latest));
        if (n < 0 || (size_t)n >= sizeof lock_path) {
            errno = ENAMETOOLONG;
            fail("the folder's path is too long:", folder.c_str());
            break;
        }
        g_log_lock = open_high(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW);
        if (g_log_lock < 0) g_log_lock = open_high(lock_path, O_RDONLY | O_NOFOLLOW);
        if (g_log_lock < 0) {
            fail("cannot open the lock file", lock_path);
            break;
        }
        if (!lock_folder()) {
            fail("another process holds the log lock", lock_path);
            close(g_log_lock);
            g_log_lock = -1;
            break;
        }
        g_log_time = filetime_now();
        if (inherit)
            n = snprintf(g_log_path, sizeof g_log_path, "%s", inherited);
        else
            n = snprintf(g_log_path, sizeof g_log_path, "%s%s-%016llx-%lu.log", folder.c_str(),
                         BACKUP_PREFIX, (unsigned long long)g_log_time, (unsigned long)getpid());
        auto give_up = [&] {
            g_log_path[0] = 0;
            unlock_folder();
        };
        if (n < 0 || (size_t)n >= sizeof g_log_path) {
            errno = ENAMETOOLONG;
            fail("the log's path is too long in", folder.c_str());
            give_up();
            break;
        }
        int fd = inherit ? open_high(g_log_path, O_RDWR | O_APPEND)
                         : open_high(g_log_path, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW);
        if (fd < 0) {
            fail("cannot open", g_log_path);
            give_up();
            break;
        }
        if (!mark_lock(fd, F_RDLCK)) {
            fail("cannot mark the log in use:", g_log_path);
            close(fd);
            if (!inherit) unlink(g_log_path);
            give_up();
            break;
        }
        const char* base = strrchr(g_log_path, '/');
        snprintf(g_log_tag, sizeof g_log_tag, "[session] %s\n", base ? base + 1 : g_log_path);
        fflush(stdout);
        fflush(stderr);
        int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (dup2(fd, 2) < 0 || dup2(fd, 1) < 0) {
            if (saved_err >= 0) dup2(saved_err, 2);
            if (saved_err >= 0) close(saved_err);
            fail("cannot redirect output into", g_log_path);
            close(fd);
            if (!inherit) unlink(g_log_path);
            give_up();
            break;
        }
        if (saved_err >= 0) close(saved_err);
        setvbuf(stderr, nullptr, _IONBF, 0);
        g_log_fd = fd;
        setenv("YQSVUZURA_LOG_FILE", g_log_path, 1);
        if (!inherit) {
            plat_write_all(fd, g_log_tag, strlen(g_log_tag));
            // A legacy log that could not be kept is not replaced: losing it is worse than an
            // out-of-date "zorvrecomp.log".
            keep_legacy_log(folder.c_str());
            if (!g_legacy_unkept) publish_at_start(folder.c_str());
            prune_logs(folder.c_str());
        }
        if (!note.empty()) rt_log("%s", note.c_str());
        atexit(publish_log);
        unlock_folder();
        break;
    }
    cpu_check();
}

void keep_legacy_log(const char* folder) {
    g_legacy_unkept = false;
    struct stat st{};
    if (lstat(g_log_latest, &st) != 0 || !S_ISREG(st.st_mode)) return;
    int fd = open_high(g_log_latest, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    char head[sizeof g_log_tag];
    ssize_t got = pread(fd, head, sizeof head, 0);
    size_t have = got > 0 ? (size_t)got : 0;
    u64 latest_birth = 0;
    bool latest_has_birth = has_birth_time(AT_FDCWD, g_log_latest, &latest_birth);
    DIR* d = opendir(folder);
    if (!d) {
        close(fd);
        return;
    }
    bool published = false;
    char tag[sizeof g_log_tag];
    // This session's own backup was made a moment ago: it never holds the older log, and a file
    // system that stamps births with a coarse clock may give it the older log's birth time.
    const char* own = strrchr(g_log_path, '/');
    own = own ? own + 1 : g_log_path;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "zorvrecomp-backup-", 18) != 0) continue;
        if (strcmp(e->d_name, own) == 0) continue;
        size_t len = strlen(e->d_name);
        if (len < 4 || strcmp(e->d_name + len - 4, ".log") != 0) continue;
        int t = snprintf(tag, sizeof tag, "[session] %s\n", e->d_name);
        if (t > 0 && (size_t)t <= have && memcmp(head, tag, (size_t)t) == 0) published = true;
        struct stat bst{};
        if (fstatat(dirfd(d), e->d_name, &bst, AT_SYMLINK_NOFOLLOW) == 0 &&
            bst.st_dev == st.st_dev && bst.st_ino == st.st_ino)
            published = true;
        u64 b = 0;
        if (latest_has_birth && has_birth_time(dirfd(d), e->d_name, &b) && b == latest_birth)
            published = true;
        if (published) break;
    }
    closedir(d);
    if (!published) {
        u64 made = 0;
        if (!creation_time(AT_FDCWD, g_log_latest, false, &made)) made = 0;
        char keep[PLAT_PATH_MAX];
        int n = snprintf(keep, sizeof keep, "%s%s-%016llx-0.log", folder, BACKUP_PREFIX,
                         (unsigned long long)made);
        bool kept = n > 0 && (size_t)n < sizeof keep &&
                    (copy_to_new(fd, keep, true) || errno == EEXIST);
        if (!kept) {
            g_legacy_unkept = true;
            rt_log("[plat] could not keep the older %s as %s (%s); it stays in place\n",
                   g_log_latest, n > 0 && (size_t)n < sizeof keep ? keep : folder,
                   strerror(errno));
        }
    }
    close(fd);
}

void publish_log() {
    if (!g_log_path[0] || g_log_lock < 0) return;
    if (!lock_folder()) return;
    fflush(stdout);
    fflush(stderr);
    int fd = open_high(g_log_latest, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        unlock_folder();
        return;
    }
    size_t n = strlen(g_log_tag);
    char head[sizeof g_log_tag];
    ssize_t got = pread(fd, head, n, 0);
    struct stat a{}, b{};
    bool ours = got == (ssize_t)n && memcmp(head, g_log_tag, n) == 0;
    if (ours && fstat(fd, &a) == 0 && fstat(2, &b) == 0 &&
        !(a.st_dev == b.st_dev && a.st_ino == b.st_ino) && g_log_fd >= 0) {
        // "zorvrecomp.log" holds only our tag (no hard links here): copy the whole log over it.
        std::string folder(g_log_latest, strrchr(g_log_latest, '/') + 1);
        char tmp[PLAT_PATH_MAX];
        int t = snprintf(tmp, sizeof tmp, "%szorvrecomp-current-%016llx-%lu.tmp", folder.c_str(),
                         (unsigned long long)filetime_now(), (unsigned long)getpid());
        if (t > 0 && (size_t)t < sizeof tmp && copy_to_new(g_log_fd, tmp, false)) {
            if (rename(tmp, g_log_latest) == 0)
                sync_folder(folder.c_str());
            else
                unlink(tmp);
        }
    }
    close(fd);
    unlock_folder();
}

void plat_terminate() {
    publish_log();
    plat_proc_kill_all();
    _exit(0);
}

void prune_logs(const char* folder) {
    struct Entry {
        std::string name;
        u64 made;
    };
    if (strlen(folder) + sizeof BACKUP_PREFIX + 8 >= PLAT_PATH_MAX) return;
    DIR* d = opendir(folder);
    if (!d) return;
    std::vector<Entry> list;
    while (dirent* e = readdir(d)) {
        if (!backup_name(e->d_name)) continue;
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        u64 made = 0;
        if (!creation_time(dirfd(d), e->d_name, true, &made)) continue;
        try {
            list.push_back({e->d_name, made});
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    std::sort(list.begin(), list.end(), [](const Entry& x, const Entry& y) {
        if (x.made != y.made) return x.made > y.made;
        return x.name > y.name;
    });
    for (size_t i = KEEP_BACKUPS; i < list.size(); i++) {
        int fd = openat(dirfd(d), list[i].name.c_str(),
                        O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (mark_lock(fd, F_WRLCK)) unlinkat(dirfd(d), list[i].name.c_str(), 0);
        close(fd);
    }
    closedir(d);
}

bool plat_cli_begin() {
    g_cli = true;
    struct stat st{};
    if (fstat(2, &st) == 0) {
        g_cli_out = fcntl(2, F_DUPFD_CLOEXEC, 3);
    } else {
        // Nothing on standard error: the controlling terminal is the parent's console.
        g_cli_out = open_high("/dev/tty", O_RDWR | O_NOCTTY);
        g_cli_attached = g_cli_out >= 0;
    }
    if (g_cli_out < 0) return false;
    g_cli_console = isatty(g_cli_out);
    return g_cli_console;
}

bool plat_cli_write(const void* bytes, size_t count) {
    if (g_cli_out < 0 || !(g_log_path[0] || g_cli_attached)) return false;
    return plat_write_all(g_cli_out, bytes, count);
}

bool plat_cli_tty() { return (g_log_path[0] || g_cli_attached) && g_cli_console; }
