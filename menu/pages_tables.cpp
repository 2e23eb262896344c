// Choice tables of the settings pages. Stored values outside a table show its neutral choice, so
// a hand-edited settings file never selects past the end of a list.
#include "menu/pages_tables.h"

#include <cstring>

#include "ui/i18n.h"
#include "ui/ui_fmt.h"

// Translates between stored settings and positions in the choice lists. The index functions fall
// back to a fixed choice for unknown values, and the value functions turn an index outside the
// list into a listed value. Both directions depend on the order of the label lists on the Video
// page.
const int k_res_mode[PAGES_RES_CHOICES] = {11, 12, 10, 0, 1, 2, 3, 4};
const int k_fps_target[PAGES_FPS_CHOICES] = {1, 2, 0};
const int k_min_lines[PAGES_MIN_CHOICES] = {360, 540, 720};

namespace {

constexpr int RES_MATCH_INDEX = 3;
constexpr int RES_PCT_FIRST = 10, RES_PCT_LAST = 12;
constexpr int RES_MULT_FIRST = 1, RES_MULT_LAST = 8;
constexpr int SWITCH_LINES = 1080, INTEGRATED_1X_LINES = 720;

int clamp_index(int index, int count) { return index < 0 ? 0 : index >= count ? count - 1 : index; }

struct AutoName {
    const char* code;
    const char* name;
};
const AutoName k_auto_names[] = {
    {"en-US", "English"},  {"ja", "日本語"},        {"es", "Español"},    {"fr", "Français"},
    {"de", "Deutsch"},     {"it", "Italiano"},      {"nl", "Nederlands"}, {"ru", "Русский"},
    {"ko", "한국어"},      {"zh-Hans", "简体中文"}, {"zh-Hant", "繁體中文"},
    {"pt-BR", "Português (Brasil)"},
};

}  // namespace

int pages_res_index(int resolution) {
    for (int i = 0; i < PAGES_RES_CHOICES; i++)
        if (k_res_mode[i] == resolution) return i;
    return RES_MATCH_INDEX;
}
int pages_res_value(int index) { return k_res_mode[clamp_index(index, PAGES_RES_CHOICES)]; }

int pages_fps_index(int fps_target) {
    if (fps_target == 1) return 0;
    if (fps_target == 2) return 1;
    return 2;
}
int pages_fps_value(int index) { return k_fps_target[clamp_index(index, PAGES_FPS_CHOICES)]; }

int pages_min_index(int dynamic_min) {
    if (dynamic_min == 360) return 0;
    if (dynamic_min == 720) return 2;
    return 1;
}
int pages_min_value(int index) { return k_min_lines[clamp_index(index, PAGES_MIN_CHOICES)]; }

// Only 0 counts as Bilinear. A stored 1 shows as FSR 1 and becomes 2 once that choice is stored.
int pages_ups_index(int upscaler) { return upscaler == UPSCALER_BILINEAR ? 0 : 1; }
int pages_ups_value(int index) { return index == 0 ? UPSCALER_BILINEAR : UPSCALER_FSR1; }

int pages_corner_index(int* fps_corner) {
    if (*fps_corner < 1 || *fps_corner > 4) *fps_corner = 1;
    return *fps_corner - 1;
}

bool pages_upscaler_matters(int resolution, bool dynamic, bool integrated, int window_height) {
    if (dynamic) return true;
    if (resolution >= RES_PCT_FIRST && resolution <= RES_PCT_LAST) return true;
    if (resolution < RES_MULT_FIRST || resolution > RES_MULT_LAST) return false;
    // In a 1440-line window 1x renders 1080 lines, so the upscaler matters, while 2x renders 2160
    // and it does not. The integrated GPU's exception covers 1x alone. Equal heights need no
    // scaling, hence the strict comparison.
    int lines = resolution == 1 && integrated ? INTEGRATED_1X_LINES : SWITCH_LINES * resolution;
    return lines < window_height;
}

const char* pages_auto_name(const char* code) {
    // The null test comes before strcmp, so a null code also ends at "English".
    for (const AutoName& a : k_auto_names)
        if (code && strcmp(code, a.code) == 0) return a.name;
    return "English";
}

// With the English pattern, "de" gives "Auto (Deutsch)". The result is the caller's own buffer,
// which has to outlive the list that points to it.
const char* pages_auto_entry(const char* code, char* buf, size_t size) {
    ui_fmt(buf, size, L("Auto (%s)"), pages_auto_name(code));
    return buf;
}
