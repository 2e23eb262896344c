// Fuzz target of the romfs image parser (the index the storage builds on its first open, and
// reads of the image), run under AddressSanitizer on host buffers: ASan cannot hold the guest
// range, and nothing here needs it.
//
// Every input is served as the image file "<romfs>.bin" beside a romfs folder that does not
// exist: the storage opens it, indexes its files and answers reads across it and past its end.
// Built with libFuzzer when clang offers it, else with a seeded driver (ZV_FUZZ_DRIVER) whose
// inputs start from crafted images: tables claiming gigabytes, offsets and sizes that wrap,
// parent chains that loop, names reaching past their tables, and valid images made by the layout.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gamebuild/romfs_layout.h"
#include "core/fatal.h"
#include "guest/fs/fs_service.h"
#include "plat/plat.h"

// The parts of the program this target leaves out. A romfs image never ends the run: the storage
// opens whatever file is there.
void rt_fatal_msg(const char* fmt, ...) {
    fprintf(stderr, "fuzz_romfs: unexpected fatal: %s\n", fmt);
    abort();
}
[[noreturn]] void rt_fatal_trace() { abort(); }
bool plat_write_all(int, const void*, size_t) { return false; }

namespace {

std::string g_dir;
bool g_expect_index;  // the driver's laid-out seed: its files must be found

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_romfs: %s\n", what);
        abort();
    }
}

void setup() {
    if (!g_dir.empty()) return;
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zv_fuzz_romfs_XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "no temp folder");
    g_dir = tmpl + "/romfs";
    g_romfs_dir = g_dir.data();
    atexit([] {
        unlink((g_dir + ".bin").c_str());
        rmdir(g_dir.substr(0, g_dir.size() - 6).c_str());
    });
}

void serve(const uint8_t* data, size_t size) {
    std::string bin = g_dir + ".bin";
    int fd = open(bin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0 && write(fd, data, size) == (ssize_t)size && close(fd) == 0, "cannot write the image");
    u64* image_size = nullptr;
    check(romfs_storage_open(&image_size) == 0 && image_size, "the storage did not open");
    check(*image_size == size, "wrong image size");
    // Reads at the interesting places: the header, inside, across and past the end.
    u64 offsets[] = {0, 0x50, size / 2, size ? size - 1 : 0, size, size + 100, ~0ull - 8};
    std::vector<u8> buf(300);
    for (u64 off : offsets) {
        for (u64 n : {1ull, 77ull, 300ull}) {
            IpcRequest rq{};
            u64 raw[2] = {off, n};
            rq.raw = (const u8*)raw;
            rq.raw_size = sizeof raw;
            rq.b[0] = IpcBuffer{(u64)(uintptr_t)buf.data(), n};
            rq.nb = 1;
            FsResponse rs{};
            storage_cmd(image_size, &rq, &rs);
            check(rs.result == 0, "a read failed");
            u64 inside = off < size ? std::min<u64>(n, size - off) : 0;
            if (inside) check(memcmp(buf.data(), data + off, inside) == 0, "a read returned other bytes");
            for (u64 i = inside; i < n; i++) check(buf[i] == 0, "past the end is not zero");
        }
        const char* p = romfs_file_at(off);
        if (p) check(strlen(p) < 2048, "a path longer than any the index makes");
    }
    if (g_expect_index) check(romfs_file_at(0x200) != nullptr, "a laid-out image was not indexed");
    delete image_size;
    romfs_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    serve(data, size);
    return 0;
}

