// The user's game folders: finding "exefs" and "romfs" inside a folder of extracted game files,
// measuring them and copying them into the data folder's game folder. One tree scan with a fixed
// order (names byte-wise, hidden entries left out) serves the copy, the byte count and the RomFS
// image layout.
//
// Everything runs on the caller's thread. The streamed copy owns one 1 MiB buffer for the whole
// program, so two copies must never run at once (the launcher keeps its jobs apart).
#pragma once
#include <cstddef>

#include "plat/types.h"

struct ScanFile;

struct ScanDir {
    char* name;               // the root's is empty
    char* host_path;
    ScanDir* parent;          // null for the root
    ScanDir** subdirs;        // sorted by name, byte-wise
    ScanFile** files;         // sorted by name, byte-wise
    u32 subdir_count;
    u32 file_count;
    u32 entry_offset;         // in the directory meta table, filled by the layout
    u32 subdir_cap, file_cap;
    u64 dev, ino;             // identity of the host folder, so that links never loop
};

struct ScanFile {
    char* name;
    char* host_path;
    u64 size;
    u64 data_offset;          // relative to the image's file data, filled by the layout
    u32 entry_offset;         // in the file meta table, filled by the layout
    ScanDir* parent;
};

// Flat lists of pointers into one tree (not owning).
struct ScanLists {
    ScanDir** dirs;
    u32 dir_count, dir_cap;
    ScanFile** files;
    u32 file_count, file_cap;
};

constexpr int SCAN_MAX_DEPTH = 32;

// Scans path as a tree node. Hidden entries (".name"), entries that are neither regular files nor
// folders, and folders deeper than SCAN_MAX_DEPTH are left out. A link is followed only when it
// resolves inside root (the real path of the scanned tree's top; null: path itself). No folder
// (device and inode) is taken twice, however many links lead to it: entries are taken in name
// order and the first path to a folder wins. Null when the folder cannot be listed.
ScanDir* scan(const char* path, const char* name, ScanDir* parent, int depth, const char* root = nullptr);
// Appends dir's files to the file list and its subdirectories to the directory list, then recurses.
bool flatten(ScanDir* dir, ScanLists* lists);
void free_lists(ScanLists* lists);
void free_tree(ScanDir* dir);

int by_string(const void* a, const void* b);    // const char* const*
int by_name_dir(const void* a, const void* b);  // ScanDir* const*
int by_name_file(const void* a, const void* b); // ScanFile* const*

// Searches folder (five levels deep, depth-first in name order) for the program folder (holding
// "main" and "main.npdm") and the data folder (holding a "region_common" folder). Both outputs are
// emptied first; one stays empty when nothing was found. *packed (optional) is set to 1 when packed
// dump files (.xci .nsp .nca .nsz .xcz) were seen, never cleared.
void romfs_find_game(const char* folder, char* exefs, size_t exefs_size, char* romfs, size_t romfs_size,
                     int* packed);
void find_game(const char* path, int depth, char* exefs, size_t exefs_size, char* romfs, size_t romfs_size,
               int* packed);

// Total bytes of every file the tree scan sees; 0 when the folder cannot be read.
u64 romfs_dir_bytes(const char* folder);

using RomfsProgress = void (*)(u64 done, u64 total);

// Whether a copy of the source tree into target may start: the target must not lie inside the
// source nor the source inside the target (nor be the same folder), and unless the copy can be
// made of hard links, the target's volume must hold what the copy needs. Nothing is deleted or
// written. False with a message in msg (when given).
bool romfs_copy_check(const char* source, const char* target, char* msg, size_t size);
// Copies the tree (hard links where possible, else streamed in 1 MiB pieces). 1 when every file was
// copied. Nothing below the target folder is followed: a link in the target where the copy puts a
// file or folder is removed and replaced, so the copy never writes outside the target. Refuses (0, nothing touched) when romfs_copy_check does. progress (optional) receives
// (bytes done, total) after every piece.
int romfs_copy_tree(const char* source, const char* target, RomfsProgress progress);
// One file, no progress; 0 when the source cannot be examined or is the target itself.
int romfs_copy_file(const char* source, const char* target);
int copy_file(const char* source, const char* target, u64 size, u64* done, u64 total, RomfsProgress progress);
int copy_dir(ScanDir* dir, const char* target, u64* done, u64 total, RomfsProgress progress);
