// ASTC decoding through libastcenc. A library context costs a few hundred kilobytes and some
// table building, so contexts are kept in a small pool per footprint and profile and reused.
#include <cstddef>
#include <cstdint>

// Debian builds the library with C linkage while its header declares C++ functions.
extern "C" {
#include <astcenc.h>
}

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/textures/decode.h"

namespace {

constexpr u32 ASTC_MIN_DIM = 4;
constexpr u32 ASTC_MAX_DIM = 12;
// Block rows a worker takes at a time: small enough that workers finish together, large enough
// that the library's per-call set-up stays a small part of a band.
constexpr u32 ASTC_BAND_ROWS = 8;

struct AstcCtx {
    u32 key;
    astcenc_context* ctx;
};

// Contexts hold large tables (tens of megabytes for the big footprints): only a few stay idle,
// enough for the workers of one surface.
constexpr size_t ASTC_IDLE_MAX = 4;

std::mutex g_astc_lock;
std::vector<AstcCtx> g_astc_free;  // idle contexts, under g_astc_lock

u32 astc_key(u32 bw, u32 bh, bool srgb) { return (bw << 16) | (bh << 8) | (srgb ? 1u : 0u); }

astcenc_context* astc_take(u32 bw, u32 bh, bool srgb) {
    u32 key = astc_key(bw, bh, srgb);
    {
        std::lock_guard<std::mutex> lk(g_astc_lock);
        for (size_t i = 0; i < g_astc_free.size(); i++) {
            if (g_astc_free[i].key != key) continue;
            astcenc_context* c = g_astc_free[i].ctx;
            g_astc_free[i] = g_astc_free.back();
            g_astc_free.pop_back();
            return c;
        }
    }
    astcenc_config cfg;
    astcenc_profile prof = srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR;
    if (astcenc_config_init(prof, bw, bh, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &cfg) !=
        ASTCENC_SUCCESS)
        return nullptr;
    astcenc_context* c = nullptr;
    if (astcenc_context_alloc(&cfg, 1, &c) != ASTCENC_SUCCESS) return nullptr;
    return c;
}

void astc_give(u32 bw, u32 bh, bool srgb, astcenc_context* c) {
    astcenc_context* drop = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_astc_lock);
        if (g_astc_free.size() >= ASTC_IDLE_MAX) {
            drop = g_astc_free.front().ctx;
            g_astc_free.erase(g_astc_free.begin());
        }
        g_astc_free.push_back(AstcCtx{astc_key(bw, bh, srgb), c});
    }
    if (drop) astcenc_context_free(drop);
}

// Decodes block rows [row0, row1) of the surface with one context.
void astc_band(astcenc_context* c, const u8* blocks, u32 width, u32 height, u32 bw, u32 bh, u32 row0,
               u32 row1, u8* dst) {
    u32 bx = (width + bw - 1) / bw;
    u32 y0 = row0 * bh, y1 = std::min(height, row1 * bh);
    void* plane = dst + (size_t)y0 * width * 4;
    astcenc_image img{width, y1 - y0, 1, ASTCENC_TYPE_U8, &plane};
    const astcenc_swizzle identity{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const u8* src = blocks + (size_t)row0 * bx * ASTC_BLOCK_BYTES;
    size_t len = (size_t)(row1 - row0) * bx * ASTC_BLOCK_BYTES;
    astcenc_decompress_image(c, src, len, &img, &identity, 0);
    astcenc_decompress_reset(c);
}

}  // namespace

size_t astc_surface_bytes(u32 width, u32 height, u32 block_w, u32 block_h) {
    if (block_w == 0 || block_h == 0) return 0;
    return (size_t)((width + block_w - 1) / block_w) * ((height + block_h - 1) / block_h) * ASTC_BLOCK_BYTES;
}

bool astc_decode(const u8* blocks, u32 width, u32 height, u32 block_w, u32 block_h, bool srgb, u8* dst,
                 u32 workers) {
    if (block_w < ASTC_MIN_DIM || block_w > ASTC_MAX_DIM || block_h < ASTC_MIN_DIM || block_h > ASTC_MAX_DIM)
        return false;
    if (width == 0 || height == 0) return true;
    u32 rows = (height + block_h - 1) / block_h;
    u32 n = std::max(1u, std::min(workers, rows));
    std::vector<astcenc_context*> ctx(n, nullptr);
    bool ok = true;
    for (u32 i = 0; i < n; i++) ok = ok && (ctx[i] = astc_take(block_w, block_h, srgb)) != nullptr;
    if (ok) {
        // Bands are taken in turn rather than dealt out, so a worker whose core is busy with other
        // work takes fewer of them instead of holding up the end of the surface.
        u32 band = n == 1 ? rows : std::max(1u, std::min(ASTC_BAND_ROWS, rows / n));
        std::atomic<u32> next{0};
        auto work = [&](astcenc_context* c) {
            for (u32 r0; (r0 = next.fetch_add(band, std::memory_order_relaxed)) < rows;)
                astc_band(c, blocks, width, height, block_w, block_h, r0, std::min(rows, r0 + band), dst);
        };
        std::vector<std::thread> pool;
        for (u32 i = 1; i < n; i++) pool.emplace_back(work, ctx[i]);
        work(ctx[0]);
        for (std::thread& t : pool) t.join();
    }
    for (astcenc_context* c : ctx)
        if (c) astc_give(block_w, block_h, srgb, c);
    return ok;
}
