// Interface fonts on headless atlases: the range sets per language, the fallback fonts merged in
// the language's order with their collection faces, the font file cache and the staleness record.
// The system font folders are stood in for by a folder of fonts the test writes itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/test_util.h"
#include "tests/ui/font_fixture.h"
#include "ui/i18n.h"
#include "ui/i18n_fonts.h"

namespace {

constexpr int LANG_JA = 1, LANG_ENGLISH = 2, LANG_DE = 5, LANG_RU = 8, LANG_KO = 9, LANG_HANS = 10;
constexpr float SIZE = 20;
constexpr ImWchar NICHI = 0x65E5, ZHE = 0x0416, HAN = 0xD55C, RYU = 0x9F8D;  // 龍: in no range set
const char* const k_cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
const char* const k_dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

void put(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    zvt::write_file(path, data);
}

// One folder for the whole program: the font cache is per process, by path.
const std::string& font_root() {
    static zvt::TempDir dir;
    static bool made = [] {
        put(dir.path + k_cjk, zvt::ttc_fixture(4, {0x4E2D, NICHI, RYU, HAN}));
        put(dir.path + k_dejavu, zvt::ttf_fixture({ZHE}, 900));
        return true;
    }();
    (void)made;
    return dir.path;
}

class I18nFonts : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("YQVUZURA_MENU_LANG");
        i18n_use_tables(nullptr);
        i18n_fonts_use_root(font_root().c_str());
    }
    void TearDown() override {
        i18n_fonts_use_root(nullptr);
        g_settings.language = 0;
    }
};

bool in_ranges(const ImWchar* r, unsigned c) {
    for (; r[0]; r += 2)
        if (c >= r[0] && c <= r[1]) return true;
    return false;
}

// The interface's way: a base font with the current ranges, the fallbacks merged at once.
void add_fonts(ImFontAtlas* atlas, float scale) {
    ImFontConfig base;
    base.SizePixels = SIZE;
    base.GlyphRanges = i18n_glyph_ranges();
    atlas->AddFontDefault(&base);
    i18n_merge_fonts(atlas, SIZE, scale);
}

// Without texture requests (and without a context) Build preloads the ranges at the font's size.
void build_atlas(ImFontAtlas* atlas, float scale) {
    add_fonts(atlas, scale);
    atlas->Build();
}

struct Drawn {
    const ImFontGlyph* glyph;
    const ImFontConfig* source;
};

Drawn drawn(ImFontAtlas* atlas, ImWchar c) {
    ImFont* font = atlas->Fonts[0];
    const ImFontGlyph* g = font->GetFontBaked(font->LegacySize)->FindGlyphNoFallback(c);
    return {g, g ? font->Sources[g->SourceIdx] : nullptr};
}

TEST_F(I18nFonts, EnglishRangesHoldLatinAndEveryLanguageName) {
    g_settings.language = LANG_ENGLISH;
    const ImWchar* r = i18n_glyph_ranges();
    for (unsigned c : {0x20u, 0x7Eu, 0xE9u, 0x17Fu, 0x2026u, 0x2713u, 0x65E5u, 0x0420u, 0xD55Cu})
        EXPECT_TRUE(in_ranges(r, c)) << std::hex << c;
    for (unsigned c : {0x1Fu, 0x180u, 0x3042u, 0xFFFDu}) EXPECT_FALSE(in_ranges(r, c)) << std::hex << c;
    const ImWchar* p = r;
    for (; p[0]; p += 2) {
        EXPECT_LE(p[0], p[1]);
        if (p != r) {
            EXPECT_GT(p[0], p[-1] + 1);  // ascending, runs joined
        }
    }
    EXPECT_EQ(i18n_glyph_ranges(), r);  // built once
}

TEST_F(I18nFonts, ALanguageAddsTheCharactersOfItsTranslations) {
    g_settings.language = LANG_JA;
    const ImWchar* r = i18n_glyph_ranges();
    EXPECT_TRUE(in_ranges(r, 0x30BB));  // セ of "セーブ"
    EXPECT_TRUE(in_ranges(r, 0x8A2D));  // 設
}

TEST_F(I18nFonts, CharactersBeyondTheBasicPlaneAreNoRanges) {
    static const I18nRow k_de[] = {{"Save", "Sichern \xF0\x9F\x98\x80 \xE1\xBA\x9E"}, {nullptr, nullptr}};
    static const I18nRow* const k_test[SETTINGS_LANGUAGES] = {nullptr, nullptr, nullptr, nullptr, nullptr, k_de};
    i18n_use_tables(k_test);
    g_settings.language = LANG_DE;
    const ImWchar* r = i18n_glyph_ranges();
    EXPECT_TRUE(in_ranges(r, 0x1E9E));  // the capital sharp s beside it
    EXPECT_FALSE(in_ranges(r, 0xFFFD));
    EXPECT_FALSE(in_ranges(r, 0xF600));  // U+1F600 cut to 16 bits
    i18n_use_tables(nullptr);
}

