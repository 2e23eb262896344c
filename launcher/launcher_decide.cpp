/*
 * Maps raw inputs such as axis values, clock readings and script texts to plain results, without
 * reading a clock, the environment or ImGui's state. What must last between calls belongs to the
 * caller: the LauncherStick that launcher_axis_keys updates, and the deadline that goes back into
 * launcher_pace. The text parsers share small digit and prefix helpers and answer malformed text
 * with defaults, not errors. launcher_path_inside compares path text alone, so links have to be
 * resolved before the call, as launcher_remove_inside does.
 */
#include "launcher/launcher_decide.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Both limits are exclusive. At 0.4 a held direction stays held and a released one stays released.
bool launcher_stick_hold(bool held, float along) {
    return along > (held ? LAUNCHER_STICK_KEEP : LAUNCHER_STICK_PRESS);
}

namespace {

// The D-pad keys of the left stick's held flags, in the flags' order.
const ImGuiKey k_stick_dpad[4] = {ImGuiKey_GamepadDpadLeft, ImGuiKey_GamepadDpadRight, ImGuiKey_GamepadDpadUp,
                                  ImGuiKey_GamepadDpadDown};
const ImGuiKey k_stick_analog[4] = {ImGuiKey_GamepadLStickLeft, ImGuiKey_GamepadLStickRight,
                                    ImGuiKey_GamepadLStickUp, ImGuiKey_GamepadLStickDown};

enum : int { AXIS_LEFT_X = 0, AXIS_LEFT_Y = 1, AXIS_RIGHT_Y = 3 };

}  // namespace

// A left-stick axis gives up to two D-pad changes plus two analog events, which is where the limit
// of 4 comes from. Axes not listed above write nothing and return 0.
int launcher_axis_keys(LauncherStick* stick, int axis, float v, LauncherKeyEvent out[4]) {
    int n = 0;
    if (axis == AXIS_LEFT_X || axis == AXIS_LEFT_Y) {
        int base = axis == AXIS_LEFT_X ? 0 : 2;
        for (int i = 0; i < 2; i++) {
            // Turns the reading so that positive means "towards this direction". From rest, v =
            // -0.6 gives left 0.6, which is pressed, and right -0.6, which stays up without an
            // event.
            float along = i == 0 ? -v : v;
            bool now = launcher_stick_hold(stick->held[base + i], along);
            if (now != stick->held[base + i]) {
                stick->held[base + i] = now;
                out[n++] = {k_stick_dpad[base + i], now, 0.0f, false};
            }
        }
        // The analog pair is sent on every motion and ignores the held flags: at v = 0.4 the
        // positive analog key is down while a D-pad key not yet held stays up.
        out[n++] = {k_stick_analog[base], v < -LAUNCHER_STICK_KEEP, 0.0f, true};
        out[n++] = {k_stick_analog[base + 1], v > LAUNCHER_STICK_KEEP, 0.0f, true};
    } else if (axis == AXIS_RIGHT_Y) {
        // The clamp gives the opposite direction 0 instead of a negative value: v = -0.5 sends up
        // with 0.5 and down with 0.
        out[n++] = {ImGuiKey_GamepadRStickUp, v < -LAUNCHER_RSTICK_DEAD, std::max(-v, 0.0f), true};
        out[n++] = {ImGuiKey_GamepadRStickDown, v > LAUNCHER_RSTICK_DEAD, std::max(v, 0.0f), true};
    }
    return n;
}

u64 launcher_frame_period_ns(float refresh_hz) {
    // NaN fails the comparison too.
    double rate = refresh_hz > 1.0f && refresh_hz < 10000.0f ? refresh_hz : 60.0;
    // The fraction is cut off: 60 Hz gives 16,666,666 ns.
    return (u64)(1e9 / rate);
}

LauncherPace launcher_pace(u64 now, u64 next_frame, u64 period) {
    LauncherPace p{0, now, 0};
    // The first test must come first, since the unsigned subtraction would wrap once the deadline
    // has passed.
    if (now < next_frame && next_frame - now <= period) {
        p.sleep_until = next_frame;
        p.now = next_frame;
    }
    // After a sleep this counts from the deadline, so wake-up delays don't add up; a late frame
    // counts from now, so missed frames are not made up. With period 16 and deadline 110, now =
    // 100 gives 126 and now = 115 gives 131.
    p.next_frame = p.now + period;
    return p;
}

LauncherUv launcher_cover_uv(float pw, float ph, float dw, float dh) {
    LauncherUv uv{0.0f, 0.0f, 1.0f, 1.0f};
    // Written as a negated "all positive" so that NaN also ends here, with the whole picture
    // shown.
    if (!(pw > 0 && ph > 0 && dw > 0 && dh > 0)) return uv;
    float a = pw / ph, d = dw / dh;
    // The display is wider than the picture, so top and bottom are cut. A 4:3 picture on a 16:9
    // display has a / d = 0.75, which gives v from 0.125 to 0.875.
    if (d > a) {
        float cut = (1.0f - a / d) / 2.0f;
        uv.v0 = cut, uv.v1 = 1.0f - cut;
    } else {
        float cut = (1.0f - d / a) / 2.0f;
        uv.u0 = cut, uv.u1 = 1.0f - cut;
    }
    return uv;
}

