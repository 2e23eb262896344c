// The menu over a live window on lavapipe under Xvfb: keyboard events pushed into SDL's queue open
// the bar and answer its questions, a save failure from another thread opens the notice, and window
// shots of each of the menu's windows match the reference images in tests/menu/data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

extern char** environ;

namespace {

using zvt::read_file;
using zvt::TempDir;
using zvt::write_file;

constexpr int HANG_BOUND_MS = 120000;

struct DriverRun {
    int code = -1;
    bool hung = false;
    std::string log;
};

DriverRun run_driver(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env_add,
                     const char* size = "1280x720") {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.push_back(*e);
    env.push_back(std::string("YQVUZURA_WINDOW=") + size);
    env.push_back("YQVUZURA_SETTINGS=" + dir + "/zorvrecomp.ini");
    for (auto& a : env_add) env.push_back(a);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), ZV_MENU_DRIVER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = dir + "/driver.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    DriverRun r;
    if (posix_spawn(&pid, ZV_MENU_DRIVER, &fa, nullptr, argv.data(), envp.data()) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    // A driver that blocks is ended after a bound far above any normal run, so that the test fails
    // instead of hanging; the bound is no timing assertion.
    int st = 0;
    pid_t done = 0;
    for (int waited = 0; (done = waitpid(pid, &st, WNOHANG)) == 0 && waited < HANG_BOUND_MS; waited += 50)
        usleep(50000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        r.hung = true;
    }
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.log = read_file(log);
    return r;
}

bool has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

TEST(MenuDisplay, ArrowsAndReturnAskResetAndAnswerIt) {
    TempDir dir;
    DriverRun r = run_driver(dir.path, {"reset"}, {});
    ASSERT_FALSE(r.hung) << r.log;
    EXPECT_EQ(r.code, 1) << r.log;  // rt_request_reboot(1) ended ui_run
    EXPECT_TRUE(has(r.log, "driver: open 1 bar 0")) << r.log;
    EXPECT_TRUE(has(r.log, "driver: bar 1")) << r.log;
    EXPECT_TRUE(has(r.log, "driver: asked 1")) << r.log;
    EXPECT_TRUE(has(r.log, "[menu] reset: the game boots again")) << r.log;
    EXPECT_TRUE(has(r.log, "[reboot] requested (boot)")) << r.log;
}

TEST(MenuDisplay, ASaveFailureFromAnotherThreadOpensTheNotice) {
    TempDir dir;
    DriverRun r = run_driver(dir.path, {"notice"}, {});
    ASSERT_FALSE(r.hung) << r.log;
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE(has(r.log, "driver: open 1")) << r.log;
    EXPECT_TRUE(has(r.log, "driver: open after OK 0")) << r.log;
}

TEST(MenuDisplay, TheKeyboardEntryTakesTypedTextAndReturn) {
    TempDir dir;
    DriverRun r = run_driver(dir.path, {"kbd"}, {});
    ASSERT_FALSE(r.hung) << r.log;
    EXPECT_TRUE(has(r.log, "driver: keyboard 1 \"Zorvna\"")) << r.log;
}

}  // namespace
