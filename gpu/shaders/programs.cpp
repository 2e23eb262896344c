// Shader programs: translation on the caller's thread, builds on the workers (compute shaders are
// in shader_compute.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/log.h"
#include "gpu/device/device.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/gmem/gmem.h"
#include "gpu/textures/seams.h"
#include "frame/pace.h"
#include "frame/slow_translate.h"
#include "plat/plat.h"

// Turns a pair of guest shaders into GLSL and then into Vulkan modules, in two steps joined by a
// ShaderProgram. translate_program_now runs first and fills the stage texts under translate_lock,
// because the translator takes part of its input from globals. compile_program then turns those
// texts into SPIR-V, reflects the bindings, makes the modules and the layout, and publishes the
// result through p->state. A failure in either step leaves the state at BUILD_FAILED. The key
// functions give programs an identity built from shader hashes and options.
#define LOG_AREA "[shader] "

// Guards the maxwell_* globals, which act as hidden arguments of maxwell_translate. They must be
// set and used under one hold of this lock, or two translations would mix their inputs.
std::mutex translate_lock;

namespace {

constexpr u32 SPV_OP_EXECUTION_MODE = 16, SPV_OP_FUNCTION = 54, SPV_MODE_EARLY_TESTS = 9;
constexpr u32 DESC_UNIFORM = 6, DESC_UNIFORM_DYNAMIC = 8;
constexpr u32 MAX_DYNAMIC_UNIFORMS = 32;

int g_no_set_reuse = -1;
std::once_flag g_dbg_once;
u64 g_dbg_code;
int g_dbg_pc = -1, g_dbg_reg;
std::atomic<int> g_set_reuse_logged;

// Caller holds translate_lock.
void set_common_switches() { gmem_translator_switches(); }

// Takes code and pc in hex and the register in decimal: "1a2b:40:3" gives code 0x1a2b, pc 0x40,
// register 3. Unless all three fields parse, nothing is set and g_dbg_pc stays -1.
void read_dbg_fs() {
    const char* s = getenv("YQVUZURA_DBG_FS");
    unsigned long long code = 0;
    unsigned pc = 0;
    int reg = 0;
    if (s && sscanf(s, "%llx:%x:%d", &code, &pc, &reg) == 3) g_dbg_code = code, g_dbg_pc = (int)pc, g_dbg_reg = reg;
}

u64 ident_of(const void* code, ShaderHash hash) { return code ? (u64)(uintptr_t)code : hash; }

}  // namespace

ShaderProgram* prog_new(bool compute) {
    ShaderProgram* p = new ShaderProgram();
    p->compute = compute;
    p->vsize = p->fsize = PROG_SIZE_UNKNOWN;
    return p;
}

// Of the fragment options only the eight bytes of out_type enter the key. vs_out_mask is left out
// because translation derives it from the vertex shader, which the key already covers.
u64 prog_content_key(ShaderHash vs, ShaderHash fs, const XlatOptions* vopt, const XlatOptions* fopt) {
    u8 buf[8 + 8 + sizeof(XlatOptions) + 8];
    memcpy(buf, &vs, 8);
    memcpy(buf + 8, &fs, 8);
    memcpy(buf + 16, vopt, sizeof(XlatOptions));
    memcpy(buf + 16 + sizeof(XlatOptions), fopt->out_type, 8);
    return shader_code_hash(buf, sizeof buf);
}

// Multiplying between the XORs makes the position of each size count, so 8,4,1 and 4,8,1 do not
// simply cancel to the same key.
u64 prog_compute_key(ShaderHash cs, u32 x, u32 y, u32 z) {
    u64 k = cs ^ x;
    k *= FNV_PRIME;
    k ^= y;
    k *= FNV_PRIME;
    k ^= z;
    return k * FNV_PRIME;
}

