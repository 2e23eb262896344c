// Scripted input: the parsers, the game-input script against presented frames, the host-input
// script's pushed events (typing, pad buttons) and held input, the capture script, the recording
// frames and the filter that shuts out the user's own input.
#include "tests/media/input_test_util.h"

#include <cstdlib>
#include <string>

#include "media/input_script.h"

INPUT_TEST_NEIGHBOURS

namespace {

using namespace input_test;

TEST(InputScript, GameItemsHoldForTheirFrames) {
    struct Case {
        const char* script;
        u64 frame;
        u64 buttons;
        i32 lx, ly, rx, ry;
    };
    const Case cases[] = {
        {"100:A:5", 99, 0, 0, 0, 0, 0},
        {"100:A:5", 100, INPUT_A, 0, 0, 0, 0},
        {"100:A:5", 104, INPUT_A, 0, 0, 0, 0},
        {"100:A:5", 105, 0, 0, 0, 0, 0},
        {"100:A", 109, INPUT_A, 0, 0, 0, 0},
        {"100:A", 110, 0, 0, 0, 0, 0},
        {"1:DOWN:3,2:PLUS:3", 2, INPUT_DOWN | INPUT_PLUS, 0, 0, 0, 0},
        {"0:STICK_45:9", 3, 0, 23170, 23170, 0, 0},
        {"0:STICK_90:9", 3, 0, 0, 32767, 0, 0},
        {"0:STICK_180:9", 3, 0, -32767, 0, 0, 0},
        {"0:STICK_UP:9,0:STICK_LEFT:9,0:RSTICK_DOWN:9", 3, 0, -32767, 32767, 0, -32767},
        {"0:STICK_UP:9,0:STICK_DOWN:9", 3, 0, 0, -32767, 0, 0},
        {"0:RSTICK_RIGHT:9,0:RSTICK_UP:9", 3, 0, 0, 0, 32767, 32767},
        {"0:NOPE:9,x:A:9,,5,0:a:9,0:ZR:9", 3, INPUT_ZR, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " at " + std::to_string(c.frame));
        bool cut = true;
        GameState st = input_game_script_at(input_game_script_parse(c.script, &cut), c.frame);
        EXPECT_FALSE(cut);
        EXPECT_EQ(st.buttons, c.buttons);
        EXPECT_EQ(st.axes[0], c.lx);
        EXPECT_EQ(st.axes[1], c.ly);
        EXPECT_EQ(st.axes[2], c.rx);
        EXPECT_EQ(st.axes[3], c.ry);
    }
}

TEST(InputScript, ALongScriptIsCutAtAnItemBoundary) {
    std::string s;
    int n = 0;
    while (s.size() < INPUT_SCRIPT_BUFFER + 100) s += std::to_string(n++) + ":A:1,";
    bool cut = false;
    std::vector<GameItem> items = input_game_script_parse(s.c_str(), &cut);
    EXPECT_TRUE(cut);
    ASSERT_FALSE(items.empty());
    // Every kept item is whole: the last one is the item that ended before the limit.
    std::string kept;
    for (size_t i = 0; i < items.size(); i++) kept += std::to_string(items[i].start) + ":A:1,";
    EXPECT_LT(kept.size(), INPUT_SCRIPT_BUFFER);
    EXPECT_EQ(s.compare(0, kept.size(), kept), 0);
    EXPECT_EQ(items.back().duration, 1u);
}

TEST(InputScript, HostAndBindItemsAndRecordingFrames) {
    std::vector<HostItem> h = input_host_script_parse("5:key:Left Shift:3,7:type:Hi,x,9:pad,12:sdlpad:south");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].kind, "key");
    EXPECT_EQ(h[0].arg, "Left Shift");
    EXPECT_EQ(h[0].duration, 3u);
    EXPECT_EQ(h[1].duration, 10u);
    EXPECT_EQ(h[2].start, 12u);
    std::vector<BindItem> b = input_bind_script_parse("10:pad:a:south,20:reset:key,30:pad:menu2:clear,1:pad");
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].arg, "south");
    EXPECT_EQ(b[1].device, "reset");
    EXPECT_EQ(b[2].subject, "menu2");
    struct Case {
        const char* text;
        bool on;
        u32 start, length;
    };
    const Case cases[] = {{"300", true, 300, 600}, {"300:60", true, 300, 60}, {"0", false, 0, 0},
                          {nullptr, false, 0, 0},  {"x", false, 0, 0}};
    for (const Case& c : cases) {
        u32 s = 0, l = 0;
        EXPECT_EQ(input_record_at_parse(c.text, &s, &l), c.on) << (c.text ? c.text : "null");
        if (c.on) {
            EXPECT_EQ(s, c.start);
        }
        if (c.on) {
            EXPECT_EQ(l, c.length);
        }
    }
}

