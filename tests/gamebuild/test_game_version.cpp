// Recognition of the supported game version from exefs/main, and the romfs manifest check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gamebuild/game_version.h"
#include "tests/fixtures/sample_game/build_id.h"
#include "tests/gamebuild/gb_test_util.h"

using gbt::TempDir;

namespace {

// An NSO header of n bytes carrying the given 20-byte build ID at 0x40.
std::string nso(const std::string& id_hex, size_t n, const char* magic = "NSO0") {
    std::string h(std::max<size_t>(n, 0x60), 0);
    memcpy(h.data(), magic, 4);
    for (int i = 0; i < 20; i++) h[0x40 + i] = (char)std::stoi(id_hex.substr(2 * i, 2), nullptr, 16);
    h.resize(n);
    return h;
}

std::string other_id(int byte) {
    std::string id = ZV_SAMPLE_BUILD_ID;
    id[2 * byte] = id[2 * byte] == 'F' ? '0' : 'F';
    return id;
}

}  // namespace

TEST(GameVersion, SelectionMessagesByHeader) {
    const std::string unsupported =
        "these game files are an unsupported version of the game (main build ID " + other_id(0).substr(0, 16) +
        "): this needs Zorvadia HD";
    struct Case {
        const char* what;
        std::string main;  // "" with write=false: no file at all
        bool write;
        int ok;
        std::string msg;
    } cases[] = {
        {"supported, exactly 96 bytes", nso(ZV_SAMPLE_BUILD_ID, 96), true, 1, ""},
        {"supported, a whole module", nso(ZV_SAMPLE_BUILD_ID, 4096), true, 1, ""},
        {"95 bytes", nso(ZV_SAMPLE_BUILD_ID, 95), true, 0, "the game files' exefs/main isn't a program (no NSO0 header)"},
        {"empty", "", true, 0, "the game files' exefs/main isn't a program (no NSO0 header)"},
        {"not an NSO", nso(ZV_SAMPLE_BUILD_ID, 200, "NRO0"), true, 0,
         "the game files' exefs/main isn't a program (no NSO0 header)"},
        {"other version", nso(other_id(0), 96), true, 0, unsupported},
        // Differs only in byte 17 of 20: still another version; the message shows the first eight.
        {"other version late byte", nso(other_id(17), 96), true, 0,
         "these game files are an unsupported version of the game (main build ID " +
             std::string(ZV_SAMPLE_BUILD_ID).substr(0, 16) + "): this needs Zorvadia HD"},
        {"missing", "", false, 0, "the game files' exefs/main is missing or unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        if (c.write) gbt::write_file(t / "exefs/main", c.main);
        char msg[512] = "untouched";
        const GameVersion* before = game_version();
        EXPECT_EQ(game_version_select(t.path.c_str(), msg, sizeof msg), c.ok);
        if (c.ok) {
            EXPECT_EQ(game_version(), &versions[0]);
            EXPECT_EQ(g_ga, versions[0].ga);
            EXPECT_EQ(std::string(msg), "untouched");
        } else {
            EXPECT_EQ(std::string(msg), c.msg);
            EXPECT_EQ(game_version(), before);  // a failed selection keeps the previous one
        }
        EXPECT_EQ(game_version_of(t.path.c_str()), c.ok ? &versions[0] : nullptr);
        char label[32] = "untouched";
        EXPECT_EQ(game_release_label((t.path + "/exefs").c_str(), label, sizeof label), c.ok ? label : nullptr);
        EXPECT_STREQ(label, c.ok ? "ZORV HD" : "untouched");
    }
}

TEST(GameVersion, MessageIsCutToTheCallersBuffer) {
    TempDir t;
    gbt::write_file(t / "exefs/main", nso(other_id(3), 96));
    char msg[20];
    memset(msg, 'x', sizeof msg);
    EXPECT_EQ(game_version_select(t.path.c_str(), msg, sizeof msg), 0);
    EXPECT_EQ(strlen(msg), sizeof msg - 1);
}

TEST(GameVersion, BuildIdText) {
    TempDir t;
    char text[41] = "x";
    EXPECT_EQ(game_main_build_id((t / "none").c_str(), text), 1);
    EXPECT_STREQ(text, "");
    gbt::write_file(t / "short", nso(ZV_SAMPLE_BUILD_ID, 95));
    EXPECT_EQ(game_main_build_id((t / "short").c_str(), text), 2);
    EXPECT_STREQ(text, "");
    gbt::write_file(t / "other", nso(other_id(19), 96));
    EXPECT_EQ(game_main_build_id((t / "other").c_str(), text), 0);
    EXPECT_EQ(std::string(text), other_id(19));
}

TEST(GameVersion, LookupByIdAndPrefix) {
    std::string id = ZV_SAMPLE_BUILD_ID;
    std::string bytes = nso(id, 96).substr(0x40, 20);
    EXPECT_EQ(game_version_by_build_id((const u8*)bytes.data()), &versions[0]);
    bytes[19] ^= 1;
    EXPECT_EQ(game_version_by_build_id((const u8*)bytes.data()), nullptr);

    std::string lower = id;
    for (auto& c : lower) c = (char)tolower(c);
    struct {
        std::string text;
        bool found;
    } cases[] = {
        {id.substr(0, 15), false}, {id.substr(0, 16), true}, {id, true},
        {id + "0", false},         {lower, lower == id},     {other_id(18), false},
    };
    for (auto& c : cases) EXPECT_EQ(game_version_by_build_prefix(c.text.c_str()) != nullptr, c.found) << c.text;
}

TEST(GameVersion, SampleGameIsTheSupportedVersion) {
#ifdef ZV_SAMPLE_GAME_DIR
    EXPECT_EQ(game_version_of(ZV_SAMPLE_GAME_DIR), &versions[0]);
#else
    GTEST_SKIP() << "the sample game is not part of this build";
#endif
}

TEST(RomfsCheck, SupportedVersionChecksNothing) {
    EXPECT_EQ(game_romfs_check_begin(&versions[0]), nullptr);
    EXPECT_EQ(game_romfs_check_begin(nullptr), nullptr);
    EXPECT_EQ(game_romfs_bytes(&versions[0]), 0u);
    EXPECT_EQ(game_romfs_bytes(nullptr), 0u);
    u64 total = 5;
    EXPECT_TRUE(game_romfs_check_file(nullptr, "any/file", 7, &total));
    EXPECT_EQ(total, 12u);
    EXPECT_EQ(game_romfs_check_end(nullptr), 0);
}

TEST(RomfsCheck, HashSeparatesPathFromSize) {
    EXPECT_NE(game_romfs_hash("a/b", 12), game_romfs_hash("a/b1", 2));
    // FNV-1a 64 of the bytes "a", 0, "1".
    u64 h = 0xcbf29ce484222325ull;
    for (u8 b : {(u8)'a', (u8)0, (u8)'1'}) h = (h ^ b) * 0x100000001b3ull;
    EXPECT_EQ(game_romfs_hash("a", 1), h);
}

TEST(RomfsCheck, ManifestVersions) {
    const GameVersion v100{"v1_0_0", "1.0.0", ZV_SAMPLE_BUILD_ID, nullptr};
    const GameVersion v101{"v1_0_1", "1.0.1", ZV_SAMPLE_BUILD_ID, nullptr};
    EXPECT_EQ(game_romfs_bytes(&v100), 6232003695ull);
    EXPECT_EQ(game_romfs_bytes(&v101), 6232003903ull);
    RomfsManifestRow rows[] = {
        {game_romfs_hash("a/shared.bin", 100), 3},
        {game_romfs_hash("only_old.bin", 5), 1},
        {game_romfs_hash("only_new.bin", 6), 2},
        {game_romfs_hash("b/c.bin", 0), 3},
    };
    std::sort(std::begin(rows), std::end(rows), [](auto& a, auto& b) { return a.key < b.key; });

    RomfsCheck* st = game_romfs_check_begin_with(&v100, rows, 4);
    ASSERT_NE(st, nullptr);
    u64 total = 0;
    EXPECT_TRUE(game_romfs_check_file(st, "a/shared.bin", 100, &total));
    EXPECT_TRUE(game_romfs_check_file(st, "a/shared.bin", 100, &total));  // twice counts once
    EXPECT_FALSE(game_romfs_check_file(st, "b/c.bin", 1, &total));       // right path, other size
    EXPECT_FALSE(game_romfs_check_file(st, "only_new.bin", 6, &total));  // the other version's
    EXPECT_FALSE(game_romfs_check_file(st, "zzz", 1, &total));
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(game_romfs_check_end(st), 2);  // only_old.bin and b/c.bin never seen

    st = game_romfs_check_begin_with(&v101, rows, 4);
    ASSERT_NE(st, nullptr);
    for (auto [p, n] : {std::pair{"a/shared.bin", 100}, {"only_new.bin", 6}, {"b/c.bin", 0}})
        EXPECT_TRUE(game_romfs_check_file(st, p, (u64)n, nullptr));
    EXPECT_EQ(game_romfs_check_end(st), 0);
}

TEST(RomfsCheck, ExefsCopies) {
    struct Case {
        const char* what;
        const char* name;
        std::string exefs, romfs;
        u64 size;
        bool copy;
    } cases[] = {
        {"empty files", "main", "", "", 0, true},
        {"identical", "subsdk0", gbt::pattern(300000, 1), gbt::pattern(300000, 1), 300000, true},
        {"one byte longer", "sdk", gbt::pattern(70000, 2), gbt::pattern(70001, 2).substr(0, 70000) + "x", 70000, false},
        {"differs late", "rtld", gbt::pattern(140000, 3), gbt::pattern(139999, 3) + "!", 140000, false},
        {"wrong size given", "main.npdm", "abc", "abc", 4, false},
        {"not a module name", "other", "abc", "abc", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        gbt::write_file(t / ("exefs/" + std::string(c.name)), c.exefs);
        gbt::write_file(t / ("romfs/" + std::string(c.name)), c.romfs);
        EXPECT_EQ(game_romfs_exefs_copy(t.path.c_str(), c.name, c.size), c.copy);
    }
    EXPECT_FALSE(game_romfs_exefs_copy(nullptr, "main", 0));
    TempDir t;
    gbt::write_file(t / "exefs/main", "abc");
    EXPECT_FALSE(game_romfs_exefs_copy(t.path.c_str(), "main", 3));  // no romfs copy at all
}
