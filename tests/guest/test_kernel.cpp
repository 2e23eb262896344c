// The kernel: handles, guest threads, the system calls (threads, waits, mutexes, condition
// variables, address arbitration, memory, information), teardown and the hang watch. Calls are
// made as game code makes them: registers in a GuestCpu, then rt_svc.
#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plat/log.h"
#include "tests/guest/kernel_test_util.h"

using namespace ktest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class Kernel : public KernelTest {};

// Waits until t is blocked inside WaitSynchronization; the flag is read under the kernel lock.
void until_in_waitsync(KernelThread* t) {
    // Polls until the flag is set. A test uses this before it signals or cancels, so that the
    // thread is known to be asleep in the call.
    until([t] {
        pthread_mutex_lock(&g_klock);
        bool in = t->in_waitsync;
        pthread_mutex_unlock(&g_klock);
        return in;
    });
}

// The call leaves the writable handle in x1 and the readable one in x2. The writable one is
// returned, and the readable one is stored when the caller passes a place for it.
u32 make_event(u32* r = nullptr) {
    GuestCpu* c = me();
    svc(c, 0x45, {});
    if (r) *r = (u32)c->x[2];
    return (u32)c->x[1];
}

// ---- Handles ------------------------------------------------------------------------------------

TEST_F(Kernel, HandlesStartAt0x101AndFreedSlotsAreReused) {
    u32 w = 0, r = 0;
    KernelEvent* ev = kernel_create_event_pair(&w, &r);
    EXPECT_EQ(w, 0x101u);
    EXPECT_EQ(r, 0x102u);
    // One event stands behind two handles, and each handle holds one reference.
    EXPECT_EQ(ev->head.refs, 2);
    // 0x100 lies just below the first handle and 0x103 is the next slot, still empty. 0xFFFF8000
    // means the calling guest thread, and the test's own thread is none.
    for (u32 bad : {0u, 0x100u, 0x1100u, 0x103u, 0xFFFF8000u}) EXPECT_EQ(handle_get(bad), nullptr) << std::hex << bad;
    EXPECT_EQ(svc(me(), 0x16, {0x101}), 0u);
    EXPECT_EQ(ev->head.refs, 1);
    // Closing 0x101 freed its slot, and the next handle takes the freed slot instead of 0x103.
    EXPECT_EQ(kernel_new_handle(&ev->head), 0x101u);
}

// The SDK treats a failed close as fatal: every handle, valid or not, closes with 0, and a bad one
// changes nothing.
TEST_F(Kernel, CloseHandleAlwaysAnswersZero) {
    u32 ev = make_event();
    ASSERT_EQ(ev, 0x101u);
    // None of these names an open handle, yet each close answers 0. The check after the loop shows
    // that the real event at 0x101 is still there.
    for (u32 h : {0u, 0x100u, 0x1100u, 0x10FEu, 0xFFFF8000u, 0xFFFFFFFFu})
        EXPECT_EQ(svc(me(), 0x16, {h}), 0u) << std::hex << h;
    EXPECT_NE(handle_get(0x101), nullptr) << "a bad close took another handle with it";
    EXPECT_EQ(svc(me(), 0x16, {0x101}), 0u);
    EXPECT_EQ(handle_get(0x101), nullptr);
    EXPECT_EQ(svc(me(), 0x16, {0x101}), 0u) << "closing twice";
}

TEST_F(Kernel, EventsOutliveAReset) {
    u32 w = 0, r = 0;
    KernelEvent* ev = kernel_create_event_pair(&w, &r);
    kernel_reset();
    kernel_init();
    // The reset empties the handle table but not the event, whose pointer stays valid and can be
    // given a handle in the next boot.
    EXPECT_EQ(handle_get(w), nullptr);
    u32 again = kernel_new_handle(&ev->head);
    EXPECT_EQ(again, 0x101u);
    // The old event works through its new handle: the signal reaches the same object.
    EXPECT_EQ(svc(me(), 0x11, {again}), 0u);
    EXPECT_EQ(ev->signalled, 1);
}

TEST_F(Kernel, OutOfHandlesIsFatal) {
    // This style runs the test program again for the child, because a plain fork is unreliable
    // while other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The table has fewer than 4096 free slots, so the loop ends the process before it finishes.
    EXPECT_DEATH(
        {
            KernelEvent ev{};
            for (int i = 0; i < 4096; i++) kernel_new_handle(&ev.head);
        },
        "out of handles");
}

// Every call that takes a handle answers 0xE401 for one that names nothing or the wrong type.
TEST_F(Kernel, BadHandlesAnswerInvalidHandleEverywhere) {
    // An event and a thread that is not started serve as the handles of the wrong type: the event
    // for calls that want a thread, the thread for the others.
    u32 ev = make_event();
    u32 th = spawn("kt_idle", [](GuestCpu*) { return 0; }, 0, 44, false);
    struct Case {
        const char* name;
        u32 n;
        // The register differs because calls that return a value or take a record address in x0
        // expect the handle in x1 or x2.
        int reg;      // register holding the handle
        bool thread;  // the call wants a thread (else an event, shared memory or session)
    };
    const Case cases[] = {
        {"StartThread", 0x09, 0, true},          {"GetThreadPriority", 0x0C, 1, true},
        {"SetThreadPriority", 0x0D, 0, true},    {"GetThreadCoreMask", 0x0E, 2, true},
        {"SignalEvent", 0x11, 0, false},         {"ClearEvent", 0x12, 0, false},
        {"MapSharedMemory", 0x13, 0, false},     {"ResetSignal", 0x17, 0, false},
        {"CancelSynchronization", 0x19, 0, true},
        {"SendSyncRequest", 0x21, 0, false},     {"GetThreadId", 0x25, 1, true},
        {"SetThreadActivity", 0x32, 0, true},    {"GetThreadContext3", 0x33, 1, true},
    };
    for (const Case& c : cases) {
        std::vector<u32> bad = {0, 0x100, 0x1100, 0x10FE, 0xFFFF8000};  // the caller is no guest thread
        bad.push_back(c.thread ? ev : th);
        for (u32 h : bad) {
            GuestCpu* cpu = me();
            memset(cpu->x, 0, sizeof cpu->x);
            cpu->x[c.reg] = h;
            // These two calls get otherwise valid arguments, so the handle is the one thing left
            // to refuse.
            if (c.n == 0x33) cpu->x[0] = SCRATCH;
            if (c.n == 0x13) cpu->x[1] = SCRATCH, cpu->x[2] = 0x1000;
            rt_svc(cpu, c.n, SVC_PC);
            EXPECT_EQ((u32)cpu->x[0], KRES_INVALID_HANDLE) << c.name << " handle " << std::hex << h;
        }
    }
    // WaitSynchronization: the bad handle's index is not reported.
    u32* arr = word(0x100);
    // The first handle is good and the second is not. The whole call fails, and the index in x1
    // stays at -1 instead of pointing at the bad one.
    arr[0] = ev;
    arr[1] = 0x10FE;
    GuestCpu* cpu = me();
    EXPECT_EQ(svc(cpu, 0x18, {0, (u64)arr, 2, 0}), KRES_INVALID_HANDLE);
    EXPECT_EQ((u32)cpu->x[1], 0xFFFFFFFFu);
}

