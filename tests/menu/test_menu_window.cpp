// The remembered window size and the window requests, on SDL's offscreen video driver.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "media/input.h"
#include "tests/menu/menu_test_util.h"

using namespace menu_test;

MENU_TEST_NEIGHBOURS

namespace {

// Both sides have to reach the smallest size, 320 x 180: 300 x 800 fails on its width and 800 x
// 179 on its height, and then neither value is taken.
TEST(MenuWindow, OnlyARememberedSizeWorthUsingIsTaken) {
    struct Case {
        const char* what;
        bool remember;
        int w, h;
        int got_w, got_h;
    } cases[] = {
        {"remembered", true, 1600, 900, 1600, 900},
        {"not remembering", false, 1600, 900, 1280, 720},
        {"too narrow", true, 300, 800, 1280, 720},
        {"too low", true, 800, 179, 1280, 720},
        {"the smallest", true, 320, 180, 320, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_settings.remember_window = c.remember;
        g_settings.window_width = c.w;
        g_settings.window_height = c.h;
        int w = 1280, h = 720;
        rt_window_size(&w, &h);
        EXPECT_EQ(w, c.got_w);
        EXPECT_EQ(h, c.got_h);
    }
}

class MenuWindowSdl : public ::testing::Test {
protected:
    void SetUp() override {
        // SDL picks its video driver inside SDL_Init, so the variable has to be set before that.
        setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        win = SDL_CreateWindow("menu", 640, 400, SDL_WINDOW_RESIZABLE);
        ASSERT_NE(win, nullptr) << SDL_GetError();
        reset_all();
    }
    void TearDown() override {
        // Unregistered before the window is destroyed, so no pointer to a dead window stays behind
        // for the next test.
        rt_window_remember(nullptr);
        // GoogleTest runs TearDown after a failed SetUp too, when win may still be null.
        if (win) SDL_DestroyWindow(win);
        SDL_Quit();
    }
    SDL_Window* win = nullptr;
};

TEST_F(MenuWindowSdl, TheSizeIsStoredWhenTheWindowCloses) {
    struct Case {
        const char* what;
        bool remember, registered;
        int stored_w, stored_h;
        int saves;
        // 640 is the real window's width, so 1280 afterwards means the stored size was left alone.
        int w_after;
    } cases[] = {
        {"a changed size is saved", true, true, 1280, 720, 1, 640},
        {"the same size is not saved again", true, true, 640, 400, 0, 640},
        {"not remembering", false, true, 1280, 720, 0, 1280},
        {"another window", true, false, 1280, 720, 0, 1280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_calls = Calls{};
        g_settings.remember_window = c.remember;
        g_settings.window_width = c.stored_w;
        g_settings.window_height = c.stored_h;
        rt_window_remember(c.registered ? win : nullptr);
        rt_window_closing(win);
        EXPECT_EQ(g_calls.saves, c.saves);
        EXPECT_EQ(g_settings.window_width, c.w_after);
    }
}

TEST_F(MenuWindowSdl, RequestsAreCarriedOutOnce) {
    g_settings.fullscreen = false;
    __atomic_store_n(&g_window_resize_request, 400u << 16 | 250u, __ATOMIC_RELEASE);
    // Each coordinate is moved up by 32768 to fit 16 unsigned bits, so -100 is sent as 32668 and
    // 50 as 32818. Bit 63 keeps even (-32768, -32768) from looking like 0, no request.
    __atomic_store_n(&g_window_move_request, 1ull << 63 | (u64)(-100 + 32768) << 16 | (u64)(50 + 32768), __ATOMIC_RELEASE);
    menu_apply_window_requests(win);
    EXPECT_EQ(g_window_resize_request, 0u);
    EXPECT_EQ(g_window_move_request, 0u);
    // (The offscreen driver places no window: the position is checked under X, test_vk_window.)
    int w = 0, h = 0;
    // SDL3 may finish a resize later, so this waits before the size is read.
    SDL_SyncWindow(win);
    SDL_GetWindowSize(win, &w, &h);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 250);
    EXPECT_FALSE(SDL_TextInputActive(win));

    // Text input is on while the menu is open or the keyboard state is KBD_TYPING; closing the
    // menu alone must not end it during typing.
    menu_set_open(true);
    menu_apply_window_requests(win);
    EXPECT_TRUE(SDL_TextInputActive(win));
    menu_set_open(false);
    menu_kbd_exchange(KBD_TYPING);
    menu_apply_window_requests(win);
    EXPECT_TRUE(SDL_TextInputActive(win));
    menu_kbd_exchange(KBD_IDLE);
    menu_apply_window_requests(win);
    EXPECT_FALSE(SDL_TextInputActive(win));
}

}  // namespace
