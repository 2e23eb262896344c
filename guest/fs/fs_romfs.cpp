// The romfs storage: the game's read-only data as one level-3 RomFS image, laid over the user's
// romfs folder (host files read in place) or, when the folder cannot be used, the image file
// "<romfs folder>.bin". The first open of a boot indexes the image and checks its files against
// the game version's file list for the crash explanation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "gamebuild/game_version.h"
#include "core/fatal.h"
#include "guest/fs/fs_service.h"
#include "plat/log.h"
#include "plat/plat.h"

// SEAM: the boot owns this (the game folder's "romfs", set once); a weak stand-in until it exists.
char* g_romfs_dir = nullptr;

RomfsLayout g_base;
i32 g_base_fd = -1;
u8 g_base_open;


struct RomfsIndexEntry {
    u64 offset;  // absolute image offset of the file's data
    u64 size;
    char* path;  // relative to the romfs root, "/" separators, no leading slash
    u32 entry;   // offset of the file's entry in the file meta table
    u32 zero;
};

struct RomfsFdSlot {
    i32 file = 0;
    i32 fd = -1;  // -1: none (0 is a descriptor like any other when standard input is closed)
    u64 tick = 0;
};

RomfsIndexEntry* rom_files;
i32 rom_nfiles;
u64 rom_data_off;
RomfsFdSlot g_base_fds[32];
u64 g_base_tick;
std::mutex g_base_lock;
RomfsFdSlot g_ov_fds[64];
std::mutex g_ov_lock;

