// The zip layer: reading, safe extraction under a prefix, writing and the poisoned writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "gamebuild/zip.h"
#include "tests/gamebuild/gamebuild_test_util.h"

using gbt::Entry;
using gbt::TempDir;

namespace {

// One extraction: the archive to make, the prefix to take from it and what must be on disk
// afterwards. The message is compared just for cases that fail.
struct ExtractCase {
    const char* what;
    std::vector<Entry> entries;
    // Matches whole path components, with or without a closing slash, and is stripped from the
    // extracted names. Both null and "" take the whole archive.
    const char* prefix;
    bool ok;
    const char* message;                  // expected message when it fails
    std::vector<std::string> present;     // relative to the target after the call
    std::vector<std::string> absent;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its description;
// otherwise it would dump the bytes of the struct.
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.what; }

class ZipExtract : public testing::TestWithParam<ExtractCase> {};

TEST_P(ZipExtract, FollowsTheRules) {
    const ExtractCase& c = GetParam();
    TempDir t;
    ASSERT_TRUE(gbt::make_zip(t / "kit.zip", c.entries));
    char msg[256] = "";
    ZipReader* r = zip_open((t / "kit.zip").c_str(), msg, sizeof msg);
    ASSERT_NE(r, nullptr) << msg;
    std::string target = t / "out";
    // The target folder doesn't exist yet, so a successful extraction has to create it.
    bool ok = zip_extract(r, c.prefix, target.c_str(), msg, sizeof msg, nullptr);
    zip_close(r);
    EXPECT_EQ(ok, c.ok) << msg;
    if (!c.ok) {
        EXPECT_STREQ(msg, c.message);
    }
    for (const std::string& p : c.present) EXPECT_TRUE(gbt::exists(target + "/" + p)) << p;
    for (const std::string& p : c.absent) EXPECT_FALSE(gbt::exists(target + "/" + p)) << p;
    // Nothing ever lands beside the target.
    for (const auto& e : gbt::fs::directory_iterator(t.path)) {
        std::string n = e.path().filename().string();
        // Both names are allowed but not required, because a refused extraction may leave no
        // target folder at all.
        EXPECT_TRUE(n == "kit.zip" || n == "out") << n;
    }
}

// In the first case "s/x.h" is what "includes/x.h" would become if the prefix were cut off by
// length alone, without checking for a slash after it. Modes follow Unix: 0120777 is a symbolic
// link whose data is its target, 040755 is a folder, and 0 means no mode was recorded, so the
// closing slash alone marks the folder. Several refused archives put a good entry first, to show
// that names are checked before the first write.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipExtract,
    testing::Values(
        ExtractCase{"prefix",
                    {{"includes/x.h", "x"}, {"include/a/b.h", "b"}, {"other/c.h", "c"}},
                    "include", true, "", {"a/b.h"}, {"x.h", "includes", "s/x.h", "c.h", "other"}},
        // A refused entry refuses the whole extraction before anything is written.
        ExtractCase{"step up", {{"lld/ok.txt", "ok"}, {"lld/../evil.exe", "evil"}}, "lld", false,
                    "lld/../evil.exe: unsafe name", {}, {"ok.txt", "evil.exe"}},
        ExtractCase{"drive name", {{"include/ok.h", "ok"}, {"include/C:/evil.h", "evil"}}, "include",
                    false, "include/C:/evil.h: unsafe name", {}, {"ok.h", "C:"}},
        ExtractCase{"drive name deeper down", {{"include/a/d:/evil.h", "evil"}}, "include", false,
                    "include/a/d:/evil.h: unsafe name", {}, {"a"}},
        ExtractCase{"drive name as the whole name", {{"c:evil", "evil"}}, "", false,
                    "c:evil: unsafe name", {}, {"c:evil"}},
        ExtractCase{"backslash step up", {{"include/ok.h", "ok"}, {"include/..\\evil.h", "evil"}},
                    "include", false, "include/..\\evil.h: unsafe name", {}, {"ok.h"}},
        ExtractCase{"backslash separator", {{"include\\a.h", "a"}}, "", false,
                    "include\\a.h: unsafe name", {}, {"include\\a.h", "include"}},
        ExtractCase{"link after a file", {{"include/ok.h", "ok"}, {"include/l", "/etc", 0120777}},
                    "include", false, "include/l: a link (none is expected)", {}, {"ok.h", "l"}},
        ExtractCase{"absolute", {{"/abs/evil", "evil"}}, "", false, "/abs/evil: unsafe name", {},
                    {"abs"}},
        ExtractCase{"own folder only", {{"include/", "", 040755}}, "include", true, "", {}, {"include"}},
        ExtractCase{"folder entry", {{"include/d/", "", 040755}, {"include/e/", "", 0}}, "include",
                    true, "", {"d", "e"}, {}},
        ExtractCase{"link", {{"include/link", "/etc/passwd", 0120777}}, "include", false,
                    "include/link: a link (none is expected)", {}, {"link"}},
        ExtractCase{"whole archive", {{"a.txt", "a"}, {"b/c.txt", "c"}}, nullptr, true, "",
                    {"a.txt", "b/c.txt"}, {}},
        ExtractCase{"prefix written with a slash", {{"include/a/b.h", "b"}, {"includes/x.h", "x"}},
                    "include/", true, "", {"a/b.h"}, {"x.h", "includes"}},
        ExtractCase{"prefix that is not there", {{"other/c.h", "c"}}, "include/", false,
                    "include: not in the archive", {}, {"c.h", "other"}}),
    [](const testing::TestParamInfo<ExtractCase>& i) {
        // Test names may hold only letters, digits and underscores, so "step up" becomes step_up.
        // Descriptions must remain distinct after this replacement, since GoogleTest rejects
        // duplicate names.
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum((unsigned char)ch)) ch = '_';
        return n;
    });

