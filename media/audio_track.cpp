// What the audio objects share: the table of open renderers and outputs, the background pause,
// SDL's audio subsystem and the reboot teardown.
#include <SDL3/SDL.h>

#include <cstdlib>
#include <cstring>

#include "media/audio.h"
#include "guest/hle/hle.h"
#include "plat/log.h"

// Two tables of eight slots hold the open renderers and outputs. An output being opened asks for
// room, later takes a slot, and loses it when it closes or when the reboot teardown frees it. The
// pause flag is kept beside the tables so that streams opened later can follow it. SDL's start and
// the reading of the gain happen once, and later calls get the stored result.
#define LOG_AREA "[audio] "

pthread_mutex_t g_track_lock = PTHREAD_MUTEX_INITIALIZER;
AudioRenderer* g_rens[AUDIO_TRACK_SLOTS];
AudioOut* g_outs[AUDIO_TRACK_SLOTS];
u8 g_paused;

namespace {

// The caller holds g_track_lock. A null record counts as stored, so a caller with one kind of
// object passes null for the other.
template <class T>
bool put_in_free_slot(T** table, T* rec) {
    if (!rec) return true;
    for (int i = 0; i < AUDIO_TRACK_SLOTS; i++)
        if (!table[i]) {
            table[i] = rec;
            return true;
        }
    return false;
}

int pause_stream(SDL_AudioStream* s, bool paused) {
    if (!s) return 0;
    if (paused)
        SDL_PauseAudioStreamDevice(s);
    else
        SDL_ResumeAudioStreamDevice(s);
    return 1;
}

}  // namespace

bool audio_track(AudioRenderer* r, AudioOut* o) {
    pthread_mutex_lock(&g_track_lock);
    bool ok = put_in_free_slot(g_rens, r);
    if (ok) ok = put_in_free_slot(g_outs, o);
    pthread_mutex_unlock(&g_track_lock);
    return ok;
}

// The answer can be out of date once the lock is dropped, so the result of audio_track still has
// to be checked.
bool audio_track_has_room(int kind) {
    pthread_mutex_lock(&g_track_lock);
    bool room = false;
    for (int i = 0; i < AUDIO_TRACK_SLOTS; i++) room |= kind == 0 ? !g_rens[i] : !g_outs[i];
    pthread_mutex_unlock(&g_track_lock);
    return room;
}

void audio_set_background(bool background) {
    pthread_mutex_lock(&g_track_lock);
    __atomic_exchange_n(&g_paused, (u8)background, __ATOMIC_ACQ_REL);
    int n = 0;
    for (int i = 0; i < AUDIO_TRACK_SLOTS; i++) {
        if (g_rens[i]) n += pause_stream(g_rens[i]->stream, background);
        if (g_outs[i]) n += pause_stream(g_outs[i]->stream, background);
    }
    pthread_mutex_unlock(&g_track_lock);
    rt_log(LOG_AREA "%s: %d outputs\n", background ? "in the background, paused" : "in front, resumed", n);
}

void audio_reset() {
    int closed = 0;
    for (int i = 0; i < AUDIO_TRACK_SLOTS; i++) {
        if (g_rens[i]) {
            audren_free(g_rens[i]);
            // With the slot empty, a later audout_close no longer finds its record and does not
            // free it again.
            g_rens[i] = nullptr;
            closed++;
        }
        if (g_outs[i]) {
            audout_free(g_outs[i]);
            g_outs[i] = nullptr;
            closed++;
        }
    }
    rt_log(LOG_AREA "reboot: %d outputs closed\n", closed);
}
RT_RESET(audio_reset, RESET_AUDIO);

bool audio_sdl_init(char* err, size_t err_size) {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // A failure is final: later calls do not try again. SDL keeps its error text per thread, so
    // the first reason is copied to be given to callers on other threads too.
    static int state = 0;  // 0 untried, 1 up, 2 failed
    static char why[256];
    pthread_mutex_lock(&lock);
    if (!state) {
        state = SDL_InitSubSystem(SDL_INIT_AUDIO) ? 1 : 2;
        if (state == 2) snprintf(why, sizeof why, "%s", SDL_GetError());
    }
    bool ok = state == 1;
    if (!ok) snprintf(err, err_size, "%s", why);
    pthread_mutex_unlock(&lock);
    return ok;
}

void audio_sdl_release_thread() { SDL_CleanupTLS(); }

bool audio_disabled() {
    static int s_no_audio = -1;
    return rt_env_flag(&s_no_audio, "YQVUZURA_NO_AUDIO");
}

float audio_env_gain() {
    static const float gain = [] {
        const char* s = getenv("YQVUZURA_AUDIO_GAIN");
        float g = s ? (float)atof(s) : 1.0f;
        // Unset gives 1 and "0.5" gives 0.5. Negative values and NaN fail the comparison and
        // become 0, as does text without a number, which atof reads as 0.
        return g >= 0 ? g : 0.0f;
    }();
    return gain;
}

bool audio_start_thread(pthread_t* t, void* (*body)(void*), void* arg, size_t stack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    bool ok = pthread_create(t, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) rt_log(LOG_AREA "cannot start an audio thread\n");
    return ok;
}
