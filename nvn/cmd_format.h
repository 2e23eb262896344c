// The program's command-list format: what the NVN command-buffer calls write into the game's
// command memory and what the render queue, the executor and frame interpolation read back.
//
// A recording is a chain of records in guest memory (guest addresses are host addresses), opened by
// an NVN_OP_BARRIER record with all slots zero and closed by NVN_OP_END. Every record starts with
// {u32 opcode, u32 size}; size is the distance to the next record of the same memory block, a
// multiple of 8 and at least NVN_CMD_BASE_SIZE. NVN_OP_JUMP continues the list in another block,
// NVN_OP_CALL nests other lists. Object slots hold host record pointers, so a list is meaningful
// only inside the running process.
#pragma once
#include <cstddef>

#include "plat/types.h"

// The guest address of a recording's first record, as nvnCommandBufferEndRecording hands it out.
using NvnCmdHandle = u64;

struct NvnTexture;

// ---- Layout -------------------------------------------------------------------------------------

constexpr u32 NVN_CMD_BASE_SIZE = 80;
constexpr u32 NVN_CMD_HEADER_SIZE = 8;
constexpr u32 NVN_CMD_SLOTS = 7;       // x1..x7 at +8..+56
constexpr u32 NVN_CMD_FLOAT_AT = 64;   // s0..s3 at +64..+76
constexpr u32 NVN_CMD_PAYLOAD_AT = 80;
constexpr u32 NVN_CMD_OP_MAX = 57;
// Readers give a list up after this many records, continuations and nested records included.
constexpr u64 NVN_CMD_WALK_LIMIT = 10000000;
// The submitted list is depth 0; lists nested deeper than this are passed over.
constexpr u32 NVN_CMD_NEST_MAX = 8;

// Opcodes, by the call that writes them.
enum NvnCmdOp : u32 {
    NVN_OP_END = 0,
    NVN_OP_JUMP = 1,               // +8: address of the next block
    NVN_OP_CALL = 2,               // +8 count, payload: handles
    NVN_OP_BIND_PROGRAM = 3,
    NVN_OP_BLEND_STATE = 4,
    NVN_OP_CHANNEL_MASK_STATE = 5,
    NVN_OP_COLOR_STATE = 6,
    NVN_OP_DEPTH_STENCIL_STATE = 7,
    NVN_OP_MULTISAMPLE_STATE = 8,
    NVN_OP_POLYGON_STATE = 9,
    NVN_OP_VERTEX_ATTRIB_STATE = 10,
    NVN_OP_VERTEX_STREAM_STATE = 11,
    NVN_OP_VERTEX_BUFFERS = 12,
    NVN_OP_UNIFORM_BUFFERS = 13,
    NVN_OP_STORAGE_BUFFERS = 14,
    NVN_OP_TEXTURES = 15,
    NVN_OP_IMAGES = 16,
    NVN_OP_TEXTURE_POOL = 17,
    NVN_OP_SAMPLER_POOL = 18,
    NVN_OP_RENDER_TARGETS = 19,
    NVN_OP_VIEWPORTS = 20,
    NVN_OP_SCISSORS = 21,
    NVN_OP_DEPTH_RANGES = 22,
    NVN_OP_BLEND_COLOR = 23,
    NVN_OP_STENCIL = 24,
    NVN_OP_PRIMITIVE_RESTART = 25,
    NVN_OP_ALPHA_REF = 26,
    NVN_OP_DEPTH_BOUNDS = 27,
    NVN_OP_POLYGON_OFFSET_CLAMP = 28,
    NVN_OP_LINE_WIDTH = 29,
    NVN_OP_POINT_SIZE = 30,
    NVN_OP_SAMPLE_MASK = 31,
    NVN_OP_RENDER_ENABLE = 32,
    NVN_OP_CLEAR_COLOR = 33,
    NVN_OP_CLEAR_DEPTH_STENCIL = 34,
    NVN_OP_CLEAR_TEXTURE = 35,
    NVN_OP_CLEAR_BUFFER = 36,
    NVN_OP_DRAW_ARRAYS = 37,
    NVN_OP_DRAW_ELEMENTS = 38,
    NVN_OP_DRAW_ARRAYS_INDIRECT = 39,
    NVN_OP_DRAW_ELEMENTS_INDIRECT = 40,
    NVN_OP_DISPATCH = 41,
    NVN_OP_DISPATCH_INDIRECT = 42,
    NVN_OP_COPY_BUFFER = 43,
    NVN_OP_COPY_BUFFER_TO_TEXTURE = 44,
    NVN_OP_COPY_TEXTURE_TO_BUFFER = 45,
    NVN_OP_COPY_TEXTURE = 46,
    NVN_OP_DOWNSAMPLE = 47,
    NVN_OP_UPDATE_UNIFORMS = 48,
    NVN_OP_FENCE_SYNC = 49,
    NVN_OP_WAIT_SYNC = 50,
    NVN_OP_BARRIER = 51,
    NVN_OP_SIGNAL_EVENT = 52,
    NVN_OP_WAIT_EVENT = 53,
    NVN_OP_REPORT_COUNTER = 54,
    NVN_OP_COPY_STRIDES = 57,
};

