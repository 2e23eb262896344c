// Shader identity and key records, cache files, pipeline-binary files against a fake driver,
// compute folding and the small decision tables of the pipeline code. No GPU needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "gpu/pipelines/binary.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/keys.h"
#include "gpu/shaders/prep.h"
#include "tests/gpu/pipes_test_util.h"
#include "tests/test_util.h"

namespace {

// Each test in a data folder of its own.
class ShaderKeys : public ::testing::Test {
protected:
    // Both members are initialised when the fixture is constructed, before SetUp changes the
    // folder, so old_cwd still names the starting folder. TearDown goes back there before the
    // members are destroyed, so the process is no longer inside dir by then.
    zvt::TempDir dir{nullptr, "zv_skeys_"};
    std::string old_cwd = std::filesystem::current_path();
    // Tests use relative paths such as "cache/a.tag", which resolve inside dir only after this
    // call. A failed assertion here keeps the test body from running, so nothing is written into
    // the starting folder.
    void SetUp() override { ASSERT_EQ(chdir(dir.path.c_str()), 0); }
    // The result is dropped on purpose; the "!" is there because GCC still warns about an ignored
    // result behind a plain void cast.
    void TearDown() override { (void)!chdir(old_cwd.c_str()); }
};

// A graphics record with nearly every field filled. Entries left alone must be zero, which r{}
// ensures, because the tests compare whole records with memcmp.
ShaderRec full_graphics_rec() {
    ShaderRec r{};
    r.kind = 'G';
    r.vs = 0x0123456789abcdefull, r.fs = 0xfedcba9876543210ull;
    r.f = 0x5;
    r.na = 3, r.ns = 2, r.nc = 3;
    r.attrs[0] = 0x2e, r.attrs[1] = 0x1a2e, r.attrs[2] = 0x20125;
    r.streams[0][0] = 0x20, r.streams[1][0] = 0xc, r.streams[1][1] = 1;
    r.colors[0] = 0x25, r.colors[1] = 0x29, r.colors[2] = 0x27;
    r.views[1] = 0x2a;
    r.d = 0x35, r.n = 4, r.m = 0xfff, r.b = 0x5;
    // Blend bytes are filled for targets 0 and 2 alone, matching b = 0x5 (bits 0 and 2). Bytes for
    // a target outside b would be lost in the text form and break the round trip.
    for (int i = 0; i < 8; i++) r.B[0][i] = (u8)(0x10 + i), r.B[2][i] = (u8)(0xa0 + i);
    // A line without t and p parses to t=2 and p=1, so the values 1 and 0 here show that both keys
    // were really read back.
    r.k = 1, r.t = 1, r.p = 0;
    return r;
}

// Text longer than the buffer would be cut without an error, so buf has to stay larger than the
// longest record the tests format.
std::string format(const ShaderRec& r) {
    char buf[2048];
    shader_rec_format(&r, buf, sizeof buf);
    return buf;
}

// An executor program stage entry: code address at 8, code size at 24, the size after it at 28.
struct StageEntry {
    u8 bytes[32] = {};
    // Only the address of the code is stored, so the code must outlive each use of the entry.
    // Bytes outside the three fields stay zero.
    StageEntry(const void* code, u32 size, u32 size2) {
        u64 addr = (u64)(uintptr_t)code;
        memcpy(bytes + 8, &addr, 8);
        memcpy(bytes + 24, &size, 4);
        memcpy(bytes + 28, &size2, 4);
    }
};

TEST_F(ShaderKeys, HashesAreFnv1aAndAStageEntryHashesItsWholeCodeRegion) {
    EXPECT_EQ(shader_code_hash("", 0), FNV_BASIS);
    EXPECT_EQ(shader_code_hash("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(shader_code_hash("foobar", 6), 0x85944171f73967e8ull);

    // 300 bytes match the entry below: 256 from the size at offset 24 plus 44 from the size at
    // offset 28. A hash that covered the first size alone would differ.
    std::vector<u8> code(300);
    for (size_t i = 0; i < code.size(); i++) code[i] = (u8)(i * 7);
    EXPECT_EQ(shader_stage_hash(StageEntry(code.data(), 256, 44).bytes), shader_code_hash(code.data(), 300));
    EXPECT_EQ(shader_stage_hash(StageEntry(code.data(), 0, 44).bytes), 0u) << "no code size means no shader";
    EXPECT_EQ(shader_stage_hash(StageEntry(nullptr, 256, 44).bytes), 0u);
}

// In the expected text, streams are written as value/second value (20/0, c/1), a colour gets
// ":view" only where its view is set (29:2a), and B holds one group of eight bytes for each set
// bit of b, lowest target first.
TEST_F(ShaderKeys, RecordsSurviveTheirTextForm) {
    ShaderRec c{};
    // A compute record keeps its hash in vs, although the text calls it cs.
    c.kind = 'C', c.vs = 0xabc, c.l[0] = 64, c.l[1] = 2, c.l[2] = 1;
    EXPECT_EQ(format(c), "C cs=0000000000000abc l=64,2,1");
    ShaderRec g = full_graphics_rec();
    EXPECT_EQ(format(g), "G vs=0123456789abcdef fs=fedcba9876543210 f=5 a=2e,1a2e,20125 s=20/0,c/1 c=25,29:2a,27 "
                         "d=35 n=4 m=fff b=5 B=1011121314151617,a0a1a2a3a4a5a6a7 k=1 t=1 p=0");
    for (const ShaderRec& r : {c, g}) {
        // The record is handed over without an initialiser, so for memcmp to match, the parser
        // itself has to set the fields that the line doesn't mention as well.
        ShaderRec back;
        ASSERT_TRUE(shader_rec_parse(format(r).c_str(), &back)) << format(r);
        EXPECT_EQ(memcmp(&back, &r, sizeof r), 0) << format(r);
    }
}

// The accepted line must give exactly the record of the ordered line, with the unknown key zz
// ignored. The refused lines each have a required key missing or zero, or a list that is malformed
// or too short.
TEST_F(ShaderKeys, ParsingTakesKeysInAnyOrderAndRefusesIncompleteLines) {
    ShaderRec g = full_graphics_rec();
    std::string line = format(g);
    struct Case {
        const char* what;
        std::string text;
        bool ok;
    } cases[] = {
        {"keys reordered, extra keys and leading blanks",
         " \tG zz=1 p=0 t=1 k=1 B=1011121314151617,a0a1a2a3a4a5a6a7 b=5 m=fff n=4 d=35 c=25,29:2a,27 s=20/0,c/1 "
         "a=2e,1a2e,20125 f=5 fs=fedcba9876543210 vs=0123456789abcdef",
         true},
        {"graphics without fs", "G vs=1 f=0", false},
        {"graphics with fs=0", "G vs=1 fs=0", false},
        {"compute with two local sizes", "C cs=12 l=1,2", false},
        {"compute with cs=0", "C cs=0 l=1,1,1", false},
        {"an attribute without digits", "G vs=1 fs=2 a=3,,x", false},
        {"a stream pair without a slash", "G vs=1 fs=2 s=10", false},
        {"a blend group too short", "G vs=1 fs=2 b=1 B=0102", false},
        {"another kind", "X vs=1 fs=2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShaderRec r;
        EXPECT_EQ(shader_rec_parse(c.text.c_str(), &r), c.ok);
        // A refused line promises nothing about the contents of r, so only accepted ones are
        // compared.
        if (c.ok) {
            EXPECT_EQ(memcmp(&r, &g, sizeof r), 0);
        }
    }
    ShaderRec d;
    // The second B group belongs to the second set bit of b, not to target 1, so its first byte 08
    // lands in B[2][0]. Keys missing from the line take their defaults: n=1, t=2, p=1.
    ASSERT_TRUE(shader_rec_parse("G vs=1 fs=2 b=5 B=0001020304050607,08090a0b0c0d0e0f", &d));
    EXPECT_EQ(d.B[0][7], 7);
    EXPECT_EQ(d.B[2][0], 8) << "b=5 reads targets 0 and 2";
    EXPECT_EQ(d.n, 1u);
    EXPECT_EQ(d.t, 2);
    EXPECT_EQ(d.p, 1);
}

// With 24 bytes, 23 characters and the terminator fit: "G " is 2, "vs=" 3 and the hash 16, which
// makes 21, and then " f" of the next key. The cut may fall inside a key, and no error is
// reported.
TEST_F(ShaderKeys, OutputStopsSilentlyAtTheBufferEnd) {
    ShaderRec g = full_graphics_rec();
    std::string whole = format(g);
    char small[24];
    // Filling with 'x' makes a missing terminator show up as extra characters in the comparison.
    memset(small, 'x', sizeof small);
    shader_rec_format(&g, small, sizeof small);
    EXPECT_EQ(std::string(small), whole.substr(0, sizeof small - 1));
    // With a size of zero not even the terminator may be written, so the byte keeps its value.
    char none = 'x';
    shader_rec_format(&g, &none, 0);
    EXPECT_EQ(none, 'x');
}

// Values 1 and 3 share class 1, while 2 and 9 share class 2, so the class doesn't follow numeric
// order.
TEST_F(ShaderKeys, TopologyClassesAndIntegerFormats) {
    EXPECT_EQ(shader_topo_class(0), 0);
    EXPECT_EQ(shader_topo_class(1), 1);
    EXPECT_EQ(shader_topo_class(3), 1);
    EXPECT_EQ(shader_topo_class(2), 2);
    EXPECT_EQ(shader_topo_class(9), 2);
    EXPECT_TRUE(shader_format_is_integer(11));
    EXPECT_TRUE(shader_format_is_integer(62));
    EXPECT_FALSE(shader_format_is_integer(37));
}

// Storing 0 as 1 makes the two values one member: after adding 0, adding 1 reports a duplicate.
// Callers can't tell them apart.
TEST_F(ShaderKeys, HashSetsStoreZeroAsOneAndGrow) {
    HashSet s;
    EXPECT_TRUE(hs_add(&s, 0));
    EXPECT_FALSE(hs_add(&s, 1)) << "0 is stored as 1";
    // Multiples of 4096 have their low 12 bits clear, so a set that picked slots from the low bits
    // alone would pile them all up in one place.
    for (u64 v = 2; v < 10000; v++) ASSERT_TRUE(hs_add(&s, v * 4096));
    for (u64 v = 2; v < 10000; v++) ASSERT_TRUE(hs_has(&s, v * 4096));
    EXPECT_FALSE(hs_has(&s, 3));
    // The table stays at most half full. Here n is 9999 (the stored 1 plus 9998 values), so cap
    // must be at least 19998.
    EXPECT_GE(s.cap, 2 * s.n);
    hs_clear(&s);
}

// The last argument is the key, and together with the kind it decides whether a line is logged;
// the two hashes are only printed. Of the four calls, the second repeats "pipe" with 0x4242 and is
// dropped, which leaves three lines.
TEST_F(ShaderKeys, FirstVisitsAreLoggedOncePerKindAndKey) {
    testing::internal::CaptureStderr();
    shader_first_visit("pipe", 1, 2, 0x4242);
    shader_first_visit("pipe", 7, 8, 0x4242);
    shader_first_visit("prog", 1, 0, 0x4242);
    shader_first_visit("prog", 1, 0, 0x4243);
    std::string out = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t p = out.find("first visit"); p != std::string::npos; p = out.find("first visit", p + 1)) n++;
    EXPECT_EQ(n, 3u) << out;
    EXPECT_NE(out.find(": pipe 0000000000000001 0000000000000002\n"), std::string::npos) << out;
    EXPECT_NE(out.find(": prog 0000000000000001\n"), std::string::npos) << "no second hash, no second field";
    EXPECT_EQ(out.find("pipe 0000000000000007"), std::string::npos) << "the same kind and key again";
}

// State 1 means the code still matches the fingerprint, 2 that it is stale. The first check takes
// the fingerprint; later checks in the same epoch compare a few sampled words, and the first check
// of a new epoch hashes the code in full. A change to an unsampled word can therefore go unnoticed
// until the next epoch.
TEST_F(ShaderKeys, StaleProgramCheckSeesSampledWordsAtOnceAndAnyWordInTheNextEpoch) {
    std::vector<u32> code(400, 0x11111111u);
    // The two sizes add up to 1600 bytes, exactly the 400 words of the vector.
    StageEntry entry(code.data(), 1500, 100);
    const u8* stage = entry.bytes;
    ProgramFingerprint fp{};
    shader_fp_check(&fp, stage, "vs");
    ASSERT_EQ(fp.state, 1);
    code[10] = 7;  // not a sampled word
    shader_fp_check(&fp, stage, "vs");
    EXPECT_EQ(fp.state, 1) << "within one epoch only the sampled words are read";
    shader_fp_new_epoch();  // the next command list
    shader_fp_check(&fp, stage, "vs");
    EXPECT_EQ(fp.state, 2) << "host memory has no page watch: the whole code is hashed";

    // The original word is put back and a new fingerprint taken, so the stale state from the first
    // half has no part in what follows.
    code[10] = 0x11111111u;
    ProgramFingerprint again{};
    shader_fp_check(&again, stage, "vs");
    shader_fp_new_epoch();
    shader_fp_check(&again, stage, "vs");
    EXPECT_EQ(again.state, 1) << "unchanged code stays fresh across epochs";
    // 1600 / 12 is 133 in whole numbers, the word a third of the way into the 400. Changing it is
    // noticed with no new epoch in between.
    code[1600 / 12] = 7;  // the second sampled word
    shader_fp_check(&again, stage, "vs");
    EXPECT_EQ(again.state, 2);

    // Too short a code is reported stale by the very first check, so it is never taken as
    // unchanged.
    ProgramFingerprint tiny{};
    shader_fp_check(&tiny, StageEntry(code.data(), 3, 0).bytes, "fs");
    EXPECT_EQ(tiny.state, 2) << "three bytes are too few to watch";
}

// A tag file counts as valid only if its bytes equal the tag exactly. Files are written under a
// .tmp name and then put in place, so a failed write leaves neither a partial target nor a
// leftover.
TEST_F(ShaderKeys, CacheFilesAreTaggedAndReplacedWhole) {
    char tag[512];
    shader_cache_tag(tag, sizeof tag, "gpu x");
    std::string t = tag;
    EXPECT_NE(t.find(" translator "), std::string::npos);
    EXPECT_NE(t.find(shader_translator_rev()), std::string::npos);
    // "cache 1 | gpu x" is 15 characters long, so this checks that the device text passed in
    // closes the tag.
    EXPECT_EQ(t.substr(t.size() - 15), "cache 1 | gpu x") << t;
    EXPECT_EQ(strlen(shader_translator_rev()), 12u);

    ASSERT_TRUE(shader_cache_tag_write("cache/a.tag", tag));
    EXPECT_TRUE(shader_cache_tag_ok("cache/a.tag", tag));
    EXPECT_FALSE(std::filesystem::exists("cache/a.tag.tmp"));
    zvt::write_file("cache/b.tag", t + "\n");
    EXPECT_FALSE(shader_cache_tag_ok("cache/b.tag", tag)) << "a trailing newline is another tag";
    EXPECT_FALSE(shader_cache_tag_ok("cache/missing.tag", tag));

    ASSERT_TRUE(shader_cache_write("cache/data.bin", "new", 3));
    EXPECT_EQ(zvt::read_file("cache/data.bin"), "new");
    // A folder in the way: the write fails and leaves no temporary file behind.
    std::filesystem::create_directories("cache/dir.bin");
    // The folder in the way has something in it, so it can be neither replaced by a file nor
    // removed as an empty folder.
    std::filesystem::create_directories("cache/dir.bin/inside");
    EXPECT_FALSE(shader_cache_write("cache/dir.bin", "x", 1));
    EXPECT_FALSE(std::filesystem::exists("cache/dir.bin.tmp"));
}

// The record for aa is in the file from an "earlier run" and must not be added again. The one for
// bb is noted twice but appended once, after the existing line.
TEST_F(ShaderKeys, KeyFileGetsEachRecordOnceAcrossRuns) {
    // The key file is read once per process; this test owns it.
    std::string path = dir / "keys.txt";
    zvt::write_file(path, "C cs=00000000000000aa l=1,1,1\n");
    // The variable has to be set before the first call that asks about recording, because the file
    // is read once per process and a later change would have no effect.
    setenv("YQVUZURA_RECORD_KEYS", path.c_str(), 1);
    EXPECT_TRUE(shader_rec_recording());
    ShaderRec a{};
    a.kind = 'C', a.vs = 0xaa, a.l[0] = a.l[1] = a.l[2] = 1;
    ShaderRec b = a;
    b.vs = 0xbb;
    shader_rec_note(&a);
    shader_rec_note(&b);
    shader_rec_note(&b);
    EXPECT_EQ(zvt::read_file(path), "C cs=00000000000000aa l=1,1,1\nC cs=00000000000000bb l=1,1,1\n");
    // The seen list took them too: written here, not wherever the process is at exit.
    shader_seen_flush();
    shader_seen_reset();
}

// The file starts with 19,999 records, so the first new one makes 20,000 and fits, while the
// second and third are dropped. Only the first drop may log, so a long session doesn't flood the
// output.
TEST_F(ShaderKeys, TheSeenListStopsAtTwentyThousandRecordsAndSaysSoOnce) {
    // The reset makes the list load the file written below. Without it, records noted earlier in
    // this process would still count and the limit would be reached at another record.
    shader_seen_reset();
    // The header line isn't counted as a record: 19,999 records follow it and one more still fits.
    std::string text = "# shader_seen game 0000000000000001\n";
    for (int i = 0; i < 19999; i++) {
        char line[64];
        snprintf(line, sizeof line, "C cs=%016x l=1,1,1\n", 0x100000 + i);
        text += line;
    }
    zvt::write_file(SHADER_SEEN_PATH, text);
    testing::internal::CaptureStderr();
    for (u64 k = 1; k <= 3; k++) {
        ShaderRec r{};
        // These hashes lie far above the file's range, which ends at 0x104e1e, so none is dropped
        // as a duplicate instead of by the limit.
        r.kind = 'C', r.vs = 0xfeed0000 + k, r.l[0] = r.l[1] = r.l[2] = 1;
        shader_seen_note(&r);
    }
    // The file is read only after the flush, which writes out what was noted.
    shader_seen_flush();
    std::string log = testing::internal::GetCapturedStderr();
    std::string now = zvt::read_file(SHADER_SEEN_PATH);
    // Growth by exactly one line shows that the records already there were neither rewritten nor
    // lost.
    EXPECT_EQ(now.size(), text.size() + strlen("C cs=00000000feed0001 l=1,1,1\n"));
    EXPECT_NE(now.find("C cs=00000000feed0001 l=1,1,1\n"), std::string::npos);
    EXPECT_EQ(now.find("feed0002"), std::string::npos) << "the 20,001st record is not written";
    size_t full = log.find("[shader] seen list full (20000 records)");
    EXPECT_NE(full, std::string::npos) << log;
    // "seen list full" starts 9 characters after the position found, so searching from 20 on skips
    // the first message and finds only a second one.
    EXPECT_EQ(log.find("seen list full", full + 20), std::string::npos) << "logged once";
    shader_seen_reset();
}

// ---- Pipeline binaries against a fake driver ----------------------------------------------------------

struct FakeDriver {
    std::vector<u8> key = {1, 2, 3, 4};
    u32 capture_count = 2;
    bool refuse_stored = false;
    int compiles = 0, from_binaries = 0, created_binaries = 0, destroyed = 0, released = 0;
    std::map<u64, std::vector<u8>> data;  // binary handle -> data
    u64 next = 100;
};
// The driver entry points are plain functions without a context argument, so they reach the
// current test's state through this pointer. It is valid only between SetUp and TearDown of
// PipelineBinaries.
FakeDriver* g_fake;

const VkBaseInStructure* find_in_chain(const void* p, VkStructureType t) {
    for (auto* s = (const VkBaseInStructure*)p; s; s = s->pNext)
        if (s->sType == t) return s;
    return nullptr;
}

// The same key comes back whatever the create info says, so all pipelines of one test share a
// single file.
VkResult fake_key(VkDevice, const PbPipelineCreateInfo*, PbKey* k) {
    k->keySize = (u32)g_fake->key.size();
    memcpy(k->key, g_fake->key.data(), k->keySize);
    return VK_SUCCESS;
}
// Serves three kinds of call: stored data turned into binaries, a count query with no output
// array, and a capture that fills the array. refuse_stored affects only the first, so a capture
// still works after a refusal.
VkResult fake_create(VkDevice, const PbCreateInfo* ci, const VkAllocationCallbacks*, PbHandlesInfo* out) {
    if (ci->pKeysAndDataInfo) {
        if (g_fake->refuse_stored) return VK_ERROR_INITIALIZATION_FAILED;
        for (u32 i = 0; i < ci->pKeysAndDataInfo->binaryCount; i++) {
            u64 h = g_fake->next++;
            const PbData& d = ci->pKeysAndDataInfo->pPipelineBinaryData[i];
            // The bytes are copied, since the caller may free its file buffer after the call.
            g_fake->data[h] = std::vector<u8>((const u8*)d.pData, (const u8*)d.pData + d.dataSize);
            out->pPipelineBinaries[i] = (VkPipelineBinaryKHR)h;
        }
        out->pipelineBinaryCount = ci->pKeysAndDataInfo->binaryCount;
        return VK_SUCCESS;
    }
    if (!out->pPipelineBinaries) {
        // Only the count is reported here and no handle is made; the caller comes back with an
        // array of that size.
        out->pipelineBinaryCount = g_fake->capture_count;
        return VK_SUCCESS;
    }
    for (u32 i = 0; i < out->pipelineBinaryCount; i++) {
        u64 h = g_fake->next++;
        // Each binary gets its own length and content: 10 bytes of 0x40, then 11 bytes of 0x41.
        // Mixed-up entries would therefore differ.
        g_fake->data[h] = std::vector<u8>(10 + i, (u8)(0x40 + i));
        out->pPipelineBinaries[i] = (VkPipelineBinaryKHR)h;
        g_fake->created_binaries++;
    }
    return VK_SUCCESS;
}
void fake_destroy(VkDevice, VkPipelineBinaryKHR b, const VkAllocationCallbacks*) {
    g_fake->data.erase((u64)b);
    g_fake->destroyed++;
}
// Follows the two-call pattern: a null out asks for the size alone, then the data is copied. An
// unknown or destroyed handle makes at() throw, which fails the test.
VkResult fake_data(VkDevice, const PbDataInfo* di, PbKey* k, size_t* size, void* out) {
    const std::vector<u8>& d = g_fake->data.at((u64)di->pipelineBinary);
    k->keySize = 2;
    // The second key byte is the low byte of the handle, 100 and then 101 for the first two, so
    // the binaries of one capture have different keys.
    k->key[0] = 9, k->key[1] = (u8)(u64)di->pipelineBinary;
    // The copy is limited to the size the caller passed in, but the full size is reported
    // afterwards.
    if (out) memcpy(out, d.data(), std::min(*size, d.size()));
    *size = d.size();
    return VK_SUCCESS;
}
VkResult fake_release(VkDevice, const PbReleaseInfo*, const VkAllocationCallbacks*) {
    g_fake->released++;
    return VK_SUCCESS;
}
VkResult fake_graphics(VkDevice, VkPipelineCache, u32, const VkGraphicsPipelineCreateInfo* ci,
                       const VkAllocationCallbacks*, VkPipeline* out) {
    // A structure of this type in the chain counts as creation from stored binaries; without one
    // the call counts as a compile. This is how the tests tell the two paths apart.
    if (find_in_chain(ci->pNext, (VkStructureType)1000483002)) g_fake->from_binaries++;
    else g_fake->compiles++;
    *out = (VkPipeline)(u64)0x5000;
    return VK_SUCCESS;
}

// Runs the pipeline-binary code against a new FakeDriver for each test, inside the temporary
// folder of ShaderKeys. The fake's counters start at zero each time, but those of pb_counters are
// kept by the process, so tests compare them before and after.
class PipelineBinaries : public ShaderKeys {
protected:
    FakeDriver fake;
    void SetUp() override {
        // The base has to change folder first, or the cache folder would be made in the starting
        // folder.
        ShaderKeys::SetUp();
        // The device set-up makes the folder.
        std::filesystem::create_directories("cache/vk_binaries");
        // The callbacks dereference g_fake, so it must be set before they are handed to pb_enable.
        g_fake = &fake;
        PbDriver d{fake_key, fake_create, fake_destroy, fake_data, fake_release, fake_graphics, nullptr};
        pb_enable(&d);
    }
    void TearDown() override {
        // The driver is switched off before the pointer is cleared, so no callback can run with a
        // null g_fake.
        pb_enable(nullptr);
        g_fake = nullptr;
        ShaderKeys::TearDown();
    }
    // Each call asks for the same pipeline, so a second call can find what the first one stored.
    // Only the result matters and the handle is dropped.
    VkResult make() {
        VkGraphicsPipelineCreateInfo ci{};
        ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        VkPipeline p = VK_NULL_HANDLE;
        return pb_make(&ci, nullptr, &p);
    }
    // The file name is the driver's key in hex: bytes 1, 2, 3, 4 give 01020304.
    const char* file = "cache/vk_binaries/01020304.bin";
};

// The first call compiles, captures two binaries, releases the captured data and writes the file.
// The second reads the file, turns its data into binaries and passes them in the chain, so
// fake_graphics counts no further compile.
TEST_F(PipelineBinaries, CompiledOnceThenCreatedFromTheStoredFile) {
    PbCounters before = pb_counters();
    ASSERT_EQ(make(), VK_SUCCESS);
    EXPECT_EQ(fake.compiles, 1);
    EXPECT_EQ(fake.released, 1);
    ASSERT_TRUE(std::filesystem::exists(file));
    ASSERT_EQ(make(), VK_SUCCESS);
    EXPECT_EQ(fake.compiles, 1) << "the second creation uses the stored binaries";
    EXPECT_EQ(fake.from_binaries, 1);
    EXPECT_TRUE(fake.data.empty()) << "every binary handle was destroyed";
    PbCounters after = pb_counters();
    EXPECT_EQ(after.saved - before.saved, 1);
    EXPECT_EQ(after.loaded - before.loaded, 1);
}

// Each bad file is tried twice: directly with the parser, which must refuse it, and then through
// make, which must compile and replace it. One round's good replacement is overwritten by the next
// round's bad file.
TEST_F(PipelineBinaries, DamagedOrForeignFilesAreDeletedAndReplaced) {
    PbKey key{};
    key.keySize = 4;
    memcpy(key.key, fake.key.data(), 4);
    PbEntry e{};
    e.key.keySize = 2;
    e.data = {1, 2, 3};
    std::vector<u8> good = pb_file_build(key, {e});
    std::vector<u8> nine = good;
    u32 count9 = 9;
    // Bytes 12 to 15 hold the number of entries. Claiming 9 while the rest of the file is
    // unchanged must be refused.
    memcpy(nine.data() + 12, &count9, 4);
    PbKey other = key;
    other.key[3] = 0x77;
    std::vector<u8> foreign = pb_file_build(other, {e});
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    } cases[] = {
        {"16 bytes", std::vector<u8>(good.begin(), good.begin() + 16)},
        {"count 9", nine},
        {"another key", foreign},
        {"cut in the data", std::vector<u8>(good.begin(), good.end() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PbEntry> out;
        EXPECT_FALSE(pb_file_parse(c.bytes.data(), c.bytes.size(), key, &out));
        zvt::write_file(file, std::string(c.bytes.begin(), c.bytes.end()));
        // The fake counts over the whole loop, so each round compares with the count at its own
        // start.
        int compiles = fake.compiles;
        ASSERT_EQ(make(), VK_SUCCESS);
        EXPECT_EQ(fake.compiles, compiles + 1) << "compiled and captured again";
        std::string now = zvt::read_file(file);
        std::vector<PbEntry> parsed;
        EXPECT_TRUE(pb_file_parse((const u8*)now.data(), now.size(), key, &parsed)) << "the new file replaced it";
        // Two entries come from the fake's capture_count, while the files under test were built
        // with one, so the file really is the new capture.
        EXPECT_EQ(parsed.size(), 2u);
    }
    std::vector<PbEntry> out;
    // The undamaged file parses, which shows that the refusals above came from the damage and not
    // from the way the file was built.
    EXPECT_TRUE(pb_file_parse(good.data(), good.size(), key, &out));
}

// Losing the capture costs only the stored file: it is counted as failed, yet the caller still
// gets its pipeline.
TEST_F(PipelineBinaries, ACaptureOfNothingWritesNoFileButKeepsThePipeline) {
    fake.capture_count = 0;
    PbCounters before = pb_counters();
    EXPECT_EQ(make(), VK_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(pb_counters().failed - before.failed, 1);
}

// The first call leaves a valid file, so the second gets as far as offering it to the driver. The
// refusal leads to a second compile, not to an error for the caller.
TEST_F(PipelineBinaries, StoredBinariesTheDriverRefusesAreDeletedAndCompiled) {
    ASSERT_EQ(make(), VK_SUCCESS);
    fake.refuse_stored = true;
    ASSERT_EQ(make(), VK_SUCCESS);
    EXPECT_EQ(fake.compiles, 2);
    EXPECT_TRUE(std::filesystem::exists(file)) << "captured again after the refusal";
}

TEST_F(ShaderKeys, ClearingTheBinaryFolderRemovesOnlyBinFiles) {
    for (const char* f : {"cache/vk_binaries/aa.bin", "cache/vk_binaries/.bin", "cache/vk_binaries/keep.txt"})
        zvt::write_file(f, "x");
    pb_clear_dir();
    EXPECT_FALSE(std::filesystem::exists("cache/vk_binaries/aa.bin"));
    EXPECT_TRUE(std::filesystem::exists("cache/vk_binaries/.bin")) << "names of 4 characters stay";
    EXPECT_TRUE(std::filesystem::exists("cache/vk_binaries/keep.txt"));
}

// ---- Programs, folding and tables -----------------------------------------------------------------------

TEST_F(ShaderKeys, ContentKeysIgnoreFragmentOptionsOutsideTheOutputTypes) {
    XlatOptions v{}, f{}, f2{};
    f.out_type[1] = 2;
    // Copied after out_type[1] is set, so the two option sets differ only in the fields changed
    // below.
    f2 = f;
    f2.flip_y = 1;
    f2.vs_out_mask = 0xff;
    EXPECT_EQ(prog_content_key(1, 2, &v, &f), prog_content_key(1, 2, &v, &f2));
    f2.out_type[3] = 1;
    EXPECT_NE(prog_content_key(1, 2, &v, &f), prog_content_key(1, 2, &v, &f2));
    XlatOptions v2 = v;
    v2.remap_depth = 1;
    EXPECT_NE(prog_content_key(1, 2, &v, &f), prog_content_key(1, 2, &v2, &f));
    // The sizes 1,2,3 and 3,2,1 have the same sum and product, so this catches a key that ignores
    // their order.
    EXPECT_NE(prog_compute_key(5, 1, 2, 3), prog_compute_key(5, 3, 2, 1));
}

// "1" and text that isn't a number give the default of 20, other numbers are taken as they are up
// to 256, and the result never exceeds the samples: "5" with 3 samples gives 3, and none gives 0.
TEST_F(ShaderKeys, LibraryProbeMeasuresTwentyUnlessToldAndNeverMoreThanItHas) {
    struct Case {
        const char* env;
        size_t samples;
        int n;
    } cases[] = {{"1", 100, 20}, {"abc", 100, 20}, {"5", 100, 5}, {"5", 3, 3}, {"999", 1000, 256}, {"7", 0, 0}};
    for (const Case& c : cases) EXPECT_EQ(gpl_probe_count(c.env, c.samples), c.n) << c.env << " " << c.samples;
}

// The count is cpus - 4, held between 4 and 16: 12 gives 8, and 32 gives 28, cut to 16. Below 8
// the minimum wins, so 6 still gives 4.
TEST_F(ShaderKeys, WorkerCountKeepsFourThreadsFree) {
    struct Case {
        i64 cpus;
        int workers;
    } cases[] = {{1, 4}, {6, 4}, {8, 4}, {12, 8}, {20, 16}, {32, 16}};
    for (const Case& c : cases) EXPECT_EQ(pipe_worker_count(c.cpus), c.workers) << c.cpus;
}

// The fold runs several work groups as invocations of one bigger group. The local index and ID
// become constant zeros, and a spare invocation beyond the packed groups returns early. Shaders
// that synchronise, share memory, use subgroup operations or read the number of groups would
// change meaning, so they are refused with null.
TEST_F(ShaderKeys, ComputeFoldingPacksOnlyIndependentWorkGroups) {
    const char* plain = "#version 460\nvoid main() {\n  uint a = gl_WorkGroupID.x + gl_LocalInvocationIndex;\n"
                        "  uvec3 b = gl_LocalInvocationID;\n}\n";
    char* folded = cs_fold_glsl(plain);
    ASSERT_NE(folded, nullptr);
    std::string f = folded;
    // The caller owns the returned text and releases it with free; the string keeps a copy for the
    // checks.
    free(folded);
    EXPECT_NE(f.find("if (lg_i >= LG_GX * LG_GY * LG_GZ) return;"), std::string::npos);
    EXPECT_NE(f.find("uint a = lg_wg.x + 0u;"), std::string::npos) << f;
    EXPECT_NE(f.find("uvec3 b = uvec3(0u);"), std::string::npos) << f;
    EXPECT_NE(f.find("lg_i % LG_GX"), std::string::npos) << "one percent sign each";
    const char* blocked[] = {
        "void main() {\n  barrier();\n}\n",
        "shared uint s;\nvoid main() {\n}\n",
        "void main() {\n  uint x = gl_NumWorkGroups.x;\n}\n",
        "void main() {\n  uint x = subgroupAdd(1u);\n}\n",
        "void main() { }\n",
    };
    for (const char* b : blocked) EXPECT_EQ(cs_fold_glsl(b), nullptr) << b;
    char* ext = cs_fold_glsl("#extension GL_KHR_shader_subgroup_basic : enable\nvoid main() {\n}\n");
    EXPECT_NE(ext, nullptr) << "an extension name is no use of subgroups";
    free(ext);
    // With no setting the number decides; "0" and "1" override it in either direction.
    EXPECT_TRUE(cs_fold_decide(nullptr, 0x5143));
    EXPECT_TRUE(cs_fold_decide(nullptr, 0x13B5));
    EXPECT_FALSE(cs_fold_decide(nullptr, 0x10DE));
    EXPECT_FALSE(cs_fold_decide("0", 0x5143));
    EXPECT_TRUE(cs_fold_decide("1", 0x10DE));
}

// Unknown inputs fall back instead of failing: a blend factor outside the table becomes ONE, and
// an unknown vertex format becomes four 32-bit floats. The table has gaps, so 100 is mapped while
// 0x20 is not. The wide variant adds a fourth component of the same type and size.
TEST_F(ShaderKeys, BlendFactorsMapByTableAndUnknownOnesBecomeOne) {
    EXPECT_EQ(blend_factor(1), VK_BLEND_FACTOR_ZERO);
    EXPECT_EQ(blend_factor(6), VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(blend_factor(9), VK_BLEND_FACTOR_DST_COLOR);
    EXPECT_EQ(blend_factor(19), VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA);
    EXPECT_EQ(blend_factor(100), VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA);
    EXPECT_EQ(blend_factor(0x20), VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(blend_factor(0xFFFFFFFF), VK_BLEND_FACTOR_ONE);
    EXPECT_EQ(pipe_vertex_format(1), (u32)VK_FORMAT_R8_UNORM);
    EXPECT_EQ(pipe_vertex_format(46), (u32)VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(pipe_vertex_format(61), (u32)VK_FORMAT_A2B10G10R10_UNORM_PACK32);
    EXPECT_EQ(pipe_vertex_format(105), (u32)VK_FORMAT_A2B10G10R10_SNORM_PACK32);
    EXPECT_EQ(pipe_vertex_format(999), (u32)VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(pipe_vertex_format_wide(VK_FORMAT_R8G8B8_SNORM), (u32)VK_FORMAT_R8G8B8A8_SNORM);
    EXPECT_EQ(pipe_vertex_format_wide(VK_FORMAT_R16G16B16_SFLOAT), (u32)VK_FORMAT_R16G16B16A16_SFLOAT);
    EXPECT_EQ(pipe_vertex_format_wide(VK_FORMAT_R32G32B32_SFLOAT), (u32)VK_FORMAT_R32G32B32A32_SFLOAT);
}

TEST_F(ShaderKeys, EarlyFragmentTestsAreDroppedFromTheVariantOnly) {
    // Header, OpExecutionMode %main EarlyFragmentTests, OpExecutionMode %main OriginUpperLeft, OpFunction.
    std::vector<u32> w = {0x07230203, 0x10000, 0, 10, 0, (3u << 16) | 16, 4, 9, (3u << 16) | 16, 4, 7,
                          (5u << 16) | 54, 1, 4, 0, 2};
    // The output is never longer than the input, so a buffer of the input's size is enough.
    std::vector<u32> out(w.size());
    u32 n = spirv_drop_early_tests(w.data(), (u32)w.size(), out.data());
    // One three-word instruction is removed: 16 words become 13. The instruction that stood at
    // word 8 moves up to word 5, which is why its mode is now at word 7.
    ASSERT_EQ(n, w.size() - 3);
    EXPECT_EQ(out[5], (3u << 16) | 16);
    EXPECT_EQ(out[7], 7u) << "the other execution mode stays";
    // With nothing to drop the result is 0, not the length of a copy, so the caller must go on
    // using the original module.
    std::vector<u32> none = {0x07230203, 0x10000, 0, 10, 0, (3u << 16) | 16, 4, 7, (5u << 16) | 54, 1, 4, 0, 2};
    EXPECT_EQ(spirv_drop_early_tests(none.data(), (u32)none.size(), out.data()), 0u);
    // The last instruction claims 9 words, but only 2 are left from word 5 on.
    std::vector<u32> cut = {0x07230203, 0x10000, 0, 10, 0, (9u << 16) | 16, 4};
    EXPECT_EQ(spirv_drop_early_tests(cut.data(), (u32)cut.size(), out.data()), 0u) << "never past the end";
}

// Of the 13 uniform buffers, 8 become dynamic and 5 are left over. The limit goes to bindings 2 to
// 9 first, not to the lowest numbers, so 0 and 1 stay plain. Types are changed in place, and the
// entry of type 1 is neither counted nor touched.
TEST_F(ShaderKeys, DynamicUniformBuffersFollowThePreferredOrderUpToTheLimit) {
    std::vector<ReflectedBinding> b;
    for (u32 binding : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 18u, 19u}) b.push_back({0, binding, 6});
    b.push_back({1, 32, 1});
    u32 left = 0;
    EXPECT_EQ(prog_dynamic_uniforms(b.data(), (u32)b.size(), 8, &left), 8u);
    EXPECT_EQ(left, 5u);
    for (const ReflectedBinding& r : b) {
        bool want = r.binding >= 2 && r.binding <= 9;
        if (r.type != 1) {
            EXPECT_EQ(r.type, want ? 8u : 6u) << r.binding;
        }
    }
}

TEST_F(ShaderKeys, ShaderContainersAreIndexedAndDamagedOnesSkipped) {
    std::vector<pt::Code> codes;
    for (u8 k = 0; k < 2; k++) {
        // The two sizes add up to the length of the code: 60 + 4 = 64 for the first, 68 + 4 = 72
        // for the second. The fill bytes differ too, so the hashes do.
        pt::Code c{std::vector<u8>(64 + 8 * k, (u8)(0x30 + k)), 60u + 8 * k, 4};
        codes.push_back(c);
    }
    std::vector<u8> full = pt::bnsh(codes);
    // The index is shared by the whole process, so entries from elsewhere would lower the number
    // of newly added ones.
    shader_prep_index_reset();
    EXPECT_EQ(idx_bnsh(full.data(), full.size(), 0, 0), 2);
    EXPECT_EQ(shader_prep_index_size(), 2u);
    EXPECT_EQ(idx_bnsh(full.data(), full.size(), 0, 0), 0) << "the first entry of a hash wins";
    // Every cut of the container: nothing indexed, nothing read past the cut (exact-size copies).
    for (size_t n = 0; n < full.size(); n++) {
        std::vector<u8> cut(full.begin(), full.begin() + n);
        shader_prep_index_reset();
        ASSERT_EQ(idx_bnsh(cut.data(), cut.size(), 0, 0), 0) << n;
    }
    // Damaged bytes anywhere: at most what was there, never a crash.
    u64 seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 3000; i++) {
        std::vector<u8> bad = full;
        for (int k = 0; k < 4; k++) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            bad[(seed >> 33) % bad.size()] ^= (u8)(seed >> 20);
        }
        // Without a reset each round, hashes indexed before would count as 0 and hide what the
        // damaged container adds.
        shader_prep_index_reset();
        ASSERT_LE(idx_bnsh(bad.data(), bad.size(), 0, 0), 2);
    }
    shader_prep_index_reset();
}

// Each stage has code of its own: a stage whose code overlaps code indexed already is skipped (so
// a container of overlapping stages is hashed once over, not once per stage); touching spans are
// two shaders.
TEST_F(ShaderKeys, OverlappingStageCodeIsIndexedOnce) {
    std::vector<pt::Code> codes;
    for (u8 k = 0; k < 2; k++) codes.push_back({std::vector<u8>(64 + 8 * k, (u8)(0x30 + k)), 60u + 8 * k, 4});
    const std::vector<u8> base = pt::bnsh(codes);
    // Copying with memcpy avoids an unaligned read. Offsets come from the undamaged base, so they
    // hold for each copy patched below.
    auto rd64 = [&](size_t at) {
        u64 v;
        memcpy(&v, base.data() + at, 8);
        return v;
    };
    const size_t table = 0x80;
    // Table entries are 64 bytes apart, so the second starts at 0x80 + 64. Its field at 16 leads
    // to a record whose field at 8 gives the stage's offset, and the stage keeps its code's start
    // at 16. code0 follows the same path from the first entry.
    const size_t stage1 = rd64(rd64(table + 64 + 16) + 8);
    const u64 code0 = rd64(rd64(rd64(table + 16) + 8) + 16);
    struct Case {
        const char* what;
        u64 code1;  // where the second stage's code starts (0: where the container put it)
        int added;
    } cases[] = {
        {"apart", 0, 2},
        {"inside the first", code0 + 8, 1},
        {"at the same place", code0, 1},
        {"right after the first", code0 + 64, 2},
    };
    for (const Case& c : cases) {
        std::vector<u8> b = base;
        // Only the start of the second stage's code is moved; its size stays 72 bytes against the
        // first one's 64. At the same place the two hashes would therefore cover different
        // lengths, so it is the overlap that leaves one shader.
        if (c.code1) memcpy(b.data() + stage1 + 16, &c.code1, 8);
        shader_prep_index_reset();
        EXPECT_EQ(idx_bnsh(b.data(), b.size(), 0, 0), c.added) << c.what;
    }
    shader_prep_index_reset();
}

// Keys are multiples of 1024, so their low ten bits are clear and slots picked by those bits alone
// would collide. After 3000 entries the table must have grown to at least 4096 slots and still
// find each key.
TEST_F(ShaderKeys, PreparationTablesProbeGrowAndReplace) {
    PrepTable t;
    EXPECT_EQ(prep_get(&t, 5), nullptr);
    // The numbers are never read; the table stores the pointers as they are, and only addresses
    // are compared.
    int values[3000];
    for (int i = 0; i < 3000; i++) prep_put(&t, (u64)i * 1024, &values[i]);
    EXPECT_EQ(t.count, 3000u);
    EXPECT_GE(t.cap, 4096u);
    for (int i = 0; i < 3000; i++) ASSERT_EQ(prep_get(&t, (u64)i * 1024), &values[i]);
    EXPECT_EQ(prep_get(&t, 1), &values[0]) << "key 0 is kept as 1";
    // 2048 is the key of values[2], so this put replaces the pointer and the count stays at 3000.
    prep_put(&t, 2048, &values[7]);
    EXPECT_EQ(prep_get(&t, 2048), &values[7]);
    EXPECT_EQ(t.count, 3000u);
    // The test frees the slot array itself; the stored pointers refer to the local array and must
    // not be freed.
    free(t.slots);
}

}  // namespace
