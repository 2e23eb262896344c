// Helpers of the instruction-class tests: emission of single words into a fresh translation
// state, whole-stage translation, and the GLSL -> SPIR-V compile and validation check.
#pragma once

#include <gtest/gtest.h>
#include <shaderc/shaderc.hpp>
#include <spirv-tools/libspirv.hpp>

#include <memory>
#include <string>
#include <vector>

#include "asm/maxwell_asm.h"
#include "harness/compute_harness.h"
#include "translator/maxwell.h"
#include "translator/maxwell_internal.h"

namespace xops {

// One translation state with nothing emitted yet; emit() runs the real classification and guard.
struct Emit {
    XlatResult res{};
    TextBuf tb{};
    std::unique_ptr<XlatCtx> x{new XlatCtx()};
    XlatOptions opt{};

    explicit Emit(u32 stage = XLAT_COMPUTE) {
        opt.glsl = 1;
        x->stage = stage;
        x->res = &res;
        res.stage = stage;
        x->out = &tb;
        x->glsl = true;
        x->opt = &opt;
        x->ipa_mode = -1;
        x->lmem_words = 64;
    }
    ~Emit() { tb_free(&tb); }
    std::string emit(u64 w, u32 pc = 8) {
        size_t before = tb.len;
        emit_insn(x.get(), w, pc);
        return tb.p ? std::string(tb.p + before, tb.len - before) : std::string();
    }
    bool failed() const { return x->failed; }
    std::string error() const { return res.error; }
};

// Restores the translator switches a test changes.
struct CfgGuard {
    MaxwellConfig saved = maxwell_cfg;
    ~CfgGuard() { maxwell_cfg = saved; }
};

struct Translated {
    std::string text;   // empty when the translation failed
    std::string error;
    XlatResult copy{};  // the result record (text pointer cleared)
};

inline Translated translate(const masm::Image& img, u32 stage, const XlatOptions* opt = nullptr) {
    XlatOptions def{};
    def.glsl = 1;
    maxwell_cfg.const_data = img.const_ptr();
    maxwell_cfg.const_size = img.const_size();
    XlatResult* r = maxwell_translate(img.data(), img.size, stage, opt ? opt : &def);
    Translated t;
    if (r->text) t.text = r->text;
    t.error = r->error;
    t.copy = *r;
    t.copy.text = nullptr;
    maxwell_free(r);
    maxwell_cfg.const_data = nullptr;
    maxwell_cfg.const_size = 0;
    return t;
}

// Compiles GLSL 460 for Vulkan 1.3 and validates the module; returns "" or the reason.
inline std::string compile_check(const std::string& glsl, u32 stage) {
    shaderc_shader_kind kind = stage == XLAT_VERTEX     ? shaderc_vertex_shader
                               : stage == XLAT_FRAGMENT ? shaderc_fragment_shader
                                                        : shaderc_compute_shader;
    shaderc::Compiler compiler;
    shaderc::CompileOptions o;
    o.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    auto res = compiler.CompileGlslToSpv(glsl, kind, "xlat_ops.glsl", o);
    if (res.GetCompilationStatus() != shaderc_compilation_status_success) return "compile: " + res.GetErrorMessage();
    std::vector<u32> spv(res.cbegin(), res.cend());
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string msgs;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
        msgs += m;
        msgs += "\n";
    });
    if (!tools.Validate(spv)) return "spirv-val: " + msgs;
    return "";
}

// Assembles a stage from instruction words (an EXIT is appended).
inline masm::Image assemble(const std::vector<u64>& words, masm::Program::Kind kind = masm::Program::Kind::Compute,
                            masm::GraphicsHeader hdr = {}) {
    masm::Program p(kind, hdr);
    for (u64 w : words) p.op(w);
    p.op(masm::exit_());
    return p.finish();
}

// A compute program that loads four words per lane (r4..r7, from byte 16 x lane of the guest
// window), runs `body` (which writes r8..r11) and stores r8..r11 at `out` + 16 x lane. Returns the
// stored words of every lane, or nothing with *err set. `cbufs` are bound as constant buffers.
inline std::vector<u32> run_lanes(const std::vector<u64>& body, const std::vector<u32>& in, u32 lanes, u32 out,
                                  std::string* err, const std::map<u32, std::vector<u32>>& cbufs = {}) {
    using namespace masm;
    std::vector<u64> words = {s2r(0, SR_TID_X), shl(1, 0, imm(4)), ldg(4, 1, 0, MemSize::B128)};
    words.insert(words.end(), body.begin(), body.end());
    words.push_back(stg(8, 1, (i32)out, MemSize::B128));
    CfgGuard guard;
    maxwell_cfg.gmem_base = 0;
    maxwell_cfg.gmem_size = 0x2000;
    Translated t = translate(assemble(words), XLAT_COMPUTE);
    if (t.text.empty()) {
        *err = "translate: " + t.error;
        return {};
    }
    xh::ComputeJob job;
    job.glsl = t.text;
    job.cbufs = cbufs;
    job.gmem_bytes = 0x2000;
    job.gmem_init = in;
    job.local_size[0] = lanes;
    xh::ComputeResult r = xh::run_compute(job);
    if (!r.ok()) {
        *err = r.error + "\n" + t.text;
        return {};
    }
    if (r.words.size() < out / 4 + lanes * 4) {
        *err = "short read-back";
        return {};
    }
    return std::vector<u32>(r.words.begin() + out / 4, r.words.begin() + out / 4 + lanes * 4);
}

}  // namespace xops
