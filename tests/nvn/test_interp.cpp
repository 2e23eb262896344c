// Frame interpolation's tapes through the executor's real hooks: recording limits, the command copy
// a replay runs from, replay lookups, the free guard, draw matching and each kind of cut.
#include <atomic>
#include <future>
#include <thread>

#include <unistd.h>

#include "../gpu/exec_test_util.h"
#include "../test_util.h"
#include "interp_test_util.h"

// Takes times in nanoseconds and gives seconds: now 10'000'000'000 with a last line at
// 7'000'000'000 gives 3.
double interp_stats_interval(u64 now, u64 last_line, double every);

namespace {

using namespace std::chrono_literals;

// ---- Recording -----------------------------------------------------------------------------------

TEST_F(InterpTest, SnapshotsBeforeTheFirstDrawAreNotRecorded) {
    float data[16] = {1};
    interp_list_submitted(0x1000);
    interp_cbuf(INTERP_CBUF_VERTEX, 0, 0, data, sizeof data, 0);
    EXPECT_EQ(interp_cur()->uniforms.count, 0u);
    // -1 says that no entry has been recorded yet; otherwise this is the index of the latest one
    // in uniforms.
    EXPECT_EQ(interp_last_cb(), -1);
    interp_draw(7, false);
    interp_cbuf(INTERP_CBUF_VERTEX, 0, 0, data, sizeof data, 0);
    EXPECT_EQ(interp_cur()->uniforms.count, 1u);
    EXPECT_EQ(interp_last_cb(), 0);
    // The draw owns only the entry that came after it, not the one handed in before.
    EXPECT_EQ(interp_cur()->draws.at[0].count, 1u);
}

TEST_F(InterpTest, TheEntryArrayDoublesAndTheBlobStopsAt256MiB) {
    float data[4] = {};
    interp_list_submitted(0x1000);
    interp_draw(1, false);
    // These entries fill the first capacity exactly, so the 4,097th below is the one that makes
    // the array grow.
    for (int i = 0; i < 4096; i++) interp_cbuf(INTERP_CBUF_FRAGMENT, 0, 0, data, sizeof data, 0);
    EXPECT_EQ(interp_cur()->uniforms.cap, 4096u);
    interp_cbuf(INTERP_CBUF_FRAGMENT, 0, 0, data, sizeof data, 0);
    EXPECT_EQ(interp_cur()->uniforms.cap, 8192u);

    // Each call hands over 16 MiB as a texture entry, a kind that is copied every time even from
    // one source, so the loop is sure to reach the limit.
    std::vector<u8> big(16u << 20, 0x5a);
    while (!interp_cur()->full) interp_cbuf(INTERP_TEX_FRAGMENT, 0, 0, big.data(), (u32)big.size(), 0);
    EXPECT_LE(interp_cur()->used, INTERP_BLOB_MAX);
    // The allocation may pass the limit on used bytes, but by no more than two of these 16 MiB
    // entries.
    EXPECT_LE(interp_cur()->blob_cap, INTERP_BLOB_MAX + (16u << 20) * 2);
    EXPECT_FALSE(interp_frame_end(true)) << "a full frame is never interpolated";
}

// The occurrence table grows with the frame's keys and, like a full table of 32,768 slots, counts
// no key past that many: their draws all get occurrence 0.
TEST_F(InterpTest, OccurrencesCountEachKeyUntilTheTableIsFull) {
    // 2,000 keys more than the table has slots, so both sides of its limit are seen.
    constexpr u32 KEYS = INTERP_TABLE_SLOTS + 2000;
    interp_list_submitted(0x1000);
    // Each round draws all the keys in the same order, so key k of a round is draw round * KEYS +
    // k.
    for (int round = 0; round < 3; round++)
        for (u32 k = 0; k < KEYS; k++) interp_draw(0x5000 + k, false);
    const InterpTape* t = interp_cur();
    ASSERT_EQ(t->draws.count, 3 * KEYS);
    // The keys sit at both ends and on the limit: INTERP_TABLE_SLOTS - 1 is the last one counted,
    // INTERP_TABLE_SLOTS the first one not.
    for (int round = 0; round < 3; round++)
        for (u32 k : {0u, 1u, 4097u, INTERP_TABLE_SLOTS - 1, INTERP_TABLE_SLOTS, KEYS - 1}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " key " << k);
            // In the third round key 1 has occurrence 2, while key 32,768 has 0 as in the rounds
            // before.
            u32 want = k < INTERP_TABLE_SLOTS ? (u32)round : 0;
            EXPECT_EQ(t->draws.at[round * KEYS + k].occ, want);
        }
}