TEST(InputScript, ShotNamesStayInTheBuildFolder) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {{"title", true},  {"a/b", false}, {"..", false}, {"x..y", false},
                          {"", false},      {std::string(245, 'n'), true}, {std::string(246, 'n'), false}};
    for (const Case& c : cases) {
        char out[256];
        EXPECT_EQ(input_shot_path(c.name.c_str(), out, sizeof out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(std::string(out), "build/" + c.name + ".png");
        }
    }
}

struct Scripted : SdlInput {
    void SetUp() override {
        for (const char* v : {"YQVUZURA_INPUT", "YQVUZURA_HOST_INPUT", "YQVUZURA_BIND_TEST",
                              "YQVUZURA_NO_USER_INPUT", "YQVUZURA_RECORD_AT"})
            unsetenv(v);
        SdlInput::SetUp();
    }
    void TearDown() override {
        for (const char* v : {"YQVUZURA_INPUT", "YQVUZURA_HOST_INPUT", "YQVUZURA_BIND_TEST",
                              "YQVUZURA_NO_USER_INPUT", "YQVUZURA_RECORD_AT"})
            unsetenv(v);
        input_script_rearm();
        SdlInput::TearDown();
    }
    static void run(const char* name, const char* value) {
        setenv(name, value, 1);
        input_script_rearm();
    }
};

struct Seen {
    std::vector<std::string> events;
};

bool SDLCALL watch(void* user, SDL_Event* e) {
    auto* s = static_cast<Seen*>(user);
    char line[64];
    switch (e->type) {
        case SDL_EVENT_KEY_DOWN:
        case SDL_EVENT_KEY_UP:
            snprintf(line, sizeof line, "%s %s%s %x", e->type == SDL_EVENT_KEY_DOWN ? "down" : "up",
                     SDL_GetScancodeName(e->key.scancode), e->key.mod & SDL_KMOD_LSHIFT ? "+shift" : "",
                     e->key.which);
            break;
        case SDL_EVENT_TEXT_INPUT: snprintf(line, sizeof line, "text %s %x", e->text.text, e->text.windowID); break;
        default: return true;
    }
    s->events.push_back(line);
    return true;
}

TEST_F(Scripted, TypingGivesKeyTextKeyForEachCharacter) {
    run("YQVUZURA_HOST_INPUT", "4:type:Hi{Return}");
    Seen seen;
    SDL_AddEventWatch(watch, &seen);
    testing::internal::CaptureStderr();
    for (u64 f = 1; f <= 6; f++) input_frame(f);
    std::string log = testing::internal::GetCapturedStderr();
    pump();
    SDL_RemoveEventWatch(watch, &seen);
    const std::vector<std::string> want = {"down H+shift 7e57", "text H 7e57", "up H+shift 7e57",
                                           "down I 7e57",       "text i 7e57", "up I 7e57",
                                           "down Return 7e57",  "up Return 7e57"};
    EXPECT_EQ(seen.events, want);
    EXPECT_NE(log.find("[input] test: typing \"Hi{Return}\"\n"), std::string::npos) << log;
}

TEST_F(Scripted, ARealPadIsDroppedWhileAScriptedPressPasses) {
    run("YQVUZURA_HOST_INPUT", "3:sdlpad:east:2");
    VirtualPad pad(k_pads[XBOX]);
    pump();
    g_n.presented = 1;
    pad.button(SDL_GAMEPAD_BUTTON_NORTH, true);  // the user's own press: X
    pump();
    for (u64 f = 1; f <= 3; f++) input_frame(f);
    pump();
    g_n.presented = 3;
    EXPECT_EQ(read_pad().buttons & (INPUT_A | INPUT_X), 0u);
    // The pushed press and release reach the latch: the game sees one A, never the user's X.
    input_frame(5);
    pump();
    g_n.presented = 5;
    EXPECT_EQ(read_pad().buttons & (INPUT_A | INPUT_X), INPUT_A);
    g_n.presented = 6;
    EXPECT_EQ(read_pad().buttons & (INPUT_A | INPUT_X), 0u);
}

