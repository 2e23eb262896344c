// The launcher inside the whole program, under Xvfb on lavapipe: its screenshots, its key script
// answering the first-play questions, and a window close.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/launcher/movie_maker.h"
#include "tests/boot/boot_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace boot_test;

void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const std::string& n : needles) {
        size_t found = text.find(n, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << n << "\n" << text;
        at = found + n.size();
    }
}

// A game folder the launcher takes as ready: the sample game with enough romfs files, and an
// eight-colour title movie.
struct ReadyGame {
    TempDir dir;
    std::string path;
    explicit ReadyGame(const char* sample = "sample_game") : path(dir.path + "/game") {
        fs::copy(game_dir(sample), path, fs::copy_options::recursive);
        std::string files = path + "/romfs/region_common/files";
        fs::create_directories(files);
        fs::create_directories(path + "/romfs/region_common/movie");
        for (int i = 0; i < 3900; i++) std::ofstream(files + "/f" + std::to_string(i));
        movie_make(path + "/romfs/region_common/movie/title.webm", "webm", 8);
    }
};

std::vector<std::string> launcher_env(std::vector<std::string> more) {
    more.push_back("YQVUZURA_FORCE_LAUNCHER=1");
    more.push_back("YQVUZURA_NO_UPDATE_CHECK=1");
    return more;
}

std::string settings_text(const std::string& data) {
    std::ifstream f(data + "/zorvrecomp.ini");
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Whether a PNG of the window's size was written.
bool png_of_window(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string head(24, '\0');
    if (!f.read(head.data(), 24)) return false;
    auto be32 = [&](int at) {
        return (u32)(u8)head[at] << 24 | (u32)(u8)head[at + 1] << 16 | (u32)(u8)head[at + 2] << 8 | (u8)head[at + 3];
    };
    return head.compare(1, 3, "PNG") == 0 && be32(16) == 1280 && be32(20) == 720;
}

// The RGB of one pixel of a PNG as 0xRRGGBB; ~0u when it cannot be read.
struct Png {
    std::vector<u8> px;
    u32 w = 0, h = 0;
    explicit Png(const std::string& path) {
        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&img, path.c_str())) return;
        img.format = PNG_FORMAT_RGBA;
        px.resize(PNG_IMAGE_SIZE(img));
        if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
            px.clear();
            return;
        }
        w = img.width, h = img.height;
    }
    u32 at(u32 x, u32 y) const {
        if (x >= w || y >= h) return ~0u;
        const u8* p = &px[(y * w + x) * 4];
        return (u32)p[0] << 16 | (u32)p[1] << 8 | p[2];
    }
};

int distance(u32 a, u32 b) {
    int d = 0;
    for (int s = 0; s < 24; s += 8) d = std::max(d, std::abs((int)((a >> s) & 0xFF) - (int)((b >> s) & 0xFF)));
    return d;
}

// Probes instead of whole reference pictures: the parts of the screens drawn by the launcher
// itself (the title picture, the darkening band, a dialog over the middle) at fixed points, each
// within 40 steps per channel (VP8 and the scaler move the movie's flat colours by a few steps).
TEST(LauncherRun, EveryShotTokenSavesThePictureAndEndsTheProgram) {
    ReadyGame game;
    const char* const k_tokens[] = {"", "setup", "settings", "ios", "preparing", "skipask", "fail3",
                                    "delete", "tip", "notice", "aspect"};
    for (const char* token : k_tokens) {
        SCOPED_TRACE(token);
        TempDir data;
        std::string shot = std::string("6") + (*token ? ":" : "") + token;
        Outcome r = run_program(ZV_ZORVRECOMP, {game.path},
                                launcher_env({"YQVUZURA_LAUNCHER_SHOT=" + shot, "YQVUZURA_SHOT_PATH=shot.png"}), nullptr,
                                data.path);
        EXPECT_TRUE(r.exited(0)) << r.output;
        EXPECT_NE(r.output.find("[launcher] screenshot shot.png: saved"), std::string::npos) << r.output;
        ASSERT_TRUE(png_of_window(data.path + "/shot.png"));
        Png png(data.path + "/shot.png");
        ASSERT_EQ(png.w, 1280u);
        std::string t = token;
        if (t.empty()) {
            // The title picture is the movie's second 6 at the top right, darkened at the left.
            EXPECT_LE(distance(png.at(1275, 5), movie_colour(6)), 40) << std::hex << png.at(1275, 5);
            EXPECT_GT(distance(png.at(5, 5), movie_colour(6)), 120) << std::hex << png.at(5, 5);
        }
        if (t == "tip" || t == "aspect" || t == "notice") {
            // A dialog covers the middle, where the title screen shows the picture's colour, and
            // dims the rest.
            EXPECT_GT(distance(png.at(1275, 5), movie_colour(6)), 40) << std::hex << png.at(1275, 5);
            EXPECT_GT(distance(png.at(640, 360), movie_colour(6)), 60) << std::hex << png.at(640, 360);
        }
        EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
        // The game never started.
        EXPECT_EQ(r.output.find("nnMain"), std::string::npos) << r.output;
    }
}

