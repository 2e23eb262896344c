// The launcher's pure decisions, as tables of facts and the choices they must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "launcher/launcher_decide.h"

namespace {

// Between the two thresholds the answer depends on the past: 0.4 is not a press coming from rest,
// yet 0.35 still counts as held after 0.6. This keeps a stick resting near one threshold from
// firing repeatedly.
TEST(LauncherStick, HysteresisPressesBeyondHalfAndReleasesOnlyBelowThreeTenths) {
    // One stick pushed and let back, step by step: (value, held after it).
    struct Step {
        float v;
        bool held;
    };
    const Step k_steps[] = {
        {0.4f, false},   // halfway: no press
        {0.6f, true},    // press
        {0.35f, true},   // held on the way back
        {0.25f, false},  // release
        {0.45f, false},  // below the press point again: still nothing
        {-0.6f, false},  // the other direction does not hold this one
    };
    // Each result feeds the next call, so the steps only make sense in the listed order.
    bool held = false;
    for (const Step& s : k_steps) {
        SCOPED_TRACE(s.v);
        held = launcher_stick_hold(held, s.v);
        EXPECT_EQ(held, s.held);
    }
}

// The rows are one continuous movement on a shared stick state, so their order matters. Easing
// back to -0.35 gives no D-pad event because left is still held; -0.25 then gives its release.
TEST(LauncherStick, AxisMotionGivesDpadChangesOnlyAndAnalogKeysEveryTime) {
    struct Case {
        const char* what;
        int axis;
        float v;
        ImGuiKey dpad;  // ImGuiKey_None: no D-pad change
        bool down;
    };
    const Case k_cases[] = {
        {"left x halfway", 0, -0.4f, ImGuiKey_None, false},
        {"left x pushed left", 0, -0.6f, ImGuiKey_GamepadDpadLeft, true},
        {"left x easing back", 0, -0.35f, ImGuiKey_None, false},
        {"left x released", 0, -0.25f, ImGuiKey_GamepadDpadLeft, false},
        {"left y pushed down", 1, 0.7f, ImGuiKey_GamepadDpadDown, true},
        {"left y pushed up at once", 1, -0.7f, ImGuiKey_GamepadDpadDown, false},
    };
    LauncherStick stick{};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // Four slots cover the largest motion here, a flip: one release, one press and the two
        // analog keys.
        LauncherKeyEvent ev[4];
        int n = launcher_axis_keys(&stick, c.axis, c.v, ev);
        int dpad = 0;
        for (int i = 0; i < n; i++)
            if (!ev[i].analog) {
                dpad++;
                // Only the named key's direction is compared. A flip also brings the opposite key,
                // which is why the count below is checked as at least one.
                if (c.dpad != ImGuiKey_None && ev[i].key == c.dpad) {
                    EXPECT_EQ(ev[i].down, c.down);
                }
            }
        if (c.dpad == ImGuiKey_None) {
            EXPECT_EQ(dpad, 0);
        } else {
            EXPECT_GE(dpad, 1);
        }
        // The analog pair of the axis comes every time, pressed beyond 0.3 with value 0.
        EXPECT_EQ(n - dpad, 2);
        // The left stick's analog keys carry no strength, so its motion reaches ImGui as plain
        // presses without a scroll amount.
        for (int i = 0; i < n; i++)
            if (ev[i].analog) {
                EXPECT_EQ(ev[i].value, 0.0f);
            }
    }
    // The flip from down to up releases down and presses up in one motion.
    EXPECT_TRUE(stick.held[2]);
    // Index 2 is up and index 3 is down; the last row pushed y to -0.7.
    EXPECT_FALSE(stick.held[3]);
}

