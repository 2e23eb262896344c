// Guest dispatch end to end: a real game library (C, built with clang) is loaded, its tables feed
// the dispatcher, and its functions branch through rt_dispatch.
#include <pthread.h>

#include <thread>
#include <vector>

#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "tests/guest/guest_test_util.h"

using namespace guest_test;

namespace {

TempDir* g_game;

class Dispatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_game = new TempDir;
        make_exefs_main(g_game->path);
        place_lib(g_game->path, "basic", (expected_id() + "\r\n").c_str());
        char err[512] = "";
        ASSERT_TRUE(gamelib_load(g_game->path.c_str(), err, sizeof err)) << err;
        dispatch_init();
    }
    static void TearDownTestSuite() {
        delete g_game;
        g_game = nullptr;
    }
};

u64 run(u64 target, u64 x0 = 0, u64 x1 = 0, u64 x2 = 0) {
    alignas(16) static thread_local GuestCpu cpu;
    memset(&cpu, 0, sizeof cpu);
    cpu.sp = 0x7200100000;
    cpu.x[0] = x0;
    cpu.x[1] = x1;
    cpu.x[2] = x2;
    cpu.x[30] = 0x1234;
    guest_call(&cpu, target);
    EXPECT_EQ(cpu.x[30], 0x1234u) << "guest_call must restore x30";
    return cpu.x[0];
}

TEST_F(Dispatch, LookupCoversEachTableInclusiveAndNothingElse) {
    struct Case {
        u64 addr;
        bool found;
    } cases[] = {
        {0x7000000100, true},  {0x7000020000, true},  {0x7000000110, false},
        {0x70000000f0, false}, {0x7000020010, false}, {0x7007000010, true},
        {0x7007000ff0, true},  {0x7007000800, false}, {0x7008000020, true},
        {0x7008000030, false}, {0x7004000000, false}, {0, false},
        {~0ull, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dispatch_lookup(c.addr) != nullptr, c.found) << std::hex << c.addr;
    // The functions found are the right ones: each returns a value naming itself.
    EXPECT_EQ(run(0x7000000100), 0x100u);
    EXPECT_EQ(run(0x7000020000), 0x20000u);
    EXPECT_EQ(run(0x7007000010), 0x7007000010u);
    EXPECT_EQ(run(0x7007000ff0), 0x7007000ff0u);
    EXPECT_EQ(run(0x7008000020), 0x7008000020u);
}

TEST_F(Dispatch, GuestCallRestoresLinkRegisterChangedByCallee) {
    EXPECT_EQ(run(0x7000000500), 0x500u);
}

int probe_marker(GuestCpu* cpu) {
    cpu->x[0] = cpu->pc ^ 0x5a5a;
    return 0;
}

// A guest address (4-byte aligned, known to no table, not pc) whose given candidate entry is e.
u64 entry_mate(u64 pc, u32 e, bool second) {
    for (u64 a = 0x7000100000;; a += 4)
        if ((second ? dcache_slot2(a) : dcache_slot1(a)) == e && a != pc && !dispatch_lookup(a))
            return a;
}

// Both candidate entries of a hot address taken by others: the miss replaces one of them, and
// every address keeps working whether it is still cached or found again by the slow path.
TEST_F(Dispatch, AddressesSharingCacheEntriesAllKeepWorking) {
    const u64 pc = 0x7000000400;
    DcacheEntry& e1 = dcache[dcache_slot1(pc)];
    DcacheEntry& e2 = dcache[dcache_slot2(pc)];
    e1 = DcacheEntry{entry_mate(pc, dcache_slot1(pc), false), probe_marker};
    e2 = DcacheEntry{entry_mate(pc, dcache_slot2(pc), true), probe_marker};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(run(pc), 0x400u);
        // Through the game's own indirect branch (rt_dispatch's cache probe).
        EXPECT_EQ(run(0x7000000800, 0, pc), 0x401u);
        EXPECT_EQ(run(0x7000000800, 0, 0x7000010440), 0x10441u);
    }
    EXPECT_EQ(dcache_probe(pc), dispatch_lookup(pc));
    int markers = 0;
    for (DcacheEntry* e : {&e1, &e2}) {
        if (e->fn != probe_marker) continue;
        markers++;
        EXPECT_EQ(run(0x7000000800, 0, e->addr), (e->addr ^ 0x5a5a) + 1) << std::hex << e->addr;
    }
    EXPECT_EQ(markers, 1) << "a miss replaces one entry";
    e1 = e2 = DcacheEntry{};
}

