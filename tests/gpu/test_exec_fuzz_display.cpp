// Damaged command lists through the interpreter on a real device (lavapipe under validation): a
// fixed-seed stream of lists whose records, of every opcode the interpreter serves, carry hostile
// sizes, counts, offsets, regions, addresses and floats. Object slots (programs, textures) name
// live objects or nothing, as a list the game recorded always does. The program must neither crash
// nor hand Vulkan anything the validation layer calls an error.
//
// A seeded stream under the display rather than a libFuzzer target: the interpreter works on guest
// memory, which an AddressSanitizer build cannot reserve, and it needs the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "guest/kernel/kernel.h"
#include "nvn/format_table.h"
#include "nvn/objects.h"
#include "gpu/exec/alias.h"
#include "gpu/draw/draw.h"
#include "gpu/draw/program.h"
#include "gpu/exec/exec.h"
#include "gpu/gmem/gmem.h"
#include "gpu/submit/submit.h"
#include "gpu/textures/internal.h"
#include "tests/gpu/copy_test_util.h"
#include "tests/gpu/exec_display_util.h"
#include "tests/gpu/pipes_test_util.h"

void vk_end_pass_at(int site);

namespace {

constexpr u64 LISTS = 1500;
constexpr u64 SEED = 0x5eed42;
constexpr u32 RECORDS_MAX = 24;
constexpr u64 LIST_AT = 0x7200000000ull;
constexpr u64 PROGRAM_AT = 0x7241000000ull;
constexpr u64 DATA_AT = 0x7242000000ull;  // inside the heap window: bound in place
// The last megabyte of guest memory: whatever a hostile size writes from here stays in it.
constexpr u64 SCRATCH_AT = KERNEL_ALIAS_END - (1ull << 20);

zvt::TempDir* g_dir;

u32 fbits(float f) {
    u32 v;
    memcpy(&v, &f, 4);
    return v;
}

struct Hostile {
    std::mt19937_64 rng{SEED};
    std::vector<NvnTexture*> textures;  // null first
    NvnProgram* program = nullptr;

