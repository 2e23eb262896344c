// The launcher's job state and its jobs: the game-file setup, the shader preparation, the status
// checks shown at start and after every job.
//
// Threads: the launcher's UI thread, SDL's window callbacks and the detached job threads. The
// status (g_job, g_job_failed, g_job_hint), g_src and g_busy are read and written only under
// g_lock; progress, cancel and skip are atomics read every frame without a lock.
#pragma once
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "plat/types.h"

struct ImFont;
struct SDL_Window;

// ---- Shared launcher state --------------------------------------------------------------------

extern std::string g_root;  // the game root; set by the shell before any job starts, then constant
extern std::mutex g_lock;   // guards g_src, the status and g_busy
extern std::string g_src;   // the folder chosen for setup; empty = resume with the copied files
extern std::string g_job;   // status title
extern bool g_job_failed;
extern std::string g_job_hint;
extern bool g_busy;  // a setup job or an iOS export runs

extern std::atomic<bool> g_cancel_build;
extern std::atomic<u64> g_done, g_total, g_phase_base;  // copy bytes
extern std::atomic<float> g_build_frac;                 // -1 when no build runs
extern std::atomic<bool> g_copy_skipped;
extern std::atomic<bool> g_bg_prep;     // the background shader preparation runs
extern std::atomic<u32> g_prep_skip;    // asks the running preparation to stop
extern std::atomic<float> g_prep_frac;  // -1 when no preparation runs
extern std::atomic<u64> g_prep_count;   // done << 32 | total
extern std::atomic<bool> g_build_cache_changed;
extern std::atomic<u32> g_files_changes;
extern std::atomic<bool> g_auto_update;  // the job runs as the automatic update at start

// Romfs statistics of the last check; g_romfs_count -1 forces a recount.
extern std::atomic<i32> g_romfs_count;
extern std::atomic<u64> g_romfs_bytes;
extern std::atomic<i32> g_romfs_missing;
extern std::atomic<u64> g_romfs_want;

// Owned by the launcher shell, defined here so every launcher file (and its tests) links alone.
extern SDL_Window* g_launcher_win;
extern ImFont* g_font_menu;
extern ImFont* g_font_small;
extern std::string g_onedrive_name;  // cloud service syncing the data folder; empty when none

// ---- Status ------------------------------------------------------------------------------------

struct JobStatus {
    std::string title;
    bool failed = false;
    std::string hint;
    bool busy = false;
};
// Under g_lock. A plain status (failed false) has an empty hint.
void set_status(const char* title, bool failed = false, const char* hint = "");
JobStatus job_status();
// Takes the busy flag when it is clear; false (nothing changed) when a job runs.
bool job_try_begin();
void job_end();  // clears g_busy
// Starts a detached job thread. When it cannot start: the failed status "Couldn't start <what>."
// and g_busy cleared (the caller set it for this job), false.
bool job_start(void* (*body)(void*), void* arg, const char* what);
// Starts a detached thread that is not a busy job (update check, counts, moves); false when it
// cannot start.
bool thread_start_detached(void* (*body)(void*), void* arg);
// Test seam: the thread creation the two above use (null: pthread_create).
using ThreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void jobs_set_thread_create(ThreadCreateFn fn);

// Asks the background shader preparation to stop and waits (5 ms sleeps) until it has.
void stop_bg_prep();

// ---- Setup job ---------------------------------------------------------------------------------

constexpr int ROMFS_FILES_NEEDED = 3836;

void* extract_thread(void*);
std::string check_copied_files(const std::string& root);
std::string check_game_files(const std::string& root);
void set_failure(int index, int count = -1, const char* extra = nullptr);
void set_version_failure(const std::string& exefs);
std::string version_hint(const std::string& exefs);
std::string refused_main(const std::string& exefs);
struct RomfsCheckWalk;
int count_files(const std::string& folder, int depth, u64* bytes, RomfsCheckWalk* walk);
bool build_game_code();
// Parallel compiles for the machine: cores when cores < GiB - 2, else 1 below 4 GiB, else GiB - 2.
int job_count(i64 cores, u64 ram_mib);
int job_count_here();
void prepare_shaders(bool background);
// The background preparation the shell starts at launch: g_bg_prep is set from the start until it
// ends. False (and g_bg_prep clear) when its thread cannot start.
bool bg_prep_start();
void* bg_prep_thread(void*);
void prep_progress(u64 done, u64 total);
void setup_progress(u64 done, u64 total);
void build_progress(double fraction, const char* text);
bool build_cancelled();
// The absolute form of an existing path; false when it does not exist.
bool real_path(const std::string& path, std::string* out);
// YQVUZURA_LAUNCHER_EXTRACT: the setup job for folder on the calling thread, then the log line
// "[launcher] setup: <status> -> READY|NOT READY". True when the game is ready.
bool launcher_extract_now(const char* folder);
