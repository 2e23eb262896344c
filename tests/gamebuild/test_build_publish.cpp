// Installing the game library through the journal, the crash-injection matrix over every step of
// the install, and clearing the cache.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "gamebuild/build_cache.h"
#include "gamebuild/build_cache_internal.h"
#include "tests/gamebuild/gamebuild_test_util.h"

using gbt::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* LIB = "zorvgame.so";

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

BuildCache* open_cache(const std::string& game) {
    char err[256] = "";
    BuildCache* c = build_cache_open(game.c_str(), "key", nullptr, 0, err, sizeof err);
    EXPECT_NE(c, nullptr) << err;
    return c;
}

// What the game folder holds before the install.
struct Before {
    const char* what;
    bool lib, id;
    const char* flags;  // the journal's flags line
};
const Before k_before[] = {
    {"nothing installed", false, false, "0 0"},
    {"library and id", true, true, "1 1"},
    {"library without id", true, false, "1 0"},
};

void lay_out(const TempDir& t, const Before& b) {
    if (b.lib) gbt::write_file(t / LIB, "OLD LIBRARY");
    if (b.id) gbt::write_file(t / (std::string(LIB) + ".id"), "OLD-ID\n");
    BuildCache* c = open_cache(t.path);
    gbt::write_file(t / (".gamebuild/" + std::string(LIB) + ".tmp"), "NEW LIBRARY");
    build_cache_close(c);
}

bool is_old(const TempDir& t, const Before& b) {
    return gbt::get(t / LIB) == (b.lib ? "OLD LIBRARY" : "<missing>") &&
           gbt::get(t / (std::string(LIB) + ".id")) == (b.id ? "OLD-ID\n" : "<missing>");
}

bool is_new(const TempDir& t) {
    return gbt::get(t / LIB) == "NEW LIBRARY" && gbt::get(t / (std::string(LIB) + ".id")) == "NEW-ID\n";
}

std::vector<std::string> g_steps;
std::string g_journal_seen;

TEST(BuildCachePublish, InstallsWithTheRightJournalAndTrimsTheCache) {
    for (const Before& b : k_before) {
        TempDir t;
        lay_out(t, b);
        BuildCache* c = open_cache(t.path);
        std::string dir = t / ".gamebuild";
        for (const char* f : {"main_000.o", "main_000.receipt", "Main_001.o", "main_001.o.tmp",
                              "gen_main.log", "main.generation", "link.rsp", "main/main_000.c"})
            gbt::write_file(dir + "/" + f, "x");
        gbt::write_file(dir + "/" + std::string(64, 'a') + ".o", "x");
        gbt::write_file(t / ".zigcache/old", "x");
        g_journal_seen.clear();
        build_cache::set_step_hook([](const char* s) {
            if (!strcmp(s, "saved previous") || !strcmp(s, "installed library"))
                g_journal_seen = gbt::get(g_steps.empty() ? "" : g_steps[0] + "/install-journal");
        });
        g_steps = {dir};
        char err[256] = "";
        ASSERT_TRUE(build_cache_publish(c, LIB, "NEW-ID", err, sizeof err)) << err;
        build_cache::set_step_hook(nullptr);
        EXPECT_EQ(g_journal_seen, std::string("YQSINSTALL1\nzorvgame.so\n") + b.flags + "\n") << b.what;
        EXPECT_TRUE(is_new(t)) << b.what;
        EXPECT_EQ(entries(dir), (std::set<std::string>{".lock", "owner", "identity", "main_000.o",
                                                       "main_000.receipt"}))
            << b.what;
        EXPECT_FALSE(gbt::exists(t / ".zigcache"));
        EXPECT_FALSE(build_cache_resumable(t.path.c_str()));
        build_cache_close(c);
    }
}

TEST(BuildCachePublish, RefusalsChangeNothing) {
    struct Case {
        const char* lib;
        const char* linked;  // content of the linker output, null for none
        bool link_target;
        const char* message;
    } cases[] = {
        {"ZORVGAME.SO", "NEW", false, "Invalid game library filename."},
        {"zorvgame.exe", "NEW", false, "Invalid game library filename."},
        {"sub/zorvgame.so", "NEW", false, "Invalid game library filename."},
        {LIB, "", false, "The linker did not produce a game library."},
        {LIB, nullptr, false, nullptr},  // the file-system message
        {LIB, "NEW", true, "Build files cannot be symlinks or junctions."},
    };
    for (const Case& k : cases) {
        TempDir t;
        lay_out(t, k_before[1]);
        std::string linked = t / (".gamebuild/" + std::string(LIB) + ".tmp");
        if (k.linked) gbt::write_file(linked, k.linked);
        else fs::remove(linked);
        if (k.link_target) {
            fs::rename(t / LIB, t / "real.so");
            fs::create_symlink(t / "real.so", t / LIB);
        }
        BuildCache* c = open_cache(t.path);
        char err[256] = "";
        EXPECT_FALSE(build_cache_publish(c, k.lib, "NEW-ID", err, sizeof err));
        if (k.message) {
            EXPECT_STREQ(err, k.message) << k.lib;
        } else {
            EXPECT_NE(std::string(err).find("zorvgame.so.tmp"), std::string::npos) << err;
        }
        if (!k.link_target) {
            EXPECT_TRUE(is_old(t, k_before[1])) << err;
        }
        EXPECT_FALSE(gbt::exists(t / ".gamebuild/install-journal"));
        EXPECT_TRUE(build_cache_resumable(t.path.c_str()));
        build_cache_close(c);
    }
}

