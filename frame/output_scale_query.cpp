// The dynamic-resolution values other parts read, and the shadow and ambient-occlusion scales.
#include <cmath>
#include <cstdlib>

#include "frame/dynres_internal.h"
#include "frame/frame_env.h"
#include "plat/log.h"
#include "core/settings.h"

namespace {

DynShared g_shared;

enum : u32 { NVN_TARGET_2D = 1, NVN_FORMAT_SHADOW_DEPTH = 53, SHADOW_MAP_SIZE = 2048 };
enum : i32 { SHADOWS_OFF = 0, SHADOWS_HALF = 1, SHADOWS_2X = 3, SHADOWS_3X = 4, SHADOWS_4X = 5, AO_HIGH = 1 };

double env_once(double* cache, bool* read, const char* name, double unset) {
    if (!__atomic_load_n(read, __ATOMIC_ACQUIRE)) {
        *cache = frame_env_num(name, unset);
        __atomic_store_n(read, true, __ATOMIC_RELEASE);
    }
    return *cache;
}

}  // namespace

DynShared& dyn_shared() { return g_shared; }

double output_scale_dynamic_factor() { return g_shared.dyn.load(std::memory_order_relaxed); }

int output_scale_dynamic_state() {
    if (!g_shared.active.load(std::memory_order_relaxed)) return 0;
    double f = g_shared.dyn.load(std::memory_order_relaxed), fl = g_shared.floor.load(std::memory_order_relaxed);
    if (std::fabs(f - fl) <= 1e-6 || g_shared.hold_dt.load(std::memory_order_relaxed) > 0) return 1;
    return 2;
}

double output_scale_dynamic_hold_fps() {
    double dt = g_shared.hold_dt.load(std::memory_order_relaxed);
    return dt > 0 ? 1000.0 / dt : 0;
}

void output_scale_render_size(int* w, int* h) {
    *w = g_shared.render_w.load(std::memory_order_relaxed);
    *h = g_shared.render_h.load(std::memory_order_relaxed);
}

void output_scale_thermal(int state) { g_shared.thermal.store(state < 0 ? 0 : state > 3 ? 3 : state); }
int output_scale_thermal_state() { return g_shared.thermal.load(std::memory_order_relaxed); }

extern "C" int rt_game_dynres() {
    static int s = -1;
    return rt_env_flag(&s, "YQVUZURA_GAME_DYNRES") ? 1 : 0;
}

double output_scale_shadow() {
    static double forced;
    static bool read;
    double v = env_once(&forced, &read, "YQVUZURA_SHADOW_SCALE", 0);
    if (v >= 0.5 && v <= 4) return v;
    switch (g_settings.shadows) {
        case SHADOWS_HALF: return 0.5;
        case SHADOWS_2X: return 2;
        case SHADOWS_3X: return 3;
        case SHADOWS_4X: return 4;
        default: return 1;
    }
}

double output_scale_shadow_slope() {
    static bool raw = getenv("YQVUZURA_SHADOW_BIAS_RAW") != nullptr;
    return raw ? 1 : output_scale_shadow();
}

bool output_scale_shadow_off() { return g_settings.shadows == SHADOWS_OFF; }

bool output_scale_is_shadow_map(u32 target, u32 samples, u32 width, u32 height, u32 format, bool compressible) {
    return target == NVN_TARGET_2D && samples < 2 && width == SHADOW_MAP_SIZE && height == SHADOW_MAP_SIZE &&
           format == NVN_FORMAT_SHADOW_DEPTH && compressible;
}

double output_scale_ao(double scale) {
    static double forced;
    static bool read;
    static bool scaled = getenv("YQVUZURA_AO_SCALED") != nullptr;
    if (scaled) return 0;
    double v = env_once(&forced, &read, "YQVUZURA_AO_SCALE", 0);
    if (v >= 1 && v <= 4) return v;
    if (g_settings.ambient_occlusion == AO_HIGH) return std::fmin(std::fmax(2 * scale, 1), 2);
    return 1;
}
