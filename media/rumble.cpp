// Vibration: the values the game sends per vibration device, turned into the two motor strengths
// of SDL's gamepad rumble, scaled by the user's strength and re-sent while they last; silent
// whenever the game is not running visibly.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstring>

#include "media/input_internal.h"
#include "media/rumble.h"
#include "guest/hle/hle.h"
#include "plat/log.h"
#include "core/settings.h"

#define LOG_AREA "[rumble] "

namespace {

constexpr int DEVICES = 2;
constexpr u64 STALL_MS = 250;
constexpr u32 SEND_MS = 250;
constexpr u64 REFRESH_MS = 100;
const float k_neutral[4] = {0.0f, 160.0f, 0.0f, 320.0f};

SDL_SpinLock g_lock = 0;
float g_values[DEVICES][4];
u8 g_allowed = 1;
std::atomic<u64> g_heartbeat{0};
std::atomic<u32> g_pulse{0};
std::atomic<u64> g_pulse_end{0};

// Main thread only.
u16 g_sent_low = 0, g_sent_high = 0;
u64 g_sent_at = 0;
bool g_failure_logged = false;

struct Locked {
    Locked() { SDL_LockSpinlock(&g_lock); }
    ~Locked() { SDL_UnlockSpinlock(&g_lock); }
};

}  // namespace

u16 rumble_strength_of(float amplitude) {
    if (!(amplitude > 0.0f) || !std::isfinite(amplitude)) return 0;
    if (amplitude >= 1.0f) return 65535;
    return (u16)(amplitude * 65535.0f + 0.5f);
}

RumbleSend rumble_decide(const RumbleFacts& f) {
    RumbleSend s{};
    s.low = f.low;
    s.high = f.high;
    if (!f.have_pad) return s;
    bool same = f.low == f.sent_low && f.high == f.sent_high;
    if (!same) {
        s.send = true;
        s.duration_ms = f.low || f.high ? SEND_MS : 0;
    } else if ((f.low || f.high) && f.now - f.sent_at >= REFRESH_MS) {
        s.send = true;
        s.duration_ms = SEND_MS;
    }
    return s;
}

void input_rumble_send(u32 handle, const float value[4]) {
    int dev = input_vibration_device(handle);
    Locked l;
    if (dev >= 0 && g_allowed == 1) memcpy(g_values[dev], value, sizeof g_values[dev]);
}

void input_rumble_get(float out[4], u32 handle) {
    memcpy(out, k_neutral, sizeof k_neutral);
    int dev = input_vibration_device(handle);
    Locked l;
    if (dev >= 0 && g_allowed) memcpy(out, g_values[dev], sizeof g_values[dev]);
}

void input_rumble_permit(int flag) {
    Locked l;
    g_allowed = flag ? 1 : 0;
    if (!flag) memset(g_values, 0, sizeof g_values);
}

int input_rumble_permitted() {
    Locked l;
    return g_allowed;
}

void input_rumble_pulse(u32 low, u32 high, u32 ms) {
    g_pulse.exchange((low > 65535 ? 65535 : low) << 16 | (high > 65535 ? 65535 : high));
    g_pulse_end.exchange(SDL_GetTicks() + ms);
}

void input_rumble_clear_values() {
    Locked l;
    memset(g_values, 0, sizeof g_values);
}

void input_rumble_heartbeat(u64 ticks_ms) { g_heartbeat.exchange(ticks_ms); }

void input_rumble_forget_sent() {
    g_sent_low = g_sent_high = 0;
    g_failure_logged = false;
}

namespace {

bool must_silence(u64 now) {
    u64 beat = g_heartbeat.load();
    return (now > beat && now - beat > STALL_MS) || !input_pad() || g_input.host_test.load() || !g_settings.rumble ||
           menu_is_open() || !SDL_GetKeyboardFocus();
}

void strengths(u64 now, u16* low, u16* high) {
    *low = *high = 0;
    {
        Locked l;
        if (g_allowed != 1) return;
        for (int d = 0; d < DEVICES; d++) {
            *low = std::max(*low, rumble_strength_of(g_values[d][0]));
            *high = std::max(*high, rumble_strength_of(g_values[d][2]));
        }
    }
    if (now < g_pulse_end.load()) {
        u32 p = g_pulse.load();
        *low = std::max(*low, (u16)(p >> 16));
        *high = std::max(*high, (u16)(p & 0xFFFF));
    }
    int pct = g_settings.rumble_strength;
    if (pct >= 1 && pct <= 99) {
        *low = (u16)(*low * pct / 100);
        *high = (u16)(*high * pct / 100);
    }
}

}  // namespace

void input_rumble_poll() {
    u64 now = SDL_GetTicks();
    RumbleFacts f{};
    f.now = now;
    f.have_pad = input_pad() != nullptr;
    f.sent_low = g_sent_low;
    f.sent_high = g_sent_high;
    f.sent_at = g_sent_at;
    if (must_silence(now)) input_rumble_clear_values();
    else strengths(now, &f.low, &f.high);
    RumbleSend s = rumble_decide(f);
    if (s.send) {
        if (!SDL_RumbleGamepad(input_pad(), s.low, s.high, s.duration_ms) && !g_failure_logged) {
            rt_log(LOG_AREA "unavailable: %s\n", SDL_GetError());
            g_failure_logged = true;
        }
        g_sent_at = now;
    }
    g_sent_low = s.low;
    g_sent_high = s.high;
}

void input_rumble_stop() {
    input_rumble_clear_values();
    g_heartbeat.exchange(0);
    if (input_pad()) SDL_RumbleGamepad(input_pad(), 0, 0, 0);
    g_sent_low = g_sent_high = 0;
}

void input_rumble_reset() {
    input_rumble_stop();
    Locked l;
    g_allowed = 1;
}

RT_RESET(input_rumble_reset, RESET_INPUT_RUMBLE);
