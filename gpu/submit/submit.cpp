// Numbered submissions, the slot ring, waits by number and the NVN fence backends.
#include "gpu/submit/submit.h"

#include <mutex>

#include "core/fatal.h"
#include "plat/log.h"
#include "nvn/nvn.h"
#include "gpu/exec/counter.h"
#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/internal.h"
#include "gpu/submit/seams.h"
#include "plat/plat.h"

// Turns recorded work into numbered submissions and lets threads wait for those numbers. sub
// claims the current slot, vk_cmd and vk_upload_cmd open its buffers, and vk_submit_extra closes
// them, hands them to the recorder, publishes the number and moves on to the next slot. Waits end
// in vk_wait_seq, which first waits for the recorder to queue the submission and then for the
// timeline semaphore. A fence takes its number from renderer_fence_seq, and renderer_wait_seq may
// put its wait off by one fence, remembered in deferred_seq.
#define LOG_AREA "[vk] "

namespace {

// The text in wait_failed says 10 s and has to change with this value.
constexpr u64 WAIT_LIMIT_NS = 10'000'000'000ull;

// Guards submit_seq's writes, cur_sub, deferred_seq and the slots' begun flags and numbers. Never
// held while calling the recorder, waiting or taking another lock.
std::mutex seq_lock;
// Written only under seq_lock; atomic so vk_pending_seq may read it without the lock.
std::atomic<u64> submit_seq{0};
SubmitSlot subs[VK_SUBMIT_SLOTS];
int cur_sub;
u64 deferred_seq;

thread_local const char* t_wait_why;
std::mutex wait_tab_lock;
// Rows fill from the front; a null reason marks a free row.
WaitRow wait_tab[VK_WAIT_ROWS];

int s_prof = -1;

u64 seq_locked_read() {
    std::lock_guard<std::mutex> g(seq_lock);
    return submit_seq.load(std::memory_order_relaxed);
}

// One-time use fits the slots: a buffer is submitted once and recorded afresh after the slot is
// claimed again.
void begin_cb(VkCommandBuffer cb) {
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VK_CHECK(rec_vkBeginCommandBuffer(cb, &bi));
}

// The begun flags are set under the lock because renderer_fence_seq reads them from other threads.
void set_flag(u8* flag) {
    std::lock_guard<std::mutex> g(seq_lock);
    *flag = 1;
}

// With early reset: command buffers of finished submissions go back to the pool right away.
void early_resets(SubmitSlot* just_submitted) {
    just_submitted->reset_pending = 1;
    u64 v = vk_completed_seq();
    for (SubmitSlot& s : subs) {
        // If 10, 11 and 12 are pending and the timeline reads 11, the buffers of 10 and 11 are
        // reset and 12 stays pending for a later call.
        if (!s.reset_pending || s.seq > v) continue;
        VK_CHECK(rec_vkResetCommandBuffer(s.main, 0));
        VK_CHECK(rec_vkResetCommandBuffer(s.upload, 0));
        s.reset_pending = 0;
    }
}

// Fills si with pointers to wait, signals and cbs, so the caller has to keep them alive through
// the submit call. signals needs room for two entries.
void submit_info(VkSubmitInfo2* si, VkSemaphoreSubmitInfo* wait, VkSemaphoreSubmitInfo* signals,
                 VkCommandBufferSubmitInfo* cbs, u32 ncb, VkSemaphore wait_sem, VkSemaphore signal_sem,
                 u64 n) {
    *si = {};
    si->sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2;
    if (wait_sem) {
        *wait = {};
        wait->sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
        wait->semaphore = wait_sem;
        wait->stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        si->waitSemaphoreInfoCount = 1;
        si->pWaitSemaphoreInfos = wait;
    }
    si->commandBufferInfoCount = ncb;
    si->pCommandBufferInfos = cbs;
    signals[0] = {};
    signals[0].sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO;
    signals[0].semaphore = g_vk.timeline;
    signals[0].value = n;
    // Signalled after all commands, so the timeline reaches n only when both command buffers have
    // finished.
    signals[0].stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    si->signalSemaphoreInfoCount = 1;
    if (signal_sem) {
        signals[1] = signals[0];
        signals[1].semaphore = signal_sem;
        // Vulkan ignores the value for a binary semaphore; the copied n would mean nothing here.
        signals[1].value = 0;
        si->signalSemaphoreInfoCount = 2;
    }
    si->pSignalSemaphoreInfos = signals;
}

// A timeout stops without the device-loss trace; any other failed result prints the trace and the
// fault report first. Neither path returns, so callers may assume success after it.
[[noreturn]] void wait_failed(VkResult r, u64 n) {
    if (r == VK_TIMEOUT) {
        rt_fatal_msg(LOG_AREA "GPU did not finish submission %llu within 10 s; stopping before reusing "
                              "in-flight resources\n",
                     (unsigned long long)n);
        rt_fatal_trace();
    }
    vk_devlost_dump();
    vk_device_fault_report();
    rt_fatal_msg("vkWaitSemaphores: %d (device lost)\n", (int)r);
    rt_fatal_trace();
}

}  // namespace

