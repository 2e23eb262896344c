// The launcher's shell: its entry steps, the frame loop (events, pad translation, pacing,
// drawing) and the hand-over to the boot.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "gpu/imgui/imgui_vk.h"
#include "gpu/imgui/plastic_vk.h"
#include "launcher/launcher.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_jobs.h"
#include "launcher/busy_overlay.h"
#include "launcher/ios_page.h"
#include "menu/menu.h"
#include "menu/menu_style.h"
#include "menu/pages.h"
#include "launcher/system_page.h"
#include "launcher/update_check.h"
#include "ui/opt_rows.h"
#include "ui/preview.h"
#include "ui/text_entry.h"
#include "media/bind.h"
#include "media/input.h"
#include "core/data_move.h"
#include "core/data_root.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/seams.h"
#include "gpu/present/frames.h"
#include "plat/plat.h"
#include "core/settings.h"
#include "gamebuild/build_tools.h"
#include "ui/i18n_fonts.h"
#include "ui/plastic.h"

#define LOG_AREA "[launcher] "

ImFont* g_font_title;
ImTextureID g_bg;
int g_bg_w, g_bg_h;
// -1 until check_cloud has looked, then 1 if the data folder is synced by a cloud service and 0 if
// not.
int g_onedrive = -1;
// PLAY was accepted but the shader preparation still runs; draw disables the screen and shows an
// overlay meanwhile.
bool g_prep_wait;
// A requested play that title_menu carries out once the game files are ready.
bool g_play_pending;
// Title row to focus next: 0 for none, 1 for SETTINGS, 2 for the set-up row.
int g_refocus;
bool g_confirm_delete;
bool g_tip_test;
std::string g_notice;
float g_menu_gap = 0.35f;
bool g_resumable, g_has_build_cache;

namespace {

const float k_clear_col[4] = {0.04f, 0.05f, 0.06f, 1.0f};

// Kept across launcher runs of the process.
struct ShellMemory {
    int runs = 0;
    bool update_checked = false;
    bool bg_prep_started = false;
    bool was_busy = false;
    bool capture_was = false;
    // Due time of the next frame, carried from one pace call to the next.
    u64 next_frame = 0;
    LauncherStick stick{};
};
ShellMemory g_shell;

// The preparation's effect on the frames, logged once it ends.
struct PrepStats {
    // last_ms of 0 means there is no earlier frame to measure a gap from.
    u64 frames = 0, longest_ms = 0, last_ms = 0;
    bool logged = false;
};

bool busy_now() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_busy;
}

void log_cloud(const char* name) {
    rt_log(LOG_AREA "the data folder is synced by %s%s: %s\n", name, g_settings.onedrive_kept ? " (kept there)" : "",
           rt_data_root());
}

// ---- Entry ----------------------------------------------------------------------------------------

ImGuiContext* make_context() {
    IMGUI_CHECKVERSION();
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ImGui::CreateContext(new ImFontAtlas()));
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    // Stops ImGui from writing window positions to a file.
    io.IniFilename = nullptr;
    load_fonts();
    ImGui::StyleColorsDark();
    ImGuiStyle& st = ImGui::GetStyle();
    st.Colors[ImGuiCol_Header] = ImVec4(0, 0, 0, 0);
    st.Colors[ImGuiCol_HeaderHovered] = ImVec4(1, 1, 1, 0.08f);
    st.Colors[ImGuiCol_HeaderActive] = ImVec4(1, 1, 1, 0.14f);
    st.Colors[ImGuiCol_NavCursor] = ImVec4(0.95f, 0.78f, 0.35f, 1.0f);
    st.WindowRounding = 10.0f;
    st.FrameRounding = 10.0f;
    ImGui_ImplSDL3_InitForVulkan(g_launcher_win);
    vk_imgui_backend_init();
    ImGui_ImplSDL3_SetGamepadMode(ImGui_ImplSDL3_GamepadMode_AutoAll);
    // Opens the pads already connected; poll_events opens those that report in later. The id list
    // belongs to the caller and has to be freed.
    int count = 0;
    if (SDL_JoystickID* pads = SDL_GetGamepads(&count)) {
        for (int i = 0; i < count; i++) SDL_OpenGamepad(pads[i]);
        SDL_free(pads);
    }
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    return prev;
}

