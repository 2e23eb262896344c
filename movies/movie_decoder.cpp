// movie::Decoder on libavcodec: guest input and output buffers, the output queue and the frames
// waiting for a free output, delivery of pictures to the game's texture, and the game's events.
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "movies/movie_internal.h"
#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "plat/log.h"
#include "gpu/textures/tex.h"

#define LOG_AREA "[movie] "

namespace {

constexpr int DEC_THREADS = 4;
constexpr int POOL_SIZE = 64;
constexpr u64 STATS_EVERY = 200;
// Indices into the decoder's events array, which d_register_events copies from the game in this
// order.
enum { EVENT_INPUT = 0, EVENT_OUTPUT = 1 };

// A guest buffer that no decoder holds. The size is kept because pool_take reuses exact matches
// only.
struct PoolBuf {
    u64 addr, size;
};
// Guards the array and its count. The first g_nbuf_pool entries are valid, in no particular order.
std::mutex g_pool_lock;
PoolBuf g_buf_pool[POOL_SIZE];
int g_nbuf_pool = 0;

// Process-wide call statistics (plain counters: a lost increment only blurs a log line).
u64 n_acq_in, n_send, n_frames, n_acq_out, n_get_out, n_rel_out;

const char k_signal_event[] = "_ZN2nn2os11SignalEventEPNS0_9EventTypeE";
const char k_clear_event[] = "_ZN2nn2os10ClearEventEPNS0_9EventTypeE";

// The game's object comes in x[0] and points to the host's record. Slots call this first, because
// status() overwrites x[0].
MovieDecoder* dec_of(GuestCpu* cpu) {
    return static_cast<MovieDecoder*>(reinterpret_cast<MovieGuestObject*>(cpu->x[0])->record);
}

// The game sees the result in x[0], 0 for success and 1 for failure. The C++ return value is 0 in
// both cases, so a refusal shows only in the register.
int status(GuestCpu* cpu, bool ok) {
    cpu->x[0] = ok ? 0 : 1;
    return 0;
}

// ---- Buffer pool --------------------------------------------------------------------------------

u64 pool_take(u64 size) {
    {
        std::lock_guard<std::mutex> g(g_pool_lock);
        for (int i = 0; i < g_nbuf_pool; i++) {
            if (g_buf_pool[i].size != size) continue;
            u64 a = g_buf_pool[i].addr;
            // The last entry fills the hole, which keeps the array dense: taking entry 1 of 4
            // moves entry 3 there and leaves three.
            g_buf_pool[i] = g_buf_pool[--g_nbuf_pool];
            return a;
        }
    }
    // Reached with the pool's lock already released, so the guest allocation does not hold up
    // other decoders.
    return hle_alloc(size);
}

// Zero addresses, which take_buffers leaves behind in a decoder, are skipped when they come back
// here.
void pool_give(const u64* addrs, int n, u64 size) {
    std::lock_guard<std::mutex> g(g_pool_lock);
    for (int i = 0; i < n; i++)
        if (addrs[i] && g_nbuf_pool < POOL_SIZE) g_buf_pool[g_nbuf_pool++] = PoolBuf{addrs[i], size};
}

// Takes the decoder's ten buffers away (under its mutex); they go to the pool after it is released.
struct HeldBuffers {
    u64 in[DEC_INPUTS], out[DEC_OUTPUTS], in_size, out_size;
};
// The sizes travel with the addresses because d_configure overwrites the decoder's sizes before
// the old buffers reach the pool. Zeroing the arrays means a second take finds nothing, so no
// address is pooled twice.
HeldBuffers take_buffers(MovieDecoder* d) {
    HeldBuffers h{};
    memcpy(h.in, d->in_buf, sizeof h.in);
    memcpy(h.out, d->out_buf, sizeof h.out);
    h.in_size = d->in_size;
    h.out_size = d->out_size;
    memset(d->in_buf, 0, sizeof d->in_buf);
    memset(d->out_buf, 0, sizeof d->out_buf);
    return h;
}
void give_buffers(const HeldBuffers& h) {
    pool_give(h.in, DEC_INPUTS, h.in_size);
    pool_give(h.out, DEC_OUTPUTS, h.out_size);
}

// ---- Events -------------------------------------------------------------------------------------

// Runs one of the game's event functions on the calling thread's context.
void call_event_fn(GuestCpu* cpu, u64 fn, u64 event) {
    // The event function may change the argument registers x0 to x7, and a slot can still need
    // them: d_release_output reads its index from x[1] after signalling.
    u64 saved[8];
    memcpy(saved, cpu->x, sizeof saved);
    cpu->x[0] = event;
    guest_call(cpu, fn);
    memcpy(cpu->x, saved, sizeof saved);
}

// The game's SignalEvent takes the kernel lock: it runs after the decoder's mutex is released, so
// that lock is never taken with another one held.
void decoder_signal(GuestCpu* cpu, MovieDecoder* d, int ev) {
    u64 event;
    {
        std::lock_guard<std::mutex> g(d->lock);
        // Zero covers both a stopped decoder and an event that was not registered; in either case
        // no signal is sent.
        event = d->stopped ? 0 : d->events[ev];
    }
    if (event) call_event_fn(cpu, guest_sym(k_signal_event), event);
}

// ---- Frames -------------------------------------------------------------------------------------

// A frame of another size or layout than configured would not fit the output buffers.
bool frame_fits(const MovieDecoder* d, const AVFrame* f) {
    if (!d->video) return f->ch_layout.nb_channels == d->channels;
    // Both accepted formats are planar 8-bit 4:2:0 and differ in colour range, so the same
    // three-plane packing serves them.
    return f->width == d->width && f->height == d->height &&
           (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P);
}

int free_output(const MovieDecoder* d) {
    for (int i = 0; i < DEC_OUTPUTS; i++)
        if (!d->out_busy[i]) return i;
    return -1;
}

// The output becomes busy when it is queued, not when the game acquires it, so the next frame
// cannot land in a buffer still waiting in the queue. d_release_output frees it. The caller holds
// the mutex and passes a free index.
void queue_output(MovieDecoder* d, int i, u32 len, i64 time, u32 flags) {
    d->out_busy[i] = 1;
    d->out_len[i] = len;
    d->queue[d->nqueue++] = DecOutputEntry{(u32)i, time, flags};
}

// Copies the frame into a free output and queues it. False means that no output was free and
// nothing changed, so the caller can keep the frame for later; f stays the caller's in both cases.
bool emit_frame(MovieDecoder* d, const AVFrame* f, i64 time, u32 flags) {
    int i = free_output(d);
    if (i < 0) return false;
    u8* out = reinterpret_cast<u8*>(d->out_buf[i]);
    u32 len;
    if (d->video) {
        const u8* planes[3] = {f->data[0], f->data[1], f->data[2]};
        const int lines[3] = {f->linesize[0], f->linesize[1], f->linesize[2]};
        dec_pack_nv12(out, d->width, d->height, d->stride, planes, lines);
        len = (u32)dec_nv12_size(d->height, d->stride);
    } else {
        // Only planar float samples are passed on; for another sample format planes is null.
        const float* const* planes =
            f->format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<const float* const*>(f->extended_data) : nullptr;
        int n = dec_pack_s16(reinterpret_cast<i16*>(out), d->out_size, planes, f->nb_samples, d->channels,
                             d->codec_id == AV_CODEC_ID_VORBIS);
        // Bytes, at two per 16-bit sample: 1024 samples in 2 channels make 4096.
        len = (u32)n * (u32)d->channels * 2;
    }
    queue_output(d, i, len, time, flags);
    return true;
}

// Moves waiting frames to free outputs, oldest first, until either runs out. The caller holds the
// mutex and, when this returns true, signals the output event after releasing it.
bool flush_pending(MovieDecoder* d) {
    bool any = false;
    while (d->npending && emit_frame(d, d->pending[0], d->pending_time[0], 0)) {
        av_frame_free(&d->pending[0]);
        d->npending--;
        // npending has already dropped, so with three frames waiting the two left move from slots
        // 1 and 2 to 0 and 1. The times must shift in step with the frames.
        memmove(d->pending, d->pending + 1, sizeof(d->pending[0]) * (size_t)d->npending);
        memmove(d->pending_time, d->pending_time + 1, sizeof(d->pending_time[0]) * (size_t)d->npending);
        any = true;
    }
    // The end mark waits until no frame is pending, so it cannot overtake a picture. It needs an
    // output of its own, with length 0; if none is free, eos_pending stays set and the next
    // release or send tries again.
    if (!d->npending && d->eos_pending) {
        int i = free_output(d);
        if (i >= 0) {
            queue_output(d, i, 0, d->eos_time, DEC_FLAG_EOS);
            d->eos_pending = 0;
            any = true;
        }
    }
    return any;
}

void take_frame(MovieDecoder* d, AVFrame* f, i64 time) {
    n_frames++;
    if (!frame_fits(d, f)) {
        RT_LOG_CAPPED(20, LOG_AREA "dropping a %dx%d frame of a %dx%d decoder\n", f->width, f->height, d->width,
                      d->height);
        return;
    }
    // The direct way is open only while nothing waits, otherwise this frame would overtake older
    // ones.
    if (!d->npending && emit_frame(d, f, time, 0)) return;
    if (d->npending == DEC_PENDING) {
        rt_log(LOG_AREA "output queue full, dropping frame\n");
        return;
    }
    // The clone holds its own reference to the picture, since receive_frames drops the one in
    // d->frame right after this call. A failed clone is null and is not counted, so that frame is
    // lost.
    d->pending[d->npending] = av_frame_clone(f);
    d->pending_time[d->npending] = time;
    if (d->pending[d->npending]) d->npending++;
}

// Every frame the codec has ready; true when one came.
bool receive_frames(MovieDecoder* d, i64 fallback_time) {
    bool got = false;
    for (;;) {
        int r = avcodec_receive_frame(d->ctx, d->frame);
        if (r == AVERROR_EOF) avcodec_flush_buffers(d->ctx);  // drained: ready for input again
        // Any negative result ends the loop, including the usual one that asks for more input.
        if (r < 0) return got;
        got = true;
        // A frame without a timestamp takes the time of the send that brought it out.
        take_frame(d, d->frame, d->frame->pts != AV_NOPTS_VALUE ? d->frame->pts : fallback_time);
        av_frame_unref(d->frame);
    }
}

void count_call(u64* counter) {
    (*counter)++;
    // Four of the six counters drive the interval; frames and get_out are only reported.
    u64 sum = n_acq_in + n_send + n_acq_out + n_rel_out;
    if (sum % STATS_EVERY == 0)
        rt_log(LOG_AREA "acq_in %llu send %llu frames %llu acq_out %llu get_out %llu rel_out %llu\n",
               (unsigned long long)n_acq_in, (unsigned long long)n_send, (unsigned long long)n_frames,
               (unsigned long long)n_acq_out, (unsigned long long)n_get_out, (unsigned long long)n_rel_out);
}

// ---- Slots --------------------------------------------------------------------------------------

int d_stop(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    u64 events[DEC_EVENTS] = {};
    {
        std::lock_guard<std::mutex> g(d->lock);
        // A repeated stop succeeds without clearing the events again. d_destroy relies on this, as
        // it calls d_stop whether or not the game already did.
        if (d->stopped) return status(cpu, true);
        d->stopped = 1;
        rt_log(LOG_AREA "decoder %s stopped\n", d->video ? "video" : "audio");
        memcpy(events, d->events, sizeof events);
    }
    u64 clear = 0;
    // The events are cleared from the local copy with the mutex released, for the same reason as
    // in decoder_signal. The function is looked up only once an event turns out to be registered.
    for (u64 e : events) {
        if (!e) continue;
        if (!clear) clear = guest_sym(k_clear_event);
        call_event_fn(cpu, clear, e);
    }
    return status(cpu, true);
}

int d_destroy(GuestCpu* cpu) {
    // Both pointers are read before d_stop, which leaves its status in x[0] where the object's
    // address was.
    auto* obj = reinterpret_cast<MovieGuestObject*>(cpu->x[0]);
    MovieDecoder* d = dec_of(cpu);
    d_stop(cpu);
    HeldBuffers h;
    {
        // This block must end before the delete below, because the mutex is part of the decoder.
        std::lock_guard<std::mutex> g(d->lock);
        movie_decoder_release(d);
        h = take_buffers(d);
    }
    give_buffers(h);
    movie_track(MOVIE_DECODER, d, false);
    delete d;
    obj->record = nullptr;
    return status(cpu, true);
}

// On failure d->ctx may be left allocated; d_configure then cleans up with movie_decoder_release.
bool open_codec(MovieDecoder* d, const AVCodecParameters* par) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    d->ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!d->ctx || avcodec_parameters_to_context(d->ctx, par) < 0) return false;
    // Must be set before avcodec_open2, which creates the codec's threads.
    d->ctx->thread_count = DEC_THREADS;
    return avcodec_open2(d->ctx, codec, nullptr) >= 0;
}

