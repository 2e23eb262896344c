// The movie player and the recorder, each against a reference in the same run:
// - slot-driven decode of a 1080p VP9 clip, NV12 output included, against a bare libavcodec loop
//   with the same 4 threads (goal: speed at least 0.9x the bare loop);
// - the NV12 repack of a 1080p picture against memcpy of the same bytes (goal: at least 50% of
//   memcpy's bandwidth);
// - a captured 1080p picture's cost on the presenting thread against memcpy of it into memory as
//   cold as the slot's (goal: at most 1.2x);
// - the encoder at 1080p30 against real time (goal: at least 1.2x real time), beside the same
//   pictures encoded by a bare libswscale + libx264 loop with the recorder's settings and with the
//   "ultrafast" preset, and the processor time each spends per second of video.
// Every figure comes with the machine's load ("load"): on shared cores the wall-clock ratios move
// with it. The clip is encoded at start with FFmpeg's own VP9 encoder. Run: build/bench/bench_movies
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "movies/movie_internal.h"
#include "movies/movies.h"
#include "movies/recorder.h"
#include "movies/recorder_internal.h"
#include "guest/fs/fs_service.h"
#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "guest/kernel/kernel.h"
#include "plat/plat.h"
#include "core/settings.h"

// The recorder's window: a 1080p drawable.
void renderer_window_size(int* w, int* h) {
    *w = 1920;
    *h = 1080;
}

