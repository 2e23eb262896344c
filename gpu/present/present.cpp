// The present path: backend_present on the game thread, backend_present_now where the render queue
// runs items, backend_represent for code that keeps the window alive while the game waits.
#include "gpu/present/present.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/reboot.h"
#include "guest/guest.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/interp/present.h"
#include "gpu/present/post.h"
#include "gpu/present/capture.h"
#include "gpu/textures/save_texture.h"
#include "nvn/interp/interp.h"
#include "frame/output_scale.h"
#include "frame/pace.h"
#include "media/input.h"
#include "media/recorder_link.h"
#include "nvn/rq.h"
#include "gpu/present/seams.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

// Takes a finished game texture to the window and runs the work tied to the frame number.
// backend_present passes the texture to the render queue or straight to backend_present_now, then
// raises the frame count and paces the game. backend_present_now submits the game's work and opens
// a window frame; draw_window then picks the output scale, draws the picture and the menu, and
// ends the frame. Screenshots, GPU profiles and the statistics line follow. Frame numbers start at
// 0 because the count rises after the handover, so code aimed at the coming frame compares with n
// + 1.
#define LOG_AREA "[vk] "

thread_local u64 g_present_ns;
// Sums the part of backend_present after the handover, pacing and delays included; g_present_ns
// sums the part before it.
thread_local u64 g_hooks_ns;
std::atomic<bool> g_debug_frame;