int d_configure(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    const AVCodecParameters* par = movie_media_of(cpu->x[1])->codecpar;
    if (!par) {
        rt_log(LOG_AREA "Configure without codec parameters\n");
        return status(cpu, false);
    }
    HeldBuffers old;
    // A unique_lock, since the mutex has to be let go midway while buffers move to and from the
    // pool.
    std::unique_lock<std::mutex> g(d->lock);
    movie_decoder_release(d);
    old = take_buffers(d);
    // A failure leaves the decoder without codec context and buffers: the old ones go to the pool,
    // and d_send_input refuses calls while ctx is null.
    if (!open_codec(d, par) || !(d->frame = av_frame_alloc()) || !(d->pkt = av_packet_alloc())) {
        rt_log(LOG_AREA "cannot open decoder\n");
        movie_decoder_release(d);
        g.unlock();
        give_buffers(old);
        return status(cpu, false);
    }
    d->video = par->codec_type == AVMEDIA_TYPE_VIDEO;
    d->codec_id = par->codec_id;
    d->width = par->width;
    d->height = par->height;
    d->stride = dec_stride(par->width);
    d->rate = par->sample_rate;
    d->channels = par->ch_layout.nb_channels;
    d->in_size = d->video ? DEC_VIDEO_INPUT : DEC_AUDIO_INPUT;
    // NV12 chroma takes half the room of luma, so the whole picture is 3/2 of the chroma offset:
    // an offset of 1000000 gives 1500000 bytes.
    d->out_size = d->video ? dec_chroma_offset(d->height, d->stride) * 3 / 2 : DEC_AUDIO_OUTPUT;
    const char* name = d->ctx->codec->name;
    g.unlock();
    // The pool's lock is never held with a decoder's.
    give_buffers(old);
    u64 in[DEC_INPUTS], out[DEC_OUTPUTS];
    // The new buffers are gathered in local arrays without the decoder's mutex, then copied in
    // together under it.
    for (u64& a : in) a = pool_take(d->in_size);
    for (u64& a : out) a = pool_take(d->out_size);
    g.lock();
    memcpy(d->in_buf, in, sizeof in);
    memcpy(d->out_buf, out, sizeof out);
    g.unlock();
    rt_log(LOG_AREA "decoder %s configured: %dx%d %d Hz %d ch\n", name, d->width, d->height, d->rate, d->channels);
    return status(cpu, true);
}

