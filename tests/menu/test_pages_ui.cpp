// The settings pages in a headless Dear ImGui context with the real option rows and bindings: tab
// keys, entering a fresh page, the vanilla question, recording from the page, capture results on
// "Configure inputs", back layering, the focus log and the rows' defaults.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/folder_url.h"
#include "media/bind.h"
#include "menu/pages.h"
#include "core/settings.h"
#include "tests/plat/plat_self_run.h"
#include "tests/ui/imgui_harness.h"
#include "ui/opt_rows.h"

// What the pages ask of the recorder and of the menu's open state.
namespace {
bool g_recording, g_menu_open;
int g_toggles;
}  // namespace
// Counts as well as flips, so that two calls in a row do not pass for none.
void recorder_toggle() {
    g_recording = !g_recording;
    g_toggles++;
}
bool recorder_active() { return g_recording; }
const char* recorder_last_file() { return ""; }
void menu_set_open(bool open) { g_menu_open = open; }
bool menu_is_open() { return g_menu_open; }

namespace {

// Has to stand above k_env, whose initializer fills it: statics of one file are set up from top to
// bottom, and a string further down would be constructed empty afterwards.
std::string g_dir;

// Before anything reads them: the focus log switch is read once, the settings go to a file of
// this test's own, and the working directory (the data folder) is a fresh one.
const bool k_env = [] {
    char tmpl[] = "/tmp/zv_pages_ui_XXXXXX";
    g_dir = mkdtemp(tmpl);
    setenv("YQVUZURA_MENU_FOCUS_LOG", "1", 1);
    setenv("YQVUZURA_SETTINGS", (g_dir + "/zorvrecomp.ini").c_str(), 1);
    setenv("YQVUZURA_I18N_MISSING", "", 1);
    setenv("YQVUZURA_MENU_LANG", "en-US", 1);
    return chdir(g_dir.c_str()) == 0;
}();

// The settings as the program starts with them (the record is filled before any test code runs).
const Settings k_defaults = g_settings;

// A missing file gives an empty string, so a test that looks for a setting fails on its text and
// not here.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Pages : public testing::Test {
protected:
    zvt::ImGuiHarness ui;

    // The settings, the page state and the bindings are globals that outlive a test, so they are
    // put back here and do not depend on what ran before.
    void SetUp() override {
        ASSERT_TRUE(k_env);
        memcpy(&g_settings, &k_defaults, sizeof g_settings);
        g_tab = PAGE_GENERAL;
        g_tab_request = -2;
        g_tab_request_ext = -1;
        g_focus_tab = TAB_FOCUS_NONE;
        g_page_fresh = g_page_fresh_seen = g_page_focus_next = false;
        g_recording = g_menu_open = false;
        g_toggles = 0;
        bind_capture_cancel();
        bind_reset(false);
        bind_reset(true);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) g_bind_menu[i][j] = k_def_menu[i][j];
        // Removed after the resets, so that no earlier save can be read as this test's own.
        unlink((g_dir + "/zorvrecomp.ini").c_str());
        // The first frame creates the windows; keys can move the focus only once they exist.
        draw();
        draw();
    }
    void TearDown() override {
        bind_capture_cancel();
        bind_reset(false);
        bind_reset(true);
    }

    void draw() { ui.frame([] { tabs_body(1.0f, nullptr, PAGE_ALL); }); }
    void draws(int n) {
        for (int i = 0; i < n; i++) draw();
    }
    // Press and release each get a frame of their own, so that code which asks for either edge
    // sees it.
    void tap(ImGuiKey k) {
        ui.key(k, true), draw();
        ui.key(k, false), draw();
    }
    // tabs_body picks the request up while drawing, so the page is not shown until some frames
    // have run.
    void open_page(int page) {
        g_tab_request_ext = page;
        draws(3);
    }
    std::string focused_label() { return opt_row_label(opt_focused_row()); }
    std::string settings_text() { return read_file(g_dir + "/zorvrecomp.ini"); }
};

