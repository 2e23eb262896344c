// The iOS export with stand-in tools: kits made here with minizip, the stand-in generator, a
// stand-in "zig/zig" beside this program and a stand-in linker, both of which record their
// arguments. Checks the kit check's messages, refusal of unsafe kits, the iOS build's command
// lines and the package's entries, order and bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "gamebuild/build_cache.h"
#include "gamebuild/build_tools.h"
#include "gamebuild/iosexport.h"
#include "core/data_root.h"
#include "core/version.h"
#include "tests/gamebuild/gamebuild_test_util.h"

using gbt::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* k_app = "Payload/ZORV Vuvavu.app/";
constexpr const char* k_fw = "Payload/ZORV Vuvavu.app/Frameworks/YQSGame.framework/";

struct KitEntry {
    std::string name, data;
    uint32_t mode = 0100644;
    bool deflate = false;
};

bool make_kit(const std::string& path, const std::vector<KitEntry>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    for (const KitEntry& e : entries) {
        zip_fileinfo zi{};
        zi.tmz_date = {0, 0, 12, 1, 0, 2024};
        zi.external_fa = (uLong)e.mode << 16;
        if (zipOpenNewFileInZip4_64(zf, e.name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr,
                                    e.deflate ? Z_DEFLATED : 0, e.deflate ? 9 : 0, 0, -MAX_WBITS, 8,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, (3u << 8) | 20u, 0, 0) != ZIP_OK)
            return false;
        if (!e.data.empty()) zipWriteInFileInZip(zf, e.data.data(), (unsigned)e.data.size());
        zipCloseFileInZip(zf);
    }
    return zipClose(zf, nullptr) == ZIP_OK;
}

// A kit of this release: the app (a folder entry, Info.plist, a deflated file), the headers, the
// stub library, the stand-in linker as the kit's own and version.txt.
std::vector<KitEntry> good_kit(bool with_linker = true) {
    std::string big(50000, 'a');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = (char)('a' + i % 23);
    std::vector<KitEntry> k = {
        {std::string(k_app), "", 040755},
        {std::string(k_app) + "Info.plist", "<plist><dict/></plist>\n"},
        {std::string(k_app) + "ZORV Vuvavu", big, 0100755, true},
        {"include/any-darwin-any/stdlib.h", "/* stdlib */\n"},
        {"include/any-darwin-any/sys/types.h", "/* types */\n", 0100644, true},
        {"libSystem.B.tbd", "--- !tapi-tbd\n"},
        {"version.txt", std::string(yqrecomp_version()) + "\n"},
    };
    if (with_linker) k.push_back({k_ios_kit_linker, gbt::get(ZV_IOS_FAKE_LD), 0100755});
    return k;
}

std::vector<KitEntry> without(std::vector<KitEntry> k, const std::string& name) {
    k.erase(std::remove_if(k.begin(), k.end(), [&](const KitEntry& e) { return e.name == name; }), k.end());
    return k;
}

std::vector<KitEntry> with(std::vector<KitEntry> k, const KitEntry& e) {
    k.push_back(e);
    return k;
}

// One raw entry of a zip: name, method, CRC and the stored (possibly compressed) bytes.
struct RawEntry {
    std::string name;
    int method;
    uLong crc;
    std::string raw;
};

std::vector<RawEntry> raw_entries(const std::string& path) {
    std::vector<RawEntry> out;
    unzFile uf = unzOpen64(path.c_str());
    if (!uf) return out;
    for (int err = unzGoToFirstFile(uf); err == UNZ_OK; err = unzGoToNextFile(uf)) {
        unz_file_info64 fi;
        char name[512];
        unzGetCurrentFileInfo64(uf, &fi, name, sizeof name, nullptr, 0, nullptr, 0);
        int method = 0, level = 0;
        RawEntry e{name, 0, fi.crc, {}};
        if (unzOpenCurrentFile2(uf, &method, &level, 1) == UNZ_OK) {
            e.method = method;
            char buf[65536];
            int n;
            while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0) e.raw.append(buf, (size_t)n);
            unzCloseCurrentFile(uf);
        }
        out.push_back(e);
    }
    unzClose(uf);
    return out;
}

