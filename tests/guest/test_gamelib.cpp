// Finding, checking and loading the game library, against real libraries and game folders.
// gamelib_load decides once per process, so every load case runs in a child process.
#include <cstdlib>

#include "guest/guest.h"
#include "tests/guest/guest_test_util.h"

using namespace guest_test;

namespace {

// Takes exefs/main through four states: absent, whole, cut short and wrongly marked. The 33
// characters of a full id are two groups of 16 with a dash between them.
TEST(Gamelib, FullIdFromMainModuleHeader) {
    TempDir d;
    char id[GAMELIB_ID_SIZE];
    EXPECT_FALSE(gamelib_full_id(d.path.c_str(), id)) << "no exefs/main";
    make_exefs_main(d.path);
    ASSERT_TRUE(gamelib_full_id(d.path.c_str(), id));
    EXPECT_EQ(std::string(id), expected_id());
    EXPECT_EQ(strlen(id), 33u);

    // The good header is kept in memory so that each damaged file differs from it in one way. The
    // cut file still has its magic, and the second write restores the full length before only the
    // first byte is wrong.
    std::string hdr = read_file(d / "exefs/main");
    write_file(d / "exefs/main", hdr.substr(0, 95));
    EXPECT_FALSE(gamelib_full_id(d.path.c_str(), id)) << "short header";
    hdr[0] = 'X';
    write_file(d / "exefs/main", hdr);
    EXPECT_FALSE(gamelib_full_id(d.path.c_str(), id)) << "wrong magic";
}

// No library file is ever created here, so the answer rests on the text of the .id file alone.
TEST(Gamelib, IdFileMatching) {
    TempDir d;
    std::string lib = d / "zorvgame.so";
    std::string id = expected_id();
    // Line ends after the id are dropped in any number and mix, but nothing else is. In id + "\r\n
    // " the last character is a space, so the line end before it stays and the match fails. The
    // 32-character row catches a comparison that stops at the end of the file's text, and the row
    // with a zero byte catches one that stops there and misses the junk behind it.
    struct Case {
        std::string content;
        bool match;
    } cases[] = {
        {id, true},
        {id + "\r\n", true},
        {id + "\n\r\n\n", true},
        {id + " ", false},
        {id + "\r\n ", false},
        {id.substr(0, 32), false},
        {id + std::string(1, '\0') + "junk", false},
        {"", false},
    };
    for (const Case& c : cases) {
        write_file(lib + ".id", c.content);
        EXPECT_EQ(id_matches(lib.c_str(), id.c_str()), c.match) << "[" << c.content << "]";
    }
    std::remove((lib + ".id").c_str());
    EXPECT_FALSE(id_matches(lib.c_str(), id.c_str())) << "missing .id";
}

// Runs one load in a child process and reports its result and message through the exit code and
// standard error.
void load_in_child(const std::string& game) {
    // Starts empty so that the print below has a terminated string even if a successful load
    // writes no message.
    char err[512] = "";
    bool ok = gamelib_load(game.c_str(), err, sizeof err);
    fprintf(stderr, "result=%d msg=[%s]\n", ok, err);
    // A load that reports success must also yield code that runs, so one guest function is called.
    // Its result is printed in hex: the x0=100 that LoadOutcomes looks for is 256.
    if (ok) {
        dispatch_init();
        GuestCpu cpu{};
        guest_call(&cpu, 0x7000000100);
        fprintf(stderr, "x0=%llx\n", (unsigned long long)cpu.x[0]);
    }
    // _exit does not flush stdio buffers, so this has to come first or the parent could miss the
    // text it matches.
    fflush(stderr);
    _exit(ok ? 0 : 1);
}

TEST(Gamelib, LoadOutcomes) {
    std::string id = expected_id();
    // A correct .id file is not enough: the otherbuild, oldversion, notables and badimport rows
    // all have one and still fail, each on the library itself.
    struct Case {
        const char* name;
        const char* variant;  // null: no library
        std::string id_file;  // "-": none
        bool exefs;
        bool ok;
        std::string expect;   // in the child's standard error
    } cases[] = {
        {"good", "basic", id + "\r\n", true, true, "[gamelib] "},
        {"wrong id file", "basic", "0000000000000000-0123456789ABCDEF", true, false,
         "zorvgame.so was built for another version"},
        {"missing id file", "basic", "-", true, false, "was built for another version"},
        {"library of other game files", "otherbuild", id, true, false,
         "was built for another version"},
        {"old table version", "oldversion", id, true, false, "was built for another version"},
        {"no tables", "notables", id, true, false, "zorvgame.so: not game code"},
        {"unbound import", "badimport", id, true, false, "can't load "},
        {"no library", nullptr, "-", true, false,
         "the game code hasn't been built: set up the game files on the start screen"},
        {"no exefs/main", "basic", id, false, false,
         "the game files' exefs/main is missing or unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        if (c.exefs) make_exefs_main(d.path);
        // A null id leaves the library without its .id file, which is refused with the same
        // message as a wrong id.
        if (c.variant) place_lib(d.path, c.variant, c.id_file == "-" ? nullptr : c.id_file.c_str());
        if (c.ok) {
            EXPECT_EXIT(load_in_child(d.path), testing::ExitedWithCode(0),
                        testing::AllOf(testing::HasSubstr(c.expect), testing::HasSubstr("x0=100")));
        } else {
            EXPECT_EXIT(load_in_child(d.path), testing::ExitedWithCode(1),
                        testing::HasSubstr(c.expect));
        }
    }
}

// The library has no .id file beside it, so a successful load shows that the check was skipped.
TEST(Gamelib, EnvironmentLibrarySkipsIdCheckButDoesNotCountAsPresent) {
    TempDir d;
    make_exefs_main(d.path);
    std::string lib = d / "elsewhere.so";
    write_file(lib, read_file(lib_variant("basic")));
    // Presence is asked before and after the load because the answer changes: false while the
    // library is only named by the variable, true once it is loaded. The variable is set in the
    // child, so it does not reach later tests. Testing n >= 2 first keeps paths[n - 1] inside the
    // filled entries.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_GAME_LIB", lib.c_str(), 1);
            char paths[GAMELIB_MAX_CANDIDATES][GAMELIB_PATH_SIZE];
            int n = candidates(d.path.c_str(), paths);
            bool first_is_env = n >= 2 && lib == paths[0] && (d / "zorvgame.so") == paths[n - 1];
            bool present = gamelib_present(d.path.c_str());
            char err[512];
            bool ok = gamelib_load(d.path.c_str(), err, sizeof err);
            bool present_after = gamelib_present(d.path.c_str());
            _exit(first_is_env && !present && ok && present_after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Folder b has a valid exefs/main but no library, so only the missing library can make it fail.
TEST(Gamelib, PresentWithMatchingIdAndDecidedOnce) {
    TempDir a, b;
    make_exefs_main(a.path);
    make_exefs_main(b.path);
    place_lib(a.path, "basic", expected_id().c_str());
    EXPECT_TRUE(gamelib_present(a.path.c_str()));
    EXPECT_FALSE(gamelib_present(b.path.c_str()));
    EXPECT_FALSE(gamelib_present(nullptr));
    // Folder a was just found present, so its failure here can only come from the earlier attempt
    // on b. The separate second buffer shows that the kept message is written out again for each
    // caller.
    EXPECT_EXIT(
        {
            char err[512] = "";
            bool first = gamelib_load(b.path.c_str(), err, sizeof err);  // fails: nothing there
            char err2[512] = "";
            bool second = gamelib_load(a.path.c_str(), err2, sizeof err2);  // the kept answer
            _exit(!first && !second && strcmp(err, err2) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
