// The build cache's folder, lock, records, recovery, generations and objects.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "gamebuild/build_cache.h"
#include "tests/gamebuild/gamebuild_test_util.h"

using gbt::TempDir;
namespace fs = std::filesystem;

namespace {

// Opening and clearing both report this exact text, whether the holder is the same process or
// another one.
constexpr const char* k_lock = "This game folder is already being compiled by another process.";
// SHA-256 of zero bytes, the expected digest of an empty file in the FileDigest test.
constexpr const char* k_sha_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Opens the cache of a game folder and returns the handle, which the caller must close to free the
// lock, or null on failure. A given msg is overwritten either way: with the error text on failure,
// or whatever the call left in the zeroed buffer on success.
BuildCache* open_cache(const std::string& game, const char* key = "key",
                       std::vector<std::string> inputs = {}, std::string* msg = nullptr) {
    // These pointers borrow from the strings in inputs, which is a by-value copy that stays
    // unchanged until the function returns, so they hold for the whole call.
    std::vector<const char*> in;
    for (const std::string& s : inputs) in.push_back(s.c_str());
    char err[512] = "";
    BuildCache* c = build_cache_open(game.c_str(), key, in.data(), (int)in.size(), err, sizeof err);
    if (msg) *msg = err;
    return c;
}

// Lists the names directly inside dir, without descending. Because the iterator takes an error
// code, a missing folder gives an empty set instead of an exception, and the set makes comparisons
// independent of directory order.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); it != fs::directory_iterator(); ++it)
        out.insert(it->path().filename().string());
    return out;
}

// Returns the file's digest as 64 hex digits, or an empty string when it can't be read. The buffer
// has one more byte for the terminating zero.
std::string sha(const std::string& path) {
    char d[65];
    return build_cache_file_sha256(path.c_str(), d) ? d : "";
}

TEST(BuildCache, OpenCreatesTheFolderAndStaysResumableUntilFailed) {
    TempDir t;
    // Both queries must work on a folder that has never been opened, and must not need a handle.
    EXPECT_FALSE(build_cache_resumable(t.path.c_str()));
    EXPECT_FALSE(build_cache_present(t.path.c_str()));
    BuildCache* c = open_cache(t.path, "");
    ASSERT_NE(c, nullptr);
    std::string dir = t / ".gamebuild";
    // A first open with no build inputs leaves exactly these four files. The in-progress file is
    // the one that marks an unfinished build.
    EXPECT_EQ(entries(dir), (std::set<std::string>{".lock", "owner", "identity", "in-progress"}));
    EXPECT_EQ(gbt::get(dir + "/owner"), "YQSBUILD3\n");
    EXPECT_EQ(gbt::get(dir + "/in-progress"), "YQSBUILD3\n");
    // The key's terminating zero is hashed: an empty key is one zero byte.
    EXPECT_EQ(gbt::get(dir + "/identity"),
              "YQSBUILD3\n6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d\n");
    // Resumable is already true while the cache is still open.
    EXPECT_TRUE(build_cache_resumable(t.path.c_str()));
    EXPECT_TRUE(build_cache_present(t.path.c_str()));
    // Failing a build removes the resumable state but doesn't end the session: the handle stays
    // valid and still has to be closed.
    build_cache_failed(c);
    EXPECT_FALSE(build_cache_resumable(t.path.c_str()));
    build_cache_failed(c);  // already gone: nothing happens
    build_cache_close(c);
    // Closing null must do nothing, since the Generated fixture and the forked child below close
    // whatever the open returned.
    build_cache_close(nullptr);
}

// The second open comes from the process that already holds the lock. A POSIX record lock belongs
// to the process and would let it through, so this pins down that exclusion holds between handles
// too.
TEST(BuildCache, TheLockIsExclusiveWithinAProcess) {
    TempDir t;
    BuildCache* a = open_cache(t.path);
    ASSERT_NE(a, nullptr);
    std::string msg;
    EXPECT_EQ(open_cache(t.path, "key", {}, &msg), nullptr);
    EXPECT_EQ(msg, k_lock);
    char err[256];
    EXPECT_FALSE(build_cache_clear(t.path.c_str(), err, sizeof err));
    EXPECT_STREQ(err, k_lock);
    // The refused clear must not have touched the holder's files, or its build would no longer be
    // resumable.
    EXPECT_TRUE(gbt::exists(t / ".gamebuild/in-progress"));
    build_cache_close(a);
    BuildCache* b = open_cache(t.path);
    EXPECT_NE(b, nullptr);
    build_cache_close(b);
}

