#include "ui/i18n_fonts.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "imgui_internal.h"
#include "core/data_root.h"
#include "plat/plat.h"
#include "ui/i18n_internal.h"

namespace {

constexpr int LANG_JA = 1, LANG_KO = 9, LANG_HANS = 10, LANG_HANT = 11;
constexpr size_t FONT_PATH_MAX = 1100;

struct FontCandidate {
    const char* path;  // "@name": one of the program's own font resources
    int face;          // the face's index in a collection (.ttc)
};

const FontCandidate k_japanese[] = {
    {"/System/Library/Fonts/ヒラギノ丸ゴ ProN W4.ttc", 1},
    {"C:/Windows/Fonts/YuGothM.ttc", 0},
    {"C:/Windows/Fonts/meiryo.ttc", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc", 0},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Medium.ttc", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", 0},
    {"@BIZUDPGothic-Regular.ttf", 0},
    {nullptr, 0},
};
const FontCandidate k_korean[] = {
    {"/System/Library/Fonts/AppleSDGothicNeo.ttc", 4},
    {"C:/Windows/Fonts/malgunbd.ttf", 0},
    {"C:/Windows/Fonts/malgun.ttf", 0},
    {"/usr/share/fonts/truetype/nanum/NanumGothicBold.ttf", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc", 1},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Medium.ttc", 1},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 1},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", 1},
    {nullptr, 0},
};
const FontCandidate k_hans[] = {
    {"/System/Library/Fonts/Hiragino Sans GB.ttc", 0},
    {"C:/Windows/Fonts/msyh.ttc", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc", 2},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Medium.ttc", 2},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", 2},
    {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},
    {"/usr/share/fonts/wenquanyi/wqy-microhei/wqy-microhei.ttc", 0},
    {nullptr, 0},
};
const FontCandidate k_hant[] = {
    {"/System/Library/Fonts/STHeiti Medium.ttc", 0},
    {"/System/Library/Fonts/Hiragino Sans GB.ttc", 0},
    {"C:/Windows/Fonts/msjh.ttc", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Medium.ttc", 3},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Medium.ttc", 3},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 3},
    {"/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc", 3},
    {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},
    {"/usr/share/fonts/wenquanyi/wqy-microhei/wqy-microhei.ttc", 0},
    {nullptr, 0},
};
const FontCandidate k_cyrillic[] = {
    {"/System/Library/Fonts/Avenir Next.ttc", 2},
    {"C:/Windows/Fonts/seguisb.ttf", 0},
    {"C:/Windows/Fonts/segoeui.ttf", 0},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/TTF/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf", 0},
    {"@DejaVuSans.ttf", 0},
    {nullptr, 0},
};

// Where the program's own fonts lie in a source checkout.
struct OwnFont {
    const char* name;
    const char* source_path;
};
const OwnFont k_own_fonts[] = {
    {"DejaVuSans.ttf", "third_party/fonts/DejaVu/DejaVuSans.ttf"},
    {"BIZUDPGothic-Regular.ttf", "third_party/fonts/BIZUDPGothic/BIZUDPGothic-Regular.ttf"},
};

struct FontFile {
    char* data;
    int size;
};

std::unique_ptr<ImVector<ImWchar>> g_ranges[SETTINGS_LANGUAGES];
// Never freed, nor the map (the data stays reachable to the end): atlases take it at every
// rebuild without reading the file again.
std::unordered_map<std::string, FontFile>& g_font_files = *new std::unordered_map<std::string, FontFile>;
std::unordered_map<const ImFontAtlas*, int> g_built;
std::string g_font_root;
int g_font_reads;

// ---- Range sets -------------------------------------------------------------------------------

const ImWchar k_fixed_ranges[] = {
    0x0020, 0x017F,  // Basic Latin, Latin-1 Supplement, Latin Extended-A
    0x2010, 0x2027,  // dashes, quotation marks, bullet, ellipsis
    0x2039, 0x203A,  // single angle quotation marks
    0x2122, 0x2122,  // trade mark
    0x2190, 0x2193,  // arrows
    0x25A1, 0x25A1,  // white square
    0x25B8, 0x25B8,  // small right triangle
    0x2713, 0x2713,  // check mark
    0,
};

// Characters beyond U+FFFF have no place in 16-bit ranges.
void add_text(ImFontGlyphRangesBuilder& b, const char* text) {
    const char* end = text + strlen(text);
    for (const char* p = text; p < end;) {
        unsigned c = 0;
        int n = ImTextCharFromUtf8(&c, p, end);
        if (n <= 0) break;
        if (n < 4 && c <= 0xFFFF) b.AddChar((ImWchar)c);
        p += n;
    }
}

