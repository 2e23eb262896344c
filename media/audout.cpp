// "audout:u": plain 16-bit PCM outputs, each played by a thread of its own into an SDL stream (or
// paced by the clock), handing the game's buffers back as released.
#include <SDL3/SDL.h>

#include <cstdlib>
#include <cstring>

#include "media/audio.h"
#include "media/audio_bytes.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "plat/plat.h"

// The game's commands and one playback thread per output meet in an AudioOut record. append fills
// its queue, play_head plays the oldest entry and moves its tag to the released list, and released
// hands those tags back to the game. The record's lock guards the queue, the list and the played
// count, and it is dropped while sound plays. open_output prepares the stream before it starts the
// thread, because the thread reads it at once; audout_free joins the thread before it destroys
// what the thread uses.
#define LOG_AREA "[audout] "

namespace {

enum : u32 {
    AUDOUT_LIST = 0,
    AUDOUT_OPEN = 1,
    AUDOUT_LIST_AUTO = 2,
    AUDOUT_OPEN_AUTO = 3,
};

enum : u32 {
    OUT_STATE = 0,
    OUT_START = 1,
    OUT_STOP = 2,
    OUT_APPEND = 3,
    OUT_EVENT = 4,
    OUT_RELEASED = 5,
    OUT_CONTAINS = 6,
    OUT_APPEND_AUTO = 7,
    OUT_RELEASED_AUTO = 8,
    OUT_QUEUED = 9,
    OUT_PLAYED = 10,
    OUT_FLUSH = 11,
    OUT_NOTHING = 12,
    OUT_VOLUME = 13,
};

constexpr u32 DEFAULT_RATE = 48000;
constexpr u32 PCM16 = 2;
constexpr u32 STATE_STARTED = 0, STATE_STOPPED = 1;
// A buffer without a usable descriptor is queued with this size and no data. In stereo that is
// 4096 / 4 = 1024 frames, about 21.3 ms by the clock at 48 kHz.
constexpr u64 EMPTY_BUFFER_BYTES = 4096;
// Five 64-bit words, of which append uses word 1 as the address, word 3 as the size and word 4 as
// an offset.
constexpr u64 DESCRIPTOR = 40;
constexpr const char* DEVICE_NAME = "DeviceOut";
constexpr u64 DEVICE_LIST_MIN = 256;
constexpr int DEFAULT_PERIOD = 1024;
constexpr u64 MS = 1000000;
constexpr u64 NS = 1000000000;
// Little of its own, but glibc carves the static TLS (near a megabyte under a sanitizer) out of it.
constexpr size_t OUT_STACK = 2u << 20;

int s_log = -1;

// This is the teardown's flag, set by audout_free. OUT_STOP changes state instead, which play_head
// tests between buffers, so a buffer already playing runs to its end.
bool stopping(const AudioOut* o) { return __atomic_load_n(&o->stop, __ATOMIC_ACQUIRE) != 0; }

u32 out_channels(u32 asked) { return asked == 1 || asked == 2 || asked == 6 ? asked : 2; }

// Returns once the stream holds period_bytes or less, or as soon as the teardown begins.
void wait_for_room(AudioOut* o, u64 period_bytes) {
    while (!stopping(o) && (u64)SDL_GetAudioStreamQueued(o->stream) > period_bytes) audio_nap(MS, &o->stop);
}

// Hands the buffer to the stream a period at a time, each once the stream has room for it: a
// buffer of whatever size the game chose never sits in the stream's memory whole. SDL takes
// whole sample frames only: a partial one at the end is left out.
void feed_stream(AudioOut* o, const u8* data, u64 size, u64 period_bytes) {
    const u64 frame = (u64)o->channels * 2;
    // Rounded down to whole frames but never below one, so the loop moves on even with a tiny
    // period. In stereo with a period of 8192 bytes, a buffer of 10001 bytes has whole = 10000 and
    // goes out as 8192 and then 1808 bytes.
    const u64 piece = (period_bytes > frame ? period_bytes / frame : 1) * frame;
    const u64 whole = size - size % frame;
    for (u64 at = 0; at < whole && !stopping(o); at += piece) {
        u64 n = whole - at < piece ? whole - at : piece;
        SDL_PutAudioStreamData(o->stream, data + at, (int)n);
        wait_for_room(o, period_bytes);
    }
}

// Plays one buffer; false when nothing was queued.
bool play_head(AudioOut* o, u64 period_bytes, AudioClock* clock) {
    pthread_mutex_lock(&o->lock);
    if (o->state == STATE_STOPPED || !o->queued) {
        pthread_mutex_unlock(&o->lock);
        return false;
    }
    // The entry stays at the head of the queue while it plays, so OUT_QUEUED still counts it.
    // Working from copies lets the game append and collect buffers in the meantime.
    u64 tag = o->tags[0], size = o->sizes[0], data = o->datas[0];
    pthread_mutex_unlock(&o->lock);
    u64 frames = size / (o->channels * 2);
    if (data) recorder_audio(1, (const void*)data, size, 0, (int)o->channels, o->sample_rate);
    if (o->stream) {
        apply_gain(o->stream);
        if (data) feed_stream(o, reinterpret_cast<const u8*>(data), size, period_bytes);
        wait_for_room(o, period_bytes);
    } else {
        // Without a stream the clock advances by the buffer's length: 1024 frames at 48000 Hz add
        // 21333333 ns. The division relies on open_output having replaced a rate of 0.
        audio_clock_add(clock, plat_now_ns(), frames * NS / o->sample_rate);
        for (u64 w; !stopping(o) && (w = audio_clock_wait(clock, plat_now_ns())) != 0;) audio_nap(w, &o->stop);
    }
    if (data && o->dump) fwrite((const void*)data, 1, size, o->dump);
    pthread_mutex_lock(&o->lock);
    // The lock was dropped during playback, so the head is compared again before it is removed.
    if (o->queued && o->tags[0] == tag) {
        // When 64 tags wait uncollected, this one is lost to the game, but the queue still moves
        // on and the played count still grows, so playback does not stall.
        if (o->released_count < AUDOUT_QUEUE)
            o->released[o->released_count++] = tag;
        else
            RT_LOG_CAPPED(1, LOG_AREA "released list full: buffer %llx dropped\n", (unsigned long long)tag);
        o->queued--;
        memmove(o->tags, o->tags + 1, sizeof(u64) * o->queued);
        memmove(o->sizes, o->sizes + 1, sizeof(u64) * o->queued);
        memmove(o->datas, o->datas + 1, sizeof(u64) * o->queued);
        o->played += frames;
    }
    pthread_mutex_unlock(&o->lock);
    // The tag is in the list before the signal, so a game woken by the event can collect it. The
    // record's lock is released first, so this thread never holds both locks.
    pthread_mutex_lock(&g_klock);
    if (o->event) kernel_signal(o->event);
    pthread_mutex_unlock(&g_klock);
    return true;
}

// Takes the first A buffer unless it is empty while the first X buffer has a size. With both empty
// the A buffer wins, and with neither present the result is null.
const IpcBuffer* append_descriptor(const IpcRequest* rq) {
    bool usable_x = rq->nx > 0 && rq->x[0].size;
    if (rq->na > 0 && (rq->a[0].size || !usable_x)) return &rq->a[0];
    return rq->nx > 0 ? &rq->x[0] : nullptr;
}

void append(AudioOut* o, IpcRequest* rq) {
    u64 tag = ipc_in_u64(rq, 0);
    const IpcBuffer* d = append_descriptor(rq);
    u64 size = EMPTY_BUFFER_BYTES, data = 0;
    u64 w[5] = {};
    if (d && d->size >= DESCRIPTOR && kernel_guest_range(d->addr, DESCRIPTOR)) {
        memcpy(w, (const void*)d->addr, sizeof w);
        if (w[3]) {
            size = w[3];
            data = w[1] + w[4];
            // An offset that wraps the 64-bit sum leaves data below w[1] and is refused like an
            // address outside guest memory. The size is kept, so the entry still counts for its
            // full number of frames.
            if (data < w[1] || !kernel_guest_range(data, size)) {
                RT_LOG_CAPPED(1, LOG_AREA "buffer %llx (%llx bytes) lies outside guest memory: played as silence\n",
                              (unsigned long long)data, (unsigned long long)size);
                data = 0;
            }
        }
    }
    if (rt_env_flag(&s_log, "YQVUZURA_AUDIO_LOG"))
        rt_log(LOG_AREA "append tag %llx buf %llx size %llx: %llx %llx %llx %llx %llx\n", (unsigned long long)tag,
               (unsigned long long)(d ? d->addr : 0), (unsigned long long)(d ? d->size : 0), (unsigned long long)w[0],
               (unsigned long long)w[1], (unsigned long long)w[2], (unsigned long long)w[3], (unsigned long long)w[4]);
    // The descriptor is read and checked before the lock is taken, so the playback thread is not
    // held up by it.
    pthread_mutex_lock(&o->lock);
    if (o->queued < AUDOUT_QUEUE) {
        o->tags[o->queued] = tag;
        o->sizes[o->queued] = size;
        o->datas[o->queued] = data;
        o->queued++;
    } else {
        RT_LOG_CAPPED(1, LOG_AREA "queue full: buffer %llx ignored\n", (unsigned long long)tag);
    }
    pthread_mutex_unlock(&o->lock);
}

void released(AudioOut* o, IpcRequest* rq, IpcResponse* rs) {
    const IpcBuffer* b = ipc_out_buffer(rq);
    u32 n = 0;
    pthread_mutex_lock(&o->lock);
    if (b && b->size && kernel_guest_range(b->addr, b->size)) {
        // The whole buffer is cleared first, so entries past the returned count read as 0.
        memset((void*)b->addr, 0, b->size);
        u64 fit = b->size / 8;
        // Tags that do not fit stay for the next call: with three released and a 16-byte buffer,
        // two are copied and the third moves to the front.
        n = (u32)((u64)o->released_count < fit ? (u64)o->released_count : fit);
        memcpy((void*)b->addr, o->released, sizeof(u64) * n);
        o->released_count -= (int)n;
        memmove(o->released, o->released + n, sizeof(u64) * o->released_count);
    }
    pthread_mutex_unlock(&o->lock);
    if (n && rt_env_flag(&s_log, "YQVUZURA_AUDIO_LOG"))
        rt_log(LOG_AREA "released %d (first %llx)\n", (int)n, (unsigned long long)*(const u64*)b->addr);
    ipc_out_u32(rs, 0, n);
}

void audio_out(Service* svc, IpcRequest* rq, IpcResponse* rs) {
    AudioOut* o = static_cast<AudioOut*>(svc->user);
    // audout_close clears user, so a command that comes after it leaves the response untouched.
    if (!o) return;
    // append writes a fuller log line of its own.
    if (rq->cmd != OUT_APPEND && rq->cmd != OUT_APPEND_AUTO && rt_env_flag(&s_log, "YQVUZURA_AUDIO_LOG")) {
        const IpcBuffer* b = ipc_out_buffer(rq);
        rt_log(LOG_AREA "cmd %u out %llx/%llx\n", rq->cmd, (unsigned long long)(b ? b->addr : 0),
               (unsigned long long)(b ? b->size : 0));
    }
    switch (rq->cmd) {
    case OUT_STATE: ipc_out_u32(rs, 0, __atomic_load_n(&o->state, __ATOMIC_RELAXED)); break;
    case OUT_START:
    case OUT_STOP:
        pthread_mutex_lock(&o->lock);
        // The lock orders the change with play_head's test. The store is atomic as well because
        // OUT_STATE reads the value without the lock.
        __atomic_store_n(&o->state, rq->cmd == OUT_START ? STATE_STARTED : STATE_STOPPED, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&o->lock);
        break;
    case OUT_APPEND:
    case OUT_APPEND_AUTO: append(o, rq); break;
    case OUT_EVENT: ipc_copy_handle(rs, o->event_r); break;
    case OUT_RELEASED:
    case OUT_RELEASED_AUTO: released(o, rq, rs); break;
    case OUT_CONTAINS: ipc_out_u8(rs, 0, 0); break;
    case OUT_QUEUED: {
        pthread_mutex_lock(&o->lock);
        u32 q = (u32)o->queued;
        pthread_mutex_unlock(&o->lock);
        ipc_out_u32(rs, 0, q);
        break;
    }
    case OUT_PLAYED: {
        pthread_mutex_lock(&o->lock);
        u64 p = o->played;
        pthread_mutex_unlock(&o->lock);
        ipc_out_u64(rs, 0, p);
        break;
    }
    case OUT_FLUSH: ipc_out_u8(rs, 0, 1); break;
    case OUT_NOTHING: break;
    case OUT_VOLUME: {
        float one = 1.0f;
        ipc_out_bytes(rs, 0, &one, 4);
        break;
    }
    default: rt_log(LOG_AREA "IAudioOut cmd %u (ok)\n", rq->cmd); break;
    }
}

// Leaving the stream null is a valid outcome: when audio is disabled or the device does not open,
// the thread paces the buffers by the clock.
void open_stream(AudioOut* o) {
    char err[256];
    if (audio_disabled()) return;
    if (audio_sdl_init(err, sizeof err)) {
        SDL_AudioSpec format{SDL_AUDIO_S16LE, (int)o->channels, (int)o->sample_rate};
        o->stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &format, nullptr, nullptr);
    }
    if (o->stream) {
        if (getenv("YQVUZURA_AUDIO_GAIN")) SDL_SetAudioStreamGain(o->stream, audio_env_gain());
        // SDL opens a device stream paused. In the background it is left that way, and
        // audio_set_background resumes it later.
        if (!__atomic_load_n(&g_paused, __ATOMIC_ACQUIRE)) SDL_ResumeAudioStreamDevice(o->stream);
    }
    audio_sdl_release_thread();
}

