// Packed half-precision instructions: words written from the instruction tables run on lavapipe
// over 64 lanes of random operands and must match a CPU model of the two lanes (swizzles, source
// modifiers, saturation, merge modes, the packing of half immediates, comparisons).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "xlat_ops_util.h"
#include "xlat_test_util.h"

namespace {

constexpr u32 kLanes = 64;
constexpr u32 kOut = 0x1000;

// ---------------------------------------------------------------------------------------------
// Binary16 on the CPU.

float h2f(u16 h) {
    u32 s = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
    float v;
    if (e == 0) v = std::ldexp((float)m, -24);
    else if (e == 31) v = m ? NAN : INFINITY;
    else v = std::ldexp((float)(m | 1024), (int)e - 25);
    return s ? -v : v;
}

u16 f2h(float f) {
    _Float16 h = (_Float16)f;  // round to nearest even, as packHalf2x16 does on the device
    u16 b;
    memcpy(&b, &h, 2);
    return b;
}

u32 fbits(float f) {
    u32 b;
    memcpy(&b, &f, 4);
    return b;
}

float bitsf(u32 b) {
    float f;
    memcpy(&f, &b, 4);
    return f;
}

struct Pair {
    float x, y;
};

Pair hx(u32 v, u32 swz) {
    Pair lo_hi{h2f((u16)v), h2f((u16)(v >> 16))};
    switch (swz) {
        case 1: return {bitsf(v), bitsf(v)};
        case 2: return {lo_hi.x, lo_hi.x};
        case 3: return {lo_hi.y, lo_hi.y};
        default: return lo_hi;
    }
}

Pair mods(Pair p, bool neg, bool abs) {
    if (abs) p = {std::fabs(p.x), std::fabs(p.y)};
    if (neg) p = {-p.x, -p.y};
    return p;
}

float sat(float v) { return std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f); }

u32 hpack(Pair r, u32 merge, u32 old) {
    u32 p = f2h(r.x) | (u32)f2h(r.y) << 16;
    if (merge == 1) return fbits(r.x);
    if (merge == 2) return (old & 0xFFFF0000u) | (p & 0xFFFFu);
    if (merge == 3) return (old & 0xFFFFu) | (p & 0xFFFF0000u);
    return p;
}

// Operands: quarters in -16..16, so sums, products and fused products are exact in binary32 and
// round once to binary16 on both sides.
u16 rand_half(std::mt19937& g) { return f2h((float)((int)(g() % 129) - 64) / 4.0f); }
u32 rand_pair(std::mt19937& g) { return rand_half(g) | (u32)rand_half(g) << 16; }

// ---------------------------------------------------------------------------------------------
// Words from the tables.

u64 put(u64 w, int lo, int n, u64 v) { return (w & ~(((1ull << n) - 1) << lo)) | ((v & ((1ull << n) - 1)) << lo); }
u64 base(u64 top, u32 rd, u32 ra) { return put(put(put(top, 0, 8, rd), 8, 8, ra), 16, 4, 7); }

// The immediate forms keep the top 10 bits of the low half (bits 20-29), the top 10 bits of the
// high half below its sign (bits 30-38) and the high half's sign (bit 56).
u64 put_half_imm(u64 w, u32 pair) {
    w = put(w, 20, 10, pair >> 6);
    w = put(w, 30, 9, pair >> 22);
    return put(w, 56, 1, pair >> 31);
}
u32 half_imm_value(u32 pair) { return pair & 0xFFC0FFC0u; }

struct Lane {
    u32 a, b, c, old;
};

struct Case {
    const char* name;
    std::vector<u64> body;          // reads r4..r7 (a, b, c, old), writes r8..r11
    std::function<u32(const Lane&, int out)> want;  // the model's result for output register 8 + out
    int outs = 1;
    std::map<u32, std::vector<u32>> cbufs;
};

std::vector<u32> inputs(std::mt19937& g) {
    std::vector<u32> in(kLanes * 4);
    for (u32& v : in) v = rand_pair(g);
    return in;
}

void run_case(const Case& c, const std::vector<u32>& in) {
    SCOPED_TRACE(c.name);
    std::string err;
    std::vector<u32> out = xops::run_lanes(c.body, in, kLanes, kOut, &err, c.cbufs);
    ASSERT_TRUE(err.empty()) << err;
    for (u32 l = 0; l < kLanes; ++l) {
        Lane ln{in[l * 4], in[l * 4 + 1], in[l * 4 + 2], in[l * 4 + 3]};
        for (int o = 0; o < c.outs; ++o) {
            if (out[l * 4 + o] == c.want(ln, o)) continue;
            std::vector<u64> words = {masm::s2r(0, masm::SR_TID_X)};
            words.insert(words.end(), c.body.begin(), c.body.end());
            FAIL() << std::hex << "output r" << std::dec << 8 + o << std::hex << " lane " << l << " a " << ln.a
                   << " b " << ln.b << " c " << ln.c << " old " << ln.old << ": got " << out[l * 4 + o]
                   << ", want " << c.want(ln, o) << "\n"
                   << xops::translate(xops::assemble(words), XLAT_COMPUTE).text;
        }
    }
}