// 0xFFFF8000 names the calling guest thread in every handle argument.
TEST_F(Kernel, CurrentThreadPseudoHandle) {
    static std::atomic<int> stage{0};
    // A guest function is a lambda without captures, so it hands its findings back through
    // statics. These outlive a test, which is why such values are set again at the start.
    static u64 seen[6];
    stage = 0;
    u32 h = spawn("kt_pseudo", [](GuestCpu* cpu) {
        svc(cpu, 0x25, {0, 0xFFFF8000});
        seen[0] = cpu->x[1];
        // Sets the priority to 33 through the pseudo handle and reads it back the same way.
        svc(cpu, 0x0D, {0xFFFF8000, 33});
        svc(cpu, 0x0C, {0, 0xFFFF8000});
        seen[1] = cpu->x[1];
        svc(cpu, 0x0E, {0, 0, 0xFFFF8000});
        // Packs two answers into one number: the result in the low half and the core mask in the
        // high half. The expected 0xF00000000 is therefore success with mask 0xF.
        seen[2] = cpu->x[0] | (cpu->x[2] << 32);
        seen[3] = svc(cpu, 0x33, {SCRATCH, 0xFFFF8000});  // its own context: not while it runs
        seen[4] = kernel_current_thread_id();
        // Taken on the thread itself, so the id from the system call can be compared with the
        // kernel's own view.
        seen[5] = kernel_current_thread_handle();
        return 0;
    }, 0, 44);
    EXPECT_EQ(wait_one(h), 0u);
    EXPECT_EQ(seen[0], seen[4]);
    EXPECT_EQ(seen[0], KERNEL_FIRST_THREAD_ID);
    EXPECT_EQ(seen[1], 33u);
    EXPECT_EQ(seen[2], 0xF00000000ull);
    EXPECT_EQ(seen[3], KRES_TIMED_OUT);
    EXPECT_EQ(seen[5], h);
    // The test's host thread is not a guest thread, so it has no record and its id reads 0.
    EXPECT_EQ(kernel_current_thread(), nullptr);
    EXPECT_EQ(kernel_current_thread_id(), 0u);
}

// ---- Threads ------------------------------------------------------------------------------------

TEST_F(Kernel, MainThreadStackSitsBelowTheAliasWindow) {
    struct Case {
        u64 size;
        u64 base;
        u64 sp;
    };
    // The place is rounded up to 0x10000 but the size is kept: 0x12345 bytes start 0x20000 below
    // the window, and the stack pointer is the end of the stack rounded down to 16, so base +
    // 0x12340.
    const Case cases[] = {
        {0x100000, KERNEL_ALIAS_BASE - 0x100000, KERNEL_ALIAS_BASE},
        {0x12345, KERNEL_ALIAS_BASE - 0x20000, (KERNEL_ALIAS_BASE - 0x20000 + 0x12345) & ~15ull},
    };
    for (const Case& c : cases) {
        KernelThread* t = kernel_create_main_thread(0x7000000100, c.size, 44);
        EXPECT_EQ(t->cpu.sp, c.sp);
        EXPECT_TRUE(t->is_main);
        EXPECT_EQ(t->cpu.owner, t);
        EXPECT_EQ(t->cpu.ones, ~0ull);
        bool found = false;
        // Searches the region table by base address; the entry must carry the size as asked, not
        // the rounded one.
        for (int i = 0; i < nregions; i++)
            if (regions[i].addr == c.base)
                found = regions[i].size == c.size && regions[i].state == KMEM_STACK && regions[i].perm == 3;
        EXPECT_TRUE(found) << std::hex << c.size;
        // Each case needs a fresh kernel, as the stack region of the last one is still in the
        // table.
        kernel_reset();
        kernel_init();
    }
}

// Thread records keep their TLS blocks only while they run: thousands of short threads in one boot
// never run out of the 2048 blocks, and a reused block starts zeroed.
TEST_F(Kernel, ThousandsOfShortThreadsReuseTlsBlocks) {
    static u64 max_tls = 0;
    static int dirty = 0;
    max_tls = 0;
    dirty = 0;
    // Counts the non-zero words among the first 64, then fills the block with 0xAB. If a later
    // thread got the block back uncleared, dirty would rise.
    GuestFn fn = [](GuestCpu* cpu) {
        u64* tls = (u64*)cpu->tls;
        for (int i = 0; i < 64; i++) dirty += tls[i] != 0;
        if (cpu->tls > max_tls) max_tls = cpu->tls;
        memset(tls, 0xAB, KERNEL_TLS_BLOCK);
        return 0;
    };
    // 2500 threads are more than the 2048 blocks, so the loop can't finish unless blocks are
    // returned when threads end.
    for (int i = 0; i < 2500; i++) {
        u32 h = spawn("kt_short", fn, 0);
        ASSERT_EQ(wait_one(h), 0u);
        // The handle is closed as well, as the handle table would otherwise fill up with finished
        // threads.
        ASSERT_EQ(svc(me(), 0x16, {h}), 0u);
    }
    // No thread was given a block beyond the end of the TLS area.
    EXPECT_LT(max_tls, KERNEL_TLS_BASE + KERNEL_TLS_AREA);
    EXPECT_EQ(dirty, 0);
}

