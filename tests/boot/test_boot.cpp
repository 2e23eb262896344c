#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "boot/boot.h"

namespace {

struct EnvGuard {
    std::vector<std::string> names{"YQVUZURA_NO_LAUNCHER", "YQVUZURA_INPUT", "YQVUZURA_FORCE_LAUNCHER"};
    EnvGuard() { for (auto& n : names) unsetenv(n.c_str()); }
    ~EnvGuard() { for (auto& n : names) unsetenv(n.c_str()); }
};

}  // namespace

TEST(BootArgs, WalkAndLauncherFlags) {
    struct Case {
        std::vector<const char*> env;  // name=value pairs
        std::vector<const char*> argv;
        bool play, no_launcher, export_ios;
        std::string kit, root;
    } cases[] = {
        {{}, {"zorvrecomp"}, false, false, false, "", "extracted"},
        {{}, {"zorvrecomp", "--play"}, true, false, false, "", "extracted"},
        {{"YQVUZURA_NO_LAUNCHER=0"}, {"zorvrecomp"}, false, false, false, "", "extracted"},
        {{"YQVUZURA_NO_LAUNCHER=1"}, {"zorvrecomp"}, true, true, false, "", "extracted"},
        {{"YQVUZURA_INPUT=script.txt"}, {"zorvrecomp"}, true, false, false, "", "extracted"},
        // The forced start screen overrides the environment's skip, not "--play".
        {{"YQVUZURA_INPUT=x", "YQVUZURA_FORCE_LAUNCHER=1"}, {"zorvrecomp"}, false, false, false, "", "extracted"},
        {{"YQVUZURA_FORCE_LAUNCHER=1"}, {"zorvrecomp", "--play"}, true, false, false, "", "extracted"},
        {{"YQVUZURA_NO_LAUNCHER=1", "YQVUZURA_FORCE_LAUNCHER=1"}, {"zorvrecomp"}, false, true, false, "", "extracted"},
        // Unknown switches are ignored; the last folder argument wins; missing paths stay as given.
        {{}, {"zorvrecomp", "-x", "no/such/a", "no/such/b"}, false, false, false, "", "no/such/b"},
        {{}, {"zorvrecomp", "--build-ios", "no/such/kit.yqskit", "games"}, false, false, true, "no/such/kit.yqskit", "games"},
        {{}, {"zorvrecomp", "--build-ios"}, false, false, true, "", "extracted"},
        {{}, {"zorvrecomp", "/"}, false, false, false, "", "/"},
    };
    for (const Case& c : cases) {
        EnvGuard g;
        for (const char* e : c.env) putenv(const_cast<char*>(e));
        BootArgs a = boot_parse_args((int)c.argv.size(), c.argv.data());
        std::string where = c.argv.size() > 1 ? c.argv[1] : "(no args)";
        EXPECT_EQ(a.play, c.play) << where;
        EXPECT_EQ(a.no_launcher, c.no_launcher) << where;
        EXPECT_EQ(a.export_ios, c.export_ios) << where;
        EXPECT_EQ(a.kit, c.kit) << where;
        EXPECT_EQ(a.root, c.root) << where;
    }
}

TEST(BootInfo, CoreAndMemoryTexts) {
    const unsigned long long GiB = 1ull << 30;
    struct Case { int cores, threads; unsigned long long ram; const char* package; const char* tail; } cases[] = {
        {8, 16, 16 * GiB, "zip", " 8 cores / 16 threads, 16 GB RAM, zip\n"},
        {8, 8, 16 * GiB, nullptr, " 8 cores, 16 GB RAM\n"},
        {0, 4, (unsigned long long)(15.94 * GiB), nullptr, " 4 threads, 15.9 GB RAM\n"},
        {0, 0, (unsigned long long)(15.96 * GiB), nullptr, ", 16 GB RAM\n"},
        {2, 1, 0, "", " 2 cores, RAM unknown\n"},
    };
    for (const Case& c : cases) {
        SystemInfo si{};
        snprintf(si.os, sizeof si.os, "Linux");
        snprintf(si.cpu, sizeof si.cpu, "CPU");
        si.cores = c.cores;
        si.threads = c.threads;
        si.ram = c.ram;
        si.package = c.package;
        char line[512];
        boot_info_line(line, sizeof line, si);
        std::string expect = std::string("[info] ZORV Vuvavu v0.2.0, Linux, CPU") + c.tail;
        EXPECT_EQ(line, expect);
    }
    SystemInfo empty{};
    char line[512];
    boot_info_line(line, sizeof line, empty);
    EXPECT_STREQ(line, "[info] ZORV Vuvavu v0.2.0, unknown OS, unknown CPU, RAM unknown\n");
}
