// Compute dispatch and the log of skipped draws and dispatches.
#include "gpu/compute/compute.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/data_root.h"
#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/copy/trace.h"
#include "gpu/device/device.h"
#include "gpu/draw/parts.h"
#include "gpu/exec/exec.h"
#include "gpu/gmem/gmem.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/record/record.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/shaders/prep.h"
#include "gpu/exec/stage.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

// Turns a guest dispatch into recorded Vulkan commands and keeps a tally of the work that had to
// be skipped. The program is looked up by code address, then by hash among the prepared ones, and
// is translated and built last; a dispatch whose program is not ready is dropped, not waited for.
// Storage ranges may be copied into a ring buffer before the dispatch and back after it, as
// described by the table in g_gmap. Reports from finished submissions then teach g_csw which
// storage slots a shader writes, and snap_cs_class answers from that. The dispatch path works on
// the shared st state and file-level globals without a lock, apart from the prepared-program
// lookup.
#define LOG_AREA "[compute] "

namespace {

constexpr u64 FNV_PRIME = 0x100000001b3ull;
// Subtracted from a storage address to get its offset for the copies; a slot whose address lies
// below it is left out of the plan.
constexpr u64 GMAP_BASE = 0x7240000000ull;
constexpr u64 RANGE_ALIGN = 256;
constexpr u32 CS_HEADER_MAGIC = 0x12345679;

// A packed pipeline of one dispatch size.
struct FoldVariant {
    ShaderProgram* program;
    u32 x, y, z;
    // Stored after pipeline has been written, so a reader must see BUILD_READY here before it uses
    // pipeline.
    std::atomic<u32> state;
    VkPipeline pipeline;
};
// Slots are filled from the front and stay in place, because a queued build holds a pointer into
// v.
struct FoldSet {
    FoldVariant v[CS_FOLD_VARIANTS];
    int n;
};

// A memoised program and what the stale-code check remembers of its code.
struct CsEntry {
    ShaderProgram* program;
    ProgramFingerprint fp;
};

// Memos live until the executor reset; the map grows so a new shader is translated once.
std::unordered_map<const void*, CsEntry> g_cs_tab;
std::unordered_map<ShaderProgram*, FoldSet*> g_folds;
// Cleared for each dispatch that gets as far as recording, then filled by gmir_table or
// cs_gmap_fill when the shader goes through it.
u8 g_gmap[GMAP_BYTES];
// Marks the reports of one dispatch; zero is skipped on wrap-around, so a report word of zero
// cannot match it.
u32 g_range_stamp;
CswEntry g_csw[CSW_ENTRIES];
int g_ncsw;
int g_report_next;  // the oldest readback record not yet folded
bool g_cs_stores;   // the compute shader being dispatched stores into guest memory

// Both helpers need a power of two for a: with 256, 0x1234 goes down to 0x1200 and up to 0x1300.
u64 align_down(u64 v, u64 a) { return v & ~(a - 1); }
u64 align_up(u64 v, u64 a) { return (v + a - 1) & ~(a - 1); }

// The total is counted on every call; the breakdown by reason and shader depends on the logging
// switch in skip_note.
void skip(u32 reason) {
    g_rstat.stat_skipped.fetch_add(1, std::memory_order_relaxed);
    skip_note(reason, true);
}

// STAND-IN: the work-group size belongs to the 256-byte header that starts with CS_HEADER_MAGIC,
// but where in it the three sizes lie is not known yet, so every compute shader runs 1 x 1 x 1.
void local_size_of(const StageCode& c, u32 out[3]) {
    out[0] = out[1] = out[2] = 1;
    (void)c;
    (void)CS_HEADER_MAGIC;
}

ShaderProgram* prepared(u64 key) {
    std::lock_guard<std::mutex> lock(prep_lock);
    if (!prep_cs.count) return nullptr;
    return (ShaderProgram*)prep_get(&prep_cs, key);
}

// The file is named after the code address, so a later translation at the same address overwrites
// it.
void save_glsl(const ShaderProgram* p, const void* code) {
    static int on = -1;
    if (!rt_env_flag(&on, "YQVUZURA_SAVE_MSL") || !p->vr || !p->vr->text) return;
    make_dirs("build/glsl");
    char path[96];
    snprintf(path, sizeof path, "build/glsl/%llx_cs.glsl", (unsigned long long)(uintptr_t)code);
    if (FILE* f = fopen(path, "wb")) {
        fputs(p->vr->text, f);
        fclose(f);
    }
}

// Returns a program in whatever build state it has, so the caller must check state before using
// its pipeline.
ShaderProgram* find_program(const void* stage) {
    StageCode code = shader_stage_code(stage);
    auto hit = g_cs_tab.find(code.code);
    if (hit != g_cs_tab.end()) {
        shader_fp_check(&hit->second.fp, stage, "compute");
        return hit->second.program;
    }
    u32 local[3];
    local_size_of(code, local);
    ShaderHash hash = shader_stage_hash(stage);
    // Noted before the prepared table is tried, so a shader found there is recorded too; repeat
    // visits return at the memo above and add nothing.
    if (shader_rec_recording()) {
        ShaderRec rec{};
        rec.kind = 'C';
        rec.vs = hash;
        memcpy(rec.l, local, sizeof rec.l);
        shader_rec_note(&rec);
    }
    u64 key = cs_program_key(hash, local);
    // A zero hash skips the prepared table and goes straight to translation.
    if (hash) {
        if (ShaderProgram* p = prepared(key)) {
            cs_table_put(code.code, p);
            // Must follow cs_table_put, which stores a blank fingerprint over the entry.
            shader_fp_check(&g_cs_tab[code.code].fp, stage, "compute");
            return p;
        }
    }
    shader_first_visit("compute", hash, 0, key);
    ShaderProgram* p = prog_new(true);
    memcpy(p->local, local, sizeof p->local);
    // Memoised before translation, so code that fails to translate is not translated again at the
    // next dispatch; its state keeps the dispatch out.
    cs_table_put(code.code, p);
    shader_fp_check(&g_cs_tab[code.code].fp, stage, "compute");
    if (translate_compute(p, code.code, code.size ? code.size : PROG_SIZE_UNKNOWN, (u64)(uintptr_t)code.code)) {
        save_glsl(p, code.code);
        run_job(build_compute, p);
    }
    return p;
}

VkResult create_packed(ShaderProgram* p, u32 x, u32 y, u32 z, VkPipeline* out) {
    // Constants 0 to 2 carry the packed width, 1 and 1, and constants 3 to 5 the dispatch size.
    // The size is baked in, so a pipeline fits one x, y, z and nothing else.
    const u32 constant_words[6] = {CS_FOLD_WIDTH, 1, 1, x, y, z};
    VkSpecializationMapEntry entries[6];
    // Constant id, byte offset and byte size: id 4 (the y size) is read from offset 16.
    for (u32 i = 0; i < 6; i++) entries[i] = {i, 4 * i, 4};
    VkSpecializationInfo constants{6, entries, sizeof constant_words, constant_words};
    auto ci = vk_rec<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    ci.stage = vk_rec<decltype(ci.stage)>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = p->fold_mod;
    ci.stage.pName = "main";
    ci.stage.pSpecializationInfo = &constants;
    ci.layout = p->layout;
    return vk_create_compute_pipeline(&ci, out);
}

void build_cs_fold(void* arg) {
    FoldVariant* v = (FoldVariant*)arg;
    VkResult r = create_packed(v->program, v->x, v->y, v->z, &v->pipeline);
    if (r != VK_SUCCESS)
        rt_log(LOG_AREA "cs %llx: packed pipeline failed: %d\n", (unsigned long long)v->program->ident, (int)r);
    // A failure is kept as well: the slot stays taken and that size is not built again.
    v->state.store(r == VK_SUCCESS ? BUILD_READY : BUILD_FAILED);
}

// The ready packed variant for this size, queueing its build on first sight.
const FoldVariant* fold_variant(ShaderProgram* p, u32 x, u32 y, u32 z) {
    // Null from here means the dispatch runs with the program's ordinary pipeline, whether packing
    // is impossible, pending, failed or out of slots.
    if (!p->fold_mod) return nullptr;
    FoldSet*& set = g_folds[p];
    if (!set) set = new FoldSet();
    for (int i = 0; i < set->n; i++) {
        const FoldVariant& v = set->v[i];
        if (v.x == x && v.y == y && v.z == z) return v.state.load() == BUILD_READY ? &v : nullptr;
    }
    // There is no eviction: once the slots are used up, new sizes of this program stay unpacked
    // until the tables are reset.
    if (set->n == CS_FOLD_VARIANTS) return nullptr;
    FoldVariant* v = &set->v[set->n++];
    v->program = p, v->x = x, v->y = y, v->z = z;
    run_job(build_cs_fold, v);
    return v->state.load() == BUILD_READY ? v : nullptr;
}

bool gfast_switch() {
    // On when the variable is absent; once it is set, its value decides.
    static int s = -1;
    return getenv("YQVUZURA_VK_GMEM_FAST") == nullptr || rt_env_flag(&s, "YQVUZURA_VK_GMEM_FAST");
}

// Learns from the store reports of finished submissions, oldest first.
void fold_reports() {
    u64 done = vk_completed_seq();
    for (;;) {
        const GfastRecord* r = gfast_record(g_report_next);
        // Records are taken in ring order, so the first one that is idle or belongs to an
        // unfinished submission ends the walk.
        if (!r || !r->busy || r->seq > done) return;
        const u32* words = gfast_words(g_report_next);
        // A record without readable words teaches nothing but is still released, or the ring would
        // stall on it.
        if (words) {
            u16 written, bound;
            cs_report_masks(*r, words, &written, &bound);
            int fresh = cs_store_fold(g_csw, &g_ncsw, r->key, written, bound);
            if (fresh > 0)
                snap_log_compute_stores(r->key, (u32)fresh);
        }
        gfast_record_done(g_report_next);
        g_report_next = (g_report_next + 1) % GFR_RECORDS;
    }
}

// Copies the bound storage ranges into the fast ring and fills the range table.
void prepare_ranges(VkCommandBuffer cb) {
    memset(g_gmap, 0, sizeof g_gmap);
    const u8 no_slots[32] = {};
    // Replaces the previous dispatch's ranges with none before the early returns below, because
    // dispatch_compute calls gfast_finish for a storing shader whichever way this function ends.
    gfast_prepare(nullptr, 0, no_slots, 0);
    if (!gfast_switch()) return;
    GmemRange ring = gfast_info();
    if (!ring.buffer) return;
    fold_reports();
    SbufRange sb[GMEM_SBUF_SLOTS];
    memcpy(sb, snap_effective(GMEM_STAGE_COMPUTE, reinterpret_cast<const SbufRange*>(st.storage[NVN_STAGE_COMPUTE])),
           sizeof sb);
    CsRange r[GFAST_RANGES];
    int n = cs_ranges_plan(sb, 0x400000000ull, gmem_covers, r);
    // Zero means no usable range and -1 too many; either way the table stays zeroed.
    if (n <= 0) return;
    if (++g_range_stamp == 0) g_range_stamp = 1;
    VkBufferCopy in[GFAST_RANGES], back[GFAST_RANGES];
    if (!cs_gmap_fill(r, n, g_range_stamp, g_gmap, in, back)) return;
    cs_log_gfast(st.compute_program, r, n);
    u8 slots[32] = {};
    // Two bytes of slot mask per range, the same packing cs_report_masks reads back.
    for (int i = 0; i < n; i++) memcpy(slots + 2 * i, &r[i].slots, 2);
    gmem_copy(cb, ring.buffer, in, n, false);
    // The copies into the ring must be complete and visible before the shader reads it.
    vk_full_barrier(cb);
    gfast_prepare(back, n, slots, g_range_stamp);
}

}  // namespace

