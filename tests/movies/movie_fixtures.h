// Movie files made by the tests themselves with FFmpeg's encoders: small clips of known pictures and
// tones, and the reference reads (a bare libavformat demux, an independent libavcodec decode) the
// movie player is compared with.
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace movie_test {

// Encodes synthetic clips from a recipe and reads them back through plain FFmpeg calls, to give
// the movie player something to be measured against. write_clip opens the encoders, adds a stream
// for each, writes the header, then sends all pictures and all sound through Writer::drain into
// the container. Pictures depend only on their number and tones only on their channel, so a
// swapped picture or channel shows. bare_read returns the coded packets, reference_nv12 the
// decoded pictures in the player's layout, and frequency tells which tone a run of samples holds.
struct ClipRecipe {
    const char* container;  // "webm", "mp4"
    const char* vcodec;     // encoder name, null: no picture
    // The picture track lasts frames / fps seconds, so 30 frames at 15 fps match 2.0 seconds of
    // sound. gop is the encoder's longest distance between keyframes. Odd sizes are allowed, since
    // chroma rounds up.
    int width, height, fps, frames, gop;
    const char* acodec;  // encoder name, null: no sound
    int channels, rate;
    double seconds;  // of sound
};

// The tone of a channel, so each is told apart by its frequency; the low-frequency channel of 5.1
// (FFmpeg's fourth) is coded with little bandwidth and gets a low tone.
inline double tone_hz(int channel) {
    // Neighbouring tones are at least 200 Hz apart, which leaves room for a measuring error.
    // Channels past the sixth repeat the list.
    static const double k_hz[6] = {300, 600, 900, 100, 1500, 1800};
    return k_hz[channel % 6];
}

// Picture k: a luma ramp moved by k, chroma planes of their own ramps.
inline void fill_picture(AVFrame* f, int k) {
    // The sum wraps at 256: x = 250, y = 10, k = 1 gives 287, stored as 31. Rows are reached
    // through linesize, which may be larger than the width.
    for (int y = 0; y < f->height; y++)
        for (int x = 0; x < f->width; x++) f->data[0][y * f->linesize[0] + x] = (uint8_t)(x + 3 * y + 7 * k);
    // Chroma has half the size, rounded up, so a height of 37 has 19 chroma rows and the last one
    // covers a single luma row.
    for (int y = 0; y < (f->height + 1) / 2; y++)
        for (int x = 0; x < (f->width + 1) / 2; x++) {
            f->data[1][y * f->linesize[1] + x] = (uint8_t)(128 + x - y + k);
            f->data[2][y * f->linesize[2] + x] = (uint8_t)(64 + 2 * y + k);
        }
}

// Owns the container, both encoders and one packet, and frees them when write_clip returns,
// including its early returns.
struct Writer {
    AVFormatContext* oc = nullptr;
    AVCodecContext *v = nullptr, *a = nullptr;
    AVStream *vs = nullptr, *as = nullptr;
    // One packet serves both encoders, which works because drain hands each packet on before it
    // asks for the next.
    AVPacket* pkt = av_packet_alloc();

    void drain(AVCodecContext* c, AVStream* s) {
        // Ends on any negative result: the encoder wants more input, or it is fully flushed.
        while (avcodec_receive_packet(c, pkt) >= 0) {
            // The encoder counts in its own time base, while the muxer may have picked another for
            // the stream when the header was written. Without the rescale the clip would play at
            // the wrong speed.
            av_packet_rescale_ts(pkt, c->time_base, s->time_base);
            pkt->stream_index = s->index;
            // Takes over the packet's reference and leaves the packet blank, ready for the next
            // receive.
            av_interleaved_write_frame(oc, pkt);
        }
    }
    ~Writer() {
        // Freeing a null context does nothing, so an encoder the recipe left out needs no test.
        avcodec_free_context(&v);
        avcodec_free_context(&a);
        if (oc) avformat_free_context(oc);
        av_packet_free(&pkt);
    }
};

inline AVCodecContext* open_video_enc(const ClipRecipe& c, AVFormatContext* oc) {
    const AVCodec* codec = avcodec_find_encoder_by_name(c.vcodec);
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = c.width;
    ctx->height = c.height;
    // With a tick of one frame, a picture's pts is simply its number.
    ctx->time_base = AVRational{1, c.fps};
    ctx->framerate = AVRational{c.fps, 1};
    ctx->gop_size = c.gop;
    // Without B-frames the packets come in display order, so their times rise from packet to
    // packet.
    ctx->max_b_frames = 0;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->bit_rate = 400000;
    // Such containers keep the codec headers in their own header rather than in the packets. The
    // flag has to be set before the encoder is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* o = nullptr;
    if (strcmp(c.vcodec, "libvpx-vp9") == 0) {
        av_dict_set(&o, "deadline", "realtime", 0);
        av_dict_set(&o, "cpu-used", "8", 0);
        // No look-ahead, so the encoder does not hold pictures back to plan the coming ones.
        av_dict_set(&o, "lag-in-frames", "0", 0);
    }
    if (strcmp(c.vcodec, "libx264") == 0) av_dict_set(&o, "preset", "ultrafast", 0);
    int r = avcodec_open2(ctx, codec, &o);
    // Opening removes the options it used and leaves the rest in the dictionary, which still has
    // to be freed.
    av_dict_free(&o);
    // Also sets ctx to null, so the caller sees a refused encoder just like an unknown one.
    if (r < 0) avcodec_free_context(&ctx);
    return ctx;
}

inline AVCodecContext* open_audio_enc(const ClipRecipe& c, AVFormatContext* oc) {
    const AVCodec* codec = avcodec_find_encoder_by_name(c.acodec);
    if (!codec) return nullptr;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = c.rate;
    // Planar float: each channel has its own plane, as write_audio fills them.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx->ch_layout, c.channels);
    ctx->time_base = AVRational{1, c.rate};
    ctx->bit_rate = 64000 * c.channels;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
    return ctx;
}

inline void write_video(Writer& w, const ClipRecipe& c) {
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = c.width;
    f->height = c.height;
    // Sizes the planes from the format, width and height, so those are set first.
    av_frame_get_buffer(f, 0);
    for (int k = 0; k < c.frames; k++) {
        // The encoder may still hold a reference to the last picture. This gives the frame a
        // buffer of its own before it is painted over.
        av_frame_make_writable(f);
        fill_picture(f, k);
        f->pts = k;
        avcodec_send_frame(w.v, f);
        w.drain(w.v, w.vs);
    }
    // A null frame starts the flush; the drain after it collects what the encoder kept back. No
    // frame can be sent after that.
    avcodec_send_frame(w.v, nullptr);
    w.drain(w.v, w.vs);
    av_frame_free(&f);
}

inline void write_audio(Writer& w, const ClipRecipe& c) {
    // A frame size of 0 means that the encoder takes blocks of any length.
    int n = w.a->frame_size ? w.a->frame_size : 1024;
    AVFrame* f = av_frame_alloc();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->nb_samples = n;
    av_channel_layout_copy(&f->ch_layout, &w.a->ch_layout);
    av_frame_get_buffer(f, 0);
    long total = (long)(c.seconds * c.rate);
    // The last block is written whole, so the sound can run slightly over: 0.5 s at 48000 is 24000
    // samples, which blocks of 1024 round up to 24576.
    for (long done = 0; done < total; done += n) {
        av_frame_make_writable(f);
        for (int ch = 0; ch < c.channels; ch++) {
            auto* p = reinterpret_cast<float*>(f->data[ch]);
            // The phase runs on from done + i, so no jump at a block's edge adds false zero
            // crossings.
            for (int i = 0; i < n; i++) p[i] = 0.5f * (float)std::sin(2 * M_PI * tone_hz(ch) * (double)(done + i) / c.rate);
        }
        f->pts = done;
        avcodec_send_frame(w.a, f);
        w.drain(w.a, w.as);
    }
    avcodec_send_frame(w.a, nullptr);
    w.drain(w.a, w.as);
    av_frame_free(&f);
}

// Writes the clip; false when an encoder or the container refused.
inline bool write_clip(const std::string& path, const ClipRecipe& c) {
    Writer w;
    if (avformat_alloc_output_context2(&w.oc, nullptr, c.container, path.c_str()) < 0) return false;
    if (c.vcodec) {
        if (!(w.v = open_video_enc(c, w.oc))) return false;
        w.vs = avformat_new_stream(w.oc, nullptr);
        // Copied after the encoder is open, since opening is what fills in its header data.
        avcodec_parameters_from_context(w.vs->codecpar, w.v);
        w.vs->time_base = w.v->time_base;
        w.vs->avg_frame_rate = AVRational{c.fps, 1};
    }
    if (c.acodec) {
        // The sound stream is added after the picture, so it has index 1 in a clip with both and
        // index 0 in a clip of sound alone.
        if (!(w.a = open_audio_enc(c, w.oc))) return false;
        w.as = avformat_new_stream(w.oc, nullptr);
        avcodec_parameters_from_context(w.as->codecpar, w.a);
        w.as->time_base = AVRational{1, c.rate};
    }
    if (avio_open(&w.oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return false;
    if (avformat_write_header(w.oc, nullptr) < 0) return false;
    // All pictures go in before any sound; the interleaving write queues packets and puts them in
    // time order.
    if (w.v) write_video(w, c);
    if (w.a) write_audio(w, c);
    // Writes out the packets still queued for interleaving, so it must come before the file is
    // closed.
    av_write_trailer(w.oc);
    avio_closep(&w.oc->pb);
    return true;
}

// ---- References ---------------------------------------------------------------------------------

struct Sample {
    int stream;
    std::vector<uint8_t> bytes;
    int64_t time_us;
    // Compares stream, bytes and time together, so whole lists of samples can be compared at once.
    bool operator==(const Sample&) const = default;
};

// Every packet of the file's video (and, with audio, sound) streams, as a bare demux reads them.
inline std::vector<Sample> bare_read(const std::string& path, bool audio) {
    std::vector<Sample> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(fmt, p) >= 0) {
        AVMediaType t = fmt->streams[p->stream_index]->codecpar->codec_type;
        if (t == AVMEDIA_TYPE_VIDEO || (audio && t == AVMEDIA_TYPE_AUDIO)) {
            // Falls back to the decode time for packets that carry no presentation time.
            int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
            // The bytes are copied, as the packet's data is given up at the end of the round.
            // Times become microseconds: 67 ticks of 1/1000 s are 67000.
            out.push_back(Sample{p->stream_index, std::vector<uint8_t>(p->data, p->data + p->size),
                                 av_rescale_q(ts, fmt->streams[p->stream_index]->time_base, AVRational{1, 1000000})});
        }
        av_packet_unref(p);
    }
    av_packet_free(&p);
    avformat_close_input(&fmt);
    return out;
}

// The NV12 pictures of the file's first video stream by an independent decode, repacked here
// (luma rows, then interleaved chroma rows at align16(height) x stride, every chroma row kept).
inline std::vector<std::vector<uint8_t>> reference_nv12(const std::string& path, int stride) {
    std::vector<std::vector<uint8_t>> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters* par = fmt->streams[vs]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    // Rounds the coded height up to 16 rows: 720 stays, 562 becomes 576 and 37 becomes 48.
    int h16 = (par->height + 15) / 16 * 16;
    auto take = [&] {
        while (avcodec_receive_frame(ctx, f) >= 0) {
            // For 64x37 at stride 256 this is (48 + 19) * 256 = 17152 bytes. Padding to the right
            // of and below the picture stays zero, so a byte comparison covers the padding too.
            std::vector<uint8_t> pic((size_t)h16 * stride + (size_t)((f->height + 1) / 2) * stride, 0);
            for (int y = 0; y < f->height; y++)
                for (int x = 0; x < f->width; x++) pic[(size_t)y * stride + x] = f->data[0][y * f->linesize[0] + x];
            for (int y = 0; y < (f->height + 1) / 2; y++)
                for (int x = 0; x < (f->width + 1) / 2; x++) {
                    // Weaves the two chroma planes into pairs, U first. This reads the decoder's
                    // output as planar 4:2:0, which is what the clips are encoded in.
                    pic[(size_t)(h16 + y) * stride + 2 * x] = f->data[1][y * f->linesize[1] + x];
                    pic[(size_t)(h16 + y) * stride + 2 * x + 1] = f->data[2][y * f->linesize[2] + x];
                }
            out.push_back(std::move(pic));
        }
    };
    while (av_read_frame(fmt, p) >= 0) {
        if (p->stream_index == vs) {
            avcodec_send_packet(ctx, p);
            take();
        }
        av_packet_unref(p);
    }
    // A null packet makes the decoder give up the pictures it still holds.
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return out;
}

// The frequency of a run of samples, from its zero crossings.
inline double frequency(const std::vector<double>& s, int rate) {
    int crossings = 0;
    for (size_t i = 1; i < s.size(); i++) crossings += (s[i - 1] < 0) != (s[i] < 0);
    // A cycle crosses zero twice: 60 crossings in 4800 samples at 48000 give 60 * 48000 / 9600 =
    // 300 Hz.
    return s.empty() ? 0 : crossings * (double)rate / (2.0 * (double)s.size());
}

}  // namespace movie_test