std::unique_ptr<ImVector<ImWchar>> build_ranges(int lang) {
    ImFontGlyphRangesBuilder b;
    b.AddRanges(k_fixed_ranges);
    for (const char* name : g_language_endonyms) add_text(b, name);
    if (!i18n_english())
        for (const I18nRow* row = i18n_rows(lang); row && row->key; row++)
            if (row->translation) add_text(b, row->translation);
    auto out = std::make_unique<ImVector<ImWchar>>();
    b.BuildRanges(out.get());
    return out;
}

// ---- Font files -------------------------------------------------------------------------------

FontFile read_font(const std::string& path) {
    g_font_reads++;
    u64 size = 0;
    int fd = plat_open_regular(path.c_str(), &size);
    if (fd < 0) return {nullptr, 0};
    FontFile f{nullptr, 0};
    if (size > 0 && size <= INT_MAX) {
        f.data = (char*)IM_ALLOC((size_t)size);
        f.size = (int)size;
        if (!plat_read_at(fd, f.data, (size_t)size, 0)) {
            IM_FREE(f.data);
            f = {nullptr, 0};
        }
    }
    close(fd);
    return f;
}

// The file's data, read on first use; {null, 0} for a file that could not be read, not tried again.
const FontFile& font_file(const std::string& path) {
    auto it = g_font_files.find(path);
    if (it == g_font_files.end()) it = g_font_files.emplace(path, read_font(path)).first;
    return it->second;
}

// The candidate's path on this machine; false when an own resource is not found.
bool candidate_path(const FontCandidate& c, std::string* path) {
    if (c.path[0] != '@') {
        *path = g_font_root + c.path;
        return true;
    }
    for (const OwnFont& own : k_own_fonts) {
        if (strcmp(own.name, c.path + 1) != 0) continue;
        char buf[FONT_PATH_MAX];
        if (!rt_resource(own.name, own.source_path, buf, sizeof buf)) return false;
        *path = buf;
        return true;
    }
    return false;
}

// The script lists by language: the language's own script first, since the first merged font
// draws every character that several fonts have (kanji from a Japanese font, not a Chinese one).
struct MergeOrder {
    const FontCandidate* lists[5];
};
MergeOrder merge_order(int lang) {
    switch (lang) {
        case LANG_JA: return {{k_japanese, k_cyrillic, k_hans, k_hant, k_korean}};
        case LANG_KO: return {{k_korean, k_cyrillic, k_japanese, k_hans, k_hant}};
        case LANG_HANS: return {{k_hans, k_cyrillic, k_japanese, k_hant, k_korean}};
        case LANG_HANT: return {{k_hant, k_cyrillic, k_japanese, k_hans, k_korean}};
        default: return {{k_cyrillic, k_japanese, k_hans, k_hant, k_korean}};
    }
}

void merge_list(ImFontAtlas* atlas, const FontCandidate* list, float size, float scale) {
    for (const FontCandidate* c = list; c->path; c++) {
        std::string path;
        if (!candidate_path(*c, &path)) continue;
        const FontFile& f = font_file(path);
        if (!f.data) continue;
        ImFontConfig cfg;
        // Dear ImGui 1.92 copies data it does not own when the font is added (four faces of one
        // 19 MB collection: most of the first "fonts ready"). Handed over as owned it is taken as it
        // stands; the source is then marked as not owned, so the atlas never frees the cache's
        // copy, which lives to the end of the process.
        cfg.FontDataOwnedByAtlas = true;
        cfg.MergeMode = true;
        cfg.PixelSnapH = true;
        cfg.FontNo = (ImU32)c->face;
        cfg.OversampleH = 1;
        float pixels = size * scale;
        if (list == k_cyrillic) {
            pixels = size * (1.0f - 0.4f * (1.0f - scale));
        } else {
            // Smaller glyphs lowered onto the base font's line.
            cfg.GlyphOffset.y = size * (1.0f - scale) * 0.35f;
        }
        if (atlas->AddFontFromMemoryTTF(f.data, f.size, pixels, &cfg, i18n_glyph_ranges()))
            atlas->Sources.back().FontDataOwnedByAtlas = false;
        return;
    }
}

}  // namespace

const ImWchar* i18n_glyph_ranges() {
    int lang = i18n_lang();
    if (!g_ranges[lang]) g_ranges[lang] = build_ranges(lang);
    return g_ranges[lang]->Data;
}

void i18n_merge_fonts(ImFontAtlas* atlas, float size, float scale) {
    for (const FontCandidate* list : merge_order(i18n_lang()).lists) merge_list(atlas, list, size, scale);
}

bool i18n_fonts_stale(ImFontAtlas* atlas) {
    int lang = i18n_lang();
    auto [it, fresh] = g_built.emplace(atlas, lang);
    if (!fresh && it->second == lang) return false;
    it->second = lang;
    return true;
}

void i18n_ranges_forget() {
    for (auto& r : g_ranges) r.reset();
}

void i18n_fonts_use_root(const char* root) { g_font_root = root ? root : ""; }

int i18n_font_reads() { return g_font_reads; }
