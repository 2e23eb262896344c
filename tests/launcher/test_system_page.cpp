// The System page without a window: status texts, window callbacks, font imports, the cloud
// notice's count, and the data-folder change with the real data-folder calls in a temporary folder.
#include <gtest/gtest.h>
#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "launcher/system_page.h"
#include "tests/launcher/launcher_test_util.h"
#include "ui/ui_fmt.h"

using namespace lt;

namespace {

// After reset_job_state no job title or failure is left to show, so shown hands the status back
// word for word. The hint for incomplete game files is found for a status that carries its own
// counts, here 120 of 3836.
TEST(SystemPage, StatusTextsAndHints) {
    reset_job_state();
    EXPECT_EQ(shown("Game files incomplete, 120 of 3836 files"), "Game files incomplete, 120 of 3836 files");
    EXPECT_STREQ(status_hint("Game files incomplete, 120 of 3836 files"),
                 "Some of the game's files are missing, usually from a copy or unzip that stopped partway. Copy "
                 "your game files again, then choose that folder and set them up again.");
    EXPECT_STREQ(status_hint("Game not built yet"),
                 "Set up the game files to build it. It takes a few minutes and you only do it once.");
    EXPECT_STREQ(status_hint("No game files yet"), "Set up the game files to play.");
    EXPECT_NE(std::string(status_hint("Wrong version of the game")).find("ZORV Vuvavu runs"), std::string::npos);
}

// SDL calls a dialog callback in three ways: a null list means an error, a list whose first entry
// is null means the user cancelled, and otherwise the list holds paths up to a null. A good pick
// also has to clear the title and the failed flag that the earlier error left.
TEST(SystemPage, WindowCallbacks) {
    reset_job_state();
    picked(nullptr, nullptr, 0);
    JobStatus s = job_status();
    EXPECT_EQ(s.title, "Couldn't open a folder window");
    EXPECT_TRUE(s.failed);
    const char* none[] = {nullptr};
    picked(nullptr, none, 0);  // cancelled: nothing changes
    EXPECT_EQ(job_status().title, "Couldn't open a folder window");
    const char* one[] = {"/games/zorv", nullptr};
    picked(nullptr, one, 0);
    s = job_status();
    EXPECT_EQ(s.title, "");
    EXPECT_FALSE(s.failed);
    // g_src is shared state behind g_lock. The guard lasts to the end of the test, so the
    // job_status calls come before it.
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(g_src, "/games/zorv");
}

class Fonts : public testing::Test {
protected:
    DataFolder d;
    TempDir picks;
};

TEST_F(Fonts, ImportsKnownNamesInLowerCase) {
    write_file(picks / "NINTENDO_EXT_003.TTF", "ext font");
    write_file(picks / "arial.ttf", "not ours");
    std::string msg = font_import({picks / "NINTENDO_EXT_003.TTF", picks / "arial.ttf"});
    EXPECT_EQ(msg, "Font files imported: 1. Not recognized: 1. They load the next time you start the game.");
    EXPECT_EQ(read_file(d.data + "/fonts/nintendo_ext_003.ttf"), "ext font");
    EXPECT_FALSE(exists(d.data + "/fonts/arial.ttf"));
    EXPECT_FALSE(exists(d.data + "/fonts/nintendo_ext_003.ttf.import"));
}

TEST_F(Fonts, OversizedFilesAndNonFilesAreNotCopiedAndLeaveTheOldFont) {
    write_file(d.data + "/fonts/nintendo_udsg-r_ko_003.ttf", "old korean");
    std::string big = picks / "nintendo_udsg-r_ko_003.ttf";
    write_file(big, "");
    // truncate makes the file one byte longer than FONT_FILE_MAX without writing that much data.
    ASSERT_EQ(truncate(big.c_str(), (off_t)FONT_FILE_MAX + 1), 0);
    std::string fifo = picks / "sub/nintendo_ext_003.bfttf";
    fs::create_directories(picks / "sub");
    // The FIFO carries a known font name, so it is turned down for its type and not its name. It
    // has no writer, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string msg = font_import({big, fifo, picks / "missing/nintendo_udsgr_std_003.ttf"});
    // The three failures are the oversized file, the FIFO and the path that does not exist. The
    // imported count is printed even at 0, while the part about unrecognized files is left out.
    EXPECT_EQ(msg, "Font files imported: 0. Couldn't be copied: 3. They load the next time you start the game.");
    EXPECT_EQ(read_file(d.data + "/fonts/nintendo_udsg-r_ko_003.ttf"), "old korean");
    EXPECT_FALSE(exists(d.data + "/fonts/nintendo_ext_003.bfttf"));
}

TEST_F(Fonts, ALinkAtTheFontsNameIsReplacedNotWrittenThrough) {
    write_file(picks / "victim", "keep me");
    fs::create_directories(d.data + "/fonts");
    // Opening this name for writing would follow the link and overwrite victim, which lies outside
    // the fonts folder.
    fs::create_symlink(picks / "victim", d.data + "/fonts/nintendo_ext_003.ttf");
    write_file(picks / "nintendo_ext_003.ttf", "ext font");
    font_import({picks / "nintendo_ext_003.ttf"});
    EXPECT_EQ(read_file(picks / "victim"), "keep me");
    EXPECT_FALSE(fs::is_symlink(d.data + "/fonts/nintendo_ext_003.ttf"));
    EXPECT_EQ(read_file(d.data + "/fonts/nintendo_ext_003.ttf"), "ext font");
}

TEST_F(Fonts, GroupsReadImportedAndRemovalTakesThemAll) {
    write_file(d.data + "/fonts/nintendo_udsg-r_ko_003.ttf", "ko");
    // One file of the group is enough for it to read as imported, and the other two groups stay
    // unaffected.
    EXPECT_TRUE(have_font(FONT_LANG, 8));
    EXPECT_FALSE(have_font(FONT_STD, 4));
    EXPECT_FALSE(have_font(FONT_EXT, 2));
    EXPECT_EQ(font_remove_all(), "Imported fonts removed. You're back on the substitute fonts.");
    EXPECT_FALSE(have_font(FONT_LANG, 8));
}

TEST_F(Fonts, PicksAndWindowErrorsReachTheMessage) {
    write_file(picks / "nintendo_udsg-r_std_003.bfttf", "std");
    const char* list[] = {nullptr, nullptr};
    std::string p = picks / "nintendo_udsg-r_std_003.bfttf";
    list[0] = p.c_str();
    picked_fonts(nullptr, list, 0);
    font_import_frame();
    EXPECT_EQ(font_message(), "Font files imported: 1. They load the next time you start the game.");
    // The null list carries no reason, so the message takes it from SDL's error text, which must
    // be set before the callback runs.
    SDL_SetError("no portal");
    picked_fonts(nullptr, nullptr, 0);
    font_import_frame();
    EXPECT_EQ(font_message(), "Couldn't open a file window. no portal");
}

TEST(CloudNotice, SizesByKey) {
    DataFolder d;
    TempDir game;
    write_file(game / "pick/exefs/main", std::string(1000, 'm'));
    write_file(game / "pick/exefs/main.npdm", std::string(24, 'n'));
    write_file(game / "pick/romfs/region_common/a", std::string(3000, 'r'));
    EXPECT_DOUBLE_EQ(onedrive_size_for("\x01"), 6.7);
    // The folder's files add up to 1000 + 24 + 3000 = 4024 bytes, and a fixed 0.4 is added on top.
    // A folder without game files gives 6.7 instead.
    EXPECT_DOUBLE_EQ(onedrive_size_for(game / "pick"), 4024 / UI_GB + 0.4);
    EXPECT_DOUBLE_EQ(onedrive_size_for(game / "nothing"), 6.7);
    write_file(d.data + "/save/x", std::string(5000, 's'));
    // The empty key takes in the data folder, so the 5000 bytes of the save are a lower bound and
    // not the exact size.
    EXPECT_GE(onedrive_size_for(""), 5000 / UI_GB);
}

TEST(CloudNotice, OnlyTheNewestCountPublishes) {
    DataFolder d;
    TempDir game;
    write_file(game / "pick/exefs/main", std::string(1000, 'm'));
    write_file(game / "pick/exefs/main.npdm", "n");
    write_file(game / "pick/romfs/region_common/a", "r");
    onedrive_count_request("\x01");
    onedrive_count_request(game / "pick");
    // The expected value comes from the same function run directly, so it can be compared exactly
    // with what the count publishes. The polling below gives up after 2000 x 5 ms, about 10
    // seconds.
    double want = onedrive_size_for(game / "pick");
    // The first count publishes only before the second was asked for; the second's stays.
    for (int i = 0; i < 2000 && onedrive_gb() != want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_DOUBLE_EQ(onedrive_gb(), want);

    onedrive_count_request("\x01");  // a newer count, whose thread this test outruns by hand:
    onedrive_publish(0, 99.0);       // a late result of an old count is dropped
    for (int i = 0; i < 2000 && onedrive_gb() != 6.7; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_DOUBLE_EQ(onedrive_gb(), 6.7);
}

TEST(CloudNotice, TheTestSwitchNamesTheService) {
    setenv("YQVUZURA_TEST_ONEDRIVE", "1", 1);
    EXPECT_EQ(cloud_synced_name("/tmp"), "OneDrive");
    setenv("YQVUZURA_TEST_ONEDRIVE", "0", 1);
    EXPECT_EQ(cloud_synced_name("/tmp"), "");
    unsetenv("YQVUZURA_TEST_ONEDRIVE");
}

DataTarget target_of(u64 need, u64 free, bool has_data, const char* message = "") {
    DataTarget t{};
    t.move_bytes = need;
    t.need_bytes = need;
    t.free_bytes = free;
    t.has_data = has_data;
    snprintf(t.message, sizeof t.message, "%s", message);
    return t;
}

// One outcome is set per row, and the order of the checks matters. A message wins first: the
// refused row has 0 bytes needed and 0 free, which would otherwise pass as enough room. Existing
// data comes next: 100 needed with 10 free still offers use_it and no low_room warning. Only then
// is room compared, and 100 of 100 is enough.
TEST(DataFolderChange, ChoicesByTarget) {
    struct Case {
        const char* what;
        DataTarget t;
        bool message, use_it, move_ok, low_room;
    } cases[] = {
        {"usable", target_of(10, 100, false), false, false, true, false},
        {"exactly enough", target_of(100, 100, false), false, false, true, false},
        {"no room", target_of(100, 10, false), false, false, false, true},
        {"holds data", target_of(100, 10, true), false, true, false, false},
        {"refused", target_of(0, 0, false, "That folder is inside the data folder."), true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DfChoice ch = df_choice(c.t);
        EXPECT_EQ(ch.message, c.message);
        EXPECT_EQ(ch.use_it, c.use_it);
        EXPECT_EQ(ch.move_ok, c.move_ok);
        EXPECT_EQ(ch.low_room, c.low_room);
    }
}

int g_restarts = 0;
// It returns to its caller, so the tests can look at the state the flow reaches after a restart
// that did not happen.
void fake_restart() { g_restarts++; }

class DataFolderFlow : public testing::Test {
protected:
    DataFolder d;
    TempDir target;
    void SetUp() override {
        write_file(d.data + "/save/slot0/data.bin", "save");
        // The flow's state is global and outlives a test, so it is closed before and after each
        // one. The fake goes in before any test can reach a restart.
        df_close();
        df_set_restart(fake_restart);
        g_restarts = 0;
        setenv("YQVUZURA_LAUNCHER_DATA_PICK", "somewhere:move", 1);
    }
    void TearDown() override {
        df_set_restart(nullptr);
        df_close();
        unsetenv("YQVUZURA_LAUNCHER_DATA_PICK");
    }
    void pick(const std::string& folder) {
        // The list and its pointers last only for this call, while df_take_pick runs later, so the
        // path has to be kept by picked_data.
        const char* list[] = {folder.c_str(), nullptr};
        picked_data(nullptr, list, 0);
    }
};

TEST_F(DataFolderFlow, APickWhileAJobRunsIsDropped) {
    // Claiming the job slot by hand stands for a running job until job_end.
    ASSERT_TRUE(job_try_begin());
    pick(target.path);
    EXPECT_FALSE(df_take_pick());
    EXPECT_EQ(df_state(), DF_CLOSED);
    job_end();
    EXPECT_FALSE(df_take_pick());  // the pick was taken and dropped, not kept for later
    pick(target.path);
    EXPECT_TRUE(df_take_pick());
    EXPECT_EQ(df_state(), DF_CHOOSE);
    pick(target / "other");
    EXPECT_FALSE(df_take_pick());  // the popup is open
}

TEST_F(DataFolderFlow, AMoveEndsInARestartIntoTheNewFolder) {
    pick(target.path);
    ASSERT_TRUE(df_take_pick());
    DfChoice c = df_choice(df_target());
    ASSERT_TRUE(c.move_ok) << df_target().message;
    df_move();
    EXPECT_EQ(df_state(), DF_MOVING);
    // The move runs on its own thread, and df_moving_frame, called as the launcher's frames would,
    // notices its end. The wait is limited to about 30 seconds.
    for (int i = 0; i < 6000 && df_state() == DF_MOVING; i++) {
        df_moving_frame(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(g_df_result.load(), 1) << df_error();
    EXPECT_EQ(g_restarts, 1);
    // SetUp gave this variable a value, and a restarted process could inherit it, so the flow must
    // empty it before restarting.
    EXPECT_STREQ(getenv("YQVUZURA_LAUNCHER_DATA_PICK"), "");
    // The fake restart returned: the popup says so.
    EXPECT_EQ(df_state(), DF_MESSAGE);
    EXPECT_STREQ(df_error(), "Couldn't restart ZORV Vuvavu. Start it again to use the new folder.");
    EXPECT_EQ(read_file(std::string(df_target().path) + "/save/slot0/data.bin"), "save");
}

// The move thread stops at the first checked file until the test lets it go.
std::atomic<bool> g_at_check{false}, g_go_on{false};
void hold_at_check(const char* step) {
    // exchange returns the old value, so only the first checked file is held and later ones pass
    // straight through.
    if (strcmp(step, "file checked") != 0 || g_at_check.exchange(true)) return;
    while (!g_go_on) std::this_thread::yield();
}

TEST_F(DataFolderFlow, ACancelWhileCheckingTheCopyClosesThePopupAndKeepsTheData) {
    g_at_check = false;
    g_go_on = false;
    rt_paths_set_step_hook(hold_at_check);
    pick(target.path);
    ASSERT_TRUE(df_take_pick());
    df_move();
    while (!g_at_check) df_moving_frame(false);
    EXPECT_EQ(df_state(), DF_MOVING);
    // The thread is still held, so the cancel surely arrives during the check. Letting it go first
    // could allow the move to finish before the cancel.
    df_moving_frame(true);
    EXPECT_TRUE(df_cancelling());
    g_go_on = true;
    for (int i = 0; i < 6000 && df_state() == DF_MOVING; i++) {
        df_moving_frame(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The hook is removed after the wait for the move, so that it cannot hold a later test's move.
    rt_paths_set_step_hook(nullptr);
    EXPECT_EQ(g_df_result.load(), -1);
    EXPECT_EQ(df_state(), DF_CLOSED) << df_error();
    EXPECT_EQ(g_restarts, 0);
    // The source must survive a cancel even when files were already copied.
    EXPECT_EQ(read_file(d.data + "/save/slot0/data.bin"), "save");
}

TEST_F(DataFolderFlow, StartFreshRestarts) {
    pick(target.path);
    ASSERT_TRUE(df_take_pick());
    // Nothing is copied here, so the restart is reached within the call, with no frames to wait
    // for.
    df_use();
    EXPECT_EQ(g_restarts, 1) << df_error();
    EXPECT_EQ(df_state(), DF_MESSAGE);
}

}  // namespace