namespace {

constexpr u64 ACQUIRE_SLOW_NS = 30'000'000;
constexpr int GPUPROF_ON_DEMAND_FRAMES = 10;
constexpr u64 SIM_SLOW_FROM_FRAME = 2601;

// Written by the presenting game thread only; read from any thread.
std::atomic<u64> total_frames;
bool direct_repeat;
// draw_window puts this back to the whole texture on each frame it draws, and vk_shot_crop hands
// out the array itself, not a copy.
float g_shot_crop[4] = {0, 0, 1, 1};

// A number switch read once; absent gives def.
long env_long(const char* name, long def) {
    // An empty value counts as absent, but text that is not a number gives 0, not def, because
    // atol does.
    const char* e = getenv(name);
    return e && *e ? atol(e) : def;
}

struct Switches {
    long sim_slow_ms, sim_slow_until, debug_frame, debug_frames, dynres_count_present, menu_at;
    long window_shot, shot_every, shot_from, fps_interval, hitch_ms;
    bool exit_after_shot, prof;
    const char* shot_path;
    const char* shot_at;
    const char* gpuprof_at;
    const char* gpuprof_file;
};
const Switches& sw() {
    // Values are matched to the fields by position, so a new switch needs the same place in both
    // lists. The environment is read at the first call; later changes to the numbers go unnoticed.
    static const Switches s{env_long("YQVUZURA_SIM_SLOW_FRAME_MS", 0),
                            env_long("YQVUZURA_SLOW_FRAME_UNTIL", 0),
                            env_long("YQVUZURA_DEBUG_FRAME", 0),
                            env_long("YQVUZURA_DEBUG_FRAMES", 1),
                            env_long("YQVUZURA_DYNRES_COUNT_PRESENT", 1),
                            env_long("YQVUZURA_MENU_AT", 0),
                            env_long("YQVUZURA_WINDOW_SHOT", 0),
                            env_long("YQVUZURA_SCREENSHOT_EVERY", 0),
                            env_long("YQVUZURA_SCREENSHOT_FROM", 0),
                            env_long("YQVUZURA_FPS_INTERVAL", 2),
                            env_long("YQVUZURA_LOG_HITCH_MS", 0),
                            rt_env_on("YQVUZURA_EXIT_AFTER_SHOT"),
                            getenv("YQVUZURA_VK_PROF") != nullptr,
                            getenv("YQVUZURA_SHOT_PATH"),
                            getenv("YQVUZURA_SHOT_AT"),
                            getenv("YQVUZURA_GPUPROF_AT"),
                            getenv("YQVUZURA_GPUPROF_FILE")};
    return s;
}

u64 g_debug_start;
// The window shot of YQVUZURA_WINDOW_SHOT was saved.
std::atomic<bool> g_window_shot_saved;

// Ends the process after a requested shot: non-zero when the image could not be saved. The exit
// handler registered with the window stops the renderer (and ends a validation run) first.
[[noreturn]] void exit_after_shot(bool saved) {
    fflush(stderr);
    exit(saved ? 0 : 1);
}

// ---- The split of GPU and wait times handed to dynamic resolution ---------------------------------

struct SplitState {
    // Running totals as of the last call: game, window and span nanoseconds, then a frame count.
    // scale_inputs works on the differences.
    i64 gpu[4];
    u64 waits[3];
    u64 cum;
    bool have;
} g_split;

void scale_inputs(double* game_ms, double* window_ms) {
    *game_ms = *window_ms = -1;
    i64 gpu[4];
    // Without GPU times the saved totals stay as they are, so the next good call covers the whole
    // gap and frames_spanned tells how many frames that was.
    if (!vk_gpu_split_ns(gpu)) return;
    u64 waits[4];
    vk_frame_waits(waits);
    u64 cum = vk_cum_wait_ns();
    // The first good call has nothing to subtract from: it stores the totals and leaves both
    // results at -1.
    if (g_split.have) {
        FrameSplit f{};
        f.gpu_game_ms = (gpu[0] - g_split.gpu[0]) / 1e6;
        f.gpu_window_ms = (gpu[1] - g_split.gpu[1]) / 1e6;
        f.span_ms = (gpu[2] - g_split.gpu[2]) / 1e6;
        f.frames_spanned = (double)(gpu[3] - g_split.gpu[3]);
        f.wait_slot_ms = (waits[0] - g_split.waits[0]) / 1e6;
        f.wait_acquire_ms = (waits[1] - g_split.waits[1]) / 1e6;
        f.wait_present_ms = (waits[2] - g_split.waits[2]) / 1e6;
        // The slot wait is taken out of the cumulative wait so it is not counted twice: 5 ms in
        // all with 2 ms for the slot leaves 3. A negative rest becomes 0.
        double other = (cum - g_split.cum) / 1e6 - f.wait_slot_ms;
        f.wait_other_ms = other > 0 ? other : 0;
        f.window_counted = sw().dynres_count_present != 0;
        output_scale_note_split(f);
        *game_ms = f.gpu_game_ms;
        *window_ms = f.window_counted ? f.gpu_window_ms : -1;
    }
    memcpy(g_split.gpu, gpu, sizeof gpu);
    // Four waits are read but three are kept, so the size must be that of the kept array.
    memcpy(g_split.waits, waits, sizeof g_split.waits);
    g_split.cum = cum;
    g_split.have = true;
}

// ---- Statistics and the tail's switches --------------------------------------------------------

enum ProfStep { P_SUBMIT, P_ACQUIRE, P_SCALE, P_BLIT, P_OVERLAY, P_END, P_REST, P_STEPS };

struct Stats {
    u64 interval_start_ns;
    u64 presents;
    u64 last_present_ns;
    double max_gap_ms;
    u64 prof[P_STEPS];
    u64 prof_n;
    u64 next_memory_s = 60;
    size_t shot_pos, gpuprof_pos;
    u64 gpuprof_next, gpuprof_left;
} g_stats;

void save_texture_shot(NvnTexture* tex, u64 n) {
    char path[96];
    // A start frame means a series: shots go to build/frames and the process runs on. Without one,
    // the exit switch ends the process after the first shot.
    if (sw().shot_from) {
        mkdir("build", 0755);
        mkdir("build/frames", 0755);
        snprintf(path, sizeof path, "build/frames/frame_%05llu.png", (unsigned long long)n);
    } else {
        mkdir("build", 0755);
        snprintf(path, sizeof path, "build/frame_%05llu.png", (unsigned long long)n);
    }
    bool ok = renderer_save_texture_tex(tex, path, SAVE_SHOT_CROP | SAVE_SCREEN_FILTER);
    if (sw().exit_after_shot && !sw().shot_from) exit_after_shot(ok);
}

void tail_switches(NvnTexture* tex, u64 n) {
    if (sw().shot_every > 0 && n % (u64)sw().shot_every == 0 && n >= (u64)sw().shot_from)
        save_texture_shot(tex, n);
    if (sw().shot_at) {
        static bool made = (mkdir("build", 0755), mkdir("build/frames", 0755), true);
        (void)made;
        if (present_list_hit(sw().shot_at, &g_stats.shot_pos, n)) {
            char path[96];
            snprintf(path, sizeof path, "build/frames/frame_%05llu.png", (unsigned long long)n);
            renderer_save_texture_tex(tex, path, SAVE_SHOT_CROP | SAVE_SCREEN_FILTER);
        }
    }
    // The flag was set in the previous frame's tail. It must be reported and cleared before the
    // checks below, which may set it again for frame n + 1.
    if (g_gpuprof_frame) {
        g_gpuprof_frame = 0;
        vk_gpuprof_report();
    }
    // Removing the file makes one request give one run. Seen at n = 120, it profiles frame 121 and
    // then one frame in 30, ten in all, the last being 391.
    if (sw().gpuprof_file && n % 60 == 0 && !g_stats.gpuprof_left && access(sw().gpuprof_file, F_OK) == 0) {
        remove(sw().gpuprof_file);
        g_stats.gpuprof_left = GPUPROF_ON_DEMAND_FRAMES;
        g_stats.gpuprof_next = n + 1;
        gpuprof_on_demand_note(n + 1, GPUPROF_ON_DEMAND_FRAMES);
    }
    if (g_stats.gpuprof_left && n + 1 == g_stats.gpuprof_next) {
        g_gpuprof_frame = 1;
        g_stats.gpuprof_left--;
        g_stats.gpuprof_next += 30;
    }
    if (sw().gpuprof_at && present_list_hit(sw().gpuprof_at, &g_stats.gpuprof_pos, n + 1)) g_gpuprof_frame = 1;
    if (g_debug_frame) rt_log("===== debug frame %llu =====\n", (unsigned long long)n);
}

void statistics_line(u64 n) {
    u64 now = plat_now_ns();
    Stats& s = g_stats;
    if (s.last_present_ns) {
        double gap = (now - s.last_present_ns) / 1e6;
        if (gap > s.max_gap_ms) s.max_gap_ms = gap;
        if (sw().hitch_ms > 0 && gap > sw().hitch_ms)
            hitch_gap_note(n, gap);
    }
    s.last_present_ns = now;
    s.presents++;
    // The first present opens the interval and is not counted, so the rate comes from gaps: 121
    // presents over two seconds give 60 fps, not 60.5.
    if (!s.interval_start_ns) {
        s.interval_start_ns = now;
        s.presents = 0;
        return;
    }
    double secs = (now - s.interval_start_ns) / 1e9;
    if (secs < (double)sw().fps_interval) return;
    char prof[256] = "";
    if (sw().prof && s.prof_n) {
        // Turns summed nanoseconds into milliseconds per present: 60,000,000 ns over 30 presents
        // prints as 2.000.
        double k = 1e6 * (double)s.prof_n;
        snprintf(prof, sizeof prof,
                 " | present/frame submit %.3f acquire %.3f scale %.3f blit %.3f overlay %.3f end %.3f rest %.3f ms",
                 s.prof[P_SUBMIT] / k, s.prof[P_ACQUIRE] / k, s.prof[P_SCALE] / k, s.prof[P_BLIT] / k,
                 s.prof[P_OVERLAY] / k, s.prof[P_END] / k, s.prof[P_REST] / k);
        memset(s.prof, 0, sizeof s.prof);
        s.prof_n = 0;
    }
    rt_log(LOG_AREA "t=%.1f frame %llu %.1f fps max %.0fms level %s (%s%s)\n", SDL_GetTicks() / 1000.0,
           (unsigned long long)n, s.presents / secs, s.max_gap_ms, game_level_name(), renderer_stats(), prof);
    s.interval_start_ns = now;
    s.presents = 0;
    s.max_gap_ms = 0;
    u64 up = SDL_GetTicks() / 1000;
    // Checked only when a statistics line is printed. The first report comes from 60 s on, the
    // next 600 s after it: one at 61 s is followed at 661 s or later.
    if (up >= s.next_memory_s) {
        vk_log_memory("playing");
        s.next_memory_s = up + 600;
    }
}

// The window part of a present, once an image was acquired; marks the profile steps in t.
void draw_window(PresentImage* r, u64 n, u64* t) {
    double ww = g_vk.sc_width, wh = g_vk.sc_height;
    double game_ms, window_ms;
    scale_inputs(&game_ms, &window_ms);
    ScaleOutput so{};
    output_scale(ww, wh, 0, SDL_GetTicksNS() / 1e9, game_ms, window_ms, &so);
    output_scale_log(n, ww, wh, so);
    renderer_set_alloc_scale((float)so.alloc_x, (float)so.alloc_y);
    renderer_set_scale((float)so.render_x, (float)so.render_y);
    t[P_SCALE] = plat_now_ns();

    VkCommandBuffer cmd = vk_cmd();
    PresentPush push{{renderer_origin_lower_left() ? 1.0f : 0.0f, 0, 0, 0}, {0, 0, 1, 1}};
    g_shot_crop[0] = g_shot_crop[1] = 0;
    g_shot_crop[2] = g_shot_crop[3] = 1;
    present_remember_place((float)so.vp_x, (float)so.vp_y, (float)so.vp_w, (float)so.vp_h, &push);
    vk_present_draw(cmd, r, (float)so.vp_x, (float)so.vp_y, (float)so.vp_w, (float)so.vp_h, &push);
    t[P_BLIT] = plat_now_ns();

    // The switch counts presents from 1 while n counts from 0, so a value of 1 opens the menu at n
    // = 0, and 0 means off. The window shot counts the same way.
    if (sw().menu_at && (u64)sw().menu_at == n + 1) vk_menu().test_open();
    rec_collect();
    // Stands ahead of the menu's draw, so the frame has no menu in it at this point. A rotated
    // swapchain is not captured.
    if (vk_frame_open() && vk_sc_rotation() == 0 && recorder_link().wants_frame()) present_capture();
    t[P_OVERLAY] = plat_now_ns();
    vk_menu().render(cmd, (int)g_vk.sc_width, (int)g_vk.sc_height);
    bool shot_frame = sw().window_shot && (u64)sw().window_shot == n + 1;
    char path[256] = "";
    if (shot_frame) {
        mkdir("build", 0755);
        snprintf(path, sizeof path, "%s", sw().shot_path ? sw().shot_path : "build/window.png");
    } else if (g_window_shot_request[0]) {
        // Copies 256 bytes whatever the path's length, so the request buffer must be at least that
        // big. Clearing its first byte marks the request as taken. If the switch's own shot falls
        // on this frame, the request waits for a later one.
        memcpy(path, g_window_shot_request, sizeof path);
        path[sizeof path - 1] = 0;
        g_window_shot_request[0] = 0;
    }
    ip_space();
    bool saved = vk_frame_end(path[0] ? path : nullptr);
    if (shot_frame) g_window_shot_saved.store(saved);
    if (shot_frame && sw().exit_after_shot) exit_after_shot(saved);
}

}  // namespace

