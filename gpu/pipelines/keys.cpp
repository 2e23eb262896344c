// Graphics pipeline keys: everything a pipeline bakes in, filled from draw state or a ShaderRec.
#include <emmintrin.h>

#include <cstring>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"

#define LOG_AREA "[vk] "

namespace {

constexpr u32 ATTR_DISABLED = 1u << 12;
constexpr u32 VK_FMT_RGBA32F = VK_FORMAT_R32G32B32A32_SFLOAT;
constexpr u32 MAX_VK_FORMAT_CACHED = 256;
constexpr u32 MAX_BLEND_FACTOR_LOGGED = 256;

// NVN vertex formats 1..48, in order.
const u8 k_vertex_formats[] = {9,  10, 13, 14, 76, 70, 71, 74, 75, 100, 98, 99, 16, 17, 20, 21,
                               83, 77, 78, 81, 82, 103, 101, 102, 23, 24, 27, 28, 90, 84, 85, 88,
                               89, 106, 104, 105, 37, 38, 41, 42, 97, 91, 92, 95, 96, 109, 107, 108};

// Per VkFormat: 0 unknown, 1 fetchable, 2 not fetchable (then logged once).
u8 g_fetchable[MAX_VK_FORMAT_CACHED];
u8 g_blend_logged[MAX_BLEND_FACTOR_LOGGED];

bool device_fetches(u32 fmt) {
    if (fmt >= MAX_VK_FORMAT_CACHED) return true;
    if (!g_fetchable[fmt]) {
        VkFormatProperties fp{};
        vkGetPhysicalDeviceFormatProperties(g_vk.phys, (VkFormat)fmt, &fp);
        g_fetchable[fmt] = (fp.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) ? 1 : 2;
        if (g_fetchable[fmt] == 2) rt_log(LOG_AREA "vertex format %d unsupported: read as 4 components\n", (int)fmt);
    }
    return g_fetchable[fmt] == 1;
}

bool blendable(u32 nvn) { return nvn <= 61 && !shader_format_is_integer(nvn); }

// Zeroing with 16-byte stores: for records of a few hundred bytes "rep stos" (what memset becomes
// here) costs more than the rest of the key fill together.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void zero16(void* p, size_t n) {
    static_assert(sizeof(PipelineKey) % 16 == 0 && sizeof(VertexInputDesc) % 16 == 0, "whole 16-byte blocks");
    __m128i z = _mm_setzero_si128();
    for (size_t i = 0; i < n; i += 16) _mm_storeu_si128((__m128i*)((u8*)p + i), z);
}

}  // namespace

u32 pipe_vertex_format(u32 nvn) {
    if (nvn >= 1 && nvn <= 48) return k_vertex_formats[nvn - 1];
    switch (nvn) {
    case 61: return 64;   // A2B10G10R10 unsigned-normalized
    case 63: return 122;  // B10G11R11 float
    case 64: return 123;  // E5B9G9R9 float
    case 81: return 13;   // R8 unsigned integer
    case 105: return 65;  // A2B10G10R10 signed-normalized
    default: return VK_FMT_RGBA32F;
    }
}

u32 pipe_vertex_format_wide(u32 f) {
    switch (f) {
    case VK_FORMAT_R8G8B8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_R8G8B8_SNORM: return VK_FORMAT_R8G8B8A8_SNORM;
    case VK_FORMAT_R8G8B8_UINT: return VK_FORMAT_R8G8B8A8_UINT;
    case VK_FORMAT_R8G8B8_SINT: return VK_FORMAT_R8G8B8A8_SINT;
    case VK_FORMAT_R16G16B16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
    case VK_FORMAT_R16G16B16_SNORM: return VK_FORMAT_R16G16B16A16_SNORM;
    case VK_FORMAT_R16G16B16_UINT: return VK_FORMAT_R16G16B16A16_UINT;
    case VK_FORMAT_R16G16B16_SINT: return VK_FORMAT_R16G16B16A16_SINT;
    case VK_FORMAT_R16G16B16_SFLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    default: return VK_FMT_RGBA32F;
    }
}

