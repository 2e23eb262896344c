// The executor's reset between boots of the game: every memo keyed by guest addresses or by the
// old boot's objects is emptied, so the next boot never finds a program, pipeline, descriptor set
// or guest-memory import of the previous one.
#include "gpu/compute/compute.h"
#include "gpu/draw/draw.h"
#include "gpu/draw/program.h"
#include "gpu/exec/exec.h"
#include "gpu/gmem/gmem.h"
#include "gpu/exec/stage.h"
#include "gpu/gmem/vcache.h"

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
