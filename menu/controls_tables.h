// The Controls tab's pure pieces: the rumble-strength choice, device names, the open-menu
// shortcut labels and what the tab does with each binding result.
#pragma once
#include <cstddef>

#include "plat/types.h"

constexpr int CONTROLS_STRENGTHS = 4;  // "25%", "50%", "75%", "100%"
int controls_strength_index(int rumble_strength);
int controls_strength_value(int index);

// A gamepad's name as the device list shows it: "Controller" when empty, else at most 30
// characters (longer names keep 27 and end in "...").
constexpr size_t CONTROLS_NAME_SIZE = 128;
const char* controls_device_name(const char* sdl_name, char* out, size_t size);

// The text of open-menu shortcut index 0 or 1 in a prompt family: "(none)" when unset, else the
// label of its button, or "%s + %s" for a two-button chord (all through L).
constexpr size_t MENU_LABEL_SIZE = 64;
char* menu_label(int index, int family, char* buf);

// What the tab does with a new binding result: writes the message to show into msg (empty: none)
// and returns whether the settings file is written now. device and other (the partner slot of a
// swap) are the result's; family picks the labels.
bool controls_result_note(int kind, int device, int other, int family, char* msg, size_t size);

// Whether a binding row shows the clash mark: a game slot whose value another slot of the same
// device holds (on the keyboard only bound keys count), or on the controller whose button is also
// a single-button open-menu shortcut; a shortcut that is a single button a game button uses.
bool controls_clash(bool keyboard, int slot);

// Device list of the second page.
constexpr int CONTROLS_MAX_PADS = 8;
struct ControlsDevice {
    u32 id;
    char name[128];
    bool pad;
    int family;
};
struct ControlsDevices {
    ControlsDevice dev[CONTROLS_MAX_PADS + 2];
    int count;
};
void controls_devices(ControlsDevices* out);
// The gamepad a new second page opens with: the active one, else the first listed, else 0.
u32 controls_default_pad();
