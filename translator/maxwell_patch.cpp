// Fixed corrections for a few of the game's own shaders, most of them tied to the render scale,
// and the tint's recolour code of fragment shaders that write colour target 0. The instruction
// patches recognise their shaders by exact words at fixed positions; a shader that does not
// match is left alone.
#include <cstdio>

#include "translator/maxwell_internal.h"

namespace {

struct WordAt {
    u32 index;
    u64 value;
};

// The light-tile compute shader: its three tile-size products are scaled back to the game's
// resolution.
const WordAt k_light_tiles[] = {
    {49, 0x5c68100000970309ull}, {51, 0x5c68100000d7030dull},
    {53, 0x5c6810000087030bull}, {54, 0x5c68100000470303ull},
};

// Ambient-occlusion grid fragment shaders, first form: the grid coordinates are scaled.
const WordAt k_ao_first[] = {
    {1, 0x4c98079404c70005ull},  {3, 0x4c98079404d70009ull},  {6, 0x5080000000470505ull},
    {7, 0x5080000000470909ull},  {10, 0x5c68100000470500ull}, {11, 0x5c68100000870901ull},
};

// Second form: the sample offsets are pulled towards the centre at high render scales.
const WordAt k_ao_second[] = {
    {1, 0xe003ff890ff7ff13ull},  {2, 0xe003ff894ff7ff15ull},  {3, 0xe003ff880ff7ff0cull},
    {5, 0xe003ff884ff7ff0dull},  {6, 0xe003ff8a0ff7ff08ull},  {7, 0xe003ff8a4ff7ff09ull},
    {9, 0xe003ff8b0ff7ff04ull},  {10, 0xe003ff8b4ff7ff05ull}, {11, 0xe003ff8c0ff7ff00ull},
    {13, 0xe003ff8c4ff7ff01ull}, {14, 0xd832008101571312ull},
};

// Pairs (sample register, centre register) of the second AO form.
const u32 k_ao_pairs[8][2] = {{19, 8}, {21, 9}, {12, 8}, {13, 9}, {4, 8}, {5, 9}, {0, 8}, {1, 9}};

template <size_t N>
bool matches(const u64* words, u32 count, const WordAt (&tab)[N]) {
    for (const WordAt& m : tab)
        if (m.index >= count || words[m.index] != m.value) return false;
    return true;
}

// Entry 65 of the render-scale table carries the patches' own factors.
void want_extra_rscale(XlatCtx* x) {
    x->rscale_used = true;
    x->res->rscale_extra = 1;
}

}  // namespace

void light_tiles_fix(XlatCtx* x, const u64* words, u32 count, u32 pc) {
    if (x->stage != XLAT_COMPUTE || count < 55 || (pc != 408 && pc != 424)) return;
    if (!matches(words, count, k_light_tiles)) return;
    u32 rd = f_rd(words[pc / 8]);
    if (rd == RZ) return;
    // Rd times c4[27].w times c4[28].y divided by c4[28].x.
    OpText a, b, c;
    cbuf_ref(x, 4, 27 * 16 + 12, nullptr, a);
    cbuf_ref(x, 4, 28 * 16 + 4, nullptr, b);
    cbuf_ref(x, 4, 28 * 16 + 0, nullptr, c);
    use_reg(x, rd);
    sp(x->out,
       "    r%u = as_type<uint>(as_type<float>(r%u) * (as_type<float>(%s) * as_type<float>(%s) / "
       "as_type<float>(%s)));\n",
       rd, rd, a, b, c);
}

void ao_grid_fix(XlatCtx* x, const u64* words, u32 count, u32 pc) {
    if (x->stage != XLAT_FRAGMENT) return;
    bool no_grid = xlat_env().ao_no_grid;
    if ((pc == 80 || pc == 88) && count >= 12 && matches(words, count, k_ao_first)) {
        want_extra_rscale(x);
        x->ao_white = true;
        if (no_grid) return;
        u32 rd = f_rd(words[pc / 8]);
        use_reg(x, rd);
        sp(x->out, "    r%u = as_type<uint>(as_type<float>(r%u) * rscale[0][%d]);\n", rd, rd, pc == 80 ? 0 : 1);
        return;
    }
    if (pc == 104 && count >= 15 && !no_grid && matches(words, count, k_ao_second)) {
        want_extra_rscale(x);
        sp(x->out, "    if (rscale[65][1] > 1.0f) {\n");
        for (const auto& p : k_ao_pairs) {
            use_reg(x, p[0]);
            use_reg(x, p[1]);
            sp(x->out,
               "      r%u = as_type<uint>(as_type<float>(r%u) + (as_type<float>(r%u) - as_type<float>(r%u)) / "
               "rscale[65][1]);\n",
               p[0], p[1], p[0], p[1]);
        }
        sp(x->out, "    }\n");
    }
}

