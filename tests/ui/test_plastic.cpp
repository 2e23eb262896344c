// The plastic theme without a GPU: the pieces the drawing calls and the frame hook queue into Dear
// ImGui draw lists, decoded from the callbacks' payloads.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ui/plastic.h"

namespace {

// A copy of one queued shape, so a test can check its fields without keeping a pointer into the
// draw list. reset_follows is true when the very next command is ImGui's reset marker.
struct Piece {
    PlasticShape shape;
    bool reset_follows;
};

// The pieces of a draw list in order, each with whether the reset marker follows it.
std::vector<Piece> pieces(const ImDrawList* list) {
    // Ordinary geometry and other callbacks are skipped, so an index into the result counts
    // plastic shapes, not draw commands. The order is the drawing order, which lets the tests
    // expect a window's panel before its button.
    std::vector<Piece> out;
    for (int i = 0; i < list->CmdBuffer.Size; i++) {
        const ImDrawCmd& c = list->CmdBuffer[i];
        if (c.UserCallback != plastic_draw_fn()) continue;
        Piece p{};
        EXPECT_EQ(c.UserCallbackDataSize, (int)sizeof(PlasticShape));
        // Rendering points UserCallbackData into the list's copy; a list never rendered has only
        // the offset.
        const void* data = c.UserCallbackDataOffset >= 0 ? list->_CallbacksDataBuf.Data + c.UserCallbackDataOffset
                                                         : c.UserCallbackData;
        // The payload lies in a byte buffer that promises no alignment for PlasticShape, so it is
        // copied instead of read through a cast pointer.
        memcpy(&p.shape, data, sizeof(PlasticShape));
        // The bounds test comes first: a shape in the last command has no follower and counts as
        // having no marker.
        p.reset_follows =
            i + 1 < list->CmdBuffer.Size && list->CmdBuffer[i + 1].UserCallback == ImDrawCallback_ResetRenderState;
        out.push_back(p);
    }
    return out;
}

// Compares channel by channel, so a failure names the channel. EXPECT_FLOAT_EQ allows a few units
// in the last place, which absorbs the rounding of the products the tests recompute.
void expect_vec4(const ImVec4& a, const ImVec4& b) {
    EXPECT_FLOAT_EQ(a.x, b.x);
    EXPECT_FLOAT_EQ(a.y, b.y);
    EXPECT_FLOAT_EQ(a.z, b.z);
    EXPECT_FLOAT_EQ(a.w, b.w);
}

// Gives a test its own ImGui context with a fixed screen and time step and no renderer behind it.
// The frame hook is a global outside the context, so it is cleared on both sides of a test.
class Plastic : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60;
        // With no file name ImGui neither loads nor saves window settings, so one run cannot move
        // the windows of the next.
        io.IniFilename = nullptr;
        io.Fonts->AddFontDefault();
        // No backend is there to build the atlas, and text needs glyph data before the first
        // NewFrame.
        io.Fonts->Build();
        // The comparison with an unhooked run takes its first frames in this state, before
        // plastic_widgets is called.
        GImGuiYqsFrameHook = nullptr;
    }
    void TearDown() override {
        // Switching the widgets off leaves the hook installed, so the pointer has to be cleared as
        // a separate step.
        plastic_widgets(false);
        GImGuiYqsFrameHook = nullptr;
        ImGui::DestroyContext(ctx);
    }
    // s of the frame hook: the style's scrollbar size over 18.
    float s() const { return ImGui::GetStyle().ScrollbarSize / 18.0f; }
    // Owned by the fixture: made in SetUp and destroyed in TearDown.
    ImGuiContext* ctx;
};

