// GPU overlap, global memory barriers and the device-loss trace of the submission layer.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/options.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/internal.h"
#include "gpu/submit/seams.h"
#include "plat/plat.h"

// Decides once whether the game's frame fence may be waited one frame late, records global memory
// barriers, and keeps a ring of recent GPU operations to print after a device loss. The first
// overlap_on call gathers the switches and a write-tracking probe, passes them to overlap_decide
// and stores the answer. vk_barrier_ex asks split_mode whether to build one barrier or two and
// records them through vk_record_barriers. dl_note fills the ring and vk_devlost_dump reads it
// back; both do nothing unless the trace switch is on.
#define LOG_AREA "[vk] "

namespace {

constexpr u32 VENDOR_ARM = 0x13B5;
// The window's last page: VC_WINDOW_BASE 0x7240000000 plus 16 GiB ends at 0x7640000000, less one
// 4096-byte page. It has to move with those constants.
constexpr u64 OVERLAP_PROBE_PAGE = 0x763FFFF000ull;
constexpr int DL_ENTRIES = 1024;
constexpr int DL_TEXT = 128;

std::once_flag s_overlap_once;
bool s_overlap;

int s_split = -1;       // -1 until decided
// Stored before s_split in split_mode, so a decided s_split implies a valid s_pass.
int s_pass = -1;
int s_dl_on = -1;
// Note number i lives in slot i % DL_ENTRIES; s_dl_n counts the notes taken, not the slots filled.
char s_dl_ring[DL_ENTRIES][DL_TEXT];
u32 s_dl_n;

const char* on_off(bool on) { return on ? "on" : "off"; }

// Tracking works when a query over the window's last page succeeds. The query consumes what the
// tracking knew about that page, so its pages count as freshly written.
bool probe_tracking() {
    if (!pt_init()) return false;
    // Static to keep 32 KiB off the stack. The probe runs inside overlap_on's call_once, so the
    // array has a single user.
    static u64 addrs[VC_QUERY_ROOM];
    u64 page = 0;
    i64 n = plat_written_pages(OVERLAP_PROBE_PAGE, VC_PAGE, addrs, VC_QUERY_ROOM, &page);
    if (n < 0) return false;
    u32 g = vc_next_gen();
    u64 base = OVERLAP_PROBE_PAGE - VC_WINDOW_BASE;
    // A full list may have been cut short, so the whole probed page is stamped instead of the
    // reported addresses.
    if (n >= VC_QUERY_ROOM) {
        vc_stamp(base, base + VC_PAGE, g);
    } else {
        for (i64 i = 0; i < n; i++) {
            u64 off = addrs[i] - VC_WINDOW_BASE;
            vc_stamp(off, off + VC_PAGE, g);
        }
    }
    return true;
}

void overlap_decide_now() {
    OverlapFacts f{};
    f.gmir = gmir_on();
    f.env_overlap = getenv("YQVUZURA_GPU_OVERLAP");
    f.env_watch = getenv("YQVUZURA_OVERLAP_WATCH");
    // With gmir, overlap_decide ignores tracking, so the probe and its side effect on the page are
    // skipped. When it is skipped, tracking stays false from the initialiser.
    if (!f.gmir && overlap_watch_allowed(f.env_watch)) f.tracking = probe_tracking();
    char line[256];
    s_overlap = overlap_decide(f, line, sizeof line);
    if (line[0]) rt_log("%s", line);
}

bool split_mode() {
    if (s_split >= 0) return s_split != 0;
    const char* env = getenv("YQVUZURA_VK_SPLIT_BARRIER");
    // A set variable wins over the vendor: nonzero splits on any GPU, zero keeps the single
    // barrier even on ARM.
    bool on = env ? vk_env_nonzero(env) : vk_gpu_vendor() == VENDOR_ARM;
    const char* pass_env = getenv("YQVUZURA_VK_PASS_BARRIER");
    s_pass = pass_env ? (vk_env_nonzero(pass_env) ? 1 : 0) : 1;
    if (on)
        rt_log(LOG_AREA "split pass barriers (fragment writes -> fragment / compute / transfer; at pass starts "
                        "-> fragment%s)%s\n",
               s_pass ? "" : ": off", env ? " (YQVUZURA_VK_SPLIT_BARRIER)" : ": Mali");
    s_split = on ? 1 : 0;
    return on;
}

constexpr VkPipelineStageFlags2 FRAGMENT_STAGES =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT |
    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkPipelineStageFlags2 PRE_FRAGMENT_STAGES =
    VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT | VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT |
    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
    VK_PIPELINE_STAGE_2_TRANSFER_BIT | VK_PIPELINE_STAGE_2_HOST_BIT;
constexpr VkAccessFlags2 READ_WRITE = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;

VkMemoryBarrier2 mem_barrier(VkPipelineStageFlags2 src, VkPipelineStageFlags2 dst) {
    // Only writes need a source access mask; earlier reads are ordered by the stage masks alone.
    return vk_mem_barrier(src, VK_ACCESS_2_MEMORY_WRITE_BIT, dst, READ_WRITE);
}

}  // namespace

