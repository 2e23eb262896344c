// Samplers, texture and sampler pools with their handles, programs, windows and state objects,
// driven through the entry points the way a game calls them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvn/nvn.h"
#include "nvn/objects.h"
#include "nvn/seams.h"
#include "guest/kernel/kernel.h"
#include "gpu/device/backend.h"
#include "gpu/shaders/keys.h"
#include "tests/nvn/nvn_test_util.h"

using namespace nvn_test;


// The four hooks here append what they were given to g_told, in call order. Tests compare that
// vector with an exact expected list, so an extra, missing or reordered notification fails just as
// a wrong argument does.
void backend_texture_view_format(NvnTexture* t, u32 format) { g_told.push_back(told("view format", (u64)t, format)); }
void backend_present(NvnTexture* t) { g_told.push_back(told("present", (u64)t)); }
// Finalizing an object is expected to produce a pair: this line with the kind and a byte count,
// then "free end". The tests below expect kind 1 for a sampler and kind 2 for a program, both with
// 0 bytes.
void interp_free_begin(u32 kind, u64 bytes) { g_told.push_back(told("free begin", kind, bytes)); }
void interp_free_end() { g_told.push_back("free end"); }

namespace {

using Calls = std::vector<std::string>;

struct Objects : ::testing::Test {
    // g_told is shared by all the tests in the program, so entries left by an earlier test would
    // otherwise be counted in the next one's comparison.
    void SetUp() override { g_told.clear(); }
};

// Entry points that answer with a float leave it in the low four bytes of v0, not in x0, so the
// return value of cpu.call is no use for them. The bytes are copied with memcpy to avoid reading a
// byte array through a float pointer.
float v0(const Cpu& cpu) {
    float f;
    memcpy(&f, cpu.c.v[0], 4);
    return f;
}

// Makes a texture with just a format set, which is what the pool tests depend on. The result is
// the guest address of the 192-byte object; its first word holds the pointer to the host record,
// which is why callers read it as *a.ptr<NvnTexture*>(t).
u64 texture(Cpu& cpu, Arena& a, u32 format) {
    u64 b = a.alloc(128), t = a.alloc(192);
    cpu.call("nvnTextureBuilderSetDefaults", {b});
    cpu.call("nvnTextureBuilderSetFormat", {b, format});
    cpu.call("nvnTextureInitialize", {t, b});
    return t;
}

}  // namespace

// ---- Samplers -----------------------------------------------------------------------------------------

TEST_F(Objects, SamplerDefaultsAndGetters) {
    Arena a(0x7320000000);
    Cpu cpu;
    u64 b = a.alloc(96), s = a.alloc(96), out = a.alloc(32);
    // The fill makes a field that SetDefaults forgets visible: it would read back as 0xEEEEEEEE
    // instead of happening to be zero.
    memset(a.ptr<void>(b), 0xEE, 96);
    // The device is set before the defaults on purpose. Reading 0x99 back afterwards shows that
    // SetDefaults leaves the device alone.
    cpu.call("nvnSamplerBuilderSetDevice", {b, 0x99});
    cpu.call("nvnSamplerBuilderSetDefaults", {b});
    EXPECT_EQ(cpu.call("nvnSamplerBuilderGetDevice", {b}), 0x99u);
    cpu.call("nvnSamplerBuilderGetWrapMode", {b, out, out + 4, out + 8});
    EXPECT_EQ(a.ptr<u32>(out)[0], 1u);
    EXPECT_EQ(a.ptr<u32>(out)[2], 1u);
    cpu.call("nvnSamplerBuilderGetCompare", {b, out, out + 4});
    EXPECT_EQ(a.ptr<u32>(out)[0], 0u);
    EXPECT_EQ(a.ptr<u32>(out)[1], 4u);
    cpu.call("nvnSamplerBuilderGetLodClamp", {b, out, out + 4});
    EXPECT_EQ(a.ptr<float>(out)[0], 0.0f);
    EXPECT_EQ(a.ptr<float>(out)[1], 1000.0f);
    // A write to a scalar float register on AArch64 zeroes the rest of the vector register. With
    // v0 filled with 0x77 first, the loop over bytes 4 to 15 proves that the getter clears them
    // too, and does not just replace the low four.
    memset(cpu.c.v[0], 0x77, 16);
    cpu.call("nvnSamplerBuilderGetMaxAnisotropy", {b});
    EXPECT_EQ(v0(cpu), 1.0f);
    for (int i = 4; i < 16; i++) EXPECT_EQ(cpu.c.v[0][i], 0) << "v0 cleared above the answer";
    EXPECT_EQ(cpu.call("nvnSamplerBuilderGetReductionFilter", {b}), 0u);

    cpu.call("nvnSamplerBuilderSetMinMagFilter", {b, 3, 1});
    cpu.call("nvnSamplerBuilderSetLodClamp", {b}, {0.5f, 7.0f});
    cpu.call("nvnSamplerBuilderSetLodBias", {b}, {-1.5f});
    cpu.call("nvnSamplerBuilderSetMaxAnisotropy", {b}, {8.0f});
    // Read as a float, 0xFFFFFFFF is a NaN. The colour is set as integers and read back through
    // the untyped getter, so it has to travel as raw bits; memcmp is used because a NaN compares
    // unequal even to itself.
    u32 border[4] = {1, 2, 3, 0xFFFFFFFF};
    memcpy(a.ptr<void>(out), border, 16);
    cpu.call("nvnSamplerBuilderSetBorderColorui", {b, out});
    EXPECT_EQ(cpu.call("nvnSamplerInitialize", {s, b}), 1u);
    // The first word of the guest object is the host record's address. Reading the record directly
    // reaches fields such as vk_sampler, which must still be 0 here: initializing a sampler does
    // not make the Vulkan one.
    NvnSampler* r = *a.ptr<NvnSampler*>(s);
    EXPECT_EQ(r->min_filter, 3u);
    EXPECT_EQ(r->vk_sampler, 0u);
    cpu.call("nvnSamplerGetLodBias", {s});
    EXPECT_EQ(v0(cpu), -1.5f);
    cpu.call("nvnSamplerGetMaxAnisotropy", {s});
    EXPECT_EQ(v0(cpu), 8.0f);
    // out still holds the border colour that was passed to the setter. Without clearing it, the
    // comparison below would succeed even if the getter wrote nothing.
    memset(a.ptr<void>(out), 0, 16);
    cpu.call("nvnSamplerGetBorderColor", {s, out});
    EXPECT_EQ(memcmp(a.ptr<void>(out), border, 16), 0);
    cpu.call("nvnSamplerBuilderGetLodSnap", {b});
    EXPECT_EQ(v0(cpu), 0.0f);
    // cpu.call passes the first argument in x0 and returns x0, so an entry that leaves the
    // register alone answers with the object's own address.
    EXPECT_EQ(cpu.call("nvnSamplerGetDebugID", {s}), s) << "x0 keeps the object";

    // Same builder: equal; another LOD bias: different.
    u64 s2 = a.alloc(96), s3 = a.alloc(96);
    // s and s2 are separate records with equal contents, so a result of 1 means the comparison
    // looks at values, not at identity.
    cpu.call("nvnSamplerInitialize", {s2, b});
    EXPECT_EQ(cpu.call("nvnSamplerCompare", {s, s2}), 1u);
    // The builder changes after s was initialized. s must keep its bias of -1.5 while s3 gets 2.0;
    // if s still followed the builder, the two would compare equal.
    cpu.call("nvnSamplerBuilderSetLodBias", {b}, {2.0f});
    cpu.call("nvnSamplerInitialize", {s3, b});
    EXPECT_EQ(cpu.call("nvnSamplerCompare", {s, s3}), 0u);
    g_told.clear();
    cpu.call("nvnSamplerFinalize", {s3});
    // Finalize zeroes the first word of the guest object, so it no longer names the record that
    // was freed.
    EXPECT_EQ(*a.ptr<u64>(s3), 0u);
    EXPECT_EQ(g_told, (Calls{told("free begin", 1, 0), "free end"}));
}

