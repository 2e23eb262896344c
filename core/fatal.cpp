// Fatal messages, the report of a failure and the explanation shown to the user.
//
// Everything from rt_fatal_trace on may run inside a signal handler, on a small alternate stack,
// while another thread holds a C library lock: it formats with the crash path's own formatter,
// writes with write(2) and allocates nothing. (The symbol lookups go through dladdr, which is what
// every Linux crash reporter relies on; it takes the loader's lock, which is only a hazard when the
// crash happened inside the dynamic loader itself.)
#include "core/fatal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest/code/cpu.h"
#include "core/fatal_internal.h"
#include "plat/plat.h"

extern char** environ;

char g_line[512];
u64 g_pc;

namespace {

constexpr int kGameFiles = 3836;
constexpr const char* kReportAdvice =
    "Please report it as a GitHub issue and attach the log file below. Your progress up to your "
    "last save or autosave is safe.";

std::atomic<int> line_claimed{0};
std::atomic<long> trace_owner{0};
thread_local GuestCpu* t_guest_cpu = nullptr;

// Only the first failure's text is kept; a later writer finds the slot taken and leaves it.
void keep_line(const char* text) {
    if (line_claimed.exchange(1, std::memory_order_acq_rel) != 0) return;
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n') n--;
    if (n >= sizeof g_line) n = sizeof g_line - 1;
    memcpy(g_line, text, n);
    g_line[n] = 0;
}

void keep_pc(u64 pc) {
    u64 expected = 0;
    __atomic_compare_exchange_n(&g_pc, &expected, pc, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool line_has(const char* s) { return strstr(g_line, s) != nullptr; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

bool contains_nocase(const char* hay, const char* needle) {
    size_t n = strlen(needle);
    for (const char* h = hay; *h; h++) {
        size_t i = 0;
        while (i < n && h[i] && lower(h[i]) == lower(needle[i])) i++;
        if (i == n) return true;
    }
    return false;
}

const char* base_name(const char* path) {
    const char* b = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    return b;
}

// The file name of the module holding p; false for the program itself, which has none of its own
// in the loader's list. The same answer as plat_module_name, but without allocating: this runs
// inside the crash handler, possibly after a fault inside the allocator.
bool module_file_name(const void* p, char* buf, size_t size) {
    Dl_info info;
    if (!dladdr(p, &info) || !info.dli_fbase || (u64)(uintptr_t)info.dli_fbase == fatal_own_base()) return false;
    if (!info.dli_fname || !info.dli_fname[0]) return false;
    fatal_fmt(buf, size, "%s", info.dli_fname);
    return true;
}

bool is_hex_name(const char* s) {
    if (s[0] != 'f' || s[1] != '_' || !s[2]) return false;
    for (const char* p = s + 2; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return strlen(s) < 32;
}

[[noreturn]] void die() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    abort();
}

// Runs the program again as "--crash-notice" with the text on a pipe and waits for it: a message
// box cannot be shown from a signal handler, and the failing process may be in no state to run a
// windowing toolkit.
void show_notice(const char* text, size_t len) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // The text is far smaller than a pipe's buffer, so this write cannot block.
    while (len > 0) {
        ssize_t w = write(fds[1], text, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        text += w;
        len -= (size_t)w;
    }
    close(fds[1]);
    char path[32];
    fatal_fmt(path, sizeof path, "/dev/fd/%d", fds[0]);
    const char* argv[] = {"/proc/self/exe", "--crash-notice", "ZORV Vuvavu", path, nullptr};
    // A raw fork: the C library's fork would run fork handlers and take allocator locks that the
    // failing thread may hold.
    long pid = syscall(SYS_fork);
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], const_cast<char* const*>(argv), environ);
        _exit(127);
    }
    close(fds[0]);
    if (pid < 0) return;
    int status;
    while (waitpid((pid_t)pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// ---- Names of code addresses --------------------------------------------------------------------

namespace {
std::atomic<FatalHostFnNamer> g_fatal_host_fn_namer{nullptr};
}

void rt_set_host_fn_namer(FatalHostFnNamer namer) {
    g_fatal_host_fn_namer.store(namer, std::memory_order_release);
}

const char* fatal_game_fn_name(const void* p, u64* off) {
    FatalHostFnNamer namer = g_fatal_host_fn_namer.load(std::memory_order_acquire);
    if (namer)
        if (const char* n = namer(p, off)) return n;
    // Without the game library's tables (or for a library that exports its functions under their
    // generated names), an exported "f_<hex>" symbol is the same name.
    Dl_info info;
    if (!dladdr(p, &info) || !info.dli_sname || !info.dli_saddr || !is_hex_name(info.dli_sname))
        return nullptr;
    if (off) *off = (u64)(uintptr_t)p - (u64)(uintptr_t)info.dli_saddr;
    return info.dli_sname;
}

const char* fatal_host_name(const void* p, u64* off) {
    if (const char* n = fatal_game_fn_name(p, off)) return n;
    return plat_symbol(p, off);
}

u64 fatal_own_base() {
    static std::atomic<u64> base{0};
    u64 b = base.load(std::memory_order_relaxed);
    if (b) return b;
    Dl_info info;
    if (dladdr((const void*)&fatal_own_base, &info) && info.dli_fbase) b = (u64)(uintptr_t)info.dli_fbase;
    base.store(b, std::memory_order_relaxed);
    return b;
}

const char* plat_symbol(const void* p, u64* off) {
    static thread_local char name[260];
    Dl_info info;
    if (!p || !dladdr(p, &info) || !info.dli_fbase) return nullptr;
    if ((u64)(uintptr_t)info.dli_fbase == fatal_own_base()) return nullptr;
    if (!info.dli_fname || !info.dli_fname[0]) return nullptr;
    fatal_fmt(name, sizeof name, "%s", base_name(info.dli_fname));
    if (off) *off = (u64)(uintptr_t)p - (u64)(uintptr_t)info.dli_fbase;
    return name;
}

bool in_gpu_driver(const void* p) {
    static const char* const drivers[] = {
        "nvoglv", "nvgpucomp", "nvwgf",   "libnvidia", "amdvlk",       "amdxc",
        "atiumd", "atig6",     "igvk",    "igc64",     "igd",          "libvulkan_",
        "libmali", "libGLES_mali", "AGXMetal", "MTLCompiler", "libLLVM", "radeonsi"};
    if (!p) return false;
    char path[512];
    if (!module_file_name(p, path, sizeof path)) return false;
    const char* name = base_name(path);
    if (strncmp(name, "vulkan.", 7) == 0) return true;
    for (const char* d : drivers)
        if (contains_nocase(name, d)) return true;
    return false;
}

bool rt_fatal_is_driver() {
    return in_gpu_driver((const void*)(uintptr_t)g_pc) || line_has("VK_") || line_has("Vulkan");
}

GuestCpu* fatal_guest_cpu() { return t_guest_cpu; }

void rt_fatal_set_guest_cpu(GuestCpu* cpu) { t_guest_cpu = cpu; }

// SEAM: the present path's frame counter (renderer_present_count) stamps watch reports once it
// exists; until then every report carries frame 0.
u64 fatal_present_count() { return 0; }

// ---- Messages -----------------------------------------------------------------------------------

void rt_fatal_msg(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) text[0] = 0;
    size_t len = strlen(text);
    // One write per message, so two threads failing at once never mix their lines.
    char line[sizeof text + 16];
    int m = snprintf(line, sizeof line, "FATAL: %s%s", text, (len && text[len - 1] == '\n') ? "" : "\n");
    fatal_write(line, m > 0 ? strlen(line) : 0);
    keep_line(text);
}

void rt_crash_fault(const char* what, u64 addr, u64 pc) {
    char text[512];
    fatal_fmt(text, sizeof text, "%s accessing %#llx", what, (unsigned long long)addr);
    keep_line(text);
    if (pc) keep_pc(pc);
}

void rt_fault_report(const char* what, u64 addr, u64 pc, u64 ret) {
    rt_crash_fault(what, addr, pc);
    u64 pc_off = 0, ret_off = 0;
    const char* pc_name = fatal_host_name((const void*)(uintptr_t)pc, &pc_off);
    const char* ret_name = fatal_host_name((const void*)(uintptr_t)ret, &ret_off);
    if (!pc_name) pc_off = 0;
    fatal_say("\n*** %s accessing %#llx\n    host pc %llx (%s+%llx)\n    host lr %llx (%s)\n", what,
              (unsigned long long)addr, (unsigned long long)pc, pc_name ? pc_name : "?",
              (unsigned long long)pc_off, (unsigned long long)ret, ret_name ? ret_name : "?");
    rt_fatal_trace();
}

void plat_print_backtrace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    u64 own = fatal_own_base();
    for (int i = 0; i < n; i++) {
        u64 p = (u64)(uintptr_t)frames[i], off = 0;
        if (const char* name = fatal_host_name(frames[i], &off))
            fatal_say("  #%-2d %016llx %s+%llx\n", i, (unsigned long long)p, name, (unsigned long long)off);
        else
            fatal_say("  #%-2d %016llx zorvrecomp+%llx\n", i, (unsigned long long)p, (unsigned long long)(p - own));
    }
}

void rt_fatal_trace() {
    long me = (long)syscall(SYS_gettid), owner = 0;
    if (!trace_owner.compare_exchange_strong(owner, me)) {
        if (owner == me) {
            // The report itself failed: never report the report.
            fatal_say("[crash] the crash report failed\n");
            die();
        }
        // Another thread is reporting and will end the process; its report is the one to read.
        for (;;) {
            struct timespec ts = {1, 0};
            nanosleep(&ts, nullptr);
        }
    }
    fatal_say("host backtrace (guest functions are f_<addr>):\n");
    plat_print_backtrace();
    if (GuestCpu* cpu = fatal_guest_cpu()) {
        fatal_say("guest: sp=%llx lr=%llx\n", (unsigned long long)cpu->sp, (unsigned long long)cpu->x[30]);
        for (int i = 0; i < 32; i += 4)
            fatal_say("  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx\n", i,
                      (unsigned long long)cpu->x[i], i + 1, (unsigned long long)cpu->x[i + 1], i + 2,
                      (unsigned long long)cpu->x[i + 2], i + 3, (unsigned long long)cpu->x[i + 3]);
    }
    plat_fatal_notice();
    die();
}

// ---- Explanation and notice ---------------------------------------------------------------------

size_t rt_crash_explain(char* buf, size_t size, const char* log) {
    // The selected version's romfs byte total, noted by the romfs code when it counted the files;
    // 0 means unknown, and then no size check is made.
    u64 expected_bytes = rt_romfs_expected_bytes;
    char advice[400];
    const char* title;
    i32 files = rt_romfs_files;
    if (files >= 0 && files <= kGameFiles - 1) {
        title = "Your game files are incomplete";
        fatal_fmt(advice, sizeof advice,
                  "ZORV Vuvavu found %d of the game's %d files, and the game stopped when it needed one "
                  "that's missing. Copy your game files again so none are missing, then set them up again "
                  "on the start screen (System).",
                  files, kGameFiles);
    } else if (line_has("doesn't fit its language")) {
        title = "Your game files' text has been changed";
        fatal_fmt(advice, sizeof advice, "%s",
                  "The game's text for this language comes from another language (a translation patch), "
                  "and the game stopped at a question it can't show that way. Set up unmodified game files "
                  "on the start screen (System). To play in another language, pick it in Settings "
                  "(Language).");
    } else if (line_has("built for another version")) {
        title = "The game code was built for other game files or another version of ZORV Vuvavu";
        fatal_fmt(advice, sizeof advice, "%s",
                  "Start ZORV Vuvavu again: the start screen rebuilds the game code for these game files by "
                  "itself.");
    } else if (line_has("unsupported version of the game")) {
        title = "Wrong version of the game";
        fatal_fmt(advice, sizeof advice, "%s",
                  "ZORV Vuvavu needs version 1.0.0, 1.0.1 or 1.1.0 of the game. Set up those game files on "
                  "the start screen (System).");
    } else if (line_has("no font for the game's text")) {
        title = "No font for the game's text";
        fatal_fmt(advice, sizeof advice, "%s",
                  "Import the Switch fonts in Settings (Game font), or reinstall ZORV Vuvavu - it comes with "
                  "a font of its own.");
    } else if (files >= kGameFiles &&
               (rt_romfs_missing > 0 || (expected_bytes != 0 && expected_bytes != rt_romfs_bytes))) {
        title = "Your game files are damaged or changed";
        fatal_fmt(advice, sizeof advice, "%s",
                  "All of the game's files are there, but some don't match the game, and the game stopped "
                  "when it needed one of them. Copy your game files again, then set them up again on the "
                  "start screen (System).");
    } else if (line_has("get_terminate") || line_has("uncaught C++ exception")) {
        title = "The game ran into an error it couldn't recover from";
        fatal_fmt(advice, sizeof advice,
                  "This is a bug in ZORV Vuvavu, not a problem with your game files or PC. %s", kReportAdvice);
    } else if (in_gpu_driver((const void*)(uintptr_t)g_pc)) {
        title = "Your graphics driver crashed";
        fatal_fmt(advice, sizeof advice, "%s",
                  "Update your graphics driver (NVIDIA, AMD or Intel) and try again. If it keeps happening, "
                  "please report it with the log file below.");
    } else if (line_has("VK_") || line_has("Vulkan")) {
        title = "Graphics driver error";
        fatal_fmt(advice, sizeof advice, "%s",
                  "ZORV Vuvavu needs a graphics driver with Vulkan 1.3: install the latest driver for your "
                  "GPU (NVIDIA, AMD or Intel). If it keeps happening, please report it with the log file "
                  "below.");
    } else if (line_has("out of memory") || line_has("cannot allocate") || line_has("alloc failed")) {
        title = "Out of memory";
        fatal_fmt(advice, sizeof advice, "%s", "Close other programs and try again.");
    } else if (g_pc != 0 && fatal_game_fn_name((const void*)(uintptr_t)g_pc, nullptr)) {
        title = "The game crashed";
        fatal_fmt(advice, sizeof advice,
                  "This is a bug in ZORV Vuvavu, not a problem with your game files or PC. %s", kReportAdvice);
    } else {
        title = "ZORV Vuvavu stopped because of an error";
        fatal_fmt(advice, sizeof advice, "%s", kReportAdvice);
    }
    fatal_say("[crash] %s\n", title);
    if (log && log[0]) return fatal_fmt(buf, size, "%s\n\n%s\n\nLog file:\n%s", title, advice, log);
    return fatal_fmt(buf, size, "%s\n\n%s", title, advice);
}

void plat_fatal_notice() {
    publish_log();
    char text[1600];
    size_t len = rt_crash_explain(text, sizeof text, g_log_path);
    // Without a session log standard error went to a console, file or pipe, where the report
    // already stands; such runs are watched by a person or a script, and must not block.
    if (!g_log_path[0]) return;
    show_notice(text, len);
}

int rt_crash_notice_main(int argc, char** argv) {
    if (argc < 4 || strcmp(argv[1], "--crash-notice") != 0) {
        fatal_say("[crash] usage: %s --crash-notice <title> <text file>\n", argc > 0 ? argv[0] : "zorvrecomp");
        return 2;
    }
    const char* title = argv[2];
    int fd = open(argv[3], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fatal_say("[crash] cannot read the crash notice %s: %s\n", argv[3], strerror(errno));
        return 1;
    }
    char text[4096];
    size_t len = 0;
    while (len + 1 < sizeof text) {
        ssize_t r = read(fd, text + len, sizeof text - 1 - len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += (size_t)r;
    }
    close(fd);
    text[len] = 0;
    static const char* const buttons[] = {"OK"};
    int chosen = plat_message_box(2, title, text, buttons, 1, 0, 0);
    if (chosen < 0) {
        fatal_write(text, len);
        fatal_write("\n", 1);
    }
    return 0;
}
