// Programs at draw time: the one-entry memo, the program table, adoption of prepared programs,
// the translator thread and the per-frame wait budget for shader builds.
//
// A table entry stands for one pair of stage code addresses translated with one set of options.
// It keeps its own stale checks of the code at those addresses, so a program shared by several
// entries (a prepared one) is never taken for stale because another entry's code changed.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/data_root.h"
#include "core/fatal.h"
#include "plat/log.h"
#include "nvn/objects.h"
#include "gpu/compute/compute.h"
#include "gpu/device/device.h"
#include "gpu/draw/draw.h"
#include "gpu/draw/program.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/present/present.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/shaders/prep.h"
#include "gpu/exec/stage.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

#define LOG_AREA "[shader] "

namespace {

constexpr u32 PROG_TAB_FIRST = 4096;
constexpr u64 BUILD_WAIT_DEFAULT_NS = 10'000'000;
constexpr u64 BUILD_WAIT_STEP_NS = 100'000;
constexpr u32 COLOR_OUTPUTS = 8;

// What tells two draw-time programs apart.
struct ProgIdentity {
    u64 vaddr, faddr;
    XlatOptions vopt;
    u8 fout[COLOR_OUTPUTS];
};

struct ProgEntry {
    ProgIdentity id;
    ShaderProgram* program;
    bool owned;  // made for this entry (a prepared program belongs to shader preparation)
    ProgramFingerprint vcheck, fcheck;
};

struct ProgSlot {
    u64 hash;  // 0: free
    ProgEntry* entry;
};

ProgSlot* g_tab;
u32 g_tab_cap, g_tab_count;
// A program that changed code or a reboot took from its entry, with the pipelines made for it:
// recorded work of the submission being built may still use them, and its builds may still run.
struct Retired {
    ShaderProgram* program;
    std::vector<PipelineRecord*> pipes;
    u64 seq;  // freed once this submission completed
};
std::vector<Retired> g_retired;
u64 g_retired_look;  // the submission being built at the last look for finished ones
u64 g_retired_freed;
ProgEntry* g_memo;
ShaderProgram* g_current;
int g_no_memo = -1;
int g_sync = -1;

struct WaitBudget {
    bool read;
    u64 budget_ns;
    u64 present_count;
    u64 spent_ns;
};
WaitBudget g_wait;

struct TJob {
    JobFn fn;
    void* arg;
    TJob* next;
};
// Never destroyed: the translator thread may still wait on them while the process ends.
std::mutex& tjobs_lock = *new std::mutex;
std::condition_variable& tjobs_cond = *new std::condition_variable;
TJob* tjobs_head;
TJob* tjobs_tail;
bool tjobs_started;
std::atomic<u32> tjobs_pending;

bool same_identity(const ProgIdentity& a, u64 vaddr, u64 faddr, const XlatOptions* vopt, const XlatOptions* fopt) {
    return a.vaddr == vaddr && a.faddr == faddr && memcmp(&a.vopt, vopt, sizeof(XlatOptions)) == 0 &&
           memcmp(a.fout, fopt->out_type, COLOR_OUTPUTS) == 0;
}

bool same(const ProgIdentity& a, const ProgIdentity& b) {
    return a.vaddr == b.vaddr && a.faddr == b.faddr && memcmp(&a.vopt, &b.vopt, sizeof(XlatOptions)) == 0 &&
           memcmp(a.fout, b.fout, COLOR_OUTPUTS) == 0;
}

u64 identity_hash(const ProgIdentity& id) {
    u8 buf[8 + 8 + sizeof(XlatOptions) + COLOR_OUTPUTS];
    memcpy(buf, &id.vaddr, 8);
    memcpy(buf + 8, &id.faddr, 8);
    memcpy(buf + 16, &id.vopt, sizeof(XlatOptions));
    memcpy(buf + 16 + sizeof(XlatOptions), id.fout, COLOR_OUTPUTS);
    u64 h = shader_code_hash(buf, sizeof buf);
    return h ? h : 1;
}

u32 first_probe(u64 h, u32 cap) { return (u32)(((h >> 31) ^ h) & (cap - 1)); }

// Caller made sure a free slot exists.
ProgSlot* probe(ProgSlot* tab, u32 cap, u64 h, const ProgIdentity& id) {
    for (u32 i = first_probe(h, cap);; i = (i + 1) & (cap - 1)) {
        ProgSlot* s = &tab[i];
        if (!s->hash) return s;
        if (s->hash == h && same(s->entry->id, id)) return s;
    }
}

// Doubles the table before it is three quarters full, so every probe meets a free slot.
void table_make_room() {
    if (g_tab && (u64)(g_tab_count + 1) * 4 <= (u64)g_tab_cap * 3) return;
    u32 cap = g_tab ? g_tab_cap * 2 : PROG_TAB_FIRST;
    ProgSlot* tab = static_cast<ProgSlot*>(calloc(cap, sizeof(ProgSlot)));
    if (!tab) rt_fatal_msg("out of memory for %u program table entries", cap);
    for (u32 i = 0; i < g_tab_cap; i++) {
        ProgSlot& s = g_tab[i];
        if (s.hash) *probe(tab, cap, s.hash, s.entry->id) = s;
    }
    free(g_tab);
    g_tab = tab, g_tab_cap = cap;
}

// ---- Translator thread -------------------------------------------------------------------------------

void translator() {
    for (;;) {
        TJob* j;
        {
            std::unique_lock<std::mutex> lock(tjobs_lock);
            tjobs_cond.wait(lock, [] { return tjobs_head != nullptr; });
            j = tjobs_head;
            tjobs_head = j->next;
            if (!tjobs_head) tjobs_tail = nullptr;
        }
        j->fn(j->arg);
        delete j;
        tjobs_pending.fetch_sub(1);
    }
}

void translator_queue(JobFn fn, void* arg) {
    tjobs_pending.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(tjobs_lock);
        if (!tjobs_started) {
            std::thread(translator).detach();
            tjobs_started = true;
        }
        TJob* j = new TJob{fn, arg, nullptr};
        (tjobs_tail ? tjobs_tail->next : tjobs_head) = j;
        tjobs_tail = j;
    }
    tjobs_cond.notify_one();
}

