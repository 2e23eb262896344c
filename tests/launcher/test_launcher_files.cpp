// "Clear build cache" removes the iOS build's folder: a folder inside the data folder, never the
// data folder itself, nor anything outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "launcher/launcher_files.h"
#include "tests/test_util.h"

namespace {

// Each row of a path table is passed to launcher_remove_inside together with the data folder, over
// a tree that is deleted and built anew first, so one row's removal can't reach the next. After
// the call the test compares the returned bool, then looks for the settings file, the folder
// outside and the sibling, which have to survive in all rows. Existence is asked through access,
// which follows links, so the link row proves a removal only because the link's target is checked
// to be still there.
bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

TEST(LauncherFiles, RemovesOnlyInsideTheDataFolder) {
    zvt::TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string data = tmp.path + "/data", outside = tmp.path + "/outside";
    struct Case {
        const char* what;
        std::string path;
        bool ok;
        std::string gone;  // removed by the call; empty: nothing may go
    };
    // True doesn't mean that something was removed: an empty path and a missing folder also give
    // true. The sibling row is there because data + "2" starts with the same characters as data,
    // so a plain prefix comparison would accept it.
    const Case k_cases[] = {
        {"the data folder", data, false, ""},
        {"the data folder with a slash", data + "/", false, ""},
        {"the data folder through a dot", data + "/.", false, ""},
        {"the data folder through dot-dot", data + "/ios/..", false, ""},
        {"the folder above", tmp.path, false, ""},
        {"a sibling with the same start", data + "2", false, ""},
        {"outside through a linked folder", data + "/out/victim", false, ""},
        {"empty path", "", true, ""},
        {"nothing there", data + "/ios/none", true, ""},
        {"the link itself, not its target", data + "/out", true, data + "/out"},
        {"a folder inside", data + "/ios/build", true, data + "/ios/build"},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + data + "' '" + outside + "' '" + data + "2'").c_str()), 0);
        ASSERT_EQ(system(("mkdir -p '" + data + "/ios/build/x' '" + outside + "/victim' '" + data + "2' && ln -s '" +
                          outside + "' '" + data + "/out' && touch '" + data + "/settings.ini'")
                             .c_str()),
                  0);
        EXPECT_EQ(launcher_remove_inside(c.path.c_str(), data.c_str()), c.ok);
        EXPECT_TRUE(exists(data + "/settings.ini"));
        EXPECT_TRUE(exists(outside + "/victim"));
        EXPECT_TRUE(exists(data + "2"));
        if (!c.gone.empty()) {
            EXPECT_FALSE(exists(c.gone));
        }
        // The build folder has to outlast the link row too, where the call succeeds but removes
        // something else.
        if (c.gone != data + "/ios/build") {
            EXPECT_TRUE(exists(data + "/ios/build/x"));
        }
    }
}

}  // namespace
