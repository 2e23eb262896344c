// The renderer's update block: memory pools, channel resources, voices, effects, mixes and the
// sink, and the reply the game reads back.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media/audio.h"
#include "media/audio_bytes.h"
#include "plat/log.h"

// Reads the parameter block the game sends for a renderer, copies it into the renderer's state and
// writes the reply. request_update drives it: layout_of finds the sections and checks that they
// fit, then pools, channels, voices, effects, mixes and sinks are taken in turn under the
// renderer's lock, which the render thread also holds while it mixes. Entry counts follow from the
// section sizes. Optional dumps and logs hang on environment variables.
#define LOG_AREA "[audren] "

namespace {

constexpr u64 HEADER = 64;
constexpr u64 POOL_ENTRY = 32, POOL_REPLY = 16;
constexpr u64 CHANNEL_ENTRY = 112;
constexpr u64 VOICE_ENTRY = 368, VOICE_REPLY = 16;
constexpr u64 EFFECT_ENTRY = 192, EFFECT_REPLY = 16;
constexpr u64 MIX_ENTRY = 2352;
constexpr u64 SINK_ENTRY = 320, SINK_REPLY = 32;
constexpr u64 PERF_REPLY = 16, BEHAVIOUR_REPLY = 176, RENDER_INFO = 16;
constexpr u64 WAVE_ENTRY = 56;
constexpr u32 CHANGED_MIXES = 0xCAFEBABE;
constexpr u32 SPLITTER_MAGIC = 0x48444E53;  // "SNDH"
constexpr u32 POOL_ATTACH_REQ = 2, POOL_ATTACHED = 3, POOL_DETACH_REQ = 4, POOL_DETACHED = 5;
constexpr u8 EFFECT_IN_USE_REPLY = 3, EFFECT_OFF_REPLY = 4;
constexpr u8 SINK_DEVICE = 1;
constexpr u64 DUMPWB_MIN = 1u << 20;

int s_log = -1, s_dump = -1, s_dumpwb = -1;

// Where each section lies inside the block; false when the header does not fit the input.
struct Layout {
    u64 pool_off, pool_size, chan_off, chan_size, voice_off, voice_size, effect_off, effect_size;
    u64 after_effects, mix_off, mix_size, sink_off, sink_size, perf_size;
};

// Sections are placed from both ends: pools, channels, voices and effects follow the header and
// the skipped section sized at 0x04, while performance, sinks and mixes are counted back from the
// end. With a total of 10000, no performance section, 320 bytes of sinks and 2352 of mixes, the
// sinks start at 9680 and the mixes at 7328.
bool layout_of(const u8* in, u64 in_size, Layout* l) {
    if (in_size < HEADER) return false;
    u64 total = au_u32(in, 0x3C);
    if (total < HEADER || total > in_size) return false;
    u64 beh = au_u32(in, 0x04);
    l->pool_size = au_u32(in, 0x08);
    l->voice_size = au_u32(in, 0x0C);
    l->chan_size = au_u32(in, 0x10);
    l->effect_size = au_u32(in, 0x14);
    l->mix_size = au_u32(in, 0x18);
    l->sink_size = au_u32(in, 0x1C);
    l->perf_size = au_u32(in, 0x20);
    l->pool_off = HEADER + beh;
    l->chan_off = l->pool_off + l->pool_size;
    l->voice_off = l->chan_off + l->chan_size;
    l->effect_off = l->voice_off + l->voice_size;
    l->after_effects = l->effect_off + l->effect_size;
    u64 back = l->perf_size + l->sink_size + l->mix_size;
    // The left test must come first, as it keeps the unsigned subtraction from wrapping. The sums
    // themselves cannot overflow, being 32-bit sizes added in 64 bits.
    if (l->after_effects > total || back > total - l->after_effects) return false;
    l->sink_off = total - l->perf_size - l->sink_size;
    l->mix_off = l->sink_off - l->mix_size;
    return true;
}

// The revision's top byte is used as an ASCII character: 0x37000000 gives '7'. Callers compare it
// with digits to choose how a section is read.
u8 rev_digit(const AudioRenderer* r) { return (u8)(r->revision >> 24); }

void dump_block(const AudioRenderer* r, const u8* in, u64 size) {
    static std::atomic<long> count{0};
    long n = count.fetch_add(1) + 1;
    if (!rt_env_flag(&s_dump, "YQVUZURA_AUDIO_DUMP")) return;
    if (n != 300 && n != 2000 && n != 6000 && n != 12000) return;
    char path[64];
    snprintf(path, sizeof path, "build/audren_in_%ld.bin", n);
    mkdir("build", 0755);
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fwrite(in, 1, size, f);
    fclose(f);
    rt_log(LOG_AREA "dumped %s (%llu bytes, rev %08x)\n", path, (unsigned long long)size, r->revision);
}

void update_pools(const u8* in, const Layout& l, u8* out, u64 out_size, u64 reply_off) {
    u64 count = l.pool_size / POOL_ENTRY;
    for (u64 i = 0; i < count; i++) {
        u32 st = au_u32(in, l.pool_off + i * POOL_ENTRY + 0x10);
        // A request is answered as done at once: 2 becomes 3 and 4 becomes 5, while other states
        // are sent back unchanged.
        u32 ns = st == POOL_ATTACH_REQ ? POOL_ATTACHED : st == POOL_DETACH_REQ ? POOL_DETACHED : st;
        u64 at = reply_off + i * POOL_REPLY;
        if (at + POOL_REPLY > out_size) break;
        au_put32(out, at, ns);
    }
}

void update_channels(AudioRenderer* r, const u8* in, const Layout& l) {
    u64 count = l.chan_size / CHANNEL_ENTRY;
    if (count > r->voice_count) count = r->voice_count;
    for (u64 i = 0; i < count; i++) {
        const u8* e = in + l.chan_off + i * CHANNEL_ENTRY;
        // The entry names its own slot, so its position in the section does not matter; an id out
        // of range is skipped.
        u32 id = au_u32(e, 0);
        if (id >= r->voice_count) continue;
        ChannelMix* m = &r->chmix[id];
        m->in_use = e[0x64];
        if (m->in_use)
            for (u32 b = 0; b < AUDREN_MIX_BUFFERS; b++) m->cur[b] = audio_finite(au_f32(e, 4 + 4 * b));
    }
}

void dump_wave_buffer(const RendererVoice* v, const WaveBufferSlot& w) {
    static std::atomic<bool> done{false};
    if (w.size <= DUMPWB_MIN || v->format != AUDREN_FMT_ADPCM || !v->coefs) return;
    if (!audio_data_ok(w.data, w.size) || !audio_data_ok(v->coefs, 32)) return;
    if (w.context && !audio_data_ok(w.context, 6)) return;
    if (done.exchange(true)) return;
    mkdir("build", 0755);
    FILE* f = fopen("build/wb_dump.bin", "wb");
    if (!f) return;
    u32 head[4] = {(u32)w.size, (u32)w.start, (u32)w.end, w.context ? 1u : 0u};
    i16 ctx[3] = {0, 0, 0};
    if (w.context) memcpy(ctx, (const void*)w.context, sizeof ctx);
    fwrite(head, 1, sizeof head, f);
    fwrite((const void*)v->coefs, 1, 32, f);
    fwrite(ctx, 1, sizeof ctx, f);
    fwrite((const void*)w.data, 1, w.size, f);
    fclose(f);
    rt_log(LOG_AREA "dumped wave buffer %llx (%llx bytes) ds %llx ctx %d %d %d\n",
           (unsigned long long)w.data, (unsigned long long)w.size, (unsigned long long)v->coefs, ctx[0],
           ctx[1], ctx[2]);
}

void log_wave_buffer(const AudioRenderer* r, i64 vi, int k, const RendererVoice* v, const WaveBufferSlot& w) {
    rt_log(LOG_AREA "f%llu v%ld wb%d fmt %u rate %u ch %u pitch %.3f vol %.3f mix %d res %u addr %llx size %llx "
                    "[%u,%u) loop %u/%d eos %u ctx %llx ds %llx\n",
           (unsigned long long)r->frames, (long)vi, k, v->format, v->sample_rate, v->channels, v->pitch,
           v->volume, v->mix_id, (u32)v->channel_ids[0], (unsigned long long)w.data,
           (unsigned long long)w.size, (u32)w.start, (u32)w.end, w.loop, w.loop_count, w.eos,
           (unsigned long long)w.context, (unsigned long long)w.data);
    if (!v->coefs || !audio_data_ok(v->coefs, 32)) return;
    char line[256];
    int n = snprintf(line, sizeof line, LOG_AREA "  coefs v%ld:", (long)vi);
    i16 c[16];
    memcpy(c, reinterpret_cast<const void*>(v->coefs), sizeof c);
    for (int i = 0; i < 16 && n < (int)sizeof line - 8; i++) n += snprintf(line + n, sizeof line - n, " %d", c[i]);
    rt_log("%s\n", line);
}

// Takes the game's wave buffers into the voice's slots. The caller must have set channel_ids,
// format and coefs beforehand: the first picks the channel state read here, the others are used by
// the dump and the log.
void take_wave_buffers(AudioRenderer* r, i64 vi, RendererVoice* v, const u8* e) {
    const VoiceChannelState& first = r->chstate[(u32)v->channel_ids[0] % r->voice_count];
    u8 d = rev_digit(r);
    for (int k = 0; k < AUDREN_WAVE_BUFFERS; k++) {
        WaveBufferSlot& w = v->wb[k];
        const u8* we = e + 0x60 + WAVE_ENTRY * k;
        // A slot that was taken and is no longer valid is finished with, so its data is dropped. A
        // slot filled here but not yet taken may be invalid too and must survive, which is why
        // taken is tested as well.
        if (!first.valid[k] && w.taken) w.data = 0;
        if (we[0x1A] != 0) continue;
        w.data = au_u64(we, 0x00);
        w.size = au_u64(we, 0x08);
        w.start = au_i32(we, 0x10);
        w.end = au_i32(we, 0x14);
        w.loop = we[0x18];
        w.eos = we[0x19];
        w.loop_count = au_i32(we, 0x1C);
        w.context = au_u64(we, 0x20);
        w.loop_start = au_u32(we, 0x30);
        w.loop_end = au_u32(we, 0x34);
        w.taken = 0;
        // For revision characters '0' to '7' the entry's loop count and range are not used: the
        // count is forced to -1 and the range to empty.
        if (d >= '0' && d <= '7') {
            w.loop_count = -1;
            w.loop_start = w.loop_end = 0;
        }
        if (rt_env_flag(&s_dumpwb, "YQVUZURA_AUDIO_DUMPWB")) dump_wave_buffer(v, w);
        if (rt_env_flag(&s_log, "YQVUZURA_AUDIO_LOG")) log_wave_buffer(r, vi, k, v, w);
    }
}

void take_biquads(RendererVoice* v, i64 vi, const u8* e) {
    // Coefficients are fixed-point with 14 fractional bits: 16384 becomes 1.0 and -8192 becomes
    // -0.5.
    constexpr float SCALE = 1.0f / 16384.0f;
    for (int f = 0; f < 2; f++) {
        const u8* b = e + 0x24 + 12 * f;
        Biquad& q = v->bq[f];
        u8 on = b[0] != 0;
        i16 c[5] = {au_i16(b, 2), au_i16(b, 4), au_i16(b, 6), au_i16(b, 8), au_i16(b, 10)};
        if (on && !q.enabled) {
            q.just_enabled = 1;
            if (rt_env_flag(&s_log, "YQVUZURA_AUDIO_LOG"))
                rt_log(LOG_AREA "v%ld biquad%d on: %d %d %d / %d %d\n", (long)vi, f, c[0], c[1], c[2], c[3], c[4]);
        }
        q.enabled = on;
        q.b0 = c[0] * SCALE;
        q.b1 = c[1] * SCALE;
        q.b2 = c[2] * SCALE;
        q.a1 = c[3] * SCALE;
        q.a2 = c[4] * SCALE;
    }
}

// Brings a voice back to its starting state when the game marks the entry as new. The channel
// count and ids are read from the entry, since the voice's own fields have just been cleared and
// update_voice fills them later.
void renew_voice(AudioRenderer* r, RendererVoice* v, const u8* e) {
    memset(v, 0, sizeof *v);
    v->mix_id = v->splitter_id = -1;
    for (auto& w : v->wb) w.taken = 1;
    v->reset_pending = 1;
    v->play_state = VOICE_STOPPED;
    u32 ch = au_u32(e, 0x18);
    if (ch > AUDREN_MAX_CHANNELS) ch = AUDREN_MAX_CHANNELS;
    for (u32 c = 0; c < ch; c++) {
        // Without this the channels would still report the buffers of their former voice as valid.
        VoiceChannelState& s = r->chstate[au_u32(e, 0x140 + 4 * c) % r->voice_count];
        memset(s.valid, 0, sizeof s.valid);
    }
}

}  // namespace

