// The recorder's encoder thread: the MP4 file with its H.264 and AAC encoders, the pictures of the
// frame ring converted and numbered by their capture time, and the sound mixed from both sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <SDL3/SDL.h>

#include "movies/recorder.h"
#include "movies/recorder_internal.h"
#include "plat/log.h"
#include "gpu/present/frames.h"
#include "plat/plat.h"
#include "core/settings.h"

// Records one movie from file name to trailer on the encoder thread. recorder_encoder_main()
// reserves a name, has set_up() open the encoders and the MP4 file, then publishes `on` and stays
// in encode_loop(). That loop takes pictures from the ring in slot order and brings the sound up
// to the clock while it waits for one; both kinds of packet leave through write_packets(). After a
// stop, finish() drains the encoders and closes the file, but the objects in `e` live on until
// recorder_teardown(), which recorder_stop() calls after joining the thread.
#define LOG_AREA "[rec] "

namespace {

constexpr int MIX_RATE = 48000;
constexpr i64 AUDIO_BITS = 192000;
constexpr i64 MIN_BITS = 2000000;
// Sound is encoded this far behind the clock, which gives the sources time to deliver; samples
// still missing by then become silence.
constexpr i64 AUDIO_LAG_NS = 100000000;
constexpr int MAX_AAC_FRAME = 1024;
constexpr int FULL_HD_PIXELS = 1920 * 1080;
// Tried in this order; the first that opens is used.
const char* const k_encoders[] = {"h264_nvenc", "h264_amf", "h264_qsv", "h264_mf", "libx264", "mpeg4"};
const int k_mbps_1080p60[] = {8, 16, 32};

// The encoder thread's objects; touched by it, and by teardown once it has ended.
struct Encoder {
    AVFormatContext* oc;
    AVCodecContext *vctx, *actx;
    // Owned by `oc` and freed with it, so teardown only clears these pointers.
    AVStream *vst, *ast;
    AVFrame *vframe, *aframe;
    AVPacket* pkt;
    SwsContext* sws;
    // Must be on the same clock as the capture times, since frame numbers come from their
    // difference.
    u64 t0;
    i64 last_pts;
    // Samples per channel taken from the mix so far, which is also the pts of the next block.
    i64 audio_done;
    bool file_open;
};
// Zeroed at program start and cleared again by teardown, so a set-up that failed halfway can be
// torn down without knowing how far it came.
Encoder e;

// Ends on any negative result, which covers both "needs more input" and "fully drained", so it
// serves after each frame and after the flush in finish().
void write_packets(AVCodecContext* ctx, AVStream* st) {
    while (avcodec_receive_packet(ctx, e.pkt) >= 0) {
        // A picture lasts a frame: without a duration the last one would be cut from the file's
        // edit list (a lone picture would not show at all).
        if (e.pkt->duration <= 0 && ctx == e.vctx) e.pkt->duration = 1;
        // The muxer may replace a stream's time base when it writes the header, so encoder units
        // are converted for each packet.
        av_packet_rescale_ts(e.pkt, ctx->time_base, st->time_base);
        e.pkt->stream_index = st->index;
        // Takes over the packet's data and leaves it blank, so one packet object serves the whole
        // recording.
        av_interleaved_write_frame(e.oc, e.pkt);
    }
}

// NV12 wins wherever it stands in the list; YUV420P is only remembered until the end, and the
// encoder's first format is the last choice.
AVPixelFormat pick_pix_fmt(const AVCodec* c) {
    if (!c->pix_fmts) return AV_PIX_FMT_YUV420P;
    bool yuv420 = false;
    for (const AVPixelFormat* p = c->pix_fmts; *p != AV_PIX_FMT_NONE; p++) {
        if (*p == AV_PIX_FMT_NV12) return AV_PIX_FMT_NV12;
        yuv420 |= *p == AV_PIX_FMT_YUV420P;
    }
    return yuv420 ? AV_PIX_FMT_YUV420P : c->pix_fmts[0];
}

// Needs e.oc, whose format flags are read below. A context that fails to open is freed before the
// next name is tried, so e.vctx only ever receives an open encoder.
bool open_video(RecorderSize sz, int fps, i64 bits) {
    const char* only = getenv("YQVUZURA_RECORD_ENCODER");
    for (const char* name : k_encoders) {
        if (only && *only && strcmp(only, name) != 0) continue;
        const AVCodec* c = avcodec_find_encoder_by_name(name);
        if (!c) continue;
        AVCodecContext* ctx = avcodec_alloc_context3(c);
        if (!ctx) continue;
        ctx->width = sz.width;
        ctx->height = sz.height;
        ctx->time_base = AVRational{1, fps};
        ctx->framerate = AVRational{fps, 1};
        ctx->bit_rate = bits;
        ctx->gop_size = 2 * fps;
        // Without B-frames the packets come out in presentation order.
        ctx->max_b_frames = 0;
        ctx->color_primaries = AVCOL_PRI_BT709;
        ctx->color_trc = AVCOL_TRC_BT709;
        ctx->colorspace = AVCOL_SPC_BT709;
        ctx->color_range = AVCOL_RANGE_MPEG;
        ctx->pix_fmt = pick_pix_fmt(c);
        // MP4 keeps the codec headers in the file header, not in the stream, so the encoder must
        // hand them over separately.
        if (e.oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* opts = nullptr;
        if (strcmp(name, "h264_nvenc") == 0) av_dict_set(&opts, "preset", "p4", 0);
        // A recorder must keep real time beside the game: "veryfast" is the preset asked of x264,
        // which otherwise keeps its own defaults (a thread count of its choosing, no tune; the
        // "zerolatency" tune and a threaded converter measured no faster here).
        if (strcmp(name, "libx264") == 0) av_dict_set(&opts, "preset", "veryfast", 0);
        int r = avcodec_open2(ctx, c, &opts);
        av_dict_free(&opts);
        if (r >= 0) {
            e.vctx = ctx;
            return true;
        }
        rt_log(LOG_AREA "encoder %s not usable here\n", name);
        avcodec_free_context(&ctx);
    }
    return false;
}

bool open_audio() {
    const AVCodec* c = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!c) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    if (!ctx) return false;
    ctx->sample_rate = MIX_RATE;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->bit_rate = AUDIO_BITS;
    ctx->time_base = AVRational{1, MIX_RATE};
    if (e.oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // A block has to fit the mix buffer in encode_audio() and the 1024 frames
    // recorder_audio_take() reads at once.
    if (avcodec_open2(ctx, c, nullptr) < 0 || ctx->frame_size < 1 || ctx->frame_size > MAX_AAC_FRAME) {
        rt_log(LOG_AREA "no AAC encoder: recording without sound\n");
        avcodec_free_context(&ctx);
        return false;
    }
    e.actx = ctx;
    return true;
}

// Runs after the encoders are open, because opening fills in the codec headers copied here, and
// before the file header is written.
bool add_streams() {
    e.vst = avformat_new_stream(e.oc, nullptr);
    if (!e.vst || avcodec_parameters_from_context(e.vst->codecpar, e.vctx) < 0) return false;
    e.vst->time_base = e.vctx->time_base;
    if (e.actx) {
        e.ast = avformat_new_stream(e.oc, nullptr);
        if (!e.ast || avcodec_parameters_from_context(e.ast->codecpar, e.actx) < 0) return false;
        e.ast->time_base = AVRational{1, MIX_RATE};
    }
    return true;
}

bool open_file(const char* path) {
    if (avio_open(&e.oc->pb, path, AVIO_FLAG_WRITE) < 0) return false;
    // Set before the next step can fail, so the failure path knows there is a file to close.
    e.file_open = true;
    if (avformat_write_header(e.oc, nullptr) < 0) return false;
    e.vframe = av_frame_alloc();
    e.pkt = av_packet_alloc();
    if (!e.vframe || !e.pkt) return false;
    e.vframe->format = e.vctx->pix_fmt;
    e.vframe->width = e.vctx->width;
    e.vframe->height = e.vctx->height;
    if (av_frame_get_buffer(e.vframe, 0) < 0) return false;
    if (!e.actx) return true;
    e.aframe = av_frame_alloc();
    if (!e.aframe) return false;
    e.aframe->format = e.actx->sample_fmt;
    e.aframe->nb_samples = e.actx->frame_size;
    av_channel_layout_copy(&e.aframe->ch_layout, &e.actx->ch_layout);
    return av_frame_get_buffer(e.aframe, 0) >= 0;
}

// Everything of a recording up to its first frame; false when the recording cannot be made.
bool set_up(const char* path, int fps) {
    int dw = 0, dh = 0;
    renderer_window_size(&dw, &dh);
    RecorderSize sz = recorder_size_for(dw, dh);
    // The present path captures the whole drawable.
    recorder_prepare_slots(dw, dh);
    i64 bits = recorder_bit_rate(sz.width, sz.height, g_settings.record_quality, fps);
    if (avformat_alloc_output_context2(&e.oc, nullptr, "mp4", path) < 0 || !e.oc) return false;
    if (!open_video(sz, fps, bits)) return false;
    // The result is not needed: without sound e.actx stays null, and the later steps test that.
    if (g_settings.record_sound) open_audio();
    if (!add_streams() || !open_file(path)) return false;
    snprintf(g_recorder.last_file, sizeof g_recorder.last_file, "%s", path);
    snprintf(g_recorder.encoder_name, sizeof g_recorder.encoder_name, "%s", e.vctx->codec->name);
    rt_log(LOG_AREA "recording to %s: %dx%d at %d fps, %s, %.0f Mbit/s%s\n", path, sz.width, sz.height, fps,
           e.vctx->codec->name, (double)bits / 1e6, e.actx ? ", with sound" : "");
    return true;
}

// Encodes whole blocks until the next one would pass the target. With 1024-sample blocks the first
// is due about 121 ms after the start: 100 ms of lag plus 21.3 ms of sound. The final call ignores
// the target and runs until neither source has samples left.
void encode_audio(bool final) {
    if (!e.actx) return;
    const int n = e.actx->frame_size;
    i64 target = recorder_audio_target((i64)(plat_now_ns() - e.t0));
    for (;;) {
        if (!final && e.audio_done + n > target) return;
        // Starts as silence, so a source that delivers too little leaves a gap and the track keeps
        // pace with the clock.
        float mix[2 * MAX_AAC_FRAME] = {};
        int got = 0;
        {
            std::lock_guard<std::mutex> g(g_recorder.audio_lock);
            for (int src = 0; src < 2; src++) {
                int m = recorder_audio_take(src, mix, n);
                got = m > got ? m : got;
            }
        }
        if (final && got == 0) return;
        // The encoder may still hold a reference to the previous block's buffers.
        if (av_frame_make_writable(e.aframe) < 0) return;
        auto* l = reinterpret_cast<float*>(e.aframe->data[0]);
        auto* r = reinterpret_cast<float*>(e.aframe->data[1]);
        for (int i = 0; i < n; i++) {
            // The two sources are added together, so their sum can leave the range -1 to 1.
            l[i] = std::fmax(-1.0f, std::fmin(1.0f, mix[2 * i]));
            r[i] = std::fmax(-1.0f, std::fmin(1.0f, mix[2 * i + 1]));
        }
        e.aframe->pts = e.audio_done;
        e.audio_done += n;
        if (avcodec_send_frame(e.actx, e.aframe) >= 0) write_packets(e.actx, e.ast);
    }
}

void encode_slot(RecorderSlot& s, int fps) {
    i64 next = recorder_frame_number(e.last_pts, s.t_ns, e.t0, fps);
    AVPixelFormat src = s.bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA;
    // Rebuilt only when the picture's size or format changes. The encoded size is fixed for the
    // recording, so a resized window is scaled to it.
    e.sws = sws_getCachedContext(e.sws, s.width, s.height, src, e.vctx->width, e.vctx->height, e.vctx->pix_fmt,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
    // Returning here leaves last_pts alone, so the next picture can still take this number.
    if (!e.sws || av_frame_make_writable(e.vframe) < 0) return;
    const u8* planes[4] = {s.pixels, nullptr, nullptr, nullptr};
    const int lines[4] = {s.stride, 0, 0, 0};
    sws_scale(e.sws, planes, lines, 0, s.height, e.vframe->data, e.vframe->linesize);
    e.vframe->pts = next;
    e.last_pts = next;
    if (avcodec_send_frame(e.vctx, e.vframe) >= 0) write_packets(e.vctx, e.vst);
}

void finish() {
    encode_audio(true);
    // A null frame tells the encoder to give out what it still holds; this has to happen before
    // the trailer is written.
    avcodec_send_frame(e.vctx, nullptr);
    write_packets(e.vctx, e.vst);
    if (e.actx) {
        avcodec_send_frame(e.actx, nullptr);
        write_packets(e.actx, e.ast);
    }
    av_write_trailer(e.oc);
    avio_closep(&e.oc->pb);
    e.file_open = false;
    rt_log(LOG_AREA "saved %s (%lld video frames)\n", g_recorder.last_file, (long long)(e.last_pts + 1));
}

void encode_loop(int fps) {
    for (u64 n = 0;; n++) {
        // Follows the order in which the presenting thread fills the slots; both sides start at
        // slot 0.
        RecorderSlot& s = g_recorder.slots[n % REC_SLOTS];
        while (s.state.load() != SLOT_READY) {
            encode_audio(false);
            // A picture that became ready just before the stop is still taken.
            if (g_recorder.stop.load() && s.state.load() != SLOT_READY) return finish();
            SDL_Delay(2);
        }
        encode_slot(s, fps);
        s.state.store(SLOT_FREE);
    }
}

void time_stamp(char* out, size_t size) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(out, size, "%Y-%m-%d %H-%M-%S", &local);
}

}  // namespace

void recorder_encoder_main() {
    mkdir("recordings", 0755);
    char stamp[64], path[512];
    time_stamp(stamp, sizeof stamp);
    int fps = g_settings.record_fps == 1 ? 30 : 60;
    g_recorder.fps = fps;
    // The file is created here, so a second recording in the same second picks another name.
    bool named = recorder_pick_file(path, sizeof path, stamp);
    if (!named || !set_up(path, fps)) {
        rt_log(LOG_AREA "couldn't start recording to %s\n", named ? path : stamp);
        if (e.file_open) avio_closep(&e.oc->pb);
        e.file_open = false;
        // Torn down before the next start may begin: a new thread must not share these objects.
        recorder_teardown();
        if (named) unlink(path);
        g_recorder.starting = 0;
        return;
    }
    e.t0 = plat_now_ns();
    e.last_pts = -1;
    e.audio_done = 0;
    {
        std::lock_guard<std::mutex> g(g_recorder.audio_lock);
        g_recorder.audio_on = e.actx != nullptr;
    }
    // Must precede `on`: once that is set, the presenting thread may claim a slot.
    g_recorder.slot_next = 0;
    // Set before `starting` is cleared, so recorder_active() sees no gap between the two.
    g_recorder.on = 1;
    g_recorder.starting = 0;
    encode_loop(fps);
}

bool recorder_encoder_idle() { return !e.oc && !e.vctx && !e.actx && !e.pkt; }

// Requires `on` to be clear and the encoder thread to have ended or to be the caller.
void recorder_teardown() {
    avcodec_free_context(&e.vctx);
    avcodec_free_context(&e.actx);
    if (e.oc) {
        if (e.file_open) avio_closep(&e.oc->pb);
        avformat_free_context(e.oc);
    }
    e.oc = nullptr;
    e.file_open = false;
    e.vst = e.ast = nullptr;
    sws_freeContext(e.sws);
    e.sws = nullptr;
    av_frame_free(&e.vframe);
    av_frame_free(&e.aframe);
    av_packet_free(&e.pkt);
    {
        // A recorder_audio() call may have passed its `on` check already; with audio_on cleared
        // under the lock it cannot create a new stream afterwards.
        std::lock_guard<std::mutex> g(g_recorder.audio_lock);
        for (SDL_AudioStream*& st : g_recorder.audio_in) {
            if (st) SDL_DestroyAudioStream(st);
            st = nullptr;
        }
        g_recorder.audio_on = false;
    }
    recorder_free_slots();
}

// ---- Decisions ----------------------------------------------------------------------------------

RecorderSize recorder_size_for(int w, int h) {
    w &= ~1;
    h &= ~1;
    if (w < 16 || h < 16) return RecorderSize{1280, 720};
    return RecorderSize{w, h};
}

// Scales the 1080p60 rate by pixels and frame rate. Quality 1 at 1280 x 720 and 30 fps gives 16 x
// 0.444 x 0.5, about 3.6 Mbit/s; quality 0 would give 1.8 and is raised to 2. An unknown quality
// counts as 1.
i64 recorder_bit_rate(int width, int height, int quality, int fps) {
    int mbps = quality >= 0 && quality <= 2 ? k_mbps_1080p60[quality] : 16;
    double bits = mbps * 1e6 * ((double)width * height / FULL_HD_PIXELS) * (fps / 60.0);
    i64 b = (i64)bits;
    return b > MIN_BITS ? b : MIN_BITS;
}

i64 recorder_frame_number(i64 last_pts, u64 capture_ns, u64 t0_ns, int fps) {
    double x = (double)fps * (double)((i64)(capture_ns - t0_ns)) / 1e9;
    i64 next = last_pts + 1;
    // At 60 fps with last_pts 9, next is 10: a capture at 185 ms (x = 11.1) stays 10, one at 200
    // ms (x = 12) jumps to 12.
    if (x > (double)next + 1.5) next = (i64)std::floor(x);
    return next;
}

// One second in, 900 ms of sound are due: 43200 samples.
i64 recorder_audio_target(i64 elapsed_ns) { return (elapsed_ns - AUDIO_LAG_NS) * MIX_RATE / 1000000000; }

bool recorder_pick_file(char* out, size_t size, const char* stamp) {
    for (int n = 1; n < 100; n++) {
        bool fits = n == 1 ? rt_fmt_whole(out, size, "recordings/ZORV Vuvavu %s.mp4", stamp)
                           : rt_fmt_whole(out, size, "recordings/ZORV Vuvavu %s (%d).mp4", stamp, n);
        if (!fits) return false;
        // Created exclusively, so two recordings never take one name.
        int fd = open(out, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        // Only a taken name is worth another number; other errors, such as a missing folder, would
        // repeat.
        if (errno != EEXIST) return false;
    }
    return false;
}
