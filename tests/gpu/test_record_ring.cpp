// The recorder's ring under traffic, with fake replays: order and contents kept, filler packets at
// the wrap, a full ring holding the producer back, drains in the middle of traffic. Built for
// ThreadSanitizer too (test_record_ring_tsan in the tree scripts/test.sh builds with ZV_KERNEL_TSAN).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gpu/device/device.h"
#include "tests/gpu/record_test_util.h"

namespace {

// What a fake replay checks: packets arrive in order, with their bytes intact, and a packet after
// the wrap starts at the beginning of the ring.
struct Fake {
    u64 seq;
    u64 var;  // variable bytes that follow, a pattern of seq
};

std::atomic<u64> g_replayed{0};
std::atomic<u64> g_errors{0};
std::atomic<u64> g_wraps{0};
std::atomic<int> g_gate{1};  // 0: the replay of a gated packet waits
const u8* g_last = nullptr;  // recorder thread only

u8 pattern_byte(u64 seq, u64 i) { return (u8)(seq * 131 + i * 7); }

void fake_run(void* p) {
    Fake* f = (Fake*)p;
    const u8* at = (const u8*)p - REC_HEADER;
    if (g_last && at < g_last) {
        g_wraps.fetch_add(1);
        if (at != g_rec.ring) g_errors.fetch_add(1);
    }
    g_last = at;
    if (f->seq != g_replayed.load(std::memory_order_relaxed)) g_errors.fetch_add(1);
    const u8* v = (const u8*)p + rec_align16(sizeof(Fake));
    for (u64 i = 0; i < f->var; i++)
        if (v[i] != pattern_byte(f->seq, i)) {
            g_errors.fetch_add(1);
            break;
        }
    g_replayed.fetch_add(1, std::memory_order_release);
}

void gated_run(void* p) {
    while (!g_gate.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fake_run(p);
}

// The producer's side of one fake packet.
void push_fake(u64 seq, u64 var, RecReplay run = fake_run) {
    Fake* f = (Fake*)rec_push(run, sizeof(Fake), var);
    f->seq = seq;
    f->var = var;
    u8* v = (u8*)f + rec_align16(sizeof(Fake));
    for (u64 i = 0; i < var; i++) v[i] = pattern_byte(seq, i);
    rec_publish();
}

// Sizes shaped like a frame: mostly small commands, some arrays, now and then a large upload.
u64 size_for(u64 i) {
    u64 x = (i * 2654435761u) >> 7;
    if (x % 97 == 0) return 40000 + x % 20000;
    if (x % 7 == 0) return 200 + x % 1800;
    return x % 48;
}

class RecordRing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rect::start_recorder(true, 1);
    }
    void SetUp() override {
        ASSERT_TRUE(rec_on());
        rec_drain();
        g_replayed = 0;
        g_errors = 0;
        g_wraps = 0;
        g_gate = 1;
    }
};

TEST_F(RecordRing, IsOneMebibyteAsAsked) { EXPECT_EQ(g_rec.cap, 1u << 20); }

TEST_F(RecordRing, KeepsOrderAndBytesWithFillersAtTheWrap) {
    const u64 n = 60000;
    std::thread producer([n] {
        for (u64 i = 0; i < n; i++) push_fake(i, size_for(i));
        rec_drain();
    });
    producer.join();
    EXPECT_EQ(g_replayed.load(), n);
    EXPECT_EQ(g_errors.load(), 0u);
    EXPECT_GT(g_wraps.load(), 10u);
}

TEST_F(RecordRing, DrainInTheMiddleOfTrafficLeavesNothingBehind) {
    std::atomic<u64> bad{0};
    std::thread producer([&bad] {
        for (u64 i = 0; i < 20000; i++) {
            push_fake(i, size_for(i));
            if (i % 997 == 0) {
                rec_drain();
                if (g_replayed.load(std::memory_order_acquire) != i + 1) bad.fetch_add(1);
            }
        }
        rec_drain();
    });
    producer.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(g_replayed.load(), 20000u);
    EXPECT_EQ(g_errors.load(), 0u);
}

TEST_F(RecordRing, AFullRingHoldsTheProducerUntilTheThreadCatchesUp) {
    RecStats before;
    rec_stats_take(&before);
    const u64 big = 65536;  // 65568-byte packets: at most 15 fit beside the gated one
    const u64 total = 40;
    std::atomic<u64> pushed{0};
    g_gate = 0;
    std::thread producer([&] {
        push_fake(0, 0, gated_run);
        rec_publish_now();
        for (u64 i = 1; i <= total; i++) {
            push_fake(i, big);
            pushed.fetch_add(1);
        }
        rec_drain();
    });
    while (pushed.load() < 14) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_LE(pushed.load(), 15u);
    g_gate = 1;
    producer.join();
    EXPECT_EQ(g_replayed.load(), total + 1);
    EXPECT_EQ(g_errors.load(), 0u);
    RecStats st;
    rec_stats_take(&st);
    EXPECT_GE(st.ring_full_waits, 1u);
    EXPECT_GE(st.packets, total + 1);
}

TEST_F(RecordRing, ADrainWithNothingOutstandingIsNotCounted) {
    RecStats st;
    rec_stats_take(&st);
    rec_drain();
    rec_drain();
    rec_stats_take(&st);
    EXPECT_EQ(st.drains, 0u);
    EXPECT_EQ(st.packets, 0u);
}

TEST_F(RecordRing, SubmissionsAndPresentsAreWaitedForByNumber) {
    g_vk.timeline = (VkSemaphore)0x7100;
    u64 base = rec_submitted();
    u64 presents = rec_presents_queued();
    std::thread producer([base] {
        for (u64 k = 1; k <= 50; k++) {
            for (u64 i = 0; i < 30; i++) push_fake(0, 0, [](void*) {});
            VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, g_vk.timeline, base + k, 0, 0};
            VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 0, nullptr, 1, &sig};
            rec_vkQueueSubmit2((VkQueue)0x5150, 1, &si, VK_NULL_HANDLE);
            VkSwapchainKHR sc = (VkSwapchainKHR)0x5C00;
            u32 index = (u32)k % 3;
            VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 0, nullptr, 1, &sc, &index, nullptr};
            rec_vkQueuePresentKHR((VkQueue)0x5150, &pi);
        }
    });
    // Waits from another thread than the one recording.
    rec_wait_submitted(base + 50);
    EXPECT_GE(rec_submitted(), base + 50);
    rec_wait_presents(presents + 50);
    producer.join();
    EXPECT_EQ(rec_presents_queued(), presents + 50);
    rec_drain();
    EXPECT_EQ(rec_submitted(), base + 50);
    g_vk.timeline = VK_NULL_HANDLE;
}

TEST_F(RecordRing, ASecondThreadWritingWhileAPacketIsOpenIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // A packet left open by one thread (pushed, not yet through its publication step)...
            std::thread([] { rec_push(fake_run, sizeof(Fake), 0); }).join();
            // ...and another thread's packet beside it.
            push_fake(0, 0);
        },
        "recorder: two threads write packets at once");
    // One thread after another is one producer at a time.
    std::thread([] { push_fake(0, 16); }).join();
    push_fake(1, 16);
    rec_drain();
    EXPECT_EQ(g_replayed.load(), 2u);
    EXPECT_EQ(g_errors.load(), 0u);
}

TEST_F(RecordRing, APacketOverAQuarterOfTheRingIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            rec_push(fake_run, 16, g_rec.cap / 4);
        },
        "recorder: a packet of 262176 bytes does not fit the ring");
}

}  // namespace
