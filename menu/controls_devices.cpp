// The devices "Configure inputs" offers: every gamepad SDL lists (at most eight), or one
// "Controller" entry when none is connected, then the keyboard.
#include <SDL3/SDL.h>

#include <cstdlib>

#include "media/bind.h"
#include "media/input.h"
#include "menu/controls_tables.h"
#include "ui/ui_fmt.h"

// Asks SDL for the connected gamepads and turns them into the list the page shows, plus the id it
// starts with. SDL allocates the id array, so both functions free it once they have read it. The
// list is never empty and its last entry is the keyboard, which select_device relies on.
u32 controls_default_pad() {
    if (u32 id = input_active_pad()) return id;
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    u32 id = ids && count > 0 ? ids[0] : 0;
    SDL_free(ids);
    return id;
}

void controls_devices(ControlsDevices* out) {
    out->count = 0;
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    // When this variable is set, to any value, each gamepad takes its labels from
    // bind_label_family instead of its own type.
    bool forced = getenv("YQVUZURA_PAD_TYPE") != nullptr;
    for (int i = 0; ids && i < count && out->count < CONTROLS_MAX_PADS; i++) {
        ControlsDevice& dv = out->dev[out->count++];
        dv.id = ids[i];
        dv.pad = true;
        controls_device_name(SDL_GetGamepadNameForID(ids[i]), dv.name, sizeof dv.name);
        dv.family = forced || !ids[i] ? bind_label_family() : input_family_of_type(SDL_GetGamepadTypeForID(ids[i]));
    }
    SDL_free(ids);
    if (!out->count) {
        ControlsDevice& dv = out->dev[out->count++];
        // Clears the entry, leaving the placeholder with id 0.
        dv = ControlsDevice{};
        dv.pad = true;
        ui_fmt(dv.name, sizeof dv.name, "%s", "Controller");
        dv.family = bind_label_family();
    }
    ControlsDevice& kb = out->dev[out->count++];
    kb = ControlsDevice{};
    ui_fmt(kb.name, sizeof kb.name, "%s", "Keyboard");
}
