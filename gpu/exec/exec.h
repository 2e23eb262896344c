// The command-list executor: the NVN state that command lists set, its start-up, the
// interpreter, and the dynamic-rendering passes with their clears.
//
// Everything here is touched only by the thread that executes command lists (the render thread,
// or the submitting game thread without one); nothing takes a lock of its own. `pipe_resolve` is
// the exception: it runs on the recorder thread and only reads a pipeline record's atomic state.
#pragma once
#include <vulkan/vulkan.h>

#include "nvn/cmd_format.h"
#include "nvn/objects.h"
#include "plat/types.h"

struct NvnProgram;
struct NvnTexturePool;

constexpr u32 EXEC_STAGES = 6;
// Bits of the bind-program record's stage mask.
enum : u32 {
    NVN_STAGE_BIT_VERTEX = 0x1,
    NVN_STAGE_BIT_TESS_CONTROL = 0x2,
    NVN_STAGE_BIT_COMPUTE = 0x20,
    NVN_STAGE_BITS_ALL = 0x3F
};

constexpr u32 EXEC_VERTEX_SLOTS = 16;
constexpr u32 EXEC_UNIFORM_SLOTS = 18;
constexpr u32 EXEC_STORAGE_SLOTS = 16;
constexpr u32 EXEC_TEXTURE_SLOTS = 32;
constexpr u32 EXEC_IMAGE_SLOTS = 8;
constexpr u32 EXEC_SEPARATE_SLOTS = 256;
constexpr u32 EXEC_VIEWPORTS = 16;
constexpr u32 EXEC_BLEND_STATES = 8;

struct GuestRange {
    u64 addr;
    u64 size;
};

// The render-target block: zeroed before every fill, so slots beyond the count compare equal.
struct ExecTargets {
    NvnTexture* color[NVN_MAX_COLOR_TARGETS];
    u8 color_view[NVN_MAX_COLOR_TARGETS][NVN_VIEW_DESC_SIZE];
    u8 color_has_view[NVN_MAX_COLOR_TARGETS];
    u32 ncolor;
    NvnTexture* depth;
    u8 depth_view[NVN_VIEW_DESC_SIZE];
    u8 depth_has_view;
};

// The executor's one record of the NVN state set by command lists.
struct ExecState {
    ExecTargets rt;
    u8 pass_restart;  // the target block changed: the next pass start begins a new pass
    NvnProgram* program;
    NvnProgram* gfx_program;
    NvnProgram* compute_program;
    u8 blend[EXEC_BLEND_STATES][8];
    u32 channel_mask;
    u8 color_state[4];
    u8 depth_stencil[8];
    u8 multisample[24];
    u8 polygon[4];
    float polygon_offset[3];  // factor, units, clamp
    u8 vertex_attrib[16][4];
    u32 nvertex_attrib;
    u8 vertex_stream[16][8];
    u32 nvertex_stream;
    GuestRange vertex_buffers[EXEC_VERTEX_SLOTS];
    GuestRange uniform[EXEC_STAGES][EXEC_UNIFORM_SLOTS];
    GuestRange storage[EXEC_STAGES][EXEC_STORAGE_SLOTS];
    u64 textures[EXEC_STAGES][EXEC_TEXTURE_SLOTS];
    u64 images[EXEC_STAGES][EXEC_IMAGE_SLOTS];
    u32 sep_textures[EXEC_STAGES][EXEC_SEPARATE_SLOTS];
    u32 sep_samplers[EXEC_STAGES][EXEC_SEPARATE_SLOTS];
    NvnTexturePool* texture_pool;
    NvnTexturePool* sampler_pool;  // the same record; its slots are samplers
    float viewports[EXEC_VIEWPORTS][4];
    i32 scissors[EXEC_VIEWPORTS][4];
    float depth_ranges[EXEC_VIEWPORTS][2];
    float blend_color[4];
    u32 stencil_ref[2], stencil_write_mask[2], stencil_value_mask[2];  // front, back
    u8 restart_enable;
    u32 restart_index;
    u64 copy_row_stride, copy_image_stride;
};

extern ExecState st;
// The copy of `st` taken when a new game frame starts, for in-between replays.
extern ExecState st_frame_begin;

// Zero, then the NVN defaults (viewports 1280 x 720, unbounded scissors, all channels written...).
void st_defaults();
// Empties the executor's memos and guest-memory imports between boots of the game.
void vk_exec_reset();
// Executor start-up, once per process after the device exists; later calls do nothing.
void vk_exec_init();
// Ends the open pass; site only keys the profile's pass-end counters.
void vk_end_pass_at(int site);
// A pass is open on the current command buffer.
bool exec_in_pass();
// The recorder's resolver: the VkPipeline of a PipelineRecord, or null while building (wait false)
// or after a failed build. With wait true it gives up after EXEC_PIPE_WAIT_NS with one log line.
VkPipeline pipe_resolve(const void* pipeline_record, bool wait);
constexpr u64 EXEC_PIPE_WAIT_NS = 10ull * 1000 * 1000 * 1000;

