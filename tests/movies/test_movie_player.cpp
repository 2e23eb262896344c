// The movie player as the game drives it: objects made through the HLE rows, virtual slots called
// through their stubs, on clips the test encodes itself, compared with bare FFmpeg reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "media/input.h"
#include "guest/code/loader.h"
#include "plat/log.h"
#include "core/settings.h"
#include "tests/movies/movie_test_util.h"

using namespace movie_test;

// The test program stands in for the game's module (its event functions) and for the buttons.
namespace {
// Held at file scope so that a test presses or releases a button by plain assignment. The value
// stays until it is assigned again, which is how a held button is modelled.
u64 g_buttons = 0;
}
// Only the two event functions resolve, each to what hle_register returns for a host function. Any
// other name gives 0, so code under test that looks up a further symbol needs another line here.
u64 loader_find_symbol(const char* name) {
    if (strcmp(name, "_ZN2nn2os11SignalEventEPNS0_9EventTypeE") == 0) return hle_register("test SignalEvent", signal_event);
    if (strcmp(name, "_ZN2nn2os10ClearEventEPNS0_9EventTypeE") == 0) return hle_register("test ClearEvent", clear_event);
    return 0;
}
u64 input_buttons_now() { return g_buttons; }

namespace {

struct MoviePlayer : ::testing::Test {
    void SetUp() override {
        zvt::reserve_guest();
        clips();
        // TrackFormatsDescribeTheStreams switches this off and doesn't restore it, so each test
        // has to begin by turning it on again.
        g_settings.movie_audio = true;
        g_buttons = 0;
        g_events.watched = nullptr;
    }
    void TearDown() override {
        g_events.watched = nullptr;
        destroy_media_data();
        movie_reset();
    }
};

// Without a status pointer, a nonzero answer from the set-source slot fails the test. With one,
// the answer is only handed back, so a caller that expects a refusal can check it. The extractor
// is returned in both cases, even when it has no source.
u64 open(const char* game_path, u64* status = nullptr) {
    u64 ex = new_extractor();
    u64 r = vcall(ex, EX_SET_SOURCE, 0, (u64)(uintptr_t)game_path);
    if (status) *status = r;
    else EXPECT_EQ(r, 0u) << game_path;
    return ex;
}

// The slot answers through guest memory, so a cell is allocated for it on each call and only its
// low 32 bits are read.
int track_count(u64 ex) {
    u64 n = hle_alloc(8);
    vcall(ex, EX_TRACK_COUNT, n);
    return *g<i32>(n);
}

void select_all(u64 ex) {
    for (int i = 0; i < track_count(ex); i++) vcall(ex, EX_SELECT, (u64)i);
}

// Every sample through slots 9, 10, 12 and 11, as the game reads them.
std::vector<Sample> guest_read(u64 ex) {
    // The tests select the tracks before calling this. The single 1 MiB data block is reused for
    // each sample, which is why the bytes are copied into the result before the next read
    // overwrites them.
    std::vector<Sample> out;
    u64 track = hle_alloc(8), time = hle_alloc(8), data = hle_alloc(1 << 20), b = new_buffer();
    for (;;) {
        // A nonzero status here is the only way out of the loop: it means no current sample is
        // left.
        if (vcall(ex, EX_SAMPLE_TRACK, track) != 0) break;
        // The buffer is constructed again on each pass, so that a read starts with the full 1 MiB
        // and not with the size the previous sample left.
        call_row("_ZN5movie6BufferC1EPvm", b, data, 1 << 20);
        EXPECT_EQ(vcall(ex, EX_READ, b), 0u);
        EXPECT_EQ(vcall(ex, EX_SAMPLE_TIME, time), 0u);
        const MovieBuffer* mb = g<MovieBuffer>(b);
        const u8* p = g<u8>(mb->data);
        out.push_back(Sample{(int)*g<u64>(track), std::vector<uint8_t>(p, p + mb->size), *g<i64>(time)});
        // Track, data and time all refer to the current sample, so the step forward comes last.
        // Without it the loop would read the same sample for ever.
        vcall(ex, EX_ADVANCE);
    }
    return out;
}

TEST_F(MoviePlayer, TheValueClassesKeepWhatTheGameStores) {
    // c is already constructed because it is the target of an assignment, while d is bare memory
    // for the copy constructor to fill.
    u64 b = new_buffer(), c = new_buffer(), d = hle_alloc(40);
    call_row("_ZN5movie6BufferC1Em", b, 100);
    const MovieBuffer* mb = g<MovieBuffer>(b);
    ASSERT_NE(mb->data, 0u);
    EXPECT_EQ(std::count(g<u8>(mb->data), g<u8>(mb->data) + 100, 0), 100) << "a zeroed allocation";
    u64 other = hle_alloc(16);
    call_row("_ZN5movie6Buffer8SetRangeEii", b, 8, 50);
    // Replacing the data and capacity has to leave the range alone: offset 8 and size 50 are still
    // expected below, although the capacity is now 16.
    call_row("_ZN5movie6Buffer18SetDataAndCapacityEPvm", b, other, 16);
    call_row("_ZN5movie6Buffer12SetInt64DataEl", b, (u64)-5);
    call_row("_ZN5movie6Buffer13SetUint32DataEj", b, 0xFFFFFFFFu);
    // The cast passes 0xFFFFFFF9 with the upper half zero, so the setter must take the low 32 bits
    // as signed to read back as -7. The 64-bit and unsigned values set just before must survive
    // it, as each has its own storage.
    call_row("_ZN5movie6Buffer12SetInt32DataEi", b, (u64)(u32)-7);
    struct Get {
        const char* row;
        u64 want;
    };
    for (Get q : {Get{"_ZNK5movie6Buffer4BaseEv", other}, Get{"_ZNK5movie6Buffer4SizeEv", 50},
                  Get{"_ZNK5movie6Buffer6OffsetEv", 8}, Get{"_ZNK5movie6Buffer8CapacityEv", 16},
                  Get{"_ZNK5movie6Buffer12GetInt64DataEv", (u64)-5}, Get{"_ZNK5movie6Buffer13GetUint32DataEv", 0xFFFFFFFFu}})
        EXPECT_EQ(call_row(q.row, b), q.want) << q.row;
    EXPECT_EQ(mb->side_i32, -7);
    call_row("_ZN5movie6BufferC1ERKS0_", d, b);
    call_row("_ZN5movie6BufferaSERKS0_", c, b);
    // A byte-for-byte match includes the data pointer, so a copied buffer refers to the same
    // memory as its source, unlike a copied MediaData.
    EXPECT_EQ(memcmp(g<u8>(d), g<u8>(b), 40), 0);
    EXPECT_EQ(memcmp(g<u8>(c), g<u8>(b), 40), 0);
    EXPECT_EQ(call_row("_ZN5movie17GetThreadPriorityEv", 0), 16u);

    // A MediaData holds 32 keys; a key set again is overwritten; a copy owns its strings.
    u64 md = new_media_data(), copy = hle_alloc(8);
    MediaDataRecord* r = movie_media_of(md);
    // Keys k0 to k31 fill the table and k32 finds no room. The two sets after the loop hit
    // existing keys, so they work on the full table and the count stays at 32, even where k4
    // changes from a number to a string.
    for (int i = 0; i < 33; i++) movie_media_set_int(r, ("k" + std::to_string(i)).c_str(), i);
    movie_media_set_int(r, "k3", 33);
    movie_media_set_str(r, "k4", "four");
    EXPECT_EQ(r->count, 32u);
    EXPECT_EQ(find_int(md, "k3"), 33);
    EXPECT_EQ(find_str(md, "k4"), "four");
    u64 out = hle_alloc(8);
    auto has_int = [&](const char* key) {
        return call_row("_ZNK5movie9MediaData9FindInt32EPKcPi", md, (u64)(uintptr_t)key, out) == 1;
    };
    EXPECT_FALSE(has_int("k4")) << "now a string";
    EXPECT_FALSE(has_int("k32")) << "the 33rd key is not added";
    EXPECT_TRUE(has_int("k31"));
    call_row("_ZN5movie9MediaDataC1ERKS0_", copy, md);
    // This copy was constructed in raw memory and not by new_media_data, so it is listed by hand.
    g_media_data.push_back(copy);
    EXPECT_EQ(find_str(copy, "k4"), "four");
    // Compares the pointers, not the text, since equal text would not tell an owned string from a
    // shared one.
    EXPECT_NE(movie_media_find(movie_media_of(copy), "k4", MEDIA_STRING)->str,
              movie_media_find(r, "k4", MEDIA_STRING)->str);
    call_row("_ZN5movie9MediaData5ClearEv", md);
    EXPECT_EQ(r->count, 0u);
    EXPECT_EQ(find_str(copy, "k4"), "four") << "the copy outlives the source's strings";
}

TEST_F(MoviePlayer, SamplesAndTimesEqualABareDemux) {
    for (const char* rel : {"movie/x.webm", "movie/avc.mp4", "movie/surround.webm"}) {
        SCOPED_TRACE(rel);
        std::string game = std::string("rom:/") + rel;
        u64 ex = open(game.c_str());
        select_all(ex);
        std::vector<Sample> want = bare_read(clips().path(rel), true);
        // Two empty lists would compare equal, so a reference read that yields nothing must stop
        // the test here.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(guest_read(ex) == want);
        // Past the end nothing more comes, until a seek to the start.
        u64 time = hle_alloc(8);
        EXPECT_EQ(vcall(ex, EX_SAMPLE_TIME, time), 1u);
        EXPECT_EQ(vcall(ex, EX_SEEK, 0), 0u);
        EXPECT_EQ(vcall(ex, EX_SAMPLE_TIME, time), 0u);
        // Times are in microseconds. The first sample after the seek may lie up to 0.1 s in, as it
        // need not be stamped exactly 0.
        EXPECT_LT(*g<i64>(time), 100000) << "back at the start";
    }
}

TEST_F(MoviePlayer, ASampleLargerThanTheBufferIsCutAndMissingSlotsAnswerSuccess) {
    u64 ex = open("rom:/movie/x.webm");
    select_all(ex);
    u64 b = new_buffer(), data = hle_alloc(64);
    // The buffer declares 16 bytes, fewer than the first sample holds. The read still answers 0,
    // with the size cut to 16 and the shortfall reported only in the log.
    call_row("_ZN5movie6BufferC1EPvm", b, data, 16);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vcall(ex, EX_READ, b), 0u);
    // Slot 2 stands for a slot with no implementation: it logs the call and answers 0. Capture
    // began before both calls because both messages are checked.
    EXPECT_EQ(vcall(ex, 2), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g<MovieBuffer>(b)->size, 16u);
    EXPECT_NE(log.find("> buffer 16"), std::string::npos) << log;
    EXPECT_NE(log.find("[movie] unimplemented virtual (lr="), std::string::npos) << log;
}

