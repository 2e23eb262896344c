// The GLSL texts of the renderer's own shaders: the present pass, the movie conversion, depth
// upsampling, SMAA 1x, FSR 1 (EASU and RCAS) and the clears.
#include <cstdio>
#include <cstring>
#include <string>

#include "gpu/shaders/shaders.h"

namespace {

// A triangle that covers the window, from the vertex index alone.
#define FULL_TRIANGLE                                                   \
    "vec2 tri_uv() { return vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2); }\n"

// pc.a.x: flip vertically; pc.a.y: surface pre-rotation in quarter turns; pc.crop: the
// texture-coordinate rectangle sampled.
const char* const k_present_vert =
    "#version 450\n"
    "layout(push_constant) uniform P { vec4 a; vec4 crop; } pc;\n"
    "layout(location = 0) out vec2 uv;\n" FULL_TRIANGLE
    "void main() {\n"
    "  vec2 p = tri_uv();\n"
    "  vec2 s = p * 2.0 - 1.0;\n"
    "  if (pc.a.y > 0.5) s = pc.a.y < 2.0 ? vec2(-s.y, s.x) : vec2(s.y, -s.x);\n"
    "  gl_Position = vec4(s, 0.0, 1.0);\n"
    "  uv = pc.crop.xy + vec2(p.x, pc.a.x > 0.5 ? 1.0 - p.y : p.y) * pc.crop.zw;\n"
    "}\n";

// Screen filters (f): 0 none, 1 four shades of green, 2 a handheld's boosted colours in 6 levels
// per channel, 3 grey with a gentle contrast curve.
#define SCREEN_FILTER                                                                    \
    "vec3 screen_filter(vec3 col, float f) {\n"                                          \
    "  float l = dot(col, vec3(0.299, 0.587, 0.114));\n"                                 \
    "  if (f <= 0.5) return col;\n"                                                      \
    "  if (f < 1.5) {\n"                                                                 \
    "    float q = clamp((l - 0.06) / 0.66, 0.0, 0.999) * 4.0;\n"                        \
    "    if (q < 1.0) return vec3(0.059, 0.220, 0.059);\n"                               \
    "    if (q < 2.0) return vec3(0.188, 0.384, 0.188);\n"                               \
    "    if (q < 3.0) return vec3(0.545, 0.675, 0.059);\n"                               \
    "    return vec3(0.608, 0.737, 0.059);\n"                                            \
    "  }\n"                                                                              \
    "  if (f < 2.5) {\n"                                                                 \
    "    vec3 c = clamp(mix(vec3(l), col, 1.4) * 1.06, 0.0, 1.0);\n"                     \
    "    return floor(c * 5.0 + 0.5) / 5.0;\n"                                           \
    "  }\n"                                                                              \
    "  l = clamp((l - 0.5) * 1.2 + 0.5, 0.0, 1.0);\n"                                    \
    "  return vec3(l * l * (3.0 - 2.0 * l) * 0.35 + l * 0.65);\n"                        \
    "}\n"

const char* const k_present_frag =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform sampler2D src;\n"
    "layout(push_constant) uniform P { layout(offset = 32) vec4 f; } pc;\n"
    "layout(location = 0) in vec2 uv;\n"
    "layout(location = 0) out vec4 o;\n" SCREEN_FILTER
    "void main() {\n"
    "  vec3 c = texture(src, uv).rgb;\n"
    "  o = vec4(screen_filter(c, pc.f.x), 1.0);\n"
    "}\n";

// FSR 1 RCAS: sharpening on the cross around a texel, its negative lobe limited so the result
// never leaves the neighbourhood's range, and eased off where the centre looks like noise.
// `sharp` is the lobe multiplier (2^-stops); taps are clamped to [0, lim].
#define RCAS_BODY                                                                          \
    "float rcas_luma(vec3 c) { return c.g + 0.5 * (c.r + c.b); }\n"                         \
    "vec3 rcas(sampler2D s, ivec2 p, ivec2 lim, float sharp) {\n"                           \
    "  vec3 b = texelFetch(s, clamp(p + ivec2(0, -1), ivec2(0), lim), 0).rgb;\n"           \
    "  vec3 d = texelFetch(s, clamp(p + ivec2(-1, 0), ivec2(0), lim), 0).rgb;\n"           \
    "  vec3 e = texelFetch(s, clamp(p, ivec2(0), lim), 0).rgb;\n"                          \
    "  vec3 f = texelFetch(s, clamp(p + ivec2(1, 0), ivec2(0), lim), 0).rgb;\n"            \
    "  vec3 h = texelFetch(s, clamp(p + ivec2(0, 1), ivec2(0), lim), 0).rgb;\n"            \
    "  float bl = rcas_luma(b), dl = rcas_luma(d), el = rcas_luma(e);\n"                   \
    "  float fl = rcas_luma(f), hl = rcas_luma(h);\n"                                      \
    "  float range = max(max(max(bl, dl), max(el, fl)), hl) - min(min(min(bl, dl), min(el, fl)), hl);\n" \
    "  float nz = abs(0.25 * (bl + dl + fl + hl) - el) / max(range, 1.0 / 65536.0);\n"     \
    "  nz = 1.0 - 0.5 * clamp(nz, 0.0, 1.0);\n"                                            \
    "  vec3 mn4 = min(min(b, d), min(f, h));\n"                                            \
    "  vec3 mx4 = max(max(b, d), max(f, h));\n"                                            \
    "  vec3 hitMin = min(mn4, e) / max(4.0 * mx4, vec3(1.0 / 65536.0));\n"                 \
    "  vec3 hitMax = (1.0 - max(mx4, e)) / min(4.0 * mn4 - 4.0, vec3(-1.0 / 65536.0));\n"  \
    "  vec3 lobeRGB = max(-hitMin, hitMax);\n"                                             \
    "  float lobe = max(-(0.25 - 1.0 / 16.0), min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), 0.0));\n" \
    "  lobe *= sharp * nz;\n"                                                              \
    "  return (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);\n"                        \
    "}\n"

// Texel fetches replace filtered sampling here: uv becomes a texel index, so uv.x = 0.5 on a
// source 1920 wide reads column 960, and nothing is interpolated when the output has another size.
// uv = 1.0 would give one past the last texel, which rcas clamps to size - 1. exp2(-0.2) is about
// 0.87; as the lobe is held at -0.1875 or above before that factor, the divisor 4 * lobe + 1 stays
// at about 0.35 or more and cannot reach zero. The screen filter runs after the sharpening, so the
// hard steps it makes between shades are not sharpened themselves.
const char* const k_present_rcas_frag =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform sampler2D src;\n"
    "layout(push_constant) uniform P { layout(offset = 32) vec4 f; } pc;\n"
    "layout(location = 0) in vec2 uv;\n"
    "layout(location = 0) out vec4 o;\n" SCREEN_FILTER RCAS_BODY
    "void main() {\n"
    "  ivec2 size = textureSize(src, 0);\n"
    "  ivec2 p = ivec2(floor(uv * vec2(size)));\n"
    "  o = vec4(screen_filter(rcas(src, p, size - 1, exp2(-0.2)), pc.f.x), 1.0);\n"
    "}\n";

// pc.a.x: the lobe multiplier; pc.b.xy: the output size.
const char* const k_rcas_frag =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform sampler2D src;\n"
    "layout(push_constant) uniform P { vec4 a; vec4 b; } pc;\n"
    "layout(location = 0) out vec4 o;\n" RCAS_BODY
    "void main() {\n"
    "  ivec2 lim = ivec2(pc.b.xy) - 1;\n"
    "  o = vec4(rcas(src, ivec2(gl_FragCoord.xy), lim, pc.a.x), 1.0);\n"
    "}\n";

// Needs a draw of three vertices and no vertex buffer. Indices 0, 1, 2 give t = (0,0), (2,0),
// (0,2) and so positions (-1,-1), (3,-1), (-1,3): one triangle whose corners lie outside the view,
// with uv running from 0 to 1 over the visible part. A single triangle has no diagonal seam, as
// two would. There are no push constants, so unlike the present pass this one cannot crop, flip or
// rotate the picture.
const char* const k_nv12_vert =
    "#version 450\n"
    "layout(location = 0) out vec2 uv;\n" FULL_TRIANGLE
    "void main() {\n"
    "  vec2 t = tri_uv();\n"
    "  gl_Position = vec4(t * 2.0 - 1.0, 0.0, 1.0);\n"
    "  uv = t;\n"
    "}\n";

// Limited-range BT.601: luma 16..235, chroma 16..240.
const char* const k_nv12_frag =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform sampler2D luma;\n"
    "layout(set = 0, binding = 1) uniform sampler2D chroma;\n"
    "layout(location = 0) in vec2 uv;\n"
    "layout(location = 0) out vec4 o;\n"
    "void main() {\n"
    "  float y = (texture(luma, uv).r - 16.0 / 255.0) * (255.0 / 219.0);\n"
    "  vec2 c = (texture(chroma, uv).rg - 128.0 / 255.0) * (255.0 / 224.0);\n"
    "  vec3 rgb = vec3(y + 1.402 * c.y, y - 0.344136 * c.x - 0.714136 * c.y, y + 1.772 * c.x);\n"
    "  o = vec4(clamp(rgb, 0.0, 1.0), 1.0);\n"
    "}\n";

// Bilinear depth up-sampling of a source rectangle. pc.a: destination origin and source texels per
// destination pixel; pc.b: the source rectangle's first and last texel (fetches are clamped to it).
const char* const k_depthup_frag =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform sampler2D depth;\n"
    "layout(push_constant) uniform P { vec4 a; vec4 b; } pc;\n"
    "float at(ivec2 p) { return texelFetch(depth, clamp(p, ivec2(pc.b.xy), ivec2(pc.b.zw)), 0).r; }\n"
    "void main() {\n"
    "  vec2 s = pc.b.xy + (gl_FragCoord.xy - pc.a.xy) * pc.a.zw - 0.5;\n"
    "  vec2 i0 = floor(s);\n"
    "  vec2 f = s - i0;\n"
    "  ivec2 p = ivec2(i0);\n"
    "  float d00 = at(p), d10 = at(p + ivec2(1, 0)), d01 = at(p + ivec2(0, 1)), d11 = at(p + ivec2(1, 1));\n"
    "  gl_FragDepth = (1.0 - f.y) * ((1.0 - f.x) * d00 + f.x * d10) + f.y * ((1.0 - f.x) * d01 + f.x * d11);\n"
    "}\n";

// Passes no uv on. It suits the fragment shaders that declare no inputs and work out their source
// position from gl_FragCoord: depth upsampling, EASU, RCAS and the SMAA passes. gl_FragCoord
// counts in pixels of the render target, with centres at 0.5, so those shaders depend on sizes and
// offsets in their push constants that fit the target. The constant depth of 0 does not matter to
// the depth upsampling, which replaces it through gl_FragDepth.
const char* const k_post_vert =
    "#version 450\n" FULL_TRIANGLE
    "void main() { gl_Position = vec4(tri_uv() * 2.0 - 1.0, 0.0, 1.0); }\n";

// All three vertices get the depth pc.d.x, and as w is 1 that value reaches the rasteriser
// undivided, so the same draw can clear depth along with colour. The value has to lie in 0..1, or
// Vulkan clips the triangle away unless depth clamping is on. c is not read here, but it must stay
// declared: it keeps d at byte 16, where the block of the generated clear fragment shaders also
// has it.
const char* const k_clear_vert =
    "#version 450\n"
    "layout(push_constant) uniform P { vec4 c; vec4 d; } pc;\n" FULL_TRIANGLE
    "void main() { gl_Position = vec4(tri_uv() * 2.0 - 1.0, pc.d.x, 1.0); }\n";

// For clears without a colour output. The fragment stage writes nothing, and the depth that
// clear.vert gave the triangle still goes through the depth test and write set up in the pipeline.
const char* const k_clear_frag_none = "#version 450\nvoid main() {}\n";

// FSR 1 EASU: edge-adaptive upscaling. Twelve source texels around the output position are
// weighted by a Lanczos-2-like kernel stretched along the local edge direction, then clamped to the
// four nearest texels to avoid ringing. pc.a.xy: source texels per output pixel; pc.a.zw: the
// offset that maps an output pixel's centre onto source texel centres; pc.b.xy: the picture's size
// in texels (nothing outside it is read).
const char* const k_easu_frag =
    "#version 450\n"
    "layout(set = 0, binding = 0) uniform sampler2D src;\n"
    "layout(push_constant) uniform P { vec4 a; vec4 b; } pc;\n"
    "layout(location = 0) out vec4 o;\n"
    "float luma(vec3 c) { return c.g + 0.5 * (c.r + c.b); }\n"
    "vec3 tap(ivec2 p) { return texelFetch(src, clamp(p, ivec2(0), ivec2(pc.b.xy) - 1), 0).rgb; }\n"
    "void dirlen(inout vec2 dir, inout float len, float w, float la, float lb, float lc, float ld,\n"
    "            float le) {\n"
    "  float lx = max(abs(ld - lc), abs(lc - lb));\n"
    "  float dx = ld - lb;\n"
    "  float sx = lx > 0.0 ? clamp(abs(dx) / lx, 0.0, 1.0) : 0.0;\n"
    "  float ly = max(abs(le - lc), abs(lc - la));\n"
    "  float dy = le - la;\n"
    "  float sy = ly > 0.0 ? clamp(abs(dy) / ly, 0.0, 1.0) : 0.0;\n"
    "  dir += vec2(dx, dy) * w;\n"
    "  len += (sx * sx + sy * sy) * w;\n"
    "}\n"
    "void acc(inout vec3 ac, inout float aw, vec2 off, vec2 dir, vec2 len2, float lob, float clp,\n"
    "         vec3 c) {\n"
    "  vec2 v = vec2(off.x * dir.x + off.y * dir.y, -off.x * dir.y + off.y * dir.x) * len2;\n"
    "  float d2 = min(dot(v, v), clp);\n"
    "  float wb = 0.4 * d2 - 1.0;\n"
    "  float wa = lob * d2 - 1.0;\n"
    "  float w = (1.5625 * wb * wb - 0.5625) * (wa * wa);\n"
    "  ac += c * w; aw += w;\n"
    "}\n"
    "void main() {\n"
    "  vec2 pp = floor(gl_FragCoord.xy) * pc.a.xy + pc.a.zw;\n"
    "  vec2 fp = floor(pp); vec2 q = pp - fp; ivec2 i = ivec2(fp);\n"
    "  vec3 b = tap(i + ivec2(0, -1)), c = tap(i + ivec2(1, -1));\n"
    "  vec3 e = tap(i + ivec2(-1, 0)), f = tap(i), g = tap(i + ivec2(1, 0)), h = tap(i + ivec2(2, 0));\n"
    "  vec3 ii = tap(i + ivec2(-1, 1)), j = tap(i + ivec2(0, 1)), k = tap(i + ivec2(1, 1));\n"
    "  vec3 l = tap(i + ivec2(2, 1)), n = tap(i + ivec2(0, 2)), oo = tap(i + ivec2(1, 2));\n"
    "  float lb = luma(b), lc = luma(c), le = luma(e), lf = luma(f), lg = luma(g), lh = luma(h);\n"
    "  float li = luma(ii), lj = luma(j), lk = luma(k), ll = luma(l), ln = luma(n), lo = luma(oo);\n"
    "  vec2 dir = vec2(0.0); float len = 0.0;\n"
    "  dirlen(dir, len, (1.0 - q.x) * (1.0 - q.y), lb, le, lf, lg, lj);\n"
    "  dirlen(dir, len, q.x * (1.0 - q.y), lc, lf, lg, lh, lk);\n"
    "  dirlen(dir, len, (1.0 - q.x) * q.y, lf, li, lj, lk, ln);\n"
    "  dirlen(dir, len, q.x * q.y, lg, lj, lk, ll, lo);\n"
    "  float dr = dot(dir, dir);\n"
    "  dir = dr < 1.0 / 32768.0 ? vec2(1.0, 0.0) : dir * inversesqrt(dr);\n"
    "  len = 0.5 * len; len *= len;\n"
    "  float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));\n"
    "  vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);\n"
    "  float lob = 0.5 - 0.29 * len;\n"
    "  float clp = 1.0 / lob;\n"
    "  vec3 ac = vec3(0.0); float aw = 0.0;\n"
    "  acc(ac, aw, vec2(0.0, -1.0) - q, dir, len2, lob, clp, b);\n"
    "  acc(ac, aw, vec2(1.0, -1.0) - q, dir, len2, lob, clp, c);\n"
    "  acc(ac, aw, vec2(-1.0, 1.0) - q, dir, len2, lob, clp, ii);\n"
    "  acc(ac, aw, vec2(0.0, 1.0) - q, dir, len2, lob, clp, j);\n"
    "  acc(ac, aw, vec2(0.0, 0.0) - q, dir, len2, lob, clp, f);\n"
    "  acc(ac, aw, vec2(-1.0, 0.0) - q, dir, len2, lob, clp, e);\n"
    "  acc(ac, aw, vec2(1.0, 1.0) - q, dir, len2, lob, clp, k);\n"
    "  acc(ac, aw, vec2(2.0, 1.0) - q, dir, len2, lob, clp, l);\n"
    "  acc(ac, aw, vec2(2.0, 0.0) - q, dir, len2, lob, clp, h);\n"
    "  acc(ac, aw, vec2(1.0, 0.0) - q, dir, len2, lob, clp, g);\n"
    "  acc(ac, aw, vec2(1.0, 2.0) - q, dir, len2, lob, clp, oo);\n"
    "  acc(ac, aw, vec2(0.0, 2.0) - q, dir, len2, lob, clp, n);\n"
    "  vec3 mn = min(min(f, g), min(j, k)), mx = max(max(f, g), max(j, k));\n"
    "  o = vec4(clamp(ac / aw, mn, mx), 1.0);\n"
    "}\n";

// SMAA 1x (high preset). The prefix sets SMAA_RT_METRICS (1/width, 1/height, width, height).
const char* const k_smaa_prefix =
    "#version 450\n"
    "layout(push_constant) uniform P { vec4 a; vec4 b; } pc;\n"
    "#define SMAA_RT_METRICS pc.a\n"
    "#define SMAA_GLSL_4\n"
    "#define SMAA_PRESET_HIGH\n";

// The shared part of the three passes, SMAA 1x as published: luma edge detection with local
// contrast adaptation; blending weights from diagonal and orthogonal line searches, the search
// table for the last step, the area table for the coverage of each crossing pattern and corner
// rounding; neighbourhood blending.
const char* const k_smaa_library =
    "#ifdef SMAA_PRESET_HIGH\n"
    "#define SMAA_THRESHOLD 0.1\n"
    "#define SMAA_MAX_SEARCH_STEPS 16\n"
    "#endif\n"
    "#define SMAA_LOCAL_CONTRAST_ADAPTATION_FACTOR 2.0\n"
    "float smaa_luma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }\n"
    "vec2 smaa_luma_edges(sampler2D colorTex, vec2 uv) {\n"
    "  vec2 px = SMAA_RT_METRICS.xy;\n"
    "  float L = smaa_luma(textureLod(colorTex, uv, 0.0).rgb);\n"
    "  float Ll = smaa_luma(textureLod(colorTex, uv - vec2(px.x, 0.0), 0.0).rgb);\n"
    "  float Lt = smaa_luma(textureLod(colorTex, uv - vec2(0.0, px.y), 0.0).rgb);\n"
    "  vec4 delta; delta.xy = abs(L - vec2(Ll, Lt));\n"
    "  vec2 edges = step(vec2(SMAA_THRESHOLD), delta.xy);\n"
    "  if (dot(edges, vec2(1.0)) == 0.0) return vec2(0.0);\n"
    "  float Lr = smaa_luma(textureLod(colorTex, uv + vec2(px.x, 0.0), 0.0).rgb);\n"
    "  float Lb = smaa_luma(textureLod(colorTex, uv + vec2(0.0, px.y), 0.0).rgb);\n"
    "  delta.zw = abs(L - vec2(Lr, Lb));\n"
    "  vec2 maxDelta = max(delta.xy, delta.zw);\n"
    "  float Lll = smaa_luma(textureLod(colorTex, uv - vec2(2.0 * px.x, 0.0), 0.0).rgb);\n"
    "  float Ltt = smaa_luma(textureLod(colorTex, uv - vec2(0.0, 2.0 * px.y), 0.0).rgb);\n"
    "  maxDelta = max(maxDelta, abs(vec2(Ll, Lt) - vec2(Lll, Ltt)));\n"
    "  float finalDelta = max(maxDelta.x, maxDelta.y);\n"
    "  edges *= step(finalDelta, SMAA_LOCAL_CONTRAST_ADAPTATION_FACTOR * delta.xy);\n"
    "  return edges;\n"
    "}\n"
    "#define SMAA_MAX_SEARCH_STEPS_DIAG 8\n"
    "#define SMAA_CORNER_ROUNDING_NORM 0.25\n"
    "#define SMAA_AREATEX_MAX_DISTANCE 16.0\n"
    "#define SMAA_AREATEX_MAX_DISTANCE_DIAG 20.0\n"
    "#define SMAA_AREATEX_PIXEL_SIZE (vec2(1.0) / vec2(160.0, 560.0))\n"
    "#define SMAA_AREATEX_SUBTEX_SIZE (1.0 / 7.0)\n"
    "#define SMAA_SEARCHTEX_SIZE vec2(66.0, 33.0)\n"
    "#define SMAA_SEARCHTEX_PACKED_SIZE vec2(64.0, 16.0)\n"
    "void smaa_movc(bvec2 c, inout vec2 v, vec2 x) { if (c.x) v.x = x.x; if (c.y) v.y = x.y; }\n"
    "// The edges fetched between two pixels of a diagonal, turned back into whole edges.\n"
    "vec2 smaa_decode_diag(vec2 e) { e.r = e.r * abs(5.0 * e.r - 5.0 * 0.75); return round(e); }\n"
    "vec4 smaa_decode_diag(vec4 e) { e.rb = e.rb * abs(5.0 * e.rb - 5.0 * 0.75); return round(e); }\n"
    "// Steps along a diagonal while both edges of a step are there: (steps, last step complete).\n"
    "vec2 smaa_search_diag1(sampler2D edgesTex, vec2 uv, vec2 dir, out vec2 e) {\n"
    "  vec4 c = vec4(uv, -1.0, 1.0);\n"
    "  vec3 t = vec3(SMAA_RT_METRICS.xy, 1.0);\n"
    "  e = vec2(0.0);\n"
    "  while (c.z < float(SMAA_MAX_SEARCH_STEPS_DIAG - 1) && c.w > 0.9) {\n"
    "    c.xyz = t * vec3(dir, 1.0) + c.xyz;\n"
    "    e = textureLod(edgesTex, c.xy, 0.0).rg;\n"
    "    c.w = dot(e, vec2(0.5));\n"
    "  }\n"
    "  return c.zw;\n"
    "}\n"
    "vec2 smaa_search_diag2(sampler2D edgesTex, vec2 uv, vec2 dir, out vec2 e) {\n"
    "  vec4 c = vec4(uv, -1.0, 1.0);\n"
    "  c.x += 0.25 * SMAA_RT_METRICS.x;  // one fetch reads both edges of a step\n"
    "  vec3 t = vec3(SMAA_RT_METRICS.xy, 1.0);\n"
    "  e = vec2(0.0);\n"
    "  while (c.z < float(SMAA_MAX_SEARCH_STEPS_DIAG - 1) && c.w > 0.9) {\n"
    "    c.xyz = t * vec3(dir, 1.0) + c.xyz;\n"
    "    e = smaa_decode_diag(textureLod(edgesTex, c.xy, 0.0).rg);\n"
    "    c.w = dot(e, vec2(0.5));\n"
    "  }\n"
    "  return c.zw;\n"
    "}\n"
    "vec2 smaa_area_diag(sampler2D areaTex, vec2 dist, vec2 e, float offset) {\n"
    "  vec2 tc = vec2(SMAA_AREATEX_MAX_DISTANCE_DIAG) * e + dist;\n"
    "  tc = SMAA_AREATEX_PIXEL_SIZE * tc + 0.5 * SMAA_AREATEX_PIXEL_SIZE;\n"
    "  tc.x += 0.5;\n"
    "  tc.y += SMAA_AREATEX_SUBTEX_SIZE * offset;\n"
    "  return textureLod(areaTex, tc, 0.0).rg;\n"
    "}\n"
    "vec2 smaa_diag_weights(sampler2D edgesTex, sampler2D areaTex, vec2 uv, vec2 e) {\n"
    "  vec2 px = SMAA_RT_METRICS.xy;\n"
    "  vec2 w = vec2(0.0);\n"
    "  vec4 d;\n"
    "  vec2 end;\n"
    "  if (e.r > 0.0) {\n"
    "    d.xz = smaa_search_diag1(edgesTex, uv, vec2(-1.0, 1.0), end);\n"
    "    d.x += float(end.y > 0.9);\n"
    "  } else {\n"
    "    d.xz = vec2(0.0);\n"
    "  }\n"
    "  d.yw = smaa_search_diag1(edgesTex, uv, vec2(1.0, -1.0), end);\n"
    "  if (d.x + d.y > 2.0) {  // lines of more than 3 pixels\n"
    "    vec4 co = vec4(-d.x + 0.25, d.x, d.y, -d.y - 0.25) * px.xyxy + uv.xyxy;\n"
    "    vec4 c;\n"
    "    c.xy = textureLodOffset(edgesTex, co.xy, 0.0, ivec2(-1, 0)).rg;\n"
    "    c.zw = textureLodOffset(edgesTex, co.zw, 0.0, ivec2(1, 0)).rg;\n"
    "    c.yxwz = smaa_decode_diag(c.xyzw);\n"
    "    vec2 cc = vec2(2.0) * c.xz + c.yw;\n"
    "    smaa_movc(bvec2(step(0.9, d.zw)), cc, vec2(0.0));\n"
    "    w += smaa_area_diag(areaTex, d.xy, cc, 0.0);\n"
    "  }\n"
    "  d.xz = smaa_search_diag2(edgesTex, uv, vec2(-1.0, -1.0), end);\n"
    "  if (textureLodOffset(edgesTex, uv, 0.0, ivec2(1, 0)).r > 0.0) {\n"
    "    d.yw = smaa_search_diag2(edgesTex, uv, vec2(1.0, 1.0), end);\n"
    "    d.y += float(end.y > 0.9);\n"
    "  } else {\n"
    "    d.yw = vec2(0.0);\n"
    "  }\n"
    "  if (d.x + d.y > 2.0) {\n"
    "    vec4 co = vec4(-d.x, -d.x, d.y, d.y) * px.xyxy + uv.xyxy;\n"
    "    vec4 c;\n"
    "    c.x = textureLodOffset(edgesTex, co.xy, 0.0, ivec2(-1, 0)).g;\n"
    "    c.y = textureLodOffset(edgesTex, co.xy, 0.0, ivec2(0, -1)).r;\n"
    "    c.zw = textureLodOffset(edgesTex, co.zw, 0.0, ivec2(1, 0)).gr;\n"
    "    vec2 cc = vec2(2.0) * c.xz + c.yw;\n"
    "    smaa_movc(bvec2(step(0.9, d.zw)), cc, vec2(0.0));\n"
    "    w += smaa_area_diag(areaTex, d.xy, cc, 0.0).gr;\n"
    "  }\n"
    "  return w;\n"
    "}\n"
    "// How far the last two-pixel step of a line search went past the line's end, from one bilinear\n"
    "// fetch of four edges (offset 0 for searches to the left or up, 0.5 to the right or down).\n"
    "float smaa_search_length(sampler2D searchTex, vec2 e, float offset) {\n"
    "  vec2 scale = SMAA_SEARCHTEX_SIZE * vec2(0.5, -1.0);\n"
    "  vec2 bias = SMAA_SEARCHTEX_SIZE * vec2(offset, 1.0);\n"
    "  scale += vec2(-1.0, 1.0);\n"
    "  bias += vec2(0.5, -0.5);\n"
    "  scale *= 1.0 / SMAA_SEARCHTEX_PACKED_SIZE;\n"
    "  bias *= 1.0 / SMAA_SEARCHTEX_PACKED_SIZE;\n"
    "  return textureLod(searchTex, scale * e + bias, 0.0).r;\n"
    "}\n"
    "float smaa_search_x_left(sampler2D edgesTex, sampler2D searchTex, vec2 uv, float end) {\n"
    "  vec2 e = vec2(0.0, 1.0);\n"
    "  while (uv.x > end && e.g > 0.8281 && e.r == 0.0) {\n"
    "    e = textureLod(edgesTex, uv, 0.0).rg;\n"
    "    uv = vec2(-2.0, 0.0) * SMAA_RT_METRICS.xy + uv;\n"
    "  }\n"
    "  float off = -(255.0 / 127.0) * smaa_search_length(searchTex, e, 0.0) + 3.25;\n"
    "  return SMAA_RT_METRICS.x * off + uv.x;\n"
    "}\n"
    "float smaa_search_x_right(sampler2D edgesTex, sampler2D searchTex, vec2 uv, float end) {\n"
    "  vec2 e = vec2(0.0, 1.0);\n"
    "  while (uv.x < end && e.g > 0.8281 && e.r == 0.0) {\n"
    "    e = textureLod(edgesTex, uv, 0.0).rg;\n"
    "    uv = vec2(2.0, 0.0) * SMAA_RT_METRICS.xy + uv;\n"
    "  }\n"
    "  float off = -(255.0 / 127.0) * smaa_search_length(searchTex, e, 0.5) + 3.25;\n"
    "  return -SMAA_RT_METRICS.x * off + uv.x;\n"
    "}\n"
    "float smaa_search_y_up(sampler2D edgesTex, sampler2D searchTex, vec2 uv, float end) {\n"
    "  vec2 e = vec2(1.0, 0.0);\n"
    "  while (uv.y > end && e.r > 0.8281 && e.g == 0.0) {\n"
    "    e = textureLod(edgesTex, uv, 0.0).rg;\n"
    "    uv = -vec2(0.0, 2.0) * SMAA_RT_METRICS.xy + uv;\n"
    "  }\n"
    "  float off = -(255.0 / 127.0) * smaa_search_length(searchTex, e.gr, 0.0) + 3.25;\n"
    "  return SMAA_RT_METRICS.y * off + uv.y;\n"
    "}\n"
    "float smaa_search_y_down(sampler2D edgesTex, sampler2D searchTex, vec2 uv, float end) {\n"
    "  vec2 e = vec2(1.0, 0.0);\n"
    "  while (uv.y < end && e.r > 0.8281 && e.g == 0.0) {\n"
    "    e = textureLod(edgesTex, uv, 0.0).rg;\n"
    "    uv = vec2(0.0, 2.0) * SMAA_RT_METRICS.xy + uv;\n"
    "  }\n"
    "  float off = -(255.0 / 127.0) * smaa_search_length(searchTex, e.gr, 0.5) + 3.25;\n"
    "  return -SMAA_RT_METRICS.y * off + uv.y;\n"
    "}\n"
    "// Coverage from the area table: the crossing edges pick the pattern, the square roots of the\n"
    "// distances to the line's ends the texel.\n"
    "vec2 smaa_area(sampler2D areaTex, vec2 dist, float e1, float e2, float offset) {\n"
    "  vec2 tc = vec2(SMAA_AREATEX_MAX_DISTANCE) * round(4.0 * vec2(e1, e2)) + dist;\n"
    "  tc = SMAA_AREATEX_PIXEL_SIZE * tc + 0.5 * SMAA_AREATEX_PIXEL_SIZE;\n"
    "  tc.y = SMAA_AREATEX_SUBTEX_SIZE * offset + tc.y;\n"
    "  return textureLod(areaTex, tc, 0.0).rg;\n"
    "}\n"
    "// Sharp corners keep part of their shape instead of being rounded off entirely.\n"
    "void smaa_corner_h(sampler2D edgesTex, inout vec2 w, vec4 uv, vec2 d) {\n"
    "  vec2 lr = step(d.xy, d.yx);\n"
    "  vec2 r = (1.0 - SMAA_CORNER_ROUNDING_NORM) * lr;\n"
    "  r /= lr.x + lr.y;\n"
    "  vec2 f = vec2(1.0);\n"
    "  f.x -= r.x * textureLodOffset(edgesTex, uv.xy, 0.0, ivec2(0, 1)).r;\n"
    "  f.x -= r.y * textureLodOffset(edgesTex, uv.zw, 0.0, ivec2(1, 1)).r;\n"
    "  f.y -= r.x * textureLodOffset(edgesTex, uv.xy, 0.0, ivec2(0, -2)).r;\n"
    "  f.y -= r.y * textureLodOffset(edgesTex, uv.zw, 0.0, ivec2(1, -2)).r;\n"
    "  w *= clamp(f, 0.0, 1.0);\n"
    "}\n"
    "void smaa_corner_v(sampler2D edgesTex, inout vec2 w, vec4 uv, vec2 d) {\n"
    "  vec2 lr = step(d.xy, d.yx);\n"
    "  vec2 r = (1.0 - SMAA_CORNER_ROUNDING_NORM) * lr;\n"
    "  r /= lr.x + lr.y;\n"
    "  vec2 f = vec2(1.0);\n"
    "  f.x -= r.x * textureLodOffset(edgesTex, uv.xy, 0.0, ivec2(1, 0)).g;\n"
    "  f.x -= r.y * textureLodOffset(edgesTex, uv.zw, 0.0, ivec2(1, 1)).g;\n"
    "  f.y -= r.x * textureLodOffset(edgesTex, uv.xy, 0.0, ivec2(-2, 0)).g;\n"
    "  f.y -= r.y * textureLodOffset(edgesTex, uv.zw, 0.0, ivec2(-2, 1)).g;\n"
    "  w *= clamp(f, 0.0, 1.0);\n"
    "}\n"
    "vec4 smaa_weights(sampler2D edgesTex, sampler2D areaTex, sampler2D searchTex, vec2 uv) {\n"
    "  vec4 rt = SMAA_RT_METRICS;\n"
    "  vec2 pix = uv * rt.zw;\n"
    "  // The searches fetch between pixels so that one bilinear fetch reads two edges.\n"
    "  vec4 o0 = rt.xyxy * vec4(-0.25, -0.125, 1.25, -0.125) + uv.xyxy;\n"
    "  vec4 o1 = rt.xyxy * vec4(-0.125, -0.25, -0.125, 1.25) + uv.xyxy;\n"
    "  vec4 o2 = rt.xxyy * vec4(-2.0, 2.0, -2.0, 2.0) * float(SMAA_MAX_SEARCH_STEPS) + vec4(o0.xz, o1.yw);\n"
    "  vec4 w = vec4(0.0);\n"
    "  vec2 e = textureLod(edgesTex, uv, 0.0).rg;\n"
    "  if (e.g > 0.0) {  // an edge at the top\n"
    "    w.rg = smaa_diag_weights(edgesTex, areaTex, uv, e);\n"
    "    if (w.r == -w.g) {  // no diagonal: a horizontal line\n"
    "      vec2 d;\n"
    "      vec3 co;\n"
    "      co.x = smaa_search_x_left(edgesTex, searchTex, o0.xy, o2.x);\n"
    "      co.y = o1.y;  // a quarter pixel up: reads the crossing edges on both sides\n"
    "      d.x = co.x;\n"
    "      float e1 = textureLod(edgesTex, co.xy, 0.0).r;\n"
    "      co.z = smaa_search_x_right(edgesTex, searchTex, o0.zw, o2.y);\n"
    "      d.y = co.z;\n"
    "      d = abs(round(rt.zz * d - pix.xx));\n"
    "      float e2 = textureLodOffset(edgesTex, co.zy, 0.0, ivec2(1, 0)).r;\n"
    "      w.rg = smaa_area(areaTex, sqrt(d), e1, e2, 0.0);\n"
    "      co.y = uv.y;\n"
    "      smaa_corner_h(edgesTex, w.rg, co.xyzy, d);\n"
    "    } else {\n"
    "      e.r = 0.0;  // a diagonal already covers the left edge\n"
    "    }\n"
    "  }\n"
    "  if (e.r > 0.0) {  // an edge at the left\n"
    "    vec2 d;\n"
    "    vec3 co;\n"
    "    co.y = smaa_search_y_up(edgesTex, searchTex, o1.xy, o2.z);\n"
    "    co.x = o0.x;\n"
    "    d.x = co.y;\n"
    "    float e1 = textureLod(edgesTex, co.xy, 0.0).g;\n"
    "    co.z = smaa_search_y_down(edgesTex, searchTex, o1.zw, o2.w);\n"
    "    d.y = co.z;\n"
    "    d = abs(round(rt.ww * d - pix.yy));\n"
    "    float e2 = textureLodOffset(edgesTex, co.xz, 0.0, ivec2(0, 1)).g;\n"
    "    w.ba = smaa_area(areaTex, sqrt(d), e1, e2, 0.0);\n"
    "    co.x = uv.x;\n"
    "    smaa_corner_v(edgesTex, w.ba, co.xyxz, d);\n"
    "  }\n"
    "  return w;\n"
    "}\n"
    "vec4 smaa_blend(sampler2D colorTex, sampler2D blendTex, vec2 uv) {\n"
    "  vec2 px = SMAA_RT_METRICS.xy;\n"
    "  vec4 a;\n"
    "  a.x = textureLod(blendTex, uv + vec2(px.x, 0.0), 0.0).a;\n"
    "  a.y = textureLod(blendTex, uv + vec2(0.0, px.y), 0.0).g;\n"
    "  a.wz = textureLod(blendTex, uv, 0.0).xz;\n"
    "  if (dot(a, vec4(1.0)) < 1e-5) return textureLod(colorTex, uv, 0.0);\n"
    "  bool h = max(a.x, a.z) > max(a.y, a.w);\n"
    "  vec4 off = h ? vec4(a.x, 0.0, a.z, 0.0) : vec4(0.0, a.y, 0.0, a.w);\n"
    "  vec2 bw = h ? a.xz : a.yw;\n"
    "  bw /= dot(bw, vec2(1.0));\n"
    "  vec4 uv2 = uv.xyxy + off * vec4(px, -px);\n"
    "  return bw.x * textureLod(colorTex, uv2.xy, 0.0) + bw.y * textureLod(colorTex, uv2.zw, 0.0);\n"
    "}\n";

// The result is red for an edge towards the left neighbour and green for one towards the upper
// neighbour. An edge needs a luma step of at least 0.1 and survives if twice that step is not
// below the strongest step nearby: with 0.15 it stays while no neighbouring step exceeds 0.3.
// Pixels without an edge are discarded, which leaves the target as it was, so the target has to be
// cleared to zero before this pass or the weight pass would read stale edges. Multiplying
// gl_FragCoord by 1/size gives uv at texel centres, which requires pc.a to hold the size of the
// target.
const char* const k_smaa_edge_main =
    "layout(set = 0, binding = 0) uniform sampler2D colorTex;\n"
    "layout(location = 0) out vec4 o;\n"
    "void main() {\n"
    "  vec2 uv = gl_FragCoord.xy * SMAA_RT_METRICS.xy;\n"
    "  vec2 e = smaa_luma_edges(colorTex, uv);\n"
    "  if (dot(e, vec2(1.0)) == 0.0) discard;\n"
    "  o = vec4(e, 0.0, 0.0);\n"
    "}\n";
// Red and green hold the weights for the edge at the top of the pixel, blue and alpha those for
// the edge at its left; a pixel without edges gets zeros. Nothing is discarded, so each pixel
// drawn is overwritten. The edge texture needs linear filtering, because the searches read two
// edges per fetch and move two pixels per step: 16 steps let a line be followed for about 32
// pixels each way. A diagonal is tried first, and if one is found the orthogonal searches are
// skipped for that pixel. The area and search tables must be bound at 1 and 2, in that order.
const char* const k_smaa_weight_main =
    "layout(set = 0, binding = 0) uniform sampler2D edgesTex;\n"
    "layout(set = 0, binding = 1) uniform sampler2D areaTex;\n"
    "layout(set = 0, binding = 2) uniform sampler2D searchTex;\n"
    "layout(location = 0) out vec4 o;\n"
    "void main() { o = smaa_weights(edgesTex, areaTex, searchTex, gl_FragCoord.xy * SMAA_RT_METRICS.xy); }\n";
const char* const k_smaa_blend_main =
    "layout(set = 0, binding = 0) uniform sampler2D colorTex;\n"
    "layout(set = 0, binding = 1) uniform sampler2D blendTex;\n"
    "layout(location = 0) out vec4 o;\n"
    "void main() { o = smaa_blend(colorTex, blendTex, gl_FragCoord.xy * SMAA_RT_METRICS.xy); }\n";

// Assembled once per pass for the process.
std::string g_smaa_texts[3];

// One built-in whose whole text is a string literal. vk_builtin_source hands the text pointer out
// without copying, which works because literals live as long as the process.
struct Fixed {
    const char* name;
    const char* text;
    // One of the VK_SHADER_ constants. It has to agree with the text by hand: the ".vert" or
    // ".frag" ending of the name is never parsed here.
    int kind;
};
// Searched from the top by vk_builtin_source. The three SMAA passes are absent because their texts
// are joined at run time, and the coloured clears because theirs are generated from the name. A
// shader added here also has to be added to k_builtin_names, as nothing links the two lists;
// otherwise it can be looked up but is missing from the enumeration.
const Fixed k_fixed[] = {
    {"present.vert", k_present_vert, VK_SHADER_VERTEX},
    {"present.frag", k_present_frag, VK_SHADER_FRAGMENT},
    {"present_rcas.frag", k_present_rcas_frag, VK_SHADER_FRAGMENT},
    {"nv12.vert", k_nv12_vert, VK_SHADER_VERTEX},
    {"nv12.frag", k_nv12_frag, VK_SHADER_FRAGMENT},
    {"depthup.frag", k_depthup_frag, VK_SHADER_FRAGMENT},
    {"post.vert", k_post_vert, VK_SHADER_VERTEX},
    {"easu.frag", k_easu_frag, VK_SHADER_FRAGMENT},
    {"rcas.frag", k_rcas_frag, VK_SHADER_FRAGMENT},
    {"clear.vert", k_clear_vert, VK_SHADER_VERTEX},
    {"clear.frag.none", k_clear_frag_none, VK_SHADER_FRAGMENT},
};

}  // namespace

