// Numbered submissions on a real device (lavapipe under validation): the timeline against the
// numbers, the slot ring, the upload ring, readbacks, guest pages copied before a submission and
// GPU counter reports.
#include <gtest/gtest.h>
#include <unistd.h>
#include <vk_mem_alloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/exec/counter.h"
#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"
#include "plat/plat.h"
#include "tests/test_util.h"

namespace {

std::mutex g_seen_lock;
std::vector<u64> g_waited;    // numbers vk_wait_seq waited for, in order
std::vector<u64> g_resolved;  // counter reports stored, in order

}  // namespace

// The hang-diagnostics hook sees every wait's number; only the GPU waits are kept (the recorder
// thread notes its submits and presents here too).
void rq_watch(const char* what, u64 seq) {
    if (!what || strncmp(what, "vkWaitSemaphores", 16) != 0) return;
    std::lock_guard<std::mutex> g(g_seen_lock);
    g_waited.push_back(seq);
}

// The pacer's filter sees every resolved report.
u64 pace_end_counter(u64, u64 report, u64 ticks) {
    std::lock_guard<std::mutex> g(g_seen_lock);
    g_resolved.push_back(report);
    return ticks;
}

namespace {

constexpr u64 GUEST_LO = 0x7000000000ull, GUEST_HI = 0x7640000000ull;

zvt::TempDir* g_dir;

class VkSubmitDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_dir = new zvt::TempDir(nullptr, "zv_vksub_");
        ASSERT_FALSE(g_dir->path.empty());
        ASSERT_TRUE(zvt::enter_run_dir(*g_dir));
        setenv("YQVUZURA_HIDDEN", "1", 1);
        // Counter reports are stored into memory only without GPU overlap.
        setenv("YQVUZURA_GPU_OVERLAP", "0", 1);
        static bool reserved = plat_reserve_guest(GUEST_LO, GUEST_HI);
        ASSERT_TRUE(reserved);
        ui_window_init();
    }
    static void TearDownTestSuite() {
        (void)!chdir("/");
        delete g_dir;
    }
    void TearDown() override {
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u);
    }
};

struct Buffer {
    VkBuffer buf = VK_NULL_HANDLE;
    VmaAllocation mem = nullptr;
    Buffer(u64 size) {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        EXPECT_EQ(vmaCreateBuffer(g_vk.vma, &bi, &ai, &buf, &mem, nullptr), VK_SUCCESS);
    }
    ~Buffer() {
        renderer_flush();
        vmaDestroyBuffer(g_vk.vma, buf, mem);
    }
};

void copy(VkCommandBuffer cb, VkBuffer src, u64 src_off, VkBuffer dst, u64 dst_off, u64 size) {
    VkBufferCopy c{src_off, dst_off, size};
    rec_vkCmdCopyBuffer(cb, src, dst, 1, &c);
}

u8 pattern(u64 i, u64 k) { return (u8)(i * 31 + k * 7 + 1); }

constexpr u64 BIG_FILL = 1 << 20;

struct Pending {
    u64 seq;
    u64 i;
    const u8* fill;    // fill_len bytes the GPU filled with i
    u64 fill_len;
    const u8* upload;  // 256 bytes copied from an upload piece
};

bool check(const Pending& p) {
    u32 want = (u32)p.i;
    for (u64 at : {(u64)0, (p.fill_len - 64) / 2 & ~(u64)3, p.fill_len - 64})
        for (u64 k = 0; k < 16; k++)
            if (memcmp(p.fill + at + 4 * k, &want, 4) != 0) return false;
    for (u64 k = 0; k < 256; k++)
        if (p.upload[k] != pattern(p.i, k)) return false;
    return true;
}

