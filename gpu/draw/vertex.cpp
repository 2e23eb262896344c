// Index and vertex data of a draw: bound in place from GPU-visible guest memory where possible,
// otherwise copied into the upload ring of the current submission; fans, quads and polygons become
// triangle lists.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "nvn/interp/interp.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "nvn/cmdbuf.h"
#include "nvn/objects.h"
#include "gpu/device/device.h"
#include "gpu/draw/draw.h"
#include "gpu/exec/internal.h"
#include "gpu/interp/geo_copy.h"
#include "gpu/gmem/gmem.h"
#include "gpu/exec/stage.h"
#include "gpu/submit/upload.h"
#include "gpu/gmem/vcache.h"

#define LOG_AREA "[draw] "

namespace {

constexpr u32 RESTART_NONE = 0xFFFFFFFFu;
constexpr u64 INDEX_PAD = 4;
constexpr u64 VERTEX_PAD = 256;
constexpr u64 DUMMY_STREAM_BYTES = 16;
constexpr u64 MISSING_BUFFER_BYTES = 256;
// No draw of the game reads more; a larger request is a bad count, not data to copy.
constexpr u64 COPY_MAX = 64ull << 20;
// A vertex attribute word: NVN format in the low byte, stream at bit 8, disabled at bit 12,
// offset from bit 13.
constexpr u32 VERTEX_ATTR_FORMAT = 0xFF, VERTEX_ATTR_STREAM = 0xF, VERTEX_ATTR_DISABLED = 1u << 12;
constexpr u32 VERTEX_ATTR_STREAM_SHIFT = 8, VERTEX_ATTR_OFFSET_SHIFT = 13;

DrawVertexStats g_stats;

u64 arg(const u8* r, int i) {
    u64 v;
    memcpy(&v, r + 8 * i, 8);
    return v;
}

u32 index_size(u32 type) { return type == NVN_INDEX_U8 ? 1 : type == NVN_INDEX_U16 ? 2 : 4; }

u32 read_index(const void* data, u64 k, u32 type) {
    if (type == NVN_INDEX_U8) return ((const u8*)data)[k];
    if (type == NVN_INDEX_U16) {
        u16 v;
        memcpy(&v, (const u8*)data + 2 * k, 2);
        return v;
    }
    u32 v;
    memcpy(&v, (const u8*)data + 4 * k, 4);
    return v;
}

// Asked at every vertex and index binding: once read, the answer comes without a call.
bool copy_vertices_switch() {
    static int s = -1;
    return s >= 0 ? s != 0 : rt_env_set_flag(&s, "YQVUZURA_VK_COPY_VERTICES");
}

// Guest index or vertex bytes the draw may read: inside game memory and of a sane size.
bool readable(u64 addr, u64 len, const char* what) {
    if (len > COPY_MAX) {
        RT_LOG_CAPPED(10, LOG_AREA "%s at %llx of %llu bytes is too large: draw skipped\n", what,
                      (unsigned long long)addr, (unsigned long long)len);
        return false;
    }
    return exec_guest_ok(addr, len, what);
}

bool expandable(u64 indices) {
    if (indices * 4 <= COPY_MAX) return true;
    RT_LOG_CAPPED(10, LOG_AREA "a draw expanding to %llu indices is too large: skipped\n",
                  (unsigned long long)indices);
    return false;
}

struct IndexPlan {
    u64 v_bound;       // vertices the draw reaches (0: unknown yet)
    bool in_place;     // guest index data bound where it lies; v_bound found on demand
    const void* data;  // the guest index data when in place
    u32 type, restart;
};

// Index bytes the draw rewrites on the CPU: during a replay the frame's copy, else guest memory,
// copied aside for the replays while a frame is recorded.
const void* frame_bytes(u64 addr, u64 len) {
    if (!g_interp_replaying) {
        iv_record(addr, len);
        return (const void*)(uintptr_t)addr;
    }
    const void* copy = addr >= GMEM_BASE ? iv_replay_bytes(addr, len) : nullptr;
    return copy ? copy : (const void*)(uintptr_t)addr;
}

bool bind_elements(const u8* r, const DrawMode& mode, DrawGeometry* g, IndexPlan* plan) {
    u32 type = (u32)arg(r, 2);
    u64 count = (u32)arg(r, 3), addr = arg(r, 4);
    if (type > NVN_INDEX_U32) type = NVN_INDEX_U32;
    u32 size = index_size(type);
    plan->type = type;
    plan->restart = st.restart_enable ? st.restart_index : RESTART_NONE;
    g->indexed = true;
    g->count = (u32)count;
    u64 bytes = count * size;
    u32 base = g->base_vertex > 0 ? (u32)g->base_vertex : 0;
    // Nothing to draw, and no index buffer to bind for it.
    if (!count) return false;
    if (!readable(addr, bytes, "index data")) return false;
    const void* data = (const void*)(uintptr_t)addr;
    if (!mode.native) {
        u32 nvn_mode = (u32)arg(r, 1);
        u64 n_max = draw_expand_count(nvn_mode, count);
        if (!expandable(n_max)) return false;
        TransientAlloc a = vk_transient(n_max * 4 + INDEX_PAD, 4);
        u32* out = (u32*)a.mapped;
        u64 n = draw_expand(nvn_mode, count, frame_bytes(addr, bytes), bytes, type, 0, out);
        u32 m = 0;
        for (u64 i = 0; i < n; i++) m = std::max(m, out[i]);
        plan->v_bound = (u64)m + base + 1;
        g->count = (u32)n;
        g_stats.expanded++;
        ss_index_buffer(a.buffer, a.offset, VK_INDEX_TYPE_UINT32);
        return true;
    }
    if (type == NVN_INDEX_U8) {
        TransientAlloc a = vk_transient(count * 2 + INDEX_PAD, 4);
        u32 m = draw_widen8((const u8*)frame_bytes(addr, bytes), count, st.restart_enable, (u16*)a.mapped);
        plan->v_bound = (u64)m + base + 1;
        g_stats.widened++;
        ss_index_buffer(a.buffer, a.offset, VK_INDEX_TYPE_UINT16);
        return true;
    }
    VkIndexType vk_type = type == NVN_INDEX_U16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
    VkBuffer buf;
    u64 off;
    if (addr % size == 0 && guest_direct(1, addr, bytes, &buf, &off)) {
        plan->in_place = true;
        plan->data = data;
        g_stats.direct++;
        ss_index_buffer(buf, off, vk_type);
        return true;
    }
    TransientAlloc a = vk_transient_copy(data, bytes, 4);
    plan->v_bound = (u64)draw_index_max(data, count, type, plan->restart) + base + 1;
    g_stats.copied++;
    ss_index_buffer(a.buffer, a.offset, vk_type);
    return true;
}

bool bind_arrays(const u8* r, const DrawMode& mode, DrawGeometry* g, IndexPlan* plan) {
    u64 first = (u32)arg(r, 2), count = (u32)arg(r, 3);
    plan->v_bound = first + count;
    g->first = (u32)first;
    g->count = (u32)count;
    if (mode.native) return true;
    u32 nvn_mode = (u32)arg(r, 1);
    u64 n_max = draw_expand_count(nvn_mode, count);
    if (!expandable(n_max)) return false;
    TransientAlloc a = vk_transient(n_max * 4 + INDEX_PAD, 4);
    g->count = (u32)draw_expand(nvn_mode, count, nullptr, 0, NVN_INDEX_U32, (u32)first, (u32*)a.mapped);
    g->indexed = true;
    g->first = 0;
    g_stats.expanded++;
    ss_index_buffer(a.buffer, a.offset, VK_INDEX_TYPE_UINT32);
    return true;
}

void bind_zeros(u32 binding, u64 len) {
    TransientAlloc a = vk_transient(len, 16);
    memset(a.mapped, 0, len);
    g_stats.zero_bindings++;
    ss_vertex_buffer(binding, a.buffer, a.offset);
}

void bind_vertices(const VertexInputState& vis, const DrawGeometry& g, IndexPlan* plan, u32 count) {
    for (u32 b = 0; b < SS_VERTEX_BINDINGS; b++) {
        if (!(vis.binding_mask >> b & 1)) continue;
        if (b == SS_VERTEX_BINDINGS - 1) {
            bind_zeros(b, DUMMY_STREAM_BYTES);
            continue;
        }
        const GuestRange& vb = st.vertex_buffers[b];
        VkBuffer buf;
        u64 off;
        if (vb.addr && vb.size && guest_direct(0, vb.addr, vb.size, &buf, &off)) {
            g_stats.direct++;
            ss_vertex_buffer(b, buf, off);
            continue;
        }
        if (plan->in_place && !plan->v_bound) {
            u32 base = g.base_vertex > 0 ? (u32)g.base_vertex : 0;
            plan->v_bound = (u64)draw_index_max(plan->data, count, plan->type, plan->restart) + base + 1;
        }
        if (!vb.addr) {
            bind_zeros(b, MISSING_BUFFER_BYTES);
            continue;
        }
        u64 need = draw_vertex_bytes(vis.stride[b], vis.divisor[b], plan->v_bound, g.base_instance, g.instances);
        u64 n = draw_vertex_copy_bytes(need, vb.size, nvn_pool_bytes_from(vb.addr));
        TransientAlloc a = stage_guest_upload(vb.addr, n);
        g_stats.copied++;
        g_stats.copied_bytes += n;
        ss_vertex_buffer(b, a.buffer, a.offset);
    }
}

}  // namespace

