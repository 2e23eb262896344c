// The NVN state objects: plain data in the game's memory, in the program's own compact layout.
// Bind calls copy these bytes into command lists, where the executor reads them, so every offset
// below is part of the command-list format.
#include "guest/hle/hle.h"
#include "nvn/objects.h"

namespace {

// These handlers set and read the fixed-function state that the game keeps in its own memory:
// blending, channel masks, colour, depth-stencil, multisampling, polygon and vertex input. Each
// call takes the state's address in x0, has its whole size checked by state(), and then changes or
// reads bytes at fixed offsets, with no host record behind them. Simple fields come from two
// macros, while packed fields are masked by hand so that a setter leaves its neighbours alone.
// Defaults are copied from byte tables whose positions must agree with the accessors, and the
// table at the end binds each entry name to its handler.
constexpr u64 BLEND_STATE_SIZE = 8, COLOR_STATE_BYTES = 3, DEPTH_STENCIL_STATE_SIZE = 8,
              MULTISAMPLE_STATE_SIZE = 24, POLYGON_STATE_SIZE = 4;
// Positions follow the accessors below: blend target at 0, the four blend functions at 1 to 4, the
// two equations at 5 and 6, advanced mode at 7.
const u8 k_blend_defaults[BLEND_STATE_SIZE] = {0, 2, 1, 2, 1, 1, 1, 0};
// Byte 0 holds one blend-enable bit for each of eight targets, so 0 turns blending off for them
// all; logic op is at 1 and alpha test at 2.
const u8 k_color_defaults[COLOR_STATE_BYTES] = {0, 3, 8};
// Depth test off, write on, function 2; stencil off, functions 8/8, every operation 1.
const u8 k_depth_stencil_defaults[DEPTH_STENCIL_STATE_SIZE] = {0, 1, 2, 0, 0x88, 0x11, 0x11, 0x11};
// Laid out by the MS_ offsets below. The two sample counts are 32-bit words at 4 and 8, the other
// fields single bytes, and bytes 17 to 23 have no accessor here and are written by the defaults
// alone.
const u8 k_multisample_defaults[MULTISAMPLE_STATE_SIZE] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// One byte per field: cull face, front face, polygon mode, offset enables.
const u8 k_polygon_defaults[POLYGON_STATE_SIZE] = {0, 1, 2, 0};

// Multisample fields.
constexpr u64 MS_ENABLE = 0, MS_SAMPLES = 4, MS_RASTER_SAMPLES = 8, MS_A2C_ENABLE = 12, MS_A2C_DITHER = 13,
              MS_C2C_ENABLE = 14, MS_C2C_OUTPUT = 15, MS_MODULATION = 16;
// Depth-stencil fields.
constexpr u64 DS_STENCIL_FUNCS = 4, DS_STENCIL_OPS = 5;
// Faces are bits, so a value of 3 makes a stencil setter change both sides and 0 makes it change
// neither.
constexpr u32 FACE_FRONT = 1, FACE_BACK = 2;
// Vertex attribute word.
constexpr u32 ATTR_FORMAT_MASK = 0xFF, ATTR_STREAM_SHIFT = 8, ATTR_STREAM_MASK = 0x1F, ATTR_OFFSET_SHIFT = 13;
// Four bits for each of eight targets fill a 32-bit channel mask exactly.
constexpr u32 CHANNELS_PER_TARGET = 4, COLOR_TARGETS = 8;

// Checks the whole object, not just the field being used, before handing out a pointer. It takes
// the address from x0, so a getter must call it before putting its answer there.
u8* state(GuestCpu* cpu, u64 size, const char* call) {
    nvn_guest_check(cpu->x[0], size, call);
    return reinterpret_cast<u8*>(cpu->x[0]);
}
// memcpy is used because the word is read from a byte pointer: it needs no alignment and breaks no
// aliasing rule.
u32 load32(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}
void store32(u8* p, u32 v) { memcpy(p, &v, 4); }

// Copies exactly n bytes. For the 3-byte colour state, whatever the game keeps after them is left
// alone.
int set_defaults(GuestCpu* cpu, const u8* defaults, u64 n, const char* call) {
    memcpy(state(cpu, n, call), defaults, n);
    return 0;
}

// A byte field: its setter stores the low byte of x1, its getter answers it.
#define BYTE_FIELD(setter, getter, size, at)            \
    int hle_##setter(GuestCpu* cpu) {                   \
        state(cpu, size, #setter)[at] = (u8)cpu->x[1];  \
        return 0;                                       \
    }                                                   \
    int hle_##getter(GuestCpu* cpu) {                   \
        cpu->x[0] = state(cpu, size, #getter)[at];      \
        return 0;                                       \
    }
// A 32-bit field.
#define WORD_FIELD(setter, getter, size, at)             \
    int hle_##setter(GuestCpu* cpu) {                    \
        store32(state(cpu, size, #setter) + at, (u32)cpu->x[1]); \
        return 0;                                        \
    }                                                    \
    int hle_##getter(GuestCpu* cpu) {                    \
        cpu->x[0] = load32(state(cpu, size, #getter) + at); \
        return 0;                                        \
    }

// ---- Blend state ------------------------------------------------------------------------------------

int hle_nvnBlendStateSetDefaults(GuestCpu* cpu) {
    // Each table is declared with the same size constant that is passed here, so the copy cannot
    // read past its end.
    return set_defaults(cpu, k_blend_defaults, BLEND_STATE_SIZE, "nvnBlendStateSetDefaults");
}
// These two macros cover the first and last byte of the blend state; the functions and equations
// between them are written by hand because one call handles several values.
BYTE_FIELD(nvnBlendStateSetBlendTarget, nvnBlendStateGetBlendTarget, BLEND_STATE_SIZE, 0)
BYTE_FIELD(nvnBlendStateSetAdvancedMode, nvnBlendStateGetAdvancedMode, BLEND_STATE_SIZE, 7)

int hle_nvnBlendStateSetBlendFunc(GuestCpu* cpu) {
    u8* s = state(cpu, BLEND_STATE_SIZE, "nvnBlendStateSetBlendFunc");
    // Register number and byte position run together: x1 goes to byte 1, and so on up to x4 at
    // byte 4.
    for (int i = 0; i < 4; i++) s[1 + i] = (u8)cpu->x[1 + i];
    return 0;
}
int hle_nvnBlendStateGetBlendFunc(GuestCpu* cpu) {
    const u8* s = state(cpu, BLEND_STATE_SIZE, "nvnBlendStateGetBlendFunc");
    // Here x1 to x4 are pointers, and each stored byte is widened to the 32-bit value the game
    // reads.
    for (int i = 0; i < 4; i++) nvn_put<u32>(cpu->x[1 + i], s[1 + i], "nvnBlendStateGetBlendFunc");
    return 0;
}
int hle_nvnBlendStateSetBlendEquation(GuestCpu* cpu) {
    u8* s = state(cpu, BLEND_STATE_SIZE, "nvnBlendStateSetBlendEquation");
    // The two equations follow the four functions, so they sit at 5 and 6, just before advanced
    // mode.
    s[5] = (u8)cpu->x[1];
    s[6] = (u8)cpu->x[2];
    return 0;
}
int hle_nvnBlendStateGetBlendEquation(GuestCpu* cpu) {
    const u8* s = state(cpu, BLEND_STATE_SIZE, "nvnBlendStateGetBlendEquation");
    nvn_put<u32>(cpu->x[1], s[5], "nvnBlendStateGetBlendEquation");
    nvn_put<u32>(cpu->x[2], s[6], "nvnBlendStateGetBlendEquation");
    return 0;
}

// ---- Channel mask state -----------------------------------------------------------------------------

int hle_nvnChannelMaskStateSetDefaults(GuestCpu* cpu) {
    // All bits set means that all four channels of the eight targets are written.
    store32(state(cpu, 4, "nvnChannelMaskStateSetDefaults"), 0xFFFFFFFF);
    return 0;
}
int hle_nvnChannelMaskStateSetChannelMask(GuestCpu* cpu) {
    u8* s = state(cpu, 4, "nvnChannelMaskStateSetChannelMask");
    // The target is taken modulo 8, which keeps the shift at 28 or less; target 9 is treated as
    // target 1.
    u32 shift = CHANNELS_PER_TARGET * ((u32)cpu->x[1] % COLOR_TARGETS);
    u32 bits = 0;
    // The channel flags come in x2 to x5, and just the low byte of each register counts as the
    // boolean.
    for (u32 c = 0; c < CHANNELS_PER_TARGET; c++)
        if ((u8)cpu->x[2 + c]) bits |= 1u << c;
    // Clears the target's four bits before adding the new ones, so the other targets keep theirs.
    // For target 2 with the first three channels on and the fourth off, the shift is 8 and the
    // bits are 7, which turns 0xFFFFFFFF into 0xFFFFF7FF.
    store32(s, (load32(s) & ~(0xFu << shift)) | bits << shift);
    return 0;
}
int hle_nvnChannelMaskStateGetChannelMask(GuestCpu* cpu) {
    u32 word = load32(state(cpu, 4, "nvnChannelMaskStateGetChannelMask"));
    u32 shift = CHANNELS_PER_TARGET * ((u32)cpu->x[1] % COLOR_TARGETS);
    // Answers each channel as a single byte through the pointers in x2 to x5. Writing a wider
    // value would overwrite whatever follows the game's booleans.
    for (u32 c = 0; c < CHANNELS_PER_TARGET; c++)
        nvn_put<u8>(cpu->x[2 + c], (u8)((word >> (shift + c)) & 1), "nvnChannelMaskStateGetChannelMask");
    return 0;
}

// ---- Colour state -----------------------------------------------------------------------------------

int hle_nvnColorStateSetDefaults(GuestCpu* cpu) {
    return set_defaults(cpu, k_color_defaults, COLOR_STATE_BYTES, "nvnColorStateSetDefaults");
}
int hle_nvnColorStateSetBlendEnable(GuestCpu* cpu) {
    u8* s = state(cpu, COLOR_STATE_BYTES, "nvnColorStateSetBlendEnable");
    // The eight targets share one byte, one bit each, so target 3 uses 0x08. The modulo keeps the
    // bit inside the byte.
    u8 bit = (u8)(1u << ((u32)cpu->x[1] % COLOR_TARGETS));
    s[0] = (u8)cpu->x[2] ? (u8)(s[0] | bit) : (u8)(s[0] & ~bit);
    return 0;
}
int hle_nvnColorStateGetBlendEnable(GuestCpu* cpu) {
    const u8* s = state(cpu, COLOR_STATE_BYTES, "nvnColorStateGetBlendEnable");
    // Wraps the target in the same way as the setter, so both find the same bit.
    cpu->x[0] = (s[0] >> ((u32)cpu->x[1] % COLOR_TARGETS)) & 1;
    return 0;
}
// Logic op and alpha test have a byte each, so they need no masking.
BYTE_FIELD(nvnColorStateSetLogicOp, nvnColorStateGetLogicOp, COLOR_STATE_BYTES, 1)
BYTE_FIELD(nvnColorStateSetAlphaTest, nvnColorStateGetAlphaTest, COLOR_STATE_BYTES, 2)

// ---- Depth-stencil state ----------------------------------------------------------------------------

int hle_nvnDepthStencilStateSetDefaults(GuestCpu* cpu) {
    // This puts the default nibbles in place that the stencil setters later replace one face at a
    // time.
    return set_defaults(cpu, k_depth_stencil_defaults, DEPTH_STENCIL_STATE_SIZE, "nvnDepthStencilStateSetDefaults");
}
// The first four bytes are plain fields. The stencil functions and operations after them are
// packed into nibbles and handled below.
BYTE_FIELD(nvnDepthStencilStateSetDepthTestEnable, nvnDepthStencilStateGetDepthTestEnable, DEPTH_STENCIL_STATE_SIZE, 0)
BYTE_FIELD(nvnDepthStencilStateSetDepthWriteEnable, nvnDepthStencilStateGetDepthWriteEnable, DEPTH_STENCIL_STATE_SIZE, 1)
BYTE_FIELD(nvnDepthStencilStateSetDepthFunc, nvnDepthStencilStateGetDepthFunc, DEPTH_STENCIL_STATE_SIZE, 2)
BYTE_FIELD(nvnDepthStencilStateSetStencilTestEnable, nvnDepthStencilStateGetStencilTestEnable,
           DEPTH_STENCIL_STATE_SIZE, 3)

int hle_nvnDepthStencilStateSetStencilFunc(GuestCpu* cpu) {
    u8* s = state(cpu, DEPTH_STENCIL_STATE_SIZE, "nvnDepthStencilStateSetStencilFunc");
    u32 face = (u32)cpu->x[1];
    // A function takes four bits, so higher bits are cut off here to keep them out of the other
    // face's half.
    u8 f = (u8)(cpu->x[2] & 15);
    // Front uses the low nibble and back the high one. From the default 0x88, setting just the
    // back face to 3 gives 0x38. The two tests are independent, so one call can set both.
    if (face & FACE_FRONT) s[DS_STENCIL_FUNCS] = (u8)((s[DS_STENCIL_FUNCS] & 0xF0) | f);
    if (face & FACE_BACK) s[DS_STENCIL_FUNCS] = (u8)((s[DS_STENCIL_FUNCS] & 0x0F) | f << 4);
    return 0;
}
int hle_nvnDepthStencilStateGetStencilFunc(GuestCpu* cpu) {
    const u8* s = state(cpu, DEPTH_STENCIL_STATE_SIZE, "nvnDepthStencilStateGetStencilFunc");
    // One value is returned, so one face must win: if the back bit is set the back function is
    // answered, even when the front bit is set as well.
    cpu->x[0] = ((u32)cpu->x[1] & FACE_BACK) ? s[DS_STENCIL_FUNCS] >> 4 : s[DS_STENCIL_FUNCS] & 15;
    return 0;
}
// Joins the three operation bytes into one 24-bit number. Front's three operations then occupy
// bits 0 to 11 and back's bits 12 to 23, although the middle byte is shared between the faces.
u32 stencil_ops(const u8* s) { return s[DS_STENCIL_OPS] | s[DS_STENCIL_OPS + 1] << 8 | s[DS_STENCIL_OPS + 2] << 16; }
int hle_nvnDepthStencilStateSetStencilOp(GuestCpu* cpu) {
    u8* s = state(cpu, DEPTH_STENCIL_STATE_SIZE, "nvnDepthStencilStateSetStencilOp");
    u32 face = (u32)cpu->x[1];
    // Packs the operations from x2, x3 and x4 into 12 bits, with x2 lowest.
    u32 group = (u32)(cpu->x[2] & 15) | (u32)(cpu->x[3] & 15) << 4 | (u32)(cpu->x[4] & 15) << 8;
    u32 ops = stencil_ops(s);
    if (face & FACE_FRONT) ops = (ops & ~0xFFFu) | group;
    // Replaces the back half and keeps the front. With operations 1, 2 and 3 the group is 0x321,
    // so the default 0x111111 becomes 0x321111.
    if (face & FACE_BACK) ops = (ops & 0xFFFu) | group << 12;
    // Splits the number into bytes again, lowest first, which must mirror stencil_ops. 0x321111 is
    // stored as 0x11, 0x11, 0x32.
    for (int i = 0; i < 3; i++) s[DS_STENCIL_OPS + i] = (u8)(ops >> (8 * i));
    return 0;
}
int hle_nvnDepthStencilStateGetStencilOp(GuestCpu* cpu) {
    const u8* s = state(cpu, DEPTH_STENCIL_STATE_SIZE, "nvnDepthStencilStateGetStencilOp");
    // Back needs no mask, because shifting the 24-bit value right by 12 leaves just its 12 bits.
    // As in the function getter, back wins when both face bits are set.
    u32 group = ((u32)cpu->x[1] & FACE_BACK) ? stencil_ops(s) >> 12 : stencil_ops(s) & 0xFFF;
    // Unpacks the nibbles in the order the setter packed them, through the pointers in x2 to x4.
    for (int i = 0; i < 3; i++) nvn_put<u32>(cpu->x[2 + i], (group >> (4 * i)) & 15, "nvnDepthStencilStateGetStencilOp");
    return 0;
}

// ---- Multisample state ------------------------------------------------------------------------------

int hle_nvnMultisampleStateSetDefaults(GuestCpu* cpu) {
    // Resets the full 24 bytes, including those no setter here reaches.
    return set_defaults(cpu, k_multisample_defaults, MULTISAMPLE_STATE_SIZE, "nvnMultisampleStateSetDefaults");
}
// Samples and raster samples are separate words and setting one does not change the other. The
// remaining fields are bytes, so the word macro must not be used for them: a 4-byte store at 12
// would overwrite the fields at 13 to 15.
BYTE_FIELD(nvnMultisampleStateSetMultisampleEnable, nvnMultisampleStateGetMultisampleEnable, MULTISAMPLE_STATE_SIZE,
           MS_ENABLE)
WORD_FIELD(nvnMultisampleStateSetSamples, nvnMultisampleStateGetSamples, MULTISAMPLE_STATE_SIZE, MS_SAMPLES)
WORD_FIELD(nvnMultisampleStateSetRasterSamples, nvnMultisampleStateGetRasterSamples, MULTISAMPLE_STATE_SIZE,
           MS_RASTER_SAMPLES)
BYTE_FIELD(nvnMultisampleStateSetAlphaToCoverageEnable, nvnMultisampleStateGetAlphaToCoverageEnable,
           MULTISAMPLE_STATE_SIZE, MS_A2C_ENABLE)
BYTE_FIELD(nvnMultisampleStateSetAlphaToCoverageDither, nvnMultisampleStateGetAlphaToCoverageDither,
           MULTISAMPLE_STATE_SIZE, MS_A2C_DITHER)
BYTE_FIELD(nvnMultisampleStateSetCoverageToColorEnable, nvnMultisampleStateGetCoverageToColorEnable,
           MULTISAMPLE_STATE_SIZE, MS_C2C_ENABLE)
BYTE_FIELD(nvnMultisampleStateSetCoverageToColorOutput, nvnMultisampleStateGetCoverageToColorOutput,
           MULTISAMPLE_STATE_SIZE, MS_C2C_OUTPUT)
BYTE_FIELD(nvnMultisampleStateSetCoverageModulationMode, nvnMultisampleStateGetCoverageModulationMode,
           MULTISAMPLE_STATE_SIZE, MS_MODULATION)

// ---- Polygon state ----------------------------------------------------------------------------------

int hle_nvnPolygonStateSetDefaults(GuestCpu* cpu) {
    return set_defaults(cpu, k_polygon_defaults, POLYGON_STATE_SIZE, "nvnPolygonStateSetDefaults");
}
// The four polygon fields fill the state byte by byte. The offset enables are kept as the whole
// byte the game passes, with no single bits picked out.
BYTE_FIELD(nvnPolygonStateSetCullFace, nvnPolygonStateGetCullFace, POLYGON_STATE_SIZE, 0)
BYTE_FIELD(nvnPolygonStateSetFrontFace, nvnPolygonStateGetFrontFace, POLYGON_STATE_SIZE, 1)
BYTE_FIELD(nvnPolygonStateSetPolygonMode, nvnPolygonStateGetPolygonMode, POLYGON_STATE_SIZE, 2)
BYTE_FIELD(nvnPolygonStateSetPolygonOffsetEnables, nvnPolygonStateGetPolygonOffsetEnables, POLYGON_STATE_SIZE, 3)

// ---- Vertex attribute and stream state --------------------------------------------------------------

int hle_nvnVertexAttribStateSetDefaults(GuestCpu* cpu) {
    // Zero means format 0, stream 0 and offset 0 together, as all three share this word.
    store32(state(cpu, 4, "nvnVertexAttribStateSetDefaults"), 0);
    return 0;
}
int hle_nvnVertexAttribStateSetFormat(GuestCpu* cpu) {
    u8* s = state(cpu, 4, "nvnVertexAttribStateSetFormat");
    // Keeps the stream index in bits 8 to 12, so the game may set format and stream in either
    // order.
    u32 stream = load32(s) & (ATTR_STREAM_MASK << ATTR_STREAM_SHIFT);
    // Format takes bits 0 to 7 and the offset bits 13 to 31. Format 0x2A with stream 3 and offset
    // 16 gives 0x2032A. The offset has 19 bits, so anything above 524287 loses its upper part.
    store32(s, ((u32)cpu->x[1] & ATTR_FORMAT_MASK) | stream | (u32)(cpu->x[2] << ATTR_OFFSET_SHIFT));
    return 0;
}
int hle_nvnVertexAttribStateGetFormat(GuestCpu* cpu) {
    u32 word = load32(state(cpu, 4, "nvnVertexAttribStateGetFormat"));
    nvn_put<u32>(cpu->x[1], word & ATTR_FORMAT_MASK, "nvnVertexAttribStateGetFormat");
    // The offset is the top field, so a shift alone isolates it. It is written as 64 bits while
    // the format is written as 32, so the two pointers need different room.
    nvn_put<u64>(cpu->x[2], word >> ATTR_OFFSET_SHIFT, "nvnVertexAttribStateGetFormat");
    return 0;
}
int hle_nvnVertexAttribStateSetStreamIndex(GuestCpu* cpu) {
    u8* s = state(cpu, 4, "nvnVertexAttribStateSetStreamIndex");
    u32 mask = ATTR_STREAM_MASK << ATTR_STREAM_SHIFT;
    // Replaces the five stream bits and leaves format and offset as they were. The index is masked
    // to 0 to 31, so 33 is stored as 1 and does not spill into the offset.
    store32(s, (load32(s) & ~mask) | ((u32)cpu->x[1] & ATTR_STREAM_MASK) << ATTR_STREAM_SHIFT);
    return 0;
}
int hle_nvnVertexAttribStateGetStreamIndex(GuestCpu* cpu) {
    // Shifts before masking, because the mask is defined for a field already moved down to bit 0.
    cpu->x[0] = (load32(state(cpu, 4, "nvnVertexAttribStateGetStreamIndex")) >> ATTR_STREAM_SHIFT) & ATTR_STREAM_MASK;
    return 0;
}
int hle_nvnVertexStreamStateSetDefaults(GuestCpu* cpu) {
    // Clears both words of the stream state, stride and divisor.
    memset(state(cpu, 8, "nvnVertexStreamStateSetDefaults"), 0, 8);
    return 0;
}
// Stride is the word at 0 and divisor the word at 4, which together make up the 8 bytes checked on
// each call.
WORD_FIELD(nvnVertexStreamStateSetStride, nvnVertexStreamStateGetStride, 8, 0)
WORD_FIELD(nvnVertexStreamStateSetDivisor, nvnVertexStreamStateGetDivisor, 8, 4)


}  // namespace

// Builds both the entry's text and its handler's name from one word, so a row cannot bind a name
// to another entry's handler. Each row needs a function with the hle_ prefix, whether written out
// or made by a field macro.
#define STATE_ROW(entry) HLE_IMPL(#entry, hle_##entry)
STATE_ROW(nvnBlendStateSetDefaults);
STATE_ROW(nvnBlendStateSetBlendTarget);
STATE_ROW(nvnBlendStateGetBlendTarget);
STATE_ROW(nvnBlendStateSetBlendFunc);
STATE_ROW(nvnBlendStateGetBlendFunc);
STATE_ROW(nvnBlendStateSetBlendEquation);
STATE_ROW(nvnBlendStateGetBlendEquation);
STATE_ROW(nvnBlendStateSetAdvancedMode);
STATE_ROW(nvnBlendStateGetAdvancedMode);
// The blend state has no byte for these three options, so their setters store nothing and their
// getters give fixed answers, whatever the game has set.
HLE_IMPL("nvnBlendStateSetAdvancedOverlap", nvn_nothing);
HLE_IMPL("nvnBlendStateSetAdvancedPremultipliedSrc", nvn_nothing);
HLE_IMPL("nvnBlendStateSetAdvancedNormalizedDst", nvn_nothing);
HLE_IMPL("nvnBlendStateGetAdvancedOverlap", nvn_answer_zero);
HLE_IMPL("nvnBlendStateGetAdvancedPremultipliedSrc", nvn_answer_one);
HLE_IMPL("nvnBlendStateGetAdvancedNormalizedDst", nvn_answer_one);
STATE_ROW(nvnChannelMaskStateSetDefaults);
STATE_ROW(nvnChannelMaskStateSetChannelMask);
STATE_ROW(nvnChannelMaskStateGetChannelMask);
STATE_ROW(nvnColorStateSetDefaults);
STATE_ROW(nvnColorStateSetBlendEnable);
STATE_ROW(nvnColorStateGetBlendEnable);
STATE_ROW(nvnColorStateSetLogicOp);
STATE_ROW(nvnColorStateGetLogicOp);
STATE_ROW(nvnColorStateSetAlphaTest);
STATE_ROW(nvnColorStateGetAlphaTest);
STATE_ROW(nvnDepthStencilStateSetDefaults);
STATE_ROW(nvnDepthStencilStateSetDepthTestEnable);
STATE_ROW(nvnDepthStencilStateGetDepthTestEnable);
STATE_ROW(nvnDepthStencilStateSetDepthWriteEnable);
STATE_ROW(nvnDepthStencilStateGetDepthWriteEnable);
STATE_ROW(nvnDepthStencilStateSetDepthFunc);
STATE_ROW(nvnDepthStencilStateGetDepthFunc);
STATE_ROW(nvnDepthStencilStateSetStencilTestEnable);
STATE_ROW(nvnDepthStencilStateGetStencilTestEnable);
STATE_ROW(nvnDepthStencilStateSetStencilFunc);
STATE_ROW(nvnDepthStencilStateGetStencilFunc);
STATE_ROW(nvnDepthStencilStateSetStencilOp);
STATE_ROW(nvnDepthStencilStateGetStencilOp);
STATE_ROW(nvnMultisampleStateSetDefaults);
STATE_ROW(nvnMultisampleStateSetMultisampleEnable);
STATE_ROW(nvnMultisampleStateGetMultisampleEnable);
STATE_ROW(nvnMultisampleStateSetSamples);
STATE_ROW(nvnMultisampleStateGetSamples);
STATE_ROW(nvnMultisampleStateSetRasterSamples);
STATE_ROW(nvnMultisampleStateGetRasterSamples);
STATE_ROW(nvnMultisampleStateSetAlphaToCoverageEnable);
STATE_ROW(nvnMultisampleStateGetAlphaToCoverageEnable);
STATE_ROW(nvnMultisampleStateSetAlphaToCoverageDither);
STATE_ROW(nvnMultisampleStateGetAlphaToCoverageDither);
STATE_ROW(nvnMultisampleStateSetCoverageToColorEnable);
STATE_ROW(nvnMultisampleStateGetCoverageToColorEnable);
STATE_ROW(nvnMultisampleStateSetCoverageToColorOutput);
STATE_ROW(nvnMultisampleStateGetCoverageToColorOutput);
STATE_ROW(nvnMultisampleStateSetCoverageModulationMode);
STATE_ROW(nvnMultisampleStateGetCoverageModulationMode);
// Sample locations are not kept in the multisample state either: the setters and the grid getter
// go to nvn_nothing, and both enable getters answer zero.
HLE_IMPL("nvnMultisampleStateSetSampleLocations", nvn_nothing);
HLE_IMPL("nvnMultisampleStateSetSampleLocationsEnable", nvn_nothing);
HLE_IMPL("nvnMultisampleStateSetSampleLocationsGridEnable", nvn_nothing);
HLE_IMPL("nvnMultisampleStateGetSampleLocationsGrid", nvn_nothing);
HLE_IMPL("nvnMultisampleStateGetSampleLocationsEnable", nvn_answer_zero);
HLE_IMPL("nvnMultisampleStateGetSampleLocationsGridEnable", nvn_answer_zero);
STATE_ROW(nvnPolygonStateSetDefaults);
STATE_ROW(nvnPolygonStateSetCullFace);
STATE_ROW(nvnPolygonStateGetCullFace);
STATE_ROW(nvnPolygonStateSetFrontFace);
STATE_ROW(nvnPolygonStateGetFrontFace);
STATE_ROW(nvnPolygonStateSetPolygonMode);
STATE_ROW(nvnPolygonStateGetPolygonMode);
STATE_ROW(nvnPolygonStateSetPolygonOffsetEnables);
STATE_ROW(nvnPolygonStateGetPolygonOffsetEnables);
STATE_ROW(nvnVertexAttribStateSetDefaults);
STATE_ROW(nvnVertexAttribStateSetFormat);
STATE_ROW(nvnVertexAttribStateGetFormat);
STATE_ROW(nvnVertexAttribStateSetStreamIndex);
STATE_ROW(nvnVertexAttribStateGetStreamIndex);
STATE_ROW(nvnVertexStreamStateSetDefaults);
STATE_ROW(nvnVertexStreamStateSetStride);
STATE_ROW(nvnVertexStreamStateGetStride);
STATE_ROW(nvnVertexStreamStateSetDivisor);
STATE_ROW(nvnVertexStreamStateGetDivisor);
