// The file-system service: save mounts with staged commits, game paths, failures and requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <atomic>
#include <map>
#include <vector>
#include <filesystem>

#include "guest/fs/fs_service.h"
#include "tests/guest/fs_test_util.h"

using namespace fst;
namespace fs = std::filesystem;

// The menu's notice and the pacer's hitch, counted by the tests.
std::atomic<int> g_told{0};
std::atomic<int> g_hitches{0};
void count_notice(const char*) { g_told++; }
const bool g_notice_counted = (fs_set_save_failed_notice(count_notice), true);
void count_hitch(const char*) { g_hitches++; }

namespace {

HostFile* open_file(SaveMount* m, const char* p, u32 mode) {
    HostFile* f = nullptr;
    EXPECT_EQ(fs_open_file(m, p, mode, &f), 0u) << p;
    return f;
}

std::string read_all(HostFile* f) {
    std::string s(fs_file_size(f), 0);
    u64 n = 0;
    EXPECT_EQ(fs_file_read(f, 0, (i64)s.size(), (u8*)s.data(), s.size(), true, &n), 0u);
    s.resize(n);
    return s;
}

u32 write_str(HostFile* f, i64 off, const std::string& s) {
    return fs_file_write(f, off, (i64)s.size(), (const u8*)s.data(), s.size(), true);
}

}  // namespace

TEST(FsSave, WritesReachTheSaveOnlyAtCommit) {
    SaveDir sd;
    SaveMount* m = open_host_fs("save_0");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->path), sd / "save_0");
    ASSERT_EQ(fs_create_file(m, "/game.sav", 4), 0u);
    HostFile* w = open_file(m, "/game.sav", 3);
    ASSERT_EQ(w->slot, 0);
    EXPECT_EQ(write_str(w, 0, "abcdefgh"), 0u);
    EXPECT_EQ(fs_file_flush(w), 0u);
    // A read-only open sees the working copy; the committed file is untouched.
    HostFile* r = open_file(m, "game.sav", 1);
    EXPECT_EQ(read_all(r), "abcdefgh");
    file_close(r);
    // Even its creation waits for the commit.
    EXPECT_FALSE(fs::exists(sd / "save_0/game.sav"));
    file_close(w);
    fs_set_commit_note(count_hitch);
    int hitches = g_hitches;
    EXPECT_EQ(fs_commit(m), 0u);
    EXPECT_EQ(g_hitches, hitches + 1);
    EXPECT_EQ(read_file(sd / "save_0/game.sav"), "abcdefgh");
    EXPECT_FALSE(fs::exists(sd / "save_0/game.sav.pending"));
    EXPECT_EQ(m->count, 0);
    EXPECT_EQ(fs_commit(m), 0u);  // nothing staged: no hitch
    EXPECT_EQ(g_hitches, hitches + 1);

    // Uncommitted work is dropped at the next mount of the folder.
    w = open_file(m, "/game.sav", 2);
    EXPECT_EQ(write_str(w, 0, "XXXX"), 0u);
    file_close(w);
    fs_unmount(m);
    SaveMount* m2 = open_host_fs("save_0");
    ASSERT_NE(m2, nullptr);
    EXPECT_FALSE(fs::exists(sd / "save_0/game.sav.pending"));
    EXPECT_EQ(read_file(sd / "save_0/game.sav"), "abcdefgh");
    fs_unmount(m2);
}

TEST(FsSave, StillMountedFolderKeepsItsWorkingCopies) {
    SaveDir sd;
    SaveMount* m = open_host_fs("save_1");
    ASSERT_EQ(fs_create_file(m, "f", 0), 0u);
    HostFile* w = open_file(m, "f", 2);
    write_str(w, 0, "work");
    file_close(w);
    SaveMount* again = open_host_fs("save_1");
    ASSERT_NE(again, nullptr);
    // The second mount sees the first one's uncommitted work, and closing it keeps that work.
    HostFile* r = open_file(again, "f", 1);
    EXPECT_EQ(read_all(r), "work");
    file_close(r);
    fs_unmount(again);
    SaveMount* third = open_host_fs("save_1");
    r = open_file(third, "f", 1);
    EXPECT_EQ(read_all(r), "work");
    file_close(r);
    fs_unmount(third);
    EXPECT_FALSE(fs::exists(sd / "save_1/f"));
    fs_commit(m);
    EXPECT_EQ(read_file(sd / "save_1/f"), "work");
    fs_unmount(m);
}

