// Compute dispatch: the bound compute program's pipeline found or built, its storage ranges copied
// into the fast ring, its resources bound and the dispatch recorded. Also the shared log of skipped
// draws and dispatches. Executing thread only.
#pragma once
#include <vulkan/vulkan.h>

#include "gpu/gmem/gmem.h"
#include "gpu/shaders/keys.h"
#include "plat/types.h"

struct ShaderProgram;
struct NvnProgram;

// A program's entry for an NVN stage when it has code, else null; the code address of an entry.
const void* cs_program_stage(const NvnProgram* p, u32 stage);
u64 cs_stage_data(const void* stage);

// Why a draw or dispatch was skipped (the renderer statistics name them).
enum : u32 {
    SKIP_NO_PROGRAM = 0,
    SKIP_MISSING_STAGE = 1,
    SKIP_PROGRAM_BUILDING = 2,
    SKIP_PROGRAM_FAILED = 3,
    SKIP_PIPELINE_BUILDING = 4,
    SKIP_PIPELINE_FAILED = 5,
    SKIP_COMPUTE_BUILDING = 6,
    SKIP_COMPUTE_FAILED = 7,
    SKIP_TOPOLOGY = 8,
    SKIP_DEBUG_LIST = 9,
    SKIP_HIDDEN = 10,
    SKIP_VERTEX_LIMITS = 11
};

// Counts a skipped draw (compute false) or dispatch when YQVUZURA_LOG_SKIPS is set.
void skip_note(u32 reason, bool compute);

// ---- Decisions ----------------------------------------------------------------------------------

constexpr u32 CS_FOLD_WIDTH = 64;
constexpr int CS_FOLD_VARIANTS = 4;
constexpr int CS_TABLE = 256;

// The packed dispatch of (x, y, z) one-invocation groups: ceil(x * y * z / 64) groups along x.
// False (out untouched) when that count passes max_x, the device's limit along x.
bool cs_fold_groups(u32 x, u32 y, u32 z, u32 max_x, u32 out[3]);

// A 64-bit FNV fold of the compute hash and local size; 0 becomes 1.
u64 cs_program_key(ShaderHash hash, const u32 local[3]);

// One merged storage range of a dispatch, as heap offsets.
struct CsRange {
    u64 start, end;    // exact bytes
    u64 astart, aend;  // 256-aligned span
    u16 slots;         // the storage slots it serves
};
// The storage ranges of the 16 bindings, merged and sorted. covers answers whether a heap range is
// readable on the GPU; limit cuts the ends. Returns the count, or -1 when more than 16 remain.
int cs_ranges_plan(const SbufRange sbufs[GMEM_SBUF_SLOTS], u64 limit, bool (*covers)(u64, u64),
                   CsRange out[GFAST_RANGES]);
// Fills the 272-byte range table and the copy-back regions for n planned ranges; false (table
// zeroed) when they do not fit the ring below its report words.
bool cs_gmap_fill(const CsRange* r, int n, u32 stamp, u8 table[GMAP_BYTES], VkBufferCopy in[GFAST_RANGES],
                  VkBufferCopy back[GFAST_RANGES]);

// What dispatches of one compute code were seen to do with their storage slots.
constexpr int CSW_ENTRIES = 128;
constexpr u8 CSW_INPUT_AFTER = 8;  // bindings without a store before a slot counts as an input
struct CswEntry {
    u64 key;       // the compute code's address
    u16 written;   // slots a store report named
    u8 bound[GMEM_SBUF_SLOTS];  // saturating counts of reports that bound each slot
};
// Folds one store report into the table; returns the newly written slots, or -1 when the table
// is full and the report is dropped.
int cs_store_fold(CswEntry* tab, int* n, u64 key, u16 written, u16 bound);
// The use class of a slot: 1 the code stores into it, 0 an input, -1 not known.
int cs_use_class(const CswEntry* tab, int n, u64 key, bool stores, int slot);
// The store masks of a finished report: ranges whose word equals the stamp were written.
void cs_report_masks(const GfastRecord& r, const u32* words, u16* written, u16* bound);

// The range table the compute stage's descriptor set hands to the shader.
const u8* cs_gmap_table();

// ---- Program table --------------------------------------------------------------------------------

// The compute program memoised for code, null when none.
ShaderProgram* cs_table_find(const void* code);
void cs_table_put(const void* code, ShaderProgram* p);
// Programs known (fixed table and the map past it).
size_t cs_table_count();
// On the executor reset: every memo goes.
void cs_table_reset();
// The program's packed pipeline for dispatches of (x, y, z) groups is built and used.
bool cs_fold_ready(ShaderProgram* p, u32 x, u32 y, u32 z);

// ---- Diagnostics of a dispatch, each switched on by its own variable ------------------------------

struct XlatResult;
// YQVUZURA_LOG_CS_SBUF: the storage ranges bound to a dispatch of code (compute_sbuf_log.cpp).
void cs_log_sbuf(u64 code, u32 x, u32 y, u32 z, const SbufRange* bound);
// The texture trace's line for a dispatch of code (compute_trace.cpp).
void cs_trace_dispatch(u64 code, u32 x, u32 y, u32 z, const XlatResult* xr);
// YQVUZURA_LOG_GFAST: the fast-ring copies of a dispatch of the program it names (compute_gfast_log.cpp).
void cs_log_gfast(const NvnProgram* program, const CsRange* r, int n);