int d_register_events(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    std::lock_guard<std::mutex> g(d->lock);
    memcpy(d->events, reinterpret_cast<const u64*>(cpu->x[1]), sizeof d->events);
    return status(cpu, true);
}

void fill_output_format(MovieDecoder* d, u64 md_obj) {
    MediaDataRecord* md = movie_media_of(md_obj);
    // Cleared first, so no key from an earlier use of the object remains beside the new ones.
    movie_media_clear(md);
    std::lock_guard<std::mutex> g(d->lock);
    if (d->video) {
        movie_media_set_str(md, "mime", "video/raw");
        movie_media_set_int(md, "width", d->width);
        movie_media_set_int(md, "height", d->height);
        movie_media_set_int(md, "nv12-y-stride", d->stride);
        movie_media_set_int(md, "nv12-y-offset", 0);
        // The same dec_chroma_offset sizes the output in d_configure and finds the chroma in
        // deliver; these places have to agree on the layout.
        movie_media_set_int(md, "nv12-uv-offset", (i64)dec_chroma_offset(d->height, d->stride));
        movie_media_set_int(md, "nv12-colorspace", 0);
    } else {
        movie_media_set_str(md, "mime", "audio/raw");
        movie_media_set_int(md, "sample-rate", d->rate);
        movie_media_set_int(md, "channel-count", d->channels);
    }
}