// For kinds 0 and 1 a copy length of 0 means the whole entry and a longer one is cut to its size,
// so 0, 64 and 200 of 128 bytes give 128, 64 and 128. Kinds 2 and 4 record 0 even when a length is
// given.
TEST_F(InterpTest, CopyLengthRuleAndStorageSnapshots) {
    float data[32] = {};
    interp_list_submitted(0x1000);
    interp_draw(1, false);
    struct Case {
        u32 kind, size, copy_len, want;
    } cases[] = {{0, 128, 0, 128}, {0, 128, 64, 64}, {1, 128, 200, 128}, {2, 48, 16, 0}, {4, 64, 32, 0}};
    for (const Case& c : cases) {
        interp_cbuf(c.kind, 0, 0, data, c.size, c.copy_len);
        EXPECT_EQ(interp_cur()->uniforms.at[interp_last_cb()].copy_len, c.want) << c.kind << " " << c.copy_len;
    }
    // Larger than a storage snapshot may be: of the 100,000 bytes 65,536 are kept.
    std::vector<u8> sb(100000, 1);
    interp_storage(sb.data(), sb.size());
    interp_storage(sb.data(), sb.size());  // the same source once a frame
    interp_storage(nullptr, 16);
    // Three calls leave one snapshot, since the repeated source and the null one add nothing.
    ASSERT_EQ(interp_cur()->storage.count, 1u);
    EXPECT_EQ(interp_cur()->storage.at[0].len, 65536u);
}

// A constant buffer many draws read (a camera) is kept once while the executor's tag says its bytes
// did not change; a new tag, another size, an unknown tag, a texture entry or a new frame copy again.
TEST_F(InterpTest, SnapshotsOfOneSourceShareACopyWhileTheExecutorsTagHolds) {
    // The two sources hold different values, so the content check below would notice a copy shared
    // with the wrong one.
    float a[64], b[64];
    for (int i = 0; i < 64; i++) a[i] = (float)i, b[i] = -(float)i;
    // The cases run in order on one tape and build on each other: what a case may share depends on
    // the copies made before it.
    struct Case {
        const char* what;
        u64 tag;
        u32 kind;
        const float* src;
        u32 size;
        int copy_of;  // the case whose copy it shares, -1 a copy of its own
    } cases[] = {
        {"the first sight copies", 5, INTERP_CBUF_VERTEX, a, 256, -1},
        {"the same source under the same tag shares", 5, INTERP_CBUF_VERTEX, a, 256, 0},
        {"read by the other stage too", 5, INTERP_CBUF_FRAGMENT, a, 256, 0},
        {"another source copies", 5, INTERP_CBUF_VERTEX, b, 256, -1},
        {"the first source again shares", 5, INTERP_CBUF_VERTEX, a, 256, 0},
        {"another size copies", 5, INTERP_CBUF_VERTEX, a, 128, -1},
        {"a texture entry always copies", 5, INTERP_TEX_FRAGMENT, a, 48, -1},
        {"a new tag copies", 6, INTERP_CBUF_VERTEX, a, 256, -1},
        {"an unknown tag copies", 0, INTERP_CBUF_VERTEX, a, 256, -1},
        {"and copies again", 0, INTERP_CBUF_VERTEX, a, 256, -1},
    };
    interp_list_submitted(0x1000);
    interp_draw(1, false);
    const InterpTape* t = interp_cur();
    // Where each case's bytes lie in the blob, in case order, so that copy_of can index it.
    std::vector<u32> offs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The tag has to be set before the entry is handed over, because interp_cbuf compares
        // under the tag in force.
        interp_source_tag(c.tag);
        // Read before the call: a fresh copy starts exactly at the old end of the blob, while a
        // shared one leaves the end where it was.
        u64 used = t->used;
        interp_cbuf(c.kind, 0, 0, c.src, c.size, 0);
        const InterpUniform& u = t->uniforms.at[interp_last_cb()];
        EXPECT_EQ(memcmp(t->blob + u.off, c.src, c.size), 0);
        if (c.copy_of >= 0) {
            EXPECT_EQ(u.off, offs[c.copy_of]);
            EXPECT_EQ(t->used, used);
        } else {
            EXPECT_EQ(u.off, used);
            EXPECT_GT(t->used, used);
        }
        offs.push_back(u.off);
    }
    interp_frame_end(true);
    interp_frame_rotate();
    // The same tag, source and size were already copied in the last frame, so the new frame is the
    // only reason left to copy again.
    interp_source_tag(6);
    interp_list_submitted(0x1000);
    interp_draw(1, false);
    interp_cbuf(INTERP_CBUF_VERTEX, 0, 0, a, 256, 0);
    // 256 is the one entry of this frame, so nothing of the earlier blob was carried over.
    EXPECT_EQ(interp_cur()->used, 256u) << "a new frame's blob holds its own copy";
    EXPECT_EQ(memcmp(interp_cur()->blob, a, 256), 0);
}

