// The render queue with fake item runners and a fake GPU counter (this program's definitions
// replace the executor's and the submission layer's). The same tests run with the render thread
// on and, registered a second time, with YQVUZURA_RENDER_THREAD=0: each checks what its mode
// promises.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest/kernel/kernel.h"
#include "nvn/nvn.h"
#include "nvn/rq.h"
#include "nvn/seams.h"
#include "gpu/device/backend.h"
#include "plat/plat.h"
#include "tests/nvn/nvn_test_util.h"

using namespace nvn_test;

namespace {

// A door that holds whoever reaches it until it is opened.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    std::atomic<bool> reached{false};
    void close() {
        std::lock_guard<std::mutex> g(m);
        open = false;
        reached = false;
    }
    void pass() {
        std::unique_lock<std::mutex> g(m);
        reached = true;
        cv.wait(g, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

struct Fake {
    std::mutex m;
    std::vector<u64> ran;        // lists, textures and flushes run, in order (flush: 1)
    std::vector<u64> gpu_waits;  // renderer_wait_seq's numbers
    std::atomic<u64> issued{0}, completed{0}, presented{0}, uploads{0}, flushes{0};
    std::atomic<u64> gate_list{0}, gate_tex{0};
    std::atomic<u64> probe_list{0};               // its run drains and notes what it sees
    std::atomic<int> executing{0}, overlaps{0};   // lists running now; runs that began beside another
    std::atomic<u64> item_seen{0}, repeat_seen{0};  // rq_current_item and repeats seen while running
    Gate gate;
    std::atomic<pthread_t> runner{};
    std::atomic<u64> clock{0};
    std::atomic<bool> fake_clock{false};
};
Fake* g_fake;

void note_ran(u64 v) {
    g_fake->runner = pthread_self();
    std::lock_guard<std::mutex> g(g_fake->m);
    g_fake->ran.push_back(v);
}

bool stamp_fences(void*, const u8* r, u32) {
    if (nvn_cmd_op(r) == NVN_OP_FENCE_SYNC) nvn_sync_set_seq(nvn_cmd_slot(r, 1), g_fake->issued + 1);
    return true;
}

u64 test_clock() { return g_fake->fake_clock ? g_fake->clock.load() : plat_now_ns(); }

}  // namespace

// Executing a list stamps its fences with the submission it goes into and issues it.
void backend_execute(NvnCmdHandle list) {
    if (g_fake->executing.fetch_add(1) != 0) g_fake->overlaps++;
    if (list == g_fake->gate_list) g_fake->gate.pass();
    if (list == g_fake->probe_list) {
        rq_drain();  // the render thread never waits for itself
        g_fake->item_seen = rq_current_item();
    }
    nvn_cmd_walk(list, stamp_fences, nullptr);
    note_ran(list);
    g_fake->issued++;
    // Gives another producer the chance to begin a list beside this one, as a game thread would.
    sched_yield();
    g_fake->executing.fetch_sub(1);
}
void backend_present_now(NvnTexture* tex, u64) {
    if (reinterpret_cast<u64>(tex) == g_fake->gate_tex) g_fake->gate.pass();
    g_fake->repeat_seen += rq_present_is_repeat();
    note_ran(reinterpret_cast<u64>(tex));
    g_fake->presented++;
}
void nvn_texture_destroy(NvnTexture* tex) { note_ran(reinterpret_cast<u64>(tex)); }
void backend_upload_now(NvnTexture* tex, u32, void* pixels, i32, i32, i32, i32) {
    free(pixels);
    note_ran(reinterpret_cast<u64>(tex));
    g_fake->uploads++;
}
u64 interp_replay_ns(u64) { return 0; }
void renderer_flush() {
    note_ran(1);
    g_fake->flushes++;
}
void renderer_sync() {}
u64 renderer_issued_seq() { return g_fake->issued; }
u64 renderer_submit_seq() { return g_fake->issued; }
u64 renderer_fence_seq() { return g_fake->issued + 1; }
u64 renderer_present_count() { return 0; }
bool renderer_seq_done(u64 n) { return g_fake->completed >= n; }
void renderer_wait_seq(u64 n) {
    {
        std::lock_guard<std::mutex> g(g_fake->m);
        g_fake->gpu_waits.push_back(n);
    }
    while (g_fake->completed < n) usleep(200);
}

namespace {

// Polls until cond holds; false after a minute (never a timing assertion: only a hang fails).
template <typename C>
bool eventually(C cond) {
    for (int i = 0; i < 300000; i++) {
        if (cond()) return true;
        usleep(200);
    }
    return cond();
}

// Standard error into a string, read while the test runs.
struct LogTap {
    int saved = -1, pipe_fd[2] = {-1, -1};
    std::thread reader;
    std::mutex m;
    std::string text;
    LogTap() {
        fflush(stderr);
        EXPECT_EQ(pipe(pipe_fd), 0);
        saved = dup(2);
        dup2(pipe_fd[1], 2);
        reader = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> g(m);
                text.append(buf, (size_t)n);
            }
        });
    }
    ~LogTap() {
        dup2(saved, 2);
        close(saved);
        close(pipe_fd[1]);
        reader.join();
        close(pipe_fd[0]);
    }
    int count(const std::string& needle) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
        return n;
    }
};

