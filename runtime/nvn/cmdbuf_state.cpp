// Command-buffer calls that bind objects and set state: each appends one record.
#include <cstring>

#include "runtime/hle.h"
#include "runtime/nvn/cmdbuf.h"
#include "runtime/nvn/cmdbuf_write.h"

namespace {

// A state object: its guest address at +8 and its first `bytes` bytes at +80 (zero when null).
void bind_state(GuestCpu* cpu, const char* call, u32 op, u32 size, u32 bytes) {
    CmdArgs a = cmd_args(cpu, "p");
    u64 state = a.x[1];
    if (state) nvn_guest_check(state, bytes, call);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, size, a);
    if (state) memcpy(r + NVN_CMD_PAYLOAD_AT, reinterpret_cast<const void*>(state), bytes);
}

int hle_nvnCommandBufferBindBlendState(GuestCpu* cpu) {
    bind_state(cpu, "nvnCommandBufferBindBlendState", NVN_OP_BLEND_STATE, NVN_CMD_SIZE_88, 8);
    return 0;
}
int hle_nvnCommandBufferBindChannelMaskState(GuestCpu* cpu) {
    bind_state(cpu, "nvnCommandBufferBindChannelMaskState", NVN_OP_CHANNEL_MASK_STATE, NVN_CMD_SIZE_88, 4);
    return 0;
}
int hle_nvnCommandBufferBindColorState(GuestCpu* cpu) {
    bind_state(cpu, "nvnCommandBufferBindColorState", NVN_OP_COLOR_STATE, NVN_CMD_SIZE_88, 4);
    return 0;
}
int hle_nvnCommandBufferBindDepthStencilState(GuestCpu* cpu) {
    bind_state(cpu, "nvnCommandBufferBindDepthStencilState", NVN_OP_DEPTH_STENCIL_STATE, NVN_CMD_SIZE_88, 8);
    return 0;
}
int hle_nvnCommandBufferBindMultisampleState(GuestCpu* cpu) {
    bind_state(cpu, "nvnCommandBufferBindMultisampleState", NVN_OP_MULTISAMPLE_STATE, NVN_CMD_SIZE_104, 24);
    return 0;
}
int hle_nvnCommandBufferBindPolygonState(GuestCpu* cpu) {
    bind_state(cpu, "nvnCommandBufferBindPolygonState", NVN_OP_POLYGON_STATE, NVN_CMD_SIZE_88, 4);
    return 0;
}

int hle_nvnCommandBufferBindProgram(GuestCpu* cpu) {
    const char* call = "nvnCommandBufferBindProgram";
    CmdArgs a = cmd_args(cpu, "pu");
    u64 program = nvn_object_record(a.x[1], call);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_BIND_PROGRAM, NVN_CMD_BASE_SIZE, a);
    cmd_put64(r, 8, program);
    return 0;
}

// A pool: its host record at +8.
void set_pool(GuestCpu* cpu, const char* call, u32 op) {
    CmdArgs a = cmd_args(cpu, "p");
    u64 pool = nvn_object_record(a.x[1], call);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, NVN_CMD_BASE_SIZE, a);
    cmd_put64(r, 8, pool);
}
int hle_nvnCommandBufferSetTexturePool(GuestCpu* cpu) {
    set_pool(cpu, "nvnCommandBufferSetTexturePool", NVN_OP_TEXTURE_POOL);
    return 0;
}
int hle_nvnCommandBufferSetSamplerPool(GuestCpu* cpu) {
    set_pool(cpu, "nvnCommandBufferSetSamplerPool", NVN_OP_SAMPLER_POOL);
    return 0;
}

// ---- Arrays of vertex, buffer, texture and viewport state --------------------------------------------

