// The back end the NVN front end hands its work to: the device's, registered when it is linked in,
// or a scripted one, and the empty table when none is.
#include <gtest/gtest.h>

#include "nvn/backend.h"
#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "gpu/device/backend.h"
#include "gpu/device/device.h"

namespace {

// Puts back the table the test found, so no test leaves its own behind.
struct Backend : ::testing::Test {
    const NvnBackend* found = &nvn_backend();
    void TearDown() override { nvn_set_backend(found); }
};

TEST_F(Backend, TheLinkedDeviceIsTheFrontEndsBackEnd) {
    const NvnBackend& b = nvn_backend();
    EXPECT_EQ(b.init, &backend_init);
    EXPECT_EQ(b.execute, &backend_execute);
    EXPECT_EQ(b.present, &backend_present);
    EXPECT_EQ(b.present_now, &backend_present_now);
    EXPECT_EQ(b.seq_done, &renderer_seq_done);
    EXPECT_EQ(b.depth24_stencil8, &depth24_stencil8);
}

u64 s_executed;
void note_execute(NvnCmdHandle list) { s_executed = list; }
VkFormat d24_s8() { return VK_FORMAT_D24_UNORM_S8_UINT; }

TEST_F(Backend, AScriptedBackEndGetsTheWorkAndAnEmptyOneAnswersLikeADevicelessRun) {
    NvnBackend scripted = nvn_backend();
    scripted.execute = note_execute;
    scripted.depth24_stencil8 = d24_s8;
    nvn_set_backend(&scripted);
    nvn_backend().execute(0x1234);
    EXPECT_EQ(s_executed, 0x1234u);
    EXPECT_EQ(fmt_of(NVN_FORMAT_DEPTH24_STENCIL8), (u64)VK_FORMAT_D24_UNORM_S8_UINT);

    nvn_set_backend(nullptr);
    s_executed = 0;
    nvn_backend().execute(0x5678);
    EXPECT_EQ(s_executed, 0u);
    // Nothing runs, so every submission is done and no wait can hang.
    EXPECT_TRUE(nvn_backend().seq_done(~0ull));
    nvn_backend().wait_seq(99);
    EXPECT_EQ(nvn_backend().issued_seq(), 0u);
    // Format 53 as a device not made yet answers: the depth format every device holds.
    EXPECT_EQ(fmt_of(NVN_FORMAT_DEPTH24_STENCIL8), (u64)VK_FORMAT_D32_SFLOAT_S8_UINT);
}

}  // namespace
