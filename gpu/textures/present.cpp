// The present path's record of a game texture: its image, synchronised, with the render-scale
// fractions the present needs to crop a scaled target.
#include "gpu/present/post.h"
#include "gpu/textures/tex.h"

namespace {

PresentImage record_of(const TexBackend* b) {
    return PresentImage{b->image,  b->format,  b->width,   b->height,  b->aspect,   b->scaled,
                        b->drawn_x, b->drawn_y, b->alloc_x, b->alloc_y, b->presented};
}

}  // namespace

bool tex_image_record(NvnTexture* tex, int mode, PresentImage* out) {
    TexBackend* b = vk_tex(tex, mode);
    if (!b || !b->image) return false;
    *out = record_of(b);
    return true;
}

PresentImage* tex_present_image(NvnTexture* tex) {
    // Present thread only; the present draws from it before asking again.
    static PresentImage s_img;
    TexBackend* b = vk_tex(tex, 1);
    if (!b || !b->image) return nullptr;
    b->presented = 1;
    s_img = record_of(b);
    return &s_img;
}
