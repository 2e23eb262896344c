// The renderer's side of preparation: one ShaderRec at a time into programs, compute shaders and
// pipeline records, built on the workers and kept in the preparation tables.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/data_root.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/textures/seams.h"
#include "gpu/shaders/prep.h"

// A graphics record resolves to a program, found by key or translated on the calling thread, and
// gets a pipeline key that is checked against the device before its build job is queued. A
// pipeline job that starts before its program has compiled parks itself, and the compile job
// requeues it. Compute records take a shorter path, with one program and one job. The three tables
// and the duplicate count are shared under prep_lock, parked jobs are held under g_park_lock, and
// prep_pending covers jobs queued, running or parked. Ending preparation saves the pipeline cache
// and logs a summary once.
#define LOG_AREA "[vk] "

std::mutex prep_lock;
PrepTable prep_progs, prep_cs, prep_pipes;

namespace {

constexpr size_t PREP_FIRST_CAP = 1024;
constexpr int REFUSED_LOG_CAP = 20;
constexpr u64 DUMP_ID_BASIS = 0x14650fb0739d0383ull;
// Float is zero, so attribute and target entries that options_from leaves cleared already mean
// float.
constexpr u8 TYPE_FLOAT = 0, TYPE_SINT = 1, TYPE_UINT = 2;

// Raised before a job is handed over and lowered as its last act, so zero means that no job is
// queued, running or parked.
std::atomic<int> prep_pending;
int g_pipe_dups;  // under prep_lock
// Failures found after renderer_prepare had already returned true, indexed by origin 0 or 1.
std::atomic<int> g_failed_later[2];
// Set on the preparing thread and copied into each job, because a worker has its own instance of
// this variable.
thread_local int t_origin;
std::atomic<bool> g_summary_done;
int g_save_msl = -1;

struct PrepJob {
    JobFn fn;
    void* arg;
    int origin;
    std::atomic<u32>* outcome;  // the state that tells whether the build failed (null: not counted)
};

void prep_job_run(void* arg) {
    PrepJob* j = (PrepJob*)arg;
    j->fn(j->arg);
    // The failure is counted before prep_pending drops, so a reader that sees zero pending also
    // sees the final failure counts.
    if (j->outcome && j->outcome->load() == BUILD_FAILED) g_failed_later[j->origin]++;
    delete j;
    prep_pending--;
}

void queue(JobFn fn, void* arg, std::atomic<u32>* outcome) {
    prep_pending++;
    // With synchronous shaders the job runs inside this call, so callers must not hold prep_lock,
    // which prep_pipeline takes itself.
    run_job(prep_job_run, new PrepJob{fn, arg, t_origin, outcome});
}

// Pipeline jobs whose program is still being compiled wait here instead of sleeping on a worker:
// the compile job queues them when it ends. They stay counted in prep_pending meanwhile.
std::mutex g_park_lock;
std::unordered_map<ShaderProgram*, std::vector<void*>> g_parked;
void prep_pipeline(void* arg);

// Relies on compile_program leaving the state ready or failed before g_park_lock is taken. A
// pipeline job then either parked in time to be collected here or sees the final state and goes
// on.
void compile_and_release(void* arg) {
    ShaderProgram* p = (ShaderProgram*)arg;
    compile_program(p);
    std::vector<void*> waiting;
    {
        std::lock_guard<std::mutex> lock(g_park_lock);
        auto it = g_parked.find(p);
        if (it != g_parked.end()) waiting.swap(it->second), g_parked.erase(it);
    }
    // Queued after the lock is released, since a synchronous job would take it again. Calling
    // run_job directly avoids counting the job twice, and origin 0 is unused here because
    // PipeJobArg carries the real one.
    for (void* a : waiting) run_job(prep_job_run, new PrepJob{prep_pipeline, a, 0, nullptr});
}

// True when the job was parked until its program's compile ends.
bool park_while_compiling(ShaderProgram* p, void* job) {
    // Testing the state and parking under one lock keeps the compile from ending in between, which
    // would leave the job in the map for good. The extra count offsets the decrement when the
    // current wrapper returns: 1, then 2, then 1 again.
    std::lock_guard<std::mutex> lock(g_park_lock);
    if (p->state.load() != BUILD_BUSY) return false;
    g_parked[p].push_back(job);
    prep_pending++;
    return true;
}

u8 type_of(u32 fmt, const u8* uns, size_t nu, const u8* sig, size_t ns) {
    for (size_t i = 0; i < nu; i++)
        if (uns[i] == fmt) return TYPE_UINT;
    for (size_t i = 0; i < ns; i++)
        if (sig[i] == fmt) return TYPE_SINT;
    return TYPE_FLOAT;
}

}  // namespace

