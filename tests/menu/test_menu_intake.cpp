// The menu's input filter: what each event does in each state, as one table, and the queue's cap.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "imgui.h"
#include "menu/menu_neighbours.h"
#include "core/settings.h"
#include "tests/menu/menu_test_util.h"

using namespace menu_test;

// Feeds hand-made SDL events to menu_handle_event in a chosen state, then compares its answer, the
// events it queued, the state it left and the calls counted by the fakes. Queued events are
// compared as strings from show, and the expected key and stick entries are built through that
// same function. Menu state, queue and counters are global to the process, so they are put back
// with reset_all or enter before events are sent. The later tests cover the full queue, the
// save-failure notice, the scripted opening and three threads running at once.
MENU_TEST_NEIGHBOURS

namespace {

// Turns a queued event into text, so a failed comparison prints readably. Two decimals on analog
// values absorb the rounding of the axis conversion: 16384 of 32767 is 0.500015 and prints as
// 0.50, the same as the expected 0.5f.
std::string show(const QEvent& e) {
    char b[96];
    switch (e.kind) {
    case QEvent::KEY: snprintf(b, sizeof b, "key %d %s", e.key, e.down ? "down" : "up"); break;
    case QEvent::ANALOG: snprintf(b, sizeof b, "analog %d %.2f", e.key, e.value); break;
    case QEvent::MOUSE_POS: snprintf(b, sizeof b, "pos %.0f,%.0f", e.x, e.y); break;
    case QEvent::MOUSE_BUTTON: snprintf(b, sizeof b, "button %d %s", e.button, e.down ? "down" : "up"); break;
    case QEvent::WHEEL: snprintf(b, sizeof b, "wheel %.1f,%.1f", e.x, e.y); break;
    case QEvent::TEXT: snprintf(b, sizeof b, "text \"%s\"", e.text); break;
    case QEvent::RESET: snprintf(b, sizeof b, "reset"); break;
    default: snprintf(b, sizeof b, "kind %d", e.kind);
    }
    return b;
}

// The expected text of a key event, made by show so that the format cannot drift apart from that
// of the received events.
std::string k(ImGuiKey key, bool down) {
    QEvent e{};
    e.kind = QEvent::KEY;
    e.key = key;
    e.down = down;
    return show(e);
}

// The expected text of an analog event; a value of 0 means that direction is released.
std::string a(ImGuiKey key, float v) {
    QEvent e{};
    e.kind = QEvent::ANALOG;
    e.key = key;
    e.value = v;
    return show(e);
}

// TYPING is the game's keyboard entry, which can run with the menu closed or open; OPEN_BUSY is an
// open menu whose own text field has the keys.
enum Where : int { CLOSED, OPEN, OPEN_BUSY, TYPING, OPEN_TYPING };

struct Case {
    const char* what;
    Where where;
    SDL_Event event;
    bool consumed;
    std::vector<std::string> queued;
    bool open_after;
    // The keyboard entry's state afterwards: 0 idle, 1 typing, 2 confirmed, 3 cancelled.
    int kbd_after;
    // Counted calls: input resets, settings saves, recorder toggles.
    int resets, saves, toggles;
    // What the fake bind_menu_pressed answers, whatever button the event carries.
    bool chord = false;
    // Pixels per window unit: at 2.0 the motion to (100, 50) must be queued as 200,100.
    float density = 1.0f;
};

// Brings the menu into the given state with nothing queued or counted. The order matters: opening
// the menu itself queues a reset event and counts an input reset, so the queue and the counters
// are cleared last.
void enter(Where w) {
    reset_all();
    if (w == OPEN || w == OPEN_BUSY || w == OPEN_TYPING) menu_set_open(true);
    if (w == OPEN_BUSY) menu_set_text_busy(true);
    if (w == TYPING || w == OPEN_TYPING) menu_kbd_exchange(KBD_TYPING);
    menu_drop_events();
    g_calls = Calls{};
}

const char k_forty[] = "0123456789012345678901234567890123456789";
// 30 bytes, then a 2-byte character across the 31-byte limit.
const char k_split[] = "012345678901234567890123456789\xC3\xA9xyz";

TEST(MenuIntake, WhatEachEventDoesInEachState) {
    const SDL_Event f1 = key(SDL_EVENT_KEY_DOWN, SDLK_F1, SDL_SCANCODE_F1);
    const SDL_Event f1_repeat = key(SDL_EVENT_KEY_DOWN, SDLK_F1, SDL_SCANCODE_F1, true);
    const SDL_Event esc = key(SDL_EVENT_KEY_DOWN, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    const SDL_Event esc_up = key(SDL_EVENT_KEY_UP, SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
    const SDL_Event f11 = key(SDL_EVENT_KEY_DOWN, SDLK_F11, SDL_SCANCODE_F11);
    // The only event in the table with a modifier set; the fullscreen check in the loop relies on
    // that.
    const SDL_Event alt_enter = key(SDL_EVENT_KEY_DOWN, SDLK_RETURN, SDL_SCANCODE_RETURN, false, SDL_KMOD_LALT);
    const SDL_Event f8 = key(SDL_EVENT_KEY_DOWN, SDLK_F8, SDL_SCANCODE_F8);
    const SDL_Event enter_key = key(SDL_EVENT_KEY_DOWN, SDLK_RETURN, SDL_SCANCODE_RETURN);
    const SDL_Event right = key(SDL_EVENT_KEY_DOWN, SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    const SDL_Event right_up = key(SDL_EVENT_KEY_UP, SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    const SDL_Event alt = key(SDL_EVENT_KEY_DOWN, SDLK_LALT, SDL_SCANCODE_LALT);
    const SDL_Event start = pad(SDL_EVENT_GAMEPAD_BUTTON_DOWN, SDL_GAMEPAD_BUTTON_START);
    const SDL_Event south = pad(SDL_EVENT_GAMEPAD_BUTTON_DOWN, SDL_GAMEPAD_BUTTON_SOUTH);
    const SDL_Event quarter = axis(SDL_GAMEPAD_AXIS_LEFTX, 8192);
    const SDL_Event half = axis(SDL_GAMEPAD_AXIS_LEFTX, 16384);
    // SDL's stick y is negative upwards, so this must give 0.5 on LStickUp and 0 on LStickDown.
    // Both directions are queued for one motion, so that a stick thrown across the centre also
    // releases the side it left.
    const SDL_Event half_up = axis(SDL_GAMEPAD_AXIS_LEFTY, -16384);
    const SDL_Event right_y = axis(SDL_GAMEPAD_AXIS_RIGHTY, 8192);
    const SDL_Event right_x = axis(SDL_GAMEPAD_AXIS_RIGHTX, 30000);
    const SDL_Event trigger = axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    const SDL_Event mouse = motion(100, 50);
    const SDL_Event forty = text(k_forty);
    const SDL_Event split = text(k_split);

    // A row holds the state and event, whether the event is consumed, what is queued, then open
    // state, keyboard state and the three call counts. An event that is not consumed goes on to
    // the game. Opening costs one input reset; closing costs one input reset and one save.
    const Case cases[] = {
        {"F1 opens", CLOSED, f1, true, {"reset"}, true, 0, 1, 0, 0},
        {"F1 closes and saves", OPEN, f1, true, {"reset"}, false, 0, 1, 1, 0},
        {"a held F1 repeats as a menu key without an entry", OPEN, f1_repeat, true, {}, true, 0, 0, 0, 0},
        {"a held F1 does not reach a closed menu", CLOSED, f1_repeat, false, {}, false, 0, 0, 0, 0},
        {"F1 while a text field types is swallowed", OPEN_BUSY, f1, true, {}, true, 0, 0, 0, 0},
        {"Escape opens a closed menu", CLOSED, esc, true, {"reset"}, true, 0, 1, 0, 0},
        {"Escape in the menu is one press and release",
         OPEN, esc, true, {k(ImGuiKey_Escape, true), k(ImGuiKey_Escape, false)}, true, 0, 0, 0, 0},
        {"Escape's release is swallowed", OPEN, esc_up, true, {}, true, 0, 0, 0, 0},
        {"F11 flips fullscreen while typing", TYPING, f11, true, {}, false, 1, 0, 1, 0},
        {"Alt+Return flips fullscreen", CLOSED, alt_enter, true, {}, false, 0, 0, 1, 0},
        {"F8 toggles recording", CLOSED, f8, true, {}, false, 0, 0, 0, 1},
        {"F8 while a text field types is a menu key", OPEN_BUSY, f8, true, {}, true, 0, 0, 0, 0},
        {"Return confirms the keyboard entry", TYPING, enter_key, true, {}, false, 2, 0, 0, 0},
        {"Escape cancels the keyboard entry", OPEN_TYPING, esc, true, {}, true, 3, 0, 0, 0},
        {"Start confirms the keyboard entry", TYPING, start, true, {}, false, 2, 0, 0, 0},
        {"an arrow reaches the menu", OPEN, right, true, {k(ImGuiKey_RightArrow, true)}, true, 0, 0, 0, 0},
        {"an arrow's release reaches the menu", OPEN, right_up, true, {k(ImGuiKey_RightArrow, false)}, true, 0, 0, 0, 0},
        {"an arrow reaches the game while closed", CLOSED, right, false, {}, false, 0, 0, 0, 0},
        {"Alt has no entry", OPEN, alt, true, {}, true, 0, 0, 0, 0},
        {"a quarter stick deflection is inside the dead zone",
         OPEN, quarter, true, {a(ImGuiKey_GamepadLStickLeft, 0), a(ImGuiKey_GamepadLStickRight, 0)}, true, 0, 0, 0, 0},
        {"half a deflection right",
         OPEN, half, true, {a(ImGuiKey_GamepadLStickLeft, 0), a(ImGuiKey_GamepadLStickRight, 0.5f)}, true, 0, 0, 0, 0},
        {"half a deflection up",
         OPEN, half_up, true, {a(ImGuiKey_GamepadLStickUp, 0.5f), a(ImGuiKey_GamepadLStickDown, 0)}, true, 0, 0, 0, 0},
        {"the right stick's y has no dead zone",
         OPEN, right_y, true, {a(ImGuiKey_GamepadRStickUp, 0), a(ImGuiKey_GamepadRStickDown, 0.25f)}, true, 0, 0, 0, 0},
        {"the right stick's x is swallowed", OPEN, right_x, true, {}, true, 0, 0, 0, 0},
        {"a trigger", TYPING, trigger, true, {a(ImGuiKey_GamepadL2, 1)}, false, 1, 0, 0, 0},
        {"a stick reaches the game while closed", CLOSED, half, false, {}, false, 0, 0, 0, 0},
        {"the mouse at pixel density 2", OPEN, mouse, true, {"pos 200,100"}, true, 0, 0, 0, 0, false, 2.0f},
        {"the mouse reaches the game while closed", CLOSED, mouse, false, {}, false, 0, 0, 0, 0},
        {"40 bytes of text reach the menu as 31",
         OPEN, forty, true, {"text \"0123456789012345678901234567890\""}, true, 0, 0, 0, 0},
        {"text is cut before a character that does not fit whole",
         TYPING, split, true, {"text \"012345678901234567890123456789\""}, false, 1, 0, 0, 0},
        {"text reaches the game while closed", CLOSED, forty, false, {}, false, 0, 0, 0, 0},
        {"the pad chord opens", CLOSED, south, true, {"reset"}, true, 0, 1, 0, 0, true},
        {"the pad chord closes", OPEN, south, true, {"reset"}, false, 0, 1, 1, 0, true},
        {"the pad chord does nothing while a text field types", OPEN_BUSY, south, true, {}, true, 0, 0, 0, 0, true},
        {"a pad button reaches the game while closed", CLOSED, south, false, {}, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        enter(c.where);
        // Has to come after enter, which zeroes g_calls; the density below likewise, since
        // reset_all sets it back to 1.
        g_calls.chord = c.chord;
        menu_set_window_pixels(c.density, 1280, 720);
        // Fullscreen is a global setting that reset_all leaves alone, so it is remembered here and
        // restored at the end of the pass.
        bool fullscreen = g_settings.fullscreen;
        EXPECT_EQ(menu_handle_event(&c.event), c.consumed);
        std::vector<std::string> got;
        for (const QEvent& e : drain()) got.push_back(show(e));
        EXPECT_EQ(got, c.queued);
        EXPECT_EQ(menu_is_open(), c.open_after);
        EXPECT_EQ(menu_kbd(), c.kbd_after);
        EXPECT_EQ(g_calls.input_resets, c.resets);
        EXPECT_EQ(g_calls.saves, c.saves);
        EXPECT_EQ(g_calls.record_toggles, c.toggles);
        // Only F11 and Alt+Return may flip fullscreen. The type is tested first because SDL_Event
        // is a union, and the key fields mean nothing for mouse, stick or text events.
        bool flips = c.event.type == SDL_EVENT_KEY_DOWN && (c.event.key.key == SDLK_F11 || c.event.key.mod);
        EXPECT_EQ(g_settings.fullscreen != fullscreen, flips);
        g_settings.fullscreen = fullscreen;
    }
    reset_all();
}

// Opens and closes twice to show that repeating the current state does nothing: one input reset
// for two opens, one save for two closes. The text field's busy mark and the page must be cleared
// by the close as well.
TEST(MenuIntake, ClosingCancelsTheKeyboardAndThePreviewAndSavesOnce) {
    reset_all();
    menu_set_open(true);
    menu_set_open(true);
    EXPECT_EQ(g_calls.input_resets, 1);
    menu_set_text_busy(true);
    menu_set_page(0);
    menu_set_open(false);
    menu_set_open(false);
    EXPECT_EQ(g_calls.saves, 1);
    EXPECT_EQ(g_calls.osk_cancels, 1);
    EXPECT_EQ(g_calls.preview_resets, 1);
    EXPECT_FALSE(menu_text_busy());
    EXPECT_EQ(menu_page(), -1);
    EXPECT_EQ(drain().size(), 2u);  // one reset event per change
}

// The same F1 is sent twice. Closed, it opens the menu although the fake capture would consume it;
// open, the capture takes it first, so the menu does not close.
TEST(MenuIntake, TheBindingCaptureTakesEventsFirstWhileOpen) {
    reset_all();
    g_calls.capture_takes = true;
    SDL_Event f1 = key(SDL_EVENT_KEY_DOWN, SDLK_F1, SDL_SCANCODE_F1);
    EXPECT_TRUE(menu_handle_event(&f1));
    EXPECT_TRUE(menu_is_open());  // closed: the capture is not asked
    menu_drop_events();
    EXPECT_TRUE(menu_handle_event(&f1));
    EXPECT_TRUE(menu_is_open());  // open: the capture consumed it
    reset_all();
}

TEST(MenuIntake, AFullQueueStartsAgainFromAReset) {
    reset_all();
    menu_set_open(true);
    menu_drop_events();
    SDL_Event m = motion(1, 1);
    // Fills the empty queue exactly to its cap, so that the arrow key sent next is the first event
    // that does not fit.
    for (size_t i = 0; i < MENU_QUEUE_CAP; i++) menu_handle_event(&m);
    SDL_Event right = key(SDL_EVENT_KEY_DOWN, SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    menu_handle_event(&right);
    std::vector<QEvent> q = drain();
    // The overflow discards all the queued motions and leaves a reset followed by the event that
    // caused it, so the newest input is not lost.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].kind, QEvent::RESET);
    EXPECT_EQ(show(q[1]), k(ImGuiKey_RightArrow, true));
    reset_all();
}

// The notice holds one text: a second report before it is taken replaces the first, and taking it
// empties it. A null or empty folder shows as a question mark, so the text is never empty, which
// would read as no notice.
TEST(MenuIntake, ASaveFailureIsKeptForTheNextFrame) {
    struct Case {
        const char* folder;
        const char* shown;
    } cases[] = {{nullptr, "?"}, {"", "?"}, {"/data/save_5", "/data/save_5"}};
    for (const Case& c : cases) {
        menu_save_failed("/earlier");
        menu_save_failed(c.folder);  // replaces the earlier text
        EXPECT_EQ(menu_take_notice(), c.shown);
        EXPECT_EQ(menu_take_notice(), "");
    }
}

TEST(MenuIntake, TheResetHookClosesEverythingAndDropsTheQueue) {
    reset_all();
    menu_set_open(true);
    menu_kbd_exchange(KBD_TYPING);
    SDL_Event right = key(SDL_EVENT_KEY_DOWN, SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    menu_handle_event(&right);
    menu_reset();
    EXPECT_FALSE(menu_is_open());
    EXPECT_EQ(menu_kbd(), KBD_IDLE);
    // Opening queued at least a reset event, so an empty queue here shows that menu_reset dropped
    // it.
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(menu_input_captured());
}

}  // namespace

namespace {

// The bar number wraps over the four entries: -6 leaves remainder -2, which is entry 2, and
// 2147483647 is entry 3. Text that is no number counts as 0. Tab 9 and 10 ask the quit and reset
// questions; other numbers open the settings window, and a negative one requests no page.
TEST(MenuScript, TheScriptedOpeningTakesAnyBarSelection) {
    struct Case {
        const char* what;
        const char* bar;
        const char* tab;
        // A page of -1 means the settings window is not open, and a request of -1 means no tab is
        // asked for.
        int selected, asked, page, request;
    } cases[] = {
        {"no choice opens the settings window", nullptr, nullptr, 0, -1, 0, -1},
        {"the bar's close entry", "3", nullptr, 3, -1, -1, -1},
        {"-1 is the entry left of Settings", "-1", nullptr, 3, -1, -1, -1},
        {"-6 wraps", "-6", nullptr, 2, -1, -1, -1},
        {"5 wraps", "5", nullptr, 1, -1, -1, -1},
        {"the largest int", "2147483647", nullptr, 3, -1, -1, -1},
        {"not a number", "left", nullptr, 0, -1, -1, -1},
        {"the quit question", nullptr, "9", 2, 2, -1, -1},
        {"the reset question", nullptr, "10", 1, 1, -1, -1},
        {"a page", nullptr, "12", 0, -1, 0, 12},
        {"a negative page asks for none", nullptr, "-3", 0, -1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_all();
        menu_ask_done();
        menu_bar_select(0);
        // reset_all does not clear the tab request, the question or the selection, so they are set
        // back by hand for each case.
        g_tab_request_ext = -1;
        if (c.bar) setenv("YQVUZURA_MENU_BAR", c.bar, 1);
        if (c.tab) setenv("YQVUZURA_MENU_TAB", c.tab, 1);
        menu_test_open();
        // Removed right after the call, so that a choice cannot leak into the next case, where a
        // null field has to mean unset.
        unsetenv("YQVUZURA_MENU_BAR");
        unsetenv("YQVUZURA_MENU_TAB");
        EXPECT_TRUE(menu_is_open());
        EXPECT_EQ(menu_bar_selection(), c.selected);
        EXPECT_EQ(menu_asked(), c.asked);
        EXPECT_EQ(menu_page(), c.page);
        EXPECT_EQ(g_tab_request_ext, c.request);
    }
    menu_ask_done();
    reset_all();
}

// The scripted opening reports a save failure under the folder in YQVUZURA_SAVE_DIR; when that is
// unset or empty, the notice shows a question mark, as it does for a real report.
TEST(MenuScript, TheScriptedNoticeNamesTheSaveFolder) {
    struct Case {
        const char* dir;
        const char* shown;
    } cases[] = {{nullptr, "?"}, {"", "?"}, {"/saves/here", "/saves/here"}};
    for (const Case& c : cases) {
        reset_all();
        setenv("YQVUZURA_MENU_NOTICE", "1", 1);
        if (c.dir) setenv("YQVUZURA_SAVE_DIR", c.dir, 1);
        menu_test_open();
        unsetenv("YQVUZURA_MENU_NOTICE");
        unsetenv("YQVUZURA_SAVE_DIR");
        EXPECT_EQ(menu_take_notice(), c.shown);
    }
    reset_all();
}

}  // namespace

namespace {

// The three threads at once: the main thread's filter, the presenting thread taking the queue and
// the notice and reading the state, a guest thread reporting save failures. Meant for the TSan
// build; in any build, every event queued is taken exactly once.
TEST(MenuIntake, TheThreadsMeetOnlyInTheQueueTheNoticeAndTheAtomics) {
    reset_all();
    menu_set_open(true);
    // Opening left a reset event in the queue; the count below starts from an empty one.
    menu_drop_events();
    constexpr int EVENTS = 20000;
    std::atomic<bool> done{false};
    std::atomic<long> taken{0};
    std::thread presenter([&] {
        std::vector<QEvent> q;
        // done is read before the queue is checked. It is set only after the last push, so once it
        // reads true an empty queue means that nothing more can come.
        while (!done.load() || !menu_events_empty()) {
            menu_take_events(&q);
            // Only mouse positions are counted, so a queue restarted from a reset would show up as
            // a total below EVENTS. The vector is reused, so each take must replace its contents
            // or events would count twice.
            for (const QEvent& e : q) taken += e.kind == QEvent::MOUSE_POS;
            (void)menu_take_notice();
            (void)menu_input_captured();
            // Writes the busy mark here while the main thread changes the keyboard state and
            // filters events that depend on both.
            menu_set_text_busy(menu_kbd() == KBD_TYPING);
        }
    });
    std::thread guest([&] {
        // Alternates a null folder and a real one, so the notice text keeps changing while the
        // presenter takes it.
        for (int i = 0; i < 2000; i++) menu_save_failed(i % 2 ? "/a" : nullptr);
    });
    SDL_Event m = motion(3, 4);
    for (int i = 0; i < EVENTS; i++) {
        EXPECT_TRUE(menu_handle_event(&m));
        if (i % 1000 == 0) {
            // Switches the keyboard entry on at 0, 2000, 4000 and off at 1000, 3000 and so on; the
            // motions must be consumed and queued in both states.
            menu_kbd_exchange(i % 2000 ? KBD_IDLE : KBD_TYPING);
            // Stays below the cap, which would start the queue again from a reset.
            while (!menu_events_empty()) std::this_thread::yield();
        }
    }
    // Must be set before the join, since the presenter's loop does not end without it.
    done = true;
    guest.join();
    presenter.join();
    EXPECT_EQ(taken.load(), EVENTS);
    reset_all();
}

}  // namespace
