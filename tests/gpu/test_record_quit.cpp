// The recorder's switches, and its quit in the middle of traffic (a quit is for the rest of the
// process, so it has this program to itself).
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/device/device.h"
#include "tests/gpu/record_test_util.h"

namespace {

using namespace rect;

TEST(RecordSwitches, TheRecorderIsOnUnlessTurnedOffOrOnAnArmGpu) {
    constexpr u32 ARM = 0x13B5, OTHER = 0x10DE;
    struct Case {
        const char* value;
        u32 vendor;
        // The arm column is what the out parameter should hold: true only where the vendor alone
        // turned the recorder off. An explicit "1" wins over the vendor and leaves it false.
        bool on, arm;
    } cases[] = {
        {nullptr, OTHER, true, false}, {nullptr, ARM, false, true}, {"1", ARM, true, false},
        {"0", OTHER, false, false},    {"00", OTHER, false, false}, {"0x0", OTHER, false, false},
        {"", OTHER, false, false},     {"yes", OTHER, true, false}, {"2", OTHER, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Starts as true, so a call that never writes it fails the cases that expect false.
        bool arm = true;
        EXPECT_EQ(rec_decide_on(c.value, c.vendor, &arm), c.on);
        EXPECT_EQ(arm, c.arm);
    }
}

TEST(RecordSwitches, TheRingIsAPowerOfTwoMebibytesDefaulting16) {
    // Other sizes round down to a power of two, 24 to 16 and 100 to 64. Zero, negative and
    // non-numeric values give 16, and the largest result is 1024.
    struct Case {
        const char* value;
        u64 mib;
    } cases[] = {{nullptr, 16}, {"24", 16}, {"1", 1}, {"0", 16}, {"-3", 16}, {"x", 16}, {"64", 64}, {"100", 64},
                 {"99999999", 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(rec_decide_ring_bytes(c.value), c.mib << 20);
    }
}

// Atomic because the recorder thread adds to it while the test reads it.
std::atomic<u64> g_replayed{0};

void count_run(void*) { g_replayed.fetch_add(1); }

TEST(RecordQuit, NothingRecordedAfterTheQuitReachesVulkan) {
    start_recorder(true);
    ASSERT_TRUE(rec_on());
    // rec_submitted follows the value signalled on this semaphore, which is why submission n
    // signals n.
    g_vk.timeline = (VkSemaphore)0x7100;
    auto submit = [](u64 n) {
        VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, g_vk.timeline, n, 0, 0};
        VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 0, nullptr, 1, &sig};
        rec_vkQueueSubmit2((VkQueue)0x5150, 1, &si, VK_NULL_HANDLE);
    };
    auto traffic = [&submit](u64 from, u64 to) {
        for (u64 n = from; n <= to; n++) {
            for (int i = 0; i < 500; i++) {
                // The payload stays unwritten; count_run ignores it.
                rec_push(count_run, 8, 64);
                rec_publish();
            }
            submit(n);
        }
    };
    traffic(1, 10);
    rec_drain();
    EXPECT_EQ(g_replayed.load(), 10u * 500);
    EXPECT_EQ(rec_submitted(), 10u);
    // A quit with traffic in flight: whatever the thread had not reached is passed over.
    traffic(11, 20);
    rec_quit();
    // Read after the quit, so these two values are final and can be compared again at the end.
    u64 replayed = g_replayed.load();
    u64 submitted = rec_submitted();
    EXPECT_GE(replayed, 10u * 500);
    EXPECT_LE(replayed, 20u * 500);
    EXPECT_LE(submitted, 20u);
    // Clears the earlier submissions, so anything captured from here on came from after the quit.
    reset_capture();
    for (u64 n = 21; n <= 30; n++) {
        rec_push(count_run, 8, 64);
        rec_vkCmdDraw((VkCommandBuffer)0xCB, 3, 1, 0, 0);
        submit(n);
        VkSwapchainKHR sc = (VkSwapchainKHR)0x5C00;
        u32 index = 0;
        VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 0, nullptr, 1, &sc, &index, nullptr};
        rec_vkQueuePresentKHR((VkQueue)0x5150, &pi);
    }
    // Has to return although the recorder has quit; otherwise the test would hang here.
    rec_drain();
    EXPECT_EQ(g_replayed.load(), replayed);
    EXPECT_EQ(rec_submitted(), submitted);
    EXPECT_TRUE(g_calls.empty());
}

}  // namespace
