// Helpers shared by the kernel tests: system calls made the way game code makes them (registers
// in a GuestCpu, then rt_svc), guest threads created through the kernel's own CreateThread whose
// entries are host functions reached through HLE stubs, and the guest's synchronisation
// primitives written as the console SDK writes them on top of the system calls.
#pragma once
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "guest/hle/hle.h"
#include "guest/kernel/kernel.h"
#include "guest/kernel/kernel_internal.h"
#include "plat/plat.h"
#include "tests/guest_range.h"

namespace ktest {

constexpr u64 SVC_PC = 0x7000001230;  // where the "SVC instruction" is
constexpr u64 SCRATCH = 0x7500000000;  // guest memory the tests use for words and buffers
constexpr u32 HAS_WAITERS = 0x40000000;

using zvt::reserve_guest;

// Registers in order from x0, then the call; returns W0.
inline u32 svc(GuestCpu* cpu, u32 n, std::initializer_list<u64> args) {
    int i = 0;
    for (u64 a : args) cpu->x[i++] = a;
    rt_svc(cpu, n, SVC_PC);
    return (u32)cpu->x[0];
}

// The calling thread's own GuestCpu when it runs a guest thread, else a per-thread host context.
inline GuestCpu* me() {
    static thread_local GuestCpu host{};
    GuestCpu* c = kernel_current_cpu();
    return c ? c : &host;
}

inline u32 self_handle() { return kernel_current_thread_handle(); }

// CreateThread then StartThread from the calling thread; entry is a host function.
inline u32 spawn(const char* name, GuestFn fn, u64 arg, i32 prio = 44, bool start = true) {
    GuestCpu* c = me();
    u64 entry = hle_register(name, fn);
    EXPECT_EQ(svc(c, 0x08, {0, entry, arg, 0x7400000000, (u64)prio, 0}), 0u);
    u32 h = (u32)c->x[1];
    if (start) {
        EXPECT_EQ(svc(c, 0x09, {h}), 0u);
    }
    return h;
}

// WaitSynchronization on one handle without time-out; answers W0.
inline u32 wait_one(u32 h, i64 timeout = -1) {
    static thread_local u32 slot[1];
    slot[0] = h;
    return svc(me(), 0x18, {0, (u64)slot, 1, (u64)timeout});
}

// Polls (with yields) until pred holds.
template <class F>
void until(F pred) {
    while (!pred()) sched_yield();
}

inline u32* word(u64 off) { return (u32*)(SCRATCH + off); }
inline u32 load(u32* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
inline bool cas(u32* w, u32 expect, u32 v) {
    return __atomic_compare_exchange_n(w, &expect, v, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The SDK's mutex over ArbitrateLock / ArbitrateUnlock.
inline void mutex_lock(u32* m) {
    u32 self = self_handle();
    for (;;) {
        if (cas(m, 0, self)) return;
        u32 cur = load(m);
        if (cur == 0) continue;
        if (!(cur & HAS_WAITERS) && !cas(m, cur, cur | HAS_WAITERS)) continue;
        svc(me(), 0x1A, {(u64)(cur & ~HAS_WAITERS), (u64)m, self});
        if ((load(m) & ~HAS_WAITERS) == self) return;
    }
}

inline void mutex_unlock(u32* m) {
    u32 self = self_handle();
    if (cas(m, self, 0)) return;
    svc(me(), 0x1B, {(u64)m});
}

// The SDK's condition variable: on a time-out the caller does not own the mutex and takes it again.
inline u32 cond_wait(u32* m, u32* cv, i64 timeout) {
    u32 r = svc(me(), 0x1C, {(u64)m, (u64)cv, self_handle(), (u64)timeout});
    if (r == KRES_TIMED_OUT) mutex_lock(m);
    return r;
}

inline void cond_signal(u32* cv, i32 count) { svc(me(), 0x1D, {(u64)cv, (u64)(u32)count}); }

// A counting semaphore on address arbitration.
inline void sem_acquire(u32* s) {
    for (;;) {
        u32 v = load(s);
        if (v > 0) {
            if (cas(s, v, v - 1)) return;
            continue;
        }
        svc(me(), 0x34, {(u64)s, 2, 0, (u64)-1});  // wait while it is 0
    }
}

inline void sem_release(u32* s) {
    __atomic_add_fetch(s, 1, __ATOMIC_ACQ_REL);
    svc(me(), 0x35, {(u64)s, 0, 0, 1});
}

// Number of threads blocked in mutex, condition or arbiter waits on addr.
inline int waiters_on(u64 addr) {
    int n = 0;
    pthread_mutex_lock(&g_klock);
    for (KernelThread* t = g_waitlist; t; t = t->next_wait)
        if (t->wait_addr == addr && t->wait_kind != KWAIT_NONE) n++;
    pthread_mutex_unlock(&g_klock);
    return n;
}

inline KernelThread* thread_of(u32 h) {
    KernelObject* o = handle_get(h);
    return o && o->type == KOBJ_THREAD ? (KernelThread*)o : nullptr;
}

// A clean kernel per test: the guest range, the TLS region, and a full teardown afterwards.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("YQVUZURA_NO_MSGBOX", "1", 1);
        setenv("YQVUZURA_HANG_DUMP", "0", 1);
        reserve_guest();
        kernel_init();
        memset((void*)SCRATCH, 0, 0x100000);
    }
    void TearDown() override {
        kernel_stop_threads(nullptr);
        kernel_reset();
        kernel_clock = plat_now_ns;
    }
};

}  // namespace ktest