// Another process holds the cache: opening and clearing fail at once with the lock message and
// change nothing; once it is gone (even killed) the lock is free again.
TEST(BuildCache, TwoProcessesContendForTheLock) {
    // Both rounds share one folder, so the second starts from the cache the first one left behind.
    TempDir t;
    for (bool kill_holder : {false, true}) {
        int to_parent[2], to_child[2];
        ASSERT_EQ(pipe(to_parent), 0);
        ASSERT_EQ(pipe(to_child), 0);
        // The child holds the cache while the parent tries to get it. One pipe tells the parent
        // that the open is done, the other tells the child when to let go.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            BuildCache* c = open_cache(t.path);
            // The result travels as one byte, so a failed open in the child shows up as 'n' in the
            // parent rather than as a hang.
            char b = c ? 'y' : 'n';
            (void)!write(to_parent[1], &b, 1);
            (void)!read(to_child[0], &b, 1);
            build_cache_close(c);
            // _exit skips destructors and exit handlers, so the child neither destroys its copy of
            // the TempDir nor goes on to run the remaining tests.
            _exit(0);
        }
        char b = 0;
        // Blocks until the child has reported its open. Without this wait the parent could take
        // the lock first and the contention would never be tested.
        ASSERT_EQ(read(to_parent[0], &b, 1), 1);
        ASSERT_EQ(b, 'y');
        // The open below uses another key, which would call for emptying the folder. Comparing the
        // names before and after shows that the lock is checked before anything is changed.
        auto before = entries(t / ".gamebuild");
        std::string msg;
        EXPECT_EQ(open_cache(t.path, "other key", {}, &msg), nullptr);
        EXPECT_EQ(msg, k_lock);
        char err[256];
        EXPECT_FALSE(build_cache_clear(t.path.c_str(), err, sizeof err));
        EXPECT_STREQ(err, k_lock);
        EXPECT_EQ(entries(t / ".gamebuild"), before);
        // A killed child never reaches build_cache_close, so in that round the lock can only be
        // freed by the system ending the process.
        if (kill_holder) kill(pid, SIGKILL);
        else (void)!write(to_child[1], "x", 1);
        int st;
        // The child must be gone before the next open, or the lock might still be held. Waiting
        // also reaps it.
        waitpid(pid, &st, 0);
        for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
        BuildCache* c = open_cache(t.path);
        EXPECT_NE(c, nullptr) << (kill_holder ? "after a kill" : "after a close");
        build_cache_close(c);
    }
}

TEST(BuildCache, ChangedKeyOrInputEmptiesTheFolder) {
    TempDir t;
    gbt::write_file(t / "in/cpu.h", "header");
    std::string in = t / "in/cpu.h";
    std::string dir = t / ".gamebuild";
    // Each case builds a cache with the key "key" and the input "header", then opens it again with
    // the values given here. "kez" and "headex" keep the original lengths, so comparing sizes
    // alone would miss them.
    struct Case {
        const char* what;
        const char* key;
        std::string input_text;
        // Whether an object left in the folder survives the second open.
        bool kept;
    } cases[] = {
        {"same key and input", "key", "header", true},
        {"key changed", "kez", "header", false},
        {"input changed", "key", "headex", false},
        {"input grew", "key", "header ", false},
    };
    for (const Case& c : cases) {
        // The previous case may have changed the input, so it is put back before the starting
        // cache is opened.
        gbt::write_file(in, "header");
        BuildCache* b = open_cache(t.path, "key", {in});
        ASSERT_NE(b, nullptr);
        // The marker is written after the first open, which may itself empty the folder: after the
        // "kez" case, the recorded identity no longer matches "key".
        gbt::write_file(dir + "/main_000.o", "obj");
        build_cache_close(b);
        gbt::write_file(in, c.input_text);
        b = open_cache(t.path, c.key, {in});
        ASSERT_NE(b, nullptr) << c.what;
        EXPECT_EQ(gbt::exists(dir + "/main_000.o"), c.kept) << c.what;
        // Kept or emptied, the folder ends up with an identity and an in-progress file, so the new
        // build can be resumed.
        EXPECT_TRUE(gbt::exists(dir + "/identity") && gbt::exists(dir + "/in-progress"));
        build_cache_close(b);
    }
    // A CR before the LF makes the identity a different text.
    BuildCache* b = open_cache(t.path, "key", {in});
    build_cache_close(b);
    gbt::write_file(dir + "/main_000.o", "obj");
    std::string id = gbt::get(dir + "/identity");
    // Dropping the last character removes the LF, and CR LF takes its place. The digest in the
    // file is still right, so this shows that the whole text is compared.
    gbt::write_file(dir + "/identity", id.substr(0, id.size() - 1) + "\r\n");
    b = open_cache(t.path, "key", {in});
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(gbt::exists(dir + "/main_000.o"));
    // The open writes the identity again in its exact form, without the CR.
    EXPECT_EQ(gbt::get(dir + "/identity"), id);
    build_cache_close(b);
}