bool start_thread(AudioOut* o) {
    o->thread_started = audio_start_thread(&o->thread, audout_thread, o, OUT_STACK);
    return o->thread_started;
}

void open_output(IpcRequest* rq, IpcResponse* rs) {
    // Tested before anything is created, so a refusal has nothing to undo. Another thread may
    // still take the last slot before audio_track is reached, which is why its result is tested
    // too.
    if (!audio_track_has_room(1)) {
        RT_LOG_CAPPED(4, LOG_AREA "output refused: %d outputs are open\n", AUDIO_TRACK_SLOTS);
        rs->result = AUDREN_RES_BAD_PARAMS;
        return;
    }
    u32 rate = ipc_in_u32(rq, 0);
    if (rate > AUDIO_MAX_RATE) {
        RT_LOG_CAPPED(4, LOG_AREA "output refused: %u Hz (up to %u Hz served)\n", rate, AUDIO_MAX_RATE);
        rs->result = AUDREN_RES_BAD_PARAMS;
        return;
    }
    // The zeroed record is a valid start: empty queue and list, no stream, no dump and stop clear.
    // audout_free depends on this when opening ends early.
    AudioOut* o = (AudioOut*)calloc(1, sizeof *o);
    if (!o) return;
    o->sample_rate = rate ? rate : DEFAULT_RATE;
    // The upper 16 bits are ignored: 0x10006 gives 6 channels, while 0 falls back to 2.
    o->channels = out_channels((u32)(ipc_in_u32(rq, 4) & 0xFFFF));
    o->state = STATE_STOPPED;
    pthread_mutex_init(&o->lock, nullptr);
    o->event = kernel_create_game_event(&o->event_w, &o->event_r);
    const char* dump = getenv("YQVUZURA_AUDOUT_WAV");
    if (dump && *dump) o->dump = fopen(dump, "wb");
    open_stream(o);
    if (!audio_track(nullptr, o)) {
        // The thread has not been started yet, so this frees the record without a join.
        audout_free(o);
        rs->result = AUDREN_RES_BAD_PARAMS;
        return;
    }
    start_thread(o);
    const IpcBuffer* name = ipc_out_buffer(rq);
    // strncpy fills the rest of the buffer with zeros, and a buffer shorter than ten bytes gets
    // the name without its terminator.
    if (name && name->size && kernel_guest_range(name->addr, name->size))
        strncpy(reinterpret_cast<char*>(name->addr), DEVICE_NAME, name->size);
    ipc_out_u32(rs, 0, o->sample_rate);
    ipc_out_u32(rs, 4, o->channels);
    ipc_out_u32(rs, 8, PCM16);
    ipc_out_u32(rs, 12, STATE_STOPPED);
    Service* svc = service_new("IAudioOut", audio_out, o);
    svc->close = audout_close;
    ipc_return_object(rs, svc);
    rt_log(LOG_AREA "opened %u Hz, %u ch\n", o->sample_rate, o->channels);
}

