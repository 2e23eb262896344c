// The exefs module loader: the sample game end to end in guest memory, relocation and binding
// cases, refusal of damaged modules, symbol lookups and the LZ4 decoder.
#include <gtest/gtest.h>
#include <lz4.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "guest/code/loader.h"
#include "guest/name_hash.h"
#include "plat/plat.h"
#include "tests/fixtures/nso_builder.h"
#include "tests/fixtures/sample_game/sample_game.h"
#include "tests/test_util.h"

namespace {

namespace sg = sample_game;

// The range is 0x640000000 bytes, 25 GiB. Main loads at its very start, 0x7000000000, and the
// later lookup of 0x7100000000 is inside this range but outside every module.
constexpr u64 GUEST_LO = 0x7000000000ull;
constexpr u64 GUEST_HI = 0x7640000000ull;

// The guest range is reserved once per test process.
class GuestRange : public testing::Environment {
public:
    // The result is stored instead of asserted, so a failed reservation fails the tests that call
    // fresh_boot, while the tests that link on host buffers can still run.
    void SetUp() override { ok = plat_reserve_guest(GUEST_LO, GUEST_HI); }
    static inline bool ok = false;
};
// googletest takes ownership of the environment object. A namespace-scope initialiser registers it
// before RUN_ALL_TESTS, so SetUp has run before the first test body.
const auto* const g_env = testing::AddGlobalTestEnvironment(new GuestRange);

// What a teardown does before the next boot: empty guest memory, forget the modules.
void fresh_boot() {
    // ASSERT macros return from the function they stand in, so this helper must return void.
    ASSERT_TRUE(GuestRange::ok) << "guest range not reserved";
    ASSERT_TRUE(plat_reset_guest(GUEST_LO, GUEST_HI));
    g_nmodules = 0;
}

// A guest address is used directly as a host pointer. Going through memcpy lets a caller read any
// trivially copyable type at any alignment, but the address must lie in mapped guest memory.
template <typename T = u64>
T rd(u64 addr) {
    T v;
    memcpy(&v, reinterpret_cast<const void*>(addr), sizeof v);
    return v;
}

using zvt::TempDir;

// The tests compare this function's address, not its result: a stub resolved for zv_test_hle_row
// must lead back to exactly this pointer.
int test_hle_fn(GuestCpu*) { return 7; }

}  // namespace

// A registered HLE implementation that only this test program has.
HLE_IMPL("zv_test_hle_row", test_hle_fn);

// ---- The sample game ---------------------------------------------------------------------------------

TEST(LoaderSample, ModulesLoadAtFixedAddressesAndBind) {
    fresh_boot();
    // The loader logs to stderr. The capture has to end before the ASSERT on ok, or a failed load
    // would return with stderr still redirected.
    testing::internal::CaptureStderr();
    char err[512] = "";
    bool ok = loader_try_load(ZV_SAMPLE_GAME_DIR "/exefs", err, sizeof err);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    ASSERT_EQ(g_nmodules, 3);

    // Modules are recorded in the order main, subsdk0, sdk. The loop casts k to ModuleId, so that
    // enum must keep the same order.
    const u64 bases[3] = {sg::MAIN_BASE, sg::SUBSDK0_BASE, sg::SDK_BASE};
    for (int k = 0; k < 3; k++) {
        const LoaderModule& m = g_modules[k];
        SCOPED_TRACE(m.name);
        EXPECT_STREQ(m.name, sg::module_name((sg::ModuleId)k));
        EXPECT_EQ(m.base, bases[k]);
        EXPECT_EQ(m.size % 0x4000, 0u);
        EXPECT_EQ(m.text_off, 0u);
        EXPECT_EQ(m.text_size, 0x1000u);
        EXPECT_EQ(m.ro_off, 0x1000u);
        EXPECT_EQ(m.data_off, 0x2000u);
        EXPECT_GT(m.nsyms, 1u);
        // The segment fields above are offsets from the base, while dynamic, like init_array
        // below, is an absolute guest address.
        EXPECT_GT(m.dynamic, m.base);
        // Every segment arrived, compressed or not: the first text word and the ro text.
        EXPECT_EQ(rd<u32>(m.base + 0x10), 0xd65f03c0u);
        // The string is read up to its terminating zero, so the comparison also fails if the ro
        // segment holds extra text.
        std::string ro(reinterpret_cast<const char*>(m.base + m.ro_off));
        EXPECT_EQ(ro, std::string("ZORV Vuvavu sample game: ") + m.name);
    }
    // Index 2 is the sdk. Its 16 bytes are two 8-byte entries, and finding full function addresses
    // in them shows that the array itself was relocated before the load returned.
    EXPECT_EQ(g_modules[2].init_array_size, 16u);
    EXPECT_EQ(rd(g_modules[2].init_array), sg::SDK_INIT1);
    EXPECT_EQ(rd(g_modules[2].init_array + 8), sg::SDK_INIT2);

    // main's import slots.
    auto ptr = [](int i) { return rd(sg::MAIN_PTRS + 8 * i); };
    // A definition in another loaded module is bound directly to its guest address, with no host
    // stub between.
    EXPECT_EQ(ptr(sg::PTR_SDK_FUNC), sg::SDK_FUNC);
    // The same name must give the address already in the slot, and the check below requires that
    // passing null here has not replaced the registered function.
    EXPECT_EQ(ptr(sg::PTR_HLE), hle_register("nvnBootstrapLoader", nullptr));
    GuestFn fn = nullptr;
    ASSERT_TRUE(hle_stub_target(ptr(sg::PTR_HLE), &fn));
    EXPECT_EQ(fn, &nvn_bootstrap_loader);
    // A name that neither a module nor the host defines still gets an address in the stub window,
    // which keeps its name for reports but has a null target. fn holds nvn_bootstrap_loader from
    // the check above, so reading null proves that the call wrote it.
    ASSERT_TRUE(hle_in_stub_window(ptr(sg::PTR_UNKNOWN)));
    EXPECT_STREQ(hle_name_at(ptr(sg::PTR_UNKNOWN)), "zv_sample_unknown_import");
    ASSERT_TRUE(hle_stub_target(ptr(sg::PTR_UNKNOWN), &fn));
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(ptr(sg::PTR_WEAK), 0u);
    // The extra 8 is the relocation's addend, added to the address of the symbol in the other
    // module.
    EXPECT_EQ(ptr(sg::PTR_SUBSDK0), sg::SUBSDK0_VALUE + 8);
    EXPECT_EQ(ptr(sg::PTR_NNMAIN_RELR), sg::MAIN_NNMAIN);

    // Module names are padded to five characters in the log, hence the two spaces after main and
    // three after sdk. The two counted imports are the nvnBootstrapLoader slot and the unknown
    // one; the weak slot and those bound to other modules are not counted.
    EXPECT_NE(log.find("[loader] loaded main  at 7000000000 size "), std::string::npos) << log;
    EXPECT_NE(log.find("[loader] loaded sdk   at 7008000000"), std::string::npos) << log;
    EXPECT_NE(log.find("[loader] relocated main : 1 RELR places"), std::string::npos) << log;
    EXPECT_NE(log.find("[loader] relocated main  (2 imports bound to host stubs)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[loader] relocated sdk   (0 imports bound to host stubs)"), std::string::npos)
        << log;

    // Lookups by name and by address.
    EXPECT_EQ(loader_find_symbol("_ZN2nn4init5StartEmmPFvvES2_S2_"), sg::MAIN_START);
    EXPECT_EQ(loader_find_symbol("_ZN2nn2ro6detail36g_pLookupGlobalManualFunctionPointerE"),
              sg::SDK_LOOKUP_PTR);
    EXPECT_EQ(loader_find_symbol("zv_sample_unknown_import"), 0u);  // undefined everywhere
    // A prefix of a defined name must not match: the lookup compares whole names.
    EXPECT_EQ(loader_find_symbol("nnMai"), 0u);
    u64 off = 1;
    // The lookup picks the nearest function symbol at or below the address and reports the
    // distance, here 0x24 bytes into nnMain. An exact hit gives distance 0.
    EXPECT_STREQ(loader_symbol_at(sg::MAIN_NNMAIN + 0x24, &off), "nnMain");
    EXPECT_EQ(off, 0x24u);
    EXPECT_STREQ(loader_symbol_at(sg::SDK_INIT2, &off), "zv_sample_sdk_init2");
    EXPECT_EQ(off, 0u);
    // Before every function symbol of its module, and outside every module.
    EXPECT_EQ(loader_symbol_at(sg::MAIN_BASE + 0x40, &off), nullptr);
    // When no symbol is found, off receives the whole address, so a caller can print it without a
    // name.
    EXPECT_EQ(off, sg::MAIN_BASE + 0x40);
    EXPECT_EQ(loader_symbol_at(0x7100000000ull, &off), nullptr);
    // Data symbols are not functions: the data address maps to the last function before it.
    EXPECT_STREQ(loader_symbol_at(sg::MAIN_MARKER, &off), "zv_sample_main_init");

    // A teardown forgets the modules.
    g_nmodules = 0;
    // The image bytes are still in guest memory at this point, so the miss comes from the module
    // count alone.
    EXPECT_EQ(loader_find_symbol("nnMain"), 0u);
}

