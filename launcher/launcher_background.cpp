#include "launcher/launcher_background.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace {

// Bounds against a hostile file: the picture's size, and how many packets a seek may leave before
// the wanted frame.
constexpr int MAX_SIDE = 8192;
constexpr i64 MAX_PIXELS = 36LL << 20;
constexpr int MAX_PACKETS = 4096;

// Everything one decode opens, freed in every case.
struct Decode {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    ~Decode() {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
};

bool webm_codec(AVCodecID id) { return id == AV_CODEC_ID_VP8 || id == AV_CODEC_ID_VP9 || id == AV_CODEC_ID_AV1; }

// Opens the file with the WebM demuxer only (no probing, local files only) and the best video
// stream's own decoder; the stream index, or -1.
int open_movie(Decode* d, const char* path) {
    const AVInputFormat* webm = av_find_input_format("webm");
    if (!webm) return -1;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", "matroska,webm", 0);
    int rc = avformat_open_input(&d->fmt, path, webm, &opts);
    av_dict_free(&opts);
    if (rc < 0) return -1;
    if (avformat_find_stream_info(d->fmt, nullptr) < 0) return -1;
    const AVCodec* codec = nullptr;
    int idx = av_find_best_stream(d->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (idx < 0 || !codec) return -1;
    const AVCodecParameters* par = d->fmt->streams[idx]->codecpar;
    if (!webm_codec(par->codec_id)) return -1;
    d->dec = avcodec_alloc_context3(codec);
    if (!d->dec || avcodec_parameters_to_context(d->dec, par) < 0) return -1;
    d->dec->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(d->dec, codec, nullptr) < 0) return -1;
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    return d->pkt && d->frame ? idx : -1;
}

// Receives decoded frames until one at or after target: 1 found (in d->frame), 0 more input
// needed, -1 the decoder has ended or failed.
int take_frame(Decode* d, i64 target) {
    for (;;) {
        int rc = avcodec_receive_frame(d->dec, d->frame);
        if (rc == AVERROR(EAGAIN)) return 0;
        if (rc < 0) return -1;
        i64 ts = d->frame->best_effort_timestamp;
        if (ts != AV_NOPTS_VALUE && ts >= target) return 1;
        av_frame_unref(d->frame);
    }
}

bool find_frame(Decode* d, int idx, i64 target) {
    for (int packets = 0; packets < MAX_PACKETS;) {
        int rc = av_read_frame(d->fmt, d->pkt);
        if (rc < 0) break;
        if (d->pkt->stream_index == idx) {
            packets++;
            rc = avcodec_send_packet(d->dec, d->pkt);
            av_packet_unref(d->pkt);
            if (rc < 0 && rc != AVERROR(EAGAIN)) return false;
            int got = take_frame(d, target);
            if (got != 0) return got == 1;
        } else {
            av_packet_unref(d->pkt);
        }
    }
    // The end of the file: the frames the decoder still holds.
    if (avcodec_send_packet(d->dec, nullptr) < 0) return false;
    return take_frame(d, target) == 1;
}

bool to_rgba(Decode* d, LauncherPicture* out) {
    AVFrame* f = d->frame;
    if (f->width <= 0 || f->height <= 0 || f->width > MAX_SIDE || f->height > MAX_SIDE ||
        (i64)f->width * f->height > MAX_PIXELS || f->format < 0)
        return false;
    d->sws = sws_getContext(f->width, f->height, (AVPixelFormat)f->format, f->width, f->height, AV_PIX_FMT_RGBA,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!d->sws) return false;
    std::vector<u8> px((size_t)f->width * f->height * 4, 0);
    u8* dst[4] = {px.data(), nullptr, nullptr, nullptr};
    int stride[4] = {f->width * 4, 0, 0, 0};
    if (sws_scale(d->sws, f->data, f->linesize, 0, f->height, dst, stride) != f->height) return false;
    out->rgba = std::move(px);
    out->w = f->width;
    out->h = f->height;
    return true;
}

}  // namespace

bool launcher_movie_frame(const char* path, double seconds, LauncherPicture* out) {
    Decode d;
    int idx = open_movie(&d, path);
    if (idx < 0) return false;
    AVRational tb = d.fmt->streams[idx]->time_base;
    if (tb.num <= 0 || tb.den <= 0) return false;
    i64 target = (i64)(seconds / av_q2d(tb));
    // A failed seek leaves the reading at the start, from which the frame is still found.
    av_seek_frame(d.fmt, idx, target, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(d.dec);
    return find_frame(&d, idx, target) && to_rgba(&d, out);
}
