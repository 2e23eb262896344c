// The title screen's look: the launcher's fonts, the background picture from the title movie, the
// background layers, gradient text, the menu items, the sparkles and the version label.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "gpu/imgui/imgui_vk.h"
#include "launcher/launcher_background.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_jobs.h"
#include "launcher/busy_overlay.h"
#include "menu/menu_style.h"
#include "menu/pages.h"
#include "launcher/system_page.h"
#include "launcher/update_check.h"
#include "ui/opt_rows.h"
#include "ui/preview.h"
#include "ui/text_entry.h"
#include "core/data_root.h"
#include "ui/i18n.h"
#include "ui/i18n_fonts.h"

namespace {

// Builds the launcher's fonts and background picture, then draws the title screen from them with
// Dear ImGui draw lists. load_fonts sets the three font globals and load_background sets g_bg with
// its size; the drawing functions read them and fall back to the current font or to plain fills
// while they are unset. Many lengths are given for a 720-high screen and scaled by s = height /
// 720, others are fractions of the measured text. Menu entries come from menu_item, which also
// takes the focus asked for by launcher_focus_next_item, and visible text goes through text_fx or
// shadowed.
bool file_exists(const char* path) {
    struct stat st;
    return path && *path && stat(path, &st) == 0;
}

// Pixel sizes of the three fonts at build time and the scale of merged fallbacks.
struct FontSizes {
    float small, menu, title, fallback;
};
const FontSizes k_big_sizes = {52.5f, 96.2f, 211.6f, 0.8f};
const FontSizes k_plain_sizes = {30.0f, 52.0f, 92.0f, 1.0f};

// The launcher font: its path and whether it takes the larger sizes; false when none exists.
bool font_file(std::string* path, bool* big) {
    // The variable wins only when it names an existing path; otherwise the search goes on to the
    // bundled font and then the list below. The comma expressions fill both outputs before true is
    // returned.
    const char* env = getenv("YQVUZURA_LAUNCHER_FONT");
    if (env && *env && file_exists(env)) return *path = env, *big = true, true;
    char buf[1100];
    if (rt_resource("Baloo2-SemiBold.ttf", "third_party/fonts/Baloo2/Baloo2-SemiBold.ttf", buf, sizeof buf) &&
        file_exists(buf))
        return *path = buf, *big = true, true;
    // The system's interface font last: on Linux DejaVu Sans stands where Windows has Segoe UI.
    static const char* const k_others[] = {"fonts/nintendo_udsgr_std_003.ttf", "/System/Library/Fonts/Avenir Next.ttc",
                                           "/System/Library/Fonts/Helvetica.ttc", "C:/Windows/Fonts/segoeui.ttf",
                                           "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
    for (const char* p : k_others)
        if (file_exists(p)) return *path = p, *big = env && *env, true;
    return false;
}

const ImU32 k_shade = 0x220A06;  // dark blue-black, alpha added per use

// alpha must be 0 to 255, since it is shifted above the 24 colour bits: shade(0xEB) gives
// 0xEB220A06.
ImU32 shade(int alpha) { return (ImU32)alpha << 24 | k_shade; }

}  // namespace

void load_fonts() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    // Clearing the atlas destroys its fonts, so the old pointers are dropped first.
    g_font_small = g_font_menu = g_font_title = nullptr;
    atlas->Clear();
    i18n_fonts_stale(atlas);
    std::string path;
    bool big = false;
    if (!font_file(&path, &big)) {
        g_font_small = g_font_menu = g_font_title = atlas->AddFontDefault();
        return;
    }
    const FontSizes& sz = big ? k_big_sizes : k_plain_sizes;
    g_font_small = atlas->AddFontFromFileTTF(path.c_str(), sz.small, nullptr, i18n_glyph_ranges());
    // Dear ImGui merges glyphs into the font added last, so each merge has to stay directly behind
    // the font it extends and use that font's size.
    i18n_merge_fonts(atlas, sz.small, sz.fallback);
    g_font_menu = atlas->AddFontFromFileTTF(path.c_str(), sz.menu, nullptr, i18n_glyph_ranges());
    i18n_merge_fonts(atlas, sz.menu, sz.fallback);
    // Static because the atlas keeps a pointer to the ranges, not a copy. The list is one
    // first-last pair, printable ASCII, ended by 0.
    static const ImWchar k_title_ranges[] = {0x0020, 0x007E, 0};
    g_font_title = atlas->AddFontFromFileTTF(path.c_str(), sz.title, nullptr, k_title_ranges);
    // All or nothing: if one font fails, the atlas is cleared, which also destroys those that did
    // load, so all three pointers must be set again.
    if (!g_font_small || !g_font_menu || !g_font_title) {
        atlas->Clear();
        g_font_small = g_font_menu = g_font_title = atlas->AddFontDefault();
    }
}

