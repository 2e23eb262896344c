// "audren:u": opening renderers, the "IAudioRenderer" and "IAudioDevice" sub-interfaces.
#include <cstdlib>
#include <cstring>

#include "media/audio.h"
#include "media/audio_bytes.h"
#include "guest/kernel/kernel.h"
#include "plat/log.h"
#include "core/settings.h"

// Answers the game's requests to open an audio renderer and to ask about the output device.
// audren_u hands out two kinds of sub-object: a renderer, built by open_renderer and carried in
// the service's user pointer, and a device object without state. Later requests on the renderer
// reach audio_renderer, which reads its parameters, flips its state or passes an update block on
// to request_update. The sound itself is made on the renderer's own thread, which sees these
// requests through the shared AudioRenderer.
#define LOG_AREA "[audren] "

namespace {

enum : u32 {
    AUDREN_OPEN = 0,
    AUDREN_WORK_SIZE = 1,
    AUDREN_DEVICE = 2,
    AUDREN_DEVICE_AUTO = 4,
};

enum : u32 {
    REN_RATE = 0,
    REN_SAMPLES = 1,
    REN_MIX_BUFFERS = 2,
    REN_STATE = 3,
    REN_UPDATE = 4,
    REN_START = 5,
    REN_STOP = 6,
    REN_EVENT = 7,
    REN_NOTHING = 8,
    REN_RENDERING_TIME = 9,
    REN_UPDATE_AUTO = 10,
};

enum : u32 {
    DEV_LIST = 0,
    DEV_ACTIVE_NAME = 3,
    DEV_EVENT = 4,
    DEV_CHANNELS = 5,
    DEV_LIST_AUTO = 6,
    DEV_VOLUME = 8,
    DEV_ACTIVE_NAME_AUTO = 10,
    DEV_INPUT_EVENT = 11,
    DEV_OUTPUT_EVENT = 12,
};

// renderer_tick compares the state with a literal 0, so the started value has to stay 0.
constexpr u32 STATE_STARTED = 0, STATE_STOPPED = 1;
constexpr u32 RENDERING_TIME_LIMIT = 100;
constexpr const char* DEVICE_NAME = "AudioTvOutput";
constexpr u64 DEVICE_LIST_MIN = 256;
constexpr int WAV_HEADER = 44;

// Starts the optional dump with a header that claims zero bytes of sound; write_wav later rewrites
// it in place with the size so far. The channel count is fixed here, because one header describes
// the whole file.
void open_wav(AudioRenderer* r) {
    const char* path = getenv("YQVUZURA_AUDIO_WAV");
    if (!path || !*path) return;
    r->wav = fopen(path, "wb");
    if (!r->wav) {
        rt_log(LOG_AREA "cannot write %s\n", path);
        return;
    }
    r->wav_channels = r->out_channels;
    u8 h[WAV_HEADER];
    audio_wav_header(h, r->wav_channels, 0);
    fwrite(h, 1, sizeof h, r->wav);
}

void open_renderer(IpcRequest* rq, IpcResponse* rs) {
    char err[160];
    // An early test that spares building a renderer for nothing; the slot is only claimed by
    // audio_track further down.
    if (!audio_track_has_room(0)) {
        RT_LOG_CAPPED(4, LOG_AREA "renderer refused: %d renderers are open\n", AUDIO_TRACK_SLOTS);
        rs->result = AUDREN_RES_BAD_PARAMS;
        return;
    }
    AudioRenderer* r = audren_create(rq->raw, rq->raw_size, err, sizeof err);
    if (!r) {
        rt_log(LOG_AREA "renderer refused: %s\n", err);
        rs->result = AUDREN_RES_BAD_PARAMS;
        return;
    }
    // The stream comes first because it sets out_channels, which open_wav copies into the file's
    // header.
    renderer_open_stream(r);
    open_wav(r);
    r->event = kernel_create_game_event(&r->event_w, &r->event_r);
    if (!audio_track(r, nullptr)) {
        // Another thread took the last slot in between.
        audren_free(r);
        rs->result = AUDREN_RES_BAD_PARAMS;
        return;
    }
    // Started last: the thread uses the stream, the WAV file and the event from its first frame
    // on.
    renderer_start_thread(r);
    rt_log(LOG_AREA "renderer %u Hz, %u samples/frame, %u voices, %u mixes, %u mix buffers, %u splitters, %u effects\n",
           r->sample_rate, r->samples, r->voice_count, r->mix_count, r->mix_buffers, r->splitters, r->effect_count);
    ipc_return_object(rs, service_new("IAudioRenderer", audio_renderer, r));
}

void do_update(AudioRenderer* r, IpcRequest* rq) {
    const IpcBuffer* in = ipc_in_buffer(rq);
    const IpcBuffer* out = ipc_out_buffer(rq);
    if (!in || !out || !in->size || !out->size) return;
    // Both ranges are tested before either address is turned into a pointer, since request_update
    // clears the whole output and reads the input directly.
    if (!kernel_guest_range(in->addr, in->size) || !kernel_guest_range(out->addr, out->size)) {
        RT_LOG_CAPPED(4, LOG_AREA "update buffers outside guest memory\n");
        return;
    }
    request_update(r, reinterpret_cast<const u8*>(in->addr), in->size, reinterpret_cast<u8*>(out->addr), out->size);
}

void write_device_name(const IpcBuffer* b, bool whole_list) {
    if (!b || !b->size || !kernel_guest_range(b->addr, b->size)) return;
    char* p = reinterpret_cast<char*>(b->addr);
    if (whole_list) {
        if (b->size >= DEVICE_LIST_MIN) memcpy(p, DEVICE_NAME, strlen(DEVICE_NAME) + 1);
        return;
    }
    // strncpy fills the rest of the buffer with zeros: in 32 bytes, the 13 letters are followed by
    // 19 zeros.
    strncpy(p, DEVICE_NAME, b->size);
}

}  // namespace