// Draws a button at rest and checks its shape against the rectangle ImGui reports. With s = 1 a
// 120 x 40 button gives a 118 x 37 piece: one pixel off the left, right and top, and two off the
// bottom.
TEST_F(Plastic, AButtonQueuesAPillWithTheResetMarkerAndLeavesTheLabelColourAtZero) {
    plastic_widgets(true);
    ImVec2 bmin, bmax;
    ImDrawList* list = nullptr;
    for (int frame = 0; frame < 2; frame++) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(500, 450));
        ImGui::Begin("w");
        ImGui::Button("OK", ImVec2(120, 40));
        bmin = ImGui::GetItemRectMin();
        bmax = ImGui::GetItemRectMax();
        // Read straight after the button and before other text is drawn: a label colour left set
        // here would reach the next label.
        EXPECT_EQ(GImGuiYqsButtonText, 0u);
        list = ImGui::GetWindowDrawList();
        ImGui::End();
        ImGui::Render();
    }
    std::vector<Piece> p = pieces(list);
    // An assertion that stops the test, because the lines below index three pieces.
    ASSERT_EQ(p.size(), 3u) << "the window's slab and ring, then the button";
    for (const Piece& q : p) EXPECT_TRUE(q.reset_follows);
    EXPECT_EQ(p[0].shape.kind, (float)PLASTIC_SLAB);
    EXPECT_EQ(p[1].shape.kind, (float)PLASTIC_RING);
    const PlasticShape& b = p[2].shape;
    const PlasticTheme* t = plastic_theme();
    const float sc = s();
    EXPECT_EQ(b.kind, (float)PLASTIC_PILL);
    EXPECT_FLOAT_EQ(b.min.x, bmin.x + 1);
    EXPECT_FLOAT_EQ(b.min.y, bmin.y + 1);
    EXPECT_FLOAT_EQ(b.max.x, bmax.x - 1);
    EXPECT_FLOAT_EQ(b.max.y, bmax.y - 2 * sc);
    // The alpha is taken from the packed colour, so it carries the same 8-bit rounding as a colour
    // handed over in that form. A byte of 102 gives 102 / 255 = 0.4.
    const float a = (float)((ImGui::GetColorU32(ImGuiCol_Button) >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    expect_vec4(b.col, ImVec4(t->row.x, t->row.y, t->row.z, t->row.w * a));
    // The rim takes its colour from the theme's rim but its alpha from the row, so body and rim
    // fade together.
    expect_vec4(b.col2, ImVec4(t->rim.x, t->rim.y, t->rim.z, t->row.w * a));
    // The cap is half of the button's 40 pixels, not of the inset piece. At s = 1 the radius is
    // 10, and the cap of 20 takes over once s exceeds 2.
    EXPECT_FLOAT_EQ(b.radius, std::min(20.0f, 10 * sc)) << "no rounding: 10 s, at most half the height";
    EXPECT_FLOAT_EQ(b.depth, 4.5f * sc);
    EXPECT_FLOAT_EQ(b.gloss, 0.7f * t->pill_gloss);
    // The rim may take at most 12 % of the piece's own height: at s = 1 that height is 37 and the
    // cap is 4.44.
    EXPECT_FLOAT_EQ(b.w, std::min(sc * t->pill_rim, 0.12f * (b.max.y - b.min.y)));
    EXPECT_FLOAT_EQ(b.q2, t->pill_rim_shade);
    EXPECT_EQ(b.reserved[0], 0.0f);
    EXPECT_EQ(b.reserved[1], 0.0f);
}

// Tells the two labels apart by the vertices they add: the counts taken before the button, after
// it and after the text bracket two ranges, and the colours in each range are counted.
TEST_F(Plastic, AHotButtonGetsTheDarkLabelAndTheNextLabelIsUnaffected) {
    plastic_widgets(true);
    const PlasticTheme* t = plastic_theme();
    ImDrawList* list = nullptr;
    // Inside the button, which is placed at 120, 140 and so reaches to 240, 180.
    ImGui::GetIO().MousePos = ImVec2(160, 160);
    int button_text = 0, next_text = 0;
    // ImGui finds the hovered window from the windows it already knows at NewFrame, so the hover
    // cannot show in the window's first frame.
    for (int frame = 0; frame < 3; frame++) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(500, 450));
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::SetCursorScreenPos(ImVec2(120, 140));
        int v0 = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        ImGui::Button("HOT", ImVec2(120, 40));
        int v1 = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        EXPECT_EQ(GImGuiYqsButtonText, 0u);
        ImGui::Text("next");
        int v2 = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        list = ImGui::GetWindowDrawList();
        // Cleared in each pass, so the checks after the loop speak for the last frame, when the
        // hover has settled.
        button_text = next_text = 0;
        // Adds one for each vertex with exactly the hot label colour; one or more shows that the
        // label was drawn with it.
        for (int i = v0; i < v1; i++) button_text += list->VtxBuffer[i].col == t->text_on_hot;
        for (int i = v1; i < v2; i++) next_text += list->VtxBuffer[i].col == ImGui::GetColorU32(ImGuiCol_Text);
        ImGui::End();
        ImGui::Render();
    }
    EXPECT_GT(button_text, 0) << "the hovered button's label in text_on_hot";
    EXPECT_GT(next_text, 0) << "the next label in the style's text colour";
    std::vector<Piece> p = pieces(list);
    ASSERT_EQ(p.size(), 3u);
    expect_vec4(p[2].shape.col, t->button_hot);
    // The hot rim is opaque whatever alpha the theme's colour holds, unlike the resting rim, which
    // takes the row's.
    expect_vec4(p[2].shape.col2, ImVec4(t->rim_hot.x, t->rim_hot.y, t->rim_hot.z, 1));
    // Hovering raises the depth from 4.5 s to 6 s and the gloss from 0.7 of the theme's value to
    // the full value.
    EXPECT_FLOAT_EQ(p[2].shape.depth, 6 * s());
    EXPECT_FLOAT_EQ(p[2].shape.gloss, t->pill_gloss);
}

