// A Dear ImGui context without a window or a GPU, for tests of the interface kit: a display size,
// the default font with glyphs "uploaded" as the renderer asks (nothing is drawn), keyboard and
// gamepad navigation on, and input queued the way a platform back end queues it.
//
//     zvt::ImGuiHarness ui;                    // 1920 x 1080, 1/60 s per frame
//     ui.frame([&] { opt_begin("p", 1); ...; opt_end(); });   // one frame inside a full-screen window
//     ui.tap(ImGuiKey_GamepadDpadDown);        // down this frame, up the next (two frames)
//     ui.key(ImGuiKey_RightArrow, true);       // held until key(..., false)
//     ui.mouse_click(ImVec2(x, y));            // move, press, release over three frames
//
// Events queued before frame() take effect in that frame's NewFrame. The harness owns one context
// and makes it current for its lifetime; two harnesses may exist, use current() to switch.
#pragma once
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

namespace zvt {

class ImGuiHarness {
public:
    explicit ImGuiHarness(ImVec2 display = ImVec2(1920, 1080), float dt = 1.0f / 60) : dt_(dt) {
        ctx_ = ImGui::CreateContext();
        current();  // CreateContext keeps an earlier context current
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = display;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad | ImGuiBackendFlags_RendererHasTextures;
        io.Fonts->AddFontDefault();
    }
    ~ImGuiHarness() {
        ImGui::SetCurrentContext(ctx_);
        ImGui::DestroyContext(ctx_);
    }
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    void current() { ImGui::SetCurrentContext(ctx_); }
    ImGuiContext* context() const { return ctx_; }
    ImGuiIO& io() { return ImGui::GetIO(); }

    // One frame: body runs inside a full-screen window "##page" (window = false: at top level).
    void frame(const std::function<void()>& body = {}, bool window = true) {
        current();
        ImGui::GetIO().DeltaTime = dt_;
        ImGui::NewFrame();
        if (window) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        }
        if (body) body();
        if (window) ImGui::End();
        if (after_) after_();
        ImGui::Render();
        upload_textures();
    }
    // Runs after the page window each frame (for overlays such as the on-screen keyboard).
    void after(std::function<void()> f) { after_ = std::move(f); }
    void frames(int n, const std::function<void()>& body = {}) {
        for (int i = 0; i < n; i++) frame(body);
    }

    void key(ImGuiKey k, bool down) { current(), ImGui::GetIO().AddKeyEvent(k, down); }
    void analog(ImGuiKey k, float v) { current(), ImGui::GetIO().AddKeyAnalogEvent(k, v > 0.1f, v); }
    void mouse_pos(ImVec2 p) { current(), ImGui::GetIO().AddMousePosEvent(p.x, p.y); }
    void mouse_button(int b, bool down) { current(), ImGui::GetIO().AddMouseButtonEvent(b, down); }
    void chars(const char* utf8) { current(), ImGui::GetIO().AddInputCharactersUTF8(utf8); }

    // Press this frame, release the next, each with the same body.
    void tap(ImGuiKey k, const std::function<void()>& body = {}) {
        key(k, true), frame(body);
        key(k, false), frame(body);
    }
    void mouse_click(ImVec2 p, const std::function<void()>& body = {}) {
        mouse_pos(p), frame(body);
        mouse_button(0, true), frame(body);
        mouse_button(0, false), frame(body);
    }
    // Holds a key for at least seconds of frame time, drawing every frame.
    void hold(ImGuiKey k, float seconds, const std::function<void()>& body = {}) {
        key(k, true);
        for (float t = 0; t <= seconds + dt_; t += dt_) frame(body);
        key(k, false), frame(body);
    }

private:
    // What a renderer back end does with the atlas's requests, without a GPU.
    void upload_textures() {
        for (ImTextureData* t : ImGui::GetPlatformIO().Textures) {
            if (t->Status == ImTextureStatus_WantCreate || t->Status == ImTextureStatus_WantUpdates) {
                t->SetTexID((ImTextureID)1);
                t->SetStatus(ImTextureStatus_OK);
            } else if (t->Status == ImTextureStatus_WantDestroy && t->UnusedFrames > 0) {
                t->SetTexID(ImTextureID_Invalid);
                t->SetStatus(ImTextureStatus_Destroyed);
            }
        }
    }

    ImGuiContext* ctx_ = nullptr;
    float dt_;
    std::function<void()> after_;
};

}  // namespace zvt
