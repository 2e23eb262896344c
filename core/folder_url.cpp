// File URLs of folders. The launcher's pages and the in-game menu both reveal folders, and a
// hand-made "file:///%s" gave "file:////home/..." on this system and broke at the first blank.
#include "core/folder_url.h"

#include <cstring>

#include "core/data_root.h"
#include "plat/log.h"

#if ZV_HAVE_SDL3
#include <SDL3/SDL_misc.h>
#endif

#define LOG_AREA "[reveal] "

namespace {

bool (*g_url_opener)(const char* url);

// An empty string counts as relative: p[0] is then the terminator, and p[1] is read only after a
// letter, so the check never leaves the string.
bool absolute(const char* p) {
    if (p[0] == '/' || p[0] == '\\') return true;
    bool letter = (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z');
    return letter && p[1] == ':';
}

// Appends text to out at *at, escaped; false when it does not fit.
bool put(char* out, size_t size, size_t* at, const char* text) {
    for (const char* p = text; *p; p++) {
        char esc[4] = {*p == '\\' ? '/' : *p, 0, 0, 0};
        if (*p == '%') memcpy(esc, "%25", 4);
        else if (*p == '#') memcpy(esc, "%23", 4);
        else if (*p == ' ') memcpy(esc, "%20", 4);
        size_t n = strlen(esc);
        // Keeps one byte free for the terminator: at 7 of 10 bytes, "%20" would end at 10 and is
        // refused. Text copied before that stays in out without a terminator, so rt_folder_url has
        // to clear it.
        if (*at + n >= size) return false;
        memcpy(out + *at, esc, n);
        *at += n;
    }
    out[*at] = 0;
    return true;
}

// Copies text that is already in URL form; put would be the wrong choice for anything holding a
// finished "%20", whose "%" it would escape again.
bool put_raw(char* out, size_t size, size_t* at, const char* text) {
    size_t n = strlen(text);
    if (*at + n >= size) return false;
    memcpy(out + *at, text, n + 1);
    *at += n;
    return true;
}

bool system_open(const char* url) {
#if ZV_HAVE_SDL3
    return SDL_OpenURL(url);
#else
    (void)url;
    return false;
#endif
}

}  // namespace

bool rt_folder_url(const char* root, const char* path, char* out, size_t size) {
    if (!size) return false;
    out[0] = 0;
    const char* p = path ? path : "";
    const char* base = absolute(p) || !root ? "" : root;
    size_t r = strlen(base);
    // Root "/data" and path "saves" need a slash between them, "/data/" does not, and an empty
    // path names the root itself with nothing added.
    bool join = r && p[0] && base[r - 1] != '/' && base[r - 1] != '\\';
    const char* first = r ? base : p;
    size_t at = 0;
    bool ok = put_raw(out, size, &at, "file://") && (first[0] == '/' || put(out, size, &at, "/")) &&
              put(out, size, &at, base) && (!join || put(out, size, &at, "/")) && put(out, size, &at, p);
    if (!ok) out[0] = 0;
    return ok;
}

bool rt_reveal_folder(const char* path) {
    char url[1200];
    if (!rt_folder_url(rt_data_root(), path, url, sizeof url)) {
        rt_log(LOG_AREA "path too long to open: %s\n", path ? path : "");
        return false;
    }
    bool opened = g_url_opener ? g_url_opener(url) : system_open(url);
    if (!opened) rt_log(LOG_AREA "no file browser opened %s\n", url);
    return opened;
}

void rt_set_url_opener(bool (*open)(const char* url)) { g_url_opener = open; }
