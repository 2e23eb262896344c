// The menu's input filter and open state. The main thread hands every SDL event here before the
// game's input sees it; while the menu or the keyboard entry has the input, events become queued
// records that the presenting thread replays into Dear ImGui once per drawn frame.
#include <SDL3/SDL.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "imgui.h"
#include "media/bind.h"
#include "media/input.h"
#include "menu/menu.h"
#include "menu/menu_internal.h"
#include "menu/menu_neighbours.h"
#include "guest/hle/hle.h"
#include "plat/log.h"
#include "core/settings.h"

#define LOG_AREA "[menu] "

namespace {

// Guards q_events and q_overflow_told, which the pushing side and the presenting thread both
// reach.
std::mutex q_lock;
std::vector<QEvent> q_events;
// Set at the first overflow and not cleared again, so the log gets one line per run however often
// the queue fills.
bool q_overflow_told;

std::atomic<bool> g_open{false};
std::atomic<int> g_kbd{KBD_IDLE};
std::atomic<bool> g_text_busy{false};
std::atomic<bool> g_last_pad{false};
// -1 shows the bar; 0 and up show the settings window.
std::atomic<int> g_page{-1};
std::atomic<bool> g_want_fullscreen_apply{false};
// Gamepad buttons held now (bit = SDL_GamepadButton, 0..31), for the open chord. Main thread.
u32 pad_held;

// Separate from q_lock, so reporting a failed save does not wait on the input queue.
std::mutex g_notice_lock;
std::string g_notice_pending;

std::atomic<float> g_pixel_density{1.0f};
std::atomic<int> g_win_px_w{0}, g_win_px_h{0};

constexpr float STICK_DEAD = 0.3f;
constexpr float AXIS_MAX = 32767.0f;

struct KeyRow {
    SDL_Scancode sc;
    ImGuiKey key;
};
// Escape is absent because menu_key handles it before the lookup. Other unlisted keys are still
// swallowed while the menu takes input, but leave no record.
const KeyRow k_keys[] = {
    {SDL_SCANCODE_A, ImGuiKey_A},           {SDL_SCANCODE_C, ImGuiKey_C},
    {SDL_SCANCODE_E, ImGuiKey_E},           {SDL_SCANCODE_Q, ImGuiKey_Q},
    {SDL_SCANCODE_V, ImGuiKey_V},           {SDL_SCANCODE_X, ImGuiKey_X},
    {SDL_SCANCODE_Z, ImGuiKey_Z},           {SDL_SCANCODE_RETURN, ImGuiKey_Enter},
    {SDL_SCANCODE_KP_ENTER, ImGuiKey_KeypadEnter}, {SDL_SCANCODE_BACKSPACE, ImGuiKey_Backspace},
    {SDL_SCANCODE_TAB, ImGuiKey_Tab},       {SDL_SCANCODE_SPACE, ImGuiKey_Space},
    {SDL_SCANCODE_DELETE, ImGuiKey_Delete}, {SDL_SCANCODE_HOME, ImGuiKey_Home},
    {SDL_SCANCODE_END, ImGuiKey_End},       {SDL_SCANCODE_PAGEUP, ImGuiKey_PageUp},
    {SDL_SCANCODE_PAGEDOWN, ImGuiKey_PageDown}, {SDL_SCANCODE_LEFT, ImGuiKey_LeftArrow},
    {SDL_SCANCODE_RIGHT, ImGuiKey_RightArrow}, {SDL_SCANCODE_UP, ImGuiKey_UpArrow},
    {SDL_SCANCODE_DOWN, ImGuiKey_DownArrow}, {SDL_SCANCODE_LCTRL, ImGuiKey_LeftCtrl},
    {SDL_SCANCODE_LSHIFT, ImGuiKey_LeftShift}, {SDL_SCANCODE_LGUI, ImGuiKey_LeftSuper},
    {SDL_SCANCODE_RCTRL, ImGuiKey_RightCtrl}, {SDL_SCANCODE_RSHIFT, ImGuiKey_RightShift},
    {SDL_SCANCODE_RGUI, ImGuiKey_RightSuper},
};

ImGuiKey key_of(SDL_Scancode sc) {
    for (const KeyRow& r : k_keys)
        if (r.sc == sc) return r.key;
    // ImGuiKey_None is zero, which lets menu_key test the result directly in its condition.
    return ImGuiKey_None;
}

QEvent key_event(ImGuiKey key, bool down) {
    QEvent e{};
    e.kind = QEvent::KEY;
    e.key = key;
    e.down = down;
    return e;
}

QEvent analog_event(ImGuiKey key, float value) {
    QEvent e{};
    e.kind = QEvent::ANALOG;
    e.key = key;
    e.value = value;
    return e;
}

// The first 31 bytes of the text, cut back to the start of a sequence so no character is split.
QEvent text_event(const char* text) {
    // The zero fill also supplies the terminator, since at most one byte less than the array is
    // copied.
    QEvent e{};
    e.kind = QEvent::TEXT;
    size_t n = strnlen(text, sizeof e.text);
    // A full count means no terminator was found within the array. With 32 bytes and a three-byte
    // character at 30 to 32, n starts at 31, sees a continuation byte, steps to the lead byte at
    // 30 and stops, so bytes 0 to 29 are copied.
    if (n == sizeof e.text) {
        n = sizeof e.text - 1;
        while (n > 0 && ((u8)text[n] & 0xC0) == 0x80) n--;
    }
    memcpy(e.text, text, n);
    return e;
}

bool is_fullscreen_key(const SDL_KeyboardEvent& k) {
    if (k.key == SDLK_F11) return true;
    if (k.key == SDLK_RETURN && (k.mod & (SDL_KMOD_ALT | SDL_KMOD_GUI))) return true;
    return k.key == SDLK_F && (k.mod & SDL_KMOD_CTRL) && (k.mod & SDL_KMOD_GUI);
}

// While typing, Return and Escape end the entry and Start confirms it.
bool keyboard_entry_event(const SDL_Event* e) {
    if (g_kbd.load() != KBD_TYPING) return false;
    // Repeats are left out so that a key still held from before cannot end the entry.
    if (e->type == SDL_EVENT_KEY_DOWN && !e->key.repeat) {
        SDL_Keycode k = e->key.key;
        if (k == SDLK_RETURN || k == SDLK_KP_ENTER) return g_kbd.exchange(KBD_CONFIRMED), true;
        if (k == SDLK_ESCAPE) return g_kbd.exchange(KBD_CANCELLED), true;
    }
    if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN && e->gbutton.button == SDL_GAMEPAD_BUTTON_START)
        return g_kbd.exchange(KBD_CONFIRMED), true;
    return false;
}

