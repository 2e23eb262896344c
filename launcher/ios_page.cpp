// The iOS page's rows, its dialog answers and the export worker.
#include "launcher/ios_page.h"

#include <SDL3/SDL_dialog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "gamebuild/iosexport.h"
#include "launcher/launcher_jobs.h"
#include "core/data_root.h"
#include "core/folder_url.h"
#include "plat/log.h"
#include "core/version.h"
#include "ui/i18n.h"
#include "ui/opt_rows.h"

// Draws the export rows and runs the export from the picked paths. A row opens a dialog through
// g_dialogs, whose answer comes back later in a picked_ function that stores the path under the
// host's lock. Picking the save path also starts export_thread, which copies the paths, runs the
// export and reports through the host's callbacks. The host's busy flag admits one export at a
// time, and without a host that supplies it a picked save path starts nothing.
#define LOG_AREA "[launcher] "

namespace {

constexpr size_t REASON_SIZE = 512;

IosExportHost g_host{};
// Guarded by the host's lock: the dialogs answer on their own thread and the worker runs beside.
// (g_game_src: the launcher's own g_src is its setup folder.)
std::string g_kit, g_game_src, g_save, g_out;
// Set by the prelaunch row and taken by ios_export_page_requested, both under the lock.
bool g_requested = false;
// The availability of the kit path last checked; "\x01" matches no path, so the first draw checks.
std::string g_why_for = "\x01";
// The result of the last kit check. check_kit writes it and export_row reads it, both while the
// rows are drawn, so it needs no lock.
bool g_usable = false;
std::string g_why;
IosAvailableFn g_available = iosexport_available;
SDL_Window* g_dialog_parent = nullptr;  // the UI thread's window while the rows are drawn

void sdl_open_file(void (*answer)(void*, const char* const*, int), const char* pattern, const char*) {
    const SDL_DialogFileFilter filter = {"iOS kit", pattern};
    SDL_ShowOpenFileDialog(answer, nullptr, g_dialog_parent, &filter, 1, nullptr, false);
}
void sdl_open_folder(void (*answer)(void*, const char* const*, int), const char*, const char*) {
    SDL_ShowOpenFolderDialog(answer, nullptr, g_dialog_parent, nullptr, false);
}
void sdl_save_file(void (*answer)(void*, const char* const*, int), const char* pattern, const char* location) {
    const SDL_DialogFileFilter filter = {"iOS app", pattern};
    SDL_ShowSaveFileDialog(answer, nullptr, g_dialog_parent, &filter, 1, location);
}
// The default dialogs, kept apart from g_dialogs so that ios_export_set_dialogs can bring them
// back.
const IosDialogs k_sdl_dialogs = {sdl_open_file, sdl_open_folder, sdl_save_file};
IosDialogs g_dialogs = k_sdl_dialogs;

// Holds the host's lock for a scope; with no lock function set it does nothing. No scope here
// takes it twice or calls the host's status, begin, end or reveal functions while holding it, so
// those may take the lock themselves. Keep it that way.
struct Locked {
    Locked() {
        if (g_host.lock) g_host.lock();
    }
    ~Locked() {
        if (g_host.unlock) g_host.unlock();
    }
};

// Takes a reference so that the copy is made under the lock: the return value is built before l is
// destroyed.
std::string locked_copy(const std::string& s) {
    Locked l;
    return s;
}

// The first chosen path into *slot; a cancelled dialog or an empty path changes nothing.
void store_pick(std::string* slot, const char* const* list) {
    // SDL passes a null list when the dialog failed and a null first entry when the user
    // cancelled.
    if (!list || !list[0] || !list[0][0]) return;
    Locked l;
    *slot = list[0];
}

// Accepts both separators, so "/out/Game.ipa" and "C:\out\Game.ipa" both give "Game.ipa".
std::string file_name(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// "Show in Explorer" for the exported app.
void show_row(const std::string& out) {
    std::string desc = std::string(L("The exported app:")) + " " + out;
    if (opt_action("Show in Explorer", file_name(out).c_str(), desc.c_str(), false, false) && g_host.reveal)
        g_host.reveal(folder_of(out).c_str());
}

void kit_row(const std::string& kit, bool busy) {
    char name[128], desc[1024];
    snprintf(name, sizeof name, "ZORV Vuvavu-%s-iOS.yqskit", yqrecomp_version());
    snprintf(desc, sizeof desc,
             L("The iOS kit of this release: %s from the release page (the app without game code, and "
               "the tools that build it on this machine). Used as it is: don't unpack it."),
             name);
    std::string d = desc;
    // The path is appended to a string, not formatted into desc, so a long one is not cut off.
    if (!kit.empty()) d += std::string("\n\n") + L("Chosen:") + " " + kit;
    if (busy) opt_disable_next();
    if (opt_action("iOS kit", kit.empty() ? "Choose..." : "Selected", d.c_str(), false, false))
        g_dialogs.open_file(picked_kit, "yqskit", nullptr);
}

void folder_row(const std::string& src, bool files_ready, bool busy) {
    std::string d = L("The game files set up here, or your own copy of the game: any folder the setup would "
                      "accept (exefs and romfs in it, or their contents). Nothing is written into it.");
    if (!src.empty()) d += std::string("\n\n") + L("Chosen:") + " " + src;
    else if (files_ready) d += std::string("\n\n") + L("the game files set up here.");
    // A folder picked by hand goes before the files set up here, the same choice export_thread
    // makes for its source.
    const char* value = !src.empty() ? "Selected" : files_ready ? "Set up here" : "Choose...";
    if (busy) opt_disable_next();
    if (opt_action("Game files folder", value, d.c_str(), false, false))
        g_dialogs.open_folder(picked_src, nullptr, nullptr);
}

// Checks the kit once per distinct path.
void check_kit(const std::string& kit) {
    // The rows are drawn again and again, so the result is kept. Only the last path is remembered:
    // going from one kit to another and back checks three times.
    if (kit == g_why_for) return;
    char why[REASON_SIZE] = "";
    g_usable = g_available(kit.c_str(), why, sizeof why);
    g_why = why;
    g_why_for = kit;
}

void export_row(const std::string& kit, bool has_src, bool files_ready, bool busy) {
    // With no kit the check is skipped and g_usable may be left from an earlier one; the note
    // below tests for a missing kit first, so the old value has no effect.
    if (!kit.empty()) check_kit(kit);
    std::string d = std::string(L(
        "Builds the game code for iPhone / iPad and saves an unsigned iOS app (.ipa) where you choose. Sign "
        "and install it with your own tool and Apple ID (a free developer account is enough: the app needs "
        "the increased-memory-limit entitlement, which your tool reads from the app). On the device, put "
        "your extracted/ folder (exefs and romfs) in the app's Documents through the Files app or Finder.")) +
        "\n\n";
    IosRowNote note = ios_export_row_note(!kit.empty(), g_usable, has_src, files_ready);
    switch (note) {
    case IOS_ROW_NO_KIT: d += L("Choose the iOS kit first."); break;
    case IOS_ROW_KIT_UNUSABLE: d += std::string(L("Not available:")) + " " + g_why + "."; break;
    case IOS_ROW_NO_FOLDER: d += L("Choose the game files folder first."); break;
    case IOS_ROW_READY: break;
    }
    if (busy || note != IOS_ROW_READY) opt_disable_next();
    if (opt_action("Export iOS app...", busy ? "Working..." : "", d.c_str(), false, false)) {
        char path[1100];
        iosexport_default_path(path, sizeof path);
        g_dialogs.save_file(picked_save, "ipa", path);
    }
}

}  // namespace

// The order decides which hint is shown when several things are missing: the kit, then its
// usability, then the folder. Files set up here count as a folder.
IosRowNote ios_export_row_note(bool has_kit, bool kit_usable, bool has_src, bool files_ready) {
    if (!has_kit) return IOS_ROW_NO_KIT;
    if (!kit_usable) return IOS_ROW_KIT_UNUSABLE;
    if (!has_src && !files_ready) return IOS_ROW_NO_FOLDER;
    return IOS_ROW_READY;
}

// "Game" becomes "Game.ipa", while "Game.ipa" stays as it is. The length test keeps the
// subtraction from wrapping on names under four characters.
std::string ios_save_path(const char* picked) {
    std::string p = picked ? picked : "";
    if (p.size() < 4 || p.compare(p.size() - 4, 4, ".ipa") != 0) p += ".ipa";
    return p;
}

// The table is copied, so the caller's need not outlive the call; null restores the SDL dialogs.
void ios_export_set_dialogs(const IosDialogs* dialogs) { g_dialogs = dialogs ? *dialogs : k_sdl_dialogs; }

void ios_export_set_available_check(IosAvailableFn fn) {
    g_available = fn ? fn : iosexport_available;
    // Forgets the last checked path, so the new check runs at the next draw even for the same kit.
    g_why_for.assign(1, '\x01');  // (not = "\x01": g++ 12 warns falsely about that assignment)
}

// Copies the struct, but the busy flag and root it points to must live as long as the page and any
// export. Null keeps the host already set.
void ios_export_ui_init(const IosExportHost* host) {
    if (host) g_host = *host;
}

void ios_export_rows(bool files_ready, bool busy, SDL_Window* window) {
    std::string kit, src, out;
    {
        // The paths are copied in one short lock, because drawing the rows calls back into code
        // that takes the lock again.
        Locked l;
        kit = g_kit;
        src = g_game_src;
        out = g_out;
    }
    g_dialog_parent = window;
    opt_section("Files");
    kit_row(kit, busy);
    folder_row(src, files_ready, busy);
    opt_section("Export");
    // The kit is read again here, so one picked while the rows above were drawn already counts.
    export_row(locked_copy(g_kit), !src.empty(), files_ready, busy);
    if (!busy && !out.empty()) show_row(out);
}

void ios_export_prelaunch(bool busy) {
    std::string out = locked_copy(g_out);
    if (busy) opt_disable_next();
    if (opt_action("Vuvavu for iOS...", "",
                   "Builds the game code for iPhone / iPad with the release's iOS kit and saves an unsigned "
                   ".ipa for your own signing tool and Apple ID.",
                   false, false)) {
        Locked l;
        g_requested = true;
    }
    if (!out.empty()) show_row(out);
}

// Reading clears the request, so one press opens the page once.
bool ios_export_page_requested() {
    Locked l;
    bool r = g_requested;
    g_requested = false;
    return r;
}

void picked_kit(void*, const char* const* list, int) { store_pick(&g_kit, list); }

void picked_src(void*, const char* const* list, int) { store_pick(&g_game_src, list); }

void picked_save(void*, const char* const* list, int) {
    if (!list || !list[0] || !list[0][0]) return;
    std::string path = ios_save_path(list[0]);
    {
        Locked l;
        // The test and the setting of busy share one lock, so two answers cannot both start an
        // export. A pick made during an export is dropped before it touches g_save.
        if (!g_host.busy || *g_host.busy) return;
        g_save = path;
        *g_host.busy = true;
    }
    try {
        std::thread(export_thread).detach();
    } catch (...) {
        // Without a worker nobody else would clear busy, and every later export would be refused.
        rt_log(LOG_AREA "iOS export: the worker didn't start\n");
        if (g_host.set_status) g_host.set_status("The iOS app couldn't be exported", true, "The export didn't start.");
        Locked l;
        *g_host.busy = false;
    }
}

void export_thread() {
    if (g_host.begin) g_host.begin();
    std::string kit, src, out;
    {
        // The worker works from its own copies, so picks made during the export don't affect it.
        // With no folder picked, the host's root is the source.
        Locked l;
        kit = g_kit;
        src = g_game_src.empty() && g_host.root ? *g_host.root : g_game_src;
        out = g_save;
    }
    // The job holds pointers into kit and out, which therefore have to live until iosexport_run
    // returns.
    IosExportJob job{g_host.progress, g_host.cancelled, job_count_here(), kit.c_str(), out.c_str()};
    char msg[REASON_SIZE] = "";
    int ok = iosexport_run(src.c_str(), &job, msg, sizeof msg);
    if (ok) {
        {
            Locked l;
            // Set only after success, so the row that shows the exported app keeps pointing to the
            // last one that was finished.
            g_out = out;
        }
        if (g_host.set_status) g_host.set_status(("iOS app exported to " + out).c_str(), false, "");
    } else if (g_host.cancelled && g_host.cancelled()) {
        if (g_host.set_status) g_host.set_status("Export cancelled. Completed files are kept.", false, "");
    } else {
        rt_log(LOG_AREA "iOS export: %s\n", msg);
        std::string hint = std::string(msg) + ". " + "Details are in the log.";
        if (g_host.set_status) g_host.set_status("The iOS app couldn't be exported", true, hint.c_str());
    }
    if (g_host.end) g_host.end();
    // Cleared last, after the status and the host's end call, so a new export cannot begin while
    // this one is still reporting.
    Locked l;
    if (g_host.busy) *g_host.busy = false;
}

// A path without a separator comes back unchanged.
std::string folder_of(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(0, cut);
}

// Null arguments count as empty strings, and a URL that cannot be built gives an empty result.
std::string ios_reveal_url(const char* path, const char* data_root) {
    char url[4096];
    return rt_folder_url(data_root ? data_root : "", path ? path : "", url, sizeof url) ? url : "";
}

void reveal_folder(const char* path) { rt_reveal_folder(path); }