TEST_F(Kernel, StartThreadTwiceStartsOneHostThread) {
    static std::atomic<int> runs{0};
    runs = 0;
    u32 h = spawn("kt_once", [](GuestCpu*) {
        runs++;
        return 0;
    }, 0);
    // Started once by spawn and again here, and once more after it has ended. Both extra calls
    // answer 0 and neither runs the function again.
    EXPECT_EQ(svc(me(), 0x09, {h}), 0u);
    EXPECT_EQ(wait_one(h), 0u);
    EXPECT_EQ(svc(me(), 0x09, {h}), 0u);
    // Waits for the guest threads to finish, so a second run would have been counted by now.
    kernel_stop_threads(nullptr);
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(Kernel, ExitThreadEndsTheThreadAtOnce) {
    static std::atomic<int> after{0};
    after = 0;
    u32 h = spawn("kt_exit", [](GuestCpu* cpu) {
        // The call does not come back, so the line after it must not run.
        svc(cpu, 0x0A, {});
        after = 1;
        return 0;
    }, 0);
    EXPECT_EQ(wait_one(h), 0u);
    EXPECT_EQ(after.load(), 0);
}

TEST_F(Kernel, Ticks) {
    struct Case {
        u64 ns, ticks;
    } cases[] = {{10000, 192}, {52083, 999}, {52084, 1000}, {~0ull, (u64)(((unsigned __int128)~0ull * 192) / 10000)}};
    // Ticks are ns * 192 / 10000, rounded down: 52083 gives 999 and 52084 gives 1000. For the
    // largest value the product needs more than 64 bits, and the last case fails if it wraps.
    for (auto c : cases) EXPECT_EQ(kernel_ns_to_ticks(c.ns), c.ticks) << c.ns;
    u64 a = rt_ticks();
    svc(me(), 0x1E, {});
    EXPECT_GE(me()->x[0], a);
}

// ---- Waits and events ---------------------------------------------------------------------------

TEST_F(Kernel, WaitSynchronizationScansInOrder) {
    u32 e[3];
    // All three events start unsignalled, so the first wait finds nothing.
    for (u32& h : e) h = make_event();
    u32* arr = word(0x200);
    memcpy(arr, e, sizeof e);
    GuestCpu* c = me();
    // A time-out of 0 checks the handles once and returns without sleeping; the index stays -1.
    EXPECT_EQ(svc(c, 0x18, {0, (u64)arr, 3, 0}), KRES_TIMED_OUT);
    EXPECT_EQ((u32)c->x[1], 0xFFFFFFFFu);
    EXPECT_EQ(svc(c, 0x18, {0, (u64)arr, 3, 1000000}), KRES_TIMED_OUT);  // a deadline that passes
    EXPECT_EQ(svc(c, 0x11, {e[2]}), 0u);
    EXPECT_EQ(svc(c, 0x18, {0, (u64)arr, 3, 0}), 0u);
    // Just the third event is signalled, so the wait reports its place in the array, 2.
    EXPECT_EQ((u32)c->x[1], 2u);
    EXPECT_EQ(svc(c, 0x18, {0, (u64)arr, 3, 0}), 0u) << "a wait does not clear the event";
    // ResetSignal clears a signalled event and answers 0. The second call finds it clear and
    // reports an invalid state.
    EXPECT_EQ(svc(c, 0x17, {e[2]}), 0u);
    EXPECT_EQ(svc(c, 0x17, {e[2]}), KRES_INVALID_STATE);
    EXPECT_EQ(svc(c, 0x11, {e[1]}), 0u);
    // ClearEvent, unlike ResetSignal, leaves nothing to check but the event itself: the wait after
    // it times out again.
    EXPECT_EQ(svc(c, 0x12, {e[1]}), 0u);
    EXPECT_EQ(svc(c, 0x18, {0, (u64)arr, 3, 0}), KRES_TIMED_OUT);
}

TEST_F(Kernel, SignalWakesAWaiterOnTheReadableHandle) {
    static u32 r;
    u32 w = make_event(&r);
    static std::atomic<u32> result{1};
    result = 1;
    u32 h = spawn("kt_evwait", [](GuestCpu*) {
        result = wait_one(r);
        return 0;
    }, 0);
    // The signal must come after the thread has gone to sleep, or the wait would return at once
    // and prove nothing about the wake-up.
    until_in_waitsync(thread_of(h));
    // The signal goes to the writable handle while the thread sleeps on the readable one; both
    // name the same event.
    EXPECT_EQ(svc(me(), 0x11, {w}), 0u);
    EXPECT_EQ(wait_one(h), 0u);
    EXPECT_EQ(result.load(), 0u);
}

TEST_F(Kernel, CancelSynchronization) {
    static std::atomic<int> step{0};
    static u32 results[3];
    step = 0;
    u32 h = spawn("kt_cancel", [](GuestCpu* cpu) {
        // Holds the thread outside any wait until the cancel has been sent, so the cancel arrives
        // early and has to be remembered.
        until([] { return step.load() == 1; });
        u32* none = word(0x300);
        results[0] = svc(cpu, 0x18, {0, (u64)none, 0, 0});   // time-out 0: the cancel stays pending
        results[1] = svc(cpu, 0x18, {0, (u64)none, 0, (u64)-1});  // consumes it at once
        // Set between the two waits without a time limit, so the test knows that the first cancel
        // is used up before it looks for the last wait.
        step = 2;
        results[2] = svc(cpu, 0x18, {0, (u64)none, 0, (u64)-1});  // no handles: only a cancel ends it
        return 0;
    }, 0);
    EXPECT_EQ(svc(me(), 0x19, {h}), 0u);
    step = 1;
    until([] { return step.load() == 2; });
    KernelThread* t = thread_of(h);
    // Step 2 must be seen first, as the flag alone could belong to one of the earlier waits.
    until_in_waitsync(t);
    // While it is blocked in the call, its context shows the pc after the SVC instruction.
    u8* rec = (u8*)SCRATCH + 0x1000;
    EXPECT_EQ(svc(me(), 0x33, {(u64)rec, h}), 0u);
    u64 pc = 0;
    memcpy(&pc, rec + 0x100, 8);
    // An instruction is 4 bytes, so the saved pc is the address of the call plus 4.
    EXPECT_EQ(pc, SVC_PC + 4);
    EXPECT_EQ(svc(me(), 0x19, {h}), 0u);
    EXPECT_EQ(wait_one(h), 0u);
    EXPECT_EQ(results[0], KRES_TIMED_OUT);
    EXPECT_EQ(results[1], KRES_CANCELLED);
    EXPECT_EQ(results[2], KRES_CANCELLED);
}

// ---- Mutexes and condition variables -------------------------------------------------------------

// Parks a thread in ArbitrateLock on the word, in arrival order.
u32 lock_waiter(u32* m, i32 prio) {
    // The thread function can't capture, so the address goes through a static. That works for
    // several calls in a row because each returns only when its thread is parked and has read the
    // value.
    static u32* the_word;
    the_word = m;
    int before = waiters_on((u64)m);
    u32 h = spawn("kt_lockwait", [](GuestCpu* cpu) {
        u32 self = self_handle();
        // The first argument is the owner the caller believes in, 0x1FF. It matches the word, so
        // the thread goes to sleep.
        svc(cpu, 0x1A, {0x1FF, (u64)the_word, self});
        return 0;
    }, 0, prio);
    // Waits for the count on this word to rise by one, which also fixes the order in which waiters
    // arrive.
    until([&] { return waiters_on((u64)m) == before + 1; });
    return h;
}

TEST_F(Kernel, ArbitrateUnlockHandsTheMutexToTheBestWaiter) {
    u32* m = word(0x400);
    *m = 0x1FF | HAS_WAITERS;  // held by someone else, with waiters
    // A lower number is a better priority: b and c at 40 go before a at 44, and b goes before c
    // because it came first.
    u32 a = lock_waiter(m, 44);
    u32 b = lock_waiter(m, 40);
    u32 c = lock_waiter(m, 40);
    GuestCpu* cpu = me();
    struct Step {
        u32 handle;
        bool more;
    } steps[] = {{b, true}, {c, true}, {a, false}};
    for (const Step& s : steps) {
        // The new owner hands it on, as its unlock would.
        EXPECT_EQ(svc(cpu, 0x1B, {(u64)m}), 0u);
        // The word becomes the handle of the new owner, and the waiters bit stays set while others
        // are still queued.
        EXPECT_EQ(load(m), s.handle | (s.more ? HAS_WAITERS : 0)) << std::hex << s.handle;
        // The woken thread ends without unlocking, so the next turn of the loop does the unlock
        // for it.
        EXPECT_EQ(wait_one(s.handle), 0u);
    }
    // With nobody left to take it, the unlock leaves the word at 0.
    EXPECT_EQ(svc(cpu, 0x1B, {(u64)m}), 0u);
    EXPECT_EQ(load(m), 0u);
    // A word that no longer matches the owner does not block.
    *m = 0x123;
    EXPECT_EQ(svc(cpu, 0x1A, {0x1FF, (u64)m, 0x777}), 0u);
}

TEST_F(Kernel, SignalProcessWideKeyCountOneThenAll) {
    static u32* m;
    static u32* cv;
    static std::atomic<int> woke{0};
    m = word(0x500);
    cv = word(0x504);
    woke = 0;
    GuestFn waiter = [](GuestCpu*) {
        mutex_lock(m);
        u32 r = cond_wait(m, cv, -1);
        // Counts a wake-up only if the wait succeeded and this thread now owns the mutex. The
        // waiters bit is masked off because the other thread may be queued on it.
        if (r == 0 && (load(m) & ~HAS_WAITERS) == self_handle()) woke++;
        mutex_unlock(m);
        return 0;
    };
    u32 h1 = spawn("kt_cv", waiter, 0);
    until([] { return waiters_on((u64)cv) == 1; });
    u32 h2 = spawn("kt_cv", waiter, 0);
    until([] { return waiters_on((u64)cv) == 2; });
    // The key word reads 1 as long as threads are waiting on it, and drops to 0 when the last one
    // is signalled.
    EXPECT_EQ(load(cv), 1u);
    EXPECT_EQ(svc(me(), 0x1D, {(u64)cv, 1}), 0u);
    until([] { return woke.load() == 1; });
    EXPECT_EQ(load(cv), 1u) << "a waiter is left";
    // A count of -1 wakes all that are left. It is passed as a 32-bit value, so the upper half of
    // the register is zero.
    EXPECT_EQ(svc(me(), 0x1D, {(u64)cv, (u64)(u32)-1}), 0u);
    EXPECT_EQ(load(cv), 0u);
    EXPECT_EQ(wait_one(h1), 0u);
    EXPECT_EQ(wait_one(h2), 0u);
    EXPECT_EQ(woke.load(), 2);
    // Each thread unlocked the mutex after its wait, so it must end up free.
    EXPECT_EQ(load(m), 0u);
}

// A signalled waiter whose mutex is held becomes a mutex waiter and is handed the mutex later.
TEST_F(Kernel, SignalWithTheMutexHeldQueuesTheWaiterOnIt) {
    static u32* m;
    static u32* cv;
    m = word(0x600);
    cv = word(0x604);
    u32 h = spawn("kt_cv2", [](GuestCpu*) {
        mutex_lock(m);
        cond_wait(m, cv, -1);
        mutex_unlock(m);
        return 0;
    }, 0);
    // Once the thread waits on the key it has let go of the mutex, so the test may write another
    // owner into the word.
    until([] { return waiters_on((u64)cv) == 1; });
    *m = 0x1FF;  // someone else holds it now
    EXPECT_EQ(svc(me(), 0x1D, {(u64)cv, 1}), 0u);
    KernelThread* t = thread_of(h);
    // The wait fields belong to the kernel lock. The signal has already moved the thread, so they
    // are read once without polling.
    pthread_mutex_lock(&g_klock);
    EXPECT_EQ(t->wait_kind, KWAIT_MUTEX);
    EXPECT_EQ(t->wait_addr, (u64)m);
    pthread_mutex_unlock(&g_klock);
    // The kernel added the waiters bit itself, so that the owner's unlock knows it has to call in.
    EXPECT_EQ(load(m), 0x1FF | HAS_WAITERS);
    // Hands the mutex to the queued thread. That thread then unlocks it, which is why the word
    // ends at 0.
    EXPECT_EQ(svc(me(), 0x1B, {(u64)m}), 0u);
    EXPECT_EQ(wait_one(h), 0u);
    EXPECT_EQ(load(m), 0u);
}

TEST_F(Kernel, TimedConditionWaitTimesOutWithoutTheMutex) {
    u32* m = word(0x700);
    u32* cv = word(0x704);
    static u32 r;
    static u32 owner_after;
    u32 h = spawn("kt_cvto", [](GuestCpu* cpu) {
        u32* m = word(0x700);
        mutex_lock(m);
        // The limit is 1 ms and nobody signals, so the call has to end by its time-out.
        r = svc(cpu, 0x1C, {(u64)m, (u64)word(0x704), self_handle(), 1000000});
        owner_after = load(m);
        return 0;
    }, 0);
    EXPECT_EQ(wait_one(h), 0u);
    EXPECT_EQ(r, KRES_TIMED_OUT);
    // Going to sleep released the mutex, and a time-out does not take it again, so the word read
    // right after the call is 0.
    EXPECT_EQ(owner_after, 0u);
    // The key word still reads 1: a time-out leaves it alone, although no thread is waiting any
    // more.
    EXPECT_EQ(load(cv), 1u);
    (void)m;
}

// ---- Address arbitration ------------------------------------------------------------------------

u32 arb_waiter(u32* w, i32 value) {
    // Passed through statics for the same reason as in lock_waiter; here too the helper returns
    // once the thread is counted as waiting.
    static u32* the_word;
    static i32 the_value;
    the_word = w;
    the_value = value;
    int before = waiters_on((u64)w);
    u32 h = spawn("kt_arb", [](GuestCpu* cpu) {
        // Kind 2 sleeps while the word equals the value, so the caller must have stored that value
        // first. There is no time limit.
        svc(cpu, 0x34, {(u64)the_word, 2, (u64)(u32)the_value, (u64)-1});
        return 0;
    }, 0);
    until([&] { return waiters_on((u64)w) == before + 1; });
    return h;
}

TEST_F(Kernel, WaitForAddressTests) {
    u32* w = word(0x800);
    // Kinds 0 and 1 would wait when the word is less than the value, and kind 1 also takes 1 off
    // it; kind 2 would wait when the two are equal.
    struct Case {
        u32 kind;
        i32 word, value;
        u32 result;
        i32 word_after;
    } cases[] = {
        {0, 5, 5, KRES_INVALID_STATE, 5},  // not less than
        {0, 4, 5, KRES_TIMED_OUT, 4},      // would wait: time-out 0
        {1, 5, 5, KRES_INVALID_STATE, 5},
        {1, 4, 5, KRES_TIMED_OUT, 3},      // decremented, then the time-out
        {2, 7, 6, KRES_INVALID_STATE, 7},
        {2, 6, 6, KRES_TIMED_OUT, 6},
        {3, 0, 0, KRES_INVALID_ENUM, 0},
    };
    for (const Case& c : cases) {
        *w = (u32)c.word;
        // With time-out 0 a case that would sleep answers at once, which lets the whole table run
        // on one thread.
        EXPECT_EQ(svc(me(), 0x34, {(u64)w, c.kind, (u64)(u32)c.value, 0}), c.result) << c.kind << " " << c.word;
        EXPECT_EQ((i32)*w, c.word_after);
    }
}

TEST_F(Kernel, SignalToAddressTests) {
    u32* w = word(0x900);
    GuestCpu* c = me();
    // kind 2 with no waiters adds 1; with three waiters and count 1 the change is 0 and one wakes.
    *w = 0;
    EXPECT_EQ(svc(c, 0x35, {(u64)w, 2, 0, 1}), 0u);
    EXPECT_EQ(*w, 1u);
    *w = 0;
    u32 hs[3];
    // All three sleep on the word at 0, in the order they were started.
    for (u32& h : hs) h = arb_waiter(w, 0);
    EXPECT_EQ(svc(c, 0x35, {(u64)w, 2, 0, 1}), 0u);
    EXPECT_EQ(*w, 0u);
    // One was woken and two are left, so the next call with count 2 covers exactly the rest.
    EXPECT_EQ(waiters_on((u64)w), 2);
    // kind 2 with n <= count: -1; count <= 0: -2 and all wake.
    EXPECT_EQ(svc(c, 0x35, {(u64)w, 2, 0, 2}), 0u);
    EXPECT_EQ((i32)*w, -1);
    EXPECT_EQ(waiters_on((u64)w), 0);
    *w = 0;
    arb_waiter(w, 0);
    EXPECT_EQ(svc(c, 0x35, {(u64)w, 2, 0, 0}), 0u);
    EXPECT_EQ((i32)*w, -2);
    // kind 1: increment when equal, else 0xFA01 and nobody wakes.
    *w = 3;
    EXPECT_EQ(svc(c, 0x35, {(u64)w, 1, 2, 1}), KRES_INVALID_STATE);
    // The word is 3 and so is the value, so it goes up to 4. The call before it passed 2 and must
    // have left the word at 3.
    EXPECT_EQ(svc(c, 0x35, {(u64)w, 1, 3, 1}), 0u);
    EXPECT_EQ(*w, 4u);
    EXPECT_EQ(svc(c, 0x35, {(u64)w, 9, 0, 1}), KRES_INVALID_ENUM);
    // The woken threads simply end, so waiting for them shows that all three were really released.
    for (u32 h : hs) EXPECT_EQ(wait_one(h), 0u);
}

// ---- Pausing ------------------------------------------------------------------------------------

TEST_F(Kernel, SetThreadActivityPausesAtTheNextKernelEntry) {
    static std::atomic<u64> spins{0};
    static std::atomic<bool> stop{false};
    spins = 0;
    stop = false;
    u32 h = spawn("kt_spin", [](GuestCpu* cpu) {
        while (!stop) {
            // Enters the kernel on each turn, which gives the pause a point to take hold.
            svc(cpu, 0x1E, {});
            spins++;
        }
        return 0;
    }, 0);
    until([] { return spins.load() > 100; });
    // Only 0 and 1 are used as activities here, to run and to pause; 2 is refused and the thread
    // keeps spinning.
    EXPECT_EQ(svc(me(), 0x32, {h, 2}), KRES_INVALID_ENUM);
    EXPECT_EQ(svc(me(), 0x32, {h, 1}), 0u);
    KernelThread* t = thread_of(h);
    pthread_mutex_lock(&g_klock);
    // When the call returns, the thread is either parked already or still inside a kernel call; in
    // both cases it is not running guest code.
    bool stopped = t->parked || ld8(&t->in_svc);
    pthread_mutex_unlock(&g_klock);
    EXPECT_TRUE(stopped);
    // The counter can be read as final only once the thread is parked, so this waits for that and
    // not just for the call to return.
    until([&] {
        pthread_mutex_lock(&g_klock);
        bool p = t->parked;
        pthread_mutex_unlock(&g_klock);
        return p;
    });
    u64 frozen = spins.load();
    u8* rec = (u8*)SCRATCH + 0x2000;
    // Reading the context succeeds now that the thread is paused; a running thread is refused with
    // a time-out, as the pseudo handle test shows.
    EXPECT_EQ(svc(me(), 0x33, {(u64)rec, h}), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(spins.load(), frozen);
    EXPECT_EQ(svc(me(), 0x32, {h, 0}), 0u);
    // Shows that the thread really runs again, not merely that the call was accepted.
    until([&] { return spins.load() > frozen + 100; });
    stop = true;
    EXPECT_EQ(wait_one(h), 0u);
}

// ---- Memory calls -------------------------------------------------------------------------------

struct Info {
    // The record as the call writes it into guest memory: two 64-bit and six 32-bit fields, 40
    // bytes with no gaps.
    u64 base, size;
    u32 state, attr, perm, ipc, dev, pad;
};

// Returns a copy, because the next query writes over the same record in scratch memory.
Info query(u64 addr) {
    Info* rec = (Info*)(SCRATCH + 0x3000);
    GuestCpu* c = me();
    EXPECT_EQ(svc(c, 0x06, {(u64)rec, 0, addr}), 0u);
    EXPECT_EQ((u32)c->x[1], 0u);
    return *rec;
}

TEST_F(Kernel, SetHeapSizeAndQueryMemory) {
    struct Case {
        u64 size;
        u32 result;
        u64 heap_after;  // region size at the heap base, 0 for none
    } cases[] = {
        {0x200000, 0, 0x200000},
        {0x100000000, 0, 0x100000000},
        {0x100000001, KRES_OUT_OF_MEMORY, 0x100000000},
        {0x200000, 0, 0x200000},
        {0, 0, 0},
    };
    GuestCpu* c = me();
    // The sizes build on each other: 0x100000000 is the largest allowed, one byte more is refused
    // and keeps the heap as it was, a smaller size shrinks it, and 0 removes the region.
    for (const Case& k : cases) {
        // A marker, so that the heap address found in x1 must have been written by this call and
        // not by the last one.
        c->x[1] = 0xDEAD;
        EXPECT_EQ(svc(c, 0x01, {0, k.size}), k.result) << std::hex << k.size;
        if (k.result == 0) {
            EXPECT_EQ(c->x[1], KERNEL_HEAP_BASE);
        }
        Info i = query(KERNEL_HEAP_BASE);
        if (k.heap_after) {
            EXPECT_EQ(i.base, KERNEL_HEAP_BASE);
            EXPECT_EQ(i.size, k.heap_after);
            EXPECT_EQ(i.state, KMEM_NORMAL);
            EXPECT_EQ(i.perm, 3u);
        } else {
            EXPECT_EQ(i.state, KMEM_FREE);
        }
    }
    // The last case removed the heap, and the gap checks below need it back at a known size.
    svc(c, 0x01, {0, 0x200000});
    // Past the heap: free up to the next region; past everything: free up to the top.
    Info gap = query(KERNEL_HEAP_BASE + 0x200000);
    EXPECT_EQ(gap.base, KERNEL_HEAP_BASE + 0x200000);
    EXPECT_EQ(gap.state, KMEM_FREE);
    EXPECT_EQ(gap.perm, 0u);
    Info top = query(0x7F00000000);
    // A free range above the last region must reach exactly to the top of the address space.
    EXPECT_EQ(top.base + top.size, KERNEL_ADDRESS_TOP);
    EXPECT_EQ(top.state, KMEM_FREE);
    Info tls = query(KERNEL_TLS_BASE + 5);
    // An address inside a region answers with the start of the region, here 5 bytes lower.
    EXPECT_EQ(tls.base, KERNEL_TLS_BASE);
    EXPECT_EQ(tls.state, KMEM_THREAD_LOCAL);
    // Before every region: free from 0.
    Info low = query(0x1000);
    EXPECT_EQ(low.base, 0u);
    // The free range below ends where the lowest region begins, which is the TLS area.
    EXPECT_EQ(low.size, KERNEL_TLS_BASE);
    // The heap counts as data, stacks and TLS do not.
    u64 a[8], s[8];
    i32 n = kernel_data_regions(a, s, 8);
    // Several regions exist at this point, but the heap is the only one reported as data.
    ASSERT_EQ(n, 1);
    EXPECT_EQ(a[0], KERNEL_HEAP_BASE);
}

TEST_F(Kernel, QueryMemoryWithNoRegionsIsOneFreeRange) {
    // Reset without a new init leaves the region table empty.
    kernel_reset();
    Info i = query(0x7100000000);
    EXPECT_EQ(i.base, 0u);
    EXPECT_EQ(i.size, KERNEL_ADDRESS_TOP);
    EXPECT_EQ(i.state, KMEM_FREE);
}

TEST_F(Kernel, RegionsWithEqualAddressesKeepArrivalOrder) {
    // The region functions are called directly here, so the test has to hold the kernel lock that
    // the system calls would take.
    pthread_mutex_lock(&g_klock);
    region_add(0x7300000000, 0x1000, KMEM_NORMAL, 3);
    region_add(0x7300000000, 0x2000, KMEM_ALIAS, 3);
    // Removing by address takes the first entry added, of 0x1000 bytes, so the one with 0x2000
    // must be left.
    region_remove(0x7300000000);
    bool ok = false;
    for (int i = 0; i < nregions; i++)
        if (regions[i].addr == 0x7300000000) ok = regions[i].size == 0x2000;
    region_remove(0x7300000000);
    region_remove(0x7300000000);  // nothing left: no change
    pthread_mutex_unlock(&g_klock);
    EXPECT_TRUE(ok);
}

TEST_F(Kernel, MapMemoryCopiesAndGrowsTheWindow) {
    u8* src = (u8*)SCRATCH + 0x4000;
    // A pattern that counts up makes a copy from a wrong offset show in the comparison.
    for (int i = 0; i < 0x1000; i++) src[i] = (u8)i;
    u64 gen = kernel_window_gen();
    u64 extent = kernel_heap_size();
    const u64 dst = KERNEL_ALIAS_BASE;
    EXPECT_EQ(svc(me(), 0x04, {dst, (u64)src, 0x1000}), 0u);
    EXPECT_EQ(memcmp((void*)dst, src, 0x1000), 0);
    // Each mapping inside the alias window raises the generation by one.
    EXPECT_EQ(kernel_window_gen(), gen + 1);
    // The extent grows to cover the mapping if it has to, but a larger one from before stays.
    EXPECT_GE(kernel_heap_size(), extent > 0x1000 ? extent : 0x1000);
    Info i = query(dst);
    EXPECT_EQ(i.state, KMEM_STACK);
    EXPECT_EQ(i.size, 0x1000u);
    // Separate memory until the unmap copies back.
    ((u8*)dst)[0] = 0xEE;
    EXPECT_EQ(src[0], 0);
    EXPECT_EQ(svc(me(), 0x05, {dst, (u64)src, 0x1000}), 0u);
    EXPECT_EQ(src[0], 0xEE);
    EXPECT_EQ(query(dst).state, KMEM_FREE);
}

TEST_F(Kernel, WindowGrowsOnlyForRangesInsideIt) {
    struct Case {
        u64 addr, size;
        bool grows;
    } cases[] = {
        {KERNEL_ALIAS_END - 0x1000, 0x1000, true},
        {KERNEL_ALIAS_END - 0x1000, 0x2000, false},
        {KERNEL_ALIAS_BASE - 0x1000, 0x1000, false},
        {KERNEL_ALIAS_BASE, 0x1000, true},  // the extent stays where it was
    };
    // The order matters: the first case ends at the very end of the window and takes the extent to
    // its full size, so all later cases must still read that size.
    for (const Case& c : cases) {
        u64 gen = kernel_window_gen();
        pthread_mutex_lock(&g_klock);
        window_mapped(c.addr, c.size);
        pthread_mutex_unlock(&g_klock);
        // A range that starts below the window or runs past its end is ignored as a whole, so the
        // generation stays the same.
        EXPECT_EQ(kernel_window_gen(), gen + (c.grows ? 1 : 0)) << std::hex << c.addr;
        EXPECT_EQ(kernel_heap_size(), KERNEL_ALIAS_SIZE) << "never shrinks";
    }
}

TEST_F(Kernel, MapPhysicalMemoryZeroesAndUnmaps) {
    const u64 a = KERNEL_ALIAS_BASE + 0x100000;
    // The memory is made dirty first, so the zero read at its last byte, 0x1FFF, must come from
    // the mapping.
    memset((void*)a, 0x5A, 0x2000);
    EXPECT_EQ(svc(me(), 0x2C, {a, 0x2000}), 0u);
    EXPECT_EQ(((u8*)a)[0x1FFF], 0);
    EXPECT_EQ(query(a).state, KMEM_ALIAS);
    EXPECT_EQ(svc(me(), 0x2D, {a}), 0u);
    EXPECT_EQ(query(a).state, KMEM_FREE);
}

// The owner fills the range when mapped and stops writing once the game unmaps it.
TEST_F(Kernel, SharedMemoryOwnerStopsWritingAfterUnmap) {
    static int fills = 0;
    fills = 0;
    u32 h = 0;
    // The callback takes the lock to learn where the block is mapped. An address of 0 means it is
    // not mapped, so nothing may be written, and the unlock is needed in both cases.
    KernelSharedMemory* shm = kernel_create_shared_memory(0x1000, [](KernelSharedMemory* s) {
        fills++;
        u64 a = kernel_shmem_lock(s);
        if (a) memset((void*)a, 0x11, 16);
        kernel_shmem_unlock(s);
    }, &h);
    const u64 a = SCRATCH + 0x8000;
    // Filled with 0xFF so that the zero at byte 16 can only come from the mapping; the callback
    // writes just the first 16 bytes.
    memset((void*)a, 0xFF, 0x1000);
    EXPECT_EQ(svc(me(), 0x13, {h, a, 0x1000}), 0u);
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(((u8*)a)[0], 0x11);
    EXPECT_EQ(((u8*)a)[16], 0) << "the rest was zeroed";
    EXPECT_EQ(query(a).state, KMEM_SHARED);
    // Once mapped, the lock gives the guest address. After the unmap below it gives 0, which is
    // what stops the owner's writes.
    EXPECT_EQ(kernel_shmem_lock(shm), a);
    kernel_shmem_unlock(shm);
    EXPECT_EQ(svc(me(), 0x14, {0, a}), 0u);
    EXPECT_EQ(kernel_shmem_lock(shm), 0u);
    kernel_shmem_unlock(shm);
    EXPECT_EQ(query(a).state, KMEM_FREE);
}

TEST_F(Kernel, TransferMemoryAndProcessId) {
    GuestCpu* c = me();
    EXPECT_EQ(svc(c, 0x15, {0, SCRATCH, 0x1000, 3}), 0u);
    // The new handle comes back in x1, and the object behind it must remember the address and size
    // it was made with.
    auto* tm = (KernelTransferMemory*)handle_get_typed((u32)c->x[1], KOBJ_TRANSFER_MEMORY);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->addr, SCRATCH);
    EXPECT_EQ(tm->size, 0x1000u);
    EXPECT_EQ(svc(c, 0x24, {}), 0u);
    EXPECT_EQ(c->x[1], 0x81u);
    // These calls just have to answer success.
    for (u32 n : {0x02u, 0x03u, 0x0Fu}) EXPECT_EQ(svc(c, n, {}), 0u);
}

// ---- Information ----------------------------------------------------------------------------------

TEST_F(Kernel, GetInfoValues) {
    GuestCpu* c = me();
    svc(c, 0x01, {0, 0x400000});
    // The value for id 16 comes from this global, so it is set to something easy to recognise.
    g_system_resource_size = 0x1234000;
    // Ids 6 and 21 give the same total and ids 7 and 22 the same use. The use is the heap just
    // set, 0x400000, plus a fixed 0x4000000.
    struct Case {
        u32 id;
        u64 value;
    } cases[] = {
        {0, 0xF},
        {1, ~0ull},
        {2, 0x7240000000},
        {3, 0x400000000},
        {4, 0x7100000000},
        {5, 0x100000000},
        {6, 0xCD500000},
        {21, 0xCD500000},
        {7, 0x400000 + 0x4000000},
        {22, 0x400000 + 0x4000000},
        {8, 0},
        {9, 0},
        {17, 0},
        {20, 0},
        {28, 0},
        {12, 0x7000000000},
        {13, 0x640000000},
        {14, 0x7200000000},
        {15, 0x40000000},
        {16, 0x1234000},
        {18, kernel_program_id()},
        {24, 96},
    };
    for (const Case& k : cases) {
        // The marker shows that each query writes x1, which matters most for the ids whose answer
        // is 0.
        c->x[1] = 0xDEAD;
        EXPECT_EQ(svc(c, 0x29, {0, k.id, 0xFFFF8001, 0}), 0u) << k.id;
        EXPECT_EQ(c->x[1], k.value) << k.id;
    }
    // Random entropy differs from draw to draw.
    svc(c, 0x29, {0, 11, 0, 0});
    u64 r1 = c->x[1];
    svc(c, 0x29, {0, 11, 0, 0});
    EXPECT_NE(r1, c->x[1]);
    // For an unknown id x1 is cleared as well, and the log gives the id and the sub-id 7 so the
    // missing query can be told apart.
    for (u32 id : {10u, 19u, 23u, 25u, 26u, 27u, 29u, 1000u}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(svc(c, 0x29, {0, id, 0, 7}), KRES_INVALID_ENUM);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c->x[1], 0u);
        EXPECT_THAT(err, HasSubstr("[kernel] GetInfo unknown id " + std::to_string(id) + "/7\n"));
    }
}

