// The real program, run end to end on the sample game folder.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "guest/hle/hle.h"
#include "tests/boot/boot_test_util.h"
#include "menu/menu.h"

using namespace boot_test;

extern "C" {
extern const ResetRow __start_resets[] __attribute__((weak));
extern const ResetRow __stop_resets[] __attribute__((weak));
}
// Defined only when the real window and renderer are linked (this program links what
// zorvrecomp links).
struct SDL_Window;

namespace {

// Positions of the needles in text, in the order given; fails at the first one missing or out
// of order.
void expect_in_order(const std::string& text, const std::vector<std::string>& needles) {
    size_t at = 0;
    for (const std::string& n : needles) {
        size_t found = text.find(n, at);
        ASSERT_NE(found, std::string::npos) << "missing (or out of order): " << n << "\n--- output ---\n" << text;
        at = found + n.size();
    }
}

// The program installs the menu at start-up, which links the menu's reset row; this binary takes
// the menu's code the same way, so it counts the rows the program has.
void (*volatile g_menu_as_the_program_links_it)() = &menu_install;

int reset_rows() {
    int n = 0;
    for (const ResetRow* r = __start_resets; r && r < __stop_resets; r++)
        if (r->fn) n++;
    return n;
}

int host_threads(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// The program placed in folder (a hard link, or a copy where links fail); its path, "" on failure.
std::string install_program(const std::string& folder) {
    std::string exe = folder + "/zorvrecomp";
    std::error_code ec;
    std::filesystem::create_hard_link(ZV_ZORVRECOMP, exe, ec);
    if (!ec) return exe;
    if (!std::filesystem::copy_file(ZV_ZORVRECOMP, exe, ec)) return "";
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all, ec);
    return exe;
}

}  // namespace

TEST(BootRun, SampleGameBootsAndEndsThroughExitProcess) {
    Outcome r = run({game_dir("sample_game")}, {});
    EXPECT_TRUE(r.exited(0)) << r.output;
    EXPECT_EQ(count(r.output, "[info] ZORV Vuvavu v0.2.0, "), 1) << r.output;
    expect_in_order(r.output, {
        "[gamelib] " + game_dir("sample_game") + "/zorvgame.so (6 + 2 functions)",
        // The main thread gets the priority and stack size of the game's main.npdm.
        "main thread: prio 49, stack 0x40000\n",
        // Start sees the same stubs the boot registered, then runs the initialisers through them.
        "[guest] sample: stubs ",
        "init sdk (DT_INIT 0, 2 init_array entries)\n",
        "init subsdk0 (DT_INIT 0, 1 init_array entries)\n",
        "init main (DT_INIT 0, 1 init_array entries)\n",
        // nn::init::Start runs on the main guest thread: priority 49 (0x31), in a 0x40000-byte
        // stack region (state 0xb, the stack state).
        "[guest] sample: start prio 31 stack 40000 state b\n",
        // sdk's two initialisers ran in order, then subsdk0's and main's.
        "[guest] sample: markers sdk=4b445332 subsdk0=30534255 main=4e49414d\n",
        "[guest] sample: system resource size 0\n",
        "[kernel] CreateThread entry=7000000400 stack=7100100000 prio=44",
        "[guest] sample: worker thread running, event ",
        // WaitSynchronization on the event, ResetSignal, the worker's handle once it ended.
        "[guest] sample: worker signalled 0 reset 0 ended 0\n",
        "[guest] sample: sdk function answered 2a\n",
        // NVN, every entry point found by name: the device, then a nested list over three blocks
        // (two added by the game's callback) and a frame list calling it, submitted, fenced twice
        // and waited for; a sync never fenced times out.
        "[guest] sample: nvn entry points missing 0\n",
        "[nvn] device initialized\n",
        "[guest] sample: nvn device initialized 1, device integer 94 is 16384\n",
        "[guest] sample: nvn nested list at +0 took 2 added blocks; frame list at +480, 10 blocks added in all, "
        "240 bytes used in the last\n",
        "[guest] sample: nvn submitted; list fence wait 0, queue fence wait 0, never fenced 2\n",
        "[guest] sample: nnMain done 0\n",
        "nnMain returned\n",
        "ExitProcess\n",
    });
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
}