void save_stage_text(const void* code, const char* name, const char* text) {
    char path[96];
    snprintf(path, sizeof path, "build/glsl/%llx_%s.glsl", (unsigned long long)(uintptr_t)code, name);
    if (FILE* f = fopen(path, "wb")) {
        fputs(text, f);
        fclose(f);
    }
}

// The translator job: translation here, compilation on the workers. A failed translation has set
// the failed state already.
void translate_program(void* arg) {
    ShaderProgram* p = static_cast<ShaderProgram*>(arg);
    if (!translate_program_now(p)) return;
    if (rt_env_on("YQVUZURA_SAVE_MSL")) {
        make_dirs("build/glsl");
        save_stage_text(p->vcode, "vs", p->vr->text);
        save_stage_text(p->fcode, "fs", p->fr->text);
    }
    run_job(compile_program, p);
}

// ---- Programs ----------------------------------------------------------------------------------------

ShaderProgram* adopt_prepared(ShaderHash vh, ShaderHash fh, u64 content_key) {
    if (!vh || !fh) return nullptr;
    std::lock_guard<std::mutex> lock(prep_lock);
    if (!prep_progs.count) return nullptr;
    return static_cast<ShaderProgram*>(prep_get(&prep_progs, content_key));
}

// The program for the stages' code: a prepared one (not owned), or a new one queued for translation.
ShaderProgram* make_program(const void* vs, const void* fs, const XlatOptions* vopt, const XlatOptions* fopt,
                            bool* owned) {
    ShaderHash vh = shader_stage_hash(vs), fh = shader_stage_hash(fs);
    u64 key = prog_content_key(vh, fh, vopt, fopt);
    *owned = false;
    if (ShaderProgram* p = adopt_prepared(vh, fh, key)) return p;
    *owned = true;
    shader_first_visit("program", vh, fh, key);
    ShaderProgram* p = prog_new(false);
    StageCode v = shader_stage_code(vs), f = shader_stage_code(fs);
    p->vcode = v.code, p->fcode = f.code;
    p->vsize = v.size ? v.size : PROG_SIZE_UNKNOWN;
    p->fsize = f.size ? f.size : PROG_SIZE_UNKNOWN;
    p->vconst = v.size2, p->fconst = f.size2;
    p->vopt = *vopt, p->fopt = *fopt;
    p->state.store(BUILD_BUSY);
    if (rt_env_set_flag(&g_sync, "YQVUZURA_SYNC_SHADERS")) translate_program(p);
    else translator_queue(translate_program, p);
    return p;
}

