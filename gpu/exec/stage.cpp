// Shader resources per stage.
#include "gpu/exec/stage.h"

#include <cstring>

#include "plat/log.h"
#include "gpu/exec/internal.h"
#include "gpu/gmem/gmem.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/submit/submit.h"
#include "translator/maxwell.h"

// Finds and prepares the data that each shader stage reads. Texture handles are looked up in the
// bound tables or in guest constant buffers, and 0 means none was found. The driver block is
// filled with the guest address ranges of storage and, for compute, uniform buffers. Guest
// constant data is copied into transient buffers, memoised in g_gcopy, and on request scanned for
// pointers whose heap chunks still need importing; g_scan remembers whether such scans can find
// anything.
#define LOG_AREA "[vk] "

namespace {

constexpr u32 DEFAULT_CB_SIZE = 256;
constexpr u32 MIN_UBO = 16;
constexpr u32 UPLOAD_ALIGN = 256;
// Driver block layout.
constexpr u32 DRV_GROUPS_AT = 512;
constexpr u32 DRV_CS_UNIFORM_AT = 528;
// The 256 bytes between the uniform and storage tables hold 16 entries of DRV_ENTRY bytes.
constexpr u32 DRV_CS_STORAGE_AT = 784;
constexpr u32 DRV_STORAGE_AT = 272;
// Added to DRV_STORAGE_AT for the fragment stage, whose table thus starts at 1296.
constexpr u32 DRV_FRAGMENT_BASE = 1024;
constexpr u32 DRV_ENTRY = 16;
// Handle offsets in the stage's constant buffers.
constexpr u32 BOUND_HANDLE_LO = 25, BOUND_HANDLE_HI = 287, BOUND_HANDLE_BASE = 32;
// Each range spans 1024 bytes, which is 128 handles at 8 bytes apart.
constexpr u32 SEP_TEXTURE_LO = 360, SEP_TEXTURE_HI = 1383;
constexpr u32 SEP_SAMPLER_LO = 1384, SEP_SAMPLER_HI = 2407;
constexpr u32 FIRST_NVN_CB = 3, LAST_NVN_CB = 20;

struct GcopyEntry {
    u64 addr, len, tag;
    TransientAlloc up;
    u64 heap_limit;  // at the last pointer scan of this data; 0 when not scanned
};
// Must stay a power of two, because the hash is masked to an index. Ranges that share a slot
// replace each other.
constexpr u32 GCOPY_ENTRIES = 4096;
GcopyEntry g_gcopy[GCOPY_ENTRIES];
StageStats g_stats;
int g_no_scan_once = -1;

// Whether uniform data may still point into chunks not imported; the answer holds until the heap
// limit or the imports change.
struct ScanCache {
    u64 limit;
    int imported;
    bool valid, needed;
};
ScanCache g_scan;

// Looks for a chunk below the heap limit that is not imported and stops at the first. The limit
// rounds up to whole chunks: 0x280000 with a shift of 20 gives 3.
bool scan_needed(u64 limit) {
    int imported = gc_stats().imported;
    if (g_scan.valid && g_scan.limit == limit && g_scan.imported == imported) return g_scan.needed;
    int shift = gc_shift();
    bool needed = false;
    if (shift > 0) {
        u64 chunks = (limit + (1ull << shift) - 1) >> shift;
        int n = gc_n() < (i64)chunks ? gc_n() : (int)chunks;
        for (int i = 0; i < n && !needed; i++) needed = !gc_imported(i);
    }
    g_scan = ScanCache{limit, imported, true, needed};
    return needed;
}

// The lazy path: pointers in the data import their chunks, once per data and heap limit.
void scan_pointers(GcopyEntry& e, const void* data, bool fresh) {
    u64 limit = gmem_heap_limit();
    bool once = !rt_env_flag(&g_no_scan_once, "YQVUZURA_VK_NO_SCAN_ONCE");
    // A memo hit under an unchanged heap limit has nothing new to find; freshly copied data or a
    // moved limit goes on to the scan.
    if (once && !fresh && e.heap_limit == limit) {
        g_stats.scans_skipped++;
        return;
    }
    if (!once || scan_needed(limit)) gc_scan_pointers(data, e.len);
    else g_stats.scans_skipped++;
    e.heap_limit = limit;
}

// Returns 0 for a null address, a word beyond limit or unreadable guest memory. The sum is 64-bit
// so that a large q cannot wrap; with limit 256 the last valid q is 252.
u32 read_word(u64 addr, u64 limit, u32 q) {
    if (!addr || (u64)q + 4 > limit || !exec_guest_ok(addr + q, 4, "texture handle")) return 0;
    u32 v;
    memcpy(&v, (const void*)(uintptr_t)(addr + q), 4);
    return v;
}

// One word of the separate handles in constant buffer 2, or 0.
u32 separate_word(u32 stage, u32 q) {
    // Only multiples of 8 pass: 360 is entry 0, 368 is entry 1, and 364 gives 0.
    if (!q || q % 4 || (q & 4)) return 0;
    if (q >= SEP_TEXTURE_LO && q <= SEP_TEXTURE_HI) return st.sep_textures[stage][(q - SEP_TEXTURE_LO) / 8];
    if (q >= SEP_SAMPLER_LO && q <= SEP_SAMPLER_HI) return st.sep_samplers[stage][(q - SEP_SAMPLER_LO) / 8];
    return 0;
}

}  // namespace

