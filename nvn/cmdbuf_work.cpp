// Command-buffer calls that do work or order it: render targets, clears, draws, dispatches,
// copies, nested lists, fences, events and counters; the draw trace; and the calls that do nothing.
#include <cstring>

#include "guest/hle/hle.h"
#include "plat/log.h"
#include "nvn/cmdbuf.h"
#include "nvn/cmdbuf_write.h"

// Turns NVN command-buffer calls into records that are carried out later, when the list is
// executed. A handler narrows the guest registers by a kinds string, reserves a record and stores
// the arguments in 8-byte slots, slot n at byte 8 * n. Data that cannot sit in a slot, such as
// view descriptors, clear colours and texture references, follows from byte 80 or the payload
// offset. Reserving can run the game's callback, which may change the registers, so they are
// captured or traced before that step. Calls with fewer arguments fill the unused slots with
// defaults, so several entry points share one opcode. The copy strides are state kept outside the
// records and written into one whenever they change.
#define LOG_AREA "[nvn] "

namespace {

// Binary 1111, one bit for each of the four colour channels.
constexpr u32 CLEAR_ALL_CHANNELS = 15;

// ---- Render targets -----------------------------------------------------------------------------------

// x1 count, x2 colour textures, x3 colour views, x4 depth-stencil texture, x5 its view.
int hle_nvnCommandBufferSetRenderTargets(GuestCpu* cpu) {
    // The targets are gathered in a local structure first and the record is reserved last, so
    // nothing here reads a register after the game's callback may have run.
    const char* call = "nvnCommandBufferSetRenderTargets";
    CmdArgs a = cmd_args(cpu, "ipppp");
    i64 count = (i64)a.x[1];
    // The cap bounds both the guest memory read and the entries filled below. A count of 0 or less
    // passes through, skips the array checks and the loop, and leaves no colour target set.
    if (count > (i64)NVN_MAX_COLOR_TARGETS) count = NVN_MAX_COLOR_TARGETS;
    u64 colors = a.x[2], views = a.x[3];
    NvnCmdTargets t;
    // Zeroing gives unused targets a null texture and a cleared view flag. It also defines any
    // padding, since the whole structure is copied into the record.
    memset(&t, 0, sizeof t);
    // The arrays hold 8-byte guest pointers, so three targets need 24 readable bytes. Either array
    // may be null on its own.
    if (count > 0 && colors) nvn_guest_check(colors, 8 * (u64)count, call);
    if (count > 0 && views) nvn_guest_check(views, 8 * (u64)count, call);
    for (i64 i = 0; i < count; i++) {
        if (colors) t.color[i] = reinterpret_cast<NvnTexture*>(nvn_object_record(reinterpret_cast<const u64*>(colors)[i], call));
        u64 view = views ? reinterpret_cast<const u64*>(views)[i] : 0;
        // Without a view the flag stays 0 and the descriptor stays zero, which tells this case
        // apart from a view that was given.
        if (!view) continue;
        nvn_guest_check(view, NVN_VIEW_DESC_SIZE, call);
        // The descriptor is copied by value, so the recorded view does not depend on what the game
        // later does with its view object.
        memcpy(t.color_view[i], reinterpret_cast<const void*>(view), NVN_VIEW_DESC_SIZE);
        t.color_has_view[i] = 1;
        // This needs the texture and the copied descriptor, so it follows both.
        nvn_note_view_format(t.color[i], t.color_view[i]);
    }
    t.depth = reinterpret_cast<NvnTexture*>(nvn_object_record(a.x[4], call));
    // The depth view follows the same pattern as the colour views: check, copy, flag, then note
    // its format.
    if (a.x[5]) {
        nvn_guest_check(a.x[5], NVN_VIEW_DESC_SIZE, call);
        memcpy(t.depth_view, reinterpret_cast<const void*>(a.x[5]), NVN_VIEW_DESC_SIZE);
        t.depth_has_view = 1;
        nvn_note_view_format(t.depth, t.depth_view);
    }
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_RENDER_TARGETS, NVN_CMD_SIZE_TARGETS, a);
    // Slot 1 first receives the count as the game passed it. It is overwritten with the capped one
    // so that it agrees with the entries in the payload.
    cmd_put64(r, 8, (u64)count);
    memcpy(r + NVN_CMD_PAYLOAD_AT, &t, sizeof t);
    return 0;
}

