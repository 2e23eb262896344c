// The software keyboard against a text entry that answers as scripted: what the game gets back for
// every way the entry can end. This program supplies its own text entry in place of the menu's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/hle/hle.h"
#include "guest/hle/services/services.h"
#include "tests/guest/ipc_test_util.h"

using namespace ipct;

namespace {

// What the next text entry does: its answer and the text it writes (nullptr: leaves the buffer).
int g_answer = 0;
const char* g_typed = nullptr;

}  // namespace

int scripted_entry(const char*, int, char* out, int out_size) {
    if (g_typed) snprintf(out, (size_t)out_size, "%s", g_typed);
    return g_answer;
}
const bool g_entry_set = (swkbd_set_entry(scripted_entry), true);

namespace {

using Swkbd = IpcTest;

TEST_F(Swkbd, WhatTheGameGetsBack) {
    const u64 arg = SCRATCH, work = SCRATCH + 0x1000, out_rec = SCRATCH + 0x800, out = SCRATCH + 0x900;
    keyboard_args(arg, 10, work, 0x20, {'Z', 'o', 'r', 'v'}, out_rec, out, 16);
    GuestFn fn = hle_lookup_impl("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE");
    ASSERT_NE(fn, nullptr);

    struct Case {
        const char* what;
        int answer;
        const char* typed;
        const char* result;
        const char* log;
    } cases[] = {
        {"confirmed", 1, "Epona", "Epona", "entered \"Epona\""},
        {"confirmed but empty", 1, "", "Zorv", "cancelled \"Zorv\""},
        {"cancelled", 0, nullptr, "Zorv", "cancelled \"Zorv\""},
        {"cancelled after typing", 0, "Half", "Zorv", "cancelled \"Zorv\""},
    };
    for (const Case& c : cases) {
        g_answer = c.answer;
        g_typed = c.typed;
        memset(reinterpret_cast<void*>(out), 0xEE, 16);
        GuestCpu cpu{};
        cpu.x[0] = out_rec;
        cpu.x[1] = arg;
        testing::internal::CaptureStderr();
        fn(&cpu);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(cpu.x[0], 0u) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out)), c.result) << c.what;
        EXPECT_EQ(*scratch(0x900 + 15), 0) << c.what << ": the rest of the buffer is zeroed";
        EXPECT_NE(err.find(c.log), std::string::npos) << c.what << "\n" << err;
    }
}

}  // namespace
