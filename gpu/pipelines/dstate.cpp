// The dynamic state filter.
#include "gpu/pipelines/dstate.h"

#include <algorithm>
#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/exec/exec.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"

// Each setter compares its value with the copy kept in ss and records the Vulkan command only when
// the value differs, its valid bit is clear or the filter is switched off. The copy is updated at
// the same time, so ss mirrors what the command buffer holds as long as state goes through these
// setters. Viewports are fitted and flipped before the comparison, and vertex input is expanded
// into Vulkan descriptions only after it. vk_dyn_state_forget breaks the link to the past by
// clearing the valid masks, which makes the next call of each setter record again.
#define LOG_AREA "[vk] "

namespace {

// One bit per kind of state in DynStateCache::valid. Vertex buffers have no bit here, because each
// binding has its own bit in vb_valid.
enum : u32 {
    SS_PIPELINE = 0x1,
    SS_DEPTH_TEST = 0x2,
    SS_DEPTH_WRITE = 0x4,
    SS_DEPTH_COMPARE = 0x8,
    SS_STENCIL_TEST = 0x10,
    SS_STENCIL_FRONT = 0x20,
    SS_STENCIL_BACK = 0x40,
    SS_BLEND_CONSTANTS = 0x80,
    SS_CULL = 0x100,
    SS_FRONT_FACE = 0x200,
    SS_TOPOLOGY = 0x400,
    SS_RESTART = 0x800,
    SS_BIAS_ENABLE = 0x1000,
    SS_BIAS = 0x2000,
    SS_VIEWPORT = 0x4000,
    SS_SCISSOR = 0x8000,
    SS_INDEX = 0x10000,
    SS_VERTEX_INPUT = 0x20000,
    SS_SETS = 0x40000,
};

// The draw path's two descriptor sets with their dynamic offsets, as last bound.
struct SetsBinding {
    VkPipelineLayout layout;
    VkDescriptorSet sets[2];
    u32 ndyn;
    u32 dyn[SS_DYN_OFFSETS];
};

struct IndexBinding {
    VkBuffer buffer;
    u64 offset;
    u32 type;
};

// A field means something only while its bit is set in valid (or vb_valid for vb and vb_offset);
// otherwise it may hold a value from an earlier command buffer.
struct DynStateCache {
    u32 valid;
    u32 vb_valid;
    const void* pipeline;
    u32 depth_test, depth_write, stencil_test, restart, bias_enable, depth_compare;
    SsStencilFace front, back;
    float blend[4];
    float bias[3];
    u32 cull, front_face, topology;
    float viewport[6];
    i32 scissor[4];
    IndexBinding index;
    VkBuffer vb[SS_VERTEX_BINDINGS];
    u64 vb_offset[SS_VERTEX_BINDINGS];
    VertexInputState vertex_input;
    SetsBinding sets;
};

DynStateCache ss;
int g_filter = -1;  // -1 not read yet
SsStats g_stats;

// Stores v and answers whether the Vulkan call has to be recorded.
template <typename T>
bool ss_changed(u32* valid, u32 bit, T* stored, const T& v) {
    g_stats.calls++;
    // The valid bit is tested first because the stored bytes may be stale. The comparison is
    // bytewise, so for floats 0.0 and -0.0 count as different, which costs one redundant command
    // and no wrong state.
    bool same = (*valid & bit) && memcmp(stored, &v, sizeof(T)) == 0;
    *valid |= bit;
    *stored = v;
    // With the filter off the value is still stored and the call still counted, so the cache stays
    // right if a test switches the filter on midway.
    if (same && ss_enabled()) {
        g_stats.suppressed++;
        return false;
    }
    return true;
}

template <typename T>
bool changed(u32 bit, T* stored, const T& v) {
    return ss_changed(&ss.valid, bit, stored, v);
}

}  // namespace

bool ss_enabled() {
    if (g_filter < 0) {
        // An unset variable gives 1; "0" gives 0, and so does text that does not start with a
        // number, since atoll returns 0 for it.
        const char* v = getenv("YQVUZURA_VK_STATE_FILTER");
        g_filter = !v || atoll(v) != 0;
    }
    return g_filter != 0;
}

