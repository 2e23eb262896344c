// Preparation ahead of play on lavapipe: synthetic shader containers in a romfs folder, synthetic
// key lists, progress, deduplication, the skip flag and the seen list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/pipelines/quit.h"
#include "gpu/shaders/prep.h"
#include "tests/gpu/pipes_test_util.h"
#include "tests/test_util.h"

namespace {

using pt::Code;

// The third value is the count of bytes past img.size, so the two sizes together cover the whole
// image. The quit test works out the same split by hand for its blobs.
Code from_image(const masm::Image& img) {
    return {img.bytes, img.size, (u32)(img.bytes.size() - img.size)};
}

// Graphics stages with constant data, so the image ends where its code and data end.
Code vs_code(u32 tag) {
    using namespace masm;
    Program p(Program::Kind::Graphics);
    // The tag is the one thing that differs between two of these images. Each test takes tags of
    // its own, so it does not find programs that an earlier test left in the prep tables.
    p.const_word(tag);
    p.op(ald(0, 0x80, 4));
    p.op(ast(0, 0x70, 4));
    p.op(exit_());
    return from_image(p.finish());
}

Code fs_code(u32 tag) {
    using namespace masm;
    Program p(Program::Kind::Graphics, GraphicsHeader{.output_mask = 0xF});
    p.const_word(tag);
    // The tag goes into the code as well as the constant: tag 102 loads 0x3f000066 to 0x3f000069
    // into registers 0 to 3, one for each bit of the 0xF output mask.
    for (u8 r = 0; r < 4; r++) p.op(mov32i(r, 0x3f000000u + tag + r));
    p.op(exit_());
    return from_image(p.finish());
}

Code cs_code(u32 tag) {
    using namespace masm;
    Program p(Program::Kind::Compute);
    p.const_word(tag);
    p.op(mov32i(0, tag));
    p.op(exit_());
    return from_image(p.finish());
}

// Padded to 16 digits, which with the terminator fits the 24 bytes. Record lines, the seen list's
// header and the refusal message in the log are all matched against this form.
std::string hex(u64 v) {
    char buf[24];
    snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
    return buf;
}

// The same two stages give the same text, which is how the tests write a repeated record. The
// spaces around n=1 matter: the sample count cases search for that exact piece.
std::string g_line(const Code& vs, const Code& fs, const std::string& rest = "") {
    return "G vs=" + hex(vs.hash()) + " fs=" + hex(fs.hash()) + " f=0 a=2e s=10/0 c=25 d=0 n=1 m=f b=0 B= k=0 t=2 p=1" +
           rest;
}

// Differs from g_line in the blend fields b and B alone, so with the same stages it asks for a
// second pipeline of the same program.
std::string blend_line(const Code& vs, const Code& fs) {
    return "G vs=" + hex(vs.hash()) + " fs=" + hex(fs.hash()) +
           " f=0 a=2e s=10/0 c=25 d=0 n=1 m=f b=1 B=0005060506010100 k=0 t=2 p=1";
}

std::string c_line(const Code& cs) { return "C cs=" + hex(cs.hash()) + " l=1,1,1"; }

// The lock covers the appends made by on_progress. The tests read calls without it, after
// shader_prep_run has returned.
struct ProgressLog {
    std::mutex lock;
    std::vector<std::pair<int, int>> calls;
};
// The callback has no user argument, so it finds the running test's log here. SetUp points it at
// the new fixture object before each test.
ProgressLog* g_progress;
void on_progress(int done, int total) {
    std::lock_guard<std::mutex> l(g_progress->lock);
    g_progress->calls.push_back({done, total});
}

// The window is made once for the suite, while folder, index, seen list and list choice start
// afresh for each test. The prep tables are not cleared in between, so tests compare counts taken
// before and after a step, not absolute counts.
class ShaderPrepDisplay : public ::testing::Test {
protected:
    static inline zvt::TempDir* s_dir;
    static void SetUpTestSuite() {
        s_dir = new zvt::TempDir(nullptr, "zv_prep_");
        ASSERT_TRUE(zvt::enter_run_dir(*s_dir));
        setenv("YQVUZURA_HIDDEN", "1", 1);
        unsetenv("YQVUZURA_SHADER_SEEN");
        ui_window_init();
    }
    static void TearDownTestSuite() { ASSERT_TRUE(pt::end_run_dir(s_dir)); }
    // Each test in a data folder of its own, with its own index and seen list.
    zvt::TempDir dir{nullptr, "zv_prep_case_"};
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::string romfs = dir / "game/romfs";
    ProgressLog progress;
    void SetUp() override {
        // Comes first because the cache folder below is a relative path and has to land in this
        // test's own folder.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        std::filesystem::create_directories(romfs + "/shader");
        std::filesystem::create_directories("cache");
        // The index and the seen state live in the process, so a new folder alone would leave
        // those of the previous test in place.
        shader_prep_index_reset();
        shader_seen_reset();
        shader_prep_use_list(nullptr);
        unsetenv("YQVUZURA_SHADER_LIST");
        g_progress = &progress;
    }
    void TearDown() override {
        unsetenv("YQVUZURA_SHADER_LIST");
        shader_prep_use_list(nullptr);
        // Checked after every test, so a record that passes its own checks but upsets the
        // validation layer still fails.
        EXPECT_EQ(vk_validation_errors(), 0u);
    }
    void write_romfs(const std::vector<Code>& codes) {
        std::vector<u8> c = pt::bnsh(codes);
        // The container sits after some unrelated bytes, at an 8-aligned position.
        std::string file(24, 'z');
        file.append(c.begin(), c.end());
        zvt::write_file(romfs + "/shader/main.bfsha", file);
        // The same container under another extension. The first test expects an index of 4 for its
        // four codes with this copy present.
        zvt::write_file(romfs + "/shader/ignored.txt", std::string(c.begin(), c.end()));
    }
    // A second call overwrites the same file, which lets one test run several lists in turn.
    // setenv copies its value, so the temporary path may go away after the call.
    void use_list(const std::string& text) {
        zvt::write_file(dir / "list.txt", text);
        setenv("YQVUZURA_SHADER_LIST", (dir / "list.txt").c_str(), 1);
    }
};

// A key of 0 marks an empty slot. The cast holds only for a table whose records are
// PipelineRecord, such as prep_pipes. The lock keeps the slots still during the walk, and state is
// atomic, so it is loaded separately.
size_t count_state(const PrepTable& t, u32 state) {
    std::lock_guard<std::mutex> l(prep_lock);
    size_t n = 0;
    for (size_t i = 0; i < t.cap; i++)
        if (t.slots[i].key && ((PipelineRecord*)t.slots[i].rec)->state.load() == state) n++;
    return n;
}

TEST_F(ShaderPrepDisplay, ListedRecordsAreBuiltOnceEachWithRisingProgress) {
    Code vs = vs_code(101), fs1 = fs_code(102), fs2 = fs_code(103), cs = cs_code(104);
    write_romfs({vs, fs1, fs2, cs});
    // Seven lines, of which five count towards progress: the repeat is included, but the record
    // with unknown hashes and the unreadable line are not. Two distinct stage pairs give 2
    // programs, and the blend variant makes 3 pipelines. One line ends in CR LF to show that the
    // CR is not taken as part of the record.
    use_list(g_line(vs, fs1) + "\n" + blend_line(vs, fs1) + "\n" + g_line(vs, fs1) + "\n" + g_line(vs, fs2) + "\r\n" +
             c_line(cs) + "\n" + "G vs=000000000000dead fs=000000000000beef\n" + "not a record\n");
    size_t progs = prep_progs.count, pipes = prep_pipes.count, css = prep_cs.count;
    int dups = prep_pipe_dups();
    size_t ready = count_state(prep_pipes, BUILD_READY);

    ASSERT_TRUE(shader_prep_run(romfs.c_str(), on_progress, nullptr));
    EXPECT_EQ(shader_prep_index_size(), 4u);
    // The run returns with no build outstanding, so the counts below need no wait.
    EXPECT_EQ(renderer_prepare_pending(), 0);
    EXPECT_EQ(prep_progs.count - progs, 2u) << "blend state does not make another program";
    EXPECT_EQ(prep_pipes.count - pipes, 3u);
    EXPECT_EQ(prep_pipe_dups() - dups, 1) << "the repeated line shares the first record";
    EXPECT_EQ(prep_cs.count - css, 1u);
    EXPECT_EQ(count_state(prep_pipes, BUILD_READY) - ready, 3u);

    ASSERT_GE(progress.calls.size(), 3u);
    EXPECT_EQ(progress.calls.front(), std::make_pair(0, 0));
    EXPECT_EQ(progress.calls.back(), std::make_pair(5, 5));
    // The opening (0, 0) call comes before the total is known. Starting at 2 keeps it out of both
    // sides of the comparison.
    for (size_t i = 2; i < progress.calls.size(); i++) {
        EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first) << "progress never falls";
        EXPECT_EQ(progress.calls[i].second, 5);
    }
}

