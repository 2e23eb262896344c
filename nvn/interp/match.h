// The steps of closing a frame, shared by the matching files; not for other modules.
#pragma once
#include "nvn/interp/internal.h"

struct InterpMatchCounts {
    u64 matched, by_object, by_content, by_order, new_objects;
};
struct InterpCompare {
    u64 changed, jumps;
};

// Object identities, their occurrences and per-object bytes from each draw's per-object constants.
void interp_identify(InterpTape* cur);
// Pairs cur's draws with prev's; each draw's match is written to the tape (negative codes as -1),
// the working codes stay readable through interp_match_code.
void interp_match_all(InterpTape* cur, const InterpTape* prev, const InterpTape* prev2, InterpMatchCounts* out);
i32 interp_match_code(u32 draw);
// Compares every paired entry: largest change, jump flags, previous and earlier copies.
void interp_compare_entries(InterpTape* cur, const InterpTape* prev, const InterpTape* prev2, InterpCompare* out);
// Jump classes; true when the frame is a camera jump. Adds the class snaps to *snaps.
bool interp_jump_classes(InterpTape* cur, u64* snaps);
// Gives entries with identical data one history; returns the split entries.
u64 interp_unify(InterpTape* cur, const InterpTape* prev, const InterpTape* prev2);
// The remaining checks of interp_frame_end once the frame was counted; true: it can blend.
bool interp_close_checks(InterpTape* cur);
void interp_dump_frames();
u32 interp_blend_stages();
const char* interp_cut_name(int reason);
void interp_match_reset_for_test();
