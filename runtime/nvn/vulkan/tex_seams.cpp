// SEAM: weak stand-ins for what the texture cache needs of frame interpolation and the texture
// copies' aliases, both built separately: neither keeps textures yet, so nothing is dropped. The
// owners' definitions replace these at link time; this file then goes.
#include "runtime/nvn/vulkan/tex_internal.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void interp_texture_destroyed(NvnTexture*) {}
ZV_SEAM void vk_alias_texture_destroyed(NvnTexture*) {}
ZV_SEAM void vk_alias_reset() {}
