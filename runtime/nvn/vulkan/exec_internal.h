// Shared between the executor's files; not for other modules.
#pragma once
#include "runtime/nvn/vulkan/exec.h"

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
// The present being drawn is a debug frame.
bool exec_debug_frame();
// During a debug frame, saves the pass's first colour target as PNG where the pass begins or ends.
void exec_debug_pass_saved(bool begin, NvnTexture* first_color);
// Tests: forget the counter-report state (previous report, frozen time, logged types).
void exec_counter_reset_for_test();
