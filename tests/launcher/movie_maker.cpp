/*
 * Builds a small VP8 movie from generated pictures, so tests need no stored video. Each frame is
 * filled with its second's colour in RGB, converted to YUV420P, sent to the encoder, and the
 * finished packets are written before the next frame. The encoder is opened before its parameters
 * are copied to the stream, and the header is written before the first packet. One struct owns the
 * FFmpeg objects, so an early return releases whatever exists by then.
 */
#include "tests/launcher/movie_maker.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <vector>

// The mask wraps the index, so second 8 gives colour 0 again and no int reads outside the table.
u32 movie_colour(int second) {
    static const u32 k_colours[8] = {0xE02020, 0x20E020, 0x2020E0, 0xE0E020,
                                     0x20E0E0, 0xE020E0, 0xF08000, 0x808080};
    return k_colours[second & 7];
}

namespace {

struct Maker {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* enc = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    SwsContext* sws = nullptr;
    // Runs on failed paths too, so members may still be null. The FFmpeg free calls accept that,
    // but `fmt->pb` needs the guard. The file is closed first because freeing the format context
    // does not close it.
    ~Maker() {
        sws_freeContext(sws);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&enc);
        if (fmt) {
            avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
    }
};

bool drain(Maker* m, AVStream* st) {
    for (;;) {
        int rc = avcodec_receive_packet(m->enc, m->pkt);
        // EAGAIN means the encoder wants another frame, EOF that it is flushed; both end a
        // successful drain.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        // The muxer may change the stream's time base when the header is written. With 4 fps and a
        // 1/1000 base, pts 5 becomes 1250.
        av_packet_rescale_ts(m->pkt, m->enc->time_base, st->time_base);
        m->pkt->stream_index = st->index;
        if (av_interleaved_write_frame(m->fmt, m->pkt) < 0) return false;
    }
}

bool paint(Maker* m, u32 rgb, int w, int h) {
    std::vector<u8> px((size_t)w * h * 3);
    for (size_t i = 0; i < px.size(); i += 3) px[i] = rgb >> 16, px[i + 1] = rgb >> 8, px[i + 2] = rgb;
    const u8* src[1] = {px.data()};
    int stride[1] = {w * 3};
    // The encoder may still hold a reference to the buffer of the last frame sent.
    if (av_frame_make_writable(m->frame) < 0) return false;
    return sws_scale(m->sws, src, stride, 0, h, m->frame->data, m->frame->linesize) == h;
}

}  // namespace

bool movie_make(const std::string& path, const char* muxer, int seconds, int fps, int w, int h) {
    Maker m;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_VP8);
    if (!codec || avformat_alloc_output_context2(&m.fmt, nullptr, muxer, path.c_str()) < 0) return false;
    AVStream* st = avformat_new_stream(m.fmt, nullptr);
    m.enc = avcodec_alloc_context3(codec);
    if (!st || !m.enc) return false;
    m.enc->width = w, m.enc->height = h;
    m.enc->pix_fmt = AV_PIX_FMT_YUV420P;
    m.enc->time_base = AVRational{1, fps};
    m.enc->framerate = AVRational{fps, 1};
    m.enc->gop_size = fps;
    m.enc->bit_rate = 400000;
    if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(m.enc, codec, nullptr) < 0) return false;
    if (avcodec_parameters_from_context(st->codecpar, m.enc) < 0) return false;
    st->time_base = m.enc->time_base;
    if (avio_open(&m.fmt->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(m.fmt, nullptr) < 0) return false;
    m.frame = av_frame_alloc();
    m.pkt = av_packet_alloc();
    m.sws = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m.frame || !m.pkt || !m.sws) return false;
    m.frame->format = AV_PIX_FMT_YUV420P, m.frame->width = w, m.frame->height = h;
    if (av_frame_get_buffer(m.frame, 0) < 0) return false;
    for (int i = 0; i < seconds * fps; i++) {
        if (!paint(&m, movie_colour(i / fps), w, h)) return false;
        m.frame->pts = i;
        // The frame object is reused, so the type must go back to NONE after a key frame.
        m.frame->pict_type = i % fps == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(m.enc, m.frame) < 0 || !drain(&m, st)) return false;
    }
    // A null frame starts the flush, which brings out packets the encoder held back.
    if (avcodec_send_frame(m.enc, nullptr) < 0 || !drain(&m, st)) return false;
    return av_write_trailer(m.fmt) == 0;
}
