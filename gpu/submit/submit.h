// Numbered GPU submissions, waits by number, and the command buffers work is recorded into.
//
// Submission n signals value n on g_vk.timeline, so the GPU finished n exactly when the timeline
// reads at least n. Anything the GPU may still use is tagged with the number of the submission
// that uses it and is reused only once that number completed. Work is recorded into a ring of 24
// slots, each with a main and an upload command buffer begun on first use; a slot is claimed again
// only after the submission it last carried finished, so at most 24 submissions are in flight.
//
// Only the recording thread (the render-queue thread, or the game thread when that is off)
// claims slots, records and submits. Any thread may read the numbers and wait.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

constexpr int VK_SUBMIT_SLOTS = 24;

struct SubmitSlot {
    VkCommandBuffer main;
    VkCommandBuffer upload;   // submitted before main
    u8 main_begun;
    u8 upload_begun;
    u8 timer_written;         // the slot's start timestamp was written
    u8 frame_wait;            // the submission waited on a window-image semaphore
    u8 window_mark;           // the slot's window-start timestamp was written
    u8 in_between;            // the submission carries in-between frame work
    u64 seq;                  // the number the slot's contents signal; 0: never used
    u8 reset_pending;         // early reset: the buffers still have to be reset once seq completes
};

// Allocates the command buffers of every slot; once per process, after the device exists. Part of
// the executor's set-up.
void vk_submit_init();

// The timeline's value: every submission up to it has finished. Any thread.
u64 vk_completed_seq();
// The number the work being recorded will carry. Read without a lock.
u64 vk_pending_seq();
// The last number handed to the recorder.
u64 renderer_issued_seq();
// The last number the recorder actually handed to the queue.
u64 renderer_submit_seq();
// Waits until the GPU finished submission n; a number never submitted waits for the last one
// instead. Fatal after 10 s or on device loss. Any thread.
void vk_wait_seq(u64 n);
// The reason the calling thread's next wait is booked under (a text that lives forever). The wait
// clears it.
void vk_wait_why(const char* reason);

// The current slot, claimed for the pending number (waiting for the slot's old submission first).
SubmitSlot* sub();
// Index of the slot being recorded; counter reports, descriptor pools and timer queries share it.
int vk_cur_slot();
// The current slot's main and upload command buffers, begun on first use. Uploads run before
// everything in the main buffer of the same submission.
VkCommandBuffer vk_cmd();
VkCommandBuffer vk_upload_cmd();
// Ends and submits the current slot's work. The present path passes the window image's acquire and
// render-finished semaphores; everyone else null, null. Nothing recorded and no semaphores: no-op.
void vk_submit_extra(VkSemaphore wait_semaphore, VkSemaphore signal_semaphore);
void renderer_submit();
// Submits and waits: afterwards all work recorded so far has finished on the GPU.
void renderer_flush();
// Waits for everything submitted (NVN queue finish); submits nothing.
void renderer_sync();
// The number an NVN fence placed now must wait for.
u64 renderer_fence_seq();
// The GPU finished submission n (a number never submitted: the last one); never blocks.
bool renderer_seq_done(u64 n);
// The NVN sync-wait backend; with GPU overlap the wait on this frame's fence may be put off a frame.
void renderer_wait_seq(u64 n);
// GPU overlap (the game's frame fence waited one frame late); decided once.
bool overlap_on();
// A descriptor set living until the current slot's submission completed.
VkDescriptorSet vk_alloc_set(VkDescriptorSetLayout layout);

// Global memory barriers; pass != 0 at a rendering-pass start.
void vk_barrier_ex(VkCommandBuffer cb, int pass);
void vk_full_barrier(VkCommandBuffer cb);
void vk_end_pass();

// Device-loss trace (YQVUZURA_VK_DEVLOST_TRACE): the last 1024 GPU operations.
void dl_note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vk_dl_note_upload(const void* object, u32 width, u32 height, u32 level);
void vk_devlost_dump();

