// The pipeline key of a draw: memoised per program, hashed, looked up in the table of every
// pipeline met, taken from the prepared pipelines or queued for a build.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/fatal.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/draw/draw.h"
#include "gpu/draw/parts.h"
#include "gpu/shaders/prep.h"
#include "gpu/stats/stats.h"

// Turns a draw's state into the PipelineRecord that serves it. pipe_lookup first tries the
// program's memo; on a miss it fills a key, hashes it and asks pipe_table_get, which probes an
// open-addressed table and calls make_record for a key it has not met. make_record takes a
// prepared record or allocates one and hands it to run_job, so a returned record may still be
// building. The table, the memo generation and the counters are plain globals without a lock, so
// calls must not overlap.
#define LOG_AREA "[draw] "

namespace {

// Has to be a power of two, since slot_of masks with cap - 1; doubling keeps it one.
constexpr u64 PIPE_TAB_FIRST = 8192;

struct PipeSlot {
    u64 hash;  // 0: empty
    PipelineRecord* rec;
};

// Grown (doubled) before it is three quarters full, so linear probing always meets an empty slot.
PipeSlot* g_tab;
// Both are 0 until the first lookup, whose load check then makes the table.
u64 g_cap, g_used;
// Stamped into each KeyMemo; raising it makes the older memos miss without visiting the programs.
u32 g_key_gen = 1;
PipeTableStats g_stats;

// Folds high bits into the masked ones: with cap 8192, k = 2^29 + 1 lands in slot 0, while k = 1
// lands in slot 1.
u64 slot_of(u64 k, u64 cap) { return ((k >> 29) ^ k) & (cap - 1); }

// Neither looks for a duplicate nor counts the entry; the caller needs a non-zero hash and a table
// with an empty slot.
void put(PipeSlot* tab, u64 cap, u64 hash, PipelineRecord* rec) {
    u64 i = slot_of(hash, cap);
    while (tab[i].hash) i = (i + 1) & (cap - 1);
    tab[i] = {hash, rec};
}

void grow() {
    u64 cap = g_cap ? 2 * g_cap : PIPE_TAB_FIRST;
    auto* tab = (PipeSlot*)calloc(cap, sizeof(PipeSlot));
    if (!tab) rt_fatal_msg("out of memory for the pipeline table");
    // A slot depends on the capacity, so entries are probed afresh rather than copied in place. On
    // the first call g_cap is 0 and the loop does nothing.
    for (u64 i = 0; i < g_cap; i++)
        if (g_tab[i].hash) put(tab, cap, g_tab[i].hash, g_tab[i].rec);
    free(g_tab);
    g_tab = tab;
    g_cap = cap;
}

bool memo_off() {
    static int s = -1;
    return rt_env_set_flag(&s, "YQVUZURA_VK_NO_KEY_MEMO");
}

// The fields of the inputs the memo compares: only the counted prefixes of the arrays.
bool inputs_equal(const PipeDrawInputs& a, const PipeDrawInputs& b) {
    if (a.pass_ncolor != b.pass_ncolor || a.pass_samples != b.pass_samples || a.channel_mask != b.channel_mask ||
        a.nattrs != b.nattrs || a.nstreams != b.nstreams || a.pass_depth != b.pass_depth ||
        a.pass_stencil != b.pass_stencil || a.color_state != b.color_state || a.a2c != b.a2c ||
        a.klass != b.klass || a.fill != b.fill)
        return false;
    // The counts are known to be equal here. Clamping bounds the reads: nattrs of 20 compares 16
    // entries, 64 bytes.
    u32 nc = a.pass_ncolor < 8 ? a.pass_ncolor : 8, na = a.nattrs < 16 ? a.nattrs : 16,
        ns = a.nstreams < 16 ? a.nstreams : 16;
    return !memcmp(a.pass_color, b.pass_color, 4 * nc) && !memcmp(a.attrs, b.attrs, 4 * na) &&
           !memcmp(a.streams, b.streams, 8 * ns) && !memcmp(a.colors, b.colors, sizeof a.colors) &&
           !memcmp(a.blend, b.blend, sizeof a.blend);
}

struct MakeCtx {
    ShaderProgram* program;
    u32 nvn_mode;
};

// prep_get searches by hash alone, so the whole key is compared and a colliding record counts as
// not prepared.
PipelineRecord* prepared(const PipelineKey* key, u64 hash) {
    std::lock_guard<std::mutex> lock(prep_lock);
    if (!prep_pipes.count) return nullptr;
    auto* rec = (PipelineRecord*)prep_get(&prep_pipes, hash);
    return rec && !memcmp(&rec->key, key, sizeof *key) ? rec : nullptr;
}

void note_rec(ShaderProgram* p, u32 nvn_mode, const PipelineKey* key, u64 hash) {
    ShaderRec rec{};
    if (shader_rec_recording()) {
        rec_from_state(&rec, false, nvn_mode);
        shader_rec_note(&rec);
    }
    shader_first_visit("pipeline", p->vhash, p->fhash, hash);
    if (prep_check_on()) {
        // Filled here too because the branch above runs only while recording.
        rec_from_state(&rec, false, nvn_mode);
        prep_check(key, p->vhash, p->fhash, &rec);
    }
}

// Every record this table made. Records are never freed while the program runs: a reset empties
// the table, but recorded work, build jobs and stale key memos may still name them, so they stay
// owned here.
std::vector<PipelineRecord*> g_made;

PipelineRecord* make_record(const PipelineKey* key, u64 hash, void* arg) {
    auto* c = (MakeCtx*)arg;
    if (PipelineRecord* rec = prepared(key, hash)) {
        g_stats.prepared++;
        return rec;
    }
    note_rec(c->program, c->nvn_mode, key, hash);
    auto* rec = new PipelineRecord();
    g_made.push_back(rec);
    // Key and state are set before run_job, because a worker may pick the record up at once.
    memcpy(&rec->key, key, sizeof *key);
    rec->state.store(BUILD_BUSY);
    g_stats.made++;
    run_job(build_pipeline, rec);
    return rec;
}

}  // namespace

