// GPU counter reports: the game's ReportCounter timestamps measured on the GPU.
//
// In GPU mode each report executed by the NVN executor also writes a timestamp query into the
// current submission; once the submission completed the query is turned into the host clock, then
// into NVN GPU ticks, and stored into the report in guest memory (with GPU overlap: only measures
// the game's frame). Queries live in one pool of 64 per submission slot, under cq_lock.
#pragma once
#include <vulkan/vulkan.h>

#include <atomic>

#include "plat/types.h"

enum CounterMode : i32 { COUNTER_CPU = 0, COUNTER_FROZEN = 1, COUNTER_GPU = 2, COUNTER_LEGACY = 3 };
constexpr u32 CQ_QUERIES = 64;
// An NVN counter report: a value and a timestamp in GPU ticks (614.4 MHz).
struct NvnCounterReport {
    u64 value;
    u64 timestamp;
};

// The mode, decided on first use from YQVUZURA_VK_COUNTER and the device's timestamp support.
CounterMode counter_mode();
// The decision alone: env is the variable's value (null when unset).
CounterMode counter_mode_decide(const char* env, bool gpu_timestamps);
// Slot k's main buffer was begun for number seq: resets its queries (GPU mode).
void cq_prepare(VkCommandBuffer main, int k, u64 seq);
// The executor executes a report at guest address report (GPU mode): records its query into the
// current submission. False when it keeps its CPU value (no pool, 64 already).
bool cq_record(VkCommandBuffer main, u64 report);
// Resolves every slot whose queries belong to a submission <= n, oldest first. Any thread.
void cq_resolve_done(u64 n);
// Host ns to NVN GPU ticks (exact: ns x 384 / 625).
u64 cq_ns_to_ticks(u64 ns);
// The GPU time of the game's last frame in ticks, measured with GPU overlap (exchanged).
extern std::atomic<u64> g_last_gpu_frame_ticks;
// With GPU overlap: a resolved report at guest address report with its ticks; a report 16 bytes
// after the previous one, less than a second later, measures the game's frame. Caller holds the
// resolver's lock (tests call it alone).
void cq_overlap_note(u64 report, u64 ticks);
// Reports resolved since the last statistics line (cleared).
u64 cq_stat_take();
