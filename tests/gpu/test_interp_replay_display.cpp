// In-between replays through the real executor on a device (lavapipe under validation): the
// frame's lists run again as they were submitted, even after the game rewrote its command memory
// once its fence passed, from the state the frame began with, and leave the executor's state as
// they found it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "nvn/interp/interp.h"
#include "gpu/device/device.h"
#include "gpu/exec/exec.h"
#include "gpu/interp/present.h"
#include "gpu/stats/stats.h"
#include "gpu/submit/submit.h"
#include "core/settings.h"
#include "tests/gpu/exec_display_util.h"

void backend_execute(NvnCmdHandle list);

namespace {

zvt::TempDir* g_dir;

class InterpReplayDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zvt::exec_display_suite_setup(&g_dir, "zv_interp_replay_"); }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
    void TearDown() override {
        renderer_flush();
        EXPECT_EQ(vk_validation_messages(), 0u) << "the validation layer stays silent";
    }
};

u64 ops(u32 op) { return g_rstat.op_counts[op].load(); }

TEST_F(InterpReplayDisplay, AReplayRunsTheListsAsSubmittedAfterTheGameRewroteThem) {
    g_settings.frame_interp = true;
    interp_frame_end(true);  // recording on from the next frame
    interp_frame_rotate();
    zvt::ListWriter w(0x7190000000ull);
    w.rec(NVN_OP_BARRIER);
    u8* colours[3];
    for (int i = 0; i < 3; i++) {
        colours[i] = w.rec(NVN_OP_BLEND_COLOR, NVN_CMD_SIZE_96);
        float c[4] = {0.1f * (float)(i + 1), 0, 0, 1};
        memcpy(colours[i] + NVN_CMD_PAYLOAD_AT, c, sizeof c);
    }
    w.rec(NVN_OP_END);
    float begin[4] = {0, 0.5f, 0, 1};
    memcpy(st.blend_color, begin, sizeof begin);
    backend_execute(w.handle());
    EXPECT_FLOAT_EQ(st.blend_color[0], 0.3f);

    // The game reuses its command memory for the next frame as soon as its fence passed.
    for (u8* r : colours) {
        u32 op = NVN_OP_LINE_WIDTH;
        memcpy(r, &op, 4);
        memset(r + NVN_CMD_PAYLOAD_AT, 0, 16);
    }
    float later[4] = {0, 0, 0.75f, 1};
    memcpy(st.blend_color, later, sizeof later);
    u64 blend0 = ops(NVN_OP_BLEND_COLOR), width0 = ops(NVN_OP_LINE_WIDTH);
    renderer_interp_replay();
    EXPECT_EQ(ops(NVN_OP_BLEND_COLOR) - blend0, 3u) << "the records as the frame executed them";
    EXPECT_EQ(ops(NVN_OP_LINE_WIDTH) - width0, 0u) << "not what the game wrote since";
    EXPECT_EQ(0, memcmp(st.blend_color, later, sizeof later)) << "the executor's state is restored";
    EXPECT_FALSE(interp_replaying());
    EXPECT_GT(interp_replay_ns(0), 0u);
    g_settings.frame_interp = false;
}

}  // namespace