constexpr u32 REC = NVN_CMD_BASE_SIZE;

struct RenderQueue : ::testing::Test {
    Fake fake;
    bool threaded = false;
    void SetUp() override {
        g_fake = &fake;
        rq_clock = test_clock;
        rq_reset_for_tests();
        threaded = rq_on();
    }
    void TearDown() override {
        fake.gate.release();
        __atomic_store_n(&g_rt_unwind, 0, __ATOMIC_RELEASE);
        rq_reset_for_tests();
        rq_clock = plat_now_ns;
    }
    // An empty list of its own (distinct address), or one fencing sync.
    static u64 list(Arena& a, u64 sync = 0) {
        u64 at = a.alloc(2 * REC, 8);
        u32* r = a.ptr<u32>(at);
        if (sync) {
            r[0] = NVN_OP_FENCE_SYNC;
            r[1] = REC;
            *a.ptr<u64>(at + 8) = sync;
        }
        return at;
    }
    // The game's submit, as nvnQueueSubmitCommands takes it.
    static void submit(Cpu& cpu, Arena& a, u64 l) {
        u64 h = a.alloc(8);
        *a.ptr<u64>(h) = l;
        cpu.call("nvnQueueSubmitCommands", {0, 1, h});
    }
    // Submits a list (fencing sync) that the render thread holds on to until the gate opens; without
    // a render thread it runs at once.
    u64 submit_held(Cpu& cpu, Arena& a, u64 sync = 0) {
        u64 l = list(a, sync);
        if (threaded) {
            fake.gate_list = l;
            fake.gate.close();
        }
        submit(cpu, a, l);
        if (threaded) {
            EXPECT_TRUE(eventually([this] { return fake.gate.reached.load(); }));
        }
        return l;
    }
    // Runs call on a thread of its own, which must stay blocked on the queue until the gate opens.
    void expect_held_until_release(const std::function<void()>& call) {
        std::atomic<bool> returned{false};
        std::thread t([&] {
            call();
            returned = true;
        });
        EXPECT_TRUE(eventually([] { return rq_game_waiting(); }));
        EXPECT_FALSE(returned.load());
        fake.gate.release();
        t.join();
    }
    // A present as the present path's caller makes it.
    void present(u64 tex, u64 counter, bool new_frame = true) {
        if (threaded) rq_present(reinterpret_cast<NvnTexture*>(tex), counter, new_frame);
        else backend_present_now(reinterpret_cast<NvnTexture*>(tex), counter);
    }
    std::vector<u64> ran() {
        std::lock_guard<std::mutex> g(fake.m);
        return fake.ran;
    }
    size_t ran_count() { return ran().size(); }
};

}  // namespace

