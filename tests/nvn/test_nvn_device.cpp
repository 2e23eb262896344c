// The device, queue, sync and event calls, against a scripted render queue and submission layer
// (this program's own definitions replace the program's stand-ins).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nvn/nvn.h"
#include "nvn/seams.h"
#include "gpu/device/backend.h"
#include "tests/nvn/nvn_test_util.h"

using namespace nvn_test;

// ---- The scripted render queue --------------------------------------------------------------------------

namespace {

// Calls named NVN entry points through an emulated Cpu, with their objects laid out in an Arena,
// and checks return values, the memory written and which lower-layer calls were made in which
// order. The rq_*, renderer_* and backend_* functions defined here share one global, g_fake: a
// test sets the answers it wants there, makes a call, then compares the strings logged in calls.
// The fixture resets that global around each test, but a case that needs a clean log inside a test
// has to reset or clear it itself. Tests that depend on environment variables run in exit-test
// child processes, so their settings and counters do not reach the other tests.
struct Fake {
    // Not touched by reset(). The one test that changes it does so in an exit-test child, so the
    // parent process keeps 0.
    u64 presented = 0;
    bool threaded = false;
    u64 fence_seq = 0, renderer_seq = 0, render_item = 0;
    // Atomic because ATimedWaitSeesAFenceFinishInTime sets it from a second thread while the main
    // thread is inside nvnSyncWait. The default, true, means a queued item counts as finished
    // unless a test says otherwise.
    std::atomic<bool> item_done{true};
    // The submission number handed back for any queue item. Tests give it a value different from
    // the item's number, so a log line shows which of the two was waited on.
    u64 gpu_of_item = 0;
    std::vector<std::string> calls;
    void reset() {
        threaded = false;
        fence_seq = renderer_seq = render_item = gpu_of_item = 0;
        item_done = true;
        calls.clear();
    }
};
Fake g_fake;

// Builds one log entry, for example num("rq_wait_item", 12) gives "rq_wait_item 12". Values are
// printed in decimal, so handles and formats appear that way in the log too.
std::string num(const char* what, u64 v) { return std::string(what) + " " + std::to_string(v); }

}  // namespace

// Chooses the path under test: true sends work through the rq_* functions, false sends it straight
// to backend_execute and the renderer_* functions.
bool rq_on() { return g_fake.threaded; }
u64 rq_submit(NvnCmdHandle list) {
    g_fake.calls.push_back(num("rq_submit", list));
    return 0;
}
void rq_flush() { g_fake.calls.push_back("rq_flush"); }
void rq_drain() { g_fake.calls.push_back("rq_drain"); }
// Returns at once whatever item_done says. A case with an unfinished item that still succeeds
// therefore proves that the blocking path was taken and not the polling one.
u64 rq_wait_item(u64 seq) {
    g_fake.calls.push_back(num("rq_wait_item", seq));
    return g_fake.gpu_of_item;
}
// Leaves no entry in calls, so a wait that only polls is expected to have an empty log, however
// many times it asks.
bool rq_item_done(u64, u64* gpu) {
    *gpu = g_fake.gpu_of_item;
    return g_fake.item_done;
}
u64 rq_fence_seq() { return g_fake.fence_seq; }
// The zeros written here and in rq_fence_times are what the statistics line in
// WaitTraceAndStatistics prints: no items queued after the fence, none untranslated, and 0.000 ms
// for its list.
bool rq_fence_info(u64, u64* queued_after, bool* not_done) {
    *queued_after = 0;
    *not_done = false;
    return true;
}
void rq_fence_times(u64, u64* a, u64* b) { *a = *b = 0; }
// A null name is accepted and not logged, so expected logs list just the named watches.
void rq_watch(const char* what, u64 v) {
    if (what) g_fake.calls.push_back(num((std::string("watch ") + what).c_str(), v));
}
void rq_hang_watch_start() {}
u64 rq_current_item() { return g_fake.render_item; }
u64 rq_trace_origin_ns() { return 0; }
void backend_execute(NvnCmdHandle list) { g_fake.calls.push_back(num("execute", list)); }
void renderer_sync() { g_fake.calls.push_back("renderer_sync"); }
void renderer_flush() { g_fake.calls.push_back("renderer_flush"); }
u64 renderer_fence_seq() { return g_fake.renderer_seq; }
void renderer_wait_seq(u64 seq) { g_fake.calls.push_back(num("renderer_wait_seq", seq)); }
// With no render thread, a polled submission is thus always complete; only item_done can make a
// fence look unfinished.
bool renderer_seq_done(u64) { return true; }
u64 renderer_present_count() { return g_fake.presented; }
// Logs the texture's host address and the view format in decimal, so format 0x38 shows up as "as
// 56".
void backend_texture_view_format(NvnTexture* tex, u32 format) {
    g_fake.calls.push_back(num("view format", reinterpret_cast<u64>(tex)) + " as " + std::to_string(format));
}

