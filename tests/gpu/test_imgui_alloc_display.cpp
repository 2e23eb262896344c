// A steady interface frame allocates nothing: a fixed Dear ImGui frame with plastic widgets and
// pieces, drawn through the back end on a real device (lavapipe under validation, Xvfb), counted
// on the drawing thread after a few warm-up frames.
//
// What counts: every allocation through Dear ImGui's allocator (ImVector, draw lists, the back
// end's IM_ALLOC), and every C++ operator new made by this program's code, directly or through the
// C++ library. Not counted: operator new called from the Vulkan validation layer, which allocates
// while it checks our calls, and malloc, with which the driver allocates its command lists inside
// every vkCmd* call on this thread; the interface's code never calls malloc directly.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/imgui/imgui_vk.h"
#include "gpu/imgui/plastic_vk.h"
#include "gpu/present/frames.h"
#include "gpu/submit/submit.h"
#include "tests/test_util.h"
#include "ui/plastic.h"

namespace {

thread_local bool t_counting = false;
std::atomic<long> g_news{0};
std::atomic<long> g_imgui_allocs{0};

bool in_object(void* at, bool (*match)(const Dl_info&)) {
    Dl_info d{};
    return dladdr(at, &d) && match(d);
}

bool is_program(const Dl_info& d) {
    static void* base = [] {
        Dl_info self{};
        return dladdr((void*)&is_program, &self) ? self.dli_fbase : nullptr;
    }();
    return d.dli_fbase == base;
}

bool is_cxx_library(const Dl_info& d) { return d.dli_fname && strstr(d.dli_fname, "libstdc++"); }

// Whether an allocation made from `caller` is this program's own: made by its code directly or
// through the C++ library on its behalf. Allocations of the Vulkan layers and the driver are not.
bool from_program(void* caller) {
    if (in_object(caller, is_program)) return true;
    if (!in_object(caller, is_cxx_library)) return false;
    void* frames[24];
    int n = backtrace(frames, 24);
    int i = 0;
    while (i < n && !in_object(frames[i], is_cxx_library)) i++;
    while (i < n && in_object(frames[i], is_cxx_library)) i++;
    return i < n && in_object(frames[i], is_program);
}

void note(void* caller) {
    if (!t_counting) return;
    t_counting = false;  // backtrace and dladdr may allocate themselves
    if (from_program(caller)) g_news++;
    t_counting = true;
}

void* counted_new(size_t n) {
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* counted_new_aligned(size_t n, std::align_val_t a) {
    size_t al = (size_t)a < sizeof(void*) ? sizeof(void*) : (size_t)a;
    void* p = nullptr;
    if (posix_memalign(&p, al, n ? n : 1) != 0) throw std::bad_alloc();
    return p;
}

void* imgui_alloc(size_t n, void*) {
    if (t_counting) g_imgui_allocs++;
    return malloc(n);
}

void imgui_free(void* p, void*) { free(p); }

// Out of line, so the compiler does not pair an inlined free with the operator new it sees.
__attribute__((noinline)) void release(void* p) noexcept { free(p); }

}  // namespace

void* operator new(size_t n) {
    note(__builtin_return_address(0));
    return counted_new(n);
}
void* operator new[](size_t n) {
    note(__builtin_return_address(0));
    return counted_new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    note(__builtin_return_address(0));
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    note(__builtin_return_address(0));
    return malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) {
    note(__builtin_return_address(0));
    return counted_new_aligned(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
    note(__builtin_return_address(0));
    return counted_new_aligned(n, a);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }

namespace {

constexpr int WIN = 256;

// The menu's shape of frame: a window of plastic widgets and text, pieces on the background, the
// plastic frame begun over no game image, the draw data recorded into the window's command buffer.
void frame() {
    ImGui_ImplVulkan_NewFrame();
    ImGui::NewFrame();
    plastic_widgets(true);
    ImGui::SetNextWindowPos(ImVec2(8, 8));
    ImGui::SetNextWindowSize(ImVec2(240, 200));
    ImGui::Begin("Menu", nullptr, ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("Resume");
    ImGui::Button("Save");
    ImGui::SameLine();
    ImGui::Button("Load");
    ImGui::Text("Volume: %d%%", 80);
    plastic_progress_bar(0.4f, ImVec2(200, 14), "40%", 1);
    ImGui::End();
    plastic_widgets(false);
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    const PlasticTheme* t = plastic_theme();
    plastic_pill(dl, ImVec2(20, 220), ImVec2(120, 248), 14, t->row, 6, 1, 1, false);
    plastic_panel(dl, ImVec2(130, 214), ImVec2(250, 252), 1);
    ImGui::Render();
    const float clear[4] = {0, 0, 0, 1};
    ASSERT_TRUE(vk_frame_begin(clear));
    const float uv[4] = {0, 0, 1, 1};
    plastic_frame_begin_vk(VK_NULL_HANDLE, uv, (float)WIN, (float)WIN, ImVec2(40, 230), 1);
    vk_imgui_render(ImGui::GetDrawData(), vk_frame_cmd());
    vk_frame_end(nullptr);
}

TEST(ImguiAllocDisplay, ASteadyFrameWithPlasticPiecesAllocatesNothingOnTheDrawingThread) {
    zvt::TempDir dir(nullptr, "zv_imguialloc_");
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(zvt::enter_run_dir(dir));
    setenv("YQVUZURA_WINDOW", "256x256", 1);
    ui_window_init();
    ImGui::SetAllocatorFunctions(imgui_alloc, imgui_free, nullptr);
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)WIN, (float)WIN);
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    ASSERT_TRUE(vk_imgui_backend_init());
    // Warm-up: glyphs, buffers, pipelines and the small copy are made here.
    for (int i = 0; i < 8; i++) frame();
    renderer_flush();
    g_news = g_imgui_allocs = 0;
    for (int i = 0; i < 30; i++) {
        t_counting = true;
        frame();
        t_counting = false;
        // The renderer's own completion of the frame is outside the interface's frame.
        renderer_flush();
    }
    EXPECT_EQ(g_news.load(), 0) << "operator new on the drawing thread";
    EXPECT_EQ(g_imgui_allocs.load(), 0) << "Dear ImGui's allocator on the drawing thread";
    // The counters see this program's allocations.
    t_counting = true;
    auto* probe = new std::vector<int>(64);
    ImGui::MemFree(ImGui::MemAlloc(64));
    t_counting = false;
    delete probe;
    EXPECT_EQ(g_news.load(), 2);
    EXPECT_EQ(g_imgui_allocs.load(), 1);
    vk_imgui_backend_shutdown();
    ImGui::DestroyContext(ctx);
    EXPECT_EQ(vk_validation_messages(), 0u) << "the validation layer stays silent";
    (void)!chdir("/");
}

}  // namespace