int hle_nvnCommandBufferBindVertexAttribState(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferBindVertexAttribState", NVN_OP_VERTEX_ATTRIB_STATE, "ip", 1, 2, 4);
    return 0;
}
int hle_nvnCommandBufferBindVertexStreamState(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferBindVertexStreamState", NVN_OP_VERTEX_STREAM_STATE, "ip", 1, 2, 8);
    return 0;
}
int hle_nvnCommandBufferBindVertexBuffers(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferBindVertexBuffers", NVN_OP_VERTEX_BUFFERS, "iip", 2, 3, 16);
    return 0;
}
int hle_nvnCommandBufferBindUniformBuffers(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferBindUniformBuffers", NVN_OP_UNIFORM_BUFFERS, "uiip", 3, 4, 16);
    return 0;
}
int hle_nvnCommandBufferBindStorageBuffers(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferBindStorageBuffers", NVN_OP_STORAGE_BUFFERS, "uiip", 3, 4, 16);
    return 0;
}
int hle_nvnCommandBufferBindImages(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferBindImages", NVN_OP_IMAGES, "uiip", 3, 4, 8);
    return 0;
}
int hle_nvnCommandBufferSetViewports(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferSetViewports", NVN_OP_VIEWPORTS, "iip", 2, 3, 16);
    return 0;
}
int hle_nvnCommandBufferSetScissors(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferSetScissors", NVN_OP_SCISSORS, "iip", 2, 3, 16);
    return 0;
}
int hle_nvnCommandBufferSetDepthRanges(GuestCpu* cpu) {
    cmd_array(cpu, "nvnCommandBufferSetDepthRanges", NVN_OP_DEPTH_RANGES, "iip", 2, 3, 8);
    return 0;
}

// The three texture-handle arrays share opcode 15, told apart by the kind at +56.
void bind_handles(GuestCpu* cpu, const char* call, u32 kind) {
    u8* r = cmd_array(cpu, call, NVN_OP_TEXTURES, "uiip", 3, 4, 8);
    if (r) cmd_put64(r, 56, kind);
}
int hle_nvnCommandBufferBindTextures(GuestCpu* cpu) {
    bind_handles(cpu, "nvnCommandBufferBindTextures", NVN_BIND_TEXTURE);
    return 0;
}
int hle_nvnCommandBufferBindSeparateTextures(GuestCpu* cpu) {
    bind_handles(cpu, "nvnCommandBufferBindSeparateTextures", NVN_BIND_SEPARATE_TEXTURE);
    return 0;
}
int hle_nvnCommandBufferBindSeparateSamplers(GuestCpu* cpu) {
    bind_handles(cpu, "nvnCommandBufferBindSeparateSamplers", NVN_BIND_SEPARATE_SAMPLER);
    return 0;
}

// ---- Single bindings: count 1 and the entry after the base record ------------------------------------

// x1 binding, x2 address, x3 size.
int hle_nvnCommandBufferBindVertexBuffer(GuestCpu* cpu) {
    const char* call = "nvnCommandBufferBindVertexBuffer";
    CmdArgs a = cmd_args(cpu, "ipp");
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_VERTEX_BUFFERS, NVN_CMD_SIZE_96, a);
    cmd_put64(r, 16, 1);
    cmd_put64(r, 80, a.x[2]);
    cmd_put64(r, 88, a.x[3]);
    return 0;
}

// x1 stage, x2 binding, x3 address, x4 size.
void bind_one_buffer(GuestCpu* cpu, const char* call, u32 op) {
    CmdArgs a = cmd_args(cpu, "uipp");
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, NVN_CMD_SIZE_96, a);
    cmd_put64(r, 24, 1);
    cmd_put64(r, 80, a.x[3]);
    cmd_put64(r, 88, a.x[4]);
}
int hle_nvnCommandBufferBindUniformBuffer(GuestCpu* cpu) {
    bind_one_buffer(cpu, "nvnCommandBufferBindUniformBuffer", NVN_OP_UNIFORM_BUFFERS);
    return 0;
}
int hle_nvnCommandBufferBindStorageBuffer(GuestCpu* cpu) {
    bind_one_buffer(cpu, "nvnCommandBufferBindStorageBuffer", NVN_OP_STORAGE_BUFFERS);
    return 0;
}

