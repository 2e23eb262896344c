// Assembled compute programs translated by maxwell_translate and run on lavapipe: what the
// program stores to guest memory is what the Maxwell code computes.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/translator/asm/maxwell_asm.h"
#include "tests/translator/harness/compute_harness.h"
#include "translator/maxwell.h"

using namespace masm;

namespace {

// The guest window the tests give the shader: base as in the program, 4 KiB big.
constexpr u64 kBase = 0x7240000000ull;
constexpr u32 kWindow = 4096;

struct Translated {
    std::string text, error;
};

Translated translate(const Image& img) {
    const MaxwellConfig saved = maxwell_cfg;
    maxwell_gmem_base = kBase;
    maxwell_gmem_size = kWindow;
    maxwell_gmem_chunk_shift = 0;
    maxwell_const_data = nullptr;  // the compute caller passes no constant data
    maxwell_const_size = 0;
    XlatOptions opt{};
    opt.glsl = 1;
    XlatResult* r = maxwell_translate(img.data(), img.size, XLAT_COMPUTE, &opt);
    Translated t;
    if (r->text) t.text = r->text;
    else t.error = r->error;
    maxwell_free(r);
    maxwell_cfg = saved;
    return t;
}

// R4:R5 = the window's base, so a 64-bit global access at [R4 + off] lands at window byte off.
void load_base(Program& p) {
    p.op(mov32i(4, static_cast<u32>(kBase)));
    p.op(mov32i(5, static_cast<u32>(kBase >> 32)));
}

}  // namespace

// Two constant-buffer words added and stored per thread at window word tid.
TEST(XlatEndToEnd, AddTwoConstantsAndStore) {
    Program p(Program::Kind::ComputeHeader);
    p.op(s2r(0, SR_TID_X));
    load_base(p);
    p.op(iscadd(4, 0, reg(4), 2));        // R4 += tid * 4 (the window base has room below 2^32)
    p.op(mov(1, cbuf(0, 0x0)));
    p.op(iadd(2, 1, cbuf(0, 0x4)));       // c0 + c1
    p.op(iadd(2, 2, reg(0)));             // + tid
    p.op(stg(2, 4, 0, MemSize::B32, true));
    p.op(exit_());
    const Image img = p.finish();

    const Translated t = translate(img);
    ASSERT_TRUE(t.error.empty()) << t.error;
    xh::ComputeResult r = xh::run_compute(t.text, {{0, {40, 2}}}, kWindow, 8);
    ASSERT_TRUE(r.ok()) << r.error << "\n" << t.text;
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(r.words[i], 42 + i) << i;
    EXPECT_EQ(r.words[8], 0u);
}

// A counted loop (backward branch across scheduling words), a forward branch that skips an add
// for thread 0, and a word of the program's inline constant data (buffer 1).
TEST(XlatEndToEnd, LoopsBranchesAndInlineConstants) {
    Program p(Program::Kind::ComputeHeader);
    const u32 k = p.const_word(1000);
    p.op(s2r(0, SR_TID_X));
    load_base(p);
    p.op(iscadd(4, 0, reg(4), 2));
    p.op(mov32i(1, 0));                   // acc
    p.op(mov32i(3, 0));                   // i
    Label loop = p.bound_here();
    p.op(iadd(1, 1, cbuf(0, 0x0)));       // acc += c0
    p.op(iadd(3, 3, imm(1)));
    p.op(isetp(0, 7, ICmp::LT, false, 3, cbuf(0, 0x4)));
    p.bra(loop, P(0));                    // while (++i < c1)
    Label skip = p.label();
    p.op(isetp(1, 7, ICmp::EQ, false, 0, reg(RZ)));
    p.bra(skip, P(1));
    p.op(iadd(1, 1, cbuf(1, k)));         // threads other than 0 add the inline 1000
    p.bind(skip);
    p.op(stg(1, 4, 0, MemSize::B32, true));
    p.op(exit_());
    const Image img = p.finish();

    const Translated t = translate(img);
    ASSERT_TRUE(t.error.empty()) << t.error;
    // The compute caller binds the inline data as constant buffer 1.
    std::vector<u32> c1(img.const_size() / 4);
    std::memcpy(c1.data(), img.const_ptr(), img.const_size());
    xh::ComputeResult r = xh::run_compute(t.text, {{0, {3, 5}}, {1, c1}}, kWindow, 4);
    ASSERT_TRUE(r.ok()) << r.error << "\n" << t.text;
    EXPECT_EQ(r.words[0], 15u);
    for (u32 i = 1; i < 4; ++i) EXPECT_EQ(r.words[i], 1015u) << i;
}
