// SDK replacements: guest memory and string functions, heap wrappers over the game's own SDK code
// (real modules placed by the loader), frame steps, hook sites and game-state queries.
#include <functional>
#include <vector>

#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "guest/code/loader.h"
#include "tests/fixtures/nso_builder.h"
#include "tests/guest/guest_test_util.h"

using namespace guest_test;

// The display service's vsync counter; this definition stands in when the service is not linked.
u64 g_vsync_count __attribute__((weak)) = 0;

namespace {

// ---- Guest memory and string functions against the C library ----------------------------------

u64 call(int (*fn)(GuestCpu*), u64 x0, u64 x1, u64 x2) {
    // Registers start at zero for each call, so nothing carries over from an earlier one. The
    // answer is read from x0 afterwards; the function's own int return is not looked at.
    GuestCpu cpu{};
    cpu.x[0] = x0;
    cpu.x[1] = x1;
    cpu.x[2] = x2;
    fn(&cpu);
    return cpu.x[0];
}
// Guest addresses are host addresses, so a host pointer can go into a register unchanged.
u64 A(const void* p) { return (u64)(uintptr_t)p; }
// The C library promises only the sign of a comparison, so both sides are brought to -1, 0 or 1
// first: for -99 this gives 0 - 1 = -1.
int sign(i64 v) { return (v > 0) - (v < 0); }

TEST(SdkString, CopiesAndFillsLikeTheCLibrary) {
    struct Case {
        int (*fn)(GuestCpu*);
        int dst, src, n;  // offsets into a 64-byte buffer; fill value in src for memset
    } cases[] = {
        {hle_memcpy, 0, 32, 16},  {hle_memcpy, 4, 0, 20},  {hle_memcpy, 0, 4, 20},
        {hle_memcpy, 8, 8, 10},   {hle_memcpy, 3, 9, 0},   {hle_memmove, 10, 2, 30},
        {hle_memmove, 2, 10, 30}, {hle_memset, 5, 0x1AB, 7}, {hle_memset, 0, 0x20, 0},
    };
    for (const Case& c : cases) {
        unsigned char ours[64], ref[64];
        // Both buffers start out equal, and since 7 is odd the 64 values all differ modulo 256. A
        // byte copied from the wrong offset therefore shows up in the comparison.
        for (int i = 0; i < 64; i++) ours[i] = ref[i] = (unsigned char)(i * 7 + 1);
        u64 r;
        // The second argument of memset is a value, not an address, so src must not be turned into
        // a pointer here.
        if (c.fn == hle_memset) {
            r = call(c.fn, A(ours + c.dst), (u64)c.src, (u64)c.n);
            // Only the low byte counts: the fill value 0x1AB must write 0xAB.
            memset(ref + c.dst, c.src & 0xff, (size_t)c.n);
        } else {
            r = call(c.fn, A(ours + c.dst), A(ours + c.src), (u64)c.n);
            // memmove is the reference for hle_memcpy too, because some of its cases overlap and
            // the C library's memcpy is undefined there. With dst 4, src 0 and n 20, bytes 4 to 19
            // are both read and written.
            memmove(ref + c.dst, ref + c.src, (size_t)c.n);
        }
        EXPECT_EQ(r, A(ours + c.dst)) << "x0 unchanged";
        // The whole buffer is compared, not just the n bytes at dst, so a write outside the range
        // fails as well.
        EXPECT_EQ(memcmp(ours, ref, 64), 0) << c.dst << " " << c.src << " " << c.n;
    }
}

TEST(SdkString, ComparesAndSearchesLikeTheCLibrary) {
    // The bytes 0x80 and 0xff are negative as signed char, which catches a comparison that forgets
    // to treat bytes as unsigned.
    const char* s[] = {"", "a", "abc", "abd", "ab", "abc\x80", "abc\x01", "zz", "\xff"};
    for (const char* x : s)
        for (const char* y : s) {
            size_t lx = strlen(x), ly = strlen(y);
            // This length stays inside both strings and still tells a prefix from the longer
            // string: "ab" against "abc" gives n = 3, and the third byte compares 0 with 'c'.
            size_t n = std::min(lx, ly) + 1;  // include the terminator
            i64 mc = (i64)call(hle_memcmp, A(x), A(y), n);
            EXPECT_EQ(sign(mc), sign(memcmp(x, y, n))) << x << "|" << y;
            // The exact difference of the first differing bytes.
            i64 want = 0;
            for (size_t i = 0; i < n; i++)
                if (x[i] != y[i]) {
                    // The casts matter where char is signed: "abc\x80" against "abc\x01" must give
                    // 128 - 1 = 127, while signed values would give -129.
                    want = (i64)(unsigned char)x[i] - (i64)(unsigned char)y[i];
                    break;
                }
            EXPECT_EQ(mc, want);
            // bcmp is held to exactly 0 or 1, not to a difference.
            EXPECT_EQ(call(hle_bcmp, A(x), A(y), n), memcmp(x, y, n) ? 1u : 0u);
            // The same expected value serves strcmp, because n reached the shorter string's
            // terminator and so covers the first difference of any unequal pair.
            EXPECT_EQ((i64)call(hle_strcmp, A(x), A(y), 0), want) << x << "|" << y;
            EXPECT_EQ(sign((i64)call(hle_strcmp, A(x), A(y), 0)), sign(strcmp(x, y)));
            // A count of 0 compares nothing, and 10 is longer than every string here, so the
            // terminator has to end the comparison.
            for (u64 k : {0, 1, 2, 3, 10})
                EXPECT_EQ(sign((i64)call(hle_strncmp, A(x), A(y), k)), sign(strncmp(x, y, k)))
                    << x << "|" << y << " n=" << k;
        }
    EXPECT_EQ(call(hle_strncmp, A("abc"), A("axx"), 1), 0u) << "only the first bytes";
    EXPECT_EQ(call(hle_memcmp, A("abc"), A("xyz"), 0), 0u);
    EXPECT_EQ(call(hle_bcmp, A("abc"), A("xyz"), 0), 0u);
    for (const char* x : s) EXPECT_EQ(call(hle_strlen, A(x), 0, 0), strlen(x));
    // The zero at index 5 is ordinary data to memchr: 'w' at index 6 must still be found behind
    // it.
    const char* hay = "hello\0world";
    EXPECT_EQ(call(hle_memchr, A(hay), 'o', 11), A(hay + 4));
    EXPECT_EQ(call(hle_memchr, A(hay), 0x100 + 'w', 11), A(hay + 6)) << "low byte only";
    EXPECT_EQ(call(hle_memchr, A(hay), 0, 11), A(hay + 5));
    EXPECT_EQ(call(hle_memchr, A(hay), 'q', 11), 0u);
    // The first byte would match, but a length of 0 means that no byte may be considered.
    EXPECT_EQ(call(hle_memchr, A(hay), 'h', 0), 0u);
}

// ---- Heap wrappers over the game's own SDK functions ------------------------------------------

const char* const k_sdk_syms[] = {
    "_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE",
    "_ZN2nn4lmem15CreateFrameHeapEPvmi",
    "_ZN2nn4lmem21AllocateFromFrameHeapEPNS0_6detail8HeapHeadEmi",
    "_ZN2nn3mem17StandardAllocator10InitializeEPvm",
    "_ZN2nn3mem17StandardAllocator10InitializeEPvmb",
    "_ZN2nn3mem17StandardAllocator8AllocateEm",
    "_ZN2nn3mem17StandardAllocator8AllocateEmm",
};

// What the game's own implementations saw.
GuestCpu g_seen;
int fake_sdk(GuestCpu* cpu) {
    // The copy has to come before x0 and x30 are overwritten, since the tests read from it the
    // arguments that the wrapper passed on.
    g_seen = *cpu;
    // Allocations fail for the size 0x77, for size 0 and for the heap 0xBAD; creations return a
    // handle.
    bool fail = cpu->x[1] == 0x77 || cpu->x[1] == 0 || cpu->x[0] == 0xBAD;
    cpu->x[0] = fail ? 0 : 0x7300000000;
    // Without this, the return address check in wrap would pass even for a wrapper that never
    // restores x30.
    cpu->x[30] = 0xdead;  // the game's code makes calls of its own
    return 0;
}

// Loads modules whose "sdk" defines the wrapped functions, and routes each to fake_sdk.
void load_sdk_modules(const std::string& game) {
    reserve_guest();
    std::filesystem::create_directories(game + "/exefs");
    for (const char* name : {"main", "subsdk0", "sdk"}) {
        nso::Module m;
        m.text.assign(0x1000, 0);
        m.data.assign(0x100, 0);
        // Only "sdk" exports the symbols. They lie 16 bytes apart, from 0x100 to 0x180 for the
        // ninth, so each override below has an address of its own within the text.
        if (std::string(name) == "sdk")
            for (size_t i = 0; i < std::size(k_sdk_syms); i++)
                m.syms.push_back(nso::Sym{k_sdk_syms[i], nso::Loc{nso::TEXT, 0x100 + i * 0x10}});
        ASSERT_TRUE(nso::write_file(game + "/exefs/" + name, nso::nso_build(m)));
    }
    char err[512] = "";
    ASSERT_TRUE(loader_try_load((game + "/exefs").c_str(), err, sizeof err)) << err;
    for (const char* s : k_sdk_syms) {
        u64 a = loader_find_symbol(s);
        ASSERT_NE(a, 0u) << s;
        // The text at these addresses is only zero bytes; the override is what gives a wrapper
        // something to call there.
        hle_override(a, fake_sdk, 0);
    }
}

u64 wrap(const char* sym, std::vector<u64> args, u64 lr = 0x7000000ab0) {
    GuestFn fn = hle_lookup_impl(sym);
    EXPECT_NE(fn, nullptr) << sym;
    GuestCpu cpu{};
    for (size_t i = 0; i < args.size(); i++) cpu.x[i] = args[i];
    // The log lines name the call site by this value, so a test plays different sites by passing
    // different return addresses.
    cpu.x[30] = lr;
    fn(&cpu);
    EXPECT_EQ(cpu.x[30], lr) << "the wrapper keeps the return address";
    return cpu.x[0];
}

TEST(SdkHeap, UnitHeapsAreEnlargedAndFailuresReportedOncePerSite) {
    TempDir d;
    load_sdk_modules(d.path);
    setenv("YQVUZURA_LOG_HEAPS", "1", 1);
    const char* create = k_sdk_syms[0];
    testing::internal::CaptureStderr();

    // Enlarged by the default factor 4 into a zeroed, page-aligned host block.
    EXPECT_EQ(wrap(create, {0x7100000000, 0x1000, 0x40, 0, 0, 0x7100000800}), 0x7300000000u);
    EXPECT_NE(g_seen.x[0], 0x7100000000u);
    EXPECT_EQ(g_seen.x[0] % 4096, 0u);
    // 0x1000 bytes times 4. The unit size in x2 must stay as asked, so the larger heap holds more
    // units, not bigger ones.
    EXPECT_EQ(g_seen.x[1], 0x4000u);
    EXPECT_EQ(g_seen.x[2], 0x40u);
    // Taken now because the next wrapped call overwrites g_seen; the block may be read only until
    // the destroy call below.
    const unsigned char* block = (const unsigned char*)g_seen.x[0];
    // The step is one less than 0x400, so the 17 samples fall on shifting offsets within the
    // pages.
    for (int i = 0; i < 0x4000; i += 0x3ff) ASSERT_EQ(block[i], 0);
    wrap(k_sdk_syms[1], {0x7300000000});  // destroy frees the block

    // Unit size 0: passed through as asked.
    wrap(create, {0x7100000000, 0x1000, 0, 0, 0, 0x7100000800});
    EXPECT_EQ(g_seen.x[0], 0x7100000000u);
    EXPECT_EQ(g_seen.x[1], 0x1000u);
    // A size that cannot be enlarged without overflow is left alone.
    wrap(create, {0x7100000000, ~0ull / 2, 0x40, 0, 0, 0x7100000800});
    // The size is 0x7fffffffffffffff, and four times that needs 65 bits, so the game's own memory
    // must be passed on.
    EXPECT_EQ(g_seen.x[0], 0x7100000000u);

    // Failures: once per call site, never for a standard allocation of 0 bytes.
    const char* std_alloc = k_sdk_syms[7];
    EXPECT_EQ(wrap(std_alloc, {0x7100000100, 0x77}, 0x7000000a00), 0u);
    // Same site as the call before, so it must add no line; the next call has another return
    // address and gets its own.
    wrap(std_alloc, {0x7100000100, 0x77}, 0x7000000a00);
    wrap(std_alloc, {0x7100000100, 0x77}, 0x7000000a10);
    // The fake returns 0 for this size as well, so the silence checked below comes from the
    // wrapper.
    wrap(std_alloc, {0x7100000100, 0}, 0x7000000a20);
    EXPECT_EQ(wrap(std_alloc, {0x7100000100, 0x80}, 0x7000000a30), 0x7300000000u);
    wrap(k_sdk_syms[8], {0x7100000100, 0x77, 16}, 0x7000000a40);
    wrap(k_sdk_syms[8], {0x7100000100, 0, 16}, 0x7000000a50);
    wrap(k_sdk_syms[2], {0xBAD}, 0x7000000a60);
    wrap(k_sdk_syms[4], {0x7100000200, 0x77, 4}, 0x7000000a70);
    wrap(k_sdk_syms[3], {0x7100000200, 0x2000, 0}, 0x7000000a80);
    // The allocator object comes first and its memory second, so the size to be logged is the
    // third argument, unlike in the heap creations above.
    wrap(k_sdk_syms[5], {0x7100000100, 0x7100001000, 0x3000}, 0x7000000a90);
    wrap(k_sdk_syms[6], {0x7100000100, 0x7100001000, 0x5000, 1}, 0x7000000aa0);
    std::string log = testing::internal::GetCapturedStderr();
    // Counts every occurrence, so that a line logged twice fails as surely as a missing one.
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) n++;
        return n;
    };
    // 0x1000 / 0x40 = 64: the units are counted from the size the game asked for, before the
    // enlargement.
    EXPECT_EQ(count("[heaps] unit heap 0x1000 bytes, unit 0x40 (64 units, x4) from lr 7000000ab0 -> 7300000000\n"), 1u) << log;
    // A unit size of 0 must be reported as 0 units without dividing by it, and the factor x1 shows
    // that nothing was enlarged.
    EXPECT_EQ(count("[heaps] unit heap 0x1000 bytes, unit 0 (0 units, x1) from lr 7000000ab0"), 1u) << log;
    EXPECT_EQ(count("[heaps] standard allocation FAILED (size 0x77) from lr 7000000a00\n"), 1u) << log;
    EXPECT_EQ(count("[heaps] standard allocation FAILED (size 0x77) from lr 7000000a10\n"), 1u);
    EXPECT_EQ(count("from lr 7000000a20"), 0u);
    EXPECT_EQ(count("[heaps] standard allocation (aligned) FAILED (size 0x77) from lr 7000000a40\n"), 1u);
    EXPECT_EQ(count("from lr 7000000a50"), 0u);
    EXPECT_EQ(count("[heaps] unit heap allocation FAILED (size 0xbad) from lr 7000000a60\n"), 1u);
    EXPECT_EQ(count("[heaps] frame heap allocation FAILED (size 0x77) from lr 7000000a70\n"), 1u);
    EXPECT_EQ(count("[heaps] frame heap 0x2000 bytes from lr 7000000a80\n"), 1u);
    EXPECT_EQ(count("[heaps] standard allocator 0x3000 bytes from lr 7000000a90\n"), 1u);
    EXPECT_EQ(count("[heaps] standard allocator 0x5000 bytes (b) from lr 7000000aa0\n"), 1u);

    // The reset hook frees what the game left; a second reset finds nothing.
    wrap(create, {0x7100000000, 0x1000, 0x40, 0, 0, 0x7100000800});
    hle_run_resets();
    hle_run_resets();
    unsetenv("YQVUZURA_LOG_HEAPS");
}

