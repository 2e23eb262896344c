// Random instruction words through the translator under AddressSanitizer and UBSan: every
// translation either yields text or an error, and never touches memory it does not own. Every
// GLSL text it accepts must also compile (shaderc) to SPIR-V that the validator accepts: an
// accepted program that does not compile is a fault. Crafted inputs run first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "translator/maxwell.h"
#include "xlat_test_util.h"

namespace {

bool g_compile = true;

int check_compiles(const XlatResult* r, const XlatOptions* po, u32 stage, const char* what) {
    if (!g_compile || !r->text || !po || !po->glsl) return 0;
    std::string err = xt::compile_check(r->text, stage);
    if (err.empty()) return 0;
    fprintf(stderr, "%s: accepted text does not compile: %s\n%s\n", what, err.c_str(), r->text);
    return 6;
}

// Inputs made to hit the faults found so far; each must translate (or be refused) cleanly.
int crafted() {
    using namespace xt;
    XlatOptions o{};
    o.glsl = 1;
    MaxwellConfig saved = maxwell_cfg;
    int rc = 0;
    // Code shorter than one instruction word (the copy of no words).
    for (u32 size : {0u, 4u, 7u}) {
        std::vector<u8> img(size + 1, 0);
        XlatResult* r = maxwell_translate(img.data(), size, XLAT_COMPUTE, &o);
        maxwell_free(r);
    }
    // Run-time convergence stacks: seventeen pushes, then pops down past the empty stack.
    maxwell_cfg.glsl_structured = 0;
    for (u8 vars : {0, 1}) {
        maxwell_cfg.glsl_stack_vars = vars;
        std::vector<u64> ins;
        for (int i = 0; i < 17; i++) ins.push_back(ssy(0));
        for (int i = 0; i < 18; i++) ins.push_back(SYNC);
        ins.push_back(BRK);
        ins.push_back(CONT);
        ins.push_back(EXIT);
        Stage st = make_stage(XLAT_COMPUTE, ins);
        XlatResult* r = maxwell_translate(st.bytes.data(), st.size, XLAT_COMPUTE, &o);
        if (!r->text) fprintf(stderr, "crafted stacks: refused: %s\n", r->error), rc = 7;
        if (!rc) rc = check_compiles(r, &o, XLAT_COMPUTE, "crafted stacks");
        maxwell_free(r);
    }
    // The closing branch-to-self written with offset -16 as the first word of its group: the
    // words after it (here words no decoder knows) are not part of the program.
    {
        const u64 k_unknown = 0xFFF8000000070000ull;  // no class has this opcode
        std::vector<u64> ins = {s2r(0, 33), s2r(1, 34), EXIT, bra(-16), k_unknown, k_unknown, k_unknown};
        Stage st = make_stage(XLAT_COMPUTE, ins);
        XlatResult* r = maxwell_translate(st.bytes.data(), st.size, XLAT_COMPUTE, &o);
        if (!r->text) fprintf(stderr, "crafted -16 end: refused: %s\n", r->error), rc = 8;
        if (!rc) rc = check_compiles(r, &o, XLAT_COMPUTE, "crafted -16 end");
        maxwell_free(r);
    }
    maxwell_cfg = saved;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned iters = argc > 1 ? (unsigned)atoi(argv[1]) : 20000;
    std::mt19937_64 rng(argc > 2 ? strtoull(argv[2], nullptr, 0) : 0x5EED);
    // "nocompile": translation only, for long runs (a compile costs far more than a translation).
    g_compile = !(argc > 3 && strcmp(argv[3], "nocompile") == 0);
    if (int rc = crafted()) return rc;
    // Opcode tops (bits 48-63) of every class the decoder knows, so that most words reach an
    // emitter with random fields instead of failing classification at once.
    static const u16 k_ops[] = {
        0xE330, 0xE300, 0xE240, 0xE290, 0xE2A0, 0xE2B0, 0xF0F8, 0xE350, 0xE340, 0xEF98, 0xF0F0, 0x50B0,
        0xE000, 0xEF94, 0xEFF0, 0xEFD8, 0xD200, 0xD000, 0xC038, 0xDEB8, 0xDF48, 0x5C90, 0x5080, 0x5C58,
        0x3858, 0x0800, 0x5C68, 0x1E00, 0x4980, 0x5980, 0x3280, 0x0C00, 0x5C60, 0x5BB0, 0x5800, 0x5BA0,
        0x5C98, 0x0100, 0x5CA0, 0x5CB0, 0x5CB8, 0x5CA8, 0x5C10, 0x1C00, 0x5CC0, 0x5C18, 0x1400, 0x5B60,
        0x5B50, 0x5C20, 0x5C48, 0x5C28, 0x5C40, 0x0400, 0x3C00, 0x5BE0, 0x0200, 0x5C00, 0x5BF0, 0x5100,
        0x3600, 0x5B00, 0x4E00, 0xF0C8, 0x5088, 0x5090, 0x5C30, 0x5C08, 0x5C38, 0x1F00, 0x5CE0, 0x5BC0,
        0x5BF8, 0xEED4, 0xEEDC, 0x5D10, 0x50F8, 0x5B40, 0xEF10, 0xEF50, 0xEF40, 0x5CF0, 0x5CE8, 0xE250,
        0xE260, 0xE270, 0xE280, 0x50E0, 0x50A0, 0xF0A8, 0x5098, 0x4C98, 0x7A00, 0x2A00,
    };
    const size_t nops = sizeof k_ops / sizeof k_ops[0];
    unsigned ok = 0, refused = 0;
    for (unsigned it = 0; it < iters; it++) {
        MaxwellConfig& c = maxwell_cfg;
        c = MaxwellConfig{};
        u64 sw = rng();
        c.glsl_structured = sw & 1;
        c.glsl_push = (sw >> 1) & 1;
        c.glsl_stack_vars = (sw >> 2) & 1;
        c.glsl_fast_minmax = (sw >> 3) & 1;
        c.glsl_quad_deriv = (sw >> 4) & 1;
        c.glsl_tint_branch = (sw >> 5) & 1;
        c.gmem_chunk_shift = ((sw >> 6) & 1) ? 20 + (u32)((sw >> 7) % 12) : 0;
        c.gmem_lazy = (sw >> 11) & 1;
        c.gmem_mirror = (sw >> 12) & 1;
        c.gmem_size = 1ull << (20 + (sw >> 13) % 14);
        c.push_cap = (i32)((sw >> 17) % 70) - 2;
        c.push_base = (u32)((sw >> 24) % 64) * 4;
        c.env_save_msl = (sw >> 30) & 1;
        c.env_brx_all_labels = (sw >> 31) & 1;
        c.env_static_stacks = (int)((sw >> 32) % 3) - 1;
        c.env_structure = (int)((sw >> 34) % 3) - 1;
        c.env_structure_brx = MAXWELL_ENV_ABSENT;
        c.env_exact_h2f = (sw >> 36) & 1;
        c.env_push_cb = MAXWELL_ENV_ABSENT;
        c.env_push_vs = MAXWELL_ENV_ABSENT;
        c.env_inline_c1 = (int)((sw >> 37) % 3) - 1;

        u32 stage = (u32[]){XLAT_VERTEX, XLAT_FRAGMENT, XLAT_COMPUTE}[rng() % 3];
        size_t nwords = 1 + rng() % 96;
        size_t pre = stage == XLAT_COMPUTE ? 0 : 128;
        size_t cwords = rng() % 300;
        // Exactly sized heap buffers so that any read past the code or the data is caught.
        std::vector<u8> img(pre + nwords * 8);
        for (size_t i = 0; i < pre; i++) img[i] = (u8)rng();
        for (size_t i = 0; i < nwords; i++) {
            u64 w = rng();
            if (rng() % 8) {
                w = (w & 0x0000FFFFFFFFFFFFull) | ((u64)k_ops[rng() % nops] << 48);
                if (rng() % 2) w = (w & ~(0xFull << 16)) | (7ull << 16);
                if (rng() % 4 == 0) w &= ~0xFF00ull, w |= 0xFF00;  // Ra = RZ
                if (rng() % 4 == 0) w = (w & ~(0xFFFFFFull << 20)) | ((u64)((rng() % 64) * 8 - 256) & 0xFFFFFF) << 20;
            }
            memcpy(&img[pre + i * 8], &w, 8);
        }
        std::vector<u32> cdata(cwords);
        for (u32& v : cdata) v = rng() % 4 ? (u32)(rng() % 512) * 8 : (u32)rng();
        c.const_data = cdata.empty() ? nullptr : cdata.data();
        c.const_size = (u32)cdata.size() * 4;
        XlatOptions o{};
        for (u8& b : o.attr_type) b = (u8)(rng() % 4);
        for (u8& b : o.out_type) b = (u8)(rng() % 4);
        o.flip_x = rng() & 1;
        o.flip_y = rng() & 1;
        o.remap_depth = rng() & 1;
        o.vs_out_mask = (u32)rng();
        o.glsl = rng() % 8 != 0;
        const XlatOptions* po = rng() % 16 ? &o : nullptr;
        XlatResult* r = maxwell_translate(img.data(), (u32)img.size(), stage, po);
        if (!r) return 2;
        if (r->text) {
            ok++;
            if (strlen(r->text) == 0 && po && po->glsl) {
                fprintf(stderr, "iteration %u: empty GLSL text\n", it);
                return 3;
            }
        } else {
            refused++;
            if (r->error[0] == 0) {
                fprintf(stderr, "iteration %u: refused without an error text\n", it);
                return 4;
            }
        }
        if (memchr(r->error, 0, sizeof r->error) == nullptr) return 5;
        char what[48];
        snprintf(what, sizeof what, "iteration %u", it);
        if (int rc = check_compiles(r, po, stage, what)) return rc;
        maxwell_free(r);
    }
    printf("fuzz_xlat: %u translations, %u translated, %u refused\n", iters, ok, refused);
    return 0;
}
