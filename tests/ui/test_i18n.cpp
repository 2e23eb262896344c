// Translation by content over injected tables: language choice, fixed texts, composed lines, the
// missing-text log, the printf-conversion check and upper-casing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "ui/i18n.h"
#include "ui/i18n_internal.h"

namespace {

// These are values of g_settings.language and at the same time indexes into a table array such as
// k_test_tables.
constexpr int LANG_AUTO = 0, LANG_JA = 1, LANG_ENGLISH = 2, LANG_FR = 4, LANG_DE = 5;

// Before anything reads them: the log switch is read once, and "auto" must map to no language.
const bool k_env = [] {
    setenv("YQVUZURA_I18N_MISSING", "", 1);
    setenv("LANGUAGE", "", 1);
    // The code xx matches no language, so LANG_AUTO ends in English even on a machine whose own
    // locale is German.
    setenv("LC_ALL", "xx_XX.UTF-8", 1);
    return true;
}();

// Usable rows stand beside rows that must be rejected: "%3$s" asks for a third value where "%s
// then %s" has two, and "Take %s" would read a text argument as a number. "Load %s" comes before
// the longer "Load slot %s", so taking the first match in table order would give the wrong line.
// The null key ends the table.
const I18nRow k_de[] = {
    {"Quit", "Beenden"},
    {"%s of %s", "%s von %s"},
    {"Load %s", "Laden: %s"},
    {"Load slot %s", "Platz %s laden"},
    {"%s after %s", "%2$s vor %1$s"},
    {"%s then %s", "%3$s und %1$s"},
    {"Volume", "Lautstärke"},
    {": ", " : "},
    {"Controller", "Steuerung"},
    {"Save", "Sichern"},
    {"Slot", "Platz"},
    {"Alpha", "ALPHA"},
    {"Beta", "BETA"},
    {"Empty", ""},
    {"Nothing", nullptr},
    // Conversions: the printf functions must read the same arguments from both texts.
    {"%d of %d", "%d von %d"},
    {"%.1f GB free", "%.1f GB frei"},
    {"%s and %d", "%2$d und %1$s"},
    {"%d files", "%s Dateien"},
    {"%s at %d", "%d bei %s"},
    {"%d items", "%d %d Dinge"},
    {"%d%% done", "%% fertig"},
    {"Take %s", "%d nehmen"},
    {nullptr, nullptr},
};
const I18nRow k_fr[] = {
    {"Volume", "Volume sonore"},
    {"Quit", "Quitter"},
    {nullptr, nullptr},
};
// Indexed by language, so k_fr sits at 4 and k_de at 5; a null entry is a language without a
// table.
const I18nRow* const k_test_tables[SETTINGS_LANGUAGES] = {nullptr, nullptr, nullptr, nullptr, k_fr, k_de};

// Setting, override and tables are state of the whole process. SetUp puts each test on German over
// the test tables; TearDown returns to the auto setting and the built-in tables, so one test's
// choice does not leak into the next.
class I18n : public testing::Test {
protected:
    void SetUp() override {
        // The override beats the setting, so one inherited from the shell would change the
        // language under test.
        unsetenv("YQVUZURA_MENU_LANG");
        g_settings.language = LANG_DE;
        i18n_use_tables(k_test_tables);
    }
    void TearDown() override {
        unsetenv("YQVUZURA_MENU_LANG");
        g_settings.language = LANG_AUTO;
        i18n_use_tables(nullptr);
    }
};

TEST_F(I18n, NullAndEmptyComeBackAsTheyAre) {
    testing::internal::CaptureStderr();
    const char* empty = "";
    EXPECT_EQ(L(nullptr), nullptr);
    // Both sides are char pointers, so EXPECT_EQ compares addresses: the caller's own empty text
    // must come back, not an equal one.
    EXPECT_EQ(L(empty), empty);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Asked after the capture is read, because a real lookup may log the rows of k_de that are
    // dropped, and the log above must be empty.
    EXPECT_STREQ(L("Quit"), "Beenden");
}

// An override replaces the setting even when it is unknown: "xx" over German gives English, not
// German. "DE" gives English too, where a comparison ignoring case would give language 5.
TEST_F(I18n, LanguageComesFromTheSettingAndTheOverride) {
    struct Case {
        const char* what;
        int setting;
        const char* env;
        int lang;
        const char* quit;
    } const k_cases[] = {
        {"auto with an unknown system language", LANG_AUTO, nullptr, LANG_ENGLISH, "Quit"},
        {"the setting", LANG_FR, nullptr, LANG_FR, "Quitter"},
        {"the override over the setting", LANG_JA, "de", LANG_DE, "Beenden"},
        {"an override that names no language", LANG_DE, "xx", LANG_ENGLISH, "Quit"},
        {"codes compare exactly", LANG_AUTO, "DE", LANG_ENGLISH, "Quit"},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        i18n_use_tables(k_test_tables);
        g_settings.language = c.setting;
        if (c.env) setenv("YQVUZURA_MENU_LANG", c.env, 1); else unsetenv("YQVUZURA_MENU_LANG");
        EXPECT_EQ(i18n_lang(), c.lang);
        EXPECT_STREQ(L("Quit"), c.quit);
    }
}

TEST_F(I18n, AChangedSettingTakesEffectAtTheNextCall) {
    EXPECT_STREQ(L("Quit"), "Beenden");
    g_settings.language = LANG_FR;
    EXPECT_STREQ(L("Quit"), "Quitter");
    g_settings.language = LANG_ENGLISH;
    EXPECT_TRUE(i18n_english());
    const char* quit = "Quit";
    // An address comparison again: in English the key itself is returned, without a copy.
    EXPECT_EQ(L(quit), quit);
}

TEST_F(I18n, RowsWithoutATranslationAreIgnored) {
    EXPECT_STREQ(L("Empty"), "Empty");
    EXPECT_STREQ(L("Nothing"), "Nothing");
}

// Each line is matched against the patterns and its values are translated in turn. "one after two"
// fits "%s after %s" with the values "one" and "two", and "%2$s vor %1$s" puts the second first.
// "Load slot 2" also fits "Load %s", which would give "Laden: slot 2". Past the depth limit the
// whole line stays English: with the seventh number even "Alpha" is left alone.
TEST_F(I18n, ComposedLines) {
    struct Case {
        const char* line;
        const char* want;
    } const k_cases[] = {
        {"3 of 10", "3 von 10"},
        {" of 10", " of 10"},  // empty first value
        {"3 of ", "3 of "},    // empty last value
        {"Load slot 2", "Platz 2 laden"},  // more literal text is tried first
        {"Load Quit", "Laden: Beenden"},  // values are translated too
        {"one after two", "two vor one"},
        {"a then b", "a then b"},  // a row naming a value the key lacks is dropped
        {"Volume: 80%", "Lautstärke : 80%"},
        {"Controller 2", "Steuerung 2"},
        {"Save (Slot 3)", "Sichern (Platz 3)"},
        {"Quit  ->  Save", "Beenden  ->  Sichern"},
        {"Save, Quit / Slot", "Sichern, Beenden / Platz"},
        {"Alpha: Beta 1 2 3 4 5 6", "ALPHA : BETA 1 2 3 4 5 6"},
        {"Alpha: Beta 1 2 3 4 5 6 7", "Alpha: Beta 1 2 3 4 5 6 7"},  // deeper than the limit
        {"", ""},
        {"Take 5", "Take 5"},  // a dropped row is no pattern either
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(L_line(c.line), c.want);
        EXPECT_EQ(L_line(c.line), c.want);  // from the cache
    }
}

// k_fr has no ": " row, so the separator is copied from the line, where German would write " : ".
TEST_F(I18n, TheSeparatorStaysWhenItHasNoRow) {
    g_settings.language = LANG_FR;
    EXPECT_EQ(L_line("Volume: 80%"), "Volume sonore: 80%");
}

TEST_F(I18n, EnglishLinesAreTheArgumentItself) {
    g_settings.language = LANG_ENGLISH;
    // The line needs a name here: L_line returns a reference to its argument, and a temporary
    // would be gone after the statement.
    std::string line = "3 of 10";
    EXPECT_EQ(&L_line(line), &line);
}

// Numbered conversions may change the order of the words but not the type of an argument: "%2$d
// und %1$s" still reads a string first and an int second. "%s Dateien" would read the int as a
// pointer, and "%d %d Dinge" an argument nobody passed. Such a row falls back to its key.
TEST_F(I18n, TranslationsReadingOtherArgumentsThanTheirKeysAreDropped) {
    struct Case {
        const char* key;
        const char* want;
    } const k_cases[] = {
        {"%d of %d", "%d von %d"},
        {"%.1f GB free", "%.1f GB frei"},
        {"%s and %d", "%2$d und %1$s"},
        {"%d files", "%d files"},   // another kind
        {"%s at %d", "%s at %d"},   // another order
        {"%d items", "%d items"},   // another count
        {"%d%% done", "%d%% done"}, // a "%%" is no argument, but the "%d" is missing
    };
    // SetUp has already installed the tables, so the messages expected below have to come from the
    // lookups, not from i18n_use_tables.
    testing::internal::CaptureStderr();
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.key);
        EXPECT_STREQ(L(c.key), c.want);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[i18n] de: dropped \"%d files\""), std::string::npos) << log;
    EXPECT_EQ(log.find("dropped \"%d of %d\""), std::string::npos) << log;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after each hit, so overlapping occurrences count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Three rounds stand for three frames drawing the same texts. "Nothing here 2" must not add a