namespace {

// Resets only the fake. Modes or records kept by the NVN layer itself survive from one test to the
// next unless a test clears them.
struct NvnDevice : ::testing::Test {
    void SetUp() override { g_fake.reset(); }
    void TearDown() override { g_fake.reset(); }
};

using Calls = std::vector<std::string>;

}  // namespace

// ---- Device ------------------------------------------------------------------------------------------

TEST_F(NvnDevice, GetIntegerAnswersFromTheTable) {
    Arena a(0x7360000000);
    Cpu cpu;
    u64 out = a.alloc(8);
    // Selectors without an entry, such as 65, 95 and 0xFFFFFFFF, answer 0. The last case shows
    // that the selector is 32 bits wide: 0x100000003 is taken as 3 and gives 65536.
    struct Case {
        u64 which;
        u32 want;
    } cases[] = {{0, 53}, {1, 207}, {3, 65536}, {32, 2147483647}, {52, 0}, {58, 1}, {64, 1}, {65, 0}, {94, 16384},
                 {95, 0}, {0xFFFFFFFF, 0}, {0x100000003ull, 65536}};
    for (const Case& c : cases) {
        *a.ptr<u32>(out) = 0xDEADBEEF;
        *a.ptr<u32>(out + 4) = 0x5A5A5A5A;
        // Both halves of the output were filled with patterns first, so an expected 0 must really
        // have been written, and a 64-bit store would destroy the upper pattern.
        cpu.call("nvnDeviceGetInteger", {0, c.which, out});
        EXPECT_EQ(*a.ptr<u32>(out), c.want) << c.which;
        EXPECT_EQ(*a.ptr<u32>(out + 4), 0x5A5A5A5Au) << "only 32 bits are written";
    }
}

TEST_F(NvnDevice, HandlesAndTimestamps) {
    Arena a(0x7361000000);
    Cpu cpu;
    // The texture id keeps its low 20 bits and the sampler id its low 12, placed above them:
    // 0xFFF12345 gives 0x12345, 0xABCDE gives 0xCDE, and together they make 0xCDE12345.
    EXPECT_EQ(cpu.call("nvnDeviceGetTextureHandle", {0, 0xFFF12345, 0xABCDE}), 0xCDE12345u);
    EXPECT_EQ(cpu.call("nvnDeviceGetTextureHandle", {0, 5, 3}), 0x300005u);
    EXPECT_EQ(cpu.call("nvnDeviceGetTexelFetchHandle", {0, 0x123456}), 0x23456u);
    EXPECT_EQ(cpu.call("nvnDeviceGetImageHandle", {0, 0xFFFFFFFF}), 0xFFFFFu);
    EXPECT_EQ(cpu.call("nvnDeviceGetSeparateTextureHandle", {0, 7}), 7u);
    // A separate sampler handle sits in the same upper 12 bits as in a combined handle, so 0xFFF
    // becomes 0xFFF00000.
    EXPECT_EQ(cpu.call("nvnDeviceGetSeparateSamplerHandle", {0, 0xFFF}), 0xFFF00000u);
    u64 counter = a.alloc(16);
    // Nanoseconds are ticks * 625 / 384, so 19200000 ticks are 31250000 ns. For the largest tick
    // count the product needs 128 bits; the quotient is then cut to its low 64 bits, and the call
    // has to match that too.
    struct Case {
        u64 ticks, ns;
    } cases[] = {{384, 625}, {0, 0}, {19200000, 31250000}, {~0ull, (u64)((unsigned __int128)~0ull * 625 / 384)}};
    for (const Case& c : cases) {
        // The tick count is the second 8-byte word of the 16-byte counter record.
        a.ptr<u64>(counter)[1] = c.ticks;
        EXPECT_EQ(cpu.call("nvnDeviceGetTimestampInNanoseconds", {0, counter}), c.ns) << c.ticks;
    }
    u64 t0 = plat_now_ns();
    u64 t = cpu.call("nvnDeviceGetCurrentTimestampInNanoseconds", {0});
    // Compared with a reading of plat_now_ns taken just before, which holds only if both use the
    // same time base.
    EXPECT_GE(t, t0);
}

