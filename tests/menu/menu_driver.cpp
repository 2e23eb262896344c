// Test driver for the menu over a live window: brings the window and device up the way the program
// does, installs the menu, and draws frames on a presenting thread of its own (a grey clear as the
// game image, then the menu) while the main thread runs ui_run. Run in a fresh data folder.
//   menu_driver reset     push F1, Right, Return, Right, Return as keyboard events: the bar opens,
//                         Reset is asked and answered; ends with ui_run's reboot code
//   menu_driver notice    a save failure reported from another thread opens the notice; push
//                         Return to close it, which closes the menu; ends with 0 once closed
//   menu_driver shot <png> [frames]  the scripted opening at frame 2 (YQVUZURA_MENU_*), a window
//                         shot at the given frame (40 by default), then the end (code 0); with
//                         YQVUZURA_TEST_PAD a virtual gamepad of that name is connected first
//   menu_driver kbd       a game thread asks for the console keyboard; Return confirms it; prints
//                         the text the game got and ends with its result
//   menu_driver close     leave a size request, as the input script does, then close the window
//   menu_driver cache     the frame-rate overlay alone for 12 frames; prints the built and reused
//                         frame counts
#include <SDL3/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "media/input.h"
#include "menu/menu.h"
#include "menu/menu_frame.h"
#include "menu/menu_internal.h"
#include "menu/menu_keyboard.h"
#include "guest/fs/fs_service.h"
#include "guest/hle/services/services.h"
#include "gpu/device/device.h"
#include "gpu/present/frames.h"
#include "gpu/submit/submit.h"
#include "core/settings.h"

namespace {

std::atomic<long> g_frames{0};
std::atomic<long> g_drawn{0};
std::atomic<bool> g_stop{false};
std::atomic<long> g_shot_at{-1};
std::string g_shot_path;

void present_loop() {
    // The device is complete (window, swapchain, renderer) only once the main thread says so.
    backend_init();
    const float grey[4] = {0.25f, 0.3f, 0.35f, 1.0f};
    const char* at = getenv("YQVUZURA_MENU_AT");
    long open_at = at ? atol(at) : -1;
    while (!g_stop.load()) {
        long n = g_frames.load();
        if (n == open_at) vk_menu().test_open();
        if (vk_frame_begin(grey)) {
            u64 ext = vk_frame_extent();
            vk_menu().render(vk_cmd(), (int)(ext & 0xFFFFFFFF), (int)(ext >> 32));
            bool shot = n == g_shot_at.load();
            vk_frame_end(shot ? g_shot_path.c_str() : nullptr);
            if (shot) fprintf(stderr, "driver: shot at frame %ld\n", n);
            g_drawn.fetch_add(1);
        }
        g_frames.fetch_add(1);
        SDL_Delay(16);
    }
}

// Frames in which the menu was drawn: a frame the window could not begin replays no input.
void wait_frames(long n) {
    long until = g_drawn.load() + n;
    while (g_drawn.load() < until) SDL_Delay(5);
}

// The main thread hands events to the menu in the order they were pushed: once it has handed over
// a marker pushed after them, the menu has queued them all, however late the main thread ran.
u32 g_marker_type;
std::atomic<long> g_marker_seen{0};
long g_marker_sent;

bool handle_event(const SDL_Event* e) {
    if (e->type != g_marker_type) return menu_handle_event(e);
    g_marker_seen.store(e->user.code);
    return true;
}

// Pushes the events, waits until the menu has them, then lets n frames draw with them.
void deliver(const SDL_Event* events, int count, long n) {
    for (int i = 0; i < count; i++) {
        SDL_Event e = events[i];
        SDL_PushEvent(&e);
    }
    SDL_Event marker{};
    marker.type = g_marker_type;
    marker.user.code = (i32)++g_marker_sent;
    SDL_PushEvent(&marker);
    while (g_marker_seen.load() < g_marker_sent) SDL_Delay(2);
    wait_frames(n);
}

// A press and its release together: ImGui takes one key change per frame, so the key is held for
// exactly one frame however slow the frames are (a longer hold could start the key's repeat).
void push_key(SDL_Keycode k, SDL_Scancode sc) {
    SDL_Event press[2]{};
    for (int i = 0; i < 2; i++) {
        SDL_Event& e = press[i];
        e.type = i == 0 ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        e.key.key = k;
        e.key.scancode = sc;
        e.key.down = i == 0;
        e.key.windowID = SDL_GetWindowID(ui_window());
    }
    deliver(press, 2, 5);
}

void quit() {
    g_stop.store(true);
    SDL_Event q{};
    q.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&q);
}

