// The SDK replacements beside the IPC services: the display layer and its vsync, the shared fonts
// and the software keyboard, called the way game code calls them (through their registered guest
// symbols, arguments in a GuestCpu).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/hle/hle.h"
#include "guest/hle/services/services.h"
#include "core/settings.h"
#include "tests/guest/ipc_test_util.h"

using namespace ipct;

namespace {

// Arguments go into x0, x1 and so on in list order, and the answer is whatever the implementation
// leaves in x0. A symbol with no implementation fails the test and gives all ones instead of
// calling through a null pointer.
u64 hle(const char* sym, std::initializer_list<u64> args) {
    GuestFn fn = hle_lookup_impl(sym);
    EXPECT_NE(fn, nullptr) << sym;
    if (!fn) return ~0ull;
    GuestCpu c{};
    int i = 0;
    for (u64 a : args) c.x[i++] = a;
    fn(&c);
    return c.x[0];
}

// The search resumes one character after the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

using Hle = IpcTest;

// ---- Display and vsync ----------------------------------------------------------------------------

TEST_F(Hle, DisplayBlocksAndNativeWindow) {
    // Each call below stores its result through a guest out-pointer 8 bytes further on, so slot[0]
    // is the display, slot[1] the layer and slot[2] and slot[3] the two window queries.
    u64* slot = reinterpret_cast<u64*>(scratch());
    EXPECT_EQ(hle("_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", {SCRATCH}), 0u);
    EXPECT_TRUE(kernel_guest_range(slot[0], 256));
    EXPECT_EQ(hle("_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", {SCRATCH + 8, slot[0]}), 0u);
    EXPECT_NE(slot[1], slot[0]);
    hle("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", {SCRATCH + 16, slot[1]});
    hle("_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", {SCRATCH + 24, slot[1]});
    EXPECT_NE(slot[2], 0u);
    // Asking twice for the window of one layer must give the same value.
    EXPECT_EQ(slot[2], slot[3]);
    EXPECT_EQ(hle("_ZN2nn2vi12SetLayerCropEPNS0_5LayerEiiii", {slot[1], 0, 0, 1280, 720}), 0u);
    vi_reset();
    EXPECT_EQ(g_native_window, 0u);
}

TEST_F(Hle, VsyncEventOncePerProcessHandlesPerBoot) {
    // With no window open, the focus setting would hold the vsync back and the count below would
    // not move.
    g_settings.pause_unfocused = false;
    u32 r1 = vi_vsync_handles();
    EXPECT_EQ(vi_vsync_handles(), r1);
    EXPECT_EQ(vi_vsync_handle(), r1);
    // Kept to show after the reset that the event object itself was not replaced.
    KernelEvent* ev = vsync_event;
    ASSERT_EQ(handle_get_typed(r1, KOBJ_EVENT), &ev->head);

    // The thread signals the event and counts (bounded wait, no timing assertion).
    u64 start = __atomic_load_n(&g_vsync_count, __ATOMIC_ACQUIRE);
    // At most 500 sleeps of 10 ms, about 5 s, and the loop ends as soon as three more ticks are
    // counted.
    for (int i = 0; i < 500 && __atomic_load_n(&g_vsync_count, __ATOMIC_ACQUIRE) < start + 3; i++) usleep(10000);
    EXPECT_GE(__atomic_load_n(&g_vsync_count, __ATOMIC_ACQUIRE), start + 3);
    EXPECT_NE(__atomic_load_n(&g_vsync_ns, __ATOMIC_ACQUIRE), 0u);

    // The next boot: the same event under new handles.
    vi_reset();
    // After the reset the handle reads 0 until vi_vsync_handles makes new ones.
    EXPECT_EQ(vi_vsync_handle(), 0u);
    kernel_reset();
    kernel_init();
    u32 r2 = vi_vsync_handles();
    // Handle numbers start over after a kernel reset, so r2 may equal r1. The test therefore
    // compares the event behind the handle, not the two numbers.
    EXPECT_NE(r2, 0u);
    EXPECT_EQ(vsync_event, ev);
    EXPECT_EQ(handle_get_typed(r2, KOBJ_EVENT), &ev->head);
    // The kernel reset dropped the old handles, so the fixture's session to "sm:" has to be opened
    // again.
    sm = sm_session();
}

TEST_F(Hle, VsyncHeldOnlyForAnUnfocusedWindowWhenAsked) {
    // No window is open in a test, so the window never has focus.
    ASSERT_EQ(vi_window_focused(), 0);
    // Both variables are cleared so that the answers below depend on the setting and the focus,
    // not on the environment the tests are started in.
    unsetenv("YQVUZURA_HIDDEN");
    unsetenv("YQVUZURA_WINDOW_SHOT");
    g_settings.pause_unfocused = false;
    EXPECT_TRUE(vsync_should_signal());
    g_settings.pause_unfocused = true;
    EXPECT_FALSE(vsync_should_signal());
    // A window that has focus, told through the registered query, keeps vsync running.
    vi_set_focus_query([] { return 1; });
    EXPECT_EQ(vi_window_focused(), 1);
    EXPECT_TRUE(vsync_should_signal());
    // Without a query the focus reads 0 again. The query and the setting are global, so both are
    // put back for the tests that follow.
    vi_set_focus_query(nullptr);
    EXPECT_EQ(vi_window_focused(), 0);
    g_settings.pause_unfocused = false;
}

TEST_F(Hle, LateWakeUpRestartsThePeriodAndLogsAtMost40Times) {
    // The times are in nanoseconds: this is a due time of 1000 s, and the second argument below is
    // the moment the thread woke up.
    const u64 d = 1000000000000ull;
    EXPECT_EQ(vsync_next_base(d, d + 1000000), d);  // on time: no drift
    testing::internal::CaptureStderr();
    // 83333333 ns late prints as 83 ms by whole division. The next period counts from the wake-up
    // itself, so the missed ticks are not made up in a burst.
    EXPECT_EQ(vsync_next_base(d, d + 83333333), d + 83333333);
    std::string one = testing::internal::GetCapturedStderr();
    EXPECT_NE(one.find("[vi] vsync timer late by 83ms (window focused 0, real-time policy "), std::string::npos) << one;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 60; i++) vsync_next_base(d, d + 100000000);
    std::string many = testing::internal::GetCapturedStderr();
    // The call above already used one of the 40 lines, which leaves 39 at most for these 60 late
    // wake-ups.
    EXPECT_LE(count(many, "vsync timer late"), 39u);
}