int d_output_format(GuestCpu* cpu) {
    fill_output_format(dec_of(cpu), cpu->x[1]);
    return status(cpu, true);
}

// Gives the same answer as d_output_format, but the object to fill comes in x[2], and x[1] is not
// looked at.
int d_output_buffer_format(GuestCpu* cpu) {
    fill_output_format(dec_of(cpu), cpu->x[2]);
    return status(cpu, true);
}

int d_start(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    {
        std::lock_guard<std::mutex> g(d->lock);
        // Has to come before the signal, since decoder_signal sends nothing for a stopped decoder.
        d->stopped = 0;
    }
    decoder_signal(cpu, d, EVENT_INPUT);
    return status(cpu, true);
}

int d_nothing(GuestCpu* cpu) { return status(cpu, true); }

int d_acquire_input(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    count_call(&n_acq_in);
    std::lock_guard<std::mutex> g(d->lock);
    int free_out = 0;
    for (u8 b : d->out_busy) free_out += !b;
    // Holds the game back while decoded frames cannot drain: with one free output, or any frame
    // still pending, the call fails even if inputs are free.
    if (free_out < 2 || d->npending) return status(cpu, false);
    int idx = -1, free_in = 0;
    // Takes the lowest free input and counts the others, so with two inputs free the game is told
    // that 1 remains.
    for (int i = 0; i < DEC_INPUTS; i++) {
        if (d->in_busy[i]) continue;
        if (idx < 0) idx = i;
        else free_in++;
    }
    if (idx < 0) return status(cpu, false);
    d->in_busy[idx] = 1;
    *reinterpret_cast<i32*>(cpu->x[1]) = idx;
    if (cpu->x[2]) *reinterpret_cast<i32*>(cpu->x[2]) = free_in;
    return status(cpu, true);
}

