// The build driver. It runs on its caller's thread and supervises its children in passes: a pass
// starts as soon as a child ends, and at least every 50 ms, so a freed compile slot is refilled at
// once while the caller's cancel is still noticed promptly; progress is reported once per pass.
#include "gamebuild/gamebuild.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gamebuild/build_cache.h"
#include "gamebuild/build_tools.h"
#include "plat/log.h"
#include "plat/plat.h"

namespace {

constexpr int MAX_PROCS = 80;
constexpr int MAX_JOBS = 64;
constexpr u64 POLL_NS = 50'000'000;
constexpr const char* k_cancel_msg = "Compilation cancelled. Completed files are kept for Resume.";

// Every child of every build, so the exit handler can end them from any thread.
std::mutex g_plock;
ChildProcess* g_procs[MAX_PROCS];
int g_nprocs = 0;
bool g_quitting = false;

std::atomic<int> g_cfg_stopped{0};
std::once_flag g_exit_once;
char g_full_id[GAMEBUILD_ID_SIZE];

void end_all() {
    std::lock_guard<std::mutex> g(g_plock);
    g_quitting = true;
    for (int i = 0; i < g_nprocs; i++) plat_proc_kill(g_procs[i]);
    g_nprocs = 0;
}

int find_proc(ChildProcess* c) {
    for (int i = 0; i < g_nprocs; i++)
        if (g_procs[i] == c) return i;
    return -1;
}

void drop_proc(int i) { g_procs[i] = g_procs[--g_nprocs]; }

ChildProcess* start(const ArgList& args, const std::string& output, bool generator, u32* err) {
    std::vector<const char*> argv = args.argv();
    std::lock_guard<std::mutex> g(g_plock);
    if (g_quitting) return nullptr;
    ChildProcess* c = generator ? plat_spawn_no_cfg(argv.data(), output.c_str(), false, err)
                                : plat_spawn(argv.data(), output.c_str(), false);
    if (c && g_nprocs < MAX_PROCS) g_procs[g_nprocs++] = c;
    return c;
}

// -1 while the child runs, else its exit status (the record is then gone).
i32 poll(ChildProcess* c) {
    std::lock_guard<std::mutex> g(g_plock);
    int i = find_proc(c);
    if (i < 0 && g_quitting) return 255;  // the exit handler killed and released it
    i32 r = plat_proc_wait(c, false);
    if (r >= 0 && i >= 0) drop_proc(i);
    return r;
}

// Waits until one of the children ends or a pass's time is up. The table's lock is held so the
// exit handler cannot release a child while its process fd is being watched; it waits at most
// one pass for it.
void wait_children(const std::vector<ChildProcess*>& kids) {
    std::lock_guard<std::mutex> g(g_plock);
    if (g_quitting) return;
    plat_proc_wait_any(kids.data(), (int)kids.size(), POLL_NS);
}

void stop(ChildProcess* c) {
    {
        std::lock_guard<std::mutex> g(g_plock);
        int i = find_proc(c);
        if (i < 0) return;
        drop_proc(i);
    }
    plat_proc_kill(c);
}

struct GenModule {
    std::string log, out;
    ChildProcess* proc = nullptr;
    int state = -1;  // -1 running, else the exit status (0 also for a reused generation)
    int chunks = 0;
    unsigned long long done = 0, total = 0;
    int next_chunk = 0;
    bool table_added = false;
};

struct BuildUnit {
    std::string source, object, object_tmp, log, name;
    char digest[BUILD_CACHE_DIGEST_SIZE] = {};
    u64 size = 0;
};

u64 add_unit(std::vector<BuildUnit>* list, const std::string& source, const std::string& dir,
             const std::string& name) {
    BuildUnit u;
    u.source = source;
    u.object = dir + "/" + name + ".o";
    u.object_tmp = dir + "/" + name + ".o.tmp";
    u.log = dir + "/" + name + ".log";
    u.name = name;
    struct stat st;
    u.size = stat(source.c_str(), &st) == 0 ? (u64)st.st_size : 0;
    list->push_back(std::move(u));
    return list->back().size;
}

// The chunk count of the latest progress line of a generator's log, never lowered.
int read_gen_log(GenModule* m) {
    FILE* f = fopen(m->log.c_str(), "rb");
    if (!f) return 0;
    static char buf[65536];
    size_t n = 0;
    if (fseeko(f, 0, SEEK_END) == 0) {
        off_t size = ftello(f);
        off_t from = size > 65535 ? size - 65535 : 0;
        if (size >= 0 && fseeko(f, from, SEEK_SET) == 0) n = fread(buf, 1, 65535, f);
    }
    fclose(f);
    buf[n] = 0;
    const char* last = nullptr;
    for (const char* p = buf; (p = (const char*)memmem(p, n - (size_t)(p - buf), ": progress ", 11));
         p++)
        last = p;
    if (!last) return 0;
    unsigned long long done = 0, total = 0;
    int files = 0;
    if (sscanf(last, ": progress %llu/%llu files %d", &done, &total, &files) != 3) return 0;
    m->done = done;
    m->total = total;
    if (files > m->chunks) m->chunks = files;
    return files;
}

void helper_failed(const char* what, int status, const std::string& log_path) {
    char line[300] = "";
    if (FILE* f = fopen(log_path.c_str(), "rb")) {
        char buf[4096];
        size_t n = 0;
        if (fseeko(f, 0, SEEK_END) == 0) {
            off_t size = ftello(f);
            off_t from = size > 4095 ? size - 4095 : 0;
            if (size >= 0 && fseeko(f, from, SEEK_SET) == 0) n = fread(buf, 1, 4095, f);
        }
        fclose(f);
        while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) n--;
        size_t s = n;
        while (s > 0 && buf[s - 1] != '\n') s--;
        size_t len = std::min<size_t>(n - s, sizeof line - 1);
        memcpy(line, buf + s, len);
        line[len] = 0;
    }
    char status_text[96] = "";
    if (status == 512)
        snprintf(status_text, sizeof status_text, "%s%s",
                 "exit status 0xC0000409 (a security check stopped it)", line[0] ? ": " : "");
    else if (!line[0])
        snprintf(status_text, sizeof status_text, "exit status %d", status);
    rt_log("[gamebuild] %s failed: %s%s%s\n", what, status_text, line, "");
}

