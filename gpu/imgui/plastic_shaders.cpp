// The plastic pieces' GLSL: a shading library written with the float2/float3/float4 names, the
// push block, the vertex and fragment mains, and the small copy's fragment shader.
#include "gpu/imgui/plastic_shaders.h"

// Holds GLSL source in pieces that only compile when joined in the right order. This header comes
// first, because #version must lead and the library already uses the float2 names it defines. The
// library must precede the push block, whose piece() returns a Shape, and one of the two mains
// ends each shader. The vertex main passes an unturned pixel position and one brightness value on
// to the fragment main, which hands both to shade() with the same push block. The background
// shader stands alone: it carries its own #version and push block, so it must not be joined to
// this header.
const char* const k_plastic_header =
    "#version 450\n"
    "#define float2 vec2\n"
    "#define float3 vec3\n"
    "#define float4 vec4\n";

// Signed distance of a rounded box and its outward direction; value noise for the slab's patches;
// the shading of one pixel of a piece (premultiplied colour with the piece over its own shadow).
const char* const k_plastic_library = R"GLSL(
struct Shape { float4 rect; float4 col; float4 col2; float4 p; float4 q; };

float sd_box(float2 p, float2 b, float r) {
    float2 e = abs(p) - b + r;
    return length(max(e, 0.0)) + min(max(e.x, e.y), 0.0) - r;
}

float2 sd_dir(float2 p, float2 b, float r) {
    float2 e = abs(p) - b + r;
    float2 g;
    if (max(e.x, e.y) > 0.0) g = normalize(max(e, 0.0) + 0.0001);
    else if (e.x > e.y) g = float2(1.0, 0.0);
    else g = float2(0.0, 1.0);
    return float2(p.x < 0.0 ? -g.x : g.x, p.y < 0.0 ? -g.y : g.y);
}

float lattice_hash(float2 c) { return fract(sin(dot(c, float2(127.1, 311.7))) * 43758.5453); }

