// The fast storage ring: compute dispatches with host import copy their storage ranges into a ring
// of our own (prepared by the dispatch), and afterwards the ranges go back into guest memory and the
// words the shaders wrote about each range are read back for later dispatches.
#include <vk_mem_alloc.h>

#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/gmem/gmem.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"

// Carries one compute dispatch at a time through the fast ring. gfast_prepare stores what has to
// be copied back, and gfast_finish, called after the dispatch is recorded, adds the copies to the
// same command buffer and clears the pending state. The shaders' words land in a ring of readback
// records, which stay busy until a reader calls gfast_record_done. The state is plain globals
// without a lock, so these calls belong on one thread.
#define LOG_AREA "[vk] "

namespace {

VkBuffer gfast_buf;
VmaAllocation gfast_mem;
VkBufferCopy gfast_back[GFAST_RANGES];
int gfast_n;
u8 gfast_slots[32];
u32 gfast_stamp;

VkBuffer gfr_buf;
VmaAllocation gfr_mem;
u8* gfr_ptr;
bool gfr_failed;
GfastRecord gfr[GFR_RECORDS];
int gfr_next;

void readback_once() {
    // A failed creation is remembered, so it is not tried again on each dispatch; the copies into
    // guest memory go on without readback.
    if (gfr_buf || gfr_failed) return;
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = GFR_RECORDS * GFR_RECORD_BYTES;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    ai.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(g_vk.vma, &bi, &ai, &gfr_buf, &gfr_mem, &info) != VK_SUCCESS) {
        gfr_failed = true;
        gfr_buf = VK_NULL_HANDLE;
        return;
    }
    gfr_ptr = (u8*)info.pMappedData;
}

}  // namespace

GmemRange gfast_info() {
    if (!gfast_buf) {
        VkBufferCreateInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        bi.size = GFAST_BYTES;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo ai{};
        ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkResult r = vmaCreateBuffer(g_vk.vma, &bi, &ai, &gfast_buf, &gfast_mem, nullptr);
        if (r != VK_SUCCESS) vk_fail("vmaCreateBuffer(gfast_buf)", r, __FILE__, __LINE__);
    }
    return GmemRange{gfast_buf, 0, GFAST_BYTES};
}

void gfast_prepare(const VkBufferCopy* back, int n, const u8 slots[32], u32 stamp) {
    // The count is clamped before the memcpy, because gfast_back holds only GFAST_RANGES entries.
    gfast_n = n < 0 ? 0 : n > GFAST_RANGES ? GFAST_RANGES : n;
    memcpy(gfast_back, back, sizeof(VkBufferCopy) * (size_t)gfast_n);
    memcpy(gfast_slots, slots, sizeof gfast_slots);
    gfast_stamp = stamp;
}

int gfast_pending() { return gfast_n; }

void gfast_finish(VkCommandBuffer cb, u64 key) {
    if (gfast_n <= 0) return;
    vk_barrier_ex(cb, 0);
    readback_once();
    // If the next record is still busy, this dispatch's words are dropped instead of overwriting a
    // record nobody has read; gfr_next stays put until that one is released.
    if (gfr_ptr && key && !gfr[gfr_next].busy) {
        int i = gfr_next;
        gfr_next = (gfr_next + 1) % GFR_RECORDS;
        // One u32 per range: 16 ranges fill the 64 bytes of a record exactly, and record 3 starts
        // at byte 192.
        VkBufferCopy c{GFAST_WORDS_AT, GFR_RECORD_BYTES * (u64)i, 4ull * (u64)gfast_n};
        rec_vkCmdCopyBuffer(cb, gfast_buf, gfr_buf, 1, &c);
        GfastRecord& r = gfr[i];
        r.seq = vk_pending_seq();
        r.key = key;
        r.stamp = gfast_stamp;
        memcpy(r.slots, gfast_slots, sizeof r.slots);
        r.n = (u8)gfast_n;
        r.busy = 1;
    }
    // The barrier above has to come before both copies, as they read what the dispatch wrote into
    // the ring.
    gmem_copy(cb, gfast_buf, gfast_back, gfast_n, true);
    vk_barrier_ex(cb, 0);
    gfast_n = 0;
}

const GfastRecord* gfast_record(int i) { return i >= 0 && i < GFR_RECORDS ? &gfr[i] : nullptr; }

const u32* gfast_words(int i) {
    if (!gfr_ptr || i < 0 || i >= GFR_RECORDS) return nullptr;
    // The mapped memory may not be host-coherent, so the record's bytes are invalidated before the
    // CPU reads them.
    vmaInvalidateAllocation(g_vk.vma, gfr_mem, GFR_RECORD_BYTES * (u64)i, GFR_RECORD_BYTES);
    return (const u32*)(gfr_ptr + GFR_RECORD_BYTES * (u64)i);
}

void gfast_record_done(int i) {
    if (i >= 0 && i < GFR_RECORDS) gfr[i].busy = 0;
}