int d_input_buffer(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    u64 idx = cpu->x[1];
    // The index is unsigned, so a negative one from the game turns into a huge value and fails
    // here too.
    if (idx >= DEC_INPUTS) return status(cpu, false);
    auto* b = reinterpret_cast<MovieBuffer*>(cpu->x[2]);
    *b = MovieBuffer{};
    std::lock_guard<std::mutex> g(d->lock);
    b->data = d->in_buf[idx];
    b->capacity = d->in_size;
    return status(cpu, true);
}

// Feeds one input to the codec, collects the frames it yields and queues what fits. Everything up
// to freeing the input happens under the mutex; the signals follow once it is released.
int d_send_input(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    count_call(&n_send);
    u64 idx = cpu->x[1], off = cpu->x[2];
    i64 count = (i64)cpu->x[3], time = (i64)cpu->x[4];
    u32 flags = (u32)cpu->x[5];
    bool ok = true, got, flushed;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (!d->ctx) return status(cpu, false);
        // A call without data skips the packet but still runs the rest, so the end flag can arrive
        // on its own.
        if (count > 0 && idx < DEC_INPUTS) {
            // The game's offset and count must stay inside its input buffer.
            if (off > d->in_size || (u64)count > d->in_size - off) {
                // Checking off first keeps the subtraction from wrapping. For a 100-byte buffer,
                // off 90 with count 20 is refused because 20 > 10.
                rt_log(LOG_AREA "send input of %lld bytes at %llu outside the %llu-byte buffer\n", (long long)count,
                       (unsigned long long)off, (unsigned long long)d->in_size);
                ok = false;
            } else {
                // The packet only borrows guest memory. As it is not reference-counted, libavcodec
                // copies what it needs to keep, which is why the input can be freed at the end of
                // this block.
                d->pkt->data = reinterpret_cast<u8*>(d->in_buf[idx] + off);
                d->pkt->size = (int)count;
                d->pkt->pts = time;
                avcodec_send_packet(d->ctx, d->pkt);
                d->pkt->data = nullptr;
                d->pkt->size = 0;
            }
        }
        // A null packet starts draining: receive_frames then gets the frames the codec still held
        // back, and resets it at the end.
        if (flags & DEC_FLAG_EOS) avcodec_send_packet(d->ctx, nullptr);
        got = receive_frames(d, time);
        if (flags & DEC_FLAG_EOS) {
            d->eos_pending = 1;
            d->eos_time = time;
        }
        // Runs after eos_pending is set, so the end mark can go out in this same call if an output
        // is free.
        flushed = flush_pending(d);
        if (idx < DEC_INPUTS) d->in_busy[idx] = 0;
    }
    decoder_signal(cpu, d, EVENT_INPUT);
    if (got || flushed) decoder_signal(cpu, d, EVENT_OUTPUT);
    return status(cpu, ok);
}