TEST_F(NvnDevice, WindowOriginAndDepthModeUntilReset) {
    Cpu cpu;
    cpu.call("nvnDeviceSetWindowOriginMode", {0, 1});
    // Only the low 32 bits are the mode, so 0x100000001 is stored as 1.
    cpu.call("nvnDeviceSetDepthMode", {0, 0x100000001ull});
    EXPECT_EQ(cpu.call("nvnDeviceGetWindowOriginMode", {0}), 1u);
    EXPECT_EQ(cpu.call("nvnDeviceGetDepthMode", {0}), 1u);
    EXPECT_EQ(nvn_window_origin(), 1u);
    EXPECT_EQ(nvn_depth_mode(), 1u);
    // The modes are held outside the fixture's fake, so this reset also keeps them from carrying
    // over into later tests.
    nvn_device_reset();
    EXPECT_EQ(nvn_window_origin(), 0u);
    EXPECT_EQ(cpu.call("nvnDeviceGetDepthMode", {0}), 0u);
}

TEST_F(NvnDevice, BuildersKeepTheirFields) {
    Arena a(0x7362000000);
    Cpu cpu;
    u64 qb = a.alloc(64), out = a.alloc(8), db = a.alloc(8);
    // Filling with 0xFF first means that every default read back below must have been stored by
    // SetDefaults, and that a write past the builder's end is noticed at word 6, which starts at
    // byte 48.
    memset(a.ptr<void>(qb), 0xFF, 64);
    cpu.call("nvnQueueBuilderSetDefaults", {qb});
    struct Get {
        const char* call;
        u64 want;
    } defaults[] = {{"nvnQueueBuilderGetCommandMemorySize", 65536}, {"nvnQueueBuilderGetComputeMemorySize", 262144},
                    {"nvnQueueBuilderGetControlMemorySize", 16384}, {"nvnQueueBuilderGetCommandFlushThreshold", 32768}};
    for (const Get& g : defaults) {
        // These four getters return a success flag and write a 32-bit size through the pointer,
        // unlike GetDevice or GetMemory, which return the value itself.
        EXPECT_EQ(cpu.call(g.call, {qb, out}), 1u) << g.call;
        EXPECT_EQ(*a.ptr<u32>(out), g.want) << g.call;
    }
    EXPECT_EQ(cpu.call("nvnQueueBuilderGetQueuePriority", {qb}), 1u);
    EXPECT_EQ(cpu.call("nvnQueueBuilderGetDevice", {qb}), 0u);
    EXPECT_EQ(a.ptr<u64>(qb)[6], ~0ull) << "only the builder's 48 bytes are the program's";
    cpu.call("nvnQueueBuilderSetDevice", {qb, 0x7000001000});
    cpu.call("nvnQueueBuilderSetQueueMemory", {qb, 0x7300000000, 0x10000});
    // The size argument is 32 bits wide: the upper part, 0x5000, is dropped and 0x20000 remains.
    cpu.call("nvnQueueBuilderSetCommandMemorySize", {qb, 0x500000020000ull});
    EXPECT_EQ(cpu.call("nvnQueueBuilderGetDevice", {qb}), 0x7000001000u);
    EXPECT_EQ(cpu.call("nvnQueueBuilderGetMemory", {qb}), 0x7300000000u);
    EXPECT_EQ(cpu.call("nvnQueueBuilderGetQueueMemorySize", {qb}), 0x10000u);
    cpu.call("nvnQueueBuilderGetCommandMemorySize", {qb, out});
    EXPECT_EQ(*a.ptr<u32>(out), 0x20000u);
    EXPECT_EQ(cpu.call("nvnQueueBuilderGetMemorySize", {qb}), 65536u);
    *a.ptr<u32>(db) = 0xFFFFFFFF;
    cpu.call("nvnDeviceBuilderSetDefaults", {db});
    EXPECT_EQ(cpu.call("nvnDeviceBuilderGetFlags", {db}), 0u);
    // Flags are also cut to 32 bits, so 0xF00000005 reads back as 5.
    cpu.call("nvnDeviceBuilderSetFlags", {db, 0xF00000005ull});
    EXPECT_EQ(cpu.call("nvnDeviceBuilderGetFlags", {db}), 5u);
}