std::vector<std::string> read_args(const std::string& file) {
    std::string all = gbt::get(file);
    std::vector<std::string> a;
    size_t s = 0;
    for (size_t i = 0; i < all.size(); i++)
        if (all[i] == 0) {
            a.push_back(all.substr(s, i - s));
            s = i + 1;
        }
    return a;
}

// Every recorded run of a stand-in tool ("cc" or "ld"), by file name.
std::vector<std::string> runs(const std::string& log, const char* tool) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(log)) {
        std::string n = e.path().filename();
        if (n.rfind(std::string(tool) + ".", 0) == 0 && e.path().extension() != ".group")
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every file under root, relative.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> g_progress_texts;
bool g_cancel_when_writing = false;
bool g_writing_seen = false;

void on_progress(double, const char* text) {
    g_progress_texts.push_back(text);
    if (!strcmp(text, "Writing the .ipa...")) g_writing_seen = true;
}
bool g_cancel_at_once = false;
bool on_cancel() { return g_cancel_at_once || (g_cancel_when_writing && g_writing_seen); }

// A data folder, a game folder with the sample game's program files, a folder for the stand-in
// tools' records, the kit and the output path.
class IosExport : public testing::Test {
protected:
    TempDir t;
    std::string cwd = fs::current_path();
    std::string data = t / "data", game = t / "game", log = t / "log", kit = t / "kit.yqskit",
                out = t / "out/Game.ipa";

    void SetUp() override {
        fs::create_directories(t / "home");
        fs::create_directories(t / "out");
        fs::create_directories(log);
        fs::create_directories(game + "/exefs");
        for (const char* m : {"main", "sdk", "subsdk0", "main.npdm"})
            fs::copy_file(std::string(ZV_SAMPLE_GAME_DIR) + "/exefs/" + m, game + "/exefs/" + m);
        fs::create_directories(data);
        setenv("YQVUZURA_DATA_ROOT", data.c_str(), 1);
        setenv("YQVUZURA_DATA_HOME", (t / "home").c_str(), 1);
        rt_paths_init();
        unsetenv("YQVUZURA_DATA_ROOT");
        unsetenv("YQVUZURA_DATA_HOME");
        setenv("ZV_FAKE_TOOLS_LOG", log.c_str(), 1);
        unsetenv("YQVUZURA_IOS_LD");
        g_progress_texts.clear();
        g_cancel_when_writing = g_writing_seen = g_cancel_at_once = false;
    }
    void TearDown() override {
        unsetenv("ZV_FAKE_TOOLS_LOG");
        unsetenv("YQVUZURA_IOS_LD");
        std::error_code ec;
        fs::current_path(cwd, ec);
    }

    struct Result {
        int ok;
        std::string msg, log;
    };
    Result run(bool cancellable = false) {
        IosExportJob job{on_progress, cancellable ? on_cancel : nullptr, 4, kit.c_str(), out.c_str()};
        char msg[512] = "";
        testing::internal::CaptureStderr();
        int ok = iosexport_run(game.c_str(), &job, msg, sizeof msg);
        return {ok, msg, testing::internal::GetCapturedStderr()};
    }
    std::string kit_dir() {
        std::string kits = data + "/cache/ios-kit";
        for (const auto& e : fs::directory_iterator(kits)) return e.path();
        return "<none>";
    }
};

TEST_F(IosExport, WritesThePackageFromTheKitsAppAndTheBuiltLibrary) {
    ASSERT_TRUE(make_kit(kit, good_kit()));
    Result r = run();
    ASSERT_EQ(r.ok, 1) << r.msg << "\n" << r.log;
    EXPECT_NE(r.log.find("unverified kit"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("[iosexport] exefs "), std::string::npos);
    EXPECT_EQ(r.log.find("(there already)"), std::string::npos);
    EXPECT_FALSE(gbt::exists(out + ".tmp"));

    // The kit's app entries first, in the kit's order and byte for byte as stored there; then the
    // library, deflated, and its id, stored.
    std::vector<RawEntry> kit_raw = raw_entries(kit), ipa = raw_entries(out);
    std::vector<const RawEntry*> payload;
    for (const RawEntry& e : kit_raw)
        if (e.name.rfind("Payload/", 0) == 0) payload.push_back(&e);
    ASSERT_EQ(ipa.size(), payload.size() + 2);
    for (size_t i = 0; i < payload.size(); i++) {
        SCOPED_TRACE(payload[i]->name);
        EXPECT_EQ(ipa[i].name, payload[i]->name);
        EXPECT_EQ(ipa[i].method, payload[i]->method);
        EXPECT_EQ(ipa[i].crc, payload[i]->crc);
        EXPECT_EQ(ipa[i].raw, payload[i]->raw);
    }
    const std::string build = data + "/cache/ios-build";
    EXPECT_EQ(ipa[payload.size()].name, std::string(k_fw) + "YQSGame");
    EXPECT_EQ(ipa[payload.size()].method, Z_DEFLATED);
    EXPECT_LT(ipa[payload.size()].raw.size(), gbt::get(build + "/yqsgame-ios.dylib").size() / 4);
    EXPECT_EQ(ipa[payload.size() + 1].name, std::string(k_fw) + "YQSGame.id");
    EXPECT_EQ(ipa[payload.size() + 1].method, 0);
    EXPECT_EQ(ipa[payload.size() + 1].raw, gbt::get(build + "/yqsgame-ios.dylib.id"));
    // Uncompressed, the library is the one the build installed.
    unzFile uf = unzOpen64(out.c_str());
    ASSERT_NE(uf, nullptr);
    ASSERT_EQ(unzLocateFile(uf, (std::string(k_fw) + "YQSGame").c_str(), 1), UNZ_OK);
    ASSERT_EQ(unzOpenCurrentFile(uf), UNZ_OK);
    std::string lib;
    char buf[65536];
    int n;
    while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0) lib.append(buf, (size_t)n);
    EXPECT_EQ(unzCloseCurrentFile(uf), UNZ_OK);
    unzClose(uf);
    EXPECT_EQ(lib, gbt::get(build + "/yqsgame-ios.dylib"));
    // The library's id carries the iOS tag and the game's build ID.
    char id[GAMEBUILD_ID_SIZE];
    ASSERT_TRUE(gamebuild_full_id(game.c_str(), id, true));
    EXPECT_EQ(std::string(id).substr(0, 17), std::string(gamebuild_runtime_tag(true)) + "-");
    EXPECT_EQ(gbt::get(build + "/yqsgame-ios.dylib.id"), std::string(id) + "\n");
}

TEST_F(IosExport, TheBuildRunsTheToolsWithTheIosArgumentLists) {
    ASSERT_TRUE(make_kit(kit, good_kit()));
    Result r = run();
    ASSERT_EQ(r.ok, 1) << r.msg << "\n" << r.log;
    const std::string build = data + "/cache/ios-build", gb = build + "/.gamebuild";
    const std::string kd = kit_dir();
    BuildTools tools;
    ASSERT_TRUE(find_tools(&tools));
    ASSERT_TRUE(tools.compiler_is_zig);

    // The entry unit's compile, word for word.
    std::vector<std::string> entry;
    for (const std::string& f : runs(log, "cc")) {
        std::vector<std::string> a = read_args(f);
        if (std::find(a.begin(), a.end(), tools.entry_source) != a.end()) entry = a;
    }
    std::vector<std::string> want = {tools.compiler, "cc", "-target", "aarch64-ios.16.4", "-isystem",
                                     kd + "/include/any-darwin-any"};
    for (const char* w : {"-O1", "-g0", "-fno-strict-aliasing", "-Wno-return-type", "-Wno-unused-label",
                          "-fvisibility=hidden", "-mllvm", "-disable-licm-promotion", "-DYQVUZURA_DYN_BASE"})
        want.push_back(w);
    char id[GAMEBUILD_ID_SIZE];
    ASSERT_TRUE(gamebuild_full_id(game.c_str(), id, true));
    for (std::string w : {std::string("-I") + tools.header_dir, "-DGAMELIB_ID=\"" + std::string(id) + "\"",
                          std::string("-c"), std::string(tools.entry_source), std::string("-o"),
                          gb + "/gamelib_entry.o.tmp"})
        want.push_back(w);
    EXPECT_EQ(entry, want);

    // The kit's own linker is lld: "-flavor darwin" comes first.
    std::vector<std::string> ld = runs(log, "ld");
    ASSERT_EQ(ld.size(), 1u);
    EXPECT_EQ(read_args(ld[0]),
              (std::vector<std::string>{kd + "/" + k_ios_kit_linker, "-flavor", "darwin", "-arch", "arm64", "-platform_version", "ios",
                                        "16.4", "16.4", "-dylib", "-undefined", "dynamic_lookup",
                                        "-install_name", "@rpath/YQSGame.framework/YQSGame", "-o",
                                        gb + "/yqsgame-ios.dylib.tmp", "@" + gb + "/link.rsp",
                                        kd + "/libSystem.B.tbd"}));
    // The kit's tools run in a process group of their own.
    int group = 0, pid = 0;
    ASSERT_EQ(sscanf(gbt::get(ld[0] + ".group").c_str(), "%d %d", &group, &pid), 2);
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, (int)getpgrp());
    // Unpacked once, under the first 16 digits of the kit's digest, and complete.
    char digest[65];
    ASSERT_TRUE(build_cache_file_sha256(kit.c_str(), digest));
    EXPECT_EQ(kd, data + "/cache/ios-kit/" + std::string(digest, 16));
    EXPECT_TRUE(gbt::exists(kd + "/.complete"));
    EXPECT_TRUE(gbt::exists(kd + "/" + k_ios_kit_linker));
}