TEST_F(Scripted, TheFilterDropsUserInputOnlyInAScriptedRun) {
    struct Case {
        u32 type;
        u32 which;
        bool dropped;
    };
    const Case cases[] = {
        {SDL_EVENT_KEY_DOWN, 1, true},         {SDL_EVENT_KEY_DOWN, INPUT_TEST_DEVICE, false},
        {SDL_EVENT_GAMEPAD_BUTTON_DOWN, 5, true}, {SDL_EVENT_GAMEPAD_BUTTON_UP, INPUT_TEST_DEVICE, false},
        {SDL_EVENT_GAMEPAD_AXIS_MOTION, 5, true}, {SDL_EVENT_MOUSE_MOTION, 0, true},
        {SDL_EVENT_MOUSE_WHEEL, INPUT_TEST_DEVICE, true}, {SDL_EVENT_GAMEPAD_ADDED, 5, true},
        {SDL_EVENT_JOYSTICK_BUTTON_DOWN, 5, true}, {SDL_EVENT_JOYSTICK_HAT_MOTION, 5, false},
        {SDL_EVENT_GAMEPAD_REMOVED, 5, false}, {SDL_EVENT_WINDOW_RESIZED, 0, false},
    };
    auto make = [](const Case& c) {
        SDL_Event e{};
        e.type = c.type;
        switch (c.type) {
            case SDL_EVENT_KEY_DOWN: e.key.which = c.which; break;
            case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
            case SDL_EVENT_GAMEPAD_BUTTON_UP: e.gbutton.which = c.which; break;
            case SDL_EVENT_GAMEPAD_AXIS_MOTION: e.gaxis.which = c.which; break;
            case SDL_EVENT_MOUSE_MOTION: e.motion.which = c.which; break;
            default: break;
        }
        return e;
    };
    for (const Case& c : cases) {
        SDL_Event e = make(c);
        EXPECT_FALSE(input_user_blocked(&e)) << "not a scripted run: " << c.type;
    }
    run("YQVUZURA_INPUT", "1:A");
    for (const Case& c : cases) {
        SDL_Event e = make(c);
        EXPECT_EQ(input_user_blocked(&e), c.dropped) << std::hex << c.type << " from " << c.which;
    }
    run("YQVUZURA_NO_USER_INPUT", "0");
    for (const Case& c : cases) {
        SDL_Event e = make(c);
        EXPECT_FALSE(input_user_blocked(&e)) << "user input wanted: " << c.type;
    }
}

TEST_F(Scripted, TheGameScriptIsReadOncePerRun) {
    run("YQVUZURA_INPUT", "100:A:5,0:STICK_45:1000");
    for (u64 f = 98; f <= 106; f++) {
        if (f == 102) setenv("YQVUZURA_INPUT", "0:B:1000", 1);  // a later change is not read
        input_frame(f);
        g_n.presented = f;
        NpadRecord r = read_pad();
        EXPECT_EQ(r.buttons & (INPUT_A | INPUT_B), f >= 100 && f <= 104 ? (unsigned)INPUT_A : 0u) << "frame " << f;
        EXPECT_EQ(r.lx, 23170);
        EXPECT_EQ(r.ly, 23170);
    }
}

TEST_F(Scripted, HeldHostInputDrivesKeysPadAndStick) {
    run("YQVUZURA_HOST_INPUT", "2:key:K:2,2:pad:rtrigger:2,2:lstick:100/-200:2,2:pad:nope:2");
    for (u64 f = 1; f <= 4; f++) {
        input_frame(f);
        g_n.presented = f;
        NpadRecord r = read_pad();
        bool on = f == 2 || f == 3;
        EXPECT_EQ(r.buttons & (INPUT_A | INPUT_ZR), on ? INPUT_A | INPUT_ZR : 0u) << f;
        EXPECT_EQ(r.lx, on ? 100 : 0);
        EXPECT_EQ(r.ly, on ? -200 : 0);
    }
}

TEST_F(Scripted, TheCaptureScriptBindsClearsAndResets) {
    run("YQVUZURA_BIND_TEST", "10:pad:x:dpad_up,20:pad:menu2:clear,110:pad:menu1:lshoulder+rshoulder,300:reset:pad");
    testing::internal::CaptureStderr();
    for (u64 f = 1; f <= 200; f++) input_frame(f);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_bind_pad[2], 11);
    EXPECT_EQ(g_bind_menu[1][0], -1);
    EXPECT_EQ(g_bind_menu[0][0], 9);
    EXPECT_EQ(g_bind_menu[0][1], 10);
    EXPECT_NE(log.find("[input] test: capture pad x\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[input] test: clear menu2 -> 1\n"), std::string::npos) << log;
    for (u64 f = 201; f <= 300; f++) input_frame(f);
    EXPECT_TRUE(bind_is_default(false));
}

TEST_F(Scripted, RecordingStartsAndStopsAtItsFrames) {
    run("YQVUZURA_RECORD_AT", "300:60");
    g_n.record_starts = g_n.record_stops = 0;
    for (u64 f = 1; f <= 400; f++) {
        input_frame(f);
        EXPECT_EQ(g_n.record_starts.load(), f >= 300 ? 1 : 0);
        EXPECT_EQ(g_n.record_stops.load(), f >= 360 ? 1 : 0);
    }
}

TEST_F(Scripted, WindowRequestsAndShots) {
    run("YQVUZURA_HOST_INPUT", "1:resize:800x600,1:move:-20/40,1:shot:title,2:shot:../../etc/x,3:resize:0x5");
    g_window_resize_request = 0;
    g_window_move_request = 0;
    memset(g_window_shot_request, 0, sizeof g_window_shot_request);
    for (u64 f = 1; f <= 3; f++) input_frame(f);
    EXPECT_EQ(g_window_resize_request, 800u << 16 | 600u);
    EXPECT_EQ(g_window_move_request, 1ull << 63 | (u64)(32768 - 20) << 16 | (32768 + 40));
    EXPECT_STREQ(g_window_shot_request, "build/title.png");
}

}  // namespace
