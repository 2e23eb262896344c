// The draw path's decisions without a device: draw modes, index expansion and widening, vertex
// byte counts, fixed-function lookup tables, the stretch-or-fit rule under render scale, which game
// renderer hooks a draw asks, and the pipeline table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "gpu/draw/draw.h"

namespace {

// A mode is either dropped, passed on with its own topology, or marked non-native and drawn as a
// triangle list. The non-native ones, fans, quads and polygons, are those the expansion test below
// turns into indices.
TEST(Draw, DrawModesMapToTopologiesOrAreDropped) {
    struct Case {
        u32 mode;
        bool ok, native;
        u8 klass;
        VkPrimitiveTopology topology;
    };
    // The class is 0 for points, 1 for lines and 2 for triangles. In rows that are not ok the
    // remaining columns are fillers. The last two rows pass bare numbers, which must be dropped as
    // well.
    const Case k_cases[] = {
        {NVN_DRAW_POINTS, true, true, 0, VK_PRIMITIVE_TOPOLOGY_POINT_LIST},
        {NVN_DRAW_LINES, true, true, 1, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},
        {NVN_DRAW_LINE_LOOP, false, false, 0, VK_PRIMITIVE_TOPOLOGY_LINE_LIST},
        {NVN_DRAW_LINE_STRIP, true, true, 1, VK_PRIMITIVE_TOPOLOGY_LINE_STRIP},
        {NVN_DRAW_TRIANGLES, true, true, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {NVN_DRAW_TRIANGLE_STRIP, true, true, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP},
        {NVN_DRAW_TRIANGLE_FAN, true, false, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {NVN_DRAW_QUADS, true, false, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {NVN_DRAW_QUAD_STRIP, false, false, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {NVN_DRAW_POLYGON, true, false, 2, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {10, false, false, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
        {0xFFFFFFFF, false, false, 0, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.mode);
        DrawMode m = draw_mode(c.mode);
        EXPECT_EQ(m.ok, c.ok);
        // The other fields of a dropped mode carry no promise, so they are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(m.native, c.native);
        EXPECT_EQ(m.klass, c.klass);
        EXPECT_EQ(m.topology, c.topology);
    }
}

TEST(Draw, FansQuadsAndPolygonsExpandToTriangleLists) {
    struct Case {
        const char* what;
        u32 mode;
        u64 count;
        std::vector<u32> want;
    };
    // A fan of n vertices gives 3 * (n - 2) indices, so 5 vertices give 9, all sharing the first
    // vertex. Quads use whole groups of four and split each along the diagonal from its first
    // vertex: 6 vertices make one quad, and the last two are ignored.
    const Case k_cases[] = {
        {"a fan of 2 has no triangle", NVN_DRAW_TRIANGLE_FAN, 2, {}},
        {"a fan of 5 gives 9 indices", NVN_DRAW_TRIANGLE_FAN, 5, {10, 11, 12, 10, 12, 13, 10, 13, 14}},
        {"a polygon is a fan", NVN_DRAW_POLYGON, 4, {10, 11, 12, 10, 12, 13}},
        {"6 quad vertices are one quad", NVN_DRAW_QUADS, 6, {10, 11, 12, 10, 12, 13}},
        {"two quads", NVN_DRAW_QUADS, 8, {10, 11, 12, 10, 12, 13, 14, 15, 16, 14, 16, 17}},
        {"3 quad vertices are nothing", NVN_DRAW_QUADS, 3, {}},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // A caller can size its buffer from this count, so it has to agree with what the expansion
        // then writes.
        ASSERT_EQ(draw_expand_count(c.mode, c.count), c.want.size());
        // The spare element keeps data() pointing at real storage in the cases that expect no
        // index at all.
        std::vector<u32> out(c.want.size() + 1, 0xDEAD);
        // With no index data the vertices are numbered from the first vertex, here 10, which is
        // why each expected list starts at 10.
        u64 n = draw_expand(c.mode, c.count, nullptr, 0, NVN_INDEX_U32, 10, out.data());
        out.resize(n);
        EXPECT_EQ(out, c.want);
    }
}

TEST(Draw, ExpansionReadsGuestIndicesOfEachWidthAndNeverPastTheData) {
    const u8 i8[] = {7, 8, 9, 0xFF, 5};
    const u16 i16[] = {700, 800, 900, 1000};
    const u32 i32[] = {70000, 80000, 90000, 100000};
    u32 out[16];
    // The fan comes out as 7 8 9, 7 9 255, 7 255 5. Element 3 is the shared first vertex again and
    // element 5 the restart value, which does not cut the fan.
    EXPECT_EQ(draw_expand(NVN_DRAW_TRIANGLE_FAN, 5, i8, sizeof i8, NVN_INDEX_U8, 0, out), 9u);
    EXPECT_EQ(out[3], 7u);
    EXPECT_EQ(out[5], 0xFFu) << "restart values are copied like any index";
    // The size is passed in bytes and the count in indices. One quad gives 700 800 900 700 900
    // 1000, so the last element proves that the fourth index was read at the right width.
    EXPECT_EQ(draw_expand(NVN_DRAW_QUADS, 4, i16, sizeof i16, NVN_INDEX_U16, 0, out), 6u);
    EXPECT_EQ(out[5], 1000u);
    EXPECT_EQ(draw_expand(NVN_DRAW_QUADS, 4, i32, sizeof i32, NVN_INDEX_U32, 0, out), 6u);
    EXPECT_EQ(out[4], 90000u);
    // A count larger than the data: only what the data holds is read.
    EXPECT_EQ(draw_expand(NVN_DRAW_TRIANGLE_FAN, 1000, i16, sizeof i16, NVN_INDEX_U16, 0, out), 6u);
}

TEST(Draw, EightBitIndicesWidenWithRestartAndReportTheirLargestIndex) {
    const u8 in[] = {3, 0xFF, 200, 7};
    u16 out[4];
    // With restart on, 0xFF becomes 0xFFFF, the value Vulkan treats as restart for 16-bit indices,
    // and does not count towards the largest index. That leaves 200. If it counted, the vertex
    // range would be taken as larger than the draw needs.
    EXPECT_EQ(draw_widen8(in, 4, true, out), 200u);
    EXPECT_EQ(out[1], 0xFFFF);
    EXPECT_EQ(out[2], 200);
    EXPECT_EQ(draw_widen8(in, 4, false, out), 255u);
    EXPECT_EQ(out[1], 255) << "without restart 0xFF stays 255";
    // Long runs go sixteen at a time: every position and the tail match the rule.
    std::vector<u8> in2(77);
    for (size_t i = 0; i < in2.size(); i++) in2[i] = (u8)(i * 37 % 251 == 5 ? 0xFF : i * 37 % 251);
    // Position 70 lies in the tail, which starts at 64, so the tail has to handle restart too.
    in2[70] = 0xFF;
    for (bool restart : {true, false}) {
        std::vector<u16> got(in2.size());
        u32 top = draw_widen8(in2.data(), in2.size(), restart, got.data());
        u32 want_top = 0;
        for (size_t i = 0; i < in2.size(); i++) {
            bool cut = restart && in2[i] == 0xFF;
            EXPECT_EQ(got[i], cut ? 0xFFFF : in2[i]) << i;
            // A restart entry is left out of the maximum. With restart off the same entry is index
            // 255 and becomes the largest.
            if (!cut) want_top = std::max<u32>(want_top, in2[i]);
        }
        EXPECT_EQ(top, want_top);
    }
}

TEST(Draw, TheLargestIndexSkipsTheRestartValueInItsWidth) {
    const u16 i16[] = {4, 0xFFFF, 9, 2};
    const u32 i32[] = {4, 0xFFFFFFFF, 90, 2};
    // The restart value arrives as 32 bits but is compared at the width of the indices: 0xFFFFFFFF
    // skips 0xFFFF in 16-bit data and leaves 9 as the largest.
    EXPECT_EQ(draw_index_max(i16, 4, NVN_INDEX_U16, 0xFFFFFFFF), 9u);
    EXPECT_EQ(draw_index_max(i16, 4, NVN_INDEX_U16, 9), 0xFFFFu) << "0xFFFF is an index when 9 is the restart";
    EXPECT_EQ(draw_index_max(i32, 4, NVN_INDEX_U32, 0xFFFFFFFF), 90u);
}

TEST(Draw, VertexBytesFollowStrideDivisorAndInstances) {
    // With stride 0 every vertex reads the same element, so only the fixed 256 bytes added to each
    // result remain.
    EXPECT_EQ(draw_vertex_bytes(0, 0, 100, 0, 1), 256u);
    // Without a divisor the extent follows the vertex count: 12 * 10 + 256 = 376.
    EXPECT_EQ(draw_vertex_bytes(12, 0, 10, 0, 1), 12u * 10 + 256);
    // Divisor 2, base instance 1, 4 instances: instances 1..4 read elements 0..2.
    EXPECT_EQ(draw_vertex_bytes(16, 2, 1000, 1, 4), 16u * 3 + 256);
}

TEST(Draw, VertexCopiesStopAtTheBuffersSizeOrItsPoolsEnd) {
    // A known size limits the need and makes the pool irrelevant: with size 36 the 8192 bytes left
    // in the pool are not used. Without a size the pool's remainder is the limit, and without
    // either the copy stops at 64 MiB. The last row shows the lower bound of 16 bytes, so a copy
    // is never empty.
    struct Case {
        const char* what;
        u64 need, size, pool_left, copied;
    } cases[] = {
        {"the need within the size", 100, 400, 0, 100},
        {"the size below the need", 100000, 36, 8192, 36},
        {"no size: the pool's end", 200000000, 0, 4096, 4096},
        {"no size, no pool: the need, capped", 200000000, 0, 0, 64ull << 20},
        {"nothing needed", 0, 0, 0, 16},
    };
    for (const Case& c : cases) EXPECT_EQ(draw_vertex_copy_bytes(c.need, c.size, c.pool_left), c.copied) << c.what;
}

TEST(Draw, AttributeOffsetsAndStridesAreCheckedAgainstTheDeviceLimits) {
    // Attribute words: format in the low byte, stream at bit 8, disabled at bit 12, offset from bit 13.
    auto word = [](u32 format, u32 stream, u32 offset) { return format | stream << 8 | offset << 13; };
    // The first number of each pair is the stride. Stream 1 exceeds the limit of 2048 on purpose,
    // so an attribute that names it fails unless it is skipped.
    const u32 streams[2][2] = {{12, 0}, {8192, 0}};
    // The index means different things by kind: for an offset it is the attribute, for a stride
    // the stream. The value is the offset or stride that was too large. The reads column is a bit
    // mask of attributes, so 2 means that attribute 0 is not read.
    struct Case {
        const char* what;
        u32 attr, reads;
        u32 kind, index, value;
    } cases[] = {
        {"fits", word(34, 0, 2047), 1, VERTEX_MISS_NONE, 0, 0},
        {"offset past the limit", word(34, 0, 4000), 1, VERTEX_MISS_OFFSET, 0, 4000},
        {"stream stride past the limit", word(34, 1, 0), 1, VERTEX_MISS_STRIDE, 1, 8192},
        {"not read by the program", word(34, 1, 4000), 2, VERTEX_MISS_NONE, 0, 0},
        {"disabled", word(34, 1, 4000) | 1u << 12, 1, VERTEX_MISS_NONE, 0, 0},
        {"no format", word(0, 1, 4000), 1, VERTEX_MISS_NONE, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The limits are a stride of 2048 and an offset of 2047. The offset limit is inclusive, as
        // the first row sits exactly on it. Unread, disabled and formatless attributes pass even
        // though their words break both limits.
        VertexLimitMiss m = draw_vertex_limits(&c.attr, 1, streams, 2, c.reads, 2048, 2047);
        EXPECT_EQ(m.kind, c.kind);
        // Index and value are checked only for a miss.
        if (c.kind == VERTEX_MISS_NONE) continue;
        EXPECT_EQ(m.index, c.index);
        EXPECT_EQ(m.value, c.value);
    }
}

TEST(Draw, FixedFunctionTablesFallBackToSafeValues) {
    // Values 1 to 8 are the defined comparisons. Zero and anything above fall back to ALWAYS, so
    // an unset or odd value cannot make a draw vanish through its depth test.
    EXPECT_EQ(draw_compare_op(1), VK_COMPARE_OP_NEVER);
    EXPECT_EQ(draw_compare_op(2), VK_COMPARE_OP_LESS);
    EXPECT_EQ(draw_compare_op(8), VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(draw_compare_op(0), VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(draw_compare_op(200), VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(draw_stencil_op(1), VK_STENCIL_OP_KEEP);
    EXPECT_EQ(draw_stencil_op(3), VK_STENCIL_OP_REPLACE);
    EXPECT_EQ(draw_stencil_op(8), VK_STENCIL_OP_DECREMENT_AND_WRAP);
    // The stencil fallback is KEEP, which leaves the stencil buffer as it was.
    EXPECT_EQ(draw_stencil_op(9), VK_STENCIL_OP_KEEP);
    EXPECT_EQ(draw_stencil_op(0), VK_STENCIL_OP_KEEP);
    EXPECT_EQ(draw_cull_mode(1), (VkCullModeFlags)VK_CULL_MODE_FRONT_BIT);
    EXPECT_EQ(draw_cull_mode(2), (VkCullModeFlags)VK_CULL_MODE_BACK_BIT);
    EXPECT_EQ(draw_cull_mode(3), (VkCullModeFlags)VK_CULL_MODE_NONE) << "front and back culls nothing";
    EXPECT_EQ(draw_cull_mode(77), (VkCullModeFlags)VK_CULL_MODE_NONE);
    // Changing any one of the three arguments reverses the winding, so two changes cancel out:
    // going from true, 1 to false, 2 is still clockwise, while changing only the 2 or only the
    // last flag gives counter-clockwise.
    EXPECT_EQ(draw_front_face(true, 1, false), VK_FRONT_FACE_CLOCKWISE);
    EXPECT_EQ(draw_front_face(false, 2, false), VK_FRONT_FACE_CLOCKWISE);
    EXPECT_EQ(draw_front_face(true, 2, false), VK_FRONT_FACE_COUNTER_CLOCKWISE);
    EXPECT_EQ(draw_front_face(true, 1, true), VK_FRONT_FACE_COUNTER_CLOCKWISE);
}

// Each block of the test below starts from this state and changes a few fields, so a result can be
// traced to those fields. What is not set here is zero or false.
FfFacts ff_base() {
    FfFacts f{};
    const u8 ds[8] = {1, 1, 3, 1, 0x83, 0x23, 0x14, 0x00};  // EQUAL; stencil: front ALWAYS/..., back NEVER
    memcpy(f.depth_stencil, ds, 8);
    f.pass_depth = f.pass_stencil = true;
    // This is what turns the depth bias on in the base state. The test clears it later to show
    // that the equal tolerance turns the bias on by itself.
    f.polygon[3] = 4;
    f.polygon_offset[0] = 2.0f, f.polygon_offset[1] = 1.0f, f.polygon_offset[2] = 0.5f;
    f.nvn_mode = NVN_DRAW_TRIANGLE_STRIP;
    f.restart_enable = true;
    f.stencil_ref[0] = 5, f.stencil_write_mask[1] = 0xF0;
    return f;
}

TEST(Draw, FixedFunctionStateFollowsTheExecutorState) {
    FfFacts f = ff_base();
    FfState s = draw_ff_decide(f);
    EXPECT_TRUE(s.depth_test && s.depth_write && s.stencil_test && s.restart && s.bias_enable);
    EXPECT_EQ(s.depth_op, VK_COMPARE_OP_EQUAL);
    EXPECT_EQ(s.front.fail, VK_STENCIL_OP_REPLACE);      // 3
    EXPECT_EQ(s.front.depth_fail, VK_STENCIL_OP_ZERO);   // 2
    EXPECT_EQ(s.front.pass, VK_STENCIL_OP_INCREMENT_AND_CLAMP);  // 4
    EXPECT_EQ(s.back.fail, VK_STENCIL_OP_KEEP);          // 1
    EXPECT_EQ(s.front.compare, VK_COMPARE_OP_EQUAL);     // 3
    EXPECT_EQ(s.back.compare, VK_COMPARE_OP_ALWAYS);     // 8
    EXPECT_EQ(s.front.reference, 5u);
    EXPECT_EQ(s.back.write_mask, 0xF0u);
    // The first polygon offset value is the slope and the second the constant, so 2 and 1 arrive
    // here in the opposite order.
    EXPECT_FLOAT_EQ(s.bias_constant, 1.0f);
    EXPECT_FLOAT_EQ(s.bias_slope, 2.0f);

    // With the tolerance an EQUAL test becomes LESS_OR_EQUAL and the constant bias drops by 8,
    // from 1 to -7. This pulls the depths slightly nearer, so surfaces that should match still
    // pass despite small differences.
    f.equal_tol = true;
    f.polygon[3] = 0;
    s = draw_ff_decide(f);
    EXPECT_EQ(s.depth_op, VK_COMPARE_OP_LESS_OR_EQUAL);
    EXPECT_TRUE(s.bias_enable) << "the equal tolerance forces the bias on";
    EXPECT_FLOAT_EQ(s.bias_constant, 1.0f - 8.0f);

    // The state is rebuilt first, or the tolerance and the cleared polygon word would carry over
    // into this block.
    f = ff_base();
    f.pass_depth = false;
    f.nvn_mode = NVN_DRAW_TRIANGLES;
    f.shadow_map = true;
    f.shadow_slope = 3.0;
    s = draw_ff_decide(f);
    EXPECT_FALSE(s.depth_test || s.depth_write);
    EXPECT_EQ(s.depth_op, VK_COMPARE_OP_ALWAYS);
    EXPECT_FALSE(s.restart) << "restart only for strips";
    // For a shadow map the slope is multiplied by the shadow factor: 2 * 3 = 6.
    EXPECT_FLOAT_EQ(s.bias_slope, 6.0f);
}

// A 1.5 x 1.0 pass over a presented 1280 x 720 target (1920 x 720 pixels).
VpFacts wide_pass() {
    VpFacts f{};
    f.pass_sx = 1.5f, f.pass_sy = 1.0f;
    f.pass_w = 1920, f.pass_h = 720;
    f.has_color = f.presented = true;
    f.target_w = 1280, f.target_h = 720;
    f.vp[2] = 1280, f.vp[3] = 720;
    // -1 means that no frame has stretched a scene yet. The current frame is 10, so a stretched
    // scene shows up as a change from -1 to 10.
    f.wide_frame = -1;
    f.frame = 10;
    return f;
}

TEST(Draw, OnAWideTargetAHudDrawIsCentredAndAFullScreenSceneStretched) {
    // The facts keep pointers to these arrays, so they must stay alive until the decision has been
    // made.
    const float scaled[1][2] = {{1.5f, 1.0f}};
    const u32 full[1][2] = {{1280, 720}};
    const float unit[1][2] = {{1.0f, 1.0f}};
    const u32 small[1][2] = {{64, 64}};

    // The texture has the size of the target and the same 1.5 x 1 scale as the pass, which marks
    // it as a rendered scene. It fills the width with no offset, and the choice records frame 10
    // as a wide one.
    VpFacts scene = wide_pass();
    scene.count = 3;
    scene.ntex = 1;
    scene.tex_scale = scaled;
    scene.tex_size = full;
    VpChoice c = draw_vp_decide(scene);
    EXPECT_FALSE(c.fitted);
    EXPECT_FLOAT_EQ(c.sx, 1.5f);
    EXPECT_FLOAT_EQ(c.ox, 0.0f);
    EXPECT_EQ(c.wide_frame, 10);

    // A small unscaled texture in part of the screen keeps its proportions: both scales are 1 and
    // the picture moves right by 320 pixels, half of the 640 that are left over. Fitting does not
    // mark the frame as wide.
    VpFacts hud = wide_pass();
    hud.count = 6;
    hud.vp[0] = 100, hud.vp[2] = 200, hud.vp[3] = 100;
    hud.ntex = 1;
    hud.tex_scale = unit;
    hud.tex_size = small;
    c = draw_vp_decide(hud);
    EXPECT_TRUE(c.fitted);
    EXPECT_FLOAT_EQ(c.sx, 1.0f);
    EXPECT_FLOAT_EQ(c.sy, 1.0f);
    EXPECT_FLOAT_EQ(c.ox, (1920.0f - 1280.0f) / 2);
    EXPECT_FLOAT_EQ(c.oy, 0.0f);
    EXPECT_EQ(c.wide_frame, -1);

    // An untextured full-screen fill is stretched in a frame that already stretched.
    VpFacts fill = wide_pass();
    // With no texture to judge by, the fill follows the frame. If wide_frame equals the current
    // frame, 10, it stretches along with the scene, and a mark from frame 9 is out of date. The
    // uniform buffer flag stretches it regardless of the mark.
    fill.count = 4;
    fill.wide_frame = 10;
    EXPECT_FALSE(draw_vp_decide(fill).fitted);
    fill.wide_frame = 9;
    EXPECT_TRUE(draw_vp_decide(fill).fitted);
    fill.ubo_bright_or_dark = true;
    EXPECT_FALSE(draw_vp_decide(fill).fitted);

    VpFacts even = wide_pass();
    // With equal scales on both axes there is no spare width to centre in.
    even.pass_sx = 1.0f;
    even.pass_w = 1280;
    EXPECT_FALSE(draw_vp_decide(even).fitted) << "an even scale always stretches";
}

// A presented 1280 x 720 target under a full-screen viewport, drawn with 4 vertices.
MirrorHookFacts full_screen() {
    MirrorHookFacts f{};
    f.has_color = f.presented = true;
    f.target_w = 1280, f.target_h = 720;
    f.vp[2] = 1280, f.vp[3] = 720;
    f.count = 4;
    return f;
}

TEST(Draw, TheMirrorHooksAreAskedOnlyUnderTheirConditions) {
    struct Case {
        const char* what;
        std::function<void(MirrorHookFacts&)> change;
        u32 hooks;
    };
    // The number of textures and the presence of texture 0 are separate facts, so a row can claim
    // one texture while binding 0 is empty.
    auto tex = [](MirrorHookFacts& f, u32 n, u32 w, u32 h, u32 flags) {
        f.ntex = n, f.tex0 = true, f.tex0_w = w, f.tex0_h = h, f.tex0_flags = flags;
    };
    // The scene size hook needs an opaque draw that covers the target and has a texture at binding
    // 0. The covered hook needs exactly one texture of 192 x 108 and accepts blending. Both want a
    // full viewport and few vertices: four pass, seven do not. The layout hook needs blending on a
    // presented target, with either no texture or a 16:9 one with flag 8, whatever the viewport.
    // For 1920 x 1080, 1920 * 9 equals 1080 * 16.
    const Case cases[] = {
        {"untextured opaque full-screen draw", [](MirrorHookFacts&) {}, 0},
        {"opaque full cover sampling a texture", [&](MirrorHookFacts& f) { tex(f, 2, 640, 360, 0); }, HOOK_SCENE_SIZE},
        {"binding 0 names no texture", [](MirrorHookFacts& f) { f.ntex = 1; }, 0},
        {"the one 192 x 108 texture", [&](MirrorHookFacts& f) { tex(f, 1, 192, 108, 0); },
         HOOK_SCENE_SIZE | HOOK_SCENE_COVERED},
        {"192 x 108 as binding 0 of two", [&](MirrorHookFacts& f) { tex(f, 2, 192, 108, 0); }, HOOK_SCENE_SIZE},
        {"blended 192 x 108", [&](MirrorHookFacts& f) { tex(f, 1, 192, 108, 0), f.blended = true; },
         HOOK_SCENE_COVERED},
        {"seven vertices cover nothing", [&](MirrorHookFacts& f) { tex(f, 1, 192, 108, 0), f.count = 7; }, 0},
        {"a viewport off the origin", [&](MirrorHookFacts& f) { tex(f, 1, 192, 108, 0), f.vp[1] = 1; }, 0},
        {"a viewport short of the height", [&](MirrorHookFacts& f) { tex(f, 1, 192, 108, 0), f.vp[3] = 719; }, 0},
        {"a target not presented", [&](MirrorHookFacts& f) { tex(f, 1, 192, 108, 0), f.presented = false; }, 0},
        {"blended and untextured", [](MirrorHookFacts& f) { f.blended = true; }, HOOK_LAYOUT_FILL},
        {"blended, untextured, small viewport", [](MirrorHookFacts& f) { f.blended = true, f.vp[2] = 10; },
         HOOK_LAYOUT_FILL},
        {"blended 16:9 compressible", [&](MirrorHookFacts& f) { tex(f, 3, 1920, 1080, 8), f.blended = true; },
         HOOK_LAYOUT_FILL},
        {"blended 16:9 without flags bit 3", [&](MirrorHookFacts& f) { tex(f, 1, 1920, 1080, 0), f.blended = true; },
         0},
        {"blended 4:3 compressible", [&](MirrorHookFacts& f) { tex(f, 1, 640, 480, 8), f.blended = true; }, 0},
        {"blended, eight indices", [](MirrorHookFacts& f) { f.blended = true, f.count = 8; }, 0},
        {"blended on a target not presented", [](MirrorHookFacts& f) { f.blended = true, f.presented = false; }, 0},
        {"no colour target", [](MirrorHookFacts& f) { f.blended = true, f.has_color = false, f.presented = false; },
         0},
    };
    for (const Case& c : cases) {
        // Every row changes a fresh set of facts, so rows do not affect each other.
        MirrorHookFacts f = full_screen();
        c.change(f);
        EXPECT_EQ(draw_mirror_hooks(f), c.hooks) << c.what;
    }
}

TEST(Draw, TheGlowHookIsAskedAtTheTintBlockAndBeforeTheDraw) {
    struct Case {
        const char* what;
        GlowHookFacts f;
        u32 hooks;
    };
    const u32 cb5 = 1u << 5;
    // The tint hook needs all of these: a tint block, buffer 5 in the read mask, a bound address
    // and at least 48 bytes. The draw hook needs storage buffer 0 both used and bound, and a tint
    // block as well: the fifth row has everything else and still asks nothing. The two are tested
    // separately, so one draw can ask both.
    const Case cases[] = {
        {"tint, buffer 5 read, 48 bytes bound", {true, cb5, 0x7000, 48, false, 0}, HOOK_GLOW_AT_TINT},
        {"47 bytes bound", {true, cb5, 0x7000, 47, false, 0}, 0},
        {"nothing bound at slot 2", {true, cb5, 0, 256, false, 0}, 0},
        {"buffer 5 not read", {true, 1u << 4, 0x7000, 256, false, 0}, 0},
        {"no tint block", {false, cb5, 0x7000, 256, true, 0x8000}, 0},
        {"storage buffer 0 used and bound", {true, 0, 0, 0, true, 0x8000}, HOOK_GLOW_AT_DRAW},
        {"storage used, nothing bound", {true, 0, 0, 0, true, 0}, 0},
        {"storage bound, not used", {true, 0, 0, 0, false, 0x8000}, 0},
        {"both points", {true, cb5, 0x7000, 64, true, 0x8000}, HOOK_GLOW_AT_TINT | HOOK_GLOW_AT_DRAW},
    };
    for (const Case& c : cases) EXPECT_EQ(draw_glow_hooks(c.f), c.hooks) << c.what;
}

TEST(Draw, TheFitOrStretchHooksFollowTheRulesFacts) {
    const float scaled[1][2] = {{1.5f, 1.0f}};
    const float unit[2][2] = {{1.0f, 1.0f}, {1.0f, 1.0f}};
    const u32 full[1][2] = {{1280, 720}};
    const u32 small[2][2] = {{64, 64}, {64, 64}};
    struct Case {
        const char* what;
        std::function<void(VpFacts&)> change;
        bool ubo0;
        u32 hooks;
    };
    // The pass is 1.5 times as wide as the target, so each row is first stretched or fitted.
    // Vertex buffer 0 adds its hook only to fitted draws: the stretched fill has it bound and does
    // not ask. Where no choice is made, because the scale is even or the target is not presented,
    // no hook is asked.
    const Case cases[] = {
        {"untextured full-screen fill, fitted", [](VpFacts&) {}, false,
         HOOK_UI_PANE_PARTIAL | HOOK_PAUSE_SCENE_PANE},
        {"the same with vertex buffer 0 bound", [](VpFacts&) {}, true,
         HOOK_UI_PANE_PARTIAL | HOOK_PAUSE_SCENE_PANE | HOOK_PAUSE_UBO},
        {"untextured fill stretched for B", [](VpFacts& f) { f.ubo_bright_or_dark = true; }, true,
         HOOK_UI_PANE_PARTIAL},
        {"one scaled texture of the target: stretched",
         [&](VpFacts& f) { f.ntex = 1, f.tex_scale = scaled, f.tex_size = full; }, true, HOOK_PAUSE_BACKDROP},
        {"one unscaled texture: fitted under F and H",
         [&](VpFacts& f) { f.ntex = 1, f.tex_scale = unit, f.tex_size = small; }, true,
         HOOK_PAUSE_SCENE_PANE | HOOK_PAUSE_UBO},
        {"a HUD quad: fitted, not full",
         [&](VpFacts& f) { f.ntex = 2, f.tex_scale = unit, f.tex_size = small, f.vp[0] = 100, f.vp[2] = 200; },
         true, HOOK_PAUSE_UBO},
        {"an even pass scale makes no choice", [](VpFacts& f) { f.pass_sx = 1.0f, f.pass_w = 1280; }, true, 0},
        {"a target not presented makes no choice", [](VpFacts& f) { f.presented = false; }, true, 0},
    };
    for (const Case& c : cases) {
        VpFacts f = wide_pass();
        f.count = 4;
        c.change(f);
        // The hooks depend on the outcome of the rule, so the choice must come from the same
        // facts.
        VpChoice choice = draw_vp_decide(f);
        EXPECT_EQ(draw_vp_hooks(f, choice, c.ubo0), c.hooks) << c.what;
    }
}

// The table calls this only when it does not find a key. The counter behind the untyped pointer
// therefore tells misses from hits. The new record is handed to the table, and the tests never
// delete it.
PipelineRecord* make_new(const PipelineKey* key, u64, void* made) {
    ++*(int*)made;
    auto* r = new PipelineRecord();
    memcpy(&r->key, key, sizeof *key);
    return r;
}

PipelineKey key_of(u32 samples, u32 tag) {
    PipelineKey k;
    // Clearing with memset also zeroes any padding. Hashing and comparison work on the key's raw
    // bytes, so leftover bytes would make equal keys look different.
    memset(&k, 0, sizeof k);
    k.samples = samples;
    k.attr_fmt[0] = tag;
    return k;
}

// The key's hash as its definition reads: the whole key 16 bytes at a time, one step per pair.
u64 reference_key_hash(const PipelineKey& key) {
    constexpr u64 G = 0x9e3779b97f4a7c15ull;
    u64 h = 0xcbf29ce484222325ull;
    for (size_t at = 0; at + 16 <= sizeof key; at += 16) {
        u64 q[2];
        memcpy(q, reinterpret_cast<const u8*>(&key) + at, 16);
        // Multiplication carries differences only towards the high bits, so each step shifts the
        // product right by 29 and mixes it back into the low ones. The arithmetic is unsigned and
        // wraps modulo 2^64.
        u64 a = (h ^ q[0]) * G;
        u64 d = ((a >> 29) ^ q[1] ^ a) * G;
        h = (d >> 29) ^ d;
    }
    // The two halves are folded together so the low bits depend on both. A result of 0 is replaced
    // by 1, so no key hashes to zero.
    u64 k = (h >> 32) ^ h;
    return k ? k : 1;
}

TEST(Draw, ThePipelineKeyHashIsItsDefinitionsChainOverPairsOfWords) {
    u32 seed = 5;
    for (int round = 0; round < 8; round++) {
        PipelineKey k;
        u8* bytes = reinterpret_cast<u8*>(&k);
        // The bytes come from bits 16 to 23 of the generator, because the lowest bits of such a
        // generator repeat after a few steps. The seed is fixed, so a failing round can be
        // repeated.
        for (size_t i = 0; i < sizeof k; i++) bytes[i] = (u8)((seed = seed * 1103515245u + 12345u) >> 16);
        // Round 0 covers the key with all bytes zero.
        if (round == 0) memset(&k, 0, sizeof k);
        SCOPED_TRACE(round);
        EXPECT_EQ(reference_key_hash(k), pipe_key_hash(&k));
    }
}

TEST(Draw, ThePipelineTableComparesWholeKeysAndGrowsInsteadOfFillingUp) {
    int made = 0;
    // The two keys differ only in their sample count.
    PipelineKey a = key_of(1, 7), b = key_of(4, 7);
    PipelineRecord* ra = pipe_table_get(&a, pipe_key_hash(&a), make_new, &made);
    EXPECT_EQ(pipe_table_get(&a, pipe_key_hash(&a), make_new, &made), ra) << "a hit";
    PipelineRecord* rb = pipe_table_get(&b, pipe_key_hash(&b), make_new, &made);
    EXPECT_NE(rb, ra) << "another sample count is another pipeline";
    EXPECT_EQ(made, 2);
    // Two keys forced onto one hash stay two pipelines.
    PipelineKey c = key_of(1, 8);
    // The new key is filed under the first key's hash, so the hash alone cannot tell them apart
    // and the table has to compare the keys. Later lookups must pass the same hash to find it.
    PipelineRecord* rc = pipe_table_get(&c, pipe_key_hash(&a), make_new, &made);
    EXPECT_NE(rc, ra);
    EXPECT_EQ(pipe_table_get(&c, pipe_key_hash(&a), make_new, &made), rc);
    EXPECT_EQ(pipe_table_get(&a, pipe_key_hash(&a), make_new, &made), ra);
    // Past 8,192 entries the table grows; every key stays findable.
    std::vector<PipelineRecord*> recs;
    // The tags and the sample count of 2 keep these keys apart from the three above, so each one
    // is a new record.
    for (u32 i = 0; i < 20000; i++) {
        PipelineKey k = key_of(2, 1000 + i);
        recs.push_back(pipe_table_get(&k, pipe_key_hash(&k), make_new, &made));
    }
    int before = made;
    // This looks up 21 keys spread over the whole range. Each must return the pointer handed out
    // before the growth, so growing may move entries but not records.
    for (u32 i = 0; i < 20000; i += 997) {
        PipelineKey k = key_of(2, 1000 + i);
        EXPECT_EQ(pipe_table_get(&k, pipe_key_hash(&k), make_new, &made), recs[i]);
    }
    // A key lost while growing would have been made again and raised the counter.
    EXPECT_EQ(made, before);
    PipeTableStats s = pipe_table_stats();
    // At most three quarters of the slots are in use: 20,003 entries, for example, need at least
    // 26,670 slots.
    EXPECT_GE(s.capacity, s.entries * 4 / 3);
    // The key forced onto another key's hash accounts for at least one collision.
    EXPECT_GE(s.hash_collisions, 1u);
}

}  // namespace
