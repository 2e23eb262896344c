// Guest memory made visible to shaders.
//
// Game shaders read and write the game's heap (the 16 GiB alias window at 0x7240000000) through
// global addresses. How that window reaches the GPU is decided once per process:
//   - lazy chunks: 16 MiB pieces imported as Vulkan buffers on demand, found by shaders through a
//     chunk table of device addresses; accesses to a chunk not imported yet are counted and the
//     chunk is imported for the next frame (and remembered in "cache/gmem_chunks.txt");
//   - windows: one import of the heap, bound as gc_n storage buffers of 2^gc_shift bytes;
//   - one buffer: one import of the heap bound as one storage buffer;
//   - copies: without host import the bound ranges are copied into a buffer of our own and the
//     GPU's stores are merged back word by word (see gmir_ below);
//   - zero: reads return zero.
//
// Everything here runs on the thread that executes command lists, except the decision, which any
// thread translating shaders may trigger first, and the statistics readers.
#pragma once
#include <vulkan/vulkan.h>

#include <string>
#include <vector>

#include "plat/types.h"

constexpr u64 GMEM_BASE = 0x7240000000ull;       // the alias window: the game's heap
constexpr u64 GMEM_WINDOW = 0x400000000ull;      // its size, 16 GiB
constexpr u64 GMEM_GUEST_END = GMEM_BASE + GMEM_WINDOW;
constexpr int GC_MAX_CHUNKS = 1024;
constexpr u64 GC_TABLE_BYTES = 16 * GC_MAX_CHUNKS;      // "GChunks"
constexpr u64 GC_MISS_BYTES = 8 * GC_MAX_CHUNKS;        // "GMiss": counters, then lowest words
constexpr u64 GC_DUMMY_BYTES = 4096;
constexpr int GC_DIRECT = 4;                            // direct chunks of a draw ("GDirect")
constexpr u32 GDIRECT_BYTES = 16 * GC_DIRECT;
constexpr int GMEM_STAGES = 6;                          // NVN stages; 5 is compute
constexpr int GMEM_STAGE_COMPUTE = 5;
constexpr int GMEM_SBUF_SLOTS = 16;
constexpr const char* GC_REMEMBER_FILE = "cache/gmem_chunks.txt";

// ---- The mode decision (pure) -------------------------------------------------------------------

struct GmirFacts {
    bool device;               // a Vulkan device exists
    bool host_import;          // VK_EXT_external_memory_host usable
    const char* env_no_gmem;   // YQVUZURA_VK_NO_GMEM (null: unset)
    const char* env_mirror;    // YQVUZURA_VK_GMEM_MIRROR
    bool host_short;           // imported memory cannot reach the whole heap from shaders here
};
// Whether shader global memory is served by copies; line gets the log text ("" for none).
bool gmir_decide(const GmirFacts& f, std::string* line);

struct GmemFacts {
    bool gmir;                 // copies mode
    bool host_import;
    bool lazy_wanted;          // g_vk.gmem_lazy
    bool bda;                  // buffer device addresses enabled
    bool shader_stores;        // stores from vertex and fragment shaders
    u64 max_sb_range;          // maxStorageBufferRange
    u32 max_stage_sb;          // maxPerStageDescriptorStorageBuffers
    u32 max_set_sb;            // maxDescriptorSetStorageBuffers
    const char* env_chunk_mb;  // YQVUZURA_VK_GMEM_CHUNK_MB
    const char* env_fs_miss;   // YQVUZURA_VK_GMEM_FS_MISS
};
struct GmemMode {
    int shift = 0;   // log2 of the chunk or window size; 0: neither
    int n = 0;       // chunks or windows
    bool lazy = false, fs_miss = false, mirror = false;
    // Without copies: the storage buffers over the import cannot reach every byte of the heap the
    // window may hold (a window or the one buffer is larger than the device's range).
    bool short_range = false;
    std::vector<std::string> log;
};
GmemMode gmem_decide_mode(const GmemFacts& f);