void list_outputs(IpcRequest* rq, IpcResponse* rs) {
    const IpcBuffer* b = ipc_out_buffer(rq);
    // The minimum size leaves ample room for the ten bytes copied. A smaller buffer stays
    // unwritten, and the count of 1 is returned either way.
    if (b && b->size >= DEVICE_LIST_MIN && kernel_guest_range(b->addr, b->size))
        memcpy((void*)b->addr, DEVICE_NAME, strlen(DEVICE_NAME) + 1);
    ipc_out_u32(rs, 0, 1);
}

}  // namespace

void* audout_thread(void* arg) {
    AudioOut* o = static_cast<AudioOut*>(arg);
    u64 period_bytes = 0;
    if (o->stream) {
        SDL_AudioSpec dev{};
        int frames = 0;
        if (!SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(o->stream), &dev, &frames) || frames <= 0)
            frames = DEFAULT_PERIOD;
        // Four bytes per channel and frame make two device periods of 16-bit sound: stereo with
        // 1024 frames gives 8192 bytes, which is 2048 frames or about 43 ms at 48 kHz.
        period_bytes = (u64)o->channels * (u64)frames * 4;
    }
    // The clock belongs to this thread alone and needs no lock. Its zero due time makes the first
    // buffer count from the moment it is played.
    AudioClock clock{};
    // play_head returns false when the output is stopped or its queue is empty, and the short
    // sleep keeps that case from spinning.
    while (!stopping(o))
        if (!play_head(o, period_bytes, &clock)) audio_nap(MS, &o->stop);
    audio_sdl_release_thread();
    return nullptr;
}

