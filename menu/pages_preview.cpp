// The live preview's page: the page that holds the previewed row is drawn again every frame in
// the preview's scan pass, so its row reports to the preview and takes the preview's changes.
#include <imgui.h>

#include "menu/pages.h"
#include "ui/preview.h"

void preview_page() {
    if (g_shown_tab == PAGE_GENERAL) general_draw(ImGui::GetFontSize() / 34.0f);
    else if (g_shown_tab == PAGE_VIDEO) tab_display();
}

bool menu_preview_frame(float scale, ImFont* font, ImFont* font_big) {
    preview_place_top(false);
    if (!preview_active()) return false;
    preview_draw(scale, font, font_big, [] { preview_page(); });
    return true;
}
