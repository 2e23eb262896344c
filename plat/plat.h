// The platform layer: everything the runtime needs from the operating system goes through here.
//
// Guest memory, the clock, precise sleeping, thread placement, the session log, child processes,
// folder removal and system information. The rest of the program never calls the OS for these
// directly, so behaviour that depends on the host lives in one place.
#pragma once
#include <csignal>
#include <sys/types.h>

#include <cstddef>

#include "plat/types.h"

// ---- Guest memory -------------------------------------------------------------------------------

// Reserves [lo, hi) at exactly lo. On failure the reason is put into YQVUZURA_REEXEC_WHY and
// false is returned; nothing already mapped in the range is touched.
bool plat_reserve_guest(u64 lo, u64 hi);
// Addresses of the pages of [base, base+size) written since the previous query; -1 when write
// tracking is unusable for that range. A result equal to capacity means "assume everything".
i64 plat_written_pages(u64 base, u64 size, u64* addrs, int capacity, u64* page_size);
// Drops the contents of every page of [lo, hi): the next touch reads zero.
bool plat_reset_guest(u64 lo, u64 hi);
void plat_commit(u64 addr, u64 len);
// mode 0 no access, 1 read-only, anything else read-write. 0 on success, -1 on failure.
i32 plat_protect(u64 addr, u64 size, int mode);
u64 plat_mem_used_bytes();
// The write trackers see only writes the program makes itself; a system call that writes into a
// tracked guest page the tracker has armed fails with EFAULT instead. Call this before a system
// call writes into [addr, addr+len): the range's armed pages become writable and count as
// written (what the call writes is reported by the next written-page query). Host memory and
// pages protected through plat_protect are left alone. True when that changed a page's protection
// (a system call that failed with EFAULT since may then succeed).
bool plat_guest_prepare_write(u64 addr, u64 len);
// pread into memory that may be guest memory, under any write tracker (EINTR retried). Every read
// by a system call into guest memory goes through this or plat_guest_prepare_write.
ssize_t plat_pread(int fd, void* buf, size_t n, off_t off);

// The fault handler of the guest range passes faults it does not own to these, in order: the
// watch may claim a fault (return true to resume), the crash handler reports it. Registered by
// the crash-report code; both may be null.
using PlatFaultWatch = bool (*)(u64 addr, u64 pc);
using PlatCrashHandler = void (*)(int sig, siginfo_t* info, void* uctx);
void plat_set_fault_hooks(PlatFaultWatch watch, PlatCrashHandler crash);

// ---- Time ---------------------------------------------------------------------------------------

u64 plat_now_ns();
u64 plat_thread_cpu_ns();
void plat_sleep_until_ns(u64 deadline);
// A plain sleep of about ns, with no spin at its end: for waits that a wake-up a fraction of a
// millisecond late does not hurt (polling, pacing with a margin).
void plat_nap_ns(u64 ns);
inline double plat_ms_of(u64 ns) { return (double)ns / 1e6; }
inline double plat_ms_since(u64 start_ns) { return plat_ms_of(plat_now_ns() - start_ns); }

// ---- Threads ------------------------------------------------------------------------------------

i64 plat_cpu_count();
void plat_thread_guest(int priority);
enum PlatThreadKind { PLAT_THREAD_GAME = 0, PLAT_THREAD_RENDER = 1, PLAT_THREAD_VSYNC = 2 };
void plat_thread_perf_core(int kind);
bool plat_thread_realtime(u64 period_ns);
i32 plat_thread_realtime_check(u64 period_ns);

// ---- Session log and process start ---------------------------------------------------------------

constexpr size_t PLAT_PATH_MAX = 4096;
extern char g_log_path[PLAT_PATH_MAX];    // this process's session log, "" when there is none
extern char g_log_latest[PLAT_PATH_MAX];  // the published "zorvrecomp.log"
extern char g_log_tag[PLAT_PATH_MAX + 16];

void plat_init();
void publish_log();
[[noreturn]] void plat_terminate();
void keep_legacy_log(const char* folder);
void prune_logs(const char* folder);

bool plat_cli_begin();
bool plat_cli_write(const void* bytes, size_t count);
bool plat_cli_tty();

struct SystemInfo {
    char os[128];
    char cpu[128];
    i32 cores;
    i32 threads;
    u64 ram;
    const char* package;
};
const char* plat_system_info(SystemInfo* info);

