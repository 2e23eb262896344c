// Reference models of the Maxwell arithmetic, conversion, comparison, bit and predicate
// instructions as the translator defines them, written independently of the emitters so that
// differential tests can compare a translated program's results against plain C++.
//
// Each model takes already-decoded operands (modifiers applied by the caller where the model says
// so) and returns the 32-bit register value the instruction stores. Where the emitted GLSL leaves a
// case undefined (NaN into a float-to-integer conversion, denormals, transcendental precision) the
// model says so and tests keep such operands out or compare with a tolerance.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ref_alu {

using u32 = std::uint32_t;
using i32 = std::int32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

inline float f32(u32 u) { return std::bit_cast<float>(u); }
inline u32 bits(float f) { return std::bit_cast<u32>(f); }

// ---------------------------------------------------------------------------------------------
// Floating-point helpers shared by the classes.

// abs first, then negation: "(-abs(x))", "abs(x)", "(-x)".
inline float fmod(float x, bool abs_, bool neg) {
    if (abs_) x = std::fabs(x);
    return neg ? -x : x;
}

// Clamp to [0, 1]; NaN gives 0 (the game relies on saturate flushing NaN).
inline float saturate(float x) {
    if (std::isnan(x)) return 0.0f;
    return std::min(std::max(x, 0.0f), 1.0f);
}

