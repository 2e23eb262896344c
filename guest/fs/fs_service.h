// The console's file-system service "fsp-srv" as the game sees it: host folders mounted as the
// game's save data ("save_%u", with staged commits) and SD card ("sdcard", plain), and the romfs
// served as one read-only storage over the user's extracted game files.
//
// Saves are crash-safe: every change goes to a working tree beside the save folder and reaches the
// save only at the game's Commit, by an atomic exchange after the data is on disk. A crash, a full
// disk or a failed write never replaces the last committed save; the user is told once per run.
//
// Every handler runs synchronously on the guest thread that sent the request. The commands are
// plain functions over parsed arguments; fs_*_cmd route one request record to them by command id.
#pragma once
#include <dirent.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "gamebuild/romfs_layout.h"
#include "guest/hle/ipc.h"
#include "plat/types.h"

// ---- Results ------------------------------------------------------------------------------------

constexpr u32 FS_RESULT_NOT_FOUND = 0x202;
constexpr u32 FS_RESULT_EXISTS = 0x402;
constexpr u32 FS_RESULT_NOT_EMPTY = 0x1002;
constexpr u32 FS_RESULT_OTHER = 0x1F4002;
constexpr u32 FS_RESULT_BAD_BUFFER = 0x2EE202;
constexpr u32 FS_RESULT_NO_DATA_STORAGE = 0x7D202;

// The result of the current errno: ENOENT/ENOTDIR 0x202, EEXIST 0x402, ENOTEMPTY 0x1002, else
// 0x1F4002.
u32 errno_result();
u32 errno_to_result(int err);

// ---- Records ------------------------------------------------------------------------------------

constexpr int FS_MAX_STAGED = 16;
constexpr int FS_MAX_LIVE = 16;

// One mounted folder. Freed when its last IFileSystem and the last open file pointing at it are
// closed (files opened for writing may outlive the mount's close).
struct SaveMount {
    char path[1024];                      // host folder; first, so the mount reads as its path
    u8 staged;                            // 1: save data (staged commits), 0: "sdcard"
    i32 count;                            // files opened for writing since the last commit
    char slots[FS_MAX_STAGED][1100];      // their committed names, in first-write order
    u8 failed[FS_MAX_STAGED];             // a write, flush or resize of the slot failed
    u8 live;                              // registered in g_live_mounts
    u8 work_ready;                        // the working tree exists: game paths resolve there
    u8 dirty;                             // changed since the last commit
    i32 mounts;                           // IFileSystem objects sharing this mount
    i32 files;                            // open HostFiles whose mount this is (under g_mount_lock)
    u32 generation;                       // commits so far: slots of older handles are stale
    // Several guest threads may use one mount; the slot list and the working tree's state are
    // changed under this lock.
    std::mutex lock;
};

struct HostFile {
    i32 fd;                // may be negative when even the read-only fallback failed
    char name[2100];       // the host path opened (up to 2047 characters), with " (scratch copy)" / " (writes dropped)"
    SaveMount* mount;      // only on handles opened for writing on a staged mount
    i32 slot;              // index into mount->slots, -1 when no staged working copy
    u32 generation;        // the mount's generation when the slot was taken
    u8 scratch;            // one of the two fallbacks below
    u8 dropped;            // writes are dropped
};

struct HostDir {
    DIR* dir;
    char path[1024];
    u32 mode;              // bit 0 folders, bit 1 files
};

extern char g_save_dir[1024];
extern SaveMount* g_live_mounts[FS_MAX_LIVE];
extern std::mutex g_mount_lock;

// ---- File systems -------------------------------------------------------------------------------