TEST(Zip, ExtractionNeverWritesThroughALinkInTheTarget) {
    TempDir t;
    ASSERT_TRUE(gbt::make_zip(t / "kit.zip", {{"include/a/b.h", "b"}, {"include/f", "f"}}));
    gbt::fs::create_directories(t / "out");
    gbt::fs::create_directories(t / "elsewhere");
    // The link points to a real folder inside the temporary directory, so a write that followed it
    // would succeed and show up as elsewhere/b.h.
    gbt::fs::create_directory_symlink(t / "elsewhere", t / "out/a");
    char msg[256] = "";
    ZipReader* r = zip_open((t / "kit.zip").c_str(), msg, sizeof msg);
    ASSERT_NE(r, nullptr);
    // The reader stays usable after a refused extraction; the same one is used again below.
    EXPECT_FALSE(zip_extract(r, "include", (t / "out").c_str(), msg, sizeof msg, nullptr));
    EXPECT_STREQ(msg, "include/a/b.h: a link (none is expected)");
    EXPECT_FALSE(gbt::exists(t / "elsewhere/b.h"));
    // A link planted at a file's own name is not followed either.
    gbt::fs::remove(t / "out/a");
    gbt::write_file(t / "elsewhere/f", "keep");
    gbt::fs::create_symlink(t / "elsewhere/f", t / "out/f");
    // With out/a no longer a link, the entry a/b.h doesn't stop the extraction, and the refusal
    // has to come from include/f.
    gbt::write_file(t / "out/a/b.h", "old");
    EXPECT_FALSE(zip_extract(r, "include", (t / "out").c_str(), msg, sizeof msg, nullptr));
    EXPECT_STREQ(msg, "include/f: a link (none is expected)");
    EXPECT_EQ(gbt::get(t / "elsewhere/f"), "keep");
    zip_close(r);
}

TEST(Zip, ExtractStopsWhenCancelledAndKeepsExtractedEntries) {
    TempDir t;
    ASSERT_TRUE(gbt::make_zip(t / "kit.zip", {{"a", "1"}, {"b", "2"}}));
    ZipReader* r = zip_open((t / "kit.zip").c_str(), nullptr, 0);
    ASSERT_NE(r, nullptr);
    // The cancel callback is a plain function pointer, so the lambda can't capture and the counter
    // must be static. It is reset on its own line because a static initializer wouldn't run again
    // if the test is repeated in one process.
    static int calls;
    calls = 0;
    char msg[64] = "";
    // The first poll returns false (1 > 1) and the second true (2 > 1). Since "a" is complete and
    // "b" absent, the second poll falls between the two entries.
    EXPECT_FALSE(zip_extract(r, "", (t / "out").c_str(), msg, sizeof msg, [] { return ++calls > 1; }));
    EXPECT_STREQ(msg, "cancelled");
    EXPECT_EQ(gbt::get(t / "out/a"), "1");
    EXPECT_FALSE(gbt::exists(t / "out/b"));
    zip_close(r);
}

