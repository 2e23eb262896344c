// Static render scales: the render and allocation scale of the game's targets, and where the game
// image sits in the window (16:9, letter- or pillar-boxed). Scale 1.0 is a 1920 x 1080 picture.
#pragma once
#include "runtime/types.h"

struct ScaleOutput {
    double render_x, render_y;
    double alloc_x, alloc_y;
    double aspect;
    double vp_x, vp_y, vp_w, vp_h;
};

// What output_scale decides from: settings and switches, as plain values.
struct ScaleInputs {
    double w, h;        // the drawable's size in pixels
    int reshape;
    int mode;           // resolution setting; 9 = dynamic
    double forced;      // YQVUZURA_SCALE (0: none)
    double wide;        // YQVUZURA_WIDE_TEST (0: none)
    bool integrated;    // the GPU is integrated
    double dyn;         // the dynamic factor (mode 9 only)
};
// The pure rule; returns the render height in reference lines.
int output_scale_decide(const ScaleInputs& in, ScaleOutput* out);

// Once per real present: the scales and viewport for a w x h drawable.
int output_scale(double w, double h, int reshape, double now_s, double game_ms, double window_ms,
                 ScaleOutput* out);
// The "[scale]" line and the pacer hitch when the scale or the drawable changed.
void output_scale_log(u64 frame, double w, double h, const ScaleOutput* out);
void output_scale_render_size(int* w, int* h);
// Shadow-map scale, its depth-bias slope factor, shadows off, the shadow-map test.
double output_scale_shadow();
double output_scale_shadow_slope();
bool output_scale_shadow_off();
bool output_scale_is_shadow_map(u32 target, u32 samples, u32 width, u32 height, u32 format, bool compressible);
// Ambient-occlusion buffer scale for a render scale (0: not specially scaled).
double output_scale_ao(double scale);
