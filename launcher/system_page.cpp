// The System page's status texts, the folder and file window callbacks and the cloud-folder
// notice with its background size count.
#include <SDL3/SDL.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "gamebuild/game_folders.h"
#include "launcher/launcher_jobs.h"
#include "launcher/system_page.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "plat/plat.h"
#include "ui/i18n.h"
#include "ui/ui_fmt.h"

// Translates stored status texts for display, receives the results of the system's folder and file
// windows, and measures how much data the cloud notice should name. The window callbacks only
// leave strings under g_lock; frame code collects them later. For the notice,
// onedrive_count_request starts a detached thread when the key changes, the thread measures
// through onedrive_size_for, and onedrive_publish stores the result in an atomic that drawing code
// can read without waiting.
#define LOG_AREA "[launcher] "

extern std::vector<std::string> g_font_picks;
extern std::string g_font_err;
extern std::string g_df_pick;

namespace {

// Each of these two texts serves as scan pattern, translation key and print format. A status
// worded differently before its second number is no longer recognised by shown.
constexpr const char* k_incomplete = "Game files incomplete, %d of %d files";
constexpr const char* k_only_has =
    "The romfs folder only has %d of the game's %d files, usually from a copy or unzip that stopped partway. "
    "Copy them again and choose the folder again.";
constexpr const char* k_folder_window = "Couldn't open a folder window";
constexpr double GB = UI_GB;
// What the notice estimates before any game files were chosen, and what it adds to chosen ones.
constexpr double UNCHOSEN_GB = 6.7;
constexpr double BUILD_EXTRA_GB = 0.4;
constexpr size_t FIND_OUT_SIZE = 2200;

// The key of the last count; 0x02 equals no key.
std::string g_od_for = "\x02";
// The newest request's number; 0 until the first request.
std::atomic<u32> g_od_job{0};
std::atomic<double> g_od_gb{-1.0};

struct CountRequest {
    std::string key;
    u32 generation;
};

}  // namespace

// ---- Status texts -------------------------------------------------------------------------------

std::string shown(const std::string& status) {
    int a, b;
    for (const char* fmt : {k_incomplete, k_only_has}) {
        // Statuses are kept in English, so the numbers are read back out and put into the
        // translated format. "Game files incomplete, 12 of 40 files" gives a = 12 and b = 40; a
        // translation must keep both numbers in that order.
        if (sscanf(status.c_str(), fmt, &a, &b) == 2) {
            char buf[400];
            snprintf(buf, sizeof buf, L(fmt), a, b);
            return buf;
        }
    }
    return L_line(status);
}

const char* status_hint(const std::string& status) {
    // Static so that the returned pointer outlives the call. The next wrong-version hint
    // overwrites it, so callers shouldn't hold on to it.
    static std::string version;
    // 21 is the length of the prefix; the counts that follow it don't matter.
    if (status.compare(0, 21, "Game files incomplete") == 0)
        return L("Some of the game's files are missing, usually from a copy or unzip that stopped partway. Copy "
                 "your game files again, then choose that folder and set them up again.");
    if (status == "Game not built yet")
        return L("Set up the game files to build it. It takes a few minutes and you only do it once.");
    if (status == "Wrong version of the game") {
        version = shown(version_hint(g_root + "/exefs"));
        return version.c_str();
    }
    return L("Set up the game files to play.");
}

// ---- Window callbacks ---------------------------------------------------------------------------

std::string picker_hint(const char* what) {
    // SDL keeps its error per thread, so it is copied here, on the callback's thread, before
    // another call can replace it.
    std::string err = SDL_GetError();
    rt_log(LOG_AREA "%s window: %s\n", what, err.c_str());
    return err;
}