namespace {

i32 rom_cap;

// Every guest thread that reads the romfs updates these.
struct StorageStats {
    std::mutex lock;
    std::string last;
    u64 reads = 0;
    u64 bytes = 0;
} storage;

u64 get64(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}
u32 get32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

bool index_push(const RomfsIndexEntry& e) {
    if (rom_nfiles == rom_cap) {
        i32 ncap = rom_cap ? rom_cap * 2 : 4096;
        auto* n = (RomfsIndexEntry*)realloc(rom_files, sizeof(RomfsIndexEntry) * (size_t)ncap);
        if (!n) return false;
        rom_files = n;
        rom_cap = ncap;
    }
    rom_files[rom_nfiles++] = e;
    return true;
}

// Reads the whole of [off, off + size) of the image into a new buffer; null when the table does
// not lie inside the image (checked before anything is allocated) or the read comes up short.
u8* read_table(u64 off, u64 size, u64 image_size) {
    if (off > image_size || size > image_size - off) {
        rt_log("[fs] romfs: a metadata table (%llu bytes at %llx) reaches past the image's end (%llu bytes)\n",
               (unsigned long long)size, (unsigned long long)off, (unsigned long long)image_size);
        return nullptr;
    }
    u8* p = (u8*)malloc(size ? size : 1);
    if (p && size && base_pread(p, size, off) != (i64)size) {
        rt_log("[fs] romfs: a metadata table (%llu bytes at %llx) could not be read whole\n", (unsigned long long)size,
               (unsigned long long)off);
        free(p);
        return nullptr;
    }
    return p;
}

// The folder part of a file's path from its parent chain, outermost first, each followed by "/".
std::string folder_path(const u8* dmeta, u64 dsize, u32 dir) {
    std::string names[16];
    int n = 0;
    while (dir != 0 && (u64)dir + 24 <= dsize && n < 16) {
        const u8* e = dmeta + dir;
        u64 len = std::min<u64>(get32(e + 20), 255);
        len = std::min<u64>(len, dsize - dir - 24);
        names[n++].assign((const char*)e + 24, (size_t)len);
        dir = get32(e);
    }
    std::string out;
    for (int i = n - 1; i >= 0; i--) {
        out += names[i];
        out += '/';
    }
    if (out.size() > 1023) out.resize(1023);
    return out;
}

void build_index(u64 image_size) {
    u8 head[0x50];
    if (base_pread(head, sizeof head, 0) != (i64)sizeof head) {
        rt_log("[fs] romfs: the image is too short for its header\n");
        return;
    }
    u64 doff = get64(head + 0x18), dsize = get64(head + 0x20);
    u64 foff = get64(head + 0x38), fsize = get64(head + 0x40);
    rom_data_off = get64(head + 0x48);
    u8* dmeta = read_table(doff, dsize, image_size);
    u8* fmeta = dmeta ? read_table(foff, fsize, image_size) : nullptr;
    if (!dmeta || !fmeta) {
        free(dmeta);
        free(fmeta);
        return;
    }
    rom_files = (RomfsIndexEntry*)malloc(sizeof(RomfsIndexEntry) * 4096);
    rom_cap = rom_files ? 4096 : 0;
    for (u64 off = 0; fsize >= 32 && off + 32 <= fsize;) {
        const u8* e = fmeta + off;
        u64 len = get32(e + 28);
        if (off + 32 + len > fsize) break;
        std::string path = folder_path(dmeta, dsize, get32(e));
        path.append((const char*)e + 32, (size_t)std::min<u64>(len, 255));
        RomfsIndexEntry ent{rom_data_off + get64(e + 8), get64(e + 16), strdup(path.c_str()), (u32)off, 0};
        if (!ent.path || !index_push(ent)) {
            free(ent.path);
            break;
        }
        off += 32 + ((len + 3) & ~3ull);
    }
    free(dmeta);
    free(fmeta);

    // The game folder holds "exefs" beside "romfs": copies of the game code at the romfs root are
    // the user's doing and no game file.
    std::string game;
    if (g_romfs_dir) {
        size_t n = strlen(g_romfs_dir);
        if (n > 6 && strcmp(g_romfs_dir + n - 6, "/romfs") == 0) game.assign(g_romfs_dir, n - 6);
    }
    RomfsCheck* check = game_romfs_check_begin(game_version());
    rt_romfs_bytes = 0;
    int copies = 0, foreign = 0;
    for (i32 i = 0; i < rom_nfiles; i++) {
        const RomfsIndexEntry& f = rom_files[i];
        if (!game.empty() && game_romfs_exefs_copy(game.c_str(), f.path, f.size)) {
            copies++;
        } else if (!game_romfs_check_file(check, f.path, f.size, &rt_romfs_bytes)) {
            if (++foreign <= 20)
                rt_log("[fs] romfs: not one of the game's files: %s (%llu bytes)\n", f.path,
                       (unsigned long long)f.size);
        }
    }
    rt_romfs_files = rom_nfiles - copies;
    if (copies)
        rt_log("[fs] romfs: %d %s of the game code at the root, ignored\n", copies, copies == 1 ? "copy" : "copies");
    if (foreign > 20) rt_log("[fs] romfs: %d more files that aren't the game's\n", foreign - 20);
    rt_romfs_missing = game_romfs_check_end(check);
    if (rt_romfs_missing) rt_log("[fs] romfs: %d of the game's files missing or changed\n", rt_romfs_missing);
    u64 expect = game_romfs_bytes(game_version());
    rt_romfs_expected_bytes = expect;
    if (expect && expect != rt_romfs_bytes)
        rt_log("[fs] romfs: %llu bytes in %d files, this version's are %llu: damaged or changed game files\n",
               (unsigned long long)rt_romfs_bytes, rt_romfs_files, (unsigned long long)expect);
    std::sort(rom_files, rom_files + rom_nfiles,
              // An empty file shares its offset with the next file: it must come first, or the
              // search by end offset would stop on it.
              [](const RomfsIndexEntry& a, const RomfsIndexEntry& b) {
                  return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
              });
    rt_log("[fs] romfs index: %d files\n", rom_nfiles);
}

// Copies the overlap of [off, off + size) and [lo, lo + n) from src into out (out covers off..).
void overlay(u8* out, u64 off, u64 size, u64 lo, const u8* src, u64 n) {
    u64 a = std::max(off, lo), b = std::min(off + size, lo + n);
    if (a < b) memcpy(out + (a - off), src + (a - lo), b - a);
}

i64 layout_pread(u8* buf, u64 size, u64 offset) {
    // The image ends with its metadata: a read past that end is short.
    if (offset >= g_base.image_size) return 0;
    if (size > g_base.image_size - offset) size = g_base.image_size - offset;
    memset(buf, 0, size);
    overlay(buf, offset, size, 0, g_base.head, ROMFS_HEAD_SIZE);
    if (g_base.meta) overlay(buf, offset, size, g_base.meta_offset, g_base.meta, g_base.meta_size);
    const RomfsLayoutFile* files = g_base.files;
    i32 n = g_base.file_count;
    i32 lo = 0, hi = n;
    while (lo < hi) {
        i32 mid = (lo + hi) / 2;
        if (files[mid].offset + files[mid].size <= offset) lo = mid + 1;
        else hi = mid;
    }
    u64 end = offset + size;
    std::lock_guard<std::mutex> g(g_base_lock);
    for (i32 i = lo; i < n && files[i].offset < end; i++) {
        const RomfsLayoutFile& f = files[i];
        u64 a = std::max(offset, f.offset), b = std::min(end, f.offset + f.size);
        if (a >= b) continue;
        // Streaming reads of one file keep its descriptor open; the least recently used goes.
        RomfsFdSlot* slot = nullptr;
        for (RomfsFdSlot& s : g_base_fds)
            if (s.fd >= 0 && s.file == i) slot = &s;
        if (!slot) {
            slot = &g_base_fds[0];
            for (RomfsFdSlot& s : g_base_fds)
                if (s.tick < slot->tick) slot = &s;
            if (slot->fd >= 0) close(slot->fd);
            *slot = RomfsFdSlot{i, open(f.path, O_RDONLY | O_CLOEXEC), 0};
        }
        slot->tick = ++g_base_tick;
        u64 got = 0;
        while (slot->fd >= 0 && got < b - a) {
            ssize_t r = plat_pread(slot->fd, buf + (a - offset) + got, b - a - got, (off_t)(a - f.offset + got));
            if (r <= 0) break;
            got += (u64)r;
        }
        if (got < b - a) {
            if (errno == 0) errno = EIO;
            rt_log("[fs] can't read %s\n", f.path);
            return -1;
        }
    }
    return (i64)size;
}

}  // namespace

