// Logical CPU count, performance-core placement and its log lines, real-time priority.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "plat/plat.h"
#include "plat/plat_pcore.h"
#include "tests/plat/plat_self_run.h"

TEST(CpuCount, IsTheProcessAffinityEvenFromARestrictedThread) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(getpid(), sizeof set, &set), 0);
    i64 want = CPU_COUNT(&set);
    EXPECT_EQ(plat_cpu_count(), want);
    EXPECT_GT(want, 0);
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set)) {
                CPU_SET(i, &one);
                break;
            }
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        EXPECT_EQ(plat_cpu_count(), want);
    });
    t.join();
}

namespace {
std::vector<PcoreCpu> layout(int p, int e) {
    std::vector<PcoreCpu> v;
    for (int i = 0; i < p; i++) v.push_back({i, 1});
    for (int i = 0; i < e; i++) v.push_back({p + i, 0});
    return v;
}
}  // namespace

TEST(Pcore, PlanFollowsTheLayoutAndTheAffinity) {
    std::vector<int> all8 = {0, 1, 2, 3, 4, 5, 6, 7}, two_p = {0, 1, 4, 5, 6, 7}, only_e = {4, 5, 6, 7},
                     only_p = {0, 1, 2, 3};
    struct Case {
        const char* what;
        std::vector<PcoreCpu> cpus;
        const std::vector<int>* allowed;
        std::vector<int> ids;
        const char* how;
        std::string line;
    } cases[] = {
        {"uniform", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, nullptr, {}, " (not hybrid: no CPU sets)",
         "[pcore] CPU not hybrid (4 logical processors, one efficiency class): power throttling off, no CPU sets\n"},
        {"hybrid, whole affinity", layout(4, 4), &all8, {0, 1, 2, 3}, " (performance-core CPU sets)",
         "[pcore] hybrid CPU: 4 performance + 4 efficiency logical processors; game/render/vsync threads prefer the "
         "4 performance ones, power throttling off\n"},
        {"hybrid, no affinity", layout(4, 4), nullptr, {0, 1, 2, 3}, " (performance-core CPU sets)",
         "[pcore] hybrid CPU: 4 performance + 4 efficiency logical processors; game/render/vsync threads prefer the "
         "4 performance ones, power throttling off\n"},
        {"hybrid, affinity-limited", layout(4, 4), &two_p, {0, 1}, " (performance-core CPU sets)",
         "[pcore] hybrid CPU: 4 performance + 4 efficiency logical processors (affinity-limited); game/render/vsync "
         "threads prefer the 2 performance ones, power throttling off\n"},
        {"hybrid, efficiency cores only", layout(4, 4), &only_e, {}, " (affinity decides: no CPU sets)",
         "[pcore] hybrid CPU: 4 performance + 4 efficiency logical processors; the process affinity allows 0 + 4: no "
         "CPU sets (the affinity decides), power throttling off\n"},
        {"hybrid, performance cores only", layout(4, 4), &only_p, {}, " (affinity decides: no CPU sets)",
         "[pcore] hybrid CPU: 4 performance + 4 efficiency logical processors; the process affinity allows 4 + 0: no "
         "CPU sets (the affinity decides), power throttling off\n"},
        {"three capacities", {{0, 1024}, {1, 1024}, {2, 768}, {3, 512}}, nullptr, {0, 1, 2}, " (performance-core CPU sets)",
         "[pcore] hybrid CPU: 3 performance + 1 efficiency logical processors; game/render/vsync threads prefer the "
         "3 performance ones, power throttling off\n"},
    };
    for (const Case& c : cases) {
        PcorePlan plan;
        pcore_plan(c.cpus, c.allowed, &plan);
        EXPECT_EQ(plan.ids, c.ids) << c.what;
        EXPECT_STREQ(plan.how, c.how) << c.what;
        EXPECT_EQ(plan.line, c.line) << c.what;
    }
}

// Started in a child process by Pcore.EachKindLogsOnceAndTheSwitchTurnsItOff.
TEST(PcoreChild, PlaceThreadsOfEveryKind) {
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child started by Pcore.EachKindLogsOnce...";
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; i++) threads.emplace_back([i] { plat_thread_perf_core(i % 4); });
    for (std::thread& t : threads) t.join();
}

TEST(Pcore, EachKindLogsOnceAndTheSwitchTurnsItOff) {
    if (plat_self::child_mode()) GTEST_SKIP();
    const std::string off = "[pcore] off (YQVUZURA_PCORE=0): default scheduling, thread power throttling unchanged\n";
    for (const char* value : {"0", "00"}) {
        plat_self::Result r = plat_self::run("PcoreChild.*", {std::string("YQVUZURA_PCORE=") + value});
        ASSERT_TRUE(plat_self::passed(r)) << r.output;
        EXPECT_EQ(plat_self::count(r.output, "[pcore]"), 1) << r.output;
        EXPECT_EQ(plat_self::count(r.output, off), 1) << r.output;
    }
    for (const char* env : {"YQVUZURA_PCORE=1", "YQVUZURA_PCORE=", "YQVUZURA_PCORE"}) {
        plat_self::Result r = plat_self::run("PcoreChild.*", {env});
        ASSERT_TRUE(plat_self::passed(r)) << r.output;
        EXPECT_EQ(plat_self::count(r.output, "[  SKIPPED ]"), 0) << r.output;
        EXPECT_EQ(plat_self::count(r.output, "[pcore]"), 4) << env << "\n" << r.output;
        EXPECT_EQ(plat_self::count(r.output, off), 0) << r.output;
        int analysis = plat_self::count(r.output, "[pcore] CPU not hybrid (") +
                       plat_self::count(r.output, "[pcore] hybrid CPU: ") +
                       plat_self::count(r.output, "[pcore] CPU set information unavailable (error ");
        EXPECT_EQ(analysis, 1) << r.output;
        for (const char* kind : {"game", "render", "vsync"})
            EXPECT_EQ(plat_self::count(r.output, std::string("[pcore] ") + kind + " thread: power throttling off ("), 1)
                << kind << "\n" << r.output;
    }
}

TEST(Realtime, ReportsWhetherThePriorityWasRaised) {
    std::thread t([] {
        bool ok = plat_thread_realtime(16666667);
        int policy = 0;
        sched_param sp;
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &sp), 0);
        errno = 0;
        int nice_now = getpriority(PRIO_PROCESS, (id_t)gettid());
        bool raised = policy == SCHED_FIFO || nice_now < 0;
        EXPECT_EQ(ok, raised);
        EXPECT_EQ(plat_thread_realtime_check(16666667), -1);
    });
    t.join();
}

// A guest thread started from a thread pinned to one CPU must not inherit that pin.
TEST(GuestThread, GetsTheProcessCpusBackFromAPinnedCreator) {
    if (plat_cpu_count() < 2) GTEST_SKIP() << "needs two CPUs";
    int guest_cpus = -1;
    std::thread creator([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        std::thread guest([&] {
            plat_thread_guest(44);
            cpu_set_t now;
            CPU_ZERO(&now);
            pthread_getaffinity_np(pthread_self(), sizeof now, &now);
            guest_cpus = CPU_COUNT(&now);
        });
        guest.join();
    });
    creator.join();
    EXPECT_EQ(guest_cpus, plat_cpu_count());
}