// ---- Shared fonts ---------------------------------------------------------------------------------

constexpr const char* HOST_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// XOR undoes itself, so the same key masks a font here and unmasks it in the loader.
constexpr u32 BFTTF_KEY = 0x49621806;

// Takes the size by seeking to the end. A file that can't be opened gives an empty vector, while a
// short read fails the test.
std::vector<u8> slurp(const char* path) {
    std::vector<u8> v;
    FILE* f = fopen(path, "rb");
    if (!f) return v;
    fseek(f, 0, SEEK_END);
    v.resize((size_t)ftell(f));
    fseek(f, 0, SEEK_SET);
    EXPECT_EQ(fread(v.data(), 1, v.size(), f), v.size());
    fclose(f);
    return v;
}

// A failed ASSERT leaves just this helper, not the test that called it, so the test goes on
// without the file.
void spit(const std::string& path, const std::vector<u8>& v) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);
}

// The casts widen each byte before the shift; without the first one a byte of 0x80 or more would
// be shifted into the sign bit of an int.
u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// The console's masked font format: words of the big-endian font XORed with the key, stored
// little-endian after the masked magic and the masked length.
std::vector<u8> mask_bfttf(std::vector<u8> font) {
    // The length is taken before the padding, so the header carries the true size: a 10-byte font
    // is padded to 12, gives 20 bytes of output and still states 10.
    u32 len = (u32)font.size();
    font.resize((font.size() + 3) & ~size_t(3), 0);
    std::vector<u8> out(8 + font.size());
    u32 head[2] = {0x7F9A0218 ^ BFTTF_KEY, len ^ BFTTF_KEY};
    memcpy(out.data(), head, 8);
    for (size_t i = 0; i < font.size(); i += 4) {
        // Example: font bytes 00 01 00 00 read as 0x00010000, become 0x49631806 under the key and
        // are stored as 06 18 63 49.
        u32 w = be32(&font[i]) ^ BFTTF_KEY;
        memcpy(&out[8 + i], &w, 4);
    }
    return out;
}