// Formats in neither list count as float. The element type is one byte, so sizeof gives the number
// of entries.
u8 shader_attr_class(u32 fmt) {
    static const u8 u[] = {3, 8, 11, 15, 20, 23, 27, 32, 35, 39, 44, 47, 62};
    static const u8 s[] = {4, 9, 12, 16, 21, 24, 28, 33, 36, 40, 45, 48};
    return type_of(fmt, u, sizeof u, s, sizeof s);
}

// Narrower than the attribute lists: 27, 32 and 35 are unsigned and 28, 33 and 36 signed as
// attributes, but all six are float as targets.
u8 shader_target_class(u32 fmt) {
    static const u8 u[] = {3, 8, 11, 15, 20, 23, 39, 44, 47, 62};
    static const u8 s[] = {4, 9, 12, 16, 21, 24, 40, 45, 48};
    return type_of(fmt, u, sizeof u, s, sizeof s);
}

namespace {

// Unpacks the flag bits of the record: f = 5 sets flip_y and flip_x for both stages and leaves
// remap_depth, a vertex option only, at 0.
void options_from(const ShaderRec* r, XlatOptions* v, XlatOptions* f) {
    memset(v, 0, sizeof *v);
    memset(f, 0, sizeof *f);
    v->glsl = f->glsl = 1;
    v->flip_y = f->flip_y = r->f & 1;
    v->remap_depth = (r->f >> 1) & 1;
    v->flip_x = f->flip_x = (r->f >> 2) & 1;
    for (u32 i = 0; i < r->na && i < SHADER_REC_ATTRS; i++) v->attr_type[i] = shader_attr_class(r->attrs[i] & 0xFF);
    for (u32 t = 0; t < r->nc && t < SHADER_REC_TARGETS; t++) f->out_type[t] = shader_target_class(r->colors[t]);
}

// An FNV-1a style hash of fragment bytes 48 to 559, at most 512 of them. Code of 48 bytes or fewer
// yields the bare basis.
u64 dump_id_of(const ShaderBlob* fs) {
    u64 h = DUMP_ID_BASIS;
    u32 len = fs->length;
    for (u32 i = 48; i < 560 && i < len; i++) h = (h ^ fs->code[i]) * FNV_PRIME;
    return h;
}

// A stage whose code size was not given is bounded by the bytes handed over, so that no read of
// code or jump tables runs past the copy.
u64 size_or_unknown(const ShaderBlob* b) { return b->size ? b->size : b->length; }

bool usable(const ShaderBlob* b) { return b && b->code && (b->size || b->length); }

void save_glsl(const ShaderProgram* p) {
    if (!rt_env_flag(&g_save_msl, "YQVUZURA_SAVE_MSL")) return;
    make_dirs("build/glsl");
    const char* texts[2] = {p->vr->text, p->fr->text};
    const char* names[2] = {"pvs", "pfs"};
    for (int i = 0; i < 2; i++) {
        char path[96];
        snprintf(path, sizeof path, "build/glsl/%llx_%s.glsl", (unsigned long long)p->dump_id, names[i]);
        if (FILE* f = fopen(path, "wb")) {
            fputs(texts[i], f);
            fclose(f);
        }
    }
}

void refuse(const ShaderRec* r, const char* why) {
    RT_LOG_CAPPED(REFUSED_LOG_CAP, LOG_AREA "preparation: %s record vs %016llx refused: %s\n",
                  r->kind == 'C' ? "compute" : "graphics", (unsigned long long)r->vs, why);
}

// Returns true for a program that is still building; if that build fails later, the job that owns
// it adds to g_failed_later. The size check comes first, so a refused record leaves nothing in the
// table.
bool prepare_compute(const ShaderRec* r, const ShaderBlob* cs) {
    if (const char* why = compute_local_fault(r->l)) {
        refuse(r, why);
        return false;
    }
    u64 key = prog_compute_key(r->vs, r->l[0], r->l[1], r->l[2]);
    {
        std::lock_guard<std::mutex> lock(prep_lock);
        if (ShaderProgram* p = (ShaderProgram*)prep_get(&prep_cs, key)) return p->state.load() != BUILD_FAILED;
    }
    ShaderProgram* p = prog_new(true);
    memcpy(p->local, r->l, sizeof p->local);
    p->vhash = r->vs;
    bool ok = translate_compute(p, cs->code, size_or_unknown(cs), r->vs);
    {
        std::lock_guard<std::mutex> lock(prep_lock);
        // Stored even when translation failed, so a repeat of the key finds this program and does
        // not translate again.
        prep_put(&prep_cs, key, p);
    }
    if (!ok) return false;
    queue(build_compute, p, &p->state);
    return true;
}

// The program of a graphics record: found, or made, translated and queued. Null when it failed.
ShaderProgram* graphics_program(const ShaderRec* r, const ShaderBlob* vs, const ShaderBlob* fs) {
    XlatOptions vo, fo;
    options_from(r, &vo, &fo);
    u64 key = prog_content_key(r->vs, r->fs, &vo, &fo);
    {
        std::lock_guard<std::mutex> lock(prep_lock);
        if (ShaderProgram* p = (ShaderProgram*)prep_get(&prep_progs, key))
            return p->state.load() == BUILD_FAILED ? nullptr : p;
    }
    ShaderProgram* p = prog_new(false);
    p->vcode = vs->code, p->fcode = fs->code;
    p->vsize = size_or_unknown(vs), p->fsize = size_or_unknown(fs);
    // Without a given size the whole blob length is taken as code, so no constant bytes are
    // claimed after it.
    p->vconst = vs->size ? vs->size2 : 0, p->fconst = fs->size ? fs->size2 : 0;
    p->vopt = vo, p->fopt = fo;
    p->vhash = r->vs, p->fhash = r->fs;
    p->dump_id = dump_id_of(fs);
    bool ok = translate_program_now(p);
    if (ok) save_glsl(p);
    // The code belongs to the caller; the executor's checks then use the hashes.
    p->vcode = p->fcode = nullptr;
    {
        std::lock_guard<std::mutex> lock(prep_lock);
        prep_put(&prep_progs, key, p);
    }
    if (!ok) return nullptr;
    // No outcome is passed, because each pipeline job waiting on this program counts its own
    // failure; counting the compile as well would add one too many.
    queue(compile_and_release, p, nullptr);
    return p;
}

// Owned by prep_pipeline, which frees it on every exit except parking, where the parked list holds
// it until the job runs again.
struct PipeJobArg {
    PipelineRecord* rec;  // its key filled and checked
    int origin;
};

void prep_key_fill(PipelineKey* key, ShaderProgram* p, const ShaderRec* r);

}  // namespace

