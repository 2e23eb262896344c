// BC textures decoded on the CPU by the texture cache (YQVUZURA_VK_CPU_BC), read back from the
// device against the decoder's own output for the same blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/gpu/tex_test_util.h"

namespace {

using namespace zvtex;

// Puts a texture through the cache with CPU decoding of BC switched on and checks the texels that
// reach the device. Random blocks go into guest memory, tex_sync uploads them, and the image read
// back must equal what bc_decode gives for the same blocks. The environment variable has to be set
// before the base suite's setup, so the fixture does both in that order.
class TexCpuBcDisplay : public TexDeviceTest {
protected:
    static void SetUpTestSuite() {
        // Read once, at the first image: before the device exists.
        setenv("YQVUZURA_VK_CPU_BC", "1", 1);
        TexDeviceTest::SetUpTestSuite();
    }
};

TEST_F(TexCpuBcDisplay, EveryBcKindUploadsItsDecodedTexels) {
    struct Case {
        const char* what;
        u32 nvn_format;
        u8 kind;
        VkFormat image;
    };
    const Case cases[] = {
        {"BC1 with alpha", 65, BC_KIND_BC1_ALPHA, VK_FORMAT_R8G8B8A8_UNORM},
        {"BC1 sRGB", 69, BC_KIND_BC1_ALPHA, VK_FORMAT_R8G8B8A8_SRGB},
        {"BC4 signed", 74, BC_KIND_BC4_SIGNED, VK_FORMAT_R8G8B8A8_SNORM},
        {"BC5 signed", NVN_FORMAT_BC5_SNORM, BC_KIND_BC5_SIGNED, VK_FORMAT_R8G8B8A8_SNORM},
        {"BC6H unsigned", 80, BC_KIND_BC6H_UNSIGNED, VK_FORMAT_R16G16B16A16_SFLOAT},
        {"BC7", 77, BC_KIND_BC7, VK_FORMAT_R8G8B8A8_UNORM},
    };
    u32 seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NvnTexture& t = texture(NVN_TARGET_2D, c.nvn_format, 22, 14, 1, 2);
        std::vector<std::vector<u8>> blocks;
        for (u32 k = 0; k < 2; k++) {
            // The seed moves on with each level, so no two levels or formats share blocks and an
            // upload of the wrong level shows up.
            blocks.push_back(random_bytes(level_bytes(t, k), seed++));
            write_level(t, 0, k, blocks.back());
        }
        TexBackend* b = tex_sync(&t, 0, 0);
        ASSERT_EQ(c.kind, b->bc_kind);
        ASSERT_EQ(c.image, b->format);
        for (u32 k = 0; k < 2; k++) {
            // The levels are 22x14 and 11x7. Neither is a whole number of 4x4 blocks, so the
            // clipped right and bottom edges are compared too.
            u32 w = 22 >> k, h = 14 >> k, texel = bc_texel_bytes(c.kind);
            std::vector<u8> want((size_t)w * h * texel);
            bc_decode(c.kind, blocks[k].data(), w, h, want.data());
            EXPECT_EQ(want, read_back(b, 0, k, texel)) << "level " << k;
        }
    }
}

}  // namespace
