// What the recorded calls do beyond copying, with the recorder on; record.cmake builds this file a
// second time as test_record_behaviour_off, with the recorder off and draws waiting for pipelines
// that are still building. The outcome must be the same in both modes except where noted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/device/device.h"
#include "tests/gpu/record_test_util.h"

namespace {

using namespace rect;

#ifdef REC_TEST_OFF
// The tests issue rec_ calls with made-up handles and compare what came out: the call names in
// g_calls, the counters, and the present and submission numbers. The suite installs the pipeline
// resolver and starts the recorder once; SetUp then gives each test an empty capture with a good
// graphics pipeline bound. With the recorder on a call may be carried out later, so tests drain or
// wait for a number before they look at results. k_on selects the expectation where the two modes
// differ.
constexpr bool k_on = false;
#else
constexpr bool k_on = true;
#endif

const VkCommandBuffer CB = (VkCommandBuffer)0xCB00;
const VkQueue Q = (VkQueue)0x5150;
const VkPipeline GOOD = (VkPipeline)0xB0B0;
const VkPipeline LATE = (VkPipeline)0xC0C0;
// Pipeline objects as the executor would hand them over: a failed build, a built one, and one
// still building.
const int k_failed = 0, k_built = 1, k_building = 2;

// Objects are told apart by address; their values are never read. A pipeline still building gives
// LATE to a caller that waits and null to one that doesn't, the same answer as a failed build.
VkPipeline resolver(const void* obj, bool wait) {
    if (obj == &k_built) return GOOD;
    if (obj == &k_building) return wait ? LATE : VK_NULL_HANDLE;
    return VK_NULL_HANDLE;
}

void settle() { rec_drain(); }

RecStats take() {
    RecStats st;
    rec_stats_take(&st);
    return st;
}

class RecordBehaviour : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before the recorder starts, so the choice is in place whenever it is read.
        if (!k_on) setenv("YQVUZURA_VK_RECORDER_WAIT_PIPES", "1", 1);
        rec_set_pipe_resolver(resolver);
        start_recorder(k_on);
    }
    void SetUp() override {
        ASSERT_EQ(rec_on(), k_on);
        // Drained before the capture is cleared, or a call left over from the previous test could
        // land in g_calls after the reset.
        settle();
        reset_capture();
        // The present test leaves an error here, which would otherwise carry over into later
        // tests.
        g_present_result = VK_SUCCESS;
        // A good graphics bind first, so no test starts with draws being dropped.
        rec_vkCmdBindPipeline(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, GOOD);
        // The bind above is itself captured, so it is carried out and cleared too. Expected call
        // lists can then start from nothing, and the counters taken here are thrown away.
        settle();
        reset_capture();
        take();
    }
};

TEST_F(RecordBehaviour, AFailedGraphicsPipelineDropsDrawsUntilTheNextGraphicsBind) {
    rec_CmdBindPipelineObj(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, &k_failed);
    rec_vkCmdDraw(CB, 3, 1, 0, 0);
    rec_vkCmdDrawIndexed(CB, 6, 1, 0, 0, 0);
    // A compute bind neither binds a failed pipeline nor lifts the drop.
    rec_CmdBindPipelineObj(CB, VK_PIPELINE_BIND_POINT_COMPUTE, &k_failed);
    rec_vkCmdDraw(CB, 3, 1, 0, 0);
    rec_CmdBindPipelineObj(CB, VK_PIPELINE_BIND_POINT_COMPUTE, &k_built);
    rec_vkCmdDispatch(CB, 1, 1, 1);
    rec_vkCmdDraw(CB, 3, 1, 0, 0);
    rec_CmdBindPipelineObj(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, &k_built);
    rec_vkCmdDraw(CB, 4, 1, 0, 0);
    settle();
    // The two failed binds emit nothing. The draws of 3 and 6 after the first one, and the two
    // draws of 3 around the good compute bind, make the four dropped; only the draw of 4 comes
    // through.
    std::vector<std::string> want = {"CmdBindPipeline", "CmdDispatch", "CmdBindPipeline", "CmdDraw"};
    EXPECT_EQ(g_calls, want);
    EXPECT_EQ(take().dropped_draws, 4u);
}

TEST_F(RecordBehaviour, APipelineStillBuildingDropsItsDrawsUnlessDrawsWaitForPipelines) {
    rec_CmdBindPipelineObj(CB, VK_PIPELINE_BIND_POINT_GRAPHICS, &k_building);
    rec_vkCmdDraw(CB, 3, 1, 0, 0);
    settle();
    RecStats st = take();
    // When draws wait, the resolver is asked with wait set and yields LATE, so the bind and the
    // draw both appear. Otherwise it yields null and the draw is dropped as after a failed build.
    if (rec_wait_pipes()) {
        std::vector<std::string> want = {"CmdBindPipeline", "CmdDraw"};
        EXPECT_EQ(g_calls, want);
        EXPECT_EQ(st.pipe_waits, 1u);
        EXPECT_EQ(st.dropped_draws, 0u);
    } else {
        EXPECT_TRUE(g_calls.empty());
        EXPECT_EQ(st.dropped_draws, 1u);
    }
}

