// What the interface text files share among themselves.
#pragma once
#include <cstddef>
#include <string_view>

#include "ui/i18n.h"

// The row array of a language as used now (the shipped one, or a test's); null for English.
const I18nRow* i18n_rows(int lang);
// Reports a text without a translation in that language (YQVUZURA_I18N_MISSING).
void i18n_missing(int lang, std::string_view text);
void i18n_missing_forget();
// Drops the range sets (tests only, with the tables they were built from).
void i18n_ranges_forget();
// Lines held in a language's composed cache, both generations (tests).
size_t i18n_cached_lines(int lang);
