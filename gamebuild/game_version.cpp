/*
 * Reads the header of a game's main module, takes the 20 bytes at offset 0x40 as its build ID and
 * looks them up in a table of supported releases. The lookups share one header reader and one row
 * comparison, and differ in whether they start from a folder, a file, raw bytes or text. A
 * successful selection publishes the row and its address table through two globals. The second
 * half checks romfs files against a sorted manifest: begin allocates the state, each file is then
 * hashed and marked, and end counts what was not seen and frees the state.
 */
#include "gamebuild/game_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "plat/log.h"
#include "plat/plat.h"

#ifndef ZV_SUPPORTED_BUILD_ID
#error "ZV_SUPPORTED_BUILD_ID (the supported main module build ID) comes from the build"
#endif

namespace {

// Every entry zero: nothing in this build reads a game address yet, and zero means "not available".
const u64 ga_zorv[GAME_ADDRESS_COUNT] = {};

// The romfs file lists of the manifest versions are data of the build. The supported row's key is
// no manifest key, so this build carries none and no romfs file is ever checked against it.
const RomfsManifestRow* const romfs_files = nullptr;
constexpr u32 romfs_files_count = 0;

constexpr u64 kBytesV100 = 6232003695ull;
constexpr u64 kBytesV101 = 6232003903ull;

// Reads exactly the NSO header; false when the file cannot be opened (*opened stays false) or is
// shorter than the header.
bool read_header(const char* path, u8 head[GAME_NSO_HEADER_SIZE], bool* opened) {
    *opened = false;
    if (!path) return false;
    // A FIFO or device in place of the file would block or never end: only regular files.
    u64 size = 0;
    int fd = plat_open_regular(path, &size);
    if (fd < 0) return false;
    *opened = true;
    // The size test comes first, so a short file is refused without a read. A full header covers
    // the build ID, which occupies bytes 64 to 83 of the 96.
    bool ok = size >= GAME_NSO_HEADER_SIZE && plat_read_at(fd, head, GAME_NSO_HEADER_SIZE, 0);
    close(fd);
    return ok;
}

bool is_nso(const u8* head) { return memcmp(head, "NSO0", 4) == 0; }

// Lower-case letters give -1 on purpose of the table's format: a row holding one would never
// match, since row_matches treats -1 as a mismatch.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool row_matches(const GameVersion& row, const u8 id[20]) {
    for (int i = 0; i < 20; i++) {
        int hi = hex_digit(row.build_id[2 * i]), lo = hex_digit(row.build_id[2 * i + 1]);
        // Two digits make one byte: "A7" gives 10 * 16 + 7 = 167, compared with id[i]. A row text
        // that ends early fails at its zero byte, before anything past it is used.
        if (hi < 0 || lo < 0 || (u8)(hi * 16 + lo) != id[i]) return false;
    }
    return true;
}

// Maps a row to the bit that RomfsManifestRow::mask uses. The match is on the key text, so
// renaming a key turns off both the size record and the manifest check for that row.
u8 version_bit(const GameVersion* row) {
    if (!row || !row->key) return 0;
    if (strcmp(row->key, "v1_0_0") == 0) return 1;
    if (strcmp(row->key, "v1_0_1") == 0) return 2;
    return 0;
}

}  // namespace

const GameVersion versions[] = {
    {"zorv", "ZORV HD", ZV_SUPPORTED_BUILD_ID, ga_zorv},
};
const int versions_count = (int)(sizeof versions / sizeof versions[0]);
// 40 digits plus the terminating zero make 41. row_matches reads all 40 digits and the prefix
// lookup compares up to 40 characters, so both rely on this length.
static_assert(sizeof(ZV_SUPPORTED_BUILD_ID) == 41, "the build ID text has 40 digits");

const GameVersion* g_version = nullptr;
const u64* g_ga = nullptr;

int game_main_build_id(const char* path, char* text) {
    text[0] = 0;
    u8 head[GAME_NSO_HEADER_SIZE];
    bool opened;
    if (!read_header(path, head, &opened)) return opened ? 2 : 1;
    if (!is_nso(head)) return 2;
    // Each call writes two digits and a zero, and the next call overwrites that zero. The last one
    // starts at text + 38 and leaves its zero at text[40], hence the 41-byte buffer.
    for (int i = 0; i < 20; i++) snprintf(text + 2 * i, 3, "%02X", head[0x40 + i]);
    return 0;
}

