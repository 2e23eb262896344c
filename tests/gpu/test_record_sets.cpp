// Deferred descriptor sets with the recorder on, on a fake dispatch table: placeholders made real
// at replay, per-layout recycling that keeps steady frames free of allocations and pool resets,
// growing batches, hard resets when recycling cannot hold, and recycled sets that never carry an
// earlier use's bindings into a draw. Each test uses pool slots and layouts of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/gpu/record_test_util.h"

namespace {

using namespace rect;

const VkCommandBuffer CB = (VkCommandBuffer)0xCB00;
const VkPipelineLayout PL = (VkPipelineLayout)0x9100;
const VkDevice DEV = (VkDevice)0xDE00;

VkDescriptorSetLayout layout(u64 n) { return (VkDescriptorSetLayout)(0x10000000 + (n << 8)); }

// One descriptor write of a uniform buffer at the binding.
void write(VkDescriptorSet set, u32 binding, u64 buffer) {
    VkDescriptorBufferInfo bi{(VkBuffer)buffer, 0, 256};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, set, binding, 0, 1,
                           VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, &bi, nullptr};
    rec_vkUpdateDescriptorSets(DEV, 1, &w, 0, nullptr);
}

void bind(VkDescriptorSet set) {
    rec_vkCmdBindDescriptorSets(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, PL, 0, 1, &set, 0, nullptr);
}

RecStats take() {
    RecStats st;
    rec_stats_take(&st);
    return st;
}

class RecordSets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        start_recorder(true);
    }
    void SetUp() override {
        ASSERT_TRUE(rec_on());
        rec_drain();
        reset_capture();
        g_fail_pool = VK_NULL_HANDLE;
        take();
    }
};

TEST_F(RecordSets, APlaceholderIsMadeRealForItsUpdateAndItsBind) {
    VkDescriptorSet p = rec_alloc_set(0, layout(1));
    ASSERT_TRUE(rec_is_placeholder(p));
    EXPECT_EQ((u64)p >> 32, REC_SET_PLACEHOLDER >> 32);
    write(p, 0, 0xB000);
    VkDescriptorSet other = (VkDescriptorSet)0x5E7000;
    VkDescriptorSet both[2] = {p, other};
    rec_vkCmdBindDescriptorSets(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, PL, 0, 2, both, 0, nullptr);
    u64 id = (u64)p & 0xFFFFFFFF;
    EXPECT_EQ(((u64)rec_alloc_set(0, layout(1)) & 0xFFFFFFFF), id + 1);
    rec_drain();
    ASSERT_EQ(g_allocated.size(), 2u);  // the second request allocated a set of its own
    VkDescriptorSet real = g_allocated[0];
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0], real);
    ASSERT_EQ(g_bound.size(), 2u);
    EXPECT_EQ(g_bound[0], real);
    EXPECT_EQ(g_bound[1], other);
    EXPECT_TRUE(g_bound_dyn_null);
}

TEST_F(RecordSets, SteadyFramesAllocateNothingAndResetNoPools) {
    // Three submission slots in turn, each frame the same sets: 40 of one layout, 9 of another.
    for (u32 frame = 0; frame < 30; frame++) {
        u32 slot = 1 + frame % 3;
        if (frame >= 3) rec_reset_pools(slot);
        for (u32 i = 0; i < 49; i++) {
            VkDescriptorSet s = rec_alloc_set(slot, layout(i < 40 ? 2 : 3));
            write(s, 0, 0xB000 + frame);
            write(s, 1, 0xC000 + i);
            bind(s);
        }
        rec_drain();
        RecStats st = take();
        SCOPED_TRACE(frame);
        EXPECT_EQ(st.set_requests, 49u);
        if (frame >= 3) {
            EXPECT_EQ(st.set_alloc_calls, 0u);
            EXPECT_EQ(st.pool_resets, 0u);
        } else {
            EXPECT_GT(st.set_alloc_calls, 0u);
        }
    }
    EXPECT_TRUE(g_copies.empty());
}

TEST_F(RecordSets, BatchesOfALayoutGrowByDoubling) {
    // Requests 1, 2, 3, 4, 5 of one layout in a fresh slot: 1, 1, 2, -, 4 sets per call.
    const u64 expect_calls[] = {1, 1, 1, 0, 1};
    const u64 expect_sets[] = {1, 1, 2, 0, 4};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        rec_alloc_set(5, layout(5));
        rec_drain();
        RecStats st = take();
        EXPECT_EQ(st.set_alloc_calls, expect_calls[i]);
        EXPECT_EQ(st.sets_allocated, expect_sets[i]);
    }
}