TEST(SdkHeap, ScaleOneLeavesUnitHeapsAlone) {
    TempDir d;
    // The child process keeps the scale setting and the loaded modules away from the other tests.
    // Its exit code carries the verdict, as a failed expectation inside the child would not reach
    // the parent.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_UNIT_HEAP_SCALE", "1", 1);
            load_sdk_modules(d.path);
            wrap(k_sdk_syms[0], {0x7100000000, 0x1000, 0x40, 0, 0, 0x7100000800});
            _exit(g_seen.x[0] == 0x7100000000 && g_seen.x[1] == 0x1000 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SdkHeap, MissingSdkImplementationIsFatal) {
    // No modules are loaded in this child, so the game's own function cannot be found.
    EXPECT_DEATH(wrap(k_sdk_syms[7], {0, 8}),
                 "heaps: no SDK implementation of _ZN2nn3mem17StandardAllocator8AllocateEm");
}

// ---- Frame steps ------------------------------------------------------------------------------------

struct StepCase {
    const char* name;
    // Set in the child before its first call.
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::pair<u64, u32>> calls;  // (vsync count before the call, request)
    // One result for each entry of calls, in the same order; the two must have equal length.
    std::vector<u32> want;
    // Compared once, after the last call of the case.
    u32 late;
};

TEST(FrameSteps, Scenarios) {
    // In "pacing on" the vsync gaps are 3, 7, 1 and 0. The first two give 3 and, held at the
    // maximum, 4; then the request of 2 outweighs a gap of 1, and a request of 0 with no gap still
    // gives 1. A maximum of 1 even overrides a request of 3, and a forced count ignores both
    // request and gap.
    StepCase cases[] = {
        {"pacing off returns the request", {}, {{5, 1}, {9, 2}, {10, 0}}, {1, 2, 0}, 0},
        {"pacing on",
         {{"YQVUZURA_FRAMEPACE", "1"}},
         {{10, 1}, {13, 1}, {20, 1}, {21, 2}, {21, 0}},
         {1, 3, 4, 2, 1},
         3},
        {"max below 2 means 1",
         {{"YQVUZURA_FRAMEPACE", "1"}, {"YQVUZURA_FRAME_STEPS_MAX", "0"}},
         {{1, 1}, {5, 3}},
         {1, 1},
         0},
        {"forced without pacing", {{"YQVUZURA_FORCE_STEPS", "2"}}, {{1, 1}, {9, 5}}, {2, 2}, 0},
        {"forced with pacing",
         {{"YQVUZURA_FORCE_STEPS", "2"}, {"YQVUZURA_FRAMEPACE", "1"}},
         {{1, 1}, {9, 5}},
         {2, 2},
         0},
        {"pacing 0 is off", {{"YQVUZURA_FRAMEPACE", "0"}}, {{1, 1}, {9, 1}}, {1, 1}, 0},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a child of its own, so the settings, the vsync history and the late count
        // of one case cannot reach the next.
        EXPECT_EXIT(
            {
                for (auto& e : c.env) setenv(e.first, e.second, 1);
                bool ok = true;
                for (size_t i = 0; i < c.calls.size(); i++) {
                    g_vsync_count = c.calls[i].first;
                    u32 got = rt_frame_steps(c.calls[i].second);
                    // A mismatch is printed and the loop goes on, so one run shows every wrong
                    // call.
                    if (got != c.want[i]) {
                        fprintf(stderr, "call %zu: got %u want %u\n", i, got, c.want[i]);
                        ok = false;
                    }
                }
                if (g_frame_steps_late != c.late) {
                    fprintf(stderr, "late %u want %u\n", g_frame_steps_late, c.late);
                    ok = false;
                }
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

// The 241 calls are numbered 0 to 240, so the last one is just enough for the third line. The
// pattern accepts any text between the lines and does not check that there are no others.
TEST(FrameSteps, LogsEvery120thCall) {
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_LOG_FRAMEPACE", "1", 1);
            g_vsync_count = 7;
            for (int i = 0; i < 241; i++) rt_frame_steps(1);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "call 0 interval 1 vsync 7\n(.|\n)*call 120 interval 1 vsync 7\n(.|\n)*call 240 interval");
}

// ---- Hook sites and game state ------------------------------------------------------------------

TEST(SdkHooks, UnhandledHookSiteRunsItsOwnInstruction) {
    GuestCpu cpu{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt_hook(&cpu, 0x7000123450), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hook] no hook handles site 7000123450: running its own instruction\n");
    // This test sets up no game state, so the queries must give their neutral answers: false, an
    // empty name and zone 0.
    EXPECT_FALSE(game_in_play());
    EXPECT_FALSE(world_on_screen());
    EXPECT_STREQ(game_level_name(), "");
    EXPECT_EQ(game_camera_zone(), 0);
    EXPECT_EQ(game_camera_zone_id(), 0);
}

}  // namespace