// ---- Decisions ----------------------------------------------------------------------------------

bool cs_fold_groups(u32 x, u32 y, u32 z, u32 max_x, u32 out[3]) {
    // A product of three 32-bit sizes can need 96 bits, so 64-bit arithmetic could wrap and pass
    // the limit check below.
    unsigned __int128 total = (unsigned __int128)x * y * z;
    // Rounds up so a partial last group is kept: 10 x 3 x 1 is 30, which at a width of 16 would
    // take 2 groups.
    unsigned __int128 groups = (total + CS_FOLD_WIDTH - 1) / CS_FOLD_WIDTH;
    // out is left untouched here, so the caller's original group counts still hold.
    if (groups > max_x) return false;
    out[0] = (u32)groups;
    out[1] = out[2] = 1;
    return true;
}

u64 cs_program_key(ShaderHash hash, const u32 local[3]) {
    u64 k = prog_compute_key(hash, local[0], local[1], local[2]);
    // Zero is mapped to 1, so a program key is never zero.
    return k ? k : 1;
}

int cs_ranges_plan(const SbufRange sbufs[GMEM_SBUF_SLOTS], u64 limit, bool (*covers)(u64, u64),
                   CsRange out[GFAST_RANGES]) {
    CsRange all[GMEM_SBUF_SLOTS];
    int m = 0;
    for (int s = 0; s < GMEM_SBUF_SLOTS; s++) {
        const SbufRange& b = sbufs[s];
        // Empty slots and addresses outside the window are dropped without failing the plan.
        if (b.address < GMAP_BASE || !b.size) continue;
        u64 start = b.address - GMAP_BASE;
        // The order matters: start is known to be below limit before the subtraction, and the size
        // check rules out overflow in start + b.size.
        if (start >= limit || b.size > limit - start || !covers(start, b.size)) continue;
        u64 end = start + b.size;
        // Keeps the exact bytes beside the 256-byte blocks around them; the block end is cut at
        // limit so the copy cannot run past it.
        all[m++] = {start, end, align_down(start, RANGE_ALIGN), std::min(align_up(end, RANGE_ALIGN), limit),
                    (u16)(1u << s)};
    }
    // Sorted by block start, so one pass that compares with the last merged range finds every
    // overlap.
    std::sort(all, all + m, [](const CsRange& a, const CsRange& b) { return a.astart < b.astart; });
    int n = 0;
    for (int i = 0; i < m; i++) {
        // Slots sharing a block must share one ring copy, or a store through one would be missed
        // by the other. For example 0x100-0x180 and 0x1C0-0x240 become blocks 0x100-0x300 with
        // exact bytes 0x100-0x240 and both slot bits. Ranges that merely touch stay apart.
        if (n && all[i].astart < all[n - 1].aend) {
            CsRange& p = all[n - 1];
            p.aend = std::max(p.aend, all[i].aend);
            p.start = std::min(p.start, all[i].start);
            p.end = std::max(p.end, all[i].end);
            p.slots |= all[i].slots;
            continue;
        }
        all[n++] = all[i];
    }
    // Checked after merging, so many slots over few blocks still fit; out is not written in this
    // case.
    if (n > GFAST_RANGES) return -1;
    std::copy(all, all + n, out);
    return n;
}

