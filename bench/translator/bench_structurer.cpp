// Structured control flow: how long the structurer takes on a branchy 8,000-instruction shader
// (goal: under 20 ms; the reference in the same run is the same shader translated as a state
// machine), and how much faster a branchy compute program runs on lavapipe when it is
// structured than as the pc state machine (goal: at least 1.5x; both run in the same process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "asm/maxwell_asm.h"
#include "harness/compute_harness.h"
#include "translator/maxwell.h"

using namespace masm;

namespace {

using Clock = std::chrono::steady_clock;

// Nested if / else joined by SSY, break loops and counted loops, repeated to `n` instructions:
// the shape of a game's long uber-shaders.
void chunk(Program& p, int k, int work = 0) {
    Label els = p.label(), end = p.label(), out = p.label();
    for (int i = 0; i < work; i++) p.op(i % 2 ? imul32i(10, 10, 3) : iadd(10, 10, reg(2)));
    p.op(isetp(0, 7, ICmp::LT, false, 2, imm(k % 64)));
    p.ssy(end);
    p.bra(els, P(0));
    p.op(iadd32i(8, 8, (u32)k));
    p.op(imul32i(8, 8, 3));
    p.op(sync_());
    p.bind(els);
    p.op(iadd(8, 8, reg(2)));
    p.op(sync_());
    p.bind(end);
    p.op(mov32i(20, 0));
    p.pbk(out);
    Label top = p.bound_here();
    p.op(iadd32i(20, 20, 1));
    p.op(iadd(9, 9, reg(20)));
    p.op(isetp(1, 7, ICmp::GT, false, 20, reg(3)));
    p.op(brk(), P(1));
    p.bra(top);
    p.bind(out);
}

Image branchy(int insns) {
    Program p;
    p.op(s2r(0, SR_TID_X));
    p.op(imul32i(1, 0, 4));
    p.op(ldg(2, 1, 0));
    p.op(ldg(3, 1, 0x100));
    for (int k = 0; (int)(p.here() / 8) * 3 / 4 < insns; k++) chunk(p, k);
    p.op(stg(8, 1, 0x200));
    p.op(stg(9, 1, 0x300));
    p.op(exit_());
    p.const_word(0);  // constant data after the code: the size argument is the code's length
    return p.finish();
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

XlatResult* translate(const Image& img, bool structured) {
    maxwell_cfg = MaxwellConfig{};
    maxwell_cfg.glsl_structured = structured;
    maxwell_cfg.gmem_base = 0;
    maxwell_cfg.gmem_size = 0x1000;
    maxwell_cfg.const_data = img.const_ptr();
    maxwell_cfg.const_size = img.const_size();
    XlatOptions o{};
    o.glsl = 1;
    return maxwell_translate(img.data(), img.size, XLAT_COMPUTE, &o);
}

void BM_StructureBranchy8k(benchmark::State& st) {
    const Image img = branchy(8000);
    double structured_ms = 0, machine_ms = 0;
    u32 insns = 0;
    for (auto _ : st) {
        auto t0 = Clock::now();
        XlatResult* r = translate(img, true);
        structured_ms += ms_since(t0);
        insns = r->insn_count;
        if (!r->text || !r->text[0] || std::string(r->text).find("switch (pc)") != std::string::npos)
            st.SkipWithError("the branchy shader was not structured");
        maxwell_free(r);
        auto t1 = Clock::now();
        maxwell_free(translate(img, false));
        machine_ms += ms_since(t1);
    }
    const double n = (double)st.iterations();
    st.counters["insns"] = insns;
    st.counters["structured_ms"] = structured_ms / n;
    st.counters["state_machine_ms"] = machine_ms / n;
    st.counters["structured/state_machine"] = structured_ms / machine_ms;
}
BENCHMARK(BM_StructureBranchy8k)->Unit(benchmark::kMillisecond);

// A long-running branchy compute program: per thread, 300 passes of the chunks above (the state
// machine stays under its own budget of 100,000 jumps and lavapipe's 65,535 loop passes), run
// by 32 workgroups so that execution, not compilation, fills the time.
Image heavy() {
    Program p;
    p.op(s2r(0, SR_TID_X));
    p.op(imul32i(1, 0, 4));
    p.op(ldg(2, 1, 0));
    p.op(ldg(3, 1, 0x100));
    p.op(mov32i(21, 0));
    Label again = p.bound_here();
    for (int k = 0; k < 4; k++) chunk(p, k * 17);
    p.op(iadd32i(21, 21, 1));
    p.op(isetp(2, 7, ICmp::LT, false, 21, imm(300)));
    p.bra(again, P(2));
    p.op(stg(8, 1, 0x200));
    p.op(stg(9, 1, 0x300));
    p.op(exit_());
    return p.finish();
}

double run_ms(const std::string& glsl, std::vector<u32>* out) {
    xh::ComputeJob job;
    job.glsl = glsl;
    job.gmem_bytes = 0x400;
    for (u32 l = 0; l < 64; l++) job.gmem_init.push_back((l * 37 + 11) % 64);
    job.gmem_init.resize(64 + 64);
    for (u32 l = 0; l < 64; l++) job.gmem_init[64 + l] = l % 7;
    job.local_size[0] = 64;
    job.groups[0] = 32;  // every group computes the same values
    auto t = Clock::now();
    xh::ComputeResult r = xh::run_compute(job);
    double ms = ms_since(t);
    *out = r.words;
    if (!r.ok()) fprintf(stderr, "%s\n", r.error.c_str());
    return r.ok() ? ms : -1.0;
}

void BM_LavapipeStructuredVsStateMachine(benchmark::State& st) {
    std::string why;
    if (!xh::device_available(&why)) {
        st.SkipWithError(why.c_str());
        return;
    }
    const Image img = heavy();
    XlatResult* s = translate(img, true);
    XlatResult* m = translate(img, false);
    const std::string ts = s->text ? s->text : "", tm = m->text ? m->text : "";
    maxwell_free(s);
    maxwell_free(m);
    double structured_ms = 0, machine_ms = 0;
    for (auto _ : st) {
        std::vector<u32> a, b;
        double x = run_ms(ts, &a), y = run_ms(tm, &b);
        if (a != b && a.size() == b.size())
            for (size_t i = 0; i < a.size(); i++)
                if (a[i] != b[i]) {
                    fprintf(stderr, "word %zu: structured %u, state machine %u\n", i, a[i], b[i]);
                    break;
                }
        if (x < 0 || y < 0 || a != b) {
            fprintf(stderr, "runs: %.1f ms, %.1f ms; %zu and %zu words\n", x, y, a.size(), b.size());
            st.SkipWithError("a run failed or the two frames disagree");
            return;
        }
        structured_ms += x;
        machine_ms += y;
    }
    const double n = (double)st.iterations();
    st.counters["structured_ms"] = structured_ms / n;
    st.counters["state_machine_ms"] = machine_ms / n;
    st.counters["speedup"] = machine_ms / structured_ms;
}
BENCHMARK(BM_LavapipeStructuredVsStateMachine)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
