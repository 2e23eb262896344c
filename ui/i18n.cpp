#include "ui/i18n.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plat/log.h"
#include "ui/i18n_format.h"
#include "ui/i18n_internal.h"

#define LOG_AREA "[i18n] "

namespace {

constexpr int LANG_AUTO = 0;
constexpr int LANG_ENGLISH = 2;
// Deeper than this a composed line keeps its parts in English: bounds the work on odd lines.
constexpr int COMPOSE_DEPTH = 7;

// Lookups by a view over the caller's text, without copying it.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using LineMap = std::unordered_map<std::string, std::string, ViewHash, std::equal_to<>>;

struct Pattern {
    std::vector<std::string> pieces;  // n + 1 literal pieces around n values
    const char* translation;
};

struct Table {
    std::unordered_map<std::string_view, const char*> exact;
    std::vector<Pattern> patterns;  // longest literal text first
    // Two generations: when the young one is full the old one goes, so the cache stays bounded
    // while a line handed out stays put for at least a generation's worth of new lines.
    LineMap young, old;
};

const I18nRow* const* g_rows = k_tables;
std::unique_ptr<Table> g_table[SETTINGS_LANGUAGES];
int g_lang = -1;
int g_lang_setting = -1;

// The pieces of a pattern key; false when the key is no pattern (another "%" sequence, or two
// values with nothing between them).
bool split_pattern(const char* key, std::vector<std::string>* pieces) {
    pieces->assign(1, std::string());
    for (const char* p = key; *p; p++) {
        if (*p != '%') {
            pieces->back() += *p;
            continue;
        }
        if (p[1] != 's') return false;
        pieces->emplace_back();
        p++;
    }
    if (pieces->size() < 2) return false;
    for (size_t i = 1; i + 1 < pieces->size(); i++)
        if ((*pieces)[i].empty()) return false;
    return true;
}

size_t literal_length(const Pattern& p) {
    size_t n = 0;
    for (const std::string& s : p.pieces) n += s.size();
    return n;
}

// A translation that the printf functions would read differently from its key never gets to them.
bool usable_row(int lang, const I18nRow& row) {
    if (!row.translation || !row.translation[0]) return false;
    if (i18n_same_conversions(row.key, row.translation)) return true;
    rt_log(LOG_AREA "%s: dropped \"%s\": its conversions differ from the English text's\n",
           g_language_codes[lang], row.key);
    return false;
}

std::unique_ptr<Table> build_table(int lang) {
    auto t = std::make_unique<Table>();
    const I18nRow* rows = g_rows[lang];
    for (const I18nRow* row = rows; row && row->key; row++) {
        if (!usable_row(lang, *row)) continue;
        t->exact[row->key] = row->translation;
        Pattern p{{}, row->translation};
        if (strstr(row->key, "%s") && split_pattern(row->key, &p.pieces)) t->patterns.push_back(std::move(p));
    }
    std::stable_sort(t->patterns.begin(), t->patterns.end(),
                     [](const Pattern& a, const Pattern& b) { return literal_length(a) > literal_length(b); });
    return t;
}

Table& table(int lang) {
    if (!g_table[lang]) g_table[lang] = build_table(lang);
    return *g_table[lang];
}

}  // namespace

// ---- Choosing the language ------------------------------------------------------------------

int i18n_lang() {
    if (g_lang >= 0 && g_settings.language == g_lang_setting) return g_lang;
    g_lang_setting = g_settings.language;
    const char* code = settings_menu_language();
    if (const char* env = getenv("YQVUZURA_MENU_LANG")) code = env;
    g_lang = LANG_ENGLISH;
    for (int i = 1; i < SETTINGS_LANGUAGES; i++)
        if (strcmp(code, g_language_codes[i]) == 0) g_lang = i;
    return g_lang;
}

bool i18n_english() {
    int l = i18n_lang();
    return l == LANG_AUTO || l == LANG_ENGLISH;
}

// ---- Composed lines ---------------------------------------------------------------------------

