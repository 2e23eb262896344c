// SEAM: weak stand-ins for program lookup at draw time, feedback snapshots and draw diagnostics
// (see draw_parts.h). Programs are translated and compiled at once on the calling thread and kept
// in a plain map; builds are waited for without a frame budget; no feedback snapshots are taken;
// the diagnostics do nothing.
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include "runtime/nvn/objects.h"
#include "runtime/nvn/vulkan/compute.h"
#include "runtime/nvn/vulkan/draw_parts.h"
#include "runtime/nvn/vulkan/pipes.h"

#define ZV_SEAM __attribute__((weak))

namespace {

using ProgKey = std::tuple<u64, u64, std::string>;
std::map<ProgKey, ShaderProgram*> g_progs;

void take_stage(const void* stage, const void** code, u64* size, u32* konst, ShaderHash* hash) {
    auto* s = static_cast<const NvnProgramStage*>(stage);
    *code = reinterpret_cast<const void*>(s->data);
    *size = s->code_size ? s->code_size : PROG_SIZE_UNKNOWN;
    *konst = s->code_size ? s->second_size : 0;
    *hash = shader_stage_hash(stage);
}

}  // namespace

ZV_SEAM NvnTexture* feedback_tex[FEEDBACK_MAX];
ZV_SEAM VkImageView feedback_view[FEEDBACK_MAX];
ZV_SEAM u32 nfeedback;
ZV_SEAM const char* snap_reason;
ZV_SEAM u64 g_cur_fs_hash;

ZV_SEAM ShaderProgram* get_program(const NvnProgram* program, const XlatOptions* vopt, const XlatOptions* fopt) {
    const void* vs = cs_program_stage(program, NVN_STAGE_VERTEX);
    const void* fs = cs_program_stage(program, NVN_STAGE_FRAGMENT);
    if (!vs || !fs) return nullptr;
    std::string opts((const char*)vopt, sizeof *vopt);
    opts.append((const char*)fopt, sizeof *fopt);
    ProgKey key{cs_stage_data(vs), cs_stage_data(fs), opts};
    ShaderProgram*& p = g_progs[key];
    if (p) return p;
    p = prog_new(false);
    take_stage(vs, &p->vcode, &p->vsize, &p->vconst, &p->vhash);
    take_stage(fs, &p->fcode, &p->fsize, &p->fconst, &p->fhash);
    p->vopt = *vopt;
    p->fopt = *fopt;
    if (translate_program_now(p)) compile_program(p);
    return p;
}

ZV_SEAM bool build_wait(std::atomic<u32>* state) {
    for (int i = 0; i < 60000 && state->load() == BUILD_BUSY; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return state->load() == BUILD_READY;
}

ZV_SEAM void prog_fp_check(ShaderProgram*, const NvnProgram*) {}
ZV_SEAM u32 rec_from_state(ShaderRec* out, bool, u32) {
    memset(out, 0, sizeof *out);
    return 0;
}
ZV_SEAM bool prep_check_on() { return false; }
ZV_SEAM void prep_check(const PipelineKey*, ShaderHash, ShaderHash, const ShaderRec*) {}
ZV_SEAM void resolve_feedback() { nfeedback = 0; }
ZV_SEAM void debug_draw(const ShaderProgram*, const u8*, bool) {}
ZV_SEAM void ct_draw(const ShaderProgram*) {}
ZV_SEAM void debug_draw_viewport(const float[4], float, const i32[4], const u32[2]) {}
ZV_SEAM void debug_draw_dump() {}
ZV_SEAM void debug_draw_profile_note() {}
ZV_SEAM u32 pk_diff(const PipelineKey*, const PipelineKey*, char*, size_t) { return 0; }
