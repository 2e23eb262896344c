// Keyboard and virtual gamepads through the event loop's calls into the controller state the game
// reads: the press latch, opposite keys, the active pad and its takeover and removal, triggers as
// buttons, the cursor, input_reset, prompt families and the 40-byte records.
#include "tests/media/input_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "media/input_script.h"
#include "guest/hle/hle.h"
#include "core/settings.h"

INPUT_TEST_NEIGHBOURS

namespace {

using namespace input_test;

struct InputPads : SdlInput {};

constexpr SDL_Scancode SC_A_BUTTON = SDL_SCANCODE_K;  // game A by default

// A press that comes and goes between two reads is kept until the frame that reads it is over. In
// the first row the tap is read at frame 7 and gone at 8; in the second both reads fall in frame 7
// and see it. Without the latch the game would miss a quick tap.
TEST_F(InputPads, ATapWithinOneFrameIsReadForExactlyThatFrame) {
    struct Case {
        const char* what;
        bool read_between;  // the game reads while the key is down
        u64 frame_a, frame_b;
        bool seen_a, seen_b;
    };
    const Case cases[] = {
        {"tap between two reads: seen for the frame, gone at the next", false, 7, 8, true, false},
        {"tap: every read of the same frame sees it", false, 7, 7, true, true},
        {"held across a read: the release is not a tap", true, 7, 7, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_n.presented = c.frame_a;
        // Read once at frame_a so that the latch has nothing left over from the row before.
        read_pad();
        key(SC_A_BUTTON, true);
        // Once the game has read the key as down, the press counts as seen, so the release takes
        // effect in the same frame.
        if (c.read_between) {
            EXPECT_EQ(read_pad().buttons & INPUT_A, INPUT_A);
        }
        key(SC_A_BUTTON, false);
        EXPECT_EQ((read_pad().buttons & INPUT_A) != 0, c.seen_a);
        g_n.presented = c.frame_b;
        EXPECT_EQ((read_pad().buttons & INPUT_A) != 0, c.seen_b);
        g_n.presented = c.frame_b + 1;
        EXPECT_EQ(read_pad().buttons & INPUT_A, 0u);
    }
}

// Opposite directions add up to zero. A key gives 32767 either way, not -32768, with up as
// positive: W is 32767 on ly and keypad 5 is -32767 on ry. The sticks are independent, as W with S
// leaves keypad 6 at full.
TEST_F(InputPads, OppositeKeysCancel) {
    struct Case {
        std::vector<SDL_Scancode> held;
        i32 lx, ly, rx, ry;
    };
    const Case cases[] = {
        {{SDL_SCANCODE_A, SDL_SCANCODE_D}, 0, 0, 0, 0},
        {{SDL_SCANCODE_D}, 32767, 0, 0, 0},
        {{SDL_SCANCODE_A}, -32767, 0, 0, 0},
        {{SDL_SCANCODE_W, SDL_SCANCODE_S, SDL_SCANCODE_KP_6}, 0, 0, 32767, 0},
        {{SDL_SCANCODE_W, SDL_SCANCODE_KP_5}, 0, 32767, 0, -32767},
    };
    for (const Case& c : cases) {
        for (SDL_Scancode sc : c.held) key(sc, true);
        NpadRecord r = read_pad();
        EXPECT_EQ(r.lx, c.lx);
        EXPECT_EQ(r.ly, c.ly);
        EXPECT_EQ(r.rx, c.rx);
        EXPECT_EQ(r.ry, c.ry);
        for (SDL_Scancode sc : c.held) key(sc, false);
    }
}

// A stick needs more than 24000 either way to take over, so 24001 does and 24000 does not, and the
// active pad must be idle: no button held and its stick under 8000. A button press takes over even
// from a busy pad.
TEST_F(InputPads, AnotherPadTakesOverOnlyWhileTheActiveOneIsIdle) {
    struct Case {
        const char* what;
        int active_button;  // held on the active pad, -1 none
        i16 active_stick;   // the active pad's left X
        bool by_button;     // the other pad presses a button instead of moving its stick
        i16 other_axis;
        bool takes_over;
    };
    const Case cases[] = {
        {"drift below the threshold", -1, 0, false, 24000, false},
        {"full deflection while idle", -1, 0, false, 24001, true},
        {"negative full deflection while idle", -1, 0, false, -24001, true},
        {"active pad holds a button", SDL_GAMEPAD_BUTTON_EAST, 0, false, 32767, false},
        {"active pad's stick outside the dead zone", -1, 8000, false, 32767, false},
        {"active pad's stick inside the dead zone", -1, 7999, false, 32767, true},
        {"a button press takes over at once", SDL_GAMEPAD_BUTTON_EAST, 20000, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualPad first(k_pads[XBOX]);
        pump();
        ASSERT_EQ(input_active_pad(), first.id);
        VirtualPad second(k_pads[PLAYSTATION]);
        pump();
        ASSERT_EQ(input_active_pad(), first.id);
        if (c.active_button >= 0) first.button(c.active_button, true);
        first.axis(SDL_GAMEPAD_AXIS_LEFTX, c.active_stick);
        // Pumped before the other pad moves, so the takeover is judged against the active pad's
        // new state.
        pump();
        if (c.by_button) second.button(SDL_GAMEPAD_BUTTON_NORTH, true);
        else second.axis(SDL_GAMEPAD_AXIS_LEFTX, c.other_axis);
        pump();
        EXPECT_EQ(input_active_pad(), c.takes_over ? second.id : first.id);
        EXPECT_EQ(input_pad_family(), c.takes_over ? PLAYSTATION : XBOX);
        // Both pads go before the next row, which needs its own first pad to become the active
        // one.
        second.detach();
        first.detach();
        rest();
    }
}

// The second pad does nothing; the removal alone makes it active. The family changes with it, so
// the log names both the pad and the new prompts. Once no pad is left the last family stays, and
// the prompts do not change for lack of a pad.
TEST_F(InputPads, RemovingTheActivePadFallsBackToTheNextAndLogsTheNewPrompts) {
    VirtualPad first(k_pads[XBOX]);
    pump();
    VirtualPad second(k_pads[NINTENDO]);
    pump();
    ASSERT_EQ(input_active_pad(), first.id);
    ASSERT_EQ(input_pad_family(), XBOX);
    testing::internal::CaptureStderr();
    first.detach();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(input_active_pad(), second.id);
    EXPECT_EQ(input_pad_family(), NINTENDO);
    EXPECT_NE(log.find("[input] gamepad: Test Switch Pro\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[input] button prompts: Nintendo controller\n"), std::string::npos) << log;
    second.detach();
    EXPECT_FALSE(input_gamepad_connected());
    EXPECT_EQ(input_pad_family(), NINTENDO);
}

// SDL scales the virtual joystick's full-range axis onto the trigger's 0..32767: the raw value
// that SDL reports as exactly `want`.
i16 raw_for_trigger(VirtualPad& pad, SDL_GamepadAxis axis, i16 want) {
    SDL_Gamepad* g = SDL_GetGamepadFromID(pad.id);
    // raw is an int so it can go past 32767 and end the loop, which an i16 could not. A null
    // gamepad ends it at once and leads to the failure below.
    for (int raw = -32768; g && raw <= 32767; raw += 1) {
        i32 approx = (i32)((raw + 32768) / 2);
        if (approx < want - 4) {
            // Jumps close to the goal instead of trying each value. For 16000 the first pass adds
            // 15996 * 2 - 1 = 31991 to -32768, the loop's own step makes it -776, and there approx
            // is 15996 and single steps begin.
            raw += std::max(0, (want - 4 - approx) * 2 - 1);
            continue;
        }
        pad.axis(axis, (i16)raw);
        SDL_UpdateJoysticks();
        if (SDL_GetGamepadAxis(g, axis) == want) return (i16)raw;
        // SDL's value grows with the raw one, so once it is past the goal no later raw value can
        // match.
        if (SDL_GetGamepadAxis(g, axis) > want) break;
    }
    ADD_FAILURE() << "no raw value gives " << want;
    return 0;
}

// 16000 still counts as released and 16001 as pressed. Further travel to 30000 must not latch
// again, or the release would look like a tap the game had missed and ZL would show once more.
TEST_F(InputPads, TriggersPressAtTheThresholdAndOnlyOnce) {
    VirtualPad pad(k_pads[XBOX]);
    pump();
    i16 at16000 = raw_for_trigger(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16000);
    i16 at16001 = raw_for_trigger(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16001);
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
    pump();
    read_pad();  // takes the tap the search left
    g_n.presented = 3;
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, at16000);
    pump();
    EXPECT_EQ(read_pad().buttons & INPUT_ZL, 0u);
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, at16001);
    pump();
    EXPECT_EQ(read_pad().buttons & INPUT_ZL, INPUT_ZL);
    // Moving further is no second press: the release below is then no unseen tap.
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 30000);
    pump();
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768);
    pump();
    EXPECT_EQ(read_pad().buttons & INPUT_ZL, 0u);
    pad.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
    pump();
    EXPECT_EQ(read_pad().buttons & (INPUT_ZL | INPUT_ZR), INPUT_ZR);
}