void ss_set_enabled_for_test(bool on) { g_filter = on; }

SsStats ss_stats() { return g_stats; }

void vk_dyn_state_forget() {
    // Clearing the masks is enough: stored values are ignored until their bit is set again. The
    // statistics keep running.
    ss.valid = 0;
    ss.vb_valid = 0;
}

void ss_bind_pipeline(const void* record) {
    // Pipelines are told apart by the address of their record, not by its contents.
    if (changed(SS_PIPELINE, &ss.pipeline, record))
        rec_CmdBindPipelineObj(vk_cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, record);
}

void ss_depth_test(bool on) {
    // The cast lets T be deduced as u32 from both arguments; a bool beside the u32 field would not
    // compile. The other setters cast for the same reason.
    if (changed(SS_DEPTH_TEST, &ss.depth_test, (u32)on)) rec_vkCmdSetDepthTestEnable(vk_cmd(), on);
}
void ss_depth_write(bool on) {
    if (changed(SS_DEPTH_WRITE, &ss.depth_write, (u32)on)) rec_vkCmdSetDepthWriteEnable(vk_cmd(), on);
}
void ss_stencil_test(bool on) {
    if (changed(SS_STENCIL_TEST, &ss.stencil_test, (u32)on)) rec_vkCmdSetStencilTestEnable(vk_cmd(), on);
}
void ss_primitive_restart(bool on) {
    if (changed(SS_RESTART, &ss.restart, (u32)on)) rec_vkCmdSetPrimitiveRestartEnable(vk_cmd(), on);
}
void ss_depth_bias_enable(bool on) {
    if (changed(SS_BIAS_ENABLE, &ss.bias_enable, (u32)on)) rec_vkCmdSetDepthBiasEnable(vk_cmd(), on);
}
void ss_depth_compare(VkCompareOp op) {
    if (changed(SS_DEPTH_COMPARE, &ss.depth_compare, (u32)op)) rec_vkCmdSetDepthCompareOp(vk_cmd(), op);
}

void ss_stencil(VkStencilFaceFlags face, const SsStencilFace& v) {
    // Both faces at once when they agree keeps the call count of the common case at one per kind.
    if (face == VK_STENCIL_FACE_FRONT_AND_BACK) {
        // Both calls must run before the test. Joined with ||, a changed front face would skip the
        // back one and leave its stored copy out of date.
        bool a = changed(SS_STENCIL_FRONT, &ss.front, v);
        bool b = changed(SS_STENCIL_BACK, &ss.back, v);
        if (!a && !b) return;
    } else if (!changed(face == VK_STENCIL_FACE_FRONT_BIT ? SS_STENCIL_FRONT : SS_STENCIL_BACK,
                        face == VK_STENCIL_FACE_FRONT_BIT ? &ss.front : &ss.back, v)) {
        return;
    }
    // One changed field records all four commands for the face, since the face is compared as a
    // whole: a new reference alone also sets the ops and both masks again.
    VkCommandBuffer cb = vk_cmd();
    rec_vkCmdSetStencilOp(cb, face, (VkStencilOp)v.fail, (VkStencilOp)v.pass, (VkStencilOp)v.depth_fail,
                          (VkCompareOp)v.compare);
    rec_vkCmdSetStencilCompareMask(cb, face, v.compare_mask);
    rec_vkCmdSetStencilWriteMask(cb, face, v.write_mask);
    rec_vkCmdSetStencilReference(cb, face, v.reference);
}

void ss_blend_constants(const float c[4]) {
    struct B {
        float v[4];
    } b;
    // The array is wrapped in a struct so that it can be compared and assigned as one value.
    memcpy(b.v, c, sizeof b.v);
    if (changed(SS_BLEND_CONSTANTS, reinterpret_cast<B*>(ss.blend), b)) rec_vkCmdSetBlendConstants(vk_cmd(), c);
}