void load_background() {
    LauncherPicture pic;
    std::string movie = g_root + "/romfs/region_common/movie/title.webm";
    // The new picture is decoded and uploaded before the old one is released, so a failure at
    // either step leaves the current background in place.
    if (!launcher_movie_frame(movie.c_str(), LAUNCHER_TITLE_SECONDS, &pic)) return;
    ImTextureID tex = vk_imgui_texture_rgba(pic.rgba.data(), pic.w, pic.h);
    if (!tex) return;
    // This zeroes g_bg and its size, so it has to run before the new values are stored.
    launcher_drop_background();
    g_bg = tex, g_bg_w = pic.w, g_bg_h = pic.h;
}

// A zero g_bg means no picture. Resetting it here keeps a second call from freeing the same
// texture again.
void launcher_drop_background() {
    if (g_bg) vk_imgui_texture_free(g_bg);
    g_bg = 0, g_bg_w = g_bg_h = 0;
}

void launcher_draw_background(bool ready, bool auto_update) {
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    ImVec2 d = ImGui::GetIO().DisplaySize;
    float W = d.x, H = d.y, s = H / 720.0f;
    if (g_bg && (ready || auto_update)) {
        LauncherUv uv = launcher_cover_uv((float)g_bg_w, (float)g_bg_h, W, H);
        // The picture covers the whole display; only the part given by the UV rectangle is shown,
        // so its shape may differ from the window's.
        dl->AddImage(g_bg, ImVec2(0, 0), d, ImVec2(uv.u0, uv.v0), ImVec2(uv.u1, uv.v1));
    } else if (auto_update) {
        dl->AddRectFilled(ImVec2(0, 0), d, 0xFF282828);
    } else {
        dl->AddRectFilledMultiColor(ImVec2(0, 0), d, 0xFF282212, 0xFF404628, 0xFF18140C, 0xFF100C08);
    }
    // The shading below is there for the menu and the bottom texts, so the auto-update screen goes
    // without it.
    if (auto_update) return;
    // Stops of the shade over the left side: fraction of the width, then alpha. Six stops make
    // five bands. At W = 1280 the second band runs from x = 384 to 563, its alpha falling from 215
    // to 165.
    static const float k_band[6][2] = {{0, 0xE1}, {0.30f, 0xD7}, {0.44f, 0xA5}, {0.55f, 0x5F}, {0.64f, 0x23}, {0.74f, 0}};
    for (int i = 0; i < 5; i++) {
        ImU32 a = shade((int)k_band[i][1]), b = shade((int)k_band[i + 1][1]);
        // Corner colours go clockwise from the upper left, so a, b, b, a fades from left to right
        // only.
        dl->AddRectFilledMultiColor(ImVec2(k_band[i][0] * W, 0), ImVec2(k_band[i + 1][0] * W, H), a, b, b, a);
    }
    // Behind the bottom-right texts.
    ImU32 dark = shade(0xEB), none = shade(0);
    // Three stacked patches, dark towards the right edge. Touching edges share the same corner
    // colours, so no seam shows; at H = 720 they meet at y = 585 and y = 680.
    dl->AddRectFilledMultiColor(ImVec2(0.5f * W, H - 190 * s), ImVec2(W, H - 135 * s), none, none, dark, none);
    dl->AddRectFilledMultiColor(ImVec2(0.5f * W, H - 135 * s), ImVec2(W, H - 40 * s), none, dark, dark, none);
    dl->AddRectFilledMultiColor(ImVec2(0.5f * W, H - 40 * s), ImVec2(W, H), none, dark, none, none);
}

void text_fx(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 top, ImU32 bottom, const char* text,
             float shadow) {
    if (shadow > 0) {
        dl->AddText(font, size, ImVec2(pos.x + shadow, pos.y + shadow), 0x6E1E0804, text);
        dl->AddText(font, size, ImVec2(pos.x + shadow / 2, pos.y + shadow / 2), 0x6E1E0804, text);
    }
    // Vertices from here on belong to the main text alone, so the recolouring below leaves the
    // shadows and earlier drawing untouched.
    int first = dl->VtxBuffer.Size;
    dl->AddText(font, size, pos, top, text);
    if (top == bottom) return;
    for (int i = first; i < dl->VtxBuffer.Size; i++) {
        ImDrawVert& v = dl->VtxBuffer[i];
        // The gradient is applied per vertex from its height within the line; the GPU blends
        // between the corners of each glyph.
        v.col = launcher_fx_colour(top, bottom, v.pos.y, pos.y, size);
    }
}