const GameVersion* game_version_by_build_id(const u8 id[20]) {
    for (int i = 0; i < versions_count; i++)
        if (row_matches(versions[i], id)) return &versions[i];
    return nullptr;
}

const GameVersion* game_version_of_main(const char* path) {
    u8 head[GAME_NSO_HEADER_SIZE];
    bool opened;
    if (!read_header(path, head, &opened) || !is_nso(head)) return nullptr;
    return game_version_by_build_id(head + 0x40);
}

const GameVersion* game_version_of(const char* game_folder) {
    char path[1100];
    if (!rt_fmt_whole(path, sizeof path, "%s/exefs/main", game_folder ? game_folder : "")) return nullptr;
    return game_version_of_main(path);
}

const GameVersion* game_version_by_build_prefix(const char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    // The upper bound keeps memcmp inside the row's text. The lower one demands at least 8 bytes
    // of the ID, so a short text can't pick a row by chance.
    if (n < 16 || n > 40) return nullptr;
    for (int i = 0; i < versions_count; i++)
        if (memcmp(versions[i].build_id, text, n) == 0) return &versions[i];
    return nullptr;
}

char* game_release_label(const char* exefs_folder, char* buf, size_t size) {
    char path[1100];
    if (!rt_fmt_whole(path, sizeof path, "%s/main", exefs_folder ? exefs_folder : "")) return nullptr;
    const GameVersion* row = game_version_of_main(path);
    if (!row || !buf || size == 0) return nullptr;
    snprintf(buf, size, "%s", row->label);
    return buf;
}

