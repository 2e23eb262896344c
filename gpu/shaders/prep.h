// Preparation of programs and pipelines ahead of play, and the seen list.
//
// Preparation reads pipeline-key lines (the built-in list, or YQVUZURA_SHADER_LIST, then the
// records met in earlier play from "cache/shader_seen.txt"), finds each shader's code by hash in
// the game's "BNSH" containers, and hands record and code to the renderer, which translates on the
// calling thread and builds on the workers. What it made sits in three tables where the executor
// finds it later.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "gpu/shaders/keys.h"

struct ShaderProgram;
struct PipelineRecord;

// One stage's code as preparation hands it over.
struct ShaderBlob {
    const u8* code;  // heap copy, zero-padded by 256 bytes; the caller frees it
    u32 length;      // size + size2
    u32 zero0;
    u64 zero1;
    u32 size;   // code size in bytes (0 = not given)
    u32 size2;  // constant data after the code
};

// ---- Renderer side ---------------------------------------------------------------------------------

bool renderer_prepare_begin();
// Queues the builds of one record; false when its translation failed now or before.
bool renderer_prepare(const ShaderRec* rec, const ShaderBlob* stage1, const ShaderBlob* stage2);
int renderer_prepare_pending();
void renderer_prepare_end();
// Builds queued by preparation that ended failed, by the origin set when they were queued.
int renderer_prepare_failed_later(int origin);
// Which list the next renderer_prepare calls come from (0 main, 1 seen); for the failure counts.
void renderer_prepare_origin(int origin);

// The preparation tables: open addressing of {key, record}, guarded by prep_lock.
struct PrepSlot {
    u64 key;
    void* rec;
};
struct PrepTable {
    PrepSlot* slots = nullptr;
    size_t cap = 0, count = 0;
};
void* prep_get(const PrepTable* t, u64 key);
void prep_put(PrepTable* t, u64 key, void* rec);
extern std::mutex prep_lock;
extern PrepTable prep_progs, prep_cs, prep_pipes;
// The table key of a pipeline record's key.
u64 prep_pipe_key(const PipelineRecord* rec);
// Records whose pipeline key was prepared already.
int prep_pipe_dups();

// The graphics-pipeline-library probe (a measurement, only with gpl_probe of g_vk): prepared
// records become samples (at most 256), and the first renderer_prepare_end measures them.
// Whether the probe runs (YQVUZURA_VK_GPL_PROBE) on a device whose driver has the graphics
// pipeline library (driver_has); a wanted probe the driver cannot run is logged and skipped.
bool gpl_probe_wanted(bool driver_has);
void gpl_probe_sample(const PipelineRecord* rec);
void gpl_probe_run();
// How many samples a probe measures: the switch's number (below 2: 20; at most 256), at most samples.
int gpl_probe_count(const char* env, size_t samples);

// ---- Preparation ----------------------------------------------------------------------------------

using PrepProgress = void (*)(int done, int total);
// True when preparation ran; false without a list or without a GPU device.
bool shader_prep_run(const char* romfs, PrepProgress progress, const std::atomic<u32>* skip);
void shader_prep_boot(const char* romfs);
const char* shader_prep_shipped_list();
// The index of shader code: number of shaders found and the id of the set.
size_t shader_prep_index_size();
u64 shader_prep_index_id();
// Indexes the container at offset in one buffer; returns how many shaders were added. Code that
// overlaps code indexed already in the same file (since the last reset) is skipped.
int idx_bnsh(const u8* bytes, size_t size, size_t offset, u32 file);
// Drops the index, so the next preparation builds it again.
void shader_prep_index_reset();
// Replaces the built-in list (before its first use; tests).
void shader_prep_use_list(const char* text);

// ---- Seen list -------------------------------------------------------------------------------------

bool shader_seen_on();
void shader_seen_note(const ShaderRec* rec);
bool shader_seen_shipped(const char* line);
// The whole file ("" when missing) and the id of its header line (0 without one).
std::string shader_seen_read(u64* id);
// Preparation knows the game's shader set: sets the id and, with text, rewrites the file.
void shader_seen_prep_done(u64 id, const std::string* text);
// Runs a batch now (the writer's work); for tests and quit.
void shader_seen_flush();
// Forgets everything noted and loaded in this run (tests start each case from nothing).
void shader_seen_reset();
// Where the list lives ("cache/shader_seen.txt").
extern const char* const SHADER_SEEN_PATH;