// After its frame the game makes the objects a title makes over its memory: a pool for textures,
// a block-linear texture written with a known pattern (which its own reading of the storage finds
// in place, by the console's layout), a compressed texture, samplers, descriptor pools and handles,
// a program from the extended stage list, and a window it acquires from and presents through.
TEST(BootRun, SampleGameMakesItsNvnObjects) {
    Outcome r = run({game_dir("sample_game")}, {});
    EXPECT_TRUE(r.exited(0)) << r.output;
    expect_in_order(r.output, {
        "[guest] sample: nvn object entry points missing 0\n",
        "[nvn] ReadTexels not implemented\n",
        "[guest] sample: nvn texture 64x64 rgba8 storage 16384 alignment 512 at +0; texels written, ReadTexels left "
        "the buffer untouched 1, block-linear mismatches 0\n",
        "[guest] sample: nvn texture 64x64 bc1 storage 2048, first block in place 1\n",
        "[guest] sample: nvn samplers equal 0; texture handles 1 100002\n",
        "[guest] sample: nvn program with the extended stage list 1\n",
        "[nvn] window with 2 textures\n",
        "[guest] sample: nvn window acquired 0 1 0, presented 3, acquire sync state 1 ",
        // The two textures named by the texture pool leave their slots empty.
        "[nvn] texture 64x64 fmt 0x25 finalized while in 1 texture pool slot(s): emptied\n",
        "[nvn] texture 64x64 fmt 0x41 finalized while in 1 texture pool slot(s): emptied\n",
        "[guest] sample: nvn objects finalized 1\n",
        "nnMain returned\n",
    });
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("refused"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("is not the game's memory"), std::string::npos) << r.output;
}

// The fixed user every account and launch-parameter answer names: "YQVuzura", 1, six zeros, 1.
const char* const k_user_hex = "595156757a7572610100000000000001";

