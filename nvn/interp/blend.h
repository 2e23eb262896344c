// The element rules of the blend, apart for tests; not for other modules.
#pragma once
#include "plat/types.h"

// One value in the previous (x0), current (x1) and earlier (xe, when has_early) frames.
struct BlendElem {
    float x0, x1, xe;
    bool has_early;
    bool jumped;  // its entry jumped
};
// Which rules fired.
struct BlendTally {
    u64 toggles, whole, wraps, discontinuities;
};
// The value at fraction t of an element no rotation block wrote.
float interp_blend_element(const BlendElem& e, float t, BlendTally* tally);