void shadow_taps(XlatCtx* x, TextBuf* out) {
    // The taps are offsets in texels of the shadow map: divide them by its render scale.
    int s = -1;
    for (int i = 0; i < x->res->tex_count && s < 0; i++)
        if (x->res->tex[i].type == 4 && x->res->tex[i].shadow) s = i;
    for (int k = 0; k < 2; k++) {
        if (!x->stap_used[k]) continue;
        if (s >= 0 && x->rscale_used)
            sp(out, "  uint stap%d = floatBitsToUint(uintBitsToFloat(cb4[36][%d]) / rscale[%d][0]);\n", k, k, s + 1);
        else
            sp(out, "  uint stap%d = cb4[36][%d];\n", k, k);
    }
}

// One hue window of the recolour: weight by hue distance and saturation, then the shifted
// colour back in RGB. b is the window's first ltint entry (its factors), n = b + 1 its window.
static void emit_recolour_window(TextBuf* out, const char* v3, int b, const char* result, const char* weight) {
    int n = b + 1;
    sp(out, "    float rc_sd%d = fract(rc_hh0 - ltint[%d].x + 0.5f) - 0.5f, rc_dh%d = abs(rc_sd%d);\n", b, n, b, b);
    sp(out,
       "    float %s = (ltint[%d].y >= 0.5f ? 1.0f : 1.0f - smoothstep(ltint[%d].y * 0.6f, ltint[%d].y, rc_dh%d)) *\n"
       "              smoothstep(ltint[%d].z * 0.5f, ltint[%d].z + 1e-4f, rc_ss0);\n",
       weight, n, n, n, b, n, n);
    sp(out,
       "    float rc_hh%d = fract(ltint[%d].x + ltint[%d].x + rc_sd%d * ltint[%d].w), rc_ss%d = clamp(rc_ss0 * "
       "ltint[%d].y, 0.0f, 1.0f);\n",
       n, n, b, b, n, n, b);
    sp(out, "    float rc_vv%d = min(rc_vv0 * ltint[%d].z, max(rc_vv0, 1.0f));\n", n, b);
    sp(out,
       "    %s rc_k%d = clamp(abs(fract(%s(rc_hh%d) + %s(1.0f, 2.0f / 3.0f, 1.0f / 3.0f)) * 6.0f - %s(3.0f)) - "
       "%s(1.0f), %s(0.0f), %s(1.0f));\n",
       v3, b, v3, n, v3, v3, v3, v3, v3);
    sp(out, "    %s %s = pow(rc_vv%d * mix(%s(1.0f), rc_k%d, %s(rc_ss%d)), %s(2.2f));\n", v3, result, n, v3, b, v3, n,
       v3);
}

void emit_recolour(TextBuf* out, const char* t, const char* v3, const char* v4) {
    sp(out, "  else if (ltint[0].w < 0.0f) {\n");
    sp(out, "    %s rc_g = pow(max(%s.rgb, %s(0.0f)), %s(1.0f / 2.2f));\n", v3, t, v3, v3);
    sp(out, "    %s rc_K = %s(0.0f, -1.0f / 3.0f, 2.0f / 3.0f, -1.0f);\n", v4, v4);
    sp(out, "    %s rc_p = mix(%s(rc_g.b, rc_g.g, rc_K.w, rc_K.z), %s(rc_g.g, rc_g.b, rc_K.x, rc_K.y), %s(step(rc_g.b, rc_g.g)));\n",
       v4, v4, v4, v4);
    sp(out, "    %s rc_q = mix(%s(rc_p.x, rc_p.y, rc_p.w, rc_g.r), %s(rc_g.r, rc_p.y, rc_p.z, rc_p.x), %s(step(rc_p.x, rc_g.r)));\n",
       v4, v4, v4, v4);
    sp(out, "    float rc_d = rc_q.x - min(rc_q.w, rc_q.y);\n");
    sp(out, "    float rc_hh0 = abs(rc_q.z + (rc_q.w - rc_q.y) / (6.0f * rc_d + 1e-6f)), rc_ss0 = rc_d / (rc_q.x + 1e-6f), rc_vv0 = rc_q.x;\n");
    emit_recolour_window(out, v3, 0, "rc_r", "rc_m");
    sp(out, "    if (ltint[2].w < 0.0f) {\n");
    emit_recolour_window(out, v3, 2, "rc_r2", "rc_m2");
    sp(out, "      float rc_w = rc_m + rc_m2;\n");
    sp(out, "      if (rc_w > 0.0f) { rc_r = (rc_r * rc_m + rc_r2 * rc_m2) / rc_w; rc_m = min(rc_w, 1.0f); }\n    }\n");
    sp(out, "    %s.rgb = mix(%s.rgb, rc_r, %s(rc_m));\n  }\n", t, t, v3);
}