TEST(LauncherRun, KeyScriptAnswersTheFirstPlayQuestionsAndBootsTheGame) {
    ReadyGame game;
    TempDir data;
    Outcome r = run_program(ZV_ZORVRECOMP, {game.path}, launcher_env({"YQVUZURA_LAUNCHER_KEYS=5:enter,15:enter,25:enter"}),
                            nullptr, data.path);
    EXPECT_TRUE(r.exited(0)) << r.output;
    expect_in_order(r.output, {"[launcher] start screen (run 0): ready", "nnMain returned"});
    std::string ini = settings_text(data.path);
    EXPECT_NE(ini.find("aspect_asked = 1"), std::string::npos) << ini;
    EXPECT_NE(ini.find("menu_tip_seen = 1"), std::string::npos) << ini;
    EXPECT_NE(ini.find("aspect = original"), std::string::npos) << ini;
}

// A window close (SDL turns the termination signal into the same quit event) saves what changed
// on the launcher's screens and ends the program with 0. The "tip" shot token turns the tip's
// setting off in memory only, as a change on the Settings screen would.
TEST(LauncherRun, WindowCloseKeepsASettingChangedOnTheLauncher) {
    ReadyGame game;
    TempDir data;
    std::ofstream(data.path + "/zorvrecomp.ini") << "aspect_asked = 1\nmenu_tip_seen = 1\n";
    bool sent = false;
    Outcome r = run_program(
        ZV_ZORVRECOMP, {game.path}, launcher_env({"YQVUZURA_LAUNCHER_SHOT=1000000:tip"}),
        [&](const std::string& out, pid_t pid) {
            if (!sent && out.find("[launcher] start screen") != std::string::npos) {
                sent = true;
                kill(pid, SIGTERM);
            }
            return false;
        },
        data.path);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(r.exited(0)) << r.output;
    EXPECT_NE(r.output.find("[launcher] quitting: the window was closed"), std::string::npos) << r.output;
    std::string ini = settings_text(data.path);
    EXPECT_NE(ini.find("menu_tip_seen = 0"), std::string::npos) << ini;
    EXPECT_EQ(r.output.find("nnMain"), std::string::npos) << r.output;
}

// "Return to Launcher" shows the launcher again in the same process: its second run neither
// prepares shaders again nor counts as a first run.
TEST(LauncherRun, ReturnToLauncherPreparesShadersOnlyOnce) {
    ReadyGame game("sample_game_stay");
    TempDir data;
    std::ofstream(data.path + "/zorvrecomp.ini") << "aspect_asked = 1\nmenu_tip_seen = 1\n";
    Outcome r = run_program(
        ZV_ZORVRECOMP, {game.path},
        launcher_env({"YQVUZURA_LAUNCHER_AUTOPLAY=1", "YQVUZURA_REBOOT_AT=20:title,60:title"}),
        [](const std::string& out, pid_t) { return count(out, "[guest] sample: staying 1\n") >= 3; }, data.path);
    expect_in_order(r.output, {"[launcher] start screen (run 0): ready", "[guest] sample: staying 1\n",
                               "[launcher] start screen (run 1): ready", "[guest] sample: staying 1\n",
                               "[launcher] start screen (run 2): ready", "[guest] sample: staying 1\n"});
    // A run that prepares makes PLAY wait for it; only the first does.
    EXPECT_EQ(count(r.output, "[launcher] PLAY: waiting for the shader preparation"), 1) << r.output;
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
}

}  // namespace