// The 11 names of k_fixed plus the three SMAA passes, 14 in all, each of which vk_builtin_source
// resolves. Code that walks the list has to stop at the null entry, since the header declares the
// array without a size. That extern declaration also gives the array external linkage; a const
// array at namespace scope would otherwise be private to this source file.
const char* const k_builtin_names[] = {
    "present.vert", "present.frag", "present_rcas.frag", "nv12.vert", "nv12.frag",
    "depthup.frag", "post.vert", "smaa_edge.frag", "smaa_weight.frag", "smaa_blend.frag",
    "easu.frag", "rcas.frag", "clear.vert", "clear.frag.none", nullptr};

// Tries the fixed table, then the generated clears, then the SMAA passes. Where the text lives
// depends on the branch: a literal, the caller's buf, or g_smaa_texts. Callers should therefore
// treat *text as borrowed, must not free it, and must keep buf alive and unchanged while using a
// generated clear. Whenever the result is false, *text and *kind are left untouched, so they must
// not be read without checking it. name must not be null, as it goes straight to strcmp.
bool vk_builtin_source(const char* name, const char** text, int* kind, char* buf, size_t size) {
    // This loop has to come before the clear.frag. branch. "clear.frag.none" shares that prefix,
    // and the branch would take 'n' as the type and "one" as the location, then refuse the name.
    for (const Fixed& f : k_fixed) {
        if (strcmp(name, f.name) == 0) {
            *text = f.text;
            *kind = f.kind;
            return true;
        }
    }
    // Eleven characters are the length of "clear.frag.". What follows is one type letter and a
    // location: "clear.frag.i2" is a signed integer clear of location 2. Once the prefix matches,
    // the function returns from inside this block, whether the rest is valid or not.
    if (strncmp(name, "clear.frag.", 11) == 0) {
        // Reading index 11 is within the string, because the matching prefix guarantees at least a
        // terminator there. 'i' and 'u' choose integer outputs; any other character, not just 'f',
        // gives a float one.
        char t = name[11];
        // With the bare prefix, index 11 is the terminator, and name + 12 below would point past
        // the end of the string.
        if (!t) return false;
        // The checks that follow are stricter than atoi, which would accept a sign, leading spaces
        // or trailing text and return 0 for an empty string. So "i-1", "i 1", "i1x" and "i" are
        // all refused, as is "i100" for its three digits, while "i07" passes and means location 7.
        const char* digits = name + 12;
        // The location: decimal digits only, and a location a fragment output can have.
        if (!*digits || strlen(digits) > 2 || strspn(digits, "0123456789") != strlen(digits))
            return false;
        // At most two digits get this far, so the result lies in 0..99 and the conversion cannot
        // overflow.
        int loc = atoi(digits);
        // The output's type has to match the kind of attachment it writes: Vulkan leaves the
        // stored values undefined when, say, a float output goes to an integer format.
        const char* type = t == 'i' ? "ivec4" : t == 'u' ? "uvec4" : "vec4";
        // c is declared as vec4 for all three types, so integer clears carry their raw bits in it.
        // floatBitsToInt and floatBitsToUint reinterpret these bits instead of converting a
        // number: the caller must store the integer 1 as the bits 0x00000001. Storing the float
        // 1.0 would clear to 0x3F800000, which is 1065353216.
        const char* value = t == 'i'   ? "floatBitsToInt(pc.c)"
                            : t == 'u' ? "floatBitsToUint(pc.c)"
                                       : "pc.c";
        // The block repeats the one in clear.vert, including the unused d, so that both stages
        // agree on the push constant layout. The longest text, an unsigned clear with a two-digit
        // location, stays below 200 characters, so the 512 bytes asked for in the header leave
        // ample room. A buffer too small would cut the text short, still terminated, and the
        // function would return true all the same.
        snprintf(buf, size,
                 "#version 450\nlayout(push_constant) uniform P { vec4 c; vec4 d; } pc;\n"
                 "layout(location = %d) out %s o;\nvoid main() { o = %s; }\n",
                 loc, type, value);
        *text = buf;
        *kind = VK_SHADER_FRAGMENT;
        return true;
    }
    // Names that have this prefix but match none of the three passes, such as "smaa_foo", run
    // through the loop and reach the final return false.
    if (strncmp(name, "smaa_", 5) == 0) {
        // The index links three arrays: passes[i] is the name, mains[i] the ending of its text and
        // g_smaa_texts[i] the joined result. Reordering one of the first two without the other
        // would return the wrong shader under a valid name.
        static const char* const passes[3] = {"smaa_edge.frag", "smaa_weight.frag",
                                              "smaa_blend.frag"};
        // Each of these is a mere fragment of GLSL, with neither a #version line nor the functions
        // it calls, and cannot be compiled alone.
        static const char* const mains[3] = {k_smaa_edge_main, k_smaa_weight_main,
                                             k_smaa_blend_main};
        for (int i = 0; i < 3; i++) {
            if (strcmp(name, passes[i]) != 0) continue;
            // An empty string marks a pass not yet assembled, which is unambiguous because the
            // joined text always starts with the prefix. The order of the parts matters: #version
            // has to come before the other GLSL, the library uses the macros and push constants of
            // the prefix, and the main part calls functions of the library, which GLSL wants
            // declared first. After this assignment the string is not changed again in this file,
            // so the pointer from c_str stays valid for later callers.
            if (g_smaa_texts[i].empty())
                g_smaa_texts[i] = std::string(k_smaa_prefix) + k_smaa_library + mains[i];
            *text = g_smaa_texts[i].c_str();
            *kind = VK_SHADER_FRAGMENT;
            return true;
        }
    }
    // Reached by names that match no fixed entry and neither prefix, and by unknown SMAA names. No
    // message is given here; the caller decides what an unknown name means.
    return false;
}