bool vk_profiling() { return rt_env_flag(&s_prof, "YQVUZURA_VK_PROF"); }

void vk_submit_init() {
    static bool done;
    if (done) return;
    done = true;
    VkCommandBuffer cbs[2 * VK_SUBMIT_SLOTS];
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = g_vk.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 2 * VK_SUBMIT_SLOTS;
    VK_CHECK(vkAllocateCommandBuffers(g_vk.dev, &ai, cbs));
    for (int i = 0; i < VK_SUBMIT_SLOTS; i++) {
        // Buffers are handed out in pairs: slot 3 gets cbs[6] as main and cbs[7] as upload.
        subs[i].main = cbs[2 * i];
        subs[i].upload = cbs[2 * i + 1];
    }
    vk_gpu_timer_init();
}

u64 vk_completed_seq() {
    u64 v = 0;
    VK_CHECK(vkGetSemaphoreCounterValue(g_vk.dev, g_vk.timeline, &v));
    return v;
}

// The acquire pairs with the release store in vk_submit_extra. After submission 41 is published
// this gives 42.
u64 vk_pending_seq() { return submit_seq.load(std::memory_order_acquire) + 1; }
u64 renderer_issued_seq() { return seq_locked_read(); }
u64 renderer_submit_seq() { return rec_submitted(); }
void vk_wait_why(const char* reason) { t_wait_why = reason; }
int vk_cur_slot() { return cur_sub; }

void vk_wait_book(const char* reason, u64 ns) {
    std::lock_guard<std::mutex> g(wait_tab_lock);
    for (WaitRow& row : wait_tab) {
        // Reasons are compared by address, not by text, so equal strings at different addresses
        // take separate rows.
        if (row.reason && row.reason != reason) continue;
        row.reason = reason;
        row.ns += ns;
        row.count++;
        return;
    }
}

int vk_wait_tab_take(WaitRow out[VK_WAIT_ROWS]) {
    std::lock_guard<std::mutex> g(wait_tab_lock);
    int n = 0;
    for (int i = 0; i < VK_WAIT_ROWS; i++) {
        out[i] = wait_tab[i];
        if (wait_tab[i].reason) n = i + 1;
        wait_tab[i] = {};
    }
    return n;
}

void vk_wait_seq(u64 n) {
    if (n == 0) {
        t_wait_why = nullptr;
        return;
    }
    // The recorder may lag behind the issued numbers. Only in that case can n be one that was
    // never issued, so the clamp is checked here.
    if (rec_submitted() < n) {
        u64 last = seq_locked_read();
        if (n > last) {
            RT_LOG_CAPPED(5, LOG_AREA "wait for submission %llu, only %llu queued\n", (unsigned long long)n,
                          (unsigned long long)last);
            // With 47 as the last issued number, a wait for 50 becomes a wait for 47; waiting for
            // 50 itself could run into the fatal time limit.
            n = last;
            if (n == 0) {
                t_wait_why = nullptr;
                return;
            }
        }
        // Done before the clock starts, so recorder delay counts neither towards the 10 s limit
        // nor towards the booked GPU wait.
        rec_wait_submitted(n);
    }
    u64 t0 = plat_now_ns();
    rq_watch("vkWaitSemaphores (GPU submission)", n);
    VkSemaphoreWaitInfo wi{};
    wi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wi.semaphoreCount = 1;
    wi.pSemaphores = &g_vk.timeline;
    wi.pValues = &n;
    VkResult r = vkWaitSemaphores(g_vk.dev, &wi, WAIT_LIMIT_NS);
    rq_watch(nullptr, 0);
    u64 ns = plat_now_ns() - t0;
    g_rstat.stat_wait_ns.fetch_add(ns, std::memory_order_relaxed);
    g_rstat.cum_wait.fetch_add(ns, std::memory_order_relaxed);
    const char* why = t_wait_why ? t_wait_why : "other";
    t_wait_why = nullptr;
    vk_wait_book(why, ns);
    if (r != VK_SUCCESS) wait_failed(r, n);
    cq_resolve_done(n);
}

