// Recorded calls that point to Vulkan structures: descriptor writes, barriers and dynamic
// rendering. The packets copy the structures whole and re-point them at the copies at replay.
#include <new>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/record/internal.h"

// Carries descriptor updates, pipeline barriers and the start of dynamic rendering in packets, to
// be issued when those run. A recorder function refuses input with chained structures, pushes a
// fixed struct with a variable part behind it, copies the caller's data into both and publishes.
// The matching run function first repairs the pointers, which after the copy still name the
// caller's memory, and then calls Vulkan. No offsets are stored, so both sides must lay out the
// arrays in the same order. Off the fast path the Vulkan call is made at once.
#define LOG_AREA "[vk] "

namespace {

// The variable part starts at the fixed struct's size rounded up to 16. With 64-bit pointers
// Update takes 16 bytes and its data starts at 16, while Barrier takes 72 and its data starts at
// 80.
template <typename F>
u8* var_of(void* fixed) {
    return (u8*)fixed + rec_align16(sizeof(F));
}

// ---- Descriptor writes ----

// The one info record a single-descriptor write points to.
union WriteInfo {
    VkDescriptorImageInfo image;
    VkDescriptorBufferInfo buffer;
    VkBufferView texel;
};
// An image info is two 8-byte handles and a 4-byte layout, padded to 24; a buffer info is three
// 8-byte fields. The array of these follows the writes in the packet.
static_assert(sizeof(WriteInfo) == 24);

enum class InfoKind { image, buffer, texel };

// Decides which of a write's three pointers is read. Types not listed, such as uniform and storage
// buffers and their dynamic forms, take the buffer info.
InfoKind info_kind(VkDescriptorType t) {
    switch (t) {
    case VK_DESCRIPTOR_TYPE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
    case VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT: return InfoKind::image;
    // Texel buffers carry a view, not a buffer info; copying the buffer info would read a null.
    case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
    case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER: return InfoKind::texel;
    default: return InfoKind::buffer;
    }
}

// Reads only the pointer that the type selects, as Vulkan ignores the other two and they may hold
// anything.
void copy_info(WriteInfo* d, const VkWriteDescriptorSet& w) {
    *d = WriteInfo{};
    switch (info_kind(w.descriptorType)) {
    case InfoKind::image: d->image = *w.pImageInfo; break;
    case InfoKind::buffer: d->buffer = *w.pBufferInfo; break;
    case InfoKind::texel: d->texel = *w.pTexelBufferView; break;
    }
}

// Clears all three pointers first, so that none is left naming the caller's memory.
void point_info(VkWriteDescriptorSet* w, WriteInfo* info) {
    w->pImageInfo = nullptr;
    w->pBufferInfo = nullptr;
    w->pTexelBufferView = nullptr;
    switch (info_kind(w->descriptorType)) {
    case InfoKind::image: w->pImageInfo = &info->image; break;
    case InfoKind::buffer: w->pBufferInfo = &info->buffer; break;
    case InfoKind::texel: w->pTexelBufferView = &info->texel; break;
    }
}

struct Update {
    VkDevice device;
    u32 count;
};

void update_sets_run(void* p) {
    Update* u = (Update*)p;
    u8* v = var_of<Update>(p);
    VkWriteDescriptorSet* writes = (VkWriteDescriptorSet*)v;
    // Writes come first, then one info for each. With three writes of 64 bytes the infos start 192
    // bytes into the variable part.
    WriteInfo* infos = (WriteInfo*)(v + (u64)u->count * sizeof(VkWriteDescriptorSet));
    for (u32 i = 0; i < u->count; i++) {
        // The placeholder can be resolved here because the packet that allocates the set was
        // pushed earlier and has run.
        writes[i].dstSet = rec_real_set(writes[i].dstSet);
        point_info(&writes[i], &infos[i]);
    }
    // Comes after the handles are made real, which the lookup needs, and before the update, since
    // it may redirect a write to a swapped set.
    rec_sets_note_writes(writes, u->count);
    g_rec_vk.UpdateDescriptorSets(u->device, u->count, writes, 0, nullptr);
}

}  // namespace