TEST_F(Kernel, GetInfoFreeThreadCountFollowsLiveThreads) {
    static std::atomic<bool> go{false};
    go = false;
    u32 hs[5];
    for (u32& h : hs) h = spawn("kt_live", [](GuestCpu*) {
        // Keeps all five threads alive until they have been counted.
        until([] { return go.load(); });
        return 0;
    }, 0);
    svc(me(), 0x29, {0, 24, 0, 0});
    // The limit is 96 threads and five are running, so 91 are free. Once they have ended the count
    // is back at 96.
    EXPECT_EQ(me()->x[1], 91u);
    go = true;
    for (u32 h : hs) wait_one(h);
    svc(me(), 0x29, {0, 24, 0, 0});
    EXPECT_EQ(me()->x[1], 96u);
}

// ---- Debugging calls ----------------------------------------------------------------------------

TEST_F(Kernel, OutputDebugStringEndsLinesOnce) {
    // A line break is added only if the text has none at its end. The length decides how much is
    // printed, not the terminator: "abcdef" with 2 gives "ab". An empty text prints the prefix and
    // no line break.
    struct Case {
        const char* text;
        u32 len;
        const char* out;
    } cases[] = {{"abc", 3, "[guest] abc\n"}, {"abc\n", 4, "[guest] abc\n"}, {"abcdef", 2, "[guest] ab\n"}, {"", 0, "[guest] "}};
    for (const Case& c : cases) {
        char* buf = (char*)SCRATCH + 0x5000;
        memcpy(buf, c.text, strlen(c.text) + 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(svc(me(), 0x27, {(u64)buf, c.len}), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out);
    }
}

TEST_F(Kernel, BreakNotificationReturnsOtherBreaksAreFatal) {
    testing::internal::CaptureStderr();
    // With the top bit set in the reason, the break is a mere notice: it is logged and the call
    // returns 0.
    EXPECT_EQ(svc(me(), 0x26, {0x80000000, 1, 2}), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[kernel] Break notification 80000000\n"));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, so its brackets are escaped. The address is the
    // pc the test passes with each call.
    EXPECT_DEATH(svc(me(), 0x26, {0, 0x11, 0x22}), "svcBreak\\(reason=0, info=11, size=22\\) at 7000001230");
}

TEST_F(Kernel, UnimplementedSvcIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each number runs in its own child process, as the first one would otherwise end the test.
    for (u32 n : {0x00u, 0x20u, 0x36u, 0x46u})
        EXPECT_DEATH(svc(me(), n, {1, 2, 3}),
                     "unimplemented svc 0x" + [&] {
                         char b[8];
                         snprintf(b, sizeof b, "%x", n);
                         return std::string(b);
                     }() + " at 7000001230 \\(x0=1 x1=2 x2=3\\)");
}

// ---- Teardown -----------------------------------------------------------------------------------

TEST_F(Kernel, TeardownEndsEveryKindOfWait) {
    static u32 results[1];
    // A marker: if the wait returned to its caller during the teardown, the result would be
    // written over it.
    results[0] = 0x1234;
    u32* m = word(0xA00);
    *m = 0x1FF | HAS_WAITERS;
    spawn("kt_td_sync", [](GuestCpu* cpu) {
        // No handles and no time limit, so nothing but a cancel or the teardown can end this wait.
        results[0] = svc(cpu, 0x18, {0, SCRATCH + 0xA10, 0, (u64)-1});
        return 0;
    }, 0);
    spawn("kt_td_arb", [](GuestCpu* cpu) {
        svc(cpu, 0x34, {(u64)word(0xA04), 2, 0, (u64)-1});
        return 0;
    }, 0);
    spawn("kt_td_sleep", [](GuestCpu* cpu) {
        // Sleeps for 60 s, far longer than the test, so the teardown must cut the sleep short.
        svc(cpu, 0x0B, {60000000000ull});
        return 0;
    }, 0);
    lock_waiter(m, 44);
    u32 paused = spawn("kt_td_paused", [](GuestCpu* cpu) {
        for (;;) svc(cpu, 0x1E, {});
        return 0;
    }, 0);
    EXPECT_EQ(svc(me(), 0x32, {paused, 1}), 0u);
    // The waiters on the word and on the mutex are known to be parked now. The others may still be
    // on their way, and the teardown has to end them either way.
    until([] { return waiters_on(SCRATCH + 0xA04) == 1; });
    testing::internal::CaptureStderr();
    kernel_stop_threads(nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Five threads: the wait, the arbitration, the sleep, the mutex waiter and the paused one.
    EXPECT_THAT(err, HasSubstr("[reboot] 5 guest threads stopped in "));
    EXPECT_EQ(results[0], 0x1234u) << "unwound at the SVC's exit, never returned to the caller";
    pthread_mutex_lock(&g_klock);
    // The records stay in the list after the teardown, and each must be both ended and joined.
    for (KernelThread* t = g_threads; t; t = t->next) EXPECT_TRUE(t->exited && t->joined) << t->id;
    pthread_mutex_unlock(&g_klock);
}

// A thread that never enters the kernel again keeps the teardown waiting, however long: it is
// named every 3 s, never left running beside the next boot, and joined once it enters the kernel.
// The kernel's clock is moved 1 s per poll, so the wait runs far past any bound in a few polls.
u64 g_stuck_now = 0;
// Read with acquire because the teardown moves this time on one thread while others may read it.
u64 stuck_clock() { return __atomic_load_n(&g_stuck_now, __ATOMIC_ACQUIRE); }
std::atomic<bool> g_stuck_release{false};
std::atomic<int> g_stuck_polls{0};
// Called by the teardown on each poll. It moves the clock by one second and lets the thread go on
// the fortieth call.
void stuck_idle() {
    __atomic_add_fetch(&g_stuck_now, 1000000000ull, __ATOMIC_ACQ_REL);
    if (++g_stuck_polls == 40) g_stuck_release = true;  // 40 s of kernel time
}

TEST_F(Kernel, TeardownWaitsForAStuckThread) {
    static std::atomic<bool> returned{false};
    static std::atomic<bool> entered{false};
    returned = false;
    entered = false;
    g_stuck_release = false;
    g_stuck_polls = 0;
    g_stuck_now = 1000000000000ull;
    spawn("kt_stuck", [](GuestCpu* cpu) {
        entered = true;
        // Spins without entering the kernel, so the teardown has no point at which it could stop
        // the thread.
        until([] { return g_stuck_release.load(); });
        svc(cpu, 0x1E, {});
        returned = true;
        return 0;
    }, 0);
    // The thread must be in its loop before the teardown begins, or it could be stopped on its way
    // in.
    until([] { return entered.load(); });
    // Replaced only after the thread has started, so the clock runs by polls from here on.
    kernel_clock = stuck_clock;
    testing::internal::CaptureStderr();
    kernel_stop_threads(stuck_idle);
    std::string err = testing::internal::GetCapturedStderr();
    // The thread is released at the fortieth poll, so a teardown that gave up earlier would show a
    // lower count.
    EXPECT_GE(g_stuck_polls.load(), 40);
    EXPECT_THAT(err, HasSubstr("[reboot] still waiting for 1 guest threads after 4000ms:\n"
                               "[reboot]   thread 80 (entry 70800"));
    EXPECT_THAT(err, HasSubstr("[reboot] still waiting for 1 guest threads after 36000ms:\n"));
    EXPECT_THAT(err, HasSubstr("[reboot] 1 guest threads stopped in "));
    EXPECT_THAT(err, Not(HasSubstr("left running")));
    // The release lets the thread make one call, and it is unwound there, so the line after that
    // call must not run.
    EXPECT_FALSE(returned.load()) << "unwound at its kernel entry";
    pthread_mutex_lock(&g_klock);
    for (KernelThread* t = g_threads; t; t = t->next) EXPECT_TRUE(t->exited && t->joined) << t->id;
    EXPECT_EQ(g_live_threads, 0);
    pthread_mutex_unlock(&g_klock);
}

// ---- Hang watch ---------------------------------------------------------------------------------

u64 g_fake_now = 0;
// The hang tests use this instead of the real clock, so waits of many seconds take no time;
// advance moves it on.
u64 fake_clock() { return __atomic_load_n(&g_fake_now, __ATOMIC_ACQUIRE); }
void advance(u64 ns) { __atomic_add_fetch(&g_fake_now, ns, __ATOMIC_ACQ_REL); }

bool g_rq_report = false;
// Plays the part of the render queue: while the flag is set it writes its reason into the caller's
// buffer and reports a hang.
bool rq_check(u64, char* buf, u64 size) {
    if (!g_rq_report) return false;
    snprintf(buf, size, "presenting stopped");
    return true;
}
void rq_state(const char* tag) { rt_log("%s render thread state\n", tag); }
bool g_paused = false;
bool paused_hook() { return g_paused; }

TEST_F(Kernel, HangWatchDumpsOncePerWaitNamingEveryThread) {
    g_fake_now = 1000000000000ull;
    kernel_clock = fake_clock;
    static u32 ev_r;
    make_event(&ev_r);
    u32* m = word(0xB00);
    *m = 0x1FF | HAS_WAITERS;
    // The main thread waits on an event that is not signalled, so its wait lasts as long as the
    // fake clock says.
    KernelThread* main_t = kernel_create_main_thread(hle_register("kt_hang_main", [](GuestCpu*) {
        wait_one(ev_r);
        return 0;
    }), 0x10000, 44);
    kernel_run_main(main_t, 0, 0, 0, 0, 0);
    // The wait must have begun before the clock is moved, because its length counts from the fake
    // time at that moment.
    until_in_waitsync(main_t);
    // A second thread, parked on a mutex, gives the dump a different kind of wait to describe.
    lock_waiter(m, 40);
    // Sets the trace counter to zero, so that the 300 calls below give an exact count in the dump.
    __atomic_store_n(&ktrace_n, 0, __ATOMIC_RELEASE);
    // Unlocking a word that nobody waits on changes nothing else and leaves one record. 300 are
    // more than the dump prints, so it must say that it shows the last 256.
    for (int i = 0; i < 300; i++) svc(me(), 0x1B, {(u64)word(0xB10)});  // one trace record each

    EXPECT_FALSE(hang_watch_pass(5)) << "not waited long enough";
    // Exactly the limit of 5 s, which is already enough for a report.
    advance(5000000000ull);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(hang_watch_pass(5));
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_THAT(dump, HasSubstr("[hang] ===== main guest thread in one kernel wait for 5 s =====\n"));
    EXPECT_THAT(dump, HasSubstr("[hang] thread 80 h "));
    EXPECT_THAT(dump, HasSubstr("wait - addr 0 mutex 0 tag 0 in WaitSynchronization for 5000 ms\n"));
    // The event's handle is different from run to run of the setup, so the expected text is built
    // from its value in hex.
    EXPECT_THAT(dump, HasSubstr("[hang]   handle " + [] {
                          char b[16];
                          snprintf(b, sizeof b, "%x", ev_r);
                          return std::string(b);
                      }() + " type 2\n"));
    EXPECT_THAT(dump, HasSubstr("[hang] thread 81 h "));
    EXPECT_THAT(dump, HasSubstr(" wait mutex addr 7500000b00 "));
    // The word is 0x1FF with the waiters bit on top, printed in hex as 400001ff.
    EXPECT_THAT(dump, HasSubstr("[hang]   mutex word 400001ff (waiting to be handed it)\n"));
    EXPECT_THAT(dump, HasSubstr("[hang] kernel trace, last 256 of 300 (ms before now; words before -> after):\n"));
    EXPECT_THAT(dump, HasSubstr("[hang] =====\n"));
    // The first header found must also be the last one found, so the report can't have been
    // printed twice.
    EXPECT_EQ(dump.find("[hang] ====="), dump.rfind("[hang] ===== main")) << "one dump";

    advance(10000000000ull);
    EXPECT_FALSE(hang_watch_pass(5)) << "the same wait is reported once";

    // Both sources report: the kernel's text first, then the render queue's reason.
    kernel_hang_hooks(rq_check, rq_state);
    g_rq_report = true;
    testing::internal::CaptureStderr();
    // The kernel wait has been reported already, so this pass reports for the render queue's
    // reason alone.
    EXPECT_TRUE(hang_watch_pass(5));
    dump = testing::internal::GetCapturedStderr();
    EXPECT_THAT(dump, HasSubstr("[hang] ===== presenting stopped =====\n"));
    EXPECT_THAT(dump, HasSubstr("[hang] render thread state\n"));

    // While the game is held still, and for two passes after, nothing is dumped.
    kernel_hang_paused_hook(paused_hook);
    g_paused = true;
    // The render reason is still set, so without the pause this pass would have dumped.
    EXPECT_FALSE(hang_watch_pass(5));
    g_paused = false;
    EXPECT_FALSE(hang_watch_pass(5));
    EXPECT_FALSE(hang_watch_pass(5));
    // The third pass after the pause reports again. This also shows that the render reason is not
    // limited to one report as a kernel wait is.
    EXPECT_TRUE(hang_watch_pass(5));
    // The hooks are global and would reach into later tests, so they are taken out again.
    kernel_hang_hooks(nullptr, nullptr);
    kernel_hang_paused_hook(nullptr);
    g_rq_report = false;
}

TEST_F(Kernel, HangHeaderJoinsBothReasons) {
    g_fake_now = 2000000000000ull;
    kernel_clock = fake_clock;
    KernelThread* main_t = kernel_create_main_thread(hle_register("kt_hang_main2", [](GuestCpu*) {
        // Waits on no handles without a time limit, so the main thread stays in this one call.
        svc(me(), 0x18, {0, SCRATCH + 0xC00, 0, (u64)-1});
        return 0;
    }), 0x10000, 44);
    kernel_run_main(main_t, 0, 0, 0, 0, 0);
    until_in_waitsync(main_t);
    // Seven seconds meet the limit of 7 passed below, while the render flag gives the second
    // reason in the same pass.
    advance(7000000000ull);
    kernel_hang_hooks(rq_check, rq_state);
    g_rq_report = true;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(hang_watch_pass(7));
    std::string dump = testing::internal::GetCapturedStderr();
    kernel_hang_hooks(nullptr, nullptr);
    g_rq_report = false;
    // One header carries both reasons, the kernel's first and the render queue's after a
    // semicolon.
    EXPECT_THAT(dump,
                HasSubstr("[hang] ===== main guest thread in one kernel wait for 7 s; presenting stopped =====\n"));
}

}  // namespace
