// The console keyboard entry: a game thread that asks for the software keyboard waits here while
// the menu frame shows a text-entry window over the last game image.
#include <SDL3/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/input.h"
#include "menu/menu.h"
#include "menu/menu_internal.h"
#include "menu/menu_keyboard.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"

namespace {

constexpr int KBD_TEXT = 96;
constexpr int KBD_MAX_UNITS = 23;
constexpr int KBD_DEFAULT_UNITS = 8;
constexpr u64 KBD_PACE_MS = 16;

char g_kbd_text[KBD_TEXT];
int g_kbd_max = KBD_DEFAULT_UNITS;
// A frame is inside the part that may write the text.
std::atomic<bool> g_kbd_in_frame{false};
void (*g_represent)() = nullptr;

// Bytes of the UTF-8 sequence led by b, 0 for a byte that cannot lead one.
int seq_len(u8 b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// The second byte's range for the leads that narrow it (no overlongs, no surrogates, nothing past
// U+10FFFF).
bool second_ok(u8 lead, u8 b) {
    switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
    }
}

void copy_cut(char* dst, const char* src) { snprintf(dst, KBD_TEXT, "%s", src ? src : ""); }

}  // namespace

int kbd_cut_text(char* text, int size, int max) {
    int units = 0, i = 0;
    while (i < size && text[i]) {
        u8 lead = (u8)text[i];
        int n = seq_len(lead);
        bool ok = n > 0 && i + n <= size;
        for (int k = 1; ok && k < n; k++) {
            u8 b = (u8)text[i + k];
            ok = k == 1 ? second_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
        }
        int add = n == 4 ? 2 : 1;
        if (!ok || units + add > max) break;
        units += add;
        i += n;
    }
    if (i < size) text[i] = 0;
    return units;
}

int kbd_cut(int max) { return kbd_cut_text(g_kbd_text, KBD_TEXT, max); }

char* kbd_text() { return g_kbd_text; }
int kbd_text_size() { return KBD_TEXT; }
int kbd_max_units() { return g_kbd_max; }

// Sequentially consistent: either the frame marks itself before the game thread looks, or it reads
// the entry's state after the game thread saw it end and writes nothing.
void kbd_frame_begin() { g_kbd_in_frame.store(true); }
void kbd_frame_end() {
    g_kbd_in_frame.store(false);
}

void kbd_set_represent(void (*represent)()) { g_represent = represent; }

int menu_keyboard_run(const char* initial, int max_len, char* out, int out_size) {
    copy_cut(g_kbd_text, initial);
    g_kbd_max = max_len >= 1 && max_len <= KBD_MAX_UNITS ? max_len : KBD_DEFAULT_UNITS;
    input_reset();
    menu_kbd_exchange(KBD_TYPING);
    if (const char* autotext = getenv("YQVUZURA_KBD_AUTO")) {
        copy_cut(g_kbd_text, autotext);
        menu_kbd_exchange(KBD_CONFIRMED);
    }
    while (menu_kbd() == KBD_TYPING && !__atomic_load_n(&g_rt_unwind, __ATOMIC_ACQUIRE)) {
        u64 t0 = SDL_GetTicks();
        if (g_represent) g_represent();
        u64 took = SDL_GetTicks() - t0;
        if (took < KBD_PACE_MS) SDL_Delay((u32)(KBD_PACE_MS - took));
    }
    // A frame that began while the entry was still typing may be writing the text now: wait until
    // no frame is inside the window. Frames that begin after the state left typing never touch it.
    while (g_kbd_in_frame.load()) SDL_Delay(1);
    kbd_cut(g_kbd_max);
    bool confirmed = menu_kbd() == KBD_CONFIRMED && g_kbd_text[0] && out && out_size > 0;
    if (confirmed) snprintf(out, (size_t)out_size, "%s", g_kbd_text);
    menu_kbd_exchange(KBD_IDLE);
    input_reset();
    return confirmed ? 1 : 0;
}
