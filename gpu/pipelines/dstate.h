// The dynamic state filter: every graphics pipeline of the executor leaves its fixed-function
// state dynamic, and the filter remembers what was last set on the current command buffer so a
// setter whose value did not change records nothing.
//
// Anything that records its own pipeline or state on the command buffer, and every new command
// buffer, calls vk_dyn_state_forget; the next draw then sets everything again. Executing thread
// only; no lock.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

constexpr u32 SS_VERTEX_BINDINGS = 17;
constexpr u32 SS_LOCATIONS = 32;
// Dynamic offsets the descriptor-set filter remembers; a bind with more is always recorded.
constexpr u32 SS_DYN_OFFSETS = 64;

// The vertex input of a pipeline key, set as dynamic state by the draw path.
struct VertexInputState {
    u32 attrib_mask;   // bit per location
    u32 binding_mask;  // bit per binding 0..16
    u32 format[SS_LOCATIONS];
    u32 offset[SS_LOCATIONS];
    u32 binding[SS_LOCATIONS];
    u32 stride[SS_VERTEX_BINDINGS];
    u32 divisor[SS_VERTEX_BINDINGS];  // 0: per vertex
};

struct SsStencilFace {
    u32 fail, pass, depth_fail, compare, compare_mask, write_mask, reference;
};

// YQVUZURA_VK_STATE_FILTER: unset on, else on when its number is non-zero. Read once.
bool ss_enabled();
// The next setter of every kind records again.
void vk_dyn_state_forget();

void ss_bind_pipeline(const void* pipeline_record);
void ss_depth_test(bool on);
void ss_depth_write(bool on);
void ss_stencil_test(bool on);
void ss_primitive_restart(bool on);
void ss_depth_bias_enable(bool on);
void ss_depth_compare(VkCompareOp op);
void ss_stencil(VkStencilFaceFlags face, const SsStencilFace& v);
void ss_blend_constants(const float c[4]);
void ss_depth_bias(float slope, float constant, float clamp);
void ss_cull_mode(VkCullModeFlags mode);
void ss_front_face(VkFrontFace face);
void ss_topology(VkPrimitiveTopology topology);
void ss_index_buffer(VkBuffer buffer, u64 offset, VkIndexType type);
void ss_vertex_buffer(u32 binding, VkBuffer buffer, u64 offset);
// Viewport 0, flipped (y + h, negative height); a zero height or a width <= 0 becomes 1 and the
// depth range is clamped to 0..1.
void set_viewport(float x, float y, float w, float h, float near, float far);
// Scissor 0 of the executor state in the pixels of the open pass.
void apply_scissor();
void ss_scissor(const VkRect2D& rect);
// The vertex input as Vulkan descriptions, recorded on cb without filtering.
void set_vertex_input(VkCommandBuffer cb, const VertexInputState& v);
// The draw path's filtered form of set_vertex_input on the current command buffer.
void ss_vertex_input(const VertexInputState& v);
// Binds the draw's two graphics descriptor sets (sets 0 and 1 of layout) with their dynamic
// offsets, unless exactly these were bound last on the current command buffer.
void ss_bind_sets(VkPipelineLayout layout, const VkDescriptorSet sets[2], u32 ndyn, const u32* dyn);

// Setter calls since start: how many were asked for and how many recorded nothing.
struct SsStats {
    u64 calls;
    u64 suppressed;
    u64 set_binds;  // descriptor-set binds recorded by ss_bind_sets
};
SsStats ss_stats();
// Tests: the switch as if read from the environment now.
void ss_set_enabled_for_test(bool on);
