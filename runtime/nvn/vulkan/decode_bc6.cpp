// BC6H. Not decoded yet: every block comes out as the reserved-mode colour (0, 0, 0, 1.0), so an
// image the device cannot hold in BC6H stays black rather than showing garbage.
#include <cstring>

#include "runtime/nvn/vulkan/decode.h"

namespace {
constexpr u16 HALF_ONE = 0x3C00;
}

void bc6h_block(const u8*, bool, u8 out[128]) {
    const u16 texel[4] = {0, 0, 0, HALF_ONE};
    for (int i = 0; i < 16; i++) memcpy(out + i * 8, texel, 8);
}
