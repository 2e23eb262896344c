// Keyboard and gamepads into the shared controller state: the active gamepad and its takeover,
// removal, triggers as buttons, the keyboard's buttons and sticks, and the press latch.
#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "media/input_internal.h"
#include "plat/log.h"
#include "core/settings.h"

#define LOG_AREA "[input] "

InputShared g_input;
int g_interp_ring_request = 0;
int g_debug_frame_request = 0;

namespace {

constexpr int TAKEOVER_AXIS = 24001;
constexpr int IDLE_STICK = 7999;
constexpr int SC_F9 = 66, SC_F10 = 67, SC_BACKSLASH = 49;

SDL_Gamepad* g_pad = nullptr;
bool g_trigger_down[2] = {false, false};
std::atomic<bool> g_pad_stale{false};
bool g_enumerated = false;

const char* const k_family_names[3] = {"Nintendo", "Xbox", "PlayStation"};

bool held(u32 sc) { return sc > 0 && sc < BIND_SCANCODES && (g_input.keys_down[sc] || g_input.test_keys[sc]); }

bool key_slot_held(int slot) { return held((u32)g_bind_key[slot].load(std::memory_order_relaxed)); }

i32 key_axis(int plus, int minus) {
    return ((int)key_slot_held(plus) - (int)key_slot_held(minus)) * INPUT_STICK_MAX;
}

u64 pad_bits(int code) {
    u64 bits = 0;
    for (int i = 0; i < BIND_PAD_SLOTS; i++)
        if (bind_pad_host(i) == code) bits |= 1ull << i;
    return bits;
}

void set_family(int family) {
    if (family != g_input.pad_family.load()) rt_log(LOG_AREA "button prompts: %s controller\n", k_family_names[family]);
    g_input.pad_family.store(family);
}

void stop_motors(SDL_Gamepad* p) {
    if (p) SDL_RumbleGamepad(p, 0, 0, 0);
}

void use_pad(SDL_JoystickID id, const char* suffix) {
    SDL_Gamepad* p = SDL_GetGamepadFromID(id);
    if (!p || p == g_pad) return;
    stop_motors(g_pad);
    input_rumble_forget_sent();
    g_pad = p;
    g_input.pad_id.store(id);
    const char* name = SDL_GetGamepadName(p);
    rt_log(LOG_AREA "gamepad: %s%s\n", name ? name : "", suffix);
    set_family(input_family_of_type(SDL_GetGamepadType(p)));
    input_recompute_pad();
}

// Opens every connected gamepad not open yet; the first usable one becomes active when none is.
void enumerate(SDL_JoystickID skip) {
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    for (int i = 0; ids && i < count; i++) {
        if (ids[i] == skip) continue;
        if (!SDL_GetGamepadFromID(ids[i])) SDL_OpenGamepad(ids[i]);
        if (!g_pad) use_pad(ids[i], "");
    }
    SDL_free(ids);
}

void pad_removed(SDL_JoystickID id) {
    SDL_Gamepad* p = SDL_GetGamepadFromID(id);
    if (p && p == g_pad) {
        stop_motors(g_pad);
        g_pad = nullptr;
        g_input.pad_id.store(0);
        input_led_forget();
        input_rumble_clear_values();
        input_rumble_forget_sent();
    }
    if (p) SDL_CloseGamepad(p);
    if (!g_pad) enumerate(id);
    set_family(g_pad ? input_family_of_type(SDL_GetGamepadType(g_pad)) : 0);
    input_recompute_pad();
}

bool stick_idle() {
    auto idle = [](const std::atomic<i32>& v) { return abs(v.load()) <= IDLE_STICK; };
    return idle(g_input.pad_lx) && idle(g_input.pad_ly) && idle(g_input.pad_rx) && idle(g_input.pad_ry);
}

bool from_active(SDL_JoystickID id) { return g_pad && id == g_input.pad_id.load(); }

void key_event(const SDL_KeyboardEvent& k) {
    if (k.down && !k.repeat) {
        if (k.scancode == SC_F9) __atomic_store_n(&g_debug_frame_request, 1, __ATOMIC_RELAXED);
        if (k.scancode == SC_F10 || k.scancode == SC_BACKSLASH)
            __atomic_store_n(&g_interp_ring_request, 1, __ATOMIC_RELAXED);
    }
    if (k.scancode >= BIND_SCANCODES) return;
    g_input.keys_down[k.scancode].store(k.down ? 1 : 0);
    u64 old = g_input.key_buttons.load();
    input_recompute_keyboard();
    u64 now = g_input.key_buttons.load();
    input_latch(now & ~old, old & ~now);
}

void button_event(const SDL_GamepadButtonEvent& b) {
    bool test = b.which == INPUT_TEST_DEVICE;
    bool host_test = g_input.host_test.load();
    if (b.down && !test && !host_test && !from_active(b.which)) use_pad(b.which, " (switched)");
    if (!test && !from_active(b.which)) return;
    if (!host_test || test) {
        u64 bits = pad_bits(b.button);
        input_latch(b.down ? bits : 0, b.down ? 0 : bits);
    }
    input_recompute_pad();
}

void axis_event(const SDL_GamepadAxisEvent& a) {
    bool host_test = g_input.host_test.load();
    if (!from_active(a.which)) {
        bool far = a.value >= TAKEOVER_AXIS || a.value <= -TAKEOVER_AXIS;
        if (far && !host_test && a.which != INPUT_TEST_DEVICE && g_input.pad_buttons.load() == 0 && stick_idle())
            use_pad(a.which, " (switched)");
        return;
    }
    bool is_trigger = a.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || a.axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    if (is_trigger && !host_test) {
        int t = a.axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
        bool down = a.value >= BIND_TRIGGER_PRESS;
        if (down != g_trigger_down[t]) {
            u64 bits = pad_bits(t ? BIND_RTRIGGER : BIND_LTRIGGER);
            input_latch(down ? bits : 0, down ? 0 : bits);
            g_trigger_down[t] = down;
        }
    }
    input_recompute_pad();
}

int parse_pad_type(const char* v) {
    if (strcmp(v, "xbox") == 0) return 1;
    if (strcmp(v, "playstation") == 0 || strcmp(v, "ps") == 0) return 2;
    return 0;
}

}  // namespace

