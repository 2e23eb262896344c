// Helpers shared by the guest-code tests: the guest range, temporary game folders around the test
// game libraries built by guest.cmake, and small file helpers.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "guest/code/cpu.h"
#include "plat/plat.h"
#include "tests/test_util.h"
#include "tests/guest_range.h"

namespace guest_test {

// Several parts read their switches once per process and keep process-wide tables, so a death or
// exit test must start from a fresh process, not from a fork of one that ran other tests. Set
// once the flags are parsed (gtest's own flag variables are initialised after ours).
struct FreshDeathTests : ::testing::Environment {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
[[maybe_unused]] static ::testing::Environment* const k_fresh_death_tests =
    ::testing::AddGlobalTestEnvironment(new FreshDeathTests);

// Build ID bytes of the test game's main module; the test libraries carry the matching identity.
inline const unsigned char k_build_id[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
inline std::string expected_id() { return std::string(GAMELIB_REVISION) + "-0123456789ABCDEF"; }

using zvt::reserve_guest;

// Replaces the file by renaming a fresh copy over it: a death-test child repeating the set-up must
// not rewrite a library its parent has mapped.
inline void write_file(const std::string& path, const std::string& bytes) {
    zvt::write_file(path + ".tmp", bytes);
    std::filesystem::rename(path + ".tmp", path);
}

using zvt::read_file;

inline std::string lib_variant(const char* variant) {
    return std::string(ZV_GUESTLIB_DIR) + "/" + variant + "/zorvgame.so";
}

// A temporary folder, removed with everything in it. Death and exit tests run in a re-executed
// child that repeats the test up to its statement; the child finds the folder its parent made at
// the same point through an environment variable (named after the test and the folder's place in
// it), so both work on the same files and only the parent removes them.
struct TempDir {
    std::string path, key;
    std::optional<zvt::TempDir> own;  // set in the process that made the folder
    TempDir() {
        static std::map<std::string, int> counters;
        const ::testing::TestInfo* ti = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string scope = ti ? std::string(ti->test_suite_name()) + "_" + ti->name() : "suite";
        key = "ZV_GUEST_TMP_" + scope + "_" + std::to_string(counters[scope]++);
        for (char& c : key)
            if (!isalnum((unsigned char)c)) c = '_';
        if (const char* p = getenv(key.c_str())) {
            path = p;
            return;
        }
        own.emplace(nullptr, "zv_guest_");
        path = own->path;
        setenv(key.c_str(), path.c_str(), 1);
    }
    ~TempDir() {
        if (own) unsetenv(key.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A game folder whose exefs/main carries the test build ID.
inline void make_exefs_main(const std::string& game) {
    std::filesystem::create_directories(game + "/exefs");
    std::string hdr(96, '\0');
    memcpy(&hdr[0], "NSO0", 4);
    memcpy(&hdr[0x40], k_build_id, 8);
    write_file(game + "/exefs/main", hdr);
}

// Places a test library variant in the game folder, with an ".id" file of the given content
// (none when id is null).
inline void place_lib(const std::string& game, const char* variant, const char* id) {
    std::filesystem::copy_file(lib_variant(variant), game + "/zorvgame.so.tmp",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(game + "/zorvgame.so.tmp", game + "/zorvgame.so");
    if (id) write_file(game + "/zorvgame.so.id", id);
}

}  // namespace guest_test
