// The renderer's counters, the GPU timer and its fold, profile marks and the menu's HUD record.
#include "gpu/stats/stats.h"

#include <vk_mem_alloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/options.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/internal.h"
#include "gpu/submit/seams.h"

// Measures GPU work with timestamps and gathers the results into counters that pacing, profiling
// and the HUD read. Each submission slot owns three queries: begin and end write the first two, a
// window start may write the third, and end copies them into mapped memory. Once the GPU has
// finished the slot, the fold turns the ticks into time and adds it to the atomic totals. Profile
// marks use a separate pool, filled during a captured frame and read back after a flush.
#define LOG_AREA "[vk] "

RendererCounters g_rstat;
std::atomic<u8> g_gpuprof_frame{0};

const char* const skip_names[SKIP_REASONS] = {
    "no program",        "program missing a stage", "program building", "program failed",
    "pipeline building", "pipeline failed",         "compute building", "compute failed",
    "topology",          "debug skip list",         "hidden on purpose", "vertex layout past the device's limits",
};

namespace {

// For slot k, query 3k is the start, 3k+1 the end and 3k+2 the window mark; the result buffer has
// the same layout.
constexpr u32 TIMER_QUERIES = 3 * VK_SUBMIT_SLOTS;
constexpr double NS_PER_S = 1e9;
constexpr int GP_MARKS = 512;
constexpr int GP_LABEL = 112;

VkQueryPool prof_qp;
// The timer's results, copied by each submission after its end timestamp: reading them from
// memory costs nothing, where asking the driver for query results may wait on its queue.
VkBuffer timer_buf;
VmaAllocation timer_mem;
const u64* timer_results;
bool gpu_timer_on;
std::atomic<u64> gpu_total_ns{0}, gpu_win_ns{0}, gpu_span_ns{0}, gpu_frames{0};
// Carries the last end and the open span from one submission to the next, so folds must run in
// submission order.
GpuFoldState s_fold;

VkQueryPool gp_qp;
int gp_n;
char gp_label[GP_MARKS][GP_LABEL];
u32 gp_draws[GP_MARKS];

// Drops the bits the queue does not define: with 36 valid bits the low 36 stay. A width of 64
// skips the shift, which would be undefined.
u64 ts_mask(u64 v) {
    u32 bits = g_vk.ts_valid_bits;
    return bits && bits < 64 ? v & ((1ull << bits) - 1) : v;
}

u64 ticks_ns(u64 ticks, double period) { return (u64)((double)ticks * period); }

// More than one second is treated as a wrapped or stale counter instead of real work.
bool too_long(u64 ticks, double period) { return (double)ticks * period > NS_PER_S; }

void write_ts(VkCommandBuffer cb, VkPipelineStageFlags2 stage, VkQueryPool pool, u32 q) {
    rec_vkCmdWriteTimestamp2(cb, stage, pool, q);
}

// ---- GPU timer ------------------------------------------------------------------------------------

bool make_timer_buffer() {
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = TIMER_QUERIES * sizeof(u64);
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &timer_buf, &timer_mem, &info) != VK_SUCCESS) return false;
    timer_results = (const u64*)info.pMappedData;
    return true;
}

}  // namespace

void vk_gpu_timer_init() {
    const char* env = getenv("YQVUZURA_VK_GPU_TIMER");
    // An unset variable means on.
    bool want = !env || vk_env_nonzero(env);
    if (want && g_vk.ts_valid_bits && g_vk.props.limits.timestampComputeAndGraphics &&
        g_vk.props.limits.timestampPeriod > 0 && make_timer_buffer()) {
        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = TIMER_QUERIES;
        if (vkCreateQueryPool(g_vk.dev, &qi, nullptr, &prof_qp) != VK_SUCCESS) prof_qp = VK_NULL_HANDLE;
    }
    // Any failed condition above leaves the pool null, so this one test covers them all.
    gpu_timer_on = prof_qp != VK_NULL_HANDLE;
    rt_log(LOG_AREA "GPU timer %s (dynamic resolution goes by %s)\n", gpu_timer_on ? "on" : "off",
           gpu_timer_on ? "GPU time" : "frame times");
}

bool vk_gpu_timer_on() { return gpu_timer_on; }

// Queries must be reset before they are written again, so this comes before the slot's other
// stamps.
void vk_gpu_timer_begin(VkCommandBuffer main, int k) {
    rec_vkCmdResetQueryPool(main, prof_qp, 3 * k, 3);
    write_ts(main, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, prof_qp, 3 * k);
}

