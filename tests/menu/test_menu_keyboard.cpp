// The console keyboard entry: the UTF-16 cut, and the waiting loop against a fake present that
// answers as a user would, on a presenting thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "menu/menu_keyboard.h"
#include "guest/hle/hle.h"
#include "guest/kernel/kernel.h"
#include "tests/menu/menu_test_util.h"
#include "tests/guest/ipc_test_util.h"

using namespace menu_test;

MENU_TEST_NEIGHBOURS

namespace {

TEST(MenuKeyboard, CutKeepsWholeCharactersUpToTheLimit) {
    struct Case {
        const char* what;
        std::string text;
        int max;
        std::string kept;
        int units;
    } cases[] = {
        {"ASCII over the limit", "abcd", 3, "abc", 3},
        {"2-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9", 2},
        {"3-byte characters", "\xE3\x81\x82\xE3\x81\x84", 5, "\xE3\x81\x82\xE3\x81\x84", 2},
        {"a 4-byte character counts 2", "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3, "a\xF0\x9F\x98\x80", 3},
        {"a 4-byte character that would pass the limit", "ab\xF0\x9F\x98\x80", 3, "ab", 2},
        {"a continuation byte cannot lead", "ab\x80" "cd", 8, "ab", 2},
        {"C0 and C1 are overlong leads", "a\xC0\xAF" "b", 8, "a", 1},
        {"F5 leads nothing", "a\xF5\x80\x80\x80", 8, "a", 1},
        {"E0 needs A0..BF second", "a\xE0\x80\x80", 8, "a", 1},
        {"ED refuses surrogates", "a\xED\xA0\x80", 8, "a", 1},
        {"ED 9F is fine", "a\xED\x9F\xBF", 8, "a\xED\x9F\xBF", 2},
        {"F0 needs 90..BF second", "a\xF0\x8F\xBF\xBF", 8, "a", 1},
        {"F4 stops at 8F", "a\xF4\x90\x80\x80", 8, "a", 1},
        {"a bad third byte", "a\xE3\x81" "b", 8, "a", 1},
        {"a truncated tail", "ab\xE3\x81", 8, "ab", 2},
        {"a truncated 4-byte tail", "ab\xF0\x9F\x98", 8, "ab", 2},
        {"empty", "", 8, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[96] = {};
        memcpy(buf, c.text.data(), c.text.size());
        EXPECT_EQ(kbd_cut_text(buf, sizeof buf, c.max), c.units);
        EXPECT_EQ(std::string(buf), c.kept);
    }
    // A full buffer without a NUL is cut inside it.
    char full[4];
    memcpy(full, "abcd", 4);
    EXPECT_EQ(kbd_cut_text(full, 4, 8), 4);
}

// A presenting thread: each present the game thread asks for runs `frame` there, as the render
// queue would, and returns at once.
struct FakePresenter {
    std::mutex m;
    std::condition_variable cv;
    int asked = 0;
    bool stop = false;
    std::function<void(int)> frame;
    std::thread t;

    FakePresenter() {
        t = std::thread([this] {
            int done = 0;
            for (;;) {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return stop || asked > done; });
                if (stop) return;
                lock.unlock();
                frame(done++);
            }
        });
    }
    ~FakePresenter() {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        t.join();
    }
    void ask() {
        {
            std::lock_guard<std::mutex> lock(m);
            asked++;
        }
        cv.notify_all();
    }
};

FakePresenter* g_presenter;
void represent() { g_presenter->ask(); }

// A frame as the menu draws it: marks itself, reads the state once, and edits the text only when
// the entry typed at its start.
void user_frame(const std::function<void(char*)>& edit) {
    kbd_frame_begin();
    if (menu_kbd() == KBD_TYPING) edit(kbd_text());
    kbd_frame_end();
}

struct EntryResult {
    int result;
    std::string out;
};

EntryResult run_entry(const char* initial, int max, const std::function<void(int)>& frame) {
    FakePresenter p;
    p.frame = frame;
    g_presenter = &p;
    kbd_set_represent(represent);
    char out[96];
    memset(out, 'x', sizeof out);
    out[95] = 0;
    EntryResult r;
    r.result = menu_keyboard_run(initial, max, out, sizeof out);
    r.out = out;
    kbd_set_represent(nullptr);
    return r;
}

TEST(MenuKeyboard, TheEntryEndsAsTheUserAnswers) {
    const std::string untouched(95, 'x');
    struct Case {
        const char* what;
        const char* initial;
        int max;
        const char* typed;  // the text the user leaves in the field
        int answer;         // the state the user's key sets
        int result;
        std::string out;
    } cases[] = {
        {"confirmed", "Zorv", 10, "Epona", KBD_CONFIRMED, 1, "Epona"},
        {"cancelled", "Zorv", 10, "Epona", KBD_CANCELLED, 0, untouched},
        {"confirmed empty counts as cancelled", "Zorv", 10, "", KBD_CONFIRMED, 0, untouched},
        {"a limit of 3", "", 3, "abcd", KBD_CONFIRMED, 1, "abc"},
        {"a limit of 0 is 8", "", 0, "abcdefghij", KBD_CONFIRMED, 1, "abcdefgh"},
        {"a limit of 24 is 8", "", 24, "abcdefghij", KBD_CONFIRMED, 1, "abcdefgh"},
        {"a limit of 23 stays", "", 23, "abcdefghijklmnopqrstuvwxyz", KBD_CONFIRMED, 1, "abcdefghijklmnopqrstuvw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_all();
        EntryResult r = run_entry(c.initial, c.max, [&](int n) {
            user_frame([&](char* text) {
                if (n == 0) {
                    EXPECT_STREQ(text, c.initial);
                }
                snprintf(text, 96, "%s", c.typed);
                if (n == 2) menu_kbd_exchange(c.answer);
            });
        });
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(menu_kbd(), KBD_IDLE);
        EXPECT_EQ(g_calls.input_resets, 2);
    }
}

TEST(MenuKeyboard, AnInitialTextIsCutTo95Bytes) {
    reset_all();
    std::string initial(120, 'n');
    std::string seen;
    run_entry(initial.c_str(), 8, [&](int) {
        user_frame([&](char* text) {
            seen = text;
            menu_kbd_exchange(KBD_CANCELLED);
        });
    });
    EXPECT_EQ(seen.size(), 95u);
}

TEST(MenuKeyboard, TheGameIsLetGoWhenItIsTornDown) {
    reset_all();
    EntryResult r = run_entry("Zorv", 10, [&](int n) {
        user_frame([&](char* text) {
            snprintf(text, 96, "Half");
            if (n == 1) __atomic_store_n(&g_rt_unwind, 1, __ATOMIC_RELEASE);
        });
    });
    __atomic_store_n(&g_rt_unwind, 0, __ATOMIC_RELEASE);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(menu_kbd(), KBD_IDLE);
}

// The frame that saw the entry typing is still writing the text when the user's Return arrives;
// the game thread must not copy the text before that frame is done with it.
TEST(MenuKeyboard, TheTextIsCopiedOnlyAfterTheConfirmingFrameFinished) {
    reset_all();
    std::mutex m;
    std::condition_variable cv;
    bool game_returned = false;
    FakePresenter p;
    p.frame = [&](int n) {
        if (n > 0) return;
        user_frame([&](char* text) {
            snprintf(text, 96, "Ep");
            menu_kbd_exchange(KBD_CONFIRMED);  // the main thread's Return, mid-frame
            // Give a game thread that does not wait every chance to copy the half-written text.
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return game_returned; });
            snprintf(text, 96, "Epona");
        });
    };
    g_presenter = &p;
    kbd_set_represent(represent);
    char out[96] = {};
    int result = menu_keyboard_run("", 10, out, sizeof out);
    {
        std::lock_guard<std::mutex> lock(m);
        game_returned = true;
    }
    cv.notify_all();
    kbd_set_represent(nullptr);
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(out, "Epona");
}

