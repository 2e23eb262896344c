// The renderer's reverb: a four-line feedback delay network with early reflections, a pre-delay,
// one-pole damping, all-pass diffusion and a centre channel for 5.1, driven by the game's
// fixed-point parameters.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "media/audio.h"
#include "media/audio_bytes.h"
#include "plat/log.h"
#include "core/settings.h"

// apply_effects runs the initialised reverbs of one mix over its buffers, in order. reverb_setup
// allocates the delay lines at their longest, and reverb_update derives lengths and gains from the
// parameter block in e->working without allocating again, so setup has to come before update and
// processing. For each sample, reverb_process sums the inputs into the pre-delay, takes early taps
// and one late tap from it, and passes the late one through four damped lines that feed each
// other. This state stays in e->rv from frame to frame.
#define LOG_AREA "[audren] "

namespace {

constexpr float FIX14 = 1.0f / 16384.0f;
constexpr float UP = 64.0f, DOWN = 1.0f / 64.0f;
constexpr int MODES = 5;
constexpr int DEFAULT_RATE_KHZ = 48;
constexpr int MAX_RATE_KHZ = 192;
constexpr float PRE_DELAY_MAX_MS = 150.0f, CENTRE_MAX_MS = 5.0f;
constexpr float CENTRE_ATTEN = 0.2f;

constexpr float k_fdn_times[MODES][4] = {
    {53.953247f, 79.192566f, 116.23877f, 130.615295f}, {53.953247f, 79.192566f, 116.23877f, 170.615295f},
    {5, 10, 5, 10}, {47.03f, 71, 103, 170}, {53.953247f, 79.192566f, 116.23877f, 170.615295f}};
// Milliseconds for the all-pass lines, despite the name; the rows are modes, the columns lines.
constexpr float k_decay_times[MODES][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
constexpr float k_fdn_max[4] = {53.953247f, 79.192566f, 116.23877f, 170.615295f};
constexpr float k_ap_max[4] = {7, 9, 13, 17};
constexpr float k_early_times[10] = {0.0f, 3.5f, 2.8f, 3.9f, 2.7f, 13.4f, 7.9f, 8.4f, 9.9f, 12.0f};
constexpr float k_early_gain[10] = {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f};
constexpr float k_pre_times[MODES] = {12.5f, 40, 50, 50, 0};

// Routes for one channel count. Early tap early_index[u] goes to channel early_target[u], and
// network output late_source[t] to channel late_target[t]; a source of -1 adds nothing.
struct TapTable {
    int early_count;
    u8 early_index[20], early_target[20];
    int late_source[6], late_target[6];
    int late_count;
};

const TapTable k_tap1 = {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0}, {0, 1, 2, 3}, {0, 0, 0, 0}, 4};
const TapTable k_tap2 = {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 1, 1, 0, 1, 0, 0, 1, 1}, {2, 0, 3, 1}, {0, 0, 1, 1}, 4};
const TapTable k_tap4 = {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 1, 1, 0, 1, 2, 2, 3, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, 4};
// Each early tap also goes to channel 5. Channel 4 has late source -1 because reverb_process feeds
// it from the centre line.
const TapTable k_tap6 = {20,
                         {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9},
                         {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5},
                         {0, 1, 2, 3, -1, 3},
                         {0, 1, 2, 3, 4, 5},
                         6};

const TapTable* taps_for(int c) {
    switch (c) {
    case 1: return &k_tap1;
    case 2: return &k_tap2;
    case 4: return &k_tap4;
    case 6: return &k_tap6;
    default: return nullptr;
    }
}

// Nearest integer, halves away from zero; negative and absurd values become 0.
u32 round_len(double v) {
    if (!(v > 0)) return 0;
    if (v > 1e7) v = 1e7;
    return (u32)std::lround(v);
}

// The rate is fixed-point kHz: 786432 / 16384 = 48. Anything outside 1 to 192 is taken as 48.
int rate_khz(const u8* p) {
    i32 r = (i32)(au_i32(p, 0x10) / 16384);
    return r >= 1 && r <= MAX_RATE_KHZ ? r : DEFAULT_RATE_KHZ;
}

