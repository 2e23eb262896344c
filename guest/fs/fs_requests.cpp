// The file-system service's requests: fsp-srv, IFileSystem, IFile and IDirectory commands turned
// into calls of the host file layer.
#include <cstdio>
#include <cstring>
#include <string>

#include "guest/fs/fs_service.h"
#include "plat/log.h"

// Each handler switches on the command id, takes scalar arguments from fixed byte offsets in the
// request's raw area and paths or data from its buffer lists, and calls the host layer. The
// outcome goes into the response: a result code, raw bytes whose length grows as they are written,
// and for opens a kind plus an object pointer. That object is what the file system, file and
// directory handlers take as their first argument, so an open has to come before the commands on
// what it opened. No state is kept between calls here.
#define LOG_AREA "[fs] "

namespace {

// Arguments missing from a short or absent raw area read as 0 instead of failing the request: with
// raw_size 12, offset 8 needs 16 bytes and gives 0.
u64 raw_u64(const IpcRequest* rq, u32 off) {
    u64 v = 0;
    if (rq->raw && off + 8 <= rq->raw_size) memcpy(&v, rq->raw + off, 8);
    return v;
}

u32 raw_u32(const IpcRequest* rq, u32 off) {
    u32 v = 0;
    if (rq->raw && off + 4 <= rq->raw_size) memcpy(&v, rq->raw + off, 4);
    return v;
}

// Fields may be written in any order, since the length only grows to the furthest end: 8 bytes at
// offset 0 give raw_len 8. There is no bounds check, so off + n must fit in rs->raw.
void out_bytes(FsResponse* rs, u32 off, const void* p, u32 n) {
    memcpy(rs->raw + off, p, n);
    if (rs->raw_len < off + n) rs->raw_len = off + n;
}
void out_u64(FsResponse* rs, u32 off, u64 v) { out_bytes(rs, off, &v, 8); }
void out_u32(FsResponse* rs, u32 off, u32 v) { out_bytes(rs, off, &v, 4); }
// Only the length is raised and no byte is written, so the reply is zeros only if rs->raw was
// cleared beforehand.
void out_zero(FsResponse* rs, u32 n) {
    if (rs->raw_len < n) rs->raw_len = n;
}

// The first buffer of two lists with a non-zero size, else the first present one.
const IpcBuffer* pick(const IpcBuffer* first, i32 nfirst, const IpcBuffer* second, i32 nsecond) {
    // A request can carry an empty descriptor in one list and the real buffer in the other, so
    // size decides before list order does.
    if (nfirst > 0 && first[0].size) return &first[0];
    if (nsecond > 0 && second[0].size) return &second[0];
    // Only empty buffers are left: returning one lets the callee tell a zero-size buffer from none
    // at all, which is null.
    if (nfirst > 0) return &first[0];
    if (nsecond > 0) return &second[0];
    return nullptr;
}

// A zero-terminated path from a game buffer, never read past the buffer's end.
std::string buffer_path(const IpcBuffer* b) {
    if (!b || !b->addr || !b->size) return {};
    const char* p = (const char*)(uintptr_t)b->addr;
    // The length is bounded by the buffer, so a 16-byte buffer without a terminator gives a
    // 16-character path.
    return std::string(p, strnlen(p, b->size));
}

// The index counts within each list separately: with one x buffer and two a buffers, path 0 is
// x[0] and path 1 is a[1]. An absent path is an empty string.
std::string path_arg(const IpcRequest* rq, int i) {
    if (rq->nx > i) return buffer_path(&rq->x[i]);
    if (rq->na > i) return buffer_path(&rq->a[i]);
    return {};
}

}  // namespace

// ---- Request routing ----------------------------------------------------------------------------