// A game that rewrites its command memory as soon as its fence passed: the replay still runs the
// records the frame executed.
TEST_F(InterpTest, ReplayRunsTheRecordsAsSubmittedAfterTheGameRewroteThem) {
    // SetUp puts the settings back to their defaults, so the test turns this on itself, before the
    // list is submitted.
    g_settings.frame_interp = true;
    zvt::ListWriter w(0x7100000000ull);
    w.rec(NVN_OP_BARRIER);
    w.rec(NVN_OP_DRAW_ARRAYS, NVN_CMD_BASE_SIZE, {4, 0, 3});
    w.rec(NVN_OP_BLEND_COLOR, NVN_CMD_SIZE_96);
    w.rec(NVN_OP_END);
    // The reference must be taken before the memory is overwritten below.
    std::vector<u8> before(reinterpret_cast<u8*>(w.base), reinterpret_cast<u8*>(w.at));
    interp_list_submitted(w.handle());
    // Every record is overwritten, END included, so a replay that read guest memory would meet
    // 0xee bytes.
    memset(reinterpret_cast<void*>(w.base), 0xee, w.at - w.base);
    const u8* records = nullptr;
    u64 bytes = interp_commands(&records);
    // The END record is where the walk stops, not something to run.
    ASSERT_EQ(bytes, before.size() - NVN_CMD_BASE_SIZE);
    EXPECT_EQ(0, memcmp(records, before.data(), bytes));
    // The barrier takes one base-size record, so the draw follows at that offset.
    EXPECT_EQ(nvn_cmd_op(records + NVN_CMD_BASE_SIZE), (u32)NVN_OP_DRAW_ARRAYS);
}

// Records reached through a CALL and a JUMP are kept in the order the executor visits them, without
// the CALL and JUMP records themselves.
TEST_F(InterpTest, KeptRecordsFollowCallsAndJumpsInVisitOrder) {
    g_settings.frame_interp = true;
    // List a calls b, comes back, then jumps to c and never returns; each list has its own stretch
    // of memory.
    zvt::ListWriter a(0x7100000000ull), b(0x7100100000ull), c(0x7100200000ull);
    const u8* b_draw = b.rec(NVN_OP_DRAW_ARRAYS, NVN_CMD_BASE_SIZE, {4, 0, 6});
    b.end();
    const u8* c_blend = c.rec(NVN_OP_BLEND_COLOR, NVN_CMD_SIZE_96);
    c.end();
    const u8* a_barrier = a.rec(NVN_OP_BARRIER);
    const u64 callee = b.handle();
    // The callee's handle travels as the record's 8-byte payload, whereas the JUMP below carries
    // its target in a slot.
    a.var(NVN_OP_CALL, &callee, 8, {1});
    const u8* a_draw = a.rec(NVN_OP_DRAW_ARRAYS, NVN_CMD_BASE_SIZE, {4, 0, 3});
    a.rec(NVN_OP_JUMP, NVN_CMD_BASE_SIZE, {c.handle()});
    std::vector<u8> want;
    // The callee's draw stands where the CALL was, a's own draw follows the return, and c's record
    // comes last.
    for (const u8* r : {a_barrier, b_draw, a_draw, c_blend}) want.insert(want.end(), r, r + nvn_cmd_size(r));
    interp_list_submitted(a.handle());
    const u8* records = nullptr;
    // Stops on a wrong length, since the comparison below reads want.size() bytes from the copy.
    ASSERT_EQ(interp_commands(&records), want.size());
    EXPECT_EQ(0, memcmp(records, want.data(), want.size()));
}

// ---- Replay lookups ---------------------------------------------------------------------------------