// Gives each test an empty temporary directory as its working directory, because the imported
// fonts are looked up under the relative path "fonts/".
class Fonts : public IpcTest {
protected:
    void SetUp() override {
        IpcTest::SetUp();
        // A skip here leaves dir empty, which tells TearDown that the working directory was not
        // changed.
        if (access(HOST_FONT, R_OK) != 0) GTEST_SKIP() << "fonts-dejavu is not installed";
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/zv_ipc_fonts_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        mkdir("fonts", 0755);
        unsetenv("YQVUZURA_FONT");
        host = slurp(HOST_FONT);
    }
    void TearDown() override {
        // The old directory is entered before the temporary one is deleted, and an empty dir means
        // old_cwd was not filled in.
        if (!dir.empty()) {
            EXPECT_EQ(chdir(old_cwd), 0);
            std::string cmd = "rm -rf '" + dir + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
        IpcTest::TearDown();
    }
    std::string dir;
    char old_cwd[4096];
    std::vector<u8> host;
};

// If one of these directories exists, the host may have its own fonts for the other types, and the
// checks on falling back to the Standard font don't apply.
bool cjk_host_fonts() {
    for (const char* p : {"/usr/share/fonts/truetype/wqy", "/usr/share/fonts/truetype/arphic",
                          "/usr/share/fonts/truetype/nanum", "/usr/share/fonts/nanum"})
        if (access(p, F_OK) == 0) return true;
    return false;
}

TEST_F(Fonts, HostFontWhenNoConsoleFontIsImported) {
    testing::internal::CaptureStderr();
    u64 addr = hle("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", {0});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[pl] system font ") + HOST_FONT), std::string::npos) << err;
    EXPECT_EQ(hle("_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE", {0}), host.size());
    ASSERT_TRUE(kernel_guest_range(addr, host.size()));
    // The guest copy must match the host file byte for byte, since the game reads the font
    // straight from this address.
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(addr), host.data(), host.size()), 0);
    EXPECT_EQ(hle("_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE", {3}), 1u);
    // An unknown type answers the standard font.
    EXPECT_EQ(hle("_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE", {99}), addr);
}