// What the game sees of a file through a mount; "<none>" when it cannot open it.
std::string seen(SaveMount* m, const char* path) {
    HostFile* f = nullptr;
    if (fs_open_file(m, path, 1, &f) != 0) return "<none>";
    std::string s = read_all(f);
    file_close(f);
    return s;
}

void put(SaveMount* m, const char* path, const std::string& data) {
    u32 type;
    if (fs_entry_type(m, path, &type) != 0) {
        ASSERT_EQ(fs_create_file(m, path, 0), 0u) << path;
    }
    HostFile* f = open_file(m, path, 2);
    ASSERT_NE(f, nullptr);
    fs_file_set_size(f, data.size());
    EXPECT_EQ(write_str(f, 0, data), 0u);
    file_close(f);
}

// A save copied in without its staging folder (a backup put back, a save from elsewhere): no file
// is touched at its first mount, whatever its name, and the game sees every one.
TEST(FsSave, CopiedInSaveKeepsEveryFile) {
    SaveDir sd;
    const char* names[] = {"a", "a.flagsx", "a.flagsx.pending", "b", "b.pending", "b.flagsx.pending",
                           "c.pending", "x.flagsx.pending", "d/e.pending"};
    for (const char* n : names) write_file(sd / ("save_2/" + std::string(n)), std::string("game file ") + n);
    for (int mount = 0; mount < 2; mount++) {
        SCOPED_TRACE(mount);
        SaveMount* m = open_host_fs("save_2");
        ASSERT_NE(m, nullptr);
        for (const char* n : names) {
            EXPECT_EQ(read_file(sd / ("save_2/" + std::string(n))), std::string("game file ") + n) << n;
            EXPECT_EQ(seen(m, n), std::string("game file ") + n) << n;
        }
        EXPECT_FALSE(fs::exists(sd / "save_2/a.flagsx.flagsx"));
        EXPECT_FALSE(fs::exists(sd / "save_2/x.flagsx.flagsx"));
        fs_unmount(m);
    }
}

// The log says what a commit and a mount did: a file renamed away before the commit is not
// "committed", and a working tree left by a good commit is not "uncommitted" work.
TEST(FsSave, CommitAndMountLogsSayWhatHappened) {
    SaveDir sd;
    const std::string save = sd / "save_3";
    SaveMount* m = open_host_fs("save_3");
    ASSERT_NE(m, nullptr);
    put(m, "save.tmp", "new save");
    put(m, "other", "kept");
    ASSERT_EQ(fs_rename(m, "save.tmp", "save.dat"), 0u);
    testing::internal::CaptureStderr();
    fs_commit(m);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("committed " + save + "/save.tmp"), std::string::npos) << log;
    EXPECT_NE(log.find(save + "/save.tmp is not in the committed save: renamed or deleted after it was written"),
              std::string::npos) << log;
    EXPECT_NE(log.find("committed " + save + "/other\n"), std::string::npos) << log;
    EXPECT_NE(log.find("committed " + save + "\n"), std::string::npos) << log;
    fs_unmount(m);
    // The working tree the commit left equals the save: nothing uncommitted is dropped.
    testing::internal::CaptureStderr();
    m = open_host_fs("save_3");
    log = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(log.find("dropping uncommitted"), std::string::npos) << log;
    // A change no commit took is.
    put(m, "other", "changed");
    fs_unmount(m);
    testing::internal::CaptureStderr();
    m = open_host_fs("save_3");
    log = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    EXPECT_NE(log.find("dropping uncommitted " + save + ".staging/work"), std::string::npos) << log;
    EXPECT_EQ(seen(m, "other"), "kept");
    EXPECT_EQ(seen(m, "save.dat"), "new save");
    fs_unmount(m);
}

