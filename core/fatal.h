// Fatal errors and crash reports.
//
// Every unrecoverable condition ends here: "FATAL: ..." on standard error, a host backtrace that
// names recompiled game functions "f_<guest address>", the guest registers of the failing thread,
// the session log published, a plain-words explanation (and, when a session log exists, a message
// box shown by a helper process), then abort. Host crashes (signals) are routed into the same path.
//
// Also here: a debugging aid that watches one 16 KiB guest page for accesses (YQVUZURA_WATCH_ADDR).
#pragma once
#include <cstddef>

#include "plat/types.h"

struct GuestCpu;

// The first fatal message of the process ("" until one is kept) and the host code address of the
// first reported fault (0 until set). Both are set once and never cleared.
extern char g_line[512];
extern u64 g_pc;
// Set once the crash handler is installed; the guest-memory fault handler offers faults to the
// watch only from then on.
extern bool g_report_crashes;

// Game-file statistics of the romfs check, read by the explanation. rt_romfs_files is -1 until the
// game's romfs has been counted. Defined with the crash path (fatal_romfs.cpp) and written by the
// romfs code when it counts the game's files, so the crash path never reaches up for them.
extern i32 rt_romfs_files;
extern i32 rt_romfs_missing;
extern u64 rt_romfs_bytes;
extern u64 rt_romfs_expected_bytes;  // the selected version's romfs byte total, 0 when unknown

// Writes "FATAL: <text>" to standard error (text at most 511 characters) and keeps the text in
// g_line when that is still empty. Safe when several threads fail at once: exactly one text wins.
void rt_fatal_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Host backtrace, guest registers, crash notice, abort. Only the first thread to get here reports;
// any other failing thread waits for the abort.
[[noreturn]] void rt_fatal_trace();
// Keeps "<what> accessing <addr>" in g_line when empty and pc in g_pc when 0.
void rt_crash_fault(const char* what, u64 addr, u64 pc);
// Report of a host crash (what, accessed address, host pc, host return address), then
// rt_fatal_trace. Async-signal-safe up to the point where the session log is published.
[[noreturn]] void rt_fault_report(const char* what, u64 addr, u64 pc, u64 ret);
// The user-facing title and advice for the first failure, with the session log's path when log is
// non-empty. Writes "[crash] <title>" to standard error. Returns the length written into buf.
size_t rt_crash_explain(char* buf, size_t size, const char* log);
// The fault lies in a GPU driver module, or g_line names Vulkan. Exported to the game library.
extern "C" bool rt_fatal_is_driver();
// p lies in a module whose file name marks it as a GPU driver.
bool in_gpu_driver(const void* p);

// Publishes the session log and, when there is one, shows the crash message box through a helper
// process (the program itself, run with "--crash-notice"), waiting until it is closed.
void plat_fatal_notice();
// The file name of the loaded module holding p (not the program itself) in a per-thread buffer,
// with *off = p minus its load address; null when there is none.
const char* plat_symbol(const void* p, u64* off);
// The name of a recompiled game function holding a host code address ("f_<guest address>"), or
// null; *off gets the distance from the function's start. The game-code side registers its namer
// once the game library's tables are known; until then backtraces fall back to exported names.
using FatalHostFnNamer = const char* (*)(const void* addr, u64* off);
void rt_set_host_fn_namer(FatalHostFnNamer namer);
// Prints the calling thread's host stack, at most 64 frames.
void plat_print_backtrace();

// Per thread: an alternate signal stack so that even a stack overflow can be reported. The first
// call in the process also installs the crash handler for SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSEGV and SIGBUS. Called on every guest thread as it starts and by start-up on the main thread.
void plat_crash_handler_install();
void crash_handler_install();
// Only the alternate signal stack, for host threads that run no guest code (render, recorder,
// audio and worker threads). Safe to call more than once per thread.
void rt_crash_thread_init();

// The helper side of the crash notice: argv is {program, "--crash-notice", title, text file}.
// Shows the box (or, when no box can be shown, writes the text to standard error). Returns the
// process exit code.
int rt_crash_notice_main(int argc, char** argv);

// ---- Write watch (debugging aid) ----------------------------------------------------------------

// The watched guest range [lo, hi); g_fault_lr is the guest return address of the last watched
// access, stored by game code; g_watch_stop ends the watch thread.
extern "C" {
extern u64 g_watch_lo;
extern u64 g_watch_hi;
extern u64 g_fault_lr;
extern u8 g_watch_stop;
}

using RtWatchHook = bool (*)(u64 addr, u64 pc);
// Reads YQVUZURA_WATCH_ADDR ("<lo hex>[,<hi hex>]") and starts the watch thread once. Called once
// per presented frame.
void watch_arm();
// An access violation at address a by host code at pc: true when the watch handled it (the page is
// made accessible again and the access can be retried).
bool rt_fault_watch(u64 a, u64 pc);
// Installs a hook that may claim faults before the watch looks at them. Exported.
extern "C" void rt_fault_watch_hook(RtWatchHook hook);

// ---- The failing thread's guest context --------------------------------------------------------

// The kernel registers each guest thread's context here when the thread starts and clears it when
// the thread ends (null on host threads), so the crash path needs no kernel lock to find it.
void rt_fatal_set_guest_cpu(GuestCpu* cpu);
