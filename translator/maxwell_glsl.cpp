// GLSL output: rewrite the emission dialect into GLSL 460, promote the most used constant-buffer
// words to push constants, check the result and assemble the whole shader around the body.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "translator/maxwell_internal.h"

// ---------------------------------------------------------------------------------------------
// Rewrite pass

// Character classes of the dialect (plain ASCII, whatever the process's locale).
enum : u8 { CH_ALPHA = 1, CH_DIGIT = 2, CH_UNDER = 4 };
// The table is built at compile time. Bytes it does not set, including those from 0x80 up, stay 0
// and count as punctuation.
static constexpr struct CharClass {
    u8 v[256] = {};
    constexpr CharClass() {
        for (int c = 'a'; c <= 'z'; c++) v[c] = CH_ALPHA;
        for (int c = 'A'; c <= 'Z'; c++) v[c] = CH_ALPHA;
        for (int c = '0'; c <= '9'; c++) v[c] = CH_DIGIT;
        v['_'] = CH_UNDER;
    }
} k_chars;
// The cast to u8 matters where char is signed: a byte of 0x80 or more would otherwise be a
// negative index.
static bool id_start(char c) { return k_chars.v[(u8)c] & (CH_ALPHA | CH_UNDER); }
static bool id_char(char c) { return k_chars.v[(u8)c] != 0; }
static bool is_digit(char c) { return k_chars.v[(u8)c] == CH_DIGIT; }

struct Rename {
    const char* from;
    u8 from_len;
    const char* to;
    u8 to_len;
};
// sizeof counts the terminator, hence the - 1. This works for string literals but not for
// pointers.
#define RENAME(a, b) {a, sizeof a - 1, b, sizeof b - 1}
// Entries are compared with whole identifiers, so `uint2` is not caught by `int2`. Names whose
// spelling depends on the stage or on the next character are handled in rewrite_id before this
// table is searched.
static const Rename k_rename[19] = {
    RENAME("float2", "vec2"),     RENAME("float3", "vec3"),       RENAME("float4", "vec4"),
    RENAME("int2", "ivec2"),      RENAME("int3", "ivec3"),        RENAME("int4", "ivec4"),
    RENAME("uint2", "uvec2"),     RENAME("uint3", "uvec3"),       RENAME("uint4", "uvec4"),
    RENAME("bool2", "bvec2"),     RENAME("ulong", "uint64_t"),    RENAME("long", "int64_t"),
    RENAME("rsqrt", "inversesqrt"), RENAME("rint", "roundEven"),  RENAME("front_facing", "gl_FrontFacing"),
    RENAME("point_coord", "gl_PointCoord"), RENAME("lane", "gl_SubgroupInvocationID"),
    RENAME("vid", "uint(gl_VertexIndex)"), RENAME("iid", "uint(gl_InstanceIndex)"),
};
#undef RENAME

// s is a slice of a longer text without a terminator, so the length is compared first and memcmp
// then reads just the literal's characters.
template <size_t N>
static bool is(const char* s, size_t n, const char (&w)[N]) {
    return n == N - 1 && !memcmp(s, w, N - 1);
}

// An identifier of the dialect at id (n characters, n <= 63) whose GLSL spelling may differ;
// s[e] is the character after it. Appends its GLSL text, moves e past what was consumed, and
// returns false after recording an error.
static bool rewrite_id(XlatCtx* x, const char* s, size_t len, const char* id, size_t n, size_t* e, TextBuf* out) {
    // This must come before the rename table, which would give the subgroup number instead. The
    // lane is the pixel's place in its 2x2 quad: pixel (5, 2) is lane 1 and pixel (4, 3) is lane
    // 2.
    if (is(id, n, "lane") && x->stage == XLAT_FRAGMENT && maxwell_cfg.glsl_quad_deriv) {
        tb_lit(out, "uint((int(gl_FragCoord.x) & 1) | ((int(gl_FragCoord.y) & 1) << 1))");
    } else if (is(id, n, "as_type")) {
        // The angle brackets are consumed together with the name and the parenthesis is left for
        // the main scan, so `as_type<uint>(r1)` becomes `as_u(r1)`. The search for the closing
        // bracket stops at the end of the text.
        const char* gt = *e < len && s[*e] == '<' ? (const char*)memchr(s + *e, '>', len - *e) : nullptr;
        if (!gt) {
            fail(x, "glsl: bad as_type");
            return false;
        }
        const char* t = s + *e + 1;
        size_t tn = (size_t)(gt - t);
        if (is(t, tn, "uint")) tb_lit(out, "as_u");
        else if (is(t, tn, "float")) tb_lit(out, "as_f");
        else if (is(t, tn, "int")) tb_lit(out, "as_i");
        else if (is(t, tn, "half2")) tb_lit(out, "unpack_h2");
        else {
            fail(x, "glsl: as_type<%.*s>", (int)std::min<size_t>(tn, 64), t);
            return false;
        }
        *e = (size_t)(gt - s) + 1;
    } else if ((is(id, n, "in") || is(id, n, "out")) && *e < len && s[*e] == '.') {
        // GLSL stage variables are globals, so the `in.` or `out.` prefix is dropped and `in.v3`
        // becomes `v3`. The position and point size map to built-ins, and e moves past the member
        // name so that it is not scanned again.
        size_t m = *e + 1, me = m;
        while (me < len && id_char(s[me])) me++;
        if (is(s + m, me - m, "pos")) {
            if (x->stage == XLAT_FRAGMENT) tb_lit(out, "gl_FragCoord");
            else tb_lit(out, "gl_Position");
        } else if (is(s + m, me - m, "psize")) {
            tb_lit(out, "gl_PointSize");
        } else {
            tb_put(out, s + m, me - m);
        }
        *e = me;
    } else if ((is(id, n, "char") || is(id, n, "short")) && *e < len && s[*e] == '(') {
        // A length of 4 tells `char` from `short`. Both were casts that keep the low bits and
        // extend their sign, which sx8 and sx16 do on full-width integers.
        if (n == 4) tb_lit(out, "sx8");
        else tb_lit(out, "sx16");
    } else if (is(id, n, "tid") || is(id, n, "ctaid")) {
        // Outside compute the ids are a zero vector, not a plain zero, so a component suffix such
        // as `.x` that follows still compiles.
        if (x->stage != XLAT_COMPUTE) tb_lit(out, "uvec3(0u)");
        else if (n == 3) tb_lit(out, "gl_LocalInvocationID");
        else tb_lit(out, "gl_WorkGroupID");
    } else if (id[0] == 'r' && n >= 2 && n <= 5 && std::all_of(id + 1, id + n, is_digit)) {
        // At most four digits get here, so the sum cannot overflow. Numbers from 256 up are
        // refused because glsl_output declares registers 0 to 255 and no others.
        u32 v = 0;
        for (size_t k = 1; k < n; k++) v = v * 10 + (u32)(id[k] - '0');
        if (v >= 256) {
            fail(x, "register %.*s out of range", (int)n, id);
            return false;
        }
        tb_put(out, id, n);
    } else {
        for (const Rename& r : k_rename)
            if (r.from_len == n && r.from[0] == id[0] && !memcmp(r.from, id, n)) {
                tb_put(out, r.to, r.to_len);
                return true;
            }
        tb_put(out, id, n);
    }
    return true;
}