TEST_F(Pages, TabKeysMoveWithoutWrapping) {
    struct Step {
        const char* what;
        int from;
        ImGuiKey key;
        int to;
    } const k_steps[] = {
        {"Q on the first tab", PAGE_GENERAL, ImGuiKey_Q, PAGE_GENERAL},
        {"E on the first tab", PAGE_GENERAL, ImGuiKey_E, PAGE_CONTROLS},
        {"R1 on Controls", PAGE_CONTROLS, ImGuiKey_GamepadR1, PAGE_VIDEO},
        {"E on the last tab", PAGE_RECORDING, ImGuiKey_E, PAGE_RECORDING},
        {"L1 on the last tab", PAGE_RECORDING, ImGuiKey_GamepadL1, PAGE_AUDIO},
    };
    // Each step opens its own start page, so a wrong result does not shift those after it. The
    // tabs stand in the order General, Controls, Video, Audio, Recording, and both ends hold: Q on
    // General and E on Recording change nothing.
    for (const Step& s : k_steps) {
        SCOPED_TRACE(s.what);
        open_page(s.from);
        ASSERT_EQ(g_tab, s.from);
        tap(s.key);
        draw();
        EXPECT_EQ(g_tab, s.to);
    }
}

TEST_F(Pages, DownOnAFreshPageFocusesItsFirstRow) {
    struct Case {
        int page;
        const char* first;
    } const k_cases[] = {{PAGE_VIDEO, "Aspect ratio"}, {PAGE_AUDIO, "Volume"}, {PAGE_RECORDING, "Start recording"}};
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.first);
        open_page(c.page);
        // A freshly opened page has its focus on the tab bar, so the first Down enters the rows
        // instead of moving between them.
        tap(ImGuiKey_DownArrow);
        draws(2);
        EXPECT_EQ(focused_label(), c.first);
        EXPECT_EQ(opt_focused_row(), opt_first_row());
    }
}

TEST_F(Pages, TheFocusLogReportsTheFirstDown) {
    open_page(PAGE_VIDEO);
    testing::internal::CaptureStderr();
    tap(ImGuiKey_DownArrow);
    draws(3);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[menu] focus check: first Down on Video from the tab bar -> \"Aspect ratio\" (want "
                       "\"Aspect ratio\") OK\n"),
              std::string::npos)
        << log;
    testing::internal::CaptureStderr();
    tap(ImGuiKey_DownArrow);
    draws(3);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[menu] focus check: Down on Video from \"Aspect ratio\" -> \"Fullscreen\" (want "
                       "\"Fullscreen\") OK\n"),
              std::string::npos)
        << log;
}