// ---- Clears -------------------------------------------------------------------------------------------

// x1 target index, x2 colour (four 32-bit words), x3 channel mask.
void clear_color(GuestCpu* cpu, const char* call, u32 type) {
    // Shared by the float, signed and unsigned clears. The four words are copied as raw bits, and
    // the type stored beside them says how to read them.
    CmdArgs a = cmd_args(cpu, "ipu");
    if (a.x[2]) nvn_guest_check(a.x[2], 16, call);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_CLEAR_COLOR, NVN_CMD_SIZE_96, a);
    // Byte 48 is slot 6. The call's own arguments end at slot 3, so the type overwrites nothing
    // that is needed.
    cmd_put64(r, 48, type);
    // The colour follows the 80-byte base and fills the record to 96 bytes. The pointer stays in
    // slot 2, where a zero means that no colour was given.
    if (a.x[2]) memcpy(r + 80, reinterpret_cast<const void*>(a.x[2]), 16);
}
CMD_ENTRY(nvnCommandBufferClearColor, clear_color, NVN_CLEAR_FLOAT);
CMD_ENTRY(nvnCommandBufferClearColori, clear_color, NVN_CLEAR_INT);
CMD_ENTRY(nvnCommandBufferClearColorui, clear_color, NVN_CLEAR_UINT);

// A discard is recorded as a float clear of all channels to zero. With the environment flag set,
// no record is written and the target keeps its contents.
int hle_nvnCommandBufferDiscardColor(GuestCpu* cpu) {
    static int keep = -1;
    bool kept = rt_env_flag(&keep, "YQVUZURA_KEEP_DISCARD");
    CmdArgs a = cmd_args(cpu, "i");
    RT_LOG_CAPPED(5, LOG_AREA "DiscardColor index %llu%s\n", (unsigned long long)a.x[1], kept ? " (kept)" : " -> clear");
    if (kept) return 0;
    // The call passes just a target index, while a clear record also uses slots 2, 3 and 6. Those
    // are set explicitly below instead of keeping whatever the registers held.
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, "nvnCommandBufferDiscardColor"), NVN_OP_CLEAR_COLOR, NVN_CMD_SIZE_96, a);
    cmd_put64(r, 16, 0);  // no colour pointer: the colour is the zeros at +80
    cmd_put64(r, 24, CLEAR_ALL_CHANNELS);
    cmd_put64(r, 48, NVN_CLEAR_FLOAT);
    return 0;
}

// s0 depth, x1 depth write, x2 stencil, x3 stencil mask.
CMD_ENTRY(nvnCommandBufferClearDepthStencil, cmd_plain, NVN_OP_CLEAR_DEPTH_STENCIL, "bii");

// x1 texture, x2 view, x3 region, x4 colour, x5 mask.
void clear_texture(GuestCpu* cpu, const char* call, u32 type) {
    // The texture reference and the colour are both built in locals before the record is reserved.
    // A null colour pointer means a clear to four zero words.
    CmdArgs a = cmd_args(cpu, "ppppu");
    NvnCmdTexRef ref;
    cmd_tex_ref(&ref, a.x[1], a.x[2], a.x[3], call);
    u32 color[4] = {0, 0, 0, 0};
    if (a.x[4]) {
        nvn_guest_check(a.x[4], sizeof color, call);
        memcpy(color, reinterpret_cast<const void*>(a.x[4]), sizeof color);
    }
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), NVN_OP_CLEAR_TEXTURE, NVN_CMD_SIZE_CLEAR_TEX, a);
    // Slots 1 to 5 belong to the call, so the type goes into slot 7 here, not slot 6 as in the
    // colour-target clears.
    cmd_put64(r, 56, type);
    // The reference starts at byte 80 and the colour at 144, which leaves 64 bytes for the
    // reference. NvnCmdTexRef must not grow past that.
    memcpy(r + 80, &ref, sizeof ref);
    memcpy(r + 144, color, sizeof color);
}
CMD_ENTRY(nvnCommandBufferClearTexture, clear_texture, NVN_CLEAR_FLOAT);
CMD_ENTRY(nvnCommandBufferClearTexturei, clear_texture, NVN_CLEAR_INT);
CMD_ENTRY(nvnCommandBufferClearTextureui, clear_texture, NVN_CLEAR_UINT);