// Calls the hook directly with window flags. The cases share every other argument, so the flags
// alone decide here whether a panel is drawn.
TEST_F(Plastic, TooltipsAndPlainChildrenKeepStockFillsPopupsAndWindowsGetPanels) {
    plastic_widgets(true);
    // The tooltip case also carries the popup and child flags, so it shows that the tooltip flag
    // wins over both. The popup case shows that the popup flag wins over the child flag.
    struct Case {
        const char* what;
        int flags;
        bool panel;
    } const cases[] = {
        {"top-level window", 0, true},
        {"tooltip", ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_Popup | ImGuiWindowFlags_ChildWindow, false},
        {"plain child", ImGuiWindowFlags_ChildWindow, false},
        {"popup", ImGuiWindowFlags_Popup | ImGuiWindowFlags_ChildWindow, true},
        {"modal", ImGuiWindowFlags_Popup | ImGuiWindowFlags_Modal, true},
    };
    ImGui::NewFrame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImDrawList list(ImGui::GetDrawListSharedData());
        // A list made by hand has no command yet. The reset adds the first one, and the clip
        // rectangle pushed next gives it a valid area; both must come before drawing.
        list._ResetForNewFrame();
        list.PushClipRectFullScreen();
        // The result says whether the hook has drawn the background itself. On false it must also
        // have queued nothing, or a shape would lie under the stock fill.
        EXPECT_EQ(frame_hook(&list, ImVec2(10, 10), ImVec2(600, 500), IM_COL32(1, 2, 3, 255), 4, 1, c.flags), c.panel);
        EXPECT_EQ(pieces(&list).size(), c.panel ? 2u : 0u);
    }
    // Closes the frame without rendering: the lists under test are local and belong to no window.
    ImGui::EndFrame();
}

// The same rule with the flags ImGui itself sets. The three windows draw into separate lists, so a
// shape queued for the child or the tooltip cannot be mistaken for part of the top window's panel.
TEST_F(Plastic, InARealFrameATooltipAndAPlainChildKeepTheirStockLook) {
    plastic_widgets(true);
    ImDrawList *top = nullptr, *child = nullptr, *tip = nullptr;
    // An auto-sized window such as the tooltip is hidden in its first frame while ImGui measures
    // it; the second frame shows it.
    for (int frame = 0; frame < 2; frame++) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(50, 50));
        ImGui::SetNextWindowSize(ImVec2(500, 400));
        ImGui::Begin("top");
        top = ImGui::GetWindowDrawList();
        ImGui::BeginChild("child", ImVec2(200, 100), ImGuiChildFlags_Borders);
        child = ImGui::GetWindowDrawList();
        ImGui::EndChild();
        ImGui::BeginTooltip();
        ImGui::Text("tip");
        tip = ImGui::GetWindowDrawList();
        ImGui::EndTooltip();
        ImGui::End();
        ImGui::Render();
    }
    // The lists belong to the windows and outlive Render, so they can still be read here.
    EXPECT_EQ(pieces(top).size(), 2u) << "the window's panel";
    EXPECT_TRUE(pieces(child).empty());
    EXPECT_TRUE(pieces(tip).empty());
    EXPECT_GT(tip->VtxBuffer.Size, 0) << "the tooltip's stock background and text";
}