namespace {

// The highlight band behind a focused item: solid from the left edge to x + 0.75 w, fading out to
// the right and at its top and bottom.
void item_highlight(ImDrawList* dl, ImVec2 p, ImVec2 sz, ImU32 rgb, int alpha) {
    // The band starts at the window's edge, not at the item, so p must be in screen coordinates.
    float left = ImGui::GetWindowPos().x, w = sz.x, h = sz.y;
    float x1 = p.x + 0.75f * w, x2 = p.x + w + 3.5f * h;
    // With p.y = 200 and h = 100 the band spans 191.2 to 304.4, and its upper and lower 22 pixels
    // are the fades.
    float y0 = p.y - 0.088f * h, y3 = p.y + 1.044f * h, fade = 0.22f * h;
    // off keeps the same RGB with zero alpha, so the fade changes opacity without drifting towards
    // another colour.
    ImU32 on = (ImU32)alpha << 24 | rgb, off = rgb;
    struct Band {
        float y0, y1;
        bool top_on, bottom_on;
    };
    const Band k_bands[3] = {{y0, y0 + fade, false, true}, {y0 + fade, y3 - fade, true, true}, {y3 - fade, y3, true, false}};
    for (const Band& b : k_bands) {
        ImU32 t = b.top_on ? on : off, u = b.bottom_on ? on : off;
        dl->AddRectFilledMultiColor(ImVec2(left, b.y0), ImVec2(x1, b.y1), t, t, u, u);
        dl->AddRectFilledMultiColor(ImVec2(x1, b.y0), ImVec2(x2, b.y1), t, off, off, u);
    }
}

}  // namespace

namespace {
// One-shot request: the next menu_item call takes it and clears it, whichever item that is.
bool g_focus_next_item;
}  // namespace

void launcher_focus_next_item() { g_focus_next_item = true; }

// Lays out an invisible button for input and paints the highlight and label by hand over it.
// Returns true in the frame an enabled item is activated. The label is also the ID, so two items
// in one window need different labels.
bool menu_item(const char* label, bool enabled) {
    ImFont* font = g_font_menu ? g_font_menu : ImGui::GetFont();
    launcher_push_font(font);
    float size = ImGui::GetFontSize();
    ImVec2 ts = ImGui::CalcTextSize(label);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::BeginDisabled(!enabled);
    // Dear ImGui's own focus frame is made transparent because item_highlight marks the focused
    // item.
    ImGui::PushStyleColor(ImGuiCol_NavCursor, ImVec4(0, 0, 0, 0));
    ImGui::PushID(label);
    // Invisible buttons stay out of navigation unless asked: the menu is walked with the arrow
    // keys and the D-pad.
    bool hit = ImGui::InvisibleButton("##item", ImVec2(ts.x + 40, ts.y + 6), ImGuiButtonFlags_EnableNav);
    if (g_focus_next_item) {
        // Straight onto the item: a focus request would wait for a frame that scores items.
        g_focus_next_item = false;
        ImGui::FocusWindow(ImGui::GetCurrentWindow());
        ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
        ImGui::SetNavCursorVisible(true);
    }
    ImGui::PopID();
    ImGui::PopStyleColor();
    // These queries refer to the last submitted item, so they must come before the Dummy below.
    bool hot = enabled && (ImGui::IsItemFocused() || ImGui::IsItemHovered());
    ImGui::EndDisabled();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImU32 top = enabled ? 0xFFFFFAFA : 0x8CC8AFAA, bottom = top;
    if (hot) {
        // The dark band goes down first, then a faint orange tint over it.
        item_highlight(dl, pos, ts, k_shade, 0x96);
        item_highlight(dl, pos, ts, 0x50BEFF, 0x22);
        top = 0xFF40D6FF, bottom = 0xFF32A0FF;
    }
    text_fx(dl, font, size, pos, top, bottom, label, enabled ? 0.05f * ts.y : 0.0f);
    // The gap is a fraction of the text height. A negative one pulls the next item up, which needs
    // a cursor move: at -0.1 and 80 pixels, 8 pixels up.
    float gap = g_menu_gap * ts.y;
    if (gap >= 0) ImGui::Dummy(ImVec2(0, gap));
    else ImGui::SetCursorPosY(ImGui::GetCursorPosY() + gap);
    ImGui::PopFont();
    return hit && enabled;
}

// a sets both size and opacity: at 0.5 the glow gets alpha 30 and the shape 117. It should not go
// much above 1, or 235 * a no longer fits in eight bits.
void sparkle(ImDrawList* dl, ImVec2 c, float r, float a, float angle) {
    if (a <= 0) return;
    dl->AddCircleFilled(c, 0.55f * r * a, (ImU32)(int)(60 * a) << 24 | 0x96E6FF);
    ImVec2 pts[8];
    launcher_sparkle_points(c, r, a, angle, pts);
    // The concave fill is needed because the eight-point outline may have inward corners.
    dl->AddConcavePolyFilled(pts, 8, (ImU32)(int)(235 * a) << 24 | 0xD7F8FF);
}