TEST(BootRun, SampleGameTalksToServices) {
    Outcome r = run({game_dir("sample_game")}, {});
    ASSERT_TRUE(r.exited(0)) << r.output;
    std::string user = k_user_hex;
    expect_in_order(r.output, {
        "[guest] sample: sm: initialised, result 0\n",
        // The account chain: one user, listed into a buffer the service zeroes first; its profile.
        "[sm] GetService acc:u0",
        "[guest] sample: acc:u0 InitializeApplicationInfo result 0\n",
        "[guest] sample: acc:u0 user count 1\n",
        "[guest] sample: acc:u0 ListAllUsers result 0 first user " + user + " second user " +
            std::string(32, '0') + "\n",
        "[guest] sample: profile result 0 user " + user + " edited 1600000000 nickname '",
        // The applet chain: proxy, common state getter, application functions; the one message the
        // system queued (focus state changed, 15) signals the event, which reading it clears.
        "[sm] GetService appletOE",
        "[guest] sample: applet interfaces 111\n",
        "[guest] sample: applet message event wait 0 message f result 0 next result 680 event after ea01\n",
        // The preselected-user launch parameter, once per boot: 0x88 bytes, read into a larger
        // buffer without touching the byte after them.
        "[guest] sample: launch parameter result 0\n",
        "[guest] sample: launch parameter size 88 read 0 magic c79497ca version 1 user " + user +
            " rest 0 past ff\n",
        "[guest] sample: second launch parameter result 480\n",
        // The display: the runtime attached the vsync event to the game's own SystemEventType with
        // automatic clearing, and each wait on it succeeded.
        "[guest] sample: vsync event result 0 attached 1 handle ",
        "[guest] sample: 120 vsync waits took ",
        "[sm] GetService lm",
        "[lm] sample game log line | zv_sample_main\n",
        "[guest] sample: lm log result 0\n",
        "nnMain returned\n",
    });
    std::vector<std::string> ev = lines_with(r.output, "[guest] sample: vsync event result ");
    ASSERT_EQ(ev.size(), 1u) << r.output;
    EXPECT_NE(ev[0].find(" managed 0 clear mode 1"), std::string::npos) << ev[0];
    EXPECT_NE(r.output.find(" us, failures 0, longest "), std::string::npos) << r.output;
    // A four-letter nickname.
    std::vector<std::string> prof = lines_with(r.output, "[guest] sample: profile result 0 ");
    ASSERT_EQ(prof.size(), 1u) << r.output;
    size_t nick = prof[0].find("nickname '");
    ASSERT_NE(nick, std::string::npos);
    EXPECT_EQ(prof[0].size() - (nick + 10), 5u) << prof[0];
    EXPECT_EQ(r.output.find("no HLE implementation"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
}

// 120 waits on the display's vsync event take two seconds by the game's own tick counter: the
// vsync period is right and no signal is lost or doubled. One period off is 0.83 %, so 1 % tells
// a missed or extra vsync from wake-up noise. The game also counts its "late" waits (ended more
// than 1.5 periods after the one before): late waits mean the host did not run the game in time
// and it missed a vsync, which says nothing about the period; such a run is tried again, up to
// three times. A run that is off without that excuse, or late at most waits (a wrong period makes
// every wait late), is a real fault.
TEST(BootRun, VsyncPacesTheGameAtSixtyHertz) {
    const std::string prefix = "[guest] sample: 120 vsync waits took ";
    std::string line, output;
    bool starved = false;
    for (int attempt = 0; attempt < 3; attempt++) {
        Outcome r = run({game_dir("sample_game")}, {});
        ASSERT_TRUE(r.exited(0)) << r.output;
        std::vector<std::string> lines = lines_with(r.output, prefix);
        ASSERT_EQ(lines.size(), 1u) << r.output;
        line = lines[0];
        output = r.output;
        ASSERT_NE(line.find(" us, failures 0, longest "), std::string::npos) << line;
        long long us = std::stoll(line.substr(prefix.size()));
        size_t at = line.find(" late ");
        ASSERT_NE(at, std::string::npos) << line;
        int late = std::stoi(line.substr(at + 6));
        if (us >= 1980000 && us <= 2020000) return;
        starved = late > 0 && late < 60;
        if (!starved) break;
    }
    if (starved) GTEST_SKIP() << "the machine is too loaded to measure the vsync period: " << line;
    ADD_FAILURE() << "120 vsync waits are not 2 s within 1 %: " << line << "\n--- output ---\n" << output;
}

// Started as a desktop launcher starts it (output on /dev/null), the program keeps a session log
// "zorvrecomp.log" in its own folder, and the game's "lm" line is in it.
TEST(BootRun, GameLogLineReachesTheSessionLog) {
    TempDir prog;
    ASSERT_FALSE(prog.path.empty());
    std::string exe = install_program(prog.path);
    ASSERT_FALSE(exe.empty());
    Outcome r = run_detached(exe, {game_dir("sample_game")}, {});
    EXPECT_TRUE(r.exited(0)) << r.status;
    std::ifstream in(prog.path + "/zorvrecomp.log");
    ASSERT_TRUE(in.good()) << "no session log in " << prog.path;
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.rfind("[session] zorvrecomp-backup-", 0), 0u) << log.substr(0, 200);
    expect_in_order(log, {
        "[info] ZORV Vuvavu v0.2.0, ",
        "[guest] sample: lm log result 0\n",
        "nnMain returned\n",
    });
    expect_in_order(log, {"[lm] sample game log line | zv_sample_main\n", "[guest] sample: lm log result 0\n"});
    EXPECT_EQ(count(log, "[lm] "), 1) << log;
}

// The game's own end (ExitProcess) runs the same exit work as every other exit: where
// "zorvrecomp.log" cannot be a link to the session's log (here: the log is inherited from a parent
// and lives elsewhere), the whole log is copied over it at that exit.
TEST(BootRun, ExitProcessPublishesTheWholeSessionLog) {
    TempDir prog, elsewhere;
    ASSERT_FALSE(prog.path.empty());
    ASSERT_FALSE(elsewhere.path.empty());
    std::string exe = install_program(prog.path);
    ASSERT_FALSE(exe.empty());
    const std::string name = "zorvrecomp-backup-0000000000000001-7.log";
    const std::string tag = "[session] " + name + "\n";
    std::ofstream(elsewhere.path + "/" + name) << tag;
    std::ofstream(prog.path + "/zorvrecomp.log") << tag;
    Outcome r = run_detached(exe, {game_dir("sample_game")}, {"YQSVUZURA_LOG_FILE=" + elsewhere.path + "/" + name});
    EXPECT_TRUE(r.exited(0)) << r.status;
    std::ifstream in(prog.path + "/zorvrecomp.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.rfind(tag, 0), 0u) << log.substr(0, 200);
    expect_in_order(log, {"[guest] sample: nnMain done 0\n", "nnMain returned\n", "ExitProcess\n"});
}

// A release as a user has it: the program with the game library's sources and the generator
// beside it (the stand-in here), and only the game's exefs and romfs. The first start builds the
// game code into the game folder and boots it.
TEST(BootRun, FirstStartBuildsTheGameCodeBesideAnInstalledProgram) {
    namespace fs = std::filesystem;
    TempDir prog, game;
    ASSERT_FALSE(prog.path.empty());
    ASSERT_FALSE(game.path.empty());
    std::string exe = install_program(prog.path);
    ASSERT_FALSE(exe.empty());
    fs::copy(fs::path(ZV_ZORVRECOMP).parent_path() / "gamelib-src", prog.path + "/gamelib-src");
    fs::create_directories(prog.path + "/zorvgen");
    fs::copy_file(ZV_STANDIN_GENERATOR, prog.path + "/zorvgen/zorvgen");
    fs::copy(game_dir("sample_game") + "/exefs", game.path + "/exefs");
    fs::create_directories(game.path + "/romfs");

    Outcome r = run_program(exe, {game.path}, {"YQVUZURA_GEN="}, [](const std::string& out, pid_t) {
        // The stand-in's game code does nothing: the boot reaching the game's main thread is the end.
        return out.find("main thread: prio 49, stack 0x40000\n") != std::string::npos ||
               out.find("FATAL") != std::string::npos;
    });
    expect_in_order(r.output, {
        "[main] first start: building the game code from " + game.path + "\n",
        "[gamebuild] generator " + prog.path + "/zorvgen/zorvgen",
        "[gamelib] " + game.path + "/zorvgame.so",
        "main thread: prio 49, stack 0x40000\n",
    });
    EXPECT_EQ(r.output.find("couldn't be built"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_regular_file(game.path + "/zorvgame.so.id"));
}

// Two scripted reboots: the second returns to the start screen, which the supported game skips.
TEST(BootRun, RebootsTearDownAndBootAgain) {
    // Scripted reboots count presents; the staying sample game reports a frame from its own
    // 16 ms loop, as the present step does for a game that draws.
    pid_t child = -1;
    int threads_at[3] = {-1, -1, -1};
    Outcome r = run({game_dir("sample_game_stay")}, {"YQVUZURA_REBOOT_AT=20:boot,150:title"},
                [&](const std::string& out, pid_t pid) {
                    int boots = count(out, "[guest] sample: staying 1\n");
                    if (boots >= 1 && boots <= 3 && threads_at[boots - 1] < 0) {
                        child = pid;
                        threads_at[boots - 1] = host_threads(child);
                    }
                    return boots >= 3;
                });
    std::vector<std::string> torn = lines_with(r.output, "[reboot] game torn down in ");
    ASSERT_EQ(torn.size(), 2u) << r.output;
    std::string hooks = "ms (" + std::to_string(reset_rows()) + " reset hooks)";
    for (const std::string& line : torn) EXPECT_NE(line.find(hooks), std::string::npos) << line;
    expect_in_order(r.output, {"[reboot] requested (boot)\n", "[reboot] game torn down in ",
                               "[reboot] requested (start screen)\n", "[reboot] game torn down in "});
    // Every boot: the same stub addresses, the same handle numbers (the table starts empty again),
    // the initialisers run again on fresh memory.
    std::vector<std::string> stubs = lines_with(r.output, "[guest] sample: stubs ");
    ASSERT_EQ(stubs.size(), 3u) << r.output;
    EXPECT_EQ(stubs[0], stubs[1]);
    EXPECT_EQ(stubs[1], stubs[2]);
    std::vector<std::string> events = lines_with(r.output, "[guest] sample: worker thread running, event ");
    ASSERT_EQ(events.size(), 3u) << r.output;
    EXPECT_EQ(events[0], events[1]);
    EXPECT_EQ(events[1], events[2]);
    EXPECT_EQ(count(r.output, "[guest] sample: markers sdk=4b445332 subsdk0=30534255 main=4e49414d\n"), 3)
        << r.output;
    EXPECT_EQ(count(r.output, "main thread: prio 49, stack 0x40000\n"), 3) << r.output;
    EXPECT_EQ(count(r.output, "[reboot] 2 guest threads stopped in "), 2) << r.output;
    // No host thread outlives its boot: once the game's threads are up (the ended worker joined),
    // the second and third boots run on as many as each other (the first may have fewer: some
    // long-lived threads start on first use).
    ASSERT_GT(child, 0);
    EXPECT_GT(threads_at[1], 0);
    EXPECT_EQ(threads_at[1], threads_at[2]);
    EXPECT_EQ(r.output.find("FATAL"), std::string::npos) << r.output;
}

// How a start ends, by switches and arguments.
TEST(BootRun, StartUpPaths) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int code;  // -1: a fatal error (abort)
        std::vector<std::string> expect;
    } cases[] = {
        {"no launcher but a forced start screen", {game_dir("sample_game")},
         {"YQVUZURA_NO_LAUNCHER=1", "YQVUZURA_FORCE_LAUNCHER=1"}, 3,
         {"[main] YQVUZURA_NO_LAUNCHER is set: not showing the start screen - exiting\n"}},
        {"--play wins over the forced start screen", {"--play", game_dir("sample_game")},
         {"YQVUZURA_FORCE_LAUNCHER=1"}, 0, {"nnMain returned\n", "ExitProcess\n"}},
        {"forced start screen, played by its automation", {game_dir("sample_game")},
         {"YQVUZURA_FORCE_LAUNCHER=1", "YQVUZURA_NO_UPDATE_CHECK=1", "YQVUZURA_LAUNCHER_SHOT=3",
          "YQVUZURA_SHOT_PATH=launcher.png"},
         0, {"[launcher] screenshot launcher.png: saved"}},
        {"NO_LAUNCHER=0 is off", {game_dir("sample_game")}, {"YQVUZURA_NO_LAUNCHER=0"}, 0, {"ExitProcess\n"}},
        // The export always keeps a session log, so its lines go there, not to this pipe.
        {"--build-ios last", {"--build-ios"}, {}, 1, {}},
        {"forced re-execution", {game_dir("sample_game")}, {"YQVUZURA_REEXEC_FORCE=1"}, 0,
         {"[boot] started again (try 1): forced by YQVUZURA_REEXEC_FORCE\n", "ExitProcess\n"}},
        {"re-execution counter from the caller", {game_dir("sample_game")}, {"YQVUZURA_REEXEC=3"}, 0,
         {"[boot] started again (try 3) (YQVUZURA_REEXEC set by the caller)\n", "ExitProcess\n"}},
        {"a folder without the game, played past the start screen", {"--play", "/no/such/folder"}, {}, 1,
         {"[main] No game in /no/such/folder: /no/such/folder/exefs/main was not found.\n"}},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args, c.env);
        if (c.code >= 0) EXPECT_TRUE(r.exited(c.code)) << c.what << "\n" << r.output;
        else EXPECT_FALSE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << c.what << "\n" << r.output;
        expect_in_order(r.output, c.expect);
        if (!c.expect.empty()) {
            EXPECT_EQ(count(r.output, "[info] ZORV Vuvavu "), 1) << c.what << "\n" << r.output;
        }
    }
}