// The vertices, indices and commands of every list of the frame.
struct Lists {
    std::vector<ImDrawVert> vtx;
    std::vector<ImDrawIdx> idx;
    std::vector<ImVec4> clips;
    // Equality is bit for bit, without a tolerance. The sizes are compared first, so memcmp reads
    // no further than the shorter data allows.
    bool operator==(const Lists& o) const {
        return vtx.size() == o.vtx.size() && idx == o.idx && clips.size() == o.clips.size() &&
               memcmp(vtx.data(), o.vtx.data(), vtx.size() * sizeof(ImDrawVert)) == 0 &&
               memcmp(clips.data(), o.clips.data(), clips.size() * sizeof(ImVec4)) == 0;
    }
};

// Draws the same scene on each call and copies the result out, because ImGui reuses its draw lists
// in the next frame and a stored pointer would then show the new content.
Lists one_frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(50, 50));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("widgets");
    ImGui::Button("button");
    // Static, so the field edits the same buffer in each call.
    static char text[32] = "text";
    ImGui::InputText("field", text, sizeof text);
    ImGui::CollapsingHeader("header");
    ImGui::End();
    ImGui::Render();
    Lists l;
    for (const ImDrawList* dl : ImGui::GetDrawData()->CmdLists) {
        l.vtx.insert(l.vtx.end(), dl->VtxBuffer.begin(), dl->VtxBuffer.end());
        l.idx.insert(l.idx.end(), dl->IdxBuffer.begin(), dl->IdxBuffer.end());
        for (const ImDrawCmd& c : dl->CmdBuffer) l.clips.push_back(c.ClipRect);
    }
    return l;
}

// Takes a reference frame with no hook installed, then compares a frame with the hook installed
// but switched off. The last check proves that the comparison can tell two looks apart.
TEST_F(Plastic, WithTheWidgetsOffTheDrawListsEqualAnUnhookedRun) {
    // The result is dropped: a window's first frame may differ from the settled ones, which would
    // spoil the reference.
    one_frame();
    Lists stock = one_frame();
    plastic_widgets(false);
    ASSERT_NE(GImGuiYqsFrameHook, nullptr) << "the hook stays installed";
    EXPECT_TRUE(one_frame() == stock);
    plastic_widgets(true);
    EXPECT_FALSE(one_frame() == stock) << "and with them on, the look changes";
}