bool overlap_watch_allowed(const char* env_watch) { return !env_watch || vk_env_nonzero(env_watch); }

bool overlap_decide(const OverlapFacts& f, char* line, int size) {
    line[0] = 0;
    bool set = f.env_overlap != nullptr;
    bool want = set && vk_env_nonzero(f.env_overlap);
    if (f.gmir) {
        bool on = set ? want : true;
        // The text names the value that flips the result: when on it prints "=0: off", when off
        // "=1: on".
        snprintf(line, size,
                 LOG_AREA "GPU overlap %s with shader global memory as copies (the game's frame fence waited one "
                          "frame late; YQVUZURA_GPU_OVERLAP=%d: %s)\n",
                 on_off(on), on ? 0 : 1, on_off(!on));
        return on;
    }
    // Without tracking, only an explicit switch gets past this test: unset ends here as off, 1
    // goes on to give on with the hash-probe note, and 0 gives off through the general line.
    if (!f.tracking && !set) {
        snprintf(line, size,
                 LOG_AREA "GPU overlap off: no page write tracking on this system (%s); YQVUZURA_GPU_OVERLAP=1 "
                          "forces it on\n",
                 overlap_watch_allowed(f.env_watch) ? "the guest window has no write watch"
                                                    : "YQVUZURA_OVERLAP_WATCH=0");
        return false;
    }
    bool on = set ? want : true;
    snprintf(line, size,
             LOG_AREA "GPU overlap %s (the game's frame fence waited one frame late; YQVUZURA_GPU_OVERLAP=%d: "
                      "%s%s)\n",
             on_off(on), on ? 0 : 1, on_off(!on),
             on && !f.tracking ? "; forced without page write tracking: the hash probe instead of the write watch"
                               : "");
    return on;
}

bool overlap_on() {
    std::call_once(s_overlap_once, overlap_decide_now);
    return s_overlap;
}

void vk_barrier_ex(VkCommandBuffer cb, int pass) {
    VkMemoryBarrier2 b[2];
    u32 n = 0;
    if (split_mode()) {
        // Vertex stages are left out of the destination, so later vertex work need not wait for
        // earlier fragment work. At a pass start with s_pass set, compute and transfer are left
        // out too.
        VkPipelineStageFlags2 dst = pass && s_pass ? FRAGMENT_STAGES
                                                   : FRAGMENT_STAGES | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT |
                                                         VK_PIPELINE_STAGE_2_TRANSFER_BIT;
        b[n++] = mem_barrier(FRAGMENT_STAGES, dst);
        // Writes made before the fragment stages still have to reach all later commands, so this
        // half is not narrowed at pass starts.
        b[n++] = mem_barrier(PRE_FRAGMENT_STAGES, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    } else {
        b[n++] = mem_barrier(VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    }
    vk_record_barriers(cb, b, n);
}

VkMemoryBarrier2 vk_mem_barrier(VkPipelineStageFlags2 src, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst,
                                VkAccessFlags2 dst_access) {
    VkMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
    b.srcStageMask = src;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst;
    b.dstAccessMask = dst_access;
    return b;
}

void vk_record_barriers(VkCommandBuffer cb, const VkMemoryBarrier2* barriers, u32 count) {
    VkDependencyInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    di.memoryBarrierCount = count;
    di.pMemoryBarriers = barriers;
    rec_vkCmdPipelineBarrier2(cb, &di);
}

void vk_full_barrier(VkCommandBuffer cb) { vk_barrier_ex(cb, 0); }

void dl_note(const char* fmt, ...) {
    if (!rt_env_flag(&s_dl_on, "YQVUZURA_VK_DEVLOST_TRACE")) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_dl_ring[s_dl_n % DL_ENTRIES], DL_TEXT, fmt, ap);
    va_end(ap);
    s_dl_n++;
}

void vk_dl_note_upload(const void* object, u32 width, u32 height, u32 level) {
    dl_note("  upload %p %ux%u lv%u", object, width, height, level);
}

void vk_devlost_dump() {
    if (!rt_env_flag(&s_dl_on, "YQVUZURA_VK_DEVLOST_TRACE")) return;
    rt_log(LOG_AREA "last GPU operations before the device loss (oldest first):\n");
    // With 1030 notes taken, from is 6: notes 6 to 1029 are printed, starting in slot 6, because
    // notes 1024 to 1029 replaced 0 to 5.
    u32 from = s_dl_n > DL_ENTRIES ? s_dl_n - DL_ENTRIES : 0;
    for (u32 i = from; i < s_dl_n; i++) rt_log(LOG_AREA "  %s\n", s_dl_ring[i % DL_ENTRIES]);
}
