// Touch gestures over the menu. A finger is a pointer only while it rests or taps: a drag moves the
// scroll of the window it started over, never the pointer, so no item is hovered or pressed by a
// swipe.
#include "menu/menu_touch.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "imgui_internal.h"

namespace {

constexpr u64 HOVER_DELAY_NS = 150'000'000;
// A finger that moves this far (a share of the window's height) starts a drag.
constexpr float DRAG_SHARE_OF_HEIGHT = 0.015f;
// Speed is smoothed over the motions: the new sample counts this much.
constexpr float VELOCITY_NEW_WEIGHT = 0.4f;
constexpr float FLING_MIN_SPEED = 300.0f;
constexpr u64 FLING_RELEASE_NS = 80'000'000;
constexpr float FLING_DECAY_PER_S = 4.0f;
constexpr float FLING_STOP_SPEED = 60.0f;

void park(TouchSink& out) { out.pointer(-FLT_MAX, -FLT_MAX); }

struct ImGuiSink final : TouchSink {
    void pointer(float x, float y) override { ImGui::GetIO().AddMousePosEvent(x, y); }
    void left_button(bool down) override { ImGui::GetIO().AddMouseButtonEvent(ImGuiMouseButton_Left, down); }
    void highlight_under_pointer() override { ImGui::GetCurrentContext()->NavHighlightItemUnderNav = false; }
    ImGuiID scroll_target(float x, float y, int axis) override { return TouchUi::scroll_window_id(x, y, axis); }
};

bool can_scroll(const ImGuiWindow* w, int axis) {
    if (w->ScrollMax[axis] <= 0) return false;
    return axis == 1 || (w->Flags & ImGuiWindowFlags_HorizontalScrollbar);
}

}  // namespace

TouchSink& touch_imgui_sink() {
    static ImGuiSink sink;
    return sink;
}

void TouchUi::finger_event(const SDL_TouchFingerEvent& e, float win_w, float win_h, u64 now_ns, TouchSink& out) {
    float x = e.x * win_w, y = e.y * win_h;
    if (e.type == SDL_EVENT_FINGER_DOWN) {
        if (down) return;
        finger = e.fingerID;
        down = true;
        dragging = flinging = false;
        pending = velocity = 0;
        start_x = last_x = x;
        start_y = last_y = y;
        last_time = e.timestamp;
        hover_at = now_ns + HOVER_DELAY_NS;
        hovering = false;
        if (tap == TAP_IDLE) park(out);
        return;
    }
    if (!down || e.fingerID != finger) return;
    if (e.type == SDL_EVENT_FINGER_MOTION) {
        if (!dragging) {
            float threshold = DRAG_SHARE_OF_HEIGHT * win_h;
            float dx = std::fabs(x - start_x), dy = std::fabs(y - start_y);
            if (dx <= threshold && dy <= threshold) return;
            axis = dx <= dy ? 1 : 0;
            target = out.scroll_target(start_x, start_y, axis);
            // A sideways swipe over a window that cannot scroll sideways scrolls it up and down.
            if (target == 0 && axis == 0) {
                axis = 1;
                target = out.scroll_target(start_x, start_y, axis);
            }
            dragging = true;
            last_x = x;
            last_y = y;
            if (hovering) park(out), hovering = false;
        }
        float d = axis == 1 ? y - last_y : x - last_x;
        pending += d;
        if (e.timestamp > last_time)
            velocity = VELOCITY_NEW_WEIGHT * d / ((e.timestamp - last_time) / 1e9f) + (1 - VELOCITY_NEW_WEIGHT) * velocity;
        last_x = x;
        last_y = y;
        last_time = e.timestamp;
        return;
    }
    // A finger up, or any other end of the tracked finger (a cancel).
    bool up = e.type == SDL_EVENT_FINGER_UP;
    if (up && !dragging) {
        out.pointer(x, y);
        tap = TAP_JUST_RELEASED;
    }
    down = false;
    // Measured from the release, not from when the frame replays it, so a slow frame does not
    // turn a flick into a stop.
    if (dragging && up && std::fabs(velocity) > FLING_MIN_SPEED) {
        flinging = e.timestamp >= last_time && e.timestamp - last_time < FLING_RELEASE_NS;
        if (flinging) return;
    }
    flinging = false;
    if (tap == TAP_IDLE) park(out);
}

float TouchUi::frame_step(float dt, u64 now_ns, TouchSink& out) {
    if (down && !dragging && !hovering && tap == TAP_IDLE && now_ns >= hover_at) {
        out.highlight_under_pointer();
        out.pointer(start_x, start_y);
        hovering = true;
    }
    switch (tap) {
    case TAP_JUST_RELEASED:
        out.highlight_under_pointer();
        tap = TAP_PRESS_NEXT;
        break;
    case TAP_PRESS_NEXT:
        out.left_button(true);
        tap = TAP_RELEASE_NEXT;
        break;
    case TAP_RELEASE_NEXT:
        out.left_button(false);
        tap = TAP_IDLE;
        if (!down) park(out);
        break;
    default: break;
    }
    float delta = pending;
    pending = 0;
    if (flinging) {
        delta += velocity * dt;
        velocity *= std::exp(-FLING_DECAY_PER_S * dt);
        if (std::fabs(velocity) < FLING_STOP_SPEED) {
            flinging = false;
            park(out);
        }
    }
    return delta;
}

ImGuiID TouchUi::scroll_window_id(float x, float y, int axis) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* hovered = nullptr;
    ImGuiWindow* under_moving = nullptr;
    ImGui::FindHoveredWindowEx(ImVec2(x, y), false, &hovered, &under_moving);
    if (!hovered) return 0;
    if (g.OpenPopupStack.Size > 0) {
        ImGuiWindow* popup = g.OpenPopupStack.back().Window;
        if (!popup || !ImGui::IsWindowWithinBeginStackOf(hovered, popup)) return 0;
    }
    for (ImGuiWindow* w = hovered; w; w = w->ParentWindow) {
        if (can_scroll(w, axis)) return w->ID;
        if (!(w->Flags & ImGuiWindowFlags_ChildWindow)) return 0;
    }
    return 0;
}

void TouchUi::scroll_apply(float delta) const {
    if (delta == 0 || target == 0) return;
    ImGuiWindow* w = ImGui::FindWindowByID(target);
    if (!w || w->ScrollMax[axis] <= 0) return;
    float to = std::clamp(w->Scroll[axis] - delta, 0.0f, w->ScrollMax[axis]);
    if (axis == 0) ImGui::SetScrollX(w, to);
    else ImGui::SetScrollY(w, to);
}
