// Helpers of the translator tests: stage images from hand-written instruction words, and the
// compile check (GLSL 460 -> SPIR-V for Vulkan 1.3 with shaderc, then the SPIR-V validator).
#pragma once
#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

#include <cstring>
#include <string>
#include <vector>

#include "translator/maxwell.h"

namespace xt {

// Hand-written words. Guard field (bits 16-19) = 7 (PT) unless noted; condition-code test
// (bits 0-4) = 15 (always) on the flow instructions.
constexpr u64 guard(u64 w, u32 p, bool neg = false) {
    return (w & ~(0xFull << 16)) | ((u64)p << 16) | ((u64)neg << 19);
}
constexpr u64 off24(i32 off) { return ((u64)(u32)off & 0xFFFFFF) << 20; }
constexpr u64 EXIT = 0xE30000000007000Full;                             // op12 0xE30
constexpr u64 KIL = 0xE33000000007000Full;                              // op12 0xE33
constexpr u64 NOP = 0x50B0000000070F00ull;                              // op13 0x50B0
constexpr u64 SYNC = 0xF0F800000007000Full;                             // op13 0xF0F8
constexpr u64 BRK = 0xE34000000007000Full;                              // op12 0xE34
constexpr u64 CONT = 0xE35000000007000Full;                             // op12 0xE35
constexpr u64 BAR = 0xF0A8000000070000ull;                              // op13 0xF0A8
constexpr u64 MEMBAR = 0xEF98000000070000ull;                           // op13 0xEF98
constexpr u64 bra(i32 off) { return 0xE24000000007000Full | off24(off); }  // op12 0xE24
constexpr u64 ssy(i32 off) { return 0xE290000000000000ull | off24(off); }  // op12 0xE29, guard 0
constexpr u64 pbk(i32 off) { return 0xE2A0000000000000ull | off24(off); }  // op12 0xE2A
constexpr u64 pcnt(i32 off) { return 0xE2B0000000000000ull | off24(off); } // op12 0xE2B
// S2R Rd, SR: op13 0xF0C8, system register bits 20-27.
constexpr u64 s2r(u32 rd, u32 sr) { return 0xF0C8000000070000ull | ((u64)sr << 20) | rd; }
// SHFL Rd, Ra, lane, mode -> Pd: op13 0xEF10, immediate lane bits 20-24 with bit 28 set,
// mode bits 30-31, Pd bits 48-50 (7 none).
constexpr u64 shfl(u32 rd, u32 ra, u32 lane, u32 mode, u32 pd = 7) {
    return 0xEF10000000070000ull | ((u64)pd << 48) | ((u64)mode << 30) | (1ull << 28) | ((u64)lane << 20) |
           ((u64)ra << 8) | rd;
}
// TXQ Rd, Ra, handle, query, mask: op13 0xDF48; handle bits 36-48, query bits 22-27, mask 31-34.
constexpr u64 txq(u32 rd, u32 ra, u32 handle, u32 query, u32 mask) {
    return 0xDF48000000070000ull | ((u64)handle << 36) | ((u64)mask << 31) | ((u64)query << 22) |
           ((u64)ra << 8) | rd;
}
// BRX Ra, off: bits 52-63 0xE25.
constexpr u64 brx(u32 ra, i32 off) { return 0xE25000000007000Full | off24(off) | ((u64)ra << 8); }
// LDC.32 Rd, c[cb][Ra + off]: op13 0xEF90, cb bits 36-40, offset bits 20-35, size bits 48-50 = 4.
constexpr u64 ldc(u32 rd, u32 ra, u32 cb, u32 off) {
    return 0xEF94000000070000ull | ((u64)cb << 36) | ((u64)off << 20) | ((u64)ra << 8) | rd;
}

// Instruction words laid out with a scheduling word (zero) before every three instructions.
inline std::vector<u64> layout(const std::vector<u64>& ins) {
    std::vector<u64> w;
    for (u64 i : ins) {
        if (w.size() % 4 == 0) w.push_back(0x001f8000fc0007e0ull);
        w.push_back(i);
    }
    return w;
}
// pc of the n-th instruction (0-based) in that layout.
constexpr u32 pc_of(u32 n) { return 8 * (n + n / 3 + 1); }

// A stage image: graphics stages get the 128-byte prefix with the program header at byte 48.
struct Stage {
    std::vector<u8> bytes;
    u32 size = 0;  // offset of the constant data = end of the code
    u32 stage = XLAT_VERTEX;
};
inline Stage make_stage(u32 stage, const std::vector<u64>& ins, u32 colour_mask = 0xF, bool depth = false,
                        const std::vector<u32>& cdata = {}) {
    Stage s;
    s.stage = stage;
    // The program ends with a branch to itself, as compiled code does.
    std::vector<u64> all = ins;
    all.push_back(bra(-8));
    std::vector<u64> w = layout(all);
    size_t pre = stage == XLAT_COMPUTE ? 0 : 128;
    s.bytes.assign(pre + w.size() * 8 + cdata.size() * 4 + 16, 0);
    if (pre) {
        u32 h18 = colour_mask, h19 = depth ? 2 : 0;
        memcpy(&s.bytes[48 + 72], &h18, 4);
        memcpy(&s.bytes[48 + 76], &h19, 4);
    }
    memcpy(&s.bytes[pre], w.data(), w.size() * 8);
    s.size = (u32)(pre + w.size() * 8);
    if (!cdata.empty()) memcpy(&s.bytes[s.size], cdata.data(), cdata.size() * 4);
    return s;
}

inline XlatOptions glsl_opts() {
    XlatOptions o{};
    o.glsl = 1;
    return o;
}

struct Translated {
    XlatResult* r = nullptr;
    std::string text, error;
    ~Translated() { maxwell_free(r); }
    bool ok() const { return r && r->text; }
};
inline void translate(Translated& t, const Stage& s, const XlatOptions* o) {
    t.r = maxwell_translate(s.bytes.data(), s.size, s.stage, o);
    if (t.r->text) t.text = t.r->text;
    t.error = t.r->error;
}

// Compiles GLSL 460 for Vulkan 1.3 and validates the SPIR-V. Returns "" or the first error.
inline std::string compile_check(const std::string& glsl, u32 stage) {
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t o = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(o, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    shaderc_shader_kind kind = stage == XLAT_VERTEX     ? shaderc_vertex_shader
                               : stage == XLAT_FRAGMENT ? shaderc_fragment_shader
                                                        : shaderc_compute_shader;
    shaderc_compilation_result_t r = shaderc_compile_into_spv(c, glsl.data(), glsl.size(), kind, "xlat", "main", o);
    std::string err;
    if (shaderc_result_get_compilation_status(r) != shaderc_compilation_status_success) {
        err = std::string("shaderc: ") + shaderc_result_get_error_message(r);
    } else {
        spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_3);
        spv_const_binary_t bin{(const u32*)shaderc_result_get_bytes(r), shaderc_result_get_length(r) / 4};
        spv_diagnostic diag = nullptr;
        if (spvValidate(ctx, &bin, &diag) != SPV_SUCCESS)
            err = std::string("spirv-val: ") + (diag ? diag->error : "invalid");
        spvDiagnosticDestroy(diag);
        spvContextDestroy(ctx);
    }
    shaderc_result_release(r);
    shaderc_compile_options_release(o);
    shaderc_compiler_release(c);
    return err;
}

// Restores the whole switch record after a test changed it.
struct ConfigGuard {
    MaxwellConfig saved = maxwell_cfg;
    ~ConfigGuard() { maxwell_cfg = saved; }
};

inline size_t count(const std::string& s, const std::string& sub) {
    size_t n = 0;
    for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) n++;
    return n;
}

}  // namespace xt