void fsp_srv_cmd(const IpcRequest* rq, FsResponse* rs) {
    switch (rq->cmd) {
        // Accepted without any work: the response stays as the caller prepared it.
        case FSP_SET_CURRENT_PROCESS:
        case FSP_CREATE_SAVE_DATA_FILE_SYSTEM:
        case FSP_DISABLE_AUTO_SAVE_DATA_CREATION:
        case FSP_SET_GLOBAL_ACCESS_LOG_MODE:
        case FSP_OUTPUT_ACCESS_LOG_TO_SD_CARD: return;
        case FSP_OPEN_SD_CARD_FILE_SYSTEM:
        case FSP_OPEN_SAVE_DATA_FILE_SYSTEM:
        case FSP_OPEN_SAVE_DATA_FILE_SYSTEM_BY_SYSTEM_SAVE_DATA_ID: {
            char name[32];
            // The save number is byte 32 of the raw area, so a 2 there mounts "save_2"; a raw area
            // of 32 bytes or fewer gives "save_0". The name "sdcard" matters to open_host_fs,
            // which stages every other name.
            if (rq->cmd == FSP_OPEN_SD_CARD_FILE_SYSTEM) snprintf(name, sizeof name, "sdcard");
            else snprintf(name, sizeof name, "save_%u", (unsigned)(rq->raw && rq->raw_size > 32 ? rq->raw[32] : 0));
            SaveMount* m = open_host_fs(name);
            if (!m) {
                // open_host_fs reports its reason in errno, so this must run before any call that
                // could change it.
                rs->result = errno_result();
                return;
            }
            rt_log(LOG_AREA "mounted host directory %s\n", m->path);
            rs->kind = FS_OBJ_FILESYSTEM;
            rs->object = m;
            return;
        }
        case FSP_OPEN_DATA_STORAGE_BY_CURRENT_PROCESS: {
            u64* size = nullptr;
            rs->result = romfs_storage_open(&size);
            if (size) {
                // The storage object is just a heap-allocated image size, new for each open; reads
                // go to the shared image.
                rs->kind = FS_OBJ_STORAGE;
                rs->object = size;
            }
            return;
        }
        case FSP_OPEN_DATA_STORAGE_BY_DATA_ID:
            rt_log(LOG_AREA "OpenDataStorageByDataId %llx (not available)\n", (unsigned long long)raw_u64(rq, 8));
            rs->result = FS_RESULT_NO_DATA_STORAGE;
            return;
        case FSP_GET_GLOBAL_ACCESS_LOG_MODE: out_u32(rs, 0, 0); return;
        case FSP_ACCESS_LOG_INFO: out_zero(rs, 16); return;
        default: rt_log(LOG_AREA "fsp-srv cmd %u (ok)\n", rq->cmd); return;
    }
}