TEST_F(Pages, AVanillaResetChangesExactlyTwoFieldsAndSaves) {
    // aspect and screen_filter start away from the reset's 1 and 0, so both have to change; volume
    // is set to show that other settings are kept.
    g_settings.aspect = 0;
    g_settings.screen_filter = 2;
    g_settings.volume = 1.5f;
    Settings before;
    memcpy(&before, &g_settings, sizeof before);
    bool done = false;
    // OpenPopup and vanilla_popup run in the same frame function because Dear ImGui matches a
    // popup by its place in the ID stack as well as its name.
    auto frame = [&](bool open) {
        ui.frame([&] {
            if (open) ImGui::OpenPopup("##vanilla");
            done |= vanilla_popup(1.0f, true);
        });
    };
    frame(true);
    // Further frames let the question appear and its default button take the focus before the
    // pad's button goes down.
    frame(false);
    frame(false);
    testing::internal::CaptureStderr();
    // The pad's confirm button on the question's default button.
    ui.key(ImGuiKey_GamepadFaceDown, true), frame(false);
    ui.key(ImGuiKey_GamepadFaceDown, false), frame(false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_NE(log.find("[menu] reset to vanilla\n"), std::string::npos) << log;
    Settings want;
    // Copied bytewise, padding included, because memcmp below compares the padding as well; it
    // also catches a change to a field nobody listed here.
    memcpy(&want, &before, sizeof want);
    want.aspect = 1;
    want.screen_filter = 0;
    EXPECT_EQ(memcmp(&want, &g_settings, sizeof want), 0);
    std::string file = settings_text();
    EXPECT_NE(file.find("aspect = original"), std::string::npos) << file;
    EXPECT_NE(file.find("screen_filter = off"), std::string::npos);
}

TEST_F(Pages, StartingARecordingClosesTheMenuAndStoppingKeepsItOpen) {
    open_page(PAGE_RECORDING);
    g_menu_open = true;
    tap(ImGuiKey_DownArrow);
    draws(2);
    ASSERT_EQ(focused_label(), "Start recording");
    tap(ImGuiKey_Enter);
    EXPECT_EQ(g_toggles, 1);
    EXPECT_TRUE(g_recording);
    EXPECT_FALSE(g_menu_open);
    g_menu_open = true;
    // Puts the focus back on the tab bar, so the next Down lands on the first row again, which now
    // reads Stop recording.
    menu_tabs_focus(false);
    draws(2);
    tap(ImGuiKey_DownArrow);
    draws(2);
    ASSERT_EQ(focused_label(), "Stop recording");
    tap(ImGuiKey_Enter);
    EXPECT_EQ(g_toggles, 2);
    EXPECT_FALSE(g_recording);
    EXPECT_TRUE(g_menu_open);
}

std::string g_opened;
bool fake_open(const char* url) {
    g_opened = url;
    return false;  // as on a machine without a file browser
}

TEST_F(Pages, OpenRecordingsFolderMakesItAndOpensItsFileUrl) {
    rt_set_url_opener(fake_open);
    g_opened.clear();
    open_page(PAGE_RECORDING);
    tap(ImGuiKey_DownArrow);
    tap(ImGuiKey_DownArrow);
    draws(2);
    ASSERT_EQ(focused_label(), "Open recordings folder");
    tap(ImGuiKey_Enter);
    rt_set_url_opener(nullptr);
    struct stat st;
    EXPECT_EQ(stat((g_dir + "/recordings").c_str(), &st), 0);
    EXPECT_EQ(g_opened.rfind("file:///", 0), 0u) << g_opened;
    EXPECT_EQ(g_opened.find("file:////"), std::string::npos) << g_opened;
    EXPECT_EQ(g_opened.substr(g_opened.size() - 11), "/recordings") << g_opened;
}

// The rows of a page as the live preview's list collects them (enabled rows with a value).
std::vector<OptLine> collect(zvt::ImGuiHarness& ui, void (*page)()) {
    std::vector<OptLine> lines;
    ui.frame([&] {
        opt_collect_begin(&lines);
        page();
        opt_collect_end();
    });
    return lines;
}
// The pointer goes into lines and is good until that vector is refilled; null means the row is
// missing or disabled.
const OptLine* find(const std::vector<OptLine>& lines, const char* label) {
    for (const OptLine& l : lines)
        if (l.label == label) return &l;
    return nullptr;
}

TEST_F(Pages, BackgroundInputsDefaultToOnAsTheSettingsFileSays) {
    auto general = [] { general_draw(1.0f); };
    std::vector<OptLine> lines = collect(ui, general);
    const OptLine* row = find(lines, "Allow background inputs");
    ASSERT_TRUE(row);
    EXPECT_TRUE(g_settings.background_input);
    EXPECT_EQ(row->value, "On");
    EXPECT_FALSE(row->marked) << "the default value is not shown as a change";
    g_settings.background_input = false;
    // Refilling lines leaves row dangling, so the row is looked up again.
    lines = collect(ui, general);
    EXPECT_TRUE(find(lines, "Allow background inputs")->marked);
}

TEST_F(Pages, VideoRowsFollowDynamicResolution) {
    g_settings.resolution = 5;
    std::vector<OptLine> lines = collect(ui, tab_display);
    ASSERT_TRUE(find(lines, "Resolution"));
    EXPECT_EQ(find(lines, "Resolution")->value, "Match display");
    EXPECT_FALSE(find(lines, "FPS target")) << "disabled while dynamic resolution is off";
    g_settings.dynamic_resolution = true;
    lines = collect(ui, tab_display);
    EXPECT_FALSE(find(lines, "Resolution")) << "set aside while dynamic resolution is on";
    EXPECT_TRUE(find(lines, "Upscaler"));
    EXPECT_TRUE(find(lines, "FPS target"));
}

TEST_F(Pages, ShowFpsOffKeepsTheCornerAndOnUsesItAgain) {
    // show_fps holds 0 for off or the corner to use, and fps_corner remembers the corner: with 3
    // remembered, the three presses give 3, 0 and 3.
    g_settings.fps_corner = 3;
    open_page(PAGE_VIDEO);
    for (int i = 0; i < 6 && focused_label() != "Show FPS"; i++) tap(ImGuiKey_DownArrow);
    ASSERT_EQ(focused_label(), "Show FPS");
    tap(ImGuiKey_Enter);
    EXPECT_EQ(g_settings.show_fps, 3);
    tap(ImGuiKey_Enter);
    EXPECT_EQ(g_settings.show_fps, 0);
    EXPECT_EQ(g_settings.fps_corner, 3);
    tap(ImGuiKey_Enter);
    EXPECT_EQ(g_settings.show_fps, 3);
}

// "Configure inputs" follows a capture started for a slot, and shows its result.
class Configure : public Pages {
protected:
    void SetUp() override {
        // This SetUp replaces the base one, which has to be called by name, or the globals would
        // keep the state of the test before.
        Pages::SetUp();
        open_page(PAGE_CONTROLS);
    }
    // The event as the window's event loop hands it to a running capture.
    void button(int code, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
        e.gbutton.button = (Uint8)code;
        bind_capture_event(&e);
    }
};

TEST_F(Configure, BindingBOntoTheButtonOfAShowsTheSwapAndSaves) {
    bind_capture_begin(BIND_PAD, 1);
    draws(2);
    EXPECT_TRUE(controls_sub_shown());
    EXPECT_EQ(controls_category(), 0);
    // Read before the capture ends, because the swap gives slot 0 another button.
    int a_button = g_bind_pad[0];
    button(a_button, true);
    button(a_button, false);
    draws(2);
    EXPECT_EQ(g_bind_pad[1], a_button);
    EXPECT_STREQ(controls_message(), "Swapped. A is on B now.");
    EXPECT_NE(settings_text().find("bind_pad_b = east"), std::string::npos) << settings_text();
}

TEST_F(Configure, StartAloneIsRefusedForAShortcutWhilePlusUsesIt) {
    // The value of SDL_GAMEPAD_BUTTON_START. bind_pad_host(10) is checked first, because the
    // refusal depends on the game's use of that very button.
    const int start = 6;
    ASSERT_EQ(bind_pad_host(10), start);
    bind_capture_begin(BIND_PAD, BIND_MENU_SLOT);
    draws(2);
    EXPECT_EQ(controls_category(), 4) << "the capture shows the Open menu category";
    button(start, true);
    button(start, false);
    draws(2);
    EXPECT_STREQ(controls_message(), "The game uses that button. Hold it with a second button.");
    // Both halves of the shortcut keep their defaults; a refusal must not leave a half-written
    // pair.
    EXPECT_EQ(g_bind_menu[0][0], k_def_menu[0][0]);
    EXPECT_EQ(g_bind_menu[0][1], k_def_menu[0][1]);
}

TEST_F(Configure, BackStepsOutOneLevelAtATimeAndNeverClosesTheMenu) {
    // A capture opens Configure inputs by itself, and cancelling it leaves that view up, so the
    // test need not walk to it.
    bind_capture_begin(BIND_PAD, 0);
    draws(2);
    bind_capture_cancel();
    // Activating a category puts the focus on its first binding row.
    for (int i = 0; i < 4 && focused_label() != "Buttons"; i++) tap(ImGuiKey_DownArrow);
    ASSERT_EQ(focused_label(), "Buttons");
    tap(ImGuiKey_Enter);
    draws(2);
    ASSERT_EQ(focused_label(), "A");
    ASSERT_TRUE(controls_sub_shown());
    auto back = [&] {
        ui.key(ImGuiKey_GamepadFaceRight, true), draw();
        // Asked right after the frame with the press, before the frames that follow can change the
        // answer.
        bool took = controls_ui_took_back();
        ui.key(ImGuiKey_GamepadFaceRight, false), draw();
        draws(2);
        return took;
    };
    // The page itself takes both backs: from the binding rows to the categories, then from the
    // categories to the Controls page, each time with the focus on the entry that led in.
    EXPECT_TRUE(back());
    EXPECT_TRUE(controls_sub_shown()) << "the first back returns to the categories";
    EXPECT_EQ(focused_label(), "Buttons");
    EXPECT_TRUE(back());
    EXPECT_FALSE(controls_sub_shown()) << "the second back leaves Configure inputs";
    EXPECT_EQ(g_tab, PAGE_CONTROLS);
    EXPECT_EQ(focused_label(), "Configure inputs");
}

}  // namespace

