// The tapes: what the executor reports while a game frame runs, and what the same hooks hand
// back while the frame is replayed for an in-between image.
#include <emmintrin.h>

#include <atomic>

#include "nvn/interp/internal.h"
#include "plat/log.h"
#include "nvn/cmdbuf.h"
#include "plat/plat.h"
#include "core/settings.h"

#define LOG_AREA "[interp] "

u8 g_interp_log = 0;
u8 g_interp_replaying = 0;

namespace {

InterpTape s_tapes[3];
InterpTape* s_cur = &s_tapes[0];
InterpTape* s_prev = &s_tapes[1];
InterpTape* s_prev2 = &s_tapes[2];
u8 s_frame_open = 0;
u64 s_frame_serial = 0;
i32 s_last_cb = -1;

// How many earlier draws of the frame had each key; sized to the keys a frame has, so the lookup
// stays in cache.
struct OccSlot {
    u64 key;
    u32 count;
    u32 epoch;
};
InterpTable<OccSlot> s_occ;

// Replay cursors and clock.
u32 s_rp_draw = 0, s_rp_cb = 0;
i32 s_rp_cur = -1;
u64 s_salt = 0;
std::atomic<u64> s_replay_start{0}, s_replay_total{0};
double s_replay_avg = 0, s_replay_samples = 0;

// The last copy of each constant-buffer source in this frame's blob, direct-mapped: the camera and
// material buffers many draws read are kept once while the executor's tag says they did not change.
struct SourceCopy {
    u64 src, tag;
    u32 size, off;
    u64 frame;
};
constexpr u32 SOURCE_COPY_SLOTS = 256;
SourceCopy s_source_copy[SOURCE_COPY_SLOTS];
u64 s_source_tag = 0, s_copy_frame = 0;

int mode_from_env() {
    const char* v = getenv("YQVUZURA_INTERP");
    if (!v || !*v) return -1;
    rt_log(LOG_AREA "YQVUZURA_INTERP=%s\n", v);
    if (!strcmp(v, "measure")) return 1;
    if (!strcmp(v, "0") || !strcmp(v, "off")) return 0;
    return 2;
}

bool recording() { return g_interp_log && !g_interp_replaying && s_frame_open; }

u32 occurrence(u64 key) {
    if (s_occ.inserted * 2 >= s_occ.mask + 1) s_occ.grow([](const OccSlot& e) { return e.key; });
    bool added;
    OccSlot* e = s_occ.find_or_add(key, [key](const OccSlot& x) { return x.key == key; }, &added);
    if (!e) return 0;
    if (added) {
        e->key = key;
        e->count = 1;
        return 0;
    }
    return e->count++;
}

// Room for size more bytes in cur's blob; false (and full set) past the limit.
inline bool blob_room(u64 size) {
    InterpTape* t = s_cur;
    if (!t->full && t->used + size + 16 <= t->blob_cap && t->used + size <= INTERP_BLOB_MAX) return true;
    if (t->used + size > INTERP_BLOB_MAX) {
        t->full = 1;
        return false;
    }
    if (!interp_grow(&t->blob, &t->blob_cap, t->used + size + 16, INTERP_BLOB_START)) t->full = 1;
    return !t->full;
}

inline u64 blob_put(const void* src, u64 size) {
    u64 off = s_cur->used;
    u8* dst = s_cur->blob + off;
    // Constant buffers are small whole multiples of 16 bytes: copied inline, without a call.
    if (size <= 512 && !(size & 15)) {
        const u8* from = static_cast<const u8*>(src);
        for (u64 i = 0; i < size; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    } else {
        memcpy(dst, src, size);
    }
    s_cur->used += (size + 15) & ~15ull;
    return off;
}

// The records of the frame being recorded (or just recorded and being replayed). Only the current
// frame is ever replayed, so one buffer serves every frame: a copy per tape kept two older frames'
// records in memory for nothing.
struct Kept {
    u8* at = nullptr;
    u64 used = 0, cap = 0;
};
Kept s_kept;

// Copies without reading the destination into the cache first: the kept records are read only
// when the frame is replayed, so fetching the old bytes they overwrite is wasted memory traffic.
void copy_streaming(u8* dst, const u8* src, u64 len) {
    u64 head = (16 - ((uintptr_t)dst & 15)) & 15;
    if (len < 256 || head >= len) {
        memcpy(dst, src, len);
        return;
    }
    memcpy(dst, src, head);
    u64 i = head;
    for (; i + 64 <= len; i += 64) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    }
    memcpy(dst + i, src + i, len - i);
    _mm_sfence();
}

// The records the executor will visit, copied a run of adjacent records at a time: one large copy
// costs far less than a copy per record. CALL records only lead to their lists, which the walker
// visits after them, so they are left out and end a run.
struct CmdCopy {
    const u8* start = nullptr;
    u64 len = 0;
};

bool flush_run(CmdCopy& c) {
    u64 len = c.len;
    c.len = 0;
    if (!len) return true;
    if (!interp_grow(&s_kept.at, &s_kept.cap, s_kept.used + len, 1ull << 20)) {
        s_cur->full = 1;
        return false;
    }
    copy_streaming(s_kept.at + s_kept.used, c.start, len);
    s_kept.used += len;
    return true;
}

bool copy_record(void* user, const u8* r, u32) {
    CmdCopy& c = *static_cast<CmdCopy*>(user);
    if (nvn_cmd_op(r) == NVN_OP_CALL) return flush_run(c);
    u32 size = nvn_cmd_size(r);
    if (s_kept.used + c.len + size > INTERP_CMDS_MAX) {
        flush_run(c);
        s_cur->full = 1;
        return false;
    }
    if (c.len && c.start + c.len == r) {
        c.len += size;
        return true;
    }
    if (!flush_run(c)) return false;
    c.start = r;
    c.len = size;
    return true;
}

void copy_records(NvnCmdHandle list) {
    CmdCopy c;
    nvn_cmd_walk(list, copy_record, &c);
    flush_run(c);
}

// The leading bytes of a constant buffer that are compared and blended: the caller's copy length
// when it is smaller than the buffer. Texture entries and storage tables are never blended.
u32 compared_bytes(u32 kind, u32 size, u32 copy_len) {
    if (kind > INTERP_CBUF_FRAGMENT) return 0;
    return copy_len && copy_len < size ? copy_len : size;
}

void empty(InterpTape* t) {
    t->storage.count = t->outputs.count = t->draws.count = t->uniforms.count = t->handles.count = 0;
    t->used = 0;
    t->full = t->texture_lost = t->opened = 0;
    t->cls.clear();
}

}  // namespace