CMD_ENTRY(nvnCommandBufferClearBuffer, cmd_plain, NVN_OP_CLEAR_BUFFER, "ppu");

// ---- Draws and dispatches -------------------------------------------------------------------------------

[[gnu::always_inline]] inline u8* draw(GuestCpu* cpu, const char* call, u32 op, const char* kinds) {
    // The record is returned so that the shorter draw calls can overwrite the slots for arguments
    // they do not have.
    return cmd_plain(cpu, call, op, kinds);
}

int hle_nvnCommandBufferDrawArrays(GuestCpu* cpu) {
    u8* r = draw(cpu, "nvnCommandBufferDrawArrays", NVN_OP_DRAW_ARRAYS, "uii");
    // Slots 4 and 5 are base instance and instance count. cmd_plain stores registers beyond the
    // call's arguments too, so without these two writes leftover values of x4 and x5 would be
    // taken as instancing parameters.
    cmd_put64(r, 32, 0);
    cmd_put64(r, 40, 1);
    return 0;
}
// Takes all five arguments from the game, so no slot needs a default.
CMD_ENTRY(nvnCommandBufferDrawArraysInstanced, draw, NVN_OP_DRAW_ARRAYS, "uiiii");
// x1 mode, x2 index type, x3 index count, x4 index buffer, x5 base vertex, x6 base instance,
// x7 instance count.
int hle_nvnCommandBufferDrawElements(GuestCpu* cpu) {
    // The trace reads the index count, link register and frame pointer from the live registers, so
    // it runs before recording can invoke the game's callback.
    trace_draw(cpu, (u32)cpu->x[3]);
    u8* r = draw(cpu, "nvnCommandBufferDrawElements", NVN_OP_DRAW_ELEMENTS, "uuip");
    // Slots 5, 6 and 7 are base vertex, base instance and instance count. A plain draw is thus the
    // instanced form with 0, 0 and 1.
    cmd_put64(r, 40, 0);
    cmd_put64(r, 48, 0);
    cmd_put64(r, 56, 1);
    return 0;
}
int hle_nvnCommandBufferDrawElementsBaseVertex(GuestCpu* cpu) {
    trace_draw(cpu, (u32)cpu->x[3]);
    u8* r = draw(cpu, "nvnCommandBufferDrawElementsBaseVertex", NVN_OP_DRAW_ELEMENTS, "uuipi");
    // The base vertex comes from x5 and stays in slot 5; just the two instancing slots need
    // defaults.
    cmd_put64(r, 48, 0);
    cmd_put64(r, 56, 1);
    return 0;
}
int hle_nvnCommandBufferDrawElementsInstanced(GuestCpu* cpu) {
    trace_draw(cpu, (u32)cpu->x[3]);
    // The seven arguments fill all seven slots, so the returned record needs no patching.
    draw(cpu, "nvnCommandBufferDrawElementsInstanced", NVN_OP_DRAW_ELEMENTS, "uuipiii");
    return 0;
}
// Indirect records hold the guest address of the parameters, not their values. Nothing is read
// from that address while recording.
CMD_ENTRY(nvnCommandBufferDrawArraysIndirect, draw, NVN_OP_DRAW_ARRAYS_INDIRECT, "up");
CMD_ENTRY(nvnCommandBufferDrawElementsIndirect, draw, NVN_OP_DRAW_ELEMENTS_INDIRECT, "uupp");
CMD_ENTRY(nvnCommandBufferDispatchCompute, draw, NVN_OP_DISPATCH, "iii");
CMD_ENTRY(nvnCommandBufferDispatchComputeIndirect, draw, NVN_OP_DISPATCH_INDIRECT, "p");