TEST_F(RenderQueue, EightProducersRunInTheirOrder) {
    constexpr int PRODUCERS = 8, ITEMS = 10000;
    Arena a(0x7370000000, 0x4000000);
    std::vector<std::vector<u64>> lists(PRODUCERS);
    for (auto& l : lists)
        for (int i = 0; i < ITEMS; i++) l.push_back(list(a));
    // The handle arrays the game hands over live in its memory.
    u64 handles = a.alloc(8ull * PRODUCERS * ITEMS);
    for (int p = 0; p < PRODUCERS; p++)
        for (int i = 0; i < ITEMS; i++) a.ptr<u64>(handles)[p * ITEMS + i] = lists[p][i];
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; p++)
        producers.emplace_back([&, p] {
            Cpu cpu;
            for (int i = 0; i < ITEMS; i++) cpu.call("nvnQueueSubmitCommands", {0, 1, handles + 8ull * (p * ITEMS + i)});
        });
    for (auto& t : producers) t.join();
    rq_drain();
    // The executor has one producer in both modes: without a render thread the game threads take turns.
    EXPECT_EQ(fake.overlaps.load(), 0);
    std::vector<u64> order = ran();
    ASSERT_EQ(order.size(), (size_t)PRODUCERS * ITEMS);
    std::vector<int> next(PRODUCERS, 0);
    for (u64 l : order) {
        int p = (int)((l - lists[0][0]) / (2 * REC)) / ITEMS;
        ASSERT_LT(p, PRODUCERS);
        ASSERT_EQ(l, lists[p][next[p]]) << "producer " << p << " ran out of order";
        next[p]++;
    }
    EXPECT_EQ(rq_fence_seq(), threaded ? (u64)PRODUCERS * ITEMS : 0u);
}

TEST_F(RenderQueue, FencesInCalledListsCarryTheirItemEightLevelsDeep) {
    // List k fences sync k and calls list k + 1: list k runs at nesting depth k.
    constexpr int LISTS = 10;
    Arena a(0x7382000000);
    Cpu cpu;
    u64 syncs[LISTS], lists[LISTS];
    for (int k = 0; k < LISTS; k++) {
        syncs[k] = a.alloc(64);
        cpu.call("nvnSyncInitialize", {syncs[k], 0});
        lists[k] = a.alloc(4 * REC, 8);
    }
    for (int k = 0; k < LISTS; k++) {
        u32* fence = a.ptr<u32>(lists[k]);
        fence[0] = NVN_OP_FENCE_SYNC;
        fence[1] = REC;
        *a.ptr<u64>(lists[k] + 8) = syncs[k];
        if (k + 1 == LISTS) continue;
        u32* call = a.ptr<u32>(lists[k] + REC);
        call[0] = NVN_OP_CALL;
        call[1] = REC + 8;
        *a.ptr<u64>(lists[k] + REC + 8) = 1;
        *a.ptr<u64>(lists[k] + REC + NVN_CMD_PAYLOAD_AT) = lists[k + 1];
    }
    fake.issued = 20;
    submit(cpu, a, lists[0]);
    rq_drain();
    // With the render thread the queue stamps the item; without it the list's own run stamps its
    // submission.
    u64 want = threaded ? rq_fence_seq() : 21;
    for (int k = 0; k < LISTS; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(nvn_sync_of(syncs[k])->seq, k <= 8 ? want : 0u);
    }
    for (u64 sy : syncs) cpu.call("nvnSyncFinalize", {sy});
}