// A folder that holds no game is the user's mistake: a plain message naming what was looked for
// and what a game folder holds, exit code 1, and none of a crash's report.
TEST(BootRun, AFolderWithoutTheGameGetsAPlainMessage) {
    TempDir empty, romfs_only, exefs_empty;
    std::filesystem::create_directories(romfs_only.path + "/romfs/data");
    std::ofstream(romfs_only.path + "/romfs/data/file.bin") << "data";
    std::filesystem::create_directories(exefs_empty.path + "/exefs");
    std::filesystem::create_directories(exefs_empty.path + "/romfs");
    struct Case {
        const char* what;
        std::string folder;
        bool play;
    } cases[] = {
        {"missing", empty.path + "/not-there", true},
        {"empty", empty.path, true},
        {"romfs only", romfs_only.path, true},
        {"empty exefs", exefs_empty.path, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {c.folder};
        if (c.play) args.push_back("--play");
        Outcome r = run(args, {});
        EXPECT_TRUE(r.exited(1)) << c.what << "\n" << r.output;
        expect_in_order(r.output, {"[main] No game in " + c.folder + ": " + c.folder + "/exefs/main was not found.\n",
                                   "A game folder holds the game's \"exefs\" folder", "\"romfs\" folder"});
        for (const char* crash : {"FATAL", "[crash]", "host backtrace", "Please report"})
            EXPECT_EQ(r.output.find(crash), std::string::npos) << c.what << ": " << crash << "\n" << r.output;
    }
}

// A game folder whose library is missing: the boot says what to do instead of guessing.
TEST(BootRun, MissingGameLibraryIsAFatalError) {
    TempDir game;
    std::string src = game_dir("sample_game");
    std::filesystem::create_directories(game.path + "/exefs");
    std::filesystem::create_directories(game.path + "/romfs");
    for (const char* f : {"main", "subsdk0", "sdk", "main.npdm"})
        std::filesystem::copy_file(src + "/exefs/" + f, game.path + "/exefs/" + f);
    Outcome r = run({game.path}, {});
    EXPECT_FALSE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    expect_in_order(r.output, {"FATAL: the game code hasn't been built: set up the game files on the start screen\n"});
    EXPECT_EQ(r.output.find("init sdk"), std::string::npos) << r.output;
}
