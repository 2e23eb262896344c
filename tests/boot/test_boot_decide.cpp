// Start-up decisions as pure functions: the start screen, "main.npdm", scripted reboots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "boot/boot_loop.h"
#include "tests/boot/boot_test_util.h"

namespace {

struct EnvGuard {
    std::vector<std::string> names{"YQVUZURA_NO_LAUNCHER", "YQVUZURA_INPUT", "YQVUZURA_FORCE_LAUNCHER",
                                   "YQVUZURA_REBOOT_AT"};
    EnvGuard() { for (auto& n : names) unsetenv(n.c_str()); }
    ~EnvGuard() { for (auto& n : names) unsetenv(n.c_str()); }
};

enum Outcome { BOOT, START_SCREEN, EXIT_3 };

// What the first pass of the boot loop does, from the switches and arguments.
Outcome first_boot(const std::vector<const char*>& argv, const char* key) {
    BootArgs a = boot_parse_args((int)argv.size(), argv.data());
    StartScreen s = boot_start_screen(a.play, key, getenv("YQVUZURA_FORCE_LAUNCHER") != nullptr);
    if (a.no_launcher && s.show) return EXIT_3;
    return s.show ? START_SCREEN : BOOT;
}

}  // namespace

TEST(BootDecide, StartScreenOverSwitchesAndArguments) {
    struct Case {
        std::vector<const char*> env;
        std::vector<const char*> argv;
        const char* key;  // the recognised version's key, null for unrecognised files
        Outcome first;
        bool allowed;     // a return to the start screen shows it
    } cases[] = {
        // The supported game boots directly and never returns to the start screen...
        {{}, {"zorvrecomp"}, "zorv", BOOT, false},
        {{"YQVUZURA_NO_LAUNCHER=1"}, {"zorvrecomp"}, "zorv", BOOT, false},
        // ...unless the start screen is forced, which "--play" still overrides.
        {{"YQVUZURA_FORCE_LAUNCHER=1"}, {"zorvrecomp"}, "zorv", START_SCREEN, true},
        {{"YQVUZURA_FORCE_LAUNCHER=1"}, {"zorvrecomp", "--play"}, "zorv", BOOT, true},
        {{"YQVUZURA_FORCE_LAUNCHER=1", "YQVUZURA_INPUT=keys.txt"}, {"zorvrecomp"}, "zorv", START_SCREEN, true},
        {{"YQVUZURA_FORCE_LAUNCHER=1", "YQVUZURA_NO_LAUNCHER=1"}, {"zorvrecomp"}, "zorv", EXIT_3, true},
        {{"YQVUZURA_FORCE_LAUNCHER=1", "YQVUZURA_NO_LAUNCHER=0"}, {"zorvrecomp"}, "zorv", START_SCREEN, true},
        // Files that are not recognised go to the start screen unless play is asked for.
        {{}, {"zorvrecomp"}, nullptr, START_SCREEN, true},
        {{}, {"zorvrecomp", "-x", "--play"}, nullptr, BOOT, true},
        {{"YQVUZURA_INPUT=keys.txt"}, {"zorvrecomp"}, nullptr, BOOT, true},
        {{"YQVUZURA_NO_LAUNCHER=1"}, {"zorvrecomp"}, nullptr, BOOT, true},
        {{"YQVUZURA_NO_LAUNCHER=1", "YQVUZURA_FORCE_LAUNCHER="}, {"zorvrecomp"}, nullptr, EXIT_3, true},
        // Another version key is treated like unrecognised files.
        {{}, {"zorvrecomp"}, "zorv-demo", START_SCREEN, true},
    };
    for (const Case& c : cases) {
        EnvGuard g;
        std::string where;
        for (const char* e : c.env) {
            putenv(const_cast<char*>(e));
            where += std::string(e) + " ";
        }
        for (const char* a : c.argv) where += std::string(a) + " ";
        where += c.key ? c.key : "(unrecognised)";
        EXPECT_EQ(first_boot(c.argv, c.key), c.first) << where;
        BootArgs a = boot_parse_args((int)c.argv.size(), c.argv.data());
        EXPECT_EQ(boot_start_screen(a.play, c.key, getenv("YQVUZURA_FORCE_LAUNCHER") != nullptr).allowed, c.allowed)
            << where;
    }
}