TEST_F(RenderQueue, OnlyTheRenderThreadSeesItsItem) {
    Arena a(0x7383000000);
    Cpu cpu;
    submit(cpu, a, list(a));
    u64 probe = list(a);
    fake.probe_list = probe;
    submit(cpu, a, probe);
    present(0x10, 1, false);
    present(0x20, 2, true);
    rq_drain();
    EXPECT_EQ(fake.item_seen.load(), threaded ? 2u : 0u) << "the probe list is the second item";
    EXPECT_EQ(fake.repeat_seen.load(), threaded ? 1u : 0u) << "one present showed the last image again";
    EXPECT_EQ(rq_current_item(), 0u);
    EXPECT_FALSE(rq_present_is_repeat());
}

TEST_F(RenderQueue, AFullRingHoldsTheNextProducer) {
    Arena a(0x7378000000);
    Cpu cpu;
    if (!threaded) {
        // Everything runs on the caller, at once: nothing is ever pending.
        for (int i = 0; i < 1100; i++) {
            submit(cpu, a, list(a));
            ASSERT_EQ(ran_count(), (size_t)i + 1);
        }
        EXPECT_EQ(fake.runner.load(), pthread_self());
        return;
    }
    u64 first = submit_held(cpu, a);
    // 1024 unfinished items (the running one counts) are queued without waiting.
    for (int i = 1; i < 1024; i++) submit(cpu, a, list(a));
    EXPECT_FALSE(rq_game_waiting());
    u64 last = list(a);
    expect_held_until_release([&] {
        Cpu c;
        submit(c, a, last);
    });
    rq_drain();
    std::vector<u64> order = ran();
    ASSERT_EQ(order.size(), 1025u);
    EXPECT_EQ(order.front(), first);
    EXPECT_EQ(order.back(), last);
    EXPECT_NE(fake.runner.load(), pthread_self());
}

TEST_F(RenderQueue, OnePresentInFlight) {
    if (!threaded) {
        present(0x10, 0);
        present(0x20, 1);
        EXPECT_EQ(ran(), (std::vector<u64>{0x10, 0x20}));
        EXPECT_EQ(rq_frame(), 0u) << "no present goes through the queue";
        return;
    }
    fake.gate_tex = 0x10;
    fake.gate.close();
    present(0x10, 0);
    ASSERT_TRUE(eventually([&] { return fake.gate.reached.load(); }));
    expect_held_until_release([&] { present(0x20, 1); });
    rq_drain();
    EXPECT_EQ(ran(), (std::vector<u64>{0x10, 0x20}));
    EXPECT_EQ(rq_frame(), 2u) << "the last present's counter plus its new-frame flag";
}

TEST_F(RenderQueue, SyncWaitReturnsAfterItsItemAndItsGpuNumber) {
    Arena a(0x7379000000);
    Cpu cpu;
    u64 sync = a.alloc(64);
    cpu.call("nvnSyncInitialize", {sync, 0});
    fake.issued = 6;  // earlier work: the list goes into submission 7
    submit_held(cpu, a, sync);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        Cpu c;
        c.call("nvnSyncWait", {sync, ~0ull});
        returned = true;
    });
    if (threaded) {
        ASSERT_TRUE(eventually([] { return rq_game_waiting(); }));
        EXPECT_FALSE(returned.load()) << "its list has not run yet";
        fake.gate.release();
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(fake.m);
        return !fake.gpu_waits.empty();
    }));
    EXPECT_FALSE(returned.load()) << "its submission is not complete yet";
    {
        std::lock_guard<std::mutex> g(fake.m);
        EXPECT_EQ(fake.gpu_waits, (std::vector<u64>{7}));
    }
    fake.completed = 7;
    waiter.join();
    EXPECT_TRUE(returned.load());
    cpu.call("nvnSyncFinalize", {sync});
}

