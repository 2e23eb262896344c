// Speed of the launcher, each against a reference measured alternately in the same run:
// - the title picture (`launcher_movie_frame`: WebM-only open, seek to 6 s, decode, RGBA) against
//   a bare FFmpeg open, seek and decode of the same frame: "ratio" is the picture's time over the
//   bare one's (goal: at most 1.5);
// - one title-screen frame's CPU at 1920 x 1080 (background layers, heading, menu, sparkles,
//   status and version label, ImGui's render) against the 16.67 ms of a 60 Hz display period:
//   "share" is the frame's wall time over the period, "cpu_share" its thread CPU time (goal: at most
//   0.06).
// Each reports the one-minute load beside its figures.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <string>

#include "bench/bench_load.h"
#include "launcher/launcher_background.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_jobs.h"
#include "tests/launcher/movie_maker.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The calling thread's CPU time in seconds: on a loaded machine the wall time also holds the waits
// for a core.
double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

const std::string& movie() {
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/zv-bench-launcher-XXXXXX";
        if (mkdtemp(tmpl)) path = std::string(tmpl) + "/title.webm";
        movie_make(path, "webm", 8, 4, 1280, 720);
    }
    return path;
}

// The reference: FFmpeg's own probing open, the same seek and decode, no conversion.
bool bare_decode(const char* path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) < 0) return false;
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* codec = nullptr;
    int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, fmt->streams[idx]->codecpar);
    avcodec_open2(dec, codec, nullptr);
    i64 target = (i64)(6.0 / av_q2d(fmt->streams[idx]->time_base));
    av_seek_frame(fmt, idx, target, AVSEEK_FLAG_BACKWARD);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool got = false;
    while (!got && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == idx && avcodec_send_packet(dec, pkt) >= 0)
            while (!got && avcodec_receive_frame(dec, frame) >= 0) got = frame->best_effort_timestamp >= target;
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return got;
}

void BM_TitlePictureVsBareDecode(benchmark::State& state) {
    const std::string& path = movie();
    double ours = 0, bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        LauncherPicture pic;
        benchmark::DoNotOptimize(launcher_movie_frame(path.c_str(), 6.0, &pic));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(bare_decode(path.c_str()));
        auto t2 = Clock::now();
        ours += seconds(t0, t1), bare += seconds(t1, t2);
    }
    state.counters["ratio"] = ours / bare;
    state.counters["picture_ms"] = ours * 1000 / (double)state.iterations();
    state.counters["load"] = bench_load();
}
BENCHMARK(BM_TitlePictureVsBareDecode)->Unit(benchmark::kMillisecond);

void BM_TitleFrameAt1080p(benchmark::State& state) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1920, 1080);
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    load_fonts();
    LauncherRun run;
    double total = 0, cpu = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        double c0 = thread_cpu();
        io.DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        ImGui::GetStyle().FontScaleMain = 0.5f * 1080 / 720;
        launcher_draw_background(true, false);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##launcher", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        launcher_draw_screen(&run);
        ImGui::End();
        ImGui::Render();
        // Texture requests are taken as done, as the renderer would.
        for (ImTextureData* t : *ImGui::GetDrawData()->Textures)
            if (t->Status != ImTextureStatus_OK) t->SetTexID((ImTextureID)1), t->SetStatus(ImTextureStatus_OK);
        total += seconds(t0, Clock::now());
        cpu += thread_cpu() - c0;
    }
    state.counters["share"] = total / (double)state.iterations() / (1.0 / 60);
    state.counters["cpu_share"] = cpu / (double)state.iterations() / (1.0 / 60);
    state.counters["load"] = bench_load();
    ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_TitleFrameAt1080p)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