// ---- Queue ------------------------------------------------------------------------------------------

TEST_F(NvnDevice, SubmitHandsEachListOnInOrder) {
    Arena a(0x7363000000);
    Cpu cpu;
    u64 handles = a.alloc(24);
    u64 lists[3] = {0x7300001000, 0x7300002000, 0x7300003000};
    memcpy(a.ptr<void>(handles), lists, sizeof lists);
    // The same call goes to rq_submit with a render thread and to backend_execute without one. The
    // count is read as a signed 32-bit number, which is why 0xFFFFFFFF submits nothing.
    struct Case {
        bool threaded;
        u64 count;
        Calls want;
    } cases[] = {
        {false, 3, {num("execute", lists[0]), num("execute", lists[1]), num("execute", lists[2])}},
        {true, 2, {num("rq_submit", lists[0]), num("rq_submit", lists[1])}},
        {true, 0, {}},
        {false, 0xFFFFFFFF, {}},                   // -1: nothing
        {false, 0xFFFFFFFF00000001ull, {num("execute", lists[0])}},  // the upper half is not the count
    };
    for (const Case& c : cases) {
        // Has to come before threaded is set, because reset() turns it off again.
        g_fake.reset();
        g_fake.threaded = c.threaded;
        cpu.call("nvnQueueSubmitCommands", {0, c.count, handles});
        EXPECT_EQ(g_fake.calls, c.want) << c.count;
    }
}

TEST_F(NvnDevice, FinishDrainsThenWaitsForTheGpu) {
    Cpu cpu;
    g_fake.threaded = true;
    cpu.call("nvnQueueFinish", {0});
    // The order matters: the render queue is drained first, so that everything queued has reached
    // the GPU layer before renderer_sync waits for it.
    EXPECT_EQ(g_fake.calls, (Calls{"rq_drain", "watch QueueFinish: the GPU 0", "renderer_sync"}));
    // Also switches the render thread off, so the second call has no queue to drain and goes
    // straight to the GPU wait.
    g_fake.reset();
    cpu.call("nvnQueueFinish", {0});
    EXPECT_EQ(g_fake.calls, (Calls{"watch QueueFinish: the GPU 0", "renderer_sync"}));
}

// ---- Syncs ---------------------------------------------------------------------------------------------

TEST_F(NvnDevice, FencesCarryTheQueueOrSubmissionSequence) {
    Arena a(0x7364000000);
    Cpu cpu;
    u64 sync = a.alloc(64);
    EXPECT_EQ(cpu.call("nvnSyncInitialize", {sync, 0}), 1u);
    // The first 8 bytes of the program's sync object hold the host address of its NvnSync record;
    // the fields checked below live in that record.
    NvnSync* s = *a.ptr<NvnSync*>(sync);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->seq, 0u);
    g_fake.threaded = true;
    g_fake.fence_seq = 41;
    cpu.call("nvnQueueFenceSync", {0, sync, 0, 0});
    EXPECT_EQ(s->state, 1u);
    // The number comes from rq_fence_seq while the render thread is on and from renderer_fence_seq
    // while it is off. The same field thus holds a queue item in one mode and a submission in the
    // other.
    EXPECT_EQ(s->seq, 41u);
    g_fake.threaded = false;
    g_fake.renderer_seq = 7;
    cpu.call("nvnQueueFenceSync", {0, sync, 0, 0});
    EXPECT_EQ(s->seq, 7u);
    // A fence stamped while the render thread runs an item was stamped when it was queued.
    g_fake.render_item = 5;
    // Ignored while render_item is nonzero, so the 7 stays; once it is 0 again the same call
    // stores 99.
    nvn_sync_set_seq(sync, 99);
    EXPECT_EQ(s->seq, 7u);
    g_fake.render_item = 0;
    nvn_sync_set_seq(sync, 99);
    EXPECT_EQ(s->seq, 99u);
    cpu.call("nvnSyncFinalize", {sync});
    // Finalizing clears the record's address in the program's object.
    EXPECT_EQ(*a.ptr<u64>(sync), 0u);
}