// A key press that is not a repeat: the hotkeys, else a menu key (nullopt-like: -1).
int hotkey(const SDL_KeyboardEvent& k, bool text_active) {
    // Returns 1 when the press is used up and -1 when menu_key should have it. F1 during text
    // input is used up without toggling, whereas F8 then passes on.
    bool open = g_open.load();
    if (k.key == SDLK_F1) {
        if (!text_active) menu_set_open(!open);
        return 1;
    }
    // With the menu open, Escape falls through to menu_key and becomes a back step instead of
    // closing outright.
    if (k.key == SDLK_ESCAPE && !open) {
        if (!text_active) menu_set_open(true);
        return 1;
    }
    if (k.key == SDLK_F8 && !text_active) return recorder_toggle(), 1;
    if (is_fullscreen_key(k)) {
        // The setting is flipped and saved here, but the window change itself waits for whoever
        // calls menu_take_fullscreen_apply.
        g_settings.fullscreen = !g_settings.fullscreen;
        g_want_fullscreen_apply.store(true);
        settings_save();
        return 1;
    }
    return -1;
}

// Returns whether the event is consumed; false leaves it to the game.
bool menu_key(const SDL_KeyboardEvent& k, bool down, bool taking) {
    if (!taking) return false;
    if (k.scancode == SDL_SCANCODE_ESCAPE) {
        // One back step per press: the release is swallowed, the pair goes at the press.
        if (down) {
            menu_push(key_event(ImGuiKey_Escape, true));
            menu_push(key_event(ImGuiKey_Escape, false));
        }
        return true;
    }
    if (ImGuiKey key = key_of(k.scancode)) menu_push(key_event(key, down));
    return true;
}

// Both directions are sent every time, so a stick thrown across the centre releases the side it
// left. For v = -0.5 the negative key gets 0.5 and the positive 0; for v = 0.2 both get 0.
void stick_pair(ImGuiKey neg, ImGuiKey pos, float v) {
    menu_push(analog_event(neg, v < -STICK_DEAD ? -v : 0.0f));
    menu_push(analog_event(pos, v > STICK_DEAD ? v : 0.0f));
}