// Writes the response file of the link: one quoted object path per line. Backslashes and quotes
// are escaped, since on Linux both may be part of a file name. Units are found in the order the
// generators happen to report their chunks; the link takes them sorted by object name (entry,
// then each module's chunks and table), so the same inputs always give the same library.
bool write_rsp(const std::string& path, const std::vector<BuildUnit>& units) {
    std::vector<const BuildUnit*> order;
    order.reserve(units.size());
    for (const BuildUnit& u : units) order.push_back(&u);
    std::sort(order.begin(), order.end(), [](const BuildUnit* a, const BuildUnit* b) { return a->object < b->object; });
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    for (const BuildUnit* u : order) {
        std::string q = "\"";
        for (char c : u->object) {
            if (c == '\\' || c == '"') q += '\\';
            q += c;
        }
        q += "\"\n";
        fwrite(q.data(), 1, q.size(), f);
    }
    return fclose(f) == 0;
}

// One build's state, shared by its steps.
struct Build {
    const char* game_dir = "";
    const GamebuildJob* job = nullptr;
    char* msg = nullptr;
    size_t size = 0;
    u64 t0 = 0;
    BuildTools tools;
    std::string dir, lib_tmp;
    BuildCache* cache = nullptr;
    bool resumable = false, weighting = false;
    double reported = 0;
    GenModule mods[GEN_MODULE_COUNT];
    std::vector<BuildUnit> units;
    struct Slot {
        ChildProcess* proc;
        size_t unit;
    };
    std::vector<Slot> running;
    size_t next_unit = 0;
    int reused = 0, compiled = 0;
    u64 bytes_done = 0;
    bool failed = false, cancelled = false, success = false;

    void report(double f, const char* text) {
        if (f < reported) f = reported;
        reported = f;
        if (job->progress) job->progress(f, text);
    }
    bool cancel_asked() const { return job->cancelled && job->cancelled(); }
    // Records the user's message of a failure.
    void fail(const char* text) {
        rt_msg(msg, size, "%s", text);
        failed = true;
    }
};

// The game's identity and the build tools; false with the user's message when either is missing.
bool find_inputs(Build* b) {
    if (!gamebuild_full_id(b->game_dir, g_full_id))
        return rt_msg(b->msg, b->size, "%s", "the game files' exefs/main is missing or unreadable");
    // Only the host target's tools exist in this build.
    bool found = find_tools(&b->tools);
    if (b->job->target != GAMEBUILD_HOST || !found) {
        if (!found) rt_log("[gamebuild] not found beside the program: %s\n", b->tools.missing);
        return rt_msg(b->msg, b->size, "%s", "the game code builder is missing from this copy of ZORV Vuvavu");
    }
    return true;
}

