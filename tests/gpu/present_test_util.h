// Helpers of the present-path tests: synthetic images on the device, readbacks, PNG reading, and
// CPU references of the screen filters, FSR 1 (EASU, RCAS) and SMAA's luma edge detection, written
// from the published formulas.
#pragma once
#include <png.h>
#include <vk_mem_alloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/present/post.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/submit/upload.h"

namespace zvp {

// Moves pixels between CPU arrays and device images, and computes in double precision what the
// screen filters, upscaler, sharpener and edge detector should give. Rgba is the common currency:
// make_image uploads one, read_image and read_png produce one, and the references read one through
// texel, which repeats border pixels. The device helpers record into the renderer's current
// command buffer and flush it themselves. Images rest in general layout between calls, and each
// made image has to go back through free_image.
struct Rgba {
    u32 w = 0, h = 0;
    std::vector<u8> px;  // w * h * 4
    u8* at(int x, int y) { return &px[((size_t)y * w + x) * 4]; }
    const u8* at(int x, int y) const { return &px[((size_t)y * w + x) * 4]; }
};

// Has no destructor, and a copy shares the same handles, so free_image must be called for one copy
// only.
struct TestImage {
    PresentImage img{};
    VmaAllocation mem = nullptr;
};

// A sampled colour image holding the pixels, in general layout, uploaded and finished.
inline TestImage make_image(const Rgba& src, VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
    TestImage t;
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {src.w, src.h, 1};
    ci.mipLevels = ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    // Transfer destination serves the upload here, transfer source the later copy in read_image.
    ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    // Mutable format lets views of an sRGB image use another compatible format, such as plain
    // UNORM.
    if (format == VK_FORMAT_R8G8B8A8_SRGB) {
        ci.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    }
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &t.img.image, &t.mem, nullptr));
    t.img.format = format;
    t.img.width = src.w;
    t.img.height = src.h;
    t.img.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    t.img.drawn_x = t.img.drawn_y = t.img.alloc_x = t.img.alloc_y = 1;
    VkCommandBuffer cb = vk_cmd();
    // Starting from the undefined layout discards old contents, which is fine because the copy
    // overwrites the whole image.
    vk_image_barrier(cb, t.img.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    TransientAlloc up = vk_transient_copy(src.px.data(), src.px.size(), 16);
    VkBufferImageCopy c{};
    c.bufferOffset = up.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {src.w, src.h, 1};
    rec_vkCmdCopyBufferToImage(cb, up.buffer, t.img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    // read_image names general as the old layout in its first barrier, so the image has to be left
    // in it.
    vk_image_barrier(cb, t.img.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_IMAGE_LAYOUT_GENERAL);
    renderer_flush();
    return t;
}

// Flushes recorded work that may use the image, has the present path forget the handle, and
// flushes again before destroying it. Clearing t at the end drops the dead handles.
inline void free_image(TestImage& t) {
    renderer_flush();
    present_image_forget(t.img.image);
    renderer_flush();
    vmaDestroyImage(g_vk.vma, t.img.image, t.mem);
    t = TestImage{};
}

// The pixels of a general-layout 4-byte colour image.
inline Rgba read_image(const PresentImage& img) {
    Rgba out;
    out.w = img.width;
    out.h = img.height;
    // Four bytes per pixel are assumed whatever img.format says; a format with another texel size
    // would not fit this buffer.
    out.px.resize((size_t)img.width * img.height * 4);
    TransientAlloc rb = vk_readback(out.px.size());
    VkCommandBuffer cb = vk_cmd();
    vk_image_barrier(cb, img.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.bufferOffset = rb.offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {img.width, img.height, 1};
    rec_vkCmdCopyImageToBuffer(cb, img.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, rb.buffer, 1, &c);
    vk_image_barrier(cb, img.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
    // Up to here the copy is only recorded; the mapped bytes may be read only after the flush.
    renderer_flush();
    memcpy(out.px.data(), rb.mapped, out.px.size());
    return out;
}

// On a failed open, out is untouched; if decoding fails later, its size and pixels have already
// been changed. The RGBA format makes libpng convert whatever the file stores to 8-bit,
// four-channel rows without padding.
inline bool read_png(const std::string& path, Rgba* out) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGBA;
    out->w = img.width;
    out->h = img.height;
    out->px.resize(PNG_IMAGE_SIZE(img));
    bool ok = png_image_finish_read(&img, nullptr, out->px.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

// ---- CPU references -------------------------------------------------------------------------

struct V3 {
    double r, g, b;
};
// Coordinates outside the picture take the nearest border pixel. The picture must not be empty, or
// the clamp would get an upper bound below its lower one.
inline V3 texel(const Rgba& s, int x, int y) {
    x = std::clamp(x, 0, (int)s.w - 1);
    y = std::clamp(y, 0, (int)s.h - 1);
    const u8* p = s.at(x, y);
    return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
}
// Not normalised: white gives 2. Its users here take differences and ratios, so the scale cancels
// out or is accounted for.
inline double fsr_luma(V3 c) { return c.g + 0.5 * (c.r + c.b); }

inline V3 screen_filter(V3 c, int f) {
    double l = c.r * 0.299 + c.g * 0.587 + c.b * 0.114;
    if (f == 0) return c;
    if (f == 1) {
        // The 0.999 cap keeps q under 4. A luma of 0.5 gives 0.44 / 0.66 * 4 = 2.67, the third
        // palette entry.
        double q = std::clamp((l - 0.06) / 0.66, 0.0, 0.999) * 4;
        static const V3 pal[4] = {{0.059, 0.220, 0.059}, {0.188, 0.384, 0.188}, {0.545, 0.675, 0.059},
                                  {0.608, 0.737, 0.059}};
        return pal[q < 1 ? 0 : q < 2 ? 1 : q < 3 ? 2 : 3];
    }
    if (f == 2) {
        auto ch = [&](double v) {
            // Pushes the channel away from the luma, brightens it, then rounds to one of six
            // levels: v = 0.6 at l = 0.5 becomes 0.678 and lands on 0.6.
            v = std::clamp((l + (v - l) * 1.4) * 1.06, 0.0, 1.0);
            return std::floor(v * 5 + 0.5) / 5;
        };
        return {ch(c.r), ch(c.g), ch(c.b)};
    }
    // Any other filter number ends here as grey with raised contrast; 0.5 stays 0.5.
    l = std::clamp((l - 0.5) * 1.2 + 0.5, 0.0, 1.0);
    double v = l * l * (3 - 2 * l) * 0.35 + l * 0.65;
    return {v, v, v};
}

// FSR 1 EASU of the sw x sh picture of s into an out_w x out_h image (8-bit results).
inline Rgba easu(const Rgba& s, u32 sw, u32 sh, u32 out_w, u32 out_h) {
    Rgba o;
    o.w = out_w;
    o.h = out_h;
    o.px.resize((size_t)out_w * out_h * 4);
    // The ratio is rounded to single precision first, and the rest of the arithmetic continues in
    // double.
    double ax = (double)(float)((float)sw / out_w), ay = (double)(float)((float)sh / out_h);
    // Aligns pixel centres rather than corners. Doubling 640 to 1280 gives ax = 0.5 and zx =
    // -0.25, so output 0 samples at -0.25: base texel -1, fraction 0.75.
    double zx = 0.5 * ax - 0.5, zy = 0.5 * ay - 0.5;
    auto tap = [&](int x, int y) {
        // Clamps to the sw x sh picture, which may be smaller than s, so pixels beyond it never
        // bleed in.
        return texel(s, std::clamp(x, 0, (int)sw - 1), std::clamp(y, 0, (int)sh - 1));
    };
    for (u32 oy = 0; oy < out_h; oy++)
        for (u32 ox = 0; ox < out_w; ox++) {
            double px = ox * ax + zx, py = oy * ay + zy;
            double fx = std::floor(px), fy = std::floor(py);
            double qx = px - fx, qy = py - fy;
            int ix = (int)fx, iy = (int)fy;
            // b c / e f g h / i j k l / n o
            const int offs[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                     {-1, 1}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}};
            V3 t[12];
            double L[12];
            for (int i = 0; i < 12; i++) {
                t[i] = tap(ix + offs[i][0], iy + offs[i][1]);
                L[i] = fsr_luma(t[i]);
            }
            enum { B, C, E, F, G, H, I, J, K, LL, N, O };
            double dx = 0, dy = 0, len = 0;
            // Adds the gradient at one of the four middle texels, given as above, left, centre,
            // right and below; the four bilinear weights sum to 1. The sx and sy terms tell a ramp
            // from a thin line: 0.2, 0.5, 0.8 gives 0.6 / 0.3, clamped to 1, while 0.5, 1, 0.5
            // gives 0.
            auto set = [&](double w, double la, double lb, double lc, double ld, double le) {
                double lx = std::max(std::fabs(ld - lc), std::fabs(lc - lb));
                double ddx = ld - lb;
                double sx = lx > 0 ? std::clamp(std::fabs(ddx) / lx, 0.0, 1.0) : 0;
                double ly = std::max(std::fabs(le - lc), std::fabs(lc - la));
                double ddy = le - la;
                double sy = ly > 0 ? std::clamp(std::fabs(ddy) / ly, 0.0, 1.0) : 0;
                dx += ddx * w;
                dy += ddy * w;
                len += (sx * sx + sy * sy) * w;
            };
            set((1 - qx) * (1 - qy), L[B], L[E], L[F], L[G], L[J]);
            set(qx * (1 - qy), L[C], L[F], L[G], L[H], L[K]);
            set((1 - qx) * qy, L[F], L[I], L[J], L[K], L[N]);
            set(qx * qy, L[G], L[J], L[K], L[LL], L[O]);
            double d2 = dx * dx + dy * dy;
            // In a nearly flat area the gradient is too short to normalise, so the x axis stands
            // in and a division by zero is avoided.
            if (d2 < 1.0 / 32768) {
                dx = 1;
                dy = 0;
            } else {
                dx /= std::sqrt(d2);
                dy /= std::sqrt(d2);
            }
            // The sum reaches 2 at most, so halving brings it to 0..1 before squaring.
            len = 0.5 * len;
            len *= len;
            // 1 for an axis-aligned direction, about 1.414 for a diagonal one.
            double stretch = (dx * dx + dy * dy) / std::max(std::fabs(dx), std::fabs(dy));
            // On a strong edge l2y falls to 0.5, which halves distances along the edge and so
            // lengthens the kernel that way.
            double l2x = 1 + (stretch - 1) * len, l2y = 1 - 0.5 * len;
            double lob = 0.5 - 0.29 * len, clp = 1 / lob;
            double ar = 0, ag = 0, ab = 0, aw = 0;
            for (int i = 0; i < 12; i++) {
                double ofx = offs[i][0] - qx, ofy = offs[i][1] - qy;
                double vx = (ofx * dx + ofy * dy) * l2x, vy = (-ofx * dy + ofy * dx) * l2y;
                // At the limit 1 / lob the factor wa is zero, so taps farther out weigh nothing
                // instead of rising again. At distance 0 the weight is 1.
                double dd = std::min(vx * vx + vy * vy, clp);
                double wb = 0.4 * dd - 1, wa = lob * dd - 1;
                double w = (1.5625 * wb * wb - 0.5625) * wa * wa;
                ar += t[i].r * w;
                ag += t[i].g * w;
                ab += t[i].b * w;
                aw += w;
            }
            const V3* c4[4] = {&t[F], &t[G], &t[J], &t[K]};
            // Some weights are negative and can overshoot; holding each channel within the four
            // nearest texels removes that ringing.
            auto lim = [&](double v, double V3::*m) {
                double lo = 1e9, hi = -1e9;
                for (const V3* c : c4) {
                    lo = std::min(lo, c->*m);
                    hi = std::max(hi, c->*m);
                }
                return std::clamp(v, lo, hi);
            };
            u8* p = o.at(ox, oy);
            p[0] = (u8)std::lround(lim(ar / aw, &V3::r) * 255);
            p[1] = (u8)std::lround(lim(ag / aw, &V3::g) * 255);
            p[2] = (u8)std::lround(lim(ab / aw, &V3::b) * 255);
            p[3] = 255;
        }
    return o;
}

// FSR 1 RCAS at (x, y) of s with the lobe multiplier sharp.
inline V3 rcas_at(const Rgba& s, int x, int y, double sharp) {
    V3 b = texel(s, x, y - 1), d = texel(s, x - 1, y), e = texel(s, x, y), f = texel(s, x + 1, y),
       h = texel(s, x, y + 1);
    double bl = fsr_luma(b), dl = fsr_luma(d), el = fsr_luma(e), fl = fsr_luma(f), hl = fsr_luma(h);
    double range = std::max({bl, dl, el, fl, hl}) - std::min({bl, dl, el, fl, hl});
    // A centre that stands out from its neighbours' average looks like noise; nz then drops from 1
    // toward 0.5 and weakens the sharpening.
    double nz = std::fabs(0.25 * (bl + dl + fl + hl) - el) / std::max(range, 1.0 / 65536);
    nz = 1 - 0.5 * std::clamp(nz, 0.0, 1.0);
    double lobe_max = -1e9;
    // Finds for each channel the most negative lobe that keeps the result within 0..1, and keeps
    // the one nearest zero so that no channel clips. The 1 / 65536 bounds avoid dividing by zero
    // on all-black or all-white neighbours.
    for (double V3::*m : {&V3::r, &V3::g, &V3::b}) {
        double mn4 = std::min({b.*m, d.*m, f.*m, h.*m}), mx4 = std::max({b.*m, d.*m, f.*m, h.*m});
        double hit_min = std::min(mn4, e.*m) / std::max(4 * mx4, 1.0 / 65536);
        double hit_max = (1 - std::max(mx4, e.*m)) / std::min(4 * mn4 - 4, -1.0 / 65536);
        lobe_max = std::max(lobe_max, std::max(-hit_min, hit_max));
    }
    // The lobe stays between -0.1875 and 0 before scaling, so with sharp up to 1 the divisor 4 *
    // lobe + 1 is at least 0.25.
    double lobe = std::max(-(0.25 - 1.0 / 16), std::min(lobe_max, 0.0)) * sharp * nz;
    auto out = [&](double V3::*m) { return (lobe * (b.*m + d.*m + f.*m + h.*m) + e.*m) / (4 * lobe + 1); };
    return {out(&V3::r), out(&V3::g), out(&V3::b)};
}

// SMAA's luma edge detection (threshold 0.1, local contrast adaptation factor 2): per pixel
// {left edge, top edge}.
inline std::vector<std::pair<bool, bool>> smaa_edges(const Rgba& s) {
    std::vector<std::pair<bool, bool>> e(s.w * (size_t)s.h);
    auto L = [&](int x, int y) {
        V3 c = texel(s, x, y);
        return c.r * 0.2126 + c.g * 0.7152 + c.b * 0.0722;
    };
    for (int y = 0; y < (int)s.h; y++)
        for (int x = 0; x < (int)s.w; x++) {
            // On the left column and top row the clamped neighbour is the pixel itself, so the
            // difference is 0 and no edge is found there.
            double l = L(x, y), ll = L(x - 1, y), lt = L(x, y - 1);
            double dl = std::fabs(l - ll), dt = std::fabs(l - lt);
            bool el = dl >= 0.1, et = dt >= 0.1;
            if (!el && !et) continue;
            double dr = std::fabs(l - L(x + 1, y)), db = std::fabs(l - L(x, y + 1));
            double mx = std::max(dl, dr), my = std::max(dt, db);
            mx = std::max(mx, std::fabs(ll - L(x - 2, y)));
            my = std::max(my, std::fabs(lt - L(x, y - 2)));
            double fin = std::max(mx, my);
            // An edge survives only if it has at least half the strongest nearby contrast: dl =
            // 0.2 beside a difference of 0.5 is dropped, as 0.5 > 0.4. Both directions share one
            // maximum.
            e[(size_t)y * s.w + x] = {el && fin <= 2 * dl, et && fin <= 2 * dt};
        }
    return e;
}

}  // namespace zvp
