// The command-list interpreter: records of the program's command-list format into the executor
// state, and draws, clears, copies, fences and counter reports into Vulkan work.
#include <SDL3/SDL.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "nvn/interp/interp.h"
#include "frame/pace.h"
#include "plat/log.h"
#include "nvn/cmdbuf.h"
#include "nvn/nvn.h"
#include "gpu/exec/counter.h"
#include "gpu/draw/debug.h"
#include "gpu/exec/internal.h"
#include "gpu/exec/seams_draw.h"
#include "gpu/textures/seams.h"
#include "gpu/shaders/keys.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "plat/plat.h"

// backend_execute walks a submitted list and visit handles its records one by one. Each record is
// checked for length and offered to state_record, which only stores values in st; what it declines
// goes to work_record, which draws, clears, copies or writes guest memory with the state gathered
// so far. Records thus depend on their order, and st carries over from one list to the next.
// exec_record sends single records down the same path, and during an in-between replay work_record
// leaves out dispatches, fences, counter reports and writes to guest buffers.
#define LOG_AREA "[nvn] "

namespace {

// Equals the number of bits in CounterState::logged; a higher type would shift past the word, so
// it is not logged.
constexpr u32 COUNTER_TYPES_LOGGED = 32;
constexpr u32 UNBOUNDED_SCISSOR = 16384;
enum : u32 { FACE_FRONT = 1, FACE_BACK = 2 };
// The same values as Vulkan's depth and stencil aspect bits.
enum : u32 { ASPECT_DEPTH = 2, ASPECT_STENCIL = 4 };

// What one counter report leaves for the next. The previous address and ticks let report_ticks
// recognise the second report of a pair, and the frozen and delay fields limit their work to once
// per frame.
struct CounterState {
    u64 prev_report;
    u64 prev_ticks;
    u64 frozen_frame, frozen_ticks;
    bool frozen_set;
    u64 delay_frame;
    bool delay_done;
    u32 logged;  // bit per counter type
};
CounterState g_cs;
int g_pass_restart_env = -1;
int g_sync_submit = -1;
int g_fence_flush = -1;
// Stays at -1 until counter_delay reads the environment; 0 means no delay.
int g_delay_ms = -1;
int g_prof = -1;

// Entries of a variable record: at most count, and no more than its size carries.
u64 entries(const u8* r, u64 count, u64 elem) {
    // A count of 10 with 64 payload bytes and 16-byte entries gives 4. The record must reach at
    // least to the payload offset, or the unsigned subtraction wraps.
    u64 fits = (nvn_cmd_size(r) - NVN_CMD_PAYLOAD_AT) / elem;
    return count < fits ? count : fits;
}

const u8* payload(const u8* r) { return r + NVN_CMD_PAYLOAD_AT; }

template <typename T>
T at(const u8* r, u32 off) {
    // Copied bytewise, because a field inside a record need not be aligned for T. The caller makes
    // sure the record is long enough.
    T v;
    memcpy(&v, r + off, sizeof v);
    return v;
}

// Stores count entries of elem bytes from the payload into slots first.. of dst (cap slots).
void store_slots(void* dst, u32 cap, u64 first, u64 count, const u8* src, u32 elem) {
    // Entries past the table are dropped: first 14 with count 4 and cap 16 stores slots 14 and 15.
    // A huge first ends the loop at once, before first + i could wrap.
    for (u64 i = 0; i < count && first + i < cap; i++)
        memcpy((u8*)dst + (first + i) * elem, src + i * elem, elem);
}

void bind_program(const u8* r) {
    NvnProgram* p = (NvnProgram*)(uintptr_t)nvn_cmd_slot(r, 1);
    u32 bits = (u32)nvn_cmd_slot(r, 2);
    // An empty mask means all stages, so it binds both graphics and compute. A mask of 0x20 sets
    // compute_program and program and leaves gfx_program alone; a mask without any of the three
    // tested bits changes nothing.
    if (!bits) bits = NVN_STAGE_BITS_ALL;
    bool gfx = bits & (NVN_STAGE_BIT_VERTEX | NVN_STAGE_BIT_TESS_CONTROL);
    bool cs = bits & NVN_STAGE_BIT_COMPUTE;
    if (gfx) st.gfx_program = p;
    if (cs) st.compute_program = p;
    if (gfx || cs) st.program = p;
}

// Stage bindings: stage at +8, first at +16, count at +24.
void stage_bind(const u8* r, void* base, u32 stage_bytes, u32 cap, u32 elem) {
    // stage_bytes is the size of one stage's row: for uniform buffers that is 18 slots of 16
    // bytes, so stage 2 starts at byte 576. An unknown stage is ignored.
    u64 stage = nvn_cmd_slot(r, 1);
    if (stage >= EXEC_STAGES) return;
    u64 n = entries(r, nvn_cmd_slot(r, 3), elem);
    store_slots((u8*)base + stage * stage_bytes, cap, nvn_cmd_slot(r, 2), n, payload(r), elem);
}

void bind_textures(const u8* r) {
    u32 kind = (u32)nvn_cmd_slot(r, 7);
    if (kind == NVN_BIND_SEPARATE_TEXTURE || kind == NVN_BIND_SEPARATE_SAMPLER) {
        u64 stage = nvn_cmd_slot(r, 1);
        if (stage >= EXEC_STAGES) return;
        u32* dst = kind == NVN_BIND_SEPARATE_TEXTURE ? st.sep_textures[stage] : st.sep_samplers[stage];
        u64 first = nvn_cmd_slot(r, 2), n = entries(r, nvn_cmd_slot(r, 3), 8);
        // The payload carries 8 bytes per entry, but separate tables keep only the low 32 bits.
        for (u64 i = 0; i < n && first + i < EXEC_SEPARATE_SLOTS; i++) dst[first + i] = (u32)at<u64>(payload(r), 8 * i);
        return;
    }
    stage_bind(r, st.textures, sizeof st.textures[0], EXEC_TEXTURE_SLOTS, 8);
}

// Viewport-like arrays: first at +8, count at +16.
void array_bind(const u8* r, void* dst, u32 cap, u32 elem) {
    u64 n = entries(r, nvn_cmd_slot(r, 2), elem);
    store_slots(dst, cap, nvn_cmd_slot(r, 1), n, payload(r), elem);
}

void set_targets(const u8* r) {
    ExecTargets before = st.rt;
    NvnCmdTargets t;
    memcpy(&t, payload(r), sizeof t);
    memset(&st.rt, 0, sizeof st.rt);
    i64 count = (i64)nvn_cmd_slot(r, 1);
    // The count is read as signed, so a negative one becomes 0 targets instead of a huge number,
    // and a large one is cut to the array size.
    st.rt.ncolor = count <= 0 ? 0 : count > (i64)NVN_MAX_COLOR_TARGETS ? NVN_MAX_COLOR_TARGETS : (u32)count;
    for (u32 i = 0; i < st.rt.ncolor; i++) {
        st.rt.color[i] = t.color[i];
        memcpy(st.rt.color_view[i], t.color_view[i], NVN_VIEW_DESC_SIZE);
        st.rt.color_has_view[i] = t.color_has_view[i];
    }
    st.rt.depth = t.depth;
    memcpy(st.rt.depth_view, t.depth_view, NVN_VIEW_DESC_SIZE);
    st.rt.depth_has_view = t.depth_has_view;
    // Binding the same targets again leaves the open pass running; only a changed block, or the
    // switch, asks for a new one.
    if (rt_env_flag(&g_pass_restart_env, "YQVUZURA_VK_PASS_RESTART") || memcmp(&before, &st.rt, sizeof before) != 0)
        st.pass_restart = 1;
}

// faces is a bit mask, so 3 sets front and back together. An unknown selector leaves the state as
// it was.
void set_stencil(const u8* r) {
    u32 faces = (u32)nvn_cmd_slot(r, 1), value = (u32)nvn_cmd_slot(r, 2), which = (u32)nvn_cmd_slot(r, 7);
    u32* v = which == NVN_STENCIL_REF          ? st.stencil_ref
             : which == NVN_STENCIL_WRITE_MASK ? st.stencil_write_mask
             : which == NVN_STENCIL_VALUE_MASK ? st.stencil_value_mask
                                               : nullptr;
    if (!v) return;
    if (faces & FACE_FRONT) v[0] = value;
    if (faces & FACE_BACK) v[1] = value;
}

void clear_color(const u8* r) {
    // A null texture marks all snapshots stale, and this happens even when the clear below turns
    // out to have no target.
    snapshots_invalidate(nullptr, "clear-color");
    u64 index = nvn_cmd_slot(r, 1);
    if (index >= st.rt.ncolor || !st.rt.color[index]) return;
    NvnTexture* t = st.rt.color[index];
    u32 mask = (u32)nvn_cmd_slot(r, 3), type = (u32)nvn_cmd_slot(r, 6);
    const u32* c = (const u32*)payload(r);
    exec_log_clear_color(t, (int)index, mask, c);
    ct_clear_color(t, mask);
    // Has to come before the clear is recorded, while the old contents are still there; 0 says
    // that no aspect is known to be overwritten whole.
    alias_before_write(t, 0, "clear");
    clear((int)index, type, c, mask & 0xF, false, 0.0f, false, 0, 0);
}

bool has_stencil(NvnTexture* t) {
    TexBackend* b = tex_backend(t);
    return b && (b->aspect & VK_IMAGE_ASPECT_STENCIL_BIT);
}

// The aspects a depth-stencil clear overwrites whole, for the copy aliases.
u32 whole_aspects(NvnTexture* d, bool depth_mask, u32 stencil_mask) {
    // Depth counts as overwritten only if the clear reaches every pixel. On a 1280 x 720 target a
    // scissor of 0, 0, 1280, 720 does, while one of height 360 leaves the lower or upper half
    // alive.
    u32 w, h;
    renderer_texture_size(d, &w, &h);
    const i32* s = st.scissors[0];
    // The sums are made in 64 bits, since an unbounded scissor's x plus width could overflow an
    // i32.
    bool whole = s[0] <= 0 && s[1] <= 0 && (i64)s[0] + s[2] >= (i64)w && (i64)s[1] + s[3] >= (i64)h;
    if (st.rt.depth_has_view) {
        // The view's level counts only with flag bit 0 set and its layer only with bit 1. A view
        // of another level or layer does not cover the base image.
        u32 flags = at<u32>(st.rt.depth_view, 0);
        u16 level = at<u16>(st.rt.depth_view, 4), layer = at<u16>(st.rt.depth_view, 8);
        if (((flags & 1) && level) || ((flags & 2) && layer)) whole = false;
    }
    // A smaller colour target bound alongside limits the area the pass can reach, so the depth
    // texture is not fully covered.
    for (u32 i = 0; i < st.rt.ncolor && whole; i++) {
        if (!st.rt.color[i]) continue;
        u32 cw, ch;
        renderer_texture_size(st.rt.color[i], &cw, &ch);
        if (cw < w || ch < h) whole = false;
    }
    bool stencil = has_stencil(d);
    // Without a stencil aspect there is nothing to preserve, so its bit is set from the start. A
    // depth-only texture gives 6 when cleared whole and 4 when scissored; real stencil also needs
    // all eight mask bits.
    u32 m = stencil ? 0u : (u32)ASPECT_STENCIL;
    if (whole && depth_mask) m |= ASPECT_DEPTH;
    if (whole && stencil && (stencil_mask & 0xFF) == 0xFF) m |= ASPECT_STENCIL;
    ct_alias_clear(d, m, whole, w, h, at<u32>(st.rt.depth_view, 0));
    return m;
}

void clear_depth_stencil(const u8* r) {
    snapshots_invalidate(nullptr, "clear-depth");
    NvnTexture* d = st.rt.depth;
    if (!d) return;
    bool depth_mask = nvn_cmd_slot(r, 1) != 0;
    u32 sv = (u32)nvn_cmd_slot(r, 2), smask = (u32)nvn_cmd_slot(r, 3);
    // Depth values outside [0, 1] are invalid in a Vulkan clear; NVN clamps them (NaN clears to 0).
    float dv = nvn_cmd_float(r, 0);
    dv = dv >= 0.0f ? std::min(dv, 1.0f) : 0.0f;
    exec_log_clear_depth(d, depth_mask, dv, sv, smask);
    ct_clear_depth(d, depth_mask, smask);
    // The coverage test is skipped while no aliases exist; 0 then claims nothing as overwritten.
    u32 whole = g_rstat.naliases.load(std::memory_order_relaxed) > 0 ? whole_aspects(d, depth_mask, smask) : 0;
    alias_before_write(d, whole, "clear");
    // Index -1 selects the depth-stencil target. The stencil part is dropped for a zero mask or a
    // format without stencil.
    clear(-1, 0, nullptr, 0, depth_mask, dv, smask != 0 && has_stencil(d), sv, smask);
}

// Borrows the target block and scissor 0 to run the ordinary clear on one texture, then puts both
// back. The early return for a null texture comes before anything is changed.
void clear_texture(const u8* r) {
    snapshots_invalidate(nullptr, "clear-texture");
    NvnCmdTexRef ref;
    memcpy(&ref, payload(r), sizeof ref);
    if (!ref.tex) return;
    alias_before_write(ref.tex, 0, "clear");
    ExecTargets saved = st.rt;
    i32 scissor[4];
    memcpy(scissor, st.scissors[0], sizeof scissor);
    // The open pass belongs to the old targets, so it is ended before they are replaced.
    vk_end_pass_at(3);
    memset(&st.rt, 0, sizeof st.rt);
    st.rt.ncolor = 1;
    st.rt.color[0] = ref.tex;
    memcpy(st.rt.color_view[0], ref.view, NVN_VIEW_DESC_SIZE);
    st.rt.color_has_view[0] = ref.has_view;
    st.pass_restart = 1;
    const i32* g = ref.region;
    // A region counts only with width and height of at least 1. An origin of 64, 32 with size 128
    // x 16 becomes the scissor 64, 32, 128, 16; an empty region clears the whole texture.
    bool region = g[3] >= 1 && g[4] >= 1;
    i32 s[4] = {region ? g[0] : 0, region ? g[1] : 0, region ? g[3] : (i32)UNBOUNDED_SCISSOR,
                region ? g[4] : (i32)UNBOUNDED_SCISSOR};
    memcpy(st.scissors[0], s, sizeof s);
    u32 mask = (u32)nvn_cmd_slot(r, 5) & 0xF;
    // The colour words follow the texture reference in the record. A zero channel mask means all
    // four channels here, unlike in clear_color, which passes it on as it is.
    clear(0, (u32)nvn_cmd_slot(r, 7), (const u32*)(r + NVN_CMD_SIZE_TEXREF), mask ? mask : 0xF, false, 0.0f, false,
          0, 0);
    vk_end_pass_at(4);
    st.rt = saved;
    memcpy(st.scissors[0], scissor, sizeof scissor);
    // Needed because the restored block equals the one before: a later set_targets with the same
    // targets would see no change and not ask for a new pass.
    st.pass_restart = 1;
}

void copy_buffer(const u8* r) {
    u64 src = nvn_cmd_slot(r, 1), dst = nvn_cmd_slot(r, 2), size = nvn_cmd_slot(r, 3);
    if (!size || !exec_guest_ok(src, size, "buffer copy source") || !exec_guest_ok(dst, size, "buffer copy"))
        return;
    vk_wait_why("buffer -> buffer copy");
    // The copy below runs on the CPU, so earlier GPU work is flushed first; otherwise it could
    // read bytes that a later record put there. memmove allows the two ranges to overlap.
    renderer_flush();
    memmove((void*)(uintptr_t)dst, (const void*)(uintptr_t)src, size);
}

void update_uniforms(const u8* r) {
    u64 buf = nvn_cmd_slot(r, 1), off = nvn_cmd_slot(r, 3), size = nvn_cmd_slot(r, 4);
    u64 carried = nvn_cmd_size(r) - NVN_CMD_PAYLOAD_AT;
    // Tested before the address is formed: the payload must really hold size bytes, and buf + off
    // must not wrap round to a low address that then passes the guest check.
    if (size > carried || off > UINT64_MAX - buf) {
        exec_count_bad_address();
        RT_LOG_CAPPED(10, LOG_AREA "uniform update of %llu bytes carries only %llu: skipped\n",
                      (unsigned long long)size, (unsigned long long)carried);
        return;
    }
    if (!size || !exec_guest_ok(buf + off, size, "uniform update")) return;
    memcpy((void*)(uintptr_t)(buf + off), payload(r), size);
    // Comes after the write, so that later draws in the same list upload the new bytes.
    exec_uniforms_updated();
}

void fence(const u8* r) {
    // With the switch on, the flush happens even for a record without a sync object.
    if (rt_env_flag(&g_fence_flush, "YQVUZURA_FENCE_FLUSH")) renderer_flush();
    u64 sync = nvn_cmd_slot(r, 1);
    if (!sync) return;
    // Only stores the current sequence number in the sync object; nothing waits here.
    nvn_sync_set_seq(sync, renderer_fence_seq());
}

void counter_delay(u64 frame) {
    if (g_delay_ms < 0) {
        const char* v = getenv("YQVUZURA_TEST_COUNTER_DELAY_MS");
        g_delay_ms = v ? atoi(v) : 0;
    }
    // Sleeps at most once per frame. delay_done tells a delay already made in frame 0 from none
    // made yet.
    if (g_delay_ms <= 0 || (g_cs.delay_done && g_cs.delay_frame == frame)) return;
    g_cs.delay_done = true;
    g_cs.delay_frame = frame;
    // 2500 ms becomes 2 seconds and 500000000 nanoseconds, as nanosleep wants less than a full
    // second in the second field.
    timespec ts{g_delay_ms / 1000, (long)(g_delay_ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

u64 report_ticks(CounterMode mode, u64 report) {
    u64 frame = vk_frame_counter();
    if (mode == COUNTER_FROZEN) {
        // The first report of a frame fixes the time and the others in that frame repeat it, so
        // differences within a frame are 0.
        if (!g_cs.frozen_set || g_cs.frozen_frame != frame) {
            g_cs.frozen_set = true;
            g_cs.frozen_frame = frame;
            g_cs.frozen_ticks = cq_ns_to_ticks(plat_now_ns());
        }
        return g_cs.frozen_ticks;
    }
    // This mode returns plain nanoseconds, without the conversion to counter ticks.
    if (mode == COUNTER_LEGACY) return SDL_GetTicksNS();
    u64 ticks = cq_ns_to_ticks(plat_now_ns());
    // A report 16 bytes after the previous one is taken as the end of a pair. With reports at
    // 0x1000 and 0x1010, a start of 5000 ticks and a last GPU frame of 300, the end becomes 5300,
    // which pace_end_counter may still adjust.
    if (mode == COUNTER_GPU && overlap_on() && g_cs.prev_report && report == g_cs.prev_report + 16)
        ticks = g_cs.prev_ticks + g_last_gpu_frame_ticks.load(std::memory_order_relaxed);
    return pace_end_counter(g_cs.prev_report, report, ticks);
}

void report_counter(const u8* r) {
    u32 type = (u32)nvn_cmd_slot(r, 1);
    u64 report = nvn_cmd_slot(r, 2);
    if (type < COUNTER_TYPES_LOGGED && !(g_cs.logged & (1u << type))) {
        g_cs.logged |= 1u << type;
        rt_log(LOG_AREA "ReportCounter type %u\n", type);
    }
    CounterMode mode = counter_mode();
    if (!report || !exec_guest_ok(report, sizeof(NvnCounterReport), "counter report")) return;
    u64 ticks = report_ticks(mode, report);
    NvnCounterReport* rep = (NvnCounterReport*)(uintptr_t)report;
    // The value is reported as 0 for all counter types; only the timestamp carries information.
    rep->value = 0;
    rep->timestamp = ticks;
    // Stored after report_ticks, which compares the new address with the previous one.
    g_cs.prev_report = report;
    g_cs.prev_ticks = ticks;
    counter_delay(vk_frame_counter());
    // The report already holds a CPU time at this point; in this mode type 0 is also handed to
    // cq_record with the current command buffer.
    if (mode == COUNTER_GPU && type == 0) cq_record(vk_cmd(), report);
    exec_count_report();
}

void copy_strides(const u8* r) {
    st.copy_row_stride = nvn_cmd_slot(r, 1);
    st.copy_image_stride = nvn_cmd_slot(r, 2);
}

// Points into the record, so it is good only as long as the record is. min_size has already
// guaranteed the length for one or two references.
const NvnCmdTexRef* texref(const u8* r, u32 off) { return reinterpret_cast<const NvnCmdTexRef*>(r + off); }

// Records that change the executor state only.
bool state_record(u32 op, const u8* r) {
    switch (op) {
        case NVN_OP_BIND_PROGRAM: bind_program(r); return true;
        // The low three bits of the first byte choose the slot, so 0x0A lands in slot 2. All 8
        // bytes are kept, the index byte included.
        case NVN_OP_BLEND_STATE: memcpy(st.blend[payload(r)[0] & 7], payload(r), 8); return true;
        case NVN_OP_CHANNEL_MASK_STATE: st.channel_mask = at<u32>(payload(r), 0); return true;
        case NVN_OP_COLOR_STATE: memcpy(st.color_state, payload(r), 4); return true;
        case NVN_OP_DEPTH_STENCIL_STATE: memcpy(st.depth_stencil, payload(r), 8); return true;
        case NVN_OP_MULTISAMPLE_STATE: memcpy(st.multisample, payload(r), 24); return true;
        case NVN_OP_POLYGON_STATE: memcpy(st.polygon, payload(r), 4); return true;
        case NVN_OP_VERTEX_ATTRIB_STATE:
            // Cut to the 16 entries of the table. A shorter list leaves older entries behind it,
            // so readers must go by nvertex_attrib.
            st.nvertex_attrib = (u32)std::min<u64>(entries(r, nvn_cmd_slot(r, 1), 4), 16);
            memcpy(st.vertex_attrib, payload(r), 4 * st.nvertex_attrib);
            return true;
        case NVN_OP_VERTEX_STREAM_STATE:
            st.nvertex_stream = (u32)std::min<u64>(entries(r, nvn_cmd_slot(r, 1), 8), 16);
            memcpy(st.vertex_stream, payload(r), 8 * st.nvertex_stream);
            return true;
        // Each payload entry is 16 bytes, the address and size of a GuestRange, and is stored
        // unchanged.
        case NVN_OP_VERTEX_BUFFERS: array_bind(r, st.vertex_buffers, EXEC_VERTEX_SLOTS, 16); return true;
        case NVN_OP_UNIFORM_BUFFERS: stage_bind(r, st.uniform, sizeof st.uniform[0], EXEC_UNIFORM_SLOTS, 16); return true;
        case NVN_OP_STORAGE_BUFFERS: stage_bind(r, st.storage, sizeof st.storage[0], EXEC_STORAGE_SLOTS, 16); return true;
        case NVN_OP_TEXTURES: bind_textures(r); return true;
        case NVN_OP_IMAGES: stage_bind(r, st.images, sizeof st.images[0], EXEC_IMAGE_SLOTS, 8); return true;
        case NVN_OP_TEXTURE_POOL: st.texture_pool = (NvnTexturePool*)(uintptr_t)nvn_cmd_slot(r, 1); return true;
        case NVN_OP_SAMPLER_POOL: st.sampler_pool = (NvnTexturePool*)(uintptr_t)nvn_cmd_slot(r, 1); return true;
        case NVN_OP_RENDER_TARGETS: set_targets(r); return true;
        case NVN_OP_VIEWPORTS: array_bind(r, st.viewports, EXEC_VIEWPORTS, 16); return true;
        case NVN_OP_SCISSORS: array_bind(r, st.scissors, EXEC_VIEWPORTS, 16); return true;
        case NVN_OP_DEPTH_RANGES: array_bind(r, st.depth_ranges, EXEC_VIEWPORTS, 8); return true;
        case NVN_OP_BLEND_COLOR: memcpy(st.blend_color, payload(r), 16); return true;
        case NVN_OP_STENCIL: set_stencil(r); return true;
        case NVN_OP_PRIMITIVE_RESTART:
            st.restart_enable = nvn_cmd_slot(r, 1) != 0;
            st.restart_index = (u32)nvn_cmd_slot(r, 2);
            return true;
        case NVN_OP_POLYGON_OFFSET_CLAMP:
            for (u32 i = 0; i < 3; i++) st.polygon_offset[i] = nvn_cmd_float(r, i);
            return true;
        case NVN_OP_COPY_STRIDES: copy_strides(r); return true;
        default: return false;
    }
}

// Records that make GPU work or touch guest memory; the replay-skipped ones do nothing then.
void work_record(u32 op, const u8* r) {
    // Draws, clears and copies into textures still run in a replay, since they make the picture.
    // Repeating the others would change guest memory, fences or counters a second time.
    bool replay = interp_replaying();
    switch (op) {
        case NVN_OP_CLEAR_COLOR: clear_color(r); break;
        case NVN_OP_CLEAR_DEPTH_STENCIL: clear_depth_stencil(r); break;
        case NVN_OP_CLEAR_TEXTURE: clear_texture(r); break;
        case NVN_OP_DRAW_ARRAYS: draw(r, false); break;
        case NVN_OP_DRAW_ELEMENTS: draw(r, true); break;
        case NVN_OP_DISPATCH:
            if (!replay) dispatch_compute((u32)nvn_cmd_slot(r, 1), (u32)nvn_cmd_slot(r, 2), (u32)nvn_cmd_slot(r, 3));
            break;
        case NVN_OP_COPY_BUFFER:
            if (!replay) copy_buffer(r);
            break;
        case NVN_OP_COPY_BUFFER_TO_TEXTURE:
            if (exec_guest_ok(nvn_cmd_slot(r, 1), 1, "texture upload source"))
                copy_buffer_to_texture(nvn_cmd_slot(r, 1), texref(r, NVN_CMD_PAYLOAD_AT), st.copy_row_stride,
                                       st.copy_image_stride);
            break;
        case NVN_OP_COPY_TEXTURE_TO_BUFFER:
            if (!replay && exec_guest_ok(nvn_cmd_slot(r, 4), 1, "texture readback"))
                copy_texture_to_buffer(texref(r, NVN_CMD_PAYLOAD_AT), nvn_cmd_slot(r, 4), st.copy_row_stride,
                                       st.copy_image_stride);
            break;
        case NVN_OP_COPY_TEXTURE:
            copy_texture(texref(r, NVN_CMD_PAYLOAD_AT), texref(r, NVN_CMD_SIZE_TEXREF), (u32)nvn_cmd_slot(r, 7));
            break;
        // Laid out like a texture copy, with the last argument fixed at 1.
        case NVN_OP_DOWNSAMPLE: copy_texture(texref(r, NVN_CMD_PAYLOAD_AT), texref(r, NVN_CMD_SIZE_TEXREF), 1); break;
        case NVN_OP_UPDATE_UNIFORMS:
            if (!replay) update_uniforms(r);
            break;
        case NVN_OP_FENCE_SYNC:
            if (!replay) fence(r);
            break;
        case NVN_OP_REPORT_COUNTER:
            if (!replay) report_counter(r);
            break;
        default: break;  // ignored records
    }
}

// Fixed records must be as long as the fields read from them.
u32 min_size(u32 op) {
    // The handlers read fixed payloads without checking: up to 8 bytes for the first group, 24 for
    // multisample and 16 for the two colours. Records with a count need only the base size here,
    // because entries() cuts the count to what they carry.
    switch (op) {
        case NVN_OP_BLEND_STATE:
        case NVN_OP_CHANNEL_MASK_STATE:
        case NVN_OP_COLOR_STATE:
        case NVN_OP_DEPTH_STENCIL_STATE:
        case NVN_OP_POLYGON_STATE: return NVN_CMD_SIZE_88;
        case NVN_OP_MULTISAMPLE_STATE: return NVN_CMD_SIZE_104;
        case NVN_OP_BLEND_COLOR:
        case NVN_OP_CLEAR_COLOR: return NVN_CMD_SIZE_96;
        case NVN_OP_RENDER_TARGETS: return NVN_CMD_SIZE_TARGETS;
        case NVN_OP_CLEAR_TEXTURE: return NVN_CMD_SIZE_CLEAR_TEX;
        case NVN_OP_COPY_BUFFER_TO_TEXTURE:
        case NVN_OP_COPY_TEXTURE_TO_BUFFER: return NVN_CMD_SIZE_TEXREF;
        case NVN_OP_COPY_TEXTURE:
        case NVN_OP_DOWNSAMPLE: return NVN_CMD_SIZE_TWO_TEXREFS;
        default: return NVN_CMD_BASE_SIZE;
    }
}

// Returns true even for a record it rejects, so one bad record is skipped and the rest of the list
// still runs.
bool visit(void*, const u8* r, u32) {
    u32 op = nvn_cmd_op(r);
    if (op < OP_COUNTS) stat_add(g_rstat.op_counts[op], 1);
    if (op > NVN_CMD_OP_MAX) return true;
    if (nvn_cmd_size(r) < min_size(op)) {
        RT_LOG_CAPPED(10, LOG_AREA "record %u of %u bytes is too short: skipped\n", op, nvn_cmd_size(r));
        return true;
    }
    if (!state_record(op, r)) work_record(op, r);
    return true;
}

}  // namespace

bool exec_guest_ok(u64 addr, u64 len, const char* what) {
    if (nvn_guest_span_ok(addr, len)) return true;
    exec_count_bad_address();
    // Each refusal is counted, but the log lines are capped so that a list repeating the mistake
    // cannot flood the log.
    RT_LOG_CAPPED(10, LOG_AREA "%s at %llx (%llu bytes) lies outside game memory: skipped\n", what,
                  (unsigned long long)addr, (unsigned long long)len);
    return false;
}

void exec_record(const u8* record) { visit(nullptr, record, 0); }

void exec_list(NvnCmdHandle list, u32 depth) {
    // Bounds the recursion when lists call other lists; a list nested too deeply is left out
    // without a message.
    if (depth > NVN_CMD_NEST_MAX) return;
    nvn_cmd_walk(list, visit, nullptr);
}

void backend_execute(NvnCmdHandle list) {
    bool prof = rt_env_flag(&g_prof, "YQVUZURA_VK_PROF");
    u64 t0 = prof ? SDL_GetTicksNS() : 0;
    // Taken before the walk, so the copy holds the state from before this list's own records.
    if (interp_list_submitted(list)) st_frame_begin = st;
    shader_fp_new_epoch();
    exec_list(list, 0);
    if (prof) {
        // Measures the walk alone; the submission or flush below is not part of it.
        u64 dt = SDL_GetTicksNS() - t0;
        stat_add(g_rstat.prof_exec, dt);
        stat_add(g_rstat.cum_exec, dt);
    }
    // The switch puts every list through a full flush; the usual path only submits the work.
    if (rt_env_flag(&g_sync_submit, "YQVUZURA_SYNC_SUBMIT"))
        renderer_flush();
    else
        vk_submit_extra(VK_NULL_HANDLE, VK_NULL_HANDLE);
}

// The cached environment switches, g_delay_ms among them, lie outside g_cs and keep their values.
void exec_counter_reset_for_test() { g_cs = CounterState{}; }
