// Test driver for the window and device: brings them up the way the program does, draws, takes
// screenshots of its own window with ImageMagick's `import`, resizes, and ends through ui_run on a
// quit event. Run in a fresh data folder (the working directory).
//   vk_window_driver full   clear red, shot, clear black, shot, resize, shot, quit through ui_run
//   vk_window_driver quick  bring the device up, then quit through ui_run
//   vk_window_driver requests  leave a size and a position request in their words, as the input
//                              script does, report the window ui_run made of them, quit
//   vk_window_driver pipe   bring the device up, build one pipeline through the cache, then quit
#include <SDL3/SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "media/input.h"
#include "gpu/device/device.h"
#include "gpu/device/seams.h"
#include "gpu/present/frames.h"
#include "gpu/shaders/shaders.h"

namespace {

void pump(int ms) {
    for (int i = 0; i < ms / 10; i++) {
        SDL_PumpEvents();
        SDL_Delay(10);
    }
}

// The centre pixel of a binary PPM, or false when the file is not one.
bool ppm_centre(const char* file, int rgb[3]) {
    FILE* f = fopen(file, "rb");
    if (!f) return false;
    int w = 0, h = 0, maxv = 0;
    bool ok = fscanf(f, "P6 %d %d %d", &w, &h, &maxv) == 3 && w > 0 && h > 0 && maxv == 255 &&
              fgetc(f) != EOF && fseek(f, ((long)(h / 2) * w + w / 2) * 3, SEEK_CUR) == 0;
    for (int i = 0; ok && i < 3; i++) ok = (rgb[i] = fgetc(f)) != EOF;
    fclose(f);
    return ok;
}

// Presents reach the X server a little later on a busy machine: take the screenshot again until
// the window shows the colour just presented (or give up after about five seconds and keep the
// last one, which the test then judges).
void shot(const char* file, int r, int g, int b) {
    SDL_PropertiesID p = SDL_GetWindowProperties(ui_window());
    long long id = (long long)SDL_GetNumberProperty(p, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0);
    char cmd[256];
    snprintf(cmd, sizeof cmd, "import -window %lld -depth 8 ppm:%s", id, file);
    for (int tries = 0; tries < 50; tries++) {
        if (system(cmd) != 0) fprintf(stderr, "driver: import failed\n");
        int c[3];
        if (ppm_centre(file, c) && c[0] == r && c[1] == g && c[2] == b) return;
        pump(100);
    }
}

void frame(float r, float g, float b) {
    const float c[4] = {r, g, b, 1.0f};
    if (vk_frame_begin(c)) vk_frame_end(nullptr);
}

// A compute pipeline through the device's pipeline cache, so the cache has something to save.
void make_pipeline() {
    VkShaderModule m = vk_compile_glsl(
        "#version 450\nlayout(local_size_x = 1) in;\nlayout(set = 0, binding = 0) buffer B { uint v[]; } b;\n"
        "void main() { b.v[0] = 7u; }\n",
        VK_SHADER_COMPUTE, "driver.comp");
    u32 n = 0;
    u32* words = vk_glsl_to_spirv(
        "#version 450\nlayout(local_size_x = 1) in;\nlayout(set = 0, binding = 0) buffer B { uint v[]; } b;\n"
        "void main() { b.v[0] = 7u; }\n",
        VK_SHADER_COMPUTE, "driver.comp", &n);
    ReflectedBinding rb[4];
    u32 nb = vk_reflect(words, n, rb, 4);
    free(words);
    VkDescriptorSetLayout sl = vk_set_layout(rb, nb, 0, VK_SHADER_STAGE_COMPUTE_BIT);
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &sl;
    VkPipelineLayout pl;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &li, nullptr, &pl));
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = m;
    ci.stage.pName = "main";
    ci.layout = pl;
    VkPipeline pipe;
    VK_CHECK(vkCreateComputePipelines(g_vk.dev, g_vk.pcache, 1, &ci, nullptr, &pipe));
    vkDestroyPipeline(g_vk.dev, pipe, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, pl, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, sl, nullptr);
    vkDestroyShaderModule(g_vk.dev, m, nullptr);
}

// Waits (up to about ten seconds) until the window has the size and place asked for, reports
// what it has then, and quits through ui_run.
void report_window(int w, int h, int x, int y) {
    int cw = 0, ch = 0, cx = 0, cy = 0;
    for (int i = 0; i < 500; i++) {
        SDL_GetWindowSize(ui_window(), &cw, &ch);
        SDL_GetWindowPosition(ui_window(), &cx, &cy);
        if (cw == w && ch == h && cx == x && cy == y) break;
        SDL_Delay(20);
    }
    fprintf(stderr, "driver: window %dx%d at %d,%d\n", cw, ch, cx, cy);
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "quick";
    ui_window_init();
    fprintf(stderr, "driver: device up\n");
    if (strcmp(mode, "full") == 0) {
        make_pipeline();
        pump(200);
        frame(1.0f, 0.0f, 0.0f);
        pump(100);
        shot("red.ppm", 255, 0, 0);
        backend_clear_window();
        pump(100);
        shot("black.ppm", 0, 0, 0);
        SDL_SetWindowSize(ui_window(), 480, 300);
        for (int i = 0; i < 100; i++) {
            int w = 0, h = 0;
            pump(20);
            SDL_GetWindowSizeInPixels(ui_window(), &w, &h);
            if (w == 480 && h == 300) break;
        }
        frame(0.0f, 0.0f, 1.0f);
        backend_clear_window();
        pump(100);
        shot("resized.ppm", 0, 0, 0);
    } else if (strcmp(mode, "requests") == 0) {
        __atomic_store_n(&g_window_resize_request, 400u << 16 | 250u, __ATOMIC_RELEASE);
        __atomic_store_n(&g_window_move_request, 1ull << 63 | (u64)(-100 + 32768) << 16 | (u64)(50 + 32768),
                         __ATOMIC_RELEASE);
        std::thread(report_window, 400, 250, -100, 50).detach();
        int code = ui_run();
        fprintf(stderr, "driver: ui_run returned %d\n", code);
        return 3;
    } else if (strcmp(mode, "pipe") == 0) {
        make_pipeline();
    }
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    SDL_PushEvent(&quit);
    int code = ui_run();
    fprintf(stderr, "driver: ui_run returned %d\n", code);
    return 3;
}