void ss_depth_bias(float slope, float constant, float clamp) {
    struct B {
        float v[3];
    } b{{slope, constant, clamp}};
    // The cache keeps slope, constant, clamp, while Vulkan takes constant, clamp, slope.
    if (changed(SS_BIAS, reinterpret_cast<B*>(ss.bias), b)) rec_vkCmdSetDepthBias(vk_cmd(), constant, clamp, slope);
}

void ss_cull_mode(VkCullModeFlags mode) {
    if (changed(SS_CULL, &ss.cull, (u32)mode)) rec_vkCmdSetCullMode(vk_cmd(), mode);
}
void ss_front_face(VkFrontFace face) {
    if (changed(SS_FRONT_FACE, &ss.front_face, (u32)face)) rec_vkCmdSetFrontFace(vk_cmd(), face);
}
void ss_topology(VkPrimitiveTopology topology) {
    if (changed(SS_TOPOLOGY, &ss.topology, (u32)topology)) rec_vkCmdSetPrimitiveTopology(vk_cmd(), topology);
}

void ss_index_buffer(VkBuffer buffer, u64 offset, VkIndexType type) {
    IndexBinding b{buffer, offset, (u32)type};
    if (changed(SS_INDEX, &ss.index, b)) rec_vkCmdBindIndexBuffer(vk_cmd(), buffer, offset, type);
}

void ss_vertex_buffer(u32 binding, VkBuffer buffer, u64 offset) {
    // Keeps the array accesses in range; with 17 bindings the highest bit used in vb_valid is 16.
    if (binding >= SS_VERTEX_BINDINGS) return;
    struct B {
        VkBuffer buffer;
        u64 offset;
    } stored{ss.vb[binding], ss.vb_offset[binding]};
    // The buffer and offset live in two arrays, so ss_changed works on a temporary pair and its
    // store is lost. The two assignments that follow carry the new values into the cache.
    bool record = ss_changed(&ss.vb_valid, 1u << binding, &stored, B{buffer, offset});
    ss.vb[binding] = buffer;
    ss.vb_offset[binding] = offset;
    if (record) rec_vkCmdBindVertexBuffers(vk_cmd(), binding, 1, &buffer, &offset);
}

namespace {

// A viewport the device takes: its size within the largest viewport, its edges within the bounds
// range, no NaN (read as 0). Without device limits (tests without a device) only NaN is mended.
void fit_viewport(float* x, float* y, float* w, float* h) {
    auto real = [](float v) { return v == v ? v : 0.0f; };
    *x = real(*x), *y = real(*y);
    const VkPhysicalDeviceLimits& l = g_vk.props.limits;
    if (!l.maxViewportDimensions[0]) return;
    float lo = l.viewportBoundsRange[0], hi = l.viewportBoundsRange[1];
    *w = std::min(*w, (float)l.maxViewportDimensions[0]);
    // The height may be negative, so it is limited to -mh..mh, and y is then limited so that both
    // y and y + h stay in bounds. With bounds -100..100 and h = -30, y is held to -70..100.
    float mh = (float)l.maxViewportDimensions[1];
    *h = std::max(-mh, std::min(*h, mh));
    *x = std::max(lo, std::min(*x, hi - *w));
    *y = std::max(lo + std::max(0.0f, -*h), std::min(*y, hi - std::max(0.0f, *h)));
}

}  // namespace

void set_viewport(float x, float y, float w, float h, float near, float far) {
    float hh = h == 0.0f || h != h ? 1.0f : h;
    // NaN fails the comparison too, so it becomes 1 like a zero or negative width.
    float ww = w > 0.0f ? w : 1.0f;
    // Fitting comes before the flip, which only swaps the two horizontal edges and so keeps them
    // in bounds.
    fit_viewport(&x, &y, &ww, &hh);
    auto unit = [](float v) { return v >= 0.0f ? (v > 1.0f ? 1.0f : v) : 0.0f; };
    struct V {
        // The flip starts at the far edge and runs back: y = 0, h = 720 becomes y = 720, height
        // -720.
        float v[6];
    } vp{{x, y + hh, ww, -hh, unit(near), unit(far)}};
    // The converted values are compared, so a far of 1.5 after a far of 1.0 records nothing.
    if (!changed(SS_VIEWPORT, reinterpret_cast<V*>(ss.viewport), vp)) return;
    VkViewport v{vp.v[0], vp.v[1], vp.v[2], vp.v[3], vp.v[4], vp.v[5]};
    rec_vkCmdSetViewport(vk_cmd(), 0, 1, &v);
}