float fix(const u8* p, u32 off) { return (float)au_i32(p, off) * FIX14; }

void line_make(DelayLine* l, int rate, u32 max_len) {
    free(l->buf);
    // One slot more than max_len, as line_read_at allows slot max_len. If the allocation fails,
    // max_len is 0 and the line reads as silence.
    l->buf = (float*)calloc((size_t)max_len + 1, sizeof(float));
    l->rate_khz = rate;
    l->pos = 0;
    l->max_len = l->buf ? max_len : 0;
    l->length = l->max_len;
    l->period = l->length ? l->length - 1 : 0;
}

void line_set_length(DelayLine* l, u32 len) {
    l->length = std::min(len, l->max_len);
    // The wrap is at length - 1, so line_cur returns what was pushed length - 1 pushes ago: 4
    // samples for a length of 5. The old contents stay in the buffer.
    l->period = l->length ? l->length - 1 : 0;
    l->pos = 0;
}

float line_read_at(const DelayLine& l, i64 slot) {
    if (slot < 0) slot += l.length;
    if (slot < 0 || slot > (i64)l.max_len || !l.buf) return 0;
    return l.buf[slot];
}

// The network feeds back: a value that is not finite would stay in it for good.
void line_push(DelayLine* l, float x) {
    if (l->buf) l->buf[l->pos] = audio_finite(x);
    if (++l->pos >= l->period) l->pos = 0;
}

float line_cur(const DelayLine& l) { return l.buf ? l.buf[l.pos] : 0; }

float allpass(DelayLine* l, float coef, float v) {
    // The old value must be read before the push overwrites it. With coef between -1 and 1 this
    // changes phase but not level.
    float y = line_cur(*l);
    float w = v - coef * y;
    line_push(l, w);
    return w * coef + y;
}

int effect_channels(const u8* p) { return au_u16(p, 0x0E); }

u32 buffer_index(i8 v) { return (u32)(((int)v % (int)AUDREN_MIX_BUFFERS + (int)AUDREN_MIX_BUFFERS) % (int)AUDREN_MIX_BUFFERS); }

i64 reverb_toggle() {
    static const i64 t = [] {
        const char* s = getenv("YQVUZURA_REVERB_TOGGLE");
        return s ? (i64)std::llabs(atoll(s)) : (i64)0;
    }();
    return t;
}

int s_no_reverb = -1;

}  // namespace

void reverb_free(RendererEffect* e) {
    ReverbState& rv = e->rv;
    DelayLine* lines[] = {&rv.pre, &rv.fdn[0], &rv.fdn[1], &rv.fdn[2], &rv.fdn[3], &rv.ap[0],
                          &rv.ap[1], &rv.ap[2],  &rv.ap[3],  &rv.centre};
    for (DelayLine* l : lines) {
        free(l->buf);
        *l = DelayLine{};
    }
}

void reverb_setup(RendererEffect* e) {
    ReverbState& rv = e->rv;
    int r = rate_khz(e->working);
    line_make(&rv.pre, r, round_len(PRE_DELAY_MAX_MS * r));
    for (int k = 0; k < 4; k++) {
        line_make(&rv.fdn[k], r, round_len((double)r * k_fdn_max[k]));
        line_make(&rv.ap[k], r, round_len((double)r * k_ap_max[k]));
    }
    line_make(&rv.centre, r, round_len(CENTRE_MAX_MS * r));
    reverb_update(e);
    e->initialised = 1;
}