// ---- Interpreter ------------------------------------------------------------------------------------

// Executes one submitted command list and submits its Vulkan work.
void backend_execute(NvnCmdHandle list);
// Interprets the list from its first record; depth is the nesting level (0 for a submitted list).
void exec_list(NvnCmdHandle list, u32 depth);
// The replay geometry counters since the last call (vertex or index data served from a recorded
// copy, and not found); both are cleared. Returns the missed count.
u64 renderer_interp_geo_stats(u64* reused, u64* zero, u64* missed);

// ---- Passes and clears ------------------------------------------------------------------------------

// Colour attachments of the open pass and its other properties, for pipelines built to match.
struct PassState {
    u32 ncolor;
    VkFormat color[NVN_MAX_COLOR_TARGETS];
    VkFormat depth, stencil;
    u32 width, height;
    u32 samples;
    float sx, sy;              // drawn scale of the first target
    float vp_sx, vp_sy, vp_ox, vp_oy;  // game scissor coordinates to image pixels
    NvnTexture* first_color;           // the texture of the first colour attachment, if any
};
const PassState& exec_pass();
// Lets the draw path change the scissor transform for one draw.
void exec_pass_set_viewport_transform(float sx, float sy, float ox, float oy);

// Makes sure a pass over the current targets is open.
void begin_pass();
// Clears inside the pass. index: colour attachment, or -1 for depth and stencil only; type: 0
// float, 1 signed, 2 unsigned; colour: 4 words or null; mask: 4-bit channel mask.
void clear(int index, u32 type, const u32* colour, u32 mask, bool depth, float depth_value, bool stencil,
           u32 stencil_value, u32 stencil_mask);
struct ExecRect {
    i32 x, y;
    u32 width, height;
};
// Scissor 0 of `st` in the pixels of the open pass, cut to the targets.
ExecRect scissor_rect();
// The first colour target's size (else the depth target's) times the pass scale.
void pass_size(u32* width, u32* height);
// The pipeline layout of the built-in clear pipelines: 32 bytes of push constants.
VkPipelineLayout pc_layout();
// A graphics pipeline drawn inside the executor's passes: no vertex buffers, and every state the
// draws set dynamic (so the state filter applies to it).
struct ExecPipeDesc {
    VkShaderModule vert, frag;
    VkPipelineLayout layout;
    u32 ncolor;
    const VkFormat* colors;
    VkFormat depth, stencil;
    u32 samples;
    VkPrimitiveTopology topology;
    const VkPipelineColorBlendAttachmentState* blend;  // ncolor entries
};
// Creates it into *out (null on failure) with the device's pipeline cache; the device's result.
VkResult exec_dynamic_pipeline(const ExecPipeDesc& d, VkPipeline* out);

// What the executor did, for traces and tests (totals since start).
struct ExecCounts {
    u64 passes;
    u64 attachment_clears;  // vkCmdClearAttachments recorded
    u64 clear_draws;        // clears drawn with a clear pipeline
    u64 pass_submits;       // submissions made by pass chunking
    u64 reports;            // counter reports written
    u64 bad_addresses;      // guest writes or copies refused
};
ExecCounts exec_counts();
void exec_count_pass_submit();
void exec_count_clear(bool drawn);

// ---- Decisions --------------------------------------------------------------------------------------

// What the shader translator's switches default to on this GPU.
struct ShaderSwitchFacts {
    u32 vendor;
    const char* stack_arrays;  // YQVUZURA_VK_STACK_ARRAYS, null when unset
    const char* quad_deriv;    // YQVUZURA_VK_QUAD_DERIV
    const char* tint_branch;   // YQVUZURA_VK_TINT_BRANCH
    const char* fast_minmax;   // YQVUZURA_VK_FAST_MINMAX
    u32 subgroup_stages, subgroup_ops;
    u32 driver_id;             // VkDriverId
};
struct ShaderSwitches {
    bool stack_vars, structured, push, quad_deriv, tint_branch, fast_minmax;
};
ShaderSwitches exec_shader_switches_decide(const ShaderSwitchFacts& f);

// Passes per submission while the render thread runs: env is YQVUZURA_CHUNK_PASSES (null unset).
u32 exec_chunk_passes_decide(const char* env, bool render_thread, u32 vendor);
