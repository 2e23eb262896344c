// Rumble: amplitudes into motor strengths, the sending rule, and a virtual gamepad's motors driven
// through the values the game stores, silenced by the menu, focus loss and a presenting stall.
#include "tests/media/input_test_util.h"

#include <cmath>
#include <limits>

#include "media/rumble.h"
#include "core/settings.h"

INPUT_TEST_NEIGHBOURS

namespace {

using namespace input_test;

TEST(Rumble, AmplitudesBecomeStrengths) {
    struct Case {
        float amplitude;
        u16 strength;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{0.8f, 52428}, {0.3f, 19661}, {1.0f, 65535}, {1.5f, 65535}, {0.0f, 0},
                          {-0.5f, 0},    {nan, 0},      {inf, 0},      {-inf, 0},     {1e-9f, 0}};
    for (const Case& c : cases) EXPECT_EQ(rumble_strength_of(c.amplitude), c.strength) << c.amplitude;
}

TEST(Rumble, SendsChangesAtOnceAndRefreshesEveryHundredMilliseconds) {
    struct Case {
        const char* what;
        RumbleFacts f;
        bool send;
        u32 duration;
    };
    const Case cases[] = {
        {"a new value", {1000, true, 500, 0, 0, 0, 900}, true, 250},
        {"a stop", {1000, true, 0, 0, 500, 0, 990}, true, 0},
        {"nothing, still nothing", {1000, true, 0, 0, 0, 0, 0}, false, 0},
        {"unchanged after 99 ms", {1099, true, 500, 7, 500, 7, 1000}, false, 0},
        {"unchanged after 100 ms", {1100, true, 500, 7, 500, 7, 1000}, true, 250},
        {"unchanged after 116 ms", {1116, true, 500, 7, 500, 7, 1000}, true, 250},
        {"no gamepad", {1000, false, 500, 0, 0, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RumbleSend s = rumble_decide(c.f);
        EXPECT_EQ(s.send, c.send);
        if (c.send) {
            EXPECT_EQ(s.duration_ms, c.duration);
        }
        EXPECT_EQ(s.low, c.f.low);
        EXPECT_EQ(s.high, c.f.high);
    }
}

SDL_Window* s_window = nullptr;

struct RumblePad : SdlInput {
    void SetUp() override {
        SdlInput::SetUp();
        g_settings.rumble = true;
        g_settings.rumble_strength = 100;
        input_rumble_reset();
        s_window = SDL_CreateWindow("rumble", 64, 64, 0);
        ASSERT_NE(s_window, nullptr) << SDL_GetError();
        SDL_RaiseWindow(s_window);
        pump();
    }
    void TearDown() override {
        input_rumble_reset();
        if (s_window) SDL_DestroyWindow(s_window);
        s_window = nullptr;
        SdlInput::TearDown();
    }
    static void send(u32 handle, float low, float high) {
        const float v[4] = {low, 160.0f, high, 320.0f};
        input_rumble_send(handle, v);
    }
    static void present() {
        g_n.presented++;
        input_frame(g_n.presented);
    }
    static void poll() {
        input_rumble_poll();
        SDL_UpdateJoysticks();
    }
};

TEST_F(RumblePad, TheStrongerDeviceDrivesEachMotor) {
    ASSERT_NE(SDL_GetKeyboardFocus(), nullptr) << "the dummy driver gives the window no focus";
    VirtualPad pad(k_pads[XBOX]);
    pump();
    struct Case {
        const char* what;
        float l0, h0, l1, h1;
        int strength;
        u16 low, high;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"0.3 and 0.8: the larger", 0.3f, 0.0f, 0.8f, 0.1f, 100, 52428, 6554},
        {"NaN is silence", nan, nan, 0.0f, 0.0f, 100, 0, 0},
        {"50% halves", 1.0f, 0.5f, 0.0f, 0.0f, 50, 32767, 16384},
        {"above 1 is full", 1.5f, 2.0f, 0.0f, 0.0f, 100, 65535, 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_settings.rumble_strength = c.strength;
        pad.rumble.calls.clear();
        send(0x3, c.l0, c.h0);
        send(0x10003, c.l1, c.h1);
        present();
        poll();
        ASSERT_FALSE(pad.rumble.calls.empty());
        EXPECT_EQ(pad.rumble.calls.back(), std::make_pair(c.low, c.high));
    }
}

TEST_F(RumblePad, ADropToZeroSendsOneStop) {
    ASSERT_NE(SDL_GetKeyboardFocus(), nullptr);
    VirtualPad pad(k_pads[XBOX]);
    pump();
    send(0x3, 0.5f, 0.5f);
    present();
    poll();
    ASSERT_EQ(pad.rumble.calls.size(), 1u);
    send(0x3, 0.0f, 0.0f);
    for (int i = 0; i < 5; i++) {
        present();
        poll();
    }
    ASSERT_EQ(pad.rumble.calls.size(), 2u);
    EXPECT_EQ(pad.rumble.calls.back(), std::make_pair((u16)0, (u16)0));
}

TEST_F(RumblePad, SilenceDiscardsTheStoredValues) {
    ASSERT_NE(SDL_GetKeyboardFocus(), nullptr);
    VirtualPad pad(k_pads[XBOX]);
    pump();
    struct Case {
        const char* what;
        void (*silence)();
        void (*undo)();
    };
    const Case cases[] = {
        {"the menu opens", [] { g_n.menu_open = true; }, [] { g_n.menu_open = false; }},
        {"the rumble setting is off", [] { g_settings.rumble = false; }, [] { g_settings.rumble = true; }},
        {"the game stalls for more than 250 ms", [] { SDL_Delay(300); }, [] {}},
        {"the window loses the keyboard focus", [] { SDL_DestroyWindow(s_window); },
         [] {
             s_window = SDL_CreateWindow("rumble", 64, 64, 0);
             SDL_RaiseWindow(s_window);
             pump();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        send(0x3, 0.5f, 0.25f);
        present();
        poll();
        ASSERT_EQ(pad.rumble.calls.back(), std::make_pair((u16)32768, (u16)16384));
        c.silence();
        poll();
        EXPECT_EQ(pad.rumble.calls.back(), std::make_pair((u16)0, (u16)0));
        c.undo();
        present();
        poll();
        EXPECT_EQ(pad.rumble.calls.back(), std::make_pair((u16)0, (u16)0)) << "the values were kept";
        float v[4];
        input_rumble_get(v, 0x3);
        EXPECT_EQ(v[0], 0.0f);
    }
}

TEST_F(RumblePad, PermissionAndHandles) {
    struct Case {
        u32 handle;
        int device;
    };
    const Case cases[] = {{0x3, 0}, {0x10003, 1}, {0x10004, 1}, {0x10005, 1}, {0x03000000, 0}, {0x03000001, 1},
                          {0x20003, -1}, {0x103, -1}, {0x6, -1}, {0x04000003, -1}};
    for (const Case& c : cases) EXPECT_EQ(input_vibration_device(c.handle), c.device) << std::hex << c.handle;
    send(0x10003, 0.7f, 0.2f);
    float v[4];
    input_rumble_get(v, 0x10003);
    EXPECT_EQ(v[0], 0.7f);
    input_rumble_get(v, 0x20003);
    EXPECT_EQ(v[1], 160.0f);
    input_rumble_permit(0);
    EXPECT_EQ(input_rumble_permitted(), 0);
    input_rumble_get(v, 0x10003);
    const float def[4] = {0.0f, 160.0f, 0.0f, 320.0f};
    for (int i = 0; i < 4; i++) EXPECT_EQ(v[i], def[i]);
    send(0x10003, 0.7f, 0.2f);
    input_rumble_permit(1);
    input_rumble_get(v, 0x10003);
    EXPECT_EQ(v[0], 0.0f) << "a value sent while not permitted is not kept";
}

}  // namespace
