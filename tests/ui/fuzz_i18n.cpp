// Fuzz target of translation by content: any table rows and any line give a translation without
// reading outside the texts, and upper-casing any bytes stops at their terminating zero.
//
// Input: a selector byte, then text. 'u': the text is upper-cased. 'l': lines "key\ttranslation"
// form a German table, the last line (no tab) is composed with it.
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz_driver.h"
#include "ui/i18n.h"
#include "ui/i18n_internal.h"

// The range sets belong to the font code, which this target does not build.
void i18n_ranges_forget() {}

ZV_FUZZ_SEEDS {
    return {
        "uélan ÿ ß ÷ привет 設定 \xC3",
        "u\xE6\x97",
        "l%s of %s\t%s von %s\nLoad %s\tLaden %s\nLoad slot %s\tPlatz %s laden\nLoad slot 3 of 10",
        "l%s after %s\t%2$s vor %1$s\n: \t : \nVolume\tLautstärke\na after b: Volume (Volume 2)",
        "l%s\t%9$s%1$s%s%\nx  ->  y, z / w (v) 1",
        "l%d of %d\t%2$d von %1$d\n%s%s\t%s\n%%s %s\t%s\n%s \t%s\n%s%",
        std::string("l") + std::string(300, '(') + "a 1 2 3 4 5 6 7 8 9" + std::string(300, ')'),
    };
}

namespace {

void compose_case(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string line = lines.back();
    lines.pop_back();
    std::vector<std::string> keys, translations;
    for (const std::string& l : lines) {
        size_t tab = l.find('\t');
        keys.push_back(l.substr(0, tab));
        translations.push_back(tab == std::string::npos ? std::string() : l.substr(tab + 1));
    }
    std::vector<I18nRow> rows;
    for (size_t i = 0; i < keys.size(); i++) rows.push_back({keys[i].c_str(), translations[i].c_str()});
    rows.push_back({nullptr, nullptr});
    const I18nRow* tables[SETTINGS_LANGUAGES] = {};
    tables[5] = rows.data();
    i18n_use_tables(tables);
    g_settings.language = 5;
    const std::string& out = L_line(line);
    if (out.size() > 64 * (line.size() + 1) * (text.size() + 1)) abort();
    L(line.c_str());
    i18n_use_tables(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 'u') {
        std::string up = i18n_upper(text.c_str());
        if (up.size() > strlen(text.c_str())) abort();
    } else if (data[0] == 'l') {
        compose_case(text);
    }
    return 0;
}
