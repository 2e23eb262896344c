// CPU reference of the harness's sampling (nearest texel, clamped to the edge, nearest mip level,
// depth compare "reference <= texel"), over the same texel lists the harness uploads, so texture
// tests can say what a lookup must return without a GPU.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "harness/compute_harness.h"

namespace xh {

using Rgba = std::array<float, 4>;

class TextureRef {
public:
    explicit TextureRef(const TextureInit& t) : t_(t) {}

    u32 layers() const {
        return (t_.kind == TextureInit::K1D || t_.kind == TextureInit::K2D || t_.kind == TextureInit::K3D) ? 1 : t_.depth;
    }
    u32 width(u32 l) const { return std::max(t_.width >> l, 1u); }
    u32 height(u32 l) const { return std::max(t_.height >> l, 1u); }

    // The texel (x, y) of `layer` at `level`.
    Rgba texel(u32 level, u32 layer, u32 x, u32 y) const {
        const u32 n = t_.shadow ? 1 : 4;
        size_t off = 0;
        for (u32 l = 0; l < level; l++) off += size_t(width(l)) * height(l) * layers() * n;
        off += ((size_t(layer) * height(level) + y) * width(level) + x) * n;
        if (t_.shadow) return {t_.texels[off], 0.0f, 0.0f, 1.0f};
        return {t_.texels[off], t_.texels[off + 1], t_.texels[off + 2], t_.texels[off + 3]};
    }

    // 2D and 2D-array lookups at normalised (u, v); `offset` in texels of that level.
    Rgba sample2d(float u, float v, u32 layer = 0, u32 level = 0, int ox = 0, int oy = 0) const {
        const int w = (int)width(level), h = (int)height(level);
        int x = std::clamp((int)std::floor(u * (float)w) + ox, 0, w - 1);
        int y = std::clamp((int)std::floor(v * (float)h) + oy, 0, h - 1);
        return texel(level, std::min(layer, layers() - 1), (u32)x, (u32)y);
    }

    // Cube lookups by direction: the face and face coordinates of the Vulkan face-selection rule.
    Rgba sample_cube(float rx, float ry, float rz, u32 level = 0) const {
        float ax = std::fabs(rx), ay = std::fabs(ry), az = std::fabs(rz);
        u32 face;
        float sc, tc, ma;
        if (ax >= ay && ax >= az) {
            face = rx >= 0 ? 0 : 1;
            sc = rx >= 0 ? -rz : rz;
            tc = -ry;
            ma = ax;
        } else if (ay >= az) {
            face = ry >= 0 ? 2 : 3;
            sc = rx;
            tc = ry >= 0 ? rz : -rz;
            ma = ay;
        } else {
            face = rz >= 0 ? 4 : 5;
            sc = rz >= 0 ? rx : -rx;
            tc = -ry;
            ma = az;
        }
        const float s = 0.5f * (sc / ma + 1.0f), t = 0.5f * (tc / ma + 1.0f);
        return sample2d(s, t, face, level);
    }

    // Depth compare of a looked-up texel.
    static float compare(float ref, const Rgba& texel) { return ref <= texel[0] ? 1.0f : 0.0f; }

private:
    const TextureInit& t_;
};

}  // namespace xh
