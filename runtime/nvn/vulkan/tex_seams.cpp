// SEAM: weak stand-ins for what the texture cache needs of the texture copies' aliases, built
// separately: they keep no textures yet, so nothing is dropped. The owner's definitions replace
// these at link time; this file then goes.
#include "runtime/nvn/vulkan/tex_internal.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void vk_alias_texture_destroyed(NvnTexture*) {}
ZV_SEAM void vk_alias_reset() {}