i64 base_pread(u8* buf, u64 size, u64 offset) {
    // A request that would run past the end of the address range reads only up to it.
    if (size > UINT64_MAX - offset) size = UINT64_MAX - offset;
    if (g_base_fd < 0) return layout_pread(buf, size, offset);
    if (offset > (u64)INT64_MAX) return 0;
    if (size > (u64)INT64_MAX - offset) size = (u64)INT64_MAX - offset;
    u64 got = 0;
    while (got < size) {
        ssize_t r = plat_pread(g_base_fd, buf + got, size - got, (off_t)(offset + got));
        if (r < 0) {
            rt_log("[fs] can't read %s.bin\n", g_romfs_dir ? g_romfs_dir : "");
            return -1;
        }
        if (r == 0) break;
        got += (u64)r;
    }
    return (i64)got;
}

namespace {

u64 image_size_now() {
    if (g_base_fd < 0) return g_base.image_size;
    struct stat st;
    return fstat(g_base_fd, &st) == 0 ? (u64)st.st_size : 0;
}

}  // namespace

u32 romfs_storage_open(u64** image_size) {
    if (!g_base_open) {
        char msg[256] = "";
        const char* dir = g_romfs_dir ? g_romfs_dir : "";
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && romfs_layout(dir, &g_base, msg, sizeof msg)) {
            rt_log("[fs] romfs: %d files served from %s\n", g_base.file_count, dir);
        } else {
            std::string bin = std::string(dir) + ".bin";
            g_base_fd = open(bin.c_str(), O_RDONLY | O_CLOEXEC);
            if (g_base_fd < 0) {
                rt_fatal_msg("cannot read the game data in %s %s(set up the game files on the start screen)\n", dir,
                             msg);
                rt_fatal_trace();
            }
        }
        g_base_open = 1;
        build_index(image_size_now());
    }
    *image_size = new u64(image_size_now());
    return 0;
}

