// The romfs storage: a synthetic romfs folder served as an image, the same image from "romfs.bin",
// the descriptor cache, the game-file counts and the fatal end without any romfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gamebuild/game_version.h"
#include "core/fatal.h"
#include "guest/fs/fs_service.h"
#include "tests/fixtures/romfs_reader.h"
#include "tests/guest/fs_test_util.h"

using namespace fst;
namespace fs = std::filesystem;

namespace {

// The game folder of one test: "<tmp>/romfs" becomes the served romfs.
struct Game {
    TempDir t;
    std::string romfs = t / "romfs";
    u64* size = nullptr;
    Game() { g_romfs_dir = romfs.data(); }
    ~Game() {
        delete size;
        fs_reset();
        g_romfs_dir = nullptr;
    }
    void open() {
        delete size;
        size = nullptr;
        ASSERT_EQ(romfs_storage_open(&size), 0u);
        ASSERT_NE(size, nullptr);
    }
    // Reads through the storage's request interface.
    std::vector<u8> read(u64 off, u64 n, u32* result = nullptr) {
        std::vector<u8> out(n, 0xAA);
        FsResponse rs{};
        storage_cmd(size, Req(0).u64at(0, off).u64at(8, n).b(out.data(), n).get(), &rs);
        if (result) *result = rs.result;
        return out;
    }
    std::vector<u8> image() {
        std::vector<u8> img;
        // Pieces of odd sizes, so that reads cross file ends and alignment gaps.
        for (u64 off = 0, piece = 1; off < *size; off += piece, piece = piece * 3 % 70001 + 1) {
            auto p = read(off, std::min(piece, *size - off));
            img.insert(img.end(), p.begin(), p.end());
        }
        return img;
    }
};

using romfs_test::parse;

}  // namespace

TEST(FsRomfs, FolderAndImageFileServeTheSameBytes) {
    Game g;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 40; i++)  // more files than the descriptor cache holds
        want["dir" + std::to_string(i % 3) + "/f" + std::to_string(i)] = gbt::pattern((size_t)(i * 997 % 5000), (unsigned)i);
    want["big/movie.bin"] = gbt::pattern(3 * 1048576 + 5, 77);
    want["empty"] = "";
    for (auto& [p, d] : want) write_file(g.romfs + "/" + p, d);
    g.open();
    std::vector<u8> img = g.image();
    ASSERT_EQ(img.size(), *g.size);
    romfs_test::Image r = parse(img);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.files.size(), want.size());
    for (auto& [p, d] : want) {
        ASSERT_TRUE(r.files.count(p)) << p;
        auto f = r.files[p];
        ASSERT_EQ(f.size, d.size());
        EXPECT_EQ(0, memcmp(img.data() + f.offset, d.data(), d.size())) << p;
        if (!d.empty()) {
            EXPECT_STREQ(romfs_file_at(f.offset), p.c_str());
            EXPECT_STREQ(romfs_file_at(f.offset + d.size() - 1), p.c_str());
        }
    }
    EXPECT_EQ(rt_romfs_files, (i32)want.size());
    EXPECT_EQ(rt_romfs_missing, 0);
    // Round-robin reads over all 40 small files twice: the cache evicts and reopens correctly.
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 40; i++) {
            std::string p = "dir" + std::to_string(i % 3) + "/f" + std::to_string(i);
            auto f = r.files[p];
            auto got = g.read(f.offset, f.size);
            ASSERT_EQ(std::string(got.begin(), got.end()), want[p]) << p;
        }
    // Past the end of the image: zeros.
    auto tail = g.read(*g.size - 2, 8);
    EXPECT_EQ(std::vector<u8>(tail.begin() + 2, tail.end()), std::vector<u8>(6, 0));

    // The same image as one file beside the (now missing) folder.
    write_file(g.romfs + ".bin", std::string(img.begin(), img.end()));
    fs_reset();
    fs::rename(g.romfs, g.t / "moved_away");
    g.open();
    EXPECT_EQ(g_base_fd >= 0, true);
    ASSERT_EQ(*g.size, img.size());
    EXPECT_EQ(g.image(), img);
    EXPECT_EQ(rt_romfs_files, (i32)want.size());
    EXPECT_STREQ(romfs_file_at(r.files["big/movie.bin"].offset), "big/movie.bin");
}

