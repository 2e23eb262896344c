// Command-buffer calls that bind objects and set state: each appends one record.
#include <cstring>

#include "guest/hle/hle.h"
#include "nvn/cmdbuf.h"
#include "nvn/cmdbuf_write.h"

namespace {

// A state object: its guest address at +8 and its first `bytes` bytes at +80 (zero when null).
void bind_state(GuestCpu* cpu, const char* call, u32 op, u32 size, u32 bytes) {
    CmdArgs a = cmd_args(cpu, "p");
    u64 state = a.x[1];
    if (state) nvn_guest_check(state, bytes, call);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, size, a);
    if (state) memcpy(r + NVN_CMD_PAYLOAD_AT, reinterpret_cast<const void*>(state), bytes);
}

CMD_ENTRY(nvnCommandBufferBindBlendState, bind_state, NVN_OP_BLEND_STATE, NVN_CMD_SIZE_88, 8);
CMD_ENTRY(nvnCommandBufferBindChannelMaskState, bind_state, NVN_OP_CHANNEL_MASK_STATE, NVN_CMD_SIZE_88, 4);
CMD_ENTRY(nvnCommandBufferBindColorState, bind_state, NVN_OP_COLOR_STATE, NVN_CMD_SIZE_88, 4);
CMD_ENTRY(nvnCommandBufferBindDepthStencilState, bind_state, NVN_OP_DEPTH_STENCIL_STATE, NVN_CMD_SIZE_88, 8);
CMD_ENTRY(nvnCommandBufferBindMultisampleState, bind_state, NVN_OP_MULTISAMPLE_STATE, NVN_CMD_SIZE_104, 24);
CMD_ENTRY(nvnCommandBufferBindPolygonState, bind_state, NVN_OP_POLYGON_STATE, NVN_CMD_SIZE_88, 4);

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
CMD_ENTRY(nvnCommandBufferSetTexturePool, set_pool, NVN_OP_TEXTURE_POOL);
CMD_ENTRY(nvnCommandBufferSetSamplerPool, set_pool, NVN_OP_SAMPLER_POOL);

// ---- Arrays of vertex, buffer, texture and viewport state --------------------------------------------

CMD_ENTRY(nvnCommandBufferBindVertexAttribState, cmd_array, NVN_OP_VERTEX_ATTRIB_STATE, "ip", 1, 2, 4);
CMD_ENTRY(nvnCommandBufferBindVertexStreamState, cmd_array, NVN_OP_VERTEX_STREAM_STATE, "ip", 1, 2, 8);
CMD_ENTRY(nvnCommandBufferBindVertexBuffers, cmd_array, NVN_OP_VERTEX_BUFFERS, "iip", 2, 3, 16);
CMD_ENTRY(nvnCommandBufferBindUniformBuffers, cmd_array, NVN_OP_UNIFORM_BUFFERS, "uiip", 3, 4, 16);
CMD_ENTRY(nvnCommandBufferBindStorageBuffers, cmd_array, NVN_OP_STORAGE_BUFFERS, "uiip", 3, 4, 16);
CMD_ENTRY(nvnCommandBufferBindImages, cmd_array, NVN_OP_IMAGES, "uiip", 3, 4, 8);
CMD_ENTRY(nvnCommandBufferSetViewports, cmd_array, NVN_OP_VIEWPORTS, "iip", 2, 3, 16);
CMD_ENTRY(nvnCommandBufferSetScissors, cmd_array, NVN_OP_SCISSORS, "iip", 2, 3, 16);
CMD_ENTRY(nvnCommandBufferSetDepthRanges, cmd_array, NVN_OP_DEPTH_RANGES, "iip", 2, 3, 8);

// The three texture-handle arrays share opcode 15, told apart by the kind at +56.
void bind_handles(GuestCpu* cpu, const char* call, u32 kind) {
    u8* r = cmd_array(cpu, call, NVN_OP_TEXTURES, "uiip", 3, 4, 8);
    if (r) cmd_put64(r, 56, kind);
}
CMD_ENTRY(nvnCommandBufferBindTextures, bind_handles, NVN_BIND_TEXTURE);
CMD_ENTRY(nvnCommandBufferBindSeparateTextures, bind_handles, NVN_BIND_SEPARATE_TEXTURE);
CMD_ENTRY(nvnCommandBufferBindSeparateSamplers, bind_handles, NVN_BIND_SEPARATE_SAMPLER);

// ---- Single bindings: count 1 and the entry after the base record ------------------------------------

