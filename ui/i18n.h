// Interface text: every text the menu and the launcher show is written in English and translated
// by its content when it is drawn. The English text is the key; there are no message ids.
//
// No locks: the launcher (main thread, before the game) and the in-game menu (presenting thread)
// are the only callers and never draw at the same time.
#pragma once
#include <string>

#include "core/settings.h"

struct ImFontAtlas;

// One row of a language's table. A key may be a printf format that the caller formats after
// translating; a translation whose conversions differ from its key's is dropped when the table is
// built. A key holding only "%s" markers is also a pattern for composed lines; its translation
// takes the values in order ("%s") or by number ("%1$s".."%9$s").
struct I18nRow {
    const char* key;
    const char* translation;  // null or empty: the row is ignored
};

// The shipped row arrays by language id (the index into g_language_codes); null for the English
// ids 0 and 2. Each array ends with a row whose key is null.
extern const I18nRow* const k_tables[SETTINGS_LANGUAGES];

// The current interface language id: the setting (or the system's language), overridden by
// YQVUZURA_MENU_LANG; a code that matches no language gives English (2).
int i18n_lang();
bool i18n_english();

// The translation of a fixed text: constant data that never moves. Null for null; the text itself
// when it is empty, in English, or without a row (then reported to the missing-text log).
const char* L(const char* text);

// The translation of a composed line (values, names or separators built into a text).
// The reference is the argument itself in English. Otherwise it points into the language's
// composed cache, which holds at most I18N_LINE_CACHE lines in each of two generations: a returned
// reference stays valid until at least I18N_LINE_CACHE other new lines have been composed in that
// language. Use it at once (draw it this frame) and copy it to keep it.
constexpr size_t I18N_LINE_CACHE = 4096;
const std::string& L_line(const std::string& line);

// Upper-cases Latin-1, Latin Extended-A and Cyrillic for headings; other scripts are unchanged.
// Null gives an empty text.
std::string i18n_upper(const char* text);

// Tests only: use these row arrays (null: the shipped ones) and forget every table, composed line,
// logged text, range set and the chosen language. No atlas may still hold a range set.
void i18n_use_tables(const I18nRow* const* tables);