TEST_F(IosExport, AnOwnLinkerReplacesTheKitsAndTakesFlavorOnlyWhenNamedLld) {
    struct Case {
        const char* name;
        bool flavor;
    } cases[] = {{"ld64-stand-in", false}, {"my-lld", true}};
    ASSERT_TRUE(make_kit(kit, good_kit(false)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ld = t / c.name;
        fs::copy_file(ZV_IOS_FAKE_LD, ld, fs::copy_options::overwrite_existing);
        setenv("YQVUZURA_IOS_LD", ld.c_str(), 1);
        for (const std::string& f : runs(log, "ld")) fs::remove(f);
        Result r = run();
        ASSERT_EQ(r.ok, 1) << r.msg << "\n" << r.log;
        std::vector<std::string> l = runs(log, "ld");
        ASSERT_EQ(l.size(), 1u);
        std::vector<std::string> a = read_args(l[0]);
        ASSERT_GE(a.size(), 2u);
        EXPECT_EQ(a[0], ld);
        EXPECT_EQ(a[1] == "-flavor", c.flavor);
    }
}

TEST_F(IosExport, ASecondExportReusesTheCopiedProgramFilesAndTheUnpackedKit) {
    ASSERT_TRUE(make_kit(kit, good_kit()));
    Result first = run();
    ASSERT_EQ(first.ok, 1) << first.msg;
    EXPECT_NE(first.log.find("unpacked to"), std::string::npos);
    Result second = run();
    ASSERT_EQ(second.ok, 1) << second.msg;
    EXPECT_NE(second.log.find(" (there already)"), std::string::npos) << second.log;
    EXPECT_EQ(second.log.find("unpacked to"), std::string::npos) << second.log;
    // A kit with other content is unpacked anew and replaces the previous one.
    std::string first_dir = kit_dir();
    fs::remove(kit);
    ASSERT_TRUE(make_kit(kit, with(good_kit(), {"include/any-darwin-any/extra.h", "/* new */\n"})));
    Result other = run();
    ASSERT_EQ(other.ok, 1) << other.msg;
    EXPECT_NE(other.log.find("unpacked to"), std::string::npos);
    EXPECT_EQ(tree(data + "/cache/ios-kit").size(), tree(kit_dir()).size() + 1) << "one kit folder only";
    EXPECT_NE(kit_dir(), first_dir);
    EXPECT_TRUE(gbt::exists(kit_dir() + "/include/any-darwin-any/extra.h"));
    // New game files (a new main in place of the old) replace the copied program files.
    std::string m = gbt::get(game + "/exefs/main");
    gbt::write_file(game + "/exefs/main.new", m + std::string(16, '\0'));
    fs::rename(game + "/exefs/main.new", game + "/exefs/main");
    Result third = run();
    ASSERT_EQ(third.ok, 1) << third.msg;
    EXPECT_EQ(third.log.find(" (there already)"), std::string::npos);
    EXPECT_EQ(gbt::get(data + "/cache/ios-build/exefs/main").size(), m.size() + 16);
}

TEST_F(IosExport, ACancelWhileWritingKeepsTheOldPackage) {
    ASSERT_TRUE(make_kit(kit, good_kit()));
    ASSERT_EQ(run().ok, 1);
    std::string before = gbt::get(out);
    g_cancel_when_writing = true;
    g_writing_seen = false;
    Result r = run(true);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.msg, "Export cancelled.");
    EXPECT_EQ(gbt::get(out), before);
    EXPECT_FALSE(gbt::exists(out + ".tmp"));
}

