// Bindings: capture with swaps, chords and their refusals, clear, reset, labels, and the settings
// lines read and written back.
#include "tests/media/input_test_util.h"

#include <cstdio>
#include <string>
#include <thread>

#include "core/settings.h"

INPUT_TEST_NEIGHBOURS

namespace {

using namespace input_test;

struct Bind : SdlInput {};

// Events are built by hand and passed straight to the capture, without SDL's queue. b is an SDL
// button number, the same numbering the pad table stores.
SDL_Event button(int b, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    e.gbutton.button = (u8)b;
    e.gbutton.down = down;
    return e;
}

SDL_Event keydown(SDL_Scancode sc) {
    SDL_Event e{};
    e.type = SDL_EVENT_KEY_DOWN;
    e.key.scancode = sc;
    e.key.down = true;
    return e;
}

SDL_Event trigger(int axis, i16 v) {
    SDL_Event e{};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.axis = (u8)axis;
    e.gaxis.value = v;
    return e;
}

int last(int* slot = nullptr, int* other = nullptr) {
    int device;
    return bind_last_result(&device, slot, other, nullptr);
}

// A capture swallows events it cannot use and waits on: F9 leaves the key capture open until Z
// arrives. A single chord button is settled when it is let go, since a second press could still
// make it a pair. Binding to an occupied input swaps, so A onto south gives B (slot 1) A's old
// button.
TEST_F(Bind, CapturesEndWithTheExpectedResult) {
    struct Case {
        const char* what;
        int device, slot;
        std::vector<SDL_Event> events;
        int kind, other;
    };
    const Case cases[] = {
        {"A onto B's button swaps", BIND_PAD, 0, {button(BIND_SOUTH, true)}, BIND_RESULT_SWAPPED, 1},
        {"A onto a free button", BIND_PAD, 0, {button(15, true)}, BIND_RESULT_BOUND, -1},
        {"ZR onto the left trigger swaps with ZL", BIND_PAD, 9, {trigger(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16001)},
         BIND_RESULT_SWAPPED, 8},
        {"guide cannot drive a game button", BIND_PAD, 0, {button(BIND_GUIDE, true), keydown(SDL_SCANCODE_ESCAPE)},
         BIND_RESULT_CANCELLED, -1},
        {"Escape cancels a controller capture", BIND_PAD, 3, {keydown(SDL_SCANCODE_ESCAPE)}, BIND_RESULT_CANCELLED,
         -1},
        {"a key onto W swaps with ls_up", BIND_KEYBOARD, 0, {keydown(SDL_SCANCODE_W)}, BIND_RESULT_SWAPPED, 16},
        {"F9 is never bound", BIND_KEYBOARD, 0, {keydown(SDL_SCANCODE_F9), keydown(SDL_SCANCODE_Z)},
         BIND_RESULT_BOUND, -1},
        {"chord 1: guide alone", BIND_PAD, 24, {button(BIND_GUIDE, true), button(BIND_GUIDE, false)},
         BIND_RESULT_BOUND, -1},
        {"chord 1: start alone is Plus's button", BIND_PAD, 24, {button(6, true), button(6, false)},
         BIND_RESULT_CHORD_REFUSED, -1},
        {"chord 1 onto chord 2's pair swaps", BIND_PAD, 24, {button(6, true), button(4, true)}, BIND_RESULT_SWAPPED,
         25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both resets run so that a swap from the row before cannot decide who owns an input.
        bind_reset(true);
        bind_reset(false);
        bind_capture_begin(c.device, c.slot);
        ASSERT_TRUE(bind_capture_active(nullptr, nullptr, nullptr));
        for (const SDL_Event& e : c.events) EXPECT_TRUE(bind_capture_event(&e));
        EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));
        int slot, other;
        EXPECT_EQ(last(&slot, &other), c.kind);
        EXPECT_EQ(slot, c.slot);
        EXPECT_EQ(other, c.other);
    }
    // The last case: chord 1 is now back+start, chord 2 took the guide.
    EXPECT_EQ(g_bind_menu[0][0], 4);
    // The presses came as 6 and then 4, yet the table has 4 first: the stored pair does not follow
    // the order of pressing.
    EXPECT_EQ(g_bind_menu[0][1], 6);
    EXPECT_EQ(g_bind_menu[1][0], 5);
    EXPECT_EQ(g_bind_menu[1][1], -1);
}

