// Programs at draw time and the draw diagnostics without a device: the memo and the program table
// over prepared programs, the stale-code rebuild, the build-wait budget, the fragment identity,
// pipeline-key comparison, the pipeline-key record of the executor state and the debug lines.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nvn/objects.h"
#include "gpu/draw/debug.h"
#include "gpu/draw/program.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"
#include "gpu/stats/stats.h"
#include "tests/gpu/draw_parts_test_util.h"

namespace {

using dpt::FakeProgram;

// Drives the draw code with made-up programs and hand-filled state, so it needs no Vulkan device.
// Most program tests follow one path: a FakeProgram prepares a ShaderProgram for a pair of
// options, then get_program must hand back that same pointer. Later tests fill the global executor
// state and compare the record or the stderr text derived from it. The memo, the program table and
// the state outlive a single test, so SetUp clears them before each one. Prepared programs survive
// that reset, and a lookup can still adopt them afterwards.
class DrawParts : public ::testing::Test {
protected:
    // The state can still hold pointers to textures and programs that were locals of the previous
    // test, so it has to go back to its defaults before a test reads it.
    void SetUp() override {
        draw_programs_reset();
        st_defaults();
    }
};

TEST_F(DrawParts, RepeatedDrawsHitTheMemoAndOutputClassesMakeTheirOwnPrograms) {
    FakeProgram prog(0x11);
    // f_uint and f_uint_again are separate objects with equal contents. A match for the second
    // shows that the lookup compares the options' values, not their addresses.
    XlatOptions v = dpt::options(), f_uint = dpt::options(2), f_uint_again = dpt::options(2), f_float = dpt::options(0);
    ShaderProgram* a = prog.prepare(&v, &f_uint);
    ShaderProgram* b = prog.prepare(&v, &f_float);

    u64 memo0 = g_rstat.prof_prog_memo.load();
    EXPECT_EQ(get_program(&prog.nvn, &v, &f_uint), a);
    EXPECT_EQ(get_program(&prog.nvn, &v, &f_uint_again), a) << "the same output classes: the same program";
    EXPECT_EQ(get_program(&prog.nvn, &v, &f_uint), a);
    // Three lookups ran since memo0 was read, but the first only fills the memo, so the counter
    // rises by 2.
    EXPECT_EQ(g_rstat.prof_prog_memo.load() - memo0, 2u) << "the repeats are memo hits";
    EXPECT_EQ(get_program(&prog.nvn, &v, &f_float), b) << "another output class is another program";
    EXPECT_EQ(get_program(&prog.nvn, &v, &f_uint), a) << "found again in the table after the memo moved on";
    EXPECT_EQ(prog_table_count(), 2u);
    EXPECT_EQ(translator_jobs_pending(), 0u) << "prepared programs are adopted without a build";
    EXPECT_EQ(draw_program_current(), a);
}

TEST_F(DrawParts, AProgramWithoutBothStagesGetsNoShaderProgram) {
    FakeProgram prog(0x12);
    XlatOptions v = dpt::options(), f = dpt::options(2);
    prog.prepare(&v, &f);
    const struct {
        const char* what;
        u32 mask;
    } cases[] = {{"vertex only", 1u << NVN_STAGE_VERTEX}, {"fragment only", 1u << NVN_STAGE_FRAGMENT}, {"none", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the mask changes. The options and the prepared program still match, so the null
        // result can come from nothing but the missing stage.
        prog.nvn.stage_mask = c.mask;
        EXPECT_EQ(get_program(&prog.nvn, &v, &f), nullptr);
        EXPECT_EQ(draw_program_current(), nullptr);
    }
    EXPECT_EQ(get_program(nullptr, &v, &f), nullptr);
}

TEST_F(DrawParts, ChangedCodeIsNeverDrawnWithTheOldProgram) {
    FakeProgram prog(0x13);
    XlatOptions v = dpt::options(), f = dpt::options(2);
    ShaderProgram* before = prog.prepare(&v, &f);
    EXPECT_EQ(get_program(&prog.nvn, &v, &f), before);

    // The game loads other code at the same address: its second sampled word changes.
    prog.fs[prog.fs_size / 12 * 4] ^= 0x5A;
    // The new program has to be prepared before the lookup, so that the rebuild can adopt it
    // instead of queueing a translation.
    ShaderProgram* after = prog.prepare(&v, &f);
    ASSERT_NE(after, before);
    EXPECT_EQ(get_program(&prog.nvn, &v, &f), after) << "through the memo";
    EXPECT_EQ(get_program(&prog.nvn, &v, &f), after) << "and stays with the new code";
    EXPECT_EQ(prog_table_count(), 1u) << "the entry of these addresses was rebuilt, not added";

    prog.vs[0] ^= 1;  // the first sampled word of a short stage
    ShaderProgram* third = prog.prepare(&v, &f);
    // Empties the memo and the table but not the set of prepared programs, which is why the lookup
    // below still finds third.
    draw_programs_reset();
    XlatOptions other = dpt::options(1);
    FakeProgram elsewhere(0x14);
    elsewhere.prepare(&v, &other);
    get_program(&elsewhere.nvn, &v, &other);  // the memo is another program's
    EXPECT_EQ(get_program(&prog.nvn, &v, &f), third);
    // Flipping the same bit again restores the byte, so the code is once more what after was
    // prepared from and the lookup must leave third.
    prog.vs[0] ^= 1;
    EXPECT_EQ(get_program(&prog.nvn, &v, &f), after) << "the table entry's check sees the change too";
}

TEST_F(DrawParts, ASameSizeRewriteBetweenSampledWordsIsSeenByTheNextList) {
    // Sampled words sit at the start and about a third of the way in. For 1600 bytes the second is
    // at 1600 / 12 * 4 = 532, so the bytes changed below, 200 to 259, fall between the two.
    FakeProgram prog(0x16, 96, 1600);
    XlatOptions v = dpt::options(), f = dpt::options(2);
    ShaderProgram* before = prog.prepare(&v, &f);
    EXPECT_EQ(get_program(&prog.nvn, &v, &f), before);
    // Other code of the same size, loaded in place: it differs only where no sampled word lies.
    for (u32 i = 200; i < 260; i++) prog.fs[i] ^= 0xA5;
    ShaderProgram* after = prog.prepare(&v, &f);
    ASSERT_NE(after, before);
    // The sampled words still match after this rewrite, so the per-draw check cannot notice it.
    // The new code is promised from the next epoch on, not for lookups within the same list.
    shader_fp_new_epoch();  // the executor begins the next command list
    EXPECT_EQ(get_program(&prog.nvn, &v, &f), after) << "through the memo";
    // A further epoch makes the lookup check the code again, which must confirm the new program
    // and not bring back the old one.
    shader_fp_new_epoch();
    EXPECT_EQ(get_program(&prog.nvn, &v, &f), after) << "and stays with the new code";
}

TEST_F(DrawParts, TheTableGrowsAndKeepsEveryProgram) {
    constexpr u32 N = 5000;  // beyond the first 4,096 slots
    FakeProgram prog(0x15);
    std::vector<XlatOptions> vo(N);
    std::vector<ShaderProgram*> made(N);
    XlatOptions f = dpt::options(2);
    for (u32 i = 0; i < N; i++) {
        vo[i] = dpt::options();
        // Writing the index over the first four bytes makes all 5000 option sets differ, so each
        // needs its own table entry although the shader code is shared.
        memcpy(vo[i].attr_type, &i, sizeof i);  // another vertex-input type set each
        made[i] = prog.prepare(&vo[i], &f);
    }
    for (u32 i = 0; i < N; i++) ASSERT_EQ(get_program(&prog.nvn, &vo[i], &f), made[i]) << i;
    EXPECT_EQ(prog_table_count(), N);
    // At most three quarters of the slots may be in use: 5000 * 4 / 3 gives 6666, which the first
    // 4,096 slots cannot meet, so the table must have grown.
    EXPECT_GE(prog_table_capacity(), N * 4 / 3);
    // Walks from 4999 down to 0. Entries inserted before the table grew must still be found at
    // their new places, and only the first step repeats the lookup just made.
    for (u32 i = N; i-- > 0;) ASSERT_EQ(get_program(&prog.nvn, &vo[i], &f), made[i]) << "again " << i;
    draw_programs_reset();
    EXPECT_EQ(prog_table_count(), 0u);
}

TEST_F(DrawParts, BuildWaitSpendsAtMostTheFramesBudget) {
    // No thread ever changes these values, so a wait on busy can end only when the budget runs
    // out.
    std::atomic<u32> busy{BUILD_BUSY}, ready{BUILD_READY}, failed{BUILD_FAILED};
    build_wait_budget_set(0);
    EXPECT_FALSE(build_wait(&busy)) << "a 0 ms budget never waits";
    EXPECT_TRUE(build_wait(&ready));
    EXPECT_FALSE(build_wait(&failed));

    // In nanoseconds, so 2 ms.
    constexpr u64 BUDGET = 2'000'000;
    build_wait_budget_set(BUDGET);
    u64 before = build_wait_spent_ns();
    EXPECT_FALSE(build_wait(&busy));
    EXPECT_GE(build_wait_spent_ns(), BUDGET) << "the first wait of the frame takes the whole budget";
    EXPECT_GE(build_wait_spent_ns(), before);
    EXPECT_TRUE(build_wait(&ready)) << "a ready program needs no budget";
    EXPECT_FALSE(build_wait(&busy)) << "the budget is spent for this frame";
    // The budget is a global setting. Leaving it at 0 keeps later tests from inheriting the 2 ms
    // wait.
    build_wait_budget_set(0);
}

TEST_F(DrawParts, BuildWaitBudgetReadsMillisecondsOrFallsBackToTen) {
    // An explicit 0 is a valid choice and turns waiting off, while an empty, negative or
    // non-numeric value falls back to 10 ms. So does 1e30, whose nanosecond count would not fit in
    // 64 bits. Fractions count: 2.5 ms becomes 2,500,000 ns.
    const struct {
        const char* env;
        u64 ns;
    } cases[] = {{nullptr, 10'000'000}, {"", 10'000'000}, {"0", 0}, {"2.5", 2'500'000}, {"25", 25'000'000},
                 {"-3", 10'000'000}, {"soon", 10'000'000}, {"1e30", 10'000'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EXPECT_EQ(build_wait_budget_decide(c.env), c.ns);
    }
}

// Code that ends where a page no one may read begins: a hash that read one byte too many faults.
TEST_F(DrawParts, FragmentIdentityReadsOnlyTheProgramsCode) {
    long page = sysconf(_SC_PAGESIZE);
    u8* map = static_cast<u8*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
    // The hash skips the first 48 bytes, runs on from size into size2 and stops after 512 bytes.
    // So 60 + 40 leaves 52, 300 leaves 252, and 2000 leaves 1952, which is cut to 512. With 40
    // bytes nothing is left to hash.
    const struct {
        const char* what;
        u32 size, size2;
        u32 hashed;  // bytes from 48
    } cases[] = {{"short code and constants", 60, 40, 52}, {"code only", 300, 0, 252}, {"long code", 2000, 0, 512},
                 {"header only", 40, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the last byte of the code on the last byte of the readable page. The sizes together
        // must therefore not exceed one page.
        u8* code = map + page - (c.size + c.size2);
        for (u32 i = 0; i < c.size + c.size2; i++) code[i] = (u8)(i * 7 + 1);
        // Recomputes the expected hash independently: each byte is xored in first, then the value
        // is multiplied. For the header-only case the loop does not run and the result is this
        // start value, not 0.
        u64 want = 0x14650fb0739d0383ull;
        for (u32 i = 48; i < 48 + c.hashed; i++) want = (want ^ code[i]) * 0x100000001b3ull;
        NvnProgramStage s{NVN_STAGE_FRAGMENT, (u64)(uintptr_t)code, 0, c.size, c.size2};
        EXPECT_EQ(fs_identity_hash(&s), want);
    }
    // Zero is kept for stages that cannot be hashed: one has a size but no address, the other a
    // readable address but no size.
    NvnProgramStage none{NVN_STAGE_FRAGMENT, 0, 0, 100, 0}, unsized{NVN_STAGE_FRAGMENT, (u64)(uintptr_t)map, 0, 0, 0};
    EXPECT_EQ(fs_identity_hash(&none), 0u);
    EXPECT_EQ(fs_identity_hash(&unsized), 0u) << "no size, no known end";
    EXPECT_EQ(fs_identity_hash(nullptr), 0u);
    munmap(map, 2 * page);
}

TEST_F(DrawParts, KeyDifferencesAreCountedAndNamed) {
    ShaderProgram p1, p2;
    PipelineKey base{};
    base.program = &p1;
    base.ncolors = 1;
    base.colors[0] = VK_FORMAT_R8G8B8A8_UNORM;
    // The two counts differ only for the program pointer, which is reported when a text buffer is
    // given but not counted without one. In the text the first key's value comes before the slash,
    // so a colour count changed from 1 to 2 reads 1/2.
    const struct {
        const char* what;
        void (*change)(PipelineKey&, ShaderProgram*);
        u32 with_text, without_text;
        const char* text;
    } cases[] = {
        {"identical", [](PipelineKey&, ShaderProgram*) {}, 0, 0, ""},
        {"colour count", [](PipelineKey& k, ShaderProgram*) { k.ncolors = 2; }, 1, 1, " ncolor 1/2;"},
        {"samples and topology", [](PipelineKey& k, ShaderProgram*) { k.samples = 4, k.topo = 2; }, 2, 2,
         " samples 0/4; topo 0/2;"},
        {"attribute offset", [](PipelineKey& k, ShaderProgram*) { k.attr_off[3] = 12; }, 1, 1, " attr3 off 0/12;"},
        {"divisor and stride", [](PipelineKey& k, ShaderProgram*) { k.divisors[16] = 2, k.strides[1] = 8; }, 2, 2,
         " stride1 0/8; divisor16 0/2;"},
        {"blend state", [](PipelineKey& k, ShaderProgram*) { k.blend[5][7] = 1; }, 1, 1, " blend5 differs;"},
        {"program", [](PipelineKey& k, ShaderProgram* other) { k.program = other; }, 1, 0, " program "},
        {"a byte no field names", [](PipelineKey& k, ShaderProgram*) { k.recolour = 3; }, 1, 1, " byte "},
    };
    // Each case starts from a fresh copy of base, so changes do not add up from one case to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PipelineKey other = base;
        c.change(other, &p2);
        char text[512];
        EXPECT_EQ(pk_diff(&base, &other, text, sizeof text), c.with_text);
        EXPECT_NE(std::string(text).find(c.text), std::string::npos) << text;
        EXPECT_EQ(pk_diff(&base, &other, nullptr, 0), c.without_text);
    }
    PipelineKey recoloured = base;
    recoloured.recolour = 3;
    char text[128];
    pk_diff(&base, &recoloured, text, sizeof text);
    // A difference in a byte without a named field is shown by its offset and two hex digits per
    // side. Taking the offset from offsetof keeps the test valid when the key's layout changes.
    EXPECT_EQ(std::string(text), " byte " + std::to_string(offsetof(PipelineKey, recolour)) + " 00/03;");
    PipelineKey many = base;
    // Eight masks go from 0 to 0xF, which is eight differences and far more text than 24 bytes
    // hold. The text must be cut and still terminated while the count goes on.
    for (u32 i = 0; i < 8; i++) many.write_masks[i] = 0xF;
    char small[24];
    EXPECT_EQ(pk_diff(&base, &many, small, sizeof small), 8u) << "a full buffer still counts everything";
    EXPECT_LT(strlen(small), sizeof small);
}

TEST_F(DrawParts, TheStateRecordNamesTargetsBlendAndTopology) {
    FakeProgram prog(0x16);
    NvnTexture rgba8{}, rgba8ui{}, depth{};
    rgba8.format = 37, rgba8.samples = 4;
    rgba8ui.format = 39;
    depth.format = 51, depth.samples = 8;
    st.program = &prog.nvn;
    // Three targets are counted but slot 1 stays empty, so the record has to cope with a gap
    // between bound targets.
    st.rt.ncolor = 3;
    st.rt.color[0] = &rgba8, st.rt.color[2] = &rgba8ui;
    st.rt.depth = &depth;
    st.color_state[0] = 0x7;  // blending asked of all three; the integer target cannot
    st.blend[0][0] = 0xAB;
    // Four bits per target. Targets 0 and 2 have all four set, and the upper sixteen bits belong
    // to targets 4 to 7, which are not bound, so the record must keep just 0xF0F.
    st.channel_mask = 0xFFFF0F0F;
    st.nvertex_attrib = 20;
    st.nvertex_stream = 2;
    // The stream state is raw words, so the pair is copied in as 8 bytes and must come out of the
    // record as 24 and 2.
    u32 stream1[2] = {24, 2};
    memcpy(st.vertex_stream[1], stream1, 8);
    st.multisample[12] = 1;
    st.polygon[2] = 1;
    ShaderRec r;
    EXPECT_EQ(rec_from_state(&r, true, 6), 2u) << "a fan is a triangle class";
    EXPECT_EQ(r.kind, 'G');
    EXPECT_EQ(r.vs, shader_stage_hash(&prog.nvn.stages[NVN_STAGE_VERTEX]));
    EXPECT_NE(r.fs, 0u);
    EXPECT_EQ(r.f & 4, 4) << "mirror flag";
    EXPECT_EQ(r.na, 16) << "at most 16 attributes";
    EXPECT_EQ(r.ns, 2);
    EXPECT_EQ(r.streams[1][0], 24u);
    EXPECT_EQ(r.streams[1][1], 2u);
    EXPECT_EQ(r.nc, 3);
    EXPECT_EQ(r.colors[0], 37u);
    EXPECT_EQ(r.colors[1], 0u);
    EXPECT_EQ(r.colors[2], 39u);
    EXPECT_EQ(r.d, 51u);
    EXPECT_EQ(r.n, 4u) << "the colour target's samples, not the depth target's";
    EXPECT_EQ(r.m, 0xF0Fu & 0xFFFF0F0F) << "only present targets";
    EXPECT_EQ(r.b, 1) << "integer targets never blend";
    EXPECT_EQ(r.B[0][0], 0xAB);
    EXPECT_EQ(r.k, 1);
    EXPECT_EQ(r.p, 0) << "polygon mode 1";
    // The colour pointers stay set, and target 0 still has 4 samples. Getting 8 shows that the
    // target count decides, not the pointers.
    st.rt.ncolor = 0;
    rec_from_state(&r, false, 1);
    EXPECT_EQ(r.n, 8u) << "without colour targets, the depth target's samples";
    EXPECT_EQ(r.t, 1);
}

TEST_F(DrawParts, DebugLinesDescribeTheDraw) {
    FakeProgram prog(0x17);
    XlatOptions v = dpt::options(), f = dpt::options(2);
    ShaderProgram* p = prog.prepare(&v, &f);
    XlatResult vr{}, fr{};
    vr.cb_used = 0x18, vr.in_mask = 0x3;
    fr.cb_used = 0x8;
    p->vr = &vr, p->fr = &fr;
    NvnTexture target{}, depth{};
    target.width = 64, target.height = 32, target.format = 37;
    depth.format = 51;
    st.program = &prog.nvn;
    st.rt.ncolor = 1, st.rt.color[0] = &target, st.rt.depth = &depth;
    st.depth_stencil[0] = st.depth_stencil[1] = 1;
    st.nvertex_attrib = 2, st.nvertex_stream = 1;
    // Packs one attribute word: the format in the low bits, stream 1 from bit 8 and offset 16 from
    // bit 13. It must be printed as fmt 0x2c s1 +16, while attribute 0 stays all zero.
    u32 attr1 = 0x2C | 1u << 8 | 16u << 13;
    memcpy(st.vertex_attrib[1], &attr1, 4);
    g_cur_fs_hash = 0x1234;
    u8 record[64] = {};
    // The draw record is eight 64-bit slots, exactly the 64 bytes of the buffer. The base vertex
    // is stored as the 64-bit pattern of -3 and must be printed as a signed number again.
    u64 slots[8] = {0, 4, 2, 36, 0x7100000000ull, (u64)(i64)-3, 0, 5};
    memcpy(record, slots, sizeof slots);

    testing::internal::CaptureStderr();
    debug_draw(p, record, true);
    ct_draw(p);
    std::string out = testing::internal::GetCapturedStderr();
    // Each fragment is searched for on its own, so values that vary between runs are left out and
    // the order is not checked. Formats appear in hex: colour format 37 as 0x25, depth format 51
    // as 0x33.
    const char* want[] = {
        "[draw] e inst 5 mode 4 count 36 prog vs=",
        "| vs cb 0x18 fs cb 0x8 | rt 1 64x32/f0x25 ",
        " | ib 7100000000 type 2 basevtx -3 vb0 0",
        "ds 010102 poly 0001 chmask ffffffff\n",
        "[draw]   attribs: a0 fmt 0 s0 +0 a1 fmt 0x2c s1 +16 | stride0 0\n",
        "[ct] draw fs 0000000000001234 rt c0=",
        "d=",
    };
    for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    EXPECT_NE(out.find("/0x33W cm ffffffff"), std::string::npos) << "a depth target tested and written\n" << out;
}

TEST_F(DrawParts, PrepCheckNamesTheClosestPreparedPipeline) {
    FakeProgram prog(0x18);
    XlatOptions v = dpt::options(), f = dpt::options(2);
    ShaderProgram* p = prog.prepare(&v, &f);
    auto prepared_pipe = [&](u32 samples, u32 ncolors) {
        PipelineRecord* r = new PipelineRecord();
        r->key.program = p;
        r->key.samples = samples, r->key.ncolors = ncolors;
        // The table of prepared pipelines is shared, so it is changed only under prep_lock. The
        // record is handed over to the table and not freed here.
        std::lock_guard<std::mutex> lock(prep_lock);
        prep_put(&prep_pipes, prep_pipe_key(r), r);
    };
    // The draw below has 4 samples and 1 colour target. This pipeline differs in both, the next
    // only in the colour count, so the next is the closest and the report must read ncolor 2/1.
    prepared_pipe(1, 2);  // two fields from the draw's key
    prepared_pipe(4, 2);  // one field
    PipelineKey draw{};
    draw.program = p, draw.samples = 4, draw.ncolors = 1;
    ShaderRec rec;
    st.program = &prog.nvn;
    rec_from_state(&rec, false, 4);
    testing::internal::CaptureStderr();
    prep_check(&draw, p->vhash, p->fhash, &rec);
    std::string out = testing::internal::GetCapturedStderr();
    char hashes[40];
    snprintf(hashes, sizeof hashes, "%016llx %016llx", (unsigned long long)p->vhash, (unsigned long long)p->fhash);
    std::string want = std::string("[prepcheck] ") + hashes +
                       ": program prepared (1 prepared with these shaders), 2 prepared pipelines, closest differs "
                       "(prepared/draw) in: ncolor 2/1;\n[prepcheck]   draw: G vs=";
    EXPECT_EQ(out.find(want), 0u) << out;

    // A program that was never prepared, with hashes that match nothing. The two pipelines above
    // are still in the table but belong to p, so the count must be 0 and the closest match (none).
    ShaderProgram drawn_here;
    draw.program = &drawn_here;
    testing::internal::CaptureStderr();
    prep_check(&draw, 1, 2, &rec);
    out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(": program not prepared (0 prepared with these shaders), 0 prepared pipelines, closest differs "
                       "(prepared/draw) in: (none)\n"),
              std::string::npos)
        << out;
}

}  // namespace