bool still_building(const Retired& r) {
    if (r.program->state.load(std::memory_order_acquire) == BUILD_BUSY) return true;
    for (const PipelineRecord* rec : r.pipes)
        if (rec->state.load(std::memory_order_acquire) == BUILD_BUSY) return true;
    return false;
}

// Everything a draw-time program made: its pipelines, modules, pipeline layout, translations and
// memos. Its set layouts are shared with programs of the same bindings and stay.
void program_free(const Retired& r) {
    ShaderProgram* p = r.program;
    for (PipelineRecord* rec : r.pipes) {
        if (rec->pipe) vkDestroyPipeline(g_vk.dev, rec->pipe, nullptr);
        delete rec;
    }
    for (VkShaderModule m : {p->vmod, p->fmod, p->fmod_late})
        if (m) vkDestroyShaderModule(g_vk.dev, m, nullptr);
    if (p->layout) vkDestroyPipelineLayout(g_vk.dev, p->layout, nullptr);
    maxwell_free(p->vr);
    maxwell_free(p->fr);
    delete p->key_memo;
    stage_set_memos_free(p);
    delete p;
}

// Frees the retired programs whose submission completed; looks once per submission.
void retired_collect() {
    if (g_retired.empty() || !g_vk.dev) return;
    u64 pending = vk_pending_seq();
    if (pending == g_retired_look) return;
    g_retired_look = pending;
    u64 done = vk_completed_seq();
    size_t kept = 0;
    for (Retired& r : g_retired) {
        if (r.seq <= done && !still_building(r)) {
            program_free(r);
            g_retired_freed++;
        } else {
            // Not onto itself: a vector moved onto itself comes out empty, and the pipelines
            // it held would be lost.
            if (&g_retired[kept] != &r) g_retired[kept] = std::move(r);
            kept++;
        }
    }
    g_retired.resize(kept);
}

// Takes an entry's program out of use. A prepared program stays with shader preparation.
void retire(ShaderProgram* p, bool owned) {
    if (!p || !owned) return;
    Retired r{p, {}, vk_pending_seq()};
    pipe_table_forget(p, &r.pipes);
    g_retired.push_back(std::move(r));
}

// A stage whose code was watched and then changed; code too small to watch is never stale.
bool went_stale(const ProgramFingerprint& fp) { return fp.state == 2 && fp.size != 0; }

void entry_checks(ProgEntry* e, const void* vs, const void* fs) {
    shader_fp_check(&e->vcheck, vs, "vs");
    shader_fp_check(&e->fcheck, fs, "fs");
}

// The entry's program, made again from the current code when that changed since.
ShaderProgram* entry_program(ProgEntry* e, const void* vs, const void* fs, const XlatOptions* vopt,
                             const XlatOptions* fopt) {
    entry_checks(e, vs, fs);
    if (!went_stale(e->vcheck) && !went_stale(e->fcheck)) return e->program;
    RT_LOG_CAPPED(16, LOG_AREA "program vs %llx fs %llx is translated again: its code changed\n",
                  (unsigned long long)e->id.vaddr, (unsigned long long)e->id.faddr);
    e->vcheck = {}, e->fcheck = {};
    entry_checks(e, vs, fs);
    retire(e->program, e->owned);
    e->program = make_program(vs, fs, vopt, fopt, &e->owned);
    return e->program;
}

ProgEntry* table_entry(const void* vs, const void* fs, const XlatOptions* vopt, const XlatOptions* fopt) {
    ProgIdentity id;
    id.vaddr = cs_stage_data(vs), id.faddr = cs_stage_data(fs);
    id.vopt = *vopt;
    memcpy(id.fout, fopt->out_type, COLOR_OUTPUTS);
    u64 h = identity_hash(id);
    table_make_room();
    ProgSlot* s = probe(g_tab, g_tab_cap, h, id);
    if (s->hash) return s->entry;
    ProgEntry* e = new ProgEntry{id, nullptr, false, {}, {}};
    entry_checks(e, vs, fs);
    e->program = make_program(vs, fs, vopt, fopt, &e->owned);
    *s = {h, e};
    g_tab_count++;
    return e;
}

}  // namespace