TEST(FsRomfs, ReadAcrossTwoFilesFillsTheGapWithZeros) {
    Game g;
    write_file(g.romfs + "/a", "abc");      // data 0x200..0x203, then a gap to 0x210
    write_file(g.romfs + "/b", "defghij");
    g.open();
    auto got = g.read(0x201, 0x14);
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string("bc") + std::string(13, '\0') + "defgh");
    // No buffer: the storage's result; the image size command.
    FsResponse rs{};
    storage_cmd(g.size, Req(0).u64at(8, 4).get(), &rs);
    EXPECT_EQ(rs.result, FS_RESULT_BAD_BUFFER);
    rs = {};
    storage_cmd(g.size, Req(4).get(), &rs);
    EXPECT_EQ(out64(rs), *g.size);
    EXPECT_EQ(rs.raw_len, 8u);
}

TEST(FsRomfs, ExefsCopiesAtTheRootAreNotGameFiles) {
    Game g;
    std::string code = gbt::pattern(5000, 4);
    write_file(g.t / "exefs/main", code);
    write_file(g.t / "exefs/subsdk0", code + "x");
    write_file(g.romfs + "/main", code);              // a copy: ignored
    write_file(g.romfs + "/subsdk0", code);           // differs: a file like any other
    write_file(g.romfs + "/data/main", code);         // not at the root
    g.open();
    EXPECT_EQ(rt_romfs_files, 2);
}

TEST(FsRomfs, ShortImageFileStillOpens) {
    Game g;
    write_file(g.romfs + ".bin", "too short for a header");
    g.open();
    EXPECT_EQ(*g.size, 22u);
    EXPECT_EQ(romfs_file_at(0), nullptr);
    auto got = g.read(0, 4);
    EXPECT_EQ(std::string(got.begin(), got.end()), "too ");
}

TEST(FsRomfs, HostileImageMetadataIsBounded) {
    // A ".bin" whose tables claim names and offsets beyond their ends: the index stops, nothing
    // is read outside the tables.
    Game g;
    std::vector<u8> img(0x400, 0);
    auto put64 = [&](size_t at, u64 v) { memcpy(img.data() + at, &v, 8); };
    auto put32 = [&](size_t at, u32 v) { memcpy(img.data() + at, &v, 4); };
    put64(0x00, 0x50);
    put64(0x18, 0x300);  // directory meta: one root entry
    put64(0x20, 24);
    put64(0x38, 0x320);  // file meta: one entry whose parent is out of range, then a runaway name
    put64(0x40, 0x60);
    put64(0x48, 0x200);
    put32(0x320 + 0, 0x7FFFFFF0);
    put32(0x320 + 28, 4);
    memcpy(img.data() + 0x320 + 32, "name", 4);
    put32(0x344 + 28, 0xFFFFFFF0u);
    write_file(g.romfs + ".bin", std::string(img.begin(), img.end()));
    g.open();
    EXPECT_EQ(rt_romfs_files, 1);
}

// An 80-byte header whose tables claim the given sizes at the given offsets.
std::string header_claiming(u64 doff, u64 dsize, u64 foff, u64 fsize) {
    std::string h(0x50, '\0');
    auto put64 = [&](size_t at, u64 v) { memcpy(h.data() + at, &v, 8); };
    put64(0x00, 0x50);
    put64(0x18, doff);
    put64(0x20, dsize);
    put64(0x38, foff);
    put64(0x40, fsize);
    put64(0x48, 0x200);
    return h;
}

