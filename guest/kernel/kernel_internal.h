// Kernel state and helpers shared by the kernel's own source files only.
#pragma once
#include <ctime>
#include <vector>

#include "guest/kernel/kernel.h"

extern KernelObject* handles[KERNEL_HANDLE_SLOTS];
extern KernelThread* g_waitlist;    // mutex, condition and arbiter waiters, in arrival order
extern KernelThread* g_syncwaiters; // WaitSynchronization waiters, newest first
extern i32 g_suspend_reqs;          // changed under g_klock, read without it
extern pthread_cond_t g_suspend_cond;
extern pthread_cond_t g_nothread_cond;
extern u64 next_thread_id;
extern u64 window_extent;
extern u64 window_gen;
extern std::vector<KernelSharedMemory*> g_shmems;

[[noreturn]] void kernel_fatal(const char* text);
inline u64 k_now() { return kernel_clock(); }
// The SVC diagnostics: the profiled entry (YQVUZURA_PROF_SVC), its counts by thread row, and the
// vsync-wait backtraces (YQVUZURA_VSYNC_BT).
void svc_profiled(GuestCpu* cpu, u32 n, u64 pc);
void svc_prof_count(int row, u32 n, u64 dt, u64 now);
void svc_vsync_backtrace(const GuestCpu* cpu, const u32* handles, i32 count, i64 timeout);
// With YQVUZURA_PROF_SVC set, logs an event the game created (its handles and the caller's lr).
void kernel_note_game_event(u32 w, u32 r, u64 lr);
// A plain relative sleep (the teardown's and the hang watch's polling).
inline void k_sleep_ns(u64 ns) {
    timespec ts{(time_t)(ns / 1000000000), (long)(ns % 1000000000)};
    nanosleep(&ts, nullptr);
}

// Lowest free slot; the caller holds g_klock. Fatal when the table is full.
u32 new_handle_locked(KernelObject* obj);
// handle_get for the thread types (0xFFFF8000 included).
KernelThread* thread_get(u32 handle);

// Absolute CLOCK_MONOTONIC time timeout_ns from now (saturating).
timespec deadline_after(i64 timeout_ns);
// Waits on c with g_klock held, until deadline when it is not null; adds the time waited to
// g_blocked_ns. False when the deadline passed.
bool kwait(pthread_cond_t* c, const timespec* deadline);
// Ends nothing by itself: wakes one waiter (a host caller's record shares g_nothread_cond).
void wake_thread(KernelThread* t);
// The calling guest thread, or a record of this host thread for callers that run no guest thread.
KernelThread* caller_rec();
// Every WaitSynchronization waiter re-scans its handles.
void wake_syncwaiters();
// A condition variable whose timed waits use CLOCK_MONOTONIC.
void cond_init_monotonic(pthread_cond_t* c);

inline u8 ld8(const u8* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void st8(u8* p, u8 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline i32 ld32(const i32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
