// The movie library's value classes (movie::MediaData, movie::Buffer) and global functions, as HLE
// rows bound by their guest symbols.
#include <cstdlib>
#include <cstring>

#include "movies/movie_internal.h"
#include "guest/hle/hle.h"

namespace {

// Implements the game's format dictionary and sample buffer as functions bound to guest symbols,
// with arguments in x0 to x2 and results in x0. A dictionary object holds one word, the address of
// a host record that owns its keys and strings and is made on first use. A buffer lives entirely
// in the game's memory as a plain 40-byte struct whose copies share the same data. The extractor
// fills both kinds.
enum : u64 { MOVIE_THREAD_PRIORITY = 16 };

MovieBuffer* buf(GuestCpu* cpu) { return reinterpret_cast<MovieBuffer*>(cpu->x[0]); }
u64& obj_word(u64 obj) { return *reinterpret_cast<u64*>(obj); }

int ret(GuestCpu* cpu, u64 v) {
    cpu->x[0] = v;
    return 0;
}

// ---- movie::MediaData ---------------------------------------------------------------------------

int md_new(GuestCpu* cpu) {
    // Overwrites the word without reading it, as a new object's memory may hold anything.
    obj_word(cpu->x[0]) = (u64)(uintptr_t)calloc(1, sizeof(MediaDataRecord));
    return 0;
}

// Keys and strings are duplicated, so either object can be cleared or destroyed without touching
// the other. The codec parameters stay a shared pointer into the extractor's demuxer. A source
// without a record gets an empty one.
int md_copy(GuestCpu* cpu) {
    auto* r = static_cast<MediaDataRecord*>(calloc(1, sizeof(MediaDataRecord)));
    const MediaDataRecord* src = movie_media_of(cpu->x[1]);
    for (u32 i = 0; i < src->count; i++) {
        const MediaDataEntry& e = src->entries[i];
        r->entries[i] = MediaDataEntry{strdup(e.key), e.str ? strdup(e.str) : nullptr, e.value, e.type};
    }
    r->count = src->count;
    r->codecpar = src->codecpar;
    obj_word(cpu->x[0]) = (u64)(uintptr_t)r;
    return 0;
}

int md_delete(GuestCpu* cpu) {
    auto* r = reinterpret_cast<MediaDataRecord*>(obj_word(cpu->x[0]));
    if (r) {
        movie_media_clear(r);
        free(r);
    }
    // With the word at 0 a second destruction does nothing, and a later use would make a fresh
    // record.
    obj_word(cpu->x[0]) = 0;
    return 0;
}

int md_clear(GuestCpu* cpu) {
    movie_media_clear(movie_media_of(cpu->x[0]));
    return 0;
}

// Returns 1 and writes the value when the key holds an integer; otherwise returns 0 and leaves the
// output untouched.
int md_find_int32(GuestCpu* cpu) {
    const MediaDataEntry* e = movie_media_find(movie_media_of(cpu->x[0]), reinterpret_cast<const char*>(cpu->x[1]), MEDIA_INT);
    if (!e) return ret(cpu, 0);
    *reinterpret_cast<i32*>(cpu->x[2]) = (i32)e->value;
    return ret(cpu, 1);
}

// The game receives the record's own string, not a copy: it is valid until that key is set again
// or the record is cleared or destroyed.
int md_find_string(GuestCpu* cpu) {
    const MediaDataEntry* e =
        movie_media_find(movie_media_of(cpu->x[0]), reinterpret_cast<const char*>(cpu->x[1]), MEDIA_STRING);
    if (!e) return ret(cpu, 0);
    *reinterpret_cast<const char**>(cpu->x[2]) = e->str;
    return ret(cpu, 1);
}

// ---- movie::Buffer ------------------------------------------------------------------------------

int b_new(GuestCpu* cpu) {
    *buf(cpu) = MovieBuffer{};
    return 0;
}

// Wraps memory the caller provides, with the whole of it counted as valid data: size starts equal
// to capacity.
int b_new_wrap(GuestCpu* cpu) {
    *buf(cpu) = MovieBuffer{};
    buf(cpu)->data = cpu->x[1];
    buf(cpu)->capacity = cpu->x[2];
    buf(cpu)->size = (u32)cpu->x[2];
    return 0;
}

// The block is zeroed and has 64 bytes more than the buffer reports: a request for 1000 allocates
// 1064 and gives a capacity of 1000.
int b_new_alloc(GuestCpu* cpu) {
    u64 n = cpu->x[1];
    *buf(cpu) = MovieBuffer{};
    buf(cpu)->data = (u64)(uintptr_t)calloc(1, n + 64);
    buf(cpu)->capacity = n;
    buf(cpu)->size = (u32)n;
    return 0;
}

// Copies the data address, not the bytes behind it, so both buffers then refer to one block.
// memmove allows a buffer to be assigned to itself.
int b_copy(GuestCpu* cpu) {
    memmove(buf(cpu), reinterpret_cast<const void*>(cpu->x[1]), sizeof(MovieBuffer));
    return 0;
}

int b_assign(GuestCpu* cpu) {
    // The assignment operator returns its own object, so the address is kept from before the copy.
    u64 self = cpu->x[0];
    b_copy(cpu);
    return ret(cpu, self);
}

int nothing(GuestCpu*) { return 0; }
// The start of the block, without the offset; a caller that wants the valid range adds b_offset
// itself.
int b_base(GuestCpu* cpu) { return ret(cpu, buf(cpu)->data); }
int b_size(GuestCpu* cpu) { return ret(cpu, buf(cpu)->size); }
int b_offset(GuestCpu* cpu) { return ret(cpu, buf(cpu)->offset); }
int b_capacity(GuestCpu* cpu) { return ret(cpu, buf(cpu)->capacity); }

int b_set_range(GuestCpu* cpu) {
    buf(cpu)->offset = (u32)cpu->x[1];
    buf(cpu)->size = (u32)cpu->x[2];
    return 0;
}

// Offset and size keep their old values, so a caller that changes the block sets the range as
// well.
int b_set_data(GuestCpu* cpu) {
    buf(cpu)->data = cpu->x[1];
    buf(cpu)->capacity = cpu->x[2];
    return 0;
}

// The three side values travel with the buffer when it is copied, but no other function here reads
// them or derives anything from them.
int b_set_i64(GuestCpu* cpu) {
    buf(cpu)->side64 = (i64)cpu->x[1];
    return 0;
}
int b_get_i64(GuestCpu* cpu) { return ret(cpu, (u64)buf(cpu)->side64); }
int b_set_u32(GuestCpu* cpu) {
    buf(cpu)->side_u32 = (u32)cpu->x[1];
    return 0;
}
int b_get_u32(GuestCpu* cpu) { return ret(cpu, buf(cpu)->side_u32); }
int b_set_i32(GuestCpu* cpu) {
    buf(cpu)->side_i32 = (i32)cpu->x[1];
    return 0;
}

// Setting a priority is bound to a function that does nothing, so this answer is the same whatever
// the game has set.
int get_thread_priority(GuestCpu* cpu) { return ret(cpu, MOVIE_THREAD_PRIORITY); }

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

MediaDataRecord* movie_media_of(u64 obj) {
    // A reference to the object's word, so that a new record's address is stored back in the
    // object and found by the next call.
    u64& w = obj_word(obj);
    if (!w) w = (u64)(uintptr_t)calloc(1, sizeof(MediaDataRecord));
    return reinterpret_cast<MediaDataRecord*>(w);
}

// Empties the record but keeps it allocated; md_delete frees the record itself. Zeroing each entry
// matters because a reused one must start with a null string.
void movie_media_clear(MediaDataRecord* r) {
    for (u32 i = 0; i < r->count; i++) {
        free(r->entries[i].key);
        free(r->entries[i].str);
        r->entries[i] = MediaDataEntry{};
    }
    r->count = 0;
    r->codecpar = nullptr;
}

namespace {
// Finds the key's entry or adds one, so a key occurs at most once. When all 32 entries are taken a
// new key gives null and the setters drop the value, while existing keys can still be changed. A
// new entry is already counted, so the caller must fill it at once.
MediaDataEntry* entry_for(MediaDataRecord* r, const char* key) {
    for (u32 i = 0; i < r->count; i++)
        if (strcmp(r->entries[i].key, key) == 0) return &r->entries[i];
    if (r->count == MEDIA_DATA_KEYS) return nullptr;
    MediaDataEntry* e = &r->entries[r->count++];
    e->key = strdup(key);
    return e;
}
}  // namespace

void movie_media_set_int(MediaDataRecord* r, const char* key, i64 v) {
    MediaDataEntry* e = entry_for(r, key);
    if (!e) return;
    // The key may have held a string before; a new entry has null here, which free accepts.
    free(e->str);
    e->str = nullptr;
    e->value = v;
    e->type = MEDIA_INT;
}

void movie_media_set_str(MediaDataRecord* r, const char* key, const char* s) {
    MediaDataEntry* e = entry_for(r, key);
    if (!e) return;
    free(e->str);
    // The old string is already gone at this point, so s must not be the text this entry held.
    e->str = strdup(s);
    e->value = 0;
    e->type = MEDIA_STRING;
}

// The type must match as well: a key stored as an integer is not found when asked for as a string.
const MediaDataEntry* movie_media_find(const MediaDataRecord* r, const char* key, u8 type) {
    for (u32 i = 0; i < r->count; i++)
        if (r->entries[i].type == type && strcmp(r->entries[i].key, key) == 0) return &r->entries[i];
    return nullptr;
}

// Constructors and destructors come as complete-object (C1, D1) and base-object (C2, D2) symbols.
HLE_IMPL("_ZN5movie9MediaDataC1Ev", md_new);
// Both constructor symbols need a row, since the game may call either one.
HLE_IMPL("_ZN5movie9MediaDataC2Ev", md_new);
HLE_IMPL("_ZN5movie9MediaDataC1ERKS0_", md_copy);
HLE_IMPL("_ZN5movie9MediaDataC2ERKS0_", md_copy);
HLE_IMPL("_ZN5movie9MediaDataD1Ev", md_delete);
HLE_IMPL("_ZN5movie9MediaDataD2Ev", md_delete);
HLE_IMPL("_ZN5movie9MediaData5ClearEv", md_clear);
HLE_IMPL("_ZNK5movie9MediaData9FindInt32EPKcPi", md_find_int32);
HLE_IMPL("_ZNK5movie9MediaData10FindStringEPKcPS2_", md_find_string);

HLE_IMPL("_ZN5movie6BufferC1Ev", b_new);
HLE_IMPL("_ZN5movie6BufferC2Ev", b_new);
HLE_IMPL("_ZN5movie6BufferC1EPvm", b_new_wrap);
HLE_IMPL("_ZN5movie6BufferC2EPvm", b_new_wrap);
HLE_IMPL("_ZN5movie6BufferC1Em", b_new_alloc);
HLE_IMPL("_ZN5movie6BufferC2Em", b_new_alloc);
HLE_IMPL("_ZN5movie6BufferC1ERKS0_", b_copy);
HLE_IMPL("_ZN5movie6BufferC2ERKS0_", b_copy);
HLE_IMPL("_ZN5movie6BufferaSERKS0_", b_assign);
HLE_IMPL("_ZN5movie6BufferD1Ev", nothing);
HLE_IMPL("_ZN5movie6BufferD2Ev", nothing);
HLE_IMPL("_ZNK5movie6Buffer4BaseEv", b_base);
HLE_IMPL("_ZNK5movie6Buffer4SizeEv", b_size);
HLE_IMPL("_ZNK5movie6Buffer6OffsetEv", b_offset);
HLE_IMPL("_ZNK5movie6Buffer8CapacityEv", b_capacity);
HLE_IMPL("_ZN5movie6Buffer8SetRangeEii", b_set_range);
HLE_IMPL("_ZN5movie6Buffer18SetDataAndCapacityEPvm", b_set_data);
HLE_IMPL("_ZN5movie6Buffer12SetInt64DataEl", b_set_i64);
HLE_IMPL("_ZNK5movie6Buffer12GetInt64DataEv", b_get_i64);
HLE_IMPL("_ZN5movie6Buffer13SetUint32DataEj", b_set_u32);
HLE_IMPL("_ZNK5movie6Buffer13GetUint32DataEv", b_get_u32);
HLE_IMPL("_ZN5movie6Buffer12SetInt32DataEi", b_set_i32);

// The game's allocator is not taken over: records and buffers here come from the host's calloc and
// strdup.
HLE_IMPL("_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", nothing);
HLE_IMPL("_ZN5movie17SetThreadPriorityEi", nothing);
HLE_IMPL("_ZN5movie17GetThreadPriorityEv", get_thread_priority);
