// Gamepad buttons as Dear ImGui's gamepad keys, with the confirm and back buttons chosen per
// button-label family, and the labels of those buttons for hints. ui_pad_key runs on the main
// thread's event filter; the labels on the drawing thread.
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>

#include "media/bind.h"
#include "media/input.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/text_entry.h"

namespace {

constexpr int PAD_BUTTONS = 26;  // SDL's gamepad buttons
constexpr int FAMILY_NINTENDO = 0;

// Host codes of bind_pad_label.
enum : int { PAD_CODE_SOUTH = 0, PAD_CODE_EAST = 1, PAD_CODE_START = 6 };

// The key each held button pressed, so its release matches whatever the mapping says by then.
ImGuiKey g_held[PAD_BUTTONS];
std::atomic<uint32_t> g_last_device{0};

bool swap_faces(int family) { return family != FAMILY_NINTENDO && g_settings.face_buttons_by_label; }

}  // namespace

// The mapping itself: SDL gamepad button to ImGui key (0 for buttons the interface ignores).
ImGuiKey ui_pad_map(uint8_t button, bool swap) {
    switch (button) {
        case 0: return swap ? ImGuiKey_GamepadFaceDown : ImGuiKey_GamepadFaceRight;
        case 1: return swap ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
        case 2: return ImGuiKey_GamepadFaceLeft;
        case 3: return ImGuiKey_GamepadFaceUp;
        case 4: return ImGuiKey_GamepadBack;
        case 6: return ImGuiKey_GamepadStart;
        case 9: return ImGuiKey_GamepadL1;
        case 10: return ImGuiKey_GamepadR1;
        case 11: return ImGuiKey_GamepadDpadUp;
        case 12: return ImGuiKey_GamepadDpadDown;
        case 13: return ImGuiKey_GamepadDpadLeft;
        case 14: return ImGuiKey_GamepadDpadRight;
        default: return ImGuiKey_None;
    }
}

ImGuiKey ui_pad_key(uint32_t device, uint8_t button, bool down) {
    if (button >= PAD_BUTTONS) return ImGuiKey_None;
    if (down) g_last_device.store(device);
    if (!down && g_held[button] != ImGuiKey_None) {
        ImGuiKey k = g_held[button];
        g_held[button] = ImGuiKey_None;
        return k;
    }
    ImGuiKey k = ui_pad_map(button, swap_faces(input_menu_family(device)));
    if (down) g_held[button] = k;
    return k;
}

void ui_pad_release_all(ImGuiIO& io) {
    io.ClearEventsQueue();
    io.ClearInputKeys();
    for (int k = ImGuiKey_GamepadStart; k <= ImGuiKey_GamepadRStickDown; k++)
        io.AddKeyAnalogEvent((ImGuiKey)k, false, 0.0f);
}

int ui_pad_family() { return input_menu_family(g_last_device.load()) % 3; }

static const char* face_label(bool confirm) {
    int fam = ui_pad_family();
    int code = confirm ? PAD_CODE_EAST : PAD_CODE_SOUTH;
    if (swap_faces(fam)) code = confirm ? PAD_CODE_SOUTH : PAD_CODE_EAST;
    return L(bind_pad_label(code, fam));
}

const char* ui_pad_confirm_label() { return face_label(true); }
const char* ui_pad_back_label() { return face_label(false); }
const char* ui_pad_start_label() { return L(bind_pad_label(PAD_CODE_START, ui_pad_family())); }