void vk_gpu_timer_end(SubmitSlot* s, int k) {
    write_ts(s->main, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, prof_qp, 3 * k + 1);
    // Waiting for availability is safe only for queries this submission wrote.
    const VkQueryResultFlags flags = VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT;
    // Without a window mark the third result in the buffer is left over from earlier use; the fold
    // reads it only when window_mark is set.
    u32 count = s->window_mark ? 3 : 2;
    rec_vkCmdCopyQueryPoolResults(s->main, prof_qp, 3 * k, count, timer_buf, 3 * k * sizeof(u64), sizeof(u64),
                                  flags);
    // Makes the copied results visible to the CPU; waiting for the submission to finish does not
    // do that by itself.
    VkMemoryBarrier2 b = vk_mem_barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                        VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    vk_record_barriers(s->main, &b, 1);
}

void vk_gpu_timer_window_start() {
    SubmitSlot* s = sub();
    // The first call in a submission sets the mark. A second write to the same query without a
    // reset would be invalid.
    if (!s->timer_written || s->window_mark) return;
    write_ts(s->main, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, prof_qp, 3 * vk_cur_slot() + 2);
    s->window_mark = 1;
}

// Splits one submission's time into game, window, compose or replay, counting overlap with earlier
// work once. At period 1, game work from 100 to 400 gives 300. A window submission from 380 to 700
// marked at 600 then gives window 100, span 600 and one frame.
GpuFoldOut gpu_fold(GpuFoldState* st, const GpuFoldIn& in) {
    // The two trailing -1 values mean not measured, so a real result of 0 can still be told apart.
    GpuFoldOut out{0, 0, 0, 0, -1, -1};
    u64 start = in.start, end = in.end, win = in.win;
    // An unusable pair adds nothing and also closes the open span, which could no longer be
    // measured correctly.
    if (end < start || too_long(end - start, in.period)) {
        st->span_from = 0;
        return out;
    }
    u64 last = st->last_end;
    // A last end more than a second ahead of this start comes from before a counter wrap; if kept,
    // it would hide new work as overlap.
    if (last > start && too_long(last - start, in.period)) st->last_end = last = 0;
    if (end < st->span_from || (st->span_from && too_long(end - st->span_from, in.period))) st->span_from = 0;
    // With the last end at 100, a submission from 80 to 150 counts from 100, which gives 50.
    u64 begin = start > last ? start : last;
    if (end > last) st->last_end = end;
    bool win_inside = in.window_mark && start <= win && win <= end;
    // In-between work goes to compose or replay and leaves the span open, but its end has already
    // moved last_end.
    if (in.in_between) {
        u64 from = win_inside ? win : start;
        if (last > from) from = last;
        if (end > from) {
            double ms = (double)ticks_ns(end - from, in.period) / 1e6;
            (in.window_mark ? out.compose_ms : out.replay_ms) = ms;
        }
    } else if (in.window_mark) {
        // Time before the mark is left out of win_ns and shows up in the span alone.
        u64 from = win > last ? win : last;
        if (win_inside && end > from) out.win_ns = ticks_ns(end - from, in.period);
        if (st->span_from && end > st->span_from) {
            out.span_ns = ticks_ns(end - st->span_from, in.period);
            out.frames = 1;
        }
        st->span_from = 0;
    } else if (!in.frame_wait) {
        // The first game submission opens the span, and later ones leave its start alone. A
        // submission flagged frame_wait neither opens a span nor adds game time.
        if (!st->span_from) st->span_from = begin;
        if (end > begin) out.game_ns = ticks_ns(end - begin, in.period);
    }
    return out;
}

// Reads the slot's results, so the GPU must have finished the submission and the slot must not
// have been reused yet.
void vk_gpu_timer_fold(SubmitSlot* s, int k) {
    s->timer_written = 0;
    // The mapped memory may not be coherent, so stale CPU cache lines are dropped first. On
    // failure the sample is lost.
    if (vmaInvalidateAllocation(g_vk.vma, timer_mem, 3 * k * sizeof(u64), 3 * sizeof(u64)) != VK_SUCCESS) return;
    const u64* q = timer_results + 3 * k;
    GpuFoldIn in{};
    in.start = ts_mask(q[0]);
    in.end = ts_mask(q[1]);
    in.win = s->window_mark ? ts_mask(q[2]) : 0;
    in.window_mark = s->window_mark;
    in.in_between = s->in_between;
    in.frame_wait = s->frame_wait;
    in.period = g_vk.props.limits.timestampPeriod;
    GpuFoldOut o = gpu_fold(&s_fold, in);
    if (o.compose_ms >= 0) interp_compose_gpu(o.compose_ms);
    if (o.replay_ms >= 0) interp_replay_gpu(o.replay_ms);
    gpu_total_ns.fetch_add(o.game_ns, std::memory_order_relaxed);
    gpu_win_ns.fetch_add(o.win_ns, std::memory_order_relaxed);
    gpu_span_ns.fetch_add(o.span_ns, std::memory_order_relaxed);
    gpu_frames.fetch_add(o.frames, std::memory_order_relaxed);
    if (!vk_profiling()) return;
    stat_add(g_rstat.prof_gpu, o.game_ns);
    stat_add(g_rstat.prof_win, o.win_ns);
    stat_add(g_rstat.prof_span, o.span_ns);
    stat_add(g_rstat.prof_wframes, o.frames);
}