SDL_Gamepad* input_pad() { return g_pad; }

void input_recompute_keyboard() {
    u64 bits = 0;
    for (int i = 0; i < BIND_PAD_SLOTS; i++)
        if (key_slot_held(i)) bits |= 1ull << i;
    g_input.key_buttons.exchange(bits);
    g_input.key_lx.exchange(key_axis(BIND_LS_RIGHT, BIND_LS_LEFT));
    g_input.key_ly.exchange(key_axis(BIND_LS_UP, BIND_LS_DOWN));
    g_input.key_rx.exchange(key_axis(BIND_RS_RIGHT, BIND_RS_LEFT));
    g_input.key_ry.exchange(key_axis(BIND_RS_UP, BIND_RS_DOWN));
}

void input_recompute_pad() {
    u32 mask = g_input.test_pad.load();
    // host_test first: the scripts recompute from the presenting thread, which never reads the pad.
    bool live = !g_input.host_test.load() && g_pad;
    if (live) {
        for (int b = 0; b < BIND_SDL_BUTTONS; b++)
            if (SDL_GetGamepadButton(g_pad, (SDL_GamepadButton)b)) mask |= 1u << b;
        if (SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) >= BIND_TRIGGER_PRESS) mask |= 1u << BIND_LTRIGGER;
        if (SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) >= BIND_TRIGGER_PRESS) mask |= 1u << BIND_RTRIGGER;
    }
    u64 bits = 0;
    for (int i = 0; i < BIND_PAD_SLOTS; i++) {
        int code = bind_pad_host(i);
        if (code >= 0 && code < BIND_HOST_CODES && (mask >> code & 1)) bits |= 1ull << i;
    }
    g_input.pad_buttons.exchange(bits);
    if (live) {
        g_input.pad_lx.exchange(SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_LEFTX));
        g_input.pad_ly.exchange(-(i32)SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_LEFTY));
        g_input.pad_rx.exchange(SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_RIGHTX));
        g_input.pad_ry.exchange(-(i32)SDL_GetGamepadAxis(g_pad, SDL_GAMEPAD_AXIS_RIGHTY));
    } else {
        g_input.pad_lx.exchange(g_input.test_lx.load());
        g_input.pad_ly.exchange(g_input.test_ly.load());
        g_input.pad_rx.exchange(0);
        g_input.pad_ry.exchange(0);
    }
}