void rec_vkUpdateDescriptorSets(VkDevice device, uint32_t write_count, const VkWriteDescriptorSet* writes,
                                uint32_t copy_count, const VkCopyDescriptorSet* copies) {
    if (!rec_on_fast()) {
        if (!rec_sets_tracked()) return g_rec_vk.UpdateDescriptorSets(device, write_count, writes, copy_count, copies);
        // The caller's writes are const, and noting them may change dstSet, so a copy is passed
        // on.
        std::vector<VkWriteDescriptorSet> w(writes, writes + write_count);
        rec_sets_note_writes(w.data(), write_count);
        return g_rec_vk.UpdateDescriptorSets(device, write_count, w.data(), copy_count, copies);
    }
    if (copy_count) rec_fatal(LOG_AREA "recorder: a descriptor copy it can't carry\n");
    // The packet has room for one info per write and none for a chain, so arrays of descriptors
    // are refused before anything is pushed.
    for (u32 i = 0; i < write_count; i++)
        if (writes[i].descriptorCount != 1 || writes[i].pNext)
            rec_fatal(LOG_AREA "recorder: a descriptor write of %u descriptors\n", writes[i].descriptorCount);
    RecProf prof;
    u64 wbytes = (u64)write_count * sizeof(VkWriteDescriptorSet);
    Update* u = (Update*)rec_push(update_sets_run, sizeof(Update), wbytes + (u64)write_count * sizeof(WriteInfo));
    *u = {device, write_count};
    u8* v = var_of<Update>(u);
    memcpy(v, writes, wbytes);
    WriteInfo* infos = (WriteInfo*)(v + wbytes);
    // The infos are copied now because the caller's may be gone by the time the packet runs.
    for (u32 i = 0; i < write_count; i++) copy_info(&infos[i], writes[i]);
    rec_publish();
}

// ---- Barriers ----

namespace {

struct Barrier {
    VkCommandBuffer cb;
    VkDependencyInfo dep;
};

// Walks the variable part in the order it was written: memory, buffer, then image barriers. An
// empty group gets a null pointer and moves v by nothing, so the next group starts where it would
// have.
void barrier_run(void* p) {
    Barrier* b = (Barrier*)p;
    u8* v = var_of<Barrier>(p);
    VkDependencyInfo& d = b->dep;
    d.pMemoryBarriers = d.memoryBarrierCount ? (const VkMemoryBarrier2*)v : nullptr;
    v += (u64)d.memoryBarrierCount * sizeof(VkMemoryBarrier2);
    d.pBufferMemoryBarriers = d.bufferMemoryBarrierCount ? (const VkBufferMemoryBarrier2*)v : nullptr;
    v += (u64)d.bufferMemoryBarrierCount * sizeof(VkBufferMemoryBarrier2);
    d.pImageMemoryBarriers = d.imageMemoryBarrierCount ? (const VkImageMemoryBarrier2*)v : nullptr;
    g_rec_vk.CmdPipelineBarrier2(b->cb, &d);
}

// A copied barrier would keep its pNext pointing at the caller's memory, which may no longer exist
// at replay.
template <typename T>
void check_unchained(const T* items, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (items[i].pNext) rec_fatal(LOG_AREA "recorder: a chained barrier\n");
}

// Returns the end of what it wrote, where the next array goes. With n at 0 the source may be null,
// so memcpy is skipped.
template <typename T>
u8* put_all(u8* v, const T* items, u32 n) {
    if (n) memcpy(v, items, (u64)n * sizeof(T));
    return v + (u64)n * sizeof(T);
}

}  // namespace

