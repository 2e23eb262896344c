// The launcher inside the whole program, under Xvfb on lavapipe: its screenshots against reference
// pictures, its key script answering the first-play questions, PLAY waiting for the background
// shader preparation and its skip, "Return to Launcher", and a window close.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/launcher/movie_maker.h"
#include "tests/launcher/prep_fixture.h"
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

// Pixels of two pictures of one size whose channels differ by more than `tolerance` somewhere;
// -1 when the sizes differ or a picture is missing.
long differing(const Png& a, const Png& b, int tolerance) {
    if (a.px.empty() || a.w != b.w || a.h != b.h) return -1;
    long n = 0;
    for (u32 y = 0; y < a.h; y++)
        for (u32 x = 0; x < a.w; x++) n += distance(a.at(x, y), b.at(x, y)) > tolerance;
    return n;
}

// Every screenshot token against its reference picture in tests/launcher/data ("title" for the
// plain shot): a pixel differs when one of its channels differs by more than 24, and at most
// 0.2 % of the pixels (1,843 of 1280 x 720) may differ. That is room for text edges to round apart
// between Mesa versions and for PLAY's sparkles, which follow the clock (a few hundred pixels),
// while a dialog, a row, a status line or the title picture going missing changes far more. The
// shot is the 30th frame, by which ImGui's dimming behind a dialog has settled at any frame rate.
// YQVUZURA_UPDATE_REFERENCES=1 writes the references anew: only ever on purpose, then look at them.
constexpr int CHANNEL_TOLERANCE = 24;
constexpr long DIFFERING_PER_MILLE = 2;

struct ShotCase {
    const char* token;  // after "30:"; empty: no token
    const char* name;   // the reference picture's name
    const char* ini;    // the settings file's text
    const char* env = nullptr;  // one more variable, or null
};
// The tip comes after the picture-shape question, which is answered for its shot. The font hook's
// file is drawn in and named over the title screen.
const ShotCase k_shot_cases[] = {
    {"", "title", ""},
    {"", "font", "", "YQVUZURA_LAUNCHER_FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf"},
    {"setup", "setup", ""},
    {"settings", "settings", ""},
    {"ios", "ios", ""},
    {"preparing", "preparing", ""},
    {"skipask", "skipask", ""},
    {"fail3", "fail", ""},
    {"delete", "delete", ""},
    {"tip", "tip", "aspect_asked = 1\n"},
    {"notice", "notice", ""},
    {"aspect", "shape_question", ""},
};

void PrintTo(const ShotCase& c, std::ostream* os) { *os << c.name; }

class LauncherShot : public testing::TestWithParam<ShotCase> {};

