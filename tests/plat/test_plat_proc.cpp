// Child processes: output capture, exit codes, killing whole groups, descriptors that must not
// leak, children that die with the program, and the quoting of logged command lines.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <set>
#include <thread>

#include "plat/plat.h"
#include "tests/plat/plat_test_util.h"

using namespace plat_test;

namespace {

ChildProcess* sh(const std::string& cmd, const char* out = nullptr, bool append = false) {
    const char* args[] = {"sh", "-c", cmd.c_str(), nullptr};
    return plat_spawn(args, out, append);
}

// Orphaned grandchildren are handed to this process, so that it can reap them and a finished
// group really disappears (a container's first process may never reap).
void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

void reap_orphans() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
}

bool group_gone(pid_t pgid) {
    reap_orphans();
    return kill(-pgid, 0) != 0 && errno == ESRCH;
}

bool process_gone(pid_t pid) {
    reap_orphans();
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Alive and not a zombie.
bool running(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

pid_t first_number(const std::string& path) {
    pid_t pid = 0;
    eventually([&] { return (pid = atoi(read_file(path).c_str())) > 0; });
    return pid;
}

}  // namespace

TEST(PlatProc, OutputIsCapturedInTruncateAndAppendModes) {
    struct Case {
        bool append;
        const char* expect;
    } cases[] = {{false, "out\nerr\n"}, {true, "old\nout\nerr\n"}};
    for (const Case& c : cases) {
        TempDir dir;
        std::string out = dir / "out.txt";
        write_file(out, "old\n");
        // Standard input is empty, so cat ends at once instead of waiting.
        ChildProcess* p = sh("cat; echo out; echo err >&2", out.c_str(), c.append);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(plat_proc_wait(p, true), 0);
        EXPECT_EQ(read_file(out), c.expect);
    }
}

TEST(PlatProc, OutputCanBeDiscarded) {
    for (const char* out : {(const char*)nullptr, "NUL"}) {
        ChildProcess* p = sh("echo gone; exit 7", out);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(plat_proc_wait(p, true), 7);
    }
    EXPECT_FALSE(exists("NUL"));
}

TEST(PlatProc, ExitCodesAreMapped) {
    struct Case {
        const char* cmd;
        i32 code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"exit 300", 44},          // the system keeps only the low 8 bits of a status
        {"kill -KILL $$", 255},    // killed by a signal
        {"kill -SEGV $$", 255},
        {"kill -ABRT $$", 512},    // abort, failed stack or fortify checks
    };
    for (const Case& c : cases) {
        ChildProcess* p = sh(c.cmd);
        ASSERT_NE(p, nullptr) << c.cmd;
        EXPECT_EQ(plat_proc_wait(p, true), c.code) << c.cmd;
    }
}