    u64 pick(u64 n) { return rng() % n; }
    // A number of the kinds that break arithmetic: edges of every width, small counts, addresses
    // in and out of guest memory, random bits.
    u64 number() {
        static const u64 k_edges[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 255, 256, 4096, 65535, 65536,
                                      0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull, 1ull << 40,
                                      0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFF0ull, ~0ull};
        switch (pick(6)) {
            case 0: return k_edges[pick(sizeof k_edges / sizeof k_edges[0])];
            case 1: return pick(64);
            case 2: return SCRATCH_AT + pick(1u << 20);
            case 3: return KERNEL_ALIAS_END - pick(256);
            case 4: return (u32)rng();
            default: return rng();
        }
    }
    // Counts of draws and dispatches stay small: a huge count is the device's time, not a fault.
    u64 small() { return pick(3) ? pick(8) : pick(200); }
    float real() {
        static const float k_floats[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 64.0f, 1e30f, -1e30f, 16384.0f,
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity(),
                                         std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::denorm_min()};
        return pick(2) ? k_floats[pick(sizeof k_floats / sizeof k_floats[0])] : (float)(i32)rng() / 1000.0f;
    }
    i32 coord() {
        static const i32 k_coords[] = {0, 1, 2, 3, 4, 15, 16, 17, 63, 64, 65, -1, -64, 0x7FFFFFFF,
                                       (i32)0x80000000, 1 << 24, 1 << 27};
        return pick(2) ? k_coords[pick(sizeof k_coords / sizeof k_coords[0])] : (i32)rng();
    }
    NvnTexture* texture() { return textures[pick(textures.size())]; }
    void bytes(u8* p, u64 n) {
        for (u64 i = 0; i < n; i += 8) {
            u64 v = pick(4) ? number() : fbits(real());
            memcpy(p + i, &v, std::min<u64>(8, n - i));
        }
    }
    void texref(u8* at) {
        NvnCmdTexRef r{};
        r.tex = texture();
        if (pick(3) == 0) {
            bytes(r.view, sizeof r.view);
            r.has_view = (u8)pick(2);
        }
        if (pick(4)) for (i32& v : r.region) v = coord();
        memcpy(at, &r, sizeof r);
    }
};

// Fills slots x1..x7 and the floats with hostile values; object slots are fixed up by the caller.
void hostile_slots(Hostile& h, u8* r) {
    for (u32 i = 1; i <= NVN_CMD_SLOTS; i++) {
        u64 v = h.number();
        memcpy(r + 8 * i, &v, 8);
    }
    for (u32 i = 0; i < 4; i++) {
        float f = h.real();
        memcpy(r + NVN_CMD_FLOAT_AT + 4 * i, &f, 4);
    }
}

void put_slot(u8* r, u32 i, u64 v) { memcpy(r + 8 * i, &v, 8); }

// The record size: mostly what the opcode wants, sometimes too short, sometimes carrying a
// variable payload of hostile bytes.
u32 record_size(Hostile& h, u32 op) {
    switch (op) {
        case NVN_OP_RENDER_TARGETS: return h.pick(8) ? NVN_CMD_SIZE_TARGETS : NVN_CMD_BASE_SIZE;
        case NVN_OP_CLEAR_TEXTURE: return h.pick(8) ? NVN_CMD_SIZE_CLEAR_TEX : NVN_CMD_SIZE_TEXREF;
        case NVN_OP_COPY_BUFFER_TO_TEXTURE:
        case NVN_OP_COPY_TEXTURE_TO_BUFFER: return h.pick(8) ? NVN_CMD_SIZE_TEXREF : NVN_CMD_BASE_SIZE;
        case NVN_OP_COPY_TEXTURE:
        case NVN_OP_DOWNSAMPLE: return h.pick(8) ? NVN_CMD_SIZE_TWO_TEXREFS : NVN_CMD_SIZE_TEXREF;
        case NVN_OP_MULTISAMPLE_STATE: return h.pick(8) ? NVN_CMD_SIZE_104 : NVN_CMD_BASE_SIZE;
        default: return (u32)nvn_cmd_var_size(8 * h.pick(h.pick(4) ? 8 : 64));
    }
}

// Opcodes the interpreter acts on; jumps and nested calls are the list walker's (and its tests').
const u32 k_ops[] = {
    NVN_OP_BIND_PROGRAM, NVN_OP_BLEND_STATE, NVN_OP_CHANNEL_MASK_STATE, NVN_OP_COLOR_STATE,
    NVN_OP_DEPTH_STENCIL_STATE, NVN_OP_MULTISAMPLE_STATE, NVN_OP_POLYGON_STATE, NVN_OP_VERTEX_ATTRIB_STATE,
    NVN_OP_VERTEX_STREAM_STATE, NVN_OP_VERTEX_BUFFERS, NVN_OP_UNIFORM_BUFFERS, NVN_OP_STORAGE_BUFFERS,
    NVN_OP_TEXTURES, NVN_OP_IMAGES, NVN_OP_TEXTURE_POOL, NVN_OP_SAMPLER_POOL, NVN_OP_RENDER_TARGETS,
    NVN_OP_VIEWPORTS, NVN_OP_SCISSORS, NVN_OP_DEPTH_RANGES, NVN_OP_BLEND_COLOR, NVN_OP_STENCIL,
    NVN_OP_PRIMITIVE_RESTART, NVN_OP_ALPHA_REF, NVN_OP_DEPTH_BOUNDS, NVN_OP_POLYGON_OFFSET_CLAMP,
    NVN_OP_LINE_WIDTH, NVN_OP_POINT_SIZE, NVN_OP_SAMPLE_MASK, NVN_OP_RENDER_ENABLE, NVN_OP_CLEAR_COLOR,
    NVN_OP_CLEAR_DEPTH_STENCIL, NVN_OP_CLEAR_TEXTURE, NVN_OP_CLEAR_BUFFER, NVN_OP_DRAW_ARRAYS,
    NVN_OP_DRAW_ELEMENTS, NVN_OP_DRAW_ARRAYS_INDIRECT, NVN_OP_DRAW_ELEMENTS_INDIRECT, NVN_OP_DISPATCH,
    NVN_OP_DISPATCH_INDIRECT, NVN_OP_COPY_BUFFER, NVN_OP_COPY_BUFFER_TO_TEXTURE, NVN_OP_COPY_TEXTURE_TO_BUFFER,
    NVN_OP_COPY_TEXTURE, NVN_OP_DOWNSAMPLE, NVN_OP_UPDATE_UNIFORMS, NVN_OP_FENCE_SYNC, NVN_OP_WAIT_SYNC,
    NVN_OP_BARRIER, NVN_OP_SIGNAL_EVENT, NVN_OP_WAIT_EVENT, NVN_OP_REPORT_COUNTER, NVN_OP_COPY_STRIDES,
};

// Point draws are left out: translated vertex stages do not write a point size yet, which the
// validation layer reports for every point pipeline (known, not this test's subject).
void keep_off_points(u8* r) {
    if ((u32)nvn_cmd_slot(r, 1) == NVN_DRAW_POINTS) put_slot(r, 1, NVN_DRAW_TRIANGLES);
}

// Object slots keep live objects; counts of GPU work stay small.
void fix_objects(Hostile& h, u32 op, u8* r, u32 size) {
    switch (op) {
        case NVN_OP_BIND_PROGRAM: put_slot(r, 1, h.pick(4) ? (u64)(uintptr_t)h.program : 0); break;
        case NVN_OP_TEXTURE_POOL:
        case NVN_OP_SAMPLER_POOL:
        case NVN_OP_FENCE_SYNC:
        case NVN_OP_WAIT_SYNC:
        case NVN_OP_SIGNAL_EVENT:
        case NVN_OP_WAIT_EVENT: put_slot(r, 1, 0); break;
        case NVN_OP_RENDER_TARGETS:
            if (size >= NVN_CMD_SIZE_TARGETS) {
                NvnCmdTargets t{};
                h.bytes(&t.color_view[0][0], sizeof t.color_view);
                for (u32 i = 0; i < NVN_MAX_COLOR_TARGETS; i++) {
                    t.color[i] = i < 2 || h.pick(4) == 0 ? h.texture() : nullptr;
                    t.color_has_view[i] = h.pick(4) == 0;
                }
                t.depth = h.pick(2) ? h.texture() : nullptr;
                h.bytes(t.depth_view, sizeof t.depth_view);
                t.depth_has_view = h.pick(4) == 0;
                memcpy(r + NVN_CMD_PAYLOAD_AT, &t, sizeof t);
                put_slot(r, 1, h.pick(4) ? 1 + h.pick(2) : h.number());
            }
            break;
        case NVN_OP_CLEAR_TEXTURE:
        case NVN_OP_COPY_BUFFER_TO_TEXTURE:
        case NVN_OP_COPY_TEXTURE_TO_BUFFER:
            if (size >= NVN_CMD_SIZE_TEXREF) h.texref(r + NVN_CMD_PAYLOAD_AT);
            break;
        case NVN_OP_COPY_TEXTURE:
        case NVN_OP_DOWNSAMPLE:
            if (size >= NVN_CMD_SIZE_TEXREF) h.texref(r + NVN_CMD_PAYLOAD_AT);
            if (size >= NVN_CMD_SIZE_TWO_TEXREFS) h.texref(r + NVN_CMD_SIZE_TEXREF);
            break;
        case NVN_OP_DRAW_ARRAYS:
            keep_off_points(r);
            put_slot(r, 3, h.small());
            put_slot(r, 5, h.small());
            break;
        case NVN_OP_DRAW_ELEMENTS:
            keep_off_points(r);
            put_slot(r, 3, h.small());
            put_slot(r, 7, h.small());
            if (h.pick(2)) put_slot(r, 4, DATA_AT + h.pick(64));
            break;
        case NVN_OP_DISPATCH:
            for (u32 i = 1; i <= 3; i++) put_slot(r, i, h.small());
            break;
        default: break;
    }
}

// One list: sane targets, program and vertex layout first, then hostile records.
void write_list(Hostile& h, zvt::ListWriter& w) {
    w.targets({h.textures[1]}, h.pick(2) ? h.textures[2] : nullptr);
    w.rec(NVN_OP_BIND_PROGRAM, NVN_CMD_BASE_SIZE, {(u64)(uintptr_t)h.program, 0x1F});
    u32 n = 1 + (u32)h.pick(RECORDS_MAX);
    for (u32 i = 0; i < n; i++) {
        u32 op = k_ops[h.pick(sizeof k_ops / sizeof k_ops[0])];
        u32 size = record_size(h, op);
        u8* r = w.rec(op, size);
        hostile_slots(h, r);
        h.bytes(r + NVN_CMD_PAYLOAD_AT, size - NVN_CMD_PAYLOAD_AT);
        fix_objects(h, op, r, size);
    }
    w.end();
}

class ExecFuzzDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zvt::exec_display_suite_setup(&g_dir, "zv_exec_fuzz_");
        window_mapped(GMEM_BASE, 256ull << 20);
        build_wait_budget_set(60'000'000'000ull);
    }
    static void TearDownTestSuite() { zvt::exec_display_suite_teardown(g_dir); }
};