// The old image goes only once the separately copied files pass their check; until then it is left
// alone.
void remove_old_image() {
    if (!check_copied_files(g_root).empty()) return;
    std::string image = g_root + "/romfs.bin";
    if (access(image.c_str(), F_OK) != 0) return;
    if (rt_remove_game_file(g_root.c_str(), "romfs.bin")) rt_log(LOG_AREA "removed the old game data image (romfs.bin)\n");
}

// A non-empty status together with intact copied files means that only the built code is behind,
// and the build tools can fix that without asking the player for a folder.
void start_auto_update(LauncherRun* run) {
    if (run->status.empty() || !check_copied_files(g_root).empty() || !gamebuild_available() ||
        getenv("YQVUZURA_LAUNCHER_DELETE"))
        return;
    rt_log(LOG_AREA "game code out of date: updating it\n");
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // An empty g_src is the state in which setup_rows also lets the set-up run from the files
        // already copied.
        g_src.clear();
    }
    if (!job_try_begin()) return;
    // Set after the job slot is claimed, so a failed claim leaves the normal screens in place, and
    // before the job starts. job_end_check clears it.
    g_auto_update = true;
    job_start(extract_thread, nullptr, "the setup");
    run->screen = LAUNCHER_SYSTEM;
}

// The lookup runs once per process; later launcher runs keep its answer.
void check_cloud() {
    if (g_onedrive != -1) return;
    g_onedrive_name = cloud_synced_name(rt_data_root());
    g_onedrive = g_onedrive_name.empty() ? 0 : 1;
    if (g_onedrive) log_cloud(g_onedrive_name.c_str());
}

// Starts at most once per process, and only with usable files and no job running. It comes after
// start_auto_update, so an update just begun counts as busy.
void start_bg_prep(const LauncherRun& run) {
    if (!run.status.empty() || busy_now() || getenv("YQVUZURA_LAUNCHER_PREPARE") || run.shot.no_bg_prep ||
        g_shell.bg_prep_started)
        return;
    g_shell.bg_prep_started = true;
    bg_prep_start();
}

// The iOS page's view of the launcher's job state.
void host_lock() { g_lock.lock(); }
void host_unlock() { g_lock.unlock(); }
// The strings are replaced under g_lock because the screens read them from the frame thread. Null
// becomes empty text, since a std::string can't be assigned from a null pointer.
void host_status(const char* title, bool failed, const char* hint) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_job = title ? title : "";
    g_job_failed = failed;
    g_job_hint = hint ? hint : "";
}
// Waits for the background preparation to stop before the export begins. Clearing g_cancel_build
// keeps an earlier cancel from ending this build at once.
void host_begin() {
    launcher_stop_prep();
    g_build_frac.store(0.0f);
    g_cancel_build.store(false);
}
void host_end() { g_build_frac.store(-1.0f); }

// Filled by position, so the order has to match the fields of IosExportHost. g_busy is handed over
// as a bare pointer, which is why the lock functions go with it.
const IosExportHost k_ios_host = {host_lock,      host_unlock,     &g_busy, host_status, host_begin,
                                  build_progress, build_cancelled, host_end, reveal_folder, &g_root};

// Does the steps that need no ImGui context and fetches the window that make_context builds on.
// The iOS page is wired and the update check started once per process, however often the launcher
// runs.
void enter(LauncherRun* run) {
    static bool ios_wired = false;
    if (!ios_wired) {
        ios_wired = true;
        ios_export_ui_init(&k_ios_host);
    }
    if (!g_shell.update_checked) {
        g_shell.update_checked = true;
        if (!getenv("YQVUZURA_NO_UPDATE_CHECK")) update_check_start();
    }
    ui_window_init();
    g_launcher_win = ui_window();
}

