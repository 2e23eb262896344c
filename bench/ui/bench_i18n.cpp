// Speed of interface text against bare hash maps measured alternately in the same run, in the
// Japanese table as shipped:
// - `L` on a hit against an unordered_map<string_view> lookup of the same keys: "ratio" is
//   L's time over the map's (goal: at most 2);
// - a cached `L_line` against the same kind of lookup of the same lines (goal: at most 2);
// - building the language's table (on its first translation) against inserting its rows into a
//   bare map (goal: at most 3);
// - the "ja" atlas with its fallbacks from this machine's fonts (base font, `i18n_merge_fonts`,
//   build) against Dear ImGui building the same font data alone (goal: at most 1.5); "first_ms"
//   is the first build of the process, font files read included, of the preloaded atlas of every
//   Japanese range, "fonts" the number of fallbacks merged;
// - the program's own first "fonts ready" (goal: at most 150 ms), in a fresh process each time:
//   "ondemand_first_ms" adds the fonts as the menu does with texture requests on (glyphs made on
//   demand) and runs the first frame that draws the Japanese menu bar and its question, font
//   files read included; "preloaded_first_ms" is the preloaded atlas's first build in a fresh
//   process, for comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ui/i18n.h"
#include "ui/i18n_fonts.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int LANG_JA = 1;
constexpr int kBatch = 200;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void japanese() {
    unsetenv("YQVUZURA_MENU_LANG");
    g_settings.language = LANG_JA;
}

std::vector<const char*> keys() {
    std::vector<const char*> out;
    for (const I18nRow* row = k_tables[LANG_JA]; row->key; row++) out.push_back(row->key);
    return out;
}

std::unordered_map<std::string_view, const char*> bare_map() {
    std::unordered_map<std::string_view, const char*> map;
    for (const I18nRow* row = k_tables[LANG_JA]; row->key; row++) map[row->key] = row->translation;
    return map;
}

void report(benchmark::State& state, double own, double ref, double n) {
    state.counters["ratio"] = ref > 0 ? own / ref : 0;
    state.counters["own_ns"] = own * 1e9 / n;
    state.counters["ref_ns"] = ref * 1e9 / n;
}

void BM_LookupVsBareMap(benchmark::State& state) {
    japanese();
    std::vector<const char*> k = keys();
    auto map = bare_map();
    L(k[0]);
    double own = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; i++)
            for (const char* key : k) benchmark::DoNotOptimize(L(key));
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; i++)
            for (const char* key : k) benchmark::DoNotOptimize(map.find(std::string_view(key))->second);
        auto t2 = Clock::now();
        own += seconds(t0, t1);
        ref += seconds(t1, t2);
    }
    report(state, own, ref, (double)state.iterations() * kBatch * k.size());
}
BENCHMARK(BM_LookupVsBareMap);

void BM_CachedLineVsBareMap(benchmark::State& state) {
    japanese();
    std::vector<std::string> lines;
    for (int i = 0; i < 64; i++) lines.push_back("Game files incomplete, " + std::to_string(i) + " of 64 files");
    std::unordered_map<std::string_view, std::string> map;
    for (const std::string& l : lines) map[l] = L_line(l);
    double own = 0, ref = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; i++)
            for (const std::string& l : lines) benchmark::DoNotOptimize(L_line(l).size());
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; i++)
            for (const std::string& l : lines) benchmark::DoNotOptimize(map.find(l)->second.size());
        auto t2 = Clock::now();
        own += seconds(t0, t1);
        ref += seconds(t1, t2);
    }
    report(state, own, ref, (double)state.iterations() * kBatch * lines.size());
}
BENCHMARK(BM_CachedLineVsBareMap);

void BM_TableBuildVsBareInserts(benchmark::State& state) {
    japanese();
    const char* first = k_tables[LANG_JA][0].key;
    double own = 0, ref = 0;
    for (auto _ : state) {
        i18n_use_tables(nullptr);
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(L(first));
        auto t1 = Clock::now();
        auto map = bare_map();
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(map.size());
        own += seconds(t0, t1);
        ref += seconds(t1, t2);
    }
    report(state, own, ref, (double)state.iterations());
}
BENCHMARK(BM_TableBuildVsBareInserts);

