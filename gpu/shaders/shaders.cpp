// GLSL to SPIR-V with its disk cache, the vertex no-contraction rewrite, reflection, set layouts
// and the built-in shader modules.
#include "gpu/shaders/shaders.h"

#include <fcntl.h>
#include <shaderc/shaderc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/data_root.h"
#include "core/fatal.h"
#include "plat/log.h"
#include "gpu/device/device.h"
#include "plat/plat.h"

// Compiles GLSL to SPIR-V and builds the Vulkan objects that depend on it. vk_glsl_to_spirv looks
// in the disk cache first; on a miss it compiles with the thread's own compiler, rewrites vertex
// shaders through vk_no_contraction and stores the final words. vk_module wraps such words in a
// shader module, while vk_reflect reads the bindings out of them for vk_set_layout. Word arrays
// are malloc'd and passed to the caller, who frees them. Built-in shaders take the same path once
// and are then kept in a table by name.
#define LOG_AREA "[shader] "

namespace {

constexpr u32 SPIRV_MAGIC = 0x07230203;
// IDs above this are not tracked per ID (our compiler never produces modules that large); it keeps
// a damaged module's bound from asking for gigabytes.
constexpr u32 MAX_TRACKED_IDS = 1u << 22;

// Statistics only, apart from g_tmp_serial, which helps make temporary file names unique.
std::atomic<u64> g_hits{0}, g_compiles{0}, g_stores{0};
std::atomic<u32> g_compile_failures{0};
std::atomic<u64> g_tmp_serial{0};
int g_cache_off = -1;
std::atomic<bool> g_dirs_made{false};

// One compiler per thread, released when the thread ends.
struct ThreadCompiler {
    // Created at the thread's first cache miss, so a thread that gets only cache hits does not
    // make one.
    shaderc_compiler_t c = nullptr;
    ~ThreadCompiler() {
        if (c) shaderc_compiler_release(c);
    }
};
thread_local ThreadCompiler t_compiler;

bool cache_off() {
    int v = __atomic_load_n(&g_cache_off, __ATOMIC_RELAXED);
    if (v < 0) {
        const char* e = getenv("YQVUZURA_VK_NO_SPIRV_CACHE");
        v = (e && *e) ? 1 : 0;
        __atomic_store_n(&g_cache_off, v, __ATOMIC_RELAXED);
    }
    return v != 0;
}

// A cache file holds exactly one SPIR-V module: the header, then instructions that end exactly at
// the end of the file, the last one closing the last function (a shader module always ends so).
// Anything else (a torn or cut write, foreign bytes) is compiled again.
bool module_shape_ok(const u32* w, u32 n) {
    // Five header words and at least one instruction are needed.
    if (n < 6 || w[0] != SPIRV_MAGIC) return false;
    u32 i = 5, last = 0;
    while (i < n) {
        u32 wc = w[i] >> 16;
        // The upper half of an instruction's first word is its length. Zero would keep the loop in
        // place forever, and a length beyond the rest would read past the end.
        if (wc == 0 || wc > n - i) return false;
        last = i;
        i += wc;
    }
    constexpr u32 OP_FUNCTION_END = 56;
    // Compares length and opcode at once: one word, opcode 56, which is 0x00010038.
    return w[last] == ((1u << 16) | OP_FUNCTION_END);
}

// Returns malloc'd words, or null for a file that is missing, unreadable or misshapen. *out_count
// is written only on success.
u32* cache_load(const char* path, u32* out_count) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    u32* words = nullptr;
    // Together with the multiple-of-4 test, 21 means at least 24 bytes, the six words
    // module_shape_ok asks for.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 21 && st.st_size % 4 == 0 &&
        (u64)st.st_size / 4 <= 0xFFFFFFFFull) {
        size_t size = (size_t)st.st_size;
        words = (u32*)malloc(size);
        size_t got = 0;
        // read may return less than asked, so it is repeated. An error or an early end leaves got
        // short and the file is rejected.
        while (words && got < size) {
            ssize_t r = read(fd, (char*)words + got, size - got);
            if (r <= 0) break;
            got += (size_t)r;
        }
        if (!words || got != size || !module_shape_ok(words, (u32)(size / 4))) {
            free(words);
            words = nullptr;
        } else {
            *out_count = (u32)(size / 4);
        }
    }
    close(fd);
    return words;
}