// After a window frame, with lazy guest-heap chunks: imports the chunks shaders missed before their
// import (and the next one), so the next frame finds them.
void vk_chunk_misses();
// The same step over any chunk table: whether lazy chunks are on, their count, each one's heap
// offset, its misses since the last take (count, lowest missed word; both reset), whether it is
// imported, its import, and remembering it for the next run.
struct ChunkTableOps {
    bool (*lazy_active)();
    int (*count)();
    u64 (*offset)(int i);
    u32 (*take_misses)(int i, u32* lowest);
    bool (*imported)(int i);
    bool (*import)(int i);
    void (*remember)(int i);
};
void vk_chunk_misses_in(const ChunkTableOps& table);

// 1 when the game's NVN window origin is lower-left.
int renderer_origin_lower_left();

// ---- Wait bookkeeping, read by the statistics ----------------------------------------------------

constexpr int VK_WAIT_ROWS = 12;
struct WaitRow {
    const char* reason;
    u64 ns;
    u64 count;
};
// Copies the wait table into out and clears it; returns the rows in use.
int vk_wait_tab_take(WaitRow out[VK_WAIT_ROWS]);
// Books one wait of ns under reason; the 13th distinct reason is not booked.
void vk_wait_book(const char* reason, u64 ns);

// ---- Guest pages into their GPU copies --------------------------------------------------------

// The 16 GiB window of guest memory that GPU copies mirror, and its page size.
constexpr u64 VC_WINDOW_BASE = 0x7240000000ull;
constexpr u64 VC_WINDOW_SIZE = 16ull << 30;
constexpr u64 VC_PAGE = 4096;
constexpr int VC_MAX_PENDING = 8192;
constexpr int VC_MAX_REGIONS = 64;
constexpr u64 VC_RUN_GAP = 0x40000;      // records this close share one write query
constexpr int VC_QUERY_ROOM = 4096;

// A GPU copy of [start, end) of the window (offsets, page-aligned) in buffer, up to date as of
// generation gen (0: never copied). Owned by the vertex cache.
struct VcRecord {
    u64 start;
    u64 end;
    u32 gen;
    VkBuffer buffer;
};
struct VcRegion {
    u64 src;   // offset in the window
    u64 dst;   // offset in the record's buffer
    u64 size;
};

// Lists a record used by the work being recorded; it is brought up to date before the submission.
// False when the pending list is full (the caller copies the record whole itself).
bool vc_pend(VcRecord* rec);
// Forgets the pending records (their owner is dropping them).
void vc_pend_clear();
// Copies CPU-written guest pages of the pending records into their GPU copies (before submitting).
void vc_flush();
// A fresh generation number, stamped on pages the write tracking reported.
u32 vc_next_gen();
// Stamps [start, end) (window offsets) with generation g.
void vc_stamp(u64 start, u64 end, u32 g);
// The generation of the page at window offset off.
u32 vc_page_gen(u64 off);
// The newest generation of any page of the VC_BLOCK bytes holding window offset off.
constexpr u64 VC_BLOCK = 2ull << 20;
u32 vc_block_gen(u64 off);

// What a written-pages query answered for one run of records.
using VcQuery = i64 (*)(u64 base, u64 size, u64* addrs, int capacity, u64* page_size);
struct VcPlanStats {
    u64 queries;
    u64 pages;     // pages the queries reported
    u64 scan_ns;   // time spent in the queries
};
// Receives the copy regions of one record (count may be 0); called in ascending start order.
using VcEmit = void (*)(VcRecord* rec, const VcRegion* regions, int count, void* ctx);
// The planning half of vc_flush: sorts recs by start, asks query for the pages written in each
// run of nearby records and stamps them with a fresh generation (every page of the run when the
// query fails or overflows), then hands each record's copy regions to emit (at most 64; more copy
// the record whole) and sets its generation.
void vc_plan(VcRecord** recs, int n, VcQuery query, VcEmit emit, void* ctx, VcPlanStats* stats);