TEST_F(Fonts, ImportedConsoleFontAnswersForEveryType) {
    // The host font stands in for the imported one, so unmasking must give back exactly its bytes
    // and its unpadded size.
    spit("fonts/nintendo_udsg-r_std_003.bfttf", mask_bfttf(host));
    testing::internal::CaptureStderr();
    const PlFont* std_font = font_for(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[pl] system font fonts/nintendo_udsg-r_std_003.bfttf"), std::string::npos) << err;
    ASSERT_EQ(std_font->size, host.size());
    EXPECT_EQ(memcmp(reinterpret_cast<const void*>(std_font->addr), host.data(), host.size()), 0);
    if (!cjk_host_fonts()) {
        // Only the lookup of type 0 ran during the capture, yet types 1 to 5 each logged their
        // fallback: the first lookup settles all six types.
        EXPECT_EQ(count(err, "Standard's font"), 5u);
        // The fallback hands out the same record, not a second copy of the font.
        for (u32 t = 1; t < 6; t++) EXPECT_EQ(font_for(t), std_font);
    }
}

TEST_F(Fonts, BadMaskedFontFallsToTheNextCandidate) {
    std::vector<u8> junk = host;
    junk[0] = 'X';  // unmasks to no font tag
    spit("fonts/nintendo_udsg-r_std_003.bfttf", mask_bfttf(junk));
    spit("fonts/nintendo_udsg-r_std_003.ttf", host);
    testing::internal::CaptureStderr();
    // Both files exist, so this shows the order: the .bfttf is tried and refused first, then the
    // .ttf is loaded.
    const PlFont* f = font_for(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[pl] fonts/nintendo_udsg-r_std_003.bfttf: not a valid .bfttf"), std::string::npos) << err;
    EXPECT_NE(err.find("[pl] system font fonts/nintendo_udsg-r_std_003.ttf"), std::string::npos) << err;
    EXPECT_EQ(f->size, host.size());

    // Short and truncated masked files are refused the same way.
    PlFont e{};
    // Eleven bytes hold the 8-byte header and less than one whole word of font.
    spit("short.bfttf", std::vector<u8>(11, 0));
    EXPECT_FALSE(load_one_checked("short.bfttf", &e, false));
    std::vector<u8> cut = mask_bfttf(host);
    // The header still states the full length while half of the bytes are gone.
    cut.resize(cut.size() / 2);
    spit("cut.bfttf", cut);
    EXPECT_FALSE(load_one_checked("cut.bfttf", &e, false));
    // Neither refused load has written an address into the record.
    EXPECT_EQ(e.addr, 0u);
}

TEST_F(Fonts, CollectionYieldsItsFirstFontWithOffsetsRewritten) {
    // A collection holding the host font, its table offsets shifted by the 16-byte header.
    std::vector<u8> ttc = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 16};
    std::vector<u8> body = host;
    // The table count is a big-endian 16-bit number at byte 4. The 16-byte table records start at
    // byte 12, each with its offset at +8 and its length at +12.
    u32 n = (u32)(body[4] << 8 | body[5]);
    for (u32 i = 0; i < n; i++) {
        u8* rec = &body[12 + 16 * i];
        // Offsets in a collection count from the start of the file, so a table at 300 in the plain
        // font is recorded as 316 here.
        u32 off = be32(rec + 8) + 16;
        rec[8] = (u8)(off >> 24), rec[9] = (u8)(off >> 16), rec[10] = (u8)(off >> 8), rec[11] = (u8)off;
    }
    ttc.insert(ttc.end(), body.begin(), body.end());
    spit("host.ttc", ttc);
    PlFont e{};
    ASSERT_TRUE(load_one_checked("host.ttc", &e, true));
    const u8* f = reinterpret_cast<const u8*>(e.addr);
    // The first table must follow the directory directly: with 10 tables that is 12 + 160 = 172.
    u64 prev_end = 12 + 16ull * n;
    for (u32 i = 0; i < n; i++) {
        const u8* rec = f + 12 + 16 * i;
        u32 off = be32(rec + 8), len = be32(rec + 12);
        EXPECT_EQ(off, prev_end) << i;  // tables packed in record order, 4-byte aligned
        // The record with the same index in the host font gives the original bytes, so both the
        // order of the records and the contents are checked.
        const u8* orig = &host[be32(&host[12 + 16 * i] + 8)];
        EXPECT_EQ(memcmp(f + off, orig, len), 0) << i;
        // Rounds up to the next multiple of 4: a table at 172 with 54 bytes ends at 226, so the
        // next one starts at 228.
        prev_end = (off + len + 3) & ~3u;
    }
    EXPECT_TRUE(font_has(f, e.size, 'A'));

    // The 200 bytes keep the collection header but cut off most of the font it points to.
    spit("bad.ttc", std::vector<u8>(ttc.begin(), ttc.begin() + 200));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load_one_checked("bad.ttc", &e, true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bad font collection"), std::string::npos);
}

TEST_F(Fonts, GlyphTest) {
    const u8* f = host.data();
    u64 n = host.size();
    EXPECT_TRUE(font_has(f, n, 0x20));
    EXPECT_TRUE(font_has(f, n, 0x25A1));
    EXPECT_TRUE(font_has(f, n, 'Z'));
    EXPECT_FALSE(font_has(f, n, 0x4E2D));    // a CJK ideograph
    EXPECT_FALSE(font_has(f, n, 0x10FFFD));  // private use, plane 16
    EXPECT_FALSE(font_has(f, 100, 0x20));    // a cut font answers no, never reads past it
    // A longer cut, where table offsets may lead past the end; the answer must still be no.
    std::vector<u8> cut(host.begin(), host.begin() + 4096);
    EXPECT_FALSE(font_has(cut.data(), cut.size(), 0x20));
}

// ---- Software keyboard ----------------------------------------------------------------------------

TEST_F(Hle, KeyboardKeepsInitialTextWhenCancelled) {
    // The argument record, the output string record (passed in x0), the text it receives and the
    // work buffer lie apart in scratch memory so that no write hides another.
    const u64 arg = SCRATCH, work = SCRATCH + 0x1000, out_rec = SCRATCH + 0x800, out = SCRATCH + 0x900;
    // The last character, 0xE9, is outside ASCII, and both the log and the output show it as a
    // question mark.
    keyboard_args(arg, 10, work, 0x20, {'Z', 'o', 'r', 'v', 0xE9}, out_rec, out, 16);
    const char* sym = "_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE";

    unsetenv("YQVUZURA_KBD_AUTO");
    // The 0xEE fill proves that the call writes all 16 bytes: five characters, then zeros to the
    // end.
    memset(reinterpret_cast<void*>(out), 0xEE, 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(hle(sym, {out_rec, arg}), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[swkbd] name entry (max 10, initial \"Zorv?\"): cancelled \"Zorv?\""), std::string::npos) << err;
    EXPECT_EQ(std::vector<u8>(scratch(0x900), scratch(0x910)),
              (std::vector<u8>{'Z', 'o', 'r', 'v', '?', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The entry itself (what is typed, YQVUZURA_KBD_AUTO) is the menu's: tests/menu.

    // A work buffer outside guest memory gives no initial text and touches nothing.
    u64 bad = 0x1000;
    // Replaces the work buffer address inside the argument record, at SCRATCH + 0x4D0, with one
    // that is not guest memory.
    memcpy(scratch(0x4D0), &bad, 8);
    hle(sym, {out_rec, arg});
    // The output is written even so: the "Zorv?" of the first call is replaced by an empty string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out)), "");
}

}  // namespace
