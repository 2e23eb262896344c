// The System page drawn without a window: the font rows by what is imported, removal, and the
// delete confirmation that stops the background shader preparation before it deletes anything.
#include <gtest/gtest.h>

#include <thread>

#include "launcher/system_page.h"
#include "tests/launcher/launcher_test_util.h"
#include "tests/ui/imgui_harness.h"
#include "ui/opt_rows.h"

using namespace lt;

namespace {

// Drives the launcher's System page through an ImGui harness, finding rows by their label. Reading
// a value draws and collects a fresh frame, so it shows the page as the last action left it;
// activating a row focuses it and sends Enter. The tests then compare the rows with the files on
// disk and with the launcher's global job state and flags.
struct SystemRig {
    zvt::ImGuiHarness ui;
    void draw() { ui.frame([] { prelaunch_tab(1.0f); }); }
    std::vector<OptLine> lines() {
        std::vector<OptLine> out;
        ui.frame([&] {
            opt_collect_begin(&out);
            prelaunch_tab(1.0f);
            opt_collect_end();
        });
        return out;
    }
    std::string value_of(const std::string& label) {
        for (const OptLine& l : lines())
            if (l.label == label) return l.value;
        return "<no row>";
    }
    // Focuses the row with that label and presses Enter on it.
    bool activate(const std::string& label) {
        // Row labels and indexes come from a drawn frame, so one has to run before the search.
        draw();
        int row = -1;
        for (int i = 0; i < opt_row_count(); i++)
            if (opt_row_label(i) == label) row = i;
        if (row < 0) return false;
        opt_focus_row(row);
        draw();
        draw();
        // Enter acts on the focused row, so a focus that landed elsewhere must end the attempt
        // here.
        if (opt_focused_row() != row) return false;
        // Press and release each get a frame of their own, so the page can see both changes of the
        // key.
        ui.key(ImGuiKey_Enter, true), draw();
        ui.key(ImGuiKey_Enter, false), draw();
        return true;
    }
};

TEST(SystemRows, FontGroupsReadImportedAndRemovalDeletesThem) {
    DataFolder d;
    SystemRig rig;
    write_file(d.data + "/fonts/nintendo_udsg-r_ko_003.ttf", "ko");
    EXPECT_EQ(rig.value_of("Chinese and Korean font"), "Imported");
    EXPECT_EQ(rig.value_of("Text font"), "Substitute");
    EXPECT_EQ(rig.value_of("Button icons"), "Substitute");
    ASSERT_TRUE(rig.activate("Remove imported fonts"));
    EXPECT_FALSE(exists(d.data + "/fonts/nintendo_udsg-r_ko_003.ttf"));
    EXPECT_EQ(rig.value_of("Chinese and Korean font"), "Substitute");
    EXPECT_EQ(rig.value_of("Remove imported fonts"), "<no row>");
}

TEST(SystemRows, DeletingWaitsForTheBackgroundPreparationToStop) {
    DataFolder d;
    SystemRig rig;
    make_exefs(d.root + "/exefs");
    g_bg_prep = true;
    bool files_when_stopped = false;
    std::thread prep([&] {
        while (g_prep_skip.load() == 0) std::this_thread::yield();
        // Sampled before g_bg_prep clears: the files must still exist while the preparation counts
        // as running. The main thread reads the result only after the join.
        files_when_stopped = exists(d.root + "/exefs/main");
        g_bg_prep = false;
    });
    ASSERT_TRUE(rig.activate("Delete game files"));
    ASSERT_TRUE(rig.activate("Yes, delete them"));
    prep.join();
    EXPECT_TRUE(files_when_stopped);
    EXPECT_FALSE(exists(d.root + "/exefs"));
    EXPECT_EQ(job_status().title, "Game files deleted.");
    EXPECT_TRUE(g_files_deleted);
    // These globals outlive the test, so they are put back for the next one.
    g_files_deleted = false;
    g_prep_skip = 0;
}

TEST(SystemRows, TheDataFolderRowIsDisabledWhileBusy) {
    struct Case {
        const char* fixed;
        bool busy, enabled;
    } cases[] = {{nullptr, false, true}, {nullptr, true, false}, {"Set by YQVUZURA_DATA_ROOT.", false, false}};
    // A fixed folder text disables the row even when nothing is busy.
    for (const Case& c : cases) EXPECT_EQ(storage_row_enabled(c.fixed, c.busy), c.enabled);
}

}  // namespace