bool present_debug_window(u64 start, u64 length, u64 frame) {
    // Lengths 0 and 1 both mean one frame. Start 10 with length 3 covers frames 10, 11 and 12;
    // start 0 turns the window off.
    if (length < 2) length = 1;
    return start != 0 && start <= frame && frame < start + length;
}

bool present_list_hit(const char* list, size_t* pos, u64 frame) {
    size_t n = strlen(list);
    // The caller keeps pos between calls, so a number hits once and the list must ascend. With
    // "10, 20", frame 10 hits and leaves pos at the comma; frame 11 moves it to the 20 and stops
    // there, since 20 is still to come. Numbers already passed are dropped.
    while (*pos < n) {
        char* end = nullptr;
        unsigned long long v = strtoull(list + *pos, &end, 10);
        size_t next = (size_t)(end - list);
        if (next == *pos) next++;  // not a number: skip one character
        else if (v > frame) return false;
        else if (v == frame) {
            *pos = next;
            return true;
        }
        *pos = next;
        while (*pos < n && (list[*pos] == ',' || list[*pos] == ' ')) (*pos)++;
    }
    return false;
}

u64 renderer_present_count() { return total_frames; }

int present_exit_status(int status) {
    long want = sw().window_shot;
    // A failing status passes through unchanged. Success becomes 1 when a shot was asked for but
    // not saved, as when the run ended before that present.
    if (status != 0 || want <= 0 || g_window_shot_saved.load()) return status;
    rt_log(LOG_AREA "no window shot saved: YQVUZURA_WINDOW_SHOT=%ld asked for present %ld, and %llu were presented\n",
           want, want, (unsigned long long)total_frames.load());
    return 1;
}

