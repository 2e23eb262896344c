// Command recording end to end: a test game drives the NVN entry points and the walker reads back
// what they wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/cmd_format.h"
#include "nvn/cmdbuf.h"
#include "tests/nvn/nvn_test_util.h"

using namespace nvn_test;

namespace {

// The objects a scene names: fixed guest addresses, so two recordings can be compared.
struct Scene {
    // Guest addresses of the objects that record_scene() passes to the entry points. Two
    // recordings made from one Scene name the same addresses, so their dumps can be compared as
    // text.
    u64 color_tex, color_views, color_list, color_view, depth_tex;
    u64 blend, color_state, depth_state, polygon, channel_mask, multisample;
    u64 program, attribs, streams, tex_pool, sampler_pool, clear_color, sync;
    u64 handles;  // room for the nested list's handle

    explicit Scene(Arena& a) {
        // Allocates an object of 64 bytes and sets its first word. For textures, programs and
        // pools that word is where the host record's address belongs; for packed state objects it
        // is the state itself.
        auto obj = [&](u64 first_word) {
            u64 o = a.alloc(64);
            *a.ptr<u64>(o) = first_word;
            return o;
        };
        color_tex = obj(fake_texture_record(0x100000001000ull));
        depth_tex = obj(fake_texture_record(0x100000002000ull));
        color_view = a.alloc(40);
        // A view that sets nothing but its format: the flag says that the format field counts, and
        // 37 is the format. The other fields stay 0.
        u32 view[7] = {NVN_VIEW_FLAG_FORMAT, 0, 0, 37, 0, 0, 0};
        memcpy(a.ptr<void>(color_view), view, sizeof view);
        // SetRenderTargets takes arrays of object addresses, not the objects themselves, so the
        // single target and its view each need an array of one element.
        color_list = a.alloc(8);
        *a.ptr<u64>(color_list) = color_tex;
        color_views = a.alloc(8);
        *a.ptr<u64>(color_views) = color_view;
        blend = obj(0x0102030405060708ull);
        color_state = obj(0x11);
        depth_state = obj(0x0000000100000203ull);
        polygon = obj(0x21);
        channel_mask = obj(0xF);
        multisample = a.alloc(24);
        // Each of the 24 bytes has its own value, 0x40 to 0x57, so a recorded copy that is
        // shortened or shifted shows up in the dump. The attributes below are filled in the same
        // way from 0x80.
        for (int i = 0; i < 24; i++) a.ptr<u8>(multisample)[i] = (u8)(0x40 + i);
        program = obj(0x100000003000ull);
        // Three attribute states of 4 bytes each, matching the count of 3 in the call that binds
        // them.
        attribs = a.alloc(12);
        for (int i = 0; i < 12; i++) a.ptr<u8>(attribs)[i] = (u8)(0x80 + i);
        streams = a.alloc(8);
        *a.ptr<u64>(streams) = 0x14;
        tex_pool = obj(0x100000004000ull);
        sampler_pool = obj(0x100000005000ull);
        clear_color = a.alloc(16);
        float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        memcpy(a.ptr<void>(clear_color), c, sizeof c);
        sync = a.alloc(64);
        handles = a.alloc(8);
    }
};

// What the test game records: a nested list first, then the frame that calls it.
NvnCmdHandle record_scene(CmdBuf& b, const Scene& s) {
    // The nested list is recorded first because CallCommands needs its handle, and a handle exists
    // only after end(). Both lists come from the same CmdBuf, so the second continues in its
    // command memory. The handle returned is the outer list's.
    b.begin();
    b.call("nvnCommandBufferSetViewport", {0, 0, 1280, 720});
    b.call("nvnCommandBufferSetScissor", {0, 0, 1280, 720});
    b.call("nvnCommandBufferBindBlendState", {s.blend});
    b.call("nvnCommandBufferDrawArrays", {4, 0, 3});
    b.call("nvnCommandBufferDrawElements", {4, 2, 36, 0x7300100000});
    NvnCmdHandle nested = b.end();
    *reinterpret_cast<u64*>(s.handles) = nested;

    b.begin();
    b.call("nvnCommandBufferSetRenderTargets", {1, s.color_list, s.color_views, s.depth_tex, 0});
    b.call("nvnCommandBufferSetDepthRange", {}, {0.0f, 1.0f});
    b.call("nvnCommandBufferBindColorState", {s.color_state});
    b.call("nvnCommandBufferBindDepthStencilState", {s.depth_state});
    b.call("nvnCommandBufferBindPolygonState", {s.polygon});
    b.call("nvnCommandBufferBindChannelMaskState", {s.channel_mask});
    b.call("nvnCommandBufferBindMultisampleState", {s.multisample});
    b.call("nvnCommandBufferBindProgram", {s.program, 0x1F});
    b.call("nvnCommandBufferBindVertexAttribState", {3, s.attribs});
    b.call("nvnCommandBufferBindVertexStreamState", {1, s.streams});
    b.call("nvnCommandBufferBindVertexBuffer", {0, 0x7300200000, 0x300});
    b.call("nvnCommandBufferBindUniformBuffer", {0, 0, 0x7300300000, 256});
    b.call("nvnCommandBufferSetTexturePool", {s.tex_pool});
    b.call("nvnCommandBufferSetSamplerPool", {s.sampler_pool});
    // The texture handle packs two indexes: 0x00100005 is sampler 1 in the upper 12 bits and
    // texture 5 in the lower 20.
    b.call("nvnCommandBufferBindTexture", {4, 0, 0x00100005});
    b.call("nvnCommandBufferClearColor", {0, s.clear_color, 15});
    b.call("nvnCommandBufferClearDepthStencil", {1, 0, 0xFF}, {1.0f});
    // The nested list's handle is read from s.handles, which the first half of this function
    // filled.
    b.call("nvnCommandBufferCallCommands", {1, s.handles});
    b.call("nvnCommandBufferDrawArraysInstanced", {5, 0, 4, 0, 2});
    b.call("nvnCommandBufferFenceSync", {s.sync, 0, 0});
    return b.end();
}

// The opcode/size column of a dump: what the scene is, independent of where it was recorded.
std::string shape(const std::string& dump) {
    // Keeps the indentation and the first word of each line, so "  37/80 ..." becomes "  37/80"
    // and the nesting stays visible. The dump must end each line with a newline, because the next
    // line is taken to start right after the one found.
    std::string out;
    size_t at = 0;
    while (at < dump.size()) {
        size_t nl = dump.find('\n', at);
        // The search starts at the first character that is not a space. Starting at the beginning
        // of the line would stop within the indentation of a nested record and lose its opcode.
        size_t sp = dump.find(' ', dump.find_first_not_of(' ', at));
        out += dump.substr(at, sp - at) + "\n";
        at = nl + 1;
    }
    return out;
}

// A CALL record's payload holds handles, which differ between two recordings of the same scene;
// the nested lists themselves are in the dump.
std::string without_call_payloads(std::string d) {
    // Looks for opcode 2 right after a newline, so it matches unindented CALL records. The text
    // from the bar to the end of that line is removed, while the nested records on the lines below
    // stay and are still compared.
    size_t at = 0;
    while ((at = d.find("\n2/", at)) != std::string::npos) {
        size_t bar = d.find('|', at), nl = d.find('\n', at + 1);
        // The search for the bar does not stop at the end of the line. Without this check, a
        // record with no bar would make the one in a later line count as its own, and the length
        // to erase would wrap.
        if (bar < nl) d.erase(bar, nl - bar);
        // The match itself stays in the text, so the position has to move on or the same record
        // would be found again without end.
        at++;
    }
    return d;
}

}  // namespace

