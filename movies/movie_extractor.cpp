// movie::Extractor on libavformat: the source path mapped into the romfs folder, the tracks offered
// to the game, samples and seeking, and the skip of the opening movie.
#include <cstring>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/time.h>
}

#include "frame/pace.h"
#include "media/input.h"
#include "movies/movie_internal.h"
#include "guest/fs/fs_service.h"
#include "guest/hle/hle.h"
#include "plat/log.h"
#include "core/settings.h"

// Serves the game's extractor object through a table of guest functions that read their arguments
// from x0 to x2 and leave a status in x0. A source must be set first: that opens the file and
// lists its tracks; the game then selects tracks, and the sample calls share one held packet. The
// packet is read on demand by ex_fill and stays until x_advance or a seek drops it. One lock
// covers the slots, because the opening-movie skip state is common to all extractors.
#define LOG_AREA "[movie] "

namespace {

enum : u64 {
    SKIP_BUTTONS = INPUT_A | INPUT_B | INPUT_PLUS,
    SKIP_INJECTS = INPUT_A | INPUT_B,
    DURATION_UNKNOWN = 0x1FFFFFFFFFFFFFFFull,
};
constexpr double SKIP_DELAY_S = 0.5;
// Both limits are in microseconds, the unit of the container's duration. A movie must last over 1
// s to be skipped, so the seek target always lies more than 0.5 s after the start.
constexpr i64 SKIP_TAIL_US = 500000;
constexpr i64 SKIP_MIN_DURATION_US = 1000000;
constexpr int DEFAULT_FRAME_RATE = 30;

std::mutex ex_lock;
// Opening-movie skip state, under ex_lock.
bool g_skip_held = false;
double g_skip_pressed_at = 0;

// x0 must point to an object x_construct has filled; after x_destroy its record is null.
MovieExtractor* ex_of(GuestCpu* cpu) {
    return static_cast<MovieExtractor*>(reinterpret_cast<MovieGuestObject*>(cpu->x[0])->record);
}

// The guest reads the result from x0, where 0 is success and 1 failure; the host return value is 0
// either way.
int status(GuestCpu* cpu, bool ok) {
    cpu->x[0] = ok ? 0 : 1;
    return 0;
}

void drop_packet(MovieExtractor* ex) {
    if (ex->held) av_packet_unref(ex->pkt);
    ex->held = 0;
}

// Asked at each source opening, so a changed setting takes effect with the next movie and not in
// the one playing.
bool movie_audio_on() {
    static int no_audio = -1;
    return g_settings.movie_audio && !rt_env_flag(&no_audio, "YQVUZURA_NO_MOVIE_AUDIO");
}

// A press of A, B or Plus during the opening movie: Plus for the game at once, and half a second
// later, if the movie still plays, a jump to just before its end.
void opening_skip(MovieExtractor* ex) {
    u64 held = input_buttons_now() & SKIP_BUTTONS;
    // Only the change from released to held counts, so a button kept down over many calls injects
    // Plus once.
    if (held && !g_skip_held) {
        rt_log(LOG_AREA "opening: A/B/+ -> Plus (skip)\n");
        if (held & SKIP_INJECTS) __atomic_store_n(&g_inject_plus, 1, __ATOMIC_RELAXED);
        // Zero means no press is being timed. A second press does not restart the half second.
        if (g_skip_pressed_at == 0) g_skip_pressed_at = (double)av_gettime_relative() / 1e6;
    }
    if (g_skip_pressed_at != 0 && (double)av_gettime_relative() / 1e6 - g_skip_pressed_at > SKIP_DELAY_S &&
        ex->fmt->duration > SKIP_MIN_DURATION_US) {
        // Stream -1 makes the target a time in microseconds: a 60 s movie seeks to 59,500,000. The
        // backward flag accepts a keyframe before that point.
        if (av_seek_frame(ex->fmt, -1, ex->fmt->duration - SKIP_TAIL_US, AVSEEK_FLAG_BACKWARD) >= 0) {
            // The held packet comes from before the jump and would otherwise be handed out once
            // more.
            drop_packet(ex);
            rt_log(LOG_AREA "opening: still playing -> seek to the end\n");
        }
        // Cleared even when the seek fails, so the jump is tried once per opening;
        // movie_opening_playing also turns false from here.
        ex->opening = 0;
        g_skip_pressed_at = 0;
    }
    g_skip_held = held != 0;
}

// The held packet, reading on to the next one of a selected stream; false at the end.
bool ex_fill(MovieExtractor* ex) {
    if (!ex->fmt || !ex->pkt) {
        ex->eos = 1;
        return false;
    }
    if (ex->opening && !ex->eos) opening_skip(ex);
    if (ex->held) return true;
    if (ex->eos) return false;
    for (;;) {
        if (av_read_frame(ex->fmt, ex->pkt) < 0) {
            ex->eos = 1;
            return false;
        }
        if (ex->read_mask & (1ull << (ex->pkt->stream_index % 64))) {
            ex->held = 1;
            return true;
        }
        // Each unwanted packet must be released before the next read reuses the same AVPacket.
        av_packet_unref(ex->pkt);
    }
}

// Zero stands for no source as well as an unknown duration, which libavformat marks with a
// negative value.
i64 duration_us(const MovieExtractor* ex) { return ex->fmt && ex->fmt->duration > 0 ? ex->fmt->duration : 0; }

// ---- Slots --------------------------------------------------------------------------------------

int x_destroy(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    movie_extractor_close(ex);
    // Taken out of the table before the delete, so movie_tracked cannot hand out a freed record.
    movie_track(MOVIE_EXTRACTOR, ex, false);
    delete ex;
    reinterpret_cast<MovieGuestObject*>(cpu->x[0])->record = nullptr;
    return status(cpu, true);
}

int x_track_count(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    *reinterpret_cast<i32*>(cpu->x[1]) = ex->fmt ? ex->ntracks : 0;
    return status(cpu, true);
}

void fill_format(MediaDataRecord* md, const MovieExtractor* ex, const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    // Borrowed from the demuxer: the pointer is good only until this extractor is closed or given
    // another source.
    md->codecpar = par;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        movie_media_set_str(md, "mime", par->codec_id == AV_CODEC_ID_VORBIS ? "audio/vorbis" : "audio/mp4a-latm");
        movie_media_set_int(md, "sample-rate", par->sample_rate);
        movie_media_set_int(md, "channel-count", par->ch_layout.nb_channels);
    } else {
        movie_media_set_str(md, "mime", par->codec_id == AV_CODEC_ID_VP9   ? "video/x-vnd.on2.vp9"
                                        : par->codec_id == AV_CODEC_ID_VP8 ? "video/x-vnd.on2.vp8"
                                                                           : "video/avc");
        movie_media_set_int(md, "width", par->width);
        movie_media_set_int(md, "height", par->height);
        // Whole division: 30000/1001 is reported as 29. A zero denominator or a rate below 1 gives
        // 0 and falls back to 30.
        int rate = st->avg_frame_rate.den ? st->avg_frame_rate.num / st->avg_frame_rate.den : 0;
        movie_media_set_int(md, "frame-rate", rate ? rate : DEFAULT_FRAME_RATE);
    }
    if (i64 d = duration_us(ex)) movie_media_set_int(md, "durationUs", d);
}

