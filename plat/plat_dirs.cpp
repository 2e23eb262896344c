// The user's folders that the Windows build takes from the profile ("%USERPROFILE%\Downloads"):
// on Linux the XDG user directories, read from "user-dirs.dirs" as xdg-user-dirs writes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/plat.h"

namespace {

const char* home_dir() {
    const char* h = getenv("HOME");
    return h && h[0] ? h : ".";
}

}  // namespace

bool plat_user_dir_from(const char* text, const char* key, const char* home, char* out, size_t size) {
    size_t klen = strlen(key);
    bool found = false;
    for (const char* line = text; line && *line;) {
        const char* end = strchr(line, '\n');
        std::string l(line, end ? (size_t)(end - line) : strlen(line));
        line = end ? end + 1 : nullptr;
        // KEY="$HOME/rel" or KEY="/abs"; any other form is not one xdg-user-dirs writes.
        if (l.compare(0, klen, key) != 0 || l.compare(klen, 2, "=\"") != 0) continue;
        size_t close = l.find('"', klen + 2);
        if (close == std::string::npos) continue;
        std::string v = l.substr(klen + 2, close - klen - 2);
        if (v == "$HOME" || v.compare(0, 6, "$HOME/") == 0) v = home + v.substr(5);
        else if (v.empty() || v[0] != '/') continue;
        if (v.size() >= size) continue;
        snprintf(out, size, "%s", v.c_str());
        found = true;  // the last line of the key counts, as for the shell that sources the file
    }
    return found;
}

void plat_download_dir(char* buf, size_t size) {
    const char* home = home_dir();
    const char* cfg = getenv("XDG_CONFIG_HOME");
    std::string file = (cfg && cfg[0] == '/' ? std::string(cfg) : std::string(home) + "/.config") +
                       "/user-dirs.dirs";
    std::string text;
    if (FILE* f = fopen(file.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < 65536) text.append(chunk, n);
        fclose(f);
    }
    if (!plat_user_dir_from(text.c_str(), "XDG_DOWNLOAD_DIR", home, buf, size))
        snprintf(buf, size, "%s/Downloads", home);
}