void reset_script() {
    wait_frames(5);
    push_key(SDLK_F1, SDL_SCANCODE_F1);
    fprintf(stderr, "driver: open %d bar %d\n", menu_is_open(), menu_bar_selection());
    push_key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    fprintf(stderr, "driver: bar %d\n", menu_bar_selection());
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    fprintf(stderr, "driver: asked %d\n", menu_asked());
    push_key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    fprintf(stderr, "driver: open %d asked %d\n", menu_is_open(), menu_asked());
}

void notice_script() {
    wait_frames(5);
    std::thread([] { menu_save_failed("/saves/zorv"); }).join();
    wait_frames(10);
    fprintf(stderr, "driver: open %d\n", menu_is_open());
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    wait_frames(5);
    fprintf(stderr, "driver: open after OK %d\n", menu_is_open());
    quit();
}

void kbd_script() {
    wait_frames(5);
    std::thread game([] {
        char out[96] = "";
        int r = menu_keyboard_run("Zorv", 10, out, sizeof out);
        fprintf(stderr, "driver: keyboard %d \"%s\"\n", r, out);
    });
    while (menu_kbd() != KBD_TYPING) SDL_Delay(5);
    wait_frames(10);
    push_key(SDLK_END, SDL_SCANCODE_END);
    SDL_Event t{};
    t.type = SDL_EVENT_TEXT_INPUT;
    t.text.text = "na";
    t.text.windowID = SDL_GetWindowID(ui_window());
    deliver(&t, 1, 5);
    push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);
    game.join();
    quit();
}

void close_script() {
    wait_frames(5);
    __atomic_store_n(&g_window_resize_request, 800u << 16 | 500u, __ATOMIC_RELEASE);
    for (int w = 0, h = 0; w != 800 || h != 500; SDL_Delay(10)) SDL_GetWindowSize(ui_window(), &w, &h);
    wait_frames(5);
    quit();
}

}  // namespace

// The video recorder as the screenshots want it: recording while YQVUZURA_TEST_RECORDING is set.
bool recorder_active() { return getenv("YQVUZURA_TEST_RECORDING") != nullptr; }

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "reset";
    menu_install();
    g_marker_type = SDL_RegisterEvents(1);
    static VkMenu menu = vk_menu();
    menu.handle_event = handle_event;
    vk_set_menu(&menu);
    kbd_set_represent(nullptr);
    std::thread presenter(present_loop);
    presenter.detach();
    std::thread script;
    if (strcmp(mode, "reset") == 0) script = std::thread(reset_script);
    else if (strcmp(mode, "notice") == 0) script = std::thread(notice_script);
    else if (strcmp(mode, "kbd") == 0) script = std::thread(kbd_script);
    else if (strcmp(mode, "close") == 0) script = std::thread(close_script);
    else if (strcmp(mode, "shot") == 0 || strcmp(mode, "cache") == 0) {
        g_shot_path = argc > 2 ? argv[2] : "menu.png";
        long at = argc > 3 ? atol(argv[3]) : 40;
        bool cache = strcmp(mode, "cache") == 0;
        if (!cache) g_shot_at.store(at);
        if (getenv("YQVUZURA_TEST_KBD"))
            std::thread([] {
                char out[96];
                menu_keyboard_run("Zorv", 10, out, sizeof out);
            }).detach();
        script = std::thread([at, cache] {
            // YQVUZURA_TEST_PAD: an Xbox-type virtual gamepad with that name, once the window (and
            // so SDL's gamepad subsystem) is up.
            if (const char* pad = getenv("YQVUZURA_TEST_PAD")) {
                while (g_frames.load() < 1) SDL_Delay(5);
                SDL_VirtualJoystickDesc desc;
                SDL_INIT_INTERFACE(&desc);
                desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
                desc.naxes = 6;
                desc.nbuttons = 15;
                desc.vendor_id = 0x045e;
                desc.product_id = 0x0b12;
                desc.name = pad;
                if (!SDL_AttachVirtualJoystick(&desc)) fprintf(stderr, "driver: no virtual pad: %s\n", SDL_GetError());
            }
            while (g_frames.load() <= at + 1) SDL_Delay(5);
            if (cache) {
                MenuFrameCounts c = menu_frame_counts();
                fprintf(stderr, "driver: built %ld reused %ld\n", c.built, c.reused);
            }
            quit();
        });
    }
    script.detach();
    int code = ui_run();
    g_stop.store(true);
    fprintf(stderr, "driver: ui_run returned %d\n", code);
    fflush(stderr);
    _exit(code);
}
