/*
 * Checks what is reported when the program crashes or gives up, and how the cause is put into
 * words for the user. Whatever ends or traps a process runs in a separate driver program, whose
 * output run_driver collects for the tests to search. The rest calls the functions directly with
 * standard error captured. Those tests share the globals g_line, g_pc, rt_romfs_files and
 * rt_romfs_missing, so they set what they depend on before asking for an explanation. Code to
 * crash in comes from a small library with functions named like game code, copied under other file
 * names where the module's name matters.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/fatal.h"
#include "core/fatal_fmt.h"
#include "tests/test_util.h"

namespace fs = std::filesystem;

namespace {

struct DriverRun {
    std::string err;  // standard output and error together
    int status = 0;
    // The crash path is expected to end in SIGABRT whichever signal started it. A driver that
    // couldn't be started exits with 127 instead and so doesn't pass as aborted.
    bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
};

// Runs the driver with args; its output is collected through a pipe.
DriverRun run_driver(const std::vector<std::string>& args, bool reserve = false) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // Both streams go into the same pipe, so a test can match text across them in the order it
        // was written.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // Set in the child alone, after the fork, so the test process keeps its own environment.
        // Removing the watch address keeps a value from the caller's shell from switching on the
        // write watch in the driver.
        setenv("YQVUZURA_NO_MSGBOX", "1", 1);
        unsetenv("YQVUZURA_WATCH_ADDR");
        if (reserve) setenv("ZV_FATAL_RESERVE", "1", 1);
        // execv wants mutable pointers and a null at the end. The pointers refer to the strings in
        // args, which live until the program is replaced.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ZV_FATAL_DRIVER));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ZV_FATAL_DRIVER, argv.data());
        // Reached just when execv fails. _exit skips the exit handlers and buffered output
        // inherited from the test process, which would otherwise run or appear twice.
        _exit(127);
    }
    // The parent has to give up its own write end, or read would never see the end of the output
    // and the loop below would hang.
    close(fds[1]);
    DriverRun r;
    char buf[4096];
    ssize_t n;
    // A read interrupted by a signal is tried again, and 0 means that the last writer has closed
    // the pipe. Everything is read before waitpid, since a child with more output than the pipe
    // holds would block and never exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.err.append(buf, (size_t)n);
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

int count(const std::string& s, const std::string& what) {
    int n = 0;
    // Moves on by one character, so overlapping matches count as well: "aa" is found twice in
    // "aaa".
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

using zvt::TempDir;
using zvt::write_file;

// A copy of the game-code stand-in under another file name: the module name is what decides
// whether a crash lies in a GPU driver.
std::string lib_copy(const TempDir& dir, const std::string& name) {
    std::string p = dir / name;
    // copy_file throws if the target exists, so a name can be used once per folder.
    fs::copy_file(ZV_FATAL_CRASHLIB, p);
    return p;
}

// Frame lines of the host backtrace that name a function.
bool has_frame(const std::string& out, const std::string& name) {
    // Matches a whole line: the frame number, 16 hex digits, the name and a hex offset. The line
    // breaks at both ends keep a longer name from matching. The name is used as part of the
    // pattern, so special characters in it would not be literal.
    return std::regex_search(out, std::regex("\n  #[0-9] *[0-9a-f]{16} " + name + "\\+[0-9a-f]+\n"));
}

}  // namespace

// ---- Crash reports, end to end ------------------------------------------------------------------

TEST(FatalCrash, ReportNamesGameFunctionsAndDumpsGuestRegisters) {
    // "0" selects the fault and "cpu" makes the driver register a guest context, without which
    // there is no register dump.
    DriverRun r = run_driver({"crash", ZV_FATAL_CRASHLIB, "0", "cpu"});
    const std::string& o = r.err;
    EXPECT_TRUE(r.aborted()) << o;
    // The program counter must lie in the crashing function, while the link register may name
    // anything, because its content depends on the code that ran before the fault.
    EXPECT_TRUE(std::regex_search(o, std::regex("\n\\*\\*\\* signal 11 \\(SIGSEGV\\) accessing 0x10\n"
                                                "    host pc [0-9a-f]+ \\(f_7000001234\\+[0-9a-f]+\\)\n"
                                                "    host lr [0-9a-f]+ \\([^)]*\\)\n")))
        << o;
    EXPECT_NE(o.find("host backtrace (guest functions are f_<addr>):\n"), std::string::npos) << o;
    EXPECT_TRUE(has_frame(o, "f_7000001234")) << o;
    EXPECT_TRUE(has_frame(o, "f_7000000100")) << o;
    // Frames in the program itself are named by their offset in it.
    EXPECT_TRUE(has_frame(o, "zorvrecomp")) << o;
    EXPECT_NE(o.find("guest: sp=7200fff000 lr=7000000abc\n"), std::string::npos) << o;
    // The registers hold 0x1000 plus their number, which exposes a swapped or shifted column: x3
    // is 1003 and x28 is 101c. x30 is the exception and shows the lr value 7000000abc.
    EXPECT_NE(o.find("  x0  0000000000001000  x1  0000000000001001  x2  0000000000001002  x3  0000000000001003\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("  x28 000000000000101c  x29 000000000000101d  x30 0000007000000abc  x31 000000000000101f\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("[crash] The game crashed\n"), std::string::npos) << o;
    // No session log: nothing beyond standard error, and no helper was started.
    EXPECT_EQ(o.find("Log file:"), std::string::npos) << o;
}

TEST(FatalCrash, EverySignalReachesTheReport) {
    struct Case {
        // Passed to the driver to choose the fault. The title expected depends on where the
        // program counter lies, not on the signal.
        const char* how;
        const char* what;
        const char* title;
    } cases[] = {
        {"0", "signal 11 (SIGSEGV) accessing 0x10", "The game crashed"},
        {"1", "signal 4 (SIGILL) accessing 0", "The game crashed"},
        {"2", "signal 8 (SIGFPE) accessing 0", "The game crashed"},
        {"4", "signal 5 (SIGTRAP) accessing 0", "The game crashed"},
        // abort() faults inside the C library, which is no game code.
        {"3", "signal 6 (SIGABRT) accessing 0", "ZORV Vuvavu stopped because of an error"},
    };
    for (const Case& c : cases) {
        DriverRun r = run_driver({"crash", ZV_FATAL_CRASHLIB, c.how});
        EXPECT_TRUE(r.aborted()) << c.how << "\n" << r.err;
        EXPECT_EQ(r.err.find("driver: reserved"), std::string::npos);
        EXPECT_NE(r.err.find(std::string("\n*** ") + c.what + "\n"), std::string::npos) << r.err;
        // Holds for abort() too: the game function is still in the backtrace as a caller, although
        // the fault itself lies in the C library and gives the other title.
        EXPECT_TRUE(has_frame(r.err, "f_7000001234")) << r.err;
        // The driver aborts at the end of the report. A second "[crash] " line would mean that
        // this abort was reported as well.
        EXPECT_EQ(count(r.err, "[crash] "), 1) << r.err;
        EXPECT_NE(r.err.find(std::string("[crash] ") + c.title + "\n"), std::string::npos) << r.err;
        // No guest context registered: no register dump.
        EXPECT_EQ(r.err.find("guest: sp="), std::string::npos) << r.err;
    }
}

TEST(FatalCrash, ThroughThePlatformFaultHandler) {
    // The guest range is reserved, so SIGSEGV reaches the crash report through the platform
    // layer's hooks rather than the crash code's own handler.
    DriverRun r = run_driver({"crash", ZV_FATAL_CRASHLIB, "0", "cpu"}, true);
    EXPECT_TRUE(r.aborted()) << r.err;
    // Without this line the run would have used the crash code's own handler, and the checks below
    // would prove nothing about the platform's.
    EXPECT_NE(r.err.find("driver: reserved\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\n*** signal 11 (SIGSEGV) accessing 0x10\n"), std::string::npos) << r.err;
    EXPECT_TRUE(has_frame(r.err, "f_7000001234")) << r.err;
    EXPECT_NE(r.err.find("guest: sp=7200fff000 lr=7000000abc\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[crash] The game crashed\n"), std::string::npos) << r.err;
}

TEST(FatalCrash, CrashInsideAGpuDriverModule) {
    TempDir t;
    // The same library and the same fault as in the first test. With just the file name changed,
    // the title must change.
    DriverRun r = run_driver({"crash", lib_copy(t, "libNVOGLV64_zvtest.so"), "0"});
    EXPECT_TRUE(r.aborted()) << r.err;
    EXPECT_NE(r.err.find("[crash] Your graphics driver crashed\n"), std::string::npos) << r.err;
}

// The overflowing thread has no stack left, so a report can appear at all only if the signal
// handler runs on a separate stack for that thread.
TEST(FatalCrash, StackOverflowOnAStartedThreadIsReported) {
    DriverRun r = run_driver({"overflow", ZV_FATAL_CRASHLIB});
    EXPECT_TRUE(r.aborted()) << r.err;
    EXPECT_NE(r.err.find("*** signal 11 (SIGSEGV) accessing"), std::string::npos) << r.err;
    EXPECT_TRUE(has_frame(r.err, "f_7000002000")) << r.err;
    // Endless recursion would fill the output with frames, so the count must be exactly the limit.
    // The failure text is shortened for the same reason.
    EXPECT_EQ(count(r.err, "\n  #"), 64) << "the backtrace stops at 64 frames\n" << r.err.substr(0, 4000);
}

TEST(FatalCrash, NoticeHelperGetsTheExplanation) {
    TempDir t;
    std::string log = t.path + "/zorvrecomp-backup-test.log";
    write_file(log, "[session] zorvrecomp-backup-test.log\n");
    // Passing a log file is what brings in the helper process. Its text goes through the same
    // pipe, because it inherits the driver's output.
    DriverRun r = run_driver({"crash", ZV_FATAL_CRASHLIB, "0", "log", log});
    EXPECT_TRUE(r.aborted()) << r.err;
    // The helper could show no box (YQVUZURA_NO_MSGBOX), so it wrote the whole text instead.
    EXPECT_NE(r.err.find("The game crashed\n\nThis is a bug in ZORV Vuvavu, not a problem with your game files "
                         "or PC. Please report it as a GitHub issue and attach the log file below. Your progress "
                         "up to your last save or autosave is safe.\n\nLog file:\n" +
                         log + "\n"),
              std::string::npos)
        << r.err;
}

TEST(FatalCrash, NoticeHelperRejectsBadArguments) {
    TempDir t;
    std::string missing = t.path + "/missing.txt";
    // Arrays rather than literals, because the function takes char** like main and string literals
    // can't be modified.
    char prog[] = "zorvrecomp", flag[] = "--crash-notice", other[] = "--other", title[] = "ZORV Vuvavu";
    char* no_file[] = {prog, flag, title, missing.data(), nullptr};
    char* wrong[] = {prog, other, title, missing.data(), nullptr};
    char* short_args[] = {prog, flag, title, nullptr};
    testing::internal::CaptureStderr();
    // Well-formed arguments with an unreadable file give 1, while a wrong flag or a missing
    // argument gives 2. The message about the file comes from the first call.
    EXPECT_EQ(rt_crash_notice_main(4, no_file), 1);
    EXPECT_EQ(rt_crash_notice_main(4, wrong), 2);
    EXPECT_EQ(rt_crash_notice_main(3, short_args), 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot read the crash notice " + missing), std::string::npos) << err;
}

// ---- Fatal messages -----------------------------------------------------------------------------

TEST(FatalMsg, BothMessagesPrintedTheFirstExplained) {
    DriverRun r = run_driver({"fatal"});
    EXPECT_TRUE(r.aborted()) << r.err;
    EXPECT_NE(r.err.find("FATAL: first failure: out of memory 1\n"), std::string::npos) << r.err;
    // A message without its own line break still ends its line.
    EXPECT_NE(r.err.find("FATAL: second failure: VK_ERROR_DEVICE_LOST\nhost backtrace"), std::string::npos) << r.err;
    // Taken from the first message. The second one, a lost device, would have given a title about
    // the graphics driver.
    EXPECT_NE(r.err.find("[crash] Out of memory\n"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "host backtrace"), 1) << r.err;
    // The final abort is not reported as another crash.
    EXPECT_EQ(r.err.find("SIGABRT"), std::string::npos) << r.err;
}

TEST(FatalMsg, TwoThreadsFailingAtOnceGiveOneReport) {
    DriverRun r = run_driver({"race"});
    EXPECT_TRUE(r.aborted()) << r.err;
    EXPECT_EQ(count(r.err, "FATAL: thread "), 2) << r.err;
    EXPECT_EQ(count(r.err, "host backtrace"), 1) << r.err;
    // The explanation follows whichever message was kept first, never both.
    int language = count(r.err, "[crash] Your game files' text has been changed\n");
    int memory = count(r.err, "[crash] Out of memory\n");
    // Either thread may win, so each title is accepted, but exactly one of them may appear.
    EXPECT_EQ(language + memory, 1) << r.err;
}

TEST(FatalMsg, ConcurrentMessagesKeepExactlyOneWhole) {
    const int n = 8;
    std::vector<std::string> texts;
    // Thread i writes 300 copies of one letter, from 'a' to 'h'. A line mixed from two threads
    // would then equal none of the texts.
    for (int i = 0; i < n; i++) texts.push_back(std::string(300, (char)('a' + i)));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    testing::internal::CaptureStderr();
    for (int i = 0; i < n; i++)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Holds each thread until all 8 have started, so the calls really collide instead of
            // running one after another.
            while (ready.load() < n) {
            }
            rt_fatal_msg("%s", texts[i].c_str());
        });
    for (auto& t : threads) t.join();
    std::string err = testing::internal::GetCapturedStderr();
    int matches = 0;
    for (const std::string& t : texts) {
        // g_line must be empty before the threads start, since the first message stays and an
        // older one would leave no match.
        if (g_line == t) matches++;
        // Losing threads still print, and each line has to come out whole, not cut up by the
        // others.
        EXPECT_EQ(count(err, "FATAL: " + t + "\n"), 1);
    }
    EXPECT_EQ(matches, 1) << g_line;
    // Later messages leave the first alone.
    std::string kept = g_line;
    testing::internal::CaptureStderr();
    rt_fatal_msg("later");
    // A fault that follows a message leaves the text alone but still records its address, as none
    // was known yet. The next fault finds 0x1234 already there and doesn't replace it.
    rt_crash_fault("signal 11 (SIGSEGV)", 0x10, 0x1234);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(kept, g_line);
    EXPECT_EQ(g_pc, 0x1234u);
    rt_crash_fault("signal 4 (SIGILL)", 0, 0x5678);
    EXPECT_EQ(g_pc, 0x1234u);
}

TEST(FatalMsg, LongMessageIsCutAt511Characters) {
    std::string longer(700, 'z');
    testing::internal::CaptureStderr();
    rt_fatal_msg("%s", longer.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // Of the 700 characters the last 189 are dropped, and the line break is still added after the
    // cut.
    EXPECT_EQ(err, "FATAL: " + std::string(511, 'z') + "\n");
}

// ---- Explanation --------------------------------------------------------------------------------

namespace {

// Loads the same code twice, from two files. The loader returns the module it already has for a
// file it has loaded, so a second file is needed to get an address in a module with another name.
struct Modules {
    TempDir dir;
    void* game_fn = nullptr;    // a function exported under its generated name
    void* driver_fn = nullptr;  // the same code inside a module named like a GPU driver
    Modules() {
        game_fn = open(ZV_FATAL_CRASHLIB);
        driver_fn = open(lib_copy(dir, "libnvidia-glcore-zvtest.so"));
    }
    // The handle is never closed, so the code stays mapped and the address remains valid after the
    // copied file is gone. RTLD_LOCAL keeps the equal symbol names of several copies apart. A
    // failed load is reported and gives null.
    static void* open(const std::string& path) {
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(h, nullptr) << dlerror();
        return h ? dlsym(h, "f_7000001234") : nullptr;
    }
};

// Every use also checks that the returned length matches the text and that standard error gets the
// title alone, not the body.
std::string explain(const char* log) {
    char buf[1600];
    testing::internal::CaptureStderr();
    size_t n = rt_crash_explain(buf, sizeof buf, log);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, strlen(buf));
    std::string text = buf;
    // The title goes to standard error as well.
    EXPECT_EQ(err, "[crash] " + text.substr(0, text.find('\n')) + "\n");
    return text;
}

}  // namespace

// Many rows hold several causes at once to show which one wins. With 0 files counted, the
// incomplete files win over a lost device and an address in the driver. An uncaught exception also
// wins over that address, and a failed allocation wins over an address in game code.
TEST(FatalExplain, RowsAndTheirPrecedence) {
    Modules m;
    // The fault address is kept as a 64-bit number, so the function pointers are converted the
    // same way.
    const u64 game = (u64)(uintptr_t)m.game_fn, driver = (u64)(uintptr_t)m.driver_fn;
    struct Case {
        // The rows with -1 rely on the message or address alone. 3835 is one short of the 3836
        // expected files and counts as incomplete, while 4000 is more than expected and gives no
        // such verdict.
        i32 files;
        // With the full 3836 files counted, a single one missing here still gives the title about
        // damaged or changed files.
        i32 missing;
        const char* line;
        u64 pc;
        const char* title;
    } cases[] = {
        {3835, 0, "", 0, "Your game files are incomplete"},
        {0, 0, "VK_ERROR_DEVICE_LOST", driver, "Your game files are incomplete"},
        {-1, 0, "the game's text doesn't fit its language", game, "Your game files' text has been changed"},
        {-1, 0, "the game library was built for another version", 0,
         "The game code was built for other game files or another version of ZORV Vuvavu"},
        {-1, 0, "an unsupported version of the game", 0, "Wrong version of the game"},
        {-1, 0, "no font for the game's text", 0, "No font for the game's text"},
        {3836, 1, "uncaught C++ exception", driver, "Your game files are damaged or changed"},
        {3836, 0, "uncaught C++ exception", driver, "The game ran into an error it couldn't recover from"},
        {-1, 0, "std::get_terminate", 0, "The game ran into an error it couldn't recover from"},
        {-1, 0, "VK_ERROR_DEVICE_LOST", driver, "Your graphics driver crashed"},
        {-1, 0, "vkCreateDevice failed: VK_ERROR_INITIALIZATION_FAILED", game, "Graphics driver error"},
        {-1, 0, "Vulkan out of memory", 0, "Graphics driver error"},
        {-1, 0, "cannot allocate 4096 bytes", game, "Out of memory"},
        {-1, 0, "heap alloc failed", 0, "Out of memory"},
        {-1, 0, "signal 11 (SIGSEGV) accessing 0x10", game, "The game crashed"},
        {-1, 0, "signal 11 (SIGSEGV) accessing 0x10", (u64)(uintptr_t)&explain, "ZORV Vuvavu stopped because of an error"},
        {4000, 0, "", 0, "ZORV Vuvavu stopped because of an error"},
    };
    for (const Case& c : cases) {
        // The globals are written directly, which avoids the rule that a first message can't be
        // replaced. Each row sets all four, so nothing carries over.
        rt_romfs_files = c.files;
        rt_romfs_missing = c.missing;
        snprintf(g_line, sizeof g_line, "%s", c.line);
        g_pc = c.pc;
        std::string text = explain("");
        EXPECT_EQ(text.substr(0, text.find('\n')), c.title) << c.files << " " << c.line;
        EXPECT_EQ(text.find("Log file:"), std::string::npos);
    }
    // Back to the state with nothing known, so a later test doesn't get an explanation from the
    // last row.
    rt_romfs_files = -1;
    rt_romfs_missing = 0;
    g_line[0] = 0;
    g_pc = 0;
}

TEST(FatalExplain, TextsAndLogPath) {
    rt_romfs_files = 1234;
    g_line[0] = 0;
    // Pins the whole layout: title, blank line, body, blank line, then the log path with no line
    // break after it. With an empty path the "Log file:" part is left out.
    EXPECT_EQ(explain("/home/u/zorvrecomp.log"),
              "Your game files are incomplete\n\nZORV Vuvavu found 1234 of the game's 3836 files, and the game "
              "stopped when it needed one that's missing. Copy your game files again so none are missing, then "
              "set them up again on the start screen (System).\n\nLog file:\n/home/u/zorvrecomp.log");
    rt_romfs_files = -1;
    snprintf(g_line, sizeof g_line, "uncaught C++ exception");
    EXPECT_EQ(explain(""),
              "The game ran into an error it couldn't recover from\n\nThis is a bug in ZORV Vuvavu, not a "
              "problem with your game files or PC. Please report it as a GitHub issue and attach the log file "
              "below. Your progress up to your last save or autosave is safe.");
    // A small buffer is cut, never overrun.
    char small[12];
    memset(small, 'x', sizeof small);
    testing::internal::CaptureStderr();
    // The buffer has 12 bytes, but the function is told 8. It may write 7 characters and the
    // terminating null at index 7, so the 'x' at index 8 must survive. The result counts what was
    // written, not the full length.
    EXPECT_EQ(rt_crash_explain(small, 8, "log"), 7u);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(small, "The gam");
    EXPECT_EQ(small[8], 'x');
    g_line[0] = 0;
}

// Every copy holds the same code, so the file name alone decides. The rows cover names that are
// close to a driver's but must not match.
TEST(FatalExplain, GpuDriverModules) {
    TempDir t;
    struct Case {
        const char* file;
        bool driver;
    } cases[] = {
        {"libNvOglV_zvtest.so", true},      // any case
        {"vulkan.zvtest.so", true},         // "vulkan." prefix, exact case
        {"VULKAN.zvtest.so", false},
        {"vulkan-1.dll", false},            // the loader, not a driver
        {"libvulkan_lvp_zvtest.so", true},  // Mesa's drivers
        {"libvulkan.so.zvtest", false},
        {"libzvtest_plain.so", false},
    };
    for (const Case& c : cases) {
        void* fn = Modules::open(lib_copy(t, c.file));
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(in_gpu_driver(fn), c.driver) << c.file;
        u64 off = 0;
        // For code in another module the result is the module's file name, and off receives the
        // distance from its start, which can't be 0 for a function.
        EXPECT_STREQ(plat_symbol(fn, &off), c.file);
        EXPECT_GT(off, 0u);
    }
    EXPECT_FALSE(in_gpu_driver(nullptr));
    // An address in the test program itself must not count as a driver either.
    EXPECT_FALSE(in_gpu_driver((const void*)&explain));
    // The program itself is no "other module".
    EXPECT_EQ(plat_symbol((const void*)&explain, nullptr), nullptr);

    // Both sources are tried one at a time: nothing set gives false, a message about the device is
    // enough without an address, and an address in a driver module is enough without a message.
    g_line[0] = 0;
    g_pc = 0;
    EXPECT_FALSE(rt_fatal_is_driver());
    snprintf(g_line, sizeof g_line, "Vulkan device lost");
    EXPECT_TRUE(rt_fatal_is_driver());
    g_line[0] = 0;
    // The file was already copied and loaded in the loop above, so it is just opened again.
    g_pc = (u64)(uintptr_t)Modules::open(t.path + "/libNvOglV_zvtest.so");
    EXPECT_TRUE(rt_fatal_is_driver());
    g_pc = 0;
}

// ---- Write watch --------------------------------------------------------------------------------

TEST(FatalWatch, ReportsAccessesToTheWatchedRange) {
    // Both with the crash code's own SIGSEGV handler and through the platform layer's.
    for (bool reserve : {false, true}) {
        SCOPED_TRACE(reserve ? "platform fault handler" : "own fault handler");
        DriverRun r = run_driver({"watch", ZV_FATAL_CRASHLIB, "100", "200"}, reserve);
        const std::string& o = r.err;
        EXPECT_EQ(o.find("driver: reserved\n") != std::string::npos, reserve) << o;
        // The driver has to finish normally: each trapped access must be let through afterwards,
        // not end in the crash path. ASSERT stops here because the rest needs a complete output.
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << o;
        std::smatch m;
        // The page lies at a different address from run to run, so it is taken from the driver's
        // own line. The match refers into o, which has to stay alive while m is used.
        ASSERT_TRUE(std::regex_search(o, m, std::regex("driver: page ([0-9a-f]+)\n"))) << o;
        std::string page = m[1];
        EXPECT_NE(o.find("[watch] page " + page + " protect -> 0\n"), std::string::npos) << o;
        // One report per frame and code address; the program's own code has no name.
        EXPECT_EQ(count(o, "[watch] frame "), 2) << o;
        EXPECT_NE(o.find("[watch] frame 0 +0x10 pc f_7000001234 lr ?+0\n"), std::string::npos) << o;
        EXPECT_NE(o.find("[watch] frame 0 +0x10 pc ? lr ?+0\n"), std::string::npos) << o;
        // One line per distinct writer and place.
        EXPECT_EQ(count(o, "[watch] +"), 3) << o;
        EXPECT_NE(o.find("[watch] +0x10 by f_7000001234\n"), std::string::npos) << o;
        EXPECT_NE(o.find("[watch] +0x20 by f_7000001234\n"), std::string::npos) << o;
        EXPECT_NE(o.find("[watch] +0x10 by ?\n"), std::string::npos) << o;
        EXPECT_NE(o.find("[watch] page " + page + " released\n"), std::string::npos) << o;
        // Every access went through.
        EXPECT_NE(o.find("driver: value 7\n"), std::string::npos) << o;
    }
}

// With the second bound left out the page is still protected and released, but no access is
// reported. The final value shows that the writes still took effect.
TEST(FatalWatch, LowerBoundAloneProtectsButLogsNothing) {
    DriverRun r = run_driver({"watch", ZV_FATAL_CRASHLIB, "100"});
    const std::string& o = r.err;
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << o;
    EXPECT_NE(o.find(" protect -> 0\n"), std::string::npos) << o;
    EXPECT_EQ(count(o, "[watch] frame "), 0) << o;
    EXPECT_EQ(count(o, "[watch] +"), 0) << o;
    EXPECT_NE(o.find(" released\n"), std::string::npos) << o;
    EXPECT_NE(o.find("driver: value 7\n"), std::string::npos) << o;
}

TEST(FatalWatch, HookClaimsFaultsFirstAndOtherAddressesAreNotClaimed) {
    // Static because the hook is passed as a plain function without captures, so the lambda can't
    // refer to a local variable.
    static std::atomic<int> calls{0};
    rt_fault_watch_hook([](u64 a, u64) {
        calls++;
        return a == 0x1000;
    });
    EXPECT_TRUE(rt_fault_watch(0x1000, 0));
    // No page is watched in this process: anything else goes on to the crash path.
    EXPECT_FALSE(rt_fault_watch(0x2000, 0));
    // The hook is asked about both addresses, including the one it turns down.
    EXPECT_EQ(calls.load(), 2);
    // The hook outlives the test unless it is removed, and would go on claiming address 0x1000.
    rt_fault_watch_hook(nullptr);
}

// ---- The crash path's formatter -----------------------------------------------------------------

TEST(FatalFmt, MatchesPrintfForTheFormsTheCrashPathUses) {
    // Every format takes its arguments in the same order, a 64-bit number, an int and a string, so
    // one call fits all rows. The C library's own snprintf supplies the expected text.
    struct Case {
        const char* fmt;
        unsigned long long u;
        int d;
        const char* s;
    } cases[] = {
        {"%016llx|%d|%s", 0xabcULL, -42, "name"},
        {"%#llx|%-2d|%.36s", 0x7000001234ULL, 7, "a-very-long-function-name-that-goes-beyond-36"},
        {"%#llx|%-2d|%5s", 0, 12, "ab"},
        {"%llu|%d|%-5s|", ULLONG_MAX, INT_MIN, "ab"},
        {"%llx|%3d|%%|%s", 0xffffffffffffffffULL, 5, ""},
    };
    for (const Case& c : cases) {
        char want[256], got[256];
        // The rows include the awkward values: %#llx with 0 prints no 0x prefix, INT_MIN can't be
        // negated as an int, ULLONG_MAX needs 20 digits, and %.36s cuts the long name right after
        // "goes-".
        snprintf(want, sizeof want, c.fmt, c.u, c.d, c.s);
        size_t n = fatal_fmt(got, sizeof got, c.fmt, c.u, c.d, c.s);
        EXPECT_STREQ(got, want) << c.fmt;
        EXPECT_EQ(n, strlen(want));
    }
    char tiny[4];
    // Differs from snprintf, which would return 6 here. The result is the number of characters
    // really stored, 3 of them plus the terminating null in 4 bytes.
    EXPECT_EQ(fatal_fmt(tiny, sizeof tiny, "%s", "abcdef"), 3u);
    EXPECT_STREQ(tiny, "abc");
}