SubmitSlot* sub() {
    SubmitSlot* s = &subs[cur_sub];
    u64 next = submit_seq.load(std::memory_order_relaxed) + 1;
    // Already claimed for the pending number. Otherwise the slot still holds its previous use:
    // submission 25 lands on the slot of submission 1 and has to wait for it.
    if (s->seq == next) return s;
    if (s->seq) {
        u64 t0 = plat_now_ns();
        t_wait_why = "ring slot";
        vk_wait_seq(s->seq);
        if (vk_profiling()) stat_add(g_rstat.prof_slot_wait, plat_now_ns() - t0);
    }
    cq_resolve_done(s->seq);
    if (s->timer_written) vk_gpu_timer_fold(s, cur_sub);
    rec_reset_pools(cur_sub);
    // Taken only after the waiting is done. Flags and number change together, so
    // renderer_fence_seq never pairs the new number with old flags.
    std::lock_guard<std::mutex> g(seq_lock);
    s->main_begun = s->upload_begun = 0;
    s->reset_pending = 0;
    s->seq = next;
    return s;
}

VkCommandBuffer vk_cmd() {
    SubmitSlot* s = sub();
    if (s->main_begun) return s->main;
    begin_cb(s->main);
    set_flag(&s->main_begun);
    // A freshly begun command buffer inherits no dynamic state, so remembered values must not
    // suppress setting it again.
    vk_dyn_state_forget();
    cq_prepare(s->main, cur_sub, s->seq);
    gp_mark(s->main, "(submission start; includes GPU idle before it)");
    if (vk_gpu_timer_on()) {
        vk_gpu_timer_begin(s->main, cur_sub);
        s->timer_written = 1;
        // The window query was reset with the others: a mark from the slot's last use is void.
        s->window_mark = 0;
    }
    return s->main;
}

VkCommandBuffer vk_upload_cmd() {
    SubmitSlot* s = sub();
    if (s->upload_begun) return s->upload;
    begin_cb(s->upload);
    set_flag(&s->upload_begun);
    // Orders the uploads after work of earlier submissions that may still use the same memory. The
    // matching barrier at the end of the buffer, in vk_submit_extra, makes them visible to main.
    vk_barrier_ex(s->upload, 0);
    return s->upload;
}

void vk_submit_extra(VkSemaphore wait_semaphore, VkSemaphore signal_semaphore) {
    // A command buffer cannot be ended inside a rendering pass, so the pass is closed first.
    vk_end_pass_at(0);
    SubmitSlot* s = sub();
    if (!s->main_begun && !s->upload_begun && !wait_semaphore && !signal_semaphore) return;
    // Runs before either buffer is ended, because the page copies belong to this submission.
    vc_flush();
    VkCommandBufferSubmitInfo cbs[2] = {};
    u32 ncb = 0;
    if (s->upload_begun) {
        vk_full_barrier(s->upload);
        VK_CHECK(rec_vkEndCommandBuffer(s->upload));
        cbs[ncb++].commandBuffer = s->upload;
    }
    // Main is submitted even when only uploads or semaphores are present, so it has to be begun
    // here if nothing was recorded into it.
    vk_cmd();
    s->frame_wait = wait_semaphore != VK_NULL_HANDLE;
    s->in_between = interp_in_between();
    if (!wait_semaphore) s->window_mark = 0;
    if (s->timer_written) vk_gpu_timer_end(s, cur_sub);
    VK_CHECK(rec_vkEndCommandBuffer(s->main));
    cbs[ncb++].commandBuffer = s->main;
    for (u32 i = 0; i < ncb; i++) cbs[i].sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO;

    u64 n = submit_seq.load(std::memory_order_relaxed) + 1;
    VkSubmitInfo2 si;
    VkSemaphoreSubmitInfo wait, signals[2];
    submit_info(&si, &wait, signals, cbs, ncb, wait_semaphore, signal_semaphore, n);
    dl_note("submit %llu", (unsigned long long)n);
    VK_CHECK(rec_vkQueueSubmit2(g_vk.queue, 1, &si, VK_NULL_HANDLE));
    {
        // Published after the hand-over to the recorder, so a thread that reads n can wait for it
        // without waiting on something never queued. The slot index moves under the same lock to
        // keep the pair consistent for renderer_fence_seq.
        std::lock_guard<std::mutex> g(seq_lock);
        submit_seq.store(n, std::memory_order_release);
        cur_sub = (cur_sub + 1) % VK_SUBMIT_SLOTS;
    }
    if (g_vk.cb_early_reset) early_resets(s);
    stat_add(g_rstat.stat_flushes, 1);
    stat_add(g_rstat.cum_submits, 1);
    g_rstat.passes_in_sub.store(0, std::memory_order_relaxed);
    gmir_merge_if_present();
    vk_collect_dead();
    if (signal_semaphore) vk_chunk_misses();
}

void renderer_submit() { vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE); }

void renderer_flush() {
    vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
    // Set after the submit, because claiming a slot there may itself wait and use up the caller's
    // reason.
    if (!t_wait_why) t_wait_why = "flush";
    vk_wait_seq(seq_locked_read());
    {
        std::lock_guard<std::mutex> g(seq_lock);
        // The wait covered the issued submissions, so a put-off fence has nothing left to wait
        // for.
        deferred_seq = 0;
    }
    gmir_merge_if_present();
}

