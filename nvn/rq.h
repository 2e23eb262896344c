// The render queue: guest threads hand their command lists, presents, texture destructions and
// movie-frame uploads to one render thread, which runs them in exactly the order they were queued.
//
// Items are numbered from 1 (0 means none). The queue remembers, per item, the last GPU submission
// number issued when it finished, so an NVN fence placed while the render thread runs can wait
// first for its item and then for that submission. With YQVUZURA_RENDER_THREAD=0 (or when the
// thread cannot be created) no thread exists: rq_on answers false and every producer call site
// runs the work itself.
//
// Lock order: the queue's lock is a leaf; the render thread never holds it while running an item.
#pragma once
#include "nvn/cmd_format.h"
#include "plat/types.h"

struct NvnTexture;

enum RqKind : u32 { RQ_EXEC = 0, RQ_PRESENT = 1, RQ_DESTROY = 2, RQ_UPLOAD = 3, RQ_FLUSH = 4, RQ_KINDS = 5 };

constexpr u64 RQ_RING = 1024;            // items pending at most
constexpr u64 RQ_HISTORY = 4 * RQ_RING;  // items whose times and GPU numbers are remembered
constexpr int RQ_WATCHES = 48;           // threads whose waits the hang watch can name

// One queue item, copied by value into the ring.
struct RqItem {
    u32 kind;
    NvnCmdHandle list;     // exec
    NvnTexture* texture;   // present, destroy, upload
    u64 present_counter;   // present: game frames presented before this one
    u8 new_frame;          // present: 0 shows the last image again
    u32 nv12;              // upload: 1 NV12, 0 RGBA
    void* pixels;          // upload: a heap copy owned by the item, freed by the upload
    i32 width, height, pitch, chroma_offset;
};
static_assert(sizeof(RqItem) == 64);

// True when the render thread runs; the first call decides and starts it (once).
bool rq_on();
// Producers (render thread on). Each returns the item's sequence, or 0 when the item was dropped
// because the queue stayed full while the game was torn down or after rq_stop (an upload's pixels
// are freed).
u64 rq_submit(NvnCmdHandle list);  // stamps the list's FenceSync records with the item
u64 rq_present(NvnTexture* tex, u64 present_counter, bool new_frame);  // at most one present queued
u64 rq_destroy_texture(NvnTexture* tex);
u64 rq_upload(NvnTexture* tex, u32 nv12, void* pixels, i32 width, i32 height, i32 pitch, i32 chroma_offset);
// Queues a flush item (the render thread submits its recorded work), then drains.
void rq_flush();
// Waits until every queued item is done. Returns at once without a render thread and on the
// render thread itself; also ends once the thread is stopped and, on a guest thread, when the game
// is torn down.
void rq_drain();
// Waits until item seq (at most the last queued) is done; returns the GPU submission number that
// holds its work. Ends when the game is torn down or the thread is stopped, answering the last
// issued submission number.
u64 rq_wait_item(u64 seq);
// Item seq is done already (*gpu gets its submission number); never blocks.
bool rq_item_done(u64 seq, u64* gpu);
// The item a fence placed now belongs to (the last queued).
u64 rq_fence_seq();
// Fence bookkeeping for the wait statistics: items queued after seq and whether it is not done
// yet; true when seq was queued after the last present (the frame being built).
bool rq_fence_info(u64 seq, u64* queued_after, bool* not_done);
// For the fence last asked about by rq_fence_info: queued-to-done and done-before-now times.
void rq_fence_times(u64 now_ns, u64* queued_to_done_ns, u64* done_before_now_ns);
// Asks the render thread to stop (queued items are dropped) and waits at most 3 s for it to park.
void rq_stop();
bool rq_stopping();
// The frame value of the last finished present: its present counter plus its new-frame flag.
u64 rq_frame();
// On the render thread: the item it runs (0 elsewhere or while idle), and whether that item is a
// present showing the last image again.
u64 rq_current_item();
bool rq_present_is_repeat();
// On the render thread: when the producer of the running item asked to queue it and when it was
// queued (a present waits for the one before); false elsewhere or while idle.
bool rq_current_times(u64* asked_ns, u64* queued_ns);
u64 rq_render_cpu_ns();
// Takes and clears the longest wait noted on the render thread; *what gets its text.
u64 rq_render_longest(const char** what);
// Some producer is blocked on the queue now.
bool rq_game_waiting();
// The time origin of the "[rq-trace]" lines.
u64 rq_trace_origin_ns();

// Notes (text, a string that lives forever) or clears (null) what the calling thread waits for;
// the hang watch names long waits. Lock-free.
void rq_watch(const char* what, u64 value);
// Registers the hang hooks with the kernel's hang watch (once per process).
void rq_hang_watch_start();
// The two hooks: a reason when something hangs (limit in ns), and the queue's state for a dump.
bool rq_hang_check(u64 limit_ns, char* buf, u64 size);
void rq_hang_state(const char* prefix);

// Without a render thread the guest threads run the renderer's work themselves, and that work has
// one producer (the executor's state, the recorder's ring): the calls that run it take turns under
// this guard. Re-entrant; take is false with a render thread, which needs no turns. The guard is
// the outermost lock: it is taken before any lock of the renderer.
struct RqDirect {
    explicit RqDirect(bool take);
    ~RqDirect();
    RqDirect(const RqDirect&) = delete;
    RqDirect& operator=(const RqDirect&) = delete;
    bool held;
};

// Per thread, ns: waiting for the queue's lock, and waiting for the render thread.
extern __thread u64 g_rq_lock_ns;
extern __thread u64 g_rq_wait_ns;

// ---- For tests ----------------------------------------------------------------------------------

// The clock of the queue's bookkeeping (queue times, the 2 s wait log, wait notes, hang checks);
// plat_now_ns unless replaced.
extern u64 (*rq_clock)();
// Parks and ends the render thread and forgets everything, so the next rq_on decides again.
void rq_reset_for_tests();
