// The one supported release of the game: recognised by the build ID of its main program module
// ("exefs/main", an NSO file), selected for a boot, and a manifest check of its romfs files.
//
// Everything runs on the caller's thread and takes no lock. g_version and g_ga are written only by
// a successful game_version_select.
#pragma once
#include <cstddef>

#include "plat/types.h"

struct GameVersion {
    const char* key;       // names the version in logs; keys the romfs manifest
    const char* label;     // user-facing text
    const char* build_id;  // the main module's 20-byte build ID as 40 upper-case hex digits
    const u64* ga;         // the version's game-address table (GAME_ADDRESS_COUNT entries)
};

constexpr int GAME_ADDRESS_COUNT = 228;
constexpr size_t GAME_NSO_HEADER_SIZE = 96;

extern const GameVersion versions[];
extern const int versions_count;
// The selected row and its address table; null until game_version_select succeeds, never cleared.
// A zero entry of g_ga means "not available".
extern const GameVersion* g_version;
extern const u64* g_ga;

// 0: text gets the 40 upper-case digits (buffer of at least 41 bytes); 1: cannot open; 2: shorter
// than 96 bytes or not "NSO0". On 1 and 2 text becomes empty.
int game_main_build_id(const char* path, char* text);
const GameVersion* game_version_of_main(const char* path);
const GameVersion* game_version_of(const char* game_folder);
const GameVersion* game_version_by_build_id(const u8 id[20]);
// Texts of 16 to 40 characters; a case-sensitive prefix of a row's build ID text.
const GameVersion* game_version_by_build_prefix(const char* text);
// 1 after selecting the supported version; 0 with one of three user messages in msg.
int game_version_select(const char* game_folder, char* msg, size_t size);
const GameVersion* game_version();
// The label of the exefs folder's main module, or null (buf untouched) when it is not supported.
char* game_release_label(const char* exefs_folder, char* buf, size_t size);

// ---- Romfs manifest check ------------------------------------------------------------------------

struct RomfsManifestRow {
    u64 key;   // game_romfs_hash of (path, size)
    u8 mask;   // 1: version "v1_0_0", 2: version "v1_0_1"
};

// Expected total romfs bytes of the row's version; 0 when none is on record (no size check).
u64 game_romfs_bytes(const GameVersion* row);
// FNV-1a 64 over the path with its terminating zero byte, then the size in decimal.
u64 game_romfs_hash(const char* path, u64 size);

struct RomfsCheck;
// Null for a null row, a version without a manifest, or when memory runs out: nothing is checked.
RomfsCheck* game_romfs_check_begin(const GameVersion* row);
// The same over a given manifest (rows sorted by ascending key, keys unique); the built-in
// manifest is data of the build, so tests hand their own.
RomfsCheck* game_romfs_check_begin_with(const GameVersion* row, const RomfsManifestRow* rows, u32 count);
// True when (path, size) is one of the version's files (marked seen) or state is null; on true
// adds size to *total when total is given.
bool game_romfs_check_file(RomfsCheck* state, const char* path, u64 size, u64* total);
// Files of the version never seen; frees the state; 0 for null.
int game_romfs_check_end(RomfsCheck* state);
// True when the romfs root holds a byte-identical copy of the exefs module `name` of that size.
bool game_romfs_exefs_copy(const char* game_folder, const char* name, u64 size);