// One left-to-right pass in which each round consumes at least one character. Comments, numbers
// and punctuation are copied unchanged; only identifiers can differ. Returns false as soon as an
// error has been recorded, and out then holds partial text.
bool glsl_rewrite(XlatCtx* x, const char* s, size_t len, TextBuf* out) {
    // The GLSL text is about as long as the dialect's.
    tb_grow(out, out->len + len + len / 8 + 64);
    size_t i = 0;
    while (i < len && !x->failed) {
        char c = s[i];
        if (c == '/' && i + 1 < len && s[i + 1] == '/') {
            size_t e = i;
            while (e < len && s[e] != '\n') e++;
            tb_put(out, s + i, e - i);
            i = e;
            continue;
        }
        if (c == '/' && i + 1 < len && s[i + 1] == '*') {
            // The search starts after the opening pair, so its star cannot also close the comment.
            // A comment with no end takes the rest of the text.
            const char* e = (const char*)memmem(s + i + 2, len - i - 2, "*/", 2);
            size_t end = e ? (size_t)(e - s) + 2 : len;
            tb_put(out, s + i, end - i);
            i = end;
            continue;
        }
        // Letters and dots after a digit belong to the number, which keeps `0x3f800000u` and
        // `0.5f` whole. Otherwise their suffixes would be scanned as identifiers.
        if (is_digit(c)) {
            size_t e = i + 1;
            while (e < len && (id_char(s[e]) || s[e] == '.')) e++;
            tb_put(out, s + i, e - i);
            i = e;
            continue;
        }
        if (!id_start(c)) {
            // A run of punctuation and spaces goes as it stands, up to the next comment start.
            size_t e = i + 1;
            while (e < len && s[e] != '/' && !id_char(s[e])) e++;
            tb_put(out, s + i, e - i);
            i = e;
            continue;
        }
        size_t e = i + 1;
        while (e < len && id_char(s[e])) e++;
        const char* id = s + i;
        size_t n = e - i;
        // A name after a dot is a member or swizzle and must not be renamed. The members of `in`
        // and `out` do not reach this test, because rewrite_id consumes them with their prefix.
        if (n > 63 || (i > 0 && s[i - 1] == '.')) tb_put(out, id, n);
        else if (!rewrite_id(x, s, len, id, n, &e, out)) return false;
        i = e;
    }
    if (!out->p) tb_put(out, "", 0);
    return !x->failed;
}

// ---------------------------------------------------------------------------------------------
// Push-constant promotion

namespace {
// One constant-buffer word: its buffer, its byte offset and an estimate of how often it is read.
// Sixteen bits hold the offset because rows are below 4096, so the largest is 4095 * 16 + 12 =
// 65532.
struct Cand {
    u8 cb;
    u16 off;
    double weight;
};

// Parses "cb%d[%d][%d]" at s[i]; returns its length or 0.
size_t parse_cbref(const char* s, size_t len, size_t i, u32* cb, u32* row, u32* comp) {
    if (i + 2 >= len || s[i] != 'c' || s[i + 1] != 'b') return 0;
    // Rejects a match that is the tail of a longer identifier.
    if (i > 0 && (islower((unsigned char)s[i - 1]) || isdigit((unsigned char)s[i - 1]) || s[i - 1] == '_')) return 0;
    size_t p = i + 2;
    // Reads a decimal number at p and moves p past it. Stopping at nine digits keeps the value
    // within 32 bits, and the return value is false when there is no digit.
    auto num = [&](u32* v) {
        size_t st = p;
        u64 a = 0;
        while (p < len && isdigit((unsigned char)s[p]) && p - st < 9) a = a * 10 + (u64)(s[p++] - '0');
        *v = (u32)a;
        return p > st;
    };
    if (!num(cb) || p >= len || s[p] != '[') return 0;
    p++;
    // Both indices must be plain numbers, so `cb3[i][0]` yields 0 and is left alone. `cb3[2][1]`
    // yields 9, the length of the whole reference.
    if (!num(row) || p + 1 >= len || s[p] != ']' || s[p + 1] != '[') return 0;
    p += 2;
    if (!num(comp) || p >= len || s[p] != ']') return 0;
    return p + 1 - i;
}
}  // namespace

