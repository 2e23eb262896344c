// The RomFS image laid over a host folder, read back by an independent reader.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gamebuild/romfs_layout.h"
#include "tests/fixtures/romfs_reader.h"
#include "tests/gamebuild/gb_test_util.h"

using gbt::TempDir;
using gbt::write_file;
namespace fs = std::filesystem;

namespace {

// The whole image as bytes: header, file data from the host files, metadata.
std::vector<u8> image_of(const RomfsLayout& l) {
    // The buffer starts as zeros, so the gaps that alignment leaves between files read as zero
    // without being written here.
    std::vector<u8> img(l.image_size, 0);
    memcpy(img.data(), l.head, ROMFS_HEAD_SIZE);
    for (i32 i = 0; i < l.file_count; i++) {
        // The layout keeps only the host path, offset and size of a file, so the bytes come from
        // disk at this point. The offset counts from the start of the image, not from the end of
        // the header.
        std::string d = gbt::read_file(l.files[i].path);
        EXPECT_EQ(d.size(), l.files[i].size);
        memcpy(img.data() + l.files[i].offset, d.data(), d.size());
    }
    memcpy(img.data() + l.meta_offset, l.meta, l.meta_size);
    return img;
}

using romfs_test::parse;

// Reads one 64-bit header field at byte offset at. The header is a plain byte array, so memcpy
// avoids an unaligned or wrongly typed load.
u64 head64(const RomfsLayout& l, int at) {
    u64 v;
    memcpy(&v, l.head + at, 8);
    return v;
}

// Ties a layout to a scope: the constructor builds it and keeps the result in ok, and the
// destructor frees it even when building failed. Tests therefore check ok before they read l.
struct Layout {
    RomfsLayout l{};
    char msg[256] = "";
    int ok;
    explicit Layout(const std::string& dir) { ok = romfs_layout(dir.c_str(), &l, msg, sizeof msg); }
    ~Layout() { romfs_layout_free(&l); }
};

}  // namespace

TEST(RomfsLayout, ReaderSeesEveryHostFileByteForByte) {
    TempDir t;
    std::map<std::string, std::string> want = {
        {"a.bin", gbt::pattern(1, 1)},          {"B.bin", gbt::pattern(17, 2)},
        {"dir/x.dat", gbt::pattern(4096, 3)},   {"dir/sub/deep/y", gbt::pattern(100000, 4)},
        {"dir/zero", ""},                        {"other/name with spaces", gbt::pattern(33, 5)},
        {"other/Ünïcode.txt", gbt::pattern(5, 6)},
    };
    for (auto& [p, d] : want) write_file(t / ("romfs/" + p), d);
    fs::create_directories(t / "romfs/empty_dir");
    // This file is left out of want, so the comparison of file counts below is what fails if it
    // gets into the image.
    write_file(t / "romfs/.hidden", "not served");
    Layout lay(t / "romfs");
    ASSERT_EQ(lay.ok, 1) << lay.msg;
    std::vector<u8> img = image_of(lay.l);
    romfs_test::Image r = parse(img);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.files.size(), want.size());
    for (auto& [p, d] : want) {
        ASSERT_TRUE(r.files.count(p)) << p;
        const auto& f = r.files[p];
        EXPECT_EQ(f.offset % 16, 0u) << p;
        ASSERT_EQ(f.size, d.size()) << p;
        EXPECT_EQ(0, memcmp(img.data() + f.offset, d.data(), d.size())) << p;
    }
    EXPECT_TRUE(r.dirs.count("empty_dir"));
    EXPECT_TRUE(r.dirs.count("dir/sub/deep"));
    // The file table is in ascending image offset (an empty file shares its successor's), for the
    // server's binary search.
    for (i32 i = 1; i < lay.l.file_count; i++) EXPECT_LE(lay.l.files[i - 1].offset, lay.l.files[i].offset);
    // The table described by the fields at 0x38 (offset) and 0x40 (size) comes last, so its end
    // must be the end of the image.
    EXPECT_EQ(lay.l.image_size, head64(lay.l, 0x38) + head64(lay.l, 0x40));
}

