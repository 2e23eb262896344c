// The main thread's event loop and the renderer's lifecycle around it: start, reset between two
// boots, the black window between boots, and the ordered shutdown.
#include <SDL3/SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/reboot.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/device/internal.h"
#include "media/input.h"
#include "gpu/device/seams.h"
#include "gpu/exec/exec.h"
#include "gpu/present/frames.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/pipelines/quit.h"
#include "gpu/present/present.h"
#include "gpu/record/record.h"
#include "plat/plat.h"

void* g_last_presented;

namespace {

// Set once by ui_run and never cleared, so the wait in backend_init can only be long before the
// first start; on later boots it falls through.
std::atomic<u8> g_ui_ready{0};
std::atomic<const VkMenu*> g_menu{nullptr};
std::atomic<u8> g_quit_once{0};
// -1 means the environment has not been read yet; the first call settles it to 0 or 1.
int g_trace = -1;

bool tracing() {
    if (g_trace < 0) g_trace = getenv("YQVUZURA_VK_TRACE") ? 1 : 0;
    return g_trace == 1;
}

// Publishes the session log, stops child processes and ends at once with the given status: the
// GPU, the driver and the other threads are never torn down, so nothing can hang or crash there.
[[noreturn]] void terminate_with(int status) {
    // _exit skips stdio's own flushing and the exit handlers, so buffered output has to be pushed
    // out by hand before the process ends.
    fflush(stdout);
    fflush(stderr);
    publish_log();
    plat_proc_kill_all();
    plat_leak_check();
    _exit(status);
}

}  // namespace

// The initialisers are positional: they follow the order of VkMenu's members, so a callback added
// there needs its entry at the same place here.
const VkMenu k_no_menu = {
    [](const SDL_Event*) { return false; },
    ui_window_requests_apply,
    [](int*, int*) {},
    [](SDL_Window*) {},
    [](SDL_Window*) {},
    [](VkCommandBuffer, int, int) {},
    [] {},
};

void vk_set_menu(const VkMenu* menu) { g_menu.store(menu, std::memory_order_release); }

const VkMenu& vk_menu() {
    const VkMenu* m = g_menu.load(std::memory_order_acquire);
    return m ? *m : k_no_menu;
}

// Each exchange takes a request and clears it in one step, so it is carried out once and a newer
// one stored meanwhile stays for the next call. Zero means no request. Size packs width above
// height: 0x050002D0 gives 1280 x 720. Position adds 32768 to both coordinates so that negative
// ones fit: 0x80647FCE gives x 100, y -50.
void ui_window_requests_apply(SDL_Window* window) {
    if (u32 size = __atomic_exchange_n(&g_window_resize_request, 0u, __ATOMIC_ACQ_REL))
        SDL_SetWindowSize(window, (int)(size >> 16), (int)(size & 0xFFFF));
    if (u64 at = __atomic_exchange_n(&g_window_move_request, 0ull, __ATOMIC_ACQ_REL))
        SDL_SetWindowPosition(window, (int)((at >> 16) & 0xFFFF) - 32768, (int)(at & 0xFFFF) - 32768);
}

int ui_run() {
    ui_window_init();
    // Must follow ui_window_init: a thread that sees the 1 through its acquire load also sees the
    // g_vk fields written before it.
    g_ui_ready.exchange(1);
    if (int code = rt_reboot_requested()) return code;
    for (;;) {
        SDL_Event ev;
        if (SDL_WaitEventTimeout(&ev, 16)) {
            input_rumble_poll();
            // Quit is tested before input_user_blocked, so the window can be closed even while the
            // user's input is blocked.
            if (ev.type == SDL_EVENT_QUIT) break;
            if (input_user_blocked(&ev)) continue;
            // Runs ahead of the menu, so cursor handling also sees the events the menu goes on to
            // consume.
            input_cursor_event(&ev);
            if (!vk_menu().handle_event(&ev)) input_handle_event(&ev);
        } else {
            vk_menu().apply_window_requests(g_dev_window);
            input_rumble_poll();
            input_led_poll();
            input_pad_poll();
            if (int code = rt_reboot_requested()) return code;
        }
    }
    input_rumble_stop();
    input_led_stop();
    vk_menu().window_closing(g_dev_window);
    rt_log("window closed\n");
    backend_quit();
    // exit runs quick_exit_handler, whose own backend_quit call then returns at once because the
    // shutdown has already been done here.
    exit(0);
}

void backend_init() {
    while (g_ui_ready.load(std::memory_order_acquire) == 0) SDL_Delay(1);
    rt_log("[vk] %s, swapchain %ux%u\n", g_vk.props.deviceName, g_vk.surf_width, g_vk.surf_height);
}

void backend_reset() {
    if (!g_vk.dev) return;
    rq_drain();
    rec_drain();
    // The wait covers only work already submitted, so it comes after both drains. Textures may go
    // only once it returns, since command buffers in flight could still use them.
    vkDeviceWaitIdle(g_vk.dev);
    vk_textures_reset();
    vk_exec_reset();
    g_last_presented = nullptr;
}

void backend_guest_memory_reset() {}

void backend_clear_window() {
    if (rq_stopping()) return;
    rq_drain();
    static const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // With no device, or when vk_frame_begin returns false, nothing is shown and vk_frame_end must
    // not be called.
    if (g_vk.dev && vk_frame_begin(black)) vk_frame_end(nullptr);
}

void backend_quit() {
    // The first caller does the work; a later one returns immediately, without waiting for the
    // first to finish.
    if (g_quit_once.exchange(1) != 0) return;
    bool t = tracing();
    if (t) rt_log("[vk] quit: stopping the render thread\n");
    rq_stop();
    if (t) rt_log("[vk] quit: stopping the recorder\n");
    rec_quit();
    if (t) rt_log("[vk] quit: stopping the shader workers\n");
    pipes_quit();
    // An exit during start-up can arrive before a device exists; the threads are still stopped,
    // but the GPU wait and the cache save are skipped.
    if (g_vk.dev) {
        if (t) rt_log("[vk] quit: waiting for the GPU\n");
        vkDeviceWaitIdle(g_vk.dev);
        if (t) rt_log("[vk] quit: saving the pipeline cache\n");
        vk_pipeline_cache_save();
    }
}

void validation_exit_code(int status) {
    if (g_dev_messenger) {
        // An extension function, so it is looked up at run time and may come back null.
        auto destroy = (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(
            g_vk.instance, "vkDestroyDebugUtilsMessengerEXT");
        VkDebugUtilsMessengerEXT m = g_dev_messenger;
        g_dev_messenger = VK_NULL_HANDLE;
        if (destroy) destroy(g_vk.instance, m, nullptr);
    }
    rt_log("[vk] validation run: ending without GPU teardown\n");
    terminate_with(status);
}

void validation_exit() { validation_exit_code(0); }

// Runs for every exit once the window exists. The process keeps the status its exit asked for, so
// a failure after the window opened is never reported as success.
void quick_exit_handler(int status, void*) {
    backend_quit();
    // present_exit_status has the last word on the status, and is asked only after the shutdown.
    status = present_exit_status(status);
    if (g_dev_validating) validation_exit_code(status);
    terminate_with(status);
}

SDL_Window* ui_window() { return g_dev_window; }

int ui_window_focused() {
    return g_dev_window && (SDL_GetWindowFlags(g_dev_window) & SDL_WINDOW_INPUT_FOCUS) ? 1 : 0;
}

int ui_in_background() { return 0; }
