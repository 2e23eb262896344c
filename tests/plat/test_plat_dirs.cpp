// The user's download folder: the XDG user-dirs file as xdg-user-dirs writes it, else ~/Downloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plat/plat.h"
#include "tests/test_util.h"

namespace {

// Each text is parsed with "/h" as the home folder, so "$HOME/Dl" must come out as "/h/Dl".
TEST(PlatDirs, UserDirsLines) {
    struct Case {
        const char* what;
        const char* text;
        bool found;
        const char* value;
    } cases[] = {
        {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", true, "/h/Dl"},
        {"absolute", "# c\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n", true, "/data/dl"},
        {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"", true, "/h"},
        {"last line counts", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", true, "/b"},
        {"relative is not a form it writes", "XDG_DOWNLOAD_DIR=\"Dl\"\n", false, ""},
        {"other variable of the same start", "XDG_DOWNLOAD_DIRS=\"/x\"\n", false, ""},
        {"unquoted", "XDG_DOWNLOAD_DIR=/x\n", false, ""},
        {"unterminated quote", "XDG_DOWNLOAD_DIR=\"/x\n", false, ""},
        {"empty file", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts empty because rejected texts expect "" afterwards, whether the call clears the
        // buffer or leaves it alone.
        char out[256] = "";
        EXPECT_EQ(plat_user_dir_from(c.text, "XDG_DOWNLOAD_DIR", "/h", out, sizeof out), c.found);
        EXPECT_STREQ(out, c.value);
    }
}

TEST(PlatDirs, DownloadFolderFromTheFileElseHome) {
    zvt::TempDir t;
    zvt::write_file(t.path + "/cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
    // Nothing creates "/none", so those cases have no user-dirs file and must fall back to
    // Downloads under HOME. An empty HOME and an unset one both give the relative "./Downloads".
    struct Case {
        const char* home;  // null: unset
        std::string config;
        std::string want;
    } cases[] = {
        {"/home/u", t.path + "/cfg", "/home/u/Telechargements"},
        {"/home/u", t.path + "/none", "/home/u/Downloads"},
        {"", t.path + "/none", "./Downloads"},
        {nullptr, t.path + "/none", "./Downloads"},
    };
    const char* old_home = getenv("HOME");
    // Copied before the loop, since changing HOME can invalidate the pointer getenv returned.
    std::string keep = old_home ? old_home : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        if (c.home) setenv("HOME", c.home, 1);
        else unsetenv("HOME");
        // Points the lookup into the temporary folder, so the real user's configuration cannot
        // affect the result.
        setenv("XDG_CONFIG_HOME", c.config.c_str(), 1);
        char out[1024];
        plat_download_dir(out, sizeof out);
        EXPECT_EQ(out, c.want);
    }
    unsetenv("XDG_CONFIG_HOME");
    // The last case leaves HOME unset, so a HOME that was absent at the start needs no restoring.
    if (old_home) setenv("HOME", keep.c_str(), 1);
}

}  // namespace
