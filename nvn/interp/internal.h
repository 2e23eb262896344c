// Shared between the interpolation files; not for other modules.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/interp/interp.h"
#include "core/fatal.h"

// The blob and the command copy stop growing here: a frame this large is not interpolated.
constexpr u64 INTERP_BLOB_MAX = 256ull << 20;
constexpr u64 INTERP_BLOB_START = 8ull << 20;
constexpr u64 INTERP_CMDS_MAX = 64ull << 20;
constexpr u32 INTERP_STORAGE_MAX = 64u << 10;
constexpr u32 INTERP_TABLE_SLOTS = 32768;
constexpr u64 INTERP_GOLDEN = 0x9e3779b97f4a7c15ull;
constexpr u32 INTERP_REPLAY_LOOKAHEAD = 8;

// An array that starts at a given capacity and doubles when full; never shrinks.
template <class T>
struct InterpArray {
    T* at = nullptr;
    u32 count = 0, cap = 0;
    T* push(u32 first_cap) {
        if (count == cap) {
            u32 n = cap ? cap * 2 : first_cap;
            T* p = static_cast<T*>(realloc(static_cast<void*>(at), (size_t)n * sizeof(T)));
            if (!p) rt_fatal_msg("out of memory for the interpolation tapes");
            at = p;
            cap = n;
        }
        return &at[count++];
    }
};

// Grows a byte buffer by doubling from first until need fits; false when memory ran out (the
// buffer is kept).
inline bool interp_grow(u8** buf, u64* cap, u64 need, u64 first) {
    if (need <= *cap) return true;
    u64 n = *cap ? *cap : first;
    while (n < need) n *= 2;
    u8* p = static_cast<u8*>(realloc(*buf, n));
    if (!p) return false;
    *buf = p;
    *cap = n;
    return true;
}

// Open-addressing slots for one frame's lookups, sized to what the frame puts in (at least twice as
// many slots, so probes stay short and in cache). A slot is empty unless it carries the table's
// epoch, so emptying is one increment. At most INTERP_TABLE_SLOTS keys go in: past that a lookup
// still finds what is there but adds nothing, as a full table of that many slots would.
// Slot: a struct with a u32 epoch member.
template <class Slot>
struct InterpTable {
    Slot* at = nullptr;
    u32 mask = 0, shift = 64, epoch = 0, inserted = 0, cap = 0;

    // Empties the table for up to most keys.
    void reset(u32 most) {
        u32 want = 256, bits = 8;
        while (want < 2 * std::min(most, INTERP_TABLE_SLOTS)) want *= 2, bits++;
        if (want > cap) {
            Slot* p = static_cast<Slot*>(realloc(static_cast<void*>(at), (size_t)want * sizeof(Slot)));
            if (!p) rt_fatal_msg("out of memory for the interpolation tables");
            at = p;
            cap = want;
            memset(static_cast<void*>(at), 0, (size_t)cap * sizeof(Slot));
            epoch = 0;
        }
        if (++epoch == 0) {
            memset(static_cast<void*>(at), 0, (size_t)cap * sizeof(Slot));
            epoch = 1;
        }
        mask = want - 1;
        shift = 64 - bits;
        inserted = 0;
    }
    u32 start(u64 h) const { return (u32)((h * INTERP_GOLDEN) >> shift); }
    // Fetches the first slot of h's probe path, for a lookup a few keys later.
    void prefetch(u64 h) const { __builtin_prefetch(&at[start(h)]); }
    // The first slot on h's probe path that same() accepts, else a new slot (its epoch set, the rest
    // for the caller to fill; *added true), else null when the table took all it may.
    template <class Same>
    Slot* find_or_add(u64 h, Same same, bool* added) {
        *added = false;
        for (u32 s = start(h);; s = (s + 1) & mask) {
            Slot& e = at[s];
            if (e.epoch != epoch) {
                if (inserted >= INTERP_TABLE_SLOTS || inserted >= mask) return nullptr;
                inserted++;
                e.epoch = epoch;
                *added = true;
                return &e;
            }
            if (same(e)) return &e;
        }
    }
    // Doubles the slots (up to twice INTERP_TABLE_SLOTS), keeping what is in them; hash_of(slot)
    // gives the h a slot was added under.
    template <class Hash>
    void grow(Hash hash_of) {
        u32 n = mask + 1, kept = inserted, old_epoch = epoch;
        if (n >= 2 * INTERP_TABLE_SLOTS) return;
        Slot* old = static_cast<Slot*>(malloc((size_t)n * sizeof(Slot)));
        if (!old) rt_fatal_msg("out of memory for the interpolation tables");
        memcpy(static_cast<void*>(old), at, (size_t)n * sizeof(Slot));
        reset(n);
        for (u32 i = 0; i < n; i++) {
            if (old[i].epoch != old_epoch) continue;
            u32 s = start(hash_of(old[i]));
            while (at[s].epoch == epoch) s = (s + 1) & mask;
            at[s] = old[i];
            at[s].epoch = epoch;
        }
        inserted = kept;
        free(old);
    }
    template <class Same>
    const Slot* find(u64 h, Same same) const {
        for (u32 s = start(h);; s = (s + 1) & mask) {
            const Slot& e = at[s];
            if (e.epoch != epoch) return nullptr;
            if (same(e)) return &e;
        }
    }
};