// ---- The decided mode ------------------------------------------------------------------------------

// Runs the decision once when a device exists (any thread; later callers wait for the first).
void backend_guest_heap_prepare();
void gmem_chunk_decide();
// Copies mode; false without caching before a device exists.
bool gmir_on();
// The decision's results (valid after gmem_chunk_decide).
int gc_shift();
int gc_n();
bool gc_lazy();
// The translator's switches for the decided mode, set before every translation.
void gmem_translator_switches();

// ---- The imported heap ------------------------------------------------------------------------------

// Bytes of the window shaders may reach now: the used part rounded up to 64 KiB (at least the
// snapshot ring's end while snapshots are on), at most 16 GiB.
u64 gmem_heap_limit();
// Imports size bytes of host memory at ptr as a buffer (with a device address when asked).
VkResult host_import_ptr(void* ptr, u64 size, VkBuffer* buf, VkDeviceMemory* mem, bool device_address);
// 1 when the imported memory is not host-coherent, 0 when it is, -1 before the first import.
int gmem_heap_cc();

// Imports chunk i; true when it is imported afterwards.
bool gc_import(int i);
// Records a chunk shaders reached without a bind, and rewrites the remembered-chunk file.
void gc_remember(int i);
bool gc_imported(int i);
bool gc_lazy_active();
int gc_chunk_count();
u64 gc_chunk_offset(int i);
// Takes chunk i's miss count and lowest missed word (both reset).
u32 gc_take_misses(int i, u32* lowest);
struct ChunkStats {
    int imported;
    u64 bytes;
    bool chunked;
    bool lazy;
};
ChunkStats gc_stats();
// The buffer, size and device address of chunk i (null buffer when not imported).
struct GcChunkInfo {
    VkBuffer buffer;
    u64 size;
    u64 address;
};
GcChunkInfo gc_chunk(int i);

struct GmemRange {
    VkBuffer buffer;
    u64 offset;
    u64 range;
};
// The whole-heap import ("GMem"), imported or grown first; a zero page when there is none.
GmemRange gmem_info();
// Whether [o, o + l) of the window can be read on the GPU from imported memory now.
bool gmem_covers(u64 heap_offset, u64 length);
// Records copies between buf and guest memory. Regions' guest side is a heap offset: the
// destination with into_guest, else the source. Pieces outside the imported heap are skipped.
void gmem_copy(VkCommandBuffer cb, VkBuffer buf, const VkBufferCopy* regions, int count, bool into_guest);
// Imports the chunks that 64-bit words of uniform data point into (at most 48 per process).
void gc_scan_pointers(const void* data, u64 length);

// One storage buffer binding of a stage: guest address and size.
struct SbufRange {
    u64 address;
    u64 size;
};
// The chunk set for the current submission (key: 4 chunk indices, -1 for none).
VkDescriptorSet gmem_chunk_set(const int key[GC_DIRECT]);
// The set layout shaders of the decided mode use for the chunk set.
VkDescriptorSetLayout gmem_chunk_layout();
// Imports what the stages' bound storage buffers (sbufs[stage][slot]) need and binds the chunk
// set; graphics with lazy chunks also pushes the 64 GDirect bytes at offset 0.
void gmem_chunk_bind(VkCommandBuffer cb, VkPipelineBindPoint bp, VkPipelineLayout layout, u32 set_index,
                     u32 stage_mask, const SbufRange (*sbufs)[GMEM_SBUF_SLOTS]);
// Imports the chunks shaders missed before their import (after a present's submission).
void gmem_handle_misses();
// On a reboot of the game: imports, chunk sets, copies and snapshots go; the decision and the
// remembered chunks stay.
void gmem_reset();

// ---- Shader-memory copies (copies mode) --------------------------------------------------------

