// The threads that meet in the input state, all at once: the main thread handling key and pad
// events, the presenting thread running the scripts, the game's thread reading its controller and
// the menu's thread changing bindings and captures. Every record the game reads stays well formed;
// built under ThreadSanitizer (tests/media/input.cmake) any unguarded word fails the run.
#include "tests/media/input_test_util.h"

#include <cstdlib>
#include <thread>

#include "media/input_script.h"

INPUT_TEST_NEIGHBOURS

namespace {

using namespace input_test;

struct InputStress : SdlInput {
    void TearDown() override {
        unsetenv("YQVUZURA_HOST_INPUT");
        unsetenv("YQVUZURA_INPUT");
        input_script_rearm();
        SdlInput::TearDown();
    }
};

TEST_F(InputStress, ReadersSeeWholeRecordsWhileEveryWriterRuns) {
    setenv("YQVUZURA_HOST_INPUT", "1:key:K:3,5:pad:east:2,7:lstick:300/-300:4,9:sdlpad:south:1", 1);
    setenv("YQVUZURA_INPUT", "2:B:3,4:STICK_45:5,8:RSTICK_UP:2", 1);
    input_script_rearm();
    VirtualPad pad(k_pads[XBOX]);
    pump();
    std::atomic<bool> stop{false};
    std::atomic<u64> reads{0};
    std::thread game([&] {
        i64 last = 0;
        while (!stop.load()) {
            NpadRecord r = read_pad();
            ASSERT_GT(r.sampling, last);
            last = r.sampling;
            ASSERT_EQ(r.buttons >> 24, 0u);
            for (i32 v : {r.lx, r.ly, r.rx, r.ry}) ASSERT_TRUE(v >= -32767 && v <= 32767);
            ASSERT_EQ(r.attributes, 1u);
            reads++;
        }
    });
    std::thread presenting([&] {
        for (u64 f = 1; !stop.load(); f++) {
            g_n.presented = f;
            input_frame(f % 16);
        }
    });
    std::thread menu([&] {
        for (int i = 0; !stop.load(); i++) {
            bind_capture_begin(i & 1 ? BIND_KEYBOARD : BIND_PAD, i % 16);
            if (i % 3 == 0) bind_capture_cancel();
            if (i % 7 == 0) bind_reset(i & 1);
            bind_capture_active(nullptr, nullptr, nullptr);
            bind_last_result(nullptr, nullptr, nullptr, nullptr);
        }
    });
    for (int i = 0; i < 3000; i++) {
        key(i & 1 ? SDL_SCANCODE_J : SDL_SCANCODE_D, (i & 2) != 0);
        if (i % 5 == 0) {
            pad.button(SDL_GAMEPAD_BUTTON_EAST, (i & 8) != 0);
            pad.axis(SDL_GAMEPAD_AXIS_LEFTX, (i16)((i * 97) % 65536 - 32768));
            pump();
        }
        if (i % 50 == 0) input_reset();
        input_pad_poll();
    }
    while (reads.load() < 1000) std::this_thread::yield();
    stop = true;
    game.join();
    presenting.join();
    menu.join();
}

}  // namespace
