// The present path's side of frame interpolation: how many in-between images the display rate
// calls for, the held copies of the game's images around the replays, the in-between presents and
// their spacing, and the statistics line every 2 s.
#include "gpu/interp/present.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstring>

#include "frame/frame_env.h"
#include "nvn/interp/interp.h"
#include "guest/guest.h"
#include "plat/log.h"
#include "nvn/rq.h"
#include "gpu/device/device.h"
#include "gpu/device/internal.h"
#include "gpu/present/frames.h"
#include "gpu/interp/hold.h"
#include "gpu/present/post.h"
#include "gpu/present/present.h"
#include "gpu/present/capture.h"
#include "gpu/present/seams.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

#define LOG_AREA "[interp] "

u8 vk_ip_mid = 0;

namespace {

constexpr int MAX_IN_BETWEENS = 3;
constexpr int CHECK_FRAMES = 30;
constexpr int RETRY_START = 600, RETRY_MAX = 18000;
constexpr double FULL_RATE_NS = 18333333.33;
constexpr u64 STATS_EVERY_NS = 2000000000ull;
constexpr double MAKE_START_NS = 1e6;  // the time to make an in-between before one was measured
constexpr int SLOTS = MAX_IN_BETWEENS + 1;

enum NotMade { NM_CUT, NM_BUSY, NM_NO_COPY, NM_NOT_PREPARED, NM_LOWER_RATE, NM_NO_BLEND, NM_NO_GPU, NM_REASONS };
const char* const k_not_made[NM_REASONS] = {"cut",        "busy",      "no copy",   "not prepared",
                                            "lower display rate", "no blend", "no GPU time"};

struct Rate {
    double seen = 0, cap = 0;
    int planned = 0, frames = 0, slow_checks = 0, full_rate = 0, retry = RETRY_START, logged = 0;
};

struct Present {
    bool restart = true, new_rate = true, new_interval = true;
    double prev_ns = 0, interval = 0, win_sum = 0, win_max = 0;
    Rate rate;
    double ip_rate = 0, ip_hz = 0;
    u64 last_present = 0, overslept = 0, gaps = 0, presents = 0;
    double gap_max = 0;
    u64 not_made[NM_REASONS] = {};
    u64 log_last = 0;
    // This frame's refreshes, the real frame's last; ip_space takes them in order.
    InterpSlot slots[SLOTS] = {};
    int slot_n = 0, slot_next = 0;
    u64 last_real = 0;  // the refresh the last real frame was shown on
    // The game's own time from the release of one present to its call of the next (smoothed), when
    // the last present was queued, and when the next is expected, whatever this one waits for.
    double work = 0, lag = 0;
    u64 prev_queued = 0, next_due = 0;
    double make_ns = MAKE_START_NS;
};
Present s_ip;

double env_hz() {
    static double s = -1;
    if (s < 0) s = std::max(frame_env_num("YQVUZURA_INTERP_HZ", 0), 0.0);
    return s;
}

double display_rate(u32* id) {
    *id = g_dev_window ? SDL_GetDisplayForWindow(g_dev_window) : 0;
    const SDL_DisplayMode* m = *id ? SDL_GetCurrentDisplayMode(*id) : nullptr;
    return m && m->refresh_rate > 1.0f ? m->refresh_rate : 60;
}

// When the game's next present is expected. Without a render thread the game waits for this
// present to end, so that is now: the frame gets one in-between and its real frame right after.
void note_work(Present& p, u64 now) {
    u64 asked = now, queued = now;
    if (!rq_current_times(&asked, &queued)) {
        p.work = 0;
        p.prev_queued = 0;
        p.next_due = now;
        return;
    }
    if (p.prev_queued && asked > p.prev_queued) {
        double w = (double)(asked - p.prev_queued);
        p.work = p.work == 0 || w >= 4 * p.work ? w : p.work + 0.1 * (w - p.work);
    }
    // The next present reaches this thread as late after its queueing as this one did.
    double lag = (double)(now - std::min(queued, now));
    p.lag = p.lag + 0.1 * (lag - p.lag);
    p.prev_queued = queued;
    p.next_due = std::max(queued + (u64)(p.work > 0 ? p.work : p.interval) + (u64)p.lag, now);
}

void note_interval(Present& p, double now) {
    if (p.prev_ns > 0 && now > p.prev_ns) {
        double d = now - p.prev_ns;
        p.interval = p.interval == 0 || d >= 4 * p.interval ? d : p.interval + 0.1 * (d - p.interval);
        p.win_sum += d;
        p.win_max = std::max(p.win_max, d);
    }
    p.prev_ns = now;
}

// Steps 7-9: the display rate, a measured lower rate the display really shows, and the retry.
double choose_rate(Present& p) {
    Rate& r = p.rate;
    double over = env_hz();
    if (p.new_rate) {
        p.new_rate = false;
        r.seen = 0;
        r.planned = 0;
    }
    u32 id = 0;
    double shown = display_rate(&id);
    if (shown != r.seen) {
        rt_log(LOG_AREA "display %u: %.2f Hz (SDL)%s\n", id, shown, over > 0 ? " - YQVUZURA_INTERP_HZ overrides it" : "");
        r = Rate{shown, 0, r.planned, 0, 0, 0, RETRY_START, r.logged};
    }
    double u = over > 0 ? over : shown;
    bool watching = over <= 0 && game_in_play() && world_on_screen();
    if (watching && r.planned > 0) {
        if (++r.frames % CHECK_FRAMES == 0) {
            double avg = p.win_sum / CHECK_FRAMES, rc = r.cap > 0 ? std::min(r.cap, u) : u;
            bool steady = 1.5 * avg > p.win_max;
            r.slow_checks = steady && avg > 1.3 * (r.planned + 1) * 1e9 / rc ? r.slow_checks + 1 : 0;
            if (r.slow_checks >= 3) {
                r.cap = (r.planned + 1) * 1e9 / avg;
                if (r.logged++ < 10)
                    rt_log(LOG_AREA "the display shows %.0f images a second, not %.0f: in-betweens for %.0f Hz\n", r.cap,
                           u, r.cap);
                r.slow_checks = 0;
            }
            p.win_sum = p.win_max = 0;
        }
    } else {
        p.win_sum = p.win_max = 0;
    }
    if (r.cap > 0 && u > r.cap) {
        r.full_rate = watching && p.interval < FULL_RATE_NS ? r.full_rate + 1 : 0;
        if (r.full_rate >= r.retry) {
            rt_log(LOG_AREA "trying %.0f Hz again (the game held 60 for %d s)\n", u, r.retry / 60);
            r.cap = 0;
            r.full_rate = r.slow_checks = r.frames = 0;
            r.retry = std::min(r.retry * 2, RETRY_MAX);
        }
    }
    return r.cap > 0 && over <= 0 ? std::min(r.cap, u) : u;
}

// The in-betweens for this frame, 0 when none; counts the reason. The schedule places
// them, with the real frame, on the display's refreshes until the next game frame is due, so a
// frame gets one or more and every refresh an image. The latency schedule (interp_schedule) is not
// used here: it shows the real frame a latency target after its present, past the next present,
// and a present here waits for the one before, so every later present would move back by as much
// and the target would grow with the period it measures.
int plan_images(Present& p, u64 frame, u64 now) {
    double rate = choose_rate(p);
    IpPlan plan = ip_plan(rate);
    p.ip_rate = rate;
    if (!plan.wanted) {
        if (p.rate.cap > 0) p.not_made[NM_LOWER_RATE]++;
        p.rate.planned = 0;
        p.ip_hz = 0;
        return 0;
    }
    if (plan.wanted != p.rate.planned) p.rate.slow_checks = p.rate.frames = 0;
    p.rate.planned = plan.wanted;
    u64 make = (u64)p.make_ns;
    InterpFramePlan in{now, now + make, p.next_due + make, p.last_real, (u64)(1e9 / rate)};
    InterpSlot slots[SLOTS];
    int mids = interp_schedule_frame(in, slots, SLOTS) - 1;
    int g = interp_gpu_allowed(mids, p.interval / 1e6);
    for (int i = std::max(g, 0); i < mids; i++) interp_note_no_gpu();
    if (g <= 0) {
        p.not_made[NM_NO_GPU]++;
        p.ip_hz = 0;
        return 0;
    }
    p.ip_hz = rate;
    if (!interp_replays_allowed(frame, renderer_present_count(), now)) {
        p.not_made[NM_CUT]++;
        return 0;
    }
    ip_take_slots(slots, mids, g, p.slots);
    p.slot_n = g + 1;
    return g;
}

// Step 11: the in-betweens, presented before the real frame; the game's images hold the real
// frame again afterwards.
int present_mids(Present& p, PresentImage* r, NvnTexture* tex, int g) {
    if (!interp_replay_lock()) {
        p.not_made[NM_BUSY]++;
        p.slot_n = 0;
        return 0;
    }
    if (!ip_hold(r, tex, false)) {
        p.not_made[NM_NO_COPY]++;
        p.slot_n = 0;
        interp_replay_unlock();
        return 0;
    }
    float rect[4];
    PresentPush push;
    present_place(rect, &push);
    static const float black[4] = {0, 0, 0, 1};
    int images = g;
    for (int k = 1; k <= g; k++) {
        u64 t0 = plat_now_ns();
        p.slot_next = k - 1;
        if (!interp_prepare(p.slots[k - 1].t)) {
            if (k == 1) p.not_made[NM_NOT_PREPARED]++;
            images = k - 1;
            break;
        }
        renderer_interp_replay();
        vk_ip_mid = 1;
        // The wait for a window image belongs to the last present, which the refreshes already
        // space: only the work counts toward the time to make an in-between.
        u64 tb = plat_now_ns();
        bool began = vk_frame_begin(black);
        t0 += plat_now_ns() - tb;
        if (began) {
            VkCommandBuffer cmd = vk_cmd();
            vk_present_draw(cmd, r, rect[0], rect[1], rect[2], rect[3], &push);
            rec_collect();
            vk_menu().render(cmd, (int)g_vk.sc_width, (int)g_vk.sc_height);
            double made = (double)(plat_now_ns() - t0);
            p.make_ns = p.make_ns + 0.1 * (made - p.make_ns);
            ip_space();
            vk_frame_end(nullptr);
        }
        vk_ip_mid = 0;
        ip_hold_restore_history();
    }
    p.slot_next = g;
    ip_hold(r, tex, true);
    interp_replay_unlock();
    return images;
}

void stats_line(Present& p, u64 now) {
    if (!p.log_last) {
        p.log_last = now;
        return;
    }
    if (now - p.log_last < STATS_EVERY_NS) return;
    char list[200];
    size_t pos = 0;
    list[0] = 0;
    for (int i = 0; i < NM_REASONS; i++) {
        if (!p.not_made[i] || pos >= sizeof list - 1) continue;
        int n = snprintf(list + pos, sizeof list - pos, " %s %llu", k_not_made[i], (unsigned long long)p.not_made[i]);
        if (n < 0) break;
        pos = std::min(pos + (size_t)n, sizeof list - 1);
    }
    if (p.ip_rate > 0 || list[0]) {
        double secs = (now - p.log_last) / 1e9;
        rt_log(LOG_AREA "presents %.1f/s for %.0f Hz, gaps over 1.5 refreshes %llu (longest %.1f ms), waits overslept %llu | frames without in-betweens:%s\n",
               p.presents / secs, p.ip_rate, (unsigned long long)p.gaps, p.gap_max, (unsigned long long)p.overslept,
               list[0] ? list : " none");
    }
    p.presents = p.gaps = p.overslept = 0;
    p.gap_max = 0;
    memset(p.not_made, 0, sizeof p.not_made);
    p.log_last = now;
}

void restart(Present& p) {
    p.restart = false;
    p.new_rate = p.new_interval = true;
    p.log_last = p.last_present = 0;
    p.work = 0;
    p.prev_queued = 0;
    p.presents = p.gaps = p.overslept = 0;
    p.gap_max = 0;
    memset(p.not_made, 0, sizeof p.not_made);
}

}  // namespace