// rt_dispatch probes both entries the slow path may fill (dcache_slot1 and dcache_slot2). The
// addresses below are known to no table, so a probe of any other entry would end in the fatal "no
// function at" path.
TEST_F(Dispatch, CacheProbeReadsBothCandidateEntries) {
    const u64 pcs[] = {0x7000000400, 0x7000010440, 0x7000003ff0, 0x70fffffff0, 0x7012345670,
                       0x7fffffc000, 0x70000ffc10, 0x7080abcd00, 0x7000000008, 0xffffffff7fffffff,
                       0x7000000001, 0x7000000002};
    alignas(16) static thread_local GuestCpu cpu;
    for (u64 pc : pcs) {
        for (bool second : {false, true}) {
            DcacheEntry& hit = dcache[second ? dcache_slot2(pc) : dcache_slot1(pc)];
            DcacheEntry& other = dcache[second ? dcache_slot1(pc) : dcache_slot2(pc)];
            DcacheEntry saved_hit = hit, saved_other = other;
            other = DcacheEntry{entry_mate(pc, second ? dcache_slot1(pc) : dcache_slot2(pc), !second),
                                probe_marker};
            hit = DcacheEntry{pc, probe_marker};
            memset(&cpu, 0, sizeof cpu);
            cpu.pc = pc;
            rt_dispatch(&cpu);
            hit = saved_hit;
            other = saved_other;
            EXPECT_EQ(cpu.x[0], pc ^ 0x5a5a) << std::hex << pc << (second ? " second" : " first");
        }
    }
}

// A branch to address 0 meets empty entries (address 0, no function): it must reach the fatal
// report naming the caller, never a call of address 0.
TEST_F(Dispatch, BranchToZeroIsTheFatalReportNotACrash) {
    dcache[dcache_slot1(0)] = DcacheEntry{};
    dcache[dcache_slot2(0)] = DcacheEntry{};
    EXPECT_DEATH(run(0x7000000800, 0, 0), "no function at 0 \\(lr=7000000804 \\?\\+7000000804\\)");
    EXPECT_DEATH(run(0), "no function at 0 \\(lr=0 \\?\\+0\\)");
}

void* chain_thread(void* arg) {
    auto* cpu = static_cast<GuestCpu*>(arg);
    guest_call(cpu, 0x7000000200);
    return nullptr;
}

TEST_F(Dispatch, TenMillionTailBranchesFitAnEightMiBStack) {
    alignas(16) static GuestCpu cpu;
    memset(&cpu, 0, sizeof cpu);
    cpu.x[0] = 5'000'000;  // each round trip is two indirect branches
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, chain_thread, &cpu), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(cpu.x[0], 0u);
    EXPECT_EQ(cpu.x[1], 5'000'000u);
}

TEST_F(Dispatch, ExceptionResumesAtLandingPadOfOuterFrame) {
    alignas(16) static GuestCpu cpu;
    memset(&cpu, 0, sizeof cpu);
    cpu.sp = 0x7200100000;
    cpu.x[1] = 0x7000000700;  // thrower
    cpu.x[2] = 0x7000000680;  // landing pad inside the catcher's code
    testing::internal::CaptureStderr();
    guest_call(&cpu, 0x7000000600);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu.x[0], 0x7000000680u) << "resumed with pc at the pad";
    EXPECT_EQ(cpu.resumed, 1u);
    EXPECT_EQ(cpu.frames, nullptr) << "inner frames dropped, the catcher popped its own";
    EXPECT_EQ(cpu.sp, 0x7200100000u);
    EXPECT_NE(log.find("[eh] resuming at landing pad 7000000680"), std::string::npos) << log;
}

TEST_F(Dispatch, ExceptionWithoutLandingPadIsFatal) {
    EXPECT_DEATH(run(0x7000000600, 0, 0x7000000700, 0x7000009990),
                 "C\\+\\+ exception: no running function holds the landing pad 7000009990");
}

