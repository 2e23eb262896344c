// Touch gestures over the menu: a finger that rests shows as a hovering pointer, a tap is a click, a
// drag scrolls the window under it and a quick flick keeps it scrolling. The menu's frame hands each
// queued finger event to `TouchUi::finger` and steps it once per drawn frame, on the presenting
// thread only.
#pragma once
#include <SDL3/SDL.h>

#include "imgui.h"
#include "plat/types.h"

// What a gesture does to the UI, apart from the rules that decide it (the frame's is Dear ImGui's
// input queue; tests record the calls).
struct TouchSink {
    virtual ~TouchSink() = default;
    // Pointer position in window pixels; (-FLT_MAX, -FLT_MAX) parks it (no pointer).
    virtual void pointer(float x, float y) = 0;
    virtual void left_button(bool down) = 0;
    // The item under the pointer is highlighted, not the navigation item.
    virtual void highlight_under_pointer() = 0;
    // The window a drag starting at (x, y) scrolls on the axis (0 horizontal, 1 vertical); 0 none.
    virtual ImGuiID scroll_target(float x, float y, int axis) = 0;
};

// The state of one touch gesture.
struct TouchUi {
    enum : i32 { TAP_IDLE = 0, TAP_RELEASE_NEXT = 1, TAP_PRESS_NEXT = 2, TAP_JUST_RELEASED = 3 };

    u64 finger = 0;  // SDL finger id of the tracked finger
    bool down = false, dragging = false, flinging = false;
    i32 tap = TAP_IDLE;
    float start_x = 0, start_y = 0, last_x = 0, last_y = 0;  // window pixels
    float pending = 0;                                        // scroll gathered since the last frame, pixels
    float velocity = 0;                                       // pixels per second
    u64 last_time = 0;                                        // timestamp of the last finger event, ns
    u64 hover_at = 0;  // when a resting finger starts to show as a hovering pointer, ns
    bool hovering = false;
    i32 axis = 1;  // 0 horizontal, 1 vertical
    ImGuiID target = 0;

    // One finger event; (win_w, win_h) is the window's size in pixels, now_ns the clock of the
    // event timestamps (SDL_GetTicksNS).
    void finger_event(const SDL_TouchFingerEvent& e, float win_w, float win_h, u64 now_ns, TouchSink& out);
    // Once per drawn frame before Dear ImGui's new frame: the hover and tap steps and the fling;
    // returns the scroll distance for scroll_apply after the new frame.
    float frame_step(float dt, u64 now_ns, TouchSink& out);

    // The window under (x, y) that can scroll on the axis, walking up through child windows; 0 when
    // none, or when the point is outside the top popup. Inside the current Dear ImGui context.
    static ImGuiID scroll_window_id(float x, float y, int axis);
    // Scrolls the drag's window by -delta on its axis, clamped to its range.
    void scroll_apply(float delta) const;
};

// Dear ImGui's input queue of the current context as the sink.
TouchSink& touch_imgui_sink();