// Opens the build cache over the tools' inputs and prepares it for the game's modules.
bool open_cache(Build* b) {
    const BuildTools& tools = b->tools;
    const std::string key = gamebuild_key(tools);
    b->report(0, "Checking completed build files...");
    b->resumable = build_cache_resumable(b->game_dir);
    const std::string hdr = tools.header_dir;
    std::string in_paths[5] = {hdr + "/cpu.h", hdr + "/simd.h", hdr + "/simd_fp.h",
                               hdr + "/gamelib.h", tools.compiler};
    const char* inputs[5];
    for (int i = 0; i < 5; i++) inputs[i] = in_paths[i].c_str();
    b->cache = build_cache_open(b->game_dir, key.c_str(), inputs, 5, b->msg, b->size);
    if (!b->cache) return false;

    if (!b->resumable) {
        struct stat st;
        b->weighting = stat((b->dir + "/gamelib_entry.receipt").c_str(), &st) == 0;
    }

    std::vector<std::string> gen_paths = {std::string(b->game_dir) + "/exefs/main",
                                          std::string(b->game_dir) + "/exefs/sdk",
                                          std::string(b->game_dir) + "/exefs/subsdk0",
                                          tools.generator, tools.hle_symbols};
    if (tools.generator_script[0]) gen_paths.push_back(tools.generator_script);
    std::vector<const char*> gen_inputs;
    for (const std::string& p : gen_paths) gen_inputs.push_back(p.c_str());
    if (!build_cache_prepare_generation(b->cache, gamebuild_runtime_tag(), gen_inputs.data(),
                                        (int)gen_inputs.size(), b->msg, b->size)) {
        build_cache_failed(b->cache);
        build_cache_close(b->cache);
        return false;
    }
    return true;
}

// Reuses each module's cached generation or starts its generator.
void start_generators(Build* b) {
    const BuildTools& tools = b->tools;
    if (tools.compiler_is_zig) {
        std::string zc = b->dir + "/zig-cache";
        setenv("ZIG_GLOBAL_CACHE_DIR", zc.c_str(), 1);
        setenv("ZIG_LOCAL_CACHE_DIR", zc.c_str(), 1);
    }
    rt_log("[gamebuild] generator %s%s%s, compiler %s%s, %d jobs\n", tools.generator,
           tools.generator_script[0] ? " " : "", tools.generator_script, tools.compiler,
           tools.compiler_is_zig ? " cc" : "", b->job->jobs);
    static bool cfg_logged = false;
    for (int i = 0; i < GEN_MODULE_COUNT && !b->failed; i++) {
        GenModule& m = b->mods[i];
        const char* name = k_gen_modules[i].name;
        m.log = b->dir + "/gen_" + name + ".log";
        m.out = b->dir + "/" + name;
        int n = 0;
        if (build_cache_generation(b->cache, name, &n)) {
            m.state = 0;
            m.chunks = n;
            rt_log("[gamebuild] reused generated %s: %d chunks\n", name, n);
            continue;
        }
        mkdir(m.out.c_str(), 0755);
        u32 err = 0;
        m.proc = start(generator_args(tools, i, b->game_dir, b->dir.c_str()), m.log, true, &err);
        if (!m.proc) {
            b->fail("the game code builder didn't start");
            break;
        }
        if (!cfg_logged) {
            cfg_logged = true;
            if (err == 0) rt_log("[gamebuild] generator started with Control Flow Guard off\n");
            else
                rt_log("[gamebuild] generator started normally: Control Flow Guard could not be "
                       "turned off for it (error %lu)\n",
                       (unsigned long)err);
        }
    }
}

