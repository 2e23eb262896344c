// Guest memory for shaders without a device: the mode decision for a table of GPUs, the
// remembered-chunk file, the copies' diff and write-back rules, and page write generations over a
// scripted write tracker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gmem/gmem.h"
#include "gpu/gmem/internal.h"
#include "gpu/gmem/vcache.h"
#include "tests/test_util.h"

namespace {

// ---- The mode decision ----------------------------------------------------------------------------

constexpr u64 LVP_RANGE = 128ull << 20;

// Fills the facts by position: gmir off, the four capability and wish flags on, a 128 MB storage
// range, 32 storage buffers a stage, 256 a set and no environment text. The cases copy this
// baseline and change single fields, so a member inserted into GmemFacts anywhere but at its end
// would silently shift these values.
GmemFacts lavapipe() {
    return GmemFacts{false, true, true, true, true, LVP_RANGE, 32, 256, nullptr, nullptr};
}

// The log lines are compared as one text, so a missing, extra or reordered line fails a case just
// as wrong wording does.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x;
    return s;
}

// Each row feeds one set of facts to gmem_decide_mode and checks the whole decision, log included.
// The variants below differ from the baseline by as few fields as possible, so a failing row
// points at the fact that caused it.
TEST(GmemDecide, ModesForATableOfDevicesAndSwitches) {
    struct Case {
        const char* what;
        GmemFacts f;
        // The chunk size as a power of two, and the number of chunks; both are 0 when the heap is
        // not split. In the rows with chunks the product is 16 GiB: 1024 of 2^24 bytes, 16 of 2^30
        // or 8 of 2^31.
        int shift, n;
        bool lazy, mirror;
        const char* log;  // expected log text, whole
        bool short_range = false;  // the import's storage buffers cannot reach the whole heap
    };
    GmemFacts copies = lavapipe();
    copies.gmir = true;
    GmemFacts no_bda = lavapipe();
    no_bda.bda = false;
    GmemFacts no_import = lavapipe();
    no_import.host_import = false;
    GmemFacts no_stores = lavapipe();
    no_stores.shader_stores = false;
    GmemFacts big = lavapipe();
    big.lazy_wanted = false;
    // One byte short of 4 GiB, which is why the expected log says 4095 MB: the size is rounded
    // down to whole megabytes.
    big.max_sb_range = 0xFFFFFFFFull;
    // With 24 storage buffers a stage and 17 a set, 16 windows of 1 GiB still fit. One buffer less
    // a stage, as in big_tight below, and the decision doubles the window to 2 GiB, which halves
    // the count to 8.
    big.max_stage_sb = 24;
    big.max_set_sb = 17;
    GmemFacts big_tight = big;
    big_tight.max_stage_sb = 23;
    GmemFacts one = lavapipe();
    one.lazy_wanted = false;
    // Zero is a valid request and not an unset value: it asks for no chunks at all, so the log
    // holds just the range warning and no line about chunks that don't fit.
    one.env_chunk_mb = "0";
    GmemFacts mb24 = lavapipe();
    // 24 is no power of two. A chunk number is taken from an address by a shift, so the size goes
    // down to 16 MB, shift 24.
    mb24.env_chunk_mb = "24";
    GmemFacts few = lavapipe();
    few.lazy_wanted = false;
    // Chunks of 128 MB over 16 GiB would need 128 buffers, far more than 4, and larger chunks
    // would pass the storage range. That leaves one buffer.
    few.max_stage_sb = 4;
    GmemFacts no_range = few;
    // A range of 0 stands for no known limit: the result is one buffer again, but with neither the
    // warning nor short_range.
    no_range.max_sb_range = 0;
    GmemFacts fs_miss = lavapipe();
    fs_miss.env_fs_miss = "1";
    GmemFacts fs_miss0 = lavapipe();
    fs_miss0.env_fs_miss = "0";
    const Case k_cases[] = {
        {"copies", copies, 0, 0, false, true, ""},
        {"lazy by default", lavapipe(), 24, 1024, true, false,
         "[vk] guest heap bound to shaders in 16 MB chunks, imported as the game binds them (storage buffers up to "
         "128 MB here)\n"},
        // Windows past the 128 MB range would cut off what lies beyond it inside them.
        {"lazy without device addresses", no_bda, 0, 0, false, false,
         "[vk] lazy heap import: not possible here (no buffer device addresses)\n"
         "[vk] guest heap chunks of 128 MB don't fit here (1024 chunks at most, 32 storage buffers a stage, 256 a "
         "set): one buffer\n"
         "[vk] warning: one storage buffer over the heap exceeds this GPU's 128 MB range\n",
         true},
        // Windows past the 128 MB range would cut off what lies beyond it inside them.
        {"lazy without import", no_import, 0, 0, false, false,
         "[vk] lazy heap import: not possible here (no host memory import)\n"
         "[vk] guest heap chunks of 128 MB don't fit here (1024 chunks at most, 32 storage buffers a stage, 256 a "
         "set): one buffer\n"
         "[vk] warning: one storage buffer over the heap exceeds this GPU's 128 MB range\n",
         true},
        // Windows past the 128 MB range would cut off what lies beyond it inside them.
        {"lazy without stores", no_stores, 0, 0, false, false,
         "[vk] lazy heap import: not possible here (no stores from fragment / vertex shaders)\n"
         "[vk] guest heap chunks of 128 MB don't fit here (1024 chunks at most, 32 storage buffers a stage, 256 a "
         "set): one buffer\n"
         "[vk] warning: one storage buffer over the heap exceeds this GPU's 128 MB range\n",
         true},
        {"4 GiB range: 1 GiB windows", big, 30, 16, false, false,
         "[vk] guest heap bound to shaders in 1024 MB windows (storage buffers up to 4095 MB here)\n"},
        {"4 GiB range, 23 a stage: 2 GiB windows", big_tight, 31, 8, false, false,
         "[vk] guest heap chunks of 1024 MB don't fit here (1024 chunks at most, 23 storage buffers a stage, 17 a "
         "set): larger chunks\n"
         "[vk] guest heap bound to shaders in 2048 MB windows (storage buffers up to 4095 MB here)\n"},
        {"chunk size 0: one buffer", one, 0, 0, false, false,
         "[vk] warning: one storage buffer over the heap exceeds this GPU's 128 MB range\n", true},
        {"chunk size 24 MB rounds down to 16", mb24, 24, 1024, true, false,
         "[vk] guest heap bound to shaders in 16 MB chunks, imported as the game binds them (storage buffers up to "
         "128 MB here)\n"},
        {"nothing fits: one buffer", few, 0, 0, false, false,
         "[vk] guest heap chunks of 128 MB don't fit here (1024 chunks at most, 4 storage buffers a stage, 256 a "
         "set): one buffer\n"
         "[vk] warning: one storage buffer over the heap exceeds this GPU's 128 MB range\n", true},
        {"no range limit: one buffer, no warning", no_range, 0, 0, false, false, ""},
        {"fragment shaders count misses", fs_miss, 24, 1024, true, false,
         "[vk] lazy chunks: every fragment shader counts misses, no early tests (YQVUZURA_VK_GMEM_FS_MISS)\n"
         "[vk] guest heap bound to shaders in 16 MB chunks, imported as the game binds them (storage buffers up to "
         "128 MB here)\n"},
        {"fragment misses switched off", fs_miss0, 24, 1024, true, false,
         "[vk] guest heap bound to shaders in 16 MB chunks, imported as the game binds them (storage buffers up to "
         "128 MB here)\n"},
    };
    // Rows that leave out short_range get false from the member's default, so the check below also
    // proves that the mode is not flagged as short where no row says so.
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        GmemMode m = gmem_decide_mode(c.f);
        EXPECT_EQ(m.shift, c.shift);
        EXPECT_EQ(m.n, c.n);
        EXPECT_EQ(m.lazy, c.lazy);
        EXPECT_EQ(m.mirror, c.mirror);
        EXPECT_EQ(m.short_range, c.short_range);
        EXPECT_EQ(joined(m.log), c.log);
    }
}

