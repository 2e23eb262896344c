// The menu's touch gestures: finger events and frames as one table against the calls a gesture
// makes on the UI (pointer, button, highlight, scroll target) and the scroll it yields; and, in a
// headless Dear ImGui context, which window a drag scrolls and how far.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "menu/menu_touch.h"
#include "tests/ui/imgui_harness.h"

namespace {

constexpr float WIN_W = 1920, WIN_H = 1080;  // the drag threshold is 0.015 x 1080 = 16.2 pixels
// SDL3 stamps its events in nanoseconds; this lets the steps below be written in whole
// milliseconds.
constexpr u64 MS = 1'000'000;
// Every frame passes this length whatever the steps' times say, so a fling's slowing depends on
// the number of frames alone.
constexpr float FRAME_S = 1.0f / 60;

// Records each call as a word; scroll targets answer from a table by axis.
struct RecordingSink : TouchSink {
    std::string calls;
    // Index 0 answers for the sideways axis and 1 for up and down; an ID of 0 stands for nothing
    // to scroll there.
    ImGuiID targets[2] = {0, 0};
    void note(const std::string& s) { calls += (calls.empty() ? "" : "; ") + s; }
    void pointer(float x, float y) override {
        char b[48];
        snprintf(b, sizeof b, "pos %.0f,%.0f", x, y);
        // Dear ImGui takes (-FLT_MAX, -FLT_MAX) as no mouse at all. Printed in full the pair would
        // overrun b, but snprintf cuts it and the word park replaces it.
        note(x == -FLT_MAX && y == -FLT_MAX ? "park" : b);
    }
    void left_button(bool down) override { note(down ? "press" : "release"); }
    void highlight_under_pointer() override { note("highlight"); }
    ImGuiID scroll_target(float x, float y, int axis) override {
        char b[48];
        snprintf(b, sizeof b, "target %.0f,%.0f axis %d", x, y, axis);
        note(b);
        return targets[axis];
    }
};

enum : u32 { FRAME = 0 };

// One finger event at window pixel (x, y) with timestamp and replay time t_ms, or a frame at t_ms.
struct Step {
    u32 type;
    u64 finger;
    float x, y;
    int t_ms;
};

Step down(float x, float y, int t, u64 f = 1) { return {SDL_EVENT_FINGER_DOWN, f, x, y, t}; }
Step move(float x, float y, int t, u64 f = 1) { return {SDL_EVENT_FINGER_MOTION, f, x, y, t}; }
Step up(float x, float y, int t, u64 f = 1) { return {SDL_EVENT_FINGER_UP, f, x, y, t}; }
Step cancel(float x, float y, int t, u64 f = 1) { return {SDL_EVENT_FINGER_CANCELED, f, x, y, t}; }
Step frame(int t) { return {FRAME, 0, 0, 0, t}; }

struct Outcome {
    std::string calls;
    float scroll;  // the frames' scroll deltas added up
};

Outcome play(TouchUi* t, RecordingSink* sink, const std::vector<Step>& steps) {
    float scroll = 0;
    for (const Step& s : steps) {
        if (s.type == FRAME) {
            // A frame's delta is what has gathered since the frame before, so the sum is the whole
            // scroll however the motions fall between frames.
            scroll += t->frame_step(FRAME_S, (u64)s.t_ms * MS, *sink);
            continue;
        }
        SDL_TouchFingerEvent e{};
        e.type = (SDL_EventType)s.type;
        e.fingerID = s.finger;
        e.x = s.x / WIN_W;
        e.y = s.y / WIN_H;
        e.timestamp = (u64)s.t_ms * MS;
        t->finger_event(e, WIN_W, WIN_H, (u64)s.t_ms * MS, *sink);
    }
    return {sink->calls, scroll};
}

// Distances are taken per axis against 16.2 pixels: the move from (100,200) to (116,216) is 16 on
// each axis and stays a touch, though its diagonal is about 22.6. A drag asks for its target at
// the point where the finger went down, first on the axis it mostly moves along, and a sideways
// drag falls back to axis 1 when the answer is 0.
TEST(MenuTouch, GesturesAsOneTable) {
    struct Case {
        const char* what;
        ImGuiID target_x, target_y;  // what the scroll target lookup answers per axis
        std::vector<Step> steps;
        const char* calls;
        // The motion that starts a drag does not scroll, only those after it do: from 200 to 230
        // and then 250 gives 20, not 50. The sign follows the finger, so 130 back to 100 gives
        // -30.
        float scroll;
        // down tells whether a finger is still on the screen; dragging stays set after the release
        // of a drag. Both slow-release rows end with flinging false: one lifts 80 ms after its
        // last motion, the other lifts after 10 ms but had moved only 20 pixels in 100 ms, which
        // is 200 a second.
        bool down, dragging, flinging;
        int tap, axis;
        ImGuiID target;
    } const k_cases[] = {
        {"a tap: a move on release, a press a frame later, a release the frame after", 0, 0,
         {down(100, 200, 0), up(102, 201, 40), frame(50), frame(66), frame(83)},
         "park; pos 102,201; highlight; press; release; park", 0, false, false, false, 0, 1, 0},
        {"a resting finger shows as a hovering pointer from 150 ms on", 0, 0,
         {down(100, 200, 0), frame(100), frame(149), frame(150), frame(166)},
         "park; highlight; pos 100,200", 0, true, false, false, 0, 1, 0},
        {"a motion within the threshold changes nothing", 0, 7,
         {down(100, 200, 0), move(116, 216, 10), frame(16)}, "park", 0, true, false, false, 0, 1, 0},
        {"a drag from a hovering finger parks the pointer and scrolls up and down", 0, 7,
         {down(100, 200, 0), frame(160), move(100, 230, 170), move(100, 250, 180), frame(182)},
         "park; highlight; pos 100,200; target 100,200 axis 1; park", 20, true, true, false, 0, 1, 7},
        {"a sideways drag over a window without a horizontal scroll scrolls it up and down", 0, 7,
         {down(100, 200, 0), move(140, 205, 10), move(160, 215, 20), frame(30)},
         "park; target 100,200 axis 0; target 100,200 axis 1", 10, true, true, false, 0, 1, 7},
        {"a sideways drag over a sideways scrolling window scrolls sideways", 5, 7,
         {down(100, 200, 0), move(130, 205, 10), move(100, 205, 20), frame(30)},
         "park; target 100,200 axis 0", -30, true, true, false, 0, 0, 5},
        {"a drag over nothing scrollable still takes the finger from the pointer", 0, 0,
         {down(100, 200, 0), move(100, 300, 10), up(100, 300, 500), frame(510)}, "park; target 100,200 axis 1; park",
         0, false, true, false, 0, 1, 0},
        {"a slow release after a fast drag stops at once", 0, 7,
         {down(0, 500, 0), move(0, 520, 10), move(0, 540, 20), up(0, 540, 100), frame(110), frame(126)},
         "park; target 0,500 axis 1; park", 20, false, true, false, 0, 1, 7},
        {"a release of a slow drag stops at once", 0, 7,
         {down(0, 500, 0), move(0, 520, 100), move(0, 540, 200), up(0, 540, 210), frame(220)},
         "park; target 0,500 axis 1; park", 20, false, true, false, 0, 1, 7},
        {"another finger is ignored while one is tracked", 0, 7,
         {down(100, 200, 0), down(500, 500, 5, 2), move(500, 900, 10, 2), up(500, 900, 20, 2), frame(30)},
         "park", 0, true, false, false, 0, 1, 0},
        {"a cancelled finger ends without a tap", 0, 0, {down(100, 200, 0), cancel(100, 200, 30), frame(40)},
         "park; park", 0, false, false, false, 0, 1, 0},
        {"a second finger down while a tap plays out keeps the pointer for the click", 0, 0,
         {down(100, 200, 0), up(100, 200, 30), down(300, 300, 35, 2), frame(40), frame(56), frame(73)},
         "park; pos 100,200; highlight; press; release", 0, true, false, false, 0, 1, 0},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        // A new TouchUi and sink for each row, since a drag's flags and target stay set after its
        // release and would reach the next row.
        TouchUi t;
        RecordingSink sink;
        sink.targets[0] = c.target_x;
        sink.targets[1] = c.target_y;
        Outcome o = play(&t, &sink, c.steps);
        EXPECT_EQ(o.calls, c.calls);
        EXPECT_NEAR(o.scroll, c.scroll, 1e-3);  // positions go through the normalized form
        EXPECT_EQ(t.down, c.down);
        EXPECT_EQ(t.dragging, c.dragging);
        EXPECT_EQ(t.flinging, c.flinging);
        EXPECT_EQ(t.tap, c.tap);
        EXPECT_EQ(t.axis, c.axis);
        EXPECT_EQ(t.target, c.target);
    }
}

// Released within 80 ms of the last motion at 800 px/s: the scroll goes on, slowing by e^(-4t), and
// stops (parking the pointer) on the first frame its speed falls below 60 px/s.
TEST(MenuTouch, AQuickFlickKeepsScrollingAndSlowsUntilBelowSixtyPixelsASecond) {
    TouchUi t;
    RecordingSink sink;
    sink.targets[1] = 7;
    // No frame runs in here, so the 20 pixels dragged from 520 to 540 are still waiting when the
    // fling begins.
    play(&t, &sink, {down(0, 500, 0), move(0, 520, 10), move(0, 540, 20), up(0, 540, 30)});
    ASSERT_TRUE(t.flinging);
    EXPECT_FLOAT_EQ(t.velocity, 800);
    EXPECT_EQ(sink.calls, "park; target 0,500 axis 1");
    float first = t.frame_step(FRAME_S, 40 * MS, sink);
    // The waiting 20 pixels and the fling's first step come out together: 20 + 800 / 60 is about
    // 33.3.
    EXPECT_NEAR(first, 20 + 800 * FRAME_S, 1e-3);
    // The speed is lowered after it has been used, so this frame still scrolled at the full 800
    // and the next one starts from about 748.
    EXPECT_NEAR(t.velocity, 800 * std::exp(-4 * FRAME_S), 1e-2);
    // 800 e^(-4 k / 60) < 60 first at k = 39.
    int frames = 1;
    float last = first;
    while (t.flinging && frames < 1000) {
        float d = t.frame_step(FRAME_S, (40 + 16 * frames) * MS, sink);
        EXPECT_LT(d, last);
        // Holds for the stopping frame too: it still hands out its scroll while it clears
        // flinging.
        EXPECT_GT(d, 0);
        last = d;
        frames++;
    }
    // After 38 frames the speed is about 63.5 and after 39 about 59.4; the count starts at 1 for
    // the frame stepped before the loop.
    EXPECT_EQ(frames, 39);
    EXPECT_EQ(sink.calls, "park; target 0,500 axis 1; park");
    EXPECT_EQ(t.frame_step(FRAME_S, 2000 * MS, sink), 0);
}

// Fling in the other direction too: the speed's sign is the drag's.
TEST(MenuTouch, AnUpwardFlickScrollsTheOtherWay) {
    TouchUi t;
    RecordingSink sink;
    sink.targets[1] = 7;
    play(&t, &sink, {down(0, 500, 0), move(0, 480, 10), move(0, 460, 20), up(0, 460, 30)});
    ASSERT_TRUE(t.flinging);
    // About -33.3 is due, -20 waiting and -13.3 from the fling. A fling in the wrong direction
    // would give about -6.7 and fail.
    EXPECT_LT(t.frame_step(FRAME_S, 40 * MS, sink), -20);
}

// A page with a scrolling list (100 lines in a 400 x 300 child), a wide strip that scrolls
// sideways, and a plain child inside the list.
struct Page {
    ImGuiID list = 0, strip = 0, inner = 0;
    bool popup = false;
    void draw() {
        ImGui::SetCursorPos(ImVec2(50, 50));
        ImGui::BeginChild("list", ImVec2(400, 300));
        list = ImGui::GetCurrentWindow()->ID;
        // One line of text fits into 60 pixels, so this child has no scroll of its own and a drag
        // on it must find the list around it.
        ImGui::BeginChild("inner", ImVec2(200, 60));
        inner = ImGui::GetCurrentWindow()->ID;
        ImGui::TextUnformatted("inner");
        ImGui::EndChild();
        for (int i = 0; i < 100; i++) ImGui::Text("line %d", i);
        ImGui::EndChild();
        ImGui::SetCursorPos(ImVec2(50, 500));
        ImGui::BeginChild("strip", ImVec2(400, 100), 0, ImGuiWindowFlags_HorizontalScrollbar);
        strip = ImGui::GetCurrentWindow()->ID;
        ImGui::Dummy(ImVec2(3000, 20));
        ImGui::EndChild();
        if (popup && !ImGui::IsPopupOpen("##modal")) ImGui::OpenPopup("##modal");
        // Well away from the list, so that a lookup over the list is turned down because of the
        // open popup and not because the popup covers the point.
        ImGui::SetNextWindowPos(ImVec2(1200, 100));
        if (ImGui::BeginPopupModal("##modal", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::TextUnformatted("question");
            ImGui::EndPopup();
        }
    }
};

TEST(MenuTouch, TheDragScrollsTheWindowUnderItThatCanScrollOnItsAxis) {
    zvt::ImGuiHarness ui;
    Page page;
    // Dear ImGui works out a window's scroll range from the content of an earlier frame, so the
    // page needs a few frames before a lookup can succeed.
    ui.frames(3, [&] { page.draw(); });
    struct Case {
        const char* what;
        float x, y;
        int axis;
        ImGuiID want;
    } const k_cases[] = {
        {"the list scrolls up and down", 300, 300, 1, page.list},
        {"the list has no sideways scroll", 300, 300, 0, 0},
        {"a plain child inside the list gives the list", 100, 80, 1, page.list},
        {"the strip scrolls sideways", 100, 550, 0, page.strip},
        {"the strip has nothing to scroll up and down", 100, 550, 1, 0},
        {"the page itself does not scroll", 1000, 900, 1, 0},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TouchUi::scroll_window_id(c.x, c.y, c.axis), c.want);
    }
    // With a popup open, only windows inside it count.
    page.popup = true;
    ui.frames(3, [&] { page.draw(); });
    ASSERT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    EXPECT_EQ(TouchUi::scroll_window_id(300, 300, 1), 0u);
}

TEST(MenuTouch, ScrollApplyMovesTheTargetAgainstTheDragWithinItsRange) {
    zvt::ImGuiHarness ui;
    Page page;
    ui.frames(3, [&] { page.draw(); });
    ImGuiWindow* list = ImGui::FindWindowByID(page.list);
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->ScrollMax.y, 100);
    TouchUi t;
    t.axis = 1;
    t.target = page.list;
    struct Case {
        const char* what;
        float delta;
        float want;  // < 0: the window's ScrollMax
    } const k_cases[] = {
        {"a drag upwards scrolls down", -50, 50},
        {"a drag downwards scrolls back", 20, 30},
        {"no drag leaves it", 0, 30},
        {"the top is the end", 1000, 0},
        {"the bottom is the end", -100000, -1},
    };
    // Each row starts from where the one before left the list: 0, 50, 30, 30, 0 and then the end.
    // Reordering the rows changes what they should expect.
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        ui.frame([&] { page.draw(); });
        t.scroll_apply(c.delta);
        ui.frame([&] { page.draw(); });
        EXPECT_FLOAT_EQ(list->Scroll.y, c.want < 0 ? list->ScrollMax.y : c.want);
    }
    // A target that is gone, or no target, scrolls nothing.
    TouchUi none;
    none.target = 12345;
    none.scroll_apply(-40);
    ui.frame([&] { page.draw(); });
    EXPECT_FLOAT_EQ(list->Scroll.y, list->ScrollMax.y);
}

}  // namespace
