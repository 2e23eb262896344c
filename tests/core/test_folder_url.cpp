// Folder URLs for the file browser: one encoder for every folder the program reveals.
#include <gtest/gtest.h>

#include <string>

#include "core/folder_url.h"
#include "core/data_root.h"

namespace {

TEST(FolderUrl, PathsBecomeFileUrls) {
    struct Case {
        const char* what;
        const char* root;
        const char* path;
        const char* url;
    } const k_cases[] = {
        {"absolute Linux path", "/data", "/home/me/videos", "file:///home/me/videos"},
        {"Windows path", "/data", "C:\\Users\\me\\My Apps\\x", "file:///C:/Users/me/My%20Apps/x"},
        {"relative inside the root", "/home/me/ZORV Vuvavu", "recordings",
         "file:///home/me/ZORV%20Vuvavu/recordings"},
        {"root with a trailing slash", "/data/", "recordings", "file:///data/recordings"},
        {"empty path is the root", "/data", "", "file:///data"},
        {"escapes", "/data", "/a b/#1/50%", "file:///a%20b/%231/50%25"},
        {"other bytes kept", "/data", "/home/jö/é?", "file:///home/jö/é?"},
        {"relative without a root", "", "recordings", "file:///recordings"},
        {"Windows root", "C:\\Users\\me", "recordings", "file:///C:/Users/me/recordings"},
    };
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.what);
        char out[256];
        ASSERT_TRUE(rt_folder_url(c.root, c.path, out, sizeof out));
        EXPECT_STREQ(out, c.url);
        // A path starting with "/" must not bring a second slash after the empty host part, while
        // "C:/" and relative paths still need one added.
        EXPECT_EQ(std::string(out).find("file:////"), std::string::npos);
    }
}

TEST(FolderUrl, AUrlThatDoesNotFitIsRefusedWhole) {
    // The buffer starts as "x" so the empty string below proves that a refusal clears it.
    char out[16] = "x";
    EXPECT_FALSE(rt_folder_url("/data", "/a/long/folder/name", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(rt_folder_url("/data", "/a b c d", out, 12)) << "escapes count toward the size";
    EXPECT_TRUE(rt_folder_url("/data", "/abcdefg", out, sizeof out));
    EXPECT_STREQ(out, "file:///abcdefg");
}

std::string g_opened;
bool g_opener_works;
// Copies the URL into a global string, so the test can compare it after rt_reveal_folder has
// returned, and answers with whatever result the test has set.
bool fake_open(const char* url) {
    g_opened = url;
    return g_opener_works;
}

TEST(FolderUrl, RevealingWithoutAnOpenerOnlyReportsIt) {
    rt_set_url_opener(fake_open);
    g_opener_works = true;
    EXPECT_TRUE(rt_reveal_folder("/x y"));
    EXPECT_EQ(g_opened, "file:///x%20y");
    g_opener_works = false;
    // The opener's failure comes back as the result, though the URL was still handed to it.
    EXPECT_FALSE(rt_reveal_folder("/z"));
    EXPECT_EQ(g_opened, "file:///z");
    // The opener outlives this test, so it is cleared to keep later tests in the process from
    // reaching fake_open.
    rt_set_url_opener(nullptr);
}

}  // namespace