// Hands the hook a 200 x 30 rectangle in the style's frame background colour, first with no active
// item and then with one, and last in an unrelated colour.
TEST_F(Plastic, AFrameBackgroundBecomesAWellWithAFocusBorderWhenActive) {
    plastic_widgets(true);
    const PlasticTheme* t = plastic_theme();
    ImGui::NewFrame();
    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    ImU32 bg = ImGui::GetColorU32(ImGuiCol_FrameBg);
    ASSERT_TRUE(frame_hook(&list, ImVec2(10, 10), ImVec2(210, 40), bg, 0, 0, 0));
    std::vector<Piece> p = pieces(&list);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].shape.kind, (float)PLASTIC_INSET);
    float a = (float)((bg >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    expect_vec4(p[0].shape.col, ImVec4(t->well.x, t->well.y, t->well.z, t->well.w * a));
    // At s = 1 the depth is 6, the smaller of 0.3 x 30 = 9 and 6. The radius below comes to 10 in
    // the same way.
    EXPECT_FLOAT_EQ(p[0].shape.depth, std::min(0.3f * 30, 6 * s()));
    EXPECT_FLOAT_EQ(p[0].shape.radius, std::min(std::min(15.0f, 10 * s()), 12 * s()));
    // Queued shapes are callbacks and add no vertices, so any vertex in the list comes from the
    // border.
    EXPECT_EQ(list.VtxBuffer.Size, 0) << "no border while the item is neither active nor the nav item";
    ImGuiContext& g = *GImGui;
    // Equal ids make the last item the active one without submitting a widget. The number itself
    // has no meaning.
    g.LastItemData.ID = 77;
    g.ActiveId = 77;
    ASSERT_TRUE(frame_hook(&list, ImVec2(10, 10), ImVec2(210, 40), bg, 0, 0, 0));
    EXPECT_GT(list.VtxBuffer.Size, 0) << "the active item's focus border";
    // Anti-aliased fringes carry the same colour with no alpha.
    const ImU32 border = ImGui::ColorConvertFloat4ToU32(t->row_hot) & 0xFFFFFFu;
    for (const ImDrawVert& v : list.VtxBuffer) EXPECT_EQ(v.col & 0xFFFFFFu, border);
    // Both ids are put back before the frame ends, so ImGui is not left with an active item that
    // no widget owns.
    g.ActiveId = 0;
    g.LastItemData.ID = 0;
    EXPECT_FALSE(frame_hook(&list, ImVec2(10, 10), ImVec2(210, 40), IM_COL32(1, 2, 3, 4), 0, 0, 0))
        << "any other colour is ImGui's own";
    ImGui::EndFrame();
}

// Tries a zero width, a bottom above the top, a NaN edge and a right edge left of the left one.
// Comparisons with NaN are false, so a plain test for max <= min would let that case through.
TEST_F(Plastic, AnEmptyRectangleQueuesNothing) {
    ImGui::NewFrame();
    ImDrawList list(ImGui::GetDrawListSharedData());
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    const ImVec4 c(1, 1, 1, 1);
    plastic_add(&list, ImVec2(10, 10), ImVec2(10, 50), 4, c, PLASTIC_SLAB, 2, 0, c, 0, 0);
    plastic_add(&list, ImVec2(10, 50), ImVec2(30, 10), 4, c, PLASTIC_SLAB, 2, 0, c, 0, 0);
    plastic_add(&list, ImVec2(10, 10), ImVec2(NAN, 50), 4, c, PLASTIC_SLAB, 2, 0, c, 0, 0);
    plastic_pill(&list, ImVec2(10, 10), ImVec2(5, 50), 4, c, 2, 1, 1, false);
    int callbacks = 0;
    // Counts callbacks of every kind, because pieces() would overlook a reset marker queued
    // without a shape.
    for (const ImDrawCmd& cmd : list.CmdBuffer) callbacks += cmd.UserCallback != nullptr;
    EXPECT_EQ(callbacks, 0) << "no piece and no reset marker";
    ImGui::EndFrame();
}

// The rows fit four times the factor, capped at 12 % of the height: 1.5 at height 30 asks for 6
// and gets 3.6. A NaN factor still gives a finite width.
TEST(PlasticTables, PillRimWidths) {
    struct Case {
        float factor, height, w;
    } const cases[] = {{1, 100, 4}, {2, 100, 8}, {1, 20, 2.4f}, {0, 20, 0}, {NAN, 20, 2.4f}, {1.5f, 30, 3.6f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.factor << " x " << c.height);
        EXPECT_FLOAT_EQ(plastic_pill_rim(c.factor, c.height), c.w);
    }
}

// A panel takes the factor 0.7 when either side is below 420 times the scale, and exactly 420
// counts as large. At scale 2 the limit is 840, so 800 x 600 is small and 900 x 850 is not.
TEST(PlasticTables, PanelFactors) {
    struct Case {
        float w, h, scale, k;
    } const cases[] = {{800, 600, 1, 1}, {419, 600, 1, 0.7f}, {800, 419, 1, 0.7f}, {420, 420, 1, 1},
                       {800, 600, 2, 0.7f}, {900, 850, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " at " << c.scale);
        EXPECT_FLOAT_EQ(plastic_panel_factor(ImVec2(0, 0), ImVec2(c.w, c.h), c.scale), c.k);
    }
}

TEST(PlasticTables, ProgressSpansAndTheIndeterminateSweep) {
    struct Case {
        float f;
        bool any;
        float a, b;
    } const cases[] = {
        {0, false, 0, 0},     {0.4f, true, 0, 0.4f},      {1.5f, true, 0, 1},
        {-0.5f, true, 0.35f, 0.65f}, {-0.1f, true, 0, 0.13f}, {-0.9f, true, 0.87f, 1},
        {-1.5f, true, 0.35f, 0.65f}, {-2.0f, false, 0, 0},  // a new cycle starts left of the trough
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        // Starts outside the valid range, so an output that was not written fails the check.
        float a = -1, b = -1;
        EXPECT_EQ(plastic_progress_span(c.f, &a, &b), c.any);
        if (!c.any) continue;
        EXPECT_NEAR(a, c.a, 1e-5);
        EXPECT_NEAR(b, c.b, 1e-5);
    }
}

// At 0.01 the span is 3.9 pixels wide, less than the inner height of 21.6, so the fill grows to a
// circle from the left end. At -0.99 the band is cut to 5.1 pixels and grows leftwards from the
// right end instead.
TEST_F(Plastic, AProgressFillIsAtLeastACircleAndStaysInsideTheTrough) {
    const float sc = 1;
    ImVec2 min(100, 100), max(500, 130);  // h 30: margin max(3, 4.2) = 4.2, inner 391.6 x 21.6
    const float m = 0.14f * 30, ih = 30 - 2 * m, left = 100 + m, right = 500 - m, iw = right - left;
    struct Case {
        float f;
        int pieces;
        float x0, x1;
    } const cases[] = {
        {0, 1, 0, 0},
        {0.01f, 2, left, left + ih},
        {0.5f, 2, left, left + 0.5f * iw},
        {3, 2, left, right},
        {-0.99f, 2, right - ih, right},
    };
    ImGui::NewFrame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        ImDrawList list(ImGui::GetDrawListSharedData());
        list._ResetForNewFrame();
        list.PushClipRectFullScreen();
        plastic_progress(&list, min, max, c.f, sc);
        std::vector<Piece> p = pieces(&list);
        ASSERT_EQ((int)p.size(), c.pieces);
        EXPECT_EQ(p[0].shape.kind, (float)PLASTIC_INSET);
        EXPECT_FLOAT_EQ(p[0].shape.radius, 15);
        EXPECT_FLOAT_EQ(p[0].shape.depth, 8);
        // An empty bar is the trough alone and has no second piece to check.
        if (c.pieces < 2) continue;
        const PlasticShape& f = p[1].shape;
        EXPECT_EQ(f.kind, (float)PLASTIC_PILL);
        EXPECT_NEAR(f.min.x, c.x0, 1e-3);
        EXPECT_NEAR(f.max.x, c.x1, 1e-3);
        EXPECT_NEAR(f.min.y, 100 + m, 1e-4);
        EXPECT_NEAR(f.max.y, 130 - m, 1e-4);
        EXPECT_NEAR(f.radius, ih / 2, 1e-4);
        expect_vec4(f.col, plastic_theme()->row_hot);
    }
    ImGui::EndFrame();
}