TEST_F(VkSubmitDisplay, TenThousandSubmissionsKeepTheTimelineOnTheNumbersAndEveryReadbackItsOwnBytes) {
    Buffer scratch(BIG_FILL * VK_SUBMIT_SLOTS);
    std::atomic<bool> done{false};
    std::atomic<u64> waiter_errors{0}, waits{0};
    // Another thread waits by number the whole time, as game threads do through NVN fences.
    std::thread waiter([&] {
        while (!done.load()) {
            u64 n = renderer_issued_seq();
            vk_wait_why("SyncWait");
            vk_wait_seq(n);
            u64 v = vk_completed_seq();
            // The GPU may finish a submission before the recording thread has counted it.
            if (v < n || v > renderer_issued_seq() + 1) waiter_errors++;
            waits++;
        }
    });
    std::vector<Pending> pending;
    u64 bad = 0, bad_seq = 0;
    for (u64 i = 1; i <= 10000; i++) {
        u64 seq = vk_pending_seq();
        ASSERT_EQ(seq, renderer_issued_seq() + 1);
        u8 bytes[256];
        for (u64 k = 0; k < 256; k++) bytes[k] = pattern(i, k);
        TransientAlloc up = vk_transient_copy(bytes, sizeof bytes, 16);
        // Every tenth readback is large, so the readback buffer wraps round many times.
        u64 fill_len = i % 10 == 0 ? BIG_FILL : 64;
        TransientAlloc rb_fill = vk_readback(fill_len);
        TransientAlloc rb_up = vk_readback(256);
        VkCommandBuffer cb = vk_cmd();
        u64 slot_off = BIG_FILL * (u64)vk_cur_slot();
        rec_vkCmdFillBuffer(cb, scratch.buf, slot_off, fill_len, (u32)i);
        vk_full_barrier(cb);
        copy(cb, scratch.buf, slot_off, rb_fill.buffer, rb_fill.offset, fill_len);
        copy(vk_upload_cmd(), up.buffer, up.offset, rb_up.buffer, rb_up.offset, 256);
        renderer_submit();
        if (renderer_issued_seq() != seq) bad_seq++;
        if (vk_completed_seq() > renderer_issued_seq()) bad_seq++;
        pending.push_back({seq, i, (const u8*)rb_fill.mapped, fill_len, (const u8*)rb_up.mapped});
        // Read each result a few submissions later, while newer requests are in flight.
        if (pending.size() > 16) {
            vk_wait_seq(pending.front().seq);
            if (!check(pending.front())) bad++;
            pending.erase(pending.begin());
        }
    }
    for (const Pending& p : pending) {
        vk_wait_seq(p.seq);
        if (!check(p)) bad++;
    }
    done = true;
    waiter.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(bad_seq, 0u);
    EXPECT_EQ(waiter_errors.load(), 0u);
    EXPECT_GT(waits.load(), 0u);
    renderer_sync();
    EXPECT_EQ(vk_completed_seq(), renderer_issued_seq());
}

TEST_F(VkSubmitDisplay, TheTwentyFifthSubmissionWaitsForTheFirstForItsSlot) {
    Buffer scratch(256);
    renderer_flush();
    WaitRow rows[VK_WAIT_ROWS];
    vk_wait_tab_take(rows);
    u64 first = vk_pending_seq();
    for (int i = 0; i < VK_SUBMIT_SLOTS; i++) {
        rec_vkCmdFillBuffer(vk_cmd(), scratch.buf, 0, 256, (u32)i);
        renderer_submit();
    }
    {
        std::lock_guard<std::mutex> g(g_seen_lock);
        g_waited.clear();
    }
    vk_cmd();
    {
        std::lock_guard<std::mutex> g(g_seen_lock);
        ASSERT_EQ(g_waited.size(), 1u);
        EXPECT_EQ(g_waited[0], first);
    }
    int n = vk_wait_tab_take(rows);
    ASSERT_GE(n, 1);
    bool booked = false;
    for (int i = 0; i < n; i++)
        if (rows[i].reason && strcmp(rows[i].reason, "ring slot") == 0) booked = rows[i].count >= 1;
    EXPECT_TRUE(booked);
    renderer_submit();
}

TEST_F(VkSubmitDisplay, FenceNumbersAndEmptySubmissions) {
    renderer_flush();
    u64 n = renderer_issued_seq();
    EXPECT_EQ(renderer_fence_seq(), n) << "right after a submission";
    renderer_submit();
    EXPECT_EQ(renderer_issued_seq(), n) << "nothing recorded: nothing submitted";
    vk_upload_cmd();
    EXPECT_EQ(renderer_fence_seq(), n + 1) << "recorded, not yet submitted";
    renderer_submit();
    EXPECT_EQ(renderer_issued_seq(), n + 1) << "uploads alone make a submission";
    vk_wait_seq(0);
    // A number never submitted waits for the last one instead.
    vk_wait_seq(n + 100);
    EXPECT_GE(vk_completed_seq(), n + 1);
}