PipelineRecord* pipe_table_get(const PipelineKey* key, u64 hash, PipeMakeFn make, void* ctx) {
    // Hash 0 marks an empty slot, so such a key is filed under 1; the whole-key comparison still
    // tells it from a real 1.
    if (!hash) hash = 1;
    // At capacity 8192 this grows once 6144 entries are in. It must come before the probe, as
    // growing moves the slots.
    if ((g_used + 1) * 4 > g_cap * 3) grow();
    u64 i = slot_of(hash, g_cap);
    for (; g_tab[i].hash; i = (i + 1) & (g_cap - 1)) {
        if (g_tab[i].hash != hash) continue;
        // Keys sharing a 64-bit hash are different pipelines: a hit needs the whole key.
        if (!memcmp(&g_tab[i].rec->key, key, sizeof *key)) {
            g_stats.table_hits++;
            return g_tab[i].rec;
        }
        g_stats.hash_collisions++;
    }
    // Slot i is already chosen, so make must not touch the table. A null result stores nothing,
    // and the same key calls make again next time.
    PipelineRecord* rec = make(key, hash, ctx);
    if (!rec) return nullptr;
    g_tab[i] = {hash, rec};
    g_used++;
    return rec;
}

void pipe_vertex_input_of(const VertexInputDesc& d, VertexInputState* out) {
    out->attrib_mask = d.attr_mask;
    out->binding_mask = d.stream_mask;
    memcpy(out->format, d.fmt, sizeof out->format);
    memcpy(out->offset, d.off, sizeof out->offset);
    memcpy(out->binding, d.stream, sizeof out->binding);
    memcpy(out->stride, d.strides, sizeof out->stride);
    memcpy(out->divisor, d.divisors, sizeof out->divisor);
}

PipelineRecord* pipe_lookup(ShaderProgram* p, const PipeDrawInputs& in, u32 nvn_mode, VertexInputState* vis) {
    stat_add(g_rstat.prof_key_draws, 1);
    bool memo = !memo_off();
    KeyMemo* m = memo ? p->key_memo : nullptr;
    // nvn_mode is not compared: it does not enter the key and only reaches the notes taken for a
    // new record.
    if (m && m->rec && m->key_gen == g_key_gen && inputs_equal(m->in, in)) {
        stat_add(g_rstat.prof_pipe_memo, 1);
        g_stats.memo_hits++;
        *vis = m->vis;
        return m->rec;
    }
    PipeKeyInput ki{in.attrs, in.nattrs, in.streams, in.nstreams, in.colors, in.channel_mask, in.color_state,
                    in.blend, in.a2c, in.klass, in.fill};
    // Compared bytewise later, so pipe_key_fill has to settle each byte, padding included.
    PipelineKey key;
    VertexInputDesc desc;
    pipe_key_fill(&key, p, &ki, in.pass_color, in.pass_ncolor, in.pass_depth, in.pass_stencil, in.pass_samples,
                  &desc);
    pipe_vertex_input_of(desc, vis);
    MakeCtx ctx{p, nvn_mode};
    PipelineRecord* rec = pipe_table_get(&key, pipe_key_hash(&key), make_record, &ctx);
    if (memo) {
        // One memo per program holds just the latest inputs; a program alternating between two
        // states goes to the table each time.
        if (!p->key_memo) p->key_memo = new KeyMemo();
        *p->key_memo = KeyMemo{g_key_gen, in, rec, *vis};
    }
    return rec;
}

void pipe_table_forget(const ShaderProgram* p, std::vector<PipelineRecord*>* out) {
    std::vector<PipeSlot> keep;
    keep.reserve(g_used);
    for (u64 i = 0; i < g_cap; i++) {
        if (!g_tab[i].hash) continue;
        if (g_tab[i].rec->key.program == p) out->push_back(g_tab[i].rec);
        else keep.push_back(g_tab[i]);
    }
    if (out->empty()) return;
    // Open addressing without tombstones: the kept slots go in again.
    memset(g_tab, 0, g_cap * sizeof(PipeSlot));
    // No more entries return than were there before, so put finds an empty slot.
    for (const PipeSlot& s : keep) put(g_tab, g_cap, s.hash, s.rec);
    g_used = keep.size();
    for (PipelineRecord* rec : *out) g_made.erase(std::find(g_made.begin(), g_made.end(), rec));
}

// Empties the table but keeps its capacity and the running counters. The generation moves on so
// that memos cannot bring back records from before the reset; 0 is stepped over when it wraps.
void pipe_table_reset() {
    if (g_tab) memset(g_tab, 0, g_cap * sizeof(PipeSlot));
    g_used = 0;
    if (++g_key_gen == 0) g_key_gen = 1;
}

PipeTableStats pipe_table_stats() {
    PipeTableStats s = g_stats;
    s.entries = g_used;
    s.capacity = g_cap;
    return s;
}