// ---- Copies -----------------------------------------------------------------------------------------

CMD_ENTRY(nvnCommandBufferCopyBufferToBuffer, cmd_plain, NVN_OP_COPY_BUFFER, "pppu");

// One texture reference from x<at>, x<at+1>, x<at+2> (texture, view, region); the buffer address
// and flags stay in their base slots. Buffer to texture: at 2; texture to buffer: at 1.
void copy_one_texture(GuestCpu* cpu, const char* call, u32 op, u32 at) {
    // Both directions have the same kinds and differ in where the texture triple begins. With at =
    // 2 it is x2, x3, x4 and the buffer is x1; with at = 1 it is x1, x2, x3 and the buffer is x4.
    CmdArgs a = cmd_args(cpu, "ppppu");
    NvnCmdTexRef ref;
    cmd_tex_ref(&ref, a.x[at], a.x[at + 1], a.x[at + 2], call);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, NVN_CMD_SIZE_TEXREF, a);
    memcpy(r + 80, &ref, sizeof ref);
}
CMD_ENTRY(nvnCommandBufferCopyBufferToTexture, copy_one_texture, NVN_OP_COPY_BUFFER_TO_TEXTURE, 2);
CMD_ENTRY(nvnCommandBufferCopyTextureToBuffer, copy_one_texture, NVN_OP_COPY_TEXTURE_TO_BUFFER, 1);

// Where a call names a texture, its view and its copy region (0: the call has no such argument).
struct TexSlots {
    // Zero can mean "absent" because the numbering of a call's arguments starts at x1.
    u32 texture, view, region;
};

// Records naming a source and a destination texture.
void two_textures(GuestCpu* cpu, const char* call, u32 op, const char* kinds, TexSlots s, TexSlots d) {
    CmdArgs a = cmd_args(cpu, kinds);
    // An absent argument becomes a null address, which cmd_tex_ref accepts, instead of the content
    // of slot 0.
    auto arg = [&](u32 slot) { return slot ? a.x[slot] : 0; };
    NvnCmdTexRef src, dst;
    cmd_tex_ref(&src, arg(s.texture), arg(s.view), arg(s.region), call);
    cmd_tex_ref(&dst, arg(d.texture), arg(d.view), arg(d.region), call);
    u8* r = cmd_fixed(cpu, cmdbuf_of(cpu, call), op, NVN_CMD_SIZE_TWO_TEXREFS, a);
    // The source is at byte 80 and the destination at 144 for every call that uses this writer,
    // whatever registers they came from.
    memcpy(r + 80, &src, sizeof src);
    memcpy(r + 144, &dst, sizeof dst);
}
// x1..x3 source texture, view, region; x4..x6 the destination's; x7 flags.
CMD_ENTRY(nvnCommandBufferCopyTextureToTexture, two_textures, NVN_OP_COPY_TEXTURE, "ppppppu", TexSlots{1, 2, 3},
          TexSlots{4, 5, 6});
// Whole textures are named, with neither view nor region, so the references are built from the
// textures alone.
CMD_ENTRY(nvnCommandBufferDownsample, two_textures, NVN_OP_DOWNSAMPLE, "pp", TexSlots{1, 0, 0}, TexSlots{2, 0, 0});
// Shares the opcode of the plain downsample. The views change what the two references hold, but
// not where they sit in the record.
CMD_ENTRY(nvnCommandBufferDownsampleTextureView, two_textures, NVN_OP_DOWNSAMPLE, "pppp", TexSlots{1, 2, 0},
          TexSlots{3, 4, 0});

