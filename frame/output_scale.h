// Render scale once per real present: the user's static resolution modes, or the dynamic factor
// that the control law steers from measured frame and GPU times to keep 60 fps (or hold 30).
//
// output_scale, output_scale_log and the notes run on the presenting thread only; the queries are
// read from any thread without a lock (single aligned values).
#pragma once
#include "plat/types.h"

// fps_target values of the settings.
enum : i32 { FPS_TARGET_60 = 0, FPS_TARGET_30 = 1, FPS_TARGET_MIXED = 2 };
// resolution values of the settings beyond the whole multiples 1..8.
enum : i32 { RES_MODE_DYNAMIC = 9, RES_MODE_75 = 10, RES_MODE_25 = 11, RES_MODE_50 = 12 };

// Scale 1.0 draws the reference picture of 1920 x 1080.
struct ScaleOutput {
    double render_x, render_y;  // allocation scale x the dynamic factor
    double alloc_x, alloc_y;
    double aspect;              // 1 unless the picture is reshaped to the window
    double vp_x, vp_y, vp_w, vp_h;  // the game image in the window, pixels
};

// One present's timing, summed for the dynamic-resolution log.
struct FrameSplit {
    double gpu_game_ms, gpu_window_ms, span_ms, frames_spanned;
    double wait_slot_ms, wait_acquire_ms, wait_present_ms, wait_other_ms;
    u8 window_counted;
};

// Returns the render height in reference pixels. game_ms and window_ms: the GPU times of the
// previous frame, -1 when not measured.
double output_scale(double w, double h, int reshape, double now_s, double game_ms, double window_ms,
                    ScaleOutput* out);
void output_scale_log(u64 frame, double w, double h, const ScaleOutput& out);
void output_scale_note_split(const FrameSplit& s);
void output_scale_note_sum(double ms);

double output_scale_dynamic_factor();
// 0 not active, 1 at the floor or holding a lower rate, 2 above the floor.
int output_scale_dynamic_state();
// The rate held (30), or 0.
double output_scale_dynamic_hold_fps();
void output_scale_render_size(int* w, int* h);
void output_scale_thermal(int state);
int output_scale_thermal_state();

// Shadow map and ambient-occlusion scales.
double output_scale_shadow();
double output_scale_shadow_slope();
bool output_scale_shadow_off();
bool output_scale_is_shadow_map(u32 target, u32 samples, u32 width, u32 height, u32 format, bool compressible);
double output_scale_ao(double scale);

// The game library asks whether it may run its own dynamic resolution.
extern "C" int rt_game_dynres();

// Forgets every scale and controller state, as at process start (tests).
void output_scale_reset_for_test();