TEST_F(InterpTest, ReplayHandsBlendedCopiesAndCountsMisses) {
    // Ten draws with keys 100 to 109, draw k standing at x + k, so each has a position of its own
    // to check.
    auto frame = [](float x) {
        std::vector<TDraw> d;
        for (u64 k = 0; k < 10; k++) d.push_back(object(100 + k, turn_block(0, x + k)));
        return d;
    };
    record(frame(0));
    interp_frame_rotate();
    record(frame(1));
    interp_frame_rotate();
    ASSERT_TRUE(record(frame(2)));
    // 0.5 asks for the picture halfway between the last two frames; the replays below read what
    // this prepared.
    ASSERT_TRUE(interp_prepare(0.5f));
    std::vector<TDraw> f = frame(2);
    // Float 3 of the block is the x translation: draw 3 stood at 4 and now stands at 5, so halfway
    // is 4.5.
    EXPECT_FLOAT_EQ(replayed(f, 3, 0)[3], 1.5f + 3) << "translation halfway between the two frames";
    // Looks the same entry up by its index in the tape, without running a replay.
    const float* blended = static_cast<const float*>(interp_tape_cb(interp_cur()->draws.at[3].first));
    ASSERT_NE(blended, nullptr);
    EXPECT_FLOAT_EQ(blended[3], 4.5f);
    EXPECT_EQ(interp_tape_cb(interp_cur()->uniforms.count), nullptr) << "out of range";

    // A draw nine records past the cursor is not found; its entries come from the live data.
    interp_replay_begin();
    interp_draw(109, false);
    float live[16] = {42};
    const void* got = interp_cbuf(INTERP_CBUF_VERTEX, 0, 2, live, sizeof live, 0);
    interp_replay_end();
    // Comparing pointers shows that the caller's own buffer came back, not a copy with equal
    // bytes.
    EXPECT_EQ(got, live);
    EXPECT_EQ(interp_stats().draw_misses, 1u);
    EXPECT_EQ(interp_stats().uniform_misses, 0u) << "no current draw: not counted";

    // An entry of another size is a uniform miss.
    interp_replay_begin();
    // Key 100 is the first record, so the draw is found; its entry was recorded with 64 bytes and
    // is asked for with 32.
    interp_draw(100, false);
    got = interp_cbuf(INTERP_CBUF_VERTEX, 0, 2, live, 32, 0);
    interp_replay_end();
    EXPECT_EQ(got, live);
    EXPECT_EQ(interp_stats().uniform_misses, 1u);
    EXPECT_EQ(interp_replay_salt(), 0u) << "no replay runs";
}

// ---- Freed objects ---------------------------------------------------------------------------------

TEST_F(InterpTest, ASamplerFreedWhileRecordingRefusesTheInBetweens) {
    // Submitting a list opens the frame, so the free below falls inside the recording.
    interp_list_submitted(0x1000);
    interp_free_begin(INTERP_FREE_SAMPLER, 0);
    interp_free_end();
    EXPECT_FALSE(interp_replay_lock());
    // Refusals are counted under the kind of object whose freeing caused them.
    EXPECT_EQ(interp_stats().refused_after[INTERP_FREE_SAMPLER], 1u);
    u64 freed[INTERP_FREE_KINDS], bytes;
    interp_freed_take(freed, &bytes);
    EXPECT_EQ(freed[INTERP_FREE_SAMPLER], 1u);
    // The refusal lasts only for the frame in which the free happened; closing it and starting
    // another lifts it.
    interp_frame_end(true);
    interp_frame_rotate();
    interp_list_submitted(0x1000);
    ASSERT_TRUE(interp_replay_lock()) << "nothing freed since this frame began";
    // Every lock that was granted must be released, or the next free would wait for it.
    interp_replay_unlock();
}

// A finalizer that holds the bracket while it waits for the render thread: the render thread must
// not wait for the bracket in turn.
TEST_F(InterpTest, AFinalizerWaitingForTheRenderThreadDoesNotDeadlock) {
    interp_list_submitted(0x1000);
    // holding says that the finalizer is inside the bracket; render_done lets it leave.
    std::atomic<bool> holding{false}, render_done{false};
    std::thread finalizer([&] {
        interp_free_begin(INTERP_FREE_POOL, 4096);
        holding = true;
        while (!render_done) std::this_thread::sleep_for(1ms);
        interp_free_end();
    });
    while (!holding) std::this_thread::sleep_for(1ms);
    // The lock is tried on a thread of its own, so that a deadlock shows as a timeout and not as a
    // hanging test.
    auto lock = std::async(std::launch::async, [] { return interp_replay_lock(); });
    bool finished = lock.wait_for(30s) == std::future_status::ready;
    // Set whether or not the lock returned, so the finalizer can always end. The assertion waits
    // until after the join, because leaving the test with a joinable thread would end the process.
    render_done = true;
    finalizer.join();
    ASSERT_TRUE(finished) << "the render thread waited for the finalizer";
    // The answer is a refusal: an object is being freed at this moment, so no in-between may run.
    EXPECT_FALSE(lock.get());
}