// x1 stage, x2 binding, x3 handle.
u8* bind_one_handle(GuestCpu* cpu, const char* call, u32 op) {
    CmdArgs a = cmd_args(cpu, "uip");
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, NVN_CMD_SIZE_88, a);
    cmd_put64(r, 24, 1);
    cmd_put64(r, 80, a.x[3]);
    return r;
}
void bind_one_texture(GuestCpu* cpu, const char* call, u32 kind) {
    cmd_put64(bind_one_handle(cpu, call, NVN_OP_TEXTURES), 56, kind);
}
int hle_nvnCommandBufferBindTexture(GuestCpu* cpu) {
    bind_one_texture(cpu, "nvnCommandBufferBindTexture", NVN_BIND_TEXTURE);
    return 0;
}
int hle_nvnCommandBufferBindSeparateTexture(GuestCpu* cpu) {
    bind_one_texture(cpu, "nvnCommandBufferBindSeparateTexture", NVN_BIND_SEPARATE_TEXTURE);
    return 0;
}
int hle_nvnCommandBufferBindSeparateSampler(GuestCpu* cpu) {
    bind_one_texture(cpu, "nvnCommandBufferBindSeparateSampler", NVN_BIND_SEPARATE_SAMPLER);
    return 0;
}
int hle_nvnCommandBufferBindImage(GuestCpu* cpu) {
    bind_one_handle(cpu, "nvnCommandBufferBindImage", NVN_OP_IMAGES);
    return 0;
}

// x1..x4: x, y, width, height as integers.
int hle_nvnCommandBufferSetViewport(GuestCpu* cpu) {
    const char* call = "nvnCommandBufferSetViewport";
    CmdArgs a = cmd_args(cpu, "iiii");
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_VIEWPORTS, NVN_CMD_SIZE_96, a);
    cmd_put64(r, 8, 0);
    cmd_put64(r, 16, 1);
    for (u32 i = 0; i < 4; i++) cmd_putf(r, 80 + 4 * i, (float)(i32)a.x[1 + i]);
    return 0;
}

int hle_nvnCommandBufferSetScissor(GuestCpu* cpu) {
    const char* call = "nvnCommandBufferSetScissor";
    CmdArgs a = cmd_args(cpu, "iiii");
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_SCISSORS, NVN_CMD_SIZE_96, a);
    cmd_put64(r, 8, 0);
    cmd_put64(r, 16, 1);
    for (u32 i = 0; i < 4; i++) cmd_put32(r, 80 + 4 * i, (u32)a.x[1 + i]);
    return 0;
}

// s0 near, s1 far.
int hle_nvnCommandBufferSetDepthRange(GuestCpu* cpu) {
    const char* call = "nvnCommandBufferSetDepthRange";
    CmdArgs a = cmd_args(cpu, "");
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_DEPTH_RANGES, NVN_CMD_SIZE_88, a);
    cmd_put64(r, 8, 0);
    cmd_put64(r, 16, 1);
    cmd_put32(r, 80, a.s[0]);
    cmd_put32(r, 84, a.s[1]);
    return 0;
}

int hle_nvnCommandBufferSetBlendColor(GuestCpu* cpu) {
    const char* call = "nvnCommandBufferSetBlendColor";
    CmdArgs a = cmd_args(cpu, "p");
    if (a.x[1]) nvn_guest_check(a.x[1], 16, call);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_BLEND_COLOR, NVN_CMD_SIZE_96, a);
    if (a.x[1]) memcpy(r + 80, reinterpret_cast<const void*>(a.x[1]), 16);
    return 0;
}

// ---- Plain state: the base record says it all --------------------------------------------------------

