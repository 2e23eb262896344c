// The decisions of the submission layer without a device: which guest pages are copied before a
// submission, how GPU timestamps fold into frame times, GPU overlap, counter-report arithmetic and
// the statistics texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/exec/counter.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/internal.h"
#include "gpu/submit/upload.h"

// A guest-heap chunk table of five 4 GiB chunks for the chunk-miss step.
namespace {
// State behind the table operations below, kept global so that lambdas without captures can reach
// it. An entry of `lowest` at 0xFFFFFFFF means no miss was seen in that chunk. `imports` and
// `remembered` log the calls in order, so a test can tell an imported chunk from one that was
// merely remembered.
struct FakeChunks {
    bool active = true;
    u32 misses[5] = {};
    u32 lowest[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    bool imported[5] = {};
    std::vector<int> imports, remembered;
} g_chunks;
// The entries are positional and must follow the member order of ChunkTableOps: active, chunk
// count, chunk offset, take misses, is imported, import, remember. Chunk i starts at i << 32, so
// chunk 1 lies at 4 GiB and chunk 4 at 16 GiB.
const ChunkTableOps k_fake_chunks = {
    [] { return g_chunks.active; },
    [] { return 5; },
    [](int i) { return (u64)i << 32; },
    [](int i, u32* lowest) {
        // Reading the misses also resets them, so a count is handed out once and the next frame
        // starts from zero.
        u32 n = g_chunks.misses[i];
        *lowest = g_chunks.lowest[i];
        g_chunks.misses[i] = 0;
        g_chunks.lowest[i] = 0xFFFFFFFF;
        return n;
    },
    [](int i) { return g_chunks.imported[i]; },
    [](int i) {
        g_chunks.imported[i] = true;
        g_chunks.imports.push_back(i);
        return true;
    },
    [](int i) { g_chunks.remembered.push_back(i); },
};
}  // namespace

namespace {

// Skip counting and the device-loss trace are read once per process: on for this whole program.
const int k_skips_on = setenv("YQVUZURA_LOG_SKIPS", "1", 1);
const int k_trace_on = setenv("YQVUZURA_VK_DEVLOST_TRACE", "1", 1);

// ---- Guest pages into their GPU copies ------------------------------------------------------------

struct FakeTracking {
    std::vector<u64> written;  // window offsets of written pages
    i64 answer = 0;            // -1: unusable; >= 0: report the written pages (capped here)
    std::vector<std::pair<u64, u64>> asked;
};
// The query callback has no context argument, so the fake in use is passed through this global.
// plan() sets it before each vc_plan call.
FakeTracking* g_fake;

// Stands in for the system's write tracking. It logs the range asked for as a window offset, then
// returns the written pages inside [base, base + size) as absolute addresses, or -1 when tracking
// is unusable. Asking does not clear `written`, so a repeated query on the same fake gives the
// same pages.
i64 fake_query(u64 base, u64 size, u64* addrs, int capacity, u64* page_size) {
    g_fake->asked.push_back({base - VC_WINDOW_BASE, size});
    *page_size = VC_PAGE;
    if (g_fake->answer < 0) return -1;
    i64 n = 0;
    for (u64 off : g_fake->written) {
        u64 a = VC_WINDOW_BASE + off;
        if (a < base || a >= base + size) continue;
        // A full buffer returns `capacity`, whether the list ended exactly there or was cut short.
        // The caller cannot tell the two apart from the count, so a full answer has to be treated
        // as incomplete.
        if (n == capacity) return capacity;
        addrs[n++] = a;
    }
    return n;
}

struct Emitted {
    const VcRecord* rec;
    std::vector<VcRegion> regions;
};

// `ctx` is the vector handed to vc_plan by plan(). The regions are copied out of the callback's
// array so that tests can inspect them after planning has finished.
void collect(VcRecord* rec, const VcRegion* regions, int count, void* ctx) {
    ((std::vector<Emitted>*)ctx)->push_back({rec, std::vector<VcRegion>(regions, regions + count)});
}

struct Plan {
    std::vector<Emitted> out;
    VcPlanStats stats{};
};

// Runs one planning pass and gathers what it emits. The records are passed as pointers because
// planning updates them: a second pass over the same record depends on what the first one left in
// it.
Plan plan(std::vector<VcRecord*> recs, FakeTracking& t) {
    g_fake = &t;
    Plan p;
    vc_plan(recs.data(), (int)recs.size(), fake_query, collect, &p.out, &p.stats);
    return p;
}

// A record already up to date with everything before now.
VcRecord fresh(u64 start, u64 pages) {
    VcRecord r{start, start + pages * VC_PAGE, 0, VK_NULL_HANDLE};
    // Taking a new generation marks the record as already copied, so that just the pages reported
    // as written are due. A record built without this step is copied whole, as the never-copied
    // case below shows.
    r.gen = vc_next_gen();
    return r;
}

constexpr u64 P = VC_PAGE;

TEST(VcFlush, CopiesExactlyTheWrittenPagesWhenTrackingWorksAndEverythingWhenItDoesNot) {
    struct Case {
        const char* what;
        i64 answer;
        std::vector<u64> written;  // page numbers within the record
        std::vector<VcRegion> want;
    };
    // Page numbers in the table are relative to the record. Written page 2 therefore becomes
    // source base + 2 * P in the window and destination 2 * P in the record's own copy.
    const u64 base = 0x10000000;
    const Case k_cases[] = {
        {"two written pages", 0, {2, 5}, {{base + 2 * P, 2 * P, P}, {base + 5 * P, 5 * P, P}}},
        {"neighbours merge", 0, {3, 4, 5}, {{base + 3 * P, 3 * P, 3 * P}}},
        {"nothing written", 0, {}, {}},
        {"tracking unusable", -1, {1}, {{base, 0, 16 * P}}},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        FakeTracking t;
        t.answer = c.answer;
        for (u64 p : c.written) t.written.push_back(base + p * P);
        VcRecord r = fresh(base, 16);
        Plan p = plan({&r}, t);
        // The record is emitted even when there is nothing to copy; the "nothing written" case
        // expects one entry with an empty region list, not an absent entry.
        ASSERT_EQ(p.out.size(), 1u);
        ASSERT_EQ(p.out[0].regions.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(p.out[0].regions[i].src, c.want[i].src);
            EXPECT_EQ(p.out[0].regions[i].dst, c.want[i].dst);
            EXPECT_EQ(p.out[0].regions[i].size, c.want[i].size);
        }
        EXPECT_EQ(p.stats.queries, 1u);
        // Brought up to date: the same pages are not copied again.
        FakeTracking quiet;
        // `quiet` reports working tracking and no writes. An empty result here shows that the
        // first pass brought the record up to date, also in the case where tracking was unusable
        // and the record was copied whole.
        Plan again = plan({&r}, quiet);
        EXPECT_TRUE(again.out[0].regions.empty());
    }
}

TEST(VcFlush, AnOverflowingQueryAndANeverCopiedRecordCopyEverything) {
    const u64 base = 0x20000000;
    FakeTracking t;
    // The written pages are contiguous and end 8 past the query's room. Using the truncated list
    // would give one merged region of VC_QUERY_ROOM pages, so it is the size check that proves the
    // last 8 pages are not lost.
    for (u64 p = 0; p < VC_QUERY_ROOM + 8; p++) t.written.push_back(base + p * P);
    VcRecord big = fresh(base, VC_QUERY_ROOM + 8);
    Plan p = plan({&big}, t);
    ASSERT_EQ(p.out[0].regions.size(), 1u);
    EXPECT_EQ(p.out[0].regions[0].size, (VC_QUERY_ROOM + 8) * P);

    FakeTracking none;
    // No generation was taken for this record, so it has no earlier copy to build on. All 4 pages
    // are expected even though tracking reports no write.
    VcRecord never{base + 0x10000000, base + 0x10000000 + 4 * P, 0, VK_NULL_HANDLE};
    Plan q = plan({&never}, none);
    ASSERT_EQ(q.out[0].regions.size(), 1u);
    EXPECT_EQ(q.out[0].regions[0].size, 4 * P);
}

TEST(VcFlush, ARecordReachingPastTheWindowCopiesOnlyWhatLiesInside) {
    FakeTracking t;
    // Four pages, two on each side of the window's end. The copy must stop at VC_WINDOW_SIZE,
    // which leaves 2 * P starting at the record's own start.
    VcRecord r{VC_WINDOW_SIZE - 2 * P, VC_WINDOW_SIZE + 2 * P, 0, VK_NULL_HANDLE};
    Plan p = plan({&r}, t);
    ASSERT_EQ(p.out[0].regions.size(), 1u);
    EXPECT_EQ(p.out[0].regions[0].src, VC_WINDOW_SIZE - 2 * P);
    EXPECT_EQ(p.out[0].regions[0].size, 2 * P);
}

TEST(VcFlush, SeventyScatteredPagesCopyTheRecordWhole) {
    const u64 base = 0x30000000;
    FakeTracking t;
    // Writing every second page keeps neighbours from merging, so 70 pages mean 70 separate
    // regions. The last one is page 138, inside the 200-page record. That many regions are
    // replaced by one copy of the whole record.
    for (u64 p = 0; p < 70; p++) t.written.push_back(base + 2 * p * P);
    VcRecord r = fresh(base, 200);
    Plan p = plan({&r}, t);
    ASSERT_EQ(p.out[0].regions.size(), 1u);
    EXPECT_EQ(p.out[0].regions[0].src, base);
    EXPECT_EQ(p.out[0].regions[0].dst, 0u);
    EXPECT_EQ(p.out[0].regions[0].size, 200 * P);
    // 64 regions still go one by one.
    FakeTracking t64;
    for (u64 p = 0; p < 64; p++) t64.written.push_back(base + 2 * p * P);
    VcRecord r64 = fresh(base, 200);
    EXPECT_EQ(plan({&r64}, t64).out[0].regions.size(), 64u);
}

TEST(VcFlush, NearbyRecordsShareOneQueryAndAreHandledInAddressOrder) {
    const u64 base = 0x40000000;
    FakeTracking t;
    // This is b's single page, at 0x40000 + 0x1000. It falls in the query shared with a, so the
    // result must be assigned to b and leave a without regions.
    t.written = {base + 0x41000};
    VcRecord far = fresh(base + 0x1000000, 1);
    VcRecord b = fresh(base + 0x40000 + 0x1000, 1);  // 256 KiB after a's end: same run
    VcRecord a = fresh(base, 1);
    // The records go in by descending address on purpose; the output order a, b, far then shows
    // that planning sorts them. The shared query runs from a's start to b's end, 0x42000 bytes
    // with the gap included, while `far` at 16 MiB gets its own.
    Plan p = plan({&far, &b, &a}, t);
    ASSERT_EQ(t.asked.size(), 2u);
    EXPECT_EQ(t.asked[0].first, base);
    EXPECT_EQ(t.asked[0].second, 0x42000u);
    EXPECT_EQ(t.asked[1].first, base + 0x1000000);
    ASSERT_EQ(p.out.size(), 3u);
    EXPECT_EQ(p.out[0].rec, &a);
    EXPECT_EQ(p.out[1].rec, &b);
    EXPECT_EQ(p.out[2].rec, &far);
    EXPECT_EQ(p.out[1].regions.size(), 1u);
    EXPECT_TRUE(p.out[0].regions.empty());
    EXPECT_EQ(p.stats.pages, 1u);
}

// ---- Upload ring memory ----------------------------------------------------------------------------

TEST(UploadRing, ChunkMemoryKeepsDeviceLocalMemoryWithinHalfItsBudget) {
    constexpr u64 MB = 1 << 20;
    struct Case {
        const char* what;
        RingFacts f;
        RingChoice want;
    };
    // The test is used + chunk against half the budget, with equality allowed: 436 + 64 = 500 of
    // 1000 MB stays automatic, 450 + 64 = 514 goes to system memory. The budget does not matter
    // when BAR use is allowed or the memory picked is not device-local. An earlier failure
    // outranks the BAR permission, as the last case sets both.
    const Case k_cases[] = {
        {"device-local with room", {false, false, false, true, 100 * MB, 1000 * MB, 64 * MB}, RING_AUTO},
        {"exactly half", {false, false, false, true, 436 * MB, 1000 * MB, 64 * MB}, RING_AUTO},
        {"over half the budget", {false, false, false, true, 450 * MB, 1000 * MB, 64 * MB}, RING_HOST_OVER_BUDGET},
        {"over budget but BAR allowed", {false, true, false, true, 900 * MB, 1000 * MB, 64 * MB}, RING_AUTO},
        {"system memory picked anyway", {false, false, false, false, 900 * MB, 1000 * MB, 64 * MB}, RING_AUTO},
        {"the switch asks for system memory", {false, false, true, true, 0, 1000 * MB, 64 * MB}, RING_HOST},
        {"device-local ran out earlier", {true, true, false, true, 0, 1000 * MB, 64 * MB}, RING_HOST},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ring_memory_decide(c.f), c.want);
    }
}

// ---- GPU timer fold -------------------------------------------------------------------------------

TEST(GpuTimer, FoldsGameWindowAndSpanTimes) {
    struct Step {
        GpuFoldIn in;
        GpuFoldOut want;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Period 1 ns per tick.
    auto game = [](u64 s, u64 e) { return GpuFoldIn{s, e, 0, false, false, false, 1.0}; };
    // Arguments come in time order (start, window mark, end), whereas GpuFoldIn stores the end
    // before the mark. The flags say that the mark is valid, that this is not in-between work, and
    // that the submission ends a frame.
    auto window = [](u64 s, u64 w, u64 e) { return GpuFoldIn{s, e, w, true, false, true, 1.0}; };
    // In the first case the window part is 5000 - 4000 = 1000 and the span runs from the first
    // game start, 5000 - 1000 = 4000. In the second, the later submission counts from the previous
    // end: 4000 - 3000 = 1000. The last case gives compose 2000 - 1500 = 500 ns = 0.0005 ms and
    // replay 2000 ns = 0.002 ms. A value of -1 means that the step measured no such time.
    const Case k_cases[] = {
        {"a frame: game work, then the window part",
         {{game(1000, 3000), {2000, 0, 0, 0, -1, -1}}, {window(3500, 4000, 5000), {0, 1000, 4000, 1, -1, -1}}}},
        {"overlapping game submissions count once",
         {{game(1000, 3000), {2000, 0, 0, 0, -1, -1}}, {game(2000, 4000), {1000, 0, 0, 0, -1, -1}}}},
        {"a window frame without a window mark adds nothing",
         {{game(1000, 2000), {1000, 0, 0, 0, -1, -1}},
          {GpuFoldIn{2500, 3000, 0, false, false, true, 1.0}, {0, 0, 0, 0, -1, -1}}}},
        {"end before start breaks the chain",
         {{game(1000, 2000), {1000, 0, 0, 0, -1, -1}}, {game(5000, 4000), {0, 0, 0, 0, -1, -1}},
          {window(6000, 6500, 7000), {0, 500, 0, 0, -1, -1}}}},
        {"a gap over a second forgets the previous end",
         {{game(3'000'000'000, 3'000'001'000), {1000, 0, 0, 0, -1, -1}},
          {game(1000, 2000), {1000, 0, 0, 0, -1, -1}}}},
        {"in-between work goes to interpolation",
         {{GpuFoldIn{1000, 2000, 1500, true, true, true, 1.0}, {0, 0, 0, 0, 0.0005, -1}},
          {GpuFoldIn{3000, 5000, 0, false, true, false, 1.0}, {0, 0, 0, 0, -1, 0.002}}}},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // The state carries the previous end and the frame's start from step to step, so it is
        // fresh for each case but shared by the steps within one. Reordering steps changes the
        // expected values.
        GpuFoldState st{};
        int i = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(i++);
            GpuFoldOut o = gpu_fold(&st, s.in);
            EXPECT_EQ(o.game_ns, s.want.game_ns);
            EXPECT_EQ(o.win_ns, s.want.win_ns);
            EXPECT_EQ(o.span_ns, s.want.span_ns);
            EXPECT_EQ(o.frames, s.want.frames);
            EXPECT_DOUBLE_EQ(o.compose_ms, s.want.compose_ms);
            EXPECT_DOUBLE_EQ(o.replay_ms, s.want.replay_ms);
        }
    }
}

TEST(GpuTimer, WithoutTimestampsThereIsNoGpuTime) {
    // Nothing in this program creates a device, so there are no timestamps to fold. The totals
    // answer -1 instead of 0, which keeps "not measured" apart from "no time spent".
    EXPECT_EQ(vk_gpu_total_ns(), -1);
    EXPECT_EQ(pace_gpu_ns(), -1);
    i64 out[4];
    EXPECT_FALSE(vk_gpu_split_ns(out));
}

// ---- GPU overlap ----------------------------------------------------------------------------------

TEST(GpuOverlap, DecisionAndLogLine) {
    struct Case {
        OverlapFacts f;
        bool on;
        const char* line;
    };
    // The facts are, in order: global memory as copies, the YQVUZURA_GPU_OVERLAP text, the
    // YQVUZURA_OVERLAP_WATCH text, and whether the write watch works. Unset, overlap is on if
    // copies are used or the watch works. An explicit "0" or "1" wins over both, and the log line
    // then names the opposite setting.
    const Case k_cases[] = {
        {{true, nullptr, nullptr, false}, true,
         "[vk] GPU overlap on with shader global memory as copies (the game's frame fence waited one frame late; "
         "YQVUZURA_GPU_OVERLAP=0: off)\n"},
        {{true, "0", nullptr, false}, false,
         "[vk] GPU overlap off with shader global memory as copies (the game's frame fence waited one frame late; "
         "YQVUZURA_GPU_OVERLAP=1: on)\n"},
        {{false, nullptr, nullptr, true}, true,
         "[vk] GPU overlap on (the game's frame fence waited one frame late; YQVUZURA_GPU_OVERLAP=0: off)\n"},
        {{false, nullptr, nullptr, false}, false,
         "[vk] GPU overlap off: no page write tracking on this system (the guest window has no write watch); "
         "YQVUZURA_GPU_OVERLAP=1 forces it on\n"},
        {{false, nullptr, "0", false}, false,
         "[vk] GPU overlap off: no page write tracking on this system (YQVUZURA_OVERLAP_WATCH=0); "
         "YQVUZURA_GPU_OVERLAP=1 forces it on\n"},
        {{false, "1", "0", false}, true,
         "[vk] GPU overlap on (the game's frame fence waited one frame late; YQVUZURA_GPU_OVERLAP=0: off; forced "
         "without page write tracking: the hash probe instead of the write watch)\n"},
        {{false, "0", nullptr, true}, false,
         "[vk] GPU overlap off (the game's frame fence waited one frame late; YQVUZURA_GPU_OVERLAP=1: on)\n"},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.line);
        char line[512];
        EXPECT_EQ(overlap_decide(c.f, line, sizeof line), c.on);
        EXPECT_STREQ(line, c.line);
    }
}