TEST(BuildCache, BadInputsAndRecordsFailTheOpen) {
    TempDir t;
    std::string dir = t / ".gamebuild";
    std::string msg;
    EXPECT_EQ(open_cache(t.path, "key", {t / "missing.h"}, &msg), nullptr);
    // The message names the path, so the user can see which input is at fault.
    EXPECT_NE(msg.find("missing.h"), std::string::npos) << msg;  // the file-system message
    fs::create_directories(t / "folder.h");
    // The path exists but is a folder, which doesn't count as an input. It gets a fixed message
    // instead of a file-system one.
    EXPECT_EQ(open_cache(t.path, "key", {t / "folder.h"}, &msg), nullptr);
    EXPECT_EQ(msg, "A build input is missing.");

    // The owner record must match to the last byte: the second case lacks only the LF. The third
    // starts with the right line but is 70 bytes long, and is reported as invalid rather than
    // unknown.
    struct Case {
        std::string owner;
        const char* message;
    } cases[] = {
        {"YQSBUILD2\n", "Unknown build cache; clear it from System and retry."},
        {"YQSBUILD3", "Unknown build cache; clear it from System and retry."},
        {"YQSBUILD3\n" + std::string(60, 'x'), "Invalid build cache record."},
    };
    for (const Case& c : cases) {
        gbt::write_file(dir + "/owner", c.owner);
        gbt::write_file(dir + "/keep.o", "o");
        EXPECT_EQ(open_cache(t.path, "key", {}, &msg), nullptr);
        EXPECT_EQ(msg, c.message);
        // A folder whose owner record isn't recognised may hold someone else's files, so the open
        // refuses it instead of emptying it.
        EXPECT_TRUE(gbt::exists(dir + "/keep.o"));  // nothing deleted
        EXPECT_FALSE(build_cache_resumable(t.path.c_str()));
    }
}

TEST(BuildCache, LinksAndDeepTreesAreRefused) {
    TempDir t;
    char err[256];
    // The cache folder itself a link.
    fs::create_directories(t / "elsewhere");
    fs::create_directories(t / "game");
    gbt::write_file(t / "elsewhere/precious", "p");
    // If opening or clearing followed this link, it would work on the target folder, and the file
    // "precious" there would show the damage.
    fs::create_directory_symlink(t / "elsewhere", t / "game/.gamebuild");
    std::string msg;
    EXPECT_EQ(open_cache(t / "game", "key", {}, &msg), nullptr);
    EXPECT_EQ(msg, "The build cache cannot contain symlinks or junctions.");
    EXPECT_FALSE(build_cache_clear((t / "game").c_str(), err, sizeof err));
    EXPECT_STREQ(err, "The build cache cannot contain symlinks or junctions.");
    EXPECT_EQ(gbt::get(t / "elsewhere/precious"), "p");
    EXPECT_FALSE(build_cache_resumable((t / "game").c_str()));

    // A link inside it.
    fs::remove(t / "game/.gamebuild");
    BuildCache* c = open_cache(t / "game");
    build_cache_close(c);
    // The link takes the name of a module's source folder, a place where the cache itself expects
    // a real directory.
    fs::create_directory_symlink(t / "elsewhere", t / "game/.gamebuild/main");
    EXPECT_EQ(open_cache(t / "game", "key", {}, &msg), nullptr);
    EXPECT_EQ(msg, "Unsafe build cache entry.");
    EXPECT_FALSE(build_cache_clear((t / "game").c_str(), err, sizeof err));
    EXPECT_STREQ(err, "Unsafe build cache entry.");
    EXPECT_EQ(gbt::get(t / "elsewhere/precious"), "p");
    // fs::remove deletes the link and not its target. It has to go before the depth checks, or
    // they would fail for the wrong reason.
    fs::remove(t / "game/.gamebuild/main");

    // 32 nested folders: the deepest lies at depth 31, its content at 32.
    std::string deep = t / "game/.gamebuild";
    for (int i = 0; i < 32; i++) deep += "/d";
    fs::create_directories(deep);
    c = open_cache(t / "game", "key", {}, &msg);
    // Depth counts from 0 for an entry directly in the cache folder, so 32 nested folders use
    // depths 0 to 31 and are still accepted.
    EXPECT_NE(c, nullptr) << msg;
    build_cache_close(c);
    // One file in the deepest folder lies at depth 32, which is enough to have the whole cache
    // refused.
    gbt::write_file(deep + "/f", "x");
    EXPECT_EQ(open_cache(t / "game", "key", {}, &msg), nullptr);
    EXPECT_EQ(msg, "Unsafe build cache entry.");
}

