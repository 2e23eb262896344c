// Shared between the executor's files; not for other modules.
#pragma once
#include "gpu/exec/exec.h"

void exec_mark_pass_open();
void exec_count_pass();
void exec_count_report();
void exec_count_bad_address();
// Guest memory [addr, addr + len) an opcode writes or copies; false (counted and logged) otherwise.
bool exec_guest_ok(u64 addr, u64 len, const char* what);
// One record of a list, as the list walker hands it over (in-between replays feed the frame's
// copied records through it).
void exec_record(const u8* record);
// An UpdateUniformBuffer ran: upload memos keyed by guest address are void from here on.
void exec_uniforms_updated();
u64 exec_gcopy_gen();
// Guest memory as the submission being recorded reads it: while the tag stays the same, no range
// changed under the executor (it bumps the copy generation when it writes one). Never 0.
u64 exec_contents_tag();
// The present being drawn is a debug frame.
bool exec_debug_frame();
// Clears are logged: on a debug frame or while YQVUZURA_LOG_CLEARS is on.
bool exec_log_clears();
// The clear lines of exec_log_clears: a colour target's (rgba: the four clear words) and the
// depth-stencil target's.
void exec_log_clear_color(NvnTexture* t, int index, u32 mask, const u32* rgba);
void exec_log_clear_depth(const NvnTexture* d, bool depth_mask, float depth, u32 stencil, u32 stencil_mask);
// During a debug frame, saves the pass's first colour target as PNG where the pass begins or ends.
void exec_debug_pass_saved(bool begin, NvnTexture* first_color);
// Tests: forget the counter-report state (previous report, frozen time, logged types).
void exec_counter_reset_for_test();
