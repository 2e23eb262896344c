// What the draw path tells shader preparation: the pipeline-key record of the current state, and
// the report of draws whose pipeline was not prepared ahead of play.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "plat/log.h"
#include "nvn/nvn.h"
#include "nvn/objects.h"
#include "gpu/compute/compute.h"
#include "gpu/draw/parts.h"
#include "gpu/exec/exec.h"
#include "gpu/pipelines/pipes.h"
#include "gpu/shaders/prep.h"

// Flattens the executor state into a zeroed ShaderRec, with targets_into handling the attachments,
// and compares a draw's PipelineKey with the prepared pipelines that have the same shader hashes.
// The comparison walks the preparation tables under prep_lock, picks the key with the fewest
// differing fields and logs it beside the caller's record. The environment switch is read on the
// first query and kept in g_prep_check.
#define LOG_AREA "[prepcheck] "

namespace {

constexpr size_t REC_LINE = 2048;
constexpr u32 MS_ALPHA_TO_COVERAGE_AT = 12;
constexpr u32 POLYGON_MODE_AT = 2;
constexpr u32 POLYGON_MODE_LINE = 1;

// -1 until the environment is read, then 0 or 1.
int g_prep_check = -1;

u32 word_at(const u8* p) {
    u32 w;
    memcpy(&w, p, 4);
    return w;
}

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// Relies on the caller having zeroed the record: an unbound colour slot is skipped but still
// counted in nc, so its format, view, mask and blend fields stay 0.
void targets_into(ShaderRec* r) {
    r->nc = (u8)min_u32(st.rt.ncolor, SHADER_REC_TARGETS);
    r->n = 1;
    bool any = false;
    for (u32 i = 0; i < r->nc; i++) {
        const NvnTexture* t = st.rt.color[i];
        if (!t) continue;
        any = true;
        r->colors[i] = t->format;
        if (st.rt.color_has_view[i] && (word_at(st.rt.color_view[i]) & NVN_VIEW_FLAG_FORMAT))
            r->views[i] = word_at(st.rt.color_view[i] + NVN_VIEW_FORMAT_AT);
        if (t->samples >= 2) r->n = t->samples;
        // Four mask bits per target: target 1 keeps bits 4 to 7 (0xF0) of the channel mask.
        r->m |= (15u << 4 * i) & st.channel_mask;
        // Blend words are copied only for targets that really blend, so leftover blend state of
        // the others does not make records differ. Integer formats count as not blending.
        if ((st.color_state[0] >> i & 1) && !shader_format_is_integer(t->format)) {
            r->b |= (u8)(1u << i);
            memcpy(r->B[i], st.blend[i], 8);
        }
    }
    const NvnTexture* d = st.rt.depth;
    r->d = d ? d->format : 0;
    // The depth target decides the sample count only when no colour target is bound.
    if (!any && d && d->samples >= 2) r->n = d->samples;
}

}  // namespace

u32 rec_from_state(ShaderRec* r, bool mirror, u32 nvn_mode) {
    memset(r, 0, sizeof *r);
    r->kind = 'G';
    r->vs = shader_stage_hash(cs_program_stage(st.program, NVN_STAGE_VERTEX));
    r->fs = shader_stage_hash(cs_program_stage(st.program, NVN_STAGE_FRAGMENT));
    // Bit 0 is window origin 0, bit 1 depth mode 0, bit 2 mirror: all three give 7.
    r->f = (u8)((nvn_window_origin() == 0 ? 1 : 0) | (nvn_depth_mode() == 0 ? 2 : 0) | (mirror ? 4 : 0));
    r->na = (u8)min_u32(st.nvertex_attrib, SHADER_REC_ATTRS);
    for (u32 i = 0; i < r->na; i++) r->attrs[i] = word_at(st.vertex_attrib[i]);
    r->ns = (u8)min_u32(st.nvertex_stream, SHADER_REC_STREAMS);
    for (u32 i = 0; i < r->ns; i++) {
        r->streams[i][0] = word_at(st.vertex_stream[i]);
        r->streams[i][1] = word_at(st.vertex_stream[i] + 4);
    }
    targets_into(r);
    r->k = st.multisample[MS_ALPHA_TO_COVERAGE_AT] ? 1 : 0;
    r->t = shader_topo_class(nvn_mode);
    r->p = st.polygon[POLYGON_MODE_AT] != POLYGON_MODE_LINE;
    return r->t;
}

bool prep_check_on() {
    if (g_prep_check < 0) {
        const char* e = getenv("YQVUZURA_PREP_CHECK");
        // atoi makes text without a leading number count as off, like 0.
        g_prep_check = e && atoi(e) != 0;
    }
    return g_prep_check != 0;
}

void prep_check(const PipelineKey* key, ShaderHash vs, ShaderHash fs, const ShaderRec* rec) {
    char line[REC_LINE];
    shader_rec_format(rec, line, sizeof line);
    int programs = 0, pipes = 0;
    char diff[REC_LINE] = " (none)";
    {
        std::lock_guard<std::mutex> lock(prep_lock);
        for (size_t i = 0; i < prep_progs.cap; i++) {
            const ShaderProgram* p = static_cast<const ShaderProgram*>(prep_progs.slots[i].rec);
            if (prep_progs.slots[i].key && p && p->vhash == vs && p->fhash == fs) programs++;
        }
        const PipelineRecord* closest = nullptr;
        u32 fewest = 0;
        for (size_t i = 0; i < prep_pipes.cap; i++) {
            const PipelineRecord* r = static_cast<const PipelineRecord*>(prep_pipes.slots[i].rec);
            const ShaderProgram* p = prep_pipes.slots[i].key && r ? r->key.program : nullptr;
            if (!p || p->vhash != vs || p->fhash != fs) continue;
            pipes++;
            // Without a text buffer pk_diff only counts; on a tie the earlier slot stays the
            // closest.
            u32 n = pk_diff(&r->key, key, nullptr, 0);
            if (!closest || n < fewest) closest = r, fewest = n;
        }
        // Described while the lock is still held, since closest points at a record of the shared
        // table.
        if (closest) pk_diff(&closest->key, key, diff, sizeof diff);
        // Equal keys leave the text empty, which would end the log line without an answer.
        if (closest && !diff[0]) snprintf(diff, sizeof diff, " (none)");
    }
    const ShaderProgram* drawn = key->program;
    bool prepared = drawn && drawn->vhash == vs && drawn->fhash == fs && vs;
    rt_log(LOG_AREA "%016llx %016llx: program %s (%d prepared with these shaders), %d prepared pipelines, closest "
                    "differs (prepared/draw) in:%s\n" LOG_AREA "  draw: %s\n",
           (unsigned long long)vs, (unsigned long long)fs, prepared ? "prepared" : "not prepared", programs, pipes, diff,
           line);
}