u64 draw_expand_count(u32 mode, u64 count) {
    if (mode == NVN_DRAW_QUADS) return count / 4 * 6;
    return count < 3 ? 0 : (count - 2) * 3;
}

u64 draw_expand(u32 mode, u64 count, const void* data, u64 data_len, u32 type, u32 first, u32* out) {
    u32 size = index_size(type);
    if (data && data_len / size < count) count = data_len / size;
    auto v = [&](u64 k) { return data ? read_index(data, k, type) : first + (u32)k; };
    u64 n = 0;
    if (mode == NVN_DRAW_QUADS) {
        for (u64 k = 0; k + 3 < count; k += 4) {
            u32 a = v(k), b = v(k + 1), c = v(k + 2), d = v(k + 3);
            out[n++] = a, out[n++] = b, out[n++] = c;
            out[n++] = a, out[n++] = c, out[n++] = d;
        }
        return n;
    }
    if (count < 3) return 0;
    u32 v0 = v(0);
    for (u64 i = 0; i + 2 < count; i++) {
        out[n++] = v0;
        out[n++] = v(i + 1);
        out[n++] = v(i + 2);
    }
    return n;
}

u32 draw_widen8(const u8* src, u64 count, bool restart, u16* out) {
    // Sixteen at a time: a restart byte becomes 0xFFFF and counts as 0 for the largest index.
    const __m128i zero = _mm_setzero_si128(), cut = _mm_set1_epi8(restart ? (char)0xFF : 0);
    __m128i top = zero;
    u64 i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i v = _mm_loadu_si128((const __m128i*)(src + i));
        __m128i is_cut = restart ? _mm_cmpeq_epi8(v, cut) : zero;
        __m128i w = _mm_or_si128(v, is_cut);
        _mm_storeu_si128((__m128i*)(out + i), _mm_or_si128(_mm_unpacklo_epi8(w, zero), _mm_unpacklo_epi8(is_cut, is_cut)));
        _mm_storeu_si128((__m128i*)(out + i + 8), _mm_or_si128(_mm_unpackhi_epi8(w, zero), _mm_unpackhi_epi8(is_cut, is_cut)));
        top = _mm_max_epu8(top, _mm_andnot_si128(is_cut, v));
    }
    u8 lanes[16];
    _mm_storeu_si128((__m128i*)lanes, top);
    u32 m = 0;
    for (u8 l : lanes) m = l > m ? l : m;
    for (; i < count; i++) {
        u8 b = src[i];
        bool cut = restart && b == 0xFF;
        out[i] = cut ? 0xFFFF : b;
        if (!cut && b > m) m = b;
    }
    return m;
}