// The steps share one cursor state and depend on their order. Modifiers and auto-repeat do not
// hide the cursor, a fresh press of K does. Mouse travel adds up: (3, -2) and (-1, 0) are not
// enough, and a further 0.5 brings it back. A stick hides it past 12000 in either direction; the
// wheel and a mouse button show it at once.
TEST_F(InputPads, TheCursorHidesForKeysAndPadsAndReturnsAfterRealMouseTravel) {
    struct Step {
        SDL_Event e;
        bool hidden_after;
    };
    auto ev = [](u32 type) {
        SDL_Event e{};
        e.type = type;
        return e;
    };
    auto keydown = [&](SDL_Scancode sc, bool repeat = false) {
        SDL_Event e = ev(SDL_EVENT_KEY_DOWN);
        e.key.scancode = sc;
        e.key.down = true;
        e.key.repeat = repeat;
        return e;
    };
    auto motion = [&](float dx, float dy) {
        SDL_Event e = ev(SDL_EVENT_MOUSE_MOTION);
        e.motion.xrel = dx;
        e.motion.yrel = dy;
        return e;
    };
    auto axis = [&](i16 v) {
        SDL_Event e = ev(SDL_EVENT_GAMEPAD_AXIS_MOTION);
        e.gaxis.value = v;
        return e;
    };
    const Step steps[] = {
        {ev(SDL_EVENT_MOUSE_BUTTON_DOWN), false},  // whatever an earlier test left
        {keydown(SDL_SCANCODE_LSHIFT), false}, {keydown(SDL_SCANCODE_RCTRL), false},
        {keydown(SDL_SCANCODE_LGUI), false},   {keydown(SDL_SCANCODE_K, true), false},
        {keydown(SDL_SCANCODE_K), true},       {motion(3, -2), true},
        {motion(-1, 0), true},                 {motion(0.5f, 0), false},
        {axis(12000), false},                  {axis(-12001), true},
        {ev(SDL_EVENT_MOUSE_WHEEL), false},    {ev(SDL_EVENT_GAMEPAD_BUTTON_DOWN), true},
        {ev(SDL_EVENT_MOUSE_BUTTON_DOWN), false},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        input_cursor_event(&s.e);
        EXPECT_EQ(input_cursor_hidden(), s.hidden_after);
    }
}

