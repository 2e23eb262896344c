// The data folder's choice at start, recovery of cut-off moves at start, program resources, and
// the guarded removal of game files.
#include <gtest/gtest.h>

#include "core/data_root.h"
#include "tests/core/data_test_util.h"

using namespace dt;

namespace {

// Each pass searches again from the start of the string, so value must not contain key, or the
// loop would never end. The callers replace markers such as {P} with folder paths.
std::string subst(std::string s, const std::string& key, const std::string& value) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

// Chdirs back to where the test started, since rt_paths_init enters the data folder.
struct KeepCwd {
    // Read when the object is built, so it has to exist before anything changes the working
    // directory. In GameFiles that means before SetUp runs.
    std::string cwd = fs::current_path();
    ~KeepCwd() {
        // The overload with an error code keeps the destructor from throwing. If the old folder
        // can't be entered, the failure is ignored.
        std::error_code ec;
        fs::current_path(cwd, ec);
    }
};

}  // namespace

// Each row builds its own folders, runs the helper's "init" in a separate process and compares its
// exit code, its error text and the values it prints. Rows often leave a losing candidate in place
// to prove the precedence: the DATA_ROOT row also has a valid pointer file, which must be ignored
// but kept.
TEST(DataRoot, ChoiceOfTheDataFolderInEveryMode) {
    struct Case {
        const char* name;
        bool data_home;            // YQVUZURA_DATA_HOME names "home" (else the program folder is home)
        // Null leaves the variable unset. "env/a/b" needs several levels created, while "file/sub"
        // lies below a regular file and so can't be created.
        const char* data_root;     // YQVUZURA_DATA_ROOT, relative to the test folder
        const char* pointer;       // the pointer file's content ({P}: the pointed folder)
        bool make_pointed;         // the pointed folder exists
        bool start_extracted;      // the start folder holds "extracted"
        // As the rows show, "0" tries again, "1" takes the default folder and "2" quits.
        const char* box;           // answers of the message box, null: boxes suppressed
        int code;                  // exit code
        // A key of the want map further down. It is null in the rows that expect a failing exit
        // code, which never get to the lookup.
        const char* root;          // "prog", "home", "P", "start", "env"
        bool dev;
        // Non-empty just in the rows where the environment variable or a source checkout decides
        // the folder, so that neither the pointer file nor the home folder has a say.
        const char* fixed;
        const char* err;           // text expected on standard error ({P}, {ENV} replaced)
        int pointer_after;         // -1: not checked, 0: gone, 1: still there
    } cases[] = {
        {"program folder", false, nullptr, nullptr, false, false, nullptr, 0, "prog", false, "", "[paths] data: ", -1},
        {"data home", true, nullptr, nullptr, false, false, nullptr, 0, "home", false, "", nullptr, -1},
        {"pointer file", true, nullptr, "{P}\n", true, false, nullptr, 0, "P", false, "", nullptr, 1},
        {"pointer with CRLF and more lines", true, nullptr, "{P}\r\nelsewhere\n", true, false, nullptr, 0, "P", false, "", nullptr, 1},
        {"pointer without a line break", false, nullptr, "{P}", true, false, nullptr, 0, "P", false, "", nullptr, 1},
        {"empty first line is ignored", true, nullptr, "\n{P}\n", true, false, nullptr, 0, "home", false, "", nullptr, 1},
        {"DATA_ROOT wins and is created", true, "env/a/b", "{P}\n", true, false, nullptr, 0, "env", false,
         "Set by YQVUZURA_DATA_ROOT.", nullptr, 1},
        {"source checkout wins over the pointer", true, nullptr, "{P}\n", true, true, nullptr, 0, "start", true,
         "A source checkout uses its own folder.", nullptr, 1},
        {"missing folder without a box", true, nullptr, "{P}\n", false, false, nullptr, 1, nullptr, false, "",
         "ZORV Vuvavu's data folder isn't available:\n{P}\n\nIf it's on a drive that isn't connected, connect it and "
         "try again.\n", 1},
        {"missing folder: use the default", true, nullptr, "{P}\n", false, false, "1", 0, "home", false, "", nullptr, 0},
        {"missing folder: try again after plugging in", true, nullptr, "{P}\n", false, false, "0", 0, "P", false, "",
         nullptr, 1},
        {"missing folder: quit", true, nullptr, "{P}\n", false, false, "2", 1, nullptr, false, "", nullptr, 1},
        {"unwritable folder", true, "file/sub", nullptr, false, false, nullptr, 1, nullptr, false, "",
         "ZORV Vuvavu can't write to its folder:\n{ENV}\n\nIt keeps game files, saves and seeds", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop, so no row sees folders, pointer files or probe files left by
        // the one before.
        TempDir t;
        // The helper is started from a copy in "prog", which makes that the program folder. Rows
        // without a data home then fall back to a folder inside the temporary one.
        std::string exe = install_helper(t / "prog");
        std::string home = c.data_home ? t / "home" : t / "prog";
        std::string pointed = t / "drive/pointed", start = t / "start", env_root = c.data_root ? t / c.data_root : "";
        fs::create_directories(start);
        // Makes "file/sub" impossible to create, since a folder can't be made below a regular
        // file. This gives the unwritable row its failure without changing permissions.
        write_file(t / "file", "a file, not a folder");
        if (c.data_home) fs::create_directories(home);
        if (c.make_pointed) fs::create_directories(pointed);
        if (c.start_extracted) fs::create_directories(start + "/extracted");
        // The pointer file always goes into the home folder. "{P}\r\nelsewhere\n" becomes the
        // pointed path, a CRLF and a second line, and the row expects just the path, without the
        // carriage return.
        if (c.pointer) write_file(home + "/data_root.txt", subst(c.pointer, "{P}", pointed));

        std::map<std::string, std::string> env;
        if (c.data_home) env["YQVUZURA_DATA_HOME"] = home;
        if (c.data_root) env["YQVUZURA_DATA_ROOT"] = env_root;
        // The try-again row starts without the pointed folder and expects it to be in use at the
        // end, so the folder has to appear while the box is being answered. Without a box answer
        // neither variable is passed.
        if (c.box) env["ZV_TEST_BOX"] = c.box, env["ZV_TEST_BOX_MKDIR"] = "1";
        HelperRun r = run_helper({"init"}, env, start, exe);

        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.err) {
            // A substring search, so a row may give just the start of a longer message. The
            // failure rows include the path, which proves that the user is told which folder is
            // meant.
            EXPECT_NE(r.err.find(subst(subst(c.err, "{P}", pointed), "{ENV}", env_root)), std::string::npos) << r.err;
        }
        if (c.box) {
            EXPECT_NE(r.out.find("box=1|ZORV Vuvavu|ZORV Vuvavu's data folder isn't available:\n" + pointed), std::string::npos);
        }
        if (c.pointer_after >= 0) {
            // Choosing the default must drop the pointer file, or the next start would ask again.
            // Quitting or trying again must leave it, since the drive may come back.
            EXPECT_EQ(exists(home + "/data_root.txt"), c.pointer_after == 1);
        }
        // Failing rows have a null root, and building a map key from a null pointer would be
        // undefined behaviour.
        if (c.code != 0) continue;
        std::map<std::string, std::string> want = {{"prog", t / "prog"}, {"home", home}, {"P", pointed},
                                                   {"start", start}, {"env", env_root}};
        // The expected path is resolved first, so a temporary folder that is itself reached
        // through a link still compares equal.
        EXPECT_EQ(r.kv["root"], real(want[c.root]));
        EXPECT_EQ(r.kv["cwd"], r.kv["root"]) << "the data folder is the working directory";
        EXPECT_EQ(r.kv["home"], home);
        EXPECT_EQ(r.kv["dev"], c.dev ? "1" : "0");
        EXPECT_EQ(r.kv["fixed"], c.fixed);
        // Whatever check the start makes for write access, its probe file must not stay in the
        // user's folder.
        EXPECT_FALSE(exists(r.kv["root"] + "/.write_test"));
    }
}

