// Comparison of two pipeline keys, field by field, for the reports of pipelines met at draw time.
#include <cstddef>
#include <cstring>

#include "plat/log.h"
#include "gpu/draw/parts.h"
#include "gpu/pipelines/pipes.h"

namespace {

constexpr u32 TARGETS = 8, ATTRS = 32, BINDINGS = 17;

int ready_of(const ShaderProgram* p) { return p ? (int)p->state.load(std::memory_order_relaxed) : -1; }

struct Diff {
    RtText text;
    bool describe;
    u32 n = 0;
    // Counts a differing field; true when it is to be described.
    bool hit(bool differs) {
        n += differs;
        return differs && describe;
    }
};

void fields(Diff& d, const PipelineKey* a, const PipelineKey* b) {
    // Programs count only in a described comparison: a prepared pipeline has its own program.
    if (d.describe && d.hit(a->program != b->program))
        d.text.add(" program %p/%p (ready %d/%d);", (void*)a->program, (void*)b->program, ready_of(a->program),
                   ready_of(b->program));
    if (d.hit(a->ncolors != b->ncolors)) d.text.add(" ncolor %u/%u;", a->ncolors, b->ncolors);
    for (u32 i = 0; i < TARGETS; i++) if (d.hit(a->colors[i] != b->colors[i])) d.text.add(" color%u %d/%d;", i, (int)a->colors[i], (int)b->colors[i]);
    if (d.hit(a->depth != b->depth)) d.text.add(" depth %d/%d;", (int)a->depth, (int)b->depth);
    if (d.hit(a->stencil != b->stencil)) d.text.add(" stencil %d/%d;", (int)a->stencil, (int)b->stencil);
    if (d.hit(a->samples != b->samples)) d.text.add(" samples %u/%u;", a->samples, b->samples);
    if (d.hit(a->attr_mask != b->attr_mask)) d.text.add(" attr_mask %#x/%#x;", a->attr_mask, b->attr_mask);
    for (u32 i = 0; i < ATTRS; i++) {
        if (d.hit(a->attr_fmt[i] != b->attr_fmt[i])) d.text.add(" attr%u fmt %u/%u;", i, a->attr_fmt[i], b->attr_fmt[i]);
        if (d.hit(a->attr_off[i] != b->attr_off[i])) d.text.add(" attr%u off %u/%u;", i, a->attr_off[i], b->attr_off[i]);
        if (d.hit(a->attr_stream[i] != b->attr_stream[i])) d.text.add(" attr%u bind %u/%u;", i, a->attr_stream[i], b->attr_stream[i]);
    }
    if (d.hit(a->stream_mask != b->stream_mask)) d.text.add(" streams %#x/%#x;", a->stream_mask, b->stream_mask);
    for (u32 i = 0; i < BINDINGS; i++) {
        if (d.hit(a->strides[i] != b->strides[i])) d.text.add(" stride%u %u/%u;", i, a->strides[i], b->strides[i]);
        if (d.hit(a->divisors[i] != b->divisors[i])) d.text.add(" divisor%u %u/%u;", i, a->divisors[i], b->divisors[i]);
    }
    for (u32 i = 0; i < TARGETS; i++) {
        if (d.hit(memcmp(a->blend[i], b->blend[i], sizeof a->blend[i]) != 0)) d.text.add(" blend%u differs;", i);
        if (d.hit(a->write_masks[i] != b->write_masks[i])) d.text.add(" write_mask%u %#x/%#x;", i, a->write_masks[i], b->write_masks[i]);
    }
    if (d.hit(a->blend_mask != b->blend_mask)) d.text.add(" blend_on %#x/%#x;", a->blend_mask, b->blend_mask);
    if (d.hit(a->a2c != b->a2c)) d.text.add(" a2c %u/%u;", a->a2c, b->a2c);
    if (d.hit(a->topo != b->topo)) d.text.add(" topo %u/%u;", a->topo, b->topo);
    if (d.hit(a->fill != b->fill)) d.text.add(" fill %u/%u;", a->fill, b->fill);
}

}  // namespace

u32 pk_diff(const PipelineKey* a, const PipelineKey* b, char* text, size_t size) {
    Diff d{RtText{text, text ? size : 0}, text != nullptr};
    if (text && size) text[0] = 0;
    fields(d, a, b);
    if (d.n) return d.n;
    // Nothing a field names differs; any other byte (recolour, padding) still tells keys apart.
    const u8* pa = reinterpret_cast<const u8*>(a);
    const u8* pb = reinterpret_cast<const u8*>(b);
    size_t from = d.describe ? 0 : offsetof(PipelineKey, colors);
    for (size_t i = from; i < sizeof(PipelineKey); i++) if (d.hit(pa[i] != pb[i])) d.text.add(" byte %zu %02x/%02x;", i, pa[i], pb[i]);
    return d.n;
}