void input_latch(u64 pressed, u64 released) {
    if (pressed) g_input.press_unseen.fetch_or(pressed);
    if (!released) return;
    u64 cur = g_input.press_unseen.load();
    while (!g_input.press_unseen.compare_exchange_weak(cur, cur & ~released)) {
    }
    if (u64 taps = cur & released) g_input.tap_buttons.fetch_or(taps);
}

void input_handle_event(const SDL_Event* e) {
    if (!g_enumerated) {
        g_enumerated = true;
        enumerate(0);
    }
    switch (e->type) {
        case SDL_EVENT_KEY_DOWN:
        case SDL_EVENT_KEY_UP: key_event(e->key); return;
        case SDL_EVENT_GAMEPAD_ADDED:
            if (!SDL_GetGamepadFromID(e->gdevice.which)) SDL_OpenGamepad(e->gdevice.which);
            if (!g_pad) use_pad(e->gdevice.which, "");
            return;
        case SDL_EVENT_GAMEPAD_REMOVED: pad_removed(e->gdevice.which); return;
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        case SDL_EVENT_GAMEPAD_BUTTON_UP: button_event(e->gbutton); return;
        case SDL_EVENT_GAMEPAD_AXIS_MOTION: axis_event(e->gaxis); return;
        default: return;
    }
}

void input_pad_poll() {
    if (!g_pad_stale.exchange(false)) return;
    input_recompute_pad();
    g_input.pad_buttons.exchange(0);
}

void input_reset() {
    g_pad_stale.store(true);
    g_input.press_unseen.exchange(0);
    g_input.tap_buttons.exchange(0);
    input_rumble_clear_values();
    for (auto& k : g_input.keys_down) k.store(0);
    input_recompute_keyboard();
}

u32 input_active_pad() { return g_input.pad_id.load(); }
bool input_gamepad_connected() { return g_input.pad_id.load() != 0; }

void input_apply_background() {
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", g_settings.background_input ? "1" : "0");
}

void input_load_user_mappings() {
    const char* path = "gamecontrollerdb.txt";
    struct stat st;
    if (stat(path, &st) != 0) return;  // an existing file that cannot be read is SDL's to report
    int n = SDL_AddGamepadMappingsFromFile(path);
    if (n < 0) rt_log(LOG_AREA "gamecontrollerdb.txt: %s\n", SDL_GetError());
    else rt_log(LOG_AREA "gamecontrollerdb.txt: %d controller mapping(s) added\n", n);
}

int input_family_of_type(int type) {
    SDL_GamepadButtonLabel l = SDL_GetGamepadButtonLabelForType((SDL_GamepadType)type, SDL_GAMEPAD_BUTTON_SOUTH);
    if (l == SDL_GAMEPAD_BUTTON_LABEL_B) return 0;
    if (l == SDL_GAMEPAD_BUTTON_LABEL_CROSS) return 2;
    return 1;
}

int input_env_pad_type() {
    const char* v = input_env("YQVUZURA_PAD_TYPE");
    return v ? parse_pad_type(v) : -1;
}

int input_pad_family() {
    int env = input_env_pad_type();
    return env >= 0 ? env : g_input.pad_family.load();
}

int input_menu_family(u32 id) {
    int p = g_settings.prompts;
    if (p >= 1 && p <= 3) return p - 1;
    int env = input_env_pad_type();
    if (env >= 0) return env;
    if (id && SDL_IsGamepad(id)) return input_family_of_type(SDL_GetGamepadTypeForID(id));
    return bind_label_family();
}

u64 input_buttons_now() {
    u64 live = menu_input_captured() ? 0 : g_input.key_buttons.load() | g_input.pad_buttons.load();
    return live | g_input.script_buttons.load();
}
