// Finding, measuring and copying the user's game folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gamebuild/game_folders.h"
#include "tests/gamebuild/gb_test_util.h"

using gbt::read_file;
using gbt::TempDir;
using gbt::write_file;
namespace fs = std::filesystem;

namespace {

struct Found {
    std::string exefs, romfs;
    int packed;
};

Found find(const std::string& folder) {
    char e[2200], r[2200];
    Found f{"", "", 0};
    romfs_find_game(folder.c_str(), e, sizeof e, r, sizeof r, &f.packed);
    f.exefs = e;
    f.romfs = r;
    return f;
}

void exefs_at(const std::string& dir) {
    write_file(dir + "/main", "m");
    write_file(dir + "/main.npdm", "n");
}

std::vector<std::pair<u64, u64>> g_progress;
void record(u64 done, u64 total) { g_progress.emplace_back(done, total); }

}  // namespace

TEST(GameFolders, FindsProgramAndDataFolders) {
    {
        SCOPED_TRACE("one folder is both");
        TempDir t;
        exefs_at(t.path);
        fs::create_directories(t / "region_common");
        Found f = find(t.path);
        EXPECT_EQ(f.exefs, t.path);
        EXPECT_EQ(f.romfs, t.path);
    }
    {
        SCOPED_TRACE("first in name order wins; hidden folders are skipped");
        TempDir t;
        exefs_at(t / ".hidden/exefs");
        exefs_at(t / "b/exefs");
        exefs_at(t / "a/exefs");
        fs::create_directories(t / "b/romfs/region_common");
        Found f = find(t.path);
        EXPECT_EQ(f.exefs, t / "a/exefs");
        EXPECT_EQ(f.romfs, t / "b/romfs");
        EXPECT_EQ(f.packed, 0);
    }
    {
        SCOPED_TRACE("five levels are searched, not six");
        TempDir t;
        exefs_at(t / "1/2/3/4/5");
        fs::create_directories(t / "1/2/3/4/romfs/region_common");  // depth 5 as well
        fs::create_directories(t / "1/2/3/romfs/region_common");
        Found f = find(t.path);
        EXPECT_EQ(f.exefs, "");
        EXPECT_EQ(f.romfs, t / "1/2/3/romfs");
        exefs_at(t / "1/2/3/4");
        EXPECT_EQ(find(t.path).exefs, t / "1/2/3/4");
    }
    {
        SCOPED_TRACE("packed dumps are noticed even when both folders are found");
        TempDir t;
        exefs_at(t.path);
        fs::create_directories(t / "region_common");
        write_file(t / "Game.NSP", "x");
        write_file(t / "deeper/other.xci", "x");
        EXPECT_EQ(find(t.path).packed, 1);
        write_file(t / "a.nsp.txt", "x");
        fs::remove(t / "Game.NSP");
        EXPECT_EQ(find(t.path).packed, 0);  // deeper levels are not listed once both are found
    }
    {
        SCOPED_TRACE("region_common as a file is no data folder; it is never entered");
        TempDir t;
        write_file(t / "x/region_common", "f");
        exefs_at(t / "y/region_common/exefs");
        fs::create_directories(t / "y/region_common");
        Found f = find(t.path);
        EXPECT_EQ(f.romfs, t / "y");
        EXPECT_EQ(f.exefs, "");
    }
}

TEST(GameFolders, ByteCountSkipsHiddenAndOutsideLinks) {
    TempDir t, outside;
    write_file(t / "romfs/a.bin", std::string(100, 'a'));
    write_file(t / "romfs/sub/b.bin", std::string(23, 'b'));
    write_file(t / "romfs/.hidden", std::string(1000, 'h'));
    write_file(t / "romfs/.dir/c.bin", std::string(1000, 'h'));
    write_file(outside / "big.bin", std::string(5000, 'o'));
    fs::create_symlink(outside / "big.bin", t / "romfs/link_out.bin");
    fs::create_directory_symlink(outside.path, t / "romfs/dir_out");
    fs::create_symlink(t / "romfs/a.bin", t / "romfs/link_in.bin");
    fs::create_directory_symlink(t / "romfs", t / "romfs/sub/loop");  // a folder that holds itself
    EXPECT_EQ(romfs_dir_bytes((t / "romfs").c_str()), 223u);
    EXPECT_EQ(romfs_dir_bytes((t / "none").c_str()), 0u);
}