// The order matters: the file check decides the first screen, the hooks get to see that choice,
// and the update starts before the background preparation, which then stays away from a running
// job.
void after_context(LauncherRun* run) {
    remove_old_image();
    run->status = check_game_files(g_root);
    if (check_copied_files(g_root).empty()) load_background();
    run->screen = run->status.empty() ? LAUNCHER_TITLE : LAUNCHER_SYSTEM;
    launcher_hooks_entry(run, g_shell.runs);
    // Counted after the entry hook, which therefore sees 0 on the first run; the log line below
    // subtracts 1 to match.
    g_shell.runs++;
    start_auto_update(run);
    launcher_hooks_delete(run);
    check_cloud();
    start_bg_prep(*run);
    run->t0_ms = SDL_GetTicks();
    rt_log(LOG_AREA "start screen (run %d): %s\n", g_shell.runs - 1, run->status.empty() ? "ready" : run->status.c_str());
}

// ---- Frame loop -----------------------------------------------------------------------------------

void count_prep_frame(PrepStats* st, u64 now_ms) {
    if (g_bg_prep.load()) {
        if (st->last_ms) st->longest_ms = std::max(st->longest_ms, now_ms - st->last_ms);
        st->frames++;
    } else if (st->frames && !st->logged) {
        st->logged = true;
        rt_log(LOG_AREA "background shader preparation: %llu frames meanwhile, longest %llu ms\n",
               (unsigned long long)st->frames, (unsigned long long)st->longest_ms);
    }
    st->last_ms = now_ms;
}

// The hand-over's decision of this frame: true when the loop ends.
bool play_now(LauncherRun* run) {
    if (run->play) {
        if (!g_bg_prep.load()) return true;
        if (!g_prep_wait) rt_log(LOG_AREA "PLAY: waiting for the shader preparation\n");
        g_prep_wait = true;
        // The request now lives in g_prep_wait, so later frames wait on that instead of logging
        // again.
        run->play = false;
    }
    // Also reached in the frame that began the wait, so a preparation ending in between starts the
    // game without another frame.
    if (g_prep_wait && !g_bg_prep.load()) {
        g_prep_wait = false;
        rt_log(LOG_AREA "shader preparation %s: playing\n", g_prep_skip.load() ? "skipped" : "done");
        return true;
    }
    return false;
}

// Takes over requests raised elsewhere before this frame's events are read: game files deleted, or
// a play asked for through launcher_play_seed. Both end a binding capture and save the settings
// before the screen changes.
void files_and_seed(LauncherRun* run) {
    if (g_files_deleted) {
        g_files_deleted = false;
        run->status = check_game_files(g_root);
        if (!run->status.empty()) {
            launcher_drop_background();
            bind_capture_cancel();
            settings_save();
            run->screen = LAUNCHER_SYSTEM;
        }
    }
    if (launcher_take_play_seed()) {
        bind_capture_cancel();
        settings_save();
        g_play_pending = true;
        run->screen = LAUNCHER_TITLE;
    }
    bool capture = bind_capture_active(nullptr, nullptr, nullptr);
    if (capture != g_shell.capture_was) {
        g_shell.capture_was = capture;
        // Events taken by a capture don't reach pad_event, so a release could be missed and leave
        // a key held. Letting go of everything whenever a capture starts or ends prevents that.
        ui_pad_release_all(ImGui::GetIO());
    }
}

void give_keys(const LauncherKeyEvent* ev, int n) {
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < n; i++) {
        if (ev[i].analog) io.AddKeyAnalogEvent(ev[i].key, ev[i].down, ev[i].value);
        else io.AddKeyEvent(ev[i].key, ev[i].down);
    }
}

void pad_event(const SDL_Event& e) {
    if (e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || e.type == SDL_EVENT_GAMEPAD_BUTTON_UP) {
        bool down = e.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
        ImGuiKey key = ui_pad_key(e.gbutton.which, e.gbutton.button, down);
        if (key != ImGuiKey_None) ImGui::GetIO().AddKeyEvent(key, down);
    } else if (e.type == SDL_EVENT_GAMEPAD_AXIS_MOTION) {
        // Scales the axis to about -1 to 1, for example 16384 to 0.5. One motion may turn into
        // several key changes; the returned count says how many of the four slots are filled.
        LauncherKeyEvent ev[4];
        give_keys(ev, launcher_axis_keys(&g_shell.stick, e.gaxis.axis, e.gaxis.value / 32767.0f, ev));
    }
}

bool is_pad_event(u32 type) {
    return type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || type == SDL_EVENT_GAMEPAD_BUTTON_UP ||
           type == SDL_EVENT_GAMEPAD_AXIS_MOTION;
}