struct InterpStorageSnap {
    u64 src;
    u64 len;
    u64 off;
};

struct InterpRange {
    u64 addr, len;
};

struct InterpDraw {
    u64 key;
    u32 occ;
    u32 first;
    u32 count;
    u8 depth_only;
    u64 ident;
    u32 ident_occ;
    i32 match;
    u32 object_bytes;  // of its per-object constants (vertex slots from 2 on), set by interp_identify
};

struct InterpUniform {
    u8 kind, slot, jump;
    u32 off, size, copy_len;
    u64 src;
    i64 prev_off, blend_off, early_off;
    float largest;
    u32 plan_first, plan_count;
    u8 switched;
    i32 same_as;
    u8 unchanged;
};

// Per-object constants: the vertex stage's slots from 2 on (below them, the camera and the like).
inline bool interp_per_object(const InterpUniform& u) { return u.kind == INTERP_CBUF_VERTEX && u.slot >= 2; }

struct InterpTape {
    InterpArray<InterpStorageSnap> storage;
    InterpArray<InterpRange> outputs;
    InterpArray<InterpDraw> draws;
    InterpArray<InterpUniform> uniforms;
    u8* blob = nullptr;
    u64 used = 0, blob_cap = 0;
    InterpArray<NvnCmdHandle> handles;
    u8 full = 0;
    u8 texture_lost = 0;
    u64 free_gen = 0;
    u8 opened = 0;  // the frame was opened by a submitted list
    // Per entry, once the frame's entries were unified: the first entry carrying the same data
    // (itself for that first one), -1 unknown. Two entries of one class hold equal bytes over
    // their copy length, which later frames' comparisons of these copies rely on.
    std::vector<i32> cls;
};

// The three tapes.
InterpTape* interp_cur();
InterpTape* interp_prev();
InterpTape* interp_prev2();
// prev has draws and is not full.
bool interp_prev_valid();
// Recording was on for the frame being closed, and the frame is open.
bool interp_frame_open();
void interp_close_frame();
// For tests: empty every tape and clear the switches' effects on state.
void interp_reset_for_test();

// The blend buffer the blended copies' offsets point into.
const u8* interp_blend_bytes();
// The free generation now; clears the kinds freed since the last frame opened.
u64 interp_free_gen_now();
void interp_free_kinds_clear();
// Takes the frees counted since the last call (finalizers count them on their own threads).
void interp_freed_take(u64 freed[INTERP_FREE_KINDS], u64* pool_bytes);

// Cut reasons.
enum : int {
    CUT_FORCED = 0,
    CUT_NO_PREVIOUS = 1,
    CUT_FEW_MATCHES = 2,
    CUT_JUMPS = 3,
    CUT_OBJECT_FREED = 4,
    CUT_HITCH = 5,
    CUT_CAMERA_JUMP = 6,
    CUT_GAME_AHEAD = 7,
    CUT_STORAGE = 8,
    CUT_REASONS = 9,
};
void interp_cut(int reason, const char* extra);
float interp_cut_threshold();
// Whether the frame just ended can be blended (interp_frame_end's answer).
bool interp_can_blend();
u64 interp_frame_number();

// A float a comparison may use: finite, at most 1e6 in magnitude, zero or at least 1e-30.
inline bool interp_valid(float x) {
    float a = x < 0 ? -x : x;
    return a <= 1e6f && (x == 0 || a >= 1e-30f);
}

// Statistics, summed between two statistics lines and reset by interp_log_stats.
struct InterpStats {
    // Recording and replay.
    u64 draw_misses, replayed_draws, uniform_misses, replays;
    double replay_cpu_ms, replay_cpu_max;
    u64 refused_after[INTERP_FREE_KINDS];
    // Matching.
    u64 frames, draws, matched, by_object, by_content, by_order, new_objects, changed, jumps, class_snaps, splits;
    double prep_ms;
    u64 cuts[CUT_REASONS];
    // Blending, per replayed image.
    u64 toggles, whole, wraps, discontinuities, zero_switched, rotations, rot_switched, reused;
    // Budget.
    u64 storage_checks, storage_bytes;
    // Schedule and notes.
    u64 shots, mids, late, skipped, gave_way, no_gpu;
    double latency_sum;
};
InterpStats& interp_stats();
// GPU times of in-between images since the last call.
struct InterpGpuStats {
    u64 compose_n, replay_n;
    double compose_ms, replay_ms;
};
InterpGpuStats interp_gpu_stats_take();
// The 'called' stamp of a frame tag (0 none).
u64 interp_called_stamp(u32 tag);
// Seconds between statistics lines (YQVUZURA_INTERP_LOG, 2 when unset).
double interp_log_seconds();
// The present GPU minimum of the last finished window, else of the current one (0 none).
double interp_present_min_ms();
// The smoothed replay CPU time in ms (0 none yet).
double interp_replay_cpu_ms();