// The reverse of the test above: here the replay holds the lock first, and interp_free_begin
// blocks until it is released.
TEST_F(InterpTest, AFreeWaitsForTheInBetweensOfAFrame) {
    interp_list_submitted(0x1000);
    ASSERT_TRUE(interp_replay_lock());
    std::atomic<bool> freed{false};
    std::thread finalizer([&] {
        interp_free_begin(INTERP_FREE_PROGRAM, 0);
        freed = true;
        interp_free_end();
    });
    // Gives the finalizer time to reach the bracket; an overlap is noticed only if it happens
    // within these 20 ms.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(freed) << "a free overlapped a replay";
    // Has to come before the join, since the finalizer cannot finish while the replay lock is
    // held.
    interp_replay_unlock();
    finalizer.join();
    EXPECT_TRUE(freed);
}

// ---- Matching and cuts ---------------------------------------------------------------------------------

TEST_F(InterpTest, PermutedInstancesPairWithTheirOwnPreviousSelves) {
    // All draws share key 5, so the key cannot tell them apart; x is stored both as translation
    // and as an extra constant.
    auto frame = [](const std::vector<float>& xs) {
        std::vector<TDraw> d;
        for (float x : xs) d.push_back(object(5, turn_block(0, x, 0, 0), x));
        return d;
    };
    record(frame({0, 10, 20, 30}));
    interp_frame_rotate();
    // Every object moved by 0.5 while the order changed. Pairing by position would put 30.5 with
    // 0, a step of 30.5.
    ASSERT_TRUE(record(frame({30.5f, 0.5f, 20.5f, 10.5f})));
    const InterpTape* cur = interp_cur();
    const InterpTape* prev = interp_prev();
    for (u32 i = 0; i < 4; i++) {
        // match is the index of the paired draw in the previous frame, negative when there is
        // none, so it is checked before it indexes.
        i32 m = cur->draws.at[i].match;
        ASSERT_GE(m, 0);
        // Follows the pair from draw to first entry to its bytes in that frame's blob; float 3 is
        // the x translation.
        float was = reinterpret_cast<const float*>(prev->blob + prev->uniforms.at[prev->draws.at[m].first].off)[3];
        float now = reinterpret_cast<const float*>(cur->blob + cur->uniforms.at[cur->draws.at[i].first].off)[3];
        EXPECT_FLOAT_EQ(now - was, 0.5f) << "draw " << i;
    }
    EXPECT_EQ(interp_stats().by_content, 4u);
}

// More draws than the grouping table takes: the draws are grouped by sorting instead, with the
// same pairs; draws past the 16,384 that the previous frame's index holds stay unmatched.
TEST_F(InterpTest, AFrameOfManyDrawsIsMatchedWholly) {
    for (u32 draws : {3000u, INTERP_TABLE_SLOTS + 1000}) {
        SCOPED_TRACE(draws);
        // Starts from empty tapes again, so the second size does not match against frames of the
        // first.
        SetUp();
        // One buffer per draw, shared by both frames, so each draw's source address stays the
        // same.
        std::vector<std::vector<float>> data(draws, std::vector<float>(12));
        auto frame = [&](float x) {
            interp_list_submitted(0x1000);
            for (u32 d = 0; d < draws; d++) {
                // Seven keys are spread over all draws and d / 7 sets x: draw 15 has key 0x101 and
                // stands at x + 2.
                interp_draw(0x100 + d % 7, false);
                data[d][3] = x + (float)(d / 7);
                interp_cbuf(INTERP_CBUF_VERTEX, 0, 2, data[d].data(), 48, 0);
            }
            return interp_frame_end(true);
        };
        constexpr u32 INDEXED = 16384;
        frame(0);
        interp_frame_rotate();
        // With 33,768 draws only 16,384 can match, about 49%, so that frame is cut; with 3,000 all
        // match and it blends.
        EXPECT_EQ(frame(0.5f), draws <= INDEXED);
        u64 wrong = 0;
        // Mismatches are summed so that a failure prints one line and not thousands.
        for (u32 d = 0; d < draws; d++) wrong += interp_cur()->draws.at[d].match != (d < INDEXED ? (i32)d : -1);
        EXPECT_EQ(wrong, 0u);
        interp_frame_rotate();
    }
}

