// The launcher's automation hooks: scripted screenshots, automatic play, forced set-up, delete
// and preparation runs, the key script, the font label and a faked cloud-folder state.
#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/launcher_internal.h"
#include "launcher/launcher_jobs.h"
#include "launcher/busy_overlay.h"
#include "menu/menu_style.h"
#include "menu/pages.h"
#include "launcher/system_page.h"
#include "launcher/update_check.h"
#include "ui/opt_rows.h"
#include "ui/preview.h"
#include "ui/text_entry.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/ui_fmt.h"

#define LOG_AREA "[launcher] "

namespace {

// Read once per process.
struct HookMemory {
    bool read = false;
    std::string keys;
    // Counts the calls of launcher_hooks_keys that had a script. It is not reset at entry, so
    // script frames run on across launcher runs.
    int kf = 0;
};
HookMemory g_hooks;

// A variable set to an empty text counts as unset here, unlike in the hooks that call getenv
// directly.
const char* env(const char* name) {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

double env_seconds(const char* name) {
    const char* v = env(name);
    // Text without a number gives 0 from atof, which is a timer due at once, not a disabled one.
    return v ? atof(v) : -1;
}

void* prepare_and_finish(void*) {
    set_status("Preparing shaders");
    prepare_shaders(false);
    set_status("Game files ready.");
    // Comes last, so the busy flag taken by autoplay is held until the final status is set.
    job_end();
    return nullptr;
}

void apply_shot(LauncherRun* run) {
    const LauncherShot& s = run->shot;
    if (s.tabs_focus) menu_tabs_focus(true);
    if (s.screen >= 0) run->screen = s.screen;
    if (s.preparing) {
        // The cast applies before the shift, which needs 64 bits to move the done count by 32.
        g_prep_count = (u64)666 << 32 | 1585;
        g_prep_frac = 0.42f;
        set_status("Preparing shaders");
    }
    if (s.skip_ask) g_prep_skip_ask = true;
    if (s.fail >= 0) set_failure(s.fail, -1, nullptr);
    if (s.tab >= 0) g_tab_request_ext = s.tab;
    if (s.confirm_delete) g_confirm_delete = true;
    // Clearing the seen flag makes the dialog due again, and g_tip_test then opens it.
    if (s.tip) g_settings.menu_tip_seen = false, g_tip_test = true;
    if (s.recompiling) g_build_frac = 0.42f, set_status("Recompiling the game");
    if (s.notice)
        g_notice = std::string(L("Some of ZORV Vuvavu's files aren't on this iPhone. They download as the game reads "
                                 "them, so it may be very slow or close.")) +
                   "\n\n" +
                   L("In the Files app, touch and hold the data folder and choose Keep Downloaded, so its files stay "
                     "on this iPhone.");
    if (s.aspect) g_settings.aspect_asked = false, g_settings.menu_tip_seen = false, g_tip_test = true;
}

void autoplay(LauncherRun* run, int runs) {
    const char* ap = getenv("YQVUZURA_LAUNCHER_AUTOPLAY");
    bool ready = run->status.empty();
    if (getenv("YQVUZURA_LAUNCHER_PREPARE") && runs == 0 && ready) {
        // If another job holds the busy flag no thread starts, but the System screen is still
        // shown.
        if (job_try_begin()) job_start(prepare_and_finish, nullptr, "the shader preparation");
        run->screen = LAUNCHER_SYSTEM;
        // PLAY is left for after the job, and the return skips the direct play request below.
        run->autoplay_after_job = ap != nullptr;
        return;
    }
    // "once" plays only in the process's first run; other values play in each run that finds the
    // game ready.
    run->play = ap && ready && !(runs > 0 && strcmp(ap, "once") == 0);
}

void data_pick() {
    const char* v = env("YQVUZURA_LAUNCHER_DATA_PICK");
    if (!v) return;
    LauncherDataPick d = launcher_parse_data_pick(v);
    if (!d.fits) return;
    // Both flags are written before the lock is taken, so a thread that then finds the pick under
    // g_lock sees them too.
    g_df_auto_move = d.move;
    g_df_auto_fresh = d.fresh;
    std::lock_guard<std::mutex> lock(g_lock);
    g_df_pick = d.folder;
}

void extract_or_setup(LauncherRun* run) {
    if (const char* v = env("YQVUZURA_LAUNCHER_EXTRACT")) {
        launcher_extract_now(v);
        // The process ends here whatever the result, which is told only by the log line, so no
        // later hook runs.
        exit(0);
    }
    if (const char* v = env("YQVUZURA_LAUNCHER_SETUP")) {
        {
            // The block releases g_lock before job_try_begin, which needs the same non-recursive
            // mutex for the busy flag. The folder is set first because the job reads it.
            std::lock_guard<std::mutex> lock(g_lock);
            g_src = v;
        }
        if (job_try_begin()) job_start(extract_thread, nullptr, "the setup");
        run->screen = LAUNCHER_SYSTEM;
    }
}

}  // namespace

void launcher_hooks_entry(LauncherRun* run, int runs) {
    if (!g_hooks.read) {
        g_hooks.read = true;
        if (const char* k = env("YQVUZURA_LAUNCHER_KEYS")) g_hooks.keys = k;
    }
    run->shot = launcher_parse_shot(getenv("YQVUZURA_LAUNCHER_SHOT"));
    run->shot_frames = 0;
    // Runs before the other hooks, so a screen chosen by autoplay or the set-up replaces the
    // shot's.
    apply_shot(run);
    autoplay(run, runs);
    data_pick();
    extract_or_setup(run);
    run->play_at = env_seconds("YQVUZURA_LAUNCHER_PLAY_AT");
    run->skip_at = env_seconds("YQVUZURA_LAUNCHER_SKIP_AT");
}

void launcher_hooks_delete(LauncherRun* run) {
    if (!getenv("YQVUZURA_LAUNCHER_DELETE")) return;
    // Measured before the deletion, while the files are still there to count.
    double gb = ui_gb(rt_game_files_size(g_root.c_str()));
    bool ok = launcher_delete_game_files(run);
    rt_log(LOG_AREA "delete %.1f GB: %s -> %s\n", gb, ok ? "ok" : "refused", run->status.c_str());
    // A non-empty status means the game is not ready, so the picture goes. A refused deletion that
    // leaves the game ready keeps the current screen.
    if (!run->status.empty()) {
        launcher_drop_background();
        run->screen = LAUNCHER_SYSTEM;
    }
}

void launcher_hooks_timers(LauncherRun* run, u64 now_ms) {
    double elapsed = (double)(now_ms - run->t0_ms);
    // The timer is a earliest time: it waits on until the game is ready, then fires once, as -1
    // disables it.
    if (run->play_at >= 0 && run->status.empty() && elapsed >= run->play_at * 1000) {
        run->play = true;
        run->play_at = -1;
    }
    // Stays armed until PLAY is waiting for the preparation, even when its time has passed.
    if (run->skip_at >= 0 && g_prep_wait && elapsed >= run->skip_at * 1000) {
        g_prep_skip.store(1);
        run->skip_at = -1;
    }
}

void launcher_hooks_keys() {
    if (g_hooks.keys.empty()) return;
    ImGuiIO& io = ImGui::GetIO();
    // ImGui's gamepad navigation needs this flag, so scripted pad keys work with no controller
    // attached.
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    // Moves on with each call, so this must be called once per drawn frame. The first call is
    // frame 1.
    g_hooks.kf++;
    LauncherKeyEvent ev[16];
    int n = launcher_keys_at(g_hooks.keys.c_str(), g_hooks.kf, ev, 16);
    for (int i = 0; i < n; i++) io.AddKeyEvent(ev[i].key, ev[i].down);
}

const char* launcher_hooks_shot(LauncherRun* run) {
    if (run->shot.frame < 1) return nullptr;
    // Counts before comparing, so the first drawn frame is 1 and the path is returned for a single
    // frame per run.
    if (++run->shot_frames != run->shot.frame) return nullptr;
    const char* path = env("YQVUZURA_SHOT_PATH");
    return path ? path : "build/launcher.png";
}

void launcher_hooks_font_label() {
    const char* f = env("YQVUZURA_LAUNCHER_FONT");
    if (!f) return;
    const char* name = strrchr(f, '/');
    // Offsets are given for a display 720 high: at 1440 the label sits 40 right and 32 down from
    // the window's corner.
    float s = ImGui::GetIO().DisplaySize.y / 720.0f;
    ImVec2 wp = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddText(ImVec2(wp.x + 20 * s, wp.y + 16 * s), 0xFFFFFFFF, name ? name + 1 : f);
}