constexpr u64 GMIR_BYTES = 0x6000000;     // 96 MiB
constexpr u64 GMIR_RING_BYTES = 0x4000000;  // the read-only ring, the store areas above
constexpr int GMIR_SLOTS = 128;
constexpr int GMIR_REGIONS = 4;
constexpr int GMAP_RANGES = 16;
constexpr u32 GMAP_BYTES = 272;
// Creates the copies buffer once.
void gmir_init();
VkBuffer gmir_buffer();
// Copies the stage's bound ranges (sbufs: its 16 storage buffers; ubufs: with stage 5 its 18
// uniform buffers, or null) and fills the 272-byte range table. cb: the dispatch's command buffer
// or null.
void gmir_table(int stage, bool stores, VkCommandBuffer cb, const SbufRange* sbufs, const SbufRange* ubufs,
                u8 table[GMAP_BYTES]);
// The copy slot holding all of [addr, addr + len), brought up to date for the submission being
// recorded: the range's offset in gmir_buffer(). False without one.
bool gmir_vertex_slot(u64 addr, u64 len, u64* off);
// Captures the stored slots of the dispatch just recorded.
void gmir_after_dispatch(VkCommandBuffer cb);
// Writes back what finished submissions stored. Caller holds gmir_lock (gmir_merge_if_present
// takes it).
void gmir_merge_locked();
void gmir_merge_if_present();
bool gmir_slot_reclaim(u64 before, bool force);
// Slots in use (for tests and statistics).
int gmir_slots_used();

// The write-back rule of one finished store region, on host memory: for every word the GPU changed
// (region differs from start) that the CPU did not touch (cpu_bits clear), compare-and-swap the
// guest word from shadow to the GPU's value; the shadow and every newer start block take the GPU's
// value. Returns the words written into guest memory.
u64 gmir_merge_words(u32* guest, u32* shadow, const u32* region, const u32* start, const u8* cpu_bits,
                     u32** newer, int nnewer, u64 words);
// Word runs of guest that differ from shadow (runs may bridge equal stretches when bridge is set and
// a difference follows within 16 words). Calls emit(first word, count) per run. Returns the runs.
using GmirRunFn = void (*)(u64 first, u64 count, void* ctx);
int gmir_diff_runs(const u32* guest, const u32* shadow, u64 words, bool bridge, GmirRunFn emit, void* ctx);

// ---- Page write tracking ------------------------------------------------------------------------

// Decides once whether page write tracking works; allocates the tables.
bool pt_init();
// Queries the OS for [a, a + len), stamps the written pages with a new generation (out) and answers
// whether any page has a stamp above since: 1 yes, 0 no, -1 no answer (with gpu_check: also when a
// page may be written by the GPU).
int pages_written(u64 a, u64 len, u32 since, u32* out, bool gpu_check);
int vk_pages_changed(u64 a, u64 len, u32 since, u32* out);
// The same answer from the stamps alone.
int pages_seen_written(u64 a, u64 len, u32 since);
// The same answer from the stamps alone, -1 also when a page may be written by the GPU.
int vk_pages_seen_changed(u64 a, u64 len, u32 since);
// Marks the pages of the stage's bound storage buffers as GPU-written.
void vc_mark_sbufs(const SbufRange* sbufs);
// Whether a page of [lo, hi) (window offsets) is marked as GPU-written.
bool pt_gpu_marked(u64 lo, u64 hi);
// Under gw_inv_lock: drops GPU-write records whose submission completed.
void gw_inv_drop_done(u64 done);
int gw_inv_count();
// The query the page tracking asks (tests replace it to script the OS's answers).
using PtQuery = i64 (*)(u64 base, u64 size, u64* addrs, int capacity, u64* page_size);
void pt_set_query(PtQuery q);

// ---- Storage snapshots -------------------------------------------------------------------------