int x_track_format(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    i64 index = (i64)cpu->x[1];
    MediaDataRecord* md = movie_media_of(cpu->x[2]);
    // Cleared before the checks, so a failed call leaves an empty format and not that of an
    // earlier track.
    movie_media_clear(md);
    if (!ex->fmt || index < 0 || index >= ex->ntracks) return status(cpu, false);
    fill_format(md, ex, ex->fmt->streams[ex->tracks[index]]);
    return status(cpu, true);
}

int x_select(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    i64 index = (i64)cpu->x[1];
    // Selections add up until the source is closed. The mask holds file stream numbers, not the
    // game's track numbers: with tracks {0, 2}, selecting track 1 sets bit 2. ex_fill must test
    // the bit in the same way.
    if (index >= 0 && index < ex->ntracks) ex->read_mask |= 1ull << (ex->tracks[index] % 64);
    return status(cpu, true);
}

int x_seek(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    if (!ex->fmt) return status(cpu, false);
    drop_packet(ex);
    // Without this, a movie that had reached its end would give no samples after seeking back.
    ex->eos = 0;
    av_seek_frame(ex->fmt, -1, (i64)cpu->x[1], AVSEEK_FLAG_BACKWARD);
    return status(cpu, true);
}

int x_sample_track(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    if (!ex_fill(ex)) return status(cpu, false);
    u64 track = 0;
    // The reverse of the lookup in x_select: from the file's stream number back to the number the
    // game knows.
    for (int i = 0; i < ex->ntracks; i++)
        if (ex->tracks[i] == ex->pkt->stream_index) track = (u64)i;
    *reinterpret_cast<u64*>(cpu->x[1]) = track;
    return status(cpu, true);
}

