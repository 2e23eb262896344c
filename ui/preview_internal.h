// The live preview's record, shared by its logic and its strip.
#pragma once
#include <imgui.h>

#include <string>

#include "ui/preview.h"

struct PreviewState {
    bool active = false, scanning = false, seen = false;
    std::string label;
    int row = -1, initial = -1, current = 0, count = 0, def = 0;
    bool wrap = false, disabled = false;
    int step = 0, jump = -1;
    std::string value_text, desc, note, value_note;
    bool asking = false;
    int choice = 0;  // 0 Yes, 1 No
};
extern PreviewState g_pv;

struct PreviewRect {
    float x0 = -1, y0 = -1, x1 = -1, y1 = -1;
};
extern PreviewRect g_pv_hits[PREVIEW_HITS];

// The hit rectangle under a click at p (the last in index order), -1 for none.
int preview_hit_at(ImVec2 p);
void preview_strip(float scale, ImFont* font, ImFont* big);
