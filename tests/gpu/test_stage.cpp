// Shader resources per stage without a device: texture handles as the shader finds them, uniform
// lengths and the driver block's layout.
#include <gtest/gtest.h>

#include <cstring>

#include "nvn/objects.h"
#include "gpu/exec/exec.h"
#include "gpu/exec/stage.h"
#include "tests/gpu/exec_test_util.h"
#include "translator/maxwell.h"

namespace {

// Checks the lookups and arithmetic that prepare shader resources, using the global binding state
// st in place of a device. The tests that use st call st_defaults first, so bindings from an
// earlier test do not leak in, and then store values that mostly encode their slot number, so a
// wrong index shows in the result. Handles are resolved from slots built by bound and bindless,
// the driver block is read back at fixed byte offsets, and the functions for lengths, hashes and
// shadow causes run on plain inputs.
XlatTexSlot bound(u32 off) {
    XlatTexSlot t{};
    t.handle_off = off;
    return t;
}
// off2 stays 0 when one word holds the whole handle; otherwise it says where the sampler half
// lies, apart from the texture half at off.
XlatTexSlot bindless(u32 cb, u32 off, u32 off2 = 0) {
    XlatTexSlot t{};
    t.bindless = 1;
    t.cb = cb;
    t.cb_off = off;
    t.cb_off2 = off2;
    return t;
}

TEST(Stage, TextureHandlesComeFromWhereTheShaderReadsThem) {
    zvt::reserve_guest();
    st_defaults();
    for (u32 i = 0; i < EXEC_TEXTURE_SLOTS; i++) st.textures[NVN_STAGE_FRAGMENT][i] = 1000 + i;
    st.sep_textures[NVN_STAGE_FRAGMENT][2] = 0x55;
    // The sampler half sits from bit 20 up and the texture half below it, so a plain OR joins the
    // two.
    st.sep_samplers[NVN_STAGE_FRAGMENT][3] = 0x7u << 20;
    u64 ubo = 0x7101000000ull;
    // The guest address is written through directly, so reserve_guest has to run before this.
    memset(reinterpret_cast<void*>(ubo), 0, 64);
    u32 word = 0x00300042;
    memcpy(reinterpret_cast<void*>(ubo + 8), &word, 4);
    st.uniform[NVN_STAGE_FRAGMENT][2] = {ubo, 64};  // constant buffer 5
    // The expected bound slots fit (offset - 32) / 8 cut toward zero: 28 gives 0, 40 gives 1 and
    // 287 gives 31. In buffer 2 textures start at 360 and samplers at 1384, eight bytes apart, so
    // 360 + 16 is texture 2 and 1384 + 24 is sampler 3.
    struct Case {
        const char* what;
        XlatTexSlot slot;
        u64 want;
    } cases[] = {
        {"bound at offset 28 reads handle 0", bound(28), 1000},
        {"bound at offset 40", bound(40), 1001},
        {"bound at the last offset", bound(287), 1031},
        {"bound below the range", bound(24), 0},
        {"bound above the range", bound(288), 0},
        {"bindless buffer 0", bindless(0, 40), 1001},
        {"bindless buffer 0, not a multiple of 8", bindless(0, 44), 0},
        {"separate texture and sampler", bindless(2, 360 + 16, 1384 + 24), 0x55 | (0x7u << 20)},
        {"separate word with bit 2 set", bindless(2, 364), 0},
        {"nvn buffer word", bindless(5, 8), 0x00300042},
        {"nvn buffer word past its size", bindless(5, 64), 0},
        {"unbound nvn buffer", bindless(6, 0), 0},
        {"no such buffer", bindless(21, 0), 0},
        {"program constants without a program", bindless(1, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shader_texture_handle(NVN_STAGE_FRAGMENT, c.slot), c.want);
    }
    // Offset 28 resolves in the fragment stage, so the 0 here comes from the stage number alone.
    EXPECT_EQ(shader_texture_handle(6, bound(28)), 0u);
}

TEST(Stage, UniformLengthsFollowTheShaderAndTheBinding) {
    // The 16 is a floor and not a rounding step, as the indexed binding of 1000 stays 1000. With
    // indexed set, the shader's 512 no longer limits the length and the cap is 65536.
    struct Case {
        const char* what;
        u64 bound;
        u32 shader;
        bool indexed;
        u32 want;
    } cases[] = {
        {"bound size 8 uploads 16", 8, 256, false, 16},
        {"unbound size takes the shader's", 0, 512, false, 512},
        {"shader size 0 means 256", 0, 0, false, 256},
        {"cut to the shader's size", 4096, 512, false, 512},
        {"indexed 1 MiB uploads 64 KiB", 1 << 20, 512, true, 65536},
        {"indexed small binding", 1000, 512, true, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stage_ubo_length(c.bound, c.shader, c.indexed), c.want);
    }
}

TEST(Stage, TheDriverBlockCarriesTheStorageRangesThatFit) {
    st_defaults();
    // Addresses carry k in their low bits and a base per stage, so a descriptor taken from the
    // wrong slot or stage is recognised. Fragment sizes need more than 32 bits, which leaves k as
    // their low half.
    for (u32 k = 0; k < EXEC_STORAGE_SLOTS; k++) {
        st.storage[NVN_STAGE_FRAGMENT][k] = {0x7000000000ull + 0x1000 * k, 0x100000000ull + k};
        st.storage[NVN_STAGE_VERTEX][k] = {0x7100000000ull + k, 64};
        st.storage[NVN_STAGE_COMPUTE][k] = {0x7200000000ull + k, 128};
        st.uniform[NVN_STAGE_COMPUTE][k] = {0x7300000000ull + k, 256};
    }
    // Fragment descriptors start at byte 1296 and take 16 bytes. One that is merely begun counts,
    // so 1297 gives 1; 2048 has room for 47 but stops at 16.
    EXPECT_EQ(stage_driver_descriptors(NVN_STAGE_FRAGMENT, 1296), 0u);
    EXPECT_EQ(stage_driver_descriptors(NVN_STAGE_FRAGMENT, 1297), 1u);
    EXPECT_EQ(stage_driver_descriptors(NVN_STAGE_FRAGMENT, 2048), 16u);
    EXPECT_EQ(stage_driver_descriptors(NVN_STAGE_VERTEX, 256), 0u);
    // Vertex descriptors start at 272, so (320 - 272) / 16 = 3.
    EXPECT_EQ(stage_driver_descriptors(NVN_STAGE_VERTEX, 320), 3u);
    u8 b[STAGE_DRIVER_MAX];
    EXPECT_EQ(stage_driver_block(NVN_STAGE_FRAGMENT, 1312, 0, 0, 0, b), 1312u);
    u64 addr;
    u32 lo;
    memcpy(&addr, b + 1296, 8);
    memcpy(&lo, b + 1304, 4);
    EXPECT_EQ(addr, 0x7000000000ull);
    EXPECT_EQ(lo, 0u) << "the low half of the size";
    EXPECT_EQ(stage_driver_block(NVN_STAGE_VERTEX, 0, 0, 0, 0, b), 256u);
    EXPECT_EQ(stage_driver_block(NVN_STAGE_VERTEX, 4096, 0, 0, 0, b), 2048u);
    // The last of the 16 descriptors; the F in the expected address is the digit for slot 15,
    // followed by the ull suffix.
    memcpy(&addr, b + 272 + 16 * 15, 8);
    EXPECT_EQ(addr, 0x710000000Full);
    // Asking for 256 still yields 1280 bytes, because a compute block also holds the group counts
    // at 512, uniform ranges from 528 and storage ranges from 784, which is 528 + 16 * 16.
    EXPECT_EQ(stage_driver_block(NVN_STAGE_COMPUTE, 256, 4, 5, 6, b), 1280u);
    u32 g[3];
    memcpy(g, b + 512, 12);
    EXPECT_EQ(g[0], 4u);
    EXPECT_EQ(g[2], 6u);
    memcpy(&addr, b + 528 + 16 * 3, 8);
    EXPECT_EQ(addr, 0x7300000003ull);
    memcpy(&addr, b + 784 + 16 * 15, 8);
    EXPECT_EQ(addr, 0x720000000Full);
}

TEST(Stage, TheViewMemoTellsDescriptorsApartAndIgnoresTheUnusedTail) {
    EXPECT_EQ(texture_view_hash(nullptr), 0u) << "no descriptor";
    NvnViewDesc a{};
    a.flags = NVN_VIEW_HAS_LEVELS;
    a.base_level = 1;
    a.level_count = 1;
    NvnViewDesc b = a;
    u64 ha = texture_view_hash(reinterpret_cast<const u8*>(&a));
    EXPECT_EQ(ha, texture_view_hash(reinterpret_cast<const u8*>(&b)));
    b.base_level = 2;
    EXPECT_NE(ha, texture_view_hash(reinterpret_cast<const u8*>(&b))) << "another level";
    b = a;
    b.swizzle[3] = 5;
    EXPECT_NE(ha, texture_view_hash(reinterpret_cast<const u8*>(&b))) << "the last four bytes count";
    // 1024 entries, the kind and the texture's address both move the index.
    EXPECT_LT(texture_memo_index(5, ~0ull, ~0ull), 1024u);
    // This holds for the chosen inputs, not in general: with 1024 entries, other keys must share
    // an index.
    EXPECT_NE(texture_memo_index(1, ha, 0x7100000000ull), texture_memo_index(4, ha, 0x7100000000ull));
    EXPECT_NE(texture_memo_index(1, ha, 0x7100000000ull), texture_memo_index(1, ha, 0x7100000100ull));
}

TEST(Stage, ADepthCompareBindingThatCannotCompareNamesItsCause) {
    // The first cause that applies wins, and the rows rely on it: the multisample row has the same
    // false type flag as the mismatch row, yet its sample count of 4 is what gets reported.
    struct Case {
        const char* want;
        ShadowFacts f;
    } cases[] = {
        {"handle 0 (nothing bound)", {1, 0, false, false, false, false, false, false, false, false, 0}},
        {"handle past the texture pool", {1, 7, false, false, false, false, false, false, false, false, 0}},
        {"texture finalized", {1, 7, true, true, false, false, false, false, false, false, 0}},
        {"pool slot not registered", {1, 7, true, false, false, false, false, false, false, false, 0}},
        {"multisample texture", {1, 7, true, false, true, true, false, false, false, false, 4}},
        {"feedback snapshot as array", {4, 7, true, false, true, true, false, false, false, true, 1}},
        {"view creation failed", {1, 7, true, false, true, false, false, false, false, false, 1}},
        {"type mismatch", {1, 7, true, false, true, true, false, false, false, false, 1}},
        {"depth format without compare support", {1, 7, true, false, true, true, true, false, true, false, 1}},
        {"colour format", {1, 7, true, false, true, true, true, false, false, false, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_STREQ(shadow_cause_text(shadow_cause(c.f)), c.want);
    }
    // Differs from the row for a depth format without compare support in the eighth field alone.
    ShadowFacts ok{1, 7, true, false, true, true, true, true, true, false, 1};
    EXPECT_EQ(shadow_cause(ok), -1) << "a depth texture that compares keeps its view";
}

}  // namespace