TEST_F(IosExport, ACancelDuringTheBuildEndsWithTheBuildsMessage) {
    ASSERT_TRUE(make_kit(kit, good_kit()));
    g_cancel_at_once = true;
    Result r = run(true);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.msg, "Compilation cancelled. Completed files are kept for Resume.");
    EXPECT_EQ(tree(t / "out"), std::vector<std::string>{});
    EXPECT_TRUE(runs(log, "ld").empty());
}

TEST_F(IosExport, AFailedWriteRemovesTheTemporaryPackage) {
    ASSERT_TRUE(make_kit(kit, good_kit()));
    // The output is a folder that holds something: the rename onto it fails.
    fs::create_directories(out + "/keep");
    Result r = run();
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.msg, "couldn't write " + out);
    EXPECT_FALSE(gbt::exists(out + ".tmp"));
    EXPECT_TRUE(gbt::exists(out + "/keep"));
    // A folder that is not there: the temporary package cannot even be made.
    out = t / "nowhere/Game.ipa";
    r = run();
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.msg.rfind("can't write " + out + ".tmp: ", 0), 0u) << r.msg;
}

struct KitCase {
    const char* what;
    std::vector<KitEntry> entries;  // empty: use the path as it is
    const char* path;               // relative to the test folder
    std::string message;            // "" = usable
    bool own_ld = false;
};