// A failure while moving the id rolls back both files.
TEST(BuildCachePublish, AFailedIdMoveRestoresThePreviousPair) {
    for (const Before& b : k_before) {
        TempDir t;
        lay_out(t, b);
        BuildCache* c = open_cache(t.path);
        g_steps = {t / ".gamebuild/next-id"};
        build_cache::set_step_hook([](const char* s) {
            if (!strcmp(s, "installed library")) fs::remove(g_steps[0]);
        });
        char err[256] = "";
        EXPECT_FALSE(build_cache_publish(c, LIB, "NEW-ID", err, sizeof err));
        build_cache::set_step_hook(nullptr);
        EXPECT_STREQ(err, "Cannot replace a build file.");
        EXPECT_TRUE(is_old(t, b)) << b.what;
        EXPECT_FALSE(gbt::exists(t / ".gamebuild/install-journal"));
        build_cache_close(c);
    }
}

// The install is killed at every step it takes; the next open finds the previous pair until the
// journal is gone and the new pair after, never a mixture.
TEST(BuildCachePublish, CrashAtEveryStepRecoversToOldOrNew) {
    // The steps of one install, in order.
    std::vector<std::string> steps;
    {
        TempDir t;
        lay_out(t, k_before[1]);
        BuildCache* c = open_cache(t.path);
        g_steps.clear();
        build_cache::set_step_hook([](const char* s) { g_steps.push_back(s); });
        ASSERT_TRUE(build_cache_publish(c, LIB, "NEW-ID", nullptr, 0));
        build_cache::set_step_hook(nullptr);
        steps = g_steps;
        build_cache_close(c);
    }
    auto deleted = std::find(steps.begin(), steps.end(), "journal deleted");
    ASSERT_NE(deleted, steps.end());
    size_t after = (size_t)(deleted - steps.begin());
    // The journal exists from its rename into place until it is deleted.
    auto written = std::find(steps.begin(), steps.end(), "written install-journal");
    ASSERT_NE(written, steps.end());
    size_t journal_from = (size_t)(written - steps.begin()) + 1;
    ASSERT_GE(steps.size(), 6u);

    for (const Before& b : k_before) {
        for (size_t i = 0; i < steps.size(); i++) {
            TempDir t;
            lay_out(t, b);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                BuildCache* c = build_cache_open(t.path.c_str(), "key", nullptr, 0, nullptr, 0);
                static size_t n, at;
                n = 0;
                at = i;
                build_cache::set_step_hook([](const char*) {
                    if (n++ == at) raise(SIGKILL);
                });
                build_cache_publish(c, LIB, "NEW-ID", nullptr, 0);
                _exit(3);
            }
            int st = 0;
            waitpid(pid, &st, 0);
            ASSERT_TRUE(WIFSIGNALED(st)) << steps[i];
            bool journal = gbt::exists(t / ".gamebuild/install-journal");
            EXPECT_EQ(journal, i < after && i >= journal_from) << b.what << " at " << steps[i];
            BuildCache* c = open_cache(t.path);
            ASSERT_NE(c, nullptr);
            if (i < after) {
                EXPECT_TRUE(is_old(t, b)) << b.what << " at " << steps[i];
            } else {
                EXPECT_TRUE(is_new(t)) << b.what << " at " << steps[i];
            }
            EXPECT_FALSE(gbt::exists(t / ".gamebuild/install-journal"));
            build_cache_close(c);
        }
    }
}

TEST(BuildCacheClear, EmptiesTheCacheAndRollsBackAnInterruptedInstall) {
    TempDir t;
    gbt::write_file(t / LIB, "NEW LIBRARY");  // an install that was interrupted after the library moved
    gbt::write_file(t / (std::string(LIB) + ".id"), "OLD-ID\n");
    BuildCache* c = open_cache(t.path);
    gbt::write_file(t / ".gamebuild/previous-library", "OLD LIBRARY");
    gbt::write_file(t / ".gamebuild/previous-id", "OLD-ID\n");
    gbt::write_file(t / ".gamebuild/main_000.o", "o");
    gbt::write_file(t / ".gamebuild/main/main_000.c", "c");
    build_cache_close(c);
    gbt::write_file(t / ".gamebuild/install-journal", "YQSINSTALL1\nzorvgame.so\n1 1\n");
    gbt::write_file(t / ".zigcache/x", "x");
    char err[256] = "";
    ASSERT_TRUE(build_cache_clear(t.path.c_str(), err, sizeof err)) << err;
    EXPECT_TRUE(is_old(t, k_before[1]));
    EXPECT_EQ(entries(t / ".gamebuild"), (std::set<std::string>{".lock", "owner"}));
    EXPECT_FALSE(gbt::exists(t / ".zigcache"));
    EXPECT_FALSE(build_cache_present(t.path.c_str()));
    EXPECT_FALSE(build_cache_resumable(t.path.c_str()));
}

TEST(BuildCacheClear, WithoutACacheOnlyTheOldCompilerCacheGoes) {
    TempDir t;
    gbt::write_file(t / ".zigcache/x", "x");
    gbt::write_file(t / LIB, "lib");
    char err[256] = "";
    ASSERT_TRUE(build_cache_clear(t.path.c_str(), err, sizeof err)) << err;
    EXPECT_EQ(entries(t.path), (std::set<std::string>{LIB}));
    ASSERT_TRUE(build_cache_clear(t.path.c_str(), err, sizeof err));
    EXPECT_EQ(entries(t.path), (std::set<std::string>{LIB}));
}

}  // namespace