// x1 buffer, x2 buffer size, x3 offset, x4 update size, x5 data.
CMD_ENTRY(nvnCommandBufferUpdateUniformBuffer, cmd_array, NVN_OP_UPDATE_UNIFORMS, "ppppp", 4, 5, 1);

// ---- Nested lists, syncs, events, counters ----------------------------------------------------------

// Calls and fences are noted for the submit's fence stamping (cmdbuf_fences.cpp).
int call_lists(GuestCpu* cpu, const char* call) {
    // Stores x1 list handles of 8 bytes each from the array at x2. The handles are copied, not the
    // commands they stand for.
    cmd_array(cpu, call, NVN_OP_CALL, "ip", 1, 2, 8);
    // Noted after the record has been appended, so the note refers to a list that already contains
    // the call.
    cmd_fences_note_call(cmdbuf_of(cpu, call));
    return 0;
}
int hle_nvnCommandBufferCallCommands(GuestCpu* cpu) { return call_lists(cpu, "nvnCommandBufferCallCommands"); }
// A copy is recorded exactly like a call, as a reference to the nested lists.
int hle_nvnCommandBufferCopyCommands(GuestCpu* cpu) { return call_lists(cpu, "nvnCommandBufferCopyCommands"); }
HLE_IMPL("nvnCommandBufferCallCommands", hle_nvnCommandBufferCallCommands);
HLE_IMPL("nvnCommandBufferCopyCommands", hle_nvnCommandBufferCopyCommands);
int hle_nvnCommandBufferFenceSync(GuestCpu* cpu) {
    const char* call = "nvnCommandBufferFenceSync";
    // The record's own address is handed over together with its command buffer, because the
    // stamping at submit has to find this very record again.
    cmd_fences_note(cmdbuf_of(cpu, call), cmd_plain(cpu, call, NVN_OP_FENCE_SYNC, "puu"));
    return 0;
}
HLE_IMPL("nvnCommandBufferFenceSync", hle_nvnCommandBufferFenceSync);
// Waits, barriers and events are recorded, not performed, here. Their effect depends on their
// position among the other records of the list.
CMD_ENTRY(nvnCommandBufferWaitSync, cmd_plain, NVN_OP_WAIT_SYNC, "p");
CMD_ENTRY(nvnCommandBufferBarrier, cmd_plain, NVN_OP_BARRIER, "u");
CMD_ENTRY(nvnCommandBufferSignalEvent, cmd_plain, NVN_OP_SIGNAL_EVENT, "puuuu");
CMD_ENTRY(nvnCommandBufferWaitEvent, cmd_plain, NVN_OP_WAIT_EVENT, "puu");
CMD_ENTRY(nvnCommandBufferReportCounter, cmd_plain, NVN_OP_REPORT_COUNTER, "up");

// ---- Copy strides ---------------------------------------------------------------------------------------

void copy_strides(GuestCpu* cpu, const char* call) {
    // One record carries both strides, whichever was changed, so it is complete without looking at
    // earlier ones. The callers must store the new value first, because the slots are filled from
    // the stored state.
    u8* r = cmd_plain(cpu, call, NVN_OP_COPY_STRIDES, "p");
    cmd_put64(r, 8, cmdbuf_copy_row_stride());
    cmd_put64(r, 16, cmdbuf_copy_image_stride());
}
int hle_nvnCommandBufferSetCopyRowStride(GuestCpu* cpu) {
    // Replaces the row stride and passes the image stride back unchanged. Setting row 256 and then
    // image 65536 gives a second record holding both 256 and 65536.
    cmdbuf_set_copy_strides(cpu->x[1], cmdbuf_copy_image_stride());
    copy_strides(cpu, "nvnCommandBufferSetCopyRowStride");
    return 0;
}
int hle_nvnCommandBufferSetCopyImageStride(GuestCpu* cpu) {
    cmdbuf_set_copy_strides(cmdbuf_copy_row_stride(), cpu->x[1]);
    copy_strides(cpu, "nvnCommandBufferSetCopyImageStride");
    return 0;
}
int hle_nvnCommandBufferGetCopyRowStride(GuestCpu* cpu) {
    // Answers from the stored state at recording time, so a game reads back what it last set even
    // if no list has run yet.
    cpu->x[0] = cmdbuf_copy_row_stride();
    return 0;
}
int hle_nvnCommandBufferGetCopyImageStride(GuestCpu* cpu) {
    cpu->x[0] = cmdbuf_copy_image_stride();
    return 0;
}

