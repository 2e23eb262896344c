// The HLE registry, HLE heap, NVN entry-point lookup and reset table.
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "tests/guest/guest_test_util.h"

using namespace guest_test;

extern "C" {
extern const HleImpl __start_hle_impls[] __attribute__((weak, visibility("hidden")));
extern const HleImpl __stop_hle_impls[] __attribute__((weak, visibility("hidden")));
}

namespace {

int test_row_fn(GuestCpu* cpu) {
    cpu->x[0] = 0x5157;
    return 0;
}
HLE_IMPL("_ZN4test8RegistryEv", test_row_fn);

int dup_a(GuestCpu*) { return 1; }
int dup_b(GuestCpu*) { return 2; }
// Two rows of one name (the first in table order answers), and a null row, which is skipped.
HLE_IMPL("_ZN4test9DuplicateEv", dup_a);
HLE_IMPL("_ZN4test9DuplicateEv", dup_b);
HLE_IMPL(nullptr, dup_b);

std::vector<int> g_reset_trace;
void reset_first() { g_reset_trace.push_back(0); }
void reset_last() { g_reset_trace.push_back(99); }
RT_RESET(reset_last, 1000);
RT_RESET(reset_first, 0);
RT_RESET(nullptr, 5);

// Calls the function of a stub from the host, as the runtime does (guest_call: lr 0).
u64 call_stub(u64 stub, u64 x0, u64 x1 = 0) {
    GuestCpu cpu{};
    cpu.x[0] = x0;
    cpu.x[1] = x1;
    cpu.x[30] = 0x7000000abc;
    guest_call(&cpu, stub);
    return cpu.x[0];
}

TEST(Hle, RowsFromSeveralSourceFilesArePresent) {
    struct Case {
        const char* name;
        bool present;
    } cases[] = {
        {"_ZN4test8RegistryEv", true},  // this file
        {"nvnBootstrapLoader", true},
        {"nvnDeviceGetProcAddress", true},
        {"_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE", true},
        {"_ZN2nn3mem17StandardAllocator8AllocateEmm", true},
        {"_ZN2nn3mem17StandardAllocator8AllocateE", false},  // a prefix is no match
        {"nvnNoSuchEntry", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(hle_lookup_impl(c.name) != nullptr, c.present) << c.name;
    EXPECT_EQ(hle_lookup_impl("nvnBootstrapLoader"), nvn_bootstrap_loader);
}

// Every row's name answers with the first row of that name in table order, as a walk would.
TEST(Hle, EveryRowNameFindsTheFirstRowOfThatName) {
    ASSERT_NE(__start_hle_impls, nullptr);
    int dups = 0;
    for (const HleImpl* r = __start_hle_impls; r < __stop_hle_impls; r++) {
        if (!r->name) continue;
        dups += strcmp(r->name, "_ZN4test9DuplicateEv") == 0;
        const HleImpl* first = __start_hle_impls;
        while (!first->name || strcmp(first->name, r->name) != 0) first++;
        EXPECT_EQ(hle_lookup_impl(r->name), first->fn) << r->name;
        // A copy of the text finds it too: names are compared by content, not by pointer.
        EXPECT_EQ(hle_lookup_impl(std::string(r->name).c_str()), first->fn) << r->name;
    }
    EXPECT_EQ(dups, 2);
}

// The HLE symbol list that ships for the game-code build names exactly the runtime's rows (this
// program's own test rows aside), so the generator leaves every replaced SDK function to us.
TEST(Hle, ShippedSymbolListMatchesTheRows) {
    std::ifstream in(std::string(ZV_SOURCE_DIR) + "/guest/code/hle_symbols.txt");
    ASSERT_TRUE(in.good());
    std::set<std::string> listed, rows;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) {
            EXPECT_TRUE(listed.insert(line).second) << "listed twice: " << line;
        }
    for (const HleImpl* r = __start_hle_impls; r < __stop_hle_impls; r++)
        if (r->name && strncmp(r->name, "_ZN4test", 8) != 0) rows.insert(r->name);
    for (const std::string& n : rows) EXPECT_TRUE(listed.count(n)) << "not in hle_symbols.txt: " << n;
    for (const std::string& n : listed) EXPECT_TRUE(rows.count(n)) << "no such row: " << n;
}

TEST(Hle, StubAddressesAreStableAndKeepTheirFirstFunction) {
    u64 a = hle_register("hle_test_same", test_row_fn);
    u64 b = hle_register("hle_test_other", nullptr);
    EXPECT_EQ(hle_register("hle_test_same", nullptr), a);
    EXPECT_EQ(hle_register(std::string("hle_test_same").c_str(), nvn_bootstrap_loader), a);
    EXPECT_EQ(b, a + HLE_STUB_SIZE);
    EXPECT_GE(a, HLE_STUB_BASE);
    EXPECT_EQ((a - HLE_STUB_BASE) % HLE_STUB_SIZE, 0u);
    EXPECT_EQ(call_stub(a, 0), 0x5157u) << "the first function stays";
    EXPECT_STREQ(hle_name_at(a), "hle_test_same");
    EXPECT_STREQ(hle_name_at(b), "hle_test_other");
    EXPECT_EQ(hle_name_at(b + HLE_STUB_SIZE * 2000), nullptr);
    EXPECT_EQ(hle_name_at(HLE_STUB_BASE - 16), nullptr);
    EXPECT_EQ(hle_name_at(HLE_STUB_BASE + HLE_STUB_WINDOW), nullptr);
}

TEST(Hle, ConcurrentRegistrationGivesDistinctCompleteStubs) {
    constexpr int kThreads = 8, kNames = 200;
    std::vector<std::vector<u64>> addrs(kThreads, std::vector<u64>(kNames));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t, &addrs] {
            for (int i = 0; i < kNames; i++) {
                std::string n = "conc_" + std::to_string(t) + "_" + std::to_string(i);
                addrs[t][i] = hle_register(n.c_str(), nullptr);
                // A reader on this thread sees the slot complete as soon as it has the address.
                const char* back = hle_name_at(addrs[t][i]);
                if (!back || n != back) ADD_FAILURE() << n;
            }
        });
    for (auto& t : ts) t.join();
    std::set<u64> all;
    for (auto& v : addrs) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), (size_t)kThreads * kNames);
}

