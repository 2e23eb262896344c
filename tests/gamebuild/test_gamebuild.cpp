// The build driver end to end: the sample game's modules through the stand-in generator and the
// system clang into a loadable game library, reuse, cancel and resume, failures, and children that
// never outlive their build.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gamebuild/build_cache.h"
#include "gamebuild/build_tools.h"
#include "gamebuild/gamebuild.h"
#include "guest/guest.h"
#include "tests/gamebuild/gamebuild_test_util.h"

extern char** environ;

using gbt::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* k_cancel = "Compilation cancelled. Completed files are kept for Resume.";

struct Progress {
    double fraction;
    std::string text;
};
std::vector<Progress> g_progress;
std::string g_cache_dir;
int g_cancel_after = 0;  // cancel once this many objects have receipts; 0 never

void on_progress(double f, const char* text) { g_progress.push_back({f, text}); }

int receipts(const std::string& dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); it != fs::directory_iterator(); ++it)
        n += it->path().extension() == ".receipt";
    return n;
}

bool cancel_check() { return g_cancel_after > 0 && receipts(g_cache_dir) >= g_cancel_after; }

// A game folder holding a copy of the sample game's exefs.
void make_game(const TempDir& t) {
    fs::create_directories(t / "exefs");
    for (const char* m : {"main", "sdk", "subsdk0", "main.npdm"})
        fs::copy_file(std::string(ZV_SAMPLE_GAME_DIR) + "/exefs/" + m, t / (std::string("exefs/") + m));
}

struct BuildRun {
    int ok;
    std::string msg, log;
};

BuildRun build(const TempDir& t, int jobs = 4, bool cancellable = false, int target = 0) {
    g_progress.clear();
    g_cache_dir = t / ".gamebuild";
    GamebuildJob job{on_progress, jobs, cancellable ? cancel_check : nullptr, target, nullptr};
    char msg[512] = "";
    testing::internal::CaptureStderr();
    int ok = gamebuild_run(t.path.c_str(), &job, msg, sizeof msg);
    return {ok, msg, testing::internal::GetCapturedStderr()};
}

class Env {
public:
    Env(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (auto& v : vars) {
            names_.push_back(v.first);
            setenv(v.first, v.second.c_str(), 1);
        }
    }
    ~Env() {
        for (const char* n : names_) unsetenv(n);
    }

private:
    std::vector<const char*> names_;
};

struct Counts {
    int reused = -1, compiled = -1;
};
Counts counts(const std::string& log) {
    Counts c;
    // Skips "[gamebuild] reused generated ..." lines of modules whose sources were kept.
    for (size_t at = log.find("[gamebuild] reused "); at != std::string::npos;
         at = log.find("[gamebuild] reused ", at + 1))
        if (sscanf(log.c_str() + at, "[gamebuild] reused %d objects, compiled %d objects", &c.reused,
                   &c.compiled) == 2)
            break;
    return c;
}

bool has_text(const char* text) {
    for (const Progress& p : g_progress)
        if (p.text == text) return true;
    return false;
}