int d_acquire_output(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    count_call(&n_acq_out);
    std::lock_guard<std::mutex> g(d->lock);
    // An empty queue is reported as a failure and leaves the game's result pointers unwritten.
    if (!d->nqueue) return status(cpu, false);
    DecOutputEntry e = d->queue[0];
    // Only the queue entry goes away here; the buffer itself stays busy until d_release_output.
    // The count stored through x[4] is what remains after this entry.
    d->nqueue--;
    memmove(d->queue, d->queue + 1, sizeof(d->queue[0]) * (size_t)d->nqueue);
    *reinterpret_cast<i32*>(cpu->x[1]) = (i32)e.index;
    if (cpu->x[2]) *reinterpret_cast<i64*>(cpu->x[2]) = e.time;
    if (cpu->x[3]) *reinterpret_cast<i32*>(cpu->x[3]) = (i32)e.flags;
    if (cpu->x[4]) *reinterpret_cast<i32*>(cpu->x[4]) = d->nqueue;
    return status(cpu, true);
}

bool cpu_convert() {
    static int s = -1;
    return rt_env_flag(&s, "YQVUZURA_MOVIE_CPU_CONVERT");
}

// The picture of an output buffer into the game's texture: NV12 for the GPU's conversion, else
// RGBA converted here. Caller holds the decoder's mutex (the converter is the decoder's).
void deliver(MovieDecoder* d, NvnTexture* tex, const u8* nv12) {
    u32 chroma = (u32)dec_chroma_offset(d->height, d->stride);
    // The CPU path below runs when the flag asks for it or when the renderer does not take the
    // NV12 upload.
    if (!cpu_convert() && renderer_upload_nv12(tex, nv12, (u32)d->width, (u32)d->height, (u32)d->stride, chroma)) return;
    // The converter and the RGBA buffer are made on first use and kept. They match the picture
    // size because d_configure releases them before it sets a new one.
    if (!d->sws)
        d->sws = sws_getContext(d->width, d->height, AV_PIX_FMT_NV12, d->width, d->height, AV_PIX_FMT_RGBA,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    // Four bytes per pixel, so 1280x720 needs 3686400 bytes.
    if (!d->rgba) d->rgba = static_cast<u8*>(malloc((size_t)d->width * (size_t)d->height * 4));
    if (!d->sws || !d->rgba) return;
    const u8* src[4] = {nv12, nv12 + chroma, nullptr, nullptr};
    const int src_lines[4] = {d->stride, d->stride, 0, 0};
    u8* dst[4] = {d->rgba, nullptr, nullptr, nullptr};
    const int dst_lines[4] = {d->width * 4, 0, 0, 0};
    sws_scale(d->sws, src, src_lines, 0, d->height, dst, dst_lines);
    renderer_upload_rgba(tex, d->rgba, (u32)d->width, (u32)d->height, (u32)d->width * 4);
}

int d_output_buffer(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    count_call(&n_get_out);
    u64 idx = cpu->x[1];
    if (idx >= DEC_OUTPUTS) return status(cpu, false);
    auto* b = reinterpret_cast<MovieBuffer*>(cpu->x[2]);
    std::lock_guard<std::mutex> g(d->lock);
    // The game's buffer decides the mode. A video buffer with data and a capacity of 8 holds a
    // texture's address, and the picture goes into that texture with the descriptor left as it
    // was. Otherwise the descriptor is filled with the output's address and length.
    if (d->video && b->data && b->capacity == 8) {
        auto* tex = reinterpret_cast<NvnTexture*>(*reinterpret_cast<const u64*>(b->data));
        deliver(d, tex, reinterpret_cast<const u8*>(d->out_buf[idx]));
        return status(cpu, true);
    }
    *b = MovieBuffer{};
    b->data = d->out_buf[idx];
    b->capacity = d->out_size;
    b->size = d->out_len[idx];
    return status(cpu, true);
}

int d_counts(GuestCpu* cpu) {
    // Both results are zero whatever the decoder's state, and each pointer may be null.
    if (cpu->x[1]) *reinterpret_cast<i32*>(cpu->x[1]) = 0;
    if (cpu->x[2]) *reinterpret_cast<u64*>(cpu->x[2]) = 0;
    return status(cpu, true);
}

int d_release_output(GuestCpu* cpu) {
    MovieDecoder* d = dec_of(cpu);
    count_call(&n_rel_out);
    decoder_signal(cpu, d, EVENT_INPUT);
    u64 idx = cpu->x[1];
    bool flushed;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (idx < DEC_OUTPUTS) d->out_busy[idx] = 0;
        // The output just freed can take a waiting frame or the end mark at once; the game then
        // hears of it through the output event. An index out of range frees nothing, yet the call
        // still succeeds.
        flushed = flush_pending(d);
    }
    if (flushed) decoder_signal(cpu, d, EVENT_OUTPUT);
    return status(cpu, true);
}