// Initialisers run in the order the runtime-loader callbacks use (sdk, subsdk0, then main), each
// through guest_call; test-local host functions stand in for the game library's code.
TEST(LoaderSample, InitArraysRunThroughGuestCallAndLeaveMarkers) {
    fresh_boot();
    char err[512] = "";
    ASSERT_TRUE(loader_try_load(ZV_SAMPLE_GAME_DIR "/exefs", err, sizeof err)) << err;

    // The host functions below are passed as plain function pointers, so their lambdas cannot
    // capture and the list must be static. Clearing it keeps a repeated run of the test in one
    // process from seeing old entries.
    static std::vector<u64> order;
    order.clear();
    hle_override(sg::MAIN_INIT, [](GuestCpu*) {
        order.push_back(sg::MAIN_INIT);
        u64 v = sg::MAIN_MARKER_VALUE;
        memcpy(reinterpret_cast<void*>(sg::MAIN_MARKER), &v, 8);
        return 0;
    }, 0);
    hle_override(sg::SUBSDK0_INIT, [](GuestCpu*) {
        order.push_back(sg::SUBSDK0_INIT);
        u64 v = sg::SUBSDK0_MARKER_VALUE;
        memcpy(reinterpret_cast<void*>(sg::SUBSDK0_MARKER), &v, 8);
        return 0;
    }, 0);
    hle_override(sg::SDK_INIT1, [](GuestCpu*) {
        order.push_back(sg::SDK_INIT1);
        u64 v = sg::SDK_MARKER_VALUE1;
        memcpy(reinterpret_cast<void*>(sg::SDK_MARKER), &v, 8);
        return 0;
    }, 0);
    // The second sdk initialiser derives its value from what the first one left, so the final
    // marker shows both that they ran and in which order. For example, a marker of 0x31 would
    // become 0x3132. Run the other way round, the first would overwrite this result.
    hle_override(sg::SDK_INIT2, [](GuestCpu*) {
        order.push_back(sg::SDK_INIT2);
        u64 v;
        memcpy(&v, reinterpret_cast<void*>(sg::SDK_MARKER), 8);
        v = v * 0x100 + 0x32;
        memcpy(reinterpret_cast<void*>(sg::SDK_MARKER), &v, 8);
        return 0;
    }, 0);

    GuestCpu cpu{};
    // x30 is the AArch64 link register. The odd value is a sentinel: guest_call has to give the
    // caller's return address back unchanged after each of the calls, which the last check
    // confirms.
    cpu.x[30] = 0x1234;
    // g_modules lists main first, so walking it by index would run the initialisers in the wrong
    // order. Each module is looked up by name instead.
    for (const char* name : {"sdk", "subsdk0", "main"}) {
        const LoaderModule* m = nullptr;
        for (int k = 0; k < g_nmodules; k++)
            if (strcmp(g_modules[k].name, name) == 0) m = &g_modules[k];
        ASSERT_NE(m, nullptr) << name;
        // With no separate init function in the sample modules, the arrays alone account for every
        // initialiser that runs.
        ASSERT_EQ(m->init, 0u);
        // The size is in bytes, so it is divided by 8 for the entry count. Null entries are
        // skipped and not called.
        for (u64 i = 0; i < m->init_array_size / 8; i++)
            if (u64 e = rd(m->init_array + 8 * i)) guest_call(&cpu, e);
    }
    // Comparing the whole list also proves that no initialiser ran twice.
    EXPECT_EQ(order, (std::vector<u64>{sg::SDK_INIT1, sg::SDK_INIT2, sg::SUBSDK0_INIT, sg::MAIN_INIT}));
    EXPECT_EQ(rd(sg::MAIN_MARKER), sg::MAIN_MARKER_VALUE);
    EXPECT_EQ(rd(sg::SUBSDK0_MARKER), sg::SUBSDK0_MARKER_VALUE);
    EXPECT_EQ(rd(sg::SDK_MARKER), sg::SDK_MARKER_VALUE2);
    EXPECT_EQ(cpu.x[30], 0x1234u);
}

