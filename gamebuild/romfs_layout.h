// A level-3 RomFS image laid over a host folder: the header and the four metadata tables are built
// in memory, the file data stays in the host files. The file-system service serves the game's data
// storage from it byte for byte without packing anything.
#pragma once
#include <cstddef>

#include "plat/types.h"

constexpr u64 ROMFS_HEAD_SIZE = 0x200;     // the header image; file data starts here
constexpr u64 ROMFS_HEADER_SIZE = 0x50;
constexpr u32 ROMFS_EMPTY = 0xFFFFFFFFu;

struct RomfsLayoutFile {
    u64 offset;   // image offset of the file's data (its data offset plus 0x200)
    u64 size;
    char* path;   // host path (owned)
};

// Zero-filled when empty.
struct RomfsLayout {
    u8 head[ROMFS_HEAD_SIZE];   // the 80-byte header, then zeros
    u64 meta_offset;            // where the directory hash table begins
    u64 meta_size;              // from there to the end of the file meta table
    u8* meta;                   // the four tables in image order (owned)
    RomfsLayoutFile* files;     // in ascending image offset (owned)
    i32 file_count;
    u64 image_size;
};

// 1 with the layout filled; 0 with "can't read %s" or "no files in %s" in msg (when given) and the
// layout zeroed.
int romfs_layout(const char* folder, RomfsLayout* layout, char* msg, size_t size);
// Frees what the layout owns and zeroes it; safe on a zeroed layout.
void romfs_layout_free(RomfsLayout* layout);

// Bucket count of a hash table for n entries.
u32 romfs_bucket_count(u32 n);
// The name hash of an entry under the parent directory's entry offset.
u32 romfs_name_hash(u32 parent, const char* name, size_t len);
