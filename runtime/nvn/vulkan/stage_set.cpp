// One descriptor set per shader stage, built from the executor state or reused whole.
#include <cstring>
#include <unordered_map>

#include "runtime/fatal.h"
#include "runtime/log.h"
#include "runtime/nvn/vulkan/compute.h"
#include "runtime/nvn/vulkan/device.h"
#include "runtime/nvn/vulkan/draw_parts.h"
#include "runtime/nvn/vulkan/exec_internal.h"
#include "runtime/nvn/vulkan/gmem.h"
#include "runtime/nvn/vulkan/pipes.h"
#include "runtime/nvn/vulkan/record.h"
#include "runtime/nvn/vulkan/seams_draw.h"
#include "runtime/nvn/vulkan/seams_textures.h"
#include "runtime/nvn/vulkan/stage.h"
#include "runtime/nvn/vulkan/submit.h"
#include "translator/maxwell.h"

#define LOG_AREA "[vk] "

namespace {

enum : u32 {
    B_DRIVER = 0,
    B_PROGRAM = 1,
    B_ZERO = 2,
    B_NVN_FIRST = 3,
    B_NVN_LAST = 16,
    B_GMEM = 17,
    B_RSCALE = 18,
    B_TINT = 19,
    B_GMAP = 20,
    B_GFAST = 21,
    B_TEXTURES = 32,
    B_SCALED_LAST = 95,
};
constexpr u32 RSCALE_BYTES = 1056, RSCALE_ENTRIES = 64, TINT_BYTES = 64;
constexpr u32 MIN_PROGRAM_CONST = 16, DEFAULT_CB = 256, ALIGN = 256;

struct WriteKey {
    u32 binding, type;
    u64 a, b, c;  // buffer, offset, range or sampler, view, layout
};
static_assert(sizeof(WriteKey) == 32);

struct SetMemo {
    u64 seq, view_gen, ds_gen;
    u32 nwrites;
    VkDescriptorSet set;
    WriteKey keys[PROG_MAX_BINDINGS];
};

struct Build {
    VkWriteDescriptorSet writes[PROG_MAX_BINDINGS];
    VkDescriptorBufferInfo bufs[PROG_MAX_BINDINGS];
    VkDescriptorImageInfo images[PROG_MAX_BINDINGS];
    u32 n = 0;
};

std::unordered_map<const ShaderProgram*, SetMemo[2]> g_memos;

// Blocks compared by their bytes and reused within one submission: the scale blocks of the two
// stage halves, the tint block, and the driver blocks of the vertex, fragment and compute stages.
enum : u32 { MEMO_RSCALE = 0, MEMO_TINT = 2, MEMO_DRIVER = 3, MEMO_BLOCKS = 6 };
struct BlockMemo {
    u64 seq;
    u32 len;
    u8 data[STAGE_DRIVER_MAX];
    TransientAlloc up;
};
BlockMemo g_blocks[MEMO_BLOCKS];
StageSetStats g_stats;
u64 g_ds_gen;

u32 cb_size(const XlatResult* xr, u32 cb) { return xr && cb < XLAT_MAX_CB ? xr->cb_size[cb] : 0; }

VkDescriptorBufferInfo from_upload(const TransientAlloc& t, u64 len) {
    u64 cap = g_vk.props.limits.maxUniformBufferRange;
    return {t.buffer, t.offset, len < cap ? len : cap};
}

VkDescriptorBufferInfo zeros(u64 len) {
    TransientAlloc t = vk_transient(len, ALIGN);
    memset(t.mapped, 0, len);
    return from_upload(t, len);
}

VkDescriptorBufferInfo upload_bytes(const void* data, u64 len) { return from_upload(vk_transient_copy(data, len, ALIGN), len); }

VkDescriptorBufferInfo upload_block(u32 slot, const void* data, u32 len) {
    BlockMemo& m = g_blocks[slot];
    u64 seq = vk_pending_seq();
    if (m.seq == seq && m.len == len && memcmp(m.data, data, len) == 0) return from_upload(m.up, len);
    m.seq = seq;
    m.len = len;
    memcpy(m.data, data, len);
    m.up = vk_transient_copy(data, len, ALIGN);
    return from_upload(m.up, len);
}

u32 half(u32 stage) { return stage == NVN_STAGE_FRAGMENT ? 1 : 0; }

VkDescriptorBufferInfo program_constants(const StageSetArgs& a) {
    u64 addr;
    u32 second;
    u32 want = cb_size(a.xr, 1);
    if (!program_stage_constants(st.program, a.stage, &addr, &second) || !addr) return zeros(want ? want : MIN_PROGRAM_CONST);
    u64 len = second ? second : MIN_PROGRAM_CONST;
    if (want > len) len = want;
    return from_upload(stage_guest_upload(addr, len), len);
}

VkDescriptorBufferInfo nvn_uniform(const StageSetArgs& a, u32 e) {
    u32 n = cb_size(a.xr, e);
    const GuestRange& u = st.uniform[a.stage][e - B_NVN_FIRST];
    if (!u.addr) return zeros(n ? n : DEFAULT_CB);
    bool indexed = a.xr && (a.xr->cb_indexed >> e & 1);
    u32 len = stage_ubo_length(u.size, n, indexed);
    return from_upload(stage_guest_upload(u.addr, len), len);
}

VkDescriptorBufferInfo driver(const StageSetArgs& a) {
    u8 block[STAGE_DRIVER_MAX];
    u32 len = stage_driver_block(a.stage, cb_size(a.xr, 0), a.groups[0], a.groups[1], a.groups[2], block);
    u32 slot = MEMO_DRIVER + (a.stage == NVN_STAGE_COMPUTE ? 2 : half(a.stage));
    return upload_block(slot, block, len);
}

VkDescriptorBufferInfo rscale(const StageSetArgs& a) {
    u8 block[RSCALE_BYTES] = {};
    const float none[4] = {1.0f, 1.0f, 0, 0};
    memcpy(block, a.rscale ? a.rscale : none, 16);
    u32 m = a.xr && a.xr->tex_count > 0 ? (u32)a.xr->tex_count : 0;
    if (m > RSCALE_ENTRIES) m = RSCALE_ENTRIES;
    for (u32 t = 0; t < m; t++) {
        StageTexture tx = texture_info(a.stage, a.xr, t);
        float e[4] = {tx.scale[0], tx.scale[1], tx.fraction[0], tx.fraction[1]};
        memcpy(block + 16 + 16 * t, e, 16);
    }
    return upload_block(MEMO_RSCALE + half(a.stage), block, RSCALE_BYTES);
}

VkDescriptorBufferInfo gmap(const StageSetArgs& a) {
    u8 table[GMAP_BYTES] = {};
    if (a.stage == NVN_STAGE_COMPUTE) memcpy(table, cs_gmap_table(), GMAP_BYTES);
    else if (gmir_on()) gmir_table((int)a.stage, false, VK_NULL_HANDLE, nullptr, nullptr, table);
    return upload_bytes(table, GMAP_BYTES);
}

VkDescriptorBufferInfo storage(u32 binding) {
    if (binding == B_GFAST && gmir_on()) {
        gmir_init();
        return {gmir_buffer(), 0, GMIR_BYTES};
    }
    GmemRange r = binding == B_GFAST ? gfast_info() : gmem_info();
    return {r.buffer, r.offset, r.range};
}

bool add_buffer(Build& b, const ReflectedBinding& rb, const VkDescriptorBufferInfo& info) {
    if (!info.buffer) return false;
    b.bufs[b.n] = info;
    VkWriteDescriptorSet& w = b.writes[b.n];
    w = vk_rec<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstBinding = rb.binding;
    w.descriptorCount = 1;
    w.descriptorType = (VkDescriptorType)rb.type;
    w.pBufferInfo = &b.bufs[b.n];
    b.n++;
    return true;
}

void add_texture(Build& b, const StageSetArgs& a, const ReflectedBinding& rb) {
    u32 index = rb.binding - B_TEXTURES;
    StageTexture t = texture_info(a.stage, a.xr, index);
    // A texture the draw also renders to is read from its snapshot.
    if (a.xr && index < XLAT_MAX_TEX)
        if (VkImageView snap = feedback_view_of(a.stage, a.xr->tex[index])) t.info.imageView = snap;
    if (!t.info.imageView || !t.info.sampler) {
        RT_LOG_CAPPED(5, LOG_AREA "stage %u texture binding %u has no view or sampler: left unbound\n", a.stage,
                      rb.binding);
        return;
    }
    b.images[b.n] = t.info;
    VkWriteDescriptorSet& w = b.writes[b.n];
    w = vk_rec<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstBinding = rb.binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &b.images[b.n];
    b.n++;
}

bool is_uniform(u32 type) {
    return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
}

void first_pass(Build& b, const StageSetArgs& a) {
    const ShaderProgram* p = a.program;
    for (u32 i = 0; i < p->nbindings && b.n < PROG_MAX_BINDINGS; i++) {
        const ReflectedBinding& rb = p->bindings[i];
        if (rb.set != a.set_index) continue;
        u32 bd = rb.binding;
        if (is_uniform(rb.type)) {
            if (bd == B_DRIVER) add_buffer(b, rb, driver(a));
            else if (bd == B_PROGRAM) add_buffer(b, rb, program_constants(a));
            else if (bd == B_ZERO) add_buffer(b, rb, zeros(cb_size(a.xr, 2) ? cb_size(a.xr, 2) : DEFAULT_CB));
            else if (bd >= B_NVN_FIRST && bd <= B_NVN_LAST) add_buffer(b, rb, nvn_uniform(a, bd));
        } else if (rb.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            add_buffer(b, rb, storage(bd));
        } else if (rb.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER && bd >= B_TEXTURES) {
            add_texture(b, a, rb);
        }
    }
}

void second_pass(Build& b, const StageSetArgs& a) {
    const ShaderProgram* p = a.program;
    for (u32 i = 0; i < p->nbindings && b.n < PROG_MAX_BINDINGS; i++) {
        const ReflectedBinding& rb = p->bindings[i];
        if (rb.set != a.set_index || !is_uniform(rb.type)) continue;
        if (rb.binding == B_GMAP) add_buffer(b, rb, gmap(a));
        else if (rb.binding == B_RSCALE) add_buffer(b, rb, rscale(a));
        else if (rb.binding == B_TINT) {
            u8 zero[TINT_BYTES] = {};
            add_buffer(b, rb, upload_block(MEMO_TINT, a.tint ? a.tint : zero, TINT_BYTES));
        }
    }
}

// Dynamic uniform buffers, in ascending binding order, pass their offsets to the bind call.
void move_dynamic_offsets(Build& b, const StageSetArgs& a) {
    u32 idx[PROG_MAX_BINDINGS], n = 0;
    for (u32 i = 0; i < b.n; i++)
        if (b.writes[i].descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) idx[n++] = i;
    if (!n) return;
    if (!a.dyn_offsets || !a.dyn_count) {
        rt_fatal_msg("stage_set: dynamic buffers without an offset array\n");
        rt_fatal_trace();
    }
    for (u32 i = 1; i < n; i++)
        for (u32 j = i; j > 0 && b.writes[idx[j]].dstBinding < b.writes[idx[j - 1]].dstBinding; j--) std::swap(idx[j], idx[j - 1]);
    for (u32 i = 0; i < n; i++) {
        VkDescriptorBufferInfo& info = b.bufs[idx[i]];
        a.dyn_offsets[(*a.dyn_count)++] = (u32)info.offset;
        info.offset = 0;
    }
}

u32 keys_of(const Build& b, WriteKey* out) {
    for (u32 i = 0; i < b.n; i++) {
        const VkWriteDescriptorSet& w = b.writes[i];
        WriteKey k{w.dstBinding, (u32)w.descriptorType, 0, 0, 0};
        if (w.pBufferInfo) k = {w.dstBinding, k.type, (u64)w.pBufferInfo->buffer, w.pBufferInfo->offset, w.pBufferInfo->range};
        else k = {w.dstBinding, k.type, (u64)w.pImageInfo->sampler, (u64)w.pImageInfo->imageView, (u64)w.pImageInfo->imageLayout};
        out[i] = k;
    }
    return b.n;
}

}  // namespace

