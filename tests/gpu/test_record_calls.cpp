// Every recorded call reaches Vulkan with arguments equal to the originals, even though the
// caller's memory was overwritten straight after the call. The recorder runs on a fake dispatch
// table; each case is compared with the same call made to that table directly.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/device/device.h"
#include "tests/gpu/record_test_util.h"

namespace {

// The caller's memory: every array and structure a call points to.
struct S {
    // The structures further down point at arrays inside this same S, so a filled S has to stay at
    // one address: a copy of it would still point into the first one.
    VkCommandBuffer cb;
    VkBuffer buf[3];
    VkDeviceSize off[3];
    VkImage img[2];
    VkViewport vp[3];
    VkRect2D sc[3];
    VkVertexInputBindingDescription2EXT vib[2];
    VkVertexInputAttributeDescription2EXT via[3];
    VkClearAttachment ca[2];
    VkClearRect cr[3];
    VkBufferCopy bc[2];
    VkImageCopy ic[2];
    VkImageBlit ib[2];
    VkImageResolve ir[2];
    VkBufferImageCopy bic[2];
    VkClearColorValue cc;
    VkClearDepthStencilValue cds;
    VkImageSubresourceRange rng[2];
    VkMemoryBarrier2 mb[1];
    VkBufferMemoryBarrier2 bb[2];
    VkImageMemoryBarrier2 imb[2];
    // Points at mb, bb and imb above, so a recorder that copied this structure alone would replay
    // with pointers into the caller's memory. The barrier arrays have to be copied along with it.
    VkDependencyInfo dep;
    VkRenderingAttachmentInfo ra[2], rd, rs;
    // Holds three levels in one call: this structure, the colour array ra with two entries, and
    // the separate depth and stencil attachments rd and rs.
    VkRenderingInfo ri;
    VkDescriptorSet sets[3];
    u32 dyn[2];
    u8 push[64];
    float blend[4];
    VkCommandBuffer sec[2];
    VkDescriptorImageInfo ii;
    VkDescriptorBufferInfo dbi;
    VkBufferView tv;
    VkWriteDescriptorSet w[3];
    VkCommandBufferSubmitInfo cbi[2];
    // Split between the two halves of si: entry 0 is waited on, entries 1 and 2 are signalled.
    VkSemaphoreSubmitInfo ssi[3];
    VkSubmitInfo2 si;
    VkSemaphore psem;
    VkSwapchainKHR psc;
    u32 pidx;
    VkPresentInfoKHR pi;
};

// Fills every field from the seed; padding stays zero.
void fill(S& s, u32 seed) {
    // Fields and union words that are not assigned below stay zero, so two fills from one seed
    // give the same values.
    memset(&s, 0, sizeof s);
    // Seed 7 counts from 7001 and seed 8 from 8001. One fill takes fewer than 1000 numbers, so
    // neighbouring seeds share none. Adding many more fields would need a wider step.
    u32 k = seed * 1000;
    // Each call gives a new number, so two swapped or mixed up arguments show as a difference in
    // the captured text.
    auto n = [&] { return ++k; };
    // Used for handles, sizes, offsets and 64-bit masks. The first handle for seed 7 is 7001 << 4,
    // which is 0x1B590.
    auto h = [&] { return (u64)n() << 4; };
    // Halves of small integers are exact in a float, so no rounding gets into the comparison.
    auto f = [&] { return (float)n() * 0.5f; };
    s.cb = (VkCommandBuffer)h();
    for (auto& b : s.buf) b = (VkBuffer)h();
    for (auto& o : s.off) o = h();
    for (auto& i : s.img) i = (VkImage)h();
    // Braced lists evaluate their elements from left to right, which makes the order of the
    // numbers fixed. The same calls as plain function arguments could run in another order with
    // another compiler.
    for (auto& v : s.vp) v = {f(), f(), f(), f(), f(), f()};
    for (auto& r : s.sc) r = {{(i32)n(), (i32)n()}, {n(), n()}};
    for (auto& b : s.vib)
        b = {VK_STRUCTURE_TYPE_VERTEX_INPUT_BINDING_DESCRIPTION_2_EXT, nullptr, n(), n(), VK_VERTEX_INPUT_RATE_INSTANCE, n()};
    for (auto& a : s.via)
        a = {VK_STRUCTURE_TYPE_VERTEX_INPUT_ATTRIBUTE_DESCRIPTION_2_EXT, nullptr, n(), n(), (VkFormat)n(), n()};
    for (auto& a : s.ca) {
        a.aspectMask = n();
        a.colorAttachment = n();
        // Only words 0 and 3 of the clear value are set; words 1 and 2 keep the zero from the
        // memset. A copy that is cut short loses word 3.
        a.clearValue.color.uint32[0] = n();
        a.clearValue.color.uint32[3] = n();
    }
    for (auto& r : s.cr) r = {{{(i32)n(), (i32)n()}, {n(), n()}}, n(), n()};
    for (auto& c : s.bc) c = {h(), h(), h()};
    auto layers = [&] { return VkImageSubresourceLayers{n(), n(), n(), n()}; };
    auto off3 = [&] { return VkOffset3D{(i32)n(), (i32)n(), (i32)n()}; };
    auto ext3 = [&] { return VkExtent3D{n(), n(), n()}; };
    for (auto& c : s.ic) c = {layers(), off3(), layers(), off3(), ext3()};
    for (auto& c : s.ib) c = {layers(), {off3(), off3()}, layers(), {off3(), off3()}};
    for (auto& c : s.ir) c = {layers(), off3(), layers(), off3(), ext3()};
    for (auto& c : s.bic) c = {h(), n(), n(), layers(), off3(), ext3()};
    // Written through the integer view of the union, so the four words are bit patterns to carry
    // unchanged and not colours that mean anything.
    for (auto& v : s.cc.uint32) v = n();
    s.cds = {f(), n()};
    for (auto& r : s.rng) r = {n(), n(), n(), n(), n()};
    for (auto& b : s.mb) b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2, nullptr, h(), h(), h(), h()};
    for (auto& b : s.bb)
        b = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2, nullptr, h(), h(), h(), h(), n(), n(), (VkBuffer)h(), h(), h()};
    for (auto& b : s.imb)
        b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2, nullptr, h(), h(), h(), h(), (VkImageLayout)n(), (VkImageLayout)n(),
             n(), n(), (VkImage)h(), {n(), n(), n(), n(), n()}};
    // The counts 1, 2 and 2 have to match the lengths of mb, bb and imb.
    s.dep = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO, nullptr, n(), 1, s.mb, 2, s.bb, 2, s.imb};
    auto att = [&](VkRenderingAttachmentInfo& a) {
        // The empty braces clear the whole clear value first, then one word gets a number so that
        // its loss would be seen.
        a = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO, nullptr, (VkImageView)h(), (VkImageLayout)n(),
             (VkResolveModeFlagBits)n(), (VkImageView)h(), (VkImageLayout)n(), (VkAttachmentLoadOp)n(),
             (VkAttachmentStoreOp)n(), {}};
        a.clearValue.color.uint32[1] = n();
    };
    for (auto& a : s.ra) att(a);
    att(s.rd);
    att(s.rs);
    // Two colour attachments plus depth and stencil, with all three pointers set, so every
    // optional part of the structure is exercised.
    s.ri = {VK_STRUCTURE_TYPE_RENDERING_INFO, nullptr, n(), {{(i32)n(), (i32)n()}, {n(), n()}}, n(), n(), 2, s.ra, &s.rd,
            &s.rs};
    for (auto& d : s.sets) d = (VkDescriptorSet)h();
    for (auto& d : s.dyn) d = n();
    // The number is cut to its low byte. The 64 consecutive values stay distinct, and seeds 7 and
    // 8 still differ at each place, because 1000 modulo 256 is 232 and not 0.
    for (auto& b : s.push) b = (u8)n();
    for (auto& b : s.blend) b = f();
    for (auto& c : s.sec) c = (VkCommandBuffer)h();
    s.ii = {(VkSampler)h(), (VkImageView)h(), (VkImageLayout)n()};
    s.dbi = {(VkBuffer)h(), h(), h()};
    s.tv = (VkBufferView)h();
    // Vulkan picks which of the three info pointers to read from the descriptor type, so there is
    // one type here for each pointer.
    VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                                 VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER};
    // Each write sets just the pointer its type uses: the image info for entry 0, the buffer info
    // for entry 1, the texel view for entry 2. The other two are null, and a recorder has to take
    // the right one.
    for (int i = 0; i < 3; i++)
        s.w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, (VkDescriptorSet)h(), n(), n(), 1, types[i],
                  i == 0 ? &s.ii : nullptr, i == 1 ? &s.dbi : nullptr, i == 2 ? &s.tv : nullptr};
    for (auto& c : s.cbi) c = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, (VkCommandBuffer)h(), n()};
    for (auto& x : s.ssi) x = {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, (VkSemaphore)h(), h(), h(), n()};
    // One wait, two command buffers and two signals. The different counts make it visible when one
    // array's length is used for another.
    s.si = {VK_STRUCTURE_TYPE_SUBMIT_INFO_2, nullptr, 0, 1, &s.ssi[0], 2, s.cbi, 2, &s.ssi[1]};
    s.psem = (VkSemaphore)h();
    s.psc = (VkSwapchainKHR)h();
    s.pidx = n();
    // The results pointer is null; the semaphore, swapchain and image index are arrays of one
    // entry each.
    s.pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR, nullptr, 1, &s.psem, 1, &s.psc, &s.pidx, nullptr};
}