// Hands an event to its takers in order: the cursor logic sees it first, then on Settings a
// binding capture may keep it for itself, and what is left goes to the pad translation or to
// ImGui.
void poll_events(const LauncherRun& run) {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        input_cursor_event(&e);
        if (run.screen == LAUNCHER_SETTINGS && bind_capture_event(&e)) continue;
        // Pad input is translated by pad_event and kept from the SDL backend's event handler.
        if (is_pad_event(e.type)) {
            pad_event(e);
        } else if (e.type == SDL_EVENT_GAMEPAD_ADDED) {
            SDL_OpenGamepad(e.gdevice.which);
            ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_HasGamepad;
        } else {
            ImGui_ImplSDL3_ProcessEvent(&e);
        }
        if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) launcher_quit("the window was closed");
    }
}

// Notices the end of a job by comparing g_busy with the previous frame, then checks the files
// again. Success leads to the title, and to play if autoplay was asked for; on failure the current
// screen stays, where the job's message can be read.
void job_end_check(LauncherRun* run) {
    bool busy = busy_now();
    if (g_shell.was_busy && !busy) {
        g_build_cache_changed.exchange(true);
        run->status = check_game_files(g_root);
        if (run->status.empty()) {
            run->screen = LAUNCHER_TITLE;
            if (!g_bg) load_background();
            run->play = run->autoplay_after_job;
        }
        g_auto_update = false;
    }
    g_shell.was_busy = busy;
}

// Holds the loop to a period derived from the display's refresh rate. Without a known display mode
// the rate passed is 0, and launcher_frame_period_ns settles the period.
void pace() {
    SDL_DisplayID disp = SDL_GetDisplayForWindow(g_launcher_win);
    const SDL_DisplayMode* mode = disp ? SDL_GetCurrentDisplayMode(disp) : nullptr;
    u64 period = launcher_frame_period_ns(mode ? mode->refresh_rate : 0.0f);
    LauncherPace p = launcher_pace(plat_now_ns(), g_shell.next_frame, period);
    // A sleep_until of 0 means the frame is already due.
    if (p.sleep_until) plat_sleep_until_ns(p.sleep_until);
    g_shell.next_frame = p.next_frame;
}

void new_frame() {
    ImGuiIO& io = ImGui::GetIO();
    // While the cursor is hidden, this flag keeps the SDL backend from changing or showing it.
    if (input_cursor_hidden()) io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    else io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
    ImGui_ImplSDL3_NewFrame();
    // Has to come before ImGui::NewFrame, so that keys fed in by the hooks count for this frame.
    launcher_hooks_keys();
    int pads = 0;
    if (SDL_JoystickID* list = SDL_GetGamepads(&pads)) SDL_free(list);
    // The SDL backend manages this flag in its own NewFrame, so it is set again afterwards if a
    // pad is connected.
    if (pads > 0) io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    ImGui::NewFrame();
    opt_frame_reset();
}

void draw(LauncherRun* run) {
    ImGuiIO& io = ImGui::GetIO();
    ImVec2 ds = io.DisplaySize;
    // Follows the display height: 0.5 at 720 and 1.0 at 1440. It is set before any text is
    // measured in this frame.
    ImGui::GetStyle().FontScaleMain = 0.5f * ds.y / 720.0f;
    launcher_draw_background(run->status.empty(), g_auto_update.load() && busy_now());
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ds);
    ImGui::SetNextWindowScroll(ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // While the hand-over waits, the widgets are still drawn but can't be used. The popups below
    // lie outside this scope.
    ImGui::BeginDisabled(g_prep_wait);
    launcher_draw_screen(run);
    ImGui::EndDisabled();
    menu_style_begin(ds.y / 1080.0f);
    plastic_widgets(true);
    data_folder_popup();
    launcher_draw_dialogs();
    plastic_widgets(false);
    menu_style_end();
    ImGui::End();
    if (g_prep_wait) draw_busy_overlay(ds, std::string(), false, true);
    // The on-screen keyboard is drawn after the launcher window has ended, at 0.7 of the usual
    // panel scale.
    if (osk_is_open()) {
        menu_style_begin(0.7f * ds.y / 1080.0f);
        plastic_widgets(true);
        osk_draw(g_font_menu, 0.7f * ds.y / 1080.0f);
        plastic_widgets(false);
        menu_style_end();
    }
    menu_sfx_frame(run->screen != LAUNCHER_TITLE);
}