void renderer_prepare_origin(int origin) { t_origin = origin ? 1 : 0; }
int renderer_prepare_failed_later(int origin) { return g_failed_later[origin ? 1 : 0]; }
int renderer_prepare_pending() { return prep_pending; }
// The window is published once the device, its pipeline cache and binaries are set up.
bool renderer_prepare_begin() { return ui_window() != nullptr; }

int prep_pipe_dups() {
    std::lock_guard<std::mutex> lock(prep_lock);
    return g_pipe_dups;
}

// True means accepted, not built. Records with equal pipeline keys are all accepted here and only
// merged in prep_pipeline.
bool renderer_prepare(const ShaderRec* r, const ShaderBlob* s1, const ShaderBlob* s2) {
    if (!usable(s1)) return false;
    if (r->kind == 'C') return prepare_compute(r, s1);
    if (!usable(s2)) return false;
    ShaderProgram* p = graphics_program(r, s1, s2);
    if (!p) return false;
    // The key is filled and checked here, so that a record the device cannot build is counted
    // failed at once and never reaches the driver.
    PipelineRecord* rec = new PipelineRecord();
    prep_key_fill(&rec->key, p, r);
    if (const char* why = pipe_key_fault(&rec->key)) {
        refuse(r, why);
        delete rec;
        return false;
    }
    queue(prep_pipeline, new PipeJobArg{rec, t_origin}, nullptr);
    return true;
}

u64 prep_pipe_key(const PipelineRecord* rec) { return pipe_key_hash(&rec->key); }

