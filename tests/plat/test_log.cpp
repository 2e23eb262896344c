/*
 * Checks the log helpers by calling them in this process: two tests compare captured standard
 * error, and the last feeds environment values to the flag reader.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plat/log.h"

namespace {

std::string capture(void (*fn)()) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Log, CappedSiteStopsAfterItsLimit) {
    std::string out = capture([] {
        for (int i = 0; i < 10; i++) RT_LOG_CAPPED(3, "[test] line %d\n", i);
    });
    EXPECT_EQ(out, "[test] line 0\n[test] line 1\n[test] line 2\n");
}

TEST(Log, OverlongLineIsCutButStillEndsTheLine) {
    std::string out = capture([] { rt_log("[test] %s\n", std::string(5000, 'x').c_str()); });
    // The 2047 bytes include the newline, so the cut takes from the 5000 characters and the line
    // end survives.
    EXPECT_EQ(out.size(), 2047u);
    EXPECT_EQ(out.back(), '\n');
}

TEST(Log, EnvFlagTreatsZeroAndEmptyAsOff) {
    struct Case { const char* value; bool on; } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        if (c.value) setenv("YQVUZURA_TEST_FLAG", c.value, 1); else unsetenv("YQVUZURA_TEST_FLAG");
        // A fresh -1 for each case keeps an earlier value's answer from carrying over.
        int cache = -1;
        EXPECT_EQ(rt_env_flag(&cache, "YQVUZURA_TEST_FLAG"), c.on) << (c.value ? c.value : "(unset)");
    }
}