class Half : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!xh::device_available(&why)) GTEST_SKIP() << "no Vulkan CPU device: " << why;
    }
    std::mt19937 g{0x4A1F};
};

TEST_F(Half, AddAndMultiplyRegisterForms) {
    const std::vector<u32> in = inputs(g);
    // HADD2 r8 = (-|a.lo lo|) + b(hi hi), merge 2 into old; HMUL2 r9 = (-a) * |b|, saturated.
    u64 hadd = base(0x5D10ull << 48, 8, 4);
    hadd = put(put(put(put(put(hadd, 20, 8, 5), 28, 2, 3), 43, 1, 1), 44, 1, 1), 47, 2, 2);
    hadd = put(hadd, 49, 2, 2);
    u64 hmul = base(0x5D08ull << 48, 9, 4);
    hmul = put(put(put(hmul, 20, 8, 5), 30, 1, 1), 31, 1, 1);  // B abs; bit 31 negates A here
    hmul = put(hmul, 32, 1, 1);
    Case c{"hadd2 / hmul2 register",
           {masm::mov(8, masm::reg(7)), hadd, hmul},
           [](const Lane& l, int o) {
               if (o == 0) {
                   Pair a = mods(hx(l.a, 2), true, true), b = hx(l.b, 3);
                   return hpack({a.x + b.x, a.y + b.y}, 2, l.old);
               }
               Pair a = mods(hx(l.a, 0), true, false), b = mods(hx(l.b, 0), false, true);
               return hpack({sat(a.x * b.x), sat(a.y * b.y)}, 0, 0);
           },
           2, {}};
    run_case(c, in);
}

TEST_F(Half, ImmediateAndConstantForms) {
    const std::vector<u32> in = inputs(g);
    const u32 imm = half_imm_value(rand_pair(g) | 0x80000000u);  // high half negative via bit 56
    const float cbv = 1.25f;
    // HADD2 imm: a(hi hi) + imm, merge 3 into old.
    u64 hadd_i = put_half_imm(base(0xF4ull << 55, 8, 4), imm);
    hadd_i = put(put(hadd_i, 47, 2, 3), 49, 2, 3);
    // HMUL2 constant buffer: a * c3[0x10] read as one binary32 value in both lanes, B negated
    // bit ignored (HMUL2 has none); merge 1 stores the first lane as binary32.
    u64 hmul_c = base(0xF1ull << 55, 9, 4);
    hmul_c = put(put(put(hmul_c, 20, 14, 0x10 / 4), 34, 5, 3), 49, 2, 1);
    // HADD2 32-bit immediate: (-a(lo lo)) + imm32.
    const u32 imm32 = rand_pair(g);
    u64 hadd32 = base(0x2C00ull << 48, 10, 4);
    hadd32 = put(put(put(hadd32, 20, 32, imm32), 53, 2, 2), 56, 1, 1);
    Case c{"immediates and constants",
           {masm::mov(8, masm::reg(7)), hadd_i, hmul_c, hadd32},
           [=](const Lane& l, int o) {
               if (o == 0) {
                   Pair a = hx(l.a, 3), b = hx(imm, 0);
                   return hpack({a.x + b.x, a.y + b.y}, 3, l.old);
               }
               if (o == 1) {
                   Pair a = hx(l.a, 0);
                   return hpack({a.x * cbv, a.y * cbv}, 1, 0);
               }
               Pair a = mods(hx(l.a, 2), true, false), b = hx(imm32, 0);
               return hpack({a.x + b.x, a.y + b.y}, 0, 0);
           },
           3, {}};
    std::vector<u32> cb3(8, 0);
    cb3[4] = fbits(cbv);
    c.cbufs[3] = cb3;
    run_case(c, in);
}