TEST(BuildCache, AnInvalidJournalStopsEveryOpen) {
    // Each journal departs in one place from the first line YQSINSTALL1, the name zorvgame.so and
    // the numbers 0 0: another extension, a path leading out of the folder, a 2, a missing number,
    // another first line.
    const char* journals[] = {
        "YQSINSTALL1\nzorvgame.exe\n0 0\n",
        "YQSINSTALL1\n../zorvgame.so\n0 0\n",
        "YQSINSTALL1\nzorvgame.so\n2 0\n",
        "YQSINSTALL1\nzorvgame.so\n0\n",
        "YQSINSTALL2\nzorvgame.so\n0 0\n",
    };
    for (const char* j : journals) {
        TempDir t;
        BuildCache* c = open_cache(t.path);
        build_cache_close(c);
        gbt::write_file(t / ".gamebuild/install-journal", j);
        gbt::write_file(t / "zorvgame.so", "installed");
        // The second try shows that a failed open leaves the journal in place. If the first one
        // removed it, the next would succeed and the interrupted installation would go unnoticed.
        for (int i = 0; i < 2; i++) {
            std::string msg;
            EXPECT_EQ(open_cache(t.path, "key", {}, &msg), nullptr) << j;
            EXPECT_EQ(msg, "Invalid interrupted library installation.") << j;
        }
        char err[256];
        // Clearing is no way round a bad journal: it stops with the same message, and the
        // installed library keeps its content.
        EXPECT_FALSE(build_cache_clear(t.path.c_str(), err, sizeof err));
        EXPECT_STREQ(err, "Invalid interrupted library installation.");
        EXPECT_EQ(gbt::get(t / "zorvgame.so"), "installed");
    }
}

TEST(BuildCache, PresentReportsAnythingToClear) {
    // The files are written empty, so the answer here depends on names alone. The lock and owner
    // files by themselves are nothing to clear, but a leftover identity.writing or a .zigcache
    // beside the cache folder is.
    struct Case {
        std::vector<std::string> files;  // relative to the game folder
        bool present;
    } cases[] = {
        {{}, false},
        {{".gamebuild/.lock", ".gamebuild/owner"}, false},
        {{".gamebuild/in-progress"}, true},
        {{".gamebuild/.lock", ".gamebuild/identity.writing"}, true},
        {{".zigcache/x"}, true},
    };
    for (const Case& c : cases) {
        TempDir t;
        for (const std::string& f : c.files) gbt::write_file(t / f, "");
        EXPECT_EQ(build_cache_present(t.path.c_str()), c.present) << c.files.size();
    }
}

// ---- Generations and objects ----------------------------------------------------------------------

