// The dynamic-resolution controller's step, called by output_scale in the dynamic mode.
#pragma once

// One present in the dynamic mode: window lines, floor, FPS target, menu and measurement window,
// then the control law when a window closes. Returns the dynamic factor to use.
double dynres_step(double base, double now_s, double game_ms, double window_ms);
// The upscaler or anti-aliasing setting changed: the remembered window times are stale.
void dynres_window_step_changed();
void dynres_reset_for_test();
