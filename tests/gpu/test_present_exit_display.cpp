// YQVUZURA_WINDOW_SHOT with YQVUZURA_EXIT_AFTER_SHOT, run as the program would (a subprocess under
// Xvfb with lavapipe and validation): the window image of the chosen frame is saved and the
// process ends with 0, or with a failure status when the image could not be saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/gpu/present_test_util.h"
#include "tests/test_util.h"

// Each test starts the driver program as a child process in a fresh temporary directory, waits for
// it to end, and judges it by its exit status, its stderr log and the image it left behind.
// run_driver does the starting and collecting, and the tests differ in the settings they pass to
// it. The child works inside the temporary directory, so relative output paths land there.
extern char** environ;

namespace {

struct DriverRun {
    // Stays -1 when the spawn itself fails, which no exit status or signal code can equal.
    int code = -1;
    std::string log;
};

DriverRun run_driver(const std::string& dir, std::vector<std::string> add) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.push_back(*e);
    add.push_back("YQVUZURA_WINDOW=320x180");
    add.push_back("YQVUZURA_SETTINGS=" + dir + "/zorvrecomp.ini");
    add.push_back("YQVUZURA_NO_MSGBOX=1");
    for (auto& a : add) env.push_back(a);
    // The pointers refer into the strings of env, so env must not change between here and the
    // spawn. The null entry ends the list.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string log = dir + "/driver.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the child before the program is loaded, so a relative driver path would
    // be looked up from this directory.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {ZV_PRESENT_DRIVER, nullptr};
    pid_t pid = 0;
    DriverRun r;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, (char**)argv, envp.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        // A death by signal becomes 128 plus its number: signal 11 gives 139, so a crash can't
        // pass for the 0, 1 or 3 that the tests expect.
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.log = zvt::read_file(log);
    return r;
}

TEST(PresentExit, TheShotFrameIsSavedAndTheRunEndsWithZero) {
    zvt::TempDir dir(nullptr, "zv_present_exit_");
    DriverRun r = run_driver(dir.path, {"YQVUZURA_WINDOW_SHOT=5", "YQVUZURA_EXIT_AFTER_SHOT=1"});
    EXPECT_EQ(r.code, 0) << r.log;
    zvp::Rgba png;
    ASSERT_TRUE(zvp::read_png(dir / "build/window.png", &png)) << r.log;
    EXPECT_EQ(png.w, 320u);
    EXPECT_EQ(png.h, 180u);
    const u8* c = png.at(160, 90);
    EXPECT_EQ(c[0], 10);
    EXPECT_EQ(c[1], 255);
    EXPECT_EQ(c[3], 255);
    EXPECT_NE(r.log.find("saved build/window.png (320x180)"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("Validation Error"), std::string::npos) << r.log;
}

TEST(PresentExit, AShotThatCannotBeSavedEndsTheRunWithAFailure) {
    zvt::TempDir dir(nullptr, "zv_present_exit_");
    DriverRun r = run_driver(dir.path, {"YQVUZURA_WINDOW_SHOT=3", "YQVUZURA_EXIT_AFTER_SHOT=1",
                                  "YQVUZURA_SHOT_PATH=" + (dir / "no/such/dir/w.png")});
    EXPECT_EQ(r.code, 1) << r.log;
    EXPECT_NE(r.log.find("saving"), std::string::npos) << r.log;
}

TEST(PresentExit, WithoutTheExitSwitchTheRunGoesOnAndLogsItsStatistics) {
    zvt::TempDir dir(nullptr, "zv_present_exit_");
    DriverRun r = run_driver(dir.path, {"YQVUZURA_WINDOW_SHOT=2", "YQVUZURA_FPS_INTERVAL=0", "YQVUZURA_VK_PROF=1"});
    // Status 3 is neither the 0 nor the 1 of a run that ends at its shot, so it shows that this
    // one went on past frame 2.
    EXPECT_EQ(r.code, 3) << r.log;
    zvp::Rgba png;
    EXPECT_TRUE(zvp::read_png(dir / "build/window.png", &png));
    EXPECT_NE(r.log.find("[scale] frame 0 drawable 320x180 -> render scale 0.167x0.167 (reshape 0)"),
              std::string::npos) << r.log;
    size_t stats = r.log.find("[vk] t=");
    ASSERT_NE(stats, std::string::npos) << r.log;
    // Without a closing newline find gives npos, and substr then stops at the end of the log.
    std::string line = r.log.substr(stats, r.log.find('\n', stats) - stats);
    EXPECT_NE(line.find(" fps max "), std::string::npos) << line;
    EXPECT_NE(line.find(" | present/frame submit "), std::string::npos) << line;
}

}  // namespace
