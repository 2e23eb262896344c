// The data folder: its choice at start, program resources, guarded removal of game files, and the
// start-up half of the data-folder move (finishing or rolling back a move cut off earlier).
#include "core/data_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/log.h"
#include "plat/plat.h"

const char* const DATA_ENTRIES[DATA_ENTRY_COUNT] = {
    "save", "seeds", "zorvrecomp.ini", "yqrecomp.ini", "fonts", "gamecontrollerdb.txt", "cache", "extracted",
};

const char* const GAME_FILE_NAMES[GAME_FILE_COUNT] = {
    "exefs",     "romfs",   "romfs.bin", "zorvgame.so", "zorvgame.so.id", ".gamebuild", ".zigcache",
    ".extract", "extract.log", "xci_secure", "nso_raw", "update_pfs", ".DS_Store",
};

namespace {

char g_start[PATHS_SIZE];
char g_exe_dir[PATHS_SIZE];
char g_home[PATHS_SIZE];
char g_root[PATHS_SIZE];
bool g_dev;

std::atomic<PathsStepHook> g_step_hook{nullptr};

const char* const kTitle = "ZORV Vuvavu";


bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Present as an entry of its own, including a link whose target is gone.
bool entry_exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

const char* env_nonempty(const char* name) {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

// The program's folder: its file name cut at the last "/".
void exe_dir(char* out, size_t size) {
    out[0] = 0;
    char exe[PATHS_SIZE];
    if (!plat_exe_path(exe, sizeof exe)) return;
    char* slash = strrchr(exe, '/');
    if (!slash) return;
    if (slash == exe) slash++;  // a program in "/" keeps "/"
    *slash = 0;
    snprintf(out, size, "%s", exe);
}

void default_home(char* out, size_t size) {
    const char* env = env_nonempty("YQVUZURA_DATA_HOME");
    if (env) {
        snprintf(out, size, "%s", env);
        return;
    }
    char dir[PATHS_SIZE];
    exe_dir(dir, sizeof dir);
    snprintf(out, size, "%s", dir);
}

// The pointer file's first line, or false when it is missing, unreadable or its line is empty.
bool pointer_root(const char* home, char* out, size_t size) {
    char path[PATHS_SIZE + 32];
    if (!rt_fmt_whole(path, sizeof path, "%s/%s", home, POINTER_FILE)) return false;
    return read_first_line(path, out, size) && out[0];
}

[[noreturn]] void fail(const char* candidate) {
    char text[PATHS_SIZE + 400];
    snprintf(text, sizeof text,
             "ZORV Vuvavu can't write to its folder:\n%s\n\nIt keeps game files, saves and seeds next to the "
             "program. Move the \"ZORV Vuvavu\" folder somewhere you can write to (e.g. Documents or Desktop, "
             "not Program Files) and start it again.",
             candidate);
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
    const char* ok[] = {"OK"};
    plat_message_box(2, kTitle, text, ok, 1, 0, 0);
    exit(1);
}

// A pointer to a folder that is not there: ask whether to wait for it, fall back or quit. Answers
// true when the pointer file should be read again.
bool ask_missing_root(const char* missing) {
    char text[PATHS_SIZE + 200];
    snprintf(text, sizeof text,
             "ZORV Vuvavu's data folder isn't available:\n%s\n\nIf it's on a drive that isn't connected, connect "
             "it and try again.",
             missing);
    const char* buttons[] = {"Try again", "Use the default folder", "Quit"};
    int answer = plat_message_box(1, kTitle, text, buttons, 3, 0, 2);
    if (answer < 0) {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
        exit(1);
    }
    if (answer == 1) {
        char path[PATHS_SIZE + 32];
        snprintf(path, sizeof path, "%s/%s", g_home, POINTER_FILE);
        unlink(path);
        return true;
    }
    if (answer == 2) exit(1);
    return true;
}

// Lexical absolute form of a path that cannot be resolved: joined to the working folder, with
// ".", ".." and repeated slashes folded away.
bool absolute_form(const char* path, char* out, size_t size) {
    char joined[2 * RESOLVE_SIZE + 8];
    if (path[0] == '/') {
        if (!rt_fmt_whole(joined, sizeof joined, "%s", path)) return false;
    } else {
        char cwd[RESOLVE_SIZE];
        if (!getcwd(cwd, sizeof cwd)) return false;
        if (!rt_fmt_whole(joined, sizeof joined, "%s/%s", cwd, path)) return false;
    }
    size_t n = 0;
    char* save = nullptr;
    char buf[sizeof joined];
    memcpy(buf, joined, sizeof joined);
    out[0] = 0;
    for (char* part = strtok_r(buf, "/", &save); part; part = strtok_r(nullptr, "/", &save)) {
        if (!strcmp(part, ".")) continue;
        if (!strcmp(part, "..")) {
            while (n > 0 && out[n - 1] != '/') n--;
            if (n > 0) n--;
            out[n] = 0;
            continue;
        }
        size_t len = strlen(part);
        if (n + 1 + len + 1 > size) return false;
        out[n++] = '/';
        memcpy(out + n, part, len);
        n += len;
        out[n] = 0;
    }
    if (n == 0) {
        if (size < 2) return false;
        strcpy(out, "/");
    }
    return true;
}

void remove_entry(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return;
    // A link is removed itself, never what it points to.
    if (S_ISDIR(st.st_mode)) plat_remove_tree(path);
    else unlink(path);
}

// A marker names `root` when its first line resolves to the same folder.
bool marker_names(const char* folder, const char* marker, const char* root) {
    char path[RESOLVE_SIZE + 64], line[PATHS_SIZE];
    if (!rt_fmt_whole(path, sizeof path, "%s/%s", folder, marker)) return false;
    return read_first_line(path, line, sizeof line) && line[0] && same_dir(line, root);
}

// Where the process was started from holds "extracted": a source checkout or a portable run that
// keeps its data in place.
bool start_is_checkout() { return is_dir("extracted"); }

bool game_dir_ok(const char* dir) {
    char trimmed[RESOLVE_SIZE];
    if (!rt_fmt_whole(trimmed, sizeof trimmed, "%s", dir)) return false;
    for (size_t n = strlen(trimmed); n > 1 && trimmed[n - 1] == '/'; n--) trimmed[n - 1] = 0;
    if (is_link(trimmed)) {
        rt_log("[paths] %s is a link (symlink / junction): its game files are not ours to delete\n", dir);
        return false;
    }
    char root[RESOLVE_SIZE], want[RESOLVE_SIZE + 16], got[RESOLVE_SIZE];
    if (!g_root[0] || !resolve(g_root, root)) return false;
    snprintf(want, sizeof want, "%s%sextracted", root, strcmp(root, "/") ? "/" : "");
    if (!resolve(trimmed, got) || strcmp(got, want) != 0) {
        rt_log("[paths] %s resolves to %s, not the data folder's %s\n", dir, got, want);
        return false;
    }
    return true;
}

u64 tree_size(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return 0;
    if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? (u64)st.st_size : 0;
    DIR* d = opendir(path);
    if (!d) return 0;
    u64 sum = 0;
    char child[2048];
    while (dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (!rt_fmt_whole(child, sizeof child, "%s/%s", path, e->d_name)) continue;
        sum += tree_size(child);
    }
    closedir(d);
    return sum;
}

}  // namespace

// ---- Shared helpers -----------------------------------------------------------------------------

void rt_paths_set_step_hook(PathsStepHook hook) { g_step_hook.store(hook); }

void paths_step(const char* step) {
    if (PathsStepHook hook = g_step_hook.load(std::memory_order_relaxed)) hook(step);
}

void make_dirs(const char* path) {
    char buf[RESOLVE_SIZE * 2];
    if (!rt_fmt_whole(buf, sizeof buf, "%s", path) || !buf[0]) return;
    for (size_t i = 1; buf[i]; i++) {
        if (buf[i] != '/') continue;
        buf[i] = 0;
        mkdir(buf, 0777);
        buf[i] = '/';
    }
    mkdir(buf, 0777);
}

bool read_first_line(const char* path, char* out, size_t size) {
    if (size == 0) return false;
    out[0] = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t cap = size - 1 < 1023 ? size - 1 : 1023;
    size_t n = 0;
    bool ok = true;
    while (n < cap) {
        ssize_t r = read(fd, out + n, cap - n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        n += (size_t)r;
    }
    close(fd);
    out[n] = 0;
    out[strcspn(out, "\r\n")] = 0;
    return ok;
}

bool resolve(const char* path, char out[RESOLVE_SIZE]) {
    if (!path || !path[0]) return false;
    char buf[PATH_MAX];
    if (realpath(path, buf)) {
        if (strlen(buf) >= RESOLVE_SIZE) return false;
        strcpy(out, buf);
        return true;
    }
    return absolute_form(path, out, RESOLVE_SIZE);
}

bool within(const char* path, const char* folder) {
    size_t n = strlen(folder);
    while (n > 1 && folder[n - 1] == '/') n--;
    if (n == 0) return false;
    // Everything absolute lies within "/"; the general rule below would want "//" for that.
    if (n == 1 && folder[0] == '/') return path[0] == '/';
    if (strncmp(path, folder, n) != 0) return false;
    return path[n] == 0 || path[n] == '/';
}

bool overlap(const char* a, const char* b) {
    char ra[RESOLVE_SIZE], rb[RESOLVE_SIZE];
    if (!resolve(a, ra) || !resolve(b, rb)) return true;
    return within(ra, rb) || within(rb, ra);
}

bool same_dir(const char* a, const char* b) {
    char ra[RESOLVE_SIZE], rb[RESOLVE_SIZE];
    return resolve(a, ra) && resolve(b, rb) && strcmp(ra, rb) == 0;
}

bool writable(const char* folder) {
    char path[RESOLVE_SIZE + 32];
    if (!rt_fmt_whole(path, sizeof path, "%s/.write_test", folder)) return false;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = close(fd) == 0;
    unlink(path);
    return ok;
}

bool protected_dir(const char* path) {
    char r[RESOLVE_SIZE];
    if (!resolve(path, r)) return true;
    if (!strcmp(r, "/")) return true;
    const char* home = env_nonempty("HOME");
    return home && same_dir(r, home);
}

void remove_partial(const char* folder) {
    rt_log("[paths] removing an unfinished copy of the data in %s\n", folder);
    char path[RESOLVE_SIZE + 64];
    for (const char* entry : DATA_ENTRIES) {
        if (!rt_fmt_whole(path, sizeof path, "%s/%s", folder, entry)) continue;
        if (!entry_exists(path)) continue;
        remove_entry(path);
        paths_step("partial entry removed");
    }
    // The markers go last: while they remain, a cut-off removal is simply repeated at the next start.
    // A marker write cut off between its temporary file and the rename leaves that file too.
    for (const char* name : {MARK_MOVE_FROM ".tmp", MARK_INCOMPLETE ".tmp", MARK_MOVE_FROM, MARK_INCOMPLETE}) {
        if (!rt_fmt_whole(path, sizeof path, "%s/%s", folder, name)) continue;
        unlink(path);
    }
    plat_sync_folder_of(path);
    paths_step("partial markers removed");
}

void finish_moves(const char* root, MoveProgress progress) {
    char marker[RESOLVE_SIZE + 64], line[PATHS_SIZE];

    // A move away from root that was cut off before the pointer file was switched: roll it back.
    snprintf(marker, sizeof marker, "%s/%s", root, MARK_MOVE_TO ".tmp");
    unlink(marker);
    snprintf(marker, sizeof marker, "%s/%s", root, MARK_MOVE_TO);
    if (read_first_line(marker, line, sizeof line) && line[0]) {
        char target[PATHS_SIZE];
        snprintf(target, sizeof target, "%s", line);
        // The copy is ours to remove only when one of its own markers names root as its source.
        bool unfinished = marker_names(target, MARK_INCOMPLETE, root) || marker_names(target, MARK_MOVE_FROM, root);
        if (unfinished && !overlap(root, target) && !protected_dir(target)) remove_partial(target);
        unlink(marker);
        plat_sync_folder_of(marker);
        paths_step("move_to removed");
    }

    // A finished move to root whose old copy is still there: remove that copy.
    snprintf(marker, sizeof marker, "%s/%s", root, MARK_MOVE_FROM);
    if (!read_first_line(marker, line, sizeof line) || !line[0]) return;
    char from[PATHS_SIZE];
    snprintf(from, sizeof from, "%s", line);
    if (!overlap(root, from) && is_dir(from) && !protected_dir(from)) {
        // Only a folder that still says it was moved here is the old copy; anything else the marker
        // names is left alone (the marker may be stale, copied or edited).
        if (marker_names(from, MARK_MOVE_TO, root)) {
            rt_log("[paths] removing the old copy of the data in %s\n", from);
            char path[RESOLVE_SIZE + 64];
            for (int i = 0; i < DATA_ENTRY_COUNT; i++) {
                if (rt_fmt_whole(path, sizeof path, "%s/%s", from, DATA_ENTRIES[i])) remove_entry(path);
                paths_step("old entry removed");
                if (progress) progress(2, (i + 1) * 0.125);
            }
            // The old copy's own marker goes after its entries, so a removal cut off half-way is
            // recognised and finished at the next start.
            snprintf(path, sizeof path, "%s/%s", from, MARK_MOVE_TO);
            unlink(path);
            plat_sync_folder_of(path);
            paths_step("old move_to removed");
            char cwd[RESOLVE_SIZE], rcwd[RESOLVE_SIZE], rfrom[RESOLVE_SIZE];
            if (getcwd(cwd, sizeof cwd) && resolve(cwd, rcwd) && resolve(from, rfrom) && within(rcwd, rfrom)) {
                if (chdir(root) != 0) rt_log("[paths] can't leave %s\n", from);
            }
            if (!g_home[0] || !same_dir(from, g_home)) rmdir(from);
        } else {
            rt_log("[paths] %s was not moved to %s: leaving it alone\n", from, root);
        }
    }
    unlink(marker);
    plat_sync_folder_of(marker);
    paths_step("move_from removed");
}

// ---- The data folder ----------------------------------------------------------------------------

void rt_paths_init() {
    if (!getcwd(g_start, sizeof g_start)) g_start[0] = 0;
    exe_dir(g_exe_dir, sizeof g_exe_dir);
    default_home(g_home, sizeof g_home);
    g_dev = false;

    char candidate[PATHS_SIZE];
    const char* env_root = env_nonempty("YQVUZURA_DATA_ROOT");
    if (env_root) {
        snprintf(candidate, sizeof candidate, "%s", env_root);
    } else if (start_is_checkout()) {
        snprintf(candidate, sizeof candidate, "%s", g_start);
        g_dev = true;
    } else {
        snprintf(candidate, sizeof candidate, "%s", g_home);
        char pointed[PATHS_SIZE];
        while (pointer_root(g_home, pointed, sizeof pointed)) {
            if (is_dir(pointed) && writable(pointed)) {
                snprintf(candidate, sizeof candidate, "%s", pointed);
                break;
            }
            ask_missing_root(pointed);
        }
    }

    make_dirs(candidate);
    if (!is_dir(candidate) || !writable(candidate) || chdir(candidate) != 0) fail(candidate);

    if (!getcwd(g_root, sizeof g_root)) snprintf(g_root, sizeof g_root, "%s", candidate);
    rt_log("[paths] data: %s\n", g_root);

    if (!g_dev && !env_root) finish_moves(g_root, nullptr);
}

const char* rt_data_root() { return g_root; }
const char* rt_data_home() { return g_home; }
const char* rt_start_dir() { return g_start; }
bool rt_dev_mode() { return g_dev; }

const char* rt_data_root_fixed() {
    if (env_nonempty("YQVUZURA_DATA_ROOT")) return "Set by YQVUZURA_DATA_ROOT.";
    if (g_dev) return "A source checkout uses its own folder.";
    return nullptr;
}

bool rt_data_root_early(char* buf, size_t size) {
    if (size == 0) return false;
    if (const char* env = env_nonempty("YQVUZURA_DATA_ROOT")) return rt_fmt_whole(buf, size, "%s", env);
    if (start_is_checkout()) return false;
    char home[PATHS_SIZE], pointed[PATHS_SIZE];
    default_home(home, sizeof home);
    if (pointer_root(home, pointed, sizeof pointed) && is_dir(pointed))
        return rt_fmt_whole(buf, size, "%s", pointed);
    return rt_fmt_whole(buf, size, "%s", home);
}

bool rt_resource(const char* name, const char* devpath, char* buf, size_t size) {
    char exe[PATHS_SIZE], start[PATHS_SIZE];
    // Callers may look resources up before the data folder is chosen.
    if (g_exe_dir[0]) snprintf(exe, sizeof exe, "%s", g_exe_dir);
    else exe_dir(exe, sizeof exe);
    if (g_start[0]) snprintf(start, sizeof start, "%s", g_start);
    else if (!getcwd(start, sizeof start)) start[0] = 0;

    char path[3 * PATHS_SIZE];
    auto try_form = [&](const char* a, const char* fmt, const char* b) {
        if (!a || !b || !a[0]) return false;
        if (!rt_fmt_whole(path, sizeof path, fmt, a, b)) return false;
        struct stat st;
        return stat(path, &st) == 0;
    };
    if (try_form(exe, "%s/%s", name) || try_form(exe, "%s/../Resources/%s", name) ||
        try_form(start, "%s/%s", devpath) || try_form(exe, "%s/../%s", devpath))
        return size > 0 && rt_fmt_whole(buf, size, "%s", path);
    return false;
}

// ---- Game files ---------------------------------------------------------------------------------

bool rt_remove_game_file(const char* dir, const char* name) {
    bool known = false;
    for (const char* n : GAME_FILE_NAMES) known = known || !strcmp(n, name);
    if (!known || !game_dir_ok(dir)) {
        rt_log("[paths] refusing to delete %s/%s (not app-created game files in the data root)\n", dir, name);
        return false;
    }
    char path[RESOLVE_SIZE + 64];
    if (!rt_fmt_whole(path, sizeof path, "%s/%s", dir, name)) return false;
    struct stat st;
    if (lstat(path, &st) != 0) return true;
    if (S_ISLNK(st.st_mode)) {
        rt_log("[paths] refusing to delete %s (a link)\n", path);
        return false;
    }
    char root[RESOLVE_SIZE], base[RESOLVE_SIZE + 16], got[RESOLVE_SIZE];
    bool have_root = g_root[0] && resolve(g_root, root);
    if (have_root) snprintf(base, sizeof base, "%s%sextracted", root, strcmp(root, "/") ? "/" : "");
    size_t n = have_root ? strlen(base) : 0;
    if (!have_root || !resolve(path, got) || strlen(got) <= n || strncmp(got, base, n) != 0 || got[n] != '/') {
        rt_log("[paths] refusing to delete %s (resolves outside %s)\n", path, have_root ? base : "the data folder");
        return false;
    }
    if (S_ISDIR(st.st_mode)) return plat_remove_tree(path);
    return unlink(path) == 0;
}

bool rt_remove_game_files(const char* dir) {
    if (!game_dir_ok(dir)) {
        rt_log("[paths] refusing to delete game files in %s (not <data root>/extracted)\n", dir);
        return false;
    }
    bool all = true;
    for (const char* name : GAME_FILE_NAMES) all = rt_remove_game_file(dir, name) && all;
    rmdir(dir);  // only when nothing else is left in it
    return all;
}

u64 rt_tree_size(const char* path) { return tree_size(path); }

u64 rt_game_files_size(const char* dir) {
    u64 sum = 0;
    char path[RESOLVE_SIZE + 64];
    for (const char* name : GAME_FILE_NAMES)
        if (rt_fmt_whole(path, sizeof path, "%s/%s", dir, name)) sum += tree_size(path);
    return sum;
}
