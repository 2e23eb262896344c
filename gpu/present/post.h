// The final image: optional SMAA 1x and FSR 1 passes on the game's presented image, then the
// present pass into the open window frame with letterboxing, flip and screen filter.
//
// Every pass is a full-screen fragment pass of a built-in shader. sRGB images are read through
// UNORM views, so the passes work on the stored (gamma-encoded) values and the window receives
// them unchanged. Presenting thread only; pipelines are built on first use.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

// A colour image the present path can draw from. The texture cache hands these out for game
// textures; post images are the same record.
struct PresentImage {
    VkImage image;
    VkFormat format;
    u32 width, height;
    VkImageAspectFlags aspect;
    // A render target drawn at a dynamic scale into a larger allocation: the picture is the
    // (drawn / allocated) fraction of the image from its top-left corner.
    u8 scaled;
    float drawn_x, drawn_y;
    float alloc_x, alloc_y;
    u8 presented;  // set when the present path showed it
};

// The 32-byte present record: a = {flip y, 0, 0, 0}, crop = texture-coordinate rectangle.
struct PresentPush {
    float a[4];
    float crop[4];
};

// Post image slots.
enum : int {
    POST_SMAA_EDGES = 0,
    POST_SMAA_WEIGHTS = 1,
    POST_SMAA_OUT = 2,
    POST_EASU_OUT = 3,
    POST_RCAS_OUT = 4,
    POST_SLOTS = 5
};

// The presented texture's image, synchronised and from now on GPU-owned and marked presented; null
// for a null texture. The record stays valid until the next call.
struct NvnTexture;
PresentImage* tex_present_image(NvnTexture* tex);
// The image of a texture as vk_tex(tex, mode) leaves it, without marking it presented; false when
// it has none.
bool tex_image_record(NvnTexture* tex, int mode, PresentImage* out);

// Draws r into the window viewport (x, y, w, h) of the open frame through the post passes the
// settings ask for. Draws nothing for a missing or non-colour image.
void vk_present_draw(VkCommandBuffer cmd, PresentImage* r, float x, float y, float w, float h,
                     const PresentPush* push);
// The slot's R8G8B8A8 image at w x h (re-made when the size differs); null when it cannot be made.
PresentImage* post_image(int slot, u32 w, u32 h);
// One post pass: target = the pass's shader over up to three source views. stencil_mode 0 none,
// 1 write 1 where the shader does not discard, 2 draw only where 1 was written.
void post_pass_ex(VkCommandBuffer cmd, const char* frag, const VkImageView* views, int count,
                  PresentImage* target, const float push[8], bool clear, PresentImage* stencil,
                  int stencil_mode);
// SMAA's lookup tables, computed at build time from their published definitions, first row first:
// the area table (two bytes a texel) and the search table (one byte a texel).
enum : u32 { SMAA_AREA_W = 160, SMAA_AREA_H = 560, SMAA_SEARCH_W = 64, SMAA_SEARCH_H = 16 };
extern const unsigned char smaa_area_tex[SMAA_AREA_W * SMAA_AREA_H * 2];
extern const unsigned char smaa_search_tex[SMAA_SEARCH_W * SMAA_SEARCH_H];
enum : int { SMAA_LUT_AREA = 0, SMAA_LUT_SEARCH = 1 };
// The view of a lookup table's image, uploaded on first use; null when the image cannot be made.
VkImageView smaa_lut(int which);
// The format of the SMAA stencil image, or VK_FORMAT_UNDEFINED (logged once) when the device
// renders to no stencil format.
VkFormat post_stencil_format();
// The line of a new SMAA stencil image.
void post_stencil_image_note(u32 w, u32 h, VkFormat f);
// The pipeline of the present pass for a window format, with RCAS folded in or not.
VkPipeline present_pipeline_ex(VkFormat format, bool rcas);
// A 2D view of level 0 of the image, sRGB formats read as UNORM; cached per image.
VkImageView post_view(const PresentImage* r);
// An owner of an image destroys it: its cached view goes once the GPU is done with it.
void present_image_forget(VkImage image);
// For tests: a view of the image is cached.
bool post_view_cached(VkImage image);

// What the settings and the picture size decide for one present.
struct PostPlan {
    u32 sw, sh;      // the picture's size in pixels
    u32 out_w, out_h;  // the output size (the whole image when the crop fills the viewport)
    bool smaa, fsr, fold;
    float crop[4];   // the rectangle the present pass samples
};
// Pure decision of the passes for a picture fraction (fx, fy) of a width x height image drawn into
// a w x h viewport with the push record's crop.
PostPlan post_plan(u32 width, u32 height, float fx, float fy, float w, float h, const float crop[4],
                   bool smaa_setting, bool fsr_setting, bool rcas_pass_switch);

// Statistics for tests: pipelines built so far.
int post_pipeline_count();
