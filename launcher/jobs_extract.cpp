// The game-file setup job: find the user's exefs and romfs, check them, copy them into the game
// root, build the game code and prepare shaders; and the checks of the copied game files.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "gamebuild/game_folders.h"
#include "gamebuild/game_version.h"
#include "gamebuild/gamebuild.h"
#include "launcher/launcher_jobs.h"
#include "core/data_root.h"
#include "guest/guest.h"
#include "plat/log.h"
#include "gpu/shaders/prep.h"
#include "plat/plat.h"

// Turns a folder the user chose into a checked and built copy under g_root, or builds from the
// copy already there. extract_thread stops background shader work, lets run_job find, copy, build
// and check in turn, and clears busy whichever step ended the job. Texts go through set_status and
// set_failure, while numeric progress goes to atomics that can be read without g_lock.
// g_romfs_count caches the last walk, with -1 meaning it must be taken again, so code that changes
// the copied files has to reset it.
#define LOG_AREA "[launcher] "

namespace {

// Depth is 0 in the romfs folder itself, so files down to depth 11 are counted and deeper ones add
// nothing.
constexpr int COUNT_MAX_DEPTH = 11;
constexpr int STRANGERS_LOGGED = 20;
constexpr size_t FIND_OUT_SIZE = 2200;
constexpr const char* k_incomplete_fmt = "Game files incomplete, %d of %d files";

struct Failure {
    const char* title;
    const char* hint;
};
// Row 4's hint is version_hint's; row 5 has a counted form.
const Failure k_failures[] = {
    {"No game files found in that folder",
     "Choose the folder that has the game's exefs and romfs folders in it."},
    {"Those are game packages, not game files",
     "ZORV Vuvavu needs the extracted exefs and romfs folders, not .xci, .nsp or .nca files."},
    {"Setup didn't finish", "Make sure there's about 12 GB free and try again."},
    {"Wrong version of the game", ""},
    {"Your game files are incomplete",
     "Some of the game's files are missing, usually from a copy or unzip that stopped partway. Copy "
     "them again and choose the folder again."},
    {"The game code didn't build",
     "Make sure there's about 2 GB free and try again. If it keeps happening, report it on GitHub."},
};
constexpr const char* k_incomplete_counted =
    "The romfs folder only has %d of the game's %d files, usually from a copy or unzip that stopped "
    "partway. Copy them again and choose the folder again.";

std::string fmt_incomplete(int count) {
    char buf[96];
    snprintf(buf, sizeof buf, k_incomplete_fmt, count, ROMFS_FILES_NEEDED);
    return buf;
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Carried through one recursive walk to match the files against a game version; without it
// count_files only counts and sums.
struct RomfsCheckWalk {
    RomfsCheck* check;  // null: every file is accepted
    size_t prefix;      // length of "<romfs>/"
    // Goes on counting past STRANGERS_LOGGED, so that recount can tell how many were left out of
    // the log.
    int strangers;
    std::string game;
    int copies;
};

// ---- Status texts ------------------------------------------------------------------------------

void set_failure(int index, int count, const char* extra) {
    // Indexes start at 1, since copy_refusal uses 0 for no failure; a number outside the table
    // leaves the status as it was.
    if (index < 1 || index > (int)(sizeof k_failures / sizeof k_failures[0])) return;
    const Failure& f = k_failures[index - 1];
    std::string hint;
    // A negative count means there is no number to show, so row 5 falls back to its fixed hint.
    if (index == 5 && count >= 0) {
        char buf[400];
        snprintf(buf, sizeof buf, k_incomplete_counted, count, ROMFS_FILES_NEEDED);
        hint = buf;
    } else {
        if (extra && *extra) hint = std::string(extra) + " ";
        hint += f.hint;
    }
    set_status(f.title, true, hint.c_str());
}

// Logs each combination of folder, result code and build ID once per process, because
// find_check_copy asks here directly and again through version_hint. Returns the first 16
// characters of the build ID, or an empty string when the code isn't 0.
std::string refused_main(const std::string& exefs) {
    static std::mutex mu;
    static std::set<std::string> logged;
    char id[64];
    int code = game_main_build_id((exefs + "/main").c_str(), id);
    std::string key = exefs + "|" + std::to_string(code) + "|" + id;
    bool fresh;
    {
        std::lock_guard<std::mutex> g(mu);
        fresh = logged.insert(key).second;
    }
    if (fresh) {
        if (code == 1)
            rt_log(LOG_AREA "game files: no exefs/main, or it can't be read\n");
        else if (code == 2)
            rt_log(LOG_AREA "game files: exefs/main isn't the game's program (no NSO0 header)\n");
        else
            rt_log(LOG_AREA "game files: unsupported version, exefs/main has build ID %s (this build runs %s)\n",
                   id, versions[0].build_id);
    }
    return code == 0 ? std::string(id, 16) : std::string();
}

std::string version_hint(const std::string& exefs) {
    std::string prefix = refused_main(exefs);
    std::string hint = std::string("ZORV Vuvavu runs ") + versions[0].label +
                       " only. Extract the exefs and romfs of that release and choose that folder.";
    if (!prefix.empty()) hint += " These files have build ID " + prefix + ".";
    return hint;
}

void set_version_failure(const std::string& exefs) {
    set_status("Wrong version of the game", true, version_hint(exefs).c_str());
}

// ---- Counting and checking ---------------------------------------------------------------------

int count_files(const std::string& folder, int depth, u64* bytes, RomfsCheckWalk* walk) {
    // A folder that is too deep or can't be opened counts as 0 instead of failing, so the problem
    // shows only as a low total.
    if (depth > COUNT_MAX_DEPTH) return 0;
    DIR* d = opendir(folder.c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = folder + "/" + e->d_name;
        struct stat st;
        // Only real folders are entered: a link to a folder could loop or lead out of the tree.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            n += count_files(path, depth + 1, bytes, walk);
            continue;
        }
        // stat overwrites st, so a link to a regular file counts with its target's size, while a
        // dangling link or a link to a folder is passed over.
        if (S_ISLNK(st.st_mode) && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
        if (!S_ISREG(st.st_mode)) continue;
        u64 size = (u64)st.st_size;
        if (!walk) {
            n++;
            if (bytes) *bytes += size;
            continue;
        }
        // Tested at the top level only; a match stays out of both the count and the byte sum.
        if (depth == 0 && game_romfs_exefs_copy(walk->game.c_str(), e->d_name, size)) {
            walk->copies++;
            continue;
        }
        // Files that aren't the game's are counted too, so a full count alone doesn't prove the
        // right files are there; g_romfs_missing covers that.
        n++;
        // With the root "/data/game" the prefix is 10 + 7 = 17, so
        // "/data/game/romfs/region_common/x" becomes "region_common/x".
        const char* rel = path.c_str() + (walk->prefix <= path.size() ? walk->prefix : 0);
        if (!game_romfs_check_file(walk->check, rel, size, bytes)) {
            if (walk->strangers++ < STRANGERS_LOGGED)
                rt_log(LOG_AREA "romfs: not one of the game's files: %s (%llu bytes)\n", rel,
                       (unsigned long long)size);
        }
    }
    closedir(d);
    return n;
}

namespace {

void recount(const std::string& root, const GameVersion* row) {
    u64 bytes = 0;
    RomfsCheckWalk walk{game_romfs_check_begin(row), root.size() + strlen("/romfs/"), 0, root, 0};
    int count = count_files(root + "/romfs", 0, &bytes, &walk);
    g_romfs_missing.store(game_romfs_check_end(walk.check));
    g_romfs_bytes.store(bytes);
    if (walk.copies > 0)
        rt_log(LOG_AREA "romfs: %d %s of the game code at the root, ignored\n", walk.copies,
               walk.copies == 1 ? "copy" : "copies");
    // With 25 strangers the walk logged 20, and this line reports the other 5.
    if (walk.strangers > STRANGERS_LOGGED)
        rt_log(LOG_AREA "romfs: %d more files that aren't the game's\n", walk.strangers - STRANGERS_LOGGED);
    if (g_romfs_missing.load() > 0)
        rt_log(LOG_AREA "romfs: %d of the game's files missing or changed\n", g_romfs_missing.load());
    u64 want = game_romfs_bytes(row);
    g_romfs_want.store(want);
    // A short count is already reported as incomplete, so sizes are compared only when enough
    // files are there; a want of 0 gives nothing to compare with.
    if (count >= ROMFS_FILES_NEEDED && want != 0 && want != bytes)
        rt_log(LOG_AREA "romfs: %llu bytes in %d files, this version's are %llu: damaged or changed game files\n",
               (unsigned long long)bytes, count, (unsigned long long)want);
    // Stored last: once the count is no longer -1, the missing, byte and wanted values of the same
    // walk are in place.
    g_romfs_count.store(count);
}

}  // namespace

// Returns an empty string when the copy passes, else the text to show. The walk runs only while
// g_romfs_count is -1; later calls reuse the number and don't notice romfs files that changed
// since.
std::string check_copied_files(const std::string& root) {
    if (!is_file(root + "/exefs/main")) return "No game files yet";
    const GameVersion* row = game_version_of(root.c_str());
    if (!row) {
        refused_main(root + "/exefs");
        return "Wrong version of the game";
    }
    if (!is_dir(root + "/romfs/region_common")) return fmt_incomplete(0);
    if (g_romfs_count.load() == -1) recount(root, row);
    int count = g_romfs_count.load();
    return count >= ROMFS_FILES_NEEDED ? std::string() : fmt_incomplete(count);
}

std::string check_game_files(const std::string& root) {
    std::string s = check_copied_files(root);
    if (s.empty() && !gamelib_present(root.c_str())) return "Game not built yet";
    return s;
}

// Returns false and leaves out untouched when the path can't be resolved, as when it doesn't
// exist.
bool real_path(const std::string& path, std::string* out) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return false;
    *out = buf;
    return true;
}

// ---- Build and preparation ---------------------------------------------------------------------

int job_count(i64 cores, u64 ram_mib) {
    // With at least one core, the result is the smaller of the cores and the whole GiB less 2, or
    // 1 below 4 GiB. 8 cores with 16384 MiB give 8, 16 cores with 8192 MiB give 6, and 4 cores
    // with 3072 MiB give 1.
    i64 gb = (i64)(ram_mib / 1024);
    if (cores < gb - 2) return (int)cores;
    if (gb < 4) return 1;
    return (int)(gb - 2);
}

int job_count_here() {
    SystemInfo info{};
    plat_system_info(&info);
    return job_count(plat_cpu_count(), info.ram >> 20);
}

void setup_progress(u64 done, u64 total) { g_done.store(g_phase_base.load() + done); }

void build_progress(double fraction, const char* text) {
    // Holds the address of the last text, not its characters, so set_status and its lock are used
    // only when a different pointer arrives.
    static std::atomic<const char*> last{nullptr};
    g_build_frac.store((float)fraction);
    if (text && last.exchange(text) != text) set_status(text);
}

bool build_cancelled() { return g_cancel_build.load(); }

bool build_game_code() {
    GamebuildJob job{build_progress, job_count_here(), build_cancelled, 0, nullptr};
    char msg[256] = "";
    g_build_frac.store(0.0f);
    int ok = gamebuild_run(g_root.c_str(), &job, msg, sizeof msg);
    // -1 means no build is running; it is restored on success, failure and cancel alike.
    g_build_frac.store(-1.0f);
    if (ok) return true;
    rt_log(LOG_AREA "game code: %s\n", msg);
    // A zero result covers a cancel as well as an error, and the flag tells them apart.
    if (g_cancel_build.load())
        set_status("Build cancelled. The finished parts are kept, so you can resume later.");
    else
        set_failure(6);
    return false;
}

void prep_progress(u64 done, u64 total) {
    // Both numbers share one atomic, so a reader never pairs a new done with an old total: done
    // sits in the upper 32 bits, total in the lower. 3 of 10 is stored as 3 << 32 | 10, with a
    // fraction of 0.3.
    g_prep_count.store(done << 32 | (total & 0xFFFFFFFFu));
    g_prep_frac.store(total ? (float)((double)done / (double)total) : 0.0f);
}

namespace {
// Negative values become 0, as a plain cast to u64 would turn them into huge counts.
void prep_progress_int(int done, int total) {
    prep_progress(done > 0 ? (u64)done : 0, total > 0 ? (u64)total : 0);
}
}  // namespace

void prepare_shaders(bool background) {
    // The background run's skip flag is cleared when it is started: a stop asked for before its
    // thread ran must not be lost.
    if (!background) g_prep_skip.store(0);
    g_prep_count.store(0);
    g_prep_frac.store(0.0f);
    if (!background) set_status("Preparing shaders");
    // No result is looked at here, so skipped shaders don't fail the setup.
    shader_prep_run((g_root + "/romfs").c_str(), prep_progress_int, &g_prep_skip);
    g_prep_frac.store(-1.0f);
}

void* bg_prep_thread(void*) {
    prepare_shaders(true);
    // Cleared last, because stop_bg_prep takes it as the sign that the shader run is over.
    g_bg_prep.store(false);
    return nullptr;
}

bool bg_prep_start() {
    // Set before the thread runs, so a job that starts at once already waits for it.
    g_prep_skip.store(0);
    g_bg_prep.store(true);
    if (thread_start_detached(bg_prep_thread, nullptr)) return true;
    // No thread will clear the flag now, and stop_bg_prep would wait for it forever.
    g_bg_prep.store(false);
    return false;
}

// ---- The job -----------------------------------------------------------------------------------

namespace {

// The copy deletes the game root's files first: the chosen folders must be apart from the game
// root, in both directions and by their real paths, and the root's volume must hold the copy,
// before anything is deleted. 0 when the copy may go ahead, else the failure's index.
int copy_refusal(const std::string& exefs, const std::string& romfs) {
    std::string root_real, exefs_real;
    if (real_path(exefs, &exefs_real) && real_path(g_root, &root_real)) {
        size_t n = root_real.size();
        // The character after the prefix must end a folder name: with the root "/data/game",
        // "/data/game/exefs" is refused but "/data/game2/exefs" is not.
        if (exefs_real.compare(0, n, root_real) == 0 &&
            (exefs_real.size() == n || exefs_real[n] == '/' || exefs_real[n] == '\\'))
            return 1;
    }
    char why[600];
    for (const std::string* src : {&exefs, &romfs}) {
        if (!romfs_copy_check(src->c_str(), g_root.c_str(), why, sizeof why)) {
            rt_log(LOG_AREA "copy refused: %s\n", why);
            return 1;
        }
    }
    if (!romfs_copy_check(exefs.c_str(), (g_root + "/exefs").c_str(), why, sizeof why) ||
        !romfs_copy_check(romfs.c_str(), (g_root + "/romfs").c_str(), why, sizeof why)) {
        rt_log(LOG_AREA "copy refused: %s\n", why);
        return 3;
    }
    return 0;
}

// Steps 4 to 8: false when the job ended with a failure.
bool find_check_copy(const std::string& src) {
    set_status("Looking for the game files...");
    char exefs_buf[FIND_OUT_SIZE], romfs_buf[FIND_OUT_SIZE];
    int packed = 0;
    romfs_find_game(src.c_str(), exefs_buf, sizeof exefs_buf, romfs_buf, sizeof romfs_buf, &packed);
    std::string exefs = exefs_buf, romfs = romfs_buf;
    if (exefs.empty() || romfs.empty()) {
        set_failure(packed ? 2 : 1);
        return false;
    }
    char label[128];
    if (!game_release_label(exefs.c_str(), label, sizeof label)) {
        refused_main(exefs);
        set_version_failure(exefs);
        return false;
    }
    rt_log(LOG_AREA "game files: version %s\n", label);
    // Counted in the source before anything is deleted, so an incomplete folder leaves the earlier
    // copy in place. Without a walk, names and sizes aren't compared.
    int count = count_files(romfs, 0, nullptr, nullptr);
    if (count < ROMFS_FILES_NEEDED) {
        rt_log(LOG_AREA "%s: %d of %d romfs files\n", romfs.c_str(), count, ROMFS_FILES_NEEDED);
        set_failure(5, count);
        return false;
    }
    // realpath resolves only existing paths, so the root must be there before copy_refusal
    // compares against it.
    make_dirs(g_root.c_str());
    if (int refusal = copy_refusal(exefs, romfs)) {
        set_failure(refusal);
        return false;
    }
    rt_remove_game_files(g_root.c_str());
    g_romfs_count.store(-1);
    make_dirs(g_root.c_str());
    // The total holds romfs bytes only, which is why the exefs copy below reports no progress.
    g_total.store(romfs_dir_bytes(romfs.c_str()));
    set_status("Copying the game files...");
    if (!romfs_copy_tree(exefs.c_str(), (g_root + "/exefs").c_str(), nullptr) ||
        !romfs_copy_tree(romfs.c_str(), (g_root + "/romfs").c_str(), setup_progress)) {
        set_failure(3);
        return false;
    }
    g_phase_base.store(g_total.load());
    g_done.store(g_total.load());
    std::lock_guard<std::mutex> g(g_lock);
    // With the source cleared, a retry after a failed or cancelled build can use the copied files;
    // the failures above return earlier and keep the folder.
    g_src.clear();
    return true;
}

void finish_checks() {
    g_romfs_count.store(-1);
    std::string s = check_game_files(g_root);
    if (s.empty()) {
        prepare_shaders(false);
        // The count is cached by now, so this repeats the quick checks without walking romfs
        // again.
        std::string again = check_copied_files(g_root);
        u64 want = g_romfs_want.load();
        if (again.empty() && (g_romfs_missing.load() > 0 || (want != 0 && want != g_romfs_bytes.load())))
            set_status("Game files damaged or changed", true,
                       "Copy your game files again, then choose that folder and set them up again.");
        else
            set_status("Game files ready.");
    } else if (s.find("version") != std::string::npos) {
        // Recognized by a word in check_copied_files' text, so rewording that text would send this
        // case to the incomplete-files message.
        set_version_failure(g_root + "/exefs");
    } else {
        set_failure(5, g_romfs_count.load());
    }
}

void run_job() {
    std::string src;
    {
        std::lock_guard<std::mutex> g(g_lock);
        src = g_src;
    }
    g_cancel_build.store(false);
    g_done.store(0);
    g_total.store(0);
    g_phase_base.store(0);
    g_build_frac.store(-1.0f);
    g_copy_skipped.store(false);
    // Makes the check below walk the files on disk instead of relying on an earlier count.
    g_romfs_count.store(-1);
    g_build_cache_changed.store(true);
    g_files_changes.fetch_add(1);
    if (src.empty() && check_copied_files(g_root).empty())
        g_copy_skipped.store(true);
    else if (!find_check_copy(src))
        return;
    if (!build_game_code()) return;
    finish_checks();
}

}  // namespace

void* extract_thread(void*) {
    // Must come first: run_job may delete the files the background run is reading.
    stop_bg_prep();
    run_job();
    job_end();
    return nullptr;
}

// Runs the whole job on the calling thread. It sets busy without testing it, so no other job may
// be running; a null folder means using the files already copied.
bool launcher_extract_now(const char* folder) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_src = folder ? folder : "";
        g_busy = true;
    }
    extract_thread(nullptr);
    bool ready = check_game_files(g_root).empty();
    rt_log(LOG_AREA "setup: %s -> %s\n", job_status().title.c_str(), ready ? "READY" : "NOT READY");
    return ready;
}