// One storage range the snapshots know.
struct RsEntry {
    u64 address, length;
    u64 copy;       // guest address of the snapshot in the ring, 0: none
    u64 pristine;   // a second copy of the same bytes (compute-bound ranges), 0: none
    u64 hash;       // content hash at the last copy or probe
    u64 last_frame;
    u64 watch_start;
    u64 part_hash[3];
    u32 level;
    u32 watch_gen;
    u32 checks;
    u8 state;       // 0 probe, 1 copy, 2 in place
    u8 gpu_parts;   // bit 0 first part, 1 inner pages, 2 last part: changed with no CPU write
    u8 use;         // bit 0 a program stores into it, 1 an input, 2 not known
    u8 cpu_own;
    u8 compute;
    u8 draw;
};
// The content hash of snapshots: 64-bit words folded FNV-style; trailing bytes are not hashed.
u64 snap_hash(const void* bytes, u64 n);
// Snapshots are on (decided at the first call after the game mapped window memory).
bool snap_on();
// Builds the stage's effective storage table from its bound ranges for the slots in mask.
void snap_apply(int stage, u32 mask, const SbufRange* bound);
// The table readers of the stage's storage buffers use: the effective one while it is on.
const SbufRange* snap_effective(int stage, const SbufRange* bound);
u64 ring_take(u64 n);
u64 rs_copy_make(RsEntry* e, u64 hash);
void rs_log(const RsEntry* e, const char* text, bool compute, u64 frame);
// The "[snap]" lines (gmem_snap_log.cpp); callers cap how many they write.
void snap_log_range(const RsEntry* e, const char* text, bool compute, u64 frame);
void snap_log_gpu_written(const RsEntry* e, const char* part);
void snap_log_ring_full(u64 bytes);
void snap_log_remade(const RsEntry* e, u64 kept, u64 frame);
// A compute program's report names storage slots it stores into that were not known to.
void snap_log_compute_stores(u64 program, u32 slots);
bool watch_on();
int watch_check(RsEntry* e);
int snap_entries();
const RsEntry* snap_entry(u64 address, u64 length);
// YQVUZURA_LOG_BINDS: one bound range of the frame the CPU rewrote before the next frame bound
// again (gmem_race.cpp).
void gmem_log_race(u64 frame, const char* kind, u64 address, u64 length, u32 pool_flags);
// YQVUZURA_LOG_BINDS: notes one bound range (kind 0 vertex, 1 index, 2 storage, 3 compute storage)
// of the frame being executed; a new frame reports the last one's ranges the CPU rewrote.
void bind_note(int kind, u64 address, u64 length);

// What snapshots need from the executor, the memory pools and the present path.
// The frame of the work being executed.
u64 renderer_exec_frame();
// The flags of the memory pool holding a guest address (bit 31: no listed pool holds it).
u32 nvn_pool_flags_at(u64 address);
// The use class of the bound compute program's storage slot: 1 stores, 0 an input, -1 not known.
int snap_cs_class(int slot);

// ---- The fast storage ring of compute dispatches (host import) ----------------------------------

constexpr u64 GFAST_BYTES = 0x2000000;           // 32 MiB
constexpr u64 GFAST_WORDS_AT = 0x1FFFF00;        // the words shaders write per range
constexpr int GFAST_RANGES = 16;
constexpr int GFR_RECORDS = 4096;
constexpr u64 GFR_RECORD_BYTES = 64;
struct GfastRecord {
    u64 seq;
    u64 key;
    u32 stamp;
    u8 slots[32];
    u8 n;
    u8 busy;
};
// Creates the ring once; {buffer, 0, 32 MiB}.
GmemRange gfast_info();
// The dispatch being prepared: its copy-back regions (ring offsets to heap offsets), per-range slot
// bytes and stamp. Set by compute dispatch before the dispatch is recorded.
void gfast_prepare(const VkBufferCopy* back, int n, const u8 slots[32], u32 stamp);
int gfast_pending();
// After a dispatch the fast ring served: the shaders' range words go to a readback record (key:
// the bound compute program's data address, 0 none) and the ranges are copied back into guest
// memory.
void gfast_finish(VkCommandBuffer cb, u64 key);
// Readback record i and its words (valid once its submission completed).
const GfastRecord* gfast_record(int i);
const u32* gfast_words(int i);
// Readback record i has been read: its slot is free for a later dispatch.
void gfast_record_done(int i);