TEST_P(LauncherShot, SavesThePictureOfItsReferenceAndEndsTheProgram) {
    const ShotCase& c = GetParam();
    bool update = getenv("YQVUZURA_UPDATE_REFERENCES") != nullptr;
    ReadyGame game;
    TempDir data;
    std::ofstream(data.path + "/zorvrecomp.ini") << c.ini;
    std::string shot = std::string("30") + (*c.token ? ":" : "") + c.token;
    std::vector<std::string> env = {"YQVUZURA_LAUNCHER_SHOT=" + shot, "YQVUZURA_SHOT_PATH=shot.png"};
    if (c.env) env.push_back(c.env);
    Outcome r = run_program(ZV_ZORVRECOMP, {game.path}, launcher_env(env), nullptr, data.path);
    EXPECT_TRUE(r.exited(0)) << r.output;
    EXPECT_NE(r.output.find("[launcher] screenshot shot.png: saved"), std::string::npos) << r.output;
    ASSERT_TRUE(png_of_window(data.path + "/shot.png"));
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
    // The game never started.
    EXPECT_EQ(r.output.find("nnMain"), std::string::npos) << r.output;
    std::string ref = std::string(ZV_SOURCE_DIR "/tests/launcher/data/shot_") + c.name + ".png";
    if (update) {
        fs::copy_file(data.path + "/shot.png", ref, fs::copy_options::overwrite_existing);
        return;
    }
    Png png(data.path + "/shot.png"), want(ref);
    ASSERT_FALSE(want.px.empty()) << ref;
    long bad = differing(png, want, CHANNEL_TOLERANCE);
    EXPECT_GE(bad, 0) << "the sizes differ";
    EXPECT_LE(bad, (long)png.w * png.h * DIFFERING_PER_MILLE / 1000) << "against " << ref;
    if (!*c.token && !c.env) {
        // The title picture is the movie's second 6 at the top right, darkened at the left.
        EXPECT_LE(distance(png.at(1275, 5), movie_colour(6)), 40) << std::hex << png.at(1275, 5);
        EXPECT_GT(distance(png.at(5, 5), movie_colour(6)), 120) << std::hex << png.at(5, 5);
    }
    std::string t = c.token;
    if (t == "tip" || t == "aspect" || t == "notice") {
        // A dialog covers the middle, where the title screen shows the picture's colour, and
        // dims the rest.
        EXPECT_GT(distance(png.at(1275, 5), movie_colour(6)), 40) << std::hex << png.at(1275, 5);
        EXPECT_GT(distance(png.at(640, 360), movie_colour(6)), 60) << std::hex << png.at(640, 360);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryToken, LauncherShot, testing::ValuesIn(k_shot_cases),
                         [](const testing::TestParamInfo<ShotCase>& i) { return std::string(i.param.name); });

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

// The background preparation's work: enough programs that it outlasts PLAY at the first frame on
// any machine, and (for the skip) enough that it outlasts the skip's second by far.
constexpr int PREP_PROGRAMS_SHORT = 24;
constexpr int PREP_PROGRAMS_LONG = 3000;

// Settings whose first-play questions were answered, so PLAY plays at once.
void answered_settings(const std::string& data) {
    std::ofstream(data + "/zorvrecomp.ini") << "aspect_asked = 1\nmenu_tip_seen = 1\n";
}

// PLAY while the background preparation runs waits for it (the launcher keeps drawing its frames)
// and plays once it has ended, or once YQVUZURA_LAUNCHER_SKIP_AT has skipped it.
TEST(LauncherRun, PlayDuringThePreparationWaitsForItAndTheSkipHookCutsItShort) {
    struct Case {
        const char* what;
        int programs;
        const char* skip_at;  // null: no skip
        const char* prepared;  // the preparation's own summary, before the launcher plays
        const char* ending;
    } cases[] = {
        {"waits until done", PREP_PROGRAMS_SHORT, nullptr, "[shader] prepared 48 + 0 seen before, not found 0 (",
         "[launcher] shader preparation done: playing"},
        {"skipped", PREP_PROGRAMS_LONG, "0.5", ", skipped (", "[launcher] shader preparation skipped: playing"},
    };
    ReadyGame game;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        answered_settings(data.path);
        ASSERT_TRUE(prep_fixture_write(game.path, data.path + "/keys.txt", c.programs));
        // The skipped run asks for PLAY through YQVUZURA_LAUNCHER_PLAY_AT (due at once), the other
        // through YQVUZURA_LAUNCHER_AUTOPLAY.
        std::vector<std::string> env = {c.skip_at ? "YQVUZURA_LAUNCHER_PLAY_AT=0" : "YQVUZURA_LAUNCHER_AUTOPLAY=1",
                                        "YQVUZURA_SHADER_LIST=" + data.path + "/keys.txt"};
        if (c.skip_at) env.push_back(std::string("YQVUZURA_LAUNCHER_SKIP_AT=") + c.skip_at);
        Outcome r = run_program(ZV_ZORVRECOMP, {game.path}, launcher_env(env), nullptr, data.path);
        EXPECT_TRUE(r.exited(0)) << r.output;
        expect_in_order(r.output, {"[launcher] start screen (run 0): ready",
                                   "[launcher] PLAY: waiting for the shader preparation", c.prepared,
                                   "[launcher] background shader preparation: ", c.ending, "nnMain returned"});
        EXPECT_EQ(count(r.output, "[launcher] PLAY: waiting"), 1) << r.output;
        EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
    }
}

