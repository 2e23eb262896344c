// Frame interpolation: in-between images made by replaying the game's last frame with blended
// uniform data, not by warping images.
//
// While a game frame is executed the executor reports every submitted list, every draw and the
// uniform data each draw reads; they are kept on a tape per game frame (three rotate: cur, prev and
// prev2). After the present the tapes are matched (interp_frame_end), blended data is prepared for
// a fraction t (interp_prepare), and the present path replays the frame (renderer_interp_replay),
// during which the same hooks hand back the recorded or blended data.
//
// Recording, replay, matching and blending run on the thread that executes command lists. The free
// bracket runs on guest threads; stamps and GPU costs may come from any thread.
#pragma once
#include "nvn/cmd_format.h"
#include "plat/types.h"

struct NvnTexture;

// ---- Mode and recording ---------------------------------------------------------------------------

// 0 off, 1 measure (record and match, no in-betweens), 2 on.
int interp_wanted();
// Recording wanted for the frame being executed; a replay runs.
extern u8 g_interp_log;
extern u8 g_interp_replaying;
bool interp_replaying();

// A submitted list; true when it opened a new game frame.
bool interp_list_submitted(NvnCmdHandle list);
// A draw of the frame (key from the draw's state); depth_only: it has no colour target.
void interp_draw(u64 key, bool depth_only);
// Uniform kinds as the executor reports them.
enum : u8 {
    INTERP_CBUF_VERTEX = 0,
    INTERP_CBUF_FRAGMENT = 1,
    INTERP_TEX_VERTEX = 2,
    INTERP_TEX_FRAGMENT = 3,
    INTERP_SBUF_TABLE_VERTEX = 4,
    INTERP_SBUF_TABLE_FRAGMENT = 5,
};
// A constant buffer, texture entry or storage table the last draw reads. Returns src while
// recording; during a replay the recorded or blended copy when the entry matches, else src.
const void* interp_cbuf(u32 kind, u32 unused, u32 slot, const void* src, u32 size, u32 copy_len);
const void* interp_texentry(u32 stage, u32 slot, const void* entry, u32 size);
// The executor's tag of guest memory as the commands being recorded read it (0 unknown): while it
// stays the same, a constant buffer's bytes do not change, so the snapshots of one source share one
// copy. Texture entries and storage tables are copied every time.
void interp_source_tag(u64 tag);
void interp_storage(const void* src, u64 len);
void interp_dispatch_output(u64 addr, u64 len);
void interp_texture_destroyed(NvnTexture* tex);
// The uniform entry the last interp_cbuf recorded (-1 none); the blended copy of entry i of cur.
i32 interp_last_cb();
const void* interp_tape_cb(u32 index);

// ---- Freed objects ----------------------------------------------------------------------------------

enum : u32 { INTERP_FREE_POOL = 0, INTERP_FREE_SAMPLER = 1, INTERP_FREE_PROGRAM = 2, INTERP_FREE_KINDS = 3 };
// Brackets the free of an NVN pool (with its size), sampler or program: never during a replay.
void interp_free_begin(u32 kind, u64 bytes);
void interp_free_end();
// Holds the free lock across the in-betweens of one frame; false (lock released) when something
// was freed since the frame's recording began.
bool interp_replay_lock();
void interp_replay_unlock();

// ---- Replay -------------------------------------------------------------------------------------------

void interp_replay_begin();
void interp_replay_end();
// The frame's submitted lists, in order.
u32 interp_handles(const NvnCmdHandle** out);
// The frame's records as they were executed, copied at submission: the game may rewrite its
// command memory once its fence passed. Records follow one another by their size.
u64 interp_commands(const u8** out);
u64 interp_replay_salt();
u64 interp_replay_ns(u64 now);
u64 interp_frame_serial();
void interp_frame_rotate();

// ---- Matching, cuts and blending --------------------------------------------------------------------

// Closes the frame's recording; true when in-betweens may be made from it.
bool interp_frame_end(bool record_next);
void interp_force_cut();
// Writes the blended copies for fraction t; false when the frame cannot be blended.
bool interp_prepare(float t);

// ---- Budget and gates -----------------------------------------------------------------------------------

void interp_replay_gpu(double ms);
void interp_compose_gpu(double ms);
double interp_image_gpu_ms();
void interp_present_gpu(double ms);
void interp_budget_reset();
int interp_gpu_allowed(int n, double period_ms);
bool interp_replays_allowed(u64 frame, u64 presents_issued, u64 now);

// ---- Schedule, latency and statistics ---------------------------------------------------------------

struct InterpSlot {
    u64 at;     // display time, ns
    float t;    // 1 the real frame, 0..1 an in-between, above 1 extrapolated
    u32 flag;
};
void interp_note_images(int n);
void interp_note_no_gpu();
void interp_note_skipped();
void interp_note_given_way();
void interp_stamp(u32 tag, u64 t1, u64 t2);
u64 interp_stamp_of(u32 tag);
void interp_latency_lag(u32 tag, u64 now);
void interp_latency_shown(u32 tag, double shown_s, bool on);
int interp_schedule(u64 prev_present, u64 present, u64 ready_base, u64 phase, u64 period, u64 ready_delay,
                    bool allow, InterpSlot* out, int cap);
// The present path's plan for one game frame on a display refreshing every period ns: in-betweens
// on the refreshes after the last real frame (last_real, 0 none) that one can be made for (from
// ready on), and the real frame on the last refresh before due, when the next game frame is
// expected; at least one in-between, at most cap - 1. An in-between's t is its place between the
// last real frame's refresh and this one's. Returns the entries, the real frame last; 0 when cap
// is under 2 or there is no period.
struct InterpFramePlan {
    u64 now, ready, due, last_real, period;
};
int interp_schedule_frame(const InterpFramePlan& in, InterpSlot* out, int cap);
void interp_log_stats();
// The replay geometry counters the statistics line reports (binds served from the frame's copies,
// those rewritten live since, not found), taken and cleared by the call; the renderer registers
// them.
using InterpGeoStatsFn = u64 (*)(u64* reused, u64* rewritten, u64* missed);
void interp_set_geo_stats(InterpGeoStatsFn fn);
// Read by the frame dump; nothing in the program changes it.
extern i64 g_interp_present_frame;
