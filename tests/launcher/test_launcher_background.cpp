// The title picture: the frame at 6 s of the title movie, decoded only from a WebM movie.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "launcher/launcher_background.h"
#include "tests/launcher/movie_maker.h"
#include "tests/test_util.h"

namespace {

// The picture's centre pixel as 0xRRGGBB.
u32 centre(const LauncherPicture& p) {
    const u8* px = &p.rgba[((size_t)(p.h / 2) * p.w + p.w / 2) * 4];
    return (u32)px[0] << 16 | (u32)px[1] << 8 | px[2];
}

int distance(u32 a, u32 b) {
    int d = 0;
    for (int s = 0; s < 24; s += 8) d = std::max(d, std::abs((int)((a >> s) & 0xFF) - (int)((b >> s) & 0xFF)));
    return d;
}

TEST(LauncherBackground, EightColourMovieGivesTheColourOfSecondSix) {
    zvt::TempDir tmp;
    std::string path = tmp.path + "/title.webm";
    ASSERT_TRUE(movie_make(path, "webm", 8));
    LauncherPicture pic;
    ASSERT_TRUE(launcher_movie_frame(path.c_str(), LAUNCHER_TITLE_SECONDS, &pic));
    ASSERT_EQ(pic.w, 64);
    ASSERT_EQ(pic.h, 48);
    ASSERT_EQ(pic.rgba.size(), 64u * 48 * 4);
    // VP8 and the colour conversions move a solid colour by a few steps; neighbours are far.
    EXPECT_LE(distance(centre(pic), movie_colour(6)), 24) << std::hex << centre(pic);
    EXPECT_GT(distance(centre(pic), movie_colour(5)), 60);
    EXPECT_GT(distance(centre(pic), movie_colour(7)), 60);
    EXPECT_EQ(pic.rgba[3], 0xFF);
    // Other times of the same movie, for the seek.
    for (int second : {0, 3, 7}) {
        LauncherPicture p;
        ASSERT_TRUE(launcher_movie_frame(path.c_str(), second, &p)) << second;
        EXPECT_LE(distance(centre(p), movie_colour(second)), 24) << second;
    }
}

TEST(LauncherBackground, MissingDamagedOrForeignMoviesGiveNoPicture) {
    zvt::TempDir tmp;
    std::string good = tmp.path + "/good.webm";
    ASSERT_TRUE(movie_make(good, "webm", 8));
    std::string bytes = zvt::read_file(good);
    ASSERT_GT(bytes.size(), 1000u);
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); i++) noise[i] = (char)(i * 2654435761u >> 13);

    struct Case {
        const char* what;
        std::string file;  // contents; "-" no file; "@name" made with that muxer
    };
    const Case k_cases[] = {
        {"missing", "-"},
        {"empty", ""},
        {"noise", noise},
        {"cut after its header", bytes.substr(0, 300)},
        {"cut before second six", bytes.substr(0, bytes.size() / 3)},
        {"too short to reach second six", "@short"},
        {"the same pictures in another container (NUT)", "@nut"},
        {"a Matroska header over noise", bytes.substr(0, 200) + noise},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        std::string path = tmp.path + "/title.webm";
        unlink(path.c_str());
        if (c.file == "@short") ASSERT_TRUE(movie_make(path, "webm", 2));
        else if (c.file == "@nut") ASSERT_TRUE(movie_make(path, "nut", 8));
        else if (c.file != "-") zvt::write_file(path, c.file);
        LauncherPicture pic;
        pic.w = 7;
        EXPECT_FALSE(launcher_movie_frame(path.c_str(), LAUNCHER_TITLE_SECONDS, &pic));
        EXPECT_EQ(pic.w, 7);
        EXPECT_TRUE(pic.rgba.empty());
    }
}

}  // namespace
