// The performance overlay's figures: sampling of the renderer's running totals, the frame
// budget, the scale, the texts and the rows, apart from their drawing.
#pragma once
#include <cstddef>

#include "plat/types.h"

struct PaceHud;
struct RendererHud;

// Window baselines and the figures derived from them.
struct PerfSample {
    u64 w_frames, w_draws, w_passes, w_disp;
    i64 w_comp;
    double w_t;  // time of the last sample, 0 before the first
    double draws, passes, disp;  // per game frame
    double comp_s;               // shader builds a second
};
constexpr double PERF_SAMPLE_S = 0.5;

// One frame's step at ImGui time t: every half second the figures follow the frames presented
// since the last sample (kept when none was presented, as the first sample only sets the
// baselines) and the baselines move on.
// True when a sample was taken this frame.
bool perf_sample(PerfSample* s, u64 frames, const RendererHud& r, double t);

// The frame budget in ms: 33.3 while the pacer holds 30, or with dynamic resolution aiming at 30.
double perf_budget(bool holding, bool dynamic, int fps_target);

// The overlay's scale factor k over the UI scale s: clamp(height × 0.9 / (s × 330), 1, 1.5).
float perf_scale(float display_height, float ui_scale);

// The operating system's name for the footer: cut at the first "(" or ",", trailing blanks
// removed, at most 24 characters (longer ones keep 21 and end in "...").
constexpr size_t PERF_OS_SIZE = 64;
void perf_os_name(const char* os, char* out, size_t size);

// "%.<prec>f" of v followed by suffix, as snprintf writes it (cut to size), without printf's
// format parsing: the overlay formats several numbers every frame.
void perf_fixed(char* buf, size_t size, double v, int prec, const char* suffix);

// The cost text: game rate and cost against the budget while frame generation shows more frames
// than the game makes, else cost against budget.
void perf_cost_text(char* buf, size_t size, bool interp, double game_fps, double shown_fps, double cost,
                    double budget);

constexpr size_t PERF_VALUE_SIZE = 80;
constexpr int PERF_ROWS = 7;
enum PerfColour : int { PERF_WHITE, PERF_ORANGE };
struct PerfRow {
    const char* label;  // English; translated when drawn
    char value[PERF_VALUE_SIZE];
    PerfColour colour;
};

// What the rows are made of.
struct PerfFacts {
    int render_w, render_h;
    bool dynamic;
    double dyn_factor;
    u64 mem_bytes, gpu_bytes;
    i32 textures;
    u64 texture_bytes;
    bool holding;
};
int perf_rows(const PerfFacts& f, const PerfSample& s, PerfRow out[PERF_ROWS]);

// The load bars' fill colour for a load in percent.
enum PerfLoad : int { PERF_LOAD_OK, PERF_LOAD_BUSY, PERF_LOAD_FULL };
PerfLoad perf_load_level(double load);

// Fixed figures of a game at 60 fps with a few uneven frames, the same on every machine and at any
// load: what the overlay shows under YQVUZURA_PERF_STILL, for window shots compared with a
// reference and for its benchmark. frames is the number of frames presented so far (at least 1);
// the renderer's totals grow by the same amount each frame, so the per-frame figures do not depend
// on when the samples fall.
struct PerfStill {
    const char* os;  // the system's text before shortening
    u64 mem_bytes;
    double shown_fps;
};
const PerfStill& perf_still(u64 frames, PaceHud* p, RendererHud* r);
