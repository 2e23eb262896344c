// The recorder in a real run of zorvrecomp: the showing sample game, recorded by the scripted
// input from its 30th presented frame for 60 frames, leaves a file that decodes to its scene.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "tests/boot/boot_test_util.h"

namespace {

using Rgb = std::array<int, 3>;
// The sample game's scene (tests/fixtures/sample_game/README.md): a (0, 0.25, 0.5) clear and an
// opaque orange rectangle over clip x -0.75..0, y -0.75..0.75.
constexpr Rgb k_clear{0, 64, 128}, k_orange{255, 128, 64};
// Points are in clip space so that they hold for any picture size; the test turns them into pixels
// with the decoded width and height.
struct Probe {
    const char* what;
    float x, y;  // clip space
    Rgb want;
};
// Each point lies off the rectangle's edges, where scaling and compression mix the two colours: x
// -0.7 is just inside the left edge at -0.75.
constexpr Probe k_probes[] = {{"clear, top right", 0.9f, 0.9f, k_clear},
                              {"clear, bottom left", -0.9f, -0.9f, k_clear},
                              {"orange rectangle", -0.7f, 0.6f, k_orange}};

// rgb stays empty when the file does not open, has no video stream or gives fewer than ten frames,
// so check it before indexing.
struct Pictures {
    int frames = 0, width = 0, height = 0;
    std::vector<uint8_t> rgb;  // the tenth picture, RGB24
};

Pictures decode(const std::string& path) {
    Pictures p;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return p;
    avformat_find_stream_info(fmt, nullptr);
    int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vs < 0) return p;
    const AVCodec* c = avcodec_find_decoder(fmt->streams[vs]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    avcodec_parameters_to_context(ctx, fmt->streams[vs]->codecpar);
    avcodec_open2(ctx, c, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    // One packet may yield no frame or several, so this drains the decoder until it has nothing
    // more to give.
    auto take = [&] {
        while (avcodec_receive_frame(ctx, f) >= 0) {
            // Every frame is counted but only the tenth is converted, so frames ends as the total.
            if (++p.frames != 10) continue;
            p.width = f->width;
            p.height = f->height;
            p.rgb.resize((size_t)f->width * f->height * 3);
            SwsContext* sws = sws_getContext(f->width, f->height, (AVPixelFormat)f->format, f->width, f->height,
                                             AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            uint8_t* dst[4] = {p.rgb.data()};
            // Rows are packed without padding, so pixel (x, y) starts at byte (y * width + x) * 3,
            // as the test reads it.
            int lines[4] = {f->width * 3};
            sws_scale(sws, f->data, f->linesize, 0, f->height, dst, lines);
            sws_freeContext(sws);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        // Packets of other streams are passed over, yet each packet read is unreferenced below.
        if (pkt->stream_index == vs && avcodec_send_packet(ctx, pkt) >= 0) take();
        av_packet_unref(pkt);
    }
    // A null packet starts draining: frames the decoder still holds come out in the last take(),
    // and without it the count would fall short.
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return p;
}

TEST(RecorderGame, ARecordedRunDecodesToTheGamesScene) {
    boot_test::TempDir data;
    boot_test::Outcome r = boot_test::run_program(
        ZV_ZORVRECOMP, {boot_test::game_dir("sample_game_show"), "--play"},
        {"YQVUZURA_RECORD_AT=30:60", "YQVUZURA_RECORD_ENCODER=libx264"}, nullptr, data.path);
    EXPECT_NE(r.output.find("[rec] recording to recordings/ZORV Vuvavu "), std::string::npos) << r.output;
    ASSERT_NE(r.output.find("[rec] saved recordings/ZORV Vuvavu "), std::string::npos) << r.output;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(data.path + "/recordings")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u) << r.output;
    Pictures p = decode(files[0]);
    // Sixty presents offered; a loaded machine may drop some whose slot stayed busy.
    EXPECT_GE(p.frames, 10) << r.output;
    // Stops here because the probes below index into this buffer.
    ASSERT_FALSE(p.rgb.empty());
    for (const Probe& pr : k_probes) {
        // Clip -1..1 maps to 0..width, and y is flipped because rows run downwards. In a 1280x720
        // picture (0.9, 0.9) lands near pixel (1216, 36).
        int x = (int)((pr.x + 1) / 2 * (float)p.width), y = (int)((1 - pr.y) / 2 * (float)p.height);
        const uint8_t* px = &p.rgb[((size_t)y * p.width + x) * 3];
        // The tolerance absorbs lossy encoding and colour conversion, yet keeps the colours apart:
        // they differ by at least 64 in each channel.
        for (int ch = 0; ch < 3; ch++)
            EXPECT_NEAR(px[ch], pr.want[ch], 24) << pr.what << " channel " << ch;
    }
}

}  // namespace
