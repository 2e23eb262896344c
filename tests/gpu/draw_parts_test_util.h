// Helpers of the draw-time program tests: NVN programs over code in host memory, translation
// options, and programs left in the preparation table as shader preparation leaves them.
#pragma once
#include <mutex>
#include <vector>

#include "nvn/objects.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"

namespace dpt {

// Options with GLSL output and, when given, colour output 0 of that class.
inline XlatOptions options(int out_class = -1) {
    XlatOptions o{};
    o.glsl = 1;
    if (out_class >= 0) o.out_type[0] = (u8)out_class;
    return o;
}

// An NVN program whose two stages name code vectors; the seed makes its code its own.
struct FakeProgram {
    std::vector<u8> vs, fs;
    u32 vs_size, fs_size;
    NvnProgram nvn{};
    explicit FakeProgram(u8 seed, u32 vsize = 96, u32 fsize = 160) : vs(vsize), fs(fsize), vs_size(vsize), fs_size(fsize) {
        for (u32 i = 0; i < vsize; i++) vs[i] = (u8)(seed + 3 * i);
        for (u32 i = 0; i < fsize; i++) fs[i] = (u8)(seed * 5 + 7 * i);
        point(vs.data(), vsize, fs.data(), fsize);
    }
    void point(const void* vcode, u32 vsize, const void* fcode, u32 fsize, u32 vsize2 = 0, u32 fsize2 = 0) {
        nvn.stages[NVN_STAGE_VERTEX] = {NVN_STAGE_VERTEX, (u64)(uintptr_t)vcode, 0, vsize, vsize2};
        nvn.stages[NVN_STAGE_FRAGMENT] = {NVN_STAGE_FRAGMENT, (u64)(uintptr_t)fcode, 0, fsize, fsize2};
        nvn.stage_mask = 1u << NVN_STAGE_VERTEX | 1u << NVN_STAGE_FRAGMENT;
    }
    // A ready program for the stages' current code and these options in the preparation table.
    ShaderProgram* prepare(const XlatOptions* v, const XlatOptions* f) {
        ShaderHash vh = shader_stage_hash(&nvn.stages[NVN_STAGE_VERTEX]);
        ShaderHash fh = shader_stage_hash(&nvn.stages[NVN_STAGE_FRAGMENT]);
        ShaderProgram* p = prog_new(false);
        p->vhash = vh, p->fhash = fh;
        p->vopt = *v, p->fopt = *f;
        p->state.store(BUILD_READY);
        std::lock_guard<std::mutex> lock(prep_lock);
        prep_put(&prep_progs, prog_content_key(vh, fh, v, f), p);
        return p;
    }
};

}  // namespace dpt
