// The menu's frame over the game: drawn on the presenting thread once per image put on screen. It
// owns the menu's Dear ImGui context, replays the queued input into it, builds one frame and
// records it into the window image through the ImGui Vulkan back end; with nothing visible it draws
// nothing, and an overlay that would look as it did is recorded again without a new frame.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "frame/output_scale.h"
#include "gpu/imgui/imgui_vk.h"
#include "media/bind.h"
#include "gpu/imgui/plastic_vk.h"
#include "menu/menu.h"
#include "menu/menu_frame.h"
#include "menu/menu_internal.h"
#include "menu/menu_keyboard.h"
#include "menu/menu_neighbours.h"
#include "menu/menu_style.h"
#include "menu/menu_touch.h"
#include "plat/log.h"
#include "gpu/present/frames.h"
#include "core/settings.h"
#include "ui/i18n_fonts.h"
#include "ui/plastic.h"

namespace {

constexpr double BASE_LINES = 1080.0;
constexpr double MIN_SCALE = 0.45;
constexpr int FPS_RING = 60;
constexpr double FPS_PUBLISH_S = 0.5;
constexpr int OV_REUSE_AFTER = 3;

ImGuiContext* g_ctx;
bool g_backend;
int g_ov_cache = -1;
// What a static overlay shows; the cache reuses a frame while it stays the same. Compared as
// numbers: formatting it as text every frame cost more than recording the overlay again.
struct OverlayKey {
    bool valid;  // false: the frame must be built
    int width, height, show_fps;
    long long fps;  // the shown frame rate as the overlay prints it ("%.0f")
    int render_w, render_h;
    bool dot;
    bool operator==(const OverlayKey&) const = default;
};
OverlayKey g_ov_key;
int g_ov_same;
// The overlay the last built frame recorded, which a reused frame executes again.
u64 g_ov_recorded;
float g_fps_dt[FPS_RING];
int g_fps_i, g_fps_n;
double g_fps_sum, g_fps_at, g_fps_shown;
double g_last;
int g_shown = -100;
bool g_capture_was;
std::vector<QEvent> g_events;
TouchUi g_touch;

struct Styles {
    ImGuiStyle base, ov, menu;
    float scale = -1;
    bool have_base = false;
} g_styles;

std::string g_notice;
bool g_notice_closes;

void notice_intake() {
    std::string pending = menu_take_notice();
    if (pending.empty() || !g_notice.empty()) return;
    g_notice = pending;
    if (!menu_is_open()) {
        menu_set_open(true);
        g_notice_closes = true;
    }
    menu_set_page(-1);
}

bool dot_due() { return recorder_active() && g_settings.record_dot; }

bool overlay_cache_on() {
    if (g_ov_cache < 0) {
        const char* v = getenv("YQVUZURA_OVERLAY_CACHE");
        g_ov_cache = !v || !*v || atoi(v) != 0 ? 1 : 0;
    }
    return g_ov_cache == 1;
}

void make_context() {
    IMGUI_CHECKVERSION();
    g_ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(g_ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.IniFilename = nullptr;
    menu_load_fonts();
    style_init();
    g_backend = vk_imgui_backend_init();
}

void fps_meter(double dt, double now) {
    if (g_fps_n == FPS_RING) g_fps_sum -= g_fps_dt[g_fps_i];
    else g_fps_n++;
    g_fps_dt[g_fps_i] = (float)dt;
    g_fps_sum += (float)dt;
    g_fps_i = (g_fps_i + 1) % FPS_RING;
    if (now < g_fps_at || now - g_fps_at >= FPS_PUBLISH_S) {
        g_fps_at = now;
        g_fps_shown = g_fps_sum > 0 ? g_fps_n / g_fps_sum : 0;
    }
}

// The cache's key of a static overlay; not valid when the frame must be built.
OverlayKey overlay_key(int width, int height, bool open, int kbd) {
    OverlayKey k{};
    const Settings& s = g_settings;
    bool plain = s.show_fps == 0 || !s.fps_advanced;
    if (open || kbd == KBD_TYPING || !plain || !menu_events_empty()) return k;
    k.valid = true;
    k.width = width;
    k.height = height;
    k.show_fps = s.show_fps;
    // llrint rounds as "%.0f" does, in the current rounding mode.
    k.fps = s.show_fps && std::isfinite(g_fps_shown) ? std::llrint(g_fps_shown) : 0;
    if (s.show_fps && s.dynamic_resolution) output_scale_render_size(&k.render_w, &k.render_h);
    k.dot = dot_due();
    return k;
}

void record(VkCommandBuffer cmd) {
    VkCommandBuffer ov = vk_overlay_begin(cmd);
    if (g_backend) vk_imgui_render(ImGui::GetDrawData(), ov);
    vk_overlay_end(cmd, ov);
    g_ov_recorded = vk_overlay_last();
}

// True when the frame showed the last draw data again: the overlay it recorded executed once more
// or, when that is gone, recorded anew.
bool overlay_reused(VkCommandBuffer cmd, int width, int height, bool open, int kbd) {
    OverlayKey key = overlay_key(width, height, open, kbd);
    if (key.valid && g_ov_same >= OV_REUSE_AFTER && key == g_ov_key && ImGui::GetDrawData() &&
        ImGui::GetDrawData()->Valid) {
        menu_set_text_busy(false);
        if (!vk_overlay_repeat(cmd, g_ov_recorded)) record(cmd);
        menu_frame_counts().reused++;
        return true;
    }
    if (!key.valid) g_ov_same = 0;
    else if (key == g_ov_key) g_ov_same++;
    else g_ov_same = 1;
    g_ov_key = key;
    return false;
}

void touch_event(ImGuiIO& io, const SDL_TouchFingerEvent& e) {
    int w = 0, h = 0;
    menu_window_pixels(&w, &h);
    io.AddMouseSourceEvent(ImGuiMouseSource_TouchScreen);
    g_touch.finger_event(e, (float)w, (float)h, SDL_GetTicksNS(), touch_imgui_sink());
}

void replay_events(ImGuiIO& io) {
    menu_take_events(&g_events);
    int dev = 0, slot = 0, ms = 0;
    bool capture = bind_capture_active(&dev, &slot, &ms);
    if (capture != g_capture_was) {
        g_capture_was = capture;
        ui_pad_release_all(io);
    }
    for (const QEvent& e : g_events) {
        switch (e.kind) {
        case QEvent::KEY: io.AddKeyEvent((ImGuiKey)e.key, e.down); break;
        case QEvent::ANALOG: {
            bool left_stick = e.key >= ImGuiKey_GamepadLStickLeft && e.key <= ImGuiKey_GamepadLStickDown;
            io.AddKeyAnalogEvent((ImGuiKey)e.key, e.value > 0.1f, left_stick ? 0.0f : e.value);
            break;
        }
        case QEvent::MOUSE_POS: io.AddMousePosEvent(e.x, e.y); break;
        case QEvent::MOUSE_BUTTON: io.AddMouseButtonEvent(e.button, e.down); break;
        case QEvent::WHEEL: io.AddMouseWheelEvent(e.x, e.y); break;
        case QEvent::TEXT: io.AddInputCharactersUTF8(e.text); break;
        case QEvent::RESET: ui_pad_release_all(io); break;
        case QEvent::TOUCH: touch_event(io, e.sdl.tfinger); break;
        default: break;
        }
    }
}

void build_styles(float s) {
    if (!g_styles.have_base) {
        g_styles.base = ImGui::GetStyle();
        g_styles.have_base = true;
    }
    if (std::fabs(g_styles.scale - s) > 0.01f) {
        g_styles.ov = g_styles.base;
        g_styles.ov.ScaleAllSizes(s);
        g_styles.menu = g_styles.base;
        style_parchment(g_styles.menu);
        g_styles.menu.ScaleAllSizes(s);
        g_styles.scale = s;
    }
}

void use_style(const ImGuiStyle& style, float s) {
    ImGui::GetStyle() = style;
    ImGui::GetStyle().FontScaleMain = s;
}

void menu_windows(float s, double now) {
    if (menu_preview_frame(s, g_menu_font, g_menu_font_big)) {
        menu_bar_reset();
        menu_sfx_frame(true);
        return;
    }
    if (menu_page() < 0) {
        menu_bar_draw(s, now);
        ask_popup(s);
        notice_popup(s, &g_notice, &g_notice_closes);
        g_shown = -1;
    } else {
        settings_window(s, &g_shown);
    }
}

}  // namespace

double menu_fps_shown() { return overlay_cache_on() ? g_fps_shown : ImGui::GetIO().Framerate; }

MenuFrameCounts& menu_frame_counts() {
    static MenuFrameCounts c;
    return c;
}

void menu_render(VkCommandBuffer cmd, int width, int height) {
    notice_intake();
    kbd_frame_begin();
    bool open = menu_is_open();
    int kbd = menu_kbd();
    plastic_perf_note_vk(open);
    if (!open && kbd != KBD_TYPING && g_settings.show_fps == 0 && !dot_due()) {
        if (g_ctx) menu_drop_events();
        g_ov_same = 0;
        kbd_frame_end();
        return;
    }
    if (!g_ctx) make_context();
    ImGui::SetCurrentContext(g_ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)width, (float)height);
    io.DisplayFramebufferScale = ImVec2(1, 1);
    double now = SDL_GetTicksNS() / 1e9;
    io.DeltaTime = g_last > 0 && now > g_last ? (float)(now - g_last) : 1.0f / 60.0f;
    g_last = now;
    if (overlay_cache_on()) {
        fps_meter(io.DeltaTime, now);
        if (overlay_reused(cmd, width, height, open, kbd)) return kbd_frame_end();
    }
    replay_events(io);
    float s = (float)std::max(height / BASE_LINES, MIN_SCALE);
    float touch_scroll = g_touch.frame_step(io.DeltaTime, SDL_GetTicksNS(), touch_imgui_sink());
    build_styles(s);
    use_style(g_styles.ov, s);
    if (i18n_fonts_stale(io.Fonts)) {
        menu_load_fonts();
        vk_imgui_fonts_rebuild();
    }
    ImGui_ImplVulkan_NewFrame();
    ImGui::NewFrame();
    g_touch.scroll_apply(touch_scroll);
    if (g_settings.show_fps) fps_overlay(s, menu_fps_shown());
    if (dot_due()) recording_dot(s, width);
    if (open || kbd == KBD_TYPING) {
        use_style(g_styles.menu, s);
        plastic_widgets(true);
    }
    if (open) menu_windows(s, now);
    else menu_bar_reset();
    if (kbd == KBD_TYPING) keyboard_draw(s);
    plastic_widgets(false);
    use_style(g_styles.ov, s);
    ImGui::Render();
    menu_set_text_busy(open && ui_text_busy());
    kbd_frame_end();
    if (open || kbd == KBD_TYPING)
        plastic_frame_begin_vk(open ? g_vk_scene_view : VK_NULL_HANDLE, g_vk_scene_uv, (float)width, (float)height,
                               io.MousePos, s);
    record(cmd);
    menu_frame_counts().built++;
}