TEST(Gamebuild, BuildsTheSampleGameIntoALoadableLibrary) {
    ASSERT_TRUE(gamebuild_available());
    TempDir t;
    make_game(t);
    BuildRun r = build(t, 0);  // a job count below 1 runs one compile at a time
    ASSERT_EQ(r.ok, 1) << r.msg << "\n" << r.log;
    EXPECT_NE(r.log.find(", 0 jobs"), std::string::npos) << r.log;

    char expected[GAMELIB_ID_SIZE];
    ASSERT_TRUE(gamelib_full_id(t.path.c_str(), expected));
    EXPECT_EQ(gbt::get(t / "zorvgame.so.id"), std::string(expected) + "\n");
    EXPECT_TRUE(gamelib_present(t.path.c_str()));

    void* h = dlopen((t / "zorvgame.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto tables_fn = reinterpret_cast<const GameTables* (*)()>(dlsym(h, "yqsgame_tables"));
    ASSERT_NE(tables_fn, nullptr);
    const GameTables* tab = tables_fn();
    EXPECT_EQ(tab->version, GAMETABLES_VERSION);
    EXPECT_STREQ(tab->id, expected);
    // Module text is 0x1000 bytes, one function per 0x100: 16 each, sorted, at the load addresses.
    struct {
        const u64* addrs;
        const GuestFn* fns;
        const u64* count;
        u64 base;
    } mods[] = {{tab->addrs1, tab->fns1, tab->count1, 0x7000000000ull},
                {tab->addrs2, tab->fns2, tab->count2, 0x7007000000ull},
                {tab->addrs3, tab->fns3, tab->count3, 0x7008000000ull}};
    for (auto& m : mods) {
        ASSERT_EQ(*m.count, 16u);
        for (u64 i = 0; i < 16; i++) EXPECT_EQ(m.addrs[i], m.base + 0x100 * i);
        GuestCpu cpu{};
        EXPECT_EQ(m.fns[1](&cpu), 0);  // a translated `ret` (the first word branches over MOD0)
    }
    // Only a function's own symbol is hidden; the record is the one export the program looks up.
    EXPECT_EQ(dlsym(h, "f_7000000000"), nullptr);
    dlclose(h);

    // Progress: from the check to the end, never backwards.
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.front().text, "Checking completed build files...");
    EXPECT_EQ(g_progress.back().text, "Finishing...");
    EXPECT_EQ(g_progress.back().fraction, 1.0);
    for (size_t i = 1; i < g_progress.size(); i++)
        EXPECT_GE(g_progress[i].fraction, g_progress[i - 1].fraction);
    EXPECT_TRUE(has_text("Recompiling..."));

    // Installed: the cache keeps only what a rebuild can reuse.
    EXPECT_FALSE(build_cache_resumable(t.path.c_str()));
    EXPECT_FALSE(gbt::exists(t / ".gamebuild/main"));
    EXPECT_TRUE(gbt::exists(t / ".gamebuild/main_003.o"));
    EXPECT_EQ(counts(r.log).reused, 0);
    EXPECT_EQ(counts(r.log).compiled, 16);  // 12 chunks, 3 tables, the entry

    // A rebuild regenerates identical sources and compiles only the entry again.
    std::string first = gbt::get(t / "zorvgame.so");
    r = build(t, 200);
    ASSERT_EQ(r.ok, 1) << r.msg;
    EXPECT_EQ(counts(r.log).reused, 15);
    EXPECT_EQ(counts(r.log).compiled, 1);
    EXPECT_EQ(gbt::get(t / "zorvgame.so"), first);
}

TEST(Gamebuild, CancelKeepsWorkAndResumeReusesIt) {
    TempDir t;
    make_game(t);
    BuildRun r;
    {
        Env env{{"ZORVGEN_CHUNK_FNS", "1"}, {"ZORVGEN_DELAY_MS", "100"}};
        g_cancel_after = 6;
        r = build(t, 2, true);
        g_cancel_after = 0;
    }
    ASSERT_EQ(r.ok, 0) << r.log;
    EXPECT_EQ(r.msg, k_cancel);
    EXPECT_NE(r.log.find("[gamebuild] cancelled in"), std::string::npos) << r.log;
    EXPECT_TRUE(build_cache_resumable(t.path.c_str()));
    EXPECT_FALSE(gbt::exists(t / "zorvgame.so"));
    int kept = receipts(t / ".gamebuild");
    EXPECT_GE(kept, 6);

    BuildRun resumed;
    {
        Env env{{"ZORVGEN_CHUNK_FNS", "1"}};
        resumed = build(t, 4, true);
    }
    ASSERT_EQ(resumed.ok, 1) << resumed.msg << resumed.log;
    EXPECT_TRUE(has_text("Resuming compilation..."));
    // Every object finished before the cancel is reused; only the entry is always compiled again.
    Counts c = counts(resumed.log);
    EXPECT_GE(c.reused, kept - 1);
    EXPECT_EQ(c.reused + c.compiled, 16 * 3 + 3 + 1);
    std::string resumed_lib = gbt::get(t / "zorvgame.so");

    // A clean build in the same folder makes the same library.
    char err[256];
    ASSERT_TRUE(build_cache_clear(t.path.c_str(), err, sizeof err)) << err;
    fs::remove(t / "zorvgame.so");
    fs::remove(t / "zorvgame.so.id");
    BuildRun clean;
    {
        Env env{{"ZORVGEN_CHUNK_FNS", "1"}};
        clean = build(t, 4);
    }
    ASSERT_EQ(clean.ok, 1) << clean.msg;
    EXPECT_EQ(counts(clean.log).reused, 0);
    EXPECT_EQ(gbt::get(t / "zorvgame.so"), resumed_lib);
}

TEST(Gamebuild, FailuresInstallNothingAndSayWhy) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::string>> env;
        int target;
        bool remove_main;
        const char* message;
        const char* log_part;
        bool resumable;
    } cases[] = {
        {"exefs/main missing", {}, 0, true, "the game files' exefs/main is missing or unreadable", "", false},
        {"iOS target", {}, 1, false, "the game code builder is missing from this copy of ZORV Vuvavu", "", false},
        {"generator fails", {{"ZORVGEN_FAIL", "sdk"}}, 0, false, "the game code couldn't be prepared",
         "[gamebuild] generator (sdk) failed: zorvgen: failing on request", false},
        {"generator aborts", {{"ZORVGEN_ABORT", "main"}}, 0, false, "the game code couldn't be prepared",
         "generator (main) failed: exit status 0xC0000409 (a security check stopped it): main: progress",
         false},
        {"compiler fails", {{"YQVUZURA_CC", "/bin/false"}}, 0, false, "the game code didn't compile",
         "[gamebuild] compiling ", false},
        {"generator won't start", {{"YQVUZURA_GEN", "@NOEXEC@"}}, 0, false,
         "the game code builder didn't start", "", false},
    };
    for (const Case& c : cases) {
        TempDir t;
        make_game(t);
        gbt::write_file(t / "noexec", "not a program");
        gbt::write_file(t / "zorvgame.so", "OLD");
        gbt::write_file(t / "zorvgame.so.id", "OLD-ID\n");
        if (c.remove_main) fs::remove(t / "exefs/main");
        std::vector<std::pair<const char*, std::string>> vars = c.env;
        for (auto& v : vars)
            if (v.second == "@NOEXEC@") v.second = t / "noexec";
        BuildRun r;
        {
            Env env{};
            for (auto& v : vars) setenv(v.first, v.second.c_str(), 1);
            r = build(t, 4, false, c.target);
            for (auto& v : vars) unsetenv(v.first);
        }
        EXPECT_EQ(r.ok, 0) << c.what;
        EXPECT_EQ(r.msg, c.message) << c.what << "\n" << r.log;
        EXPECT_NE(r.log.find(c.log_part), std::string::npos) << c.what << "\n" << r.log;
        EXPECT_EQ(gamebuild_cfg_stopped(), std::string(c.what) == "generator aborts" ? 1 : 0) << c.what;
        EXPECT_EQ(gbt::get(t / "zorvgame.so"), "OLD") << c.what;
        EXPECT_EQ(gbt::get(t / "zorvgame.so.id"), "OLD-ID\n") << c.what;
        EXPECT_EQ(build_cache_resumable(t.path.c_str()), c.resumable) << c.what;
    }
}