// Works in two passes: the first weighs each fixed constant-buffer word by how often it is likely
// to be read, the second replaces the heaviest ones with `pcw[k]`. The result lists the source
// word for each k, so that the block can be filled to match.
static void push_promote(XlatCtx* x, TextBuf* text) {
    const XlatEnv& env = xlat_env();
    XlatResult* r = x->res;
    if (x->stage != XLAT_VERTEX && x->stage != XLAT_FRAGMENT) return;
    if (!env.push_cb || text->len == 0) return;
    // With lazy guest memory, gmem_decls declares a push-constant block of its own for graphics
    // stages, and a shader stage can use only one.
    if (maxwell_cfg.gmem_lazy && r->gmem_used) return;
    if (x->stage == XLAT_VERTEX && !env.push_vs) return;
    i32 cap = maxwell_cfg.push_cap;
    // Budgets count 32-bit words. A cap of 32 gives the vertex stage 16, and a cap of 24 gives it
    // 12. The fragment stage gets what is left after the vertex share, which is push_base bytes
    // when vertex promotion is on.
    i32 vbudget = cap > 31 ? 16 : cap / 2;
    i32 budget = x->stage == XLAT_VERTEX ? vbudget
                                         : cap - (env.push_vs ? (i32)(maxwell_cfg.push_base / 4) : vbudget);
    if (budget <= 0) return;

    const char* s = text->p;
    size_t len = text->len;
    std::vector<Cand> cands;
    u8 kind[64];  // 0 plain, 1 loop, 2 conditional
    int depth = 0, loops = 0, conds = 0;
    size_t line_start = 0;
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (c == '\n') {
            line_start = i + 1;
        } else if (c == '{') {
            size_t b = i;
            while (b > line_start && (s[b - 1] == ' ' || s[b - 1] == '\t')) b--;
            // Tests whether the word w stands just before the brace. The check on the preceding
            // character keeps a longer name that merely ends in w from matching.
            auto before = [&](const char* w) {
                size_t n = strlen(w);
                return b >= n && !memcmp(s + b - n, w, n) && (b == n || !id_char(s[b - n - 1]));
            };
            u8 k = 0;
            // `do` counts as a loop; `else`, or `if (` earlier on the line, counts as a condition.
            // The dispatch loop does not show up here because glsl_output adds it around the body
            // later.
            if (before("do")) k = 1;
            else if (before("else") || memmem(s + line_start, i - line_start, "if (", 4)) k = 2;
            if (depth < 64) kind[depth] = k;
            depth++;
            if (k == 1) loops++;
            if (k == 2) conds++;
        } else if (c == '}') {
            if (depth > 0) {
                depth--;
                if (depth < 64) {
                    if (kind[depth] == 1) loops--;
                    if (kind[depth] == 2) conds--;
                }
            }
        } else if (c == 'c') {
            u32 cb, row, comp;
            size_t n = parse_cbref(s, len, i, &cb, &row, &comp);
            if (!n) continue;
            if (cb >= 3 && cb <= 17 && row < 4096 && comp < 4) {
                // Each enclosing loop multiplies the weight by 8 and each condition halves it, up
                // to six levels of each. A read inside one loop and one condition counts 4.0.
                int L = std::min(loops, 6), C = std::min(conds, 6);
                double wgt = 1.0;
                for (int k = 0; k < L; k++) wgt *= 8.0;
                for (int k = 0; k < C; k++) wgt *= 0.5;
                u16 off = (u16)(row * 16 + comp * 4);
                bool found = false;
                // Repeated reads of one word add up in a single candidate.
                for (Cand& cd : cands)
                    if (cd.cb == cb && cd.off == off) {
                        cd.weight += wgt;
                        found = true;
                        break;
                    }
                // At most 512 different words are tracked. Later new words are ignored, while
                // those already listed still gain weight.
                if (!found && cands.size() < 512) cands.push_back({(u8)cb, off, wgt});
            }
            // The loop's own increment supplies the last step past the reference.
            i += n - 1;
        }
    }
    if (cands.empty()) return;
    // The sort is stable, so words of equal weight keep their order in the text and the same
    // shader gets the same slots each time.
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.weight > b.weight; });
    size_t keep = std::min({(size_t)budget, cands.size(), (size_t)XLAT_MAX_PUSH});
    cands.resize(keep);

    TextBuf o;
    // last marks the start of the text not yet copied. A reference that was not promoted does not
    // move it, so that reference goes out unchanged with the next piece or with the tail.
    size_t last = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] != 'c') continue;
        u32 cb, row, comp;
        size_t n = parse_cbref(s, len, i, &cb, &row, &comp);
        if (!n) continue;
        for (size_t k = 0; k < keep; k++) {
            if (cands[k].cb == cb && row < 4096 && comp < 4 && cands[k].off == row * 16 + comp * 4) {
                tb_put(&o, s + last, i - last);
                sp(&o, "pcw[%zu]", k);
                last = i + n;
                break;
            }
        }
        i += n - 1;
    }
    tb_put(&o, s + last, len - last);
    // The old buffer is freed before text takes over the buffer of o. s pointed into the old one
    // and must not be used after this.
    tb_free(text);
    *text = o;
    r->push_count = (u8)keep;
    // Entry k names the buffer and byte offset whose value belongs in `pcw[k]`, so its order must
    // match the numbering used in the rewrite above.
    for (size_t k = 0; k < keep; k++) {
        r->push_cb[k] = cands[k].cb;
        r->push_off[k] = cands[k].off;
    }
    // Vertex words start at byte 0 and fragment words at push_base, which keeps the two stages'
    // ranges apart.
    r->push_base = (u16)(x->stage == XLAT_FRAGMENT ? maxwell_cfg.push_base : 0);
}

// ---------------------------------------------------------------------------------------------
// Prelude texts

static const char k_prelude[] =
    "#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require\n"
    "#extension GL_KHR_shader_subgroup_basic : require\n"
    "#extension GL_KHR_shader_subgroup_shuffle : require\n"
    "#extension GL_KHR_shader_subgroup_shuffle_relative : require\n"
    "#define cbr(cb, off) cb[min(uint(off) >> 4, uint(cb.length() - 1))][(uint(off) >> 2) & 3u]\n"
    "uint as_u(uint v) { return v; }\nuint as_u(int v) { return uint(v); }\n"
    "uint as_u(float v) { return floatBitsToUint(v); }\nuvec2 as_u(vec2 v) { return floatBitsToUint(v); }\n"
    "uvec4 as_u(vec4 v) { return floatBitsToUint(v); }\n"
    "float as_f(float v) { return v; }\nfloat as_f(uint v) { return uintBitsToFloat(v); }\n"
    "float as_f(int v) { return intBitsToFloat(v); }\nvec2 as_f(uvec2 v) { return uintBitsToFloat(v); }\n"
    "vec4 as_f(uvec4 v) { return uintBitsToFloat(v); }\n"
    "int as_i(int v) { return v; }\nint as_i(uint v) { return int(v); }\n"
    "int as_i(float v) { return floatBitsToInt(v); }\n"
    "uint sx8(uint v) { return uint(bitfieldExtract(int(v), 0, 8)); }\n"
    "int sx8(int v) { return bitfieldExtract(v, 0, 8); }\n"
    "uint sx16(uint v) { return uint(bitfieldExtract(int(v), 0, 16)); }\n"
    "int sx16(int v) { return bitfieldExtract(v, 0, 16); }\n"
    "float saturate(float v) { return isnan(v) ? 0.0f : clamp(v, 0.0f, 1.0f); }\n"
    "vec2 saturate(vec2 v) { return vec2(saturate(v.x), saturate(v.y)); }\n"
    "float fmin(float a, float b) { return isnan(a) ? b : isnan(b) ? a : min(a, b); }\n"
    "float fmax(float a, float b) { return isnan(a) ? b : isnan(b) ? a : max(a, b); }\n"
    "uint clz(uint v) { return v == 0u ? 32u : uint(31 - findMSB(v)); }\n"
    "uint popcount(uint v) { return uint(bitCount(v)); }\n"
    "uint mulhi(uint a, uint b) { uint h, l; umulExtended(a, b, h, l); return h; }\n"
    "int mulhi(int a, int b) { int h, l; imulExtended(a, b, h, l); return h; }\n"
    "uint bfe_u(uint v, uint c) { uint p = c & 0xFFu, l = (c >> 8) & 0xFFu;\n"
    "  if (l == 0u || p >= 32u) return 0u; l = min(l, 32u - p);\n"
    "  return uint(bitfieldExtract(v, int(p), int(l))); }\n"
    "int bfe_s(int v, uint c) { uint p = c & 0xFFu, l = (c >> 8) & 0xFFu;\n"
    "  if (l == 0u) return 0; if (p >= 32u) return v < 0 ? -1 : 0; l = min(l, 32u - p);\n"
    "  return bitfieldExtract(v, int(p), int(l)); }\n"
    "int bfe_s(uint v, uint c) { return bfe_s(int(v), c); }\n"
    "uint bfi(uint ins, uint c, uint base) { uint p = c & 0xFFu, l = (c >> 8) & 0xFFu;\n"
    "  if (l == 0u || p >= 32u) return base; l = min(l, 32u - p);\n"
    "  return bitfieldInsert(base, ins, int(p), int(l)); }\n"
    "float fswzadd(float a, float b, uint swz, uint lane) { uint m = (swz >> ((lane & 3u) * 2u)) & 3u;\n"
    "  return a * (m == 1u ? -1.0f : (m == 3u ? 0.0f : 1.0f)) + b * (m == 2u ? -1.0f : 1.0f); }\n"
    "ivec2 rsc(ivec2 c, vec4 s) { if (s.x == 1.0f && s.y == 1.0f) return c;\n"
    "  return ivec2(floor((vec2(c) + 0.5f) * s.xy)); }\n"
    "ivec2 rsc(uvec2 c, vec4 s) { return rsc(ivec2(c), s); }\n"
    "vec2 uvs(vec2 uv, vec4 s) { if (s.z == 1.0f && s.w == 1.0f) return uv; return min(uv, vec2(1.0f)) * s.zw; }\n";

