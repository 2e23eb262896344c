// The settings pages in the menu over a live window on lavapipe under Xvfb, at 1080 lines: the menu
// driver opens the settings window on one page (YQVUZURA_MENU_TAB) and saves a window shot, which is
// compared with the page's reference image in tests/fixtures/menu. One page is shown in Japanese and
// one in Russian. The full performance overlay is shot over the running sample game in the program
// itself, with the still figures (YQVUZURA_PERF_STILL) in place of the live ones, which vary with
// the machine (the GPU's and the system's names, the memory) and with its load (every timing).
//
// Tolerance: a pixel differs when one of its channels differs by more than 24; at most 0.05 % of
// the pixels (about 1,000 of 1920 x 1080) may differ, room for text edges and the pieces' soft
// shading to move a little between Mesa versions, while a row or a tab going missing changes far
// more. ZV_UPDATE_REFERENCE=1 writes the shots over the references instead (only on purpose).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/boot/boot_test_util.h"
#include "tests/gpu/present_test_util.h"
#include "tests/test_util.h"

extern char** environ;

namespace {

constexpr int HANG_BOUND_MS = 120000;
constexpr int CHANNEL_TOLERANCE = 24;
constexpr double DIFFERING_PIXELS = 0.0005;

struct Shot {
    const char* name;
    int page;
    const char* lang;
    const char* controls_sub;  // YQVUZURA_CONTROLS_SUB, or null
    const char* pad = nullptr;  // a virtual gamepad's name, or null
};
const Shot k_shots[] = {
    {"general", 11, "en-US", nullptr},
    {"controls", 8, "en-US", nullptr},
    {"video", 0, "en-US", nullptr},
    {"audio", 1, "en-US", nullptr},
    {"recording", 12, "en-US", nullptr},
    {"video_ja", 0, "ja", nullptr},
    {"general_ru", 11, "ru", nullptr},
    // "Configure inputs" on the keyboard with the Open menu category: F1 and Esc as fixed rows.
    {"configure_keyboard_menu", 8, "en-US", "menu:key:right"},
    {"configure_controller_buttons", 8, "en-US", "buttons"},
    // With a virtual Xbox-type pad: its name, cut after 30 characters, and its family's labels.
    {"configure_virtual_pad", 8, "en-US", "buttons", "Virtual Xbox Series Controller for the shots"},
};

void PrintTo(const Shot& s, std::ostream* os) { *os << s.name; }

// Runs the driver in dir with the settings window opened on the page at frame 2 and a shot at
// frame 40; the exit code, or -1 when it could not start or did not end within the bound.
int run_shot(const std::string& dir, const Shot& s, const std::string& png, std::string* log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) env.push_back(*e);
    env.push_back("YQVUZURA_WINDOW=1920x1080");
    env.push_back("YQVUZURA_SETTINGS=" + dir + "/zorvrecomp.ini");
    env.push_back("YQVUZURA_MENU_AT=2");
    env.push_back("YQVUZURA_MENU_TAB=" + std::to_string(s.page));
    env.push_back(std::string("YQVUZURA_MENU_LANG=") + s.lang);
    if (s.controls_sub) env.push_back(std::string("YQVUZURA_CONTROLS_SUB=") + s.controls_sub);
    if (s.pad) env.push_back(std::string("YQVUZURA_TEST_PAD=") + s.pad);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {ZV_MENU_DRIVER, "shot", png, "40"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log_path = dir + "/driver.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, ZV_MENU_DRIVER, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    // A driver that blocks is ended after a bound far above any normal run, so that the test fails
    // instead of hanging; the bound is no timing assertion.
    int st = 0;
    pid_t done = 0;
    for (int waited = 0; (done = waitpid(pid, &st, WNOHANG)) == 0 && waited < HANG_BOUND_MS; waited += 50)
        usleep(50000);
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    *log = zvt::read_file(log_path);
    return done != 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Compares the shot with the reference of that name in tests/fixtures/menu (or writes it there
// under ZV_UPDATE_REFERENCE).
void expect_like_reference(const std::string& shot, const std::string& name, const std::string& log) {
    std::string reference = std::string(ZV_SOURCE_DIR "/tests/fixtures/menu/") + name + ".png";
    if (const char* u = getenv("ZV_UPDATE_REFERENCE"); u && *u && *u != '0') {
        std::filesystem::create_directories(std::filesystem::path(reference).parent_path());
        std::filesystem::copy_file(shot, reference, std::filesystem::copy_options::overwrite_existing);
        GTEST_SKIP() << "reference written: " << reference;
    }
    zvp::Rgba got, want;
    ASSERT_TRUE(zvp::read_png(shot, &got)) << log;
    ASSERT_TRUE(zvp::read_png(reference, &want)) << reference;
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    size_t differ = 0;
    for (u32 y = 0; y < got.h; y++)
        for (u32 x = 0; x < got.w; x++) {
            int d = 0;
            for (int c = 0; c < 3; c++) d = std::max(d, std::abs((int)got.at(x, y)[c] - (int)want.at(x, y)[c]));
            differ += d > CHANNEL_TOLERANCE;
        }
    EXPECT_LE((double)differ, DIFFERING_PIXELS * got.w * got.h) << differ << " pixels differ";
}

class PagesDisplay : public testing::TestWithParam<Shot> {};

TEST_P(PagesDisplay, ThePageLooksLikeItsReference) {
    const Shot& s = GetParam();
    zvt::TempDir dir;
    std::string shot = dir.path + "/page.png";
    std::string log;
    ASSERT_EQ(run_shot(dir.path, s, shot, &log), 0) << log;
    expect_like_reference(shot, std::string("pages_") + s.name, log);
}

// The program boots the showing sample game in a 1080-line window with the full overlay in the top
// left corner and shoots its 90th present: by then the overlay has taken its second sample, so
// every figure is the still one (the per-frame counts included), over the game's scene of that
// present.
TEST(PerfDisplay, TheFullOverlayOverTheSampleGameLooksLikeItsReference) {
    zvt::TempDir data;
    zvt::write_file(data.path + "/zorvrecomp.ini", "show_fps = top_left\nfps_advanced = 1\n");
    boot_test::Outcome r = boot_test::run_program(
        ZV_ZORVRECOMP, {boot_test::game_dir("sample_game_show"), "--play"},
        {"YQVUZURA_WINDOW=1920x1080", "YQVUZURA_MENU_LANG=en-US", "YQVUZURA_PERF_STILL=1", "YQVUZURA_WINDOW_SHOT=90",
         "YQVUZURA_EXIT_AFTER_SHOT=1", "YQVUZURA_VK_VALIDATION=1", "YQVUZURA_VK_VALIDATION_STOP=1",
         "YQVUZURA_VK_BUILD_WAIT_MS=60000"},
        nullptr, data.path);
    ASSERT_TRUE(r.exited(0)) << r.output;
    EXPECT_EQ(r.output.find("Validation Error"), std::string::npos) << r.output;
    expect_like_reference(data.path + "/build/window.png", "perf_overlay_sample_game", r.output);
}

INSTANTIATE_TEST_SUITE_P(Pages, PagesDisplay, testing::ValuesIn(k_shots),
                         [](const testing::TestParamInfo<Shot>& i) { return std::string(i.param.name); });

}  // namespace
