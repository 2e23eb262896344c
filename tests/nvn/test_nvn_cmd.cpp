// The record layouts the command-buffer calls write, command memory and its callback, and lists
// that are damaged or hostile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nvn/cmd_format.h"
#include "nvn/cmdbuf.h"
#include "tests/nvn/nvn_test_util.h"

using namespace nvn_test;

extern "C" {
// Weak, because the linker defines these two bounds only when the program holds a section named
// resets. Without one both addresses are null, which is why the loop over the rows tests the
// pointer before using it.
extern const ResetRow __start_resets[] __attribute__((weak));
extern const ResetRow __stop_resets[] __attribute__((weak));
}

namespace {

// The first word of the guest's command buffer object points to its NvnCmdMemory. It is read anew
// on each call, so the object must have been initialized before.
NvnCmdMemory* memory(const CmdBuf& b) { return *reinterpret_cast<NvnCmdMemory**>(b.object); }

// Copies the bytes instead of casting the pointer, so an offset needs no alignment and no type
// rule is broken. rd32 and rdf do the same for 4 bytes.
u64 rd64(const u8* r, u32 at) {
    u64 v;
    memcpy(&v, r + at, 8);
    return v;
}
u32 rd32(const u8* r, u32 at) {
    u32 v;
    memcpy(&v, r + at, 4);
    return v;
}
float rdf(const u8* r, u32 at) {
    float v;
    memcpy(&v, r + at, 4);
    return v;
}

// Where the next record of the command buffer will go.
u8* next_record(const CmdBuf& b) { return reinterpret_cast<u8*>(memory(b)->base + memory(b)->used); }

// One expected field of a record. The offset counts from the record's first byte, so the payload
// starts at 80. Narrow reads are zero-extended before the comparison: a 4-byte -1 is written
// 0xFFFFFFFF, an 8-byte one (u64)-1.
struct Check {
    u32 at;
    u64 value;
    int width;  // 8, 4 or 1 bytes
};

// One call and the record it must leave. Arguments left out of x are passed as 0, and size counts
// the 80-byte base together with the payload after rounding.
struct RecordCase {
    const char* what;
    const char* call;
    std::vector<u64> x;  // x1..
    std::vector<float> s;
    u32 op, size;
    std::vector<Check> checks;
};

// Guest data the cases point at.
constexpr u64 DATA = 0x7340f00000;

}  // namespace