TEST(NvnRecord, SceneWalksAsTheGoldenSequence) {
    Arena a(0x7300000000);
    Scene s(a);
    // Blocks of 512 bytes are too small for the scene, and the callback has to add more while it
    // is being recorded.
    CmdBuf small(a, 512, 0x10000);
    NvnCmdHandle frame = record_scene(small, s);
    EXPECT_GE(small.cb.calls, 3) << "the scene spans several blocks added by the callback";
    // Each list opens with record 51/80, followed by one record for each call in record_scene(),
    // in call order: 20 in the outer list and 5 in the nested one, which appears indented below
    // its CALL. The jumps between blocks do not show, because the walker follows them.
    EXPECT_EQ(shape(dump(frame)),
              "51/80\n"
              "19/416\n"
              "22/88\n"
              "6/88\n"
              "7/88\n"
              "9/88\n"
              "5/88\n"
              "8/104\n"
              "3/80\n"
              "10/96\n"
              "11/88\n"
              "12/96\n"
              "13/96\n"
              "17/80\n"
              "18/80\n"
              "15/88\n"
              "33/96\n"
              "34/80\n"
              "2/88\n"
              "  51/80\n"
              "  20/96\n"
              "  21/96\n"
              "  4/88\n"
              "  37/80\n"
              "  38/80\n"
              "37/80\n"
              "49/80\n");
}

