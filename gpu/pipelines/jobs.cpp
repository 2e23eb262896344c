// The build workers and the table of builds in flight.
#include <SDL3/SDL.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "plat/log.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/submit/seams.h"
#include "gpu/pipelines/quit.h"
#include "frame/pace.h"
#include "plat/plat.h"

// Runs build jobs in the order queued on a pool of threads that the first queued job starts, or
// directly on the caller when synchronous building is on. Apart from that, a fixed table notes the
// builds in progress so that long ones can be reported, once each. jobs_lock guards the queue and
// the stop flag, builds_lock the table. Quitting is final: jobs_stop is never cleared, so the pool
// does not start again.
#define LOG_AREA "[shader] "

namespace {

// The queue owns the node, and the worker deletes it after the call; arg is left to fn.
struct Job {
    JobFn fn;
    void* arg;
    Job* next;
};

std::mutex jobs_lock;
std::condition_variable jobs_cond;
Job* jobs_head;
Job* jobs_tail;
bool jobs_stop;
// Never destroyed: a process that ends without pipes_quit must not trip over joinable threads.
std::vector<std::thread>& g_workers = *new std::vector<std::thread>;
std::atomic<int> g_workers_running;
int g_sync = -1;

// A null what marks a free slot. Only the pointer is kept, so the string must outlive the note.
struct BuildNote {
    const char* what;
    u64 id1, id2, start_ns;
    u8 reported;
};
constexpr int BUILD_NOTES = 64;
constexpr u64 STILL_BUILDING_NS = 10'000'000'000ull;
constexpr u64 SLOW_BUILD_NS = 1'000'000'000ull;
constexpr int SLOW_LOG_CAP = 40;
std::mutex builds_lock;
BuildNote builds[BUILD_NOTES];
std::atomic<int> g_slow_logged;

void worker() {
    for (;;) {
        Job* j;
        {
            std::unique_lock<std::mutex> lock(jobs_lock);
            jobs_cond.wait(lock, [] { return jobs_head || jobs_stop; });
            // Stop is tested before the queue, so waiting jobs are left for pipe_workers_quit to
            // delete.
            if (jobs_stop) return;
            j = jobs_head;
            jobs_head = j->next;
            // Otherwise run_job would link the next job to a deleted node.
            if (!jobs_head) jobs_tail = nullptr;
        }
        // Runs without the lock, so other workers can take jobs and fn may itself call run_job.
        j->fn(j->arg);
        delete j;
    }
}

// Caller holds jobs_lock.
void start_pool() {
    i64 n = plat_cpu_count();
    if (n <= 0) n = SDL_GetNumLogicalCPUCores();
    int count = pipe_worker_count(n);
    for (int i = 0; i < count; i++) g_workers.emplace_back(worker);
    g_workers_running = count;
}

}  // namespace

// The result is 4 to 16: 4 CPUs count as 8 and give 4, 12 give 8, and 32 count as 20 and give 16.
int pipe_worker_count(i64 cpus) { return (int)std::min<i64>(std::max<i64>(cpus, 8), 20) - 4; }

int pipe_workers_running() { return g_workers_running; }

void run_job(JobFn fn, void* arg) {
    if (rt_env_flag(&g_sync, "YQVUZURA_SYNC_SHADERS")) {
        fn(arg);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(jobs_lock);
        if (jobs_stop) {
            // After quit nothing runs any more; the job's work is dropped with the process.
            return;
        }
        // New workers block on jobs_lock until the job below is queued.
        if (g_workers.empty()) start_pool();
        Job* j = new Job{fn, arg, nullptr};
        (jobs_tail ? jobs_tail->next : jobs_head) = j;
        jobs_tail = j;
    }
    jobs_cond.notify_one();
}

void pipe_workers_quit() {
    {
        std::lock_guard<std::mutex> lock(jobs_lock);
        // Set under the lock so that a worker about to wait cannot miss it.
        jobs_stop = true;
    }
    jobs_cond.notify_all();
    // The join must not hold jobs_lock, which workers need to wake and leave. A job already
    // running is finished first.
    for (std::thread& t : g_workers) t.join();
    std::lock_guard<std::mutex> lock(jobs_lock);
    g_workers.clear();
    g_workers_running = 0;
    while (Job* j = jobs_head) jobs_head = j->next, delete j;
    jobs_tail = nullptr;
}

// ---- Build notes -------------------------------------------------------------------------------------

int build_note_take(const char* what, u64 id1, u64 id2) {
    std::lock_guard<std::mutex> lock(builds_lock);
    for (int i = 0; i < BUILD_NOTES; i++) {
        if (builds[i].what) continue;
        builds[i] = {what, id1, id2, plat_now_ns(), 0};
        return i;
    }
    // All 64 slots are taken: the build goes unnoted, and build_note_free ignores the -1.
    return -1;
}

void build_note_free(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> lock(builds_lock);
    builds[slot].what = nullptr;
}

void build_notes_report(u64 now_ns) {
    std::lock_guard<std::mutex> lock(builds_lock);
    for (BuildNote& b : builds) {
        if (!b.what || b.reported || now_ns - b.start_ns < STILL_BUILDING_NS) continue;
        // builds_take_long shares this flag, so whichever of the two sees a build first is the
        // only one to report it.
        b.reported = 1;
        rt_log(LOG_AREA "still building after %llu s: %s %llx %llx\n",
               (unsigned long long)((now_ns - b.start_ns) / 1'000'000'000ull), b.what, (unsigned long long)b.id1,
               (unsigned long long)b.id2);
    }
}

int builds_take_long(u64 now_ns, u64 min_age_ns, LongBuild* out, int max) {
    std::lock_guard<std::mutex> lock(builds_lock);
    int n = 0;
    for (BuildNote& b : builds) {
        // Tested before the flag is set, so builds that do not fit in out stay available to the
        // next call.
        if (n >= max) break;
        if (!b.what || b.reported || now_ns - b.start_ns < min_age_ns) continue;
        b.reported = 1;
        out[n++] = {b.what, b.id1, b.id2, (now_ns - b.start_ns) / 1'000'000'000ull};
    }
    return n;
}

void build_slow_check(const char* what, u64 id1, u64 id2, u64 start_ns) {
    u64 took = plat_now_ns() - start_ns;
    slow_note_build(what, took);
    // The time is tested first, so a build of 999 ms does not use up one of the 40 log lines.
    if (took < SLOW_BUILD_NS || g_slow_logged.fetch_add(1) >= SLOW_LOG_CAP) return;
    rt_log(LOG_AREA "slow build: %s %llx %llx took %llu ms\n", what, (unsigned long long)id1,
           (unsigned long long)id2, (unsigned long long)(took / 1'000'000));
}