TEST(LauncherStick, RightStickYScrollsWithItsValueAndOtherAxesGiveNothing) {
    LauncherStick stick{};
    LauncherKeyEvent ev[4];
    ASSERT_EQ(launcher_axis_keys(&stick, 3, -0.5f, ev), 2);
    EXPECT_EQ(ev[0].key, ImGuiKey_GamepadRStickUp);
    EXPECT_TRUE(ev[0].down);
    EXPECT_FLOAT_EQ(ev[0].value, 0.5f);
    EXPECT_EQ(ev[1].key, ImGuiKey_GamepadRStickDown);
    EXPECT_FALSE(ev[1].down);
    EXPECT_EQ(ev[1].value, 0.0f);
    // A drift of 0.05 lies in the dead zone: both events still come, but down is not pressed.
    ASSERT_EQ(launcher_axis_keys(&stick, 3, 0.05f, ev), 2);
    EXPECT_FALSE(ev[1].down);
    // Even a full push on these axes must give no event.
    for (int axis : {2, 4, 5, 6}) EXPECT_EQ(launcher_axis_keys(&stick, axis, 1.0f, ev), 0) << axis;
}

// The period is a billion nanoseconds divided by the rate, with the fraction dropped: 144 Hz gives
// 6,944,444. Zero, negative, NaN and a reported 1 Hz count as unknown and fall back to 60 Hz, so a
// bad rate can't stall the loop.
TEST(LauncherPacing, PeriodFollowsTheDisplayAndSixtyHertzWhenUnknown) {
    struct Case {
        float hz;
        u64 period;
    };
    const Case k_cases[] = {
        {0.0f, 16'666'666}, {1.0f, 16'666'666}, {NAN, 16'666'666}, {-5.0f, 16'666'666},
        {60.0f, 16'666'666}, {144.0f, 6'944'444}, {30.0f, 33'333'333},
    };
    for (const Case& c : k_cases) EXPECT_EQ(launcher_frame_period_ns(c.hz), c.period) << c.hz;
}

// A deadline up to and including one period ahead is slept to. Anything further off is taken for a
// clock that jumped, and the schedule restarts from now. After a stall the missed frames are
// dropped: at 20P with a deadline of 12P, the next one is 21P, not 13P.
TEST(LauncherPacing, SleepsOnlyToADeadlineWithinOnePeriod) {
    constexpr u64 P = 16'000'000;
    struct Case {
        const char* what;
        u64 now, next;
        // The sleep value is an absolute time, with 0 for no sleep. After a sleep, the returned
        // now is the deadline itself, so the next deadline stays on the same grid.
        u64 sleep, now_after, next_after;
    };
    const Case k_cases[] = {
        {"first frame", 5 * P, 0, 0, 5 * P, 6 * P},
        {"early", 10 * P, 10 * P + 3, 10 * P + 3, 10 * P + 3, 11 * P + 3},
        {"exactly one period ahead", 10 * P, 11 * P, 11 * P, 11 * P, 12 * P},
        {"more than a period ahead (clock went back)", 10 * P, 11 * P + 1, 0, 10 * P, 11 * P},
        {"late after a stall", 20 * P, 12 * P, 0, 20 * P, 21 * P},
        {"on time", 12 * P, 12 * P, 0, 12 * P, 13 * P},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        LauncherPace p = launcher_pace(c.now, c.next, P);
        EXPECT_EQ(p.sleep_until, c.sleep);
        EXPECT_EQ(p.now, c.now_after);
        EXPECT_EQ(p.next_frame, c.next_after);
    }
}