// Makes each call on a fresh command buffer and compares chosen fields of the record it leaves. An
// ASSERT that fails ends the whole table, since offsets mean nothing in a record of the wrong kind
// or size.
TEST(NvnCmd, RecordsHaveTheirLayouts) {
    // This base and DATA belong together: DATA is this address plus 0xf00000. Moving one means
    // moving the other.
    Arena a(0x7340000000);
    // Guest arrays and objects at DATA: 16 bytes 0x80.., a texture object whose first word is a host
    // record, a view selecting another format, a copy region, four colour words.
    u8* d = a.ptr<u8>(DATA);
    // Each byte tells its own offset, so a check shows where a copy began and ended. Read
    // little-endian, bytes 0 to 3 give 0x83828180 and bytes 8 to 11 give 0x8b8a8988, the last word
    // that three 4-byte attributes copy.
    for (int i = 0; i < 64; i++) d[i] = (u8)(0x80 + i);
    *a.ptr<u64>(DATA + 0x100) = fake_texture_record(0x100000001000ull);
    // Seven words, 28 bytes. In a texture reference they follow the 8-byte host record, and the
    // byte after them, at +36, says whether a view was given. Word 3, the 25, therefore appears 12
    // bytes into the stored view.
    u32 view[7] = {NVN_VIEW_FLAG_FORMAT, 0x00020001, 0, 25, 0, 0, 0};
    memcpy(d + 0x200, view, sizeof view);
    // Six different values, so a swapped field shows. The region sits at +40 of a 64-byte texture
    // reference; for the second reference of a copy, at 144, the last word is at 144 + 60 and must
    // read 6.
    i32 region[6] = {1, 2, 3, 4, 5, 6};
    memcpy(d + 0x300, region, sizeof region);
    u32 color[4] = {1, 2, 3, 0xFFFFFFFF};
    memcpy(d + 0x400, color, sizeof color);

    // A call that kept the whole register would store 0xABCD000000000004 where the table expects
    // 4.
    const u64 garbage_hi = 0xABCD000000000000ull;  // undefined upper bits of narrow arguments
    // The op is at 0, the size at 4, the 8-byte slots 1 to 7 at 8 to 56, four floats at 64 and the
    // payload at 80. The payload is rounded up to 8 bytes: three attributes take 12, so 16 and a
    // size of 96; five uniform bytes take 8 and a size of 88. Render targets have one size
    // whatever the count: the depth entry starts 296 bytes into the payload and is 40 long, giving
    // 80 + 336 = 416.
    const RecordCase cases[] = {
        {"vertex attributes for 3: 12 bytes rounded up to 16, the last 4 not written",
         "nvnCommandBufferBindVertexAttribState", {3, DATA}, {}, 10, 96,
         {{8, 3, 8}, {16, DATA, 8}, {80, 0x83828180, 4}, {88, 0x8b8a8988, 4}, {92, 0xCCCCCCCC, 4}}},
        {"a count of 0 is a base record", "nvnCommandBufferBindVertexStreamState", {0, DATA}, {}, 11, 80, {{8, 0, 8}}},
        {"a negative count carries nothing and reads as 0", "nvnCommandBufferBindVertexBuffers",
         {0, 0xFFFFFFFE, DATA}, {}, 12, 80, {{16, 0, 8}}},
        {"a count with a null array: full size, zero entries", "nvnCommandBufferBindUniformBuffers",
         {1, 2, 2, 0}, {}, 13, 112, {{8, 1, 8}, {16, 2, 8}, {24, 2, 8}, {80, 0, 8}, {104, 0, 8}}},
        {"10 colour targets store 8", "nvnCommandBufferSetRenderTargets", {10, 0, 0, 0, 0}, {}, 19, 416, {{8, 8, 8}}},
        {"no colour target keeps only the depth entry", "nvnCommandBufferSetRenderTargets",
         {0, DATA + 0x500, 0, DATA + 0x100, DATA + 0x200}, {}, 19, 416,
         {{8, 0, 8}, {80, 0, 8}, {80 + 296, 0x100000001000ull, 8}, {80 + 304, NVN_VIEW_FLAG_FORMAT, 4},
          {80 + 316, 25, 4}, {80 + 332, 1, 1}}},
        {"a negative colour count is stored as it was", "nvnCommandBufferSetRenderTargets", {0xFFFFFFFD, 0, 0, 0, 0},
         {}, 19, 416, {{8, (u64)-3, 8}}},
        {"discard is a float clear of all channels to zero", "nvnCommandBufferDiscardColor", {2}, {}, 33, 96,
         {{8, 2, 8}, {16, 0, 8}, {24, 15, 8}, {48, 0, 8}, {80, 0, 8}, {88, 0, 8}}},
        {"signed-integer clear", "nvnCommandBufferClearColori", {1, DATA + 0x400, 7}, {}, 33, 96,
         {{8, 1, 8}, {24, 7, 8}, {48, 1, 8}, {80, 1, 4}, {92, 0xFFFFFFFF, 4}}},
        {"a fence places the sync object and condition 0", "nvnCommandBufferFenceSync", {DATA + 0x600, 0, 0}, {}, 49,
         80, {{8, DATA + 0x600, 8}, {16, 0, 8}}},
        {"DrawArrays: narrow arguments cut, one instance", "nvnCommandBufferDrawArrays",
         {garbage_hi | 4, garbage_hi | 1, garbage_hi | 3, 77, 88}, {}, 37, 80,
         {{8, 4, 8}, {16, 1, 8}, {24, 3, 8}, {32, 0, 8}, {40, 1, 8}}},
        {"a negative base vertex is sign-extended", "nvnCommandBufferDrawElementsBaseVertex",
         {4, 2, 36, DATA, 0xFFFFFFFB}, {}, 38, 80,
         {{24, 36, 8}, {32, DATA, 8}, {40, (u64)-5, 8}, {48, 0, 8}, {56, 1, 8}}},
        {"viewport integers become floats", "nvnCommandBufferSetViewport", {1, 2, 1280, 0xFFFFFFFF}, {}, 20, 96,
         {{8, 0, 8}, {16, 1, 8}}},
        {"scissor keeps 32-bit integers", "nvnCommandBufferSetScissor", {garbage_hi | 0xFFFFFFFF, 2, 3, 4}, {}, 21,
         96, {{80, 0xFFFFFFFF, 4}, {84, 2, 4}, {92, 4, 4}}},
        {"a single vertex buffer", "nvnCommandBufferBindVertexBuffer", {2, 0x1234, 0x100}, {}, 12, 96,
         {{8, 2, 8}, {16, 1, 8}, {80, 0x1234, 8}, {88, 0x100, 8}}},
        {"a single separate sampler", "nvnCommandBufferBindSeparateSampler", {4, 3, 0x55500000}, {}, 15, 88,
         {{8, 4, 8}, {16, 3, 8}, {24, 1, 8}, {56, 2, 8}, {80, 0x55500000, 8}}},
        {"texture handles, kind 0", "nvnCommandBufferBindTextures", {0, 1, 2, DATA}, {}, 15, 96,
         {{24, 2, 8}, {56, 0, 8}, {80, 0x8786858483828180ull, 8}}},
        {"a copy without view or region has zero ones", "nvnCommandBufferCopyTextureToTexture",
         {DATA + 0x100, 0, 0, DATA + 0x100, DATA + 0x200, DATA + 0x300, 1}, {}, 46, 208,
         {{80, 0x100000001000ull, 8}, {88, 0, 8}, {80 + 36, 0, 1}, {80 + 40, 0, 8}, {144, 0x100000001000ull, 8},
          {144 + 8, NVN_VIEW_FLAG_FORMAT, 4}, {144 + 36, 1, 1}, {144 + 40, 1, 4}, {144 + 60, 6, 4}}},
        {"texture clear with its colour after the reference", "nvnCommandBufferClearTextureui",
         {DATA + 0x100, 0, DATA + 0x300, DATA + 0x400, 15}, {}, 35, 160,
         {{56, 2, 8}, {80, 0x100000001000ull, 8}, {80 + 40, 1, 4}, {144, 1, 4}, {156, 0xFFFFFFFF, 4}}},
        {"a null state object leaves zeros, not stale bytes", "nvnCommandBufferBindBlendState", {0}, {}, 4, 88,
         {{8, 0, 8}, {80, 0, 8}}},
        {"a multisample state copies 24 bytes", "nvnCommandBufferBindMultisampleState", {DATA}, {}, 8, 104,
         {{80, 0x8786858483828180ull, 8}, {96, 0x9796959493929190ull, 8}}},
        {"a null blend colour leaves zeros", "nvnCommandBufferSetBlendColor", {0}, {}, 23, 96, {{80, 0, 8}, {88, 0, 8}}},
        {"booleans become 0 or 1", "nvnCommandBufferSetPrimitiveRestart", {0xFF01, garbage_hi | 0xFFFF}, {}, 25, 80,
         {{8, 1, 8}, {16, 0xFFFF, 8}}},
        {"a boolean with only upper bits set is false", "nvnCommandBufferSetRenderEnable", {0x100}, {}, 32, 80,
         {{8, 0, 8}}},
        {"uniform update carries its bytes, the rounding bytes not written", "nvnCommandBufferUpdateUniformBuffer",
         {0x7000, 256, 16, 5, DATA}, {}, 48, 88,
         {{32, 5, 8}, {40, DATA, 8}, {80, 0x83828180, 4}, {84, 0x84, 1}, {85, 0xCC, 1}}},
        {"stencil value mask", "nvnCommandBufferSetStencilValueMask", {3, 0xFF}, {}, 24, 80,
         {{8, 3, 8}, {16, 0xFF, 8}, {56, 2, 8}}},
        {"dispatch", "nvnCommandBufferDispatchCompute", {8, 4, 1}, {}, 41, 80, {{8, 8, 8}, {16, 4, 8}, {24, 1, 8}}},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        CmdBuf b(a, 4096, 4096);
        // Old bytes that are easy to recognize, laid down before recording starts. A field
        // expected to be zero then proves it was written, and a 0xCC in the rounding bytes proves
        // they were left alone.
        memset(reinterpret_cast<void*>(b.storage), 0xCC, 4096);
        b.begin();
        // Taken before the call, because recording moves the end of the used memory past the new
        // record.
        u8* r = next_record(b);
        std::vector<u64> x(c.x);
        // The call below reads seven entries whatever the case gives; a short list without this
        // would be read past its end.
        x.resize(7, 0);
        b.call(c.call, {x[0], x[1], x[2], x[3], x[4], x[5], x[6]}, {});
        ASSERT_EQ(nvn_cmd_op(r), c.op);
        ASSERT_EQ(nvn_cmd_size(r), c.size);
        // The opening record's 80 bytes come first. Equality also shows that the call wrote one
        // record and nothing after it.
        EXPECT_EQ(memory(b)->used, 80u + c.size);
        for (const Check& k : c.checks) {
            u64 got = k.width == 8 ? rd64(r, k.at) : k.width == 4 ? rd32(r, k.at) : r[k.at];
            EXPECT_EQ(got, k.value) << "at +" << k.at;
        }
    }
}