// Checks the sample folder on disk without loading it: the romfs folder is there and empty, the
// npdm has its exact size, and main starts with a valid magic and the expected build ID bytes.
TEST(LoaderSample, FolderHoldsNpdmAndEmptyRomfs) {
    std::string dir = ZV_SAMPLE_GAME_DIR;
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/romfs"));
    // The overload taking an error code returns false on failure, so a missing folder fails this
    // check instead of throwing.
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/romfs", ec));
    EXPECT_EQ(std::filesystem::file_size(dir + "/exefs/main.npdm"), 128u);
    FILE* f = fopen((dir + "/exefs/main").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // 0x60 bytes reach from the magic at 0 to the end of the 32-byte build ID at 0x40. Offset 0x53
    // is the ID's twentieth byte.
    u8 hdr[0x60];
    ASSERT_EQ(fread(hdr, 1, sizeof hdr, f), sizeof hdr);
    fclose(f);
    EXPECT_EQ(memcmp(hdr, "NSO0", 4), 0);
    EXPECT_EQ(hdr[0x40], 0x5A);  // build ID begins with the sample's bytes
    EXPECT_EQ(hdr[0x53], 0x01);
}

// With YQVUZURA_HLE_SKIP naming an import that another module defines, the import binds to that
// module's code. The skip text is read once per process, so this runs in a fresh one.
TEST(LoaderSampleDeathTest, HleSkipBindsTheModulesOwnDefinition) {
    // The threadsafe style starts the test program again for the child, so the variable is set
    // before anything there reads it. A plain fork would inherit text the parent may already have
    // read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code tells the outcomes apart: 10 when the sample cannot be written, 11 when the
    // load is refused, 12 when the slot holds something other than the sdk's address. The folder
    // is removed by hand because _exit runs no destructors. The new relocation uses
    // main.syms.size() as its symbol index, since index 0 is the ELF null symbol and the last
    // entry pushed therefore has that number. The skip text is shorter than the symbol name, so a
    // partial match must be enough.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_HLE_SKIP", "zv_test_hle", 1);
            fresh_boot();
            nso::Module main = sg::module(sg::MAIN);
            main.syms.push_back({"zv_test_hle_row", {}, nso::STB_GLOBAL, nso::STT_FUNC, 0});
            main.jmprel.push_back({{nso::DATA, 0x8}, nso::R_JUMP_SLOT, main.syms.size(), 0, {}, {}});
            nso::Module sdk = sg::module(sg::SDK);
            sdk.syms.push_back({"zv_test_hle_row", {nso::TEXT, 0x400}, nso::STB_GLOBAL, nso::STT_FUNC, 4});
            TempDir t;
            std::string err;
            if (!sg::write(t.path, &err)) _exit(10);
            nso::write_file(t.path + "/exefs/main", nso::nso_build(main));
            nso::write_file(t.path + "/exefs/sdk", nso::nso_build(sdk));
            char e[512];
            bool loaded = loader_try_load((t.path + "/exefs").c_str(), e, sizeof e);
            std::error_code ec;
            std::filesystem::remove_all(t.path, ec);
            if (!loaded) _exit(11);
            _exit(rd(sg::MAIN_MARKER + 8) == sg::SDK_BASE + 0x400 ? 0 : 12);
        },
        testing::ExitedWithCode(0), "");
}

// ---- Relocation and binding, on host buffers -----------------------------------------------------------

namespace {

// Number of patterned bytes placed after each output buffer. A write that overruns by up to this
// much is noticed without needing a memory checker.
constexpr size_t GUARD = 64;

// Everything one link on host buffers produces. The entries of imgs point into mods and images of
// the same object, so a filled HostLink must not be copied or moved while they are in use. The
// fixed arrays limit a link to three modules.
struct HostLink {
    std::vector<std::vector<u8>> images;
    std::vector<nso::Layout> layouts;
    LoaderModule mods[3];
    LoaderImage imgs[3];
    LoaderSymIndex ix;
    LoaderLinkStats st{};
    int n = 0;
    bool ok = false;
    std::string err;

    // The offset counts from the start of the image, not from the data segment, so callers add the
    // data offset first.
    u64 at(int k, u64 off) const {
        u64 v;
        memcpy(&v, images[k].data() + off, 8);
        return v;
    }
    // The pattern starts where the parsed header said the image ends. The check reads that
    // position from mods, so it is meaningful only after link_host has read every module.
    bool guards_intact() const {
        for (int k = 0; k < n; k++)
            for (size_t i = 0; i < GUARD; i++)
                if (images[k][mods[k].size + i] != 0x5A) return false;
        return true;
    }
};

// Builds, places and links the modules (in load order, at the real bases) without guest memory.
void link_host(const std::vector<nso::Module>& ms, HostLink* h) {
    char err[512] = "";
    h->n = (int)ms.size();
    h->images.resize(ms.size());
    h->layouts.resize(ms.size());
    h->ok = false;
    // Each module goes through the loader's own steps: parse the header, place the segments, then
    // read the tables from the placed image. Every step uses what the one before produced, and a
    // failure ends the whole helper.
    for (int k = 0; k < h->n; k++) {
        std::vector<u8> file = nso::nso_build(ms[k], &h->layouts[k]);
        const LoaderSlot& slot = k_loader_slots[k];
        NsoHeader hdr;
        ASSERT_TRUE(loader_parse_nso(file.data(), file.size(), slot.name, slot.slot_size, &hdr, err,
                                     sizeof err)) << err;
        // The zero fill matters because segments do not cover the whole image: gaps between them
        // and the bss must read as 0, as they would in freshly reset guest memory.
        h->images[k].assign(hdr.image_size + GUARD, 0);
        memset(h->images[k].data() + hdr.image_size, 0x5A, GUARD);
        ASSERT_TRUE(loader_place_segments(file.data(), file.size(), slot.name, hdr,
                                          h->images[k].data(), err, sizeof err)) << err;
        ASSERT_TRUE(loader_read_module(h->images[k].data(), hdr, slot.name, slot.base, &h->mods[k],
                                       err, sizeof err)) << err;
        h->imgs[k] = {&h->mods[k], h->images[k].data()};
    }
    // Indexing waits until every module is placed, because main, the first module, may import
    // names that only a later one defines.
    ASSERT_TRUE(loader_index_symbols(h->imgs, h->n, &h->ix, err, sizeof err)) << err;
    // The outcome is stored and not asserted, since some cases expect relocation to be refused and
    // then examine the message.
    h->ok = loader_relocate(h->imgs, h->n, h->ix, &h->st, err, sizeof err);
    h->err = err;
}

// ELF symbol indexes for the list in base_modules, starting at 1 because index 0 is the null
// symbol. Entry S_X therefore sits at vector position S_X - 1, and both orders must change
// together. With the null symbol the table has 6 entries, so index 6 is the first one out of
// range.
enum { S_OWN = 1, S_SDK_OBJ, S_HLE_ROW, S_UNKNOWN, S_WEAK };

// main: data 0x300 bytes, symbols 1..5 as above; sdk defines zv_sdk_obj at data + 0x20.
void base_modules(nso::Module* main, nso::Module* sdk, const char* unknown) {
    main->text.assign(0x100, 0);
    main->data.assign(0x300, 0);
    // An entry with an empty location is an undefined import; only zv_main_fn has a place of its
    // own here. Cases turn an import into a definition by filling in that location.
    main->syms = {
        {"zv_main_fn", {nso::TEXT, 0x10}, nso::STB_GLOBAL, nso::STT_FUNC, 4},
        {"zv_sdk_obj", {}, nso::STB_GLOBAL, nso::STT_OBJECT, 0},
        {"zv_test_hle_row", {}, nso::STB_GLOBAL, nso::STT_FUNC, 0},
        {unknown, {}, nso::STB_GLOBAL, nso::STT_FUNC, 0},
        {"zv_weak_missing", {}, nso::STB_WEAK, nso::STT_OBJECT, 0},
    };
    sdk->text.assign(0x100, 0);
    sdk->data.assign(0x40, 0);
    sdk->syms = {{"zv_sdk_obj", {nso::DATA, 0x20}, nso::STB_GLOBAL, nso::STT_OBJECT, 8}};
}

// The offset is relative to the data segment, unlike the image offset HostLink::at takes. There is
// no bounds check: off + 8 must not exceed the segment's size.
void fill64(nso::Module& m, u64 off, u64 v) { memcpy(m.data.data() + off, &v, 8); }

// One relocation case: edit changes fresh copies of the base modules before they are built, and
// check examines the linked images. When check is null the link must fail with a message
// containing error.
struct RelocCase {
    const char* name;
    std::function<void(nso::Module& main, nso::Module& sdk)> edit;
    std::function<void(const HostLink& h)> check;  // null: expect `error`
    const char* error;
};

}  // namespace