TEST(FsRomfs, DeclaredSizesBeyondTheImageLeaveTheIndexEmpty) {
    // A tiny image whose header claims tables of gigabytes, or tables that start past its end, or
    // whose end wraps: nothing is allocated for them and the index stays empty at once.
    struct Case {
        const char* what;
        u64 doff, dsize, foff, fsize;
    } cases[] = {
        {"4 GiB tables", 0, 0xFFFFFFFFull, 0, 0xFFFFFFFFull},
        {"512 MiB file table", 0, 24, 0, 512ull << 20},
        {"table past the end", 0x1000, 24, 0, 32},
        {"offset and size wrap", 8, ~0ull - 4, 0, 32},
        {"file table wraps", 0, 24, 0x40, ~0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Game g;
        write_file(g.romfs + ".bin", header_claiming(c.doff, c.dsize, c.foff, c.fsize));
        g.open();
        EXPECT_EQ(*g.size, 0x50u);
        EXPECT_EQ(romfs_file_at(0x200), nullptr);
    }
}

TEST(FsRomfs, ReadsPastTheEndAreShort) {
    std::vector<u8> buf(64, 0xAA);
    {
        Game g;
        write_file(g.romfs + ".bin", header_claiming(0, 0, 0, 0) + "0123456789");
        g.open();
        EXPECT_EQ(base_pread(buf.data(), 64, 0x50), 10);
        EXPECT_EQ(base_pread(buf.data(), 64, 0x1000), 0);
        // The game's buffer gets the image's bytes and zeros where the image ends.
        auto got = g.read(0x55, 12);
        EXPECT_EQ(std::string(got.begin(), got.end()), std::string("56789") + std::string(7, '\0'));
    }
    // A folder's image ends with its metadata too.
    Game f;
    write_file(f.romfs + "/a", "abc");
    f.open();
    EXPECT_EQ(base_pread(buf.data(), 64, *f.size - 4), 4);
    EXPECT_EQ(base_pread(buf.data(), 64, *f.size), 0);
}

TEST(FsRomfs, ConcurrentReadsOfTwoFiles) {
    Game g;
    std::string a = gbt::pattern(70000, 1), b = gbt::pattern(50000, 2);
    // Names longer than a string keeps inline, so that the read statistics' last-file name lives
    // on the heap, where unguarded concurrent changes of it break.
    write_file(g.romfs + "/a folder with a long name/a file with a long name.bin", a);
    write_file(g.romfs + "/a folder with a long name/b file with a long name.bin", b);
    g.open();
    const u64 off_a = g_base.files[0].offset, off_b = g_base.files[1].offset;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; i++) {
                bool first = (i + t) % 2 == 0;
                u64 at = (u64)(i * 37 % 1000);
                auto got = g.read((first ? off_a : off_b) + at, 100);
                const std::string& want = first ? a : b;
                if (memcmp(got.data(), want.data() + at, 100) != 0) bad++;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(FsRomfs, DescriptorZeroIsADescriptorLikeAnyOther) {
    // With standard input closed, the first romfs file opened gets descriptor 0: closed here, or
    // closed already when the run started (then there is nothing to put back).
    int outer = fcntl(0, F_DUPFD_CLOEXEC, 3);
    for (bool closed_at_start : {false, true}) {
        SCOPED_TRACE(closed_at_start ? "closed at the start" : "closed here");
        if (closed_at_start) close(0);
        Game g;
        write_file(g.romfs + "/a.bin", "romfs data");
        g.open();
        int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (saved >= 0) close(0);
        auto got = g.read(g_base.files[0].offset, 10);
        int used = fcntl(0, F_GETFD);
        fs_reset();  // closes the romfs descriptors, so 0 is free again
        if (saved >= 0) {
            dup2(saved, 0);
            close(saved);
        }
        EXPECT_GE(used, 0);
        EXPECT_EQ(std::string(got.begin(), got.end()), "romfs data");
    }
    if (outer >= 0) {
        dup2(outer, 0);
        close(outer);
    }
}

TEST(FsRomfsDeath, NoRomfsAtAllIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir t;
    fs::create_directories(t / "romfs");
    std::string dir = t / "romfs";
    EXPECT_DEATH(
        {
            setenv("YQVUZURA_NO_MSGBOX", "1", 1);
            g_romfs_dir = dir.data();
            u64* size;
            romfs_storage_open(&size);
        },
        "cannot read the game data in .*romfs no files in .*romfs\\(set up the game files on the start screen\\)");
}
