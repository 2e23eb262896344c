// The data-folder move: choosing a target, refusals, the move itself with its rollback, and
// recovery after the moving process is killed at every step.
#include <gtest/gtest.h>

#include <atomic>

#include "core/data_move.h"
#include "core/data_root.h"
#include "tests/core/data_test_util.h"

using namespace dt;

namespace {

// One data folder (given by YQVUZURA_DATA_ROOT, so nothing is recovered at start), a home folder
// for the pointer file, and the test's working folder restored at the end.
class Move : public testing::Test {
protected:
    // Declared ahead of data and home because their initialisers use it. Members are destroyed
    // after TearDown has run, so the working folder is restored before this folder is removed.
    TempDir t;
    std::string cwd = fs::current_path();
    std::string data = t / "data", home = t / "home";
    Tree snapshot;
    void SetUp() override { start(data); }
    // Fills root with fresh data and makes it the current data folder. FailuresRollBack calls this
    // again with other roots, so snapshot describes the latest root, which need not be the member
    // data.
    void start(const std::string& root) {
        fs::create_directories(home);
        snapshot = make_data(root);
        setenv("YQVUZURA_DATA_ROOT", root.c_str(), 1);
        setenv("YQVUZURA_DATA_HOME", home.c_str(), 1);
        rt_paths_init();
        // The variables matter only while rt_paths_init reads them; left set, they would carry
        // over into later tests in this process.
        unsetenv("YQVUZURA_DATA_ROOT");
        unsetenv("YQVUZURA_DATA_HOME");
    }
    void TearDown() override {
        // With an error_code, a working folder that can't be restored doesn't throw out of the
        // tear-down.
        std::error_code ec;
        fs::current_path(cwd, ec);
    }
    // Nothing of a failed move is left: the data folder is as it was, the target holds no data and
    // no markers, and the pointer file was not written.
    void expect_untouched(const std::string& root, const std::string& target) {
        // The comparison covers names and contents, so a file that was removed, added or altered
        // by the failed move shows up here.
        EXPECT_EQ(data_tree(root), snapshot);
        for (const char* m : {MARK_MOVE_TO, MARK_MOVE_FROM, MARK_INCOMPLETE}) {
            EXPECT_FALSE(exists(root + "/" + m)) << m;
            EXPECT_FALSE(exists(target + "/" + m)) << m;
        }
        EXPECT_TRUE(data_tree(target).empty());
        EXPECT_FALSE(exists(home + "/data_root.txt"));
    }
};

// Records each progress report, then runs the optional hook, which lets a test cancel or spoil a
// move from inside the callback. Everything is static because the move takes a plain function
// pointer. The state therefore outlives a test: seen is cleared before it is examined, and on is
// set back to null after use.
struct Progress {
    static inline std::vector<std::pair<int, double>> seen;
    static inline void (*on)(int phase, double f) = nullptr;
    static void cb(int phase, double f) {
        seen.push_back({phase, f});
        if (on) on(phase, f);
    }
};

}  // namespace