void update_voice(AudioRenderer* r, i64 index, const u8* e, u8* reply) {
    RendererVoice* v = &r->voices[index];
    bool is_new = e[0x08] != 0;
    if (is_new) renew_voice(r, v, e);
    v->in_use = 1;
    switch (e[0x0A]) {
    case 0: v->play_state = VOICE_PLAYING; break;
    case 1:
        // Stopping is only requested here, for a voice that is playing or paused. One already
        // stopped, such as a voice just renewed, is left alone.
        if (v->play_state != VOICE_STOPPED) v->play_state = VOICE_STOP_REQUESTED;
        break;
    case 2: v->play_state = VOICE_PAUSED; break;
    default: break;
    }
    v->format = e[0x0B];
    v->sample_rate = au_u32(e, 0x0C);
    u32 ch = au_u32(e, 0x18);
    v->channels = (u8)(ch > AUDREN_MAX_CHANNELS ? AUDREN_MAX_CHANNELS : ch);
    v->pitch = audio_finite(au_f32(e, 0x1C));
    v->volume = audio_finite(au_f32(e, 0x20));
    take_biquads(v, index, e);
    v->wave_buffer_count = au_u32(e, 0x3C);
    v->coefs = au_u64(e, 0x48);
    v->mix_id = au_i32(e, 0x58);
    v->splitter_id = au_i32(e, 0x5C);
    for (int c = 0; c < AUDREN_MAX_CHANNELS; c++) v->channel_ids[c] = au_i32(e, 0x140 + 4 * c);
    // Added rather than assigned, so a flush asked for by one update is not lost when another
    // update comes before the next frame.
    v->pending_flush += e[0x159];
    v->flags = au_u16(e, 0x15C);
    if (v->splitter_id != -1 && v->mix_id < 0)
        RT_LOG_CAPPED(1, LOG_AREA "splitter destinations not implemented\n");
    take_wave_buffers(r, index, v, e);
    memset(reply, 0, VOICE_REPLY);
    // Until the reset is done the channel state may hold the counts of an earlier voice, so the
    // reply stays all zero.
    if (is_new || v->reset_pending) return;
    const VoiceChannelState& s = r->chstate[(u32)v->channel_ids[0] % r->voice_count];
    au_put64(reply, 0, s.played);
    au_put32(reply, 8, s.consumed);
}