TEST(LoaderReloc, Table) {
    const u64 MAIN = k_loader_slots[0].base;
    const u64 SDK = k_loader_slots[1].base;  // the second module linked here sits in slot 1
    const u64 D = 0x1000;                    // main's data offset: text 0x100 -> ro 0x1000 -> data
    // The process ID and the counter make the name new in each process and each repeated run, so a
    // stub registered earlier under the same name cannot influence the result.
    static int unique = 0;
    std::string unknown = "zv_unknown_import_" + std::to_string(getpid()) + "_" + std::to_string(unique++);

    const RelocCase cases[] = {
        {"relative",
         [](auto& m, auto&) { m.rela = {{{nso::DATA, 0}, nso::R_RELATIVE, 0, 0x1234, {}, {}}}; },
         [&](const HostLink& h) { EXPECT_EQ(h.at(0, D), MAIN + 0x1234); }, nullptr},
        {"abs64 across modules adds the addend",
         [](auto& m, auto&) { m.rela = {{{nso::DATA, 8}, nso::R_ABS64, S_SDK_OBJ, 0x10, {}, {}}}; },
         [&](const HostLink& h) {
             // The symbol lies 0x20 into the sdk's data and the addend is 0x10, so the stored
             // address is 0x30 past the start of that segment.
             EXPECT_EQ(h.at(0, D + 8), SDK + h.layouts[1].data + 0x20 + 0x10);
             // Only imports bound to host stubs are counted, and this one found a definition in
             // another module.
             EXPECT_EQ(h.st.host_imports[0], 0);
         },
         nullptr},
        {"abs64 to a symbol of the same module",
         [](auto& m, auto&) { m.rela = {{{nso::DATA, 8}, nso::R_ABS64, S_OWN, 4, {}, {}}}; },
         [&](const HostLink& h) { EXPECT_EQ(h.at(0, D + 8), MAIN + 0x10 + 4); }, nullptr},
        {"glob_dat to an HLE row lands in the stub window",
         [](auto& m, auto&) { m.rela = {{{nso::DATA, 0x10}, nso::R_GLOB_DAT, S_HLE_ROW, 0, {}, {}}}; },
         [&](const HostLink& h) {
             u64 v = h.at(0, D + 0x10);
             EXPECT_TRUE(hle_in_stub_window(v));
             EXPECT_EQ(v, hle_register("zv_test_hle_row", nullptr));
             GuestFn fn = nullptr;
             EXPECT_TRUE(hle_stub_target(v, &fn));
             EXPECT_EQ(fn, &test_hle_fn);
             EXPECT_EQ(h.st.host_imports[0], 1);
         },
         nullptr},
        {"a module's own definition wins over an HLE row",
         [](auto& m, auto&) {
             // Giving the symbol a text location makes main define the name itself, while the host
             // row of the same name remains registered.
             m.syms[S_HLE_ROW - 1].at = {nso::TEXT, 0x20};
             m.rela = {{{nso::DATA, 0x10}, nso::R_GLOB_DAT, S_HLE_ROW, 0, {}, {}}};
         },
         [&](const HostLink& h) {
             EXPECT_EQ(h.at(0, D + 0x10), MAIN + 0x20);
             EXPECT_EQ(h.st.host_imports[0], 0);
         },
         nullptr},
        {"jump_slot to an unknown name makes a counted stub",
         [](auto& m, auto&) {
             // Two slots import one unknown name. Both must hold the same stub address, yet each
             // slot counts, so the total is 2.
             m.jmprel = {{{nso::DATA, 0x18}, nso::R_JUMP_SLOT, S_UNKNOWN, 0, {}, {}},
                         {{nso::DATA, 0x20}, nso::R_JUMP_SLOT, S_UNKNOWN, 0, {}, {}}};
         },
         [&](const HostLink& h) {
             u64 v = h.at(0, D + 0x18);
             EXPECT_TRUE(hle_in_stub_window(v));
             EXPECT_EQ(h.at(0, D + 0x20), v);
             EXPECT_EQ(std::string(hle_name_at(v)), unknown);
             // Starts non-null so that a null afterwards can only come from the call.
             GuestFn fn = &test_hle_fn;
             EXPECT_TRUE(hle_stub_target(v, &fn));
             EXPECT_EQ(fn, nullptr);
             EXPECT_EQ(h.st.host_imports[0], 2);
         },
         nullptr},
        {"weak undefined stores 0 despite its addend",
         [](auto& m, auto&) {
             // The slot is filled with ones beforehand, so reading 0 proves that the loader stored
             // it. Adding the addend would have left 0x40, a small non-null pointer that a guest's
             // null test would miss.
             fill64(m, 0x28, ~0ull);
             m.rela = {{{nso::DATA, 0x28}, nso::R_GLOB_DAT, S_WEAK, 0x40, {}, {}}};
         },
         [&](const HostLink& h) { EXPECT_EQ(h.at(0, D + 0x28), 0u); }, nullptr},
        {"relr addresses and bitmaps",
         [&](auto& m, auto&) {
             // RELR records carry no addend; the value already in the place serves as one. Storing
             // each place's own offset there makes the expected result MAIN + off.
             for (u64 off : {0x30, 0x38, 0x48, 0x100}) fill64(m, off, off);
             // The address word relocates 0x30 and moves the cursor to 0x38. Bit 0 marks the next
             // word as a bitmap, and bit n stands for the word at 0x38 + 8 * (n - 1): bits 1, 3
             // and 26 give 0x38, 0x48 and 0x100. Bit 2 stays clear, so 0x40 must remain 0.
             m.relr = nso::relr_encode({D + 0x30, D + 0x38, D + 0x48, D + 0x100});
             ASSERT_EQ(m.relr.size(), 2u);  // one address, one bitmap
         },
         [&](const HostLink& h) {
             for (u64 off : {0x30, 0x38, 0x48, 0x100}) EXPECT_EQ(h.at(0, D + off), MAIN + off) << off;
             EXPECT_EQ(h.at(0, D + 0x40), 0u);
             EXPECT_EQ(h.st.relr_places[0], 4u);
         },
         nullptr},
        {"relr bitmap with only bit 0 relocates nothing and advances 63 words",
         [&](auto& m, auto&) {
             fill64(m, 0x40, 5);
             fill64(m, 0x48, 6);
             fill64(m, 0x48 + 63 * 8, 7);
             // The address relocates 0x40 and leaves the cursor at 0x48. The word 1 marks no place
             // but still skips 63 words, to 0x48 + 0x1F8 = 0x240. In the last word bit 1 then
             // relocates 0x240, while the 6 at 0x48 stays as it was.
             m.relr = {D + 0x40, 1, 1 | 2};
         },
         [&](const HostLink& h) {
             EXPECT_EQ(h.at(0, D + 0x40), MAIN + 5);
             EXPECT_EQ(h.at(0, D + 0x48), 6u);
             EXPECT_EQ(h.at(0, D + 0x48 + 63 * 8), MAIN + 7);
             EXPECT_EQ(h.st.relr_places[0], 2u);
         },
         nullptr},
        {"unknown relocation type is refused",
         [](auto& m, auto&) { m.rela = {{{nso::DATA, 0}, 1024, 0, 0, {}, {}}}; }, nullptr,
         "main: reloc type 1024"},
        {"symbol index out of range",
         [](auto& m, auto&) { m.rela = {{{nso::DATA, 0}, nso::R_ABS64, 6, 0, {}, {}}}; }, nullptr,
         "main: DT_RELA record 0: symbol index 6 out of range (6 symbols)"},
        {"relocation place outside the module",
         [](auto& m, auto&) {
             // The place is left empty and raw_offset sets the image offset directly, since a
             // position that straddles the end of the image cannot be named through a segment.
             nso::Rela r{{}, nso::R_RELATIVE, 0, 0, {}, {}};
             r.raw_offset = 0x4000 - 4;  // the image is 0x4000 bytes: the last 4 bytes + 4 beyond
             m.rela = {r};
         },
         nullptr, "main: DT_RELA record 0: place 0x3ffc lies outside the image (0x4000)"},
        {"relr place outside the module",
         [](auto& m, auto&) { m.relr = {0x4000}; }, nullptr,
         "main: DT_RELR word 0: place 0x4000 lies outside the image"},
        {"relr bitmap reaching past the module",
         [](auto& m, auto&) { m.relr = {0x4000 - 0x10, 1ull << 63 | 1}; }, nullptr,
         "main: DT_RELR word 1: bitmap place"},
    };
    for (const RelocCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh modules for each case keep one case's edits out of the next.
        nso::Module main, sdk;
        base_modules(&main, &sdk, unknown.c_str());
        c.edit(main, sdk);
        HostLink h;
        link_host({main, sdk}, &h);
        // An ASSERT inside link_host returns only from link_host, so the test has to stop here
        // itself before it reads images that may not be filled.
        if (HasFatalFailure()) return;
        // Checked for refused modules too: a bad record must be turned down before anything is
        // written past the image.
        EXPECT_TRUE(h.guards_intact());
        if (c.check) {
            ASSERT_TRUE(h.ok) << h.err;
            c.check(h);
        } else {
            EXPECT_FALSE(h.ok);
            EXPECT_NE(h.err.find(c.error), std::string::npos) << h.err;
        }
    }
}