TEST_F(IosExport, KitCheckMessages) {
    const std::string v = yqrecomp_version();
    const std::string not_kit =
        "that isn't an iOS kit (.yqskit): no Payload/ZORV Vuvavu.app, include/ or libSystem.B.tbd in it";
    std::vector<KitCase> cases = {
        {"usable", good_kit(), "k.yqskit", ""},
        {"no path", {}, "", "choose the iOS kit (.yqskit) of this release"},
        {"missing", {}, "gone.yqskit", "the iOS kit isn't there any more: " + (t / "gone.yqskit")},
        {"folder", {}, "out", "choose the .yqskit file itself, not an unpacked folder - it is used as it is"},
        {"no app", without(good_kit(), std::string(k_app) + "Info.plist"), "k.yqskit", not_kit},
        {"no headers", without(good_kit(), "include/any-darwin-any/stdlib.h"), "k.yqskit", not_kit},
        {"no stub", without(good_kit(), "libSystem.B.tbd"), "k.yqskit", not_kit},
        {"no linker", good_kit(false), "k.yqskit",
         "the iOS kit has no linker for this machine (lld/x86_64-linux)"},
        {"no linker but an own one", good_kit(false), "k.yqskit", "", true},
        {"only the Windows linker",
         with(good_kit(false), {"lld/x86_64-windows/bin/lld.exe", "MZ"}), "k.yqskit",
         "the iOS kit has no linker for this machine (lld/x86_64-linux)"},
        {"other release",
         with(without(good_kit(), "version.txt"), {"version.txt", "v0.0.1\r\nnotes"}), "k.yqskit",
         "this iOS kit is from v0.0.1, and this is ZORV Vuvavu " + v +
             ": choose the kit of the same release"},
        {"no version.txt", without(good_kit(), "version.txt"), "k.yqskit",
         "this iOS kit is from another release, and this is ZORV Vuvavu " + v +
             ": choose the kit of the same release"},
        {"empty version.txt", with(without(good_kit(), "version.txt"), {"version.txt", ""}), "k.yqskit",
         "this iOS kit is from another release, and this is ZORV Vuvavu " + v +
             ": choose the kit of the same release"},
    };
    gbt::write_file(t / "notzip.yqskit", "not a zip");
    cases.push_back({"not a zip", {}, "notzip.yqskit",
                     "that isn't an iOS kit (.yqskit): " + (t / "notzip.yqskit") + ": not a valid zip archive"});
    for (const KitCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = c.path[0] ? t / c.path : "";
        fs::remove(t / "k.yqskit");
        if (!c.entries.empty()) {
            ASSERT_TRUE(make_kit(path, c.entries));
        }
        if (c.own_ld) setenv("YQVUZURA_IOS_LD", ZV_IOS_FAKE_LD, 1);
        char msg[512] = "";
        bool ok = iosexport_available(path.c_str(), msg, sizeof msg);
        unsetenv("YQVUZURA_IOS_LD");
        EXPECT_EQ(ok, c.message.empty()) << msg;
        EXPECT_EQ(msg, c.message);
    }
}