TEST(FsSave, SaveByTempFileDeleteAndRename) {
    // The common pattern: write "save.tmp", delete "save.dat", rename, commit. Until the commit
    // the committed save stays whole (a crash keeps it), while the game sees its own changes.
    SaveDir sd;
    SaveMount* m = open_host_fs("save_0");
    put(m, "save.dat", "old save");
    fs_commit(m);
    auto save = [&] {
        put(m, "save.tmp", "new save");
        ASSERT_EQ(fs_delete_file(m, "save.dat"), 0u);
        ASSERT_EQ(fs_rename(m, "save.tmp", "save.dat"), 0u);
    };
    save();
    EXPECT_EQ(seen(m, "save.dat"), "new save");
    EXPECT_EQ(seen(m, "save.tmp"), "<none>");
    EXPECT_EQ(read_file(sd / "save_0/save.dat"), "old save");
    EXPECT_FALSE(fs::exists(sd / "save_0/save.tmp"));
    // A crash now: the next mount finds the last committed save.
    fs_unmount(m);
    m = open_host_fs("save_0");
    EXPECT_EQ(seen(m, "save.dat"), "old save");
    // The same again with the commit: the new save, whole, and nothing else.
    save();
    fs_commit(m);
    EXPECT_EQ(read_file(sd / "save_0/save.dat"), "new save");
    EXPECT_FALSE(fs::exists(sd / "save_0/save.tmp"));
    // Folders too: made, filled, renamed and removed only at the commit.
    ASSERT_EQ(fs_create_dir(m, "slot"), 0u);
    put(m, "slot/a", "a");
    ASSERT_EQ(fs_rename(m, "slot", "slot2"), 0u);
    EXPECT_FALSE(fs::exists(sd / "save_0/slot"));
    fs_commit(m);
    EXPECT_EQ(read_file(sd / "save_0/slot2/a"), "a");
    ASSERT_EQ(fs_delete_dir_recursive(m, "slot2"), 0u);
    EXPECT_TRUE(fs::exists(sd / "save_0/slot2/a"));
    fs_commit(m);
    EXPECT_FALSE(fs::exists(sd / "save_0/slot2"));
    EXPECT_NE(fs_delete_dir_recursive(m, "/"), 0u);  // the mount's own folder stays
    fs_unmount(m);
}

// Mount records go with their last user: a thousand mounts and unmounts leave the heap where it
// was, also when a file opened for writing outlives its mount's close (it keeps the mount until
// it is closed itself).
TEST(FsSave, MountRecordsAreFreedWithTheirLastUser) {
    SaveDir sd;
    SaveMount* first = open_host_fs("save_0");
    put(first, "f", "....");
    fs_commit(first);
    fs_unmount(first);
    struct Case {
        const char* what;
        const char* name;
        bool file_outlives;
    } cases[] = {
        {"save", "save_0", false},
        {"save with a file open past the close", "save_0", true},
        {"sdcard", "sdcard", false},
    };
    constexpr int k_cycles = 1000;
    // Each record is tens of kilobytes: a thousand kept would be tens of megabytes.
    constexpr long long k_growth_allowed = 1 << 20;
    for (const Case& c : cases) {
        auto cycle = [&] {
            SaveMount* m = open_host_fs(c.name);
            ASSERT_NE(m, nullptr) << c.what;
            HostFile* w = c.file_outlives ? open_file(m, "f", 2) : nullptr;
            fs_unmount(m);
            if (w) {
                EXPECT_EQ(write_str(w, 0, "1"), 0u) << c.what;
                file_close(w);
            }
        };
        for (int i = 0; i < 20; i++) cycle();
        long long before = (long long)mallinfo2().uordblks;
        for (int i = 0; i < k_cycles; i++) cycle();
        long long grown = (long long)mallinfo2().uordblks - before;
        EXPECT_LT(grown, k_growth_allowed) << c.what << ": " << grown / k_cycles << " bytes a cycle";
    }
}

