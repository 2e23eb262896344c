// Copy aliases: a whole copy between two identical single-level depth or stencil images is not
// performed; the destination is read through its source until one of the two is written, then
// copied late or resolved by swapping the two images. Executing thread only.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

struct NvnTexture;
struct TexBackend;

constexpr int ALIAS_MAX = 8;

struct CopyAlias {
    NvnTexture* src;
    NvnTexture* dst;
    VkImage src_image, dst_image;  // the images when the alias was made
};

// Whether two images may stand for each other: same format, view type, size and aspect, one level,
// layer, slice and sample each, depth or stencil, neither presented, both GPU-owned with images.
bool alias_shapes_match(const TexBackend* src, const TexBackend* dst);
// Replaces a whole copy from src to dst by an alias; false when refused (the caller copies).
bool alias_make(NvnTexture* src, NvnTexture* dst, TexBackend* src_backend, TexBackend* dst_backend);
// The texture whose image holds tex's content: its valid alias source, or tex itself.
NvnTexture* alias_read(NvnTexture* tex);
// Records the late copy of alias i for the aspects given (cut to the destination's).
void alias_copy(int i, u32 aspects, const char* why);
// Live aliases, for the statistics and tests.
int alias_count();
const CopyAlias* alias_at(int i);