void ss_scissor(const VkRect2D& rect) {
    struct S {
        i32 v[4];
    } s{{rect.offset.x, rect.offset.y, (i32)rect.extent.width, (i32)rect.extent.height}};
    if (changed(SS_SCISSOR, reinterpret_cast<S*>(ss.scissor), s)) rec_vkCmdSetScissor(vk_cmd(), 0, 1, &rect);
}

void apply_scissor() {
    ExecRect r = scissor_rect();
    ss_scissor(VkRect2D{{r.x, r.y}, {r.width, r.height}});
}

void set_vertex_input(VkCommandBuffer cb, const VertexInputState& v) {
    VkVertexInputAttributeDescription2EXT attrs[SS_LOCATIONS];
    VkVertexInputBindingDescription2EXT binds[SS_VERTEX_BINDINGS];
    u32 na = 0, nb = 0;
    for (u32 l = 0; l < SS_LOCATIONS; l++) {
        // Only locations in the mask are described, packed at the front of attrs: mask 0x5 gives
        // two entries, for locations 0 and 2.
        if (!(v.attrib_mask & (1u << l))) continue;
        attrs[na++] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, l, v.binding[l],
                       (VkFormat)v.format[l], v.offset[l]};
    }
    for (u32 b = 0; b < SS_VERTEX_BINDINGS; b++) {
        if (!(v.binding_mask & (1u << b))) continue;
        // Divisor 3 gives instance rate with divisor 3; divisor 0 gives vertex rate, where Vulkan
        // accepts no divisor above 1, so 1 is passed.
        bool inst = v.divisor[b] != 0;
        binds[nb++] = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT, nullptr, b, v.stride[b],
                       inst ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX,
                       inst ? v.divisor[b] : 1};
    }
    rec_vkCmdSetVertexInputEXT(cb, nb, binds, na, attrs);
}

void ss_vertex_input(const VertexInputState& v) {
    // The whole struct is compared, including entries outside the masks, so leftovers there can
    // cause a redundant record.
    if (changed(SS_VERTEX_INPUT, &ss.vertex_input, v)) set_vertex_input(vk_cmd(), v);
}

// A bind whose sets and offsets are those bound last is not recorded: besides its own cost, some
// drivers re-specialise the bound shaders at every descriptor bind (Mesa's lavapipe compiles them
// again), so a material's thousands of draws would each pay a shader compile on the GPU queue.
void ss_bind_sets(VkPipelineLayout layout, const VkDescriptorSet sets[2], u32 ndyn, const u32* dyn) {
    g_stats.calls++;
    SetsBinding& b = ss.sets;
    bool fits = ndyn <= SS_DYN_OFFSETS;
    // The counts are compared before the offsets, so memcmp reads only offsets that both sides
    // have, and dyn is not read when ndyn is 0.
    bool same = fits && (ss.valid & SS_SETS) && b.layout == layout && b.sets[0] == sets[0] &&
                b.sets[1] == sets[1] && b.ndyn == ndyn && (ndyn == 0 || memcmp(b.dyn, dyn, 4 * ndyn) == 0);
    if (same && ss_enabled()) {
        g_stats.suppressed++;
        return;
    }
    rec_vkCmdBindDescriptorSets(vk_cmd(), VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 2, sets, ndyn,
                                ndyn ? dyn : nullptr);
    g_stats.set_binds++;
    if (!fits) {
        // The remembered binding is no longer the one bound. If its bit stayed set, a later bind
        // equal to it would be dropped and the draw would use the sets of this one.
        ss.valid &= ~SS_SETS;
        return;
    }
    b.layout = layout;
    b.sets[0] = sets[0], b.sets[1] = sets[1];
    b.ndyn = ndyn;
    if (ndyn) memcpy(b.dyn, dyn, 4 * ndyn);
    ss.valid |= SS_SETS;
}
