// Shader programs, compute shaders, graphics pipelines and the build workers.
//
// A `ShaderProgram` is one translated vertex + fragment pair (or one compute shader) with its
// modules, reflected bindings and layouts. Translation runs on the caller's thread under
// translate_lock; GLSL compilation, module and pipeline creation run as jobs on the worker pool.
// Every program and pipeline record carries an atomic build state: 0 building, 1 ready, 2 failed.
// Builds never retry.
#pragma once
#include <vulkan/vulkan.h>

#include <atomic>
#include <mutex>

#include "gpu/shaders/keys.h"
#include "gpu/shaders/shaders.h"
#include "translator/maxwell.h"

// A zeroed Vulkan record with its structure type.
template <typename T>
T vk_rec(VkStructureType type) {
    T v{};
    v.sType = type;
    return v;
}

enum : u32 { BUILD_BUSY = 0, BUILD_READY = 1, BUILD_FAILED = 2 };
constexpr u32 PROG_MAX_BINDINGS = 96;
constexpr u64 PROG_SIZE_UNKNOWN = 65536;

struct ShaderProgram {
    XlatResult* vr;  // vertex result; for compute, the compute result
    XlatResult* fr;  // fragment result (graphics)
    const void* vcode;
    const void* fcode;
    u64 vsize, fsize;    // code sizes, PROG_SIZE_UNKNOWN when not given
    u32 vconst, fconst;  // constant-data bytes after each stage's code
    XlatOptions vopt, fopt;
    VkShaderModule vmod, fmod, fmod_late;  // fmod_late: without early fragment tests
    ReflectedBinding bindings[PROG_MAX_BINDINGS];
    u32 nbindings;
    VkDescriptorSetLayout set_layouts[3];
    u32 nset_layouts;
    VkPipelineLayout layout;
    u8 uses_vertex_index;
    std::atomic<u32> state;
    ShaderHash vhash, fhash;
    u64 dump_id;
    u8 dyn_uniform;
    // The last descriptor set built per set index, for reuse (made by the first stage_set).
    struct StageSetMemo* set_memo[2];
    // The draw path's memo of this program's last pipeline key (made on its first draw).
    struct KeyMemo* key_memo;
    // Compute form.
    bool compute;
    VkPipeline cs_pipe;
    u32 local[3];
    u64 ident;
    VkShaderModule fold_mod;
    VkPipeline fold_pipes[4];
    u32 nfold;
};

// Zeroed programs from the heap; never freed while the process runs.
ShaderProgram* prog_new(bool compute);

u64 prog_content_key(ShaderHash vs, ShaderHash fs, const XlatOptions* vopt, const XlatOptions* fopt);
u64 prog_compute_key(ShaderHash cs, u32 x, u32 y, u32 z);
bool translate_program_now(ShaderProgram* p);
bool translate_compute(ShaderProgram* p, const void* code, u64 size, u64 ident);
void compile_program(void* program);  // job
void build_compute(void* program);    // job
// Serialises every translation with the writes of the per-call maxwell_ switches.
extern std::mutex translate_lock;

// The fragment SPIR-V without its EarlyFragmentTests execution mode, or 0 when it has none. The
// shortened copy is written to out (same capacity as words).
u32 spirv_drop_early_tests(const u32* words, u32 count, u32* out);
// Which uniform buffers turn dynamic: rewrites types 6 -> 8 in set 0 and 1 in the preferred
// binding order until `allowed` are turned. Returns how many were turned; *left = static ones.
u32 prog_dynamic_uniforms(ReflectedBinding* b, u32 n, u32 allowed, u32* left);

// ---- Build notes ---------------------------------------------------------------------------------

// Takes a slot of the builds-in-flight table; -1 when it is full.
int build_note_take(const char* what, u64 id1, u64 id2);
void build_note_free(int slot);
// Logs each build running for at least 10 s, once (the renderer statistics call this).
void build_notes_report(u64 now_ns);
// A build finished: logs it when it took 1 s or more (40 lines per process in all).
void build_slow_check(const char* what, u64 id1, u64 id2, u64 start_ns);

// ---- Worker pool ---------------------------------------------------------------------------------

using JobFn = void (*)(void*);
// Queues a job (or runs it at once with YQVUZURA_SYNC_SHADERS set).
void run_job(JobFn fn, void* arg);
// min(max(cpus, 8), 20) - 4.
int pipe_worker_count(i64 cpus);
// Workers started so far (0 before the first job).
int pipe_workers_running();

// ---- Layouts and compute folding -------------------------------------------------------------------

// Every fixed-function state the executor's graphics pipelines leave dynamic (the vertex input too
// when the device has it); returns the count.
constexpr u32 PIPE_DYNAMIC_STATES = 18;
u32 pipe_dynamic_states(VkDynamicState out[PIPE_DYNAMIC_STATES]);
VkPipelineLayout make_layout(ShaderProgram* p, u32 nsets, VkShaderStageFlags stages0, VkShaderStageFlags stages1);
// The guest-memory chunk set layout, made on first use (chunk shift non-zero only).
VkDescriptorSetLayout gmem_chunk_layout_make(u32 chunk_count, bool lazy);
bool cs_fold_on();
// Decision behind cs_fold_on: the switch text (null unset) and the GPU vendor.
bool cs_fold_decide(const char* env, u32 vendor);
// The folded text (caller frees) or null when the shader cannot be folded.
char* cs_fold_glsl(const char* glsl);