TEST_F(I18nFonts, JapaneseDrawsKanjiFromTheJapaneseFaceOfTheCollection) {
    struct Case {
        int lang;
        unsigned face;
    } const k_cases[] = {{LANG_JA, 0}, {LANG_KO, 1}, {LANG_HANS, 2}, {LANG_ENGLISH, 0}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(g_language_codes[c.lang]);
        g_settings.language = c.lang;
        ImFontAtlas atlas;
        build_atlas(&atlas, 1.0f);
        Drawn d = drawn(&atlas, NICHI);
        ASSERT_NE(d.glyph, nullptr);
        EXPECT_EQ(d.source->FontNo, c.face);
        EXPECT_TRUE(d.source->MergeMode);
        // The fixture's faces differ in width: 500 + 100 per face, of 1000 per em.
        EXPECT_NEAR(d.glyph->AdvanceX, SIZE * (500 + 100 * c.face) / 1000, 1.0f);
    }
}

// With glyphs made on demand (a renderer that takes texture requests) Dear ImGui ignores the
// ranges, but the merge order still decides: the language's own face draws the shared glyphs.
TEST_F(I18nFonts, OnDemandGlyphsFollowTheMergeOrderAndIgnoreTheRanges) {
    struct Case {
        int lang;
        unsigned face;
    } const k_cases[] = {{LANG_JA, 0}, {LANG_HANS, 2}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(g_language_codes[c.lang]);
        g_settings.language = c.lang;
        ImFontAtlas atlas;
        atlas.RendererHasTextures = true;
        add_fonts(&atlas, 1.0f);
        ImFontBaked* baked = atlas.Fonts[0]->GetFontBaked(SIZE);
        const ImFontGlyph* g = baked->FindGlyphNoFallback(NICHI);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(atlas.Fonts[0]->Sources[g->SourceIdx]->FontNo, c.face);
        EXPECT_NE(baked->FindGlyphNoFallback(RYU), nullptr);
    }
}

TEST_F(I18nFonts, PreloadedAtlasesHoldOnlyTheRanges) {
    g_settings.language = LANG_JA;
    ImFontAtlas atlas;
    build_atlas(&atlas, 1.0f);
    atlas.Locked = true;  // as during a frame without texture requests: nothing loads on demand
    EXPECT_NE(drawn(&atlas, NICHI).glyph, nullptr);
    EXPECT_EQ(drawn(&atlas, RYU).glyph, nullptr);
    atlas.Locked = false;
}

TEST_F(I18nFonts, RussianDrawsCyrillicFromTheCyrillicFont) {
    g_settings.language = LANG_RU;
    ImFontAtlas atlas;
    build_atlas(&atlas, 0.8f);
    Drawn d = drawn(&atlas, ZHE);
    ASSERT_NE(d.glyph, nullptr);
    EXPECT_NEAR(d.source->SizePixels, SIZE * 0.92f, 0.01f);
    EXPECT_EQ(d.source->GlyphOffset.y, 0.0f);
    // The first CJK fallback: 80 % of the size, lowered by 7 % of it.
    Drawn k = drawn(&atlas, NICHI);
    ASSERT_NE(k.glyph, nullptr);
    EXPECT_NEAR(k.source->SizePixels, SIZE * 0.8f, 0.01f);
    EXPECT_NEAR(k.source->GlyphOffset.y, SIZE * 0.07f, 0.01f);
}

TEST_F(I18nFonts, EachFontFileIsReadOnce) {
    g_settings.language = LANG_JA;
    ImFontAtlas first;
    build_atlas(&first, 1.0f);
    int reads = i18n_font_reads();
    g_settings.language = LANG_HANS;
    ImFontAtlas second;
    build_atlas(&second, 0.8f);
    EXPECT_EQ(i18n_font_reads(), reads);
    // Dear ImGui keeps a copy per atlas; the file is not read again for it.
    EXPECT_EQ(drawn(&first, NICHI).source->FontDataSize, drawn(&second, NICHI).source->FontDataSize);
}

TEST_F(I18nFonts, AnAtlasIsStaleOnceAfterALanguageChange) {
    ImFontAtlas menu, launcher;
    g_settings.language = LANG_ENGLISH;
    EXPECT_TRUE(i18n_fonts_stale(&menu));
    EXPECT_FALSE(i18n_fonts_stale(&menu));
    EXPECT_TRUE(i18n_fonts_stale(&launcher));
    g_settings.language = LANG_JA;
    for (ImFontAtlas* a : {&menu, &launcher}) {
        EXPECT_TRUE(i18n_fonts_stale(a));
        EXPECT_FALSE(i18n_fonts_stale(a));
    }
}

}  // namespace