// The picture fills the display and the overhang is cut evenly from both ends. A 1600x1200 picture
// on 1920x1080 is scaled by 1.2 to a height of 1440, of which 1080 shows; the visible 0.75 leaves
// 0.125 off the top and the bottom. Without a picture size the full range is returned, which
// avoids dividing by zero.
TEST(LauncherTitle, CoverCropCutsTheLongerSideEqually) {
    struct Case {
        const char* what;
        // Picture width and height, then display width and height; only their ratios decide the
        // crop.
        float pw, ph, dw, dh;
        LauncherUv uv;
    };
    const Case k_cases[] = {
        {"same aspect", 1920, 1080, 1280, 720, {0, 0, 1, 1}},
        {"wider display crops top and bottom", 1600, 1200, 1920, 1080, {0, 0.125f, 1, 0.875f}},
        {"narrower display crops the sides", 1920, 1080, 1440, 1080, {0.125f, 0, 0.875f, 1}},
        {"portrait display", 1000, 1000, 500, 1000, {0.25f, 0, 0.75f, 1}},
        {"no picture size", 0, 0, 1280, 720, {0, 0, 1, 1}},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        LauncherUv uv = launcher_cover_uv(c.pw, c.ph, c.dw, c.dh);
        EXPECT_NEAR(uv.u0, c.uv.u0, 1e-5);
        EXPECT_NEAR(uv.v0, c.uv.v0, 1e-5);
        EXPECT_NEAR(uv.u1, c.uv.u1, 1e-5);
        EXPECT_NEAR(uv.v1, c.uv.v1, 1e-5);
    }
}

// Both sparkles repeat every 3.6 s, and the expected values follow a half sine. The first lasts
// 0.9 s from the cycle's start, so at 0.225 s it is sin(45 degrees) = 0.70711. The second lasts
// 0.7 s, peaks at 0.8 and starts 0.45 s before the cycle ends, so it runs over into the next one.
// Index 2 has no sparkle and stays at 0.
TEST(LauncherTitle, SparklesFlashOncePerCycleAndRestBetween) {
    struct Case {
        int which;
        double t;
        float strength;
    };
    const Case k_cases[] = {
        {0, 0.0, 0.0f},    {0, 0.45, 1.0f},   {0, 0.225, 0.70711f}, {0, 0.9, 0.0f},
        {0, 2.0, 0.0f},    {0, 3.6 + 0.45, 1.0f}, {0, 3.59, 0.0f},
        {1, 1.0, 0.0f},    {1, -0.45 + 3.6 + 0.35, 0.8f},        {1, 0.3, 0.0f},
        {1, 3.15, 0.0f},   {1, 3.6 - 0.45 + 0.175, 0.8f * 0.70711f},
        {2, 0.45, 0.0f},
    };
    for (const Case& c : k_cases)
        EXPECT_NEAR(launcher_sparkle_strength(c.which, c.t), c.strength, 1e-4) << c.which << " at " << c.t;
    // Dark for 2.7 s (the first) and 2.9 s (the second) of every 3.6 s cycle.
    for (int which = 0; which < 2; which++) {
        // Samples one whole cycle in 1 ms steps, beginning ten cycles in. A full cycle gives the
        // same count wherever the flash lies in it, even for the second one, which crosses the
        // boundary.
        int dark = 0;
        for (int i = 0; i < 3600; i++)
            if (launcher_sparkle_strength(which, 10 * 3.6 + i / 1000.0) <= 0.0f) dark++;
        // The tolerance of 2 covers rounding at the two edges of a flash.
        EXPECT_NEAR(dark, which == 0 ? 2700 : 2900, 2) << which;
    }
}

// Even points are the long tips, odd ones the notches between them. Size 10 at 0.5 puts the tips 5
// from the centre and the notches at 1.1, which is 22 percent of that.
TEST(LauncherTitle, SparkleStarAlternatesLongAndShortPoints) {
    ImVec2 pts[8];
    launcher_sparkle_points(ImVec2(100, 50), 10, 0.5f, 0.0f, pts);
    for (int i = 0; i < 8; i++) {
        float d = std::hypot(pts[i].x - 100, pts[i].y - 50);
        EXPECT_NEAR(d, i % 2 == 0 ? 5.0f : 1.1f, 1e-4) << i;
    }
    // At angle 0 the first tip points right. The next tip, two points on, is a quarter turn away
    // and points down, as y grows downwards.
    EXPECT_NEAR(pts[0].x, 105, 1e-4);
    EXPECT_NEAR(pts[2].y, 55, 1e-4);
}