// Looks at the same arguments in the two places they may land: the float slots of the base, from
// 64, and the payload, from 80.
TEST(NvnCmd, FloatArgumentsAndViewportConversion) {
    Arena a(0x7341000000);
    CmdBuf b(a, 4096, 4096);
    b.begin();
    u8* r = next_record(b);
    b.call("nvnCommandBufferSetDepthRange", {}, {0.25f, 0.75f});
    EXPECT_EQ(rdf(r, 80), 0.25f);
    EXPECT_EQ(rdf(r, 84), 0.75f);
    EXPECT_EQ(rdf(r, 64), 0.25f) << "the base slots keep s0..s3";
    r = next_record(b);
    b.call("nvnCommandBufferSetViewport", {1, 2, 1280, 0xFFFFFFFF});
    EXPECT_EQ(rdf(r, 80), 1.0f);
    EXPECT_EQ(rdf(r, 88), 1280.0f);
    // The height 0xFFFFFFFF goes through a signed conversion and becomes -1; taken as unsigned it
    // would be about 4.29e9.
    EXPECT_EQ(rdf(r, 92), -1.0f);
    r = next_record(b);
    b.call("nvnCommandBufferClearDepthStencil", {1, 0x80, 0xFF}, {0.5f});
    // The depth value stays in the base's first float slot, while the integer arguments go to the
    // numbered slots.
    EXPECT_EQ(rdf(r, 64), 0.5f);
    EXPECT_EQ(rd64(r, 8), 1u);
    EXPECT_EQ(rd64(r, 16), 0x80u);
}