i64 vk_gpu_total_ns() { return gpu_timer_on ? (i64)gpu_total_ns.load() : -1; }

// The four totals are loaded one by one, so a fold on another thread can land between them.
bool vk_gpu_split_ns(i64 out[4]) {
    if (!gpu_timer_on) return false;
    out[0] = (i64)gpu_total_ns.load();
    out[1] = (i64)gpu_win_ns.load();
    out[2] = (i64)gpu_span_ns.load();
    out[3] = (i64)gpu_frames.load();
    return true;
}

i64 pace_gpu_ns() { return gpu_timer_on ? (i64)(gpu_total_ns.load() + gpu_win_ns.load()) : -1; }

u64 vk_cum_wait_ns() { return g_rstat.cum_wait.load(); }

void renderer_slow_counters(u64* submits, u64* wait_ns, int* chunks) {
    *submits = g_rstat.cum_submits.load();
    *wait_ns = g_rstat.cum_wait.load();
    *chunks = gc_stats().imported;
}

// ---- Profile marks --------------------------------------------------------------------------------

void gp_mark(VkCommandBuffer cb, const char* fmt, ...) {
    // Further marks are dropped once 511 are held.
    if (!g_gpuprof_frame.load(std::memory_order_relaxed) || gp_n >= GP_MARKS - 1) return;
    if (!gp_qp) {
        VkQueryPoolCreateInfo qi{};
        qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = GP_MARKS;
        if (vkCreateQueryPool(g_vk.dev, &qi, nullptr, &gp_qp) != VK_SUCCESS) {
            gp_qp = VK_NULL_HANDLE;
            // Turns the capture off, so later marks do not retry the pool creation.
            g_gpuprof_frame = 0;
            return;
        }
    }
    // The first mark resets the whole pool, so it must be recorded outside a render pass and run
    // before the other marks.
    if (gp_n == 0) rec_vkCmdResetQueryPool(cb, gp_qp, 0, GP_MARKS);
    write_ts(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, gp_qp, (u32)gp_n);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(gp_label[gp_n], GP_LABEL, fmt, ap);
    va_end(ap);
    gp_draws[gp_n] = 0;
    gp_n++;
}

void gp_count_draw() {
    // Draws before the first mark belong to no row and are not counted.
    if (gp_n > 0) gp_draws[gp_n - 1]++;
}

void gp_count_draw_fs(u64 fs_hash) {
    if (gp_n <= 0) return;
    char* label = gp_label[gp_n - 1];
    size_t len = strlen(label);
    // Just the mark's first draw adds its hash; text that does not fit in the label is cut.
    if (gp_draws[gp_n - 1]++ == 0) snprintf(label + len, GP_LABEL - len, ", first fs %016llx", (unsigned long long)fs_hash);
}

void vk_gpuprof_report() {
    if (gp_n == 0) return;
    // The marks must be submitted first, or the waiting read below might not return.
    renderer_flush();
    static u64 ts[GP_MARKS];
    VkResult r = vkGetQueryPoolResults(g_vk.dev, gp_qp, 0, (u32)gp_n, sizeof ts, ts, sizeof(u64),
                                       VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    if (r == VK_SUCCESS)
        gpuprof_format(ts, gp_label, gp_draws, gp_n, g_vk.props.limits.timestampPeriod,
                       [](const char* text, void*) { rt_log("%s", text); }, nullptr);
    gp_n = 0;
}

// ---- HUD ------------------------------------------------------------------------------------------

const char* renderer_hud(RendererHud* out) {
    const RendererCounters& c = g_rstat;
    // Each figure adds the hud_ and stat_ counters, so both parts are included.
    out->draws = c.hud_draws.load() + c.stat_draws.load();
    out->passes = c.hud_passes.load() + c.stat_passes.load();
    out->dispatches = c.hud_dispatches.load() + c.stat_dispatches.load();
    out->compiles = c.hud_compiles.load() + c.stat_compiles.load();
    out->gpu_ms = -1;
    out->textures = vk_tex_live();
    out->texture_bytes = vk_tex_live_bytes();
    out->device_memory = 0;
    if (g_vk.vma) {
        const VkPhysicalDeviceMemoryProperties* mp = nullptr;
        vmaGetMemoryProperties(g_vk.vma, &mp);
        VmaBudget budgets[VK_MAX_MEMORY_HEAPS];
        vmaGetHeapBudgets(g_vk.vma, budgets);
        // Sums usage over device-local heaps; other heaps are left out.
        for (u32 i = 0; i < mp->memoryHeapCount; i++)
            if (mp->memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) out->device_memory += budgets[i].usage;
    }
    out->gpu_name = g_vk.props.deviceName;
    out->api = "Vulkan";
    return "Vulkan";
}
