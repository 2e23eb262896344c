// The Vulkan samplers of NVN sampler-pool slots, one per distinct sampler state. Games re-register
// slots all the time, so a sampler belongs to its state, not to a slot: identical states share
// one, and a state no draw has used since an earlier submission goes to deferred destruction once
// enough of them pile up. Drivers cap the samplers alive at once (4000 on some desktop GPUs).
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "gpu/device/device.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "gpu/textures/internal.h"


namespace {

// Unused samplers kept for a state that comes back; past this many entries the unused ones go.
constexpr size_t SAMPLERS_KEPT = 1024;

// Every field of the record but the handle.
constexpr size_t SAMPLER_STATE_BYTES = offsetof(NvnSampler, vk_sampler);

struct SamplerState {
    u8 bytes[SAMPLER_STATE_BYTES];
    bool operator==(const SamplerState& o) const { return memcmp(bytes, o.bytes, sizeof bytes) == 0; }
};
struct SamplerStateHash {
    size_t operator()(const SamplerState& s) const { return (size_t)tex_hash_full(s.bytes, sizeof s.bytes); }
};
struct CachedSampler {
    VkSampler sampler;
    u64 last_use;  // the submission that last recorded it
};

std::unordered_map<SamplerState, CachedSampler, SamplerStateHash> g_samplers;
size_t g_sweep_at = SAMPLERS_KEPT;
u32 g_samplers_live;

float env_float_once(const char* name) {
    const char* v = getenv(name);
    return v && *v ? (float)atof(v) : 0.0f;
}

VkSampler create_sampler(const NvnSampler* n) {
    static const float s_lod_min = env_float_once("YQVUZURA_LOD_MIN");
    static const bool s_test = getenv("YQVUZURA_SAMPLER_TEST") != nullptr;
    static const bool s_no_shadow = getenv("YQVUZURA_NO_SHADOW") != nullptr;
    VkSamplerCustomBorderColorCreateInfoEXT border{};
    VkSamplerCreateInfo si = vk_sampler_info(n, s_lod_min, s_test, s_no_shadow, g_vk.custom_border != 0, &border);
    VkSampler s = VK_NULL_HANDLE;
    VK_CHECK(vkCreateSampler(g_vk.dev, &si, NULL, &s));
    g_samplers_live++;
    return s;
}

// Retires every sampler no draw of the submission being recorded uses: descriptor sets are
// memoised within one submission only, so nothing recorded later still names it.
void sweep_unused() {
    u64 pending = vk_pending_seq();
    for (auto it = g_samplers.begin(); it != g_samplers.end();) {
        if (it->second.last_use < pending) {
            vk_defer_sampler(it->second.sampler);
            it = g_samplers.erase(it);
        } else {
            ++it;
        }
    }
    // When one submission uses more than the keep, sweep again only after as many new ones.
    g_sweep_at = g_samplers.size() * 2 > SAMPLERS_KEPT ? g_samplers.size() * 2 : SAMPLERS_KEPT;
}

}  // namespace

VkSampler vk_sampler(const NvnSampler* n) {
    SamplerState key;
    memcpy(key.bytes, n, sizeof key.bytes);
    u64 pending = vk_pending_seq();
    auto hit = g_samplers.find(key);
    if (hit != g_samplers.end()) {
        hit->second.last_use = pending;
        return hit->second.sampler;
    }
    if (g_samplers.size() >= g_sweep_at) sweep_unused();
    VkSampler s = create_sampler(n);
    g_samplers.emplace(key, CachedSampler{s, pending});
    return s;
}

void vk_sampler_destroyed(VkSampler s) {
    vkDestroySampler(g_vk.dev, s, nullptr);
    if (g_samplers_live) g_samplers_live--;
}

u32 vk_samplers_live() { return g_samplers_live; }

void vk_samplers_reset() {
    for (auto& [state, cached] : g_samplers) vk_defer_sampler(cached.sampler);
    g_samplers.clear();
    g_sweep_at = SAMPLERS_KEPT;
}
