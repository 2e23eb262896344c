// Blended uniform data against a CPU reference: rotation blocks slerped, switched or moved as a
// screw about their pivot, and the element rules for counters, wraps, toggles and switches.
#include "nvn/interp/blend.h"
#include "nvn/interp/rot.h"
#include "interp_test_util.h"

namespace {

// The reference pose of a block turned by deg about z around the point (px, py, 0).
std::vector<float> orbit_block(double deg, float px, float py) {
    double a = deg * M_PI / 180, c = std::cos(a), s = std::sin(a);
    float tx = (float)(px - (c * px - s * py)), ty = (float)(py - (s * px + c * py));
    return turn_block(deg, tx, ty, 0);
}

void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
    ASSERT_GE(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); i++) EXPECT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

class InterpBlend : public InterpTest {
protected:
    // Three frames of one draw with one entry; prepares t and returns what the replay hands.
    std::vector<float> blend3(u8 kind, u8 slot, const std::vector<float>& e, const std::vector<float>& p,
                              const std::vector<float>& c, float t) {
        auto frame = [&](const std::vector<float>& v) {
            TDraw d = object(1, turn_block(0));
            d.entries.push_back({kind, slot, v});
            return std::vector<TDraw>{d};
        };
        record(frame(e));
        interp_frame_rotate();
        record(frame(p));
        interp_frame_rotate();
        bool ok = record(frame(c));
        EXPECT_TRUE(ok);
        if (!ok || !interp_prepare(t)) return {};
        return replayed(frame(c), 0, 1);
    }
};

TEST_F(InterpBlend, ANinetyDegreeTurnIsSlerped) {
    std::vector<float> a = turn_block(0), b = turn_block(90);
    expect_near(blend3(INTERP_CBUF_VERTEX, 3, a, a, b, 0.5f), turn_block(45), 1e-5f, "half");
    SetUp();
    expect_near(blend3(INTERP_CBUF_VERTEX, 3, a, a, b, 0.25f), turn_block(22.5), 1e-5f, "quarter");
}

TEST_F(InterpBlend, ATurnAboutAPivotMovesAlongItsCircle) {
    std::vector<float> a = orbit_block(0, 3, 0), b = orbit_block(60, 3, 0);
    expect_near(blend3(INTERP_CBUF_VERTEX, 3, a, a, b, 0.5f), orbit_block(30, 3, 0), 1e-4f, "orbit");
}

TEST_F(InterpBlend, A120DegreeTurnSwitchesTheWholeBufferAtHalfway) {
    std::vector<float> a = turn_block(0), b = turn_block(120);
    a.resize(16, 1);
    b.resize(16, 3);
    std::vector<float> early = blend3(INTERP_CBUF_VERTEX, 3, a, a, b, 0.25f);
    expect_near(early, a, 0, "before halfway: the previous buffer");
    SetUp();
    expect_near(blend3(INTERP_CBUF_VERTEX, 3, a, a, b, 0.75f), b, 0, "after halfway: the current buffer");
}

TEST_F(InterpBlend, AReflectionIsNotARotationAndFollowsTheElementRules) {
    std::vector<float> e = turn_block(0), a = turn_block(0), b = turn_block(0);
    b[0] = -1.5f;  // x mirrored: negative determinant
    b[3] = 2;
    e[0] = 0;  // moving steadily: no discontinuity
    e[3] = -2;
    std::vector<float> got = blend3(INTERP_CBUF_VERTEX, 3, e, a, b, 0.5f);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_FLOAT_EQ(got[0], -0.25f);
    EXPECT_FLOAT_EQ(got[3], 1);
}

TEST_F(InterpBlend, AFragmentValueSwitchingOnShowsTheCurrentValues) {
    std::vector<float> e(8, 1), p(8, 1), c(8, 2);
    p[5] = 0;
    e[5] = 0;
    c[5] = 1;
    expect_near(blend3(INTERP_CBUF_FRAGMENT, 3, e, p, c, 0.5f), c, 0, "zero switch");
    EXPECT_EQ(interp_stats().zero_switched, 1u);
}

TEST_F(InterpBlend, ATranslationWithAnUnchangedRotationInterpolates) {
    std::vector<float> a = turn_block(30, 0), b = turn_block(30, 1), c = turn_block(30, 2);
    expect_near(blend3(INTERP_CBUF_VERTEX, 3, a, b, c, 0.5f), turn_block(30, 1.5f), 1e-5f, "translation");
}

// The moving sample quad's uniform block at frame n: cos, sin, -sin of 0.05 n, then its offset.
std::vector<float> quad_block(int n) {
    float c = std::cos(0.05f * n), s = std::sin(0.05f * n);
    std::vector<float> v = {c, s, -s, 0.4f * s, 0};
    v.resize(16, 0);
    return v;
}

