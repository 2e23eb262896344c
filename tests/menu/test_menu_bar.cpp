// The menu bar, its questions and the save-failure notice in a headless Dear ImGui context: what
// each key does to the selection, the question, the open state, the reboot request and the quit
// event.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reboot.h"
#include "menu/menu_frame.h"
#include "tests/menu/menu_test_util.h"
#include "tests/ui/imgui_harness.h"

using namespace menu_test;

// Draws the bar together with its question or notice popup in a Dear ImGui harness, taps keys
// between frames and reads the result back through the menu's own accessors. Selection, question,
// open state and the pending reboot are kept outside the harness, so a fresh harness per case does
// not clear them and the cases reset them by hand. The quit request is read from SDL's event
// queue, which is why the key table needs SDL's event subsystem running.
MENU_TEST_NEIGHBOURS

namespace {

// Runs during static initialisation, before main can start a test, so the language is already
// fixed when the first frame is drawn.
const bool k_env = [] {
    setenv("YQVUZURA_I18N_MISSING", "", 1);
    setenv("YQVUZURA_MENU_LANG", "en-US", 1);
    return true;
}();

enum : int { SETTINGS = 0, RESET = 1, QUIT = 2, CLOSE = 3 };
// These are the values of menu_asked, a separate numbering from the bar entries even though RESET
// and QUIT happen to match.
enum : int { NONE = -1, ASK_RESET = 1, ASK_QUIT = 2 };

// SDL_GETEVENT removes the event it finds, so the same call both checks for a quit event and
// clears a leftover one.
bool take_quit_event() {
    SDL_Event e;
    return SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_EVENT_QUIT, SDL_EVENT_QUIT) == 1;
}

TEST(MenuBar, WhatEachKeyDoesOnTheBarAndInItsQuestions) {
    ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
    struct Case {
        const char* what;
        int selected, asked;  // before the keys
        std::vector<ImGuiKey> keys;
        int selected_after, asked_after;
        bool open_after;
        // What rt_reboot_take must return: 0 for no request, 1 to boot the game again, 2 for the
        // start screen.
        int reboot;
        bool quit;
    } const k_cases[] = {
        {"right four times comes back to Settings", SETTINGS, NONE,
         {ImGuiKey_RightArrow, ImGuiKey_RightArrow, ImGuiKey_RightArrow, ImGuiKey_RightArrow}, SETTINGS, NONE, true, 0,
         false},
        {"left of Settings is the close entry", SETTINGS, NONE, {ImGuiKey_LeftArrow}, CLOSE, NONE, true, 0, false},
        {"right on the close entry selects Settings", CLOSE, NONE, {ImGuiKey_RightArrow}, SETTINGS, NONE, true, 0, false},
        {"E and Q step too", SETTINGS, NONE, {ImGuiKey_E, ImGuiKey_E, ImGuiKey_Q}, RESET, NONE, true, 0, false},
        {"Escape on the bar closes the menu", RESET, NONE, {ImGuiKey_Escape}, RESET, NONE, false, 0, false},
        {"Return on the close entry closes the menu", CLOSE, NONE, {ImGuiKey_Enter}, CLOSE, NONE, false, 0, false},
        {"Return on Reset asks", RESET, NONE, {ImGuiKey_Enter}, RESET, ASK_RESET, true, 0, false},
        {"Return on Quit asks", QUIT, NONE, {ImGuiKey_Enter}, QUIT, ASK_QUIT, true, 0, false},
        {"the keys do not move the bar under a question", RESET, ASK_RESET, {ImGuiKey_LeftArrow}, RESET, ASK_RESET, true,
         0, false},
        {"Return on Cancel ends the question", RESET, ASK_RESET, {ImGuiKey_Enter}, RESET, NONE, true, 0, false},
        {"Escape ends the question", RESET, ASK_RESET, {ImGuiKey_Escape}, RESET, NONE, true, 0, false},
        {"Reset boots the game again and closes the menu", RESET, ASK_RESET, {ImGuiKey_RightArrow, ImGuiKey_Enter},
         RESET, NONE, false, 1, false},
        {"Return to Launcher goes back to the start screen and closes the menu", QUIT, ASK_QUIT,
         {ImGuiKey_RightArrow, ImGuiKey_Enter}, QUIT, NONE, false, 2, false},
        {"Quit pushes a quit event and leaves the menu open", QUIT, ASK_QUIT,
         {ImGuiKey_RightArrow, ImGuiKey_RightArrow, ImGuiKey_Enter}, QUIT, NONE, true, 0, true},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        zvt::ImGuiHarness ui;
        reset_all();
        // reset_all touches neither the reboot request nor SDL's queue, so one left by the
        // previous case is taken here and its value ignored.
        rt_reboot_take();
        take_quit_event();
        menu_ask_done();
        menu_set_open(true);
        menu_bar_select(c.selected);
        if (c.asked != NONE) menu_ask(c.asked);
        double now = 1;
        // Captures by reference, so the clock moves on by 1/60 s per drawn frame across all the
        // calls below.
        auto body = [&] {
            menu_bar_draw(1.0f, now += 1.0 / 60);
            ask_popup(1.0f);
        };
        ui.frames(3, body);
        // Two more frames after a tap let its effect settle before the next key. On the quit
        // question, Right, Right, Return goes from Cancel past Return to Launcher to Quit.
        for (ImGuiKey k : c.keys) {
            ui.tap(k, body);
            ui.frames(2, body);
        }
        EXPECT_EQ(menu_bar_selection(), c.selected_after);
        EXPECT_EQ(menu_asked(), c.asked_after);
        EXPECT_EQ(menu_is_open(), c.open_after);
        EXPECT_EQ(rt_reboot_take(), c.reboot);
        EXPECT_EQ(take_quit_event(), c.quit);
    }
    menu_ask_done();
    reset_all();
    SDL_Quit();
}

TEST(MenuBar, TheNoticeClosesTheMenuOnlyWhenItOpenedIt) {
    for (bool opened_by_notice : {false, true}) {
        SCOPED_TRACE(opened_by_notice ? "opened by the notice" : "over an open menu");
        zvt::ImGuiHarness ui;
        reset_all();
        menu_set_open(true);
        menu_bar_select(SETTINGS);
        std::string notice = "/saves/zorv";
        // Tells the popup whether closing the notice also closes the menu; the popup must set it
        // back to false in both cases.
        bool closes = opened_by_notice;
        double now = 1;
        auto body = [&] {
            menu_bar_draw(1.0f, now += 1.0 / 60);
            notice_popup(1.0f, &notice, &closes);
        };
        ui.frames(3, body);
        // The bar does not take keys while the notice shows.
        ui.tap(ImGuiKey_RightArrow, body);
        EXPECT_EQ(menu_bar_selection(), SETTINGS);
        // Return answers the notice: the text is emptied, and the menu stays open only if closes
        // was false.
        ui.tap(ImGuiKey_Enter, body);
        ui.frames(2, body);
        EXPECT_TRUE(notice.empty());
        EXPECT_FALSE(closes);
        EXPECT_EQ(menu_is_open(), !opened_by_notice);
    }
    reset_all();
}

}  // namespace