namespace {

void update_voices(AudioRenderer* r, const u8* in, const Layout& l, u8* out, u64 out_size, u64 reply_off) {
    // A voice counts as used only if this block carries it, so the flags are all cleared first and
    // update_voice sets them again.
    for (u32 i = 0; i < r->voice_count; i++) r->voices[i].in_use = 0;
    u64 count = l.voice_size / VOICE_ENTRY;
    if (count > r->voice_count) count = r->voice_count;
    for (u64 i = 0; i < count; i++) {
        u64 at = reply_off + i * VOICE_REPLY;
        if (at + VOICE_REPLY > out_size) break;
        const u8* e = in + l.voice_off + i * VOICE_ENTRY;
        if (!e[0x09]) continue;
        update_voice(r, (i64)i, e, out + at);
    }
}

void log_effect_change(AudioRenderer* r, u64 i, const u8* e) {
    RendererEffect& fx = r->effects[i];
    if (i >= 16 || !memcmp(fx.last_entry, e, EFFECT_ENTRY)) return;
    memcpy(fx.last_entry, e, EFFECT_ENTRY);
    char line[400];
    int n = snprintf(line, sizeof line, LOG_AREA "f%llu effect %u:", (unsigned long long)r->frames, (u32)i);
    for (int w = 0; w < 28; w++) n += snprintf(line + n, sizeof line - n, " %08x", au_u32(e, 4 * w));
    rt_log("%s\n", line);
}

void log_reverb_init(const u8* p) {
    rt_log(LOG_AREA "reverb init: ch %u rate %d early %d/%d pre %d late %d/%d decay %d hf %d col %d gains %d/%d/%d\n",
           au_u16(p, 0x0E), au_i32(p, 0x10), au_i32(p, 0x14), au_i32(p, 0x18), au_i32(p, 0x1C), au_i32(p, 0x20),
           au_i32(p, 0x24), au_i32(p, 0x28), au_i32(p, 0x2C), au_i32(p, 0x30), au_i32(p, 0x34), au_i32(p, 0x38),
           au_i32(p, 0x3C));
}

bool reverb_channels_ok(u16 c) { return c == 1 || c == 2 || c == 4 || c == 6; }

void update_effect(AudioRenderer* r, u64 i, const u8* e) {
    static std::atomic<u32> seen{0};
    u8 type = e[0x00];
    // fetch_or returns the bits from before the change, so a type is reported once in the process,
    // even with several renderers updating at the same moment. Type 0 and types above 31 are not
    // reported.
    if (type >= 1 && type <= 31 && !(seen.fetch_or(1u << type) & (1u << type)))
        rt_log(LOG_AREA "effect type %u used%s: slot %u mix %d enabled %u\n", type,
               type == EFFECT_REVERB ? "" : " (not implemented)", (u32)i, au_i32(e, 0x04), e[0x02]);
    bool log = rt_env_flag(&s_log, "YQVUZURA_AUDIO_LOG");
    if (log) log_effect_change(r, i, e);
    RendererEffect& fx = r->effects[i];
    // Another type makes the old working state meaningless, and clearing initialised forces a full
    // setup if the slot turns into a reverb again.
    if (type != fx.type) {
        fx.initialised = 0;
        memset(fx.working, 0, sizeof fx.working);
    }
    fx.type = type;
    fx.enabled = e[0x02];
    fx.mix_id = au_u32(e, 0x04);
    fx.order = au_u32(e, 0x18);
    if (type != EFFECT_REVERB) return;
    // These two counts lie within the parameter block at p. A value other than 1, 2, 4 or 6 leaves
    // the reverb's parameters as they were.
    if (!reverb_channels_ok(au_u16(e, 0x2C)) || !reverb_channels_ok(au_u16(e, 0x2E))) return;
    const u8* p = e + 0x20;
    // Full setup happens when the entry asks for it or nothing has been set up yet; otherwise a
    // changed block goes to reverb_update, and an unchanged one costs only the comparison. params
    // holds the last block taken from the game for that comparison.
    if (e[0x01] || !fx.initialised) {
        memcpy(fx.params, p, REVERB_PARAM_SIZE);
        memcpy(fx.working, p, REVERB_PARAM_SIZE);
        if (log) log_reverb_init(p);
        reverb_setup(&fx);
        fx.initialised = 1;
    } else if (memcmp(fx.params, p, REVERB_PARAM_SIZE)) {
        memcpy(fx.params, p, REVERB_PARAM_SIZE);
        memcpy(fx.working, p, REVERB_PARAM_SIZE);
        reverb_update(&fx);
    }
}

void update_effects(AudioRenderer* r, const u8* in, const Layout& l, u8* out, u64 out_size, u64 reply_off) {
    u64 count = l.effect_size / EFFECT_ENTRY;
    for (u64 i = 0; i < count; i++) {
        const u8* e = in + l.effect_off + i * EFFECT_ENTRY;
        // The reply holds one entry per effect of the renderer, as its header states.
        if (i >= r->effect_count) break;
        u64 at = reply_off + i * EFFECT_REPLY;
        if (at + EFFECT_REPLY <= out_size) out[at] = e[0x02] ? EFFECT_IN_USE_REPLY : EFFECT_OFF_REPLY;
        if (i < r->effect_slots) update_effect(r, i, e);
    }
}

void update_mix(AudioRenderer* r, u64 index, const u8* e) {
    if (index >= r->mix_count) return;
    RendererMix* m = &r->mixes[index];
    float volume = audio_finite(au_f32(e, 0x00));
    float matrix[AUDREN_MIX_BUFFERS][AUDREN_MIX_BUFFERS];
    for (u32 s = 0; s < AUDREN_MIX_BUFFERS; s++)
        for (u32 d = 0; d < AUDREN_MIX_BUFFERS; d++)
            matrix[s][d] = audio_finite(au_f32(e, 0x24 + 4 * (AUDREN_MIX_BUFFERS * s + d)));
    // Worked out before the fields below are overwritten. It decides only whether a line is
    // logged; the values are stored in any case.
    bool changed = !m->buffers || m->volume != volume || m->in_use != e[0x0C] || m->dest_mix != au_i32(e, 0x924) ||
                   memcmp(m->matrix, matrix, sizeof m->matrix);
    m->volume = volume;
    u32 bufs = au_u32(e, 0x08);
    m->buffer_count = bufs > AUDREN_MIX_BUFFERS ? AUDREN_MIX_BUFFERS : bufs;
    m->in_use = e[0x0C];
    memcpy(m->matrix, matrix, sizeof m->matrix);
    m->dest_mix = au_i32(e, 0x924);
    m->dest_splitter = au_i32(e, 0x928);
    // Allocated on the first update of a mix and kept for later ones. If that fails the mix is
    // taken out of use, and the next update tries again.
    if (!m->buffers) m->buffers = (float*)calloc((size_t)AUDREN_MIX_BUFFERS * r->samples, sizeof(float));
    if (!m->buffers) m->in_use = 0;
    // Every update carries every mix: only a changed one is worth a line.
    if (!changed) return;
    char line[1024];
    int n = snprintf(line, sizeof line, LOG_AREA "mix %d used %u vol %.3f bufs %u dest %d:", (int)index, m->in_use,
                     m->volume, m->buffer_count, m->dest_mix);
    for (u32 s = 0; s < AUDREN_MIX_BUFFERS; s++)
        for (u32 d = 0; d < AUDREN_MIX_BUFFERS; d++)
            if (m->matrix[s][d] != 0 && n < (int)sizeof line - 32)
                n += snprintf(line + n, sizeof line - n, " %u>%u=%.3f", s, d, m->matrix[s][d]);
    rt_log("%s\n", line);
}

void update_mixes(AudioRenderer* r, const u8* in, const Layout& l) {
    const u8* sec = in + l.mix_off;
    u8 d = rev_digit(r);
    // Revisions other than '0' to '6' may send only the changed mixes: a 32-byte head with a
    // marker and a count, then entries that name their mix at 0x10. Otherwise the section is a
    // plain array in which the position is the index.
    if (!(d >= '0' && d <= '6') && l.mix_size >= 32 && au_u32(sec, 0) == CHANGED_MIXES) {
        // The count comes from the game and is limited to what the section holds: 4736 bytes have
        // room for (4736 - 32) / 2352 = 2 entries.
        u64 count = au_u32(sec, 4), fit = (l.mix_size - 32) / MIX_ENTRY;
        if (count > fit) count = fit;
        for (u64 i = 0; i < count; i++) {
            const u8* e = sec + 32 + i * MIX_ENTRY;
            update_mix(r, au_u32(e, 0x10), e);
        }
        return;
    }
    u64 count = l.mix_size / MIX_ENTRY;
    for (u64 i = 0; i < count; i++) update_mix(r, i, sec + i * MIX_ENTRY);
}

void update_sinks(AudioRenderer* r, const u8* in, const Layout& l) {
    u64 count = l.sink_size / SINK_ENTRY;
    for (u64 i = 0; i < count; i++) {
        const u8* e = in + l.sink_off + i * SINK_ENTRY;
        if (e[0x00] != SINK_DEVICE) continue;
        r->sink_in_use = e[0x01];
        u32 k = au_u32(e, 0x120);
        // Six input bytes are copied below, so the count is capped to match. With several device
        // sinks in the block, the last one stands.
        r->sink_inputs = (u8)(k > 6 ? 6 : k);
        memcpy(r->sink_input, e + 0x124, 6);
    }
}

void note_splitters(const AudioRenderer* r, const u8* in, const Layout& l) {
    // The splitter section is looked for in the gap between effects and mixes, which must hold at
    // least the 4-byte marker before it is read.
    if (!r->splitters || l.after_effects + 4 > l.mix_off) return;
    if (au_u32(in, l.after_effects) == SPLITTER_MAGIC)
        RT_LOG_CAPPED(1, LOG_AREA "splitter section present (ignored)\n");
}

}  // namespace