void axis_event(const SDL_GamepadAxisEvent& a) {
    float v = a.value / AXIS_MAX;
    switch (a.axis) {
    case SDL_GAMEPAD_AXIS_LEFTX: stick_pair(ImGuiKey_GamepadLStickLeft, ImGuiKey_GamepadLStickRight, v); break;
    case SDL_GAMEPAD_AXIS_LEFTY: stick_pair(ImGuiKey_GamepadLStickUp, ImGuiKey_GamepadLStickDown, v); break;
    // No dead zone is applied here; replay_events counts values up to 0.1 as not pressed but still
    // forwards the amount.
    case SDL_GAMEPAD_AXIS_RIGHTY:
        menu_push(analog_event(ImGuiKey_GamepadRStickUp, v < 0 ? -v : 0.0f));
        menu_push(analog_event(ImGuiKey_GamepadRStickDown, v > 0 ? v : 0.0f));
        break;
    case SDL_GAMEPAD_AXIS_LEFT_TRIGGER: menu_push(analog_event(ImGuiKey_GamepadL2, v)); break;
    case SDL_GAMEPAD_AXIS_RIGHT_TRIGGER: menu_push(analog_event(ImGuiKey_GamepadR2, v)); break;
    default: break;  // the right stick's x is swallowed
    }
}

bool pad_button(const SDL_GamepadButtonEvent& b, bool down, bool text_active, bool taking) {
    // The mask is updated before the taking test, so buttons pressed while the game has the input
    // count towards the chord. The bound keeps the shift within 32 bits.
    if (b.button < 32) {
        if (down) pad_held |= 1u << b.button;
        else pad_held &= ~(1u << b.button);
    }
    // The mask already includes this button. A completed chord is consumed whether it opens or
    // closes the menu, and does not reach ImGui.
    if (down && !text_active && bind_menu_pressed(b.button, pad_held)) {
        menu_set_open(!g_open.load());
        return true;
    }
    if (!taking) return false;
    if (ImGuiKey key = ui_pad_key(b.which, b.button, down)) menu_push(key_event(key, down));
    return true;
}

bool pointer_event(const SDL_Event* e, bool taking) {
    if (!taking) return false;
    QEvent q{};
    // SDL reports the mouse in window coordinates while the menu lays out in pixels: at density 2,
    // x = 100 becomes 200.
    float d = g_pixel_density.load();
    switch (e->type) {
    case SDL_EVENT_MOUSE_MOTION:
        q.kind = QEvent::MOUSE_POS;
        q.x = e->motion.x * d;
        q.y = e->motion.y * d;
        break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
        q.kind = QEvent::MOUSE_BUTTON;
        // ImGui numbers left 0, right 1 and middle 2; further buttons are folded into 2.
        q.button = e->button.button == SDL_BUTTON_LEFT ? 0 : e->button.button == SDL_BUTTON_RIGHT ? 1 : 2;
        q.down = e->type == SDL_EVENT_MOUSE_BUTTON_DOWN;
        break;
    default:
        q.kind = QEvent::WHEEL;
        q.x = e->wheel.x;
        q.y = e->wheel.y;
        break;
    }
    menu_push(q);
    return true;
}

}  // namespace

// The order matters: an active binding capture sees the event first, so the key being bound does
// not also act as a hotkey, and the keyboard entry comes before the hotkeys, so Escape cancels
// typing instead of opening the menu.
bool menu_handle_event(const SDL_Event* e) {
    if (g_open.load() && bind_capture_event(e)) return true;
    if (e->type == SDL_EVENT_KEY_DOWN) g_last_pad.store(false);
    if (e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) g_last_pad.store(true);
    if (keyboard_entry_event(e)) return true;
    bool typing = g_kbd.load() == KBD_TYPING;
    // The busy flag comes from the last built frame and counts only while the menu is open.
    bool text_active = typing || (g_open.load() && g_text_busy.load());
    bool taking = g_open.load() || typing;
    switch (e->type) {
    case SDL_EVENT_KEY_DOWN:
        // Repeats skip the hotkeys, so a held F1 toggles once, but they still reach menu_key.
        if (!e->key.repeat) {
            int r = hotkey(e->key, text_active);
            if (r >= 0) return r != 0;
            taking = g_open.load() || typing;
        }
        return menu_key(e->key, true, taking);
    case SDL_EVENT_KEY_UP: return menu_key(e->key, false, taking);
    case SDL_EVENT_TEXT_INPUT:
        if (!taking) return false;
        menu_push(text_event(e->text.text ? e->text.text : ""));
        return true;
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
    case SDL_EVENT_MOUSE_WHEEL: return pointer_event(e, taking);
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        if (!taking) return false;
        axis_event(e->gaxis);
        return true;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        return pad_button(e->gbutton, e->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN, text_active, taking);
    default: return false;
    }
}

