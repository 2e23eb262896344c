// Start-up decisions that depend only on their inputs: the main thread's parameters from
// "main.npdm" and whether the start screen is shown.
#include <cstdio>
#include <cstring>

#include "boot/boot_loop.h"

NpdmInfo npdm_read(const char* path) {
    NpdmInfo info;
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f) return info;
    unsigned char b[128];
    size_t n = fread(b, 1, sizeof b, f);
    fclose(f);
    // Only a whole header with the "META" magic is trusted; anything else keeps the defaults.
    if (n != sizeof b || memcmp(b, "META", 4) != 0) return info;
    auto u32_at = [&](size_t at) {
        return (u32)b[at] | (u32)b[at + 1] << 8 | (u32)b[at + 2] << 16 | (u32)b[at + 3] << 24;
    };
    info.priority = b[0x0E];
    info.has_resource = true;
    info.resource = u32_at(0x14);
    info.stack = u32_at(0x1C);
    return info;
}

StartScreen boot_start_screen(bool play, const char* version_key, bool force_launcher) {
    StartScreen s{true, play, false};
    // The supported game skips the start screen unless it is forced; "--play" still wins.
    if (version_key && strcmp(version_key, "zorv") == 0) {
        s.allowed = force_launcher;
        s.play = play || !force_launcher;
    }
    s.show = s.allowed && !s.play;
    return s;
}