// The "early" query reports which folder would be used, without the side effects of "init". An
// existing pointed folder is reported, a missing one gives the home folder instead of a question,
// and a source checkout gives "(none)".
TEST(DataRoot, EarlyAnswerCreatesNothing) {
    TempDir t;
    std::string home = t / "home", pointed = t / "pointed", start = t / "start";
    fs::create_directories(start);
    fs::create_directories(home);
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        bool pointer, pointed_exists, extracted;
        std::string want;
    } cases[] = {
        {"DATA_ROOT as given", {{"YQVUZURA_DATA_ROOT", t / "nowhere/yet"}}, true, true, false, t / "nowhere/yet"},
        {"source checkout", {{"YQVUZURA_DATA_HOME", home}}, true, true, true, "(none)"},
        {"pointer to an existing folder", {{"YQVUZURA_DATA_HOME", home}}, true, true, false, pointed},
        {"pointer to a missing folder", {{"YQVUZURA_DATA_HOME", home}}, true, false, false, home},
        {"no pointer", {{"YQVUZURA_DATA_HOME", home}}, false, false, false, home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one set of folders, so each starts by clearing them. Without this the
        // "extracted" folder of the second row would make the third look like a source checkout
        // too, and the pointer would not be followed.
        fs::remove_all(pointed);
        fs::remove_all(start + "/extracted");
        fs::remove(home + "/data_root.txt");
        if (c.pointer) write_file(home + "/data_root.txt", pointed + "\n");
        if (c.pointed_exists) fs::create_directories(pointed);
        if (c.extracted) fs::create_directories(start + "/extracted");
        HelperRun r = run_helper({"early"}, c.env, start);
        EXPECT_EQ(r.kv["early"], c.want);
        // The first row names "nowhere/yet" and gets it back as given. Checking the parent shows
        // that not even the upper level was created.
        EXPECT_FALSE(exists(t / "nowhere"));
    }
}

