// Static render scales and the shadow-map and ambient-occlusion scale queries. The dynamic factor
// comes from the dynamic-resolution controller, which owns mode 9's steps.
#include "runtime/nvn/vulkan/present_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/nvn/vulkan/seams_present.h"
#include "runtime/settings.h"

#define LOG_AREA "[scale] "

namespace {

constexpr double REF_W = 1920, REF_H = 1080;
constexpr double MAX_SIDE = 16384;
constexpr int MODE_DYNAMIC = 9;
constexpr u32 NVN_TARGET_2D = 1;
constexpr u32 NVN_FORMAT_SHADOW = 53;
constexpr u32 SHADOW_SIDE = 2048;

int g_render_w = 1920, g_render_h = 1080;

// A number from the environment, read once; absent gives `none`.
double env_number(const char* name, double none) {
    const char* e = getenv(name);
    return e && *e ? atof(e) : none;
}

struct Switches {
    double forced, wide, shadow, ao;
    bool ao_scaled, bias_raw;
};
const Switches& switches() {
    static const Switches s{env_number("YQVUZURA_SCALE", 0), env_number("YQVUZURA_WIDE_TEST", 0),
                            env_number("YQVUZURA_SHADOW_SCALE", -1), env_number("YQVUZURA_AO_SCALE", -1),
                            getenv("YQVUZURA_AO_SCALED") != nullptr,
                            getenv("YQVUZURA_SHADOW_BIAS_RAW") != nullptr};
    return s;
}

}  // namespace

int output_scale_decide(const ScaleInputs& in, ScaleOutput* out) {
    double aspect = 1;
    if (in.reshape && in.h > 0) {
        double a = (in.w / in.h) / (16.0 / 9.0);
        if (std::fabs(a - 1) > 0.005) aspect = a;
    }
    double base = in.reshape ? in.h / REF_H : std::min(in.w / REF_W, in.h / REF_H);
    double m = base, v = 1;
    if (in.forced > 0) {
        m = in.forced;
    } else if (in.mode >= 1 && in.mode <= 8) {
        m = in.mode == 1 && in.integrated ? 2.0 / 3.0 : in.mode;
    } else if (in.mode == MODE_DYNAMIC) {
        v = in.dyn;
    } else if (in.mode == 10) {
        m = 0.75 * base;
    } else if (in.mode == 11) {
        m = 0.25 * base;
    } else if (in.mode == 12) {
        m = 0.5 * base;
    }
    double mm = std::max(m, 0.1);
    double k = std::min(MAX_SIDE / (aspect * mm * REF_W), MAX_SIDE / (mm * REF_H));
    out->aspect = aspect;
    out->alloc_x = aspect * mm * std::min(k, 1.0);
    out->alloc_y = mm * std::min(k, 1.0);
    out->render_x = out->alloc_x * v;
    out->render_y = out->alloc_y * v;
    if (in.reshape) {
        out->vp_w = in.w;
        out->vp_h = in.h;
    } else if (in.wide > 0) {
        double s = std::min(in.h / REF_H, in.w / (REF_W * in.wide));
        out->vp_w = REF_W * in.wide * s;
        out->vp_h = REF_H * s;
    } else {
        out->vp_w = REF_W * base;
        out->vp_h = REF_H * base;
    }
    out->vp_x = (in.w - out->vp_w) / 2;
    out->vp_y = (in.h - out->vp_h) / 2;
    return (int)lround(out->render_y * REF_H);
}

int output_scale(double w, double h, int reshape, double now_s, double game_ms, double window_ms,
                 ScaleOutput* out) {
    ScaleInputs in{};
    in.w = w;
    in.h = h;
    in.reshape = reshape;
    in.mode = g_settings.dynamic_resolution ? MODE_DYNAMIC : g_settings.resolution;
    in.forced = switches().forced;
    in.wide = switches().wide;
    in.integrated = g_gpu_integrated;
    in.dyn = in.mode == MODE_DYNAMIC && in.forced <= 0 ? output_scale_dynamic_step(now_s, game_ms, window_ms) : 1;
    int lines = output_scale_decide(in, out);
    g_render_w = (int)lround(out->render_x * REF_W);
    g_render_h = lines;
    return lines;
}

void output_scale_log(u64 frame, double w, double h, const ScaleOutput* out) {
    static bool have;
    static double last[4];
    double now[4] = {out->render_x, out->render_y, w, h};
    if (have && memcmp(now, last, sizeof now) != 0) pace_hitch("a render scale change");
    if (!have || memcmp(now, last, sizeof now) != 0)
        RT_LOG_CAPPED(200, LOG_AREA "frame %llu drawable %.0fx%.0f -> render scale %.3fx%.3f (reshape %d)\n",
                      (unsigned long long)frame, w, h, out->render_x, out->render_y, out->aspect != 1 ? 1 : 0);
    have = true;
    memcpy(last, now, sizeof last);
}

void output_scale_render_size(int* w, int* h) {
    *w = g_render_w;
    *h = g_render_h;
}

double output_scale_shadow() {
    double s = switches().shadow;
    if (s >= 0.5 && s <= 4) return s;
    switch (g_settings.shadows) {
    case 1: return 0.5;
    case 3: return 2;
    case 4: return 3;
    case 5: return 4;
    default: return 1;
    }
}

double output_scale_shadow_slope() { return switches().bias_raw ? 1 : output_scale_shadow(); }

bool output_scale_shadow_off() { return g_settings.shadows == 0; }

bool output_scale_is_shadow_map(u32 target, u32 samples, u32 width, u32 height, u32 format, bool compressible) {
    return target == NVN_TARGET_2D && samples < 2 && width == SHADOW_SIDE && height == SHADOW_SIDE &&
           format == NVN_FORMAT_SHADOW && compressible;
}

double output_scale_ao(double scale) {
    if (switches().ao_scaled) return 0;
    double s = switches().ao;
    if (s >= 1 && s <= 4) return s;
    if (g_settings.ambient_occlusion == 1) return std::clamp(2 * scale, 1.0, 2.0);
    return 1;
}