// Covers the choice between imported memory, copies and zero reads. Copies come on when there is
// no import or the import is out of the storage range; both switches can turn them off, and
// switching gmem off wins even over a mirror switch of 1.
TEST(GmemDecide, CopiesOnlyWithoutHostImportAndUnlessSwitchedOff) {
    struct Case {
        const char* what;
        // By position: a device exists, host import works, the text of the no-gmem switch, the
        // text of the mirror switch, and whether the imported heap lies beyond the storage range.
        GmirFacts f;
        bool on;
        const char* line;
    };
    const char* zero = "[vk] shader global memory: no host memory import and no copies: reads return zero\n";
    const char* copies = "[vk] shader global memory: copies of the bound buffers (no host memory import here)\n";
    const char* beyond =
        "[vk] shader global memory: copies of the bound buffers (the imported heap is beyond this GPU's storage "
        "range)\n";
    const Case k_cases[] = {
        {"no device yet", {false, false, nullptr, nullptr, false}, false, ""},
        {"host import", {true, true, nullptr, nullptr, false}, false, ""},
        {"host import, no gmem", {true, true, "1", nullptr, false}, false, ""},
        {"host import beyond the storage range", {true, true, nullptr, nullptr, true}, true, beyond},
        {"beyond the range, no gmem", {true, true, "1", nullptr, true}, false, ""},
        {"beyond the range, mirror 0", {true, true, nullptr, "0", true}, false, ""},
        {"beyond the range, mirror 1", {true, true, nullptr, "1", true}, true, beyond},
        {"no import", {true, false, nullptr, nullptr, false}, true, copies},
        {"no import, no gmem", {true, false, "1", "1", false}, false, zero},
        {"mirror 0", {true, false, nullptr, "0", false}, false, zero},
        {"mirror 1", {true, false, nullptr, "1", false}, true, copies},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // Starts empty so that a row expecting no line also proves that nothing was written to it.
        std::string line;
        EXPECT_EQ(gmir_decide(c.f, &line), c.on);
        EXPECT_EQ(line, c.line);
    }
}