bool cs_gmap_fill(const CsRange* r, int n, u32 stamp, u8 table[GMAP_BYTES], VkBufferCopy in[GFAST_RANGES],
                  VkBufferCopy back[GFAST_RANGES]) {
    memset(table, 0, GMAP_BYTES);
    if (n <= 0 || n > GFAST_RANGES) return false;
    // Built aside and copied at the end, so a failure part way leaves the caller's table zeroed.
    u32 t[GMAP_BYTES / 4] = {};
    u64 at = 0;
    for (int i = 0; i < n; i++) {
        u64 span = r[i].aend - r[i].astart;
        // Testing span first keeps the subtraction from wrapping.
        if (span > GFAST_WORDS_AT || at > GFAST_WORDS_AT - span) return false;
        // Below 256, since the first exact byte lies in the first block, so it fits the low 8 bits
        // of the fourth word.
        u64 lead = r[i].start - r[i].astart;
        u64 tail_words = (r[i].end - r[i].astart + 3) / 4;
        // Four words per range: guest offset in words, block bytes, ring offset in words, then
        // lead and end packed. For bytes 0x140-0x24A placed first in the ring they are 0x40,
        // 0x200, 0 and 0x5340: lead 0x40, and 0x53 words up to the end.
        t[4 * i] = (u32)(r[i].astart / 4);
        t[4 * i + 1] = (u32)span;
        t[4 * i + 2] = (u32)(at / 4);
        t[4 * i + 3] = (u32)(lead | tail_words << 8);
        in[i] = {r[i].astart, at, span};
        // Copies back the exact bytes and not the whole blocks, so padding around them cannot
        // overwrite newer neighbouring data. The same example goes in as 0x200 bytes from 0x100
        // and comes back as 0x10A bytes to 0x140.
        back[i] = {at + lead, r[i].start, r[i].end - r[i].start};
        at += align_up(span, RANGE_ALIGN);
    }
    // The count and stamp sit after the full set of range slots, so their place does not depend on
    // n.
    t[GFAST_RANGES * 4] = (u32)n;
    t[GFAST_RANGES * 4 + 1] = stamp;
    memcpy(table, t, GMAP_BYTES);
    return true;
}