// YQVUZURA_LAUNCHER_PREPARE runs the first run's preparation in the foreground as a job, with no
// background preparation to wait for, and YQVUZURA_LAUNCHER_AUTOPLAY then plays when it ends.
TEST(LauncherRun, ThePrepareHookPreparesInTheForegroundAndThenPlays) {
    ReadyGame game;
    TempDir data;
    answered_settings(data.path);
    ASSERT_TRUE(prep_fixture_write(game.path, data.path + "/keys.txt", PREP_PROGRAMS_SHORT));
    Outcome r = run_program(ZV_ZORVRECOMP, {game.path},
                            launcher_env({"YQVUZURA_LAUNCHER_PREPARE=1", "YQVUZURA_LAUNCHER_AUTOPLAY=1",
                                          "YQVUZURA_SHADER_LIST=" + data.path + "/keys.txt"}),
                            nullptr, data.path);
    EXPECT_TRUE(r.exited(0)) << r.output;
    expect_in_order(r.output, {"[launcher] start screen (run 0): ready",
                               "[shader] prepared 48 + 0 seen before, not found 0 (", "nnMain returned"});
    EXPECT_EQ(r.output.find("[launcher] PLAY: waiting"), std::string::npos) << r.output;
    EXPECT_EQ(count(r.output, "[shader] prepared "), 1) << r.output;
}