namespace {

TEST_F(Pages, TheFullOverlaySizesItsWindowFromItsContent) {
    g_settings.show_fps = 1;
    g_settings.fps_advanced = true;
    // A window that sizes itself uses the content size measured in the frame before, so one frame
    // is not enough.
    for (int i = 0; i < 3; i++) ui.frame([] { perf_overlay(1.0f, 60.0); }, false);
    ImGuiWindow* w = ImGui::FindWindowByName("##fps");
    ASSERT_TRUE(w);
    // 1080 lines at scale 1: k = 1.5, so the content is at least 250 x 1.5 wide inside 12 x 1.5
    // of padding each side.
    EXPECT_GE(w->Size.x, 250 * 1.5f + 2 * 12 * 1.5f - 1);
    EXPECT_GT(w->Size.y, 38 * 1.5f) << "the graph box alone is 38 units high";
}

}  // namespace

namespace {

// The screenshot hooks are read once per process: their cases run in children of their own.
TEST(PagesHooks, TheTabCycleHookVisitsEveryTabOnceInOrder) {
    plat_self::Result r = plat_self::run("PagesCycleChild.*", {"YQVUZURA_MENU_TAB_CYCLE=3"});
    EXPECT_TRUE(plat_self::passed(r)) << r.output;
    // The filter could match no test and still pass, and a skipped child also passes, so the one
    // OK line proves that the case ran.
    EXPECT_EQ(plat_self::count(r.output, "[       OK ]"), 1) << r.output;
}

// The settings window opens on the first tab; the hook then shows each of the others in turn.
TEST(PagesCycleChild, EveryThirdCallSelectsTheNextTab) {
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child of TheTabCycleHookVisitsEveryTabOnceInOrder";
    zvt::ImGuiHarness ui;
    g_tab = PAGE_GENERAL;
    std::vector<int> seen;
    // Four changes at one in three calls are done well before 30 frames; the rest show that the
    // cycle stops at the last tab, as another change would add an entry to seen.
    for (int i = 0; i < 30; i++) {
        ui.frame([] { tabs_body(1.0f, nullptr, PAGE_ALL); });
        if (seen.empty() || seen.back() != g_tab) seen.push_back(g_tab);
    }
    EXPECT_EQ(seen, (std::vector<int>{PAGE_GENERAL, PAGE_CONTROLS, PAGE_VIDEO, PAGE_AUDIO, PAGE_RECORDING}));
}

TEST(PagesHooks, TheScrollHookHoldsThePageAtItsFraction) {
    plat_self::Result r = plat_self::run("PagesScrollChild.*", {"YQVUZURA_MENU_SCROLL=1"});
    EXPECT_TRUE(plat_self::passed(r)) << r.output;
    EXPECT_EQ(plat_self::count(r.output, "[       OK ]"), 1) << r.output;
}

TEST(PagesScrollChild, ThePageStaysScrolledToItsEnd) {
    if (!plat_self::child_mode()) GTEST_SKIP() << "runs in a child of TheScrollHookHoldsThePageAtItsFraction";
    // A short display, so that the Video page is longer than its window.
    zvt::ImGuiHarness ui(ImVec2(1280, 120));
    g_tab = PAGE_VIDEO;
    for (int i = 0; i < 10; i++) ui.frame([] { tabs_body(1.0f, nullptr, PAGE_ALL); });
    // The rows' list inside the page is what scrolls.
    ImGuiWindow* page = nullptr;
    // Child window names contain the names of their parents, so the rows' list is found by both
    // parts of the path.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (strstr(w->Name, "/##page_") && strstr(w->Name, "/##rows")) page = w;
    ASSERT_TRUE(page);
    // Without this check a page that fits its window would pass the next line with 0 equal to 0.
    EXPECT_GT(page->ScrollMax.y, 0);
    EXPECT_FLOAT_EQ(page->Scroll.y, page->ScrollMax.y);
}

}  // namespace

namespace {

// On a narrow window the strip gives up its padding first, then shrinks its labels, and stays
// inside the window.
TEST(PagesStrip, TheTabsFitANarrowWindow) {
    for (float width : {1920.0f, 420.0f, 300.0f}) {
        SCOPED_TRACE(width);
        // Each width gets a context of its own, so no layout measured at another width carries
        // over.
        zvt::ImGuiHarness ui(ImVec2(width, 600));
        g_tab = PAGE_GENERAL;
        for (int i = 0; i < 3; i++) ui.frame([] { tabs_body(1.0f, nullptr, PAGE_ALL); });
        ImGuiWindow* w = ImGui::FindWindowByName("##page");
        ASSERT_TRUE(w);
        EXPECT_LE(w->ContentSize.x, w->ContentRegionRect.GetWidth() + 1);
    }
}

}  // namespace