TEST_F(ExecFuzzDisplay, DamagedListsOfEveryOpcodeNeitherCrashNorReachVulkanInvalid) {
    Hostile h;
    h.textures = {nullptr, zvc::texture(NVN_FORMAT_RGBA8, 64, 64, true), zvc::texture(51, 64, 64, true),
                  zvc::texture(NVN_FORMAT_RGBA8, 16, 8, false), zvc::texture(NVN_FORMAT_RGB8, 5, 3, false)};
    auto* p = reinterpret_cast<NvnProgram*>(PROGRAM_AT);
    memset(p, 0, sizeof *p);
    pt::put_stage(p, NVN_STAGE_VERTEX, PROGRAM_AT + 0x1000, pt::passthrough_vs());
    pt::put_stage(p, NVN_STAGE_FRAGMENT, PROGRAM_AT + 0x4000,
                  pt::constant_fs(fbits(1.0f), fbits(0.5f), fbits(0.25f), fbits(1.0f)));
    h.program = p;
    for (u64 i = 0; i < 4096; i += 4) memcpy(reinterpret_cast<u8*>(DATA_AT + i), &i, 4);
    for (u64 list = 0; list < LISTS; list++) {
        SCOPED_TRACE(list);
        zvt::ListWriter w(LIST_AT);
        write_list(h, w);
        backend_execute(w.handle());
        if (list % 16 == 15) renderer_flush();
        ASSERT_EQ(vk_validation_errors(), 0u) << "list " << list << " of seed " << SEED;
    }
    vk_end_pass_at(0);
    renderer_flush();
    vk_alias_reset();
    EXPECT_EQ(vk_validation_errors(), 0u);
}

}  // namespace
