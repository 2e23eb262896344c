// The glue between the ImGui Vulkan back end and the program's device: initialisation for the
// current context, the pictures the launcher uploads, and the shutdown when the launcher hands over.
#include <vk_mem_alloc.h>

#include <cstdio>
#include <vector>

#include "gpu/imgui/imgui_vk.h"
#include "gpu/imgui/plastic_vk.h"
#include "gpu/device/device.h"
#include "gpu/record/record.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/tex.h"
#include "ui/plastic.h"

namespace {

// The back end makes its own pool of this many combined image samplers.
constexpr u32 IMGUI_POOL_SIZE = 64;

struct Picture {
    ImGuiContext* ctx;
    VkDescriptorSet set;
    VkImage image;
    VmaAllocation memory;
    VkImageView view;
};

std::vector<Picture> g_pictures;

bool has_backend() { return ImGui::GetCurrentContext() && ImGui::GetIO().BackendRendererUserData != nullptr; }

// Releases a picture: at once with the device idle, else once the GPU is done with it.
void picture_release(const Picture& p, bool idle) {
    if (idle) {
        ImGui_ImplVulkan_RemoveTexture(p.set);
        vkDestroyImageView(g_vk.dev, p.view, nullptr);
        vmaDestroyImage(g_vk.vma, p.image, p.memory);
        return;
    }
    ImGui_ImplVulkan_RemoveTextureLater(p.set);
    vk_defer_view(p.view);
    vk_defer_image(p.image, p.memory);
}

}  // namespace

u32 vk_imgui_image_count(u32 swapchain_images) { return swapchain_images < 4 ? 4 : swapchain_images + 1; }

bool vk_imgui_backend_init() {
    if (!ImGui::GetCurrentContext()) return false;
    if (has_backend()) return true;
    plastic_set_draw(draw_cb);
    yqs_imgui_dyn_vertex = g_vk.dyn_vertex ? 1 : 0;
    ImGui_ImplVulkan_InitInfo ii{};
    ii.ApiVersion = VK_API_VERSION_1_3;
    ii.Instance = g_vk.instance;
    ii.PhysicalDevice = g_vk.phys;
    ii.Device = g_vk.dev;
    ii.QueueFamily = g_vk.qfamily;
    ii.Queue = g_vk.queue;
    ii.DescriptorPoolSize = IMGUI_POOL_SIZE;
    ii.MinImageCount = 2;
    ii.ImageCount = vk_imgui_image_count(g_vk.sc_count);
    ii.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
    ii.PipelineCache = g_vk.pcache;
    ii.UseDynamicRendering = true;
    ii.PipelineRenderingCreateInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ii.PipelineRenderingCreateInfo.colorAttachmentCount = 1;
    ii.PipelineRenderingCreateInfo.pColorAttachmentFormats = &g_vk.sc_format;
    bool ok = ImGui_ImplVulkan_Init(&ii);
    if (!ok) fprintf(stderr, "[vk] ImGui Vulkan backend init failed\n");
    return ok;
}

void vk_imgui_fonts_rebuild() {
    if (!has_backend()) return;
    ImGui_ImplVulkan_YqsDestroyTextures();
}

void vk_imgui_backend_shutdown() {
    if (!has_backend()) return;
    // Everything recorded so far reaches the GPU and finishes: what the back end destroys is unused.
    renderer_flush();
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    size_t kept = 0;
    for (const Picture& p : g_pictures) {
        if (p.ctx == ctx)
            picture_release(p, true);
        else
            g_pictures[kept++] = p;
    }
    g_pictures.resize(kept);
    ImGui_ImplVulkan_Shutdown();
}

ImTextureID vk_imgui_texture_rgba(const void* pixels, int w, int h) {
    if (!has_backend() || !pixels || w <= 0 || h <= 0) return 0;
    Picture p{};
    p.ctx = ImGui::GetCurrentContext();
    if (!ImGui_ImplVulkan_YqsCreateImage(w, h, &p.image, &p.memory, &p.view)) return 0;
    ImGui_ImplVulkan_YqsUpload(p.image, pixels, w * 4, 0, 0, w, h);
    p.set = ImGui_ImplVulkan_AddTexture(vk_default_sampler(1), p.view, VK_IMAGE_LAYOUT_GENERAL);
    g_pictures.push_back(p);
    return (ImTextureID)p.set;
}

void vk_imgui_texture_free(ImTextureID id) {
    if (!id || !has_backend()) return;
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    for (size_t i = 0; i < g_pictures.size(); i++) {
        if ((ImTextureID)g_pictures[i].set != id || g_pictures[i].ctx != ctx) continue;
        picture_release(g_pictures[i], false);
        g_pictures.erase(g_pictures.begin() + (long)i);
        return;
    }
}

int vk_imgui_pictures_live() { return (int)g_pictures.size(); }

void vk_imgui_prerotation(int quarter_turns) { ImGui_ImplVulkan_SetPreRotation(quarter_turns); }

void vk_imgui_render(ImDrawData* draw_data, VkCommandBuffer cmd) {
    if (!draw_data || !has_backend()) return;
    ImGui_ImplVulkan_RenderDrawData(draw_data, cmd, VK_NULL_HANDLE);
}
