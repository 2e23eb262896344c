// Scripted input of automated runs: the filter that shuts out the user's own input, and the
// per-present step that drives the game, the host events and the binding capture from the
// environment, frame by frame.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "media/input_internal.h"
#include "media/input_script.h"
#include "core/fatal.h"
#include "guest/hle/ipc.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"

#define LOG_AREA "[input] "

char g_window_shot_request[256];
// Carried out by the main thread's idle step, which takes each with an atomic exchange.
u32 g_window_resize_request;
u64 g_window_move_request;

namespace {

constexpr u64 CAPTURE_PRESS_AFTER = 90;
constexpr u64 DUMP_EVERY = 600;
constexpr u64 DUMP_BYTES = 64;
constexpr int COORD_MAX = 32767;

// The scripts, parsed at first use; only the presenting thread touches them afterwards.
struct Scripts {
    std::vector<GameItem> game;
    std::vector<HostItem> host;
    std::vector<BindItem> bind;
    bool has_game = false, has_host = false, has_bind = false;
    bool record = false;
    u32 record_at = 0, record_len = 0;
    float mouse_x = -1.0f, mouse_y = 0.0f;
};
std::atomic<Scripts*> g_scripts{nullptr};
std::mutex g_scripts_lock;
std::atomic<int> g_scripted{-1};

Scripts* load_scripts() {
    auto* s = new Scripts{};
    bool cut = false;
    s->has_game = input_env("YQVUZURA_INPUT") != nullptr;
    s->game = input_game_script_parse(input_env("YQVUZURA_INPUT"), &cut);
    if (cut)
        rt_log(LOG_AREA "YQVUZURA_INPUT is longer than %zu bytes: cut after item %zu\n", INPUT_SCRIPT_BUFFER - 1,
               s->game.size());
    s->has_host = input_env("YQVUZURA_HOST_INPUT") != nullptr;
    s->host = input_host_script_parse(input_env("YQVUZURA_HOST_INPUT"));
    s->has_bind = input_env("YQVUZURA_BIND_TEST") != nullptr;
    s->bind = input_bind_script_parse(input_env("YQVUZURA_BIND_TEST"));
    s->record = input_record_at_parse(input_env("YQVUZURA_RECORD_AT"), &s->record_at, &s->record_len);
    g_input.host_test.store(s->has_host);
    return s;
}

Scripts* scripts() {
    if (Scripts* s = g_scripts.load(std::memory_order_acquire)) return s;
    std::lock_guard<std::mutex> g(g_scripts_lock);
    if (!g_scripts.load()) g_scripts.store(load_scripts(), std::memory_order_release);
    return g_scripts.load();
}

bool decide_scripted() {
    if (const char* v = input_env("YQVUZURA_NO_USER_INPUT")) return atoi(v) != 0;
    for (const char* n : {"YQVUZURA_INPUT", "YQVUZURA_DOORJUMP_TEST", "YQVUZURA_PLACE", "YQVUZURA_HOST_INPUT",
                          "YQVUZURA_BIND_TEST"})
        if (input_env(n)) return true;
    return false;
}

bool scripted() {
    int s = g_scripted.load();
    if (s >= 0) return s == 1;
    int decided = decide_scripted() ? 1 : 0;
    int expected = -1;
    if (g_scripted.compare_exchange_strong(expected, decided) && decided)
        rt_log(LOG_AREA "scripted run: keyboard, mouse and controllers ignored\n");
    return g_scripted.load() == 1;
}

// ---- Pushing events -------------------------------------------------------------------------------

// One-character strings for the text-input events: the queued event keeps only the pointer.
struct AsciiTable {
    char s[128][2];
    AsciiTable() {
        for (int i = 0; i < 128; i++) s[i][0] = (char)i, s[i][1] = 0;
    }
};
const AsciiTable k_ascii;

// Events as the scripts make them: every one carries the test device id.
SDL_Event key_event(SDL_Scancode sc, SDL_Keymod mod, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.which = INPUT_TEST_DEVICE;
    e.key.scancode = sc;
    e.key.mod = mod;
    e.key.key = SDL_GetKeyFromScancode(sc, mod, false);
    e.key.down = down;
    return e;
}

SDL_Event button_event(int button, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    e.gbutton.which = INPUT_TEST_DEVICE;
    e.gbutton.button = (u8)button;
    e.gbutton.down = down;
    return e;
}

SDL_Event axis_event(SDL_GamepadAxis axis, i16 value) {
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.which = INPUT_TEST_DEVICE;
    e.gaxis.axis = (u8)axis;
    e.gaxis.value = value;
    return e;
}

void push(SDL_Event e) { SDL_PushEvent(&e); }

void push_key(SDL_Scancode sc, SDL_Keymod mod, bool down) { push(key_event(sc, mod, down)); }

void push_text(char c) {
    SDL_Event e{};
    e.type = SDL_EVENT_TEXT_INPUT;
    e.text.windowID = INPUT_TEST_DEVICE;
    e.text.text = k_ascii.s[(unsigned char)c & 127];
    SDL_PushEvent(&e);
}

void type_text(const std::string& text) {
    rt_log(LOG_AREA "test: typing \"%s\"\n", text.c_str());
    for (size_t i = 0; i < text.size(); i++) {
        size_t close = text[i] == '{' ? text.find('}', i + 1) : std::string::npos;
        if (close != std::string::npos && close - i - 1 <= 31) {
            SDL_Scancode sc = SDL_GetScancodeFromName(text.substr(i + 1, close - i - 1).c_str());
            push_key(sc, SDL_KMOD_NONE, true);
            push_key(sc, SDL_KMOD_NONE, false);
            i = close;
            continue;
        }
        char c = text[i];
        SDL_Keymod mod = SDL_KMOD_NONE;
        SDL_Scancode sc = SDL_GetScancodeFromKey((SDL_Keycode)(unsigned char)tolower((unsigned char)c), &mod);
        if (isupper((unsigned char)c)) mod |= SDL_KMOD_LSHIFT;
        push_key(sc, mod, true);
        push_text(c);
        push_key(sc, mod, false);
    }
}

void mouse_item(Scripts* s, const std::string& arg) {
    float x, y;
    if (s->mouse_x >= 0.0f) {
        x = s->mouse_x;
        y = s->mouse_y;
    } else {
        SDL_GetMouseState(&x, &y);
    }
    SDL_Event e{};
    float a, b;
    if (arg == "click") {
        for (bool down : {true, false}) {
            e = SDL_Event{};
            e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
            e.button.which = INPUT_TEST_DEVICE;
            e.button.button = SDL_BUTTON_LEFT;
            e.button.down = down;
            e.button.clicks = 1;
            e.button.x = x;
            e.button.y = y;
            SDL_PushEvent(&e);
        }
        return;
    }
    bool absolute = !arg.empty() && arg[0] == '@';
    if (sscanf(arg.c_str() + (absolute ? 1 : 0), "%f/%f", &a, &b) != 2) return;
    float nx = absolute ? a : x + a, ny = absolute ? b : y + b;
    if (absolute || s->mouse_x >= 0.0f) {
        s->mouse_x = nx;
        s->mouse_y = ny;
    }
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.which = INPUT_TEST_DEVICE;
    e.motion.x = nx;
    e.motion.y = ny;
    e.motion.xrel = nx - x;
    e.motion.yrel = ny - y;
    SDL_PushEvent(&e);
}

void shot_item(const std::string& arg) {
    char path[sizeof g_window_shot_request];
    if (!input_shot_path(arg.c_str(), path, sizeof path)) {
        rt_log(LOG_AREA "test: shot name refused: %.64s\n", arg.c_str());
        return;
    }
    // The present path takes the request when the first byte is set: that byte goes last.
    memcpy(g_window_shot_request + 1, path + 1, strlen(path));
    __atomic_store_n(&g_window_shot_request[0], path[0], __ATOMIC_RELEASE);
}

// ---- Host-input script ----------------------------------------------------------------------------

struct HeldHost {
    u8 keys[BIND_SCANCODES];
    u32 pad;
    i32 lx, ly;
};

bool is_event_kind(const std::string& k) {
    for (const char* e : {"sdlkey", "sdlpad", "sdlaxis", "type", "mouse", "resize", "move", "shot"})
        if (k == e) return true;
    return false;
}

void held_item(const HostItem& it, HeldHost* h) {
    if (it.kind == "key") {
        SDL_Scancode sc = SDL_GetScancodeFromName(it.arg.c_str());
        if (sc > 0 && sc < BIND_SCANCODES) h->keys[sc] = 1;
    } else if (it.kind == "lstick") {
        int x, y;
        if (sscanf(it.arg.c_str(), "%d/%d", &x, &y) == 2) h->lx = x, h->ly = y;
    } else {
        int code = bind_pad_from_name(it.arg.c_str());
        if (code >= 0) h->pad |= 1u << code;
    }
}

void event_item(Scripts* s, const HostItem& it, u32 frame) {
    bool at_start = frame == it.start, at_end = frame == (u32)(it.start + it.duration);
    if (it.kind == "sdlkey" && (at_start || at_end)) {
        SDL_Scancode sc = SDL_GetScancodeFromName(it.arg.c_str());
        if (sc) push_key(sc, SDL_KMOD_NONE, at_start);
    } else if (it.kind == "sdlpad" && (at_start || at_end)) {
        int code = bind_pad_from_name(it.arg.c_str());
        if (code >= 0 && code < BIND_SDL_BUTTONS) push(button_event(code, at_start));
    } else if (it.kind == "sdlaxis" && (at_start || at_end)) {
        char name[32];
        int value;
        if (sscanf(it.arg.c_str(), "%31[a-z]=%d", name, &value) != 2) return;
        SDL_GamepadAxis axis = SDL_GetGamepadAxisFromString(name);
        if (axis == SDL_GAMEPAD_AXIS_INVALID) return;
        push(axis_event(axis, at_start ? (i16)std::clamp(value, -32768, 32767) : 0));
    } else if (!at_start) {
        return;
    } else if (it.kind == "type") {
        type_text(it.arg);
    } else if (it.kind == "mouse") {
        mouse_item(s, it.arg);
    } else if (it.kind == "resize") {
        unsigned w, h;
        if (sscanf(it.arg.c_str(), "%ux%u", &w, &h) != 2 || w < 1 || w > 65535 || h < 1 || h > 65535) return;
        rt_log(LOG_AREA "test: window to %ux%u\n", w, h);
        __atomic_store_n(&g_window_resize_request, w << 16 | h, __ATOMIC_RELEASE);
    } else if (it.kind == "move") {
        int x, y;
        if (sscanf(it.arg.c_str(), "%d/%d", &x, &y) != 2 || abs(x) > COORD_MAX || abs(y) > COORD_MAX) return;
        rt_log(LOG_AREA "test: window moved to %d,%d\n", x, y);
        __atomic_store_n(&g_window_move_request, 1ull << 63 | (u64)(x + 32768) << 16 | (u64)(y + 32768),
                         __ATOMIC_RELEASE);
    } else if (it.kind == "shot") {
        shot_item(it.arg);
    }
}

void host_script(Scripts* s, u64 frame64) {
    u32 frame = (u32)frame64;
    HeldHost h{};
    for (const HostItem& it : s->host) {
        if (is_event_kind(it.kind)) event_item(s, it, frame);
        else if (frame >= it.start && frame - it.start < it.duration) held_item(it, &h);
    }
    bool keys_changed = false;
    for (int i = 0; i < BIND_SCANCODES; i++)
        if (g_input.test_keys[i].exchange(h.keys[i]) != h.keys[i]) keys_changed = true;
    bool pad_changed = g_input.test_pad.exchange(h.pad) != h.pad;
    pad_changed |= g_input.test_lx.exchange(h.lx) != h.lx;
    pad_changed |= g_input.test_ly.exchange(h.ly) != h.ly;
    if (keys_changed) input_recompute_keyboard();
    if (pad_changed) input_recompute_pad();
}

// ---- Binding-capture script --------------------------------------------------------------------------

void capture_press(const BindItem& it) {
    auto hand = [](SDL_Event e) { bind_capture_event(&e); };
    if (it.arg == "esc" || it.device == "key") {
        hand(key_event(it.arg == "esc" ? SDL_SCANCODE_ESCAPE : SDL_GetScancodeFromName(it.arg.c_str()),
                       SDL_KMOD_NONE, true));
        return;
    }
    if (it.arg == "ltrigger" || it.arg == "rtrigger") {
        hand(axis_event(it.arg == "ltrigger" ? SDL_GAMEPAD_AXIS_LEFT_TRIGGER : SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767));
        return;
    }
    size_t plus = it.arg.find('+');
    int a = bind_pad_from_name(it.arg.substr(0, plus).c_str());
    int b = plus == std::string::npos ? -1 : bind_pad_from_name(it.arg.substr(plus + 1).c_str());
    if (a < 0) return;
    hand(button_event(a, true));
    if (b >= 0) hand(button_event(b, true));
    hand(button_event(a, false));
    if (b >= 0) hand(button_event(b, false));
}

void bind_script(Scripts* s, u64 frame) {
    for (const BindItem& it : s->bind) {
        int slot = bind_slot_from_name(it.subject.c_str());
        if (it.device == "reset") {
            if (frame == it.frame) bind_reset(it.subject == "key");
        } else if (it.arg == "clear") {
            if (frame == it.frame && slot >= BIND_MENU_SLOT) {
                int r = bind_menu_clear(slot - BIND_MENU_SLOT);
                rt_log(LOG_AREA "test: clear %s -> %d\n", it.subject.c_str(), r ? 1 : 0);
            }
        } else if (frame == it.frame) {
            rt_log(LOG_AREA "test: capture %s %s\n", it.device.c_str(), it.subject.c_str());
            bind_capture_begin(it.device == "key" ? BIND_KEYBOARD : BIND_PAD, slot);
        } else if (frame == it.frame + CAPTURE_PRESS_AFTER && it.arg != "wait") {
            capture_press(it);
        }
    }
}

// ---- Game-input script and the rest of the step --------------------------------------------------------

void game_script(Scripts* s, u64 frame) {
    GameState st = input_game_script_at(s->game, frame);
    g_input.script_buttons.exchange(st.buttons);
    g_input.script_lx.exchange(st.axes[0]);
    g_input.script_ly.exchange(st.axes[1]);
    g_input.script_rx.exchange(st.axes[2]);
    g_input.script_ry.exchange(st.axes[3]);
}

void dump_pad(u64 frame) {
    if (frame % DUMP_EVERY || !input_env("YQVUZURA_DUMP_PAD")) return;
    u64 obj = input_controller_object();
    if (!obj || !kernel_guest_range(obj, DUMP_BYTES)) return;
    const u8* p = reinterpret_cast<const u8*>(obj);
    char hex[DUMP_BYTES * 2 + 1];
    for (u64 i = 0; i < DUMP_BYTES; i++) snprintf(hex + 2 * i, 3, "%02x", p[i]);
    rt_log(LOG_AREA "controller object %llx at frame %llu: %s\n", (unsigned long long)obj,
           (unsigned long long)frame, hex);
}

}  // namespace