void stencil(GuestCpu* cpu, const char* call, u32 which) {
    CmdArgs a = cmd_args(cpu, "ui");
    cmd_put64(cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_STENCIL, NVN_CMD_BASE_SIZE, a), 56, which);
}
int hle_nvnCommandBufferSetStencilRef(GuestCpu* cpu) {
    stencil(cpu, "nvnCommandBufferSetStencilRef", NVN_STENCIL_REF);
    return 0;
}
int hle_nvnCommandBufferSetStencilMask(GuestCpu* cpu) {
    stencil(cpu, "nvnCommandBufferSetStencilMask", NVN_STENCIL_WRITE_MASK);
    return 0;
}
int hle_nvnCommandBufferSetStencilValueMask(GuestCpu* cpu) {
    stencil(cpu, "nvnCommandBufferSetStencilValueMask", NVN_STENCIL_VALUE_MASK);
    return 0;
}

int hle_nvnCommandBufferSetPrimitiveRestart(GuestCpu* cpu) {
    cmd_plain(cpu, "nvnCommandBufferSetPrimitiveRestart", NVN_OP_PRIMITIVE_RESTART, "bi");
    return 0;
}
int hle_nvnCommandBufferSetAlphaRef(GuestCpu* cpu) {
    cmd_plain(cpu, "nvnCommandBufferSetAlphaRef", NVN_OP_ALPHA_REF, "");
    return 0;
}
int hle_nvnCommandBufferSetDepthBounds(GuestCpu* cpu) {
    cmd_plain(cpu, "nvnCommandBufferSetDepthBounds", NVN_OP_DEPTH_BOUNDS, "b");
    return 0;
}
int hle_nvnCommandBufferSetPolygonOffsetClamp(GuestCpu* cpu) {
    cmd_plain(cpu, "nvnCommandBufferSetPolygonOffsetClamp", NVN_OP_POLYGON_OFFSET_CLAMP, "");
    return 0;
}
int hle_nvnCommandBufferSetLineWidth(GuestCpu* cpu) {
    cmd_plain(cpu, "nvnCommandBufferSetLineWidth", NVN_OP_LINE_WIDTH, "");
    return 0;
}
int hle_nvnCommandBufferSetPointSize(GuestCpu* cpu) {
    cmd_plain(cpu, "nvnCommandBufferSetPointSize", NVN_OP_POINT_SIZE, "");
    return 0;
}
int hle_nvnCommandBufferSetSampleMask(GuestCpu* cpu) {
    cmd_plain(cpu, "nvnCommandBufferSetSampleMask", NVN_OP_SAMPLE_MASK, "u");
    return 0;
}
int hle_nvnCommandBufferSetRenderEnable(GuestCpu* cpu) {
    cmd_plain(cpu, "nvnCommandBufferSetRenderEnable", NVN_OP_RENDER_ENABLE, "b");
    return 0;
}

}  // namespace

