// Frames for the interpolation tests, recorded through the executor's real hooks: each draw has a
// key and its uniform entries live in buffers that keep their address from frame to frame, the
// way a game's per-object constants do.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "nvn/interp/interp.h"
#include "nvn/interp/internal.h"
#include "nvn/interp/match.h"
#include "core/settings.h"

void interp_stats_reset_for_test();
void interp_schedule_reset_for_test();

// One uniform entry of a draw; data keeps its address for the whole test.
struct TEntry {
    u8 kind, slot;
    std::vector<float> data;
};

struct TDraw {
    u64 key;
    std::vector<TEntry> entries;
    bool depth_only = false;
};

// A 3x4 block turning by deg about z, translated by (tx, ty, tz).
inline std::vector<float> turn_block(double deg, float tx = 0, float ty = 0, float tz = 0, float s = 1) {
    double a = deg * M_PI / 180, c = std::cos(a) * s, n = std::sin(a) * s;
    return {(float)c, (float)-n, 0, tx, (float)n, (float)c, 0, ty, 0, 0, s, tz};
}

class InterpTest : public ::testing::Test {
protected:
    // Buffers per (draw index, entry index) whose address stays the same across frames.
    std::vector<std::vector<std::unique_ptr<std::vector<float>>>> bufs;

    void SetUp() override {
        g_settings = Settings{};
        interp_reset_for_test();
        interp_match_reset_for_test();
        interp_stats_reset_for_test();
        interp_schedule_reset_for_test();
        // A frame closed with recording on: the next one records.
        interp_frame_end(true);
        interp_frame_rotate();
    }

    const float* buffer(size_t d, size_t e, const std::vector<float>& v) {
        if (bufs.size() <= d) bufs.resize(d + 1);
        while (bufs[d].size() <= e) bufs[d].push_back(std::make_unique<std::vector<float>>());
        std::vector<float>& b = *bufs[d][e];
        if (b.size() < v.size()) b.resize(std::max<size_t>(v.size(), 64));
        std::copy(v.begin(), v.end(), b.begin());
        return b.data();
    }

    // Records one frame through the hooks and closes it; returns whether it can blend.
    bool record(const std::vector<TDraw>& draws, NvnCmdHandle list = 0x1000) {
        interp_list_submitted(list);
        for (size_t d = 0; d < draws.size(); d++) {
            interp_draw(draws[d].key, draws[d].depth_only);
            for (size_t e = 0; e < draws[d].entries.size(); e++) {
                const TEntry& en = draws[d].entries[e];
                interp_cbuf(en.kind, 0, en.slot, buffer(d, e, en.data), (u32)(en.data.size() * 4), 0);
            }
        }
        return interp_frame_end(true);
    }

    // What a replay of draw d hands for its entry e (after interp_prepare).
    static std::vector<float> replayed(const std::vector<TDraw>& draws, size_t d, size_t e) {
        interp_replay_begin();
        std::vector<float> out;
        for (size_t i = 0; i <= d; i++) {
            interp_draw(draws[i].key, draws[i].depth_only);
            for (size_t k = 0; k < draws[i].entries.size(); k++) {
                const TEntry& en = draws[i].entries[k];
                const float* p = static_cast<const float*>(
                    interp_cbuf(en.kind, 0, en.slot, en.data.data(), (u32)(en.data.size() * 4), 0));
                if (i == d && k == e) out.assign(p, p + en.data.size());
            }
        }
        interp_replay_end();
        return out;
    }
};

// A draw with per-object constants (a 3x4 block at slot 2, 64 bytes) and a shared camera.
inline TDraw object(u64 key, const std::vector<float>& block, float extra = 0) {
    std::vector<float> po = block;
    po.resize(16, 0);
    po[12] = extra;
    return TDraw{key, {{INTERP_CBUF_VERTEX, 2, po}}};
}