// The first module only imports the name, and an undefined entry does not count as a definition,
// so the second module's 0x10 must win over the third's 0x20.
TEST(LoaderReloc, FirstDefinitionInLoadOrderWins) {
    nso::Module a, b, c;
    for (nso::Module* m : {&a, &b, &c}) m->data.assign(0x20, 0);
    a.syms = {{"zv_dup", {}, nso::STB_GLOBAL, nso::STT_FUNC, 0}};
    a.rela = {{{nso::DATA, 0}, nso::R_ABS64, 1, 0, {}, {}}};
    b.syms = {{"zv_dup", {nso::TEXT, 0x10}, nso::STB_GLOBAL, nso::STT_FUNC, 4}};
    c.syms = {{"zv_dup", {nso::TEXT, 0x20}, nso::STB_GLOBAL, nso::STT_FUNC, 4}};
    HostLink h;
    link_host({a, b, c}, &h);
    ASSERT_TRUE(h.ok) << h.err;
    EXPECT_EQ(h.at(0, h.layouts[0].data), k_loader_slots[1].base + 0x10);
    EXPECT_EQ(loader_index_find(h.ix, "zv_dup", 6), k_loader_slots[1].base + 0x10);
    u64 off = 0;
    // Address lookup works within the module that holds the address. The third module's own zv_dup
    // at 0x20 is found 8 bytes back, although the name index leads to the second module.
    EXPECT_STREQ(loader_symbol_at_in(h.imgs, 3, k_loader_slots[2].base + 0x28, &off), "zv_dup");
    EXPECT_EQ(off, 8u);
}

// A table of thousands of names is entered region by region: the earlier module's definition still
// wins for every name, and every name is found.
TEST(LoaderReloc, FirstDefinitionWinsInALargeIndex) {
    // Each function takes 4 bytes of text, so the last one starts at 4 * 2999 = 0x2EDC, inside the
    // 0x4000 bytes given to each module.
    constexpr int N = 3000;
    nso::Module a, b;
    for (nso::Module* m : {&a, &b}) m->text.assign(0x4000, 0);
    for (int i = 0; i < N; i++) {
        std::string name = "_ZN2zv4many" + std::to_string(i) + "Ev";
        a.syms.push_back({name, {nso::TEXT, 4u * (u64)i}, nso::STB_GLOBAL, nso::STT_FUNC, 4});
        // Every second name is defined again in the later module, shifted by 2 bytes, so a wrong
        // winner shows up in the offset as well as in the base.
        if (i % 2 == 0) b.syms.push_back({name, {nso::TEXT, 4u * (u64)i + 2}, nso::STB_GLOBAL, nso::STT_FUNC, 4});
        b.syms.push_back({"_ZN2zv5other" + std::to_string(i) + "Ev", {nso::TEXT, 4u * (u64)i}, nso::STB_GLOBAL,
                          nso::STT_FUNC, 4});
    }
    HostLink h;
    link_host({a, b}, &h);
    ASSERT_TRUE(h.ok) << h.err;
    for (int i = 0; i < N; i++) {
        std::string many = "_ZN2zv4many" + std::to_string(i) + "Ev", other = "_ZN2zv5other" + std::to_string(i) + "Ev";
        ASSERT_EQ(loader_index_find(h.ix, many.c_str(), many.size()), k_loader_slots[0].base + 4u * (u64)i) << many;
        ASSERT_EQ(loader_index_find(h.ix, other.c_str(), other.size()), k_loader_slots[1].base + 4u * (u64)i) << other;
    }
    // One past the last name in the table: a lookup that misses in a well-filled index must still
    // end and return 0.
    EXPECT_EQ(loader_index_find(h.ix, "_ZN2zv4many3000Ev", 17), 0u);
}

// ---- Names crafted against the index's hash -------------------------------------------------------

namespace {

// A fixed multiply-xorshift hash over 8-byte words, as symbol indexes commonly use: flipping the
// top bit of one word and bits 31 and 63 of the next leaves its result unchanged whatever its
// starting value, so k such pairs give 2^k names of one hash.
u64 fixed_word_hash(const std::string& s) {
    const u64 k = 0x9E3779B97F4A7C15ull;
    u64 h = s.size() * k;
    // Only whole 8-byte words are mixed in. The crafted names are multiples of 16 bytes long, so
    // none of their bytes are left over.
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
        u64 w;
        memcpy(&w, s.data() + i, 8);
        // Because k is odd, flipping bit 63 of a word flips only bit 63 of this product. The shift
        // below copies that change to bit 31, and the next word, flipped in bits 31 and 63,
        // cancels both. The state is then the same as without any flips.
        h = (h ^ w) * k;
        h ^= h >> 32;
    }
    h *= k;
    return h ^ (h >> 29);
}

