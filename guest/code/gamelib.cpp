// Finding, checking and loading the game library.
//
// The library is native code built from the user's game files by the game-code build. It is only
// run when its identity text (interface revision + the main module's build ID) equals the one
// expected for the game folder, so a library built for other game files or an older runtime is
// refused with a message the crash report turns into "rebuild the game code" advice.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/data_root.h"
#include "guest/guest.h"
#include "core/fatal.h"
#include "plat/log.h"
#include "plat/plat.h"

namespace {

const GameTables* g_tables = nullptr;
char g_error[257] = "the game code hasn't been built: set up the game files on the start screen";
std::once_flag tried;
bool g_loaded = false;

const char* env_game_lib() {
    const char* v = getenv("YQVUZURA_GAME_LIB");
    return v && *v ? v : nullptr;
}

// Reads up to n bytes from the start of a regular file (a FIFO or device in a game folder would
// block start-up); returns how many, or -1 when it is not a readable regular file.
long read_head(const char* path, void* buf, size_t n) {
    u64 size = 0;
    int fd = plat_open_regular(path, &size);
    if (fd < 0) return -1;
    size_t want = size < n ? (size_t)size : n;
    bool ok = plat_read_at(fd, buf, want, 0);
    close(fd);
    return ok ? (long)want : -1;
}

bool file_opens(const char* path) {
    char b;
    return read_head(path, &b, 0) == 0;
}

// snprintf that refuses to produce a cut path: a truncated path would name a different file.
template <typename... A>
bool fit(char* out, size_t size, const char* fmt, A... a) {
    int n = snprintf(out, size, fmt, a...);
    return n >= 0 && (size_t)n < size;
}

using TablesFn = const GameTables* (*)();

bool load_once(const char* game_dir) {
    char expected[GAMELIB_ID_SIZE];
    if (!gamelib_full_id(game_dir, expected)) {
        rt_msg(g_error, sizeof g_error, "%s", "the game files' exefs/main is missing or unreadable");
        return false;
    }
    char paths[GAMELIB_MAX_CANDIDATES][GAMELIB_PATH_SIZE];
    int n = candidates(game_dir, paths);
    const char* env = env_game_lib();
    for (int i = 0; i < n; i++) {
        const char* path = paths[i];
        if (!file_opens(path)) continue;
        bool trusted = i == 0 && env && strcmp(env, path) == 0;
        if (!trusted && !id_matches(path, expected)) {
            rt_msg(g_error, sizeof g_error, "%s was built for another version", path);
            continue;
        }
        // Every import bound now: a library missing a runtime function fails here with a clear
        // message instead of at its first call. A rejected library stays loaded.
        void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* why = dlerror();
            rt_msg(g_error, sizeof g_error, "can't load %s (%s)", path, why ? why : "unknown error");
            continue;
        }
        auto fn = reinterpret_cast<TablesFn>(dlsym(h, "yqsgame_tables"));
        if (!fn) {
            rt_msg(g_error, sizeof g_error, "%s: not game code", path);
            continue;
        }
        const GameTables* t = fn();
        if (!t || t->version != GAMETABLES_VERSION || !t->id || strcmp(t->id, expected) != 0) {
            rt_msg(g_error, sizeof g_error, "%s was built for another version", path);
            continue;
        }
        g_tables = t;
        // Crash reports name recompiled functions from these tables from now on.
        rt_set_host_fn_namer(rt_host_fn_name);
        rt_log("[gamelib] %s (%llu + %llu functions)\n", path,
               (unsigned long long)(t->count1 ? *t->count1 : 0),
               (unsigned long long)(t->count2 ? *t->count2 : 0));
        return true;
    }
    return false;
}

}  // namespace

bool gamelib_full_id(const char* game_dir, char out[GAMELIB_ID_SIZE]) {
    if (!game_dir) return false;
    char path[PLAT_PATH_MAX];
    if (!fit(path, sizeof path, "%s/exefs/main", game_dir)) return false;
    unsigned char hdr[96];
    if (read_head(path, hdr, sizeof hdr) != (long)sizeof hdr || memcmp(hdr, "NSO0", 4) != 0)
        return false;
    int n = snprintf(out, GAMELIB_ID_SIZE, "%s-", GAMELIB_REVISION);
    for (int i = 0; i < 8; i++) n += snprintf(out + n, GAMELIB_ID_SIZE - n, "%02X", hdr[0x40 + i]);
    return true;
}

int candidates(const char* game_dir, char out[GAMELIB_MAX_CANDIDATES][GAMELIB_PATH_SIZE]) {
    int n = 0;
    if (const char* env = env_game_lib()) {
        if (fit(out[n], GAMELIB_PATH_SIZE, "%s", env)) n++;
    }
    char res[GAMELIB_PATH_SIZE];
    if (rt_resource(GAMELIB_FILE, nullptr, res, sizeof res) && file_opens(res)) {
        if (fit(out[n], GAMELIB_PATH_SIZE, "%s", res)) n++;
    }
    if (game_dir && fit(out[n], GAMELIB_PATH_SIZE, "%s/%s", game_dir, GAMELIB_FILE)) n++;
    return n;
}

bool id_matches(const char* lib_path, const char* expected) {
    char path[GAMELIB_PATH_SIZE + 8];
    if (!fit(path, sizeof path, "%s.id", lib_path)) return false;
    char buf[128];
    long got = read_head(path, buf, 127);
    if (got < 0) return false;
    size_t n = (size_t)got;
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) n--;
    // Compared by length and bytes, so an embedded NUL cannot cut the comparison short.
    return n == strlen(expected) && memcmp(buf, expected, n) == 0;
}

bool gamelib_load(const char* game_dir, char* err, size_t err_size) {
    std::call_once(tried, [&] { g_loaded = load_once(game_dir); });
    if (!g_loaded && err && err_size) snprintf(err, err_size, "%s", g_error);
    return g_loaded;
}

const GameTables* gamelib_tables() { return g_tables; }

bool gamelib_present(const char* game_dir) {
    if (g_tables) return true;
    if (!game_dir) return false;
    char expected[GAMELIB_ID_SIZE];
    if (!gamelib_full_id(game_dir, expected)) return false;
    char paths[GAMELIB_MAX_CANDIDATES][GAMELIB_PATH_SIZE];
    int n = candidates(game_dir, paths);
    for (int i = 0; i < n; i++)
        if (file_opens(paths[i]) && id_matches(paths[i], expected)) return true;
    return false;
}