TEST(BootDecide, MainNpdm) {
    boot_test::TempDir dir;
    auto meta = [](size_t size, const char* magic) {
        std::vector<unsigned char> b(size, 0);
        if (size >= 4) memcpy(b.data(), magic, 4);
        if (size > 0x0E) b[0x0E] = 49;
        if (size >= 0x18) { b[0x14] = 0x00; b[0x15] = 0x80; b[0x16] = 0x01; b[0x17] = 0x00; }  // 0x18000
        if (size >= 0x20) { b[0x1C] = 0x00; b[0x1D] = 0x00; b[0x1E] = 0x04; b[0x1F] = 0x00; }  // 0x40000
        return b;
    };
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        bool write;
        i32 priority;
        u32 stack;
        bool has_resource;
        u64 resource;
    } cases[] = {
        {"a whole header", meta(128, "META"), true, 49, 0x40000, true, 0x18000},
        {"a longer file: the first 128 bytes count", meta(600, "META"), true, 49, 0x40000, true, 0x18000},
        {"127 bytes", meta(127, "META"), true, 44, 0x100000, false, 0},
        {"another magic", meta(128, "ATEM"), true, 44, 0x100000, false, 0},
        {"empty", {}, true, 44, 0x100000, false, 0},
        {"missing", {}, false, 44, 0x100000, false, 0},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = dir.path + "/main" + std::to_string(i++) + ".npdm";
        if (c.write) {
            FILE* f = fopen(path.c_str(), "wb");
            ASSERT_TRUE(f);
            if (!c.bytes.empty()) fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            fclose(f);
        }
        NpdmInfo n = npdm_read(path.c_str());
        EXPECT_EQ(n.priority, c.priority) << c.what;
        EXPECT_EQ(n.stack, c.stack) << c.what;
        EXPECT_EQ(n.has_resource, c.has_resource) << c.what;
        EXPECT_EQ(n.resource, c.resource) << c.what;
    }
    NpdmInfo none = npdm_read(dir.path.c_str());  // a folder, not a file
    EXPECT_EQ(none.priority, 44);
    EXPECT_FALSE(none.has_resource);
}

// Which frames fire which reboot: each item once, in order, at the first call at or after its
// frame; a malformed item stops the script.
TEST(BootDecide, ScriptedReboots) {
    struct Case {
        const char* script;
        std::vector<u64> frames;  // the calls, in order
        std::vector<int> codes;   // the request after each call (0: none)
    } cases[] = {
        {"300:title,600:boot", {1, 299, 300, 301, 599, 650, 700}, {0, 0, 2, 0, 0, 1, 0}},
        // A late first call fires only the first due item; the next call fires the next.
        {"300:title,600:boot", {1000, 1001, 1002}, {2, 1, 0}},
        {"5:titlex,6:Title,7:x", {5, 6, 7}, {1, 1, 1}},
        {"5:title", {4, 5, 6}, {0, 2, 0}},
        {"5:", {5, 6}, {0, 0}},
        {"x:title,1:boot", {1, 2}, {0, 0}},
        {"-3:boot", {10}, {0}},
        {"2:boot,,3:boot", {2, 3}, {1, 0}},
        {"", {1}, {0}},
    };
    for (const Case& c : cases) {
        EnvGuard g;
        setenv("YQVUZURA_REBOOT_AT", c.script, 1);
        reboot_test_frame_rearm();
        rt_reboot_take();
        for (size_t i = 0; i < c.frames.size(); i++) {
            reboot_test_frame(c.frames[i]);
            EXPECT_EQ(rt_reboot_take(), c.codes[i]) << c.script << " at frame " << c.frames[i];
        }
    }
    // The script is read once: changing the variable later changes nothing.
    EnvGuard g;
    setenv("YQVUZURA_REBOOT_AT", "1:boot", 1);
    reboot_test_frame_rearm();
    reboot_test_frame(0);
    setenv("YQVUZURA_REBOOT_AT", "1:title", 1);
    reboot_test_frame(1);
    EXPECT_EQ(rt_reboot_take(), 1);
    rt_request_reboot(2);
    EXPECT_EQ(rt_reboot_requested(), 2);
    EXPECT_EQ(rt_reboot_take(), 2);
    EXPECT_EQ(rt_reboot_requested(), 0);
}
