// Presents a solid 64x36 image 20 times through backend_present, as the game's present would.
// With YQVUZURA_WINDOW_SHOT and YQVUZURA_EXIT_AFTER_SHOT the process ends at the shot; reaching
// the end of the loop exits with 3.
#include <cstdio>
#include <cstdlib>

#include "gpu/device/device.h"
#include "gpu/present/present.h"
#include "tests/gpu/present_test_util.h"

PresentImage* tex_present_image(NvnTexture* tex) {
    PresentImage* r = (PresentImage*)tex;
    if (r) r->presented = 1;
    return r;
}

int main() {
    ui_window_init();
    zvp::Rgba s;
    s.w = 64;
    s.h = 36;
    s.px.assign(64 * 36 * 4, 255);
    for (size_t i = 0; i < s.px.size(); i += 4) s.px[i] = 10;
    zvp::TestImage img = zvp::make_image(s);
    for (int i = 0; i < 20; i++) backend_present((NvnTexture*)&img.img);
    // The presents run on the render and recorder threads; stop them before the process ends, as
    // the window's own quit does.
    backend_quit();
    fprintf(stderr, "driver: no shot ended the run\n");
    exit(3);
}