const u8* cs_gmap_table() { return g_gmap; }

int cs_store_fold(CswEntry* tab, int* n, u64 key, u16 written, u16 bound) {
    CswEntry* e = nullptr;
    for (int i = 0; i < *n && !e; i++)
        if (tab[i].key == key) e = &tab[i];
    if (!e) {
        // A full table refuses new shaders with -1; known ones keep learning.
        if (*n == CSW_ENTRIES) return -1;
        e = &tab[(*n)++];
        *e = CswEntry{key, 0, {}};
    }
    // Taken before the merge below: with slot 0 known, a report of slots 0 and 2 returns 4, and
    // repeating it returns 0.
    u16 fresh = (u16)(written & ~e->written);
    e->written |= written;
    for (int s = 0; s < GMEM_SBUF_SLOTS; s++)
        if ((bound >> s & 1) && e->bound[s] < 255) e->bound[s]++;
    return fresh;
}

int cs_use_class(const CswEntry* tab, int n, u64 key, bool stores, int slot) {
    // Returns 1 for a slot seen written, 0 for one taken as input and -1 while undecided. A shader
    // without stores gives 0 for every slot.
    if (!stores) return 0;
    if (slot < 0 || slot >= GMEM_SBUF_SLOTS) return -1;
    for (int i = 0; i < n; i++) {
        if (tab[i].key != key) continue;
        if (tab[i].written >> slot & 1) return 1;
        // Not seen written is trusted as input after CSW_INPUT_AFTER reports with the slot bound;
        // a later store still turns the answer to 1.
        return tab[i].bound[slot] < CSW_INPUT_AFTER ? -1 : 0;
    }
    return -1;
}

