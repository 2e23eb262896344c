// The game-file setup job: its failure table over synthetic game folders, the copy and the build
// of the sample game, cancel and resume, the job count, and job threads that cannot start.
#include <gtest/gtest.h>

#include <thread>

#include "gamebuild/game_version.h"
#include "launcher/launcher_jobs.h"
#include "tests/launcher/fake_prep.h"
#include "tests/launcher/launcher_test_util.h"

using namespace lt;

namespace {

// The setup job runs here on the test's own thread, and the tests compare the status, the log and
// the folder trees it leaves. run_setup hands the chosen folder over through the launcher's
// globals, calls extract_thread directly and returns the final status with the captured stderr.
// Other tests call the job helpers themselves and swap the thread creation function, to make a
// start fail or wait. The globals outlive a test, so several tests reset them first or compare
// with a count taken beforehand.
struct SetupRun {
    JobStatus status;
    std::string log;
};

// The job on this thread, as the launcher's thread would run it; the log it wrote comes back.
SetupRun run_setup(const std::string& src) {
    {
        // The lock covers only these two writes and is released before the job runs, since a
        // std::mutex can't be locked again by the thread that holds it. The busy flag is raised by
        // hand because job_try_begin isn't called here, so a test that finds it false afterwards
        // knows the job cleared it.
        std::lock_guard<std::mutex> g(g_lock);
        g_src = src;
        g_busy = true;
    }
    testing::internal::CaptureStderr();
    extract_thread(nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    return {job_status(), log};
}

// A file that marks the game root's earlier game files, so a test sees whether they were deleted.
void plant_old_files(const std::string& root) {
    write_file(root + "/exefs/old_marker", "earlier setup");
    write_file(root + "/zorvgame.so.id", "old id");
}

// gtest makes a new fixture object for each test, so each one gets its own data folder and its own
// folder for the player's files.
class SetupJob : public testing::Test {
protected:
    DataFolder d;
    TempDir user;
};

// The rows share one data folder, so the old files are planted again for each row and looked for
// before the next one starts. A refused folder must leave both itself and the earlier setup as
// they were.
TEST_F(SetupJob, FailureTableOfChosenFolders) {
    struct Case {
        const char* what;
        void (*make)(const std::string& folder);
        const char* title;
        const char* hint_has;
    };
    const Case cases[] = {
        {"only packed dumps", [](const std::string& f) { write_file(f + "/game.nsp", "packed"); },
         "Those are game packages, not game files", ".xci, .nsp or .nca"},
        {"nothing of the game", [](const std::string& f) { write_file(f + "/readme.txt", "x"); },
         "No game files found in that folder", "exefs and romfs folders"},
        {"a romfs one file short", [](const std::string& f) { make_game_folder(f, ROMFS_FILES_NEEDED - 1); },
         "Your game files are incomplete", "only has 3835 of the game's 3836 files"},
        {"main of another build",
         [](const std::string& f) {
             // Ten romfs files are far too few, yet this row expects the version message and not
             // the incomplete one: the build ID is judged before the file count.
             make_game_folder(f, 10);
             std::string main = read_file(f + "/exefs/main");
             main[0x40] ^= 0x5A;  // the build ID's first byte
             write_file(f + "/exefs/main", main);
         },
         "Wrong version of the game", "build ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        c.make(folder.path);
        plant_old_files(d.root);
        auto before = tree(folder.path);
        SetupRun r = run_setup(folder.path);
        EXPECT_EQ(r.status.title, c.title);
        EXPECT_TRUE(r.status.failed);
        EXPECT_NE(r.status.hint.find(c.hint_has), std::string::npos) << r.status.hint;
        EXPECT_FALSE(r.status.busy);
        EXPECT_TRUE(tree(folder.path) == before);
        EXPECT_TRUE(exists(d.root + "/exefs/old_marker"));
    }
}

TEST_F(SetupJob, AnotherBuildNamesTheBuildIdPrefixInTheHint) {
    make_game_folder(user.path, 10);
    std::string main = read_file(user / "exefs/main");
    // XOR with a nonzero value changes the byte whatever it was. The ID is read back from the
    // changed file below, so the hint is compared with the refused build's ID and not with the
    // game's own.
    main[0x40] ^= 0x5A;
    write_file(user / "exefs/main", main);
    char id[64];
    ASSERT_EQ(game_main_build_id((user / "exefs/main").c_str(), id), 0);
    SetupRun r = run_setup(user.path);
    // The two searches fix the length of the prefix: the first 16 characters must appear in the
    // hint and the first 17 must not.
    EXPECT_NE(r.status.hint.find(std::string(id, 16)), std::string::npos) << r.status.hint;
    EXPECT_EQ(r.status.hint.find(std::string(id, 17)), std::string::npos) << r.status.hint;
}

// The game root's own files are the source however the chosen folder reaches them: nothing may be
// deleted, or the copy would delete what it copies.
TEST_F(SetupJob, SourcesThatReachTheGameRootAreRefusedWithNothingDeleted) {
    struct Case {
        const char* what;
        // Makes the chosen folder; returns it.
        std::string (*make)(const DataFolder& d, const std::string& user);
    };
    const Case cases[] = {
        {"the chosen folder inside the game root",
         [](const DataFolder& d, const std::string&) {
             make_game_folder(d.root + "/mine");
             return d.root + "/mine";
         }},
        {"the game root itself",
         [](const DataFolder& d, const std::string&) {
             make_game_folder(d.root);
             return d.root;
         }},
        {"an exefs link into the game root",
         [](const DataFolder& d, const std::string& user) {
             // Only exefs leads into the game root, while the romfs beside it is the user's own
             // and complete. A check of the chosen folder's path alone would let this through, so
             // the links have to be followed.
             make_exefs(d.root + "/exefs");
             make_romfs(user + "/pick/romfs", ROMFS_FILES_NEEDED);
             fs::create_directory_symlink(d.root + "/exefs", user + "/pick/exefs");
             return user + "/pick";
         }},
        {"a romfs link into the game root",
         [](const DataFolder& d, const std::string& user) {
             make_romfs(d.root + "/romfs", ROMFS_FILES_NEEDED);
             make_exefs(user + "/pick/exefs");
             fs::create_directory_symlink(d.root + "/romfs", user + "/pick/romfs");
             return user + "/pick";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row builds its source at another place in or around the game root, so it needs a
        // data folder without the previous row's files.
        DataFolder fresh;
        TempDir u;
        std::string pick = c.make(fresh, u.path);
        // The old files go in after the source is made and before the snapshots, so the tree
        // comparison covers them as well.
        plant_old_files(fresh.root);
        auto before = tree(fresh.data);
        auto mine = tree(u.path);
        SetupRun r = run_setup(pick);
        EXPECT_EQ(r.status.title, "No game files found in that folder") << r.log;
        EXPECT_TRUE(r.status.failed);
        EXPECT_FALSE(r.status.busy);
        EXPECT_TRUE(tree(fresh.data) == before);
        EXPECT_TRUE(tree(u.path) == mine);
    }
}

// This is the nesting the other way round: the game root lies inside the romfs to be copied, so
// the copy would run into its own output. The data folder needs a chosen place, which the fixture
// doesn't give, and gtest doesn't allow TEST and TEST_F in one suite, hence the separate suite
// name.
TEST(SetupJobRoot, AGameRootInsideTheChosenRomfsIsRefusedWithNothingDeleted) {
    TempDir u;
    make_exefs(u / "pick/exefs");
    make_romfs(u / "pick/romfs", ROMFS_FILES_NEEDED);
    DataFolder d(u / "pick/romfs/zdata");
    plant_old_files(d.root);
    auto before = tree(u.path);
    SetupRun r = run_setup(u / "pick");
    EXPECT_EQ(r.status.title, "No game files found in that folder") << r.log;
    EXPECT_FALSE(r.status.busy);
    EXPECT_TRUE(tree(u.path) == before);
}

// check_copied_files returns an empty string for a complete set and otherwise the text that says
// what is wrong. The number of files it found is left in g_romfs_count.
TEST_F(SetupJob, CountsRomfsFilesAndIgnoresExefsCopiesAtTheRomfsRoot) {
    make_game_folder(d.root, ROMFS_FILES_NEEDED);
    EXPECT_EQ(check_copied_files(d.root), "");
    EXPECT_EQ(g_romfs_count.load(), ROMFS_FILES_NEEDED);

    fs::remove(d.root + "/romfs/data/d7/f3835.bin");
    g_romfs_count = -1;
    EXPECT_EQ(check_copied_files(d.root), "Game files incomplete, 3835 of 3836 files");

    // A byte-identical copy of exefs main at the romfs root is not counted.
    write_file(d.root + "/romfs/data/d7/f3835.bin", "back");
    fs::copy_file(d.root + "/exefs/main", d.root + "/romfs/main");
    // The first check left the same number here, so without the reset the count read below could
    // be that old one.
    g_romfs_count = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_copied_files(d.root), "");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_romfs_count.load(), ROMFS_FILES_NEEDED);
    EXPECT_NE(log.find("romfs: 1 copy of the game code at the root, ignored"), std::string::npos) << log;

    struct Case {
        const char* what;
        void (*make)(const std::string& root);
        const char* text;
    };
    // Without region_common the text says 0 files although those under romfs/data are still there,
    // so that 0 is not a plain count of what is left.
    const Case cases[] = {
        {"no exefs main", [](const std::string& r) { fs::remove(r + "/exefs/main"); }, "No game files yet"},
        {"no region_common", [](const std::string& r) { fs::remove_all(r + "/romfs/region_common"); },
         "Game files incomplete, 0 of 3836 files"},
        {"not an NSO", [](const std::string& r) { write_file(r + "/exefs/main", "text"); },
         "Wrong version of the game"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DataFolder fresh;
        make_game_folder(fresh.root, ROMFS_FILES_NEEDED);
        c.make(fresh.root);
        EXPECT_EQ(check_copied_files(fresh.root), c.text);
    }
}

// The second call must give the same result without a second log line. The search from first + 1
// finds a repeat anywhere after the first match.
TEST_F(SetupJob, RefusedMainLogsEachFolderAndResultOnce) {
    write_file(user / "exefs/main", "short");
    testing::internal::CaptureStderr();
    EXPECT_EQ(refused_main(user / "exefs"), "");
    EXPECT_EQ(refused_main(user / "exefs"), "");
    std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "isn't the game's program (no NSO0 header)";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// The rows fit the smaller of the cores and the memory in GiB less 2, but at least 1. With 16
// cores and 8192 MiB that is 8 - 2 = 6 jobs, with 64 cores and 65536 MiB it is 64 - 2 = 62, and
// 2048 MiB gives 0, which is raised to 1.
TEST(LauncherJobs, JobCountByCoresAndMemory) {
    struct Case {
        i64 cores;
        u64 ram_mib;
        int jobs;
    } cases[] = {
        {6, 8192, 6}, {16, 8192, 6}, {16, 3072, 1}, {4, 65536, 4}, {64, 65536, 62}, {2, 2048, 1}, {1, 4096, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cores << " cores, " << c.ram_mib << " MiB");
        EXPECT_EQ(job_count(c.cores, c.ram_mib), c.jobs);
    }
}

// Fails the way pthread_create does, by returning the error number instead of setting errno. No
// thread is made and the handle stays unwritten.
int fail_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }
// Catches a job_start that falls back to running the job on the calling thread.
void* never_runs(void*) {
    ADD_FAILURE() << "the job ran";
    return nullptr;
}

// job_try_begin claims the one job slot, so a second claim fails while the first is held. A failed
// start has to give the slot back, or no later job could begin.
TEST(LauncherJobs, AJobThatCannotStartReportsItAndClearsBusy) {
    reset_job_state();
    ASSERT_TRUE(job_try_begin());
    EXPECT_FALSE(job_try_begin());
    jobs_set_thread_create(fail_create);
    bool started = job_start(never_runs, nullptr, "the setup");
    // Null brings back the normal thread creation. The setting is global, so it would otherwise
    // reach the tests that follow.
    jobs_set_thread_create(nullptr);
    EXPECT_FALSE(started);
    JobStatus s = job_status();
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.title, "Couldn't start the setup.");
    // A new claim proves that the slot is free again, and job_end releases it for later tests.
    EXPECT_TRUE(job_try_begin());
    job_end();
}

TEST(LauncherJobs, TheBackgroundPreparationRunsOverTheGameRootAndEnds) {
    reset_job_state();
    g_root = "/nowhere/extracted";
    int runs = g_fake_prep_runs;
    ASSERT_TRUE(bg_prep_start());
    stop_bg_prep();  // waits for it: the flag was set before its thread ran
    EXPECT_FALSE(g_bg_prep.load());
    EXPECT_GE(g_fake_prep_runs.load(), runs + 1);
    EXPECT_EQ(g_prep_frac.load(), -1.0f);

    jobs_set_thread_create(fail_create);
    EXPECT_FALSE(bg_prep_start());
    jobs_set_thread_create(nullptr);
    // The flag goes up before the thread exists, so when creation fails the starter has to lower
    // it: no thread will.
    EXPECT_FALSE(g_bg_prep.load());
    // stop_bg_prep raised this request, and it would still be standing when a later test starts a
    // preparation.
    g_prep_skip = 0;
}

// A thread that waits at a gate before it runs its body, so a test can act before it starts.
std::atomic<bool> g_gate{false};
// Carries the real body and its argument through the single pointer that a thread start function
// receives.
struct Gated {
    void* (*body)(void*);
    void* arg;
};
// Owns the heap object that gated_create made: it copies the two pointers and frees the object
// before it waits, so nothing is left to free once the body runs.
void* gated(void* p) {
    Gated g = *static_cast<Gated*>(p);
    delete static_cast<Gated*>(p);
    while (!g_gate) std::this_thread::yield();
    return g.body(g.arg);
}
// Takes the place of pthread_create and returns its result, so the launcher gets a real thread
// that is only held at the gate. g_gate must be false beforehand, or the thread runs straight on.
int gated_create(pthread_t* t, const pthread_attr_t* a, void* (*body)(void*), void* arg) {
    return pthread_create(t, a, gated, new Gated{body, arg});
}

// The order is forced: the preparation's thread is made but held, the stop is asked for, and only
// then does the gate open. If the preparation cleared the request as it began, the stop would be
// lost and the count would rise above 0.
TEST(LauncherJobs, AStopAskedBeforeTheBackgroundPreparationRanIsKept) {
    reset_job_state();
    g_root = "/nowhere/extracted";
    g_gate = false;
    jobs_set_thread_create(gated_create);
    ASSERT_TRUE(bg_prep_start());
    jobs_set_thread_create(nullptr);
    // The stop needs a thread of its own because stop_bg_prep waits for the preparation, which
    // waits for the gate that this thread opens. Called here directly, it would never return.
    std::thread job([] { stop_bg_prep(); });
    while (g_prep_skip.load() == 0) std::this_thread::yield();
    g_gate = true;
    job.join();
    EXPECT_EQ(g_prep_count.load(), 0u) << "the preparation ran on after the stop";
    g_prep_skip = 0;
}

// The whole job over the sample game: copy, build with the stand-in generator, preparation.
TEST_F(SetupJob, SetsUpBuildsAndPreparesWithByteIdenticalCopies) {
    make_game_folder(user.path);
    plant_old_files(d.root);
    auto exefs = tree(user / "exefs"), romfs = tree(user / "romfs");
    int preps = g_fake_prep_runs;
    SetupRun r = run_setup(user.path);
    EXPECT_EQ(r.status.title, "Game files ready.") << r.status.hint << "\n" << r.log;
    EXPECT_FALSE(r.status.failed);
    EXPECT_FALSE(r.status.busy);
    EXPECT_EQ(tree(d.root + "/exefs"), exefs);
    EXPECT_EQ(tree(d.root + "/romfs"), romfs);
    EXPECT_FALSE(exists(d.root + "/exefs/old_marker"));
    EXPECT_EQ(g_fake_prep_runs, preps + 1);
    EXPECT_EQ(g_fake_prep_romfs, d.root + "/romfs");
    EXPECT_EQ(g_prep_frac.load(), -1.0f);
    // Two 32-bit numbers share one atomic, so both are read at the same moment. Here the high and
    // the low half are both 10.
    EXPECT_EQ(g_prep_count.load(), (10ull << 32) | 10);
    EXPECT_EQ(g_done.load(), g_total.load());
    // Without this check the equality above would also hold for 0 and 0, when nothing had been
    // counted.
    EXPECT_GT(g_total.load(), 0u);
    EXPECT_EQ(job_status().title, "Game files ready.");
    EXPECT_TRUE(g_src.empty());
    EXPECT_EQ(check_game_files(d.root), "");
    EXPECT_NE(r.log.find("[launcher] game files: version "), std::string::npos) << r.log;

    // YQVUZURA_LAUNCHER_EXTRACT's run over the same folder: copies again, finds it ready.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(launcher_extract_now(user.path.c_str()));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[launcher] setup: Game files ready. -> READY"), std::string::npos) << log;
}

TEST_F(SetupJob, ACancelledBuildResumesAtTheBuildWithoutANewFolder) {
    make_game_folder(user.path);
    std::atomic<bool> stop{false};
    // The build's progress is below 0 until the build runs, so the cancel lands after the copy.
    // The stop flag ends the wait if the job finishes without reaching the build, as the join
    // below would otherwise hang.
    std::thread canceller([&] {
        while (!stop && g_build_frac.load() < 0) std::this_thread::yield();
        g_cancel_build = true;
    });
    SetupRun r = run_setup(user.path);
    stop = true;
    canceller.join();
    EXPECT_EQ(r.status.title, "Build cancelled. The finished parts are kept, so you can resume later.") << r.log;
    // A cancel is the user's choice and is reported without the failure mark. The copied files
    // stay, so the check below finds only the build missing.
    EXPECT_FALSE(r.status.failed);
    EXPECT_FALSE(r.status.busy);
    EXPECT_EQ(check_game_files(d.root), "Game not built yet");

    // No folder chosen: the copied files are used as they are.
    write_file(d.root + "/romfs/region_common/kept_marker", "from the first run");
    // The cancel flag is not reset here, so a finished build also shows that the old request
    // doesn't stop a new run.
    SetupRun again = run_setup("");
    EXPECT_EQ(again.status.title, "Game files ready.") << again.log;
    EXPECT_TRUE(g_copy_skipped.load());
    EXPECT_TRUE(exists(d.root + "/romfs/region_common/kept_marker"));
    EXPECT_EQ(again.log.find("Looking for the game files"), std::string::npos);
}

}  // namespace