// A failed store is not reported; the shader is simply compiled again the next time it is missed.
void cache_store(const char* path, const u32* words, u32 count) {
    if (!g_dirs_made.exchange(true)) make_dirs("cache/spirv");
    char suffix[32];
    // Unique across threads and processes sharing the data folder: two may store one shader.
    u64 serial = ((u64)getpid() << 32) ^ g_tmp_serial.fetch_add(1);
    // The process ID fills the upper half and the counter the lower: process 0x1234 with counter 2
    // gives ".123400000002".
    snprintf(suffix, sizeof suffix, ".%llx", (unsigned long long)serial);
    if (plat_replace_file(path, words, (size_t)count * 4, suffix)) g_stores.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// FNV-style hash of the text, seeded with the stage kind and altered for optimised builds. Nothing
// else enters the key, so a change to the compile options or to the vertex rewrite must change the
// key too, or files stored earlier would still match.
u64 vk_spirv_cache_key(const char* glsl, int kind, bool optimised) {
    u64 key = ((u64)(i64)kind ^ 0xCBF29CE484222325ull) + 3;
    for (const unsigned char* p = (const unsigned char*)glsl; *p; p++)
        key = (key ^ *p) * 0x100000001B3ull;
    if (optimised) key ^= 0x9E3779B97F4A7C15ull;
    return key;
}

SpirvCacheStats vk_spirv_cache_stats() {
    return {g_hits.load(), g_compiles.load(), g_stores.load()};
}

// Creates a compiler once as a trial, so that a broken shaderc stops the program at start-up and
// not at the first cache miss. Threads make their own later.
void vk_shaders_init() {
    shaderc_compiler_t c = shaderc_compiler_initialize();
    if (!c) {
        rt_fatal_msg("shaderc_compiler_initialize failed\n");
        rt_fatal_trace();
    }
    shaderc_compiler_release(c);
}

// Adds a NoContraction decoration to float arithmetic results, which forbids the driver to fuse a
// multiply and an add into one step with different rounding. Returns words itself when there is
// nothing to add or memory runs out, otherwise a new malloc'd array. The input is not freed here,
// so the caller compares the pointers.
u32* vk_no_contraction(u32* words, u32 count, u32* out_count) {
    *out_count = count;
    if (count < 6) return words;
    u32 bound = words[3];
    u32 tracked = bound < MAX_TRACKED_IDS ? bound : MAX_TRACKED_IDS;
    std::vector<bool> decorated(tracked, false);
    u32 insert_at = 0;
    for (u32 i = 5; i < count;) {
        u32 wc = words[i] >> 16, op = words[i] & 0xFFFF;
        if (wc == 0 || wc > count - i) break;
        // OpDecorate with decoration 42, NoContraction: this result has it already and must not
        // get it twice.
        if (op == 71 && wc >= 3 && words[i + 2] == 42 && words[i + 1] < tracked)
            decorated[words[i + 1]] = true;
        // Opcodes 19 to 39 declare types. SPIR-V wants decorations before them, so the first one
        // marks the place for the new decorations.
        if (!insert_at && op >= 19 && op <= 39) insert_at = i;
        i += wc;
    }
    auto wants = [&](u32 i, u32 wc, u32 op) -> bool {
        // Float negate, add, subtract, multiply and divide, the vector and matrix products, and
        // the dot product. Each has its result ID in word 2.
        bool arith = op == 127 || op == 129 || op == 131 || op == 133 || op == 136 ||
                     (op >= 142 && op <= 146) || op == 148;
        // Fma is an extended instruction, number 50 of GLSL.std.450, with that number in word 4.
        // Its result ID is in word 2 as well, so both cases share the code below.
        bool fma = op == 12 && wc >= 5 && words[i + 4] == 50;
        return (arith && wc >= 3) || fma;
    };
    // Counts first so that the output can be allocated in one go. This loop and the writing loop
    // must use the same test, or the buffer would not fit.
    u32 n = 0;
    for (u32 i = 5; i < count;) {
        u32 wc = words[i] >> 16, op = words[i] & 0xFFFF;
        if (wc == 0 || wc > count - i) break;
        if (wants(i, wc, op) && words[i + 2] < tracked && !decorated[words[i + 2]]) n++;
        i += wc;
    }
    if (!insert_at || n == 0) return words;
    // Three words per decoration: 500 words with 10 results to mark need 530.
    u32* out = (u32*)malloc(((size_t)count + 3 * (size_t)n) * 4);
    if (!out) return words;
    memcpy(out, words, (size_t)insert_at * 4);
    u32 o = insert_at;
    for (u32 i = 5; i < count;) {
        u32 wc = words[i] >> 16, op = words[i] & 0xFFFF;
        if (wc == 0 || wc > count - i) break;
        // An instruction at the very end may have no word 2. The index then falls back to i, and
        // wants rejects such a short instruction.
        u32 id = words[i + 2 < count ? i + 2 : i];
        if (wants(i, wc, op) && id < tracked && !decorated[id]) {
            decorated[id] = true;
            // Length 3 in the upper half and opcode 71 (0x47), OpDecorate, in the lower; the
            // target ID and the decoration number follow.
            out[o++] = 0x00030047;
            out[o++] = id;
            out[o++] = 42;
        }
        i += wc;
    }
    memcpy(out + o, words + insert_at, (size_t)(count - insert_at) * 4);
    *out_count = o + (count - insert_at);
    return out;
}

// Returns malloc'd SPIR-V, or null with *out_count at 0. Cached and newly compiled words are the
// same to the caller.
u32* vk_glsl_to_spirv(const char* glsl, int kind, const char* name, u32* out_count) {
    *out_count = 0;
    bool fs_opt = vk_optimise_shaders();
    const char* opt_env = getenv("YQVUZURA_VK_OPT");
    // YQVUZURA_VK_OPT turns optimisation on for every stage just by being set, even to an empty
    // value. Without it vertex shaders stay unoptimised and the other stages follow
    // vk_optimise_shaders.
    bool optimise = (opt_env != nullptr) || (kind != VK_SHADER_VERTEX && fs_opt);
    u64 key = vk_spirv_cache_key(glsl, kind, optimise);
    char path[96];
    snprintf(path, sizeof path, "cache/spirv/%016llx.spv", (unsigned long long)key);
    bool use_cache = !cache_off();
    if (use_cache) {
        if (u32* words = cache_load(path, out_count)) {
            g_hits.fetch_add(1, std::memory_order_relaxed);
            return words;
        }
    }

    if (!t_compiler.c) t_compiler.c = shaderc_compiler_initialize();
    if (!t_compiler.c) {
        RT_LOG_CAPPED(20, LOG_AREA "%s: GLSL compile failed:\nshaderc_compiler_initialize failed\n%s\n",
                      name, glsl);
        return nullptr;
    }
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan,
                                           shaderc_env_version_vulkan_1_3);
    shaderc_compile_options_set_optimization_level(
        opts, optimise ? shaderc_optimization_level_performance : shaderc_optimization_level_zero);
    // Any kind other than vertex or fragment is compiled as compute.
    shaderc_shader_kind sk = kind == VK_SHADER_VERTEX     ? shaderc_vertex_shader
                             : kind == VK_SHADER_FRAGMENT ? shaderc_fragment_shader
                                                          : shaderc_compute_shader;
    shaderc_compilation_result_t res =
        shaderc_compile_into_spv(t_compiler.c, glsl, strlen(glsl), sk, name, "main", opts);
    shaderc_compile_options_release(opts);
    g_compiles.fetch_add(1, std::memory_order_relaxed);
    if (shaderc_result_get_compilation_status(res) != shaderc_compilation_status_success) {
        // The counter goes up on every failure, but only the first 20 print their source.
        if (g_compile_failures.fetch_add(1) < 20)
            rt_log(LOG_AREA "%s: GLSL compile failed:\n%s\n%s\n", name,
                   shaderc_result_get_error_message(res), glsl);
        shaderc_result_release(res);
        return nullptr;
    }
    size_t bytes = shaderc_result_get_length(res);
    u32 count = (u32)(bytes / 4);
    // malloc(0) may return null, which would look like running out of memory, so at least 4 bytes
    // are requested.
    u32* words = (u32*)malloc(bytes ? bytes : 4);
    if (!words) {
        shaderc_result_release(res);
        return nullptr;
    }
    memcpy(words, shaderc_result_get_bytes(res), bytes);
    shaderc_result_release(res);
    if (kind == VK_SHADER_VERTEX) {
        u32 n2 = count;
        u32* rewritten = vk_no_contraction(words, count, &n2);
        if (rewritten != words) {
            free(words);
            words = rewritten;
        }
        count = n2;
    }
    // Stored after the rewrite, so a later hit returns the finished words and needs no second
    // pass.
    if (use_cache) cache_store(path, words, count);
    *out_count = count;
    return words;
}

