// The copy switches: copy aliases on or off, and which presented frames log their copies.
#include "gpu/copy/trace.h"

#include <cstdlib>
#include <cstring>

#include "plat/log.h"
#include "gpu/present/present.h"

// Answers two questions about texture copies from environment switches. The trace answer is worked
// out once per presented frame and kept in the two globals until the present count changes.
#define LOG_AREA "[ct] "

namespace {

constexpr u64 NO_FRAME = ~0ull;
// Starts at a value the present count does not reach in practice, so the first query computes its
// answer.
u64 g_ct_frame = NO_FRAME;
bool g_ct_answer;

}  // namespace

int copy_opt_decide(const char* text) {
    if (!text || !*text) return 1;
    return atoi(text);
}

int copy_opt() {
    static int v = copy_opt_decide(getenv("YQVUZURA_VK_COPY_OPT"));
    return v;
}

bool ct_listed(const char* list, u64 frame) {
    if (!list) return false;
    const char* p = list;
    while (*p) {
        char* end = nullptr;
        unsigned long long v = strtoull(p, &end, 10);
        // No digits at p, as at a comma: step over one character, or the loop would never end.
        if (end == p) {
            p++;
            continue;
        }
        if (v == frame) return true;
        p = end;
    }
    return false;
}

bool ct_on() {
    static const char* list = getenv("YQVUZURA_COPY_TRACE");
    if (!list || !*list) return false;
    u64 frame = renderer_present_count();
    if (frame == g_ct_frame) return g_ct_answer;
    g_ct_frame = frame;
    g_ct_answer = ct_listed(list, frame);
    if (g_ct_answer) rt_log(LOG_AREA "===== frame %llu\n", (unsigned long long)frame);
    return g_ct_answer;
}