TEST_F(RecordSets, AnOverflowedFirstPoolMakesTheNextResetHard) {
    rec_alloc_set(6, layout(6));
    rec_drain();
    ASSERT_EQ(g_created_pools.size(), 1u);
    g_fail_pool = g_created_pools[0];
    rec_alloc_set(6, layout(7));
    rec_drain();
    ASSERT_EQ(g_created_pools.size(), 2u);
    g_fail_pool = VK_NULL_HANDLE;
    rec_reset_pools(6);
    rec_drain();
    EXPECT_EQ(g_reset_pools, g_created_pools);
    // After the hard reset the slot starts again from its first pool.
    reset_capture();
    rec_alloc_set(6, layout(6));
    rec_reset_pools(6);
    rec_drain();
    EXPECT_EQ(g_alloc_calls, 1u);
    EXPECT_EQ(g_pool_resets, 0u);
}

TEST_F(RecordSets, MoreThan768LayoutsMakeTheNextResetHard) {
    for (u64 i = 0; i < 769; i++) rec_alloc_set(7, layout(1000 + i));
    rec_reset_pools(7);
    rec_drain();
    EXPECT_EQ(g_pool_resets, 1u);
    reset_capture();
    for (u64 i = 0; i < 768; i++) rec_alloc_set(7, layout(1000 + i));
    rec_reset_pools(7);
    rec_drain();
    EXPECT_EQ(g_pool_resets, 0u);
}

TEST_F(RecordSets, ARecycledSetNeverCarriesAnEarlierUsesBindingsIntoADraw) {
    // First use: bindings 0 and 1 written.
    VkDescriptorSet p = rec_alloc_set(8, layout(8));
    write(p, 0, 0xB100);
    write(p, 1, 0xB101);
    bind(p);
    rec_drain();
    ASSERT_EQ(g_allocated.size(), 1u);
    VkDescriptorSet first = g_allocated[0];
    EXPECT_EQ(g_bound[0], first);

    // Second use of the slot rewrites both: the same set, nothing allocated.
    rec_reset_pools(8);
    p = rec_alloc_set(8, layout(8));
    write(p, 0, 0xB200);
    write(p, 1, 0xB201);
    bind(p);
    rec_drain();
    EXPECT_EQ(g_bound[0], first);
    EXPECT_EQ(g_allocated.size(), 1u);
    EXPECT_TRUE(g_copies.empty());

    // Third use writes binding 0 only: binding 1 of the earlier use must not reach the draw.
    rec_reset_pools(8);
    p = rec_alloc_set(8, layout(8));
    write(p, 0, 0xB300);
    bind(p);
    write(p, 0, 0xB301);  // a write after the bind lands on the set that is bound
    rec_drain();
    ASSERT_EQ(g_allocated.size(), 2u);
    VkDescriptorSet fresh = g_allocated[1];
    EXPECT_EQ(g_bound[0], fresh);
    ASSERT_EQ(g_copies.size(), 1u);
    EXPECT_EQ(g_copies[0].srcSet, first);
    EXPECT_EQ(g_copies[0].dstSet, fresh);
    EXPECT_EQ(g_copies[0].srcBinding, 0u);
    EXPECT_EQ(g_copies[0].descriptorCount, 1u);
    EXPECT_EQ(g_written.back(), fresh);

    // The set from outside the recycling makes the next reset hard.
    rec_reset_pools(8);
    rec_drain();
    EXPECT_EQ(g_pool_resets, 1u);
}

TEST_F(RecordSets, PoolsAreCreatedWithTheRendererSizes) {
    rec_alloc_set(9, layout(9));
    rec_drain();
    ASSERT_EQ(g_pool_creates, 1u);
    std::string got = g_cap;
    g_cap.clear();
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8192},         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4096},
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 32768}, {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
        {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},                {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 16384},
    };
    call("CreateDescriptorPool", (VkDescriptorPoolCreateFlags)0, (u32)8192);
    arr(sizes, 6);
    EXPECT_EQ(got.substr(0, g_cap.size()), g_cap);
}

TEST_F(RecordSets, ASlotOutOfRangeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(rec_alloc_set(REC_POOL_SLOTS, layout(1)), "descriptor pool slot 24 out of range");
}

}  // namespace