// The vertex stage goes first because the fragment stage needs its output mask and push count.
// When the vertex stage fails, the fragment stage is not attempted and p->fr is not written.
bool translate_program_now(ShaderProgram* p) {
    {
        std::lock_guard<std::mutex> lock(translate_lock);
        set_common_switches();
        std::call_once(g_dbg_once, read_dbg_fs);
        maxwell_dbg_code = g_dbg_code, maxwell_dbg_pc = g_dbg_pc, maxwell_dbg_reg = g_dbg_reg;
        // Constant data sits directly behind the code. With an unknown code size this address
        // means nothing, so the size set next is 0.
        maxwell_const_data = (const u8*)p->vcode + p->vsize;
        maxwell_const_size = p->vsize == PROG_SIZE_UNKNOWN ? 0 : p->vconst;
        maxwell_push_base = 0;
        maxwell_push_cap = (i32)std::min<u32>(g_vk.props.limits.maxPushConstantsSize / 4, XLAT_MAX_PUSH);
        p->vr = maxwell_translate(p->vcode, (u32)p->vsize, XLAT_VERTEX, &p->vopt);
        if (p->vr->text) {
            p->fopt.vs_out_mask = p->vr->out_mask;
            maxwell_const_data = (const u8*)p->fcode + p->fsize;
            maxwell_const_size = p->fsize == PROG_SIZE_UNKNOWN ? 0 : p->fconst;
            // Fragment push data starts behind that of the vertex stage: a push_count of 5 gives a
            // base of 20.
            maxwell_push_base = 4u * p->vr->push_count;
            p->fr = maxwell_translate(p->fcode, (u32)p->fsize, XLAT_FRAGMENT, &p->fopt);
        }
        // Cleared before the lock is released, so that a later translation cannot read constants
        // of this program.
        maxwell_const_data = nullptr;
        maxwell_const_size = 0;
    }
    if (p->vr->text && p->fr->text) {
        p->uses_vertex_index = strstr(p->vr->text, "gl_VertexIndex") != nullptr;
        return true;
    }
    if (!p->vr->text)
        rt_log(LOG_AREA "VS translate failed: %s (code %llx)\n", p->vr->error, (unsigned long long)(uintptr_t)p->vcode);
    else
        rt_log(LOG_AREA "FS translate failed: %s\n", p->fr->error);
    p->state.exchange(BUILD_FAILED);
    return false;
}

// Returns the new word count, or 0 when there is nothing to drop or an instruction length is
// broken. The search ends at the first function, since SPIR-V puts execution modes before it. With
// 100 words and the mode at 20, words 0-19 and 23-99 are copied and 97 is returned.
u32 spirv_drop_early_tests(const u32* w, u32 count, u32* out) {
    for (u32 i = 5; i < count;) {
        u32 wc = w[i] >> 16, op = w[i] & 0xFFFF;
        if (wc == 0 || op == SPV_OP_FUNCTION || wc > count - i) return 0;
        if (op == SPV_OP_EXECUTION_MODE && wc == 3 && w[i + 2] == SPV_MODE_EARLY_TESTS) {
            memcpy(out, w, i * 4);
            memcpy(out + i, w + i + 3, (count - i - 3) * 4);
            return count - 3;
        }
        i += wc;
    }
    return 0;
}

// Makes uniform buffers of sets 0 and 1 dynamic in the order of k_order until allowed is used up.
// With allowed 2 and bindings 0, 3 and 5, bindings 3 and 5 turn, binding 0 stays static, left
// becomes 1 and the result is 2.
u32 prog_dynamic_uniforms(ReflectedBinding* b, u32 n, u32 allowed, u32* left) {
    static const u32 k_order[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 0, 19, 1};
    u32 turned = 0;
    for (u32 binding : k_order) {
        for (u32 i = 0; i < n && turned < allowed; i++) {
            if (b[i].set > 1 || b[i].binding != binding || b[i].type != DESC_UNIFORM) continue;
            b[i].type = DESC_UNIFORM_DYNAMIC;
            turned++;
        }
    }
    u32 still = 0;
    for (u32 i = 0; i < n; i++) still += b[i].set <= 1 && b[i].type == DESC_UNIFORM;
    *left = still;
    return turned;
}