VkDescriptorSet stage_set(const StageSetArgs& a) {
    static thread_local Build b;
    b.n = 0;
    first_pass(b, a);
    second_pass(b, a);
    move_dynamic_offsets(b, a);
    bool reuse = a.program->dyn_uniform && a.set_index < 2;
    WriteKey keys[PROG_MAX_BINDINGS];
    u32 nkeys = keys_of(b, keys);
    SetMemo* m = reuse ? &g_memos[a.program][a.set_index] : nullptr;
    u64 seq = vk_pending_seq(), vgen = vk_view_gen();
    if (m && m->set && m->seq == seq && m->view_gen == vgen && m->ds_gen == g_ds_gen && m->nwrites == nkeys &&
        memcmp(m->keys, keys, nkeys * sizeof(WriteKey)) == 0) {
        g_stats.sets_reused++;
        return m->set;
    }
    sub();
    VkDescriptorSet set = rec_alloc_set((u32)vk_cur_slot(), a.layout);
    for (u32 i = 0; i < b.n; i++) b.writes[i].dstSet = set;
    if (b.n) rec_vkUpdateDescriptorSets(g_vk.dev, b.n, b.writes, 0, nullptr);
    g_stats.sets_new++;
    if (m) {
        m->seq = seq;
        m->view_gen = vgen;
        m->ds_gen = g_ds_gen;
        m->nwrites = nkeys;
        m->set = set;
        memcpy(m->keys, keys, nkeys * sizeof(WriteKey));
    }
    return set;
}

StageSetStats stage_set_stats() { return g_stats; }
