// Speed of the input paths against references measured alternately in the same run:
// - the game's controller read (fill_state) against one uncontended atomic exchange: "ratio" is
//   read time over exchange time, and "read_ns" the read itself;
// - one SDL key event pushed, polled and handled by the input code against SDL's own push and
//   poll of the same event: "event_ns" the whole, "sdl_ns" SDL's part;
// - the per-present step with a 100-item game-input script, shaped like an automated run's
//   (buttons and sticks, overlapping items): "present_ns".
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>

#include "media/input.h"
#include "media/input_script.h"
#include "guest/code/cpu.h"
#include "plat/plat.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 1000;
constexpr u64 kRecord = 0x7100000000ull, kId = 0x7100000100ull;

bool setup() {
    static bool ok = [] {
        if (!plat_reserve_guest(0x7000000000ull, 0x7640000000ull)) return false;
        SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "dummy", SDL_HINT_OVERRIDE);
        return SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD | SDL_INIT_EVENTS);
    }();
    return ok;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void BM_FillStateVsAtomicExchange(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no guest range or SDL");
    *reinterpret_cast<u32*>(kId) = 0;
    GuestCpu cpu{};
    std::atomic<u64> word{0};
    double read = 0, xchg = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; i++) {
            cpu.x[0] = kRecord;
            cpu.x[1] = kId;
            input_fill_state(&cpu);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(word.exchange((u64)i));
        auto t2 = Clock::now();
        read += seconds(t0, t1);
        xchg += seconds(t1, t2);
    }
    double n = (double)state.iterations() * kBatch;
    state.counters["ratio"] = xchg > 0 ? read / xchg : 0;
    state.counters["read_ns"] = read * 1e9 / n;
    state.counters["xchg_ns"] = xchg * 1e9 / n;
}
BENCHMARK(BM_FillStateVsAtomicExchange);

SDL_Event key_event(bool down) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.scancode = SDL_SCANCODE_K;
    e.key.down = down;
    e.key.which = 1;
    return e;
}

void BM_EventHandledVsSdlPushPoll(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no guest range or SDL");
    double handled = 0, sdl = 0;
    SDL_Event out;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kBatch; i++) {
            SDL_Event e = key_event(i & 1);
            SDL_PushEvent(&e);
            while (SDL_PollEvent(&out)) {
                input_rumble_poll();
                if (input_user_blocked(&out)) continue;
                input_cursor_event(&out);
                input_handle_event(&out);
            }
        }
        auto t1 = Clock::now();
        for (int i = 0; i < kBatch; i++) {
            SDL_Event e = key_event(i & 1);
            SDL_PushEvent(&e);
            while (SDL_PollEvent(&out)) benchmark::DoNotOptimize(out.type);
        }
        auto t2 = Clock::now();
        handled += seconds(t0, t1);
        sdl += seconds(t1, t2);
    }
    double n = (double)state.iterations() * kBatch;
    state.counters["ratio"] = sdl > 0 ? handled / sdl : 0;
    state.counters["event_ns"] = handled * 1e9 / n;
    state.counters["sdl_ns"] = sdl * 1e9 / n;
}
BENCHMARK(BM_EventHandledVsSdlPushPoll);

void BM_PresentWithAHundredItemScript(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("no guest range or SDL");
    static const char* const names[] = {"A", "B", "STICK_UP", "RIGHT", "ZR", "STICK_45", "RSTICK_LEFT", "L", "Y", "PLUS"};
    std::string script;
    for (int i = 0; i < 100; i++)
        script += std::to_string(i * 30) + ":" + names[i % 10] + ":" + std::to_string(20 + i % 40) + (i < 99 ? "," : "");
    setenv("YQVUZURA_INPUT", script.c_str(), 1);
    input_script_rearm();
    u64 frame = 0;
    for (auto _ : state) input_frame(frame++ % 3000);
    state.counters["present_ns"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    unsetenv("YQVUZURA_INPUT");
    input_script_rearm();
}
BENCHMARK(BM_PresentWithAHundredItemScript);

}  // namespace

BENCHMARK_MAIN();
