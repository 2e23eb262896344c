// SEAM: weak stand-in for the shader resources per stage (see seams_textures.h): texture bindings
// resolve to nothing until that part is built.
#include "runtime/nvn/vulkan/seams_textures.h"

#define ZV_SEAM __attribute__((weak))

ZV_SEAM StageTexture texture_info(u32, const XlatResult*, u32) {
    StageTexture t{};
    t.scale[0] = t.scale[1] = t.fraction[0] = t.fraction[1] = 1.0f;
    return t;
}
