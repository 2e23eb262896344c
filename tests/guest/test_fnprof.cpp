// The function profiler. Its window is read once per process, so each case runs in a child.
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "guest/guest.h"
#include "tests/guest/guest_test_util.h"

using namespace guest_test;

namespace {

struct Parsed {
    std::vector<std::pair<u64, u64>> rows;  // in file order
};

Parsed parse(const std::string& text) {
    Parsed p;
    std::istringstream in(text);
    std::string a, c;
    while (in >> a >> c) p.rows.emplace_back(std::stoull(a, nullptr, 16), std::stoull(c));
    return p;
}

TEST(Fnprof, CountsExactlyUnderEightThreadsAndWritesSorted) {
    TempDir d;
    std::string out = d / "fnprof.txt";
    // Address i is entered i * 100 times by every thread; some addresses share their low 32 bits
    // and so start probing at the same slot.
    std::vector<u64> addrs;
    for (u64 i = 1; i <= 12; i++) addrs.push_back(0x7000001000 + i * 0x40);
    addrs.push_back(0x7100001040);  // same low 32 bits as addrs[0]
    addrs.push_back(0x7200001040);
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_FNPROF", "3:5", 1);
            setenv("YQVUZURA_FNPROF_OUT", out.c_str(), 1);
            for (u64 f = 1; f < 3; f++) fnprof_frame(f);
            if (!g_fnprof) {
                std::vector<std::thread> ts;
                fnprof_frame(3);
                for (int t = 0; t < 8; t++)
                    ts.emplace_back([&] {
                        for (size_t i = 0; i < addrs.size(); i++)
                            for (u64 k = 0; k < (i + 1) * 100; k++) fnprof_hit(addrs[i], 0, 0);
                    });
                for (auto& t : ts) t.join();
                fnprof_frame(4);
                fnprof_frame(5);
            }
            _exit(g_fnprof == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "\\[fnprof\\] on at frame 3(.|\n)*\\[fnprof\\] 14 functions, written .*fnprof.txt \\(frames 3-5\\)");
    Parsed p = parse(read_file(out));
    ASSERT_EQ(p.rows.size(), addrs.size());
    std::map<u64, u64> got(p.rows.begin(), p.rows.end());
    for (size_t i = 0; i < addrs.size(); i++) EXPECT_EQ(got[addrs[i]], 8 * (i + 1) * 100) << i;
    for (size_t i = 1; i < p.rows.size(); i++) EXPECT_GE(p.rows[i - 1].second, p.rows[i].second);
}

TEST(Fnprof, WindowVariants) {
    TempDir d;
    std::string out = d / "fnprof.txt";
    // From and to at the same present: switched on and written at once.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_FNPROF", "100:100", 1);
            setenv("YQVUZURA_FNPROF_OUT", out.c_str(), 1);
            fnprof_frame(100);
            _exit(g_fnprof == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "on at frame 100(.|\n)*0 functions, written");
    // No ":": off for good, even when the variable changes later.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_FNPROF", "12", 1);
            fnprof_frame(12);
            setenv("YQVUZURA_FNPROF", "13:14", 1);
            fnprof_frame(13);
            fprintf(stderr, "flag=%d\n", g_fnprof);
            _exit(0);
        },
        testing::ExitedWithCode(0), testing::AllOf(testing::HasSubstr("flag=0"),
                                                   testing::Not(testing::HasSubstr("[fnprof]"))));
    // An output that cannot be opened still reports.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_FNPROF", "1:2", 1);
            setenv("YQVUZURA_FNPROF_OUT", "/nonexistent-dir/x/fnprof.txt", 1);
            fnprof_frame(1);
            fnprof_hit(0x7000000010, 0, 0);
            fnprof_frame(2);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        "1 functions, written /nonexistent-dir/x/fnprof.txt \\(frames 1-2\\)");
    // A window from 0 starts at once through the library's start hook.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_FNPROF", "0:9", 1);
            const char* v = fnprof_early();
            _exit(g_fnprof == 1 && v && strcmp(v, "0:9") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Fnprof, BacktraceOnFirstEntryOfListedFunctions) {
    reserve_guest();
    // An object in guest memory whose first word is a "vtable" in guest memory.
    u64 obj = 0x7100000000, vt = 0x7100001000;
    *(u64*)obj = vt;
    *(u64*)(obj + 8) = 0x55;
    *(u64*)(vt + 0x100) = 0x66;
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_FNPROF_BT", "7000002000, ,,7000003000", 1);
            fnprof_hit(0x7000003000, 0x7000000044, 0x10);     // x0 outside the guest range
            fnprof_hit(0x7000002000, 0x7000000040, obj);
            fnprof_hit(0x7000002000, 0x7000000040, obj + 1);  // reported once only
            fprintf(stderr, "first_x0=%llx\n", (unsigned long long)g_bt_first_x0);
            _exit(0);
        },
        testing::ExitedWithCode(0),
        testing::AllOf(
            testing::HasSubstr("[fnprof-bt] 7000003000 entered from guest lr 7000000044 x0 10 "
                               "(vtable 0, +0x100 0, [x0+8] 0):"),
            testing::HasSubstr("[fnprof-bt] 7000002000 entered from guest lr 7000000040 x0 "
                               "7100000000 (vtable 7100001000, +0x100 66, [x0+8] 55):"),
            testing::Not(testing::HasSubstr("x0 7100000001")),
            testing::HasSubstr("first_x0=7100000000")));
}

}  // namespace