TEST(LauncherTitle, GradientTextColourRunsFromTwentyToEightyFivePercent) {
    // Top 0xFF40D6FF down to 0xFF32A0FF over a 100-pixel font drawn at y = 10.
    const ImU32 top = 0xFF40D6FF, bottom = 0xFF32A0FF;
    // The blend runs from y = 10 + 20 to y = 10 + 85 and is clamped outside. At 62.5 it is (52.5 -
    // 20) / 65 = 0.5, so 0xD6 and 0xA0 meet at 0xBB, and 0x40 and 0x32 at 0x39.
    struct Case {
        float y;
        ImU32 colour;
    };
    const Case k_cases[] = {
        {10.0f, top},       {30.0f, top},    {62.5f, 0xFF39BBFF},  // halfway: each channel midway
        {95.0f, bottom},    {200.0f, bottom}, {-50.0f, top},
    };
    for (const Case& c : k_cases)
        EXPECT_EQ(launcher_fx_colour(top, bottom, c.y, 10.0f, 100.0f), c.colour) << c.y;
    // Alpha is mixed like the colour channels.
    EXPECT_EQ(launcher_fx_colour(0x00000000, 0xFE000000, 62.5f, 10.0f, 100.0f), 0x7F000000u);
}

// Families 3 and 4 share the names of 0 and 1. The negative family gets the same names as 2, so
// the tip has text even without a known controller.
TEST(LauncherTitle, MenuTipNamesTheButtonsOfTheControllerFamily) {
    struct Case {
        int family;
        const char* button;
        const char* chord;
    };
    const Case k_cases[] = {
        {0, "Home button", "Minus + Plus"},
        {1, "Xbox button", "View + Menu"},
        {2, "PlayStation button", "Create + Options"},
        {3, "Home button", "Minus + Plus"},
        {4, "Xbox button", "View + Menu"},
        {-1, "PlayStation button", "Create + Options"},
    };
    for (const Case& c : k_cases) {
        LauncherTipButtons t = launcher_tip_buttons(c.family);
        EXPECT_STREQ(t.button, c.button) << c.family;
        EXPECT_STREQ(t.chord, c.chord) << c.family;
    }
}

// The value is a frame number, optionally followed by a colon and a word. Without a positive frame
// the word is ignored, so "0:setup" gives the same result as an unset value. An unknown word, or
// "fail" without its number, keeps the frame and changes nothing else.
TEST(LauncherHooks, ShotValueGivesFrameScreenAndState) {
    struct Case {
        const char* value;
        // For the screen, the failure number and the tab, -1 means not given, since 0 could be a
        // real choice.
        int frame, screen;
        const char* state;  // the set flags, as letters: f tabs focus, p preparing, k skip ask,
                            // d delete, t tip, r recompiling, n notice, a aspect, b busy demo,
                            // x no background preparation
        int fail, tab;
    };
    const Case k_cases[] = {
        {nullptr, 0, -1, "", -1, -1},
        {"", 0, -1, "", -1, -1},
        {"abc", 0, -1, "", -1, -1},
        {"0:setup", 0, -1, "", -1, -1},
        {"5", 5, -1, "", -1, -1},
        {"30:setup", 30, LAUNCHER_SYSTEM, "", -1, -1},
        {"12:settings", 12, LAUNCHER_SETTINGS, "f", -1, -1},
        {"12:settings:3", 12, LAUNCHER_SETTINGS, "f", -1, 3},
        {"12:askdelete", 12, LAUNCHER_SETTINGS, "f", -1, -1},
        {"8:ios", 8, LAUNCHER_IOS, "", -1, -1},
        {"8:preparing", 8, LAUNCHER_SYSTEM, "pbx", -1, -1},
        {"8:skipask", 8, LAUNCHER_SYSTEM, "pkbx", -1, -1},
        {"8:fail7", 8, LAUNCHER_SYSTEM, "", 7, -1},
        {"8:fail", 8, -1, "", -1, -1},
        {"8:delete", 8, LAUNCHER_SYSTEM, "d", -1, -1},
        {"8:tip", 8, -1, "t", -1, -1},
        {"8:recompiling", 8, LAUNCHER_SYSTEM, "rbx", -1, -1},
        {"8:extracting", 8, -1, "b", -1, -1},
        {"8:notice", 8, -1, "n", -1, -1},
        {"8:aspect", 8, -1, "a", -1, -1},
        {"8:nonsense", 8, -1, "", -1, -1},
    };
    for (const Case& c : k_cases) {
        // The null row stands for an unset variable and needs a printable name.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        LauncherShot s = launcher_parse_shot(c.value);
        EXPECT_EQ(s.frame, c.frame);
        EXPECT_EQ(s.screen, c.screen);
        EXPECT_EQ(s.fail, c.fail);
        EXPECT_EQ(s.tab, c.tab);
        std::string got;
        const std::pair<char, bool> flags[] = {{'f', s.tabs_focus}, {'p', s.preparing}, {'k', s.skip_ask},
                                               {'d', s.confirm_delete}, {'t', s.tip}, {'r', s.recompiling},
                                               {'n', s.notice}, {'a', s.aspect}, {'b', s.test_busy},
                                               {'x', s.no_bg_prep}};
        for (auto [letter, on] : flags)
            if (on) got += letter;
        std::string want = c.state;
        // Both sides are sorted, so the letters in the table may stand in any order; "pkbx" is
        // compared as "bkpx".
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
    }
}

