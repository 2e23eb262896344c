// A fake clock, GPU timer and game state for the frame timing tests.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frame/output_scale.h"
#include "frame/pace.h"
#include "core/settings.h"

struct FakeFrame {
    u64 now = 5000000000ull;
    PaceWaits waits{};
    u64 cpu = 0, render = 0;
    i64 replay = 0, gpu = -1;
    bool in_play = false, world = false;
    std::string level;
    int zone = 0;
    PaceRateObject rate{};
    u64 vsync_count = 0, vsync_ns = 0, slept_until = 0, blocked_added = 0;
    u64 present = 0, submits = 0, gpu_wait = 0;
    int chunks = 0;
    std::string longest;
    u64 longest_ns = 0;
    int budget_resets = 0;
};

inline FakeFrame g_fake;

inline const FrameSources* fake_sources() {
    static const FrameSources s = {
        [] { return g_fake.now; },
        [](PaceWaits* w) { *w = g_fake.waits; },
        [] { return g_fake.cpu; },
        [] { return g_fake.render; },
        [](u64) { return g_fake.replay; },
        [] { return g_fake.gpu; },
        [] { return g_fake.in_play; },
        [] { return g_fake.world; },
        [] { return g_fake.level.c_str(); },
        [] { return g_fake.zone; },
        [] { return g_fake.rate; },
        [] { return g_fake.vsync_count; },
        [] { return g_fake.vsync_ns; },
        [](u64 t) {
            g_fake.slept_until = t;
            if (t > g_fake.now) g_fake.now = t;
        },
        [](u64 ns) { g_fake.blocked_added += ns; },
        [] { return g_fake.present; },
        [](u64* submits, u64* wait, int* chunks) {
            *submits = g_fake.submits;
            *wait = g_fake.gpu_wait;
            *chunks = g_fake.chunks;
        },
        [](u64* ns) -> const char* {
            *ns = g_fake.longest_ns;
            g_fake.longest_ns = 0;
            return g_fake.longest.empty() ? nullptr : g_fake.longest.c_str();
        },
        [] { g_fake.budget_resets++; },
    };
    return &s;
}

// Every test starts from process-start state with the fakes in place and default settings.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = FakeFrame{};
        g_settings = Settings{};
        g_settings.dynamic_min = 540;
        pace_set_sources(fake_sources());
        pace_reset_for_test();
        output_scale_reset_for_test();
    }
    void TearDown() override { pace_set_sources(nullptr); }

    // One presented frame: period ms since the previous, of which busy ms were not blocked, the
    // game thread used cpu ms and the GPU gpu ms (-1: untimed).
    static void frame(double period_ms, double busy_ms, double cpu_ms = -1, double gpu_ms = -1) {
        ASSERT_LE(busy_ms, period_ms);
        u64 period = (u64)(period_ms * 1e6);
        g_fake.now += period;
        g_fake.waits.blocked += period - (u64)(busy_ms * 1e6);
        g_fake.cpu += (u64)((cpu_ms < 0 ? busy_ms / 2 : cpu_ms) * 1e6);
        if (gpu_ms >= 0) g_fake.gpu = (g_fake.gpu < 0 ? 0 : g_fake.gpu) + (i64)(gpu_ms * 1e6);
        pace_frame();
    }
};

// Sets an environment switch for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};