TEST(GpuOverlap, TheFrameFenceIsWaitedOneFrameLate) {
    struct Step {
        // `t` is the fence value the game waits for and `v` the value the GPU has reached, so a
        // fence is finished once v >= t.
        u64 t, v;
        bool wait;
        u64 seq;
        u64 deferred_after;
    };
    // Fence 9 deferred and unfinished; a wait on 10 waits for 9 and defers 10; a later wait on 10
    // waits for 10; a finished fence clears the deferral.
    const Step k_steps[] = {
        {9, 8, false, 0, 9},
        {10, 8, true, 9, 10},
        {10, 9, true, 10, 0},
        {11, 10, false, 0, 11},
        {11, 11, false, 0, 0},
    };
    // Carried through all steps, with 0 meaning that nothing is deferred. In the third step the
    // fence asked for, 10, is itself the deferred one; it can't be put off again, so it is waited
    // for and the deferral ends.
    u64 deferred = 0;
    for (const Step& s : k_steps) {
        SCOPED_TRACE(s.t);
        OverlapWait w = overlap_wait_decide(s.t, s.v, &deferred);
        EXPECT_EQ(w.wait, s.wait);
        // `seq` has a meaning just when a wait is requested, so it is left unchecked otherwise.
        if (s.wait) {
            EXPECT_EQ(w.seq, s.seq);
        }
        EXPECT_EQ(deferred, s.deferred_after);
    }
}