// The script is a comma-separated list of frame:key entries, and each call answers for one frame
// alone. A key pressed at frame 10 is released at 12, with nothing at 11. Entries can meet: at
// frame 7 the two buttons from frame 5 are released and esc is pressed, in script order. Names
// must match exactly, including case, and malformed entries are skipped without spoiling the rest.
TEST(LauncherHooks, KeyScriptPressesAtItsFrameAndReleasesTwoFramesLater) {
    struct Case {
        const char* script;
        int kf;
        std::string events;  // "key name/d" or "/u", joined by spaces
    };
    const Case k_cases[] = {
        {"10:down,20:enter", 9, ""},
        {"10:down,20:enter", 10, "down/d"},
        {"10:down,20:enter", 11, ""},
        {"10:down,20:enter", 12, "down/u"},
        {"10:down,20:enter", 20, "enter/d"},
        {"10:down,20:enter", 22, "enter/u"},
        {"5:enter,15:enter,25:enter", 15, "enter/d"},
        {"5:pa,5:pb,7:esc", 7, "pa/u pb/u esc/d"},
        {"3:enterx,3:Enter,3:,3,x:enter,:enter", 3, ""},
        {"3:left,,3:right", 3, "left/d right/d"},
        {"", 1, ""},
        {nullptr, 1, ""},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(std::string(c.script ? c.script : "(unset)") + " at " + std::to_string(c.kf));
        LauncherKeyEvent ev[8];
        int n = launcher_keys_at(c.script, c.kf, ev, 8);
        std::string got;
        for (int i = 0; i < n; i++) {
            // Stays "?" for a key missing from the name table, so such an event fails the
            // comparison instead of disappearing.
            const char* name = "?";
            for (const LauncherKeyName& k : k_launcher_keys)
                if (k.key == ev[i].key) name = k.name;
            if (!got.empty()) got += ' ';
            got += std::string(name) + (ev[i].down ? "/d" : "/u");
            EXPECT_FALSE(ev[i].analog);
        }
        EXPECT_EQ(got, c.events);
    }
}