namespace {
// Hands the queue a submission that waits on a gate nobody opens, then waits for it: its number
// was handed to the queue but the GPU never reaches it.
void wait_for_a_submission_that_never_finishes() {
    u64 never = renderer_issued_seq() + 1000;
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO, nullptr,
                                   VK_SEMAPHORE_TYPE_TIMELINE, 0};
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type, 0};
    VkSemaphore gate = VK_NULL_HANDLE;
    vkCreateSemaphore(g_vk.dev, &sci, nullptr, &gate);
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, gate, 1,
                               VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, g_vk.timeline,
                                 never, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    VkSubmitInfo2 si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    rec_vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE);
    rec_wait_submitted(never);
    vk_wait_seq(never);
}
}  // namespace

TEST_F(VkSubmitDisplay, ASubmissionTheGpuNeverFinishesIsFatalAfterTenSeconds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(wait_for_a_submission_that_never_finishes(),
                 "GPU did not finish submission [0-9]+ within 10 s; stopping before reusing in-flight resources");
}

TEST_F(VkSubmitDisplay, AbsurdUploadAndReadbackSizesFailCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A length that would wrap round the active chunk's end must not fit into it.
    EXPECT_DEATH(
        {
            vk_transient(16, 16);
            vk_transient(~0ull - 8, 16);
        },
        "the graphics card ran out of memory for uploads");
    EXPECT_DEATH(vk_readback(~0ull - 8), "vmaCreateBuffer\\(g_vk.vma, &bi, &ai, &buf, &mem, &info\\) failed: -2");
}

TEST_F(VkSubmitDisplay, UploadPiecesAlignAndGrowTheRing) {
    renderer_flush();
    TransientAlloc a = vk_transient(10, 4);
    TransientAlloc b = vk_transient(10, 4);
    EXPECT_EQ(a.buffer, b.buffer);
    EXPECT_EQ(b.offset - a.offset, 16u);
    EXPECT_EQ(a.offset % 16, 0u);
    TransientAlloc c = vk_transient(100, 256);
    EXPECT_EQ(c.offset % 256, 0u);
    TransientAlloc z = vk_transient_copy(nullptr, 0, 4);
    TransientAlloc after = vk_transient(1, 1);
    EXPECT_EQ(after.offset - z.offset, 16u) << "an empty copy takes 16 bytes";

    int chunks = vk_ring_chunks();
    u64 big = (64ull << 20) + 4096;
    TransientAlloc g = vk_transient(big, 16);
    EXPECT_EQ(g.offset, 0u);
    ASSERT_EQ(vk_ring_chunks(), chunks + 1);
    EXPECT_EQ(vk_ring_chunk_size(chunks), big) << "a piece above 64 MiB gets a chunk of its own size";
    memset(g.mapped, 0xAB, big);
    // Every chunk is still in use by the submission being recorded: a new one, no wait.
    TransientAlloc h = vk_transient(big, 16);
    EXPECT_NE(h.buffer, g.buffer);
    EXPECT_EQ(vk_ring_chunks(), chunks + 2);
    vk_upload_cmd();
    renderer_flush();
    renderer_submit();
    // Finished chunks are reused instead of growing the ring.
    vk_transient(big, 16);
    vk_transient(big, 16);
    EXPECT_EQ(vk_ring_chunks(), chunks + 2);
    vk_upload_cmd();
    renderer_submit();
}

// A little uploaded per submission never walks a chunk to its end (touching all its pages): past
// 1 MiB a new submission starts again at the beginning of a chunk the GPU is done with.
TEST_F(VkSubmitDisplay, SmallUploadsPerSubmissionStayInTheFirstPagesOfTheRing) {
    renderer_flush();
    constexpr u64 k_piece = 256 << 10;
    constexpr int k_submissions = 200;  // 50 MiB in all
    u64 highest = 0;
    for (int i = 0; i < k_submissions; i++) {
        TransientAlloc t = vk_transient(k_piece, 16);
        memset(t.mapped, i, k_piece);
        highest = std::max(highest, t.offset + k_piece);
        vk_upload_cmd();
        renderer_submit();
        vk_wait_seq(renderer_issued_seq());
    }
    EXPECT_LE(highest, (1ull << 20) + k_piece);
}

