// The present path's record of a game texture: its image, synchronised, with the render-scale
// fractions the present needs to crop a scaled target.
#include "runtime/nvn/vulkan/post.h"
#include "runtime/nvn/vulkan/tex.h"

bool tex_image_record(NvnTexture* tex, int mode, PresentImage* out) {
    TexBackend* b = vk_tex(tex, mode);
    if (!b || !b->image) return false;
    *out = PresentImage{b->image, b->format, b->width, b->height, b->aspect, b->scaled,
                        b->drawn_x, b->drawn_y, b->alloc_x, b->alloc_y, b->presented};
    return true;
}

PresentImage* tex_present_image(NvnTexture* tex) {
    // Present thread only; the present draws from it before asking again.
    static PresentImage s_img;
    TexBackend* b = vk_tex(tex, 1);
    if (!b || !b->image) return nullptr;
    b->presented = 1;
    return tex_image_record(tex, 1, &s_img) ? &s_img : nullptr;
}