// Made-up handles that do not depend on the seed, so a call built only from these and literals
// looks the same for every S.
const VkQueue QUEUE = (VkQueue)0x5150;
const VkDevice DEVICE = (VkDevice)0xDE50;

// Both members are plain function pointers, which lambdas convert to only while they capture
// nothing. The state therefore comes in as the S argument.
struct Case {
    const char* what;
    void (*record)(S&);
    void (*expect)(S&);
};

// The wrapper and the Vulkan call take the same arguments.
#define SAME(name, ...) \
    {#name, [](S& s) { (void)s; rec_vk##name(__VA_ARGS__); }, [](S& s) { (void)s; g_rec_vk.name(__VA_ARGS__); }}

// Counts and first indices are mostly unequal on purpose, such as first 1 with count 3, so swapped
// arguments show. The push constant case sends 52 of the 64 bytes, starting from the first, to
// offset 16.
const Case k_cases[] = {
    SAME(CmdDispatch, s.cb, 3, 4, 5),
    SAME(CmdBindIndexBuffer, s.cb, s.buf[0], s.off[1], VK_INDEX_TYPE_UINT16),
    SAME(CmdEndRendering, s.cb),
    SAME(CmdSetDepthBias, s.cb, 1.5f, -2.25f, 0.125f),
    SAME(CmdSetDepthBiasEnable, s.cb, VK_TRUE),
    SAME(CmdSetDepthTestEnable, s.cb, VK_TRUE),
    SAME(CmdSetDepthWriteEnable, s.cb, VK_FALSE),
    SAME(CmdSetStencilTestEnable, s.cb, VK_TRUE),
    SAME(CmdSetPrimitiveRestartEnable, s.cb, VK_TRUE),
    SAME(CmdSetDepthCompareOp, s.cb, VK_COMPARE_OP_GREATER_OR_EQUAL),
    SAME(CmdSetCullMode, s.cb, VK_CULL_MODE_BACK_BIT),
    SAME(CmdSetFrontFace, s.cb, VK_FRONT_FACE_CLOCKWISE),
    SAME(CmdSetPrimitiveTopology, s.cb, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP),
    SAME(CmdSetStencilCompareMask, s.cb, VK_STENCIL_FACE_FRONT_BIT, 0x3C),
    SAME(CmdSetStencilWriteMask, s.cb, VK_STENCIL_FACE_BACK_BIT, 0xF0),
    SAME(CmdSetStencilReference, s.cb, VK_STENCIL_FACE_FRONT_AND_BACK, 7),
    SAME(CmdSetStencilOp, s.cb, VK_STENCIL_FACE_FRONT_BIT, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_REPLACE,
         VK_STENCIL_OP_INCREMENT_AND_WRAP, VK_COMPARE_OP_LESS),
    SAME(CmdResetQueryPool, s.cb, (VkQueryPool)0x9900, 4, 60),
    SAME(CmdWriteTimestamp2, s.cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, (VkQueryPool)0x9900, 17),
    SAME(ResetQueryPool, DEVICE, (VkQueryPool)0x9900, 0, 64),
    SAME(CmdCopyQueryPoolResults, s.cb, (VkQueryPool)0x9900, 2, 6, (VkBuffer)0x5500, 64, 8,
         VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
    SAME(CmdFillBuffer, s.cb, (VkBuffer)0x5500, 256, 4096, 0xA5A5A5A5u),
    SAME(CmdSetBlendConstants, s.cb, s.blend),
    SAME(CmdBindPipeline, s.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipeline)0xABC0),
    SAME(CmdDraw, s.cb, 3, 2, 1, 9),
    SAME(CmdDrawIndexed, s.cb, 36, 4, 6, -12, 2),
    SAME(CmdBindVertexBuffers, s.cb, 1, 3, s.buf, s.off),
    SAME(CmdBindDescriptorSets, s.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, (VkPipelineLayout)0x4400, 1, 3, s.sets, 2, s.dyn),
    SAME(CmdBindDescriptorSets, s.cb, VK_PIPELINE_BIND_POINT_COMPUTE, (VkPipelineLayout)0x4400, 0, 2, s.sets, 0, nullptr),
    SAME(CmdPushConstants, s.cb, (VkPipelineLayout)0x4400, VK_SHADER_STAGE_FRAGMENT_BIT, 16, 52, s.push),
    SAME(CmdExecuteCommands, s.cb, 2, s.sec),
    SAME(CmdSetViewport, s.cb, 0, 3, s.vp),
    SAME(CmdSetScissor, s.cb, 1, 2, s.sc),
    SAME(CmdSetVertexInputEXT, s.cb, 2, s.vib, 3, s.via),
    SAME(CmdClearAttachments, s.cb, 2, s.ca, 3, s.cr),
    SAME(CmdCopyBuffer, s.cb, s.buf[0], s.buf[1], 2, s.bc),
    SAME(CmdCopyImage, s.cb, s.img[0], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.img[1],
         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, s.ic),
    SAME(CmdBlitImage, s.cb, s.img[0], VK_IMAGE_LAYOUT_GENERAL, s.img[1], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, s.ib,
         VK_FILTER_LINEAR),
    SAME(CmdResolveImage, s.cb, s.img[0], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.img[1], VK_IMAGE_LAYOUT_GENERAL, 2,
         s.ir),
    SAME(CmdCopyBufferToImage, s.cb, s.buf[2], s.img[1], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, s.bic),
    SAME(CmdCopyImageToBuffer, s.cb, s.img[0], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.buf[1], 2, s.bic),
    SAME(CmdClearColorImage, s.cb, s.img[0], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &s.cc, 2, s.rng),
    SAME(CmdClearDepthStencilImage, s.cb, s.img[1], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &s.cds, 1, s.rng),
    SAME(CmdPipelineBarrier2, s.cb, &s.dep),
    SAME(CmdBeginRendering, s.cb, &s.ri),
    SAME(UpdateDescriptorSets, DEVICE, 3, s.w, 0, nullptr),
    SAME(ResetCommandBuffer, s.cb, 0),
    SAME(EndCommandBuffer, s.cb),
    {"BeginCommandBuffer", [](S& s) { rec_vkBeginCommandBuffer(s.cb, nullptr); },
     [](S& s) {
         // The wrapper is called with a null pointer and has to supply this begin structure
         // itself, so the expected call is written out by hand.
         VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                     VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
         g_rec_vk.BeginCommandBuffer(s.cb, &bi);
     }},
    SAME(QueueSubmit2, QUEUE, 1, &s.si, VK_NULL_HANDLE),
    SAME(QueuePresentKHR, QUEUE, &s.pi),
};

class RecordCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The second argument asks for a ring of 1 MiB. The recorder is started once and shared by
        // both tests.
        rect::start_recorder(true, 1);
    }
};

