// The update check: tag ranks and labels, the walk over an answer, and whole checks against a fake
// curl on PATH (canned answers, failures, oversized and hostile answers, a planted link).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "launcher/update_check.h"
#include "tests/launcher/launcher_test_util.h"

using namespace lt;

namespace {

// Checks how a release tag becomes an offered update, from the smallest step up. Tags turn into
// ranks that put both naming forms on one scale, and the walk over an answer keeps the highest
// rank above the running build's. Whole checks then run update_thread against a scripted curl and
// compare the published tag, the log and the files left behind. They work through environment
// variables and a published tag that stays until a later check overwrites it, so the fixture
// resets the variables around each test.
TEST(UpdateTags, RankOfEveryForm) {
    // With major 0 the rank is minor * 4096 + patch, and beta_N.P counts as v0.N.P: beta_2.1 gives
    // 2 * 4096 + 1 = 8193. v1.0.0 sets bit 48, so even beta_1048575, just under 2^32, stays below
    // it. A patch of 4096 is refused because 2 * 4096 + 4096 would equal the rank of v0.3.0. Tags
    // without a rank give -1, which is below every valid one.
    struct Case {
        const char* tag;
        i64 rank;
    } cases[] = {
        {"v0.2.0", 8192},
        {"beta_2", 8192},
        {"beta_2.1", 8193},
        {"beta_99", 99 * 4096},
        {"beta_2.999", 2 * 4096 + 999},
        {"v0.3.0", 3 * 4096},
        {"v1.0.0", (1LL << 48) + (1LL << 24)},
        {"v1.2.3", (1LL << 48) + (1LL << 24) + 2 * 4096 + 3},
        {"v1.2.3-rc1", -1},
        {"beta_4a", -1},
        {"beta_0", -1},
        {"v0.0.5", -1},
        {"beta_2.0", -1},
        {"beta_1048576", -1},
        {"beta_1048575", 1048575LL * 4096},
        {"v0.2.4096", -1},
        {"beta_", -1},
        {"beta_2.", -1},
        {"", -1},
        {"experimental", -1},
        {"beta_ 5", -1},                  // a blank: "%d" would skip it, the tag charset does not
        {"beta_+5", -1},                  // a sign only "%d" takes
        {"v9.0.0\"", -1},
        {"v9.0.0\x01", -1},
        {"beta_99999999999999999999", -1}, // no overflow into range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(tag_rank(c.tag), c.rank);
    }
    // The order must hold across the two naming forms, not just within one.
    EXPECT_GT(tag_rank("v1.0.0"), tag_rank("beta_99"));
    EXPECT_GT(tag_rank("v0.3.0"), tag_rank("beta_2.999"));
}

TEST(UpdateTags, Labels) {
    // The word flag puts "Version" before plain version numbers and leaves beta names alone.
    // v0.2.1 takes the beta name of equal rank. A form that has no rank, such as beta_2.0, is
    // shown as it stands rather than tidied into "Beta 2".
    struct Case {
        const char* tag;
        bool word;
        const char* label;
    } cases[] = {
        {"beta_3", false, "Beta 3"},
        {"beta_2.1", true, "Beta 2.1"},
        {"v0.2.0", true, "Beta 2"},
        {"v0.2.1", false, "Beta 2.1"},
        {"experimental-20250131abc", false, "Experimental build 2025-01-31"},
        {"experimental", true, "Experimental build"},
        {"test-foo", true, "Test build foo"},
        {"v", true, "Version v"},
        {"v1.2.3", true, "Version 1.2.3"},
        {"v1.2.3", false, "1.2.3"},
        {"beta_2.0", false, "beta_2.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(tag_label(c.tag, c.word), c.label);
    }
}

std::string best_of(const std::string& answer) {
    // The floor is the rank of v0.2.0, 8192, and a tag must exceed it to be returned; with none
    // above it the result is empty.
    return update_best_tag(answer.data(), answer.size(), tag_rank("v0.2.0"));
}

TEST(UpdateTags, TheWalkTakesTheFirstOfTheBestNewerTags) {
    // v0.3.0 and beta_3 both rank 12288, so the "first of equals" row fails if a later equal tag
    // replaces the one already held. The service row puts v1.0.0 ahead of beta_9 and allows blanks
    // on both sides of the colon. Malformed tags are dropped whole, not cut down to their valid
    // start.
    struct Case {
        const char* what;
        std::string answer;
        const char* best;
    } cases[] = {
        {"stand-in list", update_answer_from_tags("beta_1,v0.2.0,beta_3"), "beta_3"},
        {"only this build", update_answer_from_tags("v0.2.0"), ""},
        {"an equal beta", update_answer_from_tags("beta_2"), ""},
        {"empty list", update_answer_from_tags(""), ""},
        {"the kit's asset name", update_answer_from_tags("YQS.Vuvavu-v9.0.0,beta_3"), "beta_3"},
        {"first of equals", "\"tag_name\": \"v0.3.0\", \"tag_name\":\"beta_3\"", "v0.3.0"},
        {"service JSON", "[{\"url\":\"x\",\"tag_name\" :  \"v1.0.0\",\"name\":\"One\"},{\"tag_name\":\"beta_9\"}]",
         "v1.0.0"},
        {"a blank in the tag", "\"tag_name\": \"beta_ 9\"", ""},
        {"an escaped quote", "\"tag_name\": \"v9.0.0\\\"\"", ""},
        {"a control byte", std::string("\"tag_name\": \"v9.0.0\x07\""), ""},
        {"no closing quote", "\"tag_name\": \"v9.0.0", ""},
        {"no colon", "\"tag_name\" \"v9.0.0\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(best_of(c.answer), c.best);
    }
}

// The key is found at every place of a long answer, across the walk's blocks and its tail.
TEST(UpdateTags, TheWalkFindsTheKeyAtEveryOffset) {
    // These fill bytes all occur in the key, and the quote also opens it, so a search by single
    // bytes meets many false starts before the real key.
    for (char fill : {'t', '_', '"'}) {
        for (size_t at = 0; at < 300; at++) {
            // With 0 the tag's closing quote is the last byte of the answer; the larger values
            // move the key further from the end.
            for (size_t after : {0, 1, 40, 100, 200}) {
                std::string a(at, fill);
                a += "\"tag_name\": \"beta_7\"";
                a += std::string(after, '"');
                SCOPED_TRACE(testing::Message() << at << " of " << fill << " before, " << after << " after");
                ASSERT_EQ(best_of(a), "beta_7");
            }
        }
    }
}

// A curl stand-in first on PATH: it records its arguments, prints a canned body and exits with a
// chosen code.
class UpdateCheck : public testing::Test {
protected:
    DataFolder d;
    TempDir bin;
    // Copied before SetUp changes PATH, so TearDown can put it back.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    void SetUp() override {
        // Each argument goes on a line of its own, which lets a test compare the whole command
        // line as one string. The args file appears only if the script ran.
        write_file(bin / "curl",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$ZV_FAKE_CURL_ARGS\"\n"
                   "cat \"$ZV_FAKE_CURL_BODY\"\n"
                   "exit \"$ZV_FAKE_CURL_EXIT\"\n");
        // A PATH search passes over a file that is not executable, and a real curl could run
        // instead.
        chmod((bin / "curl").c_str(), 0755);
        setenv("PATH", (bin.path + ":" + old_path).c_str(), 1);
        setenv("ZV_FAKE_CURL_ARGS", (bin / "args").c_str(), 1);
        setenv("ZV_FAKE_CURL_BODY", (bin / "body").c_str(), 1);
        setenv("ZV_FAKE_CURL_EXIT", "0", 1);
        // A value inherited from the caller's shell would replace the request in every test.
        unsetenv("YQVUZURA_UPDATE_TAGS");
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        for (const char* v : {"ZV_FAKE_CURL_ARGS", "ZV_FAKE_CURL_BODY", "ZV_FAKE_CURL_EXIT", "YQVUZURA_UPDATE_TAGS"})
            unsetenv(v);
    }
    std::string answer_path() const { return d.data + "/cache/releases.json"; }
    // One whole check; returns the published tag and keeps its log.
    std::string check(const std::string& body, int exit_code = 0) {
        write_file(bin / "body", body);
        setenv("ZV_FAKE_CURL_EXIT", std::to_string(exit_code).c_str(), 1);
        testing::internal::CaptureStderr();
        // Called directly instead of on a thread, so the check is complete when it returns and its
        // log can be collected.
        update_thread(nullptr);
        log = testing::internal::GetCapturedStderr();
        return update_tag();
    }
    std::string log;
};

TEST_F(UpdateCheck, CannedReleasesPublishTheBestTagWithThePartsArguments) {
    EXPECT_EQ(check("[{\"tag_name\": \"beta_1\"}, {\"tag_name\": \"v0.3.1\"}, {\"tag_name\": \"beta_3\"}]"), "v0.3.1");
    EXPECT_NE(log.find("[launcher] update available: v0.3.1 (this build v0.2.0)"), std::string::npos) << log;
    EXPECT_FALSE(exists(answer_path()));
    // An exact comparison: an added, dropped or reordered argument fails, and the URL has to come
    // last.
    EXPECT_EQ(read_file(bin / "args"), std::string("-fsSL\n--max-time\n15\n-H\nAccept: application/vnd.github+json\n"
                                                   "-A\nZORVVuzura/v0.2.0\n") +
                                           UPDATE_RELEASES_URL + "\n");
}

TEST_F(UpdateCheck, FailedOrHostileAnswersPublishNothingAndLeaveNoAnswerFile) {
    // 20 MiB of blanks come before a tag that would win, so reading the answer without a limit
    // would publish v9.0.0.
    std::string past_cap(20 << 20, ' ');
    past_cap += "\"tag_name\": \"v9.0.0\"";
    struct Case {
        const char* what;
        std::string body;
        int exit_code;
    } cases[] = {
        {"HTTP error", "{\"tag_name\": \"v9.0.0\"}", 22},
        {"tags past the cap", past_cap, 0},
        {"a blank", "{\"tag_name\": \"v9. 0.0\"}", 0},
        {"a quote", "{\"tag_name\": \"v9.0.0\\\"x\"}", 0},
        {"a control byte", std::string("{\"tag_name\": \"v9.\v0.0\"}"), 0},
        {"a tab", std::string("{\"tag_name\": \"beta_\t9\"}"), 0},
        {"no tags", "{\"message\": \"rate limited\"}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check("[{\"tag_name\": \"v0.9.0\"}]");  // a published tag that each case must overwrite
        ASSERT_EQ(update_tag(), "v0.9.0");
        EXPECT_EQ(check(c.body, c.exit_code), "");
        // A failed check is silent: the launcher writes nothing to stderr about it.
        EXPECT_EQ(log, "");
        EXPECT_FALSE(exists(answer_path()));
    }
}

TEST_F(UpdateCheck, ALinkPlantedAtTheAnswerPathLeavesItsTargetUntouched) {
    write_file(bin / "victim", "keep me");
    // The folder must exist before a link can be placed in it.
    fs::create_directories(d.data + "/cache");
    fs::create_symlink(bin / "victim", answer_path());
    EXPECT_EQ(check("[{\"tag_name\": \"beta_5\"}]"), "beta_5");
    // Writing the answer through the link would have replaced this text with the JSON.
    EXPECT_EQ(read_file(bin / "victim"), "keep me");
    EXPECT_FALSE(exists(answer_path()));
}

TEST_F(UpdateCheck, StandInTagsMakeNoRequest) {
    setenv("YQVUZURA_UPDATE_TAGS", "beta_1,v0.2.0,beta_3", 1);
    EXPECT_EQ(check("[{\"tag_name\": \"v9.0.0\"}]"), "beta_3");
    // No args file means that curl was never started.
    EXPECT_FALSE(exists(bin / "args"));
    setenv("YQVUZURA_UPDATE_TAGS", "", 1);
    EXPECT_EQ(check("[{\"tag_name\": \"v9.0.0\"}]"), "");
    setenv("YQVUZURA_UPDATE_TAGS", "YQS.Vuvavu-v99.0.0", 1);
    EXPECT_EQ(check(""), "");
}

TEST_F(UpdateCheck, AMissingClientPublishesNothing) {
    setenv("PATH", (bin / "nowhere").c_str(), 1);
    EXPECT_EQ(check("[{\"tag_name\": \"v9.0.0\"}]"), "");
    EXPECT_FALSE(exists(answer_path()));
}

}  // namespace