void renderer_sync() {
    u64 n = seq_locked_read();
    t_wait_why = "QueueFinish / sync all";
    vk_wait_seq(n);
    {
        std::lock_guard<std::mutex> g(seq_lock);
        deferred_seq = 0;
    }
    gmir_merge_if_present();
}

u64 renderer_fence_seq() {
    std::lock_guard<std::mutex> g(seq_lock);
    u64 n = submit_seq.load(std::memory_order_relaxed);
    const SubmitSlot& s = subs[cur_sub];
    // The number check matters: a slot not yet reclaimed keeps the begun flags of its last use.
    // With 7 submitted, an open slot gives 8 and an untouched one gives 7.
    if (s.seq == n + 1 && (s.main_begun || s.upload_begun)) n++;
    return n;
}

bool renderer_seq_done(u64 n) {
    // As renderer_wait_seq: a number never submitted stands for the last one submitted.
    u64 last = seq_locked_read();
    return vk_completed_seq() >= (n < last ? n : last);
}

// A new unfinished fence is put off and the previously put-off one is waited for instead. With v =
// 4 and nothing deferred, t = 5 returns no wait and stores 5; then t = 6 stores 6 and waits for 5.
// Asking for 5 a second time while it is still deferred waits for 5 itself and clears it.
OverlapWait overlap_wait_decide(u64 t, u64 v, u64* deferred) {
    u64 d = *deferred;
    if (t > v && t > d) {
        *deferred = t;
        return d > v ? OverlapWait{true, d} : OverlapWait{false, 0};
    }
    if (t > v) {
        if (t == d) *deferred = 0;
        return {true, t};
    }
    if (t >= d) *deferred = 0;
    return {false, 0};
}

void renderer_wait_seq(u64 n) {
    if (n == 0) return;
    u64 last = seq_locked_read();
    t_wait_why = n > last ? "SyncWait (fence not submitted yet)" : "SyncWait";
    u64 t = n < last ? n : last;
    if (!overlap_on()) {
        vk_wait_seq(t);
    } else {
        // Read outside the lock, which is not held across other calls. A stale value is only too
        // low and costs at most a short wait.
        u64 v = vk_completed_seq();
        OverlapWait w;
        {
            std::lock_guard<std::mutex> g(seq_lock);
            w = overlap_wait_decide(t, v, &deferred_seq);
        }
        if (w.wait) {
            vk_wait_seq(w.seq);
        } else {
            g_rstat.stat_deferred.fetch_add(1, std::memory_order_relaxed);
            // No wait follows to consume the reason, so it is cleared here. Counter reports are
            // resolved only up to v, which is known to be complete, not up to t.
            t_wait_why = nullptr;
            cq_resolve_done(v);
        }
    }
    gw_inv_drop_done(vk_completed_seq());
    gmir_merge_if_present();
}

void vk_chunk_misses_in(const ChunkTableOps& t) {
    if (!t.lazy_active()) return;
    for (int i = 0, n = t.count(); i < n; i++) {
        u32 lowest = 0;
        u32 count = t.take_misses(i, &lowest);
        if (!count) continue;
        stat_add(g_rstat.stat_chunk_misses, count);
        u64 off = t.offset(i);
        RT_LOG_CAPPED(40,
                      LOG_AREA "guest heap chunk %d (+%llu MB): %u shader accesses before its import, lowest %llx: "
                               "imported for the next frame\n",
                      i, (unsigned long long)(off >> 20), count,
                      (unsigned long long)(VC_WINDOW_BASE + 4ull * lowest));
        // A miss in chunk 3 imports 3 and 4 unless already imported; the last chunk has no
        // successor. Chunks beyond the window are not imported here but are still remembered.
        if (off < VC_WINDOW_SIZE) {
            for (int j = i; j <= i + 1 && j < n; j++)
                if (!t.imported(j)) t.import(j);
        }
        t.remember(i);
    }
}

void vk_chunk_misses() {
    static const ChunkTableOps k_heap = {gc_lazy_active, gc_chunk_count, gc_chunk_offset, gc_take_misses,
                                         gc_imported,    gc_import,      gc_remember};
    vk_chunk_misses_in(k_heap);
}

VkDescriptorSet vk_alloc_set(VkDescriptorSetLayout layout) {
    // Claims the slot first: a claim made later would reset the slot's pools under the new set.
    sub();
    return rec_alloc_set(cur_sub, layout);
}

void vk_end_pass() { vk_end_pass_at(0); }

int renderer_origin_lower_left() { return nvn_window_origin() == 0 ? 1 : 0; }

u64 submit_deferred_seq() {
    std::lock_guard<std::mutex> g(seq_lock);
    return deferred_seq;
}
