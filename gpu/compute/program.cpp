// The stage entries of an NVN program, apart from the executor's headers (both name the stages).
#include "nvn/objects.h"
#include "gpu/compute/compute.h"

const void* cs_program_stage(const NvnProgram* p, u32 stage) {
    if (!p || stage >= NVN_PROGRAM_STAGES || !(p->stage_mask >> stage & 1)) return nullptr;
    const NvnProgramStage* s = &p->stages[stage];
    return s->data ? s : nullptr;
}

u64 cs_stage_data(const void* stage) { return stage ? static_cast<const NvnProgramStage*>(stage)->data : 0; }