TEST(Hle, SkipTextHidesMatchingRows) {
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_HLE_SKIP", "UnitHeap", 1);
            int hidden = !hle_lookup_impl("_ZN2nn4lmem14CreateUnitHeapEPvmmiiPNS0_6detail8HeapHeadE") +
                         !hle_lookup_impl("_ZN2nn4lmem15DestroyUnitHeapEPNS0_6detail8HeapHeadE") +
                         !hle_lookup_impl("_ZN2nn4lmem20AllocateFromUnitHeapEPNS0_6detail8HeapHeadE");
            bool frame_kept = hle_lookup_impl("_ZN2nn4lmem15CreateFrameHeapEPvmi") != nullptr;
            _exit(hidden == 3 && frame_kept ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            // Both rows of a duplicated name are hidden, not just the first.
            setenv("YQVUZURA_HLE_SKIP", "9Duplicate", 1);
            bool others = hle_lookup_impl("_ZN4test8RegistryEv") == test_row_fn;
            _exit(!hle_lookup_impl("_ZN4test9DuplicateEv") && others ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_HLE_SKIP", "", 1);
            _exit(hle_lookup_impl("nvnBootstrapLoader") == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Hle, NvnLookupHandsOutWorkingStubs) {
    GuestCpu cpu{};
    const char* unknown = "nvnHleTestUnknownEntry";
    cpu.x[0] = 0x1111;  // the device
    cpu.x[1] = (u64)unknown;
    nvn_device_get_proc_address(&cpu);
    u64 stub = cpu.x[0];
    ASSERT_TRUE(hle_in_stub_window(stub));
    EXPECT_STREQ(hle_name_at(stub), unknown);

    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; i++) EXPECT_EQ(call_stub(stub, 0x42, 0x43), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    std::string line =
        "[hle] UNIMPLEMENTED nvnHleTestUnknownEntry (x0=42 x1=43 lr=0) -> returning 0\n";
    size_t n = 0;
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) n++;
    EXPECT_EQ(n, 3u) << log;

    // The loader entry finds itself and the device entry; a null or empty name gives 0.
    cpu.x[0] = (u64)"nvnDeviceGetProcAddress";
    nvn_bootstrap_loader(&cpu);
    u64 gpa = cpu.x[0];
    GuestCpu c2{};
    c2.x[1] = (u64)unknown;
    c2.x[30] = 0x7000000abc;
    c2.pc = 0;
    // Call nvnDeviceGetProcAddress through its stub, as the game does.
    guest_call(&c2, gpa);
    EXPECT_EQ(c2.x[0], stub);
    for (u64 name : {(u64)0, (u64)""}) {
        cpu.x[0] = name;
        nvn_bootstrap_loader(&cpu);
        EXPECT_EQ(cpu.x[0], 0u);
        cpu.x[0] = 7;
        cpu.x[1] = name;
        nvn_device_get_proc_address(&cpu);
        EXPECT_EQ(cpu.x[0], 0u);
    }
}

TEST(Hle, HeapBumpsBy64AndResetStartsOver) {
    reserve_guest();
    hle_heap_reset();
    u64 a = hle_alloc(1);
    u64 b = hle_alloc(1);
    EXPECT_EQ(a, HLE_HEAP_BASE);
    EXPECT_EQ(b, a + 64);
    u64 c = hle_alloc(100);
    EXPECT_EQ(c, b + 64);
    EXPECT_EQ(hle_alloc(1), c + 128);
    memset((void*)c, 0xAB, 100);
    hle_heap_reset();
    EXPECT_EQ(hle_alloc(300), HLE_HEAP_BASE);
    const unsigned char* p = (const unsigned char*)HLE_HEAP_BASE;
    for (int i = 0; i < 300; i++) ASSERT_EQ(p[i], 0) << "handed out zeroed, also when reused";
    hle_heap_reset();
}

TEST(Hle, HeapLimit) {
    reserve_guest();
    hle_heap_reset();
    EXPECT_EXIT(
        {
            hle_alloc(HLE_HEAP_MAX - 64);
            hle_alloc(64);  // exactly full is fine
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_DEATH(
        {
            hle_alloc(HLE_HEAP_MAX - 64);
            hle_alloc(65);
        },
        "HLE heap exhausted");
    // A request so large that rounding it would wrap the counter.
    EXPECT_DEATH(hle_alloc(~0ull - 10), "HLE heap exhausted");
}

TEST(Hle, StubTableLimit) {
    EXPECT_DEATH(
        {
            u32 have = hle_stub_count();
            char name[32];
            for (u32 i = have; i < HLE_STUB_MAX; i++) {
                snprintf(name, sizeof name, "fill_%u", i);
                hle_register(name, nullptr);
            }
            if (hle_stub_count() != HLE_STUB_MAX) _exit(2);
            fprintf(stderr, "4096 accepted\n");
            snprintf(name, sizeof name, "fill_%u", have);
            hle_register(name, nullptr);  // an existing name is still answered
            hle_register("one_too_many", nullptr);
        },
        "4096 accepted(.|\n)*too many HLE stubs");
}

TEST(Hle, OverrideLimit) {
    EXPECT_DEATH(
        {
            int n = 0;
            for (u32 i = 0; i < HLE_OVERRIDE_MAX; i++) n = hle_override(0x7000100000 + i, test_row_fn, i);
            if (n != (int)HLE_OVERRIDE_MAX) _exit(2);
            hle_override(0x7000200000, test_row_fn, 0);
        },
        "too many overrides");
}

TEST(Hle, MissingGuestSymbolIsFatal) {
    EXPECT_DEATH(guest_sym("_ZN4test12NotInAnyModuleEv"),
                 "guest symbol _ZN4test12NotInAnyModuleEv not found");
}

TEST(Hle, ResetsRunInOrderAndNullRowsAreSkipped) {
    reserve_guest();
    g_reset_trace.clear();
    hle_heap_reset();
    hle_alloc(64);
    int n = hle_run_resets();
    EXPECT_GE(n, 4);  // this file's two, the HLE heap's and the SDK heaps'
    ASSERT_EQ(g_reset_trace.size(), 2u);
    EXPECT_EQ(g_reset_trace[0], 0);
    EXPECT_EQ(g_reset_trace[1], 99);
    EXPECT_EQ(hle_alloc(1), HLE_HEAP_BASE) << "the HLE heap's hook ran";
    hle_heap_reset();
}

}  // namespace