// The strides live outside the command buffers, so a value set through one is read through another
// and lasts until cmdbuf_reset.
TEST(NvnCmd, CopyStridesAreSharedAndReset) {
    Arena a(0x7342000000);
    CmdBuf b(a, 4096, 4096), other(a, 4096, 4096);
    b.begin();
    b.call("nvnCommandBufferSetCopyRowStride", {256});
    // Taken after the row stride was set, so r is the record of the second call. That record
    // carries both strides, the 256 set earlier as well as the new 65536.
    u8* r = next_record(b);
    b.call("nvnCommandBufferSetCopyImageStride", {65536});
    EXPECT_EQ(nvn_cmd_op(r), 57u);
    EXPECT_EQ(rd64(r, 8), 256u);
    EXPECT_EQ(rd64(r, 16), 65536u);
    EXPECT_EQ(other.call("nvnCommandBufferGetCopyRowStride"), 256u) << "one pair of strides for every buffer";
    EXPECT_EQ(other.call("nvnCommandBufferGetCopyImageStride"), 65536u);
    bool registered = false;
    // Looks for cmdbuf_reset among the registered rows and checks its order too; a row with
    // another order leaves registered false.
    for (const ResetRow* row = __start_resets; row && row < __stop_resets; row++)
        if (row->fn == cmdbuf_reset) registered = row->order == RESET_CMDBUF;
    EXPECT_TRUE(registered) << "the strides are reset after every game teardown";
    // Called directly to see its effect, which also keeps 256 and 65536 from reaching later tests
    // in the same process.
    cmdbuf_reset();
    EXPECT_EQ(b.call("nvnCommandBufferGetCopyRowStride"), 0u);
    EXPECT_EQ(b.call("nvnCommandBufferGetCopyImageStride"), 0u);
}

TEST(NvnCmd, KeptDiscardsWriteNothing) {
    Arena a(0x734d000000);
    // The switch is set in a child process, so the second half below still runs without it. An
    // EXPECT failing in the child would not reach the parent, so the comparison travels back as
    // the exit code.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_KEEP_DISCARD", "1", 1);
            CmdBuf b(a, 4096, 4096);
            b.begin();
            u64 used = memory(b)->used;
            b.call("nvnCommandBufferDiscardColor", {0});
            _exit(memory(b)->used == used ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "DiscardColor index 0 \\(kept\\)");
    // Without the switch a discard is a clear; the sixth and later are not logged.
    CmdBuf b(a, 4096, 4096);
    b.begin();
    for (u64 i = 0; i < 6; i++) b.call("nvnCommandBufferDiscardColor", {i});
    // The opening record plus six clears of 96 bytes, each 80 and a 16-byte colour: 656. The limit
    // on logging does not limit recording.
    EXPECT_EQ(memory(b)->used, 80u + 6 * 96);
}

