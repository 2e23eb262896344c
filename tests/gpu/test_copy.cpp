// Copy geometry, the guest span of a copy and its bounds, and staging with strides and 3-byte texels.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "gpu/copy/copy.h"
#include "gpu/copy/trace.h"
#include "gpu/textures/save_texture.h"

namespace {

// Checks the arithmetic and byte moves behind buffer and texture copies on ordinary host memory,
// with tables of inputs and expected results. A CopyGeometry carries most of the flow:
// copy_geometry fills it from a format, an extent and strides, copy_cut may shrink it in place,
// and the span, staged size and row copies are then derived from it. It therefore has to be filled
// successfully before the other helpers use it. Further tables cover region planning between two
// textures, the choice of copy route, trace settings and save paths. The last tests run the row
// copies and the 3-to-4-byte widening against sentinels and a protected page.
const NvnFormatInfo RGBA8{4, 1, 1, NVN_FORMAT_KIND_COLOR, {}};
const NvnFormatInfo RGB8{3, 1, 1, NVN_FORMAT_KIND_COLOR, {}};
// Eight bytes cover a 4 x 4 block, so extents round up to blocks: 10 x 9 texels become 3 x 3
// blocks, 24 bytes a row and 72 in total.
const NvnFormatInfo BC1{8, 4, 4, NVN_FORMAT_KIND_COMPRESSED, {}};
// Zero bytes per block gives no usable row size, so copy_geometry has to refuse this format.
const NvnFormatInfo NONE{0, 1, 1, NVN_FORMAT_KIND_COLOR, {}};

// The guest span stops at the last texel, not at the end of the last stride: 16 x 4 x 2 RGBA8 with
// row stride 80 spans 320 + 3 * 80 + 64 = 624 bytes. Staging drops the gaps and widens 3-byte
// texels to 4, so 5 x 2 RGB8 spans 30 bytes when tight but stages 40.
TEST(Copy, GeometryFollowsTheFormatAndTheStrides) {
    struct Case {
        const NvnFormatInfo* f;
        u32 w, h, d;
        // A stride of 0 asks for tight packing. A nonzero one must hold at least a full row or
        // slice, or the geometry is refused.
        u64 row, image;
        bool ok;
        u32 bx, by;
        u64 pitch, ipitch, span, staged;
    } cases[] = {
        {&RGBA8, 16, 4, 1, 0, 0, true, 16, 4, 64, 256, 256, 256},
        {&RGBA8, 16, 4, 2, 80, 0, true, 16, 4, 80, 320, 320 + 3 * 80 + 64, 512},
        {&RGBA8, 16, 4, 2, 80, 400, true, 16, 4, 80, 400, 400 + 3 * 80 + 64, 512},
        {&RGB8, 5, 2, 1, 0, 0, true, 5, 2, 15, 30, 30, 40},
        {&RGB8, 5, 2, 1, 16, 0, true, 5, 2, 16, 32, 31, 40},
        {&BC1, 10, 9, 1, 0, 0, true, 3, 3, 24, 72, 72, 72},
        {&RGBA8, 16, 4, 0, 0, 0, true, 16, 4, 64, 256, 256, 256},  // depth 0 reads as 1
        {&RGBA8, 16, 4, 1, 60, 0, false, 0, 0, 0, 0, 0, 0},                          // row stride below the row
        {&RGBA8, 16, 4, 2, 64, 100, false, 0, 0, 0, 0, 0, 0},                        // image stride below the slice
        {&NONE, 16, 4, 1, 0, 0, false, 0, 0, 0, 0, 0, 0},                            // no block size
        {&RGBA8, 0, 4, 1, 0, 0, false, 0, 0, 0, 0, 0, 0},
        {&RGBA8, 16, 4, 1, UINT64_MAX / 2, 0, false, 0, 0, 0, 0, 0, 0},              // overflowing slice
    };
    for (const Case& c : cases) {
        CopyGeometry g{};
        bool ok = copy_geometry(*c.f, c.w, c.h, c.d, c.row, c.image, &g);
        ASSERT_EQ(ok, c.ok) << c.w << "x" << c.h << "x" << c.d << " row " << c.row << " image " << c.image;
        // A refused geometry has no results to compare; the zeros in those table rows are
        // placeholders.
        if (!ok) continue;
        EXPECT_EQ(g.blocks_x, c.bx);
        EXPECT_EQ(g.blocks_y, c.by);
        EXPECT_EQ(g.row_pitch, c.pitch);
        EXPECT_EQ(g.image_pitch, c.ipitch);
        EXPECT_EQ(copy_guest_span(g), c.span);
        EXPECT_EQ(copy_staged_size(g), c.staged);
    }
}

// Cutting lowers the block counts and depth but must leave both pitches alone, since the guest
// data is still laid out for the full region. For 16 x 8 RGBA8 cut to 5 x 3, the pitch stays 64,
// the span is 2 * 64 + 20 = 148 and the staged size is 5 * 3 * 4 = 60.
TEST(Copy, ACutKeepsTheRegionsStridesAndStagesOnlyWhatRemains) {
    struct Case {
        const char* what;
        const NvnFormatInfo* f;
        u32 w, h, d;    // the region
        // Given in texels, not blocks: a BC1 cut to 6 x 5 keeps 2 x 2 blocks, because a partly
        // covered block is still copied whole.
        u32 cw, ch, cd;  // what the image takes
        u32 bx, by, depth;
        u64 pitch, ipitch, span, staged;
    } cases[] = {
        {"16.7M slices of a 4 x 4 image", &RGBA8, 4, 4, 1u << 24, 4, 4, 1, 4, 4, 1, 16, 64, 64, 64},
        {"rows and columns past the level", &RGBA8, 16, 8, 1, 5, 3, 1, 5, 3, 1, 64, 512, 2 * 64 + 20, 60},
        {"blocks cut to whole blocks", &BC1, 16, 16, 1, 6, 5, 1, 2, 2, 1, 32, 128, 48, 32},
        {"a larger cut changes nothing", &RGBA8, 4, 4, 2, 8, 8, 3, 4, 4, 2, 16, 64, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyGeometry g{};
        // Zero strides make the pitches follow from the uncut region, which is what the expected
        // values after the cut rely on.
        ASSERT_TRUE(copy_geometry(*c.f, c.w, c.h, c.d, 0, 0, &g));
        copy_cut(&g, c.cw, c.ch, c.cd);
        EXPECT_EQ(g.blocks_x, c.bx);
        EXPECT_EQ(g.blocks_y, c.by);
        EXPECT_EQ(g.depth, c.depth);
        EXPECT_EQ(g.row_pitch, c.pitch);
        EXPECT_EQ(g.image_pitch, c.ipitch);
        EXPECT_EQ(copy_guest_span(g), c.span);
        EXPECT_EQ(copy_staged_size(g), c.staged);
    }
}

// Rectangles are half-open: x = 0 with width 4 covers columns 0 to 3, so a neighbour starting at x
// = 4 shares no texel. The fields run level, layer, x, y, width, height.
TEST(Copy, RectanglesOverlapOnlyOnTheSameLevelAndLayer) {
    struct Case {
        CopyRect a, b;
        bool overlap;
    } cases[] = {
        {{0, 0, 0, 0, 4, 4}, {0, 0, 2, 2, 4, 4}, true},
        {{0, 0, 0, 0, 4, 4}, {0, 0, 4, 0, 4, 4}, false},  // side by side
        {{0, 0, 0, 0, 4, 4}, {0, 0, 0, 4, 4, 4}, false},  // one above the other
        {{0, 0, 0, 0, 4, 4}, {1, 0, 0, 0, 4, 4}, false},  // another level
        {{0, 0, 0, 0, 4, 4}, {0, 1, 0, 0, 4, 4}, false},  // another layer
        {{0, 0, 10, 10, 1, 1}, {0, 0, 0, 0, 64, 64}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(copy_rects_overlap(c.a, c.b), c.overlap) << c.b.x << "," << c.b.y;
}

// A range may end exactly at hi but not one byte later, and an empty range is refused. The two
// huge cases guard against wraparound: hi - 16 plus UINT64_MAX wraps to hi - 17, which would pass
// a check that merely compared the sum with hi.
TEST(Copy, GuestRangesAreBoundedOnBothEnds) {
    const u64 lo = 0x7240000000ull, hi = 0x7640000000ull;
    struct Case {
        u64 addr, span;
        bool ok;
    } cases[] = {
        {lo, 16, true},           {hi - 16, 16, true},     {hi - 15, 16, false}, {lo - 1, 16, false},
        {hi, 1, false},           {lo, 0, false},          {hi - 16, UINT64_MAX, false},
        {UINT64_MAX - 4, 16, false},
    };
    for (const Case& c : cases) EXPECT_EQ(copy_range_ok(c.addr, c.span, lo, hi), c.ok) << std::hex << c.addr;
}

TEST(Copy, StridedRowsAndThreeByteTexelsStageTightlyAndRoundTrip) {
    CopyGeometry g{};
    // Rows hold 9 bytes at stride 12 and slices lie 40 apart, so there are gaps after rows and
    // between slices. The span is 40 + 12 + 9 = 61 bytes.
    ASSERT_TRUE(copy_geometry(RGB8, 3, 2, 2, 12, 40, &g));
    std::vector<u8> guest(copy_guest_span(g), 0xEE);
    for (u32 z = 0; z < 2; z++)
        for (u32 y = 0; y < 2; y++)
            for (u32 i = 0; i < 9; i++) guest[z * 40 + y * 12 + i] = (u8)(z * 100 + y * 10 + i);
    // Sized by the helper, since widening makes the output larger than the texel bytes read: 12
    // texels take 36 bytes in the guest and 48 when staged.
    std::vector<u8> staged(copy_staged_size(g), 0);
    copy_stage_rows(guest.data(), g, staged.data());
    ASSERT_EQ(staged.size(), 3u * 2 * 2 * 4);
    for (u32 z = 0; z < 2; z++)
        for (u32 y = 0; y < 2; y++)
            for (u32 x = 0; x < 3; x++) {
                // Staged texels have no gaps, so the index uses the extent instead of the strides.
                // The last one, z = 1, y = 1, x = 2, is at (3 * 3 + 2) * 4 = 44.
                const u8* t = &staged[((z * 2 + y) * 3 + x) * 4];
                // The largest base is 100 + 10 + 6 = 116, so base + 2 still fits a byte and the
                // comparisons below need no wrapping.
                u8 base = (u8)(z * 100 + y * 10 + 3 * x);
                EXPECT_EQ(t[0], base);
                EXPECT_EQ(t[1], base + 1);
                EXPECT_EQ(t[2], base + 2);
                EXPECT_EQ(t[3], 0xFF) << "the widened fourth byte";
            }

    // Four-byte texels: staged rows go back to the same strided places; the gaps stay untouched.
    ASSERT_TRUE(copy_geometry(RGBA8, 3, 2, 2, 16, 40, &g));
    std::vector<u8> src(copy_guest_span(g));
    // Within this 68-byte span the pattern never produces 0xEE, so a gap byte wrongly copied back
    // cannot pass for the untouched fill.
    for (size_t i = 0; i < src.size(); i++) src[i] = (u8)(i * 7 + 1);
    std::vector<u8> packed(copy_staged_size(g));
    copy_stage_rows(src.data(), g, packed.data());
    std::vector<u8> back(src.size(), 0xEE);
    copy_unstage_rows(packed.data(), g, back.data());
    for (u32 z = 0; z < 2; z++)
        for (u32 y = 0; y < 2; y++)
            for (u32 i = 0; i < 16; i++) {
                size_t at = z * 40 + y * 16 + i;
                // The span ends with the last row's texels, at 40 + 16 + 12 = 68, so the final row
                // has no gap bytes in the buffer to look at.
                if (at >= src.size()) continue;
                if (i < 12) EXPECT_EQ(back[at], src[at]) << at;
                else EXPECT_EQ(back[at], 0xEE) << "row gap " << at;
            }
}

}  // namespace

namespace {

// Builds one end of a copy with 4 levels and 1 layer; s and f set both axes alike. The image size
// is that of level 0, and a width and height of 0 select the full extent, as the table below
// expects.
CopySide side(i32 x, i32 y, i32 w, i32 h, u32 iw, u32 ih, float s = 1, float f = 1, u32 level = 0) {
    CopySide c{};
    c.x = x, c.y = y, c.w = w, c.h = h, c.level = level;
    c.image_w = iw, c.image_h = ih, c.levels = 4, c.layers = 1;
    c.sx = c.sy = s;
    c.fx = c.fy = f;
    return c;
}

// Offsets and extents are scaled before being cut: at 1.5, x = 2 and width 10 become 3 and 15,
// while x = 60 with width 16 on a 64-wide level is cut to 4. Level sizes halve, so level 1 of 64 x
// 32 is 32 x 16. An offset at or past the edge is refused instead of being cut to nothing.
TEST(CopyTexPlan, RegionsAreScaledCutAndWholeCopiesTakeTheWholeLevel) {
    struct Case {
        const char* what;
        CopySide s, d;
        bool ok, whole;
        CopyRect sr, dr;
    } cases[] = {
        {"whole equal levels", side(0, 0, 0, 0, 64, 32), side(0, 0, 0, 0, 64, 32), true, true,
         {0, 0, 0, 0, 64, 32}, {0, 0, 0, 0, 64, 32}},
        {"a region at an offset", side(8, 4, 16, 8, 64, 32), side(0, 0, 16, 8, 32, 32), true, false,
         {0, 0, 8, 4, 16, 8}, {0, 0, 0, 0, 16, 8}},
        {"scaled by 1.5", side(2, 2, 10, 10, 96, 48, 1.5f), side(0, 0, 0, 0, 64, 32), true, false,
         {0, 0, 3, 3, 15, 15}, {0, 0, 0, 0, 64, 32}},
        {"cut to the level", side(60, 0, 16, 8, 64, 32), side(0, 0, 0, 0, 64, 32), true, false,
         {0, 0, 60, 0, 4, 8}, {0, 0, 0, 0, 64, 32}},
        {"drawn at half its allocation", side(0, 0, 0, 0, 128, 64, 0.5f, 0.5f), side(0, 0, 0, 0, 64, 32), true, false,
         {0, 0, 0, 0, 64, 32}, {0, 0, 0, 0, 64, 32}},
        {"level 1 onto an image of its size", side(0, 0, 0, 0, 64, 32, 1, 1, 1), side(0, 0, 0, 0, 32, 16), true, true,
         {1, 0, 0, 0, 32, 16}, {0, 0, 0, 0, 32, 16}},
        {"a level past the image's", side(0, 0, 0, 0, 64, 32, 1, 1, 4), side(0, 0, 0, 0, 64, 32), false, false, {}, {}},
        {"an offset past the level", side(64, 0, 1, 1, 64, 32), side(0, 0, 0, 0, 64, 32), false, false, {}, {}},
        {"a negative offset", side(-1, 0, 4, 4, 64, 32), side(0, 0, 0, 0, 64, 32), false, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyRect sr{}, dr{};
        bool whole = false;
        ASSERT_EQ(copy_tex_plan(c.s, c.d, &sr, &dr, &whole), c.ok);
        // The rectangles and the whole flag are compared only for an accepted plan.
        if (!c.ok) continue;
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(memcmp(&sr, &c.sr, sizeof sr), 0) << sr.level << " " << sr.x << "," << sr.y << " " << sr.w << "x" << sr.h;
        EXPECT_EQ(memcmp(&dr, &c.dr, sizeof dr), 0) << dr.level << " " << dr.x << "," << dr.y << " " << dr.w << "x" << dr.h;
    }
}

// Depth takes more care than colour: equal images are copied directly in both cases, but a
// multisampled depth source or a depth format change gets no route, while multisampled colour is
// resolved. Scaled depth goes to up-sampling, a depth blit or a trip through colour, depending on
// the ratio, the requested filter and what is available.
TEST(CopyTexPlan, RoutesFollowSamplesSizesFormatsAndDepth) {
    RouteFacts colour{};
    colour.src_samples = colour.dst_samples = 1;
    colour.same_size = colour.same_format = true;
    // Starts from the colour facts, so single samples, equal size and equal format carry over; the
    // cases then change just what they name.
    RouteFacts depth = colour;
    depth.src_depth = depth.dst_depth = depth.src_ds = depth.dst_ds = true;
    depth.blit_ok = true;
    // Takes the facts by value, so a case edits its own copy and the shared colour and depth
    // baselines stay as they are for later rows.
    auto with = [](RouteFacts f, auto change) {
        change(f);
        return f;
    };
    struct Case {
        const char* what;
        RouteFacts f;
        CopyRoute want;
    } cases[] = {
        {"equal colour", colour, ROUTE_COPY},
        {"multisampled into single", with(colour, [](RouteFacts& f) { f.src_samples = 4; }), ROUTE_RESOLVE},
        {"multisampled depth", with(depth, [](RouteFacts& f) { f.src_samples = 4; }), ROUTE_NONE},
        {"mirrored colour", with(colour, [](RouteFacts& f) { f.mirror = true; }), ROUTE_BLIT},
        {"scaled colour", with(colour, [](RouteFacts& f) { f.same_size = false; }), ROUTE_BLIT},
        {"equal depth", depth, ROUTE_COPY},
        {"depth across formats", with(depth, [](RouteFacts& f) { f.same_format = false; }), ROUTE_NONE},
        {"enlarging depth", with(depth, [](RouteFacts& f) { f.same_size = false, f.enlarges = true; }), ROUTE_UPSAMPLE},
        {"enlarging depth, nearest asked",
         with(depth, [](RouteFacts& f) { f.same_size = false, f.enlarges = f.up_nearest = true; }), ROUTE_DEPTH_BLIT},
        {"up-sampling refused, no blit",
         with(depth, [](RouteFacts& f) { f.same_size = false, f.enlarges = f.upsample_failed = true, f.blit_ok = false; }),
         ROUTE_VIA_COLOR},
        {"halving at equal scales", with(depth, [](RouteFacts& f) { f.same_size = false, f.whole_reduction = true; }),
         ROUTE_DEPTH_BLIT},
        {"reducing by 1.5 at different scales",
         with(depth, [](RouteFacts& f) { f.same_size = false, f.scales_differ = true; }), ROUTE_UPSAMPLE},
        {"halving, colour route forced",
         with(depth, [](RouteFacts& f) { f.same_size = false, f.whole_reduction = f.via_color = true; }), ROUTE_VIA_COLOR},
    };
    for (const Case& c : cases) EXPECT_EQ(copy_route(c.f), c.want) << c.what;
}

// Entries match as whole numbers, with spaces around them allowed: "31" does not list frame 3. A
// null list names no frame, not even 0. For the mode, a null setting gives 1, while "0" and "2"
// give their own values.
TEST(CopyTrace, FramesAreListedByCommasAndTheAliasModeDefaultsToOn) {
    EXPECT_TRUE(ct_listed("3,10,200", 10));
    EXPECT_TRUE(ct_listed("3, 10 ,200", 200));
    EXPECT_FALSE(ct_listed("3,10,200", 1));
    EXPECT_FALSE(ct_listed("31", 3));
    EXPECT_FALSE(ct_listed("", 0));
    EXPECT_FALSE(ct_listed(nullptr, 0));
    EXPECT_EQ(copy_opt_decide(nullptr), 1);
    EXPECT_EQ(copy_opt_decide(""), 1);
    EXPECT_EQ(copy_opt_decide("0"), 0);
    EXPECT_EQ(copy_opt_decide("2"), 2);
}

}  // namespace

namespace {

// A path must start with the relative folder build/ and end in a file name. Empty, "." and ".."
// components are refused even where the path would resolve inside the folder, but dots within a
// name, as in a.b/c..png, are fine.
TEST(TextureSaver, PathsStayInsideTheBuildFolder) {
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {{"build/frame_00001.png", true}, {"build/frames/frame_00001.png", true}, {"build/a.b/c..png", true},
                 {nullptr, false}, {"", false}, {"build/", false}, {"build", false}, {"/tmp/x.png", false},
                 {"build/../x.png", false}, {"build/a/../../x.png", false}, {"build/./x.png", false},
                 {"build//x.png", false}, {"x/build/y.png", false}, {"build/frames/", false}};
    for (const Case& c : cases) EXPECT_EQ(save_path_ok(c.path), c.ok) << (c.path ? c.path : "(null)");
}

}  // namespace

namespace {

TEST(CopyStaging, WideningMatchesTheByteRuleAtEveryLengthAndReadsNothingPastTheTexels) {
    // The source ends where an inaccessible page begins: a read past its last texel faults.
    const long page = sysconf(_SC_PAGESIZE);
    u8* map = static_cast<u8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // Has to follow the mapping of both pages. With an ordinary heap buffer, a short read past the
    // end would usually land in readable memory and go unnoticed.
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    // The largest count needs 3 * 1365 = 4095 bytes, which still fits in a single 4096-byte page.
    // Zero checks that nothing is read or written at all.
    for (u64 n : {0ull, 1ull, 7ull, 10ull, 11ull, 12ull, 19ull, 64ull, 333ull, 1365ull}) {
        SCOPED_TRACE(n);
        // Places the end of the source exactly on the page boundary, whatever the length; the
        // start is therefore often unaligned.
        u8* src = map + page - 3 * n;
        for (u64 i = 0; i < 3 * n; i++) src[i] = (u8)(i * 29 + 3);
        // Four spare bytes follow the output, so one texel too many lands in the sentinel checked
        // below and not outside the vector.
        std::vector<u8> out(4 * n + 4, 0x77);
        copy_widen3(src, out.data(), n);
        for (u64 t = 0; t < n; t++) {
            ASSERT_EQ(out[4 * t], src[3 * t]) << t;
            ASSERT_EQ(out[4 * t + 1], src[3 * t + 1]) << t;
            ASSERT_EQ(out[4 * t + 2], src[3 * t + 2]) << t;
            ASSERT_EQ(out[4 * t + 3], 0xFF) << t;
        }
        for (int i = 0; i < 4; i++) ASSERT_EQ(out[4 * n + i], 0x77) << "written past the texels";
    }
    munmap(map, 2 * page);
}

// The 52 bytes of padding keep rows from being contiguous, so the copy has to step by pitch on the
// guest side and by 4 * w on the staged side. At w = 1, row 2 is read from byte 112 and written to
// byte 8.
TEST(CopyStaging, StridedRowsOfEveryWidthCopyExactly) {
    for (u32 w : {1u, 31u, 32u, 33u, 200u, 1280u}) {
        SCOPED_TRACE(w);
        CopyGeometry g{};
        ASSERT_TRUE(copy_geometry(RGBA8, w, 3, 1, 4 * w + 52, 0, &g));
        std::vector<u8> src(copy_guest_span(g)), out(copy_staged_size(g) + 8, 0x66);
        // The pattern repeats after 256 bytes, but for these widths the three rows start at
        // different points in it, so a row taken from another row's place fails the comparison.
        for (size_t i = 0; i < src.size(); i++) src[i] = (u8)(i * 7 + 1);
        copy_stage_rows(src.data(), g, out.data());
        for (u32 y = 0; y < 3; y++) ASSERT_EQ(memcmp(&out[y * 4 * w], &src[y * g.row_pitch], 4 * w), 0) << y;
        // The 8 bytes added after the staged size must keep their fill, which catches a last row
        // copied with its padding or in oversized steps.
        for (int i = 0; i < 8; i++) ASSERT_EQ(out[copy_staged_size(g) + i], 0x66);
    }
}

}  // namespace