// A starts on east and B on south. Giving A south would leave two slots on one button, so B
// receives east. Slot 2 took no part and still counts as default, though the pad as a whole does
// not.
TEST_F(Bind, ASwapGivesThePartnerTheOldBinding) {
    bind_store_slot(BIND_PAD, 0, BIND_SOUTH);
    EXPECT_EQ(g_bind_pad[0], BIND_SOUTH);
    EXPECT_EQ(g_bind_pad[1], BIND_EAST);
    EXPECT_FALSE(bind_is_default(false));
    EXPECT_FALSE(bind_is_default_slot(false, 0));
    EXPECT_TRUE(bind_is_default_slot(false, 2));
    bind_reset(false);
    EXPECT_TRUE(bind_is_default(false));
}

// Chord 2 may be cleared while chord 1 remains. Clearing chord 1 as well is refused, because no
// chord would be left for the menu; the refusal shows in both the return value and the last
// result.
TEST_F(Bind, AClearNeverLeavesBothChordsUnset) {
    EXPECT_TRUE(bind_menu_clear(1));
    EXPECT_EQ(last(), BIND_RESULT_CLEARED);
    EXPECT_EQ(g_bind_menu[1][0], -1);
    EXPECT_FALSE(bind_menu_clear(0));
    EXPECT_EQ(last(), BIND_RESULT_NOT_CLEARED);
    EXPECT_EQ(g_bind_menu[0][0], BIND_GUIDE);
    EXPECT_TRUE(bind_menu_pressed(BIND_GUIDE, 0));
    EXPECT_FALSE(bind_menu_pressed(6, 1u << 4));
}

TEST_F(Bind, ChordsMatchWithTheOtherButtonHeld) {
    // The first argument is the button just pressed, the second a mask of those already held. The
    // default pair matches whichever comes last: 6 with bit 4 set, or 4 with bit 6 set.
    EXPECT_TRUE(bind_menu_pressed(6, 1u << 4));
    EXPECT_TRUE(bind_menu_pressed(4, 1u << 6));
    EXPECT_FALSE(bind_menu_pressed(6, 0));
    EXPECT_TRUE(bind_menu_single(BIND_GUIDE));
    EXPECT_FALSE(bind_menu_single(6));
}

// The cancel runs on its own thread against an event that would finish the capture. Whichever
// comes first, the serial must go up by exactly one. 200 rounds give both orders a chance.
TEST_F(Bind, ACaptureEndsOnceWhenCancelAndAnEventRace) {
    for (int round = 0; round < 200; round++) {
        int serial0 = 0;
        bind_last_result(nullptr, nullptr, nullptr, &serial0);
        bind_capture_begin(BIND_PAD, 2);
        SDL_Event e = button(12, true);
        std::thread t([] { bind_capture_cancel(); });
        bind_capture_event(&e);
        t.join();
        int serial1 = 0;
        bind_last_result(nullptr, nullptr, nullptr, &serial1);
        ASSERT_EQ(serial1, serial0 + 1) << "round " << round;
        // If the event won, slot 2 has a new button, which the next round must not inherit.
        bind_reset(false);
    }
}

TEST_F(Bind, LabelsAndNames) {
    struct Case {
        int code, family;
        const char* label;
    };
    // An unknown family such as 7 reads as family 0, where north is X, and code 28, one past the
    // triggers 26 and 27, has no label.
    const Case cases[] = {{0, 0, "B"}, {0, 1, "A"}, {0, 2, "Cross"}, {26, 1, "LT"}, {27, 2, "R2"},
                          {15, 0, "Capture"}, {28, 0, "(none)"}, {-1, 1, "(none)"}, {3, 7, "X"}};
    for (const Case& c : cases) EXPECT_STREQ(bind_pad_label(c.code, c.family), c.label);
    EXPECT_STREQ(bind_input_name(26), "?");
    EXPECT_STREQ(bind_input_name(18), "Left stick Left");
    EXPECT_EQ(bind_slot_from_name("menu2"), 25);
    EXPECT_EQ(bind_pad_from_name("rtrigger"), 27);
    EXPECT_EQ(bind_pad_from_name("R"), -1);
    EXPECT_STREQ(bind_key_label(0), "(none)");
    EXPECT_STREQ(bind_key_label(SDL_SCANCODE_K), "K");
    EXPECT_STREQ(bind_key_label(511), "(unnamed key)");
}