void cs_report_masks(const GfastRecord& r, const u32* words, u16* written, u16* bound) {
    *written = *bound = 0;
    for (int i = 0; i < r.n && i < GFAST_RANGES; i++) {
        u16 slots;
        memcpy(&slots, r.slots + 2 * i, 2);
        *bound |= slots;
        // Slots merged into one range share one report word, so a store through one marks them all
        // as written. A word left from another dispatch has a different stamp and is ignored.
        if (words[i] == r.stamp) *written |= slots;
    }
}

int snap_cs_class(int slot) {
    if (!st.compute_program) return -1;
    u64 key = cs_stage_data(cs_program_stage(st.compute_program, NVN_STAGE_COMPUTE));
    if (!key) return -1;
    // g_cs_stores belongs to the dispatch in progress, so the answer is meaningful once
    // dispatch_compute has set it.
    return cs_use_class(g_csw, g_ncsw, key, g_cs_stores, slot);
}

// ---- Program table --------------------------------------------------------------------------------

ShaderProgram* cs_table_find(const void* code) {
    auto it = g_cs_tab.find(code);
    return it == g_cs_tab.end() ? nullptr : it->second.program;
}
void cs_table_put(const void* code, ShaderProgram* p) { g_cs_tab[code] = CsEntry{p, {}}; }
size_t cs_table_count() { return g_cs_tab.size(); }
// A pure query: unlike fold_variant it neither adds a set nor queues a build.
bool cs_fold_ready(ShaderProgram* p, u32 x, u32 y, u32 z) {
    auto it = g_folds.find(p);
    if (it == g_folds.end()) return false;
    for (int i = 0; i < it->second->n; i++) {
        const FoldVariant& v = it->second->v[i];
        if (v.x == x && v.y == y && v.z == z) return v.state.load() == BUILD_READY;
    }
    return false;
}