// Applies one update block and returns the size of the full reply, or 0 when a pointer is null or
// the block is refused. A refused block changes nothing in the renderer, and the game reads back
// zeros, as the output is cleared first.
u32 request_update(AudioRenderer* r, const u8* in, u64 in_size, u8* out, u64 out_size) {
    if (!in || !out) return 0;
    memset(out, 0, out_size);
    Layout l;
    if (!layout_of(in, in_size, &l)) {
        RT_LOG_CAPPED(8, LOG_AREA "update refused: its sections do not fit its %llu bytes\n",
                      (unsigned long long)in_size);
        return 0;
    }
    dump_block(r, in, au_u32(in, 0x3C));
    u64 pools = l.pool_size / POOL_ENTRY;
    // With 2 pools in the block and a renderer of 24 voices, 1 effect and 1 sink, the reply
    // sections start at 64, 96, 480 and 496. Without a performance section the render info then
    // lies at 704, and the total is 720.
    u64 pool_reply = HEADER, voice_reply = pool_reply + POOL_REPLY * pools;
    u64 effect_reply = voice_reply + VOICE_REPLY * r->voice_count;
    u64 sink_reply = effect_reply + EFFECT_REPLY * r->effect_count;
    u64 perf_reply = sink_reply + SINK_REPLY * r->sink_count;
    u64 perf = l.perf_size ? PERF_REPLY : 0;
    u64 info = perf_reply + perf + BEHAVIOUR_REPLY;
    u64 total = info + RENDER_INFO;

    pthread_mutex_lock(&r->lock);
    update_pools(in, l, out, out_size, pool_reply);
    update_channels(r, in, l);
    update_voices(r, in, l, out, out_size, voice_reply);
    update_effects(r, in, l, out, out_size, effect_reply);
    note_splitters(r, in, l);
    update_mixes(r, in, l);
    update_sinks(r, in, l);
    u64 frames = r->frames;
    pthread_mutex_unlock(&r->lock);

    // The sizes describe the complete reply even when the buffer is too short for it; the
    // functions above stop at its end on their own.
    if (out_size >= HEADER) {
        au_put32(out, 0x00, au_u32(in, 0x00));
        au_put32(out, 0x04, (u32)BEHAVIOUR_REPLY);
        au_put32(out, 0x08, (u32)(POOL_REPLY * pools));
        au_put32(out, 0x0C, (u32)(VOICE_REPLY * r->voice_count));
        au_put32(out, 0x14, (u32)(EFFECT_REPLY * r->effect_count));
        au_put32(out, 0x1C, (u32)(SINK_REPLY * r->sink_count));
        au_put32(out, 0x20, (u32)perf);
        au_put32(out, 0x28, (u32)RENDER_INFO);
        au_put32(out, 0x3C, (u32)total);
    }
    if (info + 8 <= out_size) au_put64(out, info, frames);
    return (u32)total;
}
