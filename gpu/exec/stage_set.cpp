// One descriptor set per shader stage, built from the executor state or reused whole.
//
// A set is first described as write keys (binding, type, then buffer range or sampler, view and
// layout); the Vulkan writes are made from the keys only when no memoised set matches, so the
// reuse path of a material's draws costs a few compares.
#include <algorithm>
#include <cstring>

#include "core/fatal.h"
#include "plat/log.h"
#include "gpu/compute/compute.h"
#include "gpu/device/device.h"
#include "gpu/draw/parts.h"
#include "gpu/exec/internal.h"
#include "gpu/gmem/gmem.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/record/record.h"
#include "gpu/exec/seams_draw.h"
#include "nvn/interp/interp.h"
#include "gpu/textures/seams.h"
#include "gpu/exec/stage.h"
#include "gpu/submit/submit.h"
#include "core/settings.h"
#include "translator/maxwell.h"

// Turns the reflected bindings of a shader stage into write keys, then returns the program's
// memoised descriptor set when those keys match or allocates and writes a new one. Two passes
// build the keys: the first resolves textures and notes their scale values in shared arrays, and
// the second builds the scale block from those arrays, so their order matters. Dynamic offsets are
// moved out of the keys before the comparison. The buffer memos hold for one pending submission
// number; unchanged data keeps its buffer and offset there, which is what lets whole sets match.
#define LOG_AREA "[vk] "

struct WriteKey {
    u32 binding, type;
    u64 a, b, c;  // buffer, offset, range; or sampler, view, layout
};
// Keys are compared with memcmp, so padding would bring indeterminate bytes into the comparison.
// Two u32 and three u64 make 2*4 + 3*8 = 32 bytes, which leaves none.
static_assert(sizeof(WriteKey) == 32);

// The last set written for one program and set index. It counts only while the submission number,
// the view generation and the reset generation are all unchanged; the first nwrites keys are the
// valid ones.
struct StageSetMemo {
    u64 seq, view_gen, ds_gen;
    u32 nwrites;
    VkDescriptorSet set;
    WriteKey keys[PROG_MAX_BINDINGS];
};