// One binding: count 1 at +count_at and the binding's n words (from x<from> on) after the base
// record. Vertex buffer: x1 binding, x2 address, x3 size. Uniform and storage buffers: x1 stage,
// x2 binding, x3 address, x4 size. Textures and images: x1 stage, x2 binding, x3 handle.
u8* bind_one(GuestCpu* cpu, const char* call, u32 op, const char* kinds, u32 count_at, u32 from, u32 n) {
    CmdArgs a = cmd_args(cpu, kinds);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, NVN_CMD_BASE_SIZE + 8 * n, a);
    cmd_put64(r, count_at, 1);
    for (u32 i = 0; i < n; i++) cmd_put64(r, NVN_CMD_PAYLOAD_AT + 8 * i, a.x[from + i]);
    return r;
}
CMD_ENTRY(nvnCommandBufferBindVertexBuffer, bind_one, NVN_OP_VERTEX_BUFFERS, "ipp", 16, 2, 2);
CMD_ENTRY(nvnCommandBufferBindUniformBuffer, bind_one, NVN_OP_UNIFORM_BUFFERS, "uipp", 24, 3, 2);
CMD_ENTRY(nvnCommandBufferBindStorageBuffer, bind_one, NVN_OP_STORAGE_BUFFERS, "uipp", 24, 3, 2);
CMD_ENTRY(nvnCommandBufferBindImage, bind_one, NVN_OP_IMAGES, "uip", 24, 3, 1);

void bind_one_texture(GuestCpu* cpu, const char* call, u32 kind) {
    cmd_put64(bind_one(cpu, call, NVN_OP_TEXTURES, "uip", 24, 3, 1), 56, kind);
}
CMD_ENTRY(nvnCommandBufferBindTexture, bind_one_texture, NVN_BIND_TEXTURE);
CMD_ENTRY(nvnCommandBufferBindSeparateTexture, bind_one_texture, NVN_BIND_SEPARATE_TEXTURE);
CMD_ENTRY(nvnCommandBufferBindSeparateSampler, bind_one_texture, NVN_BIND_SEPARATE_SAMPLER);

// One rectangle from x1..x4 (x, y, width, height as integers): first 0, count 1, then the four
// values as floats (viewports) or as integers (scissors).
void one_rect(GuestCpu* cpu, const char* call, u32 op, bool as_float) {
    CmdArgs a = cmd_args(cpu, "iiii");
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, NVN_CMD_SIZE_96, a);
    cmd_put64(r, 8, 0);
    cmd_put64(r, 16, 1);
    for (u32 i = 0; i < 4; i++) {
        if (as_float) cmd_putf(r, 80 + 4 * i, (float)(i32)a.x[1 + i]);
        else cmd_put32(r, 80 + 4 * i, (u32)a.x[1 + i]);
    }
}
CMD_ENTRY(nvnCommandBufferSetViewport, one_rect, NVN_OP_VIEWPORTS, true);
CMD_ENTRY(nvnCommandBufferSetScissor, one_rect, NVN_OP_SCISSORS, false);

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
CMD_ENTRY(nvnCommandBufferSetStencilRef, stencil, NVN_STENCIL_REF);
CMD_ENTRY(nvnCommandBufferSetStencilMask, stencil, NVN_STENCIL_WRITE_MASK);
CMD_ENTRY(nvnCommandBufferSetStencilValueMask, stencil, NVN_STENCIL_VALUE_MASK);

CMD_ENTRY(nvnCommandBufferSetPrimitiveRestart, cmd_plain, NVN_OP_PRIMITIVE_RESTART, "bi");
CMD_ENTRY(nvnCommandBufferSetAlphaRef, cmd_plain, NVN_OP_ALPHA_REF, "");
CMD_ENTRY(nvnCommandBufferSetDepthBounds, cmd_plain, NVN_OP_DEPTH_BOUNDS, "b");
CMD_ENTRY(nvnCommandBufferSetPolygonOffsetClamp, cmd_plain, NVN_OP_POLYGON_OFFSET_CLAMP, "");
CMD_ENTRY(nvnCommandBufferSetLineWidth, cmd_plain, NVN_OP_LINE_WIDTH, "");
CMD_ENTRY(nvnCommandBufferSetPointSize, cmd_plain, NVN_OP_POINT_SIZE, "");
CMD_ENTRY(nvnCommandBufferSetSampleMask, cmd_plain, NVN_OP_SAMPLE_MASK, "u");
CMD_ENTRY(nvnCommandBufferSetRenderEnable, cmd_plain, NVN_OP_RENDER_ENABLE, "b");

}  // namespace

HLE_IMPL("nvnCommandBufferBindProgram", hle_nvnCommandBufferBindProgram);
HLE_IMPL("nvnCommandBufferSetDepthRange", hle_nvnCommandBufferSetDepthRange);
HLE_IMPL("nvnCommandBufferSetBlendColor", hle_nvnCommandBufferSetBlendColor);