void rec_vkCmdPipelineBarrier2(VkCommandBuffer cb, const VkDependencyInfo* dep) {
    if (!rec_on_fast()) return g_rec_vk.CmdPipelineBarrier2(cb, dep);
    if (dep->pNext) rec_fatal(LOG_AREA "recorder: a chained dependency\n");
    check_unchained(dep->pMemoryBarriers, dep->memoryBarrierCount);
    check_unchained(dep->pBufferMemoryBarriers, dep->bufferMemoryBarrierCount);
    check_unchained(dep->pImageMemoryBarriers, dep->imageMemoryBarrierCount);
    RecProf prof;
    // Counts are widened to 64 bits before they are multiplied. The sum must cover exactly what
    // the put_all calls below write.
    u64 var = (u64)dep->memoryBarrierCount * sizeof(VkMemoryBarrier2) +
              (u64)dep->bufferMemoryBarrierCount * sizeof(VkBufferMemoryBarrier2) +
              (u64)dep->imageMemoryBarrierCount * sizeof(VkImageMemoryBarrier2);
    Barrier* b = (Barrier*)rec_push(barrier_run, sizeof(Barrier), var);
    b->cb = cb;
    b->dep = *dep;
    u8* v = var_of<Barrier>(b);
    v = put_all(v, dep->pMemoryBarriers, dep->memoryBarrierCount);
    v = put_all(v, dep->pBufferMemoryBarriers, dep->bufferMemoryBarrierCount);
    put_all(v, dep->pImageMemoryBarriers, dep->imageMemoryBarrierCount);
    rec_publish();
}

// ---- Dynamic rendering ----

namespace {

struct Rendering {
    VkCommandBuffer cb;
    VkRenderingInfo info;
    VkRenderingAttachmentInfo depth, stencil;
    // Tell the replay whether depth and stencil were given; the structs above are there either
    // way.
    u8 has_depth, has_stencil;
};

void begin_rendering_run(void* p) {
    Rendering* r = (Rendering*)p;
    VkRenderingInfo& i = r->info;
    // Only color attachments vary in number, so they alone sit in the variable part; depth and
    // stencil are pointed at inside the packet itself.
    i.pColorAttachments = i.colorAttachmentCount ? (const VkRenderingAttachmentInfo*)var_of<Rendering>(p) : nullptr;
    i.pDepthAttachment = r->has_depth ? &r->depth : nullptr;
    i.pStencilAttachment = r->has_stencil ? &r->stencil : nullptr;
    g_rec_vk.CmdBeginRendering(r->cb, &i);
}

// Accepts null, since depth and stencil attachments are optional.
void check_attachment(const VkRenderingAttachmentInfo* a) {
    if (a && a->pNext) rec_fatal(LOG_AREA "recorder: a chained attachment\n");
}

}  // namespace

void rec_vkCmdBeginRendering(VkCommandBuffer cb, const VkRenderingInfo* info) {
    if (!rec_on_fast()) return g_rec_vk.CmdBeginRendering(cb, info);
    if (info->pNext) rec_fatal(LOG_AREA "recorder: a chained rendering info\n");
    for (u32 i = 0; i < info->colorAttachmentCount; i++) check_attachment(&info->pColorAttachments[i]);
    check_attachment(info->pDepthAttachment);
    check_attachment(info->pStencilAttachment);
    RecProf prof;
    u64 var = (u64)info->colorAttachmentCount * sizeof(VkRenderingAttachmentInfo);
    Rendering* r = (Rendering*)rec_push(begin_rendering_run, sizeof(Rendering), var);
    // Zeroes the packet first, so that an attachment that wasn't given doesn't hold leftover
    // bytes.
    new (r) Rendering{};
    r->cb = cb;
    r->info = *info;
    if (info->pDepthAttachment) r->depth = *info->pDepthAttachment;
    if (info->pStencilAttachment) r->stencil = *info->pStencilAttachment;
    r->has_depth = info->pDepthAttachment != nullptr;
    r->has_stencil = info->pStencilAttachment != nullptr;
    put_all(var_of<Rendering>(r), info->pColorAttachments, info->colorAttachmentCount);
    rec_publish();
}