namespace {

// A binding from B_NVN_FIRST to B_NVN_LAST is also the constant buffer index of the translation,
// and its uniform slot is the binding minus 3: binding 3 reads slot 0, binding 16 slot 13.
// B_SCALED_LAST is 32 + 64 - 1, the last texture binding with a scale entry.
enum : u32 {
    B_DRIVER = 0,
    B_PROGRAM = 1,
    B_ZERO = 2,
    B_NVN_FIRST = 3,
    B_NVN_LAST = 16,
    B_RSCALE = 18,
    B_TINT = 19,
    B_GMAP = 20,
    B_GFAST = 21,
    B_TEXTURES = 32,
    B_SCALED_LAST = 95,
};
// The scale block is a 16-byte head, 64 entries of 16 bytes and a 16-byte tail: the tail starts at
// 16 + 64*16 = 1040 and the block ends at 1056. Changing the entry count means changing all of
// these.
constexpr u32 RSCALE_BYTES = 1056, RSCALE_ENTRIES = 64, RSCALE_HEAD = 16, RSCALE_TAIL_AT = 1040, TINT_BYTES = 64;
constexpr u32 MIN_PROGRAM_CONST = 16, DEFAULT_CB = 256, ALIGN = 256, DRV_ENTRY = 16;
constexpr u32 AO_OFF = 2;
// One zeroed region per submission serves every zero-filled buffer up to this size.
constexpr u32 ZERO_BYTES = 4096;

struct Build {
    WriteKey keys[PROG_MAX_BINDINGS];
    u32 n;
};

// Blocks compared by their bytes and reused within one submission: the scale blocks of the two
// stage halves (lean mode off), the tint block, and the driver blocks of the vertex and fragment
// stages (lean mode off) and of the compute stage.
enum : u32 { MEMO_RSCALE = 0, MEMO_TINT = 2, MEMO_DRIVER = 3, MEMO_DRIVER_COMPUTE = 5, MEMO_BLOCKS = 6 };
// Keeps a CPU copy of the last block beside its upload, so the comparison does not have to read
// the mapped upload memory.
struct BlockMemo {
    u64 seq;
    u32 len;
    u8 data[STAGE_DRIVER_MAX];
    TransientAlloc up;
};
BlockMemo g_blocks[MEMO_BLOCKS];

// Lean driver blocks: only the storage descriptors that fall inside the block are compared.
struct DriverMemo {
    // Only the first k * 16 bytes of desc are meaningful. The stage is part of the key because
    // every stage but fragment shares entry 0.
    u64 seq;
    u32 size, stage, k;
    u8 desc[EXEC_STORAGE_SLOTS * DRV_ENTRY];
    TransientAlloc up;
};
DriverMemo g_drv[2];

// Lean scale blocks: the head, the entries the shader has and the trailing values are compared.
struct ScaleMemo {
    // up holds the full 1056 bytes although only head and tail are compared: the entries past
    // count are zero in each block, so an equal count covers them.
    u64 seq;
    u32 count;
    u8 head[RSCALE_HEAD + RSCALE_ENTRIES * 16];
    u8 tail[16];
    TransientAlloc up;
};
ScaleMemo g_scale[2];

struct ZeroMemo {
    u64 seq;
    TransientAlloc up;
};
ZeroMemo g_zero;

// Render scale, size and fraction of each texture binding; two halves, fragment and the rest.
float g_tex_sc[2][RSCALE_ENTRIES][2];
u32 g_tex_wh[2][RSCALE_ENTRIES][2];
float g_tex_fr[2][RSCALE_ENTRIES][2];

StageSetStats g_stats;
// Raising this number outdates every set memo at once, without visiting the programs that own
// them.
u64 g_ds_gen;
int g_no_lean = -1;

bool lean() { return !rt_env_flag(&g_no_lean, "YQVUZURA_VK_NO_CBUF_LEAN"); }

// 0 stands for an unknown size, with no translation or an index past its table; callers then
// choose their own default length.
u32 cb_size(const XlatResult* xr, u32 cb) { return xr && cb < XLAT_MAX_CB ? xr->cb_size[cb] : 0; }
u32 half(u32 stage) { return stage == NVN_STAGE_FRAGMENT ? 1 : 0; }

struct Range {
    VkBuffer buffer;
    u64 offset, len;
};

// Cuts only the descriptor range to the device limit; the uploaded data keeps its full length.
// With a limit of 16384, a 65536-byte upload is bound with range 16384.
Range from_upload(const TransientAlloc& t, u64 len) {
    u64 cap = g_vk.props.limits.maxUniformBufferRange;
    return {t.buffer, t.offset, len < cap ? len : cap};
}

// Requests up to 4096 bytes share one region and differ only in range, so unbound buffers give the
// same key on each draw of a submission. Larger ones get a zeroed allocation of their own.
Range zeros(u64 len) {
    if (len > ZERO_BYTES) {
        TransientAlloc t = vk_transient(len, ALIGN);
        memset(t.mapped, 0, len);
        return from_upload(t, len);
    }
    u64 seq = vk_pending_seq();
    // The buffer test covers the first call, when the zero-initialised seq could equal the pending
    // number without any region behind it.
    if (g_zero.seq != seq || !g_zero.up.buffer) {
        g_zero.up = vk_transient(ZERO_BYTES, ALIGN);
        memset(g_zero.up.mapped, 0, ZERO_BYTES);
        g_zero.seq = seq;
    }
    return from_upload(g_zero.up, len);
}

// Each slot remembers just its latest block: the sequence A, A, B, A uploads three times, since B
// replaces A. A hit returns the earlier offset, which keeps the write key unchanged.
Range upload_block(u32 slot, const void* data, u32 len) {
    BlockMemo& m = g_blocks[slot];
    u64 seq = vk_pending_seq();
    if (m.seq == seq && m.len == len && memcmp(m.data, data, len) == 0) return from_upload(m.up, len);
    m.seq = seq;
    m.len = len;
    memcpy(m.data, data, len);
    m.up = vk_transient_copy(data, len, ALIGN);
    return from_upload(m.up, len);
}

Range program_constants(const StageSetArgs& a) {
    u64 addr;
    u32 second;
    u32 want = cb_size(a.xr, 1);
    // addr is read only after the lookup succeeded, as it is uninitialised until then. Without
    // constants the shader still gets a zeroed buffer of the size it reads, or 16 bytes when that
    // is unknown.
    if (!program_stage_constants(st.program, a.stage, &addr, &second) || !addr) return zeros(want ? want : MIN_PROGRAM_CONST);
    u64 len = second ? second : MIN_PROGRAM_CONST;
    // The larger of the program's length and the shader's reach wins: length 0 with a reach of 64
    // gives 64, length 256 with a reach of 64 stays 256.
    if (want > len) len = want;
    return from_upload(stage_guest_upload(addr, len), len);
}

bool interp_stage(u32 stage) {
    return (stage == NVN_STAGE_VERTEX || stage == NVN_STAGE_FRAGMENT) && (g_interp_log || interp_replaying());
}

Range nvn_uniform(const StageSetArgs& a, u32 e) {
    u32 n = cb_size(a.xr, e);
    const GuestRange& u = st.uniform[a.stage][e - B_NVN_FIRST];
    if (!u.addr) return zeros(n ? n : DEFAULT_CB);
    // Bit e of cb_indexed tells that the shader indexes buffer e; the length is then no longer
    // limited by the statically known size n.
    bool indexed = a.xr && (a.xr->cb_indexed >> e & 1);
    u32 len = stage_ubo_length(u.size, n, indexed);
    if (interp_stage(a.stage) && exec_guest_ok(u.addr, len, "constant data")) {
        // Frame interpolation keeps this data, or hands back its recorded or blended copy.
        u32 copy = a.xr && a.xr->cb_extent[e] ? std::min(len, a.xr->cb_extent[e]) : len;
        const void* src = (const void*)(uintptr_t)u.addr;
        interp_source_tag(exec_contents_tag());
        const void* got = interp_cbuf(a.stage, e, e - B_NVN_FIRST, src, len, copy);
        // A pointer other than src is substitute data and gets its own upload. It must not go
        // through stage_guest_upload, whose memo goes by guest address and length and would hand
        // back the live contents. Null or src itself falls through to the ordinary path.
        if (got && got != src) return from_upload(vk_transient_copy(got, len, ALIGN), len);
    }
    bool lazy = a.xr && a.xr->gmem_used && gc_lazy_active();
    return from_upload(stage_guest_upload(u.addr, len, lazy), len);
}

// Compares the storage descriptors before building the block, so a hit skips stage_driver_block
// entirely. This holds only while those descriptors, the size and the stage determine the whole
// graphics block; anything else added to it must join the memo key.
Range lean_driver(const StageSetArgs& a, u32 s) {
    DriverMemo& m = g_drv[half(a.stage)];
    u32 k = stage_driver_descriptors(a.stage, s);
    u8 desc[sizeof m.desc];
    for (u32 i = 0; i < k; i++) stage_put_range(desc + DRV_ENTRY * i, st.storage[a.stage][i].addr, st.storage[a.stage][i].size);
    u64 seq = vk_pending_seq();
    if (m.seq == seq && m.size == s && m.stage == a.stage && m.k == k && memcmp(m.desc, desc, DRV_ENTRY * k) == 0) {
        stage_count_driver(true);
        return from_upload(m.up, s);
    }
    u8 block[STAGE_DRIVER_MAX];
    stage_driver_block(a.stage, s, 0, 0, 0, block);
    m = DriverMemo{seq, s, a.stage, k, {}, vk_transient_copy(block, s, ALIGN)};
    memcpy(m.desc, desc, DRV_ENTRY * k);
    stage_count_driver(false);
    return from_upload(m.up, s);
}

Range driver(const StageSetArgs& a) {
    u32 s = cb_size(a.xr, 0);
    // An unknown size becomes 256 and a large one is cut to the 2048 bytes of the local block:
    // 4096 gives 2048.
    s = s ? std::min(s, STAGE_DRIVER_MAX) : DEFAULT_CB;
    // Compute stays off the lean path because its block also carries the group counts, which the
    // descriptor comparison would miss. Its bytes are compared whole instead.
    if (a.stage != NVN_STAGE_COMPUTE && lean()) return lean_driver(a, s);
    u8 block[STAGE_DRIVER_MAX];
    u32 len = stage_driver_block(a.stage, s, a.groups[0], a.groups[1], a.groups[2], block);
    u32 slot = a.stage == NVN_STAGE_COMPUTE ? MEMO_DRIVER_COMPUTE : MEMO_DRIVER + half(a.stage);
    return upload_block(slot, block, len);
}

// A negative texture count becomes 0 and one past the block's entries is cut, so 70 textures give
// 64.
u32 scale_count(const XlatResult* xr) {
    u32 m = xr && xr->tex_count > 0 ? (u32)xr->tex_count : 0;
    return m < RSCALE_ENTRIES ? m : RSCALE_ENTRIES;
}

// The head and the first m entries of the scale block.
void scale_head(const StageSetArgs& a, u32 m, u8* out) {
    const float none[4] = {1.0f, 1.0f, 0, 0};
    memcpy(out, a.rscale ? a.rscale : none, RSCALE_HEAD);
    u32 h = half(a.stage);
    for (u32 t = 0; t < m; t++) {
        // An entry is scale x, scale y, fraction x, fraction y. Entry 2 lands at byte 16 + 16*2 =
        // 48.
        float e[4] = {g_tex_sc[h][t][0], g_tex_sc[h][t][1], g_tex_fr[h][t][0], g_tex_fr[h][t][1]};
        memcpy(out + RSCALE_HEAD + 16 * t, e, 16);
    }
}

void scale_tail(u8* out) {
    float tail[4] = {g_mirror_w, g_ao_taps, g_settings.ambient_occlusion == AO_OFF ? 1.0f : 0.0f, 0};
    memcpy(out, tail, 16);
}

Range rscale(const StageSetArgs& a) {
    u32 m = scale_count(a.xr);
    u32 head_len = RSCALE_HEAD + 16 * m;
    // The zero fill matters: with m = 3 the head part ends at byte 64, and bytes 64 to 1039 are
    // uploaded and, off the lean path, compared without being written again.
    u8 block[RSCALE_BYTES] = {};
    scale_head(a, m, block);
    scale_tail(block + RSCALE_TAIL_AT);
    if (!lean()) return upload_block(MEMO_RSCALE + half(a.stage), block, RSCALE_BYTES);
    ScaleMemo& s = g_scale[half(a.stage)];
    u64 seq = vk_pending_seq();
    if (s.seq == seq && s.count == m && memcmp(s.head, block, head_len) == 0 &&
        memcmp(s.tail, block + RSCALE_TAIL_AT, 16) == 0)
        return from_upload(s.up, RSCALE_BYTES);
    s.seq = seq;
    s.count = m;
    memcpy(s.head, block, head_len);
    memcpy(s.tail, block + RSCALE_TAIL_AT, 16);
    s.up = vk_transient_copy(block, RSCALE_BYTES, ALIGN);
    return from_upload(s.up, RSCALE_BYTES);
}

// Uploaded on every call, with no memo. With a dynamic binding the new offset goes to the bind
// call, so the set can still match while the upload buffer stays the same. A graphics stage gets a
// zeroed table when gmir_on() is false.
Range gmap(const StageSetArgs& a) {
    u8 table[GMAP_BYTES] = {};
    if (a.stage == NVN_STAGE_COMPUTE) memcpy(table, cs_gmap_table(), GMAP_BYTES);
    else if (gmir_on()) gmir_table((int)a.stage, false, VK_NULL_HANDLE, nullptr, nullptr, table);
    return from_upload(vk_transient_copy(table, GMAP_BYTES, ALIGN), GMAP_BYTES);
}

Range storage(u32 binding) {
    if (binding == B_GFAST && gmir_on()) {
        gmir_init();
        return {gmir_buffer(), 0, GMIR_BYTES};
    }
    GmemRange r = binding == B_GFAST ? gfast_info() : gmem_info();
    return {r.buffer, r.offset, r.range};
}

// A range without a buffer adds no key, so that binding stays unwritten. Callers check b.n against
// the array size before each binding, and one binding adds at most one key; this function does not
// check.
void add_buffer(Build& b, const ReflectedBinding& rb, const Range& r) {
    if (!r.buffer) return;
    b.keys[b.n++] = WriteKey{rb.binding, rb.type, (u64)r.buffer, r.offset, r.len};
}

StageTexture resolve_texture(const StageSetArgs& a, u32 t, u32 binding) {
    // The count is clamped before the comparison because a negative one cast to u32 would let any
    // t through.
    if (!a.xr || t >= (u32)std::max(a.xr->tex_count, 0)) return stage_texture_default();
    if (binding <= B_SCALED_LAST && a.frag_images) {
        StageTexture r = stage_texture_default();
        r.info = a.frag_images[t];
        return r;
    }
    return texture_info(a.stage, a.xr, t);
}

void add_texture(Build& b, const StageSetArgs& a, const ReflectedBinding& rb) {
    u32 t = rb.binding - B_TEXTURES;
    StageTexture tx = resolve_texture(a, t, rb.binding);
    // The caller's own image infos come with scale entries it wrote itself.
    if (rb.binding <= B_SCALED_LAST && !(a.frag_images && a.xr && t < (u32)a.xr->tex_count)) stage_tex_note(a.stage, t, tx);
    if (!tx.info.imageView || !tx.info.sampler) {
        RT_LOG_CAPPED(5, LOG_AREA "stage %u texture binding %u has no view or sampler: left unbound\n", a.stage,
                      rb.binding);
        return;
    }
    b.keys[b.n++] = WriteKey{rb.binding, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, (u64)tx.info.sampler,
                             (u64)tx.info.imageView, (u64)tx.info.imageLayout};
}

bool is_uniform(u32 type) {
    return type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
}

// Handles everything that does not depend on other bindings. Uniform bindings 18 to 20 match no
// case here and are left to the second pass.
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

// Runs after all textures are resolved, because the scale block reads what stage_tex_note stored.
// The table of binding 20 is likewise copied after the constant uploads, which may import guest
// chunks.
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

// Dynamic uniform buffers, in ascending binding order, pass their offsets to the bind call; their
// keys then hold offset 0, so per-draw data changes only the offsets.
void move_dynamic_offsets(Build& b, const StageSetArgs& a) {
    u32 idx[PROG_MAX_BINDINGS], n = 0;
    for (u32 i = 0; i < b.n; i++)
        if (b.keys[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) idx[n++] = i;
    if (!n) return;
    if (!a.dyn_offsets || !a.dyn_count) {
        rt_fatal_msg("stage_set: dynamic buffers without an offset array\n");
        rt_fatal_trace();
    }
    // Vulkan consumes dynamic offsets in binding order, while reflection order may differ. Sorting
    // the indices leaves the keys in place: bindings 3, 0, 18 with offsets 512, 256, 1024 append
    // 256, 512, 1024.
    for (u32 i = 1; i < n; i++)
        for (u32 j = i; j > 0 && b.keys[idx[j]].binding < b.keys[idx[j - 1]].binding; j--) std::swap(idx[j], idx[j - 1]);
    for (u32 i = 0; i < n; i++) {
        WriteKey& k = b.keys[idx[i]];
        // Appends at the caller's running count, which is not reset here. When two sets share the
        // array, the lower set index must be built first, as Vulkan reads the offsets set by set.
        a.dyn_offsets[(*a.dyn_count)++] = (u32)k.b;
        k.b = 0;
    }
}

// The three arrays share the index i, so the info pointers stay put while the loop runs. A build
// without keys skips the update.
void write_set(const Build& b, VkDescriptorSet set) {
    VkWriteDescriptorSet writes[PROG_MAX_BINDINGS];
    VkDescriptorBufferInfo bufs[PROG_MAX_BINDINGS];
    VkDescriptorImageInfo images[PROG_MAX_BINDINGS];
    for (u32 i = 0; i < b.n; i++) {
        const WriteKey& k = b.keys[i];
        VkWriteDescriptorSet& w = writes[i];
        w = vk_rec<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w.dstSet = set;
        w.dstBinding = k.binding;
        w.descriptorCount = 1;
        w.descriptorType = (VkDescriptorType)k.type;
        if (k.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
            images[i] = {(VkSampler)k.a, (VkImageView)k.b, (VkImageLayout)k.c};
            w.pImageInfo = &images[i];
        } else {
            bufs[i] = {(VkBuffer)k.a, k.b, k.c};
            w.pBufferInfo = &bufs[i];
        }
    }
    if (b.n) rec_vkUpdateDescriptorSets(g_vk.dev, b.n, writes, 0, nullptr);
}

// Null means the set is not memoised. Without dynamic uniforms the offsets remain in the keys, so
// per-draw data would defeat the comparison. The memo is created on first use and belongs to the
// program until stage_set_memos_free.
StageSetMemo* memo_of(ShaderProgram* p, u32 set_index) {
    if (!p->dyn_uniform || set_index >= 2) return nullptr;
    if (!p->set_memo[set_index]) p->set_memo[set_index] = new StageSetMemo{};
    return p->set_memo[set_index];
}

bool memo_matches(const StageSetMemo* m, const Build& b, u64 seq, u64 vgen) {
    return m->set && m->seq == seq && m->view_gen == vgen && m->ds_gen == g_ds_gen && m->nwrites == b.n &&
           memcmp(m->keys, b.keys, b.n * sizeof(WriteKey)) == 0;
}

}  // namespace

// Entries are set back to null, so a second call does nothing and memo_of can allocate again.
void stage_set_memos_free(ShaderProgram* p) {
    for (StageSetMemo*& m : p->set_memo) {
        delete m;
        m = nullptr;
    }
}

StageTexture stage_texture_default() {
    StageTexture t{};
    t.info = {vk_default_sampler(1), vk_dummy_view(1), VK_IMAGE_LAYOUT_GENERAL};
    t.scale[0] = t.scale[1] = t.fraction[0] = t.fraction[1] = 1.0f;
    return t;
}

// Values stay until overwritten. A caller that passes frag_images must therefore note its textures
// before calling stage_set, which reads them for the scale block.
void stage_tex_note(u32 stage, u32 t, const StageTexture& tx) {
    if (t >= RSCALE_ENTRIES) return;
    u32 h = half(stage);
    g_tex_sc[h][t][0] = tx.scale[0];
    g_tex_sc[h][t][1] = tx.scale[1];
    g_tex_wh[h][t][0] = tx.size[0];
    g_tex_wh[h][t][1] = tx.size[1];
    g_tex_fr[h][t][0] = tx.fraction[0];
    g_tex_fr[h][t][1] = tx.fraction[1];
}

VkDescriptorSet stage_set(const StageSetArgs& a) {
    static thread_local Build b;
    // The build is reused between calls and only its count is cleared; keys at or past n are
    // leftovers.
    b.n = 0;
    first_pass(b, a);
    second_pass(b, a);
    move_dynamic_offsets(b, a);
    StageSetMemo* m = memo_of(a.program, a.set_index);
    // Both numbers are read after the passes, so a change made while the keys were built makes the
    // memo miss.
    u64 seq = vk_pending_seq(), vgen = vk_view_gen();
    if (m && memo_matches(m, b, seq, vgen)) {
        g_stats.sets_reused++;
        // The dynamic offsets of this draw are already appended here, so the caller binds the old
        // set with new offsets.
        return m->set;
    }
    sub();
    // A changed build takes a new set instead of rewriting the memoised one: earlier draws may
    // have bound that one, and Vulkan does not allow ordinary updates to a set that recorded or
    // pending commands use.
    VkDescriptorSet set = rec_alloc_set((u32)vk_cur_slot(), a.layout);
    write_set(b, set);
    g_stats.sets_new++;
    if (m) {
        m->seq = seq;
        m->view_gen = vgen;
        m->ds_gen = g_ds_gen;
        m->nwrites = b.n;
        m->set = set;
        memcpy(m->keys, b.keys, b.n * sizeof(WriteKey));
    }
    return set;
}

void stage_reset() {
    g_ds_gen++;
    exec_uniforms_updated();
}

StageSetStats stage_set_stats() { return g_stats; }