u32 draw_index_max(const void* data, u64 count, u32 type, u32 r) {
    u32 m = 0;
    if (type == NVN_INDEX_U16) {
        u16 rr = (u16)r;
        const u8* p = (const u8*)data;
        for (u64 i = 0; i < count; i++) {
            u16 v;
            memcpy(&v, p + 2 * i, 2);
            if (v != rr && v > m) m = v;
        }
        return m;
    }
    const u8* p = (const u8*)data;
    for (u64 i = 0; i < count; i++) {
        u32 v;
        memcpy(&v, p + 4 * i, 4);
        if (v != r && v > m) m = v;
    }
    return m;
}

u64 draw_vertex_bytes(u32 stride, u32 divisor, u64 vertices, u32 base_instance, u32 instances) {
    if (!stride) return VERTEX_PAD;
    if (divisor) return (u64)stride * (((u64)base_instance + instances - 1 + divisor) / divisor) + VERTEX_PAD;
    return (u64)stride * vertices + VERTEX_PAD;
}

VertexLimitMiss draw_vertex_limits(const u32* attrs, u32 nattrs, const u32 (*streams)[2], u32 nstreams, u32 reads,
                                   u32 max_stride, u32 max_offset) {
    for (u32 left = reads; left; left &= left - 1) {
        u32 i = (u32)__builtin_ctz(left);
        if (i >= nattrs) continue;
        u32 word = attrs[i];
        if ((word & VERTEX_ATTR_DISABLED) || !(word & VERTEX_ATTR_FORMAT)) continue;
        u32 offset = word >> VERTEX_ATTR_OFFSET_SHIFT, s = (word >> VERTEX_ATTR_STREAM_SHIFT) & VERTEX_ATTR_STREAM;
        if (offset > max_offset) return {VERTEX_MISS_OFFSET, i, offset, max_offset};
        u32 stride = s < nstreams ? streams[s][0] : 0;
        if (stride > max_stride) return {VERTEX_MISS_STRIDE, s, stride, max_stride};
    }
    return {};
}