// Writes a 16-byte entry: the 64-bit address, the low 32 bits of the size, then a zero word.
void stage_put_range(u8* at, u64 addr, u64 size) {
    u32 lo = (u32)size, zero = 0;
    memcpy(at, &addr, 8);
    memcpy(at + 8, &lo, 4);
    memcpy(at + 12, &zero, 4);
}

u64 shader_texture_handle(u32 stage, const XlatTexSlot& t) {
    if (stage >= EXEC_STAGES) return 0;
    if (!t.bindless) {
        u32 o = t.handle_off;
        if (o < BOUND_HANDLE_LO || o > BOUND_HANDLE_HI) return 0;
        // Offset 32 is slot 0 and 40 is slot 1. The division is signed, so 25 to 31 truncate to
        // slot 0 instead of wrapping.
        i32 n = ((i32)o - (i32)BOUND_HANDLE_BASE) / 8;
        return st.textures[stage][n];
    }
    u32 q = t.cb_off;
    switch (t.cb) {
        case 0:
            if (q % 8 || q < BOUND_HANDLE_LO || q > BOUND_HANDLE_HI) return 0;
            return st.textures[stage][q / 8 - 4];
        case 1: {
            u64 addr;
            u32 second;
            if (!program_stage_constants(st.program, stage, &addr, &second)) return 0;
            return read_word(addr, second, q);
        }
        // The texture and sampler parts sit in separate words and are joined by OR; an offset of 0
        // contributes nothing.
        case 2: return separate_word(stage, q) | separate_word(stage, t.cb_off2);
        default:
            if (t.cb < FIRST_NVN_CB || t.cb > LAST_NVN_CB) return 0;
            {
                const GuestRange& u = st.uniform[stage][t.cb - FIRST_NVN_CB];
                return read_word(u.addr, u.size, q);
            }
    }
}

// The bound size is cut to what the shader declares, or to STAGE_DYNAMIC_UBO_MAX when it indexes
// dynamically. With 300 declared and no indexing, 4096 bound gives 300, 64 gives 64 and 8 gives
// 16.
u32 stage_ubo_length(u64 bound, u32 shader_size, bool indexed) {
    u32 n = shader_size ? shader_size : DEFAULT_CB_SIZE;
    u64 len = bound == 0 ? n : bound;
    u64 cap = indexed ? STAGE_DYNAMIC_UBO_MAX : n;
    if (bound && len > cap) len = cap;
    return len < MIN_UBO ? MIN_UBO : (u32)len;
}

