// The static render scales, the viewport, the result record and the "[scale]" log.
#include <cmath>
#include <string>

#include "frame_test_util.h"

namespace {

using ::testing::HasSubstr;

class Scale : public FrameTest {};

TEST_F(Scale, StaticModesGiveTheirScaleSizeAndViewport) {
    struct Case {
        const char* what;
        double w, h;
        i32 resolution;
        bool integrated;
        double alloc, vp_x, vp_y, vp_w, vp_h;
        int rw, rh;
    };
    const Case k_cases[] = {
        {"match at 2560x1440", 2560, 1440, 0, false, 4.0 / 3, 0, 0, 2560, 1440, 2560, 1440},
        {"match at 2560x1080 is pillar-boxed", 2560, 1080, 0, false, 1, 320, 0, 1920, 1080, 1920, 1080},
        {"8x at 3840x2160 stays under 16384", 3840, 2160, 8, false, 8, 0, 0, 3840, 2160, 15360, 8640},
        {"1x on an integrated GPU", 1920, 1080, 1, true, 2.0 / 3, 0, 0, 1920, 1080, 1280, 720},
        {"75%", 1920, 1080, RES_MODE_75, false, 0.75, 0, 0, 1920, 1080, 1440, 810},
        {"25%", 1920, 1080, RES_MODE_25, false, 0.25, 0, 0, 1920, 1080, 480, 270},
        {"50% letter-boxed", 1920, 1200, RES_MODE_50, false, 0.5, 0, 60, 1920, 1080, 960, 540},
        {"the dynamic mode is no fixed scale", 1920, 1080, RES_MODE_DYNAMIC, false, 1, 0, 0, 1920, 1080, 1920, 1080},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        g_settings.resolution = c.resolution;
        g_gpu_integrated = c.integrated;
        ScaleOutput o;
        double rh = output_scale(c.w, c.h, 0, 1.0, -1, -1, &o);
        g_gpu_integrated = false;
        EXPECT_NEAR(o.alloc_x, c.alloc, 1e-9);
        EXPECT_NEAR(o.alloc_y, c.alloc, 1e-9);
        EXPECT_NEAR(o.render_y, c.alloc, 1e-9);
        EXPECT_EQ(o.aspect, 1);
        EXPECT_NEAR(o.vp_x, c.vp_x, 1e-9);
        EXPECT_NEAR(o.vp_y, c.vp_y, 1e-9);
        EXPECT_NEAR(o.vp_w, c.vp_w, 1e-9);
        EXPECT_NEAR(o.vp_h, c.vp_h, 1e-9);
        int w, h;
        output_scale_render_size(&w, &h);
        EXPECT_EQ(w, c.rw);
        EXPECT_EQ(h, c.rh);
        EXPECT_EQ(rh, c.rh);
        EXPECT_EQ(output_scale_dynamic_state(), 0);
    }
}

TEST_F(Scale, AForcedScaleIsLimitedTo16384Pixels) {
    ScopedEnv env("YQVUZURA_SCALE", "10");
    output_scale_reset_for_test();
    ScaleOutput o;
    output_scale(3840, 2160, 0, 1.0, -1, -1, &o);
    EXPECT_NEAR(o.alloc_x, 16384.0 / 1920, 1e-9);
    EXPECT_NEAR(o.render_x * 1920, 16384, 1e-6);
}

TEST_F(Scale, ReshapingFillsTheWindowWithItsAspect) {
    ScaleOutput o;
    output_scale(2560, 1080, 1, 1.0, -1, -1, &o);
    EXPECT_NEAR(o.aspect, (2560.0 / 1080) / (16.0 / 9), 1e-9);
    EXPECT_NEAR(o.alloc_y, 1, 1e-9);
    EXPECT_NEAR(o.alloc_x, o.aspect, 1e-9);
    EXPECT_EQ(o.vp_w, 2560);
    EXPECT_EQ(o.vp_x, 0);
}

TEST_F(Scale, TheLogHitchesThePacerOnlyOnAChange) {
    ScaleOutput a, b;
    output_scale(1920, 1080, 0, 1.0, -1, -1, &a);
    g_settings.resolution = 2;
    output_scale(1920, 1080, 0, 1.0, -1, -1, &b);
    auto frames = [](int n, double busy_ms) {
        for (int i = 0; i < n; i++) {
            g_fake.now += 20000000;
            g_fake.waits.blocked += 20000000 - (u64)(busy_ms * 1e6);
            pace_frame();
        }
    };
    testing::internal::CaptureStderr();
    pace_frame();
    output_scale_log(1, 1920, 1080, a);  // the first: logged, no hitch
    frames(5, 20);
    output_scale_log(2, 1920, 1080, a);  // unchanged: nothing
    frames(5, 20);
    output_scale_log(3, 1920, 1080, b);
    frames(20, 20);  // busy frames after the change stay out of the window
    frames(40, 5);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[scale] frame 1 drawable 1920x1080 -> render scale 1.000x1.000 (reshape 0)\n"));
    EXPECT_THAT(log, HasSubstr("[scale] frame 3 drawable 1920x1080 -> render scale 2.000x2.000 (reshape 0)\n"));
    EXPECT_EQ(log.find("[scale] frame 2"), std::string::npos);
    EXPECT_THAT(log, HasSubstr("frames after a render scale change: 0 late, 20 busy\n"));
}

TEST_F(Scale, TheFirstCallRecordsSettingsAndLaterChangesReachThePacer) {
    g_settings.upscaler = 2;
    ScaleOutput o;
    output_scale(1920, 1080, 0, 1.0, -1, -1, &o);
    EXPECT_EQ(g_fake.budget_resets, 0);
    g_settings.upscaler = 0;
    g_settings.antialias = 1;
    output_scale(1920, 1080, 0, 1.1, -1, -1, &o);
    EXPECT_EQ(g_fake.budget_resets, 2);
    g_settings.fps_target = FPS_TARGET_30;  // not dynamic: no change to report
    output_scale(1920, 1080, 0, 1.2, -1, -1, &o);
    EXPECT_EQ(g_fake.budget_resets, 2);
    g_settings.dynamic_resolution = true;
    output_scale(1920, 1080, 0, 1.3, -1, -1, &o);
    EXPECT_EQ(g_fake.budget_resets, 3);
}

TEST_F(Scale, ShadowAndAmbientOcclusionScales) {
    const double k_shadow[] = {1, 0.5, 1, 2, 3, 4};
    for (int s = 0; s < 6; s++) {
        g_settings.shadows = s;
        EXPECT_EQ(output_scale_shadow(), k_shadow[s]) << s;
        EXPECT_EQ(output_scale_shadow_off(), s == 0);
    }
    EXPECT_TRUE(output_scale_is_shadow_map(1, 1, 2048, 2048, 53, true));
    EXPECT_FALSE(output_scale_is_shadow_map(1, 2, 2048, 2048, 53, true));
    EXPECT_FALSE(output_scale_is_shadow_map(1, 1, 2048, 2048, 53, false));
    g_settings.ambient_occlusion = 1;
    EXPECT_EQ(output_scale_ao(0.4), 1);
    EXPECT_EQ(output_scale_ao(0.75), 1.5);
    EXPECT_EQ(output_scale_ao(3), 2);
    g_settings.ambient_occlusion = 0;
    EXPECT_EQ(output_scale_ao(3), 1);
}

TEST_F(Scale, TheThermalStateIsClamped) {
    output_scale_thermal(7);
    EXPECT_EQ(output_scale_thermal_state(), 3);
    output_scale_thermal(-2);
    EXPECT_EQ(output_scale_thermal_state(), 0);
}

}  // namespace