std::string saved() {
    char* buf = nullptr;
    size_t n = 0;
    FILE* f = open_memstream(&buf, &n);
    bind_settings_save(f);
    // open_memstream settles buf and n when the stream is closed, so the copy comes after this.
    // The buffer is malloc memory and has to be freed by hand.
    fclose(f);
    std::string s(buf, n);
    free(buf);
    return s;
}

// Bindings are written when they differ from the defaults, so ignored lines, default values and
// two unset chords leave no text. The order of writing is fixed, whatever the order of loading.
TEST_F(Bind, SettingsLinesLoadAndWriteBack) {
    struct Line {
        const char* key;
        const char* value;
    };
    struct Case {
        const char* what;
        std::vector<Line> lines;
        const char* written;
    };
    const Case cases[] = {
        {"defaults write nothing", {}, ""},
        {"a pad slot", {{"bind_pad_a", "south"}}, "bind_pad_a = south\n"},
        {"an unknown button is ignored", {{"bind_pad_a", "nope"}}, ""},
        {"a pad slot cannot be unbound", {{"bind_pad_b", "none"}}, ""},
        {"the default chord is not written back", {{"bind_pad_menu2", "back+start"}}, ""},
        {"a trigger cannot form a chord", {{"bind_pad_menu1", "ltrigger"}}, ""},
        {"a chord of two", {{"bind_pad_menu1", "lshoulder+rshoulder"}}, "bind_pad_menu1 = lshoulder+rshoulder\n"},
        {"one chord unset", {{"bind_pad_menu2", "none"}}, "bind_pad_menu2 = none\n"},
        {"both unset fall back to the defaults", {{"bind_pad_menu1", "none"}, {"bind_pad_menu2", "none"}}, ""},
        {"menu3 is an ordinary unknown slot", {{"bind_pad_menu3", "guide"}}, ""},
        {"a key", {{"bind_key_ls_up", "Up"}}, "bind_key_ls_up = Up\n"},
        {"a key unbound", {{"bind_key_zr", "none"}}, "bind_key_zr = none\n"},
        {"an unknown key name is ignored", {{"bind_key_a", "NoSuchKey"}}, ""},
        {"stick directions have no pad slot", {{"bind_pad_ls_up", "south"}}, ""},
        {"order: pad, chords, keys",
         {{"bind_key_a", "Z"}, {"bind_pad_menu1", "guide+south"}, {"bind_pad_down", "misc1"}},
         "bind_pad_down = misc1\nbind_pad_menu1 = guide+south\nbind_key_a = Z\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bind_reset(true);
        bind_reset(false);
        // true means the key belongs to the bindings, even if its value was ignored; rumble at the
        // end gives false.
        for (const Line& l : c.lines) EXPECT_TRUE(bind_settings_load(l.key, l.value));
        std::string out = saved();
        EXPECT_EQ(out, c.written);
        // What was written reads back to the same tables.
        bind_reset(true);
        bind_reset(false);
        char key[64], value[64];
        // Walks the text line by line. %63s leaves room for the terminator in the 64-byte buffers
        // and stops at a space, which suits the names in this table. At the end of the text sscanf
        // no longer finds two words.
        for (const char* p = out.c_str(); sscanf(p, "%63s = %63s", key, value) == 2; p = strchr(p, '\n') + 1)
            bind_settings_load(key, value);
        EXPECT_EQ(saved(), out);
    }
    EXPECT_FALSE(bind_settings_load("rumble", "1"));
}

// The full settings reader is used here, with a line of another setting first. It must pass the
// binding lines on and not reset them before it returns.
TEST_F(Bind, SettingsFileKeepsTheBindingsThroughALoad) {
    char path[] = "/tmp/zv_bind_settingsXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "rumble = 1\nbind_pad_x = dpad_up\nbind_key_b = Space\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    close(fd);
    FILE* f = fopen(path, "r");
    settings_read(f);
    fclose(f);
    unlink(path);
    EXPECT_EQ(g_bind_pad[2], 11);
    EXPECT_EQ(g_bind_key[1], SDL_SCANCODE_SPACE);
    EXPECT_EQ(saved(), "bind_pad_x = dpad_up\nbind_key_b = Space\n");
}

}  // namespace