u32 stage_driver_descriptors(u32 stage, u32 s) {
    u32 base = (stage == NVN_STAGE_FRAGMENT ? DRV_FRAGMENT_BASE : 0) + DRV_STORAGE_AT;
    // Without this test the unsigned subtraction below would wrap for a block that ends before the
    // table. A size of 300 outside the fragment stage gives 2, counting the partial entry.
    if (base >= s) return 0;
    u32 k = (s - base + DRV_ENTRY - 1) / DRV_ENTRY;
    return k < EXEC_STORAGE_SLOTS ? k : EXEC_STORAGE_SLOTS;
}

u32 stage_driver_block(u32 stage, u32 shader_size, u32 gx, u32 gy, u32 gz, u8 out[STAGE_DRIVER_MAX]) {
    u32 s = shader_size ? shader_size : DEFAULT_CB_SIZE;
    if (s > STAGE_DRIVER_MAX) s = STAGE_DRIVER_MAX;
    if (stage == NVN_STAGE_COMPUTE) {
        // Compute clears and fills the full tables whatever the shader's size, so out must have
        // room for STAGE_DRIVER_MAX bytes.
        memset(out, 0, STAGE_DRIVER_MAX);
        u32 g[3] = {gx, gy, gz};
        memcpy(out + DRV_GROUPS_AT, g, sizeof g);
        for (u32 k = 0; k < EXEC_STORAGE_SLOTS; k++) {
            stage_put_range(out + DRV_CS_UNIFORM_AT + DRV_ENTRY * k, st.uniform[stage][k].addr, st.uniform[stage][k].size);
            stage_put_range(out + DRV_CS_STORAGE_AT + DRV_ENTRY * k, st.storage[stage][k].addr, st.storage[stage][k].size);
        }
        return s < STAGE_COMPUTE_DRIVER_MIN ? STAGE_COMPUTE_DRIVER_MIN : s;
    }
    if (stage >= EXEC_STAGES) return 0;
    memset(out, 0, s);
    u32 base = (stage == NVN_STAGE_FRAGMENT ? DRV_FRAGMENT_BASE : 0) + DRV_STORAGE_AT;
    u32 k = stage_driver_descriptors(stage, s);
    for (u32 i = 0; i < k; i++) {
        // The last descriptor may straddle the block's end: only what fits is written.
        u8 entry[DRV_ENTRY];
        stage_put_range(entry, st.storage[stage][i].addr, st.storage[stage][i].size);
        u32 at = base + DRV_ENTRY * i;
        memcpy(out + at, entry, at + DRV_ENTRY <= s ? DRV_ENTRY : s - at);
    }
    return s;
}

// Returns the earlier copy while address, length and contents tag all match, and otherwise makes a
// new one. An unreadable range yields zeros, so the shader still gets a buffer of the asked
// length.
TransientAlloc stage_guest_upload(u64 addr, u64 len, bool lazy_scan) {
    u64 tag = exec_contents_tag();
    u64 h = addr * 0x9E3779B97F4A7C15ull ^ len * 0xC2B2AE3D27D4EB4Full;
    GcopyEntry& e = g_gcopy[(h ^ (h >> 32)) & (GCOPY_ENTRIES - 1)];
    if (e.tag == tag && e.addr == addr && e.len == len && e.up.buffer) {
        g_stats.memo_hits++;
        if (lazy_scan) scan_pointers(e, e.up.mapped, false);
        return e.up;
    }
    TransientAlloc up = vk_transient(len, UPLOAD_ALIGN);
    bool ok = exec_guest_ok(addr, len, "constant data");
    if (ok)
        memcpy(up.mapped, (const void*)(uintptr_t)addr, len);
    else
        memset(up.mapped, 0, len);
    // A heap limit of 0 marks the data as not scanned, so a later hit with lazy_scan still scans
    // it.
    e = GcopyEntry{addr, len, tag, up, 0};
    g_stats.uploads++;
    if (lazy_scan && ok) scan_pointers(e, up.mapped, true);
    return up;
}

StageStats stage_stats() { return g_stats; }

void stage_count_driver(bool reused) { (reused ? g_stats.driver_reused : g_stats.driver_uploads)++; }