// Vulkan does not need the words once the call returns, so callers may free them at once. Failure
// gives VK_NULL_HANDLE without a log line.
VkShaderModule vk_module(const u32* words, u32 count) {
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = (size_t)count * 4;
    ci.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(g_vk.dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

VkShaderModule vk_compile_glsl(const char* glsl, int kind, const char* name) {
    u32 n = 0;
    u32* words = vk_glsl_to_spirv(glsl, kind, name, &n);
    if (!words) return VK_NULL_HANDLE;
    VkShaderModule m = vk_module(words, n);
    free(words);
    return m;
}

// The first loop notes facts per ID; the second follows each bound variable through its pointer
// and arrays to the base type. A variable pointing to an array of sampled images (opcode 27) thus
// comes out as type 1, a combined image sampler. Results are in ID order, and at most cap are
// written.
u32 vk_reflect(const u32* words, u32 count, ReflectedBinding* out, u32 cap) {
    if (count < 5 || words[0] != SPIRV_MAGIC) return 0;
    u32 bound = words[3];
    u32 tracked = bound < MAX_TRACKED_IDS ? bound : MAX_TRACKED_IDS;
    struct Id {
        i32 binding = -1, set = -1;
        u8 block = 0;  // 1 Block, 2 BufferBlock
        u16 op = 0;
        // What ref holds depends on op: the element type for arrays, the pointee for pointers, the
        // pointer type for variables.
        u32 ref = 0;
        u32 storage = 0;
    };
    std::vector<Id> ids(tracked);
    for (u32 i = 5; i < count;) {
        u32 wc = words[i] >> 16, op = words[i] & 0xFFFF;
        if (wc == 0 || wc > count - i) break;
        const u32* w = words + i;
        switch (op) {
            case 71:  // OpDecorate
                if (wc >= 3 && w[1] < tracked) {
                    Id& d = ids[w[1]];
                    // Decoration 33 is the binding and 34 the descriptor set. Both stay -1 when
                    // the module does not give them.
                    if (w[2] == 33 && wc >= 4) d.binding = (i32)w[3];
                    if (w[2] == 34 && wc >= 4) d.set = (i32)w[3];
                    if (w[2] == 2) d.block |= 1;
                    if (w[2] == 3) d.block |= 2;
                }
                break;
            case 25: case 26: case 27: case 30:
                if (wc >= 2 && w[1] < tracked) ids[w[1]].op = (u16)op;
                break;
            case 28: case 29:
                if (wc >= 3 && w[1] < tracked) ids[w[1]].op = (u16)op, ids[w[1]].ref = w[2];
                break;
            case 32:  // OpTypePointer
                if (wc >= 4 && w[1] < tracked)
                    ids[w[1]].op = 32, ids[w[1]].storage = w[2], ids[w[1]].ref = w[3];
                break;
            case 59:  // OpVariable
                if (wc >= 4 && w[2] < tracked)
                    ids[w[2]].op = 59, ids[w[2]].ref = w[1], ids[w[2]].storage = w[3];
                break;
            default:
                break;
        }
        i += wc;
    }
    u32 n = 0;
    for (u32 id = 0; id < tracked && n < cap; id++) {
        const Id& v = ids[id];
        // Shader inputs, outputs and push constants carry no binding and drop out here.
        if (v.op != 59 || v.binding < 0) continue;
        // The fallback is above any tracked ID, so a variable without a known pointer type is
        // skipped below.
        u32 t = v.ref < tracked && ids[v.ref].op == 32 ? ids[v.ref].ref : 0xFFFFFFFFu;
        // Through arrays (and arrays of arrays) to the element type; a bounded walk so that a
        // damaged module with an array cycle cannot loop.
        for (int depth = 0; depth < 16 && t < tracked && (ids[t].op == 28 || ids[t].op == 29); depth++)
            t = ids[t].ref;
        if (t >= tracked) continue;
        u32 type;
        switch (ids[t].op) {
            case 26: type = 0; break;
            case 27: type = 1; break;
            case 25: type = 2; break;
            case 30:
                // Storage buffers come in two forms: storage class 12, or the older uniform class
                // with a BufferBlock struct. The second must be tested before plain uniform class
                // 2, or it would be taken for a uniform buffer.
                if (v.storage == 12 || (ids[t].block & 2)) type = 7;
                else if (v.storage == 2) type = 6;
                else continue;
                break;
            default: continue;
        }
        // A variable with a binding but no set belongs to set 0.
        out[n++] = {v.set < 0 ? 0u : (u32)v.set, (u32)v.binding, type};
    }
    return n;
}

// Picks the bindings of one set and gives them all the same stage flags. Binding numbers within a
// set must differ, since duplicates are not merged here. A set without bindings still yields a
// layout, an empty one.
VkDescriptorSetLayout vk_set_layout(const ReflectedBinding* bindings, u32 n, u32 set,
                                    VkShaderStageFlags stage_flags) {
    VkDescriptorSetLayoutBinding lb[96];
    u32 m = 0;
    for (u32 i = 0; i < n && m < 96; i++) {
        if (bindings[i].set != set) continue;
        lb[m] = {};
        lb[m].binding = bindings[i].binding;
        lb[m].descriptorType = (VkDescriptorType)bindings[i].type;
        lb[m].descriptorCount = 1;
        lb[m].stageFlags = stage_flags;
        m++;
    }
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.bindingCount = m;
    ci.pBindings = lb;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &ci, NULL, &l));
    return l;
}

