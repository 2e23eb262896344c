// Text entry from mouse, keyboard or pad: a text field that opens a modal on-screen keyboard when
// the pad activates it, the key grid itself (also used by the console keyboard entry), the
// mapping of gamepad buttons to Dear ImGui's gamepad keys, and the labels of the confirm, back and
// start buttons for hints.
//
// Everything runs on the thread that draws the interface, inside an ImGui frame, except:
// osk_cancel and ui_typing_pad (any thread), ui_pad_key (the main thread's event filter).
#pragma once
#include <imgui.h>

#include <cstddef>
#include <cstdint>

bool ui_input_text(const char* label, char* buf, size_t size, ImGuiInputTextFlags flags, const char* hint,
                   const char* title);
bool ui_input_text_cancelled();

bool osk_is_open();
void osk_cancel();
void osk_draw(ImFont* font, float scale);
// The key grid over text (capacity bytes, zero-terminated): 1 confirmed, -1 cancelled, 0 editing.
// At most max_len bytes are kept (capacity - 1 when max_len is not in 1..capacity - 1); the text
// stays whole UTF-8.
int osk_keys(char* text, size_t capacity, int max_len, bool first_frame, float scale, ImFont* font,
             bool start_upper, bool compact);

bool ui_text_busy();
bool ui_text_typed_into();
void ui_typing_pad(bool on);
bool ui_typing_by_pad();
void ui_text_inline(bool on);
bool ui_text_field_rect(ImVec2* min, ImVec2* max);

// The ImGui key of an SDL gamepad button event (0 none). A release gives the key its press gave.
ImGuiKey ui_pad_key(uint32_t joystick_id, uint8_t button, bool down);
void ui_pad_release_all(ImGuiIO& io);
int ui_pad_family();
const char* ui_pad_confirm_label();
const char* ui_pad_back_label();
const char* ui_pad_start_label();

// Upper-cases ASCII letters in place; every other byte (UTF-8 sequences too) stays.
void osk_upper_ascii(char* text);
// Copies src into dst (size bytes, zero-terminated): at most size - 1 bytes, cut back to a UTF-8
// character boundary.
void osk_copy_text(char* dst, size_t size, const char* src);
// Removes the last UTF-8 character of text (its continuation bytes with their lead byte).
void osk_delete_last(char* text);