TEST_F(IosExport, UnsafeKitsAreRefusedWithNothingWritten) {
    struct Case {
        const char* what;
        KitEntry bad;
        std::string message;
    } cases[] = {
        {"step up in the app", {"Payload/../evil", "x"}, "Payload/../evil: unsafe name"},
        {"step up in the headers", {"include/../../evil.h", "x"}, "include/../../evil.h: unsafe name"},
        {"step up in the linker", {"lld/x86_64-linux/../../../evil", "x"},
         "lld/x86_64-linux/../../../evil: unsafe name"},
        {"drive name in the app", {std::string(k_app) + "C:/evil", "x"}, std::string(k_app) + "C:/evil: unsafe name"},
        {"drive name as the relative name", {"include/c:evil.h", "x"}, "include/c:evil.h: unsafe name"},
        {"backslash in the app", {std::string(k_app) + "..\\..\\evil", "x"},
         std::string(k_app) + "..\\..\\evil: unsafe name"},
        {"backslash in the headers", {"include/a\\b.h", "x"}, "include/a\\b.h: unsafe name"},
        {"link in the app", {std::string(k_app) + "link", "/etc/passwd", 0120777},
         std::string(k_app) + "link: a link (none is expected)"},
        {"link in the headers", {"include/any-darwin-any/link.h", "/etc/passwd", 0120777},
         "include/any-darwin-any/link.h: a link (none is expected)"},
        {"link in the linker", {"lld/x86_64-linux/bin/ld64", "lld", 0120777},
         "lld/x86_64-linux/bin/ld64: a link (none is expected)"},
    };
    std::vector<std::string> data_before = tree(data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(kit);
        // The bad entry comes after good ones, so refusing late would already have written those.
        ASSERT_TRUE(make_kit(kit, with(good_kit(), c.bad)));
        Result r = run();
        EXPECT_EQ(r.ok, 0);
        EXPECT_EQ(r.msg, "the iOS kit can't be used: " + c.message);
        EXPECT_EQ(tree(data), data_before);
        EXPECT_EQ(tree(t / "out"), std::vector<std::string>{});
        std::vector<std::string> all = tree(t.path);
        for (const std::string& f : all) EXPECT_EQ(f.find("evil"), std::string::npos) << f;
        EXPECT_EQ(runs(log, "cc").size() + runs(log, "ld").size(), 0u);
        // A refusal missed leaves its traces to this case alone.
        fs::remove_all(data + "/cache");
        fs::remove_all(t / "out");
        fs::create_directories(t / "out");
        for (const auto& e : fs::directory_iterator(log)) fs::remove(e.path());
    }
}