namespace {
struct BuiltinEntry {
    char name[32];
    VkShaderModule module;
};
BuiltinEntry g_builtins[64];
int g_nbuiltins;
}  // namespace

// Compiles a built-in shader at its first request and returns the stored module afterwards. The
// table keeps using the handle, so callers must not destroy it. An unknown name or a failed
// compile is fatal.
VkShaderModule vk_builtin_shader(const char* name) {
    for (int i = 0; i < g_nbuiltins; i++)
        if (strcmp(g_builtins[i].name, name) == 0) return g_builtins[i].module;
    // Scratch space offered to vk_builtin_source. The text may lie in it, so it has to be compiled
    // before this thread asks for another source.
    static thread_local char buf[512];
    const char* text = nullptr;
    int kind = 0;
    if (!vk_builtin_source(name, &text, &kind, buf, sizeof buf)) {
        rt_fatal_msg("no built-in shader %s\n", name);
        rt_fatal_trace();
    }
    VkShaderModule m = vk_compile_glsl(text, kind, name);
    if (!m) {
        rt_fatal_msg("built-in shader %s failed to compile\n", name);
        rt_fatal_trace();
    }
    // With the table full the module is still returned, only not remembered, so the next request
    // compiles it again.
    if (g_nbuiltins < 64) {
        snprintf(g_builtins[g_nbuiltins].name, sizeof g_builtins[0].name, "%s", name);
        g_builtins[g_nbuiltins].module = m;
        g_nbuiltins++;
    }
    return m;
}