TEST_F(Move, TargetChoiceTellsWhatWouldHappen) {
    fs::create_directories(t / "empty");
    write_file(t / "cluttered/photo.jpg", "x");
    write_file(t / "crowded/photo.jpg", "x");
    write_file(t / "crowded/ZORV Vuvavu/other.txt", "x");
    write_file(t / "junk_only/Thumbs.db", "x");
    write_file(t / "junk_only/desktop.ini", "x");
    write_file(t / "junk_only/zorvrecomp-2024.log", "x");
    make_data(t / "previous");
    // The marker changes how the partial settings file below is judged: the folder counts as an
    // unfinished copy, so the "cut" case expects no data and no refusal, whereas "previous", with
    // data but no marker, expects has_data.
    write_file(t / "cut/" MARK_INCOMPLETE, data + "\n");
    write_file(t / "cut/zorvrecomp.ini", "partial");
    write_file(t / "zorvrecomp.ini", "an older data folder that now holds the current one");
    struct Case {
        std::string chosen;
        bool sub;  // the data would go into the chosen folder's "ZORV Vuvavu"
        bool has_data;
        const char* message;
    } cases[] = {
        {data, false, true, "That's the data folder already."},
        {data + "/save", true, false, "That folder is inside the data folder."},
        {t.path, false, true, "That folder holds the data folder."},
        {t / "empty", false, false, ""},
        {t / "cluttered", true, false, ""},
        {t / "crowded", true, false, "Choose an empty folder."},
        {t / "junk_only", false, false, ""},
        {t / "previous", false, true, ""},
        {t / "cut", false, false, ""},
        {home, false, false, ""},
        {t / "missing", false, false, "That folder can't be opened."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        DataTarget dt;
        // Filling the struct with a nonzero pattern makes a field that rt_data_target leaves unset
        // show up as a wrong value instead of passing as zero or false.
        memset(&dt, 0x5a, sizeof dt);
        rt_data_target(c.chosen.c_str(), &dt);
        EXPECT_STREQ(dt.message, c.message);
        bool opened = std::string(c.message) != "That folder can't be opened.";
        // An opened folder is reported by its resolved path, plus the subfolder where one is used;
        // a folder that can't be opened comes back exactly as it was given.
        EXPECT_EQ(dt.path, opened ? real(c.chosen) + (c.sub ? "/ZORV Vuvavu" : "") : c.chosen);
        EXPECT_EQ(dt.has_data, c.has_data);
        if (!dt.message[0]) {
            u64 entries = 0;
            // Adds up file sizes only, since folders appear in the tree as "/". The large save
            // file alone gives 1048576 + 4097 = 1052673 bytes.
            for (auto& [k, v] : snapshot) if (v != "/") entries += v.size();
            EXPECT_EQ(dt.move_bytes, entries);
            // 64u << 20 is 67108864 bytes. The size of the data isn't part of it, because files on
            // the same volume are linked and take no second copy's space.
            EXPECT_EQ(dt.need_bytes, 64u << 20) << "same volume: only the margin";
            EXPECT_GT(dt.free_bytes, 0u);
        }
    }
}

TEST_F(Move, SameVolumeMoveLinksChecksSwitchesAndRemovesTheOldCopy) {
    std::string target = t / "new/place";
    // The inode number is noted before the move, since the old path is gone afterwards. Finding
    // the same number at the target proves that the file was linked, which equal contents alone
    // would not.
    struct stat before;
    ASSERT_EQ(stat((data + "/save/slot0/data.bin").c_str(), &before), 0);
    Progress::seen.clear();
    // The starting text shows that a successful move empties the buffer rather than leaving it
    // alone.
    char message[256] = "stale";
    testing::internal::CaptureStderr();
    bool ok = rt_data_move(target.c_str(), Progress::cb, message, sizeof message);
    // The capture ends before the first assertion on the result: ASSERT_TRUE returns from the test
    // on failure, and a capture still open then would break the next one.
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << message;
    EXPECT_STREQ(message, "");

    EXPECT_EQ(data_tree(target), snapshot);
    struct stat after;
    ASSERT_EQ(stat((target + "/save/slot0/data.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "hard link, no copy";
    EXPECT_EQ(read_file(home + "/data_root.txt"), real(target) + "\n");
    EXPECT_TRUE(data_tree(data).empty()) << "old copy removed";
    EXPECT_EQ(read_file(data + "/recordings/clip.mp4"), "not data") << "non-entries stay behind";
    for (const char* m : {MARK_MOVE_TO, MARK_MOVE_FROM, MARK_INCOMPLETE}) {
        EXPECT_FALSE(exists(data + "/" + m));
        EXPECT_FALSE(exists(target + "/" + m));
    }
    EXPECT_NE(log.find("[paths] moving the data (0.00 GB) from " + real(data) + " to " + real(target)), std::string::npos) << log;
    EXPECT_NE(log.find("[paths] data moved to " + real(target)), std::string::npos);

    // Progress: each phase starts at 0 and climbs to 1; the removal reports eighths.
    int phase = 0;
    double last = -1;
    // Phases may only go up, and the fraction may not fall within one. On a change of phase the
    // previous one must have ended at 1.0, then last returns to -1 so that the new phase may begin
    // at 0. For example, (0, 1.0) followed by (1, 0.0) passes, but (0, 0.5) followed by (1, 0.0)
    // fails.
    for (auto [p, f] : Progress::seen) {
        ASSERT_GE(p, phase);
        if (p != phase) {
            EXPECT_DOUBLE_EQ(last, 1.0) << "phase " << phase << " ended complete";
            phase = p, last = -1;
        }
        EXPECT_GE(f, last);
        last = f;
    }
    EXPECT_EQ(phase, 2);
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_EQ(std::count_if(Progress::seen.begin(), Progress::seen.end(), [](auto& s) { return s.first == 2; }), 8);
}

TEST_F(Move, RefusedTargetsChangeNothing) {
    TempDir user_home;
    // HOME points to an empty temporary folder, so the home case never touches the real one. As
    // that folder is empty, its refusal must come from its being the home folder, not from its
    // contents.
    setenv("HOME", user_home.path.c_str(), 1);
    write_file(t / "has_data/zorvrecomp.ini", "x");
    write_file(t / "has_cache/cache/x", "x");
    write_file(t / "cluttered/photo.jpg", "x");
    write_file(t / "file", "x");
    // A folder above the data folder gets the same message as one inside it, as the t.path and "/"
    // cases show. A settings file marks a folder as holding data, while a lone cache folder counts
    // only as clutter. The last target lies beneath a regular file, so it can't be created.
    struct Case { std::string target; std::string message; } cases[] = {
        {data, "That folder is inside the data folder."},
        {data + "/save/deeper", "That folder is inside the data folder."},
        {t.path, "That folder is inside the data folder."},
        {"/", "That folder is inside the data folder."},
        {user_home.path, "Choose an empty folder."},
        {t / "has_data", "That folder already has ZORV Vuvavu data."},
        {t / "has_cache", "Choose an empty folder."},
        {t / "cluttered", "Choose an empty folder."},
        {t / "file/sub", "ZORV Vuvavu can't write to " + t / "file/sub" + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        char message[256];
        EXPECT_FALSE(rt_data_move(c.target.c_str(), nullptr, message, sizeof message));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(data_tree(data), snapshot);
        EXPECT_FALSE(exists(data + "/" MARK_MOVE_TO));
        EXPECT_FALSE(exists(home + "/data_root.txt"));
    }
    EXPECT_EQ(read_file(t / "has_cache/cache/x"), "x");
    EXPECT_EQ(read_file(t / "cluttered/photo.jpg"), "x");
    EXPECT_TRUE(fs::is_empty(user_home.path));
    unsetenv("HOME");
}

// A global because the hook is a plain function pointer, and a lambda converts to one only if it
// captures nothing.
std::string g_target;  // where the "copy differs" case spoils the copy

TEST_F(Move, FailuresRollBack) {
    struct Case {
        const char* name;
        const char* data_base;  // where the data folder lives; /dev/shm makes the move copy
        void (*arrange)(const std::string& data);
        void (*during)(int phase, double f);
        const char* message;    // {D}: data folder, {T}: target
    } cases[] = {
        {"a link in the data", "/tmp",
         [](const std::string& d) { fs::create_directory_symlink("/usr", d + "/save/elsewhere"); }, nullptr,
         "Couldn't read {D}/save/elsewhere (Operation not permitted)"},
        {"cancel while verifying", "/tmp", nullptr,
         [](int phase, double) { if (phase == 1) rt_data_move_cancel(); }, "Move cancelled."},
        {"cancel while copying", "/dev/shm", nullptr,
         [](int phase, double) { if (phase == 0) rt_data_move_cancel(); }, "Move cancelled."},
        {"copy differs", "/dev/shm", nullptr,
         [](int phase, double f) {
             // The replacement has the same eight characters in length as "slot one", so only a
             // comparison of contents can find it. It is written at the first report of phase 1,
             // when the copy exists but has not been compared. The data lies on /dev/shm so that
             // the target is a separate file; writing through a hard link would change the
             // original too.
             if (phase == 1 && f == 0.0) write_file(g_target + "/save/slot1/meta", "slot 0ne");
         },
         "Differs in the copy: {T}/save/slot1/meta (differs)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base(c.data_base);
        ASSERT_FALSE(base.path.empty());
        std::string root = base / "data", target = t / (std::string("target_") + c.name);
        // The target doesn't exist yet, so its expected resolved path is built from the parent,
        // which does.
        g_target = real(t.path) + "/target_" + c.name;
        start(root);
        if (c.arrange) c.arrange(root);
        // Taken again because arrange may have added to the data since start took its snapshot.
        // The link to a folder is recorded as "/" and is not descended into.
        snapshot = data_tree(root);
        Progress::on = c.during;
        char message[512];
        testing::internal::CaptureStderr();
        bool ok = rt_data_move(target.c_str(), Progress::cb, message, sizeof message);
        std::string log = testing::internal::GetCapturedStderr();
        // Cleared at once, or the hook would also act on the next move that reports through
        // Progress.
        Progress::on = nullptr;
        EXPECT_FALSE(ok);
        std::string want = c.message;
        for (auto [k, v] : {std::pair<std::string, std::string>{"{D}", real(root)}, {"{T}", g_target}})
            if (size_t at = want.find(k); at != std::string::npos) want.replace(at, k.size(), v);
        EXPECT_EQ(message, want);
        EXPECT_NE(log.find("[paths] move failed: " + want), std::string::npos) << log;
        expect_untouched(root, target);
        // Leaves the data folder before base goes out of scope and is deleted at the end of this
        // round.
        fs::current_path(cwd);
    }
}

TEST_F(Move, UseOfAFolderOnlyMovesThePointer) {
    make_data(t / "previous");
    char message[256];
    ASSERT_TRUE(rt_data_use((t / "previous").c_str(), message, sizeof message)) << message;
    EXPECT_EQ(read_file(home + "/data_root.txt"), real(t / "previous") + "\n");
    EXPECT_FALSE(exists(home + "/data_root.txt.tmp"));
    EXPECT_EQ(data_tree(data), snapshot) << "nothing is moved";
    // Turns the home folder into an unfinished copy while the pointer file still names "previous",
    // so the second call has both a partial copy to clear and a pointer to remove.
    write_file(home + "/" MARK_INCOMPLETE, data + "\n");
    write_file(home + "/save/partial", "cut-off copy");
    ASSERT_TRUE(rt_data_use(home.c_str(), message, sizeof message)) << message;
    EXPECT_FALSE(exists(home + "/data_root.txt")) << "the home folder needs no pointer";
    EXPECT_FALSE(exists(home + "/save")) << "an unfinished copy is cleared first";
    EXPECT_FALSE(exists(home + "/" MARK_INCOMPLETE));
}

// Copies instead of links when asked, keeping each file's times and permission bits.
TEST(MoveProcess, NoLinksCopiesKeepingTimes) {
    TempDir t;
    std::string home = t / "home", data = t / "data", target = t / "target";
    Tree snapshot = make_data(data);
    // The execute bits tell a kept mode from a default one, since newly created ordinary files
    // normally get none.
    chmod((data + "/extracted/exefs/main").c_str(), 0750);
    // The second entry is the modification time; its 500 nanoseconds would be lost by a copy that
    // kept whole seconds only. The checks compare against what stat reports for the source, so a
    // file system with coarser times still agrees.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 500}};
    utimensat(AT_FDCWD, (data + "/zorvrecomp.ini").c_str(), old_times, 0);
    struct stat src;
    ASSERT_EQ(stat((data + "/zorvrecomp.ini").c_str(), &src), 0);
    fs::create_directories(home);
    // The helper finds its data through this pointer file, because run_helper drops any YQVUZURA_
    // variable inherited from the test and none naming the data folder is passed.
    write_file(home + "/data_root.txt", data + "\n");
    HelperRun r = run_helper({"move", target}, {{"YQVUZURA_DATA_HOME", home}, {"YQVUZURA_MOVE_NO_LINKS", "1"}}, t.path);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(data_tree(target), snapshot);
    struct stat dst;
    ASSERT_EQ(stat((target + "/zorvrecomp.ini").c_str(), &dst), 0);
    EXPECT_NE(dst.st_ino, src.st_ino);
    EXPECT_EQ(dst.st_mtim.tv_sec, src.st_mtim.tv_sec);
    EXPECT_EQ(dst.st_mtim.tv_nsec, src.st_mtim.tv_nsec);
    ASSERT_EQ(stat((target + "/extracted/exefs/main").c_str(), &dst), 0);
    EXPECT_EQ(dst.st_mode & 0777, 0750u);
}

// Kills the moving process at each on-disk step in turn, starts again, and checks that exactly one
// complete data folder is left: the old one (rolled back) or the new one (completed).
void kill_at_every_step(const char* data_base, const char* target_base, bool to_home) {
    TempDir d(data_base), h(data_base), tb(target_base);
    ASSERT_FALSE(d.path.empty() || h.path.empty() || tb.path.empty());
    int rolled_back = 0, completed = 0;
    // Each round uses fresh folders and kills one step later than the last, until a move ends
    // before its kill point. If a move takes 40 steps, rounds 1 to 40 are killed and round 41
    // finishes.
    for (int n = 1;; n++) {
        ASSERT_LT(n, 400) << "the move never finished";
        std::string run = "run" + std::to_string(n);
        std::string data = d / run + "/data", home = h / run + "/home";
        std::string target = to_home ? home : tb / run + "/target";
        // Chunks matter only where the data is copied.
        Tree snapshot = make_data(data, strcmp(data_base, target_base) != 0);
        fs::create_directories(home);
        write_file(home + "/data_root.txt", data + "\n");
        std::map<std::string, std::string> env = {{"YQVUZURA_DATA_HOME", home}};
        env["ZV_TEST_KILL_AT"] = std::to_string(n);
        HelperRun moved = run_helper({"move", target}, env, h.path);
        bool finished = moved.code == 0;
        if (!finished) {
            // A helper that refuses the move or fails by itself also has a nonzero code, so the
            // signal is checked to make sure the round tested a kill.
            ASSERT_EQ(moved.signal, SIGKILL) << "step " << n << ": " << moved.out << moved.err;
        } else {
            // The round that finishes is the first whose kill point lies beyond the last step,
            // hence n - 1 steps.
            EXPECT_EQ(moved.kv["steps"], std::to_string(n - 1));
        }

        // The next start must run without the kill point, or it could be killed in the middle of
        // its recovery.
        env.erase("ZV_TEST_KILL_AT");
        HelperRun again = run_helper({"init"}, env, h.path);
        ASSERT_EQ(again.code, 0) << again.err;
        std::string root = again.kv["root"];
        // The helper prints a resolved path, so the expected one is resolved too; real returns the
        // path unchanged when it can't be resolved, as when the target was never created.
        bool at_target = root == real(target);
        ASSERT_TRUE(at_target || root == real(data)) << "step " << n << ": " << root;
        (at_target ? completed : rolled_back)++;
        std::string other = at_target ? data : target;
        EXPECT_EQ(data_tree(root), snapshot) << "step " << n;
        EXPECT_TRUE(data_tree(other).empty()) << "step " << n;
        for (const std::string& f : {root, other})
            for (const char* m : {MARK_MOVE_TO, MARK_MOVE_FROM}) EXPECT_FALSE(exists(f + "/" + m)) << "step " << n << " " << f << m;
        EXPECT_FALSE(exists(root + "/" MARK_INCOMPLETE)) << "step " << n;
        // A later start changes nothing more.
        HelperRun third = run_helper({"init"}, env, h.path);
        EXPECT_EQ(third.kv["root"], root);
        EXPECT_EQ(data_tree(root), snapshot);
        // Each round's folders are removed so that hundreds of copies don't pile up, possibly in
        // memory. Moving to the home folder creates nothing under tb, and remove_all accepts a
        // missing path.
        fs::remove_all(d / run);
        fs::remove_all(h / run);
        fs::remove_all(tb / run);
        if (finished) break;
    }
    // Both outcomes must occur several times, which shows that kills landed on either side of the
    // point where the new folder takes over. The finished round counts as completed.
    EXPECT_GT(rolled_back, 3);
    EXPECT_GT(completed, 3);
}

// tmpfs keeps the many runs quick (no journal commits); the cross-file-system run moves from the
// disk-backed /tmp so that links fail and every file is copied and compared.
const char* memory_fs() {
    struct stat st;
    // Falls back to /tmp when /dev/shm is missing, isn't a folder or can't be written to.
    return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

TEST(MoveProcess, KilledAtEveryStepSameFileSystem) { kill_at_every_step(memory_fs(), memory_fs(), false); }
// Here the target already holds data_root.txt, which names the old data folder, so the move and
// its recovery work in the same folder as the pointer.
TEST(MoveProcess, KilledAtEveryStepMovingBackToTheHomeFolder) { kill_at_every_step(memory_fs(), memory_fs(), true); }
TEST(MoveProcess, KilledAtEveryStepAcrossFileSystems) {
    struct stat a, b;
    // Equal device numbers mean a single file system, where links could succeed and the copying
    // this test is for would not take place.
    if (stat("/tmp", &a) != 0 || stat(memory_fs(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system beside /tmp";
    kill_at_every_step("/tmp", memory_fs(), false);
}