int interp_wanted() {
    static int s_env = -2;
    if (s_env == -2) s_env = mode_from_env();
    if (s_env >= 0) return s_env;
    return g_settings.frame_interp ? 2 : 0;
}

bool interp_replaying() { return g_interp_replaying; }

InterpTape* interp_cur() { return s_cur; }
InterpTape* interp_prev() { return s_prev; }
InterpTape* interp_prev2() { return s_prev2; }
bool interp_prev_valid() { return s_prev->draws.count > 0 && !s_prev->full; }
bool interp_frame_open() { return s_frame_open; }
void interp_close_frame() { s_frame_open = 0; }
u64 interp_frame_serial() { return s_frame_serial; }

bool interp_list_submitted(NvnCmdHandle list) {
    if (!g_interp_log || g_interp_replaying) return false;
    bool opened = false;
    if (!s_frame_open) {
        s_frame_open = 1;
        opened = true;
        s_occ.reset(s_occ.inserted);
        s_copy_frame++;  // the blob starts empty: no copy of an earlier frame stands for a source
        s_cur->free_gen = interp_free_gen_now();
        s_cur->opened = 1;
        interp_free_kinds_clear();
    }
    *s_cur->handles.push(64) = list;
    if (interp_wanted() == 2 && !s_cur->full) copy_records(list);
    return opened;
}

