#include "gamebuild/romfs_layout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gamebuild/game_folders.h"

namespace {

u32 align4(u64 v) { return (u32)((v + 3) & ~3ull); }
u64 align16(u64 v) { return (v + 15) & ~15ull; }

void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
void put64(u8* p, u64 v) { memcpy(p, &v, 8); }

u64 dir_entry_size(const ScanDir* d) { return 24 + align4(strlen(d->name)); }
u64 file_entry_size(const ScanFile* f) { return 32 + align4(strlen(f->name)); }

void say(char* msg, size_t size, const char* what, const char* folder) {
    if (msg && size) snprintf(msg, size, "%s %s", what, folder);
}

}  // namespace

u32 romfs_bucket_count(u32 n) {
    if (n < 3) return 3;
    if (n <= 18) return n | 1;
    u32 c = n | 1;
    for (;; c += 2) {
        if (c % 3 && c % 5 && c % 7 && c % 11 && c % 13 && c % 17) return c;
    }
}

u32 romfs_name_hash(u32 parent, const char* name, size_t len) {
    u32 h = parent ^ 123456789u;
    for (size_t i = 0; i < len; i++) h = ((h >> 5) | (h << 27)) ^ (u8)name[i];
    return h;
}

int romfs_layout(const char* folder, RomfsLayout* out, char* msg, size_t size) {
    memset(out, 0, sizeof *out);
    const char* shown = folder ? folder : "";
    ScanDir* root = folder ? scan(folder, "", nullptr, 0) : nullptr;
    if (!root) {
        say(msg, size, "can't read", shown);
        return 0;
    }
    ScanLists l{};
    bool listed = flatten(root, &l);
    // The root comes first in the directory list.
    ScanDir** dirs = (ScanDir**)malloc(sizeof(ScanDir*) * ((size_t)l.dir_count + 1));
    if (!listed || !dirs) {
        free(dirs);
        free_lists(&l);
        free_tree(root);
        say(msg, size, "can't read", shown);
        return 0;
    }
    dirs[0] = root;
    if (l.dir_count) memcpy(dirs + 1, l.dirs, sizeof(ScanDir*) * l.dir_count);
    u32 ndirs = l.dir_count + 1, nfiles = l.file_count;
    if (nfiles == 0) {
        free(dirs);
        free_lists(&l);
        free_tree(root);
        say(msg, size, "no files in", shown);
        return 0;
    }

    u64 dir_meta_size = 0, file_meta_size = 0, data_end = 0;
    for (u32 i = 0; i < ndirs; i++) {
        dirs[i]->entry_offset = (u32)dir_meta_size;
        dir_meta_size += dir_entry_size(dirs[i]);
    }
    for (u32 i = 0; i < nfiles; i++) {
        ScanFile* f = l.files[i];
        f->entry_offset = (u32)file_meta_size;
        file_meta_size += file_entry_size(f);
        f->data_offset = i == 0 ? 0 : align16(data_end);
        data_end = f->data_offset + f->size;
    }
    // Entry offsets are 32-bit in the format; a tree whose tables outgrow that cannot be an image.
    if (dir_meta_size > 0xFFFFFFF0ull || file_meta_size > 0xFFFFFFF0ull) {
        free(dirs);
        free_lists(&l);
        free_tree(root);
        say(msg, size, "too many files in", shown);
        return 0;
    }

    u64 meta_offset = (ROMFS_HEAD_SIZE + data_end + 3) & ~3ull;
    u32 dir_buckets = romfs_bucket_count(ndirs), file_buckets = romfs_bucket_count(nfiles);
    u64 dir_hash_size = 4ull * dir_buckets, file_hash_size = 4ull * file_buckets;
    u64 meta_size = dir_hash_size + dir_meta_size + file_hash_size + file_meta_size;
    u8* meta = (u8*)calloc(1, meta_size);
    auto* files = (RomfsLayoutFile*)calloc(nfiles, sizeof(RomfsLayoutFile));
    if (!meta || !files) {
        free(meta);
        free(files);
        free(dirs);
        free_lists(&l);
        free_tree(root);
        say(msg, size, "can't read", shown);
        return 0;
    }
    u8* dir_hash = meta;
    u8* dir_meta = dir_hash + dir_hash_size;
    u8* file_hash = dir_meta + dir_meta_size;
    u8* file_meta = file_hash + file_hash_size;
    memset(dir_hash, 0xFF, dir_hash_size);
    memset(file_hash, 0xFF, file_hash_size);

    for (u32 i = 0; i < ndirs; i++) {
        ScanDir* d = dirs[i];
        u8* e = dir_meta + d->entry_offset;
        u32 parent = d->parent ? d->parent->entry_offset : 0;
        size_t len = strlen(d->name);
        put32(e + 0, parent);
        put32(e + 4, ROMFS_EMPTY);  // sibling links below, from each parent's sorted lists
        put32(e + 8, d->subdir_count ? d->subdirs[0]->entry_offset : ROMFS_EMPTY);
        put32(e + 12, d->file_count ? d->files[0]->entry_offset : ROMFS_EMPTY);
        u32 b = romfs_name_hash(parent, d->name, len) % dir_buckets;
        memcpy(e + 16, dir_hash + 4ull * b, 4);
        put32(dir_hash + 4ull * b, d->entry_offset);
        put32(e + 20, (u32)len);
        memcpy(e + 24, d->name, len);
    }
    for (u32 i = 0; i < nfiles; i++) {
        ScanFile* f = l.files[i];
        u8* e = file_meta + f->entry_offset;
        ScanDir* p = f->parent;
        size_t len = strlen(f->name);
        put32(e + 0, p->entry_offset);
        put32(e + 4, ROMFS_EMPTY);
        put64(e + 8, f->data_offset);
        put64(e + 16, f->size);
        u32 b = romfs_name_hash(p->entry_offset, f->name, len) % file_buckets;
        memcpy(e + 24, file_hash + 4ull * b, 4);
        put32(file_hash + 4ull * b, f->entry_offset);
        put32(e + 28, (u32)len);
        memcpy(e + 32, f->name, len);
        files[i].offset = ROMFS_HEAD_SIZE + f->data_offset;
        files[i].size = f->size;
        files[i].path = f->host_path;
        f->host_path = nullptr;  // the layout owns it now
    }

    // Each entry's next sibling is the next one in its parent's sorted list: one pass over the
    // parents, so the layout stays linear in the files of a folder.
    for (u32 i = 0; i < ndirs; i++) {
        const ScanDir* d = dirs[i];
        for (u32 k = 0; k + 1 < d->subdir_count; k++)
            put32(dir_meta + d->subdirs[k]->entry_offset + 4, d->subdirs[k + 1]->entry_offset);
        for (u32 k = 0; k + 1 < d->file_count; k++)
            put32(file_meta + d->files[k]->entry_offset + 4, d->files[k + 1]->entry_offset);
    }

    u8* h = out->head;
    put64(h + 0x00, ROMFS_HEADER_SIZE);
    put64(h + 0x08, meta_offset);
    put64(h + 0x10, dir_hash_size);
    put64(h + 0x18, meta_offset + dir_hash_size);
    put64(h + 0x20, dir_meta_size);
    put64(h + 0x28, meta_offset + dir_hash_size + dir_meta_size);
    put64(h + 0x30, file_hash_size);
    put64(h + 0x38, meta_offset + dir_hash_size + dir_meta_size + file_hash_size);
    put64(h + 0x40, file_meta_size);
    put64(h + 0x48, ROMFS_HEAD_SIZE);
    out->meta_offset = meta_offset;
    out->meta_size = meta_size;
    out->meta = meta;
    out->files = files;
    out->file_count = (i32)nfiles;
    out->image_size = meta_offset + meta_size;

    free(dirs);
    free_lists(&l);
    free_tree(root);
    return 1;
}

void romfs_layout_free(RomfsLayout* layout) {
    if (!layout) return;
    for (i32 i = 0; i < layout->file_count; i++) free(layout->files[i].path);
    free(layout->files);
    free(layout->meta);
    memset(layout, 0, sizeof *layout);
}