TEST_F(MoviePlayer, TrackFormatsDescribeTheStreams) {
    u64 ex = open("rom:/movie/avc.mp4");
    ASSERT_EQ(track_count(ex), 2);
    u64 md = new_media_data();
    ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, 0, md), 0u);
    EXPECT_EQ(find_str(md, "mime"), "video/avc");
    EXPECT_EQ(find_int(md, "width"), 1000);
    EXPECT_EQ(find_int(md, "height"), 562);
    EXPECT_EQ(find_int(md, "frame-rate"), 15);
    i64 duration = find_int(md, "durationUs");
    EXPECT_GT(duration, 1000000);
    u64 cached = hle_alloc(8), total = hle_alloc(8);
    EXPECT_EQ(vcall(ex, EX_DURATION, cached, total), 0u);
    EXPECT_EQ(*g<u64>(cached), 1u);
    EXPECT_EQ(*g<u64>(total), (u64)duration);
    ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, 1, md), 0u);
    EXPECT_EQ(find_str(md, "mime"), "audio/mp4a-latm");
    EXPECT_EQ(find_int(md, "sample-rate"), 48000);
    EXPECT_EQ(find_int(md, "channel-count"), 2);
    // A string entry is not found as a number.
    u64 out = hle_alloc(8);
    EXPECT_EQ(call_row("_ZNK5movie9MediaData9FindInt32EPKcPi", md, (u64)(uintptr_t) "mime", out), 0u);
    // The clip has tracks 0 and 1, so index 2 is out of range. The failed call must also leave no
    // mime behind from the audio track that md described just before.
    EXPECT_EQ(vcall(ex, EX_TRACK_FORMAT, 2, md), 1u);
    EXPECT_EQ(find_str(md, "mime"), "");

    ex = open("rom:/movie/x.webm");
    ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, 0, md), 0u);
    EXPECT_EQ(find_str(md, "mime"), "video/x-vnd.on2.vp9");
    ASSERT_EQ(vcall(ex, EX_TRACK_FORMAT, 1, md), 0u);
    EXPECT_EQ(find_str(md, "mime"), "audio/vorbis");

    g_settings.movie_audio = false;
    // The same clip gave a Vorbis format for track 1 above, so the count of 1 comes from the
    // setting and not from the clip.
    ex = open("rom:/movie/x.webm");
    EXPECT_EQ(track_count(ex), 1) << "without movie sound only the picture is offered";
}