// What g_csw learned about stores is kept, as it is keyed by stage data and not by program.
void cs_table_reset() {
    g_cs_tab.clear();
    g_folds.clear();
}

// ---- Skips ------------------------------------------------------------------------------------------

void skip_note(u32 reason, bool compute) {
    static int on = -1;
    if (reason >= SKIP_REASONS || !rt_env_flag(&on, "YQVUZURA_LOG_SKIPS")) return;
    RendererCounters& c = g_rstat;
    c.skip_n[reason].fetch_add(1, std::memory_order_relaxed);
    const void* first = cs_program_stage(st.program, compute ? NVN_STAGE_COMPUTE : NVN_STAGE_VERTEX);
    const void* frag = compute ? nullptr : cs_program_stage(st.program, NVN_STAGE_FRAGMENT);
    u64 a = cs_stage_data(first), b = cs_stage_data(frag);
    // Matched by addresses, so a repeated skip costs no hashing; hashes are computed when an entry
    // is added.
    for (int i = 0; i < c.skip_ntop; i++) {
        SkipTop& s = c.skip_top[i];
        if (s.reason == reason && s.shader_id == a && s.fragment_id == b) {
            s.count++;
            return;
        }
    }
    int at = c.skip_ntop;
    // When full, the entry with the lowest count gives way, the first one on a tie: counts 5, 2, 2
    // replace the second. The newcomer starts at 1.
    if (at == SKIP_TOP) {
        at = 0;
        for (int i = 1; i < SKIP_TOP; i++)
            if (c.skip_top[i].count < c.skip_top[at].count) at = i;
    } else {
        c.skip_ntop++;
    }
    c.skip_top[at] = {reason, first ? shader_stage_hash(first) : 0, frag ? shader_stage_hash(frag) : 0, a, b, 1,
                      plat_now_ns()};
}

// ---- Dispatch ---------------------------------------------------------------------------------------