// p is the upper left corner of the PLAY label. The text is measured again in the menu font so
// that the sparkles follow the translated word's width; the two turn in opposite directions.
void launcher_play_sparkles(ImVec2 p) {
    ImFont* font = g_font_menu ? g_font_menu : ImGui::GetFont();
    launcher_push_font(font);
    ImVec2 ts = ImGui::CalcTextSize(L("PLAY"));
    ImGui::PopFont();
    float T = (float)ImGui::GetTime(), w = ts.x, h = ts.y;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    sparkle(dl, ImVec2(p.x + w + 0.05f * h, p.y + 0.22f * h), 0.2f * h, launcher_sparkle_strength(0, T), 0.6f * T);
    sparkle(dl, ImVec2(p.x + w - 0.32f * h, p.y + 0.08f * h), 0.11f * h, launcher_sparkle_strength(1, T), -0.8f * T);
}

namespace {

void shadowed(ImDrawList* dl, ImFont* font, float size, ImVec2 p, ImU32 col, const char* text, float s) {
    static const float k_offsets[3] = {2.5f, 1.5f, 0.8f};
    // Three translucent copies, farthest first, overlap into a shadow that is densest near the
    // text.
    for (float o : k_offsets) dl->AddText(font, size, ImVec2(p.x + o * s, p.y + o * s), 0x961E0804, text);
    dl->AddText(font, size, p, col, text);
}

// The arrow after the banner's link: U+2192 when the font has it, else U+25B8.
const char* banner_arrow(ImFont* font) { return font->IsGlyphInFont(0x2192) ? "\xE2\x86\x92" : "\xE2\x96\xB8"; }

void update_banner(ImDrawList* dl, ImFont* font, float F, float R, float top, float s, const std::string& tag);

}  // namespace

void launcher_version_label() {
    ImFont* font = g_font_small ? g_font_small : ImGui::GetFont();
    launcher_push_font(font);
    float F = ImGui::GetFontSize();
    ImGui::PopFont();
    ImVec2 wp = ImGui::GetWindowPos(), d = ImGui::GetIO().DisplaySize;
    float s = d.y / 720.0f, R = wp.x + d.x - 60 * s;
    std::string label = tag_label("v0.2.0", true);
    float size = 1.4f * F;
    // Measured with an explicit size because 1.4 * F is not the current font size; the width then
    // right-aligns the label at R.
    ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, label.c_str());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float top = wp.y + d.y - 134 * s;
    shadowed(dl, font, size, ImVec2(R - ts.x, top), 0xFFFFFFFF, label.c_str(), s);
    std::string tag = update_tag();
    if (!tag.empty()) update_banner(dl, font, F, R, top + ts.y + 2 * s, s, tag);
}

namespace {

void update_banner(ImDrawList* dl, ImFont* font, float F, float R, float top, float s, const std::string& tag) {
    std::string a = std::string(L("Update available!")) + "  ";
    char b[160];
    // The tag is cut to 95 bytes to leave room in b for the translated words, and snprintf bounds
    // the result in any case.
    snprintf(b, sizeof b, L("DOWNLOAD %s"), tag_label(tag, false).substr(0, 95).c_str());
    std::string line_b = std::string(b) + " " + banner_arrow(font);
    ImVec2 bs = font->CalcTextSizeA(F, FLT_MAX, 0, line_b.c_str());
    ImVec2 as = font->CalcTextSizeA(F, FLT_MAX, 0, a.c_str());
    // The link ends at R and the notice is placed to its left; only the link is clickable.
    ImVec2 bp(R - bs.x, top);
    shadowed(dl, font, F, ImVec2(bp.x - as.x, top), 0xFFFAD6C8, a.c_str(), s);
    ImGui::SetCursorScreenPos(bp);
    bool hit = ImGui::InvisibleButton("update", bs);
    bool hover = ImGui::IsItemHovered();
    ImU32 t = hover ? 0xFF96EEFF : 0xFF40D6FF, u = hover ? 0xFF6EC4FF : 0xFF32A0FF;
    text_fx(dl, font, F, bp, t, u, line_b.c_str(), 1.5f * s);
    // A second pass 0.7 units to the right, without shadow, thickens the strokes.
    text_fx(dl, font, F, ImVec2(bp.x + 0.7f * s, bp.y), t, u, line_b.c_str(), 0);
    if (hover) {
        dl->AddLine(ImVec2(bp.x, bp.y + bs.y), ImVec2(bp.x + bs.x, bp.y + bs.y), 0xFF96EEFF, 1.5f * s);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    // The address uses the full tag, not the shortened label.
    if (hit) SDL_OpenURL((std::string(UPDATE_RELEASE_PAGE) + tag).c_str());
}

}  // namespace
