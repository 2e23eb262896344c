// The crash handler: host signals become crash reports.
//
// SIGSEGV and SIGBUS belong to the platform layer's guest-memory fault handler, which commits and
// tracks guest pages and passes on what it does not own through plat_set_fault_hooks. When no one
// has taken those signals (the guest range was never reserved, as in tools and tests) this file
// installs its own handler for them, so a crash is reported either way.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/fatal.h"
#include "core/fatal_internal.h"
#include "plat/plat.h"

bool g_report_crashes = false;

namespace {

// Room for the report itself: backtrace, name lookups, the explanation and the helper's start.
constexpr size_t kAltStack = 64 * 1024;

struct AltStack {
    void* mem = nullptr;
    size_t size = 0;

    void ensure() {
        if (mem) return;
        stack_t cur;
        // A stack someone else set up (a sanitizer, a host library) stays in place.
        if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;
        long page = sysconf(_SC_PAGESIZE);
        size_t guard = page > 0 ? (size_t)page : 4096;
        size = kAltStack + guard;
        void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) return;
        // A guard page below, so an overflow of the handler faults instead of corrupting memory.
        mprotect(m, guard, PROT_NONE);
        stack_t ss;
        ss.ss_sp = (char*)m + guard;
        ss.ss_size = kAltStack;
        ss.ss_flags = 0;
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(m, size);
            return;
        }
        mem = m;
    }

    ~AltStack() {
        if (!mem) return;
        stack_t ss;
        memset(&ss, 0, sizeof ss);
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
        munmap(mem, size);
    }
};

thread_local AltStack t_alt;

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
    }
}

// The word at the top of the faulting stack, when that memory can be read: a read through the
// kernel fails cleanly instead of faulting again.
u64 stack_top_word(u64 sp) {
    u64 word = 0;
    struct iovec local = {&word, sizeof word};
    struct iovec remote = {(void*)(uintptr_t)sp, sizeof word};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)sizeof word) return 0;
    return word;
}

void crash_signal(int sig, siginfo_t* info, void* uctx) {
    auto* uc = static_cast<ucontext_t*>(uctx);
    u64 pc = uc ? (u64)uc->uc_mcontext.gregs[REG_RIP] : 0;
    u64 sp = uc ? (u64)uc->uc_mcontext.gregs[REG_RSP] : 0;
    u64 addr = (sig == SIGSEGV || sig == SIGBUS) && info ? (u64)(uintptr_t)info->si_addr : 0;
    char what[48];
    fatal_fmt(what, sizeof what, "signal %d (%s)", sig, signal_name(sig));
    rt_fault_report(what, addr, pc, sp ? stack_top_word(sp) : 0);
}

// Only installed when the platform layer's fault handler is not: offers the fault to the watch,
// then reports it.
void fault_signal(int sig, siginfo_t* info, void* uctx) {
    int saved = errno;
    auto* uc = static_cast<ucontext_t*>(uctx);
    u64 pc = uc ? (u64)uc->uc_mcontext.gregs[REG_RIP] : 0;
    if (sig == SIGSEGV && info && g_report_crashes && rt_fault_watch((u64)(uintptr_t)info->si_addr, pc)) {
        errno = saved;
        return;
    }
    crash_signal(sig, info, uctx);
}

void install(int sig, void (*fn)(int, siginfo_t*, void*)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fn;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

bool unclaimed(int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return false;
    return !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL;
}

}  // namespace

void rt_crash_thread_init() { t_alt.ensure(); }

void plat_crash_handler_install() {
    rt_crash_thread_init();
    // The index of game functions is built on first use once the game library is loaded; guest
    // threads start after that, so build it here, where allocating is safe (a lookup afterwards).
    fatal_game_fn_name((const void*)&plat_crash_handler_install, nullptr);
    // Once per process; a thread starting meanwhile waits until the handlers are in place.
    static const bool installed = [] {
        // The first backtrace loads the unwinder library; do it now, not inside a signal handler.
        void* warm[4];
        backtrace(warm, 4);
        fatal_own_base();
        install(SIGILL, crash_signal);
        install(SIGFPE, crash_signal);
        install(SIGABRT, crash_signal);
        install(SIGTRAP, crash_signal);
        plat_set_fault_hooks(rt_fault_watch, crash_signal);
        if (unclaimed(SIGSEGV)) install(SIGSEGV, fault_signal);
        if (unclaimed(SIGBUS)) install(SIGBUS, fault_signal);
        __atomic_store_n(&g_report_crashes, true, __ATOMIC_RELEASE);
        return true;
    }();
    (void)installed;
}

void crash_handler_install() { plat_crash_handler_install(); }