int game_version_select(const char* game_folder, char* msg, size_t size) {
    char exefs[1100], main_path[1100];
    u8 head[GAME_NSO_HEADER_SIZE];
    bool opened = false, full = false;
    if (rt_fmt_whole(exefs, sizeof exefs, "%s/exefs", game_folder ? game_folder : "") &&
        rt_fmt_whole(main_path, sizeof main_path, "%s/main", exefs))
        full = read_header(main_path, head, &opened);
    // Also reached when a path could not be built: read_header is then never called and opened
    // keeps its initial false.
    if (!opened) {
        if (msg && size) snprintf(msg, size, "the game files' exefs/main is missing or unreadable");
        return 0;
    }
    if (!full || !is_nso(head)) {
        if (msg && size) snprintf(msg, size, "the game files' exefs/main isn't a program (no NSO0 header)");
        return 0;
    }
    const u8* id = head + 0x40;
    // Only the first row can be selected, while the lookups above walk the whole table. A row
    // added after it would be recognised but still refused here.
    const GameVersion* row = &versions[0];
    if (!row_matches(*row, id)) {
        if (msg && size)
            snprintf(msg, size,
                     "these game files are an unsupported version of the game (main build ID "
                     "%02X%02X%02X%02X%02X%02X%02X%02X): this needs Zorvadia HD",
                     id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
        return 0;
    }
    // Both globals change together and only after every check has passed, so a failed call leaves
    // an earlier selection in place.
    g_version = row;
    g_ga = row->ga;
    char label[32] = "";
    game_release_label(exefs, label, sizeof label);
    rt_log("[game] version %s (main build ID %.16s, address table %s)\n", label, row->build_id, row->key);
    return 1;
}

const GameVersion* game_version() { return g_version; }

// ---- Romfs manifest check ------------------------------------------------------------------------

struct RomfsCheck {
    // Borrowed from the caller and neither copied nor freed here, so the array must outlive the
    // check.
    const RomfsManifestRow* rows;
    u32 count;
    // byte 0: the version bit under check; then one seen-flag per manifest row, in row order.
    std::unique_ptr<u8[]> state;
};

u64 game_romfs_bytes(const GameVersion* row) {
    switch (version_bit(row)) {
        case 1: return kBytesV100;
        case 2: return kBytesV101;
        default: return 0;
    }
}

u64 game_romfs_hash(const char* path, u64 size) {
    // The xor comes before the multiplication, and manifest keys are hashes made this way.
    // Changing the constants, the order or the text that is mixed in would make existing keys
    // unmatchable.
    u64 h = 0xcbf29ce484222325ull;
    auto mix = [&h](u8 b) { h = (h ^ b) * 0x100000001b3ull; };
    // The terminating zero byte keeps "a/b" of 12 bytes apart from "a/b1" of 2 bytes.
    for (const char* p = path; ; p++) {
        mix((u8)*p);
        if (!*p) break;
    }
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%llu", (unsigned long long)size);
    for (int i = 0; i < n; i++) mix((u8)digits[i]);
    return h;
}

RomfsCheck* game_romfs_check_begin_with(const GameVersion* row, const RomfsManifestRow* rows, u32 count) {
    u8 bit = version_bit(row);
    if (!bit) return nullptr;
    auto* st = new (std::nothrow) RomfsCheck{rows, count, nullptr};
    if (!st) return nullptr;
    // The cast widens count before the addition, so the largest u32 can't wrap to a zero-length
    // array. The trailing () zeroes the flags, which start as "not seen".
    st->state.reset(new (std::nothrow) u8[(size_t)count + 1]());
    if (!st->state) {
        delete st;
        return nullptr;
    }
    st->state[0] = bit;
    return st;
}

RomfsCheck* game_romfs_check_begin(const GameVersion* row) {
    return game_romfs_check_begin_with(row, romfs_files, romfs_files_count);
}

bool game_romfs_check_file(RomfsCheck* st, const char* path, u64 size, u64* total) {
    if (st) {
        u64 hash = game_romfs_hash(path ? path : "", size);
        // Finds the first row whose key is not below hash. With keys 10, 20, 30 and hash 20, mid 1
        // sets hi to 1, mid 0 sets lo to 1, and the search stops at row 1. A hash above every key
        // ends with lo == count, which must be tested before rows[lo] is read.
        u32 lo = 0, hi = st->count;
        while (lo < hi) {
            u32 mid = (lo + hi) / 2;
            if (st->rows[mid].key < hash) lo = mid + 1;
            else hi = mid;
        }
        if (lo >= st->count || st->rows[lo].key != hash || !(st->rows[lo].mask & st->state[0])) return false;
        // Flags sit one past their row index because byte 0 holds the version bit. Seeing a file
        // again sets the same flag, so it can't lower the missing count twice.
        st->state[1 + lo] = 1;
    }
    if (total) *total += size;
    return true;
}

// Ends the check's life: st must not be used afterwards. Rows whose mask lacks the version's bit
// belong to another version and are not counted as missing.
int game_romfs_check_end(RomfsCheck* st) {
    if (!st) return 0;
    int missing = 0;
    for (u32 i = 0; i < st->count; i++)
        if ((st->rows[i].mask & st->state[0]) && !st->state[1 + i]) missing++;
    delete st;
    return missing;
}

bool game_romfs_exefs_copy(const char* game_folder, const char* name, u64 size) {
    static const char* const kModules[] = {"main", "main.npdm", "rtld", "sdk", "subsdk0", "subsdk1"};
    if (!game_folder || !name) return false;
    bool known = false;
    // An exact match against the list also means that name can't carry a folder part into the two
    // paths built below.
    for (const char* m : kModules) known = known || strcmp(m, name) == 0;
    if (!known) return false;
    char exefs[1200], romfs[1200];
    if (!rt_fmt_whole(exefs, sizeof exefs, "%s/exefs/%s", game_folder, name) ||
        !rt_fmt_whole(romfs, sizeof romfs, "%s/romfs/%s", game_folder, name))
        return false;
    FILE* a = fopen(exefs, "rb");
    FILE* b = a ? fopen(romfs, "rb") : nullptr;
    bool same = a && b;
    u64 total = 0;
    if (same) {
        constexpr size_t kPiece = 65536;
        std::unique_ptr<u8[]> buf(new (std::nothrow) u8[2 * kPiece]);
        same = buf != nullptr;
        while (same) {
            size_t na = fread(buf.get(), 1, kPiece, a);
            size_t nb = fread(buf.get() + kPiece, 1, kPiece, b);
            // Unequal counts mean the files differ in length, and testing them first ensures that
            // na bytes are valid in both halves of the buffer.
            if (na != nb || memcmp(buf.get(), buf.get() + kPiece, na) != 0) {
                same = false;
                break;
            }
            total += na;
            // A short piece is the last one. For 70000 bytes the pieces are 65536 and 4464; for
            // exactly 65536 a second round reads 0 from both files, compares nothing and stops.
            if (na < kPiece) break;
        }
    }
    if (a) fclose(a);
    if (b) fclose(b);
    return same && total == size;
}