TEST_F(VkSubmitDisplay, ReadbackRegionsNeverOverlapWhileInFlightAndTheBufferGrowsBy16MiB) {
    renderer_flush();
    TransientAlloc first = vk_readback(1);
    u64 cap = vk_readback_capacity();
    EXPECT_GE(cap, 16ull << 20);
    EXPECT_EQ(cap % (16ull << 20), 0u);
    // Requests of one submission and of the next ones all get their own bytes.
    std::vector<TransientAlloc> got{first};
    std::vector<u64> len{1};
    for (int s = 0; s < 3; s++) {
        for (u64 i = 1; i <= 4; i++) {
            got.push_back(vk_readback(1000 * i));
            len.push_back(1000 * i);
        }
        vk_upload_cmd();
        renderer_submit();
    }
    for (size_t i = 0; i < got.size(); i++)
        for (size_t j = i + 1; j < got.size(); j++) {
            if (got[i].buffer != got[j].buffer) continue;
            bool apart = got[i].offset + len[i] <= got[j].offset || got[j].offset + len[j] <= got[i].offset;
            EXPECT_TRUE(apart) << i << " and " << j;
        }
    // One submission asking for more than fits keeps its earlier region intact.
    TransientAlloc half = vk_readback(cap / 2 + 16);
    TransientAlloc more = vk_readback(cap / 2 + 16);
    EXPECT_TRUE(half.buffer != more.buffer || half.offset + cap / 2 + 16 <= more.offset);
    u64 bigger = vk_readback_capacity() + (1ull << 20);
    vk_readback(bigger);
    EXPECT_EQ(vk_readback_capacity(), (bigger + (16ull << 20) - 1) & ~((16ull << 20) - 1));
    vk_upload_cmd();
    renderer_submit();
}

TEST_F(VkSubmitDisplay, WrittenGuestPagesReachTheirGpuCopyBeforeTheSubmission) {
    constexpr u64 PAGES = 16;
    const u64 off = 0x100000000ull;  // 4 GiB into the window
    u8* guest = (u8*)(uintptr_t)(VC_WINDOW_BASE + off);
    u64 page = 0;
    u64 probe[4];
    ASSERT_GE(plat_written_pages(VC_WINDOW_BASE + off, PAGES * VC_PAGE, probe, 4, &page), 0)
        << "page tracking works here";
    Buffer gpu(PAGES * VC_PAGE);
    VcRecord rec{off, off + PAGES * VC_PAGE, 0, gpu.buf};
    memset(guest, 0x11, PAGES * VC_PAGE);
    ASSERT_TRUE(vc_pend(&rec));
    vk_cmd();
    renderer_flush();
    EXPECT_NE(rec.gen, 0u);
    // Overwrite the GPU copy, then write two pages on the CPU: only those two come across.
    rec_vkCmdFillBuffer(vk_cmd(), gpu.buf, 0, PAGES * VC_PAGE, 0xEEEEEEEE);
    renderer_flush();
    memset(guest + 3 * VC_PAGE, 0x33, VC_PAGE);
    guest[9 * VC_PAGE + 100] = 0x99;
    ASSERT_TRUE(vc_pend(&rec));
    TransientAlloc rb = vk_readback(PAGES * VC_PAGE);
    VkCommandBuffer cb = vk_cmd();
    copy(cb, gpu.buf, 0, rb.buffer, rb.offset, PAGES * VC_PAGE);
    renderer_flush();
    const u8* got = (const u8*)rb.mapped;
    for (u64 p = 0; p < PAGES; p++) {
        SCOPED_TRACE(p);
        u8 want = p == 3 ? 0x33 : p == 9 ? 0x11 : 0xEE;
        EXPECT_EQ(got[p * VC_PAGE], want);
        if (p == 9) {
            EXPECT_EQ(got[p * VC_PAGE + 100], 0x99);
        }
    }
}