// The program with its resources beside it, as a release lays them out: a copy of zorvrecomp, and
// this test folder's stand-in generator, game-library sources and stand-in Zig.
std::string lay_out_program(const std::string& dir) {
    fs::create_directories(dir);
    std::string exe = dir + "/zorvrecomp";
    std::error_code ec;
    fs::create_hard_link(ZV_ZORVRECOMP, exe, ec);
    if (ec) fs::copy_file(ZV_ZORVRECOMP, exe);
    std::string here = fs::read_symlink("/proc/self/exe").parent_path();
    for (const char* r : {"zorvgen", "gamelib-src", "zig"}) fs::create_directory_symlink(here + "/" + r, dir + "/" + r);
    return exe;
}

struct PtyRun {
    int status = -1;
    std::string out;
};

// Runs the program on a new pseudo-terminal as its controlling console (raw, so line feeds stay
// line feeds) and collects everything written to it.
PtyRun run_on_pty(const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::pair<std::string, std::string>>& env) {
    PtyRun r;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return r;
    termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        execv(argv[0], const_cast<char**>(argv.data()));
        _exit(127);
    }
    close(slave);
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) r.out.append(buf, (size_t)n);
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO once every holder of the terminal is gone
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

TEST_F(IosExport, TheCommandLineExportsWithProgressRewrittenInPlace) {
    ASSERT_TRUE(make_kit(kit, good_kit()));
    std::string exe = lay_out_program(t / "prog");
    std::vector<std::pair<std::string, std::string>> env = {
        {"YQVUZURA_DATA_ROOT", data}, {"YQVUZURA_DATA_HOME", t / "home"}, {"YQVUZURA_IOS_OUT", out},
        {"YQVUZURA_NO_MSGBOX", "1"}};
    PtyRun r = run_on_pty({exe, "--build-ios", kit, game}, t.path, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(gbt::exists(out));
    // The in-place lines end with a line feed before the last line.
    EXPECT_NE(r.out.find("\n[iosexport] wrote " + out + "\n"), std::string::npos) << r.out;
    // Each rewritten line covers all of the one before it.
    std::vector<std::string> lines;
    size_t end = r.out.find('\n', r.out.find('\r'));
    for (size_t at = r.out.find('\r'); at != std::string::npos && at < end; at = r.out.find('\r', at + 1)) {
        size_t next = std::min(r.out.find('\r', at + 1), end);
        lines.push_back(r.out.substr(at + 1, next - at - 1));
    }
    ASSERT_GE(lines.size(), 3u) << r.out;
    bool shorter_seen = false;
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(lines[i].rfind("[gamebuild] ", 0), 0u);
        if (i == 0) continue;
        std::string before = lines[i - 1].substr(0, lines[i - 1].find_last_not_of(' ') + 1);
        std::string now = lines[i].substr(0, lines[i].find_last_not_of(' ') + 1);
        EXPECT_GE(lines[i].size(), before.size());
        if (now.size() < before.size()) shorter_seen = true;
    }
    EXPECT_TRUE(shorter_seen) << "no line was shorter than the one before it: the padding went untested";
    EXPECT_NE(r.out.find("[gamebuild] 100% "), std::string::npos) << r.out;
}

