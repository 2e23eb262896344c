// The executor's reset between boots of the game: every memo keyed by guest addresses or by the
// old boot's objects is emptied, so the next boot never finds a program, pipeline, descriptor set
// or guest-memory import of the previous one.
#include "runtime/nvn/vulkan/compute.h"
#include "runtime/nvn/vulkan/draw.h"
#include "runtime/nvn/vulkan/draw_program.h"
#include "runtime/nvn/vulkan/exec.h"
#include "runtime/nvn/vulkan/gmem.h"
#include "runtime/nvn/vulkan/stage.h"
#include "runtime/nvn/vulkan/vcache.h"

void vk_exec_reset() {
    draw_programs_reset();
    pipe_table_reset();
    stage_reset();
    cs_table_reset();
    gmem_reset();
    vcache_reset();
    draw_vertex_reset();
    st_defaults();
}