void filesystem_cmd(SaveMount* m, const IpcRequest* rq, FsResponse* rs) {
    // Parsed ahead of the switch because most commands need it; for those without a path, such as
    // a commit, it is simply unused.
    std::string p = path_arg(rq, 0);
    switch (rq->cmd) {
        case FS_CREATE_FILE: rs->result = fs_create_file(m, p.c_str(), raw_u64(rq, 8)); return;
        case FS_DELETE_FILE: rs->result = fs_delete_file(m, p.c_str()); return;
        case FS_CREATE_DIRECTORY: rs->result = fs_create_dir(m, p.c_str()); return;
        case FS_DELETE_DIRECTORY: rs->result = fs_delete_dir(m, p.c_str()); return;
        case FS_DELETE_DIRECTORY_RECURSIVELY: rs->result = fs_delete_dir_recursive(m, p.c_str()); return;
        case FS_RENAME_FILE:
        // Files and directories share one rename. The temporary holding the second path lives
        // until the call returns, so its c_str() stays valid.
        case FS_RENAME_DIRECTORY: rs->result = fs_rename(m, p.c_str(), path_arg(rq, 1).c_str()); return;
        case FS_GET_ENTRY_TYPE: {
            u32 type = 0;
            rs->result = fs_entry_type(m, p.c_str(), &type);
            // The type is written only on success, so a failed lookup returns its result code
            // without a payload.
            if (rs->result == 0) out_u32(rs, 0, type);
            return;
        }
        case FS_OPEN_FILE: {
            HostFile* f = nullptr;
            rs->result = fs_open_file(m, p.c_str(), raw_u32(rq, 0), &f);
            // The kind is set only along with a real handle, so a failed open hands back no
            // object.
            if (f) {
                rs->kind = FS_OBJ_FILE;
                rs->object = f;
            }
            return;
        }
        case FS_OPEN_DIRECTORY: {
            HostDir* d = nullptr;
            rs->result = fs_open_dir(m, p.c_str(), raw_u32(rq, 0), &d);
            if (d) {
                rs->kind = FS_OBJ_DIRECTORY;
                rs->object = d;
            }
            return;
        }
        // A commit that cannot be published still returns 0 to the game; fs_commit logs it and
        // raises the save-failed notice instead.
        case FS_COMMIT: rs->result = fs_commit(m); return;
        case FS_GET_FREE_SPACE_SIZE:
        // A fixed 1 GiB (1,073,741,824 bytes) for both queries, independent of the host disk.
        case FS_GET_TOTAL_SPACE_SIZE: out_u64(rs, 0, 0x40000000ull); return;
        case FS_CLEAN_DIRECTORY_RECURSIVELY: rs->result = fs_clean_dir(m, p.c_str()); return;
        case FS_GET_FILE_TIME_STAMP_RAW: out_zero(rs, 32); return;
        default: rt_log(LOG_AREA "IFileSystem cmd %u (ok)\n", rq->cmd); return;
    }
}

void file_cmd(HostFile* f, const IpcRequest* rq, FsResponse* rs) {
    switch (rq->cmd) {
        case FS_FILE_READ: {
            const IpcBuffer* b = pick(rq->b, rq->nb, rq->c, rq->nc);
            u64 done = 0;
            // The separate presence flag keeps a missing buffer distinct from one with a null
            // address or zero size.
            rs->result = fs_file_read(f, (i64)raw_u64(rq, 8), (i64)raw_u64(rq, 16), b ? (u8*)(uintptr_t)b->addr : nullptr,
                                      b ? b->size : 0, b != nullptr, &done);
            // The count is sent even when the read fails; it starts at 0, so it is defined unless
            // the callee changes it.
            out_u64(rs, 0, done);
            return;
        }
        case FS_FILE_WRITE: {
            // Data to write comes from the a and x lists, whereas reads fill the b or c lists.
            const IpcBuffer* b = pick(rq->a, rq->na, rq->x, rq->nx);
            rs->result = fs_file_write(f, (i64)raw_u64(rq, 8), (i64)raw_u64(rq, 16),
                                       b ? (const u8*)(uintptr_t)b->addr : nullptr, b ? b->size : 0, b != nullptr);
            return;
        }
        case FS_FILE_FLUSH: rs->result = fs_file_flush(f); return;
        case FS_FILE_SET_SIZE: rs->result = fs_file_set_size(f, raw_u64(rq, 0)); return;
        case FS_FILE_GET_SIZE: out_u64(rs, 0, fs_file_size(f)); return;
        default: rt_log(LOG_AREA "IFile cmd %u (ok)\n", rq->cmd); return;
    }
}

void directory_cmd(HostDir* d, const IpcRequest* rq, FsResponse* rs) {
    // Shared by both commands and preset to 0, so a call that fails before setting it reports no
    // entries.
    u64 n = 0;
    if (rq->cmd == FS_DIR_READ) {
        const IpcBuffer* b = pick(rq->b, rq->nb, rq->c, rq->nc);
        rs->result = fs_dir_read(d, b ? (u8*)(uintptr_t)b->addr : nullptr, b ? b->size : 0, &n);
        out_u64(rs, 0, n);
    } else if (rq->cmd == FS_DIR_GET_ENTRY_COUNT) {
        rs->result = fs_dir_count(d, &n);
        out_u64(rs, 0, n);
    }
}