// A resource is looked for beside the program, then in ../Resources. The development path is tried
// below the start folder, then below the program's parent. "both.txt" and "cpu.h" each exist in
// two places with different locations expected to win, which fixes the order.
TEST(DataRoot, ResourcesAreFoundInOrder) {
    TempDir t;
    std::string exe = install_helper(t / "app/bin");
    std::string start = t / "start";
    write_file(t / "app/bin/zorvgen/zorvgen", "beside the program");
    write_file(t / "app/Resources/icon.png", "resources folder");
    write_file(t / "app/bin/both.txt", "beside");
    write_file(t / "app/Resources/both.txt", "resources");
    write_file(start + "/guest/code/cpu.h", "start folder");
    write_file(t / "app/guest/code/cpu.h", "parent of the program");
    write_file(t / "app/third_party/fonts/x.ttf", "parent only");
    struct Case {
        const char* name;
        const char* dev;
        // Compared as plain text, so the ".." stays in the expected path: icon.png is found as
        // app/bin/../Resources/icon.png, not as app/Resources/icon.png.
        std::string want;
    } cases[] = {
        {"zorvgen/zorvgen", "-", t / "app/bin/zorvgen/zorvgen"},
        {"icon.png", "-", t / "app/bin/../Resources/icon.png"},
        {"both.txt", "-", t / "app/bin/both.txt"},
        {"cpu.h", "guest/code/cpu.h", start + "/guest/code/cpu.h"},
        {"x.ttf", "third_party/fonts/x.ttf", t / "app/bin/../third_party/fonts/x.ttf"},
        {"-", "guest/code/cpu.h", start + "/guest/code/cpu.h"},
        {"missing.bin", "-", "(none)"},
        {"-", "-", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The start folder and the program's folder are kept apart, so a hit in one can't be
        // mistaken for a hit in the other.
        HelperRun r = run_helper({"resource", c.name, c.dev}, {}, start, exe);
        EXPECT_EQ(r.kv["resource"], c.want);
    }
}

// What a start finds after a move was cut off, and what it makes of it. "root" is the folder the
// start uses (pointer file in "home"), "other" the other side of the move.
TEST(DataRoot, StartFinishesOrRollsBackACutMove) {
    struct Case {
        const char* name;
        // "to-empty" leaves the first line blank and puts the path on the second. The row expects
        // no recovery from it, so a path further down must not be picked up.
        const char* root_markers;   // "to" / "from" / "to-empty": markers in root naming other
        // Recovery deletes data in the other folder, so it needs a marker there that names root in
        // return. With "" that claim is absent and the row expects the other folder's data to
        // survive.
        const char* other_markers;  // "incomplete", "from", "to", "" : markers in other naming root
        bool other_is_home;         // the other folder is the home folder
        bool other_is_user_home;    // $HOME is the other folder
        bool other_extra;           // other holds a non-entry
        bool env_root;              // YQVUZURA_DATA_ROOT names root: no recovery at all
        bool other_data_after;      // other's entries survive
        bool other_exists_after;
        const char* root_marker_after;  // marker still in root, or ""
    } cases[] = {
        {"cut during the copy", "to", "incomplete", false, false, false, false, false, true, ""},
        {"cut after commit, before the switch", "to", "from", false, false, false, false, false, true, ""},
        {"copy not claimed by its markers", "to", "", false, false, false, false, true, true, ""},
        {"empty move_to line stays", "to-empty", "incomplete", false, false, false, false, true, true, MARK_MOVE_TO},
        {"finished: old copy removed", "from", "to", false, false, false, false, false, false, ""},
        {"finished: old copy keeps other files", "from", "to", false, false, true, false, false, true, ""},
        {"finished: old copy in the home folder", "from", "to", true, false, false, false, false, true, ""},
        {"old folder that does not claim the move", "from", "", false, false, false, false, true, true, ""},
        {"old folder is the user's home", "from", "to", false, true, false, false, true, true, ""},
        {"YQVUZURA_DATA_ROOT skips recovery", "from", "to", false, false, false, true, true, true, MARK_MOVE_FROM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        // When the other folder is the home folder, it also holds the pointer file. Its game data
        // must go, yet the folder itself has to stay.
        std::string home = t / "home", root = t / "root", other = c.other_is_home ? home : t / "other";
        // Keeps the expected content of root, which is compared again after the start. Whichever
        // way the move is settled, this side must come out the same.
        Tree data = make_data(root);
        make_data(other);
        if (c.other_extra) write_file(other + "/notes.txt", "mine");
        else fs::remove_all(other + "/recordings");
        fs::create_directories(home);
        write_file(home + "/data_root.txt", root + "\n");
        // Copied into strings so that == compares the text. On the const char* members it would
        // compare addresses.
        std::string rm = c.root_markers, om = c.other_markers;
        if (rm == "to") write_file(root + "/" MARK_MOVE_TO, other + "\n");
        if (rm == "to-empty") write_file(root + "/" MARK_MOVE_TO, "\n" + other + "\n");
        if (rm == "from") write_file(root + "/" MARK_MOVE_FROM, other + "\n");
        if (om == "incomplete") write_file(other + "/" MARK_INCOMPLETE, root + "\n");
        if (om == "from") write_file(other + "/" MARK_MOVE_FROM, root + "\n");
        if (om == "to") write_file(other + "/" MARK_MOVE_TO, root + "\n");
        // Taken after the markers are written and just before the start, so the later comparison
        // shows changes made by the start alone.
        Tree other_before = data_tree(other);

        std::map<std::string, std::string> env = {{"YQVUZURA_DATA_HOME", home}};
        if (c.other_is_user_home) env["HOME"] = other;
        if (c.env_root) env["YQVUZURA_DATA_ROOT"] = root;
        HelperRun r = run_helper({"init"}, env, t.path);
        // ASSERT leaves the whole test, not just this row, since the checks below need the values
        // a successful start prints.
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.kv["root"], real(root));
        EXPECT_EQ(data_tree(root), data) << "the data folder in use is never touched";
        EXPECT_EQ(exists(other), c.other_exists_after);
        if (c.other_data_after) {
            EXPECT_EQ(data_tree(other), other_before);
        } else {
            EXPECT_TRUE(data_tree(other).empty());
        }
        // An empty expectation equals none of the marker names, so all three must then be gone.
        // Otherwise exactly the named one must remain.
        for (const char* m : {MARK_MOVE_TO, MARK_MOVE_FROM, MARK_INCOMPLETE})
            EXPECT_EQ(exists(root + "/" + m), std::string(c.root_marker_after) == m) << m;
        // A folder that was emptied but kept must lose its markers as well, or a later start could
        // take them for another unfinished move.
        if (!c.other_data_after && exists(other)) {
            for (const char* m : {MARK_MOVE_TO, MARK_MOVE_FROM, MARK_INCOMPLETE}) EXPECT_FALSE(exists(other + "/" + m)) << m;
        }
        if (c.other_extra) {
            EXPECT_EQ(read_file(other + "/notes.txt"), "mine");
        }
    }
}

// within() works on whole path components, not on text prefixes: "/ab" is not in "/a". Extra
// slashes at the end don't count, a folder is within itself, and case matters.
TEST(DataRoot, PathHelpers) {
    struct Within { const char* path; const char* folder; bool want; } cases[] = {
        {"/a/b", "/a", true}, {"/a", "/a/", true}, {"/ab", "/a", false}, {"/a/b/c", "/a/b//", true},
        {"/a", "/a/b", false}, {"/anything", "/", true}, {"/", "/", true}, {"/A/b", "/a", false},
    };
    for (const Within& c : cases) EXPECT_EQ(within(c.path, c.folder), c.want) << c.path << " in " << c.folder;

    TempDir t;
    fs::create_directories(t / "data/sub");
    fs::create_directory_symlink(t / "data", t / "alias");
    EXPECT_TRUE(overlap((t / "alias/sub").c_str(), (t / "data").c_str())) << "links are resolved";
    EXPECT_TRUE(overlap((t / "data").c_str(), (t / "data/sub/not/yet").c_str())) << "missing paths still compare";
    // "data2" begins with the same text as "data" but is a sibling. A plain prefix comparison
    // would wrongly call this an overlap.
    EXPECT_FALSE(overlap((t / "data").c_str(), (t / "data2").c_str()));
    EXPECT_TRUE(same_dir((t / "alias").c_str(), (t / "data/sub/..").c_str()));
    char out[RESOLVE_SIZE];
    // "missing" doesn't exist, so the ".." after it has to be worked out from the text:
    // data/missing/../x/./y loses "missing/.." and the "." and becomes data/x/y.
    ASSERT_TRUE(resolve((t / "data/missing/../x/./y").c_str(), out));
    EXPECT_EQ(std::string(out), real(t / "data") + "/x/y");
    EXPECT_TRUE(protected_dir("/"));
    EXPECT_TRUE(writable(t.path.c_str()));
    EXPECT_FALSE(writable((t / "missing").c_str()));
}

// These tests call the removal functions in the test process itself. Members are destroyed in
// reverse order, so keep leaves the data folder before t is destroyed.
class GameFiles : public testing::Test {
protected:
    TempDir t;
    KeepCwd keep;
    std::string data = t / "data", game = t / "data/extracted";
    void SetUp() override {
        setenv("YQVUZURA_DATA_ROOT", data.c_str(), 1);
        setenv("YQVUZURA_DATA_HOME", (t / "home").c_str(), 1);
        rt_paths_init();
        // The variables matter just while rt_paths_init runs. They are removed again so that later
        // tests and the processes they start don't inherit this folder.
        unsetenv("YQVUZURA_DATA_ROOT");
        unsetenv("YQVUZURA_DATA_HOME");
        write_file(game + "/exefs/main", "main");
        write_file(game + "/romfs/a/b.bin", std::string(1000, 'r'));
        write_file(game + "/zorvgame.so", std::string(500, 'g'));
        write_file(game + "/extract.log", "log");
        write_file(t / "outside/precious", "keep me");
    }
};

// Each refusal must leave the files in place. A name that isn't there counts as success, because
// there is nothing left to remove.
TEST_F(GameFiles, RemovalRefusesAnythingNotAppMade) {
    fs::create_directory_symlink(game, t / "via_link");
    // An allowed name, but the entry is a link to a folder outside. Following it during removal
    // would delete "precious".
    fs::create_directory_symlink(t / "outside", game + "/romfs.bin");
    write_file(t / "other/extracted/exefs/main", "someone else's");
    struct Case { std::string dir; const char* name; bool want; } cases[] = {
        {game, "save", false},                         // not a game-file name
        {t / "via_link", "exefs", false},              // game folder reached through a link
        {t / "other/extracted", "exefs", false},       // resolves outside the data folder
        {game, "romfs.bin", false},                    // the entry itself is a link
        {game, "update_pfs", true},                    // absent
        {"extracted", "zorvgame.so", true},            // relative to the data folder
    };
    for (const Case& c : cases) EXPECT_EQ(rt_remove_game_file(c.dir.c_str(), c.name), c.want) << c.dir << " " << c.name;
    EXPECT_TRUE(exists(game + "/exefs/main"));
    EXPECT_TRUE(exists(t / "other/extracted/exefs/main"));
    EXPECT_EQ(read_file(t / "outside/precious"), "keep me");
    // The last row is the one that really deletes, which shows that the refusals above aren't
    // simply a function that always fails.
    EXPECT_FALSE(exists(game + "/zorvgame.so"));
    EXPECT_FALSE(rt_remove_game_files((t / "via_link").c_str()));
    EXPECT_FALSE(rt_remove_game_files((t / "other/extracted").c_str()));
    EXPECT_TRUE(exists(game + "/romfs/a/b.bin"));
}

TEST_F(GameFiles, RemovalOfAllGameFilesAndSizes) {
    fs::create_directory_symlink(t / "outside", game + "/.zigcache");
    // 4 + 1000 + 500 + 3 makes 1507 bytes. Following the link would add the 7 bytes of "precious"
    // and give 1514.
    EXPECT_EQ(rt_game_files_size(game.c_str()), 4u + 1000u + 500u + 3u) << "links are not followed";
    EXPECT_EQ(rt_tree_size(data.c_str()), 4u + 1000u + 500u + 3u);
    EXPECT_EQ(rt_tree_size((t / "nothing").c_str()), 0u);
    EXPECT_FALSE(rt_remove_game_files(game.c_str())) << "a link among the entries is refused";
    EXPECT_EQ(read_file(t / "outside/precious"), "keep me");
    fs::remove(game + "/.zigcache");
    write_file(game + "/user_notes.txt", "not ours");
    EXPECT_TRUE(rt_remove_game_files(game.c_str()));
    EXPECT_EQ(data_tree(data).count("extracted/user_notes.txt"), 1u) << "the folder stays while it holds other files";
    // Besides the note just one more entry may be left, so all the game files are gone.
    EXPECT_EQ(data_tree(data).size(), 2u);
    fs::remove(game + "/user_notes.txt");
    // With the note gone the folder is empty, and now it is removed too. The call succeeds
    // although no game file was left.
    EXPECT_TRUE(rt_remove_game_files(game.c_str()));
    EXPECT_FALSE(exists(game));
}