float value_noise(float2 p) {
    float2 i = floor(p);
    float2 f = p - i;
    float2 u = f * f * (3.0 - 2.0 * f);
    float a = lattice_hash(i);
    float b = lattice_hash(i + float2(1.0, 0.0));
    float c = lattice_hash(i + float2(0.0, 1.0));
    float d = lattice_hash(i + float2(1.0, 1.0));
    return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

float3 glare_guard(float3 colour, float glare, float lum) {
    if (glare <= 0.0) return colour;
    float k = smoothstep(0.10, 0.45, lum);
    return colour * mix((1.0 - glare) * float3(1.0, 0.975, 0.93), float3(1.0), k);
}

float4 shade_inset(float2 lp, float2 hs, float r, float depth, float px1, float3 base, float alpha, float glare,
                   float lum) {
    float3 L = normalize(float3(-0.45, -0.75, 0.85));
    float d = sd_box(lp, hs, r);
    float cov = clamp(0.5 - d, 0.0, 1.0);
    if (cov <= 0.0) return float4(0.0);
    float2 g = sd_dir(lp, hs, r);
    float u = 1.0 - clamp(-d / max(0.8 * depth, 1e-4), 0.0, 1.0);
    float3 n = normalize(float3(-0.8 * u * g, sqrt(max(1.0 - u * u, 0.0)) + 0.1));
    float3 colour = base * (0.6 + 0.4 * max(dot(n, L), 0.0) / L.z);
    colour *= 1.0 - 0.38 * smoothstep(-1.4 * depth, 0.3 * depth, sd_box(lp - float2(0.0, 0.9 * depth), hs, r));
    float lip = (1.0 - smoothstep(0.0, 2.0 * px1, -d)) * clamp(g.y, 0.0, 1.0);
    colour += (1.0 - colour) * 0.30 * lip;
    colour = glare_guard(colour, glare, lum);
    return float4(colour * cov * alpha, cov * alpha);
}

float4 shade(float2 px, Shape s, float2 mouse, float scale, float glare, float lum) {
    float3 L = normalize(float3(-0.45, -0.75, 0.85));
    float3 H = normalize(L + float3(0.0, 0.0, 1.0));
    float2 ctr = (s.rect.xy + s.rect.zw) * 0.5;
    float2 hs = (s.rect.zw - s.rect.xy) * 0.5;
    float2 lp = px - ctr;
    float r = min(s.p.x, min(hs.x, hs.y));
    float depth = s.p.y;
    float gloss = s.p.z;
    int kind = int(floor(s.p.w + 0.5));
    float w = s.q.x;
    float px1 = max(scale, 0.75);
    float3 base = s.col.rgb;
    float alpha = s.col.a;
    if (kind == 1) return shade_inset(lp, hs, r, depth, px1, base, alpha, glare, lum);

    float d;
    float2 g;
    float u;
    float3 n;
    if (kind == 3) {
        float2 hc = hs - w * 0.5;
        float rc = max(r - w * 0.5, 0.0);
        float dc = sd_box(lp, hc, rc);
        if (dc < -w * 0.5 - 2.0 * depth - 2.0) return float4(0.0);
        d = abs(dc) - w * 0.5;
        g = sd_dir(lp, hc, rc);
        u = clamp(dc / max(w * 0.5, 1e-4), -1.0, 1.0);
        n = normalize(float3(0.9 * u * g, sqrt(max(1.0 - u * u, 0.0)) + 0.08));
    } else {
        d = sd_box(lp, hs, r);
        g = sd_dir(lp, hs, r);
        float bevel = kind == 0 ? 1.2 * depth : max(min(1.1 * depth, 0.9 * min(hs.x, hs.y)), 1.0);
        u = 1.0 - clamp(-d / max(bevel, 1e-4), 0.0, 1.0);
        float3 n0 = float3(0.95 * u * g, sqrt(max(1.0 - u * u, 0.0)) + 0.04);
        n0.xy += lp / hs * (kind == 2 ? 0.10 : 0.025);
        n = normalize(n0);
    }
    float cov = clamp(0.5 - d, 0.0, 1.0);

    float2 so = float2(0.18 * depth, 0.55 * depth);
    float sh;
    if (kind == 3) {
        float2 hh = hs - w;
        float rh = max(r - w, 0.0);
        sh = sd_box(lp, hh, rh) < 0.0 ? 0.45 * smoothstep(-1.3 * depth, 0.0, sd_box(lp - 0.8 * so, hh, rh)) : 0.0;
    } else {
        sh = (1.0 - smoothstep(-0.7 * depth, 1.6 * depth, sd_box(lp - so, hs, r))) * (kind == 0 ? 0.55 : 0.42);
    }
    sh *= alpha;
    if (cov <= 0.0) return sh <= 0.002 ? float4(0.0) : float4(0.0, 0.0, 0.0, sh);

    if (kind == 3) {
        base = mix(s.col2.rgb, s.col.rgb, smoothstep(-0.30, 0.05, u));
    } else if (kind == 0 && s.q.y > 0.0) {
        float2 pp = (px - s.rect.xy) / s.q.y;
        float m = 0.65 * value_noise(pp) + 0.35 * value_noise(2.3 * pp + float2(17.0, 5.0));
        base = mix(s.col.rgb, s.col2.rgb, smoothstep(0.2, 0.8, m));
    }
    float rimk = 0.0;
    float rim_line = 0.0;
    if (kind == 2 && w > 0.0) {
        float id = -d;
        base *= 1.0 - s.q.y * (1.0 - smoothstep(w, w + max(0.8 * min(hs.x, hs.y), 1.0), id));
        rimk = 1.0 - smoothstep(w - 0.6 * px1, w + 0.6 * px1, id);
        rim_line = 1.0 - smoothstep(0.0, 1.3 * px1, abs(id - w));
    }

    float diff = max(dot(n, L), 0.0);
    float3 colour = base * (0.58 + 0.42 * diff / L.z);
    if (kind == 2) colour *= mix(1.06, 0.80, smoothstep(-0.9, 1.0, lp.y / hs.y));
    float e = kind == 0 ? 28.0 : 36.0;
    float specular = max(pow(max(dot(n, H), 0.0), e) - pow(H.z, e), 0.0) * gloss * (kind == 3 ? 1.6 : 1.25);
    colour += specular;
    float rim = u * u * dot(g, normalize(-L.xy));
    if (rim > 0.0) colour += (1.0 - colour) * 0.38 * rim * (0.4 + gloss);
    else colour *= 1.0 + 0.30 * rim;

    float sheen = 0.0;
    if (kind == 2) {
        float ins = max(min(0.55 * depth, 0.3 * hs.y), 1.0);
        float d2 = sd_box(lp - float2(0.0, -0.42 * hs.y), float2(hs.x - 1.2 * ins, 0.46 * hs.y), min(r, 0.46 * hs.y));
        float t = clamp((lp.y + hs.y) / hs.y, 0.0, 1.0);
        sheen = (1.0 - smoothstep(-0.8 * px1, 0.8 * px1, d2)) * mix(0.50, 0.06, t) * gloss;
    } else if (kind == 0) {
        float band = dot(lp / hs, normalize(float2(0.55, 1.0)));
        sheen = (1.0 - smoothstep(0.0, 0.55, abs(band + 0.62))) * 0.085 * gloss * (1.0 - u);
    }
    float2 mp = mouse.x >= 0.0 ? mouse : ctr + float2(-hs.x, -1.4 * hs.y);
    float2 hc2 = ctr + clamp(0.35 * (mp - ctr), -0.8 * hs, 0.8 * hs) + float2(0.0, -0.25 * hs.y);
    float R = kind == 0 ? 0.65 * max(hs.x, hs.y) : max(0.55 * hs.x, 1.2 * hs.y);
    float2 dh = (px - hc2) / float2(1.0, 0.75);
    sheen += exp(-dot(dh, dh) / (R * R)) * (kind == 0 ? 0.05 : 0.10) * gloss;
    colour += (1.0 - colour) * sheen;

    if (rimk > 0.0) colour = mix(colour, s.col2.rgb * (0.80 + 0.30 * diff / L.z) + specular, rimk);
    float edge = 1.0 - smoothstep(0.0, 1.6 * px1, -d);
    if (kind == 3) edge = max(edge, 1.0 - smoothstep(0.0, 1.4 * px1, d + w));
    colour *= (1.0 - 0.30 * edge) * (1.0 - 0.22 * rim_line);
    colour = glare_guard(colour, glare, lum);
    float a = cov * alpha;
    return float4(colour * a, a + sh * (1.0 - a));
}
)GLSL";