// Converts a half with integer operations, apart from subnormals, which are scaled by 2^-24.
// Normal values have the exponent moved from bias 15 to 127 by adding 112: 0x3C00 has exponent 15
// and becomes 0x3F800000, 1.0f. Infinities and NaNs keep their mantissa bits.
static const char k_h2f_exact[] =
    "float h2f(uint h) { uint e = (h >> 10) & 31u, m = h & 1023u; float s = (h & 0x8000u) != 0u ? -1.0f : 1.0f;\n"
    "  if (e == 0u) return s * float(m) * 5.9604644775390625e-8;\n"
    "  if (e == 31u) return uintBitsToFloat(((h & 0x8000u) << 16) | 0x7F800000u | (m << 13));\n"
    "  return uintBitsToFloat(((h & 0x8000u) << 16) | ((e + 112u) << 23) | (m << 13)); }\n"
    "vec2 unpack_h2(uint v) { return vec2(h2f(v & 0xFFFFu), h2f(v >> 16)); }\n";
// Each half is unpacked on its own: Mesa folds the high half of unpackHalf2x16 of a constant
// (a half immediate) to 0.
static const char k_h2f_native[] =
    "float h2f(uint h) { return unpackHalf2x16(h).x; }\n"
    "vec2 unpack_h2(uint v) { return vec2(unpackHalf2x16(v).x, unpackHalf2x16(v >> 16).x); }\n";
// Must follow one of the h2f texts, since hx calls unpack_h2. In hpack, merge 2 replaces only the
// low half of old and merge 3 only the high half. In prmt each nibble of sel picks a byte, 0 to 3
// from a and 4 to 7 from b, so sel 0x3210 returns a.
static const char k_prelude_half[] =
    "vec2 hx(uint v, uint swz) { vec2 h = unpack_h2(v); if (swz == 1u) return vec2(uintBitsToFloat(v));\n"
    "  if (swz == 2u) return h.xx; if (swz == 3u) return h.yy; return h; }\n"
    "uint hpack(vec2 r, uint merge, uint old) { if (merge == 1u) return floatBitsToUint(r.x);\n"
    "  uint p = packHalf2x16(r); if (merge == 2u) return (old & 0xFFFF0000u) | (p & 0xFFFFu);\n"
    "  if (merge == 3u) return (old & 0xFFFFu) | (p & 0xFFFF0000u); return p; }\n"
    "uint prmt(uint a, uint b, uint sel) { uint r = 0u; for (uint i = 0u; i < 4u; i++) {\n"
    "  uint s = (sel >> (4u * i)) & 7u; uint v = s < 4u ? (a >> (8u * s)) & 0xFFu : (b >> (8u * (s - 4u))) & 0xFFu;\n"
    "  r |= v << (8u * i); } return r; }\n";
// A fine derivative is the difference between the two pixels of a pair, so adding it on the even
// side or subtracting it on the odd side gives the neighbour's value. With 2 on the even pixel and
// 5 on the odd one, d is 3: the even side gets 5 and the odd side 2.
static const char k_qswap[] =
    "float qswap1(float v) { float d = dFdxFine(v); return (int(gl_FragCoord.x) & 1) == 0 ? v + d : v - d; }\n"
    "float qswap2(float v) { float d = dFdyFine(v); return (int(gl_FragCoord.y) & 1) == 0 ? v + d : v - d; }\n"
    "float qswap3(float v) { return qswap2(qswap1(v)); }\n";

// ---------------------------------------------------------------------------------------------
// Guest-memory declarations