void reverb_update(RendererEffect* e) {
    ReverbState& rv = e->rv;
    const u8* p = e->working;
    int r = rate_khz(p);
    float pre = fix(p, 0x1C);
    // Too high an early mode becomes 4, the last; too high a late mode falls back to 0.
    u32 me = std::min(au_u32(p, 0x14), 4u);
    u32 ml = au_u32(p, 0x20);
    if (ml >= MODES) ml = 0;
    float early_gain = fix(p, 0x18);
    for (int i = 0; i < 10; i++) {
        // At 48 kHz, a pre-delay of 10 ms and tap 1 at 3.5 ms make 13.5 * 48 = 648, plus 1 = 649.
        rv.early_delay[i] = std::min(rv.pre.max_len, round_len((double)(k_early_times[i] + pre) * r)) + 1;
        rv.early_gain[i] = early_gain * k_early_gain[i];
    }
    if (effect_channels(p) == 2) {
        rv.early_gain[4] *= 0.5f;
        rv.early_gain[5] *= 0.5f;
    }
    rv.late_tap = std::min(rv.pre.max_len, round_len((double)(pre + k_pre_times[me]) * r));
    double c = std::cos(1280.0 / r);
    double hf = fix(p, 0x2C), decay = fix(p, 0x28);
    rv.ap_coef = (1.0f - fix(p, 0x30)) * 0.6f;
    for (int k = 0; k < 4; k++) {
        line_set_length(&rv.fdn[k], round_len((double)rv.fdn[k].rate_khz * k_fdn_times[ml][k]));
        line_set_length(&rv.ap[k], round_len((double)rv.ap[k].rate_khz * k_decay_times[ml][k]));
        // length / r is milliseconds, so 10^(a / 1000) is the gain per pass that falls to a
        // thousandth after decay seconds. 4800 samples at 48 kHz and a decay of 1 give a = -300
        // and a gain of about 0.5; ten passes make 0.001.
        double a = decay > 0 ? -3.0 * (rv.fdn[k].length + rv.ap[k].length) / (r * decay) : -1000.0;
        double coef = 0;
        if (hf > 0 && hf < 0.995) {
            // coef is the smaller root of f x^2 - q x + f = 0; as the two roots multiply to 1, it
            // does not exceed 1. max keeps a rounding error from handing the square root a
            // negative value.
            double ee = std::pow(10.0, (a / 10) * (1 / hf - 1) * 2 / 100), f = 1 - ee, q = 2 - 2 * ee * c;
            coef = f != 0 ? (q - std::sqrt(std::max(q * q - 4 * f * f, 0.0))) / (2 * f) : 0;
        }
        rv.lp_coef[k] = (float)coef;
        // 1 - coef cancels the gain the one-pole filter adds at low frequencies. 0.7071 offsets
        // the sums of two lines in reverb_process, so mixing them adds no energy.
        rv.decay_gain[k] = (float)(std::pow(10.0, a / 1000) * (1 - coef) * 0.7071);
        rv.lp_state[k] = 0;
    }
}