// Mounts "<save folder>/<name>". A save nobody has mounted is brought to its last committed state
// first (uncommitted work is dropped); a save that is still mounted returns that same mount, so
// neither loses the other's work. Refused (EMFILE) when FS_MAX_LIVE saves are mounted already.
// Null with errno set on failure.
//
// A save's changes go to a working tree beside the folder ("<folder>.staging/work") and reach the
// folder only at Commit, all at once: a crash leaves the last committed save or the new one whole.
SaveMount* open_host_fs(const char* name);
// The close callback of an IFileSystem: unregisters the mount once its last user closed it, and
// frees it when no open file points at it either.
void fs_unmount(SaveMount* m);
// A file handle that points at m keeps it: taken when the handle gets its mount, given back when
// the handle is closed (the last one out frees an unmounted mount).
void fs_mount_hold(SaveMount* m);
void fs_mount_release(SaveMount* m);
// The folder m's game paths resolve in now: its working tree once one exists, else the folder.
std::string fs_view_root(SaveMount* m);
// Called before every change of a mount: on a staged mount, makes the working tree (a copy of the
// committed save) when there is none yet and marks the mount changed. False with errno set.
bool fs_stage_begin(SaveMount* m);
// The committed name of a file of m's working tree.
std::string fs_committed_name(const SaveMount* m, const char* work_path);
// Copies the whole of src into dst from offset 0 (holes stay holes) and gives dst src's size.
// False with errno set.
bool fs_copy_fd(int src, int dst);
// Logs the SAVE FAILED line and tells the menu (once per run).
void save_failed(SaveMount* m, const char* action, const char* path, int err);

// Game paths are relative to the mount whether or not they start with "/", and "/a", "//a" and
// "./a" name one file; a path with a ".." part, or one that reaches outside the mount through a
// link, names nothing (0x202), and one that cannot be checked (too long) is refused.
u32 fs_create_file(SaveMount* m, const char* path, u64 size);
u32 fs_delete_file(SaveMount* m, const char* path);
u32 fs_create_dir(SaveMount* m, const char* path);
u32 fs_delete_dir(SaveMount* m, const char* path);
u32 fs_delete_dir_recursive(SaveMount* m, const char* path);
u32 fs_rename(SaveMount* m, const char* from, const char* to);
// *type: 0 folder, 1 anything else.
u32 fs_entry_type(SaveMount* m, const char* path, u32* type);
// mode bit 1: write. On a save mount a write open works on the file's working copy.
u32 fs_open_file(SaveMount* m, const char* path, u32 mode, HostFile** out);
u32 fs_open_dir(SaveMount* m, const char* path, u32 mode, HostDir** out);
// Makes the mount's changes since the last commit the committed save, all at once. Always
// success: failures reach the user instead.
u32 fs_commit(SaveMount* m);
// Told before a commit writes anything, so that the frame pacer can leave the frames around it out
// of its statistics. Null (the start) tells nobody.
using FsCommitNote = void (*)(const char* reason);
void fs_set_commit_note(FsCommitNote note);
u32 fs_clean_dir(SaveMount* m, const char* path);

// Removes a folder tree (keep_top: only its contents) or a file; links are removed, never followed.
bool rm_rf(const char* path, bool keep_top);

// ---- Files and folders --------------------------------------------------------------------------

// Reads at most buf_size bytes; has_buf false means the request carried no buffer.
u32 fs_file_read(HostFile* f, i64 offset, i64 size, u8* buf, u64 buf_size, bool has_buf, u64* done);
// Writes size bytes from buf; never more than buf_size (a buffer smaller than size is no usable
// buffer). A failure on a save handle answers success and is reported to the user instead.
u32 fs_file_write(HostFile* f, i64 offset, i64 size, const u8* buf, u64 buf_size, bool has_buf);
u32 fs_file_flush(HostFile* f);
u32 fs_file_set_size(HostFile* f, u64 size);
u64 fs_file_size(HostFile* f);
void file_close(HostFile* f);

constexpr u64 FS_DIR_ENTRY_SIZE = 784;
u32 fs_dir_read(HostDir* d, u8* buf, u64 buf_size, u64* count);
u32 fs_dir_count(HostDir* d, u64* count);
void dir_close(HostDir* d);

// ---- Romfs storage ------------------------------------------------------------------------------

// Host path of the game's romfs folder; its image file is "<folder>.bin".
// SEAM: the boot sets this from the game folder and owns it; a weak definition stands in here.
extern char* g_romfs_dir;
extern RomfsLayout g_base;
extern i32 g_base_fd;
extern u8 g_base_open;

// Opens (and once per boot indexes and checks) the romfs image; *image_size receives a new heap
// u64 holding the image size, the storage's user data. Fatal when there is no usable romfs.
u32 romfs_storage_open(u64** image_size);
// Reads [offset, offset + size) of the image; the number of bytes read (short only where the
// request reaches past the image's end), or -1 after logging the failing host file.
i64 base_pread(u8* buf, u64 size, u64 offset);
// Relative path of the indexed romfs file holding the image offset; null when none.
const char* romfs_file_at(u64 offset);
int fs_overlay_open_fds();
// The romfs part of fs_reset.
void romfs_reset();
// The reset hook of the whole service, run after every game teardown.
void fs_reset();