static void gmem_decls(XlatCtx* x, TextBuf* o, int sset, int cset) {
    // Guest memory comes in three layouts: a single buffer, a fixed set of chunk buffers, or
    // chunks reached by address. Each defines the same macros, GMR for reads and GMW, GMAND and
    // GMOR for writes, so the body does not depend on the layout. Indices count 32-bit words.
    const MaxwellConfig& c = maxwell_cfg;
    // The write macros are defined only when the shader writes guest memory, so they never meet a
    // readonly buffer.
    const char* ro = x->res->gmem_written ? "" : "readonly ";
    bool wr = x->res->gmem_written;
    u32 s = c.gmem_chunk_shift;
    if (s == 0) {
        sp(o, "layout(std430, set = %d, binding = %d) %sbuffer GMem { uint w[]; } gmem_;\n", sset, 17, ro);
        sp(o, "#define GMR(i) gmem_.w[i]\n");
        if (wr)
            sp(o, "#define GMW(i, v) gmem_.w[i] = (v)\n#define GMAND(i, m) atomicAnd(gmem_.w[i], m)\n"
                  "#define GMOR(i, m) atomicOr(gmem_.w[i], m)\n");
        return;
    }
    if (s < 2) s = 2;
    // The chunk shift is in bytes, while shader indices are in words, hence s - 2. With s = 20,
    // wsh is 18 and the mask 0x3ffff: word 0x40001 is word 1 of chunk 1. The minimum of 2 above
    // keeps wsh from going below zero.
    u32 wsh = s - 2, wmask = (u32)((1ull << wsh) - 1);
    if (!c.gmem_lazy) {
        // Rounded up, so a partly filled last chunk gets a buffer too: 5 MiB in chunks of 4 MiB
        // makes 2.
        u64 nchunks = (c.gmem_size + (1ull << s) - 1) >> s;
        for (u64 k = 0; k < nchunks; k++)
            sp(o, "layout(std430, set = %d, binding = %d) %sbuffer GMem%d { uint w[]; } gmem%d_;\n", cset, (int)k, ro,
               (int)k, (int)k);
        sp(o, "uint GMR_(uint i) { uint c = i >> %uu, o = i & 0x%xu;\n", wsh, wmask);
        // The chunk is chosen by comparing against constants. An index past the last chunk reads
        // as 0, and the write helpers below then do nothing.
        for (u64 k = 0; k < nchunks; k++) sp(o, "  if (c == %du) return gmem%d_.w[o];\n", (int)k, (int)k);
        sp(o, "  return 0u; }\n#define GMR(i) GMR_(i)\n");
        if (wr) {
            static const char* const names[3] = {"GMW_", "GMAND_", "GMOR_"};
            // These are format strings: %d receives the chunk number. The order must match names.
            static const char* const ops[3] = {"gmem%d_.w[o] = v", "atomicAnd(gmem%d_.w[o], v)", "atomicOr(gmem%d_.w[o], v)"};
            for (int f = 0; f < 3; f++) {
                sp(o, "void %s(uint i, uint v) { uint c = i >> %uu, o = i & 0x%xu;\n", names[f], wsh, wmask);
                for (u64 k = 0; k < nchunks; k++) {
                    char op[96];
                    fmt_to(op, sizeof op, ops[f], (int)k);
                    sp(o, "  if (c == %du) { %s; return; }\n", (int)k, op);
                }
                sp(o, "}\n");
            }
            sp(o, "#define GMW(i, v) GMW_(i, v)\n#define GMAND(i, m) GMAND_(i, m)\n#define GMOR(i, m) GMOR_(i, m)\n");
        }
        return;
    }
    // Lazily imported chunks reached through buffer device addresses.
    sp(o, "layout(std140, set = %d, binding = %d) uniform GChunks { uvec4 gchunk[%d]; };\n", cset, 0, 1024);
    sp(o, "layout(buffer_reference, std430, buffer_reference_align = 4) %sbuffer GW { uint w[]; };\n", ro);
    // Recording misses needs atomic writes. A fragment shader without early tests gets them only
    // if gmem_fs_miss asks for it or it writes guest memory anyway; otherwise gmiss is an empty
    // function, so that the calls below still compile.
    bool counting = x->stage != XLAT_FRAGMENT || c.gmem_fs_miss || wr || glsl_early_tests(x);
    if (counting) {
        sp(o, "layout(std430, set = %d, binding = %d) buffer GMiss { uint n[%d]; uint w[%d]; } gmiss_;\n", cset, 1, 1024,
           1024);
        // n counts the misses in each chunk, and w keeps the lowest word index that missed.
        sp(o, "void gmiss(uint c, uint i) { atomicAdd(gmiss_.n[c], 1u); atomicMin(gmiss_.w[c], i); }\n");
    } else {
        sp(o, "void gmiss(uint c, uint i) { }\n");
    }
    sp(o, "#define GMC(i) ((i) >> %uu)\n#define GMO(i) ((i) & 0x%xu)\n", wsh, wmask);
    bool graphics = x->stage != XLAT_COMPUTE;
    if (graphics) {
        // Graphics stages try four direct windows before the chunk table. In each entry x is the
        // window's first word index and y its length in words.
        sp(o, "layout(push_constant) uniform GDirect { uvec4 gd[%d]; };\n", 4);
        for (int k = 0; k < 4; k++)
            sp(o, "layout(std430, set = %d, binding = %d) %sbuffer GDir%d { uint w[]; } gdir%d_;\n", 2, 2 + k, ro, k, k);
    }
    // Describes one generated accessor: its signature, the access itself, and what it returns on a
    // miss. last is the highest word offset it touches, and wonly marks accessors that need a
    // writable buffer.
    struct Acc {
        const char *sig, *body, *fallback;
        int last;
        bool wonly;
    };
    static const Acc acc[8] = {
        {"uint GMR1(uint i)", "return p.w[o];", "return 0u;", 0, false},
        {"uvec2 GMR2(uint i)", "return uvec2(p.w[o], p.w[o + 1u]);", "return uvec2(0u);", 1, false},
        {"uvec4 GMR4(uint i)", "return uvec4(p.w[o], p.w[o + 1u], p.w[o + 2u], p.w[o + 3u]);", "return uvec4(0u);", 3, false},
        {"void GMW1(uint i, uint v)", "p.w[o] = v; return;", "", 0, true},
        {"void GMW2(uint i, uvec2 v)", "p.w[o] = v.x; p.w[o + 1u] = v.y; return;", "", 1, true},
        {"void GMW4(uint i, uvec4 v)", "p.w[o] = v.x; p.w[o + 1u] = v.y; p.w[o + 2u] = v.z; p.w[o + 3u] = v.w; return;", "", 3, true},
        {"void GMAND1(uint i, uint v)", "atomicAnd(p.w[o], v); return;", "", 0, true},
        {"void GMOR1(uint i, uint v)", "atomicOr(p.w[o], v); return;", "", 0, true},
    };
    for (const Acc& a : acc) {
        if (a.wonly && !wr) continue;
        sp(o, "%s { uint o;", a.sig);
        if (graphics) {
            for (int k = 0; k < 4; k++) {
                // The body with "p." spelled as the direct window's buffer.
                TextBuf b;
                // Only a `p` that begins a name and is followed by a dot is replaced; the dot
                // itself is copied on the next round. For window 2, `return p.w[o];` becomes
                // `return gdir2_.w[o];`.
                for (const char* q = a.body; *q; q++) {
                    if (*q == 'p' && q[1] == '.' && (q == a.body || !id_char(q[-1]))) sp(&b, "gdir%d_", k);
                    else tb_put(&b, q, 1);
                }
                // The subtraction is unsigned, so an index below the window wraps to a huge
                // number: 5 - 8 is 0xFFFFFFFD. One comparison then checks both ends.
                sp(o, " o = i - gd[%d].x; if (o < gd[%d].y) { %s }", k, k, b.p);
                tb_free(&b);
            }
        }
        char last[32];
        // The bounds test uses the last word of the access, so a four-word read checks o + 3 and
        // is refused as a whole if it would run past the chunk.
        if (a.last == 0) fmt_to(last, sizeof last, "o");
        else fmt_to(last, sizeof last, "o + %du", a.last);
        // In a chunk entry x and y are the low and high halves of the address and z is the number
        // of valid words. An entry with z = 0 fails the test, so the access is passed to gmiss and
        // then reads zero or is dropped.
        sp(o,
           " uint c = GMC(i); o = GMO(i); uvec4 e = gchunk[c]; if (%s < e.z) { GW p = GW((uint64_t(e.y) << 32) | "
           "uint64_t(e.x)); %s } gmiss(c, i); %s }\n",
           last, a.body, a.fallback);
    }
    sp(o, "#define GMR(i) GMR1(i)\n");
    if (wr) sp(o, "#define GMW(i, v) GMW1(i, v)\n#define GMAND(i, m) GMAND1(i, m)\n#define GMOR(i, m) GMOR1(i, m)\n");
}