TEST(FsSave, HandleKeptOpenAcrossACommitStaysStaged) {
    SaveDir sd;
    SaveMount* m = open_host_fs("save_0");
    put(m, "a", "....");
    put(m, "b", "....");
    fs_commit(m);
    HostFile* w = open_file(m, "a", 2);
    write_str(w, 0, "1");
    fs_commit(m);
    EXPECT_EQ(read_file(sd / "save_0/a"), "1...");
    // Written again after the commit: staged like any change, and its slot is its own.
    HostFile* other = open_file(m, "b", 2);
    EXPECT_EQ(write_str(w, 1, "2"), 0u);
    EXPECT_EQ(read_file(sd / "save_0/a"), "1...");
    EXPECT_EQ(m->count, 2);
    EXPECT_NE(w->slot, other->slot);
    file_close(other);
    fs_commit(m);
    EXPECT_EQ(read_file(sd / "save_0/a"), "12..");
    file_close(w);
    fs_unmount(m);
}

TEST(FsSave, OneFileByAnySpellingIsStagedOnce) {
    SaveDir sd;
    SaveMount* m = open_host_fs("save_0");
    put(m, "a", "....");
    fs_commit(m);
    HostFile* w1 = open_file(m, "/a", 2);
    HostFile* w2 = open_file(m, "//a", 2);
    HostFile* w3 = open_file(m, "./a", 2);
    ASSERT_TRUE(w1 && w2 && w3);
    EXPECT_EQ(m->count, 1);
    EXPECT_EQ(w1->slot, 0);
    EXPECT_EQ(w2->slot, 0);
    EXPECT_EQ(w3->slot, 0);
    write_str(w1, 0, "1");
    write_str(w2, 1, "2");
    write_str(w3, 2, "3");
    file_close(w1);
    file_close(w2);
    file_close(w3);
    fs_commit(m);
    EXPECT_EQ(read_file(sd / "save_0/a"), "123.");
    fs_unmount(m);
}

TEST(FsSave, GameFilesWithStagingLikeNamesAreOrdinaryFiles) {
    // Names the earlier format used for its own working copies and sidecars are the game's to use.
    SaveDir sd;
    const char* names[] = {"x", "x.flagsx", "x.pending", "x.flagsx.pending", "y.pending", "d/z.pending"};
    SaveMount* m = open_host_fs("save_0");
    ASSERT_EQ(fs_create_dir(m, "d"), 0u);
    for (const char* n : names) put(m, n, std::string("committed ") + n);
    fs_commit(m);
    // An uncommitted write of each, then a crash.
    for (const char* n : names) put(m, n, "uncommitted");
    fs_unmount(m);
    for (int mount = 0; mount < 2; mount++) {
        m = open_host_fs("save_0");
        for (const char* n : names) {
            SCOPED_TRACE(n);
            EXPECT_EQ(seen(m, n), std::string("committed ") + n);
            EXPECT_EQ(read_file(sd / "save_0/" + std::string(n)), std::string("committed ") + n);
        }
        fs_unmount(m);
    }
}

TEST(FsSave, MountsBeyondTheLimitAreRefusedAndASaveInUseKeepsItsWork) {
    SaveDir sd;
    std::vector<SaveMount*> mounts;
    for (int i = 0; i < FS_MAX_LIVE; i++) {
        mounts.push_back(open_host_fs(("save_" + std::to_string(i)).c_str()));
        ASSERT_NE(mounts.back(), nullptr);
    }
    put(mounts[0], "f", "work in progress");
    errno = 0;
    EXPECT_EQ(open_host_fs("save_99"), nullptr);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_FALSE(fs::exists(sd / "save_99.staging"));
    // The save in use mounted again: the same mount, its work intact.
    SaveMount* again = open_host_fs("save_0");
    EXPECT_EQ(again, mounts[0]);
    EXPECT_EQ(seen(again, "f"), "work in progress");
    fs_unmount(again);
    fs_unmount(mounts[5]);
    SaveMount* now = open_host_fs("save_99");
    EXPECT_NE(now, nullptr);
    fs_unmount(now);
    EXPECT_EQ(seen(mounts[0], "f"), "work in progress");
    for (int i = 0; i < FS_MAX_LIVE; i++)
        if (i != 5) fs_unmount(mounts[i]);
}