bool gone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    // A child reparented to a pid 1 that does not reap stays a zombie: dead all the same.
    std::string st = gbt::get("/proc/" + std::to_string(pid) + "/stat");
    size_t p = st.rfind(')');
    return p == std::string::npos || (p + 2 < st.size() && st[p + 2] == 'Z');
}

// Waits (up to 60 s) until no process holds the game folder's build lock: a killed build's
// children may still be on their way out.
bool lock_free(const TempDir& t) {
    for (int i = 0; i < 2400; i++) {
        int fd = open((t / ".gamebuild/.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return true;
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        if (free) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The build process is killed while its generators run: they die with it, and the next build
// resumes and finishes. The build runs in a program of its own (never a fork of this one).
TEST(Gamebuild, ChildrenNeverOutliveAKilledBuild) {
    TempDir t;
    make_game(t);
    fs::create_directories(t / "pids");
    std::string pid_dir = t / "pids";
    std::vector<std::string> vars;
    for (char** e = environ; *e; e++) vars.push_back(*e);
    vars.push_back("ZORVGEN_CHUNK_FNS=1");
    vars.push_back("ZORVGEN_DELAY_MS=500");
    vars.push_back("ZORVGEN_PID_DIR=" + pid_dir);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string helper = ZV_GAMEBUILD_RUN_HELPER, folder = t.path;
    char* argv[] = {helper.data(), folder.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << strerror(rc);

    std::vector<pid_t> gens;
    for (int i = 0; i < 1200 && gens.size() < 3; i++) {
        gens.clear();
        for (const char* m : {"main", "sdk", "subsdk0"}) {
            std::string s = gbt::get(t / (std::string("pids/") + m + ".pid"));
            if (s != "<missing>" && !s.empty() && s.back() == '\n') gens.push_back(atoi(s.c_str()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(gens.size(), 3u);
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    for (pid_t g : gens) {
        bool dead = false;
        for (int i = 0; i < 2400 && !(dead = gone(g)); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_TRUE(dead) << "generator " << g << " outlived its build";
    }
    ASSERT_TRUE(lock_free(t)) << "a child of the killed build still holds the build lock";
    EXPECT_TRUE(build_cache_resumable(t.path.c_str()));
    BuildRun r;
    {
        Env env{{"ZORVGEN_CHUNK_FNS", "1"}};
        r = build(t, 4);
    }
    ASSERT_EQ(r.ok, 1) << r.msg;
    EXPECT_TRUE(has_text("Resuming compilation..."));
}

// Runs the build helper (a copy in folder, started there) on the game folder game; its exit status
// and what it wrote to standard error.
struct HelperRun {
    int status = -1;
    std::string err;
};
HelperRun run_helper_in(const std::string& folder, const std::string& game) {
    HelperRun r;
    std::string err_path = folder + "/stderr.txt";
    std::vector<std::string> vars;
    for (char** e = environ; *e; e++) {
        std::string v = *e;
        if (v.rfind("YQVUZURA_GEN=", 0) != 0 && v.rfind("YQVUZURA_CC=", 0) != 0) vars.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = folder + "/zv_gamebuild_run_helper", g = game;
    char* argv[] = {exe.data(), g.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, folder.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    waitpid(pid, &r.status, 0);
    r.err = gbt::get(err_path);
    return r;
}

// The program's own layout, as a release installs it: the build finds the generator, the
// headers, the entry source and the HLE symbol list beside the program (no source tree around),
// and a layout that lacks some of them is refused before anything starts, naming each one.
TEST(Gamebuild, BuildsFromAnInstalledLayoutAndNamesWhatIsMissing) {
    const fs::path built = fs::path(ZV_GAMEBUILD_RUN_HELPER).parent_path();
    struct Case {
        const char* what;
        std::vector<std::string> removed;
        const char* named;  // in the log line of what is missing; nullptr: the build succeeds
    } cases[] = {
        {"complete", {}, nullptr},
        {"no vector header, no symbol list", {"gamelib-src/simd.h", "gamelib-src/hle_symbols.txt"},
         "[gamebuild] not found beside the program: gamelib-src/simd.h, gamelib-src/hle_symbols.txt\n"},
        {"no entry source", {"gamelib-src/gamelib_entry.c"},
         "[gamebuild] not found beside the program: gamelib-src/gamelib_entry.c\n"},
        {"no generator", {"zorvgen/zorvgen"},
         "[gamebuild] not found beside the program: the generator zorvgen/zorvgen\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir inst, game;
        make_game(game);
        fs::create_directories(inst / "zorvgen");
        fs::copy_file(ZV_GAMEBUILD_RUN_HELPER, inst / "zv_gamebuild_run_helper");
        fs::copy_file(built / "zorvgen/zorvgen", inst / "zorvgen/zorvgen");
        fs::copy(built / "gamelib-src", inst / "gamelib-src");
        for (const std::string& r : c.removed) fs::remove(inst / r);
        HelperRun r = run_helper_in(inst.path, game.path);
        ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
        if (!c.named) {
            EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
            EXPECT_TRUE(gamelib_present(game.path.c_str())) << r.err;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the game code builder is missing from this copy of ZORV Vuvavu"), std::string::npos)
            << r.err;
        EXPECT_FALSE(gbt::exists(game / ".gamebuild")) << "nothing starts before every resource is there";
    }
}

}  // namespace