struct Generated {
    // Declared first, so the folder exists before the cache is opened in it and is destroyed only
    // after the destructor body has closed the cache.
    TempDir t;
    BuildCache* cache = nullptr;
    std::string dir;
    Generated() {
        cache = open_cache(t.path);
        dir = t / ".gamebuild";
        write_sources();
    }
    // Writes three chunks and a table for each of the two modules. The text depends only on the
    // module and index, so a second call after the sources were dropped gives files with the same
    // digests.
    void write_sources() {
        for (const char* m : {"main", "sdk"}) {
            for (int i = 0; i < 3; i++) gbt::write_file(dir + "/" + m + "/" + m + "_00" + std::to_string(i) + ".c", std::string("chunk ") + m + std::to_string(i));
            gbt::write_file(dir + "/" + m + "/" + m + "_table.c", std::string("table ") + m);
        }
    }
    ~Generated() { build_cache_close(cache); }
};

TEST(BuildCacheGeneration, RecordListsEveryChunkThenTheTable) {
    Generated g;
    ASSERT_NE(g.cache, nullptr);
    char err[256] = "";
    ASSERT_TRUE(build_cache_save_generation(g.cache, "main", 3, err, sizeof err)) << err;
    // The record holds a format line, the chunk count, then one line of name and digest per file.
    std::string expected = "YQSGEN1\n3\n";
    for (const char* f : {"main_000.c", "main_001.c", "main_002.c", "main_table.c"})
        expected += std::string(f) + " " + sha(g.dir + "/main/" + f) + "\n";
    EXPECT_EQ(gbt::get(g.dir + "/main.generation"), expected);
    int n = 0;
    EXPECT_TRUE(build_cache_generation(g.cache, "main", &n));
    EXPECT_EQ(n, 3);
    EXPECT_FALSE(build_cache_generation(g.cache, "sdk", &n));  // never saved
    // The module name is checked as well: main and sdk are accepted, other is not.
    EXPECT_FALSE(build_cache_save_generation(g.cache, "other", 3, err, sizeof err));
    EXPECT_STREQ(err, "Invalid generated module.");
    // Counts of 0 and 10001 are refused with the same message as an unknown module.
    for (int bad : {0, 10001}) {
        EXPECT_FALSE(build_cache_save_generation(g.cache, "main", bad, err, sizeof err));
        EXPECT_STREQ(err, "Invalid generated module.");
    }
    // The fixture wrote sdk_000.c to sdk_002.c, so a count of 4 asks for an sdk_003.c that doesn't
    // exist.
    EXPECT_FALSE(build_cache_save_generation(g.cache, "sdk", 4, err, sizeof err));
    EXPECT_STREQ(err, "A build input is missing.");
}

TEST(BuildCacheGeneration, AnyChangedFileInvalidatesOnlyItsModule) {
    struct Case {
        const char* what;
        // Damages the saved generation of main, given the cache folder. The changed byte turns
        // "chunk main2" into "chunk main3", the same length, so only the digest can tell.
        void (*change)(const std::string& dir);
    } cases[] = {
        {"chunk deleted", [](const std::string& d) { fs::remove(d + "/main/main_001.c"); }},
        {"table deleted", [](const std::string& d) { fs::remove(d + "/main/main_table.c"); }},
        {"byte changed", [](const std::string& d) { gbt::write_file(d + "/main/main_002.c", "chunk main3"); }},
        {"byte added", [](const std::string& d) { gbt::write_file(d + "/main/main_000.c", "chunk main0 "); }},
        {"count zero", [](const std::string& d) {
             std::string r = gbt::get(d + "/main.generation");
             // The first 10 characters are "YQSGEN1\n3\n". Only the count is replaced, and the
             // file lines after it stay valid.
             gbt::write_file(d + "/main.generation", "YQSGEN1\n0\n" + r.substr(10));
         }},
        {"count too big", [](const std::string& d) { gbt::write_file(d + "/main.generation", "YQSGEN1\n10001\n"); }},
        {"bad magic", [](const std::string& d) {
             std::string r = gbt::get(d + "/main.generation");
             // Cuts the 7 characters of the format name and keeps everything from its LF on.
             gbt::write_file(d + "/main.generation", "YQSGEN2" + r.substr(7));
         }},
        {"record missing", [](const std::string& d) { fs::remove(d + "/main.generation"); }},
    };
    for (const Case& c : cases) {
        Generated g;
        // A caller that doesn't want the message may pass null with size 0.
        ASSERT_TRUE(build_cache_save_generation(g.cache, "main", 3, nullptr, 0));
        ASSERT_TRUE(build_cache_save_generation(g.cache, "sdk", 3, nullptr, 0));
        c.change(g.dir);
        // A value no real count can have, to show that a failed check leaves the output alone.
        int n = -5;
        EXPECT_FALSE(build_cache_generation(g.cache, "main", &n)) << c.what;
        EXPECT_EQ(n, -5);
        EXPECT_TRUE(build_cache_generation(g.cache, "sdk", &n)) << c.what;
    }
}

