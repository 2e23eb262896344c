// The live preview: one option shown in a strip over the running game, stepped live, with Return,
// Apply and Reset to default, and "Save changes?" when it is left changed. The page that owns the
// option is re-run every frame in a scan pass in which its option row reports to the preview and
// takes the preview's changes. Drawing thread only.
#pragma once
#include <imgui.h>

#include <functional>

void preview_open(const char* label, int row);
void preview_reset();
bool preview_active();
const char* preview_label();
bool preview_scanning();
void preview_text(const char* note, const char* value_note);
bool preview_row(const char* label, int* value, const char* const* names, int count, int def, const char* desc,
                 bool wrap, bool disabled);
// The per-frame step while a preview is open; page draws the page that holds the option. True in
// the frame in which the preview ended.
bool preview_draw(float scale, ImFont* font, ImFont* big, const std::function<void()>& page);
void preview_place_top(bool top);
void preview_safe_area(float left, float top, float right, float bottom);

// Hit rectangles of the strip, for tests and hooks.
enum PreviewHit { PREVIEW_LEFT, PREVIEW_RIGHT, PREVIEW_RETURN, PREVIEW_RESET, PREVIEW_YES, PREVIEW_NO, PREVIEW_APPLY,
                  PREVIEW_HITS };
bool preview_hit_rect(int which, ImVec2* min, ImVec2* max);
bool preview_asking();