u64 draw_vertex_copy_bytes(u64 need, u64 size, u64 pool_left) {
    // A buffer of no stated size is as large as what is left of its memory pool: an index far past
    // the real vertices must not copy megabytes per draw.
    u64 real = size ? size : pool_left;
    u64 n = real ? std::min(need, real) : need;
    if (!n) n = 16;
    return std::min(n, COPY_MAX);
}

namespace {

// Copies mode: a copy slot holding the whole range serves it.
bool direct_copies(u64 addr, u64 len, VkBuffer* buf, u64* offset) {
    VkBuffer b = gmir_buffer();
    if (!b || !gmir_vertex_slot(addr, len, offset)) return false;
    *buf = b;
    return true;
}

// Lazy chunks: the range must lie in one imported chunk.
bool direct_chunk(u64 addr, u64 len, VkBuffer* buf, u64* offset) {
    u64 o = addr - GMEM_BASE;
    if (!len || o >= GMEM_WINDOW || len > GMEM_WINDOW - o) return false;
    int shift = gc_shift();
    if (o >> shift != (o + len - 1) >> shift) return false;
    // A hit covers the range's pages (chunks are whole pages): no second look at the imports.
    if (vcache_lookup(addr, len, buf, offset)) return true;
    if (!gmem_covers(o, len)) return false;
    int i = (int)(o >> shift);
    GcChunkInfo c = gc_chunk(i);
    if (!c.buffer) return false;
    *buf = c.buffer;
    *offset = o - gc_chunk_offset(i);
    return true;
}

// The heap size at the last try to grow the whole-heap import for a range beyond it.
u64 g_tried_heap = ~0ull;

// One import of the whole heap, grown when the game mapped more since the last try.
bool direct_heap(u64 addr, u64 len, VkBuffer* buf, u64* offset) {
    u64 o = addr - GMEM_BASE;
    if (!len || o >= GMEM_WINDOW || len > GMEM_WINDOW - o) return false;
    if (!gmem_covers(o, len)) {
        u64 heap = kernel_heap_size();
        if (heap == g_tried_heap) return false;
        g_tried_heap = heap;
        gmem_info();
        if (!gmem_covers(o, len)) return false;
    }
    if (vcache_lookup(addr, len, buf, offset)) return true;
    GmemRange h = gmem_info();
    *buf = h.buffer;
    *offset = h.offset + o;
    return true;
}

}  // namespace

bool guest_direct(int kind, u64 addr, u64 len, VkBuffer* buf, u64* offset) {
    if (g_interp_replaying && addr >= GMEM_BASE && iv_replay_find(addr, len, buf, offset)) return true;
    if (addr < GMEM_BASE) return false;
    // The frame's replays draw this range from the copy whichever way it reaches the GPU now: a
    // range the caller copies from guest memory instead would be read again at replay, by then
    // holding the game's next frame.
    if (g_interp_log) iv_record(addr, len);  // it records only while the frame is logged
    if (copy_vertices_switch()) return false;
    bind_note(kind, addr, len);
    if (gmir_on()) {
        // A copy slot holds what dispatches stored and is not yet back in guest memory. Beyond
        // that, an import the shaders could not reach in whole still serves vertex and index
        // data, which no storage range limits.
        if (direct_copies(addr, len, buf, offset)) return true;
        return g_vk.host_import && direct_heap(addr, len, buf, offset);
    }
    return gc_lazy() ? direct_chunk(addr, len, buf, offset) : direct_heap(addr, len, buf, offset);
}

bool draw_bind_geometry(const u8* r, bool indexed, const DrawMode& mode, const VertexInputState& vis,
                        DrawGeometry* g) {
    *g = DrawGeometry{};
    IndexPlan plan{};
    if (indexed) {
        g->instances = std::max<u32>((u32)arg(r, 7), 1);
        g->base_instance = (u32)arg(r, 6);
        g->base_vertex = (i32)arg(r, 5);
        if (!bind_elements(r, mode, g, &plan)) return false;
    } else {
        g->instances = std::max<u32>((u32)arg(r, 5), 1);
        g->base_instance = (u32)arg(r, 4);
        if (!bind_arrays(r, mode, g, &plan)) return false;
    }
    bind_vertices(vis, *g, &plan, (u32)arg(r, 3));
    return true;
}

DrawVertexStats draw_vertex_stats() { return g_stats; }

void draw_vertex_reset() { g_tried_heap = ~0ull; }
