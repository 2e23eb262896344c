// The draw-time program lookup beyond what the draw path calls (draw_parts.h): its reset between
// boots, its decisions and the views of its state that tests read. Executing thread only, except
// where a declaration says otherwise.
#pragma once
#include "gpu/draw/parts.h"

// Forgets every program of the table and the memo (the executor's reset between boots). The
// programs made for the table are freed, as those whose code changed are, once the submission
// being built completed and no build of theirs runs (recorded work may still use them until
// then); prepared programs stay with shader preparation.
void draw_programs_reset();
// Programs taken out of use and not freed yet, and those freed so far.
u32 draw_programs_retired();
u64 draw_programs_freed();

// The ShaderProgram the last get_program answered: the current draw's, for the steps after it.
ShaderProgram* draw_program_current();

// The shader-build wait budget per presented frame of YQVUZURA_VK_BUILD_WAIT_MS (null unset): a
// decimal number of milliseconds, truncated to nanoseconds; unset, unreadable or negative: 10 ms.
u64 build_wait_budget_decide(const char* env);
// Replaces the budget read from the environment (tests run budgets side by side in one process).
void build_wait_budget_set(u64 ns);
// Nanoseconds already waited in the current presented frame.
u64 build_wait_spent_ns();

// Programs in the table and its capacity (it doubles before it is three quarters full).
u32 prog_table_count();
u32 prog_table_capacity();
// Translation jobs queued or running on the translator thread. Any thread.
u32 translator_jobs_pending();