TEST_F(Half, FusedMultiplyAdd) {
    const std::vector<u32> in = inputs(g);
    // Register form: fma(a, -b(lo lo), -c(hi hi)).
    u64 r = base(0x5D00ull << 48, 8, 4);
    r = put(put(put(put(put(put(r, 20, 8, 5), 28, 2, 2), 31, 1, 1), 39, 8, 6), 35, 2, 3), 30, 1, 1);
    // Immediate form: fma(a(hi hi), imm, c), merge 2 into old.
    const u32 imm = half_imm_value(rand_pair(g));
    u64 i = put_half_imm(base(0x7000ull << 48, 9, 4), imm);
    i = put(put(put(i, 39, 8, 6), 47, 2, 3), 49, 2, 2);
    // 32-bit immediate: fma(a, imm32, old) with the old Rd as addend.
    const u32 imm32 = rand_pair(g) & 0xFFFFFFFFu;
    u64 k = base(0x2800ull << 48, 10, 4);
    k = put(k, 20, 32, imm32);
    Case c{"hfma2",
           {masm::mov(9, masm::reg(7)), masm::mov(10, masm::reg(7)), r, i, k},
           [=](const Lane& l, int o) {
               if (o == 0) {
                   Pair a = hx(l.a, 0), b = mods(hx(l.b, 2), true, false), cc = mods(hx(l.c, 3), true, false);
                   return hpack({std::fma(a.x, b.x, cc.x), std::fma(a.y, b.y, cc.y)}, 0, 0);
               }
               if (o == 1) {
                   Pair a = hx(l.a, 3), b = hx(imm, 0), cc = hx(l.c, 0);
                   return hpack({std::fma(a.x, b.x, cc.x), std::fma(a.y, b.y, cc.y)}, 2, l.old);
               }
               // The A swizzle (bits 47-48) and addend negation (bit 51) of this form lie in the
               // immediate: take them from there.
               Pair a = hx(l.a, (imm32 >> 27) & 3), b = hx(imm32, 0), cc = mods(hx(l.old, 0), (imm32 >> 31) & 1, false);
               return hpack({std::fma(a.x, b.x, cc.x), std::fma(a.y, b.y, cc.y)}, 0, 0);
           },
           3, {}};
    run_case(c, in);
}

TEST_F(Half, SetAndSetPredicate) {
    const std::vector<u32> in = inputs(g);
    static const u32 kCodes[] = {1, 2, 3, 4, 5, 6};
    for (u32 code : kCodes) {
        // HSET2 register form with the 1.0 bit: per lane (a < b style code) as binary16 1.0.
        u64 s = base(0x5D18ull << 48, 8, 4);
        s = put(put(put(put(s, 20, 8, 5), 35, 4, code), 39, 3, 7), 49, 1, 1);
        // HSET2 without it: all ones per lane, B negated.
        u64 s2 = base(0x5D18ull << 48, 9, 4);
        s2 = put(put(put(put(s2, 20, 8, 5), 35, 4, code), 39, 3, 7), 31, 1, 1);
        // HSETP2 with the "and" bit: P0 = both lanes, P1 = its negation; as register bits.
        u64 p = base(0x5D20ull << 48, 0, 4);
        p = put(put(put(put(put(put(p, 20, 8, 5), 35, 4, code), 39, 3, 7), 49, 1, 1), 3, 3, 0), 0, 3, 1);
        auto cmp = [code](float a, float b) {
            switch (code) {
                case 1: return a < b;
                case 2: return a == b;
                case 3: return a <= b;
                case 4: return a > b;
                case 5: return a != b;
                default: return a >= b;
            }
        };
        Case c{"hset2 / hsetp2",
               {s, s2, p, masm::p2r(10, RZ, masm::imm(3))},
               [=](const Lane& l, int o) -> u32 {
                   Pair a = hx(l.a, 0), b = hx(l.b, 0);
                   if (o == 0) return (cmp(a.x, b.x) ? 0x3c00u : 0u) | (cmp(a.y, b.y) ? 0x3c000000u : 0u);
                   if (o == 1) return (cmp(a.x, -b.x) ? 0xFFFFu : 0u) | (cmp(a.y, -b.y) ? 0xFFFF0000u : 0u);
                   bool both = cmp(a.x, b.x) && cmp(a.y, b.y);
                   return (both ? 1u : 0u) | (both ? 0u : 2u);
               },
               3, {}};
        SCOPED_TRACE(code);
        run_case(c, in);
    }
}

// Immediate packing seen in the text: bit 56 is the high half's sign, bit 29 the low half's.
TEST(HalfText, ImmediatePacking) {
    xops::Emit e;
    u64 w = base(0xF4ull << 55, 8, 4);
    w = put(w, 29, 1, 1);  // low half sign
    w = put(w, 56, 1, 1);  // high half sign
    EXPECT_EQ(e.emit(w), "    r8 = hpack((hx(r4, 0u) + hx(0x80008000u, 0u)), 0u, r8);\n");
    // A word with op16 0x7C00 and bit 55 clear is an HSET2 with a half immediate.
    xops::Emit f;
    std::string t = f.emit(base(0x7C00ull << 48, 8, 4));
    EXPECT_NE(t.find("hy_ = hx(0x00000000u, 0u)"), std::string::npos) << t;
    EXPECT_NE(t.find("r8 = (l ? 0xFFFFu"), std::string::npos) << t;
    // Rd = RZ stores nothing.
    xops::Emit z;
    EXPECT_EQ(z.emit(base(0x5D10ull << 48, RZ, 4)), "");
}

}  // namespace