// ---- Texture pools, sampler pools and handles ---------------------------------------------------------

TEST_F(Objects, RegistrationsFillSlotsAndCountThem) {
    Arena a(0x7321000000);
    Cpu cpu;
    // Both pools below share this one memory pool. The texture pool starts at offset 0x100 with 4
    // slots and the sampler pool at 0x800 with 2, so their descriptor ranges do not overlap.
    u64 storage = a.alloc(0x10000, 4096), mem = make_pool(cpu, a, storage, 0x10000);
    u64 tp = a.alloc(32), sp = a.alloc(32);
    EXPECT_EQ(cpu.call("nvnTexturePoolInitialize", {tp, mem, 0x100, 4}), 1u);
    EXPECT_EQ(cpu.call("nvnSamplerPoolInitialize", {sp, mem, 0x800, 2}), 1u);
    EXPECT_EQ(cpu.call("nvnTexturePoolGetMemoryPool", {tp}), mem);
    EXPECT_EQ(cpu.call("nvnTexturePoolGetMemoryOffset", {tp}), 0x100u);
    EXPECT_EQ(cpu.call("nvnSamplerPoolGetSize", {sp}), 2u);
    NvnTexturePool* p = *a.ptr<NvnTexturePool*>(tp);
    EXPECT_EQ(p->base, storage + 0x100);
    // A pool record keeps its slots behind an untyped pointer, so the reader has to know the kind
    // of pool: NvnTextureSlot for textures, NvnSampler for samplers.
    NvnTextureSlot* slots = static_cast<NvnTextureSlot*>(p->slots);

    // The view made below has format 37. That is t1's own format but differs from t2's 56, which
    // decides whether the backend is told about it.
    u64 t1 = texture(cpu, a, 37), t2 = texture(cpu, a, 56);
    NvnTexture *r1 = *a.ptr<NvnTexture*>(t1), *r2 = *a.ptr<NvnTexture*>(t2);
    u64 view = a.alloc(40);
    cpu.call("nvnTextureViewSetDefaults", {view});
    cpu.call("nvnTextureViewSetFormat", {view, 37});
    // The pool has indexes 0 to 3. Here -1 tests the lower bound, or a huge value if taken as
    // unsigned, and 4 is the first index past the end.
    cpu.call("nvnTexturePoolRegisterTexture", {tp, (u64)-1, t1, 0});
    cpu.call("nvnTexturePoolRegisterTexture", {tp, 4, t1, 0});
    EXPECT_EQ(r1->slot_count, 0) << "out-of-range indexes change nothing";
    // slot_count on a texture counts the pool slots that name it. One registration as a texture
    // and one as an image bring it to 2, so both kinds of registration use the same slots and the
    // same count.
    cpu.call("nvnTexturePoolRegisterTexture", {tp, 0, t1, view});
    cpu.call("nvnTexturePoolRegisterImage", {tp, 1, t1, 0});
    EXPECT_EQ(r1->slot_count, 2);
    EXPECT_EQ(slots[0].has_view, 1);
    EXPECT_EQ(slots[1].has_view, 0);
    EXPECT_TRUE(g_told.empty()) << "a view of the texture's own format is not told";
    // Slot 1 changes owner. The texture it held must give up its count (r1 goes from 2 to 1)
    // before r2 gains one; a count left too high would claim a slot that no longer names r1. The
    // view's format 37 differs from r2's 56, so this time the backend is told.
    cpu.call("nvnTexturePoolRegisterTexture", {tp, 1, t2, view});
    EXPECT_EQ(r1->slot_count, 1);
    EXPECT_EQ(r2->slot_count, 1);
    EXPECT_EQ(g_told, (Calls{told("view format", (u64)r2, 37)}));

    // Sampler slots are copies of the record; the builder variant makes the record itself.
    u64 sb = a.alloc(96), s = a.alloc(96);
    cpu.call("nvnSamplerBuilderSetDefaults", {sb});
    cpu.call("nvnSamplerBuilderSetMinMagFilter", {sb, 1, 1});
    cpu.call("nvnSamplerInitialize", {s, sb});
    cpu.call("nvnSamplerPoolRegisterSampler", {sp, 0, s});
    cpu.call("nvnSamplerPoolRegisterSamplerBuilder", {sp, 1, sb});
    // Index 2 is one past the end of a two-slot pool, so this exercises the upper bound of the
    // sampler slots.
    cpu.call("nvnSamplerPoolRegisterSamplerBuilder", {sp, 2, sb});
    // Sampler pools use the same record type as texture pools; what differs is the element type
    // behind slots.
    NvnSampler* ss = static_cast<NvnSampler*>((*a.ptr<NvnTexturePool*>(sp))->slots);
    // The whole record is compared, so a field that was left uninitialized by either way of
    // filling a slot would show up as a difference.
    EXPECT_EQ(memcmp(&ss[0], *a.ptr<NvnSampler*>(s), sizeof(NvnSampler)), 0);
    EXPECT_EQ(memcmp(&ss[1], &ss[0], sizeof(NvnSampler)), 0);
}