namespace {

constexpr int W = 1920, H = 1080, CLIP_FRAMES = 60;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Processor time of the whole process (every thread, FFmpeg's too), in seconds.
double cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// ---- The clip -----------------------------------------------------------------------------------

struct Clip {
    std::string dir, romfs, path;
    Clip() {
        char tmpl[] = "/tmp/zv_bench_movies_XXXXXX";
        dir = mkdtemp(tmpl);
        romfs = dir + "/romfs";
        std::filesystem::create_directories(romfs + "/movie");
        path = romfs + "/movie/bench.webm";
        write();
    }
    ~Clip() { std::filesystem::remove_all(dir); }
    void write() {
        AVFormatContext* oc = nullptr;
        avformat_alloc_output_context2(&oc, nullptr, "webm", path.c_str());
        const AVCodec* c = avcodec_find_encoder_by_name("libvpx-vp9");
        AVCodecContext* ctx = avcodec_alloc_context3(c);
        ctx->width = W;
        ctx->height = H;
        ctx->time_base = AVRational{1, 30};
        ctx->framerate = AVRational{30, 1};
        ctx->gop_size = 30;
        ctx->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx->bit_rate = 6000000;
        ctx->thread_count = 8;
        AVDictionary* o = nullptr;
        av_dict_set(&o, "deadline", "realtime", 0);
        av_dict_set(&o, "cpu-used", "8", 0);
        av_dict_set(&o, "row-mt", "1", 0);
        avcodec_open2(ctx, c, &o);
        av_dict_free(&o);
        AVStream* st = avformat_new_stream(oc, nullptr);
        avcodec_parameters_from_context(st->codecpar, ctx);
        st->time_base = ctx->time_base;
        avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (avformat_write_header(oc, nullptr) < 0) return;
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = W;
        f->height = H;
        av_frame_get_buffer(f, 0);
        AVPacket* p = av_packet_alloc();
        auto drain = [&] {
            while (avcodec_receive_packet(ctx, p) >= 0) {
                av_packet_rescale_ts(p, ctx->time_base, st->time_base);
                p->stream_index = 0;
                av_interleaved_write_frame(oc, p);
            }
        };
        for (int k = 0; k < CLIP_FRAMES; k++) {
            av_frame_make_writable(f);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) f->data[0][y * f->linesize[0] + x] = (uint8_t)((x ^ y) + 5 * k);
            for (int y = 0; y < H / 2; y++) {
                memset(f->data[1] + y * f->linesize[1], 100 + k, W / 2);
                memset(f->data[2] + y * f->linesize[2], 150 - k, W / 2);
            }
            f->pts = k;
            avcodec_send_frame(ctx, f);
            drain();
        }
        avcodec_send_frame(ctx, nullptr);
        drain();
        av_write_trailer(oc);
        avio_closep(&oc->pb);
        av_packet_free(&p);
        av_frame_free(&f);
        avcodec_free_context(&ctx);
        avformat_free_context(oc);
    }
};

Clip& clip() {
    static Clip c;
    return c;
}

// ---- The bare loop ------------------------------------------------------------------------------

int bare_decode(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* c = avcodec_find_decoder(fmt->streams[0]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    avcodec_parameters_to_context(ctx, fmt->streams[0]->codecpar);
    ctx->thread_count = 4;
    avcodec_open2(ctx, c, nullptr);
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    int frames = 0;
    auto take = [&] {
        while (avcodec_receive_frame(ctx, f) >= 0) {
            benchmark::DoNotOptimize(f->data[0][0]);
            frames++;
        }
    };
    while (av_read_frame(fmt, p) >= 0) {
        avcodec_send_packet(ctx, p);
        take();
        av_packet_unref(p);
    }
    avcodec_send_packet(ctx, nullptr);
    take();
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frames;
}

// ---- The slot-driven loop -----------------------------------------------------------------------

u64 vcall(u64 obj, int slot, u64 x1 = 0, u64 x2 = 0, u64 x3 = 0, u64 x4 = 0, u64 x5 = 0) {
    GuestCpu cpu{};
    cpu.x[0] = obj, cpu.x[1] = x1, cpu.x[2] = x2, cpu.x[3] = x3, cpu.x[4] = x4, cpu.x[5] = x5;
    guest_call(&cpu, reinterpret_cast<const u64*>(*reinterpret_cast<const u64*>(obj))[slot]);
    return cpu.x[0];
}
u64 row(const char* name, u64 x0, u64 x1 = 0, u64 x2 = 0) {
    GuestCpu cpu{};
    cpu.x[0] = x0, cpu.x[1] = x1, cpu.x[2] = x2;
    hle_lookup_impl(name)(&cpu);
    return cpu.x[0];
}

int slot_decode() {
    u64 ex = hle_alloc(16), dec = hle_alloc(16), md = hle_alloc(8), in = hle_alloc(40), out = hle_alloc(40);
    u64 idx = hle_alloc(8), t = hle_alloc(8), fl = hle_alloc(8), left = hle_alloc(8), trk = hle_alloc(8);
    row("_ZN5movie9ExtractorC1ENS_13ContainerTypeE", ex);
    row("_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", dec);
    row("_ZN5movie9MediaDataC1Ev", md);
    vcall(ex, 15, 0, (u64)(uintptr_t) "rom:/movie/bench.webm");
    vcall(ex, 6, 0);
    vcall(ex, 5, 0, md);
    vcall(dec, 2, md);
    vcall(dec, 5);
    int frames = 0;
    bool eos_sent = false, eos = false;
    while (!eos) {
        while (vcall(dec, 12, idx, t, fl, left) == 0) {
            i32 i = *reinterpret_cast<i32*>(idx);
            vcall(dec, 13, (u64)i, out);
            benchmark::DoNotOptimize(*reinterpret_cast<const u8*>(reinterpret_cast<const MovieBuffer*>(out)->data));
            eos |= (*reinterpret_cast<i32*>(fl) & DEC_FLAG_EOS) != 0;
            frames += !eos;
            vcall(dec, 15, (u64)i);
        }
        if (eos_sent || vcall(dec, 9, idx, 0) != 0) continue;
        i32 i = *reinterpret_cast<i32*>(idx);
        if (vcall(ex, 9, trk) != 0) {
            vcall(dec, 11, (u64)i, 0, 0, 0, DEC_FLAG_EOS);
            eos_sent = true;
            continue;
        }
        vcall(dec, 10, (u64)i, in);
        vcall(ex, 10, in);
        vcall(ex, 12, t);
        vcall(dec, 11, (u64)i, 0, reinterpret_cast<const MovieBuffer*>(in)->size, *reinterpret_cast<i64*>(t), 0);
        vcall(ex, 11);
    }
    vcall(dec, 0);
    vcall(ex, 0);
    return frames;
}

void BM_SlotDecode1080pVp9(benchmark::State& state) {
    plat_reserve_guest(KERNEL_ASLR_BASE, KERNEL_ALIAS_END);
    g_romfs_dir = clip().romfs.data();
    double bare = 0, slots = 0;
    int frames = 0;
    // The two loops take turns going first, so that neither always finds the clip warm.
    for (int k = 0; auto _ : state) {
        int got = 0;
        auto run_bare = [&] {
            double t0 = now_s();
            frames = bare_decode(clip().path);
            bare += now_s() - t0;
        };
        auto run_slots = [&] {
            double t0 = now_s();
            got = slot_decode();
            slots += now_s() - t0;
        };
        if (k++ % 2) run_slots(), run_bare();
        else run_bare(), run_slots();
        if (got != frames) state.SkipWithError("the slots decoded another number of pictures");
        movie_reset();
        hle_heap_reset();
    }
    state.counters["frames"] = frames;
    state.counters["bare_fps"] = frames * (double)state.iterations() / bare;
    state.counters["slot_fps"] = frames * (double)state.iterations() / slots;
    state.counters["speed_vs_bare"] = bare / slots;  // goal >= 0.9
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_SlotDecode1080pVp9)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- NV12 repack --------------------------------------------------------------------------------

void BM_Nv12RepackVsMemcpy(benchmark::State& state) {
    std::vector<u8> y((size_t)W * H, 1), u((size_t)W * H / 4, 2), v((size_t)W * H / 4, 3);
    std::vector<u8> out(dec_nv12_size(H, W)), src(out.size(), 4);
    const u8* planes[3] = {y.data(), u.data(), v.data()};
    const int lines[3] = {W, W / 2, W / 2};
    double repack = 0, copy = 0;
    for (auto _ : state) {
        double t0 = now_s();
        for (int i = 0; i < 20; i++) dec_pack_nv12(out.data(), W, H, W, planes, lines);
        benchmark::DoNotOptimize(out.data());
        double t1 = now_s();
        for (int i = 0; i < 20; i++) {
            memcpy(out.data(), src.data(), (size_t)W * H * 3 / 2);
            benchmark::ClobberMemory();
        }
        double t2 = now_s();
        repack += t1 - t0;
        copy += t2 - t1;
    }
    state.counters["repack_share_of_memcpy"] = copy / repack;  // goal >= 0.5
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_Nv12RepackVsMemcpy)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Recorder -----------------------------------------------------------------------------------

struct Recording {
    std::string old = std::filesystem::current_path();
    std::string dir;
    explicit Recording(int fps_setting) {
        char tmpl[] = "/tmp/zv_bench_rec_XXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::current_path(dir);
        g_settings.record_fps = fps_setting;
        g_settings.record_quality = 1;
        // With sound, as a game records: the AAC encoder's share counts too (silence here).
        g_settings.record_sound = true;
        setenv("YQVUZURA_RECORD_ENCODER", "libx264", 1);
        recorder_start();
        while (recorder_active() && !recorder_wants_frame()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Recording() {
        recorder_stop();
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
};

// Memory like a slot's: on huge pages where the system gives them.
struct Pages {
    u8* p = nullptr;
    explicit Pages(size_t n) {
        if (posix_memalign(reinterpret_cast<void**>(&p), 2u << 20, n) != 0) abort();
        madvise(p, n, MADV_HUGEPAGE);
        memset(p, 1, n);
    }
    ~Pages() { free(p); }
};

// The reference is the copy the capture has to make: the same picture into one of 16 buffers in
// turn, each as cold as the slot the recorder fills (a single destination would stay in the cache
// and flatter memcpy). Capture and copy take turns going first, so neither always finds the
// picture warm from the other. The memcpy into one buffer is shown beside it ("vs_hot_memcpy").
void BM_CaptureVsMemcpy(benchmark::State& state) {
    std::vector<u8> px((size_t)W * H * 4, 7);
    std::vector<std::unique_ptr<Pages>> ring;
    for (int i = 0; i < REC_SLOTS; i++) ring.push_back(std::make_unique<Pages>(px.size()));
    Pages hot(px.size());
    Recording rec(0);
    double capture = 0, copy = 0, hot_copy = 0, first_capture = 0, first_copy = 0;
    u64 base = plat_now_ns();
    int k = 0;
    auto timed = [](auto&& fn) {
        double t0 = now_s();
        fn();
        benchmark::ClobberMemory();
        return now_s() - t0;
    };
    // Every slot once first, as a recording begins (a slot's first picture may not wait for its
    // pages); the steady state then reuses the slots' buffers.
    for (; k < REC_SLOTS; k++) {
        while (recorder_frames_waiting() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        first_capture += timed([&] { recorder_video_frame(px.data(), W, H, W * 4, true, base + (u64)k * 16666667ull); });
        first_copy += timed([&] { memcpy(ring[(size_t)k]->p, px.data(), px.size()); });
    }
    for (auto _ : state) {
        // Untimed: the encoder has taken every earlier picture, so no slot is waited for.
        state.PauseTiming();
        while (recorder_frames_waiting() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.ResumeTiming();
        auto cap = [&] { recorder_video_frame(px.data(), W, H, W * 4, true, base + (u64)k * 16666667ull); };
        auto cpy = [&] { memcpy(ring[(size_t)k % REC_SLOTS]->p, px.data(), px.size()); };
        if (k % 2) {
            capture += timed(cap);
            copy += timed(cpy);
        } else {
            copy += timed(cpy);
            capture += timed(cap);
        }
        hot_copy += timed([&] { memcpy(hot.p, px.data(), px.size()); });
        k++;
    }
    state.counters["capture_vs_memcpy"] = capture / copy;  // goal <= 1.2
    state.counters["capture_vs_hot_memcpy"] = capture / hot_copy;
    state.counters["first_captures_vs_memcpy"] = first_capture / first_copy;
    state.counters["capture_GBps"] = (double)px.size() * (double)state.iterations() / capture / 1e9;
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_CaptureVsMemcpy)->Iterations(96)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Encoder ------------------------------------------------------------------------------------

constexpr int ENC_FRAMES = 90, PAN = 4;

// Game-shaped pictures: a textured scene panning a few pixels a frame, as a camera moves, so that
// every picture differs everywhere (a still picture costs an encoder next to nothing).
struct Scene {
    int pitch = (W + PAN * ENC_FRAMES) * 4;
    std::vector<u8> px = std::vector<u8>((size_t)pitch * H);
    Scene() {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < pitch / 4; x++) {
                u8* p = &px[(size_t)y * pitch + (size_t)x * 4];
                int tile = ((x >> 5) * 37 + (y >> 5) * 91) & 255;
                p[0] = (u8)(tile + ((x * y) >> 9));
                p[1] = (u8)((x + 2 * y) >> 3);
                p[2] = (u8)(tile ^ (x >> 2));
                p[3] = 255;
            }
    }
    const u8* frame(int k) const { return px.data() + (size_t)k * PAN * 4; }
};

const Scene& scene() {
    static Scene s;
    return s;
}

struct Cost {
    double wall, cpu;
};

// The pictures through libswscale and libx264 with the recorder's settings and the given preset,
// the packets dropped: what the recorder costs without its ring, clock and file.
Cost bare_encode(const char* preset) {
    double w0 = now_s(), c0 = cpu_s();
    const AVCodec* c = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->width = W;
    ctx->height = H;
    ctx->time_base = AVRational{1, 30};
    ctx->framerate = AVRational{30, 1};
    ctx->bit_rate = recorder_bit_rate(W, H, 1, 30);
    ctx->gop_size = 60;
    ctx->max_b_frames = 0;
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    AVDictionary* o = nullptr;
    av_dict_set(&o, "preset", preset, 0);
    avcodec_open2(ctx, c, &o);
    av_dict_free(&o);
    SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_BGRA, W, H, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = W;
    f->height = H;
    av_frame_get_buffer(f, 0);
    AVPacket* p = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, p) >= 0) av_packet_unref(p);
    };
    for (int k = 0; k < ENC_FRAMES; k++) {
        av_frame_make_writable(f);
        const u8* planes[4] = {scene().frame(k)};
        const int lines[4] = {scene().pitch};
        sws_scale(sws, planes, lines, 0, H, f->data, f->linesize);
        f->pts = k;
        avcodec_send_frame(ctx, f);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&p);
    av_frame_free(&f);
    sws_freeContext(sws);
    avcodec_free_context(&ctx);
    return Cost{now_s() - w0, cpu_s() - c0};
}

Cost recorder_encode(double* start_s) {
    double w0 = now_s(), c0 = cpu_s();
    u64 base = plat_now_ns();
    {
        Recording rec(1);
        *start_s += now_s() - w0;
        for (int k = 0; k < ENC_FRAMES; k++) {
            while (recorder_frames_waiting() > REC_SLOTS / 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
            recorder_video_frame(scene().frame(k), W, H, scene().pitch, true, base + (u64)k * 33333333ull);
        }
    }  // stopped: every picture encoded and the file finished
    return Cost{now_s() - w0, cpu_s() - c0};
}

// Pictures are offered as fast as the ring takes them: the figure is the encoder's throughput in
// seconds of video per second, set-up (start_s, its slots' pages included) and file included.
// cpu_per_video_s is the processor time one second of video costs (on free cores, real time needs
// it below the core count).
void BM_Encoder1080p30VsRealTime(benchmark::State& state) {
    scene();
    Cost rec{}, bare{}, ultra{};
    double start = 0;
    for (auto _ : state) {
        Cost r = recorder_encode(&start), b = bare_encode("veryfast"), u = bare_encode("ultrafast");
        rec.wall += r.wall, rec.cpu += r.cpu;
        bare.wall += b.wall, bare.cpu += b.cpu;
        ultra.wall += u.wall, ultra.cpu += u.cpu;
    }
    double video_s = (ENC_FRAMES / 30.0) * (double)state.iterations();
    state.counters["real_time_factor"] = video_s / rec.wall;  // goal >= 1.2
    state.counters["bare_veryfast_rtf"] = video_s / bare.wall;
    state.counters["bare_ultrafast_rtf"] = video_s / ultra.wall;
    state.counters["vs_bare_veryfast"] = bare.wall / rec.wall;
    state.counters["start_s"] = start / (double)state.iterations();  // until the first picture is taken
    state.counters["running_rtf"] = video_s / (rec.wall - start);     // once the recording runs
    state.counters["cpu_per_video_s"] = rec.cpu / video_s;
    state.counters["bare_veryfast_cpu_per_video_s"] = bare.cpu / video_s;
    state.counters["bare_ultrafast_cpu_per_video_s"] = ultra.cpu / video_s;
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_Encoder1080p30VsRealTime)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