bool input_user_blocked(const SDL_Event* e) {
    scripts();  // the host-input script decides host_test before the first event is handled
    if (!scripted()) return false;
    switch (e->type) {
        case SDL_EVENT_KEY_DOWN:
        case SDL_EVENT_KEY_UP: return e->key.which != INPUT_TEST_DEVICE;
        case SDL_EVENT_MOUSE_MOTION: return e->motion.which != INPUT_TEST_DEVICE;
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
        case SDL_EVENT_MOUSE_BUTTON_UP: return e->button.which != INPUT_TEST_DEVICE;
        case SDL_EVENT_GAMEPAD_AXIS_MOTION: return e->gaxis.which != INPUT_TEST_DEVICE;
        case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        case SDL_EVENT_GAMEPAD_BUTTON_UP: return e->gbutton.which != INPUT_TEST_DEVICE;
        case SDL_EVENT_TEXT_INPUT: return e->text.windowID != INPUT_TEST_DEVICE;
        case SDL_EVENT_TEXT_EDITING:
        case SDL_EVENT_MOUSE_WHEEL:
        case SDL_EVENT_GAMEPAD_ADDED:
        case SDL_EVENT_JOYSTICK_AXIS_MOTION:
        case SDL_EVENT_JOYSTICK_BUTTON_DOWN:
        case SDL_EVENT_JOYSTICK_BUTTON_UP:
        case SDL_EVENT_JOYSTICK_ADDED: return true;
        default: return false;
    }
}