TEST_F(MoviePlayer, PathsMapIntoTheRomfsAndClimbingOutIsRefused) {
    struct Case {
        const char* game;
        const char* host;  // null: refused
    };
    const Case cases[] = {
        {"rom:/movie/opening.webm", "R/movie/opening.webm"},
        {"movie/x.webm", "R/movie/x.webm"},
        {"data:/a/b.webm", "R/a/b.webm"},
        {"rom:/../secret.webm", nullptr},
        {"rom:/movie/../../secret.webm", nullptr},
        {"..", nullptr},
        {"/etc/passwd", nullptr},
        {"rom://etc/passwd", nullptr},
        {"rom:/C:/x.webm", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.game);
        char out[64];
        bool ok = movie_map_path("R", c.game, out, sizeof out);
        EXPECT_EQ(ok, c.host != nullptr);
        // The second condition keeps a null host from reaching the string comparison when a path
        // that should be refused was mapped; the expectation above has already recorded that
        // failure.
        if (ok && c.host) {
            EXPECT_STREQ(out, c.host);
        }
    }
    // Through the slot: the file outside the romfs exists, and still is not opened.
    std::string outside = clips().dir.path + "/secret.webm";
    // A real, playable clip is placed there, so the failed open can't be explained by a missing or
    // broken file.
    std::filesystem::copy_file(clips().path("movie/x.webm"), outside, std::filesystem::copy_options::overwrite_existing);
    testing::internal::CaptureStderr();
    u64 status = 0;
    u64 ex = open("rom:/../secret.webm", &status);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(track_count(ex), 0);
    EXPECT_NE(log.find("[movie] refusing movie path rom:/../secret.webm"), std::string::npos) << log;
    char tiny[8];
    // A mapped path that doesn't fit in the output, here 8 bytes, is reported as a failure and not
    // returned truncated.
    EXPECT_FALSE(movie_map_path("R", "movie/too-long-for-the-buffer.webm", tiny, sizeof tiny));
}

