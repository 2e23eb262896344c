// The recorder's control, the frame ring the presenting thread fills, and the sound it is offered.
#include <SDL3/SDL.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "movies/recorder.h"
#include "movies/recorder_internal.h"
#include "plat/log.h"
#include "core/settings.h"

#define LOG_AREA "[rec] "

RecorderState g_recorder;

namespace {

constexpr int SLOT_WAIT_STEPS = 100;  // of 1 ms
constexpr int MIX_RATE = 48000;
constexpr size_t HUGE_PAGE = 2u << 20;

std::mutex g_lock;
std::thread g_thread;
bool g_joinable = false;
u64 g_wants_calls = 0;

void encoder_thread() { recorder_encoder_main(); }

}  // namespace

// ---- Control ------------------------------------------------------------------------------------

bool recorder_start() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_recorder.on || g_recorder.starting) return false;
    if (g_joinable) {
        g_thread.join();
        g_joinable = false;
    }
    g_recorder.stop = 0;
    g_recorder.starting = 1;
    try {
        g_thread = std::thread(encoder_thread);
    } catch (...) {
        g_recorder.starting = 0;
        return false;
    }
    g_joinable = true;
    return true;
}

void recorder_stop() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_joinable || !(g_recorder.on || g_recorder.starting)) return;
    g_recorder.stop = 1;
    g_thread.join();
    g_joinable = false;
    if (g_recorder.on.exchange(0)) recorder_teardown();
}

void recorder_toggle() {
    if (recorder_active()) recorder_stop();
    else recorder_start();
}

bool recorder_active() { return g_recorder.on || g_recorder.starting; }
const char* recorder_last_file() { return g_recorder.last_file; }
const char* recorder_encoder() { return g_recorder.encoder_name; }

// ---- Pictures -----------------------------------------------------------------------------------

bool recorder_wants_frame() {
    if (!g_recorder.on || g_recorder.stop) return false;
    if (g_recorder.fps.load(std::memory_order_relaxed) == 60) return true;
    return g_wants_calls++ % 2 == 0;
}

RecorderSlot* recorder_claim_slot() {
    RecorderSlot& s = g_recorder.slots[g_recorder.slot_next.load() % REC_SLOTS];
    for (int i = 0; i < SLOT_WAIT_STEPS && s.state.load() != SLOT_FREE; i++) SDL_Delay(1);
    u8 want = SLOT_FREE;
    if (!s.state.compare_exchange_strong(want, SLOT_WRITING)) return nullptr;
    // Teardown frees the buffers once the recording is off: a frame that comes after that leaves
    // the slot alone (the store of `on` and the claim above are ordered against each other).
    if (!g_recorder.on.load()) {
        s.state.store(SLOT_FREE);
        return nullptr;
    }
    return &s;
}

int recorder_frames_waiting() {
    int n = 0;
    for (const RecorderSlot& s : g_recorder.slots) n += s.state.load() != SLOT_FREE;
    return n;
}

namespace {
// A slot's pixels: a picture of several MiB, copied on the presenting thread at every frame, so on
// huge pages where the system gives them (fewer page walks per copy).
u8* slot_alloc(u64 n) {
    void* p = nullptr;
    if (posix_memalign(&p, HUGE_PAGE, n) != 0) return nullptr;
    madvise(p, n, MADV_HUGEPAGE);
    return static_cast<u8*>(p);
}

// Gives the slot a buffer of at least need bytes; false when there is no memory.
bool slot_fit(RecorderSlot& s, u64 need) {
    if (s.pixels && s.capacity >= need) return true;
    free(s.pixels);
    s.pixels = slot_alloc(need);
    s.capacity = s.pixels ? need : 0;
    return s.pixels != nullptr;
}
}  // namespace

void recorder_prepare_slots(int w, int h) {
    if (w <= 0 || h <= 0) return;
    u64 need = (u64)w * 4 * (u64)h;
    for (RecorderSlot& s : g_recorder.slots) {
        if (!slot_fit(s, need)) return;
        // Touched here, on the encoder thread, so that the presenting thread never waits for the
        // system to hand out the pages: on a virtual machine that costs more than the copy itself.
        memset(s.pixels, 0, need);
    }
}

void recorder_video_frame(const void* pixels, int w, int h, int pitch, bool bgra, u64 t_ns) {
    if (!g_recorder.on || g_recorder.stop || w <= 0 || h <= 0) return;
    RecorderSlot* s = recorder_claim_slot();
    if (!s) return;
    u64 row = (u64)w * 4, need = row * (u64)h;
    if (!slot_fit(*s, need)) {
        s->state.store(SLOT_FREE);
        return;
    }
    const u8* src = static_cast<const u8*>(pixels);
    if ((u64)pitch == row) memcpy(s->pixels, src, need);  // packed rows: one copy
    else
        for (int y = 0; y < h; y++) memcpy(s->pixels + row * (u64)y, src + (i64)pitch * y, row);
    s->width = w;
    s->height = h;
    s->stride = (int)row;
    s->bgra = bgra;
    s->t_ns = t_ns;
    s->state.store(SLOT_READY);
    g_recorder.slot_next.fetch_add(1);
}

void recorder_free_slots() {
    for (RecorderSlot& s : g_recorder.slots) {
        // A frame the presenting thread is still copying finishes first.
        while (s.state.load() == SLOT_WRITING) SDL_Delay(1);
        free(s.pixels);
        s.pixels = nullptr;
        s.capacity = 0;
        s.state.store(SLOT_FREE);
    }
}

// ---- Sound --------------------------------------------------------------------------------------

void recorder_audio(int source, const void* data, u64 bytes, int is_float, int channels, u32 rate) {
    if (!g_recorder.on || !data || !bytes || (source != 0 && source != 1)) return;
    std::lock_guard<std::mutex> g(g_recorder.audio_lock);
    if (!g_recorder.audio_on) return;
    auto& format = g_recorder.audio_format[source];
    SDL_AudioStream*& st = g_recorder.audio_in[source];
    if (!st || format.is_float != is_float || format.channels != channels || format.rate != rate) {
        if (st) SDL_DestroyAudioStream(st);
        SDL_AudioSpec in{is_float ? SDL_AUDIO_F32 : SDL_AUDIO_S16, channels, (int)rate};
        SDL_AudioSpec out{SDL_AUDIO_F32, 2, MIX_RATE};
        st = SDL_CreateAudioStream(&in, &out);
        format = {is_float, channels, rate};
        if (!st) return;
    }
    SDL_PutAudioStreamData(st, data, (int)bytes);
}

int recorder_audio_take(int source, float* mix, int frames) {
    SDL_AudioStream* st = g_recorder.audio_in[source];
    if (!st) return 0;
    float tmp[2 * 1024];
    int want = frames > 1024 ? 1024 : frames;
    int got = SDL_GetAudioStreamData(st, tmp, want * 2 * (int)sizeof(float));
    int n = got > 0 ? got / (2 * (int)sizeof(float)) : 0;
    for (int i = 0; i < 2 * n; i++) mix[i] += tmp[i];
    return n;
}