void menu_push(const QEvent& e) {
    std::lock_guard<std::mutex> lock(q_lock);
    // At the cap the whole backlog is replaced by a RESET, then the new event follows, leaving two
    // records. The dropped ones may have held button releases, and RESET makes replay_events call
    // ui_pad_release_all.
    if (q_events.size() >= MENU_QUEUE_CAP) {
        if (!q_overflow_told) rt_log(LOG_AREA "input queue full: dropped %zu events\n", q_events.size());
        q_overflow_told = true;
        q_events.clear();
        QEvent reset{};
        reset.kind = QEvent::RESET;
        q_events.push_back(reset);
    }
    q_events.push_back(e);
}

void menu_take_events(std::vector<QEvent>* out) {
    out->clear();
    std::lock_guard<std::mutex> lock(q_lock);
    // The swap keeps the lock short and hands the caller's emptied vector to the queue, so the two
    // buffers trade places and their storage is reused.
    out->swap(q_events);
}

void menu_drop_events() {
    std::lock_guard<std::mutex> lock(q_lock);
    q_events.clear();
}

bool menu_events_empty() {
    std::lock_guard<std::mutex> lock(q_lock);
    return q_events.empty();
}

void menu_set_open(bool open) {
    if (g_open.load() == open) return;
    // The page goes back to the bar before the flag flips, so a frame that sees the menu newly
    // open does not start on the old settings page.
    g_page.exchange(-1);
    if (g_open.exchange(open) == open) return;  // another thread made the same change meanwhile
    input_reset();
    bind_capture_cancel();
    QEvent reset{};
    reset.kind = QEvent::RESET;
    menu_push(reset);
    // Opening ends here; the rest is the clean-up for closing, including the save of settings
    // changed in the menu.
    if (open) return;
    settings_save();
    osk_cancel();
    // A stale true would make the next opening ignore F1 and the chord until a frame had been
    // built.
    g_text_busy.store(false);
    preview_reset();
}

bool menu_is_open() { return g_open.load(); }
bool menu_input_captured() { return g_open.load() || g_kbd.load() == KBD_TYPING; }
void menu_toggle() { menu_set_open(!g_open.load()); }

int menu_kbd() { return g_kbd.load(); }
// Returns the state it replaced, so a caller can tell which change it made.
int menu_kbd_exchange(int state) { return g_kbd.exchange(state); }
bool menu_last_pad() { return g_last_pad.load(); }
bool menu_text_busy() { return g_text_busy.load(); }
void menu_set_text_busy(bool busy) { g_text_busy.store(busy); }
int menu_page() { return g_page.load(); }
void menu_set_page(int page) { g_page.exchange(page); }
// Reads and clears in one step: several requests made before this call collapse into one.
bool menu_take_fullscreen_apply() { return g_want_fullscreen_apply.exchange(false); }
void menu_want_fullscreen_apply() { g_want_fullscreen_apply.store(true); }
float menu_pixel_density() { return g_pixel_density.load(); }

void menu_set_window_pixels(float density, int width, int height) {
    g_pixel_density.store(density);
    g_win_px_w.store(width);
    g_win_px_h.store(height);
}

void menu_window_pixels(int* width, int* height) {
    *width = g_win_px_w.load();
    *height = g_win_px_h.load();
}

void menu_save_failed(const char* folder) {
    std::lock_guard<std::mutex> lock(g_notice_lock);
    // A null or empty folder becomes "?", because notice_intake takes an empty string to mean no
    // notice. A newer failure overwrites one not yet collected.
    g_notice_pending = folder && *folder ? folder : "?";
}

std::string menu_take_notice() {
    std::string s;
    std::lock_guard<std::mutex> lock(g_notice_lock);
    // The swap empties the pending text, so a notice is handed out once.
    s.swap(g_notice_pending);
    return s;
}

void menu_reset() {
    menu_set_open(false);
    g_kbd.exchange(KBD_IDLE);
    // Needed even after the close above, which returns early when the menu was already shut.
    osk_cancel();
    // Comes last, because closing the menu queues a RESET record that would otherwise be left
    // behind.
    menu_drop_events();
}
RT_RESET(menu_reset, RESET_MENU);