// Records ImGui's draw data into the frame vk_frame_begin opened and ends that frame. When the
// hooks name a screenshot, the process exits afterwards, with 0 if it was saved and 1 if not.
void submit(LauncherRun* run) {
    ImGui::Render();
    ImGuiIO& io = ImGui::GetIO();
    int fbw = 0, fbh = 0;
    renderer_window_size(&fbw, &fbh);
    plastic_frame_begin_vk(VK_NULL_HANDLE, nullptr, (float)fbw, (float)fbh, io.MousePos, io.DisplaySize.y / 1080.0f);
    vk_imgui_render(ImGui::GetDrawData(), vk_frame_cmd());
    const char* shot = launcher_hooks_shot(run);
    bool saved = vk_frame_end(shot);
    if (shot) {
        rt_log(LOG_AREA "screenshot %s: %s\n", shot, saved ? "saved" : "failed");
        exit(saved ? 0 : 1);
    }
}

// One iteration; false when the loop ends for the hand-over.
bool frame(LauncherRun* run, PrepStats* stats) {
    u64 now = SDL_GetTicks();
    count_prep_frame(stats, now);
    launcher_hooks_timers(run, now);
    if (play_now(run)) return false;
    menu_apply_window_requests(g_launcher_win);
    files_and_seed(run);
    poll_events(*run);
    // In the background nothing is drawn and the loop turns about 20 times a second. A pending
    // play is dropped, so the game doesn't start out of sight.
    if (ui_in_background()) {
        SDL_Delay(50);
        run->play = false;
        return true;
    }
    job_end_check(run);
    // The atlas may only be rebuilt between frames, hence before new_frame.
    if (i18n_fonts_stale(ImGui::GetIO().Fonts)) {
        load_fonts();
        vk_imgui_fonts_rebuild();
    }
    pace();
    // Tried before new_frame, so a failure doesn't leave an ImGui frame begun without being
    // rendered. The delay keeps the retries from spinning.
    if (!vk_frame_begin(k_clear_col)) {
        SDL_Delay(16);
        return true;
    }
    new_frame();
    draw(run);
    submit(run);
    return true;
}

// Takes down what make_context built, in reverse: the background goes while the Vulkan backend
// still exists, then the backends, then the context.
void hand_over(ImGuiContext* prev) {
    settings_save();
    launcher_drop_background();
    vk_imgui_backend_shutdown();
    ImGui_ImplSDL3_Shutdown();
    // Fetched before the context is destroyed, because GetIO needs a live one.
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImGui::DestroyContext();
    delete atlas;
    ImGui::SetCurrentContext(prev);
    g_start_screen = 0;
}

}  // namespace

// Blocks the caller until the preparation has noticed the skip flag and ended. The flag is not
// lowered here.
void launcher_stop_prep() {
    g_prep_skip.store(1);
    while (g_bg_prep.load()) SDL_Delay(5);
}

// Does not return. The settings are saved first, then the build, the preparation and a data folder
// move are told to stop before exit runs.
void launcher_quit(const char* why) {
    rt_log(LOG_AREA "quitting: %s\n", why);
    bind_capture_cancel();
    settings_save();
    g_cancel_build.store(true);
    g_prep_skip.store(1);
    rt_data_move_cancel();
    // exit runs the window's ordered shutdown, which ends the child process groups (compilers,
    // curl) and the process itself before any static destructor could run beside a job thread.
    exit(0);
}

// Runs the launcher until the game should start; quitting ends the process instead of returning. A
// null root counts as empty. g_start_screen is 1 for the duration, and hand_over sets it back to
// 0. LauncherRun starts fresh on each call, while g_shell and the other globals carry over.
extern "C" void launcher_run(const char* root) {
    g_root = root ? root : "";
    g_start_screen = 1;
    LauncherRun run;
    enter(&run);
    ImGuiContext* prev = make_context();
    after_context(&run);
    PrepStats stats;
    while (frame(&run, &stats)) {
    }
    hand_over(prev);
}
