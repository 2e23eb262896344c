// The texture trace's line for a dispatch: the textures its shader reads.
#include <cstdio>

#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/compute/compute.h"
#include "gpu/copy/trace.h"
#include "gpu/exec/exec.h"
#include "gpu/exec/stage.h"
#include "translator/maxwell.h"

#define LOG_AREA "[ct] "

namespace {

constexpr u64 HANDLE_TEXTURE_MASK = 0xFFFFF;  // bits 0-19 index the bound texture pool

// The texture a handle names in the bound texture pool, null when none.
NvnTexture* pool_texture(u64 handle) {
    NvnTexturePool* pool = st.texture_pool;
    u64 i = handle & HANDLE_TEXTURE_MASK;
    if (!pool || !pool->slots) return nullptr;
    nvn_pool_lock();
    NvnTexture* t = i < (u64)pool->slot_count ? static_cast<NvnTextureSlot*>(pool->slots)[i].texture : nullptr;
    nvn_pool_unlock();
    return t;
}

}  // namespace

void cs_trace_dispatch(u64 code, u32 x, u32 y, u32 z, const XlatResult* xr) {
    if (!ct_on()) return;
    char line[1024];
    int n = snprintf(line, sizeof line, LOG_AREA "dispatch cs %llx %ux%ux%u | tex", (unsigned long long)code, x, y, z);
    for (int i = 0; i < xr->tex_count && i < XLAT_MAX_TEX && n > 0 && (size_t)n < sizeof line; i++) {
        NvnTexture* t = pool_texture(shader_texture_handle(NVN_STAGE_COMPUTE, xr->tex[i]));
        if (t) n += snprintf(line + n, sizeof line - n, " %p/%#x", (void*)t, t->format);
    }
    rt_log("%s\n", line);
}