TEST(BuildCacheGeneration, NewGenerationInputsDropSourcesButKeepObjects) {
    Generated g;
    gbt::write_file(g.t / "exefs/main", "module v1");
    std::string in = g.t / "exefs/main";
    const char* inputs[] = {in.c_str()};
    char err[256] = "";
    // The first preparation finds no identity and drops whatever sources were there.
    ASSERT_TRUE(build_cache_prepare_generation(g.cache, "tag", inputs, 1, err, sizeof err)) << err;
    EXPECT_FALSE(gbt::exists(g.dir + "/main"));
    // Only the format line, 11 characters with its LF, is compared here.
    EXPECT_EQ(gbt::get(g.dir + "/generation-identity").substr(0, 11), "YQSGENKEY1\n");
    // The preparation above dropped the sources, so they must exist again before a generation can
    // be saved.
    g.write_sources();
    ASSERT_TRUE(build_cache_save_generation(g.cache, "main", 3, nullptr, 0));
    // Same inputs: kept.
    ASSERT_TRUE(build_cache_prepare_generation(g.cache, "tag", inputs, 1, err, sizeof err));
    // The count pointer may be null when only validity matters.
    EXPECT_TRUE(build_cache_generation(g.cache, "main", nullptr));

    // An object compiled from main_000.c.
    std::string src = g.dir + "/main/main_000.c";
    // The next preparation deletes the source, so its text is kept to play the part of an
    // identical regeneration.
    std::string saved_src = gbt::get(src);
    char d[65];
    // The result is 1 when the object can be reused, 0 when it must be compiled and -1 when the
    // source can't be read. With 0, d holds the source's digest, which the save later needs.
    ASSERT_EQ(build_cache_object(g.cache, "main_000", src.c_str(), d), 0);
    // Compiler output goes to a .o.tmp name first; build_cache_save_object turns it into the .o
    // and writes the receipt.
    gbt::write_file(g.dir + "/main_000.o.tmp", "object code");
    ASSERT_TRUE(build_cache_save_object(g.cache, "main_000", src.c_str(), d, err, sizeof err)) << err;

    gbt::write_file(in, "module v2");
    ASSERT_TRUE(build_cache_prepare_generation(g.cache, "tag", inputs, 1, err, sizeof err));
    // The sdk folder goes too, although no generation was ever saved for it: new inputs drop the
    // sources of both modules.
    for (const char* gone : {"main", "sdk", "main.generation"})
        EXPECT_FALSE(gbt::exists(g.dir + "/" + gone)) << gone;
    EXPECT_TRUE(gbt::exists(g.dir + "/main_000.o"));
    EXPECT_TRUE(gbt::exists(g.dir + "/main_000.receipt"));
    // The regenerated source comes out the same: the object is reused.
    gbt::write_file(src, saved_src);
    // The receipt is tied to the source's digest and not to the generation, so an unchanged chunk
    // needs no second compile even though its module's input changed.
    EXPECT_EQ(build_cache_object(g.cache, "main_000", src.c_str(), d), 1);

    fs::remove(in);
    EXPECT_FALSE(build_cache_prepare_generation(g.cache, "tag", inputs, 1, err, sizeof err));
    EXPECT_NE(std::string(err).find("exefs/main"), std::string::npos) << err;
}

