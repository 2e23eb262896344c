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

// The size the window had when it closed is in the settings file, written on the main thread while
// SDL is still up (the program's exit handlers end the process before any atexit handler).
TEST(MenuDisplay, TheWindowSizeIsStoredWhenTheWindowCloses) {
    TempDir dir;
    write_file(dir.path + "/zorvrecomp.ini", "remember_window = 1\nwindow_size = 1280x720\n");
    DriverRun r = run_driver(dir.path, {"close"}, {});
    ASSERT_FALSE(r.hung) << r.log;
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE(has(read_file(dir.path + "/zorvrecomp.ini"), "window_size = 800x500\n")) << r.log;
}

struct Image {
    int w = 0, h = 0;
    std::vector<unsigned char> rgba;
};

bool read_png(const std::string& path, Image* img) {
    png_image p{};
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, path.c_str())) return false;
    p.format = PNG_FORMAT_RGBA;
    img->w = (int)p.width;
    img->h = (int)p.height;
    img->rgba.resize(PNG_IMAGE_SIZE(p));
    bool ok = png_image_finish_read(&p, nullptr, img->rgba.data(), 0, nullptr) != 0;
    png_image_free(&p);
    return ok;
}

// Pixels whose colour differs by more than `channel` in any channel.
long differing(const Image& a, const Image& b, int channel) {
    if (a.w != b.w || a.h != b.h) return -1;
    long n = 0;
    for (size_t i = 0; i < a.rgba.size(); i += 4)
        for (int c = 0; c < 3; c++)
            if (std::abs(a.rgba[i + c] - b.rgba[i + c]) > channel) {
                n++;
                break;
            }
    return n;
}

std::string shot(const TempDir& dir, const char* name, const char* size, std::vector<std::string> env,
                 const char* frame = "40") {
    std::string png = dir.path + "/" + name + ".png";
    DriverRun r = run_driver(dir.path, {"shot", png, frame}, env, size);
    EXPECT_FALSE(r.hung) << r.log;
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE(has(r.log, "driver: shot at frame")) << r.log;
    return png;
}

// The same window, built and recorded again, shows the same pixels; the frame is built three times
// before the cache reuses it.
TEST(MenuDisplay, TheOverlayCacheBuildsThreeFramesThenReusesAnEqualImage) {
    TempDir dir;
    write_file(dir.path + "/zorvrecomp.ini", "show_fps = 0\nrecord_dot = 1\n");
    const std::vector<std::string> env = {"YQVUZURA_TEST_RECORDING=1"};
    DriverRun r = run_driver(dir.path, {"cache", "unused.png", "12"}, env);
    ASSERT_FALSE(r.hung) << r.log;
    EXPECT_TRUE(has(r.log, "driver: built 3 reused ")) << r.log;
    EXPECT_FALSE(has(r.log, "reused 0\n")) << r.log;
    Image built, reused;
    ASSERT_TRUE(read_png(shot(dir, "built", "1280x720", env, "2"), &built));
    ASSERT_TRUE(read_png(shot(dir, "reused", "1280x720", env, "20"), &reused));
    EXPECT_EQ(differing(built, reused, 0), 0);
}

// Window shots against the reference images in tests/menu/data: at most 0.2 % of the pixels may
// differ by more than 24 in a channel (the text caret blinks; font rasterisation may round apart).
// YQVUZURA_UPDATE_REFERENCES=1 writes the references anew; only ever on purpose, then look at them.
struct ShotCase {
    const char* name;
    std::vector<std::string> env;
};

const ShotCase k_shots[] = {
    {"bar", {"YQVUZURA_MENU_AT=2", "YQVUZURA_MENU_BAR=0"}},
    {"ask_reset", {"YQVUZURA_MENU_AT=2", "YQVUZURA_MENU_TAB=10"}},
    {"ask_quit", {"YQVUZURA_MENU_AT=2", "YQVUZURA_MENU_TAB=9"}},
    {"notice", {"YQVUZURA_MENU_AT=2", "YQVUZURA_MENU_BAR=0", "YQVUZURA_MENU_NOTICE=1",
                "YQVUZURA_SAVE_DIR=/home/player/.local/share/ZORV Vuvavu/save"}},
    {"keyboard", {"YQVUZURA_TEST_KBD=1"}},
    {"rec_dot", {"YQVUZURA_TEST_RECORDING=1"}},
};

void check_shots(const char* size, const char* lines) {
    bool update = getenv("YQVUZURA_UPDATE_REFERENCES") != nullptr;
    for (const ShotCase& c : k_shots) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> env = c.env;
        std::string png = shot(dir, c.name, size, env);
        std::string ref = std::string(ZV_SOURCE_DIR "/tests/menu/data/") + c.name + "_" + lines + ".png";
        if (update) {
            std::filesystem::copy_file(png, ref, std::filesystem::copy_options::overwrite_existing);
            continue;
        }
        Image got, want;
        ASSERT_TRUE(read_png(png, &got)) << png;
        ASSERT_TRUE(read_png(ref, &want)) << ref;
        long bad = differing(got, want, 24);
        EXPECT_GE(bad, 0) << "size differs";
        EXPECT_LE(bad, (long)got.w * got.h / 500) << png << " against " << ref;
    }
}

TEST(MenuDisplay, WindowsMatchTheirReferencesAt720Lines) { check_shots("1280x720", "720"); }
TEST(MenuDisplay, WindowsMatchTheirReferencesAt1080Lines) { check_shots("1920x1080", "1080"); }

}  // namespace
