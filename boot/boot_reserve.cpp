// The guest range, claimed by a static initialiser before main and before any library code can map
// something there; when it is taken, the program runs itself again (a fresh address-space layout)
// instead of running with guest memory that is not where the game expects it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/boot_loop.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "plat/plat.h"

#define LOG_AREA "[boot] "

bool g_guest_reserved = false;

namespace {

using ull = unsigned long long;

void reserve_guest_space() {
    const char* reexec = getenv("YQVUZURA_REEXEC");
    if (rt_env_on("YQVUZURA_REEXEC_FORCE") && !reexec) {
        setenv("YQVUZURA_REEXEC_WHY", "forced by YQVUZURA_REEXEC_FORCE", 1);
    } else if (plat_reserve_guest(KERNEL_GUEST_LO, KERNEL_GUEST_HI)) {
        g_guest_reserved = true;
        return;
    }
    int n = reexec ? atoi(reexec) : 0;
    if (n >= BOOT_REEXEC_MAX) {
        fprintf(stderr, "FATAL: guest address range %llx-%llx is not free\n", (ull)KERNEL_GUEST_LO,
                (ull)KERNEL_GUEST_HI);
        fflush(stderr);
        _exit(1);
    }
    char num[16];
    snprintf(num, sizeof num, "%d", n + 1);
    setenv("YQVUZURA_REEXEC", num, 1);
    // Replaces this process: the exit code of the new run is the exit code of this one.
    plat_exec(nullptr);
    perror("re-exec");
    fflush(stderr);
    _exit(1);
}

// Runs before main; it is in this file so that only the program (which calls boot_main) gets it.
struct GuestReservation {
    GuestReservation() { reserve_guest_space(); }
} s_reservation;

}  // namespace

void boot_log_restart() {
    const char* n = getenv("YQVUZURA_REEXEC");
    if (!n) return;
    const char* why = getenv("YQVUZURA_REEXEC_WHY");
    if (!why) rt_log(LOG_AREA "started again (try %s) (YQVUZURA_REEXEC set by the caller)\n", n);
    else if (strcmp(why, "forced by YQVUZURA_REEXEC_FORCE") == 0) rt_log(LOG_AREA "started again (try %s): %s\n", n, why);
    else rt_log(LOG_AREA "started again (try %s): the guest address range was in use%s%s\n", n, *why ? ": " : "", why);
}