TEST(BuildCacheObject, ReuseOnlyWhenSourceObjectAndReceiptAgree) {
    Generated g;
    std::string src = g.dir + "/main/main_001.c";
    char d[65] = "untouched";
    // The name is invalid as well, yet the unreadable source decides the result, and d isn't
    // written.
    EXPECT_EQ(build_cache_object(g.cache, "BAD", (g.dir + "/nope.c").c_str(), d), -1);
    EXPECT_STREQ(d, "untouched");

    char err[256] = "";
    std::string long_name(64, 'a');
    // An uppercase letter, an empty name, 64 characters and a hyphen are each refused. A lookup
    // still gives 0 and the digest, so the source can be compiled, but its object can't be saved.
    for (const std::string& bad : {std::string("Main_001"), std::string(""), long_name, std::string("a-b")}) {
        EXPECT_EQ(build_cache_object(g.cache, bad.c_str(), src.c_str(), d), 0) << bad;
        EXPECT_EQ(std::string(d), sha(src));
        EXPECT_FALSE(build_cache_save_object(g.cache, bad.c_str(), src.c_str(), d, err, sizeof err));
        EXPECT_STREQ(err, "Invalid object name.");
    }
    // 63 characters is the longest accepted length, one less than long_name, though a lookup alone
    // gives 0 here because no such object exists.
    EXPECT_EQ(build_cache_object(g.cache, std::string(63, 'a').c_str(), src.c_str(), d), 0);

    ASSERT_EQ(build_cache_object(g.cache, "main_001", src.c_str(), d), 0);
    gbt::write_file(g.dir + "/main_001.o.tmp", "v1");
    ASSERT_TRUE(build_cache_save_object(g.cache, "main_001", src.c_str(), d, err, sizeof err)) << err;
    // The temporary output is consumed by the save. The receipt then holds the source's digest
    // followed by the object's.
    EXPECT_FALSE(gbt::exists(g.dir + "/main_001.o.tmp"));
    EXPECT_EQ(gbt::get(g.dir + "/main_001.receipt"),
              "YQSOBJ1\n" + sha(src) + "\n" + sha(g.dir + "/main_001.o") + "\n");
    EXPECT_EQ(build_cache_object(g.cache, "main_001", src.c_str(), d), 1);

    // An empty compiler output changes nothing.
    gbt::write_file(g.dir + "/main_001.o.tmp", "");
    EXPECT_FALSE(build_cache_save_object(g.cache, "main_001", src.c_str(), d, err, sizeof err));
    EXPECT_STREQ(err, "The compiler did not produce an object.");
    // The earlier object and its receipt are still a matching pair, so the failed compile costs
    // nothing.
    EXPECT_EQ(gbt::get(g.dir + "/main_001.o"), "v1");
    EXPECT_EQ(build_cache_object(g.cache, "main_001", src.c_str(), d), 1);

    // The source edited while it compiled.
    gbt::write_file(g.dir + "/main_001.o.tmp", "v2");
    gbt::write_file(src, "edited");
    // d still holds the digest from before the edit. The save hashes the source again and refuses,
    // since otherwise old code would be recorded as belonging to the new text.
    EXPECT_FALSE(build_cache_save_object(g.cache, "main_001", src.c_str(), d, err, sizeof err));
    EXPECT_STREQ(err, "Generated source changed while being compiled.");
    // This lookup also puts the edited source's digest into d. With that, the save below succeeds
    // on the "v2" output, which the refused save left in place.
    EXPECT_EQ(build_cache_object(g.cache, "main_001", src.c_str(), d), 0);

    // The object changed after its receipt was written; or its receipt is gone.
    ASSERT_TRUE(build_cache_save_object(g.cache, "main_001", src.c_str(), d, err, sizeof err));
    EXPECT_EQ(build_cache_object(g.cache, "main_001", src.c_str(), d), 1);
    // "v3" is as long as "v2", so the change is found through the object digest in the receipt.
    gbt::write_file(g.dir + "/main_001.o", "v3");
    EXPECT_EQ(build_cache_object(g.cache, "main_001", src.c_str(), d), 0);
    fs::remove(g.dir + "/main_001.receipt");
    EXPECT_EQ(build_cache_object(g.cache, "main_001", src.c_str(), d), 0);
}

TEST(BuildCacheObject, FileDigest) {
    TempDir t;
    gbt::write_file(t / "empty", "");
    gbt::write_file(t / "abc", "abc");
    EXPECT_EQ(sha(t / "empty"), k_sha_empty);
    EXPECT_EQ(sha(t / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string big(200000, 'q');  // several 64 KiB pieces
    gbt::write_file(t / "big", big);
    // 200000 bytes make three full pieces of 65536 and a last one of 3392. Only the digest's
    // length is checked.
    EXPECT_EQ(sha(t / "big").size(), 64u);
    char d[65] = "untouched";
    // A failed read reports false and leaves the caller's buffer as it was.
    EXPECT_FALSE(build_cache_file_sha256((t / "missing").c_str(), d));
    EXPECT_STREQ(d, "untouched");
}

}  // namespace