TEST(NvnRecord, OneLargeBlockGivesTheSameDump) {
    Arena a(0x7310000000);
    Scene s(a);
    CmdBuf small(a, 512, 0x10000);
    // The first recording is dumped before the second one starts, since record_scene() writes its
    // new nested handle over the one in s.handles.
    std::string chained = without_call_payloads(dump(record_scene(small, s)));
    CmdBuf large(a, 0x8000, 0x8000);
    std::string whole = without_call_payloads(dump(record_scene(large, s)));
    // No callback means that the whole scene fitted into the first block. Together with the count
    // of at least 3 for the other buffer, this makes sure that the comparison really sets one
    // block against several.
    EXPECT_EQ(large.cb.calls, 0);
    EXPECT_GE(small.cb.calls, 3);
    EXPECT_EQ(chained, whole);
}

TEST(NvnRecord, NestedListAcrossThreeBlocks) {
    Arena a(0x7320000000);
    CmdBuf b(a, 256, 0x4000);
    b.begin();
    // Two records fit a 256-byte block beside the margin: 51 + 4 draws + 0 fill three blocks.
    for (int i = 0; i < 4; i++) b.call("nvnCommandBufferDrawArrays", {4, (u64)i, 3});
    NvnCmdHandle nested = b.end();
    EXPECT_EQ(b.cb.calls, 2) << "three blocks: the first and two added by the callback";
    u64 handles = a.alloc(8);
    *a.ptr<u64>(handles) = nested;
    b.begin();
    b.call("nvnCommandBufferCallCommands", {1, handles});
    NvnCmdHandle top = b.end();
    std::string d = shape(dump(top));
    // All four draws appear under the call with nothing between them, although two jumps separate
    // their blocks. The list must also end after the last draw and not run on into unused memory.
    EXPECT_EQ(d, "51/80\n2/88\n  51/80\n  37/80\n  37/80\n  37/80\n  37/80\n");
}