TEST(PlatProc, PollingReportsARunningChild) {
    TempDir dir;
    ChildProcess* p = sh("echo $$; read x; exec sleep 100", (dir / "pid").c_str());
    ASSERT_NE(p, nullptr);
    pid_t pid = first_number(dir / "pid");
    EXPECT_EQ(plat_proc_wait(p, false), -1);
    EXPECT_EQ(plat_proc_wait(p, false), -1);
    EXPECT_TRUE(running(pid));
    plat_proc_kill(p);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

// The wait returns when the one child that ends does, long before its time limit, and leaves the
// others running; with only running children it runs out its time.
TEST(PlatProc, WaitingForAnyChildWakesWhenOneEnds) {
    ChildProcess* slow = sh("exec sleep 100");
    ChildProcess* quick = sh("exit 3");
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(quick, nullptr);
    ChildProcess* both[] = {slow, nullptr, quick};
    EXPECT_TRUE(plat_proc_wait_any(both, 3, 30'000'000'000ull));
    EXPECT_EQ(plat_proc_wait(quick, false), 3);
    EXPECT_EQ(plat_proc_wait(slow, false), -1);
    EXPECT_FALSE(plat_proc_wait_any(&slow, 1, 1'000'000));
    plat_proc_kill(slow);
}

TEST(PlatProc, KillEndsTheWholeGroup) {
    adopt_orphans();
    TempDir dir;
    ChildProcess* p = sh("echo $$; sleep 100 & sleep 100", (dir / "pid").c_str());
    ASSERT_NE(p, nullptr);
    pid_t pgid = first_number(dir / "pid");
    ASSERT_GT(pgid, 0);
    EXPECT_EQ(getpgid(pgid), pgid);  // a group of its own
    EXPECT_NE(getpgid(pgid), getpgid(0));
    plat_proc_kill(p);
    EXPECT_TRUE(eventually([&] { return group_gone(pgid); }));
}

TEST(PlatProc, WhatAChildLeavesRunningEndsWithIt) {
    adopt_orphans();
    TempDir dir;
    ChildProcess* p = sh("echo $$; sleep 100 & exit 5", (dir / "pid").c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(plat_proc_wait(p, true), 5);
    pid_t pgid = first_number(dir / "pid");
    EXPECT_TRUE(eventually([&] { return group_gone(pgid); }));
}

TEST(PlatProc, StartFailuresAreReportedAndAnswerNull) {
    TempDir dir;
    struct Case {
        std::vector<const char*> args;
        std::string out;
        const char* message;
    } cases[] = {
        {{"/nonexistent/program"}, "", "[plat] could not start /nonexistent/program (error 2)"},
        {{"zv-no-such-program-anywhere"}, "", "[plat] could not start zv-no-such-program"},
        {{"/dev/null"}, "", "[plat] could not start /dev/null (error 13)"},
        {{"sh", "-c", "true"}, dir / "missing/out.txt", "[plat] could not open"},
    };
    for (Case& c : cases) {
        c.args.push_back(nullptr);
        testing::internal::CaptureStderr();
        ChildProcess* p = plat_spawn(c.args.data(), c.out.empty() ? nullptr : c.out.c_str(), false);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p, nullptr) << c.args[0];
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
}

TEST(PlatProc, DescriptorsOfTheProgramDoNotLeakIntoChildren) {
    TempDir dir;
    // Opened the careless way, as a library might.
    int plain = open("/dev/null", O_RDONLY);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_GE(plain, 0);
    std::string out = dir / "fds";
    // The shell's own descriptor for reading the folder is gone again when the loop runs.
    ChildProcess* c = sh("for f in /proc/$$/fd/*; do [ -e $f ] && echo ${f##*/}; done; true",
                         out.c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(plat_proc_wait(c, true), 0);
    EXPECT_EQ(read_file(out), "0\n1\n2\n");
    close(plain);
    close(p[0]);
    close(p[1]);
}

TEST(PlatProc, SpawnAndWaitFromManyThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 4; i++) {
                int code = t * 10 + i;
                ChildProcess* p = sh("exit " + std::to_string(code));
                if (!p || plat_proc_wait(p, true) != code) wrong++;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(PlatProc, NoCfgStartsTheOrdinaryWay) {
    u32 err = 99;
    const char* args[] = {"sh", "-c", "exit 4", nullptr};
    ChildProcess* p = plat_spawn_no_cfg(args, nullptr, false, &err);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err, 0u);
    EXPECT_EQ(plat_proc_wait(p, true), 4);
}

// A child outlives the thread that started it, but not the program: killed or ended normally,
// the program takes its children with it.
TEST(PlatProc, ChildrenDieWithTheProgramButNotWithTheirThread) {
    adopt_orphans();
    for (const char* end : {"die", "exit"}) {
        SCOPED_TRACE(end);
        TempDir dir;
        std::string exe = install_helper(dir.path);
        std::string pidfile = dir / "pid";
        Started helper = start(exe, {"--no-init", "spawn-thread", pidfile, "echo $$; exec sleep 100",
                                     "touch", dir / "ready", "wait", dir / "go", end, "0"});
        ASSERT_TRUE(eventually([&] { return exists(dir / "ready"); }));
        pid_t child = first_number(pidfile);
        ASSERT_GT(child, 0);
        usleep(300000);  // a death signal tied to the thread would have arrived by now
        EXPECT_TRUE(running(child));
        write_file(dir / "go", "");
        finish(helper.pid);
        EXPECT_TRUE(eventually([&] { return process_gone(child); }));
    }
}

TEST(PlatProc, AppendArgQuotesLikeTheWindowsCommandLine) {
    struct Case {
        std::vector<const char*> args;
        const char* line;
    } cases[] = {
        {{"prog", "plain"}, "prog plain"},
        {{"prog", ""}, "prog \"\""},
        {{"a b\\"}, "\"a b\\\\\""},                     // quoted: a trailing backslash doubles
        {{"a\\"}, "a\\"},                               // unquoted: it stays single
        {{"say \\\"hi\\\""}, "\"say \\\\\\\"hi\\\\\\\"\""},  // backslash before a quote: three
        {{"x\"y"}, "\"x\\\"y\""},
        {{"C:\\dir\\file"}, "C:\\dir\\file"},           // backslashes inside stay as they are
        {{"tab\there"}, "\"tab\there\""},
        {{"\\\\server\\share x"}, "\"\\\\server\\share x\""},
    };
    for (const Case& c : cases) {
        char line[32768] = "";
        size_t n = 0;
        for (const char* a : c.args) n = append_arg(line, a);
        EXPECT_STREQ(line, c.line);
        EXPECT_EQ(n, strlen(c.line));
    }
}

TEST(PlatProc, AppendArgStopsAtTheLineLimit) {
    std::vector<char> line(32768, 0);
    std::string big(20000, 'a');
    append_arg(line.data(), big.c_str());
    size_t n = append_arg(line.data(), big.c_str());
    EXPECT_EQ(n, 32767u);
    EXPECT_EQ(strlen(line.data()), 32767u);
    EXPECT_EQ(append_arg(line.data(), "more"), 32767u);
}

TEST(PlatProc, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    // In a child, since standard descriptors are the whole process's.
    struct Case {
        const char* what;
        bool close[3];
    } cases[] = {
        {"all three closed", {true, true, true}},
        {"only standard input closed", {true, false, false}},
        {"only standard error closed", {false, false, true}},
    };
    struct stat null_st;
    ASSERT_EQ(stat("/dev/null", &null_st), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct stat before[3];
            for (int fd = 0; fd < 3; fd++) {
                if (fstat(fd, &before[fd]) != 0) _exit(10);
                if (c.close[fd]) close(fd);
            }
            plat_std_fds_open();
            for (int fd = 0; fd < 3; fd++) {
                struct stat st;
                if (fstat(fd, &st) != 0) _exit(20 + fd);
                const struct stat& want = c.close[fd] ? null_st : before[fd];
                if (st.st_rdev != want.st_rdev || st.st_ino != want.st_ino) _exit(30 + fd);
            }
            // The next file opened lands above them.
            int fd = open("/dev/null", O_RDONLY);
            _exit(fd > 2 ? 0 : 40);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