// second entry for "Nothing here", and the closing quote in the searched text keeps the two apart.
// Numbers and "x2" are not reported, while "abc12" is.
TEST_F(I18n, MissingTextsAreLoggedOncePerLanguage) {
    testing::internal::CaptureStderr();
    for (int frame = 0; frame < 3; frame++) {
        L("Nothing here");
        L_line("Nothing here 2");
        L("42");
        L("x2");
        L_line("Volume: 42");
        L("abc12");
    }
    // The record is kept per language, so the same text is reported once more in French.
    g_settings.language = LANG_FR;
    L("Nothing here");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "[i18n] de: missing \"Nothing here\"\n"), 1u) << log;
    EXPECT_EQ(count(log, "[i18n] fr: missing \"Nothing here\"\n"), 1u) << log;
    EXPECT_EQ(count(log, "[i18n] de: missing \"abc12\"\n"), 1u) << log;
    EXPECT_EQ(count(log, "\"42\""), 0u) << log;
    EXPECT_EQ(count(log, "\"x2\""), 0u) << log;
}

TEST_F(I18n, TheLineCacheIsBoundedAndKeepsRecentLinesInPlace) {
    const std::string& first = L_line("Controller 1");
    const std::string* at = &first;
    // With "Controller 1" this makes I18N_LINE_CACHE - 1 different lines, few enough that the
    // first one must keep its address.
    for (size_t i = 2; i <= I18N_LINE_CACHE - 1; i++) L_line("Controller " + std::to_string(i));
    EXPECT_EQ(&L_line("Controller 1"), at);
    EXPECT_EQ(*at, "Steuerung 1");
    // These lines may push out "Controller 1", so "at" must not be read after this loop; the last
    // check asks for the line again and compares its text.
    for (size_t i = 0; i < 3 * I18N_LINE_CACHE; i++) L_line("Slot " + std::to_string(i));
    EXPECT_LE(i18n_cached_lines(LANG_DE), 2 * I18N_LINE_CACHE);
    EXPECT_EQ(L_line("Controller 1"), "Steuerung 1");
}