TEST_F(RecordBehaviour, APresentAsksForANewSwapchainOncePerReport) {
    struct Case {
        VkResult result;
        bool recreate;
    } cases[] = {{VK_SUBOPTIMAL_KHR, true}, {VK_ERROR_OUT_OF_DATE_KHR, true}, {VK_SUCCESS, false},
                 {VK_ERROR_SURFACE_LOST_KHR, false}};
    VkSwapchainKHR sc = (VkSwapchainKHR)0x5C00;
    VkSemaphore sem = (VkSemaphore)0x5E00;
    u32 index = 1;
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1, &sem, 1, &sc, &index, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        g_present_result = c.result;
        u64 queued = rec_presents_queued();
        // The call reports success whatever g_present_result holds; the real result shows only
        // through rec_present_recreate.
        EXPECT_EQ(rec_vkQueuePresentKHR(Q, &pi), VK_SUCCESS);
        EXPECT_EQ(rec_presents_queued(), queued + 1);
        // The present must have been carried out before the flag is read, since its result is what
        // sets the flag.
        rec_wait_presents(queued + 1);
        EXPECT_EQ(rec_present_recreate(), c.recreate);
        // Reading the flag clears it, so a second read is false and the next case starts clean.
        EXPECT_FALSE(rec_present_recreate());
    }
}

TEST_F(RecordBehaviour, ASubmissionNumberedOnTheTimelineAdvancesTheSubmittedNumber) {
    g_vk.timeline = (VkSemaphore)0x7100;
    // A jump of 5 shows that the number is taken from the signal's value and not counted up per
    // submission.
    u64 n = rec_submitted() + 5;
    // The first signal is on another semaphore, and its 77 must not be mistaken for the submitted
    // number.
    VkSemaphoreSubmitInfo sig[2] = {
        {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, (VkSemaphore)0x9990, 77, 0, 0},
        {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, g_vk.timeline, n, 0, 0}};
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, CB, 0};
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 1, &cbi, 2, sig};
    rec_vkQueueSubmit2(Q, 1, &si, VK_NULL_HANDLE);
    rec_wait_submitted(n);
    EXPECT_EQ(rec_submitted(), n);
    // Put back to null so that submissions in later tests are not matched against this made-up
    // semaphore.
    g_vk.timeline = VK_NULL_HANDLE;
}

TEST_F(RecordBehaviour, WithTheRecorderOffNothingIsDeferred) {
    if (k_on) {
        EXPECT_TRUE(rec_is_placeholder(rec_alloc_set(0, (VkDescriptorSetLayout)0x1100)));
        return;
    }
    EXPECT_FALSE(rec_is_placeholder(rec_alloc_set(0, (VkDescriptorSetLayout)0x1100)));
    rec_vkCmdDispatch(CB, 1, 2, 3);
    EXPECT_EQ(g_calls.back(), "CmdDispatch");  // already made, no drain needed
    // No submission or present reaches the largest number, so merely returning from these waits is
    // the check.
    rec_wait_submitted(~0ull);
    rec_wait_presents(~0ull);
    rec_drain();
    rec_drain_published();
}

TEST_F(RecordBehaviour, ADescriptorWriteOfTwoDescriptorsIsFatalOnlyWhenRecorded) {
    // In this style the death check runs the test binary afresh instead of continuing from a bare
    // fork, which matters when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VkDescriptorBufferInfo bi[2] = {{(VkBuffer)0xB0, 0, 16}, {(VkBuffer)0xB1, 0, 16}};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, (VkDescriptorSet)0x5E7000, 0, 0, 2,
                           VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, nullptr, bi, nullptr};
    if (k_on) {
        EXPECT_DEATH(rec_vkUpdateDescriptorSets((VkDevice)0xDE, 1, &w, 0, nullptr),
                     "recorder: a descriptor write of 2 descriptors");
    } else {
        rec_vkUpdateDescriptorSets((VkDevice)0xDE, 1, &w, 0, nullptr);
        EXPECT_EQ(g_calls.back(), "UpdateDescriptorSets");
    }
}

TEST_F(RecordBehaviour, CallShapesThePacketsCannotCarryAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VkCommandBufferSubmitInfo cbi[3] = {};
    // Three command buffers in one submission are what gets refused here.
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 0, nullptr, 3, cbi, 0, nullptr};
    // The submission check holds in both modes.
    EXPECT_DEATH(rec_vkQueueSubmit2(Q, 1, &si, VK_NULL_HANDLE), "recorder: a submission it can't carry");
    if (!k_on) return;
    // Pointing pNext at the structure itself is just a handy non-null value; the call is expected
    // to end the process on seeing it.
    VkMemoryBarrier2 chained{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, &chained, 0, 0, 0, 0};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, 0, 1, &chained, 0, nullptr, 0, nullptr};
    EXPECT_DEATH(rec_vkCmdPipelineBarrier2(CB, &dep), "recorder: a chained barrier");
    // The barrier inside is still chained, so this message also shows that the dependency's own
    // chain is checked before its barriers.
    dep.pNext = &dep;
    EXPECT_DEATH(rec_vkCmdPipelineBarrier2(CB, &dep), "recorder: a chained dependency");
    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.pNext = &att;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    EXPECT_DEATH(rec_vkCmdBeginRendering(CB, &ri), "recorder: a chained attachment");
    // The attachment stays chained here as well, so the rendering info has to be checked first for
    // this message to appear.
    ri.pNext = &ri;
    EXPECT_DEATH(rec_vkCmdBeginRendering(CB, &ri), "recorder: a chained rendering info");
}

}  // namespace