TEST_F(InterpTest, AnObjectThatMovedTooFarIsNewAndNotBlended) {
    record({object(5, turn_block(0, 0)), object(6, turn_block(0, 0))});
    interp_frame_rotate();
    // A change beyond 4 plus 5% of the value makes a new object: 4 stays, 100 does not.
    ASSERT_TRUE(record({object(5, turn_block(0, 4)), object(6, turn_block(0, 100))}));
    EXPECT_GE(interp_cur()->draws.at[0].match, 0);
    EXPECT_EQ(interp_cur()->draws.at[1].match, -1);
    // -3 is the code this draw gets for having a candidate under its key that is too far away.
    EXPECT_EQ(interp_match_code(1), -3);
    EXPECT_EQ(interp_stats().new_objects, 1u);
    // A negative prev_off marks an entry without earlier data, which is therefore not blended.
    EXPECT_LT(interp_cur()->uniforms.at[interp_cur()->draws.at[1].first].prev_off, 0);
}

TEST_F(InterpTest, EachCutHasItsReason) {
    struct Case {
        const char* what;
        int matched_of_10;  // draws keeping their key
        int jumps;          // draws whose fragment data jumps
        bool camera, texture;
        int cut;  // -1 none
    } cases[] = {
        {"8 of 10 matched", 8, 0, false, false, -1},
        {"7 of 10 matched", 7, 0, false, false, CUT_FEW_MATCHES},
        {"8 jumps", 10, 8, false, false, -1},
        {"9 jumps", 10, 9, false, false, CUT_JUMPS},
        {"camera jump", 10, 0, true, false, CUT_CAMERA_JUMP},
        {"texture lost", 10, 0, false, true, CUT_OBJECT_FREED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets fresh tapes, so a cut in one cannot affect the next.
        SetUp();
        auto frame = [&](bool second) {
            std::vector<TDraw> d;
            for (int k = 0; k < 10; k++) {
                // The last draws take keys that the first frame never had: with 7 of 10 kept,
                // draws 7 to 9 become 507 to 509.
                bool renamed = second && k >= c.matched_of_10;
                TDraw t = object(renamed ? 500 + k : 10 + k, turn_block(0, (float)k));
                float f = second && k < c.jumps ? 1000.0f : 1.0f;
                t.entries.push_back({INTERP_CBUF_FRAGMENT, 3, std::vector<float>(16, f)});
                // The camera buffer at vertex slot 0 goes from 0 to 500 in all ten draws, and the
                // cut is still counted as a camera jump alone.
                float cam = second && c.camera ? 500.0f : 0.0f;
                t.entries.push_back({INTERP_CBUF_VERTEX, 0, std::vector<float>(16, cam)});
                d.push_back(t);
            }
            return d;
        };
        record(frame(false));
        interp_frame_rotate();
        // The first frame has already counted a cut for lack of a previous frame, so the counters
        // are cleared before the frame under test.
        interp_stats() = InterpStats{};
        // Opens the second frame first, so that the texture is destroyed during that frame and not
        // between the two.
        interp_list_submitted(0x1000);
        if (c.texture) interp_texture_destroyed(nullptr);
        bool ok = record(frame(true));
        EXPECT_EQ(ok, c.cut < 0);
        // Checks every counter, so a cut must be counted once and under its own reason only.
        for (int r = 0; r < CUT_REASONS; r++) EXPECT_EQ(interp_stats().cuts[r], r == c.cut ? 1u : 0u) << r;
    }
}

// Pairing through the object history needs two frames in a row that were matched, so it first
// works in the fourth frame. A forced cut breaks the chain: the frame after it blends again, but
// by other means.
TEST_F(InterpTest, NoPreviousFrameAndAForcedCutThenMatchingWithoutHistory) {
    auto frame = [](float x) {
        return std::vector<TDraw>{object(1, turn_block(0, x)), object(2, turn_block(0, x + 5))};
    };
    EXPECT_FALSE(record(frame(0)));
    EXPECT_EQ(interp_stats().cuts[CUT_NO_PREVIOUS], 1u);
    interp_frame_rotate();
    ASSERT_TRUE(record(frame(1)));
    interp_frame_rotate();
    ASSERT_TRUE(record(frame(2)));
    EXPECT_EQ(interp_stats().by_object, 0u) << "the frame before was not identified";
    interp_frame_rotate();
    ASSERT_TRUE(record(frame(2.5f)));
    EXPECT_EQ(interp_stats().by_object, 2u) << "paired through the frame before";
    interp_frame_rotate();
    // Takes effect on the next frame to be closed, which is refused although its draws would
    // match.
    interp_force_cut();
    EXPECT_FALSE(record(frame(3)));
    EXPECT_EQ(interp_stats().cuts[CUT_FORCED], 1u);
    interp_frame_rotate();
    // The counter runs on across frames, so the value before the next frame is kept for
    // comparison.
    u64 by_object = interp_stats().by_object;
    ASSERT_TRUE(record(frame(4)));
    EXPECT_EQ(interp_stats().by_object, by_object) << "the object history was not used";
}

TEST_F(InterpTest, WithOnlyTheVertexStageBlendedFragmentBuffersAreNotCompared) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a re-executed child, so the variable does not reach other tests and
    // the result comes back as the exit code. Both entries change from 1 to 2, but only the vertex
    // one is counted as changed and given a prev_off.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_INTERP_STAGES", "1", 1);
            auto frame = [](float v) {
                TDraw t = object(1, turn_block(0, v));
                t.entries.push_back({INTERP_CBUF_FRAGMENT, 3, std::vector<float>(16, v)});
                return std::vector<TDraw>{t};
            };
            record(frame(1));
            interp_frame_rotate();
            bool ok = record(frame(2));
            const InterpTape* cur = interp_cur();
            const InterpUniform& frag = cur->uniforms.at[1];
            ok = ok && interp_stats().changed == 1 && frag.prev_off < 0 && frag.largest < 0 &&
                 cur->uniforms.at[0].prev_off >= 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Changed entries count every entry whose data differs, the jumped ones included; the statistics
// line's blended buffers are the changed ones that did not jump.
TEST_F(InterpTest, ChangedEntriesIncludeTheJumpedOnes) {
    // Slot 3 takes a and slot 4 takes b, while the block at slot 2 never changes and so adds
    // nothing to the counts.
    auto frame = [](float a, float b) {
        TDraw t = object(1, turn_block(0, 0));
        t.entries.push_back({INTERP_CBUF_FRAGMENT, 3, std::vector<float>(16, a)});
        t.entries.push_back({INTERP_CBUF_FRAGMENT, 4, std::vector<float>(16, b)});
        return std::vector<TDraw>{t};
    };
    record(frame(1, 1));
    interp_frame_rotate();
    // 1 to 1.5 is a change that can be blended; 1 to 900 is far beyond the limit and jumps. That
    // makes two changed entries, one of them jumped.
    ASSERT_TRUE(record(frame(1.5f, 900)));
    EXPECT_EQ(interp_stats().changed, 2u);
    EXPECT_EQ(interp_stats().jumps, 1u);
}

// The dump counts the frames it closes: the three frames from the one asked for are written.
TEST_F(InterpTest, TheFrameDumpWritesThreeFramesFromTheOneAskedFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dump of each frame lists the previous tape and then the current one. The C line expected
    // below shows slot 2 and 64 bytes, the single entry that object() makes.
    EXPECT_EXIT(
        {
            zvt::TempDir dir(nullptr, "zv_interp_dump_");
            std::string prefix = dir.path + "/f";
            setenv("YQVUZURA_INTERP_DUMP", ("3:" + prefix).c_str(), 1);
            for (int f = 0; f < 6; f++) {
                record({object(1, turn_block(0, (float)f))});
                interp_frame_rotate();
            }
            bool ok = zvt::exists(prefix + ".0") && zvt::exists(prefix + ".2") && !zvt::exists(prefix + ".3");
            std::string text = zvt::read_file(prefix + ".0");
            ok = ok && text.rfind("F prev 1\nD 0 0000000000000001 0 1\nC 0 2 64 ", 0) == 0 &&
                 text.find("F cur 1\n") != std::string::npos;
            for (int i = 0; i < 4; i++) unlink((prefix + "." + std::to_string(i)).c_str());
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A period with frames but no replays: every per-image figure is 0, and the cut list names the cut.
TEST_F(InterpTest, TheStatisticsLineOfAPeriodWithoutReplays) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Three frames of one draw each: the first has nothing to match, so 2 of 3 give 66.7%. The
    // first line divides by the set period and not by the time slept, so 3 frames in 0.05 s read
    // as 60.0 per second.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_INTERP_LOG", "0.05", 1);
            testing::internal::CaptureStderr();
            interp_log_stats();  // starts the clock
            for (int f = 0; f < 3; f++) {
                record({object(1, turn_block(0, (float)f))});
                interp_frame_rotate();
            }
            usleep(60000);
            interp_log_stats();
            std::string log = testing::internal::GetCapturedStderr();
            bool ok = log.find("toggling elements 0/image, whole-number 0, wraps 0.0, discontinuities 0.0, lists switched "
                               "0.0, rotations 0 (switched 0.0), split buffers 0.0/f, reused 0/image") != std::string::npos &&
                      log.find("| cuts: no previous frame 1\n") != std::string::npos &&
                      log.find("60.0 game frames/s, draws 1/frame matched 66.7%") != std::string::npos;
            if (!ok) fprintf(stderr, "%s", log.c_str());
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The replay geometry line follows the main line when a bind was served from a copy or missed.
u64 g_geo_counts[3];
// Hands out whatever the test last put into g_geo_counts, so each period's figures are known
// beforehand.
u64 fake_geo_stats(u64* reused, u64* rewritten, u64* missed) {
    *reused = g_geo_counts[0], *rewritten = g_geo_counts[1], *missed = g_geo_counts[2];
    return g_geo_counts[2];
}

TEST_F(InterpTest, TheReplayGeometryLineReportsTheRenderersCountersWhenThereAreAny) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto periods = [this] {
        setenv("YQVUZURA_INTERP_LOG", "0.05", 1);
        interp_set_geo_stats(fake_geo_stats);
        // One row per period in the order reused, rewritten, missed: the first must print no
        // geometry line, the second must print one.
        const u64 counts[2][3] = {{0, 0, 0}, {12, 0, 3}};
        testing::internal::CaptureStderr();
        interp_log_stats();  // starts the clock
        for (const u64* c : counts) {
            memcpy(g_geo_counts, c, sizeof g_geo_counts);
            record({object(1, turn_block(0, 0))});
            interp_frame_rotate();
            // Longer than the 0.05 s set above, so the period is over when the next call looks.
            usleep(60000);
            interp_log_stats();
        }
        std::string log = testing::internal::GetCapturedStderr();
        const char* line =
            "[interp] replay geometry: 12 binds from the frame's copies, 0 of them rewritten live since, 3 not found\n";
        // Once: the first period had nothing to report.
        bool ok = log.find(line) != std::string::npos && log.find("replay geometry") == log.rfind("replay geometry");
        // The capture has ended by now, so this text reaches the real standard error and shows up
        // in the failure report.
        if (!ok) fprintf(stderr, "%s", log.c_str());
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(periods(), ::testing::ExitedWithCode(0), "");
}

// A last time of 0 means that no line was written yet. A last time later than now also yields the
// setting; 5 - 9 would wrap round in unsigned arithmetic.
TEST(InterpStatsLine, TheIntervalIsTheTimeSinceTheLastLineOrTheSettingForTheFirst) {
    struct Case {
        u64 now, last;
        double every, want;
    } cases[] = {{10'000'000'000, 0, 2, 2}, {10'000'000'000, 7'000'000'000, 2, 3}, {5, 9, 2, 2}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(interp_stats_interval(c.now, c.last, c.every), c.want);
}

TEST(InterpMode, OffWinsOverTheSetting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each mode is tried in its own child, so a switch set for one cannot carry over to the next.
    // Here 0 means no interpolation, even with the setting on.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_INTERP", "off", 1);
            g_settings.frame_interp = true;
            _exit(interp_wanted() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Measuring is a mode of its own, 1, chosen by the variable without touching the setting.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_INTERP", "measure", 1);
            _exit(interp_wanted() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The child inherits the environment, so the variable is removed first; then the setting alone
    // decides and gives 2.
    EXPECT_EXIT(
        {
            unsetenv("YQVUZURA_INTERP");
            g_settings.frame_interp = true;
            _exit(interp_wanted() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