// Some letters do not follow the usual distance of 0x20. "÷" is U+00F7 among the small letters,
// and subtracting would make it "×", U+00D7. "ÿ" goes to U+0178 and "ё" to U+0401, 0x50 below. A
// cut sequence is copied unchanged. The literal "\xC3" "a" is split because a hex escape would
// otherwise take the "a" as another digit.
TEST(I18nUpper, Cases) {
    struct Case {
        const char* what;
        const char* text;
        const char* want;
    } const k_cases[] = {
        {"ascii", "Save 2", "SAVE 2"},
        {"latin-1", "élan", "ÉLAN"},
        {"y diaeresis", "ÿ", "Ÿ"},
        {"sharp s stays", "ß", "ß"},
        {"division sign stays", "÷", "÷"},
        {"latin extended-a", "ąčęł", "ĄČĘŁ"},
        {"cyrillic", "привет", "ПРИВЕТ"},
        {"cyrillic io", "ёж", "ЁЖ"},
        {"japanese", "設定を保存", "設定を保存"},
        {"four bytes", "a😀b", "A😀B"},
        {"cut two-byte lead", "a\xC3", "A\xC3"},
        {"lead before ascii", "\xC3" "a", "\xC3" "A"},
        {"empty", "", ""},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(i18n_upper(c.text), c.want);
    }
    EXPECT_EQ(i18n_upper(nullptr), "");
}

TEST(I18nUpper, NeverReadsPastTheTerminatingZero) {
    struct Case {
        const char* what;
        // The letters after the first zero are bait: a reader trusting the length in the lead byte
        // 0xE6 would step over the zero and bring "X" into the result. The last zero ends the
        // array in case the first is missed.
        char bytes[6];
        const char* want;
    } const k_cases[] = {
        {"three-byte lead", {'\xE6', 0, 'X', 'Y', 'Z', 0}, "\xE6"},
        {"three-byte lead and one", {'\xE6', '\x97', 0, 'X', 'Y', 0}, "\xE6\x97"},
        {"four-byte lead", {'\xF0', '\x9F', 0, 'X', 'Y', 0}, "\xF0\x9F"},
        {"stray continuation", {'\x80', 0, 'X', 'Y', 'Z', 0}, "\x80"},
        {"two-byte lead", {'\xC3', 0, 'X', 'Y', 'Z', 0}, "\xC3"},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(i18n_upper(c.bytes), c.want);
    }
}

}  // namespace