TEST(GameFolders, CopyTreeKeepsContentAndReportsProgress) {
    TempDir t;
    write_file(t / "src/a.bin", gbt::pattern(3000, 1));
    write_file(t / "src/d/e/b.bin", gbt::pattern(10, 2));
    write_file(t / "src/empty.bin", "");
    write_file(t / "src/.hidden", "h");
    write_file(t / "dst/a.bin", "old content that is replaced");
    g_progress.clear();
    ASSERT_EQ(romfs_copy_tree((t / "src").c_str(), (t / "dst").c_str(), record), 1);
    EXPECT_EQ(read_file(t / "dst/a.bin"), gbt::pattern(3000, 1));
    EXPECT_EQ(read_file(t / "dst/d/e/b.bin"), gbt::pattern(10, 2));
    EXPECT_TRUE(fs::exists(t / "dst/empty.bin"));
    EXPECT_FALSE(fs::exists(t / "dst/.hidden"));
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back().first, 3010u);
    EXPECT_EQ(g_progress.back().second, 3010u);
    // The source is intact after a second copy over the first (hard links replaced by new ones).
    ASSERT_EQ(romfs_copy_tree((t / "src").c_str(), (t / "dst").c_str(), nullptr), 1);
    EXPECT_EQ(read_file(t / "src/a.bin"), gbt::pattern(3000, 1));
}