void picked(void*, const char* const* list, int) {
    if (!list) {
        // Fetched and logged before the lock is taken, which keeps g_lock short.
        std::string hint = picker_hint("folder");
        std::lock_guard<std::mutex> g(g_lock);
        g_job = k_folder_window;
        g_job_failed = true;
        g_job_hint = hint;
        return;
    }
    // An empty list means the user cancelled: the earlier folder and any message stay.
    if (!list[0] || !list[0][0]) return;
    std::lock_guard<std::mutex> g(g_lock);
    g_src = list[0];
    // Only this callback's own failure is cleared; the status of another job is left alone.
    if (g_job == k_folder_window) {
        g_job.clear();
        g_job_hint.clear();
        g_job_failed = false;
    }
}

void picked_data(void*, const char* const* list, int) {
    // A failed window and a cancelled one both leave the earlier pick untouched.
    if (!list || !list[0] || !list[0][0]) return;
    std::lock_guard<std::mutex> g(g_lock);
    g_df_pick = list[0];
}

void picked_fonts(void*, const char* const* list, int) {
    if (!list) {
        std::string hint = picker_hint("file");
        std::lock_guard<std::mutex> g(g_lock);
        g_font_err = hint;
        return;
    }
    std::lock_guard<std::mutex> g(g_lock);
    // Appends, so picks from two windows that finish before the next frame are all kept.
    for (const char* const* p = list; *p; p++) g_font_picks.push_back(*p);
}

bool storage_row_enabled(const char* fixed_reason, bool busy) { return !fixed_reason && !busy; }

// ---- Cloud notice -------------------------------------------------------------------------------

std::string cloud_synced_name(const char* path) {
    const char* test = getenv("YQVUZURA_TEST_ONEDRIVE");
    // A variable that is set but empty counts as unset, and text that isn't a number counts as 0.
    if (test && *test) return atoi(test) != 0 ? "OneDrive" : "";
    const char* name = plat_cloud_synced(path);
    return name ? name : "";
}

std::string onedrive_key(bool whole) {
    if (whole) return "";
    std::lock_guard<std::mutex> g(g_lock);
    return g_src.empty() ? std::string("\x01") : g_src;
}

double onedrive_size_for(const std::string& key) {
    if (key.empty()) return (double)rt_tree_size(rt_data_root()) / GB;
    if (key == "\x01") return UNCHOSEN_GB;
    char exefs[FIND_OUT_SIZE], romfs[FIND_OUT_SIZE];
    romfs_find_game(key.c_str(), exefs, sizeof exefs, romfs, sizeof romfs, nullptr);
    // A folder lacking either part gets the estimate. With both found, 0.1 GB of exefs and 5.9 GB
    // of romfs give 6.4 GB, the build's extra included.
    if (!exefs[0] || !romfs[0]) return UNCHOSEN_GB;
    return (double)(rt_tree_size(exefs) + rt_tree_size(romfs)) / GB + BUILD_EXTRA_GB;
}

void onedrive_publish(u32 generation, double gb) {
    // A count that a newer one overtook is dropped.
    if (g_od_job.load() == generation) g_od_gb.store(gb);
}

double onedrive_gb() { return g_od_gb.load(); }

void* onedrive_size_thread(void* arg) {
    // The thread owns the request and frees it. It works on its own copy of the key, so a later
    // folder choice can't change the string under it.
    CountRequest* r = static_cast<CountRequest*>(arg);
    onedrive_publish(r->generation, onedrive_size_for(r->key));
    delete r;
    return nullptr;
}

void onedrive_count_request(const std::string& key) {
    // Makes a call on every frame cheap. g_od_for has no lock, so requests must come from a single
    // thread; the previous size stays readable until the new count finishes.
    if (key == g_od_for) return;
    g_od_for = key;
    // The generation goes with the request: a thread that starts late still knows its own.
    CountRequest* r = new CountRequest{key, g_od_job.fetch_add(1) + 1};
    // Ownership passes to the thread only if it started.
    if (!thread_start_detached(onedrive_size_thread, r)) delete r;
}
