// Flow-control differential tests: assembled compute programs with divergent branches, loops,
// break and continue stacks, jump tables and early exits are translated, run on lavapipe over 64
// threads, and every thread's stores are compared with a small reference model of the same code
// (flow_interp.h). Each program runs under every switch combination that changes the shape of
// the translated control flow: run-time stacks as arrays or as variables, stacks resolved at
// translation time, structured output, and jump tables ignored in favour of labelling every word.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flow_interp.h"
#include "xlat_ops_util.h"

using namespace masm;

namespace {

constexpr u32 kLanes = 64;
// Guest window from address 0: two input words and three output words per thread.
constexpr u32 IN0 = 0x000, IN1 = 0x100, OUT0 = 0x400, OUT1 = 0x500, OUT2 = 0x600;
constexpr u32 kWindow = 0x800;
constexpr u32 kUnwritten = 0xDEADBEEFu;
constexpr u32 kStuckLane = 5;

u32 in0_of(u32 lane) { return (lane * 37 + 11) % 64; }
u32 in1_of(u32 lane) { return (lane * 7) % 5; }

std::vector<u32> initial_window() {
    std::vector<u32> g(kWindow / 4, 0);
    for (u32 l = 0; l < kLanes; ++l) {
        g[IN0 / 4 + l] = in0_of(l);
        g[IN1 / 4 + l] = in1_of(l);
        g[OUT0 / 4 + l] = g[OUT1 / 4 + l] = g[OUT2 / 4 + l] = kUnwritten;
    }
    return g;
}

// Path trace: r8 = r8 * 31 + m, so the order of the blocks a thread ran shows in its result.
void mark(Program& p, u32 m) {
    p.op(imul32i(8, 8, 31));
    p.op(iadd32i(8, 8, m));
}

// r0 = thread id, r1 = its byte offset, r2 = in0, r3 = in1; r8 (trace), r9, r10 start at 0.
void prologue(Program& p) {
    p.op(s2r(0, SR_TID_X));
    p.op(imul32i(1, 0, 4));
    p.op(ldg(2, 1, IN0));
    p.op(ldg(3, 1, IN1));
    p.op(mov32i(8, 0));
    p.op(mov32i(9, 0));
    p.op(mov32i(10, 0));
}

void store_results(Program& p) {
    p.op(stg(8, 1, OUT0));
    p.op(stg(9, 1, OUT1));
    p.op(stg(10, 1, OUT2));
}

// ---------------------------------------------------------------------------------------------
// The programs. Each builds the part between the prologue and the final stores and EXIT.

// Divergent if / else joined by SSY / SYNC.
void if_else(Program& p) {
    Label els = p.label(), end = p.label();
    p.op(isetp(0, 7, ICmp::LT, false, 2, imm(32)));
    p.ssy(end);
    p.bra(els, P(0));
    mark(p, 1);
    p.op(iadd32i(9, 2, 100));
    p.op(sync_());
    p.bind(els);
    mark(p, 2);
    p.op(iadd(9, 2, reg(0)));
    p.op(sync_());
    p.bind(end);
    mark(p, 3);
}

// An if inside the then-branch (left early by a guarded SYNC) and an if / else inside the else.
void nested_if(Program& p) {
    Label els = p.label(), end = p.label(), j1 = p.label(), j2 = p.label(), in = p.label();
    p.op(isetp(0, 7, ICmp::LT, false, 2, imm(32)));
    p.op(isetp(1, 7, ICmp::EQ, false, 3, imm(2)));
    p.op(isetp(2, 7, ICmp::GE, false, 2, imm(48)));
    p.ssy(end);
    p.bra(els, !P(0));
    mark(p, 1);
    p.ssy(j1);
    p.op(sync_(), !P(1));
    mark(p, 2);
    p.op(sync_());
    p.bind(j1);
    mark(p, 3);
    p.op(sync_());
    p.bind(els);
    p.ssy(j2);
    p.bra(in, P(2));
    mark(p, 4);
    p.op(sync_());
    p.bind(in);
    mark(p, 5);
    p.op(iadd32i(10, 0, 7));
    p.op(sync_());
    p.bind(j2);
    mark(p, 6);
    p.op(sync_());
    p.bind(end);
    mark(p, 7);
}

// A loop left by BRK after a per-thread number of trips (in0, at least 1, at most 40).
void break_loop(Program& p) {
    Label loop = p.label(), after = p.label();
    p.pbk(after);
    p.bind(loop);
    p.op(brk(28));  // condition test 28: never taken
    p.op(iadd32i(9, 9, 1));
    mark(p, 1);
    p.op(isetp(0, 7, ICmp::GE, false, 9, reg(2)));
    p.op(brk(), P(0));
    p.op(isetp(1, 7, ICmp::GE, false, 9, imm(40)));
    p.op(brk(), P(1));
    p.bra(loop);
    p.bind(after);
    mark(p, 2);
}

// Twelve trips; CONT skips the sum on the trip whose counter equals in1.
void continue_loop(Program& p) {
    Label top = p.label(), out = p.label();
    p.pbk(out);
    p.pcnt(top);
    p.bind(top);
    p.op(isetp(0, 7, ICmp::GE, false, 9, imm(12)));
    p.op(brk(), P(0));
    p.op(iadd32i(9, 9, 1));
    p.op(isetp(1, 7, ICmp::EQ, false, 9, reg(3)));
    p.op(cont(), P(1));
    p.op(cont(28));  // never taken
    p.op(iadd(10, 10, reg(9)));
    mark(p, 1);
    p.op(cont());
    p.bind(out);
    mark(p, 2);
}

// An outer loop of in1 + 1 trips around an inner loop with break, continue and an if / else.
void nested_loops(Program& p) {
    Label outer = p.label(), outer_end = p.label(), inner = p.label(), inner_end = p.label();
    Label then = p.label(), join = p.label();
    p.pbk(outer_end);
    p.bind(outer);
    p.op(isetp(0, 7, ICmp::GT, false, 9, reg(3)));
    p.op(brk(), P(0));
    p.op(mov32i(11, 0));
    p.pbk(inner_end);
    p.pcnt(inner);
    p.bind(inner);
    p.op(iadd32i(11, 11, 1));
    p.op(isetp(1, 7, ICmp::GT, false, 11, imm(6)));
    p.op(brk(), P(1));
    p.op(isetp(2, 7, ICmp::EQ, false, 11, reg(9)));
    p.op(cont(), P(2));
    p.ssy(join);
    p.op(iadd(12, 11, reg(9)));
    p.op(isetp(3, 7, ICmp::LT, false, 12, reg(2)));
    p.bra(then, P(3));
    mark(p, 1);
    p.op(sync_());
    p.bind(then);
    mark(p, 2);
    p.op(iadd(10, 10, reg(11)));
    p.op(sync_());
    p.bind(join);
    p.op(cont());
    p.bind(inner_end);
    p.op(iadd32i(9, 9, 1));
    mark(p, 3);
    p.bra(outer);
    p.bind(outer_end);
    mark(p, 4);
}

// Branches without stacks: a backward loop, a forward skip with a negated guard, a branch whose
// target is a scheduling word, and branches that never run.
void plain_branches(Program& p) {
    const u32 top = p.here();
    Label back = p.bound_here(), skip = p.label();
    p.op(iadd32i(9, 9, 1));
    mark(p, 1);
    p.op(isetp(0, 7, ICmp::LT, false, 9, reg(3)));
    p.bra(back, P(0));
    p.op(isetp(1, 7, ICmp::GE, false, 2, imm(20)));
    p.bra(skip, !P(1));
    mark(p, 2);
    p.op(iadd32i(10, 2, 5));
    p.bind(skip);
    // Never taken: condition test 28, and the never-true guard !PT. Either would restart the
    // program and run it into the iteration budget.
    p.op(bra_rel(static_cast<i32>(top) - static_cast<i32>(p.here() + 8), 28));
    p.op(bra_rel(static_cast<i32>(top) - static_cast<i32>(p.here() + 8)), !masm::PT);
    // A target on a scheduling word lands on the instruction after it.
    const u32 at = p.here();
    const u32 sched = (at / 32 + 2) * 32;
    p.op(bra_rel(static_cast<i32>(sched) - static_cast<i32>(at + 8)));
    while (p.here() < sched + 8) p.op(iadd32i(10, 10, 1000));
    mark(p, 3);
}

// A jump table in constant buffer 1 indexed by in1, inside an SSY region.
void brx_table(Program& p) {
    Label at = p.label(), join = p.label(), c0 = p.label(), c1 = p.label(), c2 = p.label(), c3 = p.label();
    const u32 table = p.jump_table(at, {c0, c1, c2, c3, c1});
    p.op(imul32i(5, 3, 4));
    p.ssy(join);
    p.op(ldc(6, 5, 1, table));
    p.bind(at);
    p.brx(6);
    p.bind(c0);
    mark(p, 10);
    p.op(sync_());
    p.bind(c1);
    mark(p, 11);
    p.op(sync_());
    p.bind(c2);
    mark(p, 12);
    p.op(iadd32i(10, 2, 1));
    p.op(sync_());
    p.bind(c3);
    mark(p, 13);
    p.op(sync_());
    p.bind(join);
    mark(p, 14);
}

// The same kind of table, but the register is changed after the load, so the table cannot be
// found and every word becomes a jump target. The entry for in1 = 4 points past the program:
// those threads end at the jump.
void brx_unresolved(Program& p) {
    Label at = p.label(), join = p.label(), c0 = p.label(), c1 = p.label(), c2 = p.label(), c3 = p.label();
    const u32 table = p.jump_table(at, {c0, c1, c2, c3});
    p.const_word(0x10000);
    p.op(imul32i(5, 3, 4));
    p.op(ldc(6, 5, 1, table));
    p.op(iadd32i(6, 6, 0));
    p.op(stg(0, 1, OUT2));  // shows that the threads that end at the jump got this far
    p.bind(at);
    p.brx(6);
    p.bind(c0);
    mark(p, 20);
    p.bra(join);
    p.bind(c1);
    mark(p, 21);
    p.bra(join);
    p.bind(c2);
    mark(p, 22);
    p.bra(join);
    p.bind(c3);
    mark(p, 23);
    p.bind(join);
    mark(p, 24);
}

// EXIT inside a loop (after storing) for in1 = 1..3, and at the top level for in0 < 8.
void early_exit(Program& p) {
    Label loop = p.label(), noexit = p.label(), after = p.label();
    p.pbk(after);
    p.bind(loop);
    p.op(iadd32i(9, 9, 1));
    mark(p, 1);
    p.op(isetp(0, 7, ICmp::EQ, false, 9, reg(3)));
    p.bra(noexit, !P(0));
    p.op(stg(8, 1, OUT0));
    p.op(stg(9, 1, OUT1));
    p.op(exit_());
    p.bind(noexit);
    p.op(isetp(1, 7, ICmp::GE, false, 9, imm(3)));
    p.op(brk(), P(1));
    p.bra(loop);
    p.bind(after);
    mark(p, 2);
    p.op(stg(8, 1, OUT2));
    p.op(isetp(2, 7, ICmp::LT, false, 2, imm(8)));
    p.op(exit_(), P(2));
    mark(p, 3);
}

// Pushes ignore their guard: the SSY is pushed where p0 is false too, and both arms pop it.
// Flow words with condition test 28 or the guard !PT never run.
void guarded_push(Program& p) {
    Label b = p.label(), end = p.label();
    p.op(isetp(0, 7, ICmp::LT, false, 2, imm(32)));
    p.ssy(end, P(0));
    p.op(sync_(28));
    p.op(exit_(28));
    p.op(exit_(), !masm::PT);
    p.bra(b, P(0));
    mark(p, 1);
    p.op(sync_());
    p.bind(b);
    mark(p, 2);
    p.op(sync_());
    p.bind(end);
    mark(p, 3);
}

// One thread branches back forever; it stores its trip count on every trip.
void stuck_branch(Program& p) {
    p.op(isetp(0, 7, ICmp::EQ, false, 0, imm(kStuckLane)));
    Label spin = p.bound_here();
    p.op(iadd32i(9, 9, 1));
    p.op(stg(9, 1, OUT1));
    p.bra(spin, P(0));
    mark(p, 1);
}

// One thread never breaks out of a CONT loop.
void stuck_continue(Program& p) {
    Label top = p.label(), out = p.label();
    p.op(isetp(1, 7, ICmp::NE, false, 0, imm(kStuckLane)));
    p.pbk(out);
    p.pcnt(top);
    p.bind(top);
    p.op(iadd32i(9, 9, 1));
    p.op(stg(9, 1, OUT1));
    p.op(brk(), P(1));
    p.op(cont());
    p.bind(out);
    mark(p, 1);
}

struct FlowProgram {
    const char* name;
    void (*build)(Program&);
    bool resolves;   // the stacks can be resolved at translation time
    bool has_brx;
    bool stuck;      // thread kStuckLane never leaves its loop
};

const FlowProgram kPrograms[] = {
    {"IfElse", if_else, true, false, false},
    {"NestedIf", nested_if, true, false, false},
    {"BreakLoop", break_loop, true, false, false},
    {"ContinueLoop", continue_loop, true, false, false},
    {"NestedLoops", nested_loops, true, false, false},
    {"PlainBranches", plain_branches, true, false, false},
    {"BrxTable", brx_table, true, true, false},
    {"BrxUnresolved", brx_unresolved, false, true, false},
    {"EarlyExit", early_exit, true, false, false},
    {"GuardedPush", guarded_push, true, false, false},
    {"StuckBranch", stuck_branch, true, false, true},
    {"StuckContinue", stuck_continue, true, false, true},
};

Image assemble_flow(const FlowProgram& fp) {
    Program p(Program::Kind::Compute);
    prologue(p);
    fp.build(p);
    store_results(p);
    p.op(exit_());
    return p.finish();
}

std::vector<u32> reference_window(const Image& img, std::vector<flowref::End>* ends = nullptr) {
    const flowref::Code code =
        flowref::load(std::vector<u8>(img.bytes.begin() + img.code_offset, img.bytes.end()), img.size, img.const_data);
    std::vector<u32> g = initial_window();
    for (u32 l = 0; l < kLanes; ++l) {
        flowref::LaneResult r = flowref::run_lane(code, l, g);
        if (ends) ends->push_back(r.end);
    }
    return g;
}

// ---------------------------------------------------------------------------------------------
// Switch combinations.

struct FlowConfig {
    const char* name;
    u8 structured;
    u8 stack_vars;
    int static_stacks;  // YQVUZURA_VK_STATIC_STACKS: MAXWELL_ENV_ABSENT or a value
    int brx_all_labels; // YQVUZURA_BRX_ALL_LABELS
};

constexpr int kAbsent = MAXWELL_ENV_ABSENT;
const FlowConfig kConfigs[] = {
    {"run-time stacks as arrays", 0, 0, kAbsent, kAbsent},
    {"run-time stacks as variables", 0, 1, kAbsent, kAbsent},
    {"static stacks", 0, 0, 1, kAbsent},
    {"structured request", 1, 0, kAbsent, kAbsent},
    {"structured request, stack variables", 1, 1, kAbsent, kAbsent},
    {"structured request, tables ignored", 1, 0, kAbsent, 1},
    {"stack variables, tables ignored", 0, 1, kAbsent, 1},
};

void apply(const FlowConfig& c) {
    maxwell_cfg.gmem_base = 0;
    maxwell_cfg.gmem_size = kWindow;
    maxwell_cfg.gmem_chunk_shift = 0;
    maxwell_cfg.gmem_lazy = 0;
    maxwell_cfg.gmem_mirror = 0;
    maxwell_cfg.glsl_push = 0;
    maxwell_cfg.glsl_structured = c.structured;
    maxwell_cfg.glsl_stack_vars = c.stack_vars;
    maxwell_cfg.env_static_stacks = c.static_stacks;
    maxwell_cfg.env_structure = kAbsent;
    maxwell_cfg.env_structure_brx = kAbsent;
    maxwell_cfg.env_brx_all_labels = c.brx_all_labels;
    maxwell_cfg.env_save_msl = kAbsent;
    maxwell_cfg.env_exact_h2f = kAbsent;
    maxwell_cfg.env_push_cb = kAbsent;
    maxwell_cfg.env_push_vs = kAbsent;
    maxwell_cfg.env_inline_c1 = kAbsent;
}

bool static_expected(const FlowConfig& c, const FlowProgram& fp) {
    const bool analysis = c.static_stacks == kAbsent ? c.structured != 0 : c.static_stacks != 0;
    return analysis && fp.resolves && !(fp.has_brx && c.brx_all_labels == 1);
}

bool has(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Runs a translated program over the lanes with the initial window, its constant data bound as
// buffer 1.
xh::ComputeResult run_translated(const std::string& glsl, const Image& img) {
    xh::ComputeJob job;
    job.glsl = glsl;
    if (!img.const_data.empty()) {
        std::vector<u32> c1(img.const_data.size() / 4);
        std::memcpy(c1.data(), img.const_data.data(), c1.size() * 4);
        job.cbufs[1] = c1;
    }
    job.gmem_bytes = kWindow;
    job.gmem_init = initial_window();
    job.local_size[0] = kLanes;
    return xh::run_compute(job);
}

// Test names and failure messages show the program by name, not as raw bytes.
void PrintTo(const FlowProgram& fp, std::ostream* os) { *os << fp.name; }

class FlowDiff : public ::testing::TestWithParam<FlowProgram> {};

TEST_P(FlowDiff, EveryThreadMatchesTheReference) {
    std::string why;
    if (!xh::device_available(&why)) GTEST_SKIP() << "no Vulkan CPU device: " << why;
    const FlowProgram& fp = GetParam();
    const Image img = assemble_flow(fp);
    std::vector<flowref::End> ends;
    const std::vector<u32> want = reference_window(img, &ends);

    for (const FlowConfig& c : kConfigs) {
        SCOPED_TRACE(c.name);
        xops::CfgGuard guard;
        apply(c);
        const xops::Translated t = xops::translate(img, XLAT_COMPUTE);
        ASSERT_FALSE(t.text.empty()) << t.error;

        // The frame the switches ask for: structured code when the stacks were resolved and
        // structure was asked for, else the pc state machine; the run-time stacks only when
        // the translation could not resolve them, as arrays or variables.
        const bool resolved = static_expected(c, fp);
        const bool structured = resolved && c.structured;
        EXPECT_EQ(has(t.text, "switch (pc)"), !structured) << t.text;
        EXPECT_EQ(!has(t.text, "ssy_n"), resolved) << t.text;
        if (!resolved) {
            EXPECT_TRUE(has(t.text, c.stack_vars ? "ssy15" : "ssy[16]")) << t.text;
        }

        const xh::ComputeResult r = run_translated(t.text, img);
        ASSERT_TRUE(r.ok()) << r.error << "\n" << t.text;
        ASSERT_GE(r.words.size(), want.size());

        int bad = 0;
        for (u32 l = 0; l < kLanes && bad < 8; ++l) {
            for (u32 base : {OUT0, OUT1, OUT2}) {
                const u32 k = base / 4 + l;
                if (r.words[k] == want[k]) continue;
                // A stuck thread's trip count is where the loop was cut off: lavapipe ends every
                // loop after its own limit of 65,535 passes, which comes before the translated
                // loop's budget, so only the count's range is comparable (checked below).
                if (base == OUT1 && ends[l] == flowref::End::Budget) continue;
                // Structured loops have no budget of their own: where the device cuts a stuck
                // loop, the thread goes on after it, so its other stores are not comparable.
                if (structured && ends[l] == flowref::End::Budget) continue;
                ADD_FAILURE() << "thread " << l << " (in0 " << in0_of(l) << ", in1 " << in1_of(l) << ", reference "
                              << flowref::end_name(ends[l]) << ") output at " << std::hex << base << ": got "
                              << r.words[k] << ", want " << want[k];
                ++bad;
            }
        }
        if (bad) ADD_FAILURE() << t.text;

        if (fp.stuck) {
            // The stuck thread stored its trip count on every trip and then ended without
            // running the stores after its loop; the dispatch finished and the other threads
            // completed (compared above). The model ends it after exactly the budget of taken
            // jumps; the device cuts the loop earlier by itself (see above).
            ASSERT_EQ(ends[kStuckLane], flowref::End::Budget);
            const u32 trips = r.words[OUT1 / 4 + kStuckLane];
            EXPECT_GT(trips, 1000u);
            EXPECT_LE(trips, flowref::kJumpBudget);
            if (structured) continue;
            EXPECT_EQ(r.words[OUT0 / 4 + kStuckLane], kUnwritten);
            EXPECT_EQ(r.words[OUT2 / 4 + kStuckLane], kUnwritten);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FlowDiff, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<FlowProgram>& i) { return std::string(i.param.name); });

// The reference model against results worked out by hand, so that the differential tests do not
// rest on a model that agrees with the translator for the wrong reasons.
TEST(FlowReference, HandWorkedResults) {
    auto run = [](void (*build)(Program&), std::vector<flowref::End>* ends) {
        const FlowProgram fp{"", build, true, false, false};
        return reference_window(assemble_flow(fp), ends);
    };
    std::vector<flowref::End> ends;
    std::vector<u32> g = run(if_else, &ends);
    for (u32 l = 0; l < kLanes; ++l) {
        const bool low = in0_of(l) < 32;  // taken branch: the else arm
        EXPECT_EQ(g[OUT0 / 4 + l], low ? 2u * 31 + 3 : 1u * 31 + 3) << l;
        EXPECT_EQ(g[OUT1 / 4 + l], low ? in0_of(l) + l : in0_of(l) + 100) << l;
        EXPECT_EQ(ends[l], flowref::End::Exit);
    }

    g = run(break_loop, nullptr);
    for (u32 l = 0; l < kLanes; ++l)
        EXPECT_EQ(g[OUT1 / 4 + l], std::min<u32>(std::max<u32>(in0_of(l), 1), 40)) << l;

    g = run(continue_loop, nullptr);
    for (u32 l = 0; l < kLanes; ++l) {
        u32 sum = 0;
        for (u32 i = 1; i <= 12; ++i)
            if (i != in1_of(l)) sum += i;
        EXPECT_EQ(g[OUT1 / 4 + l], 12u) << l;
        EXPECT_EQ(g[OUT2 / 4 + l], sum) << l;
    }

    g = run(brx_table, nullptr);
    for (u32 l = 0; l < kLanes; ++l) {
        const u32 arm[5] = {10, 11, 12, 13, 11};
        EXPECT_EQ(g[OUT0 / 4 + l], arm[in1_of(l)] * 31 + 14) << l;
        EXPECT_EQ(g[OUT2 / 4 + l], in1_of(l) == 2 ? in0_of(l) + 1 : 0u) << l;
    }

    ends.clear();
    g = run(brx_unresolved, &ends);
    for (u32 l = 0; l < kLanes; ++l) {
        EXPECT_EQ(ends[l], in1_of(l) == 4 ? flowref::End::NoCase : flowref::End::Exit) << l;
        EXPECT_EQ(g[OUT0 / 4 + l], in1_of(l) == 4 ? kUnwritten : (20 + in1_of(l)) * 31 + 24) << l;
    }

    ends.clear();
    g = run(stuck_branch, &ends);
    EXPECT_EQ(ends[kStuckLane], flowref::End::Budget);
    EXPECT_EQ(g[OUT1 / 4 + kStuckLane], flowref::kJumpBudget);
    EXPECT_EQ(g[OUT0 / 4 + kStuckLane], kUnwritten);
    EXPECT_EQ(g[OUT1 / 4 + 0], 1u);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Random control flow: programs grown from nested if / else (SSY), break and continue loops
// (PBK, PCNT), plain forward skips, counted backward branches and guarded exits, with
// conditions on each thread's inputs and loop counters so that threads diverge. Every program
// must give the reference model's stores in the dynamic state machine, the static state
// machine and the structured output; how often the structurer kept the state machine is
// reported. Breaks never leave an open if / else and continue loops never nest: the run-time
// stacks keep the SSY or PCNT entry a BRK leaves behind while the static analysis drops it,
// as the hardware's single stack does.

namespace {

class RandomFlow {
public:
    explicit RandomFlow(u64 seed) : rng_(seed) {}

    Image build() {
        Program p(Program::Kind::Compute);
        prologue(p);
        budget_ = 160;
        block(p, 0, false);
        store_results(p);
        p.op(exit_());
        return p.finish();
    }

private:
    u32 pick(u32 n) { return static_cast<u32>(rng_() % n); }
    // A condition on the thread's inputs (r2 in 0..63, r3 in 0..4) or a loop counter.
    void cond(Program& p, u8 pd, int depth) {
        static const ICmp k_cmp[] = {ICmp::LT, ICmp::EQ, ICmp::LE, ICmp::GT, ICmp::NE, ICmp::GE};
        ICmp c = k_cmp[pick(6)];
        switch (pick(3)) {
            case 0: p.op(isetp(pd, 7, c, false, 2, imm(static_cast<i32>(pick(64))))); break;
            case 1: p.op(isetp(pd, 7, c, false, 3, imm(static_cast<i32>(pick(5))))); break;
            default: p.op(isetp(pd, 7, c, false, static_cast<u8>(20 + (depth > 0 ? depth - 1 : 0)), imm(static_cast<i32>(pick(3))))); break;
        }
    }
    void mark_rand(Program& p) {
        mark(p, 1 + pick(250));
        if (pick(3) == 0) p.op(iadd(9, 9, reg(2)));
    }
    void block(Program& p, int depth, bool in_loop) {
        u32 n = 1 + pick(3);
        for (u32 i = 0; i < n && budget_ > 0; ++i) stmt(p, depth, in_loop);
    }
    void stmt(Program& p, int depth, bool in_loop) {
        // A BRK out of a continue loop leaves its PCNT entry on the run-time stack (the static
        // analysis drops it): an outer continue loop would then find it, and a loop around it
        // would pile entries up, so continue loops stand only outside every loop.
        budget_ -= 4;
        const u8 pd = static_cast<u8>(depth % 4);
        const u8 rc = static_cast<u8>(20 + depth);
        u32 kind = depth >= 3 ? 0 : pick(in_loop ? 10 : 8);
        switch (kind) {
            case 0:
            case 1: mark_rand(p); break;
            case 2: {  // if / else joined by SSY
                Label els = p.label(), end = p.label();
                cond(p, pd, depth);
                p.ssy(end);
                p.bra(els, P(pd));
                // A break out of an open SSY leaves its entry behind on the run-time stack;
                // the frames disagree on that by design, so breaks stay outside.
                block(p, depth + 1, false);
                p.op(sync_());
                p.bind(els);
                block(p, depth + 1, false);
                p.op(sync_());
                p.bind(end);
                break;
            }
            case 3: {  // break loop, r3 + 1 trips at most
                Label top = p.label(), out = p.label();
                p.op(mov32i(rc, 0));
                p.pbk(out);
                p.bind(top);
                block(p, depth + 1, true);
                p.op(iadd32i(rc, rc, 1));
                p.op(isetp(pd, 7, ICmp::GT, false, rc, reg(3)));
                p.op(brk(), P(pd));
                p.bra(top);
                p.bind(out);
                break;
            }
            case 4: {  // continue loop inside a break loop
                if (in_loop || in_pcnt_) {
                    mark_rand(p);
                    break;
                }
                in_pcnt_ = true;
                Label top = p.label(), out = p.label();
                p.op(mov32i(rc, 0));
                p.pbk(out);
                p.pcnt(top);
                p.bind(top);
                p.op(iadd32i(rc, rc, 1));
                block(p, depth + 1, true);
                p.op(isetp(pd, 7, ICmp::GE, false, rc, imm(static_cast<i32>(1 + pick(3)))));
                p.op(brk(), P(pd));
                p.op(cont());
                p.bind(out);
                in_pcnt_ = false;
                break;
            }
            case 5: {  // plain forward skip
                Label skip = p.label();
                cond(p, pd, depth);
                p.bra(skip, P(pd));
                block(p, depth + 1, in_loop);
                p.bind(skip);
                break;
            }
            case 6: {  // counted backward branch
                p.op(mov32i(rc, 0));
                Label top = p.bound_here();
                block(p, depth + 1, in_loop);
                p.op(iadd32i(rc, rc, 1));
                p.op(isetp(pd, 7, ICmp::LT, false, rc, imm(static_cast<i32>(1 + pick(3)))));
                p.bra(top, P(pd));
                break;
            }
            case 7: {  // guarded exit
                p.op(isetp(pd, 7, ICmp::EQ, false, 2, imm(static_cast<i32>(pick(64)))));
                p.op(exit_(), P(pd));
                break;
            }
            case 8: {  // conditional break out of the innermost break loop
                cond(p, pd, depth);
                p.op(brk(), P(pd));
                break;
            }
            default: mark_rand(p); break;
        }
    }

    std::mt19937_64 rng_;
    int budget_ = 0;
    bool in_pcnt_ = false;
};

constexpr u32 kRandomShards = 10;
constexpr u32 kProgramsPerShard = 50;

class RandomFlowShard : public ::testing::TestWithParam<u32> {};

TEST_P(RandomFlowShard, EveryFrameMatchesTheReference) {
    std::string why;
    if (!xh::device_available(&why)) GTEST_SKIP() << "no Vulkan CPU device: " << why;
    // The three frames compared: dynamic stacks, static stacks in the state machine, structured.
    const FlowConfig frames[] = {
        {"dynamic state machine", 0, 0, kAbsent, kAbsent},
        {"static state machine", 0, 0, 1, kAbsent},
        {"structured", 1, 0, kAbsent, kAbsent},
    };
    u32 structured = 0, fell_back = 0;
    for (u32 k = 0; k < kProgramsPerShard; ++k) {
        const u64 seed = 0xF10u + GetParam() * 1000u + k;
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Image img = RandomFlow(seed).build();
        const std::vector<u32> want = reference_window(img);
        for (const FlowConfig& c : frames) {
            SCOPED_TRACE(c.name);
            xops::CfgGuard guard;
            apply(c);
            const xops::Translated t = xops::translate(img, XLAT_COMPUTE);
            ASSERT_FALSE(t.text.empty()) << t.error;
            if (c.structured) {
                if (has(t.text, "switch (pc)")) ++fell_back;
                else ++structured;
            } else {
                // Run-time stacks exactly when the dynamic frame has a state machine at all.
                const bool dynamic = c.static_stacks == kAbsent && has(t.text, "switch (pc)");
                EXPECT_EQ(has(t.text, "ssy_n"), dynamic) << t.text;
            }
            const xh::ComputeResult r = run_translated(t.text, img);
            ASSERT_TRUE(r.ok()) << r.error << "\n" << t.text;
            ASSERT_GE(r.words.size(), want.size());
            for (u32 i = 0; i < want.size(); ++i)
                ASSERT_EQ(r.words[i], want[i]) << "word " << i << "\n" << t.text;
        }
    }
    // Fallback rate of the structurer on these shapes (the state machine is still correct).
    printf("random flow shard %u: %u structured, %u kept the state machine\n", GetParam(), structured, fell_back);
    RecordProperty("structured", static_cast<int>(structured));
    RecordProperty("fell_back", static_cast<int>(fell_back));
    EXPECT_EQ(structured + fell_back, kProgramsPerShard);
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomFlowShard, ::testing::Range(0u, kRandomShards));

}  // namespace
