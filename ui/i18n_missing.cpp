/*
 * Logs interface texts that lack a translation, if the environment flag allows it. Number-like
 * codes and texts with non-ASCII bytes are filtered out first, then a set per language keeps
 * repeats quiet until it is cleared.
 */
#include <string>
#include <string_view>
#include <unordered_set>

#include "plat/log.h"
#include "ui/i18n_internal.h"

#define LOG_AREA "[i18n] "

namespace {

std::unordered_set<std::string> g_logged[SETTINGS_LANGUAGES];

// Numbers and short codes ("42", "x2") are no texts a translator could miss.
bool worth_reporting(std::string_view text) {
    bool letter = false, digit = false;
    for (char c : text) {
        if ((unsigned char)c >= 0x80) return false;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
        if (c >= '0' && c <= '9') digit = true;
    }
    // "Slot 3" passes with 6 bytes, "OK" passes without a digit, "F10" fails.
    return letter && (text.size() >= 5 || !digit);
}

}  // namespace

void i18n_missing(int lang, std::string_view text) {
    static int s_on = -1;
    if (!rt_env_set_flag(&s_on, "YQVUZURA_I18N_MISSING")) return;
    if (lang < 0 || lang >= SETTINGS_LANGUAGES || !worth_reporting(text)) return;
    // The set stores its own copy, as the view may not outlive the call.
    if (!g_logged[lang].emplace(text).second) return;
    rt_log(LOG_AREA "%s: missing \"%.*s\"\n", g_language_codes[lang], (int)text.size(), text.data());
}

void i18n_missing_forget() {
    for (auto& s : g_logged) s.clear();
}
