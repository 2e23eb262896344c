// The menu's font atlas: a system or bundled text font at two sizes and the display font at two,
// each with the fallback fonts of the interface language merged in.
#include <cstdio>
#include <cstdlib>

#include "menu/menu_style.h"
#include "core/data_root.h"
#include "ui/i18n_fonts.h"

namespace {

constexpr float TEXT_PX = 34, TEXT_BIG_PX = 56, MENU_PX = 39, MENU_BIG_PX = 72, DEFAULT_PX = 13;
constexpr float CJK_FACTOR_TEXT = 1.0f, CJK_FACTOR_MENU = 0.8f;

// Earlier entries win: text_fonts walks the list in order and stops once both text sizes are
// loaded.
const char* const k_text_fonts[] = {
    "/System/Library/Fonts/Avenir Next.ttc",
    "/System/Library/Fonts/Helvetica.ttc",
    "C:/Windows/Fonts/segoeui.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
};

// Probes the file first, because ImGui treats a font path it cannot open as a usage error.
bool readable(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    fclose(f);
    return true;
}

ImFont* add(ImFontAtlas* atlas, const char* path, float px, const ImFontConfig& cfg, float cjk) {
    ImFontConfig c = cfg;
    c.FontNo = 0;
    ImFont* f = atlas->AddFontFromFileTTF(path, px, &c, i18n_glyph_ranges());
    // The merge has to follow its own add at once: ImGui merges glyphs into the font added last,
    // and no font is passed here.
    if (f) i18n_merge_fonts(atlas, px, cjk);
    return f;
}

void text_fonts(ImFontAtlas* atlas, const ImFontConfig& cfg) {
    char bundled[1024];
    bool have_bundled =
        rt_resource("DejaVuSans.ttf", "third_party/fonts/DejaVu/DejaVuSans.ttf", bundled, sizeof bundled);
    int n = (int)(sizeof k_text_fonts / sizeof *k_text_fonts);
    // The loop runs one step past the table: with six entries, i == 6 stands for the bundled font,
    // or for nothing when it was not found. The two sizes are filled separately, so a file that
    // yields just one leaves the other to a later candidate.
    for (int i = 0; i <= n && !(g_font && g_font_big); i++) {
        const char* path = i < n ? k_text_fonts[i] : have_bundled ? bundled : nullptr;
        if (!path || !readable(path)) continue;
        if (!g_font) g_font = add(atlas, path, TEXT_PX, cfg, CJK_FACTOR_TEXT);
        if (!g_font_big) g_font_big = add(atlas, path, TEXT_BIG_PX, cfg, CJK_FACTOR_TEXT);
    }
}

void display_fonts(ImFontAtlas* atlas, const ImFontConfig& cfg) {
    char path[1024] = "";
    const char* env = getenv("YQVUZURA_MENU_FONT");
    // A non-empty environment path replaces the bundled font outright. If it cannot be read, both
    // display pointers stay null and menu_load_fonts puts the text fonts in their place.
    if (env && *env) snprintf(path, sizeof path, "%s", env);
    else if (!rt_resource("Baloo2-SemiBold.ttf", "third_party/fonts/Baloo2/Baloo2-SemiBold.ttf", path, sizeof path))
        return;
    if (!readable(path)) return;
    g_menu_font = add(atlas, path, MENU_PX, cfg, CJK_FACTOR_MENU);
    g_menu_font_big = add(atlas, path, MENU_BIG_PX, cfg, CJK_FACTOR_MENU);
}

}  // namespace

void menu_load_fonts() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    // Clear has destroyed the old fonts, so the pointers must be null before loading; text_fonts
    // also takes a non-null pointer as a size already done.
    g_font = g_font_big = g_menu_font = g_menu_font_big = nullptr;
    i18n_fonts_stale(atlas);
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    text_fonts(atlas, cfg);
    display_fonts(atlas, cfg);
    if (!g_font) {
        g_font = atlas->AddFontDefault();
        i18n_merge_fonts(atlas, DEFAULT_PX, CJK_FACTOR_TEXT);
    }
    if (!g_font_big) g_font_big = g_font;
    // One missing size replaces both, so the display pair does not mix two typefaces. This runs
    // last because it copies the text pointers settled just above.
    if (!g_menu_font || !g_menu_font_big) {
        g_menu_font = g_font;
        g_menu_font_big = g_font_big;
    }
}