TEST_F(RenderQueue, DrainFlushAndStopInTheMiddleOfTraffic) {
    Arena a(0x737a000000, 0x2000000);
    std::atomic<bool> go{true};
    constexpr size_t LISTS = 60000;
    u64 pool = a.alloc(8 * LISTS);
    for (size_t i = 0; i < LISTS; i++) a.ptr<u64>(pool)[i] = list(a);
    std::atomic<size_t> taken{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; p++)
        producers.emplace_back([&] {
            Cpu c;
            while (go) {
                size_t i = taken++;
                if (i >= LISTS) break;
                c.call("nvnQueueSubmitCommands", {0, 1, pool + 8 * i});
            }
        });
    Cpu cpu;
    u64 mine = list(a);
    submit(cpu, a, mine);
    rq_drain();
    auto has = [&](u64 l) {
        std::vector<u64> r = ran();
        return std::find(r.begin(), r.end(), l) != r.end();
    };
    EXPECT_TRUE(has(mine)) << "drain returned before an item queued before it ran";
    u64 flushes = fake.flushes;
    if (threaded) rq_flush();
    else renderer_flush();
    EXPECT_EQ(fake.flushes, flushes + 1);
    // Stop with producers still queueing: the thread parks; producers blocked on the full ring are
    // let go by the teardown that follows a stop.
    rq_stop();
    EXPECT_TRUE(rq_stopping());
    size_t at_stop = ran_count();
    __atomic_store_n(&g_rt_unwind, 1, __ATOMIC_RELEASE);
    go = false;
    for (auto& t : producers) t.join();
    if (threaded) {
        EXPECT_EQ(ran_count(), at_stop) << "nothing runs after the stop";
    }
    __atomic_store_n(&g_rt_unwind, 0, __ATOMIC_RELEASE);
    rq_drain();  // returns: nobody waits for a stopped thread
}

TEST_F(RenderQueue, StopLetsTheRunningItemFinishAndDropsTheRest) {
    Arena a(0x737c000000);
    Cpu cpu;
    submit_held(cpu, a);
    for (int i = 0; i < 5; i++) submit(cpu, a, list(a));
    std::thread stopper([] { rq_stop(); });
    ASSERT_TRUE(eventually([] { return rq_stopping(); }));
    fake.gate.release();
    stopper.join();
    EXPECT_EQ(ran_count(), threaded ? 1u : 6u);
}

TEST_F(RenderQueue, TeardownEndsTheGameThreadsWaits) {
    Arena a(0x737d000000);
    Cpu cpu;
    submit_held(cpu, a);
    for (int i = 1; i < 1024; i++) submit(cpu, a, list(a));
    // A guest thread in nvnQueueFinish, another one blocked on the full ring, a fence wait.
    KernelThread guest{};
    std::atomic<int> ended{0};
    std::atomic<u64> dropped{~0ull}, fence_gpu{~0ull};
    fake.issued = 40;
    std::thread finisher([&] {
        t_cur = &guest;
        Cpu c;
        c.call("nvnQueueFinish", {0});
        t_cur = nullptr;
        ended++;
    });
    std::thread producer([&] {
        dropped = threaded ? rq_destroy_texture(reinterpret_cast<NvnTexture*>(0x30)) : 0;
        ended++;
    });
    std::thread fence([&] {
        fence_gpu = rq_wait_item(3);
        ended++;
    });
    if (threaded) {
        ASSERT_TRUE(eventually([] { return rq_game_waiting(); }));
        EXPECT_EQ(ended.load(), 0);
    }
    __atomic_store_n(&g_rt_unwind, 1, __ATOMIC_RELEASE);
    finisher.join();
    producer.join();
    fence.join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(dropped.load(), 0u) << "the item that found the ring full at teardown is dropped";
    EXPECT_EQ(fence_gpu.load(), threaded ? 40u : 0u) << "a fence cut short answers the last issued number";
    fake.gate.release();
}

