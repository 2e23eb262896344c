// A release build records its kit's SHA-256: this program compiles the iOS tools with a recorded
// digest that no test kit has, so the refusal itself is seen (the other iOS tests run as a
// development build, which takes any kit and logs it as unverified).
#include <gtest/gtest.h>

#include "gamebuild/iosexport.h"
#include "core/data_root.h"
#include "core/version.h"
#include "tests/gamebuild/gamebuild_test_util.h"

namespace fs = std::filesystem;

namespace {

TEST(IosExportRelease, AKitOfAnotherDigestIsRefusedBeforeAnythingIsUnpackedOrRun) {
    gbt::TempDir t;
    std::string data = t / "data", game = t / "game", log = t / "log", kit = t / "kit.yqskit";
    fs::create_directories(data);
    fs::create_directories(log);
    fs::create_directories(t / "home");
    fs::create_directories(game + "/exefs");
    for (const char* m : {"main", "sdk", "subsdk0", "main.npdm"})
        fs::copy_file(std::string(ZV_SAMPLE_GAME_DIR) + "/exefs/" + m, game + "/exefs/" + m);
    std::string cwd = fs::current_path();
    setenv("YQVUZURA_DATA_ROOT", data.c_str(), 1);
    setenv("YQVUZURA_DATA_HOME", (t / "home").c_str(), 1);
    rt_paths_init();
    unsetenv("YQVUZURA_DATA_ROOT");
    unsetenv("YQVUZURA_DATA_HOME");
    setenv("ZV_FAKE_TOOLS_LOG", log.c_str(), 1);
    setenv("YQVUZURA_IOS_LD", ZV_IOS_FAKE_LD, 1);
    ASSERT_TRUE(gbt::make_zip(kit, {{"Payload/ZORV Vuvavu.app/Info.plist", "<plist/>"},
                                    {"include/any-darwin-any/stdlib.h", "/* */"},
                                    {"libSystem.B.tbd", "--- !tapi-tbd"},
                                    {"version.txt", std::string(yqrecomp_version()) + "\n"}}));
    std::string out = t / "Game.ipa";
    IosExportJob job{nullptr, nullptr, 2, kit.c_str(), out.c_str()};
    char msg[512] = "";
    testing::internal::CaptureStderr();
    int ok = iosexport_run(game.c_str(), &job, msg, sizeof msg);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("ZV_FAKE_TOOLS_LOG");
    unsetenv("YQVUZURA_IOS_LD");
    fs::current_path(cwd);
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(msg, "this iOS kit isn't the one released with this copy of ZORV Vuvavu: download the kit "
                      "of this release again");
    EXPECT_NE(err.find("iOS kit refused: its SHA-256 "), std::string::npos) << err;
    EXPECT_EQ(err.find("unverified kit"), std::string::npos) << err;
    EXPECT_FALSE(gbt::exists(data + "/cache/ios-kit"));
    EXPECT_TRUE(fs::is_empty(log)) << "no tool ran";
    EXPECT_FALSE(gbt::exists(out));
}

}  // namespace