void interp_draw(u64 key, bool depth_only) {
    if (g_interp_replaying) {
        InterpStats& st = interp_stats();
        st.replayed_draws++;
        s_rp_cur = -1;
        const InterpTape* t = s_cur;
        u32 end = s_rp_draw + INTERP_REPLAY_LOOKAHEAD;
        if (end > t->draws.count) end = t->draws.count;
        for (u32 i = s_rp_draw; i < end; i++) {
            if (t->draws.at[i].key != key) continue;
            s_rp_cur = (i32)i;
            s_rp_draw = i + 1;
            s_rp_cb = t->draws.at[i].first;
            return;
        }
        st.draw_misses++;
        return;
    }
    if (!recording()) return;
    InterpDraw* d = s_cur->draws.push(1024);
    *d = InterpDraw{};
    d->key = key;
    d->occ = occurrence(key);
    d->first = s_cur->uniforms.count;
    d->depth_only = depth_only;
    d->match = -1;
}

namespace {

// The blob offset of a copy of size bytes at src: the copy this frame already holds when the source
// is a constant buffer the executor's tag says did not change since, else a new one. False when the
// blob is full.
bool snapshot(u32 kind, const void* src, u32 size, u32* off) {
    u64 at = (u64)(uintptr_t)src;
    if (kind > INTERP_CBUF_FRAGMENT || !s_source_tag) {
        if (!blob_room(size)) return false;
        *off = (u32)blob_put(src, size);
        return true;
    }
    SourceCopy& c = s_source_copy[(at * INTERP_GOLDEN) >> 56];
    if (c.src == at && c.tag == s_source_tag && c.size == size && c.frame == s_copy_frame) {
        *off = c.off;
        return true;
    }
    if (!blob_room(size)) return false;
    *off = (u32)blob_put(src, size);
    c = SourceCopy{at, s_source_tag, size, *off, s_copy_frame};
    return true;
}

const void* replay_cbuf(u32 kind, u32 slot, const void* src, u32 size) {
    if (s_rp_cur < 0) return src;
    const InterpTape* t = s_cur;
    const InterpDraw& d = t->draws.at[s_rp_cur];
    if (s_rp_cb >= d.first && s_rp_cb < d.first + d.count) {
        const InterpUniform& u = t->uniforms.at[s_rp_cb];
        if (u.kind == kind && u.slot == slot && u.size == size) {
            s_rp_cb++;
            if (u.blend_off >= 0) return interp_blend_bytes() + u.blend_off;
            return t->blob + u.off;
        }
    }
    interp_stats().uniform_misses++;
    return src;
}

}  // namespace

const void* interp_cbuf(u32 kind, u32, u32 slot, const void* src, u32 size, u32 copy_len) {
    if (g_interp_replaying) return replay_cbuf(kind, slot, src, size);
    if (!recording() || !s_cur->draws.count || !src) return src;
    u32 off;
    if (!snapshot(kind, src, size, &off)) return src;
    // Every field at once: the entry array is written once per snapshot of every draw.
    *s_cur->uniforms.push(4096) = InterpUniform{(u8)kind, (u8)slot, 0, off, size, compared_bytes(kind, size, copy_len),
                                                (u64)(uintptr_t)src, -1, -1, -1, -1.0f, 0, 0, 0, -1, 0};
    s_cur->draws.at[s_cur->draws.count - 1].count++;
    s_last_cb = (i32)(s_cur->uniforms.count - 1);
    return src;
}

void interp_source_tag(u64 tag) { s_source_tag = tag; }

const void* interp_texentry(u32 stage, u32 slot, const void* entry, u32 size) {
    return interp_cbuf(stage + INTERP_TEX_VERTEX, 0, slot, entry, size, 0);
}

