// The table of live extractors and decoders, the guest virtual tables of a boot, the log of slots
// the library does not provide, and the reset hook.
#include <atomic>
#include <cstdio>

#include "movies/movie_internal.h"
#include "movies/movies.h"
#include "guest/hle/hle.h"
#include "plat/log.h"

#define LOG_AREA "[movie] "

namespace {

std::mutex g_movie_lock;
void* g_movie_objs[2 * MOVIE_TRACKED];
// The virtual tables of this boot; built under g_vt_lock, read without it once set.
std::mutex g_vt_lock;
std::atomic<u64> g_vt[2];
std::atomic<unsigned> g_unimpl_logged{0};

const char* const k_kind_names[2] = {"Extractor", "Decoder"};

}  // namespace

void movie_track(MovieKind kind, void* rec, bool add) {
    std::lock_guard<std::mutex> g(g_movie_lock);
    void** half = g_movie_objs + kind * MOVIE_TRACKED;
    for (int i = 0; i < MOVIE_TRACKED; i++) {
        if (add && !half[i]) {
            half[i] = rec;
            return;
        }
        if (!add && half[i] == rec) {
            half[i] = nullptr;
            return;
        }
    }
}

int movie_tracked(MovieKind kind, void** out, int max) {
    std::lock_guard<std::mutex> g(g_movie_lock);
    int n = 0;
    for (int i = 0; i < MOVIE_TRACKED && n < max; i++)
        if (void* r = g_movie_objs[kind * MOVIE_TRACKED + i]) out[n++] = r;
    return n;
}

u64 movie_vtable(MovieKind kind, const GuestFn* fns, int nfns) {
    if (u64 vt = g_vt[kind].load(std::memory_order_acquire)) return vt;
    // Two game threads may make their first movie objects at once: one table is built, and the
    // other waits for it rather than registering the same names beside it.
    std::lock_guard<std::mutex> g(g_vt_lock);
    if (u64 vt = g_vt[kind].load(std::memory_order_relaxed)) return vt;
    u64 vt = hle_alloc(8 * MOVIE_VT_WORDS);
    u64* words = reinterpret_cast<u64*>(vt);
    for (int i = 0; i < MOVIE_VT_WORDS; i++) {
        char name[64];
        snprintf(name, sizeof name, "<%s slot %d>", k_kind_names[kind], i);
        words[i] = hle_register(name, i < nfns ? fns[i] : nullptr);
    }
    g_vt[kind].store(vt, std::memory_order_release);
    return vt;
}

int movie_unimplemented(GuestCpu* cpu) {
    if (g_unimpl_logged.fetch_add(1, std::memory_order_relaxed) < 20)
        rt_log(LOG_AREA "unimplemented virtual (lr=%llx)\n", (unsigned long long)cpu->x[30]);
    cpu->x[0] = 0;
    return 0;
}

bool movie_opening_playing() {
    std::lock_guard<std::mutex> g(g_movie_lock);
    for (int i = 0; i < MOVIE_TRACKED; i++) {
        auto* ex = static_cast<MovieExtractor*>(g_movie_objs[i]);
        if (ex && ex->opening && !ex->eos) return true;
    }
    return false;
}

void movie_reset() {
    // The game's objects went with its memory: their host records go too.
    for (int i = 0; i < MOVIE_TRACKED; i++) {
        if (auto* ex = static_cast<MovieExtractor*>(g_movie_objs[i])) {
            movie_extractor_close(ex);
            delete ex;
        }
    }
    for (int i = 0; i < MOVIE_TRACKED; i++) {
        if (auto* d = static_cast<MovieDecoder*>(g_movie_objs[MOVIE_TRACKED + i])) {
            movie_decoder_release(d);
            delete d;
        }
    }
    for (void*& p : g_movie_objs) p = nullptr;
    g_vt[0].store(0, std::memory_order_relaxed);
    g_vt[1].store(0, std::memory_order_relaxed);
    movie_pool_reset();
    movie_skip_reset();
}

RT_RESET(movie_reset, RESET_MOVIE);