TEST(FsSave, SparseFilesStaySparse) {
    // A file created with a huge size holds no data: staging and committing it must not write it.
    SaveDir sd;
    const u64 kSize = 1ull << 30;
    SaveMount* m = open_host_fs("save_0");
    ASSERT_EQ(fs_create_file(m, "huge", kSize), 0u);
    fs_commit(m);
    HostFile* w = open_file(m, "huge", 2);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(write_str(w, (i64)kSize / 2, "middle"), 0u);
    EXPECT_EQ(fs_file_size(w), kSize);
    struct stat st;
    ASSERT_EQ(fstat(w->fd, &st), 0);
    EXPECT_LT((u64)st.st_blocks * 512, 1u << 20);
    file_close(w);
    fs_commit(m);
    ASSERT_EQ(stat((sd / "save_0/huge").c_str(), &st), 0);
    EXPECT_EQ((u64)st.st_size, kSize);
    EXPECT_LT((u64)st.st_blocks * 512, 1u << 20);
    HostFile* r = open_file(m, "huge", 1);
    char buf[6];
    u64 n = 0;
    EXPECT_EQ(fs_file_read(r, (i64)kSize / 2, 6, (u8*)buf, 6, true, &n), 0u);
    EXPECT_EQ(std::string(buf, n), "middle");
    file_close(r);
    fs_unmount(m);
}

TEST(FsSave, PathsTooLongToCheckAreRefused) {
    // Two links the user made: one into a folder whose real path is near the length limit, one
    // from there to outside. The joined path cannot be checked to its end, so nothing is done.
    SaveDir sd;
    TempDir outside;
    write_file(outside / "victim", "outside");
    SaveMount* m = open_host_fs("save_0");
    put(m, "x", "x");
    fs_commit(m);  // the working tree exists from here on: links go there, where the game's paths resolve
    put(m, "x", "y");
    std::string work = sd / "save_0.staging/work";
    std::string deep = work;
    while (deep.size() < PATH_MAX - 300) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep.size();
    }
    ASSERT_EQ(symlink(deep.c_str(), (work + "/l1").c_str()), 0);
    std::string name(PATH_MAX - deep.size() + 10, 'o');
    if (name.size() > 250) name.resize(250);
    int dfd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    ASSERT_EQ(symlinkat(outside.path.c_str(), dfd, name.c_str()), 0);  // its full path is too long for symlink
    close(dfd);
    std::string guest = "l1/" + name + "/victim";
    HostFile* f = nullptr;
    EXPECT_NE(fs_open_file(m, guest.c_str(), 3, &f), 0u);
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(fs_delete_file(m, guest.c_str()), 0u);
    EXPECT_NE(fs_create_file(m, (guest + "2").c_str(), 4), 0u);
    EXPECT_EQ(read_file(outside / "victim"), "outside");
    EXPECT_FALSE(fs::exists(outside / "victim2"));
    fs_unmount(m);
}

TEST(FsSave, SeventeenthStagedFileGetsAScratchCopy) {
    SaveDir sd;
    SaveMount* m = open_host_fs("save_3");
    for (int i = 0; i < 17; i++) ASSERT_EQ(fs_create_file(m, ("f" + std::to_string(i)).c_str(), 1), 0u);
    for (int i = 0; i < 16; i++) file_close(open_file(m, ("f" + std::to_string(i)).c_str(), 2));
    int told = g_told;
    HostFile* w = open_file(m, "f16", 2);
    EXPECT_EQ(w->slot, -1);
    EXPECT_EQ(w->scratch, 1);
    EXPECT_NE(std::string(w->name).find(" (scratch copy)"), std::string::npos);
    EXPECT_EQ(write_str(w, 0, "lost"), 0u);
    EXPECT_EQ(read_all(w), "lost");
    file_close(w);
    EXPECT_LE(g_told, told + 1);  // once per run
    fs_commit(m);
    EXPECT_EQ(read_file(sd / "save_3/f16"), std::string(1, '\0'));
    fs_unmount(m);
}