// A queued item can run after the game thread has counted further, so inside one the item's own
// frame number is used.
u64 renderer_exec_frame() { return (rq_current_item() ? rq_frame() : total_frames.load()) + interp_replay_salt(); }

u64 vk_frame_counter() { return renderer_exec_frame(); }

float* vk_shot_crop() { return g_shot_crop; }

int backend_pool_push() { return 0; }
void backend_pool_pop() {}

void backend_present(NvnTexture* tex) {
    g_last_presented = tex;
    u64 n = total_frames;
    u64 t0 = plat_now_ns();
    if (rq_on()) {
        rq_present(tex, n, 1);
    } else {
        RqDirect direct(true);
        backend_present_now(tex, n);
    }
    u64 t1 = plat_now_ns();
    g_present_ns += t1 - t0;
    total_frames++;
    pace_frame();
    input_frame(total_frames);
    const Switches& s = sw();
    // The delay starts once the count reaches SIM_SLOW_FROM_FRAME and stops when it reaches the
    // until switch; 0 there means no end.
    if (s.sim_slow_ms > 0 && total_frames >= SIM_SLOW_FROM_FRAME &&
        (s.sim_slow_until == 0 || (u64)s.sim_slow_until > total_frames))
        SDL_Delay((u32)s.sim_slow_ms);
    fnprof_frame(total_frames);
    reboot_test_frame(total_frames);
    vk_level_change_check();
    // The switch is used while no start is set; a request replaces the start with the next count,
    // so one seen at 100 begins at 101.
    if (!g_debug_start) g_debug_start = (u64)s.debug_frame;
    if (g_debug_frame_request) {
        g_debug_frame_request = 0;
        g_debug_start = total_frames + 1;
    }
    g_debug_frame = present_debug_window(g_debug_start, (u64)s.debug_frames, total_frames);
    g_hooks_ns += plat_now_ns() - t1;
}