// Every nvnCommandBuffer entry point the game may ask for resolves to an implementation.
TEST(NvnRecord, EveryCommandBufferEntryResolves) {
    static const char* const k_names[] = {
        "AddCommandMemory", "AddControlMemory", "Barrier", "BeginRecording", "BeginTransformFeedback",
        "BindBlendState", "BindChannelMaskState", "BindColorState", "BindCoverageModulationTable",
        "BindDepthStencilState", "BindImage", "BindImages", "BindMultisampleState", "BindPolygonState",
        "BindProgram", "BindSeparateSampler", "BindSeparateSamplers", "BindSeparateTexture",
        "BindSeparateTextures", "BindStorageBuffer", "BindStorageBuffers", "BindTexture", "BindTextures",
        "BindTransformFeedbackBuffer", "BindTransformFeedbackBuffers", "BindUniformBuffer", "BindUniformBuffers",
        "BindVertexAttribState", "BindVertexBuffer", "BindVertexBuffers", "BindVertexStreamState", "CallCommands",
        "ClearBuffer", "ClearColor", "ClearColori", "ClearColorui", "ClearDepthStencil", "ClearTexture",
        "ClearTexturei", "ClearTextureui", "CopyBufferToBuffer", "CopyBufferToTexture", "CopyCommands",
        "CopyTextureToBuffer", "CopyTextureToTexture", "DiscardColor", "DiscardDepthStencil", "DispatchCompute",
        "DispatchComputeIndirect", "Downsample", "DownsampleTextureView", "DrawArrays", "DrawArraysIndirect",
        "DrawArraysInstanced", "DrawElements", "DrawElementsBaseVertex", "DrawElementsIndirect",
        "DrawElementsInstanced", "DrawTexture", "DrawTransformFeedback", "EndRecording", "EndTransformFeedback",
        "FenceSync", "Finalize", "GetCommandMemoryFree", "GetCommandMemorySize", "GetCommandMemoryUsed",
        "GetControlMemoryFree", "GetControlMemorySize", "GetControlMemoryUsed", "GetCopyImageStride",
        "GetCopyRowStride", "GetMemoryCallback", "GetMemoryCallbackData", "Initialize", "InsertDebugMarker",
        "InsertDebugMarkerDynamic", "InsertDebugMarkerStatic", "IsRecording", "MultiDrawArraysIndirectCount",
        "MultiDrawElementsIndirectCount", "PauseTransformFeedback", "PopDebugGroup", "PopDebugGroupId",
        "PushDebugGroup", "PushDebugGroupDynamic", "PushDebugGroupStatic", "ReportCounter", "ReportValue",
        "ResetCounter", "ResolveDepthBuffer", "RestoreZCullData", "ResumeTransformFeedback", "SaveZCullData",
        "SetAlphaRef", "SetBlendColor", "SetColorReductionEnable", "SetColorReductionThresholds",
        "SetCommandMemoryCallbackEnabled", "SetConservativeRasterDilate", "SetConservativeRasterEnable",
        "SetCopyImageStride", "SetCopyRowStride", "SetDebugLabel", "SetDepthBounds", "SetDepthClamp",
        "SetDepthRange", "SetDepthRanges", "SetInnerTessellationLevels", "SetLineWidth", "SetMemoryCallback",
        "SetMemoryCallbackData", "SetOuterTessellationLevels", "SetPatchSize", "SetPointSize",
        "SetPolygonOffsetClamp", "SetPrimitiveRestart", "SetProgramSubroutines", "SetRasterizerDiscard",
        "SetRenderEnable", "SetRenderEnableConditional", "SetRenderTargets", "SetSampleMask", "SetScissor",
        "SetScissors", "SetShaderScratchMemory", "SetStencilCullCriteria", "SetStencilMask", "SetStencilRef",
        "SetStencilValueMask", "SetSubpixelPrecisionBias", "SetTexturePool", "SetSamplerPool",
        "SetTiledCacheAction", "SetTiledCacheTileSize", "SetViewport", "SetViewports", "SetViewportSwizzles",
        "SignalEvent", "TiledDownsample", "TiledDownsampleTextureView", "UpdateUniformBuffer", "WaitEvent",
        "WaitSync",
    };
    // Guards the table itself. A missing comma would make the compiler join two neighbouring names
    // into one string, and the count would then no longer be 144.
    static_assert(sizeof k_names / sizeof k_names[0] == 144);
    alignas(16) GuestCpu cpu{};
    u64 name_buf = 0x7330000000;
    reserve_guest();
    // The lookup goes through the same entry a game uses: the name is put in guest memory, its
    // address in x1, and the answer is read from x0.
    GuestFn gpa = hle_lookup_impl("nvnDeviceGetProcAddress");
    ASSERT_NE(gpa, nullptr);
    for (const char* n : k_names) {
        std::string full = std::string("nvnCommandBuffer") + n;
        memcpy(reinterpret_cast<void*>(name_buf), full.c_str(), full.size() + 1);
        // x0 is both the device argument and the result, so it still holds the stub of the
        // previous name and has to be set again for each call.
        cpu.x[0] = 0;
        cpu.x[1] = name_buf;
        gpa(&cpu);
        u64 stub = cpu.x[0];
        GuestFn fn = nullptr;
        // What the game gets is the address of a stub, not of the host function. The stub is
        // resolved to the function behind it, which must be the one registered under the full
        // name.
        EXPECT_TRUE(stub && hle_stub_target(stub, &fn)) << full;
        EXPECT_NE(fn, nullptr) << full << " has no implementation";
        EXPECT_EQ(fn, hle_lookup_impl(full.c_str())) << full;
    }
}

