// The on-screen keyboard's record, shared by the text field that opens it and the modal that
// draws it. Touched only by the drawing thread, except the atomics.
#pragma once
#include <imgui.h>

#include <atomic>
#include <cstddef>

constexpr size_t OSK_TEXT = 128;   // working copy, bytes with the zero
constexpr size_t OSK_TITLE = 96;   // title, bytes with the zero

enum : int { OSK_CLOSED = 0, OSK_OPEN = 1 };
enum : int { OSK_EDITING = 0, OSK_CONFIRMED = 1, OSK_CANCELLED = -1 };

struct OskState {
    int state = OSK_CLOSED;
    ImGuiID target_id = 0;
    char* target_buf = nullptr;
    size_t target_size = 0;
    ImGuiInputTextFlags target_flags = 0;
    char text[OSK_TEXT] = {};
    char title[OSK_TITLE] = {};
    bool first_frame = false;
    bool nav_keyboard_was_on = false;
    ImGuiContext* ctx = nullptr;  // the context the keyboard was opened in
    ImGuiID result_id = 0;
    int result_code = 0;
    int result_frame = 0;
};
extern OskState g_osk;
extern std::atomic<bool> g_osk_cancel_req;

// The hint line under the keys: the confirm, back and start labels (or the tap hint of the compact
// layout when the pad is not typing), the text's length and the maximum.
void osk_hint(char* out, size_t size, int len, int max, bool compact);

// Opens the keyboard over a field's buffer in the current context.
void osk_open(ImGuiID id, char* buf, size_t size, ImGuiInputTextFlags flags, const char* title);