// Notes the generators that ended and queues the chunks they have written so far; returns the
// generators' part done (0 to 1).
double poll_generators(Build* b) {
    for (int i = 0; i < GEN_MODULE_COUNT && !b->failed; i++) {
        GenModule& m = b->mods[i];
        if (m.state != -1) continue;
        read_gen_log(&m);
        i32 st = poll(m.proc);
        if (st < 0) continue;
        m.proc = nullptr;
        m.state = st;
        read_gen_log(&m);
        if (st != 0) {
            std::string what = std::string("generator (") + k_gen_modules[i].name + ")";
            helper_failed(what.c_str(), st, m.log);
            if (st == 512) g_cfg_stopped = 1;
            b->fail("the game code couldn't be prepared");
        } else if (!build_cache_save_generation(b->cache, k_gen_modules[i].name, m.chunks, b->msg,
                                                b->size)) {
            b->failed = true;
        }
    }
    double gen_frac = 0;
    for (int i = 0; i < GEN_MODULE_COUNT; i++) {
        GenModule& m = b->mods[i];
        const char* name = k_gen_modules[i].name;
        char cname[80];
        for (; m.next_chunk < m.chunks; m.next_chunk++) {
            snprintf(cname, sizeof cname, "%s_%03d", name, m.next_chunk);
            add_unit(&b->units, m.out + "/" + cname + ".c", b->dir, cname);
        }
        if (m.state == 0 && !m.table_added) {
            m.table_added = true;
            snprintf(cname, sizeof cname, "%s_table", name);
            add_unit(&b->units, m.out + "/" + cname + ".c", b->dir, cname);
        }
        gen_frac += m.state == 0 ? 1.0 : m.total ? (double)m.done / (double)m.total : 0.0;
    }
    return gen_frac / GEN_MODULE_COUNT;
}

// Starts compilers for queued units up to the job limit; units the cache holds are reused.
void start_compiles(Build* b) {
    int limit = std::clamp<i32>(b->job->jobs, 1, MAX_JOBS);
    while ((int)b->running.size() < limit && b->next_unit < b->units.size()) {
        size_t ui = b->next_unit++;
        BuildUnit& u = b->units[ui];
        int r = build_cache_object(b->cache, u.name.c_str(), u.source.c_str(), u.digest);
        if (r < 0) {
            b->fail("A generated source file is missing or unreadable.");
            return;
        }
        if (r > 0 && ui != 0) {  // the entry unit carries the library id: always compiled
            b->reused++;
            b->bytes_done += u.size;
            continue;
        }
        ChildProcess* c = start(compile_args(b->tools, g_full_id, u.source.c_str(), u.object_tmp.c_str()),
                                u.log, false, nullptr);
        if (!c) {
            b->fail("the compiler didn't start");
            return;
        }
        b->running.push_back({c, ui});
    }
}

// Collects the compilers that ended and saves their objects in the cache.
void reap_compiles(Build* b) {
    for (size_t s = 0; s < b->running.size() && !b->failed;) {
        i32 st = poll(b->running[s].proc);
        if (st < 0) {
            s++;
            continue;
        }
        BuildUnit& u = b->units[b->running[s].unit];
        b->running[s] = b->running.back();
        b->running.pop_back();
        b->bytes_done += u.size;
        if (st != 0) {
            std::string what = "compiling " + u.source;
            helper_failed(what.c_str(), st, u.log);
            b->fail("the game code didn't compile");
        } else if (!build_cache_save_object(b->cache, u.name.c_str(), u.source.c_str(), u.digest,
                                            b->msg, b->size)) {
            b->failed = true;
        } else {
            b->compiled++;
        }
    }
}

// The progress of a pass: the generators' part and the compiled bytes, weighted by whether the
// generators are expected to take most of the time.
void report_progress(Build* b, double gen_frac, bool gens_done) {
    u64 known = 0;
    for (const BuildUnit& u : b->units) known += u.size;
    double total = gens_done ? (double)known : gen_frac > 0.02 ? (double)known / gen_frac : 0;
    double comp = total > 0 ? std::min(1.0, (double)b->bytes_done / total) : 0;
    double frac;
    if (gen_frac == 0) {
        double s = (double)(plat_now_ns() - b->t0) / 1e9;
        frac = 0.05 * s / (s + 20);
    } else {
        frac = b->weighting ? gen_frac * 0.85 + comp * 0.1 : gen_frac * 0.2 + comp * 0.75;
    }
    const char* text = b->resumable ? "Resuming compilation..." : "Recompiling...";
    b->report(frac, !gens_done && gen_frac < 1 ? "Reading the game code..." : text);
}

// Between passes: none while a compile slot is free for a queued unit, else until a generator or
// compile ends. A generator's new chunks show only in its log, so while one runs the pass time
// bounds how late they are seen.
void wait_pass(Build* b) {
    int limit = std::clamp<i32>(b->job->jobs, 1, MAX_JOBS);
    if ((int)b->running.size() < limit && b->next_unit < b->units.size()) return;
    std::vector<ChildProcess*> kids;
    kids.reserve(b->running.size() + GEN_MODULE_COUNT);
    for (const GenModule& m : b->mods)
        if (m.proc) kids.push_back(m.proc);
    for (const Build::Slot& s : b->running) kids.push_back(s.proc);
    wait_children(kids);
}