IpPlan ip_plan(double rate) {
    long e = std::lround(rate / 60);
    if (rate < 100 || e <= 1) return IpPlan{(int)std::max(e, 1L), 0};
    e = std::min(e, (long)MAX_IN_BETWEENS + 1);
    return IpPlan{(int)e, (int)e - 1};
}

bool interp_in_between() { return vk_ip_mid || interp_replaying(); }

void interp_present_between(NvnTexture* tex, u64 frame, int mode) {
    Present& p = s_ip;
    p.slot_n = p.slot_next = 0;
    bool blendable;
    if (mode == 2 && p.restart) {
        restart(p);
        blendable = interp_frame_end(true);
    } else {
        blendable = interp_frame_end(mode != 0);
        if (mode != 2) {
            interp_frame_rotate();
            if (mode == 1) interp_log_stats();
            p.restart = true;
            p.ip_rate = p.ip_hz = 0;
            return;
        }
    }
    u64 now = plat_now_ns();
    note_work(p, now);
    if (!blendable) {
        p.not_made[NM_NO_BLEND]++;
        interp_note_images(0);
        interp_frame_rotate();
        interp_log_stats();
        stats_line(p, plat_now_ns());
        return;
    }
    int g = 0;
    if (p.new_interval) {
        p.new_interval = false;
        p.interval = 0;
        p.prev_ns = (double)now;
    } else {
        note_interval(p, (double)now);
        PresentImage img;
        PresentImage* r = tex_image_record(tex, 0, &img) ? &img : nullptr;
        float rect[4];
        PresentPush push;
        bool placed = present_place(rect, &push);
        if (placed && p.interval > 0 && r && ip_hold_fits(tex)) g = plan_images(p, frame, now);
        if (g > 0) g = present_mids(p, r, tex, g);
    }
    interp_note_images(g);
    interp_frame_rotate();
    interp_log_stats();
    stats_line(p, plat_now_ns());
}