void audout_free(AudioOut* o) {
    if (!o) return;
    // The waits inside playback test this flag too, so the join does not last until a long buffer
    // has finished.
    __atomic_store_n(&o->stop, 1, __ATOMIC_RELEASE);
    if (o->thread_started) pthread_join(o->thread, nullptr);
    if (o->stream) SDL_DestroyAudioStream(o->stream);
    if (o->dump) fclose(o->dump);
    pthread_mutex_destroy(&o->lock);
    free(o);
}

void audout_close(Service* svc) {
    AudioOut* o = static_cast<AudioOut*>(svc->user);
    bool held = false;
    pthread_mutex_lock(&g_track_lock);
    // Whoever empties the slot under the lock is the one to free the record. The pointer is only
    // compared here, so a record that the reboot teardown has already freed is not touched.
    for (int i = 0; i < AUDIO_TRACK_SLOTS; i++)
        if (o && g_outs[i] == o) {
            g_outs[i] = nullptr;
            held = true;
        }
    pthread_mutex_unlock(&g_track_lock);
    if (!held) return;
    svc->user = nullptr;
    // The table lock is already released, so other objects can open and close while this waits for
    // the thread.
    audout_free(o);
    rt_log(LOG_AREA "closed\n");
}

void audout_u(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
    case AUDOUT_LIST:
    case AUDOUT_LIST_AUTO: list_outputs(rq, rs); break;
    case AUDOUT_OPEN:
    case AUDOUT_OPEN_AUTO: open_output(rq, rs); break;
    default: rt_log(LOG_AREA "cmd %u (ok)\n", rq->cmd); break;
    }
}

SERVICE_ROW("audout:u", audout_u);