TEST_F(VkSubmitDisplay, CounterReportsGetGpuTimesOldestSubmissionFirstAndTheSixtyFifthKeepsItsValue) {
    ASSERT_EQ(counter_mode(), COUNTER_GPU) << "lavapipe has timestamps";
    renderer_flush();
    std::vector<NvnCounterReport> reports(65 + 3);
    for (NvnCounterReport& r : reports) r = {7, 0x5EED};
    {
        std::lock_guard<std::mutex> g(g_seen_lock);
        g_resolved.clear();
    }
    VkCommandBuffer cb = vk_cmd();
    for (int i = 0; i < 65; i++) {
        bool recorded = cq_record(cb, (u64)(uintptr_t)&reports[i]);
        EXPECT_EQ(recorded, i < 64) << i;
    }
    renderer_submit();
    u64 first = renderer_issued_seq();
    cb = vk_cmd();
    for (int i = 65; i < 68; i++) EXPECT_TRUE(cq_record(cb, (u64)(uintptr_t)&reports[i]));
    renderer_submit();
    vk_wait_seq(renderer_issued_seq());
    EXPECT_GT(first, 0u);
    for (int i = 0; i < 68; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].value, 7u);
        if (i == 64) {
            EXPECT_EQ(reports[i].timestamp, 0x5EEDu);
        } else {
            EXPECT_NE(reports[i].timestamp, 0x5EEDu);
        }
    }
    std::lock_guard<std::mutex> g(g_seen_lock);
    ASSERT_EQ(g_resolved.size(), 67u);
    for (int i = 0; i < 64; i++) EXPECT_EQ(g_resolved[i], (u64)(uintptr_t)&reports[i]);
    for (int i = 65; i < 68; i++) EXPECT_EQ(g_resolved[i - 1], (u64)(uintptr_t)&reports[i]);
    // Timestamps of one submission follow the GPU's order.
    for (int i = 1; i < 64; i++) EXPECT_GE(reports[i].timestamp, reports[i - 1].timestamp);
}

TEST_F(VkSubmitDisplay, TheGpuTimerCountsGameWork) {
    ASSERT_TRUE(vk_gpu_timer_on());
    Buffer scratch(1 << 20);
    i64 before = vk_gpu_total_ns();
    // Enough submissions that every slot comes round and folds its timestamps.
    for (int i = 0; i < 3 * VK_SUBMIT_SLOTS; i++) {
        rec_vkCmdFillBuffer(vk_cmd(), scratch.buf, 0, 1 << 20, (u32)i);
        renderer_submit();
    }
    EXPECT_GT(vk_gpu_total_ns(), before);
    EXPECT_GE(pace_gpu_ns(), vk_gpu_total_ns());
    i64 split[4];
    EXPECT_TRUE(vk_gpu_split_ns(split));
    // A window frame: its window part is timed and closes a frame span.
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
    VkSemaphore acquired;
    ASSERT_EQ(vkCreateSemaphore(g_vk.dev, &sci, nullptr, &acquired), VK_SUCCESS);
    VkSemaphoreSubmitInfo sig{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, acquired, 0,
                              VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0};
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 0, nullptr, 1, &sig};
    i64 frame_before[4];
    vk_gpu_split_ns(frame_before);
    rec_vkCmdFillBuffer(vk_cmd(), scratch.buf, 0, 1 << 20, 1);
    renderer_submit();
    ASSERT_EQ(rec_vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    vk_cmd();
    vk_gpu_timer_window_start();
    rec_vkCmdFillBuffer(vk_cmd(), scratch.buf, 0, 1 << 20, 2);
    vk_submit_extra(acquired, VK_NULL_HANDLE);
    for (int i = 0; i < VK_SUBMIT_SLOTS; i++) {
        vk_upload_cmd();
        renderer_submit();
    }
    renderer_flush();
    i64 frame_after[4];
    vk_gpu_split_ns(frame_after);
    EXPECT_GT(frame_after[1], frame_before[1]) << "window time";
    EXPECT_GT(frame_after[2], frame_before[2]) << "span";
    EXPECT_EQ(frame_after[3], frame_before[3] + 1) << "frames";
    EXPECT_GE(frame_after[2] - frame_before[2], frame_after[1] - frame_before[1]);
    vkDestroySemaphore(g_vk.dev, acquired, nullptr);
    RendererHud hud;
    EXPECT_STREQ(renderer_hud(&hud), "Vulkan");
    EXPECT_EQ(hud.gpu_ms, -1);
    EXPECT_STREQ(hud.gpu_name, g_vk.props.deviceName);
}

}  // namespace
