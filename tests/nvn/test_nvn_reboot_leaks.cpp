// What a reboot leaves of the NVN records the game never finalized: nothing. The game's objects go
// with its memory, so the host records they named must go with the reset of the reboot. Runs here
// against the allocator's own count, and again in the leak-checking build that scripts/test.sh
// makes beside this one, where LeakSanitizer checks it.
#include <gtest/gtest.h>
#include <malloc.h>

#include "guest/hle/hle.h"
#include "nvn/nvn.h"
#include "tests/nvn/nvn_test_util.h"

using namespace nvn_test;

extern "C" {
extern const ResetRow __start_resets[] __attribute__((weak));
extern const ResetRow __stop_resets[] __attribute__((weak));
// Present only in a LeakSanitizer build.
int __lsan_do_recoverable_leak_check() __attribute__((weak));
}

namespace {

constexpr int OBJECTS_PER_BOOT = 256;

// The reset hook of the NVN records, as the reboot runs it after the game's teardown.
void reset_nvn_records() {
    int ran = 0;
    for (const ResetRow* row = __start_resets; row && row < __stop_resets; row++)
        if (row->order == RESET_NVN_RECORDS && row->fn) row->fn(), ran++;
    EXPECT_EQ(ran, 1);
}

// One boot of a game that makes command buffers and syncs (both ways: initialized, and made by a
// first wait or fence) and finalizes none of them; then the reboot. The arena is the game's
// memory: made anew (zeroed) for every boot, as a reboot leaves the guest range.
void boot_and_reboot() {
    Arena a(0x7352000000);
    Cpu cpu;
    for (int i = 0; i < OBJECTS_PER_BOOT; i++) {
        cpu.call("nvnCommandBufferInitialize", {a.alloc(64), 0});
        cpu.call("nvnSyncInitialize", {a.alloc(64), 0});
        nvn_sync_of(a.alloc(64));
    }
    reset_nvn_records();
}

size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

TEST(NvnRebootLeaks, CommandBufferAndSyncRecordsGoWithTheReboot) {
    boot_and_reboot();  // the first calls make the entry-point index and the like, once
    size_t before = heap_in_use();
    for (int boot = 0; boot < 4; boot++) boot_and_reboot();
    if (__lsan_do_recoverable_leak_check) {
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found records the reboots left";
        return;
    }
    // 3 x 256 records a boot take well over 16 KiB; four boots' worth would stay in use.
    size_t after = heap_in_use();
    EXPECT_LT(after, before + 16384) << "in use before " << before << ", after four reboots " << after;
}