VkBlendFactor blend_factor(u32 nvn) {
    struct Row {
        u32 nvn;
        VkBlendFactor vk;
    };
    static const Row k_factors[] = {
        {1, VK_BLEND_FACTOR_ZERO},
        {2, VK_BLEND_FACTOR_ONE},
        {3, VK_BLEND_FACTOR_SRC_COLOR},
        {4, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR},
        {5, VK_BLEND_FACTOR_SRC_ALPHA},
        {6, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {7, VK_BLEND_FACTOR_DST_ALPHA},
        {8, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
        {9, VK_BLEND_FACTOR_DST_COLOR},
        {10, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR},
        {11, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
        {16, VK_BLEND_FACTOR_SRC1_COLOR},
        {17, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR},
        {18, VK_BLEND_FACTOR_SRC1_ALPHA},
        {19, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA},
        {97, VK_BLEND_FACTOR_CONSTANT_COLOR},
        {98, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR},
        {99, VK_BLEND_FACTOR_CONSTANT_ALPHA},
        {100, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
    };
    for (const Row& r : k_factors)
        if (r.nvn == nvn) return r.vk;
    if (nvn >= MAX_BLEND_FACTOR_LOGGED) {
        RT_LOG_CAPPED(8, LOG_AREA "unknown blend factor %#x\n", nvn);
    } else if (!g_blend_logged[nvn]) {
        g_blend_logged[nvn] = 1;
        rt_log(LOG_AREA "unknown blend factor %#x\n", nvn);
    }
    return VK_BLEND_FACTOR_ONE;
}

namespace {

void fill_attributes(const ShaderProgram* p, const PipeKeyInput* in, VertexInputDesc* v) {
    u32 reads = p && p->vr ? p->vr->in_mask : 0;
    v->attr_mask = reads;
    for (u32 left = reads; left; left &= left - 1) {
        u32 i = (u32)__builtin_ctz(left);
        u32 word = i < in->nattrs ? in->attrs[i] : 0;
        u32 nvn = word & 0xFF;
        if (i < in->nattrs && !(word & ATTR_DISABLED) && nvn) {
            u32 f = pipe_vertex_format(nvn);
            v->fmt[i] = device_fetches(f) ? f : pipe_vertex_format_wide(f);
            v->off[i] = word >> 13;
            v->stream[i] = (word >> 8) & 0xF;
            v->stream_mask |= 1u << v->stream[i];
        } else {
            v->fmt[i] = VK_FMT_RGBA32F;
            v->stream[i] = PIPE_DUMMY_STREAM;
            v->stream_mask |= 1u << PIPE_DUMMY_STREAM;
        }
    }
    for (u32 left = v->stream_mask & 0xFFFF; left; left &= left - 1) {
        u32 j = (u32)__builtin_ctz(left);
        u32 stride = j < in->nstreams ? in->streams[j][0] : 0;
        u32 div = stride && j < in->nstreams ? in->streams[j][1] : 0;
        if (div >= 2 && !g_vk.attrib_divisor) div = 1;
        v->strides[j] = stride;
        v->divisors[j] = div;
    }
}

}  // namespace

void pipe_key_fill(PipelineKey* key, ShaderProgram* p, const PipeKeyInput* in, const u32 colors[8], u32 ncolors,
                   u32 depth, u32 stencil, u32 samples, VertexInputDesc* out) {
    zero16(key, sizeof *key);
    key->program = p;
    key->ncolors = ncolors > 8 ? 8 : ncolors;
    for (u32 t = 0; t < key->ncolors; t++) key->colors[t] = colors[t];
    key->depth = depth;
    key->stencil = stencil;
    key->samples = samples ? samples : 1;
    VertexInputDesc local;
    VertexInputDesc* v = out ? out : &local;
    zero16(v, sizeof *v);
    fill_attributes(p, in, v);
    key->attr_mask = v->attr_mask;
    if (!g_vk.dyn_vertex) {
        memcpy(key->attr_fmt, v->fmt, sizeof v->fmt);
        memcpy(key->attr_off, v->off, sizeof v->off);
        memcpy(key->attr_stream, v->stream, sizeof v->stream);
        memcpy(key->strides, v->strides, sizeof v->strides);
        memcpy(key->divisors, v->divisors, sizeof v->divisors);
        key->stream_mask = v->stream_mask;
    }
    u32 written = p && p->fr ? p->fr->out_mask : 0;
    for (u32 t = 0; t < key->ncolors; t++) {
        if (!in->colors[t] || !key->colors[t]) continue;
        key->write_masks[t] = (written >> (4 * t) & 0xF) ? (in->write_masks >> (4 * t) & 0xF) : 0;
        if ((in->blend_mask >> t & 1) && blendable(in->colors[t])) {
            key->blend_mask |= (u8)(1u << t);
            memcpy(key->blend[t], in->blend[t], 8);
        }
    }
    key->a2c = in->a2c;
    key->topo = in->topo;
    key->fill = in->fill;
}

// One chain of two dependent multiplies per pair of words, so its time is the chain's latency. The
// words are read in place (a copy of the key first costs a string move and stalls the loads that
// follow it), and each XOR pairs the two values that are ready first, so the step between the
// multiplies is two operations deep instead of three: the same hash, a fifth sooner.
u64 pipe_key_hash(const PipelineKey* key) {
    constexpr u64 G = 0x9E3779B97F4A7C15ull;
    constexpr size_t WORDS = sizeof(PipelineKey) / 8;
    const u8* p = reinterpret_cast<const u8*>(key);
    auto word = [p](size_t i) {
        u64 w;
        memcpy(&w, p + 8 * i, 8);
        return w;
    };
    u64 x = FNV_BASIS ^ word(0);  // h XOR the pair's first word
    u64 h = 0;
    for (size_t i = 0; i + 1 < WORDS; i += 2) {
        u64 a = x * G;
        u64 aq = a ^ word(i + 1);
        asm("" : "+r"(aq));  // keeps the pairing: the compiler would fold a >> 29 in first
        u64 d = ((a >> 29) ^ aq) * G;
        u64 next = i + 2 < WORDS ? word(i + 2) : 0;
        x = (d >> 29) ^ (d ^ next);
        h = x ^ next;
    }
    u64 k = (h >> 32) ^ h;
    return k ? k : 1;
}
