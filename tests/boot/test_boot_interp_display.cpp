// Frame interpolation in real runs of zorvrecomp on the build of the sample game that stays and
// draws a moving, turning quad every 16 ms (about 60 frames per second): with YQVUZURA_INTERP_HZ=144
// in-betweens are presented between its frames on the display's refreshes (about 144 a second),
// and the real frames it saves are bit-identical to those of a run with interpolation off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/boot/boot_test_util.h"

namespace {

using boot_test::game_dir;
using boot_test::Outcome;
using boot_test::TempDir;

// Real frames saved in both runs; the last one is only waited for, so that the others are whole.
const char* const k_frames = "120,180,240";
const int k_compared[] = {120, 180};

std::string frame_path(const std::string& data, int n) {
    char name[64];
    snprintf(name, sizeof name, "/build/frames/frame_%05d.png", n);
    return data + name;
}

bool exists(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0;
}

std::string bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int count_of(const std::string& out, const std::string& what) {
    int n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
    return n;
}

// A small window keeps lavapipe's present pass short enough for more than 60 presents a second.
Outcome run_moving(const std::string& data, const char* interp, int presents_lines) {
    std::string last = frame_path(data, 240);
    auto done = [&](const std::string& out, pid_t) {
        return exists(last) && count_of(out, "[interp] presents ") >= presents_lines;
    };
    return boot_test::run_program(ZV_ZORVRECOMP, {game_dir("sample_game_moving")},
                                  {std::string("YQVUZURA_INTERP=") + interp, "YQVUZURA_INTERP_HZ=144",
                                   "YQVUZURA_WINDOW=256x144", std::string("YQVUZURA_SHOT_AT=") + k_frames},
                                  done, data);
}

// The presents per second and the frames-without-in-betweens text of the last "[interp] presents"
// line.
bool last_presents(const std::string& out, double* per_second, std::string* without) {
    size_t at = out.rfind("[interp] presents ");
    if (at == std::string::npos) return false;
    std::string line = out.substr(at, out.find('\n', at) - at);
    size_t w = line.find("frames without in-betweens: ");
    if (w == std::string::npos) return false;
    *without = line.substr(w + 28);
    return sscanf(line.c_str(), "[interp] presents %lf/s", per_second) == 1;
}

double last_game_fps(const std::string& out);

// One "[interp] presents" line: presents per second and the game's frames per second of the
// statistics line before it (-1 without one).
struct Rates {
    double presents, game_fps;
};

std::vector<Rates> all_rates(const std::string& out) {
    std::vector<Rates> rates;
    for (size_t at = out.find("[interp] presents "); at != std::string::npos;
         at = out.find("[interp] presents ", at + 1)) {
        Rates r{0, -1};
        if (sscanf(out.c_str() + at, "[interp] presents %lf/s", &r.presents) != 1) continue;
        r.game_fps = last_game_fps(out.substr(0, at));
        rates.push_back(r);
    }
    return rates;
}

// The game frames per second of the last statistics line; -1 without one.
double last_game_fps(const std::string& out) {
    size_t at = out.rfind(" game frames/s");
    if (at == std::string::npos) return -1;
    size_t from = out.rfind(' ', at - 1);
    double fps = -1;
    if (from == std::string::npos || sscanf(out.c_str() + from, " %lf", &fps) != 1) return -1;
    return fps;
}

// The "buffers blended" count per frame of the last statistics line; -1 without one.
double last_blended(const std::string& out) {
    size_t at = out.rfind("buffers blended ");
    double n = -1;
    if (at != std::string::npos && sscanf(out.c_str() + at, "buffers blended %lf/f", &n) != 1) n = -1;
    return n;
}

TEST(BootInterp, InBetweensArePresentedAndRealFramesMatchARunWithoutInterpolation) {
    TempDir on_data, off_data;
    Outcome on = run_moving(on_data.path, "1", 3);
    Outcome off = run_moving(off_data.path, "0", 0);
    EXPECT_EQ(on.output.find("FATAL"), std::string::npos) << on.output;
    double per_second = 0;
    std::string without;
    ASSERT_TRUE(last_presents(on.output, &per_second, &without)) << on.output;
    // Every game frame gets at least one in-between.
    double game_fps = last_game_fps(on.output);
    ASSERT_GT(game_fps, 0.0) << on.output;
    EXPECT_GT(per_second, 1.8 * game_fps) << on.output;
    // Never more images than the 144 Hz display has refreshes. How many of its refreshes get an
    // image depends on how much of the machine the game and the window server get, so the
    // refresh-by-refresh placement is checked by the schedule's own tables; here the rates are
    // only reported.
    std::vector<Rates> rates = all_rates(on.output);
    for (size_t i = 1; i < rates.size(); i++) {
        const Rates& r = rates[i];
        EXPECT_LT(r.presents, 1.05 * 144) << on.output;
        printf("period %zu: %.1f game frames/s, %.1f presents/s\n", i, r.game_fps, r.presents);
    }
    EXPECT_EQ(without, "none") << on.output;
    // The quad's uniform block changes every frame: the in-betweens show it blended, not the real
    // frame again.
    EXPECT_GE(last_blended(on.output), 1.0) << on.output;
    for (int n : k_compared) {
        std::string a = bytes_of(frame_path(on_data.path, n)), b = bytes_of(frame_path(off_data.path, n));
        ASSERT_FALSE(a.empty()) << "frame " << n << " not saved with interpolation on\n" << on.output;
        ASSERT_FALSE(b.empty()) << "frame " << n << " not saved with interpolation off\n" << off.output;
        EXPECT_TRUE(a == b) << "real frame " << n << " differs between the runs";
    }
}

}  // namespace