ShaderProgram* get_program(const NvnProgram* program, const XlatOptions* vopt, const XlatOptions* fopt) {
    const void* vs = cs_program_stage(program, NVN_STAGE_VERTEX);
    const void* fs = cs_program_stage(program, NVN_STAGE_FRAGMENT);
    g_current = nullptr;
    retired_collect();
    if (!vs || !fs) return nullptr;
    bool memo = !rt_env_set_flag(&g_no_memo, "YQVUZURA_VK_NO_KEY_MEMO");
    ProgEntry* e = memo ? g_memo : nullptr;
    if (e && same_identity(e->id, cs_stage_data(vs), cs_stage_data(fs), vopt, fopt)) {
        stat_add(g_rstat.prof_prog_memo, 1);
    } else {
        e = table_entry(vs, fs, vopt, fopt);
        if (memo) g_memo = e;
    }
    g_current = entry_program(e, vs, fs, vopt, fopt);
    return g_current;
}

ShaderProgram* draw_program_current() { return g_current; }

void prog_fp_check(ShaderProgram* p, const NvnProgram* program) {
    const void* vs = cs_program_stage(program, NVN_STAGE_VERTEX);
    const void* fs = cs_program_stage(program, NVN_STAGE_FRAGMENT);
    if (!vs || !fs) return;
    auto is_it = [&](const ProgEntry* e) {
        return e && e->program == p && e->id.vaddr == cs_stage_data(vs) && e->id.faddr == cs_stage_data(fs);
    };
    // The memo is nearly always the entry asked about.
    if (is_it(g_memo)) return entry_checks(g_memo, vs, fs);
    for (u32 i = 0; i < g_tab_cap; i++)
        if (g_tab[i].hash && is_it(g_tab[i].entry)) entry_checks(g_tab[i].entry, vs, fs);
}

void draw_programs_reset() {
    for (u32 i = 0; i < g_tab_cap; i++) {
        if (!g_tab[i].hash) continue;
        retire(g_tab[i].entry->program, g_tab[i].entry->owned);
        delete g_tab[i].entry;
    }
    free(g_tab);
    g_tab = nullptr;
    g_tab_cap = g_tab_count = 0;
    g_memo = nullptr;
    g_current = nullptr;
}

u32 prog_table_count() { return g_tab_count; }
u32 draw_programs_retired() { return (u32)g_retired.size(); }
u64 draw_programs_freed() { return g_retired_freed; }
u32 prog_table_capacity() { return g_tab_cap; }
u32 translator_jobs_pending() { return tjobs_pending.load(); }

bool program_stage_constants(const NvnProgram* program, u32 stage, u64* addr, u32* second_size) {
    const void* s = cs_program_stage(program, stage);
    *addr = 0;
    *second_size = 0;
    if (!s) return false;
    StageCode c = shader_stage_code(s);
    *addr = (u64)(uintptr_t)c.code + c.size;
    *second_size = c.size2;
    return true;
}

// ---- Waiting for builds ------------------------------------------------------------------------------

u64 build_wait_budget_decide(const char* env) {
    if (!env || !*env) return BUILD_WAIT_DEFAULT_NS;
    char* end;
    double ms = strtod(env, &end);
    if (end == env || !(ms >= 0) || ms > 1e9) return BUILD_WAIT_DEFAULT_NS;
    return (u64)(ms * 1e6);
}

void build_wait_budget_set(u64 ns) {
    g_wait.read = true;
    g_wait.budget_ns = ns;
}

u64 build_wait_spent_ns() { return g_wait.spent_ns; }

bool build_wait(std::atomic<u32>* state) {
    if (!g_wait.read) build_wait_budget_set(build_wait_budget_decide(getenv("YQVUZURA_VK_BUILD_WAIT_MS")));
    u64 count = renderer_present_count();
    if (count != g_wait.present_count) {
        g_wait.present_count = count;
        g_wait.spent_ns = 0;
    }
    u64 start = plat_now_ns(), now = start;
    while (state->load(std::memory_order_acquire) == BUILD_BUSY && g_wait.spent_ns + (now - start) < g_wait.budget_ns) {
        plat_sleep_until_ns(now + BUILD_WAIT_STEP_NS);
        now = plat_now_ns();
    }
    g_wait.spent_ns += now - start;
    return state->load(std::memory_order_acquire) == BUILD_READY;
}