TEST_F(Objects, AFinalizedTextureLeavesItsSlotsEmptyAndMarked) {
    Arena a(0x7322000000);
    Cpu cpu;
    u64 storage = a.alloc(0x1000, 4096), mem = make_pool(cpu, a, storage, 0x1000);
    u64 tp = a.alloc(32);
    cpu.call("nvnTexturePoolInitialize", {tp, mem, 0, 8});
    NvnTextureSlot* slots = static_cast<NvnTextureSlot*>((*a.ptr<NvnTexturePool*>(tp))->slots);
    u64 t = texture(cpu, a, 0x38), other = texture(cpu, a, 37);
    // The slots are deliberately not next to each other, and slot 2 between them belongs to
    // another texture. Finalizing has to find each slot that names t without stopping at the first
    // one and without emptying its neighbours.
    for (u64 i : {1, 4, 6}) cpu.call("nvnTexturePoolRegisterTexture", {tp, i, t, 0});
    cpu.call("nvnTexturePoolRegisterTexture", {tp, 2, other, 0});
    cpu.call("nvnTextureFinalize", {t});
    rq_drain();  // the record dies on the render thread, behind what was queued before
    for (int i : {1, 4, 6}) {
        EXPECT_EQ(slots[i].texture, nullptr) << i;
        // The marker is the format plus one: 0x38 is stored as 0x39. That leaves 0 free to mean
        // that no finalized texture was here, even for a texture whose format is 0.
        EXPECT_EQ(slots[i].finalized_format, 0x39) << i;
    }
    EXPECT_NE(slots[2].texture, nullptr);
    EXPECT_EQ(slots[2].finalized_format, 0);
    // Registering again clears the marker.
    cpu.call("nvnTexturePoolRegisterTexture", {tp, 4, other, 0});
    EXPECT_EQ(slots[4].finalized_format, 0);
    // The other texture is now named by slot 2 and slot 4, so reusing a marked slot counts like
    // any fresh registration.
    EXPECT_EQ((*a.ptr<NvnTexture*>(other))->slot_count, 2);
    testing::internal::CaptureStderr();
    // The slot holds 0x39, but the message must give the texture's real format, so the one added
    // for the marker has to be taken off again before printing.
    nvn_dead_slot_sampled(&slots[1], 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("draw samples texture pool slot 1, whose texture (fmt 0x38) was finalized: nothing bound"),
              std::string::npos)
        << log;
}

namespace {

// In a fresh process: 65 texture pools, then the reset of a reboot. True when the 64 first are
// listed, the 65th works but is not, a texture it names leaves it when finalized, and the reset
// clears both lists.
bool sixty_five_pools_then_reset() {
    Arena a(0x7323000000);
    Cpu cpu;
    u64 storage = a.alloc(0x1000, 4096), mem = make_pool(cpu, a, storage, 0x1000);
    u64 objs = a.alloc(32 * 65);
    // All 65 pools have one slot over the same memory. Their contents do not matter here, just how
    // many of them exist at once.
    for (u64 i = 0; i < 65; i++) cpu.call("nvnTexturePoolInitialize", {objs + 32 * i, mem, 0, 1});
    NvnTexturePool* last = *a.ptr<NvnTexturePool*>(objs + 32 * 64);
    // The 64th pool is at list index 63 only if the list was empty before the loop, so this check
    // depends on starting without pools from other tests.
    bool listed = nvn_texture_pool_listed(63) == *a.ptr<NvnTexturePool*>(objs + 32 * 63);
    bool works = cpu.call("nvnTexturePoolGetSize", {objs + 32 * 64}) == 1;
    // The whole list is searched, not just its end, because an overflowing pool could also have
    // replaced an earlier entry.
    bool unlisted = true;
    for (u32 i = 0; i < NVN_POOL_LIST_SIZE; i++) unlisted &= nvn_texture_pool_listed(i) != last;
    // A texture the unlisted pool names still leaves its slot when finalized (no freed pointer
    // stays behind for a draw to reach).
    u64 t = texture(cpu, a, 37);
    // Finalizing a texture has to reach pools the list has no room for. If it went by the list
    // alone, slot 0 of the 65th pool would keep a pointer to a freed record.
    cpu.call("nvnTexturePoolRegisterTexture", {objs + 32 * 64, 0, t, 0});
    cpu.call("nvnTextureFinalize", {t});
    rq_drain();  // the record dies on the render thread, behind what was queued before
    const NvnTextureSlot& slot = static_cast<NvnTextureSlot*>(last->slots)[0];
    // Format 37 gives the marker 38. The result is taken before the reset below, so it does not
    // depend on what the reset does with pool records.
    bool emptied = slot.texture == nullptr && slot.finalized_format == 38;
    desc_pools_reset();
    bool cleared = !nvn_texture_pool_listed(0) && !nvn_sampler_pool_listed(0);
    return listed && works && unlisted && emptied && cleared;
}

}  // namespace