TEST(FsSave, GamePathsStayInsideTheMount) {
    SaveDir sd;
    TempDir outside;
    write_file(outside / "secret", "outside");
    SaveMount* m = open_host_fs("save_4");
    fs::create_symlink(outside / "secret", sd / "save_4/link_file");
    fs::create_directory_symlink(outside.path, sd / "save_4/link_dir");
    fs::create_symlink(outside / "new_file", sd / "save_4/dangling");
    fs::create_directories(sd / "save_4/real");
    fs::create_symlink("real", sd / "save_4/inner_link");
    const char* bad[] = {"../escape", "/a/../../escape", "..", "link_file", "link_dir/secret", "link_dir/x",
                         "dangling", "inner_link/../../escape"};
    for (const char* p : bad) {
        SCOPED_TRACE(p);
        HostFile* f = nullptr;
        HostDir* d = nullptr;
        u32 type;
        EXPECT_EQ(fs_create_file(m, p, 10), FS_RESULT_NOT_FOUND);
        EXPECT_EQ(fs_open_file(m, p, 3, &f), FS_RESULT_NOT_FOUND);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(fs_open_dir(m, p, 3, &d), FS_RESULT_NOT_FOUND);
        EXPECT_EQ(fs_entry_type(m, p, &type), FS_RESULT_NOT_FOUND);
        EXPECT_EQ(fs_delete_file(m, p), FS_RESULT_NOT_FOUND);
        EXPECT_EQ(fs_delete_dir_recursive(m, p), FS_RESULT_NOT_FOUND);
        EXPECT_EQ(fs_rename(m, "real", p), FS_RESULT_NOT_FOUND);
        EXPECT_EQ(fs_clean_dir(m, p), 0u);
    }
    EXPECT_EQ(read_file(outside / "secret"), "outside");
    EXPECT_FALSE(fs::exists(outside / "new_file"));
    EXPECT_FALSE(fs::exists(sd / "escape"));
    EXPECT_TRUE(fs::exists(sd / "save_4/real"));
    // A link that stays inside works; leading slashes and "." parts are plain.
    EXPECT_EQ(fs_create_file(m, "inner_link/ok", 2), 0u);
    EXPECT_EQ(fs_commit(m), 0u);
    EXPECT_TRUE(fs::exists(sd / "save_4/real/ok"));
    EXPECT_EQ(fs_delete_file(m, "//./real/ok"), 0u);
    // Emptying the mount removes links, never what they point at.
    EXPECT_EQ(fs_clean_dir(m, "/"), 0u);
    EXPECT_EQ(fs_commit(m), 0u);
    EXPECT_TRUE(fs::is_empty(sd / "save_4"));
    EXPECT_EQ(read_file(outside / "secret"), "outside");
    fs_unmount(m);
}

TEST(FsSave, WriteNeverReadsPastTheGamesBuffer) {
    SaveDir sd;
    SaveMount* m = open_host_fs("sdcard");
    ASSERT_EQ(m->staged, 0);
    ASSERT_EQ(fs_create_file(m, "f", 0), 0u);
    HostFile* w = open_file(m, "f", 2);
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(fs_file_write(w, 0, 4096, (const u8*)buf, sizeof buf, true), FS_RESULT_BAD_BUFFER);
    EXPECT_EQ(fs_file_write(w, 0, 4, (const u8*)buf, sizeof buf, false), FS_RESULT_BAD_BUFFER);
    EXPECT_EQ(fs_file_write(w, 0, 0, nullptr, 0, false), 0u);  // nothing to write
    EXPECT_EQ(fs_file_size(w), 0u);
    EXPECT_EQ(fs_file_write(w, 2, 4, (const u8*)buf, sizeof buf, true), 0u);
    EXPECT_EQ(read_file(sd / "sdcard/f"), std::string("\0\0abcd", 6));  // sdcard: no staging
    u8 small[3];
    u64 n = 99;
    EXPECT_EQ(fs_file_read(w, 0, 100, small, sizeof small, true, &n), 0u);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(fs_file_read(w, -1, 1, small, sizeof small, true, &n), FS_RESULT_BAD_BUFFER);
    file_close(w);
    fs_unmount(m);
}

