// One audio frame of a renderer: wave buffers decoded (PCM16, float, DSP-ADPCM), resampled,
// filtered, mixed with volume ramps into mix buffers, submixes routed by depth, and the final mix
// mapped through the sink onto the output channels.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "media/audio.h"
#include "plat/log.h"

// render_frame turns the voices' wave buffers into one block of interleaved output. It clears the
// mix buffers, adds each playing voice to the mix it names, works through the submixes from the
// deepest towards mix 0, then applies the final mix's effects and writes the sink's channels. What
// a channel needs for the next frame, such as its position, decoder history, filter memory and
// last source samples, lives in its VoiceChannelState. Samples keep the PCM16 range as floats
// until write_output scales them to -1..1.
#define LOG_AREA "[audren] "

namespace {

constexpr u32 KEPT = AUDREN_KEPT;
constexpr int ADPCM_FRAME_SAMPLES = 14;
constexpr int ADPCM_FRAME_BYTES = 8;
constexpr u32 HF_REPORT_FRAMES = 200;
constexpr double HF_OMEGA_HZ = 123037.33468519065;
constexpr float DOWNMIX_SIDE = 0.707f, DOWNMIX_LFE = 0.251f;
constexpr float OUT_SCALE = 1.0f / 32768.0f;
constexpr u16 FLAG_LOOP_RESTARTS_PLAYED = 1;

int s_hf = -1;

int solo_voice() {
    static const int solo = [] {
        const char* s = getenv("YQVUZURA_AUDIO_SOLO");
        return s ? atoi(s) : -1;
    }();
    return solo;
}

i16 clamp16(i64 v) { return (i16)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// NaN becomes 0 and the rest is clamped before the cast, because casting a float outside the i16
// range is undefined. 1.5 gives 49150.5 and is cut to 32767.
i16 float_sample(float f) {
    float x = f * 32767.0f;
    if (!(x == x)) x = 0;
    x = x < -32768.0f ? -32768.0f : x > 32767.0f ? 32767.0f : x;
    return (i16)x;
}

// The game's sample data and tables may lie at any address: every read of them goes through
// memcpy, which the compiler turns into a plain load where the target allows it.
template <class T>
T load(const u8* p, u64 index) {
    T v;
    memcpy(&v, p + index * sizeof(T), sizeof(T));
    return v;
}

// Reads `count` samples of channel c of interleaved T starting at sample frame `first`; fewer
// when the data ends.
template <class T, class Conv>
u32 read_interleaved(const RendererVoice* v, const WaveBufferSlot& w, int c, i64 first, u32 count, i16* dst,
                     Conv conv) {
    u32 ch = v->channels ? v->channels : 1;
    i64 avail = (i64)(w.size / sizeof(T) / ch);
    const u8* p = reinterpret_cast<const u8*>(w.data);
    u32 i = 0;
    for (; i < count; i++) {
        i64 f = first + i;
        if (f < 0 || f >= avail) break;
        dst[i] = conv(load<T>(p, ch * (u64)f + c));
    }
    return i;
}

// One DSP-ADPCM sample from its nibble; h1 and h2 are the history.
inline i16 adpcm_step(i64 nib, i64 c1, i64 c2, int scale, i64* h1, i64* h2) {
    // Sign-extends four bits: 7 stays 7, 8 becomes -8 and 15 becomes -1.
    nib = (nib ^ 8) - 8;
    // The sum has 11 fraction bits, and 1024 is half a unit for rounding. With an empty history,
    // nibble 3 at scale 4 gives (98304 + 1024) >> 11 = 48. The clamped value enters the history,
    // so later predictions build on what was output.
    i64 out = clamp16((c1 * *h1 + c2 * *h2 + nib * ((i64)1 << (scale + 11)) + 1024) >> 11);
    *h2 = *h1;
    *h1 = out;
    return (i16)out;
}

// A frame is a header byte and seven bytes of two nibbles, high nibble first. Sample 30 lies in
// frame 2 at position 2, so it is the high nibble of byte 16 + 1 + 1 = 18. Each sample needs the
// two before it, so successive calls must follow on from each other through hist1 and hist2. Past
// the end of the data it pads with zeros, where read_interleaved stops short.
u32 read_adpcm(const RendererVoice* v, const WaveBufferSlot& w, VoiceChannelState* s, i64 first, u32 count,
               i16* dst) {
    if (!audio_data_ok(v->coefs, 32) || first < 0) return 0;
    i16 coef[16];
    memcpy(coef, reinterpret_cast<const void*>(v->coefs), sizeof coef);
    const u8* data = reinterpret_cast<const u8*>(w.data);
    u64 frame = (u64)first / ADPCM_FRAME_SAMPLES;
    u32 pos = (u32)((u64)first % ADPCM_FRAME_SAMPLES);
    i64 h1 = s->hist1, h2 = s->hist2;
    u32 i = 0;
    while (i < count) {
        u64 base = frame * ADPCM_FRAME_BYTES;
        u32 take = ADPCM_FRAME_SAMPLES - pos < count - i ? ADPCM_FRAME_SAMPLES - pos : count - i;
        if (base + ADPCM_FRAME_BYTES <= w.size) {
            // The whole frame lies inside the buffer: no check per sample.
            u8 hdr = data[base];
            i64 c1 = coef[2 * ((hdr >> 4) & 7)], c2 = coef[2 * ((hdr >> 4) & 7) + 1];
            int scale = hdr & 15;
            for (u32 q = 0; q < take; q++, pos++) {
                u8 byte = data[base + 1 + pos / 2];
                dst[i + q] = adpcm_step((pos & 1) ? (byte & 15) : (byte >> 4), c1, c2, scale, &h1, &h2);
            }
        } else {
            for (u32 q = 0; q < take; q++, pos++) {
                u64 at = base + 1 + pos / 2;
                if (at >= w.size) {
                    dst[i + q] = 0;  // beyond the buffer: silence, the history stays
                    continue;
                }
                u8 hdr = data[base], byte = data[at];
                i64 c1 = coef[2 * ((hdr >> 4) & 7)], c2 = coef[2 * ((hdr >> 4) & 7) + 1];
                dst[i + q] = adpcm_step((pos & 1) ? (byte & 15) : (byte >> 4), c1, c2, hdr & 15, &h1, &h2);
            }
        }
        i += take;
        if (pos == ADPCM_FRAME_SAMPLES) {
            pos = 0;
            frame++;
        }
    }
    s->hist1 = (i16)h1;
    s->hist2 = (i16)h2;
    return count;
}

u32 read_samples(const RendererVoice* v, const WaveBufferSlot& w, VoiceChannelState* s, int c, i64 first,
                 u32 count, i16* dst) {
    if (!w.data || !w.size || !count) return 0;
    if (!audio_data_ok(w.data, w.size)) return 0;
    switch (v->format) {
    case AUDREN_FMT_PCM16: return read_interleaved<i16>(v, w, c, first, count, dst, [](i16 x) { return x; });
    case AUDREN_FMT_FLOAT: return read_interleaved<float>(v, w, c, first, count, dst, float_sample);
    case AUDREN_FMT_ADPCM: return v->coefs ? read_adpcm(v, w, s, first, count, dst) : 0;
    default: return 0;
    }
}

// Retires the current buffer and steps to the next of four ring slots. idx is the caller's copy;
// decode_channel stores it back in s->index at its end. s->offset is left alone, so the caller
// must zero it first.
void finish_buffer(const WaveBufferSlot& w, VoiceChannelState* s, u32* idx) {
    s->valid[*idx] = 0;
    s->loop_counter = 0;
    s->consumed++;
    *idx = (*idx + 1) & 3;
    if (w.eos) s->played = 0;
}

// Decodes up to `needed` samples of channel c into dst; returns how many.
u32 decode_channel(const RendererVoice* v, VoiceChannelState* s, int c, u32 needed, i16* dst) {
    u32 decoded = 0, idx = s->index & 3;
    while (decoded < needed && s->valid[idx]) {
        const WaveBufferSlot& w = v->wb[idx];
        // Offset 0 is the start of a buffer or of a loop pass. The decoder history then comes from
        // the buffer's context, if it has one, not from the samples before.
        if (s->offset == 0 && v->format == AUDREN_FMT_ADPCM && w.context && audio_data_ok(w.context, 6)) {
            const u8* ctx = reinterpret_cast<const u8*>(w.context);
            s->ps = load<i16>(ctx, 0);
            s->hist1 = load<i16>(ctx, 1);
            s->hist2 = load<i16>(ctx, 2);
        }
        i64 rs = w.start, re = w.end;
        // The first pass plays start to end. Later passes use the loop range if loop_start is not
        // 0 and not above loop_end; otherwise the whole range repeats.
        if (s->loop_counter > 0 && w.loop_start != 0 && w.loop_start <= w.loop_end) {
            rs = w.loop_start;
            re = w.loop_end;
        }
        i64 remaining = re - rs - s->offset;
        if (remaining < 0) remaining = 0;
        u32 count = (u64)remaining < needed - decoded ? (u32)remaining : needed - decoded;
        u32 got = read_samples(v, w, s, c, rs + s->offset, count, dst + decoded);
        s->offset += (i32)got;
        s->played += got;
        decoded += got;
        if (got && s->offset < re - rs) continue;
        s->offset = 0;
        if (!w.loop) {
            finish_buffer(w, s, &idx);
            continue;
        }
        // loop_count is the number of repeats: with 2, before is 0 and then 1 for two restarts,
        // and 2 retires the buffer after three passes. A negative count repeats without end.
        i32 before = s->loop_counter++;
        bool again = got && (w.loop_count < 0 || before < w.loop_count);
        if (got && (v->flags & FLAG_LOOP_RESTARTS_PLAYED)) s->played = 0;
        if (again) continue;
        if (w.loop_count >= 0) finish_buffer(w, s, &idx);
        // Without this an endless loop over a buffer that yields no samples would spin here for
        // good.
        if (!got) break;
    }
    s->index = idx;
    return decoded;
}

// Four-point Catmull-Rom over h (h[-4..-1] kept, h[0..needed) decoded); the output trails by three.
// Positions and the four taps are gathered a block at a time, so that the polynomial runs as a
// plain vectorisable loop (at t = 0 it gives y1 exactly).
void resample(const i16* h, u32 needed, float fraction, double ratio, u32 n, float* out) {
    if (ratio == 1.0 && fraction == 0.0f) {
        for (u32 k = 0; k < n; k++) {
            u32 i = k < needed ? k : needed;
            out[k] = h[(i64)i - 3];
        }
        return;
    }
    constexpr u32 BLOCK = 256;
    float y0[BLOCK], y1[BLOCK], y2[BLOCK], y3[BLOCK], tt[BLOCK];
    for (u32 k0 = 0; k0 < n; k0 += BLOCK) {
        u32 m = n - k0 < BLOCK ? n - k0 : BLOCK;
        for (u32 q = 0; q < m; q++) {
            double x = fraction + (k0 + q) * ratio;  // never negative
            u64 tr = (u64)x;
            u32 i = tr < needed ? (u32)tr : needed;
            tt[q] = (float)(x - (double)tr);
            // The newest tap is h[i - 1], so with i capped at needed no read goes past the decoded
            // samples. With i at 0 the taps are the four kept ones and the result lies between
            // h[-3] and h[-2].
            const i16* p = h + (i64)i - 4;
            y0[q] = p[0];
            y1[q] = p[1];
            y2[q] = p[2];
            y3[q] = p[3];
        }
        float* o = out + k0;
        for (u32 q = 0; q < m; q++) {
            float t = tt[q], a = y0[q], b = y1[q], c = y2[q], d = y3[q];
            // At t = 0.5 the weights are (-a + 9b + 9c - d) / 16: taps 0, 100, 100, 0 give 112.5,
            // so the output can exceed its inputs.
            o[q] = b + t * ((c - a) * 0.5f + t * ((a - 2.5f * b + 2.0f * c - 0.5f * d) + t * ((d - a) * 0.5f + 1.5f * (b - c))));
        }
    }
}

// An unstable filter (the game's coefficients allow poles outside the unit circle) grows until it
// overflows: it then starts again from rest rather than handing infinity or NaN to the mix.
void biquad(const Biquad& q, float st[2], float* x, u32 n) {
    float s1 = st[0], s2 = st[1];
    for (u32 j = 0; j < n; j++) {
        float in = x[j];
        float y = q.b0 * in + s1;
        s1 = q.b1 * in + q.a1 * y + s2;
        s2 = q.b2 * in + q.a2 * y;
        if (!std::isfinite(s1) || !std::isfinite(s2) || !std::isfinite(y)) y = s1 = s2 = 0;
        x[j] = y;
    }
    st[0] = s1;
    st[1] = s2;
}

// Goertzel's recurrence finds the power at a single frequency without a full transform;
// HF_OMEGA_HZ over the sample rate is the angle per sample.
double hf_energy(const AudioRenderer* r, const float* x, u32 n) {
    double coef = 2.0 * std::cos(HF_OMEGA_HZ / r->sample_rate);
    double s1 = 0, s2 = 0;
    for (u32 j = 0; j < n; j++) {
        double s0 = x[j] + coef * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coef * s1 * s2) / n;
}

// ge is reached one sample past the end, where the next frame begins: from 0 to 1 over four
// samples the gains are 0, 0.25, 0.5 and 0.75.
void mix_ramped(float* dst, const float* x, float gs, float ge, u32 n) {
    if (gs == ge) {  // the same sums as the ramp with a zero step, in a simpler loop
        for (u32 j = 0; j < n; j++) dst[j] += gs * x[j];
        return;
    }
    float step = (ge - gs) / (float)n;
    for (u32 j = 0; j < n; j++) dst[j] += (gs + step * (float)j) * x[j];
}

// Drops pending_flush slots from the front of the ring. The indices are copied first because
// s->index moves inside the loop. A dropped slot is marked taken, or prepare_voice would hand it
// to the channels again.
void flush_voice(RendererVoice* v, VoiceChannelState* const* st) {
    u32 base[AUDREN_MAX_CHANNELS];
    for (int c = 0; c < v->channels; c++) base[c] = st[c]->index;
    for (u32 q = 0; q < v->pending_flush; q++) {
        for (int c = 0; c < v->channels; c++) {
            VoiceChannelState* s = st[c];
            s->valid[(base[c] + q) & 3] = 0;
            s->index = (s->index + 1) & 3;
            s->consumed++;
        }
        if (v->channels) v->wb[(base[0] + q) & 3].taken = 1;
    }
    v->pending_flush = 0;
}

// Counts only slots still valid as consumed, then clears position, decoder history and kept
// samples, so that a restart does not continue the old sound. All buffers are marked taken, so
// those queued before the stop do not come back.
void stop_voice(RendererVoice* v, VoiceChannelState* const* st) {
    for (auto& w : v->wb) w.taken = 1;
    for (int c = 0; c < v->channels; c++) {
        VoiceChannelState* s = st[c];
        for (int k = 0; k < AUDREN_WAVE_BUFFERS; k++) {
            if (!s->valid[k]) continue;
            s->valid[k] = 0;
            s->consumed++;
            s->index = (s->index + 1) & 3;
        }
        s->played = 0;
        s->offset = s->loop_counter = 0;
        s->fraction = 0;
        memset(s->kept, 0, sizeof s->kept);
        s->ps = s->hist1 = s->hist2 = 0;
    }
    v->play_state = VOICE_STOPPED;
}

// Reset, flush and play state; true when the voice renders this frame.
bool prepare_voice(RendererVoice* v, VoiceChannelState* const* st) {
    // The reset must come first, as it wipes the ring indices that the flush and the stop move.
    // prev_volume takes the current volume, so the voice volume does not ramp from an old level.
    if (v->reset_pending) {
        for (int c = 0; c < v->channels; c++) memset(st[c], 0, sizeof *st[c]);
        v->prev_volume = v->volume;
        v->reset_pending = 0;
    }
    if (v->pending_flush) flush_voice(v, st);
    if (v->play_state == VOICE_STOP_REQUESTED) stop_voice(v, st);
    if (v->play_state != VOICE_PLAYING) return false;
    for (int k = 0; k < AUDREN_WAVE_BUFFERS; k++) {
        if (v->wb[k].taken) continue;
        for (int c = 0; c < v->channels; c++) st[c]->valid[k] = 1;
        v->wb[k].taken = 1;
    }
    if (!v->channels || !v->wave_buffer_count) return false;
    const u8* valid = st[0]->valid;
    return valid[0] | valid[1] | valid[2] | valid[3];
}

double voice_ratio(const AudioRenderer* r, const RendererVoice* v) {
    double ratio = (double)v->sample_rate / r->sample_rate * v->pitch;
    // The negated test also catches NaN. A ratio out of range falls back to 1, not to the limit.
    // 32000 Hz at pitch 1.5 in a 48000 Hz renderer gives 1.0.
    if (!(ratio > 0.0) || ratio > AUDREN_MAX_RATIO) ratio = 1.0;
    return ratio;
}

void render_voice(AudioRenderer* r, u32 vi, i16* src, float* res) {
    RendererVoice* v = &r->voices[vi];
    const u32 n = r->samples;
    VoiceChannelState* st[AUDREN_MAX_CHANNELS];
    ChannelMix* cm[AUDREN_MAX_CHANNELS];
    for (int c = 0; c < v->channels; c++) {
        u32 id = (u32)v->channel_ids[c] % r->voice_count;
        st[c] = &r->chstate[id];
        cm[c] = &r->chmix[id];
    }
    if (!prepare_voice(v, st)) return;
    RendererMix* dest = nullptr;
    if (v->mix_id >= 0 && (u32)v->mix_id < r->mix_count && r->mixes[v->mix_id].in_use) dest = &r->mixes[v->mix_id];
    int solo = solo_voice();
    // A voice that is muted or has no usable mix is still decoded, so its position and played
    // count move on as if it were heard.
    if (solo >= 0 && (u32)solo != vi) dest = nullptr;
    double ratio = voice_ratio(r, v);
    for (int c = 0; c < v->channels; c++) {
        VoiceChannelState* s = st[c];
        // At most AUDREN_MAX_RATIO x n: the work buffer holds that much after the kept samples.
        double want = s->fraction + ratio * n;
        u32 most = AUDREN_MAX_RATIO * n;
        // The whole part is decoded now and the rest carries over: 44100 Hz into 48000 Hz at 240
        // samples wants 220.5, so 220 are read and 0.5 becomes the next fraction.
        u32 needed = want >= most ? most : (u32)want;
        memcpy(src, s->kept, sizeof s->kept);
        u32 got = needed ? decode_channel(v, s, c, needed, src + KEPT) : 0;
        memset(src + KEPT + got, 0, (needed - got) * sizeof(i16));
        resample(src + KEPT, needed, s->fraction, ratio, n, res);
        for (int f = 0; f < 2; f++) {
            if (!v->bq[f].enabled) continue;
            // Channels have separate filter memories, so just_enabled stays set until the channel
            // loop is over.
            if (v->bq[f].just_enabled) s->bq_state[f][0] = s->bq_state[f][1] = 0;
            biquad(v->bq[f], s->bq_state[f], res, n);
        }
        if (rt_env_flag(&s_hf, "YQVUZURA_AUDIO_HF")) r->hf[vi] += hf_energy(r, res, n) * v->volume * v->volume;
        if (dest) {
            for (u32 b = 0; b < dest->buffer_count; b++) {
                float gs = audio_finite(v->prev_volume * cm[c]->prev[b]), ge = audio_finite(v->volume * cm[c]->cur[b]);
                if (gs != 0 || ge != 0) mix_ramped(dest->buffers + (size_t)b * n, res, gs, ge, n);
            }
        }
        double frac = want - needed;
        s->fraction = frac >= 0 && frac < 1 ? (float)frac : 0.0f;
        // Takes the tail of old and new samples together, so a frame that decodes few or none
        // still leaves a full history for the next resample.
        memcpy(s->kept, src + needed, sizeof s->kept);
    }
    for (int c = 0; c < v->channels; c++) memcpy(cm[c]->prev, cm[c]->cur, sizeof cm[c]->prev);
    v->bq[0].just_enabled = v->bq[1].just_enabled = 0;
    v->prev_volume = v->volume;
}

void report_hf(AudioRenderer* r) {
    char line[2048];
    int n = snprintf(line, sizeof line, LOG_AREA "hf f%llu:", (unsigned long long)r->frames);
    for (u32 i = 0; i < r->voice_count; i++) {
        const RendererVoice& v = r->voices[i];
        if (r->hf[i] > 1e6 && n < (int)sizeof line - 160)
            n += snprintf(line + n, sizeof line - n, " v%u=%.0f(%llx bq %d%d %.3f/%.3f fmt %u rate %u pitch %.3f)", i,
                          r->hf[i] / 1e6, (unsigned long long)v.wb[0].data, v.bq[0].enabled, v.bq[1].enabled,
                          v.bq[0].b0, v.bq[1].b0, v.format, v.sample_rate, v.pitch);
        r->hf[i] = 0;
    }
    rt_log("%s\n", line);
}

bool mix_usable(const AudioRenderer* r, i64 id) { return id >= 0 && id < (i64)r->mix_count && r->mixes[id].in_use; }

}  // namespace

// Destination steps from mix u to the final mix; 64 for a chain that never arrives.
u32 audren_mix_depth(const AudioRenderer* r, u32 u) {
    u32 cur = u;
    for (u32 steps = 1; steps <= 63; steps++) {
        // An unusable destination ends a chain just as mix 0 does. With 3 to 2 to 0, mix 3 has
        // depth 2 and mix 2 depth 1; the step limit stops a chain that runs in a circle.
        i32 dest = r->mixes[cur].dest_mix;
        if (dest == 0 || !mix_usable(r, dest)) return steps;
        cur = (u32)dest;
    }
    return 64;
}

namespace {

void route_into(const RendererMix& m, RendererMix* d, u32 n) {
    for (u32 h = 0; h < m.buffer_count; h++)
        for (u32 b = 0; b < d->buffer_count; b++) {
            float g = audio_finite(m.volume * m.matrix[h][b]);
            if (g == 0) continue;
            float* dst = d->buffers + (size_t)b * n;
            const float* src = m.buffers + (size_t)h * n;
            for (u32 j = 0; j < n; j++) dst[j] += src[j] * g;
        }
}

void route_submixes(AudioRenderer* r) {
    u32 lim = r->mix_count < AUDREN_ROUTE_MIXES ? r->mix_count : AUDREN_ROUTE_MIXES;
    u32 depth[AUDREN_ROUTE_MIXES] = {};
    u32 deepest = 0;
    for (u32 u = 1; u < lim; u++) {
        if (!r->mixes[u].in_use) continue;
        depth[u] = audren_mix_depth(r, u);
        if (depth[u] > deepest) deepest = depth[u];
    }
    // Deepest first, so that a submix outside any circle has its input before its effects run and
    // it is passed on. depth stays 0 for mix 0 and unused mixes, which this loop does not visit.
    for (u32 d = deepest; d >= 1; d--)
        for (u32 u = 1; u < lim; u++) {
            if (depth[u] != d) continue;
            RendererMix* m = &r->mixes[u];
            apply_effects(r, u, m);
            if (m->dest_mix != (i32)u && mix_usable(r, m->dest_mix)) route_into(*m, &r->mixes[m->dest_mix], r->samples);
        }
}

void write_output(AudioRenderer* r, float* out, int out_channels) {
    const u32 n = r->samples;
    RendererMix* fin = r->mix_count && r->mixes[0].in_use ? &r->mixes[0] : nullptr;
    u32 k_count = fin && r->sink_in_use ? r->sink_inputs : 0;
    const float* in[6] = {};
    for (u32 k = 0; k < k_count; k++)
        if (r->sink_input[k] < fin->buffer_count) in[k] = fin->buffers + (size_t)r->sink_input[k] * n;
    float vol = fin ? fin->volume : 0;
    for (u32 j = 0; j < n; j++) {
        float c[6] = {};
        for (u32 k = 0; k < 6; k++)
            if (in[k]) c[k] = in[k][j] * vol;
        float* o = out + (size_t)j * out_channels;
        if (out_channels == 6) {
            for (int k = 0; k < 6; k++) o[k] = c[k];
        } else if (k_count >= 6) {
            // c[2] goes to both sides: 1000 in c[0] and in c[2], with the rest silent, gives 1707
            // on the left and 707 on the right.
            o[0] = c[0] + DOWNMIX_SIDE * c[2] + DOWNMIX_LFE * c[3] + DOWNMIX_SIDE * c[4];
            o[1] = c[1] + DOWNMIX_SIDE * c[2] + DOWNMIX_LFE * c[3] + DOWNMIX_SIDE * c[5];
        } else {
            o[0] = c[0];
            o[1] = c[1];
        }
        for (int k = 0; k < out_channels; k++) {
            // A sum that overflowed (huge finite volumes) plays as silence, never as NaN.
            float x = std::isnan(o[k]) ? 0.0f : o[k] * OUT_SCALE;
            o[k] = x < -1.0f ? -1.0f : x > 1.0f ? 1.0f : x;
        }
    }
}

}  // namespace

void render_frame(AudioRenderer* r, float* out, int out_channels) {
    const u32 n = r->samples;
    // Voices and submixes add to what a buffer holds, so the clear comes first. It covers
    // AUDREN_MIX_BUFFERS blocks whatever buffer_count says, so the buffers of a mix must be
    // allocated at that full size.
    for (u32 m = 0; m < r->mix_count; m++)
        if (r->mixes[m].buffers) memset(r->mixes[m].buffers, 0, sizeof(float) * AUDREN_MIX_BUFFERS * n);
    for (u32 v = 0; v < r->voice_count; v++)
        if (r->voices[v].in_use) render_voice(r, v, r->decoded, r->resampled);
    if (rt_env_flag(&s_hf, "YQVUZURA_AUDIO_HF") && r->frames % HF_REPORT_FRAMES == 0) report_hf(r);
    route_submixes(r);
    if (r->mix_count && r->mixes[0].in_use) apply_effects(r, 0, &r->mixes[0]);
    write_output(r, out, out_channels);
}