// ---- The remembered-chunk file -------------------------------------------------------------------

struct InDir {
    // The file name is relative to the working directory, so the test has to move into a directory
    // of its own. The destructor's body runs before this member is destroyed, so the process has
    // left the directory by the time TempDir cleans up.
    zvt::TempDir dir{nullptr, "zv_gmemf_"};
    std::string old;
    InDir() {
        char buf[4096];
        // If the old directory can't be read, the destructor goes to the root instead, which still
        // gets the process out of the temporary directory.
        old = getcwd(buf, sizeof buf) ? buf : "/";
        EXPECT_EQ(chdir(dir.path.c_str()), 0);
    }
    // The negation uses the result, which keeps compilers quiet about an ignored return value; a
    // plain cast to void is not enough for some of them.
    ~InDir() { (void)!chdir(old.c_str()); }
};

// The file holds byte offsets in hex and not chunk numbers, so a list written with one chunk size
// stays usable with another. Chunk 3 at shift 24 is written as 3 << 24 = 3000000, and loading
// divides by the chunk size in use then.
TEST(GmemRemember, TheFileListsChunkStartsInOrderAndReadsBackWithAnyChunkSize) {
    InDir d;
    u8 marks[GC_MAX_CHUNKS] = {};
    // Marked out of order on purpose: the file must come out in ascending order whatever the order
    // of marking.
    marks[3] = 1;
    marks[0] = 1;
    ASSERT_TRUE(gc_remember_write(marks, GC_MAX_CHUNKS, 24));
    EXPECT_EQ(zvt::read_file(d.dir / GC_REMEMBER_FILE), "0\n3000000\n");
    // The temporary file must not be left behind after a successful write.
    EXPECT_FALSE(zvt::exists(d.dir / "cache/gmem_chunks.txt.tmp"));
    struct Case {
        const char* what;
        int shift, n;
        std::vector<int> want;
    };
    // The offset 3000000 (48 MiB) is chunk 3 at shift 24. At shift 25 it falls in the middle of
    // chunk 1, and at shift 20 it would be chunk 48, past a table of 16.
    const Case k_cases[] = {
        {"same chunk size", 24, 1024, {0, 3}},
        {"32 MiB chunks name other chunks", 25, 512, {0, 1}},
        {"chunks past the table are dropped", 20, 16, {0}},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        u8 got[GC_MAX_CHUNKS] = {};
        EXPECT_EQ(gc_remember_load(got, GC_MAX_CHUNKS, c.shift, c.n), (int)c.want.size());
        std::vector<int> marked;
        for (int i = 0; i < GC_MAX_CHUNKS; i++)
            if (got[i]) marked.push_back(i);
        EXPECT_EQ(marked, c.want);
    }
    // Chunk 3 is marked before the load, so of the two offsets in the file just chunk 0 adds to
    // the count.
    u8 again[GC_MAX_CHUNKS] = {};
    again[3] = 1;
    EXPECT_EQ(gc_remember_load(again, GC_MAX_CHUNKS, 24, 1024), 1) << "only newly marked chunks count";
}