void input_frame(u64 frame) {
    input_rumble_heartbeat(SDL_GetTicks());
    dump_pad(frame);
    watch_arm();
    Scripts* s = scripts();
    if (s->record && (u32)frame == s->record_at) recorder_start();
    if (s->record && (u32)frame == (u32)(s->record_at + s->record_len)) recorder_stop();
    if (s->has_host) host_script(s, frame);
    if (s->has_bind) bind_script(s, frame);
    if (s->has_game) game_script(s, frame);
}

void input_script_state(u64* buttons, i32* x, i32* y) {
    if (buttons) *buttons = g_input.script_buttons.load();
    if (x) *x = g_input.script_lx.load();
    if (y) *y = g_input.script_ly.load();
}

void input_script_rearm() {
    input_env_reload();
    std::lock_guard<std::mutex> g(g_scripts_lock);
    g_scripts.store(nullptr);  // the old scripts are kept: a reader may still hold them
    g_scripted.store(-1);
    g_input.host_test.store(false);
    g_input.script_buttons.store(0);
    for (auto* v : {&g_input.script_lx, &g_input.script_ly, &g_input.script_rx, &g_input.script_ry,
                    &g_input.test_lx, &g_input.test_ly})
        v->store(0);
    g_input.test_pad.store(0);
    for (auto& k : g_input.test_keys) k.store(0);
}