// Copies the packet without consuming it; until x_advance a further call gives the same data. A
// packet larger than the buffer is cut to the capacity, and size tells how much was copied.
int x_read(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    if (!ex_fill(ex)) return status(cpu, false);
    auto* b = reinterpret_cast<MovieBuffer*>(cpu->x[1]);
    u64 n = (u64)ex->pkt->size;
    if (n > b->capacity) {
        rt_log(LOG_AREA "packet %u > buffer %llu\n", (unsigned)n, (unsigned long long)b->capacity);
        n = b->capacity;
    }
    memcpy(reinterpret_cast<void*>(b->data), ex->pkt->data, n);
    b->offset = 0;
    b->size = (u32)n;
    return status(cpu, true);
}

// Only lets go of the current packet. The next one is read when a sample call asks for it, so the
// end of the file shows up there and not here.
int x_advance(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    drop_packet(ex_of(cpu));
    return status(cpu, true);
}

int x_sample_time(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    if (!ex_fill(ex)) return status(cpu, false);
    // Decoding time stands in for a missing presentation time. The stream's own unit is then
    // converted: 1500 at a time base of 1/1000 becomes 1,500,000 microseconds.
    i64 t = ex->pkt->pts != AV_NOPTS_VALUE ? ex->pkt->pts : ex->pkt->dts;
    *reinterpret_cast<i64*>(cpu->x[1]) =
        av_rescale_q(t, ex->fmt->streams[ex->pkt->stream_index]->time_base, AVRational{1, 1000000});
    return status(cpu, true);
}

int x_cached_duration(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    // Either output pointer may be null and is then skipped.
    if (cpu->x[1]) *reinterpret_cast<u64*>(cpu->x[1]) = 1;
    if (cpu->x[2]) {
        i64 d = duration_us(ex);
        *reinterpret_cast<u64*>(cpu->x[2]) = d ? (u64)d : DURATION_UNKNOWN;
    }
    return status(cpu, true);
}

// Appends from the current ntracks, so the extractor must have been closed beforehand to start at
// 0. Streams left out get no track number, and those past the sixteenth track are not offered.
void select_streams(MovieExtractor* ex) {
    bool audio = movie_audio_on();
    for (unsigned i = 0; i < ex->fmt->nb_streams && ex->ntracks < MOVIE_MAX_TRACKS; i++) {
        AVMediaType type = ex->fmt->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || (type == AVMEDIA_TYPE_AUDIO && audio)) ex->tracks[ex->ntracks++] = (int)i;
    }
}