namespace {

// One flash of a sparkle: it lights for `lit` seconds of every 3.6 s cycle, starting `lead`
// seconds early, up to `peak`.
struct SparkleTiming {
    double lit, lead;
    float peak;
};
// The lead makes the second flash run from t = 3.15 to 3.85, across the start of the first one's
// next flash at 3.6.
const SparkleTiming k_sparkles[2] = {{0.9, 0.0, 1.0f}, {0.7, 0.45, 0.8f}};
constexpr double SPARKLE_CYCLE = 3.6;

}  // namespace

float launcher_sparkle_strength(int which, double t) {
    if (which < 0 || which > 1) return 0.0f;
    const SparkleTiming& s = k_sparkles[which];
    double p = std::fmod(t + s.lead, SPARKLE_CYCLE);
    // fmod keeps the sign of its first argument, so a negative time is moved into the cycle here.
    if (p < 0) p += SPARKLE_CYCLE;
    if (p >= s.lit) return 0.0f;
    // Half a sine wave: the flash fades in from 0 and out to 0, with its peak halfway, at t = 0.45
    // for the first sparkle.
    return s.peak * (float)std::sin(p / s.lit * M_PI);
}

void launcher_sparkle_points(ImVec2 c, float r, float a, float angle, ImVec2 out[8]) {
    for (int i = 0; i < 8; i++) {
        float th = angle + (float)i * (float)M_PI / 4.0f;
        // Strength scales the size, so at 0 all eight points fall on the centre.
        float d = (i % 2 == 0 ? 1.0f : 0.22f) * r * a;
        out[i] = ImVec2(c.x + std::cos(th) * d, c.y + std::sin(th) * d);
    }
}

ImU32 launcher_fx_colour(ImU32 top, ImU32 bottom, float y, float top_y, float size) {
    // With size 20 and top_y 100 the mix starts at y = 104, ends at 117 and is half and half at
    // 110.5.
    float t = size > 0 ? (y - (top_y + 0.2f * size)) / (0.65f * size) : 0.0f;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    ImU32 out = 0;
    // Each byte is mixed alike, alpha included, so the channel order doesn't matter. The clamped t
    // keeps each result within 0..255, so none spills into its neighbour.
    for (int shift = 0; shift < 32; shift += 8) {
        float a = (float)((top >> shift) & 0xFF), b = (float)((bottom >> shift) & 0xFF);
        out |= (ImU32)(int)std::lround(a + (b - a) * t) << shift;
    }
    return out;
}

LauncherTipButtons launcher_tip_buttons(int family) {
    static const LauncherTipButtons k_tips[3] = {
        {"Home button", "Minus + Plus"},
        {"Xbox button", "View + Menu"},
        {"PlayStation button", "Create + Options"},
    };
    // The second modulo handles negative families, whose remainder is negative in C++: -1 becomes
    // 2.
    return k_tips[((family % 3) + 3) % 3];
}

