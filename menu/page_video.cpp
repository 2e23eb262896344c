// The Video page: display, rendering and experimental rows. Rows that change the picture open the
// live preview, so the user sees the change over the running game before keeping it.
#include <imgui.h>

#include "frame/output_scale.h"
#include "menu/pages.h"
#include "menu/pages_neighbours.h"
#include "menu/pages_tables.h"
#include "gpu/present/frames.h"
#include "gpu/textures/tex.h"
#include "core/settings.h"
#include "ui/i18n.h"
#include "ui/opt_rows.h"
#include "ui/preview.h"
#include "ui/ui_fmt.h"

namespace {

// Draws the Video page and writes changes straight into g_settings. tab_display opens the list and
// runs the row functions, which turn stored values into choice indices, hand them to the opt_
// widgets and store a value again when a widget reports a change. Rows that open the live preview
// set their caption with preview_text first. The preview draws its page through tab_display as
// well, so the same rows serve both places.
constexpr size_t DESC_SIZE = 768;

const char* const k_aspect[] = {"Unlocked", "Original 16:9"};
const char* const k_corners[] = {"Top left", "Top right", "Bottom left", "Bottom right"};
// The order must match k_res_mode, because the row stores k_res_mode[index]: "25%" at index 0
// stores 11 and "Match display" at index 3 stores 0.
const char* const k_res[PAGES_RES_CHOICES] = {"25%", "50%", "75%", "Match display", "1x", "2x", "3x", "4x"};
// Same order as k_fps_target, which stores 1, 2 and 0 for these three.
const char* const k_fps[PAGES_FPS_CHOICES] = {"30", "30 outdoors, 60 indoors", "60"};
const char* const k_mins[PAGES_MIN_CHOICES] = {"360p", "540p", "720p"};
const char* const k_ups[] = {"Bilinear", "AMD FSR 1"};
const char* const k_aa[] = {"Off", "SMAA"};
const char* const k_ao[] = {"Default", "High", "Off"};
// The setting holds the index itself, so inserting or reordering names would change what saved
// settings mean. Index 2 is the row's default.
const char* const k_shadows[] = {"Off", "0.5x", "Default", "2x", "3x", "4x"};

// A preview row over an int setting whose values are the choice indices.
bool preview_int(const char* label, i32* setting, const char* const* names, int count, int def, const char* caption,
                 const char* desc, bool wrap = true) {
    preview_text(caption, nullptr);
    // The widget works on a copy, so the setting keeps its old value unless a change is reported.
    int v = *setting;
    if (!opt_preview(label, &v, names, count, def, desc, wrap, true)) return false;
    *setting = v;
    return true;
}

void display_rows() {
    opt_section("Display");
    preview_int("Aspect ratio", &g_settings.aspect, k_aspect, 2, 0,
                "Configure the shape of the picture. Unlocked fills the window, Original keeps 16:9.",
                "Unlocked fills the window and shows more of the island on wide screens, up to ultrawide. Original "
                "keeps the game's 16:9 view with bars.");
    bool full = g_settings.fullscreen;
    if (opt_toggle("Fullscreen", &full, false, "Fills the screen. You can also press F11, Alt+Enter or Cmd+Ctrl+F.")) {
        g_settings.fullscreen = full;
        // Only the main thread may change the window, so this leaves a request.
        // menu_apply_window_requests picks it up there and applies the fullscreen value stored
        // above.
        menu_want_fullscreen_apply();
    }
    // show_fps is 0 when the counter is off and otherwise holds its corner, while fps_corner
    // remembers the corner during the time it is off.
    bool shown = g_settings.show_fps != 0;
    if (opt_toggle("Show FPS", &shown, false, "Shows the frame rate in a corner of the screen."))
        g_settings.show_fps = shown ? g_settings.fps_corner : 0;
    opt_child_begin(shown);
    // Passed by pointer because a stored corner outside 1 to 4 is also corrected in the settings.
    // Corner 3 gives index 2, "Bottom left".
    int corner = pages_corner_index(&g_settings.fps_corner);
    // The toggle has already updated this flag, so the rows below follow it in the same frame. The
    // disable call is for the next row, hence the repeat before the second one.
    if (!shown) {
        opt_disable_next();
        opt_needs_next("Show FPS", nullptr);
    }
    if (opt_choice("Position", &corner, k_corners, 4, 0, "Which corner the frame rate sits in.", true)) {
        g_settings.fps_corner = corner + 1;
        // While the counter is off show_fps has to stay 0, or storing a corner would turn it on.
        if (shown) g_settings.show_fps = g_settings.fps_corner;
    }
    if (!shown) {
        opt_disable_next();
        opt_needs_next("Show FPS", nullptr);
    }
    opt_toggle("Show advanced information", &g_settings.fps_advanced, false,
               "Adds a frame time graph, CPU and GPU load, memory, the renderer's work, shader builds and the current "
               "level. Mostly for testing and bug reports.");
    opt_child_end();
    opt_toggle("Remember window size", &g_settings.remember_window, false,
               "The window opens at the size it was when you quit.");
}

void resolution_row() {
    float sx = 1, sy = 1;
    renderer_get_scale(&sx, &sy);
    // The renderer's scale is relative to 1920 by 1080, so 0.5 on both axes reads 960 x 540.
    double w = 1920.0 * sx, h = 1080.0 * sy;
    char desc[DESC_SIZE], note[64];
    // Both variants are used as format strings after translation, so a literal percent sign is
    // doubled, and a translation has to keep the two number fields in the order width, height.
    const char* fmt = g_gpu_integrated
                          ? "How sharp the 3D image is. Match display uses your screen's resolution. 1x to 4x multiply "
                            "the Switch's 1080p, and 1x is 720p on this GPU. 75%%, 50%% and 25%% are for slower "
                            "machines.\n\nRendering at %.0f x %.0f."
                          : "How sharp the 3D image is. Match display uses your screen's resolution. 1x to 4x multiply "
                            "the Switch's 1080p. 75%%, 50%% and 25%% are for slower machines.\n\nRendering at %.0f x "
                            "%.0f.";
    ui_fmt(desc, sizeof desc, L(fmt), w, h);
    ui_fmt(note, sizeof note, "%.0f×%.0f", w, h);
    preview_text("Configure the resolution used for rendering the game. Higher values are more demanding on your "
                 "graphics hardware.",
                 note);
    if (g_settings.dynamic_resolution) {
        opt_disable_next();
        opt_needs_next("Dynamic resolution", "Off");
    }
    // A stored mode that is not in the table shows as "Match display", but stays stored until a
    // choice is reported.
    int idx = pages_res_index(g_settings.resolution);
    if (opt_preview("Resolution", &idx, k_res, PAGES_RES_CHOICES, pages_res_index(g_default_res_mode), desc, false,
                    true)) {
        g_settings.resolution = pages_res_value(idx);
        // Cleared together with the choice, so a value picked by the user is no longer marked as
        // automatic.
        g_settings.resolution_auto = false;
    }
}

void dynamic_rows() {
    bool on = g_settings.dynamic_resolution;
    char desc[DESC_SIZE];
    // The text is an argument here, not the format, so its percent signs need no doubling. The
    // returned length is where the next paragraph is appended.
    size_t n = ui_fmt(desc, sizeof desc, "%s",
                      L("Raises and lowers the resolution as needed to hold your FPS target, up to your screen's "
                        "resolution. The Resolution setting is set aside while it's on."));
    if (on) {
        char now[256];
        // The factor is a fraction of the display's resolution, so 0.75 reads 75%. This sentence
        // is itself a format string, so it is built in its own buffer and then joined as plain
        // text.
        ui_fmt(now, sizeof now, L("Dynamic is at %.0f%% of the display right now."), 100.0 * output_scale_dynamic_factor());
        ui_fmt(desc + n, sizeof desc - n, "\n\n%s", now);
    }
    opt_toggle("Dynamic resolution", &g_settings.dynamic_resolution, false, desc);
    // Read again because the toggle may just have changed it. The child rows then follow the new
    // state in this frame, while the description above was built from the old one.
    on = g_settings.dynamic_resolution;
    opt_child_begin(on);
    int fps = pages_fps_index(g_settings.fps_target);
    if (!on) {
        opt_disable_next();
        opt_needs_next("Dynamic resolution", nullptr);
    }
    if (opt_choice("FPS target", &fps, k_fps, PAGES_FPS_CHOICES, 2,
                   "The frame rate Dynamic resolution aims for. 60FPS will prioritize smoothness, 30FPS will "
                   "prioritize visual quality.",
                   true))
        g_settings.fps_target = pages_fps_value(fps);
    int mins = pages_min_index(g_settings.dynamic_min);
    if (!on) {
        opt_disable_next();
        opt_needs_next("Dynamic resolution", nullptr);
    }
    if (opt_choice("Minimum resolution", &mins, k_mins, PAGES_MIN_CHOICES, 1,
                   "How low Dynamic can go. Lower keeps the frame rate up in busy scenes but looks softer.", true))
        g_settings.dynamic_min = pages_min_value(mins);
    opt_child_end();
}

void upscaler_row() {
    int win_w = 0, win_h = 0;
    renderer_window_size(&win_w, &win_h);
    // Decided from the settings and the window height, not from the current render scale, so the
    // row stays steady while dynamic resolution moves the scale up and down.
    bool matters = pages_upscaler_matters(g_settings.resolution, g_settings.dynamic_resolution, g_gpu_integrated, win_h);
    char desc[DESC_SIZE];
    size_t n = ui_fmt(desc, sizeof desc, "%s",
                      L("How the picture is scaled up when it renders below your window's resolution. AMD FSR 1 "
                        "sharpens edges as it scales, Bilinear is plain and soft."));
    // The reason goes into the description instead of opt_needs_next, since either of two settings
    // can make the row useful.
    if (!matters) {
        ui_fmt(desc + n, sizeof desc - n, "\n\n%s",
               L("Does nothing unless the game renders below your screen's resolution: a lower Resolution, or "
                 "Dynamic resolution."));
        opt_disable_next();
    }
    preview_text("Configure how the game is scaled up to fit your window.", nullptr);
    int idx = pages_ups_index(g_settings.upscaler);
    // The default index is 0 for a zero g_default_upscaler and 1 for any other value, the same
    // split pages_ups_index makes for the stored setting.
    if (opt_preview("Upscaler", &idx, k_ups, 2, g_default_upscaler ? 1 : 0, desc, true, true)) {
        g_settings.upscaler = pages_ups_value(idx);
        g_settings.upscaler_auto = false;
    }
}

void rendering_rows() {
    opt_section("Rendering");
    // This row reads dynamic_resolution before dynamic_rows draws its toggle, so a change made
    // there reaches it one frame later. upscaler_row comes after the toggle and follows at once.
    resolution_row();
    dynamic_rows();
    upscaler_row();
    preview_int("Anti-aliasing", &g_settings.antialias, k_aa, 2, 0,
                "Configure the smoothing of jagged edges. SMAA keeps textures sharp.",
                "Smooths jagged edges. SMAA keeps textures sharp and helps most at a lower internal resolution.");
    preview_int("Ambient occlusion", &g_settings.ambient_occlusion, k_ao, 3, 0,
                "Configure the soft shadows where objects meet the ground and walls.",
                "The soft shadows in corners and around objects. High draws them at up to twice the Switch's "
                "resolution, so their edges are sharper. Off removes them.");
    preview_int("Shadows", &g_settings.shadows, k_shadows, 6, 2, "Configure the shadows that objects and characters cast.",
                "The shadows that objects and characters cast. 2x to 4x draw them at that many times the Switch's "
                "resolution, so their edges are sharper. Higher uses more graphics memory. 0.5x is faster with "
                "blockier edges. Off removes them.");
}

}  // namespace

// The scale comes from the current font, where size 34 gives 1 and size 17 gives 0.5, so the menu
// and the preview can both call this without passing one.
void tab_display() {
    opt_begin("##video", ImGui::GetFontSize() / 34.0f, false);
    display_rows();
    rendering_rows();
    opt_section("Experimental");
    opt_toggle("Frame Generation", &g_settings.frame_interp, false,
               "Draws extra images between the game's frames for smoother motion, up to your display's refresh rate. "
               "On a 120 Hz display the game shows 120 fps. Some visual glitches are possible.");
    opt_end();
}
