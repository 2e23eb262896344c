// The launcher's iOS page without a window: its rows by kit and folder state (a collected page
// lists only the rows that can be used), one kit check per path, the save name, one export at a
// time, and the folder reveal through a stand-in URL opener on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "gamebuild/iosexport.h"
#include "launcher/ios_page.h"
#include "tests/test_util.h"
#include "tests/ui/imgui_harness.h"
#include "ui/opt_rows.h"

namespace {

// The launcher's side of the page: its lock, busy flag, status and build hooks.
std::mutex g_host_lock;
bool g_host_busy = false;
std::string g_root_text;
struct Status {
    std::string title, hint;
    bool failed = false;
};
Status g_status;
int g_begins = 0, g_ends = 0;
// While set, begin() waits: the worker stays in its export until the test lets it go.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_closed = false;

void host_lock() { g_host_lock.lock(); }
void host_unlock() { g_host_lock.unlock(); }
void host_status(const char* title, bool failed, const char* hint) {
    std::lock_guard<std::mutex> g(g_host_lock);
    g_status = {title, hint, failed};
}
void host_begin() {
    {
        std::lock_guard<std::mutex> g(g_host_lock);
        g_begins++;
    }
    std::unique_lock<std::mutex> g(g_gate_lock);
    g_gate_cv.wait(g, [] { return !g_gate_closed; });
}
void host_end() {
    std::lock_guard<std::mutex> g(g_host_lock);
    g_ends++;
}
bool host_cancelled() { return false; }

std::map<std::string, int> g_checks;
bool available(const char* path, char* msg, size_t size) {
    g_checks[path]++;
    bool ok = std::string(path).find("good") != std::string::npos;
    if (!ok) snprintf(msg, size, "this iOS kit is from v0.0.1");
    return ok;
}

// The dialogs the page opened: which, its filter pattern and default location.
struct Opened {
    std::string which, pattern, location;
};
std::vector<Opened> g_opened;
void fake_open_file(void (*)(void*, const char* const*, int), const char* p, const char* l) {
    g_opened.push_back({"open file", p ? p : "", l ? l : ""});
}
void fake_open_folder(void (*)(void*, const char* const*, int), const char* p, const char* l) {
    g_opened.push_back({"open folder", p ? p : "", l ? l : ""});
}
void fake_save_file(void (*)(void*, const char* const*, int), const char* p, const char* l) {
    g_opened.push_back({"save file", p ? p : "", l ? l : ""});
}

void init_page() {
    static const IosExportHost host = {host_lock, host_unlock, &g_host_busy, host_status, host_begin,
                                       nullptr,   host_cancelled, host_end,  reveal_folder, &g_root_text};
    ios_export_ui_init(&host);
    ios_export_set_available_check(available);
    static const IosDialogs dialogs = {fake_open_file, fake_open_folder, fake_save_file};
    ios_export_set_dialogs(&dialogs);
}

void pick(void (*fn)(void*, const char* const*, int), const char* path) {
    const char* list[] = {path, nullptr};
    fn(nullptr, path ? list : nullptr, 0);
}

// The usable rows of one frame of the page: label -> value.
std::map<std::string, std::string> rows(zvt::ImGuiHarness& ui, bool files_ready, bool busy) {
    std::vector<OptLine> lines;
    ui.frame([&] {
        opt_collect_begin(&lines);
        opt_begin("ios", 1.0f);
        ios_export_rows(files_ready, busy, nullptr);
        opt_end();
        opt_collect_end();
    });
    std::map<std::string, std::string> m;
    for (const OptLine& l : lines) m[l.label] = l.value;
    return m;
}

// Clicks the export row (the page's last row while nothing was exported); true when that opened
// the save dialog, which only a usable row does.
bool export_row_opens(zvt::ImGuiHarness& ui, bool files_ready, bool busy) {
    float x = 0, y = 0;
    auto body = [&] {
        opt_begin("ios", 1.0f);
        ios_export_rows(files_ready, busy, nullptr);
        ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        x = (a.x + b.x) / 2;
        y = (a.y + b.y) / 2;
        opt_end();
    };
    ui.frame(body);
    ui.frame(body);
    g_opened.clear();
    ui.mouse_click(ImVec2(x, y), body);
    ui.mouse_pos(ImVec2(-100, -100));
    ui.frame(body);
    return g_opened.size() == 1 && g_opened[0].which == "save file";
}

bool busy_now() {
    std::lock_guard<std::mutex> g(g_host_lock);
    return g_host_busy;
}

TEST(IosPage, ExportRowNoteByKitAndFolder) {
    struct Case {
        bool kit, usable, src, ready;
        IosRowNote want;
    } cases[] = {
        {false, false, false, false, IOS_ROW_NO_KIT},  {false, true, true, true, IOS_ROW_NO_KIT},
        {true, false, true, true, IOS_ROW_KIT_UNUSABLE}, {true, true, false, false, IOS_ROW_NO_FOLDER},
        {true, true, true, false, IOS_ROW_READY},      {true, true, false, true, IOS_ROW_READY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kit << c.usable << c.src << c.ready);
        EXPECT_EQ(ios_export_row_note(c.kit, c.usable, c.src, c.ready), c.want);
    }
}

TEST(IosPage, RowsEnabledByKitAndFolderStateWithOneCheckPerPath) {
    zvt::ImGuiHarness ui;
    init_page();
    g_checks.clear();
    // No kit: the export row is never usable, and nothing is checked.
    auto r = rows(ui, true, false);
    EXPECT_EQ(r["iOS kit"], "Choose...");
    EXPECT_EQ(r["Game files folder"], "Set up here");
    EXPECT_FALSE(export_row_opens(ui, true, false));
    EXPECT_TRUE(g_checks.empty());
    // A kit of another release: checked once however often the page is drawn.
    pick(picked_kit, "/k/old.yqskit");
    for (int i = 0; i < 3; i++) r = rows(ui, true, false);
    EXPECT_EQ(r["iOS kit"], "Selected");
    EXPECT_FALSE(export_row_opens(ui, true, false));
    EXPECT_EQ(g_checks["/k/old.yqskit"], 1);
    // A usable kit, but no folder and no game files set up.
    pick(picked_kit, "/k/good.yqskit");
    r = rows(ui, false, false);
    EXPECT_EQ(r["Game files folder"], "Choose...");
    EXPECT_FALSE(export_row_opens(ui, false, false));
    ASSERT_TRUE(export_row_opens(ui, true, false));
    // The save dialog starts at the default output path and offers .ipa files.
    char def[1100];
    iosexport_default_path(def, sizeof def);
    EXPECT_EQ(g_opened[0].location, def);
    EXPECT_EQ(g_opened[0].pattern, "ipa");
    EXPECT_FALSE(export_row_opens(ui, true, true));
    // Choosing the same kit again checks nothing more; a cancelled dialog changes nothing.
    pick(picked_kit, "/k/good.yqskit");
    pick(picked_kit, nullptr);
    pick(picked_kit, "");
    pick(picked_src, "/games/mine");
    r = rows(ui, false, false);
    EXPECT_EQ(r["Game files folder"], "Selected");
    EXPECT_TRUE(export_row_opens(ui, false, false));
    EXPECT_EQ(g_checks["/k/good.yqskit"], 1);
    // While a job runs no row of the page can be used.
    r = rows(ui, true, true);
    EXPECT_EQ(r.count("iOS kit") + r.count("Game files folder"), 0u);
}

TEST(IosPage, SaveNameGetsIpaUnlessItEndsWithIt) {
    struct Case {
        const char* picked;
        const char* want;
    } cases[] = {{"/o/Game", "/o/Game.ipa"},          {"/o/Game.IPA", "/o/Game.IPA.ipa"},
                 {"/o/Game.ipa", "/o/Game.ipa"},      {"/o/Game.ipa.bak", "/o/Game.ipa.bak.ipa"},
                 {"/o/Game.ip", "/o/Game.ip.ipa"}};
    for (const Case& c : cases) EXPECT_EQ(ios_save_path(c.picked), c.want) << c.picked;
}

TEST(IosPage, ASecondSaveWhileAnExportRunsStartsNothing) {
    init_page();
    g_begins = g_ends = 0;
    {
        std::lock_guard<std::mutex> g(g_host_lock);
        g_host_busy = true;  // another job runs
    }
    pick(picked_save, "/o/Game");
    {
        std::lock_guard<std::mutex> g(g_host_lock);
        EXPECT_EQ(g_begins, 0);
        g_host_busy = false;
    }
    g_gate_closed = true;
    pick(picked_kit, "/no/such/kit.yqskit");
    pick(picked_save, "/o/Game");
    for (;;) {  // until the worker has begun
        {
            std::lock_guard<std::mutex> g(g_host_lock);
            if (g_begins == 1) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(busy_now());
    pick(picked_save, "/o/Other");
    {
        std::lock_guard<std::mutex> g(g_gate_lock);
        g_gate_closed = false;
    }
    g_gate_cv.notify_all();
    while (busy_now()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> g(g_host_lock);
    EXPECT_EQ(g_begins, 1);
    EXPECT_EQ(g_ends, 1);
    EXPECT_EQ(g_status.title, "The iOS app couldn't be exported");
    EXPECT_TRUE(g_status.failed);
    EXPECT_EQ(g_status.hint.size() > 25 ? g_status.hint.substr(g_status.hint.size() - 25) : "",
              ". Details are in the log.")
        << g_status.hint;
}

TEST(IosPage, TheSystemPagesRowRequestsThePageOnceAndIsDisabledWhileBusy) {
    zvt::ImGuiHarness ui;
    init_page();
    ios_export_page_requested();
    for (bool busy : {true, false}) {
        SCOPED_TRACE(busy);
        float x = 0, y = 0;
        auto body = [&] {
            opt_begin("system", 1.0f);
            opt_section("Files");
            ios_export_prelaunch(busy);
            ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            x = (a.x + b.x) / 2;
            y = (a.y + b.y) / 2;
            opt_end();
        };
        ui.frame(body);
        ui.mouse_click(ImVec2(x, y), body);
        ui.mouse_pos(ImVec2(-100, -100));
        ui.frame(body);
        EXPECT_EQ(ios_export_page_requested(), !busy);
        EXPECT_FALSE(ios_export_page_requested()) << "read once";
    }
}

TEST(IosPage, FolderOfCutsAtTheLastSeparator) {
    EXPECT_EQ(folder_of("/a/b/Game.ipa"), "/a/b");
    EXPECT_EQ(folder_of("C:\\Users\\me\\Game.ipa"), "C:\\Users\\me");
    EXPECT_EQ(folder_of("Game.ipa"), "Game.ipa");
}

TEST(IosPage, RevealOpensTheFoldersUrlThroughTheUrlOpener) {
    zvt::TempDir t;
    // SDL hands the URL to xdg-open from PATH; this one writes it down.
    zvt::write_file(t.path + "/bin/xdg-open",
                    "#!/bin/sh\nprintf '%s' \"$1\" > \"$ZV_URL_OUT.tmp\" && mv \"$ZV_URL_OUT.tmp\" \"$ZV_URL_OUT\"\n");
    chmod((t.path + "/bin/xdg-open").c_str(), 0755);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (t.path + "/bin:" + old_path).c_str(), 1);
    struct Case {
        const char* path;
        std::string url;
    } cases[] = {
        {"C:\\Users\\me\\My Apps\\x", "file:///C:/Users/me/My%20Apps/x"},
        {"/home/u/a b#c%d", "file:///home/u/a%20b%23c%25d"},
        {"\\\\server\\share", "file://///server/share"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ios_reveal_url(c.path, "/data"), c.url);
        std::string out = t.path + "/url" + std::to_string(n++);
        setenv("ZV_URL_OUT", out.c_str(), 1);
        reveal_folder(c.path);
        while (!zvt::exists(out)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(zvt::read_file(out), c.url);
    }
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("ZV_URL_OUT");
    // A relative path lies in the data folder.
    EXPECT_EQ(ios_reveal_url("recordings", "/data"), "file:///data/recordings");
    EXPECT_EQ(ios_reveal_url("", "/data"), "file:///data");
}

}  // namespace