TEST_F(MoviePlayer, PressingADuringTheOpeningMovieInjectsPlusAndSkipsToItsEnd) {
    struct Case {
        const char* game;
        bool seeks;
    };
    // Both paths count as the opening movie, but only the first clip is long enough to be sought.
    // The second shows that the button press still injects Plus when no seek follows.
    for (Case c : {Case{"rom:/movie/opening.webm", true}, Case{"rom:/short/movie/opening.webm", false}}) {
        SCOPED_TRACE(c.game);
        // SetUp runs once for the whole test, so the second case would otherwise inherit the
        // injected Plus and the held A from the first, and its press would not be a new one.
        __atomic_store_n(&g_inject_plus, 0, __ATOMIC_RELAXED);
        g_buttons = 0;
        u64 ex = open(c.game);
        select_all(ex);
        u64 time = hle_alloc(8);
        ASSERT_EQ(vcall(ex, EX_SAMPLE_TIME, time), 0u);
        EXPECT_TRUE(movie_opening_playing());
        g_buttons = INPUT_A;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; i++) {  // held: one press
            vcall(ex, EX_ADVANCE);
            ASSERT_EQ(vcall(ex, EX_SAMPLE_TIME, time), 0u);
            // The press is noticed at once, but the position must still be within the first half
            // second, so these steps are ordinary advances and not the skip.
            EXPECT_LT(*g<i64>(time), 500000);
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(__atomic_load_n(&g_inject_plus, __ATOMIC_RELAXED), 1);
        size_t first = log.find("[movie] opening: A/B/+ -> Plus (skip)");
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find("[movie] opening: A/B/+", first + 1), std::string::npos) << "holding A triggers once";
        // The skip waits half a second of real time.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // The skip shows up on the first advance after the wait. In the long clip the time jumps
        // to at least 1000000, while in the short one it stays below 800000.
        vcall(ex, EX_ADVANCE);
        ASSERT_EQ(vcall(ex, EX_SAMPLE_TIME, time), 0u);
        if (c.seeks) EXPECT_GE(*g<i64>(time), 1000000) << "jumped to half a second before the end";
        else EXPECT_LT(*g<i64>(time), 800000) << "a movie of 0.8 s is not sought";
        // After the seek the opening no longer counts as playing; the short movie, which was not
        // sought, still does.
        EXPECT_EQ(movie_opening_playing(), !c.seeks);
        vcall(ex, 0);
    }
}

}  // namespace