TEST(RomfsLayout, SmallTreesHaveTheFormatsOffsets) {
    {
        SCOPED_TRACE("one empty file");
        TempDir t;
        write_file(t / "r/e", "");
        Layout lay(t / "r");
        ASSERT_EQ(lay.ok, 1);
        // An empty file takes no data, so the metadata starts at 0x200, the same offset as the
        // file itself.
        EXPECT_EQ(lay.l.meta_offset, 0x200u);
        EXPECT_EQ(lay.l.files[0].offset, 0x200u);
        // One directory, the root, still gets the minimum of three buckets, at four bytes each.
        EXPECT_EQ(head64(lay.l, 0x10), 12u);  // three directory buckets
        EXPECT_EQ(head64(lay.l, 0x30), 12u);  // three file buckets
        EXPECT_EQ(head64(lay.l, 0x00), 0x50u);
        EXPECT_EQ(head64(lay.l, 0x48), 0x200u);
        for (int i = 0x50; i < 0x200; i++) ASSERT_EQ(lay.l.head[i], 0) << i;
    }
    {
        SCOPED_TRACE("files of 1 and 17 bytes");
        TempDir t;
        write_file(t / "r/a", "1");
        write_file(t / "r/b", std::string(17, 'b'));
        Layout lay(t / "r");
        ASSERT_EQ(lay.ok, 1);
        EXPECT_EQ(lay.l.files[0].offset, 0x200u);
        // The first file ends at 0x201, and the next start is rounded up to a multiple of 16.
        EXPECT_EQ(lay.l.files[1].offset, 0x210u);
        // The second file ends at 0x210 + 17 = 0x221, and the metadata start is rounded up to a
        // multiple of 4.
        EXPECT_EQ(lay.l.meta_offset, 0x224u);
        romfs_test::Image r = parse(image_of(lay.l));
        EXPECT_EQ(r.error, "");
    }
    {
        SCOPED_TRACE("B sorts before a");
        TempDir t;
        write_file(t / "r/a", "lower");
        write_file(t / "r/B", "upper");
        Layout lay(t / "r");
        ASSERT_EQ(lay.ok, 1);
        // Names sort by byte value, so 'B' (0x42) precedes 'a' (0x61) whatever order the host
        // folder lists them in.
        EXPECT_EQ(fs::path(lay.l.files[0].path).filename(), "B");
        EXPECT_EQ(fs::path(lay.l.files[1].path).filename(), "a");
    }
}

TEST(RomfsLayout, EmptySubfolderGetsAnEntry) {
    TempDir t;
    write_file(t / "r/f", "x");
    fs::create_directories(t / "r/d/empty");
    Layout lay(t / "r");
    ASSERT_EQ(lay.ok, 1);
    // The directory entries directly follow the directory buckets, so the size of the bucket table
    // at 0x10 is also their offset inside the metadata.
    const u8* dmeta = lay.l.meta + head64(lay.l, 0x10);
    u64 dsize = head64(lay.l, 0x20);
    // Each entry is 24 bytes plus its name padded to a multiple of 4: the root has no name, "d"
    // takes 4 and "empty" takes 8, which makes 84.
    EXPECT_EQ(dsize, 24u + 24u + 4u + 24u + 8u);  // root, "d", "empty"
    std::vector<u8> img = image_of(lay.l);
    romfs_test::Image r = parse(img);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.dirs.count("d/empty"));
    // The "empty" entry follows "d"; neither holds a file.
    u32 first_file;
    memcpy(&first_file, dmeta + 48 + 12, 4);
    EXPECT_EQ(first_file, ROMFS_EMPTY);
    memcpy(&first_file, dmeta + 24 + 12, 4);
    EXPECT_EQ(first_file, ROMFS_EMPTY);
}

TEST(RomfsLayout, BucketCounts) {
    struct {
        u32 n, buckets;
    } cases[] = {{0, 3}, {2, 3}, {3, 3}, {4, 5}, {18, 19}, {19, 19}, {20, 23}, {24, 29}, {100, 101}, {1000, 1007}};
    // Counts beyond the small ones skip multiples of small primes: 24 passes over 25 and 27 to
    // reach 29. The result needn't be prime, since 1007 is 19 * 53.
    for (auto c : cases) EXPECT_EQ(romfs_bucket_count(c.n), c.buckets) << c.n;
}

TEST(RomfsLayout, FailuresLeaveTheLayoutZero) {
    TempDir t;
    fs::create_directories(t / "empty/sub");
    // A subfolder and a hidden file don't count as content, so this tree must fail just as one
    // without files would.
    write_file(t / "empty/.hidden", "x");
    struct {
        std::string dir, msg;
    } cases[] = {{t / "missing", "can't read " + (t / "missing")}, {t / "empty", "no files in " + (t / "empty")}};
    for (auto& c : cases) {
        Layout lay(c.dir);
        EXPECT_EQ(lay.ok, 0);
        EXPECT_EQ(std::string(lay.msg), c.msg);
        RomfsLayout zero{};
        // The whole struct is compared, so a pointer or size left over from the failed attempt
        // shows up here, before the destructor of lay frees the layout.
        EXPECT_EQ(memcmp(&lay.l, &zero, sizeof zero), 0);
    }
    RomfsLayout zero{};
    romfs_layout_free(&zero);  // safe on an empty layout
}