// The position in this table decides which call a function answers, so the order must not change.
// The destructor comes twice because the C++ ABI gives a virtual one two entries, complete and
// deleting.
const GuestFn k_slots[] = {
    d_destroy,       d_destroy,        d_configure,     d_register_events, d_output_format, d_start,
    d_stop,          d_nothing,        d_nothing,       d_acquire_input,   d_input_buffer,  d_send_input,
    d_acquire_output, d_output_buffer, d_counts,        d_release_output,  d_nothing,       movie_unimplemented,
    d_output_buffer_format,
};

// Attaches the function table and a fresh host record to the game's object. The constructor's
// other arguments are not read: the kind of decoder is settled in d_configure from the codec
// parameters.
int d_construct(GuestCpu* cpu) {
    auto* o = reinterpret_cast<MovieGuestObject*>(cpu->x[0]);
    o->vtable = movie_vtable(MOVIE_DECODER, k_slots, (int)(sizeof k_slots / sizeof k_slots[0]));
    auto* d = new MovieDecoder{};
    o->record = d;
    movie_track(MOVIE_DECODER, d, true);
    return 0;
}

}  // namespace

// Frees the codec side only; the guest buffers are taken separately with take_buffers. The libav
// calls accept null and clear the pointer they are given, while sws and rgba need clearing by
// hand, so a second call finds nothing to free. d_destroy and d_configure call it with the mutex
// held.
void movie_decoder_release(MovieDecoder* d) {
    avcodec_free_context(&d->ctx);
    for (int i = 0; i < d->npending; i++) av_frame_free(&d->pending[i]);
    d->npending = 0;
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    sws_freeContext(d->sws);
    d->sws = nullptr;
    free(d->rgba);
    d->rgba = nullptr;
}

// Forgets the pooled addresses without freeing them, so the next pool_take allocates anew.
void movie_pool_reset() {
    std::lock_guard<std::mutex> g(g_pool_lock);
    g_nbuf_pool = 0;
}

bool movie_decoder_unlocked(MovieDecoder* d) {
    bool free_now = false;
    // The attempt runs on another thread because try_lock on a std::mutex the calling thread
    // already owns is undefined. The answer describes that moment only, as the lock is given back
    // at once.
    std::thread([&] {
        if (d->lock.try_lock()) {
            free_now = true;
            d->lock.unlock();
        }
    }).join();
    return free_now;
}

// C1 and C2 are the ABI's complete-object and base-object constructors; the game may link to
// either, so both lead to the same function.
HLE_IMPL("_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", d_construct);
HLE_IMPL("_ZN5movie7DecoderC2ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", d_construct);