// The key stays down across the reset, which forgets it without waiting for a release. The later
// press has no release before it and must still count.
TEST_F(InputPads, AfterResetAHeldKeyNeedsANewPress) {
    key(SC_A_BUTTON, true);
    EXPECT_EQ(read_pad().buttons & INPUT_A, INPUT_A);
    input_reset();
    EXPECT_EQ(read_pad().buttons & INPUT_A, 0u);
    key(SC_A_BUTTON, true, true);  // auto-repeat of the same key
    key(SC_A_BUTTON, true);
    EXPECT_EQ(read_pad().buttons & INPUT_A, INPUT_A);
}

TEST_F(InputPads, AfterResetAHeldPadButtonIsDroppedAtTheNextIdleTick) {
    VirtualPad pad(k_pads[XBOX]);
    pump();
    pad.button(SDL_GAMEPAD_BUTTON_EAST, true);
    pump();
    EXPECT_EQ(read_pad().buttons & INPUT_A, INPUT_A);
    input_reset();
    input_pad_poll();
    // Moves to a new frame, where a press latched in the old one no longer counts.
    g_n.presented++;
    EXPECT_EQ(read_pad().buttons & INPUT_A, 0u);
}

// The pad's family follows YQVUZURA_PAD_TYPE and then the hardware, while the menu's family
// follows the prompts setting first. With ps, prompts 2 and a Nintendo pad, the menu shows Xbox
// and the pad counts as PlayStation. Prompts 0 lets the menu follow the pad.
TEST_F(InputPads, PadTypeOverridesThePadButNotThePromptsSetting) {
    struct Case {
        const char* env;  // null: unset
        int prompts;
        int pad;          // family of the connected pad
        int menu_family, pad_family;
    };
    const Case cases[] = {
        {"ps", 0, XBOX, PLAYSTATION, PLAYSTATION},
        {"playstation", 0, NINTENDO, PLAYSTATION, PLAYSTATION},
        {"xbox", 0, PLAYSTATION, XBOX, XBOX},
        {"nintendo", 0, XBOX, NINTENDO, NINTENDO},
        {"ps", 2, NINTENDO, XBOX, PLAYSTATION},
        {"ps", 1, XBOX, NINTENDO, PLAYSTATION},
        {nullptr, 0, PLAYSTATION, PLAYSTATION, PLAYSTATION},
        {nullptr, 3, XBOX, PLAYSTATION, XBOX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " prompts " + std::to_string(c.prompts));
        if (c.env) setenv("YQVUZURA_PAD_TYPE", c.env, 1);
        else unsetenv("YQVUZURA_PAD_TYPE");
        // Called after the environment changes and before the pad connects, so the pad is classed
        // under this row's value.
        input_script_rearm();
        g_settings.prompts = c.prompts;
        VirtualPad pad(k_pads[c.pad]);
        pump();
        EXPECT_EQ(input_menu_family(pad.id), c.menu_family);
        EXPECT_EQ(input_pad_family(), c.pad_family);
        pad.detach();
    }
    // The environment and the settings belong to the whole process, so they are put back for the
    // tests that follow.
    unsetenv("YQVUZURA_PAD_TYPE");
    input_script_rearm();
    g_settings.prompts = 0;
}