// Returns 2^pairs names of 16 * pairs bytes, one for each choice of pairs to flip; 12 pairs give
// 4096 names of 192 bytes. The shift needs pairs to be below 32.
std::vector<std::string> crafted_names(int pairs) {
    std::vector<std::string> out;
    for (u32 bits = 0; bits < (1u << pairs); bits++) {
        std::string s(16 * pairs, 'a');
        // Bit p of the counter decides whether pair p is flipped. For bits = 5, pairs 0 and 2
        // change, at bytes 7, 11, 15 and 39, 43, 47. On a little-endian host byte 3 of a word
        // holds bit 31 and byte 7 holds bit 63. A flipped 'a' becomes 0xE1, never 0, so no name is
        // cut short in the string table.
        for (int p = 0; p < pairs; p++)
            if (bits >> p & 1) {
                s[16 * p + 7] ^= (char)0x80;   // bit 63 of the first word
                s[16 * p + 8 + 3] ^= (char)0x80;  // bits 31 and 63 of the second
                s[16 * p + 8 + 7] ^= (char)0x80;
            }
        out.push_back(s);
    }
    return out;
}

}  // namespace

TEST(LoaderSymbols, NamesCraftedToShareOneHashSpreadOutAndAllResolve) {
    std::vector<std::string> names = crafted_names(12);
    std::set<u64> fixed, ours;
    for (const std::string& n : names) {
        fixed.insert(fixed_word_hash(n));
        ours.insert(rt_name_hash(n.data(), n.size()));
    }
    // Confirms the premise first: if the names did not collide under the fixed hash, the spread
    // measured next would prove nothing.
    ASSERT_EQ(fixed.size(), 1u) << "the crafted names collide under a fixed hash";
    EXPECT_EQ(ours.size(), names.size()) << "the loader's hash is not the fixed one";

    nso::Module m;
    // Room for 0x400 functions of 4 bytes. The 4096 names share these addresses in turn, which is
    // allowed because only the names have to be distinct.
    m.text.assign(0x1000, 0);
    for (size_t i = 0; i < names.size(); i++)
        m.syms.push_back({names[i], {nso::TEXT, 4 * (i % 0x400)}, nso::STB_GLOBAL, nso::STT_FUNC, 4});
    HostLink h;
    link_host({m}, &h);
    ASSERT_TRUE(h.ok) << h.err;
    for (size_t i = 0; i < names.size(); i++)
        ASSERT_EQ(loader_index_find(h.ix, names[i].data(), names[i].size()),
                  k_loader_slots[0].base + 4 * (i % 0x400)) << i;
}

// ---- Damaged modules, end to end through files and guest memory ------------------------------------

namespace {

// One damaged module. edit changes the description before the file is built, so the builder keeps
// the rest consistent; patch changes the finished bytes and can break what the builder would not.
// Either may be null. A patch that empties the file stands for a missing one.
struct BadCase {
    const char* name;
    sg::ModuleId which;
    std::function<void(nso::Module&)> edit;
    // Edits the written file; `data_file` maps a data-segment image offset to its file offset.
    std::function<void(std::vector<u8>& file, const nso::Layout& l)> patch;
    const char* error;  // expected text; "%s" is replaced by the module's path
};

u32 get32(const std::vector<u8>& f, size_t at) {
    u32 v;
    memcpy(&v, f.data() + at, 4);
    return v;
}
// No bounds check: at + 4 must not exceed the file's size. The layout passed to a patch describes
// the file just built, so offsets taken from it fit.
void set32(std::vector<u8>& f, size_t at, u32 v) { memcpy(f.data() + at, &v, 4); }
// File offset of an image offset inside the (uncompressed) data segment.
size_t data_file(const std::vector<u8>& f, const nso::Layout& l, u64 img) {
    // The header word at 0x30 is the data segment's file offset. Without compression, file and
    // image distances agree: an address 0x10 past l.data lies 0x10 past that offset.
    return get32(f, 0x30) + (img - l.data);
}

}  // namespace

