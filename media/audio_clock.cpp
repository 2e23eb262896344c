// Pacing by the clock, for a renderer or an output that has no stream to pace it.
#include "media/audio.h"
#include "plat/plat.h"

namespace {

constexpr u64 MS = 1000000;
// The sound may be produced this far ahead of its time: pieces shorter than a sleep's resolution
// are then produced in batches, one sleep a batch, instead of one spinning wait a piece.
constexpr u64 AHEAD_NS = 2 * MS;
constexpr u64 NAP_MIN_NS = 1 * MS;
// Behind by more than this (a stall, a debugger, a stopped output): start again from now instead
// of producing the missed time in one burst.
constexpr u64 BEHIND_NS = 100 * MS;
constexpr u64 NAP_SLICE_NS = 10 * MS;

}  // namespace

void audio_clock_add(AudioClock* c, u64 now, u64 ns) {
    if (!c->due_ns || c->due_ns + BEHIND_NS < now) c->due_ns = now;
    c->due_ns += ns;
}

u64 audio_clock_wait(const AudioClock* c, u64 now) {
    if (c->due_ns <= now + AHEAD_NS) return 0;
    u64 wait = c->due_ns - AHEAD_NS - now;
    return wait < NAP_MIN_NS ? NAP_MIN_NS : wait;
}

void audio_nap(u64 ns, const u8* stop) {
    u64 end = plat_now_ns() + ns;
    for (u64 now = plat_now_ns(); !__atomic_load_n(stop, __ATOMIC_ACQUIRE) && now < end; now = plat_now_ns())
        plat_nap_ns(end - now < NAP_SLICE_NS ? end - now : NAP_SLICE_NS);
}
