// Whether a pipeline key or a compute shader's work-group size can be built on this device. Key
// lists are outside input: a sample count, format, size or feature the device lacks reaches the
// driver otherwise, where it is a validation error at best and a crash on a build worker at worst.
#include <cstring>
#include <mutex>

#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"

namespace {

// Compares keys and work-group sizes with what the physical device reports. The device's limits
// and features are read once and shared by all checks, while format support is asked for each
// format. Each check returns null when it finds nothing, or a constant string naming the first
// problem, which pipe_key_fault and compute_local_fault pass on to their callers.
constexpr u32 MAX_SAMPLES = 64;
constexpr u8 NVN_BLEND_SRC1_FIRST = 16, NVN_BLEND_SRC1_LAST = 19;

struct DeviceFacts {
    VkPhysicalDeviceLimits lim;
    VkPhysicalDeviceFeatures feat;
    u32 max_divisor;
};

// The first call queries the device, so g_vk.phys and g_vk.attrib_divisor must be set by then.
const DeviceFacts& facts() {
    static DeviceFacts f;
    static std::once_flag once;
    std::call_once(once, [] {
        VkPhysicalDeviceVertexAttributeDivisorPropertiesEXT div{};
        div.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_PROPERTIES_EXT;
        VkPhysicalDeviceProperties2 p2{};
        p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        if (g_vk.attrib_divisor) p2.pNext = &div;
        vkGetPhysicalDeviceProperties2(g_vk.phys, &p2);
        f.lim = p2.properties.limits;
        // Without the extension only divisor 1 exists, which matches fill_vertex_input leaving out
        // larger ones.
        f.max_divisor = g_vk.attrib_divisor ? div.maxVertexAttribDivisor : 1;
        vkGetPhysicalDeviceFeatures(g_vk.phys, &f.feat);
    });
    return f;
}

bool has_features(u32 format, VkFormatFeatureFlags need, bool buffer) {
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(g_vk.phys, (VkFormat)format, &p);
    // Every needed bit must be present, not just one of them.
    return ((buffer ? p.bufferFeatures : p.optimalTilingFeatures) & need) == need;
}

bool second_source(u8 f) { return f >= NVN_BLEND_SRC1_FIRST && f <= NVN_BLEND_SRC1_LAST; }

const char* samples_fault(const PipelineKey& k, const VkPhysicalDeviceLimits& lim) {
    u32 n = k.samples;
    // A power of two shares no bits with the number below it: 4 & 3 is 0, but 6 & 5 is 4, so 6 is
    // refused.
    if (n < 1 || n > MAX_SAMPLES || (n & (n - 1))) return "sample count not a power of two up to 64";
    bool colour = false;
    for (u32 t = 0; t < k.ncolors; t++) colour |= k.colors[t] != 0;
    // Each kind of attachment in use narrows the mask. If colour allows 1, 2 and 4 (7) and depth 1
    // and 4 (5), then 5 remains and 2 samples are refused.
    VkSampleCountFlags ok = colour ? lim.framebufferColorSampleCounts : ~0u;
    if (k.depth) ok &= lim.framebufferDepthSampleCounts;
    if (k.stencil) ok &= lim.framebufferStencilSampleCounts;
    // A pass without attachments has a limit of its own.
    if (!colour && !k.depth && !k.stencil) ok = lim.framebufferNoAttachmentsSampleCounts;
    // Vulkan's sample count bits equal the counts themselves, so n can be tested against the mask
    // directly.
    return ok & n ? nullptr : "sample count the device cannot render";
}

// The attachment state of target t as the blend state compares it without independent blending.
bool same_attachment(const PipelineKey& k, u32 a, u32 b) {
    bool on_a = k.blend_mask >> a & 1, on_b = k.blend_mask >> b & 1;
    if (k.write_masks[a] != k.write_masks[b] || on_a != on_b) return false;
    // The factors and operations matter only while blending is on. They are bytes 1 to 6, the same
    // ones fill_blend reads.
    return !on_a || memcmp(k.blend[a] + 1, k.blend[b] + 1, 6) == 0;
}

const char* targets_fault(const PipelineKey& k, const DeviceFacts& d) {
    if (k.ncolors > 8 || k.ncolors > d.lim.maxColorAttachments) return "more colour targets than the device has";
    for (u32 t = 0; t < k.ncolors; t++) {
        // Format 0 marks an unused target, which needs no format support.
        if (!k.colors[t]) continue;
        if (!has_features(k.colors[t], VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT, false))
            return "colour format the device cannot render to";
        if (!(k.blend_mask >> t & 1)) continue;
        if (!has_features(k.colors[t], VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT, false))
            return "blending on a format the device cannot blend";
        // Bytes 1 to 4 are the blend factors. Second-source factors need the feature and a target
        // number below the device's dual-source limit, so with a limit of 1 only target 0 may use
        // them.
        for (int i = 1; i <= 4; i++)
            if (second_source(k.blend[t][i]) && (!d.feat.dualSrcBlend || t >= d.lim.maxFragmentDualSrcAttachments))
                return "second-source blending the device lacks";
    }
    // Without the feature all targets must share one state, so comparing each with target 0 is
    // enough.
    if (!d.feat.independentBlend)
        for (u32 t = 1; t < k.ncolors; t++)
            if (!same_attachment(k, 0, t)) return "per-target blending without independent blend";
    // A key with stencil but no depth is tested through its stencil format.
    u32 ds = k.depth ? k.depth : k.stencil;
    if (ds && !has_features(ds, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT, false))
        return "depth format the device cannot render to";
    return nullptr;
}

const char* vertex_fault(const PipelineKey& k, const DeviceFacts& d) {
    for (u32 i = 0; i < 32; i++) {
        if (!(k.attr_mask >> i & 1)) continue;
        if (k.attr_off[i] > d.lim.maxVertexInputAttributeOffset) return "attribute offset over the device's limit";
        if (!has_features(k.attr_fmt[i], VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT, true))
            return "attribute format the device cannot fetch";
    }
    for (u32 j = 0; j <= PIPE_DUMMY_STREAM; j++) {
        if (!(k.stream_mask >> j & 1)) continue;
        if (j >= d.lim.maxVertexInputBindings) return "more vertex streams than the device has";
        if (k.strides[j] > d.lim.maxVertexInputBindingStride) return "stream stride over the device's limit";
        // Divisor 0 means per-vertex data and passes on any device.
        if (k.divisors[j] > d.max_divisor) return "instance divisor over the device's limit";
    }
    return nullptr;
}

}  // namespace