TEST(LoaderDamaged, RefusedWithAMessageNamingModuleAndField) {
    // The dyn_set keys are ELF dynamic tags: 4 is DT_HASH, 6 DT_SYMTAB, 8 DT_RELASZ and 27
    // DT_INIT_ARRAYSZ. A DT_RELASZ of 0x24000 bytes at 24 bytes a record gives the 6144 records in
    // the message. For the slot case, 0x1000000 bytes of bss on top of data starting at 0x2000
    // round up to 0x1004000. LZ4's worst case for 0x1000 bytes is 0x1020, so a compressed size of
    // 0x1100 is impossible.
    const BadCase cases[] = {
        {"missing file", sg::SUBSDK0, nullptr, [](auto& f, auto&) { f.clear(); }, "cannot load %s"},
        {"wrong magic", sg::SDK, nullptr, [](auto& f, auto&) { f[3] = '1'; }, "cannot load %s"},
        {"truncated header", sg::MAIN, nullptr, [](auto& f, auto&) { f.resize(0x50); },
         "main: header: file is 0x50 bytes, shorter than an NSO header"},
        {"truncated segment", sg::MAIN, nullptr, [](auto& f, auto&) { f.resize(f.size() - 1); },
         "main: data segment: file range"},
        {"text file offset past the end", sg::SUBSDK0, nullptr,
         [](auto& f, auto&) { set32(f, 0x10, 0xFFFFFF00); },
         "subsdk0: text segment: file range 0xffffff00+0x1000 is past the end of the file"},
        {"image larger than the slot", sg::SUBSDK0, nullptr,
         [](auto& f, auto&) { set32(f, 0x3C, 0x1000000); },
         "subsdk0: image size 0x1004000 is larger than its slot (0x1000000)"},
        {"segment outside the image", sg::MAIN, nullptr,
         [](auto& f, auto&) { set32(f, 0x24, 0x100000); }, "main: ro segment: memory range"},
        {"lz4 size mismatch", sg::MAIN, nullptr,
         [](auto& f, auto&) {
             // The header now claims 0x1008 = 4104 bytes of text, but the stream still decodes to
             // 4096, and the loader must notice the difference.
             set32(f, 0x18, 0x1008);
             set32(f, 0x24, 0x1008);  // ro moves up with it, to stay after the text
         },
         "lz4 %s seg 0: 4096 != 4104"},
        {"segments out of order (text above ro)", sg::MAIN, nullptr,
         [](auto& f, auto&) { set32(f, 0x14, 0x1800); },
         "main: ro segment at 0x1000 starts before the end of the text segment (0x2800)"},
        {"compressed size beyond what LZ4 ever needs", sg::MAIN, nullptr,
         [](auto& f, auto&) { set32(f, 0x60, 0x1100); },
         "main: text segment: 0x1100 compressed bytes for 0x1000 bytes"},
        {"compressed size 0 with a non-empty segment", sg::MAIN, nullptr,
         [](auto& f, auto&) { set32(f, 0x60, 0); }, "lz4 %s seg 0: 0 != 4096"},
        {"MOD0 offset outside the image", sg::MAIN, [](auto& m) { m.mod0_offset = 0x100000; },
         nullptr, "main: MOD0 offset 0x100000 lies outside the image (0x4000)"},
        {"MOD0 without its magic", sg::SDK, [](auto& m) { m.mod0_bad_magic = true; }, nullptr,
         "sdk: MOD0 header at 0x"},
        {"dynamic offset outside the image", sg::SUBSDK0, nullptr,
         [](auto& f, auto& l) { set32(f, data_file(f, l, l.mod0 + 4), 0x7FFF0000); },
         "subsdk0: MOD0 dynamic offset 2147418112 points outside the image"},
        {"dynamic section without DT_NULL", sg::SUBSDK0, nullptr,
         [](auto& f, auto& l) {
             // Point the dynamic section at the last 8 bytes of the image: no room for an entry.
             set32(f, data_file(f, l, l.mod0 + 4), (u32)(0x4000 - 8 - l.mod0));
         },
         "subsdk0: dynamic section at 0x3ff8 runs past the image without DT_NULL"},
        {"symbol table past the image", sg::MAIN, [](auto& m) { m.dyn_set[6] = 0x3FF0; }, nullptr,
         "main: DT_SYMTAB: 11 symbols at 0x3ff0 run past the module's segments"},
        // A few KiB of file claiming millions of symbols in the zero-filled bss.
        {"symbol table in the bss", sg::SDK, [](auto& m) { m.dyn_set[6] = 0x8000; },
         [](auto& f, auto& l) {
             // Enlarges the bss so that the image spans far more memory than the file supplies.
             // 0x400000 symbols of 24 bytes need 0x6000000 bytes, the same figure, yet the table
             // must be refused because it lies outside the segments the file fills.
             set32(f, 0x3C, 0x6000000);
             // The second word of DT_HASH is the chain count, which equals the number of symbols.
             // It is where the loader's symbol count comes from.
             set32(f, data_file(f, l, l.hash + 4), 0x400000);
         },
         "sdk: DT_SYMTAB: 4194304 symbols at 0x8000 run past the module's segments"},
        {"DT_HASH outside the image", sg::SDK, [](auto& m) { m.dyn_set[4] = 0x3FFC; }, nullptr,
         "sdk: DT_HASH 0x3ffc lies outside the image"},
        {"huge symbol count", sg::SDK, nullptr,
         [](auto& f, auto& l) { set32(f, data_file(f, l, l.hash + 4), 0xFFFFFFFF); },
         "sdk: DT_SYMTAB: 4294967295 symbols"},
        {"init array past the image", sg::SDK, [](auto& m) { m.dyn_set[27] = 0x100000; }, nullptr,
         "sdk: DT_INIT_ARRAYSZ 0x100000 runs past the image"},
        {"relocation table past the image", sg::MAIN, [](auto& m) { m.dyn_set[8] = 0x24000; },
         nullptr, "main: DT_RELA: 6144 records at 0x"},
        {"symbol name offset past the image", sg::SUBSDK0, nullptr,
         [](auto& f, auto& l) { set32(f, data_file(f, l, l.symtab + 24), 0x00FFFFF0); },
         "subsdk0: symbol 1: name offset 0xfffff0 runs past the image"},
        {"relocation outside the module", sg::MAIN,
         [](auto& m) {
             nso::Rela r{{}, nso::R_ABS64, 6, 0, {}, {}};
             // The first offset past the 0x4000-byte image. The sample's main already has two
             // DT_JMPREL records, so the one added here is number 2 in the message.
             r.raw_offset = 0x4000;
             m.jmprel.push_back(r);
         },
         nullptr, "main: DT_JMPREL record 2: place 0x4000 lies outside the image (0x4000)"},
        {"symbol index out of range", sg::MAIN,
         [](auto& m) { m.rela.push_back({{nso::DATA, 0}, nso::R_GLOB_DAT, 0x10000, 0, {}, {}}); },
         nullptr, "main: DT_RELA record 3: symbol index 65536 out of range (11 symbols)"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        std::string err;
        // The complete valid game is written first and one module is then replaced, so the refusal
        // can only come from that module.
        ASSERT_TRUE(sg::write(t.path, &err)) << err;
        nso::Module m = sg::module(c.which);
        if (c.edit) c.edit(m);
        nso::Layout l;
        std::vector<u8> file = nso::nso_build(m, &l);
        // The patch must follow the build, since it needs the layout of the module as edited.
        if (c.patch) c.patch(file, l);
        std::string path = t.path + "/exefs/" + sg::module_name(c.which);
        if (file.empty()) std::filesystem::remove(path);
        else ASSERT_TRUE(nso::write_file(path, file));

        // Empties guest memory left by the previous case. The scan for stray writes at the end of
        // the loop relies on starting from zeros.
        fresh_boot();
        char msg[512] = "";
        testing::internal::CaptureStderr();
        bool ok = loader_try_load((t.path + "/exefs").c_str(), msg, sizeof msg);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        std::string want = c.error;
        // Messages about the file as a whole name its path, which is known only now because each
        // case has its own temporary folder.
        if (size_t p = want.find("%s"); p != std::string::npos) want.replace(p, 2, path);
        EXPECT_NE(std::string(msg).find(want), std::string::npos) << msg;
        // The failing module's record is counted and named.
        EXPECT_GE(g_nmodules, (int)c.which + 1);
        EXPECT_STREQ(g_modules[c.which].name, sg::module_name(c.which));
        // Nothing was written past the module's image.
        const u64 base = k_loader_slots[c.which].base;
        // Scans the 0x1000 bytes after the sample modules' normal 0x4000-byte image. In the cases
        // that claim a larger image these bytes must be untouched as well.
        for (u64 a = base + 0x4000; a < base + 0x5000; a += 8) ASSERT_EQ(rd(a), 0u) << std::hex << a;
    }
}

// A FIFO in place of a module would block an open or a read forever, and a huge sparse file must
// cost no more than the segments its header names.
TEST(LoaderDamaged, OnlyRegularFilesAndOnlyTheirSegmentsAreRead) {
    TempDir t;
    std::string err;
    ASSERT_TRUE(sg::write(t.path, &err)) << err;
    const std::string main_path = t.path + "/exefs/main";
    std::filesystem::remove(main_path);
    ASSERT_EQ(mkfifo(main_path.c_str(), 0600), 0);
    fresh_boot();
    char msg[512] = "";
    EXPECT_FALSE(loader_try_load((t.path + "/exefs").c_str(), msg, sizeof msg));
    // The whole message is compared, not a part of it: a file of the wrong kind is reported just
    // like one that is missing.
    EXPECT_EQ(std::string(msg), "cannot load " + main_path);
    char id[GAMELIB_ID_SIZE];
    EXPECT_FALSE(gamelib_full_id(t.path.c_str(), id)) << "the library check reads exefs/main too";
    std::filesystem::remove(main_path);
    // A directory can be opened for reading but has no contents to read, so it must be refused
    // like the FIFO.
    ASSERT_TRUE(std::filesystem::create_directory(main_path));
    EXPECT_FALSE(loader_try_load((t.path + "/exefs").c_str(), msg, sizeof msg));
    EXPECT_EQ(std::string(msg), "cannot load " + main_path);
    std::filesystem::remove(main_path);

    // The valid module followed by 3 GiB of holes loads, and the process never holds the file.
    ASSERT_TRUE(nso::write_file(main_path, nso::nso_build(sg::module(sg::MAIN))));
    // Growing a file with truncate adds a hole that reads as zeros and takes no disk space on file
    // systems with sparse files.
    ASSERT_EQ(truncate(main_path.c_str(), 3ll << 30), 0);
    struct rusage before, after;
    // ru_maxrss is the peak in KiB on Linux and never falls, so the difference is the growth
    // caused by this load. The limit of 256 * 1024 KiB is 256 MiB, far below the 3 GiB that
    // reading the whole file would take.
    getrusage(RUSAGE_SELF, &before);
    fresh_boot();
    testing::internal::CaptureStderr();
    bool ok = loader_try_load((t.path + "/exefs").c_str(), msg, sizeof msg);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << msg;
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "peak grew by KiB";
}

TEST(LoaderDamagedDeathTest, FatalPathNamesModuleAndField) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child runs this body again: it reuses the parent's folder instead of making
    // one that nobody would remove.
    const char* inherited = getenv("ZV_TEST_LOADER_DEATH_DIR");
    // Stays empty in the child, so only the parent deletes the folder when the test ends.
    std::unique_ptr<TempDir> own;
    std::string dir;
    if (inherited) {
        dir = inherited;
    } else {
        own = std::make_unique<TempDir>();
        dir = own->path;
        std::string err;
        ASSERT_TRUE(sg::write(dir, &err)) << err;
        nso::Module m = sg::module(sg::SDK);
        // A single record with a type the loader does not know makes the sdk fail during
        // relocation, after all three modules have been read.
        m.rela = {{{nso::DATA, 0}, 999, 0, 0, {}, {}}};
        ASSERT_TRUE(nso::write_file(dir + "/exefs/sdk", nso::nso_build(m)));
        // Must be set before EXPECT_DEATH, which starts the child with a copy of this environment.
        setenv("ZV_TEST_LOADER_DEATH_DIR", dir.c_str(), 1);
    }
    std::string exefs = dir + "/exefs";
    // loader_load ends the process on failure, where loader_try_load returns false with a message;
    // the text after FATAL must be the same kind of message.
    EXPECT_DEATH(
        {
            fresh_boot();
            loader_load(exefs.c_str());
        },
        "FATAL: sdk: reloc type 999");
    // Only the parent that set the variable clears it. Otherwise a repeated run would take itself
    // for a child and use a folder that has been deleted.
    if (!inherited) unsetenv("ZV_TEST_LOADER_DEATH_DIR");
}