// YQVUZURA_LAUNCHER_DELETE deletes the game files when they are the data folder's own, and
// refuses anywhere else; the launcher then shows what is missing.
TEST(LauncherRun, TheDeleteHookDeletesOnlyTheDataFoldersGameFiles) {
    struct Case {
        const char* what;
        bool inside;
        const char* log;
    } cases[] = {
        {"the data folder's game files", true, "[launcher] delete 0.0 GB: ok -> "},
        {"game files elsewhere", false, "[launcher] delete 0.0 GB: refused -> \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadyGame game;
        TempDir data;
        std::string root = game.path;
        if (c.inside) {
            root = data.path + "/extracted";
            fs::rename(game.path, root);
        }
        Outcome r = run_program(ZV_ZORVRECOMP, {root},
                                launcher_env({"YQVUZURA_LAUNCHER_DELETE=1", "YQVUZURA_LAUNCHER_SHOT=3",
                                              "YQVUZURA_SHOT_PATH=shot.png"}),
                                nullptr, data.path);
        EXPECT_TRUE(r.exited(0)) << r.output;
        EXPECT_NE(r.output.find(c.log), std::string::npos) << r.output;
        EXPECT_EQ(fs::exists(root + "/exefs/main"), !c.inside);
        EXPECT_EQ(fs::exists(root + "/romfs/region_common/movie/title.webm"), !c.inside);
        EXPECT_EQ(r.output.find("nnMain"), std::string::npos) << r.output;
    }
}

// A curl stand-in first on PATH for the update check: it notes each start with its process id,
// then runs `then` (by default: answer with a release newer than this build).
struct FakeCurl {
    TempDir bin;
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    std::string calls = bin.path + "/calls";
    explicit FakeCurl(const std::string& then = "echo '[{\"tag_name\": \"v9.0.0\"}]'") {
        std::ofstream(bin.path + "/curl") << "#!/bin/sh\necho $$ >> '" << calls << "'\n" << then << "\n";
        chmod((bin.path + "/curl").c_str(), 0755);
        setenv("PATH", (bin.path + ":" + old_path).c_str(), 1);
    }
    ~FakeCurl() { setenv("PATH", old_path.c_str(), 1); }
    std::vector<pid_t> starts() const {
        std::ifstream f(calls);
        std::vector<pid_t> pids;
        for (pid_t p; f >> p;) pids.push_back(p);
        return pids;
    }
};

// Whether a process is gone (or only a zombie waiting for its new parent to reap it).
bool gone(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return true;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// QUIT and a window close while the update check's curl hangs: the program ends with 0 through its
// exit path, which ends the child process groups, so no curl outlives it.
TEST(LauncherRun, QuitAndWindowCloseLeaveNoUpdateCheckRunning) {
    struct Case {
        const char* what;
        const char* keys;  // YQVUZURA_LAUNCHER_KEYS; null: a window close instead
        const char* why;
    } cases[] = {
        {"window close", nullptr, "[launcher] quitting: the window was closed"},
        {"QUIT", "YQVUZURA_LAUNCHER_KEYS=120:down,130:down,140:enter", "[launcher] quitting: QUIT"},
    };
    ReadyGame game;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        answered_settings(data.path);
        FakeCurl curl("exec sleep 120");
        std::vector<std::string> env = {"YQVUZURA_FORCE_LAUNCHER=1"};
        if (c.keys) env.push_back(c.keys);
        bool sent = false;
        Outcome r = run_program(
            ZV_ZORVRECOMP, {game.path}, env,
            [&](const std::string& out, pid_t pid) {
                if (!c.keys && !sent && out.find("[launcher] start screen") != std::string::npos &&
                    !curl.starts().empty()) {
                    sent = true;
                    kill(pid, SIGTERM);
                }
                return false;
            },
            data.path);
        EXPECT_TRUE(r.exited(0)) << r.output;
        EXPECT_NE(r.output.find(c.why), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("nnMain"), std::string::npos) << r.output;
        std::vector<pid_t> pids = curl.starts();
        ASSERT_EQ(pids.size(), 1u) << "the update check ran";
        bool ended = false;
        for (int i = 0; i < 100 && !(ended = gone(pids[0])); i++) usleep(20000);
        EXPECT_TRUE(ended) << "curl " << pids[0] << " outlived the launcher";
        if (!ended) kill(pids[0], SIGKILL);
    }
}

// "Return to Launcher" shows the launcher again in the same process: its later runs start neither
// a second update check nor a second shader preparation, so only the first run's PLAY waits.
TEST(LauncherRun, ReturnToLauncherChecksForUpdatesAndPreparesShadersOnlyOnce) {
    ReadyGame game("sample_game_stay");
    TempDir data;
    answered_settings(data.path);
    ASSERT_TRUE(prep_fixture_write(game.path, data.path + "/keys.txt", PREP_PROGRAMS_SHORT));
    FakeCurl curl;
    Outcome r = run_program(
        ZV_ZORVRECOMP, {game.path},
        {"YQVUZURA_FORCE_LAUNCHER=1", "YQVUZURA_LAUNCHER_AUTOPLAY=1", "YQVUZURA_REBOOT_AT=20:title,60:title",
         "YQVUZURA_SHADER_LIST=" + data.path + "/keys.txt"},
        [](const std::string& out, pid_t) { return count(out, "[guest] sample: staying 1\n") >= 3; }, data.path);
    expect_in_order(r.output, {"[launcher] start screen (run 0): ready", "[launcher] PLAY: waiting for the shader preparation",
                               "[launcher] shader preparation done: playing", "[guest] sample: staying 1\n",
                               "[launcher] start screen (run 1): ready", "[guest] sample: staying 1\n",
                               "[launcher] start screen (run 2): ready", "[guest] sample: staying 1\n"});
    EXPECT_EQ(count(r.output, "[launcher] PLAY: waiting for the shader preparation"), 1) << r.output;
    EXPECT_EQ(count(r.output, "[shader] prepared "), 1) << r.output;
    EXPECT_EQ(count(r.output, "[launcher] update available: v9.0.0"), 1) << r.output;
    EXPECT_EQ(curl.starts().size(), 1u);
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
}

}  // namespace
