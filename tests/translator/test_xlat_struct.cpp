// Shapes of the structured control flow: forward branches become ifs, back edges do-while
// loops, other jumps flagged gotos that are eliminated; what the structurer cannot nest makes
// it keep the state machine. The random programs of test_xlat_flow check what the shapes
// compute; these check that the shapes are the expected ones.
#include <gtest/gtest.h>

#include <string>

#include "xlat_ops_util.h"
#include "xlat_test_util.h"

using namespace masm;

namespace {

struct Shapes : ::testing::Test {
    xops::CfgGuard guard;
    void SetUp() override {
        maxwell_config_reread_env();
        maxwell_cfg.glsl_structured = 1;
        for (int* e : {&maxwell_cfg.env_static_stacks, &maxwell_cfg.env_structure, &maxwell_cfg.env_structure_brx,
                       &maxwell_cfg.env_brx_all_labels, &maxwell_cfg.env_save_msl, &maxwell_cfg.env_exact_h2f,
                       &maxwell_cfg.env_push_cb, &maxwell_cfg.env_push_vs, &maxwell_cfg.env_inline_c1,
                       &maxwell_cfg.env_ao_no_grid})
            *e = MAXWELL_ENV_ABSENT;
    }
    std::string structured(Program& p) {
        Image img = p.finish();
        xops::Translated t = xops::translate(img, XLAT_COMPUTE);
        EXPECT_FALSE(t.text.empty()) << t.error;
        EXPECT_EQ(xops::compile_check(t.text, XLAT_COMPUTE), "") << t.text;
        return t.text;
    }
};

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

TEST_F(Shapes, ForwardBranchIsOneIf) {
    Program p;
    Label skip = p.label();
    p.op(isetp(0, 7, ICmp::LT, false, 0, imm(3)));
    p.bra(skip, P(0));
    p.op(mov32i(4, 1));
    Label mid = p.bound_here();
    (void)mid;
    p.op(mov32i(5, 2));
    Label mid2 = p.bound_here();
    (void)mid2;
    p.op(mov32i(6, 3));
    p.bind(skip);
    p.op(mov32i(7, 4));
    p.op(exit_());
    std::string t = structured(p);
    EXPECT_FALSE(has(t, "switch (pc)")) << t;
    EXPECT_TRUE(has(t, "    if (!p0) {\n")) << t;
    EXPECT_EQ(xt::count(t, "if (!p0)"), 1u) << t;
    EXPECT_FALSE(has(t, "bool g0 = false;\n  bool g1")) << t;  // only the exit's flag, if any
}

TEST_F(Shapes, BackwardBranchIsOneLoop) {
    Program p;
    p.op(mov32i(4, 0));
    Label top = p.bound_here();
    p.op(iadd32i(4, 4, 1));
    p.op(isetp(0, 7, ICmp::LT, false, 4, imm(5)));
    p.bra(top, P(0));
    p.op(exit_());
    std::string t = structured(p);
    EXPECT_TRUE(has(t, "    do {\n")) << t;
    EXPECT_TRUE(has(t, "    } while (p0);\n")) << t;
    EXPECT_FALSE(has(t, "while (g")) << t;
}

TEST_F(Shapes, SecondBackEdgeIsAFlaggedGoto) {
    Program p;
    p.op(mov32i(4, 0));
    Label top = p.bound_here();
    p.op(iadd32i(4, 4, 1));
    p.op(isetp(0, 7, ICmp::LT, false, 4, imm(3)));
    p.bra(top, P(0));
    p.op(iadd32i(4, 4, 2));
    p.op(isetp(1, 7, ICmp::LT, false, 4, imm(9)));
    p.bra(top, P(1));
    p.op(exit_());
    std::string t = structured(p);
    EXPECT_FALSE(has(t, "switch (pc)")) << t;
    // The outer back edge is the loop; the inner one a flag that keeps the loop going.
    EXPECT_TRUE(has(t, "g0 = p0;\n")) << t;
    EXPECT_TRUE(has(t, "} while ((p1) || (g0));\n")) << t;
    EXPECT_TRUE(has(t, "if (g0) {\n")) << t;
    EXPECT_TRUE(has(t, "continue;\n")) << t;
}

// The exit sits two ifs deep: leaving the inner if it was made in, the rest of the outer one
// becomes that if's else; past the outer if the rest of the program is enclosed on the flag.
TEST_F(Shapes, ExitInTheMiddleEnclosesTheRest) {
    Program p;
    Label rest = p.label(), inner_end = p.label();
    p.op(isetp(0, 7, ICmp::LT, false, 0, imm(3)));
    p.bra(rest, P(0));
    p.op(isetp(1, 7, ICmp::LT, false, 0, imm(1)));
    p.bra(inner_end, P(1));
    p.op(mov32i(4, 1));
    p.op(exit_());
    p.bind(inner_end);
    p.op(mov32i(6, 3));
    p.bind(rest);
    p.op(mov32i(5, 2));
    p.op(exit_());
    std::string t = structured(p);
    EXPECT_TRUE(has(t, "g0 = true;\n")) << t;
    EXPECT_TRUE(has(t, "if (!(g0)) {\n")) << t;
    EXPECT_TRUE(has(t, "      }\n      else {\n")) << t;
}

// An unconditional goto out of the if it was made in: the statements after that if, up to the
// label, run only when the if was not entered, so they become its else (no test of the flag).
TEST_F(Shapes, AnUnconditionalGotoLeavingItsIfTakesWhatFollowsAsItsElse) {
    Program p;
    Label rest = p.label();
    p.op(isetp(0, 7, ICmp::LT, false, 0, imm(3)));
    p.bra(rest, P(0));
    p.op(mov32i(4, 1));
    p.op(exit_());
    p.bind(rest);
    p.op(mov32i(5, 2));
    p.op(exit_());
    std::string t = structured(p);
    EXPECT_TRUE(has(t, "g0 = true;\n")) << t;
    EXPECT_TRUE(has(t, "    if (!p0) {\n")) << t;
    EXPECT_TRUE(has(t, "    }\n    else {\n    r5 = 0x00000002u;\n")) << t;
    EXPECT_FALSE(has(t, "if (!(g0))")) << t;

    // A forward branch out of its if to a label further on: the code it jumps over is the else.
    Program q;
    Label skip = q.label(), end = q.label();
    q.op(isetp(0, 7, ICmp::LT, false, 0, imm(3)));
    q.bra(skip, P(0));
    q.op(mov32i(4, 1));
    q.bra(end);
    q.bind(skip);
    q.op(mov32i(5, 2));
    q.bind(end);
    q.op(mov32i(6, 3));
    q.op(exit_());
    std::string u = structured(q);
    EXPECT_TRUE(has(u, "    }\n    else {\n    r5 = 0x00000002u;\n    }\n")) << u;
    EXPECT_FALSE(has(u, "if (!(g")) << u;
}

TEST_F(Shapes, GotoOutOfALoopBreaksOnItsFlag) {
    Program p;
    p.op(mov32i(4, 0));
    Label top = p.bound_here();
    p.op(iadd32i(4, 4, 1));
    p.op(isetp(1, 7, ICmp::EQ, false, 4, imm(7)));
    p.op(exit_(), P(1));
    p.op(isetp(0, 7, ICmp::LT, false, 4, imm(5)));
    p.bra(top, P(0));
    p.op(mov32i(5, 1));
    p.op(exit_());
    std::string t = structured(p);
    EXPECT_TRUE(has(t, "g0 = p1;\n")) << t;
    EXPECT_TRUE(has(t, "if (g0) {\n") && has(t, "break;\n")) << t;
}

TEST_F(Shapes, TooDeepNestingKeepsTheStateMachine) {
    Program p;
    p.op(isetp(0, 7, ICmp::LT, false, 0, imm(3)));
    std::vector<Label> ends;
    for (int i = 0; i < 300; i++) {
        ends.push_back(p.label());
        p.bra(ends.back(), P(0));
    }
    p.op(mov32i(4, 1));
    for (int i = 299; i >= 0; i--) {
        p.bind(ends[i]);
        p.op(mov32i(5, (u32)i));
    }
    p.op(exit_());
    std::string t = structured(p);
    EXPECT_TRUE(has(t, "switch (pc)")) << "300 nested ifs pass the scope limit";
}

}  // namespace