TEST(GmemRemember, ADamagedFileIsIgnoredWithALogLine) {
    InDir d;
    const char* const k_damaged[] = {"0\nzz\n", "3000000", "0\n\n", "0\r\n", "123456789012345678901234567890123456789012345678901234567890abcd\n"};
    for (const char* text : k_damaged) {
        SCOPED_TRACE(text);
        zvt::write_file(d.dir / GC_REMEMBER_FILE, text);
        u8 got[GC_MAX_CHUNKS] = {};
        testing::internal::CaptureStderr();
        EXPECT_EQ(gc_remember_load(got, GC_MAX_CHUNKS, 24, 1024), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "[vk] guest heap: cache/gmem_chunks.txt is damaged: ignored\n");
        for (u8 m : got) EXPECT_EQ(m, 0);
    }
    u8 none[GC_MAX_CHUNKS] = {};
    std::remove((d.dir / GC_REMEMBER_FILE).c_str());
    EXPECT_EQ(gc_remember_load(none, GC_MAX_CHUNKS, 24, 1024), 0) << "a missing file is no damage";
}

// ---- Copies: diff runs and the write-back rule -----------------------------------------------------

struct WordRun {
    u64 first, count;
    bool operator==(const WordRun& o) const { return first == o.first && count == o.count; }
};

// The callback collects the runs through its context pointer, in the order the diff reports them;
// the comparison with the wanted list depends on that order.
void note_run(u64 first, u64 count, void* ctx) { ((std::vector<WordRun>*)ctx)->push_back({first, count}); }

// The diff reports changed words as runs of first word and count. With bridging, a short stretch
// of equal words between two changes joins them: 7 and 20 have 12 equal words between them and
// become one run of 14, while 7 and 24 have 16 and stay apart.
TEST(GmemCopies, CpuChangesTravelAsWordRunsBridgedOnlyWithoutPendingRegions) {
    struct Case {
        const char* what;
        std::vector<u64> changed;
        bool bridge;
        std::vector<WordRun> want;
    };
    const Case k_cases[] = {
        {"nothing changed", {}, true, {}},
        {"one word", {7}, true, {{7, 1}}},
        {"adjacent words", {7, 8, 9}, true, {{7, 3}}},
        {"a gap under 16 words is bridged", {7, 20}, true, {{7, 14}}},
        {"the same gap without bridging", {7, 20}, false, {{7, 1}, {20, 1}}},
        {"a gap of 16 words is not bridged", {7, 24}, true, {{7, 1}, {24, 1}}},
        {"the last word", {255}, true, {{255, 1}}},
        {"near the end nothing is bridged", {240, 250}, true, {{240, 1}, {250, 1}}},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        std::vector<u32> shadow(256), guest(256);
        for (u32 i = 0; i < 256; i++) shadow[i] = guest[i] = i * 77;
        // Flipping one bit guarantees a difference from the shadow, whatever value the word held.
        for (u64 w : c.changed) guest[w] ^= 0x8000;
        std::vector<WordRun> runs;
        int n = gmir_diff_runs(guest.data(), shadow.data(), 256, c.bridge, note_run, &runs);
        EXPECT_EQ(n, (int)c.want.size());
        EXPECT_EQ(runs, c.want);
    }
}

