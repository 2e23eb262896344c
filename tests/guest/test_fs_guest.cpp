// Save and romfs reads into guest memory under every write tracker: the trackers see only writes
// the program makes itself, so a read system call into an armed guest page must be prepared for,
// or it fails with EFAULT. Each tracker runs in a process of its own (it is chosen once, at
// reservation); a tracker the machine lacks runs as "off", which the same checks cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "guest/fs/fs_service.h"
#include "plat/plat.h"
#include "tests/guest/fs_test_util.h"
#include "tests/plat/plat_self_run.h"

using namespace fst;

namespace {

constexpr u64 LO = 0x7000000000ull, HI = 0x7640000000ull;
constexpr u64 PAGE = 4096;
// Three buffers, each spanning several of the mprotect tracker's 64 KiB granules, unaligned.
constexpr u64 BUF_SIZE = 300000;
u64 buffer(int n) { return LO + 0x100000000ull + (u64)n * 0x1000000 + 123; }

bool guest() {
    static bool ok = plat_reserve_guest(LO, HI);
    return ok;
}

bool tracking() {
    const char* m = getenv("YQVUZURA_PLAT_WRITE_WATCH");
    return !(m && strcmp(m, "0") == 0);
}

// Arms the buffer's pages: touched, then reported, so the next write to each is the tracker's.
void arm(u64 base) {
    memset((void*)(uintptr_t)base, 0x55, BUF_SIZE);
    std::vector<u64> out(4096);
    u64 ps = 0;
    plat_written_pages(base, BUF_SIZE, out.data(), (int)out.size(), &ps);
    if (tracking()) {
        ASSERT_EQ(plat_written_pages(base, BUF_SIZE, out.data(), (int)out.size(), &ps), 0);
    }
}

// After a read into the armed buffer the tracker reports every page the read filled.
void expect_reported(u64 base) {
    if (!tracking()) return;
    std::vector<u64> out(4096);
    u64 ps = 0;
    i64 n = plat_written_pages(base, BUF_SIZE, out.data(), (int)out.size(), &ps);
    ASSERT_GT(n, 0);
    u64 first = base & ~(PAGE - 1), last = (base + BUF_SIZE - 1) & ~(PAGE - 1);
    for (u64 p = first; p <= last; p += PAGE)
        EXPECT_NE(std::find(out.begin(), out.begin() + n, p), out.begin() + n) << std::hex << p;
}

#define CHILD_ONLY() \
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child started by FsGuestMemory.EachTracker"

}  // namespace

TEST(FsGuestMemory, EachTracker) {
    if (plat_self::child_mode()) GTEST_SKIP();
    for (const char* mode : {"uffd", "mprotect", "0"}) {
        plat_self::Result r = plat_self::run("FsGuestMemoryChild.*", {std::string("YQVUZURA_PLAT_WRITE_WATCH=") + mode});
        EXPECT_TRUE(plat_self::passed(r)) << mode << "\n" << r.output;
        EXPECT_EQ(plat_self::count(r.output, "[       OK ]"), 2) << mode << "\n" << r.output;
        EXPECT_EQ(plat_self::count(r.output, "[  SKIPPED ]"), 0) << mode << "\n" << r.output;
    }
}

TEST(FsGuestMemoryChild, SaveReadsFillArmedPages) {
    CHILD_ONLY();
    ASSERT_TRUE(guest()) << getenv("YQVUZURA_REEXEC_WHY");
    SaveDir sd;
    std::string data = gbt::pattern(BUF_SIZE, 5);
    write_file(sd / "save_0/data.bin", data);
    SaveMount* m = open_host_fs("save_0");
    ASSERT_NE(m, nullptr);
    // Once from the committed folder, once from a staged working copy.
    for (u32 mode : {1u, 3u}) {
        SCOPED_TRACE(mode);
        u64 base = buffer(mode);
        arm(base);
        HostFile* f = nullptr;
        ASSERT_EQ(fs_open_file(m, "data.bin", mode, &f), 0u);
        u64 done = 0;
        EXPECT_EQ(fs_file_read(f, 0, (i64)BUF_SIZE, (u8*)(uintptr_t)base, BUF_SIZE, true, &done), 0u);
        EXPECT_EQ(done, BUF_SIZE);
        EXPECT_EQ(memcmp((void*)(uintptr_t)base, data.data(), BUF_SIZE), 0);
        file_close(f);
        expect_reported(base);
    }
    fs_unmount(m);
}

TEST(FsGuestMemoryChild, RomfsReadsFillArmedPages) {
    CHILD_ONLY();
    ASSERT_TRUE(guest()) << getenv("YQVUZURA_REEXEC_WHY");
    TempDir t;
    std::string romfs = t / "romfs";
    std::string a = gbt::pattern(BUF_SIZE / 2, 6), b = gbt::pattern(BUF_SIZE, 7);
    write_file(romfs + "/a.bin", a);
    write_file(romfs + "/b.bin", b);
    g_romfs_dir = romfs.data();
    // From the folder's layout, then from the same image as one file.
    u64 b_offset = 0;
    for (int from_image = 0; from_image < 2; from_image++) {
        SCOPED_TRACE(from_image);
        u64* size = nullptr;
        ASSERT_EQ(romfs_storage_open(&size), 0u);
        if (!from_image) {
            ASSERT_EQ(g_base.file_count, 2);
            b_offset = g_base.files[1].offset;
            std::vector<u8> img(*size);
            ASSERT_EQ(base_pread(img.data(), *size, 0), (i64)*size);
            write_file(romfs + ".bin", std::string(img.begin(), img.end()));
        }
        u64 base = buffer(4 + from_image);
        arm(base);
        IpcRequest rq{};
        u64 raw[2] = {b_offset, BUF_SIZE};
        rq.raw = (const u8*)raw;
        rq.raw_size = sizeof raw;
        rq.b[0] = IpcBuffer{base, BUF_SIZE};
        rq.nb = 1;
        FsResponse rs{};
        storage_cmd(size, &rq, &rs);
        EXPECT_EQ(rs.result, 0u);
        EXPECT_EQ(memcmp((void*)(uintptr_t)base, b.data(), BUF_SIZE), 0);
        expect_reported(base);
        delete size;
        fs_reset();
        if (!from_image) std::filesystem::rename(romfs, t / "moved_away");
    }
    g_romfs_dir = nullptr;
}