TEST_F(NvnDevice, SyncWaitAnswers) {
    Arena a(0x7365000000);
    Cpu cpu;
    const u64 forever = ~0ull;
    // Time-outs are in nanoseconds, so 2000000 is 2 ms. fence_seq comes last so that most rows can
    // leave it at 12; rows that give 0 describe a fence with nothing before it, which counts as
    // signalled even though done is false.
    struct Case {
        const char* what;
        bool threaded, fenced, done;
        u64 timeout;
        u64 answer;
        Calls want;
        u64 fence_seq = 12;
    } cases[] = {
        {"never fenced: nothing signals it within its time-out", true, false, true, 2000000, NVN_SYNC_TIMEOUT_EXPIRED,
         {"watch SyncWait: a sync no fence was placed on 0"}},
        {"never fenced, no render thread", false, false, true, 0, NVN_SYNC_TIMEOUT_EXPIRED, {}},
        {"a fence placed before anything was queued is signalled", true, true, false, 2000000,
         NVN_SYNC_ALREADY_SIGNALED, {}, 0},
        {"... also when polled without a render thread", false, true, false, 0, NVN_SYNC_ALREADY_SIGNALED, {}, 0},
        {"fenced, render thread: the item, then its submission", true, true, true, forever,
         NVN_SYNC_ALREADY_SIGNALED,
         {"rq_wait_item 12", "watch SyncWait: the GPU, submission 30", "renderer_wait_seq 30"}},
        {"fenced, no render thread: the submission itself", false, true, true, forever, NVN_SYNC_ALREADY_SIGNALED,
         {"watch SyncWait: the GPU, submission 12", "renderer_wait_seq 12"}},
        {"a poll of a finished fence", true, true, true, 0, NVN_SYNC_ALREADY_SIGNALED, {}},
        {"a poll of an unfinished fence", true, true, false, 0, NVN_SYNC_TIMEOUT_EXPIRED, {}},
        {"a short time-out that passes", true, true, false, 2000000, NVN_SYNC_TIMEOUT_EXPIRED, {}},
        {"a time-out of ten seconds or more waits as forever does", true, true, false, 10000000000ull,
         NVN_SYNC_ALREADY_SIGNALED,
         {"rq_wait_item 12", "watch SyncWait: the GPU, submission 30", "renderer_wait_seq 30"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_fake.reset();
        // A new sync for each row, so a fence from an earlier row cannot make a never-fenced row
        // pass.
        u64 sync = a.alloc(64);
        cpu.call("nvnSyncInitialize", {sync, 0});
        g_fake.threaded = c.threaded;
        g_fake.fence_seq = c.fence_seq;
        // Both sources get the same number, so each row means the same fence whichever mode it
        // runs in.
        g_fake.renderer_seq = c.fence_seq;
        // With a render thread, waiting for item 12 returns 30, and 30 is what the GPU wait must
        // then use. Without one, 12 is already the submission.
        g_fake.gpu_of_item = 30;
        if (c.fenced) cpu.call("nvnQueueFenceSync", {0, sync, 0, 0});
        g_fake.item_done = c.done;
        EXPECT_EQ(cpu.call("nvnSyncWait", {sync, c.timeout}), c.answer);
        EXPECT_EQ(g_fake.calls, c.want);
    }
}

TEST_F(NvnDevice, AnAcquiredWindowSyncIsSignalled) {
    Arena a(0x736d000000);
    Cpu cpu;
    u64 sync = a.alloc(64), window = a.alloc(64), index = a.alloc(8);
    cpu.call("nvnSyncInitialize", {sync, 0});
    g_fake.threaded = true;
    // A wait that looked at an unfinished item would time out, and no fence is placed by
    // nvnQueueFenceSync here, so the signalled state has to come from the acquire call.
    g_fake.item_done = false;
    cpu.call("nvnWindowAcquireTexture", {window, sync, index});
    EXPECT_EQ(cpu.call("nvnSyncWait", {sync, 2000000}), NVN_SYNC_ALREADY_SIGNALED);
    EXPECT_EQ(cpu.call("nvnSyncWait", {sync, 0}), NVN_SYNC_ALREADY_SIGNALED);
}

TEST_F(NvnDevice, AnUnfencedSyncWaitsItsTimeOutOrForTheFenceAnotherThreadPlaces) {
    Arena a(0x736e000000);
    Cpu cpu;
    u64 sync = a.alloc(64);
    cpu.call("nvnSyncInitialize", {sync, 0});
    g_fake.threaded = true;
    // Sequence 0 makes the fence placed later by the other thread count as signalled at once, so
    // the second wait depends only on noticing that a fence has appeared.
    g_fake.fence_seq = 0;
    const u64 timeout = 3000000;
    u64 t0 = plat_now_ns();
    EXPECT_EQ(cpu.call("nvnSyncWait", {sync, timeout}), NVN_SYNC_TIMEOUT_EXPIRED);
    EXPECT_GE(plat_now_ns() - t0, timeout) << "an unsignalled sync waits its whole time-out";
    // The fence arrives about 20 ms into the wait below. That wait stays under ten seconds on
    // purpose of the path it takes: from ten seconds on, a wait is handled like an endless one.
    // The thread uses a Cpu of its own.
    std::thread fencer([sync] {
        plat_sleep_until_ns(plat_now_ns() + 20000000);
        Cpu other;
        other.call("nvnQueueFenceSync", {0, sync, 0, 0});
    });
    // Nine seconds: far longer than any loaded machine needs for the 20 ms above.
    EXPECT_EQ(cpu.call("nvnSyncWait", {sync, 9000000000ull}), NVN_SYNC_ALREADY_SIGNALED);
    fencer.join();
}

TEST_F(NvnDevice, SyncSwitchesFlushOrWaitForEverything) {
    Arena a(0x7369000000);
    struct Case {
        const char* env;
        bool threaded;
        Calls want;
    } cases[] = {
        {"YQVUZURA_SYNC_FLUSH", true, {"rq_flush"}},
        {"YQVUZURA_SYNC_FLUSH", false, {"renderer_flush"}},
        {"YQVUZURA_SYNC_ALL", true, {"rq_drain", "watch SyncWait (all): the GPU 0", "renderer_sync"}},
    };
    for (const Case& c : cases) {
        // The child reports through its exit code, 0 only if the wait answered 0 and the log
        // matches, because failed expectations inside it would not reach the parent. The sync is
        // never fenced and its time-out is endless, yet the call must return.
        EXPECT_EXIT(
            {
                setenv(c.env, "1", 1);
                Cpu cpu;
                u64 sync = a.alloc(64);
                g_fake.threaded = c.threaded;
                u64 answer = cpu.call("nvnSyncWait", {sync, ~0ull});
                _exit(answer == 0 && g_fake.calls == c.want ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.env << (c.threaded ? " with" : " without") << " a render thread";
    }
}

TEST_F(NvnDevice, WaitTraceAndStatistics) {
    Arena a(0x736a000000);
    // Frames 4, 6 and 9 each get one wait, and only 6 falls in the traced range. Those 3 waits and
    // the loop's 597 make exactly 600, so the statistics line appears once. The pattern ends in $,
    // so any further output after it fails the test.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_RQ_TRACE", "5", 1);
            setenv("YQVUZURA_LOG_PACE", "1", 1);
            Cpu cpu;
            u64 sync = a.alloc(64);
            g_fake.threaded = true;
            g_fake.fence_seq = 12;
            g_fake.gpu_of_item = 30;
            cpu.call("nvnQueueFenceSync", {0, sync, 0, 0});
            for (u64 frame : {4, 6, 9}) {
                g_fake.presented = frame;
                cpu.call("nvnSyncWait", {sync, ~0ull});
            }
            for (int i = 3; i < 600; i++) cpu.call("nvnSyncWait", {sync, ~0ull});
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        // Frames 5 to 8 are traced; every 600th wait reports the fence classes.
        "reserved[^\n]*\n"
        "\\[rq-trace\\] game frame 6: fence wait item 12 \\(gpu 30\\) from [0-9.]+, translation [0-9.]+ ms, GPU "
        "[0-9.]+ ms\n"
        "\\[rq\\] fence waits \\(this frame\\): 600, not translated yet 0, avg 0.0 items queued after it, avg "
        "wait for translation [0-9.]+ ms, for the GPU [0-9.]+ ms; its list: queued to translated 0.000 ms, "
        "translated 0.000 ms before the wait\n$");
}

TEST_F(NvnDevice, ATimedWaitSeesAFenceFinishInTime) {
    Arena a(0x7366000000);
    Cpu cpu;
    u64 sync = a.alloc(64);
    g_fake.threaded = true;
    // Must not be 0, since such a fence would count as signalled and the wait would never look at
    // the item.
    g_fake.fence_seq = 3;
    cpu.call("nvnQueueFenceSync", {0, sync, 0, 0});  // makes the record on first use
    g_fake.item_done = false;
    // Marks the item finished about 20 ms into the wait, which must be picked up by a repeated
    // check and not by a single look at the start.
    std::thread finisher([] {
        plat_sleep_until_ns(plat_now_ns() + 20000000);
        g_fake.item_done = true;
    });
    // Nine seconds, a polled wait: far longer than any loaded machine needs for the 20 ms above.
    EXPECT_EQ(cpu.call("nvnSyncWait", {sync, 9000000000ull}), NVN_SYNC_ALREADY_SIGNALED);
    finisher.join();
}

TEST_F(NvnDevice, ConcurrentFirstUsesInstallOneSyncRecord) {
    Arena a(0x7367000000);
    // Each round uses an untouched sync object, because the race exists only on the first use;
    // repeating it gives the threads more chances to collide.
    for (int round = 0; round < 20; round++) {
        u64 sync = a.alloc(64);
        NvnSync* got[8];
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&, t] {
                // The threads hold each other here until all 8 have started, so that their first
                // calls overlap as closely as possible.
                ready++;
                while (ready.load() < 8) std::this_thread::yield();
                // Each thread writes only its own slot and the slots are read after the joins, so
                // the array needs no lock. t is captured by value because the loop goes on
                // changing it.
                got[t] = nvn_sync_of(sync);
            });
        for (auto& t : threads) t.join();
        for (int t = 1; t < 8; t++) ASSERT_EQ(got[t], got[0]) << "round " << round;
        // The shared record must also be the one left in the program's object, or later calls on
        // this sync would use a different one.
        EXPECT_EQ(*a.ptr<NvnSync*>(sync), got[0]);
        Cpu().call("nvnSyncFinalize", {sync});
    }
}

// ---- Texture views ----------------------------------------------------------------------------------

TEST_F(NvnDevice, ViewsOfAnotherFormatAreToldToTheTextureCache) {
    Arena a(0x736b000000);
    CmdBuf b(a, 4096, 4096);
    // Real textures of formats 0x25 and 0x26, without storage.
    auto object = [&](u32 format) {
        u64 builder = a.alloc(128), o = a.alloc(192);
        b.cpu.call("nvnTextureBuilderSetDefaults", {builder});
        b.cpu.call("nvnTextureBuilderSetFormat", {builder, format});
        b.cpu.call("nvnTextureInitialize", {o, builder});
        return o;
    };
    // Fills in just the two fields this test needs: the flags in 32-bit word 0 and the format in
    // word 3, at byte 12. The format counts only when NVN_VIEW_FLAG_FORMAT is set.
    auto view = [&](u32 flags, u32 format) {
        u64 v = a.alloc(40);
        a.ptr<u32>(v)[0] = flags;
        a.ptr<u32>(v)[3] = format;
        return v;
    };
    u64 rgba = object(0x25), depth = object(0x26);
    // The host texture addresses, read from the first word of each texture object; these are what
    // the fake logs.
    const u64 rgba_tex = *a.ptr<u64>(rgba), depth_tex = *a.ptr<u64>(depth);
    u64 colors = a.alloc(16), views = a.alloc(16);
    a.ptr<u64>(colors)[0] = rgba;
    a.ptr<u64>(colors)[1] = rgba;
    a.ptr<u64>(views)[0] = view(NVN_VIEW_FLAG_FORMAT, 0x38);  // another format: told
    a.ptr<u64>(views)[1] = view(NVN_VIEW_FLAG_FORMAT, 0x25);  // its own format: not told
    b.begin();
    b.call("nvnCommandBufferSetRenderTargets", {2, colors, views, depth, view(0, 0x40)});  // no format flag
    // Just one of the three views is reported, and the log holds no execute entry, so the report
    // is made while the command is being recorded and not on submission.
    EXPECT_EQ(g_fake.calls, (Calls{num("view format", rgba_tex) + " as 56"}));
    g_fake.calls.clear();
    b.call("nvnCommandBufferCopyTextureToTexture", {rgba, view(NVN_VIEW_FLAG_FORMAT, 0x39), 0, depth,
                                                    view(NVN_VIEW_FLAG_FORMAT, 0x3a), 0, 0});
    // The view names the depth texture's own format, 0x26, so it adds nothing to the log even with
    // another flag set.
    b.call("nvnCommandBufferClearTexture", {depth, view(NVN_VIEW_FLAG_FORMAT | 1, 0x26), 0, 0, 15});
    b.call("nvnCommandBufferCopyBufferToTexture", {0, 0, view(NVN_VIEW_FLAG_FORMAT, 0x3b), 0, 0});  // no texture
    // Source and destination of the copy are both reported, in that order: 0x39 is 57 and 0x3a is
    // 58.
    EXPECT_EQ(g_fake.calls, (Calls{num("view format", rgba_tex) + " as 57", num("view format", depth_tex) + " as 58"}));
}

// ---- Events --------------------------------------------------------------------------------------------

TEST_F(NvnDevice, EventsLiveInPoolStorage) {
    Arena a(0x7368000000);
    Cpu cpu;
    u64 storage = a.alloc(4096, 256);
    u64 pool = make_pool(cpu, a, storage, 4096);
    u64 builder = a.alloc(16), event = a.alloc(32);
    // Makes the 0 read back for the pool prove that SetDefaults cleared it.
    memset(a.ptr<void>(builder), 0xFF, 16);
    cpu.call("nvnEventBuilderSetDefaults", {builder});
    EXPECT_EQ(cpu.call("nvnEventBuilderGetMemoryPool", {builder}), 0u);
    cpu.call("nvnEventBuilderSetStorage", {builder, pool, 0x40});
    EXPECT_EQ(cpu.call("nvnEventBuilderGetStorage", {builder}), pool);
    EXPECT_EQ(cpu.call("nvnEventBuilderGetMemoryOffset", {builder}), 0x40u);
    EXPECT_EQ(cpu.call("nvnEventInitialize", {event, builder}), 1u);
    EXPECT_EQ(cpu.call("nvnEventGetMemoryPool", {event}), pool);
    EXPECT_EQ(cpu.call("nvnEventGetMemoryOffset", {event}), 0x40u);
    // All three modes must behave alike: the value can be read straight after the signal, through
    // the getter and directly in pool memory at offset 0x40. It is 32 bits wide, so
    // 0xFFFFFFFF00000003 is stored as 3.
    for (u64 mode : {0ull, 1ull, 0xFFull}) {
        cpu.call("nvnEventSignal", {event, mode, 7});
        EXPECT_EQ(cpu.call("nvnEventGetValue", {event}), 7u);
        EXPECT_EQ(*a.ptr<u32>(storage + 0x40), 7u);
        cpu.call("nvnEventSignal", {event, mode, 0xFFFFFFFF00000003ull});
        EXPECT_EQ(cpu.call("nvnEventGetValue", {event}), 3u);
    }
    // A builder without storage gives no event; its value reads 0 and signals go nowhere.
    u64 bad = a.alloc(32);
    // Drops the pool set earlier, so the same builder now has no storage to give.
    cpu.call("nvnEventBuilderSetDefaults", {builder});
    EXPECT_EQ(cpu.call("nvnEventInitialize", {bad, builder}), 0u);
    cpu.call("nvnEventSignal", {bad, 0, 9});
    EXPECT_EQ(cpu.call("nvnEventGetValue", {bad}), 0u);
}