namespace {

// A target with a view format renders in the view's format, as the draw's pass does.
u32 colour_formats(const ShaderRec* r, u32 out[8]) {
    // Becomes the highest used slot plus one, so gaps stay inside the count: formats in slots 0
    // and 2 with slot 1 empty give 3, with out[1] left 0.
    u32 count = 0;
    for (u32 t = 0; t < 8; t++) {
        out[t] = 0;
        if (t >= r->nc || !r->colors[t]) continue;
        VkFormat f = r->views[t] ? vk_format(r->views[t]) : vk_image_format(r->colors[t]);
        out[t] = f;
        if (f) count = t + 1;
    }
    return count;
}

bool has_depth_aspect(VkFormat f) { return f != VK_FORMAT_S8_UINT && f != VK_FORMAT_UNDEFINED; }
bool has_stencil_aspect(VkFormat f) {
    return f == VK_FORMAT_S8_UINT || f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT ||
           f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

void prep_key_fill(PipelineKey* key, ShaderProgram* p, const ShaderRec* r) {
    u32 colors[8];
    u32 ncolors = colour_formats(r, colors);
    u32 depth = 0, stencil = 0;
    if (r->d && renderer_format_is_depth(r->d)) {
        VkFormat f = vk_image_format(r->d);
        if (has_depth_aspect(f)) depth = f;
        if (has_stencil_aspect(f)) stencil = f;
    }
    // The values are positional and must follow the field order of PipeKeyInput. It borrows the
    // record's arrays, so the record has to outlive the fill.
    PipeKeyInput in{r->attrs, r->na, r->streams, r->ns, r->colors, r->m, r->b, r->B, r->k, r->t, r->p};
    pipe_key_fill(key, p, &in, colors, ncolors, depth, stencil, r->n ? r->n : 1, nullptr);
}

void prep_pipeline(void* arg) {
    PipeJobArg* a = (PipeJobArg*)arg;
    PipelineRecord* rec = a->rec;
    ShaderProgram* p = rec->key.program;
    // Once parked, the argument may already be running on another worker, so nothing here may
    // touch it again.
    if (park_while_compiling(p, a)) return;
    if (p->state.load() == BUILD_FAILED) {
        rec->state.exchange(BUILD_FAILED);
        g_failed_later[a->origin]++;
        delete rec;
        delete a;
        return;
    }
    u64 key = pipe_key_hash(&rec->key);
    {
        std::lock_guard<std::mutex> lock(prep_lock);
        // The record goes into the table before it is built, so an equal one arriving during the
        // build is dropped as a duplicate. From then on the table keeps the record, and the build
        // itself runs without the lock.
        if (prep_get(&prep_pipes, key)) {
            g_pipe_dups++;
            delete rec;
            delete a;
            return;
        }
        prep_put(&prep_pipes, key, rec);
    }
    build_pipeline(rec);
    if (rec->state.load() == BUILD_FAILED) g_failed_later[a->origin]++;
    else gpl_probe_sample(rec);
    delete a;
}

}  // namespace

void renderer_prepare_end() {
    vk_pipeline_cache_save();
    // The cache is saved on each call, but the summary and the probe run once per process. Nothing
    // here waits for jobs still pending.
    if (g_summary_done.exchange(true)) return;
    size_t n;
    int dups;
    {
        std::lock_guard<std::mutex> lock(prep_lock);
        n = prep_pipes.count;
        dups = g_pipe_dups;
    }
    rt_log(LOG_AREA "prepared %zu pipelines (%d records shared one, vertex input %s)\n", n, dups,
           g_vk.dyn_vertex ? "dynamic" : "in each pipeline");
    if (g_vk.gpl_probe) gpl_probe_run();
}

// ---- Tables ------------------------------------------------------------------------------------------

void* prep_get(const PrepTable* t, u64 key) {
    if (!t->cap) return nullptr;
    // Key 0 marks an empty slot, so it is looked up as 1, just as prep_put stores it.
    if (!key) key = 1;
    // Linear probing with a power-of-two mask: at capacity 1024, key 2047 starts at slot 1023 and
    // wraps to 0. The loop ends because prep_put keeps at least half of the slots empty.
    for (size_t i = key & (t->cap - 1);; i = (i + 1) & (t->cap - 1)) {
        if (!t->slots[i].key) return nullptr;
        if (t->slots[i].key == key) return t->slots[i].rec;
    }
}

namespace {

// An existing key has its record replaced and returns false, so the caller's count rises only for
// new keys.
bool slot_insert(PrepSlot* slots, size_t cap, u64 key, void* rec) {
    size_t i = key & (cap - 1);
    while (slots[i].key && slots[i].key != key) i = (i + 1) & (cap - 1);
    bool fresh = !slots[i].key;
    slots[i] = {key, rec};
    return fresh;
}

}  // namespace

void prep_put(PrepTable* t, u64 key, void* rec) {
    if (!key) key = 1;
    // Grows before inserting: an empty table gets 1024 slots, and with 512 entries it doubles to
    // 2048. Callers hold prep_lock, as the old slot array is freed here.
    if (2 * t->count >= t->cap) {
        size_t cap = t->cap ? t->cap * 2 : PREP_FIRST_CAP;
        PrepSlot* slots = (PrepSlot*)calloc(cap, sizeof(PrepSlot));
        if (!slots) rt_log(LOG_AREA "out of memory for %zu preparation slots\n", cap), abort();
        // Each entry is inserted afresh because its slot depends on the capacity; the count does
        // not change.
        for (size_t i = 0; i < t->cap; i++)
            if (t->slots[i].key) slot_insert(slots, cap, t->slots[i].key, t->slots[i].rec);
        free(t->slots);
        t->slots = slots, t->cap = cap;
    }
    if (slot_insert(t->slots, t->cap, key, rec)) t->count++;
}