constexpr float kFontSize = 20;

void add_base(ImFontAtlas* atlas) {
    ImFontConfig base;
    base.SizePixels = kFontSize;
    base.GlyphRanges = i18n_glyph_ranges();
    atlas->AddFontDefault(&base);
}

// The texts of the Japanese menu bar and its question, as the menu draws them.
const char* const k_bar_texts[] = {"Settings", "Reset", "Quit", "Reset Game", "Progress since your last save is lost.",
                                   "Cancel", "Return to Launcher"};

// The menu's way: fonts added to a context whose back end takes texture requests, then the first
// frame that draws the bar's texts, which makes their glyphs.
double first_on_demand_ms() {
    japanese();
    auto t0 = Clock::now();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    add_base(io.Fonts);
    i18n_merge_fonts(io.Fonts, kFontSize, 1.0f);
    ImGui::NewFrame();
    ImGui::Begin("bar");
    for (const char* text : k_bar_texts) ImGui::TextUnformatted(L(text));
    ImGui::End();
    ImGui::Render();
    return seconds(t0, Clock::now()) * 1e3;
}

double first_preloaded_ms() {
    japanese();
    auto t0 = Clock::now();
    ImFontAtlas atlas;
    add_base(&atlas);
    i18n_merge_fonts(&atlas, kFontSize, 1.0f);
    atlas.Build();
    return seconds(t0, Clock::now()) * 1e3;
}

int print_first(double ms) {
    printf("%.3f\n", ms);
    return 0;
}

// Runs this program again with `mode`, so that no font file was read yet, and returns its figure.
double first_in_fresh_process(const char* mode) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = 0;
    std::string cmd = std::string("'") + exe + "' " + mode;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double ms = -1;
    if (fscanf(p, "%lf", &ms) != 1) ms = -1;
    pclose(p);
    return ms;
}

void BM_JapaneseFontsVsImGuiAlone(benchmark::State& state) {
    japanese();
    auto t0 = Clock::now();
    ImFontAtlas first;
    add_base(&first);
    i18n_merge_fonts(&first, kFontSize, 1.0f);
    first.Build();
    double first_ms = seconds(t0, Clock::now()) * 1e3;
    double own = 0, ref = 0;
    for (auto _ : state) {
        auto t1 = Clock::now();
        {
            ImFontAtlas atlas;
            add_base(&atlas);
            i18n_merge_fonts(&atlas, kFontSize, 1.0f);
            atlas.Build();
        }
        auto t2 = Clock::now();
        {
            ImFontAtlas atlas;
            add_base(&atlas);
            for (int i = 1; i < first.Sources.Size; i++) {
                ImFontConfig cfg = first.Sources[i];
                cfg.FontDataOwnedByAtlas = false;
                cfg.DstFont = nullptr;
                cfg.GlyphExcludeRanges = nullptr;
                atlas.AddFontFromMemoryTTF(cfg.FontData, cfg.FontDataSize, cfg.SizePixels, &cfg, cfg.GlyphRanges);
            }
            atlas.Build();
        }
        auto t3 = Clock::now();
        own += seconds(t1, t2);
        ref += seconds(t2, t3);
    }
    report(state, own, ref, (double)state.iterations());
    state.counters["first_ms"] = first_ms;
    state.counters["fonts"] = first.Sources.Size - 1;
    state.counters["ondemand_first_ms"] = first_in_fresh_process("--first-on-demand");
    state.counters["preloaded_first_ms"] = first_in_fresh_process("--first-preloaded");
}
BENCHMARK(BM_JapaneseFontsVsImGuiAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--first-on-demand") == 0) return print_first(first_on_demand_ms());
    if (argc == 2 && strcmp(argv[1], "--first-preloaded") == 0) return print_first(first_preloaded_ms());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