namespace {

// A visitor for both the walk and the noted fences. It keeps the sync's address from slot 1 of
// each fence record, and returns true so that the visit goes on to the end of the list.
bool collect_fence(void* user, const u8* r, u32) {
    if (nvn_cmd_op(r) == NVN_OP_FENCE_SYNC) static_cast<std::vector<u64>*>(user)->push_back(nvn_cmd_slot(r, 1));
    return true;
}

std::vector<u64> walked_fences(NvnCmdHandle list) {
    std::vector<u64> f;
    nvn_cmd_walk(list, collect_fence, &f);
    return f;
}

}  // namespace

// The fences a list noted while it was recorded are the fences a walk finds, across added blocks;
// a list that calls others, one still being recorded, one being recorded again and one whose memory
// was written over are not vouched for (they are walked).
TEST(NvnRecord, NotedFencesAreTheWalkedOnes) {
    // WHOLE is the one shape whose notes may be trusted. In the others the notes could differ from
    // what a walk would find, so the answer must be false and the caller has to walk.
    enum Shape { WHOLE, CALLS, UNFINISHED, RECORDED_AGAIN, OVERWRITTEN };
    struct Case {
        const char* name;
        Shape shape;
        bool known;
    } cases[] = {
        {"a list over several blocks", WHOLE, true},
        {"a list that calls another", CALLS, false},
        {"a list still being recorded", UNFINISHED, false},
        {"a list whose memory is being recorded again", RECORDED_AGAIN, false},
        {"a list whose fence record was written over", OVERWRITTEN, false},
    };
    // Each case gets its own arena, 16 MiB after the last, so notes kept for one case's addresses
    // cannot answer for another's.
    u64 at = 0x73a0000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena a(at);
        at += 0x1000000;
        CmdBuf b(a, 256, 0x10000);
        u64 syncs = a.alloc(64 * 5), handles = a.alloc(8);
        *a.ptr<u64>(handles) = 0;
        b.begin();
        // A handle is normally what end() returns. A list still being recorded has none yet, so
        // the start of the first block is used to name it.
        NvnCmdHandle list = b.storage;  // the first record of the first block
        for (u64 i = 0; i < 5; i++) {
            b.call("nvnCommandBufferDrawArrays", {4, i, 3});
            b.call("nvnCommandBufferFenceSync", {syncs + 64 * i, 0, 0});
        }
        if (c.shape == CALLS) b.call("nvnCommandBufferCallCommands", {1, handles});
        if (c.shape != UNFINISHED) list = b.end();
        if (c.shape == WHOLE) {
            EXPECT_GE(b.cb.calls, 3);
        }
        // A second command buffer is given the first 256 bytes of the same pool, which is where
        // the finished list begins. Starting to record there is enough to make the old list's
        // notes stale.
        if (c.shape == RECORDED_AGAIN) {
            CmdBuf again(a, 256, 0x10000);
            again.call("nvnCommandBufferAddCommandMemory", {b.pool, 0, 256});
            again.begin();
        }
        if (c.shape == OVERWRITTEN) {
            std::vector<u64> w = walked_fences(list);
            // The loop below stops only at a fence record, so the walk must have found one first.
            ASSERT_FALSE(w.empty());
            u8* r = reinterpret_cast<u8*>(list);
            // Steps through the records by hand: a jump leads to the address in its slot 1,
            // another record to the one right after it. Following the jumps is needed because the
            // list is spread over several blocks.
            while (nvn_cmd_op(r) != NVN_OP_FENCE_SYNC)
                r = nvn_cmd_op(r) == NVN_OP_JUMP ? reinterpret_cast<u8*>(nvn_cmd_slot(r, 1)) : r + nvn_cmd_size(r);
            // Just the first word changes, so the record still has its place in the list but no
            // longer reads as a fence. Notes that were returned without checking the memory would
            // still report its sync.
            reinterpret_cast<u32*>(r)[0] = NVN_OP_BARRIER;
        }
        std::vector<u64> noted;
        EXPECT_EQ(nvn_cmd_known_fences(list, collect_fence, &noted), c.known);
        if (c.known) {
            // The order is compared as well as the contents: the notes must give the syncs in the
            // order in which a walk meets them.
            EXPECT_EQ(noted, walked_fences(list));
            EXPECT_EQ(noted.size(), 5u);
        } else {
            // A refusal must report nothing at all. A caller that falls back to walking the list
            // would otherwise see the fences reported before the refusal twice.
            EXPECT_TRUE(noted.empty());
        }
    }
}
