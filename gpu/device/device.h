// The program's window, the Vulkan device and the main thread's event loop.
//
// One window and one device live for the whole process: `ui_window_init` brings both up once (a
// game reboot keeps them), `ui_run` pumps the window's events on the main thread until a reboot is
// requested (it returns the code) or the window closes (the process ends inside it). Everything the
// renderer shares about the device sits in `g_vk`, written during start-up and by swapchain
// re-creation, read by every renderer module without a lock.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

struct SDL_Window;
union SDL_Event;
VK_DEFINE_HANDLE(VmaAllocator)

constexpr u32 VK_MAX_SWAPCHAIN_IMAGES = 8;

struct VkState {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice dev;
    VkQueue queue;             // the only queue: graphics, compute and present
    u32 qfamily;
    u32 ts_valid_bits;         // 0: the family has no timestamps
    VmaAllocator vma;
    VkPhysicalDeviceProperties props;
    u8 cpu_astc;               // ASTC is decoded on the CPU
    VkPipelineCache pcache;
    VkSemaphore timeline;      // submission n signals value n
    VkCommandPool pool;        // reset-command-buffer pool of qfamily
    u8 custom_border;
    u8 attrib_divisor;
    u8 host_import;            // guest memory may be imported as Vulkan memory
    u8 dyn_vertex;
    PFN_vkCmdSetVertexInputEXT set_vertex_input;
    u8 gpl_probe;
    u8 cb_release;
    u8 cb_early_reset;
    u8 shader_stores;
    u8 gmem_lazy;
    u8 gmem_bda;
    u8 lean_usage;
    u8 smaa_stencil;
    u8 no_frame_clear;
    VkSurfaceKHR surface;
    VkSwapchainKHR swapchain;  // null before the first one
    VkFormat sc_format;
    u32 surf_width, surf_height;
    u32 sc_width, sc_height;
    u32 sc_count;
    VkImage sc_images[VK_MAX_SWAPCHAIN_IMAGES];
    VkImageView sc_views[VK_MAX_SWAPCHAIN_IMAGES];
};

extern VkState g_vk;
// Pipeline executable statistics are on (read by pipeline creation).
extern u8 g_shader_stats;
// The texture the present path showed last; cleared by backend_reset.
extern void* g_last_presented;

// ---- Window and device ----------------------------------------------------------------------------

// Creates the window and the whole device once per process; later calls do nothing. Main thread.
// Registers the exit handler: from here on every exit publishes the session log and skips the
// process's own teardown (the GPU is never torn down).
void ui_window_init();
// (Re)creates the swapchain for the window's current pixel size; a 0 x 0 (minimised) window keeps
// the old one. The caller drains the recorder and waits for the device first.
void create_swapchain();
// The present mode to use now (YQVUZURA_VK_PRESENT, the interpolation wish, what the surface has).
VkPresentModeKHR present_mode();
// The present mode and interpolation wish of the current swapchain, for the present path's
// re-creation check.
VkPresentModeKHR vk_sc_mode();
bool vk_sc_interp();
// Vendor id of the chosen GPU, 0 before one was chosen.
u32 vk_gpu_vendor();
// Whether fragment and compute shaders go through spirv-opt: YQVUZURA_VK_OPT_FS when set, else on
// Mali GPUs. Decided and logged once.
bool vk_optimise_shaders();
// After VK_ERROR_DEVICE_LOST: prints the driver's fault description once per process.
void vk_device_fault_report();
// One line per memory heap from the allocator's budgets; nothing before the allocator exists.
void vk_log_memory(const char* when);
// Validation messages of warning or error severity seen so far (0 without validation).
u32 vk_validation_messages();
// Validation errors seen so far (0 without validation).
u32 vk_validation_errors();

// The failure convention of every renderer module: "<call> failed: <result> (<file>:<line>)", the
// driver's fault report first on a lost device, then the fatal trace.
[[noreturn]] void vk_fail(const char* call, VkResult r, const char* file, int line);
#define VK_CHECK(call)                                                   \
    do {                                                                 \
        VkResult vk_check_r_ = (call);                                   \
        if (vk_check_r_ != VK_SUCCESS) vk_fail(#call, vk_check_r_, __FILE__, __LINE__); \
    } while (0)

// ---- Main event loop and lifecycle ------------------------------------------------------------------

// The main thread's loop: window events with 16 ms waits, each offered to the menu first and then
// to the input code. Returns the pending reboot code (1 boot again, 2 start screen); when the window
// closes the process ends here with exit code 0.
int ui_run();
// The game's NVN device initialisation: waits until ui_run has the device up.
void backend_init();
// Between two boots: everything queued and recorded is done, the GPU idle, textures released.
void backend_reset();
// Between two boots: nothing to do for guest memory.
void backend_guest_memory_reset();
// Between two boots: presents one opaque black frame.
void backend_clear_window();
// The ordered shutdown, once per process: render thread, recorder, GPU idle, pipeline cache saved.
void backend_quit();
// End of a validation run: the messenger goes, the process ends without GPU teardown.
[[noreturn]] void validation_exit();
SDL_Window* ui_window();
int ui_window_focused();
int ui_in_background();

// ---- The menu, registered from above ------------------------------------------------------------

// What the window, its event loop and the present path ask of the in-game menu, which sits above
// this library. Until a menu registers, nothing is consumed or drawn, no window size is
// remembered, and the idle step carries out only the scripted window requests.
struct VkMenu {
    // Main thread: true when the event was consumed and must not reach the game's input.
    bool (*handle_event)(const SDL_Event* event);
    // Main thread, each idle step: window changes asked for by other threads.
    void (*apply_window_requests)(SDL_Window* window);
    // Main thread: the first window size (left alone when none is remembered), the window made,
    // and the window about to close (SDL still up, no game frame in flight).
    void (*window_size)(int* width, int* height);
    void (*window_made)(SDL_Window* window);
    void (*window_closing)(SDL_Window* window);
    // Presenting thread: draws the menu over each image put on screen; the scripted opening.
    void (*render)(VkCommandBuffer cmd, int width, int height);
    void (*test_open)();
};
// Every entry must be set; the table must outlive the program. Null brings back the empty table.
void vk_set_menu(const VkMenu* menu);
const VkMenu& vk_menu();
// The scripted window size and position requests (only the main thread may change the window).
void ui_window_requests_apply(SDL_Window* window);