TEST(MenuKeyboard, TheAutomaticTextIsConfirmedAtOnce) {
    reset_all();
    setenv("YQVUZURA_KBD_AUTO", "Linkmaster-of-names", 1);
    EntryResult r = run_entry("Zorv", 10, [](int) { ADD_FAILURE() << "no frame is needed"; });
    unsetenv("YQVUZURA_KBD_AUTO");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "Linkmaster");  // cut to the game's limit
}

// The game's software keyboard reaches the menu's entry once the menu is installed.
using MenuSwkbd = ipct::IpcTest;

TEST_F(MenuSwkbd, TheGameGetsTheAutomaticText) {
    reset_all();
    menu_install();
    kbd_set_represent(nullptr);
    const u64 arg = ipct::SCRATCH, work = ipct::SCRATCH + 0x1000, out_rec = ipct::SCRATCH + 0x800,
              out = ipct::SCRATCH + 0x900;
    ipct::keyboard_args(arg, 10, work, 0x20, {'Z', 'o', 'r', 'v'}, out_rec, out, 16);
    GuestFn fn = hle_lookup_impl("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE");
    ASSERT_NE(fn, nullptr);
    setenv("YQVUZURA_KBD_AUTO", "Linkmaster-of-names", 1);
    testing::internal::CaptureStderr();
    GuestCpu cpu{};
    cpu.x[0] = out_rec;
    cpu.x[1] = arg;
    fn(&cpu);
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("YQVUZURA_KBD_AUTO");
    EXPECT_NE(err.find("entered \"Linkmaster\""), std::string::npos) << err;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out)), "Linkmaster");
}

}  // namespace
