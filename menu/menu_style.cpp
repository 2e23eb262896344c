// The menu's style: a dark base and the parchment colours taken from the plastic theme.
#include "menu/menu_style.h"

#include <initializer_list>

#include "ui/plastic.h"

namespace {

// One slot only, so menu_style_begin must not be nested: a second call would overwrite the saved
// style with the menu's own.
ImGuiStyle g_style_saved;

// Scales the colour channels but sets the alpha outright: (0.8, 0.6, 0.4) with three factors of
// 0.95 becomes (0.76, 0.57, 0.38), whatever alpha c had.
ImVec4 rgb(const ImVec4& c, float r, float g, float b, float a) { return ImVec4(c.x * r, c.y * g, c.z * b, a); }
ImVec4 alpha(const ImVec4& c, float a) { return ImVec4(c.x, c.y, c.z, a); }
ImVec4 unpack(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

// Sizes at scale 1; menu_style_begin multiplies them afterwards, so a value added here must not be
// scaled already.
void base_sizes(ImGuiStyle& s) {
    s.WindowPadding = ImVec2(28, 24);
    s.WindowRounding = 14;
    s.WindowBorderSize = 0;
    s.ChildRounding = 10;
    s.FramePadding = ImVec2(14, 8);
    s.FrameRounding = 8;
    s.ItemSpacing = ImVec2(14, 12);
    s.ScrollbarSize = 18;
    s.GrabRounding = 8;
    s.TabRounding = 8;
}

struct ColourRow {
    ImGuiCol col;
    ImVec4 value;
};

// Colours without a row keep what StyleColorsDark gives them. For the menu many rows are replaced
// again by style_parchment, so a change here may show only where style_init is used alone.
const ColourRow k_base_colours[] = {
    {ImGuiCol_Text, {0.96f, 0.94f, 0.88f, 1}},
    {ImGuiCol_TextDisabled, {0.62f, 0.64f, 0.58f, 1}},
    {ImGuiCol_WindowBg, {0.06f, 0.09f, 0.08f, 0.94f}},
    {ImGuiCol_TitleBg, {0.06f, 0.09f, 0.08f, 0.94f}},
    {ImGuiCol_TitleBgActive, {0.06f, 0.09f, 0.08f, 0.94f}},
    {ImGuiCol_ChildBg, {0.09f, 0.13f, 0.11f, 0.85f}},
    {ImGuiCol_PopupBg, {0.07f, 0.10f, 0.09f, 0.98f}},
    {ImGuiCol_FrameBg, {0.13f, 0.19f, 0.16f, 1}},
    {ImGuiCol_FrameBgHovered, {0.15f, 0.36f, 0.25f, 1}},
    {ImGuiCol_ButtonHovered, {0.15f, 0.36f, 0.25f, 1}},
    {ImGuiCol_Header, {0.15f, 0.36f, 0.25f, 1}},
    {ImGuiCol_TabHovered, {0.15f, 0.36f, 0.25f, 1}},
    {ImGuiCol_FrameBgActive, {0.19f, 0.45f, 0.31f, 1}},
    {ImGuiCol_HeaderHovered, {0.19f, 0.45f, 0.31f, 1}},
    {ImGuiCol_Button, {0.14f, 0.22f, 0.18f, 1}},
    {ImGuiCol_ButtonActive, {0.21f, 0.50f, 0.34f, 1}},
    {ImGuiCol_HeaderActive, {0.21f, 0.50f, 0.34f, 1}},
    {ImGuiCol_Tab, {0.12f, 0.18f, 0.15f, 1}},
    {ImGuiCol_TabSelected, {0.21f, 0.44f, 0.31f, 1}},
    {ImGuiCol_TabSelectedOverline, {0.93f, 0.76f, 0.33f, 1}},
    {ImGuiCol_CheckMark, {0.93f, 0.76f, 0.33f, 1}},
    {ImGuiCol_SliderGrabActive, {0.93f, 0.76f, 0.33f, 1}},
    {ImGuiCol_NavCursor, {0.93f, 0.76f, 0.33f, 1}},
    {ImGuiCol_SliderGrab, {0.62f, 0.49f, 0.20f, 1}},
    {ImGuiCol_Separator, {0.30f, 0.36f, 0.30f, 1}},
};

}  // namespace

ImFont* g_font;
ImFont* g_font_big;
ImFont* g_menu_font;
ImFont* g_menu_font_big;

// StyleColorsDark sets colours only, so a size that base_sizes leaves out keeps the value of the
// current style.
void style_init() {
    ImGui::StyleColorsDark();
    ImGuiStyle& s = ImGui::GetStyle();
    base_sizes(s);
    for (const ColourRow& r : k_base_colours) s.Colors[r.col] = r.value;
}

// Writes only the entries named here and leaves the others as they were, so it relies on a
// complete style being in place, as style_init provides.
void style_parchment(ImGuiStyle& style) {
    const PlasticTheme& t = *plastic_theme();
    const ImVec4 clear(0, 0, 0, 0);
    ImVec4* c = style.Colors;
    // The theme holds its text colours packed in 32 bits, unlike the ImVec4 colours used below.
    c[ImGuiCol_Text] = unpack(t.text);
    c[ImGuiCol_TextDisabled] = unpack(t.text_disabled);
    c[ImGuiCol_WindowBg] = c[ImGuiCol_ChildBg] = clear;
    // Popups get an opaque background of their own, unlike the windows cleared above.
    c[ImGuiCol_PopupBg] = alpha(t.panel, 1);
    c[ImGuiCol_Border] = t.moulding;
    c[ImGuiCol_Button] = t.row;
    c[ImGuiCol_ButtonHovered] = t.button_hot;
    // The pressed colour is the hovered one darkened by 5%, so both follow the theme together.
    c[ImGuiCol_ButtonActive] = rgb(t.button_hot, 0.95f, 0.95f, 0.95f, 1);
    c[ImGuiCol_Header] = alpha(t.header, 1);
    c[ImGuiCol_HeaderHovered] = rgb(t.button_hot, 1, 0.98f, 1, 1);
    c[ImGuiCol_HeaderActive] = rgb(t.button_hot, 0.93f, 0.93f, 0.93f, 1);
    c[ImGuiCol_FrameBg] = alpha(t.well, 1);
    c[ImGuiCol_FrameBgHovered] = rgb(t.well, 1, 0.99f, 0.98f, 1);
    c[ImGuiCol_FrameBgActive] = rgb(t.well, 0.99f, 0.98f, 0.97f, 1);
    for (ImGuiCol hot : {ImGuiCol_CheckMark, ImGuiCol_SliderGrabActive, ImGuiCol_PlotHistogram,
                         ImGuiCol_PlotHistogramHovered, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive})
        c[hot] = t.row_hot;
    c[ImGuiCol_SliderGrab] = t.rim;
    // Hides ImGui's own focus outline and tab shapes; focus or selection shows only if the drawing
    // code marks it.
    for (ImGuiCol none : {ImGuiCol_NavCursor, ImGuiCol_Tab, ImGuiCol_TabHovered, ImGuiCol_TabSelected}) c[none] = clear;
    c[ImGuiCol_Separator] = alpha(t.rim, 0.4f);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0.22f);
    c[ImGuiCol_ScrollbarGrab] = alpha(t.rim, 0.85f);
    c[ImGuiCol_TextSelectedBg] = alpha(t.row_hot, 0.35f);
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0.10f, 0.06f, 0.02f, 0.40f);
    // Half of the 18 px ScrollbarSize, which gives round ends; both are scaled together later.
    style.ScrollbarRounding = 9;
}

// The order matters: the copy is taken before anything changes, and scaling comes last because the
// steps before it assign unscaled sizes. At scale 1.5 the window padding of 28 by 24 becomes 42 by
// 36.
void menu_style_begin(float scale) {
    g_style_saved = ImGui::GetStyle();
    style_init();
    style_parchment(ImGui::GetStyle());
    ImGui::GetStyle().ScaleAllSizes(scale);
}

// Puts the whole style back, so changes made to it since menu_style_begin are lost. Without this
// call the next begin would scale the sizes that base_sizes does not reset a second time.
void menu_style_end() { ImGui::GetStyle() = g_style_saved; }