// A width of 400 is below the limit of 420, so the lengths shrink: the radius 26 becomes 18.2 and
// the ring's width 13 becomes 9.1. q2 stays at 150 in both cases.
TEST_F(Plastic, ASmallPanelUsesSevenTenthsOfItsMeasures) {
    ImGui::NewFrame();
    struct Case {
        float w, k;
    } const cases[] = {{400, 0.7f}, {600, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        ImDrawList list(ImGui::GetDrawListSharedData());
        list._ResetForNewFrame();
        list.PushClipRectFullScreen();
        plastic_panel(&list, ImVec2(0, 0), ImVec2(c.w, 500), 1);
        std::vector<Piece> p = pieces(&list);
        ASSERT_EQ(p.size(), 2u);
        EXPECT_FLOAT_EQ(p[0].shape.radius, 26 * c.k);
        EXPECT_FLOAT_EQ(p[0].shape.depth, 14 * c.k);
        EXPECT_FLOAT_EQ(p[0].shape.q2, 150);
        EXPECT_FLOAT_EQ(p[1].shape.min.x, 7 * c.k);
        EXPECT_FLOAT_EQ(p[1].shape.w, 13 * c.k);
        EXPECT_FLOAT_EQ(p[1].shape.radius, 20 * c.k);
        expect_vec4(p[1].shape.col2, plastic_theme()->moulding_stripe);
    }
    ImGui::EndFrame();
}

// At radius 20 and y = 10 the height left to the arc's centre is 10, and the room is 20 -
// sqrt(18.85^2 - 10^2) = 4.02. At y = 1 that height is 19, beyond 18.85, so the full radius is
// kept clear. From y = 20 on nothing is.
TEST(PlasticTables, CornerClearance) {
    struct Case {
        float r, y, s, room;
    } const cases[] = {{0, 5, 1, 0},   {20, 25, 1, 0}, {20, 20, 1, 0},
                       {20, 1, 1, 20}, {20, 10, 1, 20 - std::sqrt(18.85f * 18.85f - 100)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.r << " at " << c.y);
        // The radius reaches the function through this global, not as an argument, so it is set
        // before each call and zeroed after the loop for later tests.
        g_plastic_corner_r = c.r;
        EXPECT_NEAR(plastic_corner_clear(c.y, c.s), c.room, 1e-4);
    }
    g_plastic_corner_r = 0;
}

}  // namespace