// ---- Graphics pipeline keys --------------------------------------------------------------------------

struct PipelineKey {
    ShaderProgram* program;
    u32 colors[8];
    u32 depth, stencil;
    u32 ncolors;
    u32 samples;
    u32 attr_fmt[32];
    u32 attr_off[32];
    u32 attr_stream[32];
    u32 attr_mask;
    u32 strides[17];
    u32 divisors[17];
    u32 stream_mask;
    u8 blend[8][8];
    u8 blend_mask;
    u8 a2c;
    u8 topo;
    u8 fill;
    u8 recolour;
    u8 pad[3];
    u32 write_masks[8];
};
static_assert(sizeof(PipelineKey) == 688, "PipelineKey is hashed and compared as 688 bytes");

struct PipelineRecord {
    PipelineKey key;
    VkPipeline pipe;
    std::atomic<u32> state;
};

struct PipeKeyInput {
    const u32* attrs;
    u32 nattrs;
    const u32 (*streams)[2];
    u32 nstreams;
    const u32* colors;  // 8 NVN formats
    u32 write_masks;
    u8 blend_mask;
    const u8 (*blend)[8];
    u8 a2c, topo, fill;
};

struct VertexInputDesc {
    u32 attr_mask, stream_mask;
    u32 fmt[32], off[32], stream[32];
    u32 strides[17], divisors[17];
};

constexpr u32 PIPE_DUMMY_STREAM = 16;

void pipe_key_fill(PipelineKey* key, ShaderProgram* p, const PipeKeyInput* in, const u32 colors[8],
                   u32 ncolors, u32 depth, u32 stencil, u32 samples, VertexInputDesc* out);
// Hash of a whole key (0 never returned).
u64 pipe_key_hash(const PipelineKey* key);
// VkFormat of an NVN vertex format.
u32 pipe_vertex_format(u32 nvn);
// The 4-component form of a vertex format the device cannot fetch.
u32 pipe_vertex_format_wide(u32 vk_format);
VkBlendFactor blend_factor(u32 nvn);
// Why the device cannot build a pipeline of this key (samples, target formats, blending, vertex
// input against the device's limits and features); null when it can.
const char* pipe_key_fault(const PipelineKey* key);
// Why the device cannot run a compute shader of this work-group size; null when it can.
const char* compute_local_fault(const u32 local[3]);

// Everything a graphics pipeline create info points to, inside one caller-owned block.
struct PipeCreateBlock {
    VkGraphicsPipelineCreateInfo ci;
    VkPipelineShaderStageCreateInfo stages[2];
    VkSpecializationMapEntry constant_entry;
    VkSpecializationInfo constants;
    u32 constant_value;
    VkPipelineVertexInputStateCreateInfo vi;
    VkVertexInputAttributeDescription attrs[32];
    VkVertexInputBindingDescription binds[17];
    VkPipelineVertexInputDivisorStateCreateInfoEXT div;
    VkVertexInputBindingDivisorDescriptionEXT divs[17];
    VkPipelineInputAssemblyStateCreateInfo ia;
    VkPipelineViewportStateCreateInfo vp;
    VkPipelineRasterizationStateCreateInfo rs;
    VkPipelineMultisampleStateCreateInfo ms;
    VkPipelineDepthStencilStateCreateInfo ds;
    VkPipelineColorBlendAttachmentState blends[8];
    VkPipelineColorBlendStateCreateInfo cb;
    VkDynamicState dyn_states[PIPE_DYNAMIC_STATES];
    VkPipelineDynamicStateCreateInfo dyn;
    VkPipelineRenderingCreateInfo rendering;
};
void pipe_ci_fill(PipeCreateBlock* block, const PipelineRecord* rec);
void build_pipeline(void* record);  // job

// ---- Pipeline creation and caches -------------------------------------------------------------------

VkResult vk_create_graphics_pipeline(const VkGraphicsPipelineCreateInfo* ci, VkPipeline* out);
VkResult vk_create_compute_pipeline(const VkComputePipelineCreateInfo* ci, VkPipeline* out);
void vk_pipeline_cache_save();
// The pipeline cache file and its tag, relative to the data folder.
extern const char* const PCACHE_PATH;
extern const char* const PCACHE_TAG_PATH;
// True when pipeline cache data begins with a version-one header naming this device (vendor,
// device and cache UUID), so that it may be offered to the driver.
bool pcache_header_ok(const u8* data, size_t size, const VkPhysicalDeviceProperties& props);
void pipeline_cache_tag(char buf[512]);
void pipeline_cache_saver();
void pb_clear_dir();
// The pipeline cache's size last saved or loaded.
extern size_t pcache_saved;
// Label of the next statistics lines of this thread.
extern thread_local char g_stats_label[96];