void ip_take_slots(const InterpSlot* all, int mids, int g, InterpSlot* out) {
    for (int k = 0; k < g; k++) out[k] = all[(k + 1) * (mids + 1) / (g + 1) - 1];
    out[g] = all[mids];
}

u64 ip_space_target(u64 last, double hz, u64 now) {
    if (hz <= 0 || !last) return 0;
    return ip_wait_target(last + (u64)(9.7e8 / hz), now);
}

u64 ip_wait_target(u64 target, u64 now) { return target > now && target - now <= 49999999 ? target : 0; }

void ip_space() {
    static int s_on = -1;
    if (s_on < 0) s_on = frame_env_num("YQVUZURA_INTERP_SPACING", 1) != 0;
    Present& p = s_ip;
    u64 now = plat_now_ns();
    // A present on the schedule waits for its refresh; the real frame's refresh starts the next
    // frame's, so the refreshes stay one grid even when a present came late.
    u64 slot = 0;
    bool real = false;
    if (p.slot_next < p.slot_n) {
        const InterpSlot& s = p.slots[p.slot_next++];
        slot = s.at;
        real = s.t >= 1;
        if (real) p.slot_n = p.slot_next = 0;
    }
    u64 target = 0;
    if (s_on) target = slot ? ip_wait_target(slot, now) : ip_space_target(p.last_present, p.ip_hz, now);
    if (target) {
        u64 t0 = now;
        SDL_DelayPrecise(target - now);
        now = plat_now_ns();
        vk_wait_book("SDL_DelayPrecise(in-between spacing)", now - t0);
        if (p.ip_hz > 0 && now > target + (u64)(5e8 / p.ip_hz)) p.overslept++;
    }
    if (p.ip_hz > 0 && p.last_present && now > p.last_present) {
        double gap = (now - p.last_present) / 1e6;
        if (gap > 1500 / p.ip_hz) p.gaps++;
        p.gap_max = std::max(p.gap_max, gap);
    }
    if (!slot || real) p.last_real = real ? slot : now;
    p.presents++;
    p.last_present = now;
}