// Seven float4 make 112 bytes, within the 128 that Vulkan guarantees for push constants; the CPU
// side must write them in this order, with f0 at offset 80 and f1 at 96. piece() repacks the first
// five. In p lie corner radius, depth, gloss and kind, the kind rounded so that 2.0 selects the
// pill. f0.xy is the target size before any turn, since positions are divided by it first, and
// f0.zw the mouse, where a negative x means none. f1 holds scale, glare, a switch for sampling bg
// (on from 0.5) and quarter turns.
const char* const k_plastic_push = R"GLSL(
layout(push_constant) uniform P { float4 rect; float4 col; float4 col2; float4 p; float4 q; float4 f0; float4 f1; } pc;
layout(set = 0, binding = 0) uniform sampler2D bg;
Shape piece() { return Shape(pc.rect, pc.col, pc.col2, pc.p, pc.q); }
)GLSL";

// One quad per piece, tight around what shading can reach: a pixel beyond the edge's smoothing, and
// for slabs and pills their shadow, which ends 1.6 depths out from the box offset by (0.18, 0.55)
// depths (insets and rings shade nothing outside). On a CPU rasteriser every fragment costs the
// whole shading, so the quad's area is most of the pieces' cost. The scene's brightness comes from
// the small copy's edges, once per vertex.
const char* const k_plastic_vert_main = R"GLSL(
layout(location = 0) out float2 v_px;
layout(location = 1) flat out float v_lum;
void main() {
    Shape s = piece();
    int kind = int(floor(s.p.w + 0.5));
    float2 lo = float2(1.0), hi = float2(1.0);
    if (kind == 0 || kind == 2) {
        float dep = max(s.p.y, 0.0);
        lo += float2(1.42, 1.05) * dep;
        hi += float2(1.78, 2.15) * dep;
    }
    float2 c = float2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
    float2 pos = mix(s.rect.xy - lo, s.rect.zw + hi, c);
    v_px = pos;
    float2 clip = float2(pos.x / pc.f0.x * 2.0 - 1.0, pos.y / pc.f0.y * 2.0 - 1.0);
    if (pc.f1.w > 0.5) {
        int turn = int(pc.f1.w + 0.5);
        if (turn == 1) clip = float2(-clip.y, clip.x);
        else if (turn == 3) clip = float2(clip.y, -clip.x);
    }
    gl_Position = float4(clip, 0.0, 1.0);
    float lum = 1.0;
    if (pc.f1.z >= 0.5) {
        float3 acc = float3(0.0);
        for (int k = 0; k < 8; k++) {
            float t = (float(k) + 0.5) / 8.0;
            acc += textureLod(bg, float2(0.04, t), 0.0).rgb + textureLod(bg, float2(0.96, t), 0.0).rgb +
                   textureLod(bg, float2(t, 0.05), 0.0).rgb + textureLod(bg, float2(t, 0.95), 0.0).rgb;
        }
        lum = dot(acc / 32.0, float3(0.2126, 0.7152, 0.0722));
    }
    v_lum = lum;
}
)GLSL";

// Shades at v_px instead of gl_FragCoord, because rect and mouse are in unturned pixels while the
// output may be turned. Both inputs must match the vertex outputs in location, and v_lum in flat
// too. With bg sampling off v_lum is 1.0, which makes glare_guard() leave colours unchanged. The
// result is premultiplied, so blending must not multiply by alpha again: coverage 0.5 at alpha 1
// over a shadow of 0.4 gives halved colour and alpha 0.5 + 0.4 * 0.5 = 0.7. Zero alpha, including
// shadows of 0.002 or less outside the shape, is discarded and leaves the target untouched.
const char* const k_plastic_frag_main = R"GLSL(
layout(location = 0) in float2 v_px;
layout(location = 1) flat in float v_lum;
layout(location = 0) out float4 o;
void main() {
    float4 c = shade(v_px, piece(), pc.f0.zw, pc.f1.x, pc.f1.y, v_lum);
    if (c.a <= 0.0) discard;
    o = c;
}
)GLSL";

// Each texel of the 64 x 32 copy averages 4 x 4 samples of its part of the game image.
const char* const k_plastic_bg_frag = R"GLSL(#version 450
layout(push_constant) uniform P { vec4 uv; } pc;
layout(set = 0, binding = 0) uniform sampler2D img;
layout(location = 0) out vec4 o;
void main() {
    vec2 xy = floor(gl_FragCoord.xy);
    vec3 acc = vec3(0.0);
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++) {
            vec2 t = (xy + (vec2(i, j) + 0.5) / 4.0) / vec2(64.0, 32.0);
            acc += textureLod(img, pc.uv.xy + t * pc.uv.zw, 0.0).rgb;
        }
    o = vec4(acc / 16.0, 1.0);
}
)GLSL";