int x_set_source(GuestCpu* cpu) {
    std::lock_guard<std::mutex> g(ex_lock);
    MovieExtractor* ex = ex_of(cpu);
    // Releases an earlier source and zeroes the tracks and mask, so a refused path leaves the
    // extractor empty.
    movie_extractor_close(ex);
    const char* path = reinterpret_cast<const char*>(cpu->x[2]);
    char host[1024];
    if (!path || !*path) return status(cpu, false);
    if (!movie_map_path(g_romfs_dir ? g_romfs_dir : "", path, host, sizeof host)) {
        rt_log(LOG_AREA "refusing movie path %s\n", path);
        return status(cpu, false);
    }
    rt_log(LOG_AREA "open %s -> %s\n", path, host);
    pace_hitch("a movie");
    if (avformat_open_input(&ex->fmt, host, nullptr, nullptr) < 0 || avformat_find_stream_info(ex->fmt, nullptr) < 0) {
        rt_log(LOG_AREA "cannot open %s\n", host);
        // Needed when the open succeeded but the stream search failed, as the input is then still
        // open.
        movie_extractor_close(ex);
        return status(cpu, false);
    }
    ex->pkt = av_packet_alloc();
    if (!ex->pkt) {
        movie_extractor_close(ex);
        return status(cpu, false);
    }
    ex->opening = strstr(host, "movie/opening.webm") != nullptr;
    // A press timed during an earlier opening must not trigger a jump in this one.
    if (ex->opening) g_skip_pressed_at = 0;
    select_streams(ex);
    return status(cpu, true);
}

// The position is the virtual table slot the game calls, so entries must not be moved. The first
// two are both destructor slots.
const GuestFn k_slots[] = {
    x_destroy,         x_destroy,         movie_unimplemented, movie_unimplemented, x_track_count,
    x_track_format,    x_select,          movie_unimplemented, x_seek,              x_sample_track,
    x_read,            x_advance,         x_sample_time,       movie_unimplemented, x_cached_duration,
    x_set_source,
};

int x_construct(GuestCpu* cpu) {
    auto* o = reinterpret_cast<MovieGuestObject*>(cpu->x[0]);
    o->vtable = movie_vtable(MOVIE_EXTRACTOR, k_slots, (int)(sizeof k_slots / sizeof k_slots[0]));
    // Zeroed on creation: close and ex_fill tell an unopened extractor by its null fmt and pkt.
    auto* ex = new MovieExtractor{};
    o->record = ex;
    movie_track(MOVIE_EXTRACTOR, ex, true);
    return 0;
}

}  // namespace

bool movie_map_path(const char* romfs, const char* game_path, char* out, size_t size) {
    if (!game_path || !*game_path) return false;
    const char* mount = strstr(game_path, ":/");
    // "rom:/movie/a.webm" gives "movie/a.webm". A further colon or a leading slash in the rest is
    // refused below.
    const char* rel = mount ? mount + 2 : game_path;
    if (!*rel || rel[0] == '/' || rel[0] == '\\' || strchr(rel, ':')) return false;
    // No part may climb out of the romfs folder.
    for (const char* p = rel; *p;) {
        // Both slash kinds separate parts, and only a part that is exactly ".." is refused; "..."
        // or "a..b" passes.
        size_t n = strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        p += n;
        if (*p) p++;
    }
    return rt_fmt_whole(out, size, "%s/%s", romfs, rel);
}

// May be called repeatedly, since the FFmpeg calls null both pointers. Freeing the packet also
// releases its held data. The slots call it under ex_lock; movie_reset does so with no guest
// thread running.
void movie_extractor_close(MovieExtractor* ex) {
    if (ex->pkt) av_packet_free(&ex->pkt);
    if (ex->fmt) avformat_close_input(&ex->fmt);
    ex->read_mask = 0;
    ex->ntracks = 0;
    ex->opening = 0;
    ex->held = 0;
    ex->eos = 0;
}

void movie_skip_reset() {
    g_skip_held = false;
    g_skip_pressed_at = 0;
}

HLE_IMPL("_ZN5movie9ExtractorC1ENS_13ContainerTypeE", x_construct);
HLE_IMPL("_ZN5movie9ExtractorC2ENS_13ContainerTypeE", x_construct);
