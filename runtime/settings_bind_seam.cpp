// Stand-in for the input bindings' settings lines, for programs that link the settings without
// the input code (media/): the core floor's check program and tests of the core alone.
//
// The real bind_settings_load / bind_settings_save belong to the input code; they parse the
// "bind_pad_" and "bind_key_" lines into the binding tables and write back the bindings that
// differ from their defaults. Without that code, this stand-in keeps those lines exactly as read
// and writes them back, so a save never drops the user's bindings. Both are weak: the real
// definitions replace them whenever the input code is linked.
#include <cstring>
#include <string>
#include <vector>

#include "runtime/settings.h"

namespace {

struct BindLine {
    std::string key;
    std::string value;
};

// More than every real binding slot (16 buttons, 2 menu chords, 24 keys); bounds what a
// hostile file can make us keep.
constexpr size_t k_max_lines = 64;
std::vector<BindLine> g_bind_lines;

}  // namespace

__attribute__((weak)) bool bind_settings_load(const char* key, const char* value) {
    if (strncmp(key, "bind_pad_", 9) != 0 && strncmp(key, "bind_key_", 9) != 0) return false;
    for (BindLine& l : g_bind_lines) {
        if (l.key == key) {
            l.value = value;  // a later line of the same key wins
            return true;
        }
    }
    if (g_bind_lines.size() < k_max_lines) g_bind_lines.push_back({key, value});
    return true;
}

__attribute__((weak)) void bind_settings_save(FILE* f) {
    for (const BindLine& l : g_bind_lines) fprintf(f, "%s = %s\n", l.key.c_str(), l.value.c_str());
}