namespace {

std::string compose(Table& t, std::string_view line, int depth, int lang);

// Cuts the line at every separator (not at its very start) and translates the pieces; empty when
// the separator is absent.
std::string split_on(Table& t, std::string_view line, std::string_view sep, int depth, int lang) {
    size_t at = line.find(sep, 1);
    if (at == std::string_view::npos) return {};
    auto own = t.exact.find(sep);
    std::string_view joint = own != t.exact.end() ? std::string_view(own->second) : sep;
    std::string out;
    size_t start = 0;
    for (;;) {
        out += compose(t, line.substr(start, at - start), depth + 1, lang);
        if (at == std::string_view::npos) return out;
        out += joint;
        start = at + sep.size();
        at = line.find(sep, start);
    }
}

// The values the pattern takes out of the line; false when it does not apply. Each value has at
// least one byte.
bool match_pattern(const Pattern& p, std::string_view line, std::vector<std::string_view>* values) {
    const std::string& first = p.pieces.front();
    const std::string& last = p.pieces.back();
    if (line.size() <= first.size() + last.size()) return false;
    if (line.substr(0, first.size()) != first || line.substr(line.size() - last.size()) != last) return false;
    size_t start = first.size(), end = line.size() - last.size();
    values->clear();
    for (size_t k = 1; k + 1 < p.pieces.size(); k++) {
        size_t at = line.find(p.pieces[k], start + 1);
        if (at == std::string_view::npos || at + p.pieces[k].size() >= end) return false;
        values->push_back(line.substr(start, at - start));
        start = at + p.pieces[k].size();
    }
    if (start >= end) return false;
    values->push_back(line.substr(start, end - start));
    return true;
}

// The pattern's translation with its values put in: "%s" takes the next value, "%N$s" value N;
// a reference to a value that does not exist puts in nothing.
std::string fill_pattern(Table& t, const char* tr, const std::vector<std::string_view>& values, int depth,
                         int lang) {
    std::string out;
    size_t next = 0;
    for (const char* p = tr; *p; p++) {
        size_t pick = values.size();
        if (p[0] == '%' && p[1] == 's') {
            pick = next++;
            p += 1;
        } else if (p[0] == '%' && p[1] >= '1' && p[1] <= '9' && p[2] == '$' && p[3] == 's') {
            pick = (size_t)(p[1] - '1');
            p += 3;
        } else {
            out += *p;
            continue;
        }
        if (pick < values.size()) out += compose(t, values[pick], depth + 1, lang);
    }
    return out;
}

bool try_patterns(Table& t, std::string_view line, int depth, int lang, std::string* out) {
    std::vector<std::string_view> values;
    for (const Pattern& p : t.patterns) {
        if (!match_pattern(p, line, &values)) continue;
        *out = fill_pattern(t, p.translation, values, depth, lang);
        return true;
    }
    return false;
}

// "Save (Slot 3)": the text and what the parentheses hold, each on its own.
bool try_parentheses(Table& t, std::string_view line, int depth, int lang, std::string* out) {
    if (line.size() < 4 || line.back() != ')') return false;
    size_t open = line.rfind(" (");
    if (open == std::string_view::npos || open == 0) return false;
    std::string_view inner = line.substr(open + 2, line.size() - 1 - (open + 2));
    *out = compose(t, line.substr(0, open), depth + 1, lang) + " (" + compose(t, inner, depth + 1, lang) + ")";
    return true;
}

// "Controller 2": the text, then the number as it stands.
bool try_number(Table& t, std::string_view line, int depth, int lang, std::string* out) {
    size_t digits = line.size();
    while (digits > 0 && line[digits - 1] >= '0' && line[digits - 1] <= '9') digits--;
    if (digits == line.size() || digits < 2 || line[digits - 1] != ' ') return false;
    *out = compose(t, line.substr(0, digits - 1), depth + 1, lang);
    out->append(line.substr(digits - 1));
    return true;
}

std::string compose(Table& t, std::string_view line, int depth, int lang) {
    auto exact = t.exact.find(line);
    if (exact != t.exact.end()) return exact->second;
    if (depth >= COMPOSE_DEPTH || line.empty()) return std::string(line);
    std::string out = split_on(t, line, "  ->  ", depth, lang);
    if (!out.empty()) return out;
    if (try_patterns(t, line, depth, lang, &out) || try_parentheses(t, line, depth, lang, &out) ||
        try_number(t, line, depth, lang, &out))
        return out;
    for (std::string_view sep : {": ", ", ", " / "}) {
        out = split_on(t, line, sep, depth, lang);
        if (!out.empty()) return out;
    }
    i18n_missing(lang, line);
    return std::string(line);
}

}  // namespace

// ---- Entry points -----------------------------------------------------------------------------

const char* L(const char* text) {
    if (!text || !text[0]) return text;
    int lang = i18n_lang();
    if (lang == LANG_AUTO || lang == LANG_ENGLISH) return text;
    Table& t = table(lang);
    auto it = t.exact.find(std::string_view(text));
    if (it != t.exact.end()) return it->second;
    i18n_missing(lang, text);
    return text;
}

const std::string& L_line(const std::string& line) {
    int lang = i18n_lang();
    if (lang == LANG_AUTO || lang == LANG_ENGLISH) return line;
    Table& t = table(lang);
    auto hit = t.young.find(line);
    if (hit != t.young.end()) return hit->second;
    // An old line is copied into the young generation, so it outlives the next turn-over.
    auto aged = t.old.find(line);
    std::string text = aged != t.old.end() ? aged->second : compose(t, line, 0, lang);
    if (t.young.size() >= I18N_LINE_CACHE) {
        t.old.swap(t.young);
        t.young.clear();
    }
    return t.young.emplace(line, std::move(text)).first->second;
}

const I18nRow* i18n_rows(int lang) {
    return lang >= 0 && lang < SETTINGS_LANGUAGES ? g_rows[lang] : nullptr;
}

void i18n_use_tables(const I18nRow* const* tables) {
    g_rows = tables ? tables : k_tables;
    for (auto& t : g_table) t.reset();
    g_lang = -1;
    g_lang_setting = -1;
    i18n_missing_forget();
    i18n_ranges_forget();
}

size_t i18n_cached_lines(int lang) {
    if (lang < 0 || lang >= SETTINGS_LANGUAGES || !g_table[lang]) return 0;
    return g_table[lang]->young.size() + g_table[lang]->old.size();
}