HLE_IMPL("nvnCommandBufferBindBlendState", hle_nvnCommandBufferBindBlendState);
HLE_IMPL("nvnCommandBufferBindChannelMaskState", hle_nvnCommandBufferBindChannelMaskState);
HLE_IMPL("nvnCommandBufferBindColorState", hle_nvnCommandBufferBindColorState);
HLE_IMPL("nvnCommandBufferBindDepthStencilState", hle_nvnCommandBufferBindDepthStencilState);
HLE_IMPL("nvnCommandBufferBindMultisampleState", hle_nvnCommandBufferBindMultisampleState);
HLE_IMPL("nvnCommandBufferBindPolygonState", hle_nvnCommandBufferBindPolygonState);
HLE_IMPL("nvnCommandBufferBindProgram", hle_nvnCommandBufferBindProgram);
HLE_IMPL("nvnCommandBufferSetTexturePool", hle_nvnCommandBufferSetTexturePool);
HLE_IMPL("nvnCommandBufferSetSamplerPool", hle_nvnCommandBufferSetSamplerPool);
HLE_IMPL("nvnCommandBufferBindVertexAttribState", hle_nvnCommandBufferBindVertexAttribState);
HLE_IMPL("nvnCommandBufferBindVertexStreamState", hle_nvnCommandBufferBindVertexStreamState);
HLE_IMPL("nvnCommandBufferBindVertexBuffers", hle_nvnCommandBufferBindVertexBuffers);
HLE_IMPL("nvnCommandBufferBindVertexBuffer", hle_nvnCommandBufferBindVertexBuffer);
HLE_IMPL("nvnCommandBufferBindUniformBuffers", hle_nvnCommandBufferBindUniformBuffers);
HLE_IMPL("nvnCommandBufferBindUniformBuffer", hle_nvnCommandBufferBindUniformBuffer);
HLE_IMPL("nvnCommandBufferBindStorageBuffers", hle_nvnCommandBufferBindStorageBuffers);
HLE_IMPL("nvnCommandBufferBindStorageBuffer", hle_nvnCommandBufferBindStorageBuffer);
HLE_IMPL("nvnCommandBufferBindTextures", hle_nvnCommandBufferBindTextures);
HLE_IMPL("nvnCommandBufferBindSeparateTextures", hle_nvnCommandBufferBindSeparateTextures);
HLE_IMPL("nvnCommandBufferBindSeparateSamplers", hle_nvnCommandBufferBindSeparateSamplers);
HLE_IMPL("nvnCommandBufferBindTexture", hle_nvnCommandBufferBindTexture);
HLE_IMPL("nvnCommandBufferBindSeparateTexture", hle_nvnCommandBufferBindSeparateTexture);
HLE_IMPL("nvnCommandBufferBindSeparateSampler", hle_nvnCommandBufferBindSeparateSampler);
HLE_IMPL("nvnCommandBufferBindImages", hle_nvnCommandBufferBindImages);
HLE_IMPL("nvnCommandBufferBindImage", hle_nvnCommandBufferBindImage);
HLE_IMPL("nvnCommandBufferSetViewports", hle_nvnCommandBufferSetViewports);
HLE_IMPL("nvnCommandBufferSetViewport", hle_nvnCommandBufferSetViewport);
HLE_IMPL("nvnCommandBufferSetScissors", hle_nvnCommandBufferSetScissors);
HLE_IMPL("nvnCommandBufferSetScissor", hle_nvnCommandBufferSetScissor);
HLE_IMPL("nvnCommandBufferSetDepthRanges", hle_nvnCommandBufferSetDepthRanges);
HLE_IMPL("nvnCommandBufferSetDepthRange", hle_nvnCommandBufferSetDepthRange);
HLE_IMPL("nvnCommandBufferSetBlendColor", hle_nvnCommandBufferSetBlendColor);
HLE_IMPL("nvnCommandBufferSetStencilRef", hle_nvnCommandBufferSetStencilRef);
HLE_IMPL("nvnCommandBufferSetStencilMask", hle_nvnCommandBufferSetStencilMask);
HLE_IMPL("nvnCommandBufferSetStencilValueMask", hle_nvnCommandBufferSetStencilValueMask);
HLE_IMPL("nvnCommandBufferSetPrimitiveRestart", hle_nvnCommandBufferSetPrimitiveRestart);
HLE_IMPL("nvnCommandBufferSetAlphaRef", hle_nvnCommandBufferSetAlphaRef);
HLE_IMPL("nvnCommandBufferSetDepthBounds", hle_nvnCommandBufferSetDepthBounds);
HLE_IMPL("nvnCommandBufferSetPolygonOffsetClamp", hle_nvnCommandBufferSetPolygonOffsetClamp);
HLE_IMPL("nvnCommandBufferSetLineWidth", hle_nvnCommandBufferSetLineWidth);
HLE_IMPL("nvnCommandBufferSetPointSize", hle_nvnCommandBufferSetPointSize);
HLE_IMPL("nvnCommandBufferSetSampleMask", hle_nvnCommandBufferSetSampleMask);
HLE_IMPL("nvnCommandBufferSetRenderEnable", hle_nvnCommandBufferSetRenderEnable);
