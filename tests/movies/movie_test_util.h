// The guest side of the movie tests: a small "game" that makes movie objects through the HLE rows
// and calls their virtual slots through the stubs of their tables, as the game's code does, and
// the game's event functions, which these tests supply.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "movies/movie_internal.h"
#include "movies/movies.h"
#include "guest/fs/fs_service.h"
#include "guest/guest.h"
#include "guest/hle/hle.h"
#include "tests/guest_range.h"
#include "tests/movies/movie_fixtures.h"
#include "tests/test_util.h"

namespace movie_test {

// Extractor and decoder slots by role.
enum : int {
    EX_TRACK_COUNT = 4, EX_TRACK_FORMAT = 5, EX_SELECT = 6, EX_SEEK = 8, EX_SAMPLE_TRACK = 9, EX_READ = 10,
    EX_ADVANCE = 11, EX_SAMPLE_TIME = 12, EX_DURATION = 14, EX_SET_SOURCE = 15,
    DEC_DESTROY = 0, DEC_CONFIGURE = 2, DEC_EVENTS_SLOT = 3, DEC_FORMAT = 4, DEC_START = 5, DEC_STOP = 6,
    DEC_ACQ_IN = 9, DEC_IN_BUF = 10, DEC_SEND = 11, DEC_ACQ_OUT = 12, DEC_OUT_BUF = 13, DEC_RELEASE = 15,
};

inline GuestFn row(const char* name) {
    GuestFn fn = hle_lookup_impl(name);
    EXPECT_NE(fn, nullptr) << name;
    return fn;
}

// Runs a host row the way an import of the game reaches it.
inline u64 call_row(const char* name, u64 x0, u64 x1 = 0, u64 x2 = 0, u64 x3 = 0) {
    GuestCpu cpu{};
    cpu.x[0] = x0, cpu.x[1] = x1, cpu.x[2] = x2, cpu.x[3] = x3;
    row(name)(&cpu);
    return cpu.x[0];
}

// Calls virtual slot `slot` of a guest object through its table's stub.
inline u64 vcall(u64 obj, int slot, u64 x1 = 0, u64 x2 = 0, u64 x3 = 0, u64 x4 = 0, u64 x5 = 0) {
    GuestCpu cpu{};
    cpu.x[0] = obj, cpu.x[1] = x1, cpu.x[2] = x2, cpu.x[3] = x3, cpu.x[4] = x4, cpu.x[5] = x5;
    u64 vt = *reinterpret_cast<const u64*>(obj);
    guest_call(&cpu, reinterpret_cast<const u64*>(vt)[slot]);
    return cpu.x[0];
}

template <class T>
T* g(u64 a) {
    return reinterpret_cast<T*>(a);
}

// The MediaData objects a test made; the game destroys its own, and so does each test's end.
inline std::vector<u64> g_media_data;
inline u64 new_media_data() {
    u64 md = hle_alloc(8);
    call_row("_ZN5movie9MediaDataC1Ev", md);
    g_media_data.push_back(md);
    return md;
}
inline void destroy_media_data() {
    for (u64 md : g_media_data) call_row("_ZN5movie9MediaDataD1Ev", md);
    g_media_data.clear();
}
inline u64 new_buffer() {
    u64 b = hle_alloc(40);
    call_row("_ZN5movie6BufferC1Ev", b);
    return b;
}
inline u64 new_extractor() {
    u64 o = hle_alloc(16);
    call_row("_ZN5movie9ExtractorC1ENS_13ContainerTypeE", o);
    return o;
}
inline u64 new_decoder() {
    u64 o = hle_alloc(16);
    call_row("_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", o, 0, 0, 0);
    return o;
}
inline MovieDecoder* decoder_record(u64 obj) { return static_cast<MovieDecoder*>(g<MovieGuestObject>(obj)->record); }

inline i64 find_int(u64 md, const char* key) {
    u64 out = hle_alloc(8);
    *g<i32>(out) = -12345;
    EXPECT_EQ(call_row("_ZNK5movie9MediaData9FindInt32EPKcPi", md, (u64)(uintptr_t)key, out), 1u) << key;
    return *g<i32>(out);
}
inline std::string find_str(u64 md, const char* key) {
    u64 out = hle_alloc(8);
    if (call_row("_ZNK5movie9MediaData10FindStringEPKcPS2_", md, (u64)(uintptr_t)key, out) != 1) return "";
    return *g<const char*>(out);
}

// The game's event functions: they count, and note whether the decoder's mutex was free.
struct Events {
    std::atomic<int> signals[4]{}, clears{0};
    std::atomic<int> called_locked{0};
    MovieDecoder* watched = nullptr;
    u64 event_addr[4] = {};
    int index_of(u64 e) const {
        for (int i = 0; i < 4; i++)
            if (event_addr[i] == e) return i;
        return -1;
    }
};
inline Events g_events;

inline int signal_event(GuestCpu* cpu) {
    if (g_events.watched && !movie_decoder_unlocked(g_events.watched)) g_events.called_locked++;
    int i = g_events.index_of(cpu->x[0]);
    if (i >= 0) g_events.signals[i]++;
    return 0;
}
inline int clear_event(GuestCpu* cpu) {
    if (g_events.watched && !movie_decoder_unlocked(g_events.watched)) g_events.called_locked++;
    g_events.clears++;
    return 0;
}

// Registers 4 events with a decoder (the event objects are plain guest words here).
inline void register_events(u64 dec) {
    u64 list = hle_alloc(32);
    for (int i = 0; i < 4; i++) {
        g_events.event_addr[i] = hle_alloc(16);
        g<u64>(list)[i] = g_events.event_addr[i];
        g_events.signals[i] = 0;
    }
    g_events.clears = 0;
    g_events.called_locked = 0;
    g_events.watched = decoder_record(dec);
    vcall(dec, DEC_EVENTS_SLOT, list);
}

// A romfs folder holding the test clips, made once per process.
struct Clips {
    zvt::TempDir dir{nullptr, "zv_movies_"};
    std::string romfs = dir.path + "/romfs";
    bool made = false;
    std::string path(const char* rel) const { return romfs + "/" + rel; }
};

inline const ClipRecipe k_vp9_2s = {"webm", "libvpx-vp9", 1280, 720, 15, 30, 7, "libvorbis", 2, 48000, 2.0};
inline const ClipRecipe k_vp9_short = {"webm", "libvpx-vp9", 320, 180, 15, 12, 7, "libvorbis", 2, 48000, 0.8};
inline const ClipRecipe k_h264_aac = {"mp4", "libx264", 1000, 562, 15, 24, 15, "aac", 2, 48000, 1.6};
inline const ClipRecipe k_vorbis51 = {"webm", nullptr, 0, 0, 0, 0, 0, "libvorbis", 6, 48000, 0.5};
inline const ClipRecipe k_vp9_odd = {"webm", "libvpx-vp9", 64, 37, 15, 8, 4, nullptr, 0, 0, 0};

inline Clips& clips() {
    static Clips c;
    if (!c.made) {
        std::filesystem::create_directories(c.romfs + "/movie");
        struct Item {
            const char* rel;
            const ClipRecipe* spec;
        };
        const Item items[] = {{"movie/x.webm", &k_vp9_2s},       {"movie/opening.webm", &k_vp9_2s},
                              {"short/movie/opening.webm", &k_vp9_short}, {"movie/avc.mp4", &k_h264_aac},
                              {"movie/surround.webm", &k_vorbis51},      {"movie/odd.webm", &k_vp9_odd}};
        std::filesystem::create_directories(c.romfs + "/short/movie");
        for (const Item& it : items) EXPECT_TRUE(write_clip(c.path(it.rel), *it.spec)) << it.rel;
        c.made = true;
    }
    g_romfs_dir = c.romfs.data();
    return c;
}

}  // namespace movie_test