void dispatch_compute(u32 x, u32 y, u32 z) {
    // Set before the early returns, so even an empty dispatch updates the current compute program.
    st.compute_program = st.program;
    // A dispatch binds no snapshot: its textures are read where they are.
    nfeedback = 0;
    snapshots_invalidate(nullptr, "compute");
    // An empty dispatch is not counted as skipped.
    if (!x || !y || !z || !st.compute_program) return;
    const void* stage = cs_program_stage(st.compute_program, NVN_STAGE_COMPUTE);
    if (!stage) return skip(SKIP_MISSING_STAGE);
    ShaderProgram* p = find_program(stage);
    u32 state = p->state.load();
    if (state != BUILD_READY) return skip(state == BUILD_FAILED ? SKIP_COMPUTE_FAILED : SKIP_COMPUTE_BUILDING);
    // Read once per run as a hexadecimal stage data value; absent, empty or zero disables the
    // check.
    static u64 skip_code = [] {
        const char* e = getenv("YQVUZURA_SKIP_CS");
        return e && *e ? strtoull(e, nullptr, 16) : 0ull;
    }();
    if (skip_code && skip_code == cs_stage_data(stage)) return skip(SKIP_DEBUG_LIST);

    const XlatResult* xr = p->vr;
    bool gmem = xr->gmem_used, via_gmem = xr->fast_used, stores = xr->gmem_written;
    const SbufRange* bound = reinterpret_cast<const SbufRange*>(st.storage[NVN_STAGE_COMPUTE]);
    if (gmem) cs_log_sbuf(cs_stage_data(stage), x, y, z, bound);
    // snap_cs_class reads this, so it must be current before snapshots are applied for this
    // dispatch.
    g_cs_stores = stores;
    snap_apply(GMEM_STAGE_COMPUTE, 0xFFFF, bound);
    // Vulkan forbids a dispatch inside a render pass, so an open one ends before the command
    // buffer is fetched.
    vk_end_pass_at(__LINE__);
    VkCommandBuffer cb = vk_cmd();
    vk_full_barrier(cb);
    gp_mark(cb, "dispatch %ux%ux%u (local %ux%ux%u) cs %llx gmem %d", x, y, z, p->local[0], p->local[1], p->local[2],
            (unsigned long long)cs_stage_data(stage), (int)gmem);
    dl_note("dispatch %ux%ux%u cs %llx gmem %d", x, y, z, (unsigned long long)cs_stage_data(stage), (int)gmem);
    cs_trace_dispatch(cs_stage_data(stage), x, y, z, xr);

    // Cleared even for shaders that do not use the table, so no ranges of an earlier dispatch
    // remain in it.
    memset(g_gmap, 0, sizeof g_gmap);
    if (via_gmem) {
        // The same gmir_on choice is made after the dispatch, and the two must agree so the
        // finishing step matches this preparation.
        if (gmir_on()) gmir_table(GMEM_STAGE_COMPUTE, stores, cb, snap_effective(GMEM_STAGE_COMPUTE, bound),
                                  reinterpret_cast<const SbufRange*>(st.uniform[NVN_STAGE_COMPUTE]), g_gmap);
        else prepare_ranges(cb);
    }
    StageSetArgs a{};
    a.program = p;
    a.layout = p->set_layouts[0];
    a.stage = NVN_STAGE_COMPUTE;
    a.xr = xr;
    a.groups[0] = x, a.groups[1] = y, a.groups[2] = z;
    VkDescriptorSet set = stage_set(a);

    VkPipeline pipe = p->cs_pipe;
    u32 g[3] = {x, y, z};
    const FoldVariant* v = fold_variant(p, x, y, z);
    // The group counts and the pipeline change together: a packed pipeline with the original
    // counts, or the reverse, would run the wrong amount of work.
    if (v && cs_fold_groups(x, y, z, g_vk.props.limits.maxComputeWorkGroupCount[0], g)) pipe = v->pipeline;
    rec_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
    if (set) rec_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->layout, 0, 1, &set, 0, nullptr);
    if (gc_shift() && gmem) {
        SbufRange tabs[GMEM_STAGES][GMEM_SBUF_SLOTS] = {};
        // Fills the compute row alone; the other stages stay empty, matching the stage bit passed
        // below.
        memcpy(tabs[GMEM_STAGE_COMPUTE], bound, sizeof tabs[0]);
        gmem_chunk_bind(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->layout, 1, NVN_STAGE_BIT_COMPUTE, tabs);
    }
    rec_vkCmdDispatch(cb, g[0], g[1], g[2]);
    // Must be recorded after the dispatch, as it deals with what the shader has stored.
    if (via_gmem && stores) {
        if (gmir_on()) gmir_after_dispatch(cb);
        else gfast_finish(cb, cs_stage_data(stage));
    }
    if (stores) vc_mark_sbufs(bound);
    g_rstat.stat_dispatches.fetch_add(1, std::memory_order_relaxed);
}