TEST(GameFolders, CopyNeverDestroysTheSource) {
    TempDir t;
    write_file(t / "game/romfs/a.bin", "precious");
    fs::create_directory_symlink(t / "game", t / "alias");
    struct Case {
        const char* what;
        std::string source, target;
        const char* why;
    } cases[] = {
        {"same folder", t / "game/romfs", t / "game/romfs/", "is the folder being copied"},
        {"same folder through a link", t / "game/romfs", t / "alias/romfs", "is the folder being copied"},
        {"target inside source", t / "game", t / "game/romfs/copy", "lies inside its source"},
        {"source inside target", t / "game/romfs", t / "game", "lies inside the copy's target"},
        {"source inside target through a link", t / "alias/romfs", t / "game", "lies inside the copy's target"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char msg[512] = "";
        EXPECT_FALSE(romfs_copy_check(c.source.c_str(), c.target.c_str(), msg, sizeof msg));
        EXPECT_NE(std::string(msg).find(c.why), std::string::npos) << msg;
        EXPECT_EQ(romfs_copy_tree(c.source.c_str(), c.target.c_str(), nullptr), 0);
        EXPECT_EQ(read_file(t / "game/romfs/a.bin"), "precious");
        EXPECT_FALSE(fs::exists(t / "game/romfs/copy"));
    }
    // One file onto itself, by its own path or through a link: refused, the file stays.
    EXPECT_EQ(romfs_copy_file((t / "game/romfs/a.bin").c_str(), (t / "alias/romfs/a.bin").c_str()), 0);
    EXPECT_EQ(romfs_copy_file((t / "alias/romfs/a.bin").c_str(), (t / "game/romfs/a.bin").c_str()), 0);
    EXPECT_EQ(read_file(t / "game/romfs/a.bin"), "precious");
    EXPECT_EQ(romfs_copy_file((t / "game/romfs/none").c_str(), (t / "x").c_str()), 0);
    EXPECT_EQ(romfs_copy_file((t / "game/romfs/a.bin").c_str(), (t / "x").c_str()), 1);
    EXPECT_EQ(read_file(t / "x"), "precious");
}

TEST(GameFolders, CopyNeverWritesThroughALinkInTheTarget) {
    // Links the target already holds, where the copy puts a folder or a file: each is replaced by
    // what the copy makes, and what it pointed at stays as it was.
    TempDir t;
    write_file(t / "src/sub/a.bin", "new a");
    write_file(t / "src/b.bin", "new b");
    write_file(t / "outside/a.bin", "outside a");
    write_file(t / "outside/b.bin", "outside b");
    fs::create_directories(t / "dst");
    fs::create_directory_symlink("../outside", t / "dst/sub");
    fs::create_symlink(t / "outside/b.bin", t / "dst/b.bin");
    ASSERT_EQ(romfs_copy_tree((t / "src").c_str(), (t / "dst").c_str(), nullptr), 1);
    EXPECT_EQ(read_file(t / "outside/a.bin"), "outside a");
    EXPECT_EQ(read_file(t / "outside/b.bin"), "outside b");
    EXPECT_FALSE(fs::is_symlink(t / "dst/sub"));
    EXPECT_FALSE(fs::is_symlink(t / "dst/b.bin"));
    EXPECT_EQ(read_file(t / "dst/sub/a.bin"), "new a");
    EXPECT_EQ(read_file(t / "dst/b.bin"), "new b");
}

TEST(GameFolders, LinksToOneFolderAreScannedOnce) {
    // A chain of folders each holding two links to the next: followed blindly that is 2^n paths.
    // Each folder is taken once (the first link in name order), so the count, the layout and the
    // copy see every file exactly once, and at once.
    TempDir t;
    const int kLevels = 40;
    std::string root = t / "romfs";
    for (int i = 0; i < kLevels; i++) write_file(root + "/c" + std::to_string(i) + "/f.bin", std::string(3, 'x'));
    for (int i = 0; i + 1 < kLevels; i++) {
        std::string next = "../c" + std::to_string(i + 1);
        fs::create_directory_symlink(next, root + "/c" + std::to_string(i) + "/a");
        fs::create_directory_symlink(next, root + "/c" + std::to_string(i) + "/b");
    }
    EXPECT_EQ(romfs_dir_bytes(root.c_str()), 3u * kLevels);
    ASSERT_EQ(romfs_copy_tree(root.c_str(), (t / "copy").c_str(), nullptr), 1);
    u64 copied = 0;
    for (auto& e : fs::recursive_directory_iterator(t / "copy"))
        if (e.is_regular_file()) copied += e.file_size();
    EXPECT_EQ(copied, 3u * kLevels);
}

// Two volumes: the temp folder and /dev/shm, where the machine has both on different devices.
struct TwoVolumes : ::testing::Test {
    TempDir a{nullptr}, b{"/dev/shm"};
    void SetUp() override {
        struct stat sa, sb;
        if (b.path.empty() || stat(a.path.c_str(), &sa) != 0 || stat(b.path.c_str(), &sb) != 0 || sa.st_dev == sb.st_dev)
            GTEST_SKIP() << "needs two volumes";
    }
};

TEST_F(TwoVolumes, StreamedCopyReportsEveryMebibyte) {
    const size_t n = 2 * 1048576 + 12345;
    write_file(a / "src/big.bin", gbt::pattern(n, 7));
    g_progress.clear();
    ASSERT_EQ(romfs_copy_tree((a / "src").c_str(), (b / "dst").c_str(), record), 1);
    EXPECT_EQ(read_file(b / "dst/big.bin"), gbt::pattern(n, 7));
    ASSERT_EQ(g_progress.size(), 3u);
    EXPECT_EQ(g_progress[0].first, 1048576u);
    EXPECT_EQ(g_progress[1].first, 2097152u);
    EXPECT_EQ(g_progress[2].first, (u64)n);
    struct stat st;
    ASSERT_EQ(stat((b / "dst/big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(TwoVolumes, NoSpaceIsFoundBeforeAnythingIsDeleted) {
    // A sparse source far larger than the target volume: the copy is refused up front and the
    // target's existing file stays.
    fs::create_directories(a / "src");
    int fd = open((a / "src/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)1 << 42), 0);
    close(fd);
    write_file(b / "dst/huge.bin", "keep me");
    char msg[512] = "";
    EXPECT_FALSE(romfs_copy_check((a / "src").c_str(), (b / "dst").c_str(), msg, sizeof msg));
    EXPECT_NE(std::string(msg).find("not enough free space"), std::string::npos) << msg;
    EXPECT_EQ(romfs_copy_tree((a / "src").c_str(), (b / "dst").c_str(), nullptr), 0);
    EXPECT_EQ(read_file(b / "dst/huge.bin"), "keep me");
}