TEST_F(RenderQueue, AFenceOlderThanTheHistoryNeverAnswersTooEarly) {
    Arena a(0x737e000000, 0x2000000);
    Cpu cpu;
    if (!threaded) {
        EXPECT_EQ(rq_wait_item(5), 0u) << "nothing is queued without a render thread";
        EXPECT_EQ(rq_fence_seq(), 0u);
        return;
    }
    submit(cpu, a, list(a));
    rq_drain();
    u64 item = rq_fence_seq(), true_gpu = rq_wait_item(item);
    EXPECT_EQ(true_gpu, 1u);
    for (u64 i = 0; i < RQ_HISTORY + 100; i++) submit(cpu, a, list(a));
    rq_drain();
    u64 g = rq_wait_item(item);
    EXPECT_GE(g, true_gpu);
    // The oldest item still remembered: 4095 items before the last finished.
    EXPECT_EQ(g, rq_fence_seq() - (RQ_HISTORY - 1));
    u64 gpu = 0;
    EXPECT_TRUE(rq_item_done(item, &gpu));
    EXPECT_EQ(gpu, g);
    // A sequence beyond the last queued waits only for the last queued.
    EXPECT_EQ(rq_wait_item(rq_fence_seq() + 1000), fake.issued.load());
}

TEST_F(RenderQueue, LongWaitsAndHangReasonsAreReportedOnce) {
    constexpr u64 S = 1000000000ull, LIMIT = 10 * S;
    fake.clock = 1000 * S;
    fake.fake_clock = true;
    rq_reset_for_tests();  // the hang watch's start time on the fake clock
    threaded = rq_on();
    rq_hang_watch_start();
    LogTap tap;
    // Steps of the fake clock, each followed by one hang check: the reason it must give, or none.
    struct Step {
        u64 advance_s;
        const char* reason;
    };
    auto check = [&](std::initializer_list<Step> steps) {
        for (const Step& st : steps) {
            fake.clock += st.advance_s * S;
            char why[256];
            bool hang = rq_hang_check(LIMIT, why, sizeof why);
            EXPECT_EQ(hang, st.reason != nullptr) << "after " << st.advance_s << " s: " << (hang ? why : "");
            if (hang && st.reason) {
                EXPECT_NE(std::string(why).find(st.reason), std::string::npos) << why;
            }
        }
    };
    check({{15, nullptr}, {6, "no frame presented since the GPU device was set up"}, {60, nullptr}});
    // A frame, then none for longer than the limit.
    present(0x10, 0);
    rq_drain();
    if (threaded) {
        check({{0, nullptr}, {11, "presenting stopped"}, {11, nullptr}});
    }
    // One long noted wait on a host thread: one reason, and a dump names it.
    std::atomic<bool> noted{false}, done{false};
    std::thread waiter([&] {
        rq_watch("a test wait", 9);
        noted = true;
        while (!done) usleep(200);
        rq_watch(nullptr, 0);
    });
    ASSERT_TRUE(eventually([&] { return noted.load(); }));
    check({{12, ": one wait for 12 s (a test wait)"}, {0, nullptr}});
    rq_hang_state("[hang]");
    done = true;
    waiter.join();
    EXPECT_TRUE(eventually([&] { return tap.count("waiting on a test wait (9) for 12000 ms") == 1; }));
    if (threaded) {
        // A drain held up for 2.5 s of the fake clock logs exactly one line.
        Arena a(0x7381000000);
        Cpu cpu;
        submit_held(cpu, a);
        std::thread drainer([] { rq_drain(); });
        ASSERT_TRUE(eventually([] { return rq_game_waiting(); }));
        // The wait's start mark is taken after its first 50 ms pass: move the clock until it logs.
        ASSERT_TRUE(eventually([&] {
            fake.clock += S / 10;
            return tap.count("[rq] drain (every queued item): waiting ") == 1;
        }));
        for (int i = 0; i < 5; i++) {
            fake.clock += 3 * S;
            usleep(60000);
        }
        fake.gate.release();
        drainer.join();
        EXPECT_EQ(tap.count("[rq] drain (every queued item): waiting "), 1);
        EXPECT_EQ(tap.count("render thread on; queued "), 1);
    }
}