TEST_F(Objects, PoolListsHold64AndARebootClearsThem) {
    // EXPECT_EXIT runs the statement in a child process, so the 65 pools and the reset do not
    // change the lists of the process running the other tests. The exit code is how the boolean
    // result gets back.
    EXPECT_EXIT(exit(sixty_five_pools_then_reset() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(Objects, HandlesEncodeBothPoolIndexes) {
    Cpu cpu;
    // A handle has the texture index in its low 20 bits and the sampler index in the 12 bits
    // above. Indexes too large for their field are cut down: (1 << 20) + 5 becomes 5 and 4096 + 2
    // becomes 2. Without the cut, an oversized texture index would spill into the sampler's bits.
    struct Case {
        const char* entry;
        u64 a, b, want;
    } cases[] = {
        {"nvnDeviceGetTextureHandle", (1u << 20) + 5, 3, (3u << 20) + 5},
        {"nvnDeviceGetTextureHandle", 7, 4096 + 2, (2u << 20) + 7},
        {"nvnDeviceGetTexelFetchHandle", 0x123456, 0, 0x23456},
        {"nvnDeviceGetImageHandle", 9, 0, 9},
        {"nvnDeviceGetSeparateTextureHandle", 0xFFFFFFFF, 0, 0xFFFFF},
        {"nvnDeviceGetSeparateSamplerHandle", 0xFFF, 0, 0xFFF00000},
    };
    // The device argument is passed as 0, so the encoding has to come from the two indexes alone.
    for (const Case& c : cases) EXPECT_EQ(cpu.call(c.entry, {0, c.a, c.b}), c.want) << c.entry << " " << c.a;
}

TEST_F(Objects, APoolHoldsNoMoreSlotsThanItsMemoryHasDescriptors) {
    Arena a(0x7329000000);
    Cpu cpu;
    u64 storage = a.alloc(0x1000, 4096), mem = make_pool(cpu, a, storage, 0x1000);
    u64 tp = a.alloc(32), sp = a.alloc(32);
    // At 32 bytes a descriptor, this count would need 2 GiB, far more than the 4 KiB pool. The
    // slot array must be sized by the memory and not by the number asked for.
    const u64 count = 1ull << 26;
    cpu.call("nvnTexturePoolInitialize", {tp, mem, 0, count});
    cpu.call("nvnSamplerPoolInitialize", {sp, mem, 0x800, count});
    const NvnTexturePool* t = *a.ptr<NvnTexturePool*>(tp);
    const NvnTexturePool* s = *a.ptr<NvnTexturePool*>(sp);
    // The texture pool starts at offset 0, so it gets 4096 / 32 = 128 slots. The sampler pool
    // starts at 0x800 and has 2048 bytes left, which gives 64.
    EXPECT_EQ(t->slot_count, 0x1000 / 32) << "4 KiB of 32-byte descriptors";
    EXPECT_EQ(s->slot_count, 0x800 / 32) << "from its offset on";
    EXPECT_EQ(cpu.call("nvnTexturePoolGetSize", {tp}), count) << "the game's count is still answered";
    u64 tex = texture(cpu, a, 37);
    // Index 128 is below the count the game gave but past the last slot that exists. The bound
    // that counts is slot_count; checking against the game's count would write outside the array.
    cpu.call("nvnTexturePoolRegisterTexture", {tp, 0x1000 / 32, tex, 0});
    EXPECT_EQ((*a.ptr<NvnTexture*>(tex))->slot_count, 0) << "past the memory: no slot";
    cpu.call("nvnTexturePoolRegisterTexture", {tp, 0x1000 / 32 - 1, tex, 0});
    EXPECT_EQ((*a.ptr<NvnTexture*>(tex))->slot_count, 1);
    cpu.call("nvnTextureFinalize", {tex});
    rq_drain();  // the record dies on the render thread, behind what was queued before
    EXPECT_EQ(static_cast<NvnTextureSlot*>(t->slots)[0x1000 / 32 - 1].finalized_format, 38);
    // An offset past the pool's end leaves no slot at all.
    u64 tp2 = a.alloc(32);
    // The offset 0x2000 is larger than the pool's 0x1000 bytes. The remaining size must come out
    // as 0; an unsigned subtraction would wrap to a huge value and give the pool all 4 slots.
    cpu.call("nvnTexturePoolInitialize", {tp2, mem, 0x2000, 4});
    EXPECT_EQ((*a.ptr<NvnTexturePool*>(tp2))->slot_count, 0);
}

TEST_F(Objects, FinalizingATextureLooksOnlyAtTheSlotsPoolsHaveUsed) {
    Arena a(0x732a000000);
    Cpu cpu;
    desc_pools_reset();  // a fresh boot: no pool of the tests before is listed
    // A pool of a million descriptors (32 MiB of the game's memory, never touched) listed before
    // the small pool that names the texture.
    const u64 big_count = 1 << 20;
    u64 storage = a.alloc(0x1000, 4096), big_mem = make_pool(cpu, a, storage, big_count * 32);
    u64 small_mem = make_pool(cpu, a, storage, 0x1000);
    u64 big = a.alloc(32), small = a.alloc(32);
    cpu.call("nvnTexturePoolInitialize", {big, big_mem, 0, big_count});
    cpu.call("nvnTexturePoolInitialize", {small, small_mem, 0, 8});
    // An assertion that stops the test: if the big pool had been cut down to fewer slots, the
    // bound on scanned slots below would prove nothing.
    ASSERT_EQ((*a.ptr<NvnTexturePool*>(big))->slot_count, (i32)big_count);
    u64 named = texture(cpu, a, 37), other = texture(cpu, a, 37);
    // A pool is searched up to the highest slot it has used. Slot 3 here makes that four slots in
    // the big pool, and slot 5 makes it six in the small one.
    cpu.call("nvnTexturePoolRegisterTexture", {big, 3, other, 0});
    cpu.call("nvnTexturePoolRegisterTexture", {small, 5, named, 0});
    // The counter is a running total, so the cost of one finalize is the difference between two
    // readings.
    u64 before = nvn_pool_slots_scanned();
    cpu.call("nvnTextureFinalize", {named});
    rq_drain();  // the record dies on the render thread, behind what was queued before
    EXPECT_EQ(static_cast<NvnTextureSlot*>((*a.ptr<NvnTexturePool*>(small))->slots)[5].finalized_format, 38);
    // At most 4 + 6 = 10 slots may be looked at. Going through both pools in full would take
    // 1,048,576 + 8. The check is an upper bound, so a search that stops sooner also passes.
    EXPECT_LE(nvn_pool_slots_scanned() - before, 4u + 6u) << "the big pool up to its slot 3, the small one to 5";
}

// ---- Programs -----------------------------------------------------------------------------------------

namespace {

// A shader binary with a graphics header of `type` (0: no magic) and a control section whose two
// size words are set.
struct Shader {
    // Guest addresses of the two parts of a shader, in the order in which an element of the
    // SetShaders list holds them.
    u64 data, control;
};
// Whether the magic is written depends on `magic` and not on `type`, so a type of 0 with a valid
// magic is a case of its own. The type goes into the word at offset 48 from bit 10 up. The two
// sizes sit at 0x700 and 0x6fc, which is why the control section needs 0x800 bytes.
Shader shader(Arena& a, u32 type, u32 code_size, u32 second_size, bool magic = true) {
    Shader s{a.alloc(256, 256), a.alloc(0x800, 256)};
    if (magic) *a.ptr<u32>(s.data) = 0x12345678;
    *a.ptr<u32>(s.data + 48) = type << 10 | 0x3;
    *a.ptr<u32>(s.control + 0x700) = code_size;
    *a.ptr<u32>(s.control + 0x6fc) = second_size;
    return s;
}

}  // namespace

TEST_F(Objects, ProgramsSortBinariesIntoStages) {
    Arena a(0x7324000000);
    Cpu cpu;
    u64 prog = a.alloc(192), list = a.alloc(24 * 8);
    EXPECT_EQ(cpu.call("nvnProgramInitialize", {prog, 0}), 1u);
    NvnProgram* p = *a.ptr<NvnProgram*>(prog);
    // Writes the list in guest memory and calls the given entry. An element is two words, or three
    // in the 24-byte form. The third word is filled with 0xBAD, so code that steps by 16 bytes
    // through such a list would take it for an address.
    auto set = [&](std::vector<Shader> ss, u64 stride, const char* entry) {
        for (size_t i = 0; i < ss.size(); i++) {
            a.ptr<u64>(list + i * stride)[0] = ss[i].data;
            a.ptr<u64>(list + i * stride)[1] = ss[i].control;
            if (stride == 24) a.ptr<u64>(list + i * stride)[2] = 0xBAD;
        }
        return cpu.call(entry, {prog, ss.size(), list});
    };
    // Type 1 goes to stage 0 and type 5 to stage 1, which gives the mask 0x3. Types 2, 3 and 4
    // fill bits 2 to 4 (0x1C), and whatever has another type or no magic lands in stage 5 (0x20).
    Shader vs = shader(a, 1, 0x100, 0x30), fs = shader(a, 5, 0x80, 0);
    EXPECT_EQ(set({vs, fs}, 16, "nvnProgramSetShaders"), 1u);
    EXPECT_EQ(p->stage_mask, 0x3u);
    EXPECT_EQ(p->stages[0].data, vs.data);
    EXPECT_EQ(p->stages[0].code_size, 0x100u);
    EXPECT_EQ(p->stages[0].second_size, 0x30u);
    EXPECT_EQ(p->stages[1].stage, 1u);
    EXPECT_EQ(p->stages[1].control, fs.control);

    struct Case {
        const char* what;
        std::vector<Shader> ss;
        u64 stride;
        u32 mask;
    } cases[] = {
        {"compute without the magic", {shader(a, 1, 4, 0, false)}, 16, 0x20},
        {"type 0", {shader(a, 0, 4, 0)}, 16, 0x20},
        {"type 6", {shader(a, 6, 4, 0)}, 16, 0x20},
        {"types 2, 3, 4", {shader(a, 2, 4, 0), shader(a, 3, 4, 0), shader(a, 4, 4, 0)}, 16, 0x1C},
        {"two of a stage keep the later", {shader(a, 1, 4, 0), shader(a, 1, 8, 0)}, 16, 0x1},
        {"ext elements are 24 bytes", {vs, fs, shader(a, 9, 4, 0)}, 24, 0x23},
        {"count 0 empties", {}, 16, 0},
    };
    // Each round first sets a program with stage 0 alone and then the case's own list. Bit 0
    // surviving in a case such as "type 6" would mean that SetShaders adds to the old stages
    // instead of replacing them.
    for (const Case& c : cases) {
        set({vs}, 16, "nvnProgramSetShaders");
        set(c.ss, c.stride, c.stride == 24 ? "nvnProgramSetShadersExt" : "nvnProgramSetShaders");
        EXPECT_EQ(p->stage_mask, c.mask) << c.what;
    }
    // The last case had an empty list, so stage 0, filled just before it, must have been wiped and
    // not merely dropped from the mask.
    EXPECT_EQ(p->stages[0].data, 0u) << "stages the program lacks are zero";
    set({shader(a, 1, 4, 0), shader(a, 1, 8, 0)}, 16, "nvnProgramSetShaders");
    EXPECT_EQ(p->stages[0].code_size, 8u);

    // A control section outside guest memory: the stage is kept without code.
    Shader bad = vs;
    // The sizes are read from the control section, and 0x100 is not a guest address. The stage
    // must be kept with both its place in the mask and a size of 0, without reading that address.
    bad.control = 0x100;
    set({bad}, 16, "nvnProgramSetShaders");
    EXPECT_EQ(p->stage_mask, 0x1u);
    EXPECT_EQ(p->stages[0].code_size, 0u);

    EXPECT_EQ(cpu.call("nvnProgramSetSubroutineLinkage", {prog, 0, 0}), 1u);
    g_told.clear();
    cpu.call("nvnProgramFinalize", {prog});
    EXPECT_EQ(*a.ptr<u64>(prog), 0u);
    EXPECT_EQ(g_told, (Calls{told("free begin", 2, 0), "free end"}));
}

TEST_F(Objects, ProgramCodeOutsideGameMemoryIsRefusedAndSizesAreCapped) {
    Arena a(0x7328000000);
    Cpu cpu;
    u64 prog = a.alloc(192), list = a.alloc(16);
    cpu.call("nvnProgramInitialize", {prog, 0});
    NvnProgram* p = *a.ptr<NvnProgram*>(prog);
    const u32 huge = 0xFFFFFFFF;
    // The last 16 bytes of the guest range: a vertex header there cannot be read, so the binary
    // counts as compute.
    const u64 at_end = KERNEL_ALIAS_END - 16;
    // A `data` of 0 keeps the valid binary that shader() made. In the third case a code size of 0
    // counts as 64 KiB, and starting 0x8000 bytes before the end of the range it would run 0x8000
    // bytes past it.
    struct Case {
        const char* what;
        u64 data;
        u32 code_size, second_size;
        u32 mask;
    } cases[] = {
        {"data at 0x1000", 0x1000, 0x100, 0, 0},
        {"data 16 bytes before the guest range's end", at_end, 0x100, 0, 0},
        {"a code size of 0 reads 64 KiB, past the end", KERNEL_ALIAS_END - 0x8000, 0, 0, 0},
        {"sizes of 2^32 - 1 are capped", 0, huge, huge, 0x1},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shader sh = shader(a, 1, c.code_size, c.second_size);
        if (c.data) sh.data = c.data;
        a.ptr<u64>(list)[0] = sh.data;
        a.ptr<u64>(list)[1] = sh.control;
        cpu.call("nvnProgramSetShaders", {prog, 1, list});
        EXPECT_EQ(p->stage_mask, c.mask);
        for (const NvnProgramStage& e : p->stages) {
            // The loop covers all the stages, empty ones included. The cap is 256 + 65536 * 8 =
            // 524,544 bytes of code, and 65,536 bytes for the second size.
            EXPECT_LE(e.code_size, 256u + 65536 * 8) << "the most code a stage holds";
            EXPECT_LE(e.second_size, 0x10000u) << "one constant buffer";
            if (e.data) {
                // The sum is made in 64 bits. Two 32-bit sizes near their maximum would wrap in 32
                // bits and make a span look short enough to pass.
                EXPECT_TRUE(nvn_guest_span_ok(e.data, (u64)e.code_size + e.second_size));
            }
            shader_stage_hash(&e);  // reads only the game's memory
        }
    }
    std::string log = testing::internal::GetCapturedStderr();
    // The address is printed in hexadecimal and the sizes in decimal, so 0x100 appears as 256. The
    // stage is 5 because a header at 0x1000 cannot be read, so the binary counts as compute.
    const char* refused = "shader code at 1000 (256 + 0 bytes) is not the game's memory: stage 5 refused";
    EXPECT_NE(log.find(refused), std::string::npos) << log;
    // Three of the cases are refused, but the message may appear once. The second search starts
    // one character after the first hit, so it finds any repetition.
    EXPECT_EQ(log.find("refused", log.find("refused") + 1), std::string::npos) << "logged once: " << log;
    // The program still holds the last case, whose sizes of 2^32 - 1 must have come down to
    // exactly the caps and not to some smaller value.
    EXPECT_EQ(p->stages[0].code_size, 256u + 65536 * 8);
    EXPECT_EQ(p->stages[0].second_size, 0x10000u);
}

// ---- Windows ------------------------------------------------------------------------------------------

TEST_F(Objects, WindowsHandOutIndexesInTurnAndPresent) {
    Arena a(0x7325000000);
    Cpu cpu;
    u64 texs = a.alloc(8 * 10);
    for (int i = 0; i < 10; i++) a.ptr<u64>(texs)[i] = texture(cpu, a, 37);
    // Builds a window over the first `count` textures of the shared list. An active count of 0
    // means all of them: window(2, 0) hands out 0, 1, 0, 1, while window(3, 2) leaves its third
    // texture out of the turn.
    auto window = [&](u64 count, u64 active) {
        u64 b = a.alloc(64), w = a.alloc(384);
        cpu.call("nvnWindowBuilderSetDefaults", {b});
        EXPECT_EQ(cpu.call("nvnWindowBuilderGetPresentInterval", {b}), 1u);
        cpu.call("nvnWindowBuilderSetTextures", {b, count, texs});
        cpu.call("nvnWindowBuilderSetNumActiveTextures", {b, active});
        EXPECT_EQ(cpu.call("nvnWindowInitialize", {w, b}), 1u);
        return w;
    };
    u64 out = a.alloc(16), queue = a.alloc(64);
    // The entry answers 0 for success and writes the index to out, so the two have to be checked
    // separately.
    auto acquire_all = [&](u64 w, int n) {
        std::vector<u32> got;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(cpu.call("nvnWindowAcquireTexture", {w, 0, out}), 0u);
            got.push_back(*a.ptr<u32>(out));
        }
        return got;
    };
    EXPECT_EQ(acquire_all(window(2, 0), 5), (std::vector<u32>{0, 1, 0, 1, 0}));
    u64 w3 = window(3, 2);
    EXPECT_EQ(acquire_all(w3, 3), (std::vector<u32>{0, 1, 0}));
    // Acquiring through the queue continues the window's own turn. After 0, 1, 0 the next index is
    // 1, so both entry points must share one position.
    EXPECT_EQ(cpu.call("nvnQueueAcquireTexture", {queue, w3, out}), 0u);
    EXPECT_EQ(*a.ptr<u32>(out), 1u);
    u64 w10 = window(10, 0);
    // Ten textures were given, but a window keeps at most 8. The active count follows that limit
    // as well, or the turn would reach indexes the window does not hold.
    EXPECT_EQ(cpu.call("nvnWindowGetNumTextures", {w10}), 8u);
    EXPECT_EQ(cpu.call("nvnWindowGetNumActiveTextures", {w10}), 8u);

    // Acquire with a sync leaves it signalled.
    u64 sync = a.alloc(64);
    cpu.call("nvnSyncInitialize", {sync, 0});
    cpu.call("nvnWindowAcquireTexture", {w10, sync, out});
    EXPECT_EQ((*a.ptr<NvnSync*>(sync))->state, 1u);

    g_told.clear();
    // Index 8 names a texture in the game's list of ten but is past the window's limit of 8. It
    // and -1 must present nothing, which leaves one call, for index 2.
    for (u64 i : {(u64)-1, (u64)8, (u64)2}) cpu.call("nvnQueuePresentTexture", {queue, w10, i});
    EXPECT_EQ(g_told, (Calls{told("present", *a.ptr<u64>(a.ptr<u64>(texs)[2]))}));

    u64 crop = a.alloc(16);
    // The height is passed as a 64-bit -4 and stored in 32 bits; reading it back as i32 has to
    // keep the sign.
    cpu.call("nvnWindowSetCrop", {w10, 1, 2, 300, (u64)-4});
    cpu.call("nvnWindowGetCrop", {w10, crop});
    EXPECT_EQ(a.ptr<i32>(crop)[3], -4);
    cpu.call("nvnWindowSetPresentInterval", {w10, (u64)-1});
    EXPECT_EQ(cpu.call("nvnWindowGetPresentInterval", {w10}), (u64)-1) << "widened with its sign";
    u64 b = a.alloc(64);
    cpu.call("nvnWindowBuilderSetTextures", {b, 3, texs});
    EXPECT_EQ(cpu.call("nvnWindowBuilderGetTexture", {b, 2}), a.ptr<u64>(texs)[2]);
    // The builder holds three textures, so index 3 is the first one past the end and gives 0
    // rather than whatever is stored there.
    EXPECT_EQ(cpu.call("nvnWindowBuilderGetTexture", {b, 3}), 0u);
}

// ---- State objects ------------------------------------------------------------------------------------

namespace {

// Copies the bytes into a vector so that EXPECT_EQ compares the contents and prints both sides
// when they differ.
std::vector<u8> bytes(Arena& a, u64 at, size_t n) { return std::vector<u8>(a.ptr<u8>(at), a.ptr<u8>(at) + n); }

}  // namespace

TEST_F(Objects, StateObjectDefaultsAreExactBytes) {
    Arena a(0x7326000000);
    Cpu cpu;
    // The expected bytes are the packed layout of each state object in the game's own memory. The
    // 0xEE at the end of the colour state is the fill from the loop below: its defaults write
    // three bytes and leave the fourth as it was.
    struct Case {
        const char* entry;
        std::vector<u8> want;
    } cases[] = {
        {"nvnBlendStateSetDefaults", {0, 2, 1, 2, 1, 1, 1, 0}},
        {"nvnChannelMaskStateSetDefaults", {0xFF, 0xFF, 0xFF, 0xFF}},
        {"nvnColorStateSetDefaults", {0, 3, 8, 0xEE}},
        {"nvnDepthStencilStateSetDefaults", {0, 1, 2, 0, 0x88, 0x11, 0x11, 0x11}},
        {"nvnMultisampleStateSetDefaults", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"nvnPolygonStateSetDefaults", {0, 1, 2, 0}},
        {"nvnVertexAttribStateSetDefaults", {0, 0, 0, 0}},
        {"nvnVertexStreamStateSetDefaults", {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        u64 s = a.alloc(32);
        memset(a.ptr<void>(s), 0xEE, 32);
        cpu.call(c.entry, {s});
        EXPECT_EQ(bytes(a, s, c.want.size()), c.want) << c.entry;
    }
}

TEST_F(Objects, StateObjectSettersWriteTheirBits) {
    Arena a(0x7327000000);
    Cpu cpu;
    u64 s = a.alloc(32), out = a.alloc(32);
    // Starts each group from zeros and not from the 0xEE fill, so bytes the defaults leave alone
    // are 0 in the expected values. That is why the colour state below ends in 0.
    auto fresh = [&](const char* defaults) {
        memset(a.ptr<void>(s), 0, 32);
        cpu.call(defaults, {s});
    };
    fresh("nvnBlendStateSetDefaults");
    cpu.call("nvnBlendStateSetBlendTarget", {s, 3});
    cpu.call("nvnBlendStateSetBlendFunc", {s, 4, 5, 6, 7});
    cpu.call("nvnBlendStateSetBlendEquation", {s, 2, 3});
    cpu.call("nvnBlendStateSetAdvancedMode", {s, 9});
    // The overlap is accepted but not kept: the eight bytes below have no trace of it, and its
    // getter answers 0. The two getters after that answer 1 although nothing set them.
    cpu.call("nvnBlendStateSetAdvancedOverlap", {s, 2});
    EXPECT_EQ(bytes(a, s, 8), (std::vector<u8>{3, 4, 5, 6, 7, 2, 3, 9}));
    EXPECT_EQ(cpu.call("nvnBlendStateGetAdvancedOverlap", {s}), 0u);
    EXPECT_EQ(cpu.call("nvnBlendStateGetAdvancedPremultipliedSrc", {s}), 1u);
    EXPECT_EQ(cpu.call("nvnBlendStateGetAdvancedNormalizedDst", {s}), 1u);
    cpu.call("nvnBlendStateGetBlendFunc", {s, out, out + 4, out + 8, out + 12});
    EXPECT_EQ(a.ptr<u32>(out)[3], 7u);

    fresh("nvnChannelMaskStateSetDefaults");
    cpu.call("nvnChannelMaskStateSetChannelMask", {s, 1, 0, 1, 1, 1});
    // Each target has four bits, red lowest. Target 1 uses bits 4 to 7, so turning red off clears
    // bit 4: 0xFFFFFFFF becomes 0xFFFFFFEF.
    EXPECT_EQ(*a.ptr<u32>(s), 0xFFFFFFEFu) << "only red of target 1";
    cpu.call("nvnChannelMaskStateSetChannelMask", {s, 9, 1, 0, 0, 0});
    // The target wraps at 8, so 9 selects target 1. Its four bits are replaced as a group, from E
    // to 1, which also shows that bits set before are cleared.
    EXPECT_EQ(*a.ptr<u32>(s), 0xFFFFFF1Fu) << "target 9 is target 1";
    cpu.call("nvnChannelMaskStateGetChannelMask", {s, 1, out, out + 1, out + 2, out + 3});
    EXPECT_EQ(bytes(a, out, 4), (std::vector<u8>{1, 0, 0, 0}));

    fresh("nvnColorStateSetDefaults");
    cpu.call("nvnColorStateSetBlendEnable", {s, 2, 1});
    // An enable of 7 must count as one bit for target 5. If it were shifted in as it is, bits 6
    // and 7 would be set as well, and the call that turns target 5 off would leave them behind.
    // What remains is 0x04, for target 2.
    cpu.call("nvnColorStateSetBlendEnable", {s, 5, 7});
    cpu.call("nvnColorStateSetBlendEnable", {s, 5, 0});
    cpu.call("nvnColorStateSetLogicOp", {s, 12});
    EXPECT_EQ(bytes(a, s, 4), (std::vector<u8>{0x04, 12, 8, 0}));
    EXPECT_EQ(cpu.call("nvnColorStateGetBlendEnable", {s, 2}), 1u);

    fresh("nvnDepthStencilStateSetDefaults");
    cpu.call("nvnDepthStencilStateSetStencilOp", {s, 3, 2, 3, 4});
    // The three operations are four bits each, once per face. Face 3 writes 2, 3, 4 into both
    // groups, and packed from the low bits up this gives the bytes 0x32, 0x24, 0x43.
    EXPECT_EQ(bytes(a, s, 8), (std::vector<u8>{0, 1, 2, 0, 0x88, 0x32, 0x24, 0x43}));
    cpu.call("nvnDepthStencilStateSetStencilOp", {s, 2, 7, 8, 9});
    cpu.call("nvnDepthStencilStateGetStencilOp", {s, 1, out, out + 4, out + 8});
    // The call before changed face 2 to 7, 8, 9. Face 1 still reading 2 shows that the two groups
    // are independent.
    EXPECT_EQ(a.ptr<u32>(out)[0], 2u) << "face 1 reads the front group";
    cpu.call("nvnDepthStencilStateGetStencilOp", {s, 2, out, out + 4, out + 8});
    EXPECT_EQ(a.ptr<u32>(out)[2], 9u);
    cpu.call("nvnDepthStencilStateSetStencilFunc", {s, 2, 0x13});
    // Face 2 uses the high four bits. The value 0x13 is cut to 3, so 0x88 becomes 0x38 and the low
    // half keeps its default of 8.
    EXPECT_EQ(a.ptr<u8>(s)[4], 0x38);
    // Asked for both faces at once, the getter answers from face 2's half: 3, and not the 8 that
    // face 1 still has.
    EXPECT_EQ(cpu.call("nvnDepthStencilStateGetStencilFunc", {s, 3}), 3u);
    EXPECT_EQ(cpu.call("nvnDepthStencilStateGetStencilFunc", {s, 1}), 8u);

    fresh("nvnMultisampleStateSetDefaults");
    cpu.call("nvnMultisampleStateSetSamples", {s, 4});
    cpu.call("nvnMultisampleStateSetCoverageModulationMode", {s, 2});
    cpu.call("nvnMultisampleStateSetAlphaToCoverageEnable", {s, 1});
    EXPECT_EQ(cpu.call("nvnMultisampleStateGetSamples", {s}), 4u);
    // The sample count is the word at byte 4, alpha to coverage is byte 12 and the modulation mode
    // is the word at byte 16. The 1s at bytes 0 and 13 are defaults that the setters must leave in
    // place.
    EXPECT_EQ(bytes(a, s, 24),
              (std::vector<u8>{1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(cpu.call("nvnMultisampleStateGetSampleLocationsEnable", {s}), 0u);

    fresh("nvnVertexAttribStateSetDefaults");
    cpu.call("nvnVertexAttribStateSetStreamIndex", {s, 33});
    cpu.call("nvnVertexAttribStateSetFormat", {s, 0x10A, 12});
    // The format takes the low 8 bits, so 0x10A is kept as 0x0A. The stream index has the 5 bits
    // from bit 8, so 33 becomes 1; uncut, it would reach bit 13 and turn the offset of 12 into 13.
    EXPECT_EQ(*a.ptr<u32>(s), 0x0Au | 1u << 8 | 12u << 13);
    // The two outputs differ in width: the format is written as 32 bits and the offset as 64,
    // which is why the second one is placed 8 bytes further on.
    cpu.call("nvnVertexAttribStateGetFormat", {s, out, out + 8});
    EXPECT_EQ(*a.ptr<u32>(out), 0x0Au);
    EXPECT_EQ(*a.ptr<u64>(out + 8), 12u);
    EXPECT_EQ(cpu.call("nvnVertexAttribStateGetStreamIndex", {s}), 1u);

    fresh("nvnVertexStreamStateSetDefaults");
    cpu.call("nvnVertexStreamStateSetStride", {s, 36});
    cpu.call("nvnVertexStreamStateSetDivisor", {s, 2});
    EXPECT_EQ(bytes(a, s, 8), (std::vector<u8>{36, 0, 0, 0, 2, 0, 0, 0}));

    fresh("nvnPolygonStateSetDefaults");
    cpu.call("nvnPolygonStateSetCullFace", {s, 2});
    cpu.call("nvnPolygonStateSetPolygonOffsetEnables", {s, 7});
    // Culling is the first byte and the three offset enables are together in the last; the two in
    // the middle are still the defaults.
    EXPECT_EQ(bytes(a, s, 4), (std::vector<u8>{2, 1, 2, 7}));
}