TEST_F(IosExport, TheCommandLineWithoutAKitPrintsItsUsage) {
    std::string exe = lay_out_program(t / "prog");
    PtyRun r = run_on_pty({exe, "--build-ios"}, t.path,
                          {{"YQVUZURA_DATA_ROOT", data}, {"YQVUZURA_DATA_HOME", t / "home"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("usage: zorvrecomp --build-ios <kit.yqskit> [game files folder]\n"), std::string::npos)
        << r.out;
}

TEST(IosTools, TheIosTargetsGeneratorAndLinkLines) {
    BuildTools tools{};
    snprintf(tools.generator, sizeof tools.generator, "/p/zorvgen/zorvgen");
    snprintf(tools.hle_symbols, sizeof tools.hle_symbols, "/p/gamelib-src/hle_symbols.txt");
    snprintf(tools.ios_linker, sizeof tools.ios_linker, "/k/lld/x86_64-linux/bin/lld");
    snprintf(tools.ios_stub, sizeof tools.ios_stub, "/k/libSystem.B.tbd");
    tools.ios = true;
    using V = std::vector<std::string>;
    EXPECT_EQ(generator_args(tools, 0, "/g", "/g/.gamebuild").words(),
              (V{"/p/zorvgen/zorvgen", "main", "/g/exefs/main", "0x7000000000", "/g/.gamebuild/main",
                 "--simd", "asm", "--dyn-base"}));
    EXPECT_EQ(generator_args(tools, 1, "/g", "/g/.gamebuild").words(),
              (V{"/p/zorvgen/zorvgen", "sdk", "/g/exefs/sdk", "0x7008000000", "/g/.gamebuild/sdk", "--hle",
                 "/p/gamelib-src/hle_symbols.txt", "--simd", "asm", "--dyn-base"}));
    tools.linker_is_lld = false;
    EXPECT_EQ(link_args(tools, "/g/.gamebuild/yqsgame-ios.dylib.tmp", "/g/.gamebuild/link.rsp").words(),
              (V{"/k/lld/x86_64-linux/bin/lld", "-arch", "arm64", "-platform_version", "ios", "16.4", "16.4",
                 "-dylib", "-undefined", "dynamic_lookup", "-install_name", "@rpath/YQSGame.framework/YQSGame",
                 "-o", "/g/.gamebuild/yqsgame-ios.dylib.tmp", "@/g/.gamebuild/link.rsp", "/k/libSystem.B.tbd"}));
    EXPECT_EQ(gamebuild_library_name(tools), std::string("yqsgame-ios.dylib"));
    const std::string key = gamebuild_key(tools);
    EXPECT_NE(key.find("\nios\nzig=0 pointer=8 target=aarch64-ios\n"), std::string::npos) << key;
    EXPECT_NE(key.find("-DYQVUZURA_DYN_BASE\n"), std::string::npos) << key;
}

TEST(IosKitTrust, DigestAgainstTheRecordedOne) {
    const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    const char* d = lower.c_str();
    struct Case {
        const char* recorded;
        IosKitTrust want;
    } cases[] = {
        {"", IOS_KIT_UNVERIFIED},
        {nullptr, IOS_KIT_UNVERIFIED},
        {d, IOS_KIT_VERIFIED},
        {upper.c_str(), IOS_KIT_VERIFIED},
        {"0000000000000000000000000000000000000000000000000000000000000000", IOS_KIT_OTHER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded ? c.recorded : "(null)");
        EXPECT_EQ(ios_kit_trust(d, c.recorded), c.want);
    }
}

}  // namespace
