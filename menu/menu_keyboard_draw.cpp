// The console keyboard entry's window: a text field for a keyboard user, the on-screen keyboard
// for a gamepad user, over the dimmed last game image.
#include <algorithm>

#include "menu/menu.h"
#include "menu/menu_internal.h"
#include "menu/menu_keyboard.h"
#include "menu/menu_neighbours.h"
#include "menu/menu_style.h"
#include "ui/i18n.h"
#include "ui/plastic.h"

namespace {

// True while the last drawn frame left the entry still typing; with was_pad it tells keyboard_draw
// when focus has to be placed anew.
bool was_open;
bool was_pad;

// Returning 1 makes ImGui discard the character, so codes below 32, such as a tab (9), never reach
// the name.
int drop_control(ImGuiInputTextCallbackData* data) { return data->EventChar < 32 ? 1 : 0; }

void title() {
    // Without a big font the null and the 0 keep the current font and size, and LegacySize is not
    // read through a null pointer.
    ImGui::PushFont(g_font_big, g_font_big ? g_font_big->LegacySize : 0);
    ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme()->title);
    ImGui::TextUnformatted(L("Enter your name"));
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Edits the entry's shared buffer in place, so what menu_keyboard_run copies out later is what
// this field left there.
void text_field(bool fresh) {
    int max = kbd_max_units();
    if (fresh) ImGui::SetKeyboardFocusHere();
    ImGui::PushFont(g_font_big, g_font_big ? g_font_big->LegacySize : 0);
    ImGui::SetNextItemWidth(-1);
    // A UTF-8 sequence takes at most 4 bytes, plus one for the terminator: 8 units give 33 bytes
    // and 23 give 93, both within the 96-byte buffer.
    int size = std::min(4 * max + 1, kbd_text_size());
    ImGui::InputText("##name", kbd_text(), (size_t)size, ImGuiInputTextFlags_CallbackCharFilter, drop_control);
    ImGui::PopFont();
    // The byte size alone would let 32 ASCII letters through at a limit of 8, so the text is cut
    // by units after each draw. A 4-byte sequence counts as two units.
    int kept = kbd_cut(max);
    // The looked-up string is the printf format, so a translation must keep both %d, the kept
    // count first.
    ImGui::TextDisabled(L("Enter  confirm      Esc  cancel      (%d / %d)"), kept, max);
}

}  // namespace

void keyboard_draw(float s) {
    bool pad = menu_last_pad();
    // The text field and the on-screen keys are different widgets, so a switch of input device
    // needs the focus placed again, just like the first frame.
    bool fresh = !was_open || pad != was_pad;
    was_open = true;
    was_pad = pad;
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    int a = (int)(plastic_theme()->dim * 255);
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), d, IM_COL32(0, 0, 0, a));
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The height of 0 lets the window fit its content; the width stays within 90% of the display,
    // so at scale 1 a 1000 px display gives 900 instead of 1100.
    ImGui::SetNextWindowSize(ImVec2(std::min(1100 * s, 0.9f * d.x), 0));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##kbd", nullptr, flags)) {
        title();
        if (pad) {
            int r = osk_keys(kbd_text(), (size_t)kbd_text_size(), kbd_max_units(), fresh, s, g_font_big, true, false);
            // Leaving KBD_TYPING is what ends the wait loop in menu_keyboard_run; a result of 0
            // leaves the state alone and typing goes on.
            if (r > 0) menu_kbd_exchange(KBD_CONFIRMED);
            else if (r < 0) menu_kbd_exchange(KBD_CANCELLED);
        } else {
            text_field(fresh);
        }
    }
    ImGui::End();
    // Looked at after the keys had their turn, so a confirm or cancel made in this very frame
    // already makes the next entry start fresh.
    if (menu_kbd() != KBD_TYPING) was_open = false;
}