void interp_storage(const void* src, u64 len) {
    if (!recording() || !src || !len) return;
    InterpTape* t = s_cur;
    for (u32 i = 0; i < t->storage.count; i++)
        if (t->storage.at[i].src == (u64)(uintptr_t)src) return;
    if (len > INTERP_STORAGE_MAX) len = INTERP_STORAGE_MAX;
    if (!blob_room(len)) return;
    InterpStorageSnap* s = t->storage.push(64);
    s->src = (u64)(uintptr_t)src;
    s->len = len;
    s->off = blob_put(src, len);
}

void interp_dispatch_output(u64 addr, u64 len) {
    if (!recording()) return;
    *s_cur->outputs.push(64) = InterpRange{addr, len};
}

void interp_texture_destroyed(NvnTexture*) {
    if (s_frame_open) s_cur->texture_lost = 1;
}

i32 interp_last_cb() { return s_last_cb; }

const void* interp_tape_cb(u32 index) {
    const InterpTape* t = s_cur;
    if (index >= t->uniforms.count || !interp_can_blend()) return nullptr;
    const InterpUniform& u = t->uniforms.at[index];
    return u.blend_off >= 0 ? interp_blend_bytes() + u.blend_off : nullptr;
}

// ---- Replay --------------------------------------------------------------------------------------

void interp_replay_begin() {
    g_interp_replaying = 1;
    s_rp_draw = 0;
    s_rp_cb = 0;
    s_rp_cur = -1;
    s_salt += 1ull << 40;
    s_replay_start.store(plat_now_ns(), std::memory_order_release);
}

void interp_replay_end() {
    if (!g_interp_replaying) return;
    g_interp_replaying = 0;
    u64 start = s_replay_start.exchange(0, std::memory_order_acq_rel);
    u64 now = plat_now_ns();
    u64 ns = now > start ? now - start : 0;
    s_replay_total.fetch_add(ns, std::memory_order_acq_rel);
    InterpStats& st = interp_stats();
    st.replays++;
    double ms = ns / 1e6;
    st.replay_cpu_ms += ms;
    if (ms > st.replay_cpu_max) st.replay_cpu_max = ms;
    s_replay_avg = s_replay_samples++ == 0 ? ms : s_replay_avg + (ms - s_replay_avg) * 0.1;
}

double interp_replay_cpu_ms() { return s_replay_avg; }

u32 interp_handles(const NvnCmdHandle** out) {
    *out = s_cur->handles.at;
    return s_cur->handles.count;
}

u64 interp_commands(const u8** out) {
    *out = s_kept.at;
    return s_kept.used;
}

u64 interp_replay_salt() { return g_interp_replaying ? s_salt : 0; }

u64 interp_replay_ns(u64 now) {
    u64 total = s_replay_total.load(std::memory_order_acquire);
    u64 start = s_replay_start.load(std::memory_order_acquire);
    if (start && now > start) total += now - start;
    return total;
}

void interp_frame_rotate() {
    s_frame_serial++;
    InterpTape* old_prev2 = s_prev2;
    s_prev2 = s_prev;
    s_prev = s_cur;
    s_cur = old_prev2;
    empty(s_cur);
    s_kept.used = 0;
    for (u32 i = 0; i < s_prev->uniforms.count; i++) {
        s_prev->uniforms.at[i].prev_off = -1;
        s_prev->uniforms.at[i].blend_off = -1;
    }
}

void interp_reset_for_test() {
    for (InterpTape& t : s_tapes) empty(&t);
    s_kept.used = 0;
    s_frame_open = 0;
    s_last_cb = -1;
    s_source_tag = 0;
    g_interp_log = 0;
    g_interp_replaying = 0;
    s_replay_start = 0;
    s_replay_total = 0;
    s_replay_avg = s_replay_samples = 0;
    interp_stats() = InterpStats{};
    u64 freed[INTERP_FREE_KINDS], bytes;
    interp_freed_take(freed, &bytes);
}
