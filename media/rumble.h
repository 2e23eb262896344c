// The rumble's pure decisions, apart from SDL and the clock.
#pragma once
#include "plat/types.h"

// 0..65535 motor strength of a vibration amplitude: not above 0 or not finite 0, 1.0 or more full.
u16 rumble_strength_of(float amplitude);

struct RumbleFacts {
    u64 now;             // SDL milliseconds
    bool have_pad;
    u16 low, high;       // strengths wanted now
    u16 sent_low, sent_high;
    u64 sent_at;
};
struct RumbleSend {
    bool send;
    u16 low, high;
    u32 duration_ms;
};
// Whether to send: a change at once (a stop lasts 0 ms), an unchanged non-zero value again every
// 100 ms so the motors never stop between two sends.
RumbleSend rumble_decide(const RumbleFacts& f);