#ifdef ZV_FUZZ_DRIVER
namespace {

void put64(std::vector<u8>& v, size_t at, u64 x) {
    if (at + 8 <= v.size()) memcpy(v.data() + at, &x, 8);
}
void put32(std::vector<u8>& v, size_t at, u32 x) {
    if (at + 4 <= v.size()) memcpy(v.data() + at, &x, 4);
}

std::vector<u8> header(u64 doff, u64 dsize, u64 foff, u64 fsize, size_t total) {
    std::vector<u8> v(std::max<size_t>(total, 0x50), 0);
    put64(v, 0x00, 0x50);
    put64(v, 0x18, doff);
    put64(v, 0x20, dsize);
    put64(v, 0x38, foff);
    put64(v, 0x40, fsize);
    put64(v, 0x48, 0x200);
    return v;
}

// A real image of a small tree, read back through the layout.
std::vector<u8> laid_out() {
    std::string root = g_dir.substr(0, g_dir.size() - 6) + "/tree";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/d").c_str(), 0755);
    mkdir((root + "/d/e").c_str(), 0755);
    const char* files[] = {"/a", "/d/b", "/d/e/c", "/d/e/longer name.bin"};
    for (int i = 0; i < 4; i++) {
        FILE* f = fopen((root + files[i]).c_str(), "wb");
        for (int k = 0; k < 20 * i + 3; k++) fputc('a' + k % 26, f);
        fclose(f);
    }
    RomfsLayout l{};
    check(romfs_layout(root.c_str(), &l, nullptr, 0) == 1, "the layout failed");
    std::vector<u8> img(l.image_size, 0);
    memcpy(img.data(), l.head, ROMFS_HEAD_SIZE);
    memcpy(img.data() + l.meta_offset, l.meta, l.meta_size);
    for (i32 i = 0; i < l.file_count; i++) {
        FILE* f = fopen(l.files[i].path, "rb");
        check(f && fread(img.data() + l.files[i].offset, 1, l.files[i].size, f) == l.files[i].size, "read back");
        fclose(f);
    }
    romfs_layout_free(&l);
    for (int i = 3; i >= 0; i--) unlink((root + files[i]).c_str());
    rmdir((root + "/d/e").c_str());
    rmdir((root + "/d").c_str());
    rmdir(root.c_str());
    return img;
}

std::vector<std::vector<u8>> seeds() {
    std::vector<std::vector<u8>> s;
    s.push_back({});
    s.push_back(std::vector<u8>(22, 'x'));                                   // shorter than a header
    s.push_back(header(0, 0xFFFFFFFFull, 0, 0xFFFFFFFFull, 0x50));             // 4 GiB tables, 80 bytes
    s.push_back(header(0, 24, 0, 512ull << 20, 0x50));                        // 512 MiB of entries
    s.push_back(header(8, ~0ull - 4, 0, 32, 0x400));                          // offset and size wrap
    s.push_back(header(0x1000, 24, 0, 32, 0x400));                            // a table past the end
    {
        // A file whose parent chain loops and whose name reaches past its table.
        std::vector<u8> v = header(0x300, 0x30, 0x340, 0x60, 0x400);
        put32(v, 0x300 + 24, 0x18);  // root's ... then a folder at 0x18 whose parent is itself
        put32(v, 0x318, 0x18);
        put32(v, 0x318 + 20, 4);
        memcpy(v.data() + 0x318 + 24, "loop", 4);
        put32(v, 0x340, 0x18);
        put32(v, 0x340 + 28, 4);
        memcpy(v.data() + 0x340 + 32, "name", 4);
        put64(v, 0x340 + 8, ~0ull - 0x100);  // data that wraps the offset
        put64(v, 0x340 + 16, 0x200);
        put32(v, 0x364 + 28, 0xFFFFFFF0u);
        s.push_back(v);
    }
    s.push_back(laid_out());
    return s;
}

}  // namespace

// Seeded, bounded input stream: the crafted images, and mutations of them (bytes flipped, 64-bit
// fields overwritten with edge values, cut short or grown).
int main(int argc, char** argv) {
    long runs = argc > 1 ? atol(argv[1]) : 20000;
    setup();
    // The storage logs every image it opens: quiet, while the sanitizers report on the real
    // standard error.
    int err = dup(2);
    __sanitizer_set_report_fd((void*)(intptr_t)err);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    std::vector<std::vector<u8>> base = seeds();
    std::mt19937_64 rng(4242);
    const u64 edges[] = {0, 1, 0x50, 0x200, 0xFFFFFFFFull, 0x100000000ull, ~0ull, ~0ull - 0x1F, 1ull << 62};
    for (long r = 0; r < runs; r++) {
        std::vector<u8> in = base[(size_t)r % base.size()];
        if (r >= (long)base.size()) {
            int edits = 1 + (int)(rng() % 8);
            for (int e = 0; e < edits && !in.empty(); e++) {
                size_t at = rng() % in.size();
                switch (rng() % 4) {
                    case 0: in[at] ^= (u8)(1u << (rng() % 8)); break;
                    case 1: put64(in, at & ~7ull, edges[rng() % (sizeof edges / sizeof edges[0])]); break;
                    case 2: put32(in, at & ~3ull, (u32)rng() % 0x400); break;
                    default: in.resize(rng() % (in.size() + 64)); break;
                }
            }
        }
        g_expect_index = r == (long)base.size() - 1;
        LLVMFuzzerTestOneInput(in.data(), in.size());
    }
    dup2(err, 2);
    printf("fuzz_romfs: %ld inputs\n", runs);
    return 0;
}
#endif
