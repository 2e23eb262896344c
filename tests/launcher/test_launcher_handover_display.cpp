// The hand-over inside one process, as the boot loop calls the launcher (under Xvfb on lavapipe):
// the caller's ImGui context comes back, the title picture's texture is freed, and a second run
// (after "Return to Launcher") does the same without a second background preparation.
#include <gtest/gtest.h>
#include <imgui.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/data_root.h"
#include "core/settings.h"
#include "gpu/imgui/imgui_vk.h"
#include "launcher/launcher.h"
#include "launcher/launcher_internal.h"
#include "launcher/launcher_jobs.h"
#include "tests/launcher/movie_maker.h"
#include "tests/test_util.h"

namespace {

namespace fs = std::filesystem;

// A data folder is filled with the sample game, enough romfs files and a generated title movie,
// and launcher_run is then called twice over it in one process. The environment variables are set
// before the paths and settings are loaded, and that loading happens once for both runs. After
// each run the test reads the captured log and the launcher's globals, which live on between runs
// and so show what a run left behind.
TEST(LauncherHandOver, EveryRunRestoresTheCallersContextAndFreesThePicture) {
    zvt::TempDir dir;
    std::string root = dir / "game";
    fs::copy(std::string(ZV_BOOT_GAMES_DIR) + "/sample_game", root, fs::copy_options::recursive);
    std::string files = root + "/romfs/region_common/files";
    fs::create_directories(files);
    fs::create_directories(root + "/romfs/region_common/movie");
    for (int i = 0; i < ROMFS_FILES_NEEDED + 10; i++) std::ofstream(files + "/f" + std::to_string(i));
    ASSERT_TRUE(movie_make(root + "/romfs/region_common/movie/title.webm", "webm", 8));
    std::ofstream(dir / "zorvrecomp.ini") << "aspect_asked = 1\nmenu_tip_seen = 1\n";
    setenv("YQVUZURA_DATA_ROOT", dir.path.c_str(), 1);
    setenv("YQVUZURA_SETTINGS", (dir / "zorvrecomp.ini").c_str(), 1);
    setenv("YQVUZURA_NO_UPDATE_CHECK", "1", 1);
    setenv("YQVUZURA_LAUNCHER_AUTOPLAY", "1", 1);
    rt_paths_init();
    settings_load();

    // No context is current yet, so CreateContext also makes this one current. It is the one each
    // run has to put back.
    ImGuiContext* mine = ImGui::CreateContext();
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        testing::internal::CaptureStderr();
        launcher_run(root.c_str());
        std::string log = testing::internal::GetCapturedStderr();
        // The capture starts afresh in each pass and the line carries the run number, so the
        // second pass needs its own "(run 1)" line.
        EXPECT_NE(log.find("[launcher] start screen (run " + std::to_string(run) + "): ready"), std::string::npos)
            << log;
        EXPECT_EQ(ImGui::GetCurrentContext(), mine);
        EXPECT_EQ(vk_imgui_pictures_live(), 0) << "the title picture outlived the launcher";
        EXPECT_EQ(g_bg, (ImTextureID)0) << "the launcher still names a freed picture";
        EXPECT_EQ(g_start_screen, 0);
        EXPECT_FALSE(g_bg_prep.load());
    }
    ImGui::DestroyContext(mine);
    // The variables belong to the process, so later tests in the same program would inherit them.
    for (const char* v : {"YQVUZURA_DATA_ROOT", "YQVUZURA_SETTINGS", "YQVUZURA_NO_UPDATE_CHECK",
                          "YQVUZURA_LAUNCHER_AUTOPLAY"})
        unsetenv(v);
}

}  // namespace
