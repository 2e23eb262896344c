// launcher_play_seed may be called from any thread while the launcher's frames take it: each
// request is taken once. (The ThreadSanitizer tree sees a plain flag's race here.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/launcher.h"

namespace {

TEST(LauncherSeed, ARequestIsTakenOnce) {
    while (launcher_take_play_seed()) {
    }
    EXPECT_FALSE(launcher_take_play_seed());
    launcher_play_seed();
    EXPECT_TRUE(launcher_take_play_seed());
    EXPECT_FALSE(launcher_take_play_seed());
}

TEST(LauncherSeed, RequestsFromAnotherThreadReachTheFrames) {
    while (launcher_take_play_seed()) {
    }
    constexpr int ROUNDS = 2000;
    std::atomic<int> answered{0};
    std::thread host([&] {
        for (int i = 0; i < ROUNDS; i++) {
            launcher_play_seed();
            // Each request waits until a frame took it, so none is merged with the next.
            while (answered.load() == i) std::this_thread::yield();
        }
    });
    int taken = 0;
    while (taken < ROUNDS) {
        if (launcher_take_play_seed()) answered.store(++taken);
        else std::this_thread::yield();
    }
    host.join();
    EXPECT_EQ(taken, ROUNDS);
    EXPECT_FALSE(launcher_take_play_seed());
}

}  // namespace