void audren_u(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
    case AUDREN_OPEN: open_renderer(rq, rs); break;
    case AUDREN_WORK_SIZE: ipc_out_u64(rs, 0, AUDREN_WORK_BUFFER_SIZE); break;
    case AUDREN_DEVICE:
    case AUDREN_DEVICE_AUTO: ipc_return_object(rs, service_new("IAudioDevice", audio_device, nullptr)); break;
    default: rt_log(LOG_AREA "cmd %u (ok)\n", rq->cmd); break;
    }
}

void audio_renderer(Service* svc, IpcRequest* rq, IpcResponse* rs) {
    AudioRenderer* r = static_cast<AudioRenderer*>(svc->user);
    if (!r) return;
    switch (rq->cmd) {
    case REN_RATE: ipc_out_u32(rs, 0, r->sample_rate); break;
    case REN_SAMPLES: ipc_out_u32(rs, 0, r->samples); break;
    case REN_MIX_BUFFERS: ipc_out_u32(rs, 0, r->mix_buffers); break;
    case REN_STATE: ipc_out_u32(rs, 0, __atomic_load_n(&r->state, __ATOMIC_RELAXED)); break;
    case REN_UPDATE:
    case REN_UPDATE_AUTO: do_update(r, rq); break;
    // Only the flag changes; the thread keeps running and picks it up at its next frame, giving
    // silence while stopped.
    case REN_START: __atomic_store_n(&r->state, STATE_STARTED, __ATOMIC_RELAXED); break;
    case REN_STOP: __atomic_store_n(&r->state, STATE_STOPPED, __ATOMIC_RELAXED); break;
    case REN_EVENT: ipc_copy_handle(rs, r->event_r); break;
    case REN_NOTHING: break;
    case REN_RENDERING_TIME: ipc_out_u32(rs, 0, RENDERING_TIME_LIMIT); break;
    default: rt_log(LOG_AREA "IAudioRenderer cmd %u (ok)\n", rq->cmd); break;
    }
}

void audio_device(Service*, IpcRequest* rq, IpcResponse* rs) {
    switch (rq->cmd) {
    case DEV_LIST:
    case DEV_LIST_AUTO:
        write_device_name(ipc_out_buffer(rq), true);
        ipc_out_u32(rs, 0, 1);
        break;
    case DEV_ACTIVE_NAME:
    case DEV_ACTIVE_NAME_AUTO: write_device_name(ipc_out_buffer(rq), false); break;
    case DEV_EVENT:
    case DEV_INPUT_EVENT:
    case DEV_OUTPUT_EVENT: ipc_new_event(rs); break;
    // Same rule as wanted_channels in the renderer's thread, so the game is told the channel count
    // the stream is opened with.
    case DEV_CHANNELS: ipc_out_u32(rs, 0, g_settings.audio_output == 1 ? 6 : 2); break;
    case DEV_VOLUME: {
        float one = 1.0f;
        ipc_out_bytes(rs, 0, &one, 4);
        break;
    }
    default: break;
    }
}

SERVICE_ROW("audren:u", audren_u);
