// A lint over the shipped translation tables: every language has the same keys in the same order,
// every row a translation the printf functions read like its key, every pattern reference a value
// its key has; and every row is served as it stands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <set>
#include <string>

#include "ui/i18n.h"
#include "ui/i18n_format.h"

namespace {

constexpr int LANG_AUTO = 0, LANG_ENGLISH = 2;

// These two languages show the keys themselves, so their entries in k_tables are null and must not
// be walked.
bool english(int lang) { return lang == LANG_AUTO || lang == LANG_ENGLISH; }

// Expects a table that is not null and ends with a null key, since nothing else stops the loop.
size_t rows_in(const I18nRow* rows) {
    size_t n = 0;
    while (rows[n].key) n++;
    return n;
}

// The number of "%s" markers when the key is a pattern (only "%s", none next to another), else 0.
int pattern_values(const char* key) {
    int n = 0;
    for (const char* p = key; *p; p++) {
        if (*p != '%') continue;
        // "%s of %s" gives 2, while "%s%s", "%d" and "%%" give 0. p[2] is read only after p[1]
        // proved to be "s", so a "%" at the end of the key does not lead past its zero.
        if (p[1] != 's' || p[2] == '%') return 0;
        n++;
        p++;
    }
    return n;
}

TEST(I18nRows, EveryTranslatingLanguageHasTheSameKeysInTheSameOrder) {
    const I18nRow* first = k_tables[1];
    ASSERT_NE(first, nullptr);
    size_t n = rows_in(first);
    EXPECT_GT(n, 0u);
    for (int lang = 0; lang < SETTINGS_LANGUAGES; lang++) {
        SCOPED_TRACE(g_language_codes[lang]);
        if (english(lang)) {
            EXPECT_EQ(k_tables[lang], nullptr);
            continue;
        }
        const I18nRow* rows = k_tables[lang];
        ASSERT_NE(rows, nullptr);
        // Stops the test on a different count, because the loop below reads both tables up to n.
        ASSERT_EQ(rows_in(rows), n);
        for (size_t i = 0; i < n; i++) EXPECT_STREQ(rows[i].key, first[i].key) << "row " << i;
    }
}

// One table is enough, as the test above holds the other languages to the same keys.
TEST(I18nRows, KeysAreUnique) {
    std::set<std::string> seen;
    for (const I18nRow* row = k_tables[1]; row->key; row++) EXPECT_TRUE(seen.insert(row->key).second) << row->key;
}

TEST(I18nRows, EveryRowHasAUsableTranslation) {
    for (int lang = 0; lang < SETTINGS_LANGUAGES; lang++) {
        if (english(lang)) continue;
        SCOPED_TRACE(g_language_codes[lang]);
        for (const I18nRow* row = k_tables[lang]; row->key; row++) {
            SCOPED_TRACE(row->key);
            // ASSERT rather than EXPECT, since the next line reads through the pointer.
            ASSERT_NE(row->translation, nullptr);
            EXPECT_NE(row->translation[0], 0);
            EXPECT_TRUE(i18n_same_conversions(row->key, row->translation)) << row->translation;
        }
    }
}

TEST(I18nRows, PatternReferencesNameValuesTheKeyHas) {
    for (int lang = 0; lang < SETTINGS_LANGUAGES; lang++) {
        if (english(lang)) continue;
        SCOPED_TRACE(g_language_codes[lang]);
        for (const I18nRow* row = k_tables[lang]; row->key; row++) {
            int values = pattern_values(row->key);
            // Keys with other conversions, or with none, are left to the conversion check in the
            // test above.
            if (!values) continue;
            SCOPED_TRACE(row->key);
            int next = 0;
            for (const char* p = row->translation; *p; p++) {
                if (p[0] != '%') continue;
                if (p[1] == 's') {
                    // Plain markers take the values in turn, counted from 0: with two values the
                    // third "%s" compares 2 < 2 and fails.
                    EXPECT_LT(next++, values);
                } else if (p[1] >= '1' && p[1] <= '9' && p[2] == '$' && p[3] == 's') {
                    // Numbered references count from 1, so "%2$s" is still right for two values.
                    EXPECT_LE(p[1] - '0', values);
                } else {
                    ADD_FAILURE() << "a \"%\" that is no value in " << row->translation;
                }
            }
        }
    }
}

TEST(I18nRows, EveryRowIsServedInItsLanguage) {
    // The override would win over the setting chosen in the loop.
    unsetenv("YQVUZURA_MENU_LANG");
    i18n_use_tables(nullptr);
    testing::internal::CaptureStderr();
    for (int lang = 0; lang < SETTINGS_LANGUAGES; lang++) {
        if (english(lang)) continue;
        SCOPED_TRACE(g_language_codes[lang]);
        g_settings.language = lang;
        ASSERT_EQ(i18n_lang(), lang);
        // Compares addresses, so L must return the table's own text and not a copy. A row dropped
        // at run time would return its key and fail here.
        for (const I18nRow* row = k_tables[lang]; row->key; row++) EXPECT_EQ(L(row->key), row->translation);
    }
    // An empty log shows that no shipped row was dropped and no key was missing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    g_settings.language = LANG_AUTO;
}

}  // namespace