void backend_represent() {
    NvnTexture* tex = (NvnTexture*)g_last_presented;
    if (!tex) {
        // With nothing presented yet, the sleep keeps a caller's waiting loop from spinning.
        SDL_Delay(16);
        return;
    }
    if (rq_on()) {
        rq_present(tex, total_frames, 0);
        return;
    }
    RqDirect direct(true);
    // Tells backend_present_now to skip the in-between present. It must be false again afterwards,
    // or the next new picture would pass for a repeat. The frame count does not move here.
    direct_repeat = true;
    backend_present_now(tex, total_frames);
    direct_repeat = false;
}

void backend_present_now(NvnTexture* tex, u64 n) {
    u64 t[P_STEPS + 1];
    t[0] = plat_now_ns();
    PresentImage* r = tex_present_image(tex);
    vk_end_pass();
    // Sends the game's work before the window image is acquired, so the GPU can get on with it
    // while this thread waits in vk_frame_begin.
    renderer_submit();
    bool repeat = rq_on() ? rq_present_is_repeat() : direct_repeat;
    int mode = interp_wanted();
    if (!repeat) interp_present_between(tex, n, mode);
    u64 t_submit = plat_now_ns();

    static const float black[4] = {0, 0, 0, 1};
    bool ok = vk_frame_begin(black);
    u64 tp[P_STEPS] = {};
    tp[P_SUBMIT] = t_submit;
    tp[P_ACQUIRE] = plat_now_ns();
    u64 took = tp[P_ACQUIRE] - t_submit;
    if (took >= ACQUIRE_SLOW_NS + 1)
        RT_LOG_CAPPED(20, LOG_AREA "acquire blocked %llums\n", (unsigned long long)(took / 1000000));
    if (ok) {
        draw_window(r, n, tp);
    } else {
        renderer_submit();
        // No window frame was opened, so the drawing steps get the acquire time and count as zero;
        // the submit above falls into the end step.
        tp[P_SCALE] = tp[P_BLIT] = tp[P_OVERLAY] = tp[P_ACQUIRE];
    }
    tp[P_END] = plat_now_ns();

    vk_prof_frame(n, tp[P_END] - t_submit);
    tail_switches(tex, n);
    tp[P_REST] = plat_now_ns();
    if (sw().prof) {
        // tp holds the moment a step ended, so its duration is the difference from the one before,
        // the first from t[0]: ends at 2, 5 and 9 give 2, 3 and 4. This needs the enum to stay in
        // order of time.
        u64 prev = t[0];
        for (int i = 0; i < P_STEPS; i++) {
            g_stats.prof[i] += tp[i] - prev;
            prev = tp[i];
        }
        g_stats.prof_n++;
    }
    statistics_line(n);
}
