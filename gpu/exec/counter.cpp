// GPU counter reports: timestamp queries per submission slot, resolved into guest memory.
#include "gpu/exec/counter.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frame/pace.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/seams.h"
#include "plat/plat.h"

// Measures counter reports with GPU timestamp queries and converts the results to ticks on the
// host's time line. cq_prepare must ready a slot before cq_record can add queries to it, and
// cq_resolve_done later reads them back once their submission is done. The slots, the clock offset
// and the last-report state are shared between the recording and resolving threads, so they are
// used under cq_lock.
#define LOG_AREA "[counter] "

std::atomic<u64> g_last_gpu_frame_ticks{0};

namespace {

constexpr u64 TICKS_PER_SECOND = 614'400'000;

struct CounterQuerySlot {
    VkQueryPool pool;
    u32 used;
    u64 seq;
    u64 reports[CQ_QUERIES];
};

std::mutex cq_lock;
CounterQuerySlot cq[VK_SUBMIT_SLOTS];
bool cq_pool_tried[VK_SUBMIT_SLOTS];
std::atomic<i32> s_mode{-1};
bool cq_calibrated;
// Host time minus GPU time in ns, added to a GPU timestamp to place it on the host clock.
i64 cq_offset;
u64 cq_last_out;
u64 cq_last_ticks;
std::atomic<u64> stat_counters_gpu{0};
int s_log = -1;

VkQueryPool make_pool() {
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = CQ_QUERIES;
    VkQueryPool pool = VK_NULL_HANDLE;
    if (vkCreateQueryPool(g_vk.dev, &qi, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pool;
}

// One tick lasts 625/384 ns, so 10,240,000 ticks give about 16.67 ms.
double ticks_ms(u64 ticks) { return (double)ticks * 625.0 / 384.0 / 1e6; }

// The oldest slot with queries of a submission <= n; -1 none. Caller holds cq_lock.
int oldest_done(u64 n) {
    int best = -1;
    for (int i = 0; i < VK_SUBMIT_SLOTS; i++)
        if (cq[i].used > 0 && cq[i].seq <= n && (best < 0 || cq[i].seq < cq[best].seq)) best = i;
    return best;
}

// One report: its GPU time as ticks, stored (or, with overlap, measured). Caller holds cq_lock.
void resolve_one(const CounterQuerySlot& s, u32 i, u64 ticks, bool overlap) {
    NvnCounterReport* rep = (NvnCounterReport*)(uintptr_t)s.reports[i];
    // Logged before the store below, so "host" is the timestamp the report held until now.
    if (rt_env_flag(&s_log, "YQVUZURA_LOG_COUNTER"))
        rt_log(LOG_AREA "seq %llu #%u at %llx host %.3f gpu %.3f ms\n", (unsigned long long)s.seq, i,
               (unsigned long long)s.reports[i], ticks_ms(rep->timestamp), ticks_ms(ticks));
    if (overlap) {
        cq_overlap_note(s.reports[i], ticks);
        return;
    }
    rep->timestamp = pace_end_counter(i ? s.reports[i - 1] : 0, s.reports[i], ticks);
}

void resolve_slot(CounterQuerySlot& s, bool overlap) {
    u64 results[CQ_QUERIES];
    VkResult r = vkGetQueryPoolResults(g_vk.dev, s.pool, 0, s.used, sizeof results, results, sizeof(u64),
                                       VK_QUERY_RESULT_64_BIT);
    if (r == VK_SUCCESS) {
        double period = g_vk.props.limits.timestampPeriod;
        // The difference also contains the delay between the GPU's write and this read. The
        // smallest one seen is therefore the closest: after 1000, a candidate of 1200 is ignored
        // and 900 is taken.
        i64 candidate = (i64)plat_now_ns() - (i64)((double)results[s.used - 1] * period);
        if (!cq_calibrated || candidate < cq_offset) {
            cq_offset = candidate;
            cq_calibrated = true;
        }
        for (u32 i = 0; i < s.used; i++) {
            i64 ns = cq_offset + (i64)((double)results[i] * period);
            resolve_one(s, i, cq_ns_to_ticks(ns > 0 ? (u64)ns : 0), overlap);
        }
        stat_counters_gpu.fetch_add(s.used, std::memory_order_relaxed);
    }
    // Cleared even when the results could not be read, otherwise the loop in cq_resolve_done would
    // pick this slot forever.
    s.used = 0;
}

}  // namespace

CounterMode counter_mode_decide(const char* env, bool gpu_timestamps) {
    if (env) {
        if (strcmp(env, "cpu") == 0) return COUNTER_CPU;
        if (strcmp(env, "frozen") == 0) return COUNTER_FROZEN;
        if (strcmp(env, "legacy") == 0) return COUNTER_LEGACY;
    }
    // An unset or unrecognised value leaves the choice to the device's support.
    return gpu_timestamps ? COUNTER_GPU : COUNTER_CPU;
}

CounterMode counter_mode() {
    i32 m = s_mode.load(std::memory_order_acquire);
    if (m < 0) {
        bool ts = g_vk.props.limits.timestampComputeAndGraphics && g_vk.ts_valid_bits > 0;
        m = counter_mode_decide(getenv("YQVUZURA_VK_COUNTER"), ts);
        s_mode.store(m, std::memory_order_release);
    }
    return (CounterMode)m;
}

// The product needs 128 bits: in 64 it would overflow after about 556 days of ns. One second gives
// 614,400,000 ticks; fractions are cut off.
u64 cq_ns_to_ticks(u64 ns) { return (u64)((unsigned __int128)ns * 384 / 625); }

void cq_prepare(VkCommandBuffer main, int k, u64 seq) {
    if (counter_mode() != COUNTER_GPU) return;
    // Only the recording thread makes pools; cq_lock guards what resolvers read.
    VkQueryPool pool = cq[k].pool;
    if (!pool && !cq_pool_tried[k]) {
        // Pool creation is tried once per slot; after a failure cq_record keeps returning false
        // for it.
        cq_pool_tried[k] = true;
        pool = make_pool();
    }
    {
        std::lock_guard<std::mutex> g(cq_lock);
        cq[k].pool = pool;
        cq[k].used = 0;
        cq[k].seq = seq;
    }
    // Vulkan requires a query to be reset before it is written again.
    if (pool) rec_vkCmdResetQueryPool(main, pool, 0, CQ_QUERIES);
}

bool cq_record(VkCommandBuffer main, u64 report) {
    std::lock_guard<std::mutex> g(cq_lock);
    CounterQuerySlot& s = cq[vk_cur_slot()];
    if (!s.pool || s.used >= CQ_QUERIES) return false;
    rec_vkCmdWriteTimestamp2(main, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, s.pool, s.used);
    s.reports[s.used++] = report;
    return true;
}

void cq_resolve_done(u64 n) {
    // Reads the mode without deciding it: no query can exist before cq_prepare has done so.
    if (s_mode.load(std::memory_order_relaxed) != COUNTER_GPU) return;
    bool overlap = overlap_on();
    std::lock_guard<std::mutex> g(cq_lock);
    // Oldest first, because cq_overlap_note compares each report with the one resolved just before
    // it.
    for (int k; (k = oldest_done(n)) >= 0;) resolve_slot(cq[k], overlap);
}

void cq_overlap_note(u64 report, u64 ticks) {
    // Reports at 0x1000 and 0x1010 with ticks 5,000,000 and 15,240,000 give a frame of 10,240,000.
    // The order check keeps the unsigned difference from wrapping.
    if (cq_last_out && report == cq_last_out + sizeof(NvnCounterReport) && ticks >= cq_last_ticks &&
        ticks - cq_last_ticks < TICKS_PER_SECOND)
        g_last_gpu_frame_ticks.exchange(ticks - cq_last_ticks);
    // Remembered even when no frame was measured, so any report can start the next pair.
    cq_last_out = report;
    cq_last_ticks = ticks;
}

// Reading and clearing in one step loses no report counted in between.
u64 cq_stat_take() { return stat_counters_gpu.exchange(0, std::memory_order_relaxed); }
