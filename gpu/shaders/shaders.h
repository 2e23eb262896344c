// GLSL to SPIR-V with a disk cache, SPIR-V reflection and the renderer's built-in shaders.
//
// Every shader of the renderer is GLSL compiled at run time with shaderc (one compiler per thread,
// Vulkan 1.3 target). Results are kept under "cache/spirv" in the data folder, one file per text,
// named by a hash of the text, kind and optimisation; a damaged file is compiled again.
#pragma once
#include <vulkan/vulkan.h>

#include "plat/types.h"

// Shader kinds: 0 vertex, 1 fragment, anything else compute.
constexpr int VK_SHADER_VERTEX = 0;
constexpr int VK_SHADER_FRAGMENT = 1;
constexpr int VK_SHADER_COMPUTE = 2;

struct ReflectedBinding {
    u32 set;
    u32 binding;
    u32 type;  // VkDescriptorType: 0 sampler, 1 combined image sampler, 2 sampled image, 6, 7
};

// Proves that shaderc works (fatal when it does not). Called at the end of the device start-up.
void vk_shaders_init();
// SPIR-V words of the GLSL text (heap memory the caller frees with free()), or null when the text
// does not compile. `name` labels the shader in messages. Any thread.
u32* vk_glsl_to_spirv(const char* glsl, int kind, const char* name, u32* out_count);
// A shader module of the words, or null when the device refuses them.
VkShaderModule vk_module(const u32* words, u32 count);
VkShaderModule vk_compile_glsl(const char* glsl, int kind, const char* name);
// The descriptor bindings of a SPIR-V module; at most cap are written. Returns how many.
u32 vk_reflect(const u32* words, u32 count, ReflectedBinding* out, u32 cap);
// A set layout of the bindings whose set is `set` (at most 96), descriptor count 1 each.
VkDescriptorSetLayout vk_set_layout(const ReflectedBinding* bindings, u32 n, u32 set,
                                    VkShaderStageFlags stage_flags);
// The built-in shader `name`, compiled on first use and kept. Unknown names are fatal.
VkShaderModule vk_builtin_shader(const char* name);

// ---- Pieces exposed for tests and benchmarks --------------------------------------------------

// The cache key of a text (kind and optimisation enter it; the name does not).
u64 vk_spirv_cache_key(const char* glsl, int kind, bool optimised);
// Adds NoContraction to the float arithmetic of a vertex module. Returns a new heap block (or
// `words` itself when nothing changed) and its word count.
u32* vk_no_contraction(u32* words, u32 count, u32* out_count);
// Cache hits, misses (compiles) and stores since the process started.
struct SpirvCacheStats {
    u64 hits, compiles, stores;
};
SpirvCacheStats vk_spirv_cache_stats();
// The GLSL text and kind of a built-in shader, without compiling it; false for an unknown name.
// Generated texts go into buf (at least 512 bytes).
bool vk_builtin_source(const char* name, const char** text, int* kind, char* buf, size_t size);
// Every fixed built-in name, null-terminated (the generated "clear.frag.%c%d" ones excluded).
extern const char* const k_builtin_names[];