// A word counts as changed by the GPU when the region differs from its start, and as changed by
// the CPU when its bit is set or the guest differs from the shadow. Word 1 alone qualifies for the
// write-back, so the count is 1.
TEST(GmemCopies, TheMergeKeepsCpuWritesAndWritesBackOnlyWhatTheGpuChanged) {
    // Words: 0 untouched by anyone, 1 GPU only, 2 GPU and CPU (the bitmap saw it), 3 GPU and CPU
    // (the bitmap did not see it yet), 4 CPU only.
    u32 start[5] = {10, 11, 12, 13, 14};
    u32 shadow[5] = {10, 11, 12, 13, 14};
    u32 region[5] = {10, 91, 92, 93, 14};
    u32 guest[5] = {10, 11, 72, 73, 74};
    u8 bits[1] = {1u << 2};
    u32 newer_block[5] = {10, 11, 12, 13, 14};
    u32* newer[1] = {newer_block};
    u64 written = gmir_merge_words(guest, shadow, region, start, bits, newer, 1, 5);
    EXPECT_EQ(written, 1u);
    const u32 want_guest[5] = {10, 91, 72, 73, 74};
    // Word 2 keeps 12, since its bit already marks the CPU's write. Word 3 takes the GPU's 93
    // while the guest keeps 73, so the two still differ and a later diff finds the CPU's write.
    const u32 want_shadow[5] = {10, 91, 12, 93, 14};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(guest[i], want_guest[i]);
        EXPECT_EQ(shadow[i], want_shadow[i]);
        EXPECT_EQ(newer_block[i], want_shadow[i]) << "newer regions take the GPU's words as their start";
    }
}

// ---- Page write generations ------------------------------------------------------------------------

constexpr u64 P = 4096;

// Stands in for the operating system's write tracking. The state is global because the query is a
// plain function pointer without a context.
struct Script {
    i64 answer = 0;                // < 0: unusable
    std::vector<u64> written;      // guest addresses of pages written since the last query
    u64 page = P;
};
Script g_script;

i64 scripted(u64 base, u64 size, u64* addrs, int capacity, u64* page) {
    *page = g_script.page;
    // The page size has been stored by now even for a failing query; the log line expected by the
    // test without tracking quotes it as 4096.
    if (g_script.answer < 0) return -1;
    i64 n = 0;
    std::vector<u64> keep;
    for (u64 a : g_script.written) {
        if (a < base || a >= base + size) {
            keep.push_back(a);
            continue;
        }
        // Addresses past the capacity are counted but not stored, and the loop still takes them
        // off the list. A result equal to the capacity therefore means the list may be incomplete.
        if (n < capacity) addrs[n] = a;
        n++;
    }
    g_script.written = keep;  // a query forgets what it answered
    return n < capacity ? n : capacity;
}