int host_stub(GuestCpu* cpu) {
    cpu->x[0] = cpu->x[0] * 2 + 40;
    return 0;
}

int host_override(GuestCpu* cpu) {
    cpu->x[0] = 0x0ede;
    return 0;
}

TEST_F(Dispatch, StubsOverridesAndTablesInOrder) {
    u64 stub = hle_register("dispatch_test_stub", host_stub);
    EXPECT_EQ(run(0x7000000800, 1, stub), 43u) << "guest code reaches the host function";
    u64 unimpl = hle_register("dispatch_test_unimplemented", nullptr);
    EXPECT_EQ(run(0x7000000800, 77, unimpl), 1u) << "an unimplemented stub returns 0";

    // An address in the stub window past the registered stubs is looked up further.
    u64 past = HLE_STUB_BASE + HLE_STUB_WINDOW - 16;
    ASSERT_LT(hle_stub_count(), HLE_STUB_MAX);
    hle_override(past, host_override, 0);
    EXPECT_EQ(run(past), 0x0edeu);
    // An override is consulted before the game's tables. Overrides are installed before the game
    // branches anywhere; a thread whose cache already holds the table entry keeps using it, so
    // this is checked on a fresh thread.
    hle_override(0x7007000ff0, host_override, 0);
    u64 r = 0;
    std::thread([&] { r = run(0x7000000800, 0, 0x7007000ff0); }).join();
    EXPECT_EQ(r, 0x0edfu);
}

TEST_F(Dispatch, UnknownAddressIsFatal) {
    EXPECT_DEATH(run(0x7000000110), "no function at 7000000110 \\(lr=0 \\?\\+0\\)");
    EXPECT_DEATH(run(0x7000000800, 0, HLE_STUB_BASE + 0xff000),
                 "no function at 70800ff000 \\(lr=7000000804");
}

TEST_F(Dispatch, TrapsAreFatal) {
    alignas(16) static GuestCpu cpu;
    EXPECT_DEATH(rt_udf(&cpu, 0x7000001234), "undefined instruction / trap at 7000001234");
    EXPECT_DEATH(rt_brk(&cpu, 7, 0x7000004321), "brk #7 at 7000004321");
    EXPECT_DEATH(rt_eh_lost(&cpu), "resumed into a function without the landing pad");
}

TEST_F(Dispatch, HostNamesOfTablesOneAndTwo) {
    const GameTables* t = gamelib_tables();
    ASSERT_NE(t, nullptr);
    // The function with the highest host address among tables 1 and 2 bounds the lookups.
    u64 top = 0, top_guest = 0;
    for (u64 i = 0; i < *t->count1; i++)
        if ((u64)t->fns1[i] > top) top = (u64)t->fns1[i], top_guest = t->addrs1[i];
    for (u64 i = 0; i < *t->count2; i++)
        if ((u64)t->fns2[i] > top) top = (u64)t->fns2[i], top_guest = t->addrs2[i];
    char want[32];
    snprintf(want, sizeof want, "f_%llx", (unsigned long long)top_guest);

    u64 off = 99;
    const char* n = rt_host_fn_name((const void*)top, &off);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, want);
    EXPECT_EQ(off, 0u);
    n = rt_host_fn_name((const void*)(top + 0x100000), &off);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n, want);
    EXPECT_EQ(off, 0x100000u);
    EXPECT_EQ(rt_host_fn_name((const void*)(top + 0x100001), nullptr), nullptr);
    EXPECT_STREQ(rt_host_fn_name((const void*)t->fns1[0], nullptr), "f_7000000100");

    // Table 3 is not named: its function is found only when it lies past a table 1/2 function.
    u64 low = ~0ull;
    for (u64 i = 0; i < *t->count1; i++) low = std::min(low, (u64)t->fns1[i]);
    for (u64 i = 0; i < *t->count2; i++) low = std::min(low, (u64)t->fns2[i]);
    EXPECT_EQ(rt_host_fn_name((const void*)(low - 1), nullptr), nullptr);
    const char* t3 = rt_host_fn_name((const void*)t->fns3[0], nullptr);
    if (t3) {
        EXPECT_STRNE(t3, "f_7008000020");
    }
}

}  // namespace