void reverb_process(RendererEffect* e, int channels, float* const in[6], float* const out[6], u32 n) {
    const TapTable* tt = taps_for(channels);
    // Channel counts other than 1, 2, 4 and 6 leave the outputs untouched.
    if (!tt) return;
    ReverbState& rv = e->rv;
    const u8* p = e->working;
    float base = fix(p, 0x34), wet = fix(p, 0x38), dry = fix(p, 0x3C), late_gain = fix(p, 0x24);
    u32 late = rv.late_tap >= rv.pre.length ? (rv.pre.length ? rv.pre.length - 1 : 0) : rv.late_tap;
    for (u32 f = 0; f < n; f++) {
        float acc[6] = {}, x_in[6];
        // All inputs of the sample are read before any output is written, so in and out may be the
        // same buffers.
        for (int k = 0; k < channels; k++) x_in[k] = audio_finite(in[k][f]);
        for (int u = 0; u < tt->early_count; u++) {
            int idx = tt->early_index[u];
            acc[tt->early_target[u]] += line_read_at(rv.pre, (i64)rv.pre.pos - rv.early_delay[idx]) * rv.early_gain[idx];
        }
        // Channel 5 collects every tap, so its early sum is cut to a fifth.
        if (channels == 6) acc[5] *= CENTRE_ATTEN;
        float x = 0;
        for (int k = 0; k < channels; k++) x += x_in[k] * UP * base;
        line_push(&rv.pre, x);
        float l = line_read_at(rv.pre, (i64)rv.pre.pos - late + 1) * late_gain;
        float fk[4];
        for (int k = 0; k < 4; k++) {
            // All four lines are read before any is pushed below, since each output mixes two of
            // them.
            fk[k] = audio_finite(line_cur(rv.fdn[k]) * rv.decay_gain[k] + rv.lp_state[k] * rv.lp_coef[k]);
            rv.lp_state[k] = fk[k];
        }
        float o[4];
        o[0] = allpass(&rv.ap[0], rv.ap_coef, fk[1] + fk[2] + l);
        o[1] = allpass(&rv.ap[1], rv.ap_coef, -fk[0] - fk[3] + l);
        o[2] = allpass(&rv.ap[2], rv.ap_coef, fk[0] - fk[3] + l);
        o[3] = allpass(&rv.ap[3], rv.ap_coef, fk[1] - fk[2] + l);
        for (int k = 0; k < 4; k++) line_push(&rv.fdn[k], o[k]);
        for (int t = 0; t < tt->late_count; t++)
            if (tt->late_source[t] >= 0) acc[tt->late_target[t]] += o[tt->late_source[t]];
        if (channels == 6) {
            acc[4] += line_cur(rv.centre);
            line_push(&rv.centre, (o[2] - o[3]) * 0.5f);
        }
        // UP and DOWN cancel for the dry part: dry at 1.0 and wet at 0 give back the input.
        for (int k = 0; k < channels; k++) out[k][f] = (acc[k] * wet + x_in[k] * UP * dry) * DOWN;
    }
}

namespace {

void run_effect(AudioRenderer* r, RendererEffect* e, RendererMix* mix) {
    const u8* p = e->working;
    int c = std::min(effect_channels(p), AUDREN_MAX_CHANNELS);
    const u32 n = r->samples;
    float* in[6] = {};
    float* out[6] = {};
    for (int k = 0; k < c; k++) {
        // Bytes 0 to 5 name the input buffers, 6 to 11 the outputs; one index outside the mix
        // skips the whole effect.
        u32 i = buffer_index((i8)p[k]), o = buffer_index((i8)p[6 + k]);
        if (i >= mix->buffer_count || o >= mix->buffer_count) return;
        in[k] = mix->buffers + (size_t)i * n;
        out[k] = mix->buffers + (size_t)o * n;
    }
    i64 t = reverb_toggle();
    // With a toggle of 200, the reverb runs in frames 0 to 199 and pauses in 200 to 399.
    bool runs = !rt_env_flag(&s_no_reverb, "YQVUZURA_NO_REVERB") && g_settings.reverb && e->enabled &&
                (t == 0 || (r->frames / (u64)t) % 2 == 0);
    if (runs) {
        reverb_process(e, c, in, out, n);
        return;
    }
    // A reverb that does not run still has to carry the signal on to its output buffers.
    for (int k = 0; k < c; k++)
        if (in[k] != out[k]) memcpy(out[k], in[k], sizeof(float) * n);
}

}  // namespace

void apply_effects(AudioRenderer* r, u32 mix_index, RendererMix* mix) {
    // The reverbs of this mix in processing order, equal orders in slot order.
    u32 list[AUDREN_MAX_EFFECTS];
    u32 count = 0;
    for (u32 i = 0; i < r->effect_slots && i < r->effect_count; i++) {
        const RendererEffect& e = r->effects[i];
        if (e.type == EFFECT_REVERB && e.mix_id == mix_index && e.initialised && e.order < r->effect_count)
            list[count++] = i;
    }
    if (!count) return;
    // Insertion sort: stable, and it allocates nothing (std::stable_sort may).
    for (u32 i = 1; i < count; i++)
        for (u32 j = i; j > 0 && r->effects[list[j - 1]].order > r->effects[list[j]].order; j--) std::swap(list[j - 1], list[j]);
    for (u32 i = 0; i < count; i++) run_effect(r, &r->effects[list[i]], mix);
}