TEST(NvnCmd, DrawTraceFollowsTheGuestFrameChain) {
    Arena a(0x734e000000);
    // The walk starts at x29, prints the return address in the frame's second word and follows the
    // first word to the next frame. It goes f0, f1, f2 and stops at the link 0x10, which gives
    // three addresses. The last draw passes 0xFFFFFFFF00000024, whose low 32 bits are 36, so it is
    // traced, but its frame pointer is unusable and the chain stays empty. The closing $ allows no
    // further output.
    EXPECT_EXIT(
        {
            setenv("YQVUZURA_TRACE_COUNT", "36", 1);
            CmdBuf b(a, 4096, 4096);
            b.begin();
            // Three guest frames: {saved fp, return address}, each above the last, then a bad link.
            u64 f0 = a.alloc(16);
            u64 f1 = a.alloc(16);
            u64 f2 = a.alloc(16);
            a.ptr<u64>(f0)[0] = f1;
            a.ptr<u64>(f0)[1] = 0x7000000111;
            a.ptr<u64>(f1)[0] = f2;
            a.ptr<u64>(f1)[1] = 0x7000000222;
            a.ptr<u64>(f2)[0] = 0x10;
            a.ptr<u64>(f2)[1] = 0x7000000333;
            b.cpu.c.x[29] = f0;
            b.call("nvnCommandBufferDrawElements", {4, 2, 35, 0});
            b.cpu.c.x[29] = f0;
            b.call("nvnCommandBufferDrawElements", {4, 2, 36, 0});
            b.cpu.c.x[29] = 0x1000;  // outside the guest range
            b.call("nvnCommandBufferDrawElementsBaseVertex", {4, 2, 0xFFFFFFFF00000024ull, 0, 0});
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        // Straight after the guest range's line: the draw of 35 indices is not traced.
        "reserved[^\n]*\n"
        "\\[trace\\] draw count 36 lr 7000000abc chain: 7000000111 7000000222 7000000333\n"
        "\\[trace\\] draw count 36 lr 7000000abc chain:\n$");
}

// ---- Command memory -------------------------------------------------------------------------------------

TEST(NvnCmd, BeginThenEndIsA160ByteList) {
    Arena a(0x7343000000);
    CmdBuf b(a, 4096, 4096);
    EXPECT_EQ(b.call("nvnCommandBufferIsRecording"), 0u);
    b.begin();
    EXPECT_EQ(b.call("nvnCommandBufferIsRecording"), 1u);
    NvnCmdHandle h = b.end();
    EXPECT_EQ(b.call("nvnCommandBufferIsRecording"), 0u);
    // A list's handle is simply the address of its opening record, so it can be read back through
    // a pointer.
    EXPECT_EQ(h, b.storage);
    const u8* r = reinterpret_cast<const u8*>(h);
    EXPECT_EQ(nvn_cmd_op(r), 51u);
    EXPECT_EQ(nvn_cmd_size(r), 80u);
    EXPECT_EQ(nvn_cmd_op(r + 80), 0u);
    EXPECT_EQ(b.call("nvnCommandBufferGetCommandMemoryUsed"), 160u);
    EXPECT_EQ(b.call("nvnCommandBufferGetCommandMemorySize"), 4096u);
    // 88 bytes of the block are held back and not reported as free: 4096 - 160 - 88 = 3848. The
    // 80-byte continuation to a next block is written within them.
    EXPECT_EQ(b.call("nvnCommandBufferGetCommandMemoryFree"), 4096u - 160 - 88);
    for (int i = 1; i < 8; i++) EXPECT_EQ(nvn_cmd_slot(r, i), 0u);
}

// The edge of the room check. Opening record 80, draw 80 and the 88 held back make 248, so a block
// of 248 takes the draw with 0 free. At 247 only 167 bytes remain where 168 are needed, and the
// callback runs.
TEST(NvnCmd, ARecordLeavingExactly88BytesFits) {
    struct Case {
        u64 block;
        int callbacks;
    } cases[] = {{248, 0}, {247, 1}};
    Arena a(0x7344000000);
    for (const Case& c : cases) {
        CmdBuf b(a, c.block, 4096);
        // The callback's block starts beyond either first block and on a multiple of 8. It is 3848
        // bytes long, so after the draw moves there 3848 - 80 - 88 = 3680 are free.
        b.cb.next_offset = 248;
        b.cb.block = 4096 - 248;
        b.begin();
        b.call("nvnCommandBufferDrawArrays", {4, 0, 3});
        EXPECT_EQ(b.cb.calls, c.callbacks) << c.block;
        EXPECT_EQ(b.call("nvnCommandBufferGetCommandMemoryFree"), c.callbacks ? 4096u - 248 - 80 - 88 : 0u);
    }
}

TEST(NvnCmd, CallbackAddingABlockLeavesAContinuation) {
    Arena a(0x7345000000);
    CmdBuf b(a, 248, 4096);
    b.begin();
    b.call("nvnCommandBufferDrawArrays", {4, 0, 3});
    // Base and used are both saved before the second draw, since the callback replaces them.
    // Together they give the place of the continuation, 160 bytes into the first block.
    u64 first = memory(b)->base;
    u64 before = memory(b)->used;
    b.cpu.c.x[4] = 0x44;
    b.cpu.c.x[7] = 0x77;
    b.call("nvnCommandBufferDrawArrays", {4, 9, 3});
    EXPECT_EQ(b.cb.calls, 1);
    EXPECT_EQ(b.cb.last_event, 0u) << "out of command memory";
    // The callback is told the record's size plus the 88 bytes held back, so a block of just that
    // size is enough.
    EXPECT_EQ(b.cb.last_need, 80u + 88);
    const u8* jump = reinterpret_cast<const u8*>(first + before);
    EXPECT_EQ(nvn_cmd_op(jump), 1u);
    EXPECT_EQ(nvn_cmd_size(jump), 80u);
    // Slot 1 of a continuation is the address where the list goes on.
    EXPECT_EQ(nvn_cmd_slot(jump, 1), memory(b)->base);
    EXPECT_EQ(memory(b)->base, b.storage + 248);
    const u8* draw = reinterpret_cast<const u8*>(memory(b)->base);
    EXPECT_EQ(nvn_cmd_op(draw), 37u);
    // The first vertex tells the draws apart: 9 is the second, the one that did not fit, while the
    // first had 0.
    EXPECT_EQ(nvn_cmd_slot(draw, 2), 9u);
    // Only the draw is counted. A block added in mid-list gets no opening record of its own.
    EXPECT_EQ(memory(b)->used, 80u);
    NvnCmdHandle h = b.end();
    EXPECT_EQ(h, b.storage) << "the handle is the opening record, not the continuation";
}

// With a null array the payload must be cleared in the block where the record ends up, which is
// known only after the callback has run. Clearing at the earlier position would leave the old 0xCC
// bytes in the new block.
TEST(NvnCmd, ASourcelessArrayRecordedInABlockTheCallbackAddsHoldsZeros) {
    Arena a(0x7353000000);
    struct Case {
        const char* what;
        const char* call;
        std::vector<u64> x;  // x1..
        u32 op, size, payload;
    } cases[] = {
        {"uniform buffers, count 2", "nvnCommandBufferBindUniformBuffers", {1, 2, 2, 0}, 13, 112, 32},
        {"vertex attributes, count 3", "nvnCommandBufferBindVertexAttribState", {3, 0}, 10, 96, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first block takes only the opening record; the callback adds one full of old bytes.
        CmdBuf b(a, 168, 4096);
        b.cb.block = 1024;
        memset(reinterpret_cast<void*>(b.storage), 0xCC, 4096);
        b.begin();
        std::vector<u64> x(c.x);
        x.resize(7, 0);
        b.call(c.call, {x[0], x[1], x[2], x[3], x[4], x[5], x[6]});
        // Without the callback, the base read below would still be the first block and the checks
        // would look at the opening record.
        ASSERT_EQ(b.cb.calls, 1) << "recorded after the callback added memory";
        const u8* r = reinterpret_cast<const u8*>(memory(b)->base);
        ASSERT_EQ(nvn_cmd_op(r), c.op);
        ASSERT_EQ(nvn_cmd_size(r), c.size);
        // The payload is what the entries take, not what the record reserves: three attributes
        // fill 12 bytes, and the 4 rounding bytes up to 96 are not checked.
        for (u32 i = 0; i < c.payload; i++) EXPECT_EQ(r[NVN_CMD_PAYLOAD_AT + i], 0) << "payload byte " << i;
    }
}

TEST(NvnCmd, RegistersSurviveTheCallback) {
    Arena a(0x7346000000);
    CmdBuf b(a, 168, 4096);
    b.begin();  // takes the whole first block
    // Called directly so that x0 to x7 all hold known values on entry. The draw takes its
    // arguments from x1 to x3; x4 to x7 carry nothing for it and would show a callback's use of
    // the registers.
    GuestFn fn = hle_lookup_impl("nvnCommandBufferDrawArrays");
    u64 regs[8] = {b.object, 4, 0, 3, 0x1111, 0x2222, 0x3333, 0x4444};
    memcpy(b.cpu.c.x, regs, sizeof regs);
    fn(&b.cpu.c);
    EXPECT_EQ(b.cb.calls, 1);
    for (int i = 0; i < 8; i++) EXPECT_EQ(b.cpu.c.x[i], regs[i]) << "x" << i;
    u64 handle = b.end();
    // A call that does return something still puts it in x0.
    EXPECT_EQ(b.cpu.c.x[0], handle);
}

TEST(NvnCmd, AddingMemoryWhileNotRecordingWritesNothing) {
    Arena a(0x7347000000);
    CmdBuf b(a, 1024, 4096);
    b.begin();
    b.end();
    u8* old_end = next_record(b);
    // Marks the place right after the closed list, where a continuation would be written if the
    // buffer were still recording.
    memset(old_end, 0xEE, 80);
    b.call("nvnCommandBufferAddCommandMemory", {b.pool, 1024, 1024});
    EXPECT_EQ(old_end[0], 0xEE);
    // The new block replaces the old one and counts from 0, with nothing recorded in it yet.
    EXPECT_EQ(memory(b)->used, 0u);
    EXPECT_EQ(memory(b)->base, b.storage + 1024);
}

// A block must hold one base record and the 88 bytes held back, 168 in all, so 167 is one too few.
// The other cases are an empty block, an offset far beyond the pool and an offset, 2052, that is
// not a multiple of 8. A refusal leaves the current block in use.
TEST(NvnCmd, ABlockTooSmallForOneRecordIsRefused) {
    Arena a(0x7348000000);
    CmdBuf b(a, 1024, 4096);
    b.begin();
    u8* at = next_record(b);
    memset(at, 0xEE, 80);
    struct Case {
        u64 offset, size;
    } cases[] = {{2048, 167}, {2048, 0}, {0x7fffffffff, 4096}, {2052, 1024}};
    for (const Case& c : cases) {
        b.call("nvnCommandBufferAddCommandMemory", {b.pool, c.offset, c.size});
        EXPECT_EQ(at[0], 0xEE) << "no continuation into a refused block";
        EXPECT_EQ(memory(b)->base, b.storage);
        EXPECT_EQ(memory(b)->capacity, 1024u);
    }
}

TEST(NvnCmd, ACallbackThatAddsNothingIsCalledTwiceThenFatal) {
    Arena a(0x7349000000);
    // The opening record and the draw fill the 248-byte block up to the bytes held back. The
    // vertex buffer record is 96 bytes, so the callback is asked for 96 + 88 = 184, twice, and the
    // fatal message then names the record's own 96. The line printed in between shows that the
    // draw did not need the callback.
    EXPECT_DEATH(
        {
            CmdBuf b(a, 248, 4096);
            b.cb.add = false;
            b.cb.say = true;
            b.begin();
            b.call("nvnCommandBufferDrawArrays", {4, 0, 3});
            fprintf(stderr, "first fitted\n");
            b.call("nvnCommandBufferBindVertexBuffer", {0, 0, 0});
        },
        "first fitted\ncallback need 184\ncallback need 184\n(.|\n)*FATAL: nvn: out of command memory \\(need 96\\)");
    // The two attempts, seen from inside.
    CmdBuf b(a, 4096, 8192, true);
    b.cb.add = false;
    NvnCmdMemory* m = memory(b);
    // Leaves 128 bytes, less than the 168 that an opening record and the bytes held back take.
    m->used = 4096 - 88 - 40;  // no room for a base record
    EXPECT_DEATH(b.begin(), "out of command memory \\(need 80\\)");
}

TEST(NvnCmd, NoMemoryAndNoCallbackIsFatal) {
    Arena a(0x734a000000);
    // The first record already needs memory, so BeginRecording is the call that fails; the 80 is
    // the opening record.
    EXPECT_DEATH(
        {
            Cpu cpu;
            u64 object = a.alloc(64);
            cpu.call("nvnCommandBufferInitialize", {object, 0});
            cpu.call("nvnCommandBufferBeginRecording", {object});
        },
        "FATAL: nvn: out of command memory \\(need 80\\)");
}

// Sizes that wrap if worked out too narrowly. 0x10000000 vertex buffers of 16 bytes are 2^32,
// which is 0 in 32 bits, and 0xFFFFFFFFFFFFFFF0 + 80 is 64 in 64 bits. Each would pass a room
// check with a small number while the copy used the large one.
TEST(NvnCmd, AHugeArrayCannotCopyOverGameMemory) {
    Arena a(0x734b000000);
    CmdBuf b(a, 4096, 4096);
    b.begin();
    u64 used = memory(b)->used;
    struct Case {
        const char* call;
        std::vector<u64> x;
    } cases[] = {
        {"nvnCommandBufferBindVertexBuffers", {0, 0x10000000, DATA}},
        {"nvnCommandBufferBindUniformBuffers", {0, 0, 0x7FFFFFFF, DATA}},
        {"nvnCommandBufferCallCommands", {0x7FFFFFFF, DATA}},
        {"nvnCommandBufferUpdateUniformBuffer", {0, 0, 0, 0xFFFFFFFFFFFFFFF0ull, DATA}},
    };
    for (const auto& c : cases) {
        std::vector<u64> x(c.x);
        x.resize(7, 0);
        b.call(c.call, {x[0], x[1], x[2], x[3], x[4], x[5], x[6]});
        EXPECT_EQ(memory(b)->used, used) << c.call << " is dropped";
        // The record is dropped before memory is asked for, so the game is not called back for a
        // size it could not supply.
        EXPECT_EQ(b.cb.calls, 0) << c.call;
    }
}

TEST(NvnCmd, BadGuestPointersAreClearFatalErrors) {
    Arena a(0x734c000000);
    // The message gives the byte count as well as the address: four attributes of 4 bytes are the
    // 16 it names.
    EXPECT_DEATH(
        {
            CmdBuf b(a, 4096, 4096);
            b.begin();
            b.call("nvnCommandBufferBindVertexAttribState", {4, 0x1000});
        },
        "FATAL: nvn: .* was handed 1000 \\(16 bytes\\), which is not game memory");
    EXPECT_DEATH(
        {
            Cpu cpu;
            cpu.call("nvnDeviceGetInteger", {0, 3, 0x20});
        },
        "FATAL: nvn: nvnDeviceGetInteger was handed 20 \\(4 bytes\\), which is not game memory");
    // The object is game memory but never went through Initialize, so the message names that
    // instead of a bad pointer.
    EXPECT_DEATH(
        {
            Cpu cpu;
            u64 object = a.alloc(64);
            cpu.call("nvnCommandBufferBeginRecording", {object});
        },
        "FATAL: nvn: nvnCommandBufferBeginRecording on command buffer [0-9a-f]+, which was never initialized");
}

// ---- Damaged lists ----------------------------------------------------------------------------------------

namespace {

// What a walk handed to note: the ops in the order visited and the deepest nesting reached.
struct Seen {
    std::vector<u32> ops;
    u32 max_depth = 0;
};

// Returns true each time, so a walk in these tests is ended by the list or by the walker's own
// limits, not by the visitor.
bool note(void* user, const u8* r, u32 depth) {
    Seen* s = static_cast<Seen*>(user);
    s->ops.push_back(nvn_cmd_op(r));
    if (depth > s->max_depth) s->max_depth = depth;
    return true;
}

// Writes a record with the size field exactly as given, even a damaged one, but clears at least 80
// bytes so the base is whole. The caller must have that much room. It returns the record's
// address, from which the next one is placed.
u8* put(u8* at, u32 op, u32 size, u64 slot1 = 0) {
    memset(at, 0, size < 80 ? 80 : size);
    memcpy(at, &op, 4);
    memcpy(at + 4, &size, 4);
    memcpy(at + 8, &slot1, 8);
    return at;
}

}  // namespace

TEST(NvnWalk, DamagedListsEndCleanly) {
    // records is the walker's own count and runs ahead of seen: end records, continuations and
    // records with a bad size are counted but not handed to note. Opcode 99 gives 51, 99, 37 and
    // the end, so 4 counted and 3 seen. A continuation out of game memory counts once more for the
    // target that could not be read.
    struct Case {
        const char* what;
        u32 op, size;
        u64 slot1;
        std::vector<u32> seen;
        u64 records;
    } cases[] = {
        {"size 0", 37, 0, 0, {51}, 2},
        {"below the base record", 37, 72, 0, {51}, 2},
        {"below the header", 37, 4, 0, {51}, 2},
        {"not a multiple of 8", 37, 84, 0, {51}, 2},
        {"continuation to null", 1, 80, 0, {51}, 2},
        {"an opcode above 57 is skipped by its size", 99, 96, 0, {51, 99, 37}, 4},
        {"a call of more lists than the record carries", 2, 88, 1ull << 40, {51, 2, 37}, 4},
        {"a continuation out of game memory", 1, 80, 0x1000, {51}, 3},
    };
    Arena a(0x7350000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u8* list = a.ptr<u8>(a.alloc(1024));
        u8* at = list;
        put(at, 51, 80);
        at = put(at + 80, c.op, c.size, c.slot1);
        // A draw and an end follow wherever the size lets them be placed. After the continuation
        // to null they must stay unseen, which shows that the walk does not fall through to the
        // next record.
        if (nvn_cmd_size_ok(c.size) && c.slot1 != 0x1000) {
            if (c.op == 2) {
                // The one handle the record carries: an empty list.
                u8* empty = a.ptr<u8>(a.alloc(80));
                put(empty, 0, 80);
                u64 h = reinterpret_cast<u64>(empty);
                memcpy(at + 80, &h, 8);
            }
            at = put(at + c.size, 37, 80);
            put(at + 80, 0, 80);
        }
        Seen s;
        u64 n = nvn_cmd_walk(reinterpret_cast<u64>(list), note, &s);
        EXPECT_EQ(s.ops, c.seen);
        // The count in slot 1 is 2^40, but 88 bytes carry one handle, so one list is walked. Its
        // end record is the extra 1.
        EXPECT_EQ(n, c.records + (c.op == 2 ? 1 : 0));
    }
}

TEST(NvnWalk, NestingStopsAtDepthEight) {
    Arena a(0x7351000000);
    // Ten lists, each calling the next.
    u64 lists[10];
    // Built from the last to the first, because each call needs the address of the list after it.
    for (int i = 9; i >= 0; i--) {
        u8* l = a.ptr<u8>(a.alloc(256));
        lists[i] = reinterpret_cast<u64>(l);
        put(l, 51, 80);
        // The last list has the same layout but calls nothing. Each list takes 80 + 88 + 80 = 248
        // of its 256 bytes.
        u8* call = put(l + 80, 2, 88, i < 9 ? 1 : 0);
        if (i < 9) memcpy(call + 80, &lists[i + 1], 8);
        put(l + 168, 0, 80);
    }
    Seen s;
    nvn_cmd_walk(lists[0], note, &s);
    EXPECT_EQ(s.max_depth, NVN_CMD_NEST_MAX);
    // Depths 0 to 8 are nine lists, and each hands over its opening record and its call, so 18.
    // The tenth list would be depth 9 and is not entered.
    EXPECT_EQ(s.ops.size(), 2u * (NVN_CMD_NEST_MAX + 1)) << "the call inside the depth-8 list is passed over";
}

TEST(NvnWalk, NothingOutsideGameMemoryIsRead) {
    // The last page of the guest range: a record whose size runs past its end, and a call of a
    // list that is not in game memory.
    reserve_guest();
    u8* end_page = reinterpret_cast<u8*>(0x7640000000ull - 0x1000);
    u8* l = put(end_page, 51, 80);
    put(l + 80, 37, 80);
    const u32 past_the_end = 0x1000;
    // The size is patched in afterwards because put clears as many bytes as the size says, and
    // 0x1000 from here would run off the end of the guest range. As a number the size is valid;
    // only its reach is wrong.
    memcpy(l + 84, &past_the_end, 4);
    Seen s;
    EXPECT_EQ(nvn_cmd_walk(reinterpret_cast<u64>(l), note, &s), 2u);
    EXPECT_EQ(s.ops, (std::vector<u32>{51}));
    u8* call = put(l + 80, 2, 88, 1);
    u64 outside = 0x1000;
    memcpy(call + 80, &outside, 8);
    put(l + 168, 0, 80);
    s = Seen{};
    // The opening record, the call, the list that could not be read and the end: the walk goes on
    // after the call, and two of the four reach note.
    EXPECT_EQ(nvn_cmd_walk(reinterpret_cast<u64>(l), note, &s), 4u);
    EXPECT_EQ(s.ops, (std::vector<u32>{51, 2}));
    // The page is at a fixed address and was not taken from an arena, so it is cleared by hand for
    // whatever uses it next.
    memset(end_page, 0, 0x1000);
}

TEST(NvnWalk, ALoopingListIsGivenUp) {
    Arena a(0x7352000000);
    u8* l = a.ptr<u8>(a.alloc(256));
    put(l, 51, 80);
    // The continuation leads back to the list's own opening record. Both records are valid, so
    // only the limit on the number of records ends the walk, and the count returned is that limit.
    put(l + 80, 1, 80, reinterpret_cast<u64>(l));
    Seen s;
    u64 n = nvn_cmd_walk(reinterpret_cast<u64>(l), note, &s);
    EXPECT_EQ(n, NVN_CMD_WALK_LIMIT);
}