TEST_F(RecordCalls, TheReplayGetsTheOriginalArgumentsAfterTheCallerOverwroteThem) {
    ASSERT_TRUE(rec_on());
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        S s;
        fill(s, 7);
        rect::reset_capture();
        // The direct call runs on this thread and writes the same capture the replay writes, so it
        // may only run while the recorder has nothing pending.
        c.expect(s);
        std::string direct = rect::g_cap;
        // Two empty captures would compare equal, so a case that captures nothing has to fail
        // here.
        ASSERT_FALSE(direct.empty());

        fill(s, 7);
        rect::reset_capture();
        c.record(s);
        // Done before the drain, while the packet may still be waiting. A wrapper that kept a
        // pointer would then replay 0xCD bytes.
        memset(&s, 0xCD, sizeof s);
        // Waits for the recorder thread to finish the replay; the capture may not be read before
        // that.
        rec_drain();
        EXPECT_EQ(rect::g_cap, direct);

        // A different caller state gives a different call, so the comparison has teeth.
        fill(s, 8);
        rect::reset_capture();
        c.expect(s);
        // ResetQueryPool takes only the fixed device and literals, so nothing in its text can
        // change with the seed.
        if (strcmp(c.what, "CmdEndRendering") != 0 && strcmp(c.what, "ResetQueryPool") != 0) {
            EXPECT_NE(rect::g_cap, direct);
        }
    }
}

TEST_F(RecordCalls, PacketsReplayInRecordingOrderAcrossManyCalls) {
    ASSERT_TRUE(rec_on());
    S s;
    // Filled once and left alone, because this test is about order and number; the overwriting is
    // covered by the test above.
    fill(s, 3);
    rect::reset_capture();
    std::string direct;
    // 200 rounds of the 51 cases make 10200 calls.
    for (int round = 0; round < 200; round++)
        for (const Case& c : k_cases) c.expect(s);
    // Copied out before the reset below clears the capture.
    direct = rect::g_cap;
    rect::reset_capture();
    for (int round = 0; round < 200; round++)
        for (const Case& c : k_cases) c.record(s);
    rec_drain();
    // The lengths are compared first, so a lost or doubled packet shows up as two readable
    // numbers.
    EXPECT_EQ(rect::g_cap.size(), direct.size());
    // Compared as a plain condition, because EXPECT_EQ would print both long strings on a failure.
    EXPECT_TRUE(rect::g_cap == direct);
}

}  // namespace
