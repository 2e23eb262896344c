// How guest memory reaches shaders on this device: a pure decision from the device's facts and the
// switches, so every GPU's case can be checked without that GPU.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gpu/device/options.h"
#include "gpu/gmem/gmem.h"

namespace {

// Turns device limits and environment values into one way of reaching the heap, without device
// calls and without state kept between calls. gmir_decide settles whether copies are used, and
// that answer comes back as the gmir fact of gmem_decide_mode. Without copies, gmem_decide_mode
// searches for a chunk or window size the device can bind and falls back to one buffer when no
// size fits. Log text is returned instead of printed, so a caller can run a decision and drop its
// messages.
constexpr int WINDOW_BITS = 34;   // log2 of the 16 GiB window
constexpr int MAX_START_SHIFT = 30;
constexpr int LAZY_SHIFT = 24;    // 16 MiB chunks
constexpr u32 STAGE_EXTRA = 8;    // storage buffers a stage keeps for its own bindings

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

int floor_log2(u64 v) { return v ? 63 - __builtin_clzll(v) : 0; }

// Gives the log2 size the search starts from; 0 skips the search, so a chunk size of 0 MB asks for
// one buffer. Sizes round down to a power of two: 48 MB is 0x3000000 bytes, which gives 25, or 32
// MB.
int target_shift(const GmemFacts& f, bool lazy) {
    if (f.env_chunk_mb) {
        u64 mb = strtoull(f.env_chunk_mb, nullptr, 10);
        // Absurd sizes cannot reach past the window's bits.
        if (mb > (1ull << 40)) mb = 1ull << 40;
        return mb ? floor_log2(mb << 20) : 0;
    }
    if (lazy) return LAZY_SHIFT;
    return f.max_sb_range ? floor_log2(f.max_sb_range) : 0;
}

// A window larger than the device's storage range would cut off what lies past the range inside
// it; lazy chunks reach theirs through device addresses.
bool fits(const GmemFacts& f, int s, bool lazy) {
    // Shift 24 gives 2^10 = 1024 pieces, exactly GC_MAX_CHUNKS; shift 23 would need 2048 and is
    // refused. s must not exceed WINDOW_BITS, or the shift count goes negative.
    u64 n = 1ull << (WINDOW_BITS - s);
    if (n > (u64)GC_MAX_CHUNKS) return false;
    if (lazy) return true;
    // Each window is a binding of its own: 16 windows need 24 storage buffers in a stage and 17 in
    // a set.
    return n + STAGE_EXTRA <= f.max_stage_sb && n + 1 <= f.max_set_sb &&
           (!f.max_sb_range || (1ull << s) <= f.max_sb_range);
}

const char* lazy_missing(const GmemFacts& f) {
    if (!f.host_import) return "no host memory import";
    if (!f.bda) return "no buffer device addresses";
    if (!f.shader_stores) return "no stores from fragment / vertex shaders";
    return nullptr;
}

}  // namespace

bool gmir_decide(const GmirFacts& f, std::string* line) {
    line->clear();
    // An import that reaches the whole heap rules copies out; what goes on from here has either no
    // import or a short one.
    if (!f.device || (f.host_import && !f.host_short)) return false;
    static const char k_zero[] =
        "[vk] shader global memory: no host memory import and no copies: reads return zero\n";
    static const char k_copies[] =
        "[vk] shader global memory: copies of the bound buffers (no host memory import here)\n";
    static const char k_copies_short[] =
        "[vk] shader global memory: copies of the bound buffers (the imported heap is beyond this GPU's storage "
        "range)\n";
    if (f.host_import) {
        if (f.env_no_gmem) return false;
        bool on = !f.env_mirror || strtoll(f.env_mirror, nullptr, 10) != 0;
        if (on) *line = k_copies_short;
        return on;
    }
    if (f.env_no_gmem) {
        *line = k_zero;
        return false;
    }
    // Without an import, copies are the default, and a value that parses to 0 turns them off and
    // leaves reads at zero.
    if (f.env_mirror) {
        bool on = strtoll(f.env_mirror, nullptr, 10) != 0;
        *line = on ? k_copies : k_zero;
        return on;
    }
    *line = k_copies;
    return true;
}

GmemMode gmem_decide_mode(const GmemFacts& f) {
    GmemMode m;
    if (f.gmir) {
        m.mirror = true;
        return m;
    }
    bool lazy = f.lazy_wanted;
    if (lazy) {
        if (const char* why = lazy_missing(f)) {
            m.log.push_back(fmt("[vk] lazy heap import: not possible here (%s)\n", why));
            lazy = false;
        }
    }
    int target = target_shift(f, lazy);
    int accepted = 0, first = 0;
    if (target) {
        // With a range of 4 GiB - 1 the target is 31, cut to 30. If 16 windows ask for too many
        // bindings, the loop tries 31, which needs only 8.
        first = target < MAX_START_SHIFT ? target : MAX_START_SHIFT;
        for (int s = first; s <= WINDOW_BITS && !accepted; s++)
            if (fits(f, s, lazy)) accepted = s;
        if (accepted != first)
            m.log.push_back(fmt("[vk] guest heap chunks of %llu MB don't fit here (%d chunks at most, %u storage "
                                "buffers a stage, %u a set): %s\n",
                                (unsigned long long)((1ull << first) >> 20), GC_MAX_CHUNKS, f.max_stage_sb,
                                f.max_set_sb, accepted ? "larger chunks" : "one buffer"));
    }
    if (!accepted) {
        // gmir_on reads this flag to choose copies over an import whose far end shaders could not
        // reach.
        m.short_range = f.max_sb_range && f.max_sb_range < GMEM_WINDOW;
        if (f.max_sb_range)
            m.log.push_back(fmt("[vk] warning: one storage buffer over the heap exceeds this GPU's %llu MB range\n",
                                (unsigned long long)(f.max_sb_range >> 20)));
        return m;
    }
    m.shift = accepted;
    m.n = 1 << (WINDOW_BITS - accepted);
    m.lazy = lazy;
    if (lazy && f.env_fs_miss) {
        m.fs_miss = strtoll(f.env_fs_miss, nullptr, 10) != 0;
        if (m.fs_miss)
            m.log.push_back("[vk] lazy chunks: every fragment shader counts misses, no early tests "
                            "(YQVUZURA_VK_GMEM_FS_MISS)\n");
    }
    m.log.push_back(fmt("[vk] guest heap bound to shaders in %llu MB %s (storage buffers up to %llu MB here)\n",
                        (unsigned long long)((1ull << accepted) >> 20),
                        lazy ? "chunks, imported as the game binds them" : "windows",
                        (unsigned long long)(f.max_sb_range >> 20)));
    return m;
}
