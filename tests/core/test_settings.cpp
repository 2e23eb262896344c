// The settings file, run for real: every case loads and saves in a forked child (loading happens
// once per process), in its own temporary folder, and hands g_settings and its log back.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/settings.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;

namespace {

using zvt::exists;
using zvt::read_file;
using zvt::TempDir;
using zvt::write_file;

// What one child process left behind. s and out keep their empty defaults when the child ended
// before sending its settings, so tests look at ran() or status before they trust them.
struct Child {
    Settings s{};     // g_settings when the child's work was done
    std::string out;  // what the work returned
    std::string log;  // the child's standard error
    int status = 0;
    // The exit code means something only after a normal exit, hence the order. Death by a signal
    // and the exit code 3 of a failed chdir both give false.
    bool ran() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Reads until end of file and then closes fd, so the caller gives up ownership. End of file comes
// only once every copy of the pipe's write end is closed, in the parent as well as in the child.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // A signal that interrupts the read is no end of data, so the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
}

// A pipe may take fewer bytes than offered, so this goes on from where the last write stopped. On
// an error it gives up silently, and the reader sees the shortfall as missing bytes.
void write_all(int fd, const void* data, size_t len) {
    const char* p = (const char*)data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= (size_t)n;
    }
}

// Runs work in a fresh process whose working folder is dir and whose environment holds only the
// given settings-related variables.
Child run_child(const std::string& dir, const std::map<std::string, std::string>& env,
                const std::function<std::string()>& work) {
    // One pipe carries standard error. The other carries the raw bytes of g_settings followed by
    // the string from work. Both sides run the same program, so sizeof(Settings) is enough to
    // split them again.
    int log_pipe[2], out_pipe[2];
    if (pipe(log_pipe) != 0 || pipe(out_pipe) != 0) abort();
    // The child starts with a copy of this process's memory. No test here loads settings in the
    // parent, so every child finds them not yet loaded.
    pid_t pid = fork();
    if (pid == 0) {
        close(log_pipe[0]);
        close(out_pipe[0]);
        dup2(log_pipe[1], 2);
        // The variables of whoever runs the tests are removed before the case's own are set.
        // Otherwise a local LANG or settings path would change the results.
        for (const char* v : {"YQVUZURA_SETTINGS", "YQVUZURA_INTEGRATED", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(v);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // The folder is changed before work runs, because the settings file is opened by a
        // relative name. A distinct exit code makes ran() false if that fails.
        if (chdir(dir.c_str()) != 0) _exit(3);
        std::string out = work();
        // The settings go first, since their size is fixed and the string's is not. They are
        // copied after work has returned, so they show its final state.
        write_all(out_pipe[1], &g_settings, sizeof g_settings);
        write_all(out_pipe[1], out.data(), out.size());
        // Leaves without exit handlers and without flushing stdio buffers copied from the parent,
        // which could print test output twice. Returning instead would let the child carry on with
        // the remaining tests.
        _exit(0);
    }
    // The parent's copies of the write ends have to be closed before draining, or the reads below
    // would wait forever.
    close(log_pipe[1]);
    close(out_pipe[1]);
    Child c;
    // The log reaches its end only when the child exits, and the other pipe is read after that.
    // The settings and the returned string must therefore fit together in the pipe's buffer, so
    // work should return short strings.
    c.log = drain(log_pipe[0]);
    std::string out = drain(out_pipe[0]);
    // Waiting comes after both reads, because a child blocked on a full pipe could not exit.
    waitpid(pid, &c.status, 0);
    // Fewer bytes than one Settings mean that the child stopped early, so s and out stay at their
    // defaults.
    if (out.size() >= sizeof(Settings)) {
        memcpy(&c.s, out.data(), sizeof(Settings));
        c.out = out.substr(sizeof(Settings));
    }
    return c;
}

// The usual work for a child: one load, one save, and the save's result as text, since a string is
// all that run_child hands back besides the settings and the log.
std::string load_and_save() {
    settings_load();
    return settings_save() ? "saved" : "failed";
}

// The first line of every saved file. It is compared byte for byte as part of k_full_file, so a
// change of wording in the writer has to be made here too.
const std::string k_header =
    "# ZORV Vuvavu settings (edited from the in-game menu: F1, Esc, or Minus+Plus on a controller)\n";

// Every setting away from its default, in the exact form the writer produces.
const std::string k_full_file = k_header +
    "aspect = original\n"
    "fullscreen = 1\n"
    "volume = 0.35\n"
    "audio_output = 5.1\n"
    "reverb = 0\n"
    "movie_audio = 0\n"
    "record_quality = high\n"
    "record_fps = 30\n"
    "record_sound = 0\n"
    "record_dot = 0\n"
    "show_fps = bottom_right\n"
    "fps_corner = bottom_right\n"
    "fps_advanced = 1\n"
    "frame_interp = 1\n"
    "upscaler = bilinear\n"
    "antialias = smaa\n"
    "shadows = 4x\n"
    "ambient_occlusion = off\n"
    "resolution = 3x\n"
    "dynamic_resolution = 1\n"
    "dynamic_min = 720\n"
    "fps_target = mixed\n"
    "touch_controls = always\n"
    "touch_opacity = 0.45\n"
    "touch_stick_fixed = 1\n"
    "touch_hide_xy_hud = 0\n"
    "touch_edit_button = 0\n"
    "touch_size = 1.25\n"
    "touch_dpad = 1\n"
    "touch_ctl_stick = 0.1250, 0.7500, 1.50, 0\n"
    "touch_ctl_a = -1.0000, -1.0000, 1.00, 1\n"
    "touch_ctl_edit = -1.0000, -1.0000, 0.80, 0\n"
    "rumble = 0\n"
    "rumble_strength = 40\n"
    "controller_light = 0\n"
    "background_input = 0\n"
    "pause_unfocused = 1\n"
    "remember_window = 1\n"
    "window_size = 1600x900\n"
    "prompts = playstation\n"
    "face_buttons_by_label = 1\n"
    "language = zh-Hant\n"
    "aspect_asked = 1\n"
    "menu_tip_seen = 1\n"
    "onedrive_kept = 1\n"
    "screen_filter = gameboy_color\n"
    "bind_pad_a = south\n"
    "bind_pad_menu1 = back+start\n"
    "bind_key_up = W\n";

}  // namespace

// Saves with no file present and compares the result with a stored file. That pins every default
// along with the order and number format of the lines, so a changed default also needs a new
// settings_defaults.ini.
TEST(Settings, DefaultsSaveMatchesGoldenFile) {
    TempDir dir;
    Child c = run_child(dir.path, {}, load_and_save);
    ASSERT_TRUE(c.ran()) << c.log;
    EXPECT_EQ(c.out, "saved");
    // No file yet: nothing is logged and the two first-start questions are still to be asked.
    EXPECT_EQ(c.log, "");
    EXPECT_FALSE(c.s.aspect_asked);
    EXPECT_FALSE(c.s.menu_tip_seen);
    EXPECT_EQ(read_file(dir / "zorvrecomp.ini"), read_file(ZV_SOURCE_DIR "/tests/core/data/settings_defaults.ini"));
    // No temporary file may stay behind after a successful save.
    EXPECT_FALSE(exists(dir / "zorvrecomp.ini.tmp"));
}

// Loads a file in the writer's own format and expects the same bytes back. A setting that is read
// but not written, or written in another form, shows up as a difference.
TEST(Settings, LoadThenSaveIsByteIdentical) {
    TempDir dir;
    write_file(dir / "zorvrecomp.ini", k_full_file);
    Child c = run_child(dir.path, {}, load_and_save);
    ASSERT_TRUE(c.ran()) << c.log;
    EXPECT_EQ(c.out, "saved");
    EXPECT_EQ(c.log, "[settings] loaded zorvrecomp.ini\n");
    EXPECT_EQ(read_file(dir / "zorvrecomp.ini"), k_full_file);
    // The language is kept as an index into g_language_codes, where zh-Hant is 11.
    EXPECT_EQ(c.s.language, 11);
    EXPECT_EQ(c.s.window_width, 1600);
    // Index 0 is the stick. Its line "0.1250, 0.7500, 1.50, 0" gives x 0.125 and y 0.75, so [0][1]
    // is the second number.
    EXPECT_TRUE(c.s.touch_placed[0]);
    EXPECT_FLOAT_EQ(c.s.touch_pos[0][1], 0.75f);

    // The same through YQVUZURA_SETTINGS, from another folder.
    TempDir other;
    write_file(other / "mine.ini", k_full_file);
    // The working folder still holds its own zorvrecomp.ini, so the path in the log is what proves
    // that the variable won.
    c = run_child(dir.path, {{"YQVUZURA_SETTINGS", other / "mine.ini"}}, load_and_save);
    ASSERT_TRUE(c.ran()) << c.log;
    EXPECT_EQ(c.log, "[settings] loaded " + other / "mine.ini" + "\n");
    EXPECT_EQ(read_file(other / "mine.ini"), k_full_file);
}

// Each row is one input file, a check on the loaded settings, and text the next save must or must
// not contain. A row runs in its own folder and process, so no value carries over to the next.
TEST(Settings, EdgeCasesLoadAndSaveAsDocumented) {
    using Check = std::function<void(const Settings&)>;
    struct Case {
        std::string file;
        // Null where the row is only about the saved text, as with bindings.
        Check check;
        std::string saved_line;  // a line the following save must contain ("" for none)
        std::string not_saved;   // text the following save must not contain
    };
    // The prefix "bind_pad_" has 9 characters, so 54 more make a key of 63 and 55 more one of 64.
    const std::string long_key63 = "bind_pad_" + std::string(54, 'k');
    const std::string long_key64 = "bind_pad_" + std::string(55, 'k');
    // A value of 200 characters.
    const std::string long_value = std::string(100, 'a') + std::string(100, 'b');
    // 255 characters, then text that looks like a line of its own but is the same line's tail.
    const std::string overlong = "bind_pad_zz = " + std::string(255 - 14, 'y') + "fullscreen = 1\n";
    // Odd values are treated differently by setting. Volume 3 is held to 2.00 and resolution 8x to
    // 4x, 67% moves to 75%, but rumble_strength 10 becomes 100 and dynamic_min 500 becomes 540. An
    // empty file still counts as an existing one, so aspect_asked and menu_tip_seen load as true,
    // unlike with no file at all. When a key is repeated, the later line wins.
    const Case cases[] = {
        {"", [](const Settings& s) { EXPECT_TRUE(s.aspect_asked); EXPECT_TRUE(s.menu_tip_seen); }, "aspect_asked = 1", ""},
        {"fullscreen = 1\n", [](const Settings& s) { EXPECT_TRUE(s.fullscreen); EXPECT_TRUE(s.aspect_asked); EXPECT_TRUE(s.menu_tip_seen); }, "", ""},
        {"aspect_asked = 0\n", [](const Settings& s) { EXPECT_FALSE(s.aspect_asked); EXPECT_TRUE(s.menu_tip_seen); }, "aspect_asked = 0", ""},
        {"resolution = 8x\n", [](const Settings& s) { EXPECT_EQ(s.resolution, 4); EXPECT_FALSE(s.resolution_auto); }, "resolution = 4x", ""},
        {"resolution = 67%\n", [](const Settings& s) { EXPECT_EQ(s.resolution, 10); }, "resolution = 75%", ""},
        {"resolution = 0x\n", [](const Settings& s) { EXPECT_EQ(s.resolution, 0); EXPECT_FALSE(s.resolution_auto); }, "resolution = match", ""},
        {"resolution = match\n", [](const Settings& s) { EXPECT_EQ(s.resolution, 0); EXPECT_FALSE(s.resolution_auto); }, "resolution = match", ""},
        {"resolution = dynamic\n", [](const Settings& s) { EXPECT_TRUE(s.dynamic_resolution); EXPECT_EQ(s.resolution, 0); }, "dynamic_resolution = 1", ""},
        {"show_fps = 1\n", [](const Settings& s) { EXPECT_EQ(s.show_fps, 2); EXPECT_EQ(s.fps_corner, 2); }, "fps_corner = top_right", ""},
        {"show_fps = bottom_left\nfps_corner = top_right\n", [](const Settings& s) { EXPECT_EQ(s.fps_corner, 3); }, "fps_corner = bottom_left", ""},
        {"volume = 3\n", [](const Settings& s) { EXPECT_EQ(s.volume, 2.0f); }, "volume = 2.00", ""},
        {"volume = -0.5\n", [](const Settings& s) { EXPECT_EQ(s.volume, 0.0f); }, "volume = 0.00", ""},
        {"volume = nan\ntouch_size = inf\n", [](const Settings& s) { EXPECT_EQ(s.volume, 1.0f); EXPECT_EQ(s.touch_size, 1.0f); }, "volume = 1.00", ""},
        {"rumble_strength = 10\n", [](const Settings& s) { EXPECT_EQ(s.rumble_strength, 100); }, "rumble_strength = 100", ""},
        {"rumble_strength = 99999999999\n", [](const Settings& s) { EXPECT_EQ(s.rumble_strength, 100); }, "", ""},
        {"upscaler = metalfx\n", [](const Settings& s) { EXPECT_EQ(s.upscaler, 2); EXPECT_FALSE(s.upscaler_auto); }, "upscaler = fsr1", ""},
        {"language = zh-TW\n", [](const Settings& s) { EXPECT_EQ(s.language, 11); }, "language = zh-Hant", ""},
        {"language = zh-CN\n", [](const Settings& s) { EXPECT_EQ(s.language, 10); }, "language = zh-Hans", ""},
        {"language = sv\n", [](const Settings& s) { EXPECT_EQ(s.language, 0); }, "language = auto", ""},
        {"dynamic_min = 500\n", [](const Settings& s) { EXPECT_EQ(s.dynamic_min, 540); }, "", ""},
        {"record_fps = 30\n", [](const Settings& s) { EXPECT_EQ(s.record_fps, 1); }, "record_fps = 30", ""},
        {"shadows = high\n", [](const Settings& s) { EXPECT_EQ(s.shadows, 3); }, "shadows = 2x", ""},
        {"aspect = Original\n", [](const Settings& s) { EXPECT_EQ(s.aspect, 0); }, "aspect = unlocked", ""},
        {"metal_hud = 1\n", [](const Settings& s) { EXPECT_TRUE(s.metal_hud); }, "", "metal_hud"},
        {"fullscreen = 1\r\nreverb = 0\r\n", [](const Settings& s) { EXPECT_TRUE(s.fullscreen); EXPECT_FALSE(s.reverb); }, "", ""},
        {"  fullscreen=1\nfullscreen = 0\n", [](const Settings& s) { EXPECT_FALSE(s.fullscreen); }, "fullscreen = 0", ""},
        {"touch_ctl_a = 0.5, 0.25\n",
         [](const Settings& s) {
             // Two of the four numbers are enough to place a control. The missing scale becomes 1
             // and the missing flag false, and the save then writes all four.
             EXPECT_TRUE(s.touch_placed[1]);
             EXPECT_EQ(s.touch_pos[1][0], 0.5f);
             EXPECT_EQ(s.touch_pos[1][1], 0.25f);
             EXPECT_EQ(s.touch_scale[1], 1.0f);
             EXPECT_FALSE(s.touch_flag[1]);
         },
         "touch_ctl_a = 0.5000, 0.2500, 1.00, 0", ""},
        {"touch_ctl_bogus = 0.5, 0.5, 1, 1\ntouch_ctl_b = 0.5\n", [](const Settings& s) { EXPECT_FALSE(s.touch_placed[2]); }, "", "touch_ctl"},
        {"window_size = 1280x720\n", [](const Settings& s) { EXPECT_EQ(s.window_width, 1280); EXPECT_EQ(s.window_height, 720); }, "window_size = 1280x720", ""},
        {"window_size = 0x720\n", [](const Settings& s) { EXPECT_EQ(s.window_width, 0); }, "", "window_size"},
        // Binding lines that name no slot or button are dropped, whatever their length.
        {long_key63 + " = a\n" + long_key64 + " = b\n", nullptr, "", "bind_pad_k"},
        {"bind_pad_long = " + long_value + "\n", nullptr, "", "bind_pad_long"},
        {"bind_pad_b = " + std::string(200, 'x') + "\nbind_pad_y = south\n", nullptr, "bind_pad_y = south\n",
         "bind_pad_b"},
        {overlong, [](const Settings& s) { EXPECT_FALSE(s.fullscreen); }, "", "fullscreen = 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("file: " + c.file);
        TempDir dir;
        write_file(dir / "zorvrecomp.ini", c.file);
        Child r = run_child(dir.path, {}, load_and_save);
        ASSERT_TRUE(r.ran()) << r.log;
        EXPECT_EQ(r.out, "saved");
        // The check runs here on the copied settings, because a failed expectation inside the
        // child would be recorded only in that process and lost.
        if (c.check) c.check(r.s);
        std::string saved = read_file(dir / "zorvrecomp.ini");
        if (!c.saved_line.empty()) {
            EXPECT_NE(saved.find(c.saved_line), std::string::npos) << saved;
        }
        // Searching for an empty string finds it at position 0, so without this guard each row
        // that leaves not_saved empty would fail.
        if (!c.not_saved.empty()) {
            EXPECT_EQ(saved.find(c.not_saved), std::string::npos) << saved;
        }
    }
}

// Walks the whole code table, so a language added to it is covered without a new case here.
TEST(Settings, EveryLanguageCodeRoundTrips) {
    for (int i = 0; i < SETTINGS_LANGUAGES; i++) {
        SCOPED_TRACE(g_language_codes[i]);
        TempDir dir;
        std::string line = std::string("language = ") + g_language_codes[i] + "\n";
        write_file(dir / "zorvrecomp.ini", line);
        Child r = run_child(dir.path, {}, load_and_save);
        ASSERT_TRUE(r.ran()) << r.log;
        // The table position itself is the stored value. Reordering g_language_codes would also
        // break the fixed numbers in other tests, such as 5 for de and 11 for zh-Hant.
        EXPECT_EQ(r.s.language, i);
        // The searched text includes the line break, so a longer code that merely starts with this
        // one would not match.
        EXPECT_NE(read_file(dir / "zorvrecomp.ini").find(line), std::string::npos);
    }
}

TEST(Settings, BadLinesKeepDefaultsAndLoseNothingElse) {
    TempDir dir;
    // Broken lines surround good ones. Volume appears twice, first as "loud", which is ignored,
    // then as 0.5, which must count. Of the two bindings, x names no button while y names dpad_up
    // and is kept.
    write_file(dir / "zorvrecomp.ini",
               "garbage without equals\n"
               "= no key\n"
               "novalue =\n"
               "novalue2 =    \n"
               "\xff\xfe\x01 binary = \x02\n"
               "unknown_key = 5\n"
               "volume = loud\n"
               "reverb = yes\n"
               "rumble_strength = strong\n"
               "dynamic_min = lots\n"
               "window_size = big\n"
               "screen_filter = sepia\n"
               "fps_corner = middle\n"
               "bind_pad_x = y\n"
               "bind_pad_y = dpad_up\n"
               "fullscreen = 1\n"
               "language = de\n"
               "volume = 0.5\n"
               "record_quality = high\n");
    Child r = run_child(dir.path, {}, load_and_save);
    ASSERT_TRUE(r.ran()) << r.log;
    const Settings& s = r.s;
    // The good lines all count, the later volume line included.
    EXPECT_TRUE(s.fullscreen);
    EXPECT_EQ(s.language, 5);
    EXPECT_EQ(s.volume, 0.5f);
    EXPECT_EQ(s.record_quality, 2);
    // Values that are no number leave the setting as it was.
    EXPECT_TRUE(s.reverb);
    // The numbers from here to fps_corner are the defaults, which shows that a rejected value is
    // neither read as 0 nor pushed to a limit.
    EXPECT_EQ(s.rumble_strength, 100);
    EXPECT_EQ(s.dynamic_min, 540);
    EXPECT_EQ(s.window_width, 0);
    EXPECT_EQ(s.screen_filter, 0);
    EXPECT_EQ(s.fps_corner, 1);
    std::string saved = read_file(dir / "zorvrecomp.ini");
    for (const char* line : {"fullscreen = 1\n", "language = de\n", "volume = 0.50\n", "record_quality = high\n",
                             "reverb = 1\n", "bind_pad_y = dpad_up\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line;
    EXPECT_EQ(saved.find("bind_pad_x"), std::string::npos) << "a binding to no button is dropped";
    // The save writes known settings only and does not copy the old text, so unknown keys and
    // garbage are gone after one round trip.
    EXPECT_EQ(saved.find("unknown_key"), std::string::npos);
    EXPECT_EQ(saved.find("garbage"), std::string::npos);
}

// A NUL byte ends the text of its own line only: the line after it still counts.
TEST(Settings, ANulByteInALineLeavesTheNextLineCounting) {
    TempDir dir;
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes, as a plain literal turned into a string would end
    // at the first one. The NUL stands after a value, alone on a line, inside a key, and early in
    // a line of over 300 characters, where the reader must still find the real line end.
    write_file(dir / "zorvrecomp.ini",
               "fullscreen = 1\0 and the rest\n"s
               "language = de\n"
               "\0\n"s
               "volume = 0.5\n"
               "reverb\0 = 1\n"s
               "record_quality = high\n"
               "dynamic_min = 7\0"s + std::string(300, 'x') + "\n"
               "shadows = 4x\n");
    Child r = run_child(dir.path, {}, load_and_save);
    ASSERT_TRUE(r.ran()) << r.log;
    EXPECT_TRUE(r.s.fullscreen) << "the text before the NUL counts";
    EXPECT_EQ(r.s.language, 5);
    EXPECT_EQ(r.s.volume, 0.5f);
    EXPECT_EQ(r.s.record_quality, 2);
    EXPECT_EQ(r.s.shadows, 5) << "the line after a long line with a NUL counts";
}

// Covers which file a load picks and what it does to the folder. A lone yqrecomp.ini is renamed to
// zorvrecomp.ini. If both exist, the older one is neither read nor moved, and a path from the
// environment turns the rename off.
TEST(Settings, MissingFileAndOlderName) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // before
        bool use_env;                              // YQVUZURA_SETTINGS names "custom.ini"
        bool fullscreen;
        std::map<std::string, std::string> after;  // "" means the file must not exist
    };
    const Case cases[] = {
        {"no file", {}, false, false, {{"zorvrecomp.ini", ""}}},
        {"older name only", {{"yqrecomp.ini", "fullscreen = 1\n"}}, false, true,
         {{"yqrecomp.ini", ""}, {"zorvrecomp.ini", "fullscreen = 1\n"}}},
        {"both names", {{"yqrecomp.ini", "fullscreen = 1\n"}, {"zorvrecomp.ini", "fullscreen = 0\n"}}, false, false,
         {{"yqrecomp.ini", "fullscreen = 1\n"}, {"zorvrecomp.ini", "fullscreen = 0\n"}}},
        {"path from the environment", {{"yqrecomp.ini", "fullscreen = 1\n"}}, true, false,
         {{"yqrecomp.ini", "fullscreen = 1\n"}, {"zorvrecomp.ini", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, text] : c.files) write_file(dir / name, text);
        std::map<std::string, std::string> env;
        // This file is never created, so the row also shows that a missing named file does not
        // fall back to either usual name.
        if (c.use_env) env["YQVUZURA_SETTINGS"] = "custom.ini";
        // Only loads, so any change found in the folder afterwards comes from the load and not
        // from a save.
        Child r = run_child(dir.path, env, [] {
            settings_load();
            return std::string();
        });
        ASSERT_TRUE(r.ran()) << r.log;
        EXPECT_EQ(r.s.fullscreen, c.fullscreen);
        // Works out from the row whether a load should have found anything. The older name counts
        // only when no path was given.
        bool read_something = c.files.count("zorvrecomp.ini") || (!c.use_env && c.files.count("yqrecomp.ini"));
        // The log gives the new name even when the settings came from the older file, which has
        // been moved by then.
        EXPECT_EQ(r.log, read_something ? "[settings] loaded zorvrecomp.ini\n" : "");
        if (!read_something) {
            EXPECT_FALSE(r.s.aspect_asked);
            EXPECT_FALSE(r.s.menu_tip_seen);
        }
        for (const auto& [name, text] : c.after) {
            if (text.empty()) EXPECT_FALSE(exists(dir / name)) << name;
            else EXPECT_EQ(read_file(dir / name), text) << name;
        }
    }
}

TEST(Settings, OlderNameNeverReplacesAnExistingSettingsFile) {
    // "zorvrecomp.ini" is there but cannot be read: a link whose target is gone, or (for users
    // other than root) a file without read permission. The older file must not be moved over it.
    for (bool unreadable_file : {false, true}) {
        SCOPED_TRACE(unreadable_file ? "unreadable file" : "dangling link");
        if (unreadable_file && geteuid() == 0) continue;  // root reads it anyway
        TempDir dir;
        write_file(dir / "yqrecomp.ini", "fullscreen = 1\n");
        if (unreadable_file) {
            write_file(dir / "zorvrecomp.ini", "reverb = 0\n");
            chmod((dir / "zorvrecomp.ini").c_str(), 0);
        } else {
            // The target does not exist, so opening the link fails just as for a missing file.
            // Only a look at the link itself can tell the two apart.
            ASSERT_EQ(symlink("elsewhere/settings.ini", (dir / "zorvrecomp.ini").c_str()), 0);
        }
        Child r = run_child(dir.path, {}, [] {
            settings_load();
            return std::string();
        });
        ASSERT_TRUE(r.ran()) << r.log;
        // The older file's value must not be loaded either, so the defaults stay in force.
        EXPECT_FALSE(r.s.fullscreen);
        EXPECT_EQ(read_file(dir / "yqrecomp.ini"), "fullscreen = 1\n");
        struct stat st;
        // lstat looks at the link itself, while stat would follow it to the missing target and
        // fail.
        ASSERT_EQ(lstat((dir / "zorvrecomp.ini").c_str(), &st), 0);
        // A rename over the link would have left a regular file in its place.
        EXPECT_EQ(S_ISLNK(st.st_mode), !unreadable_file);
    }
}

// The upscaler default depends on the kind of GPU: 2 (fsr1) for discrete or other, 0 (bilinear)
// for integrated. A value from the file wins over either and is logged as chosen, even if it
// equals the default.
TEST(Settings, GpuDefaultsAreLoggedOnceWithTheirReason) {
    struct Case {
        std::string file;
        bool integrated;
        // "1" and "0" override the detected kind in either direction, while an empty value acts as
        // if the variable were unset.
        const char* env;  // YQVUZURA_INTEGRATED, null for unset
        i32 upscaler;
        const char* line;
    };
    const Case cases[] = {
        {"", false, nullptr, 2,
         "[settings] discrete / other GPU: upscaler fsr1 (default), resolution match (default), anti-aliasing off\n"},
        {"", true, nullptr, 0,
         "[settings] integrated GPU: upscaler bilinear (default), resolution match (default), anti-aliasing off\n"},
        {"", false, "1", 0,
         "[settings] integrated GPU: upscaler bilinear (default), resolution match (default), anti-aliasing off\n"},
        {"", true, "0", 2,
         "[settings] discrete / other GPU: upscaler fsr1 (default), resolution match (default), anti-aliasing off\n"},
        {"", true, "", 0,
         "[settings] integrated GPU: upscaler bilinear (default), resolution match (default), anti-aliasing off\n"},
        {"upscaler = fsr1\nresolution = 2x\ndynamic_resolution = 1\nantialias = smaa\n", true, nullptr, 2,
         "[settings] integrated GPU: upscaler fsr1 (chosen), resolution 2x (chosen), dynamic, anti-aliasing smaa\n"},
        {"upscaler = bilinear\nresolution = 50%\n", false, nullptr, 0,
         "[settings] discrete / other GPU: upscaler bilinear (chosen), resolution 50% (chosen), anti-aliasing off\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        if (!c.file.empty()) write_file(dir / "zorvrecomp.ini", c.file);
        std::map<std::string, std::string> env;
        if (c.env) env["YQVUZURA_INTEGRATED"] = c.env;
        bool integrated = c.integrated;
        Child r = run_child(dir.path, env, [integrated] {
            // The load comes first, because the defaults step has to know which values the file
            // has already chosen.
            settings_load();
            settings_resolve_defaults(integrated);
            // g_gpu_integrated is not part of Settings, so it travels back as the returned string.
            return std::string(g_gpu_integrated ? "1" : "0");
        });
        ASSERT_TRUE(r.ran()) << r.log;
        std::string log = r.log;
        size_t loaded = log.find("[settings] loaded");
        // Cuts out the load message with its line break. The length is the position after the
        // break minus the start, so only the GPU line remains to be compared.
        if (loaded != std::string::npos) log.erase(loaded, log.find('\n', loaded) + 1 - loaded);
        // Comparing the whole remaining log also catches a second copy of the line.
        EXPECT_EQ(log, c.line);
        EXPECT_EQ(r.s.upscaler, c.upscaler);
        // 21 is the length of "[settings] integrated", so the expected flag is taken from the
        // start of the row's own log line.
        EXPECT_EQ(r.out, strncmp(c.line, "[settings] integrated", 21) == 0 ? "1" : "0");
    }
}

// Makes the save fail in three ways and expects the same each time: a false result, one log line
// with the path, the old file unchanged and no temporary file left.
TEST(Settings, FailedSaveIsReportedAndKeepsThePreviousFile) {
    struct Case {
        const char* name;
        bool needs_non_root;
        std::function<void(const TempDir&)> break_it;  // run in the child, after the load
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"file size limit", false,
         [](const TempDir&) {
             // With the signal ignored, a write beyond the limit returns an error instead of
             // killing the process, so the save gets to handle it.
             signal(SIGXFSZ, SIG_IGN);
             // 100 bytes is less than a full settings file needs. The limit holds for files but
             // not for pipes, and only in the child, so the results still get through.
             struct rlimit lim = {100, 100};
             setrlimit(RLIMIT_FSIZE, &lim);
         },
         {}},
        {"read-only folder", true, [](const TempDir& d) { chmod(d.path.c_str(), 0555); }, {}},
        {"missing folder", false, [](const TempDir&) {}, {{"YQVUZURA_SETTINGS", "no/such/folder/zorvrecomp.ini"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root could write regardless of the folder's mode, and the save would succeed.
        if (c.needs_non_root && geteuid() == 0) continue;  // root writes into read-only folders
        TempDir dir;
        write_file(dir / "zorvrecomp.ini", k_full_file);
        const TempDir& d = dir;
        auto brk = c.break_it;
        Child r = run_child(dir.path, c.env, [&d, brk] {
            settings_load();
            // Makes the new content differ from the file on disk, so a save that got through would
            // show in the comparison below.
            g_settings.fullscreen = false;
            brk(d);
            // The failure is set up after the load, so reading works normally and only the save is
            // affected.
            return std::string(settings_save() ? "saved" : "failed");
        });
        ASSERT_TRUE(r.ran()) << r.log;
        EXPECT_EQ(r.out, "failed");
        std::string path = c.env.count("YQVUZURA_SETTINGS") ? c.env.at("YQVUZURA_SETTINGS") : "zorvrecomp.ini";
        // The row that sets a path points into a folder that does not exist, so nothing was loaded
        // and no load message appears.
        std::string expect_log = c.env.empty() ? "[settings] loaded zorvrecomp.ini\n" : "";
        EXPECT_EQ(r.log, expect_log + "[settings] cannot write " + path + "\n");
        EXPECT_EQ(read_file(dir / "zorvrecomp.ini"), k_full_file);
        EXPECT_FALSE(exists(dir / "zorvrecomp.ini.tmp"));
    }
}

TEST(Settings, SaveKilledMidWriteNeverCutsTheFile) {
    TempDir dir;
    write_file(dir / "zorvrecomp.ini", k_full_file);
    // The size limit kills the child (SIGXFSZ) in the middle of writing the new file.
    Child r = run_child(dir.path, {}, [] {
        settings_load();
        g_settings.fullscreen = false;
        // SIGXFSZ dumps core by default, and a core size of zero keeps such a file from being
        // made.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        struct rlimit lim = {100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        // The signal keeps its default action here, so the write that passes the limit ends the
        // process inside this call, with no chance to clean up.
        settings_save();
        return std::string("survived");
    });
    // ran() would be false for other failures too, so the test asks for death by this very signal.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGXFSZ);
    EXPECT_EQ(read_file(dir / "zorvrecomp.ini"), k_full_file);
    // The leftover has exactly the 100 allowed bytes, proof that the child died while writing and
    // that it wrote beside the real file, not into it.
    EXPECT_EQ(read_file(dir / "zorvrecomp.ini.tmp").size(), 100u);

    // The next run reads the intact file, ignores the stale half-written one and saves over it.
    r = run_child(dir.path, {}, [] {
        settings_load();
        g_settings.fullscreen = false;
        return std::string(settings_save() ? "saved" : "failed");
    });
    ASSERT_TRUE(r.ran()) << r.log;
    EXPECT_EQ(r.out, "saved");
    // A placed stick can only come from the full file, so the half-written one was not taken as
    // the source.
    EXPECT_TRUE(r.s.touch_placed[0]);
    std::string expected = k_full_file;
    // Both texts are 14 characters long, and this is the only line that may differ.
    expected.replace(expected.find("fullscreen = 1"), 14, "fullscreen = 0");
    EXPECT_EQ(read_file(dir / "zorvrecomp.ini"), expected);
    EXPECT_FALSE(exists(dir / "zorvrecomp.ini.tmp"));
}

// Four threads save 25 times each. They all write the same default settings, so whichever save
// finishes last, the file must equal the stored defaults. Mixed or cut content would show that
// saves got in each other's way.
TEST(Settings, ConcurrentSavesLeaveOneWholeFile) {
    TempDir dir;
    Child r = run_child(dir.path, {}, [] {
        // Loading is done before the threads start, so they only share the finished settings.
        settings_load();
        std::vector<std::thread> threads;
        std::atomic<int> failed{0};
        for (int t = 0; t < 4; t++)
            threads.emplace_back([&failed] {
                for (int i = 0; i < 25; i++)
                    if (!settings_save()) failed++;
            });
        // All threads must be finished before the counter is read and the child exits.
        for (auto& t : threads) t.join();
        return std::to_string(failed.load());
    });
    ASSERT_TRUE(r.ran()) << r.log;
    EXPECT_EQ(r.out, "0");
    EXPECT_EQ(read_file(dir / "zorvrecomp.ini"), read_file(ZV_SOURCE_DIR "/tests/core/data/settings_defaults.ini"));
    EXPECT_FALSE(exists(dir / "zorvrecomp.ini.tmp"));
}

// Replacing a file by renaming another over its name would turn a link into a plain file and could
// change the mode. The save has to update the file the link points to and keep both.
TEST(Settings, SaveKeepsALinkedFileAndItsPermissions) {
    TempDir dir;
    fs::create_directory(dir / "dotfiles");
    write_file(dir / "dotfiles/settings.ini", "fullscreen = 1\n");
    // 0600 is narrower than what a newly created file commonly gets, so a lost mode is noticeable.
    chmod((dir / "dotfiles/settings.ini").c_str(), 0600);
    ASSERT_EQ(symlink("dotfiles/settings.ini", (dir / "zorvrecomp.ini").c_str()), 0);
    Child r = run_child(dir.path, {}, load_and_save);
    ASSERT_TRUE(r.ran()) << r.log;
    EXPECT_EQ(r.out, "saved");
    struct stat st;
    ASSERT_EQ(lstat((dir / "zorvrecomp.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((dir / "dotfiles/settings.ini").c_str(), &st), 0);
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(read_file(dir / "dotfiles/settings.ini").find("fullscreen = 1\n"), std::string::npos);
    // This line was not in the original text, so it proves that the save reached the linked file.
    EXPECT_NE(read_file(dir / "dotfiles/settings.ini").find("menu_tip_seen = 1\n"), std::string::npos);
}

// Checks how the stored index and the locale variables give the menu language, the game language
// and a readable name. Menu and game can differ: Portuguese has a menu, but the game falls back to
// en-US.
TEST(Settings, LanguageFromSettingOrUserLocale) {
    struct Case {
        std::map<std::string, std::string> env;
        i32 language;
        const char* menu;
        const char* game;
        const char* name;
    };
    // LC_ALL and LC_MESSAGES each win over LANG. In "sv:zhx:C:de_AT" the first three entries match
    // nothing, so de is taken. A script beats a region, so zh-Hans-HK stays Simplified although
    // zh_HK is Traditional. A valid index such as 9 ignores the locale, while 77 is out of range
    // and acts like 0.
    const Case cases[] = {
        {{}, 0, "en-US", "en-US", "English"},
        {{{"LANG", "zh_HK.UTF-8"}}, 0, "zh-Hant", "zh-Hant", "Chinese (Traditional)"},
        {{{"LANG", "zh_CN.UTF-8"}}, 0, "zh-Hans", "zh-Hans", "Chinese (Simplified)"},
        {{{"LANGUAGE", "zh-Hans-HK"}}, 0, "zh-Hans", "zh-Hans", "Chinese (Simplified)"},
        {{{"LANGUAGE", "zh_TW@stroke"}}, 0, "zh-Hant", "zh-Hant", "Chinese (Traditional)"},
        {{{"LANGUAGE", "zh"}}, 0, "zh-Hans", "zh-Hans", "Chinese (Simplified)"},
        {{{"LANG", "pt_PT.UTF-8"}}, 0, "pt-BR", "en-US", "Portuguese (Brazil)"},
        {{{"LANG", "sv_SE.UTF-8"}}, 0, "en-US", "en-US", "English"},
        {{{"LANGUAGE", "sv:zhx:C:de_AT"}}, 0, "de", "de", "German"},
        {{{"LC_ALL", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, 0, "fr", "fr", "French"},
        {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, 0, "ja", "ja", "Japanese"},
        {{{"LANG", "POSIX"}}, 0, "en-US", "en-US", "English"},
        {{{"LANG", "de_DE.UTF-8"}}, 9, "ko", "ko", "Korean"},
        {{{"LANG", "de_DE.UTF-8"}}, 12, "pt-BR", "en-US", "Portuguese (Brazil)"},
        {{{"LANG", "ES_es"}}, 77, "es", "es", "Spanish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.menu);
        TempDir dir;
        i32 language = c.language;
        Child r = run_child(dir.path, c.env, [language] {
            // The index is set directly, without a load, so that values no file could produce can
            // be tried too.
            g_settings.language = language;
            return std::string(settings_menu_language()) + "|" + settings_language() + "|" + settings_language_name();
        });
        ASSERT_TRUE(r.ran()) << r.log;
        EXPECT_EQ(r.out, std::string(c.menu) + "|" + c.game + "|" + c.name);
    }
}

// These positions also index touch_placed, touch_pos and the other per-control arrays, so the
// order matters. Indices outside 0 to 13 give an empty string, not null.
TEST(Settings, TouchControlNames) {
    struct Case {
        int index;
        const char* name;
    } cases[] = {{0, "stick"}, {1, "a"}, {7, "zl"}, {13, "edit"}, {14, ""}, {-1, ""}};
    for (const Case& c : cases) EXPECT_STREQ(touch_control_name(c.index), c.name) << c.index;
}
