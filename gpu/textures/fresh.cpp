// When a scaled target must be cleared at the start of a pass: once per frame while it is drawn
// below its allocation, after a level change, and on the first write of a frame to a presented
// texture drawn at unequal scales.
#include <cstdlib>
#include <cstring>

#include "guest/guest.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/gmem/gmem.h"
#include "gpu/textures/tex.h"

namespace {

constexpr size_t LEVEL_NAME_KEPT = 63;

i32 g_level_gen = 1;
char g_level_name[LEVEL_NAME_KEPT + 1];

}  // namespace

i32 tex_level_gen() { return g_level_gen; }

bool renderer_texture_frame_fresh(NvnTexture* t) {
    u64 f = renderer_exec_frame();
    TexBackend* b = t ? t->backend : nullptr;
    if (!b || !b->scaled || b->shadow || b->frame_fresh_frame == f + 1) return false;
    bool full = b->drawn_x >= 1 && b->drawn_y >= 1 && b->drawn_x >= b->alloc_x && b->drawn_y >= b->alloc_y;
    if (g_vk.no_frame_clear && full) return false;
    b->frame_fresh_frame = f + 1;
    return true;
}

bool renderer_texture_level_fresh(NvnTexture* t) {
    static const bool s_keep = getenv("YQVUZURA_KEEP_TARGETS") != nullptr;
    TexBackend* b = t ? t->backend : nullptr;
    if (s_keep || !b || b->level_gen == g_level_gen) return false;
    bool fresh = b->scaled && !b->shadow && b->level_gen != 0;
    b->level_gen = g_level_gen;
    return fresh;
}

bool renderer_texture_first_write(NvnTexture* t) {
    u64 f = renderer_exec_frame();
    TexBackend* b = t ? t->backend : nullptr;
    if (!b || !b->presented || b->drawn_x == b->drawn_y || b->first_write_frame == f + 1) return false;
    b->first_write_frame = f + 1;
    return true;
}

void vk_level_change_check() {
    static const bool s_all = getenv("YQVUZURA_CLEAR_ALL_LEVELS") != nullptr;
    const char* name = game_level_name();
    if (!name) name = "";
    if (strncmp(name, g_level_name, LEVEL_NAME_KEPT) == 0) return;
    strncpy(g_level_name, name, LEVEL_NAME_KEPT);
    g_level_name[LEVEL_NAME_KEPT] = 0;
    // No level of the hosted game is known to need its scaled targets cleared: only the switch asks.
    if (s_all) g_level_gen++;
}