// Sizes of the fixed records larger than the base record.
constexpr u32 NVN_CMD_SIZE_88 = 88;
constexpr u32 NVN_CMD_SIZE_96 = 96;
constexpr u32 NVN_CMD_SIZE_104 = 104;
constexpr u32 NVN_CMD_SIZE_TEXREF = 144;      // one NvnCmdTexRef
constexpr u32 NVN_CMD_SIZE_CLEAR_TEX = 160;   // NvnCmdTexRef + colour
constexpr u32 NVN_CMD_SIZE_TWO_TEXREFS = 208;
constexpr u32 NVN_CMD_SIZE_TARGETS = 416;

// Colour types of NVN_OP_CLEAR_COLOR (+48) and NVN_OP_CLEAR_TEXTURE (+56).
enum : u32 { NVN_CLEAR_FLOAT = 0, NVN_CLEAR_INT = 1, NVN_CLEAR_UINT = 2 };
// Kinds of NVN_OP_TEXTURES (+56).
enum : u32 { NVN_BIND_TEXTURE = 0, NVN_BIND_SEPARATE_TEXTURE = 1, NVN_BIND_SEPARATE_SAMPLER = 2 };
// Which stencil value NVN_OP_STENCIL (+56) sets.
enum : u32 { NVN_STENCIL_REF = 0, NVN_STENCIL_WRITE_MASK = 1, NVN_STENCIL_VALUE_MASK = 2 };

constexpr u32 NVN_VIEW_DESC_SIZE = 28;
constexpr u32 NVN_VIEW_FLAG_FORMAT = 1u << 2;
constexpr u32 NVN_VIEW_FORMAT_AT = 12;
constexpr u32 NVN_MAX_COLOR_TARGETS = 8;

// How texture copies, downsamples and texture clears name a texture (at +80, and +144 for a
// second one).
struct NvnCmdTexRef {
    NvnTexture* tex;                   // null when the call passed no texture
    u8 view[NVN_VIEW_DESC_SIZE];       // zero when the call passed no view
    u8 has_view;
    u8 pad[3];
    i32 region[6];                     // x, y, z, width, height, depth; zero without a region
};
static_assert(sizeof(NvnCmdTexRef) == 64);
static_assert(offsetof(NvnCmdTexRef, has_view) == 36);
static_assert(offsetof(NvnCmdTexRef, region) == 40);

// The payload of NVN_OP_RENDER_TARGETS.
struct NvnCmdTargets {
    NvnTexture* color[NVN_MAX_COLOR_TARGETS];
    u8 color_view[NVN_MAX_COLOR_TARGETS][NVN_VIEW_DESC_SIZE];
    u8 color_has_view[NVN_MAX_COLOR_TARGETS];
    NvnTexture* depth;
    u8 depth_view[NVN_VIEW_DESC_SIZE];
    u8 depth_has_view;
    u8 pad[3];
};
static_assert(sizeof(NvnCmdTargets) == 336);
static_assert(offsetof(NvnCmdTargets, color_view) == 64);
static_assert(offsetof(NvnCmdTargets, color_has_view) == 288);
static_assert(offsetof(NvnCmdTargets, depth) == 296);
static_assert(offsetof(NvnCmdTargets, depth_view) == 304);
static_assert(offsetof(NvnCmdTargets, depth_has_view) == 332);
static_assert(NVN_CMD_PAYLOAD_AT + sizeof(NvnCmdTargets) == NVN_CMD_SIZE_TARGETS);

// ---- Reading records ------------------------------------------------------------------------------

inline u32 nvn_cmd_op(const u8* r) { return *reinterpret_cast<const u32*>(r); }
inline u32 nvn_cmd_size(const u8* r) { return *reinterpret_cast<const u32*>(r + 4); }
// Slot i (1..7) holds the call's xi.
inline u64 nvn_cmd_slot(const u8* r, u32 i) { return *reinterpret_cast<const u64*>(r + 8 * i); }
inline float nvn_cmd_float(const u8* r, u32 i) {
    return *reinterpret_cast<const float*>(r + NVN_CMD_FLOAT_AT + 4 * i);
}

// The size of a variable record carrying `payload` bytes: 80 plus the payload rounded up to 8.
// Computed in 64 bits; a result above UINT32_MAX cannot be a record.
constexpr u64 nvn_cmd_var_size(u64 payload) { return (payload + NVN_CMD_BASE_SIZE + 7) & ~7ull; }

// A record header that no reader may step over: a size of 0, below the base record or not a
// multiple of 8 would make a reader spin or read between records.
constexpr bool nvn_cmd_size_ok(u32 size) { return size >= NVN_CMD_BASE_SIZE && size % 8 == 0; }

// Called for every record other than END, JUMP and CALL (and for CALL records too, before their
// lists are entered), with the nesting depth of the list holding it. Returning false stops the
// whole walk.
using NvnCmdVisit = bool (*)(void* user, const u8* record, u32 depth);

// Walks a list in order: continues through JUMP records, enters the lists of CALL records (while
// the depth allows), and ends at END. A damaged record (bad size, JUMP to null) ends the walk with
// one log line. Returns the number of records read, END and JUMP records included.
u64 nvn_cmd_walk(NvnCmdHandle list, NvnCmdVisit visit, void* user);