// min / max that return the other operand when one is NaN.
inline float fmin(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? a : b;
}
inline float fmax(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

// 4-bit float comparison: 0 false, 1..6 ordered <,==,<=,>,!=,>= (false on NaN, "!=" included,
// as a plain C comparison gives), 7 ordered, 8 unordered, 9..14 the same operators or unordered,
// 15 true.
inline bool fcmp(unsigned cond, float a, float b) {
    bool un = std::isnan(a) || std::isnan(b);
    auto op = [&](unsigned k) {
        switch (k) {
        case 1: return a < b;
        case 2: return a == b;
        case 3: return a <= b;
        case 4: return a > b;
        case 5: return a != b;
        case 6: return a >= b;
        }
        return false;
    };
    cond &= 15;
    if (cond == 0) return false;
    if (cond == 15) return true;
    if (cond == 7) return !un;
    if (cond == 8) return un;
    if (cond < 7) return op(cond);
    return op(cond - 8) || un;
}

// 3-bit integer comparison: 0 false, 7 true, 1..6 <,==,<=,>,!=,>=.
inline bool icmp(unsigned cond, u32 a, u32 b, bool sgn) {
    i32 sa = i32(a), sb = i32(b);
    switch (cond & 7) {
    case 0: return false;
    case 1: return sgn ? sa < sb : a < b;
    case 2: return a == b;
    case 3: return sgn ? sa <= sb : a <= b;
    case 4: return sgn ? sa > sb : a > b;
    case 5: return a != b;
    case 6: return sgn ? sa >= sb : a >= b;
    }
    return true;
}

// Predicate combination: 0 and, 1 or, 2 and 3 xor.
inline bool pcomb(unsigned op, bool a, bool b) {
    switch (op & 3) {
    case 0: return a && b;
    case 1: return a || b;
    }
    return a != b;
}

// Half-precision conversions (exact half to float; float to half rounds to nearest even, which
// is what packHalf2x16 does on the devices we run on).
inline float h2f(u32 h) {
    h &= 0xFFFFu;
    u32 sign = (h >> 15) << 31, e = (h >> 10) & 31, m = h & 0x3FF;
    if (e == 0) {
        float v = float(m) * 5.9604644775390625e-8f;
        return sign ? -v : v;
    }
    if (e == 31) return f32(sign | 0x7F800000u | (m << 13));
    return f32(sign | ((e + 112) << 23) | (m << 13));
}
inline u32 f2h(float f) {
    u32 x = bits(f), sign = (x >> 16) & 0x8000u;
    u32 e = (x >> 23) & 0xFF, m = x & 0x7FFFFF;
    if (e == 0xFF) return sign | 0x7C00u | (m ? 0x200u : 0u);
    int he = int(e) - 127 + 15;
    if (he >= 31) return sign | 0x7C00u;
    if (he <= 0) {
        if (he < -10) return sign;
        m |= 0x800000u;
        int shift = 14 - he;
        u32 r = m >> shift, rem = m & ((1u << shift) - 1), half = 1u << (shift - 1);
        if (rem > half || (rem == half && (r & 1))) r++;
        return sign | r;
    }
    u32 r = (u32(he) << 10) | (m >> 13), rem = m & 0x1FFF;
    if (rem > 0x1000 || (rem == 0x1000 && (r & 1))) r++;
    return sign | r;
}
// packHalf2x16(vec2(v, 0.0f)).
inline u32 pack_half_lo(float v) { return f2h(v); }

// Round by the 2-bit rounding field: 0 to nearest even, 1 floor, 2 ceil, 3 truncate.
inline float round_by(unsigned mode, float v) {
    switch (mode & 3) {
    case 0: return std::nearbyint(v);
    case 1: return std::floor(v);
    case 2: return std::ceil(v);
    }
    return std::trunc(v);
}

// ---------------------------------------------------------------------------------------------
// Floating-point arithmetic. Operands are already modified (fmod) by the caller.

inline u32 fstore(float v, bool sat) { return bits(sat ? saturate(v) : v); }

inline u32 fadd(float a, float b, bool sat) { return fstore(a + b, sat); }

// FMUL scale code: 1..3 halve to eighth, 4..6 multiply by 8, 4, 2; 0 and 7 none.
inline float fmul_scale(unsigned code) {
    static const float k[8] = {1.0f, 0.5f, 0.25f, 0.125f, 8.0f, 4.0f, 2.0f, 1.0f};
    return k[code & 7];
}
inline u32 fmul(float a, float b, unsigned scale, bool sat) {
    float p = a * b;
    if ((scale & 7) != 0 && (scale & 7) != 7) p = p * fmul_scale(scale);
    return fstore(p, sat);
}
inline u32 ffma(float a, float b, float c, bool sat) { return fstore(std::fma(a, b, c), sat); }
inline u32 fmnmx(float a, float b, bool pp) { return bits(pp ? fmin(a, b) : fmax(a, b)); }

// MUFU functions 0 cos, 1 sin, 2 exp2, 3 log2, 4 reciprocal, 5 reciprocal square root, 8 sqrt.
// Precision follows the device: compare with a tolerance.
inline bool mufu_valid(unsigned fn) { return fn <= 5 || fn == 8; }
inline float mufu(unsigned fn, float a) {
    switch (fn) {
    case 0: return std::cos(a);
    case 1: return std::sin(a);
    case 2: return std::exp2(a);
    case 3: return std::log2(a);
    case 4: return 1.0f / a;
    case 5: return 1.0f / std::sqrt(a);
    case 8: return std::sqrt(a);
    }
    return 0.0f;
}

// FSET/ISET/PSET value: the combined condition as 1.0f or all ones.
inline u32 set_value(bool v, bool as_float) { return v ? (as_float ? 0x3F800000u : 0xFFFFFFFFu) : 0u; }

// FCMP: a when c (as float) compares true against 0.0f, else b; a and b pass bit for bit.
inline u32 fcmp_sel(unsigned cond, u32 a, u32 b, u32 c) { return fcmp(cond, f32(c), 0.0f) ? a : b; }
// ICMP: the same with an integer test of c against 0.
inline u32 icmp_sel(unsigned cond, bool sgn, u32 a, u32 b, u32 c) { return icmp(cond, c, 0u, sgn) ? a : b; }

// ---------------------------------------------------------------------------------------------
// Conversions. Size codes: 0 8-bit, 1 16-bit, anything else 32-bit.

// F2I: v already modified; undefined for NaN. Only the 16-bit destination narrows; signed 32-bit
// saturates at the largest float below 2^31, unsigned at the largest below 2^32.
inline u32 f2i(float v, unsigned rnd, unsigned dst_size, bool sgn) {
    float r = round_by(rnd, v);
    if (dst_size == 1) {
        if (sgn) return u32(i32(std::clamp(r, -32768.0f, 32767.0f)));
        return u32(std::clamp(r, 0.0f, 65535.0f));
    }
    if (sgn) return u32(i32(std::clamp(r, -2147483648.0f, 2147483520.0f)));
    return u32(std::clamp(r, 0.0f, 4294967040.0f));
}

// Integer source extraction of I2F / I2I: size, signedness, byte select (shift 8 x sel).
inline i64 int_source(u32 b, unsigned src_size, bool sgn, unsigned sel) {
    unsigned sh = 8 * (sel & 3);
    if (src_size == 0) return sgn ? i64(std::int8_t(u32(b >> sh) & 0xFF)) : i64((b >> sh) & 0xFF);
    if (src_size == 1) return sgn ? i64(std::int16_t(u32(b >> sh) & 0xFFFF)) : i64((b >> sh) & 0xFFFF);
    return sgn ? i64(i32(b)) : i64(b);
}

// I2F: the float of the extracted source (modifiers after conversion), to half or single.
inline u32 i2f(u32 b, unsigned src_size, bool sgn, unsigned sel, bool abs_, bool neg, unsigned dst_size) {
    float v = float(int_source(b, src_size, sgn, sel));
    v = fmod(v, abs_, neg);
    return dst_size == 1 ? pack_half_lo(v) : bits(v);
}

// F2F: v already read (half or single) and modified.
inline u32 f2f(float v, bool round, unsigned rnd, unsigned dst_size, bool sat) {
    if (round) v = round_by(rnd, v);
    if (dst_size == 1) return pack_half_lo(sat ? saturate(v) : v);
    return fstore(v, sat);
}

// I2I. The integer stage is 32-bit ("int(...)") in the translated program: a 32-bit unsigned
// source above 2^31 is read as negative, and abs / negation wrap.
inline u32 i2i(u32 b, unsigned src_size, bool src_sgn, unsigned sel, bool abs_, bool neg,
               unsigned dst_size, bool dst_sgn, bool sat) {
    i32 v = i32(u32(int_source(b, src_size, src_sgn, sel)));
    if (abs_) v = v < 0 ? i32(0u - u32(v)) : v;
    if (neg) v = i32(0u - u32(v));
    if (sat && !src_sgn) {
        if (dst_size != 0 && dst_size != 1 && !dst_sgn) return u32(v);
        u32 lim = dst_size == 0 ? (dst_sgn ? 0x7Fu : 0xFFu)
                  : dst_size == 1 ? (dst_sgn ? 0x7FFFu : 0xFFFFu)
                                  : 0x7FFFFFFFu;
        return std::min(u32(v), lim);
    }
    if (dst_size == 0) {
        if (sat) return dst_sgn ? u32(std::clamp(v, -128, 127)) : u32(std::clamp(v, 0, 255));
        return u32(v) & 0xFFu;
    }
    if (dst_size == 1) {
        if (sat) return dst_sgn ? u32(std::clamp(v, -32768, 32767)) : u32(std::clamp(v, 0, 65535));
        return u32(v) & 0xFFFFu;
    }
    if (sat && !dst_sgn) return u32(std::max(v, 0));
    return u32(v);
}

// ---------------------------------------------------------------------------------------------
// Integer arithmetic. Negated operands are two's-complement negations of the register value.

struct Carry {
    u32 r;
    u32 cc;
};

// IADD / IADD32I: a + b (+ carry in), carry out of the full sum.
inline Carry iadd(u32 a, u32 b, u32 cin) {
    u64 s = u64(a) + u64(b) + u64(cin & 1);
    return {u32(s), u32(s >> 32) & 1u};
}
inline Carry iadd3(u32 a, u32 b, u32 c, u32 cin) {
    u64 s = u64(a) + u64(b) + u64(c) + u64(cin & 1);
    return {u32(s), u32(s >> 32) & 1u};
}
inline Carry iscadd(u32 a, unsigned shift, u32 b) {
    u32 s = a << (shift & 31);
    return iadd(s, b, 0);
}
inline u32 imul(u32 a, u32 b, bool high, bool sgn) {
    if (!high) return a * b;
    if (sgn) return u32(u64(i64(i32(a)) * i64(i32(b))) >> 32);
    return u32((u64(a) * u64(b)) >> 32);
}
inline u32 imnmx(u32 a, u32 b, bool pp, bool sgn) {
    if (sgn) return u32(pp ? std::min(i32(a), i32(b)) : std::max(i32(a), i32(b)));
    return pp ? std::min(a, b) : std::max(a, b);
}

// XMAD: 16 x 16-bit product plus a chosen addend. hi_a/hi_b pick the upper halves; b_full is
// the whole B register (the merge and mode 4 use its low half shifted up).
struct Xmad {
    bool hi_a = false, hi_b = false, sgn_a = false, sgn_b = false;
    bool psl = false, mrg = false, x = false, cc = false;
    unsigned mode = 0;
};
inline Carry xmad(const Xmad& f, u32 a, u32 b, u32 c, u32 cin) {
    u32 xa = (a >> (f.hi_a ? 16 : 0)) & 0xFFFFu;
    u32 xb = (b >> (f.hi_b ? 16 : 0)) & 0xFFFFu;
    u32 xbu = b;
    if (f.sgn_a) xa = u32(i32(std::int16_t(xa)));
    if (f.sgn_b) xb = u32(i32(std::int16_t(xb)));
    u32 prod = xa * xb;
    if (f.psl) prod <<= 16;
    u32 add;
    switch (f.mode) {
    case 1: add = c & 0xFFFFu; break;
    case 2: add = c >> 16; break;
    case 3: add = c - (((xa >> 31) << 16) + ((xb >> 31) << 16)); break;
    case 4: add = c + (xbu << 16); break;
    default: add = c; break;
    }
    Carry r = iadd(prod, add, f.x ? cin : 0);
    if (f.mrg) r.r = (r.r & 0xFFFFu) | (xbu << 16);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Shifts and bit operations.

inline u32 shl(u32 a, u32 b, bool wrap) {
    if (wrap) return a << (b & 31);
    return b >= 32 ? 0u : a << b;
}
inline u32 shr(u32 a, u32 b, bool sgn) {
    if (sgn) return u32(i32(a) >> std::min(b, 31u));
    return b >= 32 ? 0u : a >> b;
}
// LOP: 0 and, 1 or, 2 xor, 3 B alone (inversions applied by the caller).
inline u32 lop(unsigned op, u32 a, u32 b) {
    switch (op & 3) {
    case 0: return a & b;
    case 1: return a | b;
    case 2: return a ^ b;
    }
    return b;
}
// LOP predicate modes: 0 false, 1 true, 2 zero, 3 non-zero.
inline bool lop_pred(unsigned mode, u32 res) {
    switch (mode & 3) {
    case 0: return false;
    case 1: return true;
    case 2: return res == 0;
    }
    return res != 0;
}
// LOP3: bit i of the truth table is the result for (a, b, c) = (i >> 2, i >> 1, i) & 1.
inline u32 lop3(unsigned lut, u32 a, u32 b, u32 c) {
    u32 r = 0;
    for (unsigned i = 0; i < 8; i++) {
        if (!((lut >> i) & 1)) continue;
        r |= ((i & 4) ? a : ~a) & ((i & 2) ? b : ~b) & ((i & 1) ? c : ~c);
    }
    return r;
}
// Bit-field extract: ctl bits 0-7 position, 8-15 length.
inline u32 bfe(u32 v, u32 ctl, bool sgn) {
    u32 pos = ctl & 0xFF, len = (ctl >> 8) & 0xFF;
    if (len == 0) return 0;
    if (pos >= 32) return (sgn && i32(v) < 0) ? 0xFFFFFFFFu : 0u;
    u32 n = std::min(len, 32 - pos);
    u32 f = v >> pos;
    if (n < 32) f &= (1u << n) - 1;
    if (sgn && n < 32 && ((f >> (n - 1)) & 1)) f |= ~((1u << n) - 1);
    return f;
}
inline u32 bfi(u32 ins, u32 ctl, u32 base) {
    u32 pos = ctl & 0xFF, len = (ctl >> 8) & 0xFF;
    if (len == 0 || pos >= 32) return base;
    u32 n = std::min(len, 32 - pos);
    u32 mask = (n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1)) << pos;
    return (base & ~mask) | ((ins << pos) & mask);
}
// FLO: index of the highest set bit (of the inverted value for a negative signed one);
// 0xFFFFFFFF when there is none.
inline u32 flo(u32 b, bool sgn) {
    u32 v = (sgn && i32(b) < 0) ? ~b : b;
    return v == 0 ? 0xFFFFFFFFu : 31u - u32(std::countl_zero(v));
}
inline u32 popc(u32 b, bool inv) { return u32(std::popcount(inv ? ~b : b)); }
// PRMT: result byte i is byte (sel >> 4i) & 7 of the pair (a: bytes 0-3, b: bytes 4-7).
inline u32 prmt(u32 a, u32 b, u32 sel) {
    u64 pair = (u64(b) << 32) | a;
    u32 r = 0;
    for (unsigned i = 0; i < 4; i++) {
        unsigned s = (sel >> (4 * i)) & 7;
        r |= u32((pair >> (8 * s)) & 0xFF) << (8 * i);
    }
    return r;
}
// SHF on the pair hi:lo. mask_shift: the shift is masked (31 / 63) instead of clamped (32 / 64).
inline u32 shf(bool left, bool wide, bool sgn, bool mask_shift, u32 lo, u32 hi, u32 shift) {
    u32 s = mask_shift ? (shift & (wide ? 63u : 31u)) : std::min(shift, wide ? 64u : 32u);
    u64 v = (u64(hi) << 32) | lo;
    if (!left) {
        if (wide) {
            if (s >= 64) return sgn ? u32(i32(hi) >> 31) : 0u;
            return sgn ? u32(u64(i64(v) >> s)) : u32(v >> s);
        }
        return u32(s >= 64 ? 0 : v >> s);
    }
    if (wide) return s >= 64 ? 0u : u32((v << s) >> 32);
    return u32((v << s) >> 32);
}
// FSWZADD for a lane of a quad: the swizzle picks per lane a + b, -a + b, a - b or b.
inline u32 fswzadd(float a, float b, unsigned swz, unsigned lane) {
    unsigned m = (swz >> ((lane & 3) * 2)) & 3;
    float fa = m == 1 ? -1.0f : (m == 3 ? 0.0f : 1.0f);
    float fb = m == 2 ? -1.0f : 1.0f;
    return bits(a * fa + b * fb);
}

// ---------------------------------------------------------------------------------------------
// Predicate moves. preds[i] is p_i (i = 0..6).

// P2R: pack p0..p6 (or the condition codes) at byte sel, keeping A outside the masked bits.
inline u32 p2r(const bool preds[7], u32 a, u32 mask, unsigned sel) {
    u32 pr = 0;
    for (unsigned i = 0; i < 7; i++) pr |= u32(preds[i]) << i;
    unsigned sh = 8 * (sel & 3);
    u32 m = (mask & 0x7Fu) << sh;
    return (a & ~m) | ((pr << sh) & m);
}
inline u32 p2r_cc(bool ccz, bool ccs, u32 cc, u32 a, u32 mask, unsigned sel) {
    u32 pr = (ccz ? 1u : 0u) | (ccs ? 2u : 0u) | ((cc & 1u) << 2);
    unsigned sh = 8 * (sel & 3);
    u32 m = (mask & 0xFu) << sh;
    return (a & ~m) | ((pr << sh) & m);
}
// R2P: predicates whose mask bit is set take bit 8 x sel + i of A.
inline void r2p(bool preds[7], u32 a, u32 mask, unsigned sel) {
    for (unsigned i = 0; i < 7; i++)
        if ((mask >> i) & 1) preds[i] = ((a >> (8 * (sel & 3) + i)) & 1) != 0;
}

// CSETP condition from the condition codes; false for the tests the translator refuses.
inline bool csetp_test(unsigned test, bool ccz, bool ccs) {
    test &= 31;
    if (test & 16 || test == 7 || test == 8) return false;
    switch (test & 7) {
    case 0: return test == 15;
    case 1: return ccs;
    case 2: return ccz;
    case 3: return ccz || ccs;
    case 4: return !ccz && !ccs;
    case 5: return !ccz;
    case 6: return !ccs;
    }
    return test == 15;
}

} // namespace ref_alu