namespace {

// A decimal number at the start of s (digits only); -1 when there is none or it is too large.
long leading_number(const char* s, const char** end) {
    long n = 0;
    const char* p = s;
    while (*p >= '0' && *p <= '9') {
        // Tested before multiplying, so a result is at most 1,000,000,009 and fits an int. This
        // return leaves *end unwritten.
        if (n > 100000000) return -1;
        n = n * 10 + (*p++ - '0');
    }
    if (end) *end = p;
    return p == s ? -1 : n;
}

bool starts(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

}  // namespace

LauncherShot launcher_parse_shot(const char* value) {
    LauncherShot s{};
    // -1 means "not asked for", because 0 is a valid screen, tab and failure index.
    s.screen = -1, s.tab = -1, s.fail = -1;
    if (!value) return s;
    long n = leading_number(value, nullptr);
    if (n < 1) return s;
    s.frame = (int)n;
    const char* colon = strchr(value, ':');
    // Only the first colon splits the text, so "30:settings:2" gives frame 30 and the token
    // "settings:2", which selects tab 2 below.
    const char* tok = colon ? colon + 1 : "";
    // Applied in this order; a later one's screen wins.
    if (starts(tok, "settings") || strcmp(tok, "askdelete") == 0) s.tabs_focus = true, s.screen = LAUNCHER_SETTINGS;
    if (strcmp(tok, "setup") == 0) s.screen = LAUNCHER_SYSTEM;
    if (strcmp(tok, "ios") == 0) s.screen = LAUNCHER_IOS;
    if (strcmp(tok, "preparing") == 0) s.preparing = true, s.screen = LAUNCHER_SYSTEM;
    if (strcmp(tok, "skipask") == 0) s.preparing = s.skip_ask = true, s.screen = LAUNCHER_SYSTEM;
    long fail = starts(tok, "fail") ? leading_number(tok + 4, nullptr) : -1;
    if (fail >= 0) s.fail = (int)fail, s.screen = LAUNCHER_SYSTEM;
    long tab = starts(tok, "settings:") ? leading_number(tok + 9, nullptr) : -1;
    if (tab >= 0) s.tab = (int)tab;
    if (strcmp(tok, "delete") == 0) s.confirm_delete = true, s.screen = LAUNCHER_SYSTEM;
    if (strcmp(tok, "tip") == 0) s.tip = true;
    if (strcmp(tok, "recompiling") == 0) s.recompiling = true, s.screen = LAUNCHER_SYSTEM;
    if (strcmp(tok, "notice") == 0) s.notice = true;
    if (strcmp(tok, "aspect") == 0) s.aspect = true;
    // These search the whole value, so they also match after a later colon or with more text
    // behind them.
    s.no_bg_prep = strstr(value, ":preparing") || strstr(value, ":skipask") || strstr(value, ":recompiling");
    s.test_busy = s.no_bg_prep || strstr(value, ":extracting");
    return s;
}

const LauncherKeyName k_launcher_keys[12] = {
    {"left", ImGuiKey_LeftArrow},      {"right", ImGuiKey_RightArrow},      {"up", ImGuiKey_UpArrow},
    {"down", ImGuiKey_DownArrow},      {"enter", ImGuiKey_Enter},           {"esc", ImGuiKey_Escape},
    {"pl", ImGuiKey_GamepadDpadLeft},  {"pr", ImGuiKey_GamepadDpadRight},   {"pu", ImGuiKey_GamepadDpadUp},
    {"pd", ImGuiKey_GamepadDpadDown},  {"pa", ImGuiKey_GamepadFaceDown},    {"pb", ImGuiKey_GamepadFaceRight},
};

int launcher_keys_at(const char* script, int kf, LauncherKeyEvent* out, int max) {
    int n = 0;
    for (const char* p = script; p && *p && n < max;) {
        const char* end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // The search is bounded by the entry's length, so an entry without a colon can't borrow
        // the next one's.
        const char* colon = (const char*)memchr(p, ':', len);
        const char* after = nullptr;
        long frame = colon ? leading_number(p, &after) : -1;
        // The digits must reach right up to the colon, so "1x:up" is ignored. "10:enter" gives a
        // press at frame 10 and a release at 12.
        if (frame >= 0 && after == colon && (kf == frame || kf == frame + 2)) {
            size_t nlen = len - (size_t)(colon + 1 - p);
            for (const LauncherKeyName& k : k_launcher_keys)
                if (strlen(k.name) == nlen && memcmp(k.name, colon + 1, nlen) == 0) {
                    out[n++] = {k.key, kf == frame, 0.0f, false};
                    break;
                }
        }
        p = end ? end + 1 : p + len;
    }
    return n;
}

LauncherDataPick launcher_parse_data_pick(const char* value) {
    LauncherDataPick d{};
    d.fits = true;
    if (!value) return d;
    size_t len = strlen(value);
    // The last colon is used, so folder names may contain colons: "/a:b:move" is the folder "/a:b"
    // with move set, while "/a:b" stays whole.
    if (const char* colon = strrchr(value, ':')) {
        if (strcmp(colon, ":move") == 0) d.move = true, len = (size_t)(colon - value);
        if (strcmp(colon, ":fresh") == 0) d.fresh = true, len = (size_t)(colon - value);
    }
    // One byte is kept for the terminator, so the longest folder has 1099 characters.
    if (len >= sizeof d.folder) {
        d.fits = false;
        return d;
    }
    memcpy(d.folder, value, len);
    d.folder[len] = 0;
    return d;
}

namespace {

// The steps of an absolute path with "." and ".." resolved lexically; false for a relative path
// or one that climbs above "/".
bool path_steps(const char* path, std::vector<std::string>* steps) {
    if (!path || path[0] != '/') return false;
    for (const char* p = path; *p;) {
        while (*p == '/') p++;
        const char* e = p;
        while (*e && *e != '/') e++;
        std::string step(p, e);
        // "/a/./b//../c" ends as the steps a and c. A ".." with nothing left to remove fails the
        // whole path.
        if (step == "..") {
            if (steps->empty()) return false;
            steps->pop_back();
        } else if (!step.empty() && step != ".") {
            steps->push_back(step);
        }
        p = e;
    }
    return true;
}

}  // namespace

bool launcher_path_inside(const char* path, const char* root) {
    std::vector<std::string> p, r;
    if (!path_steps(path, &p) || !path_steps(root, &r)) return false;
    // Besides ruling out the root itself, this keeps p[i] in range below. Whole steps are
    // compared, so "/data2/x" is not inside "/data".
    if (p.size() <= r.size()) return false;
    for (size_t i = 0; i < r.size(); i++)
        if (p[i] != r[i]) return false;
    return true;
}