// Covers the plain names as well as the short ones for the gamepad.
TEST(LauncherHooks, KeyNamesMapToTheirKeys) {
    const std::pair<const char*, ImGuiKey> k_expect[] = {
        {"left", ImGuiKey_LeftArrow},      {"right", ImGuiKey_RightArrow},    {"up", ImGuiKey_UpArrow},
        {"down", ImGuiKey_DownArrow},      {"enter", ImGuiKey_Enter},         {"esc", ImGuiKey_Escape},
        {"pl", ImGuiKey_GamepadDpadLeft},  {"pr", ImGuiKey_GamepadDpadRight}, {"pu", ImGuiKey_GamepadDpadUp},
        {"pd", ImGuiKey_GamepadDpadDown},  {"pa", ImGuiKey_GamepadFaceDown},  {"pb", ImGuiKey_GamepadFaceRight},
    };
    for (auto [name, key] : k_expect) {
        LauncherKeyEvent ev[1];
        std::string script = std::string("4:") + name;
        // Asserted because the event slot is filled only when the call reports one.
        ASSERT_EQ(launcher_keys_at(script.c_str(), 4, ev, 1), 1) << name;
        EXPECT_EQ(ev[0].key, key) << name;
    }
}

// Just one suffix is taken, and only from the end: "/a:move:fresh" asks for fresh on a folder
// named "/a:move". A colon elsewhere belongs to the path, so a drive letter survives. ":move"
// leaves an empty folder but still sets the flag.
TEST(LauncherHooks, DataPickTakesMoveOrFreshOnlyAsTheLastColonSuffix) {
    struct Case {
        const char* value;
        const char* folder;
        bool move, fresh;
    };
    const Case k_cases[] = {
        {"/home/u/data", "/home/u/data", false, false},
        {"/home/u/data:move", "/home/u/data", true, false},
        {"/home/u/data:fresh", "/home/u/data", false, true},
        {"C:/Games", "C:/Games", false, false},
        {"C:/Games:move", "C:/Games", true, false},
        {"/a:move/b", "/a:move/b", false, false},
        {"/a:moved", "/a:moved", false, false},
        {"/a:move:fresh", "/a:move", false, true},
        {":move", "", true, false},
        {"", "", false, false},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.value);
        LauncherDataPick d = launcher_parse_data_pick(c.value);
        EXPECT_TRUE(d.fits);
        EXPECT_STREQ(d.folder, c.folder);
        EXPECT_EQ(d.move, c.move);
        EXPECT_EQ(d.fresh, c.fresh);
    }
    std::string huge(5000, 'a');
    // A path too long for the result is reported as not fitting and leaves the folder empty, so a
    // shortened path can't be mistaken for the chosen one.
    LauncherDataPick d = launcher_parse_data_pick(huge.c_str());
    EXPECT_FALSE(d.fits);
    EXPECT_STREQ(d.folder, "");
}

// The paths are judged after resolving "." and "..", so "zv/x/.." is the folder itself and does
// not count as inside. Comparing a bare text prefix would wrongly accept "zv2", which is why the
// match has to end at a separator. Relative paths are refused, and so is one that climbs above the
// root, even though it names a place below the folder afterwards.
TEST(LauncherFiles, PathInsideMeansStrictlyBelowTheFolder) {
    struct Case {
        const char* path;
        bool inside;
    };
    const char* root = "/home/u/.local/share/zv";
    const Case k_cases[] = {
        {"/home/u/.local/share/zv/ios/build", true},
        {"/home/u/.local/share/zv/x", true},
        {"/home/u/.local/share/zv//x/", true},
        {"/home/u/.local/share/zv", false},
        {"/home/u/.local/share/zv/", false},
        {"/home/u/.local/share/zv/.", false},
        {"/home/u/.local/share/zv/x/..", false},
        {"/home/u/.local/share/zv/../zv", false},
        {"/home/u/.local/share/zv/../zv2/x", false},
        {"/home/u/.local/share/zv2", false},
        {"/home/u/.local/share", false},
        {"/", false},
        {"", false},
        {"relative/zv/x", false},
        {"/../../home/u/.local/share/zv/x", false},
    };
    for (const Case& c : k_cases) EXPECT_EQ(launcher_path_inside(c.path, root), c.inside) << c.path;
    // A null on either side gives false, so a caller without a folder gets a refusal.
    EXPECT_FALSE(launcher_path_inside("/x", nullptr));
    EXPECT_FALSE(launcher_path_inside(nullptr, root));
}

}  // namespace