// Generation and compilation, one pass after each child's end and at least every POLL_NS, until
// every unit is compiled, a step fails or the caller cancels.
void supervise(Build* b) {
    b->units.reserve(64);
    add_unit(&b->units, b->tools.entry_source, b->dir, "gamelib_entry");
    while (!b->failed) {
        if (b->cancel_asked()) {
            rt_msg(b->msg, b->size, "%s", k_cancel_msg);
            b->cancelled = true;
            break;
        }
        double gen_frac = poll_generators(b);
        if (b->failed) break;
        start_compiles(b);
        reap_compiles(b);
        if (b->failed) break;

        bool gens_done = true;
        for (const GenModule& m : b->mods) gens_done = gens_done && m.state == 0;
        if (gens_done && b->running.empty() && b->next_unit == b->units.size()) break;
        report_progress(b, gen_frac, gens_done);
        wait_pass(b);
    }
}

void stop_children(Build* b) {
    for (Build::Slot& s : b->running) stop(s.proc);
    b->running.clear();
    for (GenModule& m : b->mods)
        if (m.proc) {
            stop(m.proc);
            m.proc = nullptr;
        }
}

// Links the objects into the library and publishes it; the caller may cancel the link.
void link_and_publish(Build* b) {
    b->report(std::max(b->reported, 0.95), "Finishing...");
    std::string rsp = b->dir + "/link.rsp", log = b->dir + "/link.log";
    ChildProcess* c = nullptr;
    if (write_rsp(rsp, b->units)) c = start(link_args(b->tools, b->lib_tmp.c_str(), rsp.c_str()), log, false, nullptr);
    if (!c) {
        rt_log("[gamebuild] linking failed: the linker didn't start\n");
        rt_msg(b->msg, b->size, "%s", "the game code didn't link");
        return;
    }
    i32 st;
    bool killed = false;
    while ((st = poll(c)) < 0) {
        if (b->cancel_asked()) {
            stop(c);
            killed = true;
            break;
        }
        wait_children({c});
    }
    if (killed || st == 130) {
        rt_log("[gamebuild] linking cancelled\n");
        rt_msg(b->msg, b->size, "%s", k_cancel_msg);
    } else if (st != 0) {
        helper_failed("linking", st, log);
        rt_msg(b->msg, b->size, "%s", "the game code didn't link");
    } else {
        b->success = build_cache_publish(b->cache, k_host_library, g_full_id, b->msg, b->size);
    }
}

// Closes the cache (kept resumable after a cancel) and logs the outcome.
void finish(Build* b) {
    const char* how = "done";
    if (!b->success) {
        if (b->cancel_asked()) {
            how = "cancelled";  // the cache stays resumable
        } else {
            how = "failed";
            build_cache_failed(b->cache);
        }
    }
    build_cache_close(b->cache);
    rt_log("[gamebuild] reused %d objects, compiled %d objects\n", b->reused, b->compiled);
    rt_log("[gamebuild] %s in %.0fs\n", how, (double)(plat_now_ns() - b->t0) / 1e9);
}

}  // namespace

extern "C" int gamebuild_cfg_stopped() { return g_cfg_stopped.load() ? 1 : 0; }

extern "C" int gamebuild_run(const char* game_dir, const GamebuildJob* job, char* msg,
                             size_t size) {
    u64 t0 = plat_now_ns();
    std::call_once(g_exit_once, [] { atexit(end_all); });
    g_cfg_stopped = 0;
    GamebuildJob none{};
    Build b;
    b.game_dir = game_dir ? game_dir : "";
    b.job = job ? job : &none;
    b.msg = msg;
    b.size = size;
    b.t0 = t0;
    if (!find_inputs(&b)) return 0;
    b.dir = std::string(b.game_dir) + "/.gamebuild";
    b.lib_tmp = b.dir + "/" + k_host_library + ".tmp";
    if (!open_cache(&b)) return 0;
    start_generators(&b);
    supervise(&b);
    if (b.failed || b.cancelled) stop_children(&b);
    else link_and_publish(&b);
    finish(&b);
    if (!b.success) return 0;
    b.report(1, "Finishing...");
    return 1;
}
