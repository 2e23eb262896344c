// The launcher's shared job state, its status and the starting of job threads.
#include <pthread.h>

#include <cstdio>

#include "launcher/launcher_jobs.h"
#include "plat/log.h"
#include "plat/plat.h"

// Holds what job threads and the launcher share: the source folder, status texts and busy flag
// under g_lock, and progress as atomics. A job claims busy with job_try_begin, is launched by
// job_start, and gives busy back through job_end; a failed launch gives it back at once.
#define LOG_AREA "[launcher] "

std::string g_root;
std::mutex g_lock;
std::string g_src;
std::string g_job;
bool g_job_failed = false;
std::string g_job_hint;
bool g_busy = false;

std::atomic<bool> g_cancel_build{false};
std::atomic<u64> g_done{0}, g_total{0}, g_phase_base{0};
// Negative while no build runs.
std::atomic<float> g_build_frac{-1.0f};
std::atomic<bool> g_copy_skipped{false};
std::atomic<bool> g_bg_prep{false};
std::atomic<u32> g_prep_skip{0};
std::atomic<float> g_prep_frac{-1.0f};
std::atomic<u64> g_prep_count{0};
std::atomic<bool> g_build_cache_changed{false};
std::atomic<u32> g_files_changes{0};
std::atomic<bool> g_auto_update{false};

// -1 until the copied files have been counted.
std::atomic<i32> g_romfs_count{-1};
std::atomic<u64> g_romfs_bytes{0};
std::atomic<i32> g_romfs_missing{0};
std::atomic<u64> g_romfs_want{0};

SDL_Window* g_launcher_win = nullptr;
ImFont* g_font_menu = nullptr;
ImFont* g_font_small = nullptr;
std::string g_onedrive_name;

void set_status(const char* title, bool failed, const char* hint) {
    std::lock_guard<std::mutex> g(g_lock);
    g_job = title ? title : "";
    g_job_failed = failed;
    g_job_hint = failed && hint ? hint : "";
}

JobStatus job_status() {
    std::lock_guard<std::mutex> g(g_lock);
    return {g_job, g_job_failed, g_job_hint, g_busy};
}

// Test and set happen under one lock, so two callers can't both get the job.
bool job_try_begin() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_busy) return false;
    g_busy = true;
    return true;
}

void job_end() {
    std::lock_guard<std::mutex> g(g_lock);
    g_busy = false;
}

namespace {

ThreadCreateFn g_thread_create = pthread_create;

struct Start {
    void* (*body)(void*);
    void* arg;
};

void* trampoline(void* p) {
    // Copied and freed before the body runs, so the body may run for long or end its thread
    // without leaking it.
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    return s.body(s.arg);
}

}  // namespace

void jobs_set_thread_create(ThreadCreateFn fn) { g_thread_create = fn ? fn : pthread_create; }

bool thread_start_detached(void* (*body)(void*), void* arg) {
    Start* s = new (std::nothrow) Start{body, arg};
    if (!s) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete s;
        return false;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int err = g_thread_create(&t, &attr, trampoline, s);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        // The trampoline never ran, so the block still belongs to this function.
        delete s;
        rt_log(LOG_AREA "could not start a thread (error %d)\n", err);
        return false;
    }
    return true;
}

bool job_start(void* (*body)(void*), void* arg, const char* what) {
    if (thread_start_detached(body, arg)) return true;
    // The job never ran, so nothing else would clear busy: the launcher would stay locked.
    char title[160];
    snprintf(title, sizeof title, "Couldn't start %s.", what);
    // Written directly because set_status would lock g_lock again; this way the message and the
    // cleared busy also appear together.
    std::lock_guard<std::mutex> g(g_lock);
    g_job = title;
    g_job_failed = true;
    g_job_hint = "Try again. If it keeps happening, restart ZORV Vuvavu.";
    g_busy = false;
    return false;
}

void stop_bg_prep() {
    if (!g_bg_prep.load()) return;
    // Asks first, then polls every 5 ms; calling this from the background run itself would never
    // return.
    g_prep_skip.store(1);
    while (g_bg_prep.load()) plat_nap_ns(5'000'000);
}
