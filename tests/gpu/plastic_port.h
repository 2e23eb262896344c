// A CPU port of the plastic pieces' fragment shading, written from the shading's description, for
// comparing the GPU's pixels with.
#pragma once
#include <algorithm>
#include <cmath>

namespace pport {

// Computes on the CPU, in single precision, the colour one pixel gets from one piece. shade() is
// the entry: it measures the pixel's signed distance to a rounded box, turns that into coverage
// and a bevel normal, then layers shadow, base colour, lighting, sheen and edge darkening, and
// returns premultiplied colour. The vector operators, the distance functions, the noise and
// glare_guard serve it as pure functions. No state is kept between calls, so pixels can be
// evaluated in any order.
struct V2 {
    float x, y;
};
struct V3 {
    float x, y, z;
};
struct V4 {
    float x, y, z, w;
};

inline V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
inline V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
inline V2 operator*(V2 a, float s) { return {a.x * s, a.y * s}; }
inline V2 operator/(V2 a, V2 b) { return {a.x / b.x, a.y / b.y}; }
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline V3 operator+(V3 a, float s) { return {a.x + s, a.y + s, a.z + s}; }
inline V3 one_minus(V3 a) { return {1 - a.x, 1 - a.y, 1 - a.z}; }
inline float dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
inline float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float len(V2 a) { return std::sqrt(dot(a, a)); }
inline V2 norm(V2 a) { return a * (1 / len(a)); }
inline V3 norm(V3 a) { return a * (1 / std::sqrt(dot(a, a))); }
inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
inline float mixf(float a, float b, float t) { return a + (b - a) * t; }
inline V3 mix3(V3 a, V3 b, float t) { return {mixf(a.x, b.x, t), mixf(a.y, b.y, t), mixf(a.z, b.z, t)}; }
// Smooth ramp from 0 at e0 to 1 at e1; halfway gives 0.5. The edges must differ, since their
// difference is the divisor.
inline float sstep(float e0, float e1, float x) {
    float t = clampf((x - e0) / (e1 - e0), 0, 1);
    return t * t * (3 - 2 * t);
}

// Rounded box of half size b and corner radius r: distance, and the outward direction.
inline float sd(V2 p, V2 b, float r) {
    // Folds p into one quadrant and measures from the corner circle's centre. With b = (10, 10)
    // and r = 2, p = (12, 0) gives e = (4, -8) and 4 + 0 - 2 = 2 outside; the centre gives 0 - 8 -
    // 2 = -10.
    V2 e{std::fabs(p.x) - b.x + r, std::fabs(p.y) - b.y + r};
    V2 m{std::max(e.x, 0.0f), std::max(e.y, 0.0f)};
    return len(m) + std::min(std::max(e.x, e.y), 0.0f) - r;
}
inline V2 sd_dir(V2 p, V2 b, float r) {
    V2 e{std::fabs(p.x) - b.x + r, std::fabs(p.y) - b.y + r};
    V2 g;
    // Beyond a corner centre on either axis the direction comes from the clamped offset; deeper
    // inside it snaps to the axis of the nearer side, a tie going to y. The signs lost in the
    // folding are restored at the return.
    if (std::max(e.x, e.y) > 0)
        g = norm(V2{std::max(e.x, 0.0f) + 0.0001f, std::max(e.y, 0.0f) + 0.0001f});
    else if (e.x > e.y)
        g = {1, 0};
    else
        g = {0, 1};
    return {p.x < 0 ? -g.x : g.x, p.y < 0 ? -g.y : g.y};
}

inline float fract(float v) { return v - std::floor(v); }
// The large multiplier magnifies the smallest difference in sin, so the value depends on the
// precision of the sine used.
inline float hash(V2 c) { return fract(std::sin(c.x * 127.1f + c.y * 311.7f) * 43758.5453f); }
inline float noise(V2 p) {
    V2 i{std::floor(p.x), std::floor(p.y)};
    V2 f = p - i;
    // Smoothed weights have zero slope at cell borders, so neighbouring cells join without a
    // crease.
    V2 u{f.x * f.x * (3 - 2 * f.x), f.y * f.y * (3 - 2 * f.y)};
    float a = hash(i), b = hash(i + V2{1, 0}), c = hash(i + V2{0, 1}), d = hash(i + V2{1, 1});
    return mixf(mixf(a, b, u.x), mixf(c, d, u.x), u.y);
}

// rect holds the low and high corners, and col the base colour with alpha. p is corner radius,
// depth, gloss and kind. q.x is a band width; q.y is the grain size for kind 0 and the darkening
// strength for kind 2. The second colour serves as grain, rim or inner side, depending on the
// kind.
struct Piece {
    V4 rect, col, col2, p, q;
};

// Dims most where lum is at or below 0.10 and not at all from 0.45 up. Blue drops more than red:
// glare 0.4 at lum 0 scales by 0.6, 0.585 and 0.558.
inline V3 glare_guard(V3 c, float glare, float lum) {
    if (glare <= 0) return c;
    float k = sstep(0.10f, 0.45f, lum);
    return c * mix3(V3{1 - glare, (1 - glare) * 0.975f, (1 - glare) * 0.93f}, V3{1, 1, 1}, k);
}

// Premultiplied colour of the pixel centred at px.
inline V4 shade(V2 px, const Piece& s, V2 mouse, float scale, float glare, float lum) {
    const V3 L = norm(V3{-0.45f, -0.75f, 0.85f});
    const V3 H = norm(L + V3{0, 0, 1});
    V2 ctr{(s.rect.x + s.rect.z) / 2, (s.rect.y + s.rect.w) / 2};
    V2 hs{(s.rect.z - s.rect.x) / 2, (s.rect.w - s.rect.y) / 2};
    V2 lp = px - ctr;
    // The radius can't exceed half the shorter side: a 40 x 10 rectangle asking for 8 gets 5.
    float r = std::min(s.p.x, std::min(hs.x, hs.y));
    float depth = s.p.y, gloss = s.p.z, w = s.q.x, px1 = std::max(scale, 0.75f);
    int kind = (int)std::floor(s.p.w + 0.5f);
    V3 base{s.col.x, s.col.y, s.col.z};
    float alpha = s.col.w;
    // Kind 1 is sunken: its normals tilt inward, it casts no shadow, and it returns before the
    // shared lighting below.
    if (kind == 1) {
        float d = sd(lp, hs, r);
        float cov = clampf(0.5f - d, 0, 1);
        if (cov <= 0) return {0, 0, 0, 0};
        V2 g = sd_dir(lp, hs, r);
        float u = 1 - clampf(-d / (0.8f * depth), 0, 1);
        V3 n = norm(V3{-0.8f * u * g.x, -0.8f * u * g.y, std::sqrt(std::max(1 - u * u, 0.0f)) + 0.1f});
        // Dividing by L.z makes a flat face come out at exactly 0.6 + 0.4 = 1 times its base
        // colour.
        V3 c = base * (0.6f + 0.4f * std::max(dot(n, L), 0.0f) / L.z);
        c = c * (1 - 0.38f * sstep(-1.4f * depth, 0.3f * depth, sd(lp - V2{0, 0.9f * depth}, hs, r)));
        float lip = (1 - sstep(0, 2 * px1, -d)) * clampf(g.y, 0, 1);
        c = c + one_minus(c) * (0.30f * lip);
        c = glare_guard(c, glare, lum);
        return {c.x * cov * alpha, c.y * cov * alpha, c.z * cov * alpha, cov * alpha};
    }
    float d, u;
    V2 g;
    V3 n;
    if (kind == 3) {
        V2 hc{hs.x - w / 2, hs.y - w / 2};
        float rc = std::max(r - w / 2, 0.0f);
        float dc = sd(lp, hc, rc);
        // Leaves the hole's interior early: 2 * depth + 2 lies past the inner shadow's 1.3 * depth
        // reach plus its shift of about 0.46 * depth.
        if (dc < -w / 2 - 2 * depth - 2) return {0, 0, 0, 0};
        // Folding the distance to the band's centre line makes a ring: with w = 6, the centre line
        // gives -3 and both borders give 0.
        d = std::fabs(dc) - w / 2;
        g = sd_dir(lp, hc, rc);
        u = clampf(dc / (w / 2), -1, 1);
        n = norm(V3{0.9f * u * g.x, 0.9f * u * g.y, std::sqrt(std::max(1 - u * u, 0.0f)) + 0.08f});
    } else {
        d = sd(lp, hs, r);
        g = sd_dir(lp, hs, r);
        // For kinds other than 0 the bevel is held to 0.9 of the shorter half side: depth 10 on
        // half sizes 40 x 6 gives min(11, 5.4) = 5.4.
        float bevel = kind == 0 ? 1.2f * depth : std::max(std::min(1.1f * depth, 0.9f * std::min(hs.x, hs.y)), 1.0f);
        u = 1 - clampf(-d / bevel, 0, 1);
        float k = kind == 2 ? 0.10f : 0.025f;
        n = norm(V3{0.95f * u * g.x + lp.x / hs.x * k, 0.95f * u * g.y + lp.y / hs.y * k,
                    std::sqrt(std::max(1 - u * u, 0.0f)) + 0.04f});
    }
    float cov = clampf(0.5f - d, 0, 1);
    V2 so{0.18f * depth, 0.55f * depth};
    float sh;
    if (kind == 3) {
        V2 hh{hs.x - w, hs.y - w};
        float rh = std::max(r - w, 0.0f);
        sh = sd(lp, hh, rh) < 0 ? 0.45f * sstep(-1.3f * depth, 0, sd(lp - so * 0.8f, hh, rh)) : 0;
    } else {
        sh = (1 - sstep(-0.7f * depth, 1.6f * depth, sd(lp - so, hs, r))) * (kind == 0 ? 0.55f : 0.42f);
    }
    sh *= alpha;
    // Outside the shape just the black shadow is left, so its premultiplied colour is zero and it
    // lives in alpha alone.
    if (cov <= 0) return sh <= 0.002f ? V4{0, 0, 0, 0} : V4{0, 0, 0, sh};
    if (kind == 3) {
        base = mix3(V3{s.col2.x, s.col2.y, s.col2.z}, base, sstep(-0.30f, 0.05f, u));
    } else if (kind == 0 && s.q.y > 0) {
        // Measured from the rectangle's corner, so the grain moves with the piece.
        V2 pp = (px - V2{s.rect.x, s.rect.y}) * (1 / s.q.y);
        float m = 0.65f * noise(pp) + 0.35f * noise(pp * 2.3f + V2{17, 5});
        base = mix3(base, V3{s.col2.x, s.col2.y, s.col2.z}, sstep(0.2f, 0.8f, m));
    }
    float rimk = 0, rim_line = 0;
    if (kind == 2 && w > 0) {
        float id = -d;
        base = base * (1 - s.q.y * (1 - sstep(w, w + std::max(0.8f * std::min(hs.x, hs.y), 1.0f), id)));
        rimk = 1 - sstep(w - 0.6f * px1, w + 0.6f * px1, id);
        rim_line = 1 - sstep(0, 1.3f * px1, std::fabs(id - w));
    }
    float diff = std::max(dot(n, L), 0.0f);
    V3 c = base * (0.58f + 0.42f * diff / L.z);
    if (kind == 2) c = c * mixf(1.06f, 0.80f, sstep(-0.9f, 1.0f, lp.y / hs.y));
    float e = kind == 0 ? 28.0f : 36.0f;
    // Subtracting the flat face's own highlight, H.z to the same power, leaves shine only where
    // the normal leans toward H.
    float specular = std::max(std::pow(std::max(dot(n, H), 0.0f), e) - std::pow(H.z, e), 0.0f) * gloss *
                 (kind == 3 ? 1.6f : 1.25f);
    c = c + specular;
    float rim = u * u * dot(g, norm(V2{-L.x, -L.y}));
    if (rim > 0)
        c = c + one_minus(c) * (0.38f * rim * (0.4f + gloss));
    else
        c = c * (1 + 0.30f * rim);
    float sheen = 0;
    if (kind == 2) {
        float ins = std::max(std::min(0.55f * depth, 0.3f * hs.y), 1.0f);
        float d2 = sd(lp - V2{0, -0.42f * hs.y}, V2{hs.x - 1.2f * ins, 0.46f * hs.y}, std::min(r, 0.46f * hs.y));
        float t = clampf((lp.y + hs.y) / hs.y, 0, 1);
        sheen = (1 - sstep(-0.8f * px1, 0.8f * px1, d2)) * mixf(0.50f, 0.06f, t) * gloss;
    } else if (kind == 0) {
        float band = dot(lp / hs, norm(V2{0.55f, 1.0f}));
        sheen = (1 - sstep(0, 0.55f, std::fabs(band + 0.62f))) * 0.085f * gloss * (1 - u);
    }
    // A negative mouse.x means no pointer; the glow then leans toward a fixed spot above the left
    // edge.
    V2 mp = mouse.x >= 0 ? mouse : ctr + V2{-hs.x, -1.4f * hs.y};
    V2 off = (mp - ctr) * 0.35f;
    off = {clampf(off.x, -0.8f * hs.x, 0.8f * hs.x), clampf(off.y, -0.8f * hs.y, 0.8f * hs.y)};
    V2 hc2 = ctr + off + V2{0, -0.25f * hs.y};
    float R = kind == 0 ? 0.65f * std::max(hs.x, hs.y) : std::max(0.55f * hs.x, 1.2f * hs.y);
    V2 dh = (px - hc2) / V2{1, 0.75f};
    sheen += std::exp(-dot(dh, dh) / (R * R)) * (kind == 0 ? 0.05f : 0.10f) * gloss;
    c = c + one_minus(c) * sheen;
    // Runs after the sheen so that the rim covers it; the specular is added again because the mix
    // replaces the lit colour.
    if (rimk > 0) c = mix3(c, V3{s.col2.x, s.col2.y, s.col2.z} * (0.80f + 0.30f * diff / L.z) + specular, rimk);
    float edge = 1 - sstep(0, 1.6f * px1, -d);
    if (kind == 3) edge = std::max(edge, 1 - sstep(0, 1.4f * px1, d + w));
    c = c * ((1 - 0.30f * edge) * (1 - 0.22f * rim_line));
    c = glare_guard(c, glare, lum);
    float a = cov * alpha;
    // Composites the piece over its shadow: a = 0.5 with sh = 0.4 gives alpha 0.5 + 0.4 * 0.5 =
    // 0.7.
    return {c.x * a, c.y * a, c.z * a, a + sh * (1 - a)};
}

}  // namespace pport