TEST_F(InputPads, FaceButtonsFollowTheirLabelsOnALabelledPad) {
    g_settings.face_buttons_by_label = true;
    VirtualPad pad(k_pads[XBOX]);
    pump();
    // The table still holds east for A, but this pad has its A label on south, so the host button
    // is south. Masking with both A and B below shows that south does not give B as well.
    EXPECT_EQ(bind_pad_host(0), BIND_SOUTH);
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    pump();
    EXPECT_EQ(read_pad().buttons & (INPUT_A | INPUT_B), INPUT_A);
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    pump();
    // Binding A by pressing south stores east, which reads back as south for this pad.
    bind_store_slot(BIND_PAD, 0, BIND_SOUTH);
    EXPECT_EQ(g_bind_pad[0].load(), BIND_EAST);
    EXPECT_EQ(bind_pad_host(0), BIND_SOUTH);
    g_settings.face_buttons_by_label = false;
}

// A direction bit appears past 16000: y at -16001 in SDL's terms becomes 16001 with bit 17 for up,
// and x at -16001 sets bit 16 for left. Stick and key are summed and limited, so -32768 together
// with the A key reads -32767.
TEST_F(InputPads, RecordsHoldTheExpectedFortyBytes) {
    VirtualPad pad(k_pads[XBOX]);
    pump();
    struct Case {
        const char* what;
        u32 id;
        i16 lx, ly;  // SDL's axes (Y down)
        std::vector<SDL_Scancode> keys;
        u64 buttons;
        i32 want_lx, want_ly;
        u32 attributes;
    };
    const Case cases[] = {
        {"nothing held", 0, 0, 0, {}, 0, 0, 0, 1},
        {"A and D-pad up by key", 0, 0, 0, {SC_A_BUTTON, SDL_SCANCODE_UP}, INPUT_A | INPUT_UP, 0, 0, 1},
        {"y at 16000: no direction", 0, 0, -16000, {}, 0, 0, 16000, 1},
        {"y at 16001: stick up", 0, 0, -16001, {}, 1ull << 17, 0, 16001, 1},
        {"x at -16001: stick left", 0, -16001, 0, {}, 1ull << 16, -16001, 0, 1},
        {"x at -16000: no direction", 0, -16000, 0, {}, 0, -16000, 0, 1},
        {"-32768 is clamped; key and pad add up", 0, -32768, 0, {SDL_SCANCODE_A}, 1ull << 16, -32767, 0, 1},
        {"controller 1 is absent", 1, 0, 0, {SC_A_BUTTON}, 0, 0, 0, 0},
        {"handheld id is absent", 0x20, 0, 0, {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in each row, zero included, because the one pad keeps its axes from row to row.
        pad.axis(SDL_GAMEPAD_AXIS_LEFTX, c.lx);
        pad.axis(SDL_GAMEPAD_AXIS_LEFTY, c.ly);
        pump();
        for (SDL_Scancode sc : c.keys) key(sc, true);
        // Two reads in a row show the sampling number going up by one per read, for absent
        // controllers too.
        NpadRecord before = read_pad(c.id);
        NpadRecord r = read_pad(c.id);
        EXPECT_EQ(r.sampling, before.sampling + 1);
        EXPECT_EQ(r.buttons, c.buttons);
        EXPECT_EQ(r.lx, c.want_lx);
        EXPECT_EQ(r.ly, c.want_ly);
        EXPECT_EQ(r.rx, 0);
        EXPECT_EQ(r.ry, 0);
        EXPECT_EQ(r.attributes, c.attributes);
        EXPECT_EQ(r.reserved, 0u);
        for (SDL_Scancode sc : c.keys) key(sc, false);
        g_n.presented++;
    }
}

TEST_F(InputPads, ARecordOutsideGuestMemoryIsNeverWritten) {
    u8 host[64];
    memset(host, 0xAB, sizeof host);
    *reinterpret_cast<u32*>(k_id) = 0;
    // Four bad addresses: host memory, a record that starts 16 bytes before 0x7640000000 and would
    // run 24 bytes past it, null, and one where adding 40 bytes wraps round to 0x1F. The host
    // array shows a write; for the others the call must simply return.
    for (u64 rec : std::initializer_list<u64>{(u64)(uintptr_t)host, 0x763FFFFFF0ull, 0ull, ~0ull - 8}) {
        GuestCpu cpu{};
        cpu.x[0] = rec;
        cpu.x[1] = k_id;
        input_fill_state(&cpu);
    }
    for (u8 b : host) ASSERT_EQ(b, 0xAB);
}

// While the menu has the input the game reads nothing, but the key is not forgotten: A shows again
// afterwards without a new press.
TEST_F(InputPads, TheMenuHidesHeldInputAndPlusIsInjectedForTenFrames) {
    key(SC_A_BUTTON, true);
    g_n.captured = true;
    EXPECT_EQ(read_pad().buttons, 0u);
    g_n.captured = false;
    EXPECT_EQ(read_pad().buttons, INPUT_A);
    key(SC_A_BUTTON, false);
    g_n.presented = 50;
    __atomic_store_n(&g_inject_plus, 1, __ATOMIC_RELAXED);
    for (u64 f = 50; f < 62; f++) {
        g_n.presented = f;
        // Three reads a frame tell frames from reads: counted in reads, the press would run out
        // after the tenth, in frame 53, instead of lasting from 50 to 59.
        for (int reads = 0; reads < 3; reads++)
            EXPECT_EQ((read_pad().buttons & INPUT_PLUS) != 0, f < 60) << "frame " << f;
    }
}

TEST_F(InputPads, FunctionKeysRaiseTheirRequests) {
    struct Case {
        SDL_Scancode sc;
        bool repeat;
        int debug_frame, interp_ring;
    };
    const Case cases[] = {{SDL_SCANCODE_F9, false, 1, 0},        {SDL_SCANCODE_F9, true, 0, 0},
                          {SDL_SCANCODE_F10, false, 0, 1},       {SDL_SCANCODE_BACKSLASH, false, 0, 1},
                          {SDL_SCANCODE_BACKSLASH, true, 0, 0},  {SDL_SCANCODE_F8, false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(SDL_GetScancodeName(c.sc));
        // Cleared for each row, so a request can come from that one press alone. A repeat must not
        // raise one, or holding F9 would keep asking.
        g_debug_frame_request = 0;
        g_interp_ring_request = 0;
        key(c.sc, true, c.repeat);
        key(c.sc, false);
        EXPECT_EQ(g_debug_frame_request, c.debug_frame);
        EXPECT_EQ(g_interp_ring_request, c.interp_ring);
    }
}

// The file is looked up in the working directory, so the test moves into an empty folder of its
// own. A missing file is normal and logs nothing; a folder under that name cannot be read as a
// file and is reported.
TEST_F(InputPads, UserMappingsComeFromTheDataFolder) {
    char tmpl[] = "/tmp/zv-input-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, file = dir + "/gamecontrollerdb.txt";
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    struct Case {
        const char* what;
        const char* text;  // null: no file
        const char* log;   // expected log text, "" for none
    };
    const Case cases[] = {
        {"no file", nullptr, ""},
        {"one mapping",
         "03000000aa5500001234000000000000,Test Pad,a:b0,b:b1,x:b2,y:b3,leftx:a0,lefty:a1,platform:Linux,\n",
         "[input] gamecontrollerdb.txt: 1 controller mapping(s) added\n"},
        {"a folder of that name", "", "[input] gamecontrollerdb.txt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // text picks the setup: null makes nothing, an empty string a folder, other text a file.
        if (c.text && *c.text) {
            FILE* f = fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(c.text, f);
            fclose(f);
        } else if (c.text) {
            ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
        }
        testing::internal::CaptureStderr();
        input_load_user_mappings();
        std::string log = testing::internal::GetCapturedStderr();
        if (*c.log) EXPECT_NE(log.find(c.log), std::string::npos) << log;
        else EXPECT_EQ(log.find("gamecontrollerdb"), std::string::npos) << log;
        // Whichever call fits what the row made removes it; one that does not fit fails without
        // effect. The next row needs the name free.
        unlink(file.c_str());
        rmdir(file.c_str());
    }
    ASSERT_EQ(chdir(old), 0);
    rmdir(tmpl);
}

TEST_F(InputPads, BackgroundInputFollowsTheSetting) {
    for (bool on : {true, false}) {
        g_settings.background_input = on;
        input_apply_background();
        EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS"), on ? "1" : "0");
    }
    g_settings.background_input = true;
}

// The nn::hid rows as the game calls them.
GuestFn row(const char* name) {
    // A missing row is reported here but still returned as null, so the caller checks before
    // calling through it.
    GuestFn fn = hle_lookup_impl(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
}

TEST_F(InputPads, StyleSetAndVibrationRows) {
    GuestFn style = row("_ZN2nn3hid15GetNpadStyleSetERKj");
    GuestFn handles = row(
        "_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE");
    GuestFn info = row("_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE");
    ASSERT_TRUE(style && handles && info);
    struct StyleCase {
        u32 id;
        u64 style;
    };
    for (StyleCase c : {StyleCase{0, 1}, StyleCase{1, 0}, StyleCase{0x20, 0}}) {
        *reinterpret_cast<u32*>(k_id) = c.id;
        // The struct holds the registers of a guest call: arguments go in from x0 upwards and the
        // result comes back in x0.
        GuestCpu cpu{};
        cpu.x[0] = k_id;
        style(&cpu);
        EXPECT_EQ(cpu.x[0], c.style) << c.id;
    }
    struct HandleCase {
        i32 length;
        u32 id;
        u64 returned;
        std::vector<u32> written;
    };
    // A controller has two handles, so asking for 4 gives 2 and asking for 1 gives 1. Zero and
    // negative lengths write nothing and come back unchanged, -3 sign-extended to 64 bits. In
    // these values the controller id starts at bit 8 and the second handle has bit 16 set:
    // controller 1 gives 0x103 and 0x10103.
    const HandleCase cases[] = {
        {4, 0, 2, {0x3, 0x10003, 0xEEEEEEEE}},
        {1, 0, 1, {0x3, 0xEEEEEEEE}},
        {2, 1, 2, {0x103, 0x10103}},
        {0, 0, 0, {0xEEEEEEEE}},
        {-3, 0, (u64)-3, {0xEEEEEEEE}},
    };
    for (const HandleCase& c : cases) {
        SCOPED_TRACE(c.length);
        // Filled so that an entry past the returned count can be seen to be untouched: it must
        // still read 0xEEEEEEEE.
        memset(reinterpret_cast<void*>(k_record), 0xEE, 16);
        *reinterpret_cast<u32*>(k_id) = c.id;
        GuestCpu cpu{};
        cpu.x[0] = k_record;
        cpu.x[1] = (u64)(i64)c.length;
        cpu.x[2] = k_id;
        handles(&cpu);
        EXPECT_EQ(cpu.x[0], c.returned);
        for (size_t i = 0; i < c.written.size(); i++)
            EXPECT_EQ(reinterpret_cast<const u32*>(k_record)[i], c.written[i]) << i;
    }
    struct InfoCase {
        u32 handle;
        u32 position;
    };
    // Controller 0's two handles answer positions 1 and 2, while 0x103 answers 0, although the row
    // before gives out handles for controller 1 too.
    for (InfoCase c : {InfoCase{0x3, 1}, InfoCase{0x10003, 2}, InfoCase{0x103, 0}, InfoCase{0x03000001, 2}}) {
        *reinterpret_cast<u32*>(k_id) = c.handle;
        GuestCpu cpu{};
        cpu.x[0] = k_record;
        cpu.x[1] = k_id;
        info(&cpu);
        EXPECT_EQ(reinterpret_cast<const u32*>(k_record)[0], 1u);
        EXPECT_EQ(reinterpret_cast<const u32*>(k_record)[1], c.position) << std::hex << c.handle;
    }
}

}  // namespace