// Features the program does not carry (transform feedback, tessellation, tiled caches, z-cull
// data, conservative raster, debug groups): no record, every register as it was.
int hle_nvnCommandBufferIgnored(GuestCpu*) { return 0; }

}  // namespace

// These handlers have bodies of their own, so their rows are written by hand; those made with
// CMD_ENTRY already have a row and must not be listed again.
HLE_IMPL("nvnCommandBufferSetRenderTargets", hle_nvnCommandBufferSetRenderTargets);
HLE_IMPL("nvnCommandBufferDiscardColor", hle_nvnCommandBufferDiscardColor);
HLE_IMPL("nvnCommandBufferDrawArrays", hle_nvnCommandBufferDrawArrays);
HLE_IMPL("nvnCommandBufferDrawElements", hle_nvnCommandBufferDrawElements);
HLE_IMPL("nvnCommandBufferDrawElementsBaseVertex", hle_nvnCommandBufferDrawElementsBaseVertex);
HLE_IMPL("nvnCommandBufferDrawElementsInstanced", hle_nvnCommandBufferDrawElementsInstanced);
HLE_IMPL("nvnCommandBufferSetCopyRowStride", hle_nvnCommandBufferSetCopyRowStride);
HLE_IMPL("nvnCommandBufferSetCopyImageStride", hle_nvnCommandBufferSetCopyImageStride);
HLE_IMPL("nvnCommandBufferGetCopyRowStride", hle_nvnCommandBufferGetCopyRowStride);
HLE_IMPL("nvnCommandBufferGetCopyImageStride", hle_nvnCommandBufferGetCopyImageStride);
HLE_IMPL("nvnCommandBufferBindTransformFeedbackBuffers", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferBindTransformFeedbackBuffer", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferBindCoverageModulationTable", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetRenderEnableConditional", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetDepthClamp", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetRasterizerDiscard", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetConservativeRasterEnable", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetConservativeRasterDilate", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetSubpixelPrecisionBias", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetViewportSwizzles", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetStencilCullCriteria", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetColorReductionEnable", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetColorReductionThresholds", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetTiledCacheAction", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetTiledCacheTileSize", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetShaderScratchMemory", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetPatchSize", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetInnerTessellationLevels", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetOuterTessellationLevels", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSetProgramSubroutines", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferSaveZCullData", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferRestoreZCullData", hle_nvnCommandBufferIgnored);
// Unlike the colour discard, this is not turned into a clear, so the depth and stencil contents
// stay as they were.
HLE_IMPL("nvnCommandBufferDiscardDepthStencil", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferMultiDrawArraysIndirectCount", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferMultiDrawElementsIndirectCount", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferDrawTransformFeedback", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferDrawTexture", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferBeginTransformFeedback", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferEndTransformFeedback", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferPauseTransformFeedback", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferResumeTransformFeedback", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferTiledDownsample", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferTiledDownsampleTextureView", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferResolveDepthBuffer", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferReportValue", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferResetCounter", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferInsertDebugMarker", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferInsertDebugMarkerDynamic", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferInsertDebugMarkerStatic", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferPushDebugGroup", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferPushDebugGroupDynamic", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferPushDebugGroupStatic", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferPopDebugGroup", hle_nvnCommandBufferIgnored);
HLE_IMPL("nvnCommandBufferPopDebugGroupId", hle_nvnCommandBufferIgnored);