TEST_F(ShaderPrepDisplay, ComputeRecordsOnceAndFailuresAreRemembered) {
    Code cs = cs_code(201);
    ShaderRec c{};
    // A compute record carries its hash in the vs field; there is no separate field for it here.
    c.kind = 'C', c.vs = cs.hash(), c.l[0] = 2, c.l[1] = c.l[2] = 1;
    ShaderBlob blob{cs.bytes.data(), (u32)cs.bytes.size(), 0, 0, cs.size, cs.size2};
    size_t css = prep_cs.count;
    EXPECT_TRUE(renderer_prepare(&c, &blob, nullptr));
    EXPECT_TRUE(renderer_prepare(&c, &blob, nullptr));
    EXPECT_EQ(prep_cs.count - css, 1u) << "the second time finds the first";

    // Code that does not translate: false now and for every later record with the same program.
    std::vector<u8> zeros(512, 0);
    ShaderBlob bad{zeros.data(), 512, 0, 0, 256, 0};
    ShaderRec bc = c;
    // The hash comes with the record and the bytes with the blob, so a made-up number serves as
    // the key of the failed program.
    bc.vs = 0xbad1;
    EXPECT_FALSE(renderer_prepare(&bc, &bad, nullptr));
    EXPECT_FALSE(renderer_prepare(&bc, &bad, nullptr)) << "a failed compute shader is never prepared";
    ShaderRec g{};
    g.kind = 'G', g.vs = 0xbad2, g.fs = 0xbad3, g.n = 1, g.t = 2, g.p = 1;
    size_t progs = prep_progs.count;
    EXPECT_FALSE(renderer_prepare(&g, &bad, &bad));
    // Blend state is not part of the program's key, so this record finds the failed program again
    // and the count rises by 1, not 2.
    g.b = 1;  // another pipeline, same program
    EXPECT_FALSE(renderer_prepare(&g, &bad, &bad));
    EXPECT_EQ(prep_progs.count - progs, 1u);

    // A code size not given: translation is bounded by the copied bytes.
    Code cs2 = cs_code(202);
    ShaderBlob unsized{cs2.bytes.data(), (u32)cs2.bytes.size(), 0, 0, 0, 0};
    ShaderRec c2 = c;
    c2.vs = cs2.hash();
    EXPECT_TRUE(renderer_prepare(&c2, &unsized, nullptr));
    // Lets queued builds finish while this test's code bytes are still alive and before TearDown
    // looks at validation errors. It gives up after 60000 sleeps of at least 1 ms, about a minute.
    for (int i = 0; i < 60000 && renderer_prepare_pending(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Key lists are outside input: a record the device cannot build is refused before any build (no
// validation error, no crash on a worker) and counted failed, not prepared.
TEST_F(ShaderPrepDisplay, RecordsTheDeviceCannotBuildAreRefusedAndCountedFailed) {
    Code vs = vs_code(251), fs = fs_code(252), cs = cs_code(253);
    write_romfs({vs, fs, cs});
    const VkPhysicalDeviceLimits& lim = g_vk.props.limits;
    char over_x[64], over_all[64];
    // The first string is one over the limit on x. The second keeps x at its limit and picks the
    // smallest y that breaks the invocation limit: with limits of 128 and 1024, y is 1024 / 128 +
    // 1 = 9, giving 1152.
    snprintf(over_x, sizeof over_x, " l=%u,1,1", lim.maxComputeWorkGroupSize[0] + 1);
    snprintf(over_all, sizeof over_all, " l=%u,%u,1", lim.maxComputeWorkGroupSize[0],
             lim.maxComputeWorkGroupInvocations / lim.maxComputeWorkGroupSize[0] + 1);
    std::string cs_hash = "C cs=" + hex(cs.hash());
    // The count is in hex, so "40" is 64 samples and "80" is 128. Should g_line lose the text "
    // n=1 ", find returns npos and replace throws.
    auto samples = [&](const char* n) {
        std::string line = g_line(vs, fs);
        return line.replace(line.find(" n=1 "), 5, std::string(" n=") + n + " ");
    };
    // The sizes include values that defeat 32-bit arithmetic: 4096 cubed is 2^36, and a 32-bit
    // product would wrap to 0 and look small.
    struct Case {
        const char* what;
        std::string line;
    } cases[] = {
        {"64 samples", samples("40")},
        {"3 samples", samples("3")},
        {"128 samples", samples("80")},
        {"local size 4096 cubed", cs_hash + " l=4096,4096,4096"},
        {"local size 2^32-1", cs_hash + " l=4294967295,1,1"},
        {"local size 0", cs_hash + " l=0,1,1"},
        {"local x over the limit", cs_hash + over_x},
        {"invocations over the limit", cs_hash + over_all},
        {"depth format as a colour target", "G vs=" + hex(vs.hash()) + " fs=" + hex(fs.hash()) +
                                                " f=0 a=2e s=10/0 c=35 d=0 n=1 m=f b=0 B= k=0 t=2 p=1"},
    };
    size_t pipes = prep_pipes.count, css = prep_cs.count;
    for (const Case& c : cases) {
        use_list(c.line + "\n");
        testing::internal::CaptureStderr();
        // A refused record does not fail the run. The result stays true, and the refusal shows
        // only in the log and its failed count.
        ASSERT_TRUE(shader_prep_run(romfs.c_str(), nullptr, nullptr)) << c.what;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[shader] prepared 0 + 0 seen before, not found 0 (1 failed;"), std::string::npos)
            << c.what << "\n" << log;
        // The message says vs for compute records too, since their hash travels in that field.
        EXPECT_NE(log.find("record vs " + hex(c.line[0] == 'C' ? cs.hash() : vs.hash()) + " refused: "),
                  std::string::npos)
            << c.what << "\n" << log;
    }
    EXPECT_EQ(prep_pipes.count, pipes) << "no refused record reached a build";
    EXPECT_EQ(prep_cs.count, css);
    EXPECT_EQ(vk_validation_errors(), 0u);

    // The limits themselves are accepted.
    char at_limit[64];
    snprintf(at_limit, sizeof at_limit, " l=%u,1,1", lim.maxComputeWorkGroupSize[0]);
    // One graphics and one compute record, both expected to build. Vulkan requires 4 samples for
    // colour framebuffers, so that line does not depend on the driver.
    use_list(samples("4") + "\n" + cs_hash + at_limit + "\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(shader_prep_run(romfs.c_str(), nullptr, nullptr));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[shader] prepared 2 + 0 seen before, not found 0 (0 failed;"), std::string::npos) << log;
}

TEST_F(ShaderPrepDisplay, TheSkipFlagStopsNewWorkAndStillEndsAtTotal) {
    Code vs = vs_code(301), fs = fs_code(302);
    write_romfs({vs, fs});
    use_list(g_line(vs, fs) + "\n" + blend_line(vs, fs) + "\n");
    size_t progs = prep_progs.count;
    // Set before the run begins, so no record gets started. Skipped records still count as done,
    // which is why progress ends at (2, 2) and not short of the total.
    std::atomic<u32> skip{1};
    ASSERT_TRUE(shader_prep_run(romfs.c_str(), on_progress, &skip));
    EXPECT_EQ(prep_progs.count, progs) << "nothing was started";
    EXPECT_EQ(progress.calls.back(), std::make_pair(2, 2));
}

TEST_F(ShaderPrepDisplay, AMissingListOrNoContainerPreparesNothing) {
    setenv("YQVUZURA_SHADER_LIST", (dir / "missing.txt").c_str(), 1);
    EXPECT_FALSE(shader_prep_run(romfs.c_str(), nullptr, nullptr));

    // No container at all: every record is not found and the seen list is left alone.
    Code vs = vs_code(401), fs = fs_code(402);
    use_list(g_line(vs, fs) + "\n");
    // The id in this header is not that of the present files, which would normally cause a
    // rewrite. With no container, filtering would drop every record, so the file has to come
    // through unchanged.
    zvt::write_file(SHADER_SEEN_PATH, "# shader_seen game 0000000000000005\n" + blend_line(vs, fs) + "\n");
    size_t progs = prep_progs.count;
    ASSERT_TRUE(shader_prep_run(romfs.c_str(), on_progress, nullptr));
    EXPECT_EQ(prep_progs.count, progs);
    EXPECT_EQ(zvt::read_file(SHADER_SEEN_PATH), "# shader_seen game 0000000000000005\n" + blend_line(vs, fs) + "\n");
    // Records that are not found are left out of the total, so it stays 0 although the run itself
    // returns true.
    EXPECT_EQ(progress.calls.back(), std::make_pair(0, 0));
}

// The built-in list is empty in this tree: the records met in earlier play are prepared all the
// same, and only with no list and no seen records is there nothing to do.
TEST_F(ShaderPrepDisplay, TheSeenListIsPreparedWithoutAMainList) {
    Code vs = vs_code(451), fs = fs_code(452);
    write_romfs({vs, fs});
    shader_prep_use_list("");
    EXPECT_FALSE(shader_prep_run(romfs.c_str(), nullptr, nullptr)) << "no list and no seen records";

    // No header line here, and the records are still accepted. In the log's "0 + 2" the first
    // number is for the main list and the second for the seen list.
    zvt::write_file(SHADER_SEEN_PATH, g_line(vs, fs) + "\n" + blend_line(vs, fs) + "\n");
    size_t pipes = prep_pipes.count;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(shader_prep_run(romfs.c_str(), on_progress, nullptr));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[shader] prepared 0 + 2 seen before, not found 0 (0 failed;"), std::string::npos) << log;
    EXPECT_EQ(prep_pipes.count - pipes, 2u);
    EXPECT_EQ(progress.calls.back(), std::make_pair(2, 2));
}

TEST_F(ShaderPrepDisplay, SeenListTakesNewRecordsInBatchesAndIsRewrittenForOtherGameFiles) {
    Code vs = vs_code(501), fs = fs_code(502), fs2 = fs_code(503);
    write_romfs({vs, fs, fs2});
    std::string builtin = g_line(vs, fs), builtin_list = builtin + "\n";
    shader_prep_use_list(builtin_list.c_str());
    shader_seen_reset();

    ShaderRec shipped, fresh, other;
    ASSERT_TRUE(shader_rec_parse(builtin.c_str(), &shipped));
    ASSERT_TRUE(shader_rec_parse(blend_line(vs, fs).c_str(), &fresh));
    ASSERT_TRUE(shader_rec_parse(g_line(vs, fs2).c_str(), &other));
    // Three notes should leave one line in the file: the first record is in the built-in list and
    // the third repeats the second.
    shader_seen_note(&shipped);
    shader_seen_note(&fresh);
    shader_seen_note(&fresh);
    // The writer thread takes the batch after its window; wait for it (no timing is judged).
    std::string want = blend_line(vs, fs) + "\n";
    // Polls for up to 30000 sleeps of at least 1 ms. Comparing the whole text means a file caught
    // half written just leads to another round.
    for (int i = 0; i < 30000 && zvt::read_file(SHADER_SEEN_PATH) != want; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(zvt::read_file(SHADER_SEEN_PATH), want) << "the built-in record is never written";

    // A list written for other game files: filtered to what exists here, under the new id.
    zvt::write_file(SHADER_SEEN_PATH, "# shader_seen game 0000000000001234\n" + g_line(vs, fs2) + "\n" +
                                          "G vs=000000000000dead fs=000000000000beef\n");
    ASSERT_TRUE(shader_prep_run(romfs.c_str(), on_progress, nullptr));
    u64 id = shader_prep_index_id();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(zvt::read_file(SHADER_SEEN_PATH), "# shader_seen game " + hex(id) + "\n" + g_line(vs, fs2) + "\n");
    EXPECT_EQ(progress.calls.back(), std::make_pair(2, 2)) << "the built-in record and the kept seen one";

    // Noted again in play: already in the file, not appended.
    shader_seen_reset();
    // The reset has cleared what was remembered in memory, so the duplicate can only be recognised
    // from the file. The flush writes at once, so there is no batch window to wait for.
    shader_seen_note(&other);
    shader_seen_flush();
    EXPECT_EQ(zvt::read_file(SHADER_SEEN_PATH), "# shader_seen game " + hex(id) + "\n" + g_line(vs, fs2) + "\n");
}

// Last in this file: after quit the process builds and records nothing more.
TEST_F(ShaderPrepDisplay, QuitWritesWhatIsQueuedAndJoinsEveryThread) {
    Code vs = vs_code(601), fs = fs_code(602);
    ShaderRec rec;
    ASSERT_TRUE(shader_rec_parse(g_line(vs, fs).c_str(), &rec));
    ShaderBlob b1{vs.bytes.data(), (u32)vs.bytes.size(), 0, 0, vs.size, (u32)vs.bytes.size() - vs.size};
    ShaderBlob b2{fs.bytes.data(), (u32)fs.bytes.size(), 0, 0, fs.size, (u32)fs.bytes.size() - fs.size};
    ASSERT_TRUE(renderer_prepare(&rec, &b1, &b2));
    shader_seen_note(&rec);
    // Called straight after the note, while the record is still waiting for its batch, so the file
    // checked below shows that quitting flushes the queue.
    pipes_quit();
    EXPECT_EQ(zvt::read_file(SHADER_SEEN_PATH), g_line(vs, fs) + "\n") << "written at quit, not a batch window later";
    EXPECT_EQ(pipe_workers_running(), 0);
    int ran = 0;
    // With the workers gone the job must be dropped. Running it on the calling thread instead
    // would leave ran at 1.
    run_job([](void* n) { ++*(int*)n; }, &ran);
    EXPECT_EQ(ran, 0) << "nothing runs after quit";
}

}  // namespace