TEST(Zip, ReaderQueries) {
    TempDir t;
    // The three entries cover a folder, an executable file and a file with no recorded mode; their
    // order fixes the indexes 0 to 2 used below.
    ASSERT_TRUE(gbt::make_zip(t / "kit.zip", {{"Dir/", "", 040755},
                                             {"Dir/Tool", "#!/bin/sh\n", 0100755},
                                             {"plain.txt", "hello", 0}}));
    char msg[256] = "";
    ZipReader* r = zip_open((t / "kit.zip").c_str(), msg, sizeof msg);
    ASSERT_NE(r, nullptr) << msg;
    EXPECT_STREQ(zip_path(r), (t / "kit.zip").c_str());
    EXPECT_EQ(zip_count(r), 3);
    ZipEntryInfo e;
    ASSERT_TRUE(zip_entry_at(r, 0, &e));
    EXPECT_TRUE(e.is_dir);
    ASSERT_TRUE(zip_entry_at(r, 1, &e));
    EXPECT_STREQ(e.name, "Dir/Tool");
    EXPECT_EQ(e.mode, 0100755u);
    EXPECT_FALSE(e.is_dir);
    EXPECT_EQ(e.size, 10u);
    ASSERT_TRUE(zip_entry_at(r, 2, &e));
    EXPECT_EQ(e.mode, 0u);  // not made on Unix
    // Valid indexes run from 0 to the count minus 1, so both 3 and -1 are refused rather than
    // clamped.
    EXPECT_FALSE(zip_entry_at(r, 3, &e));
    EXPECT_FALSE(zip_entry_at(r, -1, &e));

    EXPECT_EQ(zip_find(r, "dir/tool"), 1);  // without regard to case
    // A name that is only the beginning of an entry's name doesn't match.
    EXPECT_EQ(zip_find(r, "Dir/Too"), -1);
    size_t n = 0;
    // The result is a heap block that the caller releases with free. A zero byte follows the data,
    // so text can be used as a C string, and n doesn't count that byte.
    char* data = static_cast<char*>(zip_read(r, 2, &n));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(data[5], 0);
    EXPECT_STREQ(data, "hello");
    free(data);

    // Executable modes survive extraction: unpacked tools must run.
    ASSERT_TRUE(zip_extract(r, "Dir", (t / "out").c_str(), msg, sizeof msg, nullptr)) << msg;
    struct stat st;
    ASSERT_EQ(stat((t / "out/Tool").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions of the 0100755 recorded in the
    // archive.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    zip_close(r);
    // Closing a null reader must do nothing, so callers can close without checking whether the
    // open succeeded.
    zip_close(nullptr);
}

TEST(Zip, OpenFailuresNameTheFile) {
    TempDir t;
    gbt::write_file(t / "not.zip", "this is not an archive at all");
    // Left uninitialized on purpose of the check: each failing open has to fill the buffer itself,
    // or the comparisons below read garbage.
    char msg[512];
    EXPECT_EQ(zip_open((t / "not.zip").c_str(), msg, sizeof msg), nullptr);
    EXPECT_EQ(std::string(msg), t / "not.zip" + ": not a valid zip archive");
    EXPECT_EQ(zip_open((t / "missing.zip").c_str(), msg, sizeof msg), nullptr);
    EXPECT_EQ(std::string(msg), t / "missing.zip" + ": No such file or directory");
    // The message buffer is optional, so a failure with a null buffer of size 0 must still return
    // null without writing a message.
    EXPECT_EQ(zip_open((t / "missing.zip").c_str(), nullptr, 0), nullptr);
}

namespace {

// Overwrites four bytes in place, in host byte order. Zip headers are little-endian, so this fits
// a little-endian machine.
void put32(std::string& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// A kit with one stored entry whose data no longer matches its checksum.
std::string flipped_byte_zip(const TempDir& t) {
    std::string payload(4000, 'p');
    EXPECT_TRUE(gbt::make_zip(t / "made.zip", {{"a.bin", payload}}));
    std::string bytes = gbt::get(t / "made.zip");
    // The payload can be found as plain text because the entry is stored rather than deflated.
    size_t at = bytes.find(payload);
    EXPECT_NE(at, std::string::npos);
    // Changing one byte inside the data leaves every header and length intact, so only the
    // checksum can reveal it.
    bytes[at + 100] = 'X';
    return bytes;
}

// A kit with one deflated entry whose declared size (local and central headers agree) is larger
// than what its data decodes to: a checksum over the whole data cannot see this.
std::string short_entry_zip(const TempDir& t) {
    // 5000 + 4 = 5004 real bytes; the headers are patched below to claim 5104, which is 100 too
    // many.
    gbt::write_file(t / "src.txt", std::string(5000, 'q') + "tail");
    ZipWriter* w = zip_create((t / "made.zip").c_str(), nullptr, 0);
    EXPECT_TRUE(w && zip_add_file(w, "a.bin", (t / "src.txt").c_str(), true) && zip_finish(w));
    std::string b = gbt::get(t / "made.zip");
    // With a single entry, the first local signature and the first central signature belong to its
    // own two headers.
    size_t local = b.find("PK\x03\x04"), central = b.find("PK\x01\x02");
    EXPECT_NE(local, std::string::npos);
    EXPECT_NE(central, std::string::npos);
    // The uncompressed size sits 22 bytes into a local header and 24 bytes into a central one.
    // Both are changed so that they agree, and the compressed size and checksum stay correct.
    put32(b, local + 22, 5104);
    put32(b, central + 24, 5104);
    return b;
}

// A kit with one deflated entry of 16 MiB of zeros (about 16 KB compressed) that declares 4000
// bytes: over 1,000 to 1.
std::string bomb_zip(const TempDir& t) {
    gbt::write_file(t / "src.txt", std::string(16u << 20, '\0'));
    ZipWriter* w = zip_create((t / "made.zip").c_str(), nullptr, 0);
    EXPECT_TRUE(w && zip_add_file(w, "a.bin", (t / "src.txt").c_str(), true) && zip_finish(w));
    gbt::fs::remove(t / "src.txt");
    std::string b = gbt::get(t / "made.zip");
    size_t local = b.find("PK\x03\x04"), central = b.find("PK\x01\x02");
    EXPECT_NE(local, std::string::npos);
    EXPECT_NE(central, std::string::npos);
    // The recorded checksum still covers all 16 MiB, so the 4000 bytes declared here can't match
    // it. That is why this archive is reported as a checksum mismatch and not as a wrong size.
    put32(b, local + 22, 4000);
    put32(b, central + 24, 4000);
    return b;
}

}  // namespace

TEST(Zip, DamagedDataFailsTheExtractionNamingTheEntry) {
    struct Case {
        const char* what;
        // A function rather than ready bytes, so each archive is built inside the temporary folder
        // of its own loop pass.
        std::string (*make)(const TempDir&);
        const char* message;
    } const cases[] = {
        {"checksum mismatch", flipped_byte_zip, "a.bin: damaged data (checksum mismatch)"},
        {"data shorter than declared", short_entry_zip,
         "a.bin: damaged data (5004 bytes where the archive declares 5104)"},
        {"data far longer than declared", bomb_zip, "a.bin: damaged data (checksum mismatch)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        gbt::write_file(t / "kit.zip", c.make(t));
        char msg[256] = "";
        ZipReader* r = zip_open((t / "kit.zip").c_str(), msg, sizeof msg);
        // Opening succeeds for all three archives: the damage is found only when the entry's data
        // is decoded.
        ASSERT_NE(r, nullptr) << msg;
        EXPECT_FALSE(zip_extract(r, "", (t / "out").c_str(), msg, sizeof msg, nullptr));
        EXPECT_STREQ(msg, c.message);
        // Whatever was written of the refused entry went with it.
        EXPECT_FALSE(gbt::exists(t / "out/a.bin"));
        size_t n;
        // Reading into memory applies the same checks as extraction and returns null instead of
        // partial data.
        EXPECT_EQ(zip_read(r, 0, &n), nullptr);
        zip_close(r);
    }
}

// An archive cut inside its end record is an error, never an empty success.
TEST(Zip, ArchiveCutInsideItsEndRecordDoesNotOpen) {
    TempDir t;
    char msg[256] = "";
    ASSERT_TRUE(gbt::make_zip(t / "kit.zip", {{"x/a.txt", "alpha"}, {"x/b.txt", "beta"}}));
    std::string whole = gbt::get(t / "kit.zip");
    size_t end = whole.rfind("PK\x05\x06");
    ASSERT_NE(end, std::string::npos);
    // The end record is 22 bytes when it has no comment. The cuts keep only its signature, then 10
    // bytes, then all but the last byte; the final one drops the last byte of the file whatever
    // the record's length.
    for (size_t cut : {end + 4, end + 10, end + 21, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        gbt::write_file(t / "cut.zip", whole.substr(0, cut));
        EXPECT_EQ(zip_open((t / "cut.zip").c_str(), msg, sizeof msg), nullptr);
        EXPECT_EQ(std::string(msg), t / "cut.zip" + ": not a valid zip archive");
    }
    // The whole archive still opens with both entries.
    ZipReader* r = zip_open((t / "kit.zip").c_str(), msg, sizeof msg);
    ASSERT_NE(r, nullptr) << msg;
    EXPECT_EQ(zip_count(r), 2);
    zip_close(r);
}

// An entry whose extra field claims a record longer than the field: copying it is refused (the
// zip library's own record remover would copy out of bounds), and the writer stays poisoned.
TEST(Zip, CopyOfAnEntryWithABrokenExtraFieldIsRefused) {
    TempDir t;
    // The archive is written with minizip directly, because the test needs control over the raw
    // extra field.
    zipFile zf = zipOpen64((t / "kit.zip").c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    zip_fileinfo zi{};
    // The record's header gives a length of 0x50, which is 80 bytes in little-endian order, but
    // only two bytes follow it.
    const char extra[] = {0x01, 0x00, 0x50, 0x00, 'x', 'x'};
    // The extra field goes into the central directory record; the local header gets none. Method 0
    // stores the data uncompressed.
    ASSERT_EQ(zipOpenNewFileInZip64(zf, "a.txt", &zi, nullptr, 0, extra, sizeof extra, nullptr, 0, 0,
                                    0),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zf, "alpha", 5), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zf), ZIP_OK);
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
    char msg[256] = "";
    ZipReader* r = zip_open((t / "kit.zip").c_str(), msg, sizeof msg);
    // The broken field doesn't prevent opening; the refusal comes only when the entry is copied.
    ASSERT_NE(r, nullptr) << msg;
    ZipWriter* w = zip_create((t / "copy.zip").c_str(), msg, sizeof msg);
    ASSERT_NE(w, nullptr) << msg;
    EXPECT_FALSE(zip_add_from(w, r, 0));
    EXPECT_FALSE(zip_finish(w));
    zip_close(r);
}

TEST(Zip, WriterRoundTripWithCopiedEntries) {
    TempDir t;
    std::string big(100000, 'z');
    gbt::write_file(t / "big.txt", big);
    gbt::write_file(t / "small.txt", "small");
    ASSERT_TRUE(gbt::make_zip(t / "src.zip", {{"Payload/App", "app bytes"}, {"other", "o"}}));
    char msg[256] = "";
    ZipWriter* w = zip_create((t / "out.ipa").c_str(), msg, sizeof msg);
    ASSERT_NE(w, nullptr) << msg;
    // The last argument chooses deflate (true) or plain storage (false), so both ways of writing
    // appear in one archive.
    EXPECT_TRUE(zip_add_file(w, "big.txt", (t / "big.txt").c_str(), true));
    EXPECT_TRUE(zip_add_file(w, "dir/small.txt", (t / "small.txt").c_str(), false));
    ZipReader* src = zip_open((t / "src.zip").c_str(), msg, sizeof msg);
    ASSERT_NE(src, nullptr);
    EXPECT_TRUE(zip_add_from(w, src, 0));
    // The source is closed before the writer finishes, so a copied entry must not depend on its
    // reader afterwards.
    zip_close(src);
    ASSERT_TRUE(zip_finish(w));
    EXPECT_LT(gbt::fs::file_size(t / "out.ipa"), 20000u);  // the big file was deflated

    ZipReader* r = zip_open((t / "out.ipa").c_str(), msg, sizeof msg);
    ASSERT_NE(r, nullptr) << msg;
    ASSERT_EQ(zip_count(r), 3);
    const char* names[] = {"big.txt", "dir/small.txt", "Payload/App"};
    const std::string datas[] = {big, "small", "app bytes"};
    for (int i = 0; i < 3; i++) {
        size_t n = 0;
        // Entries are looked up by name, so the check doesn't depend on the order in which they
        // were written.
        char* d = static_cast<char*>(zip_read(r, zip_find(r, names[i]), &n));
        ASSERT_NE(d, nullptr) << names[i];
        EXPECT_EQ(std::string(d, n), datas[i]);
        free(d);
    }
    zip_close(r);
}

TEST(Zip, AFailedAddPoisonsTheWriter) {
    TempDir t;
    gbt::write_file(t / "a.txt", "a");
    ASSERT_TRUE(gbt::make_zip(t / "src.zip", {{"x", "x"}}));
    ZipWriter* w = zip_create((t / "out.zip").c_str(), nullptr, 0);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(zip_add_file(w, "a.txt", (t / "a.txt").c_str(), true));
    // The missing source file is the failure that poisons the writer. Both adds after it are valid
    // on their own, so their refusal can come only from that state.
    EXPECT_FALSE(zip_add_file(w, "missing", (t / "missing.txt").c_str(), true));
    ZipReader* src = zip_open((t / "src.zip").c_str(), nullptr, 0);
    ASSERT_NE(src, nullptr);
    EXPECT_FALSE(zip_add_from(w, src, 0));
    EXPECT_FALSE(zip_add_file(w, "a2.txt", (t / "a.txt").c_str(), false));
    zip_close(src);
    // Finishing reports the earlier failure, so a caller that ignored the result of an add still
    // learns that the archive is unusable.
    EXPECT_FALSE(zip_finish(w));
    // Not finalized: no central directory, so it does not open as an archive.
    char msg[256];
    EXPECT_EQ(zip_open((t / "out.zip").c_str(), msg, sizeof msg), nullptr);

    char msg2[256];
    // The writer doesn't create missing parent folders; it returns null with the system's error
    // text.
    EXPECT_EQ(zip_create((t / "no/such/folder/x.zip").c_str(), msg2, sizeof msg2), nullptr);
    EXPECT_EQ(std::string(msg2), t / "no/such/folder/x.zip" + ": No such file or directory");
}

}  // namespace

// An archive whose files declare more than the disk holds is refused before anything is written:
// 10,000 entries of four stored bytes, each declaring almost 4 GiB (about 43 TB in all).
TEST(Zip, ExtractionNeedsRoomForWhatTheFilesDeclare) {
    TempDir t;
    zipFile zf = zipOpen64((t / "kit.zip").c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zf, nullptr);
    zip_fileinfo zi{};
    const int entries = 10000;
    // Just below 0xFFFFFFFF, which marks a ZIP64 size, so the value still fits the ordinary 32-bit
    // field. Multiplied by 10,000 it is 42,949,672,800,000, well within 64 bits.
    const u64 declared = 0xFFFFFFF0ull;
    for (int i = 0; i < entries; i++) {
        std::string name = "big/" + std::to_string(i);
        // The 1 after the method and level selects raw mode, in which minizip writes the given
        // bytes as they are and takes the uncompressed size and checksum from the caller at close.
        // That allows four bytes to declare almost 4 GiB.
        ASSERT_EQ(zipOpenNewFileInZip4_64(zf, name.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1, -MAX_WBITS,
                                          8, Z_DEFAULT_STRATEGY, nullptr, 0, 20, 0, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zf, "abcd", 4), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZipRaw64(zf, declared, crc32(0, (const Bytef*)"abcd", 4)), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zf, nullptr), ZIP_OK);
    char msg[256] = "";
    ZipReader* r = zip_open((t / "kit.zip").c_str(), msg, sizeof msg);
    ASSERT_NE(r, nullptr) << msg;
    ZipEntryInfo e;
    ASSERT_TRUE(zip_entry_at(r, 0, &e));
    // Confirms that the reader reports the declared size and not the four bytes present; otherwise
    // the room check would have nothing to refuse.
    ASSERT_EQ(e.size, declared);
    EXPECT_FALSE(zip_extract(r, "big", (t / "out").c_str(), msg, sizeof msg, nullptr));
    std::string want = t / "out" + ": the files declare " + std::to_string(declared * entries) + " bytes and only ";
    // Only the beginning is compared, because the free space that follows in the message differs
    // from one machine to another.
    EXPECT_EQ(std::string(msg).substr(0, want.size()), want) << msg;
    EXPECT_FALSE(gbt::exists(t / "out/0"));
    zip_close(r);
}
