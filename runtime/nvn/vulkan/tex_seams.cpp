// SEAM: a weak stand-in for what the texture cache needs of frame interpolation, built
// separately: it keeps no textures yet, so nothing is dropped. The owner's definition replaces
// this at link time; this file then goes.
#include "runtime/nvn/vulkan/tex_internal.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM void interp_texture_destroyed(NvnTexture*) {}
