// The export: the game code built for iOS in the data folder's "cache/ios-build", then the package
// written beside the output and renamed over it, so a failed or cancelled export never leaves a
// partial package where the last good one was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gamebuild/build_tools.h"
#include "gamebuild/game_folders.h"
#include "gamebuild/gamebuild.h"
#include "gamebuild/iosexport.h"
#include "gamebuild/zip.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[iosexport] "

namespace {

constexpr const char* k_program_files[] = {"main",    "main.npdm", "sdk",     "rtld",
                                           "subsdk0", "subsdk1",   "subsdk2", "subsdk3"};
constexpr const char* k_framework = "Payload/ZORV Vuvavu.app/Frameworks/YQSGame.framework";
constexpr const char* k_payload = "Payload/";
constexpr const char* k_writing = "Writing the .ipa...";

// The caller's progress, scaled into the build's share; exports never run concurrently.
void (*g_progress)(double, const char*) = nullptr;

void build_progress(double fraction, const char* text) {
    if (g_progress) g_progress(fraction * 0.95, text);
}

void report(const IosExportJob* job, double fraction, const char* text) {
    if (job->progress) job->progress(fraction, text);
}

bool cancel_asked(const IosExportJob* job) { return job->cancelled && job->cancelled(); }

// The copied "main" still matches the source's (size and modification time).
bool exefs_current(const std::string& source, const std::string& copy) {
    struct stat a, b;
    return stat((source + "/main").c_str(), &a) == 0 && stat((copy + "/main").c_str(), &b) == 0 &&
           a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies the program files into the build folder's "exefs" unless the copy there is current.
bool copy_exefs(const char* exefs, const std::string& build, char* msg, size_t size) {
    const std::string target = build + "/exefs";
    bool there = exefs_current(exefs, target);
    if (!there) {
        plat_remove_tree(target.c_str());
        make_dirs(target.c_str());
        for (const char* name : k_program_files) {
            std::string from = std::string(exefs) + "/" + name, to = target + "/" + name;
            struct stat st;
            if (stat(from.c_str(), &st) != 0) continue;
            if (!romfs_copy_file(from.c_str(), to.c_str()))
                return rt_msg(msg, size, "can't copy the game's %s into %s", name, build.c_str());
            // A copy (not a link) gets the source's time, so the next export sees it current.
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            utimensat(AT_FDCWD, to.c_str(), times, 0);
        }
    }
    rt_log(LOG_AREA "exefs %s -> %s%s\n", exefs, target.c_str(), there ? " (there already)" : "");
    return true;
}

// The program folder of the game files in folder; false with the user's message.
bool find_program_folder(const char* folder, char* exefs, size_t exefs_size, char* msg, size_t size) {
    char romfs[PLAT_PATH_MAX];
    int packed = 0;
    romfs_find_game(folder, exefs, exefs_size, romfs, sizeof romfs, &packed);
    if (exefs[0]) return true;
    return rt_msg(msg, size, "%s",
                  packed ? "that folder holds game packages (.xci / .nsp / .nca), not the game's files"
                         : "no game files in that folder (nothing with main and main.npdm)");
}

struct Package {
    int copied = 0;
    bool whole = false;  // every step ran: the kit's app and the library with its id were added
};

// Writes the package into tmp: the kit's app copied as it is, then the library and its id.
Package write_package(const IosExportJob* job, ZipReader* kit, ZipWriter* w, const std::string& build) {
    Package p;
    int count = zip_count(kit);
    for (int i = 0; i < count; i++) {
        ZipEntryInfo e;
        if (cancel_asked(job) || !zip_entry_at(kit, i, &e)) return p;
        if (strncmp(e.name, k_payload, strlen(k_payload)) != 0) continue;
        if (!zip_add_from(w, kit, i)) return p;
        p.copied++;
        report(job, 0.95 + 0.045 * (i + 1) / count, k_writing);
    }
    const std::string lib = build + "/" + k_ios_library;
    const std::string fw = k_framework;
    p.whole = zip_add_file(w, (fw + "/YQSGame").c_str(), lib.c_str(), true) &&
              zip_add_file(w, (fw + "/YQSGame.id").c_str(), (lib + ".id").c_str(), false);
    return p;
}

}  // namespace

bool iosexport_write_ipa(const IosExportJob* job, ZipReader* kit, const char* build_dir, u64 t0, char* msg,
                         size_t size) {
    const std::string build = build_dir;
    report(job, 0.95, k_writing);
    char why[512];
    // The app's names are judged again where they are copied, before anything is written.
    if (!zip_check_names(kit, "Payload", why, sizeof why))
        return rt_msg(msg, size, "the iOS kit can't be used: %s", why);
    const std::string out = job->output ? job->output : "";
    const std::string tmp = out + ".tmp";
    ZipWriter* w = zip_create(tmp.c_str(), why, sizeof why);
    if (!w) return rt_msg(msg, size, "can't write %s: %s", tmp.c_str(), why);
    Package p = write_package(job, kit, w, build);
    bool finished = zip_finish(w);
    if (finished && p.whole) {
        if (rename(tmp.c_str(), out.c_str()) != 0) {
            unlink(tmp.c_str());
            return rt_msg(msg, size, "couldn't write %s", out.c_str());
        }
        struct stat st;
        double mb = stat(out.c_str(), &st) == 0 ? (double)st.st_size / 1e6 : 0;
        rt_log(LOG_AREA "%s (%.0f MB, %d entries from the kit + the library) in %.0fs\n", out.c_str(),
               mb, p.copied, (double)(plat_now_ns() - t0) / 1e9);
        report(job, 1, "Done");
        return true;
    }
    unlink(tmp.c_str());
    return rt_msg(msg, size, "%s", cancel_asked(job) ? "Export cancelled." : "couldn't write the .ipa");
}

int iosexport_run(const char* game_dir, const IosExportJob* job, char* msg, size_t size) {
    u64 t0 = plat_now_ns();
    IosExportJob none{};
    if (!job) job = &none;
    ZipReader* kit = kit_open(job->kit, msg, size);
    if (!kit) return 0;
    g_progress = job->progress;
    GamebuildJob build_job{build_progress, job->jobs, job->cancelled, GAMEBUILD_IOS, kit};
    char exefs[PLAT_PATH_MAX], build[PLAT_PATH_MAX];
    bool ok = iosexport_build_dir(build, sizeof build) || rt_msg(msg, size, "%s", "the data folder's path is too long");
    ok = ok && find_program_folder(game_dir ? game_dir : "", exefs, sizeof exefs, msg, size);
    if (ok) {
        make_dirs(build);
        ok = copy_exefs(exefs, build, msg, size) && gamebuild_run(build, &build_job, msg, size) == 1 &&
             iosexport_write_ipa(job, kit, build, t0, msg, size);
    }
    g_progress = nullptr;
    zip_close(kit);
    return ok ? 1 : 0;
}
