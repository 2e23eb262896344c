// The window's icon from the program resource "icon.png".
#include <png.h>

#include <cstdlib>
#include <cstring>

#include "core/data_root.h"
#include "plat/log.h"

namespace {

// An icon never needs more; a larger (or damaged) file is not worth a big allocation.
constexpr png_uint_32 kMaxIconSide = 1024;

}  // namespace

bool rt_icon_load_rgba(const char* path, int* w, int* h, unsigned char** pixels) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path)) return false;
    if (img.width == 0 || img.height == 0 || img.width > kMaxIconSide || img.height > kMaxIconSide) {
        png_image_free(&img);
        return false;
    }
    img.format = PNG_FORMAT_RGBA;
    size_t stride = (size_t)img.width * 4;
    unsigned char* buf = (unsigned char*)malloc(stride * img.height);
    if (!buf || !png_image_finish_read(&img, nullptr, buf, (png_int_32)stride, nullptr)) {
        free(buf);
        png_image_free(&img);
        return false;
    }
    *w = (int)img.width;
    *h = (int)img.height;
    *pixels = buf;
    return true;
}

#ifdef ZV_HAVE_SDL3
#include <SDL3/SDL.h>

void rt_window_icon(SDL_Window* window) {
    char path[4096];
    if (!window || !rt_resource("icon.png", nullptr, path, sizeof path)) return;
    int w = 0, h = 0;
    unsigned char* px = nullptr;
    if (!rt_icon_load_rgba(path, &w, &h, &px)) {
        RT_LOG_CAPPED(1, "[data] %s can't be read as a PNG image: the window keeps its default icon\n", path);
        return;
    }
    if (SDL_Surface* s = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, px, w * 4)) {
        SDL_SetWindowIcon(window, s);
        SDL_DestroySurface(s);
    }
    free(px);
}
#endif