bool plat_module_name(const void* addr, char* buf, size_t size);
bool plat_exe_path(char* buf, size_t size);
// Runs the program again (args ending with null, or null for the own command line) in place of
// this process. Returns false only when that cannot be done.
bool plat_exec(const char* const* args);
// Appends one argument to a command line in the quoting rules the Windows build used; kept for
// logging command lines in one readable, unambiguous form. Returns the new length.
size_t append_arg(char* line, const char* arg);

// ---- Child processes ----------------------------------------------------------------------------

struct ChildProcess;
// Starts args[0] with args (ending with null); its standard output and error go to output (or are
// discarded when output is null), standard input is closed. The child runs in its own process
// group and dies with this process.
ChildProcess* plat_spawn(const char* const* args, const char* output, bool append);
ChildProcess* plat_spawn_no_cfg(const char* const* args, const char* output, bool append, u32* err);
// -1 while running; else the mapped exit code, and the record is released.
i32 plat_proc_wait(ChildProcess* child, bool block);
// Blocks until one of the children has ended (true; plat_proc_wait then collects it) or timeout_ns
// has passed (false). Null entries are skipped; with no children it only waits out the time.
bool plat_proc_wait_any(ChildProcess* const* children, int count, u64 timeout_ns);
void plat_proc_kill(ChildProcess* child);
// Kills every child group still running; runs at exit and from plat_terminate, since a child's
// own death signal reaches only the child and not what it started.
void plat_proc_kill_all();

// In a build with LeakSanitizer, checks for leaks now (and ends the process with the sanitizer's
// code when there are any); otherwise nothing. Exit paths that end with _exit call it first, since
// _exit skips the sanitizer's own check at exit.
void plat_leak_check();

// While one lives, what this thread allocates is left out of LeakSanitizer's check (nothing in a
// build without it). Only for driver calls whose objects the check cannot see held: lavapipe
// keeps each pipeline's empty ralloc block through a pointer one past its end, which the check
// does not count as a reference, though the pipeline holds it for as long as it lives.
struct PlatLeakUnchecked {
    PlatLeakUnchecked();
    ~PlatLeakUnchecked();
    PlatLeakUnchecked(const PlatLeakUnchecked&) = delete;
    PlatLeakUnchecked& operator=(const PlatLeakUnchecked&) = delete;
};

// Writes all n bytes (EINTR retried); false when the descriptor took fewer.
bool plat_write_all(int fd, const void* data, size_t n);
// Opens /dev/null onto any of descriptors 0-2 that is closed, so that no file this process opens
// later lands there and is mistaken for standard input, output or error. Call first thing in main.
void plat_std_fds_open();

// Flushes a folder's entries to disk (after a rename or a new file in it). False when it cannot.
bool plat_sync_folder(const char* folder);
// plat_sync_folder of the folder holding path ("." for a bare name).
bool plat_sync_folder_of(const char* path);
// Replaces path's content with data in one step: readers see the old file or the new one, never
// a part, and a crash or a full disk leaves the old file. The new file is written beside it as
// path + tmp_suffix, flushed, renamed over path, and the folder flushed; it keeps the old file's
// permissions. Writers of one path that may run at once pass a tmp_suffix of their own. False
// with errno set (the temporary file is removed).
bool plat_replace_file(const char* path, const void* data, size_t n, const char* tmp_suffix = ".tmp");

// Removes a file or a folder tree; links are removed, never followed.
bool plat_remove_tree(const char* path);

// Opens a file of outside input (game files) for reading, only when it is a regular file: the
// open never blocks (a FIFO in its place would hold start-up forever) and a device or folder is
// refused. *size gets the file's size. -1 with errno set otherwise (EINVAL: not a regular file).
int plat_open_regular(const char* path, u64* size);
// Reads exactly n bytes at offset off; false on an error or when the file ends before them.
bool plat_read_at(int fd, void* buf, size_t n, u64 off);
const char* plat_cloud_synced(const char* path);

// ---- Message boxes ------------------------------------------------------------------------------

// True when no message box may block this run: no display, or YQVUZURA_NO_MSGBOX set.
bool plat_msgbox_suppressed();

// kind: 0 information, 1 warning, 2 error. Returns the index of the chosen button, or -1 when no
// box can be shown (suppressed, or no implementation registered yet); the caller then writes the
// text to standard error. The program registers its windowing toolkit's implementation at start.
using PlatMessageBoxFn = int (*)(int kind, const char* title, const char* text,
                                 const char* const* buttons, int nbuttons, int enter_default,
                                 int escape_default);
int plat_message_box(int kind, const char* title, const char* text, const char* const* buttons,
                     int nbuttons, int enter_default, int escape_default);
void plat_set_message_box_impl(PlatMessageBoxFn impl);
