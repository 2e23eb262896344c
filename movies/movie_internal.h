// Inside the movie player: the host records behind the guest objects, the table of live objects,
// the guest virtual tables and the decoder's pure steps, shared by the value classes, the extractor
// and the decoder.
#pragma once
#include <mutex>

#include "guest/code/cpu.h"
#include "plat/types.h"

extern "C" {
struct AVCodecParameters;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
}

// ---- movie::MediaData ---------------------------------------------------------------------------

constexpr u32 MEDIA_DATA_KEYS = 32;

struct MediaDataEntry {
    char* key;
    char* str;
    i64 value;
    u8 type;  // MEDIA_INT or MEDIA_STRING
};
enum : u8 { MEDIA_INT = 0, MEDIA_STRING = 1 };

struct MediaDataRecord {
    MediaDataEntry entries[MEDIA_DATA_KEYS];
    u32 count;
    const AVCodecParameters* codecpar;  // owned by the extractor's demuxer
};

// The record behind a guest movie::MediaData object, made when it has none.
MediaDataRecord* movie_media_of(u64 obj);
void movie_media_clear(MediaDataRecord* r);
void movie_media_set_int(MediaDataRecord* r, const char* key, i64 v);
void movie_media_set_str(MediaDataRecord* r, const char* key, const char* s);
// The entry of that key and type, or null.
const MediaDataEntry* movie_media_find(const MediaDataRecord* r, const char* key, u8 type);

// ---- movie::Buffer (40 bytes of the game's memory) ----------------------------------------------

struct MovieBuffer {
    u64 data;
    u64 capacity;
    u32 offset;
    u32 size;
    i64 side64;
    u32 side_u32;
    i32 side_i32;
};
static_assert(sizeof(MovieBuffer) == 40);

// ---- Objects ------------------------------------------------------------------------------------

constexpr int MOVIE_VT_WORDS = 64;
constexpr int MOVIE_TRACKED = 32;  // per kind
enum MovieKind { MOVIE_EXTRACTOR = 0, MOVIE_DECODER = 1 };

// A guest extractor or decoder object: its virtual table, then the host record.
struct MovieGuestObject {
    u64 vtable;
    void* record;
};

// Puts a record into the first empty slot of its kind's half of the table, or takes it out.
void movie_track(MovieKind kind, void* rec, bool add);
// The guest virtual table of a kind for this boot: built by the first construction (under a lock,
// so that two first constructions at once build one table), its words the stubs of "<%s slot %d>".
u64 movie_vtable(MovieKind kind, const GuestFn* fns, int nfns);
// The log line of a slot the library does not provide (first 20 of the process); x0 = 0.
int movie_unimplemented(GuestCpu* cpu);
// Snapshot of the tracked records of one kind (for the reset hook and the opening query).
int movie_tracked(MovieKind kind, void** out, int max);

// ---- Extractor ----------------------------------------------------------------------------------

constexpr int MOVIE_MAX_TRACKS = 16;

struct MovieExtractor {
    AVFormatContext* fmt;
    int tracks[MOVIE_MAX_TRACKS];
    int ntracks;
    u64 read_mask;
    AVPacket* pkt;
    u8 held;
    u8 eos;
    u8 opening;
};

// Maps the game's movie path to a host path inside the romfs folder: the part after the first
// ":/" (or the whole path). False, nothing written, for an empty path, a path that climbs out of
// the romfs (a ".." part), an absolute one, or one that does not fit.
bool movie_map_path(const char* romfs, const char* game_path, char* out, size_t size);
// Closes the input and frees the packet (destructor, new source, reset).
void movie_extractor_close(MovieExtractor* ex);
// Forgets the opening-movie skip state (reset).
void movie_skip_reset();

// ---- Decoder ------------------------------------------------------------------------------------

constexpr int DEC_INPUTS = 4;
constexpr int DEC_OUTPUTS = 6;
constexpr int DEC_PENDING = 16;
constexpr u64 DEC_VIDEO_INPUT = 0x400000;
constexpr u64 DEC_AUDIO_INPUT = 0x40000;
constexpr u64 DEC_AUDIO_OUTPUT = 0x10000;
constexpr u32 DEC_FLAG_EOS = 4;
constexpr int DEC_EVENTS = 4;

struct DecOutputEntry {
    u32 index;
    i64 time;
    u32 flags;
};

struct MovieDecoder {
    AVCodecContext* ctx;
    AVFrame* frame;
    AVPacket* pkt;
    u8 video;
    u64 events[DEC_EVENTS];
    u64 in_buf[DEC_INPUTS];
    u64 in_size;
    u8 in_busy[DEC_INPUTS];
    u64 out_buf[DEC_OUTPUTS];
    u64 out_size;
    u32 out_len[DEC_OUTPUTS];
    u8 out_busy[DEC_OUTPUTS];
    DecOutputEntry queue[DEC_OUTPUTS];
    int nqueue;
    int width, height, stride, rate, channels;
    int codec_id;
    SwsContext* sws;
    u8* rgba;
    AVFrame* pending[DEC_PENDING];
    i64 pending_time[DEC_PENDING];
    int npending;
    u8 eos_pending;
    i64 eos_time;
    u8 stopped;
    std::mutex lock;
};

// Frees the FFmpeg objects, pending clones and the colour converter (destructor and reset).
void movie_decoder_release(MovieDecoder* d);
// The pool of guest buffers of destroyed decoders is forgotten (the HLE heap goes at reset).
void movie_pool_reset();
// Test query: the decoder's mutex is free now (tried from another thread than any holder).
bool movie_decoder_unlocked(MovieDecoder* d);

// ---- Pure steps of the decoder ------------------------------------------------------------------

constexpr int align_up(int v, int a) { return (v + a - 1) / a * a; }
inline int dec_stride(int width) { return align_up(width, 256); }
inline u64 dec_chroma_offset(int height, int stride) { return (u64)align_up(height, 16) * (u64)stride; }
// Bytes of one NV12 output: the padded luma plane, then a chroma row per two luma rows (an odd
// height keeps its last chroma row).
inline u64 dec_nv12_size(int height, int stride) {
    return dec_chroma_offset(height, stride) + (u64)((height + 1) / 2) * (u64)stride;
}
// Packs planar 4:2:0 (three planes with their line sizes) into NV12 at the stride.
void dec_pack_nv12(u8* out, int width, int height, int stride, const u8* const planes[3], const int lines[3]);
// Interleaved 16-bit samples of planar float input; returns the frames written (as many as fit
// out_bytes). 6-channel Vorbis is reordered to the console's order.
int dec_pack_s16(i16* out, u64 out_bytes, const float* const* planes, int frames, int channels, bool vorbis51);
