// A small zip layer: reading a kit archive, extracting folders of it safely, and writing a package.
//
// Every function returns a plain result; where the caller passes a message buffer, a one-line
// reason is written into it on failure. Nothing is logged here. A handle is used by one thread at a
// time; a reader's entry queries share one scratch description and so are not re-entrant.
#pragma once
#include <cstddef>

#include "plat/types.h"

struct ZipReader;
struct ZipWriter;

// Valid until the next query on the same reader.
struct ZipEntryInfo {
    const char* name;  // points into the reader's scratch description
    u64 size;          // uncompressed
    u32 mode;          // Unix mode when the entry was made on Unix or macOS, else 0
    bool is_dir;
    bool is_link;
    i64 mtime;         // seconds since the epoch, local time as the archive stores it
};

using ZipCancel = bool (*)();

ZipReader* zip_open(const char* path, char* msg, size_t size);
const char* zip_path(const ZipReader* r);
void zip_close(ZipReader* r);
int zip_count(const ZipReader* r);
bool zip_entry_at(ZipReader* r, int index, ZipEntryInfo* info);
// Exact name, compared without regard to case; -1 when absent.
int zip_find(ZipReader* r, const char* name);
// The entry's data with one zero byte appended (not counted in *size); free() it. Null on failure.
void* zip_read(ZipReader* r, int index, size_t* size);
// Extracts every entry under prefix (the whole archive for an empty or null prefix) into target.
bool zip_extract(ZipReader* r, const char* prefix, const char* target, char* msg, size_t size,
                 ZipCancel cancel);

ZipWriter* zip_create(const char* path, char* msg, size_t size);
bool zip_add_file(ZipWriter* w, const char* name, const char* source, bool compress);
bool zip_add_from(ZipWriter* w, ZipReader* r, int index);
// Writes the central directory unless an add failed; frees the writer in every case.
bool zip_finish(ZipWriter* w);
