/*
 * Builds small PNG files with libpng's simplified write calls and hands them, along with damaged,
 * foreign and missing ones, to rt_icon_load_rgba. A good picture must come back with its size and
 * its bytes in RGBA order, in a block the caller frees. A refused one must return false and leave
 * the caller's pixel pointer null.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/data_root.h"
#include "tests/test_util.h"

namespace {

using zvt::read_file;
using zvt::TempDir;
using zvt::write_file;

bool write_png(const std::string& path, int w, int h) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = (png_uint_32)w;
    img.height = (png_uint_32)h;
    img.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> px((size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i++) px[i] = (unsigned char)(i * 7);
    return png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr) != 0;
}

}  // namespace

TEST(WindowIcon, ReadsAPngAndRefusesWhatIsNotOne) {
    TempDir dir;
    ASSERT_TRUE(write_png(dir / "ok.png", 32, 16));
    ASSERT_TRUE(write_png(dir / "big.png", 1025, 4));
    std::string ok = read_file(dir / "ok.png");
    write_file(dir / "cut.png", ok.substr(0, ok.size() / 2));
    write_file(dir / "text.png", "not a picture");

    int w = 0, h = 0;
    unsigned char* px = nullptr;
    ASSERT_TRUE(rt_icon_load_rgba((dir / "ok.png").c_str(), &w, &h, &px));
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    // Byte 5 is the green of the second pixel; write_png filled it with 5 * 7 = 35.
    EXPECT_EQ(px[5], (unsigned char)35);  // the pixels come back as written, RGBA
    free(px);

    for (const char* name : {"big.png", "cut.png", "text.png", "missing.png"}) {
        px = nullptr;
        EXPECT_FALSE(rt_icon_load_rgba((dir / name).c_str(), &w, &h, &px)) << name;
        EXPECT_EQ(px, nullptr) << name;
    }
}