// ---------------------------------------------------------------------------------------------
// Assembly

static const char* type_name(u8 t) { return t == 1 ? "ivec4" : t == 2 ? "uvec4" : "vec4"; }
static const char* scalar_name(u8 t) { return t == 1 ? "int" : t == 2 ? "uint" : "float"; }

// Turns the finished body into a complete shader and fills in the interface fields of the result.
// The body is rewritten and promoted first because the declarations depend on what that finds.
// Returns a malloc'd string that the caller must free, or null once an error has been recorded.
char* glsl_output(XlatCtx* x, TextBuf* body) {
    XlatResult* r = x->res;
    const MaxwellConfig& c = maxwell_cfg;
    const XlatEnv& env = xlat_env();
    // A scratch buffer has to be handed back on every way out, the failing ones included.
    TextBuf rw = tb_scratch_take(TB_REWRITE);
    if (!glsl_rewrite(x, body->p, body->len, &rw)) {
        tb_scratch_give(TB_REWRITE, &rw);
        return nullptr;
    }
    push_promote(x, &rw);
    // Constant buffer b uses binding b, and 17 is also the binding of the single guest-memory
    // buffer, so the two cannot be used together.
    if (r->gmem_used && (r->cb_used >> 17) & 1) fail(x, "cbuf %d clashes with gmem", 17);
    else if (r->cb_used >> XLAT_MAX_CB) fail(x, "cbuf index out of range");
    // GLSL has no shadow sampler for 3D textures; the `sampler3D` entry in the shadow table below
    // just fills that position.
    for (int s = 0; s < r->tex_count && !x->failed; s++)
        if (r->tex[s].type == 2 && r->tex[s].shadow) fail(x, "3d shadow texture");
    if (x->failed) {
        tb_scratch_give(TB_REWRITE, &rw);
        return nullptr;
    }

    const u32 st = x->stage;
    // Vertex and compute resources live in set 0 and fragment ones in set 1. Guest-memory chunks
    // have a set of their own: 2 for graphics, 1 for compute.
    const int sset = st == XLAT_FRAGMENT ? 1 : 0;
    const int cset = st == XLAT_COMPUTE ? 1 : 2;
    TextBuf o = tb_scratch_take(TB_OUTPUT);
    sp(&o, "#version 460\n");
    // Extension lines must come before any ordinary GLSL, so this cannot move below the prelude.
    if (r->gmem_used && c.gmem_chunk_shift && c.gmem_lazy) sp(&o, "#extension GL_EXT_buffer_reference : require\n");
    tb_put(&o, k_prelude, sizeof k_prelude - 1);
    bool exact = st == XLAT_VERTEX || env.exact_h2f;
    if (exact) tb_put(&o, k_h2f_exact, sizeof k_h2f_exact - 1);
    else tb_put(&o, k_h2f_native, sizeof k_h2f_native - 1);
    tb_put(&o, k_prelude_half, sizeof k_prelude_half - 1);
    if (x->quad_swaps) tb_put(&o, k_qswap, sizeof k_qswap - 1);
    // These macros must follow the prelude: defined earlier, they would rewrite the definitions of
    // fmin, fmax and saturate themselves. They trade the NaN handling of those functions for the
    // plain built-ins.
    if (c.glsl_fast_minmax == 1) sp(&o, "#define fmin min\n#define fmax max\n#define saturate(x) clamp((x), 0.0f, 1.0f)\n");

    // Constant buffers.
    for (int b = 0; b < XLAT_MAX_CB; b++) {
        if (!((r->cb_used >> b) & 1)) continue;
        // extent is in bytes and a row is 16 bytes, so an extent of 0x200 needs 32 rows. The
        // larger of both records is used, and at least one row, since an array cannot be empty.
        u32 rows = std::max<u32>(r->cb_extent[b] / 16, x->cb_rows[b]);
        rows = std::max<u32>(rows, 1);
        bool indexed = (r->cb_indexed >> b) & 1;
        // A run-time index may reach any row, so the array covers at least 64 KiB and cbr clamps
        // to its length. The size reported for such a buffer is 0 instead of a fixed one.
        if (indexed) rows = std::max<u32>(rows, 4096);
        sp(&o, "layout(std140, set = %d, binding = %d) uniform CB%d { uvec4 cb%d[%u]; };\n", sset, b, b, b, rows);
        r->cb_size[b] = indexed ? 0 : rows * 16;
    }
    if (r->push_count)
        sp(&o, "layout(push_constant) uniform PC { layout(offset = %u) uint pcw[%d]; };\n", r->push_base, r->push_count);
    if (r->gmem_used) gmem_decls(x, &o, sset, cset);
    // gmap holds up to 16 ranges, with their count in row 16. gfind turns a guest word index into
    // an index in gfast_: a range with x = 0x1000, y = 256 bytes and z = 64 maps 0x1010 to 80. No
    // match gives 0xFFFFFFFF.
    if (r->fast_used) {
        const char* ro = r->gmem_written ? "" : "readonly ";
        sp(&o, "layout(std140, set = %d, binding = %d) uniform GMap { uvec4 gmap[%d]; };\n", sset, 20, 17);
        sp(&o, "layout(std430, set = %d, binding = %d) %sbuffer GFast { uint w[]; } gfast_;\n", sset, 21, ro);
        sp(&o, "uint gfind(uint g) { for (uint i = 0u; i < min(gmap[16].x, 16u); i++) {\n"
               "  if (g >= gmap[i].x && g - gmap[i].x < gmap[i].y / 4u) return gmap[i].z + (g - gmap[i].x); }\n"
               "  return 0xFFFFFFFFu; }\n");
        // gfindw also stores gmap[16].y in a marker word for the range when the write falls inside
        // the span packed in w: a start byte in the low 8 bits and an end word above them. The - 3
        // admits the word that contains the start byte: start 6 includes word 1, bytes 4 to 7.
        if (r->gmem_written && !c.gmem_mirror)
            sp(&o, "uint gfindw(uint g) { for (uint i = 0u; i < min(gmap[16].x, 16u); i++) {\n"
                   "  if (g >= gmap[i].x && g - gmap[i].x < gmap[i].y / 4u) { uint o = g - gmap[i].x;\n"
                   "    if (int(o * 4u) >= int(gmap[i].w & 0xFFu) - 3 && o < (gmap[i].w >> 8)) gfast_.w[0x7fffc0u + i] = gmap[16].y;\n"
                   "    return gmap[i].z + o; } }\n"
                   "  return 0xFFFFFFFFu; }\n");
    }
    if (x->rscale_used && st != XLAT_VERTEX) {
        int n = (x->opt && x->opt->flip_x) ? 66 : 65 + r->rscale_extra;
        sp(&o, "layout(std140, set = %d, binding = 18) uniform RScale { vec4 rscale[%d]; };\n", sset, n);
        r->rscale_used = 1;
    }
    // Tinting needs red, green and blue of the first target to be written as floats. Debug capture
    // turns it off, because it would change the captured value.
    bool tint = st == XLAT_FRAGMENT && !x->dbg_capture && (r->out_mask & 7) == 7 && x->opt && x->opt->out_type[0] == 0;
    if (tint) {
        sp(&o, "layout(std140, set = %d, binding = 19) uniform Tint { vec4 ltint[4]; };\n", sset);
        if (c.glsl_tint_branch == 1) sp(&o, "layout(constant_id = %d) const bool RECOLOUR = false;\n", 100);
        r->tint = 1;
    }
    for (int s = 0; s < r->tex_count; s++) {
        const XlatTexSlot& t = r->tex[s];
        static const char* const plain[7] = {"sampler1D", "sampler2D", "sampler3D", "samplerCube", "sampler2DArray",
                                             "samplerCubeArray", "sampler1DArray"};
        static const char* const shadow[7] = {"sampler1DShadow", "sampler2DShadow", "sampler3D", "samplerCubeShadow",
                                              "sampler2DArrayShadow", "samplerCubeArrayShadow", "sampler1DArrayShadow"};
        u8 ty = t.type > 6 ? 1 : t.type;
        sp(&o, "layout(set = %d, binding = %d) uniform %s t%d;\n", sset, 32 + s, t.shadow ? shadow[ty] : plain[ty], s);
        // Every tsize returns three components whatever the texture type, which lets emit_txq read
        // x and y without knowing it. Missing dimensions are 1, and a 1D array has its layer count
        // in z.
        switch (ty) {
            case 0: sp(&o, "ivec3 tsize%d(int l) { return ivec3(textureSize(t%d, l), 1, 1); }\n", s, s); break;
            case 1:
            case 3: sp(&o, "ivec3 tsize%d(int l) { return ivec3(textureSize(t%d, l), 1); }\n", s, s); break;
            case 6: sp(&o, "ivec3 tsize%d(int l) { ivec2 z = textureSize(t%d, l); return ivec3(z.x, 1, z.y); }\n", s, s); break;
            default: sp(&o, "ivec3 tsize%d(int l) { return textureSize(t%d, l); }\n", s, s); break;
        }
    }
    // A face-space gradient of one texel at the wanted level along the minor axis `axis` of the
    // major axis of p: depth cube lookups reach an explicit level through textureGrad.
    if (x->tex_grad_used)
        sp(&o, "vec3 cube_grad(vec3 p, float lod, float size, int axis) { vec3 a = abs(p); float m = max(a.x, max(a.y, a.z));\n"
               "  vec3 e = a.x >= m ? (axis == 0 ? vec3(0.0f, 1.0f, 0.0f) : vec3(0.0f, 0.0f, 1.0f))\n"
               "         : a.y >= m ? (axis == 0 ? vec3(1.0f, 0.0f, 0.0f) : vec3(0.0f, 0.0f, 1.0f))\n"
               "         : (axis == 0 ? vec3(1.0f, 0.0f, 0.0f) : vec3(0.0f, 1.0f, 0.0f));\n"
               "  return e * (2.0f * m * exp2(lod) / size); }\n");

    // Stage interface.
    u32 in_mask = x->in_mask, out_mask = st == XLAT_VERTEX ? x->out_mask : r->out_mask;
    if (st == XLAT_COMPUTE) {
        // The workgroup size comes from specialization constants 0 to 2, so it is set when the
        // pipeline is created.
        sp(&o, "layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;\n");
    } else if (st == XLAT_FRAGMENT) {
        for (int l = 0; l < 32; l++) {
            if (!((in_mask >> l) & 1)) continue;
            // An input takes one interpolation qualifier, and flat wins when both masks have the
            // bit.
            const char* q = ((x->flat_mask >> l) & 1) ? "flat " : ((x->noperspective_mask >> l) & 1) ? "noperspective " : "";
            sp(&o, "layout(location = %d) %sin vec4 v%d;\n", l, q, l);
        }
        // out_mask has four bits per target, one for each component, so bits 4 to 7 belong to
        // target 1. A target with no bit set is not declared.
        for (int t = 0; t < 8; t++)
            if ((r->out_mask >> (4 * t)) & 15)
                sp(&o, "layout(location = %d) out %s c%d;\n", t, type_name(x->opt ? x->opt->out_type[t] : 0), t);
        if (glsl_early_tests(x)) sp(&o, "layout(early_fragment_tests) in;\n");
    } else {
        for (int l = 0; l < 32; l++)
            if ((in_mask >> l) & 1) sp(&o, "layout(location = %d) in %s a%d;\n", l, type_name(x->opt ? x->opt->attr_type[l] : 0), l);
        // Keeps the position bit-identical between shaders that compute it the same way, so that
        // passes which compare depth for equality agree.
        sp(&o, "invariant gl_Position;\nprecise gl_Position;\n");
        for (int l = 0; l < 32; l++)
            if ((out_mask >> l) & 1) sp(&o, "layout(location = %d) out vec4 v%d;\n", l, l);
    }

    sp(&o, "void main() {\n");
    if (st == XLAT_VERTEX) {
        // Outputs start at (0, 0, 0, 1), so components the body does not write still have a
        // defined value.
        sp(&o, "  gl_Position = vec4(0, 0, 0, 1);\n");
        for (int l = 0; l < 32; l++)
            if ((out_mask >> l) & 1) sp(&o, "  v%d = vec4(0, 0, 0, 1);\n", l);
        if (r->psize_written) sp(&o, "  gl_PointSize = 0.0f;\n");
    }
    // Just the marked registers are declared, and they start at zero, so a read before the first
    // write is defined.
    for (int i = 0; i < 256; i++)
        if (x->reg_used[i]) sp(&o, "  uint r%d = 0u;\n", i);
    if (x->stap_used[0] || x->stap_used[1]) shadow_taps(x, &o);
    for (int i = 0; i < 7; i++)
        if (x->pred_used[i]) sp(&o, "  bool p%d = false;\n", i);
    if (x->cc_used) sp(&o, "  uint cc = 0u; bool ccz = false, ccs = false;\n");
    if (x->lmem_used)
        sp(&o, "  uint lmem[%u]; for (int li_ = 0; li_ < %u; li_++) lmem[li_] = 0u;\n", x->lmem_words, x->lmem_words);
    if (x->dbg_capture) sp(&o, "  float dbgv = %s;\n", c.dbg_pc == -1 ? "1.0f" : "-1.0f");

    // The body takes one of three shapes: structured code that stands as it is, a switch over pc
    // inside a loop when it has jumps, or a straight line.
    if (x->structured) {
        for (int g = 0; g < x->goto_flags; g++) sp(&o, "  bool g%d = false;\n", g);
        if (x->brx_t_used)
            for (int k = 0; k < x->brx_count; k++) sp(&o, "  uint brx_t%d = 0u;\n", k);
        tb_put(&o, rw.p, rw.len);
    } else if (x->branchy) {
        if (x->static_stacks) {
            // Execution starts at address 8 because the first word of each group of four is not an
            // instruction; emit_brx skips it in the same way.
            sp(&o, "  uint pc = 8u;\n");
        } else if (c.glsl_stack_vars == 1) {
            sp(&o, "  uint pc = 8u; uint ssy_n = 0u, pbk_n = 0u, pcnt_n = 0u;\n");
            for (const char* s : {"ssy", "pbk", "pcnt"}) {
                sp(&o, "  uint");
                for (int i = 0; i < 16; i++) sp(&o, "%s %s%d = 0u", i ? "," : "", s, i);
                sp(&o, ";\n");
            }
        } else {
            sp(&o, "  uint pc = 8u; uint ssy[16]; uint ssy_n = 0u; uint pbk[16]; uint pbk_n = 0u; uint pcnt[16]; uint pcnt_n = 0u;\n");
        }
        sp(&o, "  bool exit_now = false;\n");
        // `continue` in a case returns here for the next jump, and each one counts towards the
        // limit. A shader that would loop without end stops after 100000 rounds.
        sp(&o, "  for (uint guard = 0u; guard < 100000u; guard++) {\n  switch (pc) {\n");
        tb_put(&o, rw.p, rw.len);
        // Running off the last case ends the shader. So does a pc that no case has, such as the 0
        // that a pop of an empty array stack produces.
        sp(&o, "    exit_now = true; break;\n  default: exit_now = true; break;\n  }\n  if (exit_now) break;\n  }\n");
    } else {
        // The loop body runs once; it exists so that the `break` written by emit_exit skips the
        // rest of the body and still reaches the output code below.
        sp(&o, "  do {\n");
        tb_put(&o, rw.p, rw.len);
        sp(&o, "  } while (false);\n");
    }

    if (st == XLAT_FRAGMENT) {
        // Colours are read from consecutive registers, counting only enabled components: with
        // out_mask 0x17, target 0 takes r0 to r2 and target 1 takes r3.
        u32 k = 0;
        for (int t = 0; t < 8; t++) {
            u8 ty = x->opt ? x->opt->out_type[t] : 0;
            for (int comp = 0; comp < 4; comp++) {
                if (!((r->out_mask >> (4 * t + comp)) & 1)) continue;
                if (x->dbg_capture) {
                    sp(&o, "  c%d[%d] = %s(%s);\n", t, comp, scalar_name(ty), comp < 3 ? "dbgv" : "1.0f");
                } else if (k >= 255 || !x->reg_used[k]) {
                    // A register that was not marked has no declaration, so the component is
                    // written as zero instead of naming it.
                    sp(&o, "  c%d[%d] = 0;\n", t, comp);
                } else if (ty == 1 || ty == 2) {
                    // Integer targets convert the register value, while float targets reinterpret
                    // its bits.
                    sp(&o, "  c%d[%d] = %s(r%u);\n", t, comp, scalar_name(ty), k);
                } else {
                    sp(&o, "  c%d[%d] = as_f(r%u);\n", t, comp, k);
                }
                k++;
            }
        }
        if (x->ao_white) sp(&o, "  if (rscale[65][2] > 0.0f) c0 = vec4(1.0f);\n");
        if (tint) {
            sp(&o, "  if (ltint[0].w > 0.0f) { vec3 g = c0.rgb; float l = dot(g, vec3(0.299f, 0.587f, 0.114f));\n"
                   "    c0.rgb = mix(g, ltint[0].rgb * pow(l, ltint[1].w) + ltint[1].rgb * l, ltint[0].w); }\n");
            if (c.glsl_tint_branch == 1) sp(&o, "  if (RECOLOUR) { if (false) {}\n");
            emit_recolour(&o, "c0", "vec3", "vec4");
            if (c.glsl_tint_branch == 1) sp(&o, "  }\n");
        }
        if (x->depth_written) {
            // Depth is in the second register after the colours: with four components k is 4 and
            // depth comes from r5. The fallback writes the rasterized depth, because a shader that
            // assigns gl_FragDepth anywhere must assign it on every path.
            if (k + 1 < 255 && x->reg_used[k + 1]) sp(&o, "  gl_FragDepth = as_f(r%u);\n", k + 1);
            else sp(&o, "  gl_FragDepth = gl_FragCoord.z;\n");
        }
    } else if (st == XLAT_VERTEX && x->opt) {
        if (x->opt->flip_y) sp(&o, "  gl_Position.y = -gl_Position.y;\n");
        if (x->opt->flip_x) sp(&o, "  gl_Position.x = -gl_Position.x;\n");
        // Moves depth from the range -w..w to 0..w: z = -w becomes 0 and z = w stays w. The
        // adjustments come after the body, so they apply once whichever way it ended.
        if (x->opt->remap_depth) sp(&o, "  gl_Position.z = (gl_Position.z + gl_Position.w) * 0.5f;\n");
    }
    sp(&o, "}\n");
    tb_scratch_give(TB_REWRITE, &rw);

    r->in_mask = in_mask;
    // For fragment shaders r->out_mask was an input to this function, so only the vertex stage
    // writes it back.
    if (st == XLAT_VERTEX) r->out_mask = out_mask;
    // The text is copied so that the scratch buffer can be given back for reuse. The extra byte
    // holds the terminator.
    char* text = (char*)malloc(o.len + 1);
    if (!text) abort();
    memcpy(text, o.p, o.len + 1);
    tb_scratch_give(TB_OUTPUT, &o);
    return text;
}

// Hands the body's buffer to the caller without copying. Clearing body gives the buffer a single
// owner, so a later free of body cannot release it again.
char* dialect_output(XlatCtx* x, TextBuf* body) {
    (void)x;
    // The dialect body as it stands: no caller asks for a wrapped form of it.
    char* t = body->p;
    *body = TextBuf{};
    return t;
}