// Per-object data lives from uniform buffer 2 on: a block there is blended, while a draw whose only
// data is in the scene's buffers 0 and 1 is paired with nothing and replays its current data.
TEST_F(InterpBlend, AQuadMovedThroughItsUniformBlockIsBlendedFromSlotTwoOn) {
    std::vector<float> mid = quad_block(2);
    for (size_t i = 0; i < mid.size(); i++) mid[i] = (mid[i] + quad_block(3)[i]) / 2;
    const struct {
        u8 slot;
        std::vector<float> want;
    } cases[] = {{2, mid}, {4, mid}, {0, quad_block(3)}, {1, quad_block(3)}};
    for (const auto& c : cases) {
        SetUp();
        auto frame = [&](int n) { return std::vector<TDraw>{TDraw{7, {{INTERP_CBUF_VERTEX, c.slot, quad_block(n)}}}}; };
        record(frame(1));
        interp_frame_rotate();
        record(frame(2));
        interp_frame_rotate();
        ASSERT_TRUE(record(frame(3))) << "slot " << int(c.slot);
        ASSERT_TRUE(interp_prepare(0.5f)) << "slot " << int(c.slot);
        expect_near(replayed(frame(3), 0, 0), c.want, 1e-6f, c.slot >= 2 ? "per-object block" : "scene block");
    }
}

TEST(InterpElementRules, MatchTheReference) {
    struct Case {
        const char* what;
        float xe, x0, x1;
        bool early;
        float t, want;
    } cases[] = {
        {"counter stepping evenly", 3, 4, 5, true, 0.5f, 4.5f},
        {"counter jumping: held", 3, 4, 7, true, 0.25f, 4},
        {"counter jumping: switched", 3, 4, 7, true, 0.75f, 7},
        {"wrapped fraction", 0.83f, 0.92f, 0.01f, true, 0.5f, 0.965f},
        {"toggle back", 2, 5, 2, true, 0.5f, 2},
        {"invalid previous", 0, NAN, 2, true, 0.5f, 2},
        {"huge value", 0, 2e7f, 2, true, 0.5f, 2},
        {"discontinuity", 1, 1.01f, 9.5f, true, 0.25f, 1.01f},
        {"plain", 0, 1.5f, 3.5f, false, 0.25f, 2},
        {"whole numbers without history", 0, 2, 6, false, 0.75f, 6},
    };
    for (const Case& c : cases) {
        BlendTally tally{};
        BlendElem e{c.x0, c.x1, c.xe, c.early, false};
        EXPECT_NEAR(interp_blend_element(e, c.t, &tally), c.want, 1e-5f) << c.what;
    }
}

TEST(InterpRotSplit, RejectsReflectionsShearAndCollapsedBlocks) {
    auto mat = [](std::initializer_list<double> v) {
        Mat3 m{};
        auto it = v.begin();
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) m.m[i][j] = *it++;
        return m;
    };
    struct Case {
        const char* what;
        Mat3 a;
        double tol;
        bool ok;
    } cases[] = {
        {"rotation with stretch", mat({0, -2, 0, 2, 0, 0, 0, 0, 3}), 0.02, true},
        {"reflection", mat({-1, 0, 0, 0, 1, 0, 0, 0, 1}), 0.35, false},
        {"collapsed", mat({1, 0, 0, 0, 1, 0, 0, 0, 1e-6}), 0.35, false},
        {"strong shear, tight", mat({1, 0.5, 0, 0, 1, 0, 0, 0, 1}), 0.02, false},
        {"strong shear, loose", mat({1, 0.5, 0, 0, 1, 0, 0, 0, 1}), 0.35, true},
        {"not finite", mat({NAN, 0, 0, 0, 1, 0, 0, 0, 1}), 0.35, false},
    };
    for (const Case& c : cases) {
        Mat3 r, s;
        bool ok = rot_split(c.a, c.tol, &r, &s);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (!ok) continue;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) {
                double v = 0;
                for (int k = 0; k < 3; k++) v += r.m[i][k] * s.m[k][j];
                EXPECT_NEAR(v, c.a.m[i][j], 1e-6) << c.what;
            }
    }
}

}  // namespace

// The screw about a pivot is used only for a real turn (more than 0.001 rad) whose pivot lies
// within 100 x (|T0| + |T1| + 1) of the origin; otherwise the translation blends on a straight
// line. Each case sits just inside or just outside one of the two gates.
TEST(InterpRotPlan, ThePivotGateHoldsAtItsBoundaries) {
    struct Case {
        const char* what;
        double rad, radius;  // a turn about z by rad around the point (radius, 0, 0)
        bool pivot;
    } cases[] = {
        {"pivot at 190 for a turn of 0.005 (limit 195)", 0.005, 190, true},
        {"pivot at 210 for a turn of 0.005 (limit 205)", 0.005, 210, false},
        {"a turn of 0.0012 rad", 0.0012, 10, true},
        {"a turn of 0.0008 rad", 0.0008, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> a = orbit_block(0, (float)c.radius, 0), b = orbit_block(c.rad * 180 / M_PI, (float)c.radius, 0);
        RotPlan p{};
        ASSERT_TRUE(rot_plan(a.data(), b.data(), nullptr, 0.02, 100, &p));
        ASSERT_EQ(p.kind, ROT_BLEND);
        EXPECT_EQ(p.pivot != 0, c.pivot);
        // Halfway: on the circle about the pivot, or halfway along the straight line.
        float out[12];
        rot_apply(p, a.data(), b.data(), 0.5f, out);
        std::vector<float> arc = orbit_block(c.rad * 90 / M_PI, (float)c.radius, 0);
        float want_x = c.pivot ? arc[3] : 0.5f * (a[3] + b[3]), want_y = c.pivot ? arc[7] : 0.5f * (a[7] + b[7]);
        EXPECT_NEAR(out[3], want_x, 2e-5f);
        EXPECT_NEAR(out[7], want_y, 2e-5f);
    }
}
