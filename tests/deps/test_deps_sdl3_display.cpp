// SDL 3.2 on a real display (Xvfb under scripts/with-display.sh): an X11 window gets a Vulkan
// surface that a device can present to, and Dear ImGui's SDL3 back end turns that window's events
// into ImGui input — the path the program's window and overlay take.
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <vector>

namespace {

// Both cases open a 320x240 window through this guard, which takes the window and SDL down when a
// case ends, even at a failed ASSERT. The first case carries SDL's instance extensions into a
// Vulkan instance, makes a surface from the window and searches devices and queue families for one
// able to present. The second passes hand-made key events to the ImGui back end and reads them
// back in the next frame.
struct Window {
  SDL_Window *w = nullptr;
  // w stays null when SDL_Init or the window's creation fails, so a case has to check it first.
  explicit Window(SDL_WindowFlags flags) {
    if (SDL_Init(SDL_INIT_VIDEO)) w = SDL_CreateWindow("zorvrecomp deps", 320, 240, flags);
  }
  ~Window() {
    if (w) SDL_DestroyWindow(w);
    SDL_Quit();
  }
};

}  // namespace

TEST(DepsSdl3Display, X11WindowGetsAPresentableVulkanSurface) {
  Window win(SDL_WINDOW_VULKAN);
  ASSERT_NE(win.w, nullptr) << SDL_GetError();
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");

  Uint32 n_ext = 0;
  // A surface can only be created on an instance that enabled these extensions. The array belongs
  // to SDL and is not freed here.
  const char *const *exts = SDL_Vulkan_GetInstanceExtensions(&n_ext);
  ASSERT_NE(exts, nullptr) << SDL_GetError();
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = n_ext;
  ici.ppEnabledExtensionNames = exts;
  VkInstance instance = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateInstance(&ici, nullptr, &instance), VK_SUCCESS);

  VkSurfaceKHR surface = VK_NULL_HANDLE;
  // EXPECT rather than ASSERT, so a failure still reaches the instance's destruction below.
  EXPECT_TRUE(SDL_Vulkan_CreateSurface(win.w, instance, nullptr, &surface)) << SDL_GetError();
  bool presentable = false;
  if (surface) {
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devs(n);
    vkEnumeratePhysicalDevices(instance, &n, devs.data());
    for (VkPhysicalDevice d : devs) {
      uint32_t nq = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, nullptr);
      for (uint32_t q = 0; q < nq; q++) {
        VkBool32 ok = VK_FALSE;
        // Support is reported per queue family, and one family that can present is enough.
        if (vkGetPhysicalDeviceSurfaceSupportKHR(d, q, surface, &ok) == VK_SUCCESS && ok) presentable = true;
      }
      VkSurfaceCapabilitiesKHR caps{};
      if (presentable && vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d, surface, &caps) == VK_SUCCESS) {
        EXPECT_EQ(caps.currentExtent.width, 320u);
        EXPECT_EQ(caps.currentExtent.height, 240u);
        break;
      }
    }
    // The surface has to go before the instance it was made from.
    SDL_Vulkan_DestroySurface(instance, surface, nullptr);
  }
  EXPECT_TRUE(presentable) << "no device can present to the window";
  vkDestroyInstance(instance, nullptr);
}

TEST(DepsSdl3Display, ImguiBackEndTakesTheWindowsEvents) {
  Window win(SDL_WINDOW_VULKAN);
  ASSERT_NE(win.w, nullptr) << SDL_GetError();
  ImGuiContext *ctx = ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;  // no renderer: nothing is drawn
  ASSERT_TRUE(ImGui_ImplSDL3_InitForVulkan(win.w));

  SDL_Event e{};
  e.type = SDL_EVENT_KEY_DOWN;
  e.key.windowID = SDL_GetWindowID(win.w);
  e.key.key = SDLK_F1;
  e.key.scancode = SDL_SCANCODE_F1;
  e.key.down = true;
  EXPECT_TRUE(ImGui_ImplSDL3_ProcessEvent(&e));
  SDL_Event other = e;
  other.key.windowID = SDL_GetWindowID(win.w) + 1000;  // another window's event is not ours
  EXPECT_FALSE(ImGui_ImplSDL3_ProcessEvent(&other));

  // The back end's NewFrame comes first: it supplies the display size that ImGui::NewFrame needs,
  // and the latter then applies the queued key event.
  ImGui_ImplSDL3_NewFrame();
  ImGui::NewFrame();
  EXPECT_TRUE(ImGui::IsKeyDown(ImGuiKey_F1));
  EXPECT_FALSE(ImGui::IsKeyDown(ImGuiKey_F2));
  EXPECT_FLOAT_EQ(io.DisplaySize.x, 320.0f);
  EXPECT_FLOAT_EQ(io.DisplaySize.y, 240.0f);
  ImGui::Render();

  // The back end keeps its state in the current context, so it shuts down while that context still
  // exists.
  ImGui_ImplSDL3_Shutdown();
  ImGui::DestroyContext(ctx);
}