namespace {

// SPIR-V of one stage; null (and the state failed) when it does not compile.
u32* compile_stage(const char* text, int kind, const char* name, u32* count) {
    return vk_glsl_to_spirv(text, kind, name, count);
}

// p->fmod_late is written only if the mode was found and removed; otherwise it keeps its value.
void make_late_variant(ShaderProgram* p, const u32* fw, u32 fn) {
    u32* shorter = (u32*)malloc((size_t)fn * 4);
    u32 n = shorter ? spirv_drop_early_tests(fw, fn, shorter) : 0;
    if (n) p->fmod_late = vk_module(shorter, n);
    free(shorter);
}

void turn_dynamic_uniforms(ShaderProgram* p) {
    if (rt_env_flag(&g_no_set_reuse, "YQVUZURA_VK_NO_SET_REUSE")) return;
    // The device limit counts for a whole pipeline layout, so the bindings of both stages share
    // this one allowance.
    u32 allowed = std::min(g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic, MAX_DYNAMIC_UNIFORMS);
    u32 left = 0;
    u32 turned = prog_dynamic_uniforms(p->bindings, p->nbindings, allowed, &left);
    p->dyn_uniform = 1;
    int n = g_set_reuse_logged.load();
    if (n == 0 || (left && n < 5)) {
        g_set_reuse_logged++;
        rt_log(LOG_AREA "set reuse: %u dynamic uniform buffers allowed; a program with %u dynamic, %d left static\n",
               allowed, turned, (int)left);
    }
}

}  // namespace

void compile_program(void* arg) {
    ShaderProgram* p = (ShaderProgram*)arg;
    u64 id1 = ident_of(p->vcode, p->vhash), id2 = ident_of(p->fcode, p->fhash);
    u64 start = plat_now_ns();
    int note = build_note_take("modules vs/fs", id1, id2);
    u32 vn = 0, fn = 0;
    u32* vw = compile_stage(p->vr->text, VK_SHADER_VERTEX, "vs", &vn);
    // Skipped when the vertex stage failed, so on the failure path below only vw can hold memory.
    u32* fw = vw ? compile_stage(p->fr->text, VK_SHADER_FRAGMENT, "fs", &fn) : nullptr;
    if (!vw || !fw) {
        free(vw);
        p->state.exchange(BUILD_FAILED);
        build_note_free(note);
        return;
    }
    p->nbindings = vk_reflect(vw, vn, p->bindings, PROG_MAX_BINDINGS);
    // Fragment bindings follow the vertex ones in the same array: after 5 vertex bindings they
    // start at index 5 and get the capacity that remains.
    p->nbindings += vk_reflect(fw, fn, p->bindings + p->nbindings, PROG_MAX_BINDINGS - p->nbindings);
    p->vmod = vk_module(vw, vn);
    p->fmod = vk_module(fw, fn);
    make_late_variant(p, fw, fn);
    free(vw);
    free(fw);
    // Changes descriptor types in p->bindings, so it has to come after reflection and before the
    // layout is made.
    turn_dynamic_uniforms(p);
    p->layout = make_layout(p, 2, VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT);
    if (p->vmod && p->fmod) {
        // Set last, so that a thread that sees BUILD_READY also finds the modules, bindings and
        // layout in place.
        p->state.exchange(BUILD_READY);
    } else {
        rt_log(LOG_AREA "vs/fs %llx %llx: shader module creation failed\n", (unsigned long long)id1,
               (unsigned long long)id2);
        p->state.exchange(BUILD_FAILED);
    }
    build_note_free(note);
    build_slow_check("modules vs/fs", id1, id2, start);
}