// A save whose writes fail on the host (a file-size limit in a child process): the game sees
// success, the user is told once, and the committed save stays as it was.
TEST(FsSave, FailedWritesKeepTheCommittedSave) {
    struct Case {
        const char* what;
        rlim_t limit;        // bytes a file may hold in the child
        const char* action;  // the SAVE FAILED line expected
    } cases[] = {
        {"the write fails", 4096, "SAVE FAILED: write"},
        {"even staging fails", 100, "SAVE FAILED: could not stage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SaveDir sd;
        std::string committed = gbt::pattern(1000, 9);
        write_file(sd / "save_5/data.bin", committed);
        // The child's log goes through a pipe: the size limit would cut a log file short.
        int pipefd[2];
        ASSERT_EQ(pipe(pipefd), 0);
        // The user is told once per process: when an earlier test of this program already was,
        // the forked child tells nobody.
        const int told_in_child = g_told.load() ? 0 : 1;
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipefd[0]);
            dup2(pipefd[1], 2);
            signal(SIGXFSZ, SIG_IGN);
            rlimit rl{c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            g_told = 0;
            SaveMount* m = open_host_fs("save_5");
            HostFile* f = nullptr;
            if (!m || fs_open_file(m, "data.bin", 2, &f) != 0) _exit(10);
            std::string big = gbt::pattern(20000, 3);
            u32 r1 = fs_file_write(f, 0, (i64)big.size(), (const u8*)big.data(), big.size(), true);
            u32 r2 = fs_file_write(f, 8000, (i64)big.size(), (const u8*)big.data(), big.size(), true);
            u32 r3 = fs_file_set_size(f, 50000);
            file_close(f);
            u32 r4 = fs_commit(m);
            _exit(r1 || r2 || r3 || r4 ? 11 : g_told == told_in_child ? 0 : 12);
        }
        close(pipefd[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
        close(pipefd[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << text;
        EXPECT_EQ(read_file(sd / "save_5/data.bin"), committed);
        EXPECT_FALSE(fs::exists(sd / "save_5/data.bin.pending"));
        EXPECT_NE(text.find(c.action), std::string::npos) << text;
        EXPECT_NE(text.find("the last committed save is kept"), std::string::npos);
    }
}

TEST(FsDir, EntriesAndCount) {
    SaveDir sd;
    SaveMount* m = open_host_fs("save_6");
    write_file(sd / "save_6/d/file1", "12345");
    write_file(sd / "save_6/d/file2", "");
    fs::create_directories(sd / "save_6/d/sub");
    struct {
        u32 mode;
        std::map<std::string, std::pair<int, i64>> want;
    } cases[] = {
        {1, {{"sub", {0, -1}}}},
        {2, {{"file1", {1, 5}}, {"file2", {1, 0}}}},
        {3, {{"sub", {0, -1}}, {"file1", {1, 5}}, {"file2", {1, 0}}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        HostDir* d = nullptr;
        ASSERT_EQ(fs_open_dir(m, "/d", c.mode, &d), 0u);
        u64 count = 0;
        EXPECT_EQ(fs_dir_count(d, &count), 0u);
        EXPECT_EQ(count, 3u);  // whatever the mode
        // One entry per read: reads continue where the last stopped.
        std::map<std::string, std::pair<int, i64>> got;
        std::vector<u8> rec(FS_DIR_ENTRY_SIZE + 10);
        for (;;) {
            u64 n = 0;
            ASSERT_EQ(fs_dir_read(d, rec.data(), rec.size(), &n), 0u);
            if (!n) break;
            i64 size;
            memcpy(&size, rec.data() + 776, 8);
            got[(const char*)rec.data()] = {rec[772], rec[772] == 0 ? -1 : size};
            u64 again = 0;
            fs_dir_count(d, &again);  // keeps the read position
        }
        EXPECT_EQ(got, c.want);
        dir_close(d);
    }
    fs_unmount(m);
}

TEST(FsRequests, CommandTables) {
    SaveDir sd;
    FsResponse rs{};
    fsp_srv_cmd(Req(51).u32at(32, 7).get(), &rs);
    ASSERT_EQ(rs.result, 0u);
    ASSERT_EQ(rs.kind, FS_OBJ_FILESYSTEM);
    auto* m = (SaveMount*)rs.object;
    EXPECT_EQ(std::string(m->path), sd / "save_7");

    struct {
        u32 cmd;
        u32 result, raw_len;
    } srv[] = {{1, 0, 0}, {22, 0, 0}, {1005, 0, 4}, {1011, 0, 16}, {202, FS_RESULT_NO_DATA_STORAGE, 0}, {999, 0, 0}};
    for (auto c : srv) {
        FsResponse r{};
        fsp_srv_cmd(Req(c.cmd).get(), &r);
        EXPECT_EQ(r.result, c.result) << c.cmd;
        EXPECT_EQ(r.raw_len, c.raw_len) << c.cmd;
    }

    const char path[] = "/x.bin";
    FsResponse r{};
    filesystem_cmd(m, Req(0).u64at(8, 3).x(path, sizeof path).get(), &r);
    EXPECT_EQ(r.result, 0u);
    fs_commit(m);
    EXPECT_EQ(read_file(sd / "save_7/x.bin"), std::string(3, '\0'));
    r = {};
    filesystem_cmd(m, Req(0).u64at(8, 3).x(path, sizeof path).get(), &r);
    EXPECT_EQ(r.result, FS_RESULT_EXISTS);
    r = {};
    filesystem_cmd(m, Req(7).a(path, sizeof path).get(), &r);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.raw_len, 4u);
    EXPECT_EQ(r.raw[0], 1);
    r = {};
    filesystem_cmd(m, Req(11).get(), &r);
    EXPECT_EQ(out64(r), 0x40000000u);
    // A path without a terminator is read only up to its buffer's end.
    char unterminated[4] = {'y', '.', 'b', 'n'};
    r = {};
    filesystem_cmd(m, Req(0).x(unterminated, 3).get(), &r);
    EXPECT_EQ(r.result, 0u);
    fs_commit(m);
    EXPECT_TRUE(fs::exists(sd / "save_7/y.b"));

    r = {};
    filesystem_cmd(m, Req(8).u32at(0, 3).x(path, sizeof path).get(), &r);
    ASSERT_EQ(r.kind, FS_OBJ_FILE);
    auto* f = (HostFile*)r.object;
    const char data[] = "hello";
    FsResponse w{};
    file_cmd(f, Req(1).u64at(8, 0).u64at(16, 5).x(data, 0).a(data, 5).get(), &w);  // A preferred
    EXPECT_EQ(w.result, 0u);
    char out[16] = {};
    FsResponse rd{};
    file_cmd(f, Req(0).u64at(8, 1).u64at(16, 100).b(out, 4).get(), &rd);
    EXPECT_EQ(out64(rd), 4u);
    EXPECT_EQ(std::string(out), "ello");
    FsResponse nb{};
    file_cmd(f, Req(0).u64at(16, 4).get(), &nb);
    EXPECT_EQ(nb.result, FS_RESULT_BAD_BUFFER);
    file_close(f);
    r = {};
    filesystem_cmd(m, Req(10).get(), &r);
    EXPECT_EQ(read_file(sd / "save_7/x.bin"), "hello");
    fs_unmount(m);
}

TEST(FsRequests, ErrnoMapping) {
    struct {
        int err;
        u32 result;
    } cases[] = {{ENOENT, 0x202}, {ENOTDIR, 0x202}, {EEXIST, 0x402}, {ENOTEMPTY, 0x1002}, {EACCES, 0x1F4002}, {EIO, 0x1F4002}};
    for (auto c : cases) {
        errno = c.err;
        EXPECT_EQ(errno_result(), c.result) << c.err;
    }
}