// ---- LZ4 -------------------------------------------------------------------------------------------

namespace {

// One block for the decoder: in is the compressed input and cap the room it is told about. Damaged
// input gives no error value; the count returned is simply smaller.
struct Lz4Case {
    const char* name;
    std::vector<u8> in;
    size_t cap;
    std::vector<u8> out;  // exactly what is written (and the count returned)
};

}  // namespace

TEST(LoaderLz4, EdgeCases) {
    // A sequence starts with a token: the high four bits are the literal count, the low four the
    // match length minus 4, and 15 means more length bytes follow. So 0x12 is 1 literal and a
    // match of 6. In the output-limit case, 1 literal and a match of 4 fill 5 of 6 bytes, and the
    // next 3 literals no longer fit. The token 0x1F followed by 0x10 asks for 15 + 16 + 4 = 35
    // bytes, so none of that match is copied.
    const Lz4Case cases[] = {
        {"empty input", {}, 16, {}},
        {"literals only", {0x30, 'a', 'b', 'c'}, 16, {'a', 'b', 'c'}},
        // 1 literal, match offset 1 length 6 (overlap copies byte by byte), 1 final literal.
        {"overlapping match", {0x12, 'x', 1, 0, 0x10, 'y'}, 16, {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'y'}},
        {"extended literal length", [] {
             // The count 15 in 0xF0 calls for another length byte even when it adds nothing: 15 +
             // 0 literals.
             std::vector<u8> v = {0xF0, 0x00};
             v.insert(v.end(), 15, 'q');
             return v;
         }(), 32, std::vector<u8>(15, 'q')},
        {"literals past the input stop", {0x50, 'a', 'b'}, 16, {}},
        {"literals past the output stop, keeping earlier sequences",
         {0x10, 'a', 1, 0, 0x30, 'b', 'c', 'd'}, 6, {'a', 'a', 'a', 'a', 'a'}},
        {"match before the output start stops after its literals", {0x10, 'a', 2, 0, 0x10, 'b'}, 16, {'a'}},
        {"match offset 0 stops", {0x10, 'a', 0, 0, 0x10, 'b'}, 16, {'a'}},
        {"match past the output stops", {0x1F, 'a', 1, 0, 0x10, 0x10, 'b'}, 8, {'a'}},
        {"length byte missing at the end", {0xF0}, 16, {}},
        {"offset cut short", {0x10, 'a', 1}, 16, {'a'}},
    };
    for (const Lz4Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> out(c.cap + GUARD, 0xEE);
        size_t n = rt_lz4_decompress(c.in.data(), c.in.size(), out.data(), c.cap);
        ASSERT_EQ(n, c.out.size());
        EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + n), c.out);
        // The check starts at the capacity, not at n, because only the bytes beyond the stated
        // room are off limits to the decoder.
        for (size_t i = c.cap; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << i;
    }
}

TEST(LoaderLz4, AgreesWithLiblz4AndNeverWritesPastItsOutput) {
    // A fixed seed gives the same blocks in every run, so a failing round can be repeated.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; round++) {
        // The first 200 rounds stay below 4096 bytes and the last 100 reach up to 199999, past the
        // 65535-byte limit on match offsets. A size of 0 is possible and must work too.
        size_t n = rng() % (round < 200 ? 4096 : 200000);
        std::vector<u8> plain(n);
        // Three kinds of content take different paths through the decoder: random bytes give long
        // literal runs, a pattern with a period of 1 to 13 gives long overlapping matches, and
        // random choices among four values give many short matches.
        int kind = round % 3;
        for (size_t i = 0; i < n; i++)
            plain[i] = kind == 0 ? (u8)rng() : kind == 1 ? (u8)(i % (1 + round % 13)) : (u8)(rng() % 4);
        std::vector<char> comp(LZ4_compressBound((int)n) + 1);
        int c = LZ4_compress_default((const char*)plain.data(), comp.data(), (int)n, (int)comp.size());
        // A non-empty block must compress to at least one byte; for an empty one, 0 is accepted.
        ASSERT_GE(c, n ? 1 : 0);
        std::vector<u8> out(n + GUARD, 0xEE);
        ASSERT_EQ(rt_lz4_decompress(comp.data(), (size_t)c, out.data(), n), n);
        ASSERT_EQ(memcmp(out.data(), plain.data(), n), 0);
        for (size_t i = n; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE);
        // Too little room: a prefix of the right bytes, nothing beyond the capacity.
        if (n > 8) {
            // Any capacity from 0 to n - 1, so the output limit can fall inside a literal run or a
            // match.
            size_t cap = rng() % n;
            std::vector<u8> small(cap + GUARD, 0xEE);
            size_t got = rt_lz4_decompress(comp.data(), (size_t)c, small.data(), cap);
            // How much is decoded before the stop is left open. What matters is that the count
            // stays within the room and that every byte counted is right.
            ASSERT_LE(got, cap);
            EXPECT_EQ(memcmp(small.data(), plain.data(), got), 0);
            for (size_t i = cap; i < small.size(); i++) ASSERT_EQ(small[i], 0xEE);
        }
    }
}