// Returns null for a key the device can build, otherwise the reason as a constant string that must
// not be freed.
const char* pipe_key_fault(const PipelineKey* key) {
    const DeviceFacts& d = facts();
    const PipelineKey& k = *key;
    if (const char* why = samples_fault(k, d.lim)) return why;
    if (const char* why = targets_fault(k, d)) return why;
    // With dynamic vertex input the pipeline holds no vertex layout, so the key's attributes and
    // streams do not reach its creation.
    if (!g_vk.dyn_vertex)
        if (const char* why = vertex_fault(k, d)) return why;
    if (!k.fill && !d.feat.fillModeNonSolid) return "line fill without the device's non-solid fill";
    return nullptr;
}

// Checks each dimension, then the product: 64x64x1 may fit in every dimension and still fail a
// limit of 1024 invocations with its 4096.
const char* compute_local_fault(const u32 local[3]) {
    const VkPhysicalDeviceLimits& lim = facts().lim;
    // 64 bits wide, since 2048 x 2048 x 1024 is 2^32 and would wrap to 0 in a u32.
    u64 total = 1;
    for (int i = 0; i < 3; i++) {
        if (local[i] < 1 || local[i] > lim.maxComputeWorkGroupSize[i]) return "work-group size over the device's limit";
        total *= local[i];
    }
    return total > lim.maxComputeWorkGroupInvocations ? "work group larger than the device's limit" : nullptr;
}