const char* romfs_file_at(u64 offset) {
    i32 lo = 0, hi = rom_nfiles;
    while (lo < hi) {
        i32 mid = (lo + hi) / 2;
        if (rom_files[mid].offset + rom_files[mid].size <= offset) lo = mid + 1;
        else hi = mid;
    }
    if (lo < rom_nfiles && rom_files[lo].offset <= offset && offset < rom_files[lo].offset + rom_files[lo].size)
        return rom_files[lo].path;
    return nullptr;
}

int fs_overlay_open_fds() {
    std::lock_guard<std::mutex> g(g_ov_lock);
    int n = 0;
    for (const RomfsFdSlot& s : g_ov_fds) n += s.fd >= 0;
    return n;
}

void romfs_reset() {
    {
        std::lock_guard<std::mutex> g(g_ov_lock);
        for (RomfsFdSlot& s : g_ov_fds) {
            if (s.fd >= 0) close(s.fd);
            s = RomfsFdSlot{};
        }
    }
    for (i32 i = 0; i < rom_nfiles; i++) free(rom_files[i].path);
    free(rom_files);
    rom_files = nullptr;
    rom_nfiles = rom_cap = 0;
    rom_data_off = 0;
    {
        std::lock_guard<std::mutex> g(g_base_lock);
        for (RomfsFdSlot& s : g_base_fds) {
            if (s.fd >= 0) close(s.fd);
            s = RomfsFdSlot{};
        }
    }
    romfs_layout_free(&g_base);
    if (g_base_fd >= 0) close(g_base_fd);
    g_base_fd = -1;
    g_base_open = 0;
}

namespace {

void note_read(u64 offset, u64 size) {
    static int log_files = -1;
    const char* p = romfs_file_at(offset);
    std::lock_guard<std::mutex> g(storage.lock);
    if (p && storage.last != p) {
        storage.last = p;
        if (rt_env_set_flag(&log_files, "YQVUZURA_LOG_FILES")) rt_log("[fs] read %s\n", p);
    }
    storage.reads += 1;
    storage.bytes += size;
    if ((storage.reads & (storage.reads - 1)) == 0)
        rt_log("[fs] romfs reads: %llu (%llu KB)\n", (unsigned long long)storage.reads,
               (unsigned long long)(storage.bytes / 1024));
}

}  // namespace

void storage_cmd(const u64* image_size, const IpcRequest* rq, FsResponse* rs) {
    if (rq->cmd == FS_STORAGE_GET_SIZE) {
        u64 v = *image_size;
        memcpy(rs->raw, &v, 8);
        if (rs->raw_len < 8) rs->raw_len = 8;
        return;
    }
    if (rq->cmd != FS_STORAGE_READ) {
        rt_log("[fs] IStorage cmd %u (ok)\n", rq->cmd);
        return;
    }
    u64 offset = 0, size = 0;
    if (rq->raw && rq->raw_size >= 16) {
        memcpy(&offset, rq->raw, 8);
        memcpy(&size, rq->raw + 8, 8);
    }
    const IpcBuffer* b = nullptr;
    if (rq->nb > 0 && rq->b[0].size) b = &rq->b[0];
    else if (rq->nc > 0 && rq->c[0].size) b = &rq->c[0];
    else if (rq->nb > 0) b = &rq->b[0];
    else if (rq->nc > 0) b = &rq->c[0];
    if (!b) {
        rs->result = FS_RESULT_BAD_BUFFER;
        return;
    }
    if (size > b->size) size = b->size;
    u8* out = (u8*)(uintptr_t)b->addr;
    errno = 0;
    i64 got = size ? base_pread(out, size, offset) : 0;
    if (got < 0) {
        rt_log("[fs] storage read failed at %llx: %s\n", (unsigned long long)offset, strerror(errno));
        got = 0;
    } else if ((u64)got < size) {
        rt_log("[fs] storage read failed at %llx: %llu of %llu bytes lie past the image's end\n",
               (unsigned long long)offset, (unsigned long long)(size - (u64)got), (unsigned long long)size);
    }
    // The game gets zeros for what could not be read, never what its buffer held before.
    if ((u64)got < size) memset(out + got, 0, size - (u64)got);
    note_read(offset, size);
}