// ---- Counter reports ------------------------------------------------------------------------------

TEST(CounterReports, ModeAndTickArithmetic) {
    struct Case {
        const char* env;
        bool ts;
        CounterMode want;
    };
    // Unset picks GPU reports if timestamps exist and CPU reports if not. The names "cpu",
    // "frozen" and "legacy" are honoured as given, and an unknown text without timestamps falls
    // back to CPU like an unset one.
    const Case k_cases[] = {
        {nullptr, true, COUNTER_GPU},   {nullptr, false, COUNTER_CPU}, {"cpu", true, COUNTER_CPU},
        {"frozen", true, COUNTER_FROZEN}, {"legacy", false, COUNTER_LEGACY}, {"gpu", true, COUNTER_GPU},
        {"anything", false, COUNTER_CPU},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_EQ(counter_mode_decide(c.env, c.ts), c.want);
    }
    // The rate is 614.4 MHz, or 0.6144 ticks per ns: 20 ms gives 20,000,000 * 0.6144 = 12,288,000.
    // Multiplying 10^18 ns by the full rate first would exceed 64 bits, so the conversion has to
    // avoid that product.
    EXPECT_EQ(cq_ns_to_ticks(1'000'000'000), 614'400'000u);
    EXPECT_EQ(cq_ns_to_ticks(20'000'000), 12'288'000u);
    // No overflow for host times far from zero.
    EXPECT_EQ(cq_ns_to_ticks(1'000'000'000'000'000'000ull), 614'400'000'000'000'000ull);
}

TEST(CounterReports, WithOverlapAPairOfReportsMeasuresTheFrame) {
    // Zeroed first because the value is process-wide and another test may have left a measurement.
    // The two reports lie 0x10 bytes apart and 25 - 5 = 20 ms apart, which is the 12,288,000 ticks
    // expected.
    g_last_gpu_frame_ticks = 0;
    cq_overlap_note(0x1000, cq_ns_to_ticks(5'000'000));
    cq_overlap_note(0x1010, cq_ns_to_ticks(25'000'000));
    EXPECT_EQ(g_last_gpu_frame_ticks.load(), 12'288'000u);
    // Not adjacent, or a second apart: no measurement.
    g_last_gpu_frame_ticks = 0;
    // The first two reports are 0x20 bytes apart, so they form no pair. The third is adjacent to
    // the second but exactly 614,400,000 ticks later, which is one second and already too long for
    // a frame.
    cq_overlap_note(0x2000, 100);
    cq_overlap_note(0x2020, 200);
    cq_overlap_note(0x2030, 200 + 614'400'000);
    EXPECT_EQ(g_last_gpu_frame_ticks.load(), 0u);
}

// ---- Statistics texts -----------------------------------------------------------------------------

TEST(RendererStats, TheLineWithNoActivityAndWithCounts) {
    // The counters are shared by the whole program. This call prints and clears whatever earlier
    // tests left, so the next line starts from zero.
    renderer_stats();
    EXPECT_STREQ(renderer_stats(),
                 "0 draws, 0 skipped, 0 passes, 0 dispatches, 0 flushes, wait 0ms, compile 0, fbcopy 0, upload 0.0MB, "
                 "deferred 0, snap 0KB/0");
    RendererCounters& c = g_rstat;
    c.stat_draws = 120;
    c.stat_skipped = 3;
    c.stat_passes = 9;
    c.stat_dispatches = 2;
    c.stat_flushes = 4;
    // The units round differently: 2.6 ms prints as 3ms, to the nearest, while the 5000 snapshot
    // bytes below print as 4KB, cut down from 4.88. The upload of 3 MiB plus 512 KiB prints as
    // 3.5MB.
    c.stat_wait_ns = 2'600'000;
    c.stat_compiles = 5;
    c.stat_feedback_copies = 1;
    c.stat_upload_bytes = 3 << 20 | 1 << 19;
    c.stat_deferred = 6;
    c.stat_snap_bytes = 5000;
    c.stat_snap_copies = 7;
    // The hud totals are not cleared with the interval; printing the line adds the interval's
    // counts to them. Comparing against the values from before keeps the check independent of
    // earlier tests.
    u64 hud_draws = c.hud_draws;
    i64 hud_compiles = c.hud_compiles;
    EXPECT_STREQ(renderer_stats(),
                 "120 draws, 3 skipped, 9 passes, 2 dispatches, 4 flushes, wait 3ms, compile 5, fbcopy 1, upload "
                 "3.5MB, deferred 6, snap 4KB/7");
    EXPECT_EQ(c.hud_draws - hud_draws, 120u);
    EXPECT_EQ(c.hud_compiles - hud_compiles, 5);
    EXPECT_STREQ(renderer_stats(),
                 "0 draws, 0 skipped, 0 passes, 0 dispatches, 0 flushes, wait 0ms, compile 0, fbcopy 0, upload 0.0MB, "
                 "deferred 0, snap 0KB/0");
}

// The call number is kept inside vk_alias_stats between calls, so the expected list assumes that
// nothing called it earlier in the process. Going to 61 also shows that the call right after the
// 60th stays silent.
TEST(RendererStats, CopyAliasLinesOnTheFirstSixThenEveryThirtieth) {
    std::vector<int> logged;
    for (int call = 1; call <= 61; call++) {
        g_rstat.stat_alias_made.fetch_add(1);
        testing::internal::CaptureStderr();
        vk_alias_stats();
        std::string err = testing::internal::GetCapturedStderr();
        if (err.find("[vk] copy alias: ") != std::string::npos) logged.push_back(call);
    }
    EXPECT_EQ(logged, (std::vector<int>{1, 2, 3, 4, 5, 6, 30, 60}));
    // Counters add up between lines: the 60th line reports the 30 made since the 30th.
    g_rstat.stat_alias_made = 0;
}

TEST(RendererStats, SkipReportListsReasonsAndTheMostSkippedShaders) {
    RendererCounters& c = g_rstat;
    // The total of 7 in the report is the sum of these per-reason counts, 5 + 2. It isn't derived
    // from the shader records, whose own counts add up to 2 + 0 + 3 = 5.
    c.skip_n[2] = 5;
    c.skip_n[6] = 2;
    c.skip_ntop = 3;
    // The fields are reason, the two shader addresses, their two hashes and the count, then a last
    // field left at 0. The report orders by count, so dd with 3 comes before aa with 2.
    c.skip_top[0] = {2, 0xaa, 0xbb, 0x1, 0x2, 2, 0};
    c.skip_top[1] = {6, 0xcc, 0, 0x3, 0, 0, 0};
    c.skip_top[2] = {2, 0xdd, 0xee, 0x4, 0x5, 3, 0};
    testing::internal::CaptureStderr();
    renderer_stats();
    std::string err = testing::internal::GetCapturedStderr();
    size_t at = err.find("[skips]");
    ASSERT_NE(at, std::string::npos) << err;
    std::string line = err.substr(at, err.find('\n', at) - at);
    // The expected text stops right after "for ", so the duration printed there stays outside the
    // comparison.
    std::string want_head =
        "[skips] 7: program building 5 compute building 2 | top program building: vs dd (0000000000000004) fs ee "
        "(0000000000000005) x3, for ";
    EXPECT_EQ(line.substr(0, want_head.size()), want_head) << line;
    EXPECT_NE(line.find(", program building: vs aa (0000000000000001) fs bb (0000000000000002) x2, for "),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("cc"), std::string::npos) << "records without skips this interval are left out";
    // Only records that counted stay, in order, with their counts cleared.
    EXPECT_EQ(c.skip_ntop, 2);
    // Sorting affects the printed text but not the stored array: aa stays ahead of dd although dd
    // was printed first. Dropping cc moves dd from slot 2 to slot 1.
    EXPECT_EQ(c.skip_top[0].shader, 0xaau);
    EXPECT_EQ(c.skip_top[1].shader, 0xddu);
    EXPECT_EQ(c.skip_top[0].count + c.skip_top[1].count, 0u);
    EXPECT_EQ(c.skip_n[2].load(), 0u);
}

TEST(RendererStats, HitchAndProfileCaptureTexts) {
    char line[512];
    // "Other" is what backend and present leave of the frame: 75.4 - 40.0 - 20.0 = 15.4 ms. The
    // 12.5 ms of GPU waits are already part of the 40.0 and must not be subtracted again.
    hitch_format(line, sizeof line, 812, 75'400'000, 40'000'000, 12'500'000, 20'000'000, 1500, 3, 2);
    EXPECT_STREQ(line,
                 "[hitch] frame 812: 75 ms = backend exec 40.0 (of which GPU waits 12.5) + present 20.0 + other 15.4; "
                 "1500 draws, 3 submits, compiles 2 pending\n");

    static const char labels[3][112] = {"(submission start; includes GPU idle before it)", "shadow pass", "main"};
    const u32 draws[3] = {0, 12, 0};
    std::string out;
    auto line_to = [](const char* text, void* ctx) { *(std::string*)ctx += text; };
    // Each row is the time up to the next mark: 1,500,000 ns = 1.5 ms, then 500,000 ns = 0.5 ms,
    // or 75% and 25% of 2 ms. The last mark, "main", has no successor and so no row, and a single
    // mark yields just the heading. Draw counts are printed when they are not zero.
    const u64 ts[3] = {1000, 1'501'000, 2'001'000};
    gpuprof_format(ts, labels, draws, 1, 1.0, line_to, &out);
    EXPECT_EQ(out, "[gpuprof] 1 marks, 0.00 ms first to last (rows: the work after each mark, until the next)\n");
    out.clear();
    gpuprof_format(ts, labels, draws, 3, 1.0, line_to, &out);
    EXPECT_EQ(out,
              "[gpuprof] 3 marks, 2.00 ms first to last (rows: the work after each mark, until the next)\n"
              "[gpuprof]  1.500 ms  75.0%  (submission start; includes GPU idle before it)\n"
              "[gpuprof]  0.500 ms  25.0%  shadow pass, 12 draws\n");
}

TEST(DeviceLossTrace, KeepsTheLast1024OperationsOldestFirst) {
    // 1030 notes here and 2 more below make 1032, which is 8 over the 1024 kept, so "submit 0" to
    // "submit 7" drop out and the oldest left is "submit 8". Notes from earlier tests are pushed
    // out as well.
    for (int i = 0; i < 1030; i++) dl_note("submit %d", i);
    vk_dl_note_upload((const void*)0x1234, 64, 32, 2);
    // Longer than one entry holds: the text is cut to 127 characters, as the last line of the dump
    // shows.
    dl_note("%s", std::string(300, 'x').c_str());
    testing::internal::CaptureStderr();
    vk_devlost_dump();
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(err.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 1025u);
    EXPECT_EQ(lines[0], "[vk] last GPU operations before the device loss (oldest first):");
    EXPECT_EQ(lines[1], "[vk]   submit 8");
    EXPECT_EQ(lines[1022], "[vk]   submit 1029");
    EXPECT_EQ(lines[1023], "[vk]     upload 0x1234 64x32 lv2");
    EXPECT_EQ(lines[1024], "[vk]   " + std::string(127, 'x'));
}

TEST(ChunkMisses, MissedChunksAndTheirNextAreImportedForTheNextFrame) {
    g_chunks = FakeChunks{};
    // Chunk 2 follows the missed chunk 1 and would be imported along with it. Being imported
    // already, it must not be imported again, which is why the log of imports holds just chunk 1.
    g_chunks.imported[2] = true;
    g_chunks.misses[1] = 3;
    g_chunks.lowest[1] = 0x40000010;
    g_chunks.misses[4] = 1;  // at 16 GiB: remembered, not imported
    g_chunks.lowest[4] = 0;
    // A difference is checked because the counter is shared and not reset here. It grows by the
    // misses of both chunks, 3 + 1 = 4, including those of the chunk that is not imported.
    u64 before = g_rstat.stat_chunk_misses.load();
    testing::internal::CaptureStderr();
    vk_chunk_misses_in(k_fake_chunks);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_chunks.imports, (std::vector<int>{1}));
    EXPECT_EQ(g_chunks.remembered, (std::vector<int>{1, 4}));
    EXPECT_EQ(g_rstat.stat_chunk_misses.load() - before, 4u);
    EXPECT_NE(err.find("[vk] guest heap chunk 1 (+4096 MB): 3 shader accesses before its import, lowest "
                       "7340000040: imported for the next frame\n"),
              std::string::npos)
        << err;
    // Taken: a second frame without misses does nothing.
    vk_chunk_misses_in(k_fake_chunks);
    EXPECT_EQ(g_chunks.remembered.size(), 2u);
    // With the table inactive the step must return before taking the misses, since taking them
    // would reset the 9 to 0.
    g_chunks.active = false;
    g_chunks.misses[0] = 9;
    vk_chunk_misses_in(k_fake_chunks);
    EXPECT_EQ(g_chunks.misses[0], 9u) << "without lazy chunks nothing is looked at";
}

TEST(WaitTable, TwelveReasonsAreBookedAndTheThirteenthIsNot) {
    WaitRow rows[VK_WAIT_ROWS];
    // Empties the table first: rows booked by earlier tests would use up places and shift the
    // indices checked below.
    vk_wait_tab_take(rows);
    static const char k_reasons[13][8] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11",
                                          "r12"};
    for (int i = 0; i < 13; i++) vk_wait_book(k_reasons[i], 1000 * (i + 1));
    // The table is full by now, but a reason that already has a row can still be booked. Row 0
    // ends with 2 waits and 1000 + 500 = 1500 ns.
    vk_wait_book(k_reasons[0], 500);
    ASSERT_EQ(vk_wait_tab_take(rows), 12);
    EXPECT_EQ(rows[0].count, 2u);
    EXPECT_EQ(rows[0].ns, 1500u);
    EXPECT_STREQ(rows[11].reason, "r11");
    // Taking the rows also clears the table, so a second take finds none.
    EXPECT_EQ(vk_wait_tab_take(rows), 0);
}

}  // namespace