// ---- Command ids ----------------------------------------------------------------------------------

// "fsp-srv".
enum : u32 {
    FSP_SET_CURRENT_PROCESS = 1,
    FSP_OPEN_SD_CARD_FILE_SYSTEM = 18,
    FSP_CREATE_SAVE_DATA_FILE_SYSTEM = 22,
    FSP_OPEN_SAVE_DATA_FILE_SYSTEM = 51,
    FSP_OPEN_SAVE_DATA_FILE_SYSTEM_BY_SYSTEM_SAVE_DATA_ID = 53,
    FSP_OPEN_DATA_STORAGE_BY_CURRENT_PROCESS = 200,
    FSP_OPEN_DATA_STORAGE_BY_DATA_ID = 202,
    FSP_DISABLE_AUTO_SAVE_DATA_CREATION = 1003,
    FSP_SET_GLOBAL_ACCESS_LOG_MODE = 1004,
    FSP_GET_GLOBAL_ACCESS_LOG_MODE = 1005,
    FSP_OUTPUT_ACCESS_LOG_TO_SD_CARD = 1006,
    FSP_ACCESS_LOG_INFO = 1011,
};
// IFileSystem.
enum : u32 {
    FS_CREATE_FILE = 0,
    FS_DELETE_FILE = 1,
    FS_CREATE_DIRECTORY = 2,
    FS_DELETE_DIRECTORY = 3,
    FS_DELETE_DIRECTORY_RECURSIVELY = 4,
    FS_RENAME_FILE = 5,
    FS_RENAME_DIRECTORY = 6,
    FS_GET_ENTRY_TYPE = 7,
    FS_OPEN_FILE = 8,
    FS_OPEN_DIRECTORY = 9,
    FS_COMMIT = 10,
    FS_GET_FREE_SPACE_SIZE = 11,
    FS_GET_TOTAL_SPACE_SIZE = 12,
    FS_CLEAN_DIRECTORY_RECURSIVELY = 13,
    FS_GET_FILE_TIME_STAMP_RAW = 14,
};
// IFile, IDirectory and IStorage.
enum : u32 { FS_FILE_READ = 0, FS_FILE_WRITE = 1, FS_FILE_FLUSH = 2, FS_FILE_SET_SIZE = 3, FS_FILE_GET_SIZE = 4 };
enum : u32 { FS_DIR_READ = 0, FS_DIR_GET_ENTRY_COUNT = 1 };
enum : u32 { FS_STORAGE_READ = 0, FS_STORAGE_GET_SIZE = 4 };

// ---- Requests -----------------------------------------------------------------------------------

enum FsObjectKind : u32 { FS_OBJ_NONE = 0, FS_OBJ_FILESYSTEM, FS_OBJ_FILE, FS_OBJ_DIRECTORY, FS_OBJ_STORAGE };

struct FsResponse {
    u32 result;
    u8 raw[512];
    u32 raw_len;
    FsObjectKind kind;     // a returned sub-interface, with its user data
    void* object;
};

// The commands of each interface, over the parsed request (buffers are {address, size} in guest
// memory, which is host memory at the same address). The "fsp-srv" glue (hle/svc_fsp.cpp) turns
// the response into the reply and wraps a returned object as "IFileSystem", "IFile",
// "IDirectory" or "IStorage(romfs)".
void fsp_srv_cmd(const IpcRequest* rq, FsResponse* rs);
void filesystem_cmd(SaveMount* m, const IpcRequest* rq, FsResponse* rs);
void file_cmd(HostFile* f, const IpcRequest* rq, FsResponse* rs);
void directory_cmd(HostDir* d, const IpcRequest* rq, FsResponse* rs);
void storage_cmd(const u64* image_size, const IpcRequest* rq, FsResponse* rs);

// Who is told, once per run, the folder of a save that could not be committed (the in-game menu's
// notice, registered from above); none: the failure is only logged. Any thread may be told.
void fs_set_save_failed_notice(void (*notice)(const char* folder));
