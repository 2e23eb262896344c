// Texel writes: the game's linear data written into a texture's guest storage in block-linear (or
// row-linear) order. Every write is bounded by the texture's levels and layers and by the pool
// the texture was made in; a write that would leave them is refused with a log line.
#include <algorithm>

#include "plat/log.h"
#include "nvn/backend.h"
#include "nvn/objects.h"
#include "nvn/seams.h"

#define LOG_AREA "[nvn] "

namespace {

using u128 = unsigned __int128;

struct CopyRegion {
    i32 x, y, z, width, height, depth;
};

// What one texel write does, decided before any byte moves.
struct TexelWrite {
    TegraLevel level;
    u64 level_bytes;
    u32 bpb;
    u32 bx0, by0, bw, rows;  // in blocks
    u32 z0, first_layer, layers, slices;
    u64 row_stride, image_stride;
    u64 layer_size;
};

bool refuse(const NvnTexture* t, const char* why) {
    RT_LOG_CAPPED(32, LOG_AREA "WriteTexels into %ux%u fmt %#x refused: %s\n", t->width, t->height, t->format, why);
    return false;
}

u32 div_up32(u32 a, u32 b) { return (u32)(((u64)a + b - 1) / b); }

// The level, the region in blocks and its fit in the level; false writes nothing.
bool plan_write(const NvnTexture* t, const NvnViewDesc* v, const CopyRegion& g, u64 s, u64 i, TexelWrite* w) {
    const TegraLayout& l = t->layout;
    u32 base_level = v && (v->flags & NVN_VIEW_HAS_LEVELS) ? v->base_level : 0;
    u32 base_layer = v && (v->flags & NVN_VIEW_HAS_LAYERS) ? v->base_layer : 0;
    if (base_level >= std::max(l.levels, 1u)) return false;
    tegra_level(&w->level, &l, base_level);
    w->level_bytes = level_size(&l, base_level, nullptr);
    if (g.x < 0 || g.y < 0 || g.z < 0 || g.width < 1 || g.height < 1) return false;
    u32 fbw = std::max<u32>(l.format->block_width, 1), fbh = std::max<u32>(l.format->block_height, 1);
    w->bpb = l.format->bytes_per_block;
    w->bx0 = (u32)g.x / fbw;
    w->by0 = (u32)g.y / fbh;
    w->bw = div_up32((u32)g.width, fbw);
    w->rows = div_up32((u32)g.height, fbh);
    u32 n = (u32)std::max(g.depth, 1);
    bool three_d = l.depth >= 2;
    w->z0 = three_d ? (u32)g.z : 0;
    u64 first_layer = three_d ? base_layer : (u64)g.z + base_layer;
    w->layers = three_d ? 1 : n;
    w->slices = three_d ? n : 1;
    if ((u64)w->bx0 + w->bw > w->level.blocks_wide || (u64)w->by0 + w->rows > w->level.rows) return false;
    if (three_d && (u64)g.z + n > w->level.depth) return false;
    if (first_layer + w->layers > std::max(l.layers, 1u)) return refuse(t, "layers past the last one");
    w->first_layer = (u32)first_layer;
    w->row_stride = s ? s : (u64)w->bw * w->bpb;
    w->image_stride = i ? i : w->rows * w->row_stride;
    w->layer_size = tegra_layer_size(&l);
    return true;
}

// The bytes the write reads from the game's data.
u128 source_span(const TexelWrite& w) {
    u128 planes = std::max(w.layers, w.slices);
    return (planes - 1) * w.image_stride + (u128)(w.rows - 1) * w.row_stride + (u128)w.bw * w.bpb;
}

// The destination range of the whole write, [lo, hi), from the texture's address.
void dest_span(const NvnTexture* t, const TexelWrite& w, u128* lo, u128* hi) {
    u128 first = (u128)w.first_layer * w.layer_size + w.level.offset;
    u128 last = (u128)(w.first_layer + w.layers - 1) * w.layer_size + w.level.offset;
    if (t->flags & NVN_TEXTURE_FLAG_LINEAR) {
        *lo = first + (u128)w.by0 * t->stride + (u128)w.bx0 * w.bpb;
        *hi = last + (u128)(w.by0 + w.rows - 1) * t->stride + ((u128)w.bx0 + w.bw) * w.bpb;
    } else {
        *lo = first;
        *hi = last + w.level_bytes;
    }
}

// The game's data and the texture's pool hold every byte the write touches.
bool spans_ok(const NvnTexture* t, const TexelWrite& w, u64 data) {
    if (!t->address || !t->pool_size) return refuse(t, "the texture has no storage");
    u128 src = source_span(w);
    if (src > ~0ull || !nvn_guest_span_ok(data, (u64)src)) return refuse(t, "its data is not the game's memory");
    u128 lo, hi;
    dest_span(t, w, &lo, &hi);
    u128 start = (u128)t->address + lo, end = (u128)t->address + hi;
    if (start < t->pool_storage || end > (u128)t->pool_storage + t->pool_size) return refuse(t, "it reaches past its pool");
    if (!nvn_guest_span_ok((u64)start, (u64)(end - start))) return refuse(t, "its pool is not the game's memory");
    return true;
}

void copy_layer(const NvnTexture* t, const TexelWrite& w, const u8* src, u8* dst) {
    if (t->flags & NVN_TEXTURE_FLAG_LINEAR) {
        u64 row_bytes = (u64)w.bw * w.bpb;
        for (u32 r = 0; r < w.rows; r++)
            memcpy(dst + (u64)(w.by0 + r) * t->stride + (u64)w.bx0 * w.bpb, src + r * w.row_stride, row_bytes);
        return;
    }
    tegra_swizzle_region(src, w.row_stride, w.image_stride, dst, w.level.blocks_wide, w.level.rows, w.bpb,
                         w.level.block_height, w.level.block_depth, w.bx0, w.by0, w.z0, w.bw, w.rows, w.slices);
}

}  // namespace

void write_texels(GuestCpu* cpu, u64 row_stride, u64 image_stride) {
    NvnTexture* t = reinterpret_cast<NvnTexture*>(nvn_object_record(cpu->x[0], "nvnTextureWriteTexels"));
    u64 view = cpu->x[1], region = cpu->x[2], data = cpu->x[3];
    if (!t || !region || !data || !t->layout.format) return;
    const NvnViewDesc* v = view ? nvn_guest_obj<NvnViewDesc>(view, "nvnTextureWriteTexels") : nullptr;
    const CopyRegion g = *nvn_guest_obj<CopyRegion>(region, "nvnTextureWriteTexels");
    TexelWrite w;
    if (!plan_write(t, v, g, row_stride, image_stride, &w) || !spans_ok(t, w, data)) return;
    for (u32 i = 0; i < w.layers; i++) {
        u8* dst = reinterpret_cast<u8*>(t->address + (u64)(w.first_layer + i) * w.layer_size + w.level.offset);
        copy_layer(t, w, reinterpret_cast<const u8*>(data) + i * w.image_stride, dst);
    }
    nvn_backend().pool_written(t->address, tegra_total_size(&t->layout));
}
