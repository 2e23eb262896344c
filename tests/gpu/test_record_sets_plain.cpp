// Descriptor sets with batching and recycling both switched off: every request allocates one set
// and every reset of a used slot resets its pools.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/gpu/record_test_util.h"

namespace {

using namespace rect;

TEST(RecordSetsPlain, EveryRequestAllocatesOneSetAndEveryResetIsHard) {
    setenv("YQVUZURA_VK_NO_SET_BATCH", "1", 1);
    setenv("YQVUZURA_VK_NO_SET_RECYCLE", "1", 1);
    start_recorder(true);
    ASSERT_TRUE(rec_on());
    EXPECT_FALSE(rec_set_batch());
    EXPECT_FALSE(rec_set_recycle());
    const VkDescriptorSetLayout layout = (VkDescriptorSetLayout)0x1100;
    for (u32 frame = 0; frame < 4; frame++) {
        SCOPED_TRACE(frame);
        reset_capture();
        if (frame > 0) rec_reset_pools(3);
        for (int i = 0; i < 5; i++) rec_alloc_set(3, layout);
        rec_drain();
        EXPECT_EQ(g_alloc_calls, 5u);
        EXPECT_EQ(g_allocated.size(), 5u);
        EXPECT_EQ(g_pool_resets, frame > 0 ? 1u : 0u);
    }
    // A slot that allocated nothing since its last reset is not reset again.
    reset_capture();
    rec_reset_pools(3);
    rec_reset_pools(3);
    rec_drain();
    EXPECT_EQ(g_pool_resets, 1u);
}

}  // namespace
