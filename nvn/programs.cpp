// NVN programs: which stage each of the game's precompiled shader binaries belongs to and where
// its code and control section lie. Nothing is compiled or copied here; the binaries stay in the
// game's memory and are read when the program is first used.
#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "guest/hle/hle.h"
#include "plat/log.h"
#include "nvn/objects.h"
#include "nvn/seams.h"

#define LOG_AREA "[nvn] "

namespace {

constexpr u32 SHADER_MAGIC = 0x12345678;
constexpr u64 SHADER_TYPE_WORD_AT = 48;
constexpr u32 SHADER_TYPE_SHIFT = 10, SHADER_TYPE_MASK = 0xF;
constexpr u64 CONTROL_CODE_SIZE_AT = 0x700, CONTROL_SECOND_SIZE_AT = 0x6fc;
// Stage number of each header type 1..5.
const u32 k_stage_of_type[5] = {0, 3, 4, 2, 1};

constexpr u64 SHADER_DATA_STRIDE = 16, SHADER_DATA_EXT_STRIDE = 24;

// What one stage can hold: code of a header (256 bytes at most) and 65536 instruction words, the
// most the translator reads, and constants of one constant buffer (64 KiB). Larger size words
// are damage, and would have every use hash gigabytes.
constexpr u32 STAGE_CODE_MAX = 256 + 65536 * 8, STAGE_CONST_MAX = 0x10000;

std::atomic<bool> g_refusal_logged{false};

u32 read32(u64 addr) {
    u32 v;
    memcpy(&v, reinterpret_cast<const void*>(addr), 4);
    return v;
}

// The stage a binary belongs to by its header; binaries without a graphics header are compute.
u32 stage_of(u64 data) {
    if (!nvn_guest_span_ok(data, SHADER_TYPE_WORD_AT + 4) || read32(data) != SHADER_MAGIC) return NVN_STAGE_COMPUTE;
    u32 type = (read32(data + SHADER_TYPE_WORD_AT) >> SHADER_TYPE_SHIFT) & SHADER_TYPE_MASK;
    return type >= 1 && type <= 5 ? k_stage_of_type[type - 1] : NVN_STAGE_COMPUTE;
}

NvnProgramStage stage_entry(u64 data, u64 control) {
    NvnProgramStage e{stage_of(data), data, control, 0, 0};
    if (nvn_guest_span_ok(control, CONTROL_CODE_SIZE_AT + 4)) {
        e.code_size = read32(control + CONTROL_CODE_SIZE_AT);
        e.second_size = read32(control + CONTROL_SECOND_SIZE_AT);
    } else {
        // A control section the game does not own: the stage keeps no code rather than reading
        // host memory.
        RT_LOG_CAPPED(16, LOG_AREA "shader control section %llx is not the game's memory: stage %u has no code\n",
                      (unsigned long long)control, e.stage);
    }
    e.code_size = std::min(e.code_size, STAGE_CODE_MAX);
    e.second_size = std::min(e.second_size, STAGE_CONST_MAX);
    return e;
}

// The stage's code and constants lie in the game's memory, as every later reader takes them (a
// code size of 0 is read as NVN_STAGE_CODE_UNSTATED bytes). A null address is no code at all.
bool code_in_game_memory(const NvnProgramStage& e) {
    if (!e.data) return true;
    u64 code = e.code_size ? e.code_size : NVN_STAGE_CODE_UNSTATED;
    if (nvn_guest_span_ok(e.data, code + e.second_size)) return true;
    if (!g_refusal_logged.exchange(true))
        rt_log(LOG_AREA "shader code at %llx (%u + %u bytes) is not the game's memory: stage %u refused\n",
               (unsigned long long)e.data, e.code_size, e.second_size, e.stage);
    return false;
}

void set_shaders(GuestCpu* cpu, u64 stride, const char* call) {
    NvnProgram* p = reinterpret_cast<NvnProgram*>(nvn_object_record(cpu->x[0], call));
    i32 count = (i32)cpu->x[1];
    u64 array = cpu->x[2];
    cpu->x[0] = 1;
    if (!p) return;
    *p = NvnProgram{};
    if (count <= 0) return;
    nvn_guest_check(array, (u64)count * stride, call);
    for (i32 i = 0; i < count; i++) {
        const u64* el = reinterpret_cast<const u64*>(array + (u64)i * stride);
        NvnProgramStage e = stage_entry(el[0], el[1]);
        if (!code_in_game_memory(e)) {
            // As if the game had given no binary for the stage: nothing reads code that is not its.
            p->stages[e.stage] = NvnProgramStage{};
            p->stage_mask &= ~(1u << e.stage);
            continue;
        }
        p->stages[e.stage] = e;
        p->stage_mask |= 1u << e.stage;
    }
}

int hle_nvnProgramInitialize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnProgramInitialize");
    *object = reinterpret_cast<u64>(nvn_alloc_record(sizeof(NvnProgram), "a program"));
    cpu->x[0] = 1;
    return 0;
}
int hle_nvnProgramFinalize(GuestCpu* cpu) {
    u64* object = nvn_guest_obj<u64>(cpu->x[0], "nvnProgramFinalize");
    interp_free_begin(2, 0);
    nvn_free_record(reinterpret_cast<NvnProgram*>(*object));
    *object = 0;
    interp_free_end();
    return 0;
}
int hle_nvnProgramSetShaders(GuestCpu* cpu) {
    set_shaders(cpu, SHADER_DATA_STRIDE, "nvnProgramSetShaders");
    return 0;
}
int hle_nvnProgramSetShadersExt(GuestCpu* cpu) {
    set_shaders(cpu, SHADER_DATA_EXT_STRIDE, "nvnProgramSetShadersExt");
    return 0;
}

}  // namespace

HLE_IMPL("nvnProgramInitialize", hle_nvnProgramInitialize);
HLE_IMPL("nvnProgramFinalize", hle_nvnProgramFinalize);
HLE_IMPL("nvnProgramSetShaders", hle_nvnProgramSetShaders);
HLE_IMPL("nvnProgramSetShadersExt", hle_nvnProgramSetShadersExt);
HLE_IMPL("nvnProgramSetSubroutineLinkage", nvn_answer_one);
HLE_IMPL("nvnProgramSetSampleShading", nvn_nothing);
HLE_IMPL("nvnProgramSetDebugLabel", nvn_nothing);