// Runs as one sequence in a child process, each step building on the generations of earlier ones,
// so the steps can't be reordered. Failed checks are printed and counted instead of stopping the
// run, and the exit status tells the parent.
void run_tracking_script() {
    g_script = Script{};
    pt_set_query(scripted);
    int bad = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            bad++;
            fprintf(stderr, "CHECK FAILED: %s\n", what);
        }
    };
    check(pt_init(), "tracking works");
    const u64 a = GMEM_BASE + 0x100000;
    u32 g0 = 0;
    check(pages_written(a, 16 * P, 0, &g0, false) == 0, "nothing written yet");
    g_script.written = {a + 3 * P};
    u32 g1 = 0;
    check(pages_written(a, 16 * P, g0, &g1, false) == 1 && g1 > g0, "a written page");
    // A length of one byte is enough to ask about the page that holds it. This call looks at
    // stamps and hands out no new generation.
    check(pages_seen_written(a + 3 * P, 1, g0) == 1, "its stamp is newer");
    check(pages_seen_written(a + 4 * P, P, g0) == 0, "the next page's is not");
    // A second consumer still sees the write although the OS forgot it.
    u32 g2 = 0;
    check(pages_written(a + 3 * P, P, g0, &g2, false) == 1, "the stamp remembers for every consumer");
    check(pages_written(a + 3 * P, P, g1, &g2, false) == 0, "nothing since the last look");
    // A query with 4096 or more pages stamps the whole range.
    for (u64 i = 0; i < 5000; i++) g_script.written.push_back(a + i * P);
    // 5000 listed pages exceed the query's buffer, so the answer is cut short. Page 5999 was not
    // written at all, but a truncated answer can't rule it out and it must count as written.
    u32 g3 = 0;
    check(pages_written(a, 6000 * P, g2, &g3, false) == 1, "overflowing query");
    check(pages_seen_written(a + 5999 * P, P, g2) == 1, "an unlisted page of the overflowing range is stamped");
    // Ranges the GPU may write answer -1 with the GPU check.
    SbufRange sb[GMEM_SBUF_SLOTS] = {};
    // The buffer covers 100 bytes of page 20, which marks that whole page. A range over pages 19
    // and 20 is then affected, one starting at page 21 is not.
    sb[0] = {a + 20 * P, 100};
    vc_mark_sbufs(sb);
    u32 g4 = 0;
    check(vk_pages_changed(a + 19 * P, 2 * P, g3, &g4) == -1, "a range over a bound storage buffer");
    check(vk_pages_changed(a + 21 * P, P, g3, &g4) == 0, "the page after it");
    check(pages_written(a + 19 * P, 2 * P, g3, &g4, false) == 0, "without the GPU check");
    // The vertex cache looks at the marks again only when a page is newly marked.
    u32 e0 = vc_epoch;
    vc_mark_sbufs(sb);
    check(vc_epoch == e0, "the same storage buffer bound again");
    sb[1] = {a + 22 * P, 100};
    vc_mark_sbufs(sb);
    check(vc_epoch != e0, "a page marked for the first time");
    // Outside input.
    check(pages_written(a, 0, 0, &g4, false) == -1, "empty range");
    check(pages_written(GMEM_BASE - P, P, 0, &g4, false) == -1, "below the window");
    check(pages_written(GMEM_GUEST_END - P, 2 * P, 0, &g4, false) == -1, "past the window");
    // Start plus this length wraps round to just below the start, so a bounds check on the sum
    // alone would accept it.
    check(pages_seen_written(GMEM_GUEST_END - P, ~0ull, 0) == -1, "a length that wraps");
    fflush(stderr);
    // Leaves without exit handlers or static destructors, which belong to the parent's copy of the
    // test program; hence the explicit flush before it.
    _exit(bad ? 1 : 0);
}

// Adds up the wrong answers, so status 0 means that initialisation reported failure and all three
// questions answered -1, the value for unknown, rather than 0 for unchanged.
void run_without_tracking() {
    g_script = Script{};
    g_script.answer = -1;
    pt_set_query(scripted);
    int bad = 0;
    bad += pt_init();
    u32 g = 0;
    bad += pages_written(GMEM_BASE, P, 0, &g, false) != -1;
    bad += pages_seen_written(GMEM_BASE, P, 0) != -1;
    bad += vk_pages_changed(GMEM_BASE, P, 0, &g) != -1;
    _exit(bad);
}

// The child keeps the tracking state to itself: the query set and the stamps made there don't
// reach the parent or the other test.
TEST(GmemPages, WriteGenerationsAnswerAScriptedSequenceOfPageWrites) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(run_tracking_script(), ::testing::ExitedWithCode(0), "");
}

TEST(GmemPages, WithoutTrackingEveryQuestionHasNoAnswer) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(run_without_tracking(), ::testing::ExitedWithCode(0), "\\[vk\\] no page write tracking \\(-1, page 4096\\)");
}

}  // namespace
